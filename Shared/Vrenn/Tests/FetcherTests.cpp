// The text and file fetchers against nginx (and a silent socat listener)
// on the loopback, through the real URL download.
#include <gtest/gtest.h>

#include <string>

#include "Shared/Vrenn/Vrenn.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::NginxServer;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// Runs TextFetcher and FileFetcher through the real DownloadURL and checks what they keep: body,
// status, result code and file path. One nginx, started for the whole suite, serves the files in
// s_root and two locations with fixed statuses, while each test has its own event and scratch
// folder. Tables of rows pair a URL and a limit or path with the expected outcome. After a
// download the event is asked with a wait of 0, so it must have been signalled before DownloadURL
// returned.
class FetcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new TempFolder("tarvolin-fetch-root-");
        s_big.assign(100 * 1024, 'x');
        // Every 97th byte becomes a letter that depends on its offset: 'a' at 0, 't' at 97 (97 %
        // 26 is 19). A body with a piece lost or moved then differs from the original.
        for (size_t i = 0; i < s_big.size(); i += 97)
            s_big[i] = char('a' + i % 26);
        ASSERT_TRUE(WriteFile(s_root->Path("answer.txt"), "http://127.0.0.1/r.KVR\r\nmore\r\n"));
        ASSERT_TRUE(WriteFile(s_root->Path("big.bin"), s_big));
        // Made after the files are written: if that fails, s_server stays null and the check in
        // SetUp reports it before a test uses the server.
        s_server = new NginxServer;
        ASSERT_TRUE(s_server->Start(s_root->Folder(), "location = /nocontent { return 204; }\n"
                                                      "location = /forbidden { return 403; }\n"))
            << s_server->ErrorLog();
    }
    static void TearDownTestSuite()
    {
        // The server goes before the folder it serves from.
        delete s_server;
        s_server = nullptr;
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_server, nullptr);
        ASSERT_TRUE(Tarvolin::Event::Create(&m_event));
    }
    // The fetchers are locals of the test bodies, so they are gone before the event they signal is
    // destroyed.
    void TearDown() override { Tarvolin::Event::Destroy(&m_event); }

    // Fetches the text; the event must have been signalled by then.
    void FetchText(Vrenn::TextFetcher& fetcher, bool expectDone)
    {
        EXPECT_EQ(Tarvolin::URL::DownloadURL(fetcher.GetURL().c_str(), &fetcher), expectDone);
        // A wait of 0 does not block: it just asks whether the event is already signalled.
        EXPECT_TRUE(Tarvolin::Event::TimedWait(0, &m_event)) << "signalled before the caller waits";
    }

    static TempFolder* s_root;
    static NginxServer* s_server;
    // Both the content of big.bin and the expected body in the tests.
    static std::string s_big;
    REvent m_event;
    TempFolder m_folder{"tarvolin-fetch-"};
};

TempFolder* FetcherTest::s_root = nullptr;
NginxServer* FetcherTest::s_server = nullptr;
std::string FetcherTest::s_big;

TEST_F(FetcherTest, TextFetcherKeepsTheBodyAndTheStatus)
{
    // The body of answer.txt is 30 bytes long: 22 for the address, 2 for CR LF, 4 for "more" and 2
    // for the last CR LF. A maximum of 30 therefore lets it through whole, and 29 cuts the final
    // LF and gives result 5.
    const struct {
        const char* path;
        uint32_t maximum;
        bool done;
        int32_t status;
        int32_t result;
        std::string text;
    } rows[] = {
        {"/answer.txt", Vrenn::TextFetcher::k_noLimit, true, 200, 0, "http://127.0.0.1/r.KVR\r\nmore\r\n"},
        {"/big.bin", Vrenn::TextFetcher::k_noLimit, true, 200, 0, s_big},
        // A 204 answer is an empty text.
        {"/nocontent", Vrenn::TextFetcher::k_noLimit, true, 204, 0, ""},
        // Failures leave it empty, with their status.
        {"/missing.txt", Vrenn::TextFetcher::k_noLimit, false, 404, 3, ""},
        {"/forbidden", Vrenn::TextFetcher::k_noLimit, false, 403, 6, ""},
        // A body longer than the maximum: its first bytes, and the transfer
        // stops there.
        {"/big.bin", 65536, false, 200, 5, s_big.substr(0, 65536)},
        {"/answer.txt", 30, true, 200, 0, "http://127.0.0.1/r.KVR\r\nmore\r\n"},
        {"/answer.txt", 29, false, 200, 5, "http://127.0.0.1/r.KVR\r\nmore\r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " max " + std::to_string(row.maximum));
        Vrenn::TextFetcher fetcher(s_server->Url(row.path).c_str(), &m_event, 10000, row.maximum);
        EXPECT_EQ(fetcher.GetText(), "");
        FetchText(fetcher, row.done);
        EXPECT_EQ(fetcher.GetStatus(), row.status);
        EXPECT_EQ(fetcher.GetResult(), row.result);
        // The sizes are compared on their own so that a failure shows two numbers; the texts go
        // through EXPECT_TRUE, which does not print 100 KB of body.
        EXPECT_EQ(fetcher.GetText().size(), row.text.size());
        EXPECT_TRUE(fetcher.GetText() == row.text);
        // In this table result 5 stands just in the rows whose body is cut.
        EXPECT_EQ(fetcher.WasCut(), row.result == 5);
    }
}

TEST_F(FetcherTest, TextFetcherTimesOutOnASilentServer)
{
    Tarvolin::Test::SocatServer silent;
    // The listener takes the request but sends no answer, so the limit of 300 below is what ends
    // the transfer.
    ASSERT_TRUE(silent.StartRecorder(m_folder.Path("request.txt")));
    Vrenn::TextFetcher fetcher(silent.Url("/q").c_str(), &m_event, 300);
    FetchText(fetcher, false);
    EXPECT_EQ(fetcher.GetResult(), Tarvolin::URL::kResultTimedOut);
    // No status line arrived, so the status keeps its starting value of 0.
    EXPECT_EQ(fetcher.GetStatus(), 0);
    EXPECT_EQ(fetcher.GetText(), "");
    // A fetcher without an event works the same.
    Vrenn::TextFetcher quiet(s_server->Url("/answer.txt").c_str(), nullptr, 10000);
    // Called directly and not through FetchText, which would wait on m_event, and this fetcher has
    // no event to signal.
    EXPECT_TRUE(Tarvolin::URL::DownloadURL(quiet.GetURL().c_str(), &quiet));
    EXPECT_EQ(quiet.GetText().substr(0, 7), "http://");
}

TEST_F(FetcherTest, FileFetcherWritesTheBodyOrEmptiesItsPath)
{
    const std::string target = m_folder.Path("download.KVR");
    {
        Vrenn::FileFetcher fetcher(s_server->Url("/big.bin").c_str(), target.c_str(), &m_event, 300000);
        EXPECT_EQ(fetcher.GetStatus(), 0);
        EXPECT_TRUE(Tarvolin::URL::DownloadURL(fetcher.GetURL().c_str(), &fetcher));
        EXPECT_TRUE(Tarvolin::Event::TimedWait(0, &m_event));
        EXPECT_EQ(fetcher.GetStatus(), 200);
        EXPECT_EQ(fetcher.GetFilePath(), target);
        EXPECT_TRUE(ReadFile(target) == s_big);
    }
    {
        // A second download replaces the file whole.
        Vrenn::FileFetcher fetcher(s_server->Url("/answer.txt").c_str(), target.c_str(), &m_event, 300000);
        // The 30 bytes go over a file of 102400, so a tail left from the first download would show
        // in the comparison.
        EXPECT_TRUE(Tarvolin::URL::DownloadURL(fetcher.GetURL().c_str(), &fetcher));
        EXPECT_EQ(ReadFile(target), "http://127.0.0.1/r.KVR\r\nmore\r\n");
    }

    // Shared by the three rows that fail before a body is accepted; one check after the loop
    // covers them.
    const std::string absent = m_folder.Path("absent.KVR");
    const Tarvolin::Test::RefusingPort nobody;
    const std::string refused = nobody.Url("/x");
    // A status of 200 beside result 5 means that the server answered well and the fetcher refused
    // the data, here because its file could not be made.
    const struct {
        std::string url;
        std::string path;
        int32_t status;
        int32_t result;
    } failures[] = {
        {s_server->Url("/missing.KVR"), absent, 404, 3},
        {s_server->Url("/forbidden"), absent, 403, 6},
        // Nothing answers: no status.
        {refused, absent, 0, Tarvolin::URL::kResultRequestFailed},
        // The file cannot be made: the transfer is refused.
        {s_server->Url("/big.bin"), m_folder.Path("no-such-folder/file.KVR"), 200, 5},
        {s_server->Url("/big.bin"), m_folder.Folder(), 200, 5},
        // An empty path refuses the data at once.
        {s_server->Url("/big.bin"), "", 200, 5},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.url + " -> " + row.path);
        Vrenn::FileFetcher fetcher(row.url.c_str(), row.path.c_str(), &m_event, 300000);
        EXPECT_FALSE(Tarvolin::URL::DownloadURL(fetcher.GetURL().c_str(), &fetcher));
        EXPECT_TRUE(Tarvolin::Event::TimedWait(0, &m_event));
        EXPECT_EQ(fetcher.GetStatus(), row.status);
        EXPECT_EQ(fetcher.GetResult(), row.result);
        // The path is emptied on failure, so a caller can tell from it whether there is a file to
        // use.
        EXPECT_EQ(fetcher.GetFilePath(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(absent)) << "no file without data";
}

} // namespace
