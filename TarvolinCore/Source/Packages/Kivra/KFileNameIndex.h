// An archive's names: the name set filled from the member "(listfile)" (the
// names of the archive's files, one per line), the name-index key, resizing
// the hash table by the names, and preparing an archive for changes.
//
// The name set lives in the archive record (KArchive::nameSet) while some
// part holds it: the first LoadArchiveNames fills it, the last
// ReleaseArchiveNames empties it. Callers hold the archive's lock
// (ArchiveLock) around these calls.
#pragma once

#include <cstdint>

#include "Packages/Kivra/KFileArchive.h"

namespace Tarvolin::Kivra {

// A line of a listfile this long stops the reading of the whole file: no
// member name is that long (k_memberNameSize).
constexpr uint32_t k_listfileLineLimit = k_memberNameSize;
// The listfile is read in pieces of this size.
constexpr uint32_t k_listfileReadSize = 4096;

// Takes a hold on the name set; the first hold loads it. Returns whether the
// listfile named every used hash entry (special names count as named).
bool LoadArchiveNames(KArchive* record);
// Drops a hold; at 0 holds the set is emptied and the flag cleared.
void ReleaseArchiveNames(KArchive* record);

// Adds a name to the set (listed); a name the set holds in any letter case
// keeps the element that is there.
void AddArchiveName(KArchive* record, const char* name, bool listed);
// Takes a name out of the set (compared ignoring letter case and the kind
// of separator).
void RemoveArchiveName(KArchive* record, const char* name);

// Rebuilds the hash table with newCount slots (a power of two) from the
// names. False, with the table unchanged, when the listfile is incomplete,
// a used entry has no name, or the new table is too small.
bool ResizeHashTable(KArchive* record, uint32_t newCount);

// Why an archive may not be changed: KFILE_ERROR_FILE_INVALID when its
// tables are damaged, KFILE_ERROR_OPERATION_FAILED in compact mode (such an
// archive is only read); 0 when it may. Loads the tables.
uint32_t ArchiveChangeRefusal(KArchive* record);
// Prepares an archive for changes (holds the name set until the write-back,
// removes the special names, clears the header magic, installs the
// write-back). False, with nothing done, when ArchiveChangeRefusal refuses.
bool BeginArchiveChanges(KArchive* record);
// The write-back function BeginArchiveChanges installs; the archive writer
// sets it. Null until then: changes are then not written back.
void SetArchiveWriteBackFunction(WriteBackFunction function);

// The name index of a compact-mode archive: stands in for the hash table
// once it is built from the listfile. Each slot holds a tag byte (0: free)
// and a block index; each block keeps a 56-bit remainder of its name's key
// in the archive's packed block info. Open addressing at a load of at most
// 75 %.
struct NameIndexTable {
    uint32_t blockIndexWidth = 0;   // bit length of the expected count
    uint8_t* tags = nullptr;        // one per slot; 0 = free
    BitArray slotBlocks;            // slotCount * blockIndexWidth bits; all ones until written
    uint32_t slotCount = 0;         // expected count * 100 / 75
    uint32_t keyBits = 64;
    uint64_t keyMask = ~uint64_t(0);
    uint64_t topBit = uint64_t(1) << 63;

    // Sizes the table for expectedCount names (key bits 64: the only width
    // the packed remainders hold).
    static bool Init(NameIndexTable* table, uint32_t expectedCount, uint32_t keyBits);
    // Adds a name for block; false for a key that is there already or a full
    // table. Stores the name's remainder for the block in packed.
    static bool Insert(NameIndexTable* table, const char* name, uint32_t blockIndex, PackedBlockInfo* packed);
    // The block of a key, or -1.
    static int64_t Find(const NameIndexTable* table, uint64_t key, const PackedBlockInfo* packed);
    static void Free(NameIndexTable* table);
};

// Builds the name index of a compact-mode record (one with packed block
// info) from its listfile; on success the hash table is freed, on failure
// the index is dropped and the hash table stays. Silent either way.
void BuildNameIndex(KArchive* record);
// The free hook of the table loader: frees an index made by BuildNameIndex.
void FreeNameIndexTable(NameIndexTable* table);

// The name-index key: lookup3 (hashlittle2, seeds 2 and 1) of the name with
// 'A'-'Z' lowered and '/' turned into '\' (at most 1023 characters); the
// secondary result in the high half.
uint64_t MakeNameIndexKey(const char* name);

} // namespace Tarvolin::Kivra
