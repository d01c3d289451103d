// The POSIX layer of the file stack (see PosixLayer.h for its Linux forms).
#include "System/File/PosixLayer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "System/Buffers.h"
#include "System/ErrorState.h"
#include "System/File/Beneath.h"
#include "System/File/FileStack.h"
#include "System/File/NoFollowRoots.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/Mutex.h"
#include "System/String.h"

namespace Tarvolin::File {

namespace {

// Error codes of this layer (the per-thread error state).
constexpr uint32_t kCodeNotFound = 2;
constexpr uint32_t kCodeCannotOpen = 4;
constexpr uint32_t kCodeWroteNothing = 6;
constexpr uint32_t kCodeEndOfFile = 7;
constexpr uint32_t kCodeFailed = 8;
constexpr uint32_t kCodeUnsupported = 9;
constexpr uint32_t kCodeSystemBase = 100;

// Category of the texts of the core's file layers.
constexpr uint32_t kTextCategory = 1;

// Largest chunk Copy moves at once, through a single buffer.
constexpr uint64_t kCopyChunk = 10u * 1024u * 1024u;

// Permissions of new files and folders, each reduced by the umask.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kFolderMode = 0777;

// Seconds between 1970-01-01 and 2000-01-01, the epoch of Timestamp.
constexpr int64_t kEpochOffsetSeconds = 946684800;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

bool Fail(uint32_t code = kCodeFailed)
{
    ErrorState::SetCode(code);
    return false;
}

// Records code and "format" filled with the one text argument.
void RecordText(uint32_t code, const char* format, const char* argument)
{
    const size_t length = String::Length(format) + String::Length(argument) + 1;
    InlineBuffer<char, 1100> text;
    text.Allocate(static_cast<uint32_t>(length));
    String::Format(text.data, text.count, format, argument != nullptr ? argument : "");
    ErrorState::SetCode(code);
    ErrorState::AddText(code, text.data, kTextCategory);
}

// A path with every '\' turned into '/', sized to the path: never cut.
class UnixPath {
public:
    bool Set(const char* path)
    {
        if (path == nullptr)
            return false;
        const size_t length = String::Length(path);
        if (length >= INT32_MAX)
            return false;
        m_text.Allocate(static_cast<uint32_t>(length + 1));
        String::MakeUnixPath(path, m_text.data, static_cast<int32_t>(m_text.count));
        return true;
    }
    const char* c_str() const { return m_text.data; }
    char* data() { return m_text.data; }

private:
    InlineBuffer<char, 300> m_text;
};

PosixFileRecord* Record(FileHandle handle)
{
    return reinterpret_cast<PosixFileRecord*>(handle);
}

int64_t ToTimestamp(int64_t unixSeconds)
{
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    if (__builtin_sub_overflow(unixSeconds, kEpochOffsetSeconds, &seconds) ||
        __builtin_mul_overflow(seconds, kNanosecondsPerSecond, &nanoseconds))
        return unixSeconds < 0 ? INT64_MIN : INT64_MAX;
    return nanoseconds;
}

// Not narrowed to the signed 32-bit range: time_t is 64 bits here, and a
// time past 2038 is set as given rather than pinned to the last 32-bit second.
int64_t ToUnixSeconds(int64_t timestamp)
{
    // Towards zero, as the division of the timestamp plus the offset.
    const int64_t offset = kEpochOffsetSeconds * kNanosecondsPerSecond;
    int64_t shifted = 0;
    if (__builtin_add_overflow(timestamp, offset, &shifted))
        return timestamp / kNanosecondsPerSecond + kEpochOffsetSeconds;
    return shifted / kNanosecondsPerSecond;
}

// The cached information of an open file is shared by every thread that
// uses the handle: it is refreshed, marked stale and copied out under this
// lock, and never handed out by address.
Mutex& InfoLock()
{
    static Mutex lock;
    return lock;
}

void MarkInfoStale(PosixFileRecord* record)
{
    Mutex::ScopedLock hold(InfoLock());
    record->infoValid = 0;
}

bool SizeIsKept(const PosixFileRecord* record)
{
    return record->upperRecord != nullptr && *static_cast<const uint32_t*>(record->upperRecord) != 0;
}

void RefreshFromStat(PosixFileRecord* record, const struct stat& st)
{
    if (!SizeIsKept(record))
        record->info.size = static_cast<uint64_t>(st.st_size);
    record->info.creationTime = ToTimestamp(st.st_mtim.tv_sec);
    record->info.modificationTime = record->info.creationTime;
    record->info.kind = S_ISDIR(st.st_mode) ? folder : file;
    record->info.regular = S_ISREG(st.st_mode) ? 1 : 0;
    record->infoValid = 1;
}

bool Refresh(PosixFileRecord* record)
{
    struct stat st;
    if (fstat(record->fd, &st) != 0) {
        record->info.kind = missing;
        return false;
    }
    RefreshFromStat(record, st);
    return true;
}

void InfoFromStat(FileInfo* info, const struct stat& st)
{
    info->name = nullptr;
    info->size = static_cast<uint64_t>(st.st_size);
    const bool isFolder = S_ISDIR(st.st_mode);
    info->attributes = isFolder ? kAttributeFolder : kAttributeFile;
    info->creationTime = ToTimestamp(st.st_mtim.tv_sec);
    info->modificationTime = info->creationTime;
    info->kind = isFolder ? folder : file;
    info->regular = S_ISREG(st.st_mode) ? 1 : 0;
}

// Kind of the object at path, asked through the top of the stack.
uint32_t ExistsThroughTop(const char* path)
{
    FileStackRequest request;
    request.op = FileStackOp::Exists;
    request.path = path;
    request.info = &request.infoBuffer;
    if (!SendToTop(&request) || request.info == nullptr)
        return missing;
    return request.info->kind;
}

FileHandle OpenThroughTop(const char* path, uint32_t mode)
{
    FileStackRequest request;
    request.op = FileStackOp::Open;
    request.path = path;
    request.mode = mode;
    return SendToTop(&request) ? request.handle : nullptr;
}

void CloseThroughTop(FileHandle handle)
{
    FileStackRequest request;
    request.op = FileStackOp::Close;
    request.handle = handle;
    SendToTop(&request);
}

bool PathOpThroughTop(uint32_t op, const char* path)
{
    FileStackRequest request;
    request.op = op;
    request.path = path;
    return SendToTop(&request);
}

// ---- write locks ----------------------------------------------------------

bool TakeWriteLock(int fd)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;   // to the end, however the file grows
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EACCES || errno == EAGAIN)
            return false;   // another holds a lock
        // No record locks on this file system: a whole-file flock instead.
        return flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    // Linux keeps record locks and flocks apart, so a writer holding a
    // flock would not stop the record lock. The flock is taken as well; only a flock held by another refuses
    // the open, a file system without flock keeps the record lock alone.
    // Both belong to this open file description and go with its last close.
    return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// The write locks this process holds. The lock is the process's: a second
// open of a file this process holds locked for writing is granted without a
// lock of its own, while other processes stay refused. The lock itself is
// an open-file-description lock taken on the first descriptor, kept alive
// by a duplicate of that descriptor (which shares its description), so it
// lasts until the last descriptor of this process that was granted it is
// closed, whichever closes first, and closing an unrelated descriptor of
// the file never drops it.
class WriteLockTable {
public:
    // Grants fd the write lock of its file: the one this process holds, or
    // a new one. False when another holds it or it cannot be kept.
    bool Grant(int fd)
    {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return false;
        Mutex::ScopedLock guard(m_lock);
        for (Held& held : m_held) {
            if (held.device == st.st_dev && held.inode == st.st_ino) {
                held.descriptors.push_back(fd);
                return true;
            }
        }
        if (!TakeWriteLock(fd))
            return false;
        const int keeper = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (keeper < 0) {
            // Without a keeper the lock would go with this descriptor while
            // later grants still counted on it.
            flock(fd, LOCK_UN);
            struct flock unlock{};
            unlock.l_type = F_UNLCK;
            unlock.l_whence = SEEK_SET;
            fcntl(fd, F_OFD_SETLK, &unlock);
            return false;
        }
        m_held.push_back(Held{st.st_dev, st.st_ino, keeper, {fd}});
        return true;
    }

    // Called before fd is closed: drops its grant, and the lock with the
    // last one.
    void Forget(int fd)
    {
        Mutex::ScopedLock guard(m_lock);
        for (size_t i = 0; i < m_held.size(); ++i) {
            StdVector<int>& descriptors = m_held[i].descriptors;
            for (size_t j = 0; j < descriptors.size(); ++j) {
                if (descriptors[j] != fd)
                    continue;
                descriptors.erase(descriptors.begin() + static_cast<std::ptrdiff_t>(j));
                if (descriptors.empty()) {
                    close(m_held[i].keeper);
                    m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
                }
                return;
            }
        }
    }

private:
    struct Held {
        dev_t device;
        ino_t inode;
        int keeper;                    // duplicate that keeps the lock alive
        StdVector<int> descriptors;    // this process's descriptors granted it
    };
    Mutex m_lock;
    StdVector<Held> m_held;
};

// Made once and never destroyed: opens and closes may still run while the
// process exits.
WriteLockTable& WriteLocks()
{
    alignas(WriteLockTable) static unsigned char storage[sizeof(WriteLockTable)];
    static WriteLockTable* table = new (storage) WriteLockTable();
    return *table;
}

// ---- operations ------------------------------------------------------------

bool OpSetWorkingDirectory(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (!path.Set(request->path))
        return Fail();
    if (chdir(path.c_str()) != 0)
        return Fail();
    return true;
}

bool OpClose(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return true;
    // A descriptor granted the write lock gives its grant back before it
    // goes, while its number cannot yet be reused.
    WriteLocks().Forget(record->fd);
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    close(record->fd);
    record->fd = -1;
    // A record handed in by a layer above (upperRecord set) is its owner's
    // to free; the records made here are freed here.
    if (record->upperRecord == nullptr)
        Memory::Free(record);
    return true;
}

bool OpReserved(FileStackLayer*, FileStackRequest*)
{
    return Fail(kCodeUnsupported);
}

bool OpGetWorkingDirectory(FileStackLayer*, FileStackRequest* request)
{
    if (request->textBuffer == nullptr || request->textSize <= 0)
        return Fail();
    request->textBuffer[0] = '\0';
    if (getcwd(request->textBuffer, static_cast<size_t>(request->textSize)) == nullptr) {
        request->textBuffer[0] = '\0';
        return Fail();
    }
    return true;
}

// Type of a listing entry; asks lstat when the file system does not say.
unsigned char EntryType(const char* folderPath, const dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    StdString full(folderPath);
    full += '/';
    full += entry->d_name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
        return DT_UNKNOWN;
    if (S_ISREG(st.st_mode))
        return DT_REG;
    if (S_ISDIR(st.st_mode))
        return DT_DIR;
    if (S_ISLNK(st.st_mode))
        return DT_LNK;
    return DT_UNKNOWN;
}

bool OpEnumerate(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (!path.Set(request->path) || request->callback == nullptr)
        return Fail();
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        Debug::Printf(Debug::Output, "failed to open %s\n", path.c_str());
        return Fail();
    }
    const bool noFollowLinks = request->mode != 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                // The listing broke off: it must not pass for a complete one.
                closedir(dir);
                return Fail();
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        bool isFolder = false;
        switch (EntryType(path.c_str(), entry)) {
        case DT_REG:
            isFolder = false;
            break;
        case DT_DIR:
            isFolder = true;
            break;
        case DT_LNK: {
            if (noFollowLinks) {
                isFolder = false;
                break;
            }
            StdString full(path.c_str());
            full += '/';
            full += name;
            char* resolved = realpath(full.c_str(), nullptr);
            if (resolved == nullptr)
                continue;
            const uint32_t kind = ExistsThroughTop(resolved);
            free(resolved);
            if (kind == file)
                isFolder = false;
            else if (kind == folder)
                isFolder = true;
            else
                continue;
            break;
        }
        default:
            continue;
        }
        const EnumerationEntry item{path.c_str(), name, request->userData, isFolder};
        if (!request->callback(&item)) {
            closedir(dir);
            return false;
        }
    }
    closedir(dir);
    return true;
}

bool OpExists(FileStackLayer*, FileStackRequest* request)
{
    uint32_t kind = missing;
    UnixPath path;
    struct stat st;
    if (path.Set(request->path) && stat(path.c_str(), &st) == 0)
        kind = S_ISDIR(st.st_mode) ? folder : file;
    if (request->info != nullptr)
        request->info->kind = kind;
    return true;
}

bool OpFlush(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return false;
    // The full-sync control of the original platform is fsync here.
    return fsync(record->fd) == 0;
}

bool OpGetFileInfo(FileStackLayer*, FileStackRequest* request)
{
    if (request->path != nullptr) {
        UnixPath path;
        struct stat st;
        if (!path.Set(request->path) || stat(path.c_str(), &st) != 0) {
            if (request->info != nullptr)
                request->info->kind = missing;
            return Fail();
        }
        if (request->info == nullptr)
            return Fail();
        InfoFromStat(request->info, st);
        return true;
    }
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    Mutex::ScopedLock hold(InfoLock());
    if (!record->infoValid)
        Refresh(record);
    if (record->info.name == nullptr)
        record->info.name = record->name;
    request->infoBuffer = record->info;
    request->info = &request->infoBuffer;
    if (!record->infoValid)
        return Fail();
    return true;
}

bool OpGetFreeSpace(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (request->path == nullptr || request->path[0] == '\0' || !path.Set(request->path))
        return Fail();
    char* text = path.data();
    for (;;) {
        struct statvfs vfs;
        if (statvfs(text, &vfs) == 0) {
            request->offset = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
            return true;
        }
        char* last = std::strrchr(text, '/');
        if (last == nullptr)
            return Fail();
        *last = '\0';
    }
}

bool OpTell(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    const off_t position = lseek(record->fd, 0, SEEK_CUR);
    if (position < 0)
        return Fail();
    request->offset = static_cast<uint64_t>(position);
    return true;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool OpGetRootLength(FileStackLayer*, FileStackRequest* request)
{
    const char* path = request->path;
    uint64_t length = 0;
    if (path != nullptr && IsSeparator(path[0])) {
        length = 1;
        if (String::EqualNoCaseN(path + 1, "Volumes", 7) && IsSeparator(path[8])) {
            const char* p = path + 9;
            while (*p != '\0' && !IsSeparator(*p))
                ++p;
            length = (*p != '\0') ? static_cast<uint64_t>(p - path + 1) : String::Length(path);
        }
    }
    request->offset = length;
    return true;
}

bool OpIsAbsolute(FileStackLayer*, FileStackRequest* request)
{
    return request->path != nullptr && IsSeparator(request->path[0]);
}

bool OpIsInUse(FileStackLayer*, FileStackRequest* request)
{
    if (request->path == nullptr || ExistsThroughTop(request->path) != file)
        return false;
    FileHandle handle = OpenThroughTop(request->path, kOpenMustExist | kOpenShared | kOpenWrite);
    if (handle == nullptr)
        return true;
    CloseThroughTop(handle);
    return false;
}

// Normalises an absolute slash path in place: "/./" and "//" collapse and
// "x/../" goes, walking from the character after the first one.
void Normalise(StdString& s)
{
    if (s.empty())
        return;
    size_t prev = 0;
    size_t cur = 1;
    for (;;) {
        const size_t sep = s.find('/', cur);
        if (sep == StdString::npos)
            break;
        if (s.compare(sep + 1, 3, "../") == 0) {
            s.erase(cur, sep + 4 - cur);
        } else if (s.compare(sep + 1, 2, "./") == 0) {
            s.erase(sep + 1, 2);
        } else if (sep == cur && prev > 0) {
            s.erase(sep, 1);
        } else {
            prev = sep;
            cur = sep + 1;
        }
    }
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "/.") == 0)
        s.pop_back();
}

void ResolveLinks(StdString& s)
{
    StdString out;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t next = s.find('/', pos);
        const size_t end = next == StdString::npos ? s.size() : next + 1;
        out.append(s, pos, end - pos);
        pos = end;
        if (char* resolved = realpath(out.c_str(), nullptr)) {
            out = resolved;
            free(resolved);
            if (s[end - 1] == '/' && (out.empty() || out.back() != '/'))
                out += '/';
        }
    }
    s = out;
}

bool OpMakeAbsolutePath(FileStackLayer*, FileStackRequest* request)
{
    if (request->path == nullptr || request->textBuffer == nullptr || request->textSize <= 0)
        return Fail();
    StdString text;
    FileStackRequest absolute;
    absolute.op = FileStackOp::IsAbsolute;
    absolute.path = request->path;
    if (!SendToTop(&absolute)) {
        // A working directory that cannot be had fails the call rather
        // than turning the relative path into one under "/".
        InlineBuffer<char, 1024> cwd;
        cwd.Allocate(PATH_MAX + 1);
        FileStackRequest working;
        working.op = FileStackOp::GetWorkingDirectory;
        working.textBuffer = cwd.data;
        working.textSize = static_cast<int32_t>(cwd.count);
        if (!SendToTop(&working))
            return Fail();
        text = cwd.data;
        if (text.empty() || text.back() != '/')
            text += '/';
    }
    text += request->path;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    Normalise(text);
    if (request->resolveLinks)
        ResolveLinks(text);
    if (text.size() + 1 > static_cast<size_t>(request->textSize)) {
        // Never cut a path short: a result that does not fit fails.
        request->textBuffer[0] = '\0';
        return Fail();
    }
    std::memcpy(request->textBuffer, text.c_str(), text.size() + 1);
    return !text.empty();
}

// ---- paths beneath the no-link roots ------------------------------------------

// A path as the mutating operations act on it: beneath a no-link root
// (File.h's AddNoFollowRoot) through the primitives of Beneath.h, relative
// to folder descriptors with no link followed; elsewhere by path, as the
// layer always has.
class Spot {
public:
    explicit Spot(const char* unixPath) : m_path(unixPath) { m_beneath = NoFollow::Find(unixPath, &m_place); }

    bool IsBeneath() const { return m_beneath; }
    const char* Path() const { return m_path; }
    Beneath::Folder Folder() const { return m_place.Folder(); }
    const char* Relative() const { return m_place.Relative(); }
    // The path as the primitives name it.
    StdString Shown() const
    {
        StdString shown(m_place.root->open.Path());
        if (shown != "/")
            shown += '/';
        shown += m_place.relative;
        return shown;
    }

    // A path beneath a root that holds ".." is refused: true (with the
    // text recorded) when this one is.
    bool LeavesItsFolder(const char* step) const
    {
        if (!m_beneath)
            return false;
        const StdString& relative = m_place.relative;
        for (size_t at = 0; at < relative.size();) {
            size_t end = relative.find('/', at);
            if (end == StdString::npos)
                end = relative.size();
            if (end - at == 2 && relative[at] == '.' && relative[at + 1] == '.') {
                StdString text("Posix ");
                text += step;
                text += " - Path leaves its folder - %s";
                RecordText(kCodeFailed, text.c_str(), m_path);
                return true;
            }
            at = end + 1;
        }
        return false;
    }

    // The object itself (lstat).
    bool Lstat(struct stat* st) const
    {
        if (!m_beneath)
            return lstat(m_path, st) == 0;
        Beneath::Probe probe;
        if (!Beneath::ProbeName(Folder(), Relative(), &probe))
            return false;
        if (probe.kind == Beneath::Kind::Missing) {
            errno = ENOENT;
            return false;
        }
        *st = {};
        st->st_mode = probe.mode;
        st->st_size = static_cast<off_t>(probe.size);
        st->st_dev = static_cast<dev_t>(probe.device);
        st->st_ino = static_cast<ino_t>(probe.inode);
        st->st_atim = {static_cast<time_t>(probe.accessSeconds), static_cast<long>(probe.accessNanoseconds)};
        st->st_mtim = {static_cast<time_t>(probe.modificationSeconds),
                       static_cast<long>(probe.modificationNanoseconds)};
        return true;
    }

    // Whether something (also a dangling link) is there.
    bool Occupied() const
    {
        struct stat st;
        return Lstat(&st);
    }

    DIR* OpenListing() const
    {
        if (!m_beneath)
            return opendir(m_path);
        const int fd = Beneath::Open(Folder(), Relative(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return nullptr;
        DIR* dir = fdopendir(fd);
        if (dir == nullptr)
            close(fd);
        return dir;
    }

    bool MakeFolder(mode_t mode) const
    {
        return m_beneath ? Beneath::MakeFolder(Folder(), Relative(), mode) : mkdir(m_path, mode) == 0;
    }

    bool MakeLink(const char* target) const
    {
        return m_beneath ? Beneath::MakeLink(Folder(), Relative(), target) : symlink(target, m_path) == 0;
    }

    // The link's text into target.
    bool ReadLink(StdString* target, size_t size) const
    {
        target->resize(size + 1);
        ssize_t length;
        if (m_beneath) {
            length = Beneath::ReadLink(Folder(), Relative(), target->data(), target->size());
        } else {
            length = readlink(m_path, target->data(), target->size());
            if (length >= 0 && static_cast<size_t>(length) >= target->size())
                length = -1;
        }
        if (length < 0)
            return false;
        target->resize(static_cast<size_t>(length));
        return true;
    }

    // Gives a copy the permissions and times of its source, as a rename
    // would have kept them.
    void KeepAttributes(const struct stat& source) const
    {
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (m_beneath) {
            Beneath::SetPermissions(Folder(), Relative(), source.st_mode & 07777);
            Beneath::SetTimes(Folder(), Relative(), times);
            return;
        }
        chmod(m_path, source.st_mode & 07777);
        utimensat(AT_FDCWD, m_path, times, 0);
    }

private:
    const char* m_path;
    bool m_beneath = false;
    NoFollow::Place m_place;
};

// After a failed primitive: a refused link has its code and text recorded
// already; any other failure gets the layer's code.
bool FailUnlessRefused(uint32_t code = kCodeFailed)
{
    return errno == ELOOP ? false : Fail(code);
}

// Makes one folder beneath a root: a folder found there (no link followed)
// counts as made, another made it meanwhile too; a link is refused.
bool MakeFolderBeneath(const Spot& spot)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        Beneath::Probe probe;
        if (!Beneath::ProbeName(spot.Folder(), spot.Relative(), &probe))
            return false;
        switch (probe.kind) {
        case Beneath::Kind::Folder:
            return true;
        case Beneath::Kind::Link:
            Beneath::RefuseLink("Create folder", spot.Shown().c_str());
            return false;
        case Beneath::Kind::Missing:
            break;
        default:
            errno = EEXIST;
            return false;
        }
        if (Beneath::MakeFolder(spot.Folder(), spot.Relative(), kFolderMode))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool OpCreateDirectoryEx(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (!path.Set(request->path))
        return Fail();
    if (!request->recursive) {
        const Spot spot(path.c_str());
        if (spot.IsBeneath())
            return !spot.LeavesItsFolder("Create folder") && MakeFolderBeneath(spot);
        if (ExistsThroughTop(path.c_str()) == folder)
            return true;
        return mkdir(path.c_str(), kFolderMode) == 0;
    }
    const char* text = path.c_str();
    const size_t length = String::Length(text);
    StdString prefix;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '/' && i + 1 != length)
            continue;
        prefix.assign(text, i + 1);
        const Spot spot(prefix.c_str());
        if (spot.IsBeneath()) {
            if (spot.LeavesItsFolder("Create folder"))
                return false;
            if (!MakeFolderBeneath(spot))
                return FailUnlessRefused();
            continue;
        }
        if (ExistsThroughTop(prefix.c_str()) == folder)
            continue;
        if (mkdir(prefix.c_str(), kFolderMode) != 0) {
            // Another thread or process may have made it meanwhile.
            if (errno == EEXIST && ExistsThroughTop(prefix.c_str()) == folder)
                continue;
            return Fail();
        }
    }
    return length > 0;
}

// rename that never replaces an existing target. *noLinks tells a file
// system that can neither refuse to replace nor link (the file is left).
bool RenameNoReplace(const char* from, const char* to, int* error, bool* noLinks)
{
    *noLinks = false;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    *error = errno;
    if (*error != EINVAL && *error != ENOSYS && *error != ENOTSUP)
        return false;
    // The file system cannot refuse to replace. A file moves by link and
    // unlink, which fail on an existing target. A folder first claims the
    // target with an empty folder of its own (mkdir fails on anything
    // there); rename then replaces only that placeholder, so nothing made
    // by another in the meantime is ever replaced.
    struct stat st;
    if (lstat(from, &st) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (link(from, to) != 0) {
            *error = errno;
            *noLinks = *error == EPERM || *error == EOPNOTSUPP || *error == ENOSYS;
            return false;
        }
        unlink(from);
        return true;
    }
    if (mkdir(to, 0700) != 0) {
        *error = errno;
        return false;
    }
    if (rename(from, to) == 0)
        return true;
    *error = errno;
    rmdir(to);
    return false;
}

// One side of a rename that involves a root: the root's folder and the path
// beneath it, or, for a path outside the roots, its folder opened by path
// (links followed, as before) and its name.
struct RenameSide {
    Beneath::Folder folder;
    StdString relative;
    Beneath::Root parent; // the folder of a path outside the roots
};

bool PrepareSide(const Spot& spot, RenameSide* side)
{
    if (spot.IsBeneath()) {
        side->folder = spot.Folder();
        side->relative = spot.Relative();
        return true;
    }
    StdString path(spot.Path());
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const StdString folderPath = slash == StdString::npos ? StdString(".") : slash == 0 ? StdString("/")
                                                                                        : path.substr(0, slash);
    side->relative = slash == StdString::npos ? path : path.substr(slash + 1);
    if (!side->parent.Open(folderPath.c_str()))
        return false;
    side->folder = side->parent.AsFolder();
    return true;
}

// The rename of Move; *error is the errno of a failure.
bool RenameSpots(const Spot& from, const Spot& to, int* error)
{
    // Paths outside the roots are renamed by path; where the file system can
    // neither refuse to replace nor link, their folders are opened (links on
    // the way followed, as by path) for the rename onto a free name.
    if (!from.IsBeneath() && !to.IsBeneath()) {
        bool noLinks = false;
        if (RenameNoReplace(from.Path(), to.Path(), error, &noLinks))
            return true;
        if (!noLinks)
            return false;
    }
    RenameSide source, target;
    if (PrepareSide(from, &source) && PrepareSide(to, &target) &&
        Beneath::Rename(source.folder, source.relative.c_str(), target.folder, target.relative.c_str()))
        return true;
    *error = errno;
    return false;
}

bool CopyThroughTop(const char* from, const char* to)
{
    FileStackRequest request;
    request.op = FileStackOp::Copy;
    request.path = from;
    request.secondPath = to;
    request.overwrite = 0;
    return SendToTop(&request);
}

// The names in a listing, without "." and "..": false when it broke off.
bool ListNames(DIR* dir, StdVector<StdString>* names)
{
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            return errno == 0;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
}

StdString Child(const char* folder, const StdString& name)
{
    StdString child(folder);
    child += '/';
    child += name;
    return child;
}

// Removes a tree the move made at the destination, after a failure.
void RemoveTree(const char* path)
{
    const Spot spot(path);
    struct stat st;
    if (!spot.Lstat(&st))
        return;
    if (!S_ISDIR(st.st_mode)) {
        PathOpThroughTop(FileStackOp::Delete, path);
        return;
    }
    if (DIR* dir = spot.OpenListing()) {
        StdVector<StdString> names;
        ListNames(dir, &names);
        closedir(dir);
        for (const StdString& name : names)
            RemoveTree(Child(path, name).c_str());
    }
    PathOpThroughTop(FileStackOp::RemoveDirectory, path);
}

// Copies the tree at from to the new path to, every file through the top of
// the stack. *made turns true once the copy has made to itself; only then
// is what is at to the caller's to remove on failure (something that appeared
// there meanwhile is another's).
bool CopyTree(const char* fromPath, const char* toPath, bool* made)
{
    *made = false;
    const Spot from(fromPath), to(toPath);
    struct stat st;
    if (!from.Lstat(&st))
        return false;
    if (S_ISREG(st.st_mode)) {
        // Copy opens its destination exclusively and removes only what it
        // wrote itself.
        if (!CopyThroughTop(fromPath, toPath))
            return false;
        *made = true;
        to.KeepAttributes(st);
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        StdString target;
        if (!from.ReadLink(&target, static_cast<size_t>(st.st_size)) || !to.MakeLink(target.c_str()))
            return false;
        *made = true;
        return true;
    }
    if (!S_ISDIR(st.st_mode))
        return false;   // devices, pipes and sockets are not moved across file systems
    if (!to.MakeFolder(kFolderMode))
        return false;
    *made = true;
    DIR* dir = from.OpenListing();
    if (dir == nullptr)
        return false;
    StdVector<StdString> names;
    const bool listed = ListNames(dir, &names);
    closedir(dir);
    if (!listed)
        return false;
    for (const StdString& name : names) {
        bool childMade = false;
        if (!CopyTree(Child(fromPath, name).c_str(), Child(toPath, name).c_str(), &childMade))
            return false;
    }
    to.KeepAttributes(st);
    return true;
}

bool OpMove(FileStackLayer*, FileStackRequest* request)
{
    UnixPath from, to;
    if (!from.Set(request->path) || !to.Set(request->secondPath))
        return Fail();
    const Spot source(from.c_str()), target(to.c_str());
    if (source.LeavesItsFolder("Move") || target.LeavesItsFolder("Move"))
        return false;
    // The rename refuses a taken target itself. Across file systems it
    // fails before it looks at the target, so the copy below looks first.
    int error = 0;
    if (RenameSpots(source, target, &error))
        return true;
    if (error == ELOOP && (source.IsBeneath() || target.IsBeneath()))
        return false;   // a link refused: its code and text are recorded
    if (error != EXDEV)
        return Fail();
    if ((request->mode & kMoveWithoutCopy) != 0) {
        RecordText(kCodeNotOneFileSystem, "Posix Move - Not on one file system - %s", from.c_str());
        return false;
    }
    if (target.Occupied())
        return Fail();
    struct stat st;
    if (!source.Lstat(&st))
        return FailUnlessRefused();
    if (S_ISREG(st.st_mode)) {
        // Copy removes a partly written destination itself.
        if (!CopyThroughTop(from.c_str(), to.c_str()))
            return false;
        target.KeepAttributes(st);
        PathOpThroughTop(FileStackOp::Delete, from.c_str());
        return true;
    }
    bool made = false;
    if (!CopyTree(from.c_str(), to.c_str(), &made)) {
        const uint32_t code = ErrorState::GetCode();
        if (made)
            RemoveTree(to.c_str());
        return Fail(code != 0 ? code : kCodeFailed);
    }
    RemoveTree(from.c_str());
    return true;
}

bool OpCopy(FileStackLayer*, FileStackRequest* request)
{
    UnixPath from, to;
    if (!from.Set(request->path) || !to.Set(request->secondPath))
        return Fail();
    // A refused link keeps its own code (its text names it).
    const auto failedOpen = [](uint32_t code) {
        return ErrorState::GetCode() == Beneath::kCodeLinkRefused ? false : Fail(code);
    };
    FileHandle source = OpenThroughTop(from.c_str(), kOpenMustExist | kOpenRead);
    if (source == nullptr)
        return failedOpen(kCodeNotFound);
    // The destination may be the source under another name (the same path
    // spelled otherwise, a hard link): opening it for truncation would cut
    // the bytes about to be read and the failure would then delete the
    // file. Such a destination cannot be opened for the copy.
    if (request->overwrite) {
        struct stat sourceStat, destinationStat;
        if (fstat(Record(source)->fd, &sourceStat) == 0 && stat(to.c_str(), &destinationStat) == 0 &&
            sourceStat.st_dev == destinationStat.st_dev && sourceStat.st_ino == destinationStat.st_ino) {
            CloseThroughTop(source);
            return Fail(kCodeCannotOpen);
        }
    }
    const uint32_t destinationMode =
        (request->overwrite ? kOpenCreateTruncate : (kOpenCreateTruncate | kOpenExclusive)) | kOpenWrite;
    FileHandle destination = OpenThroughTop(to.c_str(), destinationMode);
    if (destination == nullptr) {
        CloseThroughTop(source);
        return failedOpen(kCodeCannotOpen);
    }
    const uint64_t size = PeekFileInfo(source)->size;
    const uint64_t chunk = size < kCopyChunk ? size : kCopyChunk;
    bool ok = true;
    if (size != kUnknownFileInfo.size && chunk > 0) {
        void* buffer = Memory::Allocate(static_cast<size_t>(chunk));
        for (uint64_t offset = 0; offset < size;) {
            const uint64_t remaining = size - offset;
            FileStackRequest read;
            read.op = FileStackOp::ReadAt;
            read.handle = source;
            read.buffer = buffer;
            read.offset = offset;
            read.count = static_cast<uint32_t>(remaining < chunk ? remaining : chunk);
            if (!SendToTop(&read) || read.count == 0) {
                // A source that ends early (it shrank meanwhile) fails the
                // copy instead of spinning on empty reads.
                ok = false;
                break;
            }
            FileStackRequest write;
            write.op = FileStackOp::WriteAt;
            write.handle = destination;
            write.buffer = buffer;
            write.offset = offset;
            write.count = read.count;
            if (!SendToTop(&write) || write.count == 0) {
                ok = false;
                break;
            }
            offset += write.count;
        }
        Memory::Free(buffer);
    } else if (size == kUnknownFileInfo.size) {
        ok = false;
    }
    CloseThroughTop(source);
    CloseThroughTop(destination);
    if (!ok) {
        PathOpThroughTop(FileStackOp::Delete, to.c_str());
        return false;
    }
    return true;
}

bool OpOpen(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (!path.Set(request->path))
        return Fail();
    const uint32_t mode = request->mode;
    if ((mode & (kOpenRead | kOpenWrite)) == 0) {
        RecordText(kCodeFailed, "Posix Open - Bad file mode - %s", path.c_str());
        return false;
    }
    const bool wantLock = s_writeLockEnabled.load(std::memory_order_relaxed) &&
                          (mode & kOpenWrite) && !(mode & kOpenNoLock);
    // Opened without blocking, so that a named pipe (or a device) never
    // stops the open waiting for a peer; the flag is cleared again once the
    // object is known.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if ((mode & kOpenRead) && (mode & kOpenWrite))
        flags |= O_RDWR;
    else if (mode & kOpenWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (mode & kOpenTruncate)
        flags |= O_TRUNC;
    if (!(mode & kOpenMustExist))
        flags |= O_CREAT;
    if (mode & kOpenExclusive)
        flags |= O_EXCL;
    if (mode & kOpenCreateTruncate)
        flags |= O_CREAT | O_TRUNC;
    // A file that another holds locked must not be cut by the open that
    // the lock then refuses: with a lock to take, the truncation waits
    // until the lock is ours.
    const bool truncateAfterLock = wantLock && (flags & O_TRUNC) != 0;
    if (truncateAfterLock)
        flags &= ~O_TRUNC;

    // Beneath a no-link root the open goes relative to folder descriptors
    // and refuses a link at any component.
    const Spot spot(path.c_str());
    if (spot.LeavesItsFolder("Open"))
        return false;
    int fd;
    if (spot.IsBeneath()) {
        fd = Beneath::Open(spot.Folder(), spot.Relative(), flags, kFileMode);
        if (fd < 0 && errno == ELOOP)
            return false;   // the refused link is named in the error state
    } else {
        do
            fd = open(path.c_str(), flags, kFileMode);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        RecordText(kCodeCannotOpen, "Posix Open - %s", path.c_str());
        return false;
    }
    if (wantLock && !WriteLocks().Grant(fd)) {
        ErrorState::SetCode(kCodeCannotOpen);
        ErrorState::AddText(kCodeCannotOpen, "Posix Open", kTextCategory);
        close(fd);
        return false;
    }
    if (truncateAfterLock) {
        struct stat before;
        // As O_TRUNC, this cuts regular files only (a folder is left to the
        // check below, which names it).
        if (fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && ftruncate(fd, 0) != 0) {
            RecordText(kCodeCannotOpen, "Posix Open - %s", path.c_str());
            WriteLocks().Forget(fd);
            close(fd);
            return false;
        }
    }
    if (mode & kOpenAtEnd)
        lseek(fd, 0, SEEK_END);
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        RecordText(kCodeNotFound, "Posix Read - File not found - %s", path.c_str());
        if (wantLock)
            WriteLocks().Forget(fd);
        close(fd);
        return false;
    }
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags >= 0)
        fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
    // The no-cache control of the original platform is an advice here:
    // O_DIRECT is refused by some file systems (tmpfs) and needs aligned
    // buffers.
    if (mode & kOpenNoCache)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (mode & kOpenDeleteOnOpen) {
        if (spot.IsBeneath())
            Beneath::Remove(spot.Folder(), spot.Relative(), false);
        else
            unlink(path.c_str());
    }

    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr) {
        const size_t nameLength = String::Length(path.c_str());
        record = static_cast<PosixFileRecord*>(
            Memory::Allocate(sizeof(PosixFileRecord) + nameLength + 1, Memory::k_zeroFill));
        char* name = reinterpret_cast<char*>(record + 1);
        std::memcpy(name, path.c_str(), nameLength + 1);
        record->name = name;
    }
    Mutex::ScopedLock hold(InfoLock());
    record->fd = fd;
    record->infoValid = 0;
    record->info.name = record->name;
    RefreshFromStat(record, st);
    request->handle = reinterpret_cast<FileHandle>(record);
    return true;
}

// The read routine: offset kCurrentPosition reads at the current position.
bool ReadRoutine(PosixFileRecord* record, void* buffer, uint64_t offset, uint32_t* count)
{
    if (count == nullptr || *count == 0)
        return true;
    const bool positional = offset != kCurrentPosition;
    const uint32_t wanted = *count;
    uint32_t done = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < wanted) {
        const ssize_t n = positional
            ? pread(record->fd, bytes + done, wanted - done, static_cast<off_t>(offset))
            : read(record->fd, bytes + done, wanted - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RecordText(kCodeSystemBase + static_cast<uint32_t>(errno), "Posix Read - %s", record->name);
            *count = done;
            return false;
        }
        if (n == 0) {
            RecordText(kCodeEndOfFile, "Posix Read - End of File - %s", record->name);
            break;
        }
        done += static_cast<uint32_t>(n);
        if (positional)
            offset += static_cast<uint64_t>(n);
    }
    *count = done;
    return true;
}

bool WriteRoutine(PosixFileRecord* record, const void* buffer, uint64_t offset, uint32_t* count)
{
    if (count == nullptr || *count == 0)
        return true;
    MarkInfoStale(record);
    const bool positional = offset != kCurrentPosition;
    const uint32_t wanted = *count;
    uint32_t done = 0;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    while (done < wanted) {
        const ssize_t n = positional
            ? pwrite(record->fd, bytes + done, wanted - done, static_cast<off_t>(offset))
            : write(record->fd, bytes + done, wanted - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RecordText(kCodeSystemBase + static_cast<uint32_t>(errno), "Posix Write - %s", record->name);
            break;
        }
        if (n == 0) {
            RecordText(kCodeWroteNothing, "Posix Write - %s", record->name);
            break;
        }
        done += static_cast<uint32_t>(n);
        if (positional)
            offset += static_cast<uint64_t>(n);
    }
    *count = done;
    return done == wanted;
}

bool OpRead(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    return ReadRoutine(record, request->buffer, kCurrentPosition, &request->count);
}

bool OpReadAt(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    return ReadRoutine(record, request->buffer, request->offset, &request->count);
}

bool OpWrite(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    return WriteRoutine(record, request->buffer, kCurrentPosition, &request->count);
}

bool OpWriteAt(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    return WriteRoutine(record, request->buffer, request->offset, &request->count);
}

bool OpRemoveDirectory(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (!path.Set(request->path))
        return Fail();
    const Spot spot(path.c_str());
    if (spot.IsBeneath())
        return !spot.LeavesItsFolder("Remove") && Beneath::Remove(spot.Folder(), spot.Relative(), true);
    return rmdir(path.c_str()) == 0;
}

bool OpSetNoCache(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return false;
    FileStackRequest flush;
    flush.op = FileStackOp::Flush;
    flush.handle = request->handle;
    SendToTop(&flush);
    const int advice = (request->mode & kOpenNoCache) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(record->fd, 0, 0, advice) == 0;
}

bool OpSetEndOfFile(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    FileStackRequest seek;
    seek.op = FileStackOp::Seek;
    seek.handle = request->handle;
    seek.offset = request->offset;
    seek.whence = request->whence;
    if (!SendToTop(&seek))
        return false;
    FileStackRequest tell;
    tell.op = FileStackOp::Tell;
    tell.handle = request->handle;
    tell.whence = kSeekCurrent;
    if (!SendToTop(&tell))
        return false;
    request->offset = tell.offset;
    MarkInfoStale(record);
    if (ftruncate(record->fd, static_cast<off_t>(tell.offset)) != 0)
        return Fail();
    return true;
}

// The read-only attribute of the object at path: read-only takes every
// write permission away, otherwise the owner's is added. False when the
// change failed (its code recorded); *applied stays false when the object
// could not be looked at.
bool SetReadOnlyAttribute(const char* path, bool readOnly, bool* applied)
{
    *applied = false;
    auto permissionsFor = [readOnly](mode_t mode) {
        mode_t permissions = mode & 07777;
        if (readOnly)
            permissions &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else
            permissions |= S_IWUSR;
        return permissions;
    };
    // Beneath a no-link root the attribute goes to the object itself and a
    // link is refused.
    const Spot spot(path);
    if (spot.IsBeneath()) {
        if (spot.LeavesItsFolder("Set attributes"))
            return false;
        Beneath::Probe probe;
        if (!Beneath::ProbeName(spot.Folder(), spot.Relative(), &probe))
            return errno != ELOOP;
        if (probe.kind == Beneath::Kind::Link) {
            Beneath::RefuseLink("Set attributes", spot.Shown().c_str());
            return false;
        }
        if (probe.kind == Beneath::Kind::Missing)
            return true;
        if (!Beneath::SetPermissions(spot.Folder(), spot.Relative(), permissionsFor(probe.mode)))
            return FailUnlessRefused();
        *applied = true;
        return true;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return true;
    if (chmod(path, permissionsFor(st.st_mode)) != 0)
        return Fail();
    *applied = true;
    return true;
}

bool OpSetFileInfo(FileStackLayer*, FileStackRequest* request)
{
    const FileInfo* info = request->info;
    if (info == nullptr)
        return Fail();
    uint32_t mask = request->infoMask;
    if (mask & kSetInfoModificationTime) {
        PosixFileRecord* record = Record(request->handle);
        if (record == nullptr)
            return Fail();
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(ToUnixSeconds(info->modificationTime));
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(record->fd, times) != 0)
            return Fail();
        Mutex::ScopedLock hold(InfoLock());
        record->info.modificationTime = info->modificationTime;
        mask &= ~kSetInfoModificationTime;
    }
    if (mask & kSetInfoAttributes) {
        UnixPath path;
        bool applied = false;
        if (path.Set(request->path) &&
            !SetReadOnlyAttribute(path.c_str(), (info->attributes & kAttributeReadOnly) != 0, &applied))
            return false;
        if (applied)
            mask &= ~kSetInfoAttributes;
    }
    if (mask != 0)
        return Fail();
    return true;
}

bool OpSeek(FileStackLayer*, FileStackRequest* request)
{
    PosixFileRecord* record = Record(request->handle);
    if (record == nullptr)
        return Fail();
    const int whence = request->whence == kSeekBegin ? SEEK_SET
                     : request->whence == kSeekCurrent ? SEEK_CUR
                                                       : SEEK_END;
    if (lseek(record->fd, static_cast<off_t>(request->offset), whence) < 0)
        return Fail();
    return true;
}

bool OpDelete(FileStackLayer*, FileStackRequest* request)
{
    UnixPath path;
    if (!path.Set(request->path))
        return false;
    // Beneath a no-link root a link at the last component is the object
    // deleted; one on the way is refused.
    const Spot spot(path.c_str());
    if (spot.IsBeneath())
        return !spot.LeavesItsFolder("Remove") && Beneath::Remove(spot.Folder(), spot.Relative(), false);
    return unlink(path.c_str()) == 0;
}

bool OpShutdown(FileStackLayer*, FileStackRequest*)
{
    return true;
}

} // namespace

const FileStackLayer g_PosixLayerTable = {
    &g_PosixLayerTable,
    nullptr,
    {
        OpSetWorkingDirectory,  // 8
        OpClose,                // 12
        OpReserved,             // 16
        OpGetWorkingDirectory,  // 20
        OpEnumerate,            // 24
        OpExists,               // 28
        OpFlush,                // 32
        OpGetFileInfo,          // 36
        OpGetFreeSpace,         // 40
        OpTell,                 // 44
        OpGetRootLength,        // 48
        OpIsAbsolute,           // 52
        OpIsInUse,              // 56
        OpMakeAbsolutePath,     // 60
        OpCreateDirectoryEx,    // 64
        OpMove,                 // 68
        OpCopy,                 // 72
        OpOpen,                 // 76
        OpRead,                 // 80
        OpReadAt,               // 84
        OpRemoveDirectory,      // 88
        OpSetNoCache,           // 92
        OpSetEndOfFile,         // 96
        OpSetFileInfo,          // 100
        OpSeek,                 // 104
        OpDelete,               // 108
        OpWrite,                // 112
        OpWriteAt,              // 116
        OpShutdown,             // 120
    },
};

} // namespace Tarvolin::File
