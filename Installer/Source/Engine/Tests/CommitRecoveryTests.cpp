// The next start after a commit cut short, from the journal: a commit killed
// in a child process before each of its renames in turn, then whatever a
// person, a game or the system did to the folder meanwhile, then the next
// start (this process, once it has let go of the journal). It ends wholly
// old or wholly new, loses nothing, and says what it did; or, when neither
// direction can be proven, changes nothing and says why, naming the paths.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

// --- a commit killed -----------------------------------------------------------------------

// Set before the child's commit: it dies at the rename of the game's folder
// numbered g_killAt (the journal's own renames do not count).
std::string g_game;
int g_killAt = 0;
std::atomic<int> g_renamesSeen{0};

int KillAtGameRename(bool, const char* from, const char*)
{
    if (std::string(from).rfind(g_game, 0) == 0 && g_renamesSeen.fetch_add(1) + 1 == g_killAt)
        raise(SIGKILL);
    return 0;
}

int CountGameRenames(bool, const char* from, const char*)
{
    if (std::string(from).rfind(g_game, 0) == 0)
        g_renamesSeen.fetch_add(1);
    return 0;
}

class CommitRecoveryTest : public ConflictFixture {
protected:
    using Tree = std::map<std::string, std::string>;

    // An older install in Game: two files the install replaces, one it
    // removes, one it leaves; the install adds a file and a folder with two
    // files. Its working files are written; nothing is committed yet.
    void Build()
    {
        Manager& manager = ::ConflictManager;
        manager.ReleaseJournals();
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeFile("Game/a.txt", "old a");
        MakeFile("Game/b.txt", "old b");
        MakeFile("Game/gone.txt", "old gone");
        MakeFile("Game/keep.txt", "old keep");
        // As the engine holds it: the folder as the person gave it, a back
        // slash ensured at its end.
        ::InstallerState.AssignString(InstallerState::k_installPath, Disk("Game") + "\\");
        for (const char* file : {"a.txt", "b.txt", "c.txt", "New/n1.txt", "New/n2.txt"}) {
            ASSERT_EQ(manager.AddFile(1, Key(std::string("Game/") + file), m_info, m_replace, false).GetSeverity() <=
                          Result::WARNING,
                      true)
                << file;
        }
        ASSERT_EQ(manager.DeleteFile(1, Key("Game/gone.txt")), Result());
        m_old = Snapshot(Disk("Game"));
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        for (const char* file : {"a.txt", "b.txt", "c.txt", "New/n1.txt", "New/n2.txt"})
            WriteWorking(1, std::string("Game/") + file, std::string("new ") + file);
        g_game = Disk("Game");
    }

    // The tree a whole commit leaves.
    static Tree NewTree()
    {
        return {{"New", "<dir>"},           {"New/n1.txt", "new New/n1.txt"}, {"New/n2.txt", "new New/n2.txt"},
                {"a.txt", "new a.txt"},     {"b.txt", "new b.txt"},           {"c.txt", "new c.txt"},
                {"keep.txt", "old keep"}};
    }

    // The renames a whole commit of Build's install makes.
    int CountRenames()
    {
        Build();
        g_renamesSeen = 0;
        FaultShim::SetRenameHook(&CountGameRenames);
        ResultList errors;
        EXPECT_TRUE(::ConflictManager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
        FaultShim::SetRenameHook(nullptr);
        const int renames = g_renamesSeen.load();
        ::ConflictManager.RemoveLeftovers();
        EXPECT_EQ(Snapshot(Disk("Game")), NewTree());
        return renames;
    }

    // The commit in a child, killed before its rename `at`; true when it
    // was killed there.
    bool CommitKilledAt(int at)
    {
        g_killAt = at;
        const pid_t child = fork();
        if (child == 0) {
            g_renamesSeen = 0;
            FaultShim::SetRenameHook(&KillAtGameRename);
            ResultList errors;
            ::ConflictManager.ResolveConflicts(errors);
            _exit(0);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // "old", "new" or "mixed"; what differs goes to the trace.
    std::string Outcome(const Tree& expectedNew) const
    {
        const Tree tree = Snapshot(Disk("Game"));
        if (tree == m_old)
            return "old";
        if (tree == expectedNew)
            return "new";
        std::string detail;
        for (const auto& [path, content] : tree)
            detail += path + "=" + content + "; ";
        ADD_FAILURE() << "neither old nor new: " << detail;
        return "mixed";
    }

    static bool Says(const ResultList& results, uint32_t severity, const std::string& text)
    {
        return std::any_of(results.begin(), results.end(), [&](const Result& result) {
            return result.GetSeverity() == severity && result.GetMessage().find(text) != std::string::npos;
        });
    }

    Tree m_old;
};

// A committed file that the game rewrote before the next start (longer, or
// of the same length) is still the install's file: the commit is finished,
// and nothing of the older install is left behind.
TEST_F(CommitRecoveryTest, AFileTheGameRewroteIsStillTheInstallsFile)
{
    const int renames = CountRenames();
    ASSERT_EQ(renames, 8);
    const struct {
        const char* name;
        std::string content;
    } rewrites[] = {{"longer", "new c.txt, and what the game added"}, {"of the same length", "NEW C.TXT"}};
    for (const auto& rewrite : rewrites) {
        // Killed before the rename of b.txt's parked old file: c.txt is in
        // place by then.
        for (int at : {5, 7}) {
            SCOPED_TRACE(testing::Message() << "rewritten " << rewrite.name << ", killed before rename " << at);
            Build();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(CommitKilledAt(at));
            ASSERT_EQ(Read("Game/c.txt"), "new c.txt");
            ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/c.txt"), rewrite.content));
            const ResultList results = Recover();
            Tree expected = NewTree();
            expected["c.txt"] = rewrite.content;
            EXPECT_EQ(Outcome(expected), "new");
            EXPECT_TRUE(Says(results, Result::MESSAGE, "has been completed")) << MergeAll(results).GetMessage();
            EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
            EXPECT_TRUE(Journals().empty());
        }
    }
}

// Where statx is refused the identities are taken without birth times, and
// a journal written with them is read back where statx works again (and
// the other way round).
TEST_F(CommitRecoveryTest, IdentitiesWithoutBirthTimesWhereStatxIsRefused)
{
    const int renames = CountRenames();
    const struct {
        bool refusedAtCommit;
        bool refusedAtStart;
    } rows[] = {{true, true}, {true, false}, {false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "statx refused at the commit " << row.refusedAtCommit << ", at the start "
                                        << row.refusedAtStart);
        CommitDisk::RefuseStatx(row.refusedAtCommit);
        Build();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(CommitKilledAt(renames / 2));
        CommitDisk::RefuseStatx(row.refusedAtStart);
        const ResultList results = Recover();
        CommitDisk::RefuseStatx(false);
        EXPECT_EQ(Outcome(NewTree()), "new");
        EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
        EXPECT_TRUE(Journals().empty());
    }
}

// --- the next start, after what happened meanwhile -------------------------------------------

// Every regular file below the folder whose name ends in ".temp", as a
// person clearing what looks like litter would delete them.
void DeleteWorkingFiles(const std::string& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() > 5 && name.compare(name.size() - 5, 5, ".temp") == 0)
            files.push_back(entry.path());
    }
    for (const auto& file : files)
        std::filesystem::remove(file);
}

std::string g_journals;
bool g_stateFull = false;
bool g_renamesFail = false;

int FailWhileStateFull(const char* path)
{
    return g_stateFull && std::string(path).rfind(g_journals, 0) == 0 ? ENOSPC : 0;
}

int FailGameRenames(bool, const char* from, const char*)
{
    return g_renamesFail && std::string(from).rfind(g_game, 0) == 0 ? EIO : 0;
}

TEST_F(CommitRecoveryTest, WhateverHappenedMeanwhileTheNextStartNeverLosesAndNeverMixesSilently)
{
    const int renames = CountRenames();
    ASSERT_EQ(renames, 8);
    g_journals = m_state.Folder();
    // kept: the journal stays, with a warning, until the person mends it;
    // keptOrOld: that, or undone at once where undoing needs no rename;
    // gone: the install folder is no longer on its file system (deleted or
    // moved): said once, the journal settled, what was moved untouched.
    enum class Expect { oldOrNew, old, newer, kept, keptOrOld, gone };
    struct Row {
        const char* name;
        int from;                       // the first kill point it applies to
        std::function<void()> change;   // after the kill, before the next start
        Expect expected;
        std::string named;              // a kept journal's message names it
        std::function<void()> mend;     // what the person then does, before a start that sets it right
    };
    const std::string away = Disk("Game-away");
    // The folder that holds the new folder's files (its working name until
    // its rename) swapped for a link to a copy of it, a victim that must
    // not change.
    std::string linked;
    Tree victim;
    const auto swapForLink = [&] {
        linked = Disk(std::filesystem::exists(Disk("Game/New.temp")) ? "Game/New.temp" : "Game/New");
        std::filesystem::remove_all(Disk("victim"));
        std::filesystem::remove_all(Disk("moved"));
        std::filesystem::copy(linked, Disk("victim"), std::filesystem::copy_options::recursive);
        std::filesystem::rename(linked, Disk("moved"));
        std::filesystem::create_directory_symlink(Disk("victim"), linked);
        victim = Snapshot(Disk("victim"));
    };
    const auto putBack = [&] {
        EXPECT_EQ(Snapshot(Disk("victim")), victim);
        std::filesystem::remove(linked);
        std::filesystem::rename(Disk("moved"), linked);
        std::filesystem::remove_all(Disk("victim"));
    };
    const std::vector<Row> rows = {
        {"nothing", 1, [] {}, Expect::oldOrNew, "", nullptr},
        {"the install folder moved away on its file system", 1,
         [&] { std::filesystem::rename(Disk("Game"), away); }, Expect::gone, Slash("Game"), nullptr},
        {"the working files deleted by hand", 1, [&] { DeleteWorkingFiles(Disk("Game")); }, Expect::old, "", nullptr},
        {"a committed file rewritten", 5, [&] { ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/c.txt"), "the game's c")); },
         Expect::newer, "", nullptr},
        {"a final name retaken", 5,
         [&] {
             std::filesystem::remove(Disk("Game/c.txt"));
             ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/c.txt"), "someone's c"));
         },
         Expect::kept, Slash("Game/c.txt"), [&] { std::filesystem::remove(Disk("Game/c.txt")); }},
        {"the state folder full", 1, [] { g_stateFull = true; }, Expect::kept, "", [] { g_stateFull = false; }},
        {"no rename of the folder can be made", 1, [] { g_renamesFail = true; }, Expect::keptOrOld, "",
         [] { g_renamesFail = false; }},
        {"a folder on the way swapped for a link", 1, swapForLink, Expect::kept,
         "\"" + Slash("Game/New"), putBack},
    };
    for (int at = 1; at <= renames; ++at) {
        for (const Row& row : rows) {
            if (at < row.from)
                continue;
            SCOPED_TRACE(testing::Message() << "killed before rename " << at << ", then " << row.name);
            g_stateFull = false;
            g_renamesFail = false;
            Build();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(CommitKilledAt(at));
            row.change();
            ASSERT_FALSE(HasFatalFailure());
            FaultShim::SetWriteHook(&FailWhileStateFull);
            FaultShim::SetRenameHook(&FailGameRenames);
            const auto before = Snapshot(Disk());
            ResultList results = Recover();
            FaultShim::SetWriteHook(nullptr);
            FaultShim::SetRenameHook(nullptr);
            if (row.expected == Expect::gone) {
                ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
                EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
                EXPECT_NE(results[0].GetMessage().find(row.named + "/ is no longer on its disk (it was deleted or moved)"),
                          std::string::npos)
                    << results[0].GetMessage();
                EXPECT_TRUE(Journals().empty());
                EXPECT_EQ(Snapshot(Disk()), before);
                EXPECT_TRUE(Recover().empty());
                std::filesystem::remove_all(away);
                continue;
            }
            Tree expectedNew = NewTree();
            if (row.expected == Expect::newer)
                expectedNew["c.txt"] = "the game's c";
            const bool kept = row.expected == Expect::kept ||
                              (row.expected == Expect::keptOrOld &&
                               !(results.size() == 1 && results[0].GetMessage().find("has been undone") != std::string::npos));
            if (kept) {
                // Nothing that cannot be undone (every content is still
                // somewhere), the journal kept, and one warning that says
                // why, naming the path where it is known.
                ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
                EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
                EXPECT_NE(results[0].GetMessage().find("could not be set right"), std::string::npos)
                    << results[0].GetMessage();
                EXPECT_NE(results[0].GetMessage().find(row.named), std::string::npos) << results[0].GetMessage();
                EXPECT_EQ(Journals().size(), 1u);
                std::multiset<std::string> contents;
                for (const auto& [path, content] : Snapshot(Disk()))
                    contents.insert(content);
                for (const auto& [path, content] : before) {
                    if (content != "<dir>" && contents.count(content) == 0)
                        ADD_FAILURE() << path << ": \"" << content << "\" is gone";
                }
                g_stateFull = false;
                g_renamesFail = false;
                if (row.mend)
                    row.mend();
                results = Recover();
            }
            const std::string outcome = Outcome(expectedNew);
            if (row.expected == Expect::old) {
                EXPECT_EQ(outcome, "old");
            }
            if (row.expected == Expect::newer) {
                EXPECT_EQ(outcome, "new");
            }
            EXPECT_TRUE(Journals().empty());
            // One message, and a true one.
            ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
            EXPECT_EQ(results[0].GetSeverity(), Result::MESSAGE) << results[0].GetMessage();
            EXPECT_NE(results[0].GetMessage().find(outcome == "new" ? "has been completed" : "has been undone"),
                      std::string::npos)
                << results[0].GetMessage();
        }
    }
}

// Links planted between the kill and the next start, at every folder on the
// way, at every working file and at the final and parked names (also those
// not taken yet), each to a copy of what was there (a victim that must not
// change) or dangling. Nothing is followed, nothing is lost, the link stays
// as it is (it is not the install's), and the one message is true: either
// the install is set right around the link (wholly old or wholly new but
// for it), or the journal stays with a warning that names where the link
// stands, and once the person has put back what was there the next start
// sets it right.
TEST_F(CommitRecoveryTest, ALinkPlantedBeforeTheNextStartIsNeverFollowed)
{
    namespace fs = std::filesystem;
    const int renames = CountRenames();
    // What the victim holds (a folder, a file, or nothing).
    const auto victimNow = [&]() {
        const std::string victim = Disk("victim");
        if (fs::is_directory(fs::symlink_status(victim)))
            return Snapshot(victim);
        return fs::exists(fs::symlink_status(victim)) ? Tree{{"", Tarvolin::Test::ReadFile(victim)}} : Tree();
    };
    for (int at = 1; at <= renames; ++at) {
        // The names at this kill point, and the parked names still free.
        Build();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(CommitKilledAt(at));
        std::set<std::string> names = {"a.txt.Trash", "b.txt.Trash"};
        for (const auto& entry : fs::recursive_directory_iterator(Disk("Game")))
            names.insert(fs::relative(entry.path(), Disk("Game")).string());
        Recover();
        for (const std::string& name : names) {
            for (const bool dangling : {false, true}) {
                SCOPED_TRACE(testing::Message() << "killed before rename " << at << ", then a link at " << name
                                                << (dangling ? " that leads nowhere" : ""));
                Build();
                ASSERT_FALSE(HasFatalFailure());
                ASSERT_TRUE(CommitKilledAt(at));
                const std::string link = Disk("Game/" + name);
                const std::string target = Disk("victim");
                fs::remove_all(target);
                fs::remove_all(Disk("moved"));
                const bool there = fs::exists(fs::symlink_status(link));
                if (!dangling && there) {
                    fs::copy(link, target, fs::copy_options::recursive);
                } else if (!dangling) {
                    ASSERT_TRUE(Tarvolin::Test::WriteFile(target, "the victim's"));
                }
                const Tree victim = victimNow();
                if (there)
                    fs::rename(link, Disk("moved"));
                fs::create_symlink(target, link);
                const Tree before = Snapshot(Disk());

                ResultList results = Recover();
                EXPECT_EQ(victimNow(), victim);
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_EQ(fs::is_symlink(link) ? fs::read_symlink(link).string() : "", target);
                std::multiset<std::string> contents;
                for (const auto& [path, content] : Snapshot(Disk()))
                    contents.insert(content);
                ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
                const std::string message = results[0].GetMessage();
                // The link, and the folders on the way to it, left aside.
                const auto apartFromTheLink = [&](Tree tree) {
                    for (fs::path at = name; !at.empty(); at = at.parent_path())
                        tree.erase(at.string());
                    return tree;
                };
                if (Journals().empty() || message.find("could not be set right") == std::string::npos) {
                    // Set right around the link (what the link keeps from
                    // going is left for the next start).
                    const Tree tree = apartFromTheLink(Snapshot(Disk("Game")));
                    EXPECT_TRUE(tree == apartFromTheLink(m_old) || tree == apartFromTheLink(NewTree())) << message;
                    EXPECT_EQ(results[0].GetSeverity(), Journals().empty() ? Result::MESSAGE : Result::WARNING)
                        << message;
                } else {
                    // Nothing that cannot be undone.
                    for (const auto& [path, content] : before) {
                        if (content != "<dir>" && content.rfind("<link:", 0) != 0 && contents.count(content) == 0)
                            ADD_FAILURE() << path << ": \"" << content << "\" is gone";
                    }
                    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING) << message;
                }
                if (Journals().empty())
                    continue;
                // The journal kept: the warning names the link, or the
                // folder that holds it; a link in place of a folder as a
                // link that is not followed.
                const std::string where = fs::path(name).parent_path().empty()
                                              ? Slash("Game/" + name)
                                              : Slash("Game/" + fs::path(name).parent_path().string());
                EXPECT_NE(message.find(where), std::string::npos) << message;
                if (fs::is_directory(Disk("moved"))) {
                    EXPECT_NE(message.find("\"" + link + "\" is a symbolic link"), std::string::npos) << message;
                }
                // The person puts back what was there.
                fs::remove(link);
                if (there)
                    fs::rename(Disk("moved"), link);
                results = Recover();
                const std::string outcome = Outcome(NewTree());
                EXPECT_TRUE(outcome == "old" || outcome == "new");
                EXPECT_TRUE(Journals().empty());
                ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
                EXPECT_EQ(results[0].GetSeverity(), Result::MESSAGE) << results[0].GetMessage();
            }
        }
    }
    std::filesystem::remove_all(Disk("victim"));
    std::filesystem::remove_all(Disk("moved"));
}

// The next start killed too, before each rename and removal of its own:
// the start after it still ends wholly old or wholly new, and says so.
int g_recoveryKillAt = 0;
std::atomic<int> g_recoveryCalls{0};

int KillRecoveryAtRename(bool, const char* from, const char*)
{
    if (std::string(from).rfind(g_game, 0) == 0 && g_recoveryCalls.fetch_add(1) + 1 == g_recoveryKillAt)
        raise(SIGKILL);
    return 0;
}

int KillRecoveryAtRemoval(const char* path)
{
    if (std::string(path).rfind(g_game, 0) == 0 && g_recoveryCalls.fetch_add(1) + 1 == g_recoveryKillAt)
        raise(SIGKILL);
    return 0;
}

TEST_F(CommitRecoveryTest, ANextStartKilledTooIsSetRightByTheOneAfterIt)
{
    const int renames = CountRenames();
    for (int at = 1; at <= renames; ++at) {
        for (int kill = 1; kill <= 6; ++kill) {
            SCOPED_TRACE(testing::Message() << "the commit killed before rename " << at << ", the next start before its "
                                            << kill << "th rename or removal");
            Build();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(CommitKilledAt(at));
            ::ConflictManager.ReleaseJournals();
            g_recoveryKillAt = kill;
            const pid_t child = fork();
            if (child == 0) {
                g_recoveryCalls = 0;
                FaultShim::SetRenameHook(&KillRecoveryAtRename);
                FaultShim::SetUnlinkHook(&KillRecoveryAtRemoval);
                FaultShim::SetRmdirHook(&KillRecoveryAtRemoval);
                CommitJournal::RecoverInterruptedCommits(::ConflictManager.RetryingOperations());
                _exit(0);
            }
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            const ResultList results = Recover();
            const std::string outcome = Outcome(NewTree());
            EXPECT_TRUE(outcome == "old" || outcome == "new");
            EXPECT_TRUE(Journals().empty());
            EXPECT_FALSE(ContainsFailure(results));
            for (const Result& result : results) {
                EXPECT_EQ(result.GetMessage().find("could not be set right"), std::string::npos) << result.GetMessage();
                if (result.GetMessage().find("has been completed") != std::string::npos) {
                    EXPECT_EQ(outcome, "new");
                }
                if (result.GetMessage().find("has been undone") != std::string::npos) {
                    EXPECT_EQ(outcome, "old");
                }
            }
        }
    }
}

// Past the point of no return (the old contents are being deleted) the next
// start only goes forward, even from a journal that does not know that an
// optional object was skipped: it never moves a new file off its name once
// the old one may be gone.
int g_removalsSeen = 0;

int KillAtFirstParkedRemoval(const char* path)
{
    if (std::string(path).find(".Trash") != std::string::npos && ++g_removalsSeen == 1)
        raise(SIGKILL);
    return 0;
}

int FailOptionalRename(bool, const char* from, const char*)
{
    return std::string(from).find("/opt.txt.temp") != std::string::npos ? EIO : 0;
}

TEST_F(CommitRecoveryTest, PastThePointOfNoReturnTheNextStartOnlyGoesForward)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/a.txt", "old a");
    MakeFile("Game/b.txt", "old b");
    MakeFile("Game/opt.txt", "old opt");
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/b.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/opt.txt"), m_info, m_replace, true), Result());
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
    for (const char* file : {"a.txt", "b.txt", "opt.txt"})
        WriteWorking(1, std::string("Game/") + file, std::string("new ") + file);
    const pid_t child = fork();
    if (child == 0) {
        g_removalsSeen = 0;
        FaultShim::SetRenameHook(&FailOptionalRename);
        FaultShim::SetUnlinkHook(&KillAtFirstParkedRemoval);
        ResultList childErrors;
        manager.ResolveConflicts(childErrors);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The journal as if the record of the skip had been lost.
    manager.ReleaseJournals();
    const std::vector<std::string> journals = Journals();
    ASSERT_EQ(journals.size(), 1u);
    const std::string journal = m_state.Path(journals[0]);
    CommitJournal::Plan plan;
    ASSERT_TRUE(CommitJournal::Parse(Tarvolin::Test::ReadFile(journal), &plan));
    for (CommitJournal::Step& step : plan.steps)
        step.skipped = false;
    ASSERT_TRUE(Tarvolin::Test::WriteFile(journal, CommitJournal::Format(plan)));

    const ResultList results = Recover();
    const Tree tree = Snapshot(Disk("Game"));
    EXPECT_EQ(tree.at("a.txt"), "new a.txt");
    EXPECT_EQ(tree.at("b.txt"), "new b.txt");
    // The optional file keeps its old content, and its new one stays for
    // nothing: neither is lost.
    EXPECT_EQ(tree.count("opt.txt") ? tree.at("opt.txt") : tree.at("opt.txt.temp"),
              tree.count("opt.txt") ? "old opt" : "new opt.txt");
    for (const auto& [path, content] : tree)
        EXPECT_EQ(path.find(".Trash"), std::string::npos) << path;
    EXPECT_FALSE(std::any_of(results.begin(), results.end(), [](const Result& result) {
        return result.GetMessage().find("undone") != std::string::npos;
    })) << MergeAll(results).GetMessage();
}

} // namespace

// --- what reached the disk, and what can be reached ------------------------------------------

namespace {

// The Build install's commit in a child, killed at its first removal of a
// parked old object: every rename made, the point of no return on record.
bool CommitKilledPastThePointOfNoReturn()
{
    const pid_t child = fork();
    if (child == 0) {
        g_removalsSeen = 0;
        FaultShim::SetUnlinkHook(&KillAtFirstParkedRemoval);
        ResultList errors;
        ::ConflictManager.ResolveConflicts(errors);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> g_events;

int NoteUnlink(const char* path)
{
    g_events.push_back(std::string("unlink ") + path);
    return 0;
}

int NoteSync(const char* path)
{
    g_events.push_back(std::string("sync ") + path);
    return 0;
}

} // namespace

// The renames reach the disk in their order only within one file system: a
// power cut can keep later renames (on the product's disk) and lose an
// earlier one (a settings file on another disk), and the point of no return
// with it. The next start finishes the commit from where each rename
// stands, the one not made among those made.
TEST_F(CommitRecoveryTest, RenamesThatReachedTheDiskOutOfOrderAreFinishedWhereTheyStand)
{
    Build();
    ASSERT_TRUE(CommitKilledPastThePointOfNoReturn());
    ::ConflictManager.ReleaseJournals();
    const std::vector<std::string> journals = Journals();
    ASSERT_EQ(journals.size(), 1u);
    const std::string journal = m_state.Path(journals[0]);
    CommitJournal::Plan plan;
    ASSERT_TRUE(CommitJournal::Parse(Tarvolin::Test::ReadFile(journal), &plan));
    ASSERT_EQ(plan.phase, CommitJournal::Phase::forward);
    // The first replacement's renames (and the record of the point of no
    // return) lost, those after it kept.
    plan.phase = CommitJournal::Phase::commit;
    ASSERT_TRUE(Tarvolin::Test::WriteFile(journal, CommitJournal::Format(plan)));
    const auto first = std::find_if(plan.steps.begin(), plan.steps.end(),
                                    [](const CommitJournal::Step& step) { return !step.trash.empty(); });
    ASSERT_NE(first, plan.steps.end());
    ASSERT_NE(first + 1, plan.steps.end());
    ASSERT_EQ(rename(BackslashesToSlashes(first->final).c_str(), BackslashesToSlashes(first->working).c_str()), 0);
    ASSERT_EQ(rename(BackslashesToSlashes(first->trash).c_str(), BackslashesToSlashes(first->final).c_str()), 0);

    const ResultList results = Recover();
    EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
    EXPECT_TRUE(Says(results, Result::MESSAGE, "has been completed")) << MergeAll(results).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), NewTree());
    EXPECT_TRUE(Journals().empty());
}

// An install folder whose disk is not there at the next start (an empty
// folder at its place, as a mount point is) after the point of no return:
// nothing is decided, the journal stays with a warning that names the
// folder, and once the folder is back the install is finished, nothing of
// the older one left behind.
TEST_F(CommitRecoveryTest, AnInstallFolderAwayPastThePointOfNoReturnKeepsTheJournalUntilItIsBack)
{
    Build();
    ASSERT_TRUE(CommitKilledPastThePointOfNoReturn());
    ASSERT_EQ(rename(Disk("Game").c_str(), Disk("Game away").c_str()), 0);
    MakeFolder("Game");
    const Tree away = Snapshot(Disk("Game away"));
    const ResultList results = Recover();
    ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
    // Its file system is there: the folder in its place is another one.
    EXPECT_TRUE(Says(results, Result::WARNING, "nothing of the install is in " + Slash("Game") + "/ any more"))
        << MergeAll(results).GetMessage();
    EXPECT_EQ(Journals().size(), 1u);
    EXPECT_TRUE(Snapshot(Disk("Game")).empty());
    EXPECT_EQ(Snapshot(Disk("Game away")), away);

    ASSERT_EQ(rmdir(Disk("Game").c_str()), 0);
    ASSERT_EQ(rename(Disk("Game away").c_str(), Disk("Game").c_str()), 0);
    const ResultList back = Recover();
    EXPECT_TRUE(Says(back, Result::MESSAGE, "has been completed")) << MergeAll(back).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), NewTree());
    EXPECT_TRUE(Journals().empty());
}

// An undo removes the working objects, and only once that is on the disk
// (a sync of the file system that holds them) does the journal that names
// them go, so that a power cut leaves the journal or nothing of the run:
// the run's own undo, and the next start's of a journal of the staging.
TEST_F(CommitRecoveryTest, WhatAnUndoRemovedIsOnTheDiskBeforeItsJournalGoes)
{
    for (const bool nextStart : {false, true}) {
        SCOPED_TRACE(nextStart ? "the next start" : "the run's own undo");
        Build();
        const std::string journal = ::ConflictManager.GetJournalPath();
        ASSERT_FALSE(journal.empty());
        g_events.clear();
        FaultShim::SetSyncPathHook(&NoteSync);
        FaultShim::SetUnlinkHook(&NoteUnlink);
        ResultList errors;
        if (nextStart)
            Recover();
        else
            ::ConflictManager.UncreateAllObjects(errors);
        FaultShim::SetSyncPathHook(nullptr);
        FaultShim::SetUnlinkHook(nullptr);
        EXPECT_EQ(Snapshot(Disk("Game")), m_old);
        const auto gone = std::find(g_events.begin(), g_events.end(), "unlink " + journal);
        ASSERT_NE(gone, g_events.end()) << ::testing::PrintToString(g_events);
        const auto synced = std::find_if(g_events.begin(), gone, [&](const std::string& event) {
            return event.rfind("sync " + Disk("Game"), 0) == 0;
        });
        EXPECT_NE(synced, gone) << ::testing::PrintToString(g_events);
        const auto lastWorking = std::find_if(g_events.rbegin(), g_events.rend(), [&](const std::string& event) {
            return event.rfind("unlink " + Disk("Game"), 0) == 0;
        });
        ASSERT_NE(lastWorking, g_events.rend());
        EXPECT_LT(lastWorking.base() - g_events.begin(), synced - g_events.begin() + 1)
            << ::testing::PrintToString(g_events);
    }
}
