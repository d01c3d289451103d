// Opens arbitrary bytes as an archive (through a unit over the input),
// loads its tables, looks names up, opens and reads the members it finds
// through the library's member chains, and lists its names from its
// listfile (in compact mode from the one its name index was built from).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileRead.h"
#include "System/ErrorState.h"

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

namespace {

// Borrows the fuzzer's bytes without copying them, so a unit must not be used after the input
// buffer is gone.
class MemoryUnit : public IOUnitWithIdentifier<IOUnitCode("fmem")> {
public:
    MemoryUnit(uint8_t ownsMemory, const uint8_t* data, size_t size)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_data(data), m_size(size)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset < 0)
            return false;
        const uint64_t start = uint64_t(offset);
        // Zero at or past the end, which also keeps the subtraction from wrapping. With 10 bytes
        // of data, a request for 4 at offset 8 finds 2 available and copies 2.
        const uint64_t available = start >= m_size ? 0 : m_size - start;
        const uint32_t count = uint32_t(available < size ? available : size);
        // Without a count pointer the caller could not learn of a short read, so it fails before
        // anything is copied.
        if (bytesRead == nullptr && count != size)
            return false;
        // A zero count may come with a start beyond the data, so no pointer is formed from it.
        if (count != 0)
            std::memcpy(buffer, m_data + start, count);
        if (bytesRead != nullptr)
            *bytesRead = count;
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

const char* const k_names[] = {"(listfile)", "(attributes)", "a", "Data\\file.txt", "x/y/z"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ErrorState::EnableTexts(false);
    // The last byte picks the open flags: no search, last header, compact.
    const uint8_t pick = size != 0 ? data[size - 1] : 0;
    // Bit 0 turns on two flags together. The chosen byte also stays in the archive data, since
    // size is not reduced.
    const uint32_t flags = (uint32_t(pick) & (KFILE_OPEN_NO_SEARCH | KFILE_OPEN_LAST_HEADER)) |
                           ((pick & 1) != 0 ? KFILE_OPEN_COMPACT | KFILE_OPEN_KEEP_CRC : 0);
    IOUnit* unit = IOUnitContainer::Construct<MemoryUnit>(nullptr, data, size);
    ArchiveHandle handle = 0;
    if (KFileOpenArchiveFromIOUnit(unit, "fuzz", 0, flags, &handle)) {
        if (KArchive* record = GetArchivePtr(handle, true)) {
            LoadArchiveTables(record);
            for (const char* name : k_names) {
                const int32_t slot = FindHashSlot(record->hashTable.data(), uint32_t(record->hashTable.size()), name);
                if (slot >= 0) {
                    // The block index is passed on just as the hash table holds it, so the lookup
                    // also meets indexes the input made up.
                    BlockEntry entry;
                    GetBlockEntry(&entry, record, record->hashTable[size_t(slot)].blockIndex);
                }
            }
            const uint32_t count = GetBlockCount(record);
            // The cap of 64 keeps a large block count from using up the run.
            for (uint32_t i = 0; i < count && i < 64; ++i) {
                BlockEntry entry;
                GetBlockEntry(&entry, record, i);
            }
            GetArchiveDataEnd(record);
            ReleaseArchiveUse(record);
        }
        // The members behind the names, opened and read as callers do.
        static uint8_t buffer[65536];
        for (const char* name : k_names) {
            IOUnit* file = nullptr;
            if (KFileOpenFile(handle, name, 0, &file) == 0)
                continue;
            uint32_t got = 0;
            // Results are ignored because a damaged member may well fail to read; the run is
            // looking for crashes.
            KFileReadFile(file, buffer, 300, &got);
            KFileReadFile(file, buffer, sizeof buffer, &got);
            KFileCloseFile(file);
        }
        uint8_t* whole = nullptr;
        uint32_t wholeSize = 0;
        if (KFileLoadFile(handle, "a", &whole, &wholeSize, 0, 0))
            KFileUnloadFile(whole);
        Enumerator* enumerator = nullptr;
        if (KFileOpenArchiveEnumerator(handle, nullptr, 3, &enumerator)) {
            char name[1024];
            for (int i = 0; i < 256; ++i) {
                const uint32_t result = KFileReadArchiveEnumerator(enumerator, name, sizeof name);
                if (result != KFILE_ENUM_FILE)
                    break;
                // The longest name that passes is 1023 characters plus its terminator; the trap
                // turns anything longer into a crash the fuzzer reports.
                if (std::strlen(name) >= sizeof name)
                    __builtin_trap();
            }
            KFileCloseArchiveEnumerator(enumerator);
        }
        KFileCloseArchive(handle);
    }
    // Reached whether or not the open succeeded, and after the archive is closed, so the reference
    // taken at construction is dropped on both paths.
    IOUnit::Release(unit);
    return 0;
}
