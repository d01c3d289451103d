// The name set from the listfile, resizing the hash table by it, and the
// attributes file.
#include "ArchiveReadTestSupport.h"

#include <cstring>

#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileAttributes.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "System/MD5.h"

using namespace ArchiveReadTest;
namespace Kivra = Tarvolin::Kivra;

namespace {

using NameSet = ArchiveReadTestBase;

// Copies the set out in its own iteration order, so the comparisons below check order and flag as
// well as membership.
std::vector<std::pair<std::string, bool>> Names(Kivra::KArchive* record)
{
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& element : record->nameSet)
        out.emplace_back(element.first.c_str(), element.second);
    return out;
}

struct ListfileCase {
    const char* label;
    // Pasted unchanged after "listfile": in the archive's JSON, so it brings its own quotes, and
    // \r or \n inside the raw strings are JSON escapes, not C++ ones.
    const char* listfile; // JSON string value
    // The expected answer of LoadArchiveNames: true when the listfile names every member, even if
    // it also holds blank lines, repeats or names the archive lacks.
    bool complete;
    // The expected set in iteration order. Letter case does not count in that order: beta.bin
    // comes before Data\Alpha.txt, although 'D' is the smaller byte.
    std::vector<std::pair<std::string, bool>> names;
};

class Listfiles : public ArchiveReadTestBase, public ::testing::WithParamInterface<ListfileCase> {};

TEST_P(Listfiles, FillTheNameSet)
{
    const ListfileCase& c = GetParam();
    const ArchiveHandle archive = Open(Archive("n.kvr", std::string(R"({"attributes": true, "listfile": )") +
                                                            c.listfile + R"(, "files": [
        {"name": "Data\\Alpha.txt", "data": "a"}, {"name": "beta.bin", "data": "b"}]})"));
    ArchiveTest::RecordUse record(archive);
    // Declared after the record use, so it is destroyed first and the lock is let go while that
    // use still lasts.
    Tarvolin::Mutex::ScopedLock hold(record->lock);
    EXPECT_EQ(Kivra::LoadArchiveNames(record.get()), c.complete);
    EXPECT_EQ(Names(record.get()), c.names);
    // A second hold shares the set; the last release empties it.
    EXPECT_EQ(Kivra::LoadArchiveNames(record.get()), c.complete);
    // The two releases pair with the two loads, also in the cases where the load answered false:
    // an incomplete load still takes a hold and leaves the names it did find in the set.
    Kivra::ReleaseArchiveNames(record.get());
    EXPECT_EQ(Names(record.get()), c.names);
    Kivra::ReleaseArchiveNames(record.get());
    EXPECT_TRUE(record->nameSet.empty());
}

// The two special names are expected with false although no listfile here mentions them. Names
// that come from a listfile line carry true.
const std::pair<std::string, bool> k_attributes{"(attributes)", false};
const std::pair<std::string, bool> k_listfile{"(listfile)", false};
const std::pair<std::string, bool> k_alpha{"Data\\Alpha.txt", true};
const std::pair<std::string, bool> k_beta{"beta.bin", true};

// What decides each result: a line counts only once its line end is seen, so in
// LastLineWithoutLineEnd beta.bin is dropped and the load is incomplete. The set keeps the
// listfile's spelling, not the archive writer's, as BETA.BIN shows. Of two spellings of one name
// the first stays, so NameTwice expects beta.bin and not Beta.bin.
const ListfileCase k_listfileCases[] = {
    {"CrLf", R"("Data\\Alpha.txt\r\nbeta.bin\r\n")", true, {k_attributes, k_listfile, k_beta, k_alpha}},
    {"BareCrAndLfWithBlankLines", R"("\n\nData\\Alpha.txt\r\r\nbeta.bin\n\n")", true, {k_attributes, k_listfile, k_beta, k_alpha}},
    {"OtherLetterCaseAndSlash", R"("data/ALPHA.txt\nBETA.BIN\n")", true,
     {k_attributes, k_listfile, {"BETA.BIN", true}, {"data/ALPHA.txt", true}}},
    {"LastLineWithoutLineEnd", R"("Data\\Alpha.txt\nbeta.bin")", false, {k_attributes, k_listfile, k_alpha}},
    {"UnknownNameIsNotAdded", R"("Data\\Alpha.txt\nnot-there.txt\nbeta.bin\n")", true, {k_attributes, k_listfile, k_beta, k_alpha}},
    {"NameTwice", R"("beta.bin\nBeta.bin\nData\\Alpha.txt\n")", true, {k_attributes, k_listfile, k_beta, k_alpha}},
    {"MissingName", R"("beta.bin\n")", false, {k_attributes, k_listfile, k_beta}},
};

// The label becomes the last part of the test's name, so gtest needs it to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, Listfiles, ::testing::ValuesIn(k_listfileCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(NameSet, OverlongLineStopsTheWholeListfile)
{
    // Longer than a listfile line may be; a line of 1024 bytes already ends the reading.
    const std::string longName(1100, 'x');
    const ArchiveHandle archive = Open(Archive("n.kvr", R"({"listfile": "beta.bin\n)" + longName +
                                                            R"(\nData\\Alpha.txt\n", "files": [
        {"name": "Data\\Alpha.txt", "data": "a"}, {"name": "beta.bin", "data": "b"}]})"));
    ArchiveTest::RecordUse record(archive);
    EXPECT_FALSE(Kivra::LoadArchiveNames(record.get()));
    // beta.bin stands before the long line and stays. Data\Alpha.txt stands after it and is never
    // reached, although it is a valid line of its own. There is no (attributes) entry because this
    // archive is written without that file.
    EXPECT_EQ(Names(record.get()), (std::vector<std::pair<std::string, bool>>{k_listfile, k_beta}));
    Kivra::ReleaseArchiveNames(record.get());
}

TEST_F(NameSet, ResizeHashTableKeepsEveryName)
{
    std::string files;
    // Each member's content is its own number, so file7.txt holds "7". After a resize, a name that
    // leads to the wrong block shows up as wrong content, not just as a successful open.
    for (int i = 0; i < 12; ++i)
        files += std::string(i ? "," : "") + R"({"name": "file)" + std::to_string(i) + R"(.txt", "data": ")" +
                 std::to_string(i) + "\"}";
    const ArchiveHandle archive = Open(Archive("r.kvr", R"({"hash_count": 16, "files": [)" + files + "]}"));
    ArchiveTest::RecordUse record(archive);
    Tarvolin::Mutex::ScopedLock hold(record->lock);
    // Loads the tables first, so that the copy taken next holds the 16 entries the refused resizes
    // are compared with.
    Kivra::LoadArchiveTables(record.get());
    const auto before = record->hashTable;
    // Too small for the 13 used entries, and not a power of two: refused,
    // the old table stays.
    EXPECT_FALSE(Kivra::ResizeHashTable(record.get(), 8));
    // 24 has room for the 13 entries (12 members and the listfile), so only its not being a power
    // of two can refuse it.
    EXPECT_FALSE(Kivra::ResizeHashTable(record.get(), 24));
    EXPECT_EQ(record->hashTable.size(), 16u);
    EXPECT_EQ(std::memcmp(record->hashTable.data(), before.data(), 16 * sizeof(Kivra::HashEntry)), 0);
    // Grows the table and then shrinks it back. The second round starts from the table the first
    // one built, and 16 still has room for the 13 entries.
    for (uint32_t count : {64u, 16u}) {
        ASSERT_TRUE(Kivra::ResizeHashTable(record.get(), count)) << count;
        EXPECT_EQ(record->hashTable.size(), count);
        EXPECT_EQ(record->header.hashTableCount, count);
        for (int i = 0; i < 12; ++i) {
            const std::string name = "file" + std::to_string(i) + ".txt";
            bool ok = false;
            const std::vector<uint8_t> content = LoadMember(archive, name.c_str(), &ok);
            EXPECT_TRUE(ok) << name << " in " << count;
            EXPECT_EQ(std::string(content.begin(), content.end()), std::to_string(i));
        }
    }
    EXPECT_TRUE(record->nameSet.empty()) << "the resize's hold was released";
}

// The listfile leaves out b. 32 is a power of two with ample room, so the missing name is the only
// ground for the refusal, and the table has to keep its 16 entries.
TEST_F(NameSet, ResizeNeedsACompleteListfile)
{
    const ArchiveHandle archive = Open(Archive(
        "r.kvr", R"({"listfile": "a\n", "files": [{"name": "a", "data": "1"}, {"name": "b", "data": "2"}]})"));
    ArchiveTest::RecordUse record(archive);
    EXPECT_FALSE(Kivra::ResizeHashTable(record.get(), 32));
    EXPECT_EQ(record->hashTable.size(), 16u);
}

// --- attributes --------------------------------------------------------------------

struct AttributesCase {
    const char* label;
    const char* attributes; // JSON value
    // The checks use this only together with the flags below, so NothingAnnounced, a file that
    // loads but brings no values, expects the same entries as a refused one.
    bool loaded;            // the values of the file went into the entries
    // Per block a CRC takes 4 bytes, a time 8 and an MD5 16. For 3 blocks that is 3 * 28 = 84, and
    // 8 bytes more give the 92 in the size limit cases: 92 + 1452 = 1544 still loads, one byte
    // more does not.
    bool crc, times, md5;   // which ones
};

class AttributeFiles : public ArchiveReadTestBase, public ::testing::WithParamInterface<AttributesCase> {};

// Three blocks: two files and the attributes file itself (no listfile).
const AttributesCase k_attributeCases[] = {
    {"AllThree", R"({"flags": 7})", true, true, true, true},
    {"OneByteOver", R"({"flags": 7, "extra": 1})", false, false, false, false},
    {"UnknownFlagAllowsMore", R"({"flags": 23, "extra": 1})", true, true, true, true},
    {"NothingAnnounced", R"({"flags": 0})", true, false, false, false},
    {"TimesOnly", R"({"flags": 2})", true, false, true, false},
    {"CrcAndMd5", R"({"flags": 5})", true, true, false, true},
    {"TooShortForItsFlags", R"({"flags": 7, "truncate": 1})", false, false, false, false},
    // 3 blocks: at most 3 * 512 + 8 = 1544 bytes; the arrays take 92.
    {"AtTheSizeLimit", R"({"flags": 23, "extra": 1452})", true, true, true, true},
    {"OverTheSizeLimit", R"({"flags": 23, "extra": 1453})", false, false, false, false},
};

// With only known flags the size must fit exactly, so one extra or one missing byte refuses the
// whole file and no value reaches the entries. Flags of 23 are the 7 of AllThree plus an unknown
// 16: extra bytes are then accepted up to the size limit, and the three known arrays still load.
TEST_P(AttributeFiles, LoadWhatTheyAnnounce)
{
    const AttributesCase& c = GetParam();
    const ArchiveHandle archive =
        Open(Archive("a.kvr", std::string(R"({"listfile": false, "attributes": )") + c.attributes + R"(, "files": [
        {"name": "one", "data": "first file"}, {"name": "two", "data": "second"}]})"));
    // A lookup loads the tables, and the attributes with them.
    EXPECT_EQ(KFileFileExists(archive, "one", 0, nullptr), 1u);
    ArchiveTest::RecordUse record(archive);
    // Indexed by block number: the members take blocks 0 and 1 in the order they are written, and
    // the attributes file comes after them.
    const char* contents[] = {"first file", "second"};
    for (uint32_t i = 0; i < 2; ++i) {
        Kivra::BlockEntry entry;
        ASSERT_TRUE(Kivra::GetBlockEntry(&entry, record.get(), i));
        uint8_t digest[16];
        Tarvolin::MD5::Compute(digest, reinterpret_cast<const uint8_t*>(contents[i]),
                               uint32_t(std::strlen(contents[i])));
        // Only tells whether a CRC was loaded; the value itself is checked in
        // AttributesCRCMatchesAnOutsideCRC.
        EXPECT_EQ(entry.crc32 != 0, c.loaded && c.crc) << i;
        // The expected time is a fixed base plus the content's length, 10 for "first file" and 6
        // for "second", so values given to the wrong block would be noticed.
        EXPECT_EQ(entry.fileTime == int64_t(0x01D9000000000000 + std::strlen(contents[i])), c.loaded && c.times) << i;
        EXPECT_EQ(std::memcmp(entry.md5, digest, 16) == 0, c.loaded && c.md5) << i;
        EXPECT_EQ(entry.flagByte, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AttributeFiles, ::testing::ValuesIn(k_attributeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(NameSet, AttributesCRCMatchesAnOutsideCRC)
{
    // The CRC-32 the writer took from python's zlib is what a member's
    // file unit reports, and reading the member checks it.
    const ArchiveHandle archive = Open(Archive("c.kvr", R"({"attributes": true, "files": [
        {"name": "text", "data": "123456789"}]})"));
    Tarvolin::IOUnit* file = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "text", 0, &file), 1u);
    EXPECT_EQ(Tarvolin::AsKivraUnit(file)->GetFileCRC(), 0xCBF43926u); // the CRC-32 check value
    KFileCloseFile(file);
}

} // namespace

// --- compact mode: the name index --------------------------------------------------

namespace {

struct CompactCase {
    const char* label;
    // Holds the marker %FILES%, which Expand replaces with the shared member list.
    const char* archive; // JSON object
    bool indexed;        // the name index replaced the hash table
};

const char* const k_compactFiles = R"("files": [
    {"name": "Data\\One.txt", "data": "one"}, {"name": "two.bin", "data": "two", "layout": "sectored", "method": 2},
    {"name": "three", "data": "three three three three"}])";

// The index asks for more than a complete listfile. A blank line or a repeated name still counts
// as complete in the Listfiles cases above, yet here either one keeps the hash table. THREE
// repeats three because letter case is ignored. The kind of line end does not matter.
const CompactCase k_compactCases[] = {
    {"Indexed", R"({"attributes": true, )" "%FILES%" "}", true},
    {"BlankLineKeepsTheHashTable", R"({"attributes": true, "listfile": "Data\\One.txt\n\ntwo.bin\nthree\n", )" "%FILES%" "}", false},
    {"NameTwiceKeepsTheHashTable", R"({"attributes": true, "listfile": "Data\\One.txt\ntwo.bin\nthree\nTHREE\n", )" "%FILES%" "}", false},
    {"CrLfLineEnds", R"({"attributes": true, "listfile": "Data\\One.txt\r\ntwo.bin\r\nthree\r\n", )" "%FILES%" "}", true},
};

std::string Expand(const char* archive)
{
    std::string text = archive;
    const size_t at = text.find("%FILES%");
    // 7 is the length of %FILES%. The marker has to be present: without it `at` is npos and
    // replace throws std::out_of_range.
    return text.replace(at, 7, k_compactFiles);
}

} // namespace

TEST_F(NameSet, CompactModeIndexLookupsOverTheTable)
{
    for (const CompactCase& c : k_compactCases) {
        SCOPED_TRACE(c.label);
        const std::string json = Expand(c.archive);
        // Each case writes a file of its own name, as the loop does not close the previous case's
        // archive.
        const ArchiveHandle archive = Open(Archive(std::string(c.label) + ".kvr", json), 0,
                                           KFILE_OPEN_COMPACT | KFILE_OPEN_KEEP_CRC);
        // This lookup comes before the checks on the record because it is what loads the tables.
        // Its other letter case and slash must match through the index and the hash table alike.
        EXPECT_EQ(KFileFileExists(archive, "data/ONE.txt", 0, nullptr), 1u);
        ArchiveTest::RecordUse record(archive);
        EXPECT_EQ(record->nameIndex != nullptr, c.indexed);
        // The opposite of the check above: either the index exists and the hash table is empty, or
        // the table stays and there is no index.
        EXPECT_EQ(record->hashTable.empty(), c.indexed);
        // The block data is packed in both outcomes; compact mode does this even where the hash
        // table stays.
        ASSERT_NE(record->packedBlockInfo, nullptr);
        const std::pair<const char*, const char*> members[] = {
            {"Data\\One.txt", "one"}, {"TWO.BIN", "two"}, {"three", "three three three three"}};
        for (const auto& [name, text] : members) {
            bool ok = false;
            const std::vector<uint8_t> content = LoadMember(archive, name, &ok);
            EXPECT_TRUE(ok) << name;
            EXPECT_EQ(std::string(content.begin(), content.end()), text) << name;
        }
        EXPECT_EQ(KFileFileExists(archive, "missing", 0, nullptr), 0u);
        Kivra::BlockEntry entry;
        ASSERT_TRUE(Kivra::GetBlockEntry(&entry, record.get(), 0));
        EXPECT_NE(entry.crc32, 0u) << "attributes loaded through the index";
    }
}

TEST_F(NameSet, CompactModeWithoutAttributesOrListfileKeepsTheHashTable)
{
    // The first archive has no attributes file and the second no listfile. Lacking either one is
    // enough to keep the hash table.
    for (const char* json : {R"({"files": [{"name": "a", "data": "1"}]})",
                             R"({"listfile": false, "attributes": true, "files": [{"name": "a", "data": "1"}]})"}) {
        const ArchiveHandle archive = Open(Archive("n.kvr", json), 0, KFILE_OPEN_COMPACT);
        EXPECT_EQ(KFileFileExists(archive, "a", 0, nullptr), 1u) << json;
        ArchiveTest::RecordUse record(archive);
        EXPECT_EQ(record->nameIndex, nullptr) << json;
        EXPECT_FALSE(record->hashTable.empty()) << json;
        // Closed here because the next round writes its archive under the same name.
        KFileCloseArchive(archive);
    }
}

TEST_F(NameSet, CompactModeUnreadableListfileKeepsTheHashTable)
{
    // A listfile that is there but cannot be read is not an empty one: an
    // index of the special names alone would hide every other member. Its
    // entry claims nearly 4 GiB of content over a few stored bytes (no
    // buffer is sized by that), or cannot be opened, or has a broken sector
    // table.
    for (const char* listfile : {
             R"J({"name": "(listfile)", "data": "a\r\n", "layout": "sectored", "method": 2, "file_size": 4026531840})J",
             R"J({"name": "(listfile)", "data": "a\r\n", "stored_size": 2})J",
             R"J({"name": "(listfile)", "data": "a\r\n", "layout": "sectored", "method": 2, "table": {"1": 2}})J"}) {
        SCOPED_TRACE(listfile);
        // "listfile": false keeps the writer from adding its own listfile, so the damaged entry is
        // the only one. The J delimiter is needed around those entries because "(listfile)"
        // contains the two characters that would end a plain raw string.
        const ArchiveHandle archive = Open(Archive("l.kvr", std::string(R"J({"listfile": false, "attributes": true, "files": [
            {"name": "a", "data": "1"}, )J") + listfile + "]}"),
                                           0, KFILE_OPEN_COMPACT);
        EXPECT_EQ(KFileFileExists(archive, "a", 0, nullptr), 1u);
        ArchiveTest::RecordUse record(archive);
        EXPECT_EQ(record->nameIndex, nullptr);
        EXPECT_FALSE(record->hashTable.empty());
        KFileCloseArchive(archive);
    }
}

// block_of gives alias the block of real, and the index has one place per block. The later name
// takes it, so real is no longer found, and alias reads the shared block: "content", not its own
// "unused".
TEST_F(NameSet, CompactModeTwoNamesOfOneBlockLeaveTheLaterOne)
{
    const ArchiveHandle archive = Open(Archive("s.kvr", R"({"attributes": true, "files": [
        {"name": "real", "data": "content"}, {"name": "alias", "data": "unused", "block_of": "real"}]})"),
                                       0, KFILE_OPEN_COMPACT);
    EXPECT_EQ(KFileFileExists(archive, "alias", 0, nullptr), 1u);
    ArchiveTest::RecordUse record(archive);
    ASSERT_NE(record->nameIndex, nullptr);
    EXPECT_EQ(KFileFileExists(archive, "real", 0, nullptr), 0u) << "inserted first, its remainder was replaced";
    bool ok = false;
    const std::vector<uint8_t> content = LoadMember(archive, "alias", &ok);
    EXPECT_EQ(std::string(content.begin(), content.end()), "content");
}

// Compact mode changes how names are found, not which names an archive
// has: its enumeration lists what the enumeration of the same archive
// outside compact mode lists, and ends the same way. Two listed names of
// one block are both names of the archive (the index finds only the later,
// so the earlier answers 2 in compact mode). A listfile line of 1024 bytes
// ends the reading of the names; such a listfile cannot stand in for the
// hash table, so compact mode keeps it and says the listfile is
// incomplete. A listed name whose block is free space answers 1006 in both
// modes: the name is found, its block holds no file.
TEST_F(NameSet, CompactModeHasTheNamesOfTheHashTable)
{
    struct Lookup {
        const char* name;
        uint32_t plain, compact; // KFileOpenFile's answer: 1, or the last error when it fails
    };
    struct Case {
        const char* label;
        std::string json;
        // Applies to the compact open only; the plain open is expected to have no index in any
        // case.
        bool indexed;
        // The enumerator's answers in order, each with its name; the closing answer is paired with
        // an empty one. One list serves both modes, which is how the test shows that they
        // enumerate alike.
        std::vector<std::pair<uint32_t, std::string>> steps;
        std::vector<Lookup> lookups;
    };
    const uint32_t F = KFILE_ENUM_FILE;
    // Also the name of a real member, so ending at this line hides that member and b from the
    // enumeration. b can still be opened by name, because the hash table is kept.
    const std::string longName(1100, 'L');
    const Case cases[] = {
        {"two names of one block",
         R"({"attributes": true, "files": [{"name": "real", "data": "content"},
             {"name": "alias", "data": "unused", "block_of": "real"}, {"name": "z", "data": "z"}]})",
         true,
         {{F, "alias"}, {F, "real"}, {F, "z"}, {KFILE_ENUM_END, ""}},
         {{"alias", 1, 1}, {"real", 1, KFILE_ERROR_FILE_NOT_FOUND}, {"z", 1, 1}}},
        {"a line of 1100 bytes",
         R"({"attributes": true, "listfile": "a\r\n)" + longName + R"(\r\nb\r\n", "files": [
             {"name": "a", "data": "a"}, {"name": ")" + longName + R"(", "data": "long"}, {"name": "b", "data": "b"}]})",
         false,
         {{F, "a"}, {KFILE_ENUM_END_INCOMPLETE, ""}},
         {{"a", 1, 1}, {"b", 1, 1}}},
        {"a listed free block",
         R"({"attributes": true, "files": [{"name": "a", "data": "a"}, {"name": "gone", "data": "g", "free": true}]})",
         true,
         {{F, "a"}, {F, "gone"}, {KFILE_ENUM_END, ""}},
         {{"a", 1, 1}, {"gone", KFILE_ERROR_FILE_INVALID, KFILE_ERROR_FILE_INVALID}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = Archive("c.kvr", c.json);
        for (const uint32_t flags : {0u, uint32_t(KFILE_OPEN_COMPACT)}) {
            SCOPED_TRACE(flags);
            testing::internal::CaptureStderr();
            const ArchiveHandle archive = Open(path, 0, flags);
            ASSERT_NE(archive, 0u);
            Kivra::Enumerator* enumerator = nullptr;
            ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", 3, &enumerator));
            std::vector<std::pair<uint32_t, std::string>> steps;
            char buffer[1024];
            // Bounds the loop, so an enumerator that never ends gives a wrong list instead of a
            // hang. The longest expected list has 4 steps.
            for (int guard = 0; guard < 10; ++guard) {
                const uint32_t result = KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer);
                // The buffer is used only after a file answer; for the closing answer it may still
                // hold the previous name.
                steps.emplace_back(result, result == F ? buffer : "");
                if (result != F)
                    break;
            }
            KFileCloseArchiveEnumerator(enumerator);
            EXPECT_EQ(steps, c.steps);
            for (const Lookup& lookup : c.lookups) {
                Tarvolin::IOUnit* file = nullptr;
                const uint32_t found = KFileOpenFile(archive, lookup.name, 0, &file);
                if (file != nullptr)
                    KFileCloseFile(file);
                // Folds the outcome into one number: 1 for an open that worked, otherwise the last
                // error. For real that is 1 in the plain open and KFILE_ERROR_FILE_NOT_FOUND in
                // the compact one.
                EXPECT_EQ(found == 1 ? 1u : KFileGetLastError(), flags == 0 ? lookup.plain : lookup.compact)
                    << lookup.name;
            }
            {
                // The inner scope ends this use of the record before the archive is closed below.
                ArchiveTest::RecordUse record(archive);
                EXPECT_EQ(record->nameIndex != nullptr, flags != 0 && c.indexed);
            }
            EXPECT_TRUE(KFileCloseArchive(archive));
            // Ends the capture begun in this round, since gtest allows only one stderr capture at
            // a time. The text is dropped.
            testing::internal::GetCapturedStderr();
        }
    }
}

TEST(NameIndexKey, FoldsCaseAndSeparators)
{
    EXPECT_EQ(Kivra::MakeNameIndexKey("Data/File.TXT"), Kivra::MakeNameIndexKey("data\\file.txt"));
    // Names that differ in one letter must keep different keys, so the folding may not go beyond
    // letter case and separators.
    EXPECT_NE(Kivra::MakeNameIndexKey("data\\file.txt"), Kivra::MakeNameIndexKey("data\\file.txu"));
    // A null name is accepted and gives the key of the empty name.
    EXPECT_EQ(Kivra::MakeNameIndexKey(nullptr), Kivra::MakeNameIndexKey(""));
}
