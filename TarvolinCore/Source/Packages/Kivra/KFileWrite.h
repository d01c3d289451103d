// Public interface of the archive library's write side: creating archives,
// adding member files (or files on disk) and setting their file times.
// Everything a new or changed archive holds in memory (tables, names,
// attributes) reaches the disk when its last use ends, normally in
// KFileCloseArchive, which then returns the result of writing it back.
//
// The calls that set the checksums and the compression of new members and
// flush an archive are in KFile.h (KFileSetChecksumFlags,
// KFileSetArchiveCompression, KFileFlushArchive); a member's chain is
// written with KFileWriteFile (below) or the unit's own Write at increasing
// offsets, and finished with KFileCloseFile (KFileRead.h) or
// Tarvolin::IOUnit::Release.
//
// Rules of the writer:
//  - While a compressed member of an archive is being written (from its
//    KFileCreateFile until its chain is released) no other member of that
//    archive can be created: KFileCreateFile refuses with
//    KFILE_ERROR_OPERATION_FAILED. Plain members may be written side by
//    side.
//  - A member whose chain is released before all of its bytes were written
//    (or whose last sector could not be stored) is removed again from the
//    archive's tables, the release returns false, and the last error is
//    KFILE_ERROR_FILE_INVALID. Bytes count only when they go through the
//    member unit's own Write (or KFileWriteFile).
//  - Sectored compressed members (in archives of format version 1) go
//    through the archive's write pipeline (KFileWritePipeline.h): their
//    sectors are compressed on IO workers, also across member boundaries,
//    and a member's chain is released before its last sectors are stored.
//    The member is complete for every later lookup, flush and the close;
//    one whose sectors cannot be written to the archive is removed then,
//    and the archive's close (or flush) returns false.
//  - Members of other kinds (plain, single unit) are written through their
//    own chains as they come, after whatever the pipeline holds; all
//    members follow each other on disk in the order they were created.
//  - Member flags are refused with KFILE_ERROR_INVALID_PARAMETER when the
//    member could not be read back: any enciphered or key-adjusted bit
//    (0x000F0000; the writer never enciphers), and compression bits other
//    than 0x0200 alone (the writer's compressed sectors carry a method byte).
//  - Creating a member whose name the archive holds without the replace flag
//    fails with KFILE_ERROR_ALREADY_EXISTS; an archive whose tables are
//    damaged is never changed (KFILE_ERROR_FILE_INVALID).
//  - Member names with a carriage return or a line feed are refused, and so
//    is an empty name (KFILE_ERROR_INVALID_PARAMETER). Names of files
//    created on disk (the on-disk flag, or a folder-backed archive) must be
//    relative and free of ".." components.
#pragma once

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"

namespace Tarvolin {
class IOUnit;
namespace Kivra {
struct KArchive;
}
}

// The optional settings of KFileCreateArchive. Without them: sector size
// 4096, reserved 0, tables stored plainly.
struct ArchiveCreateSettings {
    uint32_t sectorSize;     // a power of two, at least 512
    uint32_t reserved;       // stored, never used
    uint8_t compressTables;  // 1: the tables are stored compressed
};

// Flags of KFileCreateFile. Bits other than the first two are stored into
// the member's block entry.
constexpr uint32_t KFILE_CREATE_REPLACE = 0x00000001;     // remove a member of the same name first (not stored)
constexpr uint32_t KFILE_CREATE_ON_DISK = 0x00000002;     // create the file on disk, not in the archive
constexpr uint32_t KFILE_CREATE_COMPRESSED = 0x00000200;  // compressed with a method byte per sector
constexpr uint32_t KFILE_CREATE_COMPRESS_MASK = 0x0000FF00; // any bit: the member is compressed
constexpr uint32_t KFILE_CREATE_SINGLE_UNIT = 0x01000000; // compressed as one piece, no sector table

// Makes a new, empty, writable archive on unit (the archive takes its own
// reference on it) and registers it as open. With userDataSize > 0 a user
// header is written at offset 0 and the archive starts at the first
// multiple of 512 that is at least userDataSize + 12; the user data itself
// is the caller's to write through the unit. Nothing else is written
// before the archive's final close.
bool KFileCreateArchive(Tarvolin::IOUnit* unit, const char* name, uint32_t priority,
                        uint32_t userDataSize, ArchiveHandle* out,
                        const ArchiveCreateSettings* settings = nullptr);

// Adds a member of fileSize bytes to the archive (or, with
// KFILE_CREATE_ON_DISK or in a folder-backed archive, creates the file on
// disk) and hands back the chain to write it through in *out. False, with
// *out null, on failure.
bool KFileCreateFile(ArchiveHandle archive, const char* name, uint32_t fileSize, uint32_t flags,
                     Tarvolin::IOUnit** out);

// Sets the file time (nanoseconds since 2000-01-01 UTC) of a member being
// written; it reaches the block entry with the member's next entry update
// (its checksums or its stored size). False for a file on disk or a member
// of an unknown or folder-backed archive.
bool KFileSetFileTime(Tarvolin::IOUnit* file, uint64_t time);

// Writes size bytes at the member unit's sequential position and moves it
// on (IOUnit.h).
using Tarvolin::KFileWriteFile;

namespace Tarvolin::Kivra {

// Creates the file at diskPath on disk (its folder with every missing
// parent first) and hands back a disk-file unit over it. With
// KFILE_CREATE_REPLACE an existing file is truncated, else an existing file
// makes the call fail. False (last error 1006) when it cannot be created.
bool CreateDiskFileUnit(const char* diskPath, const char* name, KArchive* record, uint32_t flags,
                        IOUnit** out);

// The write-back function of new and changed archives: compacts the block
// table, writes "(listfile)" and "(attributes)", the tables and the header,
// cuts the unit behind the last table and flushes it. True when every step
// succeeded. Runs at the record's final release.
bool WriteArchiveChanges(KArchive* record);

// Installs WriteArchiveChanges as the write-back function that
// BeginArchiveChanges gives changed archives. The library's module does it
// when it starts; calling it again is harmless.
void InstallArchiveWriter();

// The hash table size the writer gives an archive of blockCount blocks:
// 65536 for 32768..65535 blocks, else the smallest power of two of at
// least 4 that is not below 4 * blockCount / 3.
uint32_t FinalHashTableSize(uint32_t blockCount);

// The archive start of a new archive with userDataSize bytes of user data.
uint64_t ArchiveStartForUserData(uint32_t userDataSize);

} // namespace Tarvolin::Kivra
