// HTTP direct piece download over the real storage, piece storage wrapper
// and piece picker, against nginx on 127.0.0.1: piece files and chunk files
// read by range (answered 206 by nginx), a location answering 403, altered
// data with the wrapper's bans, the cookie and the random query in nginx's
// access log, bodies longer and shorter than their piece, the rotation
// between servers, and callbacks that outlive the downloader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/HttpDirectDownloader.h"
#include "Downloader/Source/Tests/TrackerTestSupport.h"
#include "System/Net/Tests/NetTestSupport.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader {
namespace {

// Being an initialiser at namespace scope, this runs before main reaches RUN_ALL_TESTS, which is
// when gtest needs its environments registered. Gtest takes ownership of the object, so nothing
// here deletes it; the pointer only gives the call a place to be made.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Tarvolin::Test::MainQueueEnvironment);

using TestHelp::HttpDirectRig;
using TestHelp::PatternBytes;
using TestHelp::PrivateLogFolder;
using TestHelp::Server;
using TestHelp::SplitLines;
using TestHelp::StandInEngine;
using Tarvolin::Test::NginxServer;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::SocatServer;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// The limit for waits that end on a condition, not an expected duration. The waits of 50 to 300 ms
// whose condition is always false work the other way round: they give the downloader time to do
// something it must not do.
constexpr int kDownloadLimitMs = 30000;

// The ban clock of the wrapper, set by hand.
class BanClockScope {
public:
    // The time is stored before the hook goes in, so the first read through it already gives the
    // start value.
    explicit BanClockScope(std::uint32_t start) { s_now = start; SetBanClock(&Now); }
    // Takes the hook out again, so that a wrapper in a later test does not go on reading the
    // hand-set time.
    ~BanClockScope() { SetBanClock(nullptr); }
    void Advance(std::uint32_t ms) { s_now += ms; }

private:
    // The hook is a plain function pointer and can carry no object, so the time it reads has to be
    // static too. Two scopes alive at once would share one clock.
    static std::uint32_t Now() { return s_now.load(); }
    // Atomic, so that Advance on the test's thread and a read on another thread do not race.
    static inline std::atomic<std::uint32_t> s_now{0};
};

// The request URIs of an access log whose lines begin with the connection,
// method and URI (the test servers' format).
std::vector<std::string> RequestedURIs(const std::string& log)
{
    std::vector<std::string> uris;
    for (const std::string& line : SplitLines(log)) {
        std::smatch m;
        // A line such as "7 GET /d/2?abc 200" yields "/d/2?abc": the query stays part of the URI,
        // and lines of another form or method are passed over.
        if (std::regex_search(line, m, std::regex("^\\d+ GET (\\S+) ")))
            uris.push_back(m[1]);
    }
    return uris;
}

// The declaration order of the members matters. The two paths are built from m_folder by their
// initialisers, so it has to stay first, and being first it is also destroyed last. Rigs are
// locals of the test bodies, so they are gone before the engine that was handed to them.
class HttpDirectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The paths exist since construction, but the directories are made only here. A fatal
        // failure in SetUp makes gtest skip the test body, so no test runs without its folder.
        ASSERT_FALSE(m_folder.Folder().empty());
        std::filesystem::create_directories(m_logs);
        std::filesystem::create_directories(m_served);
    }
    // The stop wait is set for the whole process, so it is reset after every test, including one
    // that left early through a failed ASSERT.
    void TearDown() override { Internal::SetHttpDirectStopWait(0); }

    // Every piece of the data as a file of its own, named by its number.
    void ServePieceFiles(const std::string& folder, const std::string& data, std::uint32_t pieceLength)
    {
        std::filesystem::create_directories(folder);
        // substr stops at the end of the data, so the last file is simply shorter: 5 * 16384 +
        // 1000 bytes give files 0 to 4 of 16384 bytes and file 5 of 1000. A failed write leaves
        // only this helper, with the failure recorded; the calling test goes on.
        for (std::size_t at = 0, piece = 0; at < data.size(); at += pieceLength, ++piece)
            ASSERT_TRUE(WriteFile(folder + "/" + std::to_string(piece), data.substr(at, pieceLength)));
    }

    // Builds the rig in the fixture's download folder and switches the downloader on, so a test
    // that needs it off must do that before the first tick. The check of ok is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<HttpDirectRig> MakeRig(const std::string& data, HttpDirectRig::Options options)
    {
        auto rig = std::make_unique<HttpDirectRig>(m_folder.Path("download"), data, options, m_engine);
        EXPECT_TRUE(rig->ok);
        rig->direct->SetEnabled(true);
        return rig;
    }

    // The URIs nginx was asked for, with every request answered so far
    // logged (after its first `lines` lines came).
    std::vector<std::string> SettledURIs(std::size_t lines = 0)
    {
        // The log is read only after Settle, since a request can be answered before its line is
        // written. A caller that knows how many requests to expect passes that number, so that a
        // late line is not mistaken for a missing request.
        EXPECT_TRUE(m_nginx.Settle(lines)) << m_nginx.AccessLogNow();
        return RequestedURIs(m_nginx.AccessLogNow());
    }

    TempFolder m_folder{"tarvolin-httpdirect-"};
    std::string m_logs = m_folder.Path("logs");
    std::string m_served = m_folder.Path("served");
    PrivateLogFolder m_log{m_logs};
    StandInEngine m_engine;
    NginxServer m_nginx;
};

// Checks the arithmetic alone: MakeRequest is called directly and nothing is downloaded. When a
// file holds a single piece (chunk length equal to the piece length, or zero), the URL ends in the
// piece number and both bounds are -1. A server URL gives the same result with and without its
// final slash.
TEST_F(HttpDirectTest, RequestsForPieceFilesAndChunkFiles)
{
    struct Case {
        std::uint32_t pieceLength;
        std::int64_t chunkLength;
        std::int64_t totalLength;
        std::string server;
        std::int32_t piece;
        std::string url;
        std::int64_t first;
        std::int64_t last;
    };
    // One piece in bytes. With 16 pieces a file, piece 37 lies in file 37 / 16 = 2 at index 37 %
    // 16 = 5, so it spans 5k to 6k - 1; both bounds are inclusive, as in an HTTP range. With the
    // data 1000 bytes short, piece 39 starts at 7k = 1835008 and ends at 2096151.
    constexpr std::int64_t k = 262144;
    const std::vector<Case> cases = {
        // Piece 37 is the sixth piece of chunk file 2 (16 pieces a file).
        {262144, 4194304, 40 * k, "http://s/c", 37, "http://s/c/2", 5 * k, 6 * k - 1},
        {262144, 4194304, 40 * k, "http://s/c/", 37, "http://s/c/2", 5 * k, 6 * k - 1},
        {262144, 4194304, 40 * k, "http://s/c/", 0, "http://s/c/0", 0, k - 1},
        {262144, 4194304, 40 * k, "http://s/c/", 15, "http://s/c/0", 15 * k, 16 * k - 1},
        {262144, 4194304, 40 * k, "http://s/c/", 16, "http://s/c/1", 0, k - 1},
        // The last piece is shorter.
        {262144, 4194304, 40 * k - 1000, "http://s/c/", 39, "http://s/c/2", 7 * k, 8 * k - 1000 - 1},
        {16384, 16384, 40 * 16384, "http://s/d", 37, "http://s/d/37", -1, -1},
        {16384, 16384, 40 * 16384, "http://s/d/", 37, "http://s/d/37", -1, -1},
        {16384, 0, 40 * 16384, "http://s/d/", 0, "http://s/d/0", -1, -1},
    };
    for (const Case& c : cases) {
        HttpDirectRig::Options options;
        options.pieceLength = c.pieceLength;
        options.chunkLength = c.chunkLength;
        // A folder for each case, so that no rig starts with the files of the one before it.
        TempFolder folder("tarvolin-request-");
        HttpDirectRig rig(folder.Folder(), std::string(static_cast<std::size_t>(c.totalLength), 'r'), options,
                          m_engine);
        ASSERT_TRUE(rig.ok);
        std::string url;
        std::int64_t first = 0;
        std::int64_t last = 0;
        rig.direct->MakeRequest(c.piece, c.server, &url, &first, &last);
        EXPECT_EQ(url, c.url) << c.server << " " << c.piece;
        EXPECT_EQ(first, c.first) << c.server << " " << c.piece;
        EXPECT_EQ(last, c.last) << c.server << " " << c.piece;
    }
    // The rigs of the loop are destroyed by now while the engine lives on in the fixture, so it
    // must not keep a pointer to the last downloader.
    m_engine.direct = nullptr;

    // The random query: a permutation of the 36 characters.
    const std::string query = HttpDirectDownloader::RandomQuery();
    // The question mark and the 36 characters after it. Sorting both strings before comparing them
    // shows that every character occurs as often as in the alphabet, whatever the order.
    ASSERT_EQ(query.size(), 37u);
    EXPECT_EQ(query[0], '?');
    std::string sorted = query.substr(1);
    std::sort(sorted.begin(), sorted.end());
    std::string alphabet = k_randomQueryCharacters;
    std::sort(alphabet.begin(), alphabet.end());
    EXPECT_EQ(sorted, alphabet);
    // Two calls in a row must give different orders; a match by chance among so many orders is
    // negligible.
    EXPECT_NE(HttpDirectDownloader::RandomQuery(), HttpDirectDownloader::RandomQuery());
}

TEST_F(HttpDirectTest, PieceFilesFromNginx)
{
    // 82920 bytes make six pieces, the last of 1000 bytes. The byte totals checked below therefore
    // come out right only if the short piece is counted by its real length.
    const std::string data = PatternBytes(5 * 16384 + 1000, 21);
    ServePieceFiles(m_served + "/d", data, 16384);
    ASSERT_TRUE(m_nginx.Start(m_served)) << m_nginx.ErrorLog();
    // In this mode the bytes are counted in fastDownloadRate as well as in downloadRate. The chunk
    // file test leaves the mode alone and expects the fast counter to stay at zero.
    m_engine.mode = k_modeFast;
    HttpDirectRig::Options options;
    options.servers = {Server(m_nginx.Url("/d/"))};
    auto rig = MakeRig(data, options);
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));
    rig->direct->Tick();

    EXPECT_EQ(rig->direct->GetTotalBytes(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(rig->direct->GetDownloaded(), data.size());
    EXPECT_EQ(rig->downloadRate.GetTotal(), data.size());
    EXPECT_EQ(rig->fastDownloadRate.GetTotal(), data.size());
    EXPECT_EQ(rig->progress->GetBytesDone(), static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(rig->picker->IsComplete());
    EXPECT_EQ(rig->direct->GetCurrentServer(), m_nginx.Url("/d/"));
    EXPECT_EQ(rig->direct->GetAddressText(), m_nginx.Url("/d/"));
    for (int piece = 0; piece < 6; ++piece)
        EXPECT_TRUE(m_engine.LoggedToSession("http piece: " + std::to_string(piece))) << piece;
    EXPECT_EQ(ReadFile(rig->torrent.Path("data.bin")), data);
    std::vector<std::string> uris = SettledURIs(6);
    // The order in which the pieces are picked is not part of the test, so the URIs are sorted;
    // with one-digit names that is also the order of the pieces.
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ(uris, (std::vector<std::string>{"/d/0", "/d/1", "/d/2", "/d/3", "/d/4", "/d/5"}));
    // -1 means that no piece is being fetched.
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);
    // Nothing is left: no more requests.
    rig->TickUntil([] { return false; }, 100);
    EXPECT_EQ(SettledURIs().size(), 6u);
}

TEST_F(HttpDirectTest, PieceThirtySevenFromChunkFileTwoByRange)
{
    constexpr std::uint32_t pieceLength = 262144;
    // 10485760 bytes, that is two and a half chunk files: files 0 and 1 of 4194304 bytes and file
    // 2 with the remaining eight pieces, 32 to 39.
    const std::string data = PatternBytes(40 * std::size_t(pieceLength), 37);
    std::filesystem::create_directories(m_served + "/c");
    for (std::size_t file = 0; file * 4194304 < data.size(); ++file)
        ASSERT_TRUE(WriteFile(m_served + "/c/" + std::to_string(file), data.substr(file * 4194304, 4194304)));
    ASSERT_TRUE(m_nginx.Start(m_served)) << m_nginx.ErrorLog();
    HttpDirectRig::Options options;
    options.pieceLength = pieceLength;
    options.chunkLength = 4194304;
    options.servers = {Server(m_nginx.Url("/c"))};
    // All pieces but one are already present, so piece 37 is the only one left to pick and exactly
    // one request can be expected.
    for (std::uint32_t piece = 0; piece < 40; ++piece)
        if (piece != 37)
            options.present.push_back(piece);
    auto rig = MakeRig(data, options);
    ASSERT_FALSE(rig->wrapper.HavePiece(37));
    ASSERT_TRUE(rig->wrapper.HavePiece(36));
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));
    EXPECT_EQ(rig->fastDownloadRate.GetTotal(), 0u);
    EXPECT_TRUE(m_nginx.Settle(1)) << m_nginx.AccessLogNow();
    const std::string log = m_nginx.AccessLogNow();
    const auto lines = SplitLines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    // 5 * 262144 = 1310720 is the first byte and 6 * 262144 - 1 = 1572863 the last. The 206 shows
    // that nginx honoured the range, and the URI directly before it shows that a first request
    // carries no random query.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" GET /c/2 206 \"bytes=1310720-1572863\"$"))) << lines[0];
    EXPECT_TRUE(m_engine.LoggedToSession("http piece: 37"));
}

TEST_F(HttpDirectTest, AForbiddenAnswerEndsTheHttpDownload)
{
    const std::string data = PatternBytes(4 * 16384, 5);
    ASSERT_TRUE(m_nginx.Start(m_served, "    location /forbidden/ { return 403; }\n")) << m_nginx.ErrorLog();
    HttpDirectRig::Options options;
    options.servers = {Server(m_nginx.Url("/forbidden/"))};
    auto rig = MakeRig(data, options);
    ASSERT_TRUE(rig->TickUntil([&] { return rig->direct->IsForbidden(); }, kDownloadLimitMs));
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);
    // The refusal has to outlast a new server list. Had the downloader gone on with /elsewhere/,
    // the log would show a second request after these 300 ms of ticks.
    rig->direct->SetServers({Server(m_nginx.Url("/elsewhere/"))});
    rig->TickUntil([] { return false; }, 300);
    EXPECT_EQ(SettledURIs(1).size(), 1u);
    EXPECT_TRUE(rig->direct->IsForbidden());
    EXPECT_EQ(rig->direct->GetTotalBytes(), 0);
}

TEST_F(HttpDirectTest, AlteredDataIsBannedAndAskedForAgainWithTheRandomQueryAndTheCookie)
{
    BanClockScope clock(1000);
    const std::string data = PatternBytes(4 * 16384, 9);
    ServePieceFiles(m_served + "/d", data, 16384);
    std::string altered = data.substr(2 * 16384, 16384);
    // XOR with a value other than zero always changes the byte. The length stays right, so the
    // copy passes as a complete body and only the hash check can reject it.
    altered[100] ^= 0x5A;
    ASSERT_TRUE(WriteFile(m_served + "/d/2", altered));
    const std::string cookies = m_folder.Path("cookies.log");
    // nginx accepts log_format only at its http level, so it is passed apart from the access_log
    // line that uses it. The quotes around the cookie let the test match its whole value.
    ASSERT_TRUE(m_nginx.Start(m_served, "    access_log " + cookies + " cookies;\n",
                              "  log_format cookies '$request_uri \"$http_cookie\"';\n"))
        << m_nginx.ErrorLog();
    // Set before the rig exists, because the check below wants the cookie on every logged request,
    // the first included.
    m_engine.config.m_cookieName = "session";
    m_engine.config.m_cookieValue = "abc123";
    HttpDirectRig::Options options;
    options.servers = {Server(m_nginx.Url("/d/"))};
    auto rig = MakeRig(data, options);

    // The first bad copy: asked for again at once, with the random query; the
    // same bad copy again: banned.
    ASSERT_TRUE(rig->TickUntil([&] { return rig->wrapper.GetHttpFailures(2) == 1; }, kDownloadLimitMs));
    EXPECT_TRUE(rig->wrapper.HasFailedHash(2));
    EXPECT_FALSE(rig->wrapper.IsHttpAllowed(2));
    rig->TickUntil([&] { return rig->wrapper.HavePiece(0) && rig->wrapper.HavePiece(1) && rig->wrapper.HavePiece(3); },
                   kDownloadLimitMs);
    // Pieces 0, 1 and 3 have had their turn and piece 2 is banned, so these 200 ms must pass
    // without any request being started.
    rig->TickUntil([] { return false; }, 200);
    EXPECT_FALSE(rig->wrapper.HavePiece(2));
    EXPECT_FALSE(m_engine.LoggedToSession("http piece: 2"));
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);

    // The ban runs out; the good copy comes, again with a query of its own.
    ASSERT_TRUE(WriteFile(m_served + "/d/2", data.substr(2 * 16384, 16384)));
    // Jumps an hour and one millisecond ahead, so the ban is over without the test waiting for it.
    // The good file is in place before the jump; the next fetch could otherwise get the altered
    // copy again and renew the ban.
    clock.Advance(3600001);
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));
    EXPECT_TRUE(m_engine.LoggedToSession("http piece: 2"));

    // nginx writes a request's line as it finalises the request, which can
    // be just after the answer was read: wait for the third line of piece 2.
    const auto piecesTwo = [&] {
        std::size_t count = 0;
        // rfind with position 0 tests for a prefix, so requests with and without a query both
        // count. No other URI here begins with /d/2, as the pieces are 0 to 3.
        for (const std::string& line : SplitLines(ReadFile(cookies)))
            count += line.rfind("/d/2", 0) == 0 ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(Tarvolin::Test::WaitUntil([&] { return piecesTwo() >= 3; }, kDownloadLimitMs));
    std::vector<std::string> pieceTwo;
    for (const std::string& line : SplitLines(ReadFile(cookies))) {
        EXPECT_NE(line.find("\"session=abc123\""), std::string::npos) << line;
        if (line.rfind("/d/2", 0) == 0)
            pieceTwo.push_back(line.substr(0, line.find(' ')));
    }
    // One plain request, one repeated at once with a query after the bad copy, and one with a new
    // query after the ban. A fourth would mean that the ban did not hold.
    ASSERT_EQ(pieceTwo.size(), 3u);
    EXPECT_EQ(pieceTwo[0], "/d/2");
    std::string alphabet = k_randomQueryCharacters;
    std::sort(alphabet.begin(), alphabet.end());
    for (std::size_t i = 1; i < 3; ++i) {
        // "/d/2" takes 4 characters, then come the question mark at index 4 and the 36 shuffled
        // characters from index 5 on.
        ASSERT_EQ(pieceTwo[i].size(), 4u + 37u) << pieceTwo[i];
        EXPECT_EQ(pieceTwo[i][4], '?');
        std::string sorted = pieceTwo[i].substr(5);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, alphabet) << pieceTwo[i];
    }
    EXPECT_NE(pieceTwo[1], pieceTwo[2]);
}

TEST_F(HttpDirectTest, BodiesLongerOrShorterThanThePieceAreFailedDownloads)
{
    const std::string data = PatternBytes(2 * 16384, 13);
    std::filesystem::create_directories(m_served + "/d");
    // The first 16384 bytes are correct, so a downloader that merely cut off the ten extra bytes
    // would accept this piece and the test would fail.
    ASSERT_TRUE(WriteFile(m_served + "/d/0", data.substr(0, 16384) + "0123456789"));
    ASSERT_TRUE(WriteFile(m_served + "/d/1", data.substr(16384, 100)));
    ASSERT_TRUE(m_nginx.Start(m_served)) << m_nginx.ErrorLog();
    HttpDirectRig::Options options;
    options.servers = {Server(m_nginx.Url("/d/"))};
    auto rig = MakeRig(data, options);
    // Compares the whole URI, so a request with a query would not count: the repeats after a wrong
    // length are expected to go out plain. Reading the log unsettled does no harm, since a late
    // line only makes the wait last longer.
    auto requestsOf = [&](const std::string& uri) {
        const auto uris = RequestedURIs(m_nginx.AccessLogNow());
        return std::count(uris.begin(), uris.end(), uri);
    };
    ASSERT_TRUE(rig->TickUntil([&] { return requestsOf("/d/0") >= 2 && requestsOf("/d/1") >= 2; },
                               kDownloadLimitMs));
    // Neither reached the wrapper: no check failed, nothing banned.
    for (std::uint32_t piece = 0; piece < 2; ++piece) {
        EXPECT_FALSE(rig->wrapper.HavePiece(piece)) << piece;
        EXPECT_EQ(rig->wrapper.GetHashFailures(piece), 0) << piece;
        EXPECT_TRUE(rig->wrapper.IsHttpAllowed(piece)) << piece;
    }
    EXPECT_EQ(rig->direct->GetTotalBytes(), 0);
    // The same rig must now finish with the corrected files, without any clock being moved,
    // because neither piece was banned.
    ASSERT_TRUE(WriteFile(m_served + "/d/0", data.substr(0, 16384)));
    ASSERT_TRUE(WriteFile(m_served + "/d/1", data.substr(16384)));
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));
}

TEST_F(HttpDirectTest, ServersRotateAfterFourMillionBytes)
{
    // Four pieces of this size make exactly the 4,000,000 bytes after which the server changes, so
    // the eight pieces form two runs.
    constexpr std::uint32_t pieceLength = 1000000;
    const std::string data = PatternBytes(8 * std::size_t(pieceLength), 17);
    ServePieceFiles(m_served + "/d", data, pieceLength);
    // Both locations serve the same files. The prefix of the URI is then the only trace of which
    // server entry was used.
    ASSERT_TRUE(m_nginx.Start(m_served, "    location /a/ { alias " + m_served + "/d/; }\n"
                                        "    location /b/ { alias " + m_served + "/d/; }\n"))
        << m_nginx.ErrorLog();
    HttpDirectRig::Options options;
    options.pieceLength = pieceLength;
    options.servers = {Server(m_nginx.Url("/a/")), Server(m_nginx.Url("/b/"))};
    auto rig = MakeRig(data, options);
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));
    // Kept in the order of the log, unlike in the other tests, since the runs are what is checked.
    // i / 4 * 4 rounds down to the start of a run: requests 4 to 7 are each compared with request
    // 4, by "/a/" or "/b/".
    const auto uris = SettledURIs(8);
    ASSERT_EQ(uris.size(), 8u);
    // Each run of four pieces (4,000,000 bytes) stays with one server.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(uris[i].substr(0, 3), uris[i / 4 * 4].substr(0, 3)) << i;
}

TEST_F(HttpDirectTest, NoServerHoldsThePiece)
{
    const std::string data = PatternBytes(4 * 16384, 3);
    ServePieceFiles(m_served + "/d", data, 16384);
    ASSERT_TRUE(m_nginx.Start(m_served)) << m_nginx.ErrorLog();
    HttpDirectRig::Options options;
    // The entry covers pieces 10 to 20 only, while the data has pieces 0 to 3. The files
    // themselves are there, so it is the range alone that keeps the downloader from asking.
    options.servers = {Server(m_nginx.Url("/d/"), 10, 20)};
    auto rig = MakeRig(data, options);
    rig->TickUntil([] { return false; }, 200);
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);
    EXPECT_TRUE(SettledURIs().empty());
    // A server list that covers the pieces (as a tracker may send) is used
    // from the next tick on.
    rig->direct->SetServers({Server(m_nginx.Url("/d/"), 0, 1), Server(m_nginx.Url("/d/"), 2, 3)});
    // Both bounds of an entry count as covered: pieces 1 and 3 are the upper ends of their
    // entries, and the download could not finish without them.
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));
}

TEST_F(HttpDirectTest, OnlyHttpAndHttpsServersAreUsed)
{
    const std::vector<ServerEntry> offered = {
        Server("file:///etc/hostname"), Server("ftp://x.example/"), Server("gopher://x.example/"),
        Server(""), Server("http://"), Server("/local/path/"), Server("HTTP://ok.example/"),
        Server("https://ok.example/"),
    };
    HttpDirectRig::Options options;
    options.servers = offered;
    auto rig = MakeRig(PatternBytes(4 * 16384, 3), options);
    auto urls = [&] {
        std::vector<std::string> list;
        for (const ServerEntry& server : rig->direct->GetServers())
            list.push_back(server.url);
        return list;
    };
    EXPECT_EQ(urls(), (std::vector<std::string>{"HTTP://ok.example/", "https://ok.example/"}));
    rig->direct->SetServers({Server("file:///etc/passwd"), Server("http://ok.example/")});
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://ok.example/"}));
    // A list in which no entry passes still replaces the former one, which leaves no server at
    // all, and the ticks that follow must start nothing.
    rig->direct->SetServers({Server("file:///etc/passwd")});
    EXPECT_TRUE(urls().empty());
    rig->TickUntil([] { return false; }, 50);
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);
}

TEST_F(HttpDirectTest, CeilingThresholdAndThrottle)
{
    // Default options name no server, so nothing is downloaded here and only the setters act on
    // the values.
    auto rig = MakeRig(PatternBytes(4 * 16384, 3), {});
    HttpDirectDownloader& d = *rig->direct;
    // One call and the state expected after it. Only SetThreshold returns something, so the other
    // steps expect the answer 0 that the loop starts with.
    struct Step {
        const char* what;
        std::uint32_t value;
        std::uint32_t threshold;
        std::uint32_t ceiling;
        bool throttled;
        std::uint32_t answer;
    };
    // The steps share one downloader, so each row builds on those above it and they cannot be
    // reordered. A ceiling of 8001 pulls the threshold down from 20000; throttling halves both to
    // 4000, the remainder dropped. Ending the throttle brings back the ceiling of 8001 but leaves
    // the threshold at 4000 until it is set again, when 30000 is cut to 8001.
    const std::vector<Step> steps = {
        {"throttle", 1, 5000, k_noCeiling, false, 0},  // no ceiling yet: nothing
        {"threshold", 9000, 9000, k_noCeiling, false, 9000},
        {"ceiling", 20000, 9000, 20000, false, 0},
        {"threshold", 30000, 20000, 20000, false, 20000},
        {"ceiling", 8001, 8001, 8001, false, 0},
        {"threshold", 30000, 8001, 8001, false, 8001},
        {"throttle", 1, 4000, 4000, true, 0},
        {"throttle", 1, 4000, 4000, true, 0},          // already throttled
        {"ceiling", 100000, 4000, 4000, true, 0},      // ignored while throttled
        {"threshold", 30000, 4000, 4000, true, 4000},
        {"throttle", 0, 4000, 8001, false, 0},
        {"threshold", 30000, 8001, 8001, false, 8001},
        {"throttle", 0, 8001, 8001, false, 0},         // not throttled: nothing
    };
    for (const Step& s : steps) {
        std::uint32_t answer = 0;
        if (std::string(s.what) == "throttle")
            d.SetThrottled(s.value != 0);
        else if (std::string(s.what) == "ceiling")
            d.SetCeiling(s.value);
        else
            answer = d.SetThreshold(s.value);
        EXPECT_EQ(d.GetThreshold(), s.threshold) << s.what << " " << s.value;
        EXPECT_EQ(d.GetCeiling(), s.ceiling) << s.what << " " << s.value;
        EXPECT_EQ(d.IsThrottled(), s.throttled) << s.what << " " << s.value;
        EXPECT_EQ(answer, s.answer) << s.what << " " << s.value;
    }
}

TEST_F(HttpDirectTest, TheTickStartsOnlyWhenEnabledSlowAndWanted)
{
    const std::string data = PatternBytes(4 * 16384, 3);
    ServePieceFiles(m_served + "/d", data, 16384);
    ASSERT_TRUE(m_nginx.Start(m_served)) << m_nginx.ErrorLog();
    HttpDirectRig::Options options;
    options.servers = {Server(m_nginx.Url("/d/"))};
    options.threshold = 5000;
    auto rig = MakeRig(data, options);
    // MakeRig has switched it on, but no tick has run in between, so no request can have started.
    rig->direct->SetEnabled(false);
    rig->TickUntil([] { return false; }, 100);
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);
    rig->direct->SetEnabled(true);
    m_engine.downloadRate.store(5000);  // not below the threshold
    rig->TickUntil([] { return false; }, 100);
    EXPECT_EQ(rig->direct->GetCurrentPiece(), -1);
    EXPECT_TRUE(SettledURIs().empty());
    // The comparison is strict: a rate of 5000 does not count as slow against a threshold of 5000,
    // and 4999 does.
    m_engine.downloadRate.store(4999);
    ASSERT_TRUE(rig->TickUntil([&] { return rig->HasAll(); }, kDownloadLimitMs));

    // With everything present nothing is asked for.
    HttpDirectRig::Options complete = options;
    // Only the present pieces differ from the first rig, so a request from this one could have no
    // other cause.
    complete.present = {0, 1, 2, 3};
    HttpDirectRig full(m_folder.Path("full"), data, complete, m_engine);
    ASSERT_TRUE(full.ok);
    full.direct->SetEnabled(true);
    full.TickUntil([] { return false; }, 100);
    // The four lines are those of the first rig; the complete one has added none.
    EXPECT_EQ(SettledURIs(4).size(), 4u);
}

TEST_F(HttpDirectTest, CallbacksOutlivingTheDownloaderFindItStopped)
{
    // It records what it receives and sends no answer, which keeps the request open for as long as
    // the test needs.
    SocatServer silent;
    const std::string file = m_folder.Path("request.bin");
    ASSERT_TRUE(silent.StartRecorder(file)) << silent.Output();
    HttpDirectRig::Options options;
    options.servers = {Server(silent.Url("/d/"))};
    auto rig = MakeRig(PatternBytes(4 * 16384, 3), options);
    // The empty line ends an HTTP request, so from here on it is fully sent and the downloader is
    // waiting for an answer.
    ASSERT_TRUE(rig->TickUntil([&] { return ReadFile(file).find("\r\n\r\n") != std::string::npos; },
                               kDownloadLimitMs));
    EXPECT_EQ(rig->direct->GetActiveCallbacks(), 1);
    // A reference of the test's own, so that the shared state can still be read once the
    // downloader is gone.
    const std::shared_ptr<HttpDirectShared> shared = rig->direct->GetShared();

    Internal::SetHttpDirectStopWait(200);
    // Cleared before the reset, so that the engine has no pointer to a downloader being destroyed.
    m_engine.direct = nullptr;
    const auto before = std::chrono::steady_clock::now();
    rig->direct.reset();
    const auto waited = std::chrono::steady_clock::now() - before;
    // The destructor has to wait for the open callback first. The bound is a little under 200 ms
    // to allow for the rounding of timers.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    // The stop wait of 200 ms with room for a loaded machine, far below the
    // request's own minute.
    EXPECT_LT(waited, std::chrono::milliseconds(200 + 25000)) << "the stop wait, not the request's end";
    // The wait ended without the callback ending, which is the very situation this test is about.
    EXPECT_EQ(shared->activeCallbacks.load(), 1);
    // The server goes; the request fails and its callback ends against the
    // stopped state, not freed memory.
    silent.Stop();
    // No rig ticks any more, so the main queue is pumped directly until the callback has finished.
    ASSERT_TRUE(Tarvolin::Test::MainQueue::Instance().PumpUntil([&] { return shared->activeCallbacks.load() == 0; },
                                                                 kDownloadLimitMs));
    EXPECT_TRUE(shared->stopping);
    EXPECT_EQ(shared->currentPiece, -1);
    EXPECT_FALSE(shared->pieceReady);
}

} // namespace
} // namespace Tarvolin::Downloader
