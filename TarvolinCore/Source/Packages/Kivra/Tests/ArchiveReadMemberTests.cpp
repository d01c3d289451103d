// Reading members of every kind back, and crafted members that must fail.
#include "ArchiveReadTestSupport.h"

#include <cstring>
#include <random>

#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileSectorReadUnit.h"

using namespace ArchiveReadTest;
using Tarvolin::IOUnit;

namespace {

// Fixture archives are written from JSON descriptions, and their members are then opened, read or
// loaded and compared with the content that went in. Two tables drive parameterized tests: members
// in k_memberCases must read back exactly, while those in k_brokenCases must open and then fail on
// the read with a given error text. The tests after them craft one situation each, such as wrong
// checksums, false sizes, empty members or an archive closed before its member. Content is made
// from fixed arguments, so byte offsets named in the tables stay valid from run to run.
struct MemberCase {
    // Becomes the test's name suffix through the generator below, so it must be unique and hold
    // only characters that GoogleTest accepts in a name.
    const char* label;
    const char* options; // JSON members of the file object besides name and data_file
    size_t size;
    // Sectors are 512 bytes shifted left by this: 0 gives 512 and 3 gives 4096, so the 20000 bytes
    // of SectoredLargerSectors make five sectors.
    int sectorShift;
    // Adds attributes to the archive, and the test then expects the member to report a CRC.
    bool attributes;
};

// Method numbers add up where codecs are chained: 32 is sparse, so 34 is sparse with zlib (2) and
// 48 is sparse with bzip2 (16). The exception is 18, which means LZMA and not zlib with bzip2.
const MemberCase k_memberCases[] = {
    {"Plain", R"("layout": "plain")", 3000, 0, false},
    {"PlainWithCRC", R"("layout": "plain")", 3000, 0, true},
    {"SingleUnitZlib", R"("layout": "single", "method": 2)", 5000, 0, true},
    {"SingleUnitStoredEnciphered", R"("layout": "single", "encipher": true)", 1001, 0, false},
    {"SingleUnitLzmaEncipheredAdjusted", R"("layout": "single", "method": 18, "encipher": true, "adjust_key": true)", 4000, 0, true},
    {"SectoredZlib", R"("layout": "sectored", "method": 2)", 6000, 0, true},
    {"SectoredBzip2", R"("layout": "sectored", "method": 16)", 6000, 0, false},
    {"SectoredLzma", R"("layout": "sectored", "method": 18)", 6000, 0, false},
    {"SectoredSparse", R"("layout": "sectored", "method": 32)", 6000, 0, false},
    {"SectoredSparseZlib", R"("layout": "sectored", "method": 34)", 6000, 0, false},
    {"SectoredSparseBzip2", R"("layout": "sectored", "method": 48)", 6000, 0, false},
    {"SectoredDcl", R"("layout": "sectored", "method": "dcl")", 3500, 0, false},
    {"SectoredEncipheredOnly", R"("layout": "sectored", "encipher": true)", 2600, 0, true},
    {"SectoredZlibEncipheredAdjusted", R"("layout": "sectored", "method": 2, "encipher": true, "adjust_key": true)", 6000, 0, true},
    {"SectoredDclEnciphered", R"("layout": "sectored", "method": "dcl", "encipher": true)", 3000, 0, false},
    {"SectoredSparseChecksums", R"("layout": "sectored", "method": 32, "checksums": true)", 6000, 0, true},
    {"SectoredChecksumsEnciphered", R"("layout": "sectored", "method": 32, "checksums": true, "encipher": true, "adjust_key": true)", 6000, 0, false},
    {"SectoredChecksumsStoredSectors", R"("layout": "sectored", "method": 2, "checksums": true, "encipher": true)", 2000, 0, false},
    {"SectoredWithoutChecksumEntry", R"("layout": "sectored", "method": 2, "checksum_entry": false)", 6000, 0, false},
    {"SectoredLargerSectors", R"("layout": "sectored", "method": 2)", 20000, 3, true},
    {"SectoredManySectorsParallel", R"("layout": "sectored", "method": 2, "encipher": true)", 150000, 0, true},
    {"SectoredExactlyOneSector", R"("layout": "sectored", "method": 2)", 512, 0, false},
};

class MemberKinds : public ArchiveReadTestBase, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(MemberKinds, ReadBackExactly)
{
    const MemberCase& c = GetParam();
    // The size serves as both arguments, so a row's content depends on its size alone and is the
    // same in each run.
    const std::vector<uint8_t> content = MixedContent(c.size, uint32_t(c.size));
    const std::string data = DataFile("content.bin", content);
    // The row's options are pasted in as they stand after a comma, so they must be complete JSON
    // members without a comma of their own at either end.
    const std::string json = std::string(R"({"sector_shift": )") + std::to_string(c.sectorShift) +
                             (c.attributes ? R"(, "attributes": true)" : "") +
                             R"(, "files": [{"name": "Data\\Member.bin", "data_file": )" + Quote(data) + ", " +
                             c.options + "}]}";
    const ArchiveHandle archive = Open(Archive("member.kvr", json));
    ASSERT_NE(archive, 0u);

    bool ok = false;
    // Asks with other case and the other slash than the stored Data\Member.bin, so the lookup must
    // treat both spellings as one name.
    EXPECT_EQ(LoadMember(archive, "data/member.BIN", &ok), content);
    EXPECT_TRUE(ok) << ArchiveTest::LastErrorText();

    // Sequential reads in pieces that cross sector boundaries.
    IOUnit* file = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "Data\\Member.bin", 0, &file), 1u);
    std::vector<uint8_t> pieces;
    // 777 is no multiple of 512: the first piece takes sector 0 and 265 bytes of sector 1, and the
    // next one starts in the middle of that sector.
    EXPECT_TRUE(ReadAllInPieces(file, 777, &pieces));
    EXPECT_EQ(pieces, content);
    uint64_t size = 0;
    EXPECT_TRUE(file->GetSize(&size));
    // This is the size of the expanded content, not of the stored bytes.
    EXPECT_EQ(size, c.size);
    if (c.attributes) {
        EXPECT_NE(Tarvolin::AsKivraUnit(file)->GetFileCRC(), 0u);
    }
    EXPECT_TRUE(KFileCloseFile(file));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemberKinds, ::testing::ValuesIn(k_memberCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Members that must fail on reading, with the text the sector unit records.
struct BrokenCase {
    const char* label;
    const char* options;
    bool mixed; // compressible content; else random bytes, stored as they are
    const char* text; // expected somewhere in the thread's error texts
};

// The "table" option overwrites entries of the sector table by index, where sector n runs from
// entry n to entry n + 1. Setting entry 2 to 532 makes sector 1 empty, as it also starts at 532.
// Setting entry 1 to 600 stretches sector 0 to 580 bytes, more than the 512 it may expand to.
// Entry 4 ends the checksum block that starts at 1556, so 1600 makes it 44 bytes where three
// checksums take 12, and 1000 puts its end before its start.
const BrokenCase k_brokenCases[] = {
    // 3 sectors of 512 random bytes: the table's own size is 5 entries = 20
    // bytes; sectors at 20, 532 and 1044, ending at 1556.
    {"EmptySector", R"("layout": "sectored", "method": 2, "table": {"2": 532})", false, "LoadSectorTable failed"},
    {"EntryPastStoredSize", R"("layout": "sectored", "method": 2, "table": {"3": 99999})", false, "LoadSectorTable failed"},
    {"OverlongSector", R"("layout": "sectored", "method": 2, "table": {"1": 600})", false, "LoadSectorTable failed"},
    {"DescendingEntries", R"("layout": "sectored", "method": 2, "table": {"1": 1040, "2": 1000})", false, "LoadSectorTable failed"},
    {"ChecksumBlockTooLong", R"("layout": "sectored", "method": 2, "checksums": true, "table": {"4": 1600})", false, "LoadSectorTable failed"},
    {"ChecksumBlockBackwards", R"("layout": "sectored", "method": 2, "checksums": true, "table": {"4": 1000})", false, "LoadSectorTable failed"},
    {"WrongSectorChecksum", R"("layout": "sectored", "method": 2, "checksums": true, "checksum_values": {"1": 12345})", false, "ReadSectors/DecompressData failed"},
    {"CorruptSectorUnderChecksum", R"("layout": "sectored", "method": 2, "checksums": true, "corrupt": [[600, 1]])", false, "ReadSectors/DecompressData failed"},
    // Compressible content: sector 0 is zlib data starting at byte 20.
    {"CompressedWithoutMethodFlag", R"("layout": "sectored", "method": 2, "flags": 2147484672)", true, "ReadSectors/DecompressData failed"},
    {"UnknownMethodByte", R"("layout": "sectored", "method": 2, "corrupt": [[20, 3]])", true, "ReadSectors/DecompressData failed"},
    {"CorruptZlibStream", R"("layout": "sectored", "method": 2, "corrupt": [[30, 255], [31, 255], [32, 255]])", true, "ReadSectors/DecompressData failed"},
};

class BrokenMembers : public ArchiveReadTestBase, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenMembers, FailWithTheirText)
{
    const BrokenCase& c = GetParam();
    // Three full sectors of 512 bytes, which the offsets in the table above rely on.
    const size_t size = 1536;
    // Random bytes do not shrink, so their sectors are stored as they are and lie at known
    // offsets. The rows that damage compressed data need content that does shrink.
    const std::vector<uint8_t> content = c.mixed ? MixedContent(size, 5) : RandomContent(size, 5);
    const std::string data = DataFile("content.bin", content);
    const std::string json =
        std::string(R"({"files": [{"name": "broken.bin", "data_file": )") + Quote(data) + ", " + c.options + "}]}";
    const ArchiveHandle archive = Open(Archive("broken.kvr", json));
    ASSERT_NE(archive, 0u);
    IOUnit* file = nullptr;
    // The open must succeed even with a broken sector table, since the table is only loaded by the
    // first read.
    ASSERT_EQ(KFileOpenFile(archive, "broken.bin", 0, &file), 1u);
    // Drops texts left from the setup, so that a match below can only come from this read.
    Tarvolin::ErrorState::SetTexts(nullptr);
    std::vector<uint8_t> buffer(size);
    uint32_t got = 0;
    EXPECT_FALSE(KFileReadFile(file, buffer.data(), uint32_t(size), &got));
    bool found = false;
    // The failing layers each may add a text to this list, so the expected one is looked for in
    // the whole chain and not just at its head.
    for (const auto* r = Tarvolin::ErrorState::GetTexts(); r != nullptr; r = r->next)
        found = found || (r->text != nullptr && std::strstr(r->text, c.text) != nullptr);
    EXPECT_TRUE(found) << "no \"" << c.text << "\" among the error texts";
    // Besides the cause, the last text must name the call and the member.
    EXPECT_NE(ArchiveTest::LastErrorText().find("KFileReadFile - broken.bin - "), std::string::npos);
    KFileCloseFile(file);
}

INSTANTIATE_TEST_SUITE_P(Crafted, BrokenMembers, ::testing::ValuesIn(k_brokenCases),
                         [](const auto& info) { return std::string(info.param.label); });

using MemberChecks = ArchiveReadTestBase;

TEST_F(MemberChecks, CompressedRunsBeyondTheStagingBufferExpandInPlace)
{
    // Random words of a small vocabulary: every sector shrinks to about a
    // third, so a whole read holds more compressed bytes than the staging
    // buffer and the later runs are read into the tail of their own output.
    std::mt19937 random(21);
    std::vector<std::vector<uint8_t>> words(64);
    for (auto& word : words) {
        // Words are 4 to 8 bytes long.
        word.resize(4 + random() % 5);
        for (uint8_t& b : word)
            b = uint8_t(random());
    }
    std::vector<uint8_t> content;
    while (content.size() < 700000) {
        const auto& word = words[random() % words.size()];
        content.insert(content.end(), word.begin(), word.end());
    }
    // The loop appends whole words and can overshoot by up to 7 bytes, which are cut off here.
    content.resize(700000);
    for (const char* method : {"2", "\"dcl\""}) {
        SCOPED_TRACE(method);
        // The zlib round starts with the character 2 and takes all 700000 bytes; the name of the
        // other method starts with a quote, so that round takes the first 600000.
        const size_t size = method[0] == '2' ? content.size() : 600000;
        const std::string part = DataFile("part.bin", std::vector<uint8_t>(content.begin(), content.begin() + size));
        const ArchiveHandle archive = Open(Archive(
            "big.kvr", std::string(R"({"files": [{"name": "big", "layout": "sectored", "method": )") + method +
                           R"(, "encipher": true, "data_file": )" + Quote(part) + "}]}"));
        Tarvolin::IOUnit* file = nullptr;
        ASSERT_EQ(KFileOpenFile(archive, "big", 0, &file), 1u);
        // These two checks guard the test itself. If the data did not shrink, or its stored bytes
        // fitted in the staging buffer, the read below would pass without expanding anything in
        // the tail of its output.
        EXPECT_LT(KFileGetFileCompressedSize(file), size);
        EXPECT_GT(KFileGetFileCompressedSize(file), Tarvolin::k_sectorStagingSize + 16384);
        std::vector<uint8_t> out(size);
        // One call for the whole member; reading in small pieces would not fill the staging
        // buffer.
        EXPECT_TRUE(KFileReadFile(file, out.data(), uint32_t(size), nullptr));
        // Runs over the length of out, since content is longer in the round with 600000 bytes.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin()));
        KFileCloseFile(file);
        // Both rounds use the same archive and data file names, so this archive is closed before
        // the next one is written.
        KFileCloseArchive(archive);
    }
}

TEST_F(MemberChecks, FailedTableLoadStaysFailedAndEarlierSectorsStillRead)
{
    // A wrong checksum in sector 2 only: sector 0 reads; the whole fails.
    const std::vector<uint8_t> content = RandomContent(1536, 9);
    const std::string data = DataFile("c.bin", content);
    const ArchiveHandle archive = Open(Archive(
        "a.kvr", R"({"files": [{"name": "f", "layout": "sectored", "method": 2, "checksums": true, "checksum_values": {"2": 7}, "data_file": )" +
                     Quote(data) + "}]}"));
    IOUnit* file = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "f", 0, &file), 1u);
    std::vector<uint8_t> buffer(1536);
    // These 512 bytes are sector 0 alone, so the bad checksum of sector 2 does not come into play.
    EXPECT_TRUE(file->Read(buffer.data(), 0, 512, nullptr));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512, content.begin()));
    // The same start, but the range now reaches sector 2, and one bad sector fails the whole read.
    EXPECT_FALSE(file->Read(buffer.data(), 0, 1536, nullptr));
    KFileCloseFile(file);

    // A broken table: the first read fails, and every later one too.
    const ArchiveHandle second = Open(Archive(
        "b.kvr", R"({"files": [{"name": "f", "layout": "sectored", "method": 2, "table": {"1": 20}, "data_file": )" +
                     Quote(data) + "}]}"));
    // Entry 1 is set to 20, the same as entry 0, which makes sector 0 empty and the table invalid.
    // The open still succeeds.
    ASSERT_EQ(KFileOpenFile(second, "f", 0, &file), 1u);
    EXPECT_FALSE(file->Read(buffer.data(), 0, 512, nullptr));
    // With the texts cleared, a new LoadSectorTable text could only come from the next read. Its
    // absence shows that the unit remembers the failure and does not try the table again.
    Tarvolin::ErrorState::SetTexts(nullptr);
    EXPECT_FALSE(file->Read(buffer.data(), 512, 512, nullptr));
    EXPECT_EQ(ArchiveTest::LastErrorText().find("LoadSectorTable failed"), std::string::npos)
        << "the table was loaded again";
    KFileCloseFile(file);
}

TEST_F(MemberChecks, ZeroChecksumLeavesSectorUnchecked)
{
    // Random content is stored uncompressed, so a changed stored byte shows up as exactly one
    // changed content byte.
    const std::vector<uint8_t> content = RandomContent(1536, 3);
    const std::string data = DataFile("c.bin", content);
    // Byte 600 of the stored data lies in sector 1 (table of 20 bytes).
    const ArchiveHandle archive = Open(Archive(
        "a.kvr", R"({"files": [{"name": "f", "layout": "sectored", "method": 2, "checksums": true, "sector_zero_checksum": [1], "corrupt": [[600, 1]], "data_file": )" +
                     Quote(data) + "}]}"));
    bool ok = false;
    std::vector<uint8_t> read = LoadMember(archive, "f", &ok);
    // The load must succeed although a stored byte was changed, because the zero checksum switches
    // the check off for sector 1.
    ASSERT_TRUE(ok);
    std::vector<uint8_t> expected = content;
    // Stored byte 600 less the 20 bytes of the table is content byte 580, which lies in sector 1
    // (512 to 1023). The change flips its lowest bit.
    expected[580] ^= 1;
    EXPECT_EQ(read, expected);
}

TEST_F(MemberChecks, AttributesCRCIsCheckedUnlessSectorChecksumsStandIn)
{
    const std::vector<uint8_t> content = MixedContent(3000, 4);
    const std::string data = DataFile("c.bin", content);
    // The three members share one data file and differ only in how it is stored, so a different
    // outcome can only come from the layout.
    const std::string files = R"([{"name": "plain", "data_file": )" + Quote(data) +
                              R"(}, {"name": "zlib", "layout": "sectored", "method": 2, "data_file": )" + Quote(data) +
                              R"(}, {"name": "summed", "layout": "sectored", "method": 32, "checksums": true, "data_file": )" +
                              Quote(data) + "}]";
    // The value 1 is a wrong CRC for all three members.
    const ArchiveHandle archive = Open(Archive(
        "a.kvr", R"({"attributes": {"crc": {"plain": 1, "zlib": 1, "summed": 1}}, "files": )" + files + "}"));
    // Starts as true, so the first expectation fails unless LoadMember reports the error itself.
    bool ok = true;
    LoadMember(archive, "plain", &ok);
    EXPECT_FALSE(ok);
    LoadMember(archive, "zlib", &ok);
    EXPECT_FALSE(ok);
    // A member with per-sector checksums gets no whole-file CRC check.
    EXPECT_EQ(LoadMember(archive, "summed", &ok), content);
    EXPECT_TRUE(ok);
}

TEST_F(MemberChecks, EntriesThatCannotBeOpened)
{
    // Here "stored_size" and "file_size" put false sizes into the tables: short claims 10 stored
    // bytes for 12 of content, and single-too-long claims 6 bytes of content for 8 stored. The
    // last member claims 1536 bytes, which is three sectors, and the 20 bytes of their table
    // already exceed its 10 stored bytes.
    const ArchiveHandle archive = Open(Archive("a.kvr", R"({"files": [
        {"name": "short", "data": "0123456789ab", "stored_size": 10},
        {"name": "free", "data": "gone", "free": true},
        {"name": "marker", "marker": true},
        {"name": "single-too-long", "data": "abcdefgh", "layout": "single", "encipher": true, "file_size": 6},
        {"name": "table-longer-than-data", "data": "0123456789abcdef0123456789abcdef", "layout": "sectored",
         "method": 2, "file_size": 1536, "stored_size": 10}]})"));
    struct Expect {
        const char* name;
        uint32_t error;
    };
    // Sizes that the stored bytes cannot back are refused at open: a plain
    // member whose sizes differ, a single unit stored in more bytes than its
    // content, a sectored member whose sector table alone would not fit.
    for (const Expect& e : {Expect{"short", KFILE_ERROR_FILE_INVALID}, Expect{"free", KFILE_ERROR_FILE_INVALID},
                            Expect{"marker", KFILE_ERROR_FILE_NOT_FOUND}, Expect{"missing", KFILE_ERROR_FILE_NOT_FOUND},
                            Expect{"single-too-long", KFILE_ERROR_FILE_INVALID},
                            Expect{"table-longer-than-data", KFILE_ERROR_FILE_INVALID}}) {
        // A value that is not null, so the check below proves that a failed open clears the
        // pointer.
        IOUnit* file = reinterpret_cast<IOUnit*>(1);
        EXPECT_EQ(KFileOpenFile(archive, e.name, 0, &file), 0u) << e.name;
        EXPECT_EQ(file, nullptr);
        // A marker gives the same error as a name that does not exist, while an entry whose block
        // is free is reported as invalid.
        EXPECT_EQ(KFileGetLastError(), e.error) << e.name;
    }
}

TEST_F(MemberChecks, EmptyMembersLoadAsEmpty)
{
    const ArchiveHandle archive = Open(Archive("a.kvr", R"({"attributes": true, "files": [
        {"name": "plain", "data": ""},
        {"name": "single", "data": "", "layout": "single", "method": 2},
        {"name": "sectored", "data": "", "layout": "sectored", "method": 2}]})"));
    for (const char* name : {"plain", "single", "sectored"}) {
        SCOPED_TRACE(name);
        uint8_t* data = nullptr;
        uint32_t size = 7;
        // The fifth argument asks for two extra bytes after the content, which must be zero. An
        // empty member therefore still yields a buffer, and its first two bytes are that padding.
        ASSERT_TRUE(KFileLoadFile(archive, name, &data, &size, 2, 0));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(data[0] | data[1], 0);
        KFileUnloadFile(data);

        IOUnit* file = nullptr;
        ASSERT_EQ(KFileOpenFile(archive, name, 0, &file), 1u);
        uint8_t byte = 0;
        // Starts at 9 so that the 0 below proves the count is written even when nothing is read.
        uint32_t got = 9;
        EXPECT_TRUE(KFileReadFile(file, &byte, 0, &got));
        EXPECT_EQ(got, 0u);
        // Nothing to deliver, not even the stored bytes of a compressed one.
        KFileReadFile(file, &byte, 1, &got);
        EXPECT_EQ(got, 0u);
        // The end of the data shows in the count and the last error; the result of the one-byte
        // read is not checked.
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_HANDLE_EOF);
        KFileCloseFile(file);
    }
}

TEST_F(MemberChecks, SizesTheStoredBytesCannotDeliverAreRefusedBeforeAllocation)
{
    // File sizes near 4 GiB written into the tables over a few stored bytes.
    const ArchiveHandle archive = Open(Archive("a.kvr", R"({"files": [
        {"name": "single", "data": "small text, small text, small text", "layout": "single", "method": 2, "file_size": 4026531840},
        {"name": "sectored", "data": "small text, small text, small text", "layout": "sectored", "method": 2, "file_size": 4026531840},
        {"name": "plain", "data": "small", "stored_size": 4026531840, "file_size": 4026531840},
        {"name": "fine", "data": "small text, small text, small text", "layout": "single", "method": 2}]})"));
    // Neither is opened: a single unit's whole content is one block of the
    // chain, and a plain member's bytes do not all lie in the container.
    for (const char* name : {"single", "plain"}) {
        SCOPED_TRACE(name);
        IOUnit* file = reinterpret_cast<IOUnit*>(1);
        EXPECT_EQ(KFileOpenFile(archive, name, 0, &file), 0u);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    }
    // Nor is anything loaded into a buffer of the claimed size.
    for (const char* name : {"sectored", "plain"}) {
        SCOPED_TRACE(name);
        // Pointer and size start with values that would be noticed, since a failed load must reset
        // both.
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        uint32_t size = 7;
        EXPECT_FALSE(KFileLoadFile(archive, name, &data, &size, 0, 0));
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    }
    // This member has the same text and codec as the refused single unit but its true size, so the
    // refusal above comes from the claimed size and not from the data.
    bool ok = false;
    EXPECT_EQ(LoadMember(archive, "fine", &ok), std::vector<uint8_t>(
        reinterpret_cast<const uint8_t*>("small text, small text, small text"),
        reinterpret_cast<const uint8_t*>("small text, small text, small text") + 34));
    EXPECT_TRUE(ok);
}

TEST_F(MemberChecks, SequentialPositionAndShortReads)
{
    // 1000 bytes make one full sector and one of 488 bytes, so the reads below also cover a short
    // last sector.
    const std::vector<uint8_t> content = MixedContent(1000, 8);
    const std::string data = DataFile("c.bin", content);
    const ArchiveHandle archive = Open(Archive(
        "a.kvr", R"({"files": [{"name": "z", "layout": "sectored", "method": 2, "data_file": )" + Quote(data) + "}]}"));
    IOUnit* file = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "z", 0, &file), 1u);
    std::vector<uint8_t> buffer(100);
    uint32_t got = 7;
    KFileSetBasePath(m_folder.c_str()); // any successful call: the last error is not cleared
    // Asking for no bytes succeeds and leaves the position at the start, which the reads after it
    // depend on.
    EXPECT_TRUE(KFileReadFile(file, buffer.data(), 0, &got));
    EXPECT_EQ(got, 0u);
    std::vector<uint8_t> skip(960);
    // Leaves 40 of the 1000 bytes, so the next read of 100 runs over the end.
    EXPECT_TRUE(KFileReadFile(file, skip.data(), 960, &got));
    EXPECT_EQ(got, 960u);
    // A read cut short by the end still returns success. Callers have to look at the count, 40
    // here, or at the last error to notice it.
    EXPECT_TRUE(KFileReadFile(file, buffer.data(), 100, &got));
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_HANDLE_EOF);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, content.begin() + 960));
    // Units opened from an archive refuse writes.
    EXPECT_FALSE(file->Write(buffer.data(), 0, 10));
    EXPECT_EQ(KFileGetFileArchiveOffset(file) > 0, true);
    KFileCloseFile(file);

    uint8_t* loaded = nullptr;
    uint32_t size = 0;
    // The fifth argument adds one zero byte behind the content, so text can be used as a C string.
    // The size still reports 1000 and does not count that byte.
    ASSERT_TRUE(KFileLoadFile(archive, "z", &loaded, &size, 1, 0));
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(loaded[1000], 0);
    EXPECT_EQ(std::vector<uint8_t>(loaded, loaded + 1000), content);
    KFileUnloadFile(loaded);
}

TEST_F(MemberChecks, ClosingTheLastMemberOfAClosedArchiveFreesIt)
{
    const ArchiveHandle archive = Open(Archive("a.kvr", R"({"files": [{"name": "x", "data": "hello"}]})"));
    IOUnit* file = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "x", 0, &file), 1u);
    // Closing the archive succeeds while a member is open, but its record stays until that member
    // is closed too.
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(KFileGetNextArchive(0), archive) << "the open member keeps the record";
    uint8_t bytes[5];
    // Reading still works after the close, as the kept record continues to serve the open member.
    EXPECT_TRUE(KFileReadFile(file, bytes, 5, nullptr));
    EXPECT_EQ(std::memcmp(bytes, "hello", 5), 0);
    EXPECT_TRUE(KFileCloseFile(file));
    // The close of the last member released the record, so the list of archives is empty again.
    EXPECT_EQ(KFileGetNextArchive(0), 0u);
}

} // namespace
