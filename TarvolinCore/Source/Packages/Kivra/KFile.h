// Public interface of the Kivra archive library: opening, viewing and
// closing archives, walking the open archives, the fields callers may read
// and set, the base path and the library's errors.
//
// An ArchiveHandle names one open archive (or view, or folder-backed
// archive). It is a 32-bit value made of a slot of the library's handle
// table and that slot's generation, so a handle that outlived its archive
// is refused instead of naming whatever archive took the slot later. 0 is
// never a valid handle.
//
// Every entry point reports failure with false (or 0) and sets the
// process-wide last error (KFileGetLastError); most also record a text
// "<Function> - KFILE_ERROR_<NAME>[ - <path>]" with the archive category in
// the calling thread's error state (System/ErrorState.h).
#pragma once

#include <cstdint>

#include "Packages/Kivra/Compression.h"

namespace Tarvolin {
class IOUnit;
}

using ArchiveHandle = uint32_t;

// Error codes of the archive library.
constexpr uint32_t KFILE_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t KFILE_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t KFILE_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t KFILE_ERROR_NOT_ENOUGH_MEMORY = 8;   // a size from an archive that memory cannot hold
constexpr uint32_t KFILE_ERROR_HANDLE_EOF = 38;
constexpr uint32_t KFILE_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t KFILE_ERROR_OPERATION_FAILED = 104;
constexpr uint32_t KFILE_ERROR_NOT_ARCHIVE = 108;
constexpr uint32_t KFILE_ERROR_BAD_PATHNAME = 161;
constexpr uint32_t KFILE_ERROR_ALREADY_EXISTS = 183;    // creating a member whose name is taken
constexpr uint32_t KFILE_ERROR_FILE_INVALID = 1006;
constexpr uint32_t KFILE_ERROR_NOT_AUTHENTICATED = 1244;
constexpr uint32_t KFILE_ERROR_BAD_COPY_RANGE = 2000;
constexpr uint32_t KFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
constexpr uint32_t KFILE_ERROR_COPY_READ_FAILED = 2002;
constexpr uint32_t KFILE_ERROR_COPY_WRITE_FAILED = 2003;
constexpr uint32_t KFILE_ERROR_COPY_CLOSE_FAILED = 2004;

// Open flags (the flags argument of the open calls).
constexpr uint32_t KFILE_OPEN_NO_SEARCH = 0x8;        // examine only the start position
constexpr uint32_t KFILE_OPEN_READ_WRITE = 0x10;      // read-write; compact mode off
constexpr uint32_t KFILE_OPEN_LAST_HEADER = 0x20;     // take the last valid header
constexpr uint32_t KFILE_OPEN_KEEP_MD5 = 0x40;        // compact mode keeps MD5 digests
constexpr uint32_t KFILE_OPEN_KEEP_CRC = 0x80;        // compact mode keeps CRC-32 values
constexpr uint32_t KFILE_OPEN_KEEP_FILE_TIME = 0x100; // compact mode keeps file times
constexpr uint32_t KFILE_OPEN_COMPACT = 0x400;        // compact (bit-packed) block table

// Checksum flags of new files.
constexpr uint32_t KFILE_CHECKSUM_CRC32 = 1;
constexpr uint32_t KFILE_CHECKSUM_MD5 = 4;

// Opening and closing.

// Opens an archive by path: an absolute path as given; a relative one under
// the base path (KFileSetBasePath). A folder becomes a folder-backed
// archive. *out is 0 first, the new handle on success.
bool KFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* out);
// Opens an archive on a unit the caller made; the archive takes its own
// reference on the unit. name (copied, at most 259 characters) is what
// KFileGetArchiveName reports. *out is written only on success.
bool KFileOpenArchiveFromIOUnit(Tarvolin::IOUnit* unit, const char* name, int32_t priority,
                                uint32_t flags, ArchiveHandle* out);
// Opens a view that shows the member files under folder of an archive as
// if they lay at its root, at the view's own priority. *out is 0 first.
bool KFileOpenArchiveView(ArchiveHandle handle, const char* folder, int32_t priority,
                          ArchiveHandle* out);
// Closes an archive or a view. The archive goes away when its last use
// ends (member files still open keep it alive). False for an unknown
// handle, or when writing pending changes back failed.
bool KFileCloseArchive(ArchiveHandle handle);

// Walking the open archives, in search order (priority, higher first; then
// newer first).

// 0 gives the first archive; a registered handle the next; 0 after the last
// or for an unknown handle.
ArchiveHandle KFileGetNextArchive(ArchiveHandle handle);
// The first archive in search order whose name equals name ignoring letter
// case; 0 when none or for a null name.
ArchiveHandle KFileFindOpenArchive(const char* name);

// Fields.
bool KFileGetArchivePriority(ArchiveHandle handle, int32_t* out);
bool KFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size);
uint32_t KFileGetArchiveUserData(ArchiveHandle handle);
bool KFileSetArchiveUserData(ArchiveHandle handle, uint32_t value);
// The archive's unit without a new reference.
bool KFileGetArchiveIOUnit(ArchiveHandle handle, Tarvolin::IOUnit** out);
// *hasUnit is true for an archive with a unit (not folder-backed). Always
// returns true.
bool KFileArchiveHasIOUnit(ArchiveHandle handle, bool* hasUnit);
bool KFileGetChecksumFlags(ArchiveHandle handle, uint32_t* out);
bool KFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags);
// Replaces the compression steps tried for new files with a copy of
// count steps (0 stores new files plainly).
bool KFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const CompressionStep* steps);
bool KFileFlushArchive(ArchiveHandle handle);

// Base path: the folder relative archive and file names are taken under.
// An empty (or null) path selects the application folder. A path of 259
// characters or more is refused (KFILE_ERROR_BAD_PATHNAME).
bool KFileSetBasePath(const char* path);
// Copies the base path into buffer (size bytes, always terminated).
void KFileGetBasePath(char* buffer, uint32_t size);

// The process-wide last error (not per thread); 0 until a failure.
uint32_t KFileGetLastError();
// "KFILE_ERROR_<NAME>" of a code, or null for a code the library does not use.
const char* KFileGetErrorName(uint32_t code);

// The rest of the public interface: callers include this header alone.
// Each of these also stands on its own (and includes this one first).
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileSignature.h"
