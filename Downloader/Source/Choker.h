// The choker of a session: which peers we upload to. It keeps the peer
// connections in a rotating order, unchokes the peers that give the best
// rates (download rate while downloading, upload rate once seeding), keeps
// at least the minimum number unchoked, gives one random peer an optimistic
// unchoke, and follows the engine's warm-up state (1: nobody is unchoked,
// 2: one random peer is).
//
// No lock of its own: it runs under the connection manager's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Downloader/Source/PeerWireInterfaces.h"

namespace Tarvolin::Downloader {

// What the choker uses of a peer connection: its upload side (choked,
// interested, choke, unchoke, upload rate) and its download side (snubbed,
// download rate). PeerConnection implements it.
class ChokerPeer {
public:
    virtual ~ChokerPeer() = default;

    virtual bool IsUploadInterested() const = 0;
    virtual bool IsUploadChoked() const = 0;
    virtual void ChokeUpload() = 0;
    virtual void UnchokeUpload() = 0;
    virtual double GetUploadRate() = 0;
    virtual double GetDownloadRate() = 0;
    virtual bool IsDownloadSnubbed() const = 0;
    // The order among peers of equal rate.
    virtual std::uint32_t GetIdentity() const = 0;
};

class Choker {
public:
    Choker(PeerSession* engine, std::int32_t maxUploads, std::int32_t minUploads,
           RandomSource random = DefaultRandomSource());

    void SetMaxUploads(std::int32_t n) { m_maxUploads = n; }
    void SetMinUploads(std::int32_t n) { m_minUploads = n; }

    void ConnectionMade(ChokerPeer* connection);
    void ConnectionLost(ChokerPeer* connection);
    void Interested(ChokerPeer* connection);
    void NotInterested(ChokerPeer* connection);
    void RoundRobin();
    void Rechoke();

    const std::vector<ChokerPeer*>& GetConnections() const { return m_connections; }
    std::uint32_t GetRoundRobinCount() const { return m_roundRobinCount; }

private:
    PeerSession* m_engine;
    std::int32_t m_maxUploads;
    std::int32_t m_minUploads;
    std::vector<ChokerPeer*> m_connections;
    std::uint32_t m_roundRobinCount = 0;
    RandomSource m_random;
};

} // namespace Tarvolin::Downloader
