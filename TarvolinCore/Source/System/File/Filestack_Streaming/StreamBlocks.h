// Blocks of streamed files, the planning of a byte range into per-block
// requests, reading a block out of storage, the six request queues through
// which missing blocks reach the background download threads
// (BackgroundDownload.h), and the per-file state table that the install
// engine's converters use to prefetch files and to ask whether one is
// ready.
//
// Block states (PartStorage.h) move like this:
//   queueing a request           Missing, Queued or Downloading -> Queued
//   a background thread takes it Missing or Queued -> Downloading
//   its data reach the queue     Missing, Queued or Downloading -> Downloaded
//   the storage thread writes    Downloaded or Stored -> Stored (Missing when the write fails)
//   a transfer fails             its Downloading blocks -> Queued (retried) or Missing (dropped)
//   a queue is dropped           its Queued blocks -> Missing
//   the last close of the file   everything not Stored -> Missing
//
// Locks: the queue lock guards the queues, the pacing state and the file
// state table. It is never held while the storage lock is taken, except in
// DropQueuedRequests; the storage lock is never held while it is taken;
// nothing is called back with either held. A waiting reader holds no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Event.h"
#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/PartStorage.h"
#include "System/Memory.h"

// What a BlockRequest asks of its block.
enum BlockRequestKind : uint32_t {
    kRequestLocal = 0,     // the block is Downloaded or Stored: copy from it
    kRequestInFlight = 1,  // the block is Downloading
    kRequestMissing = 2,   // the block must be fetched
    kRequestQueued = 3,    // a request for it waits in a queue
    kRequestLeading = 4,   // a block before the range that must be fetched; none of its bytes is copied
};

// One block touched by a byte range.
struct BlockRequest {
    uint64_t offset = 0;       // first byte of the range inside this block (0 for Leading)
    uint32_t length = 0;       // bytes of the range inside this block (0 for Leading)
    uint64_t blockStart = 0;   // the block to transfer (0 for Local and InFlight)
    uint32_t blockLength = 0;  // 16384, or the rest of the file for the last block
    uint32_t kind = kRequestLocal;
};

using BlockRequestList = Tarvolin::StdVector<BlockRequest>;

// ---- planning and block states ------------------------------------------------

// The blocks touched by `count` bytes at `offset` (clamped to the file),
// in file order, with the Leading blocks the file's flags add before
// them: flag 2 adds every block before the range while block 0 is not
// there; flag 1 adds those from the first block that is neither Downloaded
// nor Stored. Empty when nothing of the file is touched. With `lock` the
// storage lock is held while planning.
BlockRequestList PlanBlockRequests(StreamedFile* file, uint64_t offset, uint64_t count, bool lock);

// (start + length) / 16384 - start / 16384 + 4: the capacity a plan of
// that span needs.
int64_t CountStreamingBlocks(StreamedFile* file, uint64_t start, uint64_t length);

// Sets the state of every block of the range; conditional: Queued never
// replaces Downloaded or Stored; not conditional: Stored blocks keep their
// state. False for a file marked complete (nothing changes).
bool SetBlockStates(StreamedFile* file, uint64_t offset, uint32_t length, int32_t state, bool conditional);
// Sets every block of the range (the first one for length 0) without
// exception.
void ForceBlockStates(StreamedFile* file, uint64_t offset, uint32_t length, int32_t state);
// Every block of the range that is in state `from` gets state `to`.
void ChangeBlockStates(StreamedFile* file, uint64_t offset, uint64_t length, int32_t from, int32_t to);
// Every block Stored (true for an empty file).
bool IsStreamedFileComplete(StreamedFile* file);
// The state of one block (-1 outside the file).
int32_t GetBlockState(StreamedFile* file, uint64_t index);

// Copies `length` bytes at file offset `offset` (inside one block) out of
// storage: from the ".part" for a Stored block, from the write queue for a
// Downloaded one. A Downloading block is waited for (no lock held) until it
// is no longer Downloading, within the read limit, and while no cancel or
// stop comes. False for Missing and Queued blocks and for flag-4 files.
bool ReadLocalBlock(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle, StreamedFile* file,
                    void* destination, uint64_t offset, uint32_t length);

uint32_t GetStreamingBlockSize();

// Why the file's last transfer failed (the transport's text and what it
// led to), kept for readers that give up on it; and how many failed so far.
void NoteStreamedFileFailure(StreamedFile* file, const char* text);
uint64_t GetStreamedFileFailures(StreamedFile* file, Tarvolin::StdString* last);

// ---- requests and their queues -------------------------------------------------

// What a blocking reader waits on: signalled once when its request is done.
struct RequestWaiter {
    REvent event;
    std::atomic<int32_t> references{1};
    std::atomic<int32_t> outcome{0};     // kWaiterPending, kWaiterDone, kWaiterFailed
    std::atomic<bool> abandoned{false};  // the reader stopped waiting
};

enum : int32_t { kWaiterPending = 0, kWaiterDone = 1, kWaiterFailed = 2 };

RequestWaiter* CreateRequestWaiter();
void RetainRequestWaiter(RequestWaiter* waiter);
void ReleaseRequestWaiter(RequestWaiter* waiter);
// Sets the outcome (the first one counts) and signals.
void CompleteRequestWaiter(RequestWaiter* waiter, bool success);

// An element of the queues. It holds a reference on its handle and its
// waiter.
struct StreamingRequest {
    Tarvolin::File::FileStackLayer* layer = nullptr;  // the layer below the streaming layer
    uint32_t kind = 1;                                // 1 download, 0 cancelled
    Tarvolin::File::FileHandle handle = nullptr;
    BlockRequest request;                             // only the block start and length are used
    RequestWaiter* waiter = nullptr;
    int32_t priority = 0;                             // 0 (most urgent) to 5
    uint32_t failures = 0;                            // failed transfers so far
    uint32_t notBefore = 0;                           // not served before this tick (StreamingNow); 0: at once
};

constexpr int32_t kStreamingQueueCount = 6;

// Makes the file state table, the six queues and the events of the
// background threads (each stays until DestroyStreamingQueues); clears the
// stop flag. True.
bool CreateStreamingQueues();
// Stops the background threads when they run, fails every waiting reader,
// frees every queued request and destroys the events and the table.
void DestroyStreamingQueues();
bool HaveStreamingQueues();

// Queues one request (priority above 5 goes to queue 5, below 0 to queue
// 0): calls the block-queued hook, marks the range Queued and appends the
// request. With a waiter the request holds a reference on it. False (the
// waiter failed at once) when the queues do not exist or are stopping.
bool QueueBlockRequest(Tarvolin::File::FileHandle handle, int32_t priority, const BlockRequest& request,
                       RequestWaiter* waiter);

// The blocking read's fetch: the Missing, Queued and Leading entries are
// merged into runs of contiguous blocks and queued at priority 0 (a single
// run of 4 blocks or more as two requests; every request at most
// kLargestDemandRequest bytes), then waited for in order. False when a
// request failed, was cancelled, when the read limit passed without one
// finishing, or on a cancel or stop.
// On a failure `why` (when given) learns the reason, with the file's last
// transfer failure (DescribeStreamingFailure).
bool FetchMissingBlocks(Tarvolin::File::FileHandle handle, const BlockRequest* entries, uint64_t count,
                        Tarvolin::StdString* why = nullptr);
// `cause`, followed by the file's last transfer failure when there was one
// ("the last transfer failed: ..." when it came after failuresBefore was
// counted, "an earlier transfer failed: ..." otherwise).
Tarvolin::StdString DescribeStreamingFailure(StreamedFile* file, const char* cause, uint64_t failuresBefore);
constexpr uint32_t kLargestDemandRequest = 64 * kStreamingBlockSize;

// Requests waiting in a queue (0 for a priority outside 0 to 5).
uint32_t GetStreamingRequestCount(int32_t priority);

// Empties queue p (2 to 5; false for any other): the Queued blocks of its
// requests become Missing, waiters fail, and every file state entry queued
// at priority p is reset. Blocks that are Downloading, Downloaded or
// Stored keep their state whatever `conditional` says: a drop never takes
// a block from a transfer or data from the write queue.
bool DropQueuedRequests(int32_t priority, bool conditional);

// Turns the handle's queued downloads into cancelled ones (they complete
// without a transfer and their readers fail); with includeWaited also those
// a blocking reader waits for, otherwise only prefetches. The number
// cancelled.
uint32_t CancelStreamingRequests(Tarvolin::File::FileHandle handle, bool includeWaited);

// Queues the missing blocks of a range at a background priority (2 or
// more), one request per block, for a converter that will read the file.
bool QueueStreamingPrefetch(Tarvolin::File::FileHandle handle, uint64_t offset, uint32_t size, int32_t priority,
                            const char* name);

// 1 ready, 2 coming (queued or downloading), 0 something missing, -1 not a
// streamed file or nothing to examine. A 1 is remembered by name.
int32_t GetStreamingFileState(const char* path, uint64_t offset, uint32_t size, const char* name);
bool ClearStreamingFileStates();

// Background download on (wakes the threads, starts the statistics) or
// off (drops queues 2 to 5, stops the statistics, resetting them with
// `reset`). On at start.
void EnableStreamingBackgroundDownload(bool enable, bool reset);
bool IsStreamingBackgroundDownloadEnabled();

// The file state table's key: the name in a zeroed 1024-byte buffer (at
// most 1023 characters), lower-cased, MD5 of all 1024 bytes.
void FileNameDigest(const char* name, uint8_t digest[16]);

// ---- the layer and the readers' limits ------------------------------------------

// The streaming layer's table, so that the layer below it can be found on
// the file stack (the layer registers it when it is made).
void SetStreamingLayerIdentity(const Tarvolin::File::FileStackLayer* table);
// The layer below the streaming layer on the file stack, or null.
Tarvolin::File::FileStackLayer* GetStreamingLayerBelow();

// How long a blocking read waits without any of its requests finishing
// before it fails (60000 ms at start).
constexpr uint32_t kDefaultStreamingReadLimitMs = 60000;
void SetStreamingReadLimitMs(uint32_t milliseconds);
uint32_t GetStreamingReadLimitMs();
// Asked while a blocking read waits: true ends the wait with a failure
// (the install engine's cancel). Null removes it.
using StreamingCancelHook = bool (*)();
void SetStreamingReadCancelHook(StreamingCancelHook hook);

// ---- the clock of the streaming threads and readers -------------------------------

// The millisecond tick the waits and the pacing measure with, and the wait
// on an event for up to some milliseconds (true when signalled; it may come
// back early). Null restores Tarvolin::Time::GetMilliseconds and
// Tarvolin::Event::TimedWait. Tests drive both.
using StreamingClock = uint32_t (*)();
using StreamingWait = bool (*)(REvent* event, uint32_t milliseconds);
void SetStreamingClock(StreamingClock clock, StreamingWait wait);
uint32_t StreamingNow();
