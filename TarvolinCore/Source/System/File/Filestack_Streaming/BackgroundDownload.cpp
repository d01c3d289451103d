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
#include "System/Time.h"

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

// ---- transfers that a stop or a stall can walk away from ------------------------------
//
// Each background thread hands its transfers to a transfer thread of its
// own and waits for the result, looking at the stop flag and at the
// transfer's signs of life while it waits. On a stop it leaves: the
// transfer thread finishes the transfer (the transport has time-outs of
// its own), drops the result and ends. When the transfer shows no sign of
// life for kStallMs (a server that stopped answering), the background
// thread parks it: the transfer goes on on its transfer thread, the
// background thread takes a new transfer thread and serves other requests,
// and the parked transfer's request is finished by whichever background
// thread is free once it ends. While a server has a parked transfer it is
// not chosen when another server can serve, and requests only it can
// serve wait, so a silent server holds neither thread. The job holds
// copies of everything the transfer reads, so nothing it uses goes away
// with the streaming layer. Connections stay with one transfer thread, as
// they would with the background thread.

constexpr uint32_t kStallMs = 2000;
constexpr int32_t kMostParkedTransfers = 8;

struct TransferJob {
    Transport::TransportRequest request;
    Manifests::TransportItem transport;
    bool hasTransport = false;
    uint8_t* buffer = nullptr;
    int64_t fileSize = 0;
    int64_t offset = 0;
    int32_t count = 0;
    std::atomic<uint32_t> activity{0};  // the transfer's last sign of life
    std::atomic<int32_t> references{2};  // the background thread's (or the parked set's) and the transfer thread's
    // Under the worker's lock.
    bool done = false;
    bool ok = false;
    bool parked = false;
    std::string failure;  // the transport's text of a failed transfer
    // A parked job: the request it serves (owned), how its claimed blocks
    // go back on a failure, and whether a stop gave it up (under g_parkLock).
    StreamingRequest* owner = nullptr;
    int32_t restore = kBlockMissing;
    bool orphaned = false;
};

struct TransferWorker {
    std::mutex lock;
    std::condition_variable changed;
    TransferJob* job = nullptr;
    bool quit = false;
    int32_t references = 2;  // the background thread's and the transfer thread's
};

void DropJob(TransferJob* job)
{
    if (job->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    Memory::Free(job->buffer);
    delete job;
}

std::atomic<int32_t> g_transferThreads{0};

// The parked jobs still running, and those that ended and wait for a
// background thread to finish their requests. Taken after a worker's lock,
// never before it; nothing else is locked inside it.
std::mutex g_parkLock;
StdVector<TransferJob*> g_parked;
StdVector<TransferJob*> g_parkedDone;

void ChangeParkedCount(const std::string& url, int32_t change)
{
    for (auto& [name, server] : Manifests::GetManifestSet().servers) {
        const StdString& location = server.location;
        if (!location.empty() && strncasecmp(url.c_str(), location.c_str(), location.size()) == 0)
            server.parked.fetch_add(change, std::memory_order_relaxed);
    }
}

// The newest range-transfer text of the calling thread.
std::string NewestTransferText()
{
    for (ErrorState::TextRecord* record = ErrorState::GetTexts(); record != nullptr; record = record->next)
        if (record->category == ErrorState::k_categoryStreamingDownload && record->text != nullptr)
            return record->text;
    return {};
}

// A parked job has ended: its request waits for a background thread.
void HandOverParkedJob(TransferJob* job)
{
    StreamingRequest* abandoned = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_parkLock);
        g_parked.erase(std::remove(g_parked.begin(), g_parked.end(), job), g_parked.end());
        if (job->orphaned) {
            // A stop gave it up and finished its reader; the request is the
            // only thing left of it.
            abandoned = job->owner;
            job->owner = nullptr;
        } else {
            g_parkedDone.push_back(job);
            Q::State& state = Q::Get();
            if (state.backgroundWake != nullptr)
                Tarvolin::Event::Set(state.backgroundWake);
            return;
        }
    }
    Q::FreeRequest(abandoned);
    DropJob(job);
}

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
        job->request.activity = &job->activity;
        const bool ok = ReadRange(job->request, job->buffer, job->fileSize, job->offset, job->count);
        std::string failure = ok ? std::string() : NewestTransferText();
        ErrorState::SetTexts(nullptr);
        lock.lock();
        job->ok = ok;
        job->failure = std::move(failure);
        job->done = true;
        const bool parked = job->parked;
        worker->changed.notify_all();
        if (parked) {
            lock.unlock();
            HandOverParkedJob(job);
            DropJob(job);
            lock.lock();
        } else {
            DropJob(job);
        }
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

enum class TransferResult { Ok, Failed, Aborted, Parked };

// What a transfer needs besides the request: how to undo its claim.
struct Claim {
    int32_t restore = kBlockMissing;
    StdString key;
};

// Runs one transfer; on Ok the filled buffer is the caller's. Parked: the
// job went on on the worker's thread with `owner` (the worker is no longer
// the caller's; it takes a new one).
TransferResult RunTransfer(TransferWorker* worker, const Transport::TransportRequest& request, int64_t fileSize,
                           int64_t offset, int32_t count, uint8_t** buffer, std::string* failure,
                           StreamingRequest* owner, int32_t restore)
{
    *buffer = nullptr;
    if (worker == nullptr) {
        uint8_t* data = static_cast<uint8_t*>(Memory::Allocate(size_t(count)));
        const bool ok = ReadRange(request, data, fileSize, offset, count);
        if (!ok) {
            *failure = NewestTransferText();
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
    job->activity.store(Time::GetMilliseconds(), std::memory_order_relaxed);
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
        const uint32_t quiet = Time::GetMilliseconds() - job->activity.load(std::memory_order_relaxed);
        if (quiet >= kStallMs && worker->job == nullptr && owner != nullptr) {
            std::lock_guard<std::mutex> park(g_parkLock);
            if (int32_t(g_parked.size() + g_parkedDone.size()) < kMostParkedTransfers) {
                job->parked = true;
                job->owner = owner;
                job->restore = restore;
                g_parked.push_back(job);
                ChangeParkedCount(job->request.url, 1);
                return TransferResult::Parked;
            }
        }
        worker->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    const bool ok = job->ok;
    if (ok) {
        *buffer = job->buffer;
        job->buffer = nullptr;
    } else {
        *failure = job->failure;
    }
    DropJob(job);
    return ok ? TransferResult::Ok : TransferResult::Failed;
}

// ---- serving one request ---------------------------------------------------------------

enum class ServeResult { Served, Cancelled, Failed, Invalid, Aborted, Parked };

constexpr const char* kNoServerText = "No server left to fetch from";

void LogDefer(const char* log, const BlockRequest& request, FileHandle handle)
{
    Log::Write(Log::kChannelProfiling, log, "%10lld, %10d - %s\n", (long long)request.blockStart,
               int(request.blockLength), GetStreamedHandleName(handle));
}

// The end of a transfer: the data to the write queue, or the claimed blocks
// back and the failure noted with the file (readers name it when they give
// up) and the server deactivated when it may be.
ServeResult EndServe(FileStackLayer* layerBelow, FileHandle handle, const BlockRequest& request,
                     TransferResult result, uint8_t* buffer, const std::string& url, const char* key,
                     int32_t restore, const std::string& failure)
{
    StreamedFile* file = GetHandleStreamedFile(handle);
    if (file == nullptr) {
        Memory::Free(buffer);
        return ServeResult::Invalid;
    }
    if (result == TransferResult::Ok) {
        // The transfer's buffer itself goes to the write queue: readers copy
        // from it until it is written.
        QueueBlockWrites(layerBelow, handle, file, buffer, request.blockStart, request.blockLength, true);
        CallStreamingBlockRead(handle, request.blockStart, request.blockLength);
        return ServeResult::Served;
    }
    if (result == TransferResult::Aborted) {
        ChangeBlockStates(file, request.blockStart, request.blockLength, kBlockDownloading, kBlockMissing);
        return ServeResult::Aborted;
    }
    StdString text(failure.empty() ? "Transfer failed" : failure.c_str());
    if (failure.empty() && !url.empty())
        text += StdString(" - ") + url.c_str();
    const StdString deactivated = DeactivateFailedServers(url.c_str(), key);
    if (!deactivated.empty())
        text += StdString("; server ") + deactivated + " deactivated";
    if (text.rfind(kNoServerText, 0) == 0) {
        // No server left says little by itself: what made it so stays.
        StdString before;
        GetStreamedFileFailures(file, &before);
        if (before.rfind(kNoServerText, 0) == 0)
            text = before;
        else if (!before.empty())
            text += StdString("; before that: ") + before;
    }
    NoteStreamedFileFailure(file, text.c_str());
    // Only the blocks still being transferred go back: a block that
    // arrived meanwhile (or was stored) keeps its data.
    ChangeBlockStates(file, request.blockStart, request.blockLength, kBlockDownloading, restore);
    return ServeResult::Failed;
}

ServeResult Serve(FileStackLayer* layerBelow, FileHandle handle, const BlockRequest& request, TransferWorker* worker,
                  StreamingRequest* owner)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr || request.blockLength == 0)
        return ServeResult::Invalid;
    // Plan and claim in one hold of the storage lock: every Missing or
    // Queued block of the range becomes Downloading; the last one claimed
    // decides what the claimed blocks go back to on a failure.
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
    // A transfer ends (failing as timed out) well before a reader waiting
    // for it gives up.
    transfer.budgetMs = std::max<uint32_t>(GetStreamingReadLimitMs() / 2, 1);
    uint8_t* buffer = nullptr;
    std::string failure;
    const TransferResult result = RunTransfer(worker, transfer, int64_t(file->size), int64_t(request.blockStart),
                                              int32_t(request.blockLength), &buffer, &failure, owner, restore);
    if (result == TransferResult::Parked)
        return ServeResult::Parked;
    if (failure.empty() && strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "file://", 7) != 0)
        failure = std::string(kNoServerText) + " (every server the file may use is deactivated or weighs nothing) - " +
                  url.c_str();
    return EndServe(layerBelow, handle, request, result, buffer, transfer.url, key, restore, failure);
}

// ---- the threads --------------------------------------------------------------------------

// Under the queue lock: whether a request can be served now (its retry
// pause is over and a server that is not stalled can serve its file);
// `wait` learns the shortest pause still running.
// What one choice found out about the servers of a file (the requests of
// a queue mostly come file after file).
struct ServableMemo {
    FileHandle handle = nullptr;
    bool servable = false;
};

bool IsReady(const StreamingRequest* request, uint32_t now, int64_t timeOfDay, uint32_t* wait, ServableMemo& memo)
{
    if (request->notBefore != 0) {
        const int32_t left = int32_t(request->notBefore - now);
        if (left > 0) {
            *wait = std::min<uint32_t>(*wait, uint32_t(left));
            return false;
        }
    }
    if (request->kind != 1)
        return true;
    if (memo.handle != request->handle) {
        const StreamingHandleData* data = GetStreamingHandleData(request->handle);
        const Manifests::FileItem* item = data != nullptr ? GetStreamedFileItem(data->key.c_str()) : nullptr;
        memo.handle = request->handle;
        memo.servable = item == nullptr || GetServerAvailability(item->validserver, timeOfDay) != 0;
    }
    return memo.servable;
}

constexpr size_t kNone = size_t(-1);

// Under the queue lock: where the first ready request of the queue is, or
// kNone.
size_t FindReady(Q::State& state, int32_t queue, uint32_t now, int64_t timeOfDay, uint32_t* wait,
                 ServableMemo& memo)
{
    const Q::RequestQueue& requests = state.queues[queue];
    for (size_t at = 0; at < requests.size(); ++at)
        if (IsReady(requests[at], now, timeOfDay, wait, memo))
            return at;
    return kNone;
}

// Under the queue lock: takes the request at a place of the queue.
StreamingRequest* TakeAt(Q::State& state, int32_t queue, size_t at)
{
    Q::RequestQueue& requests = state.queues[queue];
    StreamingRequest* request = requests[at];
    requests.erase(requests.begin() + std::ptrdiff_t(at));
    state.counts[queue].store(uint32_t(requests.size()), std::memory_order_relaxed);
    return request;
}

// Under the queue lock: the queue to serve and where its request is, or
// -1; `wait` learns the shortest retry pause still running.
int32_t ChooseRequest(Q::State& state, size_t* at, uint32_t* wait)
{
    const uint32_t now = StreamingNow();
    const int64_t timeOfDay = Time::GetTimeOfDay();
    ServableMemo memo;
    for (int32_t queue = 0; queue < 3; ++queue) {
        if (state.queues[queue].empty())
            continue;
        if ((*at = FindReady(state, queue, now, timeOfDay, wait, memo)) != kNone) {
            state.currentDelay = 0;
            return queue;
        }
    }
    if (!state.backgroundEnabled.load(std::memory_order_acquire))
        return -1;
    for (int32_t k = 0; k < 6; ++k) {
        const int32_t at6 = (state.roundRobin + k) % 6;
        const int32_t queue = kBackgroundOrder[at6];
        if (state.queues[queue].empty())
            continue;
        if ((*at = FindReady(state, queue, now, timeOfDay, wait, memo)) != kNone) {
            state.roundRobin = (at6 + 1) % 6;
            return queue;
        }
    }
    return -1;
}

// Finishes a request: its reader told, or the request put back for another
// try after a pause.
void Complete(StreamingRequest* request, ServeResult result)
{
    Q::State& state = Q::Get();
    const int32_t priority = request->priority;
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
    case ServeResult::Parked:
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
    // The pause grows with every failure of the request; meanwhile it
    // stays at the front of its queue but is passed over, so that neither
    // thread turns a server that fails at once into a busy loop, and
    // neither is held while it waits.
    const uint32_t shift = std::min<uint32_t>(request->failures - 1, 16);
    const uint32_t pause = std::min<uint32_t>(kFirstRetryPauseMs << shift, kLongestRetryPauseMs);
    {
        Mutex::ScopedLock lock(Q::Lock());
        const bool mayRetry =
            (state.backgroundEnabled.load(std::memory_order_acquire) || priority < 3) && !Stopping() &&
            state.created && (request->waiter == nullptr || !request->waiter->abandoned.load(std::memory_order_acquire));
        if (mayRetry) {
            request->notBefore = StreamingNow() + pause;
            if (request->notBefore == 0)
                request->notBefore = 1;
            Q::PushFront(priority, request);
            return;
        }
    }
    Q::ResetQueuedBlocks(request);
    CompleteRequestWaiter(request->waiter, false);
    Q::FreeRequest(request);
}

// Serves a request the thread took. False when it was parked (still in
// flight, finished later by FinishParked).
bool Finish(StreamingRequest* request, TransferWorker*& worker, int32_t index)
{
    if (request->kind != 1) {
        // Cancelled while it waited: nothing is fetched, its reader fails.
        Q::ResetQueuedBlocks(request);
        CompleteRequestWaiter(request->waiter, false);
        Q::FreeRequest(request);
        return true;
    }
    const ServeResult result = Serve(request->layer, request->handle, request->request, worker, request);
    if (result == ServeResult::Parked) {
        // The worker stays with the parked transfer; this thread goes on
        // with a new one.
        StopTransferWorker(worker);
        worker = StartTransferWorker(index);
        return false;
    }
    Complete(request, result);
    return true;
}

// Finishes the requests of parked transfers that have ended. True when
// there was one.
bool FinishParked()
{
    TransferJob* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_parkLock);
        if (g_parkedDone.empty())
            return false;
        job = g_parkedDone.front();
        g_parkedDone.erase(g_parkedDone.begin());
    }
    ChangeParkedCount(job->request.url, -1);
    StreamingRequest* request = job->owner;
    job->owner = nullptr;
    const StreamingHandleData* data = GetStreamingHandleData(request->handle);
    const StdString key = data != nullptr ? data->key : StdString();
    uint8_t* buffer = job->ok ? job->buffer : nullptr;
    if (job->ok)
        job->buffer = nullptr;
    const ServeResult result =
        EndServe(request->layer, request->handle, request->request,
                 job->ok ? TransferResult::Ok : TransferResult::Failed, buffer, job->request.url, key.c_str(),
                 job->restore, job->failure);
    DropJob(job);
    Complete(request, result);
    Q::Get().inFlight.fetch_sub(1, std::memory_order_relaxed);
    // A server that answers again serves the requests that waited for it.
    Mutex::ScopedLock lock(Q::Lock());
    if (Q::Get().created)
        Tarvolin::Event::Set(Q::Get().backgroundWake);
    return true;
}

// Serves requests until there is nothing to do (or a stop); the
// milliseconds until a request that waits out its retry pause is due (0
// when none waits).
uint32_t ServeLoop(int32_t index, TransferWorker*& worker)
{
    Q::State& state = Q::Get();
    const uint32_t bit = 1u << index;
    while (!Stopping()) {
        if (FinishParked())
            continue;
        bool busyInstalled = false;
        bool busy = false;
        if (state.counts[5].load(std::memory_order_relaxed) > 0)
            busy = CallStreamingBusy(&busyInstalled);
        StreamingRequest* request = nullptr;
        uint32_t pacingWait = 0;
        uint32_t due = UINT32_MAX;
        {
            Mutex::ScopedLock lock(Q::Lock());
            state.busyMask.fetch_or(bit, std::memory_order_relaxed);
            size_t at = kNone;
            const int32_t queue = ChooseRequest(state, &at, &due);
            if (queue < 0)
                return due == UINT32_MAX ? 0 : std::max<uint32_t>(due, 1);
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
                request = TakeAt(state, queue, at);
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
        if (Finish(request, worker, index))
            state.inFlight.fetch_sub(1, std::memory_order_relaxed);
        ErrorState::SetTexts(nullptr);
        if (priority >= 2)
            Q::WaitFor(state.demand, GetBackgroundPreloadSleep());
    }
    return 0;
}

int32_t BackgroundDownloadThread(void* argument)
{
    const int32_t index = int32_t(reinterpret_cast<intptr_t>(argument));
    const uint32_t bit = 1u << index;
    Q::State& state = Q::Get();
    TransferWorker* worker = StartTransferWorker(index);
    uint32_t due = 0;
    while (!Stopping()) {
        // A request waiting out its retry pause is looked at again when it
        // is due, woken or not.
        const uint32_t wait = due != 0 ? std::min<uint32_t>(due, 100) : 100;
        const bool woken = Q::WaitFor(state.backgroundWake, wait) || Q::WaitFor(state.threadWake[index], 5);
        if (woken || due != 0)
            due = ServeLoop(index, worker);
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
    const ServeResult result = Serve(layerBelow, handle, request, nullptr, nullptr);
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

StdString DeactivateFailedServers(const char* url, const char*)
{
    StdString names;
    if (url == nullptr)
        return names;
    for (auto& [name, server] : Manifests::GetManifestSet().servers) {
        const StdString& location = server.location;
        if (!location.empty() && server.candeactivate > 0 &&
            strncasecmp(url, location.c_str(), location.size()) == 0 &&
            server.active.exchange(0, std::memory_order_relaxed) != 0) {
            if (!names.empty())
                names += ", ";
            names += name;
        }
    }
    return names;
}

void DeactivateFailedServer(const char* url, const char* key)
{
    DeactivateFailedServers(url, key);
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

    // Parked transfers are given up: their readers fail now and their
    // blocks go back; a transfer still running frees its request when it
    // ends and touches nothing else.
    StdVector<TransferJob*> ended;
    {
        // Under the lock: a running job frees its request as soon as it
        // ends and finds itself given up.
        std::lock_guard<std::mutex> lock(g_parkLock);
        auto giveUp = [&](TransferJob* job) {
            StreamingRequest* request = job->owner;
            ChangeParkedCount(job->request.url, -1);
            ChangeBlockStates(GetHandleStreamedFile(request->handle), request->request.blockStart,
                              request->request.blockLength, kBlockDownloading, kBlockMissing);
            CompleteRequestWaiter(request->waiter, false);
            state.inFlight.fetch_sub(1, std::memory_order_relaxed);
        };
        for (TransferJob* job : g_parked) {
            job->orphaned = true;
            giveUp(job);
        }
        g_parked.clear();
        for (TransferJob* job : g_parkedDone) {
            giveUp(job);
            ended.push_back(job);
        }
        g_parkedDone.clear();
    }
    for (TransferJob* job : ended) {
        Q::FreeRequest(job->owner);
        job->owner = nullptr;
        DropJob(job);
    }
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
