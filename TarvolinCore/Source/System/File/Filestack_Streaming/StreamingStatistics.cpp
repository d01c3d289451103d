/*
 * Keeps running totals of transferred and completed streaming bytes, derives a recent transfer
 * rate and hands them to an installed callback. The transferred total is sampled with its tick
 * into a ring at spaced intervals, and the rate comes from those samples. Counting works whether
 * or not statistics are started; starting sets the time base and lets callbacks through after a
 * quiet period. The ring lock is not recursive and must be free before a notification, which takes
 * it again for the rate.
 */
#include "System/File/Filestack_Streaming/StreamingStatistics.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/String.h"
#include "System/Time.h"

namespace {

constexpr uint32_t kRingSize = 51;
constexpr uint32_t kSampleIntervalMs = 101;
constexpr uint32_t kQuietStartMs = 5000;

struct Sample {
    uint64_t bytes = 0;
    uint32_t tick = 0;  // 0: an empty entry
};

std::atomic<uint64_t> g_first{0};
std::atomic<uint64_t> g_completed{0};
std::atomic<uint64_t> g_transferred{0};
std::atomic<uint32_t> g_startTick{0};
std::atomic<bool> g_enabled{false};
std::atomic<StreamingProgressCallback> g_callback{nullptr};
std::atomic<StreamingStatisticsClock> g_clock{nullptr};

// Guards the ring and its index; held only for a few loads and stores.
std::mutex g_ringLock;
Sample g_ring[kRingSize];
uint32_t g_newest = 0;

// One delivery at a time (a callback may itself count or notify).
std::recursive_mutex g_deliveryLock;

// Also called with the ring lock held, so an installed clock must not call the counting or rate
// functions here.
uint32_t Now()
{
    const StreamingStatisticsClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Tarvolin::Time::GetMilliseconds();
}

uint32_t Next(uint32_t index)
{
    return index + 1 == kRingSize ? 0 : index + 1;
}

uint32_t Previous(uint32_t index)
{
    return index == 0 ? kRingSize - 1 : index - 1;
}

} // namespace

void SetStreamingProgressCallback(StreamingProgressCallback callback)
{
    g_callback.store(callback, std::memory_order_release);
}

void SetStreamingStatisticsClock(StreamingStatisticsClock clock)
{
    g_clock.store(clock, std::memory_order_release);
}

// True when a new sample was stored, which limits the notifications from AddTransferredBytes to
// one per sample interval.
bool CountTransferredBytes(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(g_ringLock);
    // Added under the lock so that totals enter the ring in the order they were reached.
    const uint64_t transferred = g_transferred.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const uint32_t now = Now();
    // With the newest sample at tick 1000, a call at 1100 stores nothing and one at 1101 does.
    // Bytes of a skipped call still show in the next sample, as samples hold totals. The unsigned
    // difference stays right when the tick wraps.
    if (now - g_ring[g_newest].tick < kSampleIntervalMs)
        return false;
    g_newest = Next(g_newest);
    g_ring[g_newest] = {transferred, now};
    return true;
}

void AddTransferredBytes(uint32_t bytes)
{
    if (CountTransferredBytes(bytes))
        NotifyStreamingProgress();
}

// Leaves the ring alone and notifies on each call, without the spacing of transferred bytes.
void AddCompletedBytes(uint32_t bytes)
{
    g_completed.fetch_add(bytes, std::memory_order_relaxed);
    NotifyStreamingProgress();
}

void NotifyStreamingProgress()
{
    if (!g_enabled.load(std::memory_order_acquire))
        return;
    if (Now() - g_startTick.load(std::memory_order_relaxed) < kQuietStartMs)
        return;
    const StreamingProgressCallback callback = g_callback.load(std::memory_order_acquire);
    if (callback == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> delivery(g_deliveryLock);
    callback(g_first.load(std::memory_order_relaxed), g_completed.load(std::memory_order_relaxed),
             g_transferred.load(std::memory_order_relaxed), GetStreamingTransferRate());
}

// Looks at stored samples, not the current time, so the result holds until another sample arrives.
uint32_t GetStreamingTransferRate()
{
    uint64_t bytes = 0;
    uint32_t ms = 0;
    {
        std::lock_guard<std::mutex> lock(g_ringLock);
        // The newest sample is left out of the normal window. A full ring gives 50 samples with 49
        // gaps, at least 4949 ms.
        uint32_t oldest = Next(g_newest);
        uint32_t last = Previous(g_newest);
        while (oldest != last && g_ring[oldest].tick == 0)
            oldest = Next(oldest);
        while (last != oldest && g_ring[last].tick == 0)
            last = Previous(last);
        bytes = g_ring[last].bytes - g_ring[oldest].bytes;
        if (g_ring[last].bytes < g_ring[oldest].bytes)
            bytes = 0;
        ms = g_ring[last].tick - g_ring[oldest].tick;
        const uint32_t after = Next(oldest);
        // For a start at tick 10000 and samples of 0 bytes at 10000 and 5000 at 10200, both ends
        // meet on the first; the newest then gives 5000 * 1000 / 200 = 25000 bytes a second.
        if (oldest == last && g_ring[after].tick != 0) {
            // One sample: measured from the start.
            bytes = g_ring[after].bytes;
            ms = g_ring[after].tick - g_startTick.load(std::memory_order_relaxed);
        }
    }
    if (bytes == 0 || ms == 0)
        return 0;
    // Multiplying first keeps rates under 1000 bytes a second; 64 bits hold
    // it for any count the ring can see.
    const uint64_t rate = bytes * 1000 / ms;
    return rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
}

void StartStreamingStatistics()
{
    g_startTick.store(Now(), std::memory_order_relaxed);
    CountTransferredBytes(0);
    // Set last, so a notifier that sees it also sees the new start tick.
    g_enabled.store(true, std::memory_order_release);
}

// Without reset only the callbacks stop; totals and samples keep growing.
void StopStreamingStatistics(bool reset)
{
    g_enabled.store(false, std::memory_order_release);
    if (reset)
        ResetStreamingStatistics();
}

void ResetStreamingStatistics()
{
    std::lock_guard<std::mutex> lock(g_ringLock);
    for (Sample& sample : g_ring)
        sample = Sample();
    g_newest = 0;
    g_first.store(0, std::memory_order_relaxed);
    g_completed.store(0, std::memory_order_relaxed);
    g_transferred.store(0, std::memory_order_relaxed);
    g_enabled.store(false, std::memory_order_release);
    g_startTick.store(Now(), std::memory_order_relaxed);
}

// Replaces the text, for example with "b,25000,name,3,1": the rate, then name, times chosen and an
// active flag for each server chosen at least once.
void GetStreamingStatsText(Tarvolin::StdString& text)
{
    char part[1024];
    Tarvolin::String::Format(part, sizeof part, "b,%d", int(GetStreamingTransferRate()));
    text = part;
    const auto& servers = Tarvolin::File::Manifests::GetManifestSet().servers;
    for (const auto& [name, server] : servers) {
        const int32_t chosen = server.timesChosen.load(std::memory_order_relaxed);
        if (chosen <= 0)
            continue;
        // The name goes in whole: cut to a buffer, a long one would lose
        // the numbers behind it.
        text += ',';
        text += name;
        Tarvolin::String::Format(part, sizeof part, ",%d,%d", int(chosen),
                                 server.active.load(std::memory_order_relaxed) != 0 ? 1 : 0);
        text += part;
    }
}

uint64_t GetStreamingTransferredBytes()
{
    return g_transferred.load(std::memory_order_relaxed);
}

uint64_t GetStreamingCompletedBytes()
{
    return g_completed.load(std::memory_order_relaxed);
}
