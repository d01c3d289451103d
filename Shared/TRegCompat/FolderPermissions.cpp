#include "Shared/TRegCompat/FolderPermissions.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <utility>

#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/String.h"

namespace {

constexpr mode_t k_checkReadSearch = 0x28;  // group read, group search
constexpr mode_t k_checkWriteRead = 0x14;   // group write, others read
constexpr mode_t k_widening = 0x3C;         // group read, write, search; others read
constexpr std::uint32_t k_pathSize = 1025;

using Tarvolin::StdString;
using Tarvolin::StdVector;

struct Walk {
    StdVector<StdString> paths;
    // Folders already listed, by device and inode: a folder reached twice
    // (a mount seen again further down) is not walked again.
    std::set<std::pair<dev_t, ino_t>, std::less<>,
             Tarvolin::Memory::Allocator<std::pair<dev_t, ino_t>>> folders;
};

void Collect(Walk& walk, const char* folder);

bool CollectEntry(const Tarvolin::File::EnumerationEntry* entry)
{
    auto* walk = static_cast<Walk*>(entry->userData);
    char path[k_pathSize];
    Tarvolin::File::JoinPath(path, sizeof(path), entry->folder, entry->name);
    // A path that did not fit would name another file: leave it alone.
    if (Tarvolin::String::Length(path) + 1 >= sizeof(path))
        return true;
    struct stat status;
    if (::lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
        return true;
    walk->paths.emplace_back(path);
    if (S_ISDIR(status.st_mode))
        Collect(*walk, path);
    return true;
}

void Collect(Walk& walk, const char* folder)
{
    struct stat status;
    if (::stat(folder, &status) != 0)
        return;
    if (!walk.folders.insert({status.st_dev, status.st_ino}).second)
        return;
    Tarvolin::File::Enumerate(folder, &walk, &CollectEntry, true);
}

// Adds the widening bits to one path found inside the tree, never through a
// symbolic link (one that replaced the path since the walk is refused).
bool Widen(const char* path)
{
    struct stat status;
    if (::lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
        return false;
    mode_t mode = (status.st_mode | k_widening) & 07777;
    if (::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS)
        return false;
    // No way to refuse links in the change itself here: look once more.
    if (::lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
        return false;
    return ::chmod(path, mode) == 0;
}

} // namespace

bool CheckFolderPermissions(const char* path)
{
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0)
        return false;
    return (status.st_mode & k_checkReadSearch) != 0 && (status.st_mode & k_checkWriteRead) != 0;
}

bool FixFolderPermissions(const char* path)
{
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0)
        return false;
    if (CheckFolderPermissions(path))
        return true;

    Walk walk;
    Collect(walk, path);

    // The folder itself is the one the caller named: a link there is
    // followed, as it was for the check.
    bool result = ::chmod(path, (status.st_mode | k_widening) & 07777) == 0;
    for (const StdString& entry : walk.paths)
        result = Widen(entry.c_str());
    return result;
}
