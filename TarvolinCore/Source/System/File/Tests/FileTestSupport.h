// Shared helpers of the file-stack tests: a private scratch folder, small
// file helpers, a recording layer, and starting outside programs with an
// argument vector (no shell).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/PosixLayer.h"

extern char** environ;

namespace FileTest {

inline std::string MakeScratch(const char* base = "/tmp")
{
    std::string pattern = std::string(base) + "/tarvolin-file-test-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr)
        return std::string();
    return std::string(text.data());
}

inline void RemoveAll(const std::string& path)
{
    if (path.empty())
        return;
    nftw(path.c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) {
             chmod(p, 0700);
             return remove(p) == 0 ? 0 : 0;
         },
         16, FTW_DEPTH | FTW_PHYS);
}

inline void WriteText(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool PathPresent(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Starts argv[0] (looked up in PATH) with the argument vector; answers the
// child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, int stdoutFd = -1)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline int WaitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveProgram(const char* name)
{
    const char* path = getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The newest error text of the calling thread, or "".
inline std::string LastText()
{
    const Tarvolin::ErrorState::TextRecord* head = Tarvolin::ErrorState::GetTexts();
    return head != nullptr && head->text != nullptr ? std::string(head->text) : std::string();
}

inline int DescriptorOf(Tarvolin::File::FileHandle handle)
{
    return reinterpret_cast<Tarvolin::File::PosixFileRecord*>(handle)->fd;
}

// A layer that records every request that passes through it, and passes
// everything on. Pushed once per process; recording is switched per test.
struct Recorder {
    struct Entry {
        uint32_t op;
        std::string path;
        std::string secondPath;
        uint32_t count;
        uint64_t offset;
    };
    static std::vector<Entry>& Log()
    {
        static std::vector<Entry> log;
        return log;
    }
    static bool& Recording()
    {
        static bool on = false;
        return on;
    }
    static bool Slot(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        if (Recording())
            Log().push_back({request->op, request->path ? request->path : "",
                             request->secondPath ? request->secondPath : "", request->count,
                             request->offset});
        return Tarvolin::File::PassToNextLayer(layer, request);
    }
    static const Tarvolin::File::FileStackLayer* Table()
    {
        static const Tarvolin::File::FileStackLayer table = [] {
            Tarvolin::File::FileStackLayer t{};
            t.identity = nullptr;
            for (auto& slot : t.slots)
                slot = Slot;
            return t;
        }();
        return &table;
    }
    // Pushes the recorder once; answers its layer.
    static Tarvolin::File::FileStackLayer* Install()
    {
        static Tarvolin::File::FileStackLayer* layer = Tarvolin::File::PushFileStack(Table());
        return layer;
    }
    static void Start()
    {
        Install();
        Log().clear();
        Recording() = true;
    }
    static std::vector<uint32_t> Ops()
    {
        std::vector<uint32_t> ops;
        for (const Entry& e : Log())
            ops.push_back(e.op);
        return ops;
    }
    static bool Saw(uint32_t op)
    {
        for (const Entry& e : Log())
            if (e.op == op)
                return true;
        return false;
    }
};

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = MakeScratch();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        Recorder::Recording() = false;
        Tarvolin::File::s_writeLockEnabled = false;
        RemoveAll(dir);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

} // namespace FileTest
