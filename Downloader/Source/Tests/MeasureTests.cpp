#include <gtest/gtest.h>

#include <cstdint>

#include "Downloader/Source/RateMeasure.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::k_second;
using TestHelp::ManualClock;

constexpr std::uint64_t k_shortBucket = 400000000;   // 0.4 s

TEST(RateMeasure, OneBurstRisesOnceAndFallsToZero)
{
    // The burst lands 0.1 s into a bucket period.
    const std::uint64_t period = 2500;
    ManualClock clock(period * k_shortBucket + k_second / 10);
    RateMeasure measure(20, 1.0);
    measure.Update(8000);
    EXPECT_EQ(measure.GetLastRate(), 1000.0);
    EXPECT_EQ(measure.GetTotal(), 8000u);
    EXPECT_EQ(measure.GetRate(1), 333.0);   // the 24-second window

    // While other buckets are the oldest, the rate stays.
    clock.Set((period + 18) * k_shortBucket + k_shortBucket / 2);
    EXPECT_EQ(measure.GetRate(), 1000.0);
    // In the last 0.4 s before its bucket is cleared, the burst's bucket is
    // the oldest and the share of it still inside counts once more.
    clock.Set((period + 19) * k_shortBucket + k_shortBucket / 10);
    EXPECT_EQ(measure.GetRate(), 1900.0);
    clock.Set((period + 19) * k_shortBucket + k_shortBucket * 9 / 10);
    EXPECT_EQ(measure.GetRate(), 1100.0);
    // 8 s after its period began the bucket is cleared.
    clock.Set((period + 20) * k_shortBucket);
    EXPECT_EQ(measure.GetRate(), 0.0);
    EXPECT_EQ(measure.GetTotal(), 8000u);
}

TEST(RateMeasure, BytesOfTwoPeriodsAreSplit)
{
    // 1000 bytes arrive a quarter into the period after the last addition:
    // a quarter of them goes to the new bucket, the rest to the previous.
    const std::uint64_t j = 7000;
    ShortRateMeter meter;
    meter.Add(j * k_shortBucket + 1000, 1000);
    meter.Add((j + 1) * k_shortBucket + k_shortBucket / 4, 1000);
    EXPECT_EQ(meter.GetSum(), 2000u);
    // When bucket j is the oldest, at the start of its last period, all of
    // it counts twice: 2000 + 1750 in 8 s.
    EXPECT_EQ(meter.Rate((j + 19) * k_shortBucket), 469u);
    // Then it is cleared and bucket j + 1, holding 250, is the oldest.
    EXPECT_EQ(meter.Rate((j + 20) * k_shortBucket), 63u);
    EXPECT_EQ(meter.GetSum(), 250u);
}

TEST(RateMeasure, MetersForgetWhatLeftTheWindow)
{
    ManualClock clock(1000 * k_second);
    RateMeasure measure(20, 1.0);
    measure.Update(4000);
    clock.Advance(100 * k_second);
    measure.Update(800);
    EXPECT_EQ(measure.GetLastRate(), 100.0);
    EXPECT_EQ(measure.GetTotal(), 4800u);
    measure.ResetMeters();
    EXPECT_EQ(measure.GetLastRate(), 100.0);   // rates stay until the next update
    EXPECT_EQ(measure.GetRate(), 0.0);
    EXPECT_EQ(measure.GetTotal(), 4800u);
}

TEST(RateMeasure, TimeUntilRate)
{
    ManualClock clock(2000 * k_second);
    RateMeasure measure(20, 1.0);
    measure.Update(80000);
    ASSERT_EQ(measure.GetLastRate(), 10000.0);
    // One second counted so far (the fudge): at half the rate, one more.
    EXPECT_EQ(measure.TimeUntilRate(5000), 1u);
    EXPECT_EQ(measure.TimeUntilRate(10000), 0u);
    EXPECT_EQ(measure.TimeUntilRate(20000), 0u);
    EXPECT_EQ(measure.TimeUntilRate(1), 20u);
    EXPECT_EQ(measure.TimeUntilRate(0), 20u);
    clock.Advance(5 * k_second);
    measure.Update(0);
    ASSERT_EQ(measure.GetLastRate(), 10000.0);
    EXPECT_EQ(measure.TimeUntilRate(5000), 6u);
    EXPECT_EQ(measure.TimeUntilRate(9000), 0u);   // 6 * 10/9 truncates to 6
    // The rate period bounds the counted time.
    clock.Advance(30 * k_second);
    measure.Update(80000);
    EXPECT_EQ(measure.TimeUntilRate(measure.GetLastRate() / 2), 20u);
}

class ProgressTest : public ::testing::Test {
protected:
    ProgressTest() : m_clock(5000 * k_second) {}

    // 100000 bytes a second, in tenths of a second.
    void Feed(ProgressMeasure& progress, int seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            m_clock.Advance(k_second / 10);
            progress.DataReceived(10000);
        }
    }
    // Makes the bytes left last exactly t seconds at the current rate, and
    // asks for the estimate.
    std::int32_t Aim(ProgressMeasure& progress, std::int64_t t)
    {
        const auto rate = static_cast<std::int64_t>(progress.GetRate());
        progress.DataLost(t * rate + rate / 2 - progress.GetBytesLeft());
        return progress.TimeLeft();
    }

    ManualClock m_clock;
};

TEST_F(ProgressTest, UnknownAtFirstAndWhenSlow)
{
    ProgressMeasure progress(1000000000);
    EXPECT_EQ(progress.TimeLeft(), 0);   // not started
    progress.DataReceived(1000);
    EXPECT_EQ(progress.TimeLeft(), -1);  // first minute, under 2 MiB
    m_clock.Advance(30 * k_second);
    EXPECT_EQ(progress.TimeLeft(), -1);
    // 2 MiB in the first minute are enough to tell.
    progress.DataReceived(2097152);
    EXPECT_GT(progress.TimeLeft(), 0);

    ProgressMeasure slow(1000000000);
    slow.DataReceived(100);
    m_clock.Advance(61 * k_second);
    for (int i = 0; i < 12; ++i) {
        m_clock.Advance(k_second);
        slow.DataReceived(40);   // 40 bytes a second
    }
    EXPECT_LT(slow.GetRate(), 50u);
    EXPECT_EQ(slow.TimeLeft(), -1);
}

TEST_F(ProgressTest, EstimateStepsAndHolds)
{
    ProgressMeasure progress(1000000000);
    Feed(progress, 70);
    ASSERT_NEAR(static_cast<double>(progress.GetRate()), 100000.0, 1000.0);
    // 1000 s: steps of 30.
    EXPECT_EQ(Aim(progress, 1000), 990);
    // Less than 4 steps away and within 10 s of the last change: held.
    Feed(progress, 1);
    EXPECT_EQ(Aim(progress, 965), 990);
    Feed(progress, 8);
    EXPECT_EQ(Aim(progress, 965), 990);
    Feed(progress, 2);
    EXPECT_EQ(Aim(progress, 965), 960);
    // Four steps away or more: at once.
    Feed(progress, 1);
    EXPECT_EQ(Aim(progress, 1200), 1200);
    EXPECT_EQ(Aim(progress, 1195), 1200);
    // The other steps, and their rounding (half a step or more rounds up).
    EXPECT_EQ(Aim(progress, 3000), 3000);
    Feed(progress, 11);
    EXPECT_EQ(Aim(progress, 3030), 3060);
    Feed(progress, 11);
    EXPECT_EQ(Aim(progress, 290), 290);
    Feed(progress, 11);
    EXPECT_EQ(Aim(progress, 312), 315);
    Feed(progress, 11);
    EXPECT_EQ(Aim(progress, 101), 102);
    // Up to 30 s the estimate is exact and follows every second.
    EXPECT_EQ(Aim(progress, 20), 20);
    Feed(progress, 1);
    EXPECT_EQ(Aim(progress, 19), 19);
}

TEST_F(ProgressTest, TheLastBytes)
{
    ProgressMeasure progress(4000000);
    Feed(progress, 30);
    ASSERT_EQ(progress.GetBytesLeft(), 1000000);
    progress.DataReceived(999999);
    EXPECT_EQ(progress.GetBytesLeft(), 1);
    EXPECT_EQ(progress.TimeLeft(), 1);   // 1 byte at a high rate: 1, not 0
    progress.DataReceived(1);
    EXPECT_EQ(progress.TimeLeft(), 0);
    progress.DataLost(500);
    EXPECT_EQ(progress.GetBytesLeft(), 500);
    EXPECT_EQ(progress.GetBytesDone(), 3999500);
    EXPECT_EQ(progress.TimeLeft(), 1);
}

} // namespace
} // namespace Tarvolin::Downloader
