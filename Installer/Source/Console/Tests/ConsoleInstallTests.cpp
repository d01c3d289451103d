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

#include <algorithm>
#include <cerrno>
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

#include "Installer/Source/Console/Tests/MountNamespace.h"
#include "Packages/Kivra/KFile.h"
#include "Installer/Source/Console/Tests/SampleTreeSupport.h"
#include "Packages/Kivra/KFileRead.h"
#include "TestSupport/DiskImage.h"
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

using SampleTree::Snapshot;
using SampleTree::Tree;
using SampleTree::Sha256;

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
                                            "XDG_STATE_HOME=" + m_folder.Path("home/.local/state"),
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

    // The sample with some of its files replaced (path below the sample
    // folder, new text), packed into a folder of the test; its tomes folder,
    // "" when the packer failed.
    std::string PackVariant(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files) const
    {
        const std::string sample = m_folder.Path(name + "/sample");
        const std::string tomes = m_folder.Path(name + "/tomes");
        std::error_code error;
        fs::create_directories(tomes, error);
        fs::copy(k_sample, sample, fs::copy_options::recursive, error);
        for (const auto& file : files)
            if (!Tarvolin::Test::WriteFile(sample + "/" + file.first, file.second))
                return std::string();
        const ProgramResult packed = RunProgram({k_packer, sample, tomes}, ProgramOptions{{}, true});
        EXPECT_EQ(packed.exitCode, 0) << packed.output;
        return error || packed.exitCode != 0 ? std::string() : tomes;
    }
    // The sample's product data with one value replaced.
    static std::string ProductDataWith(const std::string& key, const std::string& value)
    {
        std::string data = Tarvolin::Test::ReadFile(k_sample + "/Tomes/ProductData.xml");
        const size_t line = data.find("\n" + key + "\t");
        const size_t end = data.find('\n', line + 1);
        data.replace(line + 1, end - line - 1, key + "\t" + value);
        return data;
    }

    // An install into the folder; a warnings question (an install over an
    // earlier one) is answered "Install".
    ProgramResult InstallInto(const std::string& folder) const
    {
        return Run({"--destination=" + folder}, "1\n");
    }

    // One step of a conversation with the program: once its output (after
    // what the step before matched) holds the text, or a progress line of
    // at least `percent`, the line is typed or the signal sent.
    struct Step {
        std::string waitFor;
        int percent = -1;
        std::string type = {};
        int signal = 0;
    };

    // Runs the program with its input and output on pipes: `typed` is
    // written at once (answers to questions that may come), then the steps
    // in order. The input is closed after the last step; the program is
    // killed when it has not ended two minutes after its start. The exit
    // code (-1 for a signal's end) and the output; `done` tells whether
    // every step was taken.
    //
    // With a hold (see ReadHold.h), a step's signal comes while the program
    // waits in a read of its archives: once the step's text or percent is
    // there, the program's next read is held, the signal is sent, and the
    // reads go on only after the program said it stops and its main thread
    // waits again (the stop is then taken), so the install can never finish
    // before the signal counts.
    ProgramResult Converse(const std::vector<std::string>& options, const std::string& tomes,
                           const std::string& typed, const std::vector<Step>& steps, bool* done = nullptr,
                           Tarvolin::Test::ReadHold* hold = nullptr) const
    {
        ProgramResult result;
        // Typing to a program that has ended must not end the test.
        signal(SIGPIPE, SIG_IGN);
        int output[2];
        int input[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            return result;
        if (pipe2(input, O_CLOEXEC) != 0) {
            close(output[0]);
            close(output[1]);
            return result;
        }
        const pid_t pid = Tarvolin::Test::StartProgram(Command(tomes, options), output[1], input[0]);
        close(output[1]);
        close(input[0]);
        if (pid <= 0) {
            close(output[0]);
            close(input[1]);
            return result;
        }
        result.started = true;
        int typing = input[1];
        Tarvolin::Test::Internal::WriteAllTo(typing, typed);
        size_t step = 0;
        size_t from = 0;
        auto finishSteps = [&] {
            if (step == steps.size() && typing >= 0) {
                close(typing);
                typing = -1;
            }
        };
        finishSteps();
        // A signal waiting for the hold, and one sent while reads are held.
        int heldSignal = 0;
        bool signalledInHold = false;
        const std::regex bar(R"(\] +([0-9]+)%)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool killed = false;
        for (;;) {
            if (!killed && std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                killed = true;
            }
            if (heldSignal != 0 && hold->Holding()) {
                kill(pid, heldSignal);
                heldSignal = 0;
                signalledInHold = true;
            }
            if (signalledInHold && result.output.find("Stopping the installation...") != std::string::npos &&
                MainThreadWaits(pid)) {
                hold->Release();
                signalledInHold = false;
            }
            pollfd wait[2] = {{output[0], POLLIN, 0}, {hold != nullptr ? hold->Descriptor() : -1, POLLIN, 0}};
            if (poll(wait, 2, signalledInHold ? 10 : 1000) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (wait[1].revents != 0)
                hold->Serve();
            if (wait[0].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(output[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            result.output.append(buffer, size_t(got));
            while (step < steps.size() && heldSignal == 0) {
                const Step& next = steps[step];
                size_t end = std::string::npos;
                if (next.percent >= 0) {
                    const std::string rest = result.output.substr(from);
                    for (std::sregex_iterator it(rest.begin(), rest.end(), bar), last; it != last; ++it)
                        if (std::stoi((*it)[1].str()) >= next.percent) {
                            end = from + size_t(it->position() + it->length());
                            break;
                        }
                } else {
                    const size_t at = result.output.find(next.waitFor, from);
                    if (at != std::string::npos)
                        end = at + next.waitFor.size();
                }
                if (end == std::string::npos)
                    break;
                from = end;
                if (next.signal != 0 && hold != nullptr) {
                    hold->Hold();
                    heldSignal = next.signal;
                } else if (next.signal != 0) {
                    kill(pid, next.signal);
                } else {
                    Tarvolin::Test::Internal::WriteAllTo(typing, next.type + "\n");
                }
                ++step;
                finishSteps();
            }
        }
        close(output[0]);
        if (typing >= 0)
            close(typing);
        if (hold != nullptr)
            hold->Release();
        if (done != nullptr)
            *done = step == steps.size() && heldSignal == 0;
        result.exitCode = Tarvolin::Test::WaitForExit(pid, &result.status);
        return result;
    }

    // An install of the slow sample into the destination (a warnings
    // question is answered "Install"), sent the signal once a progress line
    // of at least percent appears (while its reads are held, with a hold).
    ProgramResult RunUntilProgress(const std::vector<std::string>& options, int percent, int signal,
                                   Tarvolin::Test::ReadHold* hold = nullptr) const
    {
        return Converse(options, s_slowTomes, "1\n", {Step{"", percent, "", signal}}, nullptr, hold);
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

// The install path ends in one separator whatever the destination option
// ends with: the registry value and the install log's heading hold it so.
TEST_F(ConsoleInstall, ADestinationEndingInSeparatorsGivesAnInstallPathWithOne)
{
    for (const char* ending : {"/", "//", "/\\"}) {
        SCOPED_TRACE(ending);
        const ProgramResult run = InstallInto(Destination() + ending);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const std::string prefs =
            Tarvolin::Test::ReadFile(m_folder.Path("home/.config/com.tarvolin.Sample Quest.prefs"));
        EXPECT_NE(prefs.find("InstallPath\n" + Destination() + "/\n"), std::string::npos) << prefs;
        const std::string log = Tarvolin::Test::ReadFile(Destination() + "/Sample Quest Install Log.html");
        EXPECT_NE(log.find("Installing Sample Quest to " + Destination() + "/ on"), std::string::npos) << log;
        EXPECT_EQ(log.find(Destination() + "//"), std::string::npos) << log;
        fs::remove_all(Destination());
        fs::create_directories(Destination());
    }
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
    const ProgramResult run = Run({}, "agree\n" + typed + "1\n");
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

        const ProgramResult nondestructive = Run({"--destination=" + Destination(), "--nondestructive=1"}, "1\n");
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
    ASSERT_EQ(Run({"--destination=" + Destination()}, "1\n", s_slowTomes).exitCode, 0);
    const Tree whole = WithoutRunRecords(Snapshot(Destination()));
    for (const int percent : {10, 60, 98, 100}) {
        SCOPED_TRACE(percent);
        const ProgramResult killed = RunUntilProgress({"--destination=" + Destination()}, percent, SIGKILL);
        // Near the end the run may have ended by itself before the signal
        // came: the bar is drawn on the main thread, a little after the
        // install thread got there.
        EXPECT_TRUE(killed.exitCode == -1 || (percent >= 98 && killed.exitCode == 0)) << killed.output;
        const ProgramResult next = Run({"--destination=" + Destination()}, "1\n", s_slowTomes);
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

TEST_F(ConsoleInstall, AFolderTheInstallCannotUseIsRefusedAndTheQuestionComesBack)
{
    // A system folder; a folder nobody may write into; one with too little
    // space (for root, whom file modes do not stop, the last two are a
    // read-only mount and a small tmpfs in a mount namespace of the
    // program's own); then a good one.
    const std::string locked = m_folder.Path("locked");
    const std::string small = m_folder.Path("small");
    fs::create_directories(locked);
    fs::create_directories(small);
    const bool root = geteuid() == 0;
    std::vector<std::string> answers = {"agree", "/usr"};
    std::vector<std::string> refusals = {"The product cannot be installed into a system folder."};
    if (root) {
        answers.insert(answers.end(), {locked, small});
        refusals.push_back("The folder " + locked + " cannot be written to.");
        refusals.push_back("is needed to install Sample Quest.");
    } else {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        answers.push_back(locked);
        refusals.push_back("The folder " + locked + " cannot be written to.");
    }
    answers.push_back(Destination());
    std::string input;
    for (const std::string& answer : answers)
        input += answer + "\n";
    const ProgramResult run =
        root ? ConsoleTest::RunInMountNamespace(Command(s_tomes, {}),
                                                {{ConsoleTest::Mount::k_readOnly, locked},
                                                 {ConsoleTest::Mount::k_tmpfs, small, 64 * 1024}},
                                                input)
             : Run({}, input);
    ASSERT_NE(run.exitCode, 120) << "the mounts could not be made";
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Each refusal is shown, and the folder is asked for again after it.
    size_t at = run.output.find("Install into folder [");
    for (const std::string& refusal : refusals) {
        const size_t shown = run.output.find(refusal, at);
        ASSERT_NE(shown, std::string::npos) << refusal << "\n" << run.output;
        at = run.output.find("Install into folder [", shown);
        ASSERT_NE(at, std::string::npos) << "asked again after: " << refusal << "\n" << run.output;
    }
    EXPECT_NE(run.output.find("Sample Quest was installed into: " + Destination() + "/Sample Quest\n", at),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Sha256(Destination() + "/Sample Quest/Data/Engine.dat"), Sha256(k_sample + "/Files/Data/Engine.dat"));
    EXPECT_TRUE(fs::is_empty(locked));
    EXPECT_FALSE(fs::exists("/usr/Sample Quest"));
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
}

// The private folders a run made under TMPDIR (its temporary data folder),
// by name.
std::set<std::string> TemporaryDataFolders(const std::string& tmp)
{
    std::set<std::string> names;
    if (fs::exists(tmp + "/Tarvolin"))
        for (const auto& entry : fs::directory_iterator(tmp + "/Tarvolin"))
            names.insert(entry.path().filename().string());
    return names;
}

TEST_F(ConsoleInstall, ASignalAtAnyQuestionOrDuringTheInstallCancelsAndLeavesNothingBehind)
{
    // An earlier install whose read-me is read-only: every run meets the
    // licence, the folder and the warnings questions, then the install.
    const std::string product = Destination() + "/Sample Quest";
    ASSERT_EQ(Run({"--destination=" + product}, {}, s_slowTomes).exitCode, 0);
    fs::permissions(product + "/Data/Readme.txt", fs::perms::owner_read | fs::perms::group_read);
    const Tree before = Snapshot(Destination());
    ASSERT_TRUE(TemporaryDataFolders(m_folder.Path("tmp")).empty());

    const Step licence{"to accept", -1, "agree"};
    const Step folder{"Install into folder [", -1, Destination()};
    const Step warnings{"Choose 1 or 2", -1, "1"};
    const struct {
        const char* name;
        std::vector<Step> answered; // the questions before the signal
        Step at;
        bool installing;
    } points[] = {
        {"the licence", {}, {"to accept"}, false},
        {"the folder", {licence}, {"Install into folder ["}, false},
        {"the warnings", {licence, folder}, {"Choose 1 or 2"}, false},
        {"the install", {licence, folder, warnings}, {"", 30}, true},
    };
    for (const auto& point : points) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
            SCOPED_TRACE(name + " at " + point.name);
            std::vector<Step> steps = point.answered;
            steps.push_back(point.at);
            steps.back().signal = signal;
            bool done = false;
            const ProgramResult run = Converse({}, s_slowTomes, "", steps, &done);
            EXPECT_TRUE(done) << run.output;
            EXPECT_EQ(run.exitCode, 1) << run.output;
            EXPECT_NE(run.output.find("The installation was cancelled (" + name + ")."), std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("installed into"), std::string::npos) << run.output;
            if (point.installing) {
                EXPECT_NE(run.output.find("Stopping the installation... (" + name + ")"), std::string::npos)
                    << run.output;
            }
            // The product as it was, byte for byte; no staged file and no
            // temporary data folder left. Only a run that installed adds
            // its entry to the install log.
            Tree after = Snapshot(Destination());
            EXPECT_FALSE(HasLeftovers(after));
            Tree expected = before;
            if (point.installing)
                expected["Sample Quest/Sample Quest Install Log.html"] = after["Sample Quest/Sample Quest Install Log.html"];
            EXPECT_EQ(after, expected);
            EXPECT_TRUE(TemporaryDataFolders(m_folder.Path("tmp")).empty());
        }
    }
}

// Every path below the folder whose file name is the name.
std::vector<std::string> Named(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() == name)
            found.push_back(it->path().string());
    return found;
}

TEST_F(ConsoleInstall, AFolderLinkInTheDestinationIsRefusedAndWhatItLeadsToStaysAsItWas)
{
    const std::string logInFolder = PackVariant("log-in-folder", {{"Tomes/ProductData.xml",
                                                                   ProductDataWith("LogFileName", "Logs\\Install Log")}});
    ASSERT_FALSE(logInFolder.empty());
    const struct {
        const char* name;
        std::string tomes;
        const char* link;
        int exitCode;
        const char* refusedBy;
    } cases[] = {
        // Product files would go behind it: nothing is installed.
        {"a folder of the product", s_tomes, "Data", 1, "(ConflictManager::AddFile)"},
        // Only the install log would: the product is installed without it.
        {"the install log's folder", logInFolder, "Logs", 3, "(InstallLog::Save)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tarvolin::Test::RemoveTree(Destination());
        Tarvolin::Test::RemoveTree(m_folder.Path("elsewhere"));
        fs::create_directories(Destination());
        fs::create_directories(m_folder.Path("elsewhere/Maps"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("elsewhere/Readme.txt"), "the user's own\n"));
        fs::create_directory_symlink(m_folder.Path("elsewhere"), Destination() + "/" + c.link);
        const Tree elsewhere = Snapshot(m_folder.Path("elsewhere"));

        const ProgramResult run = Run({"--destination=" + Destination()}, "1\n", c.tomes);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find("\"" + Destination() + "/" + c.link + "\" in the install folder is a symbolic link (to \"" +
                                  m_folder.Path("elsewhere") + "\")"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find(c.refusedBy), std::string::npos) << run.output;
        EXPECT_EQ(Snapshot(m_folder.Path("elsewhere")), elsewhere);
        EXPECT_TRUE(fs::is_symlink(Destination() + "/" + c.link));
        EXPECT_FALSE(HasLeftovers(Snapshot(Destination())));
        EXPECT_EQ(fs::exists(Destination() + "/Art/Banner.txt"), c.exitCode == 3);
    }
}

// The destination named is itself a link to a folder (the person's own, as a
// games folder kept on another disk): it is resolved once, at the start,
// and the product, its install log and its registry values go to the folder
// it leads to, as into that folder named directly; a second install over it
// replaces it. A link below it is still refused.
TEST_F(ConsoleInstall, ADestinationThatIsALinkIsInstalledIntoTheFolderItLeadsTo)
{
    const std::string target = m_folder.Path("games on another disk");
    const std::string link = m_folder.Path("games");
    fs::create_directories(target);
    fs::create_directory_symlink(target, link);
    const std::string prefs = m_folder.Path("home/.config/com.tarvolin.Sample Quest.prefs");
    const std::string log = target + "/Sample Quest Install Log.html";
    for (const size_t run : {1u, 2u}) {
        SCOPED_TRACE(run == 1 ? "into the empty folder" : "over the first install");
        const ProgramResult installed = InstallInto(link);
        EXPECT_EQ(installed.exitCode, 0) << installed.output;
        EXPECT_NE(installed.output.find("Sample Quest was installed into: " + target + "\n"), std::string::npos)
            << installed.output;
        EXPECT_EQ(installed.output.find("could not be made"), std::string::npos) << installed.output;
        EXPECT_EQ(installed.output.find("Error"), std::string::npos) << installed.output;
        for (const auto& copy : k_copies)
            EXPECT_EQ(Sha256(target + "/" + copy.first), Sha256(k_sample + "/" + copy.second)) << copy.first;
        EXPECT_EQ(fs::read_symlink(target + "/Read Me").string(), target + "/Data/Readme.txt");
        EXPECT_EQ(CountOf(Tarvolin::Test::ReadFile(log), "Installing Sample Quest to " + target + "/ on"), run);
        EXPECT_NE(Tarvolin::Test::ReadFile(prefs).find("InstallPath\n" + target + "/\n"), std::string::npos);
        EXPECT_FALSE(HasLeftovers(Snapshot(target)));
        EXPECT_TRUE(fs::is_symlink(link));
    }

    // A link planted below it: refused, and what it leads to stays as it was.
    fs::create_directories(m_folder.Path("elsewhere"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("elsewhere/Readme.txt"), "the user's own\n"));
    Tarvolin::Test::RemoveTree(target + "/Data");
    fs::create_directory_symlink(m_folder.Path("elsewhere"), target + "/Data");
    const Tree elsewhere = Snapshot(m_folder.Path("elsewhere"));
    const ProgramResult refused = InstallInto(link);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("\"" + target + "/Data\" in the install folder is a symbolic link (to \"" +
                                  m_folder.Path("elsewhere") + "\")"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(Snapshot(m_folder.Path("elsewhere")), elsewhere);
    EXPECT_TRUE(fs::is_symlink(target + "/Data"));
    EXPECT_FALSE(HasLeftovers(Snapshot(target)));
}

// Every value of the product data that becomes part of a path the install
// writes or removes (the install log's name, and the folder the product adds
// to the chosen one), climbing out or absolute: refused, with a message
// naming it, and nothing written outside the install folder.
TEST_F(ConsoleInstall, NamesFromTheProductDataNeverLeaveTheInstallFolder)
{
    const struct {
        const char* key;
        std::string value;
        std::string escaped; // the file name a write outside would leave
    } names[] = {
        {"LogFileName", "..\\..\\Escaped Log", "Escaped Log.html"},
        {"LogFileName", "Logs/../../../Escaped Log", "Escaped Log.html"},
        {"LogFileName", m_folder.Path("Escaped Log"), "Escaped Log.html"},
        {"AppendToInstallLocation", "..\\..\\Escaped", "Escaped"},
        {"AppendToInstallLocation", "Sample Quest\\..\\..\\..\\Escaped", "Escaped"},
        {"AppendToInstallLocation", m_folder.Path("Escaped"), "Escaped"},
    };
    int variant = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(std::string(name.key) + " " + name.value);
        const std::string tomes = PackVariant("hostile-" + std::to_string(variant++),
                                              {{"Tomes/ProductData.xml", ProductDataWith(name.key, name.value)}});
        ASSERT_FALSE(tomes.empty());
        Tarvolin::Test::RemoveTree(Destination());
        const std::string inner = Destination() + "/a/b";
        fs::create_directories(inner);
        std::string shown = name.value;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        if (std::string(name.key) == "LogFileName") {
            // The log outside is never written; the product is installed,
            // and the run says what it could not do.
            const ProgramResult logged = Run({"--destination=" + inner}, {}, tomes);
            EXPECT_EQ(logged.exitCode, 3) << logged.output;
            EXPECT_NE(logged.output.find(shown + ".html could not be created. The name leaves the install folder."),
                      std::string::npos)
                << logged.output;
            EXPECT_EQ(Sha256(inner + "/Data/Engine.dat"), Sha256(k_sample + "/Files/Data/Engine.dat"));
        } else {
            // A folder the product adds to the chosen one may not leave it:
            // nothing is installed.
            const Tree before = Snapshot(Destination());
            bool done = false;
            const ProgramResult appended = Converse(
                {}, tomes, "", {Step{"to accept", -1, "agree"}, Step{"Install into folder [", -1, inner}}, &done);
            EXPECT_TRUE(done) << appended.output;
            EXPECT_EQ(appended.exitCode, 1) << appended.output;
            EXPECT_NE(appended.output.find(shown + " could not be created. The name leaves the chosen folder."),
                      std::string::npos)
                << appended.output;
            EXPECT_TRUE(Named(Destination(), "Engine.dat").empty());
            EXPECT_EQ(Snapshot(Destination()), before);
        }
        EXPECT_TRUE(Named(m_folder.Folder(), name.escaped).empty());
    }
}

TEST_F(ConsoleInstall, ACorruptMemberEndsTheInstallPromptlyWithAnErrorThatTheArchiveIsDamaged)
{
    // A copy of the product whose "Data\Engine.dat" has one byte of its
    // stored data changed.
    const std::string tomes = m_folder.Path("corrupt");
    fs::copy(s_tomes, tomes, fs::copy_options::recursive);
    const std::string archivePath = tomes + "/Sample Data.KVR";
    uint64_t offset = 0;
    {
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileOpenArchive(archivePath.c_str(), 0, 0, &archive));
        Tarvolin::IOUnit* file = nullptr;
        ASSERT_EQ(KFileOpenFile(archive, "Data\\Engine.dat", 0, &file), KFILE_FOUND_IN_ARCHIVE);
        offset = KFileGetFileArchiveOffset(file) + KFileGetFileCompressedSize(file) / 2;
        KFileCloseFile(file);
        KFileCloseArchive(archive);
    }
    std::string bytes = Tarvolin::Test::ReadFile(archivePath);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(archivePath, bytes));

    const Tree before = Snapshot(Destination());
    // The run ends by itself (Converse kills it only after two minutes, a
    // hang guard: the exit code is then not 1).
    const ProgramResult run = Converse({"--destination=" + Destination()}, tomes, "", {});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // It says that the archive is damaged, and keeps the error code.
    const std::string damaged =
        "The archive " + archivePath + " is damaged: Data/Engine.dat could not be read from it (error ";
    EXPECT_NE(run.output.find(damaged), std::string::npos) << run.output;
    // Promptly: the member is read once more through reopened archives, and
    // then the error stands. Every retry writes its line to the install log,
    // so one line proves that no further attempts (those of the minute in
    // which a supplied disc is retried) were made.
    const std::string log = Tarvolin::Test::ReadFile(Destination() + "/Sample Quest Install Log.html");
    EXPECT_EQ(CountOf(log, "Error encountered. Retrying: " + damaged), 1u) << log;
    EXPECT_EQ(CountOf(log, "Retrying"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Error: " + damaged), 1u) << log;
    // The installer's data lies in the tomes folder: no disc is asked for.
    EXPECT_EQ(run.output.find("Disc needed"), std::string::npos) << run.output;
    EXPECT_EQ(WithoutRunRecords(Snapshot(Destination())), WithoutRunRecords(before));
    EXPECT_FALSE(HasLeftovers(Snapshot(Destination())));
    EXPECT_TRUE(TemporaryDataFolders(m_folder.Path("tmp")).empty());
}

TEST_F(ConsoleInstall, ADiscRequestIsAnsweredAtTheTerminalOrCancelledAtTheEndOfInput)
{
    std::string script = Tarvolin::Test::ReadFile(k_sample + "/Installer/InstallerFileList.xml");
    const std::string target = "<target location='user'>";
    script.insert(script.find(target) + target.size(),
                  "\n\t\t<disc name='Sample Disc' with_file='Disc\\Check.dat'></disc>");
    const std::string tomes = PackVariant("disc", {{"Installer/InstallerFileList.xml", script}});
    ASSERT_FALSE(tomes.empty());
    const std::string disc = m_folder.Path("media/Sample Disc");
    fs::create_directories(disc + "/Disc");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(disc + "/Disc/Check.dat", "disc"));
    const std::string prompt = "Folder where the disc is mounted";

    // The person names the folder: the install goes on.
    bool done = false;
    const ProgramResult answered =
        Converse({"--destination=" + Destination()}, tomes, "", {Step{prompt, -1, disc}}, &done);
    EXPECT_TRUE(done);
    EXPECT_EQ(answered.exitCode, 0) << answered.output;
    EXPECT_EQ(Sha256(Destination() + "/Data/Engine.dat"), Sha256(k_sample + "/Files/Data/Engine.dat"));

    // A folder without the disc's file is asked again; then the input
    // ends: cancelled, nothing changed.
    Tarvolin::Test::RemoveTree(Destination());
    fs::create_directories(Destination());
    const ProgramResult cancelled =
        Converse({"--destination=" + Destination()}, tomes, "", {Step{prompt, -1, m_folder.Path("media")}}, &done);
    EXPECT_TRUE(done);
    EXPECT_EQ(cancelled.exitCode, 1) << cancelled.output;
    EXPECT_NE(cancelled.output.find("That folder does not hold"), std::string::npos) << cancelled.output;
    EXPECT_NE(cancelled.output.find("The installation was cancelled."), std::string::npos) << cancelled.output;
    EXPECT_TRUE(WithoutRunRecords(Snapshot(Destination())).empty());
    EXPECT_TRUE(TemporaryDataFolders(m_folder.Path("tmp")).empty());
}

TEST_F(ConsoleInstall, ASettingOrALogThatCannotBeWrittenIsShownAndTheExitStatusSaysSo)
{
    const std::string prefs = m_folder.Path("home/.config/com.tarvolin.Sample Quest.prefs");
    const std::string log = Destination() + "/Sample Quest Install Log.html";
    const struct {
        const char* name;
        std::string blocked; // a folder where the file must go
        std::string message;
        std::string what; // as the run's last line names it
    } cases[] = {
        {"the registry values' preference file", prefs, "Error writing " + prefs + ".", "the registry values"},
        {"the install log", log, "The file " + log + " could not be created.", "the install log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tarvolin::Test::RemoveTree(Destination());
        Tarvolin::Test::RemoveTree(prefs);
        fs::create_directories(c.blocked);
        const ProgramResult run = InstallInto(Destination());
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // One outcome, naming what was not done.
        EXPECT_NE(run.output.find("Sample Quest was installed into: " + Destination() +
                                  "\nNot everything the installation should do could be done: " + c.what +
                                  " could not be made (see the messages above).\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("did not complete"), std::string::npos) << run.output;
        EXPECT_EQ(Sha256(Destination() + "/Data/Engine.dat"), Sha256(k_sample + "/Files/Data/Engine.dat"));
        Tarvolin::Test::RemoveTree(c.blocked);
    }
}

// The commit journals in the state folder.
std::vector<std::string> Journals(const std::string& stateFolder)
{
    std::vector<std::string> journals;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(stateFolder + "/Tarvolin", error))
        if (entry.path().filename().string().find(".journal") != std::string::npos)
            journals.push_back(entry.path().filename().string());
    return journals;
}

// A file system with neither a rename that refuses to replace nor hard links
// nor symbolic links (exFAT, as a drive shared with other systems is
// formatted): the product is installed, and replaced by a second install, as
// on ext4; only the shortcut, which cannot be held there, is left out, and
// the run says so.
TEST_F(ConsoleInstall, OnExfatTheProductIsInstalledAndReplacedAndOnlyTheShortcutIsLeftOut)
{
    // exFAT through exfat-fuse on an image of the test's own.
    Tarvolin::Test::DiskImage exfat(Tarvolin::Test::DiskImage::Type::exfat, m_folder.Folder());
    const std::string why = exfat.Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(exfat.Make(), "");
    const std::string folder = exfat.MountPoint() + "/Sample Quest";
    fs::create_directories(folder);

    // The same install on ext4, for comparison (without the entries that
    // name their folder, and the shortcut).
    ASSERT_EQ(InstallInto(Destination()).exitCode, 0);
    Tree onExt4 = WithoutRunRecords(Snapshot(Destination()));
    ASSERT_EQ(onExt4.erase("Read Me"), 1u);
    onExt4.erase("Uninstall.xml");

    for (const char* run : {"into an empty folder", "over the first install"}) {
        SCOPED_TRACE(run);
        const ProgramResult installed = InstallInto(folder);
        EXPECT_EQ(installed.exitCode, 3) << installed.output;
        EXPECT_NE(installed.output.find("Sample Quest was installed into: " + folder +
                                        "\nNot everything the installation should do could be done: the shortcut " +
                                        folder + "/Read Me could not be made (see the messages above).\n"),
                  std::string::npos)
            << installed.output;
        EXPECT_EQ(installed.output.find("could not be renamed"), std::string::npos) << installed.output;
        const Tree tree = Snapshot(folder);
        for (const auto& copy : k_copies)
            EXPECT_EQ(Sha256(folder + "/" + copy.first), Sha256(k_sample + "/" + copy.second)) << copy.first;
        Tree product = WithoutRunRecords(tree);
        product.erase("Uninstall.xml");
        EXPECT_EQ(product, onExt4);
        // The uninstall data names what was made: no shortcut.
        if (std::string(run) == "into an empty folder") {
            EXPECT_EQ(UninstallEntries(folder), TreeEntries(folder, tree, true));
        }
        EXPECT_FALSE(HasLeftovers(tree));
        EXPECT_TRUE(Journals(m_folder.Path("home/.local/state")).empty());
        EXPECT_EQ(CountOf(Tarvolin::Test::ReadFile(folder + "/Sample Quest Install Log.html"), "Installing Sample Quest to "),
                  std::string(run) == "into an empty folder" ? 1u : 2u);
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
