#pragma once
// The zlib, bzip2 and LZMA stages of the compression dispatch (method bytes
// 0x02, 0x10 and 0x12), the per-thread codec arena that the zlib and LZMA
// stages take their working memory from, and the LZMA glue with its 14-byte
// block header.
//
// Stage contract (the dispatch's):
// - compression stage: *length holds the capacity on entry and the produced
//   length on success; a stage that cannot fit its output leaves *length at
//   least as large as the capacity (zlib leaves the capacity, bzip2 and LZMA
//   store the source length), which the dispatch takes as no gain. `extra` is
//   an out-value nobody reads (zlib and bzip2 store 0, LZMA leaves it).
// - expansion stage: *length holds the capacity on entry and the produced
//   length on success; never writes past the capacity.
//
// LZMA block:
//   offset 0, 1 byte : filter byte, always 0 (a reader refuses anything else)
//   offset 1, 1 byte : properties byte (pb * 5 + lp) * 9 + lc (at most 224)
//   offset 2, 4 bytes: dictionary size the encoder used (readers ignore it)
//   offset 6, 8 bytes: content length (readers ignore it)
//   offset 14        : raw LZMA stream without end marker
// Bytes 1 to 13 are the classic 13-byte LZMA header, so a block without its
// filter byte is a complete ".lzma" file with a known size.

#include <cstdint>

// The per-thread arena: a 300000-byte block and a bump pointer. Each zlib and
// LZMA stage resets its thread's arena before it starts; nothing in it lives
// from one stage call to the next. Requests that do not fit go to the core
// allocator and are given back to it.
class CodecArena {
public:
    static constexpr uint32_t k_blockSize = 300000;
    // Every block handed out is a multiple of this size, so each stays
    // aligned for the libraries' structures (64-bit fields and pointers).
    static constexpr uint32_t k_alignment = 16;

    // The calling thread's arena, made on first use and freed with the thread;
    // null only when no thread-local slot can be made.
    static CodecArena* GetForCurrentThread();
    // GetForCurrentThread, reset. What every zlib and LZMA stage starts with.
    static CodecArena* ResetForCurrentThread();

    // Forgets everything allocated in the block.
    void Reset() { m_next = m_block; }

    // count * size bytes, rounded up to a multiple of k_alignment: from the
    // block when that is smaller than the room left, else from the core
    // allocator. Never null (the core allocator stops the process when memory
    // runs out). A null arena (no thread-local slot could be made) always
    // takes the core allocator.
    static void* Allocate(CodecArena* arena, uint32_t count, uint32_t size);
    // A pointer inside the block is ignored; any other non-null pointer goes
    // back to the core allocator.
    static void Free(CodecArena* arena, void* pointer);

    // The same on the calling thread's arena, in the shape of the LZMA hooks.
    static void* AllocateForLzma(uint32_t size);
    static void FreeForLzma(void* pointer);

    // Whether the pointer lies inside this arena's block (for tests).
    bool Contains(const void* pointer) const;
    // Bytes left in the block.
    uint32_t RoomLeft() const { return static_cast<uint32_t>(m_block + k_blockSize - m_next); }

private:
    CodecArena() = default;
    static void* CreateForThread(void*);
    static void DestroyForThread(void* arena);
    alignas(16) uint8_t m_block[k_blockSize];
    uint8_t* m_next = m_block;
};

// Hooks through which the LZMA coder gets its memory.
using LzmaAllocateHook = void* (*)(uint32_t size);
using LzmaFreeHook = void (*)(void* pointer);
using LzmaMoveHook = void* (*)(void* destination, const void* source, uint32_t length);

// One process-wide table, zero-filled at start. Each entry is filled by the
// first LzmaCompressBuffer call that finds it empty and keeps that value
// (entries are filled and read atomically: encoders run on several threads); an
// allocate hook returning null counts as a failed allocation, and an empty
// free or move entry does nothing.
struct LzmaMemoryHooksTable {
    LzmaAllocateHook allocate;
    LzmaFreeHook free;
    LzmaMoveHook move;
};
extern LzmaMemoryHooksTable LzmaMemoryHooks;

// Result codes of the LZMA glue's memory streams.
constexpr uint32_t k_lzmaStreamOk = 0;
constexpr uint32_t k_lzmaStreamFail = 0x80004005u;
constexpr uint32_t k_lzmaStreamNoInterface = 0x80004002u;

// Interface identifiers the streams answer to.
enum class LzmaStreamInterface : uint32_t { SequentialInStream = 1, SequentialOutStream = 2 };

// Input stream of the LZMA encoder over a memory block. Reference counted
// (starts at 1); deletes itself when the count reaches 0.
class CInStreamMemory {
public:
    static CInStreamMemory* Create(const uint8_t* data, uint64_t size);
    uint32_t QueryInterface(LzmaStreamInterface id, void** object);
    uint32_t AddRef();
    uint32_t Release();
    // Copies min(size, bytes left) bytes and advances; always succeeds
    // (0 bytes at the end).
    uint32_t Read(uint8_t* data, uint32_t size, uint32_t* processed);

private:
    CInStreamMemory() = default;
    uint32_t m_references = 1;
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
};

// Output stream of the LZMA encoder over a memory block of fixed capacity.
// A write that does not fit whole sets the overflow flag and fails without
// writing anything.
class COutStreamMemory {
public:
    static COutStreamMemory* Create(uint8_t* buffer, uint64_t capacity);
    uint32_t QueryInterface(LzmaStreamInterface id, void** object);
    uint32_t AddRef();
    uint32_t Release();
    uint32_t Write(const uint8_t* data, uint32_t size, uint32_t* processed);
    // Writes `value` count times, under the same rule.
    uint32_t WriteByte(uint8_t value, uint32_t count, uint32_t* processed);
    uint64_t Position() const { return m_position; }
    bool Overflowed() const { return m_overflow != 0; }

private:
    COutStreamMemory() = default;
    uint32_t m_references = 1;
    uint8_t* m_buffer = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_position = 0;
    uint8_t m_overflow = 0;
};

// Size of the LZMA block header.
constexpr uint32_t k_lzmaHeaderSize = 14;

// Dictionary size the encoder uses for a source: 1 for an empty source,
// otherwise the smallest power of two greater than the length, at most 2^26.
uint32_t LzmaDictionarySize(uint64_t sourceLength);

// Encodes the source as an LZMA block (header included) into the destination.
// 0 success, 1 the output did not fit or the header could not be written,
// -1 the encoder failed. *produced is the output length (0xFFFFFFFF when it
// no longer fits 32 bits).
int LzmaCompressBuffer(const uint8_t* source, uint64_t sourceLength, uint8_t* destination,
                       uint64_t capacity, uint32_t* produced, LzmaAllocateHook allocate,
                       LzmaFreeHook free, LzmaMoveHook move);

// Decodes an LZMA block into at most capacity bytes. Fails on a block shorter
// than the header, a filter byte other than 0, a properties byte above 224 or
// properties the coder does not support, or a decoder error (which includes
// input that ends before the output is complete and before an end marker).
// Decoding stops when the capacity is full or at an end marker; *produced is
// the number of bytes written.
bool LzmaDecompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                          uint32_t capacity, uint32_t* produced, LzmaAllocateHook allocate,
                          LzmaFreeHook free);

namespace System_KComp {

// zlib window bits for a source length: 8 up to 256 bytes, 9 up to 512, ...,
// 14 up to 16384, 15 above.
int ZlibWindowBits(uint32_t sourceLength);
// zlib level for a step parameter: 1 -> 9, 2 -> 1, else the default level.
int ZlibLevel(uint8_t parameter);

void CompressZlib(uint8_t* destination, uint32_t* length, const uint8_t* source,
                  uint32_t sourceLength, uint32_t* extra, uint8_t parameter);
void CompressBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source,
                   uint32_t sourceLength, uint32_t* extra, uint8_t parameter);
void CompressLzma(uint8_t* destination, uint32_t* length, const uint8_t* source,
                  uint32_t sourceLength, uint32_t* extra, uint8_t parameter);

bool DecompressZlib(uint8_t* destination, uint32_t* length, const uint8_t* source,
                    uint32_t sourceLength);
bool DecompressBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source,
                     uint32_t sourceLength);
bool DecompressLzma(uint8_t* destination, uint32_t* length, const uint8_t* source,
                    uint32_t sourceLength);

// Expansion without a buffer for the whole result, for the checks that come
// before a buffer of a length an archive claims is made.
// The first `want` bytes a zlib (bzip2) stream expands to, into out; false
// when the stream is damaged or ends before them.
bool PeekZlib(const uint8_t* source, uint32_t sourceLength, uint8_t* out, uint32_t want);
bool PeekBzip2(const uint8_t* source, uint32_t sourceLength, uint8_t* out, uint32_t want);
// Expands a whole bzip2 stream and keeps nothing of it: the number of bytes
// it gives, counted up to most + 1 (the rest is not expanded), or -1 when it
// is damaged or ends early.
int64_t MeasureBzip2(const uint8_t* source, uint32_t sourceLength, uint64_t most);

} // namespace System_KComp
