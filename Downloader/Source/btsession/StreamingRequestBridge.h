// The streaming request bridge: couples the streaming layer with the
// BitTorrent engine that downloads the same data. It installs the three
// streaming transport hooks, queues the notices they receive (blocks queued
// for download, blocks fetched over HTTP) and feeds them to the engine on a
// thread of its own: the engine picks the queued blocks' pieces first and
// takes over the pieces the streaming layer fetched itself. The busy hook
// tells the streaming layer to pace its lowest-priority prefetch while the
// engine downloads faster than 5000 bytes per second.
//
// One bridge serves the process. The hooks only append under the bridge's
// lock and signal, so a streaming thread never waits for the engine; the
// engine is fed without that lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "Downloader/Source/btsession/BTSession.h"

namespace Tarvolin::Downloader {

class StreamingRequestBridge {
public:
    // The process's bridge (made on first use, stopped at exit).
    static StreamingRequestBridge& Get();

    StreamingRequestBridge() = default;
    ~StreamingRequestBridge();
    StreamingRequestBridge(const StreamingRequestBridge&) = delete;
    StreamingRequestBridge& operator=(const StreamingRequestBridge&) = delete;

    // False when already started, or when the thread could not be made.
    bool Start(BTSession* session);
    // Nothing unless started for this session: removes the hooks, stops the
    // thread and waits for it.
    void Stop(BTSession* session);
    bool IsStarted();
    // Notices fed so far, of each kind (for tests).
    std::uint64_t FedCount(std::uint32_t kind);

    // The hooks the thread installs.
    static bool BusyHook();
    static void BlockQueuedHook(Tarvolin::File::FileHandle handle, std::uint64_t blockStart, std::uint32_t blockLength);
    static void BlockReadHook(Tarvolin::File::FileHandle handle, std::uint64_t blockStart, std::uint32_t blockLength);

    // The threshold of the busy hook, bytes per second.
    static constexpr std::uint32_t k_busyRate = 5000;

private:
    void Loop(BTSession* session);
    bool ShouldStop(BTSession* session);
    void Append(std::uint32_t kind, Tarvolin::File::FileHandle handle, std::uint64_t blockStart,
                std::uint32_t blockLength);

    std::recursive_mutex m_lock;
    std::condition_variable_any m_wake;
    std::deque<StreamRangeNotice> m_queued;
    std::deque<StreamRangeNotice> m_read;
    BTSession* m_session = nullptr;
    bool m_started = false;
    bool m_stop = false;
    bool m_signalled = false;
    bool m_queuedSinceDrained = false;
    std::uint64_t m_fed[2] = {0, 0};
    std::thread m_thread;
};

// The engine's calls.
bool StartStreamingBridge(BTSession* session);
void StopStreamingBridge(BTSession* session);
bool IsStreamingBridgeActive();

} // namespace Tarvolin::Downloader
