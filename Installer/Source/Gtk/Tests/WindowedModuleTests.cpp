// The installer program without GTK and WebKitGTK: the windowed front end is
// a module beside the program, taken only from a place nobody else can
// write and loaded only when a display is named. The loader's rules on
// copies of a real shared library in private folders; the objects that
// console, hidden and windowed runs of the real program have loaded (their
// /proc/<pid>/maps and the dynamic loader's own trace); and the sample
// installed from the console inside a private mount namespace in which the
// toolkit's libraries are empty files, and by a program whose module is
// missing, with a display named and without.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Gtk/Tests/GtkTestDisplay.h"
#include "Installer/Source/Gtk/WindowedModuleLoader.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using Tarvolin::Test::ProgramOptions;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::RunProgram;

namespace {

const std::string k_program = TARVOLIN_INSTALLER_PROGRAM;
const std::string k_packer = TARVOLIN_PACK_SAMPLE;
const std::string k_sample = std::string(TARVOLIN_SOURCE_DIR) + "/SampleProduct";
const std::string k_moduleName = "tarvolin-installer-windowed.so";
const char* const k_innerVariable = "TARVOLIN_HIDDEN_TOOLKIT_FOLDER";
const char* const k_innerDisplayVariable = "TARVOLIN_HIDDEN_TOOLKIT_DISPLAY";
const char k_notAvailable[] = "the windowed front end is not available (";

// GTK 3, GDK 3, WebKitGTK, its JavaScript engine and GStreamer, by the
// names of their library files.
bool IsToolkitLibrary(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    for (const char* prefix : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgst"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The files a process has mapped (the path column of /proc/<pid>/maps).
std::set<std::string> MappedFiles(pid_t pid)
{
    std::set<std::string> files;
    std::istringstream maps(Tarvolin::Test::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files;
}

std::vector<std::string> ToolkitLibrariesOf(const std::set<std::string>& files)
{
    std::vector<std::string> toolkit;
    for (const std::string& file : files)
        if (IsToolkitLibrary(file))
            toolkit.push_back(file);
    return toolkit;
}

bool HasModule(const std::set<std::string>& files)
{
    for (const std::string& file : files)
        if (fs::path(file).filename() == k_moduleName)
            return true;
    return false;
}

// The private folders of one run of the program (its home, temporary and
// runtime folders, so that each run has its own single-instance name and
// registry files), and the command that runs it there: with the display
// environment given, or with no display named at all.
class ProgramRun {
public:
    explicit ProgramRun(const std::string& folder) : m_folder(folder)
    {
        for (const char* sub : {"home/.config", "tmp", "runtime"})
            fs::create_directories(m_folder + "/" + sub);
        fs::permissions(m_folder + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    }

    // The program run from the working folder given (else the caller's).
    std::vector<std::string> Command(const std::string& program, const std::string& tomes,
                                     const std::vector<std::string>& display, const std::vector<std::string>& options,
                                     const std::string& working = {}) const
    {
        std::vector<std::string> command = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "TARVOLIN_FRONT_END"};
        if (!working.empty())
            command.insert(command.end(), {"-C", working});
        command.insert(command.end(), display.begin(), display.end());
        for (const std::string& variable :
             {"HOME=" + m_folder + "/home", "XDG_CONFIG_HOME=" + m_folder + "/home/.config",
              "XDG_DATA_HOME=" + m_folder + "/home/.local/share", "TMPDIR=" + m_folder + "/tmp",
              "XDG_RUNTIME_DIR=" + m_folder + "/runtime"})
            command.push_back(variable);
        command.push_back(program);
        command.push_back("--tomes=" + tomes);
        command.insert(command.end(), options.begin(), options.end());
        return command;
    }

private:
    std::string m_folder;
};

// The sample's files, installed byte for byte.
void ExpectSampleInstalled(const std::string& folder, const std::string& what)
{
    for (const auto& [installed, source] : {std::pair{"Data/Readme.txt", "Files/Data/Readme.txt"},
                                            std::pair{"Data/Maps/Cave Depths.map", "Files/Data/Maps/Cave Depths.map"},
                                            std::pair{"Data/Engine.dat", "Files/Data/Engine.dat"}}) {
        ASSERT_TRUE(fs::is_regular_file(folder + "/" + installed)) << what << ": " << installed;
        EXPECT_EQ(Tarvolin::Test::ReadFile(folder + "/" + installed), Tarvolin::Test::ReadFile(k_sample + "/" + source))
            << what << ": " << installed;
    }
}

// A program started with its standard input and output on pipes (its
// standard error is the test's), whose output is read as it comes; killed
// at the end if still running.
class StartedProgram {
public:
    explicit StartedProgram(const std::vector<std::string>& command)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        m_pid = Tarvolin::Test::StartProgram(command, out[1], in[0]);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    ~StartedProgram()
    {
        CloseInput();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Tarvolin::Test::WaitForExit(m_pid);
        }
        if (m_output >= 0)
            close(m_output);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_text; }

    // Reads the output until it holds the text (at most the time given).
    bool WaitForOutput(const std::string& text, int milliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (m_text.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_output < 0)
                return false;
            pollfd wait = {m_output, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(m_output, chunk, sizeof chunk);
            if (n <= 0)
                return m_text.find(text) != std::string::npos;
            m_text.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    void CloseInput()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
    }

    // Its exit code once it ended by itself, its output read to the end
    // (at most the time given; -2 when it still runs then).
    int Wait(int milliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return -2;
            // Meanwhile its output is read, so that it never waits on a full pipe.
            pollfd wait = {m_output, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) {
                char chunk[4096];
                const ssize_t n = read(m_output, chunk, sizeof chunk);
                if (n > 0)
                    m_text.append(chunk, static_cast<size_t>(n));
            }
        }
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_text;
};

class WindowedModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_packs = new Tarvolin::Test::TempFolder("tarvolin-module-packs-");
        s_tomes = s_packs->Path("tomes");
        fs::create_directories(s_tomes);
        s_packed = RunProgram({k_packer, k_sample, s_tomes}).exitCode == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_packs;
        s_packs = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_packed) << "the sample product could not be packed";
        ASSERT_FALSE(m_folder.Folder().empty());
    }

    static Tarvolin::Test::TempFolder* s_packs;
    static std::string s_tomes;
    static bool s_packed;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-module-"};
};

Tarvolin::Test::TempFolder* WindowedModuleTest::s_packs = nullptr;
std::string WindowedModuleTest::s_tomes;
bool WindowedModuleTest::s_packed = false;

// --- where a module may come from ----------------------------------------------------

TEST(WindowedModuleLoader, TakesAModuleOnlyFromBesideTheProgramInAPlaceNobodyElseCanWrite)
{
    // Beside the program that asks (here the test program), whatever the
    // working folder; the build puts the module beside the installer.
    EXPECT_EQ(WindowedModulePath(), fs::path(Tarvolin::Test::SelfExecutable()).parent_path() / k_moduleName);
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    EXPECT_TRUE(fs::is_regular_file(fs::path(k_program).parent_path() / k_moduleName));
#endif

    // A real shared library that is no windowed module: the compression
    // library this program has loaded.
    std::string library;
    for (const std::string& file : MappedFiles(getpid()))
        if (fs::path(file).filename().string().rfind("libz.so", 0) == 0)
            library = file;
    ASSERT_FALSE(library.empty());

    Tarvolin::Test::TempFolder folder("tarvolin-module-place-");
    ASSERT_FALSE(folder.Folder().empty());
    struct Case {
        const char* what;
        std::function<std::string(const std::string& place)> make; // the module's path
        std::string reason; // what the refusal says ('@': the folder of the case)
        bool asRoot = false;
    };
    auto copy = [&library](const std::string& place, mode_t folderMode, mode_t mode) {
        fs::create_directories(place);
        chmod(place.c_str(), folderMode);
        const std::string module = place + "/" + k_moduleName;
        EXPECT_TRUE(Tarvolin::Test::CopyFile(library, module, mode));
        chmod(module.c_str(), mode); // past the umask
        return module;
    };
    const Case cases[] = {
        {"a private folder: loaded, and then not taken for want of an entry",
         [&](const std::string& place) { return copy(place, 0700, 0755); },
         "@/" + k_moduleName + " is not the windowed module (it has no entry)"},
        {"the module writable by its group",
         [&](const std::string& place) { return copy(place, 0755, 0775); },
         "the module @/" + k_moduleName + " can be written by others"},
        {"the module writable by everybody",
         [&](const std::string& place) { return copy(place, 0755, 0757); },
         "the module @/" + k_moduleName + " can be written by others"},
        {"its folder writable by its group",
         [&](const std::string& place) { return copy(place, 0775, 0755); }, "its folder @ can be written by others"},
        {"its folder writable by everybody",
         [&](const std::string& place) { return copy(place, 0777, 0755); }, "its folder @ can be written by others"},
        {"its folder writable by everybody, even with the sticky bit",
         [&](const std::string& place) { return copy(place, 01777, 0755); }, "its folder @ can be written by others"},
        {"a link to a module in a private folder",
         [&](const std::string& place) {
             const std::string target = copy(place + "-target", 0700, 0755);
             fs::create_directories(place);
             fs::create_symlink(target, place + "/" + k_moduleName);
             return place + "/" + k_moduleName;
         },
         "@/" + k_moduleName + " is a symbolic link"},
        {"a folder in its place",
         [&](const std::string& place) {
             fs::create_directories(place + "/" + k_moduleName);
             return place + "/" + k_moduleName;
         },
         "@/" + k_moduleName + " is not a regular file"},
        {"no module", [&](const std::string& place) { return place + "/" + k_moduleName; }, "@/" + k_moduleName + ": No such file or directory"},
        {"a relative path", [&](const std::string&) { return k_moduleName; }, "is not absolute"},
        {"a file that is no library",
         [&](const std::string& place) {
             fs::create_directories(place);
             Tarvolin::Test::WriteFile(place + "/" + k_moduleName, std::string("not code\n"));
             return place + "/" + k_moduleName;
         },
         "@/" + k_moduleName + ": "},
        {"the module of another user",
         [&](const std::string& place) {
             const std::string module = copy(place, 0755, 0755);
             EXPECT_EQ(chown(module.c_str(), 65534, 65534), 0);
             return module;
         },
         "the module @/" + k_moduleName + " belongs to another user", true},
        {"its folder of another user",
         [&](const std::string& place) {
             const std::string module = copy(place, 0755, 0755);
             EXPECT_EQ(chown(place.c_str(), 65534, 65534), 0);
             return module;
         },
         "its folder @ belongs to another user", true},
    };
    int number = 0;
    for (const Case& c : cases) {
        if (c.asRoot && geteuid() != 0)
            continue;
        const std::string place = folder.Path("place" + std::to_string(++number));
        const std::string module = c.make(place);
        std::string reason = c.reason;
        if (const size_t at = reason.find('@'); at != std::string::npos)
            reason.replace(at, 1, place);
        std::string why;
        EXPECT_EQ(LoadWindowedModule(module, &why), nullptr) << c.what;
        EXPECT_NE(why.find(reason), std::string::npos) << c.what << ": " << why;
    }
}

// --- what a run has loaded -------------------------------------------------------

TEST_F(WindowedModuleTest, AConsoleOrHiddenRunLoadsNoToolkitLibraryAndAWindowedOneDoes)
{
    // The console: at its first question the front end has long been
    // chosen; the program has mapped no toolkit library and not the module.
    {
        ProgramRun run(m_folder.Path("console"));
        StartedProgram console(run.Command(k_program, s_tomes, {}, {}));
        ASSERT_GT(console.Pid(), 0);
        ASSERT_TRUE(console.WaitForOutput("to accept or", 120000)) << console.Output();
        const std::set<std::string> files = MappedFiles(console.Pid());
        EXPECT_FALSE(files.empty());
        EXPECT_EQ(ToolkitLibrariesOf(files), std::vector<std::string>{}) << console.Output();
        EXPECT_FALSE(HasModule(files));
        // No answer: the licence is declined and the run ends.
        console.CloseInput();
        EXPECT_TRUE(console.WaitForOutput("(no answer:", 60000)) << console.Output();
        EXPECT_EQ(console.Wait(60000), 1) << console.Output();
    }

    // Hidden mode without a display (the headless front end) ends by itself
    // without a parent; the dynamic loader's trace of the whole run names
    // no toolkit library and not the module.
    {
        ProgramRun run(m_folder.Path("hidden"));
        const std::string trace = m_folder.Path("trace");
        fs::create_directories(trace);
        std::vector<std::string> command = run.Command(k_program, s_tomes, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace + "/ld"},
                                                       {"--hiddenProcessing=1", "--destination=" + m_folder.Path("dest")});
        const ProgramResult hidden = RunProgram(command, ProgramOptions{{}, true});
        EXPECT_EQ(hidden.exitCode, 2) << hidden.output;
        std::string loaded;
        for (const auto& entry : fs::directory_iterator(trace))
            loaded += Tarvolin::Test::ReadFile(entry.path().string());
        EXPECT_NE(loaded.find("file=libc.so.6"), std::string::npos) << "no trace of the loader: " << loaded.substr(0, 400);
        std::istringstream lines(loaded);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("file=");
            if (at == std::string::npos)
                continue;
            const std::string file = line.substr(at + 5, line.find_first_of(" \t", at) - at - 5);
            EXPECT_FALSE(IsToolkitLibrary(file)) << line;
            EXPECT_EQ(file.find(k_moduleName), std::string::npos) << line;
        }
    }

    // With a display the same check sees the toolkit and the module.
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    if (GtkTest::k_underThreadSanitizer)
        GTEST_SKIP() << "WebKitGTK is not built for ThreadSanitizer";
    if (!GtkTest::VirtualDisplay::Available())
        GTEST_SKIP() << "Xvfb is not installed";
    GtkTest::VirtualDisplay display(m_folder.Path("display"));
    ASSERT_TRUE(display.Started());
    ProgramRun run(m_folder.Path("windowed"));
    StartedProgram windowed(run.Command(k_program, s_tomes, display.Environment(), {}));
    ASSERT_GT(windowed.Pid(), 0);
    std::set<std::string> files;
    EXPECT_TRUE(Tarvolin::Test::WaitUntil(
        [&] {
            files = MappedFiles(windowed.Pid());
            return HasModule(files) && !ToolkitLibrariesOf(files).empty();
        },
        60000))
        << windowed.Output();
#endif
}

// --- installing where the toolkit cannot load ----------------------------------------

// The runs inside the private mount namespace that the outer test makes
// (skipped otherwise): every toolkit library file in the folders the
// toolkit was loaded from (into this test program) is covered by an empty
// file, so that loading it fails as on a machine without it.
TEST_F(WindowedModuleTest, InstallsWithTheToolkitHiddenInner)
{
    const char* inner = std::getenv(k_innerVariable);
    if (inner == nullptr)
        GTEST_SKIP() << "runs inside the mount namespace of InstallsFromTheConsoleWhereTheToolkitCannotLoad";
    const std::string work = inner;
    const std::string empty = work + "/empty";
    ASSERT_TRUE(Tarvolin::Test::WriteFile(empty, std::string()));
    std::set<std::string> folders;
    for (const std::string& file : ToolkitLibrariesOf(MappedFiles(getpid())))
        folders.insert(fs::path(file).parent_path().string());
    std::vector<std::string> hidden;
    for (const std::string& folder : folders)
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file() && !entry.is_symlink() && IsToolkitLibrary(entry.path().string())) {
                ASSERT_EQ(mount(empty.c_str(), entry.path().c_str(), nullptr, MS_BIND, nullptr), 0)
                    << entry.path() << ": " << strerror(errno);
                hidden.push_back(entry.path().filename().string());
            }
    auto hides = [&hidden](const std::string& prefix) {
        for (const std::string& name : hidden)
            if (name.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    ASSERT_TRUE(hides("libgtk-3") && hides("libwebkit2gtk") && hides("libgst")) << ::testing::PrintToString(hidden);
#endif

    const std::vector<std::string> display = {"DISPLAY=" + std::string(std::getenv(k_innerDisplayVariable))};
    struct Case {
        const char* what;
        bool withDisplay;
        std::vector<std::string> options;
        int exitCode;
        std::string message; // "" : no word of the windowed front end
        bool installs;
    } cases[] = {
        {"no display", false, {}, 0, "", true},
        {"a display, the module cannot load", true, {}, 0, "; going on with the console front end", true},
        {"hidden mode, a display, the module cannot load (no parent: refused)", true, {"--hiddenProcessing=1"}, 2,
         "; going on with the headless front end", false},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string folder = work + "/run" + std::to_string(++number);
        ProgramRun run(folder);
        const std::string destination = folder + "/dest";
        fs::create_directories(destination);
        std::vector<std::string> options = c.options;
        options.push_back("--destination=" + destination);
        const ProgramResult result =
            RunProgram(run.Command(k_program, s_tomes, c.withDisplay ? display : std::vector<std::string>{}, options),
                       ProgramOptions{{}, true});
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << "\n" << result.output;
        if (c.message.empty()) {
            EXPECT_EQ(result.output.find(k_notAvailable), std::string::npos) << c.what << "\n" << result.output;
        } else {
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
            // The reason is the loader's: the toolkit library that did not load.
            const size_t at = result.output.find(k_notAvailable);
            ASSERT_NE(at, std::string::npos) << c.what << "\n" << result.output;
            const size_t from = at + std::strlen(k_notAvailable);
            EXPECT_TRUE(IsToolkitLibrary(result.output.substr(from, result.output.find(':', from) - from)))
                << c.what << "\n" << result.output;
            EXPECT_NE(result.output.find(c.message), std::string::npos) << c.what << "\n" << result.output;
#endif
        }
        if (c.installs) {
            EXPECT_NE(result.output.find("Sample Quest was installed into: " + destination), std::string::npos)
                << c.what << "\n" << result.output;
            ExpectSampleInstalled(destination, c.what);
        } else {
            EXPECT_TRUE(fs::is_empty(destination)) << c.what;
        }
    }
}

TEST_F(WindowedModuleTest, InstallsFromTheConsoleWhereTheToolkitCannotLoad)
{
    if (std::getenv(k_innerVariable) != nullptr)
        GTEST_SKIP() << "the inner run";
    if (!Tarvolin::Test::HaveProgram("unshare"))
        GTEST_SKIP() << "unshare is not installed";
    if (RunProgram({"unshare", "-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "no private mount namespace here";
    // A display that is really there when Xvfb is; the module fails before
    // it would open one.
    std::unique_ptr<GtkTest::VirtualDisplay> server;
    std::string display = ":4242";
    if (GtkTest::VirtualDisplay::Available()) {
        server = std::make_unique<GtkTest::VirtualDisplay>(m_folder.Path("display"));
        ASSERT_TRUE(server->Started());
        display = server->Name();
    }
    fs::create_directories(m_folder.Path("inner"));
    const ProgramResult inner = RunProgram(
        {"unshare", "-m", "--propagation", "private", "env", std::string(k_innerVariable) + "=" + m_folder.Path("inner"),
         std::string(k_innerDisplayVariable) + "=" + display, Tarvolin::Test::SelfExecutable(),
         "--gtest_filter=WindowedModuleTest.InstallsWithTheToolkitHiddenInner"},
        ProgramOptions{{}, true});
    EXPECT_EQ(inner.exitCode, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    // Outside the namespace the libraries are untouched.
    for (const std::string& file : ToolkitLibrariesOf(MappedFiles(getpid())))
        EXPECT_GT(fs::file_size(file), 0u) << file;
}

TEST_F(WindowedModuleTest, AProgramWithoutItsModuleSaysSoAndInstallsFromTheConsole)
{
    // The program alone in a private folder: nothing beside it.
    const std::string alone = m_folder.Path("alone/tarvolin-installer");
    fs::create_directories(m_folder.Path("alone"));
    ASSERT_TRUE(Tarvolin::Test::CopyFile(k_program, alone, 0755));
    // And a module in the working folder, which is never looked at.
    const std::string working = m_folder.Path("working");
    fs::create_directories(working);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(working + "/" + k_moduleName, std::string("not code\n")));

    ProgramRun run(m_folder.Path("run"));
    const std::string destination = m_folder.Path("dest");
    fs::create_directories(destination);
    const ProgramResult result = RunProgram(
        run.Command(alone, s_tomes, {"DISPLAY=:4242"}, {"--destination=" + destination}, working), ProgramOptions{{}, true});
    EXPECT_EQ(result.exitCode, 0) << result.output;
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    EXPECT_NE(result.output.find(k_notAvailable + m_folder.Path("alone/") + k_moduleName + ": No such file or directory); "
                                 "going on with the console front end"),
              std::string::npos)
        << result.output;
#endif
    EXPECT_NE(result.output.find("Sample Quest was installed into: " + destination), std::string::npos) << result.output;
    ExpectSampleInstalled(destination, "the program alone");
}

} // namespace
