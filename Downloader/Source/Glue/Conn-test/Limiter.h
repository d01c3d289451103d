// The bandwidth limiter: learns, from the rates a session observes, up to
// which upload rate the download rate stays high, and proposes that rate
// (with a slow upward probe) as the upload cap. One limiter serves the whole
// process; it keeps its learning across sessions.
//
// Upload rates fall into 128 buckets of 2048 bytes per second; each bucket
// remembers the download peaks seen at its upload rate. After 60 s of real
// upload (state 0, learning) the limiter alternates 50 s of holding the best
// rate found (state 1) and 30 s of probing above it (state 2), starting a
// new observation period at each return to holding.
//
// Only the session thread that runs the statistics step calls it; its values
// are not locked. Arithmetic on rates and ratios is done in double, and a
// ratio with nothing downloaded counts as its largest value.
#pragma once

#include <cstdint>

#include "System/Time.h"

namespace Tarvolin::Downloader {

inline constexpr std::uint32_t k_limiterBuckets = 128;
inline constexpr std::uint32_t k_limiterBucketWidth = 2048;

// Parameters for the later updates: the download is complete, the
// permissive switch (always set by this system), the totals of the
// session's download and upload rate measures, and a total the limiter does
// not use.
void ConnLimiterConfigure(bool seeding, bool permissive, std::int64_t totalDownloaded, std::int64_t totalUploaded,
                          std::int64_t thirdTotal);
// One step with the current download and upload rates (bytes per second).
void ConnLimiterUpdate(std::uint32_t downloadRate, std::uint32_t uploadRate);
// The upload limit in bytes per second; 0 = no limit.
std::uint32_t ConnLimiterGetLimit();
// A second limit that nothing sets: always 0.
std::uint32_t ConnLimiterGetReserved();
// The highest download rate seen.
std::uint32_t ConnLimiterGetPeakDownload();
// Ends an observation period: folds each bucket's period peak into its
// smoothed peak and brings the upload peak down to the top rate of the
// highest bucket that still holds a peak.
void ConnLimiterNewPeriod();

namespace Internal {

// The limiter's state, for tests.
struct LimiterState {
    std::uint32_t smoothedPeak[k_limiterBuckets];
    std::uint32_t periodPeak[k_limiterBuckets];
    std::int32_t samples[k_limiterBuckets];
    std::uint32_t uploadPeak;
    std::uint32_t downloadPeakEver;
    std::int32_t state;
    Tarvolin::Time::Timestamp stateBegan;
    Tarvolin::Time::Timestamp start;
    std::uint32_t ramp;
    std::uint32_t limit;
    std::uint32_t candidate;  // of the last update
};
LimiterState& LimiterStateForTests();
// Everything back to zero, as at process start.
void ResetLimiter();
// The clock (Tarvolin::Time::GetTimestamp unless a test puts its own in;
// null puts it back) and the query of the bytes waiting in the send queues
// (ConnPendingSendBytes(0) unless replaced; null puts it back).
void SetLimiterClock(Tarvolin::Time::Timestamp (*clock)());
void SetLimiterPendingBytes(std::int64_t (*pending)());

} // namespace Internal

} // namespace Tarvolin::Downloader
