/*
 * Hands block notices from the streaming hooks to one engine through a worker thread. Start
 * records the session, clears what an earlier run left and launches Loop, which installs the
 * hooks, waits for the engine to run and then drains the two lists that Append fills. m_lock
 * guards the flags and lists that hook callers and worker share, and m_wake cuts the worker's
 * waits short. Stop acts only for the session that Start was given.
 */
#include "Downloader/Source/btsession/StreamingRequestBridge.h"

#include <chrono>

#include "System/File/Filestack_Streaming/BackgroundDownload.h"

namespace Tarvolin::Downloader {

StreamingRequestBridge& StreamingRequestBridge::Get()
{
    static StreamingRequestBridge bridge;
    return bridge;
}

StreamingRequestBridge::~StreamingRequestBridge()
{
    // Stop compares its argument with m_session, so the stored pointer is passed; with nothing
    // started it is null and Stop returns at once.
    BTSession* session;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        session = m_session;
    }
    Stop(session);
}

bool StreamingRequestBridge::Start(BTSession* session)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_started || session == nullptr)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_started = true;
    // A bridge stopped for an earlier engine serves this one: the stop
    // request belongs to the engine it ended.
    m_stop = false;
    m_signalled = false;
    m_queuedSinceDrained = false;
    m_queued.clear();
    m_read.clear();
    m_session = session;
    try {
        m_thread = std::thread([this, session] { Loop(session); });
    } catch (...) {
        // No thread was made, so the state goes back to stopped and a later Start can try again.
        m_started = false;
        m_session = nullptr;
        return false;
    }
    return true;
}

void StreamingRequestBridge::Stop(BTSession* session)
{
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (!m_started || session == nullptr || session != m_session)
            return;
    }
    SetStreamingTransportCallbacks(nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // Both flags are needed: the wait for the running state tests m_stop, while the wait for
        // notices tests m_signalled and would otherwise sleep out its 100 ms.
        m_stop = true;
        m_signalled = true;
    }
    m_wake.notify_all();
    // Joined without m_lock held, because Loop takes that lock to see m_stop and could not finish.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_started = false;
    m_session = nullptr;
    m_queued.clear();
    m_read.clear();
}

bool StreamingRequestBridge::IsStarted()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_started;
}

std::uint64_t StreamingRequestBridge::FedCount(std::uint32_t kind)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_fed[kind == 1 ? 1 : 0];
}

bool StreamingRequestBridge::ShouldStop(BTSession* session)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_stop || session->IsStopFlagSet();
}

bool StreamingRequestBridge::BusyHook()
{
    StreamingRequestBridge& bridge = Get();
    std::lock_guard<std::recursive_mutex> hold(bridge.m_lock);
    if (!bridge.m_started || bridge.m_session == nullptr)
        return false;
    // Strictly above the threshold: 5000 is not busy, 5001 is.
    return bridge.m_session->GetPublishedDownloadRate() > k_busyRate;
}

void StreamingRequestBridge::Append(std::uint32_t kind, Tarvolin::File::FileHandle handle, std::uint64_t blockStart,
                                    std::uint32_t blockLength)
{
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (!m_started || m_session == nullptr || m_session->IsStopFlagSet())
            return;
        StreamRangeNotice notice{kind, handle, blockStart, blockLength};
        if (kind == 0) {
            m_queued.push_back(notice);
            m_queuedSinceDrained = true;
        } else {
            m_read.push_back(notice);
        }
        m_signalled = true;
    }
    m_wake.notify_all();
}

void StreamingRequestBridge::BlockQueuedHook(Tarvolin::File::FileHandle handle, std::uint64_t blockStart,
                                             std::uint32_t blockLength)
{
    Get().Append(0, handle, blockStart, blockLength);
}

void StreamingRequestBridge::BlockReadHook(Tarvolin::File::FileHandle handle, std::uint64_t blockStart,
                                           std::uint32_t blockLength)
{
    Get().Append(1, handle, blockStart, blockLength);
}

void StreamingRequestBridge::Loop(BTSession* session)
{
    // 1.
    if (!session->IsStopFlagSet())
        SetStreamingTransportCallbacks(BlockReadHook, BlockQueuedHook, BusyHook);
    // 2.
    while (session->GetState() != k_engineRunning && !ShouldStop(session)) {
        std::unique_lock<std::recursive_mutex> hold(m_lock);
        // A change of the engine's state does not notify m_wake, so it is polled every 500 ms.
        // Notices that arrive meanwhile leave m_signalled set and are taken as soon as the next
        // loop begins.
        m_wake.wait_for(hold, std::chrono::milliseconds(500), [this] { return m_stop; });
    }
    // 3.
    while (!ShouldStop(session)) {
        {
            std::unique_lock<std::recursive_mutex> hold(m_lock);
            // A timeout goes back to ShouldStop, since the engine's own stop flag does not wake
            // this thread.
            if (!m_wake.wait_for(hold, std::chrono::milliseconds(100), [this] { return m_signalled; }))
                continue;
            // Cleared before the drain: a notice appended while it runs sets the flag again, which
            // costs an extra round but loses nothing.
            m_signalled = false;
        }
        for (;;) {
            StreamRangeNotice notice;
            bool reset = false;
            {
                std::lock_guard<std::recursive_mutex> hold(m_lock);
                if (m_stop)
                    break;
                if (!m_queued.empty()) {
                    notice = m_queued.front();
                    m_queued.pop_front();
                } else {
                    // The picker is reset once after a run of queued blocks, before the next read
                    // notice is fed. With A and B queued and C read, the order is A, B,
                    // ResetPicker, C.
                    if (m_queuedSinceDrained) {
                        m_queuedSinceDrained = false;
                        reset = true;
                    }
                    if (!reset) {
                        if (m_read.empty())
                            break;
                        notice = m_read.front();
                        m_read.pop_front();
                    }
                }
                if (!reset)
                    ++m_fed[notice.kind == 1 ? 1 : 0];
            }
            if (reset)
                session->ResetPicker();
            else
                session->StreamingRequest(notice);
        }
    }
    // 4: the thread ends; Stop joins it.
}

bool StartStreamingBridge(BTSession* session)
{
    return StreamingRequestBridge::Get().Start(session);
}

void StopStreamingBridge(BTSession* session)
{
    StreamingRequestBridge::Get().Stop(session);
}

bool IsStreamingBridgeActive()
{
    return StreamingRequestBridge::Get().IsStarted();
}

} // namespace Tarvolin::Downloader
