// The test programs' temporary folder of their own
// (TestSupport/TestTemporaryFolder.cpp): a program whose tests leave
// anything in it fails, naming what was left; one whose tests remove what
// they made passes, a death test's child included; and either way the
// program's folder goes. The programs are this one, run again with one of
// the disabled tests below.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::MakeTestFolder;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

std::string Temporary(const std::string& name)
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/" + name;
}

// ---- run only as the children of the table below --------------------------

TEST(TemporaryFolderChild, DISABLED_LeavesAFile)
{
    ASSERT_TRUE(WriteFile(Temporary("left-behind.txt"), "x"));
}

TEST(TemporaryFolderChild, DISABLED_LeavesAPrivateFolder)
{
    const std::string folder = MakeTestFolder("left-folder-");
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(WriteFile(folder + "/inside.txt", "x"));
    // One that the test may no longer search goes too.
    ASSERT_EQ(chmod(folder.c_str(), 0), 0);
}

TEST(TemporaryFolderChild, DISABLED_LeavesASocketInTheRuntimeFolder)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    const std::string path = std::string(runtime) + "/left.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(TemporaryFolderChild, DISABLED_LeavesAFolderInTheInstallersParent)
{
    ASSERT_TRUE(std::filesystem::create_directories(Temporary("Tarvolin/Installer_0000")));
}

TEST(TemporaryFolderChild, DISABLED_RemovesWhatItMade)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    ASSERT_TRUE(WriteFile(folder.Path("file.txt"), "x"));
}

// What the installer keeps for every run: its parent folder, empty.
TEST(TemporaryFolderChild, DISABLED_LeavesTheInstallersParentEmpty)
{
    ASSERT_TRUE(std::filesystem::create_directories(Temporary("Tarvolin")));
}

// A fixture's folder, which a death test's child never removes.
class TemporaryFolderDeathChild : public ::testing::TestWithParam<const char*> {
protected:
    TempFolder m_folder{"death-fixture-"};
};

TEST_P(TemporaryFolderDeathChild, DISABLED_EndsHoldingItsFixturesFolder)
{
    ASSERT_FALSE(m_folder.Folder().empty());
    GTEST_FLAG_SET(death_test_style, GetParam());
    EXPECT_EXIT(
        {
            WriteFile(m_folder.Path("child.txt"), "x");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Styles, TemporaryFolderDeathChild, ::testing::Values("threadsafe", "fast"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- the table ----------------------------------------------------------------

std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

TEST(TestTemporaryFolder, WhatATestLeavesFailsItsProgramAndTheProgramsFolderGoes)
{
    const struct Case {
        const char* test;
        int exitCode;
        std::vector<std::string> named;  // in the failure, when it fails
    } cases[] = {
        {"TemporaryFolderChild.DISABLED_LeavesAFile", 1, {"\n  left-behind.txt\n"}},
        {"TemporaryFolderChild.DISABLED_LeavesAPrivateFolder", 1, {"\n  left-folder-"}},
        {"TemporaryFolderChild.DISABLED_LeavesASocketInTheRuntimeFolder", 1, {"\n  run/left.sock\n"}},
        {"TemporaryFolderChild.DISABLED_LeavesAFolderInTheInstallersParent", 1,
         {"\n  Tarvolin/\n", "\n  Tarvolin/Installer_0000/\n"}},
        {"TemporaryFolderChild.DISABLED_RemovesWhatItMade", 0, {}},
        {"TemporaryFolderChild.DISABLED_LeavesTheInstallersParentEmpty", 0, {}},
        {"Styles/TemporaryFolderDeathChild.DISABLED_EndsHoldingItsFixturesFolder/threadsafe", 0, {}},
        {"Styles/TemporaryFolderDeathChild.DISABLED_EndsHoldingItsFixturesFolder/fast", 0, {}},
    };
    const char* own = std::getenv("TMPDIR");
    ASSERT_NE(own, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        const std::set<std::string> before = Entries(own);
        Tarvolin::Test::ProgramOptions options;
        options.withStandardError = true;
        const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
            {Tarvolin::Test::SelfExecutable(), std::string("--gtest_filter=") + c.test,
             "--gtest_also_run_disabled_tests"},
            options);
        ASSERT_TRUE(run.started);
        EXPECT_NE(run.output.find("[       OK ] " + std::string(c.test)), std::string::npos) << run.output;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        const bool failed = run.output.find("each test removes what it made") != std::string::npos;
        EXPECT_EQ(failed, c.exitCode != 0) << run.output;
        for (const std::string& name : c.named)
            EXPECT_NE(run.output.find(name), std::string::npos) << name << " is not named in\n" << run.output;
        // The program's folder went with all it held.
        EXPECT_EQ(Entries(own), before);
    }
}

} // namespace
