/*
 * Compresses, expands and peeks into zlib, bzip2 and LZMA data held in memory. The zlib and LZMA
 * calls take their working memory from an arena owned by the calling thread and reset it at their
 * start, so nothing allocated there may be kept from one call to the next. Requests the arena has
 * no room for go to the core allocator, and freeing tells the two apart by address. bzip2 does not
 * use the arena. For the compress and decompress calls *length is the room in destination on entry
 * and the size produced on success.
 */
#include "Packages/Kivra/Codecs.h"

#include "System/Memory.h"
#include "System/ThreadLocalStorage.h"

#include <bzlib.h>
#include <zlib.h>

#include <new>

// ---------------------------------------------------------------------------
// Codec arena

namespace {

// One slot for the whole process; the arena found through it belongs to the calling thread.
Tarvolin::ThreadLocalStorage::Slot s_codecArenaSlot;

} // namespace

// The arena is built by placement new in memory from the core allocator, so it must be ended by
// DestroyForThread and never by delete.
void* CodecArena::CreateForThread(void*)
{
    void* memory = Tarvolin::Memory::Allocate(sizeof(CodecArena), 0, __FILE__, __LINE__, "CodecArena");
    return new (memory) CodecArena();
}

void CodecArena::DestroyForThread(void* arena)
{
    if (arena == nullptr)
        return;
    // Placement new has no matching delete: the destructor is called by hand, then the memory goes
    // back to the allocator it came from.
    static_cast<CodecArena*>(arena)->~CodecArena();
    Tarvolin::Memory::Free(arena, 0, __FILE__, __LINE__, "CodecArena");
}

CodecArena* CodecArena::GetForCurrentThread()
{
    // The create and destroy functions are handed over with each Get, so no separate setup call is
    // needed before a thread first uses its arena.
    return static_cast<CodecArena*>(
        Tarvolin::ThreadLocalStorage::Get(&s_codecArenaSlot, &CodecArena::CreateForThread, nullptr,
                                          &CodecArena::DestroyForThread));
}

// Makes the whole arena available again, which ends the life of everything allocated from it on
// this thread. A null result is usable too, as Allocate and Free accept a null arena.
CodecArena* CodecArena::ResetForCurrentThread()
{
    CodecArena* arena = GetForCurrentThread();
    if (arena != nullptr)
        arena->Reset();
    return arena;
}

// Tests against the whole block, used or not. The address just past its end counts as outside.
bool CodecArena::Contains(const void* pointer) const
{
    auto* p = static_cast<const uint8_t*>(pointer);
    return p >= m_block && p < m_block + k_blockSize;
}

void* CodecArena::Allocate(CodecArena* arena, uint32_t count, uint32_t size)
{
    // Widened before multiplying: 65536 items of 65536 bytes would come to 0 in 32 bits.
    uint64_t bytes = static_cast<uint64_t>(count) * size;
    // Rounds up to a multiple of k_alignment, which must be a power of two for the mask to work.
    // With an alignment of 16, 20 bytes would become 32.
    bytes = (bytes + (k_alignment - 1)) & ~static_cast<uint64_t>(k_alignment - 1);
    // Strictly less, so a request for exactly the room left goes to the core allocator.
    if (arena != nullptr && bytes < arena->RoomLeft()) {
        void* result = arena->m_next;
        arena->m_next += bytes;
        return result;
    }
    return Tarvolin::Memory::Allocate(static_cast<size_t>(bytes), 0, __FILE__, __LINE__, "CodecArena");
}

// Pieces inside the arena are not given back one by one; their room returns with the next reset.
void CodecArena::Free(CodecArena* arena, void* pointer)
{
    if (pointer == nullptr || (arena != nullptr && arena->Contains(pointer)))
        return;
    // Blocks outside the arena came from the core allocator: they go back there.
    Tarvolin::Memory::Free(pointer, 0, __FILE__, __LINE__, "CodecArena");
}

// The LZMA callbacks carry no context pointer, so the arena is looked up for each request.
void* CodecArena::AllocateForLzma(uint32_t size)
{
    return Allocate(GetForCurrentThread(), 1, size);
}

// Looks up the arena of the thread that frees, so memory must be freed on the thread that
// allocated it. Otherwise Contains would not recognise it.
void CodecArena::FreeForLzma(void* pointer)
{
    Free(GetForCurrentThread(), pointer);
}

// ---------------------------------------------------------------------------
// zlib, bzip2 and LZMA stages

namespace {

// opaque is the arena that ArenaStream stored in the stream; null makes Allocate use the core
// allocator.
voidpf ZlibAllocate(voidpf opaque, uInt items, uInt size)
{
    return CodecArena::Allocate(static_cast<CodecArena*>(opaque), items, size);
}

void ZlibFree(voidpf opaque, voidpf address)
{
    CodecArena::Free(static_cast<CodecArena*>(opaque), address);
}

// A zlib stream whose memory comes from the calling thread's arena, which
// is reset for the call; not yet initialised.
z_stream ArenaStream()
{
    // Zeroed because zlib reads next_in and avail_in during inflateInit, before SetStreamBuffers
    // has set them.
    z_stream stream{};
    stream.zalloc = ZlibAllocate;
    stream.zfree = ZlibFree;
    // The reset takes back the memory of any earlier stream, so a thread can have only one of
    // these streams in use at a time.
    stream.opaque = CodecArena::ResetForCurrentThread();
    return stream;
}

// Points an initialised stream at all of source and at most `length` bytes
// of destination.
void SetStreamBuffers(z_stream& stream, uint8_t* destination, uint32_t length, const uint8_t* source,
                      uint32_t sourceLength)
{
    // zlib declares next_in without const but only reads through it.
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceLength;
    stream.next_out = destination;
    stream.avail_out = length;
}

void* MoveForLzma(void* destination, const void* source, uint32_t length)
{
    return Tarvolin::Memory::Copy(destination, source, length);
}

} // namespace

namespace System_KComp {

// The smallest window from 8 to 15 bits that covers the source: 256 bytes give 8, 257 give 9, 1000
// give 10, and anything above 16384 gives 15.
int ZlibWindowBits(uint32_t sourceLength)
{
    int bits = 8;
    while (bits < 15 && sourceLength > (1u << bits))
        ++bits;
    return bits;
}

// Maps the parameter to a zlib level: 1 is the strongest, 2 the fastest, and other values take
// zlib's default.
int ZlibLevel(uint8_t parameter)
{
    switch (parameter) {
    case 1:
        return 9;
    case 2:
        return 1;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

void CompressZlib(uint8_t* destination, uint32_t* length, const uint8_t* source,
                  uint32_t sourceLength, uint32_t* extra, uint8_t parameter)
{
    *extra = 0;
    z_stream stream = ArenaStream();
    if (deflateInit2(&stream, ZlibLevel(parameter), Z_DEFLATED, ZlibWindowBits(sourceLength), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    SetStreamBuffers(stream, destination, *length, source, sourceLength);
    // A single call with Z_FINISH returns Z_STREAM_END only if the whole result fitted in
    // destination.
    const int result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    // deflateEnd stands first so that it runs even when deflate failed. On failure *length keeps
    // the value passed in.
    if (deflateEnd(&stream) == Z_OK && result == Z_STREAM_END)
        *length = static_cast<uint32_t>(produced);
}

bool DecompressZlib(uint8_t* destination, uint32_t* length, const uint8_t* source,
                    uint32_t sourceLength)
{
    z_stream stream = ArenaStream();
    if (inflateInit(&stream) != Z_OK)
        return false;
    SetStreamBuffers(stream, destination, *length, source, sourceLength);
    // Needs the complete stream and room for its whole output. A truncated stream or a destination
    // that is too small does not reach Z_STREAM_END, and *length is then left as it was.
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END)
        return false;
    *length = static_cast<uint32_t>(produced);
    return true;
}

void CompressBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source,
                   uint32_t sourceLength, uint32_t* extra, uint8_t)
{
    *extra = 0;
    unsigned int produced = *length;
    // Block size 9 is bzip2's largest, 900 kB; the zeros mean no messages and the default work
    // factor. If this fails, for example because the result does not fit, *length is set to
    // sourceLength.
    int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(destination), &produced,
                                          const_cast<char*>(reinterpret_cast<const char*>(source)),
                                          sourceLength, 9, 0, 0);
    *length = result == BZ_OK ? produced : sourceLength;
}

bool DecompressBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source,
                     uint32_t sourceLength)
{
    unsigned int produced = *length;
    // Takes produced as the room available and replaces it with the size written. The zeros select
    // the normal, faster algorithm and no messages.
    int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(destination), &produced,
                                            const_cast<char*>(reinterpret_cast<const char*>(source)),
                                            sourceLength, 0, 0);
    if (result != BZ_OK)
        return false;
    *length = produced;
    return true;
}

void CompressLzma(uint8_t* destination, uint32_t* length, const uint8_t* source,
                  uint32_t sourceLength, uint32_t*, uint8_t)
{
    CodecArena::ResetForCurrentThread();
    uint32_t produced = 0;
    // A result of 0 means success; anything else sets *length to sourceLength, as in
    // CompressBzip2.
    int result = LzmaCompressBuffer(source, sourceLength, destination, *length, &produced,
                                    CodecArena::AllocateForLzma, CodecArena::FreeForLzma, MoveForLzma);
    *length = result == 0 ? produced : sourceLength;
}

// Expands just the first `want` bytes and succeeds only if all of them were produced; the stream
// itself may be longer.
bool PeekZlib(const uint8_t* source, uint32_t sourceLength, uint8_t* out, uint32_t want)
{
    z_stream stream = ArenaStream();
    if (inflateInit(&stream) != Z_OK)
        return false;
    SetStreamBuffers(stream, out, want, source, sourceLength);
    int result = Z_OK;
    // Stops when out is full, the stream ends or an error comes up. Truncated input cannot loop
    // forever, because inflate returns Z_BUF_ERROR when it can make no progress.
    while (stream.avail_out != 0 && result == Z_OK)
        result = inflate(&stream, Z_SYNC_FLUSH);
    const bool filled = stream.avail_out == 0;
    inflateEnd(&stream);
    return filled;
}

namespace {

void* Bzip2Allocate(void*, int items, int size)
{
    return Tarvolin::Memory::Allocate(static_cast<size_t>(items) * static_cast<size_t>(size), 0, __FILE__,
                                      __LINE__, "bzip2");
}

void Bzip2Free(void*, void* address)
{
    Tarvolin::Memory::Free(address, 0, __FILE__, __LINE__, "bzip2");
}

// Runs a bzip2 stream through out (outLength bytes, reused for every
// piece) and hands each piece to take, which answers whether to go on.
// True when the stream ended, or when take stopped it; false when it is
// damaged or its input ends before the stream does.
template <class Take>
bool ExpandBzip2(const uint8_t* source, uint32_t sourceLength, char* out, uint32_t outLength, Take&& take)
{
    bz_stream stream{};
    stream.bzalloc = Bzip2Allocate;
    stream.bzfree = Bzip2Free;
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return false;
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(source));
    stream.avail_in = sourceLength;
    bool result = false;
    for (;;) {
        // Starts again at the front of out, so take must be done with a piece before it returns.
        stream.next_out = out;
        stream.avail_out = outLength;
        const int status = BZ2_bzDecompress(&stream);
        const uint32_t produced = outLength - stream.avail_out;
        if (status != BZ_OK && status != BZ_STREAM_END)
            break;
        // Asked before the end of the stream is checked, so the last piece is handed over too.
        if (!take(produced)) {
            result = true;
            break;
        }
        if (status == BZ_STREAM_END) {
            result = true;
            break;
        }
        // All input was taken and the output has room left: the input ended
        // before the stream did.
        if (stream.avail_out != 0)
            break;
    }
    // Reached from every exit of the loop, so the decoder's memory is freed on errors as well.
    BZ2_bzDecompressEnd(&stream);
    return result;
}

} // namespace

bool PeekBzip2(const uint8_t* source, uint32_t sourceLength, uint8_t* out, uint32_t want)
{
    uint32_t got = 0;
    const bool ok = ExpandBzip2(source, sourceLength, reinterpret_cast<char*>(out), want, [&](uint32_t produced) {
        got = produced;
        return false; // one piece of `want` bytes is all we look at
    });
    // got is smaller than want when the stream, or its input, ends early.
    return ok && got == want;
}

// Finds the expanded size without keeping the output. Returns -1 for a damaged or cut-off stream
// and most + 1 as soon as the size exceeds most. With most = 100000, the second full piece brings
// total to 131072, expanding stops and the result is 100001.
int64_t MeasureBzip2(const uint8_t* source, uint32_t sourceLength, uint64_t most)
{
    constexpr uint32_t k_pieceSize = 65536;
    char* piece = static_cast<char*>(Tarvolin::Memory::Allocate(k_pieceSize, 0, __FILE__, __LINE__, "bzip2"));
    uint64_t total = 0;
    const bool ok = ExpandBzip2(source, sourceLength, piece, k_pieceSize, [&](uint32_t produced) {
        total += produced;
        return total <= most;
    });
    // Freed before ok is looked at, so both returns below leave nothing behind.
    Tarvolin::Memory::Free(piece, 0, __FILE__, __LINE__, "bzip2");
    if (!ok)
        return -1;
    return static_cast<int64_t>(total > most ? most + 1 : total);
}

bool DecompressLzma(uint8_t* destination, uint32_t* length, const uint8_t* source,
                    uint32_t sourceLength)
{
    CodecArena::ResetForCurrentThread();
    uint32_t produced = 0;
    // On failure *length is left unchanged, though destination may already have been written to.
    if (!LzmaDecompressBuffer(source, sourceLength, destination, *length, &produced,
                              CodecArena::AllocateForLzma, CodecArena::FreeForLzma))
        return false;
    *length = produced;
    return true;
}

} // namespace System_KComp
