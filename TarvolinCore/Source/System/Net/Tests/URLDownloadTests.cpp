// URL download against servers the tests start on 127.0.0.1: nginx with a
// configuration of their own, Python's http.server (which ignores ranges)
// and socat (request recorder, canned replies, a silent server).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Net/Tests/NetTestSupport.h"
#include "System/Net/URLDownload.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::MainQueue;
using Tarvolin::Test::RecordingCallback;
using namespace Tarvolin::URL;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Tarvolin::Test::MainQueueEnvironment);

constexpr int kPumpLimitMs = 20000;

std::string RandomBytes(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\x5a');
    Tarvolin::Test::FillIncompressible(reinterpret_cast<std::uint8_t*>(bytes.data()), size, seed);
    return bytes;
}

// Pumps the main-thread queue until every callback has finished. Requests
// still running after kPumpLimitMs are ended by stopping the URL thread
// (each then gets OnFinished(1) through the queue), and those ends are
// pumped in too: a callback must outlive its request, and one destroyed
// under a live request would have the queue call into freed memory later.
// Whether they finished within the limit by themselves.
bool PumpUntilFinished(const std::vector<RecordingCallback*>& callbacks)
{
    const auto finished = [&] {
        for (const RecordingCallback* callback : callbacks)
            if (!callback->Finished())
                return false;
        return true;
    };
    if (MainQueue::Instance().PumpUntil(finished, kPumpLimitMs))
        return true;
    Shutdown();
    EXPECT_TRUE(MainQueue::Instance().PumpUntil(finished, kPumpLimitMs)) << "a request outlived the URL thread";
    return false;
}

// Runs a request in either mode; for an asynchronous one the main-thread
// queue is pumped until it has finished. The answer of DownloadURL.
bool Fetch(RecordingCallback& callback, const std::string& url, bool async)
{
    callback.synchronous = !async;
    const bool answer = DownloadURL(url.c_str(), &callback);
    if (async && answer) {
        EXPECT_TRUE(PumpUntilFinished({&callback})) << url;
    }
    return answer;
}

// Every call a callback got came on the main thread, and OnFinished once, last.
void ExpectOrderlyEnd(const RecordingCallback& callback, const std::string& what)
{
    ASSERT_FALSE(callback.events.empty()) << what;
    EXPECT_EQ(callback.finishedCount.load(), 1) << what;
    EXPECT_EQ(callback.events.back().rfind("finished", 0), 0u) << what;
}

void ExpectAllOnMainThread(const RecordingCallback& callback, const std::string& what)
{
    for (const auto& id : callback.threads)
        EXPECT_EQ(id, std::this_thread::get_id()) << what;
}

class NginxDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_root.Folder().empty());
        m_data = RandomBytes(200000, 7);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_root.Path("data.bin"), m_data));
        m_slow = RandomBytes(300000, 8);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_root.Path("slow.bin"), m_slow));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_root.Path("a b \xc3\xbc.txt"), std::string("escaped name")));
        std::string lines =
            "    location = /s400 { return 400; }\n"
            "    location = /s403 { return 403; }\n"
            "    location = /s500 { return 500; }\n"
            "    location = /tofile { return 302 file:///etc/hostname; }\n"
            "    location = /hop1 { return 302 /data.bin; }\n"
            "    location /slow/ { alias " + m_root.Folder() + "/; limit_rate 64k; sendfile off; output_buffers 1 8k; }\n";
        for (int hop = 2; hop <= 11; ++hop)
            lines += "    location = /hop" + std::to_string(hop) + " { return 301 /hop" + std::to_string(hop - 1) +
                     "; }\n";
        ASSERT_TRUE(m_nginx.Start(m_root.Folder(), lines)) << m_nginx.Output();
    }

    std::string Url(const std::string& path) const { return m_nginx.Url(path); }

    Tarvolin::Test::TempFolder m_root{"tarvolin-www-"};
    Tarvolin::Test::NginxServer m_nginx;
    std::string m_data;
    std::string m_slow;
};

// A whole GET: the response's calls in order, the body whole, result 0.
TEST_F(NginxDownload, WholeFileInBothModes)
{
    for (bool async : {false, true}) {
        RecordingCallback callback;
        EXPECT_TRUE(Fetch(callback, Url("/data.bin"), async));
        EXPECT_EQ(callback.result.load(), kResultFinished);
        EXPECT_EQ(callback.body, m_data);
        const std::vector<std::string> events = callback.EventsWithoutData();
        ASSERT_EQ(events.size(), 5u) << async;
        EXPECT_EQ(events[0], "status 200");
        EXPECT_EQ(events[1], "response");
        // The two headers in the order nginx sends them.
        EXPECT_EQ(events[2], "content-length 200000");
        EXPECT_EQ(events[3].rfind("last-modified ", 0), 0u);
        EXPECT_EQ(events[4], "finished 0");
        ExpectOrderlyEnd(callback, "whole");
        if (async)
            ExpectAllOnMainThread(callback, "whole async");
    }
}

// Ranges at chunk and block edges give exactly what curl -r gives for the
// same range.
TEST_F(NginxDownload, RangesEqualCurl)
{
    ASSERT_TRUE(Tarvolin::Test::HaveProgram("curl"));
    const ByteRange ranges[] = {
        {0, 0},         {0, 16383},       {16383, 16384}, {16384, 32767},   {16416, 32831},
        {32832, 49247}, {199999, 199999}, {196608, -1},   {0, 199999},      {100, -1},
    };
    for (const ByteRange& range : ranges) {
        const std::string text =
            std::to_string(range.first) + "-" + (range.last >= 0 ? std::to_string(range.last) : "");
        const auto curl = Tarvolin::Test::RunProgram({"curl", "-s", "-f", "-r", text, Url("/data.bin")});
        ASSERT_EQ(curl.exitCode, 0) << text;
        RecordingCallback callback;
        callback.range = range;
        EXPECT_TRUE(Fetch(callback, Url("/data.bin"), false)) << text;
        EXPECT_EQ(callback.status, 206) << text;
        EXPECT_EQ(callback.body, curl.output) << text;
        const std::int64_t last = range.last >= 0 ? range.last : 199999;
        EXPECT_EQ(callback.body, m_data.substr(range.first, last - range.first + 1)) << text;
        EXPECT_EQ(callback.contentLength, last - range.first + 1) << text;
    }
    // curl's request and ours for each range.
    const std::string log = m_nginx.AccessLog(2 * std::size(ranges));
    EXPECT_NE(log.find("GET /data.bin 206 \"bytes=16416-32831\""), std::string::npos) << log;
    EXPECT_NE(log.find("GET /data.bin 206 \"bytes=100-\""), std::string::npos) << log;
}

// A range past the file's end is answered 416, which is a failure.
TEST_F(NginxDownload, RangePastTheEndFails)
{
    RecordingCallback callback;
    callback.range = {300000, 300010};
    EXPECT_FALSE(Fetch(callback, Url("/data.bin"), false));
    EXPECT_EQ(callback.status, 416);
    EXPECT_EQ(callback.result.load(), kResultFailed);
    EXPECT_EQ(callback.dataCalls, 0);
}

TEST_F(NginxDownload, IfModifiedSinceGivesNotModified)
{
    RecordingCallback first;
    ASSERT_TRUE(Fetch(first, Url("/data.bin"), false));
    ASSERT_FALSE(first.lastModified.empty());
    for (bool async : {false, true}) {
        RecordingCallback callback;
        callback.ifModifiedSince = first.lastModified.c_str();
        const bool answer = Fetch(callback, Url("/data.bin"), async);
        EXPECT_EQ(answer, async);
        EXPECT_EQ(callback.status, 304);
        EXPECT_EQ(callback.result.load(), kResultNotModified);
        EXPECT_EQ(callback.dataCalls, 0);
        ExpectOrderlyEnd(callback, "304");
    }
}

TEST_F(NginxDownload, StatusCodesGiveTheirResults)
{
    const struct {
        const char* path;
        std::int32_t status;
        std::int32_t result;
    } cases[] = {
        {"/s400", 400, kResultBadRequest},
        {"/s403", 403, kResultForbidden},
        {"/missing.bin", 404, kResultNotFound},
        {"/s500", 500, kResultFailed},
    };
    for (bool async : {false, true})
        for (const auto& c : cases) {
            RecordingCallback callback;
            EXPECT_EQ(Fetch(callback, Url(c.path), async), async) << c.path;
            EXPECT_EQ(callback.status, c.status) << c.path;
            EXPECT_EQ(callback.result.load(), c.result) << c.path;
            EXPECT_EQ(callback.dataCalls, 0) << c.path;
            ExpectOrderlyEnd(callback, c.path);
        }
}

// Ten redirects are followed; an eleventh hop, and a redirect to another
// scheme, fail.
TEST_F(NginxDownload, RedirectsAreFollowedTenTimes)
{
    for (bool async : {false, true}) {
        RecordingCallback ten;
        EXPECT_TRUE(Fetch(ten, Url("/hop10"), async));
        EXPECT_EQ(ten.result.load(), kResultFinished);
        EXPECT_EQ(ten.status, 200);
        EXPECT_EQ(ten.body, m_data);

        RecordingCallback eleven;
        EXPECT_EQ(Fetch(eleven, Url("/hop11"), async), async);
        EXPECT_EQ(eleven.result.load(), async ? kResultFailed : kResultRequestFailed);
        EXPECT_EQ(eleven.dataCalls, 0);

        RecordingCallback toFile;
        EXPECT_EQ(Fetch(toFile, Url("/tofile"), async), async);
        EXPECT_EQ(toFile.result.load(), kResultFailed);
        EXPECT_EQ(toFile.dataCalls, 0);
        ExpectOrderlyEnd(toFile, "redirect to file");
    }
}

// The time-out is an idle time-out: a transfer of over four seconds at a
// limited rate (a piece every eighth of a second) succeeds with a time-out
// of three seconds, which a loaded machine's pauses stay far below.
TEST_F(NginxDownload, SlowTransferLongerThanItsTimeoutSucceeds)
{
    RecordingCallback callback;
    callback.timeoutMs = 3000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Fetch(callback, Url("/slow/slow.bin"), false));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(callback.result.load(), kResultFinished);
    EXPECT_EQ(callback.body, m_slow);
    EXPECT_GT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_GT(callback.dataCalls, 1);
}

TEST_F(NginxDownload, HeadWhenNoBodyIsWanted)
{
    for (bool async : {false, true}) {
        RecordingCallback callback;
        callback.wantsBody = false;
        EXPECT_TRUE(Fetch(callback, Url("/data.bin"), async));
        EXPECT_EQ(callback.result.load(), kResultFinished);
        EXPECT_EQ(callback.contentLength, 200000);
        EXPECT_TRUE(callback.body.empty());
    }
    EXPECT_TRUE(m_nginx.Settle(2)) << m_nginx.AccessLogNow();
    const std::string log = m_nginx.AccessLogNow();
    EXPECT_NE(log.find("HEAD /data.bin 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("GET /data.bin"), std::string::npos) << log;
}

// Names with blanks and UTF-8 are escaped; an escape already in the URL
// passes unchanged.
TEST_F(NginxDownload, EscapedNamesReachTheFile)
{
    for (const char* path : {"/a b \xc3\xbc.txt", "/a%20b%20%C3%BC.txt"}) {
        RecordingCallback callback;
        EXPECT_TRUE(Fetch(callback, Url(path), false)) << path;
        EXPECT_EQ(callback.body, "escaped name") << path;
    }
}

// Synchronous requests of one thread reuse its connection to the server.
TEST_F(NginxDownload, SynchronousRequestsReuseTheConnection)
{
    for (int i = 0; i < 3; ++i) {
        RecordingCallback callback;
        callback.range = {i * 100, i * 100 + 99};
        EXPECT_TRUE(Fetch(callback, Url("/data.bin"), false));
    }
    EXPECT_TRUE(m_nginx.Settle(3)) << m_nginx.AccessLogNow();
    std::istringstream log(m_nginx.AccessLogNow());
    std::string connection, rest;
    std::vector<std::string> connections;
    while (log >> connection && std::getline(log, rest))
        connections.push_back(connection);
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_EQ(connections[1], connections[2]);
}

TEST_F(NginxDownload, SynchronousRefusedDataGivesFive)
{
    RecordingCallback callback;
    callback.refuseDataAt = 1;
    EXPECT_FALSE(Fetch(callback, Url("/data.bin"), false));
    EXPECT_EQ(callback.result.load(), kResultDataRefused);
    EXPECT_EQ(callback.dataCalls, 1);
    ExpectOrderlyEnd(callback, "refused");
}

// Fifty requests at once: every callback's calls come in order on the main
// thread, each gets its own bytes, and OnFinished once.
TEST_F(NginxDownload, FiftyAsynchronousRequestsAtOnce)
{
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    for (int i = 0; i < 50; ++i) {
        auto callback = std::make_unique<RecordingCallback>();
        callback->synchronous = false;
        if (i % 5 != 0)
            callback->range = {i * 3000, i * 3000 + 2999 + i};
        ASSERT_TRUE(DownloadURL(Url("/data.bin").c_str(), callback.get())) << i;
        callbacks.push_back(std::move(callback));
    }
    std::vector<RecordingCallback*> pending;
    for (const auto& c : callbacks)
        pending.push_back(c.get());
    EXPECT_TRUE(PumpUntilFinished(pending));
    MainQueue::Instance().PumpFor(200);
    for (int i = 0; i < 50; ++i) {
        const RecordingCallback& callback = *callbacks[i];
        const std::string what = "request " + std::to_string(i);
        EXPECT_EQ(callback.result.load(), kResultFinished) << what;
        ExpectOrderlyEnd(callback, what);
        ExpectAllOnMainThread(callback, what);
        const std::vector<std::string> events = callback.EventsWithoutData();
        ASSERT_GE(events.size(), 3u) << what;
        EXPECT_EQ(events[0], i % 5 != 0 ? "status 206" : "status 200") << what;
        EXPECT_EQ(events[1], "response") << what;
        const std::string expected = i % 5 != 0 ? m_data.substr(i * 3000, 3000 + i) : m_data;
        EXPECT_EQ(callback.body, expected) << what;
        // Data only between the response's calls and the end.
        bool sawData = false;
        for (const std::string& e : callback.events) {
            if (e == "data") {
                sawData = true;
            } else if (sawData) {
                EXPECT_EQ(e.rfind("finished", 0), 0u) << what << ": " << e;
            }
        }
    }
}

// An asynchronous callback that asks to be cancelled after its first data
// gets result 9 and nothing more, even while the queue keeps running.
TEST_F(NginxDownload, AsynchronousCancelAfterFirstData)
{
    const std::string big = RandomBytes(8 << 20, 9);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_root.Path("big.bin"), big));
    RecordingCallback callback;
    callback.cancelAfterData = true;
    EXPECT_TRUE(Fetch(callback, Url("/big.bin"), true));
    // Then the queue keeps running a while: nothing more comes.
    MainQueue::Instance().PumpFor(300);
    EXPECT_EQ(callback.result.load(), kResultCancelled);
    EXPECT_EQ(callback.dataCalls, 1);
    EXPECT_LT(callback.body.size(), big.size());
    ExpectOrderlyEnd(callback, "cancel");

    RecordingCallback refused;
    refused.refuseDataAt = 1;
    EXPECT_TRUE(Fetch(refused, Url("/big.bin"), true));
    MainQueue::Instance().PumpFor(300);
    EXPECT_EQ(refused.result.load(), kResultDataRefused);
    EXPECT_EQ(refused.dataCalls, 1);
}

// Requests that cannot be made are refused without OnFinished.
TEST(URLDownloadRefused, NoRequestNoFinish)
{
    struct Case {
        const char* what;
        const char* url;
        void (*setup)(RecordingCallback&);
    } cases[] = {
        {"null URL", nullptr, [](RecordingCallback&) {}},
        {"not a URL", "not a url", [](RecordingCallback&) {}},
        {"ftp", "ftp://127.0.0.1/x", [](RecordingCallback&) {}},
        {"file", "file:///etc/hostname", [](RecordingCallback&) {}},
        {"no host", "http://", [](RecordingCallback&) {}},
        {"line break in If-Modified-Since", "http://127.0.0.1:9/",
         [](RecordingCallback& c) { c.ifModifiedSince = "Sun, 06 Nov 1994\r\nX-Evil: 1"; }},
        {"line break in cookie", "http://127.0.0.1:9/",
         [](RecordingCallback& c) { c.cookie = {"a", "b\nX-Evil: 1"}; }},
        {"line break in content type", "http://127.0.0.1:9/",
         [](RecordingCallback& c) {
             c.postData = "x";
             c.contentType = "text/plain\r\nX-Evil: 1";
         }},
        {"negative range", "http://127.0.0.1:9/", [](RecordingCallback& c) { c.range = {-5, 10}; }},
        {"reversed range", "http://127.0.0.1:9/", [](RecordingCallback& c) { c.range = {10, 5}; }},
    };
    for (bool async : {false, true})
        for (const Case& c : cases) {
            RecordingCallback callback;
            c.setup(callback);
            callback.synchronous = !async;
            EXPECT_FALSE(DownloadURL(c.url, &callback)) << c.what;
            MainQueue::Instance().PumpFor(20);
            EXPECT_FALSE(callback.Finished()) << c.what;
        }

    // Without a bridge to the main thread an asynchronous request cannot run.
    Tarvolin::MainThread::SetBridge(nullptr);
    RecordingCallback callback;
    callback.synchronous = false;
    EXPECT_FALSE(DownloadURL("http://127.0.0.1:9/", &callback));
    Tarvolin::MainThread::SetBridge(&MainQueue::Bridge);
    EXPECT_FALSE(callback.Finished());
}

// Nothing listens: the connection fails, 8 synchronously and 1 otherwise.
TEST(URLDownloadRefused, ClosedPort)
{
    const Tarvolin::Test::RefusingPort nobody;
    const std::string url = nobody.Url("/x");
    for (bool async : {false, true}) {
        RecordingCallback callback;
        EXPECT_EQ(Fetch(callback, url, async), async);
        EXPECT_EQ(callback.result.load(), async ? kResultFailed : kResultRequestFailed);
        ExpectOrderlyEnd(callback, "closed port");
    }
}

// Python's http.server ignores Range: every range request fails before any
// byte reaches OnData; a plain one works.
TEST(URLDownloadPython, ServerThatIgnoresRanges)
{
    Tarvolin::Test::TempFolder root("tarvolin-www-");
    const std::string data = RandomBytes(50000, 3);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(root.Path("file.bin"), data));
    Tarvolin::Test::PythonHttpServer server;
    ASSERT_TRUE(server.Start(root.Folder())) << server.Output();
    for (bool async : {false, true}) {
        for (const ByteRange range : {ByteRange{0, 99}, ByteRange{100, -1}, ByteRange{0, 49999}}) {
            RecordingCallback callback;
            callback.range = range;
            EXPECT_EQ(Fetch(callback, server.Url("/file.bin"), async), async);
            EXPECT_EQ(callback.status, 200);
            EXPECT_EQ(callback.result.load(), kResultFailed);
            EXPECT_EQ(callback.dataCalls, 0);
            ExpectOrderlyEnd(callback, "python range");
        }
        RecordingCallback plain;
        EXPECT_TRUE(Fetch(plain, server.Url("/file.bin"), async));
        EXPECT_EQ(plain.body, data);
    }
}

// ---- socat -------------------------------------------------------------------

// The recorder shows the exact request: method, Range, Cookie,
// If-Modified-Since, Content-type and the POST body with CR LF.
TEST(URLDownloadSocat, RecorderShowsTheRequestBytes)
{
    struct Case {
        const char* what;
        void (*setup)(RecordingCallback&);
        std::vector<std::string> lines;  // each must appear in the request
        std::string ending;              // the request's last bytes
    } cases[] = {
        {"range and cookie",
         [](RecordingCallback& c) {
             c.range = {16416, 32831};
             c.cookie = {"session", "abc123"};
         },
         {"GET /path/file.bin HTTP/1.1\r\n", "Range: bytes=16416-32831\r\n", "Cookie: session=abc123\r\n"},
         "\r\n\r\n"},
        {"open range",
         [](RecordingCallback& c) { c.range = {0, -1}; },
         {"Range: bytes=0-\r\n"},
         "\r\n\r\n"},
        {"empty cookie and no range",
         [](RecordingCallback& c) { c.cookie = {"", ""}; },
         {"GET /path/file.bin HTTP/1.1\r\n"},
         "\r\n\r\n"},
        {"if-modified-since",
         [](RecordingCallback& c) { c.ifModifiedSince = "Sat, 29 Oct 1994 19:43:31 GMT"; },
         {"If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"},
         "\r\n\r\n"},
        {"post with the default type",
         [](RecordingCallback& c) { c.postData = "name=value&x=1"; },
         {"POST /path/file.bin HTTP/1.1\r\n", "Content-type: text/html\r\n", "Content-Length: 16\r\n"},
         "\r\n\r\nname=value&x=1\r\n"},
        {"post with a type",
         [](RecordingCallback& c) {
             c.postData = "{\"a\":1}";
             c.contentType = "application/json";
         },
         {"POST /path/file.bin HTTP/1.1\r\n", "Content-type: application/json\r\n"},
         "\r\n\r\n{\"a\":1}\r\n"},
    };
    for (const Case& c : cases) {
        Tarvolin::Test::SocatServer recorder;
        const std::string file = recorder.Folder().Path("request.txt");
        ASSERT_TRUE(recorder.StartRecorder(file)) << recorder.Output();
        // The request ends when the recorder, once it holds the whole
        // request, closes without an answer (after 30 s at the latest, a
        // hang guard); the time-out is only a hang guard too.
        const auto whole = [&] {
            const std::string request = Tarvolin::Test::ReadFile(file);
            return request.size() >= c.ending.size() &&
                   request.compare(request.size() - c.ending.size(), c.ending.size(), c.ending) == 0;
        };
        std::thread closer([&] {
            Tarvolin::Test::WaitUntil(whole, 30000);
            recorder.Stop();
        });
        RecordingCallback callback;
        c.setup(callback);
        callback.timeoutMs = 60000;
        EXPECT_FALSE(Fetch(callback, recorder.Url("/path/file.bin"), false)) << c.what;
        closer.join();
        EXPECT_EQ(callback.result.load(), kResultRequestFailed) << c.what;
        const std::string request = Tarvolin::Test::ReadFile(file);
        for (const std::string& line : c.lines)
            EXPECT_NE(request.find(line), std::string::npos) << c.what << "\n" << request;
        ASSERT_GE(request.size(), c.ending.size()) << c.what;
        EXPECT_EQ(request.substr(request.size() - c.ending.size()), c.ending) << c.what << "\n" << request;
        // No header the callback did not ask for.
        for (const char* name : {"Cookie:", "Range:", "If-Modified-Since:", "Content-type:"}) {
            bool asked = false;
            for (const std::string& line : c.lines)
                asked = asked || line.rfind(name, 0) == 0;
            if (!asked) {
                EXPECT_EQ(request.find(name), std::string::npos) << c.what << ": " << name << "\n" << request;
            }
        }
    }
}

// Canned replies that must fail.
TEST(URLDownloadSocat, BrokenRepliesFail)
{
    const std::string partialBody = RandomBytes(5000, 4);
    struct Case {
        const char* what;
        std::string reply;
        ByteRange range;
        std::string options;
        std::int32_t status;  // expected OnStatusCode, 0 for none
        std::int32_t sync;    // results
        std::int32_t async;
    } cases[] = {
        {"206 of another range",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\nContent-Length: 10\r\n\r\n0123456789",
         {0, 9}, "", 206, kResultFailed, kResultFailed},
        {"206 without Content-Range",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n0123456789", {0, 9}, "", 206, kResultFailed,
         kResultFailed},
        {"Content-Length longer than the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + partialBody, {-1, -1}, "", 200,
         kResultRequestFailed, kResultFailed},
        {"broken status line", "HTXP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {-1, -1}, "", -1, kResultFailed,
         kResultFailed},
        {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + partialBody, {-1, -1},
         ",linger=0", 200, kResultRequestFailed, kResultFailed},
    };
    for (bool async : {false, true})
        for (const Case& c : cases) {
            Tarvolin::Test::SocatServer server;
            const std::string file = server.Folder().Path("reply.txt");
            ASSERT_TRUE(Tarvolin::Test::WriteFile(file, c.reply));
            ASSERT_TRUE(server.StartReply(file, c.options)) << server.Output();
            RecordingCallback callback;
            callback.range = c.range;
            EXPECT_EQ(Fetch(callback, server.Url("/x"), async), async) << c.what;
            EXPECT_EQ(callback.result.load(), async ? c.async : c.sync) << c.what << " async " << async;
            EXPECT_EQ(callback.status, c.status) << c.what;
            if (c.range.first >= 0) {
                EXPECT_EQ(callback.dataCalls, 0) << c.what;
            }
            EXPECT_LT(callback.body.size(), 100000u) << c.what;
            ExpectOrderlyEnd(callback, c.what);
        }
}

// Headers sent more than once reach the callback every time, in the order
// of the reply, in both modes.
TEST(URLDownloadSocat, RepeatedHeadersReachTheCallbackInOrder)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n"
                              "Content-Length: 2\r\nX-Other: x\r\nlast-modified: Wed, 16 Nov 1994 08:00:00 GMT\r\n"
                              "CONTENT-LENGTH: 2\r\nLast-Modified: Thu, 17 Nov 1994 09:30:00 GMT\r\n\r\nok";
    const std::vector<std::string> expected = {"status 200",
                                               "response",
                                               "last-modified Tue, 15 Nov 1994 12:45:26 GMT",
                                               "content-length 2",
                                               "last-modified Wed, 16 Nov 1994 08:00:00 GMT",
                                               "content-length 2",
                                               "last-modified Thu, 17 Nov 1994 09:30:00 GMT",
                                               "finished 0"};
    for (bool async : {false, true}) {
        Tarvolin::Test::SocatServer server;
        const std::string file = server.Folder().Path("reply.txt");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(file, reply));
        ASSERT_TRUE(server.StartReply(file, "")) << server.Output();
        RecordingCallback callback;
        EXPECT_TRUE(Fetch(callback, server.Url("/x"), async)) << async;
        EXPECT_EQ(callback.EventsWithoutData(), expected) << async;
        EXPECT_EQ(callback.body, "ok");
        ExpectOrderlyEnd(callback, "repeated headers");
    }
}

// A silent server ends the request with 2 at its time-out,
// in both modes.
TEST(URLDownloadSocat, SilentServerTimesOut)
{
    for (bool async : {false, true}) {
        Tarvolin::Test::SocatServer server;
        ASSERT_TRUE(server.StartRecorder(server.Folder().Path("request.txt"))) << server.Output();
        RecordingCallback callback;
        callback.timeoutMs = 700;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Fetch(callback, server.Url("/x"), async) && !async);
        const auto elapsed = callback.finishedAt - start;
        EXPECT_EQ(callback.result.load(), kResultTimedOut) << async;
        EXPECT_GE(elapsed, std::chrono::milliseconds(650)) << async;
        // Its own time-out with room for a loaded machine, far below the
        // default time-outs it could have fallen back to.
        EXPECT_LT(elapsed, std::chrono::milliseconds(700 + 5000)) << async;
        ExpectOrderlyEnd(callback, "silent");
    }
}

// Stopping the URL thread ends a request that is still running: it gets
// OnFinished(1), once, through the main-thread queue, and a later request
// starts the thread again.
TEST(URLDownloadSocat, ShutdownEndsARunningRequest)
{
    Tarvolin::Test::SocatServer server;
    const std::string file = server.Folder().Path("request.txt");
    ASSERT_TRUE(server.StartRecorder(file)) << server.Output();
    RecordingCallback callback;
    callback.synchronous = false;
    callback.timeoutMs = 600000;
    ASSERT_TRUE(DownloadURL(server.Url("/x").c_str(), &callback));
    // The request is in the server's hands, and no answer comes.
    const bool sent = Tarvolin::Test::WaitUntil(
        [&] { return Tarvolin::Test::ReadFile(file).find("\r\n\r\n") != std::string::npos; }, kPumpLimitMs);
    MainQueue::Instance().PumpFor(50);
    EXPECT_FALSE(callback.Finished());
    Shutdown();
    EXPECT_TRUE(MainQueue::Instance().PumpUntil([&] { return callback.Finished(); }, kPumpLimitMs));
    ASSERT_TRUE(sent);
    EXPECT_EQ(callback.result.load(), kResultFailed);
    MainQueue::Instance().PumpFor(50);
    EXPECT_EQ(callback.finishedCount.load(), 1);
    EXPECT_EQ(callback.dataCalls, 0);

    Tarvolin::Test::SocatServer again;
    const std::string reply = again.Folder().Path("reply.txt");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(again.StartReply(reply)) << again.Output();
    RecordingCallback later;
    EXPECT_TRUE(Fetch(later, again.Url("/x"), true));
    EXPECT_EQ(later.result.load(), kResultFinished);
    EXPECT_EQ(later.body, "ok");
}

} // namespace
