// The progress bar: what it posts for which position, how ranges compose,
// divisions that pop what they pushed, the checked programming errors, and
// the positions a parent process receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

using namespace EngineTest;

namespace {

class ProgressBarTest : public EngineFixture {};

TEST_F(ProgressBarTest, PostsOnlyGainsOfAThousandthAheadAndCappedAtOne)
{
    struct Step {
        float fraction;
        bool posts;
        float posted;     // when it posts
        float lastPosted; // afterwards
    };
    const struct {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"a half thousandth is not enough",
         {{0.0005f, false, 0, 0.0f}, {0.001f, true, 0.002f, 0.001f}}},
        {"the end posts 1.0, not 1.001", {{1.0f, true, 1.0f, 1.0f}}},
        {"0.999 already shows the end", {{0.999f, true, 1.0f, 0.999f}, {1.0f, false, 0, 0.999f}}},
        {"a position that goes back is not posted",
         {{0.5f, true, 0.501f, 0.5f}, {0.3f, false, 0, 0.5f}, {0.5009f, false, 0, 0.5f},
          {0.5011f, true, 0.5021f, 0.5011f}}},
        {"tiny steps are gathered",
         {{0.0004f, false, 0, 0}, {0.0008f, false, 0, 0}, {0.0012f, true, 0.0022f, 0.0012f},
          {0.0016f, false, 0, 0.0012f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ::InstallerProgressBar.Reset();
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.fraction);
            m_application.posted.clear();
            ::InstallerProgressBar.SetProgress(step.fraction);
            if (step.posts) {
                ASSERT_EQ(m_application.posted.size(), 1u);
                EXPECT_FLOAT_EQ(m_application.posted[0], step.posted);
            } else {
                EXPECT_TRUE(m_application.posted.empty());
            }
            EXPECT_FLOAT_EQ(::InstallerProgressBar.GetLastPosted(), step.lastPosted);
        }
    }
}

TEST_F(ProgressBarTest, RangesComposeByMultiplication)
{
    ::InstallerProgressBar.PushRange(0.02f, 0.96f);
    ASSERT_EQ(m_application.posted.size(), 1u); // the range's start moved the bar
    EXPECT_NEAR(m_application.posted[0], 0.021f, 1e-6);
    {
        ProgressDivision division(0.5f, 0.25f);
        EXPECT_TRUE(division.IsDivided());
        const ProgressRange range = ::InstallerProgressBar.GetCurrentRange();
        EXPECT_NEAR(range.base, 0.5f, 1e-6);
        EXPECT_NEAR(range.scale, 0.24f, 1e-6);
        ::InstallerProgressBar.SetProgress(1.0f);
        EXPECT_NEAR(m_application.posted.back(), 0.741f, 1e-6);
        EXPECT_NEAR(::InstallerProgressBar.GetLastPosted(), 0.74f, 1e-6);

        // A third level: (c, d) inside (a, b) inside {B, S}.
        ::InstallerProgressBar.PushRange(0.5f, 0.5f);
        const ProgressRange inner = ::InstallerProgressBar.GetCurrentRange();
        EXPECT_NEAR(inner.base, 0.02f + 0.5f * 0.96f + 0.5f * 0.25f * 0.96f, 1e-6);
        EXPECT_NEAR(inner.scale, 0.96f * 0.25f * 0.5f, 1e-6);
        EXPECT_EQ(::InstallerProgressBar.GetDepth(), 4u);
    }
    // The division popped its range and the one left on top of it.
    EXPECT_EQ(::InstallerProgressBar.GetDepth(), 2u);
    ::InstallerProgressBar.PopRange();
    EXPECT_EQ(::InstallerProgressBar.GetDepth(), 1u);

    ProgressDivision ended(0.0f, 0.5f);
    ended.End();
    EXPECT_FALSE(ended.IsDivided());
    EXPECT_EQ(::InstallerProgressBar.GetDepth(), 1u);
    ProgressDivision never;
    EXPECT_FALSE(never.IsDivided());

    ::InstallerProgressBar.PushRange(0.1f, 0.1f);
    ::InstallerProgressBar.Reset();
    EXPECT_EQ(::InstallerProgressBar.GetDepth(), 1u);
    EXPECT_EQ(::InstallerProgressBar.GetLastPosted(), 0.0f);
    const ProgressRange whole = ::InstallerProgressBar.GetCurrentRange();
    EXPECT_EQ(whole.base, 0.0f);
    EXPECT_EQ(whole.scale, 1.0f);
}

TEST_F(ProgressBarTest, PoppingTheWholeBarAndDividingTwiceAreCaught)
{
    EXPECT_DEATH(::InstallerProgressBar.PopRange(), "m_stack.empty");
    EXPECT_DEATH(
        {
            ProgressDivision division(0.0f, 0.5f);
            division.Divide(0.5f, 0.5f);
        },
        "m_isDivided");
}

// In hidden processing the positions the sheet showed reach the parent as
// whole percent times 10000 of 1,000,000.
TEST_F(ProgressBarTest, AParentReceivesTheShownPositionsInWholePercent)
{
    EXPECT_EQ(ProgressToParentValue(0.5f), 500000u);
    EXPECT_EQ(ProgressToParentValue(0.123f), 120000u);
    EXPECT_EQ(ProgressToParentValue(0.0f), 0u);
    EXPECT_EQ(ProgressToParentValue(1.0f), 1000000u);
    EXPECT_EQ(ProgressToParentValue(-3.0f), 0u);

    // Not connected: nothing goes out.
    ::InstallerProgressBar.SetProgress(0.05f);
    ASSERT_TRUE(::InstallerEngine.ConnectCommChannel(true, 4242, false));
    ASSERT_NE(m_application.parent, nullptr);
    EXPECT_TRUE(m_application.parent->progress.empty());

    // Through the bar and the built-in sheet: 0.123 is posted as 0.124 and
    // shown as 12 percent; 0.5 as 0.501, 50 percent. A position that goes
    // back, and an update of 0 or below, are not shown.
    PostProgressSheetShow("");
    ::InstallerProgressBar.Reset();
    ::InstallerProgressBar.SetProgress(0.123f);
    ::InstallerProgressBar.SetProgress(0.5f);
    PostProgressSheetUpdateBar(0.3f, 0.0f, "");
    PostProgressSheetUpdateBar(-1.0f, 0.0f, "");
    PostProgressSheetUpdateBar(0.0f, 0.0f, "");
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{120000u, 1000000u},
                                                                 {500000u, 1000000u}};
    EXPECT_EQ(m_application.parent->progress, expected);

    // Progress texts go as kind 0, flag 0.
    PostProgressSheetSetMessage("Installing data", "ignored", 1);
    ASSERT_EQ(m_application.parent->texts.size(), 1u);
    EXPECT_EQ(m_application.parent->texts[0], std::make_tuple(std::string("Installing data"), 0u, 0u));
}

} // namespace
