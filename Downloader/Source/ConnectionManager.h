// The connection manager of a session: owns every peer connection. It
// listens for incoming connections, makes outgoing attempts to the peers
// the session hands it, turns every connection the connection layer
// reports as established into a PeerConnection, routes the layer's events
// and data to it, runs every connection's processing step, enforces the
// connection limits, paces uploading against the upload rate limit, and
// keeps the lists the handshake check reads (connected peer ids, banned
// addresses). It also gathers per-connection statistics for the session,
// with a pseudo-connection for the HTTP direct download.
//
// A bad piece is charged to the peer that sent bad data (the download side
// finds out which, PeerDownloader): to its peer id at its IP address. A
// peer charged with more than k_maximumBadPieces is banned at once: every
// connection of that peer id and address is closed at that moment, whether
// it sends anything more or not, and from then on the handshake is refused
// to that peer id from that address (whatever the port) and to anyone
// from the address and port it was connected from. Other peers at the same
// address (behind one NAT, or every peer of a test swarm on 127.0.0.1) are
// admitted: a bad peer cannot get them banned, not even by taking their
// peer id, unless it also shares their address.
//
// Locks: connection events arrive on the network I/O thread and take the
// process-wide live-manager lock, then the manager's lock; the session's
// thread takes only the manager's lock (never the other way round).
// ShutDown waits for callbacks in progress before it destroys connections,
// so no callback sees a destroyed PeerConnection. Connect must not be
// called with the manager's lock held (the layer may report a connection
// on the caller's thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/PeerConnection.h"
#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/RateMeasure.h"
#include "System/Mutex.h"

namespace Tarvolin::Downloader {

class CSessionConfig;
class Choker;
class PeerDownloader;

struct ConnectionManagerSettings {
    std::uint32_t uploadRateLimit = 0;    // bytes per second; 0 = none
    std::uint32_t downloadRateLimit = 0;  // bytes per second; 0 = none
    std::uint32_t keepAliveInterval = 40;
    std::uint32_t idleTimeout = 60;
    std::uint32_t pieceTimeout = 300;
    std::uint32_t maxMessageLength = 131072;
    double uploadRatePeriod = 20;
    double uploadFudge = 5;
    std::uint32_t maxConnections = 55;          // "maxAllowIn"
    std::uint32_t maxConnectionsPerPeerId = 1;  // the connections per worker round

    // The values of the session's configuration.
    static ConnectionManagerSettings FromConfig(const CSessionConfig& config);
};

// The session's measures the manager counts uploads into (any may be null).
struct ManagerMeasures {
    RateMeasure* upload = nullptr;
    RateMeasure* localUpload = nullptr;
    RateMeasure* fastUpload = nullptr;
};

// What the statistics show of the HTTP direct download.
class HttpDirectStatistics {
public:
    virtual ~HttpDirectStatistics() = default;
    virtual double GetDownloadRate() = 0;
    virtual std::uint64_t GetDownloaded() = 0;
    virtual std::string GetAddressText() = 0;
};

class ConnectionManager {
public:
    // Null transport: the socket API.
    ConnectionManager(PeerSession* session, PeerDownloader* downloader, Choker* choker, PeerPieceStore* store,
                      const ConnectionManagerSettings& settings, const std::uint8_t infoHash[20],
                      const std::string& peerId, const ManagerMeasures& measures,
                      PeerTransport* transport = nullptr);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Listens on the port (the port + 1 when the flag is clear); true when
    // it listens.
    bool Listen(std::uint16_t port, bool flag);
    void Relisten();
    void ShutDown();
    void DisconnectAll();
    // An outgoing attempt to the host (a dotted address or a name).
    void Connect(const std::string& host, std::uint16_t port);
    // Every connection's processing step; 0 when the piece storage reports
    // an I/O error or that a restart is needed, else 1.
    std::int32_t ProcessAll();
    void EnforceLimit();

    void SetUploadLimit(std::uint32_t bytesPerSecond);
    void SetDownloadLimit(std::uint32_t bytesPerSecond);
    void SetMaxConnections(std::uint32_t count);
    std::uint16_t GetListenPort() const { return m_listenPort; }
    bool IsListening() const { return m_listening; }
    std::uint32_t GetKeepAliveInterval() const { return m_settings.keepAliveInterval; }
    std::uint32_t GetIdleTimeout() const { return m_settings.idleTimeout; }
    std::uint32_t GetPieceTimeout() const { return m_settings.pieceTimeout; }
    std::uint32_t GetMaxMessageLength() const { return m_settings.maxMessageLength; }
    std::uint32_t GetMaxConnections() const { return m_settings.maxConnections; }
    std::uint32_t GetMaxConnectionsPerPeerId() const { return m_settings.maxConnectionsPerPeerId; }
    std::uint32_t GetUploadLimit() const { return m_settings.uploadRateLimit; }
    std::uint32_t GetDownloadLimit() const { return m_settings.downloadRateLimit; }
    const ConnectionManagerSettings& GetSettings() const { return m_settings; }
    bool IsShutDown() const { return m_shutDown.load(); }
    std::uint32_t GetConnectionCount();
    void Rechoke();
    void RoundRobin();

    bool SawIncomingPeer() const { return m_sawIncoming.load(); }
    bool AreUploadsPaused() const { return m_uploadsPaused; }
    PeerDownload* MakeDownloadSide(PeerConnection* connection);

    std::uint32_t GetConnectionAllowance() const;
    bool IsFull(std::uint32_t count);
    std::uint32_t CountConnections(std::uint32_t* publicCount = nullptr, std::uint32_t* privateCount = nullptr);
    std::uint32_t CountIncoming(std::uint32_t* publicCount = nullptr, std::uint32_t* privateCount = nullptr);
    std::uint32_t CountInterested();

    std::vector<PeerInfo> GetStatistics(bool includeHttpDirect, HttpDirectStatistics* httpDirect);
    void DumpConnectionInfo();
    // Bytes of a piece message sent.
    void AccountUpload(std::uint32_t bytes);

    // The ConnCallback handed to the connection layer.
    static std::uint8_t OnConnectionEvent(ConnHandle handle, const ConnAddressPair* addresses, std::int32_t event,
                                          std::uint32_t owner, const std::uint8_t* data, std::uint32_t* length);

    // ---- for the peer connections ------------------------------------------------------
    PeerSession* GetSession() const { return m_session; }
    PeerDownloader* GetDownloader() const { return m_downloader; }
    Choker* GetChoker() const { return m_choker; }
    PeerPieceStore* GetStore() const { return m_store; }
    PeerTransport* GetTransport() const { return m_transport; }
    const std::uint8_t* GetInfoHash() const { return m_infoHash; }
    const std::string& GetPeerId() const { return m_peerId; }
    std::uint32_t GetPieceCount() const { return m_pieceCount; }
    std::uint32_t GetOwnerValue() const { return m_owner; }
    RateMeasure* GetLocalUploadMeasure() const { return m_measures.localUpload; }
    const std::string& GetHttpDirectText() const { return m_httpDirectText; }
    // Connections whose peer id is this one.
    std::uint32_t CountPeerId(const std::string& peerId);
    void AddConnectedPeerId(const std::string& peerId);
    void RemoveConnectedPeerId(const std::string& peerId);
    bool IsConnectedPeerId(const std::string& peerId);
    // One bad piece charged to the peer; past the limit it is banned and
    // its connections are closed.
    void ChargeBadPiece(const PeerIdentity& peer);
    // Bad pieces charged to a peer id at an address (host order).
    std::int32_t GetBadPieceCount(const std::string& peerId, std::uint32_t address);
    // Every peer charged, (peer id, address) -> bad pieces.
    std::map<std::pair<std::string, std::uint32_t>, std::int32_t> GetBadPieceCounts();
    // Whether a handshake with the peer id from the address text
    // ("a.b.c.d:port") and the address (host order) is refused.
    bool IsBanned(const std::string& peerId, const std::string& addressText, std::uint32_t address);
    // Banned peer ids with their addresses.
    std::vector<std::pair<std::string, std::uint32_t>> GetBannedPeers();
    // Banned address texts ("a.b.c.d:port"): the places banned peers were
    // connected from.
    void AddDirtyPeer(const std::string& addressText);
    bool IsDirtyPeer(const std::string& addressText);
    std::vector<std::string> GetDirtyPeers();
    void SetSawIncomingPeer() { m_sawIncoming.store(true); }
    // A have on every connection whose peer has sent its handshake.
    void SendHaveToAll(std::uint32_t index);

    // The manager's lock (recursive): the session holds it around calls
    // into the downloader, the picker and the connections of its own.
    Tarvolin::Mutex& GetLock() { return m_lock; }
    // Calls in progress of the connection callback.
    std::int32_t GetCallbacksInProgress() const { return m_callbacksInProgress.load(); }
    // The connection of a handle, or null (take the lock around its use).
    PeerConnection* FindConnection(ConnHandle handle);
    std::vector<PeerConnection*> GetConnections();
    // Whether the manager is in the process-wide live-manager set.
    static bool IsLive(std::uint32_t owner);

private:
    std::uint8_t HandleEvent(ConnHandle handle, const ConnAddressPair* addresses, std::int32_t event,
                             const std::uint8_t* data, std::uint32_t* length);
    void RemoveConnection(std::map<ConnHandle, PeerConnection*>::iterator it);
    void RemoveClosed();
    void CatchUpUploads();
    bool IsOwnAddress(std::uint32_t address) const;

    PeerSession* m_session;
    PeerDownloader* m_downloader;
    Choker* m_choker;
    PeerPieceStore* m_store;
    std::uint32_t m_pieceCount;
    ConnectionManagerSettings m_settings;
    ManagerMeasures m_measures;
    PeerTransport* m_transport;
    std::uint16_t m_listenPort = 0;
    bool m_listenFlag = true;
    bool m_listening = false;
    std::atomic<bool> m_shutDown{false};
    bool m_uploadsPaused = false;
    std::uint32_t m_resumeTime = 0;
    std::atomic<bool> m_sawIncoming{false};
    std::string m_peerId;
    std::uint8_t m_infoHash[20];
    std::uint32_t m_owner;
    std::map<ConnHandle, PeerConnection*> m_connections;
    std::vector<PeerInfo> m_closedInfos;
    std::uint32_t m_lastEmptied;
    PeerInfo m_httpDirectInfo;
    std::string m_httpDirectText;
    std::map<std::string, std::uint8_t> m_connectedPeerIds;
    std::vector<std::string> m_dirtyPeers;
    std::map<std::pair<std::string, std::uint32_t>, std::int32_t> m_badPieceCounts;
    std::set<std::pair<std::string, std::uint32_t>> m_bannedPeers;
    Tarvolin::Mutex m_lock;
    std::atomic<std::int32_t> m_callbacksInProgress{0};
};

} // namespace Tarvolin::Downloader
