/*
 * Picks an upload limit from the upload rates at which downloading went best. Each
 * ConnLimiterUpdate files the download rate under a bucket of the current upload rate, gets a
 * candidate from the bucket peaks and steps through learning, holding and probing, with floors and
 * a share-ratio factor applied last. ConnLimiterNewPeriod ages the buckets when learning or
 * probing ends. ConnLimiterConfigure supplies the totals that later updates use, and
 * ConnLimiterGetLimit only reads the last result. The state is file-level and takes no lock, so
 * calls must not overlap.
 */
#include "Downloader/Source/Glue/Conn-test/Limiter.h"

#include <cmath>
#include <cstring>

#include "Downloader/Source/Glue/Conn-test/Conn.h"

namespace Tarvolin::Downloader {

namespace {

constexpr Tarvolin::Time::Timestamp k_second = 1000000000;
constexpr Tarvolin::Time::Timestamp k_learningTime = 60 * k_second;
constexpr Tarvolin::Time::Timestamp k_holdTime = 50 * k_second;
constexpr Tarvolin::Time::Timestamp k_probeTime = 30 * k_second;
constexpr std::uint32_t k_learningUploadFloor = 1000;
// Applied before the final factor, so the resulting limit can be lower: 10240 times 0.95 gives
// 9728.
constexpr std::uint32_t k_limitFloor = 10240;

struct Parameters {
    bool seeding = false;
    bool permissive = false;
    std::int64_t totalDownloaded = 0;
    std::int64_t totalUploaded = 0;
    std::int64_t thirdTotal = 0;
};

Internal::LimiterState s_state{};
Parameters s_parameters;
bool s_started = false;
// Null selects the real source, here and for s_pending.
Tarvolin::Time::Timestamp (*s_clock)() = nullptr;
std::int64_t (*s_pending)() = nullptr;

Tarvolin::Time::Timestamp Now()
{
    return s_clock != nullptr ? s_clock() : Tarvolin::Time::GetTimestamp();
}

std::int64_t PendingBytes()
{
    return s_pending != nullptr ? s_pending() : ConnPendingSendBytes(0);
}

std::uint32_t Larger(std::uint32_t a, std::uint32_t b)
{
    return a > b ? a : b;
}

// A double truncated into 32 bits: negative (and not a number) gives 0,
// beyond the range the largest value.
std::uint32_t ToU32(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(value);
}

// The bucket of the best download peak below the bucket of the upload peak.
std::uint32_t Candidate()
{
    Internal::LimiterState& s = s_state;
    // Widened to 64 bits so that adding 1024 to a rate near the top of the range cannot wrap.
    std::uint64_t walked = (static_cast<std::uint64_t>(s.uploadPeak) + 1024) / k_limiterBucketWidth + 1;
    if (walked > k_limiterBuckets)
        walked = k_limiterBuckets;
    std::uint32_t best = 0;
    std::uint32_t bestPeak = 0;
    for (std::uint32_t i = 0; i < walked; ++i) {
        const std::uint32_t peak = s.smoothedPeak[i];
        // A later bucket wins with a higher peak, or with a lower one that still reaches 1536 per
        // index: at index 3, 5000 replaces 6000 because it is at least 4608. Index 0 always
        // qualifies.
        if (peak > bestPeak || static_cast<std::uint64_t>(peak) >= 1536ull * i) {
            best = i;
            bestPeak = peak;
        }
    }
    // The bucket of the upload peak itself (or the last one) proposes
    // nothing: only a rate below what was tried counts.
    if (best == k_limiterBuckets - 1 || best == walked - 1)
        best = 0;
    return best * k_limiterBucketWidth;
}

} // namespace

void ConnLimiterConfigure(bool seeding, bool permissive, std::int64_t totalDownloaded, std::int64_t totalUploaded,
                          std::int64_t thirdTotal)
{
    s_parameters = Parameters{seeding, permissive, totalDownloaded, totalUploaded, thirdTotal};
}

void ConnLimiterUpdate(std::uint32_t downloadRate, std::uint32_t uploadRate)
{
    Internal::LimiterState& s = s_state;
    const Tarvolin::Time::Timestamp now = Now();
    if (!s_started) {
        s_started = true;
        s.start = now;
        s.stateBegan = now;
    }

    // Sample.
    std::uint64_t bucket = (static_cast<std::uint64_t>(uploadRate) + 1024) / k_limiterBucketWidth;
    if (bucket > k_limiterBuckets - 1)
        bucket = k_limiterBuckets - 1;
    // The smoothed peak takes a new high at once, so Candidate sees it in this update; the period
    // peak records what this period alone reached.
    s.smoothedPeak[bucket] = Larger(s.smoothedPeak[bucket], downloadRate);
    s.periodPeak[bucket] = Larger(s.periodPeak[bucket], downloadRate);
    ++s.samples[bucket];
    s.uploadPeak = Larger(s.uploadPeak, uploadRate);
    s.downloadPeakEver = Larger(s.downloadPeakEver, downloadRate);

    const std::uint32_t candidate = Candidate();
    s.candidate = candidate;

    const Tarvolin::Time::Timestamp elapsed = now - s.stateBegan;
    switch (s.state) {
    case 0:
        // One sample below the floor restarts the whole 60 s, so learning needs an unbroken
        // stretch of uploading.
        if (uploadRate < k_learningUploadFloor) {
            s.stateBegan = now;
        } else if (elapsed > k_learningTime) {
            ConnLimiterNewPeriod();
            s.state = 1;
            s.stateBegan = now;
            s.ramp = 0;
        }
        break;
    case 1:
        s.limit = candidate;
        if (elapsed > k_holdTime) {
            s.state = 2;
            s.stateBegan = now;
            s.ramp = 0;
        }
        break;
    default:
        // The ramp grows per update, not per second: a candidate of 100000 adds 800 each time, and
        // the first probing update adds nothing.
        s.limit = ToU32(static_cast<double>(candidate) + static_cast<double>(s.ramp));
        s.ramp = ToU32(static_cast<double>(s.ramp) + std::trunc(static_cast<double>(candidate) * 0.008));
        if (elapsed > k_probeTime) {
            ConnLimiterNewPeriod();
            s.state = 1;
            s.stateBegan = now;
            // Drops the ramp at once; the candidate was computed before the peaks were aged.
            s.limit = candidate;
        }
        break;
    }

    // Nothing waiting to go out: uploading is not held back.
    if (PendingBytes() == 0)
        s.limit = 0;

    const Parameters& p = s_parameters;
    const bool uploadedMore = p.totalUploaded > p.totalDownloaded;
    if (s.limit != 0) {
        s.limit = Larger(s.limit, s.downloadPeakEver / 10);
        s.limit = Larger(s.limit, k_limitFloor);
    } else if (p.seeding || uploadedMore) {
        s.limit = s.uploadPeak;
    }

    double factor = p.seeding ? 0.475 : 0.95;
    if (uploadedMore) {
        // With nothing downloaded the ratio counts as its largest value.
        double excess = 0.5;
        if (p.totalDownloaded > 0) {
            excess = static_cast<double>(p.totalUploaded) / static_cast<double>(p.totalDownloaded) - 1.0;
            if (excess > 0.5)
                excess = 0.5;
        }
        // The excess is at most 0.5, so at least a fifth of the factor remains. Uploading 125 for
        // 100 downloaded gives 0.25, hence 0.95 * 0.6 = 0.57.
        factor *= 1.0 - 1.6 * excess;
    }
    s.limit = ToU32(factor * static_cast<double>(s.limit));
}

std::uint32_t ConnLimiterGetLimit()
{
    return s_state.limit;
}

std::uint32_t ConnLimiterGetReserved()
{
    return 0;
}

std::uint32_t ConnLimiterGetPeakDownload()
{
    return s_state.downloadPeakEver;
}

// Blends each bucket's history with the period just ended. With a smoothed peak of 9000 and a
// period peak of 6000, three samples give 8000; two or fewer give 8100, as too few samples only
// decay the old value. Peaks up to 999 are replaced outright, which lets a bucket fall back to 0.
void ConnLimiterNewPeriod()
{
    Internal::LimiterState& s = s_state;
    for (std::uint32_t i = 0; i < k_limiterBuckets; ++i) {
        const std::uint64_t smoothed = s.smoothedPeak[i];
        const std::uint64_t period = s.periodPeak[i];
        std::uint64_t next;
        if (smoothed <= 999)
            next = period;
        else if (s.samples[i] > 2)
            next = (period + 2 * smoothed) / 3;
        else
            next = 9 * smoothed / 10;
        s.smoothedPeak[i] = static_cast<std::uint32_t>(next);
        s.samples[i] = 0;
        // The loop ascends, so the highest bucket still holding a peak sets the upload peak, which
        // can thus shrink; if every bucket is empty it keeps its value.
        if (next != 0)
            s.uploadPeak = i * k_limiterBucketWidth + 1023;
    }
    std::memset(s.periodPeak, 0, sizeof s.periodPeak);
}

Internal::LimiterState& Internal::LimiterStateForTests()
{
    return s_state;
}

// The replaced clock and pending-bytes source survive a reset; the next update stamps the start
// times afresh.
void Internal::ResetLimiter()
{
    s_state = LimiterState{};
    s_parameters = Parameters{};
    s_started = false;
}

void Internal::SetLimiterClock(Tarvolin::Time::Timestamp (*clock)())
{
    s_clock = clock;
}

void Internal::SetLimiterPendingBytes(std::int64_t (*pending)())
{
    s_pending = pending;
}

} // namespace Tarvolin::Downloader
