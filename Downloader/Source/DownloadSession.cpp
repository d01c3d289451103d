/*
 * Carries one torrent through a run on its own thread, building a new BTSession engine each time
 * the storage asks for a restart. Settings are kept in the session's own configuration under the
 * switch lock, and reach the live engine only while m_engineTakesSwitches is set. The engine
 * reports back through static callbacks that find the session from their user pointer; a
 * completion is only marked there and is delivered later by the manager's worker. Port mapping
 * runs on a further thread, which must be cancelled and waited for before its state is reused or
 * destroyed.
 */
#include "Downloader/Source/DownloadSession.h"

#include <cstdio>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/TrackerClient.h"

namespace Tarvolin::Downloader {

// ---- CDownloadSession ------------------------------------------------------------------

CDownloadSession::CDownloadSession(CDownloadManager* manager) : m_manager(manager)
{
    Tarvolin::Event::Create(&m_wake);
}

// Ends the users of the session in order of dependence: the session thread, which drives the
// engine and the UPnP worker, then that worker, then the engine. It must not run on the session's
// own thread, which would wait for itself. A second call finds nothing left to do.
void CDownloadSession::StopEverything()
{
    if (m_threadRunning.load() != 0) {
        RequestStop();
        while (m_threadRunning.load() != 0)
            Tarvolin::Thread::Sleep(10);
    }
    // Set here too because RequestStop() is skipped when the thread was not running, and
    // StopUPnPWorker() does not cancel by itself.
    m_upnpCancel.store(1);
    StopUPnPWorker();
    DeleteEngine();
}

CDownloadSession::~CDownloadSession()
{
    StopEverything();
    // The event and the locks go only after the threads that wait on them or take them have ended.
    Tarvolin::Event::Destroy(&m_wake);
    m_restartLock.Destroy();
    m_upnpLock.Destroy();
    m_switchLock.Destroy();
    m_labelLock.Destroy();
}

bool CDownloadSession::LoadTorrent(const char* path)
{
    // The old metadata is dropped before the path is checked, so a refused path does not leave the
    // previous torrent in place.
    m_meta.Reset();
    if (path == nullptr || path[0] == '\0')
        return false;
    // Read whole through the file stack (bounded in size) and parsed.
    return LoadResponse(path, &m_meta);
}

void CDownloadSession::OnStatus(const SessionStatus&) {}
void CDownloadSession::OnLog(const char*) {}
bool CDownloadSession::ApplySettings() { return true; }
void CDownloadSession::OnRestart() {}

void CDownloadSession::OnComplete()
{
    if (m_manager != nullptr)
        m_manager->OnSessionComplete(m_index.load());
}

void CDownloadSession::OnRunFailed()
{
    if (m_manager != nullptr)
        m_manager->OnSessionFailed(m_index.load());
}

void CDownloadSession::OnFinished(std::int32_t) {}
std::int32_t CDownloadSession::GetMode() { return k_modeNormal; }

bool CDownloadSession::Load(const char* path, const DownloadSessionHandle& handle)
{
    if (!LoadTorrent(path))
        return false;
    {
        Tarvolin::Mutex::ScopedLock hold(m_switchLock);
        m_config = handle.config;
        // An atomic copy, which ControlUPnP() and the UPnP worker read without taking the switch
        // lock.
        m_upnpSetting.store(m_config.m_upnpSetting);
    }
    // Runs last and outside the lock: an override adjusts the configuration just copied and takes
    // the switch lock itself.
    return ApplySettings();
}

void CDownloadSession::SetIndex(std::int32_t index, bool label1, bool label2)
{
    m_index.store(index);
    m_label1.store(label1);
    m_label2.store(label2);
    if (!label1)
        return;
    char label[32];
    // The label counts from one: index 0 becomes "[1] ". The buffer has room for the digits of any
    // 32-bit index.
    std::snprintf(label, sizeof label, "[%d] ", index + 1);
    Tarvolin::Mutex::ScopedLock hold(m_labelLock);
    m_label = label;
    if (BTSession* engine = m_engine.load())
        engine->SetLabel(m_label);
}

std::string CDownloadSession::GetLabel()
{
    Tarvolin::Mutex::ScopedLock hold(m_labelLock);
    return m_label;
}

// Setting the mark also waits for a worker pass that is using the engine, because the pass holds
// the same lock throughout. Once SetRestarting(1) returns, later passes skip this session until
// the mark is cleared.
void CDownloadSession::SetRestarting(std::uint8_t restarting)
{
    Tarvolin::Mutex::ScopedLock hold(m_restartLock);
    m_restarting = restarting;
}

bool CDownloadSession::IsRestarting()
{
    Tarvolin::Mutex::ScopedLock hold(m_restartLock);
    return m_restarting != 0;
}

void CDownloadSession::Wake()
{
    Tarvolin::Event::Set(&m_wake);
}

void CDownloadSession::RequestStop()
{
    // The flags go up before the wake, so a thread still waiting to start sees the stop and never
    // enters Run().
    m_stop.store(1);
    m_upnpCancel.store(1);
    Wake();
}

// ---- the session thread ---------------------------------------------------------------

std::int32_t CDownloadSession::ThreadMain()
{
    m_threadRunning.store(1);
    // Completion is reported once per thread run, so both marks are cleared here and not when an
    // engine is rebuilt.
    m_doneNotified.store(0);
    m_completionPending.store(0);
    Tarvolin::Event::Wait(&m_wake);
    // The result of a thread that is stopped before its download begins; OnFinished() is not
    // called in that case.
    std::int32_t result = k_runComplete;
    if (m_stop.load() == 0) {
        result = Run();
        OnFinished(result);
    }
    // The thread's last access to the session: StopEverything() waits for this store, after which
    // the session may be destroyed.
    m_threadRunning.store(0);
    return result;
}

void CDownloadSession::MakeEngine()
{
    auto* engine = new BTSession(&CDownloadSession::StatusCallback, &CDownloadSession::LogCallback,
                                 &CDownloadSession::ChooseFolderCallback, &CDownloadSession::ChooseFileCallback,
                                 m_pathMemoryMode, &m_report, &CDownloadSession::PortNoticeCallback,
                                 &CDownloadSession::UpnpCallback, this);
    {
        Tarvolin::Mutex::ScopedLock hold(m_labelLock);
        if (m_label1.load())
            engine->SetLabel(m_label);
    }
    if (m_label2.load())
        engine->SetLabelledFolder(true);
    {
        // The worker's pass reads the engine under this lock, so it works with the old engine or
        // the new one throughout, never with a pointer swapped halfway.
        Tarvolin::Mutex::ScopedLock hold(m_restartLock);
        m_engine.store(engine);
    }
    m_enginesMade.fetch_add(1);
}

void CDownloadSession::PublishSwitches()
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    // Opening the gate and sending the switches in one hold leaves no gap: a change made earlier
    // is already in m_config and goes out below, and a later one goes straight to the engine.
    m_engineTakesSwitches = true;
    if (BTSession* engine = m_engine.load())
        engine->SetTransferSwitches(m_config.m_downloadPaused, m_config.m_reducedMode);
}

std::int32_t CDownloadSession::Run()
{
    std::int32_t result = k_runFailed;
    BTSession* previous = nullptr;
    // Declared outside the loop because the UPnP step after it needs the settings of the last
    // engine.
    CSessionConfig config;
    for (;;) {
        // 1.-2. A fresh report and engine. While a rebuild swaps engines the
        // session is never without one, so it does not look idle.
        m_report.Reset();
        MakeEngine();
        // The old engine is deleted only now that m_engine points to its successor, so other
        // threads do not pick up a deleted object.
        if (previous != nullptr) {
            delete previous;
            previous = nullptr;
        }
        BTSession* engine = m_engine.load();

        // 3.
        PrepareForEngine();
        m_runFailed.store(0);
        std::string torrentPath;
        {
            // Copied under the lock so that Initialise() can work without it; changes made
            // meanwhile go to m_config.
            Tarvolin::Mutex::ScopedLock hold(m_switchLock);
            config = m_config;
            torrentPath = m_torrentPath;
        }

        // 4.
        result = engine->Initialise(config, &m_stop, &m_downloadActive, &m_connected, m_meta, &m_overrides,
                                    GetMode(), torrentPath.empty() ? nullptr : torrentPath.c_str());
        // Switches written while the engine copied its configuration.
        PublishSwitches();
        // Any result but 0 from Initialise() skips the run and becomes the result of this round.
        if (result == 0)
            result = engine->Run();

        // 5.
        StorageWrapper* wrapper = engine->GetWrapper();
        // A rebuild needs the option switched on, a storage wrapper and that wrapper's request. A
        // failed start that left no wrapper therefore ends the loop too.
        if (engine->GetSessionConfig().m_restartOnBrokenPieces == 0 || wrapper == nullptr || !wrapper->NeedsRestart())
            break;
        if (m_manager != nullptr && m_manager->IsStopping())
            break;

        // 6.
        SetRestarting(1);
        {
            // Closes the gate before the teardown. A facade call already inside the engine holds
            // this lock and is waited for; later ones stay with the session's configuration.
            Tarvolin::Mutex::ScopedLock hold(m_switchLock);
            m_engineTakesSwitches = false;
        }
        engine->Teardown();
        previous = engine;
        UndoMappingForRebuild(config.m_upnpSetting);
        SetRestarting(0);
        OnRestart();
    }
    // The last engine stays current after the run, so that OnFinished() can still push a status
    // through it.
    BTSession* engine = m_engine.load();

    // 7.-8.
    FinishUPnP(config.m_upnpSetting);
    // 9.
    m_report.m_endTime = EngineSeconds();
    if (TrackerClient* tracker = engine->GetTrackerClient(); tracker != nullptr && tracker->IsStarted())
        m_report.Send();
    // 10.
    m_errorCode.store(engine->GetErrorCode());
    // Both error values are stored before OnRunFailed() and OnFinished() are called, and the
    // latter reads the code.
    m_errorDetail.store(engine->GetErrorDetail());
    // 11.
    if (result == k_runFailed || result == k_runFailedOther) {
        m_runFailed.store(1);
        OnRunFailed();
    }
    return result;
}

void CDownloadSession::PrepareForEngine()
{
    // Every teardown sets the stop and UPnP-cancel flags; a new engine
    // starts with both clear, unless the manager is stopping (its stop must
    // not be lost, and the new engine's mapping must not begin cancelled).
    if (m_manager == nullptr || !m_manager->IsStopping()) {
        m_stop.store(0);
        m_upnpCancel.store(0);
    }
}

void CDownloadSession::UndoMappingForRebuild(std::int32_t upnpSetting)
{
    // The old engine's mapping is undone before the new engine maps its own
    // port (which may differ), so that the end of the run undoes only what
    // it found.
    if (upnpSetting != 0)
        m_network.UPnPShutdown();
}

void CDownloadSession::FinishUPnP(std::int32_t upnpSetting)
{
    // The mapping may still be running on the UPnP worker (the engine
    // stopped on its own): it is cancelled and waited for before it is read
    // and undone.
    {
        Tarvolin::Mutex::ScopedLock hold(m_upnpLock);
        if (m_upnpThread != nullptr)
            m_upnpCancel.store(1);
    }
    // Called with the UPnP lock released, because it takes that lock itself.
    StopUPnPWorker();
    // Read before UPnPShutdown() below undoes the mapping, so the report shows how the run ended.
    if (m_network.IsMapped()) {
        m_report.m_upnp = 2;
        m_report.m_device = m_network.Model();
    } else {
        m_report.m_upnp = 0;
    }
    if (upnpSetting != 0)
        m_network.UPnPShutdown();
}

void CDownloadSession::TeardownEngine()
{
    // The facade's calls stop reaching the engine before its parts go, as
    // at a rebuild: an announce asked for now would otherwise find the
    // tracker client that the teardown deletes. The switch lock is held
    // only for that (the manager holds its sessions lock here, and nothing
    // takes the sessions lock under the switch lock); the object stays, and
    // the switches go into the session's own configuration meanwhile.
    BTSession* engine = nullptr;
    {
        Tarvolin::Mutex::ScopedLock hold(m_switchLock);
        m_engineTakesSwitches = false;
        engine = m_engine.load();
    }
    // Null when the session never got as far as making an engine.
    if (engine != nullptr)
        engine->Teardown();
}

void CDownloadSession::DeleteEngine()
{
    BTSession* engine = nullptr;
    {
        // Both locks are needed: facade calls use the engine under the switch lock, the worker's
        // pass under the restart lock. They are taken in this order.
        Tarvolin::Mutex::ScopedLock switches(m_switchLock);
        Tarvolin::Mutex::ScopedLock hold(m_restartLock);
        m_engineTakesSwitches = false;
        engine = m_engine.exchange(nullptr);
    }
    // Deleted outside both locks, so threads that need them are not held up by the engine's
    // destruction. A repeated call deletes null, which does nothing.
    delete engine;
}

// ---- the facade's switches ---------------------------------------------------------------

void CDownloadSession::SetDownloadPaused(std::uint8_t paused)
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    // Written whether or not an engine takes it, so the next engine starts from the latest choice.
    m_config.m_downloadPaused = paused;
    if (BTSession* engine = m_engine.load(); engine != nullptr && m_engineTakesSwitches)
        engine->SetTransferSwitches(m_config.m_downloadPaused, m_config.m_reducedMode);
}

void CDownloadSession::SetReducedMode(std::uint8_t reduced)
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    m_config.m_reducedMode = reduced;
    // The engine takes both switches as a pair, so the unchanged one is sent along.
    if (BTSession* engine = m_engine.load(); engine != nullptr && m_engineTakesSwitches)
        engine->SetTransferSwitches(m_config.m_downloadPaused, m_config.m_reducedMode);
}

std::uint8_t CDownloadSession::GetDownloadPaused()
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    // While the gate is open the engine's own value is the answer; before the first engine is
    // ready, during a rebuild and after a teardown it is the session's copy.
    if (BTSession* engine = m_engine.load(); engine != nullptr && m_engineTakesSwitches)
        return engine->GetDownloadPausedSwitch();
    return m_config.m_downloadPaused;
}

std::uint8_t CDownloadSession::GetReducedMode()
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    if (BTSession* engine = m_engine.load(); engine != nullptr && m_engineTakesSwitches)
        return engine->GetReducedModeSwitch();
    return m_config.m_reducedMode;
}

void CDownloadSession::RequestAnnounce()
{
    // Held across AnnounceNow(): a teardown must take this lock to close the gate first, so it
    // cannot delete the tracker client during the call.
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    BTSession* engine = m_engine.load();
    // The request is dropped, not kept for the next engine.
    if (engine == nullptr || !m_engineTakesSwitches)
        return;
    if (TrackerClient* tracker = engine->GetTrackerClient())
        tracker->AnnounceNow();
}

void CDownloadSession::EditConfig(const std::function<void(CSessionConfig&)>& edit)
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    // The edit runs under the switch lock and changes only the session's copy. A running engine is
    // not told; Run() copies the configuration again for the next one. The UPnP setting is the
    // exception, as ControlUPnP() reads its atomic copy directly.
    edit(m_config);
    m_upnpSetting.store(m_config.m_upnpSetting);
}

CSessionConfig CDownloadSession::GetConfig()
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    return m_config;
}

void CDownloadSession::SetTorrentPath(const std::string& path)
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    m_torrentPath = path;
}

std::string CDownloadSession::GetTorrentPath()
{
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    return m_torrentPath;
}

// ---- engine callbacks ------------------------------------------------------------------

void CDownloadSession::NotifyStatus(const SessionStatus& status)
{
    OnStatus(status);
    // The completion is handed on by the manager's worker, not from here:
    // the engine reports inside its tick, holding its connection manager's
    // lock, which the worker takes inside the sessions lock.
    BTSession* engine = m_engine.load();
    // Completion is tested first, so earlier reports do not use up the mark. Of three reports
    // after completion, the first exchange returns 0 and sets the pending flag; the other two
    // return 1 and change nothing.
    if (engine != nullptr && engine->IsCompleted() && m_doneNotified.exchange(1) == 0)
        m_completionPending.store(1);
}

bool CDownloadSession::DeliverCompletion()
{
    // Taking the mark by exchange means that one completion is delivered once, whether a worker
    // pass or the final teardown gets to it first.
    if (m_completionPending.exchange(0) == 0)
        return false;
    OnComplete();
    return true;
}

void CDownloadSession::StatusCallback(const SessionStatus& status, void* user)
{
    // MakeEngine() passed the session itself as the user pointer, which the other engine callbacks
    // rely on as well.
    static_cast<CDownloadSession*>(user)->NotifyStatus(status);
}

void CDownloadSession::LogCallback(const char* text, void* user)
{
    static_cast<CDownloadSession*>(user)->OnLog(text);
}

bool CDownloadSession::ChooseFolderCallback(char* path, void* user)
{
    CDownloadManager* manager = static_cast<CDownloadSession*>(user)->m_manager;
    return manager != nullptr && manager->ChooseFolder(path);
}

bool CDownloadSession::ChooseFileCallback(char* path, void* user)
{
    CDownloadManager* manager = static_cast<CDownloadSession*>(user)->m_manager;
    return manager != nullptr && manager->ChooseFile(path);
}

void CDownloadSession::PortNoticeCallback(std::uint32_t port, std::int32_t phase, void* user)
{
    static_cast<CDownloadSession*>(user)->m_network.OnPortNotice(port, phase);
}

void CDownloadSession::UpnpCallback(const char* localAddress, std::uint32_t port, void* user)
{
    static_cast<CDownloadSession*>(user)->ControlUPnP(localAddress, port);
}

// ---- UPnP ------------------------------------------------------------------------------

bool CDownloadSession::ControlUPnP(const char* localAddress, std::uint32_t port)
{
    // This port value is a request to stop, not a port to map. The call returns only after the
    // UPnP worker has finished.
    if (port == k_upnpStopPort) {
        m_stop.store(1);
        m_upnpCancel.store(1);
        StopUPnPWorker();
        return true;
    }
    if (m_upnpSetting.load() == 0) {
        OnLog("UPnP option is disabled.");
        return false;
    }
    Tarvolin::Mutex::ScopedLock hold(m_upnpLock);
    // A worker of an earlier engine has been stopped with that engine; one
    // still held here is waited for before its state is reused.
    if (m_upnpThread != nullptr) {
        while (m_upnpWorkerFinished.load() == 0)
            Tarvolin::Thread::Sleep(10);
        Tarvolin::Thread::Release(m_upnpThread);
        m_upnpThread = nullptr;
    }
    // The worker reads the address and port without a lock, so they are written only while no
    // worker exists.
    m_upnpAddress = localAddress != nullptr ? localAddress : "";
    m_upnpPort = port;
    // Cleared before the worker exists, so that a stop coming at once
    // waits for it rather than seeing an earlier worker's mark.
    m_upnpWorkerFinished.store(0);
    if (!Tarvolin::Thread::Create(&CDownloadSession::UPnPWorkerMain, this, &m_upnpThread, nullptr, false, 0)) {
        // Puts the state back to "no worker", so that a later stop does not wait for a thread that
        // never began.
        m_upnpThread = nullptr;
        m_upnpWorkerFinished.store(1);
        return false;
    }
    // True means that the worker was started, not that the port has been mapped.
    return true;
}

std::int32_t CDownloadSession::UPnPWorkerMain(void* argument)
{
    auto* self = static_cast<CDownloadSession*>(argument);
    // A stop that came before the thread got going skips the mapping altogether.
    if (self->m_stop.load() == 0)
        self->m_network.StartPortMapping(self->m_upnpAddress.c_str(), self->m_upnpPort, self->m_upnpSetting.load(),
                                         &self->m_upnpCancel);
    // The worker's last access to the session; whoever waits for this mark may then release the
    // handle and reuse or destroy the state.
    self->m_upnpWorkerFinished.store(1);
    return 0;
}

bool CDownloadSession::HasUPnPWorker()
{
    Tarvolin::Mutex::ScopedLock hold(m_upnpLock);
    // Stays true after the worker has finished, until its handle is released.
    return m_upnpThread != nullptr;
}

// Waits but does not cancel: callers set m_upnpCancel first, or the wait would last as long as the
// mapping does. UPnPWorkerMain() does not take the lock held here, so it can still finish.
void CDownloadSession::StopUPnPWorker()
{
    Tarvolin::Mutex::ScopedLock hold(m_upnpLock);
    if (m_upnpThread == nullptr)
        return;
    while (m_upnpWorkerFinished.load() == 0)
        Tarvolin::Thread::Sleep(k_upnpWorkerPollMs);
    Tarvolin::Thread::Release(m_upnpThread);
    m_upnpThread = nullptr;
}

// ---- CTQDownloadSession ----------------------------------------------------------------

CTQDownloadSession::CTQDownloadSession(CDownloadManager* manager) : CDownloadSession(manager) {}

CTQDownloadSession::~CTQDownloadSession()
{
    // The thread and the engine go before the status lock: their callbacks
    // take it.
    StopEverything();
    m_statusLock.Destroy();
}

void CTQDownloadSession::OnStatus(const SessionStatus& status)
{
    // The whole report is copied under the lock, so that GetStatus() does not return a mixture of
    // two reports.
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    m_statusSnapshot = status;
}

bool CTQDownloadSession::ApplySettings()
{
    // The identity reaches the report only here, so SetReportInfo() has to come before Load().
    if (m_identitySet)
        m_report.SetIdentity(m_productCode, m_version, m_locale);
    Tarvolin::Mutex::ScopedLock hold(m_switchLock);
    // A destination given in the configuration overrides whatever path choice came with it.
    if (!m_config.m_destination.empty())
        m_config.m_pathChoice = 0;
    return true;
}

void CTQDownloadSession::OnComplete()
{
    // The session's own event and callback come before the base call, which may find all sessions
    // complete and set off the manager's signals. The worker holds the sessions lock during all of
    // this.
    if (REvent* event = m_completedEvent.load())
        Tarvolin::Event::Set(event);
    if (SessionCompletedCallback callback = m_completedCallback.load())
        callback(m_handle.load(), m_user.load());
    CDownloadSession::OnComplete();
}

void CTQDownloadSession::OnFinished(std::int32_t result)
{
    // After an error that was not a requested stop, the status is pushed once more before the
    // result is signalled to those waiting for it.
    if (m_stop.load() == 0 && m_errorCode.load() != 0) {
        if (BTSession* engine = m_engine.load())
            engine->PushStatus();
    }
    if (REvent* event = m_resultEvent.load())
        Tarvolin::Event::Set(event);
    // The thread still counts as running here, so the callback must not destroy the session: the
    // destructor would wait for the very thread it is on.
    if (SessionResultCallback callback = m_resultCallback.load())
        callback(m_handle.load(), result, m_user.load());
}

void CTQDownloadSession::SetReportInfo(const char* productCode, const char* version, const char* locale)
{
    auto text = [](const char* value, const char* fallback) {
        // Null and empty values both take the fallback, so a null version is reported as "-1".
        return value == nullptr || value[0] == '\0' ? std::string(fallback) : std::string(value);
    };
    m_identitySet = true;
    m_productCode = text(productCode, "RAKEN");
    m_version = text(version, "-1");
    m_locale = text(locale, "Unknown");
}

void CTQDownloadSession::GetStatus(SessionStatus* status)
{
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    *status = m_statusSnapshot;
}

std::int32_t CTQDownloadSession::GetStatusState()
{
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    return m_statusSnapshot.state;
}

void CTQDownloadSession::SetCallbacks(DownloadSessionHandle* handle, REvent* completedEvent,
                                      SessionCompletedCallback completed, REvent* resultEvent,
                                      SessionResultCallback result, void* user)
{
    // Events and callbacks may be null; OnComplete() and OnFinished() skip those that are.
    m_completedEvent.store(completedEvent);
    m_completedCallback.store(completed);
    m_resultEvent.store(resultEvent);
    m_resultCallback.store(result);
    m_user.store(user);
    m_handle.store(handle);
}

} // namespace Tarvolin::Downloader
