// Streaming statistics: the bytes the layer downloads and finds present,
// sampled at most every 101 ms into a ring of 51 samples, the transfer
// rate over the ring, one progress callback, and a short text with the rate
// and the use of each server.
//
// Counting is cheap and safe from any thread, also under the storage and
// queue locks: the counters are atomic and the ring has a small lock of its
// own that is never held while anything else is called. The progress
// callback is never called from the counting itself when the caller holds a
// lock: callers under a lock use CountTransferredBytes and, when it asks
// for it, call NotifyStreamingProgress once the lock is released. The
// callback runs on one thread at a time, and only while the statistics are
// enabled and at least 5000 ms after they started.
#pragma once

#include <cstdint>

#include "System/Memory.h"

// Called with the first counter (always 0), the completed bytes, the
// transferred bytes and the rate in bytes per second.
using StreamingProgressCallback = void (*)(uint64_t first, uint64_t completed, uint64_t transferred,
                                           uint32_t rate);

void SetStreamingProgressCallback(StreamingProgressCallback callback);

// Adds downloaded bytes and takes a sample when 101 ms or more have passed
// since the newest one. CountTransferredBytes answers whether a sample was
// taken (a notification is then due); AddTransferredBytes notifies itself
// and is for callers that hold no lock.
bool CountTransferredBytes(uint32_t bytes);
void AddTransferredBytes(uint32_t bytes);
// Adds bytes that a prefetch found present, then notifies (no lock held).
void AddCompletedBytes(uint32_t bytes);
// Calls the progress callback when one is set, the statistics are enabled
// and 5000 ms have passed since they started.
void NotifyStreamingProgress();

// Bytes per second over the ring, from its oldest sample to the one before
// the newest (against the start time while there is one sample); 0 when
// nothing was transferred or no time passed.
uint32_t GetStreamingTransferRate();

// Start: start time = now, a first sample, enabled. Stop: disabled, and
// with reset everything back to zero. Reset: ring, counters and index to
// zero, disabled, start time = now.
void StartStreamingStatistics();
void StopStreamingStatistics(bool reset);
void ResetStreamingStatistics();

// "b,<rate>" followed by ",<name>,<times chosen>,<active>" for every server
// of the manifest, in name order, that was chosen at least once.
void GetStreamingStatsText(Tarvolin::StdString& text);

// The counters as they stand (for tests and reports).
uint64_t GetStreamingTransferredBytes();
uint64_t GetStreamingCompletedBytes();

// The millisecond tick the statistics read (Tarvolin::Time::GetMilliseconds
// unless replaced; null restores it).
using StreamingStatisticsClock = uint32_t (*)();
void SetStreamingStatisticsClock(StreamingStatisticsClock clock);
