// Enumerates arbitrary member names: the input's first bytes pick the
// enumeration flags, the prefix and the buffer size; the rest is a list of
// names (one per line, a leading '!' makes a deletion marker) added to a new
// archive in memory, which is then enumerated to its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/ErrorState.h"

using namespace Tarvolin;

namespace {

// A growable unit in memory.
class BufferUnit : public IOUnitWithIdentifier<IOUnitCode("fbuf")> {
public:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
    // A short read succeeds only when the caller passes bytesRead to learn the count; without it,
    // fewer than size bytes is a failure. An offset at or past the end gives a count of 0.
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset < 0)
            return false;
        const uint64_t start = uint64_t(offset);
        const uint64_t available = start >= m_bytes.size() ? 0 : m_bytes.size() - start;
        const uint32_t count = uint32_t(available < size ? available : size);
        if (bytesRead == nullptr && count != size)
            return false;
        if (count != 0)
            std::memcpy(buffer, m_bytes.data() + start, count);
        if (bytesRead != nullptr)
            *bytesRead = count;
        return true;
    }
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        // The sum is taken in 64 bits, so adding a 32-bit size cannot wrap it below the limit. A
        // write that starts past the end leaves a gap of zeros, since resize zero-fills new bytes.
        if (offset < 0 || uint64_t(offset) + size > (64u << 20))
            return false;
        if (m_bytes.size() < uint64_t(offset) + size)
            m_bytes.resize(size_t(offset) + size);
        if (size != 0)
            std::memcpy(m_bytes.data() + offset, buffer, size);
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = m_bytes.size();
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        if (size > (64u << 20))
            return false;
        m_bytes.resize(size_t(size));
        return true;
    }
    bool Flush() override { return true; }

private:
    std::vector<uint8_t> m_bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    ErrorState::EnableTexts(false);
    const uint32_t flags = data[0] & 0x0F;
    const uint32_t bufferSize = data[1];
    const size_t prefixLength = data[2] % 8;
    data += 3;
    size -= 3;
    const std::string prefix(reinterpret_cast<const char*>(data), prefixLength < size ? prefixLength : size);
    const std::string prefixText = prefix.c_str(); // up to a NUL
    // Skips the full prefix, not just the part before a NUL: from the bytes 'a', NUL, 'b' the
    // enumerator gets "a", yet all three are used up before the name list starts.
    data += prefix.size();
    size -= prefix.size();

    IOUnit* unit = IOUnitContainer::Construct<BufferUnit>(nullptr, nullptr);
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(unit, "fuzz", 0, 0, &archive)) {
        IOUnit::Release(unit);
        return 0;
    }
    IOUnit::Release(unit);
    std::string line;
    int added = 0;
    // The extra pass at i == size ends a last line that has no newline; data[i] is not read then,
    // because the size test comes first. Names count towards the 64 even when creating them fails.
    for (size_t i = 0; i <= size && added < 64; ++i) {
        if (i < size && data[i] != '\n') {
            line += char(data[i]);
            continue;
        }
        const bool marker = !line.empty() && line[0] == '!';
        const std::string name = marker ? line.substr(1) : line;
        line.clear();
        // A lone '!' also ends up here as an empty name. A name holding a NUL would be cut short
        // by c_str() below.
        if (name.empty() || name.find('\0') != std::string::npos)
            continue;
        ++added;
        if (marker) {
            KFileCreateDeleteMarker(archive, name.c_str());
        } else {
            IOUnit* file = nullptr;
            if (KFileCreateFile(archive, name.c_str(), 0, 0, &file))
                IOUnit::Release(file);
        }
    }
    Kivra::Enumerator* enumerator = nullptr;
    if (KFileOpenArchiveEnumerator(archive, prefixText.c_str(), flags, &enumerator)) {
        // The spare byte starts as zero, so strlen still stops, at bufferSize, when a full buffer
        // comes back without a terminator.
        std::vector<char> buffer(bufferSize + 1);
        for (int i = 0; i < 400; ++i) {
            const uint32_t result = KFileReadArchiveEnumerator(enumerator, buffer.data(), bufferSize);
            if (result != KFILE_ENUM_FILE && result != KFILE_ENUM_FOLDER && result != KFILE_ENUM_DELETE_MARKER)
                break;
            // A reported name must end inside the buffer: a size of 4 allows at most 3 characters,
            // and a size of 0 allows no entry.
            if (bufferSize == 0 || std::strlen(buffer.data()) >= bufferSize)
                __builtin_trap();
        }
        KFileCloseArchiveEnumerator(enumerator);
    }
    KFileCloseArchive(archive);
    return 0;
}
