// The connection manager on the real connection layer, over loopback
// sockets: outgoing attempts and the address history windows, this host's
// own port, shutting down and listening again, and a hostile peer written
// here in Python that tries the wire's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/PeerTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "System/Time.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;
using Tarvolin::Test::RunProgram;

// The stores in this file hold 12 pieces of 32768 bytes, 393216 bytes in all. Valid piece indexes
// are therefore 0 to 11, and a bitfield for them takes two bytes; several of the hostile cases are
// built on these edges.
constexpr std::uint32_t k_piece = 32768;
constexpr std::uint32_t k_pieces = 12;

// The peer tool takes the info hash as text on its command line, since raw bytes could not be
// passed there reliably. Twenty bytes become forty lower-case digits.
std::string HexOf(const std::string& bytes)
{
    std::string hex = ToHex(bytes);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

// Reads one result out of the tool's key=value lines. The match is anchored at the start of the
// line and includes the equals sign, so "local" does not match "localport=5". The first match
// wins, and a missing key gives the same empty string as a key with no value, which is why callers
// assert on emptiness before parsing.
std::string Value(const std::string& output, const std::string& key)
{
    for (const std::string& line : SplitLines(output))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// Compares whole lines, not substrings: an expected text must be the complete log line.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class LiveManager : public ::testing::Test {
protected:
    LiveManager() : m_logs(m_folder.Folder()) {}
    // The check sits here because a fatal assertion returns from its function and cannot be used
    // in a constructor.
    void SetUp() override { ASSERT_TRUE(m_layer.started); }

    // Must stay declared before the log folder, which is constructed from its path; members are
    // also destroyed in reverse order, so the directory outlives its user.
    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    LayerScope m_layer;
    DirectConnects m_direct;
    // Twenty bytes, the length of a SHA-1 info hash. Every rig and the Python peer use this one
    // value, so their handshakes agree.
    std::string m_infoHash = std::string(20, '\x42');
};

TEST_F(LiveManager, ConnectAttemptsAndTheHistoryWindows)
{
    MemoryPieceStore store(PatternBytes(k_pieces * k_piece, 1), k_piece, 16384, true);
    LiveRig rig(&store, m_infoHash);
    ASSERT_TRUE(rig.Start());

    // This host's own address at the listening port: never attempted.
    rig.manager.Connect("127.0.0.1", rig.Port());
    std::int32_t code = 0;
    std::uint32_t time = 0;
    // Neither a history entry nor a log line may exist after the call, which shows that it gave up
    // before reaching either.
    EXPECT_FALSE(ConnLookupHistory("127.0.0.1", rig.Port(), &code, &time));
    EXPECT_TRUE(rig.session.Lines().empty());

    // A port nothing listens on: the attempt fails, and the next one is
    // skipped for 600 s.
    const ReservedPort reserved;
    // The reservation lives to the end of the test, so the port stays refusing for the later
    // attempts on it too.
    const std::uint16_t closed = reserved.Port();
    rig.manager.Connect("127.0.0.1", closed);
    EXPECT_TRUE(rig.session.Logged("attempting to connect to 127.0.0.1"));
    // The attempt ends asynchronously, so the test polls. Finding an entry is not enough: it has
    // to carry the failed code before the next Connect can be expected to skip.
    ASSERT_TRUE(WaitUntil([&] { return ConnLookupHistory("127.0.0.1", closed, &code, &time) && code == k_connHistoryFailed; }, 5000));
    rig.manager.Connect("127.0.0.1", closed);
    EXPECT_TRUE(rig.session.Logged(" - previously failed to connect to 127.0.0.1"));

    // The windows, from entries of the layer's history.
    const std::uint32_t now = Tarvolin::Time::GetMilliseconds();
    struct Case {
        std::int32_t code;
        std::uint32_t age;
        const char* skipped;  // null: attempted
    };
    // The started entries lie on both sides of their window: 1000 ms old is skipped, 61000 ms old
    // is attempted. A connected entry does not hold back a new attempt even when it is only 10 ms
    // old.
    const std::vector<Case> cases = {
        {k_connHistoryStarted, 1000, " - already trying to connect to 127.0.0.1"},
        {k_connHistoryStarted, 61000, nullptr},
        {k_connHistoryFailed, 599000, " - previously failed to connect to 127.0.0.1"},
        {k_connHistoryConnected, 10, nullptr},
    };
    // Each case's port is held refusing for the rest of the test: the
    // attempts that are not skipped connect to it.
    std::vector<std::unique_ptr<ReservedPort>> deadPorts;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.age);
        deadPorts.push_back(std::make_unique<ReservedPort>());
        const std::uint16_t port = deadPorts.back()->Port();
        ConnRecordHistory("127.0.0.1", port, test.code, now - test.age);
        const std::size_t before = rig.session.Lines().size();
        rig.manager.Connect("127.0.0.1", port);
        const auto lines = rig.session.Lines();
        // Exactly one new line per call, so an attempt cannot also log a skip. Being fatal, it
        // also guards the use of the last line below.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), test.skipped != nullptr ? test.skipped : "attempting to connect to 127.0.0.1");
    }

    // With more than one connection allowed per peer id the history is not
    // asked and the port is logged too.
    LiveRig many(&store, m_infoHash, [] {
        ConnectionManagerSettings settings;
        settings.maxConnectionsPerPeerId = 2;
        return settings;
    }());
    ASSERT_TRUE(many.Start());
    // This port still has its failed entry from the start of the test, well inside 600 s. The
    // attempt therefore goes ahead only if the history is not consulted.
    many.manager.Connect("127.0.0.1", closed);
    EXPECT_TRUE(many.session.Logged("attempting to connect to 127.0.0.1:" + std::to_string(closed)));
    // Filtered addresses are not attempted.
    many.session.Filter(htonl(0x7F000001u));
    const std::size_t before = many.session.Lines().size();
    many.manager.Connect("127.0.0.1", closed);
    EXPECT_EQ(many.session.Lines().size(), before);
}

TEST_F(LiveManager, ConnectsBothWaysShutsDownAndListensAgain)
{
    // Both stores are built from the same pattern, but only this one starts complete, so the data
    // has to travel from seed to leech.
    MemoryPieceStore seedStore(PatternBytes(k_pieces * k_piece, 2), k_piece, 16384, true);
    MemoryPieceStore leechStore(PatternBytes(k_pieces * k_piece, 2), k_piece, 16384, false);
    LiveRig seed(&seedStore, m_infoHash);
    LiveRig leech(&leechStore, m_infoHash);
    ASSERT_TRUE(seed.Start());
    ASSERT_TRUE(leech.Start());
    leech.manager.Connect("127.0.0.1", seed.Port());
    ASSERT_TRUE(leech.WaitFor([&] { return leechStore.GetAmountLeft() == 0; }, 20000));
    EXPECT_EQ(leechStore.failedPieces, 0);
    EXPECT_EQ(leechStore.outOfBounds, 0);
    // Both complete: the connection is dropped.
    ASSERT_TRUE(seed.WaitFor([&] { return seed.manager.GetConnectionCount() == 0; }, 5000));
    // Only the leech dialled, so only the seed may have seen an incoming peer.
    EXPECT_TRUE(seed.manager.SawIncomingPeer());
    EXPECT_FALSE(leech.manager.SawIncomingPeer());

    // Shut down with the connected switch off: the listener pauses.
    MemoryPieceStore otherStore(PatternBytes(k_pieces * k_piece, 2), k_piece, 16384, false);
    // A fresh, incomplete downloader. The leech is already complete and could not show that data
    // flows again after the restart.
    LiveRig other(&otherStore, m_infoHash);
    ASSERT_TRUE(other.Start());
    seed.session.connected = false;
    seed.manager.ShutDown();
    EXPECT_FALSE(seed.manager.IsListening());
    EXPECT_FALSE(Tarvolin::Test::IsListeningOn(seed.Port()));
    other.manager.Connect("127.0.0.1", seed.Port());
    std::int32_t code = 0;
    std::uint32_t time = 0;
    // Waiting for the failure also leaves a failed entry for the seed's port, which has to be
    // replaced before the next attempt.
    ASSERT_TRUE(WaitUntil([&] { return ConnLookupHistory("127.0.0.1", seed.Port(), &code, &time) && code == k_connHistoryFailed; }, 5000));
    // Listening again: the same port, the same owner, connections arrive.
    seed.manager.Relisten();
    EXPECT_TRUE(seed.manager.IsListening());
    EXPECT_FALSE(seed.manager.IsShutDown());
    // The manager's own flags are checked at once, but the port itself is polled for up to ten
    // seconds.
    ASSERT_TRUE(WaitUntil([&] { return Tarvolin::Test::IsListeningOn(seed.Port()); }, 10000));
    // Overwrites the failed entry left by the attempt on the paused listener. Without this the
    // next Connect would be skipped as previously failed, and the download would never start.
    ConnRecordHistory("127.0.0.1", seed.Port(), k_connHistoryConnected, Tarvolin::Time::GetMilliseconds());
    other.manager.Connect("127.0.0.1", seed.Port());
    ASSERT_TRUE(other.WaitFor([&] { return otherStore.GetAmountLeft() == 0; }, 20000));
    // The final shutdown with the switch on marks the owner gone.
    seed.session.connected = true;
    seed.Stop();
    seed.manager.ShutDown();
    EXPECT_TRUE(ConnIsOwnerGone(seed.manager.GetOwnerValue()));
    EXPECT_EQ(seed.manager.GetCallbacksInProgress(), 0);
}

// ---- a hostile peer ------------------------------------------------------------------------

struct HostileCase {
    // Serves as the tool's scenario argument, the key for the extra checks and the test's name, so
    // it must be unique and known to the script.
    const char* scenario;
    bool weSeed;          // else we download from it
    std::int32_t warmUp;  // 1: we choke everybody
    std::uint32_t uploadLimit;
    // Whether the tool must report that the connection was closed on it.
    bool closes;
    // Each must appear somewhere in the log; their order is not checked and other lines are
    // allowed.
    std::vector<std::string> lines;  // in our log of the connection
};

// GoogleTest uses this to print the parameter; without it, failures would show the struct as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const HostileCase& test)
{
    return out << test.scenario;
}

// Adds the parameter to the existing fixture through the interface class, because LiveManager
// already derives from the plain Test class.
class HostilePeer : public LiveManager, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeer, EndsAsTheWireSays)
{
    const HostileCase& test = GetParam();
    const std::string python = LibtorrentPython().empty() ? "python3" : LibtorrentPython();
    const std::string tool = std::string(TARVOLIN_SOURCE_DIR) + "/Downloader/Source/Tests/Data/peer_tool.py";
    const std::string data = PatternBytes(k_pieces * k_piece, 3);
    const std::string dataFile = m_folder.Path("data.bin");
    // The file holds the same bytes as the store, so the script and the rig agree on the content
    // of every piece.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(dataFile, data));
    MemoryPieceStore store(data, k_piece, 16384, test.weSeed);
    ConnectionManagerSettings settings;
    settings.uploadRateLimit = test.uploadLimit;
    LiveRig rig(&store, m_infoHash, settings);
    rig.session.warmUp = test.warmUp;
    ASSERT_TRUE(rig.Start());

    // The arguments are positional, so their order must match what the script reads. Standard
    // error is captured with the output, so a Python traceback shows up in the failure messages.
    const auto run = RunProgram({python, tool, "hostile", std::to_string(rig.Port()), HexOf(m_infoHash),
                                 std::to_string(k_pieces), test.scenario, dataFile, std::to_string(k_piece)},
                                {.input = "", .withStandardError = true});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Value(run.output, "handshake"), "1") << run.output;
    EXPECT_EQ(Value(run.output, "closed"), test.closes ? "1" : "0") << run.output;
    const std::string local = Value(run.output, "local");
    // Stops here on an empty value, since the conversion to a port number below would throw.
    ASSERT_FALSE(local.empty()) << run.output;
    rig.Stop();
    // The log is found by the peer's address and its own local port, which only the script knows
    // and reports. It is read after the rig has stopped.
    const auto lines = m_logs.Lines(rig.LogPathOf("127.0.0.1", static_cast<std::uint16_t>(std::stoi(local))));
    for (const std::string& line : test.lines)
        EXPECT_TRUE(Has(lines, line)) << line << "\n" << run.output;
    // (The script's end closes every connection in the end.)
    if (test.closes) {
        EXPECT_TRUE(Has(lines, "closing connection..."));
    }
    // Holds for every scenario, including the one that asks for 131072 bytes of a 32768-byte
    // piece.
    EXPECT_EQ(store.outOfBounds, 0);

    const std::string scenario = test.scenario;
    if (scenario == "too-many-requests") {
        EXPECT_EQ(Value(run.output, "before"), "0") << run.output;
        EXPECT_EQ(store.piecesRead, 1);  // the first request; the upload limit holds the rest
    }
    if (scenario == "request-while-choked") {
        // The request was received and logged, but the choke must stop it before the store is
        // read. Message id 7 is the wire's piece message, so the peer must not have got one
        // either.
        EXPECT_EQ(store.piecesRead, 0);
        EXPECT_EQ(run.output.find("got=7"), std::string::npos);
    }
    if (scenario == "piece-length") {
        const std::string asked = Value(run.output, "asked");
        ASSERT_FALSE(asked.empty()) << run.output;
        // The tool reports the request as index, offset and length. For "3,0,16384" the text after
        // the last comma gives 16384 and the rest, "3,0,", is kept as the prefix, so the two lines
        // looked for end in "3,0,16383" and "3,0,16385".
        const std::uint32_t length = static_cast<std::uint32_t>(std::stoul(asked.substr(asked.rfind(',') + 1)));
        const std::string place = asked.substr(0, asked.rfind(',') + 1);
        EXPECT_TRUE(Has(lines, "ignored unrequested piece: " + place + std::to_string(length - 1)));
        EXPECT_TRUE(Has(lines, "ignored unrequested piece: " + place + std::to_string(length + 1)));
        // Of the blocks sent, only the one with the exact length asked for reaches the store.
        EXPECT_EQ(store.blocksIn, 1);
    }
}

// The numbers sit on the limits. Index 12 is the first one past the last piece. A request of
// 131072 bytes is dropped but the connection goes on to receive the next, and 131073 is one byte
// more. The request 0,20000,100 lies wholly inside piece 0.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostilePeer,
    ::testing::Values(
        HostileCase{"split-handshake", true, 0, 0, false, {"processing handshake", "recv interested"}},
        HostileCase{"maximum-length", true, 0, 0, true,
                    {"recv bitfield", "peer missing total: 12 of 12", "peer trying to send too much data:131073"}},
        HostileCase{"have-count", false, 0, 0, true, {"recv have 12", "peer sent a HAVE for a piece > numPieces!"}},
        HostileCase{"short-bitfield", false, 0, 0, true, {"recv bitfield", "bitfield received was too small!"}},
        HostileCase{"long-request", true, 0, 0, true,
                    {"recv request: 0,0,131072", "dropped request outside the piece: 0,0,131072",
                     "recv request: 0,0,131073"}},
        HostileCase{"too-many-requests", true, 0, 1, true, {"recv request: 0,20000,100"}},
        HostileCase{"request-while-choked", true, 1, 0, false, {"recv interested", "recv request: 0,0,16384"}},
        HostileCase{"unknown-id", true, 0, 0, true, {"got unknown message"}},
        HostileCase{"piece-length", false, 0, 0, false, {"recv bitfield", "recv unchoke"}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
        // GoogleTest allows only letters, digits and underscores in parameter names, so
        // "split-handshake" becomes "split_handshake".
        std::string name = info.param.scenario;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
} // namespace Tarvolin::Downloader
