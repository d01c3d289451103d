/*
 * Keeps one process-wide cache on the heap and runs a detached worker that empties its request
 * queue. Create maps the slot memory once, then builds the queue, its lock and the wake event
 * before the thread starts. Destroy frees them only after the thread has reported that it is gone;
 * since nothing can join a detached thread, the stop and stopped flags carry that handshake.
 * Create, Destroy and the queries share one process lock, so a query waits while a Destroy is
 * under way.
 */
#include "System/File/Filestack_Streaming/PrereadCache.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "System/Event.h"
#include "System/Memory.h"
#include "System/Mutex.h"
#include "System/Thread.h"

namespace {

struct Slot {
    uint8_t inUse = 0;
    uint8_t* block = nullptr;
};

// A queued preread: a block of a file to fill a slot with. Nothing queues
// one yet; the thread takes them all the same.
struct PrereadRequest {
    Tarvolin::StdString path;
    uint64_t offset = 0;
};

// The slot half and the thread half are set up separately: when the thread cannot start, the slots
// stay mapped and the next Create only has to retry the thread.
struct Cache {
    // The slots, set up on first use.
    uint32_t blockSize = 0;
    uint32_t slotCount = 0;
    uint8_t* memory = nullptr;
    size_t mappedBytes = 0;
    Tarvolin::StdVector<Slot> slots;
    uint8_t initialised = 0;
    Tarvolin::Mutex lock;
    REvent* slotEvents[2] = {nullptr, nullptr};

    // The request queue and the thread.
    std::deque<PrereadRequest, Tarvolin::Memory::Allocator<PrereadRequest>>* queue = nullptr;
    Tarvolin::Mutex* queueLock = nullptr;
    REvent* wake = nullptr;
    std::atomic<uint8_t> started{0};
    // Starts at 1 because no thread runs yet. IsRunning needs started set and stopped clear.
    std::atomic<uint8_t> stopped{1};
    std::atomic<uint8_t> stop{0};
};

std::mutex g_cacheLock;     // Create and Destroy
Cache* g_cache = nullptr;   // under g_cacheLock

constexpr const char* kThreadName = "Preread Cache Thread";

int32_t PrereadCacheThread(void* argument)
{
    Cache* cache = static_cast<Cache*>(argument);
    // The system keeps 15 characters of a thread's name.
    char shortName[16] = {};
    // Copies 15 bytes and leaves the zeroed sixteenth as the terminator, giving "Preread Cache T";
    // pthread_setname_np refuses a longer name instead of cutting it.
    std::memcpy(shortName, kThreadName, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
    while (cache->stop.load(std::memory_order_acquire) == 0) {
        Tarvolin::Event::Wait(cache->wake);
        // One wake empties the whole queue. The lock is taken anew for each request, so it is free
        // between two of them.
        for (;;) {
            Tarvolin::Mutex::ScopedLock hold(*cache->queueLock);
            if (cache->queue->empty())
                break;
            cache->queue->pop_front();
        }
    }
    // The last touch of the cache: Destroy frees it once it sees this.
    cache->stopped.store(1, std::memory_order_release);
    return 0;
}

bool SetUpSlots(Cache* cache, uint32_t blockSize, uint32_t slotCount)
{
    // Widened before multiplying: a product of 4 GiB or more would wrap in 32 bits and map too
    // little memory.
    const size_t bytes = size_t(blockSize) * slotCount;
    // Reserved, not touched: no page is memory before a slot is written.
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    cache->memory = static_cast<uint8_t*>(memory);
    cache->mappedBytes = bytes;
    cache->blockSize = blockSize;
    cache->slotCount = slotCount;
    cache->slots.resize(slotCount);
    for (uint32_t i = 0; i < slotCount; ++i)
        cache->slots[i].block = cache->memory + size_t(i) * blockSize;
    cache->slotEvents[0] = new REvent();
    cache->slotEvents[1] = new REvent();
    // Set last, so that a failed mapping leaves the cache uninitialised and a later Create tries
    // again.
    cache->initialised = 1;
    return true;
}

void DestroyEvent(REvent*& event)
{
    if (event == nullptr)
        return;
    Tarvolin::Event::Destroy(event);
    delete event;
    event = nullptr;
}

} // namespace

bool PrereadCache::Create(uint32_t blockSize, uint32_t capacity)
{
    if (blockSize == 0 || capacity < blockSize)
        return false;
    // A remainder smaller than a block is dropped: 200000 bytes in blocks of 65536 give 3 slots,
    // and 3392 bytes go unused.
    const uint32_t slotCount = capacity / blockSize;
    std::lock_guard<std::mutex> hold(g_cacheLock);
    if (g_cache == nullptr)
        g_cache = new Cache();
    Cache* cache = g_cache;
    {
        Tarvolin::Mutex::ScopedLock slots(cache->lock);
        if (cache->initialised) {
            // Compares slot counts, not capacities, so 200000 and 196608 bytes both match a cache
            // of 3 slots of 65536.
            if (cache->blockSize != blockSize || cache->slotCount != slotCount)
                return false;
        } else if (!SetUpSlots(cache, blockSize, slotCount)) {
            return false;
        }
    }
    if (cache->started.load(std::memory_order_acquire) != 0)
        return true;
    cache->queue = new std::deque<PrereadRequest, Tarvolin::Memory::Allocator<PrereadRequest>>();
    cache->queueLock = new Tarvolin::Mutex();
    cache->wake = new REvent();
    cache->stop.store(0, std::memory_order_release);
    // Cleared before the thread exists. Cleared afterwards, it could wipe out the mark of a thread
    // that had already ended, and Destroy would wait for ever.
    cache->stopped.store(0, std::memory_order_release);
    cache->started.store(1, std::memory_order_release);
    if (!Tarvolin::Thread::CreateDetached(PrereadCacheThread, cache, kThreadName)) {
        // No thread took the cache, so the queue, its lock and the event can be freed here at
        // once; the pointers return to null for the next attempt.
        cache->started.store(0, std::memory_order_release);
        cache->stopped.store(1, std::memory_order_release);
        DestroyEvent(cache->wake);
        cache->queueLock->Destroy();
        delete cache->queueLock;
        cache->queueLock = nullptr;
        delete cache->queue;
        cache->queue = nullptr;
        return false;
    }
    return true;
}

void PrereadCache::Destroy()
{
    std::lock_guard<std::mutex> hold(g_cacheLock);
    Cache* cache = g_cache;
    if (cache == nullptr)
        return;
    if (cache->started.load(std::memory_order_acquire) != 0) {
        // The flag goes up before the event is set, so the woken thread finds it when it tests its
        // loop condition.
        cache->stop.store(1, std::memory_order_release);
        Tarvolin::Event::Set(cache->wake);
        while (cache->stopped.load(std::memory_order_acquire) == 0) {
            Tarvolin::Thread::Sleep(1);
            // A signal taken just before the stop was seen is given again.
            Tarvolin::Event::Set(cache->wake);
        }
        DestroyEvent(cache->wake);
        cache->queueLock->Destroy();
        delete cache->queueLock;
        delete cache->queue;
    }
    // Null when the mapping failed in every Create so far; the slot events are then null too,
    // which DestroyEvent accepts.
    if (cache->memory != nullptr)
        munmap(cache->memory, cache->mappedBytes);
    DestroyEvent(cache->slotEvents[0]);
    DestroyEvent(cache->slotEvents[1]);
    cache->lock.Destroy();
    delete cache;
    g_cache = nullptr;
}

bool PrereadCache::IsRunning()
{
    std::lock_guard<std::mutex> hold(g_cacheLock);
    return g_cache != nullptr && g_cache->started.load(std::memory_order_acquire) != 0 &&
           g_cache->stopped.load(std::memory_order_acquire) == 0;
}

uint32_t PrereadCache::SlotCount()
{
    std::lock_guard<std::mutex> hold(g_cacheLock);
    return g_cache != nullptr ? g_cache->slotCount : 0;
}

uint32_t PrereadCache::BlockSize()
{
    std::lock_guard<std::mutex> hold(g_cacheLock);
    return g_cache != nullptr ? g_cache->blockSize : 0;
}

// The process lock is released on return, so the pointer is good only until Destroy unmaps the
// memory; callers must not keep it beyond that.
void* PrereadCache::SlotMemory(uint32_t slot)
{
    std::lock_guard<std::mutex> hold(g_cacheLock);
    if (g_cache == nullptr || slot >= g_cache->slotCount)
        return nullptr;
    return g_cache->slots[slot].block;
}
