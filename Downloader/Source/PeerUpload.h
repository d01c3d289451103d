// The upload side of a peer connection: whether the peer is interested in
// us and whether we choke it, the peer's requests, and serving them from
// the piece storage one piece message at a time while the connection can
// take more. The choker chokes and unchokes; the message handling of the
// connection delivers interested, not interested, request and cancel.
//
// Runs under the connection manager's lock.
#pragma once

#include <cstdint>
#include <map>

#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/RateMeasure.h"

namespace Tarvolin::Downloader {

class Choker;
class PeerConnection;

class PeerUpload {
public:
    // A request is taken while at most this many are queued before it.
    static constexpr std::size_t k_maximumQueuedBefore = 100;

    PeerUpload(PeerConnection* connection, Choker* choker, PeerPieceStore* store,
               std::uint32_t maxRequestLength, double ratePeriod, double fudge);

    void GotInterested();
    void GotNotInterested();
    void Unchoke();
    void Choke();
    void GotRequest(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    void GotCancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    // Serves queued requests, smallest (index, begin) first, while the
    // connection can send more.
    void SendQueued();

    bool IsInterested() const { return m_interested; }
    bool IsChoked() const { return m_choked; }
    double GetRate() { return m_measure.GetRate(); }
    bool HasRequests() const { return !m_requests.empty(); }
    std::uint32_t GetRequestCount() const { return static_cast<std::uint32_t>(m_requests.size()); }
    const RateMeasure& GetMeasure() const { return m_measure; }
    double GetRatePeriod() const { return m_ratePeriod; }
    std::uint32_t GetMaxRequestLength() const { return m_maxRequestLength; }

private:
    PeerConnection* m_connection;
    Choker* m_choker;
    PeerPieceStore* m_store;
    std::uint32_t m_maxRequestLength;
    double m_ratePeriod;
    bool m_choked = true;
    bool m_interested = false;
    RateMeasure m_measure;
    std::map<BlockKey, std::uint32_t> m_requests;
};

} // namespace Tarvolin::Downloader
