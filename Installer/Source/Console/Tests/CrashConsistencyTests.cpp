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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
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

// The first write of the settings file's working copy fails (ENOSPC), once
// or at every attempt (the settings folder's disk full: the save at the
// end fails too), and the run goes on as it will; it is killed before the
// install log's rename, a data file's rename or the journal's removal, or
// not at all. Then the next start. The product, its install log and the
// settings' values (the Version among them) are wholly old or wholly new,
// never new files over old values; a run or a start that says the install
// was finished or completed leaves them wholly new, and one that failed
// names the settings file and why.
TEST_F(CrashConsistency, ASettingsFileThatCannotBeWrittenAtFirstThenAKill)
{
    const std::string settingsFolder = Folders().config;
    const std::string workingCopy = Preferences() + ".temp";
    const std::string retried = "Error writing " + Preferences() + ".  Will retry.  (";
    std::printf("| the working copy's write | killed before | exit | it said | after the next start | what the next "
                "start said |\n");
    for (const bool always : {false, true}) {
        const char* const fails = always ? "fails every time" : "fails once";
        // The writes of the settings folder alone are counted: the working
        // copy's is its first.
        std::vector<std::string> fault = Counted();
        fault.push_back("TARVOLIN_FAULT_PATHS_WRITE=" + settingsFolder);
        fault.push_back(std::string("TARVOLIN_FAULT_FAIL=write:1") + (always ? "+" : "") + ":ENOSPC");

        // The run with the fault alone; its calls give the kill points.
        RestoreAll();
        const ProgramResult whole = Install(fault);
        const std::vector<Call> calls = CrashRun::ReadCalls(Log());
        ASSERT_FALSE(calls.empty());
        const auto failed = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
            return call.kind == "write" && call.what == workingCopy + " FAILED";
        });
        EXPECT_NE(failed, calls.end()) << "the working copy's write did not fail";
        struct Point {
            const char* where;
            std::string kind;
            long number = 0;
        };
        std::vector<Point> points = {{"nothing (no kill)", "", 0}};
        const auto add = [&](const char* where, const auto& wanted) {
            const auto found = std::find_if(calls.begin(), calls.end(), wanted);
            points.push_back({where, found != calls.end() ? found->kind : "", found != calls.end() ? found->number : 0});
        };
        const std::string log = Destination() + "/" + CrashRun::k_installLog;
        add("the install log's rename", [&](const Call& call) {
            return call.kind == "rename" && call.what.compare(0, log.size() + 1, log + ".") == 0 &&
                   CrashRun::EndsWith(call.what, " -> " + log) && call.what.find(".temp -> ") != std::string::npos;
        });
        add("a data file's rename", [&](const Call& call) {
            return call.kind == "rename" && call.what.find(".temp -> " + Destination() + "/Data/") != std::string::npos;
        });
        add("the journal's removal",
            [&](const Call& call) { return call.kind == "unlink" && CrashRun::EndsWith(call.what, ".journal"); });

        for (size_t i = 0; i < points.size(); ++i) {
            const Point& point = points[i];
            const std::string label = std::string(fails) + ", killed before " + point.where;
            SCOPED_TRACE(label);
            ProgramResult run = whole;
            if (!point.kind.empty()) {
                RestoreAll();
                std::vector<std::string> shim = fault;
                shim.push_back("TARVOLIN_FAULT_KILL=" + point.kind + ":" + std::to_string(point.number));
                run = Install(shim);
                EXPECT_TRUE(CrashRun::Killed(run)) << CrashRun::Tail(run.output);
            } else if (i != 0) {
                // The run with the fault alone has no such call: it stopped
                // before its commit, which is what it must have said.
                EXPECT_EQ(whole.exitCode, 1) << point.where << " is missing from the run's calls";
                std::printf("| %s | %s | - | no such call: the run stopped before its commit | | |\n", fails,
                            point.where);
                continue;
            }
            const bool killed = CrashRun::Killed(run);
            const std::string error = FirstErrorLine(run.output);
            std::string section;
            if (!killed && run.exitCode == 0) {
                EXPECT_EQ(CrashRun::VersionIn(Preferences()), "1.1") << "exit 0 with the older settings";
            } else if (!killed) {
                // A run that failed: wholly old, the settings among them,
                // and it said why, naming the settings file.
                EXPECT_EQ(run.exitCode, 1) << CrashRun::Tail(run.output);
                EXPECT_NE(error.find("Error writing " + Preferences() + ". "), std::string::npos) << error;
                EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
                std::string why;
                section = AddedSection(Tarvolin::Test::ReadFile(Destination() + "/" + CrashRun::k_installLog), &why);
                EXPECT_NE(section.find(error + "\r\n"), std::string::npos) << why << "\n" << section;
                std::string detail;
                EXPECT_EQ(Outcome(&detail), "old") << detail;
                EXPECT_EQ(CrashRun::SettingsIn(Preferences()), m_oldSettings);
            }
            const std::string said = StartAgain({}, false);
            State state = Look();
            // The failed attempt's section on top of the older log (judged
            // above) leaves the older log.
            if (!section.empty() && state.log == "neither")
                state.log = "old";
            // The lines of the working copy's retries aside, the log is the
            // one a whole install leaves.
            if (state.log == "neither") {
                std::istringstream lines(Tarvolin::Test::ReadFile(Destination() + "/" + CrashRun::k_installLog));
                std::string log;
                for (std::string line; std::getline(lines, line);)
                    if (line.compare(0, retried.size(), retried) != 0)
                        log += line + "\n";
                const std::string fresh = CrashRun::WithoutTimes(log);
                if (fresh == m_newLog || fresh == m_recoveredLog)
                    state.log = "new";
            }
            const std::string problems = Problems(said, state);
            EXPECT_TRUE(problems.empty()) << Short(problems) << "\nIt said: " << Short(CrashRun::WhatItSaid(said));
            std::printf("| %s | %s | %s | %s | %s; Version %s | %s |\n", fails, point.where,
                        killed ? "killed" : std::to_string(run.exitCode).c_str(), Short(error).c_str(),
                        state.Verdict().c_str(), CrashRun::VersionIn(Preferences()).c_str(),
                        Short(CrashRun::WhatItSaid(said)).c_str());
            std::fflush(stdout);
            ClearJournals();
        }
    }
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

// One call of the commit fails for good: the commit's own version of the
// journal written or flushed, a rename, the sync of the product's file
// system before the first rename and the one after the last. The run is
// undone, and the install log keeps every older entry and gets a section
// for the failed attempt: it holds the error the run showed, and claims
// nothing the undo took back (no shortcut, folder or file made, nothing
// installed, no "finished"). The next start leaves it wholly old.
TEST_F(CrashConsistencyFaults, TheFailedAttemptsLogSectionHoldsTheErrorAndClaimsNothingUndone)
{
    const std::vector<Call> calls = CommitCalls();
    ASSERT_FALSE(calls.empty());
    const auto find = [&](size_t from, const auto& wanted) {
        for (size_t i = from; i < calls.size(); ++i)
            if (wanted(calls[i]))
                return i;
        return calls.size();
    };
    const auto inJournals = [&](const Call& call) {
        return call.what.compare(0, StateFolder().size() + 9, StateFolder() + "/Tarvolin") == 0;
    };
    const auto productSync = [&](const Call& call) { return call.kind == "sync" && call.what == Destination(); };
    const size_t firstSync = 0;
    ASSERT_TRUE(productSync(calls[firstSync]));
    const size_t firstRename = find(firstSync, [&](const Call& call) {
        return call.kind == "rename" && call.what.compare(0, Destination().size(), Destination()) == 0;
    });
    const size_t journalWrite = find(firstSync, [&](const Call& call) { return call.kind == "write" && inJournals(call); });
    const size_t journalFsync = find(firstSync, [&](const Call& call) { return call.kind == "sync" && inJournals(call); });
    const size_t secondSync = find(firstRename, productSync);
    ASSERT_LT(journalWrite, firstRename);
    ASSERT_LT(journalFsync, firstRename);
    ASSERT_LT(secondSync, calls.size());
    // The rename: the first of a data file, failing at every attempt (its
    // calls alone are counted, so that the log's own save goes).
    const std::string dataFile = Destination() + "/Data/Engine.dat";
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        std::string named; // what the error names
        bool logSaved = true; // false: no sync answers, the older log stays as it was
    };
    const auto failing = [&](const Call& call) {
        std::vector<std::string> faults = Counted();
        faults.push_back("TARVOLIN_FAULT_FAIL=" + call.kind + ":" + std::to_string(call.number) + ":EIO");
        return faults;
    };
    // The sync after the last rename failing alone is made good by each
    // object's own sync (the run is complete then): a failure there that
    // stops the run fails every sync from it on.
    const auto onwards = [&](const Call& call) {
        std::vector<std::string> faults = Counted();
        faults.push_back("TARVOLIN_FAULT_FAIL=" + call.kind + ":" + std::to_string(call.number) + "+:EIO");
        return faults;
    };
    std::vector<std::string> rename = Counted();
    rename.push_back("TARVOLIN_FAULT_PATHS_RENAME=" + dataFile);
    rename.push_back("TARVOLIN_FAULT_FAIL=rename:1+:EIO");
    const std::vector<Case> cases = {
        {"the commit's journal write", failing(calls[journalWrite]), ".journal"},
        {"the commit's journal fsync", failing(calls[journalFsync]), ".journal"},
        {"a data file's rename", rename, "could not be renamed"},
        {"the first syncfs", failing(calls[firstSync]), "Error writing " + Destination() + "/"},
        {"the second syncfs and every sync after it", onwards(calls[secondSync]), "Error writing " + Destination() + "/", false},
    };
    std::printf("| fails | exit | error shown | log: older entries | failed section: error line | claims | after the "
                "next start |\n");
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        RestoreAll();
        const ProgramResult run = Install(one.faults);
        EXPECT_EQ(run.exitCode, 1) << CrashRun::Tail(run.output);
        const std::string error = FirstErrorLine(run.output);
        EXPECT_NE(error.find(one.named), std::string::npos) << "the error shown: " << error;
        std::string log, why;
        ASSERT_TRUE(Tarvolin::Test::ReadFile(Destination() + "/" + CrashRun::k_installLog, &log));
        const std::string section = AddedSection(log, &why);
        const bool holdsError = !error.empty() && section.find(error + "\r\n") != std::string::npos;
        if (one.logSaved) {
            EXPECT_FALSE(section.empty()) << why << "\n" << log;
            EXPECT_TRUE(holdsError) << "the failed attempt's section lacks \"" << error << "\":\n" << section;
        } else {
            // A log that cannot be made durable is not put in place: the
            // older one stays whole, claiming nothing of this attempt.
            EXPECT_TRUE(section.empty()) << section;
        }
        const std::vector<std::string> claims = Claims(section);
        std::string claimed;
        for (const std::string& claim : claims)
            claimed += (claimed.empty() ? "" : " / ") + Short(claim);
        EXPECT_TRUE(claims.empty()) << "the failed attempt's section claims: " << claimed;
        const ProgramResult next = NextStart(false);
        std::string detail;
        const std::string outcome = Outcome(&detail);
        EXPECT_EQ(outcome, "old") << detail << next.output;
        std::printf("| %s | %d | %s | %s | %s | %s | %s |\n", one.what, run.exitCode, Short(error).c_str(),
                    section.empty() ? why.c_str() : "kept", holdsError ? "yes" : "none",
                    claims.empty() ? "none" : claimed.c_str(), outcome.c_str());
        std::fflush(stdout);
        ClearJournals();
    }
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
