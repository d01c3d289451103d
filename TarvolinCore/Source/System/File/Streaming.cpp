// The streaming layer's points of contact with the core.
#include "System/File/Streaming.h"

#include <atomic>

namespace {

// These process-wide values are all the state kept here. The setters store with release order and
// the getters load with acquire order, so a thread that sees a new flag or function pointer also
// sees what the setting thread wrote before it. Each value is set on its own, so the readers below
// cope with one being set while another is not.
std::atomic<bool> g_streamingInitialized{false};
std::atomic<bool> g_streamingTrial{false};
std::atomic<StreamedFilePartNameResolver> g_partNameResolver{nullptr};
std::atomic<StreamingRequestCounter> g_requestCounter{nullptr};
std::atomic<StreamedFileHandleQuery> g_handleQuery{nullptr};

} // namespace

bool IsStreamingInitialized()
{
    return g_streamingInitialized.load(std::memory_order_acquire);
}

bool IsStreamingTrial()
{
    return g_streamingTrial.load(std::memory_order_acquire);
}

void SetStreamingInitialized(bool initialized)
{
    g_streamingInitialized.store(initialized, std::memory_order_release);
}

void SetStreamingTrial(bool trial)
{
    g_streamingTrial.store(trial, std::memory_order_release);
}

void GetStreamedFilePartName(char* path, uint32_t size)
{
    if (path == nullptr || size == 0)
        return;
    // Loaded once into a local, so the null test and the call use the same pointer even when
    // another thread stores a new one in between.
    StreamedFilePartNameResolver resolver = g_partNameResolver.load(std::memory_order_acquire);
    if (resolver != nullptr && IsStreamingInitialized())
        resolver(path, size);
}

void SetStreamedFilePartNameResolver(StreamedFilePartNameResolver resolver)
{
    g_partNameResolver.store(resolver, std::memory_order_release);
}

uint32_t GetStreamingRequestCount(uint32_t priority)
{
    // Priorities 0 to 5 go on; 6 is answered with 0 here, so an installed counter is not asked
    // about a queue beyond the last.
    if (priority > kStreamingBackgroundPriority || !IsStreamingInitialized())
        return 0;
    StreamingRequestCounter counter = g_requestCounter.load(std::memory_order_acquire);
    return counter != nullptr ? counter(priority) : 0;
}

void SetStreamingRequestCounter(StreamingRequestCounter counter)
{
    g_requestCounter.store(counter, std::memory_order_release);
}

bool IsStreamedFileHandle(Tarvolin::File::OpaqueFileHandle* handle)
{
    if (handle == nullptr)
        return false;
    // The running flag is not consulted here, unlike in the two calls above: the installed query
    // alone decides.
    StreamedFileHandleQuery query = g_handleQuery.load(std::memory_order_acquire);
    return query != nullptr && query(handle);
}

void SetStreamedFileHandleQuery(StreamedFileHandleQuery query)
{
    g_handleQuery.store(query, std::memory_order_release);
}

// Streaming-off answers; the streaming layer's definitions replace them.

__attribute__((weak)) bool IsStreamedFile(const char* /*path*/)
{
    return false;
}

__attribute__((weak)) bool StreamingDownloadWholeFile(const char* /*path*/)
{
    return true;
}

__attribute__((weak)) bool QueueStreamingPrefetch(Tarvolin::File::OpaqueFileHandle* /*handle*/, uint64_t /*offset*/,
                                                  uint32_t /*size*/, int32_t /*priority*/, const char* /*name*/)
{
    return false;
}

__attribute__((weak)) int32_t GetStreamingFileState(const char* /*path*/, uint64_t /*offset*/, uint32_t /*size*/,
                                                    const char* /*name*/)
{
    return -1;
}
