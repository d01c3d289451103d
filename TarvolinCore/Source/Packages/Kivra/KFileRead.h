// Public interface of the archive library's read side: finding member files
// (in the open archives, in folder-backed archives or on disk), opening
// them as IO-unit chains, reading them sequentially, loading them whole,
// testing whether they exist, and closing them.
//
// A file handle is the outermost unit of the member's chain, always an
// archive file unit (identifier 'kvr ', KFileArchiveFileUnit.h). A member of
// a compressed, enciphered archive and a loose file on disk look the same
// from outside: read them through KFileReadFile or through the unit's own
// Read at explicit offsets.
#pragma once

#include <cstdint>

#include "Packages/Kivra/KFile.h"

namespace Tarvolin {
class IOUnit;
}

// Flags of KFileOpenFileEx, KFileOpenFile, KFileLoadFile and KFileFileExists.
// Every caller outside the archive library passes 0.
constexpr uint32_t KFILE_LOOKUP_DISK_PATH = 0x1;       // look on disk first: the name as an absolute path, else under the base path
constexpr uint32_t KFILE_LOOKUP_DISK_FILE_NAME = 0x2;  // look on disk first: the name's last component under the base path
constexpr uint32_t KFILE_LOOKUP_DISK_READ_WRITE = 0x4; // a file found on disk is opened for reading and writing
constexpr uint32_t KFILE_LOOKUP_DISK_ONLY = 0x8;       // with 1 or 2: never search the archives
constexpr uint32_t KFILE_LOOKUP_CLOSED_ARCHIVES = 0x10; // also search archives whose open count dropped to 0

// Where a file was found (KFileOpenFileEx, KFileFileExists).
constexpr uint32_t KFILE_FOUND_NOWHERE = 0;
constexpr uint32_t KFILE_FOUND_IN_ARCHIVE = 1;     // a member of an archive's tables
constexpr uint32_t KFILE_FOUND_IN_FOLDER = 2;      // on disk inside a folder-backed archive
constexpr uint32_t KFILE_FOUND_ON_DISK = 3;        // on disk through lookup flags 1 or 2, or a view's folder

// Finds the file (archive 0: every open archive in search order; digest not
// all zero: the member whose MD5 it is, whatever its name) and builds its
// chain. Returns 0 on failure (last error set, *file null), 1 for a member
// of an archive, 2 for a file on disk. digest may be null (no digest).
uint32_t KFileOpenFileEx(ArchiveHandle archive, const char* name, const uint8_t digest[16],
                         uint32_t flags, Tarvolin::IOUnit** file);
// KFileOpenFileEx without a digest.
uint32_t KFileOpenFile(ArchiveHandle archive, const char* name, uint32_t flags, Tarvolin::IOUnit** file);

// Reads size bytes at the file's sequential position and moves the position
// on by what was delivered (also after a failure). A short delivery sets
// the last error to KFILE_ERROR_HANDLE_EOF; a failed read is tried once more
// and then recorded as "KFileReadFile - <file>[ - <archive>]".
bool KFileReadFile(Tarvolin::IOUnit* file, uint8_t* buffer, uint32_t size, uint32_t* read);

// Reads a whole file into a new buffer followed by extra zero bytes; free it
// with KFileUnloadFile. *data is null and *size 0 on failure. size may be
// null. The buffer size is computed in 64 bits.
bool KFileLoadFile(ArchiveHandle archive, const char* name, uint8_t** data, uint32_t* size,
                   uint32_t extra, uint32_t flags);
// Frees a buffer of KFileLoadFile (null is accepted); always true.
bool KFileUnloadFile(uint8_t* data);

// Where the file is: 0 nowhere (also when a deletion marker hides it), 1 in
// an archive (its handle stored through found, no use taken), 2 on disk
// inside a folder-backed archive, 3 on disk through lookup flags 1 or 2.
uint32_t KFileFileExists(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* found);

// Releases the file's chain; the result of the release.
bool KFileCloseFile(Tarvolin::IOUnit* file);

// The member's stored size (a disk file's size); 0xFFFFFFFF when unknown.
uint32_t KFileGetFileCompressedSize(Tarvolin::IOUnit* file);
// The member's data position in the archive's unit; 0 for a disk file.
uint64_t KFileGetFileArchiveOffset(Tarvolin::IOUnit* file);
