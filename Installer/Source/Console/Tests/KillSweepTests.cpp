// The console program killed before every call of an install's commit and
// clean-up that changes the disk: each rename, removal, made folder, made
// file, link and sync on the product's folder, the state folder and the
// settings folder, and each write of the journal and the settings file,
// taken from the fault shim's log of a whole install. Then the next start
// (the person declines the licence, the first question); when the kill left
// a journal, the next start is killed in turn before each such call of its
// own recovery (from its own log), and a third start follows. After each
// start that ran to its end the product is wholly old or wholly new: every
// file by sha256, the shortcut "Read Me", every value of the settings file
// (the Version among them) and the install log as a completed install
// leaves it, with no journal and nothing left over; and what the start
// said is true of it.
//
// Every kill of a next start begins from the very state the install's kill
// left (kept as hard links, CrashRun::Fixture::KeepCrash), not from another
// install killed at the same call. Under ThreadSanitizer (a run takes about
// four times as long, and the races it looks for are the program's, which
// the recovery's own kills do not add to) every kill point of the commit is
// taken, and of each recovery the kills before its first, middle and last
// call; the whole sweep runs under AddressSanitizer.
//
// The kill points are dealt in turn into slices (the kill point n goes to
// the slice n modulo their count), each a test of its own, so that they run
// side by side with about equal shares of the recovery's kill points; each
// slice prints one line per kill point of the table of outcomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/CrashRunFixture.h"

using CrashRun::Call;
using CrashRun::ReadCalls;
using CrashRun::State;

namespace {

// The slices of the kill points, one test each.
constexpr int k_slices = 24;

#if defined(__SANITIZE_THREAD__)
constexpr bool k_everyRecoveryCall = false;
#else
constexpr bool k_everyRecoveryCall = true;
#endif

// The calls of a recovery the next start is killed before: every one, or
// the first, the middle and the last.
std::vector<size_t> RecoveryKillPoints(size_t calls)
{
    std::vector<size_t> points;
    if (k_everyRecoveryCall) {
        for (size_t j = 0; j < calls; ++j)
            points.push_back(j);
        return points;
    }
    for (const size_t j : {size_t(0), calls / 2, calls - 1})
        if (j < calls && (points.empty() || points.back() != j))
            points.push_back(j);
    return points;
}

class KillSweep : public CrashRun::Fixture, public ::testing::WithParamInterface<int> {
protected:
    // Whether a start left the product wholly old or wholly new and said
    // what is true; its verdict.
    std::string Check(const std::string& output, const std::string& label)
    {
        const State state = Look();
        const std::string problems = Problems(output, state);
        EXPECT_TRUE(problems.empty()) << label << ": " << Short(problems) << "\nIt said: "
                                      << Short(CrashRun::WhatItSaid(output));
        return state.Verdict() + (state.lost.empty() ? "" : ", lost");
    }
};

// Kill points of the commit and its clean-up, this slice's share; for each
// that leaves a journal also every kill point of the next start's recovery.
TEST_P(KillSweep, BeforeEachCallOfTheCommitAndOfTheRecovery)
{
    const std::vector<Call> calls = CommitCalls();
    ASSERT_GE(calls.size(), 40u) << "the reference install's calls";
    int position = 0;
    std::map<std::string, int> nextStarts, thirdStarts;
    std::printf("| killed before | journal | after the next start | what the next start said | the next start "
                "killed before each call of its recovery, then a third start |\n");
    for (size_t i = 0; i < calls.size(); ++i, ++position) {
        if (position % k_slices != GetParam())
            continue;
        const Call& k1 = calls[i];
        const std::string label = "killed before " + Name(k1);
        if (!KillInstall(k1, label))
            continue;
        const std::string killed = KilledCall();
        const bool journal = !Journals().empty();
        // The state the kill left, for each kill of the next start's
        // recovery to begin from.
        if (journal)
            KeepCrash();
        const std::string said = StartAgain(Counted(), false);
        const std::string first = Check(said, label + ", then the next start");
        nextStarts[first] += 1;
        const std::vector<Call> recovery = journal ? RecoveryCalls(ReadCalls(Log())) : std::vector<Call>();
        std::map<std::string, int> outcomes;
        for (const size_t j : RecoveryKillPoints(recovery.size())) {
            const Call& k2 = recovery[j];
            const std::string nested = label + ", then the next start killed before " + Name(k2);
            RestoreCrash();
            std::vector<std::string> shim = Counted();
            shim.push_back("TARVOLIN_FAULT_KILL=" + k2.kind + ":" + std::to_string(k2.number));
            StartAgain(shim, true);
            const std::string third = StartAgain({}, false);
            const std::string outcome = Check(third, nested + ", then a third start");
            outcomes[outcome] += 1;
            thirdStarts[outcome] += 1;
        }
        std::string nestedSummary;
        for (const auto& [outcome, count] : outcomes)
            nestedSummary += (nestedSummary.empty() ? "" : ", ") + std::to_string(count) + " " + outcome;
        // (Where threads make the calls, the kill may come at another call
        // of the same number.)
        const std::string at = Masked(killed) == Masked(k1.kind + " " + std::to_string(k1.number) + " " + Short(k1.what))
                                   ? std::string()
                                   : " (killed at " + killed + ")";
        const std::string nestedColumn =
            journal ? std::to_string(recovery.size()) + " calls: " + nestedSummary : std::string("-");
        std::printf("| %s%s | %s | %s | %s | %s |\n", Name(k1).c_str(), at.c_str(), journal ? "left" : "none",
                    first.c_str(), Short(CrashRun::WhatItSaid(said)).c_str(), nestedColumn.c_str());
        std::fflush(stdout);
    }
    for (const auto& [name, tally] : {std::pair{"next starts", &nextStarts}, std::pair{"third starts", &thirdStarts}}) {
        std::string line;
        for (const auto& [outcome, count] : *tally)
            line += " " + std::to_string(count) + " " + outcome + ";";
        std::printf("%s:%s\n", name, line.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, KillSweep, ::testing::Range(0, k_slices),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Slice" + std::to_string(info.param + 1) + "Of" + std::to_string(k_slices);
                         });

} // namespace
