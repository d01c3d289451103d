// The engine end to end on the loopback: a multi-file torrent made by
// mktorrent (with an alignment length) is announced to opentracker and
// seeded by python3-libtorrent, aria2c and transmission-daemon; our engine,
// run by a stand-in download session, finds them through the tracker and
// downloads into a fresh destination, and the files must equal the
// originals. Then the situations the reason codes stand for, induced one by
// one (the engine clock moved by hand where minutes pass), and the set-up's
// own rules: modes, destination names, the path hooks and the remembered
// path, the single-instance claim, the peer queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/PeerDownloader.h"
#include "Downloader/Source/ReportParameter.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/Tests/SwarmTestSupport.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/Log.h"

namespace Tarvolin::Downloader {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Tarvolin::Test::MainQueueEnvironment);

using namespace TestHelp;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::FreeLoopbackPort;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RunProgram;

constexpr int k_limitMs = k_swarmLimitMs;

class EngineTest : public SwarmTest {
protected:
    void SetUp() override
    {
        SetUpSwarm(31);
        if (IsSkipped() || HasFatalFailure())
            return;
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is needed";
        ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, "", {{"alignment length", 16384}}));
        ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
        ASSERT_EQ(m_meta.files.size(), 3u);
        ASSERT_EQ(m_meta.alignmentLength, 16384);
    }

    // Points the torrent (file and record) at a tracker.
    void Announce(const std::string& url)
    {
        ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, url, {}));
        ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
    }

    std::vector<std::string> Aria2Seed(std::uint16_t port) const
    {
        std::vector<std::string> arguments = Aria2(m_folder.Path("src"), port);
        for (const char* argument : {"--check-integrity=true", "--seed-ratio=0.0"})
            arguments.push_back(argument);
        arguments.push_back(m_torrent);
        return arguments;
    }

    // Whether a line of a session logger ("peer.log" under the private log
    // folder) holds the text.
    bool PeerLogHas(const std::string& text) const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.Path("logs")))
            if (entry.is_regular_file() && entry.path().filename() == "peer.log" &&
                ReadFile(entry.path().string()).find(text) != std::string::npos)
                return true;
        return false;
    }

    CSessionConfig Config(const std::string& destination)
    {
        return EngineTestConfig(destination, FreeLoopbackPort());
    }

    // A tracker address where nothing answers: a port held bound and never
    // listening for the test's life, so that no other program can take it.
    const Tarvolin::Test::RefusingPort m_deadTracker;

};

// ---- end to end ------------------------------------------------------------------------

TEST_F(EngineTest, DownloadsFromRealSeedsThroughOpentracker)
{
    for (const char* program : {"opentracker", "aria2c"})
        if (!Tarvolin::Test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    Tarvolin::Test::LoopbackServer tracker("opentracker");
    ASSERT_TRUE(StartOpentracker(tracker, m_meta.GetInfoHashText())) << tracker.Output();
    Announce(tracker.Url("/announce"));

    BackgroundProgram lt;
    ASSERT_NE(StartTool(lt, {"seed", m_torrent, m_folder.Path("src"), "127.0.0.1"}, "libtorrent"), 0);
    BackgroundProgram aria;
    ASSERT_TRUE(aria.Start(Aria2Seed(FreeLoopbackPort()), m_folder.Path("aria2.out")));
    BackgroundProgram transmission;
    if (Tarvolin::Test::HaveProgram("transmission-daemon"))
        StartTool(transmission, {"transmission-seed", m_torrent, m_folder.Path("src"), m_folder.Path("tr")},
                  "transmission");

    CReportParameter report;
    StandInDownloadSession session(&report);
    const std::string destination = m_folder.Path("dl");
    ASSERT_EQ(session.Initialise(Config(destination), m_meta, k_modeNormal, m_torrent), 0);
    EXPECT_EQ(session.engine.GetState(), k_engineRunning);
    EXPECT_EQ(session.engine.GetStatus().infoHash, m_meta.GetInfoHashText());
    session.StartRun();
    ASSERT_TRUE(session.WaitFor([&] { return session.runDone.load() || session.engine.IsCompleted(); }, k_limitMs))
        << session.LastStatus().percent;
    ASSERT_TRUE(session.engine.IsCompleted());
    // The completed announce goes out at the next tick.
    session.WaitFor([&] { return session.LastStatus().state == k_engineComplete; }, 5000);
    session.Stop();
    EXPECT_EQ(session.runResult.load(), 2);
    ExpectSameFiles(destination);

    const SessionStatus status = session.LastStatus();
    EXPECT_EQ(status.state, k_engineComplete);
    EXPECT_EQ(status.complete, 1);
    EXPECT_FLOAT_EQ(status.percent, 100.0f);
    EXPECT_GE(status.downloaded, 823457u);
    EXPECT_EQ(status.totalSize, 823457u);
    EXPECT_TRUE(session.StatesSeen().count(k_engineInitialising));
    EXPECT_TRUE(session.Logged("Downloader initializing..."));
    EXPECT_EQ(report.m_infoHash, m_meta.GetInfoHashText());
    EXPECT_GE(report.m_downloaded, 823457u);
    EXPECT_NE(report.m_completionTime, 0u);
    // Port notices before and after listening; the UPnP call with the port,
    // and the stop call at teardown.
    const auto ports = session.PortNotices();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].second, 0);
    EXPECT_EQ(ports[1], std::make_pair(session.engine.GetListeningPort(), 1));
    const auto upnp = session.UpnpCalls();
    ASSERT_EQ(upnp.size(), 2u);
    EXPECT_EQ(upnp[0].second, session.engine.GetListeningPort());
    EXPECT_EQ(upnp[1], std::make_pair(std::string(), 0xFFFFFFFFu));
    // The tracker was asked for peers: the log of the engine names it.
    EXPECT_NE(ReadFile(tracker.Folder().Path("whitelist.txt")).find(m_meta.GetInfoHashText()), std::string::npos);
}

// The same torrent from nginx as HTTP piece server alone (the tracker
// is not there): every piece file is fetched once and the files equal the
// originals.
TEST_F(EngineTest, DownloadsFromNginxAsPieceServer)
{
    Tarvolin::Test::NginxServer nginx;
    const std::string served = m_folder.Path("www");
    std::string flat;
    for (const TorrentFile& file : m_meta.files)
        flat += ReadFile(m_folder.Path("src/" + m_meta.name + "/" + file.path));
    ASSERT_EQ(flat.size(), 823457u);
    std::filesystem::create_directories(served + "/p");
    const std::size_t pieceLength = static_cast<std::size_t>(m_meta.pieceLength);
    for (std::size_t piece = 0; piece * pieceLength < flat.size(); ++piece)
        ASSERT_TRUE(Tarvolin::Test::WriteFile(served + "/p/" + std::to_string(piece),
                                              flat.substr(piece * pieceLength, pieceLength)));
    ASSERT_TRUE(nginx.Start(served)) << nginx.ErrorLog();
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, m_deadTracker.Url("/a"),
                                {}, {{"direct download", nginx.Url("/p/")}}));
    ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
    ASSERT_EQ(m_meta.servers.size(), 1u);

    StandInDownloadSession session;
    CSessionConfig config = Config(m_folder.Path("dl"));
    config.m_fixedDirectDownloadThreshold = 100000000;
    ASSERT_EQ(session.Initialise(config, m_meta), 0);
    session.StartRun();
    ASSERT_TRUE(session.WaitFor([&] { return session.engine.IsCompleted(); }, k_limitMs));
    session.Stop();
    EXPECT_EQ(session.runResult.load(), 2);
    ExpectSameFiles(m_folder.Path("dl"));
    const std::size_t pieces = (flat.size() + pieceLength - 1) / pieceLength;
    EXPECT_TRUE(nginx.Settle(pieces)) << nginx.AccessLogNow();
    EXPECT_EQ(SplitLines(nginx.AccessLogNow()).size(), pieces);
}

// The disk fails one file of the download (through the fault shim): its
// flush, or the start of a writeback of what was written to it. The
// engine stops on the failure (error 8, the core's code as the detail),
// the status names the file, the report's bad-data value carries the flag
// of a failed flush, and no file takes its final name, also not those the
// disk kept.
TEST_F(EngineTest, AFailedFlushStopsTheEngineNamingTheFileAndKeepsThePartNames)
{
    Tarvolin::Test::NginxServer nginx;
    const std::string served = m_folder.Path("www");
    std::string flat;
    for (const TorrentFile& file : m_meta.files)
        flat += ReadFile(m_folder.Path("src/" + m_meta.name + "/" + file.path));
    std::filesystem::create_directories(served + "/p");
    const std::size_t pieceLength = static_cast<std::size_t>(m_meta.pieceLength);
    for (std::size_t piece = 0; piece * pieceLength < flat.size(); ++piece)
        ASSERT_TRUE(Tarvolin::Test::WriteFile(served + "/p/" + std::to_string(piece),
                                              flat.substr(piece * pieceLength, pieceLength)));
    ASSERT_TRUE(nginx.Start(served)) << nginx.ErrorLog();
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, m_deadTracker.Url("/a"), {},
                                {{"direct download", nginx.Url("/p/")}}));
    ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
    const struct {
        const char* name;
        FaultShim::Sync call;
    } cases[] = {
        {"a flush fails", FaultShim::Sync::Fsync},
        {"a writeback start fails", FaultShim::Sync::SyncFileRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = m_folder.Path(std::string("dl") + std::to_string(&c - cases));
        const std::string failing = destination + "/" + m_meta.name + "/" + m_meta.files[1].path + ".part";
        CReportParameter report;
        StandInDownloadSession session(&report);
        CSessionConfig config = Config(destination);
        config.m_fixedDirectDownloadThreshold = 100000000;
        TestHelp::FailingSyncs faults(c.call, m_meta.files[1].path + ".part");
        ASSERT_EQ(session.Initialise(config, m_meta), 0);
        session.StartRun();
        ASSERT_TRUE(session.WaitFor([&] { return session.runDone.load(); }, k_limitMs));
        session.Stop();
        EXPECT_GE(faults.Failed(), 1);
        EXPECT_EQ(session.runResult.load(), 1);
        EXPECT_FALSE(session.engine.IsCompleted());
        EXPECT_EQ(session.engine.GetErrorCode(), k_errorFlush);
        EXPECT_EQ(session.engine.GetErrorDetail(), 100 + EIO);
        const SessionStatus status = session.LastStatus();
        EXPECT_EQ(status.state, k_engineFailed);
        EXPECT_EQ(status.errorCode, k_errorFlush);
        EXPECT_EQ(status.errorDetail, 100 + EIO);
        EXPECT_EQ(status.errorFile, failing);
        EXPECT_EQ(report.m_badData.flushFailures, 1u);
        EXPECT_EQ(report.BadDataValue() & 16u, 16u);
        EXPECT_TRUE(PeerLogHas("Flush Error occurred, shutting down. Error: " + std::to_string(100 + EIO) +
                               ", file: " + failing));
        for (const TorrentFile& file : m_meta.files) {
            const std::string path = destination + "/" + m_meta.name + "/" + file.path;
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
            EXPECT_TRUE(std::filesystem::exists(path + ".part")) << path;
        }
    }
}

// nginx refuses (403): reason 12 at the first refusal, then the engine
// stops with error 7, detail 403.
TEST_F(EngineTest, ForbiddenPieceServerStopsTheEngine)
{
    Tarvolin::Test::NginxServer nginx;
    std::filesystem::create_directories(m_folder.Path("www"));
    ASSERT_TRUE(nginx.Start(m_folder.Path("www"), "    location /forbidden/ { return 403; }\n")) << nginx.ErrorLog();
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, m_deadTracker.Url("/a"),
                                {}, {{"direct download", nginx.Url("/forbidden/")}}));
    ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(Config(m_folder.Path("dl")), m_meta), 0);
    session.StartRun();
    ASSERT_TRUE(session.WaitFor([&] { return session.runDone.load(); }, 30000));
    EXPECT_EQ(session.runResult.load(), 1);
    EXPECT_EQ(session.engine.GetErrorCode(), k_errorForbidden);
    EXPECT_EQ(session.engine.GetErrorDetail(), 403);
    EXPECT_EQ(session.engine.GetState(), k_engineFailed);
    EXPECT_TRUE(session.engine.HasReason(k_reasonRefused));
    EXPECT_TRUE(PeerLogHas("HTTP download forbidden. Error: 403"));
    session.Stop();
}

// A small tmpfs in a private mount namespace (the test program runs itself
// again inside one): too little space at start is reason 16 (strict: error
// 2 with the bytes missing); the run pauses downloading with reason 17
// while uploads may go on; once space is freed the download resumes and
// completes from a libtorrent seed found through opentracker.
constexpr const char* k_diskVariable = "TARVOLIN_ENGINE_DISK_FOLDER";

TEST_F(EngineTest, DiskFullInPrivateMountNamespace)
{
    if (std::getenv(k_diskVariable) != nullptr)
        GTEST_SKIP() << "this is the inner run";
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    if (!Tarvolin::Test::HaveProgram("unshare") || !Tarvolin::Test::HaveProgram("opentracker"))
        GTEST_SKIP() << "unshare (util-linux) and opentracker are needed";
    Tarvolin::Test::TempFolder folder("tarvolin-enginedisk-");
    ASSERT_FALSE(folder.Folder().empty());
    const auto run = RunProgram({"unshare", "--mount", "--propagation", "private", "env",
                                 std::string(k_diskVariable) + "=" + folder.Folder(), Tarvolin::Test::SelfExecutable(),
                                 "--gtest_filter=EngineTest.DiskFullInside"},
                                {.input = "", .withStandardError = true});
    if (run.output.find("EngineTest.DiskFullInside") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << run.output;
    if (run.output.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST_F(EngineTest, DiskFullInside)
{
    const char* folder = std::getenv(k_diskVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "runs in a private mount namespace, started by EngineTest.DiskFullInPrivateMountNamespace";
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string base = folder;
    const std::string filler = base + "/filler";
    ASSERT_TRUE(Tarvolin::Test::WriteFile(filler, std::string(700 * 1024, 'f')));
    // Without an alignment length nothing is preallocated.
    m_meta.alignmentLength = 0;
    {
        StandInDownloadSession strict;
        CSessionConfig config = Config(base + "/strict");
        config.m_strictDiskSpace = 1;
        EXPECT_EQ(strict.Initialise(config, m_meta), 1);
        EXPECT_EQ(strict.engine.GetErrorCode(), k_errorDiskSpace);
        EXPECT_GT(strict.engine.GetErrorDetail(), 400000);
        EXPECT_LT(strict.engine.GetErrorDetail(), 823457);
    }
    Tarvolin::Test::LoopbackServer tracker("opentracker");
    ASSERT_TRUE(StartOpentracker(tracker, m_meta.GetInfoHashText())) << tracker.Output();
    Announce(tracker.Url("/announce"));
    m_meta.alignmentLength = 0;
    BackgroundProgram lt;
    ASSERT_NE(StartTool(lt, {"seed", m_torrent, m_folder.Path("src"), "127.0.0.1"}, "libtorrent"), 0);

    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(Config(base + "/dl"), m_meta), 0);
    EXPECT_TRUE(session.engine.HasReason(k_reasonLowDiskAtStart));
    session.StartRun();
    ASSERT_TRUE(session.WaitForReason(k_reasonDiskPaused, 5000));
    EXPECT_FALSE(session.engine.HasReason(k_reasonLowDiskAtStart));
    EXPECT_TRUE(session.engine.IsDiskPaused());
    session.WaitFor([] { return false; }, 1500);
    EXPECT_FALSE(session.engine.IsCompleted());
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(session.WaitFor([&] { return !session.engine.HasReason(k_reasonDiskPaused); }, 5000));
    EXPECT_TRUE(PeerLogHas("There is enough disk space. resumed downloader."));
    ASSERT_TRUE(session.WaitFor([&] { return session.engine.IsCompleted(); }, k_limitMs));
    session.Stop();
    ExpectSameFiles(base + "/dl");
    ::umount2(folder, MNT_DETACH);
}

// ---- set-up rules ----------------------------------------------------------------------

TEST_F(EngineTest, UnknownModeFailsAtOnce)
{
    StandInDownloadSession session;
    EXPECT_EQ(session.Initialise(Config(m_folder.Path("dl")), m_meta, 3), 1);
    EXPECT_EQ(session.engine.GetErrorCode(), k_errorUnknownMode);
    EXPECT_EQ(session.engine.GetStorage(), nullptr);
    EXPECT_EQ(session.engine.GetTrackerClient(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path("dl")));
}

// Where the files go: the destination's last component named like the
// torrent (in any case) is the torrent's folder; otherwise the name is
// appended.
TEST_F(EngineTest, DestinationNamedLikeTheTorrent)
{
    struct Case {
        std::string destination;
        std::string expectedBase;
    };
    const std::string name = m_meta.name;
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {m_folder.Path("one/" + name), m_folder.Path("one/" + name)},
        {m_folder.Path("two/" + upper), m_folder.Path("two/" + upper)},
        {m_folder.Path("three/other"), m_folder.Path("three/other/" + name)},
    };
    for (const Case& c : cases) {
        StandInDownloadSession session;
        ASSERT_EQ(session.Initialise(Config(c.destination), m_meta), 0) << c.destination;
        const auto& entries = session.engine.GetFileEntries();
        ASSERT_EQ(entries.size(), 3u);
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].path, c.expectedBase + "/" + m_meta.files[i].path);
        EXPECT_EQ(session.engine.GetStatus().baseFolder, c.expectedBase);
        session.Stop();
    }
}

TEST_F(EngineTest, PathHooksAndRememberedPath)
{
    // Declined: error 9.
    {
        StandInDownloadSession session;
        CSessionConfig config = Config("");
        config.m_pathChoice = 1;
        EXPECT_EQ(session.Initialise(config, m_meta), 1);
        EXPECT_EQ(session.engine.GetErrorCode(), k_errorNoPath);
        EXPECT_EQ(session.chooseCalls, 1);
    }
    // Chosen with path memory: the choice is remembered under the info
    // hash's key, and asked no more; completion forgets it.
    const std::string key = std::string(k_pathKeyPrefix) + m_meta.GetInfoHashText();
    TRegDeleteKey(key.c_str(), 0);
    const std::string chosen = m_folder.Path("chosen");
    {
        StandInDownloadSession session(nullptr, 1);
        session.chosenPath = chosen;
        CSessionConfig config = Config("");
        config.m_pathChoice = 1;
        ASSERT_EQ(session.Initialise(config, m_meta), 0);
        EXPECT_EQ(session.chooseCalls, 1);
        EXPECT_EQ(session.engine.GetFileEntries()[0].path, chosen + "/" + m_meta.name + "/a.bin");
        char buffer[1025] = {};
        ASSERT_TRUE(TRegLoadString(key.c_str(), "Path", 0, buffer, sizeof(buffer)));
        EXPECT_EQ(std::string(buffer), chosen);
    }
    {
        StandInDownloadSession session(nullptr, 1);
        CSessionConfig config = Config("");
        config.m_pathChoice = 1;
        ASSERT_EQ(session.Initialise(config, m_meta), 0);
        EXPECT_EQ(session.chooseCalls, 0);
        EXPECT_EQ(session.engine.GetFileEntries()[0].path, chosen + "/" + m_meta.name + "/a.bin");
        session.engine.Complete();
        char buffer[1025] = {};
        EXPECT_FALSE(TRegLoadString(key.c_str(), "Path", 0, buffer, sizeof(buffer)));
    }
}

// Another process holds the download path's mark (flock from util-linux
// on the mark's file): error 6. Once it lets go, the path is ours.
TEST_F(EngineTest, DownloadPathHeldByAnotherProcess)
{
    if (!Tarvolin::Test::HaveProgram("flock"))
        GTEST_SKIP() << "flock (util-linux) is needed";
    const std::string destination = m_folder.Path("dl");
    std::string markPath;
    ASSERT_TRUE(GetInstanceMarkPath((destination + "/" + m_meta.name).c_str(), &markPath));
    {
        BackgroundProgram holder;
        // The holder waits for the lock (the probe below holds it for a
        // moment now and then).
        ASSERT_TRUE(holder.Start({"flock", markPath, "sleep", "60"}, m_folder.Path("flock.out")));
        ASSERT_TRUE(WaitUntil([&] { return Tarvolin::Test::RunProgram({"flock", "-n", markPath, "true"}).exitCode != 0; },
                              10000))
            << markPath << ": " << ReadFile(m_folder.Path("flock.out")) << " running " << holder.Running();
        StandInDownloadSession second;
        EXPECT_EQ(second.Initialise(Config(destination), m_meta), 1);
        EXPECT_EQ(second.engine.GetErrorCode(), k_errorInstance);
    }
    StandInDownloadSession third;
    EXPECT_EQ(third.Initialise(Config(destination), m_meta), 0);
    // While we hold it, another process cannot.
    EXPECT_NE(Tarvolin::Test::RunProgram({"flock", "-n", markPath, "true"}).exitCode, 0);
    third.Stop();
    EXPECT_EQ(Tarvolin::Test::RunProgram({"flock", "-n", markPath, "true"}).exitCode, 0);
}

TEST_F(EngineTest, NoTrackerListFails)
{
    TorrentMetainfo meta = m_meta;
    meta.announce.clear();
    StandInDownloadSession session;
    EXPECT_EQ(session.Initialise(Config(m_folder.Path("dl")), meta), 1);
    EXPECT_EQ(session.engine.GetErrorCode(), k_errorNoTracker);
    EXPECT_EQ(session.engine.GetState(), k_engineFailed);
}

TEST_F(EngineTest, StreamingNeedsAnAlignmentLength)
{
    TorrentMetainfo meta = m_meta;
    meta.alignmentLength = 0;
    CSessionConfig config = Config(m_folder.Path("dl"));
    config.m_streamingMode = 1;
    StandInDownloadSession session;
    EXPECT_EQ(session.Initialise(config, meta), 1);
    EXPECT_EQ(session.engine.GetErrorCode(), k_errorStorage);
    EXPECT_EQ(session.engine.GetState(), k_engineFailed);
}

// Every port of the range taken: initialise still succeeds, with reason 4.
TEST_F(EngineTest, EveryPortTaken)
{
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    CSessionConfig config = EngineTestConfig(m_folder.Path("dl"), port);
    config.m_listenPort = 0;
    StandInDownloadSession session;
    EXPECT_EQ(session.Initialise(config, m_meta), 0);
    EXPECT_TRUE(session.engine.HasReason(k_reasonNoListenPort));
    EXPECT_EQ(session.engine.GetListeningPort(), 0u);
    EXPECT_EQ(session.engine.GetState(), k_engineRunning);
    close(holder);
}

// The peer filter's four switches, first refusal decides: the built-in
// ranges are empty, so the fourth switch refuses every address.
TEST_F(EngineTest, PeerFilterSwitches)
{
    struct Case {
        int which;  // -1: none
        bool refused;
    };
    for (const Case c : {Case{-1, false}, Case{2, false}, Case{3, true}}) {
        CSessionConfig config = Config(m_folder.Path("dl" + std::to_string(c.which + 1)));
        if (c.which >= 0)
            config.m_peerFilter[c.which] = 1;
        StandInDownloadSession session;
        ASSERT_EQ(session.Initialise(config, m_meta), 0);
        EXPECT_EQ(session.engine.IsAddressFiltered(inet_addr("203.0.113.9")), c.refused) << c.which;
        EXPECT_EQ(session.engine.IsAddressFiltered(inet_addr("10.1.2.3")), c.refused) << c.which;
    }
}

// The caps of the status refresh: background mode keeps the download cap
// within 10000..20000 and the upload cap within 7500..15000 (warm-up not in
// state 1); a rate limit setting sets no caps at all.
TEST_F(EngineTest, CapsOfTheModes)
{
    Announce(m_deadTracker.Url("/announce"));
    {
        StandInDownloadSession session;
        ASSERT_EQ(session.Initialise(Config(m_folder.Path("bg")), m_meta, k_modeBackground), 0);
        session.StartRun();
        ASSERT_TRUE(session.WaitFor([&] { return session.StatusCount() >= 4; }, 10000));
        const SessionStatus status = session.LastStatus();
        EXPECT_EQ(status.mode, k_modeBackground);
        EXPECT_EQ(status.connections.downloadCap, 10000u);
        EXPECT_GE(status.connections.uploadCap, 7500u);
        EXPECT_LE(status.connections.uploadCap, 15000u);
        session.Stop();
    }
    {
        CSessionConfig config = Config(m_folder.Path("limited"));
        config.m_rateLimit = 50;
        StandInDownloadSession session;
        ASSERT_EQ(session.Initialise(config, m_meta, k_modeBackground), 0);
        session.StartRun();
        ASSERT_TRUE(session.WaitFor([&] { return session.StatusCount() >= 4; }, 10000));
        const SessionStatus status = session.LastStatus();
        EXPECT_EQ(status.connections.downloadCap, 0u);
        EXPECT_EQ(status.connections.uploadCap, 0u);
        EXPECT_EQ(session.engine.GetWarmUpState(), 0);
        session.Stop();
    }
}

// The request limits of the normal profile reach the download side: the
// defaults, "[Downloader]maxRequests" raising the session's limit (the
// backlog its own key), and negative counts, which ask for nothing rather
// than wrap round into limits without end.
TEST_F(EngineTest, RequestLimitsOfTheProfileReachTheDownloadSide)
{
    Announce(m_deadTracker.Url("/announce"));
    struct Case {
        const char* name;
        OverrideMap overrides;
        std::uint32_t maxRequests;
        std::uint32_t backlog;
    };
    const std::vector<Case> cases = {
        {"the defaults", {}, 200, 5},
        {"raised", {{"[Downloader]maxRequests", "500"}, {"[Downloader]requestBacklog", "16"}}, 500, 16},
        {"negative", {{"[Downloader]maxRequests", "-5"}, {"[Downloader]requestBacklog", "-3"}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInDownloadSession session;
        session.overrides = c.overrides;
        ASSERT_EQ(session.Initialise(Config(m_folder.Path("limits")), m_meta), 0);
        const PeerDownloader* downloader = session.engine.GetConnectionManager()->GetDownloader();
        ASSERT_NE(downloader, nullptr);
        EXPECT_EQ(downloader->GetMaxRequests(), c.maxRequests);
        EXPECT_EQ(downloader->GetBacklog(), c.backlog);
        session.Stop();
    }
}

// Test mode: the run writes its start and end lines to the test-mode log.
TEST_F(EngineTest, TestModeLog)
{
    Announce(m_deadTracker.Url("/announce"));
    CSessionConfig config = Config(m_folder.Path("dl"));
    config.m_testMode = 1;
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(config, m_meta), 0);
    session.StartRun();
    session.WaitFor([&] { return session.StatusCount() >= 2; }, 5000);
    session.Stop();
    Tarvolin::Log::Flush(1);
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.Path("logs")))
        if (entry.path().filename() == "downloader-testmode.log")
            text += ReadFile(entry.path().string());
    EXPECT_NE(text.find("Downloader Test Mode Log"), std::string::npos) << text;
    EXPECT_NE(text.find("Done"), std::string::npos) << text;
}

// ---- the peer queue --------------------------------------------------------------------

TEST_F(EngineTest, PeerQueueKeepsTheNewestThousand)
{
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(Config(m_folder.Path("dl")), m_meta), 0);
    std::vector<PeerAddress> peers;
    for (int i = 0; i < 1200; ++i)
        peers.push_back({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 6881, ""});
    session.engine.QueuePeers(peers);
    session.engine.QueuePeer("192.168.1.7", 7000, true);
    const auto queue = session.engine.GetPeerQueue();
    ASSERT_EQ(queue.size(), k_peerQueueLimit);
    // The local peer is first; the oldest tracker peers went.
    EXPECT_EQ(queue.front().address, "192.168.1.7");
    EXPECT_EQ(queue.back().address, peers.back().address);
    EXPECT_EQ(queue[1].address, peers[1200 - 999].address);
}

// ---- induced situations ----------------------------------------------------------------

// Nothing listens where the tracker should be: reason 2; no progress for
// 360 s (the clock moved by hand): reason 15, shown in the status with
// severity 2.
TEST_F(EngineTest, TrackerDownAndStall)
{
    EngineTestClock clock;
    Announce(m_deadTracker.Url("/announce"));
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(Config(m_folder.Path("dl")), m_meta), 0);
    session.StartRun();
    EXPECT_TRUE(session.WaitForReason(k_reasonTrackerUnreachable, 60000));
    EXPECT_FALSE(session.engine.HasReason(k_reasonStalled));
    clock.AdvanceSeconds(200);
    session.WaitFor([] { return false; }, 300);
    EXPECT_FALSE(session.engine.HasReason(k_reasonStalled));
    clock.AdvanceSeconds(161);
    EXPECT_TRUE(session.WaitForReason(k_reasonStalled, 5000));
    session.WaitFor([&] { return session.LastStatus().secondReason != 0; }, 3000);
    const SessionStatus status = session.LastStatus();
    EXPECT_EQ(status.severity, 2);
    EXPECT_NE(status.firstReason, 0);
    EXPECT_NE(status.secondReason, 0);
    session.Stop();
    EXPECT_EQ(session.runResult.load(), 3);
}

// The seed found through the tracker is stopped (SIGSTOP): no progress for
// 360 s gives reason 15; once it goes on (SIGCONT) the first progress
// removes the reason and the download completes. Then 300 s without an
// incoming connection from an internet peer give reason 1.
TEST_F(EngineTest, StoppedSeedStallsAndRecovers)
{
    if (!Tarvolin::Test::HaveProgram("opentracker"))
        GTEST_SKIP() << "opentracker is needed";
    Tarvolin::Test::LoopbackServer tracker("opentracker");
    ASSERT_TRUE(StartOpentracker(tracker, m_meta.GetInfoHashText())) << tracker.Output();
    Announce(tracker.Url("/announce"));
    BackgroundProgram lt;
    ASSERT_NE(StartTool(lt, {"seed", m_torrent, m_folder.Path("src"), "127.0.0.1"}, "libtorrent"), 0);
    // Stopped only once the tracker knows it (its scrape counts a seed).
    ASSERT_TRUE(WaitForScrape(m_python, tracker, m_meta.infoHash, "complete")) << ReadFile(m_folder.Path("libtorrent.out"));
    ASSERT_EQ(kill(-lt.Pid(), SIGSTOP), 0);

    EngineTestClock clock;
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(Config(m_folder.Path("dl")), m_meta), 0);
    session.StartRun();
    ASSERT_TRUE(session.WaitFor([&] { return session.engine.GetConnectionManager()->GetConnectionCount() > 0 ||
                                             session.LastStatus().connections.connectsStarted > 0; },
                                20000));
    EXPECT_FALSE(session.engine.HasReason(k_reasonStalled));
    clock.AdvanceSeconds(361);
    EXPECT_TRUE(session.WaitForReason(k_reasonStalled, 5000));
    EXPECT_FALSE(session.engine.IsCompleted());
    kill(-lt.Pid(), SIGCONT);
    ASSERT_TRUE(session.WaitFor([&] { return session.engine.IsCompleted(); }, k_limitMs));
    EXPECT_TRUE(session.WaitFor([&] { return !session.engine.HasReason(k_reasonStalled); }, 5000));
    // Only connections of our own making: 300 s on, no internet peer has
    // reached us (reason 1).
    clock.AdvanceSeconds(301);
    EXPECT_TRUE(session.WaitForReason(k_reasonNoInternetPeer, 5000));
    session.Stop();
    ExpectSameFiles(m_folder.Path("dl"));
}

// The connected switch off: reason 6, the connection manager stops; on
// again: it listens again and the reason goes.
TEST_F(EngineTest, ConnectedSwitch)
{
    Announce(m_deadTracker.Url("/announce"));
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(Config(m_folder.Path("dl")), m_meta), 0);
    session.StartRun();
    session.connected.store(0);
    EXPECT_TRUE(session.WaitForReason(k_reasonConnectedOff, 5000));
    session.connected.store(1);
    EXPECT_TRUE(session.WaitFor([&] { return !session.engine.HasReason(k_reasonConnectedOff); }, 5000));
    session.Stop();
}

} // namespace
} // namespace Tarvolin::Downloader
