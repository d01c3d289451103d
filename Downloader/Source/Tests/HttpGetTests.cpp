// The HTTP/1.0 GET client: the response parser fed directly (every way of
// splitting a response between data events), URL splitting, and whole
// requests against nginx and canned byte streams that socat serves on the
// loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/Glue/Http-get/HttpGet.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "TestSupport/TestServers.h"

namespace {

using namespace Tarvolin::Downloader;
using namespace Tarvolin::Downloader::TestHelp;
using Tarvolin::Test::NginxServer;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::SocatServer;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// ---- what a request reports -----------------------------------------------------------------

struct Report {
    // Zero is none of the events the tests look for, so a default Report stands for "nothing was
    // reported".
    std::int32_t event = 0;
    std::int32_t status = 0;
    // Kept apart from body, which is empty both for a null pointer and for data of no length.
    bool hasData = false;
    std::string body;
    // The size as it was reported. It can be the failed marker, which is not a length, so it may
    // differ from body.size().
    std::uint32_t size = 0;
};

// Every event of every request, by user value.
class Reports {
public:
    // HttpGet takes a plain function pointer, which cannot carry an object, so the callback finds
    // its collector here. It lives as long as the process and keeps the reports of every test.
    static Reports& Instance()
    {
        static Reports s_reports;
        return s_reports;
    }
    // Copies the data into the report before returning, so nothing depends on how long the
    // caller's buffer lives. The lock lets it run on a different thread from the test that waits.
    static void Callback(std::int32_t event, std::int32_t status, std::uint32_t user, const std::uint8_t* data,
                         std::uint32_t size)
    {
        Report report{event, status, data != nullptr, {}, size};
        // With the failed marker as size, the number must not be used to read from the pointer.
        if (data != nullptr && size != k_httpFailedSize)
            report.body.assign(reinterpret_cast<const char*>(data), size);
        Reports& reports = Instance();
        std::lock_guard<std::mutex> hold(reports.m_lock);
        reports.m_byUser[user].push_back(report);
        reports.m_changed.notify_all();
    }
    // Returns a copy made under the lock, so the caller can go through it while further events
    // come in. An unknown user gives an empty list.
    std::vector<Report> Of(std::uint32_t user)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_byUser[user];
    }
    // Waits for the request's last event (3 or 4).
    bool WaitForEnd(std::uint32_t user, int timeoutMs = 10000)
    {
        // The predicate is tested before the first sleep, so an end reported before this call is
        // not missed. On a timeout the result is false.
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Report& report : m_byUser[user])
                if (report.event == k_httpEventFinished || report.event == k_httpEventConnectFailed)
                    return true;
            return false;
        });
    }
    // The last event.
    Report End(std::uint32_t user)
    {
        // Of takes the lock itself, and the mutex is not recursive, so it must not be held here.
        const std::vector<Report> reports = Of(user);
        return reports.empty() ? Report{} : reports.back();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::uint32_t, std::vector<Report>> m_byUser;
};

// Each request gets a number of its own, since the reports are never cleared and a number used
// twice would mix two requests. The first one handed out is 1001.
std::uint32_t NewUser()
{
    static std::uint32_t s_next = 1000;
    return ++s_next;
}

// ---- the parser, fed directly -----------------------------------------------------------------

Report* s_parsed = nullptr;

// Overwrites the same report at every event, so what remains after parsing is the last one. It
// writes through s_parsed, which must point to a live report whenever the parser can call back.
void CaptureParsed(std::int32_t event, std::int32_t status, std::uint32_t, const std::uint8_t* data, std::uint32_t size)
{
    s_parsed->event = event;
    s_parsed->status = status;
    s_parsed->hasData = data != nullptr;
    s_parsed->size = size;
    if (data != nullptr && size != k_httpFailedSize)
        s_parsed->body.assign(reinterpret_cast<const char*>(data), size);
}

// Feeds the pieces as the connection layer would: what the parser leaves
// unconsumed comes again in front of the next piece. Then the close.
Report ParsePieces(const std::vector<std::string>& pieces, HttpRequestState* keep = nullptr)
{
    // With keep given, the parsing stops before the close and the state stays open for inspection.
    // Its callback is still set by then while s_parsed is null again, so the caller must not feed
    // or finish that state afterwards.
    Report report;
    s_parsed = &report;
    HttpRequestState local;
    HttpRequestState& state = keep != nullptr ? *keep : local;
    state.callback = &CaptureParsed;
    std::string pending;
    for (const std::string& piece : pieces) {
        // If one piece ends in "Content-Le", the parser leaves those bytes unconsumed, and it next
        // sees them joined to "ngth: 5".
        pending += piece;
        std::uint32_t consumed = 0;
        HandleHttpData(state, reinterpret_cast<const std::uint8_t*>(pending.data()),
                       static_cast<std::uint32_t>(pending.size()), &consumed);
        EXPECT_LE(consumed, pending.size());
        pending.erase(0, consumed);
    }
    // The close decides what the data alone cannot: a body without a length is complete then, and
    // one shorter than its length has failed.
    if (keep == nullptr)
        FinishHttpRequest(state);
    s_parsed = nullptr;
    return report;
}

Report ParseWhole(const std::string& stream)
{
    return ParsePieces({stream});
}

// A response stream and the last report expected for it. For a failed case the status still
// counts, while the body is left out of the comparison.
struct ParseCase {
    const char* name;
    std::string stream;
    std::int32_t status;     // as reported with event 4
    bool failed;             // reported with the failed size
    std::string body;
};

// Gtest finds this by argument-dependent lookup. Without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const ParseCase& parseCase, std::ostream* out)
{
    *out << parseCase.name;
}

std::string Bytes(std::size_t count, char c = 'b')
{
    return std::string(count, c);
}

// Two outcomes must be kept apart. Failed means the marker as size: a length that is no number or
// goes past the cap, or a body cut short. Not failed with an empty body covers other statuses, an
// unknown coding, and ranges made of proper numbers that contradict each other, such as 5-4, or
// last byte 9 of a total of 9.
const std::vector<ParseCase>& ParseCases()
{
    // The cap is 4194304 bytes and several rows go one past it: a length of 4194305, a chunk of
    // hex 400001, chunks of 3 and hex 3FFFFE (4194302) together, and the range 0-4194304, whose
    // ends are inclusive. Range 10-13 is four bytes, so "EXTRA" is dropped. A backspace takes back
    // the character before it, which turns "Content-Lengthx\b" into the real name.
    static const std::vector<ParseCase> s_cases = {
        {"ContentLength", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, false, "hello"},
        {"ContinueThenOk", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, false,
         "hello"},
        {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, false, "hello"},
        {"ChunksWithExtension",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n4;name=x\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 200, false,
         "Wikipedia"},
        {"ChunkedWithoutLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 200, true, ""},
        {"ChunkSizeOverflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\nabc", 200,
         true, ""},
        {"ChunkPastTheCap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\nabc", 200, true, ""},
        {"ChunksAddUpPastTheCap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3FFFFE\r\nabc", 200, true, ""},
        {"UnknownCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabcdef", 200, false, ""},
        {"Range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/1000\r\n\r\n" + Bytes(100), 206, false, Bytes(100)},
        {"RangeOfUnknownTotal", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-13/*\r\n\r\nabcdEXTRA", 206, false,
         "abcd"},
        {"RangeFirstAfterLast", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-4/10\r\n\r\nabc", 206, false, ""},
        {"RangeTotalNotAboveLast", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/9\r\n\r\nabc", 206, false, ""},
        {"RangeWithoutHeader", "HTTP/1.1 206 Partial\r\n\r\nabc", 206, false, ""},
        {"RangeNotBytes", "HTTP/1.1 206 Partial\r\nContent-Range: items 0-1/2\r\n\r\nab", 206, false, ""},
        {"RangeNotANumber", "HTTP/1.1 206 Partial\r\nContent-Range: bytes x-9/10\r\n\r\nabc", 206, true, ""},
        {"RangeNegative", "HTTP/1.1 206 Partial\r\nContent-Range: bytes -5-9/10\r\n\r\nabc", 206, true, ""},
        {"RangePastTheCap", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4194304/9999999\r\n\r\nabc", 206, true, ""},
        {"RangeOverflows",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99999999999999999999999/1\r\n\r\nabc", 206, true, ""},
        {"NoLength", "HTTP/1.0 200 OK\r\nServer: test\r\n\r\n" + Bytes(5000), 200, false, Bytes(5000)},
        {"LengthZero", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, false, ""},
        {"LengthTooLarge", "HTTP/1.0 200 OK\r\nContent-Length: 4194305\r\n\r\nabc", 200, true, ""},
        {"LengthHuge", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", 200, true, ""},
        {"LengthNegative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc", 200, true, ""},
        {"LengthNotANumber", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\nabc", 200, true, ""},
        {"LengthWithTrailingBytes", "HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\nabc", 200, true, ""},
        {"LengthWithBlanks", "HTTP/1.0 200 OK\r\nContent-Length:   3  \r\n\r\nabc", 200, false, "abc"},
        {"LengthWithoutBlank", "HTTP/1.0 200 OK\r\nContent-Length:3\r\n\r\nabc", 200, false, "abc"},
        {"BodyCutShort", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcde", 200, true, ""},
        {"HeadersCutShort", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n", 200, true, ""},
        {"BodyBeyondLength", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, false, "abc"},
        {"ResponseAfterTheBody", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.0 404 No\r\n\r\n", 200, false,
         "hi"},
        {"LineFeedsOnly", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", 200, false, "hi"},
        {"NamesIgnoreCase", "HTTP/1.0 200 OK\r\ncOnTeNt-LeNgTh: 2\r\n\r\nhi", 200, false, "hi"},
        {"Backspace", "HTTP/1.0 200 OK\r\nContent-Lengthx\b: 2\r\n\r\nhi", 200, false, "hi"},
        {"LongHeaderLine", "HTTP/1.0 200 OK\r\nX-Padding: " + Bytes(3000, 'p') + "\r\nContent-Length: 2\r\n\r\nhi", 200,
         false, "hi"},
        {"LaterValueWins", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nhi", 200, false, "hi"},
        {"NotFound", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 404, false, ""},
        {"ServerError", "HTTP/1.1 503 Busy\r\n\r\n", 503, false, ""},
        {"NoStatusLine", "garbage\r\nmore garbage\r\n", 0, false, ""},
        {"StatusLineWithoutReason", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nhi", 0, false, ""},
        {"OtherProtocol", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 0, false, ""},
        {"RedirectNotFollowed", "HTTP/1.0 301 Moved\r\nLocation: ftp://elsewhere/x\r\n\r\nHTTP/1.0 200 OK\r\n\r\n", 301,
         false, ""},
        {"RedirectWithoutLocation", "HTTP/1.0 302 Found\r\n\r\n", 302, false, ""},
        {"Empty", "", 0, false, ""},
    };
    return s_cases;
}

class HttpParseCases : public testing::TestWithParam<ParseCase> {};

TEST_P(HttpParseCases, EverySplit)
{
    const ParseCase& c = GetParam();
    // The stream in one piece is checked against the table first and then serves as the reference
    // for all the splits.
    const Report whole = ParseWhole(c.stream);
    EXPECT_EQ(whole.event, k_httpEventFinished);
    EXPECT_EQ(whole.status, c.status);
    if (c.failed) {
        EXPECT_EQ(whole.size, k_httpFailedSize);
        EXPECT_FALSE(whole.hasData);
    } else {
        // An empty body and a failure both leave body empty, so only the size tells them apart.
        EXPECT_NE(whole.size, k_httpFailedSize);
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.size, c.body.size());
    }
    // Split once at every position, and byte by byte: the same outcome.
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
        // The position runs from 0 to the full size, so the first and the last split contain an
        // empty piece: a data event without new bytes must change nothing. ASSERT stops at the
        // first bad position instead of reporting thousands.
        const Report split = ParsePieces({c.stream.substr(0, at), c.stream.substr(at)});
        ASSERT_EQ(split.status, whole.status) << "split at " << at;
        ASSERT_EQ(split.size, whole.size) << "split at " << at;
        ASSERT_EQ(split.body, whole.body) << "split at " << at;
    }
    std::vector<std::string> bytes;
    for (char byte : c.stream)
        bytes.emplace_back(1, byte);
    // Every byte is an event of its own here, so each line, number and chunk is seen unfinished
    // before it is complete.
    const Report single = ParsePieces(bytes);
    EXPECT_EQ(single.status, whole.status);
    EXPECT_EQ(single.size, whole.size);
    EXPECT_EQ(single.body, whole.body);
}

// The case name becomes part of the test name, where gtest allows only letters, digits and
// underscores and no duplicates. New rows have to be named accordingly.
INSTANTIATE_TEST_SUITE_P(Table, HttpParseCases, testing::ValuesIn(ParseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(HttpParser, HeaderSlotsAndLongLines)
{
    HttpRequestState state;
    const std::string longValue = Bytes(3000, 'v');
    // The stream ends after a complete header line but without the empty line that closes the
    // headers, and the state is kept, so the stored headers can be looked at in the middle of
    // parsing.
    ParsePieces({"HTTP/1.0 200 OK\r\nserver: " + longValue + "\r\nLocation: /x\r\nX-Other: 1\r\nLocation: /y\r\n"},
                &state);
    ASSERT_TRUE(state.response);
    EXPECT_EQ(state.parseState, k_httpParseHeaders2xx);
    // The line room includes the terminating zero. "server: " takes 8 of the 1459 characters left,
    // so 1451 of the 3000 value bytes are kept. The name is sent in lower case and finds its slot
    // all the same.
    EXPECT_EQ(state.response->headers[28].size(), k_httpLineRoom - 1 - std::strlen("server: "))
        << "a line is cut to 1459 bytes";
    EXPECT_EQ(state.response->headers[k_httpLocation], "/y") << "a repeated name replaces the earlier value";
    // Values are stored by the position of their name in this table, so the index constants and
    // the order of the names have to stay in step.
    EXPECT_STREQ(HttpHeaderNames[k_httpContentLength], "Content-Length");
    EXPECT_STREQ(HttpHeaderNames[k_httpContentRange], "Content-Range");
    EXPECT_STREQ(HttpHeaderNames[k_httpLocation], "Location");
    EXPECT_STREQ(HttpHeaderNames[k_httpTransferEncoding], "Transfer-Encoding");
    // A name that is not in the table has no slot, and its line must not end up in someone else's.
    for (const std::string& slot : state.response->headers)
        EXPECT_EQ(slot.find("X-Other"), std::string::npos);
}

TEST(HttpParser, ReadLineKeepsAnUnfinishedLine)
{
    const std::string data = "abc\r\ndef\r";
    // These values carry over from call to call: the second call takes up the scan where the first
    // one left it, so they must not be reset in between.
    std::uint32_t lineStart = 0, position = 0, consumed = 0;
    bool pendingCR = false;
    char line[k_httpLineRoom];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    ASSERT_TRUE(ReadHttpLine(bytes, static_cast<std::uint32_t>(data.size()), &lineStart, &position, &pendingCR,
                             &consumed, line, sizeof line));
    EXPECT_STREQ(line, "abc");
    // Three letters, the CR and the LF. Only whole lines count as consumed, which is what lets the
    // caller drop those bytes.
    EXPECT_EQ(consumed, 5u);
    // "def" ends in a CR that is the last byte: its LF may still come.
    EXPECT_FALSE(ReadHttpLine(bytes, static_cast<std::uint32_t>(data.size()), &lineStart, &position, &pendingCR,
                              &consumed, line, sizeof line));
    EXPECT_EQ(consumed, 5u) << "the bytes from the line start stay";
    EXPECT_EQ(position, 3u) << "the scan goes on from the CR, counted from the line start";
}

TEST(HttpParser, ParseURL)
{
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        std::uint16_t port;
        std::string path;
    };
    // The longest host that fits, with one more character refused. The same limit holds for the
    // path, where the slash counts: a slash and 2047 characters pass, a slash and 2048 do not.
    const std::string longName(2048, 'h');
    // Backslashes pass for slashes, and a bare host without a scheme is accepted with port 80. A
    // port must be a number from 1 to 65535 and needs a path after it. When only the port or the
    // path is bad, the host has already been filled in; when the host does not fit, it comes back
    // empty.
    const Case cases[] = {
        {"http://tracker.example:6969/announce?info_hash=%01", true, "tracker.example", 6969, "/announce?info_hash=%01"},
        {"HTTP://Host/path", true, "Host", 80, "/path"},
        {"hTtP:\\\\host/x", true, "host", 80, "/x"},
        {"host.only", true, "host.only", 80, ""},
        {"http://host/", true, "host", 80, "/"},
        {"http://host:8080", false, "host", 80, ""},
        {"http://host:0/x", false, "host", 80, ""},
        {"http://host:70000/x", false, "host", 80, ""},
        {"http://host:abc/x", false, "host", 80, ""},
        {"http:///path", false, "", 80, ""},
        {"", false, "", 80, ""},
        {"http://" + longName + "/x", true, longName, 80, "/x"},
        {"http://" + longName + "h/x", false, "", 80, ""},
        {"http://host/" + std::string(2047, 'p'), true, "host", 80, "/" + std::string(2047, 'p')},
        {"http://host/" + std::string(2048, 'p'), false, "host", 80, ""},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so a call that succeeds without setting the port is
        // noticed.
        std::uint16_t port = 1;
        char host[k_httpURLPartRoom];
        char path[k_httpURLPartRoom];
        EXPECT_EQ(ParseHttpURL(c.url.c_str(), &port, host, sizeof host, path, sizeof path), c.ok)
            << c.url.substr(0, 60);
        EXPECT_EQ(std::string(host), c.host) << c.url.substr(0, 60);
        EXPECT_EQ(std::string(path), c.path) << c.url.substr(0, 60);
        // After a refusal the port is not checked, as a caller has no use for it then.
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

// ---- whole requests -------------------------------------------------------------------------------

TEST(HttpGetRequests, RefusedBeforeStarting)
{
    // Requests of an earlier test whose layer stopped under them stay
    // counted in this process: only this test's own are looked at.
    const std::size_t before = Internal::HttpRequestsInFlight();
    const std::uint32_t user = NewUser();
    // This has to come before the LayerScope below, since it is about calling HttpGet while no
    // layer runs.
    EXPECT_EQ(HttpGet("http://127.0.0.1:1/", user, &Reports::Callback, nullptr), 0u) << "the layer is not running";
    LayerScope layer;
    EXPECT_EQ(HttpGet(("http://" + std::string(3000, 'a') + "/").c_str(), user, &Reports::Callback, nullptr), 0u)
        << "a host that does not fit";
    EXPECT_EQ(HttpGet(("http://127.0.0.1/" + std::string(3000, 'p')).c_str(), user, &Reports::Callback, nullptr), 0u)
        << "a path that does not fit";
    EXPECT_EQ(HttpGet("http://127.0.0.1:99999/", user, &Reports::Callback, nullptr), 0u);
    EXPECT_TRUE(Reports::Instance().Of(user).empty()) << "nothing is reported for a refused URL";

    // Here too the handle is 0, but the callback does run, before HttpGet returns. A caller that
    // cleans up on 0 must be ready for both. The top-level name .invalid is reserved and does not
    // resolve.
    EXPECT_EQ(HttpGet("http://nowhere.invalid/announce", user, &Reports::Callback, nullptr), 0u);
    ASSERT_EQ(Reports::Instance().Of(user).size(), 1u);
    EXPECT_EQ(Reports::Instance().End(user).event, k_httpEventConnectFailed)
        << "a name that does not resolve fails as a connect does";
    // Neither a refusal nor the failed name may leave a request counted as running.
    EXPECT_EQ(Internal::HttpRequestsInFlight(), before);
}

TEST(HttpGetRequests, ConnectFailure)
{
    const std::size_t before = Internal::HttpRequestsInFlight();
    LayerScope layer;
    const std::uint32_t user = NewUser();
    // Nothing answers on this port, so the connect fails only after HttpGet has returned a handle,
    // unlike the failures above.
    const ReservedPort dead;
    const std::string url = dead.Url("/announce");
    EXPECT_NE(HttpGet(url.c_str(), user, &Reports::Callback, nullptr), 0u);
    ASSERT_TRUE(Reports::Instance().WaitForEnd(user));
    // Leaves time for a second event to turn up, as the request must report its failure exactly
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<Report> reports = Reports::Instance().Of(user);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].event, k_httpEventConnectFailed);
    EXPECT_EQ(Internal::HttpRequestsInFlight(), before) << "the request ends with its failed connect";
}

// Changes the request text in place just before it is sent; room is the size of the whole buffer,
// with the terminating zero.
void Editor(ConnHandle handle, char* request, std::uint32_t room)
{
    EXPECT_NE(handle, 0u);
    // A copy is needed because snprintf must not read from the buffer it writes to. The "%s" keeps
    // percent signs in the URL from being taken as formats.
    std::string text = request;
    const std::size_t at = text.find("&ip=TBD");
    // The replacement is longer than the 7 characters it removes, so the text grows, and the
    // bounded write below keeps it within the room.
    if (at != std::string::npos)
        text.replace(at, 7, "&ip=10.0.0.9");
    std::snprintf(request, room, "%s", text.c_str());
}

TEST(HttpGetRequests, RequestText)
{
    if (!Tarvolin::Test::HaveProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    TempFolder folder;
    SocatServer recorder;
    ASSERT_TRUE(recorder.StartRecorder(folder.Path("request")));
    LayerScope layer;
    const std::uint32_t user = NewUser();
    const std::string url = "http://127.0.0.1:" + std::to_string(recorder.Port()) + "/announce?peer=1&ip=TBD&x=2";
    const ConnHandle handle = HttpGet(url.c_str(), user, &Reports::Callback, &Editor);
    ASSERT_NE(handle, 0u);
    const std::string expected =
        "GET /announce?peer=1&ip=10.0.0.9&x=2 HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Tarvolin Downloader 2.2\r\n"
        "Host: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    // The recorder's file can grow in steps, so the test waits for the full length before it
    // compares the content.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(folder.Path("request")).size() >= expected.size(); }, 5000));
    EXPECT_EQ(ReadFile(folder.Path("request")), expected);
    EXPECT_EQ(Reports::Instance().Of(user).front().event, k_httpEventConnected);
    HttpGetClose(handle);
    // Closing the handle 0 has to do nothing.
    HttpGetClose(0);
    // Closing from this side still brings the last event, so a caller can rely on it to release
    // what belongs to the request.
    ASSERT_TRUE(Reports::Instance().WaitForEnd(user));
    const Report end = Reports::Instance().End(user);
    EXPECT_EQ(end.event, k_httpEventFinished);
    EXPECT_EQ(end.status, 0) << "closed before any status line";
}

// A page of bytes without '<', so that nginx's include processing (which
// is what makes it send a body without its length) leaves it alone.
std::string PlainBytes(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\0');
    // Different seeds give the three files different content, so serving the wrong one would show
    // in the comparison.
    Tarvolin::Test::FillIncompressible(reinterpret_cast<std::uint8_t*>(bytes.data()), size, seed);
    for (char& c : bytes)
        if (c == '<')
            c = 'x';
    return bytes;
}

class HttpGetNginx : public testing::Test {
protected:
    void SetUp() override
    {
        if (NginxServer::Program().empty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_FALSE(m_root.Folder().empty());
        // The sizes lie around the cap of 4194304 bytes: 100000 and 3145728 are below it, and
        // 5242880 is above.
        m_small = PlainBytes(100000, 1);
        m_three = PlainBytes(3u << 20, 2);
        m_five = PlainBytes(5u << 20, 3);
        ASSERT_TRUE(WriteFile(m_root.Path("small.bin"), m_small));
        ASSERT_TRUE(WriteFile(m_root.Path("three.bin"), m_three));
        ASSERT_TRUE(WriteFile(m_root.Path("five.bin"), m_five));
        // The redirects have to name this server's own port to come back to it. r301 leads to r302
        // and that to the file, loop leads to itself, and ftp leaves http. The folder is also
        // served through /nolength/, where the same files arrive without a Content-Length.
        const std::string lines =
            "    location /nolength/ { ssi on; ssi_types *; alias " + m_root.Folder() + "/; }\n"
            "    location = /forbidden { deny all; }\n"
            "    location = /r301 { return 301 http://127.0.0.1:{PORT}/r302; }\n"
            "    location = /r302 { return 302 http://127.0.0.1:{PORT}/small.bin; }\n"
            "    location = /loop { return 302 http://127.0.0.1:{PORT}/loop; }\n"
            "    location = /ftp { return 302 ftp://127.0.0.1/small.bin; }\n"
            "    location = /relative { return 302 /small.bin; }\n";
        ASSERT_TRUE(m_nginx.Start(m_root.Folder(), lines));
        // Taken before this test's first request, so that only requests of its own can raise the
        // count above it.
        m_inFlightBefore = Internal::HttpRequestsInFlight();
    }

    // Every request of this test has ended (those of earlier tests whose
    // layer stopped under them stay counted in the process).
    bool OwnRequestsEnded() const
    {
        // Not an exact match: a request left over from an earlier test may end in the meantime and
        // take the count below its starting value.
        return WaitUntil([this] { return Internal::HttpRequestsInFlight() <= m_inFlightBefore; }, 30000);
    }
    std::size_t m_inFlightBefore = 0;

    // Runs one request to the path and answers its last event.
    Report Get(const std::string& path, std::vector<Report>* all = nullptr)
    {
        // Uses a new user number each time, so the reports of two calls within one test stay
        // apart. After a timeout it returns the last event so far, or a default report if there
        // was none.
        const std::uint32_t user = NewUser();
        const std::string url = "http://127.0.0.1:" + std::to_string(m_nginx.Port()) + path;
        EXPECT_NE(HttpGet(url.c_str(), user, &Reports::Callback, nullptr), 0u);
        EXPECT_TRUE(Reports::Instance().WaitForEnd(user, 20000)) << path;
        if (all != nullptr)
            *all = Reports::Instance().Of(user);
        return Reports::Instance().End(user);
    }

    // The requests of the URI in the access log as it is now.
    std::size_t Requests(const std::string& uri)
    {
        std::size_t count = 0;
        // The spaces on both sides make the URI match as a whole and not as the beginning of a
        // longer one.
        for (const std::string& line : SplitLines(m_nginx.AccessLogNow()))
            if (line.find(" GET " + uri + " ") != std::string::npos)
                ++count;
        return count;
    }

    TempFolder m_root{"tarvolin-http-root-"};
    NginxServer m_nginx;
    // Declared after the server, so it is destroyed first and the client layer stops while nginx
    // is still running. It is built with the fixture, so it runs before SetUp.
    LayerScope m_layer;
    std::string m_small, m_three, m_five;
};

TEST_F(HttpGetNginx, BodiesAndTheCap)
{
    std::vector<Report> all;
    Report end = Get("/small.bin", &all);
    EXPECT_EQ(all.front().event, k_httpEventConnected);
    EXPECT_EQ(end.event, k_httpEventFinished);
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.size, m_small.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole body.
    EXPECT_TRUE(end.body == m_small);

    end = Get("/nolength/three.bin");
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.size, m_three.size()) << "collected until the close";
    EXPECT_TRUE(end.body == m_three);

    // The header announces 5242880 bytes, so this can fail before any body is collected. Without a
    // length, in the next request, the same file can only fail once the collected bytes reach the
    // cap. The status remains 200 both times.
    end = Get("/five.bin");
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.size, k_httpFailedSize) << "a length past the cap";
    end = Get("/nolength/five.bin");
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.size, k_httpFailedSize) << "a body that grows past the cap";
    EXPECT_TRUE(OwnRequestsEnded());
}

TEST_F(HttpGetNginx, StatusesAndRedirects)
{
    Report end = Get("/missing.bin");
    // nginx sends a page with its error, but a body with such a status is not handed on.
    EXPECT_EQ(end.status, 404);
    EXPECT_EQ(end.size, 0u);
    EXPECT_FALSE(end.hasData);
    end = Get("/forbidden");
    EXPECT_EQ(end.status, 403);

    std::vector<Report> all;
    end = Get("/r301", &all);
    EXPECT_EQ(end.status, 200) << "301, then 302, then the file";
    EXPECT_TRUE(end.body == m_small);
    std::size_t connected = 0, finished = 0;
    for (const Report& report : all) {
        // Each comparison adds 0 or 1.
        connected += report.event == k_httpEventConnected;
        finished += report.event == k_httpEventFinished;
    }
    EXPECT_EQ(connected, 3u) << "each hop connects";
    EXPECT_EQ(finished, 1u) << "only the last hop reports its end";

    end = Get("/loop");
    EXPECT_EQ(end.event, k_httpEventFinished);
    // After the last redirect allowed, the 302 itself becomes the result, not a failed size or a
    // failed connect.
    EXPECT_EQ(end.status, 302) << "the redirect not followed is reported";
    EXPECT_TRUE(WaitUntil([&] { return Requests("/loop") >= 6; }, 30000));
    // Every request answered so far is logged: no seventh.
    EXPECT_TRUE(m_nginx.Settle()) << m_nginx.AccessLogNow();
    EXPECT_EQ(Requests("/loop"), 6u) << "the first request and five redirects";

    end = Get("/ftp");
    EXPECT_EQ(end.status, 302) << "only http:// is followed";
    end = Get("/relative");
    EXPECT_EQ(end.status, 200) << "nginx makes the location absolute";
    EXPECT_TRUE(OwnRequestsEnded());
}

// ---- canned byte streams ------------------------------------------------------------------------

struct CannedCase {
    // Like ParseCase, but the stream is given as the parts the server sends one after another.
    const char* name;
    std::vector<std::string> parts;  // sent 150 ms apart
    std::int32_t status;
    bool failed;
    std::string body;
};

// Gives gtest the case's name to print, as for ParseCase.
void PrintTo(const CannedCase& cannedCase, std::ostream* out)
{
    *out << cannedCase.name;
}

const std::vector<CannedCase>& CannedCases()
{
    // Here the splits travel over a real socket, so they pass through the connection layer's own
    // buffering too. The parts break a chunk's data, a header name and a CR LF pair. In
    // ChunksApart, 5 and 6 bytes join to "hello world", as the blank belongs to the second chunk.
    // BadRange is a failure while ImpossibleRange is an empty success, just as in the parser's
    // table.
    static const std::vector<CannedCase> s_cases = {
        {"Chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 200, false, "hello"},
        {"ChunksApart",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n6\r\n world\r", "\n0\r\n\r\n"},
         200, false, "hello world"},
        {"ContinueThenOk",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, false, "hello"},
        {"SplitInsideHeaderLine", {"HTTP/1.0 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhello"}, 200, false, "hello"},
        {"SplitBetweenCRAndLF", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r", "\n\r", "\nhello"}, 200, false, "hello"},
        {"LongHeaderLine",
         {"HTTP/1.0 200 OK\r\nX-Padding: " + std::string(20000, 'p') + "\r\nContent-Length: 5\r\n\r\nhello"}, 200, false,
         "hello"},
        {"LengthTooLarge", {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nhello"}, 200, true, ""},
        {"BadRange", {"HTTP/1.1 206 Partial\r\nContent-Range: bytes a-b/c\r\n\r\nhello"}, 206, true, ""},
        {"ImpossibleRange", {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 9-0/10\r\n\r\nhello"}, 206, false, ""},
        {"CutShort", {"HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nhello"}, 200, true, ""},
    };
    return s_cases;
}

class HttpGetCanned : public testing::TestWithParam<CannedCase> {};

TEST_P(HttpGetCanned, FromSocat)
{
    if (!Tarvolin::Test::HaveProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    const CannedCase& c = GetParam();
    const std::size_t before = Internal::HttpRequestsInFlight();
    SocatServer server;
    // The pause makes it likely that each part arrives as a data event of its own instead of being
    // merged on the way.
    ASSERT_TRUE(server.StartPacedReply(c.parts, 150));
    // The layer is declared after the server, so it stops first when the test ends.
    LayerScope layer;
    const std::uint32_t user = NewUser();
    ASSERT_NE(HttpGet(server.Url("/announce").c_str(), user, &Reports::Callback, nullptr), 0u);
    ASSERT_TRUE(Reports::Instance().WaitForEnd(user));
    const Report end = Reports::Instance().End(user);
    EXPECT_EQ(end.event, k_httpEventFinished);
    EXPECT_EQ(end.status, c.status);
    if (c.failed) {
        // The body is not compared, since a failed response passes none on.
        EXPECT_EQ(end.size, k_httpFailedSize);
    } else {
        EXPECT_EQ(end.size, c.body.size());
        EXPECT_EQ(end.body, c.body);
    }
    // The last event can arrive a little before the request is taken off the count, hence the
    // wait. At most the starting count is asked for, as older requests may end as well.
    EXPECT_TRUE(WaitUntil([before] { return Internal::HttpRequestsInFlight() <= before; }, 30000));
}

// As with the parser's table, the names must be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, HttpGetCanned, testing::ValuesIn(CannedCases()),
                         [](const testing::TestParamInfo<CannedCase>& info) { return std::string(info.param.name); });

} // namespace
