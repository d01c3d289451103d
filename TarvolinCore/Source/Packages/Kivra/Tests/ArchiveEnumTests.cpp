// Archive enumerators over the name set (archives made by the independent
// fixture writer, with their listfiles) and over folder-backed archives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "ArchiveTestSupport.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "Packages/Kivra/KFileLookup.h"

using namespace Tarvolin::Kivra;

namespace {

// One archive member for the fixture writer. The default flags suit an ordinary file, and a member
// whose flags also contain 0x02000000 is written as a delete marker.
struct Member {
    std::string name;
    uint32_t flags = 0x80000000u;
};

using Step = std::pair<uint32_t, std::string>;
using Steps = std::vector<Step>;

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        // Only the extra backslash is added here; the character itself follows through the last
        // else below.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

// An archive of the members (content "data of <name>") and a listfile of
// the listed names, lines ended by CR LF.
std::string ArchiveJson(const std::vector<Member>& members, const std::vector<std::string>& listed)
{
    std::string files;
    for (const Member& m : members) {
        // A delete marker has no content, so its data is empty whatever its name is.
        const bool marker = (m.flags & 0x02000000u) != 0;
        // Each entry ends with a comma, which is valid only because the listfile entry always
        // follows as the last one.
        files += "{\"name\": " + JsonText(m.name) + ", \"data\": " + JsonText(marker ? "" : "data of " + m.name) +
                 ", \"flags\": " + std::to_string(m.flags) + "}, ";
    }
    std::string listfile;
    for (const std::string& name : listed)
        listfile += name + "\r\n";
    // The listfile does not name itself. An enumeration over a full list still ends with
    // KFILE_ENUM_END, so that absence does not count as a missed file.
    files += "{\"name\": \"(listfile)\", \"data\": " + JsonText(listfile) + "}";
    return "[{\"archive\": {\"hash_count\": 64, \"files\": [" + files + "]}}]";
}

// Reads an enumerator to its end (or its first error) with a 1024-byte
// buffer, then checks that it stays at the end.
Steps ReadAll(Enumerator* enumerator)
{
    Steps steps;
    char buffer[1024];
    // The cap turns an enumerator that never ends into a failed comparison instead of a hanging
    // test. It must stay above the longest expected list.
    for (int guard = 0; guard < 100; ++guard) {
        // Clearing the buffer keeps the name from the previous read from passing as the result of
        // a read that wrote nothing.
        buffer[0] = '\0';
        const uint32_t result = KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer);
        // The buffer counts only for the three results that return a name. Every other result is
        // recorded with an empty string, which is why the expected lists end in pairs such as {E,
        // ""}.
        steps.emplace_back(result, result == KFILE_ENUM_FILE || result == KFILE_ENUM_FOLDER ||
                                           result == KFILE_ENUM_DELETE_MARKER
                                       ? buffer
                                       : "");
        if (result == KFILE_ENUM_END || result == KFILE_ENUM_END_INCOMPLETE || result == KFILE_ENUM_BUFFER_TOO_SMALL)
            break;
    }
    // One more read must report an end again, also after KFILE_ENUM_BUFFER_TOO_SMALL. The
    // enumerator is left open, and closing it is up to the caller.
    const uint32_t again = KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer);
    EXPECT_TRUE(again == KFILE_ENUM_END || again == KFILE_ENUM_END_INCOMPLETE) << again;
    return steps;
}

class ArchiveEnumTest : public ArchiveTest::ArchiveFolderTest {
protected:
    // Builds the archive from its JSON and opens it. A failed open is recorded with EXPECT,
    // because the ASSERT macros need a function returning void, so the test goes on with whatever
    // handle was set, initially 0.
    ArchiveHandle OpenFixture(const std::string& name, const std::string& json, uint32_t flags = 0)
    {
        const std::string path = Fixture(name, json);
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, flags, &handle));
        return handle;
    }

    // Opens, reads to the end and closes in one go. When the open fails the result is an empty
    // list, which cannot equal an expected list here since each of those holds at least an end
    // step.
    Steps Enumerate(ArchiveHandle handle, const char* folder, uint32_t flags)
    {
        Enumerator* enumerator = nullptr;
        if (!KFileOpenArchiveEnumerator(handle, folder, flags, &enumerator)) {
            ADD_FAILURE() << "enumerator not opened";
            return {};
        }
        Steps steps = ReadAll(enumerator);
        EXPECT_TRUE(KFileCloseArchiveEnumerator(enumerator));
        return steps;
    }

    // The order is deliberately unsorted, so the sorted results must come from the library. "data"
    // and "Data" differ only in case, and gone.txt is the delete marker. Two tests erase index 2
    // to drop top.txt, so that position must not change.
    static std::vector<Member> Members()
    {
        return {{"a\\b\\c.txt"}, {"a\\d.txt"}, {"top.txt"}, {"data\\sub\\x.txt"},
                {"gone.txt", 0x82000000u}, {"Data\\Upper.txt"}};
    }
    // Keeps the order of Members, delete marker included, so an index means the same name in both
    // lists.
    static std::vector<std::string> AllNames()
    {
        std::vector<std::string> names;
        for (const Member& m : Members())
            names.push_back(m.name);
        return names;
    }
};

} // namespace

TEST_F(ArchiveEnumTest, NameSetByPrefixAndFlags)
{
    const ArchiveHandle handle = OpenFixture("a.kvr", ArchiveJson(Members(), AllNames()));
    ASSERT_NE(handle, 0u);
    const uint32_t F = KFILE_ENUM_FILE, D = KFILE_ENUM_FOLDER, M = KFILE_ENUM_DELETE_MARKER, E = KFILE_ENUM_END;
    struct Row {
        const char* folder;
        // The flags add up: 1 goes below the first level, 2 asks for files, 4 for folders and 8
        // for delete markers. So 11 is 1 + 2 + 8, files and markers at every depth, while 10
        // leaves out the 1 and finds only gone.txt and top.txt.
        uint32_t flags;
        Steps expected;
    };
    // The name set is in case-insensitive order: a\b\c.txt, a\d.txt,
    // data\sub\x.txt, Data\Upper.txt, gone.txt, top.txt.
    const Row rows[] = {
        {"", 2, {{F, "top.txt"}, {E, ""}}},
        {nullptr, 3, {{F, "a\\b\\c.txt"}, {F, "a\\d.txt"}, {F, "data\\sub\\x.txt"}, {F, "Data\\Upper.txt"}, {F, "top.txt"}, {E, ""}}},
        {"", 11, {{F, "a\\b\\c.txt"}, {F, "a\\d.txt"}, {F, "data\\sub\\x.txt"}, {F, "Data\\Upper.txt"}, {M, "gone.txt"}, {F, "top.txt"}, {E, ""}}},
        {"", 10, {{M, "gone.txt"}, {F, "top.txt"}, {E, ""}}},
        // Folders come before the files in them, from the top down, once
        // each; without recursion only the first level.
        {"", 6, {{D, "a"}, {D, "data"}, {D, "Data"}, {F, "top.txt"}, {E, ""}}},
        {"", 4, {{D, "a"}, {D, "data"}, {D, "Data"}, {E, ""}}},
        {"", 7, {{D, "a"}, {D, "a\\b"}, {F, "a\\b\\c.txt"}, {F, "a\\d.txt"}, {D, "data"}, {D, "data\\sub"},
                 {F, "data\\sub\\x.txt"}, {D, "Data"}, {F, "Data\\Upper.txt"}, {F, "top.txt"}, {E, ""}}},
        {"a", 7, {{D, "b"}, {F, "b\\c.txt"}, {F, "d.txt"}, {E, ""}}},
        // '/' becomes '\'; names come back relative to the prefix. The
        // prefix is compared byte for byte.
        {"data/sub", 2, {{F, "x.txt"}, {E, ""}}},
        {"data\\", 4, {{D, "sub"}, {E, ""}}},
        {"Data", 3, {{F, "Upper.txt"}, {E, ""}}},
        {"nothing", 3, {{E, ""}}},
    };
    for (const Row& row : rows) {
        // A std::string cannot be built from a null pointer, so the null folder gets a text of its
        // own in the trace.
        SCOPED_TRACE(std::string(row.folder != nullptr ? row.folder : "(null)") + " flags " + std::to_string(row.flags));
        EXPECT_EQ(Enumerate(handle, row.folder, row.flags), row.expected);
    }
}

TEST_F(ArchiveEnumTest, ListfileThatMissesFilesEndsWithIncomplete)
{
    std::vector<std::string> listed = AllNames();
    listed.erase(listed.begin() + 2); // "top.txt"
    const ArchiveHandle partial = OpenFixture("partial.kvr", ArchiveJson(Members(), listed));
    // The file without a name is top.txt, which lies outside "a", yet the end is still incomplete:
    // the result speaks of the whole archive, not of the folder asked for. Without the recursion
    // flag b\c.txt is left out too.
    EXPECT_EQ(Enumerate(partial, "a", 2), (Steps{{KFILE_ENUM_FILE, "d.txt"}, {KFILE_ENUM_END_INCOMPLETE, ""}}));

    // No listfile at all: the special names are never returned.
    const ArchiveHandle none =
        OpenFixture("none.kvr", "[{\"archive\": {\"files\": [{\"name\": \"x.txt\", \"data\": \"x\"}]}}]");
    // The member x.txt exists, but no name for it is known, so it is not returned and only the
    // kind of end tells of it.
    EXPECT_EQ(Enumerate(none, "", 7), (Steps{{KFILE_ENUM_END_INCOMPLETE, ""}}));
}

TEST_F(ArchiveEnumTest, BufferTooSmallEndsTheEnumeration)
{
    const ArchiveHandle handle = OpenFixture("a.kvr", ArchiveJson(Members(), AllNames()));
    struct Row {
        uint32_t flags;
        // The size counts the terminating zero: "top.txt" fails with 7 and fits with 8, and "a"
        // fails with 1 and fits with 2.
        uint32_t size;
        uint32_t expected;
    };
    // "top.txt" is 7 characters, the folder "a" one.
    const Row rows[] = {
        {2, 7, KFILE_ENUM_BUFFER_TOO_SMALL},
        {2, 8, KFILE_ENUM_FILE},
        {2, 0, KFILE_ENUM_BUFFER_TOO_SMALL},
        {4, 1, KFILE_ENUM_BUFFER_TOO_SMALL},
        {4, 2, KFILE_ENUM_FOLDER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.flags) + " " + std::to_string(row.size));
        Enumerator* enumerator = nullptr;
        ASSERT_TRUE(KFileOpenArchiveEnumerator(handle, "", row.flags, &enumerator));
        // The preset text shows whether a refused read touched the buffer. The array is larger
        // than any size in the rows, so passing row.size stays within it.
        char buffer[16] = "unchanged";
        EXPECT_EQ(KFileReadArchiveEnumerator(enumerator, buffer, row.size), row.expected);
        if (row.expected == KFILE_ENUM_BUFFER_TOO_SMALL) {
            EXPECT_STREQ(buffer, "unchanged");
            // A larger buffer does not bring the name back. After a refusal the enumeration is
            // over, and a caller who wants the name has to open a new enumerator.
            EXPECT_EQ(KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer), KFILE_ENUM_END);
        } else {
            EXPECT_EQ(std::string(buffer), row.flags == 2 ? "top.txt" : "a");
        }
        KFileCloseArchiveEnumerator(enumerator);
    }
}

TEST_F(ArchiveEnumTest, BadArgumentsAreRefused)
{
    const ArchiveHandle handle = OpenFixture("a.kvr", ArchiveJson(Members(), AllNames()));
    // None of these values contains 2 or 4, so nothing is asked for. The delete marker flag 8 is
    // not enough alone, though 10 and 11 are accepted elsewhere.
    for (uint32_t flags : {0u, 1u, 8u, 9u}) {
        // A pointer that is not null to begin with, so the null found afterwards proves that the
        // failed open cleared it. It is never dereferenced.
        Enumerator* enumerator = reinterpret_cast<Enumerator*>(uintptr_t(1));
        EXPECT_FALSE(KFileOpenArchiveEnumerator(handle, "", flags, &enumerator));
        EXPECT_EQ(enumerator, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ArchiveTest::LastErrorText(), "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
    }
    Enumerator* enumerator = nullptr;
    // The flags are valid here, so the refusal comes from the handle.
    EXPECT_FALSE(KFileOpenArchiveEnumerator(0x5555, "", 3, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
    // Closing null succeeds and reading null reports the end, so cleanup code and read loops need
    // no null check of their own.
    EXPECT_TRUE(KFileCloseArchiveEnumerator(nullptr));
    EXPECT_EQ(KFileReadArchiveEnumerator(nullptr, nullptr, 0), KFILE_ENUM_END);
}

TEST_F(ArchiveEnumTest, ViewListsItsFolderOfTheBase)
{
    const ArchiveHandle base = OpenFixture("a.kvr", ArchiveJson(Members(), AllNames()));
    ArchiveHandle view = 0;
    ASSERT_TRUE(KFileOpenArchiveView(base, "a", 5, &view));
    // Names are relative to the folder of the view, so a\b\c.txt comes back as b\c.txt, and
    // members outside "a" do not appear.
    EXPECT_EQ(Enumerate(view, nullptr, 3), (Steps{{KFILE_ENUM_FILE, "b\\c.txt"}, {KFILE_ENUM_FILE, "d.txt"}, {KFILE_ENUM_END, ""}}));
    // The folder given is joined below that of the view: "b" means a\b in the base, and the names
    // lose both parts.
    EXPECT_EQ(Enumerate(view, "b", 3), (Steps{{KFILE_ENUM_FILE, "c.txt"}, {KFILE_ENUM_END, ""}}));
    KFileCloseArchive(view);
}

TEST_F(ArchiveEnumTest, EnumeratorHoldsNameSetAndArchiveUntilClosed)
{
    const ArchiveHandle handle = OpenFixture("a.kvr", ArchiveJson(Members(), AllNames()));
    Enumerator* first = nullptr;
    Enumerator* second = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(handle, "", 3, &first));
    ASSERT_TRUE(KFileOpenArchiveEnumerator(handle, "", 3, &second));
    KArchive* record = GetArchivePtr(handle, false);
    ASSERT_NE(record, nullptr);
    // Each open enumerator holds the name set once. Closing one of two leaves a hold, and the set
    // must stay filled for the other.
    EXPECT_EQ(record->nameSetHolds, 2);
    KFileCloseArchiveEnumerator(second);
    EXPECT_EQ(record->nameSetHolds, 1);
    EXPECT_FALSE(record->nameSet.empty());
    // The archive's handle goes away; the enumerator keeps the record.
    ASSERT_TRUE(KFileCloseArchive(handle));
    char buffer[64];
    // The first read happens only after the handle is closed, so the name must come from the
    // record that the enumerator keeps alive. The local record pointer is not used past that
    // close.
    EXPECT_EQ(KFileReadArchiveEnumerator(first, buffer, sizeof buffer), KFILE_ENUM_FILE);
    EXPECT_STREQ(buffer, "a\\b\\c.txt");
    KFileCloseArchiveEnumerator(first);
    // With the last enumerator closed, the walk over open archives finds none, so the record did
    // not outlive its last user.
    EXPECT_EQ(KFileGetNextArchive(0), 0u);
}

TEST_F(ArchiveEnumTest, NamesComeBackAsStoredAndAreNotDiskPaths)
{
    // A '/' inside a stored name stays a '/'.
    const std::vector<Member> members = {{"..\\escape.txt"}, {"\\rooted.txt"}, {"fine.txt"}, {"x/y.txt"}};
    const ArchiveHandle handle =
        OpenFixture("a.kvr", ArchiveJson(members, {"..\\escape.txt", "\\rooted.txt", "fine.txt", "x/y.txt"}));
    const Steps steps = Enumerate(handle, "", 3);
    // Four names and the end step.
    ASSERT_EQ(steps.size(), 5u);
    std::vector<std::string> names;
    for (const Step& s : steps)
        if (s.first == KFILE_ENUM_FILE)
            names.push_back(s.second);
    // The order follows the first characters: '.' is 0x2E, '\' is 0x5C and 'f' is 0x66. Folding to
    // upper case instead would put fine.txt ahead of \rooted.txt, since 'F' is 0x46.
    EXPECT_EQ(names, (std::vector<std::string>{"..\\escape.txt", "\\rooted.txt", "fine.txt", "x/y.txt"}));
    // What a caller must check before joining a name onto a folder.
    EXPECT_FALSE(IsSafeRelativeName("..\\escape.txt"));
    EXPECT_FALSE(IsSafeRelativeName("\\rooted.txt"));
    EXPECT_TRUE(IsSafeRelativeName("fine.txt"));
}

TEST_F(ArchiveEnumTest, FolderBackedArchiveListsTheDisk)
{
    // Parents come first because mkdir makes one level only. The folder b is made before a, so the
    // sorted order expected below is not simply the order of creation.
    for (const char* folder : {"root", "root/sub", "root/sub/b", "root/sub/a"})
        ASSERT_EQ(mkdir(Path(folder).c_str(), 0700), 0);
    for (const char* file : {"root/f1.txt", "root/sub/s.txt", "root/sub/b/x.txt", "root/sub/a/y.txt"})
        ArchiveTest::WriteAll(Path(file), {'x'});
    ArchiveHandle handle = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("root").c_str(), 0, 0, &handle));
    const uint32_t F = KFILE_ENUM_FILE, D = KFILE_ENUM_FOLDER, E = KFILE_ENUM_END;
    struct Row {
        const char* folder;
        uint32_t flags;
        Steps expected;
    };
    // The files of a folder first, then each subfolder with what is in it;
    // subfolders found by a recursive listing are taken in byte order.
    const Row rows[] = {
        {"", 7, {{F, "f1.txt"}, {D, "sub"}, {F, "sub\\s.txt"}, {D, "sub\\a"}, {F, "sub\\a\\y.txt"}, {D, "sub\\b"},
                 {F, "sub\\b\\x.txt"}, {E, ""}}},
        {"", 3, {{F, "f1.txt"}, {F, "sub\\s.txt"}, {F, "sub\\a\\y.txt"}, {F, "sub\\b\\x.txt"}, {E, ""}}},
        {"", 2, {{F, "f1.txt"}, {E, ""}}},
        {"", 6, {{F, "f1.txt"}, {D, "sub"}, {E, ""}}},
        {"", 4, {{D, "sub"}, {E, ""}}},
        {"", 5, {{D, "sub"}, {D, "sub\\a"}, {D, "sub\\b"}, {E, ""}}},
        {"sub/a", 2, {{F, "y.txt"}, {E, ""}}},
        {"sub\\a", 2, {{F, "y.txt"}, {E, ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " flags " + std::to_string(row.flags));
        EXPECT_EQ(Enumerate(handle, row.folder, row.flags), row.expected);
    }
    // A folder that is not there: no enumerator.
    Enumerator* enumerator = nullptr;
    // This differs from an archive with a name set, where an unknown folder opens and then ends at
    // once.
    EXPECT_FALSE(KFileOpenArchiveEnumerator(handle, "missing", 3, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
    // A buffer too small for the first file ends it.
    ASSERT_TRUE(KFileOpenArchiveEnumerator(handle, "", 3, &enumerator));
    // "f1.txt" has 6 characters and needs 7 bytes with its terminating zero, so this buffer is one
    // byte short.
    char buffer[6];
    EXPECT_EQ(KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer), KFILE_ENUM_BUFFER_TOO_SMALL);
    EXPECT_EQ(KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer), KFILE_ENUM_END);
    KFileCloseArchiveEnumerator(enumerator);
    KFileCloseArchive(handle);
}

TEST_F(ArchiveEnumTest, NamesRemovedWhileEnumeratingAreSkippedSafely)
{
    // The archive is opened for writing because the test deletes members while the enumerator is
    // open.
    const ArchiveHandle handle = OpenFixture("a.kvr", ArchiveJson(Members(), AllNames()), KFILE_OPEN_READ_WRITE);
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(handle, "", 7, &enumerator));
    char buffer[64];
    // The folder comes first; the enumerator stays at "a\b\c.txt".
    ASSERT_EQ(KFileReadArchiveEnumerator(enumerator, buffer, sizeof buffer), KFILE_ENUM_FOLDER);
    EXPECT_STREQ(buffer, "a");
    // Remove the name it stands at and the one after it.
    EXPECT_EQ(KFileDeleteFile(handle, "a\\b\\c.txt", 0), 1u);
    // Both deletions happen between two reads, so the enumerator has to find its place again
    // without the name it stood at.
    EXPECT_EQ(KFileDeleteFile(handle, "a\\d.txt", 0), 1u);
    Steps rest = ReadAll(enumerator);
    KFileCloseArchiveEnumerator(enumerator);
    const uint32_t F = KFILE_ENUM_FILE, D = KFILE_ENUM_FOLDER;
    // The folder a\b is not reported, since folders come from the names in them and its only file
    // is gone. The enumeration goes on at "data", the first name left in order.
    EXPECT_EQ(rest, (Steps{{D, "data"}, {D, "data\\sub"}, {F, "data\\sub\\x.txt"}, {D, "Data"},
                           {F, "Data\\Upper.txt"}, {F, "top.txt"}, {KFILE_ENUM_END, ""}}));
}

// In compact mode the name index built from the listfile replaces the hash
// table: the enumeration still lists every member (from the listfile the
// index was built from). A listfile that misses a member cannot stand in
// for the hash table: that archive keeps it, and every member stays
// reachable.
TEST_F(ArchiveEnumTest, CompactModeListsItsMembersFromTheNameIndex)
{
    std::vector<Member> members = Members();
    // This member is in the archive but in neither listfile. The full list still yields a name
    // index and a complete end, so a special name left out does not count as missing.
    members.push_back({"(attributes)"});
    const uint32_t F = KFILE_ENUM_FILE, M = KFILE_ENUM_DELETE_MARKER;
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "complete listfile" : "listfile without top.txt");
        std::vector<std::string> listed = AllNames();
        if (!whole)
            listed.erase(listed.begin() + 2);
        // What the library prints to stderr is captured and then dropped. The capture has to end
        // within the same pass, since gtest allows only one at a time.
        testing::internal::CaptureStderr();
        const ArchiveHandle handle =
            OpenFixture(whole ? "compact.kvr" : "partial.kvr", ArchiveJson(members, listed), KFILE_OPEN_COMPACT);
        ASSERT_NE(handle, 0u);
        // Holds in both passes: the lookup works from the name asked for, so top.txt is found even
        // when the listfile leaves it out.
        EXPECT_EQ(KFileFileExists(handle, "top.txt", 0, nullptr), 1u);
        {
            ArchiveTest::RecordUse record(handle);
            // Exactly one of the two structures is present: the index with a complete listfile,
            // the hash table otherwise.
            EXPECT_EQ(record->nameIndex != nullptr, whole);
            EXPECT_EQ(record->hashTable.empty(), whole);
        }
        Steps expected = {{F, "a\\b\\c.txt"}, {F, "a\\d.txt"}, {F, "data\\sub\\x.txt"}, {F, "Data\\Upper.txt"},
                          {M, "gone.txt"}};
        // Without its line in the listfile top.txt can still be looked up by name but not listed,
        // and the end is incomplete.
        if (whole)
            expected.push_back({F, "top.txt"});
        expected.push_back({whole ? KFILE_ENUM_END : KFILE_ENUM_END_INCOMPLETE, ""});
        EXPECT_EQ(Enumerate(handle, "", 11), expected);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(KFileCloseArchive(handle));
    }
}
