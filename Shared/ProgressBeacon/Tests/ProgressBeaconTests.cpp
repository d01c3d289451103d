// The progress beacon: the region table, the peer id and key, the encodings,
// and the announces themselves against real servers on the loopback: nginx
// as a region's host (its access log shows every request as it came), and
// opentracker answering the announce form.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/ProgressBeacon/ProgressBeacon.h"
#include "Shared/TRegCompat/MachineIdentifier.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

class BeaconTest : public ::testing::Test {
protected:
    void SetUp() override { Tracker::Internal::ResetTrackerStats(); }
    void TearDown() override { Tracker::Internal::ResetTrackerStats(); }
};

// The request URIs of nginx's access log, in order.
std::vector<std::string> RequestURIs(const std::string& log)
{
    std::vector<std::string> uris;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string connection, method, uri;
        fields >> connection >> method >> uri;
        uris.push_back(uri);
    }
    return uris;
}

// nginx answering every announce with a small bencoded dictionary.
bool StartAnnounceServer(Tarvolin::Test::NginxServer& nginx, const Tarvolin::Test::TempFolder& root)
{
    return nginx.Start(root.Folder(), "    location = /announce { return 200 \"d8:intervali1800ee\"; }\n");
}

std::string Query(const std::string& statsPart, bool started)
{
    std::string query = "?info_hash=RTDIORAEHKGVSVRBQZLH&peer_id=" + Tracker::GetPeerId() +
                        "&key=" + Tracker::GetKey() + "&port=3871&uploaded=0";
    if (started)
        return query + "&downloaded=0&left=1&event=started&stats=" + statsPart;
    return query + "&downloaded=1&left=0&event=stopped";
}

TEST_F(BeaconTest, TheLocaleChoosesTheRegionAndTheFirstChoiceStays)
{
    struct Case {
        const char* locale;
        int32_t region;
    };
    const Case cases[] = {
        {"enUS", Tracker::k_regionUS}, {"esMX", Tracker::k_regionUS}, {"deDE", Tracker::k_regionEU},
        {"enGB", Tracker::k_regionEU}, {"esES", Tracker::k_regionEU}, {"frFR", Tracker::k_regionEU},
        {"ruRU", Tracker::k_regionEU}, {"koKR", Tracker::k_regionKR}, {"zhCN", Tracker::k_regionCN},
        {"zhTW", Tracker::k_regionTW}, {"ENus", Tracker::k_regionUS}, {"dede", Tracker::k_regionEU},
        {"itIT", Tracker::k_regionNone}, {"", Tracker::k_regionNone}, {"enUSX", Tracker::k_regionNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(Tracker::RegionOfLocale(c.locale), c.region);
        Tracker::Internal::ResetTrackerStats();
        EXPECT_EQ(SetTrackerStatsLanguage(c.locale), Tracker::GetRegionAnnounceURL(c.region));
        EXPECT_EQ(GetTrackerStatsLanguage(), c.locale);
    }
    EXPECT_EQ(Tracker::RegionOfLocale(nullptr), Tracker::k_regionNone);

    // The addresses are http on port 3871 with the path "/announce".
    for (int32_t region = 0; region < Tracker::k_regionCount; ++region)
        EXPECT_TRUE(std::regex_match(Tracker::GetRegionAnnounceURL(region),
                                     std::regex("http://[^/:]+:3871/announce")))
            << Tracker::GetRegionAnnounceURL(region);
    EXPECT_EQ(Tracker::GetRegionAnnounceURL(Tracker::k_regionNone), "");

    Tracker::Internal::ResetTrackerStats();
    const std::string eu = SetTrackerStatsLanguage("deDE");
    EXPECT_EQ(eu, Tracker::GetRegionAnnounceURL(Tracker::k_regionEU));
    EXPECT_EQ(SetTrackerStatsLanguage("enUS"), eu);  // kept until cleared
    EXPECT_EQ(GetTrackerStatsLanguage(), "enUS");
    SetTrackerAnnounceURL(nullptr);
    EXPECT_EQ(SetTrackerStatsLanguage("enUS"), Tracker::GetRegionAnnounceURL(Tracker::k_regionUS));
    SetTrackerAnnounceURL("http://127.0.0.1:1/x");
    EXPECT_EQ(SetTrackerStatsLanguage("zhTW"), "http://127.0.0.1:1/x");

    // Texts keep at most 1023 characters.
    SetTrackerStatsApp(std::string(1500, 'a').c_str());
    EXPECT_EQ(GetTrackerStatsApp(), std::string(1023, 'a'));
    SetTrackerStatsVersion(nullptr);
    EXPECT_EQ(GetTrackerStatsVersion(), "");
}

TEST_F(BeaconTest, PeerIdAndKey)
{
    const std::uint8_t identifier[16] = {0x00, 0x1a, 0xff, 0x10, 0x9c, 0x02, 0x30, 0x4d, 0xe5, 0x7b,
                                         0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(Tracker::PeerIdFromIdentifier(identifier), "001AFF109C02304DE57B");

    std::uint8_t machine[16];
    ASSERT_TRUE(GetMachineIdentifier(machine));
    const std::string peerId = Tracker::GetPeerId();
    EXPECT_EQ(peerId, Tracker::PeerIdFromIdentifier(machine));
    EXPECT_TRUE(std::regex_match(peerId, std::regex("[0-9A-F]{20}")));
    const std::string key = Tracker::GetKey();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-8]{8}"))) << key;
    EXPECT_EQ(Tracker::GetKey(), key);  // made once per process
    EXPECT_EQ(Tracker::GetPeerId(), peerId);
}

// Prints the key; run only as the child of the next test.
TEST(BeaconHelper, DISABLED_PrintKey)
{
    std::printf("key=%s\n", Tracker::GetKey().c_str());
}

TEST(BeaconProcessTest, EachProcessDrawsItsOwnKey)
{
    std::vector<std::string> keys;
    for (int run = 0; run < 2; ++run) {
        const Tarvolin::Test::ProgramResult result = Tarvolin::Test::RunProgram(
            {Tarvolin::Test::SelfExecutable(), "--gtest_filter=BeaconHelper.DISABLED_PrintKey",
             "--gtest_also_run_disabled_tests"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(result.output, match, std::regex("key=([0-8]{8})"))) << result.output;
        keys.push_back(match[1]);
    }
    // Nine to the eighth keys: two runs agree once in 43 million.
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(BeaconTest, EncodingsOfTheAnnounceAndOfTheStatisticsValues)
{
    const std::string all = "Az09_.-/ &=,#%+?\x01\x7f\xc3\xa9";
    EXPECT_EQ(Tracker::URLEncode(all.data(), all.size()),
              "Az09_.-/%20%26%3D%2C%23%25%2B%3F%01%7F%C3%A9");
    const std::string zero("a\0b", 3);
    EXPECT_EQ(Tracker::URLEncode(zero.data(), zero.size()), "a%00b");
    EXPECT_EQ(Tracker::EncodeStatsValue(all), "Az09_.-/%20%26=,%23%25%2B?%01%7F%C3%A9");
    EXPECT_EQ(Tracker::EncodeStatsValue("bg,0,dn,1000,ti,AB"), "bg,0,dn,1000,ti,AB");

    SetTrackerStatsApp("PE XA");
    SetTrackerStatsVersion("1&2");
    SetTrackerStatsLanguage("enUS");
    EXPECT_EQ(Tracker::BuildStatsText(",stg=0,sta=0"), "&stats=app=PE%20XA,ver=1%262,lang=enUS,stg=0,sta=0");
    const std::string stats = Tracker::BuildStatsText(",msg=x");
    EXPECT_EQ(Tracker::BuildAnnounceRequest("http://h:3871/announce", &stats),
              "http://h:3871/announce" + Query("app=PE%20XA,ver=1%262,lang=enUS,msg=x", true));
    EXPECT_EQ(Tracker::BuildAnnounceRequest("http://h:3871/announce", nullptr),
              "http://h:3871/announce" + Query("", false));
}

TEST_F(BeaconTest, StageAndMessageReportsSendBothAnnouncesWithTheirExactQueries)
{
    Tarvolin::Test::TempFolder root;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(StartAnnounceServer(nginx, root)) << nginx.ErrorLog();
    Tracker::SetRegionAnnounceURL(Tracker::k_regionEU, nginx.Url("/announce").c_str());

    SetTrackerStatsApp("PEXA");
    SetTrackerStatsVersion("12345");
    EXPECT_EQ(SetTrackerStatsLanguage("frFR"), nginx.Url("/announce"));
    ReportTrackerStage(0, 0, 0);
    ReportTrackerStage(2, 2, 5);
    ReportTrackerMessage("a&b=1,c d#%+\xc3\xa9");
    // A message longer than a report part may be: cut to 1023 characters
    // (",msg=", 1016 letters and two of an escape), the cut escape dropped.
    ReportTrackerMessage((std::string(1016, 'x') + "&&&").c_str());

    const std::string base = "app=PEXA,ver=12345,lang=frFR";
    const std::vector<std::string> expected = {
        "/announce" + Query(base + ",stg=0,sta=0", true),
        "/announce" + Query("", false),
        "/announce" + Query(base + ",stg=2,sta=2,err=5", true),
        "/announce" + Query("", false),
        "/announce" + Query(base + ",msg=a%26b=1,c%20d%23%25%2B%C3%A9", true),
        "/announce" + Query("", false),
        "/announce" + Query(base + ",msg=" + std::string(1016, 'x'), true),
        "/announce" + Query("", false),
    };
    EXPECT_TRUE(nginx.Settle(expected.size())) << nginx.AccessLogNow();
    const std::string log = nginx.AccessLogNow();
    EXPECT_EQ(RequestURIs(log), expected) << log;

    // An outside parser of query strings finds the message inside its one
    // parameter, and nine parameters in all.
    const Tarvolin::Test::ProgramResult parsed = Tarvolin::Test::RunProgram(
        {"python3", "-c",
         "import sys, urllib.parse as p\n"
         "q = p.parse_qsl(p.urlsplit(sys.argv[1]).query, keep_blank_values=True, strict_parsing=True)\n"
         "print(len(q))\n"
         "print(dict(q)['stats'])\n",
         expected[4]});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    EXPECT_EQ(parsed.output, "9\n" + base + ",msg=a&b=1,c d#%+\xc3\xa9\n");
}

TEST_F(BeaconTest, NothingIsSentWithoutAnAddressOrOnceDisabled)
{
    Tarvolin::Test::TempFolder root;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(StartAnnounceServer(nginx, root)) << nginx.ErrorLog();
    for (int32_t region = 0; region < Tracker::k_regionCount; ++region)
        Tracker::SetRegionAnnounceURL(region, nginx.Url("/announce").c_str());

    // A locale outside the table chooses no address.
    EXPECT_EQ(SetTrackerStatsLanguage("itIT"), "");
    ReportTrackerStage(0, 0, 0);
    ReportTrackerMessage("lost");
    EXPECT_TRUE(nginx.Settle());
    EXPECT_EQ(nginx.AccessLogNow(), "");

    // Disabled: not even a set address is used.
    SetTrackerAnnounceURL(nginx.Url("/announce").c_str());
    DisableTrackerStats();
    EXPECT_TRUE(IsTrackerStatsDisabled());
    ReportTrackerStage(2, 0, 0);
    EXPECT_TRUE(nginx.Settle());
    EXPECT_EQ(nginx.AccessLogNow(), "");

    // The same server does receive a report once it is allowed.
    Tracker::Internal::ResetTrackerStats();
    SetTrackerAnnounceURL(nginx.Url("/announce").c_str());
    ReportTrackerStage(0, 0, 0);
    EXPECT_TRUE(nginx.Settle(2)) << nginx.AccessLogNow();
    EXPECT_EQ(RequestURIs(nginx.AccessLogNow()).size(), 2u);
}

TEST_F(BeaconTest, AReportToAnAddressThatCannotBeUsedEndsAtOnce)
{
    // Not http: the URL transport refuses the request and never finishes it.
    SetTrackerAnnounceURL("ftp://127.0.0.1/announce");
    const auto start = Clock::now();
    ReportTrackerStage(0, 0, 0);
    // Nobody listening (a port held for the test, bound and never
    // listening, so no other program can answer there): both requests fail
    // quickly.
    const Tarvolin::Test::RefusingPort nobody;
    ASSERT_NE(nobody.Port(), 0);
    SetTrackerAnnounceURL(nobody.Url("/announce").c_str());
    ReportTrackerMessage("x");
    // Below the ten seconds a single request could wait for its time-out.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 9.0);
}

// opentracker in its whitelist mode, admitting the marker hash only. It
// changes to an unprivileged user after start, so its folder is opened for
// passing through and the list for reading.
class OpentrackerServer : public Tarvolin::Test::LoopbackServer {
public:
    OpentrackerServer() : LoopbackServer("opentracker") {}

    bool Start()
    {
        const std::string folder = m_folder.Folder();
        if (!Tarvolin::Test::WriteFile(m_folder.Path("whitelist.txt"), "525444494f524145484b475653565242515a4c48\n"))
            return false;
        chmod(folder.c_str(), 0711);
        chmod(m_folder.Path("whitelist.txt").c_str(), 0644);
        return LoopbackServer::Start({"opentracker", "-i", "127.0.0.1", "-p", "{PORT}", "-P", "{PORT}", "-d",
                                      folder, "-w", "whitelist.txt"});
    }
};

class RecordingTrackerCallback : public Tracker::TrackerHttpDataDownloadCallBack {
public:
    void OnStatusCode(std::int32_t status) override { this->status = status; }
    std::int32_t status = 0;
};

TEST_F(BeaconTest, OpentrackerAnswersTheAnnounceForm)
{
    if (!Tarvolin::Test::HaveProgram("opentracker"))
        GTEST_SKIP() << "opentracker is not installed";
    OpentrackerServer tracker;
    ASSERT_TRUE(tracker.Start()) << tracker.Output();
    const std::string address = tracker.Url("/announce");

    SetTrackerStatsApp("PEXA");
    SetTrackerStatsVersion("7");
    SetTrackerStatsLanguage("enUS");
    const std::string stats = Tracker::BuildStatsText(",stg=0,sta=0");
    RecordingTrackerCallback started;
    EXPECT_EQ(started.GetTimeoutMs(), 10000u);
    EXPECT_TRUE(started.IsSynchronous());
    EXPECT_TRUE(Tarvolin::URL::DownloadURL(Tracker::BuildAnnounceRequest(address, &stats).c_str(), &started));
    started.WaitUntilFinished();
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.GetLastResult(), 0);
    // Accepted as a peer that has not finished: a bencoded dictionary with
    // the interval and this one incomplete peer, no failure reason.
    const std::string& body = started.GetReceived();
    EXPECT_TRUE(std::regex_match(body, std::regex("d.*8:intervali[0-9]+e.*e"))) << body;
    EXPECT_NE(body.find("10:incompletei1e"), std::string::npos) << body;
    EXPECT_EQ(body.find("failure"), std::string::npos) << body;

    // A whole report: its "stopped" announce takes the peer away again.
    SetTrackerAnnounceURL(address.c_str());
    ReportTrackerStage(2, 0, 0);
    RecordingTrackerCallback scrape;
    EXPECT_TRUE(Tarvolin::URL::DownloadURL(
        tracker.Url("/scrape?info_hash=RTDIORAEHKGVSVRBQZLH").c_str(), &scrape));
    scrape.WaitUntilFinished();
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.GetReceived().find("20:RTDIORAEHKGVSVRBQZLHd8:completei0e"), std::string::npos)
        << scrape.GetReceived();
    EXPECT_NE(scrape.GetReceived().find("10:incompletei0e"), std::string::npos) << scrape.GetReceived();
}

} // namespace
