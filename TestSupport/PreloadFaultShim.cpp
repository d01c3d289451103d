// A fault shim for a whole program: a shared library that a test preloads
// (LD_PRELOAD) into the program under test, configured by environment
// variables, so that faults reach the real program as a disk or a crash
// would bring them. Unconfigured it passes every call through.
//
// It stands in for write, pwrite, pwrite64, writev, pwritev, pwritev64 and
// the kernel's copies into a descriptor, copy_file_range, sendfile,
// sendfile64 and splice ("write", on the descriptor written to), rename, renameat, renameat2 ("rename"), and fsync, fdatasync,
// syncfs ("sync"); and for the calls that make, remove or link a name:
// unlink, unlinkat, rmdir, remove ("unlink"), mkdir, mkdirat ("mkdir"),
// open, open64, openat, openat64 with O_CREAT, creat, creat64 ("create")
// and symlink, symlinkat, link, linkat ("link"); and, only where their own
// prefixes are given (TARVOLIN_FAULT_PATHS_<KIND>), the syncfs calls alone
// ("syncfs", counted besides "sync") and the opens for writing that make no
// name ("open"). A call counts when it acts
// on a path below one of the prefixes (the file a descriptor is open on, as
// /proc/self/fd names it; either path of a rename or a link); calls are
// numbered per kind from 1, in the order they reach the shim.
//
//   TARVOLIN_FAULT_PATHS        prefixes separated by ':' (unset: no call
//                               counts, so nothing below happens)
//   TARVOLIN_FAULT_PATHS_<KIND> the prefixes of one kind ("WRITE", "RENAME",
//                               "SYNC", "UNLINK", "MKDIR", "CREATE", "LINK",
//                               "SYNCFS", "OPEN"),
//                               in place of TARVOLIN_FAULT_PATHS for it: for
//                               example only the writes of a journal and a
//                               settings file, not those of the data
//   TARVOLIN_FAULT_KILL         "<kind>:<n>": SIGKILL to the process just
//                               before the n-th call of the kind is made
//   TARVOLIN_FAULT_KILL_AFTER_US  SIGKILL that many microseconds after the
//                               program started (a timer of the process)
//   TARVOLIN_FAULT_FAIL         "<kind>:<n>:<errno>", or "<kind>:<n>+:..."
//                               for the n-th call and every later one: the
//                               call is not made and fails with that errno
//                               (ENOSPC, EIO, EACCES or EROFS)
//   TARVOLIN_FAULT_NOSYNC       "1": every fsync, fdatasync and syncfs of the
//                               program succeeds without doing anything
//                               (counted or not)
//   TARVOLIN_FAULT_LOG          a file that receives one line per counted
//                               call: "<kind> <n> <path>[ -> <path>]", with
//                               " FAILED" or " KILLED" after it when the
//                               shim acted on it
//   TARVOLIN_FAULT_SYNCFS_NOTIFY  "<folder>=<socket>" entries separated by
//                               ':': a syncfs of a file on the file system
//                               mounted at <folder> (the same device) is
//                               also told to that model file system's server
//                               (TestSupport/ModelFileSystem.cpp) through its
//                               control socket, which the kernel's syncfs
//                               never reaches; the call answers once the
//                               server has made everything durable, and
//                               fails with EIO when it cannot be told
//
// Only the C library's exported entry points are replaced: a write that the
// C library makes internally (its stdio buffers) is not seen.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

enum Kind {
    k_write = 0,
    k_rename = 1,
    k_sync = 2,
    k_unlink = 3,
    k_mkdir = 4,
    k_create = 5,
    k_link = 6,
    k_syncfs = 7,
    k_open = 8,
    k_kinds = 9
};
const char* const k_kindNames[k_kinds] = {"write", "rename", "sync", "unlink", "mkdir", "create", "link", "syncfs", "open"};
// The kinds that count only where their own prefixes are given.
bool OnlyWithOwnPrefixes(int kind) { return kind == k_syncfs || kind == k_open; }

struct Config {
    bool active = false;
    std::vector<std::string> prefixes;
    // A kind's own prefixes (TARVOLIN_FAULT_PATHS_<KIND>), when given.
    bool ownPrefixes[k_kinds] = {};
    std::vector<std::string> kindPrefixes[k_kinds];
    int killKind = -1;
    long killAt = 0;
    int failKind = -1;
    long failAt = 0;
    bool failOnwards = false;
    int failErrno = 0;
    bool noSync = false;
    std::string log;
};

Config g_config;
std::atomic<long> g_counts[k_kinds];
std::atomic<int> g_logFd{-1};

int KindOf(const std::string& name)
{
    for (int k = 0; k < k_kinds; ++k)
        if (name == k_kindNames[k])
            return k;
    return -1;
}

template <class F>
F Real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t RealWrite(int fd, const void* data, size_t count)
{
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, data, count);
}

// "<kind>:<n>[+][:<errno>]" into its parts.
bool ParseRule(const char* text, int* kind, long* at, bool* onwards, std::string* rest)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    const std::string rule = text;
    const size_t colon = rule.find(':');
    if (colon == std::string::npos)
        return false;
    *kind = KindOf(rule.substr(0, colon));
    char* end = nullptr;
    *at = strtol(rule.c_str() + colon + 1, &end, 10);
    *onwards = end != nullptr && *end == '+';
    if (*onwards)
        ++end;
    if (end != nullptr && *end == ':')
        *rest = end + 1;
    return *kind >= 0 && *at > 0;
}

// Prefixes separated by ':'.
std::vector<std::string> SplitPrefixes(const std::string& all)
{
    std::vector<std::string> prefixes;
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            prefixes.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return prefixes;
}

void ReadKindPrefixes();

void ReadConfiguration()
{
    const char* paths = getenv("TARVOLIN_FAULT_PATHS");
    if (paths != nullptr && paths[0] != '\0') {
        g_config.prefixes = SplitPrefixes(paths);
        g_config.active = !g_config.prefixes.empty();
    }
    ReadKindPrefixes();
    bool onwards = false;
    std::string rest;
    if (!ParseRule(getenv("TARVOLIN_FAULT_KILL"), &g_config.killKind, &g_config.killAt, &onwards, &rest))
        g_config.killKind = -1;
    rest.clear();
    static const struct {
        const char* name;
        int value;
    } k_errors[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}, {"EROFS", EROFS}};
    if (ParseRule(getenv("TARVOLIN_FAULT_FAIL"), &g_config.failKind, &g_config.failAt, &g_config.failOnwards,
                  &rest)) {
        for (const auto& error : k_errors)
            if (rest == error.name)
                g_config.failErrno = error.value;
    }
    if (g_config.failErrno == 0)
        g_config.failKind = -1;
    const char* noSync = getenv("TARVOLIN_FAULT_NOSYNC");
    g_config.noSync = noSync != nullptr && strcmp(noSync, "1") == 0;
    const char* log = getenv("TARVOLIN_FAULT_LOG");
    if (log != nullptr)
        g_config.log = log;

    const char* after = getenv("TARVOLIN_FAULT_KILL_AFTER_US");
    const long microseconds = after != nullptr ? strtol(after, nullptr, 10) : 0;
    if (microseconds > 0) {
        struct sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGKILL;
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
            struct itimerspec when = {};
            when.it_value.tv_sec = microseconds / 1000000;
            when.it_value.tv_nsec = (microseconds % 1000000) * 1000;
            timer_settime(timer, 0, &when, nullptr);
        }
    }
}

// Read when the library is loaded, after the objects above are made (the
// order of one file's objects is their order here).
struct Loader {
    Loader() { ReadConfiguration(); }
} g_loader;

bool Below(int kind, const std::string& path)
{
    if (OnlyWithOwnPrefixes(kind) && !g_config.ownPrefixes[kind])
        return false;
    for (const std::string& prefix : g_config.ownPrefixes[kind] ? g_config.kindPrefixes[kind] : g_config.prefixes) {
        if (path.compare(0, prefix.size(), prefix) == 0 &&
            (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/'))
            return true;
    }
    return false;
}

std::string PathOf(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string Absolute(const char* path)
{
    if (path == nullptr)
        return std::string();
    if (path[0] == '/')
        return path;
    char here[4096];
    return getcwd(here, sizeof here) != nullptr ? std::string(here) + "/" + path : std::string(path);
}

std::string AtPath(int folder, const char* path)
{
    if (path != nullptr && path[0] != '/' && folder != AT_FDCWD)
        return PathOf(folder) + "/" + path;
    return Absolute(path);
}

void Log(int kind, long n, const std::string& what, const char* mark)
{
    if (g_config.log.empty())
        return;
    int fd = g_logFd.load();
    if (fd < 0) {
        // (The call itself, not the shim's open below.)
        const int opened =
            static_cast<int>(syscall(SYS_openat, AT_FDCWD, g_config.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        int expected = -1;
        if (opened >= 0 && !g_logFd.compare_exchange_strong(expected, opened))
            close(opened);
        fd = g_logFd.load();
        if (fd < 0)
            return;
    }
    std::string line = std::string(k_kindNames[kind]) + " " + std::to_string(n) + " " + what + mark + "\n";
    RealWrite(fd, line.data(), line.size());
}

// What the shim does with a call: 0 make it, else the errno it fails with.
// A call that is to kill the process does not return.
int Decide(int kind, const std::string& what)
{
    const long n = ++g_counts[kind];
    if (kind == g_config.killKind && n == g_config.killAt) {
        Log(kind, n, what, " KILLED");
        kill(getpid(), SIGKILL);
        for (;;)
            pause();
    }
    if (kind == g_config.failKind && (n == g_config.failAt || (g_config.failOnwards && n > g_config.failAt))) {
        Log(kind, n, what, " FAILED");
        return g_config.failErrno;
    }
    Log(kind, n, what, "");
    return 0;
}

// For a call on a descriptor: whether it counts, and then what to do.
int DecideForDescriptor(int kind, int fd)
{
    if (!g_config.active)
        return 0;
    const std::string path = PathOf(fd);
    if (path.empty() || !Below(kind, path))
        return 0;
    return Decide(kind, path);
}

int DecideForRename(const std::string& from, const std::string& to)
{
    if (!g_config.active || (!Below(k_rename, from) && !Below(k_rename, to)))
        return 0;
    return Decide(k_rename, from + " -> " + to);
}

template <class Call>
auto Guarded(int error, Call call) -> decltype(call())
{
    if (error != 0) {
        errno = error;
        return -1;
    }
    return call();
}

} // namespace

// --- syncfs of the tests' model file systems --------------------------------------

namespace {

struct ModelMount {
    std::string folder;
    std::string socket;
};

std::vector<ModelMount> ReadModelMounts()
{
    std::vector<ModelMount> mounts;
    const char* text = getenv("TARVOLIN_FAULT_SYNCFS_NOTIFY");
    if (text == nullptr)
        return mounts;
    const std::string all = text;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string entry = all.substr(start, end - start);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos && equals > 0 && equals + 1 < entry.size())
            mounts.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
        start = end + 1;
    }
    return mounts;
}

// One "sync" over the control socket; whether the server answered "ok".
bool TellModelServer(const std::string& socketPath)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, "sync\n", 5, MSG_NOSIGNAL) == 5;
    std::string answer;
    while (ok && answer.find('\n') == std::string::npos) {
        char chunk[64];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return ok && answer.compare(0, 2, "ok") == 0;
}

// After a syncfs of the descriptor's file system: 0 when no model file
// system holds it or its server was told, else the errno the call fails
// with.
int TellModelFileSystem(int fd)
{
    static const std::vector<ModelMount> mounts = ReadModelMounts();
    if (mounts.empty())
        return 0;
    struct stat of;
    if (fstat(fd, &of) != 0)
        return 0;
    for (const ModelMount& mount : mounts) {
        struct stat at;
        if (stat(mount.folder.c_str(), &at) == 0 && at.st_dev == of.st_dev)
            return TellModelServer(mount.socket) ? 0 : EIO;
    }
    return 0;
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t count)
{
    return Guarded(DecideForDescriptor(k_write, fd), [&] { return RealWrite(fd, data, count); });
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return Guarded(DecideForDescriptor(k_write, fd), [&] { return real(fd, data, count, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset)
{
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return Guarded(DecideForDescriptor(k_write, fd), [&] { return real(fd, data, count, offset); });
}

ssize_t writev(int fd, const struct iovec* vector, int count)
{
    static const auto real = Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return Guarded(DecideForDescriptor(k_write, fd), [&] { return real(fd, vector, count); });
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset)
{
    static const auto real = Real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return Guarded(DecideForDescriptor(k_write, fd), [&] { return real(fd, vector, count, offset); });
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t offset)
{
    static const auto real = Real<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    return Guarded(DecideForDescriptor(k_write, fd), [&] { return real(fd, vector, count, offset); });
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count, unsigned int flags)
{
    static const auto real =
        Real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    return Guarded(DecideForDescriptor(k_write, out), [&]() -> ssize_t {
        if (real != nullptr)
            return real(in, inOffset, out, outOffset, count, flags);
        return syscall(SYS_copy_file_range, in, inOffset, out, outOffset, count, flags);
    });
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count)
{
    static const auto real = Real<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
    return Guarded(DecideForDescriptor(k_write, out), [&] { return real(out, in, offset, count); });
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count)
{
    static const auto real = Real<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64");
    return Guarded(DecideForDescriptor(k_write, out), [&] { return real(out, in, offset, count); });
}

ssize_t splice(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count, unsigned int flags)
{
    static const auto real = Real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("splice");
    return Guarded(DecideForDescriptor(k_write, out), [&] { return real(in, inOffset, out, outOffset, count, flags); });
}

int rename(const char* from, const char* to)
{
    static const auto real = Real<int (*)(const char*, const char*)>("rename");
    return Guarded(DecideForRename(Absolute(from), Absolute(to)), [&] { return real(from, to); });
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
    return Guarded(DecideForRename(AtPath(fromFolder, from), AtPath(toFolder, to)),
                   [&] { return real(fromFolder, from, toFolder, to); });
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    static const auto real = Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const int error = DecideForRename(AtPath(fromFolder, from), AtPath(toFolder, to));
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (real != nullptr)
        return real(fromFolder, from, toFolder, to, flags);
    return static_cast<int>(syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

int fsync(int fd)
{
    static const auto real = Real<int (*)(int)>("fsync");
    const int error = DecideForDescriptor(k_sync, fd);
    return Guarded(error, [&] { return g_config.noSync ? 0 : real(fd); });
}

int fdatasync(int fd)
{
    static const auto real = Real<int (*)(int)>("fdatasync");
    const int error = DecideForDescriptor(k_sync, fd);
    return Guarded(error, [&] { return g_config.noSync ? 0 : real(fd); });
}

int syncfs(int fd)
{
    static const auto real = Real<int (*)(int)>("syncfs");
    int error = DecideForDescriptor(k_sync, fd);
    if (error == 0)
        error = DecideForDescriptor(k_syncfs, fd);
    return Guarded(error, [&] {
        if (g_config.noSync)
            return 0;
        const int done = real(fd);
        const int told = done == 0 ? TellModelFileSystem(fd) : 0;
        if (told != 0)
            errno = told;
        return told != 0 ? -1 : done;
    });
}

} // extern "C"

// --- calls that make, remove or link a name -------------------------------------

namespace {

void ReadKindPrefixes()
{
    for (int kind = 0; kind < k_kinds; ++kind) {
        std::string name = std::string("TARVOLIN_FAULT_PATHS_") + k_kindNames[kind];
        for (size_t i = sizeof "TARVOLIN_FAULT_PATHS_" - 1; i < name.size(); ++i)
            name[i] = static_cast<char>(name[i] - 'a' + 'A');
        const char* paths = getenv(name.c_str());
        if (paths == nullptr)
            continue;
        g_config.ownPrefixes[kind] = true;
        g_config.kindPrefixes[kind] = SplitPrefixes(paths);
        g_config.active = g_config.active || !g_config.kindPrefixes[kind].empty();
    }
}

// For a call on a path (relative to `folder` as the *at calls take it):
// whether it counts, and then what to do.
int DecideForPath(int kind, int folder, const char* path)
{
    if (!g_config.active || path == nullptr)
        return 0;
    const std::string absolute = AtPath(folder, path);
    if (!Below(kind, absolute))
        return 0;
    return Decide(kind, absolute);
}

// A link's new name counts, and so does what a hard link names.
int DecideForLink(const std::string& target, const std::string& name, bool hard)
{
    if (!g_config.active || (!Below(k_link, name) && !(hard && Below(k_link, target))))
        return 0;
    return Decide(k_link, name + " -> " + target);
}

// The mode of an open that may make a file; 0 when it makes none.
mode_t ModeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int))
                                                                        : 0;
}

template <class Open>
int OpenGuarded(int folder, const char* path, int flags, Open open)
{
    // An open that may make a name counts as "create", one for writing
    // that makes none as "open".
    const bool writing = (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
    const int error = (flags & O_CREAT) != 0 ? DecideForPath(k_create, folder, path)
                      : writing              ? DecideForPath(k_open, folder, path)
                                             : 0;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return open();
}

} // namespace

extern "C" {

int unlink(const char* path)
{
    static const auto real = Real<int (*)(const char*)>("unlink");
    return Guarded(DecideForPath(k_unlink, AT_FDCWD, path), [&] { return real(path); });
}

int unlinkat(int folder, const char* path, int flags)
{
    static const auto real = Real<int (*)(int, const char*, int)>("unlinkat");
    return Guarded(DecideForPath(k_unlink, folder, path), [&] { return real(folder, path, flags); });
}

int rmdir(const char* path)
{
    static const auto real = Real<int (*)(const char*)>("rmdir");
    return Guarded(DecideForPath(k_unlink, AT_FDCWD, path), [&] { return real(path); });
}

int remove(const char* path)
{
    static const auto real = Real<int (*)(const char*)>("remove");
    return Guarded(DecideForPath(k_unlink, AT_FDCWD, path), [&] { return real(path); });
}

int mkdir(const char* path, mode_t mode)
{
    static const auto real = Real<int (*)(const char*, mode_t)>("mkdir");
    return Guarded(DecideForPath(k_mkdir, AT_FDCWD, path), [&] { return real(path, mode); });
}

int mkdirat(int folder, const char* path, mode_t mode)
{
    static const auto real = Real<int (*)(int, const char*, mode_t)>("mkdirat");
    return Guarded(DecideForPath(k_mkdir, folder, path), [&] { return real(folder, path, mode); });
}

int open(const char* path, int flags, ...)
{
    static const auto real = Real<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenGuarded(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    static const auto real = Real<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenGuarded(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int openat(int folder, const char* path, int flags, ...)
{
    static const auto real = Real<int (*)(int, const char*, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenGuarded(folder, path, flags, [&] { return real(folder, path, flags, mode); });
}

int openat64(int folder, const char* path, int flags, ...)
{
    static const auto real = Real<int (*)(int, const char*, int, ...)>("openat64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenGuarded(folder, path, flags, [&] { return real(folder, path, flags, mode); });
}

int creat(const char* path, mode_t mode)
{
    static const auto real = Real<int (*)(const char*, mode_t)>("creat");
    return OpenGuarded(AT_FDCWD, path, O_CREAT, [&] { return real(path, mode); });
}

int creat64(const char* path, mode_t mode)
{
    static const auto real = Real<int (*)(const char*, mode_t)>("creat64");
    return OpenGuarded(AT_FDCWD, path, O_CREAT, [&] { return real(path, mode); });
}

int symlink(const char* target, const char* path)
{
    static const auto real = Real<int (*)(const char*, const char*)>("symlink");
    return Guarded(DecideForLink(target != nullptr ? target : "", Absolute(path), false),
                   [&] { return real(target, path); });
}

int symlinkat(const char* target, int folder, const char* path)
{
    static const auto real = Real<int (*)(const char*, int, const char*)>("symlinkat");
    return Guarded(DecideForLink(target != nullptr ? target : "", AtPath(folder, path), false),
                   [&] { return real(target, folder, path); });
}

int link(const char* target, const char* path)
{
    static const auto real = Real<int (*)(const char*, const char*)>("link");
    return Guarded(DecideForLink(Absolute(target), Absolute(path), true), [&] { return real(target, path); });
}

int linkat(int targetFolder, const char* target, int folder, const char* path, int flags)
{
    static const auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return Guarded(DecideForLink(AtPath(targetFolder, target), AtPath(folder, path), true),
                   [&] { return real(targetFolder, target, folder, path, flags); });
}

} // extern "C"
