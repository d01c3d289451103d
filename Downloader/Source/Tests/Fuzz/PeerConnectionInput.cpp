// A peer connection fed arbitrary bytes after a valid handshake, over the
// piece store in memory of the peer wire tests (it checks that every block
// lies inside its piece and compares every completed piece) and a
// transport that records what we send.
//
// Input: a first byte of switches (bit 0: we are a seed; bit 1: the
// connection is ours, not incoming; bit 2: the peer first says it has every
// piece and unchokes us, so that we request blocks the input can answer;
// bit 3: a short maximum message length), then steps: a control byte and
// up to 63 bytes delivered to the connection (the control byte's low six
// bits; 0 delivers nothing), with bit 6 moving the clock on by 11 seconds
// and bit 7 running a rechoke before the processing step. A connection
// that closes is replaced (twice at most) by one from the same address and
// a new port, which shakes hands again.
//
// Whatever arrives: no block is stored or read outside its piece, and
// everything we send is well formed: requests inside a piece, pieces with
// the torrent's own bytes for the range, haves of pieces we hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/Tests/PeerTestSupport.h"

using namespace Tarvolin::Downloader;
using namespace Tarvolin::Downloader::TestHelp;

namespace {

constexpr std::uint32_t k_pieceLength = 64;
constexpr std::uint32_t k_requestSize = 16;
constexpr std::uint32_t k_dataSize = 5 * k_pieceLength - 7;
constexpr std::uint32_t k_peerAddress = 0x7F000002u;

std::string TorrentBytes()
{
    std::string bytes(k_dataSize, '\0');
    for (std::uint32_t i = 0; i < k_dataSize; ++i)
        bytes[i] = static_cast<char>((i * 131u + 7u) & 0xFF);
    return bytes;
}

// What we sent on a connection must be the handshake (first time only) and
// whole, well-formed messages.
void CheckSent(WireRig& rig, const std::string& sent, bool withHandshake)
{
    if (withHandshake && (sent.size() < 68 || sent.compare(0, 1, "\x13") != 0 ||
                          sent.compare(28, 20, rig.infoHash) != 0 || sent.compare(48, 20, rig.ownId) != 0))
        std::abort();
    const std::size_t start = withHandshake ? 68 : 0;
    std::size_t parsed = start;
    for (const SentMessage& message : ParseSent(sent.substr(start), false)) {
        parsed += 4 + (message.id == -1 ? 0 : 1 + message.payload.size());
        const std::uint32_t pieces = rig.store.GetPieceCount();
        switch (message.id) {
        case k_msgHave:
            if (message.payload.size() != 4 || !rig.store.HavePiece(message.Field(0)))
                std::abort();
            break;
        case k_msgRequest:
        case k_msgCancel: {
            if (message.payload.size() != 12 || message.Field(0) >= pieces)
                std::abort();
            const std::uint64_t end = std::uint64_t(message.Field(1)) + message.Field(2);
            if (message.Field(2) == 0 || end > std::uint64_t(rig.store.GetPieceSize(message.Field(0))))
                std::abort();
            break;
        }
        case k_msgPiece: {
            if (message.payload.size() < 8 || message.Field(0) >= pieces)
                std::abort();
            const std::uint32_t index = message.Field(0);
            const std::uint32_t begin = message.Field(1);
            const std::size_t length = message.payload.size() - 8;
            if (std::uint64_t(begin) + length > std::uint64_t(rig.store.GetPieceSize(index)) ||
                message.payload.compare(8, length, rig.store.Block(index, begin, static_cast<std::uint32_t>(length))) != 0)
                std::abort();
            break;
        }
        case k_msgBitfield:
            if (message.payload.size() != (pieces + 7) / 8)
                std::abort();
            break;
        default:
            if (message.id < -1 || message.id > k_msgNotInterested || !message.payload.empty())
                std::abort();
        }
    }
    if (parsed != sent.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const bool s_quiet = [] {
        DownloaderLogSettings::Get().SetEnabled(0);
        return true;
    }();
    (void)s_quiet;

    const std::uint8_t switches = data[0];
    ManualPeerClock clock;
    WireRigOptions options;
    options.data = TorrentBytes();
    options.pieceLength = k_pieceLength;
    options.requestSize = k_requestSize;
    options.haveAll = (switches & 1) != 0;
    if (switches & 8)
        options.manager.maxMessageLength = 40;
    WireRig rig(options);

    std::uint16_t port = 40000;
    int replacements = 0;
    const bool outgoing = (switches & 2) != 0;
    ConnHandle handle = rig.Connect(k_peerAddress, port, outgoing);
    bool first = true;
    const auto feed = [&](const std::string& bytes) {
        rig.Feed(handle, bytes);
        rig.Process();
        CheckSent(rig, rig.transport.TakeSent(handle), first);
        first = false;
    };
    const std::string peerId(20, 'p');
    feed(Handshake(rig.infoHash, peerId));
    if (switches & 4) {
        feed(BitfieldMessage(rig.store.GetPieceCount(), {}, true));
        feed(Message(k_msgUnchoke));
    }

    for (std::size_t at = 1; at < size;) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control & 0x3F, size - at);
        if (control & 0x40)
            clock.Advance(11);
        if (control & 0x80)
            rig.manager.Rechoke();
        feed(std::string(reinterpret_cast<const char*>(data + at), length));
        at += length;
        if (rig.store.outOfBounds != 0)
            std::abort();
        if (rig.Find(handle) == nullptr) {
            if (replacements == 2)
                break;
            ++replacements;
            handle = rig.Connect(k_peerAddress, ++port, outgoing);
            first = true;
            feed(Handshake(rig.infoHash, peerId));
        }
    }
    if (rig.store.outOfBounds != 0)
        std::abort();
    return 0;
}
