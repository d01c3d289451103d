// Installs of scripts with deletions, folders and shortcuts carried through
// the real parser, pass loop and conflict manager as the engine runs them:
// conflict pass, creation of the staged objects, preflighting, executing,
// commit, postflighting. An outside watch (inotifywait) shows that nothing
// appears under a final name before the commit; a tree hash taken by python
// shows that a cancelled or failed run leaves the disk as it was; realpath
// shows where a shortcut leads. Also the folders no script may remove, and
// the shortcut link's placement on its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerShortcut.h"
#include "Installer/Source/Engine/ProtectedFolders.h"
#include "Installer/Source/FileOperations/Tests/StagedOperationTestSupport.h"
#include "TestSupport/FaultShim.h"

namespace {

using namespace StagedTest;
using Manager = class ConflictManager;

class StagedInstallTest : public StagedFixture {
protected:
    void SetUp() override
    {
        StagedFixture::SetUp();
        InstallerLocalization.Set("CouldntCreateShortcut%s", "No shortcut to %s.");
        InstallerLocalization.Set("CreatedShortcut%s", "Made %s.");
        InstallerLocalization.Set("Folder%sAlreadyExists", "%s is a folder.");
        InstallerLocalization.Set("File%sNotFound", "%s is missing.");
        InstallerLocalization.Set("InstallSuccessful", "Done.");
        InstallerLocalization.Set("ErrorDeletingFolder%s", "Cannot delete %s.");
    }

    // Conflict pass and install; every result reported goes to errors.
    bool InstallScript(const std::string& script, ResultList* errors,
                       const std::function<void(const char*)>& between = nullptr)
    {
        if (!CheckConflicts(script, errors) || ContainsFailure(*errors))
            return false;
        return Install(errors, between);
    }

    // Whether any object is marked for removal in any pass.
    static bool AnyRemovalRegistered()
    {
        for (const auto& item : ::ConflictManager.GetObjects()) {
            for (const Manager::PassEntry& entry : item.second.pass) {
                if (entry.state == Manager::fileWillBeRemoved || entry.state == Manager::folderWillBeRemoved)
                    return true;
            }
        }
        return false;
    }

    // The names in a folder that end in the suffix.
    std::vector<std::string> Leftovers(const std::string& relative, const std::string& suffix) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Disk(relative))) {
            const std::string name = entry.path().filename().string();
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name);
        }
        return names;
    }

    static std::string LinkText(const std::string& path)
    {
        char text[4096];
        const ssize_t length = readlink(path.c_str(), text, sizeof text);
        return length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
    }
};

// --- staging ---------------------------------------------------------------------------------

TEST_F(StagedInstallTest, NothingAppearsUnderAFinalNameBeforeTheCommit)
{
    if (!Tarvolin::Test::HaveProgram("inotifywait"))
        GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    InstallerProductData.Set("LogFileName", "Saga Log");
    MakeFile("install/Old/a.txt");
    MakeFile("install/Old/Sub/b.txt");
    MakeFile("install/stale.txt");
    MakeFile("install/Data/readme.txt", "read me");
    MakeFile("install/Readme", "an old shortcut file");
    MakeFolder("marks");
    const std::string install = Disk("install");
    const std::string script = "<multipass_install>" +
                               InPass("<delete type='recursive_folder' path='Old'/>"
                                      "<delete path='stale.txt'/>"
                                      "<create_folder path='New'/>"
                                      "<create_folder path='New\\Sub'/>"
                                      "<create_shortcut origin='user' path='Data\\readme.txt' shortcut_name='Readme' "
                                      "conflict='replace'/>") +
                               "</multipass_install>";
    // Watched from the reading of the script on.
    FolderWatch watch;
    ASSERT_TRUE(watch.Start({install}, Disk("marks")));
    ResultList errors;
    ASSERT_TRUE(CheckConflicts(script, &errors));
    ASSERT_TRUE(errors.empty()) << errors.front().GetMessage();
    std::string linkBeforeCommit;
    const bool installed = Install(&errors, [&](const char* step) {
        EXPECT_TRUE(watch.Mark(step)) << step;
        if (std::string(step) == "commit")
            linkBeforeCommit = LinkText(Disk("install/Readme.temp"));
    });
    ASSERT_TRUE(installed) << (errors.empty() ? "" : errors.back().GetMessage());
    EXPECT_FALSE(ContainsFailure(errors));
    watch.Stop();

    // Before the commit: only working names are made, nothing is removed
    // or renamed; the shortcut's link is made whole under its working name.
    const std::vector<std::string> staged = watch.Between("", "commit");
    EXPECT_FALSE(staged.empty());
    EXPECT_EQ(linkBeforeCommit, Disk("install/Data/readme.txt"));
    for (const std::string& line : staged) {
        const std::string event = line.substr(0, line.find(' '));
        const std::string path = line.substr(line.find(' ') + 1);
        EXPECT_TRUE(event.rfind("CREATE", 0) == 0) << line;
        ASSERT_EQ(path.rfind(install + "/", 0), 0u) << line;
        const std::string relative = path.substr(install.size() + 1);
        const std::string first = relative.substr(0, relative.find('/'));
        EXPECT_TRUE(first.size() > 5 && first.compare(first.size() - 5, 5, ".temp") == 0) << line;
    }

    // The commit renames the new objects into place and removes the old.
    const std::vector<std::string> committed = watch.Between("commit", "postflight");
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const std::string& line :
         {"MOVED_TO,ISDIR " + install + "/New", "MOVED_TO " + install + "/Readme",
          "MOVED_TO " + install + "/Saga Log.html", "DELETE " + install + "/stale.txt",
          "DELETE " + install + "/Old/Sub/b.txt", "DELETE,ISDIR " + install + "/Old"})
        EXPECT_TRUE(has(committed, line)) << line;

    // The commit's rename put the link in place; nothing is ever created
    // under the shortcut's own name, and nothing after the commit touches it.
    const std::vector<std::string> postflight = watch.Between("postflight", "end");
    EXPECT_FALSE(has(postflight, "MOVED_TO " + install + "/Readme"));
    EXPECT_FALSE(has(watch.Lines(), "CREATE " + install + "/Readme"));

    // The disk afterwards.
    EXPECT_FALSE(Exists("install/Old"));
    EXPECT_FALSE(Exists("install/stale.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(Disk("install/New/Sub")));
    EXPECT_TRUE(std::filesystem::is_regular_file(Disk("install/Saga Log.html")));
    EXPECT_EQ(LinkText(Disk("install/Readme")), Disk("install/Data/readme.txt"));
    EXPECT_EQ(RealPath(Disk("install/Readme")), RealPath(Disk("install/Data/readme.txt")));
    EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("install/Readme")), "read me");
    EXPECT_TRUE(Leftovers("install", ".temp").empty());
    EXPECT_TRUE(Leftovers("install", ".Trash").empty());
    EXPECT_TRUE(Leftovers("install", ".link").empty());
    const std::string body = ::InstallLog.GetBody();
    EXPECT_NE(body.find("Made " + install + "/Readme.\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Done.\r\n"), std::string::npos) << body;
}

TEST_F(StagedInstallTest, ACancelledOrFailedRunLeavesTheTreeAsItWas)
{
    MakeFile("install/Old/a.txt", "a");
    MakeFile("install/Old/Sub/b.txt", "b");
    MakeFile("install/stale.txt", "stale");
    MakeFile("install/Data/readme.txt", "read me");
    MakeFile("install/Readme", "an old shortcut file");
    MakeFile("install/Cache/kept.bin", "kept");
    MakeFile("outside/keep.txt", "keep");
    ASSERT_EQ(symlink(Disk("outside").c_str(), Disk("install/Old/ToOutside").c_str()), 0);
    const std::string script = InPass("<delete type='recursive_folder' path='Old'/>"
                                      "<delete path='stale.txt'/>"
                                      "<create_folder path='New\\Sub'/>"
                                      "<create_folder path='Cache' conflict='replace'/>"
                                      "<create_shortcut origin='user' path='Data\\readme.txt' shortcut_name='Readme' "
                                      "conflict='replace'/>");
    const std::string before = TreeHash(Disk());
    ASSERT_FALSE(before.empty());
    const struct {
        const char* name;
        const char* cancelBefore; // the step before which the run is cancelled; null: none
        bool failInExecute;
    } rows[] = {
        {"cancelled before preflighting", "preflight", false},
        {"cancelled before executing", "execute", false},
        {"failed while executing", nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::ConflictManager.Reset();
        ::InstallerEngine.ClearCancel();
        ResultList errors;
        ASSERT_TRUE(CheckConflicts(script, &errors));
        if (row.failInExecute)
            Add(List(), "disc")->On(k_execute, Result(Result::ERROR, "The disc cannot be read."));
        bool sawWorkingFiles = false;
        const bool installed = Install(&errors, [&](const char* step) {
            if (std::string(step) == "preflight")
                sawWorkingFiles = Exists("install/New.temp") && Exists("install/Readme.temp");
            if (row.cancelBefore != nullptr && std::string(step) == row.cancelBefore)
                ::InstallerEngine.Cancel();
        });
        EXPECT_FALSE(installed);
        EXPECT_TRUE(sawWorkingFiles);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().GetSeverity(), row.failInExecute ? Result::ERROR : Result::CANCEL);
        EXPECT_EQ(TreeHash(Disk()), before);
    }
}

// The case once seen when the program ran in one process without a state
// folder named for it: HOME lies in the tree the test compares, so the
// user's state folder (where the commit journals live) would be made in it.
// The journals go to a folder of the tests' own, and a cancelled run, undone
// whole, leaves the tree as it was.
TEST_F(StagedInstallTest, ACancelledRunLeavesTheTreeAsItWasWhereverTheStateFolderIs)
{
    m_environment.Unset("XDG_STATE_HOME");
    MakeFile("install/stale.txt", "stale");
    const std::string script = InPass("<delete path='stale.txt'/><create_folder path='New\\Sub'/>");
    const std::string before = TreeHash(Disk());
    ASSERT_FALSE(before.empty());
    ResultList errors;
    ASSERT_TRUE(CheckConflicts(script, &errors));
    EXPECT_FALSE(Install(&errors, [](const char* step) {
        if (std::string(step) == "execute")
            ::InstallerEngine.Cancel();
    }));
    ::InstallerEngine.ClearCancel();
    EXPECT_EQ(TreeHash(Disk()), before);
}

TEST_F(StagedInstallTest, RemovingAFolderRemovesItsLinksNotWhatTheyLeadTo)
{
    MakeFile("outside/keep.txt", "keep");
    MakeFile("outside/Deep/deeper.txt", "deeper");
    MakeFile("home/Desktop/note.txt", "note");
    MakeFile("install/Old/a.txt");
    MakeFolder("install/Old/Sub");
    ASSERT_EQ(symlink(Disk("outside").c_str(), Disk("install/Old/ToOutside").c_str()), 0);
    ASSERT_EQ(symlink(Disk("outside/keep.txt").c_str(), Disk("install/Old/Sub/ToFile").c_str()), 0);
    ASSERT_EQ(symlink(Disk("nowhere").c_str(), Disk("install/Old/Dangling").c_str()), 0);
    // A link to the desktop is not the desktop: removing the link is fine.
    ASSERT_EQ(symlink(Disk("home/Desktop").c_str(), Disk("install/DesktopLink").c_str()), 0);
    const std::string outside = TreeHash(Disk("outside"));
    const std::string home = TreeHash(Disk("home"));
    ASSERT_FALSE(outside.empty());

    ResultList errors;
    ASSERT_TRUE(InstallScript(InPass("<delete type='recursive_folder' path='Old'/>"
                                     "<delete type='recursive_folder' path='DesktopLink'/>"),
                              &errors));
    EXPECT_TRUE(errors.empty()) << errors.front().GetMessage();
    EXPECT_FALSE(Exists("install/Old"));
    EXPECT_FALSE(Exists("install/DesktopLink"));
    EXPECT_EQ(TreeHash(Disk("outside")), outside);
    EXPECT_EQ(TreeHash(Disk("home")), home);
}

// --- folders no script removes ------------------------------------------------------------

TEST_F(StagedInstallTest, TheUsersAndTheSystemsFoldersAreNeverRemoved)
{
    MakeFile("home/Desktop/note.txt", "note");
    MakeFile("home/Desktop/OldGame/game.bin", "game");
    MakeFile("home/data/saves.dat", "saves");
    ASSERT_EQ(symlink(Disk("home").c_str(), Disk("install/HomeLink").c_str()), 0);
    const std::string home = Disk("home");
    const std::string deleteRefused = "(DeleteFile::ConflictCheck/protected)";
    const struct {
        const char* name;
        std::string script;
        uint32_t severity;
        std::string text; // a part of the result's text
    } rows[] = {
        {"the desktop by an empty path",
         "<pass><target location='desktop'><delete type='recursive_folder'/></target></pass>", Result::ERROR,
         "Cannot delete " + home + "/Desktop/. Contact support. " + deleteRefused},
        {"the desktop as an empty folder",
         "<pass><target location='desktop'><delete type='folder'/></target></pass>", Result::ERROR, deleteRefused},
        {"the desktop, optional",
         "<pass><target location='desktop'><delete type='recursive_folder' optional='1'/></target></pass>",
         Result::WARNING, deleteRefused},
        {"the desktop in other letter case",
         "<pass><target location='root'><delete type='recursive_folder' path='" + home + "/DESKTOP/'/></target></pass>",
         Result::ERROR, deleteRefused},
        {"the desktop through a link",
         InPass("<delete type='recursive_folder' path='HomeLink\\Desktop'/>"), Result::ERROR, deleteRefused},
        {"the home folder",
         "<pass><target location='root'><delete type='recursive_folder' path='" + home + "'/></target></pass>",
         Result::ERROR, deleteRefused},
        {"the folder that holds the home folder",
         "<pass><target location='root'><delete type='recursive_folder' path='" + Disk() + "'/></target></pass>",
         Result::ERROR, deleteRefused},
        {"the data folder",
         "<pass><target location='my_documents_user'><delete type='recursive_folder'/></target></pass>",
         Result::ERROR, deleteRefused},
        {"the root", "<pass><target location='root'><delete type='recursive_folder' path='/'/></target></pass>",
         Result::ERROR, deleteRefused},
        {"a system folder",
         "<pass><target location='root'><delete type='recursive_folder' path='\\usr\\share'/></target></pass>",
         Result::ERROR, deleteRefused},
        {"the desktop emptied by a replacing folder",
         "<pass><target location='desktop'><create_folder conflict='replace'/></target></pass>", Result::ERROR,
         "(CreateFolder::ConflictCheck/protected)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::ConflictManager.Reset();
        ResultList errors;
        CheckConflicts(row.script, &errors);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].GetSeverity(), row.severity);
        EXPECT_NE(errors[0].GetMessage().find(row.text), std::string::npos) << errors[0].GetMessage();
        EXPECT_FALSE(AnyRemovalRegistered());
    }

    // Inside the desktop, and the install folder itself, removal is allowed.
    ::ConflictManager.Reset();
    ResultList errors;
    ASSERT_TRUE(InstallScript("<pass><target location='desktop'><delete type='recursive_folder' path='OldGame'/>"
                              "</target></pass>",
                              &errors));
    EXPECT_TRUE(errors.empty()) << errors.front().GetMessage();
    EXPECT_FALSE(Exists("home/Desktop/OldGame"));
    EXPECT_TRUE(Exists("home/Desktop/note.txt"));

    MakeFile("install/Game/game.bin");
    ::ConflictManager.Reset();
    ASSERT_TRUE(InstallScript(InPass("<delete type='recursive_folder'/>"), &errors));
    EXPECT_TRUE(errors.empty()) << errors.front().GetMessage();
    EXPECT_FALSE(Exists("install"));
    EXPECT_TRUE(Exists("home/Desktop/note.txt"));
    EXPECT_TRUE(Exists("home/data/saves.dat"));
}

TEST_F(StagedInstallTest, ProtectedFoldersAreAskedForEachTime)
{
    const std::vector<std::string> folders = GetProtectedFolders();
    for (const std::string& folder : {std::string("/"), std::string("/usr"), std::string("/etc"), m_home,
                                      m_home + "/Desktop", m_home + "/data"})
        EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder;
    EXPECT_TRUE(IsProtectedFolder(SlashesToBackslashes(m_home) + "\\Desktop\\"));
    EXPECT_FALSE(IsProtectedFolder(m_home + "/Desktop/Game"));
    EXPECT_FALSE(IsProtectedFolder("/opt/Game"));
    EXPECT_TRUE(IsProtectedFolder(m_home + "/Desktop/../Desktop"));
    EXPECT_TRUE(IsProtectedFolder(""));

    // A desktop of another name, from the user-dirs file.
    MakeFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    MakeFolder("home/Schreibtisch");
    EXPECT_TRUE(IsProtectedFolder(m_home + "/Schreibtisch"));
    EXPECT_FALSE(IsProtectedFolder(m_home + "/Desktop"));
}

// --- shortcuts -------------------------------------------------------------------------------

// A retry clock whose pauses take no time.
uint32_t g_pretendNow = 0;
uint32_t PretendNow()
{
    return g_pretendNow;
}
bool PretendSleep(uint32_t milliseconds)
{
    g_pretendNow += milliseconds;
    return true;
}

// Whatever lay at the shortcut's path (nothing, an older shortcut, a file,
// an empty file) is parked and replaced by the link with the commit, and
// comes back whole when the commit is undone.
TEST_F(StagedInstallTest, TheLinkTakesThePlaceOfWhateverWasThereWithTheCommit)
{
    MakeFile("install/game", "game");
    const std::string source = Disk("install/game");
    const std::string shortcut = Disk("install/Play");
    const struct {
        const char* name;
        std::function<void()> make; // what is at the shortcut path before
    } rows[] = {
        {"nothing", [] {}},
        {"an older shortcut", [&] { ASSERT_EQ(symlink(Disk("elsewhere").c_str(), shortcut.c_str()), 0); }},
        {"a file with content", [&] { MakeFile("install/Play", "user data"); }},
        {"an empty file", [&] { MakeFile("install/Play", ""); }},
    };
    const std::string script = InPass("<create_shortcut origin='user' path='game' shortcut_name='Play' "
                                      "conflict='replace'/>");
    // Retries of a refused rename end at once.
    const Manager::RetryClock previous = Manager::SetRetryClock({&PretendNow, &PretendSleep});
    for (const auto& row : rows) {
        for (const bool committed : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (committed ? ", committed" : ", the commit undone"));
            ::ConflictManager.Reset();
            ForgetJournals();
            Tarvolin::Test::RemoveTree(shortcut);
            row.make();
            const std::string before = TreeHash(Disk("install"));
            ResultList errors;
            // The undo: the rename of the link into place fails.
            FaultShim::SetRenameHook(committed ? nullptr : +[](bool, const char* from, const char*) {
                const std::string name = from;
                return name.size() > 5 && name.compare(name.size() - 5, 5, ".temp") == 0 ? EIO : 0;
            });
            const bool installed = InstallScript(script, &errors);
            FaultShim::SetRenameHook(nullptr);
            EXPECT_EQ(installed, committed) << MergeAll(errors).GetMessage();
            if (committed) {
                EXPECT_FALSE(ContainsFailure(errors)) << MergeAll(errors).GetMessage();
                EXPECT_EQ(LinkText(shortcut), source);
                EXPECT_EQ(RealPath(shortcut), RealPath(source));
            } else {
                EXPECT_EQ(TreeHash(Disk("install")), before);
            }
            EXPECT_TRUE(Leftovers("install", ".temp").empty());
            EXPECT_TRUE(Leftovers("install", ".Trash").empty());
        }
    }
    Manager::SetRetryClock(previous);
}

// The link text: the source as an absolute path, one slash between
// components; a relative source leads to the same file from wherever the
// link is.
TEST_F(StagedInstallTest, TheLinkLeadsToTheSourcesAbsolutePath)
{
    MakeFile("install/game", "game");
    EXPECT_EQ(InstallerShortcutLinkText(SlashesToBackslashes(Disk("install//game"))), Disk("install/game"));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(Disk("install"));
    const std::string relative = InstallerShortcutLinkText("game");
    std::filesystem::current_path(previous);
    EXPECT_EQ(RealPath(relative), RealPath(Disk("install/game")));
    EXPECT_EQ(InstallerShortcutLinkText(""), "");
}

// Fails the making of every link (a file system without links).
int FailLinks(const char*)
{
    return EPERM;
}

TEST_F(StagedInstallTest, AShortcutThatCannotBeMadeLeavesNothingAndTheRunIsIncomplete)
{
    MakeFile("install/readme.txt", "readme");
    MakeFile("install/Play", "an older file");
    for (const bool optional : {false, true}) {
        SCOPED_TRACE(optional ? "optional" : "needed");
        ::ConflictManager.Reset();
        // The engine reset clears the mark; the install folder comes back.
        ::InstallerEngine.Reset("");
        ::InstallerState.AssignString(InstallerState::k_installPath, Folder("install"));
        const std::string before = TreeHash(Disk("install"));
        ResultList errors;
        FaultShim::SetLinkHook(&FailLinks);
        const bool installed = InstallScript(
            InPass(std::string("<create_shortcut origin='user' path='readme.txt' shortcut_name='Play' "
                               "conflict='replace'") +
                   (optional ? " optional='1'" : "") + "/>"),
            &errors);
        FaultShim::SetLinkHook(nullptr);
        EXPECT_TRUE(installed);
        ASSERT_EQ(errors.size(), 1u) << MergeAll(errors).GetMessage();
        EXPECT_EQ(errors[0], Result(Result::WARNING, "No shortcut to readme.txt. (InstallerCreateShortcut)"));
        // The older file stays; nothing took its place, nothing is left.
        EXPECT_EQ(TreeHash(Disk("install")), before);
        EXPECT_EQ(::InstallerEngine.IsIncomplete(), !optional);
    }
}

TEST_F(StagedInstallTest, ShortcutsAreMadeAfterTheCommitOnlyWhereTheyBelong)
{
    MakeFile("install/readme.txt", "readme");
    MakeFile("install/other.txt", "other");
    MakeFolder("install/Folder");
    const std::string install = Disk("install");
    ResultList errors;
    // A later pass takes the path: the link leads where that pass says.
    ASSERT_TRUE(InstallScript(InPass("<create_shortcut origin='user' path='readme.txt' shortcut_name='Play'/>") +
                                  InPass("<create_shortcut origin='user' path='other.txt' shortcut_name='Play' "
                                         "conflict='replace'/>"),
                              &errors));
    EXPECT_FALSE(ContainsFailure(errors));
    EXPECT_EQ(RealPath(Disk("install/Play")), RealPath(Disk("install/other.txt")));
    EXPECT_TRUE(Leftovers("install", ".temp").empty());

    // An optional shortcut whose path is taken warns once and makes nothing.
    ::ConflictManager.Reset();
    errors.clear();
    const std::string folder = TreeHash(Disk("install/Folder"));
    ASSERT_TRUE(InstallScript(InPass("<create_shortcut origin='user' path='readme.txt' shortcut_name='Folder' "
                                     "optional='1'/>"),
                              &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetSeverity(), Result::WARNING);
    EXPECT_NE(errors[0].GetMessage().find("(ConflictManager::AddFile)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(Disk("install/Folder")));
    EXPECT_EQ(TreeHash(Disk("install/Folder")), folder);

    // A source gone by the time the link is made: a warning, and nothing at
    // the shortcut's path (no empty file is committed in its place).
    ::ConflictManager.Reset();
    errors.clear();
    MakeFile("install/gone.txt");
    ASSERT_TRUE(InstallScript(InPass("<create_shortcut origin='user' path='gone.txt' shortcut_name='Gone'/>"), &errors,
                              [&](const char* step) {
                                  if (std::string(step) == "stage")
                                      std::filesystem::remove(Disk("install/gone.txt"));
                              }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], Result(Result::WARNING, "No shortcut to Gone. " + install +
                                                     "/gone.txt is missing. Contact support. (CreateShortcut::Postflight)"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Disk("install/Gone"))));
    EXPECT_TRUE(Leftovers("install", ".temp").empty());
}

TEST_F(StagedInstallTest, ADesktopShortcutIsTheSameLinkInTheDesktopFolder)
{
    MakeFile("install/game", "game");
    const std::string script = "<pass><target location='desktop'><create_shortcut origin='user' path='game' "
                               "shortcut_name='Saga' is_desktop_shortcut='1'/></target></pass>";
    ResultList errors;
    ASSERT_TRUE(InstallScript(script, &errors));
    EXPECT_TRUE(errors.empty()) << errors.front().GetMessage();
    EXPECT_EQ(LinkText(m_home + "/Desktop/Saga"), Disk("install/game"));
    EXPECT_EQ(RealPath(m_home + "/Desktop/Saga"), RealPath(Disk("install/game")));

    // Not wanted: neither registered nor made.
    std::filesystem::remove(m_home + "/Desktop/Saga");
    ::ConflictManager.Reset();
    ::InstallerState.m_desktopShortcutAllowed = 0;
    ASSERT_TRUE(CheckConflicts(script, &errors));
    EXPECT_EQ(State(SlashesToBackslashes(m_home + "/Desktop/Saga"), 1), -1);
    ASSERT_TRUE(Install(&errors));
    EXPECT_TRUE(errors.empty()) << errors.front().GetMessage();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_home + "/Desktop/Saga")));
}

} // namespace
