// The preread cache: a process-wide pool of fixed-size block slots with a
// worker thread, "Preread Cache Thread". Start-up creates it once streaming
// and the downloader run (65536-byte blocks, 134217728 bytes: 2048 slots)
// and the exit clean-up destroys it. Nothing queues work to it yet: the
// pool is reserved and the thread waits until it is stopped. The thread
// carries its name for the system too (cut to 15 characters there).
//
// Linux form: the slot memory is reserved address space (an anonymous
// private mapping without swap reservation) and is never touched, so its
// 128 MiB cost address space, not memory; a page becomes memory only when a
// slot is first written.
#pragma once

#include <cstdint>

class PrereadCache {
public:
    // Makes the process-wide cache on the first call; unless its thread
    // runs already, sets up the slots on first use, makes the request queue
    // with its lock and wake event and starts the thread. False for a block
    // size of 0, a capacity below one block, a geometry other than the one
    // the slots were set up with, or when the memory or the thread cannot
    // be had.
    static bool Create(uint32_t blockSize, uint32_t capacity);
    // Stops the thread (it reports stopped), then frees the queue, the slot
    // memory, the locks and events, and the cache. Nothing without a cache.
    static void Destroy();

    // For tests and reports.
    static bool IsRunning();
    static uint32_t SlotCount();
    static uint32_t BlockSize();
    // The first byte of a slot's block (null outside the slots).
    static void* SlotMemory(uint32_t slot);
};
