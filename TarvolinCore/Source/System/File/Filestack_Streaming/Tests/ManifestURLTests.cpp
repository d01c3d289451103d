// Manifests named by URL, fetched with DownloadURL from servers the tests
// start on 127.0.0.1: nginx and Python's http.server serving the manifests
// the disk tests read, nginx answering errors and redirects, socat as a
// server that never answers and as one that sends a body without a length.
#include <unistd.h>

#include <chrono>

#include "ManifestTestSupport.h"
#include "System/File/Filestack_Streaming/ManifestText.h"
#include "TestSupport/TestServers.h"

using namespace ManifestTest;

namespace {

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++count;
    return count;
}

// A file of the size whose first bytes are the text; the rest is a hole.
bool WriteSparse(const std::string& path, const std::string& text, off_t size)
{
    return Tarvolin::Test::WriteFile(path, text) && truncate(path.c_str(), size) == 0;
}

// DownloadURL with a record of each attempt: the callback's time-out, how
// long the attempt took and how much of the body the callback held at its
// end.
struct Attempt {
    uint32_t timeoutMs;
    int64_t elapsedMs;
    uint32_t received;
};
std::vector<Attempt>* g_attempts = nullptr;

bool ObservedDownloadURL(const char* url, System_Streaming::HttpCallback* callback)
{
    const uint32_t timeout = callback->GetTimeoutMs();
    const auto start = std::chrono::steady_clock::now();
    const bool done = Tarvolin::URL::DownloadURL(url, callback);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    g_attempts->push_back(
        {timeout, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), callback->Received()});
    return done;
}

class ManifestURLs : public ManifestFixture {
protected:
    void SetUp() override
    {
        ManifestFixture::SetUp();
        ASSERT_FALSE(m_www.Folder().empty());
        Write("local.mfil", "server=Local\nlocation=http://local/\n");
        const std::string lines =
            "    location = /moved.mfil { return 302 /Installer.mfil; }\n"
            "    location = /loop.mfil { return 302 /loop.mfil; }\n"
            "    location = /tofile.mfil { return 302 file://" + Path("local.mfil") + "; }\n"
            "    location = /forbidden.mfil { return 403; }\n"
            "    location = /bad.mfil { return 400; }\n"
            "    location = /unavailable.mfil { return 503; }\n";
        ASSERT_TRUE(m_nginx.Start(m_www.Folder(), lines)) << m_nginx.Output() << m_nginx.ErrorLog();
    }

    std::string Url(const std::string& name) const { return m_nginx.Url("/" + name); }

    // The manifests of NestedManifests on disk (prefix "") or in the web
    // folder; then the manifest read from the prefix and described.
    std::string ReadNested(const std::string& top, const std::string& prefix)
    {
        Reset();
        for (const auto& [name, text] : NestedManifests()) {
            if (prefix.empty())
                Write(name, WithPrefix(text, prefix));
            else
                EXPECT_TRUE(Tarvolin::Test::WriteFile(m_www.Path(name), WithPrefix(text, prefix)));
        }
        EXPECT_TRUE(LoadStreamingManifest((prefix + top).c_str())) << top;
        EXPECT_EQ(Texts(), std::vector<std::string>{});
        return Describe();
    }

    // How many lines of nginx's access log hold the text, once there are
    // as many as expected (nginx writes a line as it ends a request; 30 s
    // at most, a hang guard) and every request answered so far is logged
    // (so that more than expected show).
    size_t Logged(const std::string& line, size_t expected)
    {
        EXPECT_TRUE(m_nginx.WaitForLogged(line, expected)) << line;
        EXPECT_TRUE(m_nginx.Settle()) << m_nginx.AccessLogNow();
        return m_nginx.Logged(line);
    }

    // Records the attempts of the downloads from here on.
    void ObserveAttempts()
    {
        g_attempts = &m_attempts;
        System_Streaming::SetManifestDownloadFunction(ObservedDownloadURL);
    }

    void TearDown() override
    {
        g_attempts = nullptr;
        ManifestFixture::TearDown();
    }

    Tarvolin::Test::TempFolder m_www{"tarvolin-manifest-www-"};
    std::vector<Attempt> m_attempts;
    Tarvolin::Test::NginxServer m_nginx;
};

TEST_F(ManifestURLs, ServedManifestsGiveTheSameSetsAsOnDisk)
{
    Tarvolin::Test::PythonHttpServer python;
    ASSERT_TRUE(python.Start(m_www.Folder())) << python.Output();
    for (const char* top : {"Installer.mfil", "game.mfil"}) {
        SCOPED_TRACE(top);
        const std::string fromDisk = ReadNested(top, "");
        EXPECT_NE(fromDisk.find("file "), std::string::npos);
        for (const std::string& prefix : {Url(""), python.Url("/")}) {
            SCOPED_TRACE(prefix);
            std::filesystem::remove_all(Path("Dir"));
            EXPECT_EQ(ReadNested(top, prefix), fromDisk);
        }
    }
    // Each manifest was fetched once a reading, without a second attempt.
    for (const auto& [name, text] : NestedManifests())
        EXPECT_EQ(Logged("GET /" + name + " 200", 1), 1u) << name;
    EXPECT_TRUE(std::filesystem::is_directory(Path("Dir")));

    // A redirect that is followed gives the manifest it leads to.
    const std::string direct = ReadNested("Installer.mfil", Url(""));
    Reset();
    EXPECT_TRUE(LoadStreamingManifest(Url("moved.mfil").c_str()));
    EXPECT_EQ(Describe(), direct);
    EXPECT_EQ(Logged("GET /moved.mfil 302", 1), 1u);
}

// An answer other than 2xx is tried five times, then recorded with its
// URL under the download's result code.
TEST_F(ManifestURLs, FailedAnswersAreTriedFiveTimesAndRecorded)
{
    const std::string missing = Url("missing.mfil");
    const struct {
        bool (*read)(const char*);
        std::vector<std::string> texts;
    } readers[] = {
        {ManifestInfo::ReadIndirectFile, {"FileManifest::ReadIndirectFile - DownloadURL failed - " + missing}},
        {FileManifest::ReadIndirectFile, {"FileManifest::ReadIndirectFile - DownloadURL failed - " + missing}},
        {SourceManifest::ReadIndirectFile,
         {"SourceManifest::ReadIndirectFile - DownloadURL failed - " + missing, "Failed to load source manifest."}},
        {Transport::ReadIndirectFile,
         {"Transport::ReadIndirectFile - DownloadURL failed - " + missing, "Failed to load transport manifest."}},
    };
    size_t attempts = 0;
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.texts.front());
        Reset();
        EXPECT_FALSE(reader.read(missing.c_str()));
        attempts += 5;
        EXPECT_EQ(Logged("GET /missing.mfil 404", attempts), attempts);
        EXPECT_EQ(Texts(), reader.texts);
        EXPECT_EQ(Codes(), std::vector<uint32_t>(reader.texts.size(), 3));
    }

    const struct {
        const char* name;
        const char* status;
        uint32_t code;
    } answers[] = {
        {"forbidden.mfil", "403", 6},
        {"bad.mfil", "400", 10},
        {"unavailable.mfil", "503", 1},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        Reset();
        const std::string url = Url(answer.name);
        EXPECT_FALSE(LoadStreamingManifest(url.c_str()));
        EXPECT_EQ(Logged(std::string("GET /") + answer.name + " " + answer.status, 5), 5u);
        EXPECT_EQ(Texts(), std::vector<std::string>{"FileManifest::ReadIndirectFile - DownloadURL failed - " + url});
        EXPECT_EQ(Codes(), std::vector<uint32_t>{answer.code});
    }
}

// Redirects end where DownloadURL ends them: after ten in a row, and at
// once at a scheme other than http and https, so a served manifest cannot
// lead the reader to a local file.
TEST_F(ManifestURLs, RedirectsStopAtTheirLimitAndAtLocalFiles)
{
    const std::string loop = Url("loop.mfil");
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(loop.c_str()));
    // Each attempt: the request and ten redirects followed.
    EXPECT_EQ(Logged("GET /loop.mfil 302", 55), 55u);
    EXPECT_EQ(Texts(), std::vector<std::string>{"FileManifest::ReadIndirectFile - DownloadURL failed - " + loop});
    EXPECT_EQ(Codes(), std::vector<uint32_t>{8});

    Reset();
    const std::string toFile = Url("tofile.mfil");
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(toFile.c_str()));
    EXPECT_EQ(Logged("GET /tofile.mfil 302", 5), 5u);
    EXPECT_EQ(Texts(), std::vector<std::string>{"FileManifest::ReadIndirectFile - DownloadURL failed - " + toFile});
    EXPECT_EQ(Codes(), std::vector<uint32_t>{1});
    EXPECT_TRUE(GetManifestSet().servers.empty());
    // The same file read as a manifest path is read.
    EXPECT_TRUE(ManifestInfo::ReadDirectFile("local.mfil"));
    EXPECT_EQ(GetManifestSet().servers.count("Local"), 1u);
}

// Top manifests that name several others make a tree: twelve names of one
// served file (the query differs, the body does not) would make thousands
// of millions of readings 16 deep. One reading reads 1024 manifests, then
// records the limit once and reads no more; the next reading starts anew.
TEST_F(ManifestURLs, OneReadingReadsAtMost1024Manifests)
{
    std::string fan = "server=Fan\nlocation=http://fan/\n";
    for (int i = 1; i <= 12; ++i)
        fan += "manifest=" + Url("fan.mfil?" + std::to_string(i)) + "\n";
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_www.Path("fan.mfil"), fan));
    EXPECT_TRUE(ManifestInfo::ReadIndirectFile(Url("fan.mfil").c_str()));
    // Exactly the cap (a reading without one would not end before the
    // run's own time limit).
    EXPECT_EQ(Logged("GET /fan.mfil", 1024), 1024u);
    size_t limits = 0;
    size_t others = 0;
    for (const std::string& text : Texts()) {
        if (text.rfind("FileManifest::ReadIndirectFile - More than 1024 manifests read - " + Url("fan.mfil?"), 0) == 0)
            ++limits;
        else if (text.rfind("FileManifest::ReadIndirectFile - Manifest is being read already - ", 0) != 0)
            ++others;
    }
    EXPECT_EQ(limits, 1u);
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(GetManifestSet().servers.count("Fan"), 1u);

    Reset();
    EXPECT_TRUE(ManifestInfo::ReadDirectFile("local.mfil"));
    EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// A body over 64 MiB is refused before it is held whole, at its first
// bytes when its length is announced and once it passes the limit when it
// is not; it ends the attempts at once. A body of exactly 64 MiB is read.
TEST_F(ManifestURLs, BodiesOver64MiBAreRefused)
{
    const off_t limit = off_t(kMaximumManifestBytes);
    const std::string head = "server=A\nlocation=http://a/\n";
    ASSERT_TRUE(WriteSparse(m_www.Path("exact.mfil"), head, limit));
    ASSERT_TRUE(WriteSparse(m_www.Path("over.mfil"), head, limit + 1));

    ObserveAttempts();
    const std::string over = Url("over.mfil");
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(over.c_str()));
    ASSERT_EQ(m_attempts.size(), 1u);
    EXPECT_EQ(m_attempts[0].received, 0u);
    EXPECT_EQ(Texts(), std::vector<std::string>{"FileManifest::ReadIndirectFile - Manifest larger than 64 MiB - " +
                                                over});
    EXPECT_EQ(Codes(), std::vector<uint32_t>{5});
    EXPECT_TRUE(GetManifestSet().servers.empty());

    Reset();
    m_attempts.clear();
    EXPECT_TRUE(ManifestInfo::ReadIndirectFile(Url("exact.mfil").c_str()));
    ASSERT_EQ(m_attempts.size(), 1u);
    EXPECT_EQ(m_attempts[0].received, uint32_t(limit));
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    EXPECT_EQ(GetManifestSet().servers.count("A"), 1u);
    EXPECT_EQ(Logged("GET /over.mfil 200", 1), 1u);
    EXPECT_EQ(Logged("GET /exact.mfil 200", 1), 1u);

    // Without a length, the body ends with the connection (socat answers
    // one connection only: a second attempt would find nobody).
    Reset();
    const std::string reply = m_www.Path("reply.txt");
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    ASSERT_TRUE(WriteSparse(reply, header + head, off_t(header.size()) + limit + 1));
    Tarvolin::Test::SocatServer socat;
    ASSERT_TRUE(socat.StartReply(reply)) << socat.Output();
    const std::string unannounced = socat.Url("/unannounced.mfil");
    m_attempts.clear();
    EXPECT_FALSE(SourceManifest::ReadIndirectFile(unannounced.c_str()));
    ASSERT_EQ(m_attempts.size(), 1u);
    EXPECT_GT(m_attempts[0].received, uint32_t(limit) - (1u << 20));
    EXPECT_LE(m_attempts[0].received, uint32_t(limit));
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "SourceManifest::ReadIndirectFile - Manifest larger than 64 MiB - " + unannounced,
                           "Failed to load source manifest."}));
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{5, 5}));
    EXPECT_TRUE(GetManifestSet().serverpaths.empty());
}

// A server that accepts and never answers: each attempt times out (result
// 2) and the next one waits twice as long.
TEST_F(ManifestURLs, ASilentServerTimesOutWithTheTimeOutDoubled)
{
    Tarvolin::Test::TempFolder scratch("tarvolin-silent-");
    const std::string requests = scratch.Path("requests.txt");
    Tarvolin::Test::LoopbackServer silent("socat");
    ASSERT_TRUE(silent.Start({"socat", "-u", "TCP-LISTEN:{PORT},bind=127.0.0.1,reuseaddr,fork",
                              "OPEN:" + requests + ",creat,append,wronly"}))
        << silent.Output();
    ObserveAttempts();
    System_Streaming::SetManifestDownloadTimeoutMs(50);

    const std::string url = silent.Url("/silent.mfil");
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(url.c_str()));
    const std::vector<Attempt>& attempts = m_attempts;
    EXPECT_EQ(Texts(), std::vector<std::string>{"FileManifest::ReadIndirectFile - DownloadURL failed - " + url});
    EXPECT_EQ(Codes(), std::vector<uint32_t>{2});
    ASSERT_EQ(attempts.size(), 5u);
    const uint32_t expected[] = {50, 100, 200, 400, 800};
    for (size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempts[i].timeoutMs, expected[i]);
        // Both clocks count whole milliseconds.
        EXPECT_GE(attempts[i].elapsedMs, int64_t(expected[i]) - 2);
        // Its time-out with room for a loaded machine, far below the
        // default time-out of a minute.
        EXPECT_LT(attempts[i].elapsedMs, int64_t(expected[i]) + 10000);
    }
    // Every attempt reached the server.
    silent.Stop();
    EXPECT_EQ(CountOf(Tarvolin::Test::ReadFile(requests), "GET /silent.mfil HTTP/1.1"), 5u);
}

} // namespace
