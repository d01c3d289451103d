// A download session: one torrent being downloaded and shared. It loads the
// torrent file, keeps its own copy of the configuration and runs an engine
// (BTSession) on a thread of its own, making a new engine whenever the
// previous one asks to be rebuilt after a verification error. It is the
// engine's partner: status, log lines, completion, path questions and the
// UPnP port mapping's start and stop arrive here and go on to the manager
// and, in the installer's variant (CTQDownloadSession), to the installer's
// events and callbacks.
//
// Threads and locks: the session thread runs the engine; the manager's
// worker looks at the restarting byte and the engine under the restart
// lock; the facade's pause switches are written under the switch lock
// (never held while the engine's tick runs; the manager's teardown takes
// it inside the sessions lock, never the other way round); the engine's
// status callback and the facade's status snapshot meet under the status
// lock. The UPnP worker maps the port on its own thread and watches the
// UPnP-cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/ReportParameter.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/TQBitTorrent.h"
#include "Downloader/Source/btsession/BTSession.h"
#include "Shared/UPNP/NetworkConfig.h"
#include "System/Event.h"
#include "System/Mutex.h"
#include "System/Thread.h"

namespace Tarvolin::Downloader {

class CDownloadManager;

// The UPnP callback's port that stops the mapping.
inline constexpr std::uint32_t k_upnpStopPort = 0xFFFFFFFFu;
// How often a stop looks whether the UPnP worker has finished.
inline constexpr std::uint32_t k_upnpWorkerPollMs = 500;

// The results of a run.
enum SessionRunResult : std::int32_t {
    k_runFailed = 1,
    k_runComplete = 2,
    k_runStopped = 3,
    k_runFailedOther = 4,
};

class CDownloadSession {
public:
    explicit CDownloadSession(CDownloadManager* manager);
    virtual ~CDownloadSession();
    CDownloadSession(const CDownloadSession&) = delete;
    CDownloadSession& operator=(const CDownloadSession&) = delete;

    // ---- overridable steps ----
    // Reads and parses the torrent file; false for an empty path, a file
    // that cannot be read, or a torrent the parser refuses.
    virtual bool LoadTorrent(const char* path);
    virtual void OnStatus(const SessionStatus& status);
    virtual void OnLog(const char* text);
    virtual bool ApplySettings();
    virtual void OnRestart();
    virtual void OnComplete();
    virtual void OnRunFailed();
    virtual void OnFinished(std::int32_t result);
    // The engine's download mode (0 normal, 1 background, 2 fast).
    virtual std::int32_t GetMode();

    // LoadTorrent, then the handle's configuration copied in and
    // ApplySettings.
    bool Load(const char* path, const DownloadSessionHandle& handle);

    // The index and label switches the manager hands out at its start; with
    // switch 1 the label is "[index + 1] " and a current engine takes it.
    void SetIndex(std::int32_t index, bool label1, bool label2);
    std::int32_t GetIndex() const { return m_index.load(); }
    std::string GetLabel();

    void SetRestarting(std::uint8_t restarting);
    bool IsRestarting();
    Tarvolin::Mutex& GetRestartLock() { return m_restartLock; }
    void Wake();

    // The session thread's body: waits for the wake event, then runs unless
    // told to stop before; the result (2 when it never ran).
    std::int32_t ThreadMain();
    // One run: an engine made, initialised and run, rebuilt after a
    // verification error when the configuration allows it; then the UPnP
    // and report steps. The engine stays until the manager tears it down.
    std::int32_t Run();

    // Called by the manager's worker (under the sessions lock): OnComplete
    // once the engine has reported the completed download; whether it did.
    bool DeliverCompletion();

    // The stop of the manager: stop flag and UPnP-cancel flag, then the wake.
    void RequestStop();
    bool IsStopRequested() const { return m_stop.load() != 0; }
    bool IsThreadRunning() const { return m_threadRunning.load() != 0; }
    // The manager marks the thread running before it creates it, and ended
    // when the creation failed.
    void MarkThreadStarting() { m_threadRunning.store(1); }
    void MarkThreadEnded() { m_threadRunning.store(0); }

    // The engine (null before the first run and after destruction).
    BTSession* GetEngine() const { return m_engine.load(); }
    bool HasEngine() const { return m_engine.load() != nullptr; }
    // The manager's shutdown: the engine's parts released, the object kept;
    // from then on the facade's switches stay in the session.
    void TeardownEngine();
    // The engine object deleted (after its teardown).
    void DeleteEngine();

    // ---- the facade's switches ----
    // The download-paused and reduced-mode bytes go into the engine's own
    // configuration while an engine runs, and into the session's copy
    // (which the next engine starts from) in every case.
    void SetDownloadPaused(std::uint8_t paused);
    void SetReducedMode(std::uint8_t reduced);
    std::uint8_t GetDownloadPaused();
    std::uint8_t GetReducedMode();
    // Asks a running engine's tracker for peers at the next tick (a resumed
    // download needs the seeds that its pause let go). Nothing once the
    // engine's teardown has begun.
    void RequestAnnounce();
    void SetConnected(std::uint8_t connected) { m_connected.store(connected); }
    std::uint8_t GetConnected() const { return m_connected.load(); }
    // Options written before the engine first reports, under the switch
    // lock (the session thread copies the configuration under it).
    void EditConfig(const std::function<void(CSessionConfig&)>& edit);
    // A copy of the session's configuration.
    CSessionConfig GetConfig();
    void SetTorrentPath(const std::string& path);
    std::string GetTorrentPath();
    const TorrentMetainfo& GetMetainfo() const { return m_meta; }

    // ---- what a run left ----
    std::int32_t GetErrorCode() const { return m_errorCode.load(); }
    std::int64_t GetErrorDetail() const { return m_errorDetail.load(); }
    bool RunFailed() const { return m_runFailed.load() != 0; }
    CReportParameter& Report() { return m_report; }
    Tarvolin::UPNP::CNetworkConfig& NetworkConfig() { return m_network; }
    std::uint32_t UPnPCancelFlag() const { return m_upnpCancel.load(); }
    // Engines made by the runs so far (a rebuild makes one more).
    std::uint32_t GetEnginesMade() const { return m_enginesMade.load(); }
    CDownloadManager* GetManager() const { return m_manager; }

    // ---- engine callbacks (the session is the user value) ----
    static void StatusCallback(const SessionStatus& status, void* user);
    static void LogCallback(const char* text, void* user);
    static bool ChooseFolderCallback(char* path, void* user);
    static bool ChooseFileCallback(char* path, void* user);
    static void PortNoticeCallback(std::uint32_t port, std::int32_t phase, void* user);
    static void UpnpCallback(const char* localAddress, std::uint32_t port, void* user);

    // The UPnP control: port k_upnpStopPort stops the worker (true);
    // another port starts it unless UPnP is off (whether it started).
    bool ControlUPnP(const char* localAddress, std::uint32_t port);

    // Steps of a run around its engines: the flags cleared for a new
    // engine; the old engine's mapping undone at a rebuild; at the end, the
    // worker waited for, the report's UPnP and device fields, the mapping
    // undone.
    void PrepareForEngine();
    void UndoMappingForRebuild(std::int32_t upnpSetting);
    void FinishUPnP(std::int32_t upnpSetting);
    bool HasUPnPWorker();

protected:
    void NotifyStatus(const SessionStatus& status);
    // What a destructor does first: a session freed while its thread still
    // runs would be reached again by that thread, so it is told to stop and
    // waited for; then the UPnP worker and the engine go.
    void StopEverything();
    void StopUPnPWorker();
    static std::int32_t UPnPWorkerMain(void* session);
    void MakeEngine();
    void PublishSwitches();

    TorrentMetainfo m_meta;
    CSessionConfig m_config;
    OverrideMap m_overrides;
    std::atomic<BTSession*> m_engine{nullptr};
    Tarvolin::UPNP::CNetworkConfig m_network;
    CReportParameter m_report;
    std::atomic<std::uint8_t> m_stop{0};
    std::atomic<std::uint32_t> m_upnpCancel{0};
    std::atomic<std::uint8_t> m_runFailed{0};
    std::atomic<std::uint8_t> m_downloadActive{1};
    std::atomic<std::uint8_t> m_connected{1};
    std::int32_t m_pathMemoryMode = 0;
    CDownloadManager* m_manager;
    std::atomic<std::int32_t> m_index{-1};
    std::string m_label;
    std::atomic<std::int32_t> m_errorCode{0};
    std::atomic<std::int64_t> m_errorDetail{0};
    REvent m_wake;
    std::atomic<std::uint8_t> m_threadRunning{0};
    std::string m_upnpAddress;
    std::uint32_t m_upnpPort = 0;
    std::uint8_t m_restarting = 0;
    Tarvolin::Mutex m_restartLock;
    std::atomic<std::uint8_t> m_doneNotified{0};
    std::atomic<std::uint8_t> m_completionPending{0};
    std::atomic<bool> m_label1{true};
    std::atomic<bool> m_label2{true};
    std::string m_torrentPath;
    // The configuration's UPnP setting, for the UPnP control and worker.
    std::atomic<std::int32_t> m_upnpSetting{10};
    std::atomic<std::uint32_t> m_upnpWorkerFinished{1};
    Tarvolin::Thread::Handle m_upnpThread = nullptr;
    Tarvolin::Mutex m_upnpLock;

    // The switches of the facade and whether the current engine takes them
    // (only once it has initialised: it copies the configuration then).
    Tarvolin::Mutex m_switchLock;
    bool m_engineTakesSwitches = false;
    std::atomic<std::uint32_t> m_enginesMade{0};
    Tarvolin::Mutex m_labelLock;
};

class CTQDownloadSession : public CDownloadSession {
public:
    explicit CTQDownloadSession(CDownloadManager* manager);
    ~CTQDownloadSession() override;

    void OnStatus(const SessionStatus& status) override;
    bool ApplySettings() override;
    void OnComplete() override;
    void OnFinished(std::int32_t result) override;

    void SetReportInfo(const char* productCode, const char* version, const char* locale);
    bool IsIdentitySet() const { return m_identitySet; }
    const std::string& GetProductCode() const { return m_productCode; }
    const std::string& GetVersion() const { return m_version; }
    const std::string& GetLocale() const { return m_locale; }

    // A copy of the last status the engine reported.
    void GetStatus(SessionStatus* status);
    // The state of the last status only (0 before the engine reported).
    std::int32_t GetStatusState();

    void SetCallbacks(DownloadSessionHandle* handle, REvent* completedEvent, SessionCompletedCallback completed,
                      REvent* resultEvent, SessionResultCallback result, void* user);

private:
    Tarvolin::Mutex m_statusLock;
    SessionStatus m_statusSnapshot;
    std::atomic<REvent*> m_completedEvent{nullptr};
    std::atomic<SessionCompletedCallback> m_completedCallback{nullptr};
    std::atomic<REvent*> m_resultEvent{nullptr};
    std::atomic<SessionResultCallback> m_resultCallback{nullptr};
    std::atomic<void*> m_user{nullptr};
    std::atomic<DownloadSessionHandle*> m_handle{nullptr};
    bool m_identitySet = false;
    std::string m_productCode;
    std::string m_version;
    std::string m_locale;
};

} // namespace Tarvolin::Downloader
