// The pieces the conflict manager's units share: states, the forms of a
// path, the disk probe of registration, the parallel walks, the folder
// chain of the removal walks and a few messages.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>

#include "Installer/Source/Engine/ConflictManager.h"

// The names on disk in one folder, by their lower-case form.
struct ConflictManager::FolderListing {
    std::unordered_map<std::string, std::vector<std::string>> names;
};

// What the disk holds at a path, without following a link at the path
// itself: kind 0 nothing, 1 file (also a link to a file, a dangling link and
// other non-folders), 2 folder (also a link to a folder).
struct ConflictManager::DiskProbe {
    uint32_t kind = ConflictManager::k_nothing;
    bool link = false;
    bool readOnly = false;
};

namespace ConflictInternal {

using PassEntry = ConflictManager::PassEntry;
using ConflictObject = ConflictManager::ConflictObject;
using DiskProbe = ConflictManager::DiskProbe;

// --- states ----------------------------------------------------------------------------

bool LeavesNothing(uint32_t state);
bool LeavesFile(uint32_t state);

// --- paths -------------------------------------------------------------------------------

// The path handed to the file layer: the key, "\\" for the file system's root.
std::string DiskPath(const std::string& key);
// The key as messages and system calls show it.
std::string Slash(const std::string& key);
std::string LowerAscii(std::string text);
// The root prefix of the path followed by "\\" is not empty.
bool IsAbsolutePath(const std::string& path);
// The last component of a key.
std::string FileNameOf(const std::string& path);
// The key of the folder that holds a key.
std::string ParentKeyOf(const std::string& key);
// True when key lies inside the folder whose key followed by "\\" is prefix.
bool IsInside(const std::string& key, const std::string& prefix);
// Anything at the path, a dangling link included (also what the file
// layers above the disk serve).
bool IsOccupied(const std::string& path);
// A name with eight random hexadecimal digits: "<base>.%08x.<suffix>".
std::string RandomName(const std::string& base, const char* suffix);
// Whether anything can lie on disk inside the object: only a folder (or a
// link to one) holds names; for an ambiguous one nothing was looked at.
bool MayHoldNames(const ConflictObject* folder);
// The name an object has in a pass (as ComposeWorkingPath joins them).
const std::string& NameInPass(const ConflictObject& object, uint32_t pass);

// --- the disk as registration sees it ------------------------------------------------------------

DiskProbe ProbeDisk(const std::string& key);
// One entry of an open folder (the folder's key given); false for what a
// walk leaves alone (see ConflictManager.cpp).
bool ProbeEntry(int folder, const dirent* entry, const std::string& folderKey, DiskProbe* probe, bool* isFolder,
                const std::unordered_map<std::string, bool>* writable);

// --- parallel walks ---------------------------------------------------------------------------------

// The walks' parallelism (see WorkersFor).
extern ConflictManager::Parallelism g_parallelism;

// A large walk spreads its independent system calls (the creation of the
// working files, the identity probes of the plan, the removals of files)
// over a few threads: the calling one and up to three more, fewer on a
// machine with fewer processors. A small walk stays on the calling thread,
// where starting threads costs more than it saves. What the workers find is
// handled afterwards by the calling thread, in the walk's own order.
constexpr size_t k_parallelChunk = 128; // items a worker takes at a time
constexpr unsigned k_maxWorkers = 4;

unsigned WorkersFor(size_t items);

// Runs work(state, first, end, stop) over the items [0, count), in chunks
// of `chunk` items that the workers take in ascending order, each worker
// with a state of its own from makeState() (its folder chain). A chunk's
// false stops every worker before its next chunk; a chunk may watch stop to
// end early itself. A thread that cannot be started leaves its share to the
// others. `workers` is what WorkersFor answers for the walk.
template <class MakeState, class Work>
void ForChunks(size_t count, MakeState makeState, Work work, size_t chunk = k_parallelChunk,
               unsigned workers = 0)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto worker = [&]() {
        auto state = makeState();
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= count)
                return;
            if (!work(state, first, std::min(count, first + chunk), stop)) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    if (workers == 0)
        workers = WorkersFor(count);
    for (unsigned i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    worker();
    for (std::thread& thread : threads)
        thread.join();
}

// --- messages ------------------------------------------------------------------------------------

Result PassZeroError(const char* method);
Result LowerToWarning(Result result, bool optional);
// What follows a message for the links the calling thread's system calls
// refused since the count *since (CommitDisk::Refusals), each named; the
// count moves on to now.
std::string RefusedLinkNotes(uint64_t* since);

} // namespace ConflictInternal
