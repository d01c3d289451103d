// Transfer rates over sliding windows of time buckets, and the download's
// progress with its time-left estimate.
//
// A RateMeasure counts the bytes of one kind of traffic and gives an
// 8-second rate, a 24-second rate, the total, and the time to wait until the
// rate falls to a target. A ProgressMeasure counts the bytes left and done,
// with a 12-second rate, and turns them into a time-left estimate that is
// rounded and held steady so that it does not flicker.
//
// Bucket arithmetic is integer only; every update or query makes at most one
// pass over a meter's buckets and allocates nothing. The clock is the core's
// monotonic clock unless a test puts its own in (SetMeasureClock); whole
// seconds are the nanoseconds divided by 10^9, as the core counts them.
#pragma once

#include <array>
#include <cstdint>

namespace Tarvolin::Downloader {

// The clock every measure reads: monotonic nanoseconds.
using MeasureClock = std::uint64_t (*)();
// Puts a clock in; null puts the core's back.
void SetMeasureClock(MeasureClock clock);
std::uint64_t MeasureNanoseconds();
std::int64_t MeasureSeconds();

// Bytes in N buckets of L nanoseconds each, over a window of W = N * L.
template <std::uint32_t N, std::uint64_t L>
class BucketMeter {
public:
    static constexpr std::uint64_t k_window = N * L;

    void Expire(std::uint64_t now);
    void Add(std::uint64_t now, std::uint64_t bytes);
    // Bytes per second over the window, rounded to the nearest.
    std::uint64_t Rate(std::uint64_t now);
    void Reset() { *this = BucketMeter(); }

    std::uint64_t GetSum() const { return m_sum; }

private:
    std::uint64_t m_lastTime = 0;
    std::uint64_t m_lastAddTime = 0;
    std::uint64_t m_sum = 0;
    std::uint64_t m_window = 0;
    std::uint64_t m_rate = 0;
    std::array<std::uint64_t, N> m_buckets{};
};

using ShortRateMeter = BucketMeter<20, 400000000>;     // 8 s
using LongRateMeter = BucketMeter<40, 600000000>;      // 24 s
using ProgressMeter = BucketMeter<32, 375000000>;      // 12 s

class RateMeasure {
public:
    // Periods in seconds, truncated to whole seconds. The rate counts from
    // fudge seconds before now.
    RateMeasure(double ratePeriod, double fudge);

    void Update(std::uint32_t bytes);
    // Updates with 0 bytes, then the 24-second rate when which is 1, else
    // the 8-second rate.
    double GetRate(int which = 0);
    // The 8-second rate as last computed.
    double GetLastRate() const { return m_shortRate; }
    std::uint64_t GetTotal() const { return m_total; }
    // Seconds until the 8-second rate falls to the target: 0 when the target
    // is at least the rate, at most 20.
    std::uint32_t TimeUntilRate(double target) const;
    // Empties both meters; totals and rates stay.
    void ResetMeters();

private:
    ShortRateMeter m_short;
    LongRateMeter m_long;
    std::int64_t m_ratePeriod;
    std::int64_t m_rateSince;
    double m_shortRate = 0;
    double m_longRate = 0;
    std::uint64_t m_total = 0;
};

class ProgressMeasure {
public:
    explicit ProgressMeasure(std::int64_t bytesLeft);

    void DataReceived(std::int64_t bytes);
    // Bytes that turned out bad: left again, no longer done; the meter keeps
    // what it counted.
    void DataLost(std::int64_t bytes);
    // Seconds left; -1 when unknown (the first minute with less than 2 MiB
    // done, or under 50 bytes per second), 0 when nothing is left or nothing
    // has started.
    std::int32_t TimeLeft();

    std::int64_t GetBytesLeft() const { return m_bytesLeft; }
    std::int64_t GetBytesDone() const { return m_bytesDone; }
    std::uint64_t GetRate() const { return m_rate; }

private:
    void Receive(std::uint64_t now, std::int64_t bytes);

    ProgressMeter m_meter;
    bool m_started = false;
    std::int64_t m_bytesLeft;
    std::int64_t m_bytesDone = 0;
    std::uint64_t m_rate = 0;
    std::uint64_t m_startTime = 0;
    std::int32_t m_lastEstimate = -1;
    std::int32_t m_rawEstimate = 0;
    std::uint64_t m_lastEstimateTime = 0;
};

} // namespace Tarvolin::Downloader
