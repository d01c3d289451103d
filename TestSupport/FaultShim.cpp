// See FaultShim.h.
#include "FaultShim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace FaultShim {
namespace {

// Takes the place of the C library's transfer, listing, rename, removal, link and sync calls, so a
// test can fail or shorten them. A call runs its hooks first, and the first non-zero answer
// becomes errno with a result of -1. The four transfer calls then ask the script set by Arm, which
// may cap, fail or empty them. What is left goes to the real function, found once through the
// dynamic linker. Script state is guarded by one mutex; hooks are separate atomics and run with no
// lock held, so they may call the setters or Arm themselves.
std::mutex g_lock;
// Read before the lock is taken, so that unarmed transfers on any thread never contend for the
// mutex.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_unknownTypes{false};
// A null pointer means no hook. Each hook is atomic because a test may set it while other threads
// are inside the calls below.
std::atomic<RenameHook> g_renameHook{nullptr};
std::atomic<PathHook> g_unlinkHook{nullptr};
std::atomic<PathHook> g_linkHook{nullptr};
std::atomic<PathHook> g_hardLinkHook{nullptr};
std::atomic<PathHook> g_rmdirHook{nullptr};
std::atomic<PathHook> g_readHook{nullptr};
std::atomic<PathHook> g_writeHook{nullptr};
std::atomic<PathHook> g_syncHook{nullptr};
int g_fd = -1;
Call g_call = Call::Read;
std::vector<Step> g_steps;
// Index of the next step to play; it stops at the size of g_steps, after which calls pass through.
size_t g_next = 0;
// Reset by Arm but not by Disarm, so the count can still be read once the script is taken down.
int g_seen = 0;

// RTLD_NEXT searches the objects loaded after this one, which is how the C library's function is
// found and not the one defined here; a plain call by name would recurse. Callers keep the result
// in a static local, so the lookup happens once for each function and its initialisation is
// thread-safe.
template <class F>
F Real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Returns true with *step filled when the call is scripted.
bool Scripted(int fd, Call call, Step* step)
{
    if (!g_armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    // Checked under the lock even though g_armed was true: if Disarm ran in between, g_fd is -1
    // and the call passes through.
    if (fd != g_fd || call != g_call)
        return false;
    // Counted before the script's end is tested, so calls that come after the last step still add
    // to CallsSeen.
    ++g_seen;
    if (g_next >= g_steps.size())
        return false;
    *step = g_steps[g_next++];
    return true;
}

// Plays one step, or makes the whole transfer when none applies. With the steps Cap(3) and
// Failure(EIO), three reads of 10 bytes ask the real call for 3, then fail with EIO, then ask for
// the full 10. The script's lock is released before the transfer runs, so a blocking read does not
// stop Arm or Disarm.
template <class Transfer>
ssize_t Play(int fd, Call call, size_t count, Transfer transfer)
{
    Step step{};
    if (!Scripted(fd, call, &step))
        return transfer(count);
    // The error must be tested before bytes: Failure sets bytes to -1, which as a size_t would be
    // a huge cap and let the whole transfer through.
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    // No real call is made; a reader takes this 0 as the end of the file.
    if (step.bytes == 0)
        return 0;
    return transfer(count < static_cast<size_t>(step.bytes) ? count : static_cast<size_t>(step.bytes));
}

} // namespace

// There is one script at a time: arming again replaces the descriptor, the kind and any steps not
// yet played, and restarts the count.
void Arm(int fd, Call call, const std::vector<Step>& steps)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_fd = fd;
    g_call = call;
    g_steps.assign(steps.begin(), steps.end());
    g_next = 0;
    g_seen = 0;
    g_armed.store(true, std::memory_order_release);
}

// Ends the script only; the hooks and the unknown-type switch stay as they were set.
void Disarm()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_armed.store(false, std::memory_order_release);
    g_fd = -1;
    g_steps.clear();
}

int CallsSeen()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen;
}

void SetUnknownEntryTypes(bool on)
{
    g_unknownTypes.store(on, std::memory_order_release);
}

// Null removes the hook. The setter does not wait for calls in progress, so another thread may
// still be inside the old hook after this returns.
void SetRenameHook(RenameHook hook)
{
    g_renameHook.store(hook, std::memory_order_release);
}

void SetUnlinkHook(PathHook hook)
{
    g_unlinkHook.store(hook, std::memory_order_release);
}

void SetLinkHook(PathHook hook)
{
    g_linkHook.store(hook, std::memory_order_release);
}

void SetHardLinkHook(PathHook hook)
{
    g_hardLinkHook.store(hook, std::memory_order_release);
}

void SetRmdirHook(PathHook hook)
{
    g_rmdirHook.store(hook, std::memory_order_release);
}

void SetReadHook(PathHook hook)
{
    g_readHook.store(hook, std::memory_order_release);
}

void SetWriteHook(PathHook hook)
{
    g_writeHook.store(hook, std::memory_order_release);
}

void SetSyncPathHook(PathHook hook)
{
    g_syncHook.store(hook, std::memory_order_release);
}

// The read or write hook's answer for a descriptor: 0 lets the real call
// run.
static int PathFault(const std::atomic<PathHook>& from, int fd)
{
    // Loaded once, so the pointer tested is the pointer called even if a setter runs in between.
    const PathHook hook = from.load(std::memory_order_acquire);
    if (hook == nullptr)
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    // readlink does not terminate what it writes, so one byte is kept for the terminator.
    const ssize_t length = readlink(link, path, sizeof path - 1);
    // A closed or invalid descriptor has no link; the hook is skipped and the real call reports
    // the error. Pipes and sockets do have one, such as "pipe:[n]", so a hook must expect names
    // that are not file paths.
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return hook(path);
}

// The path a hook is shown for a name relative to an open folder: the
// folder's path (as /proc/self/fd names it) joined with the name, written
// into buffer; the name itself when it is absolute or relative to the
// working folder, or when the folder has no path.
static const char* WholePath(int dir, const char* name, char* buffer, size_t size)
{
    // The result is either the caller's name or the buffer, so the buffer must live as long as the
    // result is used.
    if (dir == AT_FDCWD || name == nullptr || name[0] == '/')
        return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    char folder[PATH_MAX];
    const ssize_t length = readlink(link, folder, sizeof folder - 1);
    if (length <= 0)
        return name;
    folder[length] = '\0';
    // For a folder open at /tmp/a and the name "b" this gives "/tmp/a/b". Callers pass PATH_MAX *
    // 2 bytes, which holds the longest folder read above (PATH_MAX - 1), the slash, a name of
    // PATH_MAX - 1 and the terminator.
    snprintf(buffer, size, "%s/%s", folder, name);
    return buffer;
}

// The hook's answer for a removal: 0 lets the real call run.
static int RemovalFault(bool folder, const char* path)
{
    const PathHook hook = (folder ? g_rmdirHook : g_unlinkHook).load(std::memory_order_acquire);
    return hook != nullptr ? hook(path) : 0;
}

// ---- syncs and positional writes ----

namespace {
std::atomic<SyncHook> g_syncCallHook{nullptr};
std::atomic<PositionalWriteHook> g_positionalWriteHook{nullptr};

// The path of a descriptor as /proc/self/fd names it; false when it has none.
bool DescriptorPath(int fd, char* path, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    return true;
}
} // namespace

void SetSyncHook(SyncHook hook)
{
    g_syncCallHook.store(hook, std::memory_order_release);
}

void SetPositionalWriteHook(PositionalWriteHook hook)
{
    g_positionalWriteHook.store(hook, std::memory_order_release);
}

// The sync hook's answer for a descriptor: 0 lets the real call run.
static int SyncFault(Sync call, int fd)
{
    // The hook by path alone sees the three syncs of a file or a file
    // system; the one by call sees sync_file_range too.
    if (call != Sync::SyncFileRange)
        if (const int error = PathFault(g_syncHook, fd))
            return error;
    // Reached only when the path hook let the call through; with both hooks set, a failure from
    // the first hides the sync from this one.
    const SyncHook hook = g_syncCallHook.load(std::memory_order_acquire);
    char path[4096];
    // The hook is tested first, so that without one no link is read.
    if (hook == nullptr || !DescriptorPath(fd, path, sizeof path))
        return 0;
    return hook(call, path);
}

// The count is what the caller asked for, before any cap from the script, so a hook may see more
// bytes than are then written.
static int PositionalWriteFault(int fd, off64_t offset, size_t count)
{
    const PositionalWriteHook hook = g_positionalWriteHook.load(std::memory_order_acquire);
    char path[4096];
    if (hook == nullptr || !DescriptorPath(fd, path, sizeof path))
        return 0;
    return hook(path, static_cast<long long>(offset), count);
}

} // namespace FaultShim

using FaultShim::Call;

extern "C" {

// The hook comes before the script, so a read it fails neither uses up a step nor counts in
// CallsSeen.
ssize_t read(int fd, void* buffer, size_t count)
{
    static auto real = FaultShim::Real<ssize_t (*)(int, void*, size_t)>("read");
    if (const int error = FaultShim::PathFault(FaultShim::g_readHook, fd)) {
        errno = error;
        return -1;
    }
    // Play never passes more than count, so the caller's buffer is not overrun.
    return FaultShim::Play(fd, Call::Read, count, [&](size_t n) { return real(fd, buffer, n); });
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static auto real = FaultShim::Real<ssize_t (*)(int, const void*, size_t)>("write");
    if (const int error = FaultShim::PathFault(FaultShim::g_writeHook, fd)) {
        errno = error;
        return -1;
    }
    return FaultShim::Play(fd, Call::Write, count, [&](size_t n) { return real(fd, buffer, n); });
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static auto real = FaultShim::Real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (const int error = FaultShim::PathFault(FaultShim::g_readHook, fd)) {
        errno = error;
        return -1;
    }
    // A capped call still starts at the caller's offset; moving on by the bytes returned is the
    // caller's part.
    return FaultShim::Play(fd, Call::PRead, count, [&](size_t n) { return real(fd, buffer, n, offset); });
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static auto real = FaultShim::Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (const int error = FaultShim::PathFault(FaultShim::g_writeHook, fd)) {
        errno = error;
        return -1;
    }
    // Runs after the write hook and before the script: a write failed by either hook leaves the
    // script where it was.
    if (const int error = FaultShim::PositionalWriteFault(fd, offset, count)) {
        errno = error;
        return -1;
    }
    return FaultShim::Play(fd, Call::PWrite, count, [&](size_t n) { return real(fd, buffer, n, offset); });
}

struct dirent64* readdir64(DIR* dir)
{
    static auto real = FaultShim::Real<struct dirent64* (*)(DIR*)>("readdir64");
    struct dirent64* entry = real(dir);
    // The entry is changed in place after the real call, so names and inode numbers stay true and
    // only the type is hidden, which sends the caller to its stat fallback.
    if (entry != nullptr && FaultShim::g_unknownTypes.load(std::memory_order_acquire))
        entry->d_type = DT_UNKNOWN;
    return entry;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    static auto real = FaultShim::Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (FaultShim::RenameHook hook = FaultShim::g_renameHook.load(std::memory_order_acquire)) {
        // The hook sees whole paths: a name relative to an open folder is
        // joined to the folder's path as /proc/self/fd names it.
        char wholeFrom[PATH_MAX * 2], wholeTo[PATH_MAX * 2];
        // Two buffers are needed because both paths are in use at once. The hook is not given the
        // flags, so an exchange and a no-replace rename look the same to it.
        if (const int error = hook(false, FaultShim::WholePath(fromDir, from, wholeFrom, sizeof wholeFrom),
                                   FaultShim::WholePath(toDir, to, wholeTo, sizeof wholeTo))) {
            errno = error;
            return -1;
        }
    }
    return real(fromDir, from, toDir, to, flags);
}

// The paths reach the hook as given, so a relative one stays relative to the working folder. As
// the function is noexcept, a hook that throws here ends the process.
int rename(const char* from, const char* to) noexcept
{
    static auto real = FaultShim::Real<int (*)(const char*, const char*)>("rename");
    if (FaultShim::RenameHook hook = FaultShim::g_renameHook.load(std::memory_order_acquire)) {
        if (const int error = hook(true, from, to)) {
            errno = error;
            return -1;
        }
    }
    return real(from, to);
}

int unlink(const char* path) noexcept
{
    static auto real = FaultShim::Real<int (*)(const char*)>("unlink");
    if (const int error = FaultShim::RemovalFault(false, path)) {
        errno = error;
        return -1;
    }
    return real(path);
}

int rmdir(const char* path) noexcept
{
    static auto real = FaultShim::Real<int (*)(const char*)>("rmdir");
    if (const int error = FaultShim::RemovalFault(true, path)) {
        errno = error;
        return -1;
    }
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept
{
    static auto real = FaultShim::Real<int (*)(int, const char*, int)>("unlinkat");
    // The hook sees the whole path: a name relative to an open folder is
    // joined to the folder's path as /proc/self/fd names it.
    char joined[PATH_MAX * 2];
    const char* whole = FaultShim::WholePath(dir, path, joined, sizeof joined);
    // The flag picks the hook: with AT_REMOVEDIR the call counts as an rmdir, without it as an
    // unlink.
    if (const int error = FaultShim::RemovalFault((flags & AT_REMOVEDIR) != 0, whole)) {
        errno = error;
        return -1;
    }
    // The real call gets the original folder and name; the joined path is for the hook alone, so
    // the removal stays bound to the open folder even if that was moved.
    return real(dir, path, flags);
}

int symlink(const char* text, const char* path) noexcept
{
    static auto real = FaultShim::Real<int (*)(const char*, const char*)>("symlink");
    if (const FaultShim::PathHook hook = FaultShim::g_linkHook.load(std::memory_order_acquire)) {
        // Only the new link's path is shown; the text it points to is not.
        if (const int error = hook(path)) {
            errno = error;
            return -1;
        }
    }
    return real(text, path);
}

int symlinkat(const char* text, int dir, const char* path) noexcept
{
    static auto real = FaultShim::Real<int (*)(const char*, int, const char*)>("symlinkat");
    if (const FaultShim::PathHook hook = FaultShim::g_linkHook.load(std::memory_order_acquire)) {
        char joined[PATH_MAX * 2];
        if (const int error = hook(FaultShim::WholePath(dir, path, joined, sizeof joined))) {
            errno = error;
            return -1;
        }
    }
    return real(text, dir, path);
}

// Uses a hook of its own, so a test can refuse hard links while symbolic ones still work.
int link(const char* target, const char* path) noexcept
{
    static auto real = FaultShim::Real<int (*)(const char*, const char*)>("link");
    if (const FaultShim::PathHook hook = FaultShim::g_hardLinkHook.load(std::memory_order_acquire)) {
        if (const int error = hook(path)) {
            errno = error;
            return -1;
        }
    }
    return real(target, path);
}

int linkat(int targetDir, const char* target, int dir, const char* path, int flags) noexcept
{
    static auto real = FaultShim::Real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (const FaultShim::PathHook hook = FaultShim::g_hardLinkHook.load(std::memory_order_acquire)) {
        char joined[PATH_MAX * 2];
        if (const int error = hook(FaultShim::WholePath(dir, path, joined, sizeof joined))) {
            errno = error;
            return -1;
        }
    }
    return real(targetDir, target, dir, path, flags);
}

} // extern "C"

// ---- syncs ----

extern "C" {

int fsync(int fd)
{
    static auto real = FaultShim::Real<int (*)(int)>("fsync");
    // A failed answer skips the real sync, so nothing is flushed by this call.
    if (const int error = FaultShim::SyncFault(FaultShim::Sync::Fsync, fd)) {
        errno = error;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd)
{
    static auto real = FaultShim::Real<int (*)(int)>("fdatasync");
    if (const int error = FaultShim::SyncFault(FaultShim::Sync::Fdatasync, fd)) {
        errno = error;
        return -1;
    }
    return real(fd);
}

// The hook sees the path of the descriptor given, though the sync covers the whole file system it
// lies on.
int syncfs(int fd)
{
    static auto real = FaultShim::Real<int (*)(int)>("syncfs");
    if (const int error = FaultShim::SyncFault(FaultShim::Sync::Syncfs, fd)) {
        errno = error;
        return -1;
    }
    return real(fd);
}

// Seen only by the hook set with SetSyncHook, which learns the path but not the range.
int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    static auto real = FaultShim::Real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (const int error = FaultShim::SyncFault(FaultShim::Sync::SyncFileRange, fd)) {
        errno = error;
        return -1;
    }
    return real(fd, offset, length, flags);
}

} // extern "C"
