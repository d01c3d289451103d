// The archive record, the open-archive registry and the handle table, use
// and open counts, the per-archive lock, the base path and the library's
// error reporting. This is the library's internal interface: the lookup,
// read, write and enumeration code of the library works on KArchive
// records; callers outside the library hold ArchiveHandle values (KFile.h).
//
// Locks, taken in this order when nested: a record's own lock
// (ArchiveLock), the registry mutex, the base-path mutex. The registry mutex
// also guards the first table load of a record (LoadArchiveTables takes
// it), so two lookups that meet a fresh record load its tables once.
//
// Lifetime: a record has an open count (1 from open to KFileCloseArchive)
// and a use count (every holder: the open itself, views, open member files,
// running calls). The use that drops the count to 0 is always ended under
// the registry mutex, where the record also leaves the registry, and new
// uses of a registered record are only taken under that mutex: so no thread
// can pick up a record whose last use is being released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileFormat.h"
#include "System/Memory.h"
#include "System/Mutex.h"

namespace Tarvolin {
class IOUnit;
class IOWorkerPool;
}

namespace Tarvolin::Kivra {

struct KArchive;
struct NameIndexTable; // the compact-mode name index (built from the listfile)
class ArchiveWritePipeline; // compresses and stores new members (KFileWritePipeline.h)

// Name, path and folder buffers of the library: 259 characters and a NUL.
constexpr uint32_t k_archivePathSize = 260;
// Member names: at most 1023 characters and a NUL, the longest line a
// listfile holds (a line of 1024 bytes ends its reading) and the length the
// name-index key covers. Creation refuses longer names and lookups never
// find them, so every member written can be found again by its name.
constexpr uint32_t k_memberNameSize = 1024;

// The in-memory block entry.
struct BlockEntry {
    uint64_t position;   // absolute position of the data in the archive's unit
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
    int64_t fileTime;    // from the attributes file, else 0
    uint32_t crc32;      // from the attributes file, else 0
    uint8_t md5[16];     // from the attributes file, else all zero
    uint8_t flagByte;    // always 0
};

// A bit string: bit i is bit i mod 8 of byte i / 8; a field of n bits at
// position p holds the value's bits from the lowest up.
struct BitArray {
    uint8_t* bytes = nullptr;
    uint64_t bitLength = 0;

    // Allocates ceil(bits / 8) bytes filled with fill.
    void Create(uint64_t bits, uint8_t fill);
    void Clear();
    void Free();
    // Writes the low n bits (n at most 64) of value at bit position p,
    // keeping the bits around them; false when p + n exceeds the length.
    bool Write(uint64_t p, uint32_t n, uint64_t value);
    // Reads n bits (at most 64) at p; higher bits of the result are 0.
    // Bits beyond the length read as 0.
    uint64_t Read(uint64_t p, uint32_t n) const;
};

// Compact-mode block table: every entry as a run of bit fields (position,
// file size, stored size, flags index), plus the per-block arrays the open
// flags keep.
struct PackedBlockInfo {
    BitArray entries;
    uint32_t blockCount = 0;
    uint32_t entryWidth = 0;
    uint8_t positionBits = 0;
    uint8_t fileSizeBits = 0;
    uint8_t storedSizeBits = 0;
    uint8_t flagsIndexBits = 0;
    StdVector<uint32_t> flagsValues; // distinct flags in order of first appearance
    uint32_t* crc32 = nullptr;       // open flag 0x80
    uint8_t (*md5)[16] = nullptr;    // open flag 0x40
    int64_t* fileTimes = nullptr;    // open flag 0x100
    BitArray nameRemainders;         // per block, filled by the name index
};

using MD5Digest = std::array<uint8_t, 16>;

// Order of the name set: ignoring letter case, with '/' and '\' counting as
// the same separator (as in the name hashes).
struct NameLessNoCase {
    bool operator()(const StdString& a, const StdString& b) const;
};

using ArchiveNameSet =
    std::map<StdString, bool, NameLessNoCase, Memory::Allocator<std::pair<const StdString, bool>>>;
using DigestIndex =
    std::map<MD5Digest, uint32_t, std::less<MD5Digest>, Memory::Allocator<std::pair<const MD5Digest, uint32_t>>>;

using WriteBackFunction = bool (*)(KArchive* record);

struct KArchive {
    Mutex lock;
    IOUnit* unit = nullptr;  // one reference held; null for a folder-backed archive
    int32_t priority = 0;
    int32_t sequence = 0;
    ArchiveHandle base = 0;  // a view's base
    ArchiveHeader header;
    uint64_t archiveStart = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = 0;
    uint8_t tablesCompressed = 0;
    char name[k_archivePathSize] = {};
    StdString folder;        // '\' separators, trailing '\' when not empty
    PackedBlockInfo* packedBlockInfo = nullptr;
    NameIndexTable* nameIndex = nullptr;
    StdVector<BlockEntry> blockEntries;
    StdVector<HashEntry> hashTable;
    DigestIndex digestIndex;
    uint8_t digestIndexBuilt = 0;
    uint8_t tablesLoaded = 0;
    // Why the last table load failed (k_tablesUnreadable, k_tablesInvalid),
    // else 0. A damaged archive is never changed or written back, and its
    // lookups report KFILE_ERROR_FILE_INVALID.
    uint8_t tablesDamaged = 0;
    uint32_t checksumFlags = 0;
    StdVector<CompressionStep> compressionSteps;
    uint32_t userValue = 0;
    WriteBackFunction writeBack = nullptr;
    ArchiveNameSet nameSet;
    uint8_t listfileComplete = 0;
    int32_t nameSetHolds = 0;
    uint64_t dataEnd = ~uint64_t(0);
    // Kept by the archive writer while member chains are being written: a
    // compressed member's data has no end yet (no other member may be
    // placed), and the data of a plain member that was replaced or removed
    // while its chain is still open must not be handed out again before the
    // chain is released.
    uint8_t compressedMemberOpen = 0;
    uint32_t membersBeingWritten = 0;
    uint64_t writtenRegionEnd = 0;
    // Compresses the sectors of new members on IO workers and stores them
    // in file order; made by the first member that goes through it.
    ArchiveWritePipeline* writePipeline = nullptr;
    // Set when a member the pipeline held could not be stored: the archive's
    // write-back then fails.
    uint8_t pipelineFailed = 0;
    std::atomic<int32_t> useCount{0};
    std::atomic<int32_t> openCount{0};
    // The record's handle while it is registered, else 0.
    ArchiveHandle handle = 0;

    bool IsView() const { return base != 0; }
};

// --- records, registry and handles --------------------------------------

// A new, unregistered record with its lock initialised and the defaults of
// an open archive.
KArchive* AllocateArchiveRecord();
// Destroys a record that is not registered (no write-back).
void DestroyArchiveRecord(KArchive* record);

// The next value of the process-wide sequence counter.
int32_t NextArchiveSequence();

// Gives the record a handle and puts it into the registry.
ArchiveHandle RegisterArchive(KArchive* record);

// The record of a handle, or null (0: no error; unknown: last error 6 and
// "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE"). With takeUse the use count
// is raised under the registry mutex.
KArchive* GetArchivePtr(ArchiveHandle handle, bool takeUse);

// Raises the open count and the use count by one each.
void AddArchiveReference(KArchive* record);
// Raises the use count of a record the caller already holds a use of.
void AddArchiveUse(KArchive* record);
// Ends one use; the last one runs the write-back function, removes the
// record from the registry and destroys it. False only when the write-back
// function failed.
bool ReleaseArchiveUse(KArchive* record);
// Lowers the open count, then ReleaseArchiveUse.
bool ReleaseArchive(KArchive* record);

// The registry mutex (searches over all archives hold it for the walk).
Mutex& GetRegistryMutex();
// Calls visit for every registered record in search order, under the
// registry mutex, until it answers false.
template <class Visit>
void ForEachArchive(Visit&& visit);
// The registered records in search order; only under the registry mutex.
struct RegistryOrderLess {
    bool operator()(const KArchive* a, const KArchive* b) const;
};
using ArchiveRegistry = std::set<KArchive*, RegistryOrderLess, Memory::Allocator<KArchive*>>;
const ArchiveRegistry& GetRegistryLocked();

// The IO worker pool of the archive sector units.
IOWorkerPool& GetArchiveWorkerPool();

// Holds a record's use and its lock for a scope.
class ArchiveLock {
public:
    explicit ArchiveLock(ArchiveHandle handle, bool lock = true);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Releases the record held and holds the record of another handle
    // (locked when this lock locks).
    void Reset(ArchiveHandle handle);

    KArchive* Get() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }
    KArchive* operator->() const { return m_record; }

private:
    void Take(ArchiveHandle handle);
    void Drop();

    KArchive* m_record = nullptr;
    bool m_lock;
};

// Whether a block of bytes can be had from the system just now: sizes that
// come from an archive are checked with it before the allocators that stop
// the process on failure are asked for them. Small sizes are not tried.
bool MemoryCanHold(uint64_t bytes);

// First byte after all live file data (cached in record->dataEnd).
uint64_t GetArchiveDataEnd(KArchive* record);

// --- opening (KFileOpen.cpp) -----------------------------------------------

// Registers a folder-backed archive: lookups in it look for files on disk
// under folder ('/' turned into '\', a trailing '\' added). Fails only
// when the handle table is full.
bool OpenFolderArchive(const char* folder, int32_t priority, uint32_t flags, ArchiveHandle* out);

// --- tables (KFileOpen.cpp) ------------------------------------------------

// Values of KArchive::tablesDamaged: a read of the container failed (the
// next use loads the tables again), or the tables are not what the header
// says (for good).
constexpr uint8_t k_tablesUnreadable = 1;
constexpr uint8_t k_tablesInvalid = 2;

// Loads the tables once; called by every lookup before it looks. False when
// the archive's tables are damaged: the record then holds no tables and is
// marked (tablesDamaged); a failure to read is tried again by the next call.
bool LoadArchiveTables(KArchive* record);
// Whether the record's tables could not be loaded (after trying once more
// when the last failure was a failed read).
bool ArchiveTablesDamaged(KArchive* record);
// Empties the tables: no blocks, a hash table of hashCount empty slots,
// digest index empty and built, tables loaded.
void ResetArchiveTables(KArchive* record, uint32_t hashCount);
// The entry of a block; false (entry zeroed) for an index outside the
// block table.
bool GetBlockEntry(BlockEntry* out, const KArchive* record, uint32_t blockIndex);
// Stores a whole entry in the plain array; false outside it or in compact
// mode.
bool SetBlockEntry(KArchive* record, uint32_t blockIndex, const BlockEntry& entry);
// Stores a block's MD5 (in compact mode only when open flag 0x40 keeps it).
void SetBlockEntryDigest(KArchive* record, uint32_t blockIndex, const uint8_t* digest);
// Stores the attributes of a block (file time, CRC-32, MD5; each may be
// skipped with a null pointer); in compact mode only what the open flags
// keep. For the attributes loader.
void SetBlockEntryAttributes(KArchive* record, uint32_t blockIndex, const int64_t* fileTime,
                             const uint32_t* crc32, const uint8_t* md5);
// The number of blocks (plain or packed).
uint32_t GetBlockCount(const KArchive* record);
// Packs the plain block table (compact mode).
bool PackBlockTable(KArchive* record);

// Hooks filled by the name index and the attributes file support. Each is
// null until set; set them once at start-up.
// The name index's builder runs after packing in compact mode; its free
// function runs when a record with a name index is destroyed or its tables
// are reset. The attributes loader runs at the end of every table load
// (except for a streamed trial edition).
using NameIndexBuildHook = void (*)(KArchive* record);
using NameIndexFreeHook = void (*)(NameIndexTable* index);
using AttributesLoadHook = bool (*)(KArchive* record);
void SetNameIndexHooks(NameIndexBuildHook build, NameIndexFreeHook free);
void SetAttributesLoadHook(AttributesLoadHook hook);
// Frees the record's name index (through the free hook) and clears it.
void FreeNameIndex(KArchive* record);
// Frees the record's packed block info and clears it.
void FreePackedBlockInfo(KArchive* record);

// --- base path ---------------------------------------------------------------

// Joins the base path and name and makes the result absolute (out holds
// k_archivePathSize bytes). False when the result does not fit.
bool MakeBasePathFile(const char* name, char* out);
// MakeBasePathFile with only the last component of path.
bool MakeBasePathFileName(const char* path, char* out);
// Looks for a regular file on disk (flag 1: as an absolute path or under
// the base path; flag 2: the last component under the base path). out
// (k_archivePathSize bytes) may be null.
bool FindFileOnDisk(const char* name, uint32_t flags, char* out);
// False when the file stack says the object at path is something other
// than a regular file (a named pipe, a socket, a device), which the library
// never opens: opening one could wait for ever. True for a regular file and
// when nothing is known.
bool IsRegularFileOrUnknown(const char* path);
// The same for an open unit (through its file handle, when it has one).
bool UnitIsRegularFileOrUnknown(IOUnit* unit);

// --- errors ----------------------------------------------------------------------

// Sets the process-wide last error.
void SetLastArchiveError(uint32_t code);
// Sets the last error and records "<function> - <error name>" (and
// " - <path>" when path is non-null) with the archive category.
void ReportArchiveError(uint32_t code, const char* function, const char* path = nullptr);

// --- implementation of the template -----------------------------------------

template <class Visit>
void ForEachArchive(Visit&& visit)
{
    Mutex::ScopedLock hold(GetRegistryMutex());
    for (KArchive* record : GetRegistryLocked())
        if (!visit(record))
            break;
}

} // namespace Tarvolin::Kivra
