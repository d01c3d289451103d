// Whole-file reads of the test support and the stop of a background
// program when reads fail: on a busy machine processes end all the time, and
// a file of /proc/<pid> whose process ends between its open and its read
// answers the read with ESRCH. A stop looks at every process's
// /proc/<pid>/stat, and it runs in destructors, where anything thrown ends
// the test program.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/FaultShim.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::ReadBytes;
using Tarvolin::Test::ReadFile;

// Fails every read of a "/proc/<digits>/stat" file with ESRCH, as the
// system does for a process that ended after the file was opened.
int FailProcessStatReads(const char* path)
{
    const char* rest = path;
    if (std::strncmp(rest, "/proc/", 6) != 0)
        return 0;
    rest += 6;
    const char* digits = rest;
    while (*rest >= '0' && *rest <= '9')
        ++rest;
    return rest != digits && std::strcmp(rest, "/stat") == 0 ? ESRCH : 0;
}

class FailingProcessStatReads {
public:
    FailingProcessStatReads() { FaultShim::SetReadHook(&FailProcessStatReads); }
    ~FailingProcessStatReads() { FaultShim::SetReadHook(nullptr); }
    FailingProcessStatReads(const FailingProcessStatReads&) = delete;
    FailingProcessStatReads& operator=(const FailingProcessStatReads&) = delete;
};

// A read that fails is a file that cannot be read: false (the contents as
// they were), "" and no bytes, never an exception. A file that says it is
// empty (as those of /proc do) is read to its end.
TEST(WholeFileReads, FailedReadsAnswerNothingAndThrowNothing)
{
    Tarvolin::Test::TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    const std::string file = folder.Path("file.bin");
    const std::string bytes("one\0two\nthree", 13);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(file, bytes));

    struct Case {
        const char* what;
        std::string path;
    } failing[] = {
        {"a folder (EISDIR)", folder.Folder()},
        {"a missing file", folder.Path("missing")},
    };
    for (const Case& c : failing) {
        std::string contents = "kept";
        bool answer = true;
        EXPECT_NO_THROW(answer = ReadFile(c.path, &contents)) << c.what;
        EXPECT_FALSE(answer) << c.what;
        EXPECT_EQ(contents, "kept") << c.what;
        std::string whole = "x";
        EXPECT_NO_THROW(whole = ReadFile(c.path)) << c.what;
        EXPECT_EQ(whole, "") << c.what;
        std::vector<uint8_t> raw{1};
        EXPECT_NO_THROW(raw = ReadBytes(c.path)) << c.what;
        EXPECT_TRUE(raw.empty()) << c.what;
    }

    EXPECT_EQ(ReadFile(file), bytes);
    EXPECT_EQ(ReadBytes(file), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    const std::string own = ReadFile("/proc/self/stat");
    EXPECT_NE(own.find(") "), std::string::npos) << own;

    // The read of a process's stat file that ended meanwhile.
    const std::string stat = "/proc/" + std::to_string(getpid()) + "/stat";
    FailingProcessStatReads faults;
    std::string contents = "kept";
    bool answer = true;
    EXPECT_NO_THROW(answer = ReadFile(stat, &contents));
    EXPECT_FALSE(answer);
    EXPECT_EQ(contents, "kept");
}

// A program's stop, and the look at its group, while the stat files of
// processes fail their reads: the failed ones count as ended, and the stop
// ends the program (SIGKILL after SIGTERM), reaps it and returns normally.
TEST(BackgroundProgramStop, ProcessesEndingDuringTheLookDoNotEndTheStop)
{
    Tarvolin::Test::TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    BackgroundProgram program;
    ASSERT_TRUE(program.Start({"sleep", "600"}, folder.Path("output.txt")));
    const pid_t pid = program.Pid();
    ASSERT_TRUE(program.Running());
    ASSERT_TRUE(Tarvolin::Test::GroupHasLiveMembers(pid));
    {
        FailingProcessStatReads faults;
        bool live = true;
        EXPECT_NO_THROW(live = Tarvolin::Test::GroupHasLiveMembers(pid));
        EXPECT_FALSE(live);
        EXPECT_NO_THROW(program.Stop());
    }
    EXPECT_EQ(program.Pid(), -1);
    EXPECT_FALSE(program.Running());
}

} // namespace
