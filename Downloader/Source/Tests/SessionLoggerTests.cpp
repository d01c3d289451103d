/*
 * Checks the session logger through the files it writes: which folder a log lands in, and which
 * lines pass the level and the on/off switch. A test points log channel 0 at a temporary folder,
 * opens loggers, writes, and reads the files back. The channel folder, the switch, the level and
 * the remembered folder choices belong to the process, so the fixture resets them around each
 * test. One case needs a process without remembered choices and therefore starts this executable
 * again with a single test selected.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "System/File/Path.h"
#include "System/Log.h"

namespace Tarvolin::Downloader {
namespace {

// Carries the prepared folder to the child process; while it is unset, the child test skips
// itself.
constexpr const char* k_childVariable = "TARVOLIN_LOGGER_CHILD_FOLDER";

// Channel 0 writes into a private folder for the test.
void PointLogAt(const std::string& folder)
{
    Log::SetOption(Log::kChannelDefault, Log::kOptionFolder, (folder + "/").c_str());
}

void PointLogBack()
{
    // Flushes while the channel still points at the test's folder, before the option moves it
    // elsewhere.
    Log::Flush(Log::kChannelDefault);
    char application[File::kFolderPathSize];
    if (File::GetStateFolderPath(application, sizeof application))
        Log::SetOption(Log::kChannelDefault, Log::kOptionFolder, application);
}

// Whether a log line of the file ends with the text (lines start with the time).
bool HasLine(const std::string& contents, const std::string& text)
{
    // The length check must come first: for a line shorter than the text the unsigned subtraction
    // would wrap round and compare would throw.
    for (const std::string& line : TestHelp::SplitLines(contents))
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

class SessionLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_FALSE(m_folder.Folder().empty());
        PointLogAt(m_folder.Folder());
        // A subfolder keeps its chosen name for the whole process, so a choice from an earlier
        // test would otherwise decide the paths here.
        DownloaderLogSettings::Get().ForgetFolderChoices();
    }
    void TearDown() override
    {
        DownloaderLogSettings::Get().SetEnabled(1);
        DownloaderLogSettings::Get().SetLevel(0);
        DownloaderLogSettings::Get().ForgetFolderChoices();
        // Runs before the fixture's members are destroyed, so the channel leaves the temporary
        // folder while m_folder still exists.
        PointLogBack();
    }
    std::string Contents(const std::string& name) { return Tarvolin::Test::ReadFile(m_folder.Path(name)); }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-sessionlog-"};
};

TEST_F(SessionLoggerTest, WritesLinesIntoTheChosenFolder)
{
    SessionLogger logger;
    EXPECT_EQ(logger.GetPath(), "");
    logger.Open("session", "peer.log");
    // The reported path is relative to the channel's folder.
    EXPECT_EQ(logger.GetPath(), "session/peer.log");
    logger.Write("first line");
    logger.Write(std::string("second line"));
    logger.Write(nullptr);
    const std::string contents = Contents("session/peer.log");
    // The leading space in the searched text ties the match to the start of the message, right
    // after the line's prefix.
    EXPECT_TRUE(HasLine(contents, " first line")) << contents;
    EXPECT_TRUE(HasLine(contents, " second line")) << contents;
    // Besides the core log's header, the two lines and nothing for the null text.
    std::size_t lines = 0;
    for (const std::string& line : TestHelp::SplitLines(contents))
        lines += !line.empty() && line[0] != '#' ? 1 : 0;
    EXPECT_EQ(lines, 2u) << contents;

    // The same subfolder maps to the same folder for the whole process,
    // though the folder exists now.
    SessionLogger second;
    // By now "session" exists on disk. Without the remembered choice this logger would move on to
    // "session-1" and split one run's logs over two folders.
    second.Open("session", "storageinit.log");
    EXPECT_EQ(second.GetPath(), "session/storageinit.log");
    // Without a subfolder the name stands alone.
    SessionLogger plain;
    plain.Open(nullptr, "Logs/Downloader.log");
    EXPECT_EQ(plain.GetPath(), "Logs/Downloader.log");
    // Opening again replaces the path, and an empty subfolder behaves like a null one.
    plain.Open("", "x.log");
    EXPECT_EQ(plain.GetPath(), "x.log");
}

TEST_F(SessionLoggerTest, LevelTaggedLines)
{
    SessionLogger logger;
    logger.Open(nullptr, "levels.log");
    DownloaderLogSettings::Get().SetLevel(1);
    EXPECT_EQ(DownloaderLogSettings::Get().GetLevel(), 1u);
    // A line is kept when its level is not above the current one, so 2 is dropped at level 1 and
    // kept once the level is 2. The change applies to a logger that is already open.
    logger.WriteLevel(2, "dropped");
    logger.WriteLevel(1, "kept at one");
    DownloaderLogSettings::Get().SetLevel(2);
    logger.WriteLevel(2, std::string("kept at two"));
    logger.WriteLevel(2, nullptr);
    const std::string contents = Contents("levels.log");
    EXPECT_TRUE(HasLine(contents, " kept at one (L:1)")) << contents;
    EXPECT_TRUE(HasLine(contents, " kept at two (L:2)")) << contents;
    // Searches the whole text, so the line would be found with or without its level tag.
    EXPECT_EQ(contents.find("dropped"), std::string::npos);
}

TEST_F(SessionLoggerTest, SilentWhileLoggingIsOff)
{
    DownloaderLogSettings::Get().SetEnabled(0);
    SessionLogger opened;
    EXPECT_FALSE(opened.IsOn());     // never opened
    // Opening while logging is off leaves the logger unopened; switching logging on later does not
    // revive it.
    opened.Open("quiet", "peer.log");
    EXPECT_EQ(opened.GetPath(), "");
    DownloaderLogSettings::Get().SetEnabled(1);
    EXPECT_FALSE(opened.IsOn());
    opened.Write("never written");   // opened while logging was off
    SessionLogger on;
    on.Open(nullptr, "on.log");
    EXPECT_TRUE(on.IsOn());
    // For a logger opened while logging was on, the switch counts at each write: off silences it,
    // and on resumes it without a new Open.
    DownloaderLogSettings::Get().SetEnabled(0);
    EXPECT_FALSE(on.IsOn());
    on.Write("not while off");
    DownloaderLogSettings::Get().SetEnabled(1);
    EXPECT_TRUE(on.IsOn());
    on.Write("written");
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_folder.Path("quiet/peer.log")), "");
    struct stat info;
    // The refused Open must not even have created the subfolder.
    EXPECT_NE(::stat(m_folder.Path("quiet").c_str(), &info), 0);
    const std::string contents = Contents("on.log");
    EXPECT_EQ(contents.find("not while off"), std::string::npos);
    EXPECT_TRUE(HasLine(contents, " written"));
}

// Runs in a fresh process (started by the test below) whose log folder
// already holds "x/".
TEST(SessionLoggerChild, ChoosesTheFirstFreeFolder)
{
    const char* folder = std::getenv(k_childVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "runs in a fresh process, started by SessionLoggerProcess.FolderOfAnEarlierRunIsLeftAlone";
    PointLogAt(folder);
    SessionLogger logger;
    logger.Open("x", "peer.log");
    EXPECT_EQ(logger.GetPath(), "x-1/peer.log");
    logger.Write("from the second run");
    SessionLogger again;
    // "x-1" exists by now, yet the second logger joins it instead of taking "x-2", because the
    // process remembers its choice.
    again.Open("x", "other.log");
    EXPECT_EQ(again.GetPath(), "x-1/other.log");
    PointLogBack();
}

TEST(SessionLoggerProcess, FolderOfAnEarlierRunIsLeftAlone)
{
    Tarvolin::Test::TempFolder folder("tarvolin-logrun-");
    ASSERT_FALSE(folder.Folder().empty());
    // This folder and its file stand for what a previous run left behind.
    ASSERT_EQ(::mkdir(folder.Path("x").c_str(), 0700), 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder.Path("x/peer.log"), "earlier run\n"));
    ::setenv(k_childVariable, folder.Folder().c_str(), 1);
    const auto run = Tarvolin::Test::RunProgram(
        {Tarvolin::Test::SelfExecutable(), "--gtest_filter=SessionLoggerChild.ChoosesTheFirstFreeFolder"},
        {.input = "", .withStandardError = true});
    ::unsetenv(k_childVariable);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The exit code is not enough, since a skipped test also ends with 0; the count of one passed
    // test shows that the child really ran.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(Tarvolin::Test::ReadFile(folder.Path("x/peer.log")), "earlier run\n");
    EXPECT_TRUE(HasLine(Tarvolin::Test::ReadFile(folder.Path("x-1/peer.log")), " from the second run"));
}

TEST_F(SessionLoggerTest, TakesTheLastCandidateWhenAllExist)
{
    ASSERT_EQ(::mkdir(m_folder.Path("busy").c_str(), 0700), 0);
    // With plain "busy" this fills 999 names, up to "busy-998", so the search finds nothing free
    // and settles for the last one although it exists.
    for (int n = 1; n <= 998; ++n)
        ASSERT_EQ(::mkdir(m_folder.Path("busy-" + std::to_string(n)).c_str(), 0700), 0);
    SessionLogger logger;
    logger.Open("busy", "peer.log");
    EXPECT_EQ(logger.GetPath(), "busy-998/peer.log");
    // The choice holds for the process; a new choice finds the gap.
    ASSERT_EQ(::rmdir(m_folder.Path("busy-500").c_str()), 0);
    logger.Open("busy", "peer.log");
    EXPECT_EQ(logger.GetPath(), "busy-998/peer.log");
    // Only forgetting the choice starts a new search, which passes "busy" and "busy-1" to
    // "busy-499" and stops at the removed "busy-500".
    DownloaderLogSettings::Get().ForgetFolderChoices();
    logger.Open("busy", "peer.log");
    EXPECT_EQ(logger.GetPath(), "busy-500/peer.log");
}

} // namespace
} // namespace Tarvolin::Downloader
