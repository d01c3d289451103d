// The console program cut short and failing, as a person would meet it: the
// sample product with bulk data installed over an older install of it whose
// every file differs, with a preloaded fault shim (TestSupport/
// PreloadFaultShim.cpp) that kills the real program before each rename of
// the install and at random instants, or fails each write, rename and sync
// in turn. After the next start (a run the person cancels at its first
// question, or a non-destructive run) every file, compared by sha256, is
// wholly old or wholly new, no working, parked or journal file is left, and
// the person's own files named like them are as they were, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/SampleTreeSupport.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using SampleTree::k_installer;
using SampleTree::k_packer;
using SampleTree::k_sample;
using SampleTree::Snapshot;
using SampleTree::Tree;
using Tarvolin::Test::ProgramOptions;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::RunProgram;

namespace {

const std::string k_shim = TARVOLIN_FAULT_PRELOAD;
// Every run adds its entry to the install log: it is no part of the product.
const char k_installLog[] = "Sample Quest Install Log.html";
const char k_shortcut[] = "Read Me";
// The answer to the warnings question of an install over an earlier one
// ("Install"); without it the end of the input cancels the run.
const char k_installAnswer[] = "1\n";
#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a run takes about four times as long: the sweeps
// below take every second call.
constexpr size_t k_stride = 2;
#else
constexpr size_t k_stride = 1;
#endif
const char k_emptySha256[] = "f:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The person's own files in the product's folder, named like the
// installer's working ("temp", "Temporary") and parked ("Trash") files.
const std::map<std::string, std::string> k_planted = {
    {"Data/Readme.txt.temp", "my draft of the read-me\n"},
    {"Data/Readme.txt.Trash", "an old read-me I keep\n"},
    {"Data/Maps/Forest.map.0badf00d.Trash", "a map I drew\n"},
    {"Saves/Slot1.sav.Trash", "an old save (there is no Slot1.sav)\n"},
    {"Sound/Theme.wav.Temporary", "a recording\n"},
    {"notes.Temporary", "notes\n"},
    {"Bulk.temp/mine.bin", "a folder of mine\n"},
};
const char* const k_plantedFolders[] = {"Empty.temp", "Art/Sketches.Trash"};

bool IsStagingName(const std::string& name)
{
    for (const char* suffix : {".temp", ".Temporary", ".Trash", ".link", ".new"})
        if (name.size() > std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
            return true;
    return false;
}

// The tree without the install log and the copies of it that a save cut
// short leaves ("<log>.%08X.new"; the log's writer is not the commit's).
Tree Product(Tree tree)
{
    const std::string copies = std::string(k_installLog) + ".";
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& path = it->first;
        const bool copy = path.size() == copies.size() + 12 && path.compare(0, copies.size(), copies) == 0 &&
                          path.compare(path.size() - 4, 4, ".new") == 0;
        it = path == k_installLog || copy ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// What the fault shim's log says: one entry per call it counted.
struct Call {
    std::string kind;
    long number = 0;
    std::string what;
};

std::vector<Call> ReadCalls(const std::string& log)
{
    std::vector<Call> calls;
    std::istringstream lines(Tarvolin::Test::ReadFile(log));
    std::string line;
    while (std::getline(lines, line)) {
        Call call;
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        call.kind = line.substr(0, first);
        call.number = std::stol(line.substr(first + 1, second - first - 1));
        call.what = line.substr(second + 1);
        calls.push_back(call);
    }
    return calls;
}

bool Killed(const ProgramResult& run)
{
    return run.started && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
}

class CrashConsistency : public ::testing::Test {
protected:
    // The packed sample and an older install of it, made once: the older
    // tree is an install whose every file was then changed, with the
    // person's files planted in it.
    static void SetUpTestSuite() { Pack(true); }
    static void Pack(bool bulk)
    {
        s_work = new Tarvolin::Test::TempFolder("tarvolin-crash-");
        s_tomes = s_work->Path("tomes");
        fs::create_directories(s_tomes);
        std::vector<std::string> command = {k_packer, k_sample, s_tomes};
        if (bulk)
            command.insert(command.end(), {"--bulk-mib", "24"});
        s_ready = RunProgram(command).exitCode == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_work;
        s_work = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "the sample product could not be packed";
        ASSERT_FALSE(m_folder.Folder().empty());
        std::error_code error;
        for (const char* folder : {"home/.config", "state", "tmp", "older"})
            fs::create_directories(m_folder.Path(folder));
        // The older install, at the place the runs install to (the
        // uninstall data names its folder).
        ASSERT_EQ(Run({"--destination=" + Destination()}).exitCode, 0);
        for (auto it = fs::recursive_directory_iterator(Destination()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file(error) && !it->is_symlink() && it->path().filename() != k_installLog) {
                std::string content = Tarvolin::Test::ReadFile(it->path().string());
                ASSERT_TRUE(Tarvolin::Test::WriteFile(it->path().string(), content + "(older)\n"));
            }
        }
        fs::remove(Destination() + "/" + k_shortcut);
        fs::create_symlink(Destination() + "/Data/Readme-older.txt", Destination() + "/" + k_shortcut);
        for (const auto& [name, content] : k_planted) {
            fs::create_directories(fs::path(Destination() + "/" + name).parent_path());
            ASSERT_TRUE(Tarvolin::Test::WriteFile(Destination() + "/" + name, content));
        }
        for (const char* folder : k_plantedFolders)
            fs::create_directories(Destination() + "/" + folder);
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", Destination() + "/.", Older()}), 0);
        m_old = Product(Snapshot(Destination()));
        ClearJournals();

        // The whole install over it.
        const ProgramResult whole = Run({"--destination=" + Destination()}, {}, k_installAnswer);
        ASSERT_EQ(whole.exitCode, 0) << whole.output;
        m_new = Product(Snapshot(Destination()));
        for (const auto& [path, sum] : m_old)
            if (sum != "d" && k_planted.count(path) == 0) {
                EXPECT_NE(m_new[path], sum) << path << " is the same in the older install";
            }
        for (const auto& [name, content] : k_planted)
            ASSERT_EQ(m_new.at(name), m_old.at(name)) << name;
        ASSERT_TRUE(Journals().empty());
        RestoreOlder();
    }

    std::string Destination() const { return m_folder.Path("dest"); }
    std::string Older() const { return m_folder.Path("older"); }
    std::string StateFolder() const { return m_folder.Path("state"); }
    std::string Log() const { return m_folder.Path("calls.log"); }

    void RestoreOlder() const
    {
        Tarvolin::Test::RemoveTree(Destination());
        fs::create_directories(Destination());
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", Older() + "/.", Destination()}), 0);
    }

    std::vector<std::string> Journals() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(StateFolder() + "/Tarvolin", error))
            names.push_back(entry.path().filename().string());
        return names;
    }
    void ClearJournals() const { Tarvolin::Test::RemoveTree(StateFolder() + "/Tarvolin"); }

    // The program with the person's folders private to the test; with
    // faults, the shim is preloaded and configured by them.
    ProgramResult Run(const std::vector<std::string>& options, const std::vector<std::string>& faults = {},
                      const std::string& input = {}) const
    {
        std::vector<std::string> command = {"env",
                                            "HOME=" + m_folder.Path("home"),
                                            "XDG_CONFIG_HOME=" + m_folder.Path("home/.config"),
                                            "XDG_DATA_HOME=" + m_folder.Path("home/.local/share"),
                                            "XDG_STATE_HOME=" + StateFolder(),
                                            "TMPDIR=" + m_folder.Path("tmp"),
                                            "XDG_RUNTIME_DIR=" + m_folder.Path("tmp")};
        if (!faults.empty()) {
            // A preloaded library comes before the address sanitizer's
            // run-time, which it accepts only when told.
            const char* asan = std::getenv("ASAN_OPTIONS");
            command.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                              "verify_asan_link_order=0");
            command.push_back("LD_PRELOAD=" + k_shim);
            command.push_back("TARVOLIN_FAULT_LOG=" + Log());
            command.insert(command.end(), faults.begin(), faults.end());
        }
        command.push_back(k_installer);
        command.push_back("--tomes=" + s_tomes);
        command.insert(command.end(), options.begin(), options.end());
        ProgramOptions run;
        run.input = input;
        run.withStandardError = true;
        return RunProgram(command, run);
    }

    ProgramResult Install(const std::vector<std::string>& faults) const
    {
        fs::remove(Log());
        return Run({"--destination=" + Destination()}, faults, k_installAnswer);
    }

    // The two next starts: the person declines the licence (the first
    // question), or a non-destructive run.
    ProgramResult NextStart(bool nondestructive) const
    {
        const ProgramResult run = nondestructive
                                      ? Run({"--destination=" + Destination(), "--nondestructive=1"})
                                      : Run({}, {}, "disagree\n");
        EXPECT_EQ(run.exitCode, 1) << run.output;
        return run;
    }

    // What a run may have left of the shortcut, which is made after the
    // commit: made, or not made (a run that says so removes the commit's
    // empty placeholder, and so does the next start after a kill before the
    // link took its place). Never an empty file.
    enum class Shortcut { Made, NotMade };

    // "old" or "new" when the product is wholly the one or the other, with
    // nothing else in its folder and no journal left (unless allowed); what
    // differs otherwise.
    std::string Outcome(std::string* detail = nullptr, bool journalAllowed = false,
                        Shortcut shortcutState = Shortcut::Made) const
    {
        Tree tree = Product(Snapshot(Destination()));
        for (const auto& [path, sum] : tree)
            if (IsStagingName(path) && m_old.count(path) == 0) {
                if (detail != nullptr)
                    *detail += "left over: " + path + "\n";
            }
        if (!journalAllowed && !Journals().empty()) {
            if (detail != nullptr)
                *detail += "a journal is left\n";
            return "journal";
        }
        if (tree == m_old)
            return "old";
        const auto shortcut = tree.find(k_shortcut);
        if (shortcut != tree.end() && shortcut->second == k_emptySha256) {
            if (detail != nullptr)
                *detail += std::string(k_shortcut) + ": an empty file\n";
            return "mixed";
        }
        if (shortcutState == Shortcut::NotMade && shortcut == tree.end()) {
            // A run that said its shortcut was not made: the rest is new.
            Tree expected = m_new;
            expected.erase(k_shortcut);
            if (tree == expected)
                return "new";
        }
        if (tree == m_new)
            return "new";
        if (detail != nullptr) {
            for (const auto& [path, sum] : tree) {
                const auto o = m_old.find(path);
                const auto n = m_new.find(path);
                *detail += path + ": " + (o != m_old.end() && o->second == sum ? "old" : "") +
                           (n != m_new.end() && n->second == sum ? "new" : "") +
                           ((o == m_old.end() || o->second != sum) && (n == m_new.end() || n->second != sum)
                                ? "neither"
                                : "") +
                           "\n";
            }
            for (const auto& [path, sum] : m_new)
                if (tree.count(path) == 0)
                    *detail += path + ": missing\n";
        }
        return "mixed";
    }

    // The calls a whole install makes on the product's folder, the journals
    // and the person's settings, in order.
    std::vector<Call> ReferenceCalls()
    {
        RestoreOlder();
        const ProgramResult run = Install({"TARVOLIN_FAULT_PATHS=" + Paths()});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(Outcome(), "new");
        RestoreOlder();
        return ReadCalls(Log());
    }
    std::string Paths() const
    {
        return Destination() + ":" + StateFolder() + ":" + m_folder.Path("home/.config");
    }

    // One run with a fault, then the next start; the outcome is checked and
    // answered ("old" or "new"), with the exit status of the faulty run.
    std::string RunWithFault(const std::vector<std::string>& faults, bool nondestructive, int* exitCode,
                             std::string* output = nullptr)
    {
        RestoreOlder();
        const ProgramResult run = Install(faults);
        *exitCode = Killed(run) ? -9 : run.exitCode;
        if (output != nullptr)
            *output = run.output;
        if (run.exitCode == 0) {
            // Told as success: the product is new, at once (a journal kept
            // because the last sync failed goes at the next start).
            std::string detail;
            EXPECT_EQ(Outcome(&detail, true), "new") << detail << run.output;
        } else if (run.exitCode == 3) {
            // Told as installed but not wholly as the script asked (a
            // shortcut not made, the install log not written, the registry
            // values not saved): the product is new, the shortcut aside,
            // and the run says what it could not do.
            EXPECT_NE(run.output.find("Not everything the installation should do could be done"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("was installed into: "), std::string::npos) << run.output;
            std::string detail;
            EXPECT_EQ(Outcome(&detail, true, Shortcut::NotMade), "new") << detail << run.output;
        } else if (!Killed(run)) {
            // Told as failure: the failure is shown.
            EXPECT_NE(run.output.find("Installation Failed"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("The installation did not complete."), std::string::npos) << run.output;
        }
        const ProgramResult next = NextStart(nondestructive);
        // One message tells what the next start did: never that the install
        // was completed and that it could not be set right.
        EXPECT_FALSE(next.output.find("has been completed") != std::string::npos &&
                     next.output.find("could not be set right") != std::string::npos)
            << next.output;
        std::string detail;
        const Shortcut shortcutState = Killed(run) || run.exitCode == 3 ? Shortcut::NotMade : Shortcut::Made;
        const std::string outcome = Outcome(&detail, false, shortcutState);
        EXPECT_TRUE(outcome == "old" || outcome == "new") << outcome << "\n" << detail << next.output;
        if (Killed(run) && outcome == "new" && Product(Snapshot(Destination())).count(k_shortcut) == 0) {
            // The placeholder the kill left went, and the next start said so.
            EXPECT_NE(next.output.find(std::string("The shortcut ") + Destination() + "/" + k_shortcut + " was not made"),
                      std::string::npos)
                << next.output;
        }
        if (run.exitCode == 0 || run.exitCode == 3) {
            EXPECT_EQ(outcome, "new");
        }
        ClearJournals();
        return outcome;
    }

    static Tarvolin::Test::TempFolder* s_work;
    static std::string s_tomes;
    static bool s_ready;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-crash-run-", s_work != nullptr ? s_work->Folder() : ""};
    Tree m_old;
    Tree m_new;
};

Tarvolin::Test::TempFolder* CrashConsistency::s_work = nullptr;
std::string CrashConsistency::s_tomes;
bool CrashConsistency::s_ready = false;

TEST_F(CrashConsistency, KilledBeforeEachRenameTheNextStartLeavesItWhollyOldOrWhollyNew)
{
    std::vector<Call> renames;
    for (const Call& call : ReferenceCalls())
        if (call.kind == "rename" && (call.what.compare(0, Destination().size(), Destination()) == 0 ||
                                      call.what.compare(0, StateFolder().size(), StateFolder()) == 0))
            renames.push_back(call);
    ASSERT_GE(renames.size(), 20u);
    int olds = 0, news = 0;
    for (size_t i = 0; i < renames.size(); i += k_stride) {
        const Call& rename = renames[i];
        SCOPED_TRACE("killed before rename " + std::to_string(rename.number) + ": " + rename.what);
        const bool nondestructive = rename.number % 2 == 0;
        int exitCode = 0;
        const std::string outcome =
            RunWithFault({"TARVOLIN_FAULT_PATHS=" + Paths(), "TARVOLIN_FAULT_KILL=rename:" + std::to_string(rename.number)},
                         nondestructive, &exitCode);
        EXPECT_EQ(exitCode, -9);
        (outcome == "old" ? olds : news) += 1;
        std::printf("rename %ld (%s), then %s: %s\n", rename.number, rename.what.c_str(),
                    nondestructive ? "a non-destructive run" : "a declined licence", outcome.c_str());
    }
    // Before the commit's renames the install is undone; once they began,
    // every working file is whole and it is finished.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

TEST_F(CrashConsistency, KilledAtRandomInstantsTheNextStartLeavesItWhollyOldOrWhollyNew)
{
    // The instants are drawn from the time the quicker of two whole runs
    // takes; runs that finish before their instant count as whole runs.
    long took = 0;
    for (int i = 0; i < 2; ++i) {
        RestoreOlder();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Install({}).exitCode, 0);
        const long run = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        took = i == 0 ? run : std::min(took, run);
    }
    std::mt19937 random(5252);
    int killed = 0;
    for (int i = 0; i < 20 && killed < static_cast<int>(8 / k_stride); ++i) {
        const long delay = 1 + static_cast<long>(random() % static_cast<unsigned long>(took));
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
        int exitCode = 0;
        const std::string outcome =
            RunWithFault({"TARVOLIN_FAULT_KILL_AFTER_US=" + std::to_string(delay)}, i % 2 == 1, &exitCode);
        killed += exitCode == -9 ? 1 : 0;
        std::printf("killed after %ld of %ld us: %s, %s\n", delay, took, exitCode == -9 ? "killed" : "finished",
                    outcome.c_str());
    }
    EXPECT_GE(killed, static_cast<int>(4 / k_stride));
}

// A rename that cannot succeed any more (every rename in the product's
// folder fails from one in the middle of the commit on): the run ends
// within seconds with an error, and the next start finishes the undo.
TEST_F(CrashConsistency, ARenameThatCannotSucceedEndsTheRunPromptlyAndIsUndone)
{
    std::vector<Call> commit;
    for (const Call& call : ReferenceCalls())
        if (call.kind == "rename" && call.what.find(".temp -> ") != std::string::npos)
            commit.push_back(call);
    ASSERT_GE(commit.size(), 10u);
    const Call& middle = commit[commit.size() / 2];
    RestoreOlder();
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult run = Install({"TARVOLIN_FAULT_PATHS=" + Destination(),
                                       "TARVOLIN_FAULT_FAIL=rename:" + std::to_string(middle.number) + "+:EIO"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE(run.output.find("could not be renamed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Installation Failed"), std::string::npos) << run.output;
    EXPECT_EQ(Journals().size(), 1u);
    const ProgramResult next = NextStart(false);
    EXPECT_EQ(Outcome(), "old") << next.output;
}

// Every call of the commit fails in turn (the renames, the syncs and the
// journal's writes), and writes of the staging at a stride, each with
// ENOSPC and with EIO: what the run says is true, and the next start
// leaves the product wholly old or wholly new.
class CrashConsistencyFaults : public CrashConsistency {
protected:
    void Sweep(const std::vector<Call>& calls, const std::vector<const char*>& errors = {"ENOSPC", "EIO"})
    {
        ASSERT_FALSE(calls.empty());
        for (size_t i = 0; i < calls.size(); i += k_stride) {
            const Call& call = calls[i];
            for (const char* error : errors) {
                SCOPED_TRACE(call.kind + " " + std::to_string(call.number) + " (" + call.what + ") fails with " +
                             error);
                int exitCode = 0;
                std::string output;
                const std::string outcome =
                    RunWithFault({"TARVOLIN_FAULT_PATHS=" + Paths(),
                                  "TARVOLIN_FAULT_FAIL=" + call.kind + ":" + std::to_string(call.number) + ":" + error},
                                 call.number % 2 == 0, &exitCode, &output);
                std::printf("%s %ld (%s) fails with %s: exit %d, %s\n", call.kind.c_str(), call.number,
                            call.what.c_str(), error, exitCode, outcome.c_str());
            }
        }
    }
    std::vector<Call> Of(const std::string& kind)
    {
        std::vector<Call> chosen;
        for (const Call& call : ReferenceCalls())
            if (call.kind == kind)
                chosen.push_back(call);
        return chosen;
    }
};

// (One test for each error, so that the two can run side by side.)
TEST_F(CrashConsistencyFaults, EachRenameFailingWithENOSPC)
{
    Sweep(Of("rename"), {"ENOSPC"});
}

TEST_F(CrashConsistencyFaults, EachRenameFailingWithEIO)
{
    Sweep(Of("rename"), {"EIO"});
}

TEST_F(CrashConsistencyFaults, EachSyncFailing)
{
    // The working files are made durable in one step before the commit's
    // first rename (a sync of the folder's file system), and so is the
    // journal: a few syncs for each version of the journal and each file
    // system, never one sync a file.
    const std::vector<Call> calls = ReferenceCalls();
    const auto folderSync = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.kind == "sync" && call.what == Destination();
    });
    const auto journalSync = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.kind == "sync" && call.what.compare(0, StateFolder().size(), StateFolder()) == 0;
    });
    const auto firstCommitRename = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        return call.kind == "rename" && call.what.find(".temp -> ") != std::string::npos;
    });
    ASSERT_NE(firstCommitRename, calls.end());
    EXPECT_LT(folderSync - calls.begin(), firstCommitRename - calls.begin());
    EXPECT_LT(journalSync - calls.begin(), firstCommitRename - calls.begin());
    std::vector<Call> syncs;
    for (const Call& call : calls)
        if (call.kind == "sync")
            syncs.push_back(call);
    EXPECT_LT(syncs.size(), 20u);
    Sweep(syncs);
}

// With the bulk data an install writes too often for every write to fail in
// turn: the journal's writes and a stride of the staging's (below). Without
// it every write call of the install fails in turn, each with ENOSPC and
// with EIO: the staging's (the kernel's copies among them), the journal's,
// the uninstall data's, the install log's and the settings'.
class CrashConsistencyWrites : public CrashConsistencyFaults {
protected:
    static void SetUpTestSuite() { Pack(false); }

    std::vector<Call> Writes()
    {
        std::vector<Call> writes = Of("write");
        std::printf("%zu write calls in an install of the sample without bulk data\n", writes.size());
        // Writes to the product's folder, the journals and the settings
        // alike.
        const auto below = [&](const std::string& folder) {
            return std::any_of(writes.begin(), writes.end(), [&](const Call& call) {
                return call.what.compare(0, folder.size(), folder) == 0;
            });
        };
        EXPECT_TRUE(below(Destination()));
        EXPECT_TRUE(below(StateFolder()));
        return writes;
    }
};

// (One test for each error, so that the two can run side by side.)
TEST_F(CrashConsistencyWrites, EachWriteFailingWithENOSPC)
{
    Sweep(Writes(), {"ENOSPC"});
}

TEST_F(CrashConsistencyWrites, EachWriteFailingWithEIO)
{
    Sweep(Writes(), {"EIO"});
}

TEST_F(CrashConsistencyFaults, TheJournalsWritesAndAStrideOfTheStagingsWritesFailing)
{
    std::vector<Call> chosen;
    std::vector<Call> staging;
    for (const Call& call : Of("write")) {
        if (call.what.compare(0, StateFolder().size(), StateFolder()) == 0)
            chosen.push_back(call);
        else if (call.what.compare(0, Destination().size(), Destination()) == 0)
            staging.push_back(call);
    }
    ASSERT_FALSE(chosen.empty());
    ASSERT_GE(staging.size(), 8u);
    const size_t stride = std::max<size_t>(1, staging.size() / 8);
    for (size_t i = 0; i < staging.size(); i += stride)
        chosen.push_back(staging[i]);
    chosen.push_back(staging.back());
    Sweep(chosen);
}

} // namespace
