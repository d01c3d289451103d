// The console program cut short and failing, as a person would meet it: the
// sample product with bulk data installed over an older install of it whose
// every file differs, with a preloaded fault shim (TestSupport/
// PreloadFaultShim.cpp) that kills the real program before each rename of
// the install and at random instants, or fails each write, rename and sync
// in turn. After the next start (a run the person cancels at its first
// question, or a non-destructive run) every file, compared by sha256, is
// wholly old or wholly new, no working, parked or journal file is left, and
// the person's own files named like them are as they were, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/CrashRunFixture.h"

using CrashRun::Call;
using CrashRun::k_stride;
using CrashRun::ProgramResult;
using CrashRun::State;
using CrashRun::Tail;

namespace {

// The fixture's own suite.
class CrashConsistency : public CrashRun::Fixture {
};

TEST_F(CrashConsistency, KilledBeforeEachRenameTheNextStartLeavesItWhollyOldOrWhollyNew)
{
    std::vector<Call> renames;
    for (const Call& call : ReferenceCalls())
        if (call.kind == "rename" && (call.what.compare(0, Destination().size(), Destination()) == 0 ||
                                      call.what.compare(0, StateFolder().size(), StateFolder()) == 0))
            renames.push_back(call);
    ASSERT_GE(renames.size(), 20u);
    int olds = 0, news = 0;
    for (size_t i = 0; i < renames.size(); i += k_stride) {
        const Call& rename = renames[i];
        SCOPED_TRACE("killed before rename " + std::to_string(rename.number) + ": " + rename.what);
        const bool nondestructive = rename.number % 2 == 0;
        int exitCode = 0;
        const std::string outcome =
            RunWithFault({"TARVOLIN_FAULT_PATHS=" + Paths(), "TARVOLIN_FAULT_KILL=rename:" + std::to_string(rename.number)},
                         nondestructive, &exitCode);
        EXPECT_EQ(exitCode, -9);
        (outcome == "old" ? olds : news) += 1;
        std::printf("rename %ld (%s), then %s: %s\n", rename.number, rename.what.c_str(),
                    nondestructive ? "a non-destructive run" : "a declined licence", outcome.c_str());
    }
    // Before the commit's renames the install is undone; once they began,
    // every working file is whole and it is finished.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

TEST_F(CrashConsistency, KilledAtRandomInstantsTheNextStartLeavesItWhollyOldOrWhollyNew)
{
    // The instants are drawn from the time the quicker of two whole runs
    // takes; runs that finish before their instant count as whole runs.
    long took = 0;
    for (int i = 0; i < 2; ++i) {
        RestoreOlder();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Install({}).exitCode, 0);
        const long run = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        took = i == 0 ? run : std::min(took, run);
    }
    std::mt19937 random(5252);
    int killed = 0;
    for (int i = 0; i < 20 && killed < static_cast<int>(8 / k_stride); ++i) {
        const long delay = 1 + static_cast<long>(random() % static_cast<unsigned long>(took));
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
        int exitCode = 0;
        const std::string outcome =
            RunWithFault({"TARVOLIN_FAULT_KILL_AFTER_US=" + std::to_string(delay)}, i % 2 == 1, &exitCode);
        killed += exitCode == -9 ? 1 : 0;
        std::printf("killed after %ld of %ld us: %s, %s\n", delay, took, exitCode == -9 ? "killed" : "finished",
                    outcome.c_str());
    }
    EXPECT_GE(killed, static_cast<int>(4 / k_stride));
}

// A rename that cannot succeed any more (every rename in the product's
// folder fails from one in the middle of the commit on): the run ends
// within seconds with an error (the retries, counted by the fault shim,
// are two bounded rounds, not a round for every file), and the next start
// finishes the undo.
TEST_F(CrashConsistency, ARenameThatCannotSucceedEndsTheRunPromptlyAndIsUndone)
{
    std::vector<Call> commit;
    for (const Call& call : ReferenceCalls())
        if (call.kind == "rename" && call.what.find(".temp -> ") != std::string::npos)
            commit.push_back(call);
    ASSERT_GE(commit.size(), 10u);
    const Call& middle = commit[commit.size() / 2];
    RestoreOlder();
    const ProgramResult run = Install({"TARVOLIN_FAULT_PATHS=" + Destination(),
                                       "TARVOLIN_FAULT_FAIL=rename:" + std::to_string(middle.number) + "+:EIO"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // A retry is a failed rename of the same names as the one before it;
    // each waits a pause first.
    size_t retries = 0;
    std::string previous;
    for (const Call& call : CrashRun::ReadCalls(Log())) {
        if (call.kind != "rename")
            continue;
        retries += call.what == previous && call.what.ends_with(" FAILED") ? 1 : 0;
        previous = call.what;
    }
    // A rename is retried six times (2.1 s of pauses): the commit's and the
    // undo's, not one round for each file left.
    EXPECT_GE(retries, 6u);
    EXPECT_LE(retries, 2u * 6u) << "rounds of retries for more renames than the commit's and the undo's";
    EXPECT_NE(run.output.find("could not be renamed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Installation Failed"), std::string::npos) << run.output;
    EXPECT_EQ(Journals().size(), 1u);
    const ProgramResult next = NextStart(false);
    EXPECT_EQ(Outcome(), "old") << next.output;
}

// The syncs of the product's file system at the commit's point of no
// return and at the run's end failing in the patterns a disk shows (once;
// from some call on; the syncfs calls only, where each object's own sync
// still answers). What the run says holds: exit 0 only for a product wholly
// new and confirmed on the disk, and a promise that the next start checks
// what the run left exactly while a journal is kept for it. The next start
// leaves the product wholly old or wholly new with no journal and says
// nothing untrue, and a full install in between leaves no journal behind
// for a later start to call out of reach.
class CrashConsistencySyncs : public CrashConsistency {
protected:
    // The syncfs calls on the product's folder (before the first rename,
    // at the point of no return, at the end), each by its number among
    // the "syncfs" calls and among all the product's "sync" calls.
    struct Syncfs {
        long syncfs = 0;
        long sync = 0;
    };
    std::vector<Syncfs> ProductSyncfs()
    {
        RestoreOlder();
        const ProgramResult run = Install(Counted());
        EXPECT_EQ(run.exitCode, 0) << run.output;
        RestoreOlder();
        std::vector<Syncfs> found;
        long lastSync = 0;
        std::string lastWhat;
        for (const Call& call : CrashRun::ReadCalls(Log())) {
            if (call.kind == "sync") {
                lastSync = call.number;
                lastWhat = call.what;
            } else if (call.kind == "syncfs" && call.what == lastWhat) {
                found.push_back({call.number, lastSync});
            }
        }
        return found;
    }
    std::vector<std::string> Counted() const
    {
        return {"TARVOLIN_FAULT_PATHS_SYNC=" + Destination(), "TARVOLIN_FAULT_PATHS_SYNCFS=" + Destination()};
    }
    static bool Promised(const std::string& output) { return output.find("when it next starts") != std::string::npos ||
                                                             output.find("when the installer next starts") != std::string::npos; }
    static std::string LastLine(const std::string& output)
    {
        std::string text = output;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.find_last_of('\n') + 1);
    }
};

TEST_F(CrashConsistencySyncs, WhatTheRunSaysHoldsAndNoJournalIsLeftStale)
{
    const std::vector<Syncfs> syncfs = ProductSyncfs();
    ASSERT_EQ(syncfs.size(), 3u) << "the product's syncfs calls: before the first rename, at the point of no return, at the end";
    struct Pattern {
        const char* what;
        std::string fail;
        int exitCode;
        const char* product; // after the run and after the next start
    };
    const std::vector<Pattern> patterns = {
        {"the end-of-run syncfs fails once", "syncfs:" + std::to_string(syncfs[2].syncfs) + ":EIO", 0, "new"},
        {"every syncfs from the second on fails", "syncfs:" + std::to_string(syncfs[1].syncfs) + "+:EIO", 0, "new"},
        {"every sync of the product from the end-of-run syncfs on fails",
         "sync:" + std::to_string(syncfs[2].sync) + "+:EIO", 1, "new"},
        {"every sync of the product from the point of no return on fails",
         "sync:" + std::to_string(syncfs[1].sync) + "+:EIO", 1, "old"},
    };
    std::printf("| pattern | exit | last line | product | journal kept | check promised | next start said | after a full install in between |\n");
    for (const Pattern& pattern : patterns) {
        SCOPED_TRACE(pattern.what);
        RestoreAll();
        std::vector<std::string> faults = Counted();
        faults.push_back("TARVOLIN_FAULT_FAIL=" + pattern.fail);
        const ProgramResult run = Install(faults);
        const std::string last = LastLine(run.output);
        EXPECT_EQ(run.exitCode, pattern.exitCode) << Tail(run.output);
        if (pattern.exitCode == 0) {
            EXPECT_NE(last.find("was installed into: " + Destination()), std::string::npos) << last;
        } else {
            EXPECT_EQ(last, "The installation did not complete.") << Tail(run.output);
        }
        std::string detail;
        EXPECT_EQ(Outcome(&detail, true), pattern.product) << detail << Tail(run.output);
        const bool kept = !Journals().empty();
        const bool promised = Promised(run.output);
        // A journal is kept exactly when the run says the next start looks
        // at what it left.
        EXPECT_EQ(kept, promised) << Tail(run.output);
        if (pattern.exitCode == 0) {
            EXPECT_FALSE(kept) << "exit 0 with a journal kept";
        }
        KeepCrash();
        const ProgramResult next = NextStart(false);
        const State state = Look();
        EXPECT_EQ(state.Verdict(), pattern.product) << state.Describe() << "\n" << next.output;
        const std::string problems = Problems(next.output, state);
        EXPECT_TRUE(problems.empty()) << problems << "\nIt said: " << CrashRun::WhatItSaid(next.output);
        // The same run's leftovers, then a full install before the next start.
        RestoreCrash();
        const ProgramResult full = Install({});
        EXPECT_EQ(full.exitCode, 0) << Tail(full.output);
        const ProgramResult later = NextStart(false);
        EXPECT_EQ(later.output.find("cannot be reached"), std::string::npos) << later.output;
        EXPECT_EQ(later.output.find("could not be set right"), std::string::npos) << later.output;
        // (Its install log holds the entries of both installs.)
        std::string installedDetail;
        const std::string installed = Outcome(&installedDetail);
        EXPECT_EQ(installed, "new") << installedDetail;
        std::printf("| %s | %d | %s | %s | %s | %s | %s | exit %d, %s, later start said: %s |\n", pattern.what,
                    run.exitCode, Short(last).c_str(), state.Verdict().c_str(), kept ? "yes" : "no",
                    promised ? "yes" : "no", Short(CrashRun::WhatItSaid(next.output)).c_str(), full.exitCode,
                    installed.c_str(), Short(CrashRun::WhatItSaid(later.output)).c_str());
        std::fflush(stdout);
    }
}

// Every call of the commit fails in turn (the renames, the syncs and the
// journal's writes), and writes of the staging at a stride, each with
// ENOSPC and with EIO: what the run says is true, and the next start
// leaves the product wholly old or wholly new.
class CrashConsistencyFaults : public CrashConsistency {
protected:
    void Sweep(const std::vector<Call>& calls, const std::vector<const char*>& errors = {"ENOSPC", "EIO"})
    {
        ASSERT_FALSE(calls.empty());
        for (size_t i = 0; i < calls.size(); i += k_stride) {
            const Call& call = calls[i];
            for (const char* error : errors) {
                SCOPED_TRACE(call.kind + " " + std::to_string(call.number) + " (" + call.what + ") fails with " +
                             error);
                int exitCode = 0;
                std::string output;
                const std::string outcome =
                    RunWithFault({"TARVOLIN_FAULT_PATHS=" + Paths(),
                                  "TARVOLIN_FAULT_FAIL=" + call.kind + ":" + std::to_string(call.number) + ":" + error},
                                 call.number % 2 == 0, &exitCode, &output);
                std::printf("%s %ld (%s) fails with %s: exit %d, %s\n", call.kind.c_str(), call.number,
                            call.what.c_str(), error, exitCode, outcome.c_str());
            }
        }
    }
    std::vector<Call> Of(const std::string& kind)
    {
        std::vector<Call> chosen;
        for (const Call& call : ReferenceCalls())
            if (call.kind == kind)
                chosen.push_back(call);
        return chosen;
    }
};

// (One test for each error, so that the two can run side by side.)
TEST_F(CrashConsistencyFaults, EachRenameFailingWithENOSPC)
{
    Sweep(Of("rename"), {"ENOSPC"});
}

TEST_F(CrashConsistencyFaults, EachRenameFailingWithEIO)
{
    Sweep(Of("rename"), {"EIO"});
}

TEST_F(CrashConsistencyFaults, EachSyncFailing)
{
    // The working files are made durable in one step before the commit's
    // first rename (a sync of the folder's file system), and so is the
    // journal: a few syncs for each version of the journal and each file
    // system, never one sync a file.
    const std::vector<Call> calls = ReferenceCalls();
    const auto folderSync = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.kind == "sync" && call.what == Destination();
    });
    const auto journalSync = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.kind == "sync" && call.what.compare(0, StateFolder().size(), StateFolder()) == 0;
    });
    const auto firstCommitRename = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        return call.kind == "rename" && call.what.find(".temp -> ") != std::string::npos;
    });
    ASSERT_NE(firstCommitRename, calls.end());
    EXPECT_LT(folderSync - calls.begin(), firstCommitRename - calls.begin());
    EXPECT_LT(journalSync - calls.begin(), firstCommitRename - calls.begin());
    std::vector<Call> syncs;
    for (const Call& call : calls)
        if (call.kind == "sync")
            syncs.push_back(call);
    EXPECT_LT(syncs.size(), 20u);
    Sweep(syncs);
}

// With the bulk data an install writes too often for every write to fail in
// turn: the journal's writes and a stride of the staging's (below). Without
// it every write call of the install fails in turn, each with ENOSPC and
// with EIO: the staging's (the kernel's copies among them), the journal's,
// the uninstall data's, the install log's and the settings'.
class CrashConsistencyWrites : public CrashConsistencyFaults {
protected:
    static void SetUpTestSuite() { Pack(false); }

    std::vector<Call> Writes()
    {
        std::vector<Call> writes = Of("write");
        std::printf("%zu write calls in an install of the sample without bulk data\n", writes.size());
        // Writes to the product's folder, the journals and the settings
        // alike.
        const auto below = [&](const std::string& folder) {
            return std::any_of(writes.begin(), writes.end(), [&](const Call& call) {
                return call.what.compare(0, folder.size(), folder) == 0;
            });
        };
        EXPECT_TRUE(below(Destination()));
        EXPECT_TRUE(below(StateFolder()));
        return writes;
    }
};

// (One test for each error, so that the two can run side by side.)
TEST_F(CrashConsistencyWrites, EachWriteFailingWithENOSPC)
{
    Sweep(Writes(), {"ENOSPC"});
}

TEST_F(CrashConsistencyWrites, EachWriteFailingWithEIO)
{
    Sweep(Writes(), {"EIO"});
}

TEST_F(CrashConsistencyFaults, TheJournalsWritesAndAStrideOfTheStagingsWritesFailing)
{
    std::vector<Call> chosen;
    std::vector<Call> staging;
    for (const Call& call : Of("write")) {
        if (call.what.compare(0, StateFolder().size(), StateFolder()) == 0)
            chosen.push_back(call);
        else if (call.what.compare(0, Destination().size(), Destination()) == 0)
            staging.push_back(call);
    }
    ASSERT_FALSE(chosen.empty());
    ASSERT_GE(staging.size(), 8u);
    const size_t stride = std::max<size_t>(1, staging.size() / 8);
    for (size_t i = 0; i < staging.size(); i += stride)
        chosen.push_back(staging[i]);
    chosen.push_back(staging.back());
    Sweep(chosen);
}

} // namespace
