// Bad pieces over the stand-ins of the peer wire, with an honest peer and a
// bad one at the same address (127.0.0.2, other ports and peer ids): a copy
// made of both peers' blocks is charged to the bad one only, whichever
// block completed it, once a good copy shows which blocks were wrong; the
// piece's next copy is asked of one peer; a copy wholly from one peer is
// charged to it at once. A bad peer that passes the limit while it sends
// nothing is closed at once, and afterwards only it is refused: by its
// peer id at that address, and from its address and port.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Downloader/Source/Tests/PeerTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;

constexpr std::uint32_t k_block = 16384;
constexpr std::uint32_t k_peer = 0x7F000002u;  // 127.0.0.2
const std::string k_honestId = FixedId('h');
const std::string k_badId = FixedId('b');

class BadPeer : public ::testing::Test {
protected:
    BadPeer() : m_logs(m_folder.Folder()) {}

    // Pieces of four blocks; two requests in flight per peer, so that a
    // piece is shared between the peers: the backlog, and each peer's share
    // of four requests in all (however fast its blocks come, on the
    // clock).
    static WireRigOptions Options(std::uint32_t pieces)
    {
        WireRigOptions options;
        options.pieceLength = 4 * k_block;
        options.data = PatternBytes(std::size_t(pieces) * options.pieceLength, 13);
        options.requestSize = k_block;
        options.downloader.backlog = 2;
        options.downloader.maxRequests = 4;
        return options;
    }
    static std::vector<PeerRequest> Requests(WireRig& rig, ConnHandle handle)
    {
        std::vector<PeerRequest> requests;
        for (const SentMessage& m : rig.Sent(handle))
            if (m.id == k_msgRequest)
                requests.push_back({m.Field(0), m.Field(1), m.Field(2)});
        return requests;
    }
    // Processes until no connection sends another request (requests go out
    // one per processing step); what each one asked.
    static std::map<ConnHandle, std::vector<PeerRequest>> Collect(WireRig& rig, const std::vector<ConnHandle>& handles)
    {
        std::map<ConnHandle, std::vector<PeerRequest>> asked;
        for (int round = 0; round < 20; ++round) {
            rig.Process();
            bool more = false;
            for (const ConnHandle h : handles) {
                const auto requests = Requests(rig, h);
                more = more || !requests.empty();
                asked[h].insert(asked[h].end(), requests.begin(), requests.end());
            }
            if (!more)
                break;
        }
        return asked;
    }
    static std::string Block(WireRig& rig, const PeerRequest& r, bool bad)
    {
        std::string block = rig.store.Block(r.index, r.begin, r.length);
        if (bad)
            block[100] = static_cast<char>(block[100] ^ 0x55);
        return block;
    }
    static void Answer(WireRig& rig, ConnHandle h, const std::vector<PeerRequest>& requests, bool bad)
    {
        for (const PeerRequest& r : requests)
            rig.Feed(h, PieceMessage(r.index, r.begin, Block(rig, r, bad)));
        rig.Process();
    }
    static std::int32_t Charged(WireRig& rig, const std::string& peerId)
    {
        return rig.manager.GetBadPieceCount(peerId, k_peer);
    }
    std::vector<std::string> Log(WireRig& rig, ConnHandle handle) { return m_logs.Lines(rig.LogPath(handle)); }
    static bool Has(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    ManualPeerClock m_clock;
};

TEST_F(BadPeer, AMixedBadCopyIsChargedToTheBadSenderOnlyOnceAGoodCopyPasses)
{
    for (const bool honestCompletes : {true, false}) {
        SCOPED_TRACE(honestCompletes ? "the honest peer's block completes the bad copy"
                                     : "the bad peer's block completes the bad copy");
        WireRig rig(Options(1));
        const ConnHandle honest = rig.Handshaken(k_honestId, k_peer, 40001);
        const ConnHandle bad = rig.Handshaken(k_badId, k_peer, 40002);
        for (const ConnHandle h : {honest, bad})
            rig.Feed(h, BitfieldMessage(1, {}, true) + Message(k_msgUnchoke));
        auto asked = Collect(rig, {honest, bad});
        ASSERT_EQ(asked[honest].size(), 2u);
        ASSERT_EQ(asked[bad].size(), 2u);

        if (honestCompletes) {
            Answer(rig, bad, asked[bad], true);
            Answer(rig, honest, asked[honest], false);
        } else {
            Answer(rig, honest, asked[honest], false);
            Answer(rig, bad, asked[bad], true);
        }
        EXPECT_EQ(rig.store.failedPieces, 1);
        // Which of the two blocks is wrong is not known yet.
        EXPECT_EQ(Charged(rig, k_honestId), 0);
        EXPECT_EQ(Charged(rig, k_badId), 0);
        EXPECT_TRUE(rig.downloader.GetBlockSenders().IsOnParole(0));

        // The next copy is asked of one peer only; it is right.
        std::map<ConnHandle, std::vector<PeerRequest>> again;
        for (int step = 0; step < 4 && rig.store.GetAmountLeft() != 0; ++step) {
            for (const auto& [h, requests] : Collect(rig, {honest, bad})) {
                again[h].insert(again[h].end(), requests.begin(), requests.end());
                Answer(rig, h, requests, false);
            }
        }
        EXPECT_EQ(rig.store.GetAmountLeft(), 0);
        EXPECT_NE(again[honest].empty(), again[bad].empty());

        EXPECT_EQ(Charged(rig, k_honestId), 0);
        EXPECT_EQ(Charged(rig, k_badId), 1);
        EXPECT_FALSE(rig.downloader.GetBlockSenders().IsOnParole(0));
        EXPECT_TRUE(rig.downloader.GetBlockSenders().GetTrackedPieces().empty());
    }
}

TEST_F(BadPeer, ABadCopyWhollyFromOnePeerIsChargedAtOnce)
{
    WireRig rig(Options(2));
    const ConnHandle honest = rig.Handshaken(k_honestId, k_peer, 40001);
    const ConnHandle bad = rig.Handshaken(k_badId, k_peer, 40002);
    // Only the bad peer unchokes us.
    rig.Feed(honest, BitfieldMessage(2, {}, true));
    rig.Feed(bad, BitfieldMessage(2, {}, true) + Message(k_msgUnchoke));
    for (int step = 0; step < 4 && rig.store.failedPieces == 0; ++step) {
        const auto asked = Collect(rig, {bad});
        for (const auto& [h, requests] : asked)
            Answer(rig, h, requests, true);
    }
    ASSERT_GE(rig.store.failedPieces, 1);
    EXPECT_EQ(Charged(rig, k_badId), rig.store.failedPieces);
    EXPECT_EQ(Charged(rig, k_honestId), 0);
    EXPECT_TRUE(rig.downloader.GetBlockSenders().GetParolePieces().empty());
}

TEST_F(BadPeer, APeerPastTheLimitIsClosedAtOnceThoughSilentAndOnlyItIsRefused)
{
    WireRig rig(Options(16));
    const ConnHandle honest = rig.Handshaken(k_honestId, k_peer, 40001);
    const ConnHandle bad = rig.Handshaken(k_badId, k_peer, 40002);
    for (const ConnHandle h : {honest, bad})
        rig.Feed(h, BitfieldMessage(16, {}, true) + Message(k_msgUnchoke));

    // The bad peer spoils one block of each of six pieces (its other
    // blocks are right); right after the sixth it chokes us and sends
    // nothing more. The honest peer answers right throughout. The clock
    // stands still: no time-out can close anyone.
    std::set<std::uint32_t> spoilt;
    bool silent = false;
    bool closedOnCharge = false;
    bool chargedThroughHonest = false;
    for (int round = 0; round < 400 && rig.store.GetAmountLeft() != 0; ++round) {
        const auto asked = Collect(rig, {honest, bad});
        for (const auto& [h, requests] : asked) {
            if (h == honest) {
                Answer(rig, h, requests, false);
            } else if (!silent) {
                for (const PeerRequest& r : requests) {
                    const bool spoil = spoilt.insert(r.index).second;
                    rig.Feed(bad, PieceMessage(r.index, r.begin, Block(rig, r, spoil)));
                    if (spoil && spoilt.size() == 6) {
                        rig.Feed(bad, Message(k_msgChoke));
                        silent = true;
                        break;
                    }
                }
                rig.Process();
            }
            if (Charged(rig, k_badId) > 5 && !closedOnCharge) {
                // Closed in the step that charged it.
                EXPECT_TRUE(rig.transport.CloseRequested(bad));
                closedOnCharge = true;
                chargedThroughHonest = h == honest;
            }
        }
    }
    EXPECT_EQ(rig.store.GetAmountLeft(), 0);
    EXPECT_TRUE(closedOnCharge);
    // The last charge came with a block of the honest peer, while the bad
    // one was silent.
    EXPECT_TRUE(chargedThroughHonest);
    EXPECT_EQ(Charged(rig, k_badId), 6);
    EXPECT_EQ(Charged(rig, k_honestId), 0);
    EXPECT_TRUE(Has(Log(rig, bad), "Peer sent too many bad pieces"));
    EXPECT_FALSE(Has(Log(rig, honest), "Peer sent too many bad pieces"));
    EXPECT_EQ(rig.manager.GetBannedPeers(), (std::vector<std::pair<std::string, std::uint32_t>>{{k_badId, k_peer}}));
    EXPECT_EQ(rig.manager.GetDirtyPeers(), std::vector<std::string>{"127.0.0.2:40002"});
    EXPECT_EQ(rig.manager.GetBadPieceCounts().size(), 1u);

    struct Case {
        const char* name;
        std::string peerId;
        std::uint32_t address;
        std::uint16_t port;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"its peer id from another port", k_badId, k_peer, 40100, false},
        {"another peer id from its address and port", FixedId('c'), k_peer, 40002, false},
        {"another peer id at its address", FixedId('d'), k_peer, 40101, true},
        {"its peer id from another address", k_badId, 0x7F000003u, 40002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnHandle h = rig.Handshaken(c.peerId, c.address, c.port);
        EXPECT_EQ(rig.Find(h) != nullptr, c.admitted);
        EXPECT_EQ(Has(Log(rig, h), "dirty peer! peer sent bad data before"), !c.admitted);
        if (PeerConnection* connection = rig.Find(h))
            connection->Close();
        rig.Process();
    }
}

} // namespace
} // namespace Tarvolin::Downloader
