// Shared pieces of the archive tests: a private temporary folder, the
// independent fixture writer (ArchiveFixtureWriter.py, run through python3
// with an argument vector), and small helpers over the library's records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "System/ErrorState.h"
#include "TestSupport/TestSupport.h"

namespace ArchiveTest {

inline std::string WriterScript()
{
    return std::string(TARVOLIN_SOURCE_DIR) + "/TarvolinCore/Source/Packages/Kivra/Tests/ArchiveFixtureWriter.py";
}

// Runs the fixture writer; true when it exited with 0.
inline bool WriteFixture(const std::string& path, const std::string& json)
{
    return Tarvolin::Test::RunToExit({"python3", WriterScript(), path, json}) == 0;
}

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    return Tarvolin::Test::ReadBytes(path);
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    Tarvolin::Test::WriteFile(path, bytes);
}

// The newest text of the calling thread's error state, or "".
inline std::string LastErrorText()
{
    const Tarvolin::ErrorState::TextRecord* head = Tarvolin::ErrorState::GetTexts();
    return head != nullptr && head->text != nullptr ? head->text : "";
}

// A private folder for one test, removed with its contents afterwards; the
// archive base path points at it while the test runs.
class ArchiveFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = Tarvolin::Test::MakeTestFolder("kivra-test-");
        ASSERT_FALSE(m_folder.empty());
        ASSERT_TRUE(KFileSetBasePath(m_folder.c_str()));
    }
    void TearDown() override
    {
        // Close whatever a failed test left open.
        for (int i = 0; i < 1000; ++i) {
            const ArchiveHandle handle = KFileGetNextArchive(0);
            if (handle == 0)
                break;
            if (!KFileCloseArchive(handle)) {
                Tarvolin::Kivra::KArchive* record = Tarvolin::Kivra::GetArchivePtr(handle, false);
                if (record != nullptr)
                    Tarvolin::Kivra::ReleaseArchiveUse(record);
            }
        }
        KFileSetBasePath("");
        RemoveTree(m_folder);
    }

    static void RemoveTree(const std::string& path) { Tarvolin::Test::RemoveTree(path); }

    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

    // Writes a fixture into the folder and answers its path.
    std::string Fixture(const std::string& name, const std::string& json)
    {
        const std::string path = Path(name);
        EXPECT_TRUE(WriteFixture(path, json)) << json;
        return path;
    }

    std::string m_folder;
};

// The record of a handle with a use held for the scope.
class RecordUse {
public:
    explicit RecordUse(ArchiveHandle handle) : m_record(Tarvolin::Kivra::GetArchivePtr(handle, true)) {}
    ~RecordUse()
    {
        if (m_record != nullptr)
            Tarvolin::Kivra::ReleaseArchiveUse(m_record);
    }
    RecordUse(const RecordUse&) = delete;
    RecordUse& operator=(const RecordUse&) = delete;
    Tarvolin::Kivra::KArchive* operator->() const { return m_record; }
    Tarvolin::Kivra::KArchive* get() const { return m_record; }

private:
    Tarvolin::Kivra::KArchive* m_record;
};

// Looks a name up in an archive's loaded hash table; -1 when missing,
// otherwise its block index.
inline int64_t FindBlock(Tarvolin::Kivra::KArchive* record, const char* name)
{
    Tarvolin::Kivra::LoadArchiveTables(record);
    const int32_t slot = Tarvolin::Kivra::FindHashSlot(record->hashTable.data(),
                                                       uint32_t(record->hashTable.size()), name);
    if (slot < 0)
        return -1;
    return record->hashTable[size_t(slot)].blockIndex;
}

} // namespace ArchiveTest
