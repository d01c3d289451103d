// Shared helpers of the file-stack tests: a private scratch folder fixture
// and a recording layer. Whole files, temporary folders and outside programs
// come from TestSupport/TestSupport.h.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/PosixLayer.h"
#include "TestSupport/TestSupport.h"

namespace FileTest {

inline bool PathPresent(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The newest error text of the calling thread, or "".
inline std::string LastText()
{
    const Tarvolin::ErrorState::TextRecord* head = Tarvolin::ErrorState::GetTexts();
    return head != nullptr && head->text != nullptr ? std::string(head->text) : std::string();
}

// A SHA-256 over everything below root as python sees it, links not
// followed: each entry's relative name, type and permission bits, its
// modification time, its extended attributes, and a link's text or a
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
        h.update(b'%o %d\0' % (st.st_mode, st.st_mtime_ns))
        if stat.S_ISLNK(st.st_mode):
            h.update(os.readlink(path).encode())
        else:
            for attribute in sorted(os.listxattr(path)):
                h.update(attribute.encode() + b'=' + os.getxattr(path, attribute) + b'\0')
            if stat.S_ISREG(st.st_mode):
                h.update(open(path, 'rb').read())
        h.update(b'\0')
print(h.hexdigest())
)";
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"python3", "-c", k_script, root});
    return run.exitCode == 0 ? run.output : std::string();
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
        dir = Tarvolin::Test::MakeTestFolder("tarvolin-file-test-");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        Recorder::Recording() = false;
        Tarvolin::File::s_writeLockEnabled = false;
        Tarvolin::Test::RemoveTree(dir);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

} // namespace FileTest
