// Response handling without a server: escaping, Content-Range, the header
// line parser and CheckURLResponse; the URL cache flag and opening a URL in
// the browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "System/Net/Tests/NetTestSupport.h"
#include "System/Net/URLDownload.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::RecordingCallback;
using namespace Tarvolin::URL;

TEST(EscapeURL, EscapesWhatAURLCannotHold)
{
    // Escaping works byte by byte, so the two-byte ü becomes %C3%BC and the three-byte euro sign
    // %E2%82%AC. A percent sign is left as it stands, which is what lets an already escaped URL go
    // through again without %20 turning into %2520.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"http://host/plain/path?a=1&b=2#frag", "http://host/plain/path?a=1&b=2#frag"},
        {"http://host/a b", "http://host/a%20b"},
        {"http://host/\xc3\xbc\xe2\x82\xac", "http://host/%C3%BC%E2%82%AC"},
        {"http://host/tab\there\x7f\x01", "http://host/tab%09here%7F%01"},
        {"http://host/<\">\\^`{|}", "http://host/%3C%22%3E%5C%5E%60%7B%7C%7D"},
        {"http://host/already%20escaped%2F", "http://host/already%20escaped%2F"},
        {"http://host/~!$&'()*+,;=:@[]", "http://host/~!$&'()*+,;=:@[]"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeURL(c.input), c.expected) << c.input;
        // An escaped URL passes unchanged.
        EXPECT_EQ(EscapeURL(EscapeURL(c.input).c_str()), c.expected) << c.input;
    }
    // Null is accepted and gives the same result as an empty string.
    EXPECT_EQ(EscapeURL(nullptr), "");
}

TEST(ContentRange, ReadsOnlyTheExactForm)
{
    // The refused rows each break one rule: 10-9 ends before it starts, 0-100/100 names byte 100
    // of a body whose last byte is 99, and the twenty-digit number does not fit 64 bits. The row
    // starting at 4294967296, which is 2 to the 32nd, fails if a position is cut to 32 bits. A
    // total of * is reported as -1.
    const struct {
        const char* value;
        bool ok;
        std::int64_t first, last, total;
    } cases[] = {
        {"bytes 0-99/1000", true, 0, 99, 1000},
        {"  BYTES   16416-32831/300000  ", true, 16416, 32831, 300000},
        {"bytes 5-5/*", true, 5, 5, -1},
        {"bytes 4294967296-6442450943/8589934592", true, 4294967296LL, 6442450943LL, 8589934592LL},
        {"bytes 10-9/100", false, 0, 0, 0},
        {"bytes 0-100/100", false, 0, 0, 0},
        {"bytes */100", false, 0, 0, 0},
        {"bytes=0-9/10", false, 0, 0, 0},
        {"items 0-9/10", false, 0, 0, 0},
        {"bytes 0-9/10 junk", false, 0, 0, 0},
        {"bytes -1-9/10", false, 0, 0, 0},
        {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Seeded with -7, which no row expects, so a successful parse that leaves an output
        // unwritten is noticed. Zero or -1 would not do, since both are valid results here. After
        // a refusal the outputs are not compared, and the zeros in those rows only fill the
        // fields.
        std::int64_t first = -7, last = -7, total = -7;
        EXPECT_EQ(ParseContentRange(c.value, &first, &last, &total), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.value;
            EXPECT_EQ(last, c.last) << c.value;
            EXPECT_EQ(total, c.total) << c.value;
        }
    }
    std::int64_t a, b, t;
    EXPECT_FALSE(ParseContentRange(nullptr, &a, &b, &t));
}

// Interim answers and followed redirects are told apart from the final
// response; folded lines join their field.
TEST(ResponseParser, FindsTheFinalResponse)
{
    // One parser takes all three responses in turn, so the header count further down also proves
    // that the Location of the 302 was dropped when the 206 began.
    ResponseParser parser;
    auto add = [&](const char* line) { return parser.AddLine(line, std::strlen(line)); };
    EXPECT_EQ(add("HTTP/1.1 100 Continue\r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(add("\r\n"), ResponseParser::kInterimComplete);
    EXPECT_EQ(add("HTTP/1.1 302 Found\r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(add("Location: /elsewhere\r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(add("\r\n"), ResponseParser::kInterimComplete);
    EXPECT_EQ(add("HTTP/1.1 206 Partial Content\r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(add("Content-Range:   bytes 0-9/20  \r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(add("X-Folded: first\r\n"), ResponseParser::kLineTaken);
    // A line starting with a tab or space continues the field before it. The surrounding blanks
    // and the line end go and one space joins the parts, giving "first second".
    EXPECT_EQ(add("\t second\r\n"), ResponseParser::kLineTaken);
    // A line without a colon is taken without an error but adds no header, so the count stays at
    // two.
    EXPECT_EQ(add("no colon here\r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(add("\r\n"), ResponseParser::kFinalComplete);
    const URLResponse& response = parser.Response();
    EXPECT_EQ(response.statusCode, 206);
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0].first, "Content-Range");
    EXPECT_EQ(response.headers[0].second, "bytes 0-9/20");
    EXPECT_EQ(response.headers[1].second, "first second");
    // Trailers after the body change nothing.
    EXPECT_EQ(add("X-Trailer: 1\r\n"), ResponseParser::kLineTaken);
    // Once the final response is complete, a blank line is an ordinary line: kFinalComplete is
    // reported once, not again at the end of the trailers.
    EXPECT_EQ(add("\r\n"), ResponseParser::kLineTaken);
    EXPECT_EQ(parser.Response().headers.size(), 2u);

    // A redirect without a Location, and a 304, are final.
    for (const char* status : {"HTTP/1.1 304 Not Modified", "HTTP/1.0 301 Moved", "HTTP/2 300 Choices"}) {
        // Each status needs a fresh parser, because one that has finished no longer answers a
        // blank line with kFinalComplete. Lines are also accepted here without their line end, the
        // blank one with length 0.
        ResponseParser other;
        other.AddLine(status, std::strlen(status));
        EXPECT_EQ(other.AddLine("", 0), ResponseParser::kFinalComplete) << status;
    }
    ResponseParser garbled;
    garbled.AddLine("HTTP/1.1 2x0 OK", 15);
    EXPECT_EQ(garbled.AddLine("\r\n", 2), ResponseParser::kFinalComplete);
    // An unreadable code gives -1, and SawStatusLine still tells that a status line did arrive.
    EXPECT_EQ(garbled.Response().statusCode, -1);
    EXPECT_TRUE(garbled.SawStatusLine());
}

// The default range has to count as no range asked; otherwise the plain 200 and 204 rows below,
// which rely on it, would be refused.
URLResponse MakeResponse(std::int32_t status, std::vector<std::pair<std::string, std::string>> headers,
                         ByteRange asked = {})
{
    URLResponse response;
    response.statusCode = status;
    response.headers = std::move(headers);
    response.requestedRange = asked;
    return response;
}

TEST(CheckURLResponse, StatusesAndHeaders)
{
    // An accepted status reports "response" and then the headers, while a refused one goes
    // straight from the status to "finished" with its result code. The length 5000000000 is above
    // 2 to the 32nd and would show as 705032704 if cut to 32 bits.
    const struct {
        std::int32_t status;
        bool ok;
        std::vector<std::string> events;
    } cases[] = {
        {-1, false, {"status -1", "finished 1"}},
        {200, true, {"status 200", "response", "content-length 5000000000",
                     "last-modified Tue, 15 Nov 1994 12:45:26 GMT", "content-length 7",
                     "last-modified Wed, 16 Nov 1994 08:00:00 GMT"}},
        {204, true, {"status 204", "response", "content-length 5000000000",
                     "last-modified Tue, 15 Nov 1994 12:45:26 GMT", "content-length 7",
                     "last-modified Wed, 16 Nov 1994 08:00:00 GMT"}},
        {400, false, {"status 400", "finished 10"}},
        {304, false, {"status 304", "finished 4"}},
        {403, false, {"status 403", "finished 6"}},
        {404, false, {"status 404", "finished 3"}},
        {416, false, {"status 416", "finished 1"}},
        {500, false, {"status 500", "finished 1"}},
        {302, false, {"status 302", "finished 1"}},
    };
    for (const auto& c : cases) {
        RecordingCallback callback;
        // The same headers go with every status, so the refused rows also show that no header is
        // reported after a refusal. Names are matched in any case, and X-Other causes no event.
        const URLResponse response = MakeResponse(c.status, {{"content-length", "5000000000"},
                                                             {"Last-Modified", "Tue, 15 Nov 1994 12:45:26 GMT"},
                                                             {"Content-Length", "7"},
                                                             {"X-Other", "x"},
                                                             {"LAST-MODIFIED", "Wed, 16 Nov 1994 08:00:00 GMT"}});
        EXPECT_EQ(CheckURLResponse(response, &callback), c.ok) << c.status;
        // Every occurrence of each, in the server's order; Content-Length
        // in 64 bits.
        EXPECT_EQ(callback.events, c.events) << c.status;
    }
}

// A request that asked a range takes only a 206 naming exactly that range.
TEST(CheckURLResponse, RangeAnswersMustMatch)
{
    // A last of -1 asks for everything from first on, and a first of -1 asks for no range. For 900
    // onwards with a total of 1000 the answer must end at 999; with a total of * the end cannot be
    // checked, so 950 passes. A 200 is refused even when its Content-Range matches.
    const struct {
        ByteRange asked;
        std::int32_t status;
        const char* contentRange;  // null: none
        bool ok;
    } cases[] = {
        {{0, 99}, 206, "bytes 0-99/1000", true},
        {{0, 99}, 206, "bytes 0-98/1000", false},
        {{0, 99}, 206, "bytes 1-99/1000", false},
        {{0, 99}, 206, nullptr, false},
        {{0, 99}, 200, nullptr, false},
        {{0, 99}, 200, "bytes 0-99/1000", false},
        {{0, 99}, 206, "bytes 0-99/*", true},
        {{900, -1}, 206, "bytes 900-999/1000", true},
        {{900, -1}, 206, "bytes 900-998/1000", false},
        {{900, -1}, 206, "bytes 900-950/*", true},
        {{-1, -1}, 200, nullptr, true},
        {{-1, -1}, 206, "bytes 0-9/10", true},
        {{0, 99}, 404, nullptr, false},
    };
    for (const auto& c : cases) {
        RecordingCallback callback;
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.contentRange != nullptr)
            headers.emplace_back("Content-Range", c.contentRange);
        EXPECT_EQ(CheckURLResponse(MakeResponse(c.status, headers, c.asked), &callback), c.ok)
            << c.asked.first << "-" << c.asked.last << " " << c.status << " " << (c.contentRange ? c.contentRange : "");
        // The callback is finished here only on refusal; an accepted response leaves it open.
        EXPECT_EQ(callback.Finished(), !c.ok);
        // The 404 row is left out because it finishes with a result code of its own.
        if (!c.ok && c.status / 100 == 2) {
            EXPECT_EQ(callback.result.load(), kResultFailed);
            EXPECT_EQ(callback.events.size(), 2u);  // status, finished: no response call
        }
    }
}

TEST(URLCache, InstalledOncePerProcessWithoutAFolder)
{
    Tarvolin::Test::TempFolder home("tarvolin-home-");
    setenv("HOME", home.Folder().c_str(), 1);
    // Holds only if nothing earlier in the same process has installed the cache, as the flag
    // belongs to the process.
    EXPECT_FALSE(IsURLCacheInstalled());
    InstallURLCache();
    EXPECT_TRUE(IsURLCacheInstalled());
    InstallURLCache();
    EXPECT_TRUE(IsURLCacheInstalled());
    // Installing must create nothing under HOME, which is why HOME points at an empty folder
    // beforehand.
    EXPECT_TRUE(std::filesystem::is_empty(home.Folder()));
}

// The browser is opened through the desktop's opener, found in PATH and
// started without a shell; here a recording stand-in takes its place.
TEST(OpenURLInBrowser, OnlyWebAndMailURLsReachTheOpener)
{
    Tarvolin::Test::TempFolder folder("tarvolin-open-");
    const std::string record = folder.Path("arguments.txt");
    const std::string opener = folder.Path("xdg-open");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(
        opener, "#!/usr/bin/env python3\nimport sys\nopen(" + std::string("'") + record +
                    "', 'a').write(repr(sys.argv[1:]) + '\\n')\n"));
    // Without the execute bit the search through PATH would not accept the script.
    ASSERT_EQ(chmod(opener.c_str(), 0700), 0);
    const char* oldPath = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    const std::string savedPath = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
    setenv("PATH", (folder.Folder() + ":" + savedPath).c_str(), 1);

    // Schemes match in any case, as HTTPS shows. The line break in the second http URL must arrive
    // as %0A, and $(id) must arrive literally.
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-help", false},
        {"ftp://host/x", false},
        {nullptr, false},
        {"HTTPS://example.invalid/a b?x=\xc3\xbc;$(id)", true},
        {"http://example.invalid/\nsecond", true},
        {"mailto:someone@example.invalid", true},
    };
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_EQ(OpenURLInBrowser(c.url), c.opened) << (c.url ? c.url : "(null)");
        // The script writes Python's repr of its argument list, hence the brackets and single
        // quotes. A row whose URL holds an apostrophe would not match, since EscapeURL keeps it
        // and repr then switches to double quotes.
        if (c.opened) {
            // One line per opening, so wait for it before the next.
            expected += "['" + EscapeURL(c.url) + "']\n";
            // Running out of time is not a failure by itself; the comparison after the loop
            // reports the missing line.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (Tarvolin::Test::ReadFile(record) != expected && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(Tarvolin::Test::ReadFile(record), expected);
    // The expected text was built with EscapeURL itself, so one URL is also compared with a
    // spelled-out result.
    EXPECT_NE(expected.find("['HTTPS://example.invalid/a%20b?x=%C3%BC;$(id)']"), std::string::npos) << expected;
}

} // namespace
