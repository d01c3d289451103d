// A commit under failure: a rename, unlink or rmdir made to fail at each step
// of a commit in turn (through the fault shim), and a commit of 2,000 files
// in a child process killed at random points, after which this process plays
// the next start and settles the journal. Every run must end fully committed
// or fully rolled back, with the user's old files whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

// --- faults by step -----------------------------------------------------------------------------

// Renames are counted by distinct (from, to) pair and removals by distinct
// path, in the order first seen; the step numbered g_failAt fails every time
// it is tried, so its retries fail too. Only the game's files count (the
// journals are not the game's).
std::vector<std::pair<std::string, std::string>> g_renames;
std::vector<std::string> g_removals;
int g_renameFailAt = 0;
int g_removalFailAt = 0;
std::string g_journals;

bool IsJournal(const char* path) { return std::string(path).compare(0, g_journals.size(), g_journals) == 0; }

int CountedRename(bool, const char* from, const char* to)
{
    if (IsJournal(from))
        return 0;
    const std::pair<std::string, std::string> pair(from, to);
    auto found = std::find(g_renames.begin(), g_renames.end(), pair);
    if (found == g_renames.end())
        found = g_renames.insert(g_renames.end(), pair);
    return static_cast<int>(found - g_renames.begin()) + 1 == g_renameFailAt ? EIO : 0;
}

int CountedRemoval(const char* path)
{
    if (IsJournal(path))
        return 0;
    auto found = std::find(g_removals.begin(), g_removals.end(), path);
    if (found == g_removals.end())
        found = g_removals.insert(g_removals.end(), path);
    return static_cast<int>(found - g_removals.begin()) + 1 == g_removalFailAt ? EIO : 0;
}

void ArmCounting(int renameAt, int removalAt)
{
    g_renames.clear();
    g_removals.clear();
    g_renameFailAt = renameAt;
    g_removalFailAt = removalAt;
    FaultShim::SetRenameHook(&CountedRename);
    FaultShim::SetUnlinkHook(&CountedRemoval);
    FaultShim::SetRmdirHook(&CountedRemoval);
}

void Disarm()
{
    FaultShim::SetRenameHook(nullptr);
    FaultShim::SetUnlinkHook(nullptr);
    FaultShim::SetRmdirHook(nullptr);
}

class ConflictFaultTest : public ConflictFixture {
protected:
    // New contents: what pass p writes for a file.
    static std::string NewContent(const std::string& file, uint32_t pass)
    {
        return "new " + file + " p" + std::to_string(pass);
    }

    // An install over an existing game in <base>: new, replaced and removed
    // files and folders, a file that becomes a folder and a folder that
    // becomes a file, over two passes.
    void Build(const std::string& base)
    {
        Manager& manager = ::ConflictManager;
        manager.Reset();
        const std::string g = base + "/Game/";
        MakeFile(g + "keep.txt", "old keep");
        MakeFile(g + "r1.txt", "old r1");
        MakeFile(g + "r2.txt", "old r2");
        MakeFile(g + "gone.txt", "old gone");
        MakeFile(g + "Old/o1.txt", "old o1");
        MakeFile(g + "Old/Sub/o2.txt", "old o2");
        MakeFile(g + "FileToFolder", "old ftf");
        MakeFile(g + "FolderToFile/f.txt", "old f");
        auto add = [&](uint32_t pass, const std::string& file) {
            ASSERT_LE(manager.AddFile(pass, Key(g + file), m_info, m_replace, false).GetSeverity(), Result::WARNING)
                << file;
            m_written.emplace_back(pass, g + file);
        };
        add(1, "New/n1.txt");
        add(1, "New/n2.txt");
        add(1, "r1.txt");
        add(1, "r2.txt");
        add(1, "n3.txt");
        ASSERT_EQ(manager.DeleteFile(1, Key(g + "gone.txt")), Result());
        ASSERT_EQ(manager.DeleteFolder(1, Key(g + "Old")), Result());
        ASSERT_EQ(manager.DeleteFile(1, Key(g + "FileToFolder")), Result());
        ASSERT_EQ(manager.AddFolder(1, Key(g + "FileToFolder"), m_info, m_replace, false), Result());
        add(1, "FileToFolder/inside.txt");
        ASSERT_EQ(manager.DeleteFolder(1, Key(g + "FolderToFile")), Result());
        add(1, "FolderToFile");
        add(2, "New/n1.txt");
        add(2, "p2.txt");
        add(2, "r2.txt");
        m_before = Snapshot(Disk(base));
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        for (const auto& [pass, file] : m_written)
            WriteWorking(pass, file, NewContent(file.substr(g.size()), pass));
        m_written.clear();
    }

    std::vector<std::pair<uint32_t, std::string>> m_written;
    // The tree before the objects were created.
    std::map<std::string, std::string> m_before;
};

TEST_F(ConflictFaultTest, EveryRunEndsFullyCommittedOrFullyRolledBack)
{
    Manager& manager = ::ConflictManager;
    g_journals = m_state.Folder() + "/";
    // A reference run without faults counts the steps.
    Build("reference");
    ASSERT_FALSE(HasFatalFailure());
    const auto original = m_before;
    ArmCounting(0, 0);
    ResultList errors;
    ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    Disarm();
    ASSERT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    manager.RemoveLeftovers();
    EXPECT_TRUE(Journals().empty());
    const auto committed = Snapshot(Disk("reference"));
    const size_t renames = g_renames.size();
    const size_t removals = g_removals.size();
    ASSERT_GE(renames, 14u);
    ASSERT_GE(removals, 10u);
    EXPECT_EQ(committed.at("Game/New/n1.txt"), "new New/n1.txt p2");
    EXPECT_EQ(committed.at("Game/r2.txt"), "new r2.txt p2");
    EXPECT_EQ(committed.at("Game/keep.txt"), "old keep");
    EXPECT_EQ(committed.count("Game/Old"), 0u);

    std::set<std::string> contents; // every whole content, old or new
    for (const auto& item : original)
        contents.insert(item.second);
    for (const auto& item : committed)
        contents.insert(item.second);
    contents.insert("new r2.txt p1");
    contents.insert("new New/n1.txt p1");

    // A failed rename: the commit is undone; the undo then removes what the
    // install made, and the game is exactly as it was.
    for (size_t step = 1; step <= renames; ++step) {
        const std::string base = "rename" + std::to_string(step);
        Build(base);
        ASSERT_FALSE(HasFatalFailure());
        ArmCounting(static_cast<int>(step), 0);
        errors.clear();
        const bool done = manager.ResolveConflicts(errors);
        Disarm();
        const std::string failed = g_renames.size() >= step ? g_renames[step - 1].first : "?";
        SCOPED_TRACE(testing::Message() << "rename " << step << " of " << renames << " fails: " << failed
                                        << " -> rolled back");
        EXPECT_FALSE(done);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
        EXPECT_NE(errors[0].GetMessage().find("(ConflictManager::ResolveConflicts/"), std::string::npos)
            << errors[0].GetMessage();
        EXPECT_EQ(errors.size(), 1u) << MergeAll(errors).GetMessage();
        EXPECT_FALSE(ContainsFailure(ResultList(errors.begin() + 1, errors.end())));
        errors.clear();
        manager.UncreateAllObjects(errors);
        EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
        EXPECT_EQ(Snapshot(Disk(base)), m_before);
        EXPECT_EQ(m_before, original);
        // Settled: the journal is gone.
        EXPECT_EQ(manager.GetJournalPath(), "");
        EXPECT_TRUE(Journals().empty());
        std::printf("rename %zu (%s): rolled back\n", step, failed.substr(Disk(base).size()).c_str());
    }

    // A removal that fails: the commit stands; what could not be deleted is
    // old or intermediate content, whole, and reported.
    for (size_t step = 1; step <= removals; ++step) {
        const std::string base = "removal" + std::to_string(step);
        Build(base);
        ASSERT_FALSE(HasFatalFailure());
        ArmCounting(0, static_cast<int>(step));
        errors.clear();
        const bool done = manager.ResolveConflicts(errors);
        Disarm();
        const std::string failed = g_removals.size() >= step ? g_removals[step - 1] : "?";
        SCOPED_TRACE(testing::Message() << "removal " << step << " of " << removals << " fails: " << failed
                                        << " -> committed");
        EXPECT_TRUE(done);
        ASSERT_FALSE(errors.empty());
        for (const Result& result : errors) {
            EXPECT_EQ(result.GetSeverity(), Result::ERROR);
            EXPECT_NE(result.GetMessage().find("(ConflictManager::RemoveObjects)"), std::string::npos)
                << result.GetMessage();
        }
        const auto tree = Snapshot(Disk(base));
        for (const auto& [path, content] : committed) {
            const auto found = tree.find(path);
            ASSERT_NE(found, tree.end()) << path;
            EXPECT_EQ(found->second, content) << path;
        }
        for (const auto& [path, content] : tree) {
            if (committed.count(path) == 0) {
                EXPECT_TRUE(contents.count(content) == 1) << path << ": " << content;
            }
        }
        std::printf("removal %zu (%s): committed, %zu left and reported\n", step,
                    failed.substr(Disk(base).size()).c_str(), tree.size() - committed.size());
        // The clean-up takes what is left, and only that.
        manager.RemoveLeftovers();
        EXPECT_EQ(Snapshot(Disk(base)), committed);
        EXPECT_TRUE(Journals().empty());
    }
}

// --- a commit killed ------------------------------------------------------------------------------

// Set in the child before its commit starts; the removals of a large tree
// run on several threads, so the count is atomic.
int g_killAt = 0;
std::atomic<int> g_seen{0};

int KillAtRename(bool, const char*, const char*)
{
    if (g_seen.fetch_add(1) + 1 == g_killAt)
        raise(SIGKILL);
    return 0;
}

int KillAtRemoval(const char*)
{
    if (g_seen.fetch_add(1) + 1 == g_killAt)
        raise(SIGKILL);
    return 0;
}

class ConflictKillTest : public ConflictFixture {
protected:
    static constexpr int k_files = 2000;
    static constexpr int k_replaced = 1000;
    static constexpr int k_folders = 10;

    static std::string Name(int i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "D%d/f%04d.dat", i % k_folders, i);
        return name;
    }
    static std::string OldContent(int i) { return "old " + std::to_string(i) + std::string(200, 'o'); }
    static std::string NewContent(int i) { return "new " + std::to_string(i) + std::string(300, 'n'); }

    void Build(const std::string& base)
    {
        Manager& manager = ::ConflictManager;
        manager.Reset();
        for (int d = 0; d < k_folders; ++d)
            MakeFolder(base + "/D" + std::to_string(d));
        for (int i = 0; i < k_replaced; ++i)
            MakeFile(base + "/" + Name(i), OldContent(i));
        for (int i = 0; i < k_files; ++i) {
            ASSERT_EQ(manager.AddFile(1, Key(base + "/" + Name(i)), m_info, m_replace, false), Result()) << i;
        }
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        for (int i = 0; i < k_files; ++i)
            WriteWorking(1, base + "/" + Name(i), NewContent(i));
    }

    // Runs the commit in a child; hook 0 none, 1 kill at a rename, 2 kill at
    // a removal (count given). Kills it after delay when that is not
    // negative. Answers the wait status.
    int CommitInChild(int hook, int count, std::chrono::microseconds delay)
    {
        const pid_t child = fork();
        if (child == 0) {
            g_seen = 0;
            g_killAt = count;
            if (hook == 1)
                FaultShim::SetRenameHook(&KillAtRename);
            if (hook == 2)
                FaultShim::SetUnlinkHook(&KillAtRemoval);
            ResultList errors;
            const bool done = ::ConflictManager.ResolveConflicts(errors);
            _exit(done && errors.empty() ? 0 : 1);
        }
        EXPECT_GT(child, 0);
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            kill(child, SIGKILL);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // After the next start (the journal settled) the game is wholly old or
    // wholly new: every file holds its whole old or whole new content, all
    // of one kind, and nothing else is in the folders. Answers which.
    std::string Check(const std::string& base)
    {
        int olds = 0, news = 0;
        std::vector<size_t> expectedEntries(k_folders, 0);
        for (int i = 0; i < k_files; ++i) {
            const std::string path = base + "/" + Name(i);
            SCOPED_TRACE(path);
            if (!Exists(path)) {
                EXPECT_GE(i, k_replaced) << "a file the user had is gone";
                ++olds;
                continue;
            }
            ++expectedEntries[i % k_folders];
            const std::string content = Read(path);
            if (content == NewContent(i)) {
                ++news;
            } else {
                EXPECT_TRUE(i < k_replaced && content == OldContent(i)) << content.substr(0, 12);
                ++olds;
            }
        }
        EXPECT_TRUE(olds == 0 || news == 0) << olds << " old and " << news << " new";
        for (int d = 0; d < k_folders; ++d) {
            size_t entries = 0;
            for (const auto& entry : std::filesystem::directory_iterator(Disk(base + "/D" + std::to_string(d))))
                entries += entry.is_regular_file() ? 1 : 1000000;
            EXPECT_EQ(entries, expectedEntries[d]) << "D" << d;
        }
        EXPECT_TRUE(Journals().empty());
        return news != 0 ? "new" : "old";
    }
};

TEST_F(ConflictKillTest, WhereverTheCommitIsKilledTheNextStartMakesItWhollyOldOrWhollyNew)
{
    Build("game");
    ASSERT_FALSE(HasFatalFailure());

    // An uninterrupted run gives the time a commit takes here.
    const auto start = std::chrono::steady_clock::now();
    const int status = CommitInChild(0, 0, std::chrono::microseconds(-1));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(ContainsFailure(Recover()));
    EXPECT_EQ(Check("game"), "new");
    Tarvolin::Test::RemoveTree(Disk("game"));

    std::mt19937 random(20240611);
    struct Run {
        int hook;
        int count;
        std::chrono::microseconds delay;
    };
    const std::chrono::microseconds none(-1);
    std::vector<Run> runs;
    for (int i = 0; i < 5; ++i)
        runs.push_back({0, 0, std::chrono::microseconds(random() % std::max<int64_t>(1, took.count()))});
    // Between two renames (the old file parked, the new not yet in place)...
    for (int i = 0; i < 3; ++i)
        runs.push_back({1, static_cast<int>(1 + random() % (k_replaced * 2 + (k_files - k_replaced))), none});
    // ... and while the old files are being deleted.
    for (int i = 0; i < 2; ++i)
        runs.push_back({2, static_cast<int>(1 + random() % k_replaced), none});

    int killed = 0;
    for (size_t n = 0; n < runs.size(); ++n) {
        const Run& run = runs[n];
        const std::string base = "game" + std::to_string(n);
        Build(base);
        ASSERT_FALSE(HasFatalFailure());
        const int runStatus = CommitInChild(run.hook, run.count, run.delay);
        const bool wasKilled = WIFSIGNALED(runStatus) && WTERMSIG(runStatus) == SIGKILL;
        killed += wasKilled ? 1 : 0;
        SCOPED_TRACE(testing::Message() << "run " << n << (wasKilled ? " killed" : " finished"));
        if (!wasKilled) {
            EXPECT_TRUE(WIFEXITED(runStatus) && WEXITSTATUS(runStatus) == 0) << runStatus;
        }
        const ResultList recovered = Recover();
        EXPECT_FALSE(ContainsFailure(recovered)) << MergeAll(recovered).GetMessage();
        const std::string outcome = Check(base);
        std::printf("run %zu: %s, %s\n", n, wasKilled ? "killed" : "finished", outcome.c_str());
        // Killed among the renames, the commit goes forward: every working
        // file was whole.
        if (wasKilled && run.hook != 0) {
            EXPECT_EQ(outcome, "new");
        }
        Tarvolin::Test::RemoveTree(Disk(base));
    }
    std::printf("commit of %d files takes %lld us; %d of %zu runs killed part-way\n", k_files,
                static_cast<long long>(took.count()), killed, runs.size());
    EXPECT_GE(killed, 5); // the hooked runs always die part-way
}

} // namespace
