// Manifests named by URL, over a download function of the test's own that
// answers as a synchronous DownloadURL does: the body through OnData, then
// OnFinished with the result code; false without OnFinished when no
// request could be made.
#include <cstdlib>
#include <deque>
#include <map>

#include "ManifestTestSupport.h"
#include "System/File/Filestack_Streaming/ManifestText.h"

using namespace ManifestTest;

namespace {

// What the fake does for one attempt. `accepted` becomes its return value and `finish` the code
// handed to OnFinished, so a test can combine a delivered body with a failed request.
struct Reply {
    bool accepted = true;
    int32_t finish = 0;  // -1: no OnFinished
    std::string body;
};

Reply Served(const std::string& body)
{
    return {true, 0, body};
}
// The tests below rely on the difference between these codes: after a 2 the next attempt gets
// twice the time-out, after a 3 it keeps the same one. An empty body means OnData is not called at
// all.
const Reply k_notFound{false, 3, ""};
const Reply k_timedOut{false, 2, ""};
const Reply k_noRequest{false, -1, ""};

struct FakeServer {
    std::map<std::string, std::string> bodies;          // always served
    // A URL whose queue has run empty falls back to `bodies`, and then to k_notFound.
    std::map<std::string, std::deque<Reply>> scripted;  // taken first, in order
    std::vector<std::pair<std::string, uint32_t>> calls;  // URL and time-out of each attempt
    // Borrowed from the test, which must keep the buffer alive until the read has returned.
    const char* hugeBody = nullptr;
    size_t hugeSize = 0;
};

// FakeDownload is a plain function with no place for a context argument, so it reaches the running
// test's server through this pointer.
FakeServer* g_server = nullptr;

// Records the attempt before choosing a reply, so refused and failed attempts count as well. The
// reply is the next scripted one, else the fixed body, else k_notFound.
bool FakeDownload(const char* url, System_Streaming::HttpCallback* callback)
{
    FakeServer& server = *g_server;
    server.calls.emplace_back(url, callback->GetTimeoutMs());
    EXPECT_TRUE(callback->WantsBody());
    EXPECT_TRUE(callback->IsSynchronous());
    Reply reply = k_notFound;
    auto scripted = server.scripted.find(url);
    if (scripted != server.scripted.end() && !scripted->second.empty()) {
        reply = scripted->second.front();
        scripted->second.pop_front();
    } else if (server.bodies.count(url) != 0) {
        reply = Served(server.bodies[url]);
    }
    // A marker, not a body: the test's large buffer goes out instead, in a single OnData call.
    if (reply.body == "<huge>") {
        // False from OnData means the reader wants no more. The transfer then ends with code 5,
        // whatever the reply had planned.
        if (!callback->OnData(server.hugeBody, uint32_t(server.hugeSize))) {
            callback->OnFinished(5);
            return false;
        }
    } else {
        // In pieces, as a body arrives.
        for (size_t done = 0; done < reply.body.size(); done += 7) {
            // Pieces of 7 bytes cut through manifest lines: "server=A\n" arrives as "server=" and
            // "A\n", so the reader has to join what it gets.
            const size_t piece = std::min<size_t>(7, reply.body.size() - done);
            if (!callback->OnData(reply.body.data() + done, uint32_t(piece))) {
                callback->OnFinished(5);
                return false;
            }
        }
    }
    if (reply.finish >= 0)
        callback->OnFinished(reply.finish);
    return reply.accepted;
}

class ManifestDownloads : public ManifestFixture {
protected:
    // The server is in place before FakeDownload is installed, since the function dereferences
    // g_server without a check.
    void SetUp() override
    {
        ManifestFixture::SetUp();
        g_server = &m_server;
        System_Streaming::SetManifestDownloadFunction(FakeDownload);
    }
    // The pointer is cleared last, so it stays valid while the base fixture tears down.
    void TearDown() override
    {
        ManifestFixture::TearDown();
        g_server = nullptr;
    }

    std::vector<uint32_t> TimeOuts() const
    {
        std::vector<uint32_t> timeouts;
        for (const auto& call : m_server.calls)
            timeouts.push_back(call.second);
        return timeouts;
    }

    // GoogleTest builds a new fixture for each test, so scripts and recorded calls do not carry
    // over.
    FakeServer m_server;
};

// The URL is neither scripted nor served, so each attempt ends with code 3 and the time-out stays
// at 3000. ManifestInfo reports under FileManifest's name, and the last two readers add a second
// text with the same code.
TEST_F(ManifestDownloads, FiveAttemptsThenTheTextsOfEachReader)
{
    const std::string url = "http://h/missing";
    struct Case {
        bool (*read)(const char*);
        std::vector<std::string> texts;
    } cases[] = {
        {ManifestInfo::ReadIndirectFile, {"FileManifest::ReadIndirectFile - DownloadURL failed - " + url}},
        {FileManifest::ReadIndirectFile, {"FileManifest::ReadIndirectFile - DownloadURL failed - " + url}},
        {SourceManifest::ReadIndirectFile,
         {"SourceManifest::ReadIndirectFile - DownloadURL failed - " + url, "Failed to load source manifest."}},
        {Transport::ReadIndirectFile,
         {"Transport::ReadIndirectFile - DownloadURL failed - " + url, "Failed to load transport manifest."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.front());
        Reset();
        // Cleared for each reader, so that the count of 5 is its own.
        m_server.calls.clear();
        EXPECT_FALSE(c.read(url.c_str()));
        EXPECT_EQ(m_server.calls.size(), 5u);
        EXPECT_EQ(TimeOuts(), (std::vector<uint32_t>(5, 3000)));
        EXPECT_EQ(Texts(), c.texts);
        EXPECT_EQ(Codes(), std::vector<uint32_t>(c.texts.size(), 3));
    }
}

TEST_F(ManifestDownloads, WithoutARequestTheTextsSayNoError)
{
    // DownloadURL itself makes no request of a URL without a host.
    System_Streaming::SetManifestDownloadFunction(nullptr);
    const char* url = "http://:80/m";
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(url));
    EXPECT_FALSE(FileManifest::ReadIndirectFile(url));
    EXPECT_FALSE(SourceManifest::ReadIndirectFile(url));
    EXPECT_FALSE(Transport::ReadIndirectFile(url));
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
                           "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
                           "SourceManifest::ReadIndirectFile - DownloadURL failed",
                           "Transport::ReadIndirectFile - DownloadURL failed",
                       }));
    // OnFinished never ran, so there is no result code to record and each text carries 0.
    EXPECT_EQ(Codes(), (std::vector<uint32_t>(4, 0)));
    // The same through a download function refusing every request.
    System_Streaming::SetManifestDownloadFunction(FakeDownload);
    url = "http://h/m";
    // One refusal for each of the five attempts. With fewer, the remaining attempts would get
    // k_notFound and a result code of 3.
    m_server.scripted[url] = {k_noRequest, k_noRequest, k_noRequest, k_noRequest, k_noRequest};
    Tarvolin::ErrorState::SetTexts(nullptr);
    EXPECT_FALSE(LoadStreamingManifest(url));
    EXPECT_EQ(m_server.calls.size(), 5u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"FileManifest::ReadIndirectFile - DownloadURL failed with no error"}));
}

TEST_F(ManifestDownloads, TheTimeOutDoublesAfterEachTimeOutAndTheResultCodeIsKept)
{
    const char* url = "http://h/slow";
    // This read ends in five replies of code 3. The next one still starts at 3000.
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(url));
    m_server.calls.clear();
    m_server.scripted[url] = {k_timedOut, k_timedOut, k_timedOut, k_timedOut, k_timedOut};
    EXPECT_FALSE(ManifestInfo::ReadIndirectFile(url));
    EXPECT_EQ(TimeOuts(), (std::vector<uint32_t>{3000, 6000, 12000, 24000, 48000}));
    // The earlier read left its own code in the list, so only the newest entry is compared.
    EXPECT_EQ(Codes().back(), 2u);

    // From a small start; a refused request after a time-out keeps code 2
    // and so doubles again; the fifth attempt succeeds.
    System_Streaming::SetManifestDownloadTimeoutMs(40);
    m_server.calls.clear();
    // Traced: 40 times out, giving 80; code 3 leaves it at 80; that attempt times out, giving 160;
    // the refusal reports nothing, so the 2 still stands and gives 320, with which the fifth
    // attempt succeeds.
    m_server.scripted[url] = {k_timedOut, k_notFound, k_timedOut, k_noRequest, Served("server=A\n")};
    // Drops the texts of the failed reads above, so the final check sees only what the successful
    // read recorded.
    Tarvolin::ErrorState::SetTexts(nullptr);
    EXPECT_TRUE(ManifestInfo::ReadIndirectFile(url));
    EXPECT_EQ(TimeOuts(), (std::vector<uint32_t>{40, 80, 80, 160, 320}));
    EXPECT_EQ(GetManifestSet().servers.count("A"), 1u);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ManifestDownloads, AFailedAttemptLeavesNothingOfItsBody)
{
    const char* url = "http://h/flaky";
    // The failed first reply carries a complete server entry. Had its bytes been kept, "Broken"
    // would show up in the description beside or instead of A.
    m_server.scripted[url] = {{false, 1, "server=Broken\nlocation=x\n"}, Served("server=A\nlocation=http://a/\n")};
    EXPECT_TRUE(ManifestInfo::ReadIndirectFile(url));
    EXPECT_EQ(m_server.calls.size(), 2u);
    const std::string server = "maxretry=5 candeactivate=0 usage=0:100,";
    EXPECT_EQ(Describe(), "version 0\nserver A item=A location=http://a/ " + server + "\n");
}

TEST_F(ManifestDownloads, ABodyOver64MiBIsRefusedAtOnce)
{
    const char* url = "http://h/huge";
    // One byte over the limit, the smallest size that must be refused.
    m_server.hugeSize = kMaximumManifestBytes + 1;
    char* huge = static_cast<char*>(calloc(m_server.hugeSize, 1));
    ASSERT_NE(huge, nullptr);
    m_server.hugeBody = huge;
    m_server.bodies[url] = "<huge>";
    EXPECT_FALSE(FileManifest::ReadIndirectFile(url));
    free(huge);
    // Other failures are tried five times; a body that is too large ends the read after one
    // attempt.
    EXPECT_EQ(m_server.calls.size(), 1u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"FileManifest::ReadIndirectFile - Manifest larger than 64 MiB - " +
                                                 std::string(url)}));
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{5}));
}

TEST_F(ManifestDownloads, URLManifestsGiveTheSameSetsAsManifestsOnDisk)
{
    const auto& manifests = NestedManifests();
    // Loads the same manifests from disk when the prefix is empty, and otherwise from the fake
    // server with the prefix put into their texts.
    auto describe = [&](const std::string& prefix, const std::string& top) {
        Reset();
        m_server.bodies.clear();
        for (const auto& [name, text] : manifests) {
            const std::string body = WithPrefix(text, prefix);
            if (prefix.empty())
                Write(name, body);
            else
                m_server.bodies[prefix + name] = body;
        }
        EXPECT_TRUE(LoadStreamingManifest((prefix + top).c_str()));
        EXPECT_TRUE(Texts().empty());
        return Describe();
    };
    for (const char* top : {"Installer.mfil", "game.mfil"}) {
        SCOPED_TRACE(top);
        const std::string fromDisk = describe("", top);
        // Removes the folder left by the disk run, so the URL run cannot find files of it there.
        std::filesystem::remove_all(Path("Dir"));
        const std::string fromURL = describe("http://h/", top);
        EXPECT_EQ(fromURL, fromDisk);
        // Keeps two descriptions without files from passing as equal.
        EXPECT_NE(fromDisk.find("file "), std::string::npos);
    }
    // The folder was removed before the last URL run, so its presence shows that this run created
    // it again.
    EXPECT_TRUE(std::filesystem::is_directory(Path("Dir")));
}

TEST_F(ManifestDownloads, AURLManifestNamingItselfStops)
{
    const char* url = "http://h/loop";
    // The body has a valid entry before it names its own URL, yet the whole read fails. The repeat
    // is noticed before a second download, hence the single call.
    m_server.bodies[url] = "a;1;v;0\nmanifest=http://h/loop\n";
    EXPECT_FALSE(FileManifest::ReadIndirectFile(url));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"FileManifest::ReadIndirectFile - Manifest is being read already - " +
                                                 std::string(url)}));
    EXPECT_EQ(m_server.calls.size(), 1u);
}

} // namespace
