#include "System/File/Filestack_Streaming/BackgroundDownload.h"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "System/ErrorState.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamingQueueState.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/Log.h"
#include "System/String.h"
#include "System/Thread.h"

using namespace Tarvolin;
using Tarvolin::File::FileHandle;
using Tarvolin::File::FileStackLayer;
namespace Q = StreamingQueueState;
namespace Transport = Tarvolin::File::Transport;
namespace Manifests = Tarvolin::File::Manifests;

namespace {

constexpr const char* kDeferLog = "Logs/Profiling_File_Defer.log";
constexpr const char* kDeferCancelledLog = "Logs/Profiling_File_Defer_Cancelled.log";
constexpr int32_t kBackgroundOrder[6] = {3, 4, 3, 5, 3, 4};
constexpr int32_t kDefaultMaxRetry = 5;
// A manifest's maxretry is held to this range: every attempt may wait for
// the transport's whole time-out, so a large count would keep one failing
// block busy for hours.
constexpr int32_t kLeastMaxRetry = 1;
constexpr int32_t kMostMaxRetry = 10;
constexpr uint32_t kFirstRetryPauseMs = 10;
constexpr uint32_t kLongestRetryPauseMs = 2000;
constexpr uint32_t kWholeFilePiece = 1u << 20;

// ---- the hooks -----------------------------------------------------------------------
//
// A call copies the hooks and counts itself in the generation it started
// in; replacing the hooks opens a new generation and waits until the
// calls of the old one have ended. Calls that start meanwhile count in the
// new generation, so a steady stream of calls cannot hold a replacement up.

std::mutex g_hookLock;
std::condition_variable g_hookCallsEnded;
std::mutex g_hookSetLock;
StreamingTransportCallbacks g_hooks;
uint64_t g_hookGeneration = 0;
uint32_t g_hookCalls[2] = {0, 0};

template <class Function>
void WithHooks(Function function)
{
    StreamingTransportCallbacks hooks;
    uint32_t parity;
    {
        std::lock_guard<std::mutex> lock(g_hookLock);
        hooks = g_hooks;
        parity = uint32_t(g_hookGeneration & 1);
        ++g_hookCalls[parity];
    }
    function(hooks);
    std::lock_guard<std::mutex> lock(g_hookLock);
    if (--g_hookCalls[parity] == 0)
        g_hookCallsEnded.notify_all();
}

std::atomic<StreamingRangeReader> g_rangeReader{nullptr};

bool ReadRange(const Transport::TransportRequest& request, void* buffer, int64_t fileSize, int64_t offset,
               int32_t count)
{
    const StreamingRangeReader reader = g_rangeReader.load(std::memory_order_acquire);
    return reader != nullptr ? reader(request, buffer, fileSize, offset, count)
                             : Transport::ReadStreamedRange(request, buffer, fileSize, offset, count);
}

bool Stopping()
{
    return Q::Get().stop.load(std::memory_order_acquire);
}

// ---- transfers that a stop can walk away from -----------------------------------------
//
// Each background thread hands its transfers to a transfer thread of its
// own and waits for the result, looking at the stop flag while it waits.
// On a stop it leaves: the transfer thread finishes the transfer (the
// transport has time-outs of its own), drops the result and ends. The job
// holds copies of everything the transfer reads, so nothing it uses goes
// away with the streaming layer. Connections stay with the one transfer
// thread, as they would with the background thread.

struct TransferJob {
    Transport::TransportRequest request;
    Manifests::TransportItem transport;
    bool hasTransport = false;
    uint8_t* buffer = nullptr;
    int64_t fileSize = 0;
    int64_t offset = 0;
    int32_t count = 0;
    // Under the worker's lock.
    bool done = false;
    bool ok = false;
    int32_t references = 2;  // the background thread's and the transfer thread's
};

struct TransferWorker {
    std::mutex lock;
    std::condition_variable changed;
    TransferJob* job = nullptr;
    bool quit = false;
    int32_t references = 2;  // the background thread's and the transfer thread's
};

// Under the worker's lock.
void DropJob(TransferJob* job)
{
    if (--job->references > 0)
        return;
    Memory::Free(job->buffer);
    delete job;
}

std::atomic<int32_t> g_transferThreads{0};

int32_t TransferThread(void* argument)
{
    TransferWorker* worker = static_cast<TransferWorker*>(argument);
    std::unique_lock<std::mutex> lock(worker->lock);
    for (;;) {
        worker->changed.wait(lock, [worker] { return worker->quit || worker->job != nullptr; });
        TransferJob* job = worker->job;
        if (job == nullptr)
            break;
        worker->job = nullptr;
        lock.unlock();
        if (job->hasTransport)
            job->request.transport = &job->transport;
        const bool ok = ReadRange(job->request, job->buffer, job->fileSize, job->offset, job->count);
        ErrorState::SetTexts(nullptr);
        lock.lock();
        job->ok = ok;
        job->done = true;
        worker->changed.notify_all();
        DropJob(job);
    }
    const bool last = --worker->references == 0;
    lock.unlock();
    if (last)
        delete worker;
    g_transferThreads.fetch_sub(1, std::memory_order_release);
    return 0;
}

TransferWorker* StartTransferWorker(int32_t index)
{
    TransferWorker* worker = new TransferWorker();
    char name[64];
    String::Format(name, sizeof name, "Stream BG DL %d Transfer", int(index));
    g_transferThreads.fetch_add(1, std::memory_order_relaxed);
    if (!Thread::CreateDetached(TransferThread, worker, name)) {
        g_transferThreads.fetch_sub(1, std::memory_order_relaxed);
        delete worker;
        return nullptr;
    }
    return worker;
}

void StopTransferWorker(TransferWorker* worker)
{
    if (worker == nullptr)
        return;
    std::unique_lock<std::mutex> lock(worker->lock);
    worker->quit = true;
    worker->changed.notify_all();
    const bool last = --worker->references == 0;
    lock.unlock();
    if (last)
        delete worker;
}

enum class TransferResult { Ok, Failed, Aborted };

// Runs one transfer; on Ok the filled buffer is the caller's.
TransferResult RunTransfer(TransferWorker* worker, const Transport::TransportRequest& request, int64_t fileSize,
                           int64_t offset, int32_t count, uint8_t** buffer)
{
    *buffer = nullptr;
    if (worker == nullptr) {
        uint8_t* data = static_cast<uint8_t*>(Memory::Allocate(size_t(count)));
        if (!ReadRange(request, data, fileSize, offset, count)) {
            Memory::Free(data);
            return Stopping() ? TransferResult::Aborted : TransferResult::Failed;
        }
        *buffer = data;
        return TransferResult::Ok;
    }
    TransferJob* job = new TransferJob();
    job->request = request;
    if (request.transport != nullptr) {
        job->transport = *request.transport;
        job->hasTransport = true;
    }
    job->request.transport = nullptr;
    job->buffer = static_cast<uint8_t*>(Memory::Allocate(size_t(count)));
    job->fileSize = fileSize;
    job->offset = offset;
    job->count = count;
    std::unique_lock<std::mutex> lock(worker->lock);
    worker->job = job;
    worker->changed.notify_all();
    while (!job->done) {
        if (Stopping()) {
            if (worker->job == job) {
                // Not started: the transfer thread never sees it.
                worker->job = nullptr;
                DropJob(job);
            }
            DropJob(job);
            return TransferResult::Aborted;
        }
        worker->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    const bool ok = job->ok;
    if (ok) {
        *buffer = job->buffer;
        job->buffer = nullptr;
    }
    DropJob(job);
    return ok ? TransferResult::Ok : TransferResult::Failed;
}

// ---- serving one request ---------------------------------------------------------------

enum class ServeResult { Served, Cancelled, Failed, Invalid, Aborted };

void LogDefer(const char* log, const BlockRequest& request, FileHandle handle)
{
    Log::Write(Log::kChannelProfiling, log, "%10lld, %10d - %s\n", (long long)request.blockStart,
               int(request.blockLength), GetStreamedHandleName(handle));
}

ServeResult Serve(FileStackLayer* layerBelow, FileHandle handle, const BlockRequest& request, TransferWorker* worker)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr || request.blockLength == 0)
        return ServeResult::Invalid;
    // Plan and claim in one hold of the storage lock: every Missing or
    // Queued block of the range becomes Downloading; the last one claimed
    // tells the state a failure gives back.
    int32_t restore = kBlockMissing;
    bool claimed = false;
    {
        Mutex::ScopedLock lock(GetStreamingStorageLock());
        const BlockRequestList plan = PlanBlockRequests(file, request.blockStart, request.blockLength, false);
        if (plan.empty())
            return ServeResult::Invalid;
        for (const BlockRequest& entry : plan) {
            if ((entry.kind != kRequestMissing && entry.kind != kRequestQueued) ||
                entry.blockStart < request.blockStart)
                continue;
            StreamBlock& block = file->blocks[entry.blockStart / kStreamingBlockSize];
            if (block.state != kBlockMissing && block.state != kBlockQueued)
                continue;
            restore = block.state;
            block.state = kBlockDownloading;
            claimed = true;
        }
    }
    if (!claimed) {
        LogDefer(kDeferCancelledLog, request, handle);
        return ServeResult::Cancelled;
    }
    LogDefer(kDeferLog, request, handle);

    const char* key = data->key.c_str();
    Transport::TransportRequest transfer;
    transfer.transport = GetStreamedFileTransport(key);
    const StdString url = GetStreamedFileURL(key);
    transfer.url.assign(url.data(), url.size());
    transfer.attempts = GetServerMaxRetry(transfer.url.c_str(), key);
    transfer.allowFileURL = IsLocalServerURLAllowed(transfer.url.c_str());
    uint8_t* buffer = nullptr;
    const TransferResult result = RunTransfer(worker, transfer, int64_t(file->size), int64_t(request.blockStart),
                                              int32_t(request.blockLength), &buffer);
    if (result != TransferResult::Ok) {
        if (result == TransferResult::Aborted) {
            ChangeBlockStates(file, request.blockStart, request.blockLength, kBlockDownloading, kBlockMissing);
            return ServeResult::Aborted;
        }
        DeactivateFailedServer(transfer.url.c_str(), key);
        // Only the blocks still being transferred go back: a block that
        // arrived meanwhile (or was stored) keeps its data.
        ChangeBlockStates(file, request.blockStart, request.blockLength, kBlockDownloading, restore);
        return ServeResult::Failed;
    }
    // The transfer's buffer itself goes to the write queue: readers copy
    // from it until it is written.
    QueueBlockWrites(layerBelow, handle, file, buffer, request.blockStart, request.blockLength, true);
    CallStreamingBlockRead(handle, request.blockStart, request.blockLength);
    return ServeResult::Served;
}

// ---- the threads --------------------------------------------------------------------------

// Under the queue lock: the queue to serve, or -1.
int32_t ChooseQueue(Q::State& state)
{
    for (int32_t queue = 0; queue < 3; ++queue) {
        if (!state.queues[queue].empty()) {
            state.currentDelay = 0;
            return queue;
        }
    }
    if (!state.backgroundEnabled.load(std::memory_order_acquire))
        return -1;
    for (int32_t k = 0; k < 6; ++k) {
        const int32_t at = (state.roundRobin + k) % 6;
        if (!state.queues[kBackgroundOrder[at]].empty()) {
            state.roundRobin = (at + 1) % 6;
            return kBackgroundOrder[at];
        }
    }
    return -1;
}

// Finishes a request the thread took.
void Finish(int32_t index, StreamingRequest* request, TransferWorker* worker)
{
    Q::State& state = Q::Get();
    const int32_t priority = request->priority;
    if (request->kind != 1) {
        // Cancelled while it waited: nothing is fetched, its reader fails.
        Q::ResetQueuedBlocks(request);
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
        return;
    }
    const ServeResult result = Serve(request->layer, request->handle, request->request, worker);
    switch (result) {
    case ServeResult::Served:
    case ServeResult::Cancelled:
        if (result == ServeResult::Cancelled) {
            Mutex::ScopedLock lock(Q::Lock());
            state.lastPaced = 0;
        }
        CompleteRequestWaiter(request->waiter, true);
        Q::FreeRequest(request);
        return;
    case ServeResult::Invalid:
    case ServeResult::Aborted:
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
        return;
    case ServeResult::Failed:
        break;
    }
    bool notify;
    {
        Mutex::ScopedLock lock(Q::Lock());
        notify = CountTransferredBytes(0);
    }
    if (notify)
        NotifyStreamingProgress();
    ++request->failures;
    auto mayRetry = [&] {
        return (state.backgroundEnabled.load(std::memory_order_acquire) || priority < 3) && !Stopping() &&
               (request->waiter == nullptr || !request->waiter->abandoned.load(std::memory_order_acquire));
    };
    bool requeued = false;
    if (mayRetry()) {
        // The pause grows with every failure of the request; the request is
        // held meanwhile, so the other thread does not take it at once.
        const uint32_t shift = std::min<uint32_t>(request->failures - 1, 16);
        const uint32_t pause = std::min<uint32_t>(kFirstRetryPauseMs << shift, kLongestRetryPauseMs);
        Q::WaitFor(state.threadWake[index], pause);
        Mutex::ScopedLock lock(Q::Lock());
        if (mayRetry() && state.created) {
            Q::PushFront(priority, request);
            requeued = true;
        }
    }
    if (!requeued) {
        Q::ResetQueuedBlocks(request);
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
    }
}

// Serves requests until there is nothing to do (or a stop).
void ServeLoop(int32_t index, TransferWorker* worker)
{
    Q::State& state = Q::Get();
    const uint32_t bit = 1u << index;
    while (!Stopping()) {
        bool busyInstalled = false;
        bool busy = false;
        if (state.counts[5].load(std::memory_order_relaxed) > 0)
            busy = CallStreamingBusy(&busyInstalled);
        StreamingRequest* request = nullptr;
        uint32_t pacingWait = 0;
        {
            Mutex::ScopedLock lock(Q::Lock());
            state.busyMask.fetch_or(bit, std::memory_order_relaxed);
            const int32_t queue = ChooseQueue(state);
            if (queue < 0)
                return;
            if (queue == 5 && busyInstalled && busy && state.step != 0) {
                const uint32_t now = StreamingNow();
                const uint32_t since = now - state.lastPaced;
                if (state.currentDelay != 0 && since < state.currentDelay) {
                    pacingWait = state.currentDelay - since;
                } else {
                    state.currentDelay = NextPacingDelay(state.currentDelay, state.maximumDelay, state.step);
                    state.lastPaced = now;
                }
            }
            if (pacingWait == 0) {
                request = Q::PopFront(queue);
                state.inFlight.fetch_add(1, std::memory_order_relaxed);
                if (Q::AnyQueued()) {
                    // Wake an idle partner while work remains.
                    const uint32_t registered = state.registeredMask.load(std::memory_order_relaxed);
                    const uint32_t busyBits = state.busyMask.load(std::memory_order_relaxed);
                    for (int32_t other = 0; other < 2; ++other) {
                        const uint32_t otherBit = 1u << other;
                        if ((registered & otherBit) != 0 && (busyBits & otherBit) == 0) {
                            // An idle partner mostly waits on the shared
                            // event; its own only for a moment after that.
                            Tarvolin::Event::Set(state.threadWake[other]);
                            Tarvolin::Event::Set(state.backgroundWake);
                            break;
                        }
                    }
                }
            }
        }
        if (pacingWait != 0) {
            // The rest of the delay, unless a demand read comes first.
            Q::WaitFor(state.demand, pacingWait);
            continue;
        }
        const int32_t priority = request->priority;
        Finish(index, request, worker);
        state.inFlight.fetch_sub(1, std::memory_order_relaxed);
        ErrorState::SetTexts(nullptr);
        if (priority >= 2)
            Q::WaitFor(state.demand, GetBackgroundPreloadSleep());
    }
}

int32_t BackgroundDownloadThread(void* argument)
{
    const int32_t index = int32_t(reinterpret_cast<intptr_t>(argument));
    const uint32_t bit = 1u << index;
    Q::State& state = Q::Get();
    TransferWorker* worker = StartTransferWorker(index);
    while (!Stopping()) {
        if (Q::WaitFor(state.backgroundWake, 100) || Q::WaitFor(state.threadWake[index], 5))
            ServeLoop(index, worker);
        state.busyMask.fetch_and(~bit, std::memory_order_relaxed);
    }
    StopTransferWorker(worker);
    state.busyMask.fetch_and(~bit, std::memory_order_relaxed);
    state.registeredMask.fetch_and(~bit, std::memory_order_release);
    return 0;
}

} // namespace

// ---- hooks -------------------------------------------------------------------------------

void SetStreamingTransportCallbacks(StreamingBlockHook blockRead, StreamingBlockHook blockQueued,
                                    StreamingBusyHook busy)
{
    std::lock_guard<std::mutex> serial(g_hookSetLock);
    std::unique_lock<std::mutex> lock(g_hookLock);
    g_hooks.blockRead = blockRead;
    g_hooks.blockQueued = blockQueued;
    g_hooks.busy = busy;
    const uint32_t old = uint32_t(g_hookGeneration & 1);
    ++g_hookGeneration;
    g_hookCallsEnded.wait(lock, [old] { return g_hookCalls[old] == 0; });
}

StreamingTransportCallbacks GetStreamingTransportCallbacks()
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    return g_hooks;
}

void CallStreamingBlockQueued(FileHandle handle, uint64_t blockStart, uint32_t blockLength)
{
    WithHooks([&](const StreamingTransportCallbacks& hooks) {
        if (hooks.blockQueued != nullptr)
            hooks.blockQueued(handle, blockStart, blockLength);
    });
}

void CallStreamingBlockRead(FileHandle handle, uint64_t blockStart, uint32_t blockLength)
{
    WithHooks([&](const StreamingTransportCallbacks& hooks) {
        if (hooks.blockRead != nullptr)
            hooks.blockRead(handle, blockStart, blockLength);
    });
}

bool CallStreamingBusy(bool* installed)
{
    bool busy = false;
    bool present = false;
    WithHooks([&](const StreamingTransportCallbacks& hooks) {
        present = hooks.busy != nullptr;
        if (present)
            busy = hooks.busy();
    });
    if (installed != nullptr)
        *installed = present;
    return busy;
}

// ---- pacing ---------------------------------------------------------------------------------

void SetStreamingBackgroundThrottle(uint32_t maximumMs, uint32_t divisor)
{
    Mutex::ScopedLock lock(Q::Lock());
    Q::State& state = Q::Get();
    state.maximumDelay = maximumMs;
    state.currentDelay = std::min(state.currentDelay, maximumMs);
    state.step = divisor != 0 ? maximumMs / divisor : 0;
}

uint32_t NextPacingDelay(uint32_t current, uint32_t maximum, uint32_t step)
{
    const int64_t d = int64_t(maximum) - int64_t(current);
    if (d > 0) {
        const int64_t s = step;
        const int64_t steps = 1 + (d < 70 * s) + (d < 50 * s) + (d < 30 * s) + (d < 10 * s);
        return uint32_t(std::min<int64_t>(int64_t(current) + s * steps, UINT32_MAX));
    }
    if (d == 0)
        return maximum;
    return current;
}

uint32_t GetStreamingPacingDelay()
{
    Mutex::ScopedLock lock(Q::Lock());
    return Q::Get().currentDelay;
}

// ---- serving ----------------------------------------------------------------------------------

void SetStreamingRangeReader(StreamingRangeReader reader)
{
    g_rangeReader.store(reader, std::memory_order_release);
}

bool ServeStreamingRequest(FileStackLayer* layerBelow, FileHandle handle, const BlockRequest& request, bool* cancelled)
{
    const ServeResult result = Serve(layerBelow, handle, request, nullptr);
    if (cancelled != nullptr)
        *cancelled = result == ServeResult::Cancelled;
    return result == ServeResult::Served || result == ServeResult::Cancelled;
}

int32_t GetServerMaxRetry(const char* url, const char* key)
{
    if (url == nullptr || GetStreamedFileItem(key) == nullptr)
        return kDefaultMaxRetry;
    for (const auto& [name, server] : Manifests::GetManifestSet().servers) {
        const StdString& location = server.location;
        if (!location.empty() && strncasecmp(url, location.c_str(), location.size()) == 0)
            return std::clamp(server.maxretry, kLeastMaxRetry, kMostMaxRetry);
    }
    return kDefaultMaxRetry;
}

void DeactivateFailedServer(const char* url, const char*)
{
    if (url == nullptr)
        return;
    for (auto& [name, server] : Manifests::GetManifestSet().servers) {
        const StdString& location = server.location;
        if (!location.empty() && server.candeactivate > 0 &&
            strncasecmp(url, location.c_str(), location.size()) == 0)
            server.active.store(0, std::memory_order_relaxed);
    }
}

bool StreamingDownloadWholeFile(const char* path)
{
    if (path == nullptr)
        return false;
    const StdString key = ManifestNameKey(path);
    const Manifests::FileItem* item = GetStreamedFileItem(key.c_str());
    if (item == nullptr || (item->flags & kStreamedFileFromStart) == 0 || item->size <= 0)
        return false;
    FileStackLayer* below = GetStreamingLayerBelow();
    if (below == nullptr)
        return false;
    const uint64_t size = uint64_t(item->size);
    File::FileInfo info{};
    if (File::GetFileInfoOnLayer(below, path, &info) && info.kind == File::file && info.size == size)
        return true;
    FileHandle handle = nullptr;
    if (!File::Open(path, File::kOpenRead | File::kOpenMustExist, &handle) || handle == nullptr)
        return false;
    // In pieces: the file may be larger than memory, or than 4 GiB.
    uint8_t* buffer = static_cast<uint8_t*>(Memory::Allocate(kWholeFilePiece));
    bool whole = true;
    for (uint64_t offset = 0; offset < size && whole;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(kWholeFilePiece, size - offset));
        uint32_t count = piece;
        whole = File::ReadAt(handle, buffer, offset, &count, 0) && count == piece;
        offset += piece;
    }
    Memory::Free(buffer);
    File::Close(handle);
    return whole;
}

// ---- the threads ------------------------------------------------------------------------------------

bool StartBackgroundDownloadThreads()
{
    Q::State& state = Q::Get();
    {
        Mutex::ScopedLock lock(Q::Lock());
        if (!state.created)
            return false;
        state.stop.store(false, std::memory_order_release);
    }
    bool all = true;
    for (int32_t index = 0; index < 2; ++index) {
        const uint32_t bit = 1u << index;
        if ((state.registeredMask.fetch_or(bit, std::memory_order_acq_rel) & bit) != 0)
            continue;  // already running
        char name[32];
        String::Format(name, sizeof name, "Stream BG DL %d", int(index));
        if (!Thread::CreateDetached(BackgroundDownloadThread, reinterpret_cast<void*>(intptr_t(index)), name)) {
            state.registeredMask.fetch_and(~bit, std::memory_order_release);
            all = false;
        }
    }
    return all;
}

void StopBackgroundDownloadThreads()
{
    Q::State& state = Q::Get();
    state.stop.store(true, std::memory_order_release);
    Q::RequestQueue left;
    {
        Mutex::ScopedLock lock(Q::Lock());
        if (state.created) {
            Tarvolin::Event::Set(state.backgroundWake);
            Tarvolin::Event::Set(state.demand);
            Tarvolin::Event::Set(state.threadWake[0]);
            Tarvolin::Event::Set(state.threadWake[1]);
            for (int32_t queue = 0; queue < kStreamingQueueCount; ++queue)
                while (StreamingRequest* request = Q::PopFront(queue))
                    left.push_back(request);
        }
    }
    for (StreamingRequest* request : left) {
        Q::ResetQueuedBlocks(request);
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
    }
    while (state.registeredMask.load(std::memory_order_acquire) != 0)
        Thread::Sleep(10);
}

bool IsStreamingBackgroundStopping()
{
    return Stopping();
}

int32_t GetStreamingInFlightCount()
{
    return Q::Get().inFlight.load(std::memory_order_relaxed);
}

int32_t GetStreamingTransferThreadCount()
{
    return g_transferThreads.load(std::memory_order_acquire);
}
