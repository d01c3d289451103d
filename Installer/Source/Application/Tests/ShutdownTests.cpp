// The end of a run: the delete-at-exit list cleaned up in its order (a
// folder queued before its content stays, links go as themselves and never
// lead the clean-up elsewhere), the temporary data folder queued and gone,
// the shutdown's steps (read-ahead cache, error texts, the engine and the
// beacon under the streaming flag, the streaming layer stopped whoever
// started it, the registry saved), and the launch-on-shutdown target: this
// test program itself, started under a name full of shell characters,
// records the command line it got.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Application/InstallerShutdown.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Shared/ProgressBeacon/ProgressBeacon.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"
#include "Installer/Source/FileOperations/Tests/WindowsFeatureTestSupport.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/ErrorState.h"
#include "System/File/Filestack_Streaming/PrereadCache.h"
#include "System/File/Filestack_Streaming/Tests/LayerTestSupport.h"

namespace fs = std::filesystem;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

namespace {

// Started with this variable naming a file, the program writes its command
// line there (NUL after each argument) and ends before any test runs.
constexpr const char* k_launchRecord = "TARVOLIN_SHUTDOWN_LAUNCH_RECORD";

[[maybe_unused]] const bool s_launchHelper = [] {
    const char* record = getenv(k_launchRecord);
    if (record == nullptr || record[0] == '\0')
        return false;
    const std::string commandLine = ReadFile("/proc/self/cmdline");
    const std::string part = std::string(record) + ".part";
    if (WriteFile(part, commandLine))
        rename(part.c_str(), record);
    _exit(0);
}();

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ShutdownTest : public EngineTest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        m_tmpdir.emplace();
        m_tmpdir->Set("TMPDIR", m_temporaryItems.Folder());
        ForgetInstallerTempFolder();
        InstallerLocalization.Set("CouldntOpenFile%s", "Couldn't open %s.");
        InstallerLocalization.Set("UnableToLoadData", "Unable to load data");
        InstallerLocalization.Set("OK", "OK");
        InstallerClearLaunchOnShutdown();
        InstallerSetStreaming(false);
    }
    void TearDown() override
    {
        unsetenv(k_launchRecord);
        InstallerDeleteAtExit();
        InstallerClearLaunchOnShutdown();
        InstallerSetStreaming(false);
        ForgetInstallerTempFolder();
        Tarvolin::ErrorState::EnableTexts(true);
        m_tmpdir.reset();
        EngineFixture::TearDown();
    }

    TempFolder m_temporaryItems{"tarvolin-tmpdir-"};
    TempFolder m_folder{"tarvolin-exit-"};
    std::optional<Tarvolin::Test::ScopedEnvironment> m_tmpdir;
};

// --- the delete-at-exit list --------------------------------------------------------------

TEST_F(ShutdownTest, TheListGoesFilesFirstThenFoldersInListOrder)
{
    // Outside the tree: a folder with a file, reached through links.
    const std::string outside = m_folder.Path("outside");
    fs::create_directories(outside);
    ASSERT_TRUE(WriteFile(outside + "/keep.txt", "keep"));

    const std::string tree = m_folder.Path("tree");
    fs::create_directories(tree + "/a/b");
    fs::create_directories(tree + "/late/inner");
    fs::create_directories(tree + "/empty");
    ASSERT_TRUE(WriteFile(tree + "/a/b/one.txt", "1"));
    ASSERT_TRUE(WriteFile(tree + "/a/two.txt", "2"));
    ASSERT_TRUE(WriteFile(tree + "/late/inner/three.txt", "3"));
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/a/to-file").c_str()), 0);
    ASSERT_EQ(symlink((tree + "/nowhere").c_str(), (tree + "/a/dangling").c_str()), 0);

    const std::vector<std::string> queued = {
        // In order, the file in back-slash notation.
        SlashesToBackslashes(tree + "/a/b/one.txt"), tree + "/a/b", tree + "/a/two.txt",
        tree + "/a/to-folder", tree + "/a/to-file", tree + "/a/dangling", tree + "/a",
        // Out of order: the folders before their content.
        tree + "/late", tree + "/late/inner", tree + "/late/inner/three.txt",
        // Neither there nor anything: skipped.
        tree + "/never-there", "",
        tree + "/empty"};
    for (const std::string& path : queued)
        EXPECT_EQ(InstallerDeleteOnExit(path), Result());
    EXPECT_EQ(InstallerGetDeleteOnExitList(), queued);

    InstallerDeleteAtExit();
    EXPECT_TRUE(InstallerGetDeleteOnExitList().empty());
    EXPECT_FALSE(Exists(tree + "/a"));
    EXPECT_FALSE(Exists(tree + "/empty"));
    // The folder queued before its content was not empty at its turn and
    // stays; its content went (the files in the first pass, so "inner" was
    // empty at its own turn).
    EXPECT_TRUE(fs::is_directory(tree + "/late"));
    EXPECT_FALSE(Exists(tree + "/late/inner"));
    // The links went as themselves; what they lead to stays.
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
}

TEST_F(ShutdownTest, AQueuedTreeNeverFollowsALink)
{
    const std::string outside = m_folder.Path("outside");
    fs::create_directories(outside + "/deep");
    ASSERT_TRUE(WriteFile(outside + "/deep/keep.txt", "keep"));
    const std::string tree = m_folder.Path("tree");
    fs::create_directories(tree + "/sub/subsub");
    ASSERT_TRUE(WriteFile(tree + "/sub/subsub/x", "x"));
    ASSERT_TRUE(WriteFile(tree + "/top", "t"));
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);

    InstallerDeleteTreeOnExit(SlashesToBackslashes(tree) + "\\");
    const std::vector<std::string> list = InstallerGetDeleteOnExitList();
    auto position = [&list](const std::string& path) {
        return std::find(list.begin(), list.end(), path) - list.begin();
    };
    ASSERT_EQ(list.size(), 6u) << ::testing::PrintToString(list);
    EXPECT_EQ(list.back(), tree);
    EXPECT_LT(position(tree + "/sub/subsub/x"), position(tree + "/sub/subsub"));
    EXPECT_LT(position(tree + "/sub/subsub"), position(tree + "/sub"));
    EXPECT_LT(position(tree + "/sub/link"), position(tree + "/sub"));
    EXPECT_LT(position(tree + "/top"), position(tree));
    for (const std::string& path : list)
        EXPECT_EQ(path.find(outside), std::string::npos) << path;

    // A link given as the tree itself, or a file, queues nothing.
    const std::string linkToTree = m_folder.Path("link-to-outside");
    ASSERT_EQ(symlink(outside.c_str(), linkToTree.c_str()), 0);
    InstallerDeleteTreeOnExit(linkToTree);
    InstallerDeleteTreeOnExit(tree + "/top");
    EXPECT_EQ(InstallerGetDeleteOnExitList().size(), 6u);

    InstallerDeleteAtExit();
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadFile(outside + "/deep/keep.txt"), "keep");
}

// --- the shutdown sequence -------------------------------------------------------------------

TEST_F(ShutdownTest, TheTemporaryFolderGoesAndTheRunsValuesAreSaved)
{
    const std::string outside = m_folder.Path("outside");
    fs::create_directories(outside);
    ASSERT_TRUE(WriteFile(outside + "/keep.txt", "keep"));
    const std::string temporary = StripTrailingChar(BackslashesToSlashes(GetInstallerTempFolder()), '/');
    ASSERT_FALSE(temporary.empty());
    fs::create_directories(temporary + "/Audio/Deeper");
    ASSERT_TRUE(WriteFile(temporary + "/InstallerFileList.xml", "<list/>"));
    ASSERT_TRUE(WriteFile(temporary + "/Audio/Deeper/Done.wav", "RIFF"));
    ASSERT_EQ(symlink(outside.c_str(), (temporary + "/Audio/link").c_str()), 0);
    // A bootstrap folder start-up queued, content first.
    const std::string sibling = m_folder.Path("Tarvolin Installer Bootstrap - 1");
    fs::create_directories(sibling);
    ASSERT_TRUE(WriteFile(sibling + "/InstallerLauncher", "x"));
    InstallerDeleteTreeOnExit(sibling);

    ASSERT_TRUE(PrereadCache::Create(65536, 134217728));
    ASSERT_TRUE(TRegSaveValue("ShutdownSave", "Runs", 1, 3));
    ::InstallerEngine.GetOperationList().Add(new EngineTest::ScriptedOperation("kept", &m_calls));

    InstallerWillTerminate();

    EXPECT_FALSE(PrereadCache::IsRunning());
    EXPECT_FALSE(Exists(temporary));
    EXPECT_FALSE(Exists(sibling));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(InstallerGetDeleteOnExitList().empty());
    // The registry's changes reached its preference file.
    const std::string preferences = WindowsFeatureTest::PreferenceFile("ShutdownSave", 1);
    EXPECT_NE(ReadFile(preferences).find("Runs"), std::string::npos) << preferences;
    // Error texts are no longer recorded.
    Tarvolin::ErrorState::SetTexts(nullptr);
    Tarvolin::ErrorState::AddText(1, "after the shutdown", 1);
    EXPECT_EQ(Tarvolin::ErrorState::GetTexts(), nullptr);
    // Without a game streamed, the engine and the beacon are left alone.
    EXPECT_EQ(::InstallerEngine.GetOperationList().GetCount(), 1u);
    EXPECT_FALSE(IsTrackerStatsDisabled());
    EXPECT_EQ(m_application.sheets, 0);
}

TEST_F(ShutdownTest, ValuesThatCannotBeSavedAreShownAndTheRunIsIncomplete)
{
    InstallerLocalization.Set("ErrorWriting%s", "Error writing %s.");
    InstallerLocalization.Set("ContactTechSupport", "Contact support.");
    InstallerLocalization.Set("Installer", "Installer");
    ::InstallerEngine.Reset("");
    ASSERT_TRUE(TRegSaveValue("ShutdownBlocked", "Runs", 1, 3));
    // A folder where the preference file must go.
    const std::string preferences = WindowsFeatureTest::PreferenceFile("ShutdownBlocked", 1);
    fs::create_directories(preferences);

    InstallerWillTerminate();

    EXPECT_TRUE(::InstallerEngine.IsIncomplete());
    ASSERT_EQ(m_application.sheets, 1);
    EXPECT_EQ(m_application.lastSheetTitle, "Installer");
    ASSERT_EQ(m_application.lastSheetResults.size(), 1u);
    EXPECT_EQ(m_application.lastSheetResults[0],
              Result(Result::ERROR, "Error writing " + preferences + ". Contact support. (TRegSaveChanges)"));
    fs::remove_all(preferences);
    EXPECT_TRUE(TRegSaveChanges()); // the values were kept for a later save
    ::InstallerEngine.Reset("");
}

TEST_F(ShutdownTest, AStreamedGameEmptiesTheEngineAndSwitchesTheBeaconOff)
{
    InstallerSetStreaming(true);
    ::InstallerEngine.GetOperationList().Add(new EngineTest::ScriptedOperation("dropped", &m_calls));
    ::InstallerState.SetString(InstallerState::k_installPath, "\\Games\\Somewhere\\");
    InstallerShutdown();
    EXPECT_TRUE(::InstallerEngine.GetOperationList().IsEmpty());
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_installPath), "");
    EXPECT_TRUE(IsTrackerStatsDisabled());
}

// The streaming layer is stopped with or without the flag of a streamed
// game.
TEST_F(ShutdownTest, StreamingIsStoppedWhoeverStartedIt)
{
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        LayerTest::GameTree tree;
        // Nothing answers there: a port held bound and never listening.
        const Tarvolin::Test::RefusingPort dead;
        ASSERT_TRUE(tree.Write({{"Data/A.bin", LayerTest::B, 0, 0, 0, false, 1}}, {{"dead", dead.Url("/")}}));
        ASSERT_TRUE(InitializeStreaming(tree.ManifestPath().c_str(), tree.DataFolder().c_str()));
        InstallerSetStartupStartedStreaming(!flag);
        InstallerSetStreaming(flag);
        InstallerShutdown();
        EXPECT_FALSE(IsStreamingInitialized());
        EXPECT_FALSE(InstallerStartupStartedStreaming());
        StopStreamingCompletely();
        Tarvolin::ErrorState::EnableTexts(true);
    }
}

// --- launch on shutdown -------------------------------------------------------------------

TEST_F(ShutdownTest, TheLaunchTargetRunsWithoutAShell)
{
    const std::string self = Tarvolin::Test::SelfExecutable();
    ASSERT_FALSE(self.empty());
    const std::string marker = m_folder.Path("injected");
    const std::string target = m_folder.Path("Post Launch; touch injected $(touch injected)");
    ASSERT_EQ(symlink(self.c_str(), target.c_str()), 0);
    const std::string record = m_folder.Path("record");
    setenv(k_launchRecord, record.c_str(), 1);
    // The script names it in back-slash notation; a later call wins.
    InstallerSetLaunchOnShutdown(SlashesToBackslashes(m_folder.Path("earlier")));
    InstallerSetLaunchOnShutdown(SlashesToBackslashes(target));
    EXPECT_EQ(InstallerGetLaunchOnShutdown(), target);

    const fs::path previous = fs::current_path();
    fs::current_path(m_folder.Folder());
    InstallerShutdown();
    fs::current_path(previous);
    unsetenv(k_launchRecord);

    for (int i = 0; i < 2000 && !Exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Exists(record)) << "the target did not run";
    EXPECT_EQ(ReadFile(record), target + std::string(1, '\0'));
    EXPECT_FALSE(Exists(marker));
    EXPECT_EQ(m_application.sheets, 0);
    EXPECT_EQ(InstallerGetLaunchOnShutdown(), ""); // opened once
}

TEST_F(ShutdownTest, ATargetThatCannotBeOpenedIsReportedAndTheShutdownGoesOn)
{
    const std::string missing = m_folder.Path("Missing Program");
    InstallerSetLaunchOnShutdown(missing);
    ASSERT_TRUE(TRegSaveValue("ShutdownAfterLaunch", "Runs", 1, 1));
    InstallerWillTerminate();
    ASSERT_EQ(m_application.sheets, 1);
    EXPECT_EQ(m_application.lastSheetTitle, "Unable to load data");
    ASSERT_EQ(m_application.lastSheetResults.size(), 1u);
    EXPECT_EQ(m_application.lastSheetResults[0].GetSeverity(), Result::ERROR);
    EXPECT_EQ(m_application.lastSheetResults[0].GetMessage(), "Couldn't open " + missing + ".");
    // The steps after it ran.
    EXPECT_NE(ReadFile(WindowsFeatureTest::PreferenceFile("ShutdownAfterLaunch", 1)).find("Runs"),
              std::string::npos);
}

} // namespace
