// Changing existing archives: reopening for writing, adding, replacing and
// deleting members, closing and reopening; archives written by the
// independent fixture writer; compressed tables; growing a full hash table;
// positions beyond 4 GiB and the version 0 limit.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ArchiveWriteTestSupport.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileWrite.h"
#include "zlib.h"

using namespace ArchiveWriteTest;
using Tarvolin::IOUnit;

namespace {

using ArchiveWriteChangeTest = ArchiveTest::ArchiveFolderTest;
using Contents = std::map<std::string, std::vector<uint8_t>>;

// Checks an archive on disk against the expected members through both
// readers: the listfile names exactly them, every member reads back, and
// the attributes hold each member's CRC-32.
void ExpectArchiveHolds(const std::string& path, const Contents& expected, const std::string& withoutCRC = "")
{
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    std::vector<std::string> names(dump.listfile.begin(), dump.listfile.end());
    std::sort(names.begin(), names.end());
    std::vector<std::string> wanted;
    for (const auto& entry : expected)
        wanted.push_back(entry.first);
    EXPECT_EQ(names, wanted);
    EXPECT_EQ(dump.blocks.size(), expected.size() + 2) << "no free blocks are left behind";
    for (const auto& [name, content] : expected) {
        ASSERT_EQ(dump.members.count(name), 1u) << name;
        EXPECT_EQ(dump.members[name].data, content) << name;
        const uint32_t crc = name == withoutCRC ? 0 : uint32_t(crc32(0, content.data(), uInt(content.size())));
        EXPECT_EQ(dump.attrs[dump.members[name].block].crc, crc) << name;
    }
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (const auto& [name, content] : expected) {
        std::vector<uint8_t> read;
        ASSERT_TRUE(LoadMember(archive, name, &read)) << name;
        EXPECT_EQ(read, content) << name;
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveWriteChangeTest, ReopenAddReplaceDeleteAndReopen)
{
    const std::string path = Path("change.kvr");
    Contents expected;
    {
        const ArchiveHandle archive = CreateArchiveFile(path);
        ASSERT_NE(archive, 0u);
        ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
        for (uint32_t i = 0; i < 6; ++i) {
            const std::string name = "data\\file" + std::to_string(i) + ".txt";
            expected[name] = TextContent(3000 + 4000 * i, i);
            ASSERT_TRUE(WriteMember(archive, name, expected[name], i % 2 == 0 ? KFILE_CREATE_COMPRESSED : 0));
        }
        ASSERT_TRUE(KFileCloseArchive(archive));
    }
    ExpectArchiveHolds(path, expected);

    for (int round = 0; round < 2; ++round) {
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_READ_WRITE, &archive));
        // Add, replace (compressed and plain), delete.
        const std::string added = "added" + std::to_string(round) + ".bin";
        expected[added] = NoiseContent(9000, 40 + round);
        ASSERT_TRUE(WriteMember(archive, added, expected[added], KFILE_CREATE_COMPRESSED));
        // The archive is changed now: its header magic on disk is gone
        // until the close writes it again.
        const std::vector<uint8_t> during = ArchiveTest::ReadAll(path);
        ASSERT_GE(during.size(), 4u);
        EXPECT_EQ(std::memcmp(during.data(), "\0\0\0\0", 4), 0);
        const std::string replaced = "data\\file" + std::to_string(round) + ".txt";
        expected[replaced] = TextContent(12345, 70 + round);
        ASSERT_TRUE(WriteMember(archive, replaced, expected[replaced], KFILE_CREATE_REPLACE |
                                                                           (round == 0 ? KFILE_CREATE_COMPRESSED : 0)));
        const std::string deleted = "data\\file" + std::to_string(5 - round) + ".txt";
        ASSERT_EQ(KFileDeleteFile(archive, deleted.c_str(), 0), 1u);
        expected.erase(deleted);
        ASSERT_TRUE(KFileCloseArchive(archive));
        ExpectArchiveHolds(path, expected);
    }
}

// An archive written by the independent fixture writer, with a listfile of
// its own (and a slot that names a freed block), is changed and written
// back by the library.
TEST_F(ArchiveWriteChangeTest, ChangesAnArchiveWrittenElsewhere)
{
    for (bool compressedTables : {false, true}) {
        const std::string path = Path(compressedTables ? "foreign-z.kvr" : "foreign.kvr");
        const std::string json = std::string(R"J([{"archive": {"version": 1, "hash_count": 8, "compress": )J") +
                                 (compressedTables ? "true" : "false") +
                                 R"J(, "files": [
            {"name": "keep.txt", "data": "kept content"},
            {"name": "gone.txt", "data": "to be deleted"},
            {"name": "old.txt", "data": "old content"},
            {"name": "dead.txt", "data": "a slot naming a freed block", "flags": 0},
            {"name": "(listfile)", "data": "keep.txt\r\ngone.txt\r\nold.txt\r\ndead.txt\r\n"}]}}])J";
        ASSERT_TRUE(ArchiveTest::WriteFixture(path, json));
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_READ_WRITE, &archive));
        ASSERT_EQ(KFileDeleteFile(archive, "gone.txt", 0), 1u);
        ASSERT_TRUE(WriteMember(archive, "old.txt", TextContent(5000, 1), KFILE_CREATE_REPLACE | KFILE_CREATE_COMPRESSED));
        ASSERT_TRUE(WriteMember(archive, "new.txt", TextContent(100, 2), 0));
        ASSERT_TRUE(KFileCloseArchive(archive));
        const std::string kept = "kept content";
        ExpectArchiveHolds(path, {{"keep.txt", std::vector<uint8_t>(kept.begin(), kept.end())},
                                  {"old.txt", TextContent(5000, 1)},
                                  {"new.txt", TextContent(100, 2)}},
                           "keep.txt"); // its CRC-32 was never known
        Dump dump;
        ASSERT_TRUE(ReadIndependently(path, &dump));
        EXPECT_EQ(dump.header.hashStored != dump.header.hashCount * 16, compressedTables)
            << "tables found compressed are written compressed";
        EXPECT_EQ(dump.header.hashCount, 8u) << "5 blocks give 8 slots";
    }
}

// A full table grows to at least 65536 slots during the creation that
// found it full, and every member stays reachable.
TEST_F(ArchiveWriteChangeTest, FullHashTableGrows)
{
    const std::string path = Path("grow.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    {
        ArchiveTest::RecordUse record(archive);
        Tarvolin::Kivra::ResetArchiveTables(record.get(), 4);
    }
    Contents expected;
    for (uint32_t i = 0; i < 6; ++i) {
        const std::string name = "m" + std::to_string(i);
        expected[name] = TextContent(100 + i, i);
        ASSERT_TRUE(WriteMember(archive, name, expected[name], 0)) << name;
        ArchiveTest::RecordUse record(archive);
        EXPECT_EQ(record->hashTable.size(), i < 4 ? 4u : 65536u) << name;
        EXPECT_EQ(record->header.hashTableCount, record->hashTable.size());
        for (uint32_t k = 0; k <= i; ++k) {
            EXPECT_GE(ArchiveTest::FindBlock(record.get(), ("m" + std::to_string(k)).c_str()), 0) << k;
        }
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    ExpectArchiveHolds(path, expected);
}

// Positions beyond 4 GiB: the block table gets its extended part and the
// header the high words of the table positions. (The data before the
// member is a hole in a sparse file.)
TEST_F(ArchiveWriteChangeTest, PositionsBeyond4GiBUseTheExtendedTable)
{
    const std::string path = Path("big.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(WriteMember(archive, "low.txt", TextContent(1000, 1), KFILE_CREATE_COMPRESSED));
    {
        ArchiveTest::RecordUse record(archive);
        record->dataEnd = (uint64_t(5) << 32) + 123;
    }
    ASSERT_TRUE(WriteMember(archive, "high.txt", TextContent(70000, 2), KFILE_CREATE_COMPRESSED));
    ASSERT_TRUE(WriteMember(archive, "high-plain.txt", TextContent(500, 3), 0));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_NE(dump.header.extendedPosition, 0u);
    EXPECT_GT(dump.header.hashPosition, uint64_t(5) << 32);
    EXPECT_EQ(dump.blocks[dump.members["high.txt"].block].position, (uint64_t(5) << 32) + 123);
    ExpectArchiveHolds(path, {{"low.txt", TextContent(1000, 1)},
                              {"high.txt", TextContent(70000, 2)},
                              {"high-plain.txt", TextContent(500, 3)}});
}

TEST_F(ArchiveWriteChangeTest, Version0ArchivesStayBelow4GiB)
{
    const std::string path = Path("v0.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    {
        ArchiveTest::RecordUse record(archive);
        record->header.formatVersion = 0;
    }
    ASSERT_TRUE(WriteMember(archive, "small.txt", TextContent(1000, 1), KFILE_CREATE_COMPRESSED));
    {
        ArchiveTest::RecordUse record(archive);
        record->dataEnd = 0xFFF00000u;
    }
    IOUnit* file = nullptr;
    EXPECT_FALSE(KFileCreateFile(archive, "too-far.txt", 0x100000, 0, &file));
    EXPECT_EQ(file, nullptr);
    {
        ArchiveTest::RecordUse record(archive);
        record->dataEnd = ~uint64_t(0); // back to the real end
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.header.size, 32u);
    EXPECT_EQ(dump.header.version, 0u);
    ExpectArchiveHolds(path, {{"small.txt", TextContent(1000, 1)}});
}

} // namespace
