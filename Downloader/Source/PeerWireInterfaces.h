// What the peer connections, the connection manager, the download and
// upload sides, the choker and the piece picker need of their surroundings,
// each behind a small interface of its own:
//
// - PeerSession: the engine of the download (its switches, its filter, its
//   log, its rates). The engine implements it; tests hand a stand-in.
// - PeerPieceStore: the piece storage as the peer side sees it. The engine
//   hands StorageWrapperPieces over its StorageWrapper.
// - PeerTransport: the socket API calls a connection makes on its handle.
//   SocketApiTransport forwards to the downloader's socket API; tests and
//   the fuzz target record instead of sending.
//
// Also here: the whole-second clock of the peer side (the core's seconds
// unless a test puts its own in), the random source of the choker, the
// picker and the downloader (the C library's generator unless one is
// given), and the request triple.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "Downloader/Source/Glue/Conn-test/Conn.h"

namespace Tarvolin::Downloader {

class PieceCheckObserver;
class StorageWrapper;

// ---- clock and random numbers ----------------------------------------------------------

// Whole seconds of the core's monotonic 32-bit clock; compare by unsigned
// subtraction.
using PeerClock = std::uint32_t (*)();
// Puts a clock in; null puts the core's back.
void SetPeerClock(PeerClock clock);
std::uint32_t PeerSeconds();

// A number in [0, bound) for bound > 0; 0 for bound 0.
using RandomSource = std::function<std::uint32_t(std::uint32_t bound)>;
// The C library's generator (rand() % bound).
RandomSource DefaultRandomSource();

// The Fisher-Yates shuffle of a sequence with the source.
template <typename T>
void ShuffleWith(T& sequence, const RandomSource& random)
{
    for (std::size_t i = sequence.size(); i > 1; --i) {
        const std::size_t j = random(static_cast<std::uint32_t>(i));
        if (j != i - 1)
            std::swap(sequence[i - 1], sequence[j]);
    }
}

// ---- requests --------------------------------------------------------------------------

// A request: piece index, begin offset, length. Sets of requests are
// ordered by index, then begin (the length is not part of the order: one
// (index, begin) is one block).
struct PeerRequest {
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    std::uint32_t length = 0;
};
using BlockKey = std::pair<std::uint32_t, std::uint32_t>;  // (index, begin)

// ---- who a peer is -----------------------------------------------------------------------

// A peer as the bad-piece count and the ban know it: the peer id of its
// handshake (20 bytes) and the address and port of its connection.
struct PeerIdentity {
    std::string peerId;
    std::uint32_t address = 0;  // IPv4, host order
    std::uint16_t port = 0;

    bool operator==(const PeerIdentity& other) const = default;
};

// ---- the engine ------------------------------------------------------------------------

class PeerSession {
public:
    virtual ~PeerSession() = default;

    // The session's stop request.
    virtual bool IsStopRequested() const = 0;
    // The local-peers-changed byte (set while DNS-SD found or lost a peer
    // in this round).
    virtual bool LocalPeersChanged() const = 0;
    // Whether the peer id (raw 20 bytes) belongs to a peer found over DNS-SD.
    virtual bool IsPeerByDNSSD(const std::string& peerId) = 0;
    // A peer said it is interested (the warm-up period starts again).
    virtual void OnPeerInterested() = 0;
    // The configuration's switch that drops peers that have every piece.
    virtual bool DropsSeeds() const = 0;
    // The installer's pause: the download-paused byte.
    virtual bool AreTransfersPaused() const = 0;
    // Downloading paused for lack of disk space.
    virtual bool IsDiskPaused() const = 0;
    // The session's download rate, bytes per second.
    virtual std::uint32_t GetDownloadRate() = 0;
    // The configuration allows rotating peers (CSessionConfig::AllowsRotation).
    virtual bool AllowsRotation() const = 0;
    // Peers waiting in the session's queue to be connected.
    virtual std::uint32_t GetQueuedPeerCount() = 0;
    // True when the peer (IPv4 address, network order) is refused. Asked on
    // the network I/O thread too.
    virtual bool IsAddressFiltered(std::uint32_t address) = 0;
    // The session's connected (peer-to-peer) switch.
    virtual bool IsConnectedSwitchOn() const = 0;
    // The finished byte (the download finished, now or at start).
    virtual bool HasFinished() const = 0;
    // The completed byte (the choker ranks by upload rate from then on).
    virtual bool IsCompleted() const = 0;
    // The warm-up state: 0 normal, 1 no uploads, 2 one random upload.
    virtual std::int32_t GetWarmUpState() const = 0;
    // The current mode (2 is the fast mode).
    virtual std::int32_t GetCurrentMode() const = 0;
    // One line for the session's logger ("peer.log").
    virtual void Log(const std::string& text) = 0;
    // Whether Log writes the line anywhere; a caller may leave a line out
    // (and not build its text) when it does not.
    virtual bool IsLogging() const { return true; }
    // A connection got data, came or went (asked on the network I/O
    // thread): the session handles the connections' messages soon.
    virtual void WakeUp() {}
};

// ---- the piece storage -----------------------------------------------------------------

class PeerPieceStore {
public:
    virtual ~PeerPieceStore() = default;

    virtual std::uint32_t GetPieceCount() const = 0;
    virtual std::int64_t GetTotalLength() const = 0;
    // 0 for an index out of range.
    virtual std::int64_t GetPieceSize(std::uint32_t piece) const = 0;
    virtual std::int64_t GetAmountLeft() const = 0;
    virtual bool HasAnyData() const = 0;
    // The have bitfield in the wire's byte form.
    virtual std::string GetHaveBytes() const = 0;
    virtual bool HavePiece(std::uint32_t piece) const = 0;
    virtual bool HasIoError() const = 0;
    virtual bool NeedsRestart() const = 0;
    // Every remaining part was handed out once.
    virtual bool IsEndgame() const = 0;
    // Parts of the piece are left to request.
    virtual bool HasInactiveRequests(std::uint32_t piece) const = 0;
    // The next part of the piece: {begin, length}; length 0 when none is left.
    virtual std::pair<std::int32_t, std::int32_t> NewRequest(std::uint32_t piece) = 0;
    // A handed-out part will not be answered.
    virtual void RequestLost(std::uint32_t piece, std::int32_t begin, std::int32_t length) = 0;
    // A block from a peer. False when it was refused: the completed piece
    // failed its check, or the data could not be stored. The observer (may
    // be null) hears of the check of the copy the block completed.
    virtual bool PieceCameIn(std::uint32_t piece, std::int32_t begin, const void* data, std::int32_t length,
                             PieceCheckObserver* observer) = 0;
    // Part of a held piece for upload into the destination (length bytes).
    virtual bool GetPiece(std::uint32_t piece, std::int32_t begin, std::int32_t length, void* destination) = 0;
};

// The store over the session's piece storage wrapper.
class StorageWrapperPieces : public PeerPieceStore {
public:
    explicit StorageWrapperPieces(StorageWrapper& wrapper) : m_wrapper(wrapper) {}

    std::uint32_t GetPieceCount() const override;
    std::int64_t GetTotalLength() const override;
    std::int64_t GetPieceSize(std::uint32_t piece) const override;
    std::int64_t GetAmountLeft() const override;
    bool HasAnyData() const override;
    std::string GetHaveBytes() const override;
    bool HavePiece(std::uint32_t piece) const override;
    bool HasIoError() const override;
    bool NeedsRestart() const override;
    bool IsEndgame() const override;
    bool HasInactiveRequests(std::uint32_t piece) const override;
    std::pair<std::int32_t, std::int32_t> NewRequest(std::uint32_t piece) override;
    void RequestLost(std::uint32_t piece, std::int32_t begin, std::int32_t length) override;
    bool PieceCameIn(std::uint32_t piece, std::int32_t begin, const void* data, std::int32_t length,
                     PieceCheckObserver* observer) override;
    bool GetPiece(std::uint32_t piece, std::int32_t begin, std::int32_t length, void* destination) override;

private:
    StorageWrapper& m_wrapper;
};

// ---- the connection's socket -----------------------------------------------------------

class PeerTransport {
public:
    virtual ~PeerTransport() = default;

    // The address pair while the handle has a socket; `out` stays as it is
    // otherwise.
    virtual void GetAddresses(ConnHandle handle, ConnAddressPair* out) = 0;
    virtual bool IsClosed(ConnHandle handle) = 0;
    virtual void Close(ConnHandle handle) = 0;
    virtual void Send(ConnHandle handle, const void* data, std::uint32_t length) = 0;
    // Bytes waiting in the connection's send queue.
    virtual std::int64_t PendingSendBytes(ConnHandle handle) = 0;
};

// The downloader's socket API.
class SocketApiTransport : public PeerTransport {
public:
    void GetAddresses(ConnHandle handle, ConnAddressPair* out) override;
    bool IsClosed(ConnHandle handle) override;
    void Close(ConnHandle handle) override;
    void Send(ConnHandle handle, const void* data, std::uint32_t length) override;
    std::int64_t PendingSendBytes(ConnHandle handle) override;

    // The one instance the managers use unless given another.
    static SocketApiTransport& Get();
};

} // namespace Tarvolin::Downloader
