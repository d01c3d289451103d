// The POSIX layer of the file stack: carries out all 29 operations with
// POSIX calls and never passes a request on. Sits directly on the null
// layer in the default stack.
//
// Linux forms of this layer:
//   - every '\' in a path becomes '/' before any system call, into a buffer
//     sized to the path (no path is ever cut short); output buffers that are
//     too small make the call fail with code 8;
//   - new files get mode 0666 and folders 0777, each less the umask;
//   - the write lock is the process's, as record locks are on the original
//     platform: a file this process holds locked may be opened for writing
//     again by this process (the later opens take no lock of their own),
//     while other processes are refused. It is an open-file-description
//     lock (F_OFD_SETLK) plus a flock, which Linux keeps apart from record
//     locks (flock alone where record locks are not supported), taken on
//     the first descriptor and kept by a process-wide table of what this
//     process holds: it lasts until the last descriptor granted it is
//     closed, and closing any other descriptor of the file never drops it.
//     IsInUse, which asks whether such an open would be refused, answers
//     false for a file this process holds. A truncating open cuts the file
//     only once it holds the lock;
//   - every open is made without blocking (O_NONBLOCK, cleared right after
//     the open), so a named pipe or a device never makes it wait; the
//     cached information tells regular files from other kinds (regular),
//     for the loaders that accept only regular files;
//   - the full-sync control is fsync, the no-cache control posix_fadvise
//     (DONTNEED), never O_DIRECT;
//   - Move never replaces an existing target (renameat2 RENAME_NOREPLACE;
//     where the file system lacks it, link and unlink for files, and for
//     folders a rename onto an empty placeholder folder made first; where
//     it has no links either, a plain rename once the name is found free,
//     under a flock of the target folder: Beneath::Rename); across
//     file systems it copies files and whole folder trees, then deletes,
//     and after a failure removes only what it made itself;
//   - Move's mode bit kMoveWithoutCopy (the Rename front end) makes it a
//     rename only: across file systems it fails with code
//     kCodeNotOneFileSystem instead of copying;
//   - beneath a no-link root (AddNoFollowRoot) every open, create, rename,
//     removal and attribute change goes relative to folder descriptors
//     (Beneath.h) and refuses a link at any component with code
//     Beneath::kCodeLinkRefused and a text naming the link (Copy keeps that
//     code when one of its opens is refused); the copy of a move across
//     file systems lists, makes and links beneath the root the same way;
//   - Copy refuses a destination that is its source under another name;
//   - a listing on a file system that reports no entry types asks lstat.
#pragma once

#include <cstdint>

#include "System/File/File.h"

namespace Tarvolin::File {

// The POSIX layer's handle record (FileHandle points at it). A layer above
// that makes its own records begins them with these fields, in this order,
// sets upperRecord, and passes the record in Open's handle field to have it
// filled (its name pointer is used as it stands). Close closes the
// descriptor of every record but frees only the records the POSIX layer
// made (upperRecord null); a layer above frees its own.
struct PosixFileRecord {
    int32_t fd;             // the open descriptor
    uint8_t infoValid;      // the cached information is current; read and
                            // written as an atomic flag (transfers on one
                            // handle may run on several threads at once)
    FileInfo info;          // cached information of the open file
    void* upperRecord;      // a layer above's record; null in records made here.
                            // When set and the u32 it points at is non-zero,
                            // refreshing the cached information keeps the size.
    const char* name;       // the converted path given at open
    // In records the POSIX layer makes, the name text follows, NUL-terminated.
};

} // namespace Tarvolin::File
