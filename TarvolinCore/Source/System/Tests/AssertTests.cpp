// Assertions: the line on standard error and in Errors/Assert.log beside
// the application, then abort.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "System/Assert.h"

extern char** environ;

namespace {

std::string ExecutablePath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return path;
}

std::string LogPath()
{
    const std::string exe = ExecutablePath();
    return exe.substr(0, exe.rfind('/') + 1) + "Errors/Assert.log";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A marker unique to this run, so that parallel runs sharing the log do not
// confuse each other.
std::string Marker(const char* what)
{
    return std::string(what) + "_" + std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
}

// The exact line, with its time stamp as a pattern.
std::string LinePattern(const std::string& path, int line, const std::string& expression,
                        const std::string& message)
{
    const auto quote = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr)
                out += '\\';
            out += c;
        }
        return out;
    };
    return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  " + quote(path) + "\\(" +
           std::to_string(line) + "\\) : Assertion failed: " + quote(expression) + "  \"" +
           quote(message) + "\"\n";
}

TEST(AssertDeathTest, WritesTheLineToStandardErrorAndAborts)
{
    const std::string expression = Marker("x < 4");
    EXPECT_EXIT(Tarvolin::Debug::Assert(expression.c_str(), "x = 9", "C:\\src\\a.cpp", 12),
                ::testing::KilledBySignal(SIGABRT),
                "^" + LinePattern("C:/src/a.cpp", 12, expression, "x = 9") + "$");
    EXPECT_EXIT(Tarvolin::Debug::AssertExpression("ptr != nullptr", "/src/b.cpp", 7),
                ::testing::KilledBySignal(SIGABRT), LinePattern("/src/b.cpp", 7, "ptr != nullptr", ""));
}

TEST(AssertDeathTest, MacrosPassOnTrueAndStopOnFalse)
{
    int calls = 0;
    TARVOLIN_ASSERT(++calls == 1);
    TARVOLIN_ASSERT_TEXT(calls == 1, "calls = 1");
    EXPECT_EQ(calls, 1);
    EXPECT_EXIT(TARVOLIN_ASSERT_TEXT(calls == 2, "calls = 1"), ::testing::KilledBySignal(SIGABRT),
                "Assertion failed: calls == 2  \"calls = 1\"");
}

TEST(AssertDeathTest, AppendsTheSameLineToTheLogBesideTheApplication)
{
    const std::string log = LogPath();
    const std::string first = Marker("first");
    const std::string second = Marker("second");
    const time_t before = time(nullptr);
    EXPECT_EXIT(Tarvolin::Debug::Assert(first.c_str(), "n = 1", "C:\\x\\y.cpp", 1),
                ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(Tarvolin::Debug::AssertExpression(second.c_str(), "C:\\x\\y.cpp", 2),
                ::testing::KilledBySignal(SIGABRT), "");
    const std::string content = ReadFile(log);
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(content, m1, std::regex(LinePattern("C:/x/y.cpp", 1, first, "n = 1"))))
        << content;
    ASSERT_TRUE(std::regex_search(content, m2, std::regex(LinePattern("C:/x/y.cpp", 2, second, ""))));
    // The second run appended after the first; nothing was truncated.
    EXPECT_LT(m1.position(0), m2.position(0));
    // The time stamp is the current UTC time.
    struct tm stamp{};
    ASSERT_NE(strptime(m1.str(0).c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr);
    const time_t logged = timegm(&stamp);
    EXPECT_GE(logged, before - 1);
    EXPECT_LE(logged, time(nullptr) + 1);
}

// Run only as the child of the next test, from a copy of this executable.
TEST(AssertHelper, DISABLED_FailFromCopiedExecutable)
{
    TARVOLIN_ASSERT_TEXT(getenv("TARVOLIN_NEVER_SET_ASSERT") != nullptr, "copied");
}

TEST(AssertDeathTest, ReadOnlyApplicationFolderLeavesOnlyTheStandardErrorLine)
{
    char pattern[] = "/tmp/tarvolin-assert-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string copy = folder + "/app";
    {
        std::ifstream in(ExecutablePath(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const bool reallyReadOnly = access(folder.c_str(), W_OK) != 0;   // not so for root

    int err[2];
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> args{copy, "--gtest_filter=AssertHelper.DISABLED_FailFromCopiedExecutable",
                                  "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << output;
    // Exactly one report: the failed folder or log made no second failure.
    size_t reports = 0;
    for (size_t at = output.find("Assertion failed"); at != std::string::npos;
         at = output.find("Assertion failed", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << output;
    EXPECT_NE(output.find("\"copied\"\n"), std::string::npos) << output;
    struct stat st;
    if (reallyReadOnly) {
        EXPECT_NE(stat((folder + "/Errors").c_str(), &st), 0);
    }

    chmod(folder.c_str(), 0700);
    nftw(folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
         FTW_DEPTH | FTW_PHYS);
}

} // namespace
