// Path helpers and the folders the system works in (see Path.h).
#include "System/File/Path.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "System/Buffers.h"
#include "System/File/File.h"
#include "System/String.h"
#include "System/Time.h"

namespace Tarvolin::File {

namespace {

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

const char* FirstSeparator(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        if (IsSeparator(*p))
            return p;
    return nullptr;
}

// Copies text into buffer when it fits whole; never cuts a folder path.
bool CopyWhole(char* buffer, int32_t size, const char* text)
{
    const size_t length = String::Length(text);
    if (size < 1 || length + 1 > static_cast<size_t>(size))
        return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

// The user's home folder: $HOME, else the password database.
bool GetHome(StdString& home)
{
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] == '/') {
        home = env;
        return true;
    }
    struct passwd entry;
    struct passwd* result = nullptr;
    char storage[4096];
    if (getpwuid_r(geteuid(), &entry, storage, sizeof storage, &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/')
        return false;
    home = result->pw_dir;
    return true;
}

// Makes the folder and its missing parents with the given mode; true when
// a folder is at path afterwards.
bool MakeFolders(const StdString& path, mode_t mode)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        const StdString prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are to be ignored), else the home folder plus the fall-back.
bool GetXdgFolder(const char* variable, const char* fallback, char* buffer, int32_t size)
{
    if (buffer == nullptr || size < static_cast<int32_t>(kFolderPathSize))
        return false;
    StdString path;
    const char* env = getenv(variable);
    if (env != nullptr && env[0] == '/') {
        path = env;
    } else {
        if (!GetHome(path))
            return false;
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        path += fallback;
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.size() + 1 > kFolderPathSize)
        return false;
    // Folders of one's own, private as the base folders are meant to be.
    if (!MakeFolders(path, 0700))
        return false;
    return CopyWhole(buffer, size, path.c_str());
}

// A folder that belongs to the calling user and that nobody else can write.
bool IsPrivateFolder(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An absolute path of a folder in which we may make entries.
bool IsUsableFolder(const char* path)
{
    struct stat st;
    return path != nullptr && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           access(path, W_OK | X_OK) == 0;
}

} // namespace

void AddTrailingSeparator(char* path, uint32_t size, char separator)
{
    if (path == nullptr)
        return;
    if (separator == '\0') {
        const char* first = FirstSeparator(path);
        separator = first != nullptr ? *first : '/';
    }
    if (size < 2)
        return;
    const size_t length = String::Length(path);
    if (length > 0 && path[length - 1] == separator)
        return;
    const size_t k = (length > 0 && IsSeparator(path[length - 1])) ? 1 : 0;
    const size_t position = std::min<size_t>(size - 2, length - k);
    path[position] = separator;
    path[position + 1] = '\0';
}

char* JoinPath(char* dest, uint32_t size, const char* first, const char* second)
{
    if (dest == nullptr)
        return nullptr;
    if (size == 0)
        return dest;
    if (first != dest)
        String::Copy(dest, first, size);
    if (dest[0] != '\0')
        AddTrailingSeparator(dest, size, '\0');
    if (second != nullptr) {
        while (IsSeparator(*second))
            ++second;
        String::Append(dest, second, size);
    }
    if (char* firstSeparator = const_cast<char*>(FirstSeparator(dest))) {
        const char kind = *firstSeparator;
        for (char* p = firstSeparator + 1; *p != '\0'; ++p)
            if (IsSeparator(*p))
                *p = kind;
    }
    return dest;
}

void SplitPath(const char* path, char* folder, int32_t folderSize, char* name, uint32_t nameSize)
{
    if (path == nullptr) {
        if (folder != nullptr && folderSize >= 1)
            folder[0] = '\0';
        if (name != nullptr && nameSize >= 1)
            name[0] = '\0';
        return;
    }
    size_t split = 0;
    for (size_t i = 0; path[i] != '\0'; ++i)
        if (IsSeparator(path[i]))
            split = i + 1;
    // The name first: folder may be the buffer that holds path.
    if (name != nullptr && nameSize >= 1) {
        const size_t length = std::min<size_t>(String::Length(path + split), nameSize - 1);
        std::memmove(name, path + split, length);
        name[length] = '\0';
    }
    if (folder != nullptr && folderSize >= 1) {
        const size_t length = std::min<size_t>(split, static_cast<size_t>(folderSize) - 1);
        std::memmove(folder, path, length);
        folder[length] = '\0';
    }
}

size_t ApplicationPathLength(const char* executable)
{
    if (executable == nullptr)
        return 0;
    const size_t length = String::Length(executable);
    size_t best = length;
    bool found = false;
    size_t start = 0;
    while (start < length) {
        const char* slash = std::strchr(executable + start, '/');
        if (slash == nullptr)
            break;  // the last component is the executable, not a folder
        const size_t end = static_cast<size_t>(slash - executable);
        if (end - start > 4 && String::EqualNoCaseN(executable + end - 4, ".app", 4)) {
            best = end;
            found = true;
        }
        start = end + 1;
    }
    return found ? best : length;
}

bool GetApplicationBundlePath(char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return false;
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path)
        return false;
    path[length] = '\0';
    path[ApplicationPathLength(path)] = '\0';
    return CopyWhole(buffer, size, path);
}

bool GetApplicationFolderPath(char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return false;
    InlineBuffer<char, kFolderPathSize> bundle;
    bundle.Allocate(static_cast<uint32_t>(size));
    if (!GetApplicationBundlePath(bundle.data, size))
        return false;
    SplitPath(bundle.data, buffer, size, nullptr, 0);
    return true;
}

bool GetSharedDataPath(char* buffer, int32_t size)
{
    return GetXdgFolder("XDG_DATA_HOME", "/.local/share", buffer, size);
}

bool GetPreferencesPath(char* buffer, int32_t size)
{
    return GetXdgFolder("XDG_CONFIG_HOME", "/.config", buffer, size);
}

bool GetStateFolderPath(char* buffer, int32_t size)
{
    char state[kFolderPathSize];
    if (buffer == nullptr || !GetXdgFolder("XDG_STATE_HOME", "/.local/state", state, sizeof state))
        return false;
    StdString path(state);
    if (path.back() != '/')
        path += '/';
    path += "Tarvolin/";
    if (!MakeFolders(path.substr(0, path.size() - 1), 0700))
        return false;
    return CopyWhole(buffer, size, path.c_str());
}

bool GetTemporaryItemsPath(char* buffer, int32_t size)
{
    if (buffer == nullptr || size < static_cast<int32_t>(kFolderPathSize))
        return false;
    // $TMPDIR when it names a folder we can use, else /tmp. Not the per-user
    // runtime folder: that is a small memory-backed folder removed when the
    // user's last session ends, and installs put large files here.
    const char* tmpdir = getenv("TMPDIR");
    const char* chosen = IsUsableFolder(tmpdir) ? tmpdir : "/tmp";
    StdString path(chosen);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.size() + 1 > kFolderPathSize)
        return false;
    return CopyWhole(buffer, size, path.c_str());
}

bool MakeTempFolder(const char* prefix, char* out, uint32_t size)
{
    // The prefix names one folder; it cannot lead elsewhere.
    if (prefix != nullptr && (FirstSeparator(prefix) != nullptr || String::Equal(prefix, "..")))
        return false;
    char temporary[kFolderPathSize];
    if (!GetTemporaryItemsPath(temporary, sizeof temporary))
        return false;

    // The folder the temporary folders go into must be the user's own, or
    // another user could watch or replace them. In a shared temporary folder
    // someone else may hold "Tarvolin"; then a per-user name is used.
    char parent[kFolderPathSize];
    char candidates[2][64];
    String::Copy(candidates[0], "Tarvolin", sizeof candidates[0]);
    String::Format(candidates[1], sizeof candidates[1], "Tarvolin-%u", static_cast<unsigned>(geteuid()));
    bool found = false;
    for (const char* candidate : candidates) {
        const size_t needed = String::Length(temporary) + 1 + String::Length(candidate) + 1;
        if (needed > sizeof parent)
            return false;
        JoinPath(parent, sizeof parent, temporary, candidate);
        if (mkdir(parent, 0700) != 0 && errno != EEXIST)
            continue;
        if (IsPrivateFolder(parent)) {
            found = true;
            break;
        }
    }
    if (!found)
        return false;

    char name[256];
    char path[kFolderPathSize];
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint32_t length = String::Format(name, sizeof name, "%s_%08X",
                                               prefix != nullptr ? prefix : "Temp", Random::Next());
        if (length + 1 >= sizeof name || String::Length(parent) + 1 + length + 1 > sizeof path)
            return false;
        JoinPath(path, sizeof path, parent, name);
        // An exclusive mkdir, as mkdtemp makes its folders: a folder that
        // exists already is never taken over.
        if (mkdir(path, 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        chmod(path, 0700);
        if (out != nullptr && size >= 1) {
            if (String::Length(path) + 1 > size) {
                rmdir(path);
                return false;
            }
            String::Copy(out, path, size);
        }
        return true;
    }
    return false;
}

} // namespace Tarvolin::File
