// Fuzz target: changing an archive from outside and writing it back. The
// input is taken as an archive image, opened for writing, given a new
// compressed member (byte 0 chooses whether a plain member comes first and
// whether the tables are to be compressed), and closed, which
// runs the write-back over whatever tables the image held. When creating
// and closing succeeded, the written image must open again and give the new
// member back exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/ErrorState.h"

namespace {

// A growable image in memory.
class MemoryUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("fmem")> {
public:
    MemoryUnit(uint8_t ownsMemory, std::vector<uint8_t>* bytes) : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(bytes)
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
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        // Images stay small: a write far beyond the end is refused instead
        // of growing the image to gigabytes.
        if (offset < 0 || uint64_t(offset) + size > k_limit)
            return false;
        if (m_bytes->size() < uint64_t(offset) + size)
            m_bytes->resize(size_t(offset) + size);
        if (size != 0)
            std::memcpy(m_bytes->data() + offset, buffer, size);
        return true;
    }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_bytes->size();
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        if (size > k_limit)
            return false;
        m_bytes->resize(size_t(size));
        return true;
    }

private:
    static constexpr uint64_t k_limit = 64u << 20;
    std::vector<uint8_t>* m_bytes;
};

const char k_addedName[] = "fuzz\\added.txt";
constexpr uint32_t k_memberSizeLimit = 1u << 20;
// The archive library accepts sectors of up to 2 GiB (a shift of 22).
constexpr uint32_t k_sectorSizeLimit = 16u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Tarvolin::ErrorState::EnableTexts(false);
    const uint8_t choice = data[0];
    std::vector<uint8_t> image(data + 1, data + size);
    std::vector<uint8_t> added(3000 + choice * 7);
    for (size_t i = 0; i < added.size(); ++i)
        added[i] = uint8_t("member "[i % 7] + (i / 700));

    bool written = false;
    bool atStart = false;
    {
        Tarvolin::IOUnit* unit = Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, &image);
        ArchiveHandle archive = 0;
        const bool opened = KFileOpenArchiveFromIOUnit(unit, "fuzz", 0, KFILE_OPEN_READ_WRITE, &archive);
        Tarvolin::IOUnit::Release(unit);
        if (!opened)
            return 0;
        bool tooLarge = false;
        {
            Tarvolin::Kivra::KArchive* record = Tarvolin::Kivra::GetArchivePtr(archive, true);
            if (record != nullptr) {
                if ((choice & 1) != 0)
                    record->tablesCompressed = 1;
                // Reading a member needs memory for its whole file size (a
                // single unit is expanded at once), and writing one a
                // buffer of one sector: images whose members or sectors
                // claim more than the fuzzer's memory allows are skipped.
                tooLarge = record->sectorSize > k_sectorSizeLimit;
                Tarvolin::Kivra::LoadArchiveTables(record);
                const uint32_t count = Tarvolin::Kivra::GetBlockCount(record);
                for (uint32_t i = 0; i < count && !tooLarge; ++i) {
                    Tarvolin::Kivra::BlockEntry entry;
                    if (Tarvolin::Kivra::GetBlockEntry(&entry, record, i))
                        tooLarge = entry.fileSize > k_memberSizeLimit || entry.storedSize > k_memberSizeLimit;
                }
                Tarvolin::Kivra::ReleaseArchiveUse(record);
            }
        }
        if (tooLarge) {
            KFileCloseArchive(archive);
            return 0;
        }
        if ((choice & 2) != 0) {
            Tarvolin::IOUnit* plain = nullptr;
            if (KFileCreateFile(archive, "fuzz\\plain.bin", 5, 0, &plain)) {
                KFileWriteFile(plain, reinterpret_cast<const uint8_t*>("plain"), 5);
                KFileCloseFile(plain);
            }
        }
        {
            // Only an archive at the start of the image is checked again
            // below: the search for a header further on may meet another
            // candidate once the image has grown.
            Tarvolin::Kivra::KArchive* record = Tarvolin::Kivra::GetArchivePtr(archive, true);
            if (record != nullptr) {
                atStart = record->archiveStart == 0 && record->userDataSize == 0;
                Tarvolin::Kivra::ReleaseArchiveUse(record);
            }
        }
        Tarvolin::IOUnit* file = nullptr;
        bool created = KFileCreateFile(archive, k_addedName, uint32_t(added.size()),
                                       KFILE_CREATE_COMPRESSED | KFILE_CREATE_REPLACE, &file);
        if (created) {
            created = KFileWriteFile(file, added.data(), uint32_t(added.size()));
            created = KFileCloseFile(file) && created;
        }
        written = KFileCloseArchive(archive) && created;
    }
    if (!written || !atStart)
        return 0;

    // What was written back opens and holds the new member.
    Tarvolin::IOUnit* unit = Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, &image);
    ArchiveHandle archive = 0;
    const bool opened = KFileOpenArchiveFromIOUnit(unit, "fuzz", 0, 0, &archive);
    Tarvolin::IOUnit::Release(unit);
    if (!opened)
        std::abort();
    uint8_t* content = nullptr;
    uint32_t contentSize = 0;
    if (!KFileLoadFile(archive, k_addedName, &content, &contentSize, 0, 0) || contentSize != added.size() ||
        std::memcmp(content, added.data(), added.size()) != 0)
        std::abort();
    KFileUnloadFile(content);
    KFileCloseArchive(archive);
    return 0;
}
