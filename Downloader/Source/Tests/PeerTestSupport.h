// Helpers of the peer wire tests (and of the fuzz target): a stand-in
// session, a piece store in memory that checks every block's bounds and
// every completed piece, a transport that records what a connection sends,
// message builders and a parser of the sent bytes, a clock moved by hand,
// and a rig that puts a picker, a downloader, a choker and a connection
// manager together over them.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Choker.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/PeerConnection.h"
#include "Downloader/Source/PeerDownloader.h"
#include "Downloader/Source/PeerUpload.h"
#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/PiecePicker.h"
#include "Downloader/Source/RateMeasure.h"
#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/storagewrapper/PieceCheckObserver.h"
#include "TestSupport/TestServers.h"

namespace Tarvolin::Downloader::TestHelp {

// ---- the session ------------------------------------------------------------------------------

class StandInSession : public PeerSession {
public:
    // The flag answers read the atomics further down, so a test can flip one while LiveRig's
    // thread is in the middle of a pass; the sets and the log lines go through `m_lock` instead.
    bool IsStopRequested() const override { return stop.load(); }
    bool LocalPeersChanged() const override { return localPeersChanged.load(); }
    bool IsPeerByDNSSD(const std::string& peerId) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return localPeerIds.count(peerId) != 0;
    }
    void OnPeerInterested() override { interestedCalls.fetch_add(1); }
    bool DropsSeeds() const override { return dropSeeds.load(); }
    bool AreTransfersPaused() const override { return paused.load(); }
    bool IsDiskPaused() const override { return diskPaused.load(); }
    std::uint32_t GetDownloadRate() override { return downloadRate.load(); }
    bool AllowsRotation() const override { return rotation.load(); }
    std::uint32_t GetQueuedPeerCount() override { return queuedPeers.load(); }
    // Compares the raw 32-bit value, so `Filter` has to be given the address in the byte order in
    // which it is asked for here.
    bool IsAddressFiltered(std::uint32_t address) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return filtered.count(address) != 0;
    }
    bool IsConnectedSwitchOn() const override { return connected.load(); }
    bool HasFinished() const override { return finished.load(); }
    bool IsCompleted() const override { return completed.load(); }
    std::int32_t GetWarmUpState() const override { return warmUp.load(); }
    std::int32_t GetCurrentMode() const override { return mode.load(); }
    // Lines are kept whatever `logging` says, so that a line given while
    // the session says it does not log shows.
    void Log(const std::string& text) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        logLines.push_back(text);
    }
    bool IsLogging() const override { return logging.load(); }

    // Matches a whole line, not a part of one; a test that knows only a fragment searches the copy
    // from `Lines`.
    bool Logged(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& line : logLines)
            if (line == text)
                return true;
        return false;
    }
    // Returns a copy, so the caller can walk it without the lock while another thread adds lines.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return logLines;
    }
    void AddLocalPeer(const std::string& peerId)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        localPeerIds.insert(peerId);
    }
    void Filter(std::uint32_t networkAddress)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        filtered.insert(networkAddress);
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> localPeersChanged{false};
    std::atomic<bool> dropSeeds{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> diskPaused{false};
    std::atomic<std::uint32_t> downloadRate{0};
    std::atomic<bool> rotation{false};
    std::atomic<std::uint32_t> queuedPeers{0};
    // This and `logging` start true; the other flags start false, so a test names only what
    // differs from a running session.
    std::atomic<bool> connected{true};
    std::atomic<bool> finished{false};
    // LiveRig sets this from the store's amount left after each pass. WireRig never touches it, so
    // a test there sets it itself, even when the rig starts with all the data.
    std::atomic<bool> completed{false};
    std::atomic<std::int32_t> warmUp{0};
    std::atomic<std::int32_t> mode{0};
    std::atomic<int> interestedCalls{0};
    std::atomic<bool> logging{true};

private:
    // Guards the two sets and the lines below; the atomics above are used without it.
    std::mutex m_lock;
    std::set<std::string> localPeerIds;
    std::set<std::uint32_t> filtered;
    std::vector<std::string> logLines;
};

// ---- the piece store ------------------------------------------------------------------------

// The torrent's data in memory, split into pieces and requests the way the
// storage wrapper does it: a piece is split into requests when first asked,
// a block must lie inside its piece, and a piece that completes is compared
// with the expected data (a copy that differs is refused and the piece is
// wanted again whole). Every block that would reach outside its piece is
// counted.
class MemoryPieceStore : public PeerPieceStore {
public:
    MemoryPieceStore(std::string data, std::uint32_t pieceLength, std::uint32_t requestSize, bool haveAll)
        : m_data(std::move(data)), m_pieceLength(pieceLength), m_requestSize(requestSize)
    {
        // Rounds up, so a short tail gets a piece of its own: 70000 bytes in pieces of 32768 make
        // 3 pieces. It reads `m_data` because `data` has already been moved from. A piece length
        // of 0 would divide by zero.
        m_pieceCount = static_cast<std::uint32_t>((m_data.size() + pieceLength - 1) / pieceLength);
        m_have.assign(m_pieceCount, haveAll ? 1 : 0);
        m_unsplit.assign(m_pieceCount, 1);
        m_queues.resize(m_pieceCount);
        m_active.assign(m_pieceCount, 0);
        m_partial.resize(m_pieceCount);
        m_amountLeft = haveAll ? 0 : static_cast<std::int64_t>(m_data.size());
        // Nothing has been handed out yet, so everything still missing counts as inactive.
        m_amountInactive = m_amountLeft;
    }

    std::uint32_t GetPieceCount() const override { return m_pieceCount; }
    std::int64_t GetTotalLength() const override { return static_cast<std::int64_t>(m_data.size()); }
    // The last piece may be shorter: with 70000 bytes and pieces of 32768, piece 2 has 70000 -
    // 65536 = 4464 bytes. An index past the end gives 0.
    std::int64_t GetPieceSize(std::uint32_t piece) const override
    {
        if (piece >= m_pieceCount)
            return 0;
        return std::min<std::int64_t>(m_pieceLength, static_cast<std::int64_t>(m_data.size()) -
                                                         std::int64_t(piece) * m_pieceLength);
    }
    std::int64_t GetAmountLeft() const override { return m_amountLeft; }
    // The amount left falls only when a whole piece is accepted, so blocks of an unfinished piece
    // do not count as data. An empty torrent has none.
    bool HasAnyData() const override { return m_amountLeft < static_cast<std::int64_t>(m_data.size()); }
    std::string GetHaveBytes() const override
    {
        // The highest bit of each byte is the lowest piece: piece 0 is 0x80 of byte 0, piece 9 is
        // 0x40 of byte 1. The spare bits of the last byte stay zero.
        std::string bytes((m_pieceCount + 7) / 8, '\0');
        for (std::uint32_t i = 0; i < m_pieceCount; ++i)
            if (m_have[i])
                bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
        return bytes;
    }
    bool HavePiece(std::uint32_t piece) const override { return piece < m_pieceCount && m_have[piece] != 0; }
    bool HasIoError() const override { return ioError; }
    bool NeedsRestart() const override { return restart; }
    // Set by `NewRequest` when the last inactive byte is handed out. It stays set even if
    // `RequestLost` or a failed check makes bytes inactive again.
    bool IsEndgame() const override { return m_endgame; }
    bool HasInactiveRequests(std::uint32_t piece) const override
    {
        // A piece not yet split counts as having requests, since `NewRequest` would split it on
        // the spot.
        return piece < m_pieceCount && !m_have[piece] && (m_unsplit[piece] || !m_queues[piece].empty());
    }
    // Hands out the blocks of a piece from front to back as {begin, length}; {0, 0} means there is
    // nothing to ask for, because the piece is unknown, held or fully handed out.
    std::pair<std::int32_t, std::int32_t> NewRequest(std::uint32_t piece) override
    {
        if (piece >= m_pieceCount || m_have[piece])
            return {0, 0};
        if (m_unsplit[piece]) {
            m_unsplit[piece] = 0;
            m_queues[piece].clear();
            const std::int64_t size = GetPieceSize(piece);
            // With requests of 16384, a piece of 32768 gives {0, 16384} and {16384, 16384}, while
            // a last piece of 4464 bytes gives the single request {0, 4464}.
            for (std::int64_t begin = 0; begin < size; begin += m_requestSize)
                m_queues[piece].push_back(
                    {static_cast<std::int32_t>(begin),
                     static_cast<std::int32_t>(std::min<std::int64_t>(m_requestSize, size - begin))});
        }
        if (m_queues[piece].empty())
            return {0, 0};
        const auto request = m_queues[piece].front();
        m_queues[piece].erase(m_queues[piece].begin());
        ++m_active[piece];
        // Only the inactive count falls here; the amount left waits until the piece has been
        // checked. Of 70000 missing bytes, 53616 are inactive after the first request of 16384.
        m_amountInactive -= request.second;
        if (m_amountInactive == 0)
            m_endgame = true;
        ++handedOut;
        return request;
    }
    // Puts a block that will not arrive back in the queue. The range is not checked, so it has to
    // be one that `NewRequest` gave out.
    void RequestLost(std::uint32_t piece, std::int32_t begin, std::int32_t length) override
    {
        if (piece >= m_pieceCount)
            return;
        // The count stops at 0, because `PieceCameIn` may already have taken this request off.
        if (m_active[piece] > 0)
            --m_active[piece];
        ++lost;
        // For a held piece the block is no longer wanted, and for an unsplit one the next split
        // covers the range again. Queueing it here would hand it out twice and count its bytes as
        // inactive twice.
        if (m_have[piece] || m_unsplit[piece])
            return;
        // Goes to the back, so blocks of the piece that were never asked for are handed out first.
        m_queues[piece].push_back({begin, length});
        m_amountInactive += length;
    }
    // Copies the block into the piece's buffer and, once no request of the piece is queued or
    // active, compares the whole piece with the expected data. False means an unknown piece, a
    // block outside it, a failed check or a simulated write failure; a block that merely leaves
    // the piece unfinished gives true.
    bool PieceCameIn(std::uint32_t piece, std::int32_t begin, const void* data, std::int32_t length,
                     PieceCheckObserver* observer) override
    {
        ++blocksIn;
        if (piece >= m_pieceCount)
            return false;
        // A block for a piece we already hold, such as a second copy during endgame, is accepted
        // and dropped; only `blocksIn` notices it.
        if (m_have[piece])
            return true;
        const std::int64_t size = GetPieceSize(piece);
        // The sum is made in 64 bits, so a `begin` near the 32-bit limit cannot wrap round to a
        // small number and pass. The copy below relies on this check.
        if (begin < 0 || length < 0 || std::int64_t(begin) + length > size) {
            ++outOfBounds;
            return false;
        }
        if (m_active[piece] > 0)
            --m_active[piece];
        std::vector<std::uint8_t>& buffer = m_partial[piece];
        // The buffer gets its full size with the first block, so later blocks can land in any
        // order. It is emptied after each check, so a retry starts from zeros.
        if (buffer.empty())
            buffer.assign(static_cast<std::size_t>(size), 0);
        std::memcpy(buffer.data() + begin, data, static_cast<std::size_t>(length));
        // For a piece of two requests, the first block leaves the other one queued or active and
        // returns here; the second finds the queue empty and the active count 0, and goes on to
        // the check.
        if (m_unsplit[piece] || !m_queues[piece].empty() || m_active[piece] != 0)
            return true;
        const std::string expected = m_data.substr(std::size_t(piece) * m_pieceLength, static_cast<std::size_t>(size));
        const bool good = std::memcmp(buffer.data(), expected.data(), expected.size()) == 0;
        // The observer is told before the buffer is cleared, because it gets a pointer into it;
        // the pointer must not be kept after the call. It also hears of a good piece when
        // `writeFails` refuses that piece just below.
        if (observer != nullptr)
            observer->PieceChecked(piece, good, buffer.data(), buffer.size());
        buffer.clear();
        if (!good) {
            ++failedPieces;
            // The whole piece is wanted again: the next `NewRequest` splits it afresh. Its bytes
            // become inactive once more, while the amount left needs no change because it was
            // never lowered.
            m_unsplit[piece] = 1;
            m_amountInactive += size;
            return false;
        }
        // A good piece that cannot be stored goes back the same way as a bad one, but raises
        // `ioError` and leaves `failedPieces` alone, so a test can tell the two cases apart.
        if (writeFails) {
            ioError = true;
            m_unsplit[piece] = 1;
            m_amountInactive += size;
            return false;
        }
        m_have[piece] = 1;
        // The inactive count is not lowered here, since `NewRequest` already did that block by
        // block.
        m_amountLeft -= size;
        return true;
    }
    // Only held pieces can be read. That test comes first, so `outOfBounds` counts bad ranges
    // within held pieces and not requests for missing ones. Nothing is written to `destination`
    // when the result is false.
    bool GetPiece(std::uint32_t piece, std::int32_t begin, std::int32_t length, void* destination) override
    {
        if (!HavePiece(piece))
            return false;
        const std::int64_t size = GetPieceSize(piece);
        if (begin < 0 || length < 0 || std::int64_t(begin) + length > size) {
            ++outOfBounds;
            return false;
        }
        std::memcpy(destination, m_data.data() + std::size_t(piece) * m_pieceLength + begin,
                    static_cast<std::size_t>(length));
        ++piecesRead;
        return true;
    }

    // The expected bytes of a block.
    std::string Block(std::uint32_t piece, std::uint32_t begin, std::uint32_t length) const
    {
        // Works for pieces not held yet, so a test can build the blocks a peer would send. The
        // text is cut at the end of the data, and a start beyond the end makes `substr` throw.
        return m_data.substr(std::size_t(piece) * m_pieceLength + begin, length);
    }
    std::int32_t GetActiveCount(std::uint32_t piece) const { return m_active[piece]; }
    std::int64_t GetAmountInactive() const { return m_amountInactive; }
    // Marks a piece as held without any blocks. It is meant for a piece none of whose requests
    // were handed out, as its full size comes off both amounts. The picker is not told; the caller
    // does that.
    void SetHave(std::uint32_t piece)
    {
        if (m_have[piece])
            return;
        m_have[piece] = 1;
        m_amountLeft -= GetPieceSize(piece);
        m_amountInactive -= GetPieceSize(piece);
    }

    // These switches and counters are plain values without a lock. With LiveRig, read them inside
    // `WaitFor`, under the manager's lock, or after `Stop`.
    bool ioError = false;
    bool restart = false;
    bool writeFails = false;
    int outOfBounds = 0;
    int failedPieces = 0;
    int blocksIn = 0;
    int handedOut = 0;
    int lost = 0;
    int piecesRead = 0;

private:
    std::string m_data;
    std::uint32_t m_pieceLength;
    std::uint32_t m_requestSize;
    std::uint32_t m_pieceCount = 0;
    std::vector<std::uint8_t> m_have;
    // 1 while the piece has no request list: before the first request, and again after a failed
    // check or write.
    std::vector<std::uint8_t> m_unsplit;
    // The {begin, length} blocks of each split piece that are waiting to be handed out.
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> m_queues;
    // Per piece, how many blocks were handed out and have neither come in nor been reported lost.
    std::vector<std::int32_t> m_active;
    std::vector<std::vector<std::uint8_t>> m_partial;
    std::int64_t m_amountLeft = 0;
    // Missing bytes that are not on request. One piece of 32768 starts with 32768 left and 32768
    // inactive; after one request of 16384 it is 32768 and 16384; once both blocks are in and
    // checked it is 0 and 0.
    std::int64_t m_amountInactive = 0;
    bool m_endgame = false;
};

// ---- the transport ---------------------------------------------------------------------------

// Keeps what each handle sends; a handle is open until the test or a close
// request closes it.
class RecordingTransport : public PeerTransport {
public:
    void GetAddresses(ConnHandle handle, ConnAddressPair* out) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto it = m_addresses.find(handle);
        // For an unknown or closed handle `out` is left as it was, so the caller has to fill it
        // with a default first.
        if (it != m_addresses.end() && m_closed.count(handle) == 0)
            *out = it->second;
    }
    bool IsClosed(ConnHandle handle) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A handle the transport has never seen counts as open.
        return m_closed.count(handle) != 0;
    }
    void Close(ConnHandle handle) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Recorded apart from the closed state, so `CloseRequested` can tell a close asked for by
        // our side from one made by `CloseSocket`.
        m_closeRequests.insert(handle);
        m_closed.insert(handle);
    }
    void Send(ConnHandle handle, const void* data, std::uint32_t length) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Bytes sent after the close are dropped and never show up in `TakeSent`.
        if (m_closed.count(handle) != 0)
            return;
        m_sent[handle].append(static_cast<const char*>(data), length);
        if (queueSends)
            m_pending[handle] += length;
    }
    std::int64_t PendingSendBytes(ConnHandle handle) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto it = m_pending.find(handle);
        return it != m_pending.end() ? it->second : 0;
    }

    void SetAddresses(ConnHandle handle, const ConnAddressPair& pair)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_addresses[handle] = pair;
    }
    // Replaces the count rather than adding to it, so 0 clears everything `queueSends` has piled
    // up.
    void SetPending(ConnHandle handle, std::int64_t bytes)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pending[handle] = bytes;
    }
    // Stands for the other end going away: the handle is closed, but no close request is recorded.
    void CloseSocket(ConnHandle handle)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed.insert(handle);
    }
    bool CloseRequested(ConnHandle handle)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_closeRequests.count(handle) != 0;
    }
    // Everything sent on the handle since the last call.
    std::string TakeSent(ConnHandle handle)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string sent;
        // The swap hands over the bytes and empties the record under one lock, so a send from
        // another thread lands wholly in this result or wholly in the next.
        sent.swap(m_sent[handle]);
        return sent;
    }

    // Every send stays "queued" (pending) until the test clears it.
    std::atomic<bool> queueSends{false};

private:
    std::mutex m_lock;
    std::map<ConnHandle, ConnAddressPair> m_addresses;
    std::map<ConnHandle, std::string> m_sent;
    std::map<ConnHandle, std::int64_t> m_pending;
    // Nothing is ever taken out, so a closed handle stays closed for the transport's life.
    std::set<ConnHandle> m_closed;
    std::set<ConnHandle> m_closeRequests;
};

// ---- wire messages --------------------------------------------------------------------------

inline std::string U32(std::uint32_t value)
{
    // The wire has the most significant byte first: 16384 becomes 00 00 40 00.
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(value >> 24);
    bytes[1] = static_cast<char>(value >> 16);
    bytes[2] = static_cast<char>(value >> 8);
    bytes[3] = static_cast<char>(value);
    return bytes;
}

// The caller makes sure that four bytes exist from `at` on.
inline std::uint32_t ReadU32(const std::string& bytes, std::size_t at)
{
    // The step through an unsigned byte matters where `char` is signed: 0x80 would otherwise widen
    // to 0xFFFFFF80 and spoil the higher bytes.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

inline std::string Handshake(const std::string& infoHash, const std::string& peerId,
                             const std::string& protocol = "BitTorrent protocol")
{
    // The layout is 1 length byte, 19 of protocol name, 8 reserved, 20 of info hash and 20 of peer
    // id, 68 in all.
    std::string bytes;
    bytes += static_cast<char>(19);
    // A longer name is cut and a shorter one padded with spaces, so a test can send a wrong
    // protocol name without moving the fields behind it.
    bytes += protocol.substr(0, 19);
    bytes.resize(20, ' ');
    bytes += std::string(8, '\0');
    bytes += infoHash.substr(0, 20);
    bytes += peerId.substr(0, 20);
    // Fills up a short peer id with zeros. A short info hash would instead pull the peer id
    // forward, so pass all 20 bytes of it.
    bytes.resize(68, '\0');
    return bytes;
}

inline std::string Message(std::uint8_t id, const std::string& payload = {})
{
    // The length counts the id byte as well: a have message has 4 bytes of payload, so its length
    // is 5 and it takes 9 bytes on the wire.
    return U32(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}
// A length of zero with no id byte, which `Message` cannot produce because it always adds one.
inline std::string KeepAlive() { return U32(0); }
inline std::string HaveMessage(std::uint32_t index) { return Message(k_msgHave, U32(index)); }
inline std::string RequestMessage(std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    return Message(k_msgRequest, U32(index) + U32(begin) + U32(length));
}
inline std::string CancelMessage(std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    return Message(k_msgCancel, U32(index) + U32(begin) + U32(length));
}
inline std::string PieceMessage(std::uint32_t index, std::uint32_t begin, const std::string& data)
{
    // For a block of 16384 bytes the length field is 16384 + 8 + 1 = 16393.
    return Message(k_msgPiece, U32(index) + U32(begin) + data);
}
// A bitfield of `count` pieces with the given ones set (every one when
// `all`), in `bytes` bytes (the least that holds them when 0).
inline std::string BitfieldMessage(std::uint32_t count, const std::set<std::uint32_t>& pieces, bool all = false,
                                   std::size_t bytes = 0)
{
    // An explicit `bytes` can make the field too short or too long on purpose; the loop then stops
    // at whichever end comes first.
    std::string field(bytes != 0 ? bytes : (count + 7) / 8, '\0');
    for (std::uint32_t i = 0; i < count && i / 8 < field.size(); ++i)
        if (all || pieces.count(i) != 0)
            field[i / 8] = static_cast<char>(field[i / 8] | (0x80 >> (i % 8)));
    return Message(k_msgBitfield, field);
}

// One parsed message of what we sent: id -1 for a keep-alive, -2 for the
// handshake.
struct SentMessage {
    // An `int` rather than a byte, so the two negative marks cannot collide with a wire id of 0 to
    // 255.
    int id = 0;
    std::string payload;
    // Reads the payload as 32-bit numbers: in a request, 0 is the index, 1 the begin and 2 the
    // length. The payload has to be long enough.
    std::uint32_t Field(int i) const { return ReadU32(payload, static_cast<std::size_t>(i) * 4); }
};

// Parses a stream of our bytes; `withHandshake` when it starts with one.
inline std::vector<SentMessage> ParseSent(const std::string& bytes, bool withHandshake)
{
    std::vector<SentMessage> messages;
    std::size_t at = 0;
    if (withHandshake && bytes.size() >= 68) {
        messages.push_back({-2, bytes.substr(0, 68)});
        at = 68;
    }
    while (at + 4 <= bytes.size()) {
        const std::uint32_t n = ReadU32(bytes, at);
        // Stops at a message that is not there in full; the complete ones before it are still
        // returned.
        if (at + 4 + n > bytes.size())
            break;
        if (n == 0)
            messages.push_back({-1, {}});
        else
            messages.push_back({static_cast<std::uint8_t>(bytes[at + 4]), bytes.substr(at + 5, n - 1)});
        at += 4 + n;
    }
    return messages;
}

inline int CountId(const std::vector<SentMessage>& messages, int id)
{
    int count = 0;
    for (const SentMessage& m : messages)
        count += m.id == id ? 1 : 0;
    return count;
}

// ---- the clock --------------------------------------------------------------------------------

// The peer side's seconds, set by hand, for the holder's life.
class ManualPeerClock {
public:
    explicit ManualPeerClock(std::uint32_t start = 1000)
    {
        // The time is stored before the clock is installed, so the first reader already sees
        // `start`.
        s_now.store(start);
        SetPeerClock(&Now);
    }
    ~ManualPeerClock() { SetPeerClock(nullptr); }
    ManualPeerClock(const ManualPeerClock&) = delete;
    ManualPeerClock& operator=(const ManualPeerClock&) = delete;

    void Advance(std::uint32_t seconds) { s_now.fetch_add(seconds); }
    std::uint32_t Get() const { return s_now.load(); }

private:
    static std::uint32_t Now() { return s_now.load(); }
    // Static because `Now` has no object to read from. Two holders at once would therefore share
    // one time, and the first to go would remove the clock for both, so keep one at a time.
    static inline std::atomic<std::uint32_t> s_now{0};
};

// A random source that answers from a script, then 0 (tests that want a
// given draw list it; the draws made are recorded).
class ScriptedRandom {
public:
    explicit ScriptedRandom(std::vector<std::uint32_t> answers = {}) : m_state(std::make_shared<State>())
    {
        m_state->answers = std::move(answers);
    }
    RandomSource Source() const
    {
        // The lambda holds the shared state and not the object, so a source may outlive its
        // ScriptedRandom, and its copies all draw from one script. There is no lock: draws and
        // `Push` belong on one thread.
        auto state = m_state;
        return [state](std::uint32_t bound) -> std::uint32_t {
            state->bounds.push_back(bound);
            std::uint32_t answer = 0;
            if (state->next < state->answers.size())
                answer = state->answers[state->next++];
            // The answer is folded into the range: 7 with a bound of 4 gives 3. A bound of 0 gives
            // 0, yet still uses up an answer and is recorded.
            return bound == 0 ? 0 : answer % bound;
        };
    }
    const std::vector<std::uint32_t>& Bounds() const { return m_state->bounds; }
    // Added behind the answers not drawn yet; when the script has run out, it becomes the very
    // next draw.
    void Push(std::uint32_t answer) { m_state->answers.push_back(answer); }

private:
    struct State {
        std::vector<std::uint32_t> answers;
        std::size_t next = 0;
        std::vector<std::uint32_t> bounds;
    };
    std::shared_ptr<State> m_state;
};

// An address pair: remote a.b.c.d:port, local 127.0.0.1:localPort.
inline ConnAddressPair AddressPair(std::uint32_t remoteHostOrder, std::uint16_t remotePort, std::uint16_t localPort)
{
    ConnAddressPair pair{};
    MakeSocketAddress(htonl(remoteHostOrder), remotePort, &pair.remote);
    MakeSocketAddress(htonl(0x7F000001u), localPort, &pair.local);
    return pair;
}

inline std::string FixedId(char fill) { return std::string(20, fill); }

// ---- a whole peer side over the stand-ins ------------------------------------------------------

struct WireRigOptions {
    std::string data;                 // the torrent's bytes
    // With the default request size, a full piece is two blocks.
    std::uint32_t pieceLength = 32768;
    std::uint32_t requestSize = 16384;
    bool haveAll = false;             // we are a seed
    ConnectionManagerSettings manager;
    PeerDownloaderSettings downloader;
    // These limits and `randomFirst` have as defaults the numbers LiveRig passes to its own choker
    // and picker.
    std::int32_t maxUploads = 20;
    std::int32_t minUploads = 4;
    std::uint32_t randomFirst = 4;
};

// Runs the peer side with neither threads nor sockets: a test opens a made-up handle with
// `Connect`, hands in bytes with `Feed`, lets the manager work in `Process` and reads the reply
// with `Sent`. Nothing happens between these calls, so the outcome depends only on their order,
// the scripted random answers and the clock.
class WireRig {
public:
    explicit WireRig(const WireRigOptions& options)
        : store(options.data, options.pieceLength, options.requestSize, options.haveAll),
          picker(&store, static_cast<std::int32_t>(store.GetPieceCount()), options.randomFirst, random.Source()),
          downloader(&session, &store, &picker, options.downloader, store.GetPieceCount(),
                     {&downloadMeasure, &peerDownloadMeasure, &localDownloadMeasure, &fastDownloadMeasure,
                      &downloaded},
                     random.Source()),
          choker(&session, options.maxUploads, options.minUploads, random.Source()),
          manager(&session, &downloader, &choker, &store, options.manager, reinterpret_cast<const std::uint8_t*>(infoHash.data()),
                  ownId, {&uploadMeasure, &localUploadMeasure, &fastUploadMeasure}, &transport)
    {
        // The connections' log files go into a folder of this rig's own.
        DownloaderLogSettings::Get().ForgetFolderChoices();
        // The picker does not learn from the store by itself here; each piece held at the start is
        // reported to it once.
        for (std::uint32_t piece = 0; piece < store.GetPieceCount(); ++piece)
            if (store.HavePiece(piece))
                picker.Complete(piece);
    }
    // Runs before any member is destroyed, so the manager can still reach the transport, the store
    // and the session while it closes.
    ~WireRig() { manager.ShutDown(); }

    // A connection established on a made-up handle from a.b.c.d:port;
    // incoming unless `outgoing`.
    ConnHandle Connect(std::uint32_t remoteHostOrder = 0x7F000002u, std::uint16_t remotePort = 40000,
                       bool outgoing = false)
    {
        // Counts up and is never reused within a rig, which matters because the transport never
        // reopens a closed handle.
        const ConnHandle handle = m_nextHandle++;
        const ConnAddressPair pair =
            AddressPair(remoteHostOrder, remotePort,
                        outgoing ? static_cast<std::uint16_t>(50000 + (handle & 0xFFF)) : manager.GetListenPort());
        // Set before the event, so an address lookup made while the event is handled already finds
        // them.
        transport.SetAddresses(handle, pair);
        ConnectionManager::OnConnectionEvent(handle, &pair, k_connEventConnected, manager.GetOwnerValue(), nullptr,
                                             nullptr);
        // The manager may have no connection for the handle afterwards, and then no path is kept.
        // The path is taken now because the connection may be gone by the time a test wants its
        // log.
        if (PeerConnection* connection = manager.FindConnection(handle))
            m_logPaths[handle] = connection->GetLogPath();
        return handle;
    }
    // The connection's log file (kept after the connection is gone).
    std::string LogPath(ConnHandle handle) const
    {
        const auto it = m_logPaths.find(handle);
        return it != m_logPaths.end() ? it->second : std::string();
    }
    // Delivers the bytes in one event, without regard to message borders, so a test can split a
    // message over several calls or join several in one.
    void Feed(ConnHandle handle, const std::string& bytes)
    {
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        ConnectionManager::OnConnectionEvent(handle, nullptr, k_connEventData, manager.GetOwnerValue(),
                                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &length);
    }
    std::int32_t Process() { return manager.ProcessAll(); }
    PeerConnection* Find(ConnHandle handle) { return manager.FindConnection(handle); }
    // Connects, shakes hands with `peerId` and takes what we sent so far.
    ConnHandle Handshaken(const std::string& peerId, std::uint32_t remoteHostOrder = 0x7F000002u,
                          std::uint16_t remotePort = 40000, bool outgoing = false)
    {
        const ConnHandle handle = Connect(remoteHostOrder, remotePort, outgoing);
        Feed(handle, Handshake(infoHash, peerId));
        Process();
        // Throws away everything sent so far, our handshake included, so the next `Sent` starts at
        // a message border and needs no `withHandshake`. To look at the handshake itself, use
        // `Connect` and `Feed`.
        transport.TakeSent(handle);
        return handle;
    }
    std::vector<SentMessage> Sent(ConnHandle handle, bool withHandshake = false)
    {
        return ParseSent(transport.TakeSent(handle), withHandshake);
    }

    // The members from here to `manager` are built in the order they are declared, and the later
    // ones take pointers to or values from the earlier ones, so moving one up can hand out
    // something not yet built.
    std::string infoHash = std::string(20, '\x11');
    // The length 5 is given because the text contains a zero byte, at which a plain literal would
    // end; with 15 more characters the id has its 20 bytes.
    std::string ownId = std::string("TRV\0\x02", 5) + std::string(15, 'o');
    StandInSession session;
    RecordingTransport transport;
    ScriptedRandom random;
    MemoryPieceStore store;
    RateMeasure downloadMeasure{20, 1}, peerDownloadMeasure{20, 1}, localDownloadMeasure{20, 1},
        fastDownloadMeasure{20, 1}, uploadMeasure{20, 5}, localUploadMeasure{20, 1}, fastUploadMeasure{20, 1};
    std::uint64_t downloaded = 0;
    PiecePicker picker;
    PeerDownloader downloader;
    Choker choker;
    ConnectionManager manager;

private:
    // The manager does not listen here (its port stays 0): an incoming
    // connection's local port is that port, an outgoing one's another.
    ConnHandle m_nextHandle = 0x00010001;
    std::map<ConnHandle, std::string> m_logPaths;
};

} // namespace Tarvolin::Downloader::TestHelp

// ---- a peer side on the real connection layer --------------------------------------------------

namespace Tarvolin::Downloader::TestHelp {

// A picker, a downloader, a choker and a connection manager over a given
// store, on the running connection layer, driven by a thread of its own
// the way the engine drives them: every connection processed every 10 ms,
// the store flushed, the round robin every 10 s. Listens on a free port of
// 127.0.0.1 (the layer's listeners are bound to the loopback by the test).
class LiveRig {
public:
    LiveRig(PeerPieceStore* store, const std::string& infoHash, const ConnectionManagerSettings& settings = {},
            std::function<void()> afterPass = {})
        : m_store(store), m_afterPass(std::move(afterPass)), m_infoHash(infoHash),
          picker(store, static_cast<std::int32_t>(store->GetPieceCount()), 4),
          downloader(&session, store, &picker, PeerDownloaderSettings{}, store->GetPieceCount(),
                     {&downloadMeasure, &peerDownloadMeasure, &localDownloadMeasure, &fastDownloadMeasure,
                      &downloaded}),
          choker(&session, 20, 4),
          manager(&session, &downloader, &choker, store, settings,
                  reinterpret_cast<const std::uint8_t*>(m_infoHash.data()), MakeId(),
                  {&uploadMeasure, &localUploadMeasure, &fastUploadMeasure})
    {
        DownloaderLogSettings::Get().ForgetFolderChoices();
        for (std::uint32_t piece = 0; piece < store->GetPieceCount(); ++piece)
            if (store->HavePiece(piece))
                picker.Complete(piece);
        // Set here as well as in `Run`, so a rig that starts as a seed is already marked complete
        // before the first pass.
        session.completed = store->GetAmountLeft() == 0;
    }
    ~LiveRig()
    {
        // The thread is joined first, so no pass can run on a manager that is shutting down.
        Stop();
        manager.ShutDown();
    }
    LiveRig(const LiveRig&) = delete;
    LiveRig& operator=(const LiveRig&) = delete;

    // Listens on a free port (a few are tried) and starts the thread.
    bool Start()
    {
        // A port that was free when asked for may be taken before we listen on it, hence the
        // further tries.
        for (int attempt = 0; attempt < 5 && !manager.IsListening(); ++attempt)
            manager.Listen(Tarvolin::Test::FreeLoopbackPort(), true);
        if (!manager.IsListening())
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    // Ends only the thread; the manager and its measures stay readable until the rig is destroyed.
    // Calling it again is harmless, but `m_stop` stays set, so the rig cannot be run a second
    // time.
    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    std::uint16_t Port() const { return manager.GetListenPort(); }
    const std::string& PeerId() const { return m_peerId; }
    // The condition is checked under the manager's lock (the thread's own
    // work runs under it too), every 20 ms until it holds or the time is over.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            {
                Tarvolin::Mutex::ScopedLock hold(manager.GetLock());
                // Checked before the time is, so the condition is tried at least once, even with a
                // timeout of 0.
                if (condition())
                    return true;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // Sleeps after the lock is released; holding it would keep the thread from making the
            // progress being waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The connection log file of a peer's address and port.
    std::string LogPathOf(const std::string& address, std::uint16_t port) const
    {
        return DownloaderLogSettings::Get().ChooseFolder(Printable(m_peerId, true)) + address + "-" +
               std::to_string(port) + ".log";
    }

    StandInSession session;
    RateMeasure downloadMeasure{20, 1}, peerDownloadMeasure{20, 1}, localDownloadMeasure{20, 1},
        fastDownloadMeasure{20, 1}, uploadMeasure{20, 5}, localUploadMeasure{20, 1}, fastUploadMeasure{20, 1};
    std::uint64_t downloaded = 0;

private:
    std::string MakeId()
    {
        std::string key;
        // Called while `manager` is being built. The id is also kept in `m_peerId`, so `PeerId`
        // and `LogPathOf` use the same one as the manager; the key is not needed.
        MakePeerId(&m_peerId, &key, "live-rig");
        return m_peerId;
    }
    void Run()
    {
        auto nextRoundRobin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            {
                // One lock covers the pass, the callback and the completed flag, so a `WaitFor`
                // condition never sees a pass half done.
                Tarvolin::Mutex::ScopedLock hold(manager.GetLock());
                manager.ProcessAll();
                // Runs on this thread with the lock held, so it should be short and must not call
                // `Stop`, which would make the thread join itself.
                if (m_afterPass)
                    m_afterPass();
                session.completed = m_store->GetAmountLeft() == 0;
            }
            if (std::chrono::steady_clock::now() >= nextRoundRobin) {
                manager.RoundRobin();
                // Counted from the time that was due and not from now, so delays do not add up: a
                // round run at 10.008 s is followed by one due at 20 s.
                nextRoundRobin += std::chrono::seconds(10);
            }
        }
    }

    // Not owned: the store has to outlive the rig, whose thread and manager use it until the
    // destructor is done.
    PeerPieceStore* m_store;
    std::function<void()> m_afterPass;
    std::string m_infoHash;
    std::string m_peerId;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

public:
    // Declared after the private fields on purpose: building `manager` reads `m_infoHash` and has
    // `MakeId` write `m_peerId`, so both must exist by then. The order among these four matters
    // too, as each later one is given pointers to earlier ones or to the session.
    PiecePicker picker;
    PeerDownloader downloader;
    Choker choker;
    ConnectionManager manager;
};

} // namespace Tarvolin::Downloader::TestHelp
