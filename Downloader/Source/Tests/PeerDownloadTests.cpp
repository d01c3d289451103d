// The download side over stand-ins: the per-peer backlog and the
// session-wide request limit, the requests in flight sized by the peer's
// rate (a young connection's by what it brought over its own age) and the
// input a connection may keep for their answers, requests handed to other
// peers after a choke, haves and bitfields, the endgame with its cancels,
// bad pieces, snubbing and the pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "Downloader/Source/Tests/PeerTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;

constexpr std::uint32_t k_block = 16384;

class PeerDownloadTest : public ::testing::Test {
protected:
    PeerDownloadTest() : m_logs(m_folder.Folder()) {}

    static WireRigOptions Options(std::uint32_t pieces, std::uint32_t blocksPerPiece)
    {
        WireRigOptions options;
        options.pieceLength = blocksPerPiece * k_block;
        options.data = PatternBytes(std::size_t(pieces) * options.pieceLength, 11);
        options.requestSize = k_block;
        return options;
    }
    static std::vector<SentMessage> Only(const std::vector<SentMessage>& messages, int id)
    {
        std::vector<SentMessage> out;
        for (const SentMessage& m : messages)
            if (m.id == id)
                out.push_back(m);
        return out;
    }

    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    ManualPeerClock m_clock;
};

TEST_F(PeerDownloadTest, BacklogPerPeerAndTheSessionWideLimit)
{
    // 105 pieces of two blocks: 210 blocks, more than the 200 allowed.
    WireRig rig(Options(105, 2));
    std::vector<ConnHandle> handles;
    for (std::uint16_t i = 0; i < 41; ++i) {
        const ConnHandle h = rig.Handshaken(std::string(19, 'p') + static_cast<char>('A' + i), 0x7F000002u,
                                            static_cast<std::uint16_t>(42000 + i));
        rig.Feed(h, BitfieldMessage(105, {}, true) + Message(k_msgUnchoke));
        handles.push_back(h);
    }
    rig.Process();
    std::uint32_t total = 0;
    std::uint32_t withNone = 0;
    for (const ConnHandle h : handles) {
        const std::uint32_t active = rig.Find(h)->GetDownload()->GetActiveCount();
        EXPECT_LE(active, 5u);
        total += active;
        withNone += active == 0 ? 1 : 0;
    }
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(rig.downloader.TotalActive(), 200u);
    EXPECT_EQ(withNone, 1u);
    EXPECT_FALSE(rig.store.IsEndgame());
    // Every block asked of one peer only.
    std::set<BlockKey> seen;
    for (const ConnHandle h : handles)
        for (const auto& entry : rig.Find(h)->GetDownload()->GetActive())
            EXPECT_TRUE(seen.insert(entry.first).second);
}

// The peers answer the requests they have been sent with their blocks (at
// most `most` each, oldest piece first), once per processing step, the
// measures' clock moving `step` on each time, until `done` holds (at most
// `steps` steps) or a peer is gone; whether it held.
template <class Done>
bool AnswerUntil(WireRig& rig, const WireRigOptions& options, ManualClock& clock,
                 const std::vector<ConnHandle>& peers, std::uint64_t step, int steps, Done&& done,
                 std::size_t most = SIZE_MAX)
{
    for (int i = 0; i < steps && !done(); ++i) {
        for (const ConnHandle h : peers) {
            if (rig.Find(h) == nullptr)
                return false;
            std::string blocks;
            std::size_t answered = 0;
            for (const auto& [key, length] : rig.Find(h)->GetDownload()->GetActive()) {
                if (answered++ == most)
                    break;
                blocks += PieceMessage(key.first, key.second,
                                       options.data.substr(std::size_t(key.first) * options.pieceLength + key.second,
                                                           length));
            }
            rig.Feed(h, blocks);
        }
        rig.Process();
        clock.Advance(step);
    }
    return done();
}

// How many requests a peer has out follows what it sends: the backlog
// while it has no rate, then what it sends at its rate in the planned round
// trip, but never more than its share of maxRequests among the peers that
// unchoke us, or maxRequests in all.
TEST_F(PeerDownloadTest, RequestsInFlightFollowThePeersRate)
{
    ManualClock clock(1000 * k_second);
    const WireRigOptions options = Options(600, 4);
    WireRig rig(options);
    const ConnHandle a = rig.Handshaken(FixedId('a'));
    rig.Feed(a, BitfieldMessage(600, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    PeerDownload* da = rig.Find(a)->GetDownload();
    EXPECT_EQ(da->GetActiveCount(), 5u) << "no rate yet: the backlog";

    // A peer that sends 10 blocks each half second (20 a second), for 20 s:
    // past its youth the 8-second rate sets the requests, about the 40
    // blocks it sends in the planned round trip.
    const auto never = [] { return false; };
    AnswerUntil(rig, options, clock, {a}, k_second / 2, 40, never, 10);
    EXPECT_EQ(da->GetActiveCount(), static_cast<std::uint32_t>(std::ceil(da->GetRate() * k_requestPlanSeconds / k_block)));
    EXPECT_GE(da->GetActiveCount(), 40u);
    EXPECT_LE(da->GetActiveCount(), 42u);
    // Every request goes out as it is made.
    const int received = static_cast<int>(rig.downloaded / k_block);
    EXPECT_EQ(CountId(rig.Sent(a), k_msgRequest), received + static_cast<int>(da->GetActiveCount()));
    EXPECT_EQ(rig.Find(a)->GetQueuedRequestCount(), 0u);

    // Answering everything at once: maxRequests (200) at most, however fast
    // the peer is.
    const auto at200 = [&] { return rig.Find(a) != nullptr && da->GetActiveCount() >= 200; };
    ASSERT_TRUE(AnswerUntil(rig, options, clock, {a}, 1000000, 100, at200));
    AnswerUntil(rig, options, clock, {a}, 1000000, 2, never);
    EXPECT_EQ(da->GetActiveCount(), 200u);
    EXPECT_EQ(rig.downloader.TotalActive(), 200u);

    // With maxRequests 60 and a second peer unchoking us while every slot
    // is taken: the second gets slots as the first's blocks free them, and
    // in the end each has half of them out.
    rig.downloader.SetMaxRequests(60);
    const ConnHandle b = rig.Handshaken(FixedId('b'), 0x7F000002u, 40001);
    rig.Feed(b, BitfieldMessage(600, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    PeerDownload* db = rig.Find(b)->GetDownload();
    ASSERT_TRUE(AnswerUntil(rig, options, clock, {a, b}, 1000000, 100,
                            [&] { return da->GetActiveCount() <= 30 && db->GetActiveCount() == 30; }));
    AnswerUntil(rig, options, clock, {a, b}, 1000000, 2, never);
    EXPECT_EQ(da->GetActiveCount(), 30u);
    EXPECT_EQ(db->GetActiveCount(), 30u);
    EXPECT_FALSE(rig.store.IsEndgame());
}

// A young connection is asked for what it brought over its own age (no
// less than a second of it), not over the whole 8-second window: a seed
// that answers every 500 ms the requests it holds at that moment gets at
// least twice as many each time, up to maxRequests; one that sends 10
// blocks each time settles at what it sends in the planned round trip; one
// that sends a block a second keeps the backlog.
TEST_F(PeerDownloadTest, AYoungConnectionsRequestsFollowWhatItBroughtOverItsAge)
{
    struct Case {
        const char* name;
        std::uint32_t maxRequests;
        std::uint64_t interval;           // between the peer's answers
        std::size_t most;                 // blocks in one answer at most
        std::vector<std::uint32_t> out;   // requests out after each answer
    };
    const std::vector<Case> cases = {
        {"every request each 500 ms", 200, k_second / 2, SIZE_MAX, {10, 30, 90, 180, 200, 200, 200}},
        {"every request each 500 ms, maxRequests 500", 500, k_second / 2, SIZE_MAX,
         {10, 30, 90, 180, 315, 500, 500, 500}},
        {"10 blocks each 500 ms", 200, k_second / 2, 10, {10, 30, 50, 47, 45, 44, 44}},
        {"one block a second", 200, k_second, 1, {5, 5, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(1000 * k_second);
        WireRigOptions options = Options(600, 4);
        options.downloader.maxRequests = c.maxRequests;
        WireRig rig(options);
        const ConnHandle h = rig.Handshaken(FixedId('y'));
        // The seed unchokes us long after the connection was made.
        clock.Advance(10 * k_second);
        rig.Feed(h, BitfieldMessage(600, {}, true) + Message(k_msgUnchoke));
        rig.Process();
        PeerDownload* d = rig.Find(h)->GetDownload();
        ASSERT_EQ(d->GetActiveCount(), 5u);
        std::vector<std::uint32_t> out;
        for (std::size_t answer = 0; answer < c.out.size(); ++answer) {
            AnswerUntil(rig, options, clock, {h}, c.interval, 1, [] { return false; }, c.most);
            out.push_back(d->GetActiveCount());
            EXPECT_LE(rig.downloader.TotalActive(), c.maxRequests);
        }
        EXPECT_EQ(out, c.out);
        // Every one of them went out.
        EXPECT_EQ(rig.Find(h)->GetQueuedRequestCount(), 0u);
    }
}

// The peer's answers to every request in flight as piece messages, in
// set order.
std::string Answers(WireRig& rig, ConnHandle h)
{
    std::string blocks;
    for (const auto& [key, length] : rig.Find(h)->GetDownload()->GetActive())
        blocks += PieceMessage(key.first, key.second, rig.store.Block(key.first, key.second, length));
    return blocks;
}

// What a connection keeps unparsed (here nothing is handled in between)
// may grow by the answers to its requests in flight, and by those to
// requests cancelled in the endgame, whose blocks may be under way: on top
// of them the fixed room of 4 MiB fits, one byte more closes.
TEST_F(PeerDownloadTest, TheInputAConnectionKeepsFollowsItsRequestsInFlight)
{
    struct Case {
        const char* name;
        std::size_t beyond;  // bytes after the answers
        bool closes;
    };
    const std::vector<Case> cases = {
        {"the answers to 500 requests and 4 MiB", k_maximumInputBytes, false},
        {"one byte more", k_maximumInputBytes + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireRigOptions options = Options(300, 4);
        options.downloader.backlog = 500;
        options.downloader.maxRequests = 500;
        WireRig rig(options);
        const ConnHandle h = rig.Handshaken(FixedId('u'));
        rig.Feed(h, BitfieldMessage(300, {}, true) + Message(k_msgUnchoke));
        rig.Process();
        ASSERT_EQ(rig.Find(h)->GetDownload()->GetActiveCount(), 500u);
        const std::string answers = Answers(rig, h);
        ASSERT_GT(answers.size(), k_maximumInputBytes);
        rig.Feed(h, answers);
        ASSERT_FALSE(rig.Find(h)->IsClosed());
        rig.Feed(h, std::string(c.beyond, '\0'));
        EXPECT_EQ(rig.Find(h)->IsClosed(), c.closes);
        EXPECT_EQ(rig.transport.CloseRequested(h), c.closes);
        if (!c.closes) {
            // Handled: every block taken, the rest are keep-alives.
            rig.Process();
            EXPECT_EQ(rig.downloaded, 500u * k_block);
            EXPECT_EQ(rig.Find(h)->GetBufferedBytes(), 0u);
        }
    }

    // The endgame: b was asked for the same 300 blocks as a; a delivers all
    // but one, b's 299 copies are cancelled, but b had sent them already.
    WireRigOptions options = Options(75, 4);
    options.downloader.backlog = 300;
    options.downloader.maxRequests = 600;
    WireRig rig(options);
    const ConnHandle a = rig.Handshaken(FixedId('v'));
    const ConnHandle b = rig.Handshaken(FixedId('w'), 0x7F000002u, 40001);
    rig.Feed(a, BitfieldMessage(75, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    ASSERT_TRUE(rig.store.IsEndgame());
    rig.Feed(b, BitfieldMessage(75, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    ASSERT_EQ(rig.Find(b)->GetDownload()->GetActiveCount(), 300u);
    const std::string fromB = Answers(rig, b);
    std::string fromA = Answers(rig, a);
    fromA.resize(fromA.size() - (13 + k_block));
    rig.Feed(a, fromA);
    rig.Process();
    ASSERT_EQ(CountId(rig.Sent(b), k_msgCancel), 299);
    ASSERT_EQ(rig.Find(b)->GetDownload()->GetActiveCount(), 1u);
    ASSERT_GT(fromB.size(), k_maximumInputBytes);
    rig.Feed(b, fromB);
    EXPECT_FALSE(rig.Find(b)->IsClosed());
    rig.Process();
    EXPECT_EQ(rig.store.GetAmountLeft(), 0);
    EXPECT_EQ(rig.store.blocksIn, 300);
}

TEST_F(PeerDownloadTest, AChokeHandsTheRequestsToAnotherUnchokedPeer)
{
    WireRig rig(Options(10, 2));
    const ConnHandle a = rig.Handshaken(FixedId('a'));
    rig.Feed(a, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    PeerDownload* da = rig.Find(a)->GetDownload();
    ASSERT_EQ(da->GetActiveCount(), 5u);
    std::set<std::uint32_t> pieces;
    for (const auto& entry : da->GetActive())
        pieces.insert(entry.first.first);
    ASSERT_EQ(pieces.size(), 3u);
    const std::set<BlockKey> asked = [&] {
        std::set<BlockKey> keys;
        for (const auto& entry : da->GetActive())
            keys.insert(entry.first);
        return keys;
    }();

    // Peer b has only those pieces: five of their six blocks are asked of
    // a already, b takes the sixth.
    const ConnHandle b = rig.Handshaken(FixedId('b'), 0x7F000002u, 40001);
    rig.Feed(b, BitfieldMessage(10, pieces) + Message(k_msgUnchoke));
    rig.Process();
    PeerDownload* db = rig.Find(b)->GetDownload();
    EXPECT_EQ(db->GetActiveCount(), 1u);
    EXPECT_FALSE(db->IsChoked());

    // a chokes: its parts go back to the store and b asks for four of them
    // at once (its backlog is 5).
    rig.Feed(a, Message(k_msgChoke));
    rig.Process();
    EXPECT_EQ(da->GetActiveCount(), 0u);
    EXPECT_EQ(rig.store.lost, 5);
    EXPECT_EQ(db->GetActiveCount(), 5u);
    int fromA = 0;
    for (const auto& entry : db->GetActive())
        fromA += static_cast<int>(asked.count(entry.first));
    EXPECT_EQ(fromA, 4);
    // a's requests that were still queued are not sent any more.
    rig.transport.TakeSent(a);
    for (int step = 0; step < 5; ++step)
        rig.Process();
    EXPECT_TRUE(Only(rig.Sent(a), k_msgRequest).empty());
    EXPECT_EQ(rig.Find(a)->GetQueuedRequestCount(), 0u);
}

TEST_F(PeerDownloadTest, HavesAndBitfieldsKeepTheAvailability)
{
    WireRig rig(Options(6, 2));
    rig.store.SetHave(5);
    rig.picker.Complete(5);
    const ConnHandle h = rig.Handshaken(FixedId('c'));
    PeerDownload* d = rig.Find(h)->GetDownload();
    // A have for a held piece: recorded, nothing sent.
    rig.Feed(h, HaveMessage(5));
    rig.Process();
    EXPECT_TRUE(d->GetHave().Test(5));
    EXPECT_TRUE(rig.Sent(h).empty());
    EXPECT_EQ(rig.picker.GetAvailability(5), -1);
    // A have for a wanted piece while choked: interested.
    rig.Feed(h, HaveMessage(2) + HaveMessage(2));
    rig.Process();
    auto sent = rig.Sent(h);
    EXPECT_EQ(CountId(sent, k_msgInterested), 1);
    EXPECT_EQ(rig.picker.GetAvailability(2), 1);
    // A second bitfield replaces the first in the availability.
    rig.Feed(h, BitfieldMessage(6, {0, 1}));
    rig.Process();
    EXPECT_EQ(rig.picker.GetAvailability(2), 0);
    EXPECT_EQ(rig.picker.GetAvailability(0), 1);
    rig.Feed(h, BitfieldMessage(6, {0, 1}));
    rig.Process();
    EXPECT_EQ(rig.picker.GetAvailability(0), 1);
    // Unchoked: a have makes a request for that piece.
    rig.Feed(h, Message(k_msgUnchoke));
    rig.Process();
    const std::uint32_t before = d->GetActiveCount();
    EXPECT_EQ(before, 4u);  // both pieces the peer has, whole
    rig.Feed(h, HaveMessage(3));
    rig.Process();
    EXPECT_EQ(d->GetActiveCount(), 5u);
    EXPECT_TRUE(d->HasActive(3, 0));
    // Leaving: the availability goes back, never below 0.
    rig.Find(h)->Close();
    rig.Process();
    for (std::uint32_t p = 0; p < 5; ++p)
        EXPECT_EQ(rig.picker.GetAvailability(p), 0) << p;
    EXPECT_EQ(rig.store.lost, 5);
}

TEST_F(PeerDownloadTest, EndgameAsksEveryPeerAndCancelsDuplicates)
{
    // One piece of four blocks.
    WireRig rig(Options(1, 4));
    const ConnHandle a = rig.Handshaken(FixedId('d'));
    const ConnHandle b = rig.Handshaken(FixedId('e'), 0x7F000002u, 40001);
    rig.Feed(a, BitfieldMessage(1, {0}) + Message(k_msgUnchoke));
    rig.Process();
    ASSERT_TRUE(rig.store.IsEndgame());
    EXPECT_EQ(rig.downloader.GetEndgameSet().size(), 4u);
    rig.Feed(b, BitfieldMessage(1, {0}) + Message(k_msgUnchoke));
    rig.Process();
    PeerDownload* da = rig.Find(a)->GetDownload();
    PeerDownload* db = rig.Find(b)->GetDownload();
    EXPECT_EQ(da->GetActiveCount(), 4u);
    EXPECT_EQ(db->GetActiveCount(), 4u);
    // b's endgame requests go out at once, not through the queue.
    EXPECT_EQ(Only(rig.Sent(b), k_msgRequest).size(), 4u);
    rig.Sent(a);

    // a delivers the first block: b gets a cancel for it.
    rig.Feed(a, PieceMessage(0, 0, rig.store.Block(0, 0, k_block)));
    rig.Process();
    const auto cancels = Only(rig.Sent(b), k_msgCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].Field(0), 0u);
    EXPECT_EQ(cancels[0].Field(1), 0u);
    EXPECT_EQ(cancels[0].Field(2), k_block);
    EXPECT_FALSE(db->HasActive(0, 0));
    // b's copy of that block arrives after the cancel: ignored.
    const int blocks = rig.store.blocksIn;
    EXPECT_FALSE(db->GotPiece(0, 0, k_block,
                              reinterpret_cast<const std::uint8_t*>(rig.store.Block(0, 0, k_block).data())));
    EXPECT_EQ(rig.store.blocksIn, blocks);

    // b delivers the rest: a gets their cancels, the piece is complete.
    for (std::uint32_t begin = k_block; begin < 4 * k_block; begin += k_block)
        rig.Feed(b, PieceMessage(0, begin, rig.store.Block(0, begin, k_block)));
    rig.Process();
    EXPECT_EQ(rig.store.GetAmountLeft(), 0);
    EXPECT_EQ(Only(rig.Sent(a), k_msgCancel).size(), 3u);
    EXPECT_TRUE(rig.picker.IsComplete());
    EXPECT_EQ(rig.store.outOfBounds, 0);
}

TEST_F(PeerDownloadTest, ABadPieceInTheEndgameIsAskedAgainOfEveryPeer)
{
    WireRig rig(Options(1, 2));
    const ConnHandle a = rig.Handshaken(FixedId('f'));
    const ConnHandle b = rig.Handshaken(FixedId('g'), 0x7F000002u, 40001);
    rig.Feed(a, BitfieldMessage(1, {0}) + Message(k_msgUnchoke));
    rig.Feed(b, BitfieldMessage(1, {0}) + Message(k_msgUnchoke));
    rig.Process();
    ASSERT_TRUE(rig.store.IsEndgame());
    std::string bad = rig.store.Block(0, 0, k_block);
    bad[5] = static_cast<char>(bad[5] ^ 0x20);
    rig.Feed(a, PieceMessage(0, 0, bad) + PieceMessage(0, k_block, rig.store.Block(0, k_block, k_block)));
    rig.Process();
    EXPECT_EQ(rig.store.failedPieces, 1);
    PeerDownload* da = rig.Find(a)->GetDownload();
    EXPECT_EQ(da->GetBadPieces(), 1);
    EXPECT_EQ(rig.Find(b)->GetDownload()->GetBadPieces(), 0);
    // The piece's parts are back in the endgame set and asked again.
    EXPECT_EQ(rig.downloader.GetEndgameSet().size(), 2u);
    EXPECT_EQ(da->GetActiveCount(), 2u);
    rig.Feed(a, PieceMessage(0, 0, rig.store.Block(0, 0, k_block)) +
                    PieceMessage(0, k_block, rig.store.Block(0, k_block, k_block)));
    rig.Process();
    EXPECT_EQ(rig.store.GetAmountLeft(), 0);
}

TEST_F(PeerDownloadTest, SnubbedAfterTheSnubTimeWithoutABlock)
{
    WireRig rig(Options(4, 2));
    const ConnHandle h = rig.Handshaken(FixedId('h'));
    rig.Feed(h, BitfieldMessage(4, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    PeerDownload* d = rig.Find(h)->GetDownload();
    const auto [key, length] = *d->GetActive().begin();
    rig.Feed(h, PieceMessage(key.first, key.second, rig.store.Block(key.first, key.second, length)));
    rig.Process();
    EXPECT_FALSE(d->IsSnubbed());
    m_clock.Advance(30);
    EXPECT_FALSE(d->IsSnubbed());
    m_clock.Advance(1);
    EXPECT_TRUE(d->IsSnubbed());
    EXPECT_TRUE(rig.Find(h)->IsDownloadSnubbed());
}

TEST_F(PeerDownloadTest, PausedTransfersAskForNothing)
{
    WireRig rig(Options(4, 2));
    const ConnHandle h = rig.Handshaken(FixedId('i'));
    // Not a seed: a seed would be closed while paused.
    rig.Feed(h, BitfieldMessage(4, {0, 1, 2}));
    rig.Process();
    PeerDownload* d = rig.Find(h)->GetDownload();
    EXPECT_TRUE(d->IsInterested());
    rig.session.paused = true;
    rig.Feed(h, Message(k_msgUnchoke));
    rig.Process();
    EXPECT_EQ(d->GetActiveCount(), 0u);
    EXPECT_FALSE(d->IsInterested());
    EXPECT_EQ(CountId(rig.Sent(h), k_msgNotInterested), 1);
    // A bitfield while paused makes no interest either.
    rig.Feed(h, BitfieldMessage(4, {1}));
    rig.Process();
    EXPECT_FALSE(d->IsInterested());
    ASSERT_NE(rig.Find(h), nullptr);
}

TEST_F(PeerDownloadTest, RequestPieceFromAllGivesTheFirstPeerEveryPart)
{
    // The picker took the piece as complete (the streaming layer said so),
    // but the store still wants it.
    WireRig rig(Options(3, 4));
    const ConnHandle a = rig.Handshaken(FixedId('j'));
    const ConnHandle b = rig.Handshaken(FixedId('k'), 0x7F000002u, 40001);
    rig.picker.Complete(1);
    rig.downloader.RequestPieceFromAll(1);
    EXPECT_EQ(rig.picker.GetCompletedCount(), 0);
    EXPECT_EQ(rig.Find(a)->GetDownload()->GetActiveCount(), 4u);
    EXPECT_EQ(rig.Find(b)->GetDownload()->GetActiveCount(), 0u);
    EXPECT_EQ(rig.Find(a)->GetQueuedRequestCount(), 4u);

    // FillEndgameSet takes every part still to request.
    WireRig endgame(Options(2, 3));
    endgame.downloader.FillEndgameSet();
    EXPECT_EQ(endgame.downloader.GetEndgameSet().size(), 6u);
    EXPECT_TRUE(endgame.store.IsEndgame());
}

} // namespace
} // namespace Tarvolin::Downloader
