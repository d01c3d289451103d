// The console installer end to end: the sample product packed by its own
// packing step, installed by the real program into private folders, and
// checked against its sources with outside programs (sha256sum, oggdec,
// tmux).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"
#include "TestSupport/ReadHold.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using Tarvolin::Test::ProgramOptions;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::RunProgram;

namespace {

const std::string k_installer = TARVOLIN_CONSOLE_INSTALLER;
const std::string k_packer = TARVOLIN_PACK_SAMPLE;
const std::string k_sample = std::string(TARVOLIN_SOURCE_DIR) + "/SampleProduct";

// Installed file and the sample file it must equal byte for byte.
const std::vector<std::pair<std::string, std::string>> k_copies = {
    {"Data/Readme.txt", "Files/Data/Readme.txt"},
    {"Data/Maps/Forest.map", "Files/Data/Maps/Forest.map"},
    {"Data/Maps/Cave Depths.map", "Files/Data/Maps/Cave Depths.map"},
    {"Art/Banner.txt", "Files/Art/Banner.txt"},
    {"Data/Engine.dat", "Files/Data/Engine.dat"},   // the patch of Engine-1.0.dat
    {"Data/Credits.txt", "Files/Data/Credits.txt"}, // the patch that carries it
};

// A tree: relative path to "d", "l:<target>" or "f:<sha256>".
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root)
{
    Tree tree;
    std::vector<std::string> files;
    if (!fs::exists(root))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            tree[relative] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative] = "d";
        else
            files.push_back(relative);
    }
    if (!files.empty()) {
        std::vector<std::string> arguments = {"sha256sum", "--"};
        for (const std::string& file : files)
            arguments.push_back(root + "/" + file);
        const ProgramResult sums = RunProgram(arguments);
        EXPECT_EQ(sums.exitCode, 0);
        std::istringstream lines(sums.output);
        for (const std::string& file : files) {
            std::string line;
            std::getline(lines, line);
            tree[file] = "f:" + line.substr(0, 64);
        }
    }
    return tree;
}

// The tree without the HTML install log, which every run (also a failed
// one) adds an entry to.
Tree WithoutRunRecords(Tree tree)
{
    tree.erase("Sample Quest Install Log.html");
    return tree;
}

// The entries "Uninstall.xml" lists: "file <path>" and "folder <path>".
std::set<std::string> UninstallEntries(const std::string& folder)
{
    std::set<std::string> listed;
    const std::string uninstall = Tarvolin::Test::ReadFile(folder + "/Uninstall.xml");
    const std::regex line("<uninstall_(file|folder) path=\"([^\"]*)\"");
    for (std::sregex_iterator it(uninstall.begin(), uninstall.end(), line), end; it != end; ++it)
        listed.insert((*it)[1].str() + " " + (*it)[2].str());
    return listed;
}

// The same entries for what a tree holds (files and links as files).
std::set<std::string> TreeEntries(const std::string& folder, const Tree& tree, bool withFolders)
{
    std::set<std::string> entries;
    for (const auto& entry : tree)
        if (entry.second != "d")
            entries.insert("file " + folder + "/" + entry.first);
        else if (withFolders)
            entries.insert("folder " + folder + "/" + entry.first);
    return entries;
}

std::string Sha256(const std::string& path)
{
    const ProgramResult sum = RunProgram({"sha256sum", "--", path});
    return sum.exitCode == 0 ? sum.output.substr(0, 64) : std::string("unreadable ") + path;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

bool HasLeftovers(const Tree& tree)
{
    for (const auto& entry : tree) {
        const std::string& name = entry.first;
        for (const char* suffix : {".temp", ".Temporary", ".Trash"})
            if (name.size() > std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                return true;
    }
    return false;
}

class ConsoleInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_packs = new Tarvolin::Test::TempFolder("tarvolin-console-packs-");
        s_tomes = s_packs->Path("tomes");
        s_slowTomes = s_packs->Path("slow-tomes");
        fs::create_directories(s_tomes);
        fs::create_directories(s_slowTomes);
        s_packed = RunProgram({k_packer, k_sample, s_tomes}).exitCode == 0 &&
                   RunProgram({k_packer, k_sample, s_slowTomes, "--bulk-mib", "16"}).exitCode == 0;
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
        fs::create_directories(m_folder.Path("home/.config"));
        fs::create_directories(m_folder.Path("tmp"));
        fs::create_directories(Destination());
    }

    std::string Destination() const { return m_folder.Path("dest"); }

    std::vector<std::string> Command(const std::string& tomes, const std::vector<std::string>& options) const
    {
        std::vector<std::string> command = {"env",
                                            "HOME=" + m_folder.Path("home"),
                                            "XDG_CONFIG_HOME=" + m_folder.Path("home/.config"),
                                            "XDG_DATA_HOME=" + m_folder.Path("home/.local/share"),
                                            "TMPDIR=" + m_folder.Path("tmp"),
                                            // each run its own single-instance name
                                            "XDG_RUNTIME_DIR=" + m_folder.Path("tmp"),
                                            k_installer,
                                            "--tomes=" + tomes};
        command.insert(command.end(), options.begin(), options.end());
        return command;
    }

    ProgramResult Run(const std::vector<std::string>& options, const std::string& input = {},
                      const std::string& tomes = {}) const
    {
        ProgramOptions run;
        run.input = input;
        run.withStandardError = true;
        return RunProgram(Command(tomes.empty() ? s_tomes : tomes, options), run);
    }

    ProgramResult InstallInto(const std::string& folder) const
    {
        return Run({"--destination=" + folder});
    }

    // Starts an install of the slow sample with its output on a pipe, reads
    // it until a progress line of at least percent appears, then sends the
    // signal. The exit code (-1 for a signal's end) and the output.
    //
    // With a hold (see ReadHold.h), the signal comes while the program waits
    // in a read of its archives: once the bar shows the percent, its next
    // read is held, the signal is sent, and the reads go on only after the
    // program said it stops and its main thread waits again (the stop is
    // then taken), so the install can never finish before the signal counts.
    ProgramResult RunUntilProgress(const std::vector<std::string>& options, int percent, int signal,
                                   Tarvolin::Test::ReadHold* hold = nullptr) const
    {
        ProgramResult result;
        int pipes[2];
        if (pipe2(pipes, O_CLOEXEC) != 0)
            return result;
        std::vector<std::string> command = Command(s_slowTomes, options);
        const pid_t pid = Tarvolin::Test::StartProgram(command, pipes[1]);
        close(pipes[1]);
        if (pid <= 0) {
            close(pipes[0]);
            return result;
        }
        result.started = true;
        enum class Step { running, holding, signalled, released } step = Step::running;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        const std::regex bar(R"(\] +([0-9]+)%)");
        for (bool open = true; open;) {
            if (std::chrono::steady_clock::now() > deadline)
                break;
            if (step == Step::holding && hold->Holding()) {
                kill(pid, signal);
                step = Step::signalled;
            }
            if (step == Step::signalled && result.output.find("Stopping the installation...") != std::string::npos &&
                MainThreadWaits(pid)) {
                hold->Release();
                step = Step::released;
            }
            pollfd wait[2] = {{pipes[0], POLLIN, 0}, {hold != nullptr ? hold->Descriptor() : -1, POLLIN, 0}};
            const int ready = poll(wait, 2, step == Step::signalled ? 10 : 1000);
            if (ready < 0 && errno != EINTR)
                break;
            if (wait[1].revents != 0)
                hold->Serve();
            if (wait[0].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(pipes[0], buffer, sizeof buffer);
            if (got <= 0) {
                open = false;
                continue;
            }
            result.output.append(buffer, size_t(got));
            if (step != Step::running)
                continue;
            for (std::sregex_iterator it(result.output.begin(), result.output.end(), bar), end; it != end; ++it)
                if (std::stoi((*it)[1].str()) >= percent) {
                    if (hold != nullptr) {
                        hold->Hold();
                        step = Step::holding;
                    } else {
                        kill(pid, signal);
                        step = Step::released;
                    }
                    break;
                }
        }
        close(pipes[0]);
        if (hold != nullptr)
            hold->Release();
        if (step != Step::released)
            kill(pid, SIGKILL);
        result.exitCode = Tarvolin::Test::WaitForExit(pid, &result.status);
        return result;
    }

    // Whether the program's main thread waits in a futex (its queue's wait,
    // where it goes once it has handled what it was given): the first field
    // of /proc/<pid>/task/<pid>/syscall is the system call it waits in.
    static bool MainThreadWaits(pid_t pid)
    {
        const std::string call =
            Tarvolin::Test::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
        return call.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
    }

    // A hold on the reads of the slow sample's archives; false when
    // fanotify cannot be had (it needs root).
    static bool HoldSlowArchives(Tarvolin::Test::ReadHold* hold)
    {
        bool watched = false;
        for (const auto& entry : fs::directory_iterator(s_slowTomes))
            if (entry.path().extension() == ".KVR") {
                if (!hold->Watch(entry.path().string()))
                    return false;
                watched = true;
            }
        return watched;
    }

    static Tarvolin::Test::TempFolder* s_packs;
    static std::string s_tomes;
    static std::string s_slowTomes;
    static bool s_packed;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-console-"};
};

Tarvolin::Test::TempFolder* ConsoleInstall::s_packs = nullptr;
std::string ConsoleInstall::s_tomes;
std::string ConsoleInstall::s_slowTomes;
bool ConsoleInstall::s_packed = false;

TEST_F(ConsoleInstall, InstallsEveryFileAsItsSourceAndListsExactlyThatForUninstall)
{
    const ProgramResult run = InstallInto(Destination());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Sample Quest was installed into: " + Destination() + "\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("100%"), std::string::npos);

    for (const auto& copy : k_copies)
        EXPECT_EQ(Sha256(Destination() + "/" + copy.first), Sha256(k_sample + "/" + copy.second)) << copy.first;
    EXPECT_EQ(fs::file_size(Destination() + "/Saves/Autosave.sav"), 0u);
    EXPECT_EQ(fs::read_symlink(Destination() + "/Read Me").string(), Destination() + "/Data/Readme.txt");

    // The sound: a WAV image whose samples are what oggdec decodes.
    const std::string wav = Tarvolin::Test::ReadFile(Destination() + "/Sound/Theme.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    const ProgramResult raw = RunProgram({"oggdec", "-Q", "-R", "-o", "-", k_sample + "/Files/Sound/Theme.ogg"});
    ASSERT_EQ(raw.exitCode, 0);
    ASSERT_GE(wav.size(), raw.output.size());
    EXPECT_TRUE(wav.compare(wav.size() - raw.output.size(), std::string::npos, raw.output) == 0);

    // The archive target: the copied member and the deletion marker.
    ArchiveHandle extras = 0;
    ASSERT_TRUE(KFileOpenArchive((Destination() + "/Data/Extras.KVR").c_str(), 0, 0, &extras));
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(KFileLoadFile(extras, "Extras\\Bonus.txt", &data, &size, 0, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size),
              Tarvolin::Test::ReadFile(k_sample + "/Files/Extras/Bonus.txt"));
    KFileUnloadFile(data);
    EXPECT_EQ(KFileFileExists(extras, "Extras\\Retired.txt", 0, nullptr), 0u);
    KFileCloseArchive(extras);

    // "Uninstall.xml" names every file and folder the install made, and
    // nothing else.
    const Tree tree = Snapshot(Destination());
    EXPECT_EQ(UninstallEntries(Destination()), TreeEntries(Destination(), tree, true));
    const std::string uninstall = Tarvolin::Test::ReadFile(Destination() + "/Uninstall.xml");
    EXPECT_NE(uninstall.find("<uninstall product=\"Sample Quest\">"), std::string::npos);
    EXPECT_NE(uninstall.find("<remove_registry_key key=\"Sample Quest\" value=\"InstallPath\""), std::string::npos);

    // The registry values reached their preference file at exit.
    const std::string prefs = Tarvolin::Test::ReadFile(m_folder.Path("home/.config/com.tarvolin.Sample Quest.prefs"));
    EXPECT_NE(prefs.find("InstallPath\n" + Destination() + "/\n"), std::string::npos) << prefs;

    const std::string log = Destination() + "/Sample Quest Install Log.html";
    EXPECT_EQ(CountOf(Tarvolin::Test::ReadFile(log), "Installing Sample Quest to "), 1u);

    // A second install over it: the same files, a second log entry. The
    // folders were there before it, so its uninstall data lists the files
    // it replaced and no folder.
    const ProgramResult again = InstallInto(Destination());
    ASSERT_EQ(again.exitCode, 0) << again.output;
    Tree second = WithoutRunRecords(Snapshot(Destination()));
    Tree first = WithoutRunRecords(tree);
    EXPECT_EQ(UninstallEntries(Destination()), TreeEntries(Destination(), Snapshot(Destination()), false));
    second.erase("Uninstall.xml");
    first.erase("Uninstall.xml");
    EXPECT_EQ(second, first);
    EXPECT_EQ(CountOf(Tarvolin::Test::ReadFile(log), "Installing Sample Quest to "), 2u);
}

TEST_F(ConsoleInstall, AnswersThatStopTheRunLeaveTheFolderAsItWas)
{
    // The path sheet appends the product's folder to the folder typed.
    const std::string typed = Destination() + "\n";
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"the licence declined", "disagree\n"},
        {"no answer to the licence", ""},
        {"an empty line does not accept the licence", "\n\n"},
        {"the folder question cancelled", "agree\ncancel\n"},
        {"no answer to the folder question", "agree\n"},
    };
    for (const bool installedBefore : {false, true}) {
        Tarvolin::Test::RemoveTree(Destination());
        fs::create_directories(Destination());
        if (installedBefore) {
            ASSERT_EQ(InstallInto(Destination() + "/Sample Quest").exitCode, 0);
        }
        const Tree before = Snapshot(Destination());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (installedBefore ? ", over an install" : ", empty folder"));
            const ProgramResult run = Run({}, c.input);
            EXPECT_EQ(run.exitCode, 1) << run.output;
            EXPECT_NE(run.output.find("The installation did not complete."), std::string::npos);
            // Nothing ran: not even the install log is written.
            EXPECT_EQ(Snapshot(Destination()), before);
        }
    }
    // Answered as a person would, the same run installs.
    const ProgramResult run = Run({}, "agree\n" + typed);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Licence Agreement"), std::string::npos);
    EXPECT_NE(run.output.find("Sample Quest Licence Agreement"), std::string::npos); // the text, without tags
    EXPECT_NE(run.output.find("installed into: " + Destination() + "/Sample Quest\n"), std::string::npos);
}

TEST_F(ConsoleInstall, AStopAndANonDestructiveRunLeaveExactlyWhatWasThere)
{
    bool canHold = true;
    for (const bool installedBefore : {false, true}) {
        SCOPED_TRACE(installedBefore ? "over an install" : "into an empty folder");
        Tarvolin::Test::RemoveTree(Destination());
        fs::create_directories(Destination());
        if (installedBefore) {
            ASSERT_EQ(InstallInto(Destination()).exitCode, 0);
        }
        const Tree before = Snapshot(Destination());

        const ProgramResult nondestructive = Run({"--destination=" + Destination(), "--nondestructive=1"});
        EXPECT_EQ(nondestructive.exitCode, 1) << nondestructive.output;
        EXPECT_NE(nondestructive.output.find("non-destructive mode"), std::string::npos) << nondestructive.output;
        // A run that failed or stopped still records itself in the install log.
        EXPECT_EQ(WithoutRunRecords(Snapshot(Destination())), WithoutRunRecords(before));

        // The interrupt key is the stop button: at several points of the
        // executing pass, each while the program waits in a read of its
        // archives (so the stop always comes before the install is done).
        for (const int percent : {3, 30, 70}) {
            SCOPED_TRACE(percent);
            Tarvolin::Test::ReadHold hold;
            if (!HoldSlowArchives(&hold)) {
                canHold = false;
                break;
            }
            const ProgramResult stopped = RunUntilProgress({"--destination=" + Destination()}, percent, SIGINT, &hold);
            EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
            EXPECT_NE(stopped.output.find("Stopping the installation..."), std::string::npos) << stopped.output;
            EXPECT_EQ(WithoutRunRecords(Snapshot(Destination())), WithoutRunRecords(before));
        }
    }
    if (!canHold)
        GTEST_SKIP() << "the stops need fanotify to hold the program's reads (root)";
}

TEST_F(ConsoleInstall, ARunKilledAnywhereIsSetRightByTheNextInstall)
{
    // The tree a whole install over an earlier one leaves.
    ASSERT_EQ(Run({"--destination=" + Destination()}, {}, s_slowTomes).exitCode, 0);
    ASSERT_EQ(Run({"--destination=" + Destination()}, {}, s_slowTomes).exitCode, 0);
    const Tree whole = WithoutRunRecords(Snapshot(Destination()));
    for (const int percent : {10, 60, 98, 100}) {
        SCOPED_TRACE(percent);
        const ProgramResult killed = RunUntilProgress({"--destination=" + Destination()}, percent, SIGKILL);
        // Near the end the run may have ended by itself before the signal
        // came: the bar is drawn on the main thread, a little after the
        // install thread got there.
        EXPECT_TRUE(killed.exitCode == -1 || (percent >= 98 && killed.exitCode == 0)) << killed.output;
        const ProgramResult next = Run({"--destination=" + Destination()}, {}, s_slowTomes);
        ASSERT_EQ(next.exitCode, 0) << next.output;
        const Tree after = Snapshot(Destination());
        EXPECT_FALSE(HasLeftovers(after));
        EXPECT_EQ(WithoutRunRecords(after), whole);
    }
}

TEST_F(ConsoleInstall, AWarningDeclinedUndoesWhatWasPreparedAndAnUnattendedRunTakesTheDefault)
{
    // A read-only file where the product puts one: the conflict check warns.
    fs::create_directories(Destination() + "/Data");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Destination() + "/Data/Readme.txt", "an older read-me\n"));
    fs::permissions(Destination() + "/Data/Readme.txt", fs::perms::owner_read | fs::perms::group_read);
    const Tree before = Snapshot(Destination());

    const ProgramResult declined = Run({"--destination=" + Destination()}, "2\n");
    EXPECT_EQ(declined.exitCode, 1) << declined.output;
    EXPECT_NE(declined.output.find("will be replaced"), std::string::npos) << declined.output;
    EXPECT_EQ(Snapshot(Destination()), before);
    EXPECT_FALSE(HasLeftovers(Snapshot(Destination())));

    // With the errors log nobody answers: the default (Install) is taken at
    // once, and the question with its answer goes to the log.
    const std::string errors = m_folder.Path("errors.log");
    const ProgramResult unattended = Run({"--destination=" + Destination(), "--errors=" + errors});
    ASSERT_EQ(unattended.exitCode, 0) << unattended.output;
    EXPECT_EQ(Sha256(Destination() + "/Data/Readme.txt"), Sha256(k_sample + "/Files/Data/Readme.txt"));
    const std::string logged = Tarvolin::Test::ReadFile(errors);
    EXPECT_NE(logged.find("will be replaced"), std::string::npos) << logged;
    EXPECT_NE(logged.find("CLICKED: Install"), std::string::npos) << logged;
}

TEST_F(ConsoleInstall, SystemFoldersAndTheRootAreRefused)
{
    for (const char* folder : {"/", "/usr/local/games", "/etc"}) {
        SCOPED_TRACE(folder);
        const ProgramResult run = Run({std::string("--destination=") + folder});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find("cannot be installed into a system folder"), std::string::npos) << run.output;
    }
}

// tmux plays the person: it types the answers into the console's terminal
// and reads the screen.
class TmuxSession {
public:
    TmuxSession(const std::string& socket) : m_socket(socket) {}
    ~TmuxSession() { Tmux({"kill-server"}); }
    ProgramResult Tmux(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"tmux", "-S", m_socket});
        return RunProgram(arguments, ProgramOptions{{}, true});
    }
    std::string Screen() const { return Tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "sample"}).output; }
    // Waits until the screen shows the text; false after the time-out.
    bool WaitFor(const std::string& text, int seconds = 60) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    std::string m_socket;
};

TEST_F(ConsoleInstall, APersonAtTheTerminalAcceptsTypesTheFolderAndWatchesTheBar)
{
    if (!Tarvolin::Test::HaveProgram("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TmuxSession tmux(m_folder.Path("tmux.socket"));
    std::vector<std::string> start = {"new-session", "-d", "-s", "sample", "-x", "120", "-y", "50"};
    const std::vector<std::string> command = Command(s_slowTomes, {});
    start.insert(start.end(), command.begin(), command.end());
    ASSERT_EQ(tmux.Tmux(start).exitCode, 0);
    tmux.Tmux({"set-option", "-t", "sample", "remain-on-exit", "on"});

    ASSERT_TRUE(tmux.WaitFor("to accept")) << tmux.Screen();
    tmux.Tmux({"send-keys", "-t", "sample", "-l", "agree"});
    tmux.Tmux({"send-keys", "-t", "sample", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("Install into folder [")) << tmux.Screen();
    tmux.Tmux({"send-keys", "-t", "sample", "-l", Destination()});
    tmux.Tmux({"send-keys", "-t", "sample", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("installed into: " + Destination() + "/Sample Quest", 120)) << tmux.Screen();
    const std::string screen = tmux.Screen();
    // The bar is redrawn on its line and ends full.
    EXPECT_NE(screen.find("[########################################] 100%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("The installation finished successfully."), std::string::npos) << screen;
    // The program ends by itself ("installed into" is printed only for exit
    // status 0). tmux does not always record the status of a dead pane, so
    // only one it recorded is checked.
    ProgramResult status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        status = tmux.Tmux(
            {"display-message", "-p", "-t", "sample", "#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}"});
        if (status.output.rfind("1|", 0) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(status.output == "1|0|\n" || status.output == "1||\n") << status.output;
    EXPECT_EQ(Sha256(Destination() + "/Sample Quest/Data/Engine.dat"), Sha256(k_sample + "/Files/Data/Engine.dat"));
}

} // namespace
