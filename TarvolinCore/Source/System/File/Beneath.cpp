// Names beneath an open folder, resolved without following links (see
// Beneath.h).
#include "System/File/Beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "System/String.h"

namespace Tarvolin::File::Beneath {

namespace {

// These four switches are independent of each other and guard no other data, so relaxed loads and
// stores are enough. Any value other than Automatic sends lookups straight to the walk per
// component.
std::atomic<Resolution> g_resolution{Resolution::Automatic};
// Set at the first ENOSYS and not cleared again: a kernel without the call is asked about once,
// not at each lookup.
std::atomic<bool> g_openat2Missing{false};
std::atomic<bool> g_statxAllowed{true};
std::atomic<bool> g_statxMissing{false};

// Written by RefuseLinkAtPath and read by LastRefusedLink. A later success does not clear it, so
// it means something only right after a call that failed with ELOOP.
thread_local StdString t_refusedLink;

// A descriptor this unit owns (closed with it) or borrows (the caller's).
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // The source is left at -1, so exactly one of the two objects closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd), m_owned(other.m_owned) { other.m_fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_fd = other.m_fd;
            m_owned = other.m_owned;
            other.m_fd = -1;
        }
        return *this;
    }
    int Get() const { return m_fd; }
    // The descriptor for the caller to own (a borrowed one is duplicated).
    int Release()
    {
        int fd = m_fd;
        if (fd >= 0 && !m_owned)
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        m_fd = -1;
        return fd;
    }

private:
    void Reset()
    {
        if (m_owned && m_fd >= 0) {
            // Destructors run while a failing function returns, and callers read errno afterwards.
            // Without the save, a close could replace the error they are meant to see.
            const int saved = errno;
            close(m_fd);
            errno = saved;
        }
        m_fd = -1;
    }
    int m_fd = -1;
    bool m_owned = false;
};

// A relative path taken apart: its components, without empty ones and ".".
class Parts {
public:
    // False when a component is "..".
    bool Parse(const char* relative)
    {
        // "a//./b/" gives the two components "a" and "b". Null, "" and "." give none, which
        // callers take as the base folder itself. Any ".." fails, even in "a/../b", which would
        // stay inside the base; the components parsed before it remain, so the result must not be
        // used after false.
        m_parts.clear();
        if (relative == nullptr)
            return true;
        const char* p = relative;
        while (*p != '\0') {
            while (*p == '/')
                ++p;
            const char* start = p;
            while (*p != '\0' && *p != '/')
                ++p;
            const size_t length = static_cast<size_t>(p - start);
            if (length == 0 || (length == 1 && start[0] == '.'))
                continue;
            if (length == 2 && start[0] == '.' && start[1] == '.')
                return false;
            m_parts.emplace_back(start, length);
        }
        return true;
    }
    size_t Count() const { return m_parts.size(); }
    const StdString& operator[](size_t i) const { return m_parts[i]; }
    // Needs at least one component; callers deal with a count of 0 before they come here.
    const StdString& Last() const { return m_parts.back(); }
    // The first n components joined with '/'.
    StdString Join(size_t n) const
    {
        StdString text;
        for (size_t i = 0; i < n && i < m_parts.size(); ++i) {
            if (i != 0)
                text += '/';
            text += m_parts[i];
        }
        return text;
    }

private:
    StdVector<StdString> m_parts;
};

// The shown path of the base followed by a relative text.
StdString Shown(const Folder& base, const StdString& relative)
{
    // Serves only the texts of error records, not lookups. A base shown as "/data" with "a/b"
    // gives "/data/a/b"; a base shown as "/" gets no second slash.
    StdString text(base.shown != nullptr ? base.shown : "");
    if (relative.empty())
        return text;
    if (!text.empty() && text.back() != '/')
        text += '/';
    text += relative;
    return text;
}

void Record(uint32_t code, const char* step, const char* what, const StdString& path)
{
    // The text reads like "Posix Open - Link refused - /data/a". Building and storing it may
    // disturb errno, so the callers set errno after this returns.
    StdString text("Posix ");
    text += step;
    text += " - ";
    text += what;
    text += " - ";
    text += path;
    ErrorState::SetCode(code);
    ErrorState::AddText(code, text.c_str(), ErrorState::k_categoryCore);
}

void RefuseLinkAtPath(const char* step, const StdString& link)
{
    t_refusedLink = link;
    Record(kCodeLinkRefused, step, "Link refused", link);
    errno = ELOOP;
}

// Refuses the link that is the first `count` components: records it and
// leaves errno ELOOP.
void RefuseLink(const char* step, const Folder& base, const Parts& parts, size_t count)
{
    RefuseLinkAtPath(step, Shown(base, parts.Join(count)));
}

bool RefuseEscape(const char* step, const Folder& base, const char* relative)
{
    Record(ErrorState::k_badArgument, step, "Path leaves its folder",
           Shown(base, StdString(relative != nullptr ? relative : "")));
    errno = EINVAL;
    return false;
}

bool IsLinkAt(int folder, const char* name)
{
    // A failed look counts as "not a link" and overwrites errno, so callers that still need an
    // earlier error must save it first.
    struct stat st;
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

long OpenAt2(int folder, const char* path, int flags, mode_t mode)
{
    struct open_how how;
    // The kernel rejects a structure with unknown bits set, hence the clearing. It also rejects a
    // mode without a creating flag, hence the condition below. O_TMPFILE contains the O_DIRECTORY
    // bit, so it has to be compared as a whole: a plain bit test would take each folder open for a
    // creating one.
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, folder, path, &how, sizeof how);
}

enum class Tried { Done, Failed, Unavailable };

// openat2 of the whole relative path, or Unavailable when it cannot serve
// (missing, refused) and the walk per component must.
Tried TryOpenAt2(const Folder& base, const StdString& path, int flags, mode_t mode, int* fd)
{
    if (g_resolution.load(std::memory_order_relaxed) != Resolution::Automatic ||
        g_openat2Missing.load(std::memory_order_relaxed))
        return Tried::Unavailable;
    // Interrupted or raced attempts are repeated up to four times; if the fourth ends that way
    // too, the walk per component takes over instead of an error reaching the caller.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const long result = OpenAt2(base.fd, path.c_str(), flags, mode);
        if (result >= 0) {
            *fd = static_cast<int>(result);
            return Tried::Done;
        }
        switch (errno) {
        case EINTR:
        case EAGAIN: // a rename raced the resolution: once more
            continue;
        case ENOSYS:
            g_openat2Missing.store(true, std::memory_order_relaxed);
            return Tried::Unavailable;
        // These fall back for this call only and are not remembered, since they can depend on the
        // flags: openat ignores some flag combinations that openat2 rejects.
        case EPERM:  // a filter of the system call, or flags it does not know
        case EINVAL:
        case E2BIG:
            return Tried::Unavailable;
        default:
            // A real answer about the path, such as ENOENT, ELOOP or EACCES. errno is left as
            // openat2 set it, and callers read it at once.
            return Tried::Failed;
        }
    }
    return Tried::Unavailable;
}

// The first of the first `count` components that is a link, walked one by
// one: true with its count of components in *at.
bool FindLink(const Folder& base, const Parts& parts, size_t count, size_t* at)
{
    // For "a/b/c" with b a link, a is checked and opened, then b is found and *at becomes 2. When
    // nothing is found, or a folder on the way cannot be opened, *at stays untouched;
    // RefuseMetLink relies on this by presetting it to the full count.
    Descriptor current(base.fd, false);
    for (size_t i = 0; i < count; ++i) {
        if (IsLinkAt(current.Get(), parts[i].c_str())) {
            *at = i + 1;
            return true;
        }
        if (i + 1 == count)
            break;
        const int next = openat(current.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            break;
        current = Descriptor(next, true);
    }
    return false;
}

// After openat2 failed with ELOOP (a link met, which RESOLVE_NO_SYMLINKS
// refuses): refuses that link, or the last of the components when it is
// gone meanwhile.
void RefuseMetLink(const char* step, const Folder& base, const Parts& parts, size_t count)
{
    size_t at = count;
    FindLink(base, parts, count, &at);
    RefuseLink(step, base, parts, at);
}

// The folder of the first `count` components, walked one by one.
bool WalkFolders(const char* step, const Folder& base, const Parts& parts, size_t count, Descriptor* out)
{
    // Each step opens a single name relative to the folder already held, so renaming a folder
    // already passed cannot redirect the rest of the walk. With a count of 0 the result is the
    // base, borrowed and not closed by the receiver.
    Descriptor current(base.fd, false);
    for (size_t i = 0; i < count; ++i) {
        int next;
        do
            next = openat(current.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (next < 0 && errno == EINTR);
        if (next < 0) {
            const int error = errno;
            // With O_DIRECTORY set, a link may be reported as ENOTDIR, the same as a plain file in
            // the middle of a path. Only a look at the entry tells the two apart, and that look
            // may change errno, which is why the error was saved.
            if (error == ELOOP || (error == ENOTDIR && IsLinkAt(current.Get(), parts[i].c_str()))) {
                RefuseLink(step, base, parts, i + 1);
                return false;
            }
            errno = error;
            return false;
        }
        // The assignment closes the previous folder, so a deep path holds no more descriptors open
        // than a short one.
        current = Descriptor(next, true);
    }
    *out = std::move(current);
    return true;
}

// The folder that holds the last component.
bool ResolveParent(const char* step, const Folder& base, const Parts& parts, Descriptor* out)
{
    // Needs at least one component, or the subtraction would wrap. For "a/b/c" this resolves
    // "a/b", and the caller then applies its own call to "c" in that folder. The last name is not
    // examined here, which lets callers act on a link itself.
    const size_t count = parts.Count() - 1;
    if (count == 0) {
        *out = Descriptor(base.fd, false);
        return true;
    }
    int fd = -1;
    switch (TryOpenAt2(base, parts.Join(count), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &fd)) {
    case Tried::Done:
        *out = Descriptor(fd, true);
        return true;
    case Tried::Failed:
        // errno still comes from openat2. For ELOOP the link is looked up so that the record can
        // name it; other errors pass through unchanged.
        if (errno == ELOOP)
            RefuseMetLink(step, base, parts, count);
        return false;
    case Tried::Unavailable:
        break;
    }
    return WalkFolders(step, base, parts, count, out);
}

// Refuses a descriptor that turns out to be a link (opened with O_PATH).
int RefuseIfLink(int fd, const char* step, const Folder& base, const Parts& parts)
{
    // O_PATH together with O_NOFOLLOW opens a final link itself instead of failing with ELOOP, by
    // openat2 and openat alike. So a successful O_PATH open has to be checked once more. A
    // negative descriptor passes through with its errno.
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(fd);
        RefuseLink(step, base, parts, parts.Count());
        return -1;
    }
    return fd;
}

int OpenParsed(const char* step, const Folder& base, const Parts& parts, int flags, mode_t mode)
{
    // Both routes below must give the same outcome: a descriptor the caller owns, or -1 with errno
    // set, and ELOOP plus a record when a link was met.
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (parts.Count() == 0) {
        int fd;
        // No components means the base itself. Opening "." gives the caller a separate descriptor
        // with the requested access, even where the base is held only with O_PATH.
        do
            fd = openat(base.fd, ".", flags & ~O_NOFOLLOW, mode);
        while (fd < 0 && errno == EINTR);
        return fd;
    }
    int fd = -1;
    switch (TryOpenAt2(base, parts.Join(parts.Count()), flags, mode, &fd)) {
    case Tried::Done:
        return (flags & O_PATH) != 0 ? RefuseIfLink(fd, step, base, parts) : fd;
    case Tried::Failed: {
        // Saved because FindLink makes system calls of its own. ENOTDIR is looked into only when a
        // folder was asked for, as a link in last place can then cause it; otherwise the saved
        // error is put back.
        const int error = errno;
        size_t at = 0;
        if (error == ELOOP)
            RefuseMetLink(step, base, parts, parts.Count());
        else if (error == ENOTDIR && (flags & O_DIRECTORY) != 0 && FindLink(base, parts, parts.Count(), &at))
            RefuseLink(step, base, parts, at);
        else
            errno = error;
        return -1;
    }
    case Tried::Unavailable:
        break;
    }
    // The walk stops one short of the end: the folders are opened with O_PATH, and only the last
    // name gets the caller's flags and mode, so O_CREAT cannot create anything on the way.
    Descriptor parent;
    if (!WalkFolders(step, base, parts, parts.Count() - 1, &parent))
        return -1;
    do
        fd = openat(parent.Get(), parts.Last().c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW answers ELOOP only for a link (gone again meanwhile
        // or not); O_DIRECTORY answers ENOTDIR for one too.
        if (error == ELOOP || (error == ENOTDIR && IsLinkAt(parent.Get(), parts.Last().c_str()))) {
            RefuseLink(step, base, parts, parts.Count());
            return -1;
        }
        errno = error;
        return -1;
    }
    return (flags & O_PATH) != 0 ? RefuseIfLink(fd, step, base, parts) : fd;
}

// "/proc/self/fd/<fd>": the object an O_PATH descriptor holds, for the calls
// that take only a path.
void DescriptorPath(int fd, char* buffer, size_t size)
{
    // The longest result is 14 characters of prefix, 10 digits and the NUL, 25 bytes in all, so
    // the callers' 64-byte buffers suffice.
    snprintf(buffer, size, "/proc/self/fd/%d", fd);
}

// Runs `action` on a descriptor of the object: an O_PATH one reached
// through /proc, or, where /proc is not mounted, one opened for reading.
template <class Action, class Fallback>
auto OnObject(const char* step, const Folder& base, const char* relative, Action action, Fallback fallback)
    -> decltype(action(""))
{
    // The name is resolved once and the action then works on the object held, so exchanging the
    // name in between does not redirect it. The object is held with O_PATH because that needs no
    // read permission on it. As f-calls such as fchmod refuse such a descriptor, the action gets
    // its path under /proc. A link in last place is refused.
    Parts parts;
    if (!parts.Parse(relative)) {
        RefuseEscape(step, base, relative);
        return -1;
    }
    const int fd = OpenParsed(step, base, parts, O_PATH, 0);
    if (fd < 0)
        return -1;
    Descriptor object(fd, true);
    char path[64];
    DescriptorPath(fd, path, sizeof path);
    auto result = action(path);
    // ENOENT alone could be the action's own answer, so the missing /proc is confirmed before the
    // second route is taken. That route resolves the name again and needs read permission;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    if (result < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
        const int readable = OpenParsed(step, base, parts, O_RDONLY | O_NONBLOCK, 0);
        if (readable < 0)
            return -1;
        Descriptor opened(readable, true);
        result = fallback(readable);
    }
    return result;
}

void FillFromStat(const struct stat& st, Probe* out)
{
    *out = Probe{};
    // struct stat carries no birth time, so those fields keep the values that Probe{} gives them.
    const mode_t type = st.st_mode & S_IFMT;
    out->kind = type == S_IFREG ? Kind::File : type == S_IFDIR ? Kind::Folder : type == S_IFLNK ? Kind::Link : Kind::Other;
    out->mode = st.st_mode;
    out->size = static_cast<uint64_t>(st.st_size);
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    out->linkCount = static_cast<uint64_t>(st.st_nlink);
    out->accessSeconds = st.st_atim.tv_sec;
    out->accessNanoseconds = static_cast<uint32_t>(st.st_atim.tv_nsec);
    out->modificationSeconds = st.st_mtim.tv_sec;
    out->modificationNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
}

void FillFromStatx(const struct statx& sx, Probe* out)
{
    *out = Probe{};
    const mode_t type = sx.stx_mode & S_IFMT;
    out->kind = type == S_IFREG ? Kind::File : type == S_IFDIR ? Kind::Folder : type == S_IFLNK ? Kind::Link : Kind::Other;
    out->mode = sx.stx_mode;
    out->size = sx.stx_size;
    // statx reports the device in two parts. makedev joins them into the form of st_dev, so probes
    // made by either call can be compared.
    out->device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out->inode = sx.stx_ino;
    out->linkCount = sx.stx_nlink;
    out->accessSeconds = sx.stx_atime.tv_sec;
    out->accessNanoseconds = sx.stx_atime.tv_nsec;
    out->modificationSeconds = sx.stx_mtime.tv_sec;
    out->modificationNanoseconds = sx.stx_mtime.tv_nsec;
    // Not every file system records a birth time; the mask says whether the kernel filled it in.
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        out->hasBirthTime = true;
        out->birthSeconds = sx.stx_btime.tv_sec;
        out->birthNanoseconds = sx.stx_btime.tv_nsec;
    }
}

// statx, or fstatat where statx is missing or refused. 0 or an errno.
int StatAt(int folder, const char* name, int flags, Probe* out)
{
    // The error is returned, not left in errno, and callers that fail must store it there
    // themselves. ENOSYS turns statx off for good, while EPERM and EINVAL fall back to fstatat for
    // this call only. Other errors, such as ENOENT, are final, as fstatat would answer the same.
    if (g_statxAllowed.load(std::memory_order_relaxed) && !g_statxMissing.load(std::memory_order_relaxed)) {
        struct statx sx;
        if (statx(folder, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
            FillFromStatx(sx, out);
            return 0;
        }
        const int error = errno;
        if (error == ENOSYS)
            g_statxMissing.store(true, std::memory_order_relaxed);
        if (error != ENOSYS && error != EPERM && error != EINVAL)
            return error;
    }
    struct stat st;
    if (fstatat(folder, name, &st, flags) != 0)
        return errno;
    FillFromStat(st, out);
    return 0;
}

} // namespace

// ---- root --------------------------------------------------------------------

Root::~Root()
{
    Close();
}

Root::Root(Root&& other) noexcept : m_fd(other.m_fd), m_shown(std::move(other.m_shown))
{
    other.m_fd = -1;
}

Root& Root::operator=(Root&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_shown = std::move(other.m_shown);
        other.m_fd = -1;
    }
    return *this;
}

bool Root::Open(const char* path)
{
    // Closing first means that a failed Open leaves the root closed, not on its former folder.
    Close();
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    // "data\logs//" becomes "data/logs". The size check keeps "/" from shrinking to an empty path.
    StdString shown(path);
    for (char& c : shown)
        if (c == '\\')
            c = '/';
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    int fd;
    // Links in the root's own path are followed, since O_NOFOLLOW is not given here; refusal
    // begins beneath it. The descriptor stays on this folder even if its path is renamed later,
    // while m_shown keeps the old text.
    do
        fd = open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_shown = std::move(shown);
    return true;
}

void Root::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_shown.clear();
}

// ---- primitives --------------------------------------------------------------

int Open(Folder base, const char* relative, int flags, mode_t mode)
{
    // The descriptor returned belongs to the caller and is closed on exec, whether or not the
    // flags ask for it.
    Parts parts;
    if (!parts.Parse(relative)) {
        RefuseEscape("Open", base, relative);
        return -1;
    }
    return OpenParsed("Open", base, parts, flags, mode);
}

int OpenFolder(Folder base, const char* relative)
{
    Parts parts;
    if (!parts.Parse(relative)) {
        RefuseEscape("Open", base, relative);
        return -1;
    }
    // A duplicate, so that the caller may close the result without closing the base.
    if (parts.Count() == 0)
        return fcntl(base.fd, F_DUPFD_CLOEXEC, 0);
    return OpenParsed("Open", base, parts, O_PATH | O_DIRECTORY, 0);
}

bool MakeFolder(Folder base, const char* relative, mode_t mode)
{
    Parts parts;
    if (!parts.Parse(relative))
        return RefuseEscape("Create folder", base, relative);
    if (parts.Count() == 0) {
        errno = EEXIST;
        return false;
    }
    // Only the last folder is made; a missing one before it fails with ENOENT. The process's umask
    // still applies to the mode.
    Descriptor parent;
    if (!ResolveParent("Create folder", base, parts, &parent))
        return false;
    return mkdirat(parent.Get(), parts.Last().c_str(), mode) == 0;
}

namespace {

// A plain rename onto a name found free, for a file system that has
// neither a rename that refuses to replace nor hard links. The name is
// looked at and taken while this process holds an exclusive flock on the
// target folder, so that no other run renaming into that folder this way
// takes it in between; the look is made from the folder's descriptor and
// never follows a link. EEXIST when anything (a link included) has the name.
bool RenameOntoFreeName(int fromFolder, const char* from, int toFolder, const char* to)
{
    // flock does not accept an O_PATH descriptor, which is what toFolder may be, so the folder is
    // opened again for reading.
    const int locked = openat(toFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (locked < 0)
        return false;
    const Descriptor lock(locked, true);
    int tries = 0;
    while (flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR || ++tries >= 100)
            return false;
    struct stat st;
    if (fstatat(toFolder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    // Only ENOENT proves the name free. Any other failure of the look leaves that open, so nothing
    // is renamed.
    if (errno != ENOENT)
        return false;
    // The lock ends with its descriptor.
    return renameat(fromFolder, from, toFolder, to) == 0;
}

// renameat2 with RENAME_NOREPLACE, or its stand-in where the file system
// cannot refuse to replace.
bool RenameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return true;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return false;
    struct stat st;
    if (fstatat(fromFolder, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        // A link (the link itself for a symbolic link) fails on a taken name.
        if (linkat(fromFolder, from, toFolder, to, 0) != 0) {
            // No links either (exFAT, FAT): a rename onto a name found free.
            if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)
                return RenameOntoFreeName(fromFolder, from, toFolder, to);
            return false;
        }
        // For a moment the object has both names. If the old one cannot be removed, the new one is
        // taken back, so a failed rename leaves the object under its old name only.
        if (unlinkat(fromFolder, from, 0) != 0) {
            const int unlinkError = errno;
            unlinkat(toFolder, to, 0);
            errno = unlinkError;
            return false;
        }
        return true;
    }
    // The folder claims the name with an empty folder of its own first:
    // the rename then replaces only that placeholder.
    if (mkdirat(toFolder, to, 0700) != 0)
        return false;
    // A folder can replace only an empty folder. If something was put into the placeholder
    // meanwhile, the rename fails instead of destroying it, and the removal below fails for the
    // same reason.
    if (renameat(fromFolder, from, toFolder, to) == 0)
        return true;
    const int renameError = errno;
    unlinkat(toFolder, to, AT_REMOVEDIR);
    errno = renameError;
    return false;
}

} // namespace

bool Rename(Folder fromBase, const char* from, Folder toBase, const char* to, RenameMode mode)
{
    Parts fromParts, toParts;
    if (!fromParts.Parse(from))
        return RefuseEscape("Rename", fromBase, from);
    if (!toParts.Parse(to))
        return RefuseEscape("Rename", toBase, to);
    // The base has no name of its own beneath itself, so it can be neither moved nor replaced.
    if (fromParts.Count() == 0 || toParts.Count() == 0) {
        errno = EBUSY;
        return false;
    }
    // Both parents are resolved before anything changes, so a refused link on either side leaves
    // both names as they were. The last names are not followed: a link there is itself renamed or
    // replaced.
    Descriptor fromParent, toParent;
    if (!ResolveParent("Rename", fromBase, fromParts, &fromParent) ||
        !ResolveParent("Rename", toBase, toParts, &toParent))
        return false;
    if (mode == RenameMode::Exchange)
        return renameat2(fromParent.Get(), fromParts.Last().c_str(), toParent.Get(), toParts.Last().c_str(),
                         RENAME_EXCHANGE) == 0;
    if (mode == RenameMode::Replace)
        return renameat(fromParent.Get(), fromParts.Last().c_str(), toParent.Get(), toParts.Last().c_str()) == 0;
    return RenameNoReplaceAt(fromParent.Get(), fromParts.Last().c_str(), toParent.Get(), toParts.Last().c_str());
}

bool MakeLink(Folder base, const char* relative, const char* target)
{
    Parts parts;
    if (!parts.Parse(relative))
        return RefuseEscape("Create link", base, relative);
    if (parts.Count() == 0 || target == nullptr) {
        errno = parts.Count() == 0 ? EEXIST : EINVAL;
        return false;
    }
    // The target is stored as given: it is not parsed for "..", and it need not exist.
    Descriptor parent;
    if (!ResolveParent("Create link", base, parts, &parent))
        return false;
    return symlinkat(target, parent.Get(), parts.Last().c_str()) == 0;
}

ssize_t ReadLink(Folder base, const char* relative, char* buffer, size_t size)
{
    Parts parts;
    if (!parts.Parse(relative)) {
        RefuseEscape("Read link", base, relative);
        return -1;
    }
    if (parts.Count() == 0 || buffer == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    Descriptor parent;
    if (!ResolveParent("Read link", base, parts, &parent))
        return -1;
    const ssize_t length = readlinkat(parent.Get(), parts.Last().c_str(), buffer, size);
    if (length < 0)
        return -1;
    // readlinkat cuts a long target without saying so and adds no NUL, so a full buffer may hold a
    // cut text. A 10-byte target fails with size 10 and fits with size 11, the NUL going to index
    // 10.
    if (static_cast<size_t>(length) >= size) {
        errno = ERANGE;
        return -1;
    }
    buffer[length] = '\0';
    return length;
}

bool Remove(Folder base, const char* relative, bool folder)
{
    Parts parts;
    if (!parts.Parse(relative))
        return RefuseEscape("Remove", base, relative);
    if (parts.Count() == 0) {
        errno = EBUSY;
        return false;
    }
    Descriptor parent;
    if (!ResolveParent("Remove", base, parts, &parent))
        return false;
    // The flag has to match the object: a folder is removed only with AT_REMOVEDIR, and only when
    // empty. A link is removed itself, and its target stays.
    return unlinkat(parent.Get(), parts.Last().c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

bool SetPermissions(Folder base, const char* relative, mode_t permissions)
{
    // A link in last place is refused, so the mode of its target is not changed through it.
    return OnObject(
               "Set attributes", base, relative,
               [&](const char* path) { return fchmodat(AT_FDCWD, path, permissions, 0); },
               [&](int fd) { return fchmod(fd, permissions); }) == 0;
}

bool SetTimes(Folder base, const char* relative, const struct timespec* times)
{
    Parts parts;
    if (!parts.Parse(relative))
        return RefuseEscape("Set attributes", base, relative);
    // The base has no parent to name it from, so it is reached through its descriptor's path under
    // /proc, where the entry has to be followed; hence no AT_SYMLINK_NOFOLLOW here.
    if (parts.Count() == 0) {
        char path[64];
        DescriptorPath(base.fd, path, sizeof path);
        return utimensat(AT_FDCWD, path, times, 0) == 0;
    }
    Descriptor parent;
    if (!ResolveParent("Set attributes", base, parts, &parent))
        return false;
    // Unlike SetPermissions, a link in last place is not refused: its own times are set. A null
    // times means the current time for both.
    return utimensat(parent.Get(), parts.Last().c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetAttribute(Folder base, const char* relative, const char* name, const void* value, size_t size)
{
    // Flags of 0 create the attribute or replace its value, whichever applies.
    return OnObject(
               "Set attributes", base, relative,
               [&](const char* path) { return setxattr(path, name, value, size, 0); },
               [&](int fd) { return fsetxattr(fd, name, value, size, 0); }) == 0;
}

ssize_t GetAttribute(Folder base, const char* relative, const char* name, void* buffer, size_t size)
{
    // As with getxattr, a size of 0 returns the length of the value without writing to the buffer,
    // and a buffer that is too small fails with ERANGE.
    return OnObject(
        "Get attributes", base, relative, [&](const char* path) { return getxattr(path, name, buffer, size); },
        [&](int fd) { return fgetxattr(fd, name, buffer, size); });
}

bool RemoveAttribute(Folder base, const char* relative, const char* name)
{
    return OnObject(
               "Set attributes", base, relative, [&](const char* path) { return removexattr(path, name); },
               [&](int fd) { return fremovexattr(fd, name); }) == 0;
}

bool ProbeName(Folder base, const char* relative, Probe* out)
{
    Parts parts;
    if (!parts.Parse(relative))
        return RefuseEscape("Probe", base, relative);
    if (parts.Count() == 0)
        return ProbeDescriptor(base.fd, out);
    Descriptor parent;
    if (!ResolveParent("Probe", base, parts, &parent)) {
        // A name whose folder is missing, or lies beneath something that is no folder, is simply
        // absent: true with an empty Probe. A refused link on the way leaves ELOOP and gives
        // false, so callers can tell the two apart. A link in last place is reported as
        // Kind::Link.
        if (errno == ENOENT || (errno == ENOTDIR)) {
            *out = Probe{};
            return true;
        }
        return false;
    }
    const int error = StatAt(parent.Get(), parts.Last().c_str(), AT_SYMLINK_NOFOLLOW, out);
    if (error == 0)
        return true;
    if (error == ENOENT || error == ENOTDIR) {
        *out = Probe{};
        return true;
    }
    errno = error;
    return false;
}

bool ProbeDescriptor(int fd, Probe* out)
{
    // With AT_EMPTY_PATH the empty name stands for the descriptor itself, which works for O_PATH
    // ones too.
    const int error = StatAt(fd, "", AT_EMPTY_PATH, out);
    if (error == 0)
        return true;
    errno = error;
    return false;
}

void RefuseLink(const char* step, const char* path)
{
    // Gives a link found outside these primitives the same treatment: the record, the remembered
    // path and errno ELOOP.
    RefuseLinkAtPath(step != nullptr ? step : "", StdString(path != nullptr ? path : ""));
}

const char* LastRefusedLink()
{
    // The pointer is into this thread's own string: the next refusal on the thread may invalidate
    // it, so copy the text to keep it. Empty until a link has been refused.
    return t_refusedLink.c_str();
}

void SetResolution(Resolution resolution)
{
    // Applies to all threads, but a lookup already under way may still finish by the former way.
    g_resolution.store(resolution, std::memory_order_relaxed);
}

void SetStatxAllowed(bool allowed)
{
    g_statxAllowed.store(allowed, std::memory_order_relaxed);
}

} // namespace Tarvolin::File::Beneath
