// The download manager and its sessions: start with no session and twice,
// the labels of one and of two sessions, a stop twice, a stop before the
// wake, a run that fails at initialise, completion held back by a session
// without an engine, the sessions kept after the shutdown, the facade's
// announce request and switches while the manager tears the engine down
// (they stay in the session and never reach the parts being deleted); the
// UPnP control (stop with no worker, UPnP off, a worker that maps nothing,
// the flags a new engine starts with). Then the rebuild: a resumed session whose
// record trusts a piece altered on disk (its modification time kept) is
// asked for it by an aria2c leecher, fails the lazy check, rebuilds its
// engine, hashes the files, fetches the piece again from a
// transmission-daemon seed and completes. And the session's port mapping
// on a router made of network namespaces (miniupnpd and minissdpd), upnpc
// listing what the router holds: mapped while the engine listens, undone
// and mapped again across a rebuild, gone at the end, the report carrying
// upnp 2 and the gateway's model name. And a disk that fails the flush of
// one file: the status the facade hands out names the error and the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/DownloadSession.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/Tests/SwarmTestSupport.h"
#include "Shared/UPNP/Tests/RouterNamespaceSupport.h"
#include "Shared/UPNP/UPnPClient.h"

namespace Tarvolin::Downloader {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Tarvolin::Test::MainQueueEnvironment);

using namespace TestHelp;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::FreeLoopbackPort;
using Clock = std::chrono::steady_clock;

class RecordingSession : public CTQDownloadSession {
public:
    using CTQDownloadSession::CTQDownloadSession;

    void OnLog(const char* text) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_logs.emplace_back(text);
    }
    void OnFinished(std::int32_t result) override
    {
        CTQDownloadSession::OnFinished(result);
        lastResult.store(result);
        finishedCalls.fetch_add(1);
    }
    void OnRunFailed() override
    {
        runFailedCalls.fetch_add(1);
        CTQDownloadSession::OnRunFailed();
    }
    void OnRestart() override { restarts.fetch_add(1); }
    std::int32_t GetMode() override { return mode.load(); }
    void OnStatus(const SessionStatus& status) override
    {
        CTQDownloadSession::OnStatus(status);
        if (statusHook)
            statusHook();
    }

    bool Logged(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& line : m_logs)
            if (line == text)
                return true;
        return false;
    }

    std::atomic<std::int32_t> mode{k_modeNormal};
    std::atomic<std::int32_t> lastResult{-1};
    std::atomic<int> finishedCalls{0};
    std::atomic<int> runFailedCalls{0};
    std::atomic<int> restarts{0};
    // Runs after every status the engine reports (set before the start).
    std::function<void()> statusHook;

private:
    std::mutex m_lock;
    std::vector<std::string> m_logs;
};

class RecordingManager : public CTQDownloadManager {
public:
    CDownloadSession* CreateSession() override { return new RecordingSession(this); }
    void OnSessionFailed(std::int32_t) override { failed.fetch_add(1); }

    std::atomic<int> stops{0};
    std::atomic<int> allComplete{0};
    std::atomic<int> failed{0};
    // Set on the worker just before it tears the engines down.
    std::atomic<bool> tearingDown{false};

protected:
    void OnStop() override { stops.fetch_add(1); }
    void OnBeforeShutdown() override { tearingDown.store(true); }
    void OnAllComplete() override
    {
        allComplete.fetch_add(1);
        CTQDownloadManager::OnAllComplete();
    }
};

class DownloadSessionTest : public SwarmTest {
protected:
    void SetUp() override
    {
        SetUpSwarm(67);
        if (IsSkipped() || HasFatalFailure())
            return;
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is needed";
    }
    void TearDown() override
    {
        // Every session goes, after the manager's worker has ended.
        if (m_manager.IsWorkerAlive()) {
            m_manager.Stop();
            EXPECT_TRUE(WaitUntil([&] { return !m_manager.IsWorkerAlive(); }, 30000));
        }
        for (RecordingSession* session : m_sessions) {
            m_manager.RemoveSession(session);
            m_manager.DestroySession(session);
        }
    }

    // A loaded session (the handle's configuration: the destination as
    // given, one free loopback port, no local discovery, UPnP off).
    RecordingSession* MakeSession(const std::string& destination, const std::string& torrent)
    {
        auto* session = static_cast<RecordingSession*>(m_manager.CreateSession());
        m_sessions.push_back(session);
        DownloadSessionHandle handle;
        handle.config = EngineTestConfig(destination, FreeLoopbackPort());
        handle.config.m_upnpSetting = 0;
        EXPECT_TRUE(session->Load(torrent.c_str(), handle));
        return session;
    }
    bool WaitForWorkerEnd() { return WaitUntil([&] { return !m_manager.IsWorkerAlive(); }, 30000); }

    // Changes bytes of the torrent's first file under a root, keeping the
    // file's modification time.
    void AlterFirstFile(const std::string& root, std::uint64_t offset)
    {
        std::string path = root + "/" + m_meta.name + "/" + m_meta.files[0].path;
        // An incomplete download keeps its files under the ".part" name.
        if (!std::filesystem::exists(path))
            path += ".part";
        ASSERT_LT(offset + 7, static_cast<std::uint64_t>(m_meta.files[0].length));
        const auto kept = std::filesystem::last_write_time(path);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write("altered", 7);
        file.close();
        std::filesystem::last_write_time(path, kept);
    }

    RecordingManager m_manager;
    std::vector<RecordingSession*> m_sessions;
};

TEST_F(DownloadSessionTest, StartStopLabelsAndAFailedInitialise)
{
    EXPECT_EQ(m_manager.Start(), 0u);
    EXPECT_FALSE(m_manager.IsWorkerAlive());

    RecordingSession* first = MakeSession(m_folder.Path("dl1"), m_torrent);
    RecordingSession* second = MakeSession(m_folder.Path("dl2"), m_torrent);
    // Initialise refuses an unknown mode at once.
    first->mode = 9;
    second->mode = 9;
    EXPECT_TRUE(first->GetLabel().empty());
    EXPECT_EQ(m_manager.AddSession(first), 1u);
    EXPECT_EQ(m_manager.AddSession(second), 2u);
    EXPECT_EQ(m_manager.AddSession(second), 2u);
    EXPECT_EQ(m_manager.Start(), 2u);
    EXPECT_EQ(m_manager.Start(), 0u);
    EXPECT_EQ(m_manager.GetCurrentSession(), 0);
    EXPECT_EQ(m_manager.GetSessionAt(0)->GetLabel(), "[1] ");
    EXPECT_EQ(m_manager.GetSessionAt(1)->GetLabel(), "[2] ");
    EXPECT_TRUE(m_manager.SelectSession(1));
    EXPECT_FALSE(m_manager.SelectSession(2));
    EXPECT_FALSE(m_manager.SelectSession(-1));

    for (RecordingSession* session : {first, second}) {
        ASSERT_TRUE(WaitUntil([&] { return session->finishedCalls.load() == 1; }, 10000));
        EXPECT_EQ(session->lastResult.load(), k_runFailed);
        EXPECT_EQ(session->runFailedCalls.load(), 1);
        EXPECT_TRUE(session->RunFailed());
        EXPECT_EQ(session->GetErrorCode(), k_errorUnknownMode);
        EXPECT_EQ(session->GetEnginesMade(), 1u);
    }
    EXPECT_EQ(m_manager.failed.load(), 2);
    // No engine completed: nothing is all complete.
    EXPECT_EQ(m_manager.allComplete.load(), 0);

    m_manager.Stop();
    m_manager.Stop();
    EXPECT_EQ(m_manager.stops.load(), 1);
    ASSERT_TRUE(WaitForWorkerEnd());
    EXPECT_FALSE(m_manager.IsRunning());
    // The installer's manager keeps its sessions and their torn-down
    // engines until they are destroyed one by one.
    EXPECT_EQ(m_manager.GetSessionCount(), 2u);
    EXPECT_TRUE(first->HasEngine());
    EXPECT_TRUE(second->HasEngine());
    // A stopped manager stays stopped.
    EXPECT_TRUE(m_manager.IsStopping());
}

TEST_F(DownloadSessionTest, OneSessionIsNotLabelledAndAStopBeforeTheWakeRunsNothing)
{
    RecordingSession* session = MakeSession(m_folder.Path("dl"), m_torrent);
    // Told to stop before the manager wakes it: no run at all.
    session->RequestStop();
    m_manager.AddSession(session);
    EXPECT_EQ(m_manager.Start(), 1u);
    EXPECT_TRUE(session->GetLabel().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(session->IsThreadRunning());
    EXPECT_FALSE(session->HasEngine());
    EXPECT_EQ(session->finishedCalls.load(), 0);
    EXPECT_EQ(session->GetEnginesMade(), 0u);
    m_manager.Stop();
    ASSERT_TRUE(WaitForWorkerEnd());

    // The thread's body answers 2 for a session stopped before it ran.
    RecordingSession direct(&m_manager);
    direct.RequestStop();
    EXPECT_EQ(direct.ThreadMain(), k_runComplete);
    EXPECT_EQ(direct.finishedCalls.load(), 0);
    EXPECT_FALSE(direct.IsThreadRunning());
}

TEST_F(DownloadSessionTest, CompletionNeedsAnEngineInEverySession)
{
    RecordingSession* session = MakeSession(m_folder.Path("dl"), m_torrent);
    m_manager.AddSession(session);
    m_manager.OnSessionComplete(0);
    EXPECT_EQ(m_manager.allComplete.load(), 0);
}

TEST_F(DownloadSessionTest, TheFacadeReachesNoEngineWhoseTeardownHasBegun)
{
    // The status the engine reports at the start of its teardown (on the
    // manager's worker) lets the test thread in: an announce is asked for
    // and the pause switches are written while the teardown goes on. The
    // hook only signals, so nothing orders the test thread's calls with
    // the rest of the teardown: a call that reached the engine's parts
    // would meet their deletion unsynchronised.
    RecordingSession* session = MakeSession(m_folder.Path("dl"), m_torrent);
    // Shared with the hook, which outlives this body when an assertion
    // ends it early (the fixture's teardown still reports statuses).
    struct Probe {
        std::mutex lock;
        std::condition_variable signal;
        int teardownStatuses = 0;
    };
    const auto probe = std::make_shared<Probe>();
    session->statusHook = [probe, manager = &m_manager] {
        if (!manager->tearingDown.load())
            return;
        {
            std::lock_guard<std::mutex> hold(probe->lock);
            ++probe->teardownStatuses;
        }
        probe->signal.notify_all();
    };
    m_manager.AddSession(session);
    ASSERT_EQ(m_manager.Start(), 1u);
    SessionStatus status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            session->GetStatus(&status);
            return status.state == k_engineRunning;
        },
        k_swarmLimitMs));
    session->SetDownloadPaused(1);
    EXPECT_EQ(session->GetDownloadPaused(), 1);

    m_manager.Stop();
    {
        std::unique_lock<std::mutex> hold(probe->lock);
        ASSERT_TRUE(probe->signal.wait_for(hold, std::chrono::milliseconds(k_swarmLimitMs),
                                           [&] { return probe->teardownStatuses > 0; }));
    }
    // What a resume calls (CTQBitTorrent::Resume), in its order.
    EXPECT_EQ(session->GetDownloadPaused(), 1);
    session->SetConnected(1);
    session->SetDownloadPaused(0);
    session->SetReducedMode(0);
    session->RequestAnnounce();
    EXPECT_EQ(session->GetDownloadPaused(), 0);
    EXPECT_EQ(session->GetReducedMode(), 0);

    ASSERT_TRUE(WaitForWorkerEnd());
    {
        std::lock_guard<std::mutex> hold(probe->lock);
        EXPECT_EQ(probe->teardownStatuses, 1);
    }
    // The torn-down engine is kept, without its parts; the switches the
    // facade wrote meanwhile are the session's, for a next engine.
    ASSERT_TRUE(session->HasEngine());
    EXPECT_EQ(session->GetEngine()->GetTrackerClient(), nullptr);
    EXPECT_EQ(session->GetConfig().m_downloadPaused, 0);
}

TEST_F(DownloadSessionTest, UPnPControlWithoutARouter)
{
    RecordingSession session(&m_manager);
    // Stopping with no worker answers, twice: there is no worker to wait
    // for (one that never existed would never be seen finished).
    EXPECT_FALSE(session.HasUPnPWorker());
    EXPECT_TRUE(session.ControlUPnP("", k_upnpStopPort));
    EXPECT_TRUE(session.ControlUPnP("", k_upnpStopPort));
    EXPECT_FALSE(session.HasUPnPWorker());
    EXPECT_TRUE(session.IsStopRequested());
    EXPECT_EQ(session.UPnPCancelFlag(), 1u);

    // A new engine starts with both flags clear.
    session.PrepareForEngine();
    EXPECT_FALSE(session.IsStopRequested());
    EXPECT_EQ(session.UPnPCancelFlag(), 0u);

    // UPnP off: logged, no worker.
    session.EditConfig([](CSessionConfig& config) { config.m_upnpSetting = 0; });
    EXPECT_FALSE(session.ControlUPnP("127.0.0.1", 6881));
    EXPECT_TRUE(session.Logged("UPnP option is disabled."));
    EXPECT_FALSE(session.HasUPnPWorker());
    session.FinishUPnP(0);
    EXPECT_EQ(session.Report().m_upnp, 0);

    // Setting 1: the worker runs and maps nothing.
    session.EditConfig([](CSessionConfig& config) { config.m_upnpSetting = 1; });
    EXPECT_TRUE(session.ControlUPnP("127.0.0.1", 6881));
    EXPECT_TRUE(session.HasUPnPWorker());
    EXPECT_TRUE(session.ControlUPnP("", k_upnpStopPort));
    EXPECT_FALSE(session.HasUPnPWorker());
    EXPECT_FALSE(session.NetworkConfig().IsMapped());
    session.FinishUPnP(1);
    EXPECT_EQ(session.Report().m_upnp, 0);

    // While the manager stops, a new engine's flags stay set.
    RecordingManager stopping;
    RecordingSession late(&stopping);
    stopping.AddSession(&late);
    stopping.Stop();
    late.PrepareForEngine();
    EXPECT_TRUE(late.IsStopRequested());
    EXPECT_EQ(late.UPnPCancelFlag(), 1u);
    stopping.RemoveSession(&late);
}

// ---- the rebuild -----------------------------------------------------------------------

TEST_F(DownloadSessionTest, AnAlteredTrustedPieceRebuildsTheEngineWhichCompletes)
{
    for (const char* program : {"opentracker", "aria2c", "transmission-daemon"})
        if (!Tarvolin::Test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    Tarvolin::Test::LoopbackServer tracker("opentracker");
    ASSERT_TRUE(StartOpentracker(tracker, m_meta.GetInfoHashText())) << tracker.Output();
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, tracker.Url("/announce"), {}));
    ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
    const std::string destination = m_folder.Path("dl");
    std::filesystem::create_directories(destination);
    // The torrent file the sessions use carries the resume record.
    const std::string installerTorrent = destination + "/Installer.tor";
    std::filesystem::copy_file(m_torrent, installerTorrent);
    constexpr std::uint32_t k_missing = 0;
    constexpr std::uint32_t k_altered = 5;
    const std::uint32_t pieceLength = static_cast<std::uint32_t>(m_meta.pieceLength);

    // 1. A download that gets every piece but one (its only source, an
    // aria2c that lacks it, does not have it) and stops: the record trusts
    // the others.
    {
        const std::string partial = m_folder.Path("partial");
        std::filesystem::copy(m_folder.Path("src"), partial, std::filesystem::copy_options::recursive);
        AlterFirstFile(partial, k_missing * pieceLength + 7);
        std::vector<std::string> arguments = Aria2(partial, FreeLoopbackPort());
        arguments.push_back("--check-integrity=true");
        arguments.push_back(m_torrent);
        BackgroundProgram source;
        ASSERT_TRUE(source.Start(arguments, m_folder.Path("aria2-partial.out")));
        ASSERT_TRUE(WaitForScrape(m_python, tracker, m_meta.infoHash, "incomplete"));
        RecordingSession* session = MakeSession(destination, installerTorrent);
        session->SetTorrentPath(installerTorrent);
        m_manager.AddSession(session);
        ASSERT_EQ(m_manager.Start(), 1u);
        SessionStatus status;
        ASSERT_TRUE(WaitUntil(
            [&] {
                session->GetStatus(&status);
                return status.state == k_engineRunning && status.totalSize2 == pieceLength;
            },
            k_swarmLimitMs))
            << status.totalSize2 << Tarvolin::Test::ReadFile(m_folder.Path("aria2-partial.out"));
        EXPECT_TRUE(session->Logged("UPnP option is disabled."));
        m_manager.Stop();
        ASSERT_TRUE(WaitForWorkerEnd());
        EXPECT_EQ(session->lastResult.load(), k_runStopped);
        EXPECT_EQ(session->Report().m_upnp, 0);
        m_manager.RemoveSession(session);
        m_manager.DestroySession(session);
        m_sessions.clear();
    }
    ASSERT_GT(std::filesystem::file_size(installerTorrent), std::filesystem::file_size(m_torrent));

    // 2. A trusted piece altered on disk, its file's modification time kept.
    AlterFirstFile(destination, static_cast<std::uint64_t>(k_altered) * pieceLength + 100);

    // 3. Resumed with restarts on broken pieces; an aria2c leecher asks
    // for what the session has.
    RecordingManager manager;
    auto* session = static_cast<RecordingSession*>(manager.CreateSession());
    DownloadSessionHandle handle;
    handle.config = EngineTestConfig(destination, FreeLoopbackPort());
    handle.config.m_upnpSetting = 0;
    handle.config.m_restartOnBrokenPieces = 1;
    ASSERT_TRUE(session->Load(installerTorrent.c_str(), handle));
    session->SetTorrentPath(installerTorrent);
    REvent completedEvent;
    ASSERT_TRUE(Tarvolin::Event::Create(&completedEvent));
    struct Completions {
        std::atomic<int> calls{0};
        std::atomic<DownloadSessionHandle*> handle{nullptr};
        static void Callback(DownloadSessionHandle* handle, void* user)
        {
            auto* self = static_cast<Completions*>(user);
            self->handle.store(handle);
            self->calls.fetch_add(1);
        }
    } completions;
    session->SetCallbacks(&handle, &completedEvent, &Completions::Callback, nullptr, nullptr, &completions);
    manager.AddSession(session);
    ASSERT_EQ(manager.Start(), 1u);
    SessionStatus status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            session->GetStatus(&status);
            return status.state == k_engineRunning;
        },
        k_swarmLimitMs));
    // Resumed, not hashed: the altered piece counts as had.
    EXPECT_EQ(status.totalSize2, pieceLength);
    ASSERT_TRUE(WaitForScrape(m_python, tracker, m_meta.infoHash, "incomplete"));
    std::vector<std::string> leech = Aria2(m_folder.Path("leech"), FreeLoopbackPort());
    leech.push_back("--seed-time=0");
    leech.push_back(m_torrent);
    BackgroundProgram aria;
    ASSERT_TRUE(aria.Start(leech, m_folder.Path("aria2.out")));
    ASSERT_TRUE(WaitUntil([&] { return session->GetEnginesMade() >= 2; }, k_swarmLimitMs))
        << Tarvolin::Test::ReadFile(m_folder.Path("aria2.out"));
    EXPECT_EQ(session->restarts.load(), 1);

    // 4. The rebuilt engine hashed the files: both pieces are missing, and
    // a good seed brings them.
    BackgroundProgram seed;
    ASSERT_NE(StartTool(seed, {"transmission-seed", m_torrent, m_folder.Path("src"), m_folder.Path("tr")},
                        "transmission"),
              0);
    // The new engine announced before the seed did: it asks again.
    ASSERT_TRUE(WaitForScrape(m_python, tracker, m_meta.infoHash, "complete"));
    session->RequestAnnounce();
    ASSERT_TRUE(WaitUntil(
        [&] {
            session->GetStatus(&status);
            return status.complete != 0;
        },
        k_swarmLimitMs))
        << status.totalSize2;
    // The completion reaches the session's event and callback once, and,
    // with the manager's stop-when-complete flag (its default), stops it.
    EXPECT_TRUE(Tarvolin::Event::TimedWait(5000, &completedEvent));
    Tarvolin::Event::Destroy(&completedEvent);
    ASSERT_TRUE(WaitUntil([&] { return !manager.IsWorkerAlive(); }, 30000));
    EXPECT_EQ(completions.calls.load(), 1);
    EXPECT_EQ(completions.handle.load(), &handle);
    EXPECT_EQ(manager.allComplete.load(), 1);
    EXPECT_EQ(manager.stops.load(), 1);
    EXPECT_EQ(session->lastResult.load(), k_runComplete);
    EXPECT_EQ(session->runFailedCalls.load(), 0);
    EXPECT_EQ(session->GetErrorCode(), 0);
    manager.RemoveSession(session);
    manager.DestroySession(session);
    ExpectSameFiles(destination);
}

// ---- a disk that fails -------------------------------------------------------------

// The disk fails the flush of one file (through the fault shim) while the
// session downloads from an HTTP piece server: the run fails, the status
// the session keeps for the facade names the error and the file, the run's
// report carries the flag of a failed flush, and no file takes its final
// name.
TEST_F(DownloadSessionTest, AFailedFlushIsReportedInTheStatusWithTheFile)
{
    Tarvolin::Test::NginxServer nginx;
    const std::string served = m_folder.Path("www");
    std::string flat;
    for (const TorrentFile& file : m_meta.files)
        flat += Tarvolin::Test::ReadFile(m_folder.Path("src/" + m_meta.name + "/" + file.path));
    std::filesystem::create_directories(served + "/p");
    const std::size_t pieceLength = static_cast<std::size_t>(m_meta.pieceLength);
    for (std::size_t piece = 0; piece * pieceLength < flat.size(); ++piece)
        ASSERT_TRUE(Tarvolin::Test::WriteFile(served + "/p/" + std::to_string(piece),
                                              flat.substr(piece * pieceLength, pieceLength)));
    ASSERT_TRUE(nginx.Start(served)) << nginx.ErrorLog();
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/a",
                                {}, {{"direct download", nginx.Url("/p/")}}));
    ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));

    const std::string destination = m_folder.Path("dl");
    const std::string failing = destination + "/" + m_meta.name + "/" + m_meta.files[2].path + ".part";
    auto* session = static_cast<RecordingSession*>(m_manager.CreateSession());
    m_sessions.push_back(session);
    DownloadSessionHandle handle;
    handle.config = EngineTestConfig(destination, FreeLoopbackPort());
    handle.config.m_upnpSetting = 0;
    handle.config.m_fixedDirectDownloadThreshold = 100000000;
    ASSERT_TRUE(session->Load(m_torrent.c_str(), handle));
    TestHelp::FailingSyncs faults(FaultShim::Sync::Fsync, m_meta.files[2].path + ".part");
    // The piece server's answers come through the main-thread queue.
    auto pumpUntil = [](const std::function<bool()>& condition, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (Clock::now() >= end)
                return condition();
            Tarvolin::Test::MainQueue::Instance().PumpFor(10);
        }
        return true;
    };
    m_manager.AddSession(session);
    ASSERT_EQ(m_manager.Start(), 1u);
    SessionStatus status;
    ASSERT_TRUE(pumpUntil([&] { return session->lastResult.load() != -1; }, k_swarmLimitMs))
        << (session->GetStatus(&status), status.state) << " " << status.percent;
    EXPECT_GE(faults.Failed(), 1);
    EXPECT_EQ(session->lastResult.load(), k_runFailed);
    EXPECT_EQ(session->runFailedCalls.load(), 1);
    EXPECT_EQ(session->GetErrorCode(), k_errorFlush);
    EXPECT_EQ(session->GetErrorDetail(), 100 + EIO);
    session->GetStatus(&status);
    EXPECT_EQ(status.state, k_engineFailed);
    EXPECT_EQ(status.complete, 0);
    EXPECT_EQ(status.errorCode, k_errorFlush);
    EXPECT_EQ(status.errorDetail, 100 + EIO);
    EXPECT_EQ(status.errorFile, failing);
    EXPECT_EQ(session->Report().m_badData.flushFailures, 1u);
    EXPECT_EQ(session->Report().BadDataValue() & 16u, 16u);
    m_manager.Stop();
    ASSERT_TRUE(pumpUntil([&] { return !m_manager.IsWorkerAlive(); }, 30000));
    for (const TorrentFile& file : m_meta.files) {
        const std::string path = destination + "/" + m_meta.name + "/" + file.path;
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        EXPECT_TRUE(std::filesystem::exists(path + ".part")) << path;
    }
}

// ---- the port mapping on a router ------------------------------------------------------

TEST(DownloadSessionRouter, MapsWhileListeningAgainAfterARebuildAndUndoesItAtTheEnd)
{
    using namespace Tarvolin::Test::Upnp;
    RouterNamespace router;
    if (!router.Ready())
        GTEST_SKIP() << router.Error();
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    Tarvolin::UPNP::SetClientDefaults(router.DaemonSocket(), 1000);
    struct Defaults {
        ~Defaults() { Tarvolin::UPNP::ResetClientDefaults(); }
    } defaults;

    CTQDownloadManager manager;
    CTQDownloadSession session(&manager);
    const auto mapped = [&](std::uint32_t port, ListedMapping* listed) {
        return WaitUntil([&] { return router.FindMapping(port, listed); }, 15000);
    };

    // The first engine listens on 6881.
    ASSERT_TRUE(session.ControlUPnP(kLanAddress, 6881));
    ListedMapping listed;
    ASSERT_TRUE(mapped(6881, &listed)) << router.Logs();
    EXPECT_EQ(listed.internalClient, kLanAddress);
    EXPECT_EQ(listed.description, Tarvolin::UPNP::kMappingDescription);
    // Its teardown stops the mapping's worker (and sets the flags).
    ASSERT_TRUE(session.ControlUPnP("", k_upnpStopPort));
    EXPECT_EQ(session.UPnPCancelFlag(), 1u);

    // The rebuild: the new engine starts with the flags clear, the old
    // mapping is undone, and the new engine's port (6882) is mapped.
    session.PrepareForEngine();
    session.UndoMappingForRebuild(10);
    EXPECT_FALSE(router.FindMapping(6881, nullptr));
    ASSERT_TRUE(session.ControlUPnP(kLanAddress, 6882));
    ASSERT_TRUE(mapped(6882, &listed)) << router.Logs();
    EXPECT_EQ(listed.description, Tarvolin::UPNP::kMappingDescription);
    ASSERT_TRUE(session.ControlUPnP("", k_upnpStopPort));

    // The run's end: the report says mapped, with the gateway's model, and
    // the router is left as it was found.
    session.FinishUPnP(10);
    EXPECT_EQ(session.Report().m_upnp, 2);
    EXPECT_EQ(session.Report().m_device, kRouterModel);
    std::string listing;
    EXPECT_TRUE(router.ListMappings(&listing).empty()) << listing;
}

} // namespace
} // namespace Tarvolin::Downloader
