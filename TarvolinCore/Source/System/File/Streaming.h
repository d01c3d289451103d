// Points where the streaming layer (which sits on top of the file stack and
// comes in its own unit) meets the core and the archive library.
//
// The flags are plain process-wide values, false until the streaming layer
// sets them. The handle-record rule lives in PosixFileRecord::upperRecord
// (PosixLayer.h) and the write-lock switch in Tarvolin::File::s_writeLockEnabled
// (File.h).
#pragma once

#include <cstdint>

namespace Tarvolin::File {
struct OpaqueFileHandle;
}

// True after the streaming layer has started and until it shuts down.
bool IsStreamingInitialized();
// Whether the streaming manifest marks a trial edition; false when
// streaming never started.
bool IsStreamingTrial();

// Setters for the streaming layer's start-up and shutdown.
void SetStreamingInitialized(bool initialized);
void SetStreamingTrial(bool trial);

// When streaming runs and its manifest lists the path, replaces the
// buffer's content with the name of that file's ".part" storage file (cut to
// the buffer, NUL-terminated); otherwise leaves the buffer unchanged. Used
// only to name files in read-error texts. Until the streaming layer installs
// a resolver (SetStreamedFilePartNameResolver), it leaves the buffer as is.
void GetStreamedFilePartName(char* path, uint32_t size);

using StreamedFilePartNameResolver = void (*)(char* path, uint32_t size);
void SetStreamedFilePartNameResolver(StreamedFilePartNameResolver resolver);

// Highest priority of the streaming layer's request queues; queue 5 holds
// the background downloads.
constexpr uint32_t kStreamingBackgroundPriority = 5;

// Requests waiting in the streaming layer's queue of that priority (0 to
// 5). 0 for any other priority, while streaming is not running, and until
// the streaming layer installs its counter (SetStreamingRequestCounter).
uint32_t GetStreamingRequestCount(uint32_t priority);

using StreamingRequestCounter = uint32_t (*)(uint32_t priority);
void SetStreamingRequestCounter(StreamingRequestCounter counter);

// Whether the streaming layer serves the open handle from its own storage
// (a handle it returned for a streamed file), so that writes to it with
// the write flag 0x80 are kept as delivered blocks. False for null, and for
// every handle until the streaming layer installs its query
// (SetStreamedFileHandleQuery).
bool IsStreamedFileHandle(Tarvolin::File::OpaqueFileHandle* handle);

using StreamedFileHandleQuery = bool (*)(Tarvolin::File::OpaqueFileHandle* handle);
void SetStreamedFileHandleQuery(StreamedFileHandleQuery query);

// Error category of the streaming layer's range-download failures in the
// per-thread error state; the archive header search looks for it.
constexpr uint32_t kStreamingRangeErrorCategory = 21;

// The streaming layer's answers to the repack's input reads. Until the
// layer is linked in, these answer as a run without streaming does: no file
// is streamed, a whole-file fetch has nothing to do, a prefetch is refused
// and a range cannot be examined. They are weak definitions here: the
// layer's own definitions of the same functions take their place when it
// is part of the program.
//
// True when streaming runs and its manifest lists the path.
bool IsStreamedFile(const char* path);
// Makes sure a streamed file is present whole; true when it is.
bool StreamingDownloadWholeFile(const char* path);
// Queues background downloads of a range's missing blocks at a priority of
// 2 or more; false when the range cannot be examined.
bool QueueStreamingPrefetch(Tarvolin::File::OpaqueFileHandle* handle, uint64_t offset, uint32_t size,
                            int32_t priority, const char* name);
// 1 present, 2 coming (queued or downloading), 0 something missing, -1 the
// range cannot be examined.
int32_t GetStreamingFileState(const char* path, uint64_t offset, uint32_t size, const char* name);
