// Helpers of the tests of the operations that stage their work through the
// conflict manager (install heading and finish, must-exist, delete, create
// folder, shortcut): a fixture with an install folder and a home folder of
// the test's own, the steps of an install as the engine runs them (passes,
// creation, commit, undo), a watch on folders through inotifywait, and a
// hash of a folder tree taken by python.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallOutputs.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace StagedTest {

using EngineTest::k_calculate;
using EngineTest::k_conflict;
using EngineTest::k_execute;
using EngineTest::k_postflight;
using EngineTest::k_preflight;
using EngineTest::k_validate;

// --- environment ----------------------------------------------------------------------

using Tarvolin::Test::ScopedEnvironment;

// --- folder watch ----------------------------------------------------------------------

// inotifywait on folders (recursively) from Start until Stop: every
// creation, deletion and rename below them as "<EVENTS> <path>". Marks
// written into a folder of the watch's own sequence the events: everything
// before a mark's line happened before the mark was made.
class FolderWatch {
public:
    ~FolderWatch() { Stop(); }

    // Starts the watch on the folders and waits until it sees events.
    bool Start(const std::vector<std::string>& folders, const std::string& markFolder)
    {
        m_markFolder = markFolder;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> arguments = {"inotifywait", "-m", "-r", "-q", "--format", "%e %w%f",
                                              "-e", "create", "-e", "delete", "-e", "moved_from",
                                              "-e", "moved_to", markFolder};
        arguments.insert(arguments.end(), folders.begin(), folders.end());
        m_pid = Tarvolin::Test::StartProgram(arguments, fds[1]);
        close(fds[1]);
        m_fd = fds[0];
        if (m_pid < 0)
            return false;
        // The watches are in place once a mark made now is seen; marks are
        // made again until one is, for a bounded time.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (Mark("ready", std::chrono::milliseconds(100)))
                return true;
        }
        return false;
    }

    // Makes a mark and waits (at most the time) until the watch reports it.
    bool Mark(const std::string& name, std::chrono::milliseconds wait = std::chrono::milliseconds(10000))
    {
        const std::string path = m_markFolder + "/" + name + "." + std::to_string(++m_marks);
        if (!Tarvolin::Test::WriteFile(path, ""))
            return false;
        const std::string line = "CREATE " + path;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (size_t i = m_seenMarks; i < m_lines.size(); ++i) {
                if (m_lines[i] == line) {
                    m_seenMarks = i + 1;
                    return true;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                return false;
            Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        }
    }

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            Tarvolin::Test::WaitForExit(m_pid);
            m_pid = -1;
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    // The lines seen so far, marks included.
    const std::vector<std::string>& Lines() const { return m_lines; }

    // The lines between the mark whose name begins with `after` (the start
    // when empty) and the next mark, without the marks themselves.
    std::vector<std::string> Between(const std::string& after, const std::string& before) const
    {
        std::vector<std::string> out;
        bool inside = after.empty();
        const std::string markPrefix = " " + m_markFolder + "/";
        for (const std::string& line : m_lines) {
            const size_t at = line.find(markPrefix);
            if (at != std::string::npos) {
                const std::string name = line.substr(at + markPrefix.size());
                if (!after.empty() && name.rfind(after + ".", 0) == 0)
                    inside = true;
                else if (inside && name.rfind(before + ".", 0) == 0)
                    return out;
                continue;
            }
            if (inside)
                out.push_back(line);
        }
        return out;
    }

private:
    void Read(std::chrono::milliseconds wait)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return;
        char buffer[4096];
        const ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        m_partial.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = m_partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_partial.substr(0, end));
            m_partial.erase(0, end + 1);
        }
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_markFolder;
    std::string m_partial;
    std::vector<std::string> m_lines;
    size_t m_seenMarks = 0;
    int m_marks = 0;
};

// --- tree hash ---------------------------------------------------------------------------

// A SHA-256 over every entry below root as python sees it (links not
// followed): relative name, type, permission bits, the link's text or the
// file's bytes. Empty when python cannot be run.
inline std::string TreeHash(const std::string& root)
{
    static const char* const k_script = R"(import hashlib, os, stat, sys
root = sys.argv[1]
h = hashlib.sha256()
for folder, dirs, files in os.walk(root, followlinks=False):
    dirs.sort()
    for name in sorted(dirs + files):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        h.update(os.path.relpath(path, root).encode() + b'\0')
        h.update(b'%o\0' % st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            h.update(os.readlink(path).encode())
        elif stat.S_ISREG(st.st_mode):
            h.update(open(path, 'rb').read())
        h.update(b'\0')
print(h.hexdigest())
)";
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"python3", "-c", k_script, root});
    return run.exitCode == 0 ? run.output : std::string();
}

// What `realpath` prints for a path (its last line end removed); empty when
// it fails.
inline std::string RealPath(const std::string& path)
{
    Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"realpath", "-e", path});
    if (run.exitCode != 0)
        return std::string();
    while (!run.output.empty() && run.output.back() == '\n')
        run.output.pop_back();
    return run.output;
}

// --- fixture -------------------------------------------------------------------------------

// The operation fixture with an empty conflict manager, an install folder
// ("install") and a home of the test's own ("home", with "Desktop" and the
// data folder "home/data"), and the product and localisation texts put
// back at the end.
class StagedFixture : public OperationTest::OperationFixture {
protected:
    void SetUp() override
    {
        OperationFixture::SetUp();
        ::ConflictManager.Reset();
        // The outputs are staged as in an install the engine runs.
        ::InstallOutputs.Reset();
        ::InstallOutputs.SetStaging(true);
        m_home = m_folder.Path("home");
        std::filesystem::create_directories(m_home + "/Desktop");
        std::filesystem::create_directories(m_home + "/data");
        std::filesystem::create_directories(Disk("install"));
        m_environment.Set("HOME", m_home);
        m_environment.Set("XDG_CONFIG_HOME", m_home + "/.config");
        m_environment.Set("XDG_DATA_HOME", m_home + "/data");
        ::InstallerState.AssignString(InstallerState::k_installPath, Folder("install"));
        ::InstallerState.AssignString(InstallerState::k_uninstallPath, Folder("uninstall"));
        // The commit journals in a folder of their own, outside every tree
        // a test compares (the state folder follows HOME, which is inside
        // the test's folder, when nothing else names one).
        ASSERT_FALSE(m_journals.Folder().empty());
        CommitJournal::SetFolder(m_journals.Folder());
        // The installer's temporary folder, which an install makes and only
        // the shutdown removes, in a folder of the test's own too.
        ASSERT_FALSE(m_temporary.Folder().empty());
        m_environment.Set("TMPDIR", m_temporary.Folder());
        ForgetInstallerTempFolder();
    }
    void TearDown() override
    {
        ::InstallOutputs.Reset();
        ::InstallOutputs.SetStaging(false);
        ::ConflictManager.Reset();
        ::ConflictManager.ReleaseJournals();
        CommitJournal::SetFolder("");
        ForgetInstallerTempFolder();
        ::Conditions.ClearTemporary();
        InstallerProductData.RevertToPermanent();
        OperationFixture::TearDown();
    }

    // The slash path of a name below the test folder ("" for the folder).
    std::string Disk(const std::string& relative = {}) const
    {
        return relative.empty() ? m_folder.Folder() : m_folder.Path(relative);
    }
    // The key (back-slash form) of a name below the test folder.
    std::string Key(const std::string& relative = {}) const { return SlashesToBackslashes(Disk(relative)); }
    // A folder below the test folder in the installer's notation.
    std::string Folder(const std::string& relative) const { return Key(relative) + "\\"; }

    void MakeFile(const std::string& relative, const std::string& contents = "x") const
    {
        std::filesystem::create_directories(std::filesystem::path(Disk(relative)).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk(relative), contents)) << relative;
    }
    void MakeFolder(const std::string& relative) const { std::filesystem::create_directories(Disk(relative)); }
    bool Exists(const std::string& relative) const
    {
        struct stat st;
        return lstat(Disk(relative).c_str(), &st) == 0;
    }

    // The state of a path's entry for the pass in the conflict manager, -1
    // when it holds no such entry.
    static int State(const std::string& key, uint32_t pass)
    {
        const auto& objects = ::ConflictManager.GetObjects();
        const auto found = objects.find(key);
        if (found == objects.end() || found->second.pass.size() <= pass)
            return -1;
        return static_cast<int>(found->second.pass[pass].state);
    }
    static const ConflictManager::ConflictObject* Object(const std::string& key)
    {
        const auto& objects = ::ConflictManager.GetObjects();
        const auto found = objects.find(key);
        return found == objects.end() ? nullptr : &found->second;
    }

    // The script inside one "pass" with the target at the install folder.
    static std::string InPass(const std::string& body)
    {
        return "<pass><target location='user'>" + body + "</target></pass>";
    }

    // Loads the script and runs the validating, calculating and conflict
    // passes; the conflict pass's results go to errors.
    bool CheckConflicts(const std::string& script, ResultList* errors)
    {
        // As the engine does before the conflict pass.
        ::InstallOutputs.Reset();
        const Result loaded = Load(script);
        EXPECT_LE(loaded.GetSeverity(), Result::WARNING) << loaded.GetMessage();
        if (loaded.IsFailure())
            return false;
        ResultList early;
        if (!Run(k_validate, &early) || !Run(k_calculate, &early)) {
            for (const Result& result : early)
                ADD_FAILURE() << result.GetMessage();
            return false;
        }
        return Run(k_conflict, errors);
    }

    // The install after the conflict pass, as the engine runs it: creation
    // of the staged objects, preflighting and executing, the staging of the
    // shortcuts and registry values, the commit, then postflighting.
    // Everything reported goes to errors; between the steps `between` runs
    // with the name of the step to come ("create", "preflight", "execute",
    // "stage", "commit", "postflight", "end").
    bool Install(ResultList* errors, const std::function<void(const char*)>& between = nullptr)
    {
        auto step = [&](const char* name) {
            if (between)
                between(name);
        };
        step("create");
        if (!::ConflictManager.CreateAllObjects(*errors))
            return false;
        step("preflight");
        if (!Run(k_preflight, errors)) {
            ::ConflictManager.UncreateAllObjects(*errors);
            return false;
        }
        step("execute");
        if (!Run(k_execute, errors)) {
            ::ConflictManager.UncreateAllObjects(*errors);
            return false;
        }
        step("stage");
        if (!::InstallOutputs.Stage(*errors)) {
            ::ConflictManager.UncreateAllObjects(*errors);
            return false;
        }
        step("commit");
        if (!::ConflictManager.ResolveConflicts(*errors)) {
            ::ConflictManager.UncreateAllObjects(*errors);
            return false;
        }
        ::InstallOutputs.Committed();
        step("postflight");
        const bool done = Run(k_postflight, errors);
        step("end");
        return done;
    }

    // Lets go of this process's journals and removes them, as a new world
    // for the next case: the harness above ends no commit as the program
    // does (its clean-up), so a case's journal would otherwise be settled,
    // by the rule, before the next case's install into the same folder.
    void ForgetJournals()
    {
        ::ConflictManager.ReleaseJournals();
        for (const auto& entry : std::filesystem::directory_iterator(m_journals.Folder()))
            std::filesystem::remove_all(entry.path());
    }

    ScopedEnvironment m_environment;
    std::string m_home;
    Tarvolin::Test::TempFolder m_journals{"tarvolin-staged-journals-"};
    Tarvolin::Test::TempFolder m_temporary{"tarvolin-staged-temporary-"};
};

} // namespace StagedTest
