// The conflict manager: the objects of the map and their disk state, paths,
// working names, the queries, Reset and the diagnostic listing. The other
// concerns have files of their own: ConflictRegistration.cpp (the conflict
// pass), ConflictWorkingObjects.cpp (making and undoing the working
// objects), ConflictCommit.cpp (the plan and the renames), ConflictCleanUp.cpp
// (settling the journal after the run), ConflictRetries.cpp (the retrying
// renames and removals) and ConflictChanges.cpp (the change lists).
#include "Installer/Source/Engine/ConflictManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/Assert.h"
#include "System/ErrorState.h"
#include "System/File/File.h"

class ConflictManager ConflictManager;

namespace ConflictInternal {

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


// --- the disk as registration sees it -------------------------------------------------------------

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
    if (CommitDisk::IsOccupied(path))
        return true;
    return Tarvolin::File::Exists(path.c_str()) != Tarvolin::File::missing;
}

// A name with eight random hexadecimal digits: "<base>.%08x.<suffix>".
std::string RandomName(const std::string& base, const char* suffix)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%08x.", RandomNumber());
    return base + digits + suffix;
}

// --- parallel walks ---------------------------------------------------------------------------------

ConflictManager::Parallelism g_parallelism;

unsigned WorkersFor(size_t items)
{
    const ConflictManager::Parallelism parallelism = g_parallelism;
    if (items < parallelism.from || items == 0)
        return 1;
    if (parallelism.workers != 0)
        return parallelism.workers;
    return std::min(k_maxWorkers, std::max(1u, std::thread::hardware_concurrency()));
}

// --- messages ------------------------------------------------------------------------------------

Result PassZeroError(const char* method)
{
    return Result(Result::ERROR,
                  FormatText("File operations must be wrapped inside a <pass> block. (%s)", method));
}

Result LowerToWarning(Result result, bool optional)
{
    if (optional && result.GetSeverity() > Result::WARNING)
        return Result(Result::WARNING, result.GetMessage());
    return result;
}

std::string RefusedLinkNotes(uint64_t* since)
{
    std::string notes;
    for (const std::string& link : CommitDisk::RefusedLinksSince(*since))
        notes += CommitDisk::RefusedLinkNote(link);
    *since = CommitDisk::Refusals();
    return notes;
}

// --- objects ---------------------------------------------------------------------------------

bool MayHoldNames(const ConflictObject* folder)
{
    return folder == nullptr || folder->ambiguous || folder->pass[0].state == ConflictManager::folderIsHere;
}

const std::string& NameInPass(const ConflictObject& object, uint32_t pass)
{
    return object.pass[std::min<size_t>(pass, object.pass.size() - 1)].workingName;
}

} // namespace ConflictInternal

using namespace ConflictInternal;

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

ConflictManager::Parallelism ConflictManager::SetParallelism(const Parallelism& parallelism)
{
    const Parallelism before = g_parallelism;
    g_parallelism = parallelism;
    return before;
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
    m_unconfirmed = false;
    m_toldKept = false;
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

