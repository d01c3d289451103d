// The background threads over the real range transport: nginx serving
// plain, digest-interleaved and split files; Python's http.server (which
// ignores Range) deactivated in favour of nginx; every server down; a stop
// while a transfer waits on a silent socat server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"
#include "TestSupport/TestServers.h"

using namespace StorageTest;
using Tarvolin::File::FileHandle;
using Clock = std::chrono::steady_clock;
namespace Manifests = Tarvolin::File::Manifests;

namespace {

constexpr uint64_t B = kStreamingBlockSize;

long long Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class RealTransport : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        ASSERT_FALSE(m_www.Folder().empty());
        SetStreamingRangeReader(nullptr);
        SetManifestParameter("bgpreloadsleep", "0");
        ASSERT_TRUE(CreateStreamingQueues());
        ASSERT_TRUE(StartBackgroundDownloadThreads());
    }

    void TearDown() override
    {
        StopBackgroundDownloadThreads();
        // A transfer the stop walked away from ends on its own (a server
        // that is down answers at once); the process should not end in it.
        for (int i = 0; i < 1500 && GetStreamingTransferThreadCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DestroyStreamingQueues();
        SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
        Manifests::DeleteManifestSet();
        StorageFixture::TearDown();
    }

    static void AddServer(const char* name, const std::string& location, int32_t candeactivate, int32_t maxretry,
                          int32_t usage)
    {
        Manifests::ServerItem server;
        server.name = name;
        server.location = location.c_str();
        server.candeactivate = candeactivate;
        server.maxretry = maxretry;
        server.usage = {{0, usage}};
        AddManifestServer(name, server);
    }

    // A file served from the web folder (in the server's layout when md5size
    // is above 0), listed in the manifest and opened.
    FileHandle Serve(const std::string& name, const std::string& data, int32_t md5size = 0, int32_t splitsize = 0)
    {
        const std::string source = Path(name + ".data");
        EXPECT_TRUE(Tarvolin::Test::WriteFile(source, data));
        if (md5size == 0) {
            EXPECT_TRUE(Tarvolin::Test::WriteFile(m_www.Path(name), data));
        } else {
            const auto run = Tarvolin::Test::RunProgram(
                {"python3",
                 std::string(TARVOLIN_SOURCE_DIR) +
                     "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/TransportServerFiles.py",
                 source, m_www.Path(name), std::to_string(md5size), std::to_string(splitsize)},
                {.input = {}, .withStandardError = true});
            EXPECT_EQ(run.exitCode, 0) << run.output;
            Manifests::TransportItem transport;
            transport.md5size = md5size;
            transport.splitsize = splitsize;
            SetManifestTransport(name.c_str(), transport);
        }
        Manifests::FileItem item;
        item.name = name.c_str();
        item.fileName = name.c_str();
        item.size = int64_t(data.size());
        AddManifestFile(Path(name).c_str(), item);
        if (md5size > 0)
            Manifests::GetManifestSet().files.at(Path(name).c_str()).transport =
                &Manifests::GetManifestSet().transports.at(name.c_str());
        return Open(name, data.size());
    }

    bool Read(FileHandle handle, uint64_t offset, uint64_t count)
    {
        const BlockRequestList plan = PlanBlockRequests(GetHandleStreamedFile(handle), offset, count, true);
        return FetchMissingBlocks(handle, plan.data(), plan.size());
    }

    Tarvolin::Test::TempFolder m_www{"tarvolin-www-"};
    ProfilingLog m_log;
};

// A plain file and digest-interleaved split files (small pieces, so that
// one request spans several, and the usual 16384 / 1048576) read back
// exactly, whole and from the middle.
TEST_F(RealTransport, NginxServesEveryLayout)
{
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(m_www.Folder())) << nginx.Output();
    AddServer("nginx", nginx.Url("/"), 0, 5, 100);
    const std::string plain = SourceBytes(3 * B + 5000, 1);
    const std::string digested = SourceBytes(5 * B + 17, 2);
    const std::string split = SourceBytes(150 * B + 99, 3);
    FileHandle a = Serve("plain.bin", plain);
    FileHandle b = Serve("digest.bin", digested, 4096, 32768);
    FileHandle c = Serve("split.bin", split, 16384, 1048576);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    ASSERT_TRUE(Read(c, 70 * B + 3, 2 * B));
    ASSERT_TRUE(Read(a, 0, plain.size()));
    ASSERT_TRUE(Read(b, 0, digested.size()));
    ASSERT_TRUE(Read(c, 0, split.size()));
    WaitForWriteQueue();
    EXPECT_EQ(ReadBack(a), plain);
    EXPECT_EQ(ReadBack(b), digested);
    EXPECT_EQ(ReadBack(c), split);
    EXPECT_TRUE(nginx.Settle()) << nginx.AccessLogNow();
    const std::string log = nginx.AccessLogNow();
    EXPECT_NE(log.find(" 206 \"bytes="), std::string::npos) << log;
    EXPECT_NE(log.find("/split.bin.1 206"), std::string::npos) << log;
}

// Python's http.server answers ranges with the whole file, which the
// transport refuses: with candeactivate set it is deactivated after its
// first failure and every read comes from nginx.
TEST_F(RealTransport, AServerIgnoringRangesIsDeactivated)
{
    Tarvolin::Test::NginxServer nginx;
    Tarvolin::Test::PythonHttpServer python;
    ASSERT_TRUE(nginx.Start(m_www.Folder())) << nginx.Output();
    ASSERT_TRUE(python.Start(m_www.Folder())) << python.Output();
    AddServer("a-python", python.Url("/"), 1, 1, 1000);
    AddServer("b-nginx", nginx.Url("/"), 0, 5, 1);
    Manifests::GetManifestSet().SeedServerChoice(7);
    const std::string data = SourceBytes(6 * B + 10, 4);
    FileHandle handle = Serve("f.bin", data);
    for (uint64_t block = 0; block < 7; ++block)
        ASSERT_TRUE(Read(handle, block * B, 1)) << block;
    WaitForWriteQueue();
    EXPECT_EQ(ReadBack(handle), data);
    EXPECT_EQ(Manifests::GetManifestSet().servers.at("a-python").active.load(), 0);
    Tarvolin::StdString stats;
    GetStreamingStatsText(stats);
    EXPECT_NE(std::string(stats.c_str()).find(",a-python,1,0"), std::string::npos) << stats;
    EXPECT_NE(std::string(stats.c_str()).find(",b-nginx,7,1"), std::string::npos) << stats;
    EXPECT_NE(m_log.Read("Logs/Streaming_Error.log").find(python.Url("/f.bin")), std::string::npos);
}

// Every server gone: the blocking read fails within its limit.
TEST_F(RealTransport, EveryServerDownFailsWithinTheLimit)
{
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(m_www.Folder())) << nginx.Output();
    AddServer("gone", nginx.Url("/"), 0, 2, 100);
    nginx.Stop();
    SetStreamingReadLimitMs(1500);
    FileHandle handle = Serve("g.bin", SourceBytes(2 * B));
    const auto start = Clock::now();
    EXPECT_FALSE(Read(handle, 0, 2 * B));
    EXPECT_GE(Since(start), 1450);
    // The limit with room for a loaded machine, far below the default
    // limit of a minute.
    EXPECT_LT(Since(start), 1500 + 10000);
}

// A server that takes the request and never answers: stopping the threads
// ends at once and the reader fails at once, although the transfer's own
// time-out is ten seconds.
TEST_F(RealTransport, StoppingDuringATransferToASilentServer)
{
    Tarvolin::Test::SocatServer socat;
    const std::string requests = m_www.Path("requests.txt");
    ASSERT_TRUE(socat.StartRecorder(requests)) << socat.Output();
    AddServer("silent", socat.Url("/"), 0, 1, 100);
    FileHandle handle = Serve("s.bin", SourceBytes(B));
    std::atomic<int> result{-1};
    std::atomic<Clock::rep> ended{0};
    std::thread reader([&] {
        result = Read(handle, 0, B) ? 1 : 0;
        ended = Clock::now().time_since_epoch().count();
    });
    for (int i = 0; i < 2000 && Tarvolin::Test::ReadFile(requests).find("\r\n\r\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(Tarvolin::Test::ReadFile(requests).find("Range: bytes=0-16383"), std::string::npos);
    const auto stopped = Clock::now();
    // Both at once, with room for a loaded machine: within half the ten
    // seconds after which the transfer itself would give up.
    StopBackgroundDownloadThreads();
    EXPECT_LT(Since(stopped), 5000);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(Clock::time_point(Clock::duration(ended.load())) - stopped, std::chrono::milliseconds(5000));
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "M");
    // The abandoned transfer ends once the server is gone.
    socat.Stop();
    for (int i = 0; i < 1500 && GetStreamingTransferThreadCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(GetStreamingTransferThreadCount(), 0);
}

} // namespace
