/*
 * Announces a download to its tracker over HTTP and passes the answer on to the session. Tick
 * starts an announce when one is due; each runs on its own detached thread, which builds the URL,
 * fetches it, parses the reply and then reports peers, direct servers or reasons for failure. The
 * HTTP fetch keeps one state for the whole process, so LockTrackerFetch must succeed before
 * FetchTrackerURL, and UnlockTrackerFetch must follow. Within a client, m_running counts
 * unfinished announces and m_cancel asks them to give up; Wait, Stop and the destructor rely on
 * both. Attach has to come before the first Tick.
 */
#include "Downloader/Source/TrackerClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Downloader/Source/Bencode.h"
#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/Glue/Http-get/HttpGet.h"
#include "Downloader/Source/HttpDirectDownloader.h"
#include "Downloader/Source/SessionConfig.h"
#include "System/Log.h"
#include "System/Thread.h"
#include "System/Time.h"

namespace Tarvolin::Downloader {

namespace {

using Lock = Tarvolin::Mutex::ScopedLock;

// While this is null, TrackerMilliseconds reads the system clock; SetTrackerClock puts another
// source in its place.
std::atomic<TrackerClock> s_clock{nullptr};
std::atomic<std::uint32_t> s_fetchLimit{k_trackerFetchLimitMs};

// Signed difference of two times of the 32-bit clock, so that it may wrap.
std::int32_t Since(std::uint32_t now, std::uint32_t then)
{
    // With then = 0xFFFFFFFB and now = 5 the unsigned difference is 10, although the clock has
    // wrapped in between. A time still ahead gives a negative result, provided the two lie less
    // than 2^31 ms apart.
    return static_cast<std::int32_t>(now - then);
}

// ---- reply parsing ---------------------------------------------------------------

std::int32_t Low32(std::int64_t value)
{
    // Keeps the low 32 bits instead of clamping: 4294967297 becomes 1. Going through unsigned
    // types makes the cut well defined for negative values too.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Accepts both shapes of a peer list: a list of dictionaries, or a compact string with six bytes
// per peer. Entries are taken over without judging them; HandleReply filters them later through
// IsUsablePeer.
void ReadPeers(const BencodeValue& peers, TrackerReply* reply)
{
    if (peers.GetKind() == BencodeValue::List) {
        for (const BencodeValue& item : peers.GetList()) {
            if (item.GetKind() != BencodeValue::Dictionary)
                continue;
            PeerAddress peer;
            const BencodeValue& ip = item["ip"];
            const BencodeValue& port = item["port"];
            const BencodeValue& id = item["peer id"];
            if (ip.GetKind() == BencodeValue::String)
                peer.address = ip.GetText();
            // A port out of range is kept as a large number, not cut to 16 bits where it could
            // pass for a real one: -1 becomes 4294967295, which IsUsablePeer refuses.
            if (port.GetKind() == BencodeValue::Integer)
                peer.port = static_cast<std::uint32_t>(static_cast<std::uint64_t>(port.GetInteger()));
            if (id.GetKind() == BencodeValue::String)
                peer.peerId = id.GetText();
            reply->peers.push_back(std::move(peer));
        }
        return;
    }
    if (peers.GetKind() != BencodeValue::String)
        return;
    const std::string& compact = peers.GetText();
    // A compact string with a broken length yields no peers at all, since the borders between
    // entries can't be relied on. The reply is not marked bad for it.
    if (compact.size() % 6 != 0)
        return;
    reply->peers.reserve(compact.size() / 6);
    for (std::size_t at = 0; at < compact.size(); at += 6) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(compact.data() + at);
        PeerAddress peer;
        peer.address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
                       "." + std::to_string(bytes[3]);
        // The port is in network byte order: the bytes 0x1A 0xE1 give 0x1AE1, which is 6881.
        peer.port = (static_cast<std::uint32_t>(bytes[4]) << 8) | bytes[5];
        reply->peers.push_back(std::move(peer));
    }
}

// Gathers direct download servers from two places, the single "url" and the "server list", into
// one list. Values of the wrong kind are passed over one by one, so a broken entry does not cost
// the others.
void ReadDirect(const BencodeValue& direct, TrackerReply* reply)
{
    if (direct.GetKind() != BencodeValue::Dictionary)
        return;
    const BencodeValue& threshold = direct["threshold"];
    if (threshold.GetKind() == BencodeValue::Integer)
        reply->directThreshold = Low32(threshold.GetInteger());
    const BencodeValue& url = direct["url"];
    if (url.GetKind() == BencodeValue::String)
        for (const std::string& address : ExpandServerAddresses(url.GetText())) {
            ServerEntry entry;
            entry.url = address;
            entry.begin = 0;
            // Servers from the plain "url" carry no range of their own, so they get the widest one
            // a 32-bit pair can express.
            entry.end = 0xFFFFFFFFu;
            reply->directServers.push_back(std::move(entry));
        }
    const BencodeValue& list = direct["server list"];
    if (list.GetKind() != BencodeValue::List)
        return;
    for (const BencodeValue& item : list.GetList()) {
        if (item.GetKind() != BencodeValue::Dictionary)
            continue;
        const BencodeValue& begin = item["begin"];
        const BencodeValue& end = item["end"];
        const BencodeValue& address = item["url"];
        if (begin.GetKind() != BencodeValue::Integer || end.GetKind() != BencodeValue::Integer ||
            address.GetKind() != BencodeValue::String)
            continue;
        ServerEntry entry;
        entry.url = address.GetText();
        entry.begin = static_cast<std::uint32_t>(static_cast<std::uint64_t>(begin.GetInteger()));
        entry.end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(end.GetInteger()));
        reply->directServers.push_back(std::move(entry));
    }
}

// ---- the blocking fetch ---------------------------------------------------------------

struct FetchState {
    Tarvolin::Mutex mutex;
    // Number of the current fetch. HttpGet gets it as the user value, and FetchEvent drops events
    // that carry another one, such as late ones from a cancelled fetch.
    std::uint32_t requestNumber = 0;
    // Starts as true so that an event arriving before any fetch is ignored.
    bool done = true;
    bool failed = false;
    std::int32_t status = 0;
    std::string body;
    // Start of the phase being timed: first the connecting, then, from the connected event on, the
    // transfer.
    std::uint32_t start = 0;
    std::uint32_t connectMs = 0;
};

FetchState& Fetch()
{
    // Allocated once and not deleted, so an event that comes in while the process is shutting down
    // still finds a live mutex and state.
    static FetchState* const s_state = new FetchState;
    return *s_state;
}

Tarvolin::Mutex& FetchLock()
{
    static Tarvolin::Mutex* const s_lock = new Tarvolin::Mutex;
    return *s_lock;
}

// Receives the HTTP client's events and records them for FetchTrackerURL, which polls the state.
// Being connected only stores a time; any other event accepted here ends the fetch, as a success
// or a failure.
void FetchEvent(std::int32_t event, std::int32_t status, std::uint32_t user, const std::uint8_t* data,
                std::uint32_t size)
{
    FetchState& f = Fetch();
    Lock hold(f.mutex);
    if (user != f.requestNumber || f.done)
        return;
    const std::uint32_t now = TrackerMilliseconds();
    if (event == k_httpEventConnected) {
        f.connectMs = now - f.start;
        f.start = now;
        return;
    }
    // The failure mark travels in the size argument, so it must be tested before the size is used
    // as a length for the body.
    if (event == k_httpEventConnectFailed || size == k_httpFailedSize) {
        if (event == k_httpEventConnectFailed)
            f.connectMs = now - f.start;
        f.done = true;
        f.failed = true;
        f.status = status;
        return;
    }
    if (data != nullptr && size > 0)
        f.body.append(reinterpret_cast<const char*>(data), size);
    f.done = true;
    f.status = status;
}

// The cancel flag of the fetch running on this thread, for the request
// editor's wait.
thread_local const std::atomic<std::uint8_t>* t_fetchCancel = nullptr;

// How long the request editor waits for the connection to the tracker to be
// established, so that its real local address is known.
constexpr std::uint32_t k_addressWaitMs = 2000;

// Polls the connection about once a millisecond until it is established. False means that the
// record is gone, the state has left the path towards a connection, the wait ran out or the fetch
// was cancelled; the caller carries on in each case.
bool WaitUntilEstablished(ConnHandle handle)
{
    for (std::uint32_t waited = 0;; ++waited) {
        // The record is acquired anew in each round and released before sleeping, so the wait
        // doesn't hold on to a connection that others may want to close.
        ConnRecord* record = AcquireConn(handle);
        if (record == nullptr)
            return false;
        const std::int32_t state = record->state.load();
        ReleaseConn(record);
        if (state == k_connStateEstablished)
            return true;
        if (state != k_connStateAllocated && state != k_connStateQueued && state != k_connStateConnecting)
            return false;
        if (waited >= k_addressWaitMs || (t_fetchCancel != nullptr && t_fetchCancel->load() != 0))
            return false;
        Tarvolin::Thread::Sleep(1);
    }
}

// The fixed text of the HTTP client's request around the path and the host,
// with room to spare.
constexpr std::size_t k_requestOverhead = 128;
// What one "&ip=TBD" may grow by: a replacement is at most 31 characters.
constexpr std::size_t k_addressGrowth = 31 - 7;

// Counts occurrences that do not overlap. The needle must not be empty, because the search moves
// on by its length and would otherwise stand still.
std::size_t CountOccurrences(const std::string& text, const char* needle)
{
    std::size_t count = 0;
    const std::size_t length = std::strlen(needle);
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + length))
        ++count;
    return count;
}

} // namespace

// ---- connection counts ----------------------------------------------------------------

std::uint32_t ConnectionManagerCounts::CountConnections()
{
    return m_manager.CountConnections();
}

std::uint32_t ConnectionManagerCounts::CountInterested()
{
    return m_manager.CountInterested();
}

// ---- clock ------------------------------------------------------------------------------

void SetTrackerClock(TrackerClock clock)
{
    s_clock.store(clock);
}

std::uint32_t TrackerMilliseconds()
{
    const TrackerClock clock = s_clock.load();
    return clock != nullptr ? clock() : Tarvolin::Time::GetMilliseconds();
}

namespace Internal {

void SetTrackerFetchLimit(std::uint32_t milliseconds)
{
    // Zero does not mean "no limit" here; it brings back the default.
    s_fetchLimit.store(milliseconds != 0 ? milliseconds : k_trackerFetchLimitMs);
}

std::uint32_t GetTrackerFetchLimit()
{
    return s_fetchLimit.load();
}

} // namespace Internal

// ---- reply ------------------------------------------------------------------------------

void ParseTrackerReply(const std::uint8_t* body, std::size_t length, TrackerReply* reply)
{
    *reply = TrackerReply();
    // The length is tested first, so body may be null when it is 0. A bencoded dictionary starts
    // with 'd', and anything else is turned away before decoding.
    if (length == 0 || body[0] != 'd') {
        reply->bad = true;
        return;
    }
    std::size_t position = 0;
    const BencodeValue top = DecodeDictionary(body, length, &position);
    if (top.IsNone()) {
        reply->bad = true;
        return;
    }
    // A failure ends the parsing: peers and direct servers beside it are not read, and the reply
    // counts as failed rather than bad. The reason may be a text or a numeric code, and
    // HandleFailure deals with both.
    if (top.HasKey("failure reason")) {
        reply->failed = true;
        const BencodeValue& reason = top["failure reason"];
        if (reason.GetKind() == BencodeValue::String)
            reply->failureText = reason.GetText();
        else
            reply->failureCode = Low32(reason.GetInteger());
        return;
    }
    if (top.HasKey("warning")) {
        reply->warned = true;
        const BencodeValue& warning = top["warning"];
        if (warning.GetKind() == BencodeValue::String)
            reply->warningText = warning.GetText();
        else
            reply->warningCode = Low32(warning.GetInteger());
    }
    // Direct servers and the external address are read before the check for "peers". A reply that
    // is marked bad for lacking that key still carries them, and HandleReply applies them before
    // it looks at the mark.
    ReadDirect(top["direct"], reply);
    const BencodeValue& ip = top["ip"];
    if (ip.GetKind() == BencodeValue::String)
        reply->externalAddress = ip.GetText();
    if (!top.HasKey("peers")) {
        reply->bad = true;
        return;
    }
    ReadPeers(top["peers"], reply);
}

// Lets through only numeric IPv4 addresses with a port from 1 to 65535. Host names fail in
// inet_pton, and the all-zero, broadcast and multicast addresses are refused.
bool IsUsablePeer(const PeerAddress& peer)
{
    if (peer.port == 0 || peer.port > 65535)
        return false;
    in_addr address{};
    if (inet_pton(AF_INET, peer.address.c_str(), &address) != 1)
        return false;
    const std::uint32_t value = ntohl(address.s_addr);
    if (value == 0 || value == 0xFFFFFFFFu)
        return false;
    return (value & 0xF0000000u) != 0xE0000000u;
}

// ---- the fetch ----------------------------------------------------------------------------

bool LockTrackerFetch(const std::atomic<std::uint8_t>* cancel)
{
    // Guards the single FetchState, which all clients in the process share. The lock is tried
    // every 10 ms instead of being waited for, so a cancelled announce needn't sit out another
    // client's fetch. After true the caller owes an UnlockTrackerFetch.
    Tarvolin::Mutex& lock = FetchLock();
    for (;;) {
        if (pthread_mutex_trylock(lock.Native()) == 0)
            return true;
        if (cancel != nullptr && cancel->load() != 0)
            return false;
        Tarvolin::Thread::Sleep(10);
    }
}

void UnlockTrackerFetch()
{
    FetchLock().Unlock();
}

bool FitsTrackerRequest(const std::string& url)
{
    // Each placeholder is counted at its largest replacement, 31 - 7 = 24 characters more. A URL
    // of 400 characters with one placeholder thus needs 400 + 128 + 24 = 552, which must stay
    // below the request room.
    const std::size_t growth = CountOccurrences(url, "&ip=TBD") * k_addressGrowth;
    if (url.size() + k_requestOverhead + growth >= k_httpRequestRoom)
        return false;
    // The client also keeps the host and the path (with the query) in
    // buffers of their own. A URL that does not parse at all is left to the
    // client, which refuses it as a failed fetch.
    std::vector<char> host(url.size() + 1);
    std::vector<char> path(url.size() + 1);
    std::uint16_t port = 0;
    if (!ParseHttpURL(url.c_str(), &port, host.data(), host.size(), path.data(), path.size()))
        return true;
    // The scratch buffers are as long as the URL itself, so both parts can be measured in full
    // before they are held against the client's limit. Strictly below leaves a place for the
    // terminator.
    return std::strlen(host.data()) < k_httpURLPartRoom && std::strlen(path.data()) < k_httpURLPartRoom;
}

bool FetchTrackerURL(const std::string& url, const std::atomic<std::uint8_t>* cancel, HttpRequestEditor editor,
                     std::int32_t* status, std::string* body, std::uint32_t* connectMs)
{
    // Blocks until the fetch has ended, failed, been cancelled or reached its limit. The caller
    // must hold the fetch lock, as the state is reset here. All three outputs are written even
    // when the result is false.
    FetchState& f = Fetch();
    Lock hold(f.mutex);
    f.done = false;
    f.failed = false;
    f.status = 0;
    // The new number and done = false are set under one hold of the mutex, so FetchEvent can't see
    // the new request half prepared.
    const std::uint32_t number = ++f.requestNumber;
    f.body.clear();
    f.start = TrackerMilliseconds();
    f.connectMs = 0;
    const std::uint32_t began = f.start;
    const std::uint32_t limit = s_fetchLimit.load();
    // The request editor may wait for the connection, whose events need
    // this mutex on the layer's thread: it is not held meanwhile. Events of
    // this request that come early find its number already current.
    t_fetchCancel = cancel;
    f.mutex.Unlock();
    const ConnHandle handle = HttpGet(url.c_str(), number, &FetchEvent, editor);
    f.mutex.Lock();
    t_fetchCancel = nullptr;
    // A request the client refuses reports nothing: it has failed already.
    if (handle == 0 && !f.done)
        f.failed = true;
    // The mutex is free during each sleep so that FetchEvent can get in. An answer that has
    // arrived wins over a cancel or the limit, since done is tested first. The limit counts from
    // before HttpGet and so includes the editor's wait for the connection; the unsigned difference
    // holds across a clock wrap.
    while (!f.done && !f.failed) {
        f.mutex.Unlock();
        Tarvolin::Thread::Sleep(10);
        f.mutex.Lock();
        if (f.done)
            break;
        if (cancel != nullptr && cancel->load() != 0)
            f.failed = true;
        else if (TrackerMilliseconds() - began >= limit)
            f.failed = true;
    }
    // Also closes the state after a cancel or a timeout: from here on FetchEvent ignores whatever
    // still comes in under this number.
    f.done = true;
    *connectMs = f.connectMs;
    HttpGetClose(handle);
    Log::Flush(Log::kChannelDefault);
    *body = std::move(f.body);
    // A string that has been moved from is left in an unspecified state, so it is emptied
    // explicitly.
    f.body.clear();
    *status = f.status;
    return !f.failed;
}

// Edits the finished request in place, putting this host's address where BuildAnnounceURL left
// "&ip=TBD". FetchTrackerURL hands it to HttpGet as the editor, and t_fetchCancel is set around
// that call so that the wait below notices a cancel.
void RewriteTrackerRequest(ConnHandle handle, char* request, std::uint32_t room)
{
    if (request == nullptr || room == 0)
        return;
    // Until the connection is established the layer knows only this host's
    // address, which need not be the one the tracker sees (a host name may
    // well resolve to a loopback address); so the editor waits, briefly,
    // for the real one.
    WaitUntilEstablished(handle);
    ConnAddressPair pair{};
    GetConnAddresses(handle, &pair);
    char text[24];
    FormatSocketAddress(&pair.local, text, sizeof text);
    text[sizeof text - 1] = '\0';
    if (char* colon = std::strchr(text, ':'))
        *colon = '\0';
    const std::string replacement = std::string("&ip=") + text;
    std::string rewritten(request, strnlen(request, room));
    for (std::size_t at = rewritten.find("&ip=TBD"); at != std::string::npos;
         at = rewritten.find("&ip=TBD", at + replacement.size()))
        rewritten.replace(at, 7, replacement);
    // A text that would not fit is sent as it was.
    if (rewritten.size() >= room)
        return;
    std::memcpy(request, rewritten.c_str(), rewritten.size() + 1);
}

// ---- the client -----------------------------------------------------------------------------

namespace {

// Carries the arguments to the announce thread. It lives on the heap because Announce returns
// before the thread is done with it; the thread frees it.
struct AnnounceJob {
    TrackerClient* client;
    std::int32_t event;
};

} // namespace

TrackerClient::TrackerClient() = default;

TrackerClient::~TrackerClient()
{
    m_cancel.store(1);
    {
        // An announce ends under the lock (AnnounceEnded): once the count
        // is seen at 0 here, no announce touches the client any more.
        std::unique_lock<std::mutex> hold(m_endLock);
        m_ended.wait(hold, [&] { return m_running.load() == 0; });
    }
    // The locks may go only now: a running announce uses both, and the wait above has seen the
    // last one end.
    m_lock.Destroy();
    m_dataLock.Destroy();
}

void TrackerClient::SetTrackers(const std::vector<std::string>& trackers)
{
    // Replaces the list only. The current tracker stays as it is until ChooseTracker picks from
    // the new list.
    Lock hold(m_dataLock);
    m_trackers = trackers;
}

std::vector<std::string> TrackerClient::GetTrackers() const
{
    Lock hold(m_dataLock);
    return m_trackers;
}

std::string TrackerClient::GetCurrentTracker() const
{
    Lock hold(m_dataLock);
    return m_currentTracker;
}

TrackerConnectStatistics TrackerClient::GetConnectStatistics() const
{
    Lock hold(m_dataLock);
    return m_statistics;
}

void TrackerClient::Attach(TrackerSession* session, const CSessionConfig* config, TrackerConnectionCounts* counts)
{
    m_session = session;
    m_config = config;
    m_counts = counts;
    const std::uint32_t now = TrackerMilliseconds();
    const std::uint32_t next = now + (config != nullptr && config->m_delayedStart != 0 ? k_trackerDelayedStart : 0);
    m_nextAnnounce.store(next);
    // Set back by one interval so that last + interval equals next. UpdateInterval computes the
    // due time from m_lastAnnounce and, with the interval unchanged, arrives at the same moment.
    m_lastAnnounce.store(next - m_interval.load());
}

// Shuffles the whole list and takes its first entry as the current tracker. False means that the
// list is empty, in which case the current tracker stays. The same tracker may be picked again.
bool TrackerClient::ChooseTracker()
{
    Lock hold(m_dataLock);
    if (m_trackers.empty())
        return false;
    for (std::size_t i = 1; i < m_trackers.size(); ++i) {
        // An even shuffle needs j from 0 to i inclusive, hence the bound i + 1: for i = 2 it draws
        // 0, 1 or 2.
        const std::size_t j = static_cast<std::size_t>(RandomBelow(static_cast<std::int32_t>(i + 1)));
        if (i != j)
            std::swap(m_trackers[i], m_trackers[j]);
    }
    m_currentTracker = m_trackers.front();
    return true;
}

// Sends nothing itself; it makes the announce due, and the next Tick starts it. The last time is
// set back as in Attach: at 100000 with an interval of 60000 it becomes 40000.
void TrackerClient::AnnounceNow()
{
    const std::uint32_t now = TrackerMilliseconds();
    m_nextAnnounce.store(now);
    m_lastAnnounce.store(now - m_interval.load());
}

// Sets the interval by load: a finished download counts its connections, an unfinished one the
// interested peers. Without a connection or a source of counts the ceiling applies. Nothing
// happens before the started announce, so the first due time stays as Attach set it.
void TrackerClient::UpdateInterval(bool background, bool connected, bool completed)
{
    if (m_started.load() == 0)
        return;
    const std::uint64_t ceiling = background ? k_trackerBackgroundCeiling : k_trackerCeiling;
    std::uint64_t interval = ceiling;
    if (connected && m_counts != nullptr) {
        const std::uint64_t unit = background ? k_trackerBackgroundUnit : k_trackerUnit;
        if (completed)
            interval = std::min<std::uint64_t>(unit * m_counts->CountConnections(), k_trackerCompletedMaximum);
        else
            interval = unit * m_counts->CountInterested();
    }
    // A count of 0 gives a product of 0, which is raised to the minimum here. The product is
    // formed in 64 bits, so a large count ends at the ceiling instead of wrapping to a small
    // interval.
    interval = std::clamp<std::uint64_t>(interval, k_trackerMinimumInterval, ceiling);
    m_interval.store(static_cast<std::uint32_t>(interval));
    // Measured from the last announce, not from now, so repeated calls don't keep pushing the due
    // time away. A shorter interval can make the announce due at once.
    m_nextAnnounce.store(m_lastAnnounce.load() + static_cast<std::uint32_t>(interval));
}

void TrackerClient::Tick()
{
    if (Since(TrackerMilliseconds(), m_nextAnnounce.load()) < 0)
        return;
    if (m_started.load() == 0) {
        // Set before the announce starts, because a failed started announce puts it back to 0
        // (AnnounceFailed), and the next due Tick then sends "started" again.
        m_started.store(1);
        Announce(k_trackerEventStarted);
    } else {
        Announce(k_trackerEventRegular);
    }
}

void TrackerClient::Announce(std::int32_t event)
{
    // One announce at a time: an earlier one is cancelled and waited for, so this call can block
    // its caller for as long as that takes to end.
    if (m_running.load() > 0) {
        m_cancel.store(1);
        if (m_session != nullptr)
            m_session->SendLog("Canceling existing connection attempt");
        while (m_running.load() > 0)
            Tarvolin::Thread::Sleep(10);
    }
    // Counted before the thread exists, so that Wait or the destructor can't find 0 between the
    // creation and the thread's first step.
    m_running.fetch_add(1);
    const std::uint32_t now = TrackerMilliseconds();
    m_lastAnnounce.store(now);
    m_nextAnnounce.store(now + k_trackerRunningPush);
    auto* job = new AnnounceJob{this, event};
    // On success the job belongs to the thread. On failure no thread will free it or lower the
    // count, so both are done here, and AnnounceEnded wakes anyone waiting.
    if (!Tarvolin::Thread::CreateDetached(&TrackerClient::AnnounceThread, job, "Tracker Announce")) {
        delete job;
        AnnounceEnded();
    }
}

void TrackerClient::Wait(std::uint32_t limitMs)
{
    // Ends as soon as no announce runs; one still running after the limit
    // is cancelled (and waited for in 100 ms steps, cancelling again).
    const auto none = [&] { return m_running.load() == 0; };
    // Waiting on the condition releases m_endLock, which AnnounceEnded needs in order to lower the
    // count.
    std::unique_lock<std::mutex> hold(m_endLock);
    if (m_ended.wait_for(hold, std::chrono::milliseconds(limitMs), none))
        return;
    m_waitsTimedOut.fetch_add(1);
    while (!none()) {
        // Set again in each round because RunAnnounce clears the flag when it begins, and a cancel
        // that came just before would otherwise be lost.
        m_cancel.store(1);
        if (!m_ended.wait_for(hold, std::chrono::milliseconds(100), none))
            m_waitsTimedOut.fetch_add(1);
    }
}

void TrackerClient::AnnounceEnded()
{
    // The last touch of the client: its destructor may go on once the lock
    // is free again.
    std::lock_guard<std::mutex> hold(m_endLock);
    m_running.fetch_sub(1);
    m_ended.notify_all();
}

// Says goodbye to the tracker, but only if a started announce stands. An announce under way is
// given time first, more for "completed" (2500 ms) than for others (500 ms), because Announce
// would cancel it straight away.
void TrackerClient::Stop()
{
    if (m_started.load() == 0)
        return;
    Wait(m_currentEvent.load() == k_trackerEventCompleted ? 2500 : 500);
    Announce(k_trackerEventStopped);
    Wait(2500);
}

std::int32_t TrackerClient::AnnounceThread(void* argument)
{
    std::unique_ptr<AnnounceJob> job(static_cast<AnnounceJob*>(argument));
    TrackerClient* client = job->client;
    const std::int32_t event = job->event;
    // The job is freed before the long run. The client must not be used after RunAnnounce returns,
    // since its destructor may already be going on.
    job.reset();
    client->RunAnnounce(event);
    return 0;
}

// One whole announce, on its own thread. Every way out passes through AnnounceEnded exactly once;
// a path without it would leave Wait and the destructor waiting forever.
void TrackerClient::RunAnnounce(std::int32_t event)
{
    if (m_session == nullptr || (m_config != nullptr && m_config->m_trackerOff != 0)) {
        AnnounceEnded();
        return;
    }
    if (m_running.load() > 1) {
        m_cancel.store(1);
        Tarvolin::Thread::Sleep(100);
    }
    m_lock.Lock();
    // Cleared only once m_lock is held, so a cancel meant for the previous announce doesn't stop
    // this one as well.
    m_cancel.store(0);
    m_currentEvent.store(event);
    const std::string tracker = GetCurrentTracker();
    m_session->SendLog("Connecting to: " + tracker + " with " + IntToString(event));
    const std::string url = BuildAnnounceURL(tracker, event);

    // Handled like a failed connection, so that AnnounceFailed moves on to another tracker.
    if (!FitsTrackerRequest(url)) {
        m_session->SendLog("Tracker address too long for a request, announce skipped.");
        m_session->WriteSessionLog("tracker address too long for a request: " + tracker.substr(0, 200));
        AnnounceFailed(event, url);
    } else {
        const std::uint32_t noted = TrackerMilliseconds();
        std::int32_t status = 0;
        std::string body;
        std::uint32_t connectMs = 0;
        bool fetched = false;
        // If the announce is cancelled while waiting for the lock, fetched stays false and it
        // counts as a failure.
        if (LockTrackerFetch(&m_cancel)) {
            fetched = FetchTrackerURL(url, &m_cancel, &RewriteTrackerRequest, &status, &body, &connectMs);
            UnlockTrackerFetch();
        }
        const std::uint32_t total = TrackerMilliseconds() - noted;
        if (fetched) {
            // Whatever is not connecting time counts as transfer, the wait for the fetch lock
            // included: a total of 180 ms with 50 ms to connect gives 130. The test keeps the
            // unsigned subtraction from wrapping.
            const std::uint32_t transfer = total >= connectMs ? total - connectMs : 0;
            {
                Lock hold(m_dataLock);
                m_statistics.count += 1;
                m_statistics.connectSum += connectMs;
                // Widened before multiplying, as 70000 ms squared is 4900000000 and no longer fits
                // 32 bits. Count, sum and sum of squares are enough to work out mean and variance.
                m_statistics.connectSquares += static_cast<std::uint64_t>(connectMs) * connectMs;
                m_statistics.transferSum += transfer;
                m_statistics.transferSquares += static_cast<std::uint64_t>(transfer) * transfer;
            }
            m_session->SendLog("Connected in " + UIntToString(connectMs) + "+" + UIntToString(transfer) + " ms");
            HandleReply(event, status, body);
            if (status != 200)
                m_session->SendLog("Received an error code from tracker: " + IntToString(status));
        } else {
            m_session->SendLog("Failed to connect to tracker.");
            AnnounceFailed(event, url);
        }
    }
    m_currentEvent.store(0);
    // Must come before AnnounceEnded: once the count is 0 the destructor may destroy m_lock.
    m_lock.Unlock();
    AnnounceEnded();
}

// Counts the failure, then marks the tracker unreachable and chooses another for the next attempt.
// A failed "stopped" is merely counted, as nothing is to follow it.
void TrackerClient::AnnounceFailed(std::int32_t event, const std::string& url)
{
    m_failedAnnounces.fetch_add(1);
    if (event == k_trackerEventStopped)
        return;
    m_reachable.store(0);
    m_session->AddReason(k_reasonTrackerUnreachable);
    m_session->WriteSessionLog("couldn't connect to tracker: ");
    m_session->WriteSessionLog(url);
    if (!ChooseTracker())
        m_session->WriteSessionLog("couldn't find any working tracker from list");
    m_session->WriteSessionLog("New tracker:");
    m_session->WriteSessionLog(GetCurrentTracker());
    if (event == k_trackerEventStarted)
        m_started.store(0);
}

// Puts together the announce request from the session's figures. Binary values go through
// PercentEncode, and a regular announce carries no event parameter. The call has a side effect: it
// resets the session's peaks, so it should run once per announce.
std::string TrackerClient::BuildAnnounceURL(const std::string& tracker, std::int32_t event)
{
    TrackerAnnounceFigures figures = m_session->GetAnnounceFigures();
    // This slot is filled from the client's own count of failed announces, whatever the session
    // put there.
    figures.stats[6] = static_cast<std::int32_t>(m_failedAnnounces.load());
    const TrackerConnectStatistics statistics = GetConnectStatistics();
    const auto httpBytes = static_cast<std::uint64_t>(figures.httpDownloaded);

    std::string url = tracker;
    url += "?info_hash=" + PercentEncode(m_session->GetInfoHash(), 20);
    url += "&peer_id=" + PercentEncode(m_session->GetPeerId());
    url += "&key=" + PercentEncode(m_session->GetTrackerKey());
    url += "&port=" + UIntToString(m_session->GetListenPort());
    url += "&connectstats=" + IntToString(statistics.count) + "," + UInt64ToString(statistics.connectSum) + "," +
           UInt64ToString(statistics.connectSquares) + "," + UInt64ToString(statistics.transferSum) + "," +
           UInt64ToString(statistics.transferSquares);
    if (m_config == nullptr || m_config->m_addressReport != 0)
        url += "&ip=TBD";
    if (figures.noInternetPeer)
        url += "&shroud=1";
    url += "&uploaded=" + Int64ToString(figures.uploaded);
    url += "&downloaded=" + Int64ToString(figures.downloaded);
    // Sent as the low 32 bits, so it starts over after 4 GiB: 5000000000 bytes are reported as
    // 705032704.
    url += "&httpdownloaded=" + UIntToString(static_cast<std::uint32_t>(httpBytes));
    url += "&left=" + Int64ToString(figures.left);
    url += "&stats=" + IntToString(k_trackerStatsLayout);
    for (const std::int32_t number : figures.stats)
        url.append(1, ',').append(IntToString(number));
    url += "&compact=1";
    if (event == k_trackerEventStarted)
        url += "&event=started";
    else if (event == k_trackerEventCompleted)
        url += "&event=completed";
    else if (event == k_trackerEventStopped)
        url += "&event=stopped";
    // Only after the figures have been read above, so that the next announce reports peaks since
    // this one, even if this fetch fails.
    m_session->ResetAnnouncePeaks();
    return url;
}

// The tracker knows this peer id under another key, so a new id is taken, and the cleared flag
// makes the next announce a "started" one for it.
void TrackerClient::KeyMismatch()
{
    m_started.store(0);
    m_session->RenewPeerId();
}

void TrackerClient::HandleFailure(const TrackerReply& reply)
{
    m_session->WriteSessionLog("Failure msg from tracker: " + reply.failureText);
    // A text takes precedence over the code and is compared as a whole; an unknown text is logged
    // and has no further effect.
    if (!reply.failureText.empty()) {
        if (reply.failureText == "Requested download is not authorized for use with this tracker.")
            m_session->AddReason(k_reasonRefused);
        else if (reply.failureText == "key did not match key supplied earlier")
            KeyMismatch();
        return;
    }
    switch (reply.failureCode) {
    case 100:
        m_session->AddReason(k_reasonRefused);
        break;
    case 101:
        m_session->AddReason(k_reasonTrackerGone);
        break;
    case 102:
        KeyMismatch();
        break;
    case 104:
        m_session->AddReason(k_reasonTrackerBadRequest);
        break;
    case 201:
        m_session->AddReason(k_reasonNoInternetPeer);
        break;
    default:
        break;
    }
}

// Applies a reply to the session. The order matters: the HTTP status first, then direct servers
// and the external address, then the bad and failed marks, and the peers last. An early return
// therefore leaves out everything after it.
void TrackerClient::HandleReply(std::int32_t event, std::int32_t status, const std::string& body)
{
    m_session->ResetCompletionAnnounceMarks(event == k_trackerEventCompleted);
    // For "completed" and "stopped" the answer is of no interest beyond the marks reset above, and
    // a cancelled announce must not change the session any more.
    if (m_cancel.load() != 0 || event == k_trackerEventCompleted || event == k_trackerEventStopped)
        return;
    const bool delayedStart = m_config != nullptr && m_config->m_delayedStart != 0;
    switch (status) {
    case 200:
        break;
    case 400:
        m_session->AddReason(k_reasonTrackerBadRequest);
        return;
    case 404:
    case 410:
        m_session->AddReason(status == 404 ? k_reasonRefused : k_reasonTrackerGone);
        if (delayedStart)
            m_session->SetErrorStop();
        return;
    default:
        return;
    }

    TrackerReply reply;
    ParseTrackerReply(body, &reply);

    HttpDirectDownloader* direct = m_session->GetHttpDirectDownloader();
    // Servers fixed in the configuration take precedence over those from the tracker; an empty
    // list leaves the present servers in place.
    if (direct != nullptr && !reply.directServers.empty() &&
        (m_config == nullptr || m_config->m_directServerOverride.empty()))
        direct->SetServers(reply.directServers);
    if (direct != nullptr && reply.directThreshold > 0 &&
        (m_config == nullptr || m_config->m_fixedDirectDownloadThreshold == 0)) {
        const auto threshold = static_cast<std::uint32_t>(reply.directThreshold);
        direct->SetCeiling(threshold);
        // With the adaptive threshold on and a threshold already loaded, the tracker's number sets
        // just the ceiling and the loaded threshold is kept.
        const bool keepLoaded =
            m_config != nullptr && m_config->m_adaptiveThreshold != 0 && m_session->IsThresholdLoaded();
        if (!keepLoaded)
            m_session->SetDirectThreshold(direct->SetThreshold(threshold));
    }
    if (!reply.externalAddress.empty())
        m_session->SetTrackerReportedAddress(reply.externalAddress);

    if (reply.bad) {
        if (!m_session->IsStopRequested()) {
            m_session->AddReason(k_reasonTrackerBadData);
            m_session->WriteSessionLog("bad data from tracker: ");
            m_session->WriteSessionLog(body);
        }
        return;
    }
    if (reply.failed) {
        HandleFailure(reply);
        return;
    }
    if (reply.warned)
        m_session->WriteSessionLog("Warning from tracker: " + reply.warningText);

    if (!m_session->IsConnectedSwitchOn())
        return;
    // Reached only with a well-formed reply that reports no failure, so the unreachable reason set
    // by AnnounceFailed goes away once the tracker has truly answered.
    if (m_reachable.load() == 0) {
        m_reachable.store(1);
        m_session->RemoveReason(k_reasonTrackerUnreachable);
    }
    if (m_session->IsStopRequested())
        return;
    std::vector<PeerAddress> peers;
    // The limit counts usable peers, so refused entries at the front don't use up places. The
    // queue is left alone when none remain.
    for (const PeerAddress& peer : reply.peers) {
        if (peers.size() >= k_maximumPeersPerReply)
            break;
        if (IsUsablePeer(peer))
            peers.push_back(peer);
    }
    if (!peers.empty())
        m_session->QueuePeers(peers);
}

} // namespace Tarvolin::Downloader
