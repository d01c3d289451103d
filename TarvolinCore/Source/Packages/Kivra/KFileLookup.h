// Finding member files: the hash-table walk of one archive, removing a
// name, the digest index, the lookup in one archive and the lookup over all
// open archives in search order (higher priority first, newer first among
// equals), with the disk checks in front.
//
// Locking: every lookup of an archive's tables holds the registry mutex
// while it reads them, and the change path (RemoveHashEntry, called under
// the archive's own lock) takes the registry mutex around its change, in
// the library's lock order (record lock, then registry mutex). So a lookup
// never sees a table half changed.
#pragma once

#include <cstdint>

#include "Packages/Kivra/KFileArchive.h"

namespace Tarvolin::Kivra {

// Result codes of FindFileInArchive and FindFile.
constexpr uint32_t k_lookupNotFound = 0;
constexpr uint32_t k_lookupInArchive = 1;  // block index (and for hash lookups a slot)
constexpr uint32_t k_lookupInFolder = 2;   // on disk through a folder-backed archive
constexpr uint32_t k_lookupOnDisk = 3;     // on disk (lookup flags 1 or 2, or a view's folder)
constexpr uint32_t k_lookupDeleted = 4;    // the first match is a deletion marker
constexpr uint32_t k_lookupDamaged = 5;    // an archive asked has tables that cannot be loaded:
                                           // what it holds is unknown, so the search ends there

// Passed from FindFile to FindFileInArchive for each archive asked.
struct LookupRecord {
    bool diskChecked = false;
    KArchive* answering = nullptr;
    int32_t slot = -1;
    int64_t blockIndex = -1;
    char* diskPath = nullptr; // k_archivePathSize bytes
};

// Installs the read side's hooks of the table loader (the attributes
// loader) once; every lookup entry point calls it before it loads tables.
void InstallReadHooks();

// Loads the tables, then walks the hash table for name. The slot or -1 (also
// when the tables are damaged).
// When found and deleted is given, *deleted is the block's deletion-marker
// flag. A slot whose block index lies outside the block table is not a
// match.
int32_t FindHashEntry(KArchive* record, const char* name, bool* deleted);

// The block of a name in the record's own tables: the hash table, or in
// compact mode the name index that replaced it. -1 when missing.
int64_t FindOwnBlock(KArchive* record, const char* name, bool* deleted);

// Removes a name (slot -1: looked up first): takes it out of the name set
// (whichever separators and letter case it is written with), frees its
// block (flag 0x80000000 cleared) and marks the slot deleted, or empty when
// the next slot in walk order is empty. A given slot must hold the name.
// The caller holds the archive's lock. False when the name is not found.
bool RemoveHashEntry(KArchive* record, const char* name, int32_t slot);

// Builds the digest index (lowest live block index per MD5) once; removing a
// member drops it, to be built again.
void BuildDigestIndex(KArchive* record);
// The lowest live block whose MD5 is digest, or -1.
int64_t FindBlockByDigest(KArchive* record, const uint8_t* digest, bool* deleted);

// Looks in one archive (see the result codes). key is the name-index key
// FindFile computed (used only in compact mode).
uint32_t FindFileInArchive(KArchive* record, const char* name, uint64_t key, const uint8_t* digest,
                           uint32_t flags, LookupRecord* lookup);

// The lookup of the file calls. The outs given are cleared first (handle 0,
// record 0, block 0, slot -1). For results 1 and 2 *record receives the
// record holding the file (a view's base) with one use for the caller
// (ReleaseArchiveUse), and *handleOut the handle asked for or, in a search
// over all archives, the archive that answered. For 1 the block index and
// slot are filled; for 2 and 3 the disk path is in diskPath
// (k_archivePathSize bytes, may be null).
uint32_t FindFile(ArchiveHandle handle, const char* name, const uint8_t* digest, uint32_t flags,
                  ArchiveHandle* handleOut, KArchive** record, uint32_t* blockIndex, int32_t* slot,
                  char* diskPath);

// True when a deletion marker hides name (FindFile with flags 0 gives 4).
bool IsFileDeleted(ArchiveHandle handle, const char* name);

// Whether a member name may be joined onto a folder on disk: not absolute,
// no "..", no empty name. Names that fail are never looked for on disk
// under a folder.
bool IsSafeRelativeName(const char* name);

// Whether a name may become a member name: a safe relative name (above)
// that no reader could unpack outside the folder it unpacks into either -
// no leading separator, no drive ("C:") - and without control bytes (0x01
// to 0x1F and 0x7F, line ends included), which a listfile line or a
// message could not carry. Every member created passes it.
bool IsSafeMemberName(const char* name);

} // namespace Tarvolin::Kivra
