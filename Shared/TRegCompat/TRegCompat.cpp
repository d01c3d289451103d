#include "Shared/TRegCompat/TRegCompat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Shared/TRegCompat/TRegFormat.h"
#include "System/Assert.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/Mutex.h"
#include "System/String.h"
#include "System/Time.h"

// Folders on this platform: the user's preferences folder is the file
// stack's preferences folder (XDG configuration home). The "shared folder"
// of the two machine-wide roots is "<shared data folder>/Shared", inside the
// user's own data home: this platform has no folder that every user may
// write without also letting every user change another's settings, and no
// preference folder or file of ours is ever writable by other users.
//
// Preference folders of the shared roots get mode 0755, and every
// preference file 0644. Folders are made with at most those modes and files
// are written under mode 0600 until they are complete, so that no umask, not
// even an open one, lets another user into them at any moment.

namespace {

using Tarvolin::StdString;
namespace File = Tarvolin::File;
namespace String = Tarvolin::String;
namespace TReg = Tarvolin::TReg;

constexpr std::uint32_t k_nameSize = 1024;
constexpr mode_t k_sharedFolderMode = 0755;
constexpr mode_t k_userFolderMode = 0700;
constexpr mode_t k_preferenceFileMode = 0644;
constexpr mode_t k_unfinishedFileMode = 0600;

// A preference file is small; one beyond this size is not read.
constexpr std::size_t k_maximumFileSize = 256u * 1024 * 1024;

const char* const k_rootCindermark = "Cindermark";
const char* const k_rootLocalMachine = "Local Machine";
const char* const k_rootCurrentUser = "Current User";

struct CachedValue {
    std::uint32_t type = kTRegTypeNone;
    std::uint32_t integer = 0;
    // The owned data: a string's text and its NUL, or the binary bytes.
    Tarvolin::StdVector<std::uint8_t> data;
    // Binary byte count; for loaded strings the text length plus one; for
    // strings set by TRegSaveString 0.
    std::uint32_t size = 0;
    // Set, saved or deleted by this process since its file was last
    // written: what a save puts over the file's records. A value only read
    // takes whatever the file holds when it is saved.
    bool changed = false;
    // The registry's change count when it was last changed.
    std::uint64_t stamp = 0;

    void Clear()
    {
        type = kTRegTypeNone;
        integer = 0;
        data.clear();
        data.shrink_to_fit();
        size = 0;
    }
};

template <class T>
using NoCaseMap = std::map<StdString, T, String::LessNoCase,
                           Tarvolin::Memory::Allocator<std::pair<const StdString, T>>>;

struct Registry {
    Tarvolin::Mutex lock;
    NoCaseMap<CachedValue> cache;
    // Preference files read since the cache was last emptied: the path as
    // the functions spell it, mapped to the file that was actually read (on
    // this case-sensitive platform a file may exist in another spelling).
    NoCaseMap<StdString> filesRead;
    // Of those, the ones that were there but could not be read whole (no
    // descriptor left, a read error). They do not count as empty: the save
    // reads them again first, and leaves them alone while they stay
    // unreadable, so that a passing failure never loses their values. Each
    // maps to the group its records belong to.
    NoCaseMap<StdString> filesUnread;
    // Counts the changes made to cached values (CachedValue::stamp).
    std::uint64_t changes = 0;
    bool userFolderFound = false;
    bool sharedFolderFound = false;
    char userFolder[k_nameSize] = "";
    char sharedFolder[k_nameSize] = "";
};

// Made once and never destroyed, so that a thread still saving values while
// the process exits finds it alive.
Registry& GetRegistry()
{
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry();
    return *registry;
}

class Locked {
public:
    Locked() : m_registry(GetRegistry()) { m_registry.lock.Lock(); }
    ~Locked() { m_registry.lock.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Registry* operator->() { return &m_registry; }
    Registry& operator*() { return m_registry; }

private:
    Registry& m_registry;
};

void Refuse(const char* what, const char* name)
{
    Tarvolin::ErrorState::SetCode(Tarvolin::ErrorState::k_badArgument);
    char text[k_nameSize + 64];
    String::Format(text, sizeof(text), "TRegCompat - %s refused - %s", what, name);
    // Control bytes of the refused name are not carried into the text.
    for (char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            *p = '?';
    Tarvolin::ErrorState::AddText(Tarvolin::ErrorState::k_badArgument, text,
                                  Tarvolin::ErrorState::k_categoryCore);
}

bool HasControlByte(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// The first component of a key name: the text before its first '\'.
std::size_t FirstComponentLength(const char* keyname)
{
    const char* separator = std::strchr(keyname, '\\');
    return separator != nullptr ? static_cast<std::size_t>(separator - keyname) : std::strlen(keyname);
}

// Whether a first key component can name a preference file: no '/', no
// "..", no control byte, so the file stays in its root's folder.
bool IsSafeFirstComponent(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '/' ||
            (byte == '.' && i + 1 < length && text[i + 1] == '.'))
            return false;
    }
    return true;
}

// A key name may not name a preference file outside its root's folder, and
// no name may carry a byte that would break the one-line header records.
bool CheckKeyName(const char* keyname)
{
    bool bad = HasControlByte(keyname) || !IsSafeFirstComponent(keyname, FirstComponentLength(keyname));
    if (bad)
        Refuse("key name", keyname);
    return !bad;
}

bool CheckValueName(const char* valuename)
{
    if (HasControlByte(valuename)) {
        Refuse("value name", valuename);
        return false;
    }
    return true;
}

const char* RootName(TRegFlags flags)
{
    if (flags & kTRegCindermark)
        return k_rootCindermark;
    if (flags & kTRegLocalMachine)
        return k_rootLocalMachine;
    return k_rootCurrentUser;
}

const char* RootSubFolder(const char* root)
{
    if (root == k_rootCindermark)
        return "/Cindermark";
    if (root == k_rootLocalMachine)
        return "/Tarvolin";
    return "";
}

void FolderLookupFailed()
{
    Tarvolin::Debug::Assert("err == noErr", "", __FILE__, __LINE__);
}

// Makes the folder and its missing parents, each with at most the given mode
// (less the umask); folders already there keep theirs. True when a folder is
// at path afterwards.
bool MakeFolders(const char* path, mode_t mode)
{
    StdString text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i != text.size() && text[i] != '/')
            continue;
        const StdString prefix = text.substr(0, i);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return File::IsDirectory(text.c_str());
}

// The base folder of a root, looked up once for the process.
const char* RootBaseFolder(Registry& registry, const char* root)
{
    if (root == k_rootCurrentUser) {
        if (!registry.userFolderFound) {
            char folder[k_nameSize];
            if (!File::GetPreferencesPath(folder, sizeof(folder)))
                FolderLookupFailed();
            String::Copy(registry.userFolder, folder, sizeof(registry.userFolder));
            registry.userFolderFound = true;
        }
        return registry.userFolder;
    }
    if (!registry.sharedFolderFound) {
        char folder[k_nameSize];
        if (!File::GetSharedDataPath(folder, sizeof(folder)))
            FolderLookupFailed();
        String::Format(registry.sharedFolder, sizeof(registry.sharedFolder), "%s/Shared", folder);
        MakeFolders(registry.sharedFolder, k_sharedFolderMode);
        registry.sharedFolderFound = true;
    }
    return registry.sharedFolder;
}

// Formats into a 1024-byte name buffer; false (nothing usable) when the
// text does not fit, so that no cut name ever reaches the cache or the disk.
bool FormatName(char (&buffer)[k_nameSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool FormatName(char (&buffer)[k_nameSize], const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::int32_t length = String::VFormat(buffer, k_nameSize, format, arguments);
    va_end(arguments);
    return length >= 0 && static_cast<std::uint32_t>(length) < k_nameSize;
}

bool MakeFilePath(Registry& registry, const char* keyname, TRegFlags flags, char (&path)[k_nameSize])
{
    const char* root = RootName(flags);
    std::size_t first = FirstComponentLength(keyname);
    StdString component(keyname, first);
    if (!FormatName(path, "%s%s/com.tarvolin.%s.prefs", RootBaseFolder(registry, root),
                    RootSubFolder(root), component.c_str())) {
        Refuse("key name too long", keyname);
        return false;
    }
    return true;
}

// The names of a call: cache key and preference file. False when a name is
// refused.
bool MakeNames(Registry& registry, const char* keyname, const char* valuename, TRegFlags flags,
               char (&key)[k_nameSize], char (&path)[k_nameSize])
{
    if (!CheckKeyName(keyname) || !CheckValueName(valuename))
        return false;
    if (!FormatName(key, "%s\\%s\\%s", RootName(flags), keyname, valuename)) {
        Refuse("name too long", keyname);
        return false;
    }
    return MakeFilePath(registry, keyname, flags, path);
}

// The group of a cache key: the text up to (not including) its second '\',
// for example Current User\Tarvolin Downloader. Empty when the key does not
// hold two.
StdString GroupOf(const char* key, std::size_t length)
{
    const char* end = key + length;
    const char* first = static_cast<const char*>(std::memchr(key, '\\', length));
    const char* second =
        first != nullptr ? static_cast<const char*>(std::memchr(first + 1, '\\', end - first - 1)) : nullptr;
    return second != nullptr ? StdString(key, static_cast<std::size_t>(second - key)) : StdString();
}

// Fills the cache from a parsed file; the cached value wins over the file's.
//
// A file holds only its own group (root and first key component): a record
// of another group, or of another root, is dropped with a line on standard
// error, so that a file can never speak for another file's values (which
// the save would then write over that file, or delete it). A record of an
// unknown type, or whose value cannot be read, makes no entry.
class CacheFiller final : public TReg::RecordVisitor {
public:
    CacheFiller(NoCaseMap<CachedValue>& cache, const StdString& group, const char* path)
        : m_cache(cache), m_group(group), m_path(path)
    {
    }

    bool Header(char type, const char* key, std::size_t keyLength) override
    {
        m_pending = false;
        if (type != '#' && type != '$' && type != '@')
            return false;
        m_key.assign(key, keyLength);
        const StdString group = GroupOf(key, keyLength);
        if (group.empty() || !String::EqualNoCase(group.c_str(), m_group.c_str())) {
            // Control bytes of the key are not carried into the line.
            StdString shown(m_key);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    c = '?';
            Tarvolin::Debug::Printf(Tarvolin::Debug::Output,
                                    "TRegCompat - record of another group dropped - %s (in %s)\n",
                                    shown.c_str(), m_path);
            return false;
        }
        if (m_cache.find(m_key) != m_cache.end())
            return false;
        m_pending = true;
        return true;
    }

    void Value(char type, bool ok, std::uint32_t integer, const StdString& bytes) override
    {
        if (!m_pending || !ok)
            return;
        m_pending = false;
        CachedValue& value = m_cache[m_key];
        if (type == '#') {
            value.type = kTRegTypeInteger;
            value.integer = integer;
        } else if (type == '$') {
            value.type = kTRegTypeString;
            value.data.assign(bytes.begin(), bytes.end());
            value.data.push_back(0);
            value.size = static_cast<std::uint32_t>(bytes.size() + 1);
        } else {
            value.type = kTRegTypeBinary;
            value.data.assign(bytes.begin(), bytes.end());
            value.size = static_cast<std::uint32_t>(bytes.size());
        }
    }

private:
    NoCaseMap<CachedValue>& m_cache;
    const StdString& m_group;
    const char* m_path;
    StdString m_key;
    bool m_pending = false;
};

struct NameSearch {
    const char* wanted;
    StdString found;
};

bool FindNoCase(const File::EnumerationEntry* entry)
{
    auto* search = static_cast<NameSearch*>(entry->userData);
    if (!entry->isFolder && String::EqualNoCase(entry->name, search->wanted)) {
        search->found = entry->name;
        return false;
    }
    return true;
}

// The file that holds a preference file's values: the path itself, or a
// file in the same folder whose name differs only in case. Empty when none.
StdString LocateFile(const char* path)
{
    if (File::IsFile(path))
        return path;
    char folder[k_nameSize];
    char name[k_nameSize];
    File::SplitPath(path, folder, sizeof(folder), name, sizeof(name));
    NameSearch search{name, {}};
    if (folder[0] == '\0' || !File::IsDirectory(folder))
        return {};
    File::Enumerate(folder, &search, &FindNoCase, true);
    if (search.found.empty())
        return {};
    StdString located(folder);
    located += search.found;
    return located;
}

// Reads a whole preference file. False when it cannot be had whole: it
// cannot be opened, it is not a regular file (a named pipe or a device in
// its place is never waited on), a read fails part-way, or it is larger
// than a preference file can be. A file cut short by a failing read must
// not pass for a file that holds fewer values.
bool ReadWholeFile(const char* path, StdString& contents)
{
    File::FileHandle handle = nullptr;
    if (!File::OpenRegularFile(path, File::kOpenRead | File::kOpenMustExist | File::kOpenNoLock, &handle))
        return false;
    char chunk[65536];
    bool ok = true;
    for (;;) {
        std::uint32_t count = sizeof(chunk);
        if (!File::Read(handle, chunk, &count)) {
            ok = false;
            break;
        }
        if (count == 0)
            break;
        if (contents.size() + count > k_maximumFileSize) {
            ok = false;
            break;
        }
        contents.append(chunk, count);
    }
    File::Close(handle);
    if (!ok)
        contents.clear();
    return ok;
}

// Reads the preference file of a path (as the functions spell it) into the
// cache, the cached values winning, and notes it as read. The file holds the
// values of one group. A missing file counts as empty; one that is there
// but cannot be read whole is noted as unread: its values stay unknown.
void ReadIntoCache(Registry& registry, const StdString& pathText, const StdString& group)
{
    StdString located = LocateFile(pathText.c_str());
    registry.filesRead[pathText] = located.empty() ? pathText : located;
    registry.filesUnread.erase(pathText);
    if (located.empty())
        return;
    StdString contents;
    if (!ReadWholeFile(located.c_str(), contents)) {
        registry.filesUnread[pathText] = group;
        Tarvolin::Debug::Printf(Tarvolin::Debug::Output, "TRegCompat - preference file cannot be read - %s\n",
                                located.c_str());
        return;
    }
    CacheFiller filler(registry.cache, group, located.c_str());
    TReg::ParsePreferences(contents.data(), contents.size(), filler);
}

// TRegFindValue: the cached record of key, reading its preference file into
// the cache first when that file has not been read yet. Null when absent.
CachedValue* FindValue(Registry& registry, const char* key, const char* path)
{
    auto found = registry.cache.find(StdString(key));
    if (found != registry.cache.end())
        return &found->second;
    StdString pathText(path);
    if (registry.filesRead.count(pathText) != 0)
        return nullptr;
    ReadIntoCache(registry, pathText, GroupOf(key, std::strlen(key)));
    found = registry.cache.find(StdString(key));
    return found != registry.cache.end() ? &found->second : nullptr;
}

// Notes a change of the value by this process.
void MarkChanged(Registry& registry, CachedValue& value)
{
    value.changed = true;
    value.stamp = ++registry.changes;
}

// The record that a save fills: the existing one cleared, or a new one.
CachedValue& ValueToSave(Registry& registry, const char* key, const char* path)
{
    CachedValue* value = FindValue(registry, key, path);
    if (value == nullptr)
        value = &registry.cache[StdString(key)];
    value->Clear();
    MarkChanged(registry, *value);
    return *value;
}

// The cached value of a load's names if it has the given type; null when a
// name is refused or there is no such value.
CachedValue* FindValueOfType(Registry& registry, const char* keyname, const char* valuename, TRegFlags flags,
                             std::uint32_t type)
{
    char key[k_nameSize];
    char path[k_nameSize];
    if (!MakeNames(registry, keyname, valuename, flags, key, path))
        return nullptr;
    CachedValue* found = FindValue(registry, key, path);
    return found != nullptr && found->type == type ? found : nullptr;
}

// The record that a save of the names fills; null when a name is refused.
CachedValue* ValueToSave(Registry& registry, const char* keyname, const char* valuename, TRegFlags flags)
{
    char key[k_nameSize];
    char path[k_nameSize];
    if (!MakeNames(registry, keyname, valuename, flags, key, path))
        return nullptr;
    return &ValueToSave(registry, key, path);
}

// Common checks of the load and save functions: null arguments are
// assertion failures, empty names answer false.
bool CheckNames(const char* keyname, const char* valuename)
{
    if (keyname == nullptr)
        Tarvolin::Debug::AssertExpression("keyname", __FILE__, __LINE__);
    if (valuename == nullptr)
        Tarvolin::Debug::AssertExpression("valuename", __FILE__, __LINE__);
    return keyname[0] != '\0' && valuename[0] != '\0';
}

// CheckNames, then the checks of the text buffer that a load fills: a null
// buffer or a zero size is an assertion failure.
bool CheckNamesAndBuffer(const char* keyname, const char* valuename, const char* buffer,
                         std::uint32_t buffersize)
{
    if (!CheckNames(keyname, valuename))
        return false;
    if (buffer == nullptr)
        Tarvolin::Debug::AssertExpression("buffer", __FILE__, __LINE__);
    if (buffersize == 0)
        Tarvolin::Debug::AssertExpression("buffersize", __FILE__, __LINE__);
    return true;
}

// Flushes a folder's entries (a rename or a removal in it) to the disk.
bool SyncFolder(const char* folder)
{
    const int descriptor = ::open(folder[0] != '\0' ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool ok = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return ok;
}

// Writes a file's new content under a fresh name in its folder, then renames
// it over the file, so the file is always the old or the new content, and
// makes the rename durable. The fresh name never stays behind a failure.
//
// The new file is made here rather than through the file stack, which can
// not choose the mode of a file it creates: it stays 0600 until it is whole.
bool ReplaceFile(const char* path, const StdString& contents)
{
    char folder[k_nameSize];
    char name[k_nameSize];
    File::SplitPath(path, folder, sizeof(folder), name, sizeof(name));
    char temporary[k_nameSize];
    int descriptor = -1;
    for (int attempt = 0; attempt < 8 && descriptor < 0; ++attempt) {
        if (!FormatName(temporary, "%s.%s.%08X.tmp", folder, name, Tarvolin::Random::Next()))
            return false;
        descriptor = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            k_unfinishedFileMode);
        if (descriptor < 0 && errno != EEXIST)
            return false;
    }
    if (descriptor < 0)
        return false;
    bool ok = true;
    for (std::size_t written = 0; ok && written < contents.size();) {
        const ssize_t count = ::write(descriptor, contents.data() + written, contents.size() - written);
        if (count > 0)
            written += static_cast<std::size_t>(count);
        else if (count < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    ok = ok && ::fchmod(descriptor, k_preferenceFileMode) == 0;
    ok = ok && ::fsync(descriptor) == 0;
    ok = ::close(descriptor) == 0 && ok;
    // The file stack's Move refuses an existing target; replacing a file in
    // one step is the system's rename.
    const bool renamed = ok && ::rename(temporary, path) == 0;
    if (!renamed) {
        ::unlink(temporary);
        return false;
    }
    // The rename itself reaches the disk with its folder: until then a
    // power loss could leave the old file and the new one beside it.
    return SyncFolder(folder);
}

// The records a group's file is to hold: what the file holds now, read again
// (so that values another program wrote since this process read the file
// are kept), with this process's changes of the group over them, and then
// the changes of `staged` (values that are not in the cache, or null).
// False when the file is there but cannot be read whole. `any` tells
// whether a record was written.
bool MergeGroup(Registry& registry, const StdString& group, const char* located,
                const NoCaseMap<CachedValue>* staged, StdString& contents, bool& any)
{
    NoCaseMap<CachedValue> records;
    if (located[0] != '\0') {
        StdString text;
        if (!ReadWholeFile(located, text))
            return false;
        CacheFiller filler(records, group, located);
        TReg::ParsePreferences(text.data(), text.size(), filler);
    }
    const auto overlay = [&](const NoCaseMap<CachedValue>& values, bool changedOnly) {
        for (const auto& [key, value] : values) {
            if (changedOnly && !value.changed)
                continue;
            const StdString keyGroup = GroupOf(key.c_str(), key.size());
            if (!String::EqualNoCase(keyGroup.c_str(), group.c_str()))
                continue;
            if (value.type == kTRegTypeNone)
                records.erase(key);
            else
                records[key] = value;
        }
    };
    overlay(registry.cache, true);
    if (staged != nullptr)
        overlay(*staged, false);
    contents.clear();
    any = false;
    for (const auto& [key, value] : records) {
        switch (value.type) {
        case kTRegTypeInteger:
            TReg::WriteRecord(contents, '#', key.c_str(), value.integer, nullptr, 0);
            break;
        case kTRegTypeString: {
            const char* text = value.data.empty() ? "" : reinterpret_cast<const char*>(value.data.data());
            TReg::WriteRecord(contents, '$', key.c_str(), 0, reinterpret_cast<const std::uint8_t*>(text),
                              std::strlen(text));
            break;
        }
        case kTRegTypeBinary:
            TReg::WriteRecord(contents, '@', key.c_str(), 0, value.data.data(), value.data.size());
            break;
        default:
            continue;
        }
        any = true;
    }
    return true;
}

struct Group {
    StdString requested;  // the file as the functions spell it (key of filesRead)
    StdString path;       // the file to write
    StdString contents;   // the records
    bool writable = false;
    bool received = false;
    // Not one of ours to write (a root that is none of the three, a first
    // component that would leave the root's folder, or a file that was never
    // read): its values are dropped with the cache.
    bool skipped = false;
};

} // namespace

bool TRegLoadValue(const char* keyname, const char* valuename, TRegFlags flags, std::uint32_t* value)
{
    if (!CheckNames(keyname, valuename))
        return false;
    if (value == nullptr)
        Tarvolin::Debug::AssertExpression("value", __FILE__, __LINE__);
    Locked registry;
    CachedValue* found = FindValueOfType(*registry, keyname, valuename, flags, kTRegTypeInteger);
    if (found == nullptr)
        return false;
    *value = found->integer;
    return true;
}

bool TRegLoadString(const char* keyname, const char* valuename, TRegFlags flags, char* buffer,
                    std::uint32_t buffersize)
{
    if (!CheckNamesAndBuffer(keyname, valuename, buffer, buffersize))
        return false;
    Locked registry;
    CachedValue* found = FindValueOfType(*registry, keyname, valuename, flags, kTRegTypeString);
    if (found == nullptr)
        return false;
    const char* text = found->data.empty() ? "" : reinterpret_cast<const char*>(found->data.data());
    String::Copy(buffer, text, buffersize);
    return true;
}

bool TRegLoadData(const char* keyname, const char* valuename, TRegFlags flags, void* buffer,
                  std::uint32_t buffersize, std::uint32_t* bytes)
{
    if (!CheckNames(keyname, valuename))
        return false;
    Locked registry;
    CachedValue* found = FindValueOfType(*registry, keyname, valuename, flags, kTRegTypeBinary);
    if (found == nullptr)
        return false;
    std::uint32_t reported = found->size;
    if (buffer != nullptr && buffersize != 0) {
        reported = found->size < buffersize ? found->size : buffersize;
        if (reported != 0)
            std::memcpy(buffer, found->data.data(), reported);
    }
    if (bytes != nullptr)
        *bytes = reported;
    return true;
}

bool TRegLoadAliasPath(const char* keyname, const char* valuename, TRegFlags flags, char* buffer,
                       std::uint32_t buffersize)
{
    if (!CheckNamesAndBuffer(keyname, valuename, buffer, buffersize))
        return false;
    Locked registry;
    std::uint32_t size = 0;
    if (!TRegLoadData(keyname, valuename, flags, nullptr, 0, &size) || size == 0)
        return false;
    StdString path(size, '\0');
    if (!TRegLoadData(keyname, valuename, flags, path.data(), size, &size))
        return false;
    // The stored path has no NUL; one that holds a NUL (or trailing ones
    // written by another writer) ends there.
    path.resize(std::strlen(path.c_str()));
    if (path.empty())
        return false;
    String::Copy(buffer, path.c_str(), buffersize);
    return true;
}

bool TRegSaveValue(const char* keyname, const char* valuename, TRegFlags flags, std::uint32_t value,
                   bool)
{
    if (!CheckNames(keyname, valuename))
        return false;
    Locked registry;
    CachedValue* entry = ValueToSave(*registry, keyname, valuename, flags);
    if (entry == nullptr)
        return false;
    entry->type = kTRegTypeInteger;
    entry->integer = value;
    return true;
}

bool TRegSaveString(const char* keyname, const char* valuename, TRegFlags flags, const char* string,
                    bool)
{
    if (!CheckNames(keyname, valuename))
        return false;
    if (string == nullptr)
        Tarvolin::Debug::AssertExpression("string", __FILE__, __LINE__);
    Locked registry;
    CachedValue* entry = ValueToSave(*registry, keyname, valuename, flags);
    if (entry == nullptr)
        return false;
    entry->type = kTRegTypeString;
    entry->data.assign(string, string + std::strlen(string) + 1);
    entry->size = 0;
    return true;
}

bool TRegSaveData(const char* keyname, const char* valuename, TRegFlags flags, const void* data,
                  std::uint32_t size, bool)
{
    if (!CheckNames(keyname, valuename))
        return false;
    if (data == nullptr && size != 0)
        Tarvolin::Debug::AssertExpression("data", __FILE__, __LINE__);
    Locked registry;
    CachedValue* entry = ValueToSave(*registry, keyname, valuename, flags);
    if (entry == nullptr)
        return false;
    entry->type = kTRegTypeBinary;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    entry->data.assign(bytes, bytes + size);
    entry->size = size;
    return true;
}

bool TRegSaveAliasPath(const char* keyname, const char* valuename, TRegFlags flags, const char* path,
                       bool unused)
{
    if (path == nullptr)
        Tarvolin::Debug::AssertExpression("path", __FILE__, __LINE__);
    if (path[0] == '\0')
        return false;
    return TRegSaveData(keyname, valuename, flags, path, static_cast<std::uint32_t>(std::strlen(path)),
                        unused);
}

// The value's preference file is read first when it has not been: marking
// only a cached value would leave a value that only the file holds in the
// file, and the next save would write it back. A file that is there but
// cannot be read now gets a deleted entry, which wins when the save reads
// the file again.
bool TRegDeleteValue(const char* keyname, const char* valuename, TRegFlags flags)
{
    if (keyname == nullptr || valuename == nullptr || keyname[0] == '\0' || valuename[0] == '\0')
        return true;
    Locked registry;
    char key[k_nameSize];
    char path[k_nameSize];
    if (!MakeNames(*registry, keyname, valuename, flags, key, path))
        return false;
    CachedValue* found = FindValue(*registry, key, path);
    if (found == nullptr && registry->filesUnread.count(StdString(path)) != 0)
        found = &registry->cache[StdString(key)];
    if (found != nullptr) {
        found->Clear();
        MarkChanged(*registry, *found);
    }
    return true;
}

bool TRegDeleteKey(const char* keyname, TRegFlags flags)
{
    if (keyname == nullptr)
        Tarvolin::Debug::AssertExpression("keyname", __FILE__, __LINE__);
    if (keyname[0] == '\0')
        return false;
    Locked registry;
    char prefix[k_nameSize];
    if (!FormatName(prefix, "%s\\%s\\", RootName(flags), keyname))
        return true;
    std::uint32_t length = static_cast<std::uint32_t>(std::strlen(prefix));
    for (auto& [key, value] : registry->cache) {
        if (String::EqualNoCaseN(key.c_str(), prefix, length)) {
            value.Clear();
            MarkChanged(*registry, value);
        }
    }
    return true;
}

bool TRegSaveChanges(std::vector<std::string>* unsaved)
{
    Locked registry;
    NoCaseMap<Group> groups;
    for (auto& [key, value] : registry->cache) {
        const char* first = std::strchr(key.c_str(), '\\');
        const char* second = first != nullptr ? std::strchr(first + 1, '\\') : nullptr;
        if (second == nullptr)
            continue;
        StdString groupKey(key.c_str(), static_cast<std::size_t>(second - key.c_str()));
        if (groups.count(groupKey) != 0)
            continue;
        Group group;
        StdString rootText(key.c_str(), static_cast<std::size_t>(first - key.c_str()));
        const char* root = nullptr;
        for (const char* candidate : {k_rootCindermark, k_rootLocalMachine, k_rootCurrentUser})
            if (String::EqualNoCase(rootText.c_str(), candidate))
                root = candidate;
        StdString component(first + 1, static_cast<std::size_t>(second - first - 1));
        char folder[k_nameSize];
        char path[k_nameSize];
        group.skipped = root == nullptr || !IsSafeFirstComponent(component.data(), component.size()) ||
                        !FormatName(folder, "%s%s", RootBaseFolder(*registry, root), RootSubFolder(root)) ||
                        !FormatName(path, "%s/com.tarvolin.%s.prefs", folder, component.c_str());
        // Only a file that was read (or found missing, so new) is replaced
        // or deleted: the values of any other are not known.
        auto read = group.skipped ? registry->filesRead.end() : registry->filesRead.find(StdString(path));
        if (read == registry->filesRead.end())
            group.skipped = true;
        if (!group.skipped) {
            group.requested = path;
            group.path = read->second;
            const bool shared = root != k_rootCurrentUser;
            if (MakeFolders(folder, shared ? k_sharedFolderMode : k_userFolderMode)) {
                if (shared)
                    ::chmod(folder, k_sharedFolderMode);
                group.writable = true;
            }
        }
        groups.emplace(groupKey, std::move(group));
    }

    // Each file is read again and takes this process's changes over what it
    // holds now. Groups whose file could not be written, or could not be
    // read, keep their values (and their file counts as read), so that
    // nothing set in this run is lost before a later call can write it.
    NoCaseMap<bool> failedGroups;
    NoCaseMap<bool> failedFiles;
    for (auto& [groupKey, group] : groups) {
        if (group.skipped)
            continue;
        const StdString located = LocateFile(group.requested.c_str());
        const StdString& target = located.empty() ? group.path : located;
        bool ok = group.writable &&
                  MergeGroup(*registry, groupKey, located.c_str(), nullptr, group.contents, group.received);
        if (ok && group.received)
            ok = ReplaceFile(target.c_str(), group.contents);
        else if (ok && File::Exists(target.c_str()) != File::missing)
            ok = File::Delete(target.c_str());
        if (!ok) {
            failedGroups[groupKey] = true;
            failedFiles[group.requested] = true;
            if (unsaved != nullptr)
                unsaved->emplace_back(group.requested.c_str());
        }
    }

    for (auto it = registry->cache.begin(); it != registry->cache.end();) {
        const char* key = it->first.c_str();
        const char* first = std::strchr(key, '\\');
        const char* second = first != nullptr ? std::strchr(first + 1, '\\') : nullptr;
        bool keep = second != nullptr &&
                    failedGroups.count(StdString(key, static_cast<std::size_t>(second - key))) != 0;
        it = keep ? std::next(it) : registry->cache.erase(it);
    }
    for (auto it = registry->filesRead.begin(); it != registry->filesRead.end();)
        it = failedFiles.count(it->first) != 0 ? std::next(it) : registry->filesRead.erase(it);
    for (auto it = registry->filesUnread.begin(); it != registry->filesUnread.end();)
        it = failedFiles.count(it->first) != 0 ? std::next(it) : registry->filesUnread.erase(it);
    return failedGroups.empty();
}

bool TRegGetPreferenceFilePath(const char* keyname, TRegFlags flags, char* buffer,
                               std::uint32_t buffersize)
{
    if (keyname == nullptr || buffer == nullptr || buffersize == 0)
        return false;
    Locked registry;
    if (!CheckKeyName(keyname))
        return false;
    char path[k_nameSize];
    if (!MakeFilePath(*registry, keyname, flags, path))
        return false;
    String::Copy(buffer, path, buffersize);
    return true;
}

// --- staged changes ------------------------------------------------------------------

struct TRegStagedChanges::Impl {
    struct Change {
        StdString key;
        StdString path;
        StdString group;
        TRegFlags flags = 0;
        CachedValue value;
    };
    std::vector<Change> changes;
    // The registry's change count when each file's content was rendered.
    std::map<std::string, std::uint64_t> rendered;

    // The change entry for the names, or null for a refused name.
    Change* Add(const char* keyname, const char* valuename, TRegFlags flags)
    {
        if (keyname == nullptr || valuename == nullptr || keyname[0] == '\0' || valuename[0] == '\0')
            return nullptr;
        Locked registry;
        char key[k_nameSize];
        char path[k_nameSize];
        if (!MakeNames(*registry, keyname, valuename, flags, key, path))
            return nullptr;
        Change change;
        change.key = key;
        change.path = path;
        change.group = GroupOf(key, std::strlen(key));
        change.flags = flags;
        changes.push_back(std::move(change));
        return &changes.back();
    }

    // The file's changes as values by key, the last change of a key winning.
    NoCaseMap<CachedValue> ValuesOf(const std::string& file) const
    {
        NoCaseMap<CachedValue> values;
        for (const Change& change : changes)
            if (String::EqualNoCase(change.path.c_str(), file.c_str()))
                values[change.key] = change.value;
        return values;
    }

    const Change* FirstOf(const std::string& file) const
    {
        for (const Change& change : changes)
            if (String::EqualNoCase(change.path.c_str(), file.c_str()))
                return &change;
        return nullptr;
    }
};

TRegStagedChanges::TRegStagedChanges() : m_impl(std::make_unique<Impl>()) {}

TRegStagedChanges::~TRegStagedChanges() = default;

bool TRegStagedChanges::SaveValue(const char* keyname, const char* valuename, TRegFlags flags, std::uint32_t value)
{
    Impl::Change* change = m_impl->Add(keyname, valuename, flags);
    if (change == nullptr)
        return false;
    change->value.type = kTRegTypeInteger;
    change->value.integer = value;
    return true;
}

bool TRegStagedChanges::SaveString(const char* keyname, const char* valuename, TRegFlags flags, const char* string)
{
    if (string == nullptr)
        Tarvolin::Debug::AssertExpression("string", __FILE__, __LINE__);
    Impl::Change* change = m_impl->Add(keyname, valuename, flags);
    if (change == nullptr)
        return false;
    change->value.type = kTRegTypeString;
    change->value.data.assign(string, string + std::strlen(string) + 1);
    return true;
}

bool TRegStagedChanges::SaveData(const char* keyname, const char* valuename, TRegFlags flags, const void* data,
                                 std::uint32_t size)
{
    if (data == nullptr && size != 0)
        Tarvolin::Debug::AssertExpression("data", __FILE__, __LINE__);
    Impl::Change* change = m_impl->Add(keyname, valuename, flags);
    if (change == nullptr)
        return false;
    change->value.type = kTRegTypeBinary;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    change->value.data.assign(bytes, bytes + size);
    change->value.size = size;
    return true;
}

bool TRegStagedChanges::SaveAliasPath(const char* keyname, const char* valuename, TRegFlags flags, const char* path)
{
    if (path == nullptr)
        Tarvolin::Debug::AssertExpression("path", __FILE__, __LINE__);
    if (path[0] == '\0')
        return false;
    return SaveData(keyname, valuename, flags, path, static_cast<std::uint32_t>(std::strlen(path)));
}

bool TRegStagedChanges::DeleteValue(const char* keyname, const char* valuename, TRegFlags flags)
{
    if (keyname == nullptr || valuename == nullptr || keyname[0] == '\0' || valuename[0] == '\0')
        return true;
    return m_impl->Add(keyname, valuename, flags) != nullptr;
}

bool TRegStagedChanges::IsEmpty() const { return m_impl->changes.empty(); }

void TRegStagedChanges::Clear()
{
    m_impl->changes.clear();
    m_impl->rendered.clear();
}

std::vector<std::string> TRegStagedChanges::Files() const
{
    std::vector<std::string> files;
    for (const Impl::Change& change : m_impl->changes) {
        bool known = false;
        for (const std::string& file : files)
            known = known || String::EqualNoCase(file.c_str(), change.path.c_str());
        if (!known)
            files.emplace_back(change.path.c_str());
    }
    return files;
}

bool TRegMakePreferenceFolder(const char* keyname, TRegFlags flags)
{
    if (keyname == nullptr || keyname[0] == '\0')
        return false;
    Locked registry;
    char path[k_nameSize];
    if (!CheckKeyName(keyname) || !MakeFilePath(*registry, keyname, flags, path))
        return false;
    char folder[k_nameSize];
    char name[k_nameSize];
    File::SplitPath(path, folder, sizeof(folder), name, sizeof(name));
    const bool shared = RootName(flags) != k_rootCurrentUser;
    if (!MakeFolders(folder, shared ? k_sharedFolderMode : k_userFolderMode))
        return false;
    if (shared)
        ::chmod(folder, k_sharedFolderMode);
    return true;
}

bool TRegStagedChanges::Render(const std::string& file, std::string* contents)
{
    const Impl::Change* change = m_impl->FirstOf(file);
    if (change == nullptr || contents == nullptr)
        return false;
    Locked registry;
    const StdString located = LocateFile(change->path.c_str());
    const NoCaseMap<CachedValue> staged = m_impl->ValuesOf(file);
    StdString text;
    bool any = false;
    if (!MergeGroup(*registry, change->group, located.c_str(), &staged, text, any))
        return false;
    contents->assign(text.data(), text.size());
    m_impl->rendered[change->path.c_str()] = registry->changes;
    return true;
}

void TRegStagedChanges::Committed(const std::string& file)
{
    const Impl::Change* change = m_impl->FirstOf(file);
    if (change == nullptr)
        return;
    const auto rendered = m_impl->rendered.find(change->path.c_str());
    const std::uint64_t stamp = rendered != m_impl->rendered.end() ? rendered->second : 0;
    Locked registry;
    // What the rendered content holds is the file's now: the group's cached
    // values go (those changed since the rendering stay and still win).
    bool kept = false;
    for (auto it = registry->cache.begin(); it != registry->cache.end();) {
        const StdString group = GroupOf(it->first.c_str(), it->first.size());
        const bool ours = String::EqualNoCase(group.c_str(), change->group.c_str());
        const bool later = it->second.changed && it->second.stamp > stamp;
        kept = kept || (ours && later);
        it = ours && !later ? registry->cache.erase(it) : std::next(it);
    }
    if (kept) {
        // The file is read again under them, for the next save to write
        // it with them.
        ReadIntoCache(*registry, change->path, change->group);
        return;
    }
    // Nothing of the group is this process's any more: the file is read
    // again when one of its values is next asked for, and a save leaves it
    // as it is (it holds exactly what was committed).
    registry->filesRead.erase(change->path);
    registry->filesUnread.erase(change->path);
}

void TRegStagedChanges::ApplyToCache(const std::string& file)
{
    for (const Impl::Change& change : m_impl->changes) {
        if (!String::EqualNoCase(change.path.c_str(), file.c_str()))
            continue;
        Locked registry;
        CachedValue* found = FindValue(*registry, change.key.c_str(), change.path.c_str());
        if (change.value.type == kTRegTypeNone) {
            if (found == nullptr && registry->filesUnread.count(change.path) != 0)
                found = &registry->cache[change.key];
            if (found != nullptr) {
                found->Clear();
                MarkChanged(*registry, *found);
            }
            continue;
        }
        CachedValue& entry = ValueToSave(*registry, change.key.c_str(), change.path.c_str());
        entry.type = change.value.type;
        entry.integer = change.value.integer;
        entry.data = change.value.data;
        entry.size = change.value.size;
    }
}
