/*
 * Owns the peer connections of one session, from the connect or accept event to their deletion,
 * and the limits, counts and ban lists around them. Network events arrive with an owner number,
 * are matched to a live manager and then create, feed or close a connection under m_lock. A closed
 * connection stays in the map until ProcessAll or another removal step takes it out, tells the
 * download side and the choker, and deletes it. ShutDown first turns new events away, then waits
 * for running ones, and only then disconnects everybody. Several methods call others that take
 * m_lock again, so that mutex has to be recursive.
 */
#include "Downloader/Source/ConnectionManager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "Downloader/Source/Choker.h"
#include "Downloader/Source/DownloaderTextTable.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/PeerDownloader.h"
#include "Downloader/Source/PeerUpload.h"
#include "Downloader/Source/SessionConfig.h"
#include "System/Time.h"

namespace Tarvolin::Downloader {

namespace {

// Window of a connect in progress and of a failed one, and the connect
// time-out of an attempt (milliseconds).
constexpr std::uint32_t k_connectingWindowMs = 60000;
constexpr std::uint32_t k_failedWindowMs = 600000;
constexpr std::uint32_t k_connectTimeoutMs = 12500;
// Closed connections' records stay this long in the statistics (seconds).
constexpr std::uint32_t k_closedRecordSeconds = 15;

// The process-wide set of live managers, by owner value. Never destroyed:
// the network I/O thread may look into it while the process ends.
struct LiveManagers {
    // Guards byOwner. Where both locks are needed, this one is taken before a manager's m_lock;
    // the reverse order could deadlock with an arriving event.
    Tarvolin::Mutex lock;
    std::map<std::uint32_t, ConnectionManager*> byOwner;
};

LiveManagers& Live()
{
    static LiveManagers* s_live = new LiveManagers;
    return *s_live;
}

// Takes the address in network byte order, because inet_ntop reads the four bytes as they lie in
// memory.
std::string Dotted(std::uint32_t networkAddress)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &networkAddress, text, sizeof text);
    return text;
}

std::string FormatRate(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", rate);
    return text;
}

} // namespace

ConnectionManagerSettings ConnectionManagerSettings::FromConfig(const CSessionConfig& config)
{
    // Negative settings become 0 before they turn unsigned; a plain cast would make -1 into
    // 4294967295, which as a limit would mean practically none.
    auto positive = [](std::int32_t value) { return static_cast<std::uint32_t>(std::max(value, 0)); };
    ConnectionManagerSettings settings;
    settings.keepAliveInterval = positive(config.m_keepAliveInterval);
    settings.idleTimeout = positive(config.m_idleTimeout);
    settings.pieceTimeout = positive(config.m_pieceTimeout);
    settings.maxMessageLength = positive(config.m_maxMessageLength);
    settings.uploadRatePeriod = config.m_ratePeriod;
    settings.uploadFudge = config.m_uploadFudge;
    settings.maxConnections = positive(config.m_maxAllowIn);
    settings.maxConnectionsPerPeerId = positive(config.m_connectionsPerRound);
    return settings;
}

// A null store gives a piece count of 0, and a null transport selects the shared socket one. The
// owner number made here is what later ties network events to this object.
ConnectionManager::ConnectionManager(PeerSession* session, PeerDownloader* downloader, Choker* choker,
                                     PeerPieceStore* store, const ConnectionManagerSettings& settings,
                                     const std::uint8_t infoHash[20], const std::string& peerId,
                                     const ManagerMeasures& measures, PeerTransport* transport)
    : m_session(session), m_downloader(downloader), m_choker(choker), m_store(store),
      m_pieceCount(store != nullptr ? store->GetPieceCount() : 0), m_settings(settings), m_measures(measures),
      m_transport(transport != nullptr ? transport : &SocketApiTransport::Get()), m_peerId(peerId),
      m_owner(ConnNewOwnerValue()), m_lastEmptied(PeerSeconds())
{
    // The size comes from the member because the array parameter is really a pointer, whose sizeof
    // would be the size of an address.
    std::memcpy(m_infoHash, infoHash, sizeof m_infoHash);
    m_httpDirectText = GetDownloaderText("HTTPDirectDownload");
    m_httpDirectInfo.address = m_httpDirectText;
    m_httpDirectInfo.locallyInitiated = true;
    m_httpDirectInfo.completion = 1.0;
    // Registration comes last: from this point another thread can find the manager by its owner
    // number, so the members it uses must be ready.
    Tarvolin::Mutex::ScopedLock hold(Live().lock);
    Live().byOwner[m_owner] = this;
}

ConnectionManager::~ConnectionManager()
{
    {
        // Unregistering first means that new events no longer find this manager. The scope ends
        // before ShutDown, so events of other managers are not held up by Live().lock while it
        // waits.
        Tarvolin::Mutex::ScopedLock hold(Live().lock);
        Live().byOwner.erase(m_owner);
    }
    ShutDown();
    // Must follow ShutDown, which still takes this lock, also through DisconnectAll.
    m_lock.Destroy();
}

// The answer holds only for the moment of the call, since the manager may unregister as soon as
// the lock is released.
bool ConnectionManager::IsLive(std::uint32_t owner)
{
    Tarvolin::Mutex::ScopedLock hold(Live().lock);
    return Live().byOwner.count(owner) != 0;
}

// ---- listening ---------------------------------------------------------------------------------

bool ConnectionManager::Listen(std::uint16_t port, bool flag)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    m_listenFlag = flag;
    // Without the flag the next port up is used: 5000 becomes 5001. The chosen port, not the given
    // one, is remembered for Relisten and for spotting connects to ourselves.
    const std::uint16_t chosen = flag ? port : static_cast<std::uint16_t>(port + 1);
    if (ListenOn(chosen, &OnConnectionEvent, m_owner, false) != 1)
        return false;
    m_listenPort = chosen;
    m_listening = true;
    return true;
}

void ConnectionManager::Relisten()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    // The paused listener of the port comes back; a port that has none any
    // more is listened on afresh.
    bool listening = m_listenPort != 0 && SetListenerEnabled(m_listenPort, true, false) == 1;
    if (!listening && m_listenPort != 0)
        listening = ListenOn(m_listenPort, &OnConnectionEvent, m_owner, false) == 1;
    if (listening)
        m_listening = true;
    // Cleared even when no listener came back, so that outgoing connects and their events work
    // again in any case.
    m_shutDown.store(false);
}

// Must not be called from inside an event callback or with m_lock held: the wait below ends only
// when the running callbacks have finished, and they need that lock.
void ConnectionManager::ShutDown()
{
    {
        Tarvolin::Mutex::ScopedLock hold(m_lock);
        // Set under m_lock because OnConnectionEvent tests the flag and counts itself under the
        // same lock. A callback therefore either sees the flag or is already counted when the wait
        // begins.
        m_shutDown.store(true);
        if (m_listening) {
            SetListenerEnabled(m_listenPort, false, false);
            m_listening = false;
        }
        if (m_session != nullptr && m_session->IsConnectedSwitchOn())
            ConnMarkOwnerGone(m_owner);
    }
    // Callbacks that counted themselves before the flag was set finish
    // first; they see the flag and do nothing more.
    while (m_callbacksInProgress.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DisconnectAll();
}

// Unlike RemoveConnection, this leaves no closed records for the statistics.
void ConnectionManager::DisconnectAll()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    while (!m_connections.empty()) {
        const auto it = m_connections.begin();
        PeerConnection* connection = it->second;
        connection->Close();
        if (PeerDownload* download = connection->GetDownload())
            download->Disconnected();
        // The entry leaves the map before the choker hears of it, and deletion comes last, because
        // ConnectionLost still asks the connection for its interest and choke state and may
        // rechoke the remaining peers.
        m_connections.erase(it);
        if (m_choker != nullptr)
            m_choker->ConnectionLost(connection);
        delete connection;
    }
}

// ---- connection events -------------------------------------------------------------------------

std::uint8_t ConnectionManager::OnConnectionEvent(ConnHandle handle, const ConnAddressPair* addresses,
                                                  std::int32_t event, std::uint32_t owner,
                                                  const std::uint8_t* data, std::uint32_t* length)
{
    ConnectionManager* manager = nullptr;
    {
        LiveManagers& live = Live();
        Tarvolin::Mutex::ScopedLock liveHold(live.lock);
        const auto it = live.byOwner.find(owner);
        if (it == live.byOwner.end())
            return 0;
        manager = it->second;
        // Both locks are held until the callback is counted. Otherwise the destructor could
        // unregister and finish between the lookup and the count, and HandleEvent would run on a
        // deleted object.
        Tarvolin::Mutex::ScopedLock hold(manager->m_lock);
        if (manager->m_shutDown.load())
            return 0;
        manager->m_callbacksInProgress.fetch_add(1);
    }
    const std::uint8_t answer = manager->HandleEvent(handle, addresses, event, data, length);
    // The last access to the manager: once the count falls to 0, a waiting ShutDown may go on and
    // the object may be destroyed.
    manager->m_callbacksInProgress.fetch_sub(1);
    return answer;
}

std::uint8_t ConnectionManager::HandleEvent(ConnHandle handle, const ConnAddressPair* addresses,
                                            std::int32_t event, const std::uint8_t* data, std::uint32_t* length)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    switch (event) {
    case k_connEventConnected: {
        // Tested again in each case, because the flag may have been set after the callback was
        // counted but before it got m_lock.
        if (m_shutDown.load())
            return 1;
        ConnAddressPair pair{};
        if (addresses != nullptr)
            pair = *addresses;
        m_transport->GetAddresses(handle, &pair);
        // Applies to incoming and outgoing connections alike, as both report here. The count must
        // be below the maximum before the insert, so with a maximum of 50 the fiftieth is accepted
        // and the next refused. A handle already in the map is refused too, since overwriting its
        // entry would lose the old object.
        const bool accepted = (m_session == nullptr || !m_session->IsAddressFiltered(SocketAddressIPv4(pair.remote))) &&
                              m_connections.size() < m_settings.maxConnections && m_connections.count(handle) == 0;
        if (accepted) {
            m_connections[handle] = new PeerConnection(this, handle, pair);
            // Its handshake goes out at once.
            if (m_session != nullptr)
                m_session->WakeUp();
        } else if (!m_transport->IsClosed(handle)) {
            m_transport->Close(handle);
        }
        return 1;
    }
    case k_connEventClosed:
    case k_connEventFailed: {
        if (m_shutDown.load())
            return 1;
        const auto it = m_connections.find(handle);
        // Only closes; the object stays in the map, so code that is walking the connections keeps
        // valid iterators. ProcessAll removes it later.
        if (it != m_connections.end())
            it->second->Close();
        return 1;
    }
    case k_connEventData: {
        if (m_shutDown.load())
            return 1;
        const auto it = m_connections.find(handle);
        // Everything is consumed; bytes of a connection without a peer
        // connection are dropped.
        if (it != m_connections.end() && length != nullptr) {
            it->second->OnData(data, *length);
            if (m_session != nullptr)
                m_session->WakeUp();
        }
        return 1;
    }
    default:
        return 0;
    }
}

// ---- outgoing connections ----------------------------------------------------------------------

bool ConnectionManager::IsOwnAddress(std::uint32_t address) const
{
    const std::uint32_t host = ntohl(address);
    if (host == 0 || (host >> 24) == 127)
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        // An interface may have no address at all, and the cast below is valid only for IPv4
        // entries.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        own = in->sin_addr.s_addr == address;
    }
    // The loop ends through its condition and not by a return, so the list is released on a match
    // as well.
    freeifaddrs(list);
    return own;
}

// Starts an outgoing connection and returns without waiting for its outcome, which arrives through
// OnConnectionEvent. Unresolved, own and filtered addresses are dropped silently.
void ConnectionManager::Connect(const std::string& host, std::uint16_t port)
{
    if (m_shutDown.load())
        return;
    const std::uint32_t address = ResolveHostAddress(host.c_str());
    if (address == 0)
        return;
    if (port == m_listenPort && IsOwnAddress(address))
        return;
    if (m_session != nullptr && m_session->IsAddressFiltered(address))
        return;
    const std::string dotted = Dotted(address);
    // With several connections allowed, the history check is passed over, because it would refuse
    // a second connect to the same address while the first is under way.
    if (m_settings.maxConnectionsPerPeerId > 1) {
        ConnectTo(address, port, &OnConnectionEvent, m_owner, nullptr, 0);
        if (m_session != nullptr)
            m_session->Log("attempting to connect to " + dotted + ":" + UIntToString(port));
        return;
    }
    std::int32_t code = 0;
    std::uint32_t time = 0;
    if (ConnLookupHistory(dotted.c_str(), port, &code, &time)) {
        // Unsigned subtraction stays right when the millisecond counter wraps: a start at
        // 4294967000 and a present value of 704 give an age of 1000.
        const std::uint32_t age = Tarvolin::Time::GetMilliseconds() - time;
        if (code == k_connHistoryStarted && age < k_connectingWindowMs) {
            if (m_session != nullptr)
                m_session->Log(" - already trying to connect to " + dotted);
            return;
        }
        // A failure 599999 ms ago still blocks the attempt; at 600000 ms a new one is made.
        if (code == k_connHistoryFailed && age < k_failedWindowMs) {
            if (m_session != nullptr)
                m_session->Log(" - previously failed to connect to " + dotted);
            return;
        }
    }
    // The setter names no connection, so the value is put back to 0 right after the call to keep
    // it from applying to later connects.
    ConnSetConnectTimeout(k_connectTimeoutMs);
    ConnectTo(address, port, &OnConnectionEvent, m_owner, nullptr, 0);
    ConnSetConnectTimeout(0);
    if (m_session != nullptr)
        m_session->Log("attempting to connect to " + dotted);
}

// ---- processing ----------------------------------------------------------------------------------

void ConnectionManager::RemoveConnection(std::map<ConnHandle, PeerConnection*>::iterator it)
{
    PeerConnection* connection = it->second;
    m_closedInfos.push_back(connection->GetInfo());
    if (PeerDownload* download = connection->GetDownload())
        download->Disconnected();
    m_connections.erase(it);
    if (m_choker != nullptr)
        m_choker->ConnectionLost(connection);
    delete connection;
}

void ConnectionManager::RemoveClosed()
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->second->IsClosed()) {
            RemoveConnection(it);
            // The erased iterator cannot be advanced, and the removal may have made the choker act
            // on other connections, so the scan starts again. It ends because each restart leaves
            // one connection fewer.
            it = m_connections.begin();
        } else {
            ++it;
        }
    }
}

// Returns 0 only when a connection's Process gave 0 and the store reports an I/O error or needs a
// restart; a requested stop ends the round early but still returns 1.
std::int32_t ConnectionManager::ProcessAll()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (m_session != nullptr && m_session->IsStopRequested())
            break;
        PeerConnection* connection = it->second;
        if (connection->Process() == 0 && (m_store->HasIoError() || m_store->NeedsRestart()))
            return 0;
        if (connection->IsClosed()) {
            RemoveConnection(it);
            // Starting over processes earlier connections again: with A, B and C, where B closes,
            // the order is A, B, A, C.
            it = m_connections.begin();
            continue;
        }
        ++it;
    }
    // The signed difference survives a wrap of the seconds counter: a resume time of 4294967290
    // and a present time of 4 give 10, so the pause is over.
    if (m_uploadsPaused && static_cast<std::int32_t>(PeerSeconds() - m_resumeTime) >= 0)
        CatchUpUploads();
    return 1;
}

// Counts sent bytes in the measures first, so the statistics are kept without a limit too, and
// then decides whether sending has to pause.
void ConnectionManager::AccountUpload(std::uint32_t bytes)
{
    const bool fast = m_session != nullptr && m_session->GetCurrentMode() == k_modeFast;
    if (m_measures.upload != nullptr)
        m_measures.upload->Update(bytes);
    if (fast && m_measures.fastUpload != nullptr)
        m_measures.fastUpload->Update(bytes);
    double allowed = static_cast<double>(m_settings.uploadRateLimit) * (fast ? 5.0 : 1.0);
    // Converting a double beyond the range of the target type is undefined. A limit of 1000000000
    // times 5 would be such a value and is cut to 4294967295.
    allowed = std::min(allowed, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    const auto limit = static_cast<std::uint32_t>(allowed);
    // A limit of 0 means unlimited.
    if (limit == 0 || m_measures.upload == nullptr)
        return;
    if (m_measures.upload->GetRate() > limit) {
        const std::uint32_t wait = m_measures.upload->TimeUntilRate(limit);
        if (wait != 0) {
            m_uploadsPaused = true;
            // If the rate needs 3 seconds to fall to the limit, uploads resume at the present
            // second plus 3; ProcessAll watches for that time.
            m_resumeTime = PeerSeconds() + wait;
        }
    }
}

// Serves the queues that built up during a pause, the slowest peer first, and picks again after
// every send because the rates change. Needs m_lock held, as ProcessAll does.
void ConnectionManager::CatchUpUploads()
{
    m_uploadsPaused = false;
    // Each round serves one connection's queue; the queues only shrink, so
    // the rounds end.
    for (std::size_t round = 0; round < 100000 && !m_uploadsPaused; ++round) {
        PeerConnection* slowest = nullptr;
        double slowestRate = 0;
        for (const auto& [handle, connection] : m_connections) {
            PeerUpload* upload = connection->GetUpload();
            if (connection->IsClosed() || upload->IsChoked() || !upload->HasRequests() || !connection->CanSendMore())
                continue;
            const double rate = upload->GetRate();
            // The null test lets the first candidate in whatever its rate; on a tie the earlier
            // connection in the map stays chosen.
            if (slowest == nullptr || rate < slowestRate) {
                slowest = connection;
                slowestRate = rate;
            }
        }
        if (slowest == nullptr)
            break;
        const std::uint32_t before = slowest->GetUpload()->GetRequestCount();
        slowest->GetUpload()->SendQueued();
        if (m_settings.uploadRateLimit != 0 && m_measures.upload != nullptr &&
            m_measures.upload->GetRate() > m_settings.uploadRateLimit)
            break;
        // No request left the queue although the connection could take more, so another round
        // would choose it again in vain. If it cannot take more, the next round skips it and tries
        // others.
        if (slowest->GetUpload()->GetRequestCount() == before && slowest->CanSendMore())
            break;
    }
}

void ConnectionManager::EnforceLimit()
{
    if (GetConnectionCount() <= m_settings.maxConnections)
        return;
    std::printf("Max allowed : %u\n", m_settings.maxConnections);
    {
        Tarvolin::Mutex::ScopedLock hold(m_lock);
        std::vector<PeerConnection*> byAge;
        for (const auto& entry : m_connections)
            byAge.push_back(entry.second);
        // Longest connected first, so the oldest connections are the ones to go; equal ages keep
        // their map order.
        std::stable_sort(byAge.begin(), byAge.end(), [](PeerConnection* a, PeerConnection* b) {
            return a->GetSecondsSinceStart() > b->GetSecondsSinceStart();
        });
        std::size_t excess = m_connections.size() - m_settings.maxConnections;
        // With 12 connections and 10 allowed, the first two are taken. One that is already closed
        // counts towards the two, because RemoveClosed below takes it out as well.
        for (PeerConnection* connection : byAge) {
            if (excess == 0)
                break;
            std::printf("%u ", connection->GetSecondsSinceStart());
            if (connection->IsClosed()) {
                std::printf("Already closed %s\n", connection->GetAddressText().c_str());
            } else {
                std::printf("Disconnecting ... %s %zu\n", connection->GetAddressText().c_str(), excess);
                connection->Close();
            }
            --excess;
        }
        RemoveClosed();
    }
    std::fflush(stdout);
    DumpConnectionInfo();
}

// ---- settings and counts -------------------------------------------------------------------------

void ConnectionManager::SetUploadLimit(std::uint32_t bytesPerSecond)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    m_settings.uploadRateLimit = bytesPerSecond;
}

void ConnectionManager::SetDownloadLimit(std::uint32_t bytesPerSecond)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    m_settings.downloadRateLimit = bytesPerSecond;
}

// Closes nobody by itself: a lower number stops new connections at once, while existing ones go
// only when EnforceLimit runs.
void ConnectionManager::SetMaxConnections(std::uint32_t count)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    m_settings.maxConnections = count;
}

// Includes connections that are closed but not yet removed from the map.
std::uint32_t ConnectionManager::GetConnectionCount()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return static_cast<std::uint32_t>(m_connections.size());
}

// Enters the choker with m_lock held, because its list must not change while it ranks and sends.
void ConnectionManager::Rechoke()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    if (m_choker != nullptr)
        m_choker->Rechoke();
}

void ConnectionManager::RoundRobin()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    if (m_choker != nullptr)
        m_choker->RoundRobin();
}

// Gives null without a downloader, which is why callers of GetDownload test the result before
// using it.
PeerDownload* ConnectionManager::MakeDownloadSide(PeerConnection* connection)
{
    return m_downloader != nullptr ? m_downloader->MakePeerDownload(connection) : nullptr;
}

// Once an incoming connection has been seen, only a quarter of the maximum is granted: 40 becomes
// 10. The division rounds down, so a maximum below 4 gives 0.
std::uint32_t ConnectionManager::GetConnectionAllowance() const
{
    return m_sawIncoming.load() ? m_settings.maxConnections / 4 : m_settings.maxConnections;
}

// The given count matters only before an incoming connection was seen. With a maximum of 40, a
// count of 40 is then full; afterwards the real connections are counted, and 10 are not full but
// 11 are.
bool ConnectionManager::IsFull(std::uint32_t count)
{
    if (m_sawIncoming.load())
        return CountConnections() > m_settings.maxConnections / 4;
    return m_settings.maxConnections <= count;
}

std::uint32_t ConnectionManager::CountConnections(std::uint32_t* publicCount, std::uint32_t* privateCount)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    std::uint32_t pub = 0;
    std::uint32_t priv = 0;
    // The conditional yields the variable itself, so the addition goes to the chosen counter.
    for (const auto& entry : m_connections)
        (entry.second->IsPrivateAddress() ? priv : pub) += 1;
    if (publicCount != nullptr)
        *publicCount = pub;
    if (privateCount != nullptr)
        *privateCount = priv;
    return pub + priv;
}

// Counts only connections the other side opened; either pointer may be null when the caller needs
// just the sum.
std::uint32_t ConnectionManager::CountIncoming(std::uint32_t* publicCount, std::uint32_t* privateCount)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    std::uint32_t pub = 0;
    std::uint32_t priv = 0;
    for (const auto& entry : m_connections)
        if (!entry.second->IsLocallyInitiated())
            (entry.second->IsPrivateAddress() ? priv : pub) += 1;
    if (publicCount != nullptr)
        *publicCount = pub;
    if (privateCount != nullptr)
        *privateCount = priv;
    return pub + priv;
}

std::uint32_t ConnectionManager::CountInterested()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    std::uint32_t count = 0;
    // A connection without a download side counts as not interested.
    for (const auto& entry : m_connections)
        if (PeerDownload* download = entry.second->GetDownload(); download != nullptr && download->IsInterested())
            ++count;
    return count;
}

// ---- statistics ------------------------------------------------------------------------------------

std::vector<PeerInfo> ConnectionManager::GetStatistics(bool includeHttpDirect, HttpDirectStatistics* httpDirect)
{
    std::vector<PeerInfo> infos;
    {
        Tarvolin::Mutex::ScopedLock hold(m_lock);
        const std::uint32_t now = PeerSeconds();
        // All records go at once, measured from the last emptying and not from each close: one
        // added 14 seconds after it can vanish a second later. Nothing is emptied until somebody
        // asks for the statistics.
        if (now - m_lastEmptied >= k_closedRecordSeconds) {
            m_closedInfos.clear();
            m_lastEmptied = now;
        }
        infos = m_closedInfos;
        for (const auto& entry : m_connections)
            infos.push_back(entry.second->GetInfo());
    }
    std::stable_sort(infos.begin(), infos.end(),
                     [](const PeerInfo& a, const PeerInfo& b) { return a.startTime < b.startTime; });
    // Added after the sort, so the direct download is the last entry whatever its start time.
    if (includeHttpDirect && httpDirect != nullptr && (m_session == nullptr || !m_session->HasFinished())) {
        PeerInfo pseudo = m_httpDirectInfo;
        pseudo.downloadRate = httpDirect->GetDownloadRate();
        pseudo.downloaded = httpDirect->GetDownloaded();
        // The address field already holds the fixed label from the constructor, so the source's
        // address travels in the peer id field.
        pseudo.peerId = httpDirect->GetAddressText();
        infos.push_back(pseudo);
    }
    return infos;
}

void ConnectionManager::DumpConnectionInfo()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    std::printf("DumpConnectionInfo --> %zu peers\n", m_connections.size());
    if (m_connections.empty())
        std::printf("Not connected to any peers\n");
    for (const auto& entry : m_connections) {
        PeerConnection* c = entry.second;
        PeerDownload* download = c->GetDownload();
        PeerUpload* upload = c->GetUpload();
        // A missing download side is shown as choked, with no rate and no completion.
        const bool downloadChoked = download == nullptr || download->IsChoked();
        const double completion = download != nullptr ? download->GetCompletion() : 0.0;
        // The temporary strings live until the printf call has returned, so their c_str pointers
        // are valid throughout it. The percentage is cut, not rounded: 0.756 prints as 75.
        std::printf("%s %s%s%s%s-%s u:%s %s d:%s %s %d\n", Printable(c->GetPeerId(), false).c_str(),
                    c->GetAddressText().c_str(), c->IsLocallyInitiated() ? " L" : "  ", c->IsClosed() ? "C" : " ",
                    downloadChoked ? "DC" : "DU", upload->IsChoked() ? "UC" : "UU",
                    UInt64ToString(c->GetBytesUploaded()).c_str(), FormatRate(upload->GetRate()).c_str(),
                    UInt64ToString(c->GetBytesDownloaded()).c_str(),
                    FormatRate(download != nullptr ? download->GetRate() : 0.0).c_str(),
                    static_cast<int>(completion * 100));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// ---- lists of the handshake check ----------------------------------------------------------------

std::uint32_t ConnectionManager::CountPeerId(const std::string& peerId)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    std::uint32_t count = 0;
    for (const auto& entry : m_connections)
        if (!entry.second->GetPeerId().empty() && entry.second->GetPeerId() == peerId)
            ++count;
    return count;
}

// Counts instead of just marking, so two connections with one id need two removals before the id
// is gone.
void ConnectionManager::AddConnectedPeerId(const std::string& peerId)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    ++m_connectedPeerIds[peerId];
}

void ConnectionManager::RemoveConnectedPeerId(const std::string& peerId)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    const auto it = m_connectedPeerIds.find(peerId);
    // The entry goes when its count reaches 0, because IsConnectedPeerId tests only whether an
    // entry exists. An unknown id is ignored.
    if (it != m_connectedPeerIds.end() && --it->second == 0)
        m_connectedPeerIds.erase(it);
}

bool ConnectionManager::IsConnectedPeerId(const std::string& peerId)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return m_connectedPeerIds.count(peerId) != 0;
}

// Counts a bad piece against the pair of peer id and address, and bans the pair once the count
// passes the limit.
void ConnectionManager::ChargeBadPiece(const PeerIdentity& peer)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    const auto key = std::make_pair(peer.peerId, peer.address);
    // The insert runs only when the count is over the limit, and it fails for a pair already
    // banned. If the limit were 3, the fourth bad piece would ban and the fifth would return here.
    if (++m_badPieceCounts[key] <= k_maximumBadPieces || !m_bannedPeers.insert(key).second)
        return;
    SocketAddress where{};
    // The identity holds the address in host byte order, hence the conversion; the comparison with
    // GetAddress below uses the unconverted value.
    MakeSocketAddress(htonl(peer.address), peer.port, &where);
    char text[64];
    FormatSocketAddress(&where, text, sizeof text);
    AddDirtyPeer(text);
    bool connected = false;
    // The port is not compared, so all open connections with this id and address are closed, each
    // adding its own address text. Close does not erase from the map, which keeps this loop valid.
    for (const auto& entry : m_connections) {
        PeerConnection* connection = entry.second;
        if (connection->IsClosed() || connection->GetPeerId() != peer.peerId ||
            connection->GetAddress() != peer.address)
            continue;
        connection->Log("Peer sent too many bad pieces");
        AddDirtyPeer(connection->GetAddressText());
        connection->Close();
        connected = true;
    }
    if (!connected && m_session != nullptr)
        m_session->Log(std::string("Peer sent too many bad pieces: ") + text);
}

std::int32_t ConnectionManager::GetBadPieceCount(const std::string& peerId, std::uint32_t address)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    const auto it = m_badPieceCounts.find(std::make_pair(peerId, address));
    // Uses find and not the index operator, so asking about an unknown peer creates no empty
    // record.
    return it != m_badPieceCounts.end() ? it->second : 0;
}

// Returns a copy, so the caller can read it without the lock while further pieces are charged.
std::map<std::pair<std::string, std::uint32_t>, std::int32_t> ConnectionManager::GetBadPieceCounts()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return m_badPieceCounts;
}

// Either match is enough: the exact pair of id and address, or the address text alone, which also
// catches a peer returning with a new id. The number must be in the byte order used by
// ChargeBadPiece.
bool ConnectionManager::IsBanned(const std::string& peerId, const std::string& addressText, std::uint32_t address)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return m_bannedPeers.count(std::make_pair(peerId, address)) != 0 || IsDirtyPeer(addressText);
}

std::vector<std::pair<std::string, std::uint32_t>> ConnectionManager::GetBannedPeers()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return {m_bannedPeers.begin(), m_bannedPeers.end()};
}

void ConnectionManager::AddDirtyPeer(const std::string& address)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    // The search keeps each text once in the list. Texts are compared exactly, so additions and
    // lookups must format an address the same way.
    if (std::find(m_dirtyPeers.begin(), m_dirtyPeers.end(), address) == m_dirtyPeers.end())
        m_dirtyPeers.push_back(address);
}

bool ConnectionManager::IsDirtyPeer(const std::string& address)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return std::find(m_dirtyPeers.begin(), m_dirtyPeers.end(), address) != m_dirtyPeers.end();
}

std::vector<std::string> ConnectionManager::GetDirtyPeers()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    return m_dirtyPeers;
}

void ConnectionManager::SendHaveToAll(std::uint32_t index)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    // A connection whose peer has not answered with its handshake yet gets
    // the piece in its bitfield instead (sent once that handshake is
    // checked): a peer that answers an incoming connection may read the
    // handshake alone and drop the connection when more came with it.
    for (const auto& entry : m_connections)
        if (entry.second->IsHandshakeReceived())
            entry.second->SendHave(index);
}

// The manager keeps ownership and the lock is released on return, so the pointer is good only
// until the connection is removed; null means an unknown handle.
PeerConnection* ConnectionManager::FindConnection(ConnHandle handle)
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    const auto it = m_connections.find(handle);
    return it != m_connections.end() ? it->second : nullptr;
}

// Copies the list but not the connections: it stays safe to walk when the map changes, yet its
// pointers dangle once a removal deletes their objects.
std::vector<PeerConnection*> ConnectionManager::GetConnections()
{
    Tarvolin::Mutex::ScopedLock hold(m_lock);
    std::vector<PeerConnection*> list;
    for (const auto& entry : m_connections)
        list.push_back(entry.second);
    return list;
}

} // namespace Tarvolin::Downloader
