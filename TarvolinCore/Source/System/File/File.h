// File API of the core: the shared file types and the front ends.
//
// Every file access of the system goes through these free functions. Each
// one packs its arguments into a FileStackRequest (FileStack.h) and hands it
// to the top layer of the file stack; the reason of a failure is recorded by
// the layer in the calling thread's error state (System/ErrorState.h).
// Paths are C strings and may use either separator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct timespec;

namespace Tarvolin::File {

struct FileStackLayer;

// Kind of an object on disk, as Exists and FileInfo::kind report it.
enum ObjectKind : uint32_t {
    missing = 0,
    file = 1,
    folder = 2,
};

// Bits of FileInfo::attributes.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeFile = 32;
constexpr uint32_t kAttributeFolder = 64;

// The file information record shared by the whole system. The three times
// are Tarvolin::Time::Timestamp values (signed 64-bit nanoseconds since
// 2000-01-01 UTC); no layer fills thirdTime with a time.
struct FileInfo {
    const char* name;          // null from a query by path; the name given at open by handle
    uint64_t size;             // bytes; all ones in the unknown record
    uint32_t attributes;       // kAttributeFile or kAttributeFolder, bit 0 read-only
    int64_t creationTime;
    int64_t modificationTime;
    int64_t thirdTime;
    uint32_t kind;             // ObjectKind
    uint8_t regular;           // true for a regular file
};

// The record that stands for "nothing known": every field zero, size all ones.
extern const FileInfo kUnknownFileInfo;

// Open mode: a bit set. At least one of kOpenRead and kOpenWrite is required.
using OpenMode = uint32_t;
constexpr OpenMode kOpenRead = 0x1;
constexpr OpenMode kOpenWrite = 0x2;
constexpr OpenMode kOpenNoLock = 0x4;           // take no write lock
constexpr OpenMode kOpenShared = 0x8;           // accepted, no effect in the POSIX layer
constexpr OpenMode kOpenNoCache = 0x40;         // uncached transfers
constexpr OpenMode kOpenDeleteOnOpen = 0x80;    // unlink right after opening
constexpr OpenMode kOpenTruncate = 0x100;       // truncate an existing file
constexpr OpenMode kOpenAtEnd = 0x200;          // position at the end after opening
constexpr OpenMode kOpenCreateTruncate = 0x400; // create when missing, truncate
constexpr OpenMode kOpenExclusive = 0x800;      // fail when the file exists
constexpr OpenMode kOpenMustExist = 0x1000;     // without it a missing file is created

// Opaque pointer to a layer's handle record; callers only pass it back.
struct OpaqueFileHandle;
using FileHandle = OpaqueFileHandle*;

// One entry of a folder listing. name is valid only during the callback.
struct EnumerationEntry {
    const char* folder;
    const char* name;
    void* userData;
    bool isFolder;
};

// Receives each entry of a listing; answering false stops the listing.
using EnumerateCallback = bool (*)(const EnumerationEntry* entry);

// Seek origins (FileStackRequest::whence).
constexpr uint32_t kSeekBegin = 0;
constexpr uint32_t kSeekCurrent = 1;
constexpr uint32_t kSeekEnd = 2;

// Offset value meaning "the current position" for ReadAt and WriteAt.
constexpr uint64_t kCurrentPosition = ~uint64_t(0);

// Process-wide write-lock switch, false at start. A layer above the POSIX
// layer turns it on around its own opens and restores the old value; while
// it is on, an open for writing without kOpenNoLock takes an exclusive lock.
// Atomic so that threads reading it while another flips it stay well-defined.
extern std::atomic<bool> s_writeLockEnabled;

// Front ends. Each answers false (0, or the unknown record) when the stack
// has been shut down.
bool SetWorkingDirectory(const char* path);
bool Close(FileHandle handle);
bool GetWorkingDirectory(char* buffer, int32_t size);   // buffer[0] is NUL even on failure
bool Enumerate(const char* path, void* userData, EnumerateCallback callback, bool noFollowLinks);
bool IsDirectoryEmpty(const char* path);
bool EnumerateDirectoriesLast(const char* path, void* userData, EnumerateCallback callback,
                              bool noFollowLinks);
uint32_t Exists(const char* path);                      // ObjectKind
bool IsDirectory(const char* path);
bool IsFile(const char* path);
bool Flush(FileHandle handle);
bool GetFileInfo(const char* path, FileInfo* out);
bool GetFileInfoOnLayer(FileStackLayer* layer, const char* path, FileInfo* out);
bool GetFileInfoByHandle(FileHandle handle, FileInfo* out);
const FileInfo* PeekFileInfo(FileHandle handle);        // never null
uint64_t GetFreeSpace(const char* path);                // 0 on failure
bool Tell(FileHandle handle, uint64_t* position);
uint32_t GetRootLength(const char* path);
bool IsInUse(const char* path);
bool CreateDirectoryEx(const char* path, bool recursive, bool secondFlag);
bool CreateDirectory(const char* path, bool recursive);
bool Move(const char* from, const char* to);
// Move without the copy across file systems: only a rename, which never
// replaces an existing target. Across file systems it fails with error
// code kCodeNotOneFileSystem and the text "Posix Move - Not on one file
// system - <from>"; nothing is copied. For the commit of staged changes,
// whose rollback must find every object it moved as the same object.
constexpr uint32_t kCodeNotOneFileSystem = 100 + 18; // 100 + EXDEV
bool Rename(const char* from, const char* to);
bool Open(const char* path, OpenMode mode, FileHandle* out);
// Open for the loaders that read only regular files (preference files,
// information dictionaries, component descriptions, XML files): a named
// pipe, socket, device or other non-regular object is closed again at once
// and refused with error code kCodeNotARegularFile and the text
// "Open - Not a regular file - <path>". The open never waits on such an
// object (the POSIX layer opens without blocking).
constexpr uint32_t kCodeNotARegularFile = 4;
bool OpenRegularFile(const char* path, OpenMode mode, FileHandle* out);
bool Create(const char* path, OpenMode mode);
bool Read(FileHandle handle, void* buffer, uint32_t* count);
bool ReadExactly(FileHandle handle, void* buffer, uint32_t size);
bool ReadAt(FileHandle handle, void* buffer, uint64_t offset, uint32_t* count, uint32_t ioFlags = 0);
bool ReadAtOnLayer(FileStackLayer* layer, FileHandle handle, void* buffer, uint64_t offset,
                   uint32_t* count);
bool RemoveDirectory(const char* path);
bool SetEndOfFile(FileHandle handle, uint64_t offset, uint32_t whence);
bool Seek(FileHandle handle, uint64_t offset, uint32_t whence);
bool Delete(const char* path);
bool Write(FileHandle handle, const void* buffer, uint32_t* count);
bool WriteBuffer(FileHandle handle, const void* buffer, uint32_t size);
bool WriteAt(FileHandle handle, const void* buffer, uint64_t offset, uint32_t* count,
             uint32_t ioFlags = 0);
bool WriteBufferAt(FileHandle handle, const void* buffer, uint64_t offset, uint32_t size,
                   uint32_t ioFlags = 0);
bool WriteAtOnLayer(FileStackLayer* layer, FileHandle handle, const void* buffer, uint64_t offset,
                    uint32_t* count);

// Folders beneath which the POSIX layer follows no link. Every write,
// create, rename, removal and attribute change of a path beneath one (the
// opens for reading too) goes relative to folder descriptors with no link
// followed at any component (System/File/Beneath.h): a link met is refused
// with error code Beneath::kCodeLinkRefused and a text naming it, and a
// rename or removal whose last component is a link acts on the link itself.
// Queries (Exists, GetFileInfo, Enumerate) and everything outside the roots
// behave as before. The folder is opened once, when it is added, following
// the links on the way to it (they are the person's own); a folder that
// does not exist yet is held by its nearest existing ancestor, and what
// lies there under its first missing name, or that name followed by '.'
// and more (the names an install gives such a folder while it works on
// it), counts as beneath it. A path beneath a root that holds ".." is
// refused. Add answers false when nothing of the path can be opened; a
// folder added again is opened afresh.
bool AddNoFollowRoot(const char* folder);
bool RemoveNoFollowRoot(const char* folder);

// Extended attributes, times, links and exchanges by path (either
// separator), outside the stack's operations. Beneath a no-link root no link
// is followed on the way, and the attribute calls refuse a link at the last
// component (Beneath::kCodeLinkRefused); elsewhere they act as setxattr,
// getxattr and removexattr do. SetTimes sets the access and modification
// times (utimensat's pair; null for now) of the object itself, a link at the
// last component included. Failures answer false (GetExtendedAttribute -1)
// with errno set.
bool SetExtendedAttribute(const char* path, const char* name, const void* value, size_t size);
// The value's size, or -1; with a null buffer only the size.
long GetExtendedAttribute(const char* path, const char* name, void* buffer, size_t size);
bool RemoveExtendedAttribute(const char* path, const char* name);
bool SetTimes(const char* path, const struct timespec* times);
// Makes a symbolic link at path that holds target (text only, never
// resolved here); EEXIST when the name is taken. Exchange swaps the objects
// at two names in one step (renameat2's exchange; EINVAL where the file
// system has none). Beneath a no-link root no link on the way is followed;
// the objects at the last components are what is made or swapped.
bool MakeSymbolicLink(const char* target, const char* path);
bool Exchange(const char* first, const char* second);

// Conveniences for the operations that have no front end of their own; each
// builds the request and sends it to the top of the stack.
bool IsAbsolutePath(const char* path);
// Absolute, normalised form of path into buffer (size bytes, NUL included).
// Fails when the result does not fit; it is never cut.
bool MakeAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks = false);
bool CopyFile(const char* from, const char* to, bool overwrite);
bool SetNoCache(FileHandle handle, bool noCache);
// infoMask: 4 applies the read-only attribute (by path), 16 the
// modification time (by handle).
bool SetFileInfo(const char* path, FileHandle handle, const FileInfo* info, uint32_t infoMask);

constexpr uint32_t kSetInfoAttributes = 4;
constexpr uint32_t kSetInfoModificationTime = 16;

} // namespace Tarvolin::File
