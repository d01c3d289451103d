/*
 * Plans which blocks a read or prefetch needs, moves them through their states and queues requests
 * for the download threads. For a reader, PlanBlockRequests sorts the range into blocks to fetch
 * and blocks at hand; FetchMissingBlocks joins the former into requests at priority 0 and waits on
 * one waiter for each, while ReadLocalBlock serves the latter. Prefetches use the queues from
 * priority 2 up and have no waiter. Block states belong to the storage lock, the queues and the
 * table of file states to the queue lock; handles are released with neither held.
 */
#include "System/File/Filestack_Streaming/StreamBlocks.h"

#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamingQueueState.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/MD5.h"
#include "System/Thread.h"
#include "System/Time.h"

using namespace Tarvolin;
using Tarvolin::File::FileHandle;
using Tarvolin::File::FileStackLayer;
namespace Q = StreamingQueueState;

namespace {

std::atomic<const FileStackLayer*> g_layerIdentity{nullptr};
std::atomic<uint32_t> g_readLimitMs{kDefaultStreamingReadLimitMs};
std::atomic<StreamingCancelHook> g_cancelHook{nullptr};
std::atomic<StreamingClock> g_clock{nullptr};
std::atomic<StreamingWait> g_wait{nullptr};

// The longest single sleep of WaitFor, and so about how long a stop can go unnoticed by a waiting
// thread.
constexpr uint32_t kWaitSliceMs = 20;

#if defined(__SANITIZE_THREAD__)
#define TARVOLIN_STREAMING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVOLIN_STREAMING_TSAN 1
#endif
#endif

// Sleeps on the event's semaphore until it is signalled or the time is up
// (true when signalled). The events' own timed wait tries once a
// millisecond, which would put a millisecond or more on every hand-over
// between a reader, the download threads and the storage; this one wakes
// the moment the event is set. The deadline is on the monotonic clock, so
// that a change of the system time cannot stretch a wait; ThreadSanitizer
// follows the hand-over only through sem_timedwait, which its builds use.
bool WaitOnSemaphore(REvent* event, uint32_t milliseconds)
{
    // Returns at once without sleeping, so a caller that loops on this has to keep its own time
    // limit.
    if (event->semaphore == nullptr)
        return false;
    if (milliseconds == 0)
        return Tarvolin::Event::TimedWait(0, event);
#if defined(TARVOLIN_STREAMING_TSAN)
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    timespec deadline{};
    if (clock_gettime(kClock, &deadline) != 0)
        return Tarvolin::Event::TimedWait(milliseconds, event);
    deadline.tv_sec += time_t(milliseconds / 1000);
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    // The semaphore calls reject a nanosecond field of a full second or more. With 1250 ms added
    // to 10.9 s the field reaches 1150000000, so a second is carried and the deadline becomes
    // 12.15 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
#if defined(TARVOLIN_STREAMING_TSAN)
        const int waited = sem_timedwait(event->semaphore, &deadline);
#else
        const int waited = sem_clockwait(event->semaphore, kClock, &deadline);
#endif
        if (waited == 0)
            return true;
        // A signal handler may interrupt the sleep. The deadline is absolute, so trying again does
        // not lengthen the wait.
        if (errno != EINTR)
            return false;
    }
}

// Downloaded counts as present although nothing is in the ".part" yet: its data can be copied from
// the write queue, so it need not be fetched again.
bool IsPresent(int32_t state)
{
    return state == kBlockDownloaded || state == kBlockStored;
}

// For a file of 40000 bytes blocks 0 and 1 have 16384 bytes, block 2 has 7232, and any later index
// gives 0.
uint32_t BlockLengthAt(const StreamedFile* file, uint64_t index)
{
    const uint64_t start = index * kStreamingBlockSize;
    if (start >= file->size)
        return 0;
    return uint32_t(std::min<uint64_t>(kStreamingBlockSize, file->size - start));
}

// True once the queues are stopping or the optional hook says so. The callers here hold no lock
// when they ask, so the hook may take its time or use locks of its own.
bool ReadCancelled()
{
    const StreamingCancelHook hook = g_cancelHook.load(std::memory_order_acquire);
    return Q::Get().stop.load(std::memory_order_acquire) || (hook != nullptr && hook());
}

// Block indexes first..last of a byte range inside the file; false when it
// touches no block.
bool BlockSpan(const StreamedFile* file, uint64_t offset, uint64_t length, uint64_t* first, uint64_t* last)
{
    const uint64_t count = file->blocks.size();
    if (count == 0)
        return false;
    *first = offset / kStreamingBlockSize;
    if (*first >= count)
        return false;
    // The last byte is inclusive: offset 16384 with length 16384 ends at byte 32767 and stays in
    // block 1. A length of 0 names the block that holds the offset, and a sum that wraps round
    // runs to the file's last block.
    const uint64_t end = length == 0 ? offset : offset + length - 1;
    *last = std::min<uint64_t>(end < offset ? count - 1 : end / kStreamingBlockSize, count - 1);
    return true;
}

// Makes one entry for each block the range touches, with offset and length trimmed to the wanted
// bytes. For bytes 20000 to 40000 of a 40000-byte file, block 1 gives offset 20000 and length
// 12768, block 2 gives offset 32768 and length 7232. The caller keeps the range inside the file
// and the states steady.
void PlanPlain(const StreamedFile* file, uint64_t start, uint64_t end, BlockRequestList& list)
{
    for (uint64_t index = start / kStreamingBlockSize; index * kStreamingBlockSize < end; ++index) {
        const uint64_t blockStart = index * kStreamingBlockSize;
        const uint32_t blockLength = BlockLengthAt(file, index);
        BlockRequest entry;
        entry.offset = std::max(start, blockStart);
        entry.length = uint32_t(std::min<uint64_t>(end, blockStart + blockLength) - entry.offset);
        switch (file->blocks[index].state) {
        case kBlockMissing:
        case kBlockQueued:
            // A fetch covers the whole block even when the reader wants a part of it, because the
            // storage accepts only whole blocks.
            entry.blockStart = blockStart;
            entry.blockLength = blockLength;
            entry.kind = file->blocks[index].state == kBlockMissing ? kRequestMissing : kRequestQueued;
            break;
        case kBlockDownloading:
            // Another request is already transferring the block, so no fetch range is given;
            // ReadLocalBlock waits for it to arrive.
            entry.kind = kRequestInFlight;
            break;
        default:
            entry.kind = kRequestLocal;
            break;
        }
        list.push_back(entry);
    }
}

// Covers the gap in front of the reader's range. Offset and length are left alone because the
// reader wants none of these bytes, and no state is looked at: each block of the gap becomes an
// entry.
void PlanLeading(const StreamedFile* file, uint64_t firstBlock, uint64_t endBlock, BlockRequestList& list)
{
    for (uint64_t index = firstBlock; index < endBlock; ++index) {
        BlockRequest entry;
        entry.blockStart = index * kStreamingBlockSize;
        entry.blockLength = BlockLengthAt(file, index);
        entry.kind = kRequestLeading;
        list.push_back(entry);
    }
}

} // namespace

// ---- the shared state ------------------------------------------------------------------

namespace StreamingQueueState {

// Made on first use and never freed, so a thread that still runs while static objects are
// destroyed at exit finds it intact.
Tarvolin::Mutex& Lock()
{
    static Tarvolin::Mutex* lock = new Tarvolin::Mutex();
    return *lock;
}

State& Get()
{
    static State* state = new State();
    return *state;
}

// The caller holds the queue lock. The size is copied into an atomic each time the queue changes,
// so that GetStreamingRequestCount can read it without that lock.
void PushBack(int32_t queue, StreamingRequest* request)
{
    State& state = Get();
    state.queues[queue].push_back(request);
    state.counts[queue].store(uint32_t(state.queues[queue].size()), std::memory_order_relaxed);
}

void PushFront(int32_t queue, StreamingRequest* request)
{
    State& state = Get();
    state.queues[queue].push_front(request);
    state.counts[queue].store(uint32_t(state.queues[queue].size()), std::memory_order_relaxed);
}

// The request belongs to the caller from here on. Null for an empty queue is what ends the drain
// loops.
StreamingRequest* PopFront(int32_t queue)
{
    State& state = Get();
    if (state.queues[queue].empty())
        return nullptr;
    StreamingRequest* request = state.queues[queue].front();
    state.queues[queue].pop_front();
    state.counts[queue].store(uint32_t(state.queues[queue].size()), std::memory_order_relaxed);
    return request;
}

// Walks the queues themselves and not the atomic counts, so the queue lock must be held.
bool AnyQueued()
{
    for (const RequestQueue& queue : Get().queues)
        if (!queue.empty())
            return true;
    return false;
}

// Must run outside both locks: dropping the handle's reference may be the last one and then closes
// the ".part". The request was built in memory from Memory::Allocate, hence the explicit
// destructor call before Memory::Free.
void FreeRequest(StreamingRequest* request)
{
    if (request == nullptr)
        return;
    if (request->waiter != nullptr)
        ReleaseRequestWaiter(request->waiter);
    ReleaseStreamedHandle(request->handle);
    request->~StreamingRequest();
    Memory::Free(request);
}

// Takes back only blocks that are still Queued; one that has meanwhile been claimed or has arrived
// keeps its state.
void ResetQueuedBlocks(const StreamingRequest* request)
{
    StreamedFile* file = GetHandleStreamedFile(request->handle);
    if (file != nullptr && request->request.blockLength > 0)
        ChangeBlockStates(file, request->request.blockStart, request->request.blockLength, kBlockQueued,
                          kBlockMissing);
}

bool WaitFor(REvent* event, uint32_t milliseconds)
{
    const StreamingWait wait = g_wait.load(std::memory_order_acquire);
    auto once = [&](uint32_t ms) {
        return wait != nullptr ? wait(event, ms) : WaitOnSemaphore(event, ms);
    };
    if (event == nullptr)
        return false;
    // Zero only polls the event, and does so even when the queues are stopping.
    if (milliseconds == 0)
        return once(0);
    const uint32_t start = StreamingNow();
    for (;;) {
        if (Get().stop.load(std::memory_order_acquire))
            return false;
        // The unsigned difference stays right when the clock wraps: from 4294967290 to 10 it gives
        // 16.
        const uint32_t elapsed = StreamingNow() - start;
        if (elapsed >= milliseconds)
            return false;
        if (once(std::min(milliseconds - elapsed, kWaitSliceMs)))
            return true;
    }
}

} // namespace StreamingQueueState

// ---- planning and block states ------------------------------------------------------------

BlockRequestList PlanBlockRequests(StreamedFile* file, uint64_t offset, uint64_t count, bool lock)
{
    BlockRequestList list;
    if (file == nullptr)
        return list;
    const uint64_t size = file->size;
    const uint64_t start = std::min(offset, size);
    // Compares with what is left of the file, since offset plus count could overflow. For size
    // 40000, offset 30000 and count 20000, only 10000 bytes are left, so the end is 40000.
    const uint64_t end = count > size - start ? size : start + count;
    if (end == start)
        return list;
    Mutex& storage = GetStreamingStorageLock();
    // A caller that passes false must hold the storage lock itself, because the states and the
    // hint are read and changed below.
    if (lock)
        storage.Lock();
    const uint64_t firstBlock = start / kStreamingBlockSize;
    // Block 0 exists here, since a range that is not empty needs a file that is not empty. While
    // block 0 is missing, all blocks before the range are planned first; once it is present, such
    // a file is planned like any other.
    if ((file->flags & kStreamedFileFromStart) != 0 && !IsPresent(file->blocks[0].state)) {
        list.reserve(size_t(CountStreamingBlocks(file, 0, end)));
        PlanLeading(file, 0, firstBlock, list);
    } else if ((file->flags & kStreamedFileFromStart) == 0 && (file->flags & kStreamedFileSequential) != 0) {
        // The sequential start: the first block that is neither Downloaded
        // nor Stored, when it lies before the range.
        uint64_t sequential = std::min<uint64_t>(file->presentHint, firstBlock);
        // With a hint of 2, a range starting in block 6, blocks 2 and 3 present and block 4
        // missing, this stops at 4; blocks 4 and 5 then go in front of the range.
        while (sequential < firstBlock && IsPresent(file->blocks[sequential].state))
            ++sequential;
        // Each block before this index is known to be present, so the next plan can start here. A
        // read near the start of the file may lower the hint, which costs only a longer search
        // later.
        file->presentHint = sequential;
        list.reserve(size_t(CountStreamingBlocks(file, sequential * kStreamingBlockSize,
                                                 end - sequential * kStreamingBlockSize)));
        PlanLeading(file, sequential, firstBlock, list);
    } else {
        list.reserve(size_t(CountStreamingBlocks(file, start, end - start)));
    }
    PlanPlain(file, start, end, list);
    if (lock)
        storage.Unlock();
    return list;
}

// An upper bound for reserving list space, not an exact count. Start 20000 and length 20000 give 2
// - 1 + 4 = 5, though only 2 blocks are touched.
int64_t CountStreamingBlocks(StreamedFile*, uint64_t start, uint64_t length)
{
    const int64_t s = int64_t(start);
    const int64_t l = int64_t(length);
    return (s + l) / int64_t(kStreamingBlockSize) - s / int64_t(kStreamingBlockSize) + 4;
}

bool SetBlockStates(StreamedFile* file, uint64_t offset, uint32_t length, int32_t state, bool conditional)
{
    if (file == nullptr)
        return false;
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    // A file marked complete keeps its states. This is the one refusal for an existing file; a
    // range that touches no block still answers true.
    if (file->complete)
        return false;
    uint64_t first = 0;
    uint64_t last = 0;
    if (length == 0 || !BlockSpan(file, offset, length, &first, &last))
        return true;
    for (uint64_t index = first; index <= last; ++index) {
        int32_t& current = file->blocks[index].state;
        // A conditional change to Queued passes over blocks that are present, so a late request
        // cannot discard data already here. A conditional change to another state overwrites any
        // block, even a Stored one; an unconditional change leaves Stored blocks alone.
        if (conditional) {
            if (state == kBlockQueued && IsPresent(current))
                continue;
        } else if (current == kBlockStored) {
            continue;
        }
        current = state;
        // Without this the hint could point past a block that is no longer present, and a
        // sequential plan would leave that block out.
        if (!IsPresent(state))
            NoteBlockNotPresent(file, index);
    }
    return true;
}

// Knows no exceptions: it overwrites Stored blocks and works on files marked complete, and a
// length of 0 still changes the block that holds the offset. The storage position is left as it
// was.
void ForceBlockStates(StreamedFile* file, uint64_t offset, uint32_t length, int32_t state)
{
    if (file == nullptr)
        return;
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    uint64_t first = 0;
    uint64_t last = 0;
    if (!BlockSpan(file, offset, length, &first, &last))
        return;
    for (uint64_t index = first; index <= last; ++index) {
        file->blocks[index].state = state;
        if (!IsPresent(state))
            NoteBlockNotPresent(file, index);
    }
}

// Each block is compared and changed under one hold of the storage lock, so of two callers moving
// a block out of the same state only one succeeds. Blocks in any other state are left untouched.
void ChangeBlockStates(StreamedFile* file, uint64_t offset, uint64_t length, int32_t from, int32_t to)
{
    if (file == nullptr || length == 0)
        return;
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    uint64_t first = 0;
    uint64_t last = 0;
    if (!BlockSpan(file, offset, length, &first, &last))
        return;
    for (uint64_t index = first; index <= last; ++index) {
        if (file->blocks[index].state != from)
            continue;
        file->blocks[index].state = to;
        if (!IsPresent(to))
            NoteBlockNotPresent(file, index);
    }
}

// Downloaded is not enough, because such data exist only in memory. The states are looked at each
// time and not the file's complete flag; a file without blocks answers true.
bool IsStreamedFileComplete(StreamedFile* file)
{
    if (file == nullptr)
        return false;
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    for (const StreamBlock& block : file->blocks)
        if (block.state != kBlockStored)
            return false;
    return true;
}

// The answer may be old once the lock is released, so a caller that acts on it has to look again
// under the lock. Without a file, or beyond the last block, it is -1.
int32_t GetBlockState(StreamedFile* file, uint64_t index)
{
    if (file == nullptr)
        return -1;
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    return index < file->blocks.size() ? file->blocks[index].state : -1;
}

// Reads from one block only: a range that runs past the block's end, or past the file's end in the
// last block, is refused. False also means that the block is not here, so the caller cannot tell
// this from a failed read.
bool ReadLocalBlock(FileStackLayer* layerBelow, FileHandle handle, StreamedFile* file, void* destination,
                    uint64_t offset, uint32_t length)
{
    if (file == nullptr || (file->flags & kStreamedFileNoStorage) != 0)
        return false;
    const uint64_t index = offset / kStreamingBlockSize;
    if (index >= file->blocks.size())
        return false;
    const uint64_t blockStart = index * kStreamingBlockSize;
    if (offset + length > blockStart + BlockLengthAt(file, index))
        return false;
    Mutex& storage = GetStreamingStorageLock();
    storage.Lock();
    if (file->blocks[index].state == kBlockDownloading) {
        // Another request is transferring it: wait, holding no lock, until
        // it has arrived or failed.
        storage.Unlock();
        const uint32_t start = StreamingNow();
        uint32_t pause = 1;
        for (;;) {
            if (GetBlockState(file, index) != kBlockDownloading)
                break;
            // The limit covers the whole wait for this block. The difference is unsigned, so a
            // clock that wraps does no harm.
            if (ReadCancelled() || StreamingNow() - start >= GetStreamingReadLimitMs())
                return false;
            // Sleeps 1, 2, then 4 ms at a time: a block about to arrive is seen quickly, and a
            // slow one does not keep the thread busy.
            Thread::Sleep(pause);
            pause = std::min<uint32_t>(pause * 2, 4);
        }
        // The state may have changed again since the last poll, so the switch reads it afresh
        // under the lock. A failed transfer has left Downloading without becoming present and ends
        // in false.
        storage.Lock();
    }
    bool result = false;
    // The lock stays held through the read or copy, so that state, storage position and waiting
    // data still belong together when the bytes are taken.
    switch (file->blocks[index].state) {
    case kBlockStored: {
        uint32_t count = length;
        // Blocks lie in the ".part" in the order they were written, so the file offset has to be
        // translated. With block 1 stored at 112, file offset 20000 is 3616 bytes into the block
        // and is read at 3728.
        const uint64_t at = file->blocks[index].storagePosition + (offset - blockStart);
        // A short read counts as a failure, since the rest of the destination would not be filled.
        result = File::ReadAtOnLayer(layerBelow, handle, destination, at, &count) && count == length;
        break;
    }
    case kBlockDownloaded:
        result = CopyPendingBlock(file, blockStart, uint32_t(offset - blockStart), destination, length);
        break;
    default:
        break;
    }
    storage.Unlock();
    return result;
}

uint32_t GetStreamingBlockSize()
{
    return kStreamingBlockSize;
}

void NoteStreamedFileFailure(StreamedFile* file, const char* text)
{
    if (file == nullptr)
        return;
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    file->lastFailure = text != nullptr ? text : "";
    // The count never goes down here, so a reader can note it before a fetch and tell later
    // whether a transfer has failed since.
    ++file->failures;
}

uint64_t GetStreamedFileFailures(StreamedFile* file, StdString* last)
{
    if (file == nullptr)
        return 0;
    // Text and count are taken under one hold of the lock, so the text belongs to the count
    // returned with it.
    Mutex::ScopedLock lock(GetStreamingStorageLock());
    if (last != nullptr)
        *last = file->lastFailure;
    return file->failures;
}

// ---- waiters -----------------------------------------------------------------------------

RequestWaiter* CreateRequestWaiter()
{
    return new (Memory::Allocate(sizeof(RequestWaiter))) RequestWaiter();
}

void RetainRequestWaiter(RequestWaiter* waiter)
{
    if (waiter != nullptr)
        waiter->references.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseRequestWaiter(RequestWaiter* waiter)
{
    // fetch_sub returns the value before the subtraction, so 1 marks the last holder. The acquire
    // and release order makes the other holders' writes visible before the memory is freed.
    if (waiter == nullptr || waiter->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    Tarvolin::Event::Destroy(&waiter->event);
    waiter->~RequestWaiter();
    Memory::Free(waiter);
}

// The first outcome wins; a later call neither changes it nor signals again. The outcome is stored
// before the event is set, so a woken reader finds it. The caller needs a reference that lasts
// through the call.
void CompleteRequestWaiter(RequestWaiter* waiter, bool success)
{
    if (waiter == nullptr)
        return;
    int32_t pending = kWaiterPending;
    if (waiter->outcome.compare_exchange_strong(pending, success ? kWaiterDone : kWaiterFailed,
                                                std::memory_order_acq_rel))
        Tarvolin::Event::Set(&waiter->event);
}

// ---- the queues ---------------------------------------------------------------------------

bool CreateStreamingQueues()
{
    Mutex::ScopedLock lock(Q::Lock());
    Q::State& state = Q::Get();
    // A second call changes nothing, so the events that running threads wait on are not replaced.
    if (state.created)
        return true;
    state.fileStates.clear();
    state.roundRobin = 0;
    state.currentDelay = 0;
    state.lastPaced = 0;
    state.inFlight.store(0, std::memory_order_relaxed);
    state.backgroundWake = new REvent();
    state.demand = new REvent();
    state.threadWake[0] = new REvent();
    state.threadWake[1] = new REvent();
    state.stop.store(false, std::memory_order_release);
    state.created = true;
    return true;
}

void DestroyStreamingQueues()
{
    // The threads go first and without the queue lock, so that none still waits on an event
    // destroyed below.
    StopBackgroundDownloadThreads();
    Q::RequestQueue left;
    {
        Mutex::ScopedLock lock(Q::Lock());
        Q::State& state = Q::Get();
        if (!state.created)
            return;
        for (int32_t queue = 0; queue < kStreamingQueueCount; ++queue)
            while (StreamingRequest* request = Q::PopFront(queue))
                left.push_back(request);
        state.fileStates.clear();
        // Whoever sets these events first checks created under this same lock, so nobody can reach
        // one after it has been deleted.
        REvent** events[] = {&state.backgroundWake, &state.demand, &state.threadWake[0], &state.threadWake[1]};
        for (REvent** event : events) {
            Tarvolin::Event::Destroy(*event);
            delete *event;
            *event = nullptr;
        }
        state.created = false;
    }
    // Done after the lock is dropped, since freeing a request may close a ".part". The waiter is
    // completed before the free, which gives up the request's reference to it.
    for (StreamingRequest* request : left) {
        Q::ResetQueuedBlocks(request);
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
    }
}

bool HaveStreamingQueues()
{
    Mutex::ScopedLock lock(Q::Lock());
    return Q::Get().created;
}

// On every path that returns false the waiter has been completed as failed, so a reader never
// waits for a request that was not queued. The caller keeps its own references to handle and
// waiter; the request takes one more of each.
bool QueueBlockRequest(FileHandle handle, int32_t priority, const BlockRequest& entry, RequestWaiter* waiter)
{
    Q::State& state = Q::Get();
    StreamedFile* file = GetHandleStreamedFile(handle);
    if (file == nullptr || state.stop.load(std::memory_order_acquire) || !HaveStreamingQueues()) {
        CompleteRequestWaiter(waiter, false);
        return false;
    }
    FileStackLayer* below = GetStreamingLayerBelow();
    if (below == nullptr)
        below = GetStreamingHandleData(handle)->layerBelow;
    StreamingRequest* request = new (Memory::Allocate(sizeof(StreamingRequest))) StreamingRequest();
    request->layer = below;
    request->kind = 1;
    request->handle = handle;
    request->request = entry;
    request->waiter = waiter;
    // A priority outside the queues goes to the nearest one, so -1 lands in queue 0.
    request->priority = std::clamp(priority, 0, kStreamingQueueCount - 1);
    RetainStreamedHandle(handle);
    RetainRequestWaiter(waiter);
    CallStreamingBlockQueued(handle, entry.blockStart, entry.blockLength);
    // The blocks are Queued before a thread can see the request, so that a
    // thread that takes it at once finds them to claim.
    SetBlockStates(file, entry.blockStart, entry.blockLength, kBlockQueued, true);
    {
        // Checked again under the lock because the queues may have been destroyed since the first
        // test; a request added after that drain would stay behind with its waiter.
        Mutex::ScopedLock lock(Q::Lock());
        if (state.created && !state.stop.load(std::memory_order_acquire)) {
            Q::PushBack(request->priority, request);
            return true;
        }
    }
    // Undoes the steps above: the blocks still Queued return to Missing, the waiter fails, and the
    // references taken are dropped.
    Q::ResetQueuedBlocks(request);
    CompleteRequestWaiter(waiter, false);
    Q::FreeRequest(request);
    return false;
}

// Queues everything first and only then waits, so the requests can run side by side. Entries that
// are local or in flight are not waited for. On false some blocks may still have arrived, and
// requests already queued are not withdrawn.
bool FetchMissingBlocks(FileHandle handle, const BlockRequest* entries, uint64_t count, StdString* why)
{
    Q::State& state = Q::Get();
    const uint64_t failuresBefore = GetStreamedFileFailures(GetHandleStreamedFile(handle), nullptr);
    StdVector<RequestWaiter*> waiters;
    auto signal = [&] {
        // The lock keeps the events from being destroyed between the test of created and the
        // signals.
        Mutex::ScopedLock lock(Q::Lock());
        if (state.created) {
            Tarvolin::Event::Set(state.demand);
            Tarvolin::Event::Set(state.backgroundWake);
        }
    };
    // One request per piece of at most kLargestDemandRequest bytes.
    auto queue = [&](uint64_t start, uint64_t length) {
        while (length > 0) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(length, kLargestDemandRequest));
            BlockRequest request;
            request.offset = start;
            request.length = piece;
            request.blockStart = start;
            request.blockLength = piece;
            request.kind = kRequestMissing;
            RequestWaiter* waiter = CreateRequestWaiter();
            QueueBlockRequest(handle, 0, request, waiter);
            waiters.push_back(waiter);
            start += piece;
            length -= piece;
        }
    };
    bool open = false;
    bool closedBefore = false;
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    uint64_t runBlocks = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const BlockRequest& entry = entries[i];
        const bool fetch = entry.kind == kRequestMissing || entry.kind == kRequestQueued ||
                           entry.kind == kRequestLeading;
        // Neighbouring blocks grow into one run. If blocks 3, 4 and 6 are to be fetched and 5 is
        // local, blocks 3 and 4 form the first run and block 6 the second.
        if (fetch && open && entry.blockStart == runStart + runLength) {
            runLength += entry.blockLength;
            ++runBlocks;
            continue;
        }
        // A finished run is queued and signalled at once, so a download thread can start on it
        // while the rest of the plan is still being gone through.
        if (open) {
            queue(runStart, runLength);
            signal();
            closedBefore = true;
            open = false;
        }
        if (fetch && entry.blockLength > 0) {
            open = true;
            runStart = entry.blockStart;
            runLength = entry.blockLength;
            runBlocks = 1;
        }
    }
    if (open) {
        // Splits only when the whole plan is a single run. Five blocks become 3 blocks (49152
        // bytes) and the rest; with at least 4 blocks, of which only the last may be short, the
        // second part is never empty.
        if (!closedBefore && runBlocks >= 4) {
            // Two halves, which the two threads can serve at once.
            const uint64_t firstHalf = (runBlocks + 1) / 2 * kStreamingBlockSize;
            queue(runStart, firstHalf);
            queue(runStart + firstHalf, runLength - firstHalf);
        } else {
            queue(runStart, runLength);
        }
    }
    signal();

    // Each request in the order queued. The limit counts from the last
    // request that finished (or the start).
    bool result = true;
    const char* cause = nullptr;
    uint32_t lastProgress = StreamingNow();
    size_t next = 0;
    for (; next < waiters.size() && result; ++next) {
        RequestWaiter* waiter = waiters[next];
        for (;;) {
            const int32_t outcome = waiter->outcome.load(std::memory_order_acquire);
            if (outcome == kWaiterDone) {
                lastProgress = StreamingNow();
                break;
            }
            if (outcome == kWaiterFailed || ReadCancelled()) {
                // A stop is tested first because it also makes waiters fail, and would otherwise
                // be reported as a dropped download.
                cause = state.stop.load(std::memory_order_acquire) ? "streaming stopped"
                        : outcome == kWaiterFailed                  ? "its download was dropped or cancelled"
                                                                    : "cancelled";
                result = false;
                break;
            }
            const uint32_t waited = StreamingNow() - lastProgress;
            const uint32_t limit = GetStreamingReadLimitMs();
            if (waited >= limit) {
                cause = "timed out: nothing arrived within the read limit";
                result = false;
                break;
            }
            // Sleeps at most 100 ms so that a cancel is noticed, and never past the limit: with
            // 200 of 250 ms gone, at most 50. The return value is not needed, as the loop reads
            // the outcome again.
            Q::WaitFor(&waiter->event, std::min<uint32_t>(limit - waited, 100));
        }
        // Leaves without advancing, so the waiter that failed is still unreleased and is the first
        // one the loop below takes.
        if (!result)
            break;
        ReleaseRequestWaiter(waiter);
    }
    // The reader gives up on what it still waits for.
    for (; next < waiters.size(); ++next) {
        // Marked before the release, since that may be the last reference and free the waiter.
        waiters[next]->abandoned.store(true, std::memory_order_release);
        ReleaseRequestWaiter(waiters[next]);
    }
    if (!result && why != nullptr)
        *why = DescribeStreamingFailure(GetHandleStreamedFile(handle), cause, failuresBefore);
    return result;
}

StdString DescribeStreamingFailure(StreamedFile* file, const char* cause, uint64_t failuresBefore)
{
    StdString text(cause != nullptr ? cause : "failed");
    StdString last;
    const uint64_t failures = GetStreamedFileFailures(file, &last);
    if (failures > 0 && !last.empty()) {
        // A count that has moved since the fetch began, say from 2 to 3, makes the noted failure a
        // recent one; an unchanged count means it is older. The count belongs to the file, so the
        // failure may stem from another reader's request.
        text += failures != failuresBefore ? " - the last transfer failed: " : " - an earlier transfer failed: ";
        text += last;
    }
    return text;
}

// Reads the atomic copy without the queue lock, so the number may already be out of date.
// Priorities outside the queues give 0.
uint32_t GetStreamingRequestCount(int32_t priority)
{
    if (priority < 0 || priority >= kStreamingQueueCount)
        return 0;
    return Q::Get().counts[priority].load(std::memory_order_relaxed);
}

bool DropQueuedRequests(int32_t priority, bool)
{
    // Queues 0 and 1 cannot be dropped; a reader waiting in FetchMissingBlocks has its requests in
    // queue 0.
    if (priority < 2 || priority >= kStreamingQueueCount)
        return false;
    Q::RequestQueue dropped;
    {
        Mutex::ScopedLock lock(Q::Lock());
        Q::State& state = Q::Get();
        while (StreamingRequest* request = Q::PopFront(priority)) {
            // The one place where the storage lock is taken inside the queue
            // lock.
            Q::ResetQueuedBlocks(request);
            dropped.push_back(request);
        }
        // Forgets what was recorded for files of this priority, so the next prefetch of such a
        // file plans again and does not take it for queued.
        for (auto& [digest, entry] : state.fileStates)
            if (entry.state != 0 && entry.priority == priority)
                entry.state = 0;
    }
    // Completed and freed only after the queue lock is released, because the last reference to a
    // handle may close its ".part" here.
    for (StreamingRequest* request : dropped) {
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
    }
    return true;
}

// Marks the requests and leaves them in their queues, with block states and waiters unchanged.
// Only kind 1 is counted, so a second call does not count them again. Without includeWaited,
// requests that have a waiter are spared.
uint32_t CancelStreamingRequests(FileHandle handle, bool includeWaited)
{
    uint32_t cancelled = 0;
    Mutex::ScopedLock lock(Q::Lock());
    for (Q::RequestQueue& queue : Q::Get().queues)
        for (StreamingRequest* request : queue)
            if (request->handle == handle && request->kind == 1 && (includeWaited || request->waiter == nullptr)) {
                request->kind = 0;
                ++cancelled;
            }
    return cancelled;
}

bool QueueStreamingPrefetch(FileHandle handle, uint64_t offset, uint32_t size, int32_t priority, const char* name)
{
    StreamedFile* file = GetHandleStreamedFile(handle);
    if (priority < 2 || file == nullptr)
        return false;
    Q::Digest digest;
    FileNameDigest(name, digest.data());
    {
        Mutex::ScopedLock lock(Q::Lock());
        const auto& table = Q::Get().fileStates;
        auto found = table.find(digest);
        if (found != table.end()) {
            if (found->second.state == 1)
                return true;
            // Already queued under the same or a lower number, so there is nothing to add: a file
            // queued at 2 and asked for at 3 returns here, while one queued at 3 and asked for at
            // 2 is planned again.
            if (found->second.state == 2 && found->second.priority <= priority)
                return true;
        }
    }
    // The queue lock has been released by now, so planning takes the storage lock without nesting
    // the two.
    const BlockRequestList plan = PlanBlockRequests(file, offset, size, true);
    if (plan.empty())
        return false;
    uint32_t wanted = 0;
    uint32_t queued = 0;
    for (const BlockRequest& entry : plan) {
        if (entry.kind != kRequestMissing && entry.kind != kRequestQueued && entry.kind != kRequestLeading)
            continue;
        // Counted apart from the requests queued, to tell "nothing had to be fetched" from
        // "nothing could be queued"; only the former may be recorded as complete.
        ++wanted;
        if (QueueBlockRequest(handle, priority, entry, nullptr))
            ++queued;
    }
    // Nothing could be queued (the queues are stopping): not complete.
    if (wanted > 0 && queued == 0)
        return false;
    bool wake = false;
    {
        Mutex::ScopedLock lock(Q::Lock());
        Q::State& state = Q::Get();
        Q::FileState& entry = state.fileStates[digest];
        if (queued > 0) {
            entry.state = 2;
            entry.priority = priority;
            // While background download is off the request just stays queued;
            // EnableStreamingBackgroundDownload sets the event when it is turned on.
            wake = state.created && state.backgroundEnabled.load(std::memory_order_acquire);
            if (wake)
                Tarvolin::Event::Set(state.backgroundWake);
        } else {
            entry.state = 1;
        }
    }
    if (queued == 0)
        AddCompletedBytes(size);
    return true;
}

// Answers 1 when the range is complete, 2 when what is lacking is queued or in flight, 0 when a
// block still has to be asked for, and -1 when the file is unknown or the range is empty.
int32_t GetStreamingFileState(const char* path, uint64_t offset, uint32_t size, const char* name)
{
    Q::Digest digest;
    FileNameDigest(name, digest.data());
    {
        Mutex::ScopedLock lock(Q::Lock());
        const auto& table = Q::Get().fileStates;
        auto found = table.find(digest);
        // A recorded 1 is trusted without a look at the blocks, whatever range is asked for now.
        if (found != table.end() && found->second.state == 1)
            return 1;
    }
    if (path == nullptr)
        return -1;
    const StdString key = ManifestNameKey(path);
    StreamedFile* file = GetStreamedFile(nullptr, key.c_str(), nullptr, 0, nullptr, 0);
    if (file == nullptr)
        return -1;
    const BlockRequestList plan = PlanBlockRequests(file, offset, size, true);
    if (plan.empty())
        return -1;
    // The worst entry decides: one missing or leading block gives 0 and ends the search, while a
    // queued or moving one only lowers 1 to 2.
    int32_t result = 1;
    for (const BlockRequest& entry : plan) {
        if (entry.kind == kRequestMissing || entry.kind == kRequestLeading) {
            result = 0;
            break;
        }
        if ((entry.kind == kRequestInFlight || entry.kind == kRequestQueued) && result == 1)
            result = 2;
    }
    Mutex::ScopedLock lock(Q::Lock());
    auto& table = Q::Get().fileStates;
    auto found = table.find(digest);
    const int32_t current = found != table.end() ? found->second.state : 0;
    // A name without an entry counts as 0, so a result of 0 adds nothing to the table. Only the
    // state is written; an existing entry keeps its priority.
    if (result != current)
        table[digest].state = result;
    return result;
}

// Block states are not touched, so a later prefetch finds out from them what is really lacking.
bool ClearStreamingFileStates()
{
    Mutex::ScopedLock lock(Q::Lock());
    Q::Get().fileStates.clear();
    return true;
}

void EnableStreamingBackgroundDownload(bool enable, bool reset)
{
    Q::State& state = Q::Get();
    // The flag changes before the event is set or the queues are dropped, so a thread that wakes
    // sees the new setting.
    state.backgroundEnabled.store(enable, std::memory_order_release);
    if (enable) {
        {
            Mutex::ScopedLock lock(Q::Lock());
            if (state.created)
                Tarvolin::Event::Set(state.backgroundWake);
        }
        StartStreamingStatistics();
        return;
    }
    // Starts at 2, so requests in queues 0 and 1 live on when background download is turned off.
    for (int32_t priority = 2; priority < kStreamingQueueCount; ++priority)
        DropQueuedRequests(priority, false);
    StopStreamingStatistics(reset);
}

bool IsStreamingBackgroundDownloadEnabled()
{
    return Q::Get().backgroundEnabled.load(std::memory_order_acquire);
}

void FileNameDigest(const char* name, uint8_t digest[16])
{
    uint8_t buffer[1024] = {};
    if (name != nullptr) {
        const size_t length = strnlen(name, sizeof buffer - 1);
        for (size_t i = 0; i < length; ++i) {
            const char c = name[i];
            buffer[i] = uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    // The digest covers all 1024 bytes, zero padding included, so it is not the MD5 of the name
    // alone. "Data/A.pak" and "data/a.pak" give the same digest, as do names that differ only
    // after byte 1023.
    MD5::Compute(digest, buffer, sizeof buffer);
}

// ---- the layer and the readers' limits -----------------------------------------------------

void SetStreamingLayerIdentity(const FileStackLayer* table)
{
    g_layerIdentity.store(table, std::memory_order_release);
}

FileStackLayer* GetStreamingLayerBelow()
{
    const FileStackLayer* identity = g_layerIdentity.load(std::memory_order_acquire);
    if (identity == nullptr)
        return nullptr;
    // Looked up on each call, so the answer follows the layer stack as it is now. Null when the
    // layer is not in the stack or has nothing below it; QueueBlockRequest then uses the layer
    // kept with the handle.
    FileStackLayer* layer = File::FindFileStackLayer(identity);
    return layer != nullptr ? layer->next : nullptr;
}

// Waiting readers load the limit again on each round, so a change also reaches waits that have
// already begun.
void SetStreamingReadLimitMs(uint32_t milliseconds)
{
    g_readLimitMs.store(milliseconds, std::memory_order_relaxed);
}

uint32_t GetStreamingReadLimitMs()
{
    return g_readLimitMs.load(std::memory_order_relaxed);
}

void SetStreamingReadCancelHook(StreamingCancelHook hook)
{
    g_cancelHook.store(hook, std::memory_order_release);
}

void SetStreamingClock(StreamingClock clock, StreamingWait wait)
{
    // The two are stored one after the other, so a wait running meanwhile could pair the new clock
    // with the old wait; they are best exchanged while nobody waits. Null brings back the built-in
    // one.
    g_clock.store(clock, std::memory_order_release);
    g_wait.store(wait, std::memory_order_release);
}

// A 32-bit millisecond count that wraps after about 49.7 days, so use only unsigned differences of
// two readings and never compare the readings themselves.
uint32_t StreamingNow()
{
    const StreamingClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Time::GetMilliseconds();
}
