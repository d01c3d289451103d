// The downloader's facade as the installer drives it: an "Installer.tor"
// made by mktorrent with the installer's keys added, seeded by a
// transmission-daemon (its uploads limited, so that pauses can be seen)
// through opentracker on the loopback; the installer's own order of calls
// (initialise, create, report identity, options 0, 4 and 5, callbacks,
// start, pause with flag 1, resume, stop and the finished event, destroy,
// shut down) downloads the files, and a second pause and resume downloads
// again. Then the refusals of the facade, case by case: before
// initialising, null and unusable handles, options before and after the
// engine reported, the pause and resume switches.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/DownloadSession.h"
#include "Downloader/Source/RegionAddressTable.h"
#include "Downloader/Source/TQBitTorrent.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/SwarmTestSupport.h"
#include "System/Event.h"
#include "System/File/Streaming.h"

namespace Tarvolin::Downloader {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Tarvolin::Test::MainQueueEnvironment);

using namespace TestHelp;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::FreeLoopbackPort;

class FacadeTest : public SwarmTest {
protected:
    void SetUp() override
    {
        SetUpSwarm(53);
        if (IsSkipped() || HasFatalFailure())
            return;
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is needed";
        // The installer's keys: streaming needs the alignment length.
        ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, "", {{"alignment length", 16384}},
                                    {{"download label", "Game data"}}));
        std::filesystem::create_directories(m_data);
        std::filesystem::copy_file(m_torrent, m_installerTorrent);
        ASSERT_TRUE(LoadResponse(m_installerTorrent.c_str(), &m_meta));
        // No region host is looked up: the table stays empty.
        SetRegionAddressConfig(GetRegionAddressTable(), RegionAddressConfig{});
        ::SetStreamingInitialized(true);
    }
    void TearDown() override { ::SetStreamingInitialized(false); }

    // The streamed files as the streaming layer keeps them before any block
    // arrived: their full size, zeros.
    void MakeEmptyStreamedFiles()
    {
        for (const TorrentFile& file : m_meta.files) {
            const std::string path = m_data + "/" + m_meta.name + "/" + file.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(Tarvolin::Test::WriteFile(path, std::string(static_cast<std::size_t>(file.length), '\0')));
        }
    }

    // What a test run changes in the session's configuration: one free
    // loopback port, no local discovery (no daemon of the machine may see
    // a test's service), no adaptive threshold (it writes the registry), a
    // UPnP worker that maps nothing (no discovery leaves the machine).
    static void TestSettings(CDownloadSession& session)
    {
        const std::uint16_t port = FreeLoopbackPort();
        session.EditConfig([port](CSessionConfig& config) {
            config.m_listenPort = port;
            config.m_firstPort = port;
            config.m_lastPort = port;
            config.m_localDiscoveryOff = 1;
            config.m_adaptiveThreshold = 0;
            config.m_statusInterval = 200;
            config.m_upnpSetting = 1;
        });
    }

    static SessionStatus StatusOf(DownloadSessionHandle* handle)
    {
        SessionStatus status;
        handle->session->GetStatus(&status);
        return status;
    }

    // Waits until the download stands still for two seconds (requests in
    // flight when it paused have come in); whether it did.
    static bool StandsStill(DownloadSessionHandle* handle, std::uint64_t* downloaded)
    {
        std::uint64_t last = StatusOf(handle).downloaded;
        for (int round = 0; round < 10; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            const std::uint64_t now = StatusOf(handle).downloaded;
            if (now == last && !StatusOf(handle).complete) {
                *downloaded = now;
                return true;
            }
            last = now;
        }
        return false;
    }

    std::string m_data = m_folder.Path("data");
    std::string m_installerTorrent = m_data + "/Installer.tor";
};

TEST_F(FacadeTest, TheInstallersOrderDownloadsAndResumesAfterEachPause)
{
    for (const char* program : {"opentracker", "transmission-daemon"})
        if (!Tarvolin::Test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    Tarvolin::Test::LoopbackServer tracker("opentracker");
    ASSERT_TRUE(StartOpentracker(tracker, m_meta.GetInfoHashText())) << tracker.Output();
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_installerTorrent, tracker.Url("/announce"), {}));
    ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, tracker.Url("/announce"), {}));
    BackgroundProgram seed;
    // 823457 bytes at 100 kB/s: about eight seconds of downloading.
    ASSERT_NE(StartTool(seed, {"transmission-seed", m_torrent, m_folder.Path("src"), m_folder.Path("tr"), "up=100"},
                        "transmission"),
              0);
    ASSERT_TRUE(WaitForScrape(m_python, tracker, m_meta.infoHash, "complete"));
    MakeEmptyStreamedFiles();

    // Start-up.
    ASSERT_TRUE(CTQBitTorrent::Initialize());
    DownloadSessionHandle* handle = CTQBitTorrent::CreateSession(m_installerTorrent.c_str(), m_data.c_str());
    ASSERT_NE(handle, nullptr);
    CTQBitTorrent::SetReportInfo(handle, "KEDA", "7", "enUS");
    const std::uint8_t on = 1;
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionStreamingMode, &on));
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionResumeData, &on));
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionTorrentPath, m_installerTorrent.c_str()));
    TestSettings(*handle->session);
    REvent finished;
    ASSERT_TRUE(Tarvolin::Event::Create(&finished));

    // The install begins.
    ASSERT_TRUE(CTQBitTorrent::IsSessionIdle(handle));
    ASSERT_TRUE(CTQBitTorrent::SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(CTQBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, &finished, nullptr, nullptr, nullptr));
    ASSERT_TRUE(CTQBitTorrent::Start());
    EXPECT_FALSE(CTQBitTorrent::Start());
    const auto downloading = [&] { return StatusOf(handle).downloaded > 100000; };
    ASSERT_TRUE(WaitUntil(downloading, k_swarmLimitMs)) << StatusOf(handle).percent;
    EXPECT_FALSE(CTQBitTorrent::IsSessionIdle(handle));
    // The engine has reported: options are refused and change nothing.
    const std::uint8_t off = 0;
    EXPECT_FALSE(CTQBitTorrent::SetOption(handle, k_optionResumeData, &off));
    EXPECT_EQ(handle->session->GetConfig().m_resumeData, 1);
    EXPECT_FALSE(CTQBitTorrent::SetOption(handle, 7, &off));
    EXPECT_EQ(handle->session->GetConfig().m_streamingMode, 1);

    for (int pause = 1; pause <= 2; ++pause) {
        SCOPED_TRACE(pause);
        // The install thread's work is done: paused, still connected.
        ASSERT_TRUE(CTQBitTorrent::Pause(handle, 1));
        EXPECT_EQ(handle->session->GetDownloadPaused(), 1);
        EXPECT_EQ(handle->session->GetReducedMode(), 1);
        EXPECT_EQ(handle->session->GetConnected(), 1);
        std::uint64_t still = 0;
        ASSERT_TRUE(StandsStill(handle, &still));
        ASSERT_LT(still, m_meta.GetDataLength() + 0u);
        // The next install resumes the download.
        ASSERT_TRUE(CTQBitTorrent::Resume(handle));
        EXPECT_EQ(handle->session->GetDownloadPaused(), 0);
        EXPECT_EQ(handle->session->GetReducedMode(), 0);
        const std::uint64_t target = pause == 1 ? still + 100000 : m_meta.GetDataLength();
        ASSERT_TRUE(WaitUntil([&] { return StatusOf(handle).downloaded >= target || StatusOf(handle).complete; },
                              k_swarmLimitMs));
        if (StatusOf(handle).complete)
            break;
    }
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(handle).complete != 0; }, k_swarmLimitMs));
    // The installer's manager does not stop when the download completed:
    // the session goes on seeding until the shutdown stops it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(CTQBitTorrent::GetManager().IsRunning());
    EXPECT_FALSE(CTQBitTorrent::GetManager().IsStopping());

    // Shutdown.
    ASSERT_FALSE(CTQBitTorrent::IsSessionIdle(handle));
    CTQBitTorrent::StopAllSessions();
    ASSERT_TRUE(Tarvolin::Event::TimedWait(30000, &finished));
    Tarvolin::Event::Destroy(&finished);
    // The manager's worker ends after the session's finished event.
    EXPECT_TRUE(WaitUntil([] { return !CTQBitTorrent::GetManager().IsRunning(); }, 30000));
    CTQDownloadSession* session = handle->session;
    EXPECT_EQ(session->GetErrorCode(), 0);
    EXPECT_FALSE(session->RunFailed());
    // The identity came after loading: the report stays disabled, and UPnP
    // mapped nothing.
    EXPECT_EQ(session->Report().m_enabled, 0);
    EXPECT_EQ(session->Report().m_upnp, 0);
    EXPECT_EQ(CTQBitTorrent::GetManager().GetSessionCount(), 1u);
    EXPECT_TRUE(CTQBitTorrent::DestroySession(handle));
    EXPECT_EQ(CTQBitTorrent::GetManager().GetSessionCount(), 0u);
    CTQBitTorrent::Shutdown();
    EXPECT_FALSE(CTQBitTorrent::IsInitialized());
    ExpectSameFiles(m_data);
}

// The registry's "Logging" value decides at initialise whether the
// downloader writes its diagnostic files (every message of every peer,
// each line flushed): off without it, on at its level with it.
TEST(FacadeLogging, TheLoggingValueSwitchesTheDiagnosticFiles)
{
    Tarvolin::Test::TempFolder config("tarvolin-facade-config-");
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set("XDG_CONFIG_HOME", config.Folder());
    const PrivateLogFolder logs(config.Path("logs"));
    DownloaderLogSettings& settings = DownloaderLogSettings::Get();
    constexpr const char* k_key = "Tarvolin Downloader";
    TRegDeleteKey(k_key, 0);
    ASSERT_TRUE(CTQBitTorrent::Initialize());
    EXPECT_EQ(settings.IsEnabled(), 0) << "no value";
    CTQBitTorrent::Shutdown();
    ASSERT_TRUE(TRegSaveValue(k_key, "Logging", 0, 2));
    ASSERT_TRUE(CTQBitTorrent::Initialize());
    EXPECT_EQ(settings.IsEnabled(), 1);
    EXPECT_EQ(settings.GetLevel(), 2u);
    CTQBitTorrent::Shutdown();
    TRegDeleteKey(k_key, 0);
}

TEST_F(FacadeTest, RefusalsAndSwitches)
{
    // Before initialising.
    EXPECT_EQ(CTQBitTorrent::CreateSession(m_installerTorrent.c_str(), m_data.c_str()), nullptr);
    EXPECT_FALSE(CTQBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(CTQBitTorrent::Start());

    ASSERT_TRUE(CTQBitTorrent::Initialize());
    const std::string garbage = m_folder.Path("garbage.tor");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(garbage, "d8:announce"));
    for (const char* path : {static_cast<const char*>(nullptr), m_data.c_str(), "/nonexistent/Installer.tor",
                             garbage.c_str()}) {
        SCOPED_TRACE(path != nullptr ? path : "(null)");
        EXPECT_EQ(CTQBitTorrent::CreateSession(path, m_data.c_str()), nullptr);
    }
    // Nothing was left registered by the refused ones.
    EXPECT_EQ(CTQBitTorrent::GetManager().GetSessionCount(), 0u);

    // Null handles, and a handle without a session.
    DownloadSessionHandle empty;
    const std::uint8_t one = 1;
    for (DownloadSessionHandle* handle : {static_cast<DownloadSessionHandle*>(nullptr), &empty}) {
        EXPECT_FALSE(CTQBitTorrent::SetOption(handle, k_optionStreamingMode, &one));
        EXPECT_FALSE(CTQBitTorrent::IsSessionIdle(handle));
        EXPECT_FALSE(CTQBitTorrent::Pause(handle, 1));
        EXPECT_FALSE(CTQBitTorrent::Resume(handle));
        EXPECT_FALSE(CTQBitTorrent::SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, nullptr));
        CTQBitTorrent::SetReportInfo(handle, "", "", "");
    }
    EXPECT_TRUE(CTQBitTorrent::DestroySession(nullptr));
    // With no registered session the manager does not start.
    EXPECT_FALSE(CTQBitTorrent::Start());

    DownloadSessionHandle* handle = CTQBitTorrent::CreateSession(m_installerTorrent.c_str(), m_data.c_str());
    ASSERT_NE(handle, nullptr);
    CTQDownloadSession& session = *handle->session;
    EXPECT_TRUE(CTQBitTorrent::IsSessionIdle(handle));
    // The destination was kept and is used as given.
    EXPECT_EQ(session.GetConfig().m_destination, m_data);
    EXPECT_EQ(session.GetConfig().m_pathChoice, 0);
    EXPECT_EQ(session.GetMetainfo().GetInfoHashText(), m_meta.GetInfoHashText());

    CTQBitTorrent::SetReportInfo(handle, "", "", "");
    EXPECT_TRUE(session.IsIdentitySet());
    EXPECT_EQ(session.GetProductCode(), "RAKEN");
    EXPECT_EQ(session.GetVersion(), "-1");
    EXPECT_EQ(session.GetLocale(), "Unknown");
    CTQBitTorrent::SetReportInfo(handle, "KEDA", "7", "enUS");
    EXPECT_EQ(session.GetProductCode(), "KEDA");

    // Options before the engine reported.
    const std::uint8_t zero = 0;
    const CSessionConfig before = session.GetConfig();
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, 7, &zero));
    EXPECT_EQ(session.GetConfig().m_streamingMode, before.m_streamingMode);
    EXPECT_EQ(session.GetConfig().m_resumeData, before.m_resumeData);
    EXPECT_EQ(session.GetConfig().m_option3, before.m_option3);
    EXPECT_EQ(session.GetDownloadPaused(), 0);
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionStreamingMode, &one));
    EXPECT_EQ(session.GetConfig().m_streamingMode, 1);
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionReserved3, &zero));
    EXPECT_EQ(session.GetConfig().m_option3, 0);
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionResumeData, &zero));
    EXPECT_EQ(session.GetConfig().m_resumeData, 0);
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionTorrentPath, m_installerTorrent.c_str()));
    EXPECT_EQ(session.GetTorrentPath(), m_installerTorrent);
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionDownloading, &zero));
    EXPECT_EQ(session.GetDownloadPaused(), 1);
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionDownloading, &one));
    EXPECT_EQ(session.GetDownloadPaused(), 0);

    // Pause and resume. Disconnected (option 1 off): a pause does nothing,
    // a resume connects.
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionConnected, &zero));
    EXPECT_EQ(session.GetConnected(), 0);
    EXPECT_FALSE(CTQBitTorrent::Pause(handle, 1));
    EXPECT_EQ(session.GetDownloadPaused(), 0);
    EXPECT_TRUE(CTQBitTorrent::Resume(handle));
    EXPECT_EQ(session.GetConnected(), 1);
    EXPECT_FALSE(CTQBitTorrent::Resume(handle));
    // The installer's pause keeps the connections, in reduced mode; the
    // resume after it downloads again.
    EXPECT_TRUE(CTQBitTorrent::Pause(handle, 1));
    EXPECT_EQ(session.GetDownloadPaused(), 1);
    EXPECT_EQ(session.GetConnected(), 1);
    EXPECT_EQ(session.GetReducedMode(), 1);
    EXPECT_TRUE(CTQBitTorrent::Resume(handle));
    EXPECT_EQ(session.GetDownloadPaused(), 0);
    EXPECT_EQ(session.GetReducedMode(), 0);
    // A pause that drops the connections.
    EXPECT_TRUE(CTQBitTorrent::Pause(handle, 0));
    EXPECT_EQ(session.GetConnected(), 0);
    EXPECT_EQ(session.GetReducedMode(), 0);
    EXPECT_TRUE(CTQBitTorrent::Resume(handle));
    EXPECT_EQ(session.GetConnected(), 1);
    EXPECT_EQ(session.GetDownloadPaused(), 0);
    // Option 1 on also leaves reduced mode.
    EXPECT_TRUE(CTQBitTorrent::Pause(handle, 1));
    EXPECT_TRUE(CTQBitTorrent::SetOption(handle, k_optionConnected, &one));
    EXPECT_EQ(session.GetReducedMode(), 0);

    // Registered and destroyed without ever starting: the manager forgets it.
    ASSERT_TRUE(CTQBitTorrent::SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(CTQBitTorrent::GetManager().GetSessionCount(), 1u);
    EXPECT_TRUE(CTQBitTorrent::IsSessionIdle(handle));
    EXPECT_TRUE(CTQBitTorrent::DestroySession(handle));
    EXPECT_EQ(CTQBitTorrent::GetManager().GetSessionCount(), 0u);
    EXPECT_FALSE(CTQBitTorrent::Start());
    CTQBitTorrent::Shutdown();
}

} // namespace
} // namespace Tarvolin::Downloader
