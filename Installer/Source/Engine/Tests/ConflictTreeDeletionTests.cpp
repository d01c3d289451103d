// The recursive deletion of a folder tree: the conflict pass takes each
// entry's kind from the folder's listing (also where the file system reports
// no kinds), and the commit removes every object relative to its open
// folder, contents first: a folder of the tree that became a link to another
// place between the two is never followed, and a removal that fails is
// retried on the usual schedule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

using S = Manager::ObjectState;

class ConflictTreeDeletionTest : public ConflictFixture {
protected:
    void TearDown() override
    {
        FaultShim::SetUnknownEntryTypes(false);
        ConflictFixture::TearDown();
    }
    // A tree of files and folders, a link among them, below "Game/Tree".
    void MakeTree()
    {
        MakeFile("Game/Tree/a.txt", "a");
        MakeFile("Game/Tree/Sub/b.txt", "b");
        MakeFile("Game/Tree/Sub/Deeper/c.txt", "c");
        MakeFolder("Game/Tree/Empty");
        MakeFile("Outside/kept.txt", "kept");
        MakeLink("Game/Tree/ToOutside", Disk("Outside"));
    }
    bool Commit(ResultList& errors)
    {
        ResultList created;
        if (!::ConflictManager.CreateAllObjects(created))
            return false;
        return ::ConflictManager.ResolveConflicts(errors);
    }
};

TEST_F(ConflictTreeDeletionTest, TheListingGivesEachKindAndTheCommitRemovesTheTree)
{
    for (const bool unknownTypes : {false, true}) {
        SCOPED_TRACE(unknownTypes ? "the file system reports no kinds" : "kinds from the listing");
        ::ConflictManager.Reset();
        MakeTree();
        FaultShim::SetUnknownEntryTypes(unknownTypes);
        ASSERT_TRUE(::ConflictManager.DeleteFolder(1, Key("Game/Tree")).IsOK());
        FaultShim::SetUnknownEntryTypes(false);
        const struct {
            const char* path;
            uint32_t state;
            bool link;
        } expected[] = {
            {"Game/Tree", S::folderWillBeRemoved, false},
            {"Game/Tree/a.txt", S::fileWillBeRemoved, false},
            {"Game/Tree/Sub", S::folderWillBeRemoved, false},
            {"Game/Tree/Sub/Deeper/c.txt", S::fileWillBeRemoved, false},
            {"Game/Tree/Empty", S::folderWillBeRemoved, false},
            // The link to a folder is removed itself, never walked into.
            {"Game/Tree/ToOutside", S::folderWillBeRemoved, true},
        };
        for (const auto& e : expected) {
            const Manager::ConflictObject* object = Object(e.path);
            ASSERT_NE(object, nullptr) << e.path;
            EXPECT_EQ(object->pass[1].state, e.state) << e.path;
            EXPECT_EQ(object->link, e.link) << e.path;
            EXPECT_FALSE(object->readOnly) << e.path;
        }
        EXPECT_EQ(Object("Game/Tree/ToOutside/kept.txt"), nullptr);

        ResultList errors;
        ASSERT_TRUE(Commit(errors));
        EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
        EXPECT_FALSE(Exists("Game/Tree"));
        EXPECT_EQ(Read("Outside/kept.txt"), "kept");
        EXPECT_EQ(::InstallLog.GetBody(), "");
    }
}

// Between the conflict pass and the commit a folder of the tree is replaced
// by a link to a folder outside it that holds files of the same names: the
// commit removes nothing through the link (those removals fail and are
// reported) and removes the rest.
TEST_F(ConflictTreeDeletionTest, AFolderTurnedIntoALinkIsNotFollowed)
{
    MakeTree();
    ASSERT_TRUE(::ConflictManager.DeleteFolder(1, Key("Game/Tree")).IsOK());
    ResultList created;
    ASSERT_TRUE(::ConflictManager.CreateAllObjects(created));
    MakeFile("Elsewhere/b.txt", "someone's b");
    MakeFile("Elsewhere/Deeper/c.txt", "someone's c");
    Tarvolin::Test::RemoveTree(Disk("Game/Tree/Sub"));
    MakeLink("Game/Tree/Sub", Disk("Elsewhere"));

    ResultList errors;
    EXPECT_TRUE(::ConflictManager.ResolveConflicts(errors));
    EXPECT_EQ(Read("Elsewhere/b.txt"), "someone's b");
    EXPECT_EQ(Read("Elsewhere/Deeper/c.txt"), "someone's c");
    EXPECT_FALSE(Exists("Game/Tree/a.txt"));
    EXPECT_FALSE(Exists("Game/Tree/Empty"));
    ASSERT_FALSE(errors.empty());
    for (const Result& error : errors) {
        EXPECT_EQ(error.GetSeverity(), Result::ERROR);
        EXPECT_NE(error.GetMessage().find("/Game/Tree"), std::string::npos) << error.GetMessage();
    }
}

// A removal the system refuses once is retried after the first pause, and
// the log tells it as the first attempt.
TEST_F(ConflictTreeDeletionTest, ARefusedRemovalIsRetriedOnTheSchedule)
{
    MakeTree();
    ASSERT_TRUE(::ConflictManager.DeleteFolder(1, Key("Game/Tree")).IsOK());
    static std::string s_busy;
    static int s_refusals;
    s_busy = Disk("Game/Tree/Sub/b.txt");
    s_refusals = 1;
    FaultShim::SetUnlinkHook([](const char* path) {
        if (s_busy != path || s_refusals == 0)
            return 0;
        --s_refusals;
        return EBUSY;
    });
    ResultList errors;
    EXPECT_TRUE(Commit(errors));
    FaultShim::SetUnlinkHook(nullptr);
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_FALSE(Exists("Game/Tree"));
    EXPECT_EQ(PretendClock::s_pauses, std::vector<uint32_t>{Manager::k_retryPauseStep});
    // One line, for the one refusal.
    const std::string& log = ::InstallLog.GetBody();
    EXPECT_EQ(log.find("Error deleting " + Key("Game/Tree/Sub/b.txt") + ".  Will retry.  (1 attempt(s)"), 0u) << log;
    EXPECT_EQ(log.find("\r\n"), log.size() - 2) << log;
}

// A file the commit removed that is put back under its name before the
// clean-up after the commit (the same file: another hard link of it): the
// clean-up takes nothing the commit itself deleted for a leftover, so the
// file stays, and the journal goes.
TEST_F(ConflictTreeDeletionTest, WhatTheCommitRemovedIsNoLeftover)
{
    MakeTree();
    ASSERT_EQ(link(Disk("Game/Tree/Sub/b.txt").c_str(), Disk("Outside/b-copy.txt").c_str()), 0);
    ASSERT_TRUE(::ConflictManager.DeleteFolder(1, Key("Game/Tree")).IsOK());
    ResultList errors;
    ASSERT_TRUE(Commit(errors));
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    ASSERT_FALSE(Exists("Game/Tree"));
    const std::string journal = ::ConflictManager.GetJournalPath();
    ASSERT_FALSE(journal.empty());

    MakeFolder("Game/Tree/Sub");
    ASSERT_EQ(link(Disk("Outside/b-copy.txt").c_str(), Disk("Game/Tree/Sub/b.txt").c_str()), 0);
    ::ConflictManager.RemoveLeftovers();
    EXPECT_EQ(Read("Game/Tree/Sub/b.txt"), "b");
    EXPECT_TRUE(::ConflictManager.GetJournalPath().empty());
    struct stat st;
    EXPECT_NE(lstat(journal.c_str(), &st), 0);
}

// Two entries of one folder that differ only in letter case stand for one
// object: refused, whichever kinds they have and wherever they sort among
// the other names, before anything of the tree is marked.
TEST_F(ConflictTreeDeletionTest, NamesThatDifferOnlyInCaseAreRefusedWhateverTheirKinds)
{
    const struct {
        const char* first;
        bool firstIsFolder;
        const char* second;
        bool secondIsFolder;
    } cases[] = {
        {"m.dat", false, "M.DAT", false},
        {"m.dat", false, "M.Dat", true},
        {"M.DAT", true, "m.dat", false},
        {"m", true, "M", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        ::ConflictManager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeTree();
        for (const std::string name : {"a", "z", "l.dat", "n.dat"})
            MakeFile("Game/Tree/Sub/" + name, name);
        const auto make = [this](const char* name, bool folder) {
            if (folder)
                MakeFile(std::string("Game/Tree/Sub/") + name + "/inside.txt", "in");
            else
                MakeFile(std::string("Game/Tree/Sub/") + name, "file");
        };
        make(c.first, c.firstIsFolder);
        make(c.second, c.secondIsFolder);
        const Result result = ::ConflictManager.DeleteFolder(1, Key("Game/Tree"));
        EXPECT_EQ(result.GetSeverity(), Result::ERROR);
        const std::string& message = result.GetMessage();
        EXPECT_NE(message.find("names that differ only in letter case"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("\"") + c.first + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("\"") + c.second + "\""), std::string::npos) << message;
        for (const auto& item : ::ConflictManager.GetObjects()) {
            if (item.second.pass.size() > 1) {
                EXPECT_NE(item.second.pass[1].state, S::fileWillBeRemoved) << item.first;
                EXPECT_NE(item.second.pass[1].state, S::folderWillBeRemoved) << item.first;
            }
        }
    }
}

// The commit of a large tree spreads the identity probes of its plan and the
// removals of its files over several threads. Whatever happens on the way,
// the outcome is the one of the walk on a single thread: the plan in the
// journal, the messages and the log lines in the same order, the same
// objects left on the disk.
class ConflictParallelDeletionTest : public ConflictTreeDeletionTest {
protected:
    void TearDown() override
    {
        Manager::SetParallelism(Manager::Parallelism());
        ConflictTreeDeletionTest::TearDown();
    }
    // Five subtrees of "Game/Tree", each of four folders of 30 files (600
    // files: several chunks of work for every worker), a link to a folder
    // outside and a file at the top.
    void MakeWideTree()
    {
        for (int top = 0; top < 5; ++top) {
            for (int folder = 0; folder < 4; ++folder) {
                const std::string base = "Game/Tree/Top" + std::to_string(top) + "/Mid" + std::to_string(folder) + "/";
                for (int file = 0; file < 30; ++file)
                    MakeFile(base + "f" + std::to_string(file) + ".dat", "x");
            }
        }
        MakeFile("Game/Tree/top.txt", "t");
        MakeFile("Outside/kept.txt", "kept");
        MakeLink("Game/Tree/ToOutside", Disk("Outside"));
    }
    struct Outcome {
        bool committed = false;
        std::vector<std::string> messages;
        std::string log;
        std::vector<std::string> plan; // the journal's removals, without their identities
        std::map<std::string, std::string> left;
    };
    // The deletion of a fresh wide tree through the commit, its walks on at
    // most this many threads (from the first item on when more than one).
    Outcome Run(unsigned workers)
    {
        ::ConflictManager.Reset();
        ::ConflictManager.ReleaseJournals();
        ::InstallLog.Clear();
        ::InstallerState.Reset();
        PretendClock::s_pauses.clear();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        Tarvolin::Test::RemoveTree(Disk("Outside"));
        MakeWideTree();
        Manager::Parallelism parallelism;
        parallelism.workers = workers;
        parallelism.from = workers > 1 ? 1 : 1000000;
        Manager::SetParallelism(parallelism);
        Outcome outcome;
        EXPECT_TRUE(::ConflictManager.DeleteFolder(1, Key("Game/Tree")).IsOK());
        ResultList errors;
        outcome.committed = Commit(errors);
        for (const Result& error : errors)
            outcome.messages.push_back(std::to_string(error.GetSeverity()) + " " + error.GetMessage());
        outcome.log = ::InstallLog.GetBody();
        std::istringstream journal(Tarvolin::Test::ReadFile(::ConflictManager.GetJournalPath()));
        for (std::string line; std::getline(journal, line);) {
            if (line.rfind("remove ", 0) != 0)
                continue;
            std::vector<std::string> fields;
            std::istringstream words(line);
            for (std::string word; words >> word;)
                fields.push_back(word);
            EXPECT_EQ(fields.size(), 8u) << line;
            EXPECT_NE(fields[2], "-") << line; // an identity was taken
            outcome.plan.push_back(fields[1] + " " + fields[fields.size() - 2] + " " + fields.back());
        }
        outcome.left = Snapshot(Disk());
        Manager::SetParallelism(Manager::Parallelism());
        return outcome;
    }

    // Removals of these files fail: every time (EACCES), or once (EBUSY).
    static inline std::vector<std::string> s_refused;
    static inline std::string s_busy;
    static inline std::atomic<int> s_busyLeft{0};
    static int Refuse(const char* path)
    {
        for (const std::string& refused : s_refused) {
            if (refused == path)
                return EACCES;
        }
        if (s_busy == path && s_busyLeft.fetch_sub(1) > 0)
            return EBUSY;
        return 0;
    }
};

TEST_F(ConflictParallelDeletionTest, SeveralThreadsGiveTheOutcomeOfOne)
{
    const struct {
        const char* name;
        std::vector<std::string> refused; // relative paths
        std::string busyOnce;
    } cases[] = {
        {"nothing fails", {}, ""},
        {"a file deep in one subtree cannot go", {"Game/Tree/Top3/Mid2/f17.dat"}, ""},
        {"files in three subtrees cannot go",
         {"Game/Tree/Top0/Mid0/f0.dat", "Game/Tree/Top2/Mid3/f29.dat", "Game/Tree/Top4/Mid1/f5.dat"},
         ""},
        {"the walk's first file cannot go", {"Game/Tree/Top4/Mid3/f9.dat"}, ""},
        {"the file at the top of the tree cannot go", {"Game/Tree/top.txt"}, ""},
        {"a file refuses once and goes on the retry", {}, "Game/Tree/Top1/Mid1/f12.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_refused.clear();
        for (const std::string& relative : c.refused)
            s_refused.push_back(Disk(relative));
        s_busy = c.busyOnce.empty() ? std::string() : Disk(c.busyOnce);
        FaultShim::SetUnlinkHook(&Refuse);
        s_busyLeft = 1;
        const Outcome one = Run(1);
        s_busyLeft = 1;
        const Outcome four = Run(4);
        FaultShim::SetUnlinkHook(nullptr);

        EXPECT_TRUE(one.committed);
        EXPECT_EQ(four.committed, one.committed);
        EXPECT_EQ(four.messages, one.messages);
        EXPECT_EQ(four.log, one.log);
        EXPECT_EQ(four.plan, one.plan);
        EXPECT_EQ(four.left, one.left);
        // Every object of the tree is in the plan, the link as itself.
        EXPECT_EQ(one.plan.size(), 5u * 4 * 30 + 5 * 4 + 5 + 1 + 1 + 1);
        // The refused files and the folders above them stay, nothing else.
        std::set<std::string> expected = {"Outside", "Outside/kept.txt"};
        for (const std::string& relative : c.refused) {
            for (std::string path = relative; path != "Game"; path = path.substr(0, path.rfind('/')))
                expected.insert(path);
            expected.insert("Game");
        }
        if (c.refused.empty())
            expected.insert("Game");
        std::set<std::string> left;
        for (const auto& item : four.left)
            left.insert(item.first);
        EXPECT_EQ(left, expected);
        EXPECT_EQ(one.messages.empty(), c.refused.empty()) << ::testing::PrintToString(one.messages);
        for (const std::string& relative : c.refused) {
            bool told = false;
            for (const std::string& message : one.messages)
                told = told || message.find(Slash(relative)) != std::string::npos;
            EXPECT_TRUE(told) << relative;
        }
        if (!c.busyOnce.empty()) {
            EXPECT_NE(four.log.find("Will retry.  (1 attempt(s)"), std::string::npos) << four.log;
        }
    }
}

// The trial opens of a large tree are made ahead on several threads: a file
// that cannot be opened for writing (immutable: not even root may write
// it), deep in one subtree, is found as on one thread, and the walk marks
// every object the same.
TEST_F(ConflictParallelDeletionTest, AFileThatCannotBeWrittenIsFoundAsOnOneThread)
{
    MakeWideTree();
    MakeFile("Game/Tree/Top3/Mid2/Deep/locked.dat", "locked");
    const std::string locked = Key("Game/Tree/Top3/Mid2/Deep/locked.dat");
    const auto setImmutable = [this](bool on) {
        const int fd = open(Disk("Game/Tree/Top3/Mid2/Deep/locked.dat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    };
    if (!setImmutable(true))
        GTEST_SKIP() << "the file system or the user cannot make a file immutable";
    std::vector<std::string> seen[2];
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " threads");
        std::vector<std::string>& marks = seen[workers == 1 ? 0 : 1];
        ::ConflictManager.Reset();
        Manager::Parallelism parallelism;
        parallelism.workers = workers;
        parallelism.from = workers > 1 ? 1 : 1000000;
        Manager::SetParallelism(parallelism);
        const Result result = ::ConflictManager.DeleteFolder(1, Key("Game/Tree"));
        Manager::SetParallelism(Manager::Parallelism());
        marks.push_back(std::to_string(result.GetSeverity()) + " " + result.GetMessage());
        for (const auto& item : ::ConflictManager.GetObjects()) {
            const Manager::ConflictObject& object = item.second;
            marks.push_back(item.first + " " + std::to_string(object.pass.size() > 1 ? object.pass[1].state : 0) +
                            (object.readOnly ? " read-only" : ""));
            EXPECT_EQ(object.readOnly, item.first == locked) << item.first;
        }
    }
    EXPECT_TRUE(setImmutable(false));
    EXPECT_GT(seen[0].size(), 600u);
    EXPECT_EQ(seen[1], seen[0]);
}

// A removal that fails deep in one subtree while the others go on other
// threads leaves the journal behind; the next start finds the state it
// expects and completes the deletion.
TEST_F(ConflictParallelDeletionTest, TheNextStartCompletesWhatAFailedRemovalLeft)
{
    s_refused = {Disk("Game/Tree/Top2/Mid1/f9.dat"), Disk("Game/Tree/Top4/Mid3/f0.dat")};
    s_busy.clear();
    FaultShim::SetUnlinkHook(&Refuse);
    const Outcome four = Run(4);
    FaultShim::SetUnlinkHook(nullptr);
    ASSERT_TRUE(four.committed);
    ASSERT_FALSE(four.messages.empty());
    ASSERT_TRUE(Exists("Game/Tree/Top2/Mid1/f9.dat"));
    ASSERT_FALSE(Exists("Game/Tree/Top2/Mid1/f8.dat"));
    ASSERT_FALSE(::ConflictManager.GetJournalPath().empty());

    const ResultList recovered = Recover();
    EXPECT_FALSE(ContainsFailure(recovered)) << MergeAll(recovered).GetMessage();
    EXPECT_FALSE(Exists("Game/Tree"));
    EXPECT_EQ(Read("Outside/kept.txt"), "kept");
    EXPECT_TRUE(Journals().empty()) << ::testing::PrintToString(Journals());
}

} // namespace
