/*
 * Runs the registered download sessions side by side and winds them down together. Start gives
 * every session a thread that sleeps until the worker wakes it; the worker then repeats short
 * passes that hand on completions and let engines open queued connections. Stop only raises flags
 * and wakes sleepers: the waiting, the engine teardown and the final hook happen on the worker
 * once its loop sees the flag. Walks of the shared map hold the sessions lock, and calls made
 * during a walk may take it again.
 */
#include "Downloader/Source/DownloadManager.h"

#include "Downloader/Source/DownloadSession.h"
#include "System/Thread.h"

namespace Tarvolin::Downloader {

// ---- CDownloadManager ------------------------------------------------------------------

CDownloadManager::CDownloadManager(bool keepSessions) : m_keepSessions(keepSessions) {}

CDownloadManager::~CDownloadManager()
{
    // Nothing here waits for the detached worker, which uses this object until it clears
    // m_workerAlive, so the owner must see IsWorkerAlive() return false first. Sessions still in
    // the map are not deleted.
    m_sessionsLock.Destroy();
}

std::size_t CDownloadManager::AddSession(CDownloadSession* session)
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    // The pointer is its own key, so adding a session twice rewrites one entry and the count stays
    // the same.
    m_sessions[session] = session;
    return m_sessions.size();
}

bool CDownloadManager::RemoveSession(CDownloadSession* session)
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    return m_sessions.erase(session) != 0;
}

std::size_t CDownloadManager::GetSessionCount()
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    return m_sessions.size();
}

bool CDownloadManager::HasSession(CDownloadSession* session)
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    return m_sessions.count(session) != 0;
}

// Positions follow the map's pointer order, not the order of adding, and can shift when a session
// is added or removed. With two sessions, 0 and 1 are valid and 2 gives null.
CDownloadSession* CDownloadManager::GetSessionAt(std::int32_t index)
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    if (index < 0 || static_cast<std::size_t>(index) >= m_sessions.size())
        return nullptr;
    auto it = m_sessions.begin();
    std::advance(it, index);
    return it->second;
}

bool CDownloadManager::SelectSession(std::int32_t index)
{
    // m_current starts at -1, so the first SelectSession(0) gets past this test and reaches the
    // hook; choosing the current index again does not.
    if (index == m_current.load())
        return true;
    if (index < 0 || static_cast<std::size_t>(index) >= GetSessionCount())
        return false;
    m_current.store(index);
    OnSessionSelected(index);
    return true;
}

std::int32_t CDownloadManager::SessionThread(void* session)
{
    return static_cast<CDownloadSession*>(session)->ThreadMain();
}

std::int32_t CDownloadManager::WorkerThread(void* argument)
{
    auto* self = static_cast<CDownloadManager*>(argument);
    // The session threads still sleep on their wake events, so this hook ends before the worker
    // lets them run.
    self->OnWorkerStart();
    self->WakeAllSessions();
    while (self->m_stopping.load() == 0) {
        self->WorkerPass();
        Tarvolin::Thread::Sleep(k_workerPassMs);
    }
    self->Shutdown();
    self->m_running.store(0);
    // Cleared last: the worker does not touch the manager after this store, so an owner waiting
    // for it can go on.
    self->m_workerAlive.store(false);
    return 0;
}

std::size_t CDownloadManager::Start()
{
    // Held to the end, so the worker cannot wake or walk the sessions before each has its index
    // and its thread.
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    if (m_sessions.empty() || m_running.load() != 0)
        return 0;
    const bool multiple = m_sessions.size() >= 2;
    std::int32_t index = 0;
    for (auto& [key, session] : m_sessions) {
        session->SetIndex(index++, multiple, multiple);
        // Marked running before the thread exists, so that a shutdown
        // coming first waits for it instead of tearing down under it.
        session->MarkThreadStarting();
        // A thread that could not be made must not stay marked as running, or Shutdown() would
        // wait for it without end.
        if (!Tarvolin::Thread::CreateDetached(&CDownloadManager::SessionThread, session, nullptr))
            session->MarkThreadEnded();
    }
    // Running before the worker exists: the worker clears it when it ends.
    m_running.store(1);
    m_workerAlive.store(true);
    if (!Tarvolin::Thread::CreateDetached(&CDownloadManager::WorkerThread, this, nullptr)) {
        m_workerAlive.store(false);
        m_running.store(0);
    }
    SelectSession(0);
    return m_sessions.size();
}

void CDownloadManager::WakeAllSessions()
{
    OnWake();
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    for (auto& [key, session] : m_sessions)
        session->Wake();
}

void CDownloadManager::WorkerPass()
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    // With 3 sessions the limit is 5 * 3 = 15: an engine reporting 14 pending connects may open
    // more, one reporting 15 is left for a later pass.
    const std::uint32_t limit = k_pendingConnectsPerSession * static_cast<std::uint32_t>(m_sessions.size());
    // Completions the engines reported since the last pass.
    for (auto& [key, session] : m_sessions)
        session->DeliverCompletion();
    for (auto& [key, session] : m_sessions) {
        if (m_stopping.load() != 0)
            break;
        // Held until the engine has been used. The session replaces or removes its engine under
        // this lock, and SetRestarting(1) must get it before a rebuild tears the engine down.
        // IsRestarting() below takes it again on this thread.
        Tarvolin::Mutex::ScopedLock restart(session->GetRestartLock());
        if (m_stopping.load() != 0 || session->IsRestarting())
            continue;
        BTSession* engine = session->GetEngine();
        if (engine == nullptr || !engine->IsReadyForPeers())
            continue;
        if (engine->GetPendingConnects() < limit)
            engine->ConnectQueuedPeers();
    }
}

void CDownloadManager::Stop()
{
    // The flag is not cleared again, so a stopped manager stays stopped.
    if (m_stopping.exchange(1) != 0)
        return;
    // (The flag is set first and the hook follows: two concurrent stops
    // must not both get past the test.)
    OnStop();
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    for (auto& [key, session] : m_sessions)
        session->RequestStop();
}

void CDownloadManager::Shutdown()
{
    Tarvolin::Thread::Sleep(100);
    for (;;) {
        bool waiting = false;
        {
            Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
            for (auto& [key, session] : m_sessions) {
                if (session->IsThreadRunning()) {
                    // Asked again in every round: a session may have tested IsStopping() just
                    // before Stop() raised the flag and then cleared its own stop flag just after
                    // the request.
                    session->RequestStop();
                    waiting = true;
                    break;
                }
            }
        }
        if (!waiting)
            break;
        Tarvolin::Thread::Sleep(50);
    }
    Tarvolin::Thread::Sleep(10);
    OnBeforeShutdown();
    Tarvolin::Thread::Sleep(10);
    // Reached only when no session thread is marked as running, so no Run() is still using an
    // engine that is torn down here.
    TeardownEngines();
    if (!m_keepSessions)
        DestroyAllSessions();
    Tarvolin::Thread::Sleep(10);
    OnFinished();
}

void CDownloadManager::TeardownEngines()
{
    Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
    for (auto& [key, session] : m_sessions)
        session->TeardownEngine();
    // A completion reported at the last moment is still handed on.
    for (auto& [key, session] : m_sessions)
        session->DeliverCompletion();
}

void CDownloadManager::DestroyAllSessions()
{
    // Taken out of the map under the lock and destroyed after it: no walk
    // reaches them, and a session's own locks are never taken inside the
    // sessions lock.
    std::map<CDownloadSession*, CDownloadSession*> sessions;
    {
        Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
        sessions.swap(m_sessions);
    }
    for (auto& [key, session] : sessions) {
        // An overriding DestroySession may call DeleteEngine() again; the second call finds a null
        // engine and does nothing.
        session->DeleteEngine();
        DestroySession(session);
    }
}

void CDownloadManager::OnSessionComplete(std::int32_t)
{
    {
        Tarvolin::Mutex::ScopedLock hold(m_sessionsLock);
        // One session without an engine, or with an unfinished one, ends the check; the index
        // passed in plays no part.
        for (auto& [key, session] : m_sessions) {
            BTSession* engine = session->GetEngine();
            if (engine == nullptr || !engine->IsCompleted())
                return;
        }
    }
    // This function's own hold is over, but the worker delivers completions inside its pass and
    // still holds the sessions lock. The hook must therefore not wait for a thread that needs that
    // lock.
    OnAllComplete();
}

void CDownloadManager::OnSessionFailed(std::int32_t) {}

void CDownloadManager::DestroySession(CDownloadSession* session)
{
    delete session;
}

bool CDownloadManager::ChooseFolder(char*) { return false; }
bool CDownloadManager::ChooseFile(char*) { return false; }

// ---- CTQDownloadManager ----------------------------------------------------------------

CTQDownloadManager::CTQDownloadManager() : CDownloadManager(true) {}

CTQDownloadManager::~CTQDownloadManager() = default;

void CTQDownloadManager::SetCallbacks(ChoosePathHook chooseFolder, ChoosePathHook chooseFile,
                                      std::uint8_t stopWhenComplete, REvent* allCompleteEvent,
                                      REvent* finishedEvent, ManagerCallback allComplete, ManagerCallback finished,
                                      void* user)
{
    m_chooseFolder.store(chooseFolder);
    m_chooseFile.store(chooseFile);
    m_stopWhenComplete.store(stopWhenComplete);
    m_allCompleteEvent.store(allCompleteEvent);
    m_finishedEvent.store(finishedEvent);
    m_allCompleteCallback.store(allComplete);
    m_finishedCallback.store(finished);
    m_user.store(user);
}

CDownloadSession* CTQDownloadManager::CreateSession()
{
    // The new session is not registered; that takes a separate AddSession().
    return new CTQDownloadSession(this);
}

// The session must already be out of the map, which would otherwise keep a dangling pointer, and
// its thread must have ended, since Run() works on the engine deleted here.
void CTQDownloadManager::DestroySession(CDownloadSession* session)
{
    if (session == nullptr)
        return;
    session->DeleteEngine();
    delete session;
}

bool CTQDownloadManager::ChooseFolder(char* path)
{
    ChoosePathHook hook = m_chooseFolder.load();
    return hook != nullptr && hook(path) != 0;
}

bool CTQDownloadManager::ChooseFile(char* path)
{
    ChoosePathHook hook = m_chooseFile.load();
    return hook != nullptr && hook(path) != 0;
}

void CTQDownloadManager::OnAllComplete()
{
    if (REvent* event = m_allCompleteEvent.load())
        Tarvolin::Event::Set(event);
    if (ManagerCallback callback = m_allCompleteCallback.load())
        callback(m_user.load());
    // On the worker's thread this only raises the flags; the worker's loop then ends and does the
    // waiting itself. The switch starts at 1, so stopping is the default.
    if (m_stopWhenComplete.load() != 0)
        Stop();
}

void CTQDownloadManager::OnFinished()
{
    // The worker is still alive while these signals go out, so whoever they wake must wait for
    // IsWorkerAlive() to turn false before destroying the manager.
    if (REvent* event = m_finishedEvent.load())
        Tarvolin::Event::Set(event);
    if (ManagerCallback callback = m_finishedCallback.load())
        callback(m_user.load());
}

} // namespace Tarvolin::Downloader
