// The install log's body: escaped lines, the result prefixes, Clear; its
// files beneath the install folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Installer/Source/Engine/Tests/EngineTestSupport.h"
#include "System/File/File.h"
#include "TestSupport/TestSupport.h"

using namespace EngineTest;

namespace {

class InstallLogTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        InstallerLocalization.Set("Warning", "Attention");
        InstallerLocalization.Set("Error", "Failure");
    }
};

TEST_F(InstallLogTest, ResultsAreAddedWithTheirPrefixesAndEscaped)
{
    const struct {
        Result result;
        const char* line; // null: nothing added
    } cases[] = {
        {Result(Result::WARNING, "size < 4 GiB & \"x\""),
         "Attention: size &lt; 4 GiB &amp; &quot;x&quot;"},
        {Result(Result::ERROR, "no <disc>"), "Failure: no &lt;disc&gt;"},
        {Result(Result::MESSAGE, "Created C:\\Game\\"), "Created C:\\Game\\"},
        {Result(Result::CANCEL, "stopped"), "stopped"},
        {Result(Result::SUCCESS, "done"), "done"},
        {Result(), nullptr},
        {Result(Result::ERROR, ""), nullptr},
        // A key inside the message is not replaced again.
        {Result(Result::WARNING, "{Error}"), "Attention: {Error}"},
    };
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.GetMessage());
        ::InstallLog.AddResult(c.result);
        if (c.line != nullptr)
            expected += std::string(c.line) + "\r\n";
        EXPECT_EQ(::InstallLog.GetBody(), expected);
    }
    ::InstallLog.AddLine("Installing <Game> to /opt/game");
    expected += "Installing &lt;Game&gt; to /opt/game\r\n";
    EXPECT_EQ(::InstallLog.GetBody(), expected);
    EXPECT_FALSE(::InstallLog.IsEmpty());

    ::InstallLog.Clear();
    EXPECT_TRUE(::InstallLog.IsEmpty());
    EXPECT_EQ(::InstallLog.GetBody(), "");
}

TEST_F(InstallLogTest, AnEmptySuccessLeavesTheBodyEmpty)
{
    EXPECT_TRUE(::InstallLog.IsEmpty());
    ::InstallLog.AddResult(Result());
    EXPECT_TRUE(::InstallLog.IsEmpty());
    ::InstallLog.AddLine("");
    EXPECT_EQ(::InstallLog.GetBody(), "\r\n"); // an empty line is a line
}

} // namespace

// The log's files beneath the install folder (a no-link root while an
// install runs): a folder on the way swapped for a link after the working
// file was made is refused, and nothing lands where the link points; the
// final save replaces the log in one step, keeps its permissions and
// leaves no fresh copy beside it.
class InstallLogFilesTest : public InstallLogTest {
protected:
    void SetUp() override
    {
        InstallLogTest::SetUp();
        ASSERT_FALSE(m_disk.Folder().empty());
        std::filesystem::create_directories(m_disk.Path("Game/Logs"));
        std::filesystem::create_directories(m_disk.Path("victim"));
        ::InstallerState.AssignString(InstallerState::k_installPath, m_disk.Path("Game") + "\\");
        ASSERT_TRUE(Tarvolin::File::AddNoFollowRoot(m_disk.Path("Game").c_str()));
    }
    void TearDown() override
    {
        Tarvolin::File::RemoveNoFollowRoot(m_disk.Path("Game").c_str());
        InstallLogTest::TearDown();
    }
    Tarvolin::Test::TempFolder m_disk;
};

TEST_F(InstallLogFilesTest, AWorkingFileBehindAPlantedLinkIsNeverWritten)
{
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_disk.Path("Game/Logs/log.html.temp"), ""));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_disk.Path("victim/log.html.temp"), "the victim's"));
    std::filesystem::rename(m_disk.Path("Game/Logs"), m_disk.Path("moved"));
    std::filesystem::create_directory_symlink(m_disk.Path("victim"), m_disk.Path("Game/Logs"));
    EXPECT_FALSE(InstallLog::WriteWorkingFile(m_disk.Path("Game/Logs/log.html.temp"), "the log", 0644, true));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_disk.Path("victim/log.html.temp")), "the victim's");

    // Where no link is on the way the same call writes it.
    std::filesystem::remove(m_disk.Path("Game/Logs"));
    std::filesystem::rename(m_disk.Path("moved"), m_disk.Path("Game/Logs"));
    EXPECT_TRUE(InstallLog::WriteWorkingFile(m_disk.Path("Game/Logs/log.html.temp"), "the log", 0644, true));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_disk.Path("Game/Logs/log.html.temp")), "the log");
}

TEST_F(InstallLogFilesTest, TheFinalSaveReplacesTheLogInOneStep)
{
    const std::string log = m_disk.Path("Game/Logs/log.html");
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "over an older log" : "a first log");
        std::filesystem::remove(log);
        if (before) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(log, "older"));
            ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        }
        ::InstallLog.AddLine("Installed Game");
        const std::string fresh = log + ".0123abcd.new";
        EXPECT_EQ(::InstallLog.Save(log.c_str(), fresh).GetSeverity(), Result::SUCCESS);
        EXPECT_NE(Tarvolin::Test::ReadFile(log).find("Installed Game"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh)));
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, before ? 0640u : 0644u);
        ::InstallLog.Clear();
    }
}
