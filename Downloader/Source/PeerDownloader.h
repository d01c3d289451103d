// The download side: what we ask each peer for. A PeerDownload belongs to
// one PeerConnection and tracks whether the peer chokes us, whether we are
// interested, the pieces the peer has and our requests outstanding at it.
// The PeerDownloader (one per session) owns every PeerDownload, holds the
// per-peer backlog and the session-wide request limit, runs the endgame
// (the last blocks asked of every peer that has them, duplicates cancelled
// when one arrives), and hands the requests of a peer that chokes us or
// leaves to the others.
//
// A block is taken only when it answers one of this peer's active requests
// exactly: the same piece, begin and length. Anything else is ignored as
// unrequested, so no peer can make the storage take more than was asked.
//
// Bad pieces are charged to the peers whose blocks were bad (BlockSenders),
// through the connection manager, which bans a peer with too many. A piece
// whose bad copy came from several peers is on parole: while one peer has
// requests of it, no other peer is asked for its blocks, so that its next
// copy comes from one peer (and a bad one is that peer's alone).
//
// How many requests a peer has out adapts to it: as many as it sends in
// k_requestPlanSeconds at its current rate (rate x the round trip planned
// for, over the request size), at least the backlog, and at most
// maxRequests and the peer's share of maxRequests among the peers that do
// not choke us. A young connection's rate is what it brought over its own
// age (PlanningRate): the 8-second rate divides by the whole window, so it
// would count a connection a few seconds old as slower than it is and let
// its requests grow by a quarter per round trip where they can double.
// The connection keeps unparsed as much input as those requests can bring
// back (AnswerBytes), on top of its fixed allowance, so the answers always
// fit.
//
// Everything runs under the connection manager's lock on the session's
// thread (the creation of a PeerDownload under the same lock on the network
// I/O thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Downloader/Source/Bitfield.h"
#include "Downloader/Source/BlockSenders.h"
#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/RateMeasure.h"

namespace Tarvolin::Downloader {

class PeerConnection;
class PeerDownload;
class PiecePicker;

// The session's measures the downloader counts into (any may be null).
struct DownloaderMeasures {
    RateMeasure* download = nullptr;
    RateMeasure* peerDownload = nullptr;
    RateMeasure* localDownload = nullptr;
    RateMeasure* fastDownload = nullptr;
    // The session's downloaded-bytes counter.
    std::uint64_t* downloaded = nullptr;
};

struct PeerDownloaderSettings {
    std::uint32_t backlog = 5;         // "requestBacklog"
    std::uint32_t maxRequests = 200;   // "maxRequests"
    double ratePeriod = 20;
    std::uint32_t snubTime = 30;       // seconds
    std::uint32_t requestSize = 16384; // the slice size
};

// The round trip a peer's requests are planned for: a peer is asked for
// what it sends in this time at its rate. It covers far peers and the lag
// of the 8-second rate while a connection speeds up; the time a request
// waits at the peer is no guide, since it only grows with the requests
// kept out.
inline constexpr double k_requestPlanSeconds = 2.0;
// A young connection's rate counts its bytes over at least this age: the
// first blocks, which come at once, stand for a second's worth and no
// more (so in its first second a peer is asked for at most
// k_requestPlanSeconds blocks in flight for each block it sent).
inline constexpr std::uint64_t k_youngRateLeastAge = 1000000000;  // ns
// The bytes of a piece message beyond its block: the length, the id, the
// index and the begin offset.
inline constexpr std::uint32_t k_pieceMessageOverhead = 13;

using RequestSet = std::map<BlockKey, std::uint32_t>;  // (index, begin) -> length

class PeerDownloader {
public:
    PeerDownloader(PeerSession* session, PeerPieceStore* store, PiecePicker* picker,
                   const PeerDownloaderSettings& settings, std::uint32_t pieceCount,
                   const DownloaderMeasures& measures, RandomSource random = DefaultRandomSource());
    ~PeerDownloader();
    PeerDownloader(const PeerDownloader&) = delete;
    PeerDownloader& operator=(const PeerDownloader&) = delete;

    PeerDownload* MakePeerDownload(PeerConnection* connection);
    void RemovePeerDownload(PeerDownload* download);

    void SetBacklog(std::uint32_t backlog) { m_settings.backlog = backlog; }
    void SetMaxRequests(std::uint32_t maxRequests) { m_settings.maxRequests = maxRequests; }
    void AddDownloaded(std::uint64_t bytes);

    std::uint32_t TotalActive() const;
    // Download sides that do not choke us.
    std::uint32_t UnchokedCount() const;
    std::vector<PeerDownload*> UnchokedList() const;
    // Every part still to request goes into the endgame set.
    void FillEndgameSet();
    // Every part of the piece still to request is asked of the peers, in
    // turn (the first takes them all).
    void RequestPieceFromAll(std::uint32_t piece);

    std::uint32_t GetBacklog() const { return m_settings.backlog; }
    std::uint32_t GetMaxRequests() const { return m_settings.maxRequests; }
    std::uint32_t GetPieceCount() const { return m_pieceCount; }
    const RequestSet& GetEndgameSet() const { return m_endgame; }
    const std::vector<std::unique_ptr<PeerDownload>>& GetDownloads() const { return m_downloads; }
    PeerSession* GetSession() const { return m_session; }
    PeerPieceStore* GetStore() const { return m_store; }
    PiecePicker* GetPicker() const { return m_picker; }
    const BlockSenders& GetBlockSenders() const { return m_senders; }

private:
    friend class PeerDownload;

    // Every download side in a random order, but `except`.
    std::vector<PeerDownload*> Shuffled(const PeerDownload* except, bool unchokedOnly);
    bool Wanted(std::uint32_t piece) const;
    // The piece is on parole and another open connection, not `self`, has
    // requests of it (while `self` has none).
    bool HeldByOther(std::uint32_t piece, const PeerDownload* self) const;
    // Charges one bad piece to each peer through the connection manager.
    void Charge(PeerConnection* through, const std::vector<PeerIdentity>& peers);

    PeerSession* m_session;
    PeerPieceStore* m_store;
    PiecePicker* m_picker;
    PeerDownloaderSettings m_settings;
    std::uint32_t m_pieceCount;
    DownloaderMeasures m_measures;
    std::vector<std::unique_ptr<PeerDownload>> m_downloads;
    RequestSet m_endgame;
    BlockSenders m_senders;
    RandomSource m_random;
};

class PeerDownload {
public:
    PeerDownload(PeerDownloader* owner, PeerConnection* connection);

    void GotChoke();
    void GotUnchoke();
    void GotHave(std::uint32_t index);
    void GotBitfield(Bitfield bitfield);
    // True when this block completed a piece that is now held (verified).
    bool GotPiece(std::uint32_t index, std::uint32_t begin, std::uint32_t length, const std::uint8_t* data);
    void Disconnected();

    // Requests up to the backlog; candidates (possibly none) are tried from
    // the back.
    void RequestMore(std::vector<std::uint32_t> candidates);
    void EndgameRequest();

    bool IsChoked() const { return m_choked; }
    bool IsInterested() const { return m_interested; }
    std::uint32_t GetActiveCount() const { return static_cast<std::uint32_t>(m_active.size()); }
    const RequestSet& GetActive() const { return m_active; }
    bool HasActive(std::uint32_t index, std::uint32_t begin) const
    {
        return m_active.count(BlockKey(index, begin)) != 0;
    }
    double GetRate() { return m_measure.GetRate(); }
    // The rate the requests are planned for: the 8-second rate, but while
    // the connection is younger than that window (counted from its first
    // block), at least what it brought over its own age (no less than
    // k_youngRateLeastAge).
    double PlanningRate();
    // How many requests this peer may have out now (see above).
    std::uint32_t RequestLimit();
    // The bytes the peer may still send us in answer: a piece message for
    // every active request and for every one cancelled whose block has not
    // come yet (at most maxRequests of those).
    std::uint64_t AnswerBytes() const;
    bool IsSeed() const { return m_have.GetMissing() == 0; }
    double GetCompletion() const;
    // Bad pieces charged to the peer (its peer id at its address).
    std::int32_t GetBadPieces() const;
    bool HasActivePiece(std::uint32_t piece) const;
    PeerIdentity GetIdentity() const;
    bool IsSnubbed() const;
    const Bitfield& GetHave() const { return m_have; }
    std::int32_t GetLastPiece() const { return m_lastPiece; }
    PeerConnection* GetConnection() const { return m_connection; }

private:
    friend class PeerDownloader;

    void SendInterested();
    void SendNotInterested();
    void LoseRequests();
    bool Request(std::uint32_t piece, bool* fullyRequested);

    PeerDownloader* m_owner;
    PeerConnection* m_connection;
    bool m_choked = true;
    bool m_interested = false;
    RequestSet m_active;
    RateMeasure m_measure;
    Bitfield m_have;
    std::uint32_t m_lastBlock = 0;
    std::int32_t m_lastPiece = -1;
    // When the first block came (measure clock, ns).
    bool m_gotBlock = false;
    std::uint64_t m_firstBlockTime = 0;
    // Piece messages of cancelled requests that may still come.
    std::uint64_t m_cancelledBytes = 0;
};

} // namespace Tarvolin::Downloader
