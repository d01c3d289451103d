/*
 * Turns a few facts about the host into a 16-byte value. GetMachineIdentifier has GatherFields
 * fill a Fields record, asking the system and putting fallbacks in where a lookup fails, then
 * hands it to ComputeIdentifier, which works from that record alone. Nothing is kept between
 * calls, so each call gathers afresh. The order and width of the bytes fed to the hash are part of
 * the result: changing either gives the same machine another identifier.
 */
#include "Shared/TRegCompat/MachineIdentifier.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netinet/ether.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/SHA1.h"
#include "System/String.h"
#include "System/SystemInfo.h"

namespace Tarvolin::MachineIdentifier {
namespace {

constexpr std::uint32_t k_pathSize = 1024;

// Shifting rather than copying memory makes the bytes the same on any processor: 0x12345678 in 4
// bytes becomes 78 56 34 12.
void PutLittleEndian(std::uint8_t* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool CollectName(const File::EnumerationEntry* entry)
{
    auto* names = static_cast<StdVector<StdString>*>(entry->userData);
    names->emplace_back(entry->name);
    return true;
}

// Reads a small text file through the file stack (sysfs files report a size
// that is not their length, so the file is read until it ends).
bool ReadSmallFile(const char* path, char* text, std::uint32_t size)
{
    File::FileHandle handle = nullptr;
    if (!File::Open(path, File::kOpenRead | File::kOpenMustExist | File::kOpenNoLock, &handle))
        return false;
    std::uint32_t used = 0;
    // One byte stays reserved for the NUL, so a 64-byte buffer takes at most 63 and longer content
    // is cut silently. count goes in as the room left and comes back as the bytes read. A read
    // error after some bytes still counts as success; size must be at least 1.
    while (used + 1 < size) {
        std::uint32_t count = size - 1 - used;
        if (!File::Read(handle, text + used, &count) || count == 0)
            break;
        used += count;
    }
    File::Close(handle);
    text[used] = '\0';
    return used > 0;
}

// "aa:bb:cc:dd:ee:ff" into six bytes.
bool ParseAddress(const char* text, std::uint8_t out[6])
{
    // Pairs start at offsets 0, 3, up to 15. A short text fails at its NUL before anything beyond
    // it is read, and whatever follows the 17th character, such as a line feed, is ignored. On
    // failure out may be partly written.
    for (int i = 0; i < 6; ++i) {
        const char* pair = text + i * 3;
        for (int j = 0; j < 2; ++j)
            if (!std::isxdigit(static_cast<unsigned char>(pair[j])))
                return false;
        if (i < 5 && pair[2] != ':')
            return false;
        out[i] = static_cast<std::uint8_t>((String::HexDigitValue(pair[0]) << 4) |
                                           String::HexDigitValue(pair[1]));
    }
    return true;
}

// Total bytes of the volume that holds the application (the first existing
// folder on the way up from its folder); 0 when unknown.
std::uint64_t GetVolumeSize()
{
    char folder[k_pathSize];
    if (!File::GetApplicationFolderPath(folder, sizeof(folder)))
        String::Copy(folder, "/", sizeof(folder));
    char resolved[PATH_MAX];
    // realpath fails for a folder that does not exist, so the last component is dropped until one
    // resolves: "/opt/a/b", then "/opt/a", then "/opt".
    while (::realpath(folder, resolved) == nullptr) {
        char* slash = std::strrchr(folder, '/');
        if (slash == nullptr)
            return 0;
        // Cutting at the leading slash would leave an empty path, so "/" itself is tried last.
        if (slash == folder) {
            folder[1] = '\0';
            if (::realpath(folder, resolved) == nullptr)
                return 0;
            break;
        }
        *slash = '\0';
    }
    struct statvfs volume;
    if (::statvfs(resolved, &volume) != 0)
        return 0;
    // f_blocks counts units of f_frsize, not f_bsize. It is the total, not the free space, so
    // filling the disk does not change the identifier.
    return static_cast<std::uint64_t>(volume.f_blocks) * static_cast<std::uint64_t>(volume.f_frsize);
}

} // namespace

bool FindNetworkAddress(const char* netFolder, std::uint8_t out[6])
{
    if (netFolder == nullptr)
        return false;
    StdVector<StdString> names;
    if (!File::Enumerate(netFolder, &names, &CollectName, true))
        return false;
    // Folder order is not fixed; sorting makes the same interface win on each run. The order is by
    // bytes, so "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());
    for (const StdString& name : names) {
        if (name == "lo")
            continue;
        char interfaceFolder[k_pathSize];
        char path[k_pathSize];
        File::JoinPath(interfaceFolder, sizeof(interfaceFolder), netFolder, name.c_str());
        // Virtual interfaces (bridges, tunnels, containers' pairs) have no
        // device behind them.
        File::JoinPath(path, sizeof(path), interfaceFolder, "device");
        if (File::Exists(path) == File::missing)
            continue;
        File::JoinPath(path, sizeof(path), interfaceFolder, "address");
        char text[64];
        // Parsed into a local first, so out is untouched unless an address is accepted.
        std::uint8_t address[6];
        if (!ReadSmallFile(path, text, sizeof(text)) || !ParseAddress(text, address))
            continue;
        bool zero = std::all_of(address, address + 6, [](std::uint8_t b) { return b == 0; });
        if (zero)
            continue;
        std::memcpy(out, address, 6);
        return true;
    }
    return false;
}

void GatherFields(Fields* fields)
{
    std::memset(fields, 0, sizeof(*fields));
    if (::gethostname(fields->hostName, sizeof(fields->hostName)) != 0)
        String::Copy(fields->hostName, "<unknown>", sizeof(fields->hostName));
    // gethostname need not terminate a name it had to cut.
    fields->hostName[sizeof(fields->hostName) - 1] = '\0';

    if (!FindNetworkAddress("/sys/class/net", fields->networkAddress)) {
        struct ether_addr address;
        if (::ether_hostton("localhost", &address) == 0) {
            std::memcpy(fields->networkAddress, address.ether_addr_octet, 6);
        } else {
            for (std::uint8_t& byte : fields->networkAddress)
                byte = static_cast<std::uint8_t>(std::rand() & 0xFF);
        }
    }

    System::CpuSummary summary{};
    System::GetCpuSummary(&summary);
    fields->cpuSummary[0] = summary.one;
    fields->cpuSummary[1] = summary.features;
    fields->cpuSummary[2] = summary.processorCount;
    fields->cpuSummary[3] = summary.logicalProcessorCount;
    fields->physicalMemory = System::GetPhysicalMemory();
    fields->volumeSize = GetVolumeSize();
}

void ComputeIdentifier(const Fields& fields, std::uint8_t out[16])
{
    SHA1::Context context;
    // Fields are hashed one by one, which keeps struct padding and the unused tail of hostName out
    // of the digest. After the name come 6 + 16 + 8 + 8 = 38 bytes.
    SHA1::Init(&context);
    SHA1::Update(&context, reinterpret_cast<const std::uint8_t*>(fields.hostName),
                 static_cast<std::uint32_t>(::strnlen(fields.hostName, sizeof(fields.hostName))));
    SHA1::Update(&context, fields.networkAddress, 6);
    std::uint8_t bytes[16];
    for (int i = 0; i < 4; ++i)
        PutLittleEndian(bytes + 4 * i, fields.cpuSummary[i], 4);
    SHA1::Update(&context, bytes, 16);
    PutLittleEndian(bytes, fields.physicalMemory, 8);
    SHA1::Update(&context, bytes, 8);
    PutLittleEndian(bytes, fields.volumeSize, 8);
    SHA1::Update(&context, bytes, 8);
    std::uint8_t digest[SHA1::kDigestSize];
    SHA1::Final(&context, digest);
    // A SHA-1 digest has 20 bytes; the last 4 are dropped.
    std::memcpy(out, digest, 16);
}

} // namespace Tarvolin::MachineIdentifier

bool GetMachineIdentifier(std::uint8_t out[16])
{
    Tarvolin::MachineIdentifier::Fields fields;
    Tarvolin::MachineIdentifier::GatherFields(&fields);
    Tarvolin::MachineIdentifier::ComputeIdentifier(fields, out);
    return true;
}
