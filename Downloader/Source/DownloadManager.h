// The download manager: owns the process's download sessions, starts one
// thread per session and a worker of its own that opens queued peer
// connections in 50 ms passes, notices when every session has completed,
// and stops and winds everything down (engines torn down, sessions kept or
// destroyed). CTQDownloadManager is the installer's manager: its events,
// callbacks and path hooks, and its sessions (CTQDownloadSession).
//
// Locks: the sessions lock (recursive) guards the map and every walk over
// it; inside it the worker takes each session's restart lock and an
// engine's own locks. Session threads never take it: a completed download
// that an engine reports (inside its tick) is handed on by the worker's
// next pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "Downloader/Source/TQBitTorrent.h"
#include "System/Event.h"
#include "System/Mutex.h"

namespace Tarvolin::Downloader {

class CDownloadSession;

// The most pending connects per session while the worker opens more.
inline constexpr std::uint32_t k_pendingConnectsPerSession = 5;
// The worker's pass.
inline constexpr std::uint32_t k_workerPassMs = 50;

class CDownloadManager {
public:
    // keepSessions: the shutdown only tears the engines down and leaves the
    // sessions to be destroyed one by one.
    explicit CDownloadManager(bool keepSessions);
    virtual ~CDownloadManager();
    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    // Registers (or registers again) a session; the number of sessions.
    std::size_t AddSession(CDownloadSession* session);
    // Forgets a session without destroying it; whether it was registered.
    bool RemoveSession(CDownloadSession* session);
    std::size_t GetSessionCount();
    bool HasSession(CDownloadSession* session);
    // The session at a map position, or null.
    CDownloadSession* GetSessionAt(std::int32_t index);

    bool SelectSession(std::int32_t index);
    std::int32_t GetCurrentSession() const { return m_current.load(); }

    // Gives every session its index and label switches and starts its
    // thread, then the worker; the number of sessions, or 0 with none or
    // while running.
    std::size_t Start();
    // Asks every session to stop; the worker winds down within a pass.
    void Stop();

    bool IsRunning() const { return m_running.load() != 0; }
    bool IsStopping() const { return m_stopping.load() != 0; }
    // True from Start until the worker has ended (for tests and waits).
    bool IsWorkerAlive() const { return m_workerAlive.load(); }

    // Called by a session whose engine reported the completed download.
    virtual void OnSessionComplete(std::int32_t index);
    virtual void OnSessionFailed(std::int32_t index);

    // Sessions made and destroyed by the manager's own kind.
    virtual CDownloadSession* CreateSession() { return nullptr; }
    virtual void DestroySession(CDownloadSession* session);

    // Path questions of the sessions' engines: false without a hook.
    virtual bool ChooseFolder(char* path);
    virtual bool ChooseFile(char* path);

protected:
    virtual void OnWorkerStart() {}
    virtual void OnWake() {}
    virtual void OnAllComplete() {}
    virtual void OnStop() {}
    virtual void OnBeforeShutdown() {}
    virtual void OnFinished() {}
    virtual void OnSessionSelected(std::int32_t) {}

    void WakeAllSessions();
    void Shutdown();
    void TeardownEngines();
    void DestroyAllSessions();

private:
    static std::int32_t WorkerThread(void* manager);
    static std::int32_t SessionThread(void* session);
    void WorkerPass();

    bool m_keepSessions;
    std::map<CDownloadSession*, CDownloadSession*> m_sessions;
    Tarvolin::Mutex m_sessionsLock;
    std::atomic<std::int32_t> m_running{0};
    std::atomic<std::int32_t> m_current{-1};
    std::atomic<std::uint8_t> m_stopping{0};
    std::atomic<bool> m_workerAlive{false};
};

class CTQDownloadManager : public CDownloadManager {
public:
    CTQDownloadManager();
    ~CTQDownloadManager() override;

    // The installer's callbacks (CTQBitTorrent::SetManagerCallbacks).
    void SetCallbacks(ChoosePathHook chooseFolder, ChoosePathHook chooseFile, std::uint8_t stopWhenComplete,
                      REvent* allCompleteEvent, REvent* finishedEvent, ManagerCallback allComplete,
                      ManagerCallback finished, void* user);

    CDownloadSession* CreateSession() override;
    void DestroySession(CDownloadSession* session) override;
    bool ChooseFolder(char* path) override;
    bool ChooseFile(char* path) override;

protected:
    void OnAllComplete() override;
    void OnFinished() override;

private:
    // Written by the installer before Start, read by the worker and the
    // sessions' threads afterwards.
    std::atomic<REvent*> m_finishedEvent{nullptr};
    std::atomic<REvent*> m_allCompleteEvent{nullptr};
    std::atomic<ManagerCallback> m_finishedCallback{nullptr};
    std::atomic<ManagerCallback> m_allCompleteCallback{nullptr};
    std::atomic<void*> m_user{nullptr};
    std::atomic<ChoosePathHook> m_chooseFolder{nullptr};
    std::atomic<ChoosePathHook> m_chooseFile{nullptr};
    std::atomic<std::uint8_t> m_stopWhenComplete{1};
};

} // namespace Tarvolin::Downloader
