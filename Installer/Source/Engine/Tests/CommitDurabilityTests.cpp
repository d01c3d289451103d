// What the commit makes durable, and in what order: every version of the
// journal is whole on the disk before it takes the journal's name and its
// name is on the disk before the run goes on; nothing is made in the install
// folder before a durable journal names it; a journal that cannot be
// written stops the commit while nothing is deleted yet. Seen through the
// fault shim's hooks, which record (and fail) the calls as they reach the
// system.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

// --- a record of the calls ---------------------------------------------------------------------

// "sync <path>", "rename <from> -> <to>", "write <path>", "create <path>",
// in the order they were made; the journal folder and the game folder only.
std::vector<std::string> g_calls;
std::mutex g_callsLock;
std::string g_journals;
std::string g_game;

bool Watched(const char* path)
{
    const std::string p = path;
    return p.rfind(g_journals, 0) == 0 || p.rfind(g_game, 0) == 0;
}

void Note(const std::string& call)
{
    std::lock_guard<std::mutex> guard(g_callsLock);
    g_calls.push_back(call);
}

int NoteSync(const char* path)
{
    if (Watched(path))
        Note(std::string("sync ") + path);
    return 0;
}

int NoteRename(bool, const char* from, const char* to)
{
    if (Watched(from))
        Note(std::string("rename ") + from + " -> " + to);
    return 0;
}

int NoteWrite(const char* path)
{
    if (Watched(path))
        Note(std::string("write ") + path);
    return 0;
}

class CommitDurabilityTest : public ConflictFixture {
protected:
    void SetUp() override
    {
        ConflictFixture::SetUp();
        g_journals = m_state.Folder();
        g_game = Disk("Game");
        g_calls.clear();
    }
    void TearDown() override
    {
        FaultShim::SetSyncPathHook(nullptr);
        FaultShim::SetWriteHook(nullptr);
        ConflictFixture::TearDown();
    }
    static void Watch()
    {
        FaultShim::SetSyncPathHook(&NoteSync);
        FaultShim::SetRenameHook(&NoteRename);
        FaultShim::SetWriteHook(&NoteWrite);
    }
    static std::vector<std::string> StopWatching()
    {
        FaultShim::SetSyncPathHook(nullptr);
        FaultShim::SetRenameHook(nullptr);
        FaultShim::SetWriteHook(nullptr);
        std::lock_guard<std::mutex> guard(g_callsLock);
        return g_calls;
    }
    static bool IsJournalRename(const std::string& call)
    {
        return call.rfind("rename " + g_journals, 0) == 0 && call.find(".journal.new -> ") != std::string::npos;
    }
};

// Every version of the journal (the first ones of the staging included, and
// the one that records a skipped optional object) is made durable before it
// takes the name, and its name before the next call of the run.
TEST_F(CommitDurabilityTest, EveryVersionOfTheJournalIsDurableBeforeTheRunGoesOn)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/a.txt", "old a");
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/opt.txt"), m_info, m_replace, true), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/New/n.txt"), m_info, m_replace, false), Result());
    Watch();
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
    WriteWorking(1, "Game/a.txt", "new a");
    WriteWorking(1, "Game/New/n.txt", "new n");
    // The optional file's rename fails: the commit leaves it.
    Tarvolin::Test::RemoveTree(Disk("Game/opt.txt.temp"));
    ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    manager.RemoveLeftovers();
    const std::vector<std::string> calls = StopWatching();

    size_t versions = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!IsJournalRename(calls[i]))
            continue;
        ++versions;
        SCOPED_TRACE(calls[i]);
        // Since the version before (or the start): its text written, then
        // synced, then renamed.
        size_t previous = i;
        while (previous > 0 && !IsJournalRename(calls[previous - 1]))
            --previous;
        bool written = false;
        bool synced = false;
        for (size_t k = previous; k < i; ++k) {
            if (calls[k].rfind("write " + g_journals, 0) == 0)
                written = true;
            if (written && calls[k].rfind("sync " + g_journals, 0) == 0)
                synced = true;
        }
        EXPECT_TRUE(synced) << "not made durable before its rename";
        // The folder synced before anything else is done.
        ASSERT_LT(i + 1, calls.size());
        EXPECT_EQ(calls[i + 1], "sync " + g_journals) << "its name not made durable at once";
    }
    // Staged before and after the working objects were made, the commit,
    // the skip.
    EXPECT_GE(versions, 4u);

    // Nothing in the game's folder is made before the first version is
    // durable.
    const auto firstGame = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find(" " + g_game) != std::string::npos;
    });
    const auto firstVersion = std::find_if(calls.begin(), calls.end(), &IsJournalRename);
    ASSERT_NE(firstVersion, calls.end());
    EXPECT_TRUE(firstGame == calls.end() || firstVersion < firstGame);
}

// The journal cannot be written when the commit has to leave an optional
// object: the commit stops and is undone (nothing of the old install was
// deleted yet), and the undo of the working objects leaves the tree as it
// was.
int g_failJournalWrites = 0;

int FailJournalWrites(const char* path)
{
    return g_failJournalWrites != 0 && std::string(path).rfind(g_journals, 0) == 0 ? ENOSPC : 0;
}

int FailOptionalRename(bool, const char* from, const char*)
{
    if (std::string(from).find("/opt.txt.temp") != std::string::npos) {
        g_failJournalWrites = 1; // the state folder is full from here on
        return EIO;
    }
    return 0;
}

TEST_F(CommitDurabilityTest, AJournalThatCannotRecordASkipStopsTheCommitAndUndoesIt)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/a.txt", "old a");
    MakeFile("Game/z.txt", "old z");
    MakeFile("Game/opt.txt", "old opt");
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/z.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFileOrWarn(1, Key("Game/opt.txt"), m_info, m_replace, true), Result());
    const auto before = Snapshot(Disk("Game"));
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
    for (const char* file : {"a.txt", "z.txt", "opt.txt"})
        WriteWorking(1, std::string("Game/") + file, std::string("new ") + file);
    g_failJournalWrites = 0;
    FaultShim::SetRenameHook(&FailOptionalRename);
    FaultShim::SetWriteHook(&FailJournalWrites);
    EXPECT_FALSE(manager.ResolveConflicts(errors));
    FaultShim::SetRenameHook(nullptr);
    FaultShim::SetWriteHook(nullptr);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
    EXPECT_NE(errors[0].GetMessage().find("(CommitJournal::Write)"), std::string::npos) << errors[0].GetMessage();
    // z.txt was committed before: it is back, and so is every old file.
    EXPECT_EQ(Read("Game/z.txt"), "old z");
    EXPECT_EQ(Read("Game/opt.txt"), "old opt");
    errors.clear();
    manager.UncreateAllObjects(errors);
    EXPECT_FALSE(ContainsFailure(errors)) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), before);
    EXPECT_TRUE(Journals().empty());
}

// The syncs of the game's file system report errors from one on: the one
// after the renames (before anything old is deleted), or the one at the end
// of the run. Either is a failure with a message, never a success; and the
// next start has nothing to say.
int g_gameSyncs = 0;
int g_failGameSync = 0;

int FailNthGameSync(const char* path)
{
    if (std::string(path).rfind(g_game, 0) != 0 && std::string(path) != std::filesystem::path(g_game).parent_path())
        return 0;
    return ++g_gameSyncs >= g_failGameSync ? EIO : 0;
}

TEST_F(CommitDurabilityTest, ASyncThatFailsAfterTheRenamesIsAFailureAndTheNextStartSaysNothing)
{
    Manager& manager = ::ConflictManager;
    const struct {
        const char* name;
        int failing; // the game's syncs: 1 before the commit, 2 after its renames, 3 at the end of the run
        bool committed;
    } rows[] = {{"after the renames", 2, false}, {"at the end of the run", 3, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        manager.ReleaseJournals();
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeFile("Game/a.txt", "old a");
        ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
        ASSERT_EQ(manager.AddFile(1, Key("Game/n.txt"), m_info, m_replace, false), Result());
        const auto before = Snapshot(Disk("Game"));
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        WriteWorking(1, "Game/a.txt", "new a");
        WriteWorking(1, "Game/n.txt", "new n");
        g_gameSyncs = 0;
        g_failGameSync = row.failing;
        FaultShim::SetSyncPathHook(&FailNthGameSync);
        const bool committed = manager.ResolveConflicts(errors);
        const bool finished = committed && manager.FinishCommit(errors);
        EXPECT_EQ(committed, row.committed);
        EXPECT_FALSE(finished);
        ASSERT_EQ(errors.size(), 1u) << MergeAll(errors).GetMessage();
        EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
        EXPECT_NE(errors[0].GetMessage().find("/sync)"), std::string::npos) << errors[0].GetMessage();
        errors.clear();
        manager.UncreateAllObjects(errors);
        FaultShim::SetSyncPathHook(nullptr);
        EXPECT_FALSE(ContainsFailure(errors)) << MergeAll(errors).GetMessage();
        if (row.committed) {
            EXPECT_EQ(Read("Game/a.txt"), "new a");
            EXPECT_EQ(Read("Game/n.txt"), "new n");
        } else {
            EXPECT_EQ(Snapshot(Disk("Game")), before);
        }
        // A run that is not known to be on the disk keeps its record: the
        // commit, and the undo too (its removals were not confirmed either,
        // the disk still failing its syncs).
        EXPECT_EQ(Journals().size(), 1u);
        const ResultList next = Recover();
        EXPECT_TRUE(next.empty()) << MergeAll(next).GetMessage();
        EXPECT_TRUE(Journals().empty());
    }
}

} // namespace
