// Copying and deleting archive members: copying an open member into
// another archive (the stored bytes as they are, or the content through a
// new member's chain), adding deletion markers and removing files from an
// archive's tables or from disk. What they change reaches the disk when the
// archive is written back at its final close.
#pragma once

#include <cstdint>

#include "Packages/Kivra/KFile.h"

namespace Tarvolin {
class IOUnit;
}

// Flags of KFileCopyFile besides those passed on to KFileCreateFile.
constexpr uint32_t KFILE_COPY_SLOW = 0x2; // copy the content (also: create the copy on disk)

// Copies the open member source (an archive file unit from KFileOpenFileEx,
// which stays open and owned by the caller) into target under name. The
// stored bytes are copied as they are (sector table, compressed sectors and
// checksums included) when both archives are real archives with the same
// sector size, the source is not enciphered and its stored form is valid in
// the target; otherwise the content is read and written again through the
// target's compression and checksums. A failed copy leaves no member behind.
bool KFileCopyFile(Tarvolin::IOUnit* source, ArchiveHandle target, const char* name, uint32_t flags);

// Adds a deletion marker for name: an empty member that hides a file of the
// same name in lower-priority archives. False for a folder-backed archive.
bool KFileCreateDeleteMarker(ArchiveHandle archive, const char* name);

// Removes a file (lookup flags: 0x1 also looks on disk first, 0x8 only on
// disk, then archive may be 0; 0x2 is refused). 1: removed from an
// archive's tables; 2: deleted from disk; 0: failure (last error 87, 2 or
// 104).
uint32_t KFileDeleteFile(ArchiveHandle archive, const char* name, uint32_t flags);

namespace Tarvolin::Kivra {

// The two ways of copying (KFileCopyFile chooses).
bool InternalCopyFileFast(IOUnit* source, ArchiveHandle target, const char* name, uint32_t flags);
bool InternalCopyFileSlow(IOUnit* source, ArchiveHandle target, const char* name, uint32_t flags,
                          bool copyTime);

// Size of the pieces both copies move through one buffer.
constexpr uint32_t k_copyChunkSize = 131072;

} // namespace Tarvolin::Kivra
