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
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitDisk.h"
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

} // namespace
