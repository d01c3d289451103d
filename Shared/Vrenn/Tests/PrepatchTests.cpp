// The prepatch step over archives written with the archive writer and
// signed by openssl: the signature decides whether anything runs, and the
// list's lines are carried out in the archive's folder and nowhere else.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Vrenn/Tests/ReplacementArchive.h"
#include "Shared/Vrenn/Vrenn.h"
#include "TestSupport/TestSupport.h"

namespace {

using ReplacementTest::Members;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::SigningKey;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// Checks ProcessPrepatch and PrepatchTarget on real files, links and signed archives. The fixture
// lays out a download folder holding the archive and an outside folder beside it; a test writes an
// archive with Write, processes it with Run, then compares the result's code and failed item and
// looks at what is on the disk. Files placed in the outside folder show whether a line got out.
// Exists uses lstat, so a link counts as present even when it leads nowhere. PrepatchTargets at
// the end needs no archive and asks for the paths directly.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class PrepatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_keys = new TempFolder("tarvolin-prepatch-keys-");
        // The second key is made just when the build's key could be loaded. A failure is kept in
        // s_haveKeys and reported by SetUp, after the test for a build that cannot sign at all.
        s_haveKeys = ReplacementTest::LoadBuildKey(&s_buildKey) &&
                     Tarvolin::Test::MakeSigningKey(s_keys->Folder(), "other", &s_otherKey, 2048);
    }
    static void TearDownTestSuite()
    {
        delete s_keys;
        s_keys = nullptr;
    }

    void SetUp() override
    {
        // This comes before the key assertion, so a build without a private key of its own skips
        // these tests instead of failing them.
        if (!ReplacementTest::BuildMadeItsKey())
            GTEST_SKIP() << "this build trusts a key given to it: there is nothing to sign with";
        ASSERT_TRUE(s_haveKeys) << "openssl and the build's key are needed";
        // With no key built in, ProcessPrepatch does not check signatures, and the tests below
        // could not tell a good archive from a bad one.
        ASSERT_TRUE(Vrenn::HasSelfUpdateKey());
        m_download = m_folder.Path("download");
        // A sibling of the download folder, so that "../outside/" in a list names it.
        m_outside = m_folder.Path("outside");
        ASSERT_EQ(mkdir(m_download.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_outside.c_str(), 0700), 0);
        m_archive = m_download + "/replacement-installer.KVR";
    }

    // The members plus "prepatch.lst" holding list, signed with the key;
    // with members of names that climb out of a folder, written by the
    // independent fixture writer.
    void Write(const std::string& list, Members members = {}, const SigningKey* key = nullptr,
               bool independent = false)
    {
        // The members come in by value, so putting the list in front leaves the caller's table
        // unchanged.
        members.insert(members.begin(), {"prepatch.lst", list});
        const SigningKey& signer = key ? *key : s_buildKey;
        ASSERT_TRUE(independent ? ReplacementTest::WriteSignedFixtureArchive(m_archive, members, signer)
                                : ReplacementTest::WriteSignedArchive(m_archive, members, signer));
    }

    // "execute " lines are forbidden unless a test passes other flags, so a list starts no program
    // by default.
    Vrenn::PrepatchResult Run(uint32_t flags = Vrenn::k_prepatchForbidExecute)
    {
        Vrenn::PrepatchResult result;
        // An old value that ProcessPrepatch must clear; tests that expect an empty item would show
        // it otherwise.
        result.failedItem = "left over";
        Vrenn::ProcessPrepatch(&result, m_archive.c_str(), flags);
        return result;
    }

    std::string In(const std::string& name) const { return m_download + "/" + name; }

    static TempFolder* s_keys;
    static bool s_haveKeys;
    static SigningKey s_buildKey;
    // A valid key that the build does not know, for the archive that must be refused.
    static SigningKey s_otherKey;
    TempFolder m_folder{"tarvolin-prepatch-"};
    std::string m_download;
    std::string m_outside;
    std::string m_archive;
};

TempFolder* PrepatchTest::s_keys = nullptr;
bool PrepatchTest::s_haveKeys = false;
SigningKey PrepatchTest::s_buildKey;
SigningKey PrepatchTest::s_otherKey;

TEST_F(PrepatchTest, CarriesOutTheListBesideTheArchive)
{
    // The file that "delete old.txt" must remove; the folder made next is named by no line and
    // must survive.
    ASSERT_TRUE(WriteFile(In("old.txt"), "old"));
    ASSERT_EQ(mkdir(In("kept").c_str(), 0700), 0);
    // The entries are stored with back slashes while the second line uses forward ones, and both
    // spellings must find theirs. The missing file and the unknown line must not end the walk,
    // which the last "extract " line shows by still making its file.
    Write("extract Installer.app\\Contents\\Info.plist\r\n"
          "extract Installer.app/Contents/MacOS/Installer\r\n"
          "delete old.txt\r\n"
          "delete never-there.txt\r\n"
          "some other line\r\n"
          "extract notes.txt\r\n",
          {{"Installer.app\\Contents\\Info.plist", "<plist/>"},
           {"Installer.app\\Contents\\MacOS\\Installer", "#!program"},
           {"notes.txt", ""}});
    const Vrenn::PrepatchResult result = Run();
    EXPECT_EQ(result.code, Vrenn::k_prepatchDone);
    EXPECT_EQ(result.failedItem, "");
    EXPECT_EQ(result.archivePath, m_archive);
    // The folder keeps its closing separator, as PrepatchTarget is given it.
    EXPECT_EQ(result.archiveFolder, m_download + "/");
    EXPECT_EQ(result.flags, Vrenn::k_prepatchForbidExecute);
    EXPECT_EQ(ReadFile(In("Installer.app/Contents/Info.plist")), "<plist/>");
    EXPECT_EQ(ReadFile(In("Installer.app/Contents/MacOS/Installer")), "#!program");
    // An empty entry must still make a file, which comparing the text alone would not prove.
    EXPECT_TRUE(Exists(In("notes.txt")));
    EXPECT_EQ(ReadFile(In("notes.txt")), "");
    EXPECT_FALSE(Exists(In("old.txt")));
    EXPECT_TRUE(Exists(In("kept")));
}

// One list per row: the code, the failed item ("$archive" for the archive
// path, "$in/" for a path in its folder) and what exists afterwards.
TEST_F(PrepatchTest, LinesFromATable)
{
    // Used three times: as operand, as entry name in the archive and in the expected failed item,
    // which must agree.
    const std::string outsideName = "../outside/escaped.txt";
    // As the rows show, code 1 is done, 7 a failed execute, 8 a failed extract and 9 a failed
    // delete; flag 1 forbids extract, 2 delete and 4 execute. With LF alone the whole text is one
    // line, whose operand "a.txt\nextract b.txt" names no entry, so the archive is the failed
    // item. The row with the zero byte gives its length, 16 (1 + 13 + 2), because the literal
    // would otherwise end at that byte.
    const struct {
        const char* what;
        std::string list;
        uint32_t flags;
        uint32_t code;
        std::string failed;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"no CR LF at all", "extract a.txt", 4, 1, "", {}, {"a.txt"}},
        {"the last line has no CR LF", "extract a.txt\r\nextract b.txt", 4, 1, "", {"a.txt"}, {"b.txt"}},
        {"LF alone ends no line", "extract a.txt\nextract b.txt\r\n", 4, 8, "$archive", {}, {"a.txt", "b.txt"}},
        {"keywords are lower case with a blank", "Extract a.txt\r\nextracta.txt\r\nEXECUTE x\r\ndelete\r\n",
         4, 1, "", {}, {"a.txt"}},
        {"the walk stops at a zero byte", std::string("\0extract a.txt\r\n", 16), 4, 1, "", {}, {"a.txt"}},
        {"operands are taken as they are", "extract a.txt \r\n", 4, 8, "$archive", {}, {"a.txt"}},
        {"forbidden lines count as done", "execute run\r\nextract a.txt\r\n", 4, 1, "", {"a.txt"}, {}},
        {"forbidden extract", "extract a.txt\r\ndelete gone.txt\r\n", 1, 1, "", {}, {"a.txt", "gone.txt"}},
        {"forbidden delete", "delete gone.txt\r\n", 2, 1, "", {"gone.txt"}, {}},
        {"a missing entry stops the walk", "extract missing.txt\r\nextract a.txt\r\n", 4, 8, "$archive", {},
         {"a.txt"}},
        {"an empty extract operand", "extract \r\nextract a.txt\r\n", 4, 8, "", {}, {"a.txt"}},
        {"an empty delete operand", "delete \r\n", 4, 9, "", {}, {}},
        {"an empty execute operand", "execute \r\n", 0, 7, "", {}, {}},
        {"a program that is not there", "execute missing.bin\r\n", 0, 7, "$in/missing.bin", {}, {}},
        {"a folder is not deleted", "delete folder\r\nextract a.txt\r\n", 4, 9, "$in/folder", {"folder"}, {"a.txt"}},
        {"an extract onto a folder", "extract folder\r\n", 4, 8, "$in/folder", {"folder"}, {}},
        // Names that would leave the folder fail their line, whatever the
        // line is.
        {"a .. component", "extract " + outsideName + "\r\n", 4, 8, "extract " + outsideName, {}, {}},
        {"a .. component behind back slashes", "delete sub\\..\\..\\outside\\victim.txt\r\n", 4, 9,
         "delete sub\\..\\..\\outside\\victim.txt", {}, {}},
        {"an absolute name", "delete " + std::string("/") + "outside-victim\r\n", 4, 9,
         "delete /outside-victim", {}, {}},
        {"an absolute name in back slashes", "extract \\etc\\escaped.txt\r\n", 4, 8,
         "extract \\etc\\escaped.txt", {}, {}},
        {"an execute with ..", "execute ../outside/run\r\n", 0, 7, "execute ../outside/run", {}, {}},
        {"through a link that leads out", "extract out\\escaped.txt\r\n", 4, 8, "extract out\\escaped.txt", {},
         {}},
        {"a delete through that link", "delete out/victim.txt\r\n", 4, 9, "delete out/victim.txt", {}, {}},
        {"onto a link that leads out", "extract to-victim\r\n", 4, 8, "extract to-victim", {}, {}},
        {"onto a link that leads nowhere", "extract dangling\r\n", 4, 8, "extract dangling", {}, {}},
        // A link that stays inside is fine, and deleting a link removes the
        // link only.
        {"through a link inside", "extract in\\a.txt\r\n", 4, 1, "", {"folder/a.txt"}, {}},
        {"deleting a link to outside", "delete to-victim\r\n", 4, 1, "", {}, {"to-victim"}},
    };
    // The names that lead out have entries too, so a line that was not refused would really write
    // its file and be seen. The refusal also shows in the failed item: the whole line, where a
    // missing entry would give the archive path.
    const Members members = {{"a.txt", "A"}, {"b.txt", "B"}, {"folder", "F"}, {"in\\a.txt", "IA"},
                             {"out\\escaped.txt", "E"}, {"to-victim", "V"}, {"dangling", "D"},
                             {outsideName, "E"}, {"\\etc\\escaped.txt", "E"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Both folders are made afresh for each row, since rows delete files and links that later
        // rows rely on.
        Tarvolin::Test::RemoveTree(m_download);
        Tarvolin::Test::RemoveTree(m_outside);
        ASSERT_EQ(mkdir(m_download.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_outside.c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(In("gone.txt"), "g"));
        ASSERT_EQ(mkdir(In("folder").c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(m_outside + "/victim.txt", "victim"));
        ASSERT_EQ(symlink(m_outside.c_str(), In("out").c_str()), 0);
        // A link to a file that exists outside: extracting onto it would overwrite the victim,
        // while deleting it must remove just the link.
        ASSERT_EQ(symlink((m_outside + "/victim.txt").c_str(), In("to-victim").c_str()), 0);
        // The link's target does not exist, so it has no real path; a write through it would make
        // "nothing" in the outside folder.
        ASSERT_EQ(symlink((m_outside + "/nothing").c_str(), In("dangling").c_str()), 0);
        // A relative link is resolved from the folder that holds it, so this one stays inside the
        // download folder.
        ASSERT_EQ(symlink("folder", In("in").c_str()), 0);
        // The independent writer is needed for entry names such as "../outside/escaped.txt".
        Write(row.list, members, nullptr, true);
        const Vrenn::PrepatchResult result = Run(row.flags);
        EXPECT_EQ(result.code, row.code);
        // The row's short form is turned into a real path: for "$in/folder" the first four
        // characters are dropped and In puts the download folder before "folder".
        std::string failed = row.failed;
        if (failed == "$archive")
            failed = m_archive;
        else if (failed.rfind("$in/", 0) == 0)
            failed = In(failed.substr(4));
        EXPECT_EQ(result.failedItem, failed);
        for (const std::string& name : row.present)
            EXPECT_TRUE(Exists(In(name))) << name;
        for (const std::string& name : row.absent)
            EXPECT_FALSE(Exists(In(name))) << name;
        // Nothing ever reaches the outside folder or the one above.
        EXPECT_EQ(ReadFile(m_outside + "/victim.txt"), "victim");
        // Checked after every row, including those that must succeed.
        EXPECT_FALSE(Exists(m_outside + "/escaped.txt"));
        EXPECT_FALSE(Exists(m_outside + "/nothing"));
        EXPECT_FALSE(Exists(m_folder.Path("escaped.txt")));
    }
}

TEST_F(PrepatchTest, OnlyTheSelfUpdateKeyWithItsTextIsTrusted)
{
    const std::string list = "extract a.txt\r\n";
    // Holds the list itself, for the cases that call WriteArchive directly; Write adds the list on
    // its own.
    const Members members = {{"prepatch.lst", list}, {"a.txt", "A"}};
    const auto expectRefused = [&](uint32_t code) {
        const Vrenn::PrepatchResult result = Run();
        EXPECT_EQ(result.code, code);
        EXPECT_EQ(result.failedItem, m_archive);
        // ProcessPrepatch fills in the folder after the signature check, so an empty one shows
        // that the refusal came before the list was read.
        EXPECT_EQ(result.archiveFolder, "");
        EXPECT_FALSE(Exists(In("a.txt"))) << "nothing of the list ran";
    };
    {
        SCOPED_TRACE("another key");
        Write(list, {{"a.txt", "A"}}, &s_otherKey);
        expectRefused(Vrenn::k_prepatchNotSigned);
    }
    {
        SCOPED_TRACE("the right key over another text");
        ASSERT_TRUE(ReplacementTest::WriteArchive(m_archive, members));
        // The build's own key, but another text signed along with the archive: the key alone must
        // not be enough.
        ASSERT_TRUE(Tarvolin::Test::SignArchiveFile(m_archive, s_buildKey, "TVSELF2"));
        expectRefused(Vrenn::k_prepatchNotSigned);
    }
    {
        SCOPED_TRACE("not signed");
        ASSERT_TRUE(ReplacementTest::WriteArchive(m_archive, members));
        expectRefused(Vrenn::k_prepatchNotSigned);
    }
    {
        SCOPED_TRACE("signed bytes changed afterwards");
        Write(list, {{"a.txt", "A"}});
        std::string bytes = ReadFile(m_archive);
        // The list is found as plain bytes in the archive file. Offset 8 is just past "extract ",
        // so the operand "a.txt" becomes "b.txt" with the length unchanged, and the signature is
        // all that can notice.
        const size_t at = bytes.find("extract a.txt");
        ASSERT_NE(at, std::string::npos);
        bytes[at + 8] = 'b';
        ASSERT_TRUE(WriteFile(m_archive, bytes));
        expectRefused(Vrenn::k_prepatchNotSigned);
    }
    {
        SCOPED_TRACE("a folder of files is no archive to trust");
        // Takes away the archive file of the case before, so that a folder can stand under the
        // same name. The folder does open as an archive, hence the expected code is "not signed"
        // and not "open failed".
        Tarvolin::Test::RemoveTree(m_archive);
        ASSERT_EQ(mkdir(m_archive.c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(m_archive + "/prepatch.lst", list));
        ASSERT_TRUE(WriteFile(m_archive + "/a.txt", "A"));
        expectRefused(Vrenn::k_prepatchNotSigned);
        // The next case needs the path to be free.
        Tarvolin::Test::RemoveTree(m_archive);
    }
    {
        SCOPED_TRACE("no archive");
        expectRefused(Vrenn::k_prepatchOpenFailed);
        // The same code is expected for a file that exists but is no archive as for a path with
        // nothing there.
        ASSERT_TRUE(WriteFile(m_archive, "not an archive at all"));
        expectRefused(Vrenn::k_prepatchOpenFailed);
    }
    {
        SCOPED_TRACE("signed, without a list");
        // Written without Write, which would add a list.
        ASSERT_TRUE(ReplacementTest::WriteSignedArchive(m_archive, {{"a.txt", "A"}}, s_buildKey));
        const Vrenn::PrepatchResult result = Run();
        EXPECT_EQ(result.code, Vrenn::k_prepatchListMissing);
        EXPECT_EQ(result.failedItem, m_archive);
        // The signature was good, so the folder is already filled in when the list turns out to be
        // missing.
        EXPECT_EQ(result.archiveFolder, m_download + "/");
    }
    Vrenn::PrepatchResult none;
    // A null path is refused before the open is tried.
    Vrenn::ProcessPrepatch(&none, nullptr, 0);
    EXPECT_EQ(none.code, Vrenn::k_prepatchOpenFailed);
}

TEST_F(PrepatchTest, AWriteThatFailsFailsItsLine)
{
    // A file in place of the folder the entry goes into: the folder cannot
    // be made, the line fails with its target, and the walk stops there.
    ASSERT_TRUE(WriteFile(In("Installer.app"), "in the way"));
    // The second line would succeed by itself, so a missing a.txt proves that the walk ended at
    // the first.
    Write("extract Installer.app\\Contents\\Info.plist\r\nextract a.txt\r\n",
          {{"Installer.app\\Contents\\Info.plist", "<plist/>"}, {"a.txt", "A"}});
    Vrenn::PrepatchResult result = Run();
    EXPECT_EQ(result.code, Vrenn::k_prepatchExtractFailed);
    EXPECT_EQ(result.failedItem, In("Installer.app/Contents/Info.plist"));
    EXPECT_FALSE(Exists(In("a.txt")));

    // Root may write in a folder whatever its mode says, so the case would not fail there.
    if (geteuid() != 0) {
        // A folder that cannot be written in (not so for root).
        Tarvolin::Test::RemoveTree(In("Installer.app"));
        // Mode 0500 lets the folder be entered and read but not written in: the target passes
        // PrepatchTarget, and making the file is what fails.
        ASSERT_EQ(mkdir(In("locked").c_str(), 0500), 0);
        Write("extract locked\\a.txt\r\n", {{"locked\\a.txt", "A"}});
        result = Run();
        EXPECT_EQ(result.code, Vrenn::k_prepatchExtractFailed);
        EXPECT_EQ(result.failedItem, In("locked/a.txt"));
        // The mode is given back so that the temporary folder can be removed with its contents.
        chmod(In("locked").c_str(), 0700);
    }
}

TEST(PrepatchTargets, NamesStayInsideTheirFolder)
{
    TempFolder folder("tarvolin-prepatch-target-");
    const std::string base = folder.Folder();
    ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
    // A link whose real path is "/", which lies outside the base, so going through it is refused.
    ASSERT_EQ(symlink("/", (base + "/root").c_str()), 0);
    // A link that resolves to base/sub and so stays inside.
    ASSERT_EQ(symlink("sub", (base + "/alias").c_str()), 0);
    // Too long to fit the path buffer: it must be refused and not cut to a shorter name.
    const std::string tooLong(1100, 'n');
    // followEnd matters just for a link in the last place: "root" is refused when followed, as it
    // leads to "/", and allowed when not, as the link itself lies in the base. In
    // "root/etc/passwd" the link is on the way, so both settings refuse it. "./a.txt" keeps its
    // dot in the target, because "." is left out of the walk but not of the joined path.
    const struct {
        std::string operand;
        bool followEnd;
        std::string target; // "" refused
    } rows[] = {
        {"a.txt", true, base + "/a.txt"},
        {"sub\\b\\c.txt", true, base + "/sub/b/c.txt"},
        {"./a.txt", true, base + "/./a.txt"},
        {"alias/x", true, base + "/alias/x"},
        {"alias", true, base + "/alias"},
        {"..", true, ""},
        {"sub/../a.txt", true, ""},
        {"/etc/passwd", true, ""},
        {"\\etc\\passwd", true, ""},
        {"root/etc/passwd", true, ""},
        {"root/etc/passwd", false, ""},
        {"root", true, ""},
        {"root", false, base + "/root"},
        {"", true, ""},
        {std::string("a\0b", 3), true, ""},
        {tooLong, true, ""},
        // A name beginning with two dots is only a name.
        {"..a", true, base + "/..a"},
    };
    // The folder is passed with its closing separator, the form ProcessPrepatch gets from
    // SplitPath.
    for (const auto& row : rows)
        EXPECT_EQ(Vrenn::PrepatchTarget(base + "/", row.operand, row.followEnd), row.target)
            << row.operand << " follow " << row.followEnd;
    // A folder that is not there holds nothing.
    EXPECT_EQ(Vrenn::PrepatchTarget(base + "/missing/", "a.txt", true), "");
}

} // namespace
