// The shutdown's stop of start-up's downloader session, with the real
// facade on a torrent made by mktorrent whose tracker is a closed loopback
// port: a running session is stopped, its resume record written into the
// torrent file as the trailer the next run loads ("Loading meta data
// file..."), the handle destroyed and the downloader shut down; an idle one
// is destroyed without a stop; a finished event that never comes holds the
// shutdown no longer than the bound, and then neither the handle nor the
// downloader is torn down under the threads that still use them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/TQBitTorrent.h"
#include "Downloader/Source/DownloadSession.h"
#include "Downloader/Source/btsession/BTSession.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Application/InstallerShutdown.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"
#include "Installer/Source/FileOperations/Tests/WindowsFeatureTestSupport.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/ErrorState.h"
#include "System/Event.h"
#include "TestSupport/TestServers.h"

namespace fs = std::filesystem;
using Tarvolin::Downloader::CTQBitTorrent;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

template <typename Condition>
bool WaitFor(Condition condition, int milliseconds)
{
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

constexpr const char* k_resumeTag = "Tarvolin Downloader Meta File v1.0";

class ShutdownDownloaderTest : public EngineTest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        if (!Tarvolin::Test::HaveProgram("mktorrent"))
            GTEST_SKIP() << "mktorrent is needed";
        m_tmpdir.emplace();
        m_tmpdir->Set("TMPDIR", m_temporaryItems.Folder());
        ForgetInstallerTempFolder();
        // The content of the torrent: the seed's copy only; the destination
        // (the "tomes folder") has none of it, so the session runs.
        fs::create_directories(m_folder.Path("source"));
        fs::create_directories(m_folder.Path("tomes"));
        std::string content(300000, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 131) ^ (i >> 7));
        ASSERT_TRUE(WriteFile(m_folder.Path("source/Game.bin"), content));
        m_torrent = m_folder.Path("tomes/Installer.tor");
        // Nothing answers there: a port held bound and never listening.
        const std::string tracker = m_deadTracker.Url("/announce");
        const auto made = Tarvolin::Test::RunProgram(
            {"mktorrent", "-l", "15", "-a", tracker, "-o", m_torrent, m_folder.Path("source/Game.bin")},
            {.input = "", .withStandardError = true});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        m_original = ReadFile(m_torrent);
        // Long, so that a shutdown that waited it out would show.
        InstallerSetDownloaderStopWait(60000);
    }
    void TearDown() override
    {
        // A session the shutdown left behind is ended here.
        if (DownloadSessionHandle* handle = InstallerDownloadSession()) {
            CTQBitTorrent::StopAllSessions();
            WaitFor([] { return !CTQBitTorrent::GetManager().IsWorkerAlive(); }, 30000);
            CTQBitTorrent::DestroySession(handle);
            InstallerSetDownloadSession(nullptr);
        }
        if (CTQBitTorrent::IsInitialized())
            CTQBitTorrent::Shutdown();
        InstallerDestroyDownloaderFinishedEvent();
        InstallerSetDownloaderStopWait(30000);
        InstallerDeleteAtExit();
        ForgetInstallerTempFolder();
        Tarvolin::ErrorState::EnableTexts(true);
        m_tmpdir.reset();
        EngineFixture::TearDown();
    }

    // Start-up's session: the tomes folder as the destination, resume data
    // on, the torrent file as the meta path, and the finished event.
    DownloadSessionHandle* MakeSession()
    {
        EXPECT_TRUE(CTQBitTorrent::Initialize());
        DownloadSessionHandle* handle =
            CTQBitTorrent::CreateSession(m_torrent.c_str(), m_folder.Path("tomes").c_str());
        EXPECT_NE(handle, nullptr);
        const uint8_t on = 1;
        EXPECT_TRUE(CTQBitTorrent::SetOption(handle, Tarvolin::Downloader::k_optionResumeData, &on));
        EXPECT_TRUE(CTQBitTorrent::SetOption(handle, Tarvolin::Downloader::k_optionTorrentPath, m_torrent.c_str()));
        InstallerSetDownloadSession(handle);
        InstallerCreateDownloaderFinishedEvent();
        return handle;
    }

    // The engine's resume before its preloading pass; finished: whether the
    // manager is told of the finished event.
    void StartSession(DownloadSessionHandle* handle, bool finished = true)
    {
        ASSERT_TRUE(CTQBitTorrent::SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(CTQBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr,
                                                       finished ? InstallerDownloaderFinishedEvent() : nullptr,
                                                       nullptr, nullptr, nullptr));
        ASSERT_TRUE(CTQBitTorrent::Start());
        // Running: the engine is made and has checked the (absent) files.
        ASSERT_TRUE(WaitFor([handle] { return !CTQBitTorrent::IsSessionIdle(handle); }, 20000));
        ASSERT_TRUE(WaitFor([handle] { return handle->session->GetStatusState() == Tarvolin::Downloader::k_engineRunning; },
                            60000));
    }

    bool HasResumeTrailer()
    {
        const std::string bytes = ReadFile(m_torrent);
        return bytes.size() > m_original.size() && bytes.compare(0, m_original.size(), m_original) == 0 &&
               bytes.find(k_resumeTag, m_original.size()) != std::string::npos &&
               bytes.compare(bytes.size() - 8, 4, "ATEM") == 0;
    }

    const Tarvolin::Test::RefusingPort m_deadTracker;
    TempFolder m_temporaryItems{"tarvolin-tmpdir-"};
    TempFolder m_folder{"tarvolin-downloader-exit-"};
    std::optional<Tarvolin::Test::ScopedEnvironment> m_tmpdir;
    std::string m_torrent;
    std::string m_original;
};

TEST_F(ShutdownDownloaderTest, ARunningSessionIsStoppedAndItsResumeRecordLoadedByTheNextRun)
{
    Tarvolin::Downloader::TestHelp::PrivateLogFolder logs(m_folder.Path("logs"));
    StartSession(MakeSession());
    const auto start = Clock::now();
    InstallerShutdown();
    // Stopped, not left to the stop wait's minute.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(InstallerDownloadSession(), nullptr);
    EXPECT_EQ(InstallerDownloaderFinishedEvent(), nullptr);
    EXPECT_FALSE(CTQBitTorrent::IsInitialized());
    EXPECT_FALSE(CTQBitTorrent::GetManager().IsWorkerAlive());
    EXPECT_TRUE(HasResumeTrailer());

    // The next run takes the record up instead of checking the files again.
    StartSession(MakeSession());
    InstallerShutdown();
    const std::vector<std::string> lines = logs.Lines("Logs/Downloader.log");
    size_t saved = 0, loaded = 0;
    for (const std::string& line : lines) {
        saved += line.find("Saving meta data file...") != std::string::npos ? 1 : 0;
        loaded += line.find("Loading meta data file...") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(saved, 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(loaded, 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasResumeTrailer());
}

TEST_F(ShutdownDownloaderTest, AnIdleSessionIsDestroyedWithoutAStop)
{
    MakeSession();
    const auto start = Clock::now();
    InstallerShutdown();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(500)); // the pause for the downloader's threads
    EXPECT_LT(took, std::chrono::seconds(30));       // not the stop wait's minute
    EXPECT_EQ(InstallerDownloadSession(), nullptr);
    EXPECT_FALSE(CTQBitTorrent::IsInitialized());
    EXPECT_EQ(ReadFile(m_torrent), m_original); // it never ran: no record
}

TEST_F(ShutdownDownloaderTest, AFinishedEventThatNeverComesHoldsTheShutdownOnlyUntilTheBound)
{
    // The manager is not told of the event, so nothing ever signals it.
    DownloadSessionHandle* handle = MakeSession();
    StartSession(handle, false);
    InstallerSetDownloaderStopWait(400);
    ASSERT_TRUE(TRegSaveValue("ShutdownAfterDownloader", "Runs", 1, 1));
    const auto start = Clock::now();
    InstallerWillTerminate();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    // The bound of 400 ms and the pause, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20));
    // Left to the downloader's threads.
    EXPECT_EQ(InstallerDownloadSession(), handle);
    EXPECT_TRUE(CTQBitTorrent::IsInitialized());
    EXPECT_NE(InstallerDownloaderFinishedEvent(), nullptr);
    // The shutdown went on.
    EXPECT_NE(ReadFile(WindowsFeatureTest::PreferenceFile("ShutdownAfterDownloader", 1)).find("Runs"),
              std::string::npos);
}

} // namespace
