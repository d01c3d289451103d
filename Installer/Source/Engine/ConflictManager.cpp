#include "Installer/Source/Engine/ConflictManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/WriteBehind.h"
#include "System/Assert.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/Thread.h"
#include "System/Time.h"

class ConflictManager ConflictManager;

// The names on disk in one folder, by their lower-case form.
struct ConflictManager::FolderListing {
    std::unordered_map<std::string, std::vector<std::string>> names;
};

namespace {

using PassEntry = ConflictManager::PassEntry;
using ConflictObject = ConflictManager::ConflictObject;

// --- states ----------------------------------------------------------------------------

bool LeavesNothing(uint32_t state)
{
    return ConflictManager::GetKindAfter(state) == ConflictManager::k_nothing;
}

bool LeavesFile(uint32_t state)
{
    return ConflictManager::GetKindAfter(state) == ConflictManager::k_file;
}

// --- paths -------------------------------------------------------------------------------

// The path handed to the file layer: the key, "\" for the file system's root.
std::string DiskPath(const std::string& key)
{
    return key.empty() ? std::string("\\") : key;
}

// The key as messages and system calls show it.
std::string Slash(const std::string& key)
{
    return BackslashesToSlashes(key);
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return text;
}

// The root prefix of the path followed by "\" is not empty.
bool IsAbsolutePath(const std::string& path)
{
    return Tarvolin::File::GetRootLength((path + "\\").c_str()) > 0;
}

// The last component of a key.
std::string FileNameOf(const std::string& path)
{
    return Tarvolin::String::FindFileName(path.c_str());
}

// The key of the folder that holds a key.
std::string ParentKeyOf(const std::string& key)
{
    return StripTrailingSlashes(GetParentFolderPath(key));
}

// True when key lies inside the folder whose key followed by "\" is prefix.
bool IsInside(const std::string& key, const std::string& prefix)
{
    return key.size() > prefix.size() &&
           Tarvolin::String::EqualNoCaseN(key.c_str(), prefix.c_str(), static_cast<uint32_t>(prefix.size()));
}

} // namespace

// What the disk holds at a path, without following a link at the path
// itself: kind 0 nothing, 1 file (also a link to a file, a dangling link and
// other non-folders), 2 folder (also a link to a folder).
struct ConflictManager::DiskProbe {
    uint32_t kind = ConflictManager::k_nothing;
    bool link = false;
    bool readOnly = false;
};

namespace {

using DiskProbe = ConflictManager::DiskProbe;

// A link's kind is its target's; the link itself counts as a file when it
// leads nowhere. Pipes, sockets and devices are never opened to test them
// (an open for writing can wait forever on a pipe): they count as files
// that cannot be written. A regular file is opened for writing once, the
// trial that tells whether it can be replaced.
DiskProbe ProbeLink(const std::string& disk)
{
    DiskProbe probe;
    probe.link = true;
    probe.kind = Tarvolin::File::Exists(disk.c_str());
    if (probe.kind == ConflictManager::k_nothing)
        probe.kind = ConflictManager::k_file; // the dangling link itself
    struct stat target;
    if (probe.kind == ConflictManager::k_file && stat(Slash(disk).c_str(), &target) == 0)
        probe.readOnly = !S_ISREG(target.st_mode) || Tarvolin::File::IsInUse(disk.c_str());
    return probe;
}

DiskProbe ProbeDisk(const std::string& key)
{
    const std::string disk = DiskPath(key);
    struct stat own;
    if (lstat(Slash(disk).c_str(), &own) != 0) {
        // Not on the disk itself: whatever the file layers above it serve.
        DiskProbe probe;
        probe.kind = Tarvolin::File::Exists(disk.c_str());
        if (probe.kind == ConflictManager::k_file)
            probe.readOnly = Tarvolin::File::IsInUse(disk.c_str());
        return probe;
    }
    if (S_ISLNK(own.st_mode))
        return ProbeLink(disk);
    DiskProbe probe;
    if (S_ISDIR(own.st_mode)) {
        probe.kind = ConflictManager::k_folder;
    } else {
        probe.kind = ConflictManager::k_file;
        probe.readOnly = !S_ISREG(own.st_mode) || Tarvolin::File::IsInUse(disk.c_str());
    }
    return probe;
}

// The trial open of a regular file found in an open folder: false when it
// cannot be opened for writing. Opened relative to the folder, never
// through a link, without waiting (O_NONBLOCK); while the file layers take
// write locks, the file layers' own trial decides.
bool CanWriteAt(int folder, const char* name, const std::string& folderKey)
{
    if (Tarvolin::File::s_writeLockEnabled.load(std::memory_order_relaxed))
        return !Tarvolin::File::IsInUse(DiskPath(folderKey + "\\" + name).c_str());
    const int fd = openat(folder, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// One entry of an open folder (the folder's key given), its kind from the
// listing where the file system gives it (fstatat without following
// otherwise); false for what a walk leaves alone (pipes, sockets, devices),
// as the file layers' listing does.
bool ProbeEntry(int folder, const dirent* entry, const std::string& folderKey, DiskProbe* probe, bool* isFolder,
                const std::unordered_map<std::string, bool>* writable)
{
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    *probe = DiskProbe();
    switch (type) {
    case DT_REG:
        probe->kind = ConflictManager::k_file;
        if (writable != nullptr && !Tarvolin::File::s_writeLockEnabled.load(std::memory_order_relaxed)) {
            // Made ahead (see ConflictManager::TrialOpens).
            const auto made = writable->find(entry->d_name);
            if (made != writable->end()) {
                probe->readOnly = !made->second;
                *isFolder = false;
                return true;
            }
        }
        probe->readOnly = !CanWriteAt(folder, entry->d_name, folderKey);
        *isFolder = false;
        return true;
    case DT_DIR:
        probe->kind = ConflictManager::k_folder;
        *isFolder = true;
        return true;
    case DT_LNK:
        // Listed as a file: a walk never goes through it.
        *probe = ProbeLink(DiskPath(folderKey + "\\" + entry->d_name));
        *isFolder = false;
        return true;
    default:
        return false;
    }
}

// Anything at the path, a dangling link included.
bool IsOccupied(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st;
    if (lstat(Slash(path).c_str(), &st) == 0)
        return true;
    return Tarvolin::File::Exists(path.c_str()) != Tarvolin::File::missing;
}

// The kind of what a deletion removes: a link is removed as a file, never
// through its target.
uint32_t KindForRemoval(const std::string& path)
{
    struct stat st;
    if (lstat(Slash(path).c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? ConflictManager::k_folder : ConflictManager::k_file;
    return Tarvolin::File::Exists(path.c_str());
}

// A name with eight random hexadecimal digits: "<base>.%08x.<suffix>".
std::string RandomName(const std::string& base, const char* suffix)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%08x.", RandomNumber());
    return base + digits + suffix;
}

// --- retries ----------------------------------------------------------------------------------

ConflictManager::RetryClock g_retryClock = {&Tarvolin::Time::GetMilliseconds, &Tarvolin::Thread::Sleep};

// The walks' parallelism (see WorkersFor).
ConflictManager::Parallelism g_parallelism;

// --- parallel walks ---------------------------------------------------------------------------------

// A large walk spreads its independent system calls (the creation of the
// working files, the identity probes of the plan, the removals of files)
// over a few threads: the calling one and up to three more, fewer on a
// machine with fewer processors. A small walk stays on the calling thread,
// where starting threads costs more than it saves. What the workers find is
// handled afterwards by the calling thread, in the walk's own order.
constexpr size_t k_parallelChunk = 128; // items a worker takes at a time
constexpr unsigned k_maxWorkers = 4;

unsigned WorkersFor(size_t items)
{
    const ConflictManager::Parallelism parallelism = g_parallelism;
    if (items < parallelism.from || items == 0)
        return 1;
    if (parallelism.workers != 0)
        return parallelism.workers;
    return std::min(k_maxWorkers, std::max(1u, std::thread::hardware_concurrency()));
}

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

// One attempt to remove what lies at the name in the open folder, as the
// kind planned (AT_REMOVEDIR in flags for a folder); what lies there now
// decides (a folder refuses unlink with EISDIR, anything else rmdir with
// ENOTDIR), and flags is left as the kind that was tried last. errno tells
// why it failed.
bool RemoveOnceAt(int folder, const char* name, int& flags)
{
    if (unlinkat(folder, name, flags) == 0)
        return true;
    if (errno == EISDIR || errno == ENOTDIR) {
        flags ^= AT_REMOVEDIR;
        if (unlinkat(folder, name, flags) == 0)
            return true;
    }
    return false;
}


// The attempt schedule of both retrying operations: one attempt, then while
// the limit has not passed, a "will retry" line, a pause of 100, 200, 300 ...
// ms and another attempt, at most 50 attempts; a "failed" line at the end.
// A limit of 0 allows the one attempt only. The time spent goes to spent.
template <class Attempt, class Line>
bool RetryUntilLimit(uint32_t limit, uint32_t& spent, Attempt attempt, Line line)
{
    const ConflictManager::RetryClock clock = g_retryClock;
    const uint32_t start = clock.milliseconds();
    if (attempt())
        return true;
    uint32_t attempts = 1;
    uint32_t pause = ConflictManager::k_retryPauseStep;
    bool done = false;
    while (limit > 0) {
        const uint32_t elapsed = clock.milliseconds() - start;
        if (elapsed > limit)
            break;
        InstallLog.AddLine(line(true, attempts, elapsed));
        clock.sleep(pause);
        pause += ConflictManager::k_retryPauseStep;
        if (attempt()) {
            done = true;
            break;
        }
        ++attempts;
        if (attempts >= ConflictManager::k_retryAttempts)
            break;
    }
    const uint32_t elapsed = clock.milliseconds() - start;
    spent += elapsed;
    if (!done)
        InstallLog.AddLine(line(false, attempts, elapsed));
    return done;
}

// The log lines of a retried deletion of the path.
auto DeletionLine(const std::string& path)
{
    return [&path](bool willRetry, uint32_t attempts, uint32_t elapsed) {
        return willRetry ? FormatText("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", path.c_str(),
                                      static_cast<int>(attempts), static_cast<int>(elapsed))
                         : FormatText("Failed to delete %s.  (%d attempt(s) in %dms)", path.c_str(),
                                      static_cast<int>(attempts), static_cast<int>(elapsed));
    };
}

// --- messages ------------------------------------------------------------------------------------

Result PassZeroError(const char* method)
{
    return Result(Result::ERROR,
                  FormatText("File operations must be wrapped inside a <pass> block. (%s)", method));
}

} // namespace

// --- construction and states ------------------------------------------------------------------------

ConflictManager::ConflictManager() : m_globalUse(Tarvolin::Using::k_globalUseModule) {}

ConflictManager::~ConflictManager() = default;

const char* ConflictManager::GetStateName(uint32_t state)
{
    static const char* const names[k_stateCount] = {
        "nothingIsHere",           "fileWillBeRemoved",   "fileWillBeCreated",
        "fileWillBeReplacedByFile", "fileWillBeReplacedByFolder", "fileIsHere",
        "folderWillBeRemoved",     "folderWillBeCreated", "folderWillBeReplacedByFile",
        "folderIsHere",
    };
    return state < k_stateCount ? names[state] : "???";
}

uint32_t ConflictManager::GetKindBefore(uint32_t state)
{
    switch (state) {
    case nothingIsHere:
    case fileWillBeCreated:
    case folderWillBeCreated:
        return k_nothing;
    case fileWillBeRemoved:
    case fileWillBeReplacedByFile:
    case fileWillBeReplacedByFolder:
    case fileIsHere:
        return k_file;
    case folderWillBeRemoved:
    case folderWillBeReplacedByFile:
    case folderIsHere:
        return k_folder;
    default:
        TARVOLIN_ASSERT(!"missing case");
        return k_nothing;
    }
}

uint32_t ConflictManager::GetKindAfter(uint32_t state)
{
    switch (state) {
    case nothingIsHere:
    case fileWillBeRemoved:
    case folderWillBeRemoved:
        return k_nothing;
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return k_file;
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return k_folder;
    default:
        TARVOLIN_ASSERT(!"missing case");
        return k_nothing;
    }
}

uint32_t ConflictManager::AvailableRetry() const
{
    return m_retrySpent >= k_retryBudget ? 0 : std::min(k_retryLimit, k_retryBudget - m_retrySpent);
}

ConflictManager::Parallelism ConflictManager::SetParallelism(const Parallelism& parallelism)
{
    const Parallelism before = g_parallelism;
    g_parallelism = parallelism;
    return before;
}

ConflictManager::RetryClock ConflictManager::SetRetryClock(const RetryClock& clock)
{
    const RetryClock previous = g_retryClock;
    g_retryClock = clock;
    return previous;
}

// --- paths ------------------------------------------------------------------------------------------

bool ConflictManager::NormalizePath(const std::string& path, bool stripTrailing, std::string& key)
{
    key.clear();
    key.reserve(path.size());
    for (char c : path) {
        // A path is a C string everywhere else: it ends at a zero byte.
        if (c == '\0')
            break;
        if (c == '/')
            c = '\\';
        if (c == '\\' && !key.empty() && key.back() == '\\')
            continue;
        key += c;
    }
    if (stripTrailing) {
        while (!key.empty() && key.back() == '\\')
            key.pop_back();
    }
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        const size_t length = end - start;
        if ((length == 1 && key[start] == '.') || (length == 2 && key[start] == '.' && key[start + 1] == '.'))
            return false;
        start = end + 1;
    }
    return true;
}

Result ConflictManager::PreparePath(const std::string& path, bool stripTrailing, const char* method,
                                    std::string& key)
{
    std::string converted = SlashesToBackslashes(path);
    if (stripTrailing)
        converted = StripTrailingSlashes(converted);
    if (!IsAbsolutePath(converted)) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                      Slash(converted).c_str()));
    }
    if (!NormalizePath(converted, stripTrailing, key)) {
        return Result(Result::ERROR,
                      FormatLocalized("Path \"%s\" has a \".\" or \"..\" component. {ContactTechSupport} (%s)",
                                      Slash(converted).c_str(), method));
    }
    if (!stripTrailing && !key.empty() && key.back() == '\\') {
        return Result(Result::ERROR,
                      FormatLocalized("Path \"%s\" ends with a separator where a file is meant. "
                                      "{ContactTechSupport} (%s)",
                                      Slash(converted).c_str(), method));
    }
    return Result();
}

bool ConflictManager::PrepareQueryPath(const std::string& path, std::string& key)
{
    return NormalizePath(path, true, key) && IsAbsolutePath(key);
}

// --- objects ----------------------------------------------------------------------------------------

ConflictObject& ConflictManager::GetObject(uint32_t pass, const std::string& key, const DiskProbe* probe)
{
    TARVOLIN_ASSERT(key.empty() || key.back() != '\\');
    const auto found = m_objects.find(key);
    if (found != m_objects.end()) {
        ExtendPasses(found->second, pass);
        return found->second;
    }
    // The ancestors not yet known are made from the top down, so that no
    // path is too deep for the stack.
    std::vector<std::string> missing;
    for (std::string ancestor = key;;) {
        if (ancestor.size() <= Tarvolin::File::GetRootLength(ancestor.c_str()))
            break;
        ancestor = ParentKeyOf(ancestor);
        if (m_objects.find(ancestor) != m_objects.end())
            break;
        missing.push_back(ancestor);
    }
    for (size_t i = missing.size(); i-- > 0;)
        CreateObject(missing[i]);
    ConflictObject& object = CreateObject(key, probe);
    ExtendPasses(object, pass);
    return object;
}

namespace {

// Whether anything can lie on disk inside the object: only a folder (or a
// link to one) holds names; for an ambiguous one nothing was looked at.
bool MayHoldNames(const ConflictObject* folder)
{
    return folder == nullptr || folder->ambiguous || folder->pass[0].state == ConflictManager::folderIsHere;
}

} // namespace

ConflictObject& ConflictManager::CreateObject(const std::string& key, const DiskProbe* given)
{
    ConflictObject* parent = nullptr;
    std::string name;
    std::string objectKey;
    bool ambiguous = false;
    // The disk state when it is known without a probe: given from a
    // listing, or nothing (a name that nothing on disk holds).
    DiskProbe known;
    bool probed = given != nullptr;
    if (given != nullptr)
        known = *given;
    const uint32_t rootLength = Tarvolin::File::GetRootLength(key.c_str());
    if (key.size() > rootLength) {
        name = FileNameOf(key);
        parent = &GetObject(0, ParentKeyOf(key));
        if (!probed && !MayHoldNames(parent)) {
            probed = true; // nothing lies inside what is not a folder
        } else if (!probed && parent->pass[0].state == folderIsHere && !IsOccupied(*parent->key + "\\" + name)) {
            // A name that is not on disk as spelled takes the spelling of the
            // one entry of its folder that matches it without regard to case.
            if (!parent->listing) {
                parent->listing = std::make_unique<FolderListing>();
                Tarvolin::File::Enumerate(
                    DiskPath(*parent->key).c_str(), parent->listing.get(),
                    [](const Tarvolin::File::EnumerationEntry* entry) {
                        auto* listing = static_cast<FolderListing*>(entry->userData);
                        listing->names[LowerAscii(entry->name)].push_back(entry->name);
                        return true;
                    },
                    true);
            }
            const auto match = parent->listing->names.find(LowerAscii(name));
            if (match == parent->listing->names.end())
                probed = true; // in no spelling
            else if (match->second.size() == 1)
                name = match->second.front();
            else
                ambiguous = true;
        }
        objectKey = *parent->key + "\\" + name;
    } else {
        name = key;
        objectKey = key;
    }

    return InsertObject(m_objects.lower_bound(objectKey), std::move(objectKey), parent, std::move(name), ambiguous,
                        probed ? &known : nullptr)
        ->second;
}

ConflictManager::ObjectMap::iterator ConflictManager::InsertObject(ObjectMap::iterator position, std::string objectKey,
                                              ConflictObject* parent, std::string name, bool ambiguous,
                                              const DiskProbe* known)
{
    const size_t before = m_objects.size();
    const auto inserted = m_objects.emplace_hint(position, std::move(objectKey), ConflictObject());
    TARVOLIN_ASSERT(m_objects.size() == before + 1);
    (void)before;
    ConflictObject& object = inserted->second;
    object.key = &inserted->first;
    object.parent = parent;
    object.ambiguous = ambiguous;

    PassEntry first;
    first.uninstallInfo = &UninstallInfo::Normal();
    first.workingName = name;
    if (!ambiguous) {
        const DiskProbe probe = known != nullptr ? *known : ProbeDisk(*object.key);
        object.link = probe.link;
        if (probe.kind == k_file) {
            first.state = fileIsHere;
            object.readOnly = probe.readOnly;
        } else if (probe.kind == k_folder) {
            first.state = folderIsHere;
        }
    }
    object.pass.push_back(std::move(first));
    return inserted;
}

ConflictObject& ConflictManager::GetListedObject(uint32_t pass, ConflictObject& folder, const std::string& name,
                                                 const DiskProbe& probe, ObjectMap::iterator& hint)
{
    std::string key;
    key.reserve(folder.key->size() + 1 + name.size());
    key += *folder.key;
    key += '\\';
    key += name;
    // A name that holds the separator is taken apart as any path is.
    if (name.find('\\') != std::string::npos) {
        hint = m_objects.end();
        return GetObject(pass, key, &probe);
    }
    // The first object not before the key: the one after the previous name
    // when nothing lies between them, else a search of the map.
    const Tarvolin::String::LessNoCase less;
    ObjectMap::iterator position;
    if (hint != m_objects.end() && less(hint->first, key) &&
        (std::next(hint) == m_objects.end() || !less(std::next(hint)->first, key)))
        position = std::next(hint);
    else
        position = m_objects.lower_bound(key);
    if (position == m_objects.end() || less(key, position->first))
        position = InsertObject(position, std::move(key), &folder, name, false, &probe);
    ExtendPasses(position->second, pass);
    hint = position;
    return position->second;
}

void ConflictManager::ExtendPasses(ConflictObject& object, uint32_t pass)
{
    while (object.pass.size() <= pass) {
        const uint32_t lastState = object.pass.back().state;
        const UninstallInfo* lastInfo = object.pass.back().uninstallInfo;
        PassEntry next;
        switch (GetKindAfter(lastState)) {
        case k_file:
            next.state = fileIsHere;
            next.uninstallInfo = lastInfo;
            break;
        case k_folder:
            next.state = folderIsHere;
            next.uninstallInfo = lastInfo;
            break;
        default:
            next.state = nothingIsHere;
            next.uninstallInfo = &UninstallInfo::Normal();
            break;
        }
        next.workingName = object.pass.back().workingName;
        object.pass.push_back(std::move(next));
    }
}

void ConflictManager::ClearOptional(ConflictObject& object)
{
    for (ConflictObject* o = &object; o != nullptr; o = o->parent)
        o->optional = false;
}

// --- working names ----------------------------------------------------------------------------------

namespace {

// Where a name of the object lies in its final folder.
std::string SiblingPath(const ConflictObject& object, const std::string& name)
{
    return object.parent != nullptr ? *object.parent->key + "\\" + name : name;
}

} // namespace

bool ConflictManager::IsWorkingNameFree(const ConflictObject& object, uint32_t pass,
                                        const std::string& candidate) const
{
    const std::string sibling = SiblingPath(object, candidate);
    if (MayHoldNames(object.parent) && IsOccupied(sibling))
        return false;
    for (uint32_t i = pass; i-- > 0;) {
        const PassEntry& entry = object.pass[i];
        if (entry.state != nothingIsHere &&
            Tarvolin::String::EqualNoCase(entry.workingName.c_str(), candidate.c_str()))
            return false;
    }
    // Nor the final name of another object, nor another object's working name.
    const auto other = m_objects.find(sibling);
    if (other != m_objects.end() && &other->second != &object)
        return false;
    const auto taken = m_workingNames.find(sibling);
    return taken == m_workingNames.end() || taken->second == &object;
}

std::string ConflictManager::ChooseWorkingName(const ConflictObject& object, uint32_t pass) const
{
    const std::string& base = object.pass[0].workingName;
    std::string candidate = base + ".temp";
    while (!IsWorkingNameFree(object, pass, candidate))
        candidate = RandomName(base, "temp");
    return candidate;
}

void ConflictManager::TakeWorkingName(ConflictObject& object, uint32_t pass, const std::string& name)
{
    object.pass[pass].workingName = name;
    m_workingNames.emplace(SiblingPath(object, name), &object);
}

void ConflictManager::AssignWorkingName(ConflictObject& object, uint32_t pass)
{
    TARVOLIN_ASSERT(pass > 0);
    TARVOLIN_ASSERT(pass == (object.pass.size() - 1));
    TakeWorkingName(object, pass, ChooseWorkingName(object, pass));
}

Result ConflictManager::CheckFinalNameFree(const ConflictObject& object, const char* method) const
{
    const auto taken = m_workingNames.find(*object.key);
    if (taken == m_workingNames.end() || taken->second == &object)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("Path \"%s\" is the working name of \"%s\". {ContactTechSupport} (%s)",
                                  Slash(*object.key).c_str(), Slash(*taken->second->key).c_str(), method));
}

Result ConflictManager::CheckUnambiguous(const ConflictObject& object, const char* method) const
{
    if (!object.ambiguous)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("Folder \"%s\" holds more than one name that differs from \"%s\" only in "
                                  "letter case. {ContactTechSupport} (%s)",
                                  Slash(object.parent != nullptr ? *object.parent->key : "").c_str(),
                                  object.pass[0].workingName.c_str(), method));
}

Result ConflictManager::CheckNoLinkOnTheWay(const std::string& key, const char* method)
{
    const std::string install =
        StripTrailingSlashes(SlashesToBackslashes(::InstallerState.GetString(InstallerState::k_installPath)));
    std::string installKey;
    if (install.empty() || !PrepareQueryPath(install, installKey) || key.size() <= installKey.size() ||
        !IsInside(key, installKey + "\\"))
        return Result();
    const std::string parentKey = ParentKeyOf(key);
    if (parentKey.size() <= installKey.size())
        return Result();
    // The objects of the folders on the way carry what the disk holds, in
    // the disk's spelling.
    for (const ConflictObject* o = &GetObject(0, parentKey); o != nullptr && o->key->size() > installKey.size();
         o = o->parent) {
        if (o->link)
            return LinkInInstallFolderError(Slash(*o->key), method);
    }
    return Result();
}

Result ConflictManager::CheckNoControlCharacterToMake(const std::string& key, const char* method)
{
    // The end of the deepest name that holds one: when that name is on
    // disk, so are the names above it.
    size_t end = std::string::npos;
    for (size_t i = 0; i < key.size(); ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (byte < 0x20 || byte == 0x7F) {
            end = key.find('\\', i);
            if (end == std::string::npos)
                end = key.size();
            i = end;
        }
    }
    if (end == std::string::npos || GetObject(0, key.substr(0, end)).pass[0].state != nothingIsHere)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("Path \"%s\" holds a control character in a name that is not on disk: no "
                                  "file or folder is made under such a name. {ContactTechSupport} (%s)",
                                  ShowText(Slash(key)).c_str(), method));
}

std::string ConflictManager::ComposeWorkingPath(const ConflictObject& object, uint32_t pass) const
{
    std::vector<const std::string*> names;
    names.reserve(16);
    for (const ConflictObject* o = &object; o != nullptr; o = o->parent)
        names.push_back(&o->pass[std::min<size_t>(pass, o->pass.size() - 1)].workingName);
    std::string path;
    path.reserve(object.key->size() + 32);
    for (size_t i = names.size(); i-- > 0;) {
        if (i + 1 != names.size())
            path += '\\';
        path += *names[i];
    }
    return path;
}

// --- registration ------------------------------------------------------------------------------------

Result ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& folderKey,
                                             const UninstallInfo& info, ConflictObject** folderObject,
                                             bool namedFolder)
{
    static const char* const k_method = "ConflictManager::CreateFoldersForPath";
    ConflictObject& target = GetObject(pass, folderKey);
    if (folderObject != nullptr)
        *folderObject = &target;
    std::vector<ConflictObject*> chain;
    for (ConflictObject* o = &target; o != nullptr; o = o->parent)
        chain.push_back(o);
    for (size_t i = chain.size(); i-- > 0;) {
        ConflictObject& component = *chain[i];
        ExtendPasses(component, pass);
        const Result unambiguous = CheckUnambiguous(component, k_method);
        if (unambiguous.IsFailure())
            return unambiguous;
        PassEntry& entry = component.pass[pass];
        const bool isPath = &component == &target && namedFolder;
        const bool takesInfo = isPath || info.m_type != UninstallInfo::k_recursive;
        const std::string slash = Slash(*component.key);
        switch (entry.state) {
        case nothingIsHere:
        case fileWillBeRemoved: {
            const Result free = CheckFinalNameFree(component, k_method);
            if (free.IsFailure())
                return free;
            if (takesInfo)
                entry.uninstallInfo = &info;
            entry.state = entry.state == nothingIsHere ? folderWillBeCreated : fileWillBeReplacedByFolder;
            AssignWorkingName(component, pass);
            break;
        }
        case folderWillBeRemoved:
            if (takesInfo)
                entry.uninstallInfo = &info;
            entry.state = folderIsHere;
            break;
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return Result(Result::ERROR,
                          FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} "
                                          "(ConflictManager::CreateFoldersForPath/overlapping)",
                                          slash.c_str()));
        case fileIsHere:
            return Result(Result::ERROR,
                          FormatLocalized("{CouldntCreateFolder%s} ", slash.c_str()) +
                              FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                              FileNameOf(*component.key).c_str()));
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated:
        case folderIsHere:
            break;
        default:
            TARVOLIN_ASSERT(!"missing case");
            break;
        }
    }
    return Result();
}

Result ConflictManager::AddFile(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                const ConflictResolution& resolution, bool optional)
{
    static const char* const k_method = "ConflictManager::AddFile";
    TARVOLIN_ASSERT(!m_installInProgress);
    if (pass == 0)
        return PassZeroError(k_method);
    std::string key;
    Result merged = PreparePath(path, false, k_method, key);
    if (merged.IsFailure())
        return merged;
    merged.Merge(CheckNoControlCharacterToMake(key, k_method));
    if (merged.IsFailure())
        return merged;
    merged.Merge(CheckNoLinkOnTheWay(key, k_method));
    if (merged.IsFailure())
        return merged;
    merged.Merge(CreateFoldersForPath(pass, ParentKeyOf(key), info, nullptr, false));
    if (merged.IsFailure())
        return merged;

    ConflictObject& object = GetObject(pass, key);
    if (!optional)
        ClearOptional(object);
    const Result unambiguous = CheckUnambiguous(object, k_method);
    if (unambiguous.IsFailure())
        return merged.Merge(unambiguous);

    PassEntry& entry = object.pass[pass];
    const uint32_t state = entry.state;
    const bool refused =
        state == fileWillBeReplacedByFolder || state == folderWillBeCreated || state == folderIsHere;
    // The length that counts is that of the path the file is written at,
    // working name included.
    std::string name;
    size_t length = 0;
    if (refused) {
        length = ComposeWorkingPath(object, pass).size();
    } else {
        name = ChooseWorkingName(object, pass);
        length = (object.parent != nullptr ? ComposeWorkingPath(*object.parent, pass).size() + 1 : 0) + name.size();
    }
    if (length > k_maximumPathLength)
        return merged.Merge(Result(Result::ERROR, FormatLocalized("{PathTooLong}")));

    if (refused) {
        return merged.Merge(Result(Result::ERROR,
                                   FormatLocalized("{CouldntCreateFile%s} ", Slash(key).c_str()) +
                                       FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)",
                                                       FileNameOf(key).c_str())));
    }
    const Result free = CheckFinalNameFree(object, k_method);
    if (free.IsFailure())
        return merged.Merge(free);

    TARVOLIN_ASSERT(pass == (object.pass.size() - 1));
    switch (state) {
    case nothingIsHere:
        entry.state = fileWillBeCreated;
        entry.uninstallInfo = &info;
        break;
    case fileWillBeRemoved:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstallInfo = &info;
        break;
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        break;
    case fileIsHere:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstallInfo = &info;
        merged.Merge(ConflictResolution::ReplaceFile(resolution, *object.key, object.readOnly));
        break;
    case folderWillBeRemoved:
        entry.state = folderWillBeReplacedByFile;
        entry.uninstallInfo = &info;
        break;
    default:
        TARVOLIN_ASSERT(!"missing case");
        break;
    }
    // Whatever registers the file last writes it: a shortcut marks it again
    // (MarkPlaceholder) after its registration.
    entry.placeholder = false;
    TakeWorkingName(object, pass, name);
    return merged;
}

namespace {

Result LowerToWarning(Result result, bool optional)
{
    if (optional && result.GetSeverity() > Result::WARNING)
        return Result(Result::WARNING, result.GetMessage());
    return result;
}

} // namespace

Result ConflictManager::AddFileOrWarn(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                      const ConflictResolution& resolution, bool optional)
{
    return LowerToWarning(AddFile(pass, path, info, resolution, optional), optional);
}

Result ConflictManager::AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                  const ConflictResolution& resolution, bool optional)
{
    static const char* const k_method = "ConflictManager::AddFolder";
    TARVOLIN_ASSERT(!m_installInProgress);
    if (pass == 0)
        return PassZeroError(k_method);
    std::string key;
    Result merged = PreparePath(path, true, k_method, key);
    if (merged.IsFailure())
        return merged;
    merged.Merge(CheckNoControlCharacterToMake(key, k_method));
    if (merged.IsFailure())
        return merged;
    merged.Merge(CheckNoLinkOnTheWay(key, k_method));
    if (merged.IsFailure())
        return merged;
    const uint32_t kindAfter = GetObjectTypeAfterPass(pass, key);
    ConflictObject* object = nullptr;
    merged.Merge(CreateFoldersForPath(pass, key, info, &object, true));
    if (merged.IsFailure())
        return merged;
    if (!optional)
        ClearOptional(*object);
    if (ComposeWorkingPath(*object, pass).size() > k_maximumPathLength)
        return merged.Merge(Result(Result::ERROR, FormatLocalized("{PathTooLong}")));
    if (kindAfter == k_folder)
        merged.Merge(ResolveConflictsAgainstFolderContents(pass, *object->key, resolution, true));
    return merged;
}

Result ConflictManager::AddFolderOrWarn(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                        const ConflictResolution& resolution, bool optional)
{
    return LowerToWarning(AddFolder(pass, path, info, resolution, optional), optional);
}

Result ConflictManager::PrepareDeletion(uint32_t pass, const std::string& path, bool folder, const char* method,
                                        ConflictObject*& object)
{
    TARVOLIN_ASSERT(!m_installInProgress);
    if (pass == 0)
        return PassZeroError(method);
    std::string key;
    Result prepared = PreparePath(path, folder, method, key);
    if (prepared.IsFailure())
        return prepared;
    prepared = CheckNoLinkOnTheWay(key, method);
    if (prepared.IsFailure())
        return prepared;
    object = &GetObject(pass, key);
    if (object->readOnly)
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsReadOnly} (%s)", Slash(*object->key).c_str(), method));
    return CheckUnambiguous(*object, method);
}

Result ConflictManager::DeleteFile(uint32_t pass, const std::string& path)
{
    ConflictObject* found = nullptr;
    const Result prepared = PrepareDeletion(pass, path, false, "ConflictManager::DeleteFile", found);
    if (prepared.IsFailure())
        return prepared;
    ConflictObject& object = *found;
    const std::string slash = Slash(*object.key);
    PassEntry& entry = object.pass[pass];
    switch (entry.state) {
    case nothingIsHere:
    case folderWillBeRemoved:
        return Result(Result::WARNING,
                      FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", slash.c_str()));
    case fileWillBeRemoved:
        return Result();
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        return Result(Result::ERROR,
                      FormatLocalized("File \"%s\" is being created and deleted in the same pass. "
                                      "{ContactTechSupport} (ConflictManager::DeleteFile)",
                                      slash.c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return Result(Result::ERROR,
                      FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", slash.c_str()));
    case fileIsHere:
        entry.state = fileWillBeRemoved;
        return Result();
    default:
        TARVOLIN_ASSERT(!"missing case");
        return Result();
    }
}

Result ConflictManager::DeleteFolder(uint32_t pass, const std::string& path)
{
    ConflictObject* found = nullptr;
    const Result prepared = PrepareDeletion(pass, path, true, "ConflictManager::DeleteFolder", found);
    if (prepared.IsFailure())
        return prepared;
    ConflictObject& object = *found;
    const std::string slash = Slash(*object.key);
    PassEntry& entry = object.pass[pass];
    switch (entry.state) {
    case nothingIsHere:
    case fileWillBeRemoved:
        return Result(Result::WARNING,
                      FormatLocalized("{RequiredFolder%sMissing} {ContactTechSupport} "
                                      "(ConflictManager::DeleteFolder/missing)",
                                      slash.c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s}", slash.c_str()) +
                          FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                          FileNameOf(*object.key).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
        return Result(Result::ERROR,
                      FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. "
                                      "{ContactTechSupport} (ConflictManager::DeleteFolder)",
                                      slash.c_str()));
    case folderWillBeRemoved:
    case folderIsHere:
        break;
    default:
        TARVOLIN_ASSERT(!"missing case");
        return Result();
    }
    // A file system root is never emptied.
    if (object.parent == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::DeleteFolder/root)",
                                      slash.c_str()));
    }
    // The contents are checked before anything is marked, so a refusal
    // leaves the folder and all its contents as they were.
    const std::string objectKey = *object.key;
    Result contents = ResolveConflictsAgainstFolderContents(pass, objectKey, ConflictResolution::Replace(), false);
    if (contents.IsFailure())
        return contents;
    GetObject(pass, objectKey).pass[pass].state = folderWillBeRemoved;
    return contents;
}

Result ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folderKey,
                                                              const ConflictResolution& resolution, bool warn)
{
    ConflictObject& folder = GetObject(pass, folderKey);
    const std::string slash = Slash(*folder.key);
    const bool wasFolder = GetKindBefore(folder.pass[pass].state) == k_folder;
    switch (resolution.m_strategy) {
    case ConflictResolution::k_warn:
        if (!wasFolder)
            return Result();
        return Result(Result::WARNING, !resolution.m_message.empty()
                                           ? resolution.m_message
                                           : FormatLocalized("{Folder%sAlreadyExists}", slash.c_str()));
    case ConflictResolution::k_alreadyInstalled:
        if (!wasFolder)
            return Result();
        return Result(Result::ERROR, resolution.GetAlreadyInstalledText());
    case ConflictResolution::k_overlayFolders:
        return Result();
    case ConflictResolution::k_replace:
        break;
    default:
        return Result();
    }

    // A file system root is never emptied.
    if (folder.parent == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                      "(ConflictManager::ResolveConflictsAgainstFolderContents/root)",
                                      slash.c_str()));
    }
    const std::string key = *folder.key;
    Result found = FindObjectsRecursive(pass, key, k_folderDepth);
    if (found.IsFailure())
        return found;

    uint32_t count = 0;
    ConflictObject& walked = GetObject(pass, key);
    // A link is removed as it is: nothing below it is ever marked.
    if (!walked.link) {
        const std::string prefix = key + "\\";
        const auto first = m_objects.lower_bound(prefix);
        auto belowLink = [&walked](const ConflictObject& object) {
            for (const ConflictObject* o = object.parent; o != nullptr && o != &walked; o = o->parent) {
                if (o->link)
                    return true;
            }
            return false;
        };
        // Every refusal first, so that an ERROR leaves all contents unmarked.
        for (auto it = first; it != m_objects.end() && IsInside(it->first, prefix); ++it) {
            ConflictObject& object = it->second;
            if (belowLink(object))
                continue;
            ExtendPasses(object, pass);
            switch (object.pass[pass].state) {
            case fileWillBeCreated:
            case fileWillBeReplacedByFile:
            case folderWillBeReplacedByFile:
                return Result(Result::ERROR,
                              FormatLocalized("File \"%s\" is being created and deleted in the same pass. "
                                              "{ContactTechSupport} "
                                              "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                              Slash(it->first).c_str()));
            case fileWillBeReplacedByFolder:
            case folderWillBeCreated:
                return Result(Result::ERROR,
                              FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. "
                                              "{ContactTechSupport} "
                                              "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                              Slash(it->first).c_str()));
            default:
                break;
            }
        }
        for (auto it = first; it != m_objects.end() && IsInside(it->first, prefix); ++it) {
            ConflictObject& object = it->second;
            if (belowLink(object))
                continue;
            PassEntry& entry = object.pass[pass];
            if (entry.state == fileIsHere) {
                entry.state = fileWillBeRemoved;
                ++count;
            } else if (entry.state == folderIsHere) {
                entry.state = folderWillBeRemoved;
                ++count;
            }
        }
    }
    if (!warn)
        return found;
    std::string text = !resolution.m_message.empty() ? resolution.m_message
                                                     : FormatLocalized("{Folder%sAlreadyExists}", slash.c_str());
    if (count > 0)
        text += FormatLocalized(" {FolderContentsWillBeErased}");
    return found.Merge(Result(Result::WARNING, text));
}

// The trial opens of a tree's regular files, made ahead of the walk that
// enters the tree into the map, on a few threads: each folder is listed as
// the walk lists it (opened by its path without following a link at its
// end), each regular file in it is opened for writing once relative to the
// open folder, and the folders in it are listed in turn, as deep as the
// walk goes. The walk takes the answers by folder key and name and tries
// itself whatever it finds no answer for (a name that came meanwhile, a
// folder the map spells differently). The threads start once the tree
// proves large; the calling thread works too.
class ConflictManager::TrialOpens {
public:
    using Answers = std::unordered_map<std::string, bool>; // name: can be written

    // The tree below the folder, the folder's listing at the given depth
    // (as the walk counts it: no listing at 0).
    TrialOpens(const std::string& key, int32_t depth)
    {
        if (depth > 0)
            m_queue.push_back({key, depth});
        Work(true);
        for (std::thread& thread : m_threads)
            thread.join();
    }
    TrialOpens(const TrialOpens&) = delete;
    TrialOpens& operator=(const TrialOpens&) = delete;

    // The answers for the files of the folder; null when it was not listed.
    const Answers* Find(const std::string& folderKey) const
    {
        const auto found = m_answers.find(folderKey);
        return found == m_answers.end() ? nullptr : &found->second;
    }

private:
    struct Folder {
        std::string key;
        int32_t depth;
    };

    // Takes folders until there are none and none is being listed. The
    // calling thread starts the others once it has met enough entries.
    void Work(bool caller)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_ready.wait(lock, [this] { return !m_queue.empty() || m_busy == 0; });
            if (m_queue.empty())
                break;
            Folder folder = std::move(m_queue.back());
            m_queue.pop_back();
            ++m_busy;
            lock.unlock();
            Answers answers;
            std::vector<Folder> inside;
            List(folder, answers, inside);
            lock.lock();
            m_met += answers.size() + inside.size();
            m_answers.emplace(std::move(folder.key), std::move(answers));
            // The first folder of the walk's order is taken next.
            for (size_t i = inside.size(); i-- > 0;)
                m_queue.push_back(std::move(inside[i]));
            --m_busy;
            if (caller && m_threads.empty() && !m_queue.empty()) {
                const unsigned workers = WorkersFor(m_met);
                for (unsigned i = 1; i < workers; ++i) {
                    try {
                        m_threads.emplace_back([this] { Work(false); });
                    } catch (const std::system_error&) {
                        break;
                    }
                }
            }
            m_ready.notify_all();
        }
        m_ready.notify_all();
    }

    static void List(const Folder& folder, Answers& answers, std::vector<Folder>& inside)
    {
        const int fd = open(Slash(DiskPath(folder.key)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0)
                close(fd);
            return;
        }
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG) {
                const int file = openat(dirfd(dir), entry->d_name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
                if (file >= 0)
                    close(file);
                answers.emplace(entry->d_name, file >= 0);
            } else if (type == DT_DIR && folder.depth > 1) {
                inside.push_back({folder.key + "\\" + entry->d_name, folder.depth - 1});
            }
        }
        closedir(dir);
        // In the walk's order (the map's), so that the walk finds the folder
        // it comes to next among the first ones listed.
        std::sort(inside.begin(), inside.end(), [](const Folder& a, const Folder& b) {
            return Tarvolin::String::CompareNoCase(a.key.c_str(), b.key.c_str()) < 0;
        });
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<Folder> m_queue;
    size_t m_busy = 0;
    size_t m_met = 0;
    std::vector<std::thread> m_threads;
    std::unordered_map<std::string, Answers> m_answers;
};

Result ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& folderKey, int32_t depth)
{
    if (depth <= 0) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                      "(ConflictManager::FindObjectsRecursive/too deep)",
                                      Slash(folderKey).c_str()));
    }
    if (!IsAbsolutePath(folderKey)) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                      Slash(folderKey).c_str()));
    }
    ConflictObject& folder = GetObject(0, folderKey);
    if (folder.pass[0].state != folderIsHere || folder.link)
        return Result();
    const std::string key = *folder.key;
    const std::string slash = Slash(key);

    // The outermost call of a walk has the tree's trial opens made ahead
    // (unless every walk stays on one thread, or the file layers' own trial
    // decides).
    std::unique_ptr<TrialOpens> ahead;
    if (m_trialOpens == nullptr && WorkersFor(std::max<size_t>(g_parallelism.from, 1)) > 1 &&
        !Tarvolin::File::s_writeLockEnabled.load(std::memory_order_relaxed)) {
        ahead = std::make_unique<TrialOpens>(key, depth);
        m_trialOpens = ahead.get();
    }
    struct Done {
        const TrialOpens*& walk;
        const TrialOpens* mine;
        ~Done()
        {
            if (mine != nullptr)
                walk = nullptr;
        }
    } done{m_trialOpens, ahead.get()};
    const TrialOpens::Answers* writable = m_trialOpens != nullptr ? m_trialOpens->Find(key) : nullptr;

    // The folder is listed through a descriptor of its own (never through a
    // link): each entry's kind comes from the listing, and what a new object
    // needs to know of it is asked relative to the open folder.
    struct Entry {
        std::string name;
        DiskProbe probe;
    };
    struct Collected {
        std::vector<Entry> files;
        std::vector<Entry> folders;
    } collected;
    bool listed = false;
    const int fd = open(Slash(DiskPath(key)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr) {
        listed = true;
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                // A listing that broke off must not pass for a complete one.
                listed = errno == 0;
                break;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            Entry item{entry->d_name, DiskProbe()};
            bool isFolder = false;
            if (ProbeEntry(dirfd(dir), entry, key, &item.probe, &isFolder, writable))
                (isFolder ? collected.folders : collected.files).push_back(std::move(item));
        }
        closedir(dir);
    } else if (fd >= 0) {
        close(fd);
    }
    if (!listed) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                      "(ConflictManager::FindObjectsRecursive/no folder)",
                                      slash.c_str()));
    }
    // Files and folders in the map's order (names that differ only in
    // letter case in the order listed), so that each file's place in the
    // map is found from the one before, and two names that one object would
    // stand for lie side by side.
    const auto compare = [](const Entry& a, const Entry& b) {
        return Tarvolin::String::CompareNoCase(a.name.c_str(), b.name.c_str());
    };
    const auto before = [&compare](const Entry& a, const Entry& b) { return compare(a, b) < 0; };
    std::stable_sort(collected.files.begin(), collected.files.end(), before);
    std::stable_sort(collected.folders.begin(), collected.folders.end(), before);
    // Two such names are refused before anything in the folder is marked.
    const auto sameObject = [&slash](const Entry& first, const Entry& second) {
        return Result(Result::ERROR, FormatLocalized("Folder \"%s\" holds \"%s\" and \"%s\", names that differ only in "
                                                     "letter case. {ContactTechSupport} "
                                                     "(ConflictManager::FindObjectsRecursive/case)",
                                                     slash.c_str(), first.name.c_str(), second.name.c_str()));
    };
    for (const std::vector<Entry>* entries : {&collected.files, &collected.folders}) {
        for (size_t i = 1; i < entries->size(); ++i) {
            if (compare((*entries)[i - 1], (*entries)[i]) == 0)
                return sameObject((*entries)[i - 1], (*entries)[i]);
        }
    }
    for (size_t f = 0, d = 0; f < collected.files.size() && d < collected.folders.size();) {
        const int order = compare(collected.files[f], collected.folders[d]);
        if (order == 0)
            return sameObject(collected.files[f], collected.folders[d]);
        (order < 0 ? f : d) += 1;
    }

    auto hint = m_objects.end();
    for (const Entry& entry : collected.files) {
        const ConflictObject& object = GetListedObject(pass, folder, entry.name, entry.probe, hint);
        if (object.pass[0].state != fileIsHere && !object.link) {
            return Result(Result::ERROR,
                          FormatLocalized("{ErrorDeletingFile%s} {ContactTechSupport} "
                                          "(ConflictManager::FindObjectsRecursive/phantom file)",
                                          Slash(*object.key).c_str()));
        }
    }
    Result merged;
    for (const Entry& entry : collected.folders) {
        hint = m_objects.end();
        const ConflictObject& object = GetListedObject(pass, folder, entry.name, entry.probe, hint);
        const std::string child = *object.key;
        if (object.pass[0].state != folderIsHere) {
            return merged.Merge(Result(Result::ERROR,
                                       FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                       "(ConflictManager::FindObjectsRecursive/phantom folder)",
                                                       Slash(child).c_str())));
        }
        merged.Merge(FindObjectsRecursive(pass, child, depth - 1));
        if (merged.IsFailure())
            return merged;
    }
    return merged;
}

Result ConflictManager::IsFolderEmpty(uint32_t pass, const std::string& folder, bool& empty)
{
    TARVOLIN_ASSERT(!m_installInProgress);
    empty = true;
    std::string key;
    Result result = PreparePath(folder, true, "ConflictManager::IsFolderEmpty", key);
    if (result.IsFailure())
        return result;
    result.Merge(FindObjectsRecursive(pass, key, k_folderDepth));
    if (result.IsFailure())
        return result;
    const std::string prefix = *GetObject(pass, key).key + "\\";
    for (auto it = m_objects.lower_bound(prefix); it != m_objects.end() && IsInside(it->first, prefix); ++it) {
        ExtendPasses(it->second, pass);
        if (!LeavesNothing(it->second.pass[pass].state)) {
            empty = false;
            break;
        }
    }
    return result;
}

// --- queries -------------------------------------------------------------------------------------------

uint32_t ConflictManager::GetObjectTypeBeforePass(uint32_t pass, const std::string& path)
{
    std::string key;
    if (!PrepareQueryPath(path, key))
        return k_nothing;
    return GetKindBefore(GetObject(pass, key).pass[pass].state);
}

uint32_t ConflictManager::GetObjectTypeAfterPass(uint32_t pass, const std::string& path)
{
    std::string key;
    if (!PrepareQueryPath(path, key))
        return k_nothing;
    return GetKindAfter(GetObject(pass, key).pass[pass].state);
}

void ConflictManager::MarkPlaceholder(uint32_t pass, const std::string& path)
{
    TARVOLIN_ASSERT(!m_installInProgress);
    std::string key;
    if (pass == 0 || !PrepareQueryPath(path, key))
        return;
    const auto found = m_objects.find(key);
    if (found == m_objects.end() || found->second.pass.size() <= pass)
        return;
    PassEntry& entry = found->second.pass[pass];
    if (LeavesFile(entry.state) && entry.state != fileIsHere)
        entry.placeholder = true;
}

bool ConflictManager::WasFileCreated(uint32_t pass, const std::string& path)
{
    std::string key;
    if (!PrepareQueryPath(path, key))
        return false;
    const PassEntry& entry = GetObject(pass, key).pass[pass];
    return entry.created && LeavesFile(entry.state);
}

bool ConflictManager::IsChangedInLaterPass(uint32_t pass, const std::string& path)
{
    std::string key;
    if (!PrepareQueryPath(path, key))
        return false;
    const auto found = m_objects.find(key);
    const ConflictObject& object = found != m_objects.end() ? found->second : CreateObject(key);
    for (size_t i = static_cast<size_t>(pass) + 1; i < object.pass.size(); ++i) {
        const uint32_t state = object.pass[i].state;
        if (state != nothingIsHere && state != fileIsHere && state != folderIsHere)
            return true;
    }
    return false;
}

bool ConflictManager::IsCreatedInPass(uint32_t pass, const std::string& path)
{
    std::string key;
    if (!PrepareQueryPath(path, key))
        return false;
    switch (GetObject(pass, key).pass[pass].state) {
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderWillBeReplacedByFile:
        return true;
    default:
        return false;
    }
}

void ConflictManager::GetWorkingPath(std::string& workingPath, uint32_t pass, const std::string& path)
{
    if (pass == 0) {
        workingPath = path;
        return;
    }
    GetWorkingPathInPass(workingPath, pass - 1, path);
}

void ConflictManager::GetWorkingPathInPass(std::string& workingPath, uint32_t pass, const std::string& path)
{
    std::string key;
    if (!PrepareQueryPath(path, key)) {
        workingPath = StripTrailingSlashes(SlashesToBackslashes(path));
        return;
    }
    workingPath = ComposeWorkingPath(GetObject(pass, key), pass);
}

uint32_t ConflictManager::GetHighestPass() const
{
    size_t highest = 0;
    for (const auto& item : m_objects)
        highest = std::max(highest, item.second.pass.size());
    return highest == 0 ? 0 : static_cast<uint32_t>(highest - 1);
}

bool ConflictManager::IsKeptTrashPath(const std::string& path) const
{
    for (const std::string& kept : m_keptTrashPaths) {
        if (Tarvolin::String::EqualNoCase(kept.c_str(), path.c_str()))
            return true;
    }
    return false;
}

void ConflictManager::Reset()
{
    if (m_journal.IsOpen())
        m_heldJournals.push_back(std::move(m_journal));
    m_plan = CommitJournal::Plan();
    m_stepObjects.clear();
    m_removalEntries.clear();
    m_commitState = CommitState::none;
    m_retrySpent = 0;
    m_objects.clear();
    m_workingNames.clear();
    m_keptTrashPaths.clear();
    m_installInProgress = false;
}

void ConflictManager::DumpObjects() const
{
    Tarvolin::Debug::Output("\n\nConflict Manager known objects:\n");
    const uint32_t highest = GetHighestPass();
    for (uint32_t pass = 0; pass <= highest; ++pass) {
        Tarvolin::Debug::Output(FormatText("\n  ==== PASS %d ====\n", static_cast<int>(pass)).c_str());
        for (const auto& [key, object] : m_objects) {
            if (object.pass.size() <= pass)
                continue;
            const PassEntry& entry = object.pass[pass];
            const std::string line = FormatText(
                "%-120s : %c%c %s %s %s %s (working path = %s)\n", key.c_str(), entry.removed ? 'R' : '.',
                entry.created ? 'C' : '.', GetStateName(entry.state), object.readOnly ? "read-only" : "",
                object.optional ? "optional" : "",
                UninstallInfo::GetDiagnosticName(entry.uninstallInfo != nullptr ? entry.uninstallInfo->m_type : 0),
                ComposeWorkingPath(object, pass).c_str());
            Tarvolin::Debug::Output(line.c_str());
        }
    }
}

// --- creation and undo --------------------------------------------------------------------------------

namespace {

// An empty file made at the path, never over anything that is there, and
// its identity; false when it could not be made.
bool CreateWorkingFile(const std::string& path, CommitJournal::Identity* id)
{
    Tarvolin::File::FileHandle handle = nullptr;
    const Tarvolin::File::OpenMode mode = Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite |
                                          Tarvolin::File::kOpenNoLock | Tarvolin::File::kOpenExclusive;
    if (!Tarvolin::File::Open(path.c_str(), mode, &handle) || handle == nullptr)
        return false;
    Tarvolin::File::Close(handle);
    // A file's size changes while it is written: its identity is its device
    // and inode.
    if (CommitJournal::Probe(path, id))
        id->sized = false;
    return true;
}

// A new folder at the path, and its identity; false when anything was there
// already.
bool CreateWorkingFolder(const std::string& path, CommitJournal::Identity* id)
{
    if (IsOccupied(path))
        return false;
    if (!Tarvolin::File::CreateDirectoryEx(path.c_str(), false, false))
        return false;
    CommitJournal::Kind kind = CommitJournal::k_file;
    return CommitJournal::Probe(path, id, &kind) && kind == CommitJournal::k_folder;
}

} // namespace

bool ConflictManager::CreateAllObjects(ResultList& errors)
{
    m_installInProgress = true;
    const uint32_t highest = GetHighestPass();
    // What is about to be made is on record before anything is made, and
    // again with the identities of what was made.
    m_plan = CommitJournal::Plan();
    m_removalEntries.clear();
    m_plan.folder = ::InstallerState.GetString(InstallerState::k_installPath);
    CollectWorkingObjects(m_plan.created, false);
    if (!m_plan.created.empty()) {
        Result written = m_journal.Write(m_plan, false);
        if (written.IsFailure()) {
            errors.push_back(std::move(written));
            return false;
        }
        m_commitState = CommitState::staged;
    }
    bool created = true;
    for (uint32_t pass = 0; pass <= highest && created; ++pass)
        created = CreateObjects(pass, errors);
    if (m_journal.IsOpen()) {
        CollectWorkingObjects(m_plan.created, true);
        Result written = m_journal.Write(m_plan, false);
        if (written.IsFailure() && created) {
            errors.push_back(std::move(written));
            created = false;
        }
    }
    return created;
}

void ConflictManager::CollectWorkingObjects(std::vector<CommitJournal::Created>& list, bool made,
                                            std::vector<std::pair<const ConflictObject*, uint32_t>>* owners) const
{
    list.clear();
    if (owners != nullptr)
        owners->clear();
    const uint32_t highest = GetHighestPass();
    for (uint32_t pass = 1; pass <= highest; ++pass) {
        for (const auto& item : m_objects) {
            const ConflictObject& object = item.second;
            if (object.pass.size() <= pass)
                continue;
            const PassEntry& entry = object.pass[pass];
            if (made != entry.created)
                continue;
            CommitJournal::Created created;
            switch (entry.state) {
            case fileWillBeCreated:
            case fileWillBeReplacedByFile:
            case folderWillBeReplacedByFile: created.kind = CommitJournal::k_file; break;
            case fileWillBeReplacedByFolder:
            case folderWillBeCreated: created.kind = CommitJournal::k_folder; break;
            default: continue;
            }
            created.path = ComposeWorkingPath(object, pass);
            if (made)
                created.id = entry.madeAs;
            list.push_back(std::move(created));
            if (owners != nullptr)
                owners->emplace_back(&object, pass);
        }
    }
}

bool ConflictManager::CreateObjects(uint32_t pass, ResultList& errors)
{
    if (pass == 0)
        return true;
    // What the pass makes, in the map's order (a folder before what it
    // holds).
    enum class Outcome : char { untried, made, failed };
    struct Making {
        ConflictObject* object = nullptr;
        bool folder = false;
        std::string path;
        Outcome outcome = Outcome::untried;
        CommitJournal::Identity id;
    };
    std::vector<Making> items;
    for (auto& item : m_objects) {
        ConflictObject& object = item.second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& entry = object.pass[pass];
        if (entry.created)
            continue;
        switch (entry.state) {
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated: {
            Making making;
            making.object = &object;
            making.folder = GetKindAfter(entry.state) == k_folder;
            making.path = ComposeWorkingPath(object, pass);
            items.push_back(std::move(making));
            break;
        }
        default: break;
        }
    }

    // The folders first, in order. The first one that cannot be made (and
    // is not optional) ends the step: nothing after it is tried.
    size_t end = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        Making& making = items[i];
        if (!making.folder)
            continue;
        making.outcome = CreateWorkingFolder(making.path, &making.id) ? Outcome::made : Outcome::failed;
        if (making.outcome == Outcome::failed && !making.object->optional) {
            end = i;
            break;
        }
    }

    // Then the files before that. A folder takes one creation at a time, so
    // a large pass gives each worker the files of one folder at a time (the
    // runs of the order that share a folder). A file that cannot be made
    // ends the walk past it; every file before it is still tried, so the
    // error reported is the first in the order, as it would be one by one.
    // Runs are taken in ascending order: one not taken yet when a failure
    // stops the workers lies wholly after it.
    std::vector<size_t> files;
    std::vector<size_t> runs; // where each run begins in files, and files' end
    for (size_t i = 0; i < end; ++i) {
        if (items[i].folder)
            continue;
        if (files.empty() || items[i].object->parent != items[files.back()].object->parent)
            runs.push_back(files.size());
        files.push_back(i);
    }
    runs.push_back(files.size());
    std::atomic<size_t> firstFailure{end};
    ForChunks(
        runs.size() - 1, []() { return 0; },
        [&](int&, size_t first, size_t last, const std::atomic<bool>&) {
            for (size_t run = first; run < last; ++run) {
                for (size_t k = runs[run]; k < runs[run + 1]; ++k) {
                    const size_t i = files[k];
                    if (i > firstFailure.load(std::memory_order_relaxed))
                        return false;
                    Making& making = items[i];
                    making.outcome = CreateWorkingFile(making.path, &making.id) ? Outcome::made : Outcome::failed;
                    if (making.outcome == Outcome::failed && !making.object->optional) {
                        size_t seen = firstFailure.load(std::memory_order_relaxed);
                        while (i < seen && !firstFailure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                        }
                        return false;
                    }
                }
            }
            return true;
        },
        1, WorkersFor(files.size()));

    // Whatever was made is marked, so that the undo removes it, also past
    // the failure; the messages are those of the order up to the failure.
    for (Making& making : items) {
        if (making.outcome != Outcome::made)
            continue;
        PassEntry& entry = making.object->pass[pass];
        entry.created = true;
        entry.madeAs = making.id;
    }
    const size_t failure = firstFailure.load();
    for (size_t i = 0; i < items.size() && i <= failure; ++i) {
        const Making& making = items[i];
        if (making.outcome != Outcome::failed)
            continue;
        Result result = LowerToWarning(
            making.folder
                ? Result(Result::ERROR, FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                                        Slash(making.path).c_str()))
                : Result(Result::ERROR,
                         FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ConflictManager::CreateObjects)",
                                         Slash(making.path).c_str())),
            making.object->optional);
        const bool failed = result.IsFailure();
        errors.push_back(std::move(result));
        if (failed)
            return false;
    }
    return true;
}

void ConflictManager::UncreateAllObjects(ResultList& errors)
{
    // A commit whose undo could not finish is the journal's to set right:
    // what lies where stays as it is for the next start.
    if (m_commitState == CommitState::undoIncomplete)
        return;
    for (uint32_t pass = GetHighestPass() + 1; pass-- > 0;)
        UncreateObjects(pass, errors);
    SettleJournal();
}

void ConflictManager::UncreateObjects(uint32_t pass, ResultList& errors)
{
    if (pass == 0)
        return;
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
        ConflictObject& object = it->second;
        // What the commit put in place is the install now, not a leftover.
        if (object.pass.size() <= pass || object.committed)
            continue;
        PassEntry& entry = object.pass[pass];
        if (!entry.created)
            continue;
        const std::string path = ComposeWorkingPath(object, pass);
        const uint32_t kind = GetKindAfter(entry.state);
        if (kind == k_file && !Tarvolin::File::Delete(path.c_str())) {
            errors.emplace_back(Result::WARNING, FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)",
                                                                 Slash(path).c_str()));
        } else if (kind == k_folder && !Tarvolin::File::RemoveDirectory(path.c_str())) {
            errors.emplace_back(Result::WARNING,
                                FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)",
                                                Slash(path).c_str()));
        }
        entry.created = false;
    }
}

// --- commit ------------------------------------------------------------------------------------------------

// The commit's actions on disk: the bounded retries, the commit's messages,
// and the journal rewritten when a step is marked.
class ConflictManager::CommitActions : public CommitJournal::Actions {
public:
    CommitActions(class ConflictManager& manager, ResultList& errors) : m_manager(manager), m_errors(errors) {}

    bool Move(const std::string& from, const std::string& to) override { return m_manager.MoveWithRetry(from, to); }
    bool Remove(const std::string& path) override { return m_manager.DeleteWithRetry(path); }
    void ForwardFailed(size_t step, const std::string& from, const std::string& to) override
    {
        const CommitJournal::Step& planned = m_manager.m_plan.steps[step];
        const char* format = from == planned.final ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)"
                             : planned.trash.empty()
                                 ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)"
                                 : "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)";
        m_failure = Result(Result::ERROR, FormatLocalized(format, Slash(from).c_str(), Slash(to).c_str()));
    }
    void Skipped(size_t step) override
    {
        m_manager.m_stepObjects[step]->keepOld = true;
        m_manager.m_journal.Write(m_manager.m_plan, false);
    }
    void BackFailed(size_t step, const std::string& from, const std::string& to) override
    {
        if (from == m_manager.m_plan.steps[step].trash)
            m_manager.m_keptTrashPaths.push_back(from);
        m_errors.emplace_back(Result::WARNING, FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                               Slash(from).c_str(), Slash(to).c_str()));
    }

    Result m_failure;

private:
    class ConflictManager& m_manager;
    ResultList& m_errors;
};

// The settling of a journal after the run: no messages (the clean-up never
// fails a run), the bounded retries.
class ConflictManager::SettleActions : public CommitJournal::Actions {
public:
    explicit SettleActions(class ConflictManager& manager) : m_manager(manager) {}
    bool Move(const std::string& from, const std::string& to) override { return m_manager.MoveWithRetry(from, to); }
    bool Remove(const std::string& path) override { return m_manager.DeleteWithRetry(path); }

private:
    class ConflictManager& m_manager;
};

namespace {

// The name an object has in a pass (as ComposeWorkingPath joins them).
const std::string& NameInPass(const ConflictObject& object, uint32_t pass)
{
    return object.pass[std::min<size_t>(pass, object.pass.size() - 1)].workingName;
}

// Descriptors (O_PATH) of the folders that hold the objects a removal walk
// meets, as one chain from the file system's root: each folder is opened
// relative to its parent and never through a link, except one that was a
// link when it was first met (its path led through it then too). So what a
// walk removes is in the folder the walk saw, even when a folder of the
// tree was replaced by a link meanwhile. The chain keeps only the folders
// above the current one; folders of the walk's earlier objects are closed
// as it moves on.
class FolderChain {
public:
    explicit FolderChain(uint32_t pass) : m_pass(pass) {}
    ~FolderChain()
    {
        for (const Link& link : m_links)
            close(link.fd);
    }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // The descriptor of the folder; -1 when it cannot be opened as one (it
    // is gone, or is a link now where a folder was).
    int Open(const ConflictObject* folder)
    {
        // Most often the folder of the object before.
        if (!m_links.empty() && m_links.back().folder == folder)
            return m_links.back().fd;
        std::vector<const ConflictObject*>& path = m_path;
        path.clear();
        for (const ConflictObject* o = folder; o != nullptr; o = o->parent)
            path.push_back(o);
        // Keep the longest part of the chain that leads to the folder.
        size_t kept = 0;
        while (kept < m_links.size() && kept < path.size() && m_links[kept].folder == path[path.size() - 1 - kept])
            ++kept;
        while (m_links.size() > kept) {
            close(m_links.back().fd);
            m_links.pop_back();
        }
        for (size_t i = path.size() - kept; i-- > 0;) {
            const ConflictObject* o = path[i];
            const int follow = o->link ? 0 : O_NOFOLLOW;
            const int fd = m_links.empty()
                               ? open(Slash(DiskPath(NameInPass(*o, m_pass))).c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC | follow)
                               : openat(m_links.back().fd, NameInPass(*o, m_pass).c_str(),
                                        O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
            if (fd < 0)
                return -1;
            m_links.push_back({o, fd});
        }
        return m_links.empty() ? -1 : m_links.back().fd;
    }

private:
    struct Link {
        const ConflictObject* folder;
        int fd;
    };
    uint32_t m_pass;
    std::vector<Link> m_links;
    std::vector<const ConflictObject*> m_path; // reused by Open
};

} // namespace

std::string ConflictManager::ComposeCommittedPath(const ConflictObject& object, uint32_t pass,
                                                  const std::unordered_map<const ConflictObject*, size_t>& stepOf) const
{
    bool renamed = false;
    for (const ConflictObject* o = &object; o != nullptr && !renamed && !stepOf.empty(); o = o->parent)
        renamed = stepOf.count(o) != 0;
    if (!renamed)
        return ComposeWorkingPath(object, pass);
    std::vector<std::string> names;
    for (const ConflictObject* o = &object; o != nullptr; o = o->parent) {
        std::string name = o->pass[std::min<size_t>(pass, o->pass.size() - 1)].workingName;
        const auto step = stepOf.find(o);
        if (step != stepOf.end()) {
            const CommitJournal::Step& planned = m_plan.steps[step->second];
            const std::string finalName = FileNameOf(planned.final);
            if (!planned.trash.empty() && Tarvolin::String::EqualNoCase(name.c_str(), finalName.c_str()))
                name = FileNameOf(planned.trash);
            else if (Tarvolin::String::EqualNoCase(name.c_str(), FileNameOf(planned.working).c_str()))
                name = finalName;
        }
        names.push_back(std::move(name));
    }
    std::string path;
    for (size_t i = names.size(); i-- > 0;) {
        if (i + 1 != names.size())
            path += '\\';
        path += names[i];
    }
    return path;
}

void ConflictManager::PlanCommit(uint32_t highest)
{
    m_plan.steps.clear();
    m_plan.removals.clear();
    m_stepObjects.clear();
    m_removalEntries.clear();
    // Every working object made, and the renames: contents before their
    // folders, each working object to its final name.
    std::vector<std::pair<const ConflictObject*, uint32_t>> owners;
    CollectWorkingObjects(m_plan.created, true, &owners);
    // An object's step commits its last working object, the one of its
    // highest pass with one.
    std::unordered_map<const ConflictObject*, size_t> madeLast;
    for (size_t i = 0; i < owners.size(); ++i)
        madeLast[owners[i].first] = i;
    constexpr size_t k_notMade = SIZE_MAX;
    std::vector<size_t> stepMade; // each step's working object in the list, or k_notMade
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
        ConflictObject& object = it->second;
        int64_t commitPass = -1;
        for (size_t i = 0; i < object.pass.size(); ++i) {
            if (object.pass[i].removed)
                commitPass = -1;
            if (object.pass[i].created)
                commitPass = static_cast<int64_t>(i);
        }
        if (commitPass < 0)
            continue;
        CommitJournal::Step step;
        step.working = ComposeWorkingPath(object, static_cast<uint32_t>(commitPass));
        step.final = GetParentFolderPath(step.working) + FileNameOf(it->first);
        if (Tarvolin::String::EqualNoCase(step.working.c_str(), step.final.c_str()))
            continue;
        step.optional = object.optional;
        step.placeholder = object.pass[static_cast<size_t>(commitPass)].placeholder;
        step.kind = GetKindAfter(object.pass[static_cast<size_t>(commitPass)].state) == k_folder ? CommitJournal::k_folder
                                                                                                : CommitJournal::k_file;
        const auto made = madeLast.find(&object);
        stepMade.push_back(made != madeLast.end() && owners[made->second].second == static_cast<uint32_t>(commitPass)
                               ? made->second
                               : k_notMade);
        m_plan.steps.push_back(std::move(step));
        m_stepObjects.push_back(&object);
    }

    // What lies at each working name now (a writer may have put a new file
    // in its place; the step's new object is the same probe), and at each
    // final name (anything there, a dangling link too, is parked). The
    // probes are independent of each other: a large plan makes them on
    // several threads.
    const size_t createdCount = m_plan.created.size();
    std::vector<CommitJournal::Identity> madeNow(createdCount);
    std::vector<CommitJournal::Kind> kindNow(createdCount, CommitJournal::k_file);
    std::vector<char> foundNow(createdCount, 0);
    std::vector<char> taken(m_plan.steps.size(), 0);
    ForChunks(
        createdCount + m_plan.steps.size(), []() { return 0; },
        [&](int&, size_t first, size_t end, const std::atomic<bool>&) {
            for (size_t i = first; i < end; ++i) {
                if (i < createdCount) {
                    foundNow[i] = CommitJournal::Probe(m_plan.created[i].path, &madeNow[i], &kindNow[i]);
                    continue;
                }
                CommitJournal::Step& step = m_plan.steps[i - createdCount];
                if (stepMade[i - createdCount] == k_notMade)
                    CommitJournal::Probe(step.working, &step.fresh, &step.kind);
                taken[i - createdCount] = CommitJournal::Probe(step.final, &step.old, &step.oldKind);
            }
            return true;
        });
    for (size_t i = 0; i < createdCount; ++i) {
        CommitJournal::Created& created = m_plan.created[i];
        created.id = CommitJournal::Identity();
        if (foundNow[i]) {
            created.id = madeNow[i];
            created.id.sized = false;
        }
    }
    std::unordered_map<const ConflictObject*, size_t> stepOf;
    std::set<std::string, Tarvolin::String::LessNoCase> trashNames;
    for (size_t k = 0; k < m_plan.steps.size(); ++k) {
        CommitJournal::Step& step = m_plan.steps[k];
        const size_t made = stepMade[k];
        if (made != k_notMade && foundNow[made]) {
            step.fresh = madeNow[made];
            step.kind = kindNow[made];
        }
        if (taken[k]) {
            // Never a name on disk, nor the final name of another object,
            // nor another step's trash name.
            std::string trash = step.final + ".Trash";
            while (IsOccupied(trash) || m_objects.count(trash) != 0 || trashNames.count(trash) != 0)
                trash = RandomName(step.final, "Trash");
            trashNames.insert(trash);
            step.trash = trash;
        }
        stepOf.emplace(m_stepObjects[k], k);
    }
    // The old contents, in the order RemoveObjects deletes them, where they
    // lie once every rename is made; each one's identity is taken in its
    // folder as RemoveObjects opens it. The probes are independent of each
    // other: a large plan makes them on several threads, and the removals
    // enter the plan in the walk's order.
    std::vector<const ConflictObject*> objects;
    std::vector<CommitJournal::Removal> found;
    std::vector<char> probed;
    for (uint32_t pass = 1; pass <= highest; ++pass) {
        objects.clear();
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
            const ConflictObject& object = it->second;
            if (object.pass.size() <= pass)
                continue;
            const PassEntry& entry = object.pass[pass];
            if (GetKindBefore(entry.state) == k_nothing || entry.state == fileIsHere || entry.state == folderIsHere ||
                entry.removed)
                continue;
            objects.push_back(&object);
        }
        found.assign(objects.size(), CommitJournal::Removal());
        probed.assign(objects.size(), 0);
        ForChunks(
            objects.size(), [pass]() { return FolderChain(pass - 1); },
            [&](FolderChain& folders, size_t first, size_t end, const std::atomic<bool>&) {
                for (size_t i = first; i < end; ++i) {
                    const ConflictObject& object = *objects[i];
                    CommitJournal::Removal& removal = found[i];
                    if (!(object.parent == nullptr
                              ? CommitJournal::Probe(ComposeWorkingPath(object, pass - 1), &removal.id, &removal.kind)
                              : CommitJournal::ProbeAt(folders.Open(object.parent), NameInPass(object, pass - 1),
                                                       &removal.id, &removal.kind)))
                        continue;
                    probed[i] = 1;
                    removal.path = ComposeCommittedPath(object, pass - 1, stepOf);
                    for (const ConflictObject* o = &object; o != nullptr; o = o->parent) {
                        const auto step = stepOf.find(o);
                        if (step != stepOf.end())
                            removal.owners.push_back(static_cast<uint32_t>(step->second));
                    }
                }
                return true;
            });
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!probed[i])
                continue;
            m_plan.removals.push_back(std::move(found[i]));
            m_removalEntries.emplace_back(objects[i], pass);
        }
    }
}

bool ConflictManager::ResolveConflicts(ResultList& errors)
{
    const uint32_t highest = GetHighestPass();
    Result closed = InstallerState.CloseReusedArchives();
    if (closed.IsFailure()) {
        errors.push_back(std::move(closed));
        return false;
    }
    ResetRetryBudget();
    for (auto& item : m_objects) {
        item.second.committed = false;
        item.second.keepOld = false;
    }

    // The plan, durable before the first rename: the working files (one
    // sync of each file system that holds them), then the journal.
    PlanCommit(highest);
    if (!m_plan.steps.empty() || !m_plan.removals.empty()) {
        // The writeback started early (WriteBehind.h) reports its write
        // errors here; the sync runs all the same.
        const bool writtenBack = WriteBehind::Finish();
        if (!CommitJournal::MakeDurable(m_plan) || !writtenBack) {
            errors.emplace_back(Result::ERROR,
                                FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/sync)",
                                                Slash(m_plan.folder.empty() ? m_plan.steps.front().final : m_plan.folder).c_str()));
            return false;
        }
        const CommitJournal::Phase before = m_plan.phase;
        m_plan.phase = CommitJournal::Phase::commit;
        Result written = m_journal.Write(m_plan, true);
        if (written.IsFailure()) {
            m_plan.phase = before;
            errors.push_back(std::move(written));
            return false;
        }
    }

    CommitActions actions(*this, errors);
    if (CommitJournal::Forward(m_plan, 0, actions)) {
        for (size_t i = 0; i < m_plan.steps.size(); ++i) {
            const CommitJournal::Step& step = m_plan.steps[i];
            ConflictObject& object = *m_stepObjects[i];
            if (step.skipped)
                continue;
            const std::string workingName = FileNameOf(step.working);
            const std::string finalName = FileNameOf(step.final);
            const std::string trashName = step.trash.empty() ? std::string() : FileNameOf(step.trash);
            for (PassEntry& entry : object.pass) {
                if (!trashName.empty() && Tarvolin::String::EqualNoCase(entry.workingName.c_str(), finalName.c_str()))
                    entry.workingName = trashName;
                else if (Tarvolin::String::EqualNoCase(entry.workingName.c_str(), workingName.c_str()))
                    entry.workingName = finalName;
            }
            object.committed = true;
        }
        for (uint32_t pass = 0; pass <= highest; ++pass)
            RemoveObjects(pass, errors);
        m_commitState = CommitState::committed;
        return true;
    }

    // A rename that cannot be made: everything made is undone, last first.
    errors.push_back(actions.m_failure);
    m_plan.phase = CommitJournal::Phase::undo;
    m_journal.Write(m_plan, true);
    if (CommitJournal::Back(m_plan, actions)) {
        m_commitState = CommitState::undone;
    } else {
        m_commitState = CommitState::undoIncomplete;
        m_journal.Write(m_plan, true);
        errors.emplace_back(Result::WARNING,
                            FormatText("The changes that could not be undone are recorded in %s and will be set right "
                                       "when the installer next starts. (ConflictManager::ResolveConflicts)",
                                       m_journal.GetPath().c_str()));
    }
    for (auto& item : m_objects) {
        item.second.committed = false;
        item.second.keepOld = false;
    }
    return false;
}

void ConflictManager::RemoveLeftovers()
{
    if (!m_journal.IsOpen() || m_commitState != CommitState::committed)
        return;
    // What RemoveObjects deleted is gone: whatever may lie under its name
    // now is no leftover of this run.
    for (size_t i = 0; i < m_removalEntries.size() && i < m_plan.removals.size(); ++i) {
        const auto& [object, pass] = m_removalEntries[i];
        m_plan.removals[i].done = object->pass[pass].removed;
    }
    SettleActions actions(*this);
    bool clear = CommitJournal::RemoveOld(m_plan, actions);
    clear = CommitJournal::RemoveWorking(m_plan, true, actions) && clear;
    // A placeholder the postflighting pass did not replace (its run failed
    // before it came to the shortcut) is no shortcut.
    CommitJournal::RemovePlaceholders(m_plan, actions);
    for (const CommitJournal::Step& step : m_plan.steps)
        clear = clear && !step.kept;
    // The renames reach the disk before the record of them goes; when the
    // disk cannot say they did, the record stays for the next start.
    clear = CommitJournal::MakeDurable(m_plan) && clear;
    if (clear) {
        m_journal.Remove();
        m_commitState = CommitState::none;
    }
}

void ConflictManager::ReleaseJournals()
{
    m_journal.Close();
    m_heldJournals.clear();
    m_commitState = CommitState::none;
}

void ConflictManager::SettleJournal()
{
    if (!m_journal.IsOpen())
        return;
    if (m_commitState == CommitState::committed) {
        RemoveLeftovers();
        return;
    }
    if (m_commitState == CommitState::undoIncomplete)
        return;
    SettleActions actions(*this);
    bool clear = CommitJournal::RemoveWorking(m_plan, false, actions);
    for (const CommitJournal::Step& step : m_plan.steps)
        clear = clear && !step.kept;
    if (clear) {
        m_journal.Remove();
        m_commitState = CommitState::none;
    }
}

void ConflictManager::RemoveObjects(uint32_t pass, ResultList& errors)
{
    if (pass == 0)
        return;
    // What the pass removes, in the walk's order: descending, so that a
    // folder's contents come before it.
    struct Item {
        ConflictObject* object;
        uint32_t before;
        bool asFolder;
    };
    std::vector<Item> items;
    std::vector<size_t> files; // the items removed as files relative to a folder
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
        ConflictObject& object = it->second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& entry = object.pass[pass];
        const uint32_t before = GetKindBefore(entry.state);
        // Only states that had something before the pass and change it.
        if (before == k_nothing || entry.state == fileIsHere || entry.state == folderIsHere || entry.removed)
            continue;
        // An optional object the commit had to leave keeps its old content,
        // and so does everything inside it.
        bool kept = false;
        for (const ConflictObject* o = &object; o != nullptr && !kept; o = o->parent)
            kept = o->keepOld;
        if (kept)
            continue;
        // The path is composed only where it is needed: kept trash paths
        // to compare with, a removal by path, a message.
        if (!m_keptTrashPaths.empty() && IsKeptTrashPath(ComposeWorkingPath(object, pass - 1)))
            continue;
        // A link is removed as what it is, never through its target.
        const bool asFolder = before == k_folder && !object.link;
        if (object.parent != nullptr && !asFolder)
            files.push_back(items.size());
        items.push_back({&object, before, asFolder});
    }

    // A file waits for nothing: many of them go first, on several threads,
    // each one relative to its open folder. The first that does not go
    // stops them all; it and everything not reached yet are left to the
    // walk below, which handles them (retries, messages) as it always has.
    // A worker's attempt that failed counts as the first of the item's
    // schedule there.
    std::vector<char> gone(items.size(), 0);
    std::vector<FirstAttempt> failed(items.size());
    if (WorkersFor(files.size()) > 1) {
        ForChunks(
            files.size(), [pass]() { return FolderChain(pass - 1); },
            [&](FolderChain& folders, size_t first, size_t end, const std::atomic<bool>& stop) {
                for (size_t k = first; k < end && !stop.load(std::memory_order_relaxed); ++k) {
                    const Item& item = items[files[k]];
                    const int folder = folders.Open(item.object->parent);
                    if (folder < 0)
                        return false;
                    FirstAttempt& attempt = failed[files[k]];
                    attempt.flags = 0;
                    if (!RemoveOnceAt(folder, NameInPass(*item.object, pass - 1).c_str(), attempt.flags)) {
                        attempt.error = errno;
                        attempt.made = true;
                        return false;
                    }
                    gone[files[k]] = 1;
                }
                return true;
            });
    }

    // Each old object goes relative to its open folder, by the name it has
    // at the start of the pass (the path the messages show).
    FolderChain folders(pass - 1);
    for (size_t i = 0; i < items.size(); ++i) {
        ConflictObject& object = *items[i].object;
        PassEntry& entry = object.pass[pass];
        bool removed = gone[i] != 0;
        if (!removed && object.parent == nullptr) {
            removed = DeleteWithRetry(ComposeWorkingPath(object, pass - 1));
        } else if (!removed) {
            const int folder = folders.Open(object.parent);
            removed = folder >= 0 && RemoveAtWithRetry(folder, object, pass - 1, items[i].asFolder,
                                                       failed[i].made ? &failed[i] : nullptr);
        }
        if (removed) {
            entry.removed = true;
            continue;
        }
        const std::string path = ComposeWorkingPath(object, pass - 1);
        if (items[i].before == k_file) {
            errors.emplace_back(Result::ERROR,
                                FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", Slash(path).c_str()));
        } else {
            errors.emplace_back(Result::ERROR, FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                                               Slash(path).c_str()));
        }
    }
}

bool ConflictManager::DeleteWithRetry(const std::string& path)
{
    if (path.empty())
        return false;
    const uint32_t kind = KindForRemoval(path);
    if (kind == k_nothing)
        return false;
    return RetryUntilLimit(
        AvailableRetry(), m_retrySpent,
        [&]() {
            return kind == k_folder ? Tarvolin::File::RemoveDirectory(path.c_str())
                                    : Tarvolin::File::Delete(path.c_str());
        },
        DeletionLine(path));
}

bool ConflictManager::RemoveAtWithRetry(int folder, const ConflictObject& object, uint32_t pass, bool asFolder,
                                        const FirstAttempt* made)
{
    const std::string& name = NameInPass(object, pass);
    // The kind planned first; what lies there now decides.
    int flags = asFolder ? AT_REMOVEDIR : 0;
    if (made != nullptr) {
        flags = made->flags;
        errno = made->error;
    } else if (RemoveOnceAt(folder, name.c_str(), flags)) {
        return true;
    }
    // Nothing there: no retry and no log line.
    if (errno == ENOENT)
        return false;
    // The attempt just made was the first of the schedule.
    bool first = true;
    const std::string path = ComposeWorkingPath(object, pass);
    return RetryUntilLimit(
        AvailableRetry(), m_retrySpent,
        [&]() {
            if (first) {
                first = false;
                return false;
            }
            return unlinkat(folder, name.c_str(), flags) == 0;
        },
        DeletionLine(path));
}

bool ConflictManager::MoveWithRetry(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty())
        return false;
    // The first attempt comes before any look at the source: a rename that
    // goes (every one of a commit, as a rule) needs none. Only a failure
    // asks whether there is anything to move; with nothing there, the move
    // is not retried.
    if (Tarvolin::File::Move(from.c_str(), to.c_str()))
        return true;
    if (!IsOccupied(from))
        return false;
    bool first = true;
    return RetryUntilLimit(
        AvailableRetry(), m_retrySpent,
        [&]() {
            if (first) {
                first = false;
                return false;
            }
            return Tarvolin::File::Move(from.c_str(), to.c_str());
        },
        [&](bool willRetry, uint32_t attempts, uint32_t elapsed) {
            return willRetry ? FormatText("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)", from.c_str(),
                                          to.c_str(), static_cast<int>(attempts), static_cast<int>(elapsed))
                             : FormatText("Failed to move %s to %s.  (%d attempt(s) in %dms)", from.c_str(),
                                          to.c_str(), static_cast<int>(attempts), static_cast<int>(elapsed));
        });
}

// --- a failed output ---------------------------------------------------------------------------------------------

bool ConflictManager::DiscardCreatedFile(uint32_t pass, const std::string& path)
{
    std::string key;
    if (pass == 0 || !PrepareQueryPath(path, key))
        return false;
    const auto found = m_objects.find(key);
    if (found == m_objects.end() || found->second.pass.size() <= pass)
        return false;
    ConflictObject& object = found->second;
    PassEntry& entry = object.pass[pass];
    const uint32_t state = entry.state;
    if (state != fileWillBeCreated && state != fileWillBeReplacedByFile)
        return false;
    // The working file goes; should it stay (a removal refused), it is
    // litter under a working name, never committed.
    if (entry.created)
        Tarvolin::File::Delete(ComposeWorkingPath(object, pass).c_str());
    const PassEntry& before = object.pass[pass - 1];
    const std::string discardedName = entry.workingName;
    const std::string earlierName = before.workingName;
    const UninstallInfo* earlierInfo = before.uninstallInfo;
    entry.created = false;
    entry.state = state == fileWillBeCreated ? nothingIsHere : fileIsHere;
    entry.uninstallInfo = earlierInfo;
    entry.workingName = earlierName;
    // Later passes that carried the dropped content read the earlier one;
    // after a dropped creation they find nothing where they expected a file.
    bool nothingBefore = state == fileWillBeCreated;
    for (size_t i = static_cast<size_t>(pass) + 1; i < object.pass.size(); ++i) {
        PassEntry& later = object.pass[i];
        if (!later.created && later.workingName == discardedName)
            later.workingName = earlierName;
        if (!nothingBefore)
            continue;
        switch (later.state) {
        case fileIsHere:
            later.state = nothingIsHere;
            later.uninstallInfo = &UninstallInfo::Normal();
            continue;
        case fileWillBeReplacedByFile: later.state = fileWillBeCreated; break;
        case fileWillBeRemoved: later.state = nothingIsHere; break;
        case fileWillBeReplacedByFolder: later.state = folderWillBeCreated; break;
        default: break;
        }
        nothingBefore = false;
    }
    return true;
}

// --- changes ---------------------------------------------------------------------------------------------------

void ConflictManager::CollectChanges(Changes& changes) const
{
    for (const auto& [key, object] : m_objects) {
        int files = 0;
        int folders = 0;
        ChangeMap* last = nullptr;
        for (const PassEntry& entry : object.pass) {
            switch (entry.state) {
            case fileWillBeRemoved:
                --files;
                last = nullptr;
                break;
            case fileWillBeCreated:
                ++files;
                last = &changes.filesReplaced;
                break;
            case fileWillBeReplacedByFile:
                last = &changes.filesReplaced;
                break;
            case fileWillBeReplacedByFolder:
                ++folders;
                --files;
                last = &changes.foldersReplaced;
                break;
            case folderWillBeRemoved:
                --folders;
                last = nullptr;
                break;
            case folderWillBeCreated:
                ++folders;
                last = &changes.foldersReplaced;
                break;
            case folderWillBeReplacedByFile:
                ++files;
                --folders;
                last = &changes.filesReplaced;
                break;
            default:
                break;
            }
        }
        if (files < -1 || files > 1)
            Tarvolin::Debug::Output(FormatText("Unbalanced file count %d. path=%s\n", files, key.c_str()).c_str());
        if (folders < -1 || folders > 1)
            Tarvolin::Debug::Output(FormatText("Unbalanced folder count %d. path=%s\n", folders, key.c_str()).c_str());
        if (files + folders < -1 || files + folders > 1) {
            Tarvolin::Debug::Output(
                FormatText("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str()).c_str());
        }
        const UninstallInfo* info = object.pass.back().uninstallInfo;
        if (files < 0)
            changes.filesRemoved.insert(key);
        else if (files > 0)
            changes.filesCreated.emplace(key, info);
        if (folders < 0)
            changes.foldersRemoved.insert(key);
        else if (folders > 0)
            changes.foldersCreated.emplace(key, info);
        if (last != nullptr && files == 0 && folders == 0)
            last->emplace(key, info);
    }
}

void ConflictManager::LogChanges() const
{
    Changes changes;
    CollectChanges(changes);
    auto log = [](const char* format, const std::string& path) {
        InstallLog.AddLine(FormatLocalized(format, Slash(path).c_str()));
    };
    for (const auto& item : changes.foldersCreated)
        log("{InstalledFolder%s}", item.first);
    for (const auto& item : changes.foldersReplaced)
        log("{InstalledFolder%s}", item.first);
    for (const auto& item : changes.filesCreated)
        log("{InstalledFile%s}", item.first);
    for (const auto& item : changes.filesReplaced)
        log("{InstalledFile%s}", item.first);
    for (const std::string& path : changes.filesRemoved)
        log("{DeletedFile%s}", path);
    for (const std::string& path : changes.foldersRemoved)
        log("{DeletedFolder%s}", path);
}
