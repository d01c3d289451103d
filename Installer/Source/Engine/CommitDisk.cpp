#include "Installer/Source/Engine/CommitDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/ErrorState.h"
#include "System/File/Beneath.h"
#include "System/File/File.h"
#include "System/File/NoFollowRoots.h"

namespace CommitDisk {

namespace Beneath = Tarvolin::File::Beneath;
namespace NoFollow = Tarvolin::File::NoFollow;

namespace {

std::string Slash(const std::string& path) { return BackslashesToSlashes(path); }

// The slash form of a path, "/" for the file system's root.
std::string DiskPath(const std::string& path)
{
    std::string slash = Slash(path);
    return slash.empty() ? std::string("/") : slash;
}

// Where a path lies below a no-link root, if it does.
bool Below(const std::string& path, NoFollow::Place* place)
{
    return NoFollow::Find(DiskPath(path).c_str(), place);
}

// --- refused links ------------------------------------------------------------------------

struct Refusals {
    uint64_t count = 0;
    std::deque<std::string> recent; // the last k_kept links
};
constexpr size_t k_kept = 16;
thread_local Refusals t_refusals;
thread_local bool t_lastFailureFinal = false;

void NoteRefused(const char* link)
{
    ++t_refusals.count;
    t_refusals.recent.emplace_back(link != nullptr ? link : "");
    if (t_refusals.recent.size() > k_kept)
        t_refusals.recent.pop_front();
}

// After a primitive of Beneath.h failed: a link it refused (errno ELOOP) is
// noted; true when it was one.
bool NoteIfRefused()
{
    if (errno != ELOOP)
        return false;
    const int saved = errno;
    NoteRefused(Beneath::LastRefusedLink());
    errno = saved;
    return true;
}

// A change through the file layer, whose code tells a refused link and a
// rename across file systems from other failures. The thread's code is kept
// as it was when the call succeeds.
template <class Call>
bool ThroughLayer(Call call)
{
    const uint32_t before = Tarvolin::ErrorState::GetCode();
    Tarvolin::ErrorState::SetCode(0);
    if (call()) {
        Tarvolin::ErrorState::SetCode(before);
        t_lastFailureFinal = false;
        return true;
    }
    const uint32_t code = Tarvolin::ErrorState::GetCode();
    const bool refused = code == Beneath::kCodeLinkRefused;
    if (refused)
        NoteRefused(Beneath::LastRefusedLink());
    t_lastFailureFinal = refused || code == Tarvolin::File::kCodeNotOneFileSystem;
    return false;
}

// --- identities ---------------------------------------------------------------------------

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

// The probe of a name below a root; false with *refused when a link on the
// way was refused.
bool ProbeBeneath(const NoFollow::Place& place, Beneath::Probe* probe, bool* refused)
{
    *refused = false;
    if (Beneath::ProbeName(place.Folder(), place.Relative(), probe))
        return true;
    *refused = NoteIfRefused();
    return false;
}

// --- file systems -----------------------------------------------------------------------

// The file system UUID (linux/fs.h of newer kernels).
struct FileSystemUuid {
    uint8_t length;
    uint8_t uuid[16];
};
constexpr unsigned long k_getFileSystemUuid = _IOR(0x15, 0, FileSystemUuid);
constexpr long k_fuseMagic = 0x65735546;
constexpr unsigned k_statxUniqueMountId = 0x4000; // STATX_MNT_ID_UNIQUE

std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 15];
    }
    return text;
}

bool AllZero(const uint8_t* bytes, size_t count)
{
    return std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0; });
}

// The mount of /proc/self/mountinfo with the device number: its type and
// source (escapes as the kernel writes them, "\040" for a blank, kept).
bool MountOf(dev_t device, std::string* type, std::string* source)
{
    std::ifstream info("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::string line;
    for (size_t lines = 0; lines < 100000 && std::getline(info, line); ++lines) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != wanted)
            continue;
        std::string field;
        while (fields >> field && field != "-") {
        }
        if (fields >> *type >> *source)
            return true;
    }
    return false;
}

// The name the first blocks of a FUSE mount's source tell: the UUID of an
// ext2/3/4 superblock, the serial of an exFAT boot sector. Only a block
// device or a regular file is read, and only its first 4 KiB.
std::string SourceName(const std::string& source, bool* inodesKept)
{
    *inodesKept = false;
    if (source.empty() || source[0] != '/')
        return std::string();
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::string();
    struct stat st;
    uint8_t block[4096];
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
        got = pread(fd, block, sizeof block, 0);
    close(fd);
    if (got == static_cast<ssize_t>(sizeof block) && block[1080] == 0x53 && block[1081] == 0xef &&
        !AllZero(block + 1128, 16)) {
        *inodesKept = true;
        return "uuid:" + Hex(block + 1128, 16);
    }
    if (got >= 512 && std::memcmp(block + 3, "EXFAT   ", 8) == 0)
        return "exfat:" + Hex(block + 100, 4);
    return std::string();
}

// The mount's unique id (never given again), 0 where the kernel tells none
// (an id that may be given again to the next mount tells nothing).
uint64_t MountIdOf(int fd)
{
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, k_statxUniqueMountId, &st) == 0 && (st.stx_mask & k_statxUniqueMountId) != 0)
        return st.stx_mnt_id;
    return 0;
}

void Describe(int fd, Volume* volume)
{
    *volume = Volume();
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
        return;
    volume->device = st.st_dev;
    FileSystemUuid uuid{};
    uuid.length = sizeof uuid.uuid;
    if (ioctl(fd, k_getFileSystemUuid, &uuid) == 0 && uuid.length > 0 && uuid.length <= sizeof uuid.uuid &&
        !AllZero(uuid.uuid, uuid.length)) {
        volume->name = "uuid:" + Hex(uuid.uuid, uuid.length);
        return;
    }
    if (static_cast<long>(fs.f_type) == k_fuseMagic) {
        std::string type, source;
        if (!MountOf(st.st_dev, &type, &source))
            return;
        // Only a server known to keep its inode numbers (that of ext2/3/4),
        // or known not to (exFAT), gets a name; any other FUSE server goes
        // by its device number, as it always has.
        bool inodesKept = false;
        volume->name = SourceName(source, &inodesKept);
        if (volume->name.empty() &&
            (type == "fuse.ext2" || type == "fuse.ext3" || type == "fuse.ext4" || type == "fuse.fuse2fs")) {
            volume->name = "mount:" + type + " " + source;
            inodesKept = true;
        }
        if (!volume->name.empty() && !inodesKept) {
            volume->mount = MountIdOf(fd);
            if (volume->mount == 0)
                volume->name.clear();
        }
        return;
    }
    // A statfs id that is no more than the device number tells nothing more.
    uint8_t fsid[sizeof fs.f_fsid];
    std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
    const int* words = fs.f_fsid.__val;
    const bool fromDevice = (static_cast<dev_t>(static_cast<unsigned>(words[0])) == st.st_dev && words[1] == 0) ||
                            (static_cast<unsigned>(words[0]) == major(st.st_dev) &&
                             static_cast<unsigned>(words[1]) == minor(st.st_dev));
    if (!AllZero(fsid, sizeof fsid) && !fromDevice)
        volume->name = "fsid:" + Hex(fsid, sizeof fsid);
}

} // namespace

bool VolumeAt(const std::string& path, Volume* volume, bool* existing)
{
    std::string folder = Slash(path);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    *existing = true;
    for (size_t depth = 0; depth < 4096; ++depth) {
        if (folder.empty())
            folder = "/";
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            Describe(fd, volume);
            close(fd);
            return true;
        }
        if (folder == "/")
            return false;
        *existing = false;
        const size_t slash = folder.find_last_of('/');
        folder.erase(slash == std::string::npos ? 0 : slash);
    }
    return false;
}

// --- where names are resolved ----------------------------------------------------------------

RootScope::RootScope(const std::string& folder)
{
    std::string path = Slash(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == "/" || path[0] != '/')
        return;
    // A root at the folder or above it holds it already.
    NoFollow::Place place;
    if (NoFollow::Find((path + "/_").c_str(), &place))
        return;
    if (Tarvolin::File::AddNoFollowRoot(path.c_str()))
        m_added = std::move(path);
}

RootScope::~RootScope()
{
    if (!m_added.empty())
        Tarvolin::File::RemoveNoFollowRoot(m_added.c_str());
}

uint64_t Refusals()
{
    return t_refusals.count;
}

std::vector<std::string> RefusedLinksSince(uint64_t count)
{
    std::vector<std::string> links;
    const uint64_t since = count <= t_refusals.count ? t_refusals.count - count : 0;
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(since, t_refusals.recent.size()));
    for (size_t i = t_refusals.recent.size() - kept; i < t_refusals.recent.size(); ++i) {
        const std::string& link = t_refusals.recent[i];
        if (std::find(links.begin(), links.end(), link) == links.end())
            links.push_back(link);
    }
    return links;
}

std::string RefusedLinkNote(const std::string& link)
{
    return FormatText(" \"%s\" is a symbolic link: nothing is installed through it.", link.c_str());
}

bool LastFailureIsFinal()
{
    return t_lastFailureFinal;
}

std::vector<std::string> LinksOnTheWay(const std::set<std::string>& paths)
{
    std::vector<std::string> links;
    // Each folder once: by the root that holds it and its path below.
    std::set<std::pair<const NoFollow::RootRecord*, std::string>> looked;
    for (const std::string& path : paths) {
        NoFollow::Place place;
        if (!Below(path, &place))
            continue;
        const std::string relative(place.Relative());
        const size_t slash = relative.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            continue;
        const std::string folder = relative.substr(0, slash);
        if (!looked.emplace(place.root.get(), folder).second)
            continue;
        Beneath::Probe probe;
        std::string link;
        if (!Beneath::ProbeName(place.Folder(), folder.c_str(), &probe)) {
            if (errno == ELOOP)
                link = Beneath::LastRefusedLink();
        } else if (probe.kind == Beneath::Kind::Link) {
            std::string shown = place.root->open.Path();
            if (shown != "/")
                shown += '/';
            shown += folder;
            Beneath::RefuseLink("Probe", shown.c_str());
            link = shown;
        }
        if (link.empty())
            continue;
        NoteRefused(link.c_str());
        if (std::find(links.begin(), links.end(), link) == links.end())
            links.push_back(link);
    }
    return links;
}

// --- looking ---------------------------------------------------------------------------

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
    Beneath::SetStatxAllowed(!refused);
}

bool Probe(const std::string& path, Identity* id, Kind* kind)
{
    if (path.empty())
        return false;
    NoFollow::Place place;
    if (!Below(path, &place))
        return ProbeAt(AT_FDCWD, Slash(path).c_str(), id, kind);
    Beneath::Probe probe;
    bool refused = false;
    if (!ProbeBeneath(place, &probe, &refused) || probe.kind == Beneath::Kind::Missing)
        return false;
    *id = Identity();
    id->device = probe.device;
    id->inode = probe.inode;
    id->known = true;
    id->sized = probe.kind != Beneath::Kind::Folder;
    id->size = id->sized ? probe.size : 0;
    if (probe.hasBirthTime)
        id->born = static_cast<uint64_t>(probe.birthSeconds) * 1000000000u + probe.birthNanoseconds;
    if (kind != nullptr)
        *kind = probe.kind == Beneath::Kind::Folder ? CommitJournal::k_folder : CommitJournal::k_file;
    return true;
}

Type TypeOf(const std::string& path)
{
    if (path.empty())
        return Type::nothing;
    NoFollow::Place place;
    if (Below(path, &place)) {
        Beneath::Probe probe;
        bool refused = false;
        if (!ProbeBeneath(place, &probe, &refused))
            return refused ? Type::refused : Type::nothing;
        switch (probe.kind) {
        case Beneath::Kind::Missing: return Type::nothing;
        case Beneath::Kind::File: return Type::file;
        case Beneath::Kind::Folder: return Type::folder;
        case Beneath::Kind::Link: return Type::link;
        default: return Type::other;
        }
    }
    struct stat st;
    if (lstat(Slash(path).c_str(), &st) != 0)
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
    NoFollow::Place place;
    if (Below(path, &place)) {
        const ssize_t n = Beneath::ReadLink(place.Folder(), place.Relative(), target, sizeof target);
        if (n < 0)
            NoteIfRefused();
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    const ssize_t n = readlink(Slash(path).c_str(), target, sizeof target);
    return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool ListNames(const std::string& folder, std::vector<std::string>* names)
{
    names->clear();
    DIR* listing = nullptr;
    NoFollow::Place place;
    if (Below(folder, &place)) {
        const int fd = Beneath::Open(place.Folder(), place.Relative(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            NoteIfRefused();
            return false;
        }
        listing = fdopendir(fd);
        if (listing == nullptr)
            close(fd);
    } else {
        listing = opendir(DiskPath(folder).c_str());
    }
    if (listing == nullptr)
        return false;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    }
    closedir(listing);
    return true;
}

// --- folders ------------------------------------------------------------------------------

int OpenFolderAt(int parent, const std::string& parentPath, const char* name, bool followLink)
{
    const int follow = followLink ? 0 : O_NOFOLLOW;
    if (parent < 0)
        return open(name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
    std::string child = parentPath;
    if (child.empty() || child.back() != '/')
        child += '/';
    child += name;
    NoFollow::Place place;
    if (NoFollow::Find(child.c_str(), &place)) {
        const int fd = Beneath::OpenFolder(Beneath::Folder{parent, parentPath.c_str()}, name);
        if (fd < 0)
            NoteIfRefused();
        return fd;
    }
    return openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
}

void CloseFolder(int folder)
{
    if (folder >= 0)
        close(folder);
}

// --- changing ---------------------------------------------------------------------------------

bool Move(const std::string& from, const std::string& to)
{
    return ThroughLayer([&]() { return Tarvolin::File::Rename(from.c_str(), to.c_str()); });
}

bool Remove(const std::string& path, bool folder)
{
    return ThroughLayer([&]() {
        return folder ? Tarvolin::File::RemoveDirectory(path.c_str()) : Tarvolin::File::Delete(path.c_str());
    });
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
    return ThroughLayer([&]() {
        Tarvolin::File::FileHandle handle = nullptr;
        const Tarvolin::File::OpenMode mode = Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite |
                                              Tarvolin::File::kOpenNoLock | Tarvolin::File::kOpenExclusive;
        if (!Tarvolin::File::Open(path.c_str(), mode, &handle) || handle == nullptr)
            return false;
        Tarvolin::File::Close(handle);
        return true;
    });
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
    return ThroughLayer([&]() { return Tarvolin::File::CreateDirectoryEx(path.c_str(), false, false); });
}

// --- durability ----------------------------------------------------------------------------------

bool SyncFileSystems(const std::set<std::string>& folders)
{
    std::set<dev_t> synced;
    bool ok = true;
    for (const std::string& folder : folders) {
        int fd = -1;
        NoFollow::Place place;
        if (Below(folder, &place)) {
            fd = Beneath::Open(place.Folder(), place.Relative(), O_RDONLY | O_DIRECTORY);
            // Behind a link: the root's own file system, never the link's.
            if (fd < 0 && NoteIfRefused())
                fd = Beneath::Open(place.Folder(), "", O_RDONLY | O_DIRECTORY);
        } else {
            fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && synced.insert(st.st_dev).second)
            ok = syncfs(fd) == 0 && ok;
        close(fd);
    }
    return ok;
}

bool SyncObjects(const std::set<std::string>& paths)
{
    bool ok = true;
    for (const std::string& path : paths) {
        int fd = -1;
        NoFollow::Place place;
        if (Below(path, &place))
            fd = Beneath::Open(place.Folder(), place.Relative(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        else
            fd = open(DiskPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // A link is synced with its folder; anything else that cannot
            // be opened is not confirmed.
            ok = ok && (errno == ELOOP || errno == ENOENT);
            if (errno == ELOOP)
                NoteIfRefused();
            continue;
        }
        ok = fsync(fd) == 0 && ok;
        close(fd);
    }
    return ok;
}

} // namespace CommitDisk
