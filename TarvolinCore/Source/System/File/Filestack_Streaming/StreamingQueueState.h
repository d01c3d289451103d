// The state the request queues (StreamBlocks.cpp) share with the
// background download threads (BackgroundDownload.cpp). Not for other
// users: they go through StreamBlocks.h and BackgroundDownload.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "System/Event.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/Memory.h"
#include "System/Mutex.h"

namespace StreamingQueueState {

using Digest = std::array<uint8_t, 16>;

struct FileState {
    int32_t state = 0;     // 1 complete, 2 queued, 0 otherwise
    int32_t priority = 0;  // of the queueing
};

using RequestQueue = std::deque<StreamingRequest*, Tarvolin::Memory::Allocator<StreamingRequest*>>;
using FileStateTable = std::map<Digest, FileState, std::less<>,
                                Tarvolin::Memory::Allocator<std::pair<const Digest, FileState>>>;

struct State {
    // Everything below up to the events is guarded by the queue lock.
    bool created = false;
    RequestQueue queues[kStreamingQueueCount];
    FileStateTable fileStates;
    int32_t roundRobin = 0;           // into kBackgroundOrder
    uint32_t maximumDelay = 0;        // pacing of priority 5, ms
    uint32_t step = 0;
    uint32_t currentDelay = 0;
    uint32_t lastPaced = 0;           // ms tick of the last paced request

    // Read without the lock.
    std::atomic<uint32_t> counts[kStreamingQueueCount] = {};
    std::atomic<uint32_t> registeredMask{0};
    std::atomic<uint32_t> busyMask{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> backgroundEnabled{true};
    std::atomic<int32_t> inFlight{0};

    // Made by CreateStreamingQueues, destroyed by DestroyStreamingQueues.
    REvent* backgroundWake = nullptr;
    REvent* demand = nullptr;
    REvent* threadWake[2] = {nullptr, nullptr};
};

// The queue lock (recursive; never destroyed).
Tarvolin::Mutex& Lock();
State& Get();

// Appends under the queue lock (held by the caller) and keeps the count.
void PushBack(int32_t queue, StreamingRequest* request);
void PushFront(int32_t queue, StreamingRequest* request);
StreamingRequest* PopFront(int32_t queue);
bool AnyQueued();

// Frees a request: releases its handle and waiter. No lock may be held.
void FreeRequest(StreamingRequest* request);
// Makes a request's Queued blocks Missing (the storage lock is taken).
void ResetQueuedBlocks(const StreamingRequest* request);

// Waits on an event for up to `milliseconds` by the streaming clock, in
// short slices so that a stop ends it; true when signalled. 0 tries once.
bool WaitFor(REvent* event, uint32_t milliseconds);

} // namespace StreamingQueueState
