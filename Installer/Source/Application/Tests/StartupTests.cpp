// The start-up sequence inside the test process (each test is a process of
// its own): where the internal archive is found (the bootstrap's bundle
// layout, the tomes folder's candidates, the first one holding
// "Localization.xml"), what the product data turns on, a tomes folder with
// a torrent but no streaming manifest (no downloader), and streaming from
// the tomes folder with nginx serving the streamed files and the
// downloader session made in streaming mode, started by the engine's resume
// and stopped by the shutdown. Also the sibling bootstrap clean-up's choice
// of entries.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/TQBitTorrent.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Application/InstallerBootstrapSiblings.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/Application/InstallerReplacer.h"
#include "Installer/Source/Application/InstallerShutdown.h"
#include "Installer/Source/Application/InstallerSingleInstance.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/Application/InstallerStartupDownloader.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "System/File/Filestack_Streaming/PrereadCache.h"
#include "System/File/Filestack_Streaming/Tests/LayerTestSupport.h"
#include "System/File/Streaming.h"
#include "System/SystemInfo.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using Tarvolin::Downloader::CTQBitTorrent;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::WriteFile;

namespace {

const std::string k_localization =
    "<localization>\nOK\tOK\nUnableToStartUp\tUnable to start up\nLocaleString\tdeDE\n</localization>\n";
const std::string k_productDefs = "<product_defs>\nProductName\tStartup Quest\n</product_defs>\n";

std::string ProductData(const std::string& lines)
{
    return "<product_data>\nProductName\tStartup Quest\nDisplayProductName\tStartup Quest\n" + lines +
           "</product_data>\n";
}

std::vector<std::pair<std::string, std::string>> Tables(const std::string& productLines)
{
    return {{"InstallCD\\ProductDefs.xml", k_productDefs},
            {"InstallCD\\ProductData.xml", ProductData(productLines)},
            {"InstallCD\\Localization.xml", k_localization}};
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        for (const char* folder : {"home/.config", "home/.local/share", "tmp", "runtime", "product"})
            fs::create_directories(m_folder.Path(folder));
        chmod(m_folder.Path("runtime").c_str(), 0700);
        m_environment.Set("HOME", m_folder.Path("home"));
        m_environment.Set("XDG_CONFIG_HOME", m_folder.Path("home/.config"));
        m_environment.Set("XDG_DATA_HOME", m_folder.Path("home/.local/share"));
        m_environment.Set("XDG_RUNTIME_DIR", m_folder.Path("runtime"));
        m_environment.Set("TMPDIR", m_folder.Path("tmp"));
        ForgetInstallerTempFolder();
        // What an earlier start-up of this process set (the autostart flag
        // and the run-time symbols are set once per process): as at start.
        InstallerSetAutostartInstall(false);
        ::Symbols.Clear();
    }
    void TearDown() override
    {
        // The self-update thread start-up started reads the text tables: it
        // ends before they go with the process.
        for (int i = 0; i < 3000 && InstallerReplacerThreadRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The streaming layer's full stop, as the program makes it at its end.
        StopStreamingCompletely();
        InstallerStopSingleInstance();
        PrereadCache::Destroy();
        ForgetInstallerTempFolder();
    }

    // Start-up with the bootstrap at that path (the test process's own
    // command line names no installer option).
    bool Startup(const std::string& bootstrap)
    {
        InstallerSetPathOption(bootstrap.c_str());
        return InstallerStartup();
    }

    std::string Product(const std::string& name) const { return m_folder.Path("product/" + name); }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-startup-"};
    Tarvolin::Test::ScopedEnvironment m_environment;
};

// --- where the internal archive is -----------------------------------------------------

struct Layout {
    const char* name;
    // Where the tables go, below the product folder: "exe:<path>" an
    // executable with the archive appended, else an archive file.
    std::vector<std::string> archives;
    // Archives without the text tables, tried before.
    std::vector<std::string> withoutTables;
    const char* chosen;
};

class StartupLayout : public StartupTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(StartupLayout, TheFirstCandidateHoldingTheTextTablesIsTheInternalArchive)
{
    const Layout& layout = GetParam();
    fs::create_directories(Product("Installer.app/Contents/MacOS"));
    for (const std::string& place : layout.withoutTables) {
        fs::create_directories(fs::path(Product(place)).parent_path());
        ASSERT_TRUE(XMLTest::WriteArchive(Product(place), {{"InstallCD\\Other.txt", "x"}}, false));
    }
    for (const std::string& place : layout.archives) {
        if (place.rfind("exe:", 0) == 0) {
            // A launcher program with the archive behind it: the header
            // search goes on to the last header in the file.
            const std::string path = Product(place.substr(4));
            fs::create_directories(fs::path(path).parent_path());
            const std::string archive = m_folder.Path("appended.KVR");
            ASSERT_TRUE(XMLTest::WriteArchive(archive, Tables(""), true));
            // Archive headers are looked for at multiples of 512 bytes.
            std::string launcher = ReadFile("/bin/true");
            launcher.resize((launcher.size() + 511) / 512 * 512, '\0');
            ASSERT_TRUE(WriteFile(path, launcher + ReadFile(archive)));
            continue;
        }
        fs::create_directories(fs::path(Product(place)).parent_path());
        ASSERT_TRUE(XMLTest::WriteArchive(Product(place), Tables(""), true));
    }
    ASSERT_TRUE(Startup(Product("Installer.app")));
    std::string internal;
    ASSERT_TRUE(::Symbols.Get("InternalArchive", &internal));
    EXPECT_EQ(BackslashesToSlashes(internal), Product(layout.chosen));
    EXPECT_EQ(InstallerBootstrapPath(), Product("Installer.app"));
    EXPECT_EQ(InstallerTomesFolder(), SlashesToBackslashes(m_folder.Path("product/")));
    EXPECT_EQ(::InstallerLocalization.Substitute("{OK}"), "OK");
    EXPECT_EQ(GetSkinLocale(), SkinLocaleCode("deDE"));
    std::string deprecated;
    ASSERT_TRUE(::Symbols.Get("BootstrapArchive", &deprecated));
    EXPECT_EQ(deprecated, "<bootstrap archive is deprecated -- use internal archive>");
    // The internal archive is closed again when start-up returns.
    for (ArchiveHandle open = KFileGetNextArchive(0); open != 0; open = KFileGetNextArchive(open)) {
        char name[1024];
        ASSERT_TRUE(KFileGetArchiveName(open, name, sizeof name));
        EXPECT_NE(BackslashesToSlashes(name), Product(layout.chosen));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, StartupLayout,
    ::testing::Values(
        Layout{"launcher", {"exe:Installer.app/Contents/MacOSClassic/InstallerLauncher", "ovn-final.KVR"}, {},
               "Installer.app/Contents/MacOSClassic/InstallerLauncher"},
        Layout{"bundle", {"Installer.app/Contents/Resources/standalone.KVR", "ovn-final.KVR"}, {},
               "Installer.app/Contents/Resources/standalone.KVR"},
        Layout{"patch", {"ovn-patch.KVR", "ovn-final.KVR"}, {"Installer.app/Contents/Resources/standalone.KVR"},
               "ovn-patch.KVR"},
        Layout{"final", {"ovn-final.KVR"}, {"Installer.app/Contents/Resources/standalone.KVR", "ovn-patch.KVR"},
               "ovn-final.KVR"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// --- what the product data turns on -------------------------------------------------------

TEST_F(StartupTest, AutostartAndTheRunTimeSymbolsFollowTheProductData)
{
    fs::create_directories(Product("Installer.app"));
    ASSERT_TRUE(XMLTest::WriteArchive(Product("ovn-final.KVR"),
                                      Tables("AutostartInstall\t0\nProductLocaleCode\tfrFR\n"), true));
    EXPECT_FALSE(InstallerAutostartInstall());
    ASSERT_TRUE(Startup(Product("Installer.app")));
    // Present, whatever its value.
    EXPECT_TRUE(InstallerAutostartInstall());
    std::string code;
    ASSERT_TRUE(::Symbols.Get("ProductLocaleCode", &code));
    EXPECT_EQ(code, "frFR");
    EXPECT_TRUE(::Conditions.IsSet("frFR"));
    EXPECT_TRUE(InstallerDestinationPath().empty());
    EXPECT_TRUE(InstallerReadAheadCacheCreated());
    EXPECT_TRUE(PrereadCache::IsRunning());
    EXPECT_EQ(PrereadCache::SlotCount(), 2048u);
    EXPECT_EQ(PrereadCache::BlockSize(), 65536u);
}

TEST_F(StartupTest, WithoutTheKeyTheAutostartFlagStaysOff)
{
    fs::create_directories(Product("Installer.app"));
    ASSERT_TRUE(XMLTest::WriteArchive(Product("ovn-final.KVR"), Tables(""), true));
    ASSERT_TRUE(Startup(Product("Installer.app")));
    EXPECT_FALSE(InstallerAutostartInstall());
    EXPECT_FALSE(::Symbols.Contains("ProductLocaleCode"));
}

// --- folders that are not there -------------------------------------------------------------

TEST_F(StartupTest, ABootstrapPathOrTomesFolderThatIsNotThereEndsStartUpWithAMessageNamingIt)
{
    const std::string log = m_folder.Path("errors.log");
    const std::string errors = "--errors=" + log;
    // The bootstrap named by the path option.
    {
        const char* arguments[] = {"installer", errors.c_str()};
        InstallerReadOptions(2, arguments);
    }
    EXPECT_FALSE(Startup(Product("gone.app")));
    EXPECT_NE(ReadFile(log).find("ERROR: The bootstrap \"" + Product("gone.app") + "\" does not exist (--path)."),
              std::string::npos)
        << ReadFile(log);
    // The tomes folder named by its option.
    fs::create_directories(Product("Installer.app"));
    const std::string tomes = "--tomes=" + m_folder.Path("gone");
    {
        const char* arguments[] = {"installer", errors.c_str(), tomes.c_str()};
        InstallerReadOptions(3, arguments);
    }
    EXPECT_FALSE(Startup(Product("Installer.app")));
    EXPECT_NE(ReadFile(log).find("ERROR: The tomes folder \"" + m_folder.Path("gone") + "/\" does not exist (--tomes)."),
              std::string::npos)
        << ReadFile(log);
    ResetInstallerOptions();
}

// --- no manifest, no downloader -------------------------------------------------------------

TEST_F(StartupTest, ATorrentWithoutAStreamingManifestStartsNothing)
{
    fs::create_directories(Product("Installer.app"));
    ASSERT_TRUE(XMLTest::WriteArchive(Product("ovn-final.KVR"), Tables(""), true));
    ASSERT_TRUE(WriteFile(Product("Installer.tor"), "d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee"));
    ASSERT_TRUE(Startup(Product("Installer.app")));
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(InstallerStartupStartedStreaming());
    EXPECT_FALSE(InstallerIsStreaming());
    EXPECT_EQ(InstallerDownloadSession(), nullptr);
    EXPECT_EQ(InstallerDownloaderFinishedEvent(), nullptr);
    EXPECT_FALSE(CTQBitTorrent::IsInitialized());
    // The engine's calls find no session.
    InstallerResumeDownload();
    InstallerPauseDownload();
    EXPECT_FALSE(CTQBitTorrent::IsInitialized());
    EXPECT_FALSE(CTQBitTorrent::GetManager().IsWorkerAlive());
}

TEST_F(StartupTest, TheStreamingFlagIsWhetherTheGamesManifestExists)
{
    EXPECT_FALSE(InstallerInitializeStreaming(m_folder.Path("missing.mfil")));
    EXPECT_FALSE(InstallerIsStreaming());
    fs::create_directories(m_folder.Path("folder.mfil"));
    EXPECT_FALSE(InstallerInitializeStreaming(m_folder.Path("folder.mfil")));
    EXPECT_FALSE(InstallerIsStreaming());
    // A plain file that is no manifest: the flag is set, the start fails.
    ASSERT_TRUE(WriteFile(m_folder.Path("broken.mfil"), "not a manifest\n"));
    EXPECT_FALSE(InstallerInitializeStreaming(m_folder.Path("broken.mfil")));
    EXPECT_TRUE(InstallerIsStreaming());
    EXPECT_FALSE(IsStreamingInitialized());
    InstallerSetStreaming(false);
}

// --- streaming and the downloader from the tomes folder ------------------------------------

TEST_F(StartupTest, StreamingAndTheDownloaderStartFromTheTomesFolderAndStopAtShutdown)
{
    for (const char* program : {"mktorrent"})
        if (!Tarvolin::Test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    Tarvolin::Test::NginxServer nginx;
    LayerTest::GameTree tree;
    if (!nginx.Start(tree.WwwRoot()))
        GTEST_SKIP() << "nginx is needed";
    ASSERT_TRUE(tree.Write({{"Data/Streamed.bin", 3 * LayerTest::B + 100, 0, 0, 0, false, 5}},
                           {{"loopback", nginx.Url("/")}}));
    const std::string tomes = tree.DataFolder() + "/";
    fs::create_directories(tomes + "Installer.app");
    ASSERT_TRUE(XMLTest::WriteArchive(tomes + "ovn-final.KVR", Tables(""), true));
    // The torrent: the streamed files (its name folder is the manifest's
    // "Data"), tracked by nobody here (a closed port), so that the session
    // runs until it is stopped. The port is held refusing for the test's
    // life, so that no other program can take it meanwhile.
    const std::string torrent = tomes + "Installer.tor";
    const Tarvolin::Test::RefusingPort noTracker;
    const auto made = Tarvolin::Test::RunProgram(
        {"mktorrent", "-l", "15", "-a", noTracker.Url("/announce"), "-o", torrent, tree.Source("Data")},
        {.input = "", .withStandardError = true});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The installer's key for streamed torrents: pieces aligned on the
    // streaming layer's blocks.
    const std::string python = Tarvolin::Downloader::TestHelp::LibtorrentPython();
    if (python.empty())
        GTEST_SKIP() << "python3-libtorrent is needed";
    ASSERT_TRUE(Tarvolin::Downloader::TestHelp::SetTopLevelKeys(python, torrent, "", {{"alignment length", 16384}}));

    char working[4096];
    ASSERT_NE(getcwd(working, sizeof working), nullptr);
    ASSERT_TRUE(Startup(tomes + "Installer.app"));
    // Started with absolute paths: only start-up's own root folder change.
    EXPECT_TRUE(IsStreamingInitialized());
    EXPECT_TRUE(InstallerStartupStartedStreaming());
    EXPECT_FALSE(InstallerIsStreaming()); // no game's data is streamed
    EXPECT_EQ(LayerTest::ReadThroughStack(tomes + "Data/Streamed.bin"), tree.Bytes("Data/Streamed.bin"));

    DownloadSessionHandle* handle = InstallerDownloadSession();
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(InstallerDownloaderFinishedEvent(), nullptr);
    EXPECT_TRUE(CTQBitTorrent::IsSessionIdle(handle));
    EXPECT_EQ(handle->config.m_destination, tomes);

    // The preloading pass starts it; a second resume of a running session
    // only resumes.
    InstallerResumeDownload();
    EXPECT_EQ(InstallerDownloadSession(), handle);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CTQBitTorrent::IsSessionIdle(handle) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(CTQBitTorrent::IsSessionIdle(handle));
    InstallerPauseDownload();
    InstallerResumeDownload();
    EXPECT_EQ(InstallerDownloadSession(), handle);

    // The shutdown stops what start-up started although no game's data was
    // streamed.
    InstallerShutdown();
    EXPECT_EQ(InstallerDownloadSession(), nullptr);
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(CTQBitTorrent::IsInitialized());
    EXPECT_FALSE(CTQBitTorrent::GetManager().IsWorkerAlive());
    EXPECT_EQ(InstallerDownloaderFinishedEvent(), nullptr);
    InstallerDeleteAtExit();
}

// --- other bootstrap folders ----------------------------------------------------------------

TEST(BootstrapSiblings, OnlyOtherBootstrapFoldersGoNeverThroughALinkNorOneInUse)
{
    Tarvolin::Test::TempFolder folder("tarvolin-siblings-");
    const std::string parent = folder.Path("launcher");
    const std::string prefix = parent + "/Tarvolin Installer Bootstrap - ";
    const std::string own = prefix + "Running";
    for (const std::string& made : {own + "/Installer.app", prefix + "Old/Data/Deep", prefix + "Busy/bin",
                                    parent + "/Old Tarvolin Installer Bootstrap - Middle", folder.Path("outside")})
        fs::create_directories(made);
    ASSERT_TRUE(WriteFile(prefix + "Old/Data/Deep/a.bin", "a"));
    ASSERT_TRUE(WriteFile(prefix + "Old/Data/b.bin", "b"));
    ASSERT_TRUE(WriteFile(folder.Path("outside/kept.txt"), "kept"));
    fs::create_directory_symlink(folder.Path("outside"), prefix + "Old/Data/Link");
    fs::create_directory_symlink(folder.Path("outside"), prefix + "Linked");
    ASSERT_TRUE(WriteFile(prefix + "Stray", "a file with the prefix"));
    // A program running from inside one of them keeps that folder.
    ASSERT_TRUE(Tarvolin::Test::CopyFile("/bin/sleep", prefix + "Busy/bin/sleep", 0755));
    const pid_t busy = Tarvolin::Test::StartProgram({prefix + "Busy/bin/sleep", "30"});
    ASSERT_GT(busy, 0);
    for (int i = 0; i < 200 && !Tarvolin::Process::IsPathInRunningApplication((prefix + "Busy/bin/sleep").c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<std::string> entries = CollectSiblingBootstrapEntries(SlashesToBackslashes(own + "/"));
    kill(busy, SIGKILL);
    Tarvolin::Test::WaitForExit(busy);

    // "Old": its content deepest first, the link inside as itself, then the
    // folder; the link named with the prefix as itself; the stray file.
    auto position = [&](const std::string& path) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == path)
                return static_cast<long>(i);
        return -1L;
    };
    const std::vector<std::string> expected = {prefix + "Old/Data/Deep/a.bin", prefix + "Old/Data/Deep",
                                               prefix + "Old/Data/b.bin",     prefix + "Old/Data/Link",
                                               prefix + "Old/Data",           prefix + "Old",
                                               prefix + "Linked",             prefix + "Stray"};
    std::vector<std::string> sorted = entries;
    std::vector<std::string> wanted = expected;
    std::sort(sorted.begin(), sorted.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(sorted, wanted);
    EXPECT_LT(position(prefix + "Old/Data/Deep/a.bin"), position(prefix + "Old/Data/Deep"));
    EXPECT_LT(position(prefix + "Old/Data/Deep"), position(prefix + "Old/Data"));
    EXPECT_LT(position(prefix + "Old/Data/b.bin"), position(prefix + "Old/Data"));
    EXPECT_LT(position(prefix + "Old/Data"), position(prefix + "Old"));

    // Through start-up the entries reach the delete-at-exit list, and the
    // clean-up leaves the running bootstrap, the name with the prefix in its
    // middle, the busy folder and the link's target.
    for (const std::string& entry : entries)
        InstallerDeleteOnExit(entry);
    InstallerDeleteAtExit();
    EXPECT_FALSE(fs::exists(prefix + "Old"));
    EXPECT_FALSE(fs::symlink_status(prefix + "Linked").type() != fs::file_type::not_found);
    EXPECT_FALSE(fs::exists(prefix + "Stray"));
    EXPECT_TRUE(fs::exists(own + "/Installer.app"));
    EXPECT_TRUE(fs::exists(parent + "/Old Tarvolin Installer Bootstrap - Middle"));
    EXPECT_TRUE(fs::exists(prefix + "Busy/bin/sleep"));
    EXPECT_EQ(ReadFile(folder.Path("outside/kept.txt")), "kept");

    // A bootstrap folder without the prefix cleans nothing.
    EXPECT_TRUE(CollectSiblingBootstrapEntries(parent + "/Old Tarvolin Installer Bootstrap - Middle").empty());
}

TEST_F(StartupTest, StartupQueuesTheSiblingsOfItsBootstrapFolder)
{
    const std::string parent = m_folder.Path("launcher");
    const std::string own = parent + "/Tarvolin Installer Bootstrap - Now";
    fs::create_directories(own + "/Installer.app");
    fs::create_directories(parent + "/Tarvolin Installer Bootstrap - Before/Installer.app");
    ASSERT_TRUE(XMLTest::WriteArchive(own + "/ovn-final.KVR", Tables(""), true));
    ASSERT_TRUE(Startup(own + "/Installer.app"));
    const std::vector<std::string> queued = InstallerGetDeleteOnExitList();
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(BackslashesToSlashes(queued[0]), parent + "/Tarvolin Installer Bootstrap - Before/Installer.app");
    EXPECT_EQ(BackslashesToSlashes(queued[1]), parent + "/Tarvolin Installer Bootstrap - Before");
    InstallerDeleteAtExit();
    EXPECT_FALSE(fs::exists(parent + "/Tarvolin Installer Bootstrap - Before"));
    EXPECT_TRUE(fs::exists(own + "/Installer.app"));
}

} // namespace
