// The preloaded fault shim (TestSupport/PreloadFaultShim.cpp) on the calls
// that make, remove and link names, in outside programs that make them as
// a program under test does (coreutils' mkdir, touch, rm, rmdir, ln, mv):
// what it counts and logs, the kill before the Nth call of a kind, a failed
// call, and a kind's own path set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class PreloadFaultShim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        for (const char* folder : {"in", "other"})
            ASSERT_TRUE(fs::create_directory(m_folder.Path(folder)));
    }

    std::string In(const std::string& name) const { return m_folder.Path("in/" + name); }
    std::string Log() const { return m_folder.Path("calls.log"); }

    // The program with the shim, counting the calls below "in" unless the
    // shim's settings say otherwise; the log's lines with the folder left
    // out.
    Tarvolin::Test::ProgramResult Run(const std::vector<std::string>& command, const std::vector<std::string>& shim,
                                      std::string* log)
    {
        fs::remove(Log());
        std::vector<std::string> arguments = {"env", "LD_PRELOAD=" + std::string(TARVOLIN_FAULT_PRELOAD),
                                              "TARVOLIN_FAULT_PATHS=" + m_folder.Path("in"),
                                              "TARVOLIN_FAULT_LOG=" + Log()};
        arguments.insert(arguments.end(), shim.begin(), shim.end());
        arguments.insert(arguments.end(), command.begin(), command.end());
        const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(arguments, {.input = {}, .withStandardError = true});
        *log = Tarvolin::Test::ReadFile(Log());
        for (size_t at; (at = log->find(m_folder.Folder() + "/")) != std::string::npos;)
            log->erase(at, m_folder.Folder().size() + 1);
        return run;
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-shim-"};
};

bool Killed(const Tarvolin::Test::ProgramResult& run)
{
    return run.started && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
}

// Each kind: the program is killed just before its Nth call of the kind, so
// the calls before it are made and logged, the Nth is logged as killed and
// not made, and nothing after it happens; a program that makes fewer ends
// as it would.
TEST_F(PreloadFaultShim, KillsBeforeTheNthCallOfEachKind)
{
    ASSERT_TRUE(Tarvolin::Test::WriteFile(In("f1"), "1"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(In("f2"), "2"));
    ASSERT_TRUE(fs::create_directory(In("d1")) && fs::create_directory(In("d2")));
    struct Case {
        std::vector<std::string> command;
        const char* kill;
        const char* log;
        std::vector<std::string> made;    // there afterwards
        std::vector<std::string> notMade; // not there afterwards
    };
    const std::vector<Case> cases = {
        {{"mkdir", In("a"), In("b"), In("c")}, "mkdir:2", "mkdir 1 in/a\nmkdir 2 in/b KILLED\n", {"a"}, {"b", "c"}},
        {{"touch", In("x"), In("y")}, "create:2", "create 1 in/x\ncreate 2 in/y KILLED\n", {"x"}, {"y"}},
        {{"rm", In("f1"), In("f2")}, "unlink:2", "unlink 1 in/f1\nunlink 2 in/f2 KILLED\n", {"f2"}, {"f1"}},
        {{"rmdir", In("d1"), In("d2")}, "unlink:2", "unlink 1 in/d1\nunlink 2 in/d2 KILLED\n", {"d2"}, {"d1"}},
        {{"mv", In("x"), In("x2")}, "rename:1", "rename 1 in/x -> in/x2 KILLED\n", {"x"}, {"x2"}},
        // Links, symbolic and hard: the new name counts, logged with what
        // it names.
        {{"ln", In("f2"), In("h1")}, "link:1", "link 1 in/h1 -> in/f2 KILLED\n", {"f2"}, {"h1"}},
        {{"ln", "-s", "anywhere", In("l1")}, "link:2", "link 1 in/l1 -> anywhere\n", {"l1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + " with the kill at " + c.kill);
        std::string log;
        const Tarvolin::Test::ProgramResult run = Run(c.command, {std::string("TARVOLIN_FAULT_KILL=") + c.kill}, &log);
        EXPECT_EQ(Killed(run), std::string(c.log).find("KILLED") != std::string::npos) << run.output;
        EXPECT_EQ(log, c.log);
        for (const std::string& name : c.made)
            EXPECT_TRUE(fs::exists(fs::symlink_status(In(name)))) << name;
        for (const std::string& name : c.notMade)
            EXPECT_FALSE(fs::exists(fs::symlink_status(In(name)))) << name;
    }
}

// A failed call is not made and fails with the errno asked for; the program
// goes on and says so.
TEST_F(PreloadFaultShim, FailsTheNthCallOfANewKindWithTheErrnoAskedFor)
{
    std::string log;
    const Tarvolin::Test::ProgramResult run =
        Run({"mkdir", In("a"), In("b"), In("c")}, {"TARVOLIN_FAULT_FAIL=mkdir:2:ENOSPC"}, &log);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
    EXPECT_EQ(log, "mkdir 1 in/a\nmkdir 2 in/b FAILED\nmkdir 3 in/c\n");
    EXPECT_TRUE(fs::is_directory(In("a")));
    EXPECT_FALSE(fs::exists(In("b")));
    EXPECT_TRUE(fs::is_directory(In("c")));
}

// A kind's own prefixes take the place of the general ones for that kind
// alone; an open that makes no file is no "create".
TEST_F(PreloadFaultShim, AKindsOwnPathSetTakesThePlaceOfTheGeneralOne)
{
    ASSERT_TRUE(Tarvolin::Test::WriteFile(In("kept"), "kept"));
    std::string log;
    Tarvolin::Test::ProgramResult run = Run({"mkdir", In("a"), m_folder.Path("other/b")},
                                            {"TARVOLIN_FAULT_PATHS_MKDIR=" + m_folder.Path("other")}, &log);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(log, "mkdir 1 other/b\n");
    run = Run({"touch", In("t"), m_folder.Path("other/t")}, {"TARVOLIN_FAULT_PATHS_MKDIR=" + m_folder.Path("other")},
              &log);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(log, "create 1 in/t\n");
    // An empty set of a kind: none of its calls count.
    run = Run({"rm", In("t")}, {"TARVOLIN_FAULT_PATHS_UNLINK="}, &log);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(log, "");
    run = Run({"cat", In("kept")}, {}, &log);
    EXPECT_EQ(run.output, "kept");
    EXPECT_EQ(log, "");
}

} // namespace
