// The platform calls of the downloader's utilities: free disk space, the
// hardware address, login and host names, making a file writable, the
// single-instance mark and the peer id.

#include "Downloader/Source/DownloaderUtilities.h"

#include <fcntl.h>
#include <netinet/ether.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Downloader/Source/LocalPeerDiscovery.h"
#include "Shared/TRegCompat/MachineIdentifier.h"
#include "System/File/Path.h"
#include "System/Mutex.h"
#include "System/SHA1.h"
#include "System/String.h"

namespace Tarvolin::Downloader {

namespace {

// Paths handed to the platform calls are at most this long, terminator
// included; a longer one is refused rather than cut to another path.
constexpr std::size_t k_platformPathSize = 1024;

bool ToUnixPath(const char* path, char (&out)[k_platformPathSize])
{
    if (path == nullptr)
        path = "";
    if (std::strlen(path) >= sizeof out)
        return false;
    String::MakeUnixPath(path, out, static_cast<std::int32_t>(sizeof out));
    return true;
}

void FallbackHardwareAddress(std::uint8_t out[6])
{
    struct ether_addr address;
    if (::ether_hostton("localhost", &address) == 0) {
        std::memcpy(out, address.ether_addr_octet, 6);
        return;
    }
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<std::uint8_t>(std::rand() & 0xFF);
}

Mutex& PeerIdLock()
{
    static Mutex lock;
    return lock;
}

} // namespace

// ---- free disk space --------------------------------------------------------------

std::uint64_t GetFreeDiskSpace(const char* path)
{
    char unixPath[k_platformPathSize];
    if (!ToUnixPath(path, unixPath))
        return 0;
    // An empty path stands for the working folder, where a download without
    // a destination goes.
    std::string walk = unixPath[0] != '\0' ? unixPath : ".";
    char resolved[PATH_MAX];
    // The nearest existing folder on the way up: a download's folders do not
    // exist before it starts.
    while (::realpath(walk.c_str(), resolved) == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR)
            return 0;
        const std::size_t slash = walk.find_last_of('/');
        std::string parent;
        if (slash == std::string::npos)
            parent = ".";
        else if (slash == 0)
            parent = "/";
        else
            parent = walk.substr(0, slash);
        if (parent == walk)
            return 0;
        walk = parent;
    }
    struct statvfs volume;
    if (::statvfs(resolved, &volume) != 0)
        return 0;
    std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
    struct stat here, root;
    if (::stat(resolved, &here) == 0 && ::stat("/", &root) == 0 && here.st_dev == root.st_dev)
        available = available > k_bootVolumeReserve ? available - k_bootVolumeReserve : 0;
    return available;
}

// ---- machine and user -------------------------------------------------------------

void GetHardwareAddress(std::uint8_t out[6])
{
    if (!GetPrimaryEthernetAddress(out))
        FallbackHardwareAddress(out);
}

std::string GetLoginName()
{
    char name[256];
    if (::getlogin_r(name, sizeof name) != 0 || name[0] == '\0')
        return "<unknown>";
    name[sizeof name - 1] = '\0';
    return name;
}

std::string GetHostName()
{
    char name[257];
    if (::gethostname(name, 256) != 0)
        return "<unknown>";
    name[256] = '\0';
    return name;
}

bool UnlockFile(const char* path)
{
    char unixPath[k_platformPathSize];
    if (path == nullptr || !ToUnixPath(path, unixPath) || unixPath[0] == '\0')
        return false;
    struct stat info;
    if (::lstat(unixPath, &info) != 0 || S_ISLNK(info.st_mode))
        return false;
    if ((info.st_mode & S_IWUSR) == 0) {
        // Never through a link: one put in the file's place since the lstat
        // makes the change fail instead of reaching the link's target.
        ::fchmodat(AT_FDCWD, unixPath, (info.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
    }
    return ::faccessat(AT_FDCWD, unixPath, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

const char* GetLogFileName()
{
    return "Logs/Downloader.log";
}

// ---- single-instance mark -----------------------------------------------------------

struct InstanceMark {
    std::string name;
    int fd = -1;
    std::uint32_t claims = 0;
};

namespace {

struct InstanceMarkTable {
    Mutex lock;
    std::map<std::string, InstanceMark*> marks;
};

InstanceMarkTable& Marks()
{
    static InstanceMarkTable table;
    return table;
}

bool IsPrivateFolder(const char* path)
{
    struct stat info;
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's runtime folder ($XDG_RUNTIME_DIR) when it is an absolute
// folder of the user's own that others cannot write; else the folder for
// temporary items. Lock files are small, and the runtime folder goes with
// the user's last login, as a claim should.
bool GetRuntimeFolder(char* folder, size_t size)
{
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) {
        const size_t length = std::strlen(runtime);
        if (length < size) {
            std::memcpy(folder, runtime, length + 1);
            return true;
        }
    }
    return File::GetTemporaryItemsPath(folder, static_cast<int32_t>(size));
}

} // namespace

bool GetInstanceMarkPath(const char* name, std::string* path)
{
    if (name == nullptr || path == nullptr)
        return false;
    char runtime[File::kFolderPathSize];
    if (!GetRuntimeFolder(runtime, sizeof runtime))
        return false;
    // The folder is the user's own, or someone else could hold or replace
    // the lock files; in a shared folder another user may own "Tarvolin".
    char perUser[64];
    std::snprintf(perUser, sizeof perUser, "Tarvolin-%u", static_cast<unsigned>(::geteuid()));
    const Sha1Digest digest = Sha1OfString(name);
    for (const char* candidate : {"Tarvolin", static_cast<const char*>(perUser)}) {
        std::string folder = std::string(runtime) + (std::string(runtime) == "/" ? "" : "/") + candidate;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            continue;
        if (!IsPrivateFolder(folder.c_str()))
            continue;
        *path = folder + "/TDE=" + ToHex(digest.data(), digest.size()) + ".lock";
        return true;
    }
    return false;
}

InstanceMark* ClaimInstanceMark(const char* name)
{
    if (name == nullptr)
        return nullptr;
    InstanceMarkTable& table = Marks();
    Mutex::ScopedLock hold(table.lock);
    const auto found = table.marks.find(name);
    if (found != table.marks.end()) {
        ++found->second->claims;
        return found->second;
    }
    std::string path;
    if (!GetInstanceMarkPath(name, &path))
        return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat info;
    int locked;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        locked = -1;
    } else {
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
    }
    if (locked != 0) {
        ::close(fd);
        return nullptr;
    }
    // The holder's process id, for whoever looks at the file; the lock is
    // what counts, so a failed write changes nothing.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, text, static_cast<std::size_t>(length), 0);
        (void)written;
    }
    auto* mark = new InstanceMark;
    mark->name = name;
    mark->fd = fd;
    mark->claims = 1;
    table.marks.emplace(mark->name, mark);
    return mark;
}

void ReleaseInstanceMark(InstanceMark* mark)
{
    if (mark == nullptr)
        return;
    InstanceMarkTable& table = Marks();
    Mutex::ScopedLock hold(table.lock);
    // Only marks of the table are released, so that a claim released twice
    // cannot free another one.
    for (auto it = table.marks.begin(); it != table.marks.end(); ++it) {
        if (it->second != mark)
            continue;
        if (--mark->claims == 0) {
            // The file stays: removing it could let two processes lock two
            // files of one name.
            ::close(mark->fd);
            table.marks.erase(it);
            delete mark;
        }
        return;
    }
}

// ---- peer id --------------------------------------------------------------------------

namespace Internal {

void MakePeerIdFrom(const std::string& loginName, const std::string& hostName, const std::uint8_t address[6],
                    std::uint32_t counter, const std::string& location, std::string* peerId, std::string* key)
{
    auto feed = [](SHA1::Context* context, const std::string& text) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
        std::size_t left = text.size();
        while (left > 0) {
            const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, 0x40000000u));
            SHA1::Update(context, data, piece);
            data += piece;
            left -= piece;
        }
    };
    SHA1::Context context;
    SHA1::Init(&context);
    feed(&context, loginName);
    feed(&context, hostName);
    SHA1::Update(&context, address, 6);
    const std::uint8_t counterBytes[4] = {
        static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
        static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
    SHA1::Update(&context, counterBytes, 4);
    SHA1::Context withLocation = context;

    std::uint8_t first[SHA1::kDigestSize];
    SHA1::Final(&context, first);
    feed(&withLocation, location);
    std::uint8_t second[SHA1::kDigestSize];
    SHA1::Final(&withLocation, second);

    std::string id("TRV\0\x02", 5);
    id.append(reinterpret_cast<const char*>(first), 10);
    id.append(reinterpret_cast<const char*>(second), 5);
    if (peerId != nullptr)
        *peerId = id;
    if (key != nullptr)
        *key = ToHex(second + 16, 4);
}

void GetHardwareAddressFrom(const char* netFolder, std::uint8_t out[6])
{
    if (!MachineIdentifier::FindNetworkAddress(netFolder, out))
        FallbackHardwareAddress(out);
}

} // namespace Internal

void MakePeerId(std::string* peerId, std::string* key, const std::string& location)
{
    static std::uint32_t s_counter = 0;
    std::uint8_t address[6];
    std::uint32_t counter;
    {
        Mutex::ScopedLock hold(PeerIdLock());
        GetHardwareAddress(address);
        counter = s_counter++;
    }
    Internal::MakePeerIdFrom(GetLoginName(), GetHostName(), address, counter, location, peerId, key);
}

} // namespace Tarvolin::Downloader
