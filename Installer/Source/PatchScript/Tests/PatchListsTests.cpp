// The patch lists of a patch archive read into records and hard-disk
// entries: the lists' rules from a table of cases, the refused paths with
// their messages, archives of the independent fixture writer, line ends made
// by unix2dos and unix2mac, and the order of the record map against a
// Python sort.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/PatchScript/PatchLists.h"
#include "Installer/Source/PatchScript/Tests/PatcherTestSupport.h"

using PatcherTest::Describe;
using PatcherTest::Members;
using Tarvolin::Test::TempFolder;

namespace {

// The lists of one patch archive; an absent optional list is not written.
struct Lists {
    // The three required lists are plain strings, so an empty one is still written as an empty
    // member; leaving one out takes ToMembers' flags, not an empty text here.
    std::string patch = {};
    std::string revert = {};
    std::string hdfiles = {};
    // In the case tables {} for one of these means that the archive lacks the list, while "" would
    // write a list with no lines. The reader accepts a missing optional list but fails on a
    // missing required one.
    std::optional<std::string> optional = {};
    std::optional<std::string> expansionOnly = {};
    std::optional<std::string> duskveilOnly = {};
    Members extra = {}; // other members (patch entries)
};

// Builds the member list of an archive from the extra members followed by the lists that are
// present. Passing false leaves a required list out, which is how the tests reach the loader's
// error.
Members ToMembers(const Lists& lists, bool withPatch = true, bool withRevert = true,
                  bool withHardDisk = true)
{
    Members members = lists.extra;
    if (withPatch)
        members.push_back({"patch.lst", lists.patch});
    if (withRevert)
        members.push_back({"revert.lst", lists.revert});
    if (withHardDisk)
        members.push_back({"hdfiles.lst", lists.hdfiles});
    if (lists.optional)
        members.push_back({"optional.lst", *lists.optional});
    if (lists.expansionOnly)
        members.push_back({"expansiononly.lst", *lists.expansionOnly});
    if (lists.duskveilOnly)
        members.push_back({"duskveilonly.lst", *lists.duskveilOnly});
    return members;
}

// What a read gave, kept as text. The maps and the slot their records point to are locals of
// ReadArchiveAt, so they are turned into strings there and nothing here refers to them afterwards.
struct Outcome {
    Result result;
    std::string records;
    std::string hardDisk;
    std::string uninstaller;
    std::string archiveName; // as messages show it
};

// Separates the names with commas. No files give "", which the tests of failed reads compare with.
std::string Join(const UninstallerFiles& files)
{
    std::string out;
    for (const std::string& f : files)
        out += (out.empty() ? "" : ",") + f;
    return out;
}

class PatchListTest : public PatcherTest::PatcherFixture {
protected:
    // Reads the lists of the archive at path (opened for the call, closed
    // afterwards) at the expansion level.
    Outcome ReadArchiveAt(const std::string& path, int32_t expansionLevel)
    {
        Outcome outcome;
        // The records keep the address of this slot, so it must live until Describe has run.
        // Describe gets the same address, which lets the last column tell a record of this archive
        // ("slot") from one without an archive ("-").
        ArchiveSlot slot{PatcherTest::OpenArchive(path)};
        // An EXPECT, because the ASSERT macros return without a value and so cannot stand in a
        // function that returns an Outcome.
        EXPECT_NE(slot.handle, 0u) << path;
        outcome.archiveName = BackslashesToSlashes(GetArchiveDisplayName(slot.handle));
        PatchRecordMap records;
        HardDiskFileMap hardDisk;
        UninstallerFiles uninstaller;
        // The maps are described whatever the result is, so a failed read also shows the records
        // it had made before it stopped.
        outcome.result = ReadPatchLists(records, hardDisk, uninstaller, &slot, expansionLevel);
        outcome.records = Describe(records, &slot);
        outcome.hardDisk = Describe(hardDisk);
        outcome.uninstaller = Join(uninstaller);
        // Closed after the name has been fetched and the maps described, since the display name is
        // asked for through the open handle.
        EXPECT_TRUE(KFileCloseArchive(slot.handle));
        return outcome;
    }

    // Writes the members to a new archive and reads it back. The default level 2 is the one at
    // which neither edition list is applied, so tests that pass no level see the records of
    // patch.lst unfiltered.
    Outcome Read(const Members& members, int32_t expansionLevel = 2, bool fixtureWriter = false)
    {
        // The counter gives patch-0.KVR, patch-1.KVR and so on, so the cases of one test's loop do
        // not write over each other's archives.
        const std::string path = m_folder.Path("patch-" + std::to_string(m_archives++) + ".KVR");
        if (fixtureWriter)
            EXPECT_TRUE(PatcherTest::WriteFixtureArchive(path, members));
        else
            EXPECT_TRUE(XMLTest::WriteArchive(path, members, true));
        return ReadArchiveAt(path, expansionLevel);
    }

    TempFolder m_folder;
    int m_archives = 0;
};

} // namespace

TEST_F(PatchListTest, ListsGiveTheirRecordsAndEntries)
{
    struct Case {
        const char* label;
        // Written as the raw text of the lists. In patch.lst a colon as second character makes the
        // line a command: "D:" is a deletion, and "C:\x;e;base" is a command of letter C, which is
        // ignored, not a path with a drive letter.
        Lists lists;
        // At level 0 both edition lists remove records, at level 1 only duskveilonly.lst does, at
        // level 2 neither. Removal goes by key, ignoring case and container: "b.txt" takes out
        // both b.txt of base and B.TXT of enUS.
        int32_t level;
        // One line per record: key, entry, container, folder, flags, size, source container,
        // archive. In the flags R is resolved, O optional, D deletion, V revert, H hard-disk file,
        // U uninstaller file and the final 1 run-once. Lines are sorted by extension before path,
        // so Data\b.bin comes before Bin\a.dll.
        std::string records;
        // One line per hard-disk entry, beginning with path and code. An entry stays even when it
        // marks no record, as Bin\cfg.ini with code enus does. The order is by path without regard
        // to case, not by extension: both spellings of cfg.ini come before tool.exe.
        std::string hardDisk;
    };
    // The container field is split after four characters. "enUS\Cache\QDB" gives container enUS
    // and folder "Cache\QDB\", with the closing back slash added; "cdmk_x" gives cdmk and no
    // folder, because its fifth character is no separator. A revert line must match the folder
    // too: "Interface\v.xml;enUS" passes over v1, whose folder is Cache, and marks v2. String
    // literals are split after some hex escapes because a following letter such as "e" would be
    // read as another hex digit.
    const Case cases[] = {
        {"a deletion line; a command of another letter is ignored",
         {"D:Interface\\Old.xml;enUS\r\nX:Whatever;a;base\r\nC:\\x;e;base\r\n", "", ""},
         2,
         "Interface\\Old.xml||enUS||R--D----|0|(none)|-\n",
         ""},
        {"two spellings of one key are kept, in order; the entry's size from the open archives",
         {"Data\\a.bin;a.bin.patch;base\r\ndata\\A.BIN;other;base\r\n", "", "", {}, {}, {},
          {{"a.bin.patch", "eleven byte"}}},
         2,
         "Data\\a.bin|a.bin.patch|base||--------|11|(none)|slot\n"
         "data\\A.BIN|other|base||--------|0|(none)|slot\n",
         ""},
        {"containers with and without folder",
         {"Interface\\x.xml;x;enUS\\Cache\\QDB\r\nInterface\\y.xml;y;enUS\r\n"
          "Interface\\z.xml;z;enUS/Interface/Cache\r\nInterface\\w.xml;w;cdmk_x\r\n",
          "", ""},
         2,
         "Interface\\w.xml|w|cdmk||--------|0|(none)|slot\n"
         "Interface\\x.xml|x|enUS|Cache\\QDB\\|--------|0|(none)|slot\n"
         "Interface\\y.xml|y|enUS||--------|0|(none)|slot\n"
         "Interface\\z.xml|z|enUS|Interface/Cache\\|--------|0|(none)|slot\n",
         ""},
        {"the run-once target, ignoring case",
         {"settings\\runonce.CFG;r;base\r\nSettings\\RunOnce.cfg.old;s;base\r\n", "", ""},
         2,
         "settings\\runonce.CFG|r|base||-------1|0|(none)|slot\n"
         "Settings\\RunOnce.cfg.old|s|base||--------|0|(none)|slot\n",
         ""},
        {"paths that are fine: dots inside names, '.', UTF-8, both separators",
         {"x..y\\.\\a.b/c.d;e;base\r\nDonn\xC3\xA9" "es\\\xC3\xA9t\xC3\xA9.txt;e;enUS/Dossier\r\n", "",
          ""},
         2,
         "x..y\\.\\a.b/c.d|e|base||--------|0|(none)|slot\n"
         "Donn\xC3\xA9" "es\\\xC3\xA9t\xC3\xA9.txt|e|enUS|Dossier\\|--------|0|(none)|slot\n",
         ""},
        {"short lines are skipped; missing fields are empty",
         {"\r\nx\r\n;\r\nab;;\r\n", "", ""},
         2,
         "ab||||--------|0|(none)|slot\n",
         ""},
        {"expansion level 0: both edition lists remove every record of their keys",
         {"a.txt;a;base\r\nb.txt;b;base\r\nB.TXT;b2;enUS\r\nc.txt;c;base\r\n", "", "", {},
          "b.txt\r\n", "C.txt\r\n"},
         0,
         "a.txt|a|base||--------|0|(none)|slot\n",
         ""},
        {"expansion level 1: only the second edition's list",
         {"a.txt;a;base\r\nb.txt;b;base\r\nB.TXT;b2;enUS\r\nc.txt;c;base\r\n", "", "", {},
          "b.txt\r\n", "C.txt\r\n"},
         1,
         "a.txt|a|base||--------|0|(none)|slot\n"
         "b.txt|b|base||--------|0|(none)|slot\n"
         "B.TXT|b2|enUS||--------|0|(none)|slot\n",
         ""},
        {"expansion level 2: no edition list is read",
         {"a.txt;a;base\r\nc.txt;c;base\r\n", "", "", {}, "a.txt\r\n", "c.txt\r\n"},
         2,
         "a.txt|a|base||--------|0|(none)|slot\n"
         "c.txt|c|base||--------|0|(none)|slot\n",
         ""},
        {"revert lines match the first record of the container, with and without folder",
         {"Interface\\x.xml;p1;enUS\\Other\r\nInterface\\x.xml;p2;enUS\\Cache\r\n"
          "Interface\\x.xml;p3;enUS\r\nInterface\\w.xml;p4;enUS\\Cache\r\n"
          "Interface\\v.xml;v1;enUS\\Cache\r\nInterface\\v.xml;v2;enUS\r\n",
          "Interface\\x.xml;enUS/Cache\r\ninterface\\W.xml;enus/CACHE\r\nInterface\\v.xml;enUS\r\n"
          "Interface\\none.xml;enUS\r\nInterface\\x.xml;deDE\r\n",
          ""},
         2,
         "Interface\\v.xml|v1|enUS|Cache\\|--------|0|(none)|slot\n"
         "Interface\\v.xml|v2|enUS||----V---|0|(none)|slot\n"
         "Interface\\w.xml|p4|enUS|Cache\\|----V---|0|(none)|slot\n"
         "Interface\\x.xml|p1|enUS|Other\\|--------|0|(none)|slot\n"
         "Interface\\x.xml|p2|enUS|Cache\\|----V---|0|(none)|slot\n"
         "Interface\\x.xml|p3|enUS||--------|0|(none)|slot\n",
         ""},
        {"hard-disk codes are compared case-sensitively, and only the first record is marked",
         {"Bin\\tool.exe;t1;enUS\r\nBin\\tool.exe;t2;enUS\r\nBin\\cfg.ini;c;enUS\r\n", "",
          "Bin\\tool.exe;enUS\r\nBin\\cfg.ini;enus\r\nbin\\CFG.ini;enus\r\n"},
         2,
         "Bin\\tool.exe|t1|enUS||-----H--|0|(none)|slot\n"
         "Bin\\tool.exe|t2|enUS||--------|0|(none)|slot\n"
         "Bin\\cfg.ini|c|enUS||--------|0|(none)|slot\n",
         "Bin\\cfg.ini|enus|0|0\nbin\\CFG.ini|enus|0|0\nBin\\tool.exe|enUS|0|0\n"},
        {"optional applies only to hard-disk files",
         {"Bin\\a.dll;a;base\r\nData\\b.bin;b;base\r\n", "", "Bin\\a.dll;base\r\n",
          "bin\\A.dll\r\nData\\b.bin\r\n"},
         2,
         "Data\\b.bin|b|base||--------|0|(none)|slot\n"
         "Bin\\a.dll|a|base||-O---H--|0|(none)|slot\n",
         "Bin\\a.dll|base|0|0\n"},
        {"the uninstaller's hard-disk files",
         {"Uninstall.exe;u;base\r\nuninstall.EXE;u2;enUS\r\nUninstallLocalization.xml;ul;base\r\n", "",
          "Uninstall.exe;base\r\nuninstall.exe;enUS\r\n"},
         2,
         "Uninstall.exe|u|base||-----HU-|0|(none)|slot\n"
         "uninstall.EXE|u2|enUS||-----HU-|0|(none)|slot\n"
         "UninstallLocalization.xml|ul|base||--------|0|(none)|slot\n",
         "Uninstall.exe|base|0|0\nuninstall.exe|enUS|0|0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome outcome = Read(ToMembers(c.lists), c.level);
        // The default Result stands for success with no message, so a warning would fail here as
        // well.
        EXPECT_EQ(outcome.result, Result());
        EXPECT_EQ(outcome.records, c.records);
        EXPECT_EQ(outcome.hardDisk, c.hardDisk);
        // The same two names come out of each successful read, even where no list mentions the
        // uninstaller. After a failed read the tests expect none.
        EXPECT_EQ(outcome.uninstaller, "Uninstall.exe,UninstallLocalization.xml");
    }
}

TEST_F(PatchListTest, TheFixtureWritersArchiveGivesTheSameMaps)
{
    // Read at level 1, so expansiononly.lst is present but not applied, and Data\a.bin must
    // survive although that list names it. The two payloads give the sizes 11 and 300 in the
    // expected records.
    const Lists lists = {
        "Data\\a.bin;a.bin.patch;base\r\nD:Interface\\Old.xml;enUS\r\nInterface\\x.xml;x;enUS\\Cache\r\n"
        "Bin\\tool.exe;tool.patch;enUS\r\n",
        "Interface\\x.xml;enUS/Cache\r\n",
        "Bin\\tool.exe;enUS\r\n",
        "Bin\\tool.exe\r\n",
        "Data\\a.bin\r\n",
        {},
        {{"a.bin.patch", "eleven byte"}, {"tool.patch", std::string(300, 't')}},
    };
    const Outcome library = Read(ToMembers(lists), 1);
    const Outcome fixture = Read(ToMembers(lists), 1, true);
    // Both results are checked before the maps are compared, since two reads failing in the same
    // way would also give equal maps.
    EXPECT_EQ(library.result, Result());
    EXPECT_EQ(fixture.result, Result());
    EXPECT_EQ(fixture.records, library.records);
    EXPECT_EQ(fixture.hardDisk, library.hardDisk);
    // The fixed text ties the comparison down: without it, two equally wrong sets of records would
    // pass.
    EXPECT_EQ(library.records,
              "Data\\a.bin|a.bin.patch|base||--------|11|(none)|slot\n"
              "Bin\\tool.exe|tool.patch|enUS||-O---H--|300|(none)|slot\n"
              "Interface\\Old.xml||enUS||R--D----|0|(none)|-\n"
              "Interface\\x.xml|x|enUS|Cache\\|----V---|0|(none)|slot\n");
}

TEST_F(PatchListTest, RequiredListsMissingGiveTheLoadersError)
{
    // The same file stands in all three lists, so the flags left on its one record show how far
    // the reading got.
    const Lists lists = {"a.txt;a;base\r\n", "a.txt;base\r\n", "a.txt;base\r\n"};
    struct Case {
        const char* label;
        Members members;
        const char* missing;
        std::string records; // what was read before the failure
    };
    // The expected records follow the reading order patch.lst, revert.lst, hdfiles.lst. Without
    // the first there is no record, without the second the record has no mark, and without the
    // third it already carries V. A failure does not undo what earlier lists did.
    const Case cases[] = {
        {"no patch.lst", ToMembers(lists, false, true, true), "patch.lst", ""},
        {"no revert.lst", ToMembers(lists, true, false, true), "revert.lst",
         "a.txt|a|base||--------|0|(none)|slot\n"},
        {"no hdfiles.lst", ToMembers(lists, true, true, false), "hdfiles.lst",
         "a.txt|a|base||----V---|0|(none)|slot\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome outcome = Read(c.members);
        EXPECT_EQ(outcome.result.GetSeverity(), Result::ERROR);
        // Only the beginning and the end of the message are compared; what stands between "Error "
        // and " opening " is left open.
        const std::string tail = std::string(" opening ") + c.missing + " in " + outcome.archiveName +
                                 ". Contact support. (KVRFile::OpenFromArchive)";
        const std::string& message = outcome.result.GetMessage();
        EXPECT_EQ(message.rfind("Error ", 0), 0u) << message;
        // Must stop the test here: for a message shorter than the tail the unsigned subtraction
        // below would wrap to a huge position, and substr would throw.
        ASSERT_GE(message.size(), tail.size()) << message;
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
        EXPECT_EQ(outcome.records, c.records);
        EXPECT_EQ(outcome.uninstaller, "");
    }
    // The optional lists may be missing: covered by every case above that
    // has none.
}

TEST_F(PatchListTest, RefusedPathsStopTheListWithTheirLine)
{
    struct Case {
        const char* label;
        const char* list; // "patch" or "hdfiles"
        // A std::string and not a character pointer, because one case holds a zero byte in the
        // middle of a path and a pointer would end the text there.
        std::string text;
        // The path as the message shows it: control bytes and bytes that are not valid UTF-8 are
        // written as [0xNN], so "a", 0xC3, "(" becomes "a[0xC3](". For a refused container folder
        // the whole container field is shown, not just the folder.
        std::string shown;
        const char* reason;
        uint32_t line;
        std::string recordsBefore;
    };
    const std::string ok = "ok.txt|e|base||--------|0|(none)|slot\n";
    // The reason depends on where the separator falls. A container field of enUS and two back
    // slashes leaves the folder "\y", which counts as absolute, while "enUS/" leaves an empty
    // folder, an empty component. "D:C:\x" loses only its command, so the key still has a drive
    // letter; hdfiles.lst has no commands, so "C:\x" is checked as a path there. The bytes C0 AF
    // are an over-long form of "/", and ED A0 80 encodes the surrogate U+D800.
    const Case cases[] = {
        {"a parent folder", "patch", "ok.txt;e;base\r\n..\\x;e;base\r\nlater.txt;e;base\r\n", "..\\x",
         "\"..\" component", 2, ok},
        {"a parent folder inside", "patch", "a/b/../c;e;base\r\n", "a/b/../c", "\"..\" component", 1, ""},
        {"a leading back slash", "patch", "\\abs\\x;e;base\r\n", "\\abs\\x", "absolute path", 1, ""},
        {"a leading slash", "patch", "ok.txt;e;base\n\n/abs/x;e;base\n", "/abs/x", "absolute path", 3, ok},
        {"a drive letter in a deletion key", "patch", "D:C:\\x;base\r\n", "C:\\x", "drive letter", 1, ""},
        {"an empty deletion key", "patch", "D:;enUS\r\n", "", "empty component", 1, ""},
        {"an empty component", "patch", "Data\\\\x;e;base\r\n", "Data\\\\x", "empty component", 1, ""},
        {"a trailing separator", "patch", "Data\\;e;base\r\n", "Data\\", "empty component", 1, ""},
        {"a control byte", "patch", "a\x01" "b;e;base\r\n", "a[0x01]b", "control byte", 1, ""},
        {"a zero byte", "patch", std::string("ok.txt;e;base\r\na") + '\0' + "b;e;base\r\n", "a[0x00]b",
         "control byte", 2, ok},
        {"a delete byte", "patch", "a\x7F;e;base\r\n", "a[0x7F]", "control byte", 1, ""},
        {"bytes that are not UTF-8", "patch", "a\xC3(;e;base\r\n", "a[0xC3](", "not UTF-8", 1, ""},
        {"an over-long form", "patch", "a\xC0\xAF;e;base\r\n", "a[0xC0][0xAF]", "not UTF-8", 1, ""},
        {"a surrogate", "patch", "a\xED\xA0\x80;e;base\r\n", "a[0xED][0xA0][0x80]", "not UTF-8", 1, ""},
        {"a container folder with a parent folder", "patch", "x.txt;e;enUS\\..\\y\r\n", "enUS\\..\\y",
         "\"..\" component", 1, ""},
        {"a container folder that is absolute", "patch", "x.txt;e;enUS\\\\y\r\n", "enUS\\\\y",
         "absolute path", 1, ""},
        {"an empty container folder", "patch", "x.txt;e;enUS/\r\n", "enUS/", "empty component", 1, ""},
        {"a deletion's container folder", "patch", "D:x.txt;enUS\\a\x02\r\n", "enUS\\a[0x02]",
         "control byte", 1, ""},
        {"a hard-disk path with a drive letter", "hdfiles", "C:\\x;base\r\n", "C:\\x", "drive letter", 1,
         ok},
        {"a hard-disk path with a parent folder", "hdfiles", "ok.txt;base\r\n..\\x;base\r\n", "..\\x",
         "\"..\" component", 2, "ok.txt|e|base||-----H--|0|(none)|slot\n"},
        {"a hard-disk path that is absolute", "hdfiles", "\\abs\\x;base\r\n", "\\abs\\x", "absolute path",
         1, ok},
        {"a hard-disk path that is not UTF-8", "hdfiles", "\xFF;base\r\n", "[0xFF]", "not UTF-8", 1, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool inPatch = std::string(c.list) == "patch";
        // A case for hdfiles.lst needs a good patch.lst and an empty but present revert.lst, or
        // the read would end before it reached the list under test.
        Lists lists = {inPatch ? c.text : "ok.txt;e;base\r\n", "", inPatch ? "" : c.text};
        const Outcome outcome = Read(ToMembers(lists));
        const std::string expected = "Refused path \"" + c.shown + "\" (" + c.reason + ") in line " +
                                     std::to_string(c.line) + " of " + c.list + ".lst in " +
                                     outcome.archiveName + ". Contact support. (" +
                                     (inPatch ? "ReadPatchLists" : "ReadHardDiskFileList") + ")";
        EXPECT_EQ(outcome.result, Result(Result::ERROR, expected));
        EXPECT_EQ(outcome.records, c.recordsBefore);
        EXPECT_EQ(outcome.uninstaller, "");
    }
}

TEST_F(PatchListTest, LineEndsOfEveryKindGiveTheSameMaps)
{
    if (!Tarvolin::Test::HaveProgram("unix2dos") || !Tarvolin::Test::HaveProgram("unix2mac"))
        GTEST_SKIP() << "unix2dos and unix2mac (dos2unix) are not installed";
    // The lists with LF line ends; unix2dos and unix2mac make the CR LF and
    // CR forms of the same files.
    const Members lf = {
        {"patch.lst", "Data\\a.bin;a.patch;base\nD:Interface\\Old.xml;enUS\nInterface\\x.xml;x;enUS\\Cache\n"
                      "\nBin\\tool.exe;t;enUS\nc.txt;c;base\nlast.txt;l;base"},
        {"revert.lst", "Interface\\x.xml;enUS/Cache\n"},
        {"hdfiles.lst", "Bin\\tool.exe;enUS\nBin\\other.exe;base\n"},
        {"optional.lst", "Bin\\tool.exe\n"},
        {"expansiononly.lst", "c.txt\n"},
        {"a.patch", "patch data"},
    };
    // Returns a copy of the members in which the .lst texts have gone through the outside program,
    // in the same order, so that index 0 is still patch.lst. The patch entry is passed on as it
    // is.
    const auto convert = [this](const Members& members, const char* program) {
        Members converted;
        for (const auto& [name, text] : members) {
            // The length test comes first because size() - 4 would wrap for a shorter name.
            if (name.size() < 4 || name.substr(name.size() - 4) != ".lst") {
                converted.push_back({name, text});
                continue;
            }
            // The program's name is part of the file name, which keeps the files of the two
            // conversions apart although the lists have the same names.
            const std::string file = m_folder.Path(std::string(program) + "-" + name);
            EXPECT_TRUE(Tarvolin::Test::WriteFile(file, text));
            EXPECT_EQ(Tarvolin::Test::RunToExit({program, "-q", file}), 0) << program;
            converted.push_back({name, Tarvolin::Test::ReadFile(file)});
        }
        return converted;
    };
    const Members crlf = convert(lf, "unix2dos");
    const Members cr = convert(lf, "unix2mac");
    // Proves that the converters changed the text. If they had left it alone, the three reads
    // would be of the same LF lists and would agree without testing anything.
    ASSERT_NE(crlf[0].second.find("\r\n"), std::string::npos);
    ASSERT_EQ(cr[0].second.find('\n'), std::string::npos);
    ASSERT_NE(cr[0].second.find('\r'), std::string::npos);

    // Level 0, so that expansiononly.lst is parsed in all three forms too; its line removes c.txt,
    // which is why that record is absent below. The last line of patch.lst has no line end and
    // must still give a record.
    const Outcome fromLf = Read(lf, 0);
    const Outcome fromCrlf = Read(crlf, 0);
    const Outcome fromCr = Read(cr, 0);
    EXPECT_EQ(fromLf.result, Result());
    EXPECT_EQ(fromLf.records,
              "Data\\a.bin|a.patch|base||--------|10|(none)|slot\n"
              "Bin\\tool.exe|t|enUS||-O---H--|0|(none)|slot\n"
              "last.txt|l|base||--------|0|(none)|slot\n"
              "Interface\\Old.xml||enUS||R--D----|0|(none)|-\n"
              "Interface\\x.xml|x|enUS|Cache\\|----V---|0|(none)|slot\n");
    for (const Outcome* other : {&fromCrlf, &fromCr}) {
        EXPECT_EQ(other->result, fromLf.result);
        EXPECT_EQ(other->records, fromLf.records);
        EXPECT_EQ(other->hardDisk, fromLf.hardDisk);
    }
}

TEST(PatchRecordOrder, PathLessSortsAsPythonDoesByExtensionThenPath)
{
    // Random keys from a small alphabet, so that extensions, case-only
    // differences and separators collide often.
    std::mt19937 random(39);
    // The characters [ ^ _ ` lie between "Z" and "a" in ASCII, so they show which way case is
    // folded: "_" (0x5F) sorts before "a" (0x61) but after "A" (0x41). The order must therefore
    // compare lower-case forms, as the Python key does.
    const std::string alphabet = "aAbBzZ09_.\\/[`^~-";
    std::vector<std::string> keys;
    // Keys have 1 to 10 characters before the optional letter, so none is empty. The generator has
    // a fixed seed and its sequence is set by the C++ standard, so a failing key set comes back on
    // the next run.
    for (int i = 0; i < 3000; ++i) {
        std::string key;
        const int length = 1 + static_cast<int>(random() % 10);
        for (int k = 0; k < length; ++k)
            key += alphabet[random() % alphabet.size()];
        if (random() % 8 == 0)
            key += "\xC3\xA9"; // a non-ASCII letter, compared by its bytes
        keys.push_back(key);
    }
    PatchRecordMap records;
    std::string input;
    for (size_t i = 0; i < keys.size(); ++i) {
        // The entry name holds the insertion number, which the last loop uses to tell equal keys
        // apart.
        records.emplace(keys[i], PatchRecord(std::to_string(i), nullptr, false, false, 0, false, nullptr, "base"));
        input += keys[i] + "\n";
    }
    std::string ours;
    for (const auto& [key, record] : records)
        ours += key + "\n";

    // The input ends in a line end, so the split leaves an empty last piece, which [:-1] drops.
    // Python's sort is stable, so keys that differ only in case stay in input order, and the map
    // must give them in that order too. bytes.lower() changes ASCII letters only, which leaves the
    // bytes of the non-ASCII letter as they are.
    const char* program =
        "import sys\n"
        "keys = sys.stdin.buffer.read().split(b'\\n')[:-1]\n"
        "def ext(k):\n"
        "    name = k[max(k.rfind(b'/'), k.rfind(b'\\\\')) + 1:]\n"
        "    return name[name.rfind(b'.') + 1:] if b'.' in name else b''\n"
        "keys.sort(key=lambda k: (ext(k).lower(), k.lower()))\n"
        "sys.stdout.buffer.write(b''.join(k + b'\\n' for k in keys))\n";
    Tarvolin::Test::ProgramOptions options;
    options.input = input;
    const Tarvolin::Test::ProgramResult python = Tarvolin::Test::RunProgram({"python3", "-c", program}, options);
    ASSERT_EQ(python.exitCode, 0);
    EXPECT_EQ(ours, python.output);

    // Equal keys keep their insertion order: the entry names count up.
    for (auto it = records.begin(); it != records.end();) {
        // The range holds the keys the map's order treats as equal, including those that differ
        // only in case. Two identical keys look the same in the text compared above, so their
        // order can be seen only from the entry names.
        const auto range = records.equal_range(it->first);
        int last = -1;
        for (auto r = range.first; r != range.second; ++r) {
            EXPECT_GT(std::stoi(r->second.entryName), last);
            last = std::stoi(r->second.entryName);
        }
        // Goes on to the next group, so each group is walked once.
        it = range.second;
    }
}

TEST(PatchRecordOrder, ExtensionsAndConstructors)
{
    struct ExtensionCase {
        const char* path;
        const char* extension;
    };
    // Only a dot after the last separator counts, so "a\b.c\d" has no extension. "dot." gives the
    // same empty extension as a name without a dot, and ".hidden" is all extension. The letters
    // keep their case here; folding is left to the comparison.
    const ExtensionCase extensions[] = {
        {"a\\b.c\\d", ""}, {"a/b.c/d.e", "e"}, {"x.tar.gz", "gz"}, {"noext", ""}, {"dot.", ""},
        {".hidden", "hidden"}, {"a\\b.C\\D.Xml", "Xml"},
    };
    for (const ExtensionCase& c : extensions)
        EXPECT_EQ(PathExtension(c.path), c.extension) << c.path;

    // Takes the container field as a list line holds it and splits it as for a file record. A
    // deletion needs no data from the archive, hence the empty entry name, size 0 and null
    // archive, and it counts as resolved from the start.
    const PatchRecord deletion = PatchRecord::MakeDeletion("enUS\\Cache\\QDB");
    EXPECT_EQ(deletion.entryName, "");
    EXPECT_EQ(deletion.sourceContainer, nullptr);
    EXPECT_STREQ(deletion.container, "enUS");
    EXPECT_EQ(deletion.folder, "Cache\\QDB\\");
    EXPECT_TRUE(deletion.isDeletion && deletion.isResolved && !deletion.isMigration);
    EXPECT_EQ(deletion.size, 0u);
    EXPECT_EQ(deletion.patchArchive, nullptr);

    const char* source = InternString("Data\\enUS\\patch-enUS.KVR");
    const PatchRecord migration = PatchRecord::MakeMigration(source, 77, "en");
    // Compares addresses, not text: the record must hold the very pointer it was given.
    EXPECT_EQ(migration.sourceContainer, source);
    EXPECT_STREQ(migration.container, "en"); // a shorter text is kept whole
    EXPECT_EQ(migration.folder, "");
    EXPECT_TRUE(migration.isMigration && migration.isResolved && !migration.isDeletion);
    EXPECT_EQ(migration.size, 77u);

    // The handle number is made up and no archive is opened for it; the record is checked only for
    // keeping the slot's address.
    const ArchiveSlot slot{5};
    // The container text has its separator in sixth place, so "x\y" is dropped and does not become
    // a folder. A new file record starts unresolved and without the marks that the other lists set
    // later.
    const PatchRecord file("e.patch", nullptr, false, false, 9, true, &slot, "enUSx\\y");
    EXPECT_STREQ(file.container, "enUS");
    EXPECT_EQ(file.folder, ""); // the fifth character is no separator
    EXPECT_FALSE(file.isResolved || file.isOptional || file.isRevertPatch || file.isHardDiskFile ||
                 file.isUninstallerFile);
    EXPECT_TRUE(file.isRunOnce);
    EXPECT_EQ(file.patchArchive, &slot);
}
