// The statistics report: its text for a table of counters, the rules of
// when it is sent, and a real send through the progress beacon that nginx's
// access log shows, with the beacon's own texts restored afterwards.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Downloader/Source/ReportParameter.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "Shared/ProgressBeacon/ProgressBeacon.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::SplitLines;

// Checks how the download statistics become one comma-separated text and how that text leaves
// through the progress beacon. The first tests fill a CReportParameter and compare BuildText, also
// after Reset. The ReportSend tests run a local nginx, point the beacon's region addresses at it
// and read the requests back from its access log. The beacon's texts and addresses are shared
// global state, so the fixture resets them before and after each test.
const std::string k_hash = "0123456789ABCDEF0123456789ABCDEF01234567";

CReportParameter Report()
{
    CReportParameter report;
    report.m_infoHash = k_hash;
    return report;
}

TEST(ReportParameter, TextForATableOfCounters)
{
    struct Case {
        const char* name;
        // Changes a fresh report just before its text is built, so a case lists only what differs
        // from the values after construction.
        std::function<void(CReportParameter&)> fill;
        std::string text;
    };
    // The run of transfer counters while nothing was transferred. Cases that set one of them spell
    // the whole run out instead.
    const std::string zeros = "dn,0,dnp2p,0,dnd,0,dnb,0,dni,0,up,0,upi,0,upb,0,";
    const std::vector<Case> cases = {
        {"after construction", [](CReportParameter&) {},
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,," + zeros + "bad,0,td,0,ts,0,ti," + k_hash},
        {"downloaded from peers and directly",
         [](CReportParameter& r) {
             r.m_downloaded = 1000;
             // The direct share is derived, not stored: 1000 - 400 gives dnd,600.
             r.m_downloadedFromPeers = 400;
         },
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,,dn,1000,dnp2p,400,dnd,600,dnb,0,dni,0,up,0,upi,0,upb,0,bad,0,"
         "td,0,ts,0,ti," + k_hash},
        {"second and fifth bad-data counters",
         [](CReportParameter& r) {
             r.m_badData.badFromHttp = 1;
             // The recheck count sits above the low 16 bits and the other counters become single
             // bits below: 3 * 65536 + 2 = 196610, where the 2 is badFromHttp.
             r.m_badData.rechecks = 3;
         },
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,," + zeros + "bad,196610,td,0,ts,0,ti," + k_hash},
        {"every flag", [](CReportParameter& r) {
             // A counter sets its bit whatever its size, so 7, 1, 2 and 9 give 1 + 2 + 4 + 8 = 15.
             // The fifth value, the rechecks, is 0 and adds nothing.
             r.m_badData = {7, 1, 2, 9, 0};
         },
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,," + zeros + "bad,15,td,0,ts,0,ti," + k_hash},
        {"a failed flush beside one recheck", [](CReportParameter& r) {
             r.m_badData.rechecks = 1;
             // A flush failure has the bit of value 16, next to one recheck: 65536 + 16 = 65552.
             // The device case after this one is cut to 20 characters first and escaped
             // afterwards, so an escape sequence is never split.
             r.m_badData.flushFailures = 1;
         },
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,," + zeros + "bad,65552,td,0,ts,0,ti," + k_hash},
        {"a device of 30 characters",
         [](CReportParameter& r) { r.m_device = "Home Gateway & Router/Model 7X"; },
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,Home%20Gateway%20%26%20Route," + zeros + "bad,0,td,0,ts,0,ti," + k_hash},
        {"everything",
         [](CReportParameter& r) {
             r.m_background = 1;
             r.m_localDiscovery = 1;
             r.m_localPeerCount = 3;
             r.m_behindNat = 1;
             r.m_upnp = 2;
             r.m_device = "IGD";
             // The totals lie above 4294967295, so a counter or a subtraction in 32 bits would
             // show up in the text.
             r.m_uploaded = 5000000000ull;
             r.m_downloaded = 6000000000ull;
             r.m_downloadedFromPeers = 1000000000ull;
             r.m_uploadedFast = 11;
             r.m_downloadedFast = 12;
             r.m_downloadedLocal = 13;
             r.m_uploadedLocal = 14;
             r.m_startTime = 100;
             // A completion time splits the run in two: td is 400 - 100 = 300 and ts is 1000 - 400
             // = 600.
             r.m_completionTime = 400;
             r.m_endTime = 1000;
         },
         "bg,1,bj,1,nbj,3,bn,1,upnp,2,dev,IGD,dn,6000000000,dnp2p,1000000000,dnd,5000000000,dnb,13,dni,12,"
         "up,5000000000,upi,11,upb,14,bad,0,td,300,ts,600,ti," + k_hash},
        {"not completed",
         [](CReportParameter& r) {
             r.m_startTime = 100;
             // Without a completion time the whole run counts as download time, 250 - 100 = 150,
             // and ts stays 0.
             r.m_endTime = 250;
         },
         "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,," + zeros + "bad,0,td,150,ts,0,ti," + k_hash},
    };
    for (const Case& c : cases) {
        CReportParameter report = Report();
        c.fill(report);
        EXPECT_EQ(report.BuildText(), c.text) << c.name;
    }
}

TEST(ReportParameter, ResetKeepsTheIdentityAndTheTexts)
{
    CReportParameter report = Report();
    report.SetIdentity("TQDL", "1.2.3", "deDE");
    report.m_background = 1;
    report.m_device = "IGD";
    report.m_localDiscovery = 1;
    report.m_localPeerCount = 4;
    report.m_behindNat = 0;
    report.m_upnp = 2;
    report.m_downloaded = 9;
    report.m_uploadedLocal = 9;
    report.m_badData.rechecks = 2;
    report.m_startTime = report.m_completionTime = report.m_endTime = 5;
    // Keeps the background flag, the device, the info hash and the identity. The counters, times
    // and network findings return to their values after construction, so bn and upnp read -1 again
    // and not 0.
    report.Reset();
    EXPECT_EQ(report.m_enabled, 1);
    EXPECT_EQ(report.m_productCode, "TQDL");
    EXPECT_EQ(report.m_locale, "deDE");
    EXPECT_EQ(report.BuildText(),
              "bg,1,bj,0,nbj,0,bn,-1,upnp,-1,dev,IGD,dn,0,dnp2p,0,dnd,0,dnb,0,dni,0,up,0,upi,0,upb,0,bad,0,"
              "td,0,ts,0,ti," + k_hash);
}

class ReportSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tracker::Internal::ResetTrackerStats();
        ASSERT_TRUE(m_nginx.Start(m_root.Folder(), "    location = /announce { return 200 \"d5:peers0:e\"; }\n"))
            << m_nginx.ErrorLog();
        // Two regions get different paths on one server, so the path of a request tells which
        // region's address was used.
        Tracker::SetRegionAnnounceURL(Tracker::k_regionUS, m_nginx.Url("/announce").c_str());
        Tracker::SetRegionAnnounceURL(Tracker::k_regionEU, m_nginx.Url("/eu").c_str());
    }
    void TearDown() override { Tracker::Internal::ResetTrackerStats(); }

    // The URIs asked for, with every request answered so far logged (after
    // its first `lines` lines came).
    std::vector<std::string> Requests(std::size_t lines = 0)
    {
        EXPECT_TRUE(m_nginx.Settle(lines)) << m_nginx.AccessLogNow();
        std::vector<std::string> uris;
        for (const std::string& line : SplitLines(m_nginx.AccessLogNow())) {
            // Only GET lines that begin with a number are taken, and the captured part is the URI
            // with its query.
            std::smatch m;
            if (std::regex_search(line, m, std::regex("^\\d+ GET (\\S+) ")))
                uris.push_back(m[1]);
        }
        return uris;
    }

    // Declared before the server, so it is destroyed after it and the folder outlives the server
    // started in it.
    Tarvolin::Test::TempFolder m_root{"tarvolin-report-"};
    Tarvolin::Test::NginxServer m_nginx;
};

TEST_F(ReportSend, GoesOutThroughTheBeaconUnderItsOwnIdentity)
{
    SetTrackerStatsApp("PEXA");
    SetTrackerStatsVersion("77");
    SetTrackerStatsLanguage("deDE");
    // The beacon's language deDE selects the EU address. The report's enUS must switch to the US
    // one for the send and then back.
    ASSERT_EQ(GetTrackerAnnounceURL(), m_nginx.Url("/eu"));

    CReportParameter report = Report();
    report.SetIdentity("TQDL", "2.2", "enUS");
    report.m_downloaded = 1000;
    report.m_downloadedFromPeers = 400;
    // The space is escaped twice on its way out: %20 in the report's text, then %2520 in the
    // request.
    report.m_device = "My Router";
    report.m_startTime = 10;
    report.m_endTime = 70;
    report.Send();

    // One send makes two requests, started and then stopped, so the log is read only after two
    // lines have come.
    const auto uris = Requests(2);
    ASSERT_EQ(uris.size(), 2u) << m_nginx.AccessLogNow();
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(uris[0].rfind("/announce?info_hash=RTDIORAEHKGVSVRBQZLH&peer_id=", 0), 0u) << uris[0];
    // The statistics text, its '%' escaped once more by the beacon.
    const std::string stats = "&event=started&stats=app=TQDL,ver=2.2,lang=enUS,msg=bg,0,bj,0,nbj,0,bn,-1,upnp,-1,"
                              "dev,My%2520Router,dn,1000,dnp2p,400,dnd,600,dnb,0,dni,0,up,0,upi,0,upb,0,bad,0,"
                              "td,60,ts,0,ti," + k_hash;
    EXPECT_NE(uris[0].find(stats), std::string::npos) << uris[0];
    EXPECT_NE(uris[1].find("&event=stopped"), std::string::npos) << uris[1];

    // The beacon's own texts, and its address by its language, are back.
    EXPECT_EQ(GetTrackerStatsApp(), "PEXA");
    EXPECT_EQ(GetTrackerStatsVersion(), "77");
    EXPECT_EQ(GetTrackerStatsLanguage(), "deDE");
    EXPECT_EQ(GetTrackerAnnounceURL(), m_nginx.Url("/eu"));
}

TEST_F(ReportSend, NeverWithoutIdentityOrStartTime)
{
    CReportParameter report = Report();
    report.m_startTime = 10;
    report.Send();  // no identity
    report.SetIdentity("TQDL", "2.2", "enUS");
    report.m_startTime = 0;
    report.Send();  // the engine never ran
    // A locale outside the region table has no address: nothing goes out.
    report.SetIdentity("TQDL", "2.2", "xxYY");
    report.m_startTime = 10;
    report.Send();
    EXPECT_TRUE(Requests().empty()) << m_nginx.AccessLogNow();
    report.SetIdentity("TQDL", "2.2", "enUS");
    // The same report with a known locale does go out, which shows that the refusals above came
    // from their conditions and not from the server or the fixture.
    report.Send();
    EXPECT_EQ(Requests(2).size(), 2u);
}

} // namespace
} // namespace Tarvolin::Downloader
