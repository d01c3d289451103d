// Local peers: the discovery object's bookkeeping with its replies driven
// by hand (the resolve call replaced, so no daemon is needed), the
// engine's service name and the decoding rules of names found, the peers
// queued ahead of the tracker's, the local peer test of the peer wire, the
// report's fields; and, without a DNS-SD daemon, an engine that logs that
// none was found and runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/Source/LocalPeerDiscovery.h"
#include "Downloader/Source/ReportParameter.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;

// ---- the discovery object --------------------------------------------------------------

struct Reported {
    std::string name;
    std::string host;
    std::uint16_t port;
    bool added;
};

// The callback is a plain function, so what it records goes into one list shared by the whole
// process. SetUp empties it, or a test would see the reports of the one before.
std::vector<Reported>& Reports()
{
    static std::vector<Reported> reports;
    return reports;
}

void Record(const LocalPeerEntry& entry, const std::string& host, std::uint16_t port, bool added, void*)
{
    Reports().push_back({entry.serviceName, host, port, added});
}

std::vector<std::string>& ResolvesStarted()
{
    static std::vector<std::string> started;
    return started;
}

// Stands in for the call to the daemon: it notes which name was asked for and claims success, but
// no reply follows. The test plays the reply itself through OnResolved, which fixes the order of
// events.
bool FakeResolve(LocalPeerDiscovery*, const LocalPeerEntry& entry, void** reference)
{
    ResolvesStarted().push_back(entry.serviceName);
    *reference = nullptr;
    return true;
}

// The resolve starter is a static setting, so TearDown must clear it or later tests in the process
// would still get FakeResolve. The discovery object is new for each test, as gtest builds a
// fixture for each.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reports().clear();
        ResolvesStarted().clear();
        LocalPeerDiscovery::SetResolveStarter(&FakeResolve);
        discovery.SetPeerCallback(&Record, nullptr);
    }
    void TearDown() override { LocalPeerDiscovery::SetResolveStarter(nullptr); }

    LocalPeerDiscovery discovery;
};

TEST(LocalPeerNames, FullNameEscapesBlanks)
{
    // The blank becomes a backslash and its decimal code, 032. Type and domain are joined as they
    // come, with no dot put between: "_tqdn._tcp" and "local." give "_tcplocal.", so the type has
    // to bring its own trailing dot.
    EXPECT_EQ(FullServiceName("TQDN1-a b", "_tqdn._tcp", "local."), "TQDN1-a\\032b._tqdn._tcplocal.");
    EXPECT_EQ(FullServiceName("x", "_tqdn._tcp.", "local."), "x._tqdn._tcp.local.");
}

TEST_F(DiscoveryTest, OwnServiceNeverReachesTheCallback)
{
    // Registration comes first and sets the object's own full name, before browsing finds the same
    // service. The rest plays a whole life, found, resolved and gone, and none of it may leave a
    // report or a peer.
    discovery.OnRegistered(0, "TQDN7-own", "_tqdn._tcp.", "local.");
    EXPECT_EQ(discovery.GetOwnFullName(), "TQDN7-own._tqdn._tcp.local.");
    discovery.OnBrowse(true, 0, "TQDN7-own", "_tqdn._tcp.", "local.");
    discovery.StartNextResolve();
    discovery.OnResolved(0, "TQDN7-own._tqdn._tcp.local.", "me.local.", htons(6881));
    discovery.OnBrowse(false, 0, "TQDN7-own", "_tqdn._tcp.", "local.");
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(discovery.GetPeers().empty());
}

TEST_F(DiscoveryTest, GoneBeforeResolvedIsReportedEmpty)
{
    discovery.OnBrowse(true, 0, "TQDN7-peer", "_tqdn._tcp.", "local.");
    discovery.OnBrowse(false, 0, "TQDN7-peer", "_tqdn._tcp.", "local.");
    // A service can vanish while it still waits for its resolve. The removal is reported all the
    // same, with an empty host and port 0, so a receiver must accept a removal it saw no addition
    // for.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].name, "TQDN7-peer");
    EXPECT_EQ(Reports()[0].host, "");
    EXPECT_EQ(Reports()[0].port, 0);
    EXPECT_FALSE(Reports()[0].added);
}

// Three found at once: one resolve at a time, each once, in name order; a
// failed resolve start moves on to the next.
TEST_F(DiscoveryTest, ResolvesOneAtATime)
{
    for (const char* name : {"TQDN1-c", "TQDN1-a", "TQDN1-b"})
        discovery.OnBrowse(true, 0, name, "_tqdn._tcp.", "local.");
    discovery.StartNextResolve();
    // A second start while TQDN1-a is still open must do nothing; the list below would otherwise
    // hold two names.
    discovery.StartNextResolve();
    EXPECT_EQ(ResolvesStarted(), std::vector<std::string>{"TQDN1-a"});
    EXPECT_TRUE(discovery.IsResolving());
    // The port arrives in network byte order and is reported in host order: htons(7001) comes back
    // as 7001.
    discovery.OnResolved(0, "TQDN1-a._tqdn._tcp.local.", "a.local.", htons(7001));
    discovery.StartNextResolve();
    discovery.OnResolved(-65537, "TQDN1-b._tqdn._tcp.local.", "", 0);  // a failed reply: the resolve is over
    discovery.StartNextResolve();
    discovery.OnResolved(0, "TQDN1-c._tqdn._tcp.local.", "c.local.", htons(7003));
    discovery.StartNextResolve();
    // TQDN1-b is not asked for again after its failed reply, and the last start finds nothing left
    // to do.
    EXPECT_EQ(ResolvesStarted(), (std::vector<std::string>{"TQDN1-a", "TQDN1-b", "TQDN1-c"}));
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(Reports()[0].host, "a.local.");
    EXPECT_EQ(Reports()[0].port, 7001);
    EXPECT_TRUE(Reports()[0].added);
    EXPECT_EQ(Reports()[1].host, "c.local.");
    EXPECT_EQ(discovery.GetPeers().at("TQDN1-c._tqdn._tcp.local.").port, 7003);
}

// The daemon escapes more than blanks in the reply's full name ("=" of the
// Base64 padding as "\061"): the reply belongs to the entry being resolved.
TEST_F(DiscoveryTest, ReplyWithAnEscapedNameFindsItsEntry)
{
    discovery.OnBrowse(true, 0, "TQDN1-QUI=", "_tqdn._tcp.", "local.");
    discovery.StartNextResolve();
    discovery.OnResolved(0, "TQDN1-QUI\\061._tqdn._tcp.local.", "b.local.", htons(7002));
    ASSERT_EQ(Reports().size(), 1u);
    // The report carries the name as browsing gave it, unescaped; the escaped form could not be
    // decoded as Base64.
    EXPECT_EQ(Reports()[0].name, "TQDN1-QUI=");
    EXPECT_EQ(Reports()[0].host, "b.local.");
    EXPECT_FALSE(discovery.IsResolving());
}

// ---- the engine's side -----------------------------------------------------------------

TEST(LocalPeerNames, EncodeAndDecode)
{
    std::string peerId = "-TQ1000-";
    // The length 12 stops before the final "i", which makes the peer id 8 + 12 = 20 bytes. The
    // blank ends the \x10 escape; without it the letters a to f would be read as more hex digits.
    peerId += std::string("\x01\xff\x10 abcdefghi", 12);
    const std::string name = MakeLocalServiceName(123456u, peerId);
    EXPECT_EQ(name.rfind("TQDN123456-", 0), 0u) << name;
    std::uint32_t id = 0;
    std::string printable;
    ASSERT_TRUE(DecodeLocalServiceName(name, &id, &printable));
    EXPECT_EQ(id, 123456u);
    // The raw bytes are not recovered: the name carries the printable form, so that is what
    // decoding returns and what must be compared.
    EXPECT_EQ(printable, Printable(peerId, false));

    // From left to right: the prefix cut short, no id, no dash, nothing after the dash, a wrong
    // first letter before an otherwise good name, and characters outside the Base64 alphabet.
    for (const char* bad : {"", "TQD", "TQDN", "TQDN12", "TQDN12-", "XQDN12-QUJD", "TQDN12-!!!!"}) {
        EXPECT_FALSE(DecodeLocalServiceName(bad, &id, &printable)) << bad;
    }
}

class LocalPeerEngineTest : public ::testing::Test {
protected:
    // m_folder must stay declared before m_logs: members are built in declaration order, and this
    // initializer already asks the folder for its path.
    LocalPeerEngineTest() : m_logs(m_folder.Folder() + "/logs") {}
    void SetUp() override
    {
        ASSERT_TRUE(m_layer.started);
        std::filesystem::create_directories(m_folder.Path("logs"));
        const TestTorrent source(m_folder.Path("src/content"), {{"a.bin", PatternBytes(100000, 51)}}, 32768);
        ASSERT_TRUE(source.WriteAll());
        m_meta.announce = "http://127.0.0.1:1/announce";
        m_meta.name = "content";
        m_meta.pieceLength = 32768;
        m_meta.chunkLength = 32768;
        m_meta.files = {{"a.bin", 100000}, {"b.bin", 5}};
        // 100000 + 5 bytes in pieces of 32768 fill three and leave 1701 for a fourth. Each piece
        // has a 20-byte SHA-1, hence the 80 bytes below.
        m_meta.pieceCount = 4;
        m_meta.pieces = std::string(80, 'x');
    }

    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    LayerScope m_layer;
    TorrentMetainfo m_meta;
};

TEST_F(LocalPeerEngineTest, FoundPeersAreQueuedFirstAndKnownToThePeerWire)
{
    DownloaderLogSettings::Get().SetLevel(2);
    CReportParameter report;
    StandInDownloadSession session(&report);
    ASSERT_EQ(session.Initialise(EngineTestConfig(m_folder.Path("dl"), Tarvolin::Test::FreeLoopbackPort()), m_meta), 0);
    BTSession& engine = session.engine;
    engine.QueuePeers({{"10.1.1.1", 6881, ""}, {"10.1.1.2", 6882, ""}});

    std::string otherId = "-TQ1000-";
    otherId += "abcdefghijkl";
    const std::string name = MakeLocalServiceName(engine.GetTorrentId(), otherId);
    struct Case {
        std::string serviceName;
        bool queued;
    };
    // Only the last name is both well formed and for this torrent. The one before it decodes but
    // carries the next torrent id, which must be enough to keep its peer out.
    const std::vector<Case> cases = {
        {"TQDN", false},
        {"TQDN" + std::to_string(engine.GetTorrentId()), false},
        {"TQDN" + std::to_string(engine.GetTorrentId()) + "-", false},
        {"TQDN" + std::to_string(engine.GetTorrentId()) + "-%%%%", false},
        {MakeLocalServiceName(engine.GetTorrentId() + 1, otherId), false},
        {name, true},
    };
    for (const Case& c : cases) {
        const std::size_t before = engine.GetPeerQueue().size();
        engine.LocalPeerChanged(c.serviceName, "192.168.7.9", 7777, true);
        EXPECT_EQ(engine.GetPeerQueue().size(), before + (c.queued ? 1 : 0)) << c.serviceName;
    }
    const auto queue = engine.GetPeerQueue();
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.front().address, "192.168.7.9");
    EXPECT_EQ(queue.front().port, 7777u);
    EXPECT_TRUE(engine.LocalPeersChanged());
    EXPECT_TRUE(engine.IsPeerByDNSSD(otherId));
    EXPECT_FALSE(engine.IsPeerByDNSSD(std::string(20, 'z')));
    EXPECT_EQ(report.m_localPeerCount, 2u);

    // The removal has no address, just as the discovery object reports it for an unresolved
    // service, so the name alone has to identify the peer. Its id is forgotten, but the report's
    // count is not lowered.
    engine.LocalPeerChanged(name, "", 0, false);
    EXPECT_FALSE(engine.IsPeerByDNSSD(otherId));
    EXPECT_EQ(report.m_localPeerCount, 2u);
    session.Stop();
    DownloaderLogSettings::Get().SetLevel(0);
}

// The engine's own service name: "TQDN", its torrent id, "-" and the
// Base64 of its printable peer id.
TEST_F(LocalPeerEngineTest, ServiceNameCarriesTorrentAndPeer)
{
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(EngineTestConfig(m_folder.Path("dl"), Tarvolin::Test::FreeLoopbackPort()), m_meta), 0);
    std::uint32_t id = 0;
    std::string printable;
    ASSERT_TRUE(DecodeLocalServiceName(session.engine.LocalServiceName(), &id, &printable));
    EXPECT_EQ(id, session.engine.GetTorrentId());
    EXPECT_EQ(printable, Printable(session.engine.GetPeerId(), false));
    session.Stop();
}

// With the switch off nothing is registered and the report's field stays;
// with it on and no daemon to talk to, "Not found DNS-SD service." and
// the report says 0; the engine runs on either way.
TEST_F(LocalPeerEngineTest, WithoutADaemon)
{
    if (access("/run/avahi-daemon/socket", F_OK) == 0 || access("/var/run/avahi-daemon/socket", F_OK) == 0)
        GTEST_SKIP() << "an avahi daemon of the machine runs here; no test service may reach its network";
    {
        CReportParameter report;
        // A mark to recognise: if 7 is still there after Initialise, the engine did not write the
        // field.
        report.m_localDiscovery = 7;
        StandInDownloadSession session(&report);
        ASSERT_EQ(session.Initialise(EngineTestConfig(m_folder.Path("off"), Tarvolin::Test::FreeLoopbackPort()), m_meta), 0);
        EXPECT_EQ(report.m_localDiscovery, 7);
        EXPECT_FALSE(session.Logged("Not found DNS-SD service."));
        session.Stop();
    }
    CReportParameter report;
    StandInDownloadSession session(&report);
    CSessionConfig config = EngineTestConfig(m_folder.Path("on"), Tarvolin::Test::FreeLoopbackPort());
    config.m_localDiscoveryOff = 0;
    ASSERT_EQ(session.Initialise(config, m_meta), 0);
    EXPECT_TRUE(session.Logged("Not found DNS-SD service."));
    EXPECT_EQ(report.m_localDiscovery, 0);
    EXPECT_FALSE(session.engine.GetLocalDiscovery()->IsRegistered());
    session.StartRun();
    // Three status reports within five seconds show that the engine's loop keeps turning without
    // the daemon.
    EXPECT_TRUE(session.WaitFor([&] { return session.StatusCount() >= 3; }, 5000));
    session.Stop();
    EXPECT_EQ(session.runResult.load(), 3);
}

// ---- the adaptive threshold's deviation ------------------------------------------------

TEST(ThresholdSamples, DeviationWithoutOverflow)
{
    // The caller supplies the mean as the second argument. Every sample of the second array is 10
    // away from its mean of 10, so the deviation is 10.
    const std::uint32_t same[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(SampleDeviation(same, 7), 0u);
    const std::uint32_t spread[10] = {0, 20, 0, 20, 0, 20, 0, 20, 0, 20};
    EXPECT_EQ(SampleDeviation(spread, 10), 10u);
    // Rates near the top of 32 bits: the squares need all 64 bits.
    const std::uint32_t wide[10] = {0, 4000000000u, 0, 4000000000u, 0, 4000000000u, 0, 4000000000u, 0, 4000000000u};
    // Each distance is 2000000000 and its square 4 * 10^18, which fits. The sum of ten, 4 * 10^19,
    // is past 2^64 (about 1.8 * 10^19), so the squares must not simply be added up in 64 bits.
    EXPECT_EQ(SampleDeviation(wide, 2000000000u), 2000000000u);
}

} // namespace
} // namespace Tarvolin::Downloader
