// The operation list's seven passes: the stop rule, nonfatal blocks,
// cancel, the results list and the log lines, weights and their progress
// sub-ranges, the 64-bit byte total, the end-of-pass clean-up; and the
// operation base's Create helpers and default pass answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

using namespace EngineTest;

namespace {

// --- the stop rule, from a table ------------------------------------------------------------

// What one operation of a case does in the pass under test.
struct Step {
    enum Kind { Plain, BeginNonfatal, EndNonfatal, CancelNow } kind;
    Result result;
};

// These builders share names with the enumerators, which are scoped inside Step and so don't
// clash. A nonfatal begin or end carries an empty Result, which is success; only a plain step or a
// cancel can bring a result of its own.
Step Plain(Result result) { return {Step::Plain, std::move(result)}; }
Step Begin() { return {Step::BeginNonfatal, Result()}; }
Step End() { return {Step::EndNonfatal, Result()}; }
Step CancelNow(Result result = Result()) { return {Step::CancelNow, std::move(result)}; }

// One row of the table: the steps to run and what must be seen afterwards. The indexes in `called`
// count from zero and double as the operations' names. `depthAfter` is the nonfatal depth left
// behind: 1 when the pass stops between a begin and its end, because the ending operation then
// never runs and the pass doesn't reset the depth itself.
struct PassCase {
    const char* label;
    bool streaming;
    std::vector<Step> steps;
    bool expectedReturn;
    std::vector<int> called; // indexes of the operations that ran
    ResultList expectedErrors;
    std::vector<std::string> expectedLog;
    uint32_t depthAfter;
};

// Joins the expected lines the way the log body stores them, with CR LF after each one, the last
// included. An empty list gives an empty string, so a case without log lines also proves that
// nothing was written.
std::string LogOf(const std::vector<std::string>& lines)
{
    std::string body;
    for (const std::string& line : lines)
        body += line + "\r\n";
    return body;
}

class PassRules : public EngineFixture {};

TEST_F(PassRules, EachOperationsResultDecidesFromTheTable)
{
    const Result warning(Result::WARNING, "disk is slow");
    // The angle brackets are there on purpose: the results list must hand back the raw text, while
    // the log body must hold it escaped as &lt;a&gt;.
    const Result error(Result::ERROR, "file <a> is missing");
    const Result cancel(Result::CANCEL, "user stop");
    const Result message(Result::MESSAGE, "note");
    // The list makes these two results itself when the install is canceled during an operation;
    // which text is used depends on whether streaming has been initialized. They replace the
    // operation's own result unless that is already a CANCEL.
    const Result canceled(Result::CANCEL, "The install was canceled.");
    const Result halted(Result::CANCEL, "The installation was halted.");

    // In the nested case the depth goes 1, 2, 1, so the error at index 3 still falls inside a
    // block and is only logged, without the "Error: " prefix. The end at index 4 brings the depth
    // to 0, the same error at index 5 then stops the pass, and index 6 is never called. Cancel is
    // looked at before the nonfatal rule: an error inside a block with the cancel flag set gives
    // CANCEL, not a message.
    const PassCase cases[] = {
        {"all succeed", false,
         {Plain(Result()), Plain(Result()), Plain(Result())}, true, {0, 1, 2}, {}, {}, 0},
        {"a warning goes on and is collected", false,
         {Plain(Result()), Plain(warning), Plain(Result())}, true, {0, 1, 2}, {warning},
         {"Warning: disk is slow"}, 0},
        {"a message is logged only", false,
         {Plain(message), Plain(Result())}, true, {0, 1}, {}, {"note"}, 0},
        {"the first error stops the pass", false,
         {Plain(Result()), Plain(Result()), Plain(error), Plain(Result()), Plain(Result())}, false,
         {0, 1, 2}, {error}, {"Error: file &lt;a&gt; is missing"}, 0},
        {"an error in a nonfatal block becomes a message", false,
         {Begin(), Plain(error), End(), Plain(Result())}, true, {0, 1, 2, 3}, {},
         {"file &lt;a&gt; is missing"}, 0},
        {"nested blocks keep the depth", false,
         {Begin(), Begin(), End(), Plain(error), End(), Plain(error), Plain(Result())}, false,
         {0, 1, 2, 3, 4, 5}, {error},
         {"file &lt;a&gt; is missing", "Error: file &lt;a&gt; is missing"}, 0},
        {"a warning in a nonfatal block stays a warning", false,
         {Begin(), Plain(warning), End()}, true, {0, 1, 2}, {warning},
         {"Warning: disk is slow"}, 0},
        {"a cancel in a nonfatal block still stops", false,
         {Begin(), Plain(cancel), End(), Plain(Result())}, false, {0, 1}, {cancel}, {"user stop"},
         1},
        {"cancel during an operation turns its success into CANCEL", false,
         {Plain(Result()), CancelNow(), Plain(Result())}, false, {0, 1}, {canceled},
         {"The install was canceled."}, 0},
        {"cancel drops the operation's own error text", false,
         {CancelNow(error), Plain(Result())}, false, {0}, {canceled}, {"The install was canceled."},
         0},
        {"cancel also overrides a nonfatal block", false,
         {Begin(), CancelNow(error), End()}, false, {0, 1}, {canceled},
         {"The install was canceled."}, 1},
        {"an operation's own CANCEL keeps its text", false,
         {CancelNow(cancel), Plain(Result())}, false, {0}, {cancel}, {"user stop"}, 0},
        {"while streaming the cancel text says halted", true,
         {Plain(Result()), CancelNow(warning), Plain(Result())}, false, {0, 1}, {halted},
         {"The installation was halted."}, 0},
        {"an empty list succeeds", false, {}, true, {}, {}, {}, 0},
    };

    // The rule is the same in every pass: each case runs in all seven.
    for (uint32_t p = 0; p < k_passCount; ++p) {
        const Pass pass = static_cast<Pass>(p);
        for (const PassCase& c : cases) {
            SCOPED_TRACE(std::string(PassName(pass)) + ": " + c.label);
            // Some cases leave the cancel flag set or the nonfatal depth at 1, so the globals must
            // be reset before the next case. The call record belongs to the fixture and is cleared
            // separately.
            ResetGlobals();
            m_calls.clear();
            SetStreamingInitialized(c.streaming);
            FileOperationList list;
            // Operation i is named by its index, so its call is recorded as for example
            // "2.Execute". The step is captured by value because the lambda runs in RunPass, after
            // the loop's local copy is gone.
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const Step step = c.steps[i];
                Add(list, std::to_string(i))
                    ->On(pass, step.result)
                    ->Do([step, pass](Pass now) {
                        // The action is not tied to a pass, unlike the result given to On, so it
                        // has to filter for the pass under test itself.
                        if (now != pass)
                            return;
                        if (step.kind == Step::BeginNonfatal)
                            ::InstallerState.BeginNonfatal();
                        else if (step.kind == Step::EndNonfatal)
                            EXPECT_EQ(::InstallerState.EndNonfatal(), Result());
                        else if (step.kind == Step::CancelNow)
                            ::InstallerEngine.Cancel();
                    });
            }
            // The pass's end step runs whatever happens: an archive entry left
            // from before is gone afterwards.
            ASSERT_EQ(::InstallerState.PushArchive(4, 0), Result());

            ResultList errors;
            // The return value says whether the pass went through to its end. Collected warnings
            // don't make it false; an error outside a nonfatal block or a cancel does.
            EXPECT_EQ(RunPass(list, pass, errors), c.expectedReturn);

            std::vector<std::string> expectedCalls;
            for (int index : c.called)
                expectedCalls.push_back(std::to_string(index) + "." + PassName(pass));
            // Comparing the whole call list checks the order, that no operation after the stop was
            // called, and that no other pass method was called on the way.
            EXPECT_EQ(m_calls, expectedCalls);
            EXPECT_EQ(errors, c.expectedErrors);
            EXPECT_EQ(::InstallLog.GetBody(), LogOf(c.expectedLog));
            EXPECT_EQ(::InstallerState.GetNonfatalDepth(), c.depthAfter);
            EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
        }
    }
}

// The cancel flag is set by another thread while an operation runs; the
// pass notices it when that operation returns.
TEST_F(PassRules, ACancelFromAnotherThreadIsSeenAtTheNextOperation)
{
    FileOperationList list;
    // Makes the other thread wait until the operation is really running. A cancel that came
    // earlier would test a different moment from the one meant here.
    std::atomic<bool> started{false};
    Add(list, "waits")->Do([&](Pass) {
        started = true;
        // Bounds the wait, so that a cancel flag that never becomes visible ends in failed
        // expectations after ten seconds and not in a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!::InstallerEngine.IsCanceled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Add(list, "never");

    std::thread stopButton([&] {
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::InstallerEngine.Cancel();
    });
    ResultList errors;
    const bool finished = list.Execute(errors);
    // The thread uses `started` by reference, so it is joined before the expectations and before
    // the locals go away. The join also makes sure that Cancel has returned before the stop
    // button's state is checked.
    stopButton.join();

    EXPECT_FALSE(finished);
    EXPECT_EQ(m_calls, std::vector<std::string>{"waits.Execute"});
    EXPECT_EQ(errors, ResultList{Result(Result::CANCEL, "The install was canceled.")});
    // Cancel also disabled the stop button.
    EXPECT_EQ(m_application.disableStop.load(), 1);
}

// --- weights, totals and sub-ranges ---------------------------------------------------------------

class PassWeights : public EngineFixture {};

TEST_F(PassWeights, WeightsOneOneTwoGiveTheThirdHalfOfTheExecutingRange)
{
    // Records the range in force while each operation executes. The filter on k_execute is needed
    // because the same action also runs in the calculate pass, which would add ranges that don't
    // belong to the three expected.
    FileOperationList list;
    std::vector<ProgressRange> seen;
    const auto observe = [&](Pass pass) {
        if (pass == k_execute)
            seen.push_back(::InstallerProgressBar.GetCurrentRange());
    };
    Add(list, "a")->Weight(1.0f)->Do(observe);
    Add(list, "b")->Weight(1.0f)->Do(observe);
    Add(list, "c")->Weight(2.0f)->Do(observe);

    ResultList errors;
    // This pass has to come first: it turns the raw weights into shares of their sum. With 1 + 1 +
    // 2 = 4 the shares are 0.25, 0.25 and 0.5, and the later passes size their sub-ranges from
    // them.
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
    EXPECT_FLOAT_EQ(list[0]->m_duration, 0.25f);
    EXPECT_FLOAT_EQ(list[1]->m_duration, 0.25f);
    EXPECT_FLOAT_EQ(list[2]->m_duration, 0.5f);

    {
        // Narrows the bar to 0.02 up to 0.98 for as long as the object lives. The inner braces
        // matter, because the range is popped at their end and the depth must then be back to 1,
        // the whole bar.
        ProgressDivision executing(0.02f, 0.96f);
        ASSERT_TRUE(list.Execute(errors));
        // Only the pass's own range is left on the whole bar.
        EXPECT_EQ(::InstallerProgressBar.GetDepth(), 2u);
    }
    EXPECT_EQ(::InstallerProgressBar.GetDepth(), 1u);
    ASSERT_EQ(seen.size(), 3u);
    // Pairs of base and scale on the whole bar. The scale is 0.96 times the share: 0.24, 0.24 and
    // 0.48. Each base is the previous base plus the previous scale: 0.02, then 0.26, then 0.5. The
    // last range ends at 0.98, the end of the pass's own range.
    const float expected[3][2] = {{0.02f, 0.24f}, {0.26f, 0.24f}, {0.5f, 0.48f}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(seen[i].base, expected[i][0], 1e-6);
        EXPECT_NEAR(seen[i].scale, expected[i][1], 1e-6);
    }
    EXPECT_TRUE(errors.empty());
}

// An operation that reports its own progress moves the bar inside its
// sub-range; the sub-ranges fill the pass's range in script order.
TEST_F(PassWeights, OperationsReportInsideTheirSubRanges)
{
    FileOperationList list;
    const auto finish = [](Pass pass) {
        if (pass == k_execute)
            ::InstallerProgressBar.SetProgress(1.0f);
    };
    Add(list, "a")->Weight(1.0f)->Do(finish);
    Add(list, "b")->Weight(1.0f)->Do(finish);
    Add(list, "c")->Weight(2.0f)->Do(finish);
    ResultList errors;
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
    {
        ProgressDivision executing(0.02f, 0.96f);
        ASSERT_TRUE(list.Execute(errors));
    }
    // The pass range's start, then the end of each sub-range, 0.001 ahead.
    const std::vector<float> expected = {0.021f, 0.261f, 0.501f, 0.981f};
    // Three operations give four positions, not six: the start of the second and third sub-range
    // is the end of the one before and isn't posted again. The second value, for instance, is 0.02
    // + 0.96 * 0.25 = 0.26, plus the 0.001.
    ASSERT_EQ(m_application.posted.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(m_application.posted[i], expected[i], 1e-5) << i;
}

TEST_F(PassWeights, WeightsWithoutAUsableSumBecomeZeroAndNoPassFails)
{
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Dividing by any of these sums would give unusable shares: by zero in the first two, by NaN
    // in the third, and infinity over infinity, again NaN, in the last. The rule checked here is
    // that all shares become zero, also those of operations whose own weight was fine.
    const struct {
        const char* label;
        std::vector<float> weights;
    } cases[] = {
        {"all zero (begin and finish only)", {0.0f, 0.0f}},
        {"a sum of zero", {1.0f, -1.0f}},
        {"not a number", {1.0f, nan}},
        {"infinite", {inf, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResetGlobals();
        m_application.posted.clear();
        FileOperationList list;
        for (float weight : c.weights)
            Add(list, "w")->Weight(weight)->Do([](Pass pass) {
                // The calculate pass below runs without a range around it, so progress reported
                // there would land on the whole bar and upset the position check at the end. Only
                // the weighted passes report.
                if (IsWeighted(pass))
                    ::InstallerProgressBar.SetProgress(1.0f);
            });
        ResultList errors;
        ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
        for (FileOperation* operation : list)
            EXPECT_EQ(operation->m_duration, 0.0f);
        for (Pass pass : {k_preflight, k_preload, k_execute, k_postflight}) {
            ProgressDivision range(0.02f, 0.96f);
            EXPECT_TRUE(RunPass(list, pass, errors)) << PassName(pass);
        }
        EXPECT_TRUE(errors.empty());
        // The bar stays at each pass range's start, and never gets a NaN.
        for (float position : m_application.posted) {
            EXPECT_TRUE(std::isfinite(position));
            // With a share of zero a sub-range has no width, so even a report of 1.0 stays at its
            // base: 0.02 plus the 0.001 the bar runs ahead.
            EXPECT_NEAR(position, 0.021f, 1e-5);
        }
    }
}

TEST_F(PassWeights, DiskBytesPast4GiBAddUpIn64Bits)
{
    FileOperationList list;
    Add(list, "a")->Disk(0xFFFFFFFFu)->Weight(1.0f);
    Add(list, "b")->Disk(0xFFFFFFFFu);
    Add(list, "c")->Disk(0x80000000u)->Weight(3.0f);
    ResultList errors;
    // The total is filled in by the calculate pass, not by adding operations, so it is still zero
    // here.
    EXPECT_EQ(list.GetTotalBytes(), 0u);
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
    // Two times 0xFFFFFFFF is 0x1FFFFFFFE, and 0x80000000 more makes 0x27FFFFFFE. A 32-bit sum
    // would have wrapped to 0x7FFFFFFE. The middle operation has no weight and still counts in
    // full, as bytes and weights are summed apart.
    EXPECT_EQ(list.GetTotalBytes(), 0x27FFFFFFEull);
    // A second calculate pass starts the sum again.
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
    EXPECT_EQ(list.GetTotalBytes(), 0x27FFFFFFEull);
    list.Clear();
    EXPECT_EQ(list.GetTotalBytes(), 0u);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST_F(PassWeights, AFailedCalculatePassLeavesTotalsAndWeightsAlone)
{
    FileOperationList list;
    Add(list, "a")->Disk(100)->Weight(1.0f);
    Add(list, "b")->Disk(5)->Weight(3.0f);
    ResultList errors;
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
    ASSERT_EQ(list.GetTotalBytes(), 105u);

    // This operation's own answer fails the pass after the two before it have already been asked.
    // The total must stay at the 105 of the last good pass and not become 112.
    Add(list, "c")->Disk(7)->Weight(4.0f)->On(k_calculate, Result(Result::ERROR, "no"));
    EXPECT_FALSE(list.CalculateDiskSpaceAndInstallDuration(errors));
    EXPECT_EQ(list.GetTotalBytes(), 105u);
    // The figures the operations set stay unscaled.
    EXPECT_EQ(list[0]->m_duration, 1.0f);
    // The good pass had scaled the first weight to 0.25; the failed one asks the operations again,
    // which puts their raw figures back, and then stops before dividing. Shares are therefore only
    // valid after a calculate pass that returned true.
    EXPECT_EQ(list[2]->m_duration, 4.0f);
    EXPECT_EQ(errors, ResultList{Result(Result::ERROR, "no")});
}

// Every range pushed in a weighted pass is popped: after a stop, after an
// operation that left a range of its own behind, and in a normal run.
TEST_F(PassWeights, OneRangeIsLeftAfterEveryPass)
{
    // The first operation leaves a range of its own on the stack in each weighted pass, and the
    // second stops the execute pass. The list therefore has to restore the depth it started from
    // and can't rely on one pop per operation.
    FileOperationList list;
    Add(list, "a")->Weight(1.0f)->Do([](Pass pass) {
        if (IsWeighted(pass))
            ::InstallerProgressBar.PushRange(0.0f, 0.5f); // never popped by the operation
    });
    Add(list, "b")->Weight(1.0f)->On(k_execute, Result(Result::ERROR, "stop"));
    Add(list, "c")->Weight(1.0f);
    ResultList errors;
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(errors));
    for (Pass pass : {k_preflight, k_preload, k_execute, k_postflight}) {
        SCOPED_TRACE(PassName(pass));
        {
            ProgressDivision range(0.5f, 0.1f);
            EXPECT_EQ(RunPass(list, pass, errors), pass != k_execute);
            // Two ranges remain: the whole bar and the one pushed just above. This holds for the
            // execute pass too, which stops at the second operation.
            EXPECT_EQ(::InstallerProgressBar.GetDepth(), 2u);
        }
        EXPECT_EQ(::InstallerProgressBar.GetDepth(), 1u);
    }
    // The unweighted passes push nothing.
    for (Pass pass : {k_validate, k_conflict}) {
        m_calls.clear();
        EXPECT_TRUE(RunPass(list, pass, errors));
        EXPECT_EQ(::InstallerProgressBar.GetDepth(), 1u);
    }
}

// --- the end of every pass -----------------------------------------------------------------------

// Operations that open archives on two channels, a repack target and the
// three per-pass paths in every pass find none of it left from the pass
// before; after each pass, stopped early or not, all of it is closed.
TEST_F(PassWeights, EveryPassEndsWithTheStateCleanedUp)
{
    Tarvolin::Test::TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    const std::string first = WriteLabelledArchive(folder, "First");
    const std::string second = WriteLabelledArchive(folder, "Second");

    // The counting target adds one to this when it is released, which lets the test see both that
    // a target is freed and that it is freed only once per pass.
    int releases = 0;
    std::vector<ArchiveHandle> opened;
    FileOperationList list;
    // The checks at the top of this action run before it changes anything, so from the second pass
    // on they show that the pass before left nothing. The rest then dirties the state again:
    // paths, disc record, pass index, priority counter, archives on two channels and a repack
    // target.
    Add(list, "open")->Do([&](Pass) {
        EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
        EXPECT_EQ(::InstallerState.m_priorityCounter, InstallerState::k_initialPriorityCounter);
        EXPECT_EQ(::InstallerState.m_passIndex, 0u);
        EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);
        for (uint32_t slot : {InstallerState::k_sourcePath, InstallerState::k_basePath,
                              InstallerState::k_targetPath})
            EXPECT_EQ(::InstallerState.SetString(slot, "C:\\slot\\"), Result());
        ::InstallerState.SetDiscRecord(DiscRecord{"Disc 1", "check.txt", "Disc"});
        ++::InstallerState.m_passIndex;
        for (auto [channel, path] : {std::pair{0u, first}, std::pair{6u, second}}) {
            // The counter is raised before use, so each archive gets a higher priority than the
            // one opened before it, and the counter itself is no longer at its initial value when
            // the pass ends.
            const int32_t priority = static_cast<int32_t>(++::InstallerState.m_priorityCounter);
            const ArchiveHandle archive = OpenArchiveAt(path, priority);
            opened.push_back(archive);
            EXPECT_EQ(::InstallerState.PushArchive(channel, archive), Result());
        }
        // The state takes over the target here; the test never deletes it and only watches the
        // release count.
        EXPECT_EQ(::InstallerState.SetRepackTarget(new CountingTarget(&releases)), Result());
    });
    Add(list, "fails in execute")->On(k_execute, Result(Result::ERROR, "stop"));
    Add(list, "after");
    ::InstallerState.AssignString(InstallerState::k_installPath, "C:\\Game\\");

    ResultList errors;
    for (uint32_t p = 0; p < k_passCount; ++p) {
        const Pass pass = static_cast<Pass>(p);
        SCOPED_TRACE(PassName(pass));
        // Handles from the pass before would blur the count, so only the two opened in this pass
        // are looked at. Archives must be really closed, not merely dropped from the state's
        // channels.
        opened.clear();
        EXPECT_EQ(RunPass(list, pass, errors), pass != k_execute);
        ASSERT_EQ(opened.size(), 2u);
        for (ArchiveHandle archive : opened)
            EXPECT_FALSE(IsOpen(archive));
        EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
        // One target is set per pass, so after pass p exactly p + 1 have been released. A lower
        // number would mean a leak, a higher one a double release.
        EXPECT_EQ(releases, static_cast<int>(p) + 1);
        EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);
        for (uint32_t slot : {InstallerState::k_sourcePath, InstallerState::k_basePath,
                              InstallerState::k_targetPath})
            EXPECT_EQ(::InstallerState.GetString(slot), "");
        EXPECT_EQ(::InstallerState.GetDiscRecord().title, "");
        EXPECT_EQ(::InstallerState.m_passIndex, 0u);
        EXPECT_EQ(::InstallerState.m_priorityCounter, InstallerState::k_initialPriorityCounter);
        // The install path was assigned before the first pass and must survive all of them. The
        // clean-up empties only the slots for source, base and target.
        EXPECT_EQ(::InstallerState.GetString(InstallerState::k_installPath), "C:\\Game\\");
    }
    // The list is shared by all the passes and holds one entry: the execute pass failed once, and
    // neither that failure nor the clean-up added anything to the passes after it.
    EXPECT_EQ(errors, ResultList{Result(Result::ERROR, "stop")});
}

// --- the operation base ------------------------------------------------------------------------

class TwoPassOperation : public FileOperation {
public:
    // These answers are messages and not plain success, so they can't be mistaken for the base
    // class's default answers.
    Result Validate() override { return Result(Result::MESSAGE, "validated"); }
    Result Execute() override { return Result(Result::MESSAGE, "executed"); }
};

class WithPath : public FileOperation {
public:
    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }
    // Has the shape the attribute table expects of a setter: it takes the value as text and
    // answers with a Result. Assigning to a std::string copies the text, so the operation doesn't
    // depend on the attribute array afterwards.
    Result SetPath(const char* value)
    {
        path = value;
        return Result();
    }
    std::string path;
};

TEST_F(PassRules, AnOperationWithOnlyValidateAndExecuteAnswersSuccessElsewhere)
{
    TwoPassOperation operation;
    EXPECT_EQ(operation.CalculateDiskSpaceAndInstallDuration(), Result());
    EXPECT_EQ(operation.ConflictCheck(), Result());
    EXPECT_EQ(operation.Preflight(), Result());
    EXPECT_EQ(operation.Preload(), Result());
    EXPECT_EQ(operation.Postflight(), Result());
    EXPECT_EQ(operation.m_duration, 0.0f);
    EXPECT_EQ(operation.m_diskSpace, 0u);
}

TEST_F(PassRules, CreateHelpersRefuseOrHandOutTheOperation)
{
    // Attributes come as name and value pairs ended by a null pointer. `none` is thus a valid
    // empty list, and `unknown` puts a good pair before the bad one to show that the good one is
    // still applied.
    const char* none[] = {nullptr};
    const char* one[] = {"path", "x", nullptr};
    const char* unknown[] = {"path", "a\\b", "colour", "red", nullptr};

    // A start-tag class without attributes: any attribute is refused and
    // nothing is made.
    TwoPassOperation sentinel;
    FileOperation* operation = &sentinel; // overwritten with null
    Result result = CreateWithoutAttributes<TwoPassOperation>(&operation, one, "BeginInstall");
    EXPECT_EQ(operation, nullptr);
    EXPECT_EQ(result, Result(Result::ERROR,
                             "Unrecognized attribute. Contact support. (BeginInstall::Create)"));
    // A null array and an array that holds only the end marker both count as no attributes. On
    // success the caller owns the operation, hence the deletes.
    EXPECT_EQ(CreateWithoutAttributes<TwoPassOperation>(&operation, nullptr, "OpenPass"), Result());
    ASSERT_NE(operation, nullptr);
    delete operation;
    EXPECT_EQ(CreateWithoutAttributes<TwoPassOperation>(&operation, none, "BeginNonfatal"), Result());
    ASSERT_NE(operation, nullptr);
    delete operation;

    // A class with a table: the operation comes back even with an error.
    static const AttributeParser<WithPath> s_table = {{"path", &WithPath::SetPath}};
    // Unlike the helper without a table, this one hands out the operation together with the error.
    // A caller must therefore take care of the pointer even when the result is a failure, or it
    // leaks.
    result = CreateWithAttributes<WithPath>(&operation, unknown, s_table);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(static_cast<WithPath*>(operation)->path, "a\\b");
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("colour"), std::string::npos);
    FileOperationList list;
    list.Add(operation); // the list frees it
    // A null operation is ignored, so the count stays at 1 and the passes never meet a null entry.
    list.Add(nullptr);
    EXPECT_EQ(list.GetCount(), 1u);
}

} // namespace

// --- results that outlast their pass call ----------------------------------------------------------

namespace {

// One operation of a held-results case: it may run beside pending ones
// (beside), leaves its work pending (pending) and answers `answered`, then,
// once settled, `settled`; or it begins or ends a nonfatal block, or cancels
// the install, as it runs. What happens is written to the shared journal:
// "run N", "settle N" (with the nonfatal depth it is settled under),
// "abandon N".
struct HeldStep {
    enum Kind { Work, BeginNonfatal, EndNonfatal, CancelNow } kind = Work;
    bool beside = true;
    bool pending = true;
    Result answered;
    Result settled;
};

// The parameters are in the reverse order of the fields: the settled result comes first, as nearly
// all cases need only that one. An operation made this way answers success at once unless told
// otherwise.
HeldStep Pending(Result settled, Result answered = Result()) { return {HeldStep::Work, true, true, answered, settled}; }
HeldStep AtOnce(Result answered) { return {HeldStep::Work, true, false, answered, Result()}; }
HeldStep Apart(Result answered = Result()) { return {HeldStep::Work, false, false, answered, Result()}; }
// Opening and closing a block may not run beside pending work. The list then has to settle what is
// pending first, while the nonfatal depth is still the one that work ran under.
HeldStep OpenBlock() { return {HeldStep::BeginNonfatal, false, false, Result(), Result()}; }
HeldStep CloseBlock() { return {HeldStep::EndNonfatal, false, false, Result(), Result()}; }
HeldStep CancelBeside() { return {HeldStep::CancelNow, true, false, Result(), Result()}; }

class HeldOperation : public FileOperation {
public:
    HeldOperation(int index, const HeldStep& step, std::vector<std::string>* journal)
        : m_index(index), m_step(step), m_journal(journal)
    {
    }
    Result Validate() override { return Result(); }
    Result Execute() override
    {
        // Guards the protocol between the list and an operation: Execute may only be called when
        // nothing is pending, and Settle or Abandon only when something is. Each of those two
        // clears the flag, so calling either a second time fails the test.
        EXPECT_FALSE(m_isPending) << "run again before it was settled";
        m_journal->push_back("run " + std::to_string(m_index));
        if (m_step.kind == HeldStep::BeginNonfatal)
            ::InstallerState.BeginNonfatal();
        else if (m_step.kind == HeldStep::EndNonfatal)
            EXPECT_EQ(::InstallerState.EndNonfatal(), Result());
        else if (m_step.kind == HeldStep::CancelNow)
            ::InstallerEngine.Cancel();
        m_isPending = m_step.pending;
        // Remembered so that Settle can compare. If a block were opened or closed in between, a
        // failure could be judged under the wrong depth and be made a message, or stop the pass,
        // by mistake.
        m_depth = ::InstallerState.GetNonfatalDepth();
        return m_step.answered;
    }
    bool MayRunBesidePending() const override { return m_step.beside; }
    bool IsPending() const override { return m_isPending; }
    Result Settle(const Result& answered) override
    {
        EXPECT_TRUE(m_isPending);
        // The list must hand back the very answer Execute gave, since the operation itself may not
        // have kept it.
        EXPECT_EQ(answered, m_step.answered);
        // The state it is settled under is the one it ran under.
        EXPECT_EQ(::InstallerState.GetNonfatalDepth(), m_depth);
        m_isPending = false;
        m_journal->push_back("settle " + std::to_string(m_index));
        return m_step.settled;
    }
    void Abandon() override
    {
        EXPECT_TRUE(m_isPending);
        m_isPending = false;
        m_journal->push_back("abandon " + std::to_string(m_index));
    }

private:
    int m_index;
    HeldStep m_step;
    std::vector<std::string>* m_journal;
    bool m_isPending = false;
    uint32_t m_depth = 0;
};

} // namespace

// A pending result is handled as its own operation's, in operation order:
// before the next operation that may not run beside it, as soon as a held
// pass call answers a failure or the install is canceled, and at the end of
// the pass; once one stops
// the pass, the pending ones after it are abandoned without a result.
TEST_F(PassRules, PendingResultsAreHandledInOperationOrder)
{
    const Result first(Result::ERROR, "first output failed");
    const Result second(Result::ERROR, "second output failed");
    const Result warning(Result::WARNING, "size differs");
    const Result canceled(Result::CANCEL, "The install was canceled.");
    struct Case {
        const char* label;
        std::vector<HeldStep> steps;
        bool expectedReturn;
        std::vector<std::string> journal;
        ResultList errors;
        std::vector<std::string> log;
    };
    // In the second case nothing fails until the end of the pass; settling 0 then stops it, and 1
    // and 2 are abandoned. In the fourth, operation 1 fails at once, but 0 is settled first and
    // its failure is the one reported. In the sixth, the answer `first` only triggers the
    // settling, and the settled result `second` is what counts. In the last, the cancel makes the
    // list settle 0, whose success becomes CANCEL, so the canceling operation's own result is
    // dropped and operation 2 never runs.
    const Case cases[] = {
        {"settled at the end of the pass, in order", {Pending(Result()), Pending(warning), Pending(Result())}, true,
         {"run 0", "run 1", "run 2", "settle 0", "settle 1", "settle 2"}, {warning}, {"Warning: size differs"}},
        {"the first failure in operation order is the one reported",
         {Pending(first), Pending(second), Pending(Result())}, false,
         {"run 0", "run 1", "run 2", "settle 0", "abandon 1", "abandon 2"}, {first},
         {"Error: first output failed"}},
        {"an operation that may not run beside them settles them first",
         {Pending(warning), Apart(), Pending(first), Apart()}, false,
         {"run 0", "settle 0", "run 1", "run 2", "settle 2"}, {warning, first},
         {"Warning: size differs", "Error: first output failed"}},
        {"a failure answered at once waits for the pending ones before it",
         {Pending(first), AtOnce(second), Pending(Result())}, false, {"run 0", "run 1", "settle 0"}, {first},
         {"Error: first output failed"}},
        {"a failure answered at once after good pending ones stops the pass there",
         {Pending(Result()), AtOnce(second), Pending(Result())}, false, {"run 0", "run 1", "settle 0"}, {second},
         {"Error: second output failed"}},
        {"a pending failure answered at once is settled at once",
         {Pending(Result()), Pending(second, first), Pending(Result())}, false,
         {"run 0", "run 1", "settle 0", "settle 1"}, {second}, {"Error: second output failed"}},
        {"inside a nonfatal block a pending failure is a message and the pass goes on",
         {OpenBlock(), Pending(first), Pending(Result()), CloseBlock(), Pending(Result())}, true,
         {"run 0", "run 1", "run 2", "settle 1", "settle 2", "run 3", "run 4", "settle 4"}, {},
         {"first output failed"}},
        {"a pending failure in a nonfatal block is settled before the block closes",
         {OpenBlock(), Pending(first), CloseBlock(), Pending(second)}, false,
         {"run 0", "run 1", "settle 1", "run 2", "run 3", "settle 3"}, {second},
         {"first output failed", "Error: second output failed"}},
        {"a cancel beside pending ones turns the first into CANCEL and drops the rest",
         {Pending(Result()), CancelBeside(), Pending(Result())}, false,
         {"run 0", "run 1", "settle 0"}, {canceled}, {"The install was canceled."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResetGlobals();
        // Declared before the list, so it outlives the operations that hold a pointer to it. Each
        // case starts with a fresh one.
        std::vector<std::string> journal;
        FileOperationList list;
        for (size_t i = 0; i < c.steps.size(); ++i)
            list.Add(new HeldOperation(int(i), c.steps[i], &journal));
        ResultList errors;
        EXPECT_EQ(list.Execute(errors), c.expectedReturn);
        EXPECT_EQ(journal, c.journal);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(::InstallLog.GetBody(), LogOf(c.log));
        // Whichever way the pass ended, each operation must have been settled or abandoned by now;
        // none may carry pending work out of the pass.
        for (FileOperation* operation : list)
            EXPECT_FALSE(operation->IsPending()) << "left pending after the pass";
    }
}
