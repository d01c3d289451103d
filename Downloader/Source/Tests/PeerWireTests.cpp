// The peer wire over stand-ins (a session, a piece store in memory, a
// transport that records what is sent, a clock moved by hand): the
// handshake and its checks, framing and the size and index checks with
// their log lines, the time limits, the rules for seeds, requests one per
// processing step, the upload side's limits, the bad-piece ban,
// rotation, and the connection manager's events, limits, counts and
// statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Downloader/Source/DownloaderTextTable.h"
#include "Downloader/Source/Tests/PeerTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;

// A piece is two blocks, so the whole download is 20 blocks. The last piece holds 31768 bytes,
// which makes its second block 15384 bytes instead of 16384.
constexpr std::uint32_t k_piece = 32768;
constexpr std::uint32_t k_block = 16384;
// Ten pieces, the last one shorter.
constexpr std::uint32_t k_dataSize = 10 * k_piece - 1000;
// Written in host byte order, the form in which the rigs take addresses. The session's address
// filter is given network order instead, so a value passed there needs htonl first.
constexpr std::uint32_t k_peerA = 0x7F000002u;  // 127.0.0.2

// Compares whole lines. A text that is just the beginning of a logged line is not found, so
// expected lines must carry their numbers in full.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The shared ground of the peer wire tests: a temporary folder, the logs kept in it and a clock
// that moves when a test advances it. The rigs are built inside the tests, often several in one,
// so that no connection or store carries over from one case to the next.
class PeerWire : public ::testing::Test {
protected:
    PeerWire() : m_logs(m_folder.Folder()) {}

    // A download of ten pieces in the default form; with seed set, the store starts with all the
    // data. Tests that need other limits change the returned copy before they build the rig,
    // because the rig takes its options at construction.
    WireRigOptions Options(bool seed = false) const
    {
        WireRigOptions options;
        options.data = PatternBytes(k_dataSize, 7);
        options.pieceLength = k_piece;
        options.requestSize = k_block;
        options.haveAll = seed;
        return options;
    }
    // Reads the log by handle and not through the connection object, so it also works after the
    // connection was closed and removed, which is when many of the tests ask for it.
    std::vector<std::string> Log(WireRig& rig, ConnHandle handle) { return m_logs.Lines(rig.LogPath(handle)); }

    // Must stay declared before m_logs, whose constructor takes the folder from it: members are
    // built in the order of their declaration and destroyed in reverse.
    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    // The rigs are not handed this clock, yet their time limits follow it. A test moves it with
    // Advance and then runs a step, since the limits are looked at during processing.
    ManualPeerClock m_clock;
};

// ---- handshake -----------------------------------------------------------------------------

TEST_F(PeerWire, HandshakeSentFirstWithBitfieldOnlyWhenHoldingData)
{
    for (const bool seed : {false, true}) {
        SCOPED_TRACE(seed);
        WireRig rig(Options(seed));
        const ConnHandle h = rig.Connect();
        rig.Process();
        // The handshake goes out alone, once.
        EXPECT_EQ(rig.transport.TakeSent(h),
                  std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') + rig.infoHash + rig.ownId);
        // TakeSent above emptied the record, so anything found after this second step would be a
        // repeated handshake or a message sent before the peer answered.
        rig.Process();
        EXPECT_TRUE(rig.transport.TakeSent(h).empty());
        // The bitfield follows the peer's handshake, when we hold data.
        rig.Feed(h, Handshake(rig.infoHash, FixedId('a')));
        rig.Process();
        const auto rest = ParseSent(rig.transport.TakeSent(h), false);
        if (seed) {
            ASSERT_GE(rest.size(), 1u);
            EXPECT_EQ(rest[0].id, k_msgBitfield);
            // The bits run from the highest down: pieces 0 to 7 fill the first byte (0xFF), pieces
            // 8 and 9 are the top two bits of the second (0xC0). The six spare bits stay zero.
            EXPECT_EQ(rest[0].payload, std::string("\xFF\xC0", 2));
        }
        // For a seed the first message is the bitfield checked above and is skipped here; a second
        // one, or any at all without data, fails.
        for (std::size_t i = seed ? 1 : 0; i < rest.size(); ++i)
            EXPECT_NE(rest[i].id, k_msgBitfield);
        const auto lines = Log(rig, h);
        EXPECT_TRUE(Has(lines, "Local port is 0"));
        EXPECT_TRUE(Has(lines, "sent handshake"));
        EXPECT_EQ(Has(lines, "sent bitfield"), seed);
        EXPECT_TRUE(rig.session.Logged("connected to: 127.0.0.2:40000"));
    }
}

TEST_F(PeerWire, HandshakeInTwoPartsIsCheckedOnceWholeAndLaterBytesWait)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Connect();
    const std::string handshake = Handshake(rig.infoHash, FixedId('a'));
    // The handshake has 68 bytes: 1 for the length, 19 for the name, 8 reserved, 20 for the info
    // hash and 20 for the peer id. A cut at 30 falls two bytes into the info hash, so nothing
    // after the reserved bytes can be checked yet.
    rig.Feed(h, handshake.substr(0, 30));
    rig.Process();
    PeerConnection* c = rig.Find(h);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->IsHandshakeReceived());
    EXPECT_FALSE(Has(Log(rig, h), "processing handshake"));
    // The rest and a have in one delivery: the have waits for the next step.
    rig.Feed(h, handshake.substr(30) + HaveMessage(3));
    rig.Process();
    EXPECT_TRUE(c->IsHandshakeReceived());
    EXPECT_EQ(c->GetPeerId(), FixedId('a'));
    // The whole have message is still waiting: 4 bytes of length, 1 of id and 4 of piece index.
    EXPECT_EQ(c->GetBufferedBytes(), 9u);
    EXPECT_FALSE(c->GetDownload()->GetHave().Test(3));
    rig.Process();
    EXPECT_TRUE(c->GetDownload()->GetHave().Test(3));
    EXPECT_EQ(c->GetBufferedBytes(), 0u);
    const auto lines = Log(rig, h);
    EXPECT_TRUE(Has(lines, "processing handshake"));
    EXPECT_TRUE(Has(lines, "PeerID: aaaaaaaaaaaaaaaaaaaa"));
    EXPECT_TRUE(Has(lines, "recv have 3"));
    // The first step saw an incomplete handshake and must not log this line; the count proves that
    // the work was not begun twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "processing handshake"), 1);
    // The choker knows the connection from the handshake on.
    EXPECT_EQ(rig.choker.GetConnections().size(), 1u);
}

TEST_F(PeerWire, HandshakeChecks)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    // Must equal the info hash that the rig uses by itself, otherwise the two accepted cases below
    // would be refused for the wrong reason.
    const std::string hash(20, '\x11');
    std::string badLength = Handshake(hash, FixedId('b'));
    // Just the length byte is changed. The name and all later offsets stay right, so the refusal
    // can come from this byte alone.
    badLength[0] = 18;
    // The foreign name also has 19 characters, which keeps the other fields at their offsets; the
    // reserved bytes start at 20, after the length byte and the name. Both differences are
    // tolerated, while a wrong first byte or info hash ends the connection.
    const std::vector<Case> cases = {
        {"other protocol name", Handshake(hash, FixedId('b'), "Something Else Here"), true},
        {"reserved bits set", Handshake(hash, FixedId('b')).replace(20, 8, std::string(8, '\xFF')), true},
        {"first byte not 19", badLength, false},
        {"other info hash", Handshake(std::string(20, '\x12'), FixedId('b')), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WireRig rig(Options());
        const ConnHandle h = rig.Connect();
        rig.Feed(h, test.bytes);
        rig.Process();
        // One step both judges the handshake and removes a refused connection, so Find already
        // returns null here.
        EXPECT_EQ(rig.Find(h) != nullptr, test.accepted);
        EXPECT_EQ(rig.transport.CloseRequested(h), !test.accepted);
        const auto lines = Log(rig, h);
        EXPECT_EQ(Has(lines, "Invalid handshake"), !test.accepted);
        if (!test.accepted) {
            EXPECT_TRUE(Has(lines, "closing connection..."));
            EXPECT_TRUE(Has(lines, "closed m_hNetConn"));
        }
    }
}

TEST_F(PeerWire, OneConnectionPerPeerIdUnlessMoreAreAllowed)
{
    // The second connection uses another port but the same peer id, so the id is what decides.
    // With a limit of 1 the newcomer is closed and the first stays; with 2 both live.
    for (const std::uint32_t perId : {1u, 2u}) {
        SCOPED_TRACE(perId);
        WireRigOptions options = Options();
        options.manager.maxConnectionsPerPeerId = perId;
        WireRig rig(options);
        const ConnHandle first = rig.Handshaken(FixedId('c'));
        const ConnHandle second = rig.Handshaken(FixedId('c'), k_peerA, 40001);
        EXPECT_NE(rig.Find(first), nullptr);
        EXPECT_EQ(rig.Find(second) != nullptr, perId == 2);
        EXPECT_EQ(Has(Log(rig, second), "already connected to this peer"), perId == 1);
        // Holds in both rounds, because refusing the second connection must not forget the id of
        // the first.
        EXPECT_TRUE(rig.manager.IsConnectedPeerId(FixedId('c')));
    }
}

TEST_F(PeerWire, HandshakeMustArriveWithin30Seconds)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Connect();
    rig.Process();
    // The limit includes its end: at 29 seconds the connection lives, at exactly 30 it is closed.
    // The idle limit tested further down differs, as it still lets exactly 60 seconds pass.
    m_clock.Advance(29);
    rig.Process();
    ASSERT_NE(rig.Find(h), nullptr);
    m_clock.Advance(1);
    rig.Process();
    EXPECT_EQ(rig.Find(h), nullptr);
    EXPECT_TRUE(rig.transport.CloseRequested(h));
    // Running out of time is not reported as a bad handshake; the two ways to fail stay apart in
    // the log.
    EXPECT_FALSE(Has(Log(rig, h), "Invalid handshake"));
}

// ---- framing -----------------------------------------------------------------------------

TEST_F(PeerWire, FramingSizeAndIndexChecks)
{
    // One message fed to a fresh connection: whether it ends the connection, and the log lines
    // that must be there. Lines beyond those listed are not checked, so an empty list, as for the
    // keep-alive, says nothing about the log.
    struct Case {
        const char* name;
        std::string message;
        bool closes;
        std::vector<std::string> lines;
    };
    const std::uint32_t pieces = 10;
    // The lengths in the expected lines count the id byte: a payload of 131071 zeros gives the
    // maximum 131072, a have with 5 payload bytes is 6, a request with 13 is 14. For the message
    // over the maximum just the four length bytes are fed, so it must be refused before a body
    // arrives. Ten pieces need two bitfield bytes; one is too short, five are accepted. Index 10
    // is the first invalid piece.
    const std::vector<Case> cases = {
        {"message of the maximum length", Message(k_msgBitfield, std::string(131071, '\0')), false,
         {"recv bitfield", "peer missing total: 10 of 10"}},
        {"one byte more than the maximum", U32(131073), true, {"peer trying to send too much data:131073"}},
        {"keep-alive", KeepAlive(), false, {}},
        {"have of the piece count", HaveMessage(pieces), true,
         {"recv have 10", "peer sent a HAVE for a piece > numPieces!"}},
        {"have of the wrong size", Message(k_msgHave, U32(1) + "x"), true, {"Invalid size for a have msg:6"}},
        {"bitfield one byte short", Message(k_msgBitfield, std::string(1, '\xFF')), true,
         {"recv bitfield", "bitfield received was too small!"}},
        {"bitfield longer than needed", Message(k_msgBitfield, std::string(5, '\xFF')), false,
         {"recv bitfield", "peer missing total: 0 of 10"}},
        {"unknown id", Message(9, "abc"), true, {"got unknown message"}},
        {"request of the wrong size", Message(k_msgRequest, std::string(13, '\0')), true,
         {"Invalid size for a request msg:14"}},
        {"request past the pieces", RequestMessage(pieces, 0, 16384), true,
         {"recv request: 10,0,16384", "Request asked for piece > numPieces:10"}},
        {"piece without data", Message(k_msgPiece, U32(0) + U32(0)), true, {"Invalid size for a piece msg:9"}},
        {"piece past the pieces", PieceMessage(pieces, 0, "data"), true,
         {"recv piece: 10,0,4", "Piece msg index > numPieces:10"}},
        {"cancel of the wrong size", Message(k_msgCancel, std::string(11, '\0')), true,
         {"Invalid size for a cancel msg:12"}},
        {"cancel past the pieces", CancelMessage(pieces, 0, 1), true, {"Cancel index > numPieces:10"}},
        {"cancel of nothing", CancelMessage(2, 0, 1), false, {"recv cancel: 2,0,1"}},
        {"choke, unchoke, not interested", Message(k_msgChoke) + Message(k_msgUnchoke) + Message(k_msgNotInterested),
         false, {"recv choke", "recv unchoke", "recv not interested"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WireRig rig(Options());
        const ConnHandle h = rig.Handshaken(FixedId('d'));
        ASSERT_NE(rig.Find(h), nullptr);
        rig.Feed(h, test.message);
        // More than one step, so that the input is handled and a closed connection is also taken
        // out before Find is asked.
        rig.Process();
        rig.Process();
        rig.Process();
        EXPECT_EQ(rig.Find(h) == nullptr, test.closes);
        const auto lines = Log(rig, h);
        for (const std::string& line : test.lines)
            EXPECT_TRUE(Has(lines, line)) << line;
        // A connection that lives must have consumed its message whole; bytes left over would be
        // read as the start of the next message.
        if (!test.closes) {
            EXPECT_EQ(rig.Find(h)->GetBufferedBytes(), 0u);
        }
        // Also zero for the messages that name piece 10: the index is refused before it reaches
        // the store.
        EXPECT_EQ(rig.store.outOfBounds, 0);
    }
}

TEST_F(PeerWire, UnparsedInputAboveFourMebibytesCloses)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Handshaken(FixedId('e'));
    // A message that announces the maximum length and then a flood of bytes
    // that is never processed (no step runs in between).
    rig.Feed(h, std::string(k_maximumInputBytes - 10, '\0'));
    // Ten bytes below the limit is still fine. The next 11 bring the total to 4194305, one more
    // than is kept, which is the number in the log line.
    ASSERT_FALSE(rig.Find(h)->IsClosed());
    rig.Feed(h, std::string(11, '\0'));
    // The check happens while input is delivered and does not wait for a step. For the same reason
    // the connection can still be found: closed ones are removed by a step, and none has run.
    EXPECT_TRUE(rig.Find(h)->IsClosed());
    EXPECT_TRUE(rig.transport.CloseRequested(h));
    EXPECT_TRUE(Has(Log(rig, h), "peer sent more than can be kept: 4194305"));
}

TEST_F(PeerWire, ClosedHandleIsNoticedAndNothingIsSentAfterClose)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Handshaken(FixedId('f'));
    rig.transport.TakeSent(h);
    // The socket goes away beneath the connection, with no event to tell it. The next step has to
    // notice by itself, log it and remove the connection.
    rig.transport.CloseSocket(h);
    PeerConnection* c = rig.Find(h);
    ASSERT_NE(c, nullptr);
    rig.Process();
    EXPECT_EQ(rig.Find(h), nullptr);
    const auto lines = Log(rig, h);
    EXPECT_TRUE(Has(lines, "Connection handle was closed."));
    EXPECT_TRUE(Has(lines, "connection was already closed"));
}

// ---- timers --------------------------------------------------------------------------------

TEST_F(PeerWire, KeepAlivesEvery40SecondsAndTheIdleTimeOut)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Handshaken(FixedId('g'));
    rig.transport.TakeSent(h);
    m_clock.Advance(39);
    rig.Process();
    // An id of -1 stands for a keep-alive, which has no id byte on the wire. Sent also empties the
    // record, so each count covers the time since the one before.
    EXPECT_EQ(CountId(rig.Sent(h), -1), 0);
    m_clock.Advance(1);
    rig.Process();
    EXPECT_EQ(CountId(rig.Sent(h), -1), 1);
    // Received data starts the idle time again. From here: a second keep-alive goes out at 80
    // seconds, the connection still lives at 100 seconds, exactly 60 after this data, and is gone
    // at 101. Sending keep-alives of our own does not extend it.
    rig.Feed(h, KeepAlive());  // data at 40 s
    m_clock.Advance(40);
    rig.Process();
    EXPECT_EQ(CountId(rig.Sent(h), -1), 1);
    ASSERT_NE(rig.Find(h), nullptr);
    m_clock.Advance(20);  // 60 s since the last data: not yet
    rig.Process();
    ASSERT_NE(rig.Find(h), nullptr);
    m_clock.Advance(1);
    rig.Process();
    EXPECT_EQ(rig.Find(h), nullptr);
    EXPECT_TRUE(Has(Log(rig, h), "sent keepalive"));
}

TEST_F(PeerWire, PieceTimeOutOnlyNearTheConnectionLimit)
{
    // Three connections against a maximum of 4 are 75 percent, which turns the piece limit on;
    // against 5 they are 60 percent, and silent peers are left alone.
    for (const std::uint32_t maximum : {4u, 5u}) {
        SCOPED_TRACE(maximum);
        WireRigOptions options = Options();
        options.manager.maxConnections = maximum;
        // Raised above the 301 seconds that pass below; otherwise the idle limit would close the
        // connections first and hide the rule under test.
        options.manager.idleTimeout = 1000;
        WireRig rig(options);
        const ConnHandle a = rig.Handshaken(FixedId('h'), k_peerA, 40001);
        rig.Handshaken(FixedId('i'), k_peerA, 40002);
        rig.Handshaken(FixedId('j'), k_peerA, 40003);
        m_clock.Advance(300);
        rig.Process();
        ASSERT_NE(rig.Find(a), nullptr);
        // At 300 seconds without a piece all are kept, at 301 the limit is passed. All three are
        // equally old, yet one goes: the share must be worked out again after each closing, since
        // a figure taken once for the whole pass would drop them all.
        m_clock.Advance(1);
        rig.Process();
        // 3 connections are three quarters of 4, not of 5.
        EXPECT_EQ(rig.Find(a) == nullptr, maximum == 4);
        // Once it is gone the others are below three quarters.
        EXPECT_EQ(rig.manager.GetConnectionCount(), maximum == 4 ? 2u : 3u);
    }
}

// The peer announces all ten pieces in each case. An ordinary download keeps such a seed; it goes
// when the session drops seeds, when transfers are paused, or when we are complete too and neither
// side has anything to give the other.
TEST_F(PeerWire, SeedsAreDroppedWhenAskedCompleteOrPaused)
{
    struct Case {
        const char* name;
        bool dropSeeds;
        bool paused;
        bool complete;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"ordinary download", false, false, false, false},
        {"drop switch", true, false, false, true},
        {"transfers paused", false, true, false, true},
        {"both complete", false, false, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Both ends being complete is reached by starting with all the data, not by downloading
        // it.
        WireRig rig(Options(test.complete));
        rig.session.dropSeeds = test.dropSeeds;
        rig.session.paused = test.paused;
        const ConnHandle h = rig.Handshaken(FixedId('k'));
        rig.Feed(h, BitfieldMessage(10, {}, true));
        rig.Process();
        rig.Process();
        EXPECT_EQ(rig.Find(h) == nullptr, test.closes);
        // The line belongs to the rule for two complete ends, so it is not asked for in the other
        // cases.
        if (test.complete) {
            EXPECT_TRUE(Has(Log(rig, h), "closing cuz i'm a seed and so is this guy"));
        }
    }
}

// ---- requests -------------------------------------------------------------------------------

// A piece completed while a peer has not answered our handshake yet: that
// peer gets no have (some peers drop a connection on which anything but the
// handshake comes before they answered it), and the piece is in the
// bitfield it gets once its handshake is in.
TEST_F(PeerWire, HavesWaitForThePeersHandshake)
{
    // Must be the same pattern, seed 7 included, as in Options. Blocks cut from other data would
    // fail the piece check and no piece would be completed.
    const std::string data = PatternBytes(k_dataSize, 7);
    WireRig rig(Options());
    const ConnHandle source = rig.Handshaken(FixedId('s'));
    const ConnHandle waiting = rig.Connect(0x7F000002u, 40001);
    rig.Process();
    // Empties the record of the waiting peer after our handshake, so that the later check for
    // silence sees just what the completed pieces caused.
    ASSERT_EQ(rig.transport.TakeSent(waiting).size(), k_handshakeSize) << "our handshake";
    rig.Feed(source, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    rig.Process();
    std::set<std::uint32_t> done;
    // The list is taken once, before the loop, so requests sent while it runs are not answered.
    // The test needs some completed pieces, not the whole download.
    for (const SentMessage& m : rig.Sent(source)) {
        if (m.id != k_msgRequest)
            continue;
        const std::uint32_t index = m.Field(0), begin = m.Field(1), length = m.Field(2);
        rig.Feed(source, PieceMessage(index, begin, data.substr(std::size_t(index) * k_piece + begin, length)));
        rig.Process();
        // Becomes true with the last missing block of a piece; the first of its two blocks adds
        // nothing to the set.
        if (rig.store.HavePiece(index))
            done.insert(index);
    }
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(CountId(rig.Sent(source), k_msgHave), static_cast<int>(done.size())) << "a peer that answered gets haves";
    EXPECT_TRUE(rig.transport.TakeSent(waiting).empty()) << "nothing before the peer's handshake";
    rig.Feed(waiting, Handshake(rig.infoHash, FixedId('w')));
    rig.Process();
    const std::vector<SentMessage> sent = rig.Sent(waiting);
    ASSERT_FALSE(sent.empty());
    // The bitfield is first, ahead of any have, and is made when the handshake arrives. That is
    // how the pieces completed during the wait are not lost to this peer.
    ASSERT_EQ(sent[0].id, k_msgBitfield);
    // Piece 9, for example, is in byte 1 under the mask 0x80 >> 1, which is 0x40.
    for (const std::uint32_t piece : done)
        EXPECT_NE(static_cast<unsigned char>(sent[0].payload[piece / 8]) & (0x80 >> (piece % 8)), 0) << piece;
}

TEST_F(PeerWire, QueuedRequestsGoOutInTheStepThatHandledTheirCause)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Handshaken(FixedId('l'));
    rig.Feed(h, BitfieldMessage(10, {}, true));
    rig.Process();
    auto sent = rig.Sent(h);
    // The bitfield makes the peer interesting, but it still chokes us, so we say that we are
    // interested and ask for nothing until the unchoke.
    EXPECT_EQ(CountId(sent, k_msgInterested), 1);
    EXPECT_EQ(CountId(sent, k_msgRequest), 0);
    rig.Feed(h, Message(k_msgUnchoke));
    rig.Process();
    PeerConnection* c = rig.Find(h);
    ASSERT_NE(c, nullptr);
    // A peer without a rate yet gets the backlog, and the step that handled
    // the unchoke sent all of it: nothing waits for a later step.
    EXPECT_EQ(c->GetDownload()->GetActiveCount(), 5u);
    std::vector<SentMessage> requests;
    for (const SentMessage& m : rig.Sent(h))
        if (m.id == k_msgRequest)
            requests.push_back(m);
    ASSERT_EQ(requests.size(), 5u);
    // Active requests and queued ones are counted apart: all five were sent and remain active
    // until their blocks come, while none is left in the queue.
    EXPECT_EQ(c->GetQueuedRequestCount(), 0u);
    for (const SentMessage& m : requests)
        EXPECT_TRUE(c->GetDownload()->HasActive(m.Field(0), m.Field(1)));

    // Under a download limit one goes out per step (and per message
    // handled), none at the limit; nothing while paused for disk space.
    WireRig limited(Options());
    const ConnHandle l = limited.Handshaken(FixedId('m'));
    limited.manager.SetDownloadLimit(1000);
    // The rate is set by hand, so it stays at exactly the limit however many steps run. Being at
    // the limit, and not just above it, is enough to hold requests back.
    limited.session.downloadRate = 1000;
    limited.Feed(l, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    for (int step = 0; step < 4; ++step)
        limited.Process();
    EXPECT_EQ(CountId(limited.Sent(l), k_msgRequest), 0);
    // One byte per second below the limit releases a single request in this step, not the backlog
    // of five that an unlimited connection sends at once. The Sent call above emptied the record,
    // so the count is for this step alone.
    limited.session.downloadRate = 999;
    limited.Process();
    EXPECT_EQ(CountId(limited.Sent(l), k_msgRequest), 1);
    // The rate is still below the limit here, so it is the pause for disk space alone that stops
    // the requests.
    limited.session.diskPaused = true;
    limited.Process();
    EXPECT_EQ(CountId(limited.Sent(l), k_msgRequest), 0);
}

TEST_F(PeerWire, BlocksAreTakenOnlyForAnExactActiveRequest)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Handshaken(FixedId('n'));
    rig.Feed(h, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    for (int step = 0; step < 6; ++step)
        rig.Process();
    PeerConnection* c = rig.Find(h);
    ASSERT_NE(c, nullptr);
    // A copy, because the connection's own set changes as blocks arrive. The entry picked from it
    // has to stay usable after the real request is gone.
    const RequestSet active = c->GetDownload()->GetActive();
    ASSERT_FALSE(active.empty());
    // The key holds the piece and the offset within it, the mapped value the requested length. All
    // three must match before a block is taken.
    const auto [key, length] = *active.begin();
    const std::string block = rig.store.Block(key.first, key.second, length);
    const int blocksBefore = rig.store.blocksIn;
    struct Case {
        const char* name;
        std::string message;
    };
    // Each message is wrong in one way. The longest is a block plus 32768 bytes, more than a whole
    // piece but still below the message limit, so it gets as far as the comparison with the
    // request and is not refused as too long. None of them may close the connection.
    const std::vector<Case> cases = {
        {"shorter", PieceMessage(key.first, key.second, block.substr(0, length - 1))},
        {"longer", PieceMessage(key.first, key.second, block + std::string(100, 'X'))},
        {"much longer", PieceMessage(key.first, key.second, block + std::string(k_piece, 'X'))},
        {"other begin", PieceMessage(key.first, key.second + 1, block)},
        {"unrequested piece", PieceMessage(9, 0, std::string(100, 'x'))},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        rig.Feed(h, test.message);
        rig.Process();
        EXPECT_EQ(rig.store.blocksIn, blocksBefore);
        // A mismatch does not use the request up; it stays active, so the right block can still
        // answer it below.
        EXPECT_TRUE(c->GetDownload()->HasActive(key.first, key.second));
    }
    EXPECT_TRUE(Has(Log(rig, h), "ignored unrequested piece: " + JoinTriple(key.first, key.second, length - 1)));
    // The right block is taken.
    rig.Feed(h, PieceMessage(key.first, key.second, block));
    rig.Process();
    EXPECT_EQ(rig.store.blocksIn, blocksBefore + 1);
    EXPECT_FALSE(c->GetDownload()->HasActive(key.first, key.second));
    EXPECT_EQ(rig.store.outOfBounds, 0);
    // Counts the accepted block alone. The bytes of the refused messages were received but are not
    // added to the download, nor do they count as bad pieces.
    EXPECT_EQ(rig.downloaded, length);
    EXPECT_EQ(c->GetDownload()->GetBadPieces(), 0);
}

// Answers every request the connection sent until nothing more comes:
// correct blocks, or wrong ones for the pieces in `bad`. The pieces that
// completed.
std::vector<std::uint32_t> Serve(WireRig& rig, ConnHandle h, const std::set<std::uint32_t>& bad, int rounds = 400)
{
    // Filled from the haves sent back to this same peer, in the order the pieces were finished. If
    // the last piece closes the connection, its have is never sent here and the list ends one
    // short.
    std::vector<std::uint32_t> completed;
    // Ends early when the connection is gone. One that stays open, with nothing left to ask for,
    // runs through all the rounds.
    for (int round = 0; round < rounds && rig.Find(h) != nullptr; ++round) {
        // The step comes first because answers fed in one round are handled at the start of the
        // next; that step may also send new requests, which this round then answers.
        rig.Process();
        for (const SentMessage& m : rig.Sent(h)) {
            if (m.id == k_msgHave)
                completed.push_back(m.Field(0));
            if (m.id != k_msgRequest)
                continue;
            // The store hands out the correct test data even for pieces that the rig has not
            // downloaded, so it can play the other end.
            std::string block = rig.store.Block(m.Field(0), m.Field(1), m.Field(2));
            // One bit is flipped and the length kept. The block therefore matches its request and
            // is taken; the error shows when the complete piece is checked.
            if (bad.count(m.Field(0)) != 0)
                block[0] = static_cast<char>(block[0] ^ 1);
            rig.Feed(h, PieceMessage(m.Field(0), m.Field(1), block));
        }
    }
    return completed;
}

TEST_F(PeerWire, DownloadCompletesWithHavesAndTheSeedIsClosed)
{
    WireRig rig(Options());
    // Holds no pieces and sends nothing after its handshake. Unlike the seed it stays connected
    // past the last piece, so it shows the full list of haves.
    const ConnHandle watcher = rig.Handshaken(FixedId('p'), k_peerA, 40009);
    rig.transport.TakeSent(watcher);
    const ConnHandle h = rig.Handshaken(FixedId('o'));
    rig.Feed(h, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    const auto completed = Serve(rig, h, {});
    EXPECT_EQ(rig.store.GetAmountLeft(), 0);
    EXPECT_TRUE(rig.picker.IsComplete());
    // Every connection got the haves (the seed all but the last: it was
    // closed by the last piece, since both ends are complete).
    EXPECT_EQ(completed.size(), 9u);
    std::vector<std::uint32_t> watched;
    for (const SentMessage& m : rig.Sent(watcher))
        if (m.id == k_msgHave)
            watched.push_back(m.Field(0));
    // The order in which pieces are picked is not part of this test, so the list is sorted before
    // the comparison.
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(watched, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rig.Find(h), nullptr);
    EXPECT_EQ(rig.store.outOfBounds, 0);
    // The payload of the blocks alone: 326680 bytes, without message headers. The peer is not a
    // local one, so the same total is in the peer measure and the local measure stays at zero.
    EXPECT_EQ(rig.downloaded, k_dataSize);
    EXPECT_EQ(rig.downloadMeasure.GetTotal(), k_dataSize);
    EXPECT_EQ(rig.peerDownloadMeasure.GetTotal(), k_dataSize);
    EXPECT_EQ(rig.localDownloadMeasure.GetTotal(), 0u);
}

TEST_F(PeerWire, SixBadPiecesFromOnePeerBanIt)
{
    WireRig rig(Options());
    const ConnHandle bad = rig.Handshaken(FixedId('q'), k_peerA, 40010);
    rig.Feed(bad, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    Serve(rig, bad, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(rig.Find(bad), nullptr);
    // Every piece this peer sends is wrong, yet just six fail: the sixth closes the connection,
    // and the remaining four are never finished with it.
    EXPECT_EQ(rig.store.failedPieces, 6);
    const auto lines = Log(rig, bad);
    EXPECT_TRUE(Has(lines, "Peer sent too many bad pieces"));
    // The ban is recorded as address and port. It outlives the connection, which is already gone
    // here.
    EXPECT_EQ(rig.manager.GetDirtyPeers(), (std::vector<std::string>{"127.0.0.2:40010"}));

    // Another peer completes the download.
    const ConnHandle honest = rig.Handshaken(FixedId('s'), 0x7F000003u, 40010);
    ASSERT_NE(rig.Find(honest), nullptr);
    rig.Feed(honest, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    Serve(rig, honest, {});
    EXPECT_EQ(rig.store.GetAmountLeft(), 0);
    EXPECT_EQ(rig.store.outOfBounds, 0);
}

TEST_F(PeerWire, AnInputOutputErrorStopsProcessingAndIsNoBadPiece)
{
    WireRig rig(Options());
    // Every write fails, while the peer's data is correct. The test is about not blaming the peer
    // for our own disk.
    rig.store.writeFails = true;
    const ConnHandle h = rig.Handshaken(FixedId('t'));
    rig.Feed(h, BitfieldMessage(10, {}, true) + Message(k_msgUnchoke));
    std::int32_t answer = 1;
    // Process answers 1 as long as work may go on; the loop ends at the first other answer, or
    // after 50 rounds if none comes.
    for (int round = 0; round < 50 && answer == 1; ++round) {
        answer = rig.Process();
        for (const SentMessage& m : rig.Sent(h))
            if (m.id == k_msgRequest)
                rig.Feed(h, PieceMessage(m.Field(0), m.Field(1), rig.store.Block(m.Field(0), m.Field(1), m.Field(2))));
    }
    EXPECT_EQ(answer, 0);
    // The connection stays open and its count of bad pieces stays at zero, so a full or broken
    // disk cannot lead to a ban.
    ASSERT_NE(rig.Find(h), nullptr);
    EXPECT_EQ(rig.Find(h)->GetDownload()->GetBadPieces(), 0);
}

// ---- the upload side --------------------------------------------------------------------------

struct UploadRig {
    // Brings the connection to the point where a request is served: handshake done, peer
    // interested and, after one step, unchoked. What was sent until then is thrown away, so that
    // Pieces starts from an empty record.
    explicit UploadRig(const WireRigOptions& options) : rig(options)
    {
        handle = rig.Handshaken(FixedId('u'));
        rig.Feed(handle, Message(k_msgInterested));
        rig.Process();
        rig.transport.TakeSent(handle);
    }
    std::vector<SentMessage> Pieces()
    {
        // Empties the whole record and keeps the piece messages; anything else sent since the last
        // call is lost. A test that needs other messages has to read them before.
        std::vector<SentMessage> pieces;
        for (const SentMessage& m : rig.Sent(handle))
            if (m.id == k_msgPiece)
                pieces.push_back(m);
        return pieces;
    }
    WireRig rig;
    ConnHandle handle = 0;
};

TEST_F(PeerWire, UploadRequestLengthLimit)
{
    // One piece long enough for the longest request.
    WireRigOptions options = Options(true);
    // The first piece is complete at this length, so both requests, 131072 and 131073 bytes, lie
    // well inside it. Their size alone tells them apart.
    options.pieceLength = 262144;
    options.data = PatternBytes(300000, 3);
    for (const std::uint32_t length : {131072u, 131073u}) {
        SCOPED_TRACE(length);
        UploadRig up(options);
        // Without this a choked peer's request would be dropped quietly, and the missing answer
        // could be taken for the length limit.
        ASSERT_FALSE(up.rig.Find(up.handle)->IsUploadChoked());
        up.rig.Feed(up.handle, RequestMessage(0, 0, length));
        up.rig.Process();
        const auto pieces = up.Pieces();
        EXPECT_EQ(up.rig.Find(up.handle) == nullptr, length == 131073);
        if (length == 131072) {
            ASSERT_EQ(pieces.size(), 1u);
            // The first 8 bytes of a piece message are its index and offset; the block follows
            // them.
            EXPECT_EQ(pieces[0].payload.substr(8), up.rig.store.Block(0, 0, length));
        }
    }
}

TEST_F(PeerWire, UploadQueueHoldsAHundredAndOneRequests)
{
    UploadRig up(Options(true));
    // With bytes still pending on the handle no piece goes out, so the queue keeps all it was
    // given and can be counted.
    up.rig.transport.SetPending(up.handle, 1);  // nothing can be sent meanwhile
    // The same two blocks over and over: one queued request each.
    std::string requests;
    // The offsets alternate between 0 and 16384, so 150 messages name two different blocks.
    // Repeats are not queued again and do not count toward the limit, or this peer would be
    // closed.
    for (std::uint32_t i = 0; i < 150; ++i)
        requests += RequestMessage(0, (i % 2) * k_block, 100);
    up.rig.Feed(up.handle, requests);
    up.rig.Process();
    PeerConnection* c = up.rig.Find(up.handle);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetUpload()->GetRequestCount(), 2u);
    // Different blocks up to 101 queued.
    WireRigOptions options = Options(true);
    // This is 6464 bytes, four times what the 101 requests of 16 bytes cover. The one after them,
    // at offset 1616, is also inside the piece, so it can fail for no other reason than the full
    // queue.
    options.pieceLength = 4 * 101 * 16;
    options.data = PatternBytes(options.pieceLength, 5);
    UploadRig full(options);
    full.rig.transport.SetPending(full.handle, 1);
    requests.clear();
    for (std::uint32_t i = 0; i < 101; ++i)
        requests += RequestMessage(0, i * 16, 16);
    full.rig.Feed(full.handle, requests);
    full.rig.Process();
    ASSERT_NE(full.rig.Find(full.handle), nullptr);
    EXPECT_EQ(full.rig.Find(full.handle)->GetUpload()->GetRequestCount(), 101u);
    // The 102nd different request does not push out an older one; it ends the connection.
    full.rig.Feed(full.handle, RequestMessage(0, 101 * 16, 16));
    full.rig.Process();
    EXPECT_EQ(full.rig.Find(full.handle), nullptr);
}

TEST_F(PeerWire, UploadServesInOrderOneMessageAtATimeAndCancels)
{
    UploadRig up(Options(true));
    up.rig.transport.queueSends = true;
    up.rig.transport.SetPending(up.handle, 1);
    // Sent out of order on purpose. The cancel names length 999 although the request was for 10
    // bytes, and still removes it: piece and offset are enough to match. Three of the four
    // requests remain.
    up.rig.Feed(up.handle, RequestMessage(3, k_block, k_block) + RequestMessage(1, 0, 100) +
                               RequestMessage(3, 0, k_block) + RequestMessage(2, 0, 10) + CancelMessage(2, 0, 999));
    up.rig.Process();
    EXPECT_EQ(up.rig.Find(up.handle)->GetUpload()->GetRequestCount(), 3u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    // Clearing the pending bytes lets one more message go out per step, never two. Three requests
    // need three rounds, and the fourth shows that nothing follows.
    for (int i = 0; i < 4; ++i) {
        up.rig.transport.SetPending(up.handle, 0);
        up.rig.Process();
        const auto pieces = up.Pieces();
        EXPECT_LE(pieces.size(), 1u);
        for (const SentMessage& m : pieces)
            order.emplace_back(m.Field(0), m.Field(1));
    }
    // Served by piece and then by offset, not in the order of arrival: piece 1, then both halves
    // of piece 3 from the front. The cancelled block of piece 2 is absent.
    EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {3, 0}, {3, k_block}}));
    // A cancel for what was already sent does nothing.
    up.rig.Feed(up.handle, CancelMessage(1, 0, 100));
    up.rig.Process();
    EXPECT_NE(up.rig.Find(up.handle), nullptr);
    // 32868 bytes of block data, without the headers. The late cancel takes nothing back from it.
    EXPECT_EQ(up.rig.Find(up.handle)->GetBytesUploaded(), 100u + 2 * k_block);
    EXPECT_EQ(up.rig.uploadMeasure.GetTotal(), 100u + 2 * k_block);
}

TEST_F(PeerWire, UploadRefusalsAndDrops)
{
    struct Case {
        const char* name;
        bool interested;
        std::int32_t warmUp;  // 1: everybody stays choked
        std::string request;
        bool closes;
    };
    // Asking without being interested is a breach and closes; the others are dropped without a
    // closing. The last piece has 31768 bytes, so 31000 + 1000 passes its end although it would
    // fit in an ordinary piece. 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a sum of that width would
    // seem to be inside the piece.
    const std::vector<Case> cases = {
        {"not interested", false, 0, RequestMessage(0, 0, 100), true},
        {"choked", true, 1, RequestMessage(0, 0, 100), false},
        {"length 0", true, 0, RequestMessage(0, 0, 0), false},
        {"past the piece end", true, 0, RequestMessage(9, 31000, 1000), false},
        {"wrapping in 32 bits", true, 0, RequestMessage(0, 0xFFFFFFF0u, 0x20), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WireRig rig(Options(true));
        // Set before the handshake, so that the peer is choked from the start when its request is
        // read.
        rig.session.warmUp = test.warmUp;
        const ConnHandle h = rig.Handshaken(FixedId('v'));
        if (test.interested)
            rig.Feed(h, Message(k_msgInterested));
        rig.Feed(h, test.request);
        rig.Process();
        rig.Process();
        EXPECT_EQ(rig.Find(h) == nullptr, test.closes);
        EXPECT_EQ(rig.store.piecesRead, 0);
        EXPECT_EQ(rig.store.outOfBounds, 0);
        if (!test.closes) {
            EXPECT_EQ(rig.Find(h)->GetUpload()->GetRequestCount(), 0u);
            // A dropped request is not served after a later unchoke.
            rig.session.warmUp = 0;
            // Runs the choking decision at once, now without the warm-up. The peer becomes
            // unchoked, and a request wrongly kept from before would be served in the next step.
            rig.manager.Rechoke();
            rig.Process();
            EXPECT_FALSE(rig.Find(h)->IsUploadChoked());
            EXPECT_EQ(CountId(rig.Sent(h, true), k_msgPiece), 0);
        }
    }
}

// ---- rotation ---------------------------------------------------------------------------------

TEST_F(PeerWire, RotationAfterTheDurationLimit)
{
    struct Case {
        std::uint32_t waiting;
        bool rotation;
        std::uint32_t limit;  // 0: never
    };
    // Allowance 55: 110 waiting gives (6 - 2) * 30 = 120 s; 1000 waiting
    // the floor of 30 s; one waiting (6 - 0.018) * 30 = 179 s.
    const std::vector<Case> cases = {{110, true, 120}, {1000, true, 30}, {1, true, 179}, {0, true, 0}, {500, false, 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.waiting);
        WireRigOptions options = Options();
        // Keeps the idle limit out of the way, so that rotation is the one rule that can close the
        // connection.
        options.manager.idleTimeout = 100000;
        WireRig rig(options);
        rig.session.rotation = test.rotation;
        rig.session.queuedPeers = test.waiting;
        // Outgoing: the allowance stays the maximum (55).
        const ConnHandle h = rig.Handshaken(FixedId('w'), k_peerA, 40000, true);
        // For the cases without a limit 400 seconds go by. That is beyond the 180 the formula
        // would give for nobody waiting, so a limit applied by mistake would show.
        const std::uint32_t until = test.limit != 0 ? test.limit : 400;
        m_clock.Advance(until);
        rig.Feed(h, KeepAlive());
        rig.Process();
        // Still open at exactly the limit; one second more closes it. With nobody waiting, or with
        // rotation switched off, it stays open then too.
        ASSERT_NE(rig.Find(h), nullptr);
        m_clock.Advance(1);
        rig.Feed(h, KeepAlive());
        rig.Process();
        EXPECT_EQ(rig.Find(h) == nullptr, test.limit != 0);
        if (test.limit != 0) {
            // The line names the limits and not the amounts reached: the time is the limit itself
            // although one second more has passed, and the byte figure is the same in all cases
            // although hardly any data came.
            EXPECT_TRUE(Has(Log(rig, h), "Peer got too many bytes or too long duration: bytes=2097152, time=" +
                                             std::to_string(test.limit)));
        }
    }
}

// ---- local peers --------------------------------------------------------------------------------

TEST_F(PeerWire, LocalPeersAreCountedApartAndRecomputedWhenTheyChange)
{
    WireRig rig(Options(true));
    // The session has to know the id before the handshake, since that is when the connection is
    // marked as local.
    rig.session.AddLocalPeer(FixedId('x'));
    const ConnHandle local = rig.Handshaken(FixedId('x'));
    const ConnHandle other = rig.Handshaken(FixedId('y'), k_peerA, 40020);
    EXPECT_TRUE(rig.Find(local)->IsLocalPeer());
    EXPECT_FALSE(rig.Find(other)->IsLocalPeer());
    // An incoming local peer does not count as an ordinary incoming one;
    // the second one does.
    EXPECT_TRUE(rig.manager.SawIncomingPeer());
    rig.Feed(local, Message(k_msgInterested) + RequestMessage(0, 0, 1000));
    rig.Process();
    EXPECT_EQ(rig.localUploadMeasure.GetTotal(), 1000u);
    // Uploads to a local peer also go to the session's log, with the peer's address, besides being
    // counted in the local measure.
    EXPECT_TRUE(rig.session.Logged("sent piece 0,0,1000 to 127.0.0.2:40000"));
    EXPECT_EQ(rig.session.interestedCalls.load(), 1);

    rig.session.AddLocalPeer(FixedId('y'));
    rig.Process();
    // Adding the id does not change a connection that is already open. The mark is worked out
    // again when the session reports a change, as the next lines do.
    EXPECT_FALSE(rig.Find(other)->IsLocalPeer());
    rig.session.localPeersChanged = true;
    rig.Process();
    EXPECT_TRUE(rig.Find(other)->IsLocalPeer());

    WireRig quiet(Options());
    quiet.session.AddLocalPeer(FixedId('x'));
    quiet.Handshaken(FixedId('x'));
    quiet.Handshaken(FixedId('z'), k_peerA, 40021, true);  // outgoing
    // One local peer that came in and one ordinary peer that we called: neither shows that outside
    // peers can reach us.
    EXPECT_FALSE(quiet.manager.SawIncomingPeer());
}

// The lines of each request, block, have and upload: the same lines,
// in the same order, whichever logs are on; and which logs are on
// changes nothing a peer sees.
TEST_F(PeerWire, PerBlockLogLinesFollowEachLogsSwitchAndNeverChangeTheWire)
{
    // Picks the lines of one kind and keeps their order. Kinds are compared separately, because
    // how they mix in the log is not fixed here.
    const auto with = [](const std::vector<std::string>& lines, const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line);
        return found;
    };
    const std::vector<std::string> prefixes = {"peer missing total: ", "recv have ",   "sent request: ",
                                               "recv piece: ",         "sent have: ",  "recv request: ",
                                               "sent piece: ",         "recv cancel: "};
    struct Case {
        bool connectionLogs;
        bool sessionLogs;
    };
    // What the peers saw with both logs on; the other three combinations are compared with it byte
    // for byte.
    std::string firstWire;
    for (const Case test : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string("connection logs ") + (test.connectionLogs ? "on" : "off") + ", session logs " +
                     (test.sessionLogs ? "on" : "off"));
        // A connection's log is opened, or not, when the connection is made.
        DownloaderLogSettings::Get().SetEnabled(test.connectionLogs ? 1 : 0);
        std::string wire;
        std::vector<std::string> wanted = {"peer missing total: 0 of 10", "recv have 3"};
        std::vector<std::string> blocks;
        std::vector<std::string> connectionLines;
        std::vector<std::string> sessionLines;
        bool opened = false;
        {
            // Everything downloaded from one peer, each request answered.
            WireRig rig(Options());
            rig.session.logging = test.sessionLogs;
            const ConnHandle h = rig.Handshaken(FixedId('d'));
            opened = !rig.LogPath(h).empty();
            rig.Feed(h, BitfieldMessage(10, {}, true) + HaveMessage(3) + Message(k_msgUnchoke));
            for (int round = 0; round < 400 && rig.Find(h) != nullptr; ++round) {
                rig.Process();
                // Taken as raw bytes first and parsed afterwards: the comparison between the
                // rounds is on the bytes themselves, not on the messages found in them.
                const std::string sent = rig.transport.TakeSent(h);
                wire += sent;
                for (const SentMessage& m : ParseSent(sent, false)) {
                    if (m.id == k_msgHave)
                        wanted.push_back("sent have: " + std::to_string(m.Field(0)));
                    if (m.id != k_msgRequest)
                        continue;
                    const std::string triple = JoinTriple(m.Field(0), m.Field(1), m.Field(2));
                    wanted.push_back("sent request: " + triple);
                    // Kept apart from the other wanted lines because the same list is also what
                    // the session's log must show. The lines are answered in request order, so
                    // both lists have the order of the requests.
                    blocks.push_back("recv piece: " + triple);
                    rig.Feed(h, PieceMessage(m.Field(0), m.Field(1), rig.store.Block(m.Field(0), m.Field(1), m.Field(2))));
                }
            }
            EXPECT_EQ(rig.store.GetAmountLeft(), 0);
            if (opened)
                connectionLines = Log(rig, h);
            sessionLines = rig.session.Lines();
        }
        wanted.insert(wanted.end(), blocks.begin(), blocks.end());
        {
            // A local peer served and a cancel taken.
            WireRig up(Options(true));
            up.session.logging = test.sessionLogs;
            up.session.AddLocalPeer(FixedId('x'));
            const ConnHandle u = up.Handshaken(FixedId('x'), k_peerA, 40031);
            // The cancel names a block that was never requested. It changes nothing in the queue,
            // yet its line must still be logged.
            up.Feed(u, Message(k_msgInterested) + RequestMessage(0, 0, 1000) + CancelMessage(2, 0, 10));
            up.Process();
            wire += up.transport.TakeSent(u);
            EXPECT_EQ(up.localUploadMeasure.GetTotal(), 1000u);
            if (opened) {
                const auto lines = Log(up, u);
                connectionLines.insert(connectionLines.end(), lines.begin(), lines.end());
            }
            const auto lines = up.session.Lines();
            sessionLines.insert(sessionLines.end(), lines.begin(), lines.end());
        }
        wanted.insert(wanted.end(), {"recv request: 0,0,1000", "sent piece: 0,0,1000", "recv cancel: 2,0,10"});

        EXPECT_EQ(opened, test.connectionLogs);
        // A guard against an empty success: with no blocks exchanged, all the comparisons below
        // would hold without testing anything.
        EXPECT_GT(blocks.size(), 10u);
        for (const std::string& prefix : prefixes) {
            SCOPED_TRACE(prefix);
            EXPECT_EQ(with(connectionLines, prefix), test.connectionLogs ? with(wanted, prefix) : std::vector<std::string>{});
        }
        // The session's copy of each block's line, and of the local upload.
        EXPECT_EQ(with(sessionLines, "recv piece: "), test.sessionLogs ? blocks : std::vector<std::string>{});
        // The prefix has no colon: this is the session's own wording, with the address, and not
        // the connection's line for the same block.
        EXPECT_EQ(with(sessionLines, "sent piece "),
                  test.sessionLogs ? std::vector<std::string>{"sent piece 0,0,1000 to 127.0.0.2:40031"}
                                   : std::vector<std::string>{});
        if (firstWire.empty())
            firstWire = wire;
        else
            EXPECT_EQ(wire, firstWire);
    }
    // The setting outlives the test, so it is turned back on for those that run later. The checks
    // above do not return early on failure, which makes sure this line is reached.
    DownloaderLogSettings::Get().SetEnabled(1);
}

// ---- the manager ---------------------------------------------------------------------------------

TEST_F(PeerWire, ManagerRefusesConnectionsOverTheLimitFilteredOrDuplicated)
{
    WireRig rig(Options());
    std::vector<ConnHandle> handles;
    // None of these sends a handshake. They fill all 55 places all the same, so a connection
    // counts from the moment it is made.
    for (std::uint16_t i = 0; i < 55; ++i)
        handles.push_back(rig.Connect(k_peerA, static_cast<std::uint16_t>(41000 + i)));
    EXPECT_EQ(rig.manager.GetConnectionCount(), 55u);
    const ConnHandle extra = rig.Connect(k_peerA, 42000);
    // The refused handle gets no connection object, but its socket must still be asked to close or
    // it would stay open with no owner.
    EXPECT_EQ(rig.Find(extra), nullptr);
    EXPECT_TRUE(rig.transport.CloseRequested(extra));
    EXPECT_EQ(rig.manager.GetConnectionCount(), 55u);

    WireRig filtered(Options());
    // The filter is given the address in network order, Connect the same one in host order. The
    // neighbouring address below shows that the match is exact.
    filtered.session.Filter(htonl(0x0A000001u));
    const ConnHandle refused = filtered.Connect(0x0A000001u, 5000);
    EXPECT_EQ(filtered.Find(refused), nullptr);
    EXPECT_TRUE(filtered.transport.CloseRequested(refused));
    const ConnHandle fine = filtered.Connect(0x0A000002u, 5000);
    EXPECT_NE(filtered.Find(fine), nullptr);
    // The same handle reported twice keeps the first connection.
    PeerConnection* first = filtered.Find(fine);
    const ConnAddressPair pair = AddressPair(0x0A000002u, 5000, 0);
    ConnectionManager::OnConnectionEvent(fine, &pair, k_connEventConnected, filtered.manager.GetOwnerValue(),
                                         nullptr, nullptr);
    // The object must be the very same one, not a replacement that would lose the state of the
    // first.
    EXPECT_EQ(filtered.Find(fine), first);
    EXPECT_TRUE(filtered.transport.CloseRequested(fine));
}

TEST_F(PeerWire, ManagerEventsAfterShutDownAndForGoneManagersAreDropped)
{
    WireRig rig(Options());
    const ConnHandle h = rig.Handshaken(FixedId('A'));
    // Closed and failed events close the connection; the next pass removes it.
    ConnectionManager::OnConnectionEvent(h, nullptr, k_connEventClosed, rig.manager.GetOwnerValue(), nullptr,
                                         nullptr);
    // The event just marks the connection as closed. The object stays valid until the next step
    // removes it, so pointers held while events come in do not dangle.
    ASSERT_NE(rig.Find(h), nullptr);
    EXPECT_TRUE(rig.Find(h)->IsClosed());
    rig.Process();
    EXPECT_EQ(rig.Find(h), nullptr);

    // An event number that is not known, for a handle without a connection, is ignored and
    // answered with 0.
    EXPECT_EQ(ConnectionManager::OnConnectionEvent(h, nullptr, 7, rig.manager.GetOwnerValue(), nullptr, nullptr), 0);
    rig.session.connected = false;  // no mark in the connection layer
    rig.manager.ShutDown();
    EXPECT_TRUE(rig.manager.IsShutDown());
    // After the shut down a new connection is not taken in, and unlike one over the limit it is
    // not asked to close either.
    const ConnHandle late = rig.Connect();
    EXPECT_EQ(rig.Find(late), nullptr);
    EXPECT_FALSE(rig.transport.CloseRequested(late));
    EXPECT_EQ(ConnectionManager::OnConnectionEvent(late, nullptr, k_connEventConnected, 0xFFFFFFF0u, nullptr,
                                                   nullptr),
              0);
    // Events carry a value that names their manager, not a pointer to be followed. An unknown
    // value is dropped after the lookup. A manager that was shut down is still live, as it still
    // exists.
    EXPECT_FALSE(ConnectionManager::IsLive(0xFFFFFFF0u));
    EXPECT_TRUE(ConnectionManager::IsLive(rig.manager.GetOwnerValue()));
    // Every event has been left again, also those that were dropped early. A count that stayed
    // above zero would mean a way out that skips the decrement.
    EXPECT_EQ(rig.manager.GetCallbacksInProgress(), 0);
}

TEST_F(PeerWire, ManagerCountsAllowanceAndFullness)
{
    WireRigOptions options = Options();
    options.manager.maxConnections = 8;
    WireRig rig(options);
    rig.Handshaken(FixedId('B'), 0x0A000001u, 1, true);                  // outgoing, private
    rig.Handshaken(FixedId('C'), 0xC0A80001u, 1, true);                  // outgoing, private
    const ConnHandle pub = rig.Handshaken(FixedId('D'), 0x08080808u, 1, true);  // outgoing, public
    // While all connections are outgoing the allowance is the full maximum. Three are open here,
    // yet 7 is not full and 8 is: the outgoing ones are not added to the number passed in.
    EXPECT_EQ(rig.manager.GetConnectionAllowance(), 8u);
    EXPECT_FALSE(rig.manager.IsFull(7));
    EXPECT_TRUE(rig.manager.IsFull(8));
    rig.Handshaken(FixedId('E'), 0xAC100001u, 2);  // incoming, private (172.16/12)
    rig.Handshaken(FixedId('F'), 0xAC200001u, 2);  // incoming, public (172.32 is outside)
    std::uint32_t pubCount = 0, privCount = 0;
    EXPECT_EQ(rig.manager.CountConnections(&pubCount, &privCount), 5u);
    EXPECT_EQ(pubCount, 2u);
    EXPECT_EQ(privCount, 3u);
    EXPECT_EQ(rig.manager.CountIncoming(&pubCount, &privCount), 2u);
    EXPECT_EQ(pubCount, 1u);
    EXPECT_EQ(privCount, 1u);
    // Incoming ordinary peers seen: a quarter of the maximum.
    EXPECT_TRUE(rig.manager.SawIncomingPeer());
    // 8 / 4 = 2. The allowance drops as soon as ordinary peers have reached us, and the
    // connections already open are not closed for it; they just make the manager full.
    EXPECT_EQ(rig.manager.GetConnectionAllowance(), 2u);
    EXPECT_TRUE(rig.manager.IsFull(0));
    // The peer has piece 1, which we lack, so it becomes the one connection we are interested in.
    // The others announced nothing.
    rig.Feed(pub, BitfieldMessage(10, {1}));
    rig.Process();
    EXPECT_EQ(rig.manager.CountInterested(), 1u);
}

TEST_F(PeerWire, StatisticsKeepClosedRecordsFifteenSecondsAndEndWithHttpDirect)
{
    struct Http : HttpDirectStatistics {
        double GetDownloadRate() override { return 1234.0; }
        std::uint64_t GetDownloaded() override { return 99999; }
        std::string GetAddressText() override { return "198.51.100.7:80"; }
    } http;
    WireRig rig(Options());
    const ConnHandle first = rig.Handshaken(FixedId('G'), k_peerA, 1);
    m_clock.Advance(2);
    const ConnHandle second = rig.Handshaken(FixedId('H'), k_peerA, 2);
    m_clock.Advance(2);
    // The clock stands at 4 seconds. The first peer connected at 0 and the second at 2, which
    // gives the 2 seconds connected expected below. The step then turns the closed connection into
    // a record.
    rig.Find(first)->Close();
    rig.Process();
    auto stats = rig.manager.GetStatistics(true, &http);
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0].address, "127.0.0.2:1");  // closed, oldest first
    EXPECT_EQ(stats[1].address, "127.0.0.2:2");
    EXPECT_EQ(stats[1].peerId, FixedId('H'));
    EXPECT_EQ(stats[1].secondsConnected, 2u);
    EXPECT_EQ(stats[2].address, "HTTP Direct Download");
    EXPECT_EQ(stats[2].peerId, "198.51.100.7:80");
    EXPECT_TRUE(stats[2].locallyInitiated);
    EXPECT_DOUBLE_EQ(stats[2].completion, 1.0);
    EXPECT_DOUBLE_EQ(stats[2].downloadRate, 1234.0);
    EXPECT_EQ(stats[2].downloaded, 99999u);
    EXPECT_EQ(stats[2].uploaded, 0u);
    // Without the pseudo record, or once finished; closed records go 15 s on.
    EXPECT_EQ(rig.manager.GetStatistics(false, &http).size(), 2u);
    // A finished download leaves the HTTP record out even when it is asked for.
    rig.session.finished = true;
    EXPECT_EQ(rig.manager.GetStatistics(true, &http).size(), 2u);
    // The clock reads 15 seconds, counted from when the first peer connected and 11 after it was
    // closed. Its record is gone, and just the open connection is listed.
    m_clock.Advance(11);
    EXPECT_EQ(rig.manager.GetStatistics(true, &http).size(), 1u);
    EXPECT_NE(rig.Find(second), nullptr);
}

TEST_F(PeerWire, EnforceLimitClosesTheOldestAndDumpsTheConnections)
{
    WireRigOptions options = Options();
    options.manager.maxConnections = 6;
    WireRig rig(options);
    std::vector<ConnHandle> handles;
    for (std::uint16_t i = 0; i < 6; ++i) {
        handles.push_back(rig.Handshaken(FixedId(static_cast<char>('I' + i)), k_peerA, static_cast<std::uint16_t>(100 + i)));
        m_clock.Advance(1);
    }
    // Lowering the maximum closes nothing by itself; all six are still there when EnforceLimit
    // begins, as its first output line shows.
    rig.manager.SetMaxConnections(3);
    testing::internal::CaptureStdout();
    rig.manager.EnforceLimit();
    const std::string out = testing::internal::GetCapturedStdout();
    // Gone without a step in between: EnforceLimit removes the connections itself, the three
    // oldest first.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rig.Find(handles[i]) == nullptr, i < 3) << i;
    EXPECT_NE(out.find("Max allowed : 3\n"), std::string::npos) << out;
    // The first number is the count before this closing, the last how many are still to go. From 6
    // connections to 3 they run 6 and 3, 5 and 2, then 4 and 1 for the peer at port 102.
    EXPECT_NE(out.find("6 Disconnecting ... 127.0.0.2:100 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("4 Disconnecting ... 127.0.0.2:102 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DumpConnectionInfo --> 3 peers\n"), std::string::npos) << out;
    // The oldest survivor is the fourth peer: 'I' + 3 is L, at port 103.
    EXPECT_NE(out.find("LLLLLLLLLLLLLLLLLLLL 127.0.0.2:103   DC-UU u:0 0 d:0 0 0\n"), std::string::npos) << out;

    // Within the limit: nothing at all.
    testing::internal::CaptureStdout();
    rig.manager.EnforceLimit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    WireRig empty(Options());
    testing::internal::CaptureStdout();
    empty.manager.DumpConnectionInfo();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DumpConnectionInfo --> 0 peers\nNot connected to any peers\n\n");
}

TEST_F(PeerWire, UploadPacingPausesAndCatchesUpSlowestFirst)
{
    WireRigOptions options = Options(true);
    // Far below one block of 16384 bytes, so a single piece message is enough to go over it.
    options.manager.uploadRateLimit = 1000;
    WireRig rig(options);
    const ConnHandle a = rig.Handshaken(FixedId('a'));
    const ConnHandle b = rig.Handshaken(FixedId('b'), k_peerA, 40030);
    rig.Feed(a, Message(k_msgInterested) + RequestMessage(0, 0, k_block) + RequestMessage(0, k_block, k_block));
    rig.Feed(b, Message(k_msgInterested) + RequestMessage(1, 0, k_block));
    rig.Process();
    // The first piece message pushed the rate above the limit: paused.
    EXPECT_TRUE(rig.manager.AreUploadsPaused());
    EXPECT_FALSE(rig.Find(a)->CanSendMore());
    const std::uint32_t sentBefore = static_cast<std::uint32_t>(rig.uploadMeasure.GetTotal());
    // Three blocks were asked for and one went out. The pause holds for all connections, so the
    // other peer got nothing either.
    EXPECT_EQ(sentBefore, k_block);
    // After the pause: the catch-up serves the queues.
    rig.manager.SetUploadLimit(0);
    m_clock.Advance(25);
    rig.Process();
    EXPECT_FALSE(rig.manager.AreUploadsPaused());
    EXPECT_EQ(rig.uploadMeasure.GetTotal(), 3u * k_block);
}

TEST(DownloaderTextTable, LookupAndMissingKeys)
{
    EXPECT_EQ(GetDownloaderText("HTTPDirectDownload"), "HTTP Direct Download");
    // A key without a text comes back in braces instead of as an empty string, so a gap stays
    // visible to whoever reads it. The empty key follows the same rule.
    EXPECT_EQ(GetDownloaderText("Foo"), "{Foo}");
    EXPECT_EQ(GetDownloaderText(""), "{}");
    EXPECT_STREQ(DownloaderTextTable::Get().GetLocale(), "enUS");
}

} // namespace
} // namespace Tarvolin::Downloader
