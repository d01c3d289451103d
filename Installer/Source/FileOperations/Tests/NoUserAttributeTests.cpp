// An install onto a file system that keeps no user extended attributes (a
// ramfs, mounted in a private mount namespace that the test starts this
// program in): every data fork is written, and the Finder information and
// resource forks that cannot be kept are MESSAGEs in the install log, never
// warnings or errors.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"

namespace {

using Tarvolin::Test::RunProgram;

// The tests here run in two processes. NoUserAttributes.OnARamfs sets this variable and starts the
// same executable again under unshare, filtered to the NoUserAttributesChild tests; the variable
// passes to the child through the environment. There the fixture mounts a ramfs over its own
// folder, and the tests check single calls and then a whole install. In an ordinary run of the
// program the variable is unset, so the fixture's tests skip themselves, and the parent test
// judges the child by its output and exit code.
constexpr const char* k_childVariable = "TARVOLIN_NO_USER_ATTRIBUTES_CHILD";

class NoUserAttributesChild : public RepackTargetTest::ScriptFixture {
protected:
    void SetUp() override
    {
        if (std::getenv(k_childVariable) == nullptr)
            GTEST_SKIP() << "runs in a private mount namespace, started by NoUserAttributes.OnARamfs";
        // Runs only when the variable is set; TearDown tests the same variable, so the base
        // fixture is never torn down without having been set up.
        ScriptFixture::SetUp();
        // Mounted over the fixture's own folder, so every path made from m_folder from here on
        // lies on the ramfs.
        if (::mount("ramfs", m_folder.Folder().c_str(), "ramfs", 0, "mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
        m_mounted = true;
        const std::string probe = m_folder.Path("probe");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(probe, ""));
        // Proves the premise before a test relies on it: if this file system did keep user
        // attributes, the tests would fail here and not at a puzzling later check.
        ASSERT_NE(::setxattr(probe.c_str(), "user.probe", "x", 1, 0), 0);
        ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
        ::unlink(probe.c_str());
    }
    void TearDown() override
    {
        // gtest calls TearDown after a skip or fatal failure in SetUp too, so only a mount that
        // succeeded is undone. It goes before the base TearDown, and MNT_DETACH lets it succeed
        // even while something in the folder is still open.
        if (m_mounted)
            ::umount2(m_folder.Folder().c_str(), MNT_DETACH);
        if (std::getenv(k_childVariable) != nullptr)
            ScriptFixture::TearDown();
    }
    bool m_mounted = false;
};

TEST_F(NoUserAttributesChild, InstallerFileAnswersMessages)
{
    const std::string path = m_folder.Path("plain.bin");
    InstallerFile file;
    ASSERT_TRUE(file.Create(path.c_str()).IsSuccess());
    ASSERT_TRUE(file.Overwrite(0, 4, "data").IsSuccess());
    const TypeAndCreator codes(TypeAndCreator::PackCode("TEXT"), TypeAndCreator::PackCode("ttxt"));
    EXPECT_EQ(file.SetTypeAndCreator(&codes),
              Result(Result::MESSAGE, "<FinderInfoOf" + path + "NotKept> (InstallerFile::SetTypeAndCreator)"));
    EXPECT_EQ(file.SetFinderFlags(0x100),
              Result(Result::MESSAGE, "<FinderInfoOf" + path + "NotKept> (InstallerFile::SetFinderFlags)"));
    // Lost Finder information was already reported by the two setters, so closing the data fork is
    // a plain success.
    EXPECT_TRUE(file.Close().IsSuccess());
    // The fork reads as empty; what is written to it cannot be kept.
    ASSERT_TRUE(file.OpenRF(path.c_str()).IsSuccess());
    // Starts at 1 so that the 0 expected below must have been written by GetFileSize.
    uint32_t size = 1;
    ASSERT_TRUE(file.GetFileSize(&size).IsSuccess());
    EXPECT_EQ(size, 0u);
    // The write itself succeeds; the loss shows only in the result of Close, so a caller that
    // drops that result misses it.
    ASSERT_TRUE(file.Overwrite(0, 5, "forks").IsSuccess());
    EXPECT_EQ(file.Close(), Result(Result::MESSAGE, "<ResourceForkOf" + path + "NotKept> (InstallerFile::Close)"));
    EXPECT_EQ(Tarvolin::Test::ReadFile(path), "data");
}

TEST_F(NoUserAttributesChild, AnInstallWritesEveryDataForkAndLogsMessages)
{
    ASSERT_EQ(Load("<target location='user'><pass>"
                   "<repack_into type='file'>"
                   "<log message='Readme.txt' content='readme' options='type_and_creator/TEXTttxt'/>"
                   "</repack_into>"
                   "<repack_into type='fork'>"
                   "<log message='Tool' source='DF.Tool' content='tool data'/>"
                   "<log message='Tool' source='RF.Tool' content='tool resources'/>"
                   "</repack_into>"
                   "<repack_into type='kvr' container='pack.KVR' options='type_and_creator/O!kvOvn!'>"
                   "<log message='inside.txt' content='member'/>"
                   "</repack_into>"
                   "</pass></target>"),
              Result());
    ASSERT_TRUE(Install()) << Messages();
    // Warnings and errors only reach the result list: there are none.
    EXPECT_TRUE(m_errors.empty()) << Messages();
    EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("Readme.txt")), "readme");
    EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("Tool")), "tool data");
    const RepackTargetTest::ReadBack back = RepackTargetTest::ReadArchive(Disk("pack.KVR"), {"inside.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("inside.txt"), std::vector<uint8_t>({'m', 'e', 'm', 'b', 'e', 'r'}));
    const std::string& log = ::InstallLog.GetBody();
    // Only the middle of each message is searched for, without its angle brackets, because the log
    // body holds them escaped, as the two checks below show.
    for (const std::string& note : {"FinderInfoOf" + Disk("Readme.txt"), "ResourceForkOf" + Disk("Tool"),
                                    "FinderInfoOf" + Disk("pack.KVR")})
        EXPECT_NE(log.find(note), std::string::npos) << note << "\n" << log;
    EXPECT_EQ(log.find("&lt;Warning&gt;"), std::string::npos) << log;
    EXPECT_EQ(log.find("&lt;Error&gt;"), std::string::npos) << log;
}

TEST(NoUserAttributes, OnARamfs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    if (!Tarvolin::Test::HaveProgram("unshare"))
        GTEST_SKIP() << "unshare (util-linux) is needed";
    ::setenv(k_childVariable, "1", 1);
    const auto run = RunProgram({"unshare", "--mount", "--propagation", "private", Tarvolin::Test::SelfExecutable(),
                                 "--gtest_filter=NoUserAttributesChild.*"},
                                {.input = "", .withStandardError = true});
    ::unsetenv(k_childVariable);
    // No fixture name in the output means that unshare failed before the tests started, which is a
    // limit of the machine and not a failure.
    if (run.output.find("NoUserAttributesChild") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << run.output;
    // A skip inside the child, such as a refused mount, still exits with 0, so it is passed on as
    // a skip before the exit code is looked at.
    if (run.output.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The count guards against a filter that matches too little; it must change when a test is
    // added to or removed from NoUserAttributesChild.
    EXPECT_NE(run.output.find("[  PASSED  ] 2 tests"), std::string::npos) << run.output;
}

} // namespace
