// The file stack: a singly linked stack of layers, each a table of 29 file
// operations. A request names its operation; a layer carries it out or
// passes it to the layer below. The default stack is the POSIX layer
// (PosixLayer.h) over the null layer; the streaming layer is pushed on top
// of it when streaming starts.
//
// A layer written outside this unit:
//   1. is a static FileStackLayer table (identity pointing at itself, or
//      null, which PushFileStack takes as the table itself) with all 29
//      slots filled;
//   2. passes an operation it does not handle on with PassToNextLayer
//      (false at the bottom of the stack); Shutdown is passed on after its
//      own clean-up;
//   3. reaches the layer below for its own purposes with GetFileInfoOnLayer,
//      ReadAtOnLayer, WriteAtOnLayer (File.h) or CallLayer(next, request);
//   4. may hand a handle record of its own (beginning with the fields of
//      PosixFileRecord) to the layer below in Open's handle field;
//   5. may switch s_writeLockEnabled on around its own opens and restore the
//      previous value afterwards.
// An operation that needs another one (Move needs Copy and Delete) sends a
// new request to the top of the stack (SendToTop), so every layer above sees
// the inner operation too.
#pragma once

#include <cstdint>

#include "System/File/File.h"

namespace Tarvolin::File {

struct FileStackRequest;
struct FileStackLayer;

// One operation slot: (the layer, the request) -> answer.
using FileStackSlot = bool (*)(FileStackLayer* layer, FileStackRequest* request);

// Operation numbers: 8 plus four times the slot index.
namespace FileStackOp {
enum : uint32_t {
    SetWorkingDirectory = 8,
    Close = 12,
    Reserved = 16,
    GetWorkingDirectory = 20,
    Enumerate = 24,
    Exists = 28,
    Flush = 32,
    GetFileInfo = 36,
    GetFreeSpace = 40,
    Tell = 44,
    GetRootLength = 48,
    IsAbsolute = 52,
    IsInUse = 56,
    MakeAbsolutePath = 60,
    CreateDirectoryEx = 64,
    Move = 68,
    Copy = 72,
    Open = 76,
    Read = 80,
    ReadAt = 84,
    RemoveDirectory = 88,
    SetNoCache = 92,
    SetEndOfFile = 96,
    SetFileInfo = 100,
    Seek = 104,
    Delete = 108,
    Write = 112,
    WriteAt = 116,
    Shutdown = 120,
};
} // namespace FileStackOp

constexpr uint32_t kFileStackSlotCount = 29;

// Slot index of an operation number, or kFileStackSlotCount when the number
// names no slot.
constexpr uint32_t FileStackSlotIndex(uint32_t op) {
    return (op >= 8 && op <= 120 && (op & 3) == 0) ? (op - 8) / 4 : kFileStackSlotCount;
}

struct FileStackLayer {
    const FileStackLayer* identity;   // the static table this layer was copied from
    FileStackLayer* next;             // the layer below, or null
    FileStackSlot slots[kFileStackSlotCount];
};

// The request record. Front ends build it on their own stack and set only
// the fields their operation uses (the rest stay zero).
struct FileStackRequest {
    uint32_t op = 0;
    const char* path = nullptr;        // Move, Copy: the source
    const char* secondPath = nullptr;  // Move, Copy: the destination
    FileHandle handle = nullptr;       // Open: null or a record to fill; the new handle on return
    FileInfo* info = nullptr;          // where file information goes
    FileInfo infoBuffer{};             // scratch record the info front ends point info at
    uint32_t infoMask = 0;             // SetFileInfo: kSetInfoAttributes | kSetInfoModificationTime
    int32_t reserved1 = 0;             // the info front ends set -1; no layer reads it
    uint32_t mode = 0;                 // Open: OpenMode; Enumerate: no-follow; SetNoCache: 0x40 bit;
                                       // Move: kMoveWithoutCopy
    void* buffer = nullptr;            // Read, ReadAt, Write, WriteAt
    uint32_t count = 0;                // bytes asked for; bytes transferred on return
    uint64_t offset = 0;               // file position, target, or a 64-bit result
    uint32_t whence = 0;               // kSeekBegin, kSeekCurrent, kSeekEnd
    char* textBuffer = nullptr;        // GetWorkingDirectory, MakeAbsolutePath output
    int32_t textSize = 0;              // size of textBuffer in bytes
    uint8_t recursive = 0;             // CreateDirectoryEx: make missing parents
    uint8_t resolveLinks = 0;          // MakeAbsolutePath: also resolve symbolic links
    void* userData = nullptr;          // Enumerate: handed back in every entry
    EnumerateCallback callback = nullptr;
    uint8_t reserved2 = 0;             // Enumerate front ends set 0; no layer reads it
    uint8_t overwrite = 0;             // Copy: replace an existing destination
    uint8_t secondFlag = 0;            // CreateDirectoryEx's third argument; unread
    uint32_t ioFlags = 0;              // ReadAt, WriteAt: flags for the streaming layer
};

// Move's mode bit: a rename only, failing across file systems (Rename).
constexpr uint32_t kMoveWithoutCopy = 0x1;

// The current top layer (null after shutdown). Before the first request it
// is the bootstrap table.
FileStackLayer* GetFileStackTop();

// Makes a heap copy of a static table (identity kept), links it above the
// current top and makes it the top; empty slots are filled from the layer
// below. Call only after the default stack is installed (any front end or
// EnsureDefaultFileStack installs it). Answers the new layer, or null when
// it could not be made (the stack is then unchanged).
FileStackLayer* PushFileStack(const FileStackLayer* table);

// Installs the default stack (POSIX over null) when the bootstrap table is
// still the top; answers whether a real stack is in place.
bool EnsureDefaultFileStack();

// The "Tarvolin::File" module's shutdown: sends Shutdown to the top layer,
// frees every layer and leaves the top null.
void ShutdownFileStack();

// First layer from the top whose identity is the given table, or null.
FileStackLayer* FindFileStackLayer(const FileStackLayer* table);

// Calls the layer's slot for request->op; false for a null layer, an op
// that names no slot, or an empty slot.
bool CallLayer(FileStackLayer* layer, FileStackRequest* request);

// The passing-on rule: the same request to the layer's next (false when
// there is none).
bool PassToNextLayer(FileStackLayer* layer, FileStackRequest* request);

// Sends a request to the top of the stack (false when there is none).
bool SendToTop(FileStackRequest* request);

// The static tables of the kinds of layers of this unit; compare a layer's
// identity with them to tell its kind.
extern const FileStackLayer g_NullLayerTable;
extern const FileStackLayer g_PosixLayerTable;

} // namespace Tarvolin::File
