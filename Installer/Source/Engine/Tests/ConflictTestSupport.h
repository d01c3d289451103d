// Helpers of the conflict manager tests: a fixture with a private folder, a
// private folder for the commit journals, and an empty manager, keys of paths below that folder, a layer on the file
// stack that records the calls the manager makes, a retry clock that only
// pretends to wait, and snapshots of folder trees (links not followed).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/Engine/UninstallType.h"
#include "System/File/FileStack.h"
#include "TestSupport/FaultShim.h"
#include "TestSupport/TestSupport.h"

namespace ConflictTest {

using Manager = class ConflictManager;

// --- recording layer ----------------------------------------------------------------------

// Records "<op> <path>[ -> <second path>]" for Move, Delete, RemoveDirectory,
// CreateDirectoryEx and exclusive creations (Open with kOpenExclusive) while
// recording is on, then passes every request on.
class Recorder {
public:
    static Recorder& Get()
    {
        static Recorder s_recorder;
        return s_recorder;
    }

    // Removals are recorded where they reach the system (through the file
    // stack or relative to an open folder alike), with the shim's hooks,
    // which are taken while recording.
    void Start()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.clear();
        m_on.store(true);
        FaultShim::SetUnlinkHook(&RecordUnlink);
        FaultShim::SetRmdirHook(&RecordRmdir);
    }
    std::vector<std::string> Stop()
    {
        FaultShim::SetUnlinkHook(nullptr);
        FaultShim::SetRmdirHook(nullptr);
        m_on.store(false);
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

private:
    Recorder()
    {
        Tarvolin::File::EnsureDefaultFileStack();
        static Tarvolin::File::FileStackLayer table = MakeTable();
        Tarvolin::File::PushFileStack(&table);
    }

    static Tarvolin::File::FileStackLayer MakeTable()
    {
        using namespace Tarvolin::File;
        FileStackLayer table{};
        table.identity = nullptr;
        table.slots[FileStackSlotIndex(FileStackOp::Move)] = &Pass;
        table.slots[FileStackSlotIndex(FileStackOp::CreateDirectoryEx)] = &Pass;
        table.slots[FileStackSlotIndex(FileStackOp::Open)] = &Pass;
        return table;
    }

    static bool Pass(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        using namespace Tarvolin::File;
        Recorder& self = Get();
        if (self.m_on.load()) {
            std::string call;
            switch (request->op) {
            case FileStackOp::Move: call = std::string("move ") + request->path + " -> " + request->secondPath; break;
            case FileStackOp::CreateDirectoryEx: call = std::string("mkdir ") + request->path; break;
            case FileStackOp::Open:
                if (request->mode & kOpenExclusive)
                    call = std::string("create ") + request->path;
                break;
            default: break;
            }
            if (!call.empty()) {
                std::lock_guard<std::mutex> guard(self.m_lock);
                self.m_calls.push_back(call);
            }
        }
        return PassToNextLayer(layer, request);
    }

    static int Record(const char* what, const char* path)
    {
        // The commit's own journal files are not the commit's work.
        const std::string journals = CommitJournal::GetFolder();
        if (!journals.empty() && std::string(path).rfind(journals + "/", 0) == 0)
            return 0;
        std::string call = std::string(what) + path;
        for (char& c : call)
            if (c == '/')
                c = '\\';
        Recorder& self = Get();
        std::lock_guard<std::mutex> guard(self.m_lock);
        self.m_calls.push_back(call);
        return 0;
    }
    static int RecordUnlink(const char* path) { return Record("delete ", path); }
    static int RecordRmdir(const char* path) { return Record("rmdir ", path); }

    std::atomic<bool> m_on{false};
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// --- retry clock ---------------------------------------------------------------------------

// A clock that moves only when the retry loop pauses, so retries cost no
// time; the pauses are kept in order.
struct PretendClock {
    static inline uint32_t s_now = 0;
    static inline std::vector<uint32_t> s_pauses;
    static uint32_t Now() { return s_now; }
    static bool Sleep(uint32_t ms)
    {
        s_pauses.push_back(ms);
        s_now += ms;
        return true;
    }
};

// --- trees ------------------------------------------------------------------------------------

// Every entry below root by its path relative to root: "<dir>", "<link:target>"
// or the file's bytes. Links are listed, never followed.
inline std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        const auto status = it->symlink_status();
        if (std::filesystem::is_symlink(status))
            tree[relative] = "<link:" + std::filesystem::read_symlink(it->path()).string() + ">";
        else if (std::filesystem::is_directory(status))
            tree[relative] = "<dir>";
        else
            tree[relative] = Tarvolin::Test::ReadFile(it->path().string());
    }
    return tree;
}

// --- fixture -------------------------------------------------------------------------------------

class ConflictFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        // Keys stand for themselves ("<Key>") unless a test sets a text.
        InstallerLocalization.RevertToPermanent();
        InstallerLocalization.Clear();
        ASSERT_FALSE(m_state.Folder().empty());
        CommitJournal::SetFolder(m_state.Folder());
        ::ConflictManager.Reset();
        ::InstallLog.Clear();
        ::InstallerState.Reset();
        m_previousClock = Manager::SetRetryClock({&PretendClock::Now, &PretendClock::Sleep});
        PretendClock::s_pauses.clear();
        Recorder::Get();
    }
    void TearDown() override
    {
        FaultShim::SetRenameHook(nullptr);
        FaultShim::SetUnlinkHook(nullptr);
        FaultShim::SetRmdirHook(nullptr);
        Recorder::Get().Stop();
        Manager::SetRetryClock(m_previousClock);
        ::ConflictManager.Reset();
        ::ConflictManager.ReleaseJournals();
        CommitJournal::SetFolder("");
        ::InstallLog.Clear();
        InstallerLocalization.RevertToPermanent();
    }

    // The journals in the private folder.
    std::vector<std::string> Journals() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_state.Folder()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // Plays the next start: this process lets go of its journals, which are
    // then settled; what that reported.
    ResultList Recover() const
    {
        ::ConflictManager.ReleaseJournals();
        return CommitJournal::RecoverInterruptedCommits(::ConflictManager.RetryingOperations());
    }

    // The disk path of a name below the test folder ("" for the folder).
    std::string Disk(const std::string& relative = {}) const
    {
        return relative.empty() ? m_folder.Folder() : m_folder.Path(relative);
    }
    // The key (back-slash form) of a name below the test folder.
    std::string Key(const std::string& relative = {}) const { return SlashesToBackslashes(Disk(relative)); }
    // The slash form of a name below the test folder, as messages show it.
    std::string Slash(const std::string& relative = {}) const { return Disk(relative); }

    void MakeFolder(const std::string& relative) const
    {
        std::filesystem::create_directories(Disk(relative));
    }
    void MakeFile(const std::string& relative, const std::string& contents) const
    {
        std::filesystem::create_directories(std::filesystem::path(Disk(relative)).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk(relative), contents)) << relative;
    }
    void MakeLink(const std::string& relative, const std::string& target) const
    {
        ASSERT_EQ(symlink(target.c_str(), Disk(relative).c_str()), 0) << relative;
    }
    std::string Read(const std::string& relative) const { return Tarvolin::Test::ReadFile(Disk(relative)); }
    bool Exists(const std::string& relative) const
    {
        struct stat st;
        return lstat(Disk(relative).c_str(), &st) == 0;
    }
    // Writes into the working path a pass writes to.
    void WriteWorking(uint32_t pass, const std::string& relative, const std::string& contents) const
    {
        std::string working;
        ::ConflictManager.GetWorkingPathInPass(working, pass, Key(relative));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(BackslashesToSlashes(working), contents)) << working;
    }
    // The object of a name below the test folder (null when not in the map).
    const Manager::ConflictObject* Object(const std::string& relative) const
    {
        const auto& objects = ::ConflictManager.GetObjects();
        const auto found = objects.find(Key(relative));
        return found == objects.end() ? nullptr : &found->second;
    }
    // The state of the object's entry for the pass, -1 when there is none.
    int State(const std::string& relative, uint32_t pass) const
    {
        const Manager::ConflictObject* object = Object(relative);
        if (object == nullptr || object->pass.size() <= pass)
            return -1;
        return static_cast<int>(object->pass[pass].state);
    }
    std::string WorkingName(const std::string& relative, uint32_t pass) const
    {
        const Manager::ConflictObject* object = Object(relative);
        if (object == nullptr || object->pass.size() <= pass)
            return "<none>";
        return object->pass[pass].workingName;
    }
    // The recorded calls with the test folder's key cut from every path.
    std::vector<std::string> Relative(const std::vector<std::string>& calls) const
    {
        std::vector<std::string> out;
        const std::string prefix = Key() + "\\";
        for (std::string call : calls) {
            for (size_t at; (at = call.find(prefix)) != std::string::npos;)
                call.erase(at, prefix.size());
            out.push_back(call);
        }
        return out;
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-conflict-"};
    Tarvolin::Test::TempFolder m_state{"tarvolin-conflict-journals-"};
    UninstallInfo m_info;
    ConflictResolution m_replace{ConflictResolution::k_replace};
    ConflictResolution m_warn{ConflictResolution::k_warn};
    Manager::RetryClock m_previousClock{};
};

} // namespace ConflictTest
