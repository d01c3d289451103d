// The ".part" storage of streamed files: the registry of open streamed
// files (StreamedFile, one per file key), the handle records the streaming
// layer gives out for them, the ".part" file that keeps the blocks that
// have arrived across runs, the storage write queue and the "Streaming
// Storage Thread" that writes downloaded blocks.
//
// A ".part" (all integers little-endian):
//
//   offset  size          field
//   0       4             version, u32 = 2
//   4       32            fileversion, NUL-terminated, at most 31 characters, zero-padded
//   36      4             flags, u32 (the manifest's flags)
//   40      8             file size, u64
//   48      4             block size, u32 = 16384
//   52      20 x count    block table, count = ceil(file size / 16384)
//   then    16384 x n     data area: one whole block per stored block
//
// A table entry is {state u32 (0 not stored, else stored), storage
// position u64 (where the block's data lie in the ".part"), reserved u64
// (written back as read)}. Blocks are appended as they are written (a
// batch of the storage thread in the order of their block numbers), each
// in the next slot of the data area; a file's last, shorter block still
// takes a whole 16384 bytes, zero-padded. A block's bytes are written and
// made durable (fdatasync of the ".part") before the entry that names them
// is written, so that no entry ever names bytes the disk may not hold.
//
// Locks: the storage lock (recursive) guards the registry, every block's
// state and storage position, every storage end and the write queue. It is
// never held while the queue lock of the request queues is taken
// (StreamBlocks.h), and nothing is called back while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/PosixLayer.h"
#include "System/Memory.h"
#include "System/Mutex.h"

// ---- the format --------------------------------------------------------------

constexpr uint32_t kStreamingBlockSize = 16384;
constexpr uint32_t kPartFileVersion = 2;
constexpr uint32_t kPartHeaderSize = 52;
constexpr uint32_t kPartEntrySize = 20;
constexpr uint32_t kPartFileVersionTextSize = 32;

// Manifest flags of a streamed file.
constexpr uint32_t kStreamedFileSequential = 1;  // planned from the first block not yet there
constexpr uint32_t kStreamedFileFromStart = 2;   // planned from block 0 while block 0 is missing
constexpr uint32_t kStreamedFileNoStorage = 4;   // never stored: no ".part"

// The number of blocks of a file of `size` bytes.
constexpr uint64_t StreamingBlockCount(uint64_t size)
{
    return (size + kStreamingBlockSize - 1) / kStreamingBlockSize;
}

// Where a ".part"'s data area begins: header and table.
constexpr uint64_t PartDataStart(uint64_t blockCount)
{
    return kPartHeaderSize + kPartEntrySize * blockCount;
}

// ---- records -------------------------------------------------------------------

// The state of a block (see StreamBlocks.h for the transitions).
enum BlockState : int32_t {
    kBlockMissing = 0,      // not present, no request pending
    kBlockQueued = 1,       // a request for it waits in a queue
    kBlockDownloaded = 2,   // its data wait in the storage write queue
    kBlockStored = 3,       // its data lie in the ".part"
    kBlockDownloading = 4,  // a background thread is transferring it
};

struct StreamBlock {
    int32_t state = kBlockMissing;
    uint64_t offset = 0;           // informational: the block's file offset
    uint32_t length = 0;           // informational: the block's length
    uint64_t storagePosition = 0;  // where its data lie in the ".part"; 0 = none yet
    uint64_t reserved = 0;         // kept with the table entry
};

// One streamed file, kept in the registry from its first open in a run to
// StopStreamingStorage.
struct StreamedFile {
    StreamedFile();
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    Tarvolin::StdString key;          // the registry key (ManifestNameKey)
    Tarvolin::StdString name;         // the path the file was first opened with
    Tarvolin::StdString fileversion;  // from the manifest
    uint8_t complete = 0;   // a sequential file found complete at its last close; states no longer change
    uint8_t parsed = 0;     // its ".part" was parsed or rebuilt
    uint32_t flags = 0;     // kStreamedFile*; the header's flags once a ".part" is parsed
    uint64_t size = 0;      // the manifest's size
    uint64_t storageEnd = 0;  // the ".part"'s size: where the next new block goes
    uint32_t blockSize = kStreamingBlockSize;
    Tarvolin::StdVector<StreamBlock> blocks;  // ceil(size / 16384) of them
    // Every block before this index is Downloaded or Stored (a hint for
    // sequential planning; lowered whenever a block leaves those states).
    uint64_t presentHint = 0;

    // The shared handle of the file's openers and how many they are: the
    // streaming layer changes both under `lock` (held also while it opens
    // and parses the ".part"). `handle` stays set while any reference of
    // the handle lives (see ReleaseStreamedHandle): a handle whose last
    // opener closed may still be held by requests and writes in flight.
    std::atomic<Tarvolin::File::FileHandle> handle{nullptr};
    int32_t openCount = 0;
    // The ".part" the streaming layer opened for the file last (under
    // `lock`): read-error texts name it, whatever instance number later
    // opens moved to.
    Tarvolin::StdString partName;
    Tarvolin::Mutex lock;
    // The reason of the last failed transfer and how many failed (under
    // the storage lock).
    Tarvolin::StdString lastFailure;
    uint64_t failures = 0;
    // Blocks that arrived but could not be stored (a write, the data sync
    // or an entry failed), and the failures of entries and syncs with the
    // last one's text, under the storage lock.
    uint64_t lostBlocks = 0;
    uint64_t storeFailures = 0;
    Tarvolin::StdString lastStoreFailure;
    // Batches of the file handed to the sync thread, and those it has
    // claimed (a flush waits for the ones before it).
    std::atomic<uint64_t> syncsQueued{0};
    std::atomic<uint64_t> syncsDone{0};
};

// The data the streaming layer keeps with each handle it gives out. The
// handle record begins with the POSIX layer's fields (PosixFileRecord),
// whose upperRecord points here; the POSIX layer reads only the first
// word: while it is nonzero, refreshing the record's cached information
// keeps the size (the streamed file's, not the ".part"'s).
struct StreamingHandleData {
    uint32_t keepStreamedSize = 0;
    uint32_t marker = 0;                 // kStreamingHandleMarker in every live record
    StreamedFile* file = nullptr;        // null: a plain handle (flag 4, or not streamed)
    Tarvolin::File::FileStackLayer* layerBelow = nullptr;  // where the ".part" is open
    Tarvolin::File::FileInfo partInfo{};  // what the layer below reported for the ".part"
    Tarvolin::StdString key;             // the file key
    std::atomic<int32_t> references{1};  // openers' reference, requests, pending writes
};

constexpr uint32_t kStreamingHandleMarker = 0x4d525453;  // "STRM"

// A run of downloaded blocks waiting to be written.
struct PendingWrite {
    Tarvolin::File::FileStackLayer* layer = nullptr;  // the layer below
    int32_t pending = 1;                              // 1 = still to be written
    Tarvolin::File::FileHandle handle = nullptr;      // the ".part" (a reference is held)
    StreamedFile* file = nullptr;
    uint8_t* data = nullptr;                          // owned; freed after the write
    uint64_t offset = 0;                              // the first block's file offset
    uint32_t length = 0;                              // whole blocks; the last may end the file
    // Per block of the run: 1 when this element made it Downloaded (its
    // data are the ones to write and to read from).
    Tarvolin::StdVector<uint8_t> claimed;
};

// Under the storage lock, wherever a block leaves Downloaded or Stored.
inline void NoteBlockNotPresent(StreamedFile* file, uint64_t index)
{
    if (index < file->presentHint)
        file->presentHint = index;
}

// ---- handle records -------------------------------------------------------------

// Makes a handle record for `path` (the name it carries) with one
// reference (the openers'): descriptor -1, the given layer below, key and
// file; its own information is the streamed view of a file of `size` bytes
// (the name, the size, attributes 0x20, times 0, regular). Never null.
Tarvolin::File::FileHandle CreateStreamingHandleRecord(const char* path, Tarvolin::File::FileStackLayer* layerBelow,
                                                       const char* key, StreamedFile* file, uint64_t size);

// Opens the ".part" of a record on its layer below with `mode` (the
// record is filled, not replaced) and keeps what the layer reported for
// it in partInfo; the record's own information stays the streamed view.
// False when the open failed (the record stays without descriptor).
bool OpenPartFileOnLayer(Tarvolin::File::FileHandle handle, const char* partPath, Tarvolin::File::OpenMode mode);

// The streaming data of a handle, or null for a handle that is not one of
// the streaming layer's records.
StreamingHandleData* GetStreamingHandleData(Tarvolin::File::FileHandle handle);
// The file of a streamed handle, or null.
StreamedFile* GetHandleStreamedFile(Tarvolin::File::FileHandle handle);
// The name a handle record was made for ("" when none).
const char* GetStreamedHandleName(Tarvolin::File::FileHandle handle);

// One more reference: every queued or running request and every pending
// write holds one, so that a close meanwhile frees nothing they use.
void RetainStreamedHandle(Tarvolin::File::FileHandle handle);
// Drops one reference. At the last one the ".part" is closed on the layer
// below, the file's `handle` is cleared and the record freed; the answer is
// then whether the close succeeded, otherwise true. Safe from any thread
// that holds neither the storage nor the queue lock.
bool ReleaseStreamedHandle(Tarvolin::File::FileHandle handle);
// The file's handle with one more reference when one still lives (its
// openers are gone but requests or writes still hold it), else null. The
// streaming layer opens the ".part" again only when this gives nothing:
// the old descriptor still holds the ".part"'s write lock.
Tarvolin::File::FileHandle AcquireLingeringStreamedHandle(StreamedFile* file);

// ---- storage -------------------------------------------------------------------------

// Once per run (a second call answers true at once): the registry, the
// storage event, the "Streaming Storage Thread" and the "Streaming Sync
// Thread" (which syncs the data the storage thread wrote and then writes
// the entries that name it). True.
bool StartStreamingStorage();
// Stops the thread (writing what is still queued first), then frees the
// registry. Handles still open are not closed here; they lose their file
// and act as plain handles of the layer below from then on.
void StopStreamingStorage();
bool IsStreamingStorageReady();

// The storage lock, for the streaming layer's own use (it is recursive).
Tarvolin::Mutex& GetStreamingStorageLock();

// The process-wide instance number of ".part" names (0 at start); the
// streaming layer raises it when a ".part" is held by another process.
int32_t GetPartFileInstance();
void RaisePartFileInstance();
// Tests: back to 0.
void ResetPartFileInstance();

// out := path, then ".%d" with the instance number when it is above 0,
// then "." and the extension when that is not empty. Cut to the capacity.
void MakePartFileName(char* out, uint32_t capacity, const char* path, const char* extension);

// Creates (or empties) the path's ".part" on the layer below: opens it
// with mode 0x403 and closes it. True when the open succeeded.
bool CreatePartFile(Tarvolin::File::FileStackLayer* layerBelow, const char* path);

// The registered record of the key, made by CreateStreamedFile when there
// is none. Null while storage is not started. A null path only looks up.
StreamedFile* GetStreamedFile(Tarvolin::File::FileStackLayer* layerBelow, const char* key, const char* path,
                              uint64_t size, const char* fileversion, uint32_t flags);
StreamedFile* CreateStreamedFile(const char* key, const char* path, uint64_t size, const char* fileversion,
                                 uint32_t flags);

// Reads the handle's ".part" into its file's block states, or rebuilds it
// empty when anything in it does not hold (see the .cpp for every check):
// only a failed write while rebuilding answers false. A file parsed
// before answers true at once.
bool ParsePartFile(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle);
// Writes a fresh header and an empty table and cuts the data area off.
bool ReinitializePartFile(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle);
// Writes one block's table entry.
bool WriteBlockEntry(Tarvolin::File::FileStackLayer* layerBelow, StreamedFile* file,
                     Tarvolin::File::FileHandle handle, uint64_t index);

// Hands a downloaded block to the write queue: a Missing, Queued or
// Downloading block becomes Downloaded and its data wait for the storage
// thread; for a block already Downloaded or Stored the data are dropped.
// The data are the whole block at a block boundary (16384 bytes, or the
// rest of the file for the last block); anything else is refused (false,
// nothing stored). With takeOwnership the buffer (from
// Tarvolin::Memory::Allocate) is the queue's from then on, also when it is
// dropped. Waits while the queue holds its limit of pending bytes. The
// caller holds neither the storage nor the queue lock.
bool QueueBlockWrite(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle,
                     StreamedFile* file, void* data, uint64_t offset, uint32_t length, bool takeOwnership);

// QueueBlockWrite for a run of whole blocks from a block boundary (the
// last may end the file): the run waits as one element (in the given
// buffer with takeOwnership, else in a copy), and its blocks are written
// in as few writes as the storage thread can make of it and its
// neighbours. False, nothing queued, when the run does not cover whole
// blocks.
bool QueueBlockWrites(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle,
                      StreamedFile* file, const void* data, uint64_t offset, uint32_t length,
                      bool takeOwnership = false);

// Writes every pending block of the handle now and waits until the sync
// thread has synced the ".part"'s data and written their entries (after
// those of the file's blocks the storage thread wrote before). False, with
// the failure's text, when a block that arrived before the call could not
// be stored (it is Missing again).
bool FlushPendingWrites(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle);

// The last close of a file: a sequential file whose blocks are all Stored
// is marked complete; otherwise every block that is neither Stored nor
// Downloaded becomes Missing. Blocks waiting in the write queue are
// written afterwards (their elements keep the handle): the close waits
// neither for them nor for the disk.
bool FinishStreamedFileOnClose(Tarvolin::File::FileStackLayer* layerBelow, Tarvolin::File::FileHandle handle,
                               StreamedFile* file);

// Copies the data of a block waiting in the write queue (the newest
// element of the file that holds the block for it): `length` bytes from
// `skip` bytes into the block. False when none waits. Under the storage
// lock.
bool CopyPendingBlock(StreamedFile* file, uint64_t blockStart, uint32_t skip, void* destination, uint32_t length);

// The bound of the write queue in bytes of pending blocks (64 MiB); a
// producer waits while a new block would pass it (a single block is always
// taken). Tests may lower it.
constexpr uint64_t kDefaultWriteQueueLimit = 64ull << 20;
void SetStreamingWriteQueueLimit(uint64_t bytes);
uint64_t GetStreamingPendingWriteBytes();
// Elements in the write queue (written ones included until the storage
// thread removes them), and those taken and not yet freed (after their
// data sync and entries): once it is 0, no element holds a handle's
// reference and every block written is claimed.
uint32_t GetStreamingWriteQueueLength();
// Tests: while held, the storage thread takes nothing from the queue (a
// disk that does not keep up).
void HoldStreamingStorageWrites(bool hold);
