// The recursive deletion of a folder tree: the conflict pass takes each
// entry's kind from the folder's listing (also where the file system reports
// no kinds), and the commit removes every object relative to its open
// folder, contents first: a folder of the tree that became a link to another
// place between the two is never followed, and a removal that fails is
// retried on the usual schedule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Tests/ConflictTestSupport.h"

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

} // namespace
