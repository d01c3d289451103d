// Assertions: the line on standard error and in Errors/Assert.log in the
// user's state folder, then abort.
#include <gtest/gtest.h>

#include <signal.h>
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
#include "System/File/Path.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::SelfExecutable;

// The log as this process (and its death-test children) write it.
std::string LogPath()
{
    char folder[1024] = "";
    Tarvolin::File::GetStateFolderPath(folder, sizeof folder);
    return std::string(folder) + "Errors/Assert.log";
}

// A state folder of the test's own for the holder's life.
class PrivateStateFolder {
public:
    PrivateStateFolder() { m_environment.Set("XDG_STATE_HOME", m_folder.Path("state")); }
    std::string Path(const std::string& name) const { return m_folder.Path(name); }

private:
    Tarvolin::Test::TempFolder m_folder{"tarvolin-assert-state-"};
    Tarvolin::Test::ScopedEnvironment m_environment;
};

using Tarvolin::Test::ReadFile;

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

TEST(AssertDeathTest, AppendsTheSameLineToTheLogInTheUsersStateFolder)
{
    const PrivateStateFolder state;
    const std::string log = LogPath();
    ASSERT_EQ(log, state.Path("state/Tarvolin/Errors/Assert.log"));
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

TEST(AssertDiagnostic, ReportsTheAssertionLineAndGoesOn)
{
    const PrivateStateFolder state;
    const std::string expression = Marker("stored");
    ::testing::internal::CaptureStderr();
    TARVOLIN_DIAGNOSTIC(expression.c_str(), "Failed to move 'a' to 'b'.");
    Tarvolin::Debug::ReportDiagnostic(expression.c_str(), nullptr, "C:\\src\\c.cpp", 3);
    const std::string output = ::testing::internal::GetCapturedStderr();
    // Two reports, each the assertion's line, and this thread still runs.
    EXPECT_TRUE(std::regex_search(
        output, std::regex("Assertion failed: " + expression + "  \"Failed to move 'a' to 'b'\\.\"\n")))
        << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(LinePattern("C:/src/c.cpp", 3, expression, ""))))
        << output;
    const std::string log = ReadFile(LogPath());
    EXPECT_NE(log.find("Assertion failed: " + expression + "  \"Failed to move"), std::string::npos);
}

// Run only as the child of the next test.
TEST(AssertHelper, DISABLED_FailFromCopiedExecutable)
{
    TARVOLIN_ASSERT_TEXT(getenv("TARVOLIN_NEVER_SET_ASSERT") != nullptr, "copied");
}

TEST(AssertDeathTest, AStateFolderThatCannotBeMadeLeavesOnlyTheStandardErrorLine)
{
    // A state folder below a plain file can be made by nobody, root included.
    const Tarvolin::Test::TempFolder temp("tarvolin-assert-");
    ASSERT_FALSE(temp.Folder().empty());
    ASSERT_TRUE(Tarvolin::Test::WriteFile(temp.Path("file"), "not a folder\n"));

    Tarvolin::Test::ProgramOptions options;
    options.withStandardError = true;
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
        {"env", "XDG_STATE_HOME=" + temp.Path("file/state"), SelfExecutable(),
         "--gtest_filter=AssertHelper.DISABLED_FailFromCopiedExecutable", "--gtest_also_run_disabled_tests"},
        options);
    ASSERT_TRUE(run.started);
    const std::string& output = run.output;
    const int status = run.status;

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << output;
    // Exactly one report: the failed folder or log made no second failure.
    size_t reports = 0;
    for (size_t at = output.find("Assertion failed"); at != std::string::npos;
         at = output.find("Assertion failed", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << output;
    EXPECT_NE(output.find("\"copied\"\n"), std::string::npos) << output;
}

} // namespace
