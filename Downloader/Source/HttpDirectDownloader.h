// HTTP direct piece download: while the session's download rate is below a
// threshold, whole pieces are fetched from plain HTTP servers named by the
// torrent (and later by the tracker), one piece at a time, through the
// core's URL download. A server holds pieces as files named by the piece
// number, or, when the torrent's chunk length exceeds its piece length, as
// chunk files of several pieces read by byte range.
//
// The session's thread runs the tick, the choice and the hand-over to the
// piece storage wrapper; the URL download delivers the body on its own
// (main) thread. The two sides share one state record under its own lock:
// the body buffer, the piece being fetched, the piece-ready and forbidden
// bytes and the bytes received since the last tick. That record is held by
// a reference count, so a callback that outlives the downloader (whose
// destructor waits at most 20 s) finds it stopped, never freed. Received
// bytes reach the session's rate and progress measures on the session's
// thread, at the next tick, so that those measures are only ever touched
// there.
//
// Only servers whose address begins with "http://" or "https://" are used:
// the addresses come from the torrent and from trackers, and the URL
// download must not be steered to anything else.
//
// A body larger than its piece is refused as it arrives; a body that ends
// shorter than its piece is a failed download. HTTP status 403 switches the
// HTTP direct download off for the rest of the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/RateMeasure.h"
#include "System/Mutex.h"
#include "System/Net/URLDownload.h"

namespace Tarvolin::Downloader {

class CSessionConfig;
class PiecePicker;
class StorageWrapper;

// Bytes from one server after which the next piece may come from another.
inline constexpr std::int64_t k_serverRotationBytes = 4000000;
// The ceiling that stands for none.
inline constexpr std::uint32_t k_noCeiling = 0x7FFFFFFFu;
// How long the destructor waits for callbacks still alive.
inline constexpr std::uint32_t k_httpDirectStopWaitMs = 20000;
// The characters of the random query after a failed check.
inline constexpr const char* k_randomQueryCharacters = "abcdefghijklmnopqrstuvwxyz1234567890";

// Whether a server address may be used: it begins with "http://" or
// "https://" (without regard to case) and has something after the scheme.
bool IsUsableServerURL(const std::string& url);

// What the HTTP direct download needs of its session. Called on the
// session's thread only.
class HttpDirectSession {
public:
    virtual ~HttpDirectSession() = default;

    virtual bool IsStopRequested() const = 0;
    // The session's download rate, whole bytes per second.
    virtual std::uint32_t GetDownloadRate() = 0;
    // The running mode (2 is the fast mode).
    virtual std::int32_t GetCurrentMode() const = 0;
    // The engine's configuration (the cookie for the servers).
    virtual const CSessionConfig& GetSessionConfig() const = 0;
    // One line of the session's logger ("peer.log").
    virtual void WriteSessionLog(const std::string& line) = 0;
};

// The state shared by the downloader and its callbacks.
struct HttpDirectShared {
    Tarvolin::Mutex lock;
    bool stopping = false;
    bool pieceReady = false;
    bool forbidden = false;
    std::int32_t currentPiece = -1;
    std::uint32_t currentPieceSize = 0;
    std::string buffer;
    std::int64_t bytesFromServer = 0;
    // Received since the session's thread last fed its measures.
    std::uint64_t pendingBytes = 0;
    std::atomic<std::int32_t> activeCallbacks{0};

    ~HttpDirectShared() { lock.Destroy(); }
};

class PieceDownloadCallback : public Tarvolin::URL::DownloadCallback {
public:
    PieceDownloadCallback(std::shared_ptr<HttpDirectShared> shared, std::int32_t piece, std::uint32_t pieceSize,
                          bool autoDelete);
    ~PieceDownloadCallback() override;
    PieceDownloadCallback(const PieceDownloadCallback&) = delete;
    PieceDownloadCallback& operator=(const PieceDownloadCallback&) = delete;

    bool WantsBody() override { return true; }
    Tarvolin::URL::ByteRange GetRange() override { return m_range; }
    Tarvolin::URL::Cookie GetCookie() override;
    bool OnData(const char* data, std::uint32_t length) override;
    void OnFinished(std::int32_t result) override;

    void SetCookie(const std::string& name, const std::string& value);
    void SetRange(std::int64_t first, std::int64_t last) { m_range = {first, last}; }

    std::int32_t GetPiece() const { return m_piece; }
    std::uint32_t GetBytesReceived() const { return m_bytesReceived; }

private:
    bool m_autoDelete;
    std::int32_t m_piece;
    std::uint32_t m_bytesReceived = 0;
    std::uint32_t m_pieceSize;
    std::shared_ptr<HttpDirectShared> m_shared;
    std::string m_cookieName;
    std::string m_cookieValue;
    Tarvolin::URL::ByteRange m_range;
};

// Also what the connection list shows of the HTTP direct download.
class HttpDirectDownloader : public HttpDirectStatistics {
public:
    // Servers whose address is not usable (IsUsableServerURL) are left out.
    HttpDirectDownloader(HttpDirectSession& session, StorageWrapper& wrapper, PiecePicker* picker,
                         RateMeasure& downloadRate, ProgressMeasure& progress, RateMeasure& fastDownloadRate,
                         double ratePeriod, std::uint32_t pieceLength, std::int64_t chunkLength,
                         std::uint32_t pieceCount, std::uint32_t threshold, const std::vector<ServerEntry>& servers);
    // Stops every callback from taking more data and waits up to 20 s for
    // the callbacks still alive.
    ~HttpDirectDownloader() override;
    HttpDirectDownloader(const HttpDirectDownloader&) = delete;
    HttpDirectDownloader& operator=(const HttpDirectDownloader&) = delete;

    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool IsEnabled() const { return m_enabled; }
    // One round of the session's tick.
    void Tick();
    bool IsForbidden() const;
    // The downloader's own rate, whole bytes per second (session thread).
    std::uint32_t GetRate();
    std::string GetCurrentServer() const;
    std::int64_t GetTotalBytes() const { return m_totalBytes.load(); }
    // Replaces the server list (unusable addresses left out).
    void SetServers(const std::vector<ServerEntry>& servers);
    std::vector<ServerEntry> GetServers() const;
    // Unless throttled: ceiling := rate, threshold := min(threshold, rate).
    void SetCeiling(std::uint32_t rate);
    // threshold := min(rate, ceiling); answers the new threshold.
    std::uint32_t SetThreshold(std::uint32_t rate);
    // Halves the ceiling (on) or puts the saved one back (off).
    void SetThrottled(bool throttled);

    std::uint32_t GetThreshold() const;
    std::uint32_t GetCeiling() const;
    bool IsThrottled() const;
    // The piece being fetched, -1 when idle.
    std::int32_t GetCurrentPiece() const;
    bool IsPieceReady() const;
    std::int32_t GetActiveCallbacks() const { return m_shared->activeCallbacks.load(); }
    // The state the callbacks share (tests look at it after the downloader
    // has gone).
    std::shared_ptr<HttpDirectShared> GetShared() const { return m_shared; }

    // The connection list's pseudo-connection: the own rate, the bytes
    // received and the current server.
    double GetDownloadRate() override { return GetRate(); }
    std::uint64_t GetDownloaded() override;
    std::string GetAddressText() override { return GetCurrentServer(); }

    // The steps of the tick (public for tests).
    void ChooseAndStart();
    void Start(std::int32_t piece, const std::string& serverURL);
    void Deliver();
    // The request URL and range for a piece from a server (no random query).
    void MakeRequest(std::int32_t piece, const std::string& serverURL, std::string* url, std::int64_t* first,
                     std::int64_t* last) const;
    // "?" and a random permutation of the 36 query characters.
    static std::string RandomQuery();

private:
    void FeedMeasures();

    HttpDirectSession& m_session;
    StorageWrapper& m_wrapper;
    PiecePicker* m_picker;
    RateMeasure& m_downloadRate;
    ProgressMeasure& m_progress;
    RateMeasure& m_fastDownloadRate;
    RateMeasure m_ownRate;
    std::uint32_t m_pieceLength;
    std::int64_t m_chunkLength;
    std::uint32_t m_pieceCount;

    bool m_enabled = false;
    std::atomic<std::int64_t> m_totalBytes{0};

    // Guards what the tracker's threads also set: the servers, the current
    // server, the threshold and the ceiling.
    mutable Tarvolin::Mutex m_settingsLock;
    std::vector<ServerEntry> m_servers;
    std::string m_currentServer;
    std::uint32_t m_threshold;
    std::uint32_t m_ceiling = k_noCeiling;
    std::uint32_t m_savedCeiling = k_noCeiling;
    bool m_throttled = false;

    std::shared_ptr<HttpDirectShared> m_shared;
};

namespace Internal {
// Another wait of the destructor (0 puts 20 s back), for tests.
void SetHttpDirectStopWait(std::uint32_t milliseconds);
} // namespace Internal

} // namespace Tarvolin::Downloader
