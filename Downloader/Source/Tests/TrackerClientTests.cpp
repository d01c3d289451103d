// The tracker client: the announce URL, the interval policy and the
// timers under a test clock; canned replies served by nginx from files; the
// request bytes as a socat recorder receives them; a silent socat listener
// and cancelled fetches; and real trackers (opentracker, the npm
// bittorrent-tracker) that hand out the other clients of the torrent
// (aria2c, transmission-daemon), all on 127.0.0.1, started and stopped by
// the tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Bencode.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/HttpDirectDownloader.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/TrackerTestSupport.h"
#include "Downloader/Source/TrackerClient.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::FixedCounts;
using TestHelp::HttpDirectRig;
using TestHelp::LayerScope;
using TestHelp::PrivateLogFolder;
using TestHelp::StandInEngine;
using TestHelp::TrackerTestClock;
using TestHelp::WaitFor;
using Tarvolin::Test::NginxServer;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::SocatServer;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

constexpr int kAnnounceLimitMs = 15000;
// Room for a loaded machine on top of a limit of the client's own (cancels
// are seen within 10 ms polls): still far below the fetch's minute that a
// cancel left undone would take.
constexpr int kLoadMarginMs = 25000;

std::string Str(const std::string& bytes)
{
    return EncodeString(bytes);
}

std::string CompactPeer(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t port)
{
    std::string bytes;
    for (const std::uint32_t v : {a, b, c, d})
        bytes += static_cast<char>(v);
    bytes += static_cast<char>(port >> 8);
    bytes += static_cast<char>(port & 0xFF);
    return bytes;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_layer.started);
        ASSERT_FALSE(m_folder.Folder().empty());
        std::filesystem::create_directories(m_logs);
    }
    void TearDown() override { Internal::SetTrackerFetchLimit(0); }

    // A client of the fixture's engine, announcing to the tracker.
    std::unique_ptr<TrackerClient> MakeClient(const std::string& tracker)
    {
        auto client = std::make_unique<TrackerClient>();
        client->SetTrackers({tracker});
        client->Attach(&m_engine, &m_engine.config, &m_counts);
        EXPECT_TRUE(client->ChooseTracker());
        return client;
    }

    // An announce to its end.
    static bool Announce(TrackerClient& client, std::int32_t event)
    {
        client.Announce(event);
        return WaitFor([&] { return client.GetRunning() == 0; }, kAnnounceLimitMs);
    }

    LayerScope m_layer;
    TempFolder m_folder{"tarvolin-tracker-"};
    std::string m_logs = m_folder.Path("logs");
    PrivateLogFolder m_log{m_logs};
    StandInEngine m_engine;
    FixedCounts m_counts;
};

// ---- the announce URL ---------------------------------------------------------------

TEST_F(TrackerTest, AnnounceURLCarriesEveryParameterInOrder)
{
    const std::string hash = std::string("az09_.-/ ~%&=") + '\0' + "\x7f\x80\xff?+#";
    ASSERT_EQ(hash.size(), 20u);
    std::copy(hash.begin(), hash.end(), m_engine.infoHash.begin());
    m_engine.listenPort = 3871;
    TrackerAnnounceFigures figures;
    figures.uploaded = -5;
    figures.downloaded = 123456789012;
    figures.left = 42;
    figures.httpDownloaded = 5ll << 30;  // 5 GiB: the URL carries it modulo 2^32
    for (std::size_t i = 0; i < k_trackerStatsCount; ++i)
        figures.stats[i] = static_cast<std::int32_t>(i + 1) * (i % 2 == 0 ? 1 : -1);
    figures.stats[6] = 777;  // the client's own count stands here
    figures.noInternetPeer = true;
    m_engine.SetFigures(figures);
    auto client = MakeClient("http://t.example/announce");

    const std::string prefix =
        "http://t.example/announce?info_hash=az09_.-/%20%7E%25%26%3D%00%7F%80%FF%3F%2B%23&peer_id=" +
        PercentEncode(m_engine.GetPeerId()) + "&key=" + m_engine.GetTrackerKey() +
        "&port=3871&connectstats=0,0,0,0,0";
    const std::string suffix =
        "&uploaded=-5&downloaded=123456789012&httpdownloaded=1073741824&left=42"
        "&stats=3,1,-2,3,-4,5,-6,0,-8,9,-10,11,-12,13,-14,15&compact=1";
    EXPECT_EQ(client->BuildAnnounceURL("http://t.example/announce", k_trackerEventStarted),
              prefix + "&ip=TBD&shroud=1" + suffix + "&event=started");
    EXPECT_EQ(m_engine.PeakResets(), 1);
    EXPECT_EQ(client->BuildAnnounceURL("http://t.example/announce", k_trackerEventCompleted),
              prefix + "&ip=TBD&shroud=1" + suffix + "&event=completed");
    EXPECT_EQ(client->BuildAnnounceURL("http://t.example/announce", k_trackerEventStopped),
              prefix + "&ip=TBD&shroud=1" + suffix + "&event=stopped");

    figures.noInternetPeer = false;
    m_engine.SetFigures(figures);
    m_engine.config.m_addressReport = 0;
    EXPECT_EQ(client->BuildAnnounceURL("http://t.example/announce", k_trackerEventRegular), prefix + suffix);
    EXPECT_EQ(m_engine.PeakResets(), 4);
    // The peer id and key are escaped as the info hash is.
    EXPECT_EQ(PercentEncode(std::string("TRV\0\x02", 5)), "TRV%00%02");
}

// ---- interval policy and timers ---------------------------------------------------------

TEST_F(TrackerTest, IntervalFollowsTheConnectionCounts)
{
    TrackerTestClock clock(100000);
    m_engine.config.m_trackerOff = 1;  // announces end at once
    auto client = MakeClient("http://t.example/announce");
    // Not started: the policy leaves everything alone.
    client->UpdateInterval(false, true, true);
    EXPECT_EQ(client->GetInterval(), k_trackerInitialInterval);
    client->Tick();
    ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, 5000));
    ASSERT_TRUE(client->IsStarted());
    EXPECT_EQ(client->GetLastAnnounce(), 100000u);

    struct Case {
        bool background;
        bool connected;
        bool completed;
        std::uint32_t connections;
        std::uint32_t interested;
        std::uint32_t interval;
    };
    const std::vector<Case> cases = {
        {false, true, true, 8, 0, 240000},
        {false, true, true, 20, 0, 300000},
        {false, true, true, 1, 0, 60000},
        {false, true, true, 0, 0, 60000},
        {true, true, true, 8, 0, 300000},
        {true, true, true, 3, 0, 180000},
        {false, true, false, 40, 5, 150000},
        {false, true, false, 40, 30, 600000},
        {true, true, false, 40, 30, 1500000},
        {true, true, false, 40, 20, 1200000},
        {false, true, false, 40, 0, 60000},
        {false, false, false, 40, 5, 600000},
        {true, false, true, 40, 5, 1500000},
        {false, true, false, 40, 0x40000000u, 600000},
    };
    for (const Case& c : cases) {
        m_counts.connections = c.connections;
        m_counts.interested = c.interested;
        client->UpdateInterval(c.background, c.connected, c.completed);
        EXPECT_EQ(client->GetInterval(), c.interval)
            << c.background << c.connected << c.completed << " " << c.connections << " " << c.interested;
        EXPECT_EQ(client->GetNextAnnounce(), 100000u + c.interval);
    }
    EXPECT_FALSE(m_engine.Logged("Connecting to: http://t.example/announce with 1"));
}

TEST_F(TrackerTest, TimersOfAttachTickAndAnnounceNow)
{
    TrackerTestClock clock(0xFFFFF000u);  // the clock wraps during the test
    m_engine.config.m_trackerOff = 1;
    m_engine.config.m_delayedStart = 1;
    auto client = MakeClient("http://t.example/announce");
    const std::uint32_t due = 0xFFFFF000u + k_trackerDelayedStart;
    EXPECT_EQ(client->GetNextAnnounce(), due);
    EXPECT_EQ(client->GetLastAnnounce(), due - k_trackerInitialInterval);

    clock.Set(due - 1);
    client->Tick();
    EXPECT_FALSE(client->IsStarted());
    EXPECT_EQ(client->GetRunning(), 0);
    clock.Set(due);
    client->Tick();
    EXPECT_TRUE(client->IsStarted());
    ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, 5000));
    EXPECT_EQ(client->GetLastAnnounce(), due);
    EXPECT_EQ(client->GetNextAnnounce(), due + k_trackerRunningPush);

    clock.Advance(5000);
    client->Tick();  // not due
    EXPECT_EQ(client->GetLastAnnounce(), due);
    client->AnnounceNow();
    EXPECT_EQ(client->GetNextAnnounce(), clock.Get());
    EXPECT_EQ(client->GetLastAnnounce(), clock.Get() - client->GetInterval());
    client->Tick();  // a regular announce now
    ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, 5000));
    EXPECT_EQ(client->GetLastAnnounce(), clock.Get());

    // Without the switch the first announce is due at once.
    m_engine.config.m_delayedStart = 0;
    auto second = MakeClient("http://t.example/announce");
    EXPECT_EQ(second->GetNextAnnounce(), clock.Get());
}

TEST_F(TrackerTest, ChoosingATrackerShufflesTheList)
{
    TrackerClient client;
    EXPECT_FALSE(client.ChooseTracker());
    client.SetTrackers({"http://only.example/"});
    EXPECT_TRUE(client.ChooseTracker());
    EXPECT_EQ(client.GetCurrentTracker(), "http://only.example/");
    const std::vector<std::string> list = {"http://a/", "http://b/", "http://c/", "http://d/", "http://e/"};
    client.SetTrackers(list);
    std::set<std::string> firsts;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(client.ChooseTracker());
        auto now = client.GetTrackers();
        EXPECT_EQ(client.GetCurrentTracker(), now.front());
        std::sort(now.begin(), now.end());
        EXPECT_EQ(now, list);
        firsts.insert(client.GetCurrentTracker());
    }
    EXPECT_GE(firsts.size(), 3u);
}

// ---- canned replies served by nginx ------------------------------------------------------

class CannedReplies : public TrackerTest {
protected:
    void SetUp() override
    {
        TrackerTest::SetUp();
        const std::string two = CompactPeer(10, 1, 2, 3, 6881) + CompactPeer(10, 4, 5, 6, 51413);
        std::string many = CompactPeer(10, 9, 9, 9, 0) + CompactPeer(0, 0, 0, 0, 7000) +
                           CompactPeer(255, 255, 255, 255, 7000) + CompactPeer(224, 0, 0, 5, 7000);
        for (std::uint32_t i = 0; i < 250; ++i)
            many += CompactPeer(10, 7, i / 256, i % 256, 1000 + i);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"compact12", "d8:intervali1800e5:peers" + Str(two) + "e"},
            {"compact13", "d5:peers" + Str(two + "z") + "e"},
            {"many", "d5:peers" + Str(many) + "e"},
            {"list", "d5:peersld2:ip8:10.2.3.47:peer id20:ABCDEFGHIJKLMNOPQRST4:porti7001eed2:ip7:0.0.0.0"
                     "4:porti7002eed2:ip8:10.2.3.54:porti0eeee"},
            {"notauthorized",
             "d14:failure reason" + Str("Requested download is not authorized for use with this tracker.") + "e"},
            {"keymismatch", "d14:failure reason" + Str("key did not match key supplied earlier") + "e"},
            {"othertext", "d14:failure reason" + Str("torrent is busy") + "e"},
            {"code100", "d14:failure reasoni100ee"},
            {"code101", "d14:failure reasoni101ee"},
            {"code102", "d14:failure reasoni102ee"},
            {"code104", "d14:failure reasoni104ee"},
            {"code201", "d14:failure reasoni201ee"},
            {"code999", "d14:failure reasoni999ee"},
            {"failurepeers", "d14:failure reason" + Str("no more") + "5:peers" + Str(two) + "e"},
            {"warning", "d7:warning" + Str("slow down") + "5:peers" + Str(two) + "e"},
            {"warningcode", "d7:warningi3e5:peers0:e"},
            {"direct", "d6:directd9:thresholdi250000e3:url" + Str("http://10.0.0.[1-2]/d/|file:///etc/passwd") +
                           "11:server listld5:begini0e3:endi9e3:url" + Str("https://s.example/x/") +
                           "ed5:begini0e3:endi9e3:url" + Str("ftp://s.example/x/") + "eee5:peers0:e"},
            {"ip", "d2:ip" + Str("198.51.100.7") + "5:peers0:e"},
            {"garbage", "this is no reply"},
            {"nopeers", "d8:intervali1800ee"},
        };
        for (const auto& [name, body] : files)
            ASSERT_TRUE(WriteFile(m_root.Path(name), body));
        ASSERT_TRUE(m_nginx.Start(m_root.Folder(),
                                  "    location = /s400 { return 400; }\n"
                                  "    location = /s404 { return 404; }\n"
                                  "    location = /s410 { return 410; }\n"
                                  "    location = /s500 { return 500; }\n"))
            << m_nginx.ErrorLog();
    }

    // One regular announce (the client counts as started) to a path of
    // nginx, with the engine's records emptied first.
    void AnnounceTo(const std::string& path, std::int32_t event = k_trackerEventRegular)
    {
        m_engine.ClearRecords();
        m_client = MakeClient(m_nginx.Url("/" + path));
        ASSERT_TRUE(Announce(*m_client, event)) << path;
        EXPECT_TRUE(m_engine.Logged("Connecting to: " + m_nginx.Url("/" + path) + " with " + IntToString(event)))
            << path;
        EXPECT_TRUE(AnyStartsWith(m_engine.Logs(), "Connected in ")) << path;
    }

    TempFolder m_root{"tarvolin-replies-"};
    NginxServer m_nginx;
    std::unique_ptr<TrackerClient> m_client;
};

TEST_F(CannedReplies, ReasonCodesAndLogLinesByReply)
{
    struct Case {
        std::string path;
        std::vector<std::int32_t> reasons;
        std::vector<std::string> sessionLines;
        std::size_t peers;
        int renewals;
    };
    const std::string failure = "Failure msg from tracker: ";
    const std::vector<Case> cases = {
        {"compact12", {}, {}, 2, 0},
        {"compact13", {}, {}, 0, 0},
        {"list", {}, {}, 1, 0},
        {"notauthorized", {k_reasonRefused},
         {failure + "Requested download is not authorized for use with this tracker."}, 0, 0},
        {"keymismatch", {}, {failure + "key did not match key supplied earlier"}, 0, 1},
        {"othertext", {}, {failure + "torrent is busy"}, 0, 0},
        {"code100", {k_reasonRefused}, {failure}, 0, 0},
        {"code101", {k_reasonTrackerGone}, {failure}, 0, 0},
        {"code102", {}, {failure}, 0, 1},
        {"code104", {k_reasonTrackerBadRequest}, {failure}, 0, 0},
        {"code201", {k_reasonNoInternetPeer}, {failure}, 0, 0},
        {"code999", {}, {failure}, 0, 0},
        {"failurepeers", {}, {failure + "no more"}, 0, 0},
        {"warning", {}, {"Warning from tracker: slow down"}, 2, 0},
        {"warningcode", {}, {"Warning from tracker: "}, 0, 0},
        {"garbage", {k_reasonTrackerBadData}, {"bad data from tracker: ", "this is no reply"}, 0, 0},
        {"nopeers", {k_reasonTrackerBadData}, {"bad data from tracker: ", "d8:intervali1800ee"}, 0, 0},
        {"s400", {k_reasonTrackerBadRequest}, {}, 0, 0},
        {"s404", {k_reasonRefused}, {}, 0, 0},
        {"s410", {k_reasonTrackerGone}, {}, 0, 0},
        {"s500", {}, {}, 0, 0},
    };
    int renewals = 0;
    for (const Case& c : cases) {
        AnnounceTo(c.path);
        EXPECT_EQ(m_engine.Reasons(), c.reasons) << c.path;
        const auto lines = m_engine.SessionLines();
        for (const std::string& line : c.sessionLines)
            EXPECT_TRUE(Contains(lines, line)) << c.path << ": " << line;
        if (c.sessionLines.empty()) {
            EXPECT_TRUE(lines.empty()) << c.path << ": " << (lines.empty() ? "" : lines.front());
        }
        EXPECT_EQ(m_engine.Queue().size(), c.peers) << c.path;
        renewals += c.renewals;
        EXPECT_EQ(m_engine.Renewals(), renewals) << c.path;
        EXPECT_FALSE(m_engine.errorStop.load()) << c.path;
        const bool errorStatus = c.path[0] == 's';
        EXPECT_EQ(m_engine.Logged("Received an error code from tracker: " + c.path.substr(1)), errorStatus)
            << c.path;
        EXPECT_EQ(m_engine.MarkResets(), std::vector<bool>{false}) << c.path;
    }
}

TEST_F(CannedReplies, PeersAreFilteredAndBounded)
{
    AnnounceTo("compact12");
    EXPECT_EQ(m_engine.Queue(), (std::vector<PeerAddress>{{"10.1.2.3", 6881, ""}, {"10.4.5.6", 51413, ""}}));
    AnnounceTo("list");
    EXPECT_EQ(m_engine.Queue(), (std::vector<PeerAddress>{{"10.2.3.4", 7001, "ABCDEFGHIJKLMNOPQRST"}}));
    // Port 0, 0.0.0.0, broadcast and multicast are skipped; 200 of the rest.
    AnnounceTo("many");
    const auto queue = m_engine.Queue();
    ASSERT_EQ(queue.size(), k_maximumPeersPerReply);
    EXPECT_EQ(queue.front(), (PeerAddress{"10.7.0.0", 1000, ""}));
    EXPECT_EQ(queue.back(), (PeerAddress{"10.7.0.199", 1199, ""}));
}

TEST_F(CannedReplies, KeyMismatchAndFailedStartLeaveTheClientNotStarted)
{
    for (const char* path : {"keymismatch", "code102"}) {
        m_engine.ClearRecords();
        const std::string before = m_engine.GetPeerId();
        auto client = MakeClient(m_nginx.Url(std::string("/") + path));
        client->Tick();
        EXPECT_TRUE(client->IsStarted()) << path;
        ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, kAnnounceLimitMs));
        EXPECT_FALSE(client->IsStarted()) << path;
        EXPECT_NE(m_engine.GetPeerId(), before) << path;
        // The next announce is a started one again, with the new id.
        EXPECT_NE(client->BuildAnnounceURL("x", k_trackerEventStarted).find(PercentEncode(m_engine.GetPeerId())),
                  std::string::npos);
    }
    EXPECT_EQ(m_engine.Renewals(), 2);

    // A started announce that cannot connect leaves it not started as well;
    // a good started announce leaves it started.
    m_engine.ClearRecords();
    const TestHelp::ReservedPort dead;
    auto client = MakeClient(dead.Url("/a"));
    client->Tick();
    EXPECT_TRUE(client->IsStarted());
    ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, kAnnounceLimitMs));
    EXPECT_FALSE(client->IsStarted());
    EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable));
    auto good = MakeClient(m_nginx.Url("/compact12"));
    good->Tick();
    ASSERT_TRUE(WaitFor([&] { return good->GetRunning() == 0; }, kAnnounceLimitMs));
    EXPECT_TRUE(good->IsStarted());
}

TEST_F(CannedReplies, DelayedStartMakesRefusalsEndTheRun)
{
    m_engine.config.m_delayedStart = 1;
    for (const char* path : {"s404", "s410"}) {
        m_engine.errorStop.store(false);
        AnnounceTo(path);
        EXPECT_TRUE(m_engine.errorStop.load()) << path;
    }
    m_engine.errorStop.store(false);
    AnnounceTo("s400");
    EXPECT_FALSE(m_engine.errorStop.load());
}

TEST_F(CannedReplies, DirectServersThresholdAndAddressReachTheEngine)
{
    StandInEngine& engine = m_engine;
    TempFolder data("tarvolin-direct-");
    HttpDirectRig rig(data.Folder(), TestHelp::PatternBytes(4 * 16384, 3), {}, engine);
    ASSERT_TRUE(rig.ok);
    AnnounceTo("direct");
    std::vector<std::string> urls;
    for (const ServerEntry& server : rig.direct->GetServers())
        urls.push_back(server.url + " " + std::to_string(server.begin) + "-" + std::to_string(server.end));
    // The file and ftp addresses are never used.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://10.0.0.1/d/ 0-4294967295", "http://10.0.0.2/d/ 0-4294967295",
                                              "https://s.example/x/ 0-9"}));
    EXPECT_EQ(rig.direct->GetCeiling(), 250000u);
    EXPECT_EQ(rig.direct->GetThreshold(), 250000u);
    EXPECT_EQ(engine.DirectThreshold(), 250000u);

    // A threshold loaded at start stays the engine's with the adaptive byte;
    // the downloader's threshold only comes down to the ceiling.
    HttpDirectRig second(data.Path("2"), TestHelp::PatternBytes(4 * 16384, 3), {}, engine);
    ASSERT_TRUE(second.ok);
    engine.thresholdLoaded = true;
    AnnounceTo("direct");
    EXPECT_EQ(engine.DirectThreshold(), 0u);
    EXPECT_EQ(second.direct->GetCeiling(), 250000u);
    EXPECT_EQ(second.direct->GetThreshold(), 5000u);

    // The configuration's fixed threshold and server override keep their own.
    HttpDirectRig third(data.Path("3"), TestHelp::PatternBytes(4 * 16384, 3), {}, engine);
    ASSERT_TRUE(third.ok);
    engine.config.m_fixedDirectDownloadThreshold = 9000;
    engine.config.m_directServerOverride = "http://own.example/";
    AnnounceTo("direct");
    EXPECT_TRUE(third.direct->GetServers().empty());
    EXPECT_EQ(third.direct->GetCeiling(), k_noCeiling);
    EXPECT_EQ(third.direct->GetThreshold(), 5000u);

    AnnounceTo("ip");
    EXPECT_EQ(engine.ReportedAddress(), "198.51.100.7");
    engine.direct = nullptr;
}

TEST_F(CannedReplies, ReachabilitySwitchesAndStop)
{
    // An announce that cannot connect: reason 2 until a good reply.
    m_engine.ClearRecords();
    const TestHelp::ReservedPort dead;
    auto client = MakeClient(dead.Url("/a"));
    ASSERT_TRUE(Announce(*client, k_trackerEventRegular));
    EXPECT_FALSE(client->IsReachable());
    EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable));
    EXPECT_TRUE(m_engine.Logged("Failed to connect to tracker."));
    EXPECT_EQ(client->GetFailedAnnounces(), 1u);
    // The failed count is the seventh number of the next announce's stats.
    EXPECT_NE(client->BuildAnnounceURL("x", 0).find("&stats=3,0,0,0,0,0,0,1,0,"), std::string::npos);

    // With the connected switch off a good reply queues nothing and reason 2 stays.
    m_engine.connected.store(false);
    client->SetTrackers({m_nginx.Url("/compact12")});
    ASSERT_TRUE(client->ChooseTracker());
    ASSERT_TRUE(Announce(*client, k_trackerEventRegular));
    EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable));
    EXPECT_TRUE(m_engine.Queue().empty());
    m_engine.connected.store(true);
    ASSERT_TRUE(Announce(*client, k_trackerEventRegular));
    EXPECT_FALSE(m_engine.HasReason(k_reasonTrackerUnreachable));
    EXPECT_TRUE(client->IsReachable());
    EXPECT_EQ(m_engine.Queue().size(), 2u);
    const TrackerConnectStatistics statistics = client->GetConnectStatistics();
    EXPECT_EQ(statistics.count, 2);
    EXPECT_GE(statistics.connectSquares, statistics.connectSum);

    // With the stop flag: no peers, and bad data adds no reason.
    m_engine.stop.store(true);
    AnnounceTo("compact12");
    EXPECT_TRUE(m_engine.Queue().empty());
    AnnounceTo("garbage");
    EXPECT_TRUE(m_engine.Reasons().empty());
    m_engine.stop.store(false);

    // Completed and stopped announces reset the marks and read nothing.
    AnnounceTo("compact12", k_trackerEventCompleted);
    EXPECT_EQ(m_engine.MarkResets(), std::vector<bool>{true});
    EXPECT_TRUE(m_engine.Queue().empty());
    AnnounceTo("notauthorized", k_trackerEventStopped);
    EXPECT_EQ(m_engine.MarkResets(), std::vector<bool>{false});
    EXPECT_TRUE(m_engine.Reasons().empty());
}

// Stop waits for its announces and no longer: it ends once the stopped
// announce is answered, each of its waits ended by the announce's end and
// none by its time (in steps of 100 ms it would take at least one); with a
// silent tracker it still gives the running announce its 500 ms before
// cancelling it, and cancels what still runs at the end.
TEST_F(CannedReplies, StopEndsOnceTheStoppedAnnounceIsAnsweredAndKeepsItsLimits)
{
    const std::string tracker = m_nginx.Url("/compact12");
    for (int round = 0; round < 5; ++round) {
        m_engine.ClearRecords();
        auto client = MakeClient(tracker);
        client->Tick();
        ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, kAnnounceLimitMs));
        ASSERT_TRUE(client->IsStarted());
        client->Stop();
        EXPECT_EQ(client->GetRunning(), 0);
        // The stopped announce was answered within Stop's 2500 ms (nginx on
        // the loopback), so no wait ran out.
        EXPECT_EQ(client->GetWaitsTimedOut(), 0u) << round;
        EXPECT_EQ(client->GetFailedAnnounces(), 0u) << round;
        EXPECT_TRUE(m_engine.Logged("Connecting to: " + tracker + " with " + IntToString(k_trackerEventStopped)));
        EXPECT_TRUE(AnyStartsWith(m_engine.Logs(), "Connected in "));
    }

    SocatServer silent;
    ASSERT_TRUE(silent.StartRecorder(m_folder.Path("silent.bin"))) << silent.Output();
    auto client = MakeClient(silent.Url("/announce"));
    m_engine.ClearRecords();
    client->Tick();
    ASSERT_TRUE(WaitFor([&] { return client->IsStarted() && client->GetRunning() == 1; }, 5000));
    const auto before = std::chrono::steady_clock::now();
    client->Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(client->GetRunning(), 0);
    EXPECT_GE(client->GetWaitsTimedOut(), 1u) << "the running announce had its 500 ms";
    EXPECT_GE(client->GetFailedAnnounces(), 1u) << "and was cancelled";
    EXPECT_GE(took, std::chrono::milliseconds(500 - 20));
    // Stop's own limits (500 and 2500 ms) with room for a loaded machine,
    // far below the fetch's minute that a cancel left undone would take.
    EXPECT_LT(took, std::chrono::milliseconds(500 + 2500 + kLoadMarginMs)) << "cancelled, not left to the fetch's minute";
}

TEST_F(CannedReplies, EmptyListLogsThatNoTrackerWorks)
{
    m_engine.ClearRecords();
    const TestHelp::ReservedPort reserved;
    const std::string dead = reserved.Url("/a");
    auto client = MakeClient(dead);
    client->SetTrackers({});
    ASSERT_TRUE(Announce(*client, k_trackerEventRegular));
    const auto lines = m_engine.SessionLines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "couldn't connect to tracker: ");
    EXPECT_EQ(lines[1].rfind(dead + "?info_hash=", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "couldn't find any working tracker from list");
    EXPECT_EQ(lines[3], "New tracker:");
    EXPECT_EQ(lines[4], dead);
}

// ---- the request as the tracker receives it ------------------------------------------

TEST_F(TrackerTest, RequestBytesShowTheLocalAddressAndTheStatsLayout)
{
    SocatServer recorder;
    const std::string file = m_folder.Path("request.bin");
    ASSERT_TRUE(recorder.StartRecorder(file)) << recorder.Output();
    TrackerAnnounceFigures figures;
    for (std::size_t i = 0; i < k_trackerStatsCount; ++i)
        figures.stats[i] = static_cast<std::int32_t>(100 + i);
    m_engine.SetFigures(figures);
    auto client = MakeClient(recorder.Url("/announce"));
    client->Tick();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("\r\n\r\n") != std::string::npos; }, 5000));
    const std::string request = ReadFile(file);
    const std::string start = "GET /announce?info_hash=" + PercentEncode(m_engine.GetInfoHash(), 20) + "&peer_id=";
    EXPECT_EQ(request.rfind(start, 0), 0u) << request;
    EXPECT_NE(request.find("&connectstats=0,0,0,0,0&ip=127.0.0.1&uploaded=0&"), std::string::npos) << request;
    EXPECT_EQ(request.find("TBD"), std::string::npos) << request;
    EXPECT_TRUE(std::regex_search(
        request, std::regex("&left=0&stats=3,100,101,102,103,104,105,0,107,108,109,110,111,112,113,114"
                            "&compact=1&event=started HTTP/1\\.0\r\n")))
        << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nConnection: Close\r\n"), std::string::npos) << request;
    // Destroying the client cancels the fetch that waits for an answer (a
    // minute otherwise).
    const auto before = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kLoadMarginMs));
}

TEST_F(TrackerTest, RewriteFitsTheRequestBufferOrLeavesItAlone)
{
    char small[32] = "GET /a?x=1&ip=TBD&y=2";
    // No connection: the address is 0.0.0.0.
    RewriteTrackerRequest(0, small, sizeof small);
    EXPECT_STREQ(small, "GET /a?x=1&ip=0.0.0.0&y=2");
    char tight[25] = "GET /a?x=1&ip=TBD&y=2";
    RewriteTrackerRequest(0, tight, sizeof tight);
    EXPECT_STREQ(tight, "GET /a?x=1&ip=TBD&y=2");

    EXPECT_TRUE(FitsTrackerRequest("http://t/" + std::string(2000, 'a')));
    // The client's path buffer, and its request buffer.
    EXPECT_FALSE(FitsTrackerRequest("http://t/" + std::string(2100, 'a')));
    EXPECT_FALSE(FitsTrackerRequest("http://t/" + std::string(3990, 'a')));
    // Near the request buffer's end (a long host and a long path), the room
    // the address rewrite needs counts.
    const std::string near = "http://" + std::string(2000, 'h') + "/" + std::string(1900, 'a');
    EXPECT_TRUE(FitsTrackerRequest(near + std::string(56, '&')));
    EXPECT_FALSE(FitsTrackerRequest(near + "&ip=TBD&ip=TBD&ip=TBD&ip=TBD&ip=TBD&ip=TBD&ip=TBD&ip=TBD"));
}

TEST_F(TrackerTest, ATrackerAddressTooLongForTheRequestIsSkipped)
{
    // Too long for the request buffer, and a request that would fit it but
    // whose path (with the announce's query) does not fit the client's path
    // buffer.
    for (const std::size_t length : {std::size_t{4100}, std::size_t{2100}}) {
        m_engine.ClearRecords();
        SocatServer recorder;
        const std::string file = m_folder.Path("request-" + std::to_string(length) + ".bin");
        ASSERT_TRUE(recorder.StartRecorder(file)) << recorder.Output();
        auto client = MakeClient(recorder.Url("/" + std::string(length, 'a')));
        ASSERT_TRUE(Announce(*client, k_trackerEventRegular)) << length;
        EXPECT_TRUE(m_engine.Logged("Tracker address too long for a request, announce skipped.")) << length;
        EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable)) << length;
        EXPECT_EQ(client->GetFailedAnnounces(), 1u) << length;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(ReadFile(file), "") << length;
    }
}

// ---- silence and cancellation ----------------------------------------------------------

TEST_F(TrackerTest, ASilentTrackerMakesTheAnnounceGiveUpAtTheLimit)
{
    EXPECT_EQ(Internal::GetTrackerFetchLimit(), 60000u);
    SocatServer silent;
    ASSERT_TRUE(silent.StartRecorder(m_folder.Path("silent.bin"))) << silent.Output();
    Internal::SetTrackerFetchLimit(1500);
    const std::string tracker = silent.Url("/announce");
    auto client = MakeClient(tracker);
    const auto before = std::chrono::steady_clock::now();
    client->Tick();
    ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, 1500 + kLoadMarginMs + 10000));
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500 + kLoadMarginMs)) << "far below the usual minute";
    EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable));
    EXPECT_TRUE(m_engine.Logged("Failed to connect to tracker."));
    EXPECT_FALSE(client->IsStarted());
    const auto lines = m_engine.SessionLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "couldn't connect to tracker: ");
    EXPECT_EQ(lines[1].rfind(tracker + "?info_hash=", 0), 0u);
    EXPECT_EQ(lines[2], "New tracker:");
    EXPECT_EQ(lines[3], tracker);
}

TEST_F(TrackerTest, CancelEndsARunningFetchQuickly)
{
    SocatServer silent;
    ASSERT_TRUE(silent.StartRecorder(m_folder.Path("silent.bin"))) << silent.Output();
    std::atomic<std::uint8_t> cancel{0};
    std::atomic<bool> returned{false};
    bool answer = true;
    std::chrono::steady_clock::time_point end;
    std::thread fetch([&] {
        std::int32_t status = -1;
        std::string body;
        std::uint32_t connectMs = 0;
        answer = FetchTrackerURL(silent.Url("/announce"), &cancel, nullptr, &status, &body, &connectMs);
        end = std::chrono::steady_clock::now();
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());
    const auto set = std::chrono::steady_clock::now();
    cancel.store(1);
    fetch.join();
    EXPECT_FALSE(answer);
    // Quickly next to the fetch's own limit of a minute, with room for a
    // busy machine.
    EXPECT_LT(end - set, std::chrono::milliseconds(kLoadMarginMs));
}

TEST_F(TrackerTest, ANewAnnounceCancelsTheRunningOne)
{
    SocatServer silent;
    const std::string file = m_folder.Path("silent.bin");
    // The second announce must meet a listener too.
    ASSERT_TRUE(silent.StartAppendingRecorder(file)) << silent.Output();
    auto client = MakeClient(silent.Url("/announce"));
    client->Announce(k_trackerEventRegular);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("\r\n\r\n") != std::string::npos; }, 5000));
    const auto before = std::chrono::steady_clock::now();
    client->Announce(k_trackerEventCompleted);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kLoadMarginMs))
        << "not the minute's wait";
    EXPECT_TRUE(m_engine.Logged("Canceling existing connection attempt"));
    EXPECT_TRUE(m_engine.Logged("Failed to connect to tracker."));
    EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable));
    EXPECT_EQ(client->GetFailedAnnounces(), 1u);
    ASSERT_TRUE(WaitFor([&] { return client->GetCurrentEvent() == k_trackerEventCompleted; }, 5000));
    EXPECT_EQ(client->GetRunning(), 1);
}

TEST_F(TrackerTest, AnAnnounceWaitingForTheFetchLockCanBeCancelled)
{
    SocatServer silent;
    ASSERT_TRUE(silent.StartRecorder(m_folder.Path("silent.bin"))) << silent.Output();
    auto client = MakeClient(silent.Url("/announce"));
    // Another engine's fetch holds the process-wide lock.
    ASSERT_TRUE(LockTrackerFetch(nullptr));
    client->Announce(k_trackerEventRegular);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client->GetRunning(), 1);
    EXPECT_FALSE(m_engine.Logged("Failed to connect to tracker."));
    // The test holds the lock until later: Announce returning at all shows
    // it did not wait for the lock.
    const auto before = std::chrono::steady_clock::now();
    client->Announce(k_trackerEventStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kLoadMarginMs))
        << "not until the lock is free";
    EXPECT_EQ(client->GetFailedAnnounces(), 1u);
    EXPECT_TRUE(m_engine.HasReason(k_reasonTrackerUnreachable));
    // The stopped announce waits in turn; once the lock is free it meets the
    // silent tracker and gives up at the limit.
    Internal::SetTrackerFetchLimit(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client->GetRunning(), 1);
    UnlockTrackerFetch();
    ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, 10000));
    EXPECT_EQ(client->GetFailedAnnounces(), 2u);
}

// ---- real trackers ---------------------------------------------------------------------

// A one-file torrent announcing to a tracker, and two real clients that
// take part in it: aria2c and transmission-daemon, both on 127.0.0.1.
class Swarm {
public:
    // The info dictionary and its hash (the tracker is not part of it).
    bool MakeInfo()
    {
        if (m_folder.Folder().empty())
            return false;
        const std::string data = TestHelp::PatternBytes(64 * 1024, 11);
        std::string pieces;
        for (std::size_t at = 0; at < data.size(); at += 16384) {
            const Sha1Digest digest = Sha1OfString(data.substr(at, 16384));
            pieces.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
        m_info = BencodeValue::MakeDictionary();
        m_info.MutableDictionary()["length"] = BencodeValue::MakeInteger(static_cast<std::int64_t>(data.size()));
        m_info.MutableDictionary()["name"] = BencodeValue::MakeString("swarm.bin");
        m_info.MutableDictionary()["piece length"] = BencodeValue::MakeInteger(16384);
        m_info.MutableDictionary()["pieces"] = BencodeValue::MakeString(pieces);
        const Sha1Digest hash = Sha1OfString(EncodeValue(m_info));
        std::copy(hash.begin(), hash.end(), m_infoHash.begin());
        return true;
    }

    // The torrent file announcing to the tracker.
    bool WriteTorrent(const std::string& tracker)
    {
        BencodeValue top = BencodeValue::MakeDictionary();
        top.MutableDictionary()["announce"] = BencodeValue::MakeString(tracker);
        top.MutableDictionary()["info"] = m_info;
        m_torrent = m_folder.Path("swarm.torrent");
        return WriteFile(m_torrent, EncodeValue(top));
    }

    // Both clients, each listening on a port the kernel chose free. A port
    // can be taken by another program between the choice and the client's
    // bind, so a client that does not listen on its port within a bound
    // starts again on another.
    bool StartClients()
    {
        const std::string ariaFolder = m_folder.Path("aria");
        std::filesystem::create_directories(ariaFolder);
        const auto startAria = [&](std::uint16_t port) {
            return m_aria.Start({"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false",
                                 "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6",
                                 "--interface=127.0.0.1", "--listen-port=" + std::to_string(port),
                                 "--dir=" + ariaFolder, "--seed-time=0", "--stop=60", "--summary-interval=0",
                                 "--console-log-level=warn", "--bt-tracker-connect-timeout=5",
                                 "--bt-tracker-timeout=5", m_torrent},
                                m_folder.Path("aria.log"));
        };
        if (!StartListening(m_aria, &m_ariaPort, startAria))
            return false;

        const std::string config = m_folder.Path("transmission/config");
        const std::string download = m_folder.Path("transmission/download");
        const std::string watch = m_folder.Path("transmission/watch");
        for (const std::string& folder : {config, download, watch})
            std::filesystem::create_directories(folder);
        if (!Tarvolin::Test::CopyFile(m_torrent, watch + "/swarm.torrent", 0644))
            return false;
        const auto startTransmission = [&](std::uint16_t port) {
            const std::uint16_t rpc = Tarvolin::Test::FreeLoopbackPort();
            const std::string settings =
                "{\"bind-address-ipv4\": \"127.0.0.1\", \"bind-address-ipv6\": \"::1\", \"blocklist-enabled\": false,"
                " \"dht-enabled\": false, \"download-dir\": \"" + download + "\", \"encryption\": 0,"
                " \"incomplete-dir-enabled\": false, \"lpd-enabled\": false, \"message-level\": 1,"
                " \"peer-port\": " + std::to_string(port) + ", \"peer-port-random-on-start\": false,"
                " \"pex-enabled\": false, \"port-forwarding-enabled\": false, \"rpc-enabled\": true,"
                " \"rpc-bind-address\": \"127.0.0.1\", \"rpc-port\": " + std::to_string(rpc) + ","
                " \"rpc-authentication-required\": false, \"rpc-whitelist-enabled\": true,"
                " \"rpc-whitelist\": \"127.0.0.1\", \"start-added-torrents\": true, \"utp-enabled\": false,"
                " \"watch-dir-enabled\": true, \"watch-dir\": \"" + watch + "\"}\n";
            return WriteFile(config + "/settings.json", settings) &&
                   m_transmission.Start({"transmission-daemon", "-f", "-g", config}, m_folder.Path("transmission.log"));
        };
        return StartListening(m_transmission, &m_transmissionPort, startTransmission);
    }

    std::string Logs() const
    {
        return "aria2c: " + ReadFile(m_folder.Path("aria.log")) +
               "\ntransmission: " + ReadFile(m_folder.Path("transmission.log"));
    }

    const std::array<std::uint8_t, 20>& InfoHash() const { return m_infoHash; }
    std::string InfoHashHex() const
    {
        std::string hex = ToHex(m_infoHash.data(), m_infoHash.size());
        for (char& c : hex)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    }
    std::set<std::uint32_t> ClientPorts() const { return {m_ariaPort, m_transmissionPort}; }

private:
    template <class Start>
    static bool StartListening(Tarvolin::Test::BackgroundProgram& program, std::uint16_t* port, Start&& start)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            *port = Tarvolin::Test::FreeLoopbackPort();
            if (*port != 0 && start(*port) && Tarvolin::Test::WaitUntilListening(program, *port, 10000))
                return true;
            program.Stop();
        }
        return false;
    }

    TempFolder m_folder{"tarvolin-swarm-"};
    BencodeValue m_info;
    std::string m_torrent;
    std::array<std::uint8_t, 20> m_infoHash{};
    std::uint16_t m_ariaPort = 0;
    std::uint16_t m_transmissionPort = 0;
    Tarvolin::Test::BackgroundProgram m_aria;
    Tarvolin::Test::BackgroundProgram m_transmission;
};

class RealTrackers : public TrackerTest {
protected:
    // Every event is accepted, and the peers handed out are the two other
    // clients of the torrent (and perhaps this client's own announce).
    void AnnounceThroughTheSwarm(const std::string& tracker, Swarm& swarm)
    {
        std::copy(swarm.InfoHash().begin(), swarm.InfoHash().end(), m_engine.infoHash.begin());
        // The port announced as ours: held and refusing, so that the other
        // clients never reach another test's listener on it.
        const TestHelp::ReservedPort ours;
        m_engine.listenPort = ours.Port();
        TrackerAnnounceFigures figures;
        figures.left = 64 * 1024;
        m_engine.SetFigures(figures);
        auto client = MakeClient(tracker);
        client->Tick();
        ASSERT_TRUE(WaitFor([&] { return client->GetRunning() == 0; }, kAnnounceLimitMs));

        const std::set<std::uint32_t> wanted = swarm.ClientPorts();
        std::set<std::uint32_t> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            ASSERT_TRUE(Announce(*client, k_trackerEventRegular));
            for (const PeerAddress& peer : m_engine.Queue()) {
                EXPECT_EQ(peer.address, "127.0.0.1");
                EXPECT_TRUE(wanted.count(peer.port) != 0 || peer.port == m_engine.listenPort) << peer.port;
                seen.insert(peer.port);
            }
        } while (!std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end()) &&
                 std::chrono::steady_clock::now() < end);
        EXPECT_TRUE(std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) << swarm.Logs();
        ASSERT_TRUE(Announce(*client, k_trackerEventCompleted));
        // Every announce so far (each waited for to its end) was answered:
        // started, at least one regular and completed.
        EXPECT_EQ(client->GetFailedAnnounces(), 0u);
        const std::int32_t answeredBeforeStop = client->GetConnectStatistics().count;
        EXPECT_GE(answeredBeforeStop, 3);

        // Stop announces stopped and waits up to its own 2500 ms for the
        // answer; a tracker that answers later (a busy machine) has its
        // announce cancelled, as it should. Whether the answer came in time
        // is not the point here (Stop's limits are tested against canned
        // replies): the stopped announce went out, Stop ended within its
        // limits, and an announce that did not count as answered was only
        // cancelled at the limit.
        const auto beforeStop = std::chrono::steady_clock::now();
        client->Stop();
        const auto stopTook = std::chrono::steady_clock::now() - beforeStop;
        EXPECT_EQ(client->GetRunning(), 0);
        EXPECT_TRUE(m_engine.Logged("Connecting to: " + tracker + " with " + IntToString(k_trackerEventStopped)));
        EXPECT_LT(stopTook, std::chrono::milliseconds(500 + 2500 + kLoadMarginMs));
        const std::uint32_t stoppedFailed = client->GetFailedAnnounces();
        EXPECT_LE(stoppedFailed, 1u);
        if (stoppedFailed == 0)
            EXPECT_EQ(client->GetConnectStatistics().count, answeredBeforeStop + 1) << "the stopped announce answered";
        else
            EXPECT_GE(client->GetWaitsTimedOut(), 1u) << "the stopped announce failed before Stop's limit";

        // Every answer was 200 and a reply that was read.
        EXPECT_TRUE(m_engine.Reasons().empty());
        EXPECT_FALSE(AnyStartsWith(m_engine.Logs(), "Received an error code"));
        EXPECT_FALSE(AnyStartsWith(m_engine.SessionLines(), "Failure msg"));
        EXPECT_FALSE(AnyStartsWith(m_engine.SessionLines(), "bad data"));
    }
};

TEST_F(RealTrackers, Opentracker)
{
    for (const char* program : {"opentracker", "aria2c", "transmission-daemon"})
        if (!Tarvolin::Test::HaveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    Swarm swarm;
    ASSERT_TRUE(swarm.MakeInfo());
    // opentracker admits the hashes of its whitelist only. It drops its
    // rights after start, so its folder is opened for passing through and
    // the list for reading.
    Tarvolin::Test::LoopbackServer tracker("opentracker");
    const std::string list = tracker.Folder().Path("whitelist.txt");
    ASSERT_TRUE(WriteFile(list, swarm.InfoHashHex() + "\n"));
    chmod(tracker.Folder().Folder().c_str(), 0711);
    chmod(list.c_str(), 0644);
    ASSERT_TRUE(tracker.Start({"opentracker", "-i", "127.0.0.1", "-p", "{PORT}", "-P", "{PORT}", "-d",
                               tracker.Folder().Folder(), "-w", "whitelist.txt"}))
        << tracker.Output();
    const std::string url = tracker.Url("/announce");
    ASSERT_TRUE(swarm.WriteTorrent(url));
    ASSERT_TRUE(swarm.StartClients());
    AnnounceThroughTheSwarm(url, swarm);
}

TEST_F(RealTrackers, BittorrentTrackerFromNpm)
{
    for (const char* program : {"bittorrent-tracker", "aria2c", "transmission-daemon"})
        if (!Tarvolin::Test::HaveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    Tarvolin::Test::LoopbackServer tracker("bittorrent-tracker");
    ASSERT_TRUE(tracker.Start({"bittorrent-tracker", "--http", "--port", "{PORT}", "--http-hostname", "127.0.0.1",
                               "--quiet"}))
        << tracker.Output();
    const std::string url = tracker.Url("/announce");
    Swarm swarm;
    ASSERT_TRUE(swarm.MakeInfo());
    ASSERT_TRUE(swarm.WriteTorrent(url));
    ASSERT_TRUE(swarm.StartClients());
    AnnounceThroughTheSwarm(url, swarm);
}

} // namespace
} // namespace Tarvolin::Downloader
