// The tracker client of a download: announces the download to an HTTP
// tracker when it starts, at intervals that follow the number of connected
// peers, when it completes and when it stops, and hands what the tracker
// answers to the engine: peers to connect to, HTTP piece servers with a
// threshold for direct piece download, the address the tracker sees, and
// failure and warning texts as reason codes and log lines.
//
// Each announce runs on a detached thread of its own; a new announce
// cancels a running one. The fetch is a blocking GET over the downloader's
// HTTP client, and only one tracker fetch runs at a time in the whole
// process (the fetch lock). A fetch gives up after k_trackerFetchLimitMs of
// wall-clock time, so a tracker that accepts and never answers cannot hold
// the fetch lock that every engine's announces wait behind; an announce
// waiting for the fetch lock gives up when it is cancelled.
//
// What a reply may do is bounded: at most k_maximumPeersPerReply peers are
// queued from one reply, peers with port 0 or the address 0.0.0.0, the
// broadcast address or a multicast address are skipped, and HTTP piece
// servers are taken only with an "http://" or "https://" address (the HTTP
// direct download checks that).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Http-get/HttpGet.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "System/Mutex.h"

namespace Tarvolin::Downloader {

class ConnectionManager;
class CSessionConfig;
class HttpDirectDownloader;

// Reason codes the tracker client adds and removes.
inline constexpr std::int32_t k_reasonNoInternetPeer = 1;      // also the tracker's failure code 201
inline constexpr std::int32_t k_reasonTrackerUnreachable = 2;
inline constexpr std::int32_t k_reasonTrackerBadData = 11;
inline constexpr std::int32_t k_reasonRefused = 12;            // 404, or the tracker refused the download
inline constexpr std::int32_t k_reasonTrackerGone = 13;        // 410
inline constexpr std::int32_t k_reasonTrackerBadRequest = 14;  // 400

// Announce events.
enum TrackerEvent : std::int32_t {
    k_trackerEventRegular = 0,
    k_trackerEventStarted = 1,
    k_trackerEventCompleted = 2,
    k_trackerEventStopped = 3,
};

inline constexpr std::uint32_t k_trackerInitialInterval = 60000;
inline constexpr std::uint32_t k_trackerMinimumInterval = 60000;
inline constexpr std::uint32_t k_trackerCeiling = 600000;
inline constexpr std::uint32_t k_trackerBackgroundCeiling = 1500000;
inline constexpr std::uint32_t k_trackerCompletedMaximum = 300000;
inline constexpr std::uint32_t k_trackerUnit = 30000;
inline constexpr std::uint32_t k_trackerBackgroundUnit = 60000;
inline constexpr std::uint32_t k_trackerRunningPush = 300000;
inline constexpr std::uint32_t k_trackerDelayedStart = 3000;
// A fetch gives up after this long, answered or not.
inline constexpr std::uint32_t k_trackerFetchLimitMs = 60000;
inline constexpr std::size_t k_maximumPeersPerReply = 200;
// The layout number of the "stats" parameter and how many numbers follow.
inline constexpr std::int32_t k_trackerStatsLayout = 3;
inline constexpr std::size_t k_trackerStatsCount = 15;

// A peer to connect to: dotted IPv4 address, port, peer id (empty from the
// compact form).
struct PeerAddress {
    std::string address;
    std::uint32_t port = 0;
    std::string peerId;

    bool operator==(const PeerAddress&) const = default;
};

// What one reply yields.
struct TrackerReply {
    bool bad = false;        // not a bencoded dictionary, or no "peers"
    bool failed = false;     // "failure reason" present
    std::string failureText;
    std::int32_t failureCode = 0;
    bool warned = false;     // "warning" present
    std::string warningText;
    std::int32_t warningCode = 0;
    std::vector<PeerAddress> peers;
    std::int32_t directThreshold = 0;
    std::vector<ServerEntry> directServers;  // url, begin and end only
    std::string externalAddress;
};

// Parses a reply body. Failed replies read nothing beyond the failure; a
// compact "peers" string whose length is not a multiple of 6 gives no peers.
void ParseTrackerReply(const std::uint8_t* body, std::size_t length, TrackerReply* reply);
inline void ParseTrackerReply(const std::string& body, TrackerReply* reply)
{
    ParseTrackerReply(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), reply);
}

// Whether a peer of a reply may be queued: a port in 1..65535 and a dotted
// IPv4 address that is not 0.0.0.0, 255.255.255.255 or multicast
// (224.0.0.0/4).
bool IsUsablePeer(const PeerAddress& peer);

// The numbers of one announce that come from the engine.
struct TrackerAnnounceFigures {
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    std::int64_t left = 0;
    // Bytes of the pieces the HTTP direct download handed over
    // (HttpDirectDownloader::GetTotalBytes); the URL carries the low 32 bits.
    std::int64_t httpDownloaded = 0;
    // The "stats" numbers in their order. The seventh (failed announces) is
    // the client's own count and is filled in by the client.
    std::int32_t stats[k_trackerStatsCount] = {};
    // No internet peer within 300 s ("&shroud=1").
    bool noInternetPeer = false;
};

// The timing sums of the completed fetches ("connectstats").
struct TrackerConnectStatistics {
    std::int32_t count = 0;
    std::uint64_t connectSum = 0;
    std::uint64_t connectSquares = 0;
    std::uint64_t transferSum = 0;
    std::uint64_t transferSquares = 0;
};

// What the client needs of its engine. Called from the announce threads as
// well as the session thread.
class TrackerSession {
public:
    virtual ~TrackerSession() = default;

    // The torrent's info hash, 20 bytes.
    virtual const std::uint8_t* GetInfoHash() const = 0;
    // The 20-byte peer id and the 8-character tracker key.
    virtual std::string GetPeerId() const = 0;
    virtual std::string GetTrackerKey() const = 0;
    // A new peer id and key (MakePeerId with the download folder), after
    // the tracker said the key did not match.
    virtual void RenewPeerId() = 0;
    virtual std::uint32_t GetListenPort() const = 0;
    virtual TrackerAnnounceFigures GetAnnounceFigures() = 0;
    // The since-the-last-announce peaks start again from the current counts.
    virtual void ResetAnnouncePeaks() = 0;
    virtual bool IsStopRequested() const = 0;
    virtual bool IsConnectedSwitchOn() const = 0;
    // Ends the engine's run (the error-stop byte).
    virtual void SetErrorStop() = 0;
    // The two completion-announce marks after a completed fetch: the second
    // is cleared, and the first too when the second was set and this was a
    // completed announce.
    virtual void ResetCompletionAnnounceMarks(bool completedAnnounce) = 0;
    virtual void AddReason(std::int32_t reason) = 0;
    virtual void RemoveReason(std::int32_t reason) = 0;
    // A text for the installer through the log callback.
    virtual void SendLog(const std::string& text) = 0;
    // One line of the session's logger ("peer.log").
    virtual void WriteSessionLog(const std::string& line) = 0;
    // Appends the peers to the back of the peer queue, under its lock.
    virtual void QueuePeers(const std::vector<PeerAddress>& peers) = 0;
    // The address the tracker saw for this peer.
    virtual void SetTrackerReportedAddress(const std::string& address) = 0;
    // The threshold loaded from the registry at start.
    virtual bool IsThresholdLoaded() const = 0;
    virtual void SetDirectThreshold(std::uint32_t threshold) = 0;
    // The engine's HTTP direct piece download (null while there is none).
    virtual HttpDirectDownloader* GetHttpDirectDownloader() = 0;
};

// The connection counts that drive the announce interval.
class TrackerConnectionCounts {
public:
    virtual ~TrackerConnectionCounts() = default;
    // Every connection.
    virtual std::uint32_t CountConnections() = 0;
    // Connections whose download side is interested.
    virtual std::uint32_t CountInterested() = 0;
};

// The counts of the session's connection manager.
class ConnectionManagerCounts : public TrackerConnectionCounts {
public:
    explicit ConnectionManagerCounts(ConnectionManager& manager) : m_manager(manager) {}
    std::uint32_t CountConnections() override;
    std::uint32_t CountInterested() override;

private:
    ConnectionManager& m_manager;
};

// The millisecond clock of the client (the core's 32-bit clock); tests put
// their own in. Null puts the core's back.
using TrackerClock = std::uint32_t (*)();
void SetTrackerClock(TrackerClock clock);
std::uint32_t TrackerMilliseconds();

class TrackerClient {
public:
    TrackerClient();
    // Cancels a running announce and waits until none runs.
    ~TrackerClient();
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    void SetTrackers(const std::vector<std::string>& trackers);
    std::vector<std::string> GetTrackers() const;

    // Records the engine, its configuration and the connection counts. The
    // first announce is due now, or 3000 ms from now with the configuration's
    // delayed-start switch.
    void Attach(TrackerSession* session, const CSessionConfig* config, TrackerConnectionCounts* counts);
    // Shuffles the list and takes its first entry; false for an empty list.
    bool ChooseTracker();
    // The next tick announces.
    void AnnounceNow();
    // The interval policy (only once started).
    void UpdateInterval(bool background, bool connected, bool completed);
    // Announces when the next announce time has come: started until a
    // started announce was made, regular after.
    void Tick();
    // Starts an announce thread; a running announce is cancelled first.
    void Announce(std::int32_t event);
    // Once started: waits for a running announce (500 ms, 2500 ms for a
    // completed one), announces stopped and waits up to 2500 ms for it.
    void Stop();

    std::string GetCurrentTracker() const;
    std::uint32_t GetInterval() const { return m_interval.load(); }
    std::uint32_t GetLastAnnounce() const { return m_lastAnnounce.load(); }
    std::uint32_t GetNextAnnounce() const { return m_nextAnnounce.load(); }
    bool IsStarted() const { return m_started.load() != 0; }
    bool IsReachable() const { return m_reachable.load() != 0; }
    std::int32_t GetRunning() const { return m_running.load(); }
    std::int32_t GetCurrentEvent() const { return m_currentEvent.load(); }
    TrackerConnectStatistics GetConnectStatistics() const;
    // Announces whose fetch failed or was cancelled.
    std::uint32_t GetFailedAnnounces() const { return m_failedAnnounces.load(); }
    // Waits of Stop that ended because their time was up while an announce
    // still ran (the limit, and each step of cancelling after it); a wait
    // that an announce's end ended does not count.
    std::uint32_t GetWaitsTimedOut() const { return m_waitsTimedOut.load(); }

    // The steps of an announce, also run directly by tests.
    // The announce URL for the tracker and event; the engine's peaks are
    // reset afterwards.
    std::string BuildAnnounceURL(const std::string& tracker, std::int32_t event);
    // The reply of a completed fetch.
    void HandleReply(std::int32_t event, std::int32_t status, const std::string& body);

private:
    static std::int32_t AnnounceThread(void* argument);
    // An announce thread is over (or never started): the running count
    // goes down and the waiters are told.
    void AnnounceEnded();
    void RunAnnounce(std::int32_t event);
    void AnnounceFailed(std::int32_t event, const std::string& url);
    void HandleFailure(const TrackerReply& reply);
    void KeyMismatch();
    void Wait(std::uint32_t limitMs);

    // Guards the tracker list, the current tracker and the statistics (the
    // client lock is held for a whole announce, so it cannot serve for them).
    mutable Tarvolin::Mutex m_dataLock;
    std::vector<std::string> m_trackers;
    std::string m_currentTracker;
    TrackerConnectStatistics m_statistics;

    TrackerSession* m_session = nullptr;
    const CSessionConfig* m_config = nullptr;
    TrackerConnectionCounts* m_counts = nullptr;

    // Held by the announce thread for its whole run.
    Tarvolin::Mutex m_lock;
    std::atomic<std::uint8_t> m_cancel{0};
    std::atomic<std::uint8_t> m_reachable{1};
    std::atomic<std::uint32_t> m_lastAnnounce{0};
    std::atomic<std::uint32_t> m_nextAnnounce{0};
    std::atomic<std::uint32_t> m_interval{k_trackerInitialInterval};
    std::atomic<std::int32_t> m_running{0};
    // An announce's end (the count's decrement) is told under m_endLock.
    std::mutex m_endLock;
    std::condition_variable m_ended;
    std::atomic<std::int32_t> m_currentEvent{0};
    std::atomic<std::uint8_t> m_started{0};
    std::atomic<std::uint32_t> m_failedAnnounces{0};
    std::atomic<std::uint32_t> m_waitsTimedOut{0};
};

// ---- the blocking fetch (one in flight in the process) -----------------------------

// Fetches the URL with the downloader's HTTP client, polling every 10 ms
// until it finishes or fails, the cancel flag is set or the fetch limit has
// passed. True when it finished (with the status and, for a 2xx status, the
// body); the connect time in milliseconds is handed out in both cases.
bool FetchTrackerURL(const std::string& url, const std::atomic<std::uint8_t>* cancel, HttpRequestEditor editor,
                     std::int32_t* status, std::string* body, std::uint32_t* connectMs);

// The request editor of an announce: every "&ip=TBD" becomes "&ip=" and the
// local IPv4 address of the connection to the tracker. It waits up to 2 s
// (less when the fetch is cancelled) for the connection to be established,
// since only then is its local address the real one.
void RewriteTrackerRequest(ConnHandle handle, char* request, std::uint32_t room);

// Whether the request of the URL fits the HTTP client's request buffer,
// with room for the address rewrite, and its host and path fit the client's
// buffers for them.
bool FitsTrackerRequest(const std::string& url);

// Takes the process-wide fetch lock, giving up when the cancel flag is set
// (checked every 10 ms). True when it is held.
bool LockTrackerFetch(const std::atomic<std::uint8_t>* cancel);
void UnlockTrackerFetch();

namespace Internal {
// Another fetch limit (0 puts k_trackerFetchLimitMs back), for tests.
void SetTrackerFetchLimit(std::uint32_t milliseconds);
std::uint32_t GetTrackerFetchLimit();
} // namespace Internal

} // namespace Tarvolin::Downloader
