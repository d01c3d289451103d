// Archives whose tables cannot be loaded: a read of the container that
// fails once, and a header count the container cannot hold. Such an archive
// is damaged: every change is refused, nothing is ever written back over
// the real tables, and lookups report the damage instead of a missing file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileFormat.h"

using namespace Tarvolin;
using namespace Tarvolin::Kivra;
using namespace ArchiveTest;

namespace {

// A unit over a file whose reads at one position fail as often as asked.
class FailingReadUnit : public IOUnitWithIdentifier<IOUnitCode("tfal")> {
public:
    FailingReadUnit(uint8_t ownsMemory, IOUnit* inner, int64_t position, int failures)
        : IOUnitWithIdentifier(ownsMemory, inner), m_position(position), m_failures(failures)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset == m_position && m_failures.load() > 0) {
            --m_failures;
            ++m_failed;
            return false;
        }
        return m_inner->Read(buffer, offset, size, bytesRead);
    }
    int Failed() const { return m_failed.load(); }

private:
    int64_t m_position;
    std::atomic<int> m_failures;
    std::atomic<int> m_failed{0};
};

uint32_t HeaderField(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

class ArchiveDamagedTablesTest : public ArchiveFolderTest {
protected:
    // An archive of two members, and a second archive to copy from.
    std::string TwoMembers(const char* name)
    {
        return Fixture(name, R"([{"archive":{"files":[{"name":"f","data":"first member"},)"
                             R"({"name":"dir\\g","data":"second"}]}}])");
    }

    ArchiveHandle OpenReadWrite(const std::string& path, int32_t priority = 0)
    {
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), priority, KFILE_OPEN_READ_WRITE, &handle));
        return handle;
    }

    // Every kind of change is refused with KFILE_ERROR_FILE_INVALID.
    void ExpectChangesRefused(ArchiveHandle archive)
    {
        IOUnit* created = nullptr;
        EXPECT_FALSE(KFileCreateFile(archive, "new", 4, 0, &created));
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        EXPECT_FALSE(KFileCreateFile(archive, "new", 4, KFILE_CREATE_COMPRESSED | KFILE_CREATE_REPLACE, &created));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        EXPECT_EQ(KFileDeleteFile(archive, "f", 0), 0u);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        EXPECT_FALSE(KFileCreateDeleteMarker(archive, "f"));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);

        const std::string sourcePath = Fixture("source.kvr", R"([{"archive":{"files":[{"name":"s","data":"copied"}]}}])");
        ArchiveHandle source = 0;
        ASSERT_TRUE(KFileOpenArchive(sourcePath.c_str(), -5, 0, &source));
        IOUnit* member = nullptr;
        ASSERT_EQ(KFileOpenFile(source, "s", 0, &member), 1u);
        EXPECT_FALSE(KFileCopyFile(member, archive, "s", 0));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        EXPECT_FALSE(KFileCopyFile(member, archive, "s", KFILE_COPY_SLOW));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        KFileCloseFile(member);
        EXPECT_TRUE(KFileCloseArchive(source));
    }

    // Lookups say the archive is damaged rather than that the file is missing.
    void ExpectLookupsReportDamage(ArchiveHandle archive)
    {
        IOUnit* file = nullptr;
        EXPECT_EQ(KFileOpenFile(archive, "f", 0, &file), 0u);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        EXPECT_EQ(KFileOpenFile(archive, "not there", 0, &file), 0u);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        EXPECT_EQ(KFileFileExists(archive, "f", 0, nullptr), 0u);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
        Enumerator* enumerator = nullptr;
        EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, nullptr, KFILE_ENUM_FILES, &enumerator));
        EXPECT_EQ(enumerator, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    }

    void ExpectIntact(const std::string& path)
    {
        ArchiveHandle handle = 0;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &handle));
        uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(KFileLoadFile(handle, "f", &data, &size, 0, 0));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "first member");
        KFileUnloadFile(data);
        ASSERT_TRUE(KFileLoadFile(handle, "dir/g", &data, &size, 0, 0));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "second");
        KFileUnloadFile(data);
        EXPECT_TRUE(KFileCloseArchive(handle));
    }
};

// Two patched bytes of the header make the hash count one the container
// cannot hold: the archive opens, but never changes and is never written.
TEST_F(ArchiveDamagedTablesTest, CraftedCountRefusesEveryChangeAndWritesNothing)
{
    for (const size_t countField : {size_t(26), size_t(30)}) { // high halves of the hash and block counts
        SCOPED_TRACE(countField);
        const std::string path = TwoMembers("crafted.kvr");
        std::vector<uint8_t> bytes = ReadAll(path);
        bytes[countField] = 0x34;
        bytes[countField + 1] = 0x12;
        WriteAll(path, bytes);

        const ArchiveHandle archive = OpenReadWrite(path);
        ASSERT_NE(archive, 0u);
        testing::internal::CaptureStderr();
        ExpectChangesRefused(archive);
        ExpectLookupsReportDamage(archive);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Unable to read archive"), std::string::npos) << err;
        EXPECT_TRUE(KFileCloseArchive(archive));
        EXPECT_EQ(ReadAll(path), bytes) << "a damaged archive was written back";
    }
}

// One failed read where the hash table lies: that use of the archive sees
// it damaged and changes nothing; the next use loads the tables again.
TEST_F(ArchiveDamagedTablesTest, ReadFailureOnceIsDamageForThatUseOnly)
{
    const std::string path = TwoMembers("flaky.kvr");
    const std::vector<uint8_t> before = ReadAll(path);
    const int64_t hashPosition = HeaderField(before, 16);

    IOUnit* file = IOFileUnit::CreateStandalone(path.c_str(), File::kOpenRead | File::kOpenWrite |
                                                                   File::kOpenNoLock | File::kOpenMustExist);
    ASSERT_NE(file, nullptr);
    auto* flaky = IOUnitContainer::Construct<FailingReadUnit>(nullptr, file, hashPosition, 1);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(flaky, path.c_str(), 0, KFILE_OPEN_READ_WRITE, &archive));

    // The first use meets the failed read: the change is refused.
    testing::internal::CaptureStderr();
    IOUnit* created = nullptr;
    EXPECT_FALSE(KFileCreateFile(archive, "new", 4, 0, &created));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to read archive hash table"), std::string::npos);
    EXPECT_EQ(flaky->Failed(), 1);
    {
        RecordUse record(archive);
        EXPECT_EQ(record->tablesDamaged, k_tablesUnreadable);
        EXPECT_EQ(record->writeBack, nullptr);
    }
    EXPECT_EQ(ReadAll(path), before);

    // A later use reads the tables.
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(KFileLoadFile(archive, "f", &data, &size, 0, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "first member");
    KFileUnloadFile(data);
    EXPECT_TRUE(KFileCloseArchive(archive));
    IOUnit::Release(flaky);
    EXPECT_EQ(ReadAll(path), before);
    ExpectIntact(path);
}

// The same failed read just before a close: nothing was changed, so nothing
// is written, and the archive keeps both members.
TEST_F(ArchiveDamagedTablesTest, ReadFailureBeforeCloseKeepsTheArchive)
{
    const std::string path = TwoMembers("flaky.kvr");
    const std::vector<uint8_t> before = ReadAll(path);
    IOUnit* file = IOFileUnit::CreateStandalone(path.c_str(), File::kOpenRead | File::kOpenWrite |
                                                                   File::kOpenNoLock | File::kOpenMustExist);
    ASSERT_NE(file, nullptr);
    auto* flaky = IOUnitContainer::Construct<FailingReadUnit>(nullptr, file, int64_t(HeaderField(before, 16)), 1);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(flaky, path.c_str(), 0, KFILE_OPEN_READ_WRITE, &archive));
    testing::internal::CaptureStderr();
    EXPECT_EQ(KFileDeleteFile(archive, "f", 0), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(KFileCloseArchive(archive));
    IOUnit::Release(flaky);
    EXPECT_EQ(ReadAll(path), before);
    ExpectIntact(path);
}

// A search over every open archive ends at a damaged one: a file it might
// hold (or hide behind a deletion marker) is not taken from an archive
// searched after it.
TEST_F(ArchiveDamagedTablesTest, SearchOverAllArchivesStopsAtTheDamagedOne)
{
    const std::string lowerPath = Fixture("lower.kvr", R"([{"archive":{"files":[{"name":"f","data":"older"}]}}])");
    const std::string upperPath = TwoMembers("upper.kvr");
    std::vector<uint8_t> bytes = ReadAll(upperPath);
    bytes[26] = 0xFF;
    WriteAll(upperPath, bytes);
    ArchiveHandle lower = 0;
    ArchiveHandle upper = 0;
    ASSERT_TRUE(KFileOpenArchive(lowerPath.c_str(), 0, 0, &lower));
    ASSERT_TRUE(KFileOpenArchive(upperPath.c_str(), 10, 0, &upper));
    testing::internal::CaptureStderr();
    IOUnit* file = nullptr;
    EXPECT_EQ(KFileOpenFile(0, "f", 0, &file), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(KFileCloseArchive(upper));
    ASSERT_EQ(KFileOpenFile(0, "f", 0, &file), 1u);
    KFileCloseFile(file);
    EXPECT_TRUE(KFileCloseArchive(lower));
}

} // namespace
