// Creation, commit, rollback and undo on real folders: the worked example
// with every call the manager makes through the file stack, the renames of
// new, replaced and removed objects, optional objects whose renames fail,
// the retry schedule, exclusive creation, links to outside folders, letter
// case on disk, and the change sets and their log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

using S = Manager::ObjectState;

// Renames whose source ends with one of these names fail (errno EACCES).
std::vector<std::string> g_failingRenames;
// Shared by every name in the list, not counted per name. A positive value is counted down by the
// hook, and once it reaches 0 the listed renames go through again. SetUp puts it back to -1.
int g_renameFailuresLeft = -1; // -1: every time

// The return value is the errno the rename is to fail with, and 0 lets it go ahead. Only the
// source is looked at, as a plain suffix: "opt.txt" matches ".../opt.txt" but neither
// "opt.txt.temp" nor "opt.txt.Trash", so a test can pick out one step of a replacement.
int FailListedRenames(bool, const char* from, const char*)
{
    const std::string source = from;
    for (const std::string& suffix : g_failingRenames) {
        // The size check comes first because the subtraction would wrap around for a source
        // shorter than the suffix.
        if (source.size() >= suffix.size() && source.compare(source.size() - suffix.size(), suffix.size(), suffix) == 0) {
            if (g_renameFailuresLeft == 0)
                return 0;
            if (g_renameFailuresLeft > 0)
                --g_renameFailuresLeft;
            return EACCES;
        }
    }
    return 0;
}

// Compared with the whole path, unlike the suffixes above, so one file at a time can be busy. The
// empty string set by SetUp matches no real path.
std::string g_busyPath;

// Every rename in the game's folder fails once f119.dat.temp was tried (the
// journals are on another disk, which works).
bool g_renamesBroken = false;
// Must be set before the hook is installed: an empty prefix matches every path, and the journals'
// renames would then fail too. SetUp does not touch it.
std::string g_brokenFolder;

// The first sight of f119.dat.temp as a source sets a flag that stays set, so that rename and each
// later one from the broken folder fails with EIO. This hits the renames of the undo as well as
// those of the commit, while the journals in another folder still work.
int FailFromWorkingFile119(bool, const char* from, const char*)
{
    const std::string source = from;
    // 13 is the length of "f119.dat.temp"; the two have to change together.
    if (source.size() >= 13 && source.compare(source.size() - 13, 13, "f119.dat.temp") == 0)
        g_renamesBroken = true;
    return g_renamesBroken && source.compare(0, g_brokenFolder.size(), g_brokenFolder) == 0 ? EIO : 0;
}

// EBUSY stands for a file that is in use and may come free later, which is the kind of failure the
// manager retries.
int FailBusyPath(const char* path)
{
    return g_busyPath == path ? EBUSY : 0;
}

// A rename of new.txt.temp answered as across file systems.
int NewFileAcrossFileSystems(bool, const char* from, const char*)
{
    const std::string source = from;
    // The leading slash is part of the 13 characters, so a file such as "brandnew.txt.temp" does
    // not match. EXDEV is what rename gives when source and target are on different file systems.
    return source.size() >= 13 && source.compare(source.size() - 13, 13, "/new.txt.temp") == 0 ? EXDEV : 0;
}

// Adds to the base fixture the message texts for the change log and helpers that create, commit
// under the recorder and read the log. The hooks above read globals, so a test sets those first,
// installs its hook just around the call under test and takes it away before going on.
class ConflictCommitTest : public ConflictFixture {
protected:
    // The base set-up runs first. The globals outlive a test, so they are cleared here, or one
    // test's failing names would leak into the next. The four texts are what LogChanges writes,
    // with the path in place of %s.
    void SetUp() override
    {
        ConflictFixture::SetUp();
        g_failingRenames.clear();
        g_renameFailuresLeft = -1;
        g_busyPath.clear();
        g_renamesBroken = false;
        InstallerLocalization.Set("InstalledFolder%s", "Installed folder %s");
        InstallerLocalization.Set("InstalledFile%s", "Installed file %s");
        InstallerLocalization.Set("DeletedFile%s", "Deleted file %s");
        InstallerLocalization.Set("DeletedFolder%s", "Deleted folder %s");
    }

    // CreateAllObjects, which must succeed.
    void Create()
    {
        ResultList errors;
        ASSERT_TRUE(::ConflictManager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        // Warnings count as failures here too, so tests whose optional objects cannot be made call
        // CreateAllObjects themselves.
        ASSERT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    }
    // The commit's calls on the file stack, relative to the test folder.
    std::vector<std::string> RecordCommit(bool expected, ResultList& errors)
    {
        // Recording starts right before the commit, so the calls made while creating the working
        // files are not in the list.
        Recorder::Get().Start();
        EXPECT_EQ(::ConflictManager.ResolveConflicts(errors), expected) << MergeAll(errors).GetMessage();
        return Relative(Recorder::Get().Stop());
    }
    // Splits the log body at each "\r\n" and leaves the ends out. Text after the last "\r\n" is
    // not returned, and an empty body gives an empty list.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        const std::string& body = ::InstallLog.GetBody();
        // For "ab\r\ncd\r\n" the first end is 2, giving "ab" and a new start of 4; the next end is
        // 6, giving "cd" and a start of 8, from where nothing more is found.
        for (size_t start = 0, end; (end = body.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(body.substr(start, end - start));
        return lines;
    }
    // A regular expression for the random part of a working or trash name. It differs from run to
    // run, so tests match its shape or take the name from the manager.
    std::string Hex8() const { return "[0-9a-f]{8}"; }
};

// Follows one small install through its whole life: registering in two passes, checking the
// planned entries, creating, writing contents, committing, reading the changes and the log, and a
// late undo. The expected lists are exact, so a changed order of calls shows up here first.
TEST_F(ConflictCommitTest, TheWorkedExample)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/Readme.txt", "old readme");
    MakeFile("Game/Old.txt", "old");
    // The first argument is the pass. a.KVR is registered in pass 1 and again in pass 2, so the
    // second version has to replace one that was itself never installed.
    ASSERT_EQ(manager.AddFile(1, Key("Game/Data/a.KVR"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/Readme.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(2, Key("Game/Data/a.KVR"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.DeleteFile(2, Key("Game/Old.txt")), Result());

    // Entries after the conflict pass.
    const std::string random = WorkingName("Game/Data/a.KVR", 2);
    // Pass 1 already holds the plain name a.KVR.temp, so pass 2 gets a name with eight hexadecimal
    // digits in it.
    ASSERT_TRUE(std::regex_match(random, std::regex("a\\.KVR\\." + Hex8() + "\\.temp"))) << random;
    // Entry 0 is what was on disk before the install, and entry n is the state after pass n.
    // Readme.txt has two entries because nothing touches it in pass 2, while Game and Data go on
    // to entry 2 for the sake of a.KVR and Old.txt.
    const struct {
        const char* object;
        std::vector<std::pair<int, std::string>> entries;
    } expected[] = {
        {"Game", {{S::folderIsHere, "Game"}, {S::folderIsHere, "Game"}, {S::folderIsHere, "Game"}}},
        {"Game/Data",
         {{S::nothingIsHere, "Data"}, {S::folderWillBeCreated, "Data.temp"}, {S::folderIsHere, "Data.temp"}}},
        {"Game/Data/a.KVR",
         {{S::nothingIsHere, "a.KVR"}, {S::fileWillBeCreated, "a.KVR.temp"}, {S::fileWillBeReplacedByFile, random}}},
        {"Game/Old.txt", {{S::fileIsHere, "Old.txt"}, {S::fileIsHere, "Old.txt"}, {S::fileWillBeRemoved, "Old.txt"}}},
        {"Game/Readme.txt", {{S::fileIsHere, "Readme.txt"}, {S::fileWillBeReplacedByFile, "Readme.txt.temp"}}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.object);
        ASSERT_NE(Object(e.object), nullptr);
        // Must hold before the loop below, which indexes the entries by the expected count.
        ASSERT_EQ(Object(e.object)->pass.size(), e.entries.size());
        for (size_t i = 0; i < e.entries.size(); ++i) {
            EXPECT_EQ(State(e.object, static_cast<uint32_t>(i)), e.entries[i].first) << i;
            EXPECT_EQ(WorkingName(e.object, static_cast<uint32_t>(i)), e.entries[i].second) << i;
        }
    }

    // Creation, pass by pass, folders before their contents.
    Recorder::Get().Start();
    // Four calls are enough. Data.temp is made once in pass 1 and only found again in pass 2, the
    // two versions of a.KVR are separate files inside it, and Old.txt needs nothing because it is
    // only going to be removed.
    Create();
    EXPECT_EQ(Relative(Recorder::Get().Stop()),
              (std::vector<std::string>{"mkdir Game\\Data.temp", "create Game\\Data.temp\\a.KVR.temp",
                                        "create Game\\Readme.txt.temp", "create Game\\Data.temp\\" + random}));
    // The two passes write to different files, so the version of pass 2 does not overwrite that of
    // pass 1 before the commit.
    WriteWorking(1, "Game/Data/a.KVR", "a version 1");
    WriteWorking(2, "Game/Data/a.KVR", "a version 2");
    WriteWorking(1, "Game/Readme.txt", "new readme");
    std::string read;
    // The path asked for in pass 2 leads to the file as pass 1 left it, not to the one pass 2
    // writes. That lets a later pass read the earlier version while it writes its own.
    manager.GetWorkingPath(read, 2, Key("Game/Data/a.KVR"));
    EXPECT_EQ(Tarvolin::Test::ReadFile(BackslashesToSlashes(read)), "a version 1");

    // The commit: renames in descending key order, then the old contents go.
    ResultList errors;
    // Readme.txt is parked under its trash name before the new file takes its place. a.KVR is
    // renamed while its folder is still Data.temp, and the folder follows, so both paths are valid
    // when used. Deletions wait until the last rename is done, since up to then every old file is
    // needed for going back. The version from pass 1 is then deleted under the folder's final
    // name.
    EXPECT_EQ(RecordCommit(true, errors),
              (std::vector<std::string>{
                  "move Game\\Readme.txt -> Game\\Readme.txt.Trash",
                  "move Game\\Readme.txt.temp -> Game\\Readme.txt",
                  "move Game\\Data.temp\\" + random + " -> Game\\Data.temp\\a.KVR",
                  "move Game\\Data.temp -> Game\\Data",
                  "delete Game\\Readme.txt.Trash",
                  "delete Game\\Old.txt",
                  "delete Game\\Data\\a.KVR.temp",
              }));
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    // The entries follow the files around the disk: entry 0 of Readme.txt now carries the trash
    // name, and entry 1 the real one. The deletions and any rollback find their files through
    // these names.
    EXPECT_EQ(WorkingName("Game/Readme.txt", 0), "Readme.txt.Trash");
    EXPECT_EQ(WorkingName("Game/Readme.txt", 1), "Readme.txt");
    EXPECT_EQ(WorkingName("Game/Data/a.KVR", 2), "a.KVR");
    EXPECT_EQ(WorkingName("Game/Data/a.KVR", 1), "a.KVR.temp");
    EXPECT_EQ(WorkingName("Game/Data", 1), "Data");
    EXPECT_EQ(WorkingName("Game/Data", 2), "Data");
    // The flag sits on the entry whose pass displaced or removed the older content, not on the
    // entry of the content that was deleted. For a.KVR that is pass 2, although the deleted file
    // came from pass 1.
    EXPECT_TRUE(Object("Game/Data/a.KVR")->pass[2].removed);
    EXPECT_TRUE(Object("Game/Old.txt")->pass[2].removed);
    EXPECT_TRUE(Object("Game/Readme.txt")->pass[1].removed);

    const std::map<std::string, std::string> tree = {
        {"Game", "<dir>"}, {"Game/Data", "<dir>"}, {"Game/Data/a.KVR", "a version 2"}, {"Game/Readme.txt", "new readme"}};
    EXPECT_EQ(Snapshot(Disk()), tree);

    Manager::Changes changes;
    // Changes compare the disk before the install with the final state and ignore what happened
    // between passes. a.KVR therefore counts as created, even though its last state is a
    // replacement.
    manager.CollectChanges(changes);
    // The map holds pointers, so this compares addresses: the info reported must be the very
    // object given when the file was registered.
    EXPECT_EQ(changes.foldersCreated, (Manager::ChangeMap{{Key("Game/Data"), &m_info}}));
    EXPECT_EQ(changes.filesCreated, (Manager::ChangeMap{{Key("Game/Data/a.KVR"), &m_info}}));
    EXPECT_EQ(changes.filesReplaced, (Manager::ChangeMap{{Key("Game/Readme.txt"), &m_info}}));
    EXPECT_EQ(changes.filesRemoved, (Manager::ChangeSet{Key("Game/Old.txt")}));
    EXPECT_TRUE(changes.foldersReplaced.empty());
    EXPECT_TRUE(changes.foldersRemoved.empty());

    // Created and replaced files share the text "Installed file", and removals come last.
    manager.LogChanges();
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Installed folder " + Slash("Game/Data"),
                                                    "Installed file " + Slash("Game/Data/a.KVR"),
                                                    "Installed file " + Slash("Game/Readme.txt"),
                                                    "Deleted file " + Slash("Game/Old.txt")}));

    // An undo after the commit (a later step failed) leaves the install.
    errors.clear();
    // Working names have become real names by now, so an undo that deleted by working name would
    // take away the installed files. After a successful commit it has to leave them alone.
    manager.UncreateAllObjects(errors);
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk()), tree);
}

// With nothing registered each step succeeds and the log stays empty, so callers need no special
// case for an install without objects.
TEST_F(ConflictCommitTest, AnEmptyRunCommitsNothing)
{
    ResultList errors;
    EXPECT_TRUE(::ConflictManager.CreateAllObjects(errors));
    EXPECT_TRUE(::ConflictManager.ResolveConflicts(errors));
    ::ConflictManager.LogChanges();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(::InstallLog.IsEmpty());
}

TEST_F(ConflictCommitTest, NewReplacedAndRemovedObjectsCommit)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/a.txt", "old a");
    // Takes the name under which the old a.txt would normally be parked. The commit has to choose
    // another one and leave this file as it is.
    MakeFile("Game/a.txt.Trash", "someone else's");
    MakeFile("Game/gone.txt", "gone");
    ASSERT_EQ(manager.AddFile(1, Key("Game/new.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/New/x"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/New/y"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.DeleteFile(1, Key("Game/gone.txt")), Result());
    Create();
    WriteWorking(1, "Game/new.txt", "new");
    WriteWorking(1, "Game/a.txt", "new a");
    WriteWorking(1, "Game/New/x", "x");
    WriteWorking(1, "Game/New/y", "y");

    ResultList errors;
    // Six renames and two deletions. The count is asserted before the list is indexed, so a
    // shorter list ends the test instead of reading past its end.
    const std::vector<std::string> calls = RecordCommit(true, errors);
    // Descending key order without regard to case: New\y, New\x, new.txt,
    // New, gone.txt, a.txt.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0], "move Game\\New.temp\\y.temp -> Game\\New.temp\\y");
    EXPECT_EQ(calls[1], "move Game\\New.temp\\x.temp -> Game\\New.temp\\x");
    // The separator sorts after the dot, so in descending order New\y and New\x come before
    // new.txt, and New itself comes last as the prefix of them all. A folder's contents are thus
    // renamed before the folder is.
    EXPECT_EQ(calls[2], "move Game\\new.txt.temp -> Game\\new.txt");
    EXPECT_EQ(calls[3], "move Game\\New.temp -> Game\\New");
    // The taken trash name gets eight hexadecimal digits.
    std::smatch trash;
    ASSERT_TRUE(std::regex_match(calls[4], trash, std::regex("move Game\\\\a\\.txt -> (Game\\\\a\\.txt\\." + Hex8() +
                                                             "\\.Trash)")))
        << calls[4];
    // Follows directly on the parking of the old file, which keeps the time without any a.txt as
    // short as it can be.
    EXPECT_EQ(calls[5], "move Game\\a.txt.temp -> Game\\a.txt");
    // Removal in the same order: gone.txt, then the parked old a.txt.
    EXPECT_EQ(calls[6], "delete Game\\gone.txt");
    // The captured name ties the deletion to the file parked above. Deleting the plain a.txt.Trash
    // instead would destroy the foreign file.
    EXPECT_EQ(calls[7], "delete " + trash[1].str());
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")),
              (std::map<std::string, std::string>{{"New", "<dir>"},
                                                  {"New/x", "x"},
                                                  {"New/y", "y"},
                                                  {"a.txt", "new a"},
                                                  {"a.txt.Trash", "someone else's"},
                                                  {"new.txt", "new"}}));
    // The log goes by kind of change first and by key within a kind. a.txt therefore comes after
    // New/y, because replaced files follow all created ones, and the removed gone.txt ends the
    // list.
    manager.LogChanges();
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Installed folder " + Slash("Game/New"), "Installed file " + Slash("Game/new.txt"),
                              "Installed file " + Slash("Game/New/x"), "Installed file " + Slash("Game/New/y"),
                              "Installed file " + Slash("Game/a.txt"), "Deleted file " + Slash("Game/gone.txt")}));
}

// Covers objects that change their kind and an object that exists only between two passes.
// "Replaced" is kept for a change within one kind; a change from file to folder or back counts as
// one removal and one creation.
TEST_F(ConflictCommitTest, ChangeSetsDescribeTheNetChange)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/FileToFolder", "a file");
    MakeFile("Game/FolderToFile/in.txt", "in");
    // A second info object with its own address, so the pointers in the change maps tell which
    // registration an entry came from.
    const UninstallInfo defer(UninstallInfo::k_defer);
    // Created in pass 1, removed in pass 2: no net change.
    ASSERT_EQ(manager.AddFile(1, Key("Game/brief.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.DeleteFile(2, Key("Game/brief.txt")), Result());
    // A file replaced by a folder, a folder replaced by a file.
    ASSERT_EQ(manager.DeleteFile(1, Key("Game/FileToFolder")), Result());
    ASSERT_EQ(manager.AddFolder(1, Key("Game/FileToFolder"), defer, m_replace, false), Result());
    // This registration needs the folder as well and carries m_info. The folder is still expected
    // with defer below, so registering something inside a folder must not override the info given
    // for the folder itself.
    ASSERT_EQ(manager.AddFile(1, Key("Game/FileToFolder/inside.txt"), m_info, m_replace, false), Result());
    // Only the folder is named, yet in.txt has to appear among the removed files: deleting a
    // folder registers the removal of its contents too.
    ASSERT_EQ(manager.DeleteFolder(1, Key("Game/FolderToFile")), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/FolderToFile"), defer, m_replace, false), Result());
    Create();
    WriteWorking(1, "Game/brief.txt", "brief");
    WriteWorking(1, "Game/FileToFolder/inside.txt", "inside");
    WriteWorking(1, "Game/FolderToFile", "now a file");
    ResultList errors;
    ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{{"FileToFolder", "<dir>"},
                                                                          {"FileToFolder/inside.txt", "inside"},
                                                                          {"FolderToFile", "now a file"}}));
    Manager::Changes changes;
    manager.CollectChanges(changes);
    // FileToFolder is listed here as a created folder and again below as a removed file.
    // FolderToFile is the mirror image.
    EXPECT_EQ(changes.foldersCreated, (Manager::ChangeMap{{Key("Game/FileToFolder"), &defer}}));
    EXPECT_EQ(changes.filesRemoved,
              (Manager::ChangeSet{Key("Game/FileToFolder"), Key("Game/FolderToFile/in.txt")}));
    EXPECT_EQ(changes.filesCreated, (Manager::ChangeMap{{Key("Game/FileToFolder/inside.txt"), &m_info},
                                                        {Key("Game/FolderToFile"), &defer}}));
    EXPECT_EQ(changes.foldersRemoved, (Manager::ChangeSet{Key("Game/FolderToFile")}));
    EXPECT_TRUE(changes.filesReplaced.empty());
    EXPECT_TRUE(changes.foldersReplaced.empty());
}

// b.txt comes first in descending order and is fully replaced before a.txt fails, so there is
// something to roll back.
TEST_F(ConflictCommitTest, AFailedRenameUndoesTheRenamesMade)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/b.txt", "old b");
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/b.txt"), m_info, m_replace, false), Result());
    Create();
    WriteWorking(1, "Game/a.txt", "new a");
    WriteWorking(1, "Game/b.txt", "new b");
    // Taken after the working files are written. The rollback of a failed commit leads back to
    // this state, with the .temp files still there, and not to the state before creation.
    const auto before = Snapshot(Disk());
    g_failingRenames = {"a.txt.temp"};
    FaultShim::SetRenameHook(&FailListedRenames);
    ResultList errors;
    std::vector<std::string> calls = RecordCommit(false, errors);
    // The hook goes before anything else runs, or the undo further down would meet it as well.
    FaultShim::SetRenameHook(nullptr);
    // (the failing rename is attempted again and again: listed once here)
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    // The last two calls are the rollback, in the opposite order to the commit: the new b.txt
    // returns to its working name first, which frees the real name for the old file. unique drops
    // only neighbouring repeats, so this order remains visible.
    EXPECT_EQ(calls, (std::vector<std::string>{"move Game\\b.txt -> Game\\b.txt.Trash",
                                               "move Game\\b.txt.temp -> Game\\b.txt",
                                               "move Game\\a.txt.temp -> Game\\a.txt",
                                               "move Game\\b.txt -> Game\\b.txt.temp",
                                               "move Game\\b.txt.Trash -> Game\\b.txt"}));
    ASSERT_EQ(errors.size(), 1u);
    // The number at the end tells which rename of the object failed. a.txt is new and has just one
    // rename, hence 1; a replaced file whose new content cannot go in gives 2.
    EXPECT_EQ(errors[0], Result(Result::ERROR, "<CouldntRename" + Slash("Game/a.txt.temp") + "To" + Slash("Game/a.txt") +
                                                   "> <ContactTechSupport> (ConflictManager::ResolveConflicts/1)"));
    EXPECT_EQ(Snapshot(Disk()), before);
    // The failed rename was retried until its time ran out, and logged.
    const std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    // rfind with position 0 asks whether the line starts with this text, which leaves the number
    // of attempts and the time open. That it is the last line also shows that the rollback had
    // nothing to log.
    EXPECT_EQ(log.back().rfind("Failed to move " + Key("Game/a.txt.temp") + " to " + Key("Game/a.txt") + ".  (", 0), 0u)
        << log.back();

    errors.clear();
    // The commit's rollback stops at the working files, and this second step deletes them. What
    // remains is the folder as it was before the install.
    manager.UncreateAllObjects(errors);
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk()), (std::map<std::string, std::string>{{"Game", "<dir>"}, {"Game/b.txt", "old b"}}));
}

// An optional object that cannot go in must not undo the required ones. The three cases stop a
// replacement at each point where it can stop: parking the old file, moving the new one in, and
// bringing the old one back.
TEST_F(ConflictCommitTest, OptionalObjectsThatCannotBeRenamedKeepTheirOldFiles)
{
    Manager& manager = ::ConflictManager;
    const struct {
        const char* name;
        std::vector<std::string> failing;
        bool kept;           // the old file ends parked under its trash name
        size_t warnings;
    } cases[] = {
        {"first rename", {"opt.txt"}, false, 0},
        {"second rename", {"opt.txt.temp"}, false, 0},
        {"second rename and the way back", {"opt.txt.temp", "opt.txt.Trash"}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.Reset();
        // The pointer difference is the index, giving case0, case1 and case2. Each case has its
        // own folder, so files left by one do not show in the next.
        const std::string base = std::string("case") + std::to_string(&c - cases);
        MakeFile(base + "/opt.txt", "old opt");
        MakeFile(base + "/req.txt", "old req");
        ASSERT_EQ(manager.AddFileOrWarn(1, Key(base + "/opt.txt"), m_info, m_replace, true), Result());
        ASSERT_EQ(manager.AddFile(1, Key(base + "/req.txt"), m_info, m_replace, false), Result());
        Create();
        WriteWorking(1, base + "/opt.txt", "new opt");
        WriteWorking(1, base + "/req.txt", "new req");
        g_failingRenames = c.failing;
        FaultShim::SetRenameHook(&FailListedRenames);
        ResultList errors;
        // Succeeds in all three cases. req.txt sorts after opt.txt and is therefore committed
        // before it, so its new content below also proves that the optional failure rolled nothing
        // else back.
        EXPECT_TRUE(manager.ResolveConflicts(errors));
        FaultShim::SetRenameHook(nullptr);
        EXPECT_EQ(errors.size(), c.warnings) << MergeAll(errors).GetMessage();
        for (const Result& result : errors)
            EXPECT_EQ(result.GetSeverity(), Result::WARNING);
        EXPECT_EQ(Read(base + "/req.txt"), "new req");
        // Only the third case ends here: the new file could not go in and the old one could not
        // return. The old content then exists under the trash name alone, so the path is listed as
        // kept and the person gets a warning.
        if (c.kept) {
            EXPECT_FALSE(Exists(base + "/opt.txt"));
            EXPECT_EQ(Read(base + "/opt.txt.Trash"), "old opt");
            EXPECT_TRUE(manager.IsKeptTrashPath(Key(base + "/opt.txt.Trash")));
            EXPECT_EQ(errors[0].GetMessage(), "<CouldntRename" + Slash(base + "/opt.txt.Trash") + "To" +
                                                  Slash(base + "/opt.txt") + "> (ConflictManager::ResolveConflicts/rollback)");
        } else {
            // In the first case the old file never moved; in the second it was parked and brought
            // back. Neither leaves anything to report, so no warning is expected.
            EXPECT_EQ(Read(base + "/opt.txt"), "old opt");
            EXPECT_FALSE(Exists(base + "/opt.txt.Trash"));
            EXPECT_TRUE(manager.GetKeptTrashPaths().empty());
        }
        // The new content stays under its working name for the clean-up.
        EXPECT_EQ(Read(base + "/opt.txt.temp"), "new opt");
    }
}

// An optional new folder whose rename fails is left by the commit with
// everything committed inside it: nothing of it reaches the install, its
// working folder goes with its contents, the journal settles, and the lists
// of changes (the uninstall data's source) do not name what is not there.
// An optional file whose working file could not be made is not named
// either.
TEST_F(ConflictCommitTest, WhatTheInstallLeavesOutIsNeitherLeftBehindNorListed)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/keep.txt", "the person's keep");
    ASSERT_EQ(manager.AddFolderOrWarn(1, Key("Game/Opt"), m_info, m_replace, true), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/Opt/inside.txt"), m_info, m_replace, true), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/keep.txt"), m_info, m_replace, true).GetSeverity(), Result::SUCCESS);
    ASSERT_EQ(manager.AddFile(1, Key("Game/req.txt"), m_info, m_replace, false), Result());
    // The optional replacement's working file cannot be made: its name is
    // taken after the conflict pass.
    MakeFolder("Game/keep.txt.temp");
    ResultList errors;
    // Succeeds in spite of the failed file because that file is optional; the failure is reported
    // as a single warning.
    ASSERT_TRUE(manager.CreateAllObjects(errors));
    ASSERT_EQ(errors.size(), 1u) << MergeAll(errors).GetMessage();
    EXPECT_EQ(errors[0].GetSeverity(), Result::WARNING);
    // The blocking folder has done its work and would otherwise show up in the final snapshot.
    std::filesystem::remove(Disk("Game/keep.txt.temp"));
    WriteWorking(1, "Game/Opt/inside.txt", "new inside");
    WriteWorking(1, "Game/req.txt", "new req");
    // Read between creation and commit. keep.txt is already gone from the plan because its working
    // file could not be made, while inside.txt is still in it: its folder fails only later.
    Manager::Changes planned;
    manager.CollectChanges(planned);
    EXPECT_EQ(planned.filesCreated.count(Key("Game/keep.txt")) + planned.filesReplaced.count(Key("Game/keep.txt")), 0u);
    EXPECT_EQ(planned.filesCreated.count(Key("Game/Opt/inside.txt")), 1u);

    // inside.txt is renamed within Opt.temp first and succeeds, and then the rename of the folder
    // fails. A file can thus be committed by itself and still not reach the install, which is why
    // the lists below must look at its folder as well.
    g_failingRenames = {"/Opt.temp"};
    FaultShim::SetRenameHook(&FailListedRenames);
    errors.clear();
    EXPECT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    FaultShim::SetRenameHook(nullptr);
    // The check that no journal is left depends on this call: it closes the commit once the
    // leftovers are dealt with.
    EXPECT_TRUE(manager.FinishCommit(errors)) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")),
              (std::map<std::string, std::string>{{"keep.txt", "the person's keep"}, {"req.txt", "new req"}}));
    EXPECT_TRUE(Journals().empty());
    Manager::Changes changes;
    manager.CollectChanges(changes);
    // inside.txt was in the planned list and must have dropped out, although its own rename
    // worked.
    EXPECT_EQ(changes.filesCreated.size(), 1u);
    EXPECT_EQ(changes.filesCreated.count(Key("Game/req.txt")), 1u);
    EXPECT_TRUE(changes.foldersCreated.empty());
    EXPECT_TRUE(changes.filesReplaced.empty());
    EXPECT_TRUE(changes.foldersReplaced.empty());
}

// Goes on where a rollback gets stuck. b.txt is committed first and can be taken back; a.txt is
// parked, its new file is refused, and so is its return. The rest is then up to the journal and
// the next start.
TEST_F(ConflictCommitTest, AParkedFileWhoseRollbackFailsIsReportedAndKept)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/a.txt", "old a");
    MakeFile("Game/b.txt", "old b");
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/b.txt"), m_info, m_replace, false), Result());
    Create();
    WriteWorking(1, "Game/a.txt", "new a");
    WriteWorking(1, "Game/b.txt", "new b");
    // a's new file cannot go in, and its old one cannot come back.
    g_failingRenames = {"a.txt.temp", "a.txt.Trash"};
    FaultShim::SetRenameHook(&FailListedRenames);
    ResultList errors;
    EXPECT_FALSE(manager.ResolveConflicts(errors));
    FaultShim::SetRenameHook(nullptr);
    // One error for the rename that stopped the commit, one warning for the old file that could
    // not return, and one warning that names the journal.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].GetMessage(), "<CouldntRename" + Slash("Game/a.txt.temp") + "To" + Slash("Game/a.txt") +
                                          "> <ContactTechSupport> (ConflictManager::ResolveConflicts/2)");
    EXPECT_EQ(errors[1], Result(Result::WARNING, "<CouldntRename" + Slash("Game/a.txt.Trash") + "To" +
                                                     Slash("Game/a.txt") + "> (ConflictManager::ResolveConflicts/rollback)"));
    EXPECT_EQ(errors[2].GetSeverity(), Result::WARNING);
    EXPECT_NE(errors[2].GetMessage().find(manager.GetJournalPath()), std::string::npos) << errors[2].GetMessage();
    EXPECT_TRUE(manager.IsKeptTrashPath(Key("Game/a.txt.Trash")));
    // The undo of the created objects leaves what is left to the journal.
    errors.clear();
    // Even the .temp file of b.txt stays, though b.txt itself was rolled back. While a journal is
    // kept, the working files belong to it, and this undo neither deletes nor reports them.
    manager.UncreateAllObjects(errors);
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{{"a.txt.Trash", "old a"},
                                                                          {"a.txt.temp", "new a"},
                                                                          {"b.txt", "old b"},
                                                                          {"b.txt.temp", "new b"}}));
    // The journal stays. A next start whose renames fail as well changes
    // nothing it cannot undo, and says so (never that the install was
    // completed); one that can rename puts the old file back.
    EXPECT_EQ(Journals().size(), 1u);
    g_failingRenames = {"a.txt.Trash"};
    FaultShim::SetRenameHook(&FailListedRenames);
    // Only the way back fails this time. The recovery must then leave all four files as they are,
    // including the working files it could have deleted, and keep the journal for another try.
    const ResultList failing = Recover();
    FaultShim::SetRenameHook(nullptr);
    ASSERT_EQ(failing.size(), 1u) << MergeAll(failing).GetMessage();
    EXPECT_NE(failing[0].GetMessage().find("could not be set right"), std::string::npos) << failing[0].GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{{"a.txt.Trash", "old a"},
                                                                          {"a.txt.temp", "new a"},
                                                                          {"b.txt", "old b"},
                                                                          {"b.txt.temp", "new b"}}));
    EXPECT_EQ(Journals().size(), 1u);
    // With the hook gone the same journal is enough to finish: the old a.txt returns, both .temp
    // files go, and so does the journal.
    const ResultList recovered = Recover();
    EXPECT_FALSE(ContainsFailure(recovered)) << MergeAll(recovered).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{{"a.txt", "old a"}, {"b.txt", "old b"}}));
    EXPECT_TRUE(Journals().empty());
}

// Deletions come after the last rename, when the new files are already in place. A failed one is
// reported as an error but does not make the commit fail.
TEST_F(ConflictCommitTest, OldContentThatCannotBeDeletedIsReported)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/gone.txt", "gone");
    MakeFile("Game/busy.txt", "busy");
    ASSERT_EQ(manager.DeleteFile(1, Key("Game/gone.txt")), Result());
    ASSERT_EQ(manager.DeleteFile(1, Key("Game/busy.txt")), Result());
    Create();
    ASSERT_EQ(unlink(Disk("Game/gone.txt").c_str()), 0); // went away meanwhile
    g_busyPath = Disk("Game/busy.txt");
    FaultShim::SetUnlinkHook(&FailBusyPath);
    ResultList errors;
    // True, although the list holds two entries of severity ERROR. A caller has to look at the
    // list as well as at the return value.
    EXPECT_TRUE(manager.ResolveConflicts(errors));
    FaultShim::SetUnlinkHook(nullptr);
    // Both files are reported in the same words, in the descending order of the commit, so
    // gone.txt is first.
    EXPECT_EQ(errors, (ResultList{
                          Result(Result::ERROR, "<ErrorDeletingFile" + Slash("Game/gone.txt") + "> (ConflictManager::RemoveObjects)"),
                          Result(Result::ERROR, "<ErrorDeletingFile" + Slash("Game/busy.txt") + "> (ConflictManager::RemoveObjects)"),
                      }));
    EXPECT_EQ(Read("Game/busy.txt"), "busy");
    // Only the busy file was retried; the missing one was not even tried.
    for (const std::string& line : LogLines())
        EXPECT_NE(line.find("busy.txt"), std::string::npos) << line;
    // The direct calls answer false for a missing source and for an empty path, whether source or
    // target.
    EXPECT_FALSE(manager.DeleteWithRetry(Key("Game/gone.txt")));
    EXPECT_FALSE(manager.DeleteWithRetry(""));
    EXPECT_FALSE(manager.MoveWithRetry(Key("Game/gone.txt"), Key("Game/x")));
    EXPECT_FALSE(manager.MoveWithRetry(Key("Game/busy.txt"), ""));
}

// Works on the pretend clock, which the pauses move forward, so exact times can be expected and
// the test does not wait.
TEST_F(ConflictCommitTest, RetriesPauseLongerEachTimeWithinTheirLimits)
{
    // A file that never frees: retried for two seconds.
    MakeFile("busy.txt", "busy");
    g_busyPath = Disk("busy.txt");
    FaultShim::SetUnlinkHook(&FailBusyPath);
    // A start other than zero shows that the times in the log are measured from the first attempt
    // and not read straight off the clock.
    PretendClock::s_now = 1000;
    EXPECT_FALSE(::ConflictManager.DeleteWithRetry(Key("busy.txt")));
    // Each pause is 100 ms longer than the one before. After five they add up to 1500 ms, which is
    // still under two seconds, so a sixth follows and brings the total to 2100 ms. The seventh
    // attempt is then the last.
    EXPECT_EQ(PretendClock::s_pauses, (std::vector<uint32_t>{100, 200, 300, 400, 500, 600}));
    std::vector<std::string> expected;
    uint32_t elapsed = 0;
    // Builds the six "Will retry" lines. The time in each is what had passed before that attempt's
    // own pause: 0, 100, 300, 600, 1000 and 1500 ms.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        expected.push_back(FormatText("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", Key("busy.txt").c_str(),
                                      attempt, static_cast<int>(elapsed)));
        elapsed += 100 * attempt;
    }
    expected.push_back("Failed to delete " + Key("busy.txt") + ".  (7 attempt(s) in 2100ms)");
    EXPECT_EQ(LogLines(), expected);
    // The next one has what is left of the four seconds all retries of a
    // commit may take; after that every operation is tried once.
    ::InstallLog.Clear();
    PretendClock::s_pauses.clear();
    // 2100 of the 4000 ms are used, so 1900 remain. Five pauses take 1500 of them, which still
    // allows the sixth, and the same six pauses come out. Now 4200 ms are spent, and the third
    // call gets a single attempt.
    EXPECT_FALSE(::ConflictManager.DeleteWithRetry(Key("busy.txt")));
    EXPECT_EQ(PretendClock::s_pauses, (std::vector<uint32_t>{100, 200, 300, 400, 500, 600}));
    ::InstallLog.Clear();
    PretendClock::s_pauses.clear();
    EXPECT_FALSE(::ConflictManager.DeleteWithRetry(Key("busy.txt")));
    EXPECT_TRUE(PretendClock::s_pauses.empty());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Failed to delete " + Key("busy.txt") + ".  (1 attempt(s) in 0ms)"}));
    FaultShim::SetUnlinkHook(nullptr);
    EXPECT_EQ(Read("busy.txt"), "busy");

    // A rename that fails twice, then works.
    ::ConflictManager.ResetRetryBudget();
    ::InstallLog.Clear();
    PretendClock::s_pauses.clear();
    g_failingRenames = {"busy.txt"};
    // The hook refuses twice, counting 2 down to 0, and lets the third attempt through.
    g_renameFailuresLeft = 2;
    FaultShim::SetRenameHook(&FailListedRenames);
    EXPECT_TRUE(::ConflictManager.MoveWithRetry(Key("busy.txt"), Key("moved.txt")));
    FaultShim::SetRenameHook(nullptr);
    EXPECT_EQ(PretendClock::s_pauses, (std::vector<uint32_t>{100, 200}));
    // One line for each failed attempt and none for the success, so a log without a "Failed to
    // move" line means the move was made in the end.
    EXPECT_EQ(LogLines().size(), 2u);
    EXPECT_EQ(LogLines()[0], "Error moving " + Key("busy.txt") + " to " + Key("moved.txt") +
                                 ".  Will retry.  (1 attempt(s) in 0ms)");
    EXPECT_EQ(Read("moved.txt"), "busy");
    // A move never replaces what is at its target.
    MakeFile("other.txt", "other");
    // Needs its own check, because a plain POSIX rename would silently replace the target.
    EXPECT_FALSE(::ConflictManager.MoveWithRetry(Key("moved.txt"), Key("other.txt")));
    EXPECT_EQ(Read("other.txt"), "other");
    EXPECT_EQ(Read("moved.txt"), "busy");
}

// Every rename fails from some point on (a disk gone bad): the commit and
// its undo end within seconds of retry pauses (counted on the pretend clock,
// which moves only by them), and the next start puts the old files back.
TEST_F(ConflictCommitTest, ARenameThatCannotSucceedEndsTheCommitWithinSeconds)
{
    // The sum further down must count the pauses of this commit and nothing before it.
    PretendClock::s_pauses.clear();
    Manager& manager = ::ConflictManager;
    constexpr int k_files = 40;
    for (int i = 0; i < k_files; ++i) {
        // Starting at 100 gives every name three digits, so the order of the keys is the order of
        // the numbers and it is known which files come before f119.
        const std::string name = "Game/f" + std::to_string(100 + i) + ".dat";
        MakeFile(name, "old " + std::to_string(i));
        ASSERT_EQ(manager.AddFile(1, Key(name), m_info, m_replace, false), Result());
    }
    Create();
    for (int i = 0; i < k_files; ++i)
        WriteWorking(1, "Game/f" + std::to_string(100 + i) + ".dat", "new " + std::to_string(i));
    // The commit walks f139 down to f100: from f119 on, half-way, nothing
    // can be renamed any more.
    g_brokenFolder = Disk("Game");
    FaultShim::SetRenameHook(&FailFromWorkingFile119);
    ResultList errors;
    EXPECT_FALSE(manager.ResolveConflicts(errors));
    FaultShim::SetRenameHook(nullptr);
    const uint32_t paused = std::accumulate(PretendClock::s_pauses.begin(), PretendClock::s_pauses.end(), 0u);
    // When f119 fails, f139 to f120 are done with two renames each and f119 is parked, which makes
    // 41 renames to take back. At 2100 ms for each the undo could pause for about 86 seconds. The
    // limit shared by all retries of a commit keeps it far below that.
    EXPECT_LT(paused, 10000u) << PretendClock::s_pauses.size() << " pauses";
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR) << errors[0].GetMessage();
    EXPECT_NE(errors.back().GetMessage().find("when the installer next starts"), std::string::npos)
        << errors.back().GetMessage();
    errors.clear();
    manager.UncreateAllObjects(errors);

    // The next start.
    const ResultList recovered = Recover();
    EXPECT_FALSE(ContainsFailure(recovered)) << MergeAll(recovered).GetMessage();
    std::map<std::string, std::string> old;
    for (int i = 0; i < k_files; ++i)
        old["f" + std::to_string(100 + i) + ".dat"] = "old " + std::to_string(i);
    EXPECT_EQ(Snapshot(Disk("Game")), old);
    EXPECT_TRUE(Journals().empty());
}

// A rename that no attempt can make is tried once: one refused because a
// folder on its way below the install folder is a link now (named in the
// error, and never followed), and one across file systems (never made by a
// copy). The commit is undone at once.
TEST_F(ConflictCommitTest, ARenameRefusedThroughALinkOrAcrossFileSystemsIsTriedOnce)
{
    Manager& manager = ::ConflictManager;
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"a link in place of the folder", true}, {"across file systems", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, pauses and both trees start afresh for each case, because the checks below compare
        // them exactly.
        manager.Reset();
        ::InstallLog.Clear();
        PretendClock::s_pauses.clear();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        Tarvolin::Test::RemoveTree(Disk("victim"));
        MakeFile("Game/a.txt", "old a");
        MakeFolder("Game/Sub");
        ::InstallerState.AssignString(InstallerState::k_installPath, Key("Game") + "\\");
        ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
        // Sorts after Game/a.txt and so is the first rename of the commit. Its failure is then the
        // only line in the log, and a.txt has not been moved yet.
        ASSERT_EQ(manager.AddFile(1, Key("Game/Sub/new.txt"), m_info, m_replace, false), Result());
        Create();
        WriteWorking(1, "Game/a.txt", "new a");
        WriteWorking(1, "Game/Sub/new.txt", "new file");
        if (c.link) {
            // The copy includes new.txt.temp, so a rename that followed the link would succeed and
            // change the victim folder. Without the copy it would fail for want of a source, and
            // the test would prove nothing.
            fs::copy(Disk("Game/Sub"), Disk("victim"), fs::copy_options::recursive);
            fs::rename(Disk("Game/Sub"), Disk("moved"));
            fs::create_directory_symlink(Disk("victim"), Disk("Game/Sub"));
        }
        const auto victim = Snapshot(Disk("victim"));
        // The link case runs without a hook: there the manager itself must notice the link and
        // refuse. Only the other case needs an answer made up for it.
        FaultShim::SetRenameHook(c.link ? nullptr : &NewFileAcrossFileSystems);
        ResultList errors;
        EXPECT_FALSE(manager.ResolveConflicts(errors));
        FaultShim::SetRenameHook(nullptr);
        // Neither failure can pass with time, so waiting would only use up the limit the other
        // operations share.
        EXPECT_TRUE(PretendClock::s_pauses.empty());
        EXPECT_EQ(LogLines(), (std::vector<std::string>{"Failed to move " + Key("Game/Sub/new.txt.temp") + " to " +
                                                        Key("Game/Sub/new.txt") +
                                                        ".  (1 attempt(s) in 0ms)"}));
        ASSERT_FALSE(errors.empty());
        // Both cases share the text of the failed rename, and the link case adds the path of the
        // link, because that is what the person has to put right.
        const std::string expected = "<CouldntRename" + Slash("Game/Sub/new.txt.temp") + "To" + Slash("Game/Sub/new.txt") +
                                     "> <ContactTechSupport> (ConflictManager::ResolveConflicts/1)" +
                                     (c.link ? " \"" + Disk("Game/Sub") + "\" is a symbolic link: nothing is installed "
                                                                        "through it."
                                             : "");
        EXPECT_EQ(errors[0], Result(Result::ERROR, expected));
        EXPECT_EQ(Snapshot(Disk("victim")), victim);
        EXPECT_EQ(Read("Game/a.txt"), "old a");
        if (!c.link) {
            // Shows that the manager did not fall back on copying the file, as tools that move
            // files across file systems often do.
            EXPECT_FALSE(Exists("Game/Sub/new.txt"));
            EXPECT_EQ(Read("Game/Sub/new.txt.temp"), "new file");
        }
        errors.clear();
        manager.UncreateAllObjects(errors);
        Tarvolin::Test::RemoveTree(Disk("moved"));
        // What the case keeps for a next start is no earlier install of the
        // next case's folder (which would stop it).
        manager.ReleaseJournals();
        // Deletes the journal files themselves, which works on the state folder and not on the
        // install folder.
        for (const std::string& journal : Journals())
            fs::remove(m_state.Folder() + "/" + journal);
    }
    Tarvolin::Test::RemoveTree(Disk("victim"));
    ::InstallerState.Reset();
}

// The clean-up after a commit removes what the journal recorded and that is
// still the object it recorded: the old content a removal could not delete
// at first, an optional object's working file. Files of the user's named
// like working or parked files, a link named so, a folder the user made,
// and a parked file whose name is free are never touched.
TEST_F(ConflictCommitTest, TheCleanUpRemovesOnlyWhatTheJournalRecorded)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/Data/r.dat", "old r");
    MakeFile("Game/Data/opt.dat", "old opt");
    // Names that look like the manager's own, among them r.dat.0badf00d.Trash, which has the form
    // of a parked r.dat with a random part. A clean-up that went by name patterns would delete
    // them.
    const std::map<std::string, std::string> planted = {
        {"a.dat.temp", "mine a"},          {"b.Temporary", "mine b"},  {"old.Trash", "mine old"},
        {"Data/lost.dat.Trash", "mine lost"}, {"Data/r.dat.0badf00d.Trash", "mine r"},
        {"Data/c.TEMP", "mine c"},         {"Cache/y.temp", "mine y"}, {"Data/Read Me.0000d3dc.link", ""},
    };
    for (const auto& [name, content] : planted)
        MakeFile("Game/" + name, content);
    MakeFolder("Game/Empty");
    // Ends in .temp and points at a planted file, so both the link and its target must still be
    // there at the end.
    MakeLink("Game/z.temp", Disk("Game/a.dat.temp"));
    ASSERT_EQ(manager.AddFile(1, Key("Game/Data/r.dat"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/Data/n.dat"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/Data/opt.dat"), m_info, m_replace, true), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/New/f.dat"), m_info, m_replace, false), Result());
    Create();
    for (const char* name : {"Game/Data/r.dat", "Game/Data/n.dat", "Game/Data/opt.dat", "Game/New/f.dat"})
        WriteWorking(1, name, std::string("new ") + name);
    ASSERT_EQ(Journals().size(), 1u);

    // The optional file cannot go in; the parked old r.dat cannot be
    // deleted at first.
    g_failingRenames = {"opt.dat.temp"};
    FaultShim::SetRenameHook(&FailListedRenames);
    // The plain trash name is free for r.dat, so the name of the parked file is known beforehand.
    g_busyPath = Disk("Game/Data/r.dat.Trash");
    FaultShim::SetUnlinkHook(&FailBusyPath);
    ResultList errors;
    EXPECT_TRUE(manager.ResolveConflicts(errors));
    FaultShim::SetRenameHook(nullptr);
    FaultShim::SetUnlinkHook(nullptr);
    // Only the parked file is reported. The optional file was refused, but its old content came
    // back, and that needs no warning.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], Result(Result::ERROR, "<ErrorDeletingFile" + Slash("Game/Data/r.dat.Trash") +
                                                   "> (ConflictManager::RemoveObjects)"));
    EXPECT_TRUE(Exists("Game/Data/r.dat.Trash"));
    EXPECT_TRUE(Exists("Game/Data/opt.dat.temp"));

    // Both hooks are off now, so the two files still there can be deleted. The journal has kept
    // them on record since the commit.
    manager.RemoveLeftovers();
    std::map<std::string, std::string> expected = {
        {"Cache", "<dir>"}, {"Data", "<dir>"}, {"Empty", "<dir>"}, {"New", "<dir>"},
        {"Data/r.dat", "new Game/Data/r.dat"}, {"Data/n.dat", "new Game/Data/n.dat"},
        {"Data/opt.dat", "old opt"},           {"New/f.dat", "new Game/New/f.dat"},
        {"z.temp", "<link:" + Disk("Game/a.dat.temp") + ">"},
    };
    for (const auto& [name, content] : planted)
        expected[name] = content;
    EXPECT_EQ(Snapshot(Disk("Game")), expected);
    // With everything recorded now gone, the journal file is deleted and the manager reports an
    // empty path for it.
    EXPECT_TRUE(Journals().empty());
    EXPECT_EQ(manager.GetJournalPath(), "");
}

// The passes are undone in reverse because a later pass may have put objects into folders made by
// an earlier one.
TEST_F(ConflictCommitTest, UndoRemovesWhatWasCreatedLastPassFirst)
{
    Manager& manager = ::ConflictManager;
    MakeFolder("Game");
    for (int pass = 1; pass <= 3; ++pass) {
        const std::string folder = "Game/P" + std::to_string(pass);
        ASSERT_EQ(manager.AddFile(pass, Key(folder + "/f"), m_info, m_replace, false), Result());
    }
    Create();
    Recorder::Get().Start();
    ResultList errors;
    manager.UncreateAllObjects(errors);
    // Within each pass the file goes before its folder, since rmdir works only on an empty folder.
    // Game existed before and is not touched.
    EXPECT_EQ(Relative(Recorder::Get().Stop()),
              (std::vector<std::string>{"delete Game\\P3.temp\\f.temp", "rmdir Game\\P3.temp",
                                        "delete Game\\P2.temp\\f.temp", "rmdir Game\\P2.temp",
                                        "delete Game\\P1.temp\\f.temp", "rmdir Game\\P1.temp"}));
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    Recorder::Get().Start();
    // Objects already undone are remembered, so a second undo makes no calls at all and a caller
    // may repeat it.
    manager.UncreateAllObjects(errors);
    EXPECT_TRUE(Recorder::Get().Stop().empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(Snapshot(Disk()), (std::map<std::string, std::string>{{"Game", "<dir>"}}));

    // What cannot be removed is a warning, and is not tried again.
    manager.Reset();
    ASSERT_EQ(manager.AddFile(1, Key("Game/New/f"), m_info, m_replace, false), Result());
    Create();
    // A file the manager did not create keeps the folder from being removed. The folder must stay
    // with it, not be emptied by force.
    MakeFile("Game/New.temp/stray", "written by someone else");
    manager.UncreateAllObjects(errors);
    // And the journal kept for it is named once.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], Result(Result::WARNING, "<ErrorDeletingFolder" + Slash("Game/New.temp") +
                                                     "> (ConflictManager::UncreateObjects)"));
    EXPECT_EQ(errors[1].GetSeverity(), Result::WARNING);
    EXPECT_NE(errors[1].GetMessage().find(manager.GetJournalPath() + " and will be set right when the installer next starts"),
              std::string::npos)
        << errors[1].GetMessage();
    errors.clear();
    // The warnings were given once. Neither the folder nor the journal is reported again.
    manager.UncreateAllObjects(errors);
    EXPECT_TRUE(errors.empty());
}

// Names are chosen when objects are registered and used only at creation. Something may turn up
// under them in between, so creation has to fail on a taken name instead of opening or following
// what is there.
TEST_F(ConflictCommitTest, WorkingNamesAreNeverOpenedWhereSomethingIsAlready)
{
    Manager& manager = ::ConflictManager;
    MakeFolder("outside");
    MakeFolder("Game");
    // A dangling link and a link to a folder where the working names are.
    ASSERT_EQ(manager.AddFile(1, Key("Game/f.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFolder(1, Key("Game/Dir"), m_info, m_replace, false), Result());
    // The target does not exist. An ordinary creating open would follow the link and make the file
    // in the outside folder; exclusive creation fails on the link itself.
    MakeLink("Game/f.txt.temp", Disk("outside/created-through-link"));
    ResultList errors;
    EXPECT_FALSE(manager.CreateAllObjects(errors));
    EXPECT_EQ(errors, (ResultList{Result(Result::ERROR, "<CouldntCreateFile" + Slash("Game/f.txt.temp") +
                                                            "> <ContactTechSupport> (ConflictManager::CreateObjects)")}));
    errors.clear();
    manager.UncreateAllObjects(errors);
    EXPECT_FALSE(Exists("outside/created-through-link"));

    manager.Reset();
    ASSERT_EQ(manager.AddFolder(1, Key("Game/Dir"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/Opt/o.txt"), m_info, m_replace, true), Result());
    // mkdir fails on an existing name even when it is a link to a folder. Accepting it as the
    // wanted folder would send everything installed in it to the outside folder.
    MakeLink("Game/Dir.temp", Disk("outside"));
    MakeFile("Game/Opt.temp", "appeared");
    errors.clear();
    EXPECT_FALSE(manager.CreateAllObjects(errors));
    ASSERT_FALSE(errors.empty());
    // The folder Dir is required, so its failure is an error and the whole creation fails.
    EXPECT_EQ(errors[0], Result(Result::ERROR, "<CouldntCreateFolder" + Slash("Game/Dir.temp") +
                                                   "> (ConflictManager::CreateObjects)"));
    EXPECT_TRUE(std::filesystem::is_empty(Disk("outside")));

    // Optional objects that cannot be made only warn.
    manager.Reset();
    ::ConflictManager.AddFileOrWarn(1, Key("Game/Opt2/o.txt"), m_info, m_replace, true);
    MakeFile("Game/Opt2.temp", "appeared");
    errors.clear();
    EXPECT_TRUE(manager.CreateAllObjects(errors));
    // One warning for the folder and a second one after it; only the severity of the second is
    // checked.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], Result(Result::WARNING, "<CouldntCreateFolder" + Slash("Game/Opt2.temp") +
                                                     "> (ConflictManager::CreateObjects)"));
    EXPECT_EQ(errors[1].GetSeverity(), Result::WARNING);
    EXPECT_EQ(Read("Game/Opt2.temp"), "appeared");
}

// Replaces or deletes things in a folder that holds a link to an outside folder and one to an
// outside file. The links themselves may go, but what they point to must be the same before and
// after.
TEST_F(ConflictCommitTest, LinksToOutsideFoldersLeaveTheOutsideTreeAsItIs)
{
    Manager& manager = ::ConflictManager;
    const struct {
        const char* name;
        // The registrations are stored as functions because they read the disk, and the tree they
        // need is built anew only inside the loop.
        std::function<void()> registerCalls;
        std::map<std::string, std::string> game; // the Game tree afterwards
    } cases[] = {
        {"folder deleted",
         [this] { EXPECT_EQ(::ConflictManager.DeleteFolder(1, Key("Game/Sub")), Result()); },
         {}},
        {"folder contents replaced",
         [this] {
             // Replacing the contents of an existing folder succeeds with a warning, so only the
             // severity is compared.
             EXPECT_EQ(::ConflictManager.AddFolder(1, Key("Game/Sub"), m_info, m_replace, false).GetSeverity(),
                       Result::WARNING);
         },
         {{"Sub", "<dir>"}}},
        {"folder replaced by a file",
         [this] {
             EXPECT_EQ(::ConflictManager.DeleteFolder(1, Key("Game/Sub")), Result());
             EXPECT_EQ(::ConflictManager.AddFile(1, Key("Game/Sub"), m_info, m_replace, false), Result());
         },
         {{"Sub", ""}}},
        {"link deleted",
         [this] { EXPECT_EQ(::ConflictManager.DeleteFolder(1, Key("Game/Sub/out")), Result()); },
         {{"Sub", "<dir>"}, {"Sub/f.txt", "f"}, {"Sub/file-link", "<link:../../outside/keep.txt>"}}},
        {"link to a file replaced",
         [this] {
             EXPECT_EQ(::ConflictManager.AddFile(1, Key("Game/Sub/file-link"), m_info, m_replace, false), Result());
         },
         {{"Sub", "<dir>"}, {"Sub/f.txt", "f"}, {"Sub/file-link", ""}, {"Sub/out", "<link:../../outside>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        Tarvolin::Test::RemoveTree(Disk("outside"));
        MakeFile("outside/keep.txt", "keep");
        MakeFile("outside/Deep/keep2.txt", "keep2");
        MakeFile("Game/Sub/f.txt", "f");
        // The target is relative to the folder that holds the link: from Game/Sub two steps up
        // lead to the test folder.
        MakeLink("Game/Sub/out", "../../outside");
        MakeLink("Game/Sub/file-link", "../../outside/keep.txt");
        const auto outside = Snapshot(Disk("outside"));
        c.registerCalls();
        Create();
        ResultList errors;
        EXPECT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
        EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
        EXPECT_EQ(Snapshot(Disk("outside")), outside);
        // The files put in place are empty in these cases, since no content was written to their
        // working files. An empty map means that Game itself is still there with nothing in it.
        EXPECT_EQ(Snapshot(Disk("Game")), c.game);
    }

    // Below a link to a folder inside the install folder nothing is
    // registered, so nothing behind the link is ever made or replaced.
    manager.Reset();
    Tarvolin::Test::RemoveTree(Disk("Game"));
    MakeFolder("Game");
    MakeLink("Game/Linked", "../outside");
    const auto outside = Snapshot(Disk("outside"));
    ::InstallerState.AssignString(InstallerState::k_installPath, Key("Game"));
    // With the install folder set, a path through a link below it is refused at registration, for
    // a name that exists outside as well as for a new one. Creation and commit then have nothing
    // to do and still succeed.
    EXPECT_EQ(manager.AddFile(1, Key("Game/Linked/new.txt"), m_info, m_replace, false).GetSeverity(), Result::ERROR);
    EXPECT_EQ(manager.AddFile(1, Key("Game/Linked/keep.txt"), m_info, m_replace, false).GetSeverity(), Result::ERROR);
    Create();
    ResultList errors;
    EXPECT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("outside")), outside);
    ::InstallerState.Reset();
}

// The same file is named with three spellings: as on disk, in lower case when registered, and in
// capitals when written to. On a file system that tells cases apart, a careless commit would leave
// a second file beside the first.
TEST_F(ConflictCommitTest, AReplacedFileKeepsItsSpellingOnDisk)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/Data/Readme.TXT", "old");
    ASSERT_EQ(manager.AddFile(1, Key("game/data/readme.txt"), m_info, m_replace, false), Result());
    Create();
    // Lookups in the manager ignore letter case, so this finds the object registered in lower
    // case.
    WriteWorking(1, "GAME/DATA/README.TXT", "new");
    ResultList errors;
    ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk()), (std::map<std::string, std::string>{
                                    {"Game", "<dir>"}, {"Game/Data", "<dir>"}, {"Game/Data/Readme.TXT", "new"}}));
    Manager::Changes changes;
    manager.CollectChanges(changes);
    // The change list carries the spelling on disk too, not the one given at registration, so
    // whoever uses the list later finds the file under its real name.
    EXPECT_EQ(changes.filesReplaced.begin()->first, Key("Game/Data/Readme.TXT"));
}

} // namespace
