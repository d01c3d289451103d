// Every test program's temporary folder of its own, compiled into each test
// program (cmake/Tarvolin.cmake, tarvolin_tests).
//
// CTest gives all tests of a build one temporary folder ($TMPDIR, with
// $XDG_RUNTIME_DIR in it). Before the first test (and before the tests' own
// environments) the program makes a folder of its own there (mkdtemp; 0711
// like the build's) and points TMPDIR and XDG_RUNTIME_DIR (its "run") into
// it, so that what the tests, the code under test and the programs they
// start put in the temporary folder is the program's alone. After the last
// test and the tests' own environments, whatever is left there fails the
// run, each entry named, and the folder goes with all it holds: a test
// removes what it made, and a test that fails or stops half-way still leaves
// nothing that grows a long-lived build folder. What the code under test
// keeps in a user's temporary and runtime folders by design, for every run
// (below), is not counted: those folders go with the session, and the
// program's are its session's.
//
// A death test's child never runs the destructors of what it made: in the
// "threadsafe" style it is the test program started again, which sets up
// the program's environments and runs the test's fixture up to the
// statement, and ends inside it. Such a child makes its folder inside its
// parent's, under a name of its own ("d-"), when it starts (before any
// environment); the parent removes it without counting it as left. So does
// a test program that a test starts (one that is to abort, say): its folder
// ("p-", as every program's) lies inside its parent's, and what it
// left, when it did not end normally, goes with the parent's.
//
// A folder that holds a mount point (a file system a test mounted and did
// not unmount) is not removed, so that nothing is deleted through the mount;
// the mount is named.
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Short: the tests' socket paths below them must fit a socket address (107
// bytes), as they do in the build's folder itself.
constexpr char kDeathChildPrefix[] = "d-";
constexpr char kProgramPrefix[] = "p-";
constexpr size_t kMostListed = 40;

// The mount points of this process's view that lie below `folder`; the
// octal escapes of /proc/self/mountinfo (a space is "\040") are decoded.
std::vector<std::string> MountsBelow(const std::string& folder)
{
    std::vector<std::string> found;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint))
            continue;
        std::string decoded;
        for (size_t i = 0; i < mountPoint.size(); ++i) {
            if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
                const std::string digits = mountPoint.substr(i + 1, 3);
                if (digits.find_first_not_of("01234567") == std::string::npos) {
                    decoded += static_cast<char>(std::stoi(digits, nullptr, 8));
                    i += 3;
                    continue;
                }
            }
            decoded += mountPoint[i];
        }
        if (decoded.size() > folder.size() && decoded.compare(0, folder.size(), folder) == 0 &&
            decoded[folder.size()] == '/')
            found.push_back(decoded);
    }
    return found;
}

// What the program's own code keeps in the user's folders for every run, by
// design, and which goes with the session's temporary and runtime folders:
// the folder of the file layer's private temporary folders ("Tarvolin", which
// every run shares, so no run removes it), once it is empty ...
bool IsEmptyTemporaryParent(const fs::directory_entry& entry)
{
    std::error_code error;
    return entry.path().filename() == "Tarvolin" && !entry.is_symlink(error) && entry.is_directory(error) &&
           fs::is_empty(entry.path(), error) && !error;
}

// ... and the downloader's instance marks in the runtime folder
// ("Tarvolin/TDE=<digest>.lock"): a mark's lock file stays when it is
// released, since removing it could let two processes lock two files of one
// name.
bool IsInstanceMarkFolder(const fs::directory_entry& entry)
{
    std::error_code error;
    if (entry.path().filename() != "Tarvolin" || entry.is_symlink(error) || !entry.is_directory(error))
        return false;
    for (fs::directory_iterator it(entry.path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->is_symlink(error) || !it->is_regular_file(error) || name.rfind("TDE=", 0) != 0 ||
            name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0)
            return false;
    }
    return !error;
}

// Adds `path` (shown as `shown`) and, for a folder, what lies below it (no
// link followed), to `lines`, at most kMostListed in all.
void ListTree(const fs::path& path, const std::string& shown, std::vector<std::string>* lines)
{
    if (lines->size() >= kMostListed)
        return;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    const bool folder = !error && fs::is_directory(status);
    lines->push_back(shown + (folder ? "/" : ""));
    if (!folder)
        return;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        ListTree(it->path(), shown + "/" + it->path().filename().string(), lines);
}

// The program's folder for its temporary items, made in `base` (the system's
// temporary folder when empty); TMPDIR and XDG_RUNTIME_DIR are pointed into
// it. Its path, or "" (and `why`) when it cannot be made.
std::string MakeProgramFolder(const char* prefix, const char* base, std::string* why)
{
    const std::string folder =
        Tarvolin::Test::MakeTestFolder(prefix, base != nullptr && base[0] == '/' ? base : "");
    if (folder.empty()) {
        *why = "no folder can be made in " + std::string(base != nullptr ? base : "the system's temporary folder") +
               ": " + std::strerror(errno);
        return folder;
    }
    // Like the build's folder it lies in: others may pass through to the
    // private folders that tests make in it for another user (a test that
    // drops to an unprivileged user), but neither list nor add anything.
    const std::string runtime = folder + "/run";
    if (chmod(folder.c_str(), 0711) != 0 || mkdir(runtime.c_str(), 0700) != 0) {
        *why = folder + " cannot be set up: " + std::strerror(errno);
        Tarvolin::Test::RemoveTree(folder);
        return std::string();
    }
    setenv("TMPDIR", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return folder;
}

// Whether this process is a death test's child of the "threadsafe" style:
// the test program started again with the flag that names the death test.
// Read from the command line itself, since it is needed before the flags
// are parsed.
bool IsDeathTestChild()
{
    std::string arguments;
    if (!Tarvolin::Test::ReadFile("/proc/self/cmdline", &arguments))
        return false;
    std::istringstream each(arguments);
    std::string argument;
    while (std::getline(each, argument, '\0')) {
        if (argument.rfind("--gtest_internal_run_death_test=", 0) == 0)
            return true;
    }
    return false;
}

// A death test's child: its folder goes inside the parent's as the program
// starts (no thread runs yet, so the environment may change), before the
// program's environments make their folders. The child leaves it to the
// parent; should it not be made, the child works in the parent's folder.
[[maybe_unused]] const bool g_deathChildFolder = [] {
    if (!IsDeathTestChild())
        return false;
    std::string why;
    return !MakeProgramFolder(kDeathChildPrefix, std::getenv("TMPDIR"), &why).empty();
}();

// Before the program's environments are set up (they make their folders in
// the temporary folder too), and after the last is torn down. A death test's
// child forwards no events: this listener only ever runs in the parent.
class TemporaryFolderListener : public ::testing::EmptyTestEventListener {
public:
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override
    {
        Save("TMPDIR", &m_tmpdir);
        Save("XDG_RUNTIME_DIR", &m_runtime);
        std::string why;
        m_folder = MakeProgramFolder(kProgramPrefix, std::getenv("TMPDIR"), &why);
        if (m_folder.empty())
            ADD_FAILURE() << "No temporary folder of the test program's own: " << why;
    }

    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest&) override
    {
        if (m_folder.empty())
            return;
        Restore("TMPDIR", m_tmpdir);
        Restore("XDG_RUNTIME_DIR", m_runtime);
        std::vector<std::string> left;
        std::error_code error;
        for (fs::directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name == "run") {
                std::error_code inner;
                for (fs::directory_iterator r(it->path(), inner); !inner && r != end; r.increment(inner)) {
                    if (!IsInstanceMarkFolder(*r))
                        ListTree(r->path(), "run/" + r->path().filename().string(), &left);
                }
            } else if (name.rfind(kDeathChildPrefix, 0) != 0 && name.rfind(kProgramPrefix, 0) != 0 &&
                       !IsEmptyTemporaryParent(*it)) {
                ListTree(it->path(), name, &left);
            }
        }
        if (!left.empty()) {
            std::string list;
            for (const std::string& name : left)
                list += "\n  " + name;
            if (left.size() >= kMostListed)
                list += "\n  ...";
            ADD_FAILURE() << "The tests left this in their temporary folder " << m_folder
                          << " (each test removes what it made):" << list;
        }
        const std::vector<std::string> mounts = MountsBelow(m_folder);
        if (!mounts.empty()) {
            std::string list;
            for (const std::string& mount : mounts)
                list += "\n  " + mount;
            ADD_FAILURE() << "Still mounted in the tests' temporary folder " << m_folder
                          << ", which is kept:" << list;
        } else {
            Tarvolin::Test::RemoveTree(m_folder);
        }
        m_folder.clear();
    }

private:
    struct Saved {
        bool had = false;
        std::string value;
    };
    static void Save(const char* name, Saved* saved)
    {
        const char* value = std::getenv(name);
        saved->had = value != nullptr;
        saved->value = value != nullptr ? value : "";
    }
    static void Restore(const char* name, const Saved& saved)
    {
        if (saved.had)
            setenv(name, saved.value.c_str(), 1);
        else
            unsetenv(name);
    }

    std::string m_folder;
    Saved m_tmpdir;
    Saved m_runtime;
};

[[maybe_unused]] const bool g_temporaryFolder = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TemporaryFolderListener);
    return true;
}();

} // namespace
