// Launching programs with argument lists, this process's arguments and the
// running-application test.
//
// The launched program is this test executable itself in a helper mode:
// started as "<exe> --tarvolin-launch-helper <output file> ...", it writes
// what GetArguments gives it (after those three) to the output file, NUL
// after each, notes whether a descriptor named by the environment is open,
// and ends before any test runs.

#include "System/Event.h"
#include "System/File/Path.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestSupport/TestSupport.h"

using namespace Tarvolin;

namespace {

// RunHelper sends this as the first argument and HelperMode compares it exactly with argument 1,
// so an ordinary test run doesn't enter the helper mode.
constexpr const char* kHelperFlag = "--tarvolin-launch-helper";
// Holds the descriptor number in decimal. It reaches the helper through the inherited environment,
// not the argument list, so the arguments under test stay undisturbed.
constexpr const char* kProbeVariable = "TARVOLIN_TEST_PROBE_FD";
// When set, the helper also writes "bundle:" and its application bundle path.
constexpr const char* kBundleVariable = "TARVOLIN_TEST_REPORT_BUNDLE";

void WriteAll(int fd, const std::string& data)
{
    // write may take fewer bytes than it was offered, so each round continues at the first byte
    // not yet taken.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs before the tests: the helper mode.
struct HelperMode {
    // The work is done in the constructor of a static object, which runs before main: the test
    // framework neither sees the helper's arguments nor starts a test in the launched process.
    HelperMode()
    {
        Process::ArgumentList arguments;
        Process::GetArguments(&arguments);
        // Three arguments are the least a helper has: the program, the flag and the output path.
        // The count is tested first because it guards the reads of arguments 1 and 2.
        if (arguments.Count() < 3 || std::strcmp(arguments[1], kHelperFlag) != 0)
            return;
        std::string out;
        // An argument can't contain NUL, so NUL as terminator keeps spaces, quotes and even empty
        // arguments apart without escaping: "a" and "b c" become a, NUL, b c, NUL.
        for (std::size_t i = 3; i < arguments.Count(); ++i) {
            out += arguments[i];
            out += '\0';
        }
        // The optional pieces follow the arguments in a fixed order, bundle before probe, and the
        // tests compare the whole list in that order.
        if (std::getenv(kBundleVariable) != nullptr) {
            char bundle[4096];
            out += "bundle:";
            out += File::GetApplicationBundlePath(bundle, sizeof bundle) ? bundle : "?";
            out += '\0';
        }
        if (const char* probe = std::getenv(kProbeVariable)) {
            const int fd = std::atoi(probe);
            // F_GETFD only reads the descriptor's flags and fails when the number isn't open. This
            // has to come before the output file is opened below: open takes the lowest free
            // number, which could be the probed one, and a closed descriptor would then look open.
            out += fcntl(fd, F_GETFD) == -1 ? "probe:closed" : "probe:open";
            out += '\0';
        }
        // Written under a temporary name, then renamed: the file appears
        // complete or not at all.
        const std::string path = arguments[2];
        // The temporary name lies in the same folder as the final one, so the rename stays within
        // one file system and replaces the name in a single step.
        const std::string temporary = path + ".part";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WriteAll(fd, out);
            close(fd);
            rename(temporary.c_str(), path.c_str());
        }
        // Leaves without returning to main and without running static destructors. The status is 0
        // even if no file could be opened; RunHelper notices that by the missing output.
        _exit(0);
    }
} s_helperMode;

using Tarvolin::Test::SelfExecutable;

// Undoes the helper's encoding. NUL ends a piece rather than separating two, so "a\0\0b\0" gives
// "a", "" and "b" with no empty piece at the end: start moves through 0, 2 and 3 and stops at 5,
// the size. A last piece without its NUL is still taken.
std::vector<std::string> SplitAtNul(const std::string& data)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        pieces.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The completion callback given to LaunchWithArguments. The context is the REvent to set, so that
// event must stay alive until the launched program has ended.
void SignalEvent(void* context)
{
    Event::Set(static_cast<REvent*>(context));
}

// Each test gets a new fixture object, hence its own folder, output path and event, and leftovers
// of one test can't satisfy another.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = Tarvolin::Test::MakeTestFolder("tarvolin-launch-");
        ASSERT_FALSE(folder.empty());
        self = SelfExecutable();
        ASSERT_FALSE(self.empty());
        output = folder + "/out";
    }
    void TearDown() override
    {
        Event::Destroy(&ended);
        Tarvolin::Test::RemoveTree(folder);
    }

    // Launches the helper with the lines after its own two arguments and
    // waits for it to end; what it received, or false when it did not run.
    bool RunHelper(const std::string& path, const std::string& lines, std::vector<std::string>* received)
    {
        // The text carries one argument per line. With lines "a\nb\n" the helper sees its program
        // name, the flag, the output path, "a" and "b", which is why it starts copying at index 3.
        const std::string text = std::string(kHelperFlag) + "\n" + output + "\n" + lines;
        // The last argument turns reuse off. This executable is already running as the test
        // itself, so with reuse no helper would be started.
        if (!Process::LaunchWithArguments(path.c_str(), text.c_str(), SignalEvent, &ended, false))
            return false;
        // The helper renames its file into place before it exits, so once its end is signalled the
        // output is either there or was never made.
        if (!Event::TimedWait(20000, &ended))
            return false;
        std::string data;
        if (!Tarvolin::Test::ReadFile(output, &data))
            return false;
        *received = SplitAtNul(data);
        // Several tests call RunHelper more than once; without this a later helper that wrote
        // nothing would seem to have succeeded with the earlier output.
        unlink(output.c_str());
        return true;
    }

    std::string folder;
    std::string self;
    std::string output;
    REvent ended;
};

TEST_F(LaunchTest, ArgumentsArriveVerbatimWithoutAShell)
{
    // A shell would create this file by running either command substitution or by obeying the
    // redirection among the arguments below. Its absence at the end shows that none of them was
    // interpreted.
    const std::string marker = folder + "/injected";
    const std::vector<std::string> arguments = {
        "two words",
        "\"double quoted\"",
        "'single quoted'",
        "semi;colon && echo no",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "> " + marker,
        "*",
        "back\\slash",
        "  padded  ",
        "\xc3\xbcnicode",
        "-psn_0_12345",  // the system's own serial argument: not passed on
        "--flag=value",
    };
    std::string lines;
    for (const std::string& a : arguments)
        lines += a + "\n";
    std::vector<std::string> received;
    ASSERT_TRUE(RunHelper(self, lines, &received));
    std::vector<std::string> expected;
    // rfind with position 0 can match only at the start, so this is a prefix test: "-psn_0_12345"
    // is left out of the expectation and "--flag=value" stays.
    for (const std::string& a : arguments)
        if (a.rfind("-psn_", 0) != 0)
            expected.push_back(a);
    EXPECT_EQ(received, expected);
    struct stat info;
    EXPECT_NE(stat(marker.c_str(), &info), 0) << "an argument was run by a shell";
}

TEST_F(LaunchTest, EmptyLinesAreSkipped)
{
    std::vector<std::string> received;
    ASSERT_TRUE(RunHelper(self, "a\n\nb\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
    // With nothing but line feeds the helper still has its three own arguments, so it enters
    // helper mode and writes an empty file, which must count as a successful run.
    ASSERT_TRUE(RunHelper(self, "\n\n\n", &received));
    EXPECT_TRUE(received.empty());
}

TEST_F(LaunchTest, BackslashesInThePathAreSeparators)
{
    std::string path = self;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    std::vector<std::string> received;
    ASSERT_TRUE(RunHelper(path, "x\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"x"}));
}

TEST_F(LaunchTest, LaunchedProgramDoesNotInheritOurDescriptors)
{
    int pipeEnds[2];
    // Both ends would survive an exec by default, so only the launch code can be what closes them
    // in the new program.
    ASSERT_EQ(pipe(pipeEnds), 0);  // deliberately without close-on-exec
    ASSERT_EQ(setenv(kProbeVariable, std::to_string(pipeEnds[1]).c_str(), 1), 0);
    std::vector<std::string> received;
    // The result is kept and asserted only after the cleanup: a failing ASSERT returns at once and
    // would leave the variable set and the pipe open for the tests that follow.
    const bool ran = RunHelper(self, "", &received);
    unsetenv(kProbeVariable);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    ASSERT_TRUE(ran);
    EXPECT_EQ(received, (std::vector<std::string>{"probe:closed"}));
}

TEST_F(LaunchTest, PathsThatCannotBeLaunched)
{
    const std::string plain = folder + "/plain.txt";
    // A stream creates the file without execute permission, so it exists but can't be run as a
    // program.
    std::ofstream(plain) << "not a program\n";
    struct Case {
        const char* what;
        std::string path;
        const char* text;
    };
    const Case cases[] = {
        {"null path", std::string(), nullptr},
        {"missing file", folder + "/missing", nullptr},
        {"missing file with arguments", folder + "/missing", "a\n"},
        {"document with arguments", plain, "a\n"},
    };
    for (const Case& c : cases) {
        // A std::string can't hold a null pointer, so the table's empty path stands for null and
        // is turned into one here.
        const char* path = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_FALSE(Process::LaunchWithArguments(path, c.text, nullptr, nullptr, false)) << c.what;
    }
    EXPECT_FALSE(Process::Launch(nullptr, nullptr, nullptr, false));
}

// Places this test program as the program of an application folder (a
// hard link where the file system allows one, else a copy).
bool PlaceProgram(const std::string& self, const std::string& program)
{
    const std::string folder = program.substr(0, program.rfind('/'));
    // An error here needs no report of its own: without the folder both the link and the copy
    // below fail, and the caller asserts on the result.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // A hard link is a full path of its own to the same file, whereas a running program started
    // through a symbolic link shows the link's target in /proc. Linking fails across file systems,
    // which is when the copy is used.
    if (link(self.c_str(), program.c_str()) == 0)
        return true;
    return Tarvolin::Test::CopyFile(self, program, 0755);
}

// The app's Contents folder must exist already, since a stream doesn't create folders and nothing
// here reports a failure. The executable name goes into the XML unescaped, so it must not contain
// characters such as < or &.
void WriteInfoPlist(const std::string& app, const std::string& executable)
{
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
}

// Sets an environment variable for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied because setenv may invalidate the text getenv returned. m_had
        // tells a variable that was set but empty from one that was not set, which the destructor
        // must remove again.
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals or
    // constants.
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// An application folder runs its own program with the argument vector,
// never through the desktop's opener; that program's application bundle is
// the folder.
TEST_F(LaunchTest, ApplicationFolderRunsItsProgramWithTheArguments)
{
    // An opener of our own that leaves a mark, first on the search path.
    const std::string bin = folder + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    const std::string marker = folder + "/opened";
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\ntouch '" << marker << "'\n";
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    // Our folder comes first so that a search for xdg-open finds the marking script, and the rest
    // of the path is kept so that the script still finds touch.
    ScopedVariable path("PATH", bin + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin"));
    ScopedVariable report(kBundleVariable, "1");

    const std::string game = folder + "/Game.app";
    // Placing the program also creates Contents, which WriteInfoPlist needs, so this order
    // matters.
    ASSERT_TRUE(PlaceProgram(self, game + "/Contents/MacOS/Runner"));
    WriteInfoPlist(game, "Runner");
    std::vector<std::string> received;
    ASSERT_TRUE(RunHelper(game, "a\n\nb c\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b c", "bundle:" + game}));
    // A trailing slash is accepted, and the bundle path the program reports comes back without it.
    ASSERT_TRUE(RunHelper(game + "/", "x\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"x", "bundle:" + game}));

    // Without an information dictionary: the folder's own name.
    const std::string other = folder + "/Other.APP";
    // The suffix is recognised in capitals too, and the program name is the folder name without
    // it: Other.APP runs Contents/MacOS/Other.
    ASSERT_TRUE(PlaceProgram(self, other + "/Contents/MacOS/Other"));
    ASSERT_TRUE(RunHelper(other, "y\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"y", "bundle:" + other}));

    // A program inside a nested application folder belongs to the inner one.
    const std::string inner = game + "/Contents/Helpers/Inner.app";
    ASSERT_TRUE(PlaceProgram(self, inner + "/Contents/MacOS/Inner"));
    ASSERT_TRUE(RunHelper(inner, "z\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"z", "bundle:" + inner}));

    // Folders whose program cannot be run are refused, and nothing is
    // handed to the opener.
    const std::string empty = folder + "/Empty.app";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    const std::string escaping = folder + "/Escaping.app";
    ASSERT_TRUE(PlaceProgram(self, escaping + "/Contents/MacOS/Runner"));
    // From Contents/MacOS the name "../../Runner" leads to this file. It is a working program, as
    // is the Runner in the usual place, so a refusal can only come from the name leaving its
    // folder, not from a missing file.
    ASSERT_TRUE(PlaceProgram(self, escaping + "/Runner"));
    WriteInfoPlist(escaping, "../../Runner");
    const std::string plain = folder + "/Plain.app";
    std::filesystem::create_directories(plain + "/Contents/MacOS");
    std::ofstream(plain + "/Contents/MacOS/Plain") << "not a program\n";
    for (const std::string& refused : {empty, escaping, plain})
        EXPECT_FALSE(Process::LaunchWithArguments(refused.c_str(), "a\n", nullptr, nullptr, false)) << refused;
    // An opener would run as a separate process, so it gets time to leave its mark before the
    // marker's absence is taken as proof.
    Thread::Sleep(200);
    struct stat info;
    EXPECT_NE(stat(marker.c_str(), &info), 0) << "the opener was run";
}

// No program file is created in these folders: the expected paths follow from the folder name and
// the dictionary alone. An empty result means there is no acceptable program, as for a name that
// leaves Contents/MacOS, a folder without the suffix or a suffix with no name before it.
TEST_F(LaunchTest, ApplicationFolderProgramIsNamedByTheDictionary)
{
    const std::string game = folder + "/Game.app";
    std::filesystem::create_directories(game + "/Contents");
    WriteInfoPlist(game, "Runner");
    const std::string escaping = folder + "/Escaping.app";
    std::filesystem::create_directories(escaping + "/Contents");
    WriteInfoPlist(escaping, "../Runner");
    const struct {
        std::string folder;
        std::string program;
    } rows[] = {
        {game, game + "/Contents/MacOS/Runner"},
        {game + "//", game + "/Contents/MacOS/Runner"},
        {folder + "/Other.APP", folder + "/Other.APP/Contents/MacOS/Other"}, // no dictionary
        {escaping, ""},
        {folder + "/Plain", ""},
        {folder + "/.app", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Process::GetApplicationFolderProgram(row.folder.c_str()), row.program) << row.folder;
    EXPECT_EQ(Process::GetApplicationFolderProgram(nullptr), "");
}

TEST_F(LaunchTest, ReuseDoesNotStartASecondInstance)
{
    // This executable is running (it is us): with reuse it is not started.
    const std::string text = std::string(kHelperFlag) + "\n" + output + "\nreused\n";
    // Reuse reports success although nothing new is started.
    EXPECT_TRUE(Process::LaunchWithArguments(self.c_str(), text.c_str(), nullptr, nullptr, true));
    Thread::Sleep(500);
    struct stat info;
    EXPECT_NE(stat(output.c_str(), &info), 0);
    // Without reuse it is.
    std::vector<std::string> received;
    // The same executable and flag do produce output without reuse, so the missing file above was
    // not due to a helper that can't run.
    ASSERT_TRUE(RunHelper(self, "fresh\n", &received));
    EXPECT_EQ(received, (std::vector<std::string>{"fresh"}));
}

// Only the line feed separates, and empty pieces are dropped. Spaces and carriage returns belong
// to the argument, so " spaced \r\n" gives " spaced \r".
TEST(SplitArgumentText, PiecesBetweenLineFeeds)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"\n\n", {}},
        {"one", {"one"}},
        {"a\n\nb\n", {"a", "b"}},
        {"\nlead\n", {"lead"}},
        {" spaced \r\n", {" spaced \r"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Process::SplitArgumentText(c.text), c.pieces) << (c.text ? c.text : "(null)");
}

TEST(ArgumentList, CommandLineFormAndSerialArguments)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> arguments;
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, where a plain literal turned into a string would end
    // at the first one. Unlike in line-separated text, an empty argument is kept here, and a last
    // argument without its NUL still counts. Only the exact prefix "-psn_" is dropped: "-psn" and
    // "--psn_1" stay.
    const Case cases[] = {
        {""s, {}},
        {"prog\0"s, {"prog"}},
        {"prog\0-psn_0_4711\0x\0"s, {"prog", "x"}},
        {"prog\0\0y\0"s, {"prog", "", "y"}},
        {"prog\0last"s, {"prog", "last"}},
        {"prog\0-psn\0-psn_\0--psn_1\0"s, {"prog", "-psn", "--psn_1"}},
    };
    for (const Case& c : cases) {
        Process::ArgumentList list;
        list.AssignCommandLine(c.bytes.data(), c.bytes.size());
        std::vector<std::string> got;
        for (std::size_t i = 0; i < list.Count(); ++i)
            got.emplace_back(list[i]);
        EXPECT_EQ(got, c.arguments);
        // The vector ends with a null pointer after the last argument, the form that argv and the
        // exec functions use.
        EXPECT_EQ(list.Vector()[list.Count()], nullptr);
        // Moving keeps the pointers valid.
        Process::ArgumentList moved = std::move(list);
        for (std::size_t i = 0; i < moved.Count(); ++i)
            EXPECT_EQ(moved[i], c.arguments[i]);
    }
}

TEST(ArgumentList, GetArgumentsStartsWithThisProgram)
{
    Process::ArgumentList list;
    Process::GetArguments(&list);
    ASSERT_GE(list.Count(), 1u);
    std::string first = list[0];
    std::string self = SelfExecutable();
    // Only the file names are compared, because the first argument may be a relative path or a
    // bare name. Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // taken.
    const std::string base = self.substr(self.rfind('/') + 1);
    EXPECT_EQ(first.substr(first.rfind('/') + 1), base);
}

// The pids of running processes whose executable is path.
std::vector<pid_t> ProcessesRunning(const std::string& path)
{
    std::vector<pid_t> pids;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Process folders have purely numeric names. For "self" the conversion stops at the
            // first letter, so the entry is skipped; "1234" is read to its end and kept.
            if (*end != '\0' || pid <= 0)
                continue;
            char target[4096];
            std::string link = std::string("/proc/") + entry->d_name + "/exe";
            // readlink adds no terminating NUL, so the text is built from the returned length. It
            // fails for a process that has just ended or that we may not inspect, and such entries
            // are passed over.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
                pids.push_back(static_cast<pid_t>(pid));
        }
        closedir(proc);
    }
    return pids;
}

TEST_F(LaunchTest, PathInRunningApplication)
{
    // A running executable outside any application folder: the file itself.
    struct Case {
        std::string path;
        bool inside;
    };
    const std::string parent = self.substr(0, self.rfind('/'));
    const Case plain[] = {
        {self, true},
        {self + "/", true},
        {self + "x", false},
        {parent, false},
    };
    for (const Case& c : plain)
        EXPECT_EQ(Process::IsPathInRunningApplication(c.path.c_str()), c.inside) << c.path;
    EXPECT_FALSE(Process::IsPathInRunningApplication(nullptr));

    // A program inside an application folder: everything in that folder.
    const std::string app = folder + "/Game.app";
    ASSERT_EQ(mkdir(app.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((app + "/Contents").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((app + "/Contents/Programs").c_str(), 0700), 0);
    const std::string game = app + "/Contents/Programs/Game";
    ASSERT_TRUE(Tarvolin::Test::CopyFile("/bin/sleep", game, 0700));
    // The folder alone isn't enough: nothing in it runs yet, so the matches further down must come
    // from the program started next.
    EXPECT_FALSE(Process::IsPathInRunningApplication(app.c_str()));
    ASSERT_TRUE(Process::LaunchWithArguments(game.c_str(), "30", SignalEvent, &ended, false));
    std::vector<pid_t> pids;
    // The new process shows this path in /proc only once it has executed the program, so the list
    // is polled until it appears.
    for (int i = 0; i < 3000 && pids.empty(); ++i) {
        Thread::Sleep(10);
        pids = ProcessesRunning(game);
    }
    ASSERT_EQ(pids.size(), 1u);

    std::string upper = app;
    // "Game.app" is the last 8 characters of the path, so only the application folder's own name
    // changes case.
    upper.replace(upper.size() - 8, 8, "GAME.APP");
    // A match has to end at a path component: "Game.application" starts with the folder's name but
    // is a different folder, and "Game.ap" is only a part of it.
    const Case inApp[] = {
        {app + "/Contents/Programs", true},
        {app, true},
        {app + "/", true},
        {upper + "/Contents", true},  // compared without regard to case
        {"\\" + app.substr(1) + "\\Contents", true},
        {folder + "/Game.application", false},
        {folder + "/Game.ap", false},
        {folder, false},
    };
    for (const Case& c : inApp)
        EXPECT_EQ(Process::IsPathInRunningApplication(c.path.c_str()), c.inside) << c.path;

    // With reuse the running program is not started again, and the
    // callback waits for that instance to end.
    REvent reusedEnded;
    ASSERT_TRUE(Process::LaunchWithArguments(game.c_str(), "30", SignalEvent, &reusedEnded, true));
    Thread::Sleep(100);
    EXPECT_EQ(ProcessesRunning(game).size(), 1u);
    // A wait of 0 only asks for the present state: the program still runs, so the second callback
    // must not have come yet.
    EXPECT_FALSE(Event::TimedWait(0, &reusedEnded));

    // Ends the program well before its 30 seconds are over. That one exit must set both events:
    // the one from the launch and the one from the reuse.
    ASSERT_EQ(kill(pids[0], SIGTERM), 0);
    EXPECT_TRUE(Event::TimedWait(10000, &ended));
    EXPECT_TRUE(Event::TimedWait(10000, &reusedEnded));
    // This event is local to the test, so it is destroyed only after the wait for its callback.
    Event::Destroy(&reusedEnded);
    EXPECT_FALSE(Process::IsPathInRunningApplication(app.c_str()));
}

} // namespace
