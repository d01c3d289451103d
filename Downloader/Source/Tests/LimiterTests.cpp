// The bandwidth limiter, driven from tables with a clock and a send-queue
// count of the test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Limiter.h"

namespace {

using namespace Tarvolin::Downloader;
using Tarvolin::Time::Timestamp;

constexpr Timestamp k_second = 1000000000;

Timestamp s_now = 0;
std::int64_t s_pending = 1;

Timestamp TestClock()
{
    return s_now;
}

std::int64_t TestPending()
{
    return s_pending;
}

class Limiter : public testing::Test {
protected:
    void SetUp() override
    {
        Internal::ResetLimiter();
        Internal::SetLimiterClock(&TestClock);
        Internal::SetLimiterPendingBytes(&TestPending);
        s_now = 1000 * k_second;
        s_pending = 1;
    }
    void TearDown() override
    {
        Internal::SetLimiterClock(nullptr);
        Internal::SetLimiterPendingBytes(nullptr);
        Internal::ResetLimiter();
    }
    // One update a second for the given seconds.
    void Run(int seconds, std::uint32_t download, std::uint32_t upload)
    {
        for (int i = 0; i < seconds; ++i) {
            s_now += k_second;
            ConnLimiterUpdate(download, upload);
        }
    }
    Internal::LimiterState& State() { return Internal::LimiterStateForTests(); }
};

TEST_F(Limiter, Buckets)
{
    const struct {
        std::uint32_t upload;
        std::uint32_t bucket;
    } cases[] = {
        {0, 0}, {1023, 0}, {1024, 1}, {3071, 1}, {3072, 2}, {258047, 126}, {258048, 126}, {259071, 126},
        {259072, 127}, {260000, 127}, {0xFFFFFFFFu, 127},
    };
    for (const auto& c : cases) {
        Internal::ResetLimiter();
        ConnLimiterUpdate(5000, c.upload);
        for (std::uint32_t i = 0; i < k_limiterBuckets; ++i) {
            EXPECT_EQ(State().samples[i], i == c.bucket ? 1 : 0) << c.upload << " bucket " << i;
            EXPECT_EQ(State().smoothedPeak[i], i == c.bucket ? 5000u : 0u) << c.upload;
            EXPECT_EQ(State().periodPeak[i], i == c.bucket ? 5000u : 0u) << c.upload;
        }
        EXPECT_EQ(State().uploadPeak, c.upload);
    }
    Internal::ResetLimiter();
    ConnLimiterUpdate(7000, 100);
    ConnLimiterUpdate(3000, 100);
    EXPECT_EQ(State().smoothedPeak[0], 7000u) << "a bucket keeps the larger download rate";
    EXPECT_EQ(ConnLimiterGetPeakDownload(), 7000u);
    EXPECT_EQ(ConnLimiterGetReserved(), 0u);
}

TEST_F(Limiter, StatesAndTheirTimes)
{
    // Below 1000 bytes per second of upload the limiter keeps learning.
    Run(200, 50000, 999);
    EXPECT_EQ(State().state, 0);
    // 60 s of real upload end the learning (the state began with the first
    // update at or above 1000).
    Run(60, 50000, 20000);
    EXPECT_EQ(State().state, 0);
    Run(2, 50000, 20000);
    EXPECT_EQ(State().state, 1);
    const Timestamp holdBegan = State().stateBegan;
    Run(49, 50000, 20000);
    EXPECT_EQ(State().state, 1);
    Run(1, 50000, 20000);
    EXPECT_EQ(State().state, 2) << "holding lasts 50 s";
    EXPECT_EQ(State().stateBegan - holdBegan, 51 * k_second);
    Run(30, 50000, 20000);
    EXPECT_EQ(State().state, 2);
    Run(1, 50000, 20000);
    EXPECT_EQ(State().state, 1) << "probing lasts 30 s";
    // It never goes back to learning, whatever the upload.
    Run(300, 50000, 0);
    EXPECT_NE(State().state, 0);
}

TEST_F(Limiter, NothingQueuedMeansNoLimit)
{
    s_pending = 0;
    ConnLimiterConfigure(false, true, 1000000, 10, 0);
    for (int step = 0; step < 200; ++step) {
        Run(1, 50000, 20000);
        ASSERT_EQ(ConnLimiterGetLimit(), 0u) << "step " << step << " state " << State().state;
    }
    EXPECT_NE(State().state, 0);
}

TEST_F(Limiter, FloorsAndFactors)
{
    struct Case {
        bool seeding;
        std::int64_t downloaded;
        std::int64_t uploaded;
        std::int64_t pending;
        std::uint32_t limitBefore;   // what the previous steps left
        std::uint32_t uploadPeak;
        std::uint32_t expected;
    };
    const Case cases[] = {
        // A non-zero limit is at least 10240 before the factor.
        {false, 1000, 500, 1, 1, 0, 9728},
        {true, 1000, 500, 1, 1, 0, 4864},
        {false, 1000, 1000, 1, 20001, 0, 19000},
        // Uploaded twice what was downloaded: 0.2 of the factor.
        {false, 1000, 2000, 1, 100001, 0, 19000},
        {true, 1000, 2000, 1, 100001, 0, 9500},
        // One and a quarter: 1 - 1.6 * 0.25 = 0.6.
        {false, 1000, 1250, 1, 100001, 0, 57000},
        // Nothing downloaded, something uploaded: the ratio counts as its
        // largest, with no division by zero.
        {false, 0, 100, 1, 100001, 0, 19000},
        // Limit 0: stays 0 unless seeding or more went up than came down,
        // then it is the upload peak.
        {false, 1000, 500, 0, 100000, 30000, 0},
        {true, 1000, 500, 0, 100000, 30001, 14250},
        {false, 1000, 2000, 0, 100000, 30001, 5700},
        {false, 0, 0, 0, 100000, 30000, 0},
    };
    for (const Case& c : cases) {
        Internal::ResetLimiter();
        s_pending = c.pending;
        ConnLimiterConfigure(c.seeding, true, c.downloaded, c.uploaded, 0);
        // In learning the limit is kept from before; the upload sampled is
        // below the peak set here.
        State().limit = c.limitBefore;
        State().uploadPeak = c.uploadPeak;
        ConnLimiterUpdate(0, 0);
        EXPECT_EQ(ConnLimiterGetLimit(), c.expected)
            << "seeding " << c.seeding << ", " << c.downloaded << " down, " << c.uploaded << " up, pending "
            << c.pending << ", before " << c.limitBefore;
    }
    // A tenth of the best download rate is a floor too.
    Internal::ResetLimiter();
    s_pending = 1;
    ConnLimiterConfigure(false, true, 1000, 1000, 0);
    State().limit = 20000;
    ConnLimiterUpdate(900010, 0);
    EXPECT_EQ(ConnLimiterGetLimit(), 85500u);
}

TEST_F(Limiter, CandidateWalk)
{
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> peaks;  // bucket, smoothed peak
        std::uint32_t uploadPeak;
        std::uint32_t candidate;
    };
    const Case cases[] = {
        // Bucket 3 holds the best peak; the walk reaches bucket 4.
        {{{3, 50000}}, 4 * 2048, 3 * 2048},
        // The walk ends at bucket 3 itself: the last bucket walked counts as none.
        {{{3, 50000}}, 3 * 2048, 0},
        // A later bucket at three quarters of its nominal rate takes over
        // even with a smaller peak.
        {{{2, 90000}, {5, 7680}}, 7 * 2048, 5 * 2048},
        // Below three quarters and below the best: not taken.
        {{{2, 90000}, {5, 7679}}, 7 * 2048, 2 * 2048},
        // Every bucket walked: bucket 127 counts as none.
        {{{127, 900000}}, 0xFFFFFFFFu, 0},
        {{{126, 900000}}, 0xFFFFFFFFu, 126 * 2048},
        {{}, 5000, 0},
    };
    for (const Case& c : cases) {
        Internal::ResetLimiter();
        for (const auto& [bucket, peak] : c.peaks)
            State().smoothedPeak[bucket] = peak;
        State().uploadPeak = c.uploadPeak;
        ConnLimiterUpdate(0, 0);
        EXPECT_EQ(State().candidate, c.candidate) << "upload peak " << c.uploadPeak;
    }
}

TEST_F(Limiter, HoldAndProbe)
{
    ConnLimiterConfigure(false, true, 1000000, 1000, 0);
    // Learn: downloads stay high up to 40 KB/s of upload, fall above.
    for (int i = 0; i < 31; ++i) {
        Run(1, 200000, 40000);
        Run(1, 20000, 80000);
    }
    ASSERT_EQ(State().state, 1);
    const std::uint32_t candidate = State().candidate;
    EXPECT_EQ(candidate, 20u * 2048) << "the best bucket below the tried rate";
    Run(1, 200000, 40000);
    EXPECT_EQ(ConnLimiterGetLimit(), static_cast<std::uint32_t>(0.95 * candidate));
    // On to probing: the limit climbs by 0.8 % of the candidate a step.
    while (State().state == 1)
        Run(1, 200000, 40000);
    const std::uint32_t step = static_cast<std::uint32_t>(candidate * 0.008);
    std::vector<std::uint32_t> limits;
    for (int i = 0; i < 5; ++i) {
        Run(1, 200000, 40000);
        limits.push_back(ConnLimiterGetLimit());
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(limits[static_cast<std::size_t>(i)],
                  static_cast<std::uint32_t>(0.95 * (candidate + static_cast<std::uint32_t>(i) * step)))
            << i;
}

TEST_F(Limiter, NewPeriod)
{
    struct Case {
        std::uint32_t smoothed;
        std::uint32_t period;
        std::int32_t samples;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {999, 5000, 1, 5000},      // a small peak is replaced
        {0, 0, 0, 0},
        {3000, 6000, 3, 4000},     // (6000 + 2 * 3000) / 3
        {3000, 6000, 2, 2700},     // 9 * 3000 / 10
        {4000000000u, 4000000000u, 5, 4000000000u},  // no overflow
    };
    Internal::ResetLimiter();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        State().smoothedPeak[i * 10] = cases[i].smoothed;
        State().periodPeak[i * 10] = cases[i].period;
        State().samples[i * 10] = cases[i].samples;
    }
    State().uploadPeak = 999999;
    ConnLimiterNewPeriod();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(State().smoothedPeak[i * 10], cases[i].expected) << i;
        EXPECT_EQ(State().samples[i * 10], 0);
        EXPECT_EQ(State().periodPeak[i * 10], 0u);
    }
    EXPECT_EQ(State().uploadPeak, 40u * 2048 + 1023) << "the top rate of the highest bucket with a peak";
    Internal::ResetLimiter();
    State().uploadPeak = 777;
    ConnLimiterNewPeriod();
    EXPECT_EQ(State().uploadPeak, 777u) << "no bucket holds a peak: kept";
}

} // namespace
