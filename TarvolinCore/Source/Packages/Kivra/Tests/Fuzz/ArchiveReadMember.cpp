// Fuzz target: one member of an archive, opened and read through the
// library's own member chain (its size checks, the sector read unit, the
// align unit), with every size the tables can claim.
//
// Input: byte 0 selects the flags (low 3 bits) and single unit (0x80);
// byte 1 the sector shift, up to the header's limit of 22 (2 GiB sectors);
// bytes 2-5 the file size (32 bits); byte 6 bit 0 takes bytes 7-10 as the
// stored size (32 bits) instead of the stored bytes' real length; the rest
// is the member's stored bytes. The archive around them is built here, so
// the fuzzer spends its time on the member.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileCipherTables.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileRead.h"
#include "System/ErrorState.h"

namespace {

using Tarvolin::IOUnit;
namespace Kivra = Tarvolin::Kivra;

// The archive, read-only.
class MemoryUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("fmem")> {
public:
    MemoryUnit(uint8_t ownsMemory, const std::vector<uint8_t>* bytes)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(bytes)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset < 0)
            return false;
        const uint64_t start = uint64_t(offset);
        const uint64_t available = start >= m_bytes->size() ? 0 : m_bytes->size() - start;
        if (available < size) {
            if (bytesRead == nullptr)
                return false;
            size = uint32_t(available);
        }
        if (size != 0)
            std::memcpy(buffer, m_bytes->data() + start, size);
        if (bytesRead != nullptr)
            *bytesRead = size;
        return true;
    }
    bool Write(const uint8_t*, int64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_bytes->size();
        return true;
    }
    bool SetSize(uint64_t) override { return false; }

private:
    const std::vector<uint8_t>* m_bytes;
};

const uint32_t k_flagChoices[8] = {
    Kivra::k_blockCompressed,
    Kivra::k_blockImploded,
    Kivra::k_blockCompressed | Kivra::k_blockEnciphered,
    Kivra::k_blockCompressed | Kivra::k_blockSectorChecksums,
    Kivra::k_blockImploded | Kivra::k_blockEnciphered | Kivra::k_blockKeyAdjusted,
    Kivra::k_blockEnciphered,
    0,     // plain
    0x400, // a compression flag neither method knows
};

const char k_name[] = "fuzz\\member.bin";
constexpr uint32_t k_hashCount = 16;
constexpr uint32_t k_maximumSectorShift = 22;

// Builds an archive holding the member: header, stored bytes, hash table,
// block table.
void BuildArchive(std::vector<uint8_t>* out, const uint8_t* stored, size_t storedLength, uint32_t storedSize,
                  uint32_t fileSize, uint32_t flags, uint16_t sectorShift)
{
    const uint32_t dataPosition = Kivra::k_headerSizeVersion1;
    out->assign(dataPosition, 0);
    out->insert(out->end(), stored, stored + storedLength);
    const uint32_t hashPosition = uint32_t(out->size());

    std::vector<Kivra::HashEntry> hashes(k_hashCount);
    std::memset(hashes.data(), 0xFF, hashes.size() * sizeof(Kivra::HashEntry));
    const uint64_t pair = Kivra::HashArchiveName(k_name);
    Kivra::HashEntry& slot = hashes[Kivra::StartSlot(Kivra::HashName(k_name, Kivra::NameHash::index), k_hashCount)];
    slot.nameHashA = uint32_t(pair);
    slot.nameHashB = uint32_t(pair >> 32);
    slot.locale = 0;
    slot.platform = 0;
    slot.reserved = 0;
    slot.blockIndex = 0;
    std::vector<uint8_t> hashBytes(hashes.size() * sizeof(Kivra::HashEntry));
    std::memcpy(hashBytes.data(), hashes.data(), hashBytes.size());
    Kivra::EncipherBytes(hashBytes.data(), hashBytes.size(), Kivra::k_hashTableKey);
    out->insert(out->end(), hashBytes.begin(), hashBytes.end());

    const uint32_t blockPosition = uint32_t(out->size());
    const Kivra::DiskBlockEntry block{dataPosition, storedSize, fileSize, flags | Kivra::k_blockExists};
    uint8_t blockBytes[sizeof block];
    std::memcpy(blockBytes, &block, sizeof block);
    Kivra::EncipherBytes(blockBytes, sizeof blockBytes, Kivra::k_blockTableKey);
    out->insert(out->end(), blockBytes, blockBytes + sizeof blockBytes);

    Kivra::ArchiveHeader header;
    header.magic = Kivra::k_archiveHeaderMagic;
    header.headerSize = Kivra::k_headerSizeVersion1;
    header.archiveSize = uint32_t(out->size());
    header.formatVersion = 1;
    header.sectorShift = sectorShift;
    header.hashTablePosition = hashPosition;
    header.blockTablePosition = blockPosition;
    header.hashTableCount = k_hashCount;
    header.blockTableCount = 1;
    Kivra::EncodeArchiveHeader(header, out->data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 11)
        return 0;
    Tarvolin::ErrorState::EnableTexts(false);
    const bool single = (data[0] & 0x80) != 0;
    const uint32_t flags = k_flagChoices[data[0] & 7] | (single ? Kivra::k_blockSingleUnit : 0);
    const uint16_t sectorShift = uint16_t(data[1] % (k_maximumSectorShift + 1));
    uint32_t fileSize;
    std::memcpy(&fileSize, data + 2, 4);
    const uint8_t* stored = data + 11;
    const size_t storedLength = size - 11;
    uint32_t storedSize = uint32_t(storedLength);
    if ((data[6] & 1) != 0)
        std::memcpy(&storedSize, data + 7, 4);

    std::vector<uint8_t> archiveBytes;
    BuildArchive(&archiveBytes, stored, storedLength, storedSize, fileSize, flags, sectorShift);
    IOUnit* unit = Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, &archiveBytes);
    ArchiveHandle archive = 0;
    if (KFileOpenArchiveFromIOUnit(unit, "fuzz", 0, 0, &archive)) {
        IOUnit* file = nullptr;
        if (KFileOpenFile(archive, k_name, 0, &file) != 0) {
            // From the start, in the middle at an odd size, past the end.
            uint8_t buffer[70000];
            uint32_t got = 0;
            KFileReadFile(file, buffer, 100, &got);
            file->Read(buffer, fileSize / 3, sizeof buffer - 7, &got);
            file->Read(buffer, int64_t(fileSize) + 10, 5, &got);
            KFileCloseFile(file);
        }
        // The whole member, into a buffer the library sizes.
        uint8_t* whole = nullptr;
        uint32_t wholeSize = 0;
        if (KFileLoadFile(archive, k_name, &whole, &wholeSize, 1, 0))
            KFileUnloadFile(whole);
        KFileCloseArchive(archive);
    }
    IOUnit::Release(unit);
    Tarvolin::ErrorState::EnableTexts(true);
    return 0;
}
