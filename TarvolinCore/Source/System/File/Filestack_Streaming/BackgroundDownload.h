// The two background download threads, "Stream BG DL 0" and "Stream BG DL
// 1", that serve the request queues (StreamBlocks.h): each request names a
// run of blocks of one streamed file, which a thread fetches through the
// range transport from a server the manifest allows and hands to the
// storage write queue (PartStorage.h).
//
// Choice of work: queue 0 (blocking reads), else 1, else 2; while
// background download is enabled, then the order {3, 4, 3, 5, 3, 4} from a
// round-robin position (queue 3 gets half of the background turns, 4 a
// third, 5 a sixth). Every background request is followed by the
// manifest's "bgpreloadsleep" pause on the demand event, so a demand read
// preempts prefetching at once; priority 5 is paced while the downloader's
// busy hook says the peer-to-peer download is faster.
//
// Failures: a failed transfer is retried after a pause that starts at 10 ms
// and doubles up to 2 s (the request waits at the front of its queue and
// is passed over meanwhile, so neither thread turns a server that fails at
// once into a busy loop, and neither is held by it); the server that
// failed is deactivated when the manifest allows it. Background requests
// are dropped instead once background download is off. A request whose
// reader has given up is dropped when it fails. Each failure's reason
// (the transport's text, and the servers it deactivated) is kept with the
// file, and a reader that gives up names it.
//
// A server that stops answering costs only its own requests: a transfer
// gets at most half the readers' limit (its attempts' time-outs included),
// and one that shows no sign of life for two seconds is parked (left to
// end on its own transfer thread, its request finished by whichever thread
// is free then) while the thread serves others. A server with a parked
// transfer is not chosen while another server can serve, and requests only
// it can serve wait until it ends.
//
// Stopping ends within a second: a transfer in flight is abandoned (the
// transport runs on a transfer thread of each background thread, which
// finishes it on its own and drops the result), and every reader waiting
// on a request is woken with a failure.
#pragma once

#include <cstdint>

#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/File/Filestack_Streaming/StreamingTransport.h"

// ---- the hooks of the downloader's streaming bridge ---------------------------------

// block-read and block-queued: (streamed handle, block start, block
// length); busy: whether the peer-to-peer download is faster than the
// streaming layer should compete with. Called from any thread, never with a
// streaming lock held.
using StreamingBlockHook = void (*)(Tarvolin::File::FileHandle handle, uint64_t blockStart, uint32_t blockLength);
using StreamingBusyHook = bool (*)();

struct StreamingTransportCallbacks {
    StreamingBlockHook blockRead = nullptr;
    StreamingBlockHook blockQueued = nullptr;
    StreamingBusyHook busy = nullptr;
};

// Replaces the three hooks (nulls remove them). Returns only when no call
// of the hooks it replaced is still running, so their owner may go away
// afterwards. Must not be called from inside a hook.
void SetStreamingTransportCallbacks(StreamingBlockHook blockRead, StreamingBlockHook blockQueued,
                                    StreamingBusyHook busy);
StreamingTransportCallbacks GetStreamingTransportCallbacks();

// Calls of the hooks (nothing when the hook is not installed).
void CallStreamingBlockQueued(Tarvolin::File::FileHandle handle, uint64_t blockStart, uint32_t blockLength);
void CallStreamingBlockRead(Tarvolin::File::FileHandle handle, uint64_t blockStart, uint32_t blockLength);
// False when no busy hook is installed.
bool CallStreamingBusy(bool* installed);

// ---- pacing ------------------------------------------------------------------------

// Pacing of priority 5: the largest delay (ms) and the step maximum /
// divisor (a divisor of 0 gives step 0: no pacing). The installer passes
// (5000, 1000).
void SetStreamingBackgroundThrottle(uint32_t maximumMs, uint32_t divisor);
// The delay after `current`: with d = maximum - current, d > 0 adds
// step x (1 + [d < 70 step] + [d < 50 step] + [d < 30 step] + [d < 10 step]);
// d = 0 gives the maximum; d < 0 leaves it.
uint32_t NextPacingDelay(uint32_t current, uint32_t maximum, uint32_t step);
uint32_t GetStreamingPacingDelay();

// ---- serving --------------------------------------------------------------------------

// The range reader the threads call: ReadStreamedRange of the range
// transport unless tests set another (null restores it).
using StreamingRangeReader = bool (*)(const Tarvolin::File::Transport::TransportRequest& request, void* buffer,
                                      int64_t fileSize, int64_t offset, int32_t count);
void SetStreamingRangeReader(StreamingRangeReader reader);

// Claims the request's Missing and Queued blocks (Downloading), fetches
// its range and hands it to the write queue, then calls the block-read
// hook. True when served, or when nothing needed a transfer (cancelled,
// logged to "Logs/Profiling_File_Defer_Cancelled.log"); false when the
// transfer failed (the server is deactivated when it may be, the claimed
// blocks go back to Queued) or there is nothing to serve.
bool ServeStreamingRequest(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle,
                           const BlockRequest& request, bool* cancelled);

// The maxretry of the first server (in name order) whose location begins
// the URL, ignoring case, held to 1..10; 5 when the file key is not listed
// or no server matches.
int32_t GetServerMaxRetry(const char* url, const char* key);
// Deactivates every server whose location begins the URL and whose
// candeactivate is above 0.
void DeactivateFailedServer(const char* url, const char* key);
// The same; the names of the servers this call deactivated, joined with
// ", " ("" when none).
Tarvolin::StdString DeactivateFailedServers(const char* url, const char* key);

// Makes sure a file the manifest marks with flag 2 is present whole: true
// when the layer below already has it at the manifest size, else it is
// read through the file stack in pieces (blocking reads, 64-bit offsets)
// and true when every byte was read. False without flag 2.
bool StreamingDownloadWholeFile(const char* path);

// ---- the threads ------------------------------------------------------------------------

// Starts both threads (the queues must exist). True when both run.
bool StartBackgroundDownloadThreads();
// Stops both: sets the stop flag, wakes them, fails every queued request
// and its reader, abandons transfers in flight and returns once both have
// ended.
void StopBackgroundDownloadThreads();
bool IsStreamingBackgroundStopping();
// Requests taken by a thread and not yet finished.
int32_t GetStreamingInFlightCount();
// Transfer threads still running: a stop leaves each one to finish the
// transfer it was in (within the transport's own time-outs).
int32_t GetStreamingTransferThreadCount();
