#include "Installer/Source/Engine/CommitDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/File/NoFollowRoots.h"

namespace CommitDisk {

namespace {

std::string Slash(const std::string& path) { return BackslashesToSlashes(path); }

} // namespace

namespace {

// statx is missing on older kernels and refused by some sandboxes (seccomp
// answers ENOSYS or EPERM); then every probe asks fstatat, which tells no
// birth time.
std::atomic<bool> g_statxRefused{false};

bool FromStatx(int folder, const char* name, Identity* id, Kind* kind, bool* refused)
{
    struct statx st;
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        *refused = errno == ENOSYS || errno == EPERM;
        return false;
    }
    *id = Identity();
    id->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id->inode = st.stx_ino;
    id->known = true;
    id->sized = !S_ISDIR(st.stx_mode);
    id->size = id->sized ? st.stx_size : 0;
    // Inode numbers are given out again at once; the birth time tells a new
    // file from the one that had the number before.
    if ((st.stx_mask & STATX_BTIME) != 0)
        id->born = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
    if (kind != nullptr)
        *kind = S_ISDIR(st.stx_mode) ? CommitJournal::k_folder : CommitJournal::k_file;
    return true;
}

bool FromStat(int folder, const char* name, Identity* id, Kind* kind)
{
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *id = Identity();
    id->device = st.st_dev;
    id->inode = st.st_ino;
    id->known = true;
    id->sized = !S_ISDIR(st.st_mode);
    id->size = id->sized ? static_cast<uint64_t>(st.st_size) : 0;
    if (kind != nullptr)
        *kind = S_ISDIR(st.st_mode) ? CommitJournal::k_folder : CommitJournal::k_file;
    return true;
}

} // namespace

bool ProbeAt(int folder, const char* name, Identity* id, Kind* kind)
{
    if (!g_statxRefused.load(std::memory_order_relaxed)) {
        bool refused = false;
        if (FromStatx(folder, name, id, kind, &refused))
            return true;
        if (!refused)
            return false;
        g_statxRefused.store(true, std::memory_order_relaxed);
    }
    return FromStat(folder, name, id, kind);
}

void RefuseStatx(bool refused)
{
    g_statxRefused.store(refused, std::memory_order_relaxed);
}

bool Probe(const std::string& path, Identity* id, Kind* kind)
{
    return !path.empty() && ProbeAt(AT_FDCWD, Slash(path).c_str(), id, kind);
}

Type TypeOf(const std::string& path)
{
    struct stat st;
    if (path.empty() || lstat(Slash(path).c_str(), &st) != 0)
        return Type::nothing;
    if (S_ISLNK(st.st_mode))
        return Type::link;
    if (S_ISDIR(st.st_mode))
        return Type::folder;
    return S_ISREG(st.st_mode) ? Type::file : Type::other;
}

std::string LinkText(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(Slash(path).c_str(), target, sizeof target);
    return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool ListNames(const std::string& folder, std::vector<std::string>* names)
{
    names->clear();
    DIR* listing = opendir(Slash(folder.empty() ? std::string("\\") : folder).c_str());
    if (listing == nullptr)
        return false;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    }
    closedir(listing);
    return true;
}

int OpenFolderAt(int parent, const char* name, bool followLink)
{
    const int follow = followLink ? 0 : O_NOFOLLOW;
    return parent < 0 ? open(name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow)
                      : openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
}

void CloseFolder(int folder)
{
    if (folder >= 0)
        close(folder);
}

bool Move(const std::string& from, const std::string& to)
{
    return Tarvolin::File::Move(from.c_str(), to.c_str());
}

bool Remove(const std::string& path, bool folder)
{
    return folder ? Tarvolin::File::RemoveDirectory(path.c_str()) : Tarvolin::File::Delete(path.c_str());
}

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

bool RemoveAt(int folder, const char* name, int flags)
{
    return unlinkat(folder, name, flags) == 0;
}

bool CreateFile(const std::string& path)
{
    Tarvolin::File::FileHandle handle = nullptr;
    const Tarvolin::File::OpenMode mode = Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite |
                                          Tarvolin::File::kOpenNoLock | Tarvolin::File::kOpenExclusive;
    if (!Tarvolin::File::Open(path.c_str(), mode, &handle) || handle == nullptr)
        return false;
    Tarvolin::File::Close(handle);
    return true;
}

bool CreateLink(const std::string& path, const std::string& text)
{
    const std::string target = Slash(path);
    Tarvolin::File::NoFollow::Place place;
    if (Tarvolin::File::NoFollow::Find(target.c_str(), &place))
        return Tarvolin::File::Beneath::MakeLink(place.Folder(), place.Relative(), text.c_str());
    return symlink(text.c_str(), target.c_str()) == 0;
}

bool CreateFolder(const std::string& path)
{
    return Tarvolin::File::CreateDirectoryEx(path.c_str(), false, false);
}

bool SyncFileSystems(const std::set<std::string>& folders)
{
    std::set<dev_t> synced;
    bool ok = true;
    for (const std::string& folder : folders) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || synced.count(st.st_dev) != 0)
            continue;
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        synced.insert(st.st_dev);
        ok = syncfs(fd) == 0 && ok;
        close(fd);
    }
    return ok;
}

} // namespace CommitDisk
