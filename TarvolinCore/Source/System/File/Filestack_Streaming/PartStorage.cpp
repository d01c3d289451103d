#include "System/File/Filestack_Streaming/PartStorage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "System/ErrorState.h"
#include "System/Event.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/Log.h"
#include "System/String.h"
#include "System/Thread.h"

using namespace Tarvolin;
using Tarvolin::File::FileHandle;
using Tarvolin::File::FileInfo;
using Tarvolin::File::FileStackLayer;
using Tarvolin::File::FileStackRequest;
using Tarvolin::File::PosixFileRecord;

namespace {

constexpr const char* kInitializationLog = "Logs/Profiling_Storage_Initialization.log";
constexpr uint32_t kTablePieceBytes = 1u << 20;  // the table is read and zeroed in pieces of this size

// Files larger than this are not kept in storage (their block array alone
// would take more memory than a manifest should be able to ask for).
constexpr uint64_t kLargestStoredFile = 64ull << 30;

// The handle record the streaming layer gives out: the POSIX layer's
// fields first, then the streaming data, then the name.
struct HandleRecord {
    PosixFileRecord posix;
    StreamingHandleData data;
};

using Registry = std::map<StdString, StreamedFile*, std::less<>,
                          Memory::Allocator<std::pair<const StdString, StreamedFile*>>>;

Mutex& StorageLock()
{
    // Never destroyed: the storage functions may still be reached while the
    // process ends.
    static Mutex* lock = new Mutex();
    return *lock;
}

std::atomic<bool> g_ready{false};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_stopped{false};
REvent* g_event = nullptr;          // made and destroyed under the storage lock
Registry* g_registry = nullptr;     // under the storage lock
std::deque<PendingWrite*, Memory::Allocator<PendingWrite*>> g_queue;  // under the storage lock
std::atomic<int32_t> g_instance{0};
std::atomic<bool> g_hold{false};
// Elements the storage thread has taken from the queue and not yet freed
// (they still hold their handles' references).
std::atomic<uint32_t> g_draining{0};

// The last reference of a handle and a file's lingering handle are decided
// under this lock; it is taken last (nothing else is locked inside it).
std::mutex g_handleLock;

// The write queue's bound: bytes of pending blocks, reserved before an
// element is made and given back when its data are freed.
std::mutex g_budgetLock;
std::condition_variable g_budgetChanged;
uint64_t g_pendingBytes = 0;
std::atomic<uint64_t> g_queueLimit{kDefaultWriteQueueLimit};

void RecordText(const char* text)
{
    ErrorState::AddText(0, text, ErrorState::k_categoryStreamingStorage);
}

HandleRecord* Record(FileHandle handle)
{
    return reinterpret_cast<HandleRecord*>(handle);
}

void PutU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

void PutU64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

uint64_t GetU64(const uint8_t* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// The length of block `index` of a file of `size` bytes.
uint32_t BlockLength(uint64_t size, uint64_t index)
{
    const uint64_t start = index * kStreamingBlockSize;
    if (start >= size)
        return 0;
    const uint64_t rest = size - start;
    return rest < kStreamingBlockSize ? uint32_t(rest) : kStreamingBlockSize;
}

bool ReadExactlyOnLayer(FileStackLayer* layer, FileHandle handle, void* buffer, uint64_t offset, uint32_t size)
{
    uint32_t count = size;
    return File::ReadAtOnLayer(layer, handle, buffer, offset, &count) && count == size;
}

bool WriteExactlyOnLayer(FileStackLayer* layer, FileHandle handle, const void* buffer, uint64_t offset,
                         uint32_t size)
{
    uint32_t count = size;
    return File::WriteAtOnLayer(layer, handle, buffer, offset, &count) && count == size;
}

bool TruncateOnLayer(FileStackLayer* layer, FileHandle handle, uint64_t size)
{
    FileStackRequest request;
    request.op = File::FileStackOp::SetEndOfFile;
    request.handle = handle;
    request.offset = size;
    request.whence = File::kSeekBegin;
    return File::CallLayer(layer, &request);
}

// ---- the write queue's bound ----------------------------------------------------

void ReserveBudget(uint32_t bytes)
{
    std::unique_lock<std::mutex> lock(g_budgetLock);
    g_budgetChanged.wait(lock, [bytes] {
        return g_pendingBytes == 0 || g_pendingBytes + bytes <= g_queueLimit.load(std::memory_order_relaxed) ||
               g_stop.load(std::memory_order_acquire) || !g_ready.load(std::memory_order_acquire);
    });
    g_pendingBytes += bytes;
}

void ReturnBudget(uint32_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(g_budgetLock);
        g_pendingBytes = bytes > g_pendingBytes ? 0 : g_pendingBytes - bytes;
    }
    g_budgetChanged.notify_all();
}

// Frees an element's data (its budget goes back).
void FreeElementData(PendingWrite* element)
{
    if (element->data == nullptr)
        return;
    Memory::Free(element->data);
    element->data = nullptr;
    ReturnBudget(element->length);
}

// ---- writing blocks --------------------------------------------------------------------
//
// The storage thread writes the queue's elements in batches: consecutive
// elements of one file, up to kBatchBytes. A batch's new blocks go to the
// end of the data area in the order of their block numbers, in writes as
// large as the elements allow (small elements, such as single prefetched
// blocks, are joined in a staging buffer first): the kernel keeps what was
// written in large pieces in large pages of its cache, and reads it back at
// the speed of a plain file. A block written is Stored at once (readers
// take it from the ".part"), but no table entry names it before its bytes
// are on the disk: the batch goes to the "Streaming Sync Thread", which
// syncs the file's data (fdatasync) and only then writes the entries, one
// write per run of neighbouring entries. Batches of one file that wait
// while a sync runs share the next one, and the storage thread never waits
// for the disk: a cold read goes on at the speed of the cache. So the
// table never names a block whose bytes are not in the file, also after a
// power cut on a file system that writes the table's page back before the
// data appended; a process that ends between the two leaves bytes that no
// entry counts, which the next parse cuts off (or, in the middle of the
// data area, rebuilds the file for). A failed sync leaves every block it
// covered unclaimed: no entry names it and it is Missing again; its place
// goes back when it is the last of the data area, else the block is
// written there again when it comes again.
//
// A flush of a handle writes the handle's pending blocks itself and hands
// them to the sync thread behind the file's batches written before; it
// waits until they are claimed.

constexpr uint64_t kBatchBytes = 8ull << 20;
constexpr uint32_t kStagingBytes = 1u << 20;       // small pieces are joined into writes of up to this
constexpr uint32_t kDirectWriteBytes = 256u << 10;  // a piece this large is written from its own buffer

// One block of a batch: where its bytes are and where they go.
struct BlockWrite {
    uint64_t index = 0;
    const PendingWrite* owner = nullptr;
    const uint8_t* data = nullptr;
    uint32_t length = 0;  // 16384, or less for the file's last block
    uint64_t position = 0;
};

// The blocks of one batch that were written and wait for their entries:
// the new ones in block order (their positions rise with it, and from one
// batch to the next), and those written again in their places.
struct WrittenBatch {
    StdVector<BlockWrite> fresh;
    StdVector<BlockWrite> again;
};
using WrittenBlocks = StdVector<WrittenBatch>;

bool HasWrittenBlocks(const WrittenBatch& batch)
{
    return !batch.fresh.empty() || !batch.again.empty();
}

// A batch written by the storage thread that waits for its data sync; its
// elements (whose references keep the ".part" open) go after the claim.
struct SyncJob {
    StreamedFile* file = nullptr;
    FileHandle handle = nullptr;
    FileStackLayer* layer = nullptr;
    WrittenBatch written;
    StdVector<PendingWrite*> elements;
};

// The sync thread's queue, under its own lock (taken inside the storage
// lock, never the other way round). Never destroyed: the sync thread may still wait on them when the process
// exits without stopping the storage, and destroying a condition variable
// that a thread waits on blocks the exit for ever.
std::mutex& g_syncLock = *new std::mutex;
std::condition_variable& g_syncChanged = *new std::condition_variable;
std::deque<SyncJob*>& g_syncQueue = *new std::deque<SyncJob*>;
bool g_syncStop = false;                  // under g_syncLock
std::atomic<bool> g_syncStopped{false};

// A failure of a block's entry or data sync: the text in this thread's
// error state, and kept with the file for the flush that waits for it (it
// runs on another thread). Under the storage lock.
void NoteStoreFailure(StreamedFile* file, const char* text)
{
    RecordText(text);
    file->lastStoreFailure = text;
    ++file->storeFailures;
}

void LoseBlock(StreamedFile* file, uint64_t index, bool givePositionBack)
{
    StreamBlock& block = file->blocks[index];
    block.state = kBlockMissing;
    if (givePositionBack)
        block.storagePosition = 0;
    NoteBlockNotPresent(file, index);
    ++file->lostBlocks;
}

// Writes the table entries of blocks first..last with one write. Under the
// storage lock.
bool WriteBlockEntries(FileStackLayer* layer, StreamedFile* file, FileHandle handle, uint64_t first, uint64_t last)
{
    StdVector<uint8_t> entries(size_t(last - first + 1) * kPartEntrySize);
    for (uint64_t index = first; index <= last; ++index) {
        const StreamBlock& block = file->blocks[index];
        uint8_t* entry = entries.data() + (index - first) * kPartEntrySize;
        PutU32(entry, uint32_t(block.state));
        PutU64(entry + 4, block.storagePosition);
        PutU64(entry + 12, block.reserved);
    }
    if (!WriteExactlyOnLayer(layer, handle, entries.data(), PartDataStart(first), uint32_t(entries.size()))) {
        NoteStoreFailure(file, "Failed to write storage information chunk");
        return false;
    }
    return true;
}

// Writes the new blocks (positions from the storage end, in order) in as
// few writes as the pieces allow; the number of blocks written, from the
// first on (a failed write ends the batch there).
size_t WriteNewBlocks(FileStackLayer* layer, FileHandle handle, const StdVector<BlockWrite>& blocks)
{
    StdVector<uint8_t> staging;
    uint64_t stagingPosition = 0;
    size_t staged = 0;   // blocks in the staging buffer
    size_t written = 0;  // blocks written so far
    auto flushStaging = [&] {
        if (staged == 0)
            return true;
        const bool ok = WriteExactlyOnLayer(layer, handle, staging.data(), stagingPosition, uint32_t(staging.size()));
        if (ok)
            written += staged;
        staging.clear();
        staged = 0;
        return ok;
    };
    for (size_t k = 0; k < blocks.size();) {
        // A piece: neighbouring whole blocks that lie back to back in one buffer.
        size_t end = k + 1;
        if (blocks[k].length == kStreamingBlockSize)
            while (end < blocks.size() && blocks[end].length == kStreamingBlockSize &&
                   blocks[end].owner == blocks[k].owner && blocks[end].index == blocks[end - 1].index + 1)
                ++end;
        const uint64_t bytes = uint64_t(end - k) * kStreamingBlockSize;
        if (blocks[k].length == kStreamingBlockSize && bytes >= kDirectWriteBytes) {
            if (!flushStaging() ||
                !WriteExactlyOnLayer(layer, handle, blocks[k].data, blocks[k].position, uint32_t(bytes)))
                return written;
            written += end - k;
            k = end;
            continue;
        }
        if (staging.size() + bytes > kStagingBytes && !flushStaging())
            return written;
        if (staged == 0) {
            stagingPosition = blocks[k].position;
            staging.reserve(kStagingBytes);
        }
        for (size_t j = k; j < end; ++j) {
            // The file's last block takes a whole slot, zero-padded.
            staging.insert(staging.end(), blocks[j].data, blocks[j].data + blocks[j].length);
            staging.resize(staging.size() + (kStreamingBlockSize - blocks[j].length), 0);
        }
        staged += end - k;
        k = end;
    }
    flushStaging();
    return written;
}

// Writes the bytes of the claimed blocks of a batch of pending elements of
// one file (oldest first): those written become Stored and are listed in
// `written` for their entries, those whose write fails are Missing. Under
// the storage lock and the file's store lock.
void WriteBatchData(const StdVector<PendingWrite*>& batch, WrittenBatch* written)
{
    if (batch.empty())
        return;
    StreamedFile* file = batch.front()->file;
    FileStackLayer* layer = batch.front()->layer;
    FileHandle handle = batch.front()->handle;
    // The newest element of a block counts (an older one may hold data
    // of a block that was lost and fetched again).
    std::map<uint64_t, BlockWrite, std::less<>, Memory::Allocator<std::pair<const uint64_t, BlockWrite>>> chosen;
    for (PendingWrite* element : batch) {
        if (!element->pending || element->data == nullptr)
            continue;
        const uint64_t first = element->offset / kStreamingBlockSize;
        for (uint64_t i = 0; i < element->claimed.size(); ++i) {
            const uint64_t index = first + i;
            // A block claimed by a new download (or forgotten) meanwhile is
            // not this element's to write any more.
            if (!element->claimed[i] || index >= file->blocks.size() || file->blocks[index].state != kBlockDownloaded)
                continue;
            BlockWrite& block = chosen[index];
            block.index = index;
            block.owner = element;
            block.data = element->data + i * kStreamingBlockSize;
            block.length = BlockLength(file->size, index);
        }
    }
    if (chosen.empty())
        return;
    // Nothing may be written before the header and table are in place.
    if (!file->parsed || file->storageEnd < PartDataStart(file->blocks.size())) {
        for (const auto& [index, block] : chosen)
            LoseBlock(file, index, false);
        return;
    }
    StdVector<BlockWrite> fresh;
    for (const auto& [index, block] : chosen) {
        if (file->blocks[index].storagePosition != 0) {
            // It has a place already: written where it is.
            written->again.push_back(block);
            written->again.back().position = file->blocks[index].storagePosition;
        } else {
            fresh.push_back(block);
            fresh.back().position = file->storageEnd + uint64_t(fresh.size() - 1) * kStreamingBlockSize;
        }
    }

    const size_t count = WriteNewBlocks(layer, handle, fresh);
    for (size_t k = count; k < fresh.size(); ++k)
        LoseBlock(file, fresh[k].index, true);
    fresh.resize(count);
    file->storageEnd += uint64_t(count) * kStreamingBlockSize;
    for (const BlockWrite& block : fresh) {
        file->blocks[block.index].storagePosition = block.position;
        file->blocks[block.index].state = kBlockStored;
    }
    written->fresh.insert(written->fresh.end(), fresh.begin(), fresh.end());

    StdVector<uint8_t> padded;
    StdVector<BlockWrite> again;
    for (const BlockWrite& block : written->again) {
        const uint8_t* source = block.data;
        if (block.length < kStreamingBlockSize) {
            padded.assign(kStreamingBlockSize, 0);
            std::memcpy(padded.data(), block.data, block.length);
            source = padded.data();
        }
        if (!WriteExactlyOnLayer(layer, handle, source, block.position, kStreamingBlockSize)) {
            LoseBlock(file, block.index, false);
            continue;
        }
        file->blocks[block.index].state = kBlockStored;
        again.push_back(block);
    }
    written->again.swap(again);
}

// Makes what was written to a ".part" durable: fdatasync of the descriptor
// the layer below keeps in the record, or that layer's flush where the
// record holds none. Without the storage lock.
bool SyncPartData(FileStackLayer* layer, FileHandle handle)
{
    const int fd = reinterpret_cast<const PosixFileRecord*>(handle)->fd;
    if (fd < 0) {
        FileStackRequest request;
        request.op = File::FileStackOp::Flush;
        request.handle = handle;
        return File::CallLayer(layer, &request);
    }
    int result = 0;
    do {
        result = fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Blocks written that lose their claim (their sync or their entry failed):
// Missing again. The places at the very end of the data area go back; a
// place with a block behind it stays the block's, which is written there
// again when it comes again. Under the storage lock.
void GiveBackBlocks(StreamedFile* file, StdVector<BlockWrite> fresh, const StdVector<BlockWrite>& again)
{
    std::sort(fresh.begin(), fresh.end(),
              [](const BlockWrite& a, const BlockWrite& b) { return a.position > b.position; });
    for (const BlockWrite& block : fresh) {
        const bool last = block.position + kStreamingBlockSize == file->storageEnd &&
                          file->blocks[block.index].storagePosition == block.position;
        if (last)
            file->storageEnd = block.position;
        LoseBlock(file, block.index, last);
    }
    for (const BlockWrite& block : again)
        LoseBlock(file, block.index, false);
    file->complete = 0;
}

// After the data sync: the entries of the blocks written, batch by batch,
// or, when the sync failed, every one of them unclaimed. Under the storage
// lock.
void ClaimWrittenBlocks(FileStackLayer* layer, StreamedFile* file, FileHandle handle, const WrittenBlocks& written,
                        bool synced)
{
    if (!synced) {
        char text[1200];
        String::Format(text, sizeof text, "FileStack_Streaming::StorageThread - Failed to sync .part data - %s",
                       GetStreamedHandleName(handle));
        NoteStoreFailure(file, text);
        StdVector<BlockWrite> fresh;
        StdVector<BlockWrite> again;
        for (const WrittenBatch& batch : written) {
            fresh.insert(fresh.end(), batch.fresh.begin(), batch.fresh.end());
            again.insert(again.end(), batch.again.begin(), batch.again.end());
        }
        GiveBackBlocks(file, std::move(fresh), again);
        return;
    }
    // The entries, in runs of neighbours, in block order.
    StdVector<BlockWrite> failedFresh;
    StdVector<BlockWrite> failedAgain;
    for (const WrittenBatch& batch : written) {
        for (size_t k = 0; k < batch.fresh.size();) {
            size_t end = k + 1;
            while (end < batch.fresh.size() && batch.fresh[end].index == batch.fresh[end - 1].index + 1)
                ++end;
            if (!WriteBlockEntries(layer, file, handle, batch.fresh[k].index, batch.fresh[end - 1].index))
                failedFresh.insert(failedFresh.end(), batch.fresh.begin() + k, batch.fresh.begin() + end);
            k = end;
        }
        for (const BlockWrite& block : batch.again)
            if (!WriteBlockEntries(layer, file, handle, block.index, block.index))
                failedAgain.push_back(block);
    }
    if (!failedFresh.empty() || !failedAgain.empty())
        GiveBackBlocks(file, std::move(failedFresh), failedAgain);
}

// Under the storage lock: the elements a batch of the storage thread
// takes from the front of the queue (removed from it).
StdVector<PendingWrite*> TakeBatch()
{
    StdVector<PendingWrite*> batch;
    uint64_t bytes = 0;
    while (!g_queue.empty()) {
        PendingWrite* element = g_queue.front();
        if (!batch.empty() && (element->file != batch.front()->file || element->handle != batch.front()->handle ||
                               bytes + element->length > kBatchBytes))
            break;
        g_queue.pop_front();
        batch.push_back(element);
        bytes += element->length;
    }
    return batch;
}

void FreeElement(PendingWrite* element)
{
    FreeElementData(element);
    ReleaseStreamedHandle(element->handle);
    element->~PendingWrite();
    Memory::Free(element);
}

void FreeElements(const StdVector<PendingWrite*>& elements)
{
    for (PendingWrite* element : elements) {
        FreeElement(element);
        g_draining.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// Writes and removes every element, oldest first, a batch at a time (the
// storage lock is held for one batch at a time); each batch that wrote
// blocks goes to the sync thread.
void DrainQueue()
{
    for (;;) {
        while (g_hold.load(std::memory_order_acquire) && !g_stop.load(std::memory_order_acquire))
            Thread::Sleep(1);
        SyncJob* job = nullptr;
        StdVector<PendingWrite*> done;
        {
            Mutex::ScopedLock lock(StorageLock());
            StdVector<PendingWrite*> batch = TakeBatch();
            if (batch.empty())
                return;
            g_draining.fetch_add(uint32_t(batch.size()), std::memory_order_acq_rel);
            job = new SyncJob();
            job->file = batch.front()->file;
            job->handle = batch.front()->handle;
            job->layer = batch.front()->layer;
            WriteBatchData(batch, &job->written);
            // Written: the data and its budget go at once, so that a flush
            // that finds nothing pending finds nothing held either.
            for (PendingWrite* element : batch) {
                element->pending = 0;
                FreeElementData(element);
            }
            if (!HasWrittenBlocks(job->written)) {
                done.swap(batch);
                delete job;
                job = nullptr;
            } else {
                job->elements.swap(batch);
                job->file->syncsQueued.fetch_add(1, std::memory_order_acq_rel);
                std::lock_guard<std::mutex> sync(g_syncLock);
                g_syncQueue.push_back(job);
            }
        }
        if (job != nullptr)
            g_syncChanged.notify_all();
        FreeElements(done);
    }
}

// The sync thread: the jobs at the front of its queue that belong to one
// file and handle share one data sync, then their entries are written and
// their elements freed. It ends, once told to, when its queue is empty.
int32_t SyncThread(void*)
{
    for (;;) {
        StdVector<SyncJob*> jobs;
        {
            std::unique_lock<std::mutex> sync(g_syncLock);
            g_syncChanged.wait(sync, [] { return g_syncStop || !g_syncQueue.empty(); });
            if (g_syncQueue.empty())
                break;
            const SyncJob* front = g_syncQueue.front();
            const StreamedFile* file = front->file;
            const FileHandle handle = front->handle;
            while (!g_syncQueue.empty() && g_syncQueue.front()->file == file && g_syncQueue.front()->handle == handle) {
                jobs.push_back(g_syncQueue.front());
                g_syncQueue.pop_front();
            }
        }
        StreamedFile* file = jobs.front()->file;
        const bool synced = SyncPartData(jobs.front()->layer, jobs.front()->handle);
        {
            Mutex::ScopedLock lock(StorageLock());
            WrittenBlocks written;
            for (SyncJob* job : jobs)
                written.push_back(std::move(job->written));
            ClaimWrittenBlocks(jobs.front()->layer, file, jobs.front()->handle, written, synced);
        }
        for (SyncJob* job : jobs) {
            FreeElements(job->elements);
            delete job;
        }
        {
            std::lock_guard<std::mutex> sync(g_syncLock);
            file->syncsDone.fetch_add(jobs.size(), std::memory_order_acq_rel);
        }
        g_syncChanged.notify_all();
    }
    g_syncStopped.store(true, std::memory_order_release);
    return 0;
}

// Tells the sync thread to end once its queue is empty, and waits for it.
void StopSyncThread()
{
    {
        std::lock_guard<std::mutex> sync(g_syncLock);
        g_syncStop = true;
    }
    g_syncChanged.notify_all();
    while (!g_syncStopped.load(std::memory_order_acquire))
        Thread::Sleep(1);
}

// Waits until the sync thread has claimed the first `count` jobs queued for
// the file.
void WaitForSyncs(StreamedFile* file, uint64_t count)
{
    std::unique_lock<std::mutex> sync(g_syncLock);
    g_syncChanged.wait(sync, [&] { return file->syncsDone.load(std::memory_order_acquire) >= count; });
}

int32_t StorageThread(void*)
{
    while (!g_stop.load(std::memory_order_acquire)) {
        Event::Wait(g_event);
        DrainQueue();
    }
    // What arrived before the stop is still written.
    DrainQueue();
    g_stopped.store(true, std::memory_order_release);
    return 0;
}

} // namespace

// ---- records -------------------------------------------------------------------------

StreamedFile::StreamedFile() = default;

StreamedFile::~StreamedFile()
{
    lock.Destroy();
}

// ---- handle records --------------------------------------------------------------------

FileHandle CreateStreamingHandleRecord(const char* path, FileStackLayer* layerBelow, const char* key,
                                       StreamedFile* file, uint64_t size)
{
    const size_t length = String::Length(path);
    void* memory = Memory::Allocate(sizeof(HandleRecord) + length + 1, Memory::k_zeroFill);
    HandleRecord* record = new (memory) HandleRecord();
    char* name = reinterpret_cast<char*>(record + 1);
    if (length > 0)
        std::memcpy(name, path, length);
    name[length] = '\0';
    record->posix.fd = -1;
    record->posix.name = name;
    record->posix.upperRecord = &record->data;
    record->posix.info = FileInfo{};
    record->posix.info.name = name;
    record->posix.info.size = size;
    record->posix.info.attributes = File::kAttributeFile;
    record->posix.info.kind = File::file;
    record->posix.info.regular = 1;
    record->posix.infoValid = 1;
    record->data.keepStreamedSize = 1;
    record->data.marker = kStreamingHandleMarker;
    record->data.file = file;
    record->data.layerBelow = layerBelow;
    record->data.key = key != nullptr ? key : "";
    return reinterpret_cast<FileHandle>(record);
}

bool OpenPartFileOnLayer(FileHandle handle, const char* partPath, File::OpenMode mode)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr || data->layerBelow == nullptr || partPath == nullptr)
        return false;
    HandleRecord* record = Record(handle);
    const FileInfo streamed = record->posix.info;
    // The layer below reports the ".part"'s own size only while the size is
    // not kept.
    data->keepStreamedSize = 0;
    FileStackRequest request;
    request.op = File::FileStackOp::Open;
    request.path = partPath;
    request.mode = mode;
    request.handle = handle;
    const bool opened = File::CallLayer(data->layerBelow, &request) && request.handle == handle;
    if (opened) {
        data->partInfo = record->posix.info;
        data->partInfo.name = nullptr;
    }
    record->posix.info = streamed;
    record->posix.infoValid = 1;
    data->keepStreamedSize = 1;
    return opened;
}

StreamingHandleData* GetStreamingHandleData(FileHandle handle)
{
    if (handle == nullptr)
        return nullptr;
    PosixFileRecord* posix = reinterpret_cast<PosixFileRecord*>(handle);
    HandleRecord* record = Record(handle);
    if (posix->upperRecord != &record->data || record->data.marker != kStreamingHandleMarker)
        return nullptr;
    return &record->data;
}

StreamedFile* GetHandleStreamedFile(FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    return data != nullptr ? data->file : nullptr;
}

const char* GetStreamedHandleName(FileHandle handle)
{
    if (handle == nullptr)
        return "";
    const char* name = reinterpret_cast<PosixFileRecord*>(handle)->name;
    return name != nullptr ? name : "";
}

void RetainStreamedHandle(FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data != nullptr)
        data->references.fetch_add(1, std::memory_order_relaxed);
}

bool ReleaseStreamedHandle(FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr)
        return true;
    bool closed = true;
    {
        std::lock_guard<std::mutex> lock(g_handleLock);
        if (data->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return true;
        if (data->file != nullptr && data->file->handle == handle)
            data->file->handle = nullptr;
        // Closed before another opener of the file can ask for a new
        // descriptor: the old one holds the ".part"'s write lock.
        HandleRecord* record = Record(handle);
        if (record->posix.fd >= 0) {
            FileStackRequest request;
            request.op = File::FileStackOp::Close;
            request.handle = handle;
            closed = File::CallLayer(data->layerBelow, &request);
            record->posix.fd = -1;
        }
    }
    HandleRecord* record = Record(handle);
    record->data.marker = 0;
    record->~HandleRecord();
    Memory::Free(record);
    return closed;
}

FileHandle AcquireLingeringStreamedHandle(StreamedFile* file)
{
    if (file == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_handleLock);
    FileHandle handle = file->handle;
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr || data->references.load(std::memory_order_acquire) <= 0)
        return nullptr;
    data->references.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

// ---- storage ---------------------------------------------------------------------------

bool StartStreamingStorage()
{
    Mutex::ScopedLock lock(StorageLock());
    if (g_ready.load(std::memory_order_acquire))
        return true;
    g_stop.store(false, std::memory_order_release);
    g_stopped.store(false, std::memory_order_release);
    g_registry = new Registry();
    g_event = new REvent();
    {
        std::lock_guard<std::mutex> sync(g_syncLock);
        g_syncStop = false;
    }
    g_syncStopped.store(false, std::memory_order_release);
    // A thread that cannot be started leaves nothing of the storage behind.
    const auto dropObjects = [] {
        Event::Destroy(g_event);
        delete g_event;
        g_event = nullptr;
        delete g_registry;
        g_registry = nullptr;
    };
    if (!Thread::CreateDetached(SyncThread, nullptr, "Streaming Sync Thread")) {
        dropObjects();
        return false;
    }
    if (!Thread::CreateDetached(StorageThread, nullptr, "Streaming Storage Thread")) {
        StopSyncThread();
        dropObjects();
        return false;
    }
    g_ready.store(true, std::memory_order_release);
    return true;
}

void StopStreamingStorage()
{
    {
        Mutex::ScopedLock lock(StorageLock());
        if (!g_ready.load(std::memory_order_acquire))
            return;
        g_stop.store(true, std::memory_order_release);
        Event::Set(g_event);
    }
    g_budgetChanged.notify_all();
    while (!g_stopped.load(std::memory_order_acquire))
        Thread::Sleep(10);
    // Blocks queued after the thread's last pass (a producer racing the
    // stop) are written here; then the sync thread claims what is left.
    DrainQueue();
    StopSyncThread();
    {
        Mutex::ScopedLock lock(StorageLock());
        g_ready.store(false, std::memory_order_release);
        Event::Destroy(g_event);
        delete g_event;
        g_event = nullptr;
    }
    g_budgetChanged.notify_all();
    Mutex::ScopedLock lock(StorageLock());
    if (g_registry != nullptr) {
        std::lock_guard<std::mutex> handles(g_handleLock);
        for (auto& [key, file] : *g_registry) {
            // A handle still open from now on is a plain handle of the layer
            // below: nothing may reach the record that goes here.
            if (StreamingHandleData* data = GetStreamingHandleData(file->handle))
                data->file = nullptr;
            delete file;
        }
        delete g_registry;
        g_registry = nullptr;
    }
}

bool IsStreamingStorageReady()
{
    return g_ready.load(std::memory_order_acquire);
}

Mutex& GetStreamingStorageLock()
{
    return StorageLock();
}

int32_t GetPartFileInstance()
{
    return g_instance.load(std::memory_order_relaxed);
}

void RaisePartFileInstance()
{
    g_instance.fetch_add(1, std::memory_order_relaxed);
}

void ResetPartFileInstance()
{
    g_instance.store(0, std::memory_order_relaxed);
}

void MakePartFileName(char* out, uint32_t capacity, const char* path, const char* extension)
{
    if (out == nullptr || capacity == 0)
        return;
    // The path may be the buffer itself.
    char name[1024];
    String::Copy(name, path != nullptr ? path : "", sizeof name);
    const int32_t instance = GetPartFileInstance();
    char numbered[1100];
    if (instance > 0)
        String::Format(numbered, sizeof numbered, "%s.%d", name, int(instance));
    else
        String::Copy(numbered, name, sizeof numbered);
    if (extension != nullptr && extension[0] != '\0')
        String::Format(out, capacity, "%s.%s", numbered, extension);
    else
        String::Copy(out, numbered, capacity);
}

bool CreatePartFile(FileStackLayer* layerBelow, const char* path)
{
    char name[1024];
    MakePartFileName(name, sizeof name, path, "part");
    FileStackRequest open;
    open.op = File::FileStackOp::Open;
    open.path = name;
    open.mode = File::kOpenRead | File::kOpenWrite | File::kOpenCreateTruncate;
    if (!File::CallLayer(layerBelow, &open) || open.handle == nullptr)
        return false;
    FileStackRequest close;
    close.op = File::FileStackOp::Close;
    close.handle = open.handle;
    File::CallLayer(layerBelow, &close);
    return true;
}

StreamedFile* GetStreamedFile(FileStackLayer*, const char* key, const char* path, uint64_t size,
                              const char* fileversion, uint32_t flags)
{
    if (key == nullptr)
        return nullptr;
    Mutex::ScopedLock lock(StorageLock());
    if (g_registry == nullptr)
        return nullptr;
    auto found = g_registry->find(std::string_view(key));
    if (found != g_registry->end())
        return found->second;
    if (path == nullptr)
        return nullptr;
    return CreateStreamedFile(key, path, size, fileversion, flags);
}

StreamedFile* CreateStreamedFile(const char* key, const char* path, uint64_t size, const char* fileversion,
                                 uint32_t flags)
{
    if (key == nullptr || size > kLargestStoredFile)
        return nullptr;
    Mutex::ScopedLock lock(StorageLock());
    if (g_registry == nullptr)
        return nullptr;
    StreamedFile* file = new StreamedFile();
    file->key = key;
    file->name = path != nullptr ? path : "";
    file->fileversion = fileversion != nullptr ? fileversion : "";
    file->flags = flags;
    file->size = size;
    file->blocks.resize(StreamingBlockCount(size));
    for (uint64_t i = 0; i < file->blocks.size(); ++i) {
        file->blocks[i].offset = i * kStreamingBlockSize;
        file->blocks[i].length = BlockLength(size, i);
    }
    auto [at, inserted] = g_registry->emplace(StdString(key), file);
    if (!inserted) {
        delete file;
        return at->second;
    }
    return file;
}

// ---- parsing and rebuilding --------------------------------------------------------------

bool ParsePartFile(FileStackLayer* layerBelow, FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr)
        return false;
    Mutex::ScopedLock lock(StorageLock());
    if (file->parsed)
        return true;
    const uint64_t partSize = data->partInfo.size;
    const uint64_t count = file->blocks.size();
    const uint64_t dataStart = PartDataStart(count);
    if (partSize < dataStart)
        return ReinitializePartFile(layerBelow, handle);

    // The header: version 2, the manifest's fileversion (NUL-terminated
    // within its 32 bytes), the manifest's flags and size, and the block
    // size. Flags that differ (a file the manifest now plans, or stores,
    // another way) rebuild the file like any other difference: taking them
    // over could leave it unreadable for good (flag 4 stores nothing).
    uint8_t header[kPartHeaderSize];
    if (!ReadExactlyOnLayer(layerBelow, handle, header, 0, kPartHeaderSize))
        return ReinitializePartFile(layerBelow, handle);
    const uint32_t version = GetU32(header);
    const char* text = reinterpret_cast<const char*>(header + 4);
    const size_t textLength = strnlen(text, kPartFileVersionTextSize);
    const uint32_t flags = GetU32(header + 36);
    const uint64_t size = GetU64(header + 40);
    const uint32_t blockSize = GetU32(header + 48);
    if (version != kPartFileVersion || blockSize != kStreamingBlockSize || size != file->size || flags != file->flags ||
        textLength >= kPartFileVersionTextSize || textLength != file->fileversion.size() ||
        std::memcmp(text, file->fileversion.data(), textLength) != 0)
        return ReinitializePartFile(layerBelow, handle);

    // The table, checked whole before anything is taken from it.
    StdVector<StreamBlock> blocks(file->blocks);
    StdVector<uint8_t> piece;
    uint64_t stored = 0;
    for (uint64_t first = 0; first < count;) {
        const uint64_t entries = std::min<uint64_t>(count - first, kTablePieceBytes / kPartEntrySize);
        piece.resize(entries * kPartEntrySize);
        if (!ReadExactlyOnLayer(layerBelow, handle, piece.data(), PartDataStart(first), uint32_t(piece.size())))
            return ReinitializePartFile(layerBelow, handle);
        for (uint64_t i = 0; i < entries; ++i) {
            const uint8_t* entry = piece.data() + i * kPartEntrySize;
            StreamBlock& block = blocks[first + i];
            block.reserved = GetU64(entry + 12);
            if (GetU32(entry) != 0) {
                block.state = kBlockStored;
                block.storagePosition = GetU64(entry + 4);
                ++stored;
            } else {
                // A block that is not stored has no data: a position left in
                // its entry would only let it overwrite another block later.
                block.state = kBlockMissing;
                block.storagePosition = 0;
            }
        }
        first += entries;
    }
    // Every stored block lies in the data area on a block boundary, inside
    // the file, and no two share a position; so they fill exactly the first
    // `stored` slots of the data area.
    const uint64_t slots = (partSize - dataStart) / kStreamingBlockSize;
    if (stored > slots)
        return ReinitializePartFile(layerBelow, handle);
    const uint64_t expected = dataStart + stored * kStreamingBlockSize;
    StdVector<uint8_t> taken(stored, 0);
    for (const StreamBlock& block : blocks) {
        if (block.state != kBlockStored)
            continue;
        const uint64_t position = block.storagePosition;
        if (position < dataStart || (position - dataStart) % kStreamingBlockSize != 0 ||
            position > expected - kStreamingBlockSize)
            return ReinitializePartFile(layerBelow, handle);
        const uint64_t slot = (position - dataStart) / kStreamingBlockSize;
        if (taken[slot])
            return ReinitializePartFile(layerBelow, handle);
        taken[slot] = 1;
    }

    file->flags = flags;
    file->blocks.swap(blocks);
    file->storageEnd = partSize;
    if (partSize > expected) {
        // Data the table does not count (a block written, its entry not).
        TruncateOnLayer(layerBelow, handle, expected);
        file->storageEnd = expected;
    }
    file->complete = 0;
    file->parsed = 1;
    file->presentHint = 0;
    return true;
}

bool ReinitializePartFile(FileStackLayer* layerBelow, FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr)
        return false;
    const char* name = GetStreamedHandleName(handle);
    Log::Write(Log::kChannelProfiling, kInitializationLog, "Reinitialized Part file '%s' started.\n", name);
    Mutex::ScopedLock lock(StorageLock());

    uint8_t header[kPartHeaderSize] = {};
    PutU32(header, kPartFileVersion);
    const size_t textLength = std::min<size_t>(file->fileversion.size(), kPartFileVersionTextSize - 1);
    std::memcpy(header + 4, file->fileversion.data(), textLength);
    PutU32(header + 36, file->flags);
    PutU64(header + 40, file->size);
    PutU32(header + 48, kStreamingBlockSize);
    if (!WriteExactlyOnLayer(layerBelow, handle, header, 0, kPartHeaderSize)) {
        RecordText("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
        return false;
    }

    const uint64_t count = file->blocks.size();
    for (uint64_t i = 0; i < count; ++i) {
        StreamBlock& block = file->blocks[i];
        block.state = kBlockMissing;
        block.storagePosition = 0;
        block.reserved = 0;
    }
    StdVector<uint8_t> zeros(std::min<uint64_t>(count * kPartEntrySize, kTablePieceBytes), 0);
    for (uint64_t first = 0; first < count;) {
        const uint64_t entries = std::min<uint64_t>(count - first, kTablePieceBytes / kPartEntrySize);
        if (!WriteExactlyOnLayer(layerBelow, handle, zeros.data(), PartDataStart(first),
                                 uint32_t(entries * kPartEntrySize))) {
            RecordText("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
            return false;
        }
        first += entries;
    }
    file->complete = 0;
    file->parsed = 1;
    file->presentHint = 0;
    file->storageEnd = PartDataStart(count);
    TruncateOnLayer(layerBelow, handle, file->storageEnd);
    Log::Write(Log::kChannelProfiling, kInitializationLog, "Reinitialized Part file '%s' succeeded.\n", name);
    return true;
}

bool WriteBlockEntry(FileStackLayer* layerBelow, StreamedFile* file, FileHandle handle, uint64_t index)
{
    if (!g_ready.load(std::memory_order_acquire) || file == nullptr)
        return false;
    if ((file->flags & kStreamedFileNoStorage) != 0 || index >= file->blocks.size())
        return true;
    Mutex::ScopedLock lock(StorageLock());
    const StreamBlock& block = file->blocks[index];
    uint8_t entry[kPartEntrySize];
    PutU32(entry, uint32_t(block.state));
    PutU64(entry + 4, block.storagePosition);
    PutU64(entry + 12, block.reserved);
    if (!WriteExactlyOnLayer(layerBelow, handle, entry, PartDataStart(index), kPartEntrySize)) {
        RecordText("Failed to write storage information chunk");
        return false;
    }
    return true;
}

// ---- the write queue ---------------------------------------------------------------------

bool QueueBlockWrite(FileStackLayer* layerBelow, FileHandle handle, StreamedFile* file, void* data, uint64_t offset,
                     uint32_t length, bool takeOwnership)
{
    if (file != nullptr && length != BlockLength(file->size, offset / kStreamingBlockSize)) {
        // Only whole blocks: a part of one would be stored as all of it.
        if (takeOwnership)
            Memory::Free(data);
        return false;
    }
    return QueueBlockWrites(layerBelow, handle, file, data, offset, length, takeOwnership);
}

bool QueueBlockWrites(FileStackLayer* layerBelow, FileHandle handle, StreamedFile* file, const void* data,
                      uint64_t offset, uint32_t length, bool takeOwnership)
{
    auto drop = [&] {
        if (takeOwnership)
            Memory::Free(const_cast<void*>(data));
        return false;
    };
    if (file == nullptr || handle == nullptr || data == nullptr || length == 0)
        return drop();
    const uint64_t first = offset / kStreamingBlockSize;
    if (offset % kStreamingBlockSize != 0 || first >= file->blocks.size())
        return drop();
    const uint64_t last = (offset + length - 1) / kStreamingBlockSize;
    const uint64_t end = last * kStreamingBlockSize + BlockLength(file->size, last);
    // Whole blocks only: a part of one would be stored as all of it.
    if (last >= file->blocks.size() || end != offset + length)
        return drop();
    // The run waits in the queue as one element, in the buffer it came in
    // (the transfer's own when it is handed over): readers copy from it
    // until it is written, and the storage thread writes from it.
    uint8_t* owned = static_cast<uint8_t*>(const_cast<void*>(data));
    if (!takeOwnership) {
        owned = static_cast<uint8_t*>(Memory::Allocate(length));
        std::memcpy(owned, data, length);
    }
    PendingWrite* element = new (Memory::Allocate(sizeof(PendingWrite))) PendingWrite();
    element->layer = layerBelow;
    element->pending = 1;
    element->handle = handle;
    element->file = file;
    element->offset = offset;
    element->length = length;
    element->claimed.assign(size_t(last - first + 1), 0);
    ReserveBudget(length);
    bool any = false;
    bool notify = false;
    {
        Mutex::ScopedLock lock(StorageLock());
        notify = CountTransferredBytes(length);
        const bool storing = g_ready.load(std::memory_order_acquire) && !g_stop.load(std::memory_order_acquire) &&
                             (file->flags & kStreamedFileNoStorage) == 0;
        for (uint64_t index = first; storing && index <= last; ++index) {
            StreamBlock& block = file->blocks[index];
            if (block.state == kBlockMissing || block.state == kBlockQueued || block.state == kBlockDownloading) {
                block.state = kBlockDownloaded;
                element->claimed[size_t(index - first)] = 1;
                any = true;
            }
        }
        if (any) {
            element->data = owned;
            RetainStreamedHandle(handle);
            g_queue.push_back(element);
            Event::Set(g_event);
        }
    }
    if (!any) {
        // Every block had arrived already: nothing to keep.
        ReturnBudget(length);
        Memory::Free(owned);
        element->~PendingWrite();
        Memory::Free(element);
    }
    if (notify)
        NotifyStreamingProgress();
    return true;
}

bool FlushPendingWrites(FileStackLayer*, FileHandle handle)
{
    StreamedFile* file = GetHandleStreamedFile(handle);
    if (file == nullptr)
        return true;
    uint64_t lostBefore = 0;
    uint64_t failuresBefore = 0;
    uint64_t queued = 0;
    SyncJob* job = nullptr;
    bool pushed = false;
    {
        Mutex::ScopedLock lock(StorageLock());
        lostBefore = file->lostBlocks;
        failuresBefore = file->storeFailures;
        StdVector<PendingWrite*> batch;
        for (PendingWrite* element : g_queue)
            if (element->handle == handle && element->pending)
                batch.push_back(element);
        job = new SyncJob();
        job->file = file;
        job->handle = handle;
        job->layer = batch.empty() ? nullptr : batch.front()->layer;
        WriteBatchData(batch, &job->written);
        // The elements stay in the queue (the storage thread frees them);
        // their references keep the handle, as the caller's does.
        for (PendingWrite* element : batch) {
            element->pending = 0;
            FreeElementData(element);
        }
        queued = file->syncsQueued.load(std::memory_order_acquire);
        if (HasWrittenBlocks(job->written)) {
            // Claimed in turn with the storage thread's batches of the file
            // written before (so that entries follow the order of places).
            std::lock_guard<std::mutex> sync(g_syncLock);
            if (!g_syncStop) {
                queued = file->syncsQueued.fetch_add(1, std::memory_order_acq_rel) + 1;
                g_syncQueue.push_back(job);
                pushed = true;
            }
        }
    }
    bool claimedHere = false;
    if (pushed) {
        g_syncChanged.notify_all();
    } else if (HasWrittenBlocks(job->written)) {
        // The sync thread has ended (the storage stops): claimed here.
        claimedHere = true;
        const bool synced = SyncPartData(job->layer, handle);
        Mutex::ScopedLock lock(StorageLock());
        ClaimWrittenBlocks(job->layer, file, handle, WrittenBlocks{std::move(job->written)}, synced);
    }
    if (!pushed)
        delete job;
    WaitForSyncs(file, queued);
    // False when a block that arrived before the flush could not be stored
    // (a write, the data sync or an entry failed): it is Missing again, and
    // the failure's text is in this thread's error state too.
    Mutex::ScopedLock lock(StorageLock());
    if (!claimedHere && file->storeFailures != failuresBefore && !file->lastStoreFailure.empty())
        RecordText(file->lastStoreFailure.c_str());
    return file->lostBlocks == lostBefore;
}

bool FinishStreamedFileOnClose(FileStackLayer*, FileHandle, StreamedFile* file)
{
    if (file == nullptr)
        return false;
    if ((file->flags & kStreamedFileNoStorage) != 0)
        return true;
    Mutex::ScopedLock lock(StorageLock());
    if ((file->flags & kStreamedFileSequential) != 0) {
        bool all = true;
        for (const StreamBlock& block : file->blocks)
            all = all && block.state == kBlockStored;
        if (all) {
            file->complete = 1;
            return true;
        }
    }
    // Queued or half-done work is forgotten. Blocks that arrived wait in
    // the write queue, which keeps the handle (and the ".part" open) until
    // the storage thread has written them: the close does not wait for
    // that, nor for the disk.
    for (uint64_t index = 0; index < file->blocks.size(); ++index) {
        StreamBlock& block = file->blocks[index];
        if (block.state != kBlockStored && block.state != kBlockDownloaded) {
            block.state = kBlockMissing;
            NoteBlockNotPresent(file, index);
        }
    }
    return true;
}

bool CopyPendingBlock(StreamedFile* file, uint64_t blockStart, uint32_t skip, void* destination, uint32_t length)
{
    Mutex::ScopedLock lock(StorageLock());
    for (auto it = g_queue.rbegin(); it != g_queue.rend(); ++it) {
        const PendingWrite* element = *it;
        if (element->file != file || !element->pending || element->data == nullptr || blockStart < element->offset ||
            blockStart >= element->offset + element->length)
            continue;
        const uint64_t at = blockStart - element->offset;
        if (!element->claimed[size_t(at / kStreamingBlockSize)])
            continue;
        if (at + skip + length > element->length)
            return false;
        std::memcpy(destination, element->data + at + skip, length);
        return true;
    }
    return false;
}

void SetStreamingWriteQueueLimit(uint64_t bytes)
{
    g_queueLimit.store(bytes, std::memory_order_relaxed);
    g_budgetChanged.notify_all();
}

uint64_t GetStreamingPendingWriteBytes()
{
    std::lock_guard<std::mutex> lock(g_budgetLock);
    return g_pendingBytes;
}

void HoldStreamingStorageWrites(bool hold)
{
    g_hold.store(hold, std::memory_order_release);
}

uint32_t GetStreamingWriteQueueLength()
{
    Mutex::ScopedLock lock(StorageLock());
    return uint32_t(g_queue.size()) + g_draining.load(std::memory_order_acquire);
}
