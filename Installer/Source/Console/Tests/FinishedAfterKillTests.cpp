// The console program killed during its commit, after the first rename of
// the install, by the preloaded fault shim (TestSupport/PreloadFaultShim.cpp),
// and started again: the next start finishes the whole install, not only its
// files. The registry's Version value, the "Read Me" shortcut and the HTML
// install log end as a completed install leaves them, at every such kill
// point, and the start says one thing about it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/SampleTreeSupport.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using SampleTree::k_installer;
using SampleTree::k_packer;
using SampleTree::k_sample;
using Tarvolin::Test::ProgramOptions;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RunProgram;

namespace {

// Packs the sample once for the suite, then gives each test private folders with an older install,
// made by installing the sample and altering the result. An upgrade run to its end under the shim
// yields the numbers of the commit's renames and the entry count of a finished log. Later runs are
// killed at points taken from those numbers, started again without the shim, and held against the
// same measure. RestoreOlder has to come before each upgrade, and CommitRenames before Finished,
// which compares with the count it stores.
const std::string k_shim = TARVOLIN_FAULT_PRELOAD;
const char k_installLog[] = "Sample Quest Install Log.html";
const char k_shortcut[] = "Read Me";
const char k_prefs[] = "home/.config/com.tarvolin.Sample Quest.prefs";
// Same length as the new text, so the swap in SetUp moves nothing else in the file. The closing
// line break keeps 1.1 from matching a longer number such as 1.10.
const char k_oldVersion[] = "$Current User\\Sample Quest\\Version\n1.0\n";
const char k_newVersion[] = "$Current User\\Sample Quest\\Version\n1.1\n";

size_t Count(const std::string& text, const std::string& part)
{
    // Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be
    // empty, or the search would never move on.
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class FinishedAfterKill : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_work = new Tarvolin::Test::TempFolder("tarvolin-finish-");
        s_tomes = s_work->Path("tomes");
        fs::create_directories(s_tomes);
        // Only noted here; SetUp asserts it, so that each test fails with the reason.
        s_ready = RunProgram({k_packer, k_sample, s_tomes, "--bulk-mib", "4"}).exitCode == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_work;
        s_work = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "the sample product could not be packed";
        for (const char* folder : {"home/.config", "state", "tmp"})
            fs::create_directories(m_folder.Path(folder));
        // An older install: its Version value older, its shortcut leading
        // elsewhere, its log holding one entry.
        const ProgramResult older = Run({}, "");
        ASSERT_EQ(older.exitCode, 0) << older.output;
        std::string prefs = ReadFile(m_folder.Path(k_prefs));
        const size_t at = prefs.find(k_newVersion);
        // Also shows that a completed install writes exactly the text Finished looks for. Without
        // a match the replace below would throw.
        ASSERT_NE(at, std::string::npos) << prefs;
        prefs.replace(at, std::string(k_newVersion).size(), k_oldVersion);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path(k_prefs), prefs));
        m_oldPrefs = prefs;
        // A link cannot be created over an existing name, so the installed one goes first. The new
        // target need not exist.
        fs::remove(Destination() + "/" + k_shortcut);
        fs::create_symlink(Destination() + "/Data/Readme-older.txt", Destination() + "/" + k_shortcut);
        m_oldLog = ReadFile(Destination() + "/" + k_installLog);
        ASSERT_EQ(Count(m_oldLog, "<h2>"), 1u);
        // The -a keeps the shortcut a link instead of copying what it points to, and "/." takes
        // the folder's contents, not the folder itself.
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", Destination() + "/.", m_folder.Path("older")}), 0);
    }

    std::string Destination() const { return m_folder.Path("dest"); }
    std::string Log() const { return m_folder.Path("calls.log"); }

    void RestoreOlder() const
    {
        // Copying over what a killed run left would keep its extra files, so the folder is emptied
        // first. The settings and the journals lie outside it and are reset separately; a journal
        // left over would be acted on by the next run.
        Tarvolin::Test::RemoveTree(Destination());
        fs::create_directories(Destination());
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", m_folder.Path("older") + "/.", Destination()}), 0);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path(k_prefs), m_oldPrefs));
        Tarvolin::Test::RemoveTree(m_folder.Path("state/Tarvolin"));
    }

    // The program with private folders; with faults, the shim preloaded.
    ProgramResult Run(const std::vector<std::string>& faults, const std::string& input,
                      const std::vector<std::string>& options = {"--destination="}) const
    {
        // Going through env sets these variables for the installer alone and leaves the test's own
        // environment as it was.
        std::vector<std::string> command = {"env",
                                            "HOME=" + m_folder.Path("home"),
                                            "XDG_CONFIG_HOME=" + m_folder.Path("home/.config"),
                                            "XDG_DATA_HOME=" + m_folder.Path("home/.local/share"),
                                            "XDG_STATE_HOME=" + m_folder.Path("state"),
                                            "TMPDIR=" + m_folder.Path("tmp"),
                                            "XDG_RUNTIME_DIR=" + m_folder.Path("tmp")};
        if (!faults.empty()) {
            // AddressSanitizer refuses to start when another library is loaded before it, as the
            // preloaded shim is. Options already set are kept: "a=1" becomes
            // "a=1:verify_asan_link_order=0".
            const char* asan = std::getenv("ASAN_OPTIONS");
            command.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                              "verify_asan_link_order=0");
            command.push_back("LD_PRELOAD=" + k_shim);
            command.push_back("TARVOLIN_FAULT_LOG=" + Log());
            command.push_back("TARVOLIN_FAULT_PATHS=" + Destination() + ":" + m_folder.Path("state") + ":" +
                              m_folder.Path("home/.config"));
            // Must stand before the installer's path: env takes assignments only up to the
            // program's name.
            command.insert(command.end(), faults.begin(), faults.end());
        }
        command.push_back(k_installer);
        command.push_back("--tomes=" + s_tomes);
        // The bare "--destination=" stands for this test's folder and is completed here. An empty
        // list names no folder at all.
        for (const std::string& option : options)
            command.push_back(option == "--destination=" ? option + Destination() : option);
        ProgramOptions run;
        run.input = input;
        run.withStandardError = true;
        return RunProgram(command, run);
    }

    // The renames of the commit's working objects in a whole install over
    // the older one, by their number among the renames the shim counts.
    std::vector<long> CommitRenames()
    {
        RestoreOlder();
        fs::remove(Log());
        // The list of faults must not be empty, or Run would not preload the shim and there would
        // be no log to read.
        const ProgramResult whole = Run({"TARVOLIN_FAULT_NOSYNC=0"}, "1\n");
        EXPECT_EQ(whole.exitCode, 0) << whole.output;
        m_newLogEntries = Count(ReadFile(Destination() + "/" + k_installLog), "<h2>");
        std::vector<long> numbers;
        std::istringstream lines(ReadFile(Log()));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string kind;
            long number = 0;
            std::string from;
            fields >> kind >> number >> from;
            // The whole line is searched, since a path with a space, such as "Read Me", is cut
            // short in the field read above. "rename 7 /d/a.temp -> /d/a" gives 7. Other renames
            // are counted too, so the numbers may have gaps.
            if (kind == "rename" && line.find(".temp -> ") != std::string::npos)
                numbers.push_back(number);
        }
        return numbers;
    }

    // Whether the product's outputs are those of a completed install; what
    // differs otherwise.
    std::string Finished() const
    {
        // Gathers every difference instead of stopping at the first; empty means finished.
        std::string problems;
        if (ReadFile(m_folder.Path(k_prefs)).find(k_newVersion) == std::string::npos)
            problems += "Version: [" + ReadFile(m_folder.Path(k_prefs)) + "]\n";
        std::error_code error;
        // With the error code a missing link reads as an empty path and is reported, not thrown.
        if (fs::read_symlink(Destination() + "/" + k_shortcut, error) != fs::path(Destination() + "/Data/Readme.txt"))
            problems += "Read Me: not the new link\n";
        const std::string log = ReadFile(Destination() + "/" + k_installLog);
        // Equality also catches an entry written twice: 3 where 2 are expected.
        if (Count(log, "<h2>") != m_newLogEntries || log.find("Data/Engine.dat") == std::string::npos)
            problems += "the install log: [" + log + "]\n";
        for (const auto& entry : fs::directory_iterator(m_folder.Path("state/Tarvolin"), error))
            problems += "left: " + entry.path().string() + "\n";
        for (const auto& entry : fs::recursive_directory_iterator(Destination(), error)) {
            const std::string name = entry.path().filename().string();
            // The length test keeps the subtraction from wrapping round on short names.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".temp") == 0)
                problems += "left: " + entry.path().string() + "\n";
        }
        for (const auto& entry : fs::directory_iterator(m_folder.Path("home/.config"), error))
            if (entry.path().extension() != ".prefs")
                problems += "left: " + entry.path().string() + "\n";
        return problems;
    }

    static inline Tarvolin::Test::TempFolder* s_work = nullptr;
    static inline std::string s_tomes;
    static inline bool s_ready = false;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-finish-run-"};
    std::string m_oldPrefs;
    std::string m_oldLog;
    // Zero until CommitRenames has run.
    size_t m_newLogEntries = 0;
};

TEST_F(FinishedAfterKill, TheNextStartFinishesTheValuesTheShortcutAndTheLog)
{
    const std::vector<long> renames = CommitRenames();
    ASSERT_GE(renames.size(), 3u) << ReadFile(Log());
    // The older install's entry and the upgrade's own.
    EXPECT_EQ(m_newLogEntries, 2u);
    // The measure must hold for a run that was not killed, or a difference found later would prove
    // nothing about the kill.
    EXPECT_EQ(Finished(), "");
    // Every rename after the first, and just after the last.
    std::vector<long> points(renames.begin() + 1, renames.end());
    // Renames 4, 5 and 7 give the points 5, 7 and 8. Rename 4 is left out because before it no
    // working file is in place yet.
    points.push_back(renames.back() + 1);
    for (const long point : points) {
        SCOPED_TRACE("killed before rename " + std::to_string(point));
        RestoreOlder();
        fs::remove(Log());
        const ProgramResult killed = Run({"TARVOLIN_FAULT_KILL=rename:" + std::to_string(point)}, "1\n");
        // A run that ended by itself, with no rename at this number, would leave nothing to
        // finish, so the test stops here.
        ASSERT_TRUE(killed.started && WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
            << killed.output;
        // The next start: the person declines the licence.
        const ProgramResult next = Run({}, "disagree\n", {});
        // Declining ends the run with 1 and installs nothing anew, so what Finished sees comes
        // from the settling of the killed run. No destination is passed either.
        EXPECT_EQ(next.exitCode, 1) << next.output;
        EXPECT_NE(next.output.find("that was cut short has been completed."), std::string::npos) << next.output;
        EXPECT_EQ(next.output.find("could not be set right"), std::string::npos) << next.output;
        EXPECT_EQ(next.output.find("was not made"), std::string::npos) << next.output;
        EXPECT_EQ(Finished(), "") << next.output;
    }
}

} // namespace
