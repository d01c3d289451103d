/*
 * Measures transfer rates over sliding windows and turns them into waiting times and
 * remaining-time estimates. BucketMeter spreads bytes over a ring of N time slices of L
 * nanoseconds each; RateMeasure feeds a short and a long one from Update, and ProgressMeasure uses
 * one to estimate the time left. Time reaches the meters as an argument, read from one replaceable
 * clock. Rates fall only when a meter is asked again, so the query methods first record zero bytes
 * at the current time.
 */
#include "Downloader/Source/RateMeasure.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "System/Time.h"

namespace Tarvolin::Downloader {

namespace {

std::uint64_t CoreNanoseconds()
{
    return Time::GetNanoseconds();
}

// Never null: SetMeasureClock stores the core's clock in place of null, so MeasureNanoseconds can
// call through it unchecked.
std::atomic<MeasureClock> s_clock{&CoreNanoseconds};

constexpr std::uint64_t k_nanosecondsPerSecond = 1000000000;

} // namespace

void SetMeasureClock(MeasureClock clock)
{
    s_clock.store(clock != nullptr ? clock : &CoreNanoseconds);
}

std::uint64_t MeasureNanoseconds()
{
    return s_clock.load()();
}

std::int64_t MeasureSeconds()
{
    return static_cast<std::int64_t>(MeasureNanoseconds() / k_nanosecondsPerSecond);
}

// ---- bucket meter -------------------------------------------------------------------

template <std::uint32_t N, std::uint64_t L>
void BucketMeter<N, L>::Expire(std::uint64_t now)
{
    // The subtraction is unsigned, so a clock that has not yet run for a whole window has to start
    // at 0 instead of wrapping.
    const std::uint64_t windowStart = now > k_window ? now - k_window : 0;
    const std::uint64_t start = std::max(m_lastTime, windowStart);
    // start is at most a window before now, so this clears at most N buckets.
    for (std::uint64_t index = start / L + 1; index <= now / L; ++index) {
        // The slice holding the start time is kept, as its bytes still count. With slices of 400
        // ms, going from 1.0 s to 1.9 s clears slices 3 and 4. Subtracting each cleared bucket
        // keeps m_sum equal to the total of the ring.
        std::uint64_t& bucket = m_buckets[index % N];
        m_sum -= bucket;
        bucket = 0;
    }
    m_lastTime = now;
}

template <std::uint32_t N, std::uint64_t L>
void BucketMeter<N, L>::Add(std::uint64_t now, std::uint64_t bytes)
{
    Expire(now);
    const std::uint64_t current = now / L;
    const std::uint64_t previous = m_lastAddTime / L;
    // Bytes reported just after a slice boundary are shared with the slice before it, by how far
    // the new slice has run. At 100 ms into a 400 ms slice, 1000 bytes become 250 here and 750 in
    // the previous one. After a longer gap they all go to the current slice.
    if (current == previous + 1) {
        const auto part = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * (now % L) / L);
        m_buckets[current % N] += part;
        m_buckets[previous % N] += bytes - part;
    } else {
        m_buckets[current % N] += bytes;
    }
    m_sum += bytes;
    m_lastAddTime = now;
    m_lastTime = now;
}

template <std::uint32_t N, std::uint64_t L>
std::uint64_t BucketMeter<N, L>::Rate(std::uint64_t now)
{
    Expire(now);
    // The oldest bucket is partly outside the window: the share of it that
    // is still inside counts.
    const std::uint64_t oldest = m_buckets[(now / L + 1) % N];
    const auto partial = static_cast<std::uint64_t>(static_cast<unsigned __int128>(oldest) * (L - now % L) / L);
    m_window = m_sum + partial;
    // Adding half the window before dividing rounds to the nearest byte per second. The product
    // needs 128 bits, as 64 would overflow at about 18.4 GB in the window.
    m_rate = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(m_window) * k_nanosecondsPerSecond + k_window / 2) / k_window);
    return m_rate;
}

// The templates are defined in this file, so each size used elsewhere must be instantiated here or
// it will not link.
template class BucketMeter<20, 400000000>;
template class BucketMeter<40, 600000000>;
template class BucketMeter<32, 375000000>;

// ---- rate measure ---------------------------------------------------------------------

RateMeasure::RateMeasure(double ratePeriod, double fudge)
    : m_ratePeriod(static_cast<std::int64_t>(ratePeriod)),
      m_rateSince(MeasureSeconds() - static_cast<std::int64_t>(fudge))
{
}

void RateMeasure::Update(std::uint32_t bytes)
{
    const std::uint64_t now = MeasureNanoseconds();
    const auto seconds = static_cast<std::int64_t>(now / k_nanosecondsPerSecond);
    m_total += bytes;
    // Add comes before Rate so that the new bytes are in the result, and one time reading serves
    // both meters.
    m_short.Add(now, bytes);
    m_shortRate = static_cast<double>(m_short.Rate(now));
    m_long.Add(now, bytes);
    m_longRate = static_cast<double>(m_long.Rate(now));
    // Keeps the start of the average at most m_ratePeriod back: at second 100 with a period of 20,
    // a start of 70 becomes 80.
    m_rateSince = std::max(m_rateSince, seconds - m_ratePeriod);
}

double RateMeasure::GetRate(int which)
{
    // Without this the rate of a stalled transfer would stay at its last value.
    Update(0);
    return which == 1 ? m_longRate : m_shortRate;
}

std::uint32_t RateMeasure::TimeUntilRate(double target) const
{
    constexpr std::int64_t k_longestWait = 20;
    if (target >= m_shortRate)
        return 0;
    // Written as a negation so that NaN ends here too, before the division.
    if (!(target > 0))
        return k_longestWait;
    const std::int64_t elapsed = MeasureSeconds() - m_rateSince;
    if (elapsed <= 0)
        return 0;
    // The average over the elapsed time falls to the target once that time
    // has grown by the factor rate / target.
    const double grown = std::floor(static_cast<double>(elapsed) * m_shortRate / target);
    // Compared as doubles, so a tiny target cannot overflow the cast below. With 10 s elapsed, a
    // rate of 300 and a target of 200, grown is 15 and the wait is 5 s.
    if (grown >= static_cast<double>(elapsed + k_longestWait))
        return k_longestWait;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(grown) - elapsed));
}

void RateMeasure::ResetMeters()
{
    // The total, m_rateSince and the stored rates stay; the stored rates are computed anew at the
    // next Update.
    m_short.Reset();
    m_long.Reset();
}

// ---- progress measure -------------------------------------------------------------------

ProgressMeasure::ProgressMeasure(std::int64_t bytesLeft) : m_bytesLeft(bytesLeft) {}

void ProgressMeasure::Receive(std::uint64_t now, std::int64_t bytes)
{
    // The first call starts the clock for the first-minute rule in TimeLeft.
    if (!m_started) {
        m_started = true;
        m_startTime = now;
        m_lastEstimateTime = now;
    }
    m_bytesLeft -= bytes;
    m_bytesDone += bytes;
    m_meter.Add(now, bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0);
    m_rate = m_meter.Rate(now);
}

void ProgressMeasure::DataReceived(std::int64_t bytes)
{
    Receive(MeasureNanoseconds(), bytes);
}

void ProgressMeasure::DataLost(std::int64_t bytes)
{
    // Lost bytes count as left again, but the meter keeps them, since they did arrive.
    m_bytesLeft += bytes;
    m_bytesDone -= bytes;
}

// Gives seconds, 0 before the start or when nothing is left, and -1 while no estimate can be made.
// The value is rounded and held for a while so that it does not flicker.
std::int32_t ProgressMeasure::TimeLeft()
{
    if (!m_started)
        return 0;
    const std::uint64_t now = MeasureNanoseconds();
    Receive(now, 0);
    if (m_bytesLeft <= 0) {
        m_lastEstimate = 0;
        return 0;
    }
    constexpr std::uint64_t k_firstMinute = 60 * k_nanosecondsPerSecond;
    constexpr std::int64_t k_enoughToTell = 2097152;
    // Either a minute or 2 MiB is enough to go on; only when both are lacking is the answer
    // unknown.
    if (now - m_startTime < k_firstMinute && m_bytesDone < k_enoughToTell) {
        m_lastEstimate = -1;
        return -1;
    }
    // Also keeps a rate of 0 out of the division below.
    if (m_rate < 50) {
        m_lastEstimate = -1;
        return -1;
    }
    // Beyond the 32-bit range the estimate saturates rather than wrapping to
    // a negative time.
    const std::uint64_t seconds = static_cast<std::uint64_t>(m_bytesLeft) / m_rate;
    std::int32_t t = static_cast<std::int32_t>(std::min<std::uint64_t>(seconds, INT32_MAX));
    m_rawEstimate = t;

    std::int32_t step;
    if (t <= 30)
        step = 1;
    else if (t <= 120)
        step = 2;
    else if (t <= 300)
        step = 5;
    else if (t <= 600)
        step = 15;
    else if (t <= 1800)
        step = 30;
    else
        step = 60;
    // Rounds to a multiple of the step: 136 gives 135 and 137 gives 140 with step 5.
    if (t > 30) {
        const std::int32_t remainder = t % step;
        t -= remainder;
        if (remainder >= step / 2)
            t = t <= INT32_MAX - step ? t + step : t;
    }
    // Less than a second left still shows as 1, because 0 means done.
    if (t == 0)
        t = 1;

    // Taken in 64 bits, since INT32_MAX minus a last estimate of -1 does not fit in 32.
    const std::int64_t difference = std::llabs(std::int64_t(t) - m_lastEstimate);
    if (difference == 0)
        return m_lastEstimate;
    // Three quarters of a step, at most 10 s: step 5 holds for 3.75 s, step 15 for 10 s.
    const std::uint64_t hold = std::min<std::uint64_t>(std::uint64_t(step) * 750000000u, 10 * k_nanosecondsPerSecond);
    // At step 1 the difference is at least 1 here, so short estimates change at once. At step 5,
    // going from 200 to 190 is close, and 200 stays until the hold has passed.
    const bool close = step == 1 ? difference < step : difference < 4 * std::int64_t(step);
    if (close && now - m_lastEstimateTime <= hold)
        return m_lastEstimate;
    m_lastEstimate = t;
    m_lastEstimateTime = now;
    return t;
}

} // namespace Tarvolin::Downloader
