/*
 * Fetches whole pieces over HTTP, one at a time, as a cycle driven by Tick. A tick feeds the
 * received byte count to the rate measures, hands a finished body to the storage wrapper, and,
 * when nothing is in flight and the session is slow enough, picks a piece and a server and starts
 * a download. The callback then fills the shared buffer and marks it ready, or frees the slot on
 * failure. The shared currentPiece is the gate: it stays set from the start of a download until
 * its delivery or failure, and only -1 lets the next one begin. Where both locks are held, the
 * settings lock is taken before the shared one.
 */
#include "Downloader/Source/HttpDirectDownloader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/PiecePicker.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/storagewrapper/StorageWrapper.h"
#include "System/String.h"
#include "System/Thread.h"

namespace Tarvolin::Downloader {

namespace {

using Lock = Tarvolin::Mutex::ScopedLock;

// One value for all downloaders in the process, read once by each destructor as it begins to wait.
std::atomic<std::uint32_t> s_stopWait{k_httpDirectStopWaitMs};

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return text.size() >= length && Tarvolin::String::EqualNoCaseN(text.c_str(), prefix, length);
}

// A uniform random permutation with the C library's generator.
template <typename T>
void Shuffle(std::vector<T>& items)
{
    // Item i trades places with one at a position from 0 to i, itself included, which is what
    // keeps the permutation uniform. Lists of zero or one item never enter the loop.
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(RandomBelow(static_cast<std::int32_t>(i + 1)));
        if (i != j)
            std::swap(items[i], items[j]);
    }
}

// Keeps the order of the input. The constructor and SetServers both pass their lists through here,
// so m_servers holds only entries that met the address rule.
std::vector<ServerEntry> UsableServers(const std::vector<ServerEntry>& servers)
{
    std::vector<ServerEntry> usable;
    for (const ServerEntry& server : servers)
        if (IsUsableServerURL(server.url))
            usable.push_back(server);
    return usable;
}

// Adds a slash only where the address lacks one: "a/b" and "a/b/" with number 7 both give "a/b/7".
std::string JoinNumber(const std::string& server, std::uint32_t number)
{
    std::string url = server;
    if (url.empty() || url.back() != '/')
        url += '/';
    return url + UIntToString(number);
}

} // namespace

namespace Internal {

void SetHttpDirectStopWait(std::uint32_t milliseconds)
{
    s_stopWait.store(milliseconds != 0 ? milliseconds : k_httpDirectStopWaitMs);
}

} // namespace Internal

bool IsUsableServerURL(const std::string& url)
{
    for (const char* scheme : {"http://", "https://"})
        if (StartsWithNoCase(url, scheme) && url.size() > std::strlen(scheme))
            return true;
    return false;
}

// ---- the callback -----------------------------------------------------------------------

PieceDownloadCallback::PieceDownloadCallback(std::shared_ptr<HttpDirectShared> shared, std::int32_t piece,
                                             std::uint32_t pieceSize, bool autoDelete)
    : m_autoDelete(autoDelete), m_piece(piece), m_pieceSize(pieceSize), m_shared(std::move(shared))
{
    // Counted from construction, before the download is even asked for, so the downloader's
    // destructor also waits for a callback whose first data has not arrived.
    m_shared->activeCallbacks.fetch_add(1);
}

PieceDownloadCallback::~PieceDownloadCallback()
{
    // The body runs before the members are destroyed, so m_shared still holds the record while the
    // count drops, even if this is its last reference.
    m_shared->activeCallbacks.fetch_sub(1);
}

Tarvolin::URL::Cookie PieceDownloadCallback::GetCookie()
{
    Tarvolin::URL::Cookie cookie;
    // A cookie with only a name or only a value is withheld; the default one is returned instead.
    if (!m_cookieName.empty() && !m_cookieValue.empty()) {
        cookie.name = m_cookieName.c_str();
        cookie.value = m_cookieValue.c_str();
    }
    return cookie;
}

void PieceDownloadCallback::SetCookie(const std::string& name, const std::string& value)
{
    m_cookieName = name;
    m_cookieValue = value;
}

// Takes one part of the body under the shared lock. False refuses the data: either the downloader
// is stopping or the body has outgrown its piece.
bool PieceDownloadCallback::OnData(const char* data, std::uint32_t length)
{
    HttpDirectShared& shared = *m_shared;
    Lock hold(shared.lock);
    if (shared.stopping)
        return false;
    // Counted before the size check, so bytes of a body that is then refused still reach the rate
    // measures.
    shared.pendingBytes += length;
    if (length > 0) {
        shared.buffer.append(data, length);
        shared.bytesFromServer += length;
        m_bytesReceived += length;
    }
    // With a piece of 100 bytes, parts of 60 and 40 are accepted, and one more byte makes 101 and
    // is refused. The emptied buffer cannot pass for a full piece in OnFinished.
    if (shared.buffer.size() > m_pieceSize) {
        shared.buffer.clear();
        shared.buffer.shrink_to_fit();
        return false;
    }
    return true;
}

// Settles the download: the piece becomes ready only if the transfer finished, the buffer has
// exactly the piece's size and the piece is still the current one. The inner block ends the lock
// before the deletion, because deleting the callback may release the last reference to the record
// that owns the lock.
void PieceDownloadCallback::OnFinished(std::int32_t result)
{
    {
        HttpDirectShared& shared = *m_shared;
        Lock hold(shared.lock);
        // A body shorter than its piece is a failed download too.
        if (result == Tarvolin::URL::kResultFinished && shared.buffer.size() == m_pieceSize &&
            shared.currentPiece == m_piece) {
            // currentPiece stays set on purpose of the gate: no new download can clear the buffer
            // before Deliver has taken it.
            shared.pieceReady = true;
        } else {
            // Only this result is remembered. Other failures just free the slot, and a later tick
            // may choose the same piece again.
            if (result == Tarvolin::URL::kResultForbidden)
                shared.forbidden = true;
            shared.buffer.clear();
            shared.currentPiece = -1;
        }
    }
    if (m_autoDelete)
        delete this;
}

// ---- the downloader ---------------------------------------------------------------------

HttpDirectDownloader::HttpDirectDownloader(HttpDirectSession& session, StorageWrapper& wrapper, PiecePicker* picker,
                                           RateMeasure& downloadRate, ProgressMeasure& progress,
                                           RateMeasure& fastDownloadRate, double ratePeriod,
                                           std::uint32_t pieceLength, std::int64_t chunkLength,
                                           std::uint32_t pieceCount, std::uint32_t threshold,
                                           const std::vector<ServerEntry>& servers)
    : m_session(session),
      m_wrapper(wrapper),
      m_picker(picker),
      m_downloadRate(downloadRate),
      m_progress(progress),
      m_fastDownloadRate(fastDownloadRate),
      m_ownRate(ratePeriod, 1.0),
      m_pieceLength(pieceLength),
      m_chunkLength(chunkLength > 0 ? chunkLength : pieceLength),
      m_pieceCount(pieceCount),
      m_servers(UsableServers(servers)),
      m_threshold(threshold),
      m_shared(std::make_shared<HttpDirectShared>())
{
    // Room for a full piece up front, so that appending the parts need not reallocate.
    m_shared->buffer.reserve(pieceLength);
}

HttpDirectDownloader::~HttpDirectDownloader()
{
    {
        // The flag is set under the lock that OnData holds while appending, so once this block
        // ends no further bytes enter the buffer.
        Lock hold(m_shared->lock);
        m_shared->stopping = true;
    }
    const std::uint32_t limit = s_stopWait.load();
    // Waits in steps of 10 ms and leaves as soon as the count is 0; a limit of 20000 allows 2000
    // steps. The lock must not be held here, since OnFinished needs it to get to its end.
    for (std::uint32_t waited = 0; m_shared->activeCallbacks.load() > 0 && waited < limit; waited += 10)
        Tarvolin::Thread::Sleep(10);
    m_settingsLock.Destroy();
}

bool HttpDirectDownloader::IsForbidden() const
{
    Lock hold(m_shared->lock);
    return m_shared->forbidden;
}

std::int32_t HttpDirectDownloader::GetCurrentPiece() const
{
    Lock hold(m_shared->lock);
    return m_shared->currentPiece;
}

bool HttpDirectDownloader::IsPieceReady() const
{
    Lock hold(m_shared->lock);
    return m_shared->pieceReady;
}

// Brings the measures up to date first, so bytes that arrived since the last tick count too. This
// touches the session's measures and therefore belongs on the session's thread, as does
// GetDownloaded.
std::uint32_t HttpDirectDownloader::GetRate()
{
    FeedMeasures();
    const double rate = m_ownRate.GetRate();
    if (rate <= 0)
        return 0;
    // Converting a double that does not fit 32 bits is undefined, so larger rates are cut to the
    // maximum first.
    return rate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rate);
}

std::uint64_t HttpDirectDownloader::GetDownloaded()
{
    FeedMeasures();
    return m_ownRate.GetTotal();
}

std::string HttpDirectDownloader::GetCurrentServer() const
{
    Lock hold(m_settingsLock);
    return m_currentServer;
}

void HttpDirectDownloader::SetServers(const std::vector<ServerEntry>& servers)
{
    // Filtered before the lock is taken, which keeps the locked part to a single move. The current
    // server is left alone; ChooseAndStart drops it if the new list no longer has it.
    std::vector<ServerEntry> usable = UsableServers(servers);
    Lock hold(m_settingsLock);
    m_servers = std::move(usable);
}

std::vector<ServerEntry> HttpDirectDownloader::GetServers() const
{
    Lock hold(m_settingsLock);
    return m_servers;
}

void HttpDirectDownloader::SetCeiling(std::uint32_t rate)
{
    Lock hold(m_settingsLock);
    // While throttled, m_ceiling is the halved value and m_savedCeiling the one to restore, so a
    // new rate is ignored rather than mixed with either.
    if (m_throttled)
        return;
    m_ceiling = rate;
    // The threshold can only fall here. Raising the ceiling later does not raise it again; that
    // takes SetThreshold.
    m_threshold = std::min(m_threshold, rate);
}

std::uint32_t HttpDirectDownloader::SetThreshold(std::uint32_t rate)
{
    Lock hold(m_settingsLock);
    m_threshold = std::min(rate, m_ceiling);
    return m_threshold;
}

// With ceiling 1000 and threshold 800, switching on gives 500 and 500; switching off restores the
// ceiling to 1000 and leaves the threshold at 500.
void HttpDirectDownloader::SetThrottled(bool throttled)
{
    Lock hold(m_settingsLock);
    if (throttled) {
        // A second switch-on must not save the already halved ceiling, and with no ceiling set
        // there is nothing to halve, so IsThrottled then stays false.
        if (m_throttled || m_ceiling == k_noCeiling)
            return;
        m_savedCeiling = m_ceiling;
        m_ceiling /= 2;
        m_threshold = std::min(m_threshold, m_ceiling);
        m_throttled = true;
    } else {
        if (!m_throttled)
            return;
        m_throttled = false;
        m_ceiling = m_savedCeiling;
        m_threshold = std::min(m_threshold, m_ceiling);
    }
}

std::uint32_t HttpDirectDownloader::GetThreshold() const
{
    Lock hold(m_settingsLock);
    return m_threshold;
}

std::uint32_t HttpDirectDownloader::GetCeiling() const
{
    Lock hold(m_settingsLock);
    return m_ceiling;
}

bool HttpDirectDownloader::IsThrottled() const
{
    Lock hold(m_settingsLock);
    return m_throttled;
}

// Takes the pending count and zeroes it in one locked step, so no byte is lost or counted twice
// while OnData runs, then updates the measures without the lock.
void HttpDirectDownloader::FeedMeasures()
{
    std::uint64_t bytes;
    {
        Lock hold(m_shared->lock);
        bytes = m_shared->pendingBytes;
        m_shared->pendingBytes = 0;
    }
    while (bytes > 0) {
        // Each part fits a signed 32-bit number: 5000000000 bytes go in as 2147483647, 2147483647
        // and 705032706.
        const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0x7FFFFFFFu));
        m_downloadRate.Update(part);
        m_progress.DataReceived(part);
        m_ownRate.Update(part);
        if (m_session.GetCurrentMode() == 2)
            m_fastDownloadRate.Update(part);
        bytes -= part;
    }
}

void HttpDirectDownloader::Tick()
{
    // Runs before the checks below, so bytes already received are counted even when the downloader
    // is disabled or forbidden.
    FeedMeasures();
    if (!m_enabled || IsForbidden())
        return;
    // Delivery comes before the choice because it sets the current piece back to -1, which lets
    // the same tick start the next download.
    if (IsPieceReady())
        Deliver();
    bool serversKnown;
    std::uint32_t threshold;
    {
        // Copied out so that the settings lock is free again during the calls to the session and
        // the wrapper. The rate test is strict, so a threshold of 0 starts nothing.
        Lock hold(m_settingsLock);
        serversKnown = !m_servers.empty();
        threshold = m_threshold;
    }
    if (GetCurrentPiece() == -1 && m_wrapper.GetAmountLeft() > 0 && serversKnown &&
        m_session.GetDownloadRate() < threshold)
        ChooseAndStart();
}

// Picks a piece, then a server that has it, then starts. A stop request seen on the way leaves
// without starting anything.
void HttpDirectDownloader::ChooseAndStart()
{
    std::vector<std::pair<std::int32_t, std::int32_t>> candidates;
    // Without a picker, or with an empty order from it, every piece number from 0 up is a
    // candidate.
    const std::vector<std::int32_t>* order = m_picker != nullptr ? &m_picker->GetRandomOrder() : nullptr;
    if (order != nullptr && !order->empty()) {
        candidates.reserve(order->size());
        for (const std::int32_t piece : *order) {
            if (m_session.IsStopRequested())
                return;
            candidates.emplace_back(piece, m_wrapper.GetInactiveCount(static_cast<std::uint32_t>(piece)));
        }
    } else {
        candidates.reserve(m_pieceCount);
        for (std::uint32_t piece = 0; piece < m_pieceCount; ++piece) {
            if (m_session.IsStopRequested())
                return;
            candidates.emplace_back(static_cast<std::int32_t>(piece), m_wrapper.GetInactiveCount(piece));
        }
    }
    // The stable sort puts higher inactive counts first and keeps the shuffled order among equals,
    // so ties fall at random. Counts of 16, 0 and 16 for pieces 4, 7 and 9 put 4 and 9 first, in
    // either order, and 7 last.
    Shuffle(candidates);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    std::int32_t chosen = -1;
    for (const auto& [piece, weight] : candidates) {
        if (m_session.IsStopRequested())
            return;
        const auto index = static_cast<std::uint32_t>(piece);
        // The range test comes first, so the wrapper is not asked about a number outside the
        // torrent.
        if (piece >= 0 && index < m_pieceCount && !m_wrapper.HavePiece(index) && m_wrapper.IsHttpAllowed(index)) {
            chosen = piece;
            break;
        }
    }
    if (chosen == -1)
        return;

    std::string server;
    {
        // Both locks are needed: the server list belongs to one and the byte count to the other.
        // Keep this order wherever both are taken, or two threads could block each other.
        Lock settings(m_settingsLock);
        Lock shared(m_shared->lock);
        if (m_shared->bytesFromServer >= k_serverRotationBytes)
            m_currentServer.clear();
        const auto index = static_cast<std::uint32_t>(chosen);
        // The current server stays in use only while it is still listed, serves this piece and has
        // not used up its byte allowance, which empties the name just above.
        const bool keep = !m_currentServer.empty() &&
                          std::any_of(m_servers.begin(), m_servers.end(), [&](const ServerEntry& entry) {
                              return entry.url == m_currentServer && entry.Serves(index);
                          });
        if (keep) {
            server = m_currentServer;
        } else {
            // A fresh choice starts a fresh count. The shuffle reorders the member list itself and
            // may well put the same server first again.
            m_shared->bytesFromServer = 0;
            Shuffle(m_servers);
            for (const ServerEntry& entry : m_servers)
                if (entry.Serves(index)) {
                    server = entry.url;
                    break;
                }
        }
        if (server.empty() || m_session.IsStopRequested()) {
            m_shared->currentPiece = -1;
            return;
        }
        m_currentServer = server;
    }
    Start(chosen, server);
}

void HttpDirectDownloader::MakeRequest(std::int32_t piece, const std::string& serverURL, std::string* url,
                                       std::int64_t* first, std::int64_t* last) const
{
    const auto index = static_cast<std::uint32_t>(piece);
    *first = -1;
    *last = -1;
    // Here one file holds several pieces. With piece length 256 and chunk length 1024, piece 6
    // gives 4 pieces per file, file 1 and offset 512, so a full piece is bytes 512 to 767, the
    // last one included. The constructor replaces a chunk length of 0 or less by the piece length,
    // which makes this test false and leaves one file per piece.
    if (static_cast<std::int64_t>(m_pieceLength) < m_chunkLength && m_pieceLength > 0) {
        const std::uint64_t perFile = static_cast<std::uint64_t>(m_chunkLength) / m_pieceLength;
        const std::uint64_t file = index / perFile;
        const std::int64_t offset = static_cast<std::int64_t>((index - perFile * file) * m_pieceLength);
        *first = offset;
        *last = offset + m_wrapper.GetPieceSize(index) - 1;
        *url = JoinNumber(serverURL, static_cast<std::uint32_t>(file));
        return;
    }
    *url = JoinNumber(serverURL, index);
}

std::string HttpDirectDownloader::RandomQuery()
{
    std::string characters = k_randomQueryCharacters;
    std::vector<char> shuffled(characters.begin(), characters.end());
    Shuffle(shuffled);
    return "?" + std::string(shuffled.begin(), shuffled.end());
}

void HttpDirectDownloader::Start(std::int32_t piece, const std::string& serverURL)
{
    const auto index = static_cast<std::uint32_t>(piece);
    const auto size = static_cast<std::uint32_t>(m_wrapper.GetPieceSize(index));
    std::string url;
    std::int64_t first = -1;
    std::int64_t last = -1;
    MakeRequest(piece, serverURL, &url, &first, &last);
    // After a failed hash the changed URL makes it unlikely that an HTTP cache answers with the
    // same stored bytes.
    if (m_wrapper.HasFailedHash(index))
        url += RandomQuery();
    // Created with autoDelete on, so it deletes itself in OnFinished; once the download has been
    // accepted, this method must not touch it.
    auto* callback = new PieceDownloadCallback(m_shared, piece, size, true);
    callback->SetRange(first, last);
    const CSessionConfig& config = m_session.GetSessionConfig();
    if (!config.m_cookieName.empty() && !config.m_cookieValue.empty())
        callback->SetCookie(config.m_cookieName, config.m_cookieValue);
    {
        // Set before the download is requested, because OnFinished compares currentPiece with its
        // own piece and appends begin at an empty buffer.
        Lock hold(m_shared->lock);
        m_shared->currentPiece = piece;
        m_shared->currentPieceSize = size;
        m_shared->pieceReady = false;
        m_shared->buffer.clear();
    }
    if (!Tarvolin::URL::DownloadURL(url.c_str(), callback)) {
        // Refused before it started: no OnFinished comes.
        delete callback;
        Lock hold(m_shared->lock);
        m_shared->currentPiece = -1;
    }
}

// Moves a ready piece to the storage wrapper. The body is swapped out under the lock, so the
// slower storing runs without it and status queries are not held up.
void HttpDirectDownloader::Deliver()
{
    std::int32_t piece;
    std::string buffer;
    {
        Lock hold(m_shared->lock);
        if (!m_shared->pieceReady)
            return;
        piece = m_shared->currentPiece;
        buffer.swap(m_shared->buffer);
    }
    if (piece >= 0) {
        // Marks what comes in as fetched over HTTP for this one call; it is set back to BitTorrent
        // below whether or not the piece was stored.
        m_wrapper.SetSource(Http);
        const bool stored = m_wrapper.PieceCameIn(static_cast<std::uint32_t>(piece), 0, buffer.data(),
                                                  static_cast<std::int32_t>(buffer.size()), 0);
        if (stored) {
            if (m_picker != nullptr)
                m_picker->Complete(static_cast<std::uint32_t>(piece));
            // Counts stored pieces only, whereas GetDownloaded also includes bytes of bodies that
            // were refused or failed.
            m_totalBytes.fetch_add(static_cast<std::int64_t>(buffer.size()));
            m_session.WriteSessionLog("http piece: " + IntToString(piece));
        }
        m_wrapper.SetSource(BitTorrent);
    }
    // The swap took the reserved memory along, so it is reserved anew. Reset also when storing
    // failed: the piece is then free to be chosen again.
    Lock hold(m_shared->lock);
    m_shared->buffer.clear();
    m_shared->buffer.reserve(m_pieceLength);
    m_shared->pieceReady = false;
    m_shared->currentPiece = -1;
}

} // namespace Tarvolin::Downloader
