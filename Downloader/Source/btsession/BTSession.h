// The engine of one download: owns every part of a running torrent (the
// storage, the piece storage wrapper, the picker, the choker, the
// downloader, the connection manager, the tracker client, the HTTP direct
// piece download, the rate and progress measures and the local peer
// discovery) and the status record it reports.
//
// A download session makes one engine per attempt: Initialise, Run (on the
// session's thread, a 10 ms loop until the stop flag or an error stop) and
// Teardown. Between two ticks the run waits to be woken: when the network
// I/O thread hands a connection data (or a connection comes or goes), the
// connections' messages are handled at once rather than at the next tick. The connection layer must be running (NetStartup) while an
// engine is initialised and run.
//
// Locks: the tick lock is held around each tick and is shared with the
// streaming bridge's thread (StreamingRequest, ResetPicker); the peer-queue
// lock guards the peer queue and the initialised byte, and is shared with
// the manager's worker (ConnectQueuedPeers). The claim lock (process-wide)
// guards the single-instance claims of download paths.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/HttpDirectDownloader.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/TrackerClient.h"
#include "Downloader/Source/storage/TorrentStorage.h"
#include "Downloader/Source/storagewrapper/StorageWrapper.h"
#include "System/File/File.h"
#include "System/Mutex.h"

namespace Tarvolin::Downloader {

class Choker;
class CReportParameter;
class LocalPeerDiscovery;
struct LocalPeerEntry;
class PeerDownloader;
class PiecePicker;
class ProgressMeasure;
class RateMeasure;
class TorrentStorage;
struct InstanceMark;

// Reason codes the engine itself adds (the tracker client's and the
// wrapper's are in their headers).
inline constexpr std::int32_t k_reasonNoListenPort = 4;
inline constexpr std::int32_t k_reasonConnectedOff = 6;
inline constexpr std::int32_t k_reasonAltConnectedOff = 7;
inline constexpr std::int32_t k_reasonAltConnectedOn = 8;
inline constexpr std::int32_t k_reasonStalled = 15;
inline constexpr std::int32_t k_reasonLowDiskAtStart = 16;
inline constexpr std::int32_t k_reasonDiskPaused = 17;

// Error codes of the engine.
enum EngineError : std::int32_t {
    k_errorNone = 0,
    k_errorUnknownMode = 1,
    k_errorDiskSpace = 2,
    k_errorNoTracker = 3,
    k_errorStorage = 4,
    k_errorIo = 5,
    k_errorInstance = 6,
    k_errorForbidden = 7,
    // A flush or writeback start of the storage failed: the disk may not
    // hold what was downloaded (detail: the core's error code; the status
    // names the file). The files keep their ".part" names.
    k_errorFlush = 8,
    k_errorNoPath = 9,
};

// Status states.
enum EngineState : std::int32_t {
    k_engineNew = 0,
    k_engineInitialising = 1,
    k_engineChecking = 2,
    k_engineRunning = 3,
    k_engineComplete = 4,
    k_engineFailed = 5,
    k_engineRechecking = 6,
};

// The most peers waiting to be connected; the oldest goes when one more
// arrives (tracker replies and local peers both feed the queue).
inline constexpr std::size_t k_peerQueueLimit = 1000;

// The service type of the local peers.
inline constexpr const char* k_localPeerServiceType = "_tqdn._tcp";

// The registry keys of the engine.
inline constexpr const char* k_pathKeyPrefix = "Downloader\\";
inline constexpr const char* k_thresholdKey = "Tarvolin Downloader";

// The connection statistics of the status, in their order.
struct SessionConnectionStatistics {
    std::uint32_t outgoing = 0;
    std::uint32_t incoming = 0;
    std::uint32_t maxOutgoing = 0;
    std::uint32_t maxIncoming = 0;
    std::uint32_t incomingPublic = 0;
    std::uint32_t outgoingPublic = 0;
    std::uint32_t incomingPrivate = 0;
    std::uint32_t outgoingPrivate = 0;
    std::uint32_t maxIncomingPublic = 0;
    std::uint32_t maxOutgoingPublic = 0;
    std::uint32_t maxIncomingPrivate = 0;
    std::uint32_t maxOutgoingPrivate = 0;
    std::uint32_t connectionCount = 0;
    std::uint32_t snapshotZero = 0;
    std::uint32_t downloadCap = 0;
    std::uint32_t uploadCap = 0;
    std::uint32_t connectsStarted = 0;
    std::uint32_t movedToClosing = 0;
    std::uint32_t accepted = 0;
    std::uint32_t listenersOpened = 0;
    std::uint32_t connectsFailed = 0;
    std::uint32_t acceptsFailed = 0;
    std::uint32_t failedAnnounces = 0;
    std::uint32_t activeEntries = 0;
    std::uint32_t pendingConnects = 0;
    std::uint32_t closingEntries = 0;
    std::string description;
    std::uint32_t serial = 0;
};

struct SessionStatus {
    float percent = 0;
    std::uint8_t complete = 0;
    std::int32_t state = k_engineNew;
    std::int32_t limiterPermissive = 1;
    std::int32_t timeLeft = 0;
    std::uint32_t stallReferenceTime = 0;
    std::int32_t rateClass = 0;
    std::uint32_t referenceTime = 0;
    std::uint32_t finishTime = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t stallReferenceTotal = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t totalSize2 = 0;   // counted down by the wrapper: amount left
    std::uint64_t totalSize3 = 0;
    std::uint32_t downloadRate = 0;
    std::uint32_t uploadRate = 0;
    std::uint32_t maxUploadRate = 0;
    std::uint32_t maxDownloadRate = 0;
    std::string peerId;
    std::string baseFolder;
    std::string downloadLabel;
    std::string downloadFolder;
    std::string infoHash;
    std::uint32_t listenPort = 0;
    std::string localAddress;
    std::string trackerAddress;
    SessionConnectionStatistics connections;
    std::vector<PeerInfo> peers;
    std::uint32_t queuedPeers = 0;
    std::int32_t trackerCounters[6] = {0, 0, 0, 0, 0, 0};
    std::int32_t firstReason = 0;
    std::int32_t secondReason = 0;
    std::int32_t severity = 1;
    std::int32_t mode = 0;
    std::uint64_t peerDownloaded = 0;
    std::uint64_t localDownloaded = 0;
    std::uint64_t fastUploaded = 0;
    std::uint64_t fastDownloaded = 0;
    std::int32_t recheckPercent = 0;
    // Once the engine stopped on an error: its code (EngineError) and
    // detail, and for a storage failure the name on disk of the file it
    // concerns ("" otherwise).
    std::int32_t errorCode = 0;
    std::int64_t errorDetail = 0;
    std::string errorFile;
};

// The engine's clock: milliseconds of the core's monotonic clock unless a
// test puts its own in (64-bit, so that whole seconds follow from it).
// Null puts the core's back.
using EngineClock = std::uint64_t (*)();
void SetEngineClock(EngineClock clock);
std::uint32_t EngineMilliseconds();
std::uint32_t EngineSeconds();

// A notice of the streaming layer: kind 0 a block range was queued, 1 it
// was transferred over HTTP.
struct StreamRangeNotice {
    std::uint32_t kind = 0;
    Tarvolin::File::FileHandle handle = nullptr;
    std::uint64_t blockStart = 0;
    std::uint32_t blockLength = 0;
};

class BTSession : public PeerSession,
                  public TrackerSession,
                  public HttpDirectSession,
                  public PieceStorageSession {
public:
    using StatusCallback = void (*)(const SessionStatus& status, void* user);
    using LogCallback = void (*)(const char* text, void* user);
    // A path buffer of k_pathBufferSize bytes holding a proposal; true when
    // the user chose (the buffer holds the choice).
    using ChooseCallback = bool (*)(char* path, void* user);
    // phase 0 before listening, 1 after.
    using PortNoticeCallback = void (*)(std::uint32_t port, std::int32_t phase, void* user);
    // An empty address and port 0xFFFFFFFF stop the mapping.
    using UpnpCallback = void (*)(const char* localAddress, std::uint32_t port, void* user);

    static constexpr std::size_t k_pathBufferSize = 1025;

    BTSession(StatusCallback status, LogCallback log, ChooseCallback chooseFolder, ChooseCallback chooseFile,
              std::int32_t pathMemoryMode, CReportParameter* report, PortNoticeCallback portNotice,
              UpnpCallback upnp, void* user);
    ~BTSession() override;
    BTSession(const BTSession&) = delete;
    BTSession& operator=(const BTSession&) = delete;

    // 0 success; 1 failure (error code set); 2 or 3 stopped during the
    // wrapper's check (2 when nothing is left to download).
    std::int32_t Initialise(const CSessionConfig& config, std::atomic<std::uint8_t>* stop,
                            std::atomic<std::uint8_t>* downloadActive, std::atomic<std::uint8_t>* connected,
                            const TorrentMetainfo& meta, const OverrideMap* overrides, std::int32_t mode,
                            const char* torrentPath);
    // 2 when the download completed, else 3 (stopped) or 1 (error stop).
    std::int32_t Run();
    void Tick();
    void Teardown();

    void CheckDiskSpace() override;
    bool HasEnoughDiskSpace();
    void AddReason(std::int32_t code) override;
    void RemoveReason(std::int32_t code) override;
    bool HasReason(std::int32_t code);
    std::vector<std::int32_t> GetReasons();
    std::int32_t ReasonSeverity();
    bool IsStalled();

    void ConnectQueuedPeers();
    void QueuePeer(const std::string& address, std::uint32_t port, bool front);
    std::vector<PeerAddress> GetPeerQueue();
    void StreamingRequest(const StreamRangeNotice& notice);
    void ResetPicker();
    void FillReportTotals();

    void PushStatus() override;
    void Log(const char* text);
    void FileLog(std::int32_t channel, const char* fileName, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // Local peers.
    bool RegisterLocalPeer();
    static void AddRemoveLocalPeer(const LocalPeerEntry& entry, const std::string& host, std::uint16_t port,
                                   bool added, void* user);
    void LocalPeerChanged(const std::string& serviceName, const std::string& host, std::uint16_t port, bool added);
    std::string LocalServiceName() const;

    // ---- accessors ----
    const SessionStatus& GetStatus() const { return m_status; }
    std::int32_t GetErrorCode() const { return m_errorCode; }
    std::int64_t GetErrorDetail() const { return m_errorDetail; }
    bool IsInitialised() const { return m_initialised; }
    std::uint32_t GetTorrentId() const { return m_torrentId; }
    std::uint32_t GetListeningPort() const { return m_listenPort; }
    std::int32_t GetState() const override { return m_state.load(); }
    std::string GetDownloadPath() const { return m_downloadPath; }
    std::string GetDownloadFolder() const { return m_downloadFolder; }
    std::uint32_t GetDirectThreshold() const { return m_threshold; }
    std::uint64_t GetStreamedBytes() const { return m_streamedBytes; }
    std::uint32_t GetHoldOffLength() const { return m_holdOffLength; }
    const std::vector<StorageFileEntry>& GetFileEntries() const { return m_fileEntries; }
    StorageWrapper* GetWrapper() { return m_wrapper.get(); }
    TorrentStorage* GetStorage() { return m_storage.get(); }
    PiecePicker* GetPicker() { return m_picker.get(); }
    ConnectionManager* GetConnectionManager() { return m_manager.get(); }
    TrackerClient* GetTrackerClient() { return m_tracker.get(); }
    LocalPeerDiscovery* GetLocalDiscovery() { return m_discovery.get(); }
    Tarvolin::Mutex& GetTickLock() { return m_tickLock; }
    bool IsStopFlagSet() const { return m_stop != nullptr && m_stop->load() != 0; }
    void SetLabel(const std::string& name) { m_name = name; }
    const std::string& GetLoggerPath() const { return m_logger.GetPath(); }
    void SetLabelledFolder(bool labelled) { m_labelled = labelled; }

    // For the download session and its manager (any thread).
    // The facade's pause switches in the engine's own configuration, under
    // the tick lock (the tick and the peer wire read them there).
    void SetTransferSwitches(std::uint8_t downloadPaused, std::uint8_t reducedMode);
    std::uint8_t GetDownloadPausedSwitch();
    std::uint8_t GetReducedModeSwitch();
    // The connection layer's pending connects as of the last status refresh.
    std::uint32_t GetPendingConnects();
    // Initialised and not torn down (the manager's worker connects peers
    // only then).
    bool IsReadyForPeers();

    // ---- PeerSession ----
    bool IsStopRequested() const override { return IsStopFlagSet(); }
    bool LocalPeersChanged() const override { return m_localPeersChanged.load(); }
    bool IsPeerByDNSSD(const std::string& peerId) override;
    void OnPeerInterested() override;
    bool DropsSeeds() const override { return m_config.m_dropSeeds != 0; }
    bool AreTransfersPaused() const override { return m_config.m_downloadPaused != 0; }
    bool IsDiskPaused() const override { return m_diskPaused.load(); }
    std::uint32_t GetDownloadRate() override;
    // The download rate of the last status refresh (any thread).
    std::uint32_t GetPublishedDownloadRate() const { return m_publishedRate.load(); }
    bool AllowsRotation() const override { return m_config.AllowsRotation(); }
    std::uint32_t GetQueuedPeerCount() override;
    bool IsAddressFiltered(std::uint32_t address) override;
    bool IsConnectedSwitchOn() const override { return m_connected == nullptr || m_connected->load() != 0; }
    bool HasFinished() const override { return m_finished.load(); }
    bool IsCompleted() const override { return m_completed.load(); }
    std::int32_t GetWarmUpState() const override { return m_warmUp.load(); }
    std::int32_t GetCurrentMode() const override { return m_currentMode; }
    void Log(const std::string& text) override { m_logger.Write(text); }
    bool IsLogging() const override { return m_logger.IsOn(); }
    // Any thread: the run handles the connections' messages without waiting
    // for its next tick.
    void WakeUp() override;

    // ---- TrackerSession ----
    const std::uint8_t* GetInfoHash() const override { return m_infoHash; }
    std::string GetPeerId() const override;
    std::string GetTrackerKey() const override;
    void RenewPeerId() override;
    std::uint32_t GetListenPort() const override { return m_listenPort; }
    TrackerAnnounceFigures GetAnnounceFigures() override;
    void ResetAnnouncePeaks() override;
    void SetErrorStop() override { m_errorStop.store(1); }
    void ResetCompletionAnnounceMarks(bool completedAnnounce) override;
    void SendLog(const std::string& text) override { Log(text.c_str()); }
    void WriteSessionLog(const std::string& line) override { m_logger.Write(line); }
    void QueuePeers(const std::vector<PeerAddress>& peers) override;
    void SetTrackerReportedAddress(const std::string& address) override;
    bool IsThresholdLoaded() const override { return m_thresholdLoaded; }
    void SetDirectThreshold(std::uint32_t threshold) override { m_threshold = threshold; }
    HttpDirectDownloader* GetHttpDirectDownloader() override { return m_direct.get(); }

    // ---- HttpDirectSession ----
    const CSessionConfig& GetSessionConfig() const override { return m_config; }

    // ---- PieceStorageSession ----
    void SetPieceCount(std::uint32_t) override {}
    void SetState(std::int32_t state) override;
    void SetRecheckPercent(std::int32_t percent) override { m_status.recheckPercent = percent; }
    void SetAmountLeft(std::int64_t amountLeft) override;
    void SetProgressPercent(float percent) override { m_status.percent = percent; }
    void AddPieceEvent(std::int32_t) override {}
    void Complete() override;
    void Finished() override;
    void DataLost(std::int64_t bytes) override;
    void PieceLost(std::uint32_t piece) override;
    void FileLog(const char* text) override;
    bool RestartsOnBrokenPieces() const override { return m_config.m_restartOnBrokenPieces != 0; }
    bool IsTestMode() const override { return m_config.m_testMode != 0; }
    std::string GetLogFolder() const override;

private:
    std::int32_t Fail(std::int32_t code, const char* message);
    bool ChooseDestination(const TorrentMetainfo& meta);
    void BuildFileList(const TorrentMetainfo& meta);
    void RefreshStatus(std::uint32_t now);
    void AdaptThreshold(std::uint32_t now);
    void UpdateReasonsInStatus();
    void ErrorStop(std::int32_t code, std::int64_t detail, const std::string& message);
    // The tick's connection step: every connection's processing, and the
    // storage's problems it stopped on. False when the engine stopped on an
    // error (the tick ends there).
    bool ProcessConnections();
    // Stops the engine when a flush or writeback start of the storage
    // failed (error k_errorFlush, the file named in the status); whether it
    // did.
    bool StopOnFlushFailure();
    // Waits up to the time for a wake-up; whether one came.
    bool WaitForWakeUp(std::uint32_t milliseconds);
    std::vector<std::uint32_t> StreamingWorkList(std::uint32_t kind, const std::vector<std::uint32_t>& pieces);

    // Callbacks.
    StatusCallback m_statusCallback;
    LogCallback m_logCallback;
    ChooseCallback m_chooseFolder;
    ChooseCallback m_chooseFile;
    PortNoticeCallback m_portNotice;
    UpnpCallback m_upnp;
    void* m_user;

    SessionStatus m_status;
    Tarvolin::Mutex m_reasonLock;
    std::vector<std::int32_t> m_reasons;

    std::atomic<bool> m_completed{false};
    std::atomic<std::uint8_t> m_errorStop{0};
    std::int32_t m_runResult = 3;
    std::atomic<std::uint8_t>* m_stop = nullptr;
    std::atomic<std::uint8_t>* m_downloadActive = nullptr;
    std::atomic<std::uint8_t>* m_connected = nullptr;
    std::atomic<std::uint8_t> m_ownStop{0};

    std::uint64_t m_totalSize = 0;
    mutable Tarvolin::Mutex m_idLock;
    std::string m_peerId;
    std::string m_trackerKey;
    std::string m_peerIdBase;
    std::string m_localAddress;
    std::uint8_t m_infoHash[20] = {};
    std::string m_infoHashText;
    std::uint32_t m_torrentId = 0;
    std::uint32_t m_listenPort = 0;
    SessionLogger m_logger;
    std::int32_t m_errorCode = 0;
    std::int64_t m_errorDetail = 0;
    std::atomic<bool> m_finished{false};
    bool m_completedEventSent = false;
    std::atomic<bool> m_completionMarkA{false};
    std::atomic<bool> m_completionMarkB{false};
    CSessionConfig m_config;
    TorrentMetainfo m_meta;
    std::vector<StorageFileEntry> m_fileEntries;

    // Owned parts, destroyed in the teardown's order.
    std::unique_ptr<TorrentStorage> m_storage;
    std::unique_ptr<StorageWrapper> m_wrapper;
    std::unique_ptr<StorageWrapperPieces> m_pieces;
    std::unique_ptr<Choker> m_choker;
    std::unique_ptr<RateMeasure> m_upMeasure;
    std::unique_ptr<RateMeasure> m_downMeasure;
    std::unique_ptr<RateMeasure> m_peerDownMeasure;
    std::unique_ptr<RateMeasure> m_localDownMeasure;
    std::unique_ptr<RateMeasure> m_localUpMeasure;
    std::unique_ptr<RateMeasure> m_fastUpMeasure;
    std::unique_ptr<RateMeasure> m_fastDownMeasure;
    std::unique_ptr<ProgressMeasure> m_progress;
    std::unique_ptr<PiecePicker> m_picker;
    std::unique_ptr<HttpDirectDownloader> m_direct;
    std::unique_ptr<PeerDownloader> m_downloader;
    std::unique_ptr<ConnectionManager> m_manager;
    std::unique_ptr<ConnectionManagerCounts> m_counts;
    std::unique_ptr<TrackerClient> m_tracker;
    std::uint64_t m_downloadedTotal = 0;

    std::vector<Sha1Digest> m_digests;
    Tarvolin::Mutex m_queueLock;
    // Each peer with the number of its arrival (the oldest goes first when
    // the queue is full, wherever it stands).
    std::deque<std::pair<std::uint64_t, PeerAddress>> m_peerQueue;
    std::uint64_t m_peerArrivals = 0;

    std::atomic<std::int32_t> m_warmUp{2};
    std::atomic<std::int32_t> m_state{k_engineNew};
    std::uint32_t m_nextAnnounce = 0;
    std::uint32_t m_nextStatus = 0;
    std::atomic<bool> m_noInternetPeerFlagged{false};
    // The download rate as of the last status refresh, for other threads.
    std::atomic<std::uint32_t> m_publishedRate{0};
    bool m_downloadAutoEnabled = false;
    std::atomic<std::uint32_t> m_threshold{5000};
    bool m_thresholdLoaded = false;
    InstanceMark* m_claim = nullptr;
    std::int32_t m_pathMemoryMode;
    std::string m_diskSpacePath;
    std::atomic<bool> m_diskPaused{false};
    // The last answer of the volume to the free-space question.
    struct FreeSpaceReading {
        bool known = false;
        std::uint64_t bytes = 0;
        std::uint64_t written = 0;  // the storage's bytes written then
        std::chrono::steady_clock::time_point time{};
    } m_freeSpace;
    std::int32_t m_currentMode = 0;
    std::int32_t m_requestedMode = 0;
    const OverrideMap* m_overrides = nullptr;
    std::unique_ptr<LocalPeerDiscovery> m_discovery;
    std::uint32_t m_registrationTime = 0;
    std::atomic<bool> m_localPeersChanged{false};
    Tarvolin::Mutex m_localPeerLock;
    std::map<std::string, std::uint8_t> m_localPeers;
    std::string m_downloadFolder;
    std::string m_downloadPath;
    std::string m_destination;
    std::string m_name;
    bool m_initialised = false;
    CReportParameter* m_report;
    Tarvolin::Mutex m_tickLock;
    std::atomic<std::uint64_t> m_streamedBytes{0};
    bool m_labelled = false;
    std::uint32_t m_holdOffLength = 0;
    std::uint32_t m_holdOffStart = 0;
    bool m_streamingBridge = false;
    Tarvolin::Mutex m_statusLock;
    // Wake-ups of the run between ticks (a leaf lock: nothing else is taken
    // while it is held).
    std::mutex m_wakeLock;
    std::condition_variable m_wakeSignal;
    bool m_wakePending = false;

    // The adaptive threshold's samples (the engine's own).
    struct ThresholdSamples {
        bool started = false;
        bool full = false;
        std::uint64_t mean = 0;
        std::uint64_t deviation = 0;
        std::uint64_t sum = 0;
        std::uint32_t index = 0;
        std::uint32_t samples[10] = {};
        std::uint32_t lastTime = 0;
    } m_samples;
    // The last piece of each kind of streaming notice (-1 none yet).
    std::int64_t m_lastStreamPiece[2] = {-1, -1};

public:
    // For tests.
    const ThresholdSamples& GetThresholdSamples() const { return m_samples; }
};

// The single-instance claims of download paths.
Tarvolin::Mutex& ClaimLock();

// The standard deviation of ten samples around their mean, in 64-bit
// integers without overflow (each squared difference divided by 10 before
// it is added).
std::uint64_t SampleDeviation(const std::uint32_t samples[10], std::uint64_t mean);

// The local peer's service name: "TQDN", the torrent id, "-" and the Base64
// of the printable peer id.
std::string MakeLocalServiceName(std::uint32_t torrentId, const std::string& peerId);
// Decodes a service name: false when it is not one of ours.
bool DecodeLocalServiceName(const std::string& name, std::uint32_t* torrentId, std::string* printablePeerId);

} // namespace Tarvolin::Downloader
