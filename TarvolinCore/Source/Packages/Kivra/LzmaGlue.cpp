// The LZMA glue: the 14-byte block header around a raw LZMA stream, the
// memory streams of the encoder and the memory hooks it allocates through.
// liblzma's raw LZMA1 coder does the coding.

#include "Packages/Kivra/Codecs.h"

#include "System/Memory.h"

#include <lzma.h>

#include <atomic>
#include <cstring>
#include <new>

LzmaMemoryHooksTable LzmaMemoryHooks = {nullptr, nullptr, nullptr};

namespace {

// Every access to an entry of the hooks table is atomic: encoders on several
// threads fill and read the table at the same time, and although every fill
// writes the same value, plain concurrent writes would still be a data race.
template <typename Hook>
Hook LoadHook(Hook& entry)
{
    return std::atomic_ref<Hook>(entry).load(std::memory_order_acquire);
}

// Stores the hook when the entry is still empty; a filled entry keeps its
// first value.
template <typename Hook>
void FillHook(Hook& entry, Hook hook)
{
    Hook empty = nullptr;
    std::atomic_ref<Hook>(entry).compare_exchange_strong(empty, hook, std::memory_order_acq_rel);
}

} // namespace

// ---------------------------------------------------------------------------
// Memory streams

namespace {

// QueryInterface of both memory streams: each answers, with a reference
// added, to its own interface only.
template <typename Stream>
uint32_t AnswerQuery(Stream* stream, LzmaStreamInterface own, LzmaStreamInterface id, void** object)
{
    if (id != own) {
        *object = nullptr;
        return k_lzmaStreamNoInterface;
    }
    *object = stream;
    stream->AddRef();
    return k_lzmaStreamOk;
}

// Release of both memory streams: the last reference destroys the stream
// and gives its memory back.
template <typename Stream>
uint32_t DropReference(Stream* stream, uint32_t* references, const char* what)
{
    const uint32_t left = --*references;
    if (left == 0) {
        stream->~Stream();
        Tarvolin::Memory::Free(stream, 0, __FILE__, __LINE__, what);
    }
    return left;
}

} // namespace

CInStreamMemory* CInStreamMemory::Create(const uint8_t* data, uint64_t size)
{
    void* memory = Tarvolin::Memory::Allocate(sizeof(CInStreamMemory), 0, __FILE__, __LINE__, "CInStreamMemory");
    auto* stream = new (memory) CInStreamMemory();
    stream->m_data = data;
    stream->m_size = size;
    return stream;
}

uint32_t CInStreamMemory::QueryInterface(LzmaStreamInterface id, void** object)
{
    return AnswerQuery(this, LzmaStreamInterface::SequentialInStream, id, object);
}

uint32_t CInStreamMemory::AddRef()
{
    return ++m_references;
}

uint32_t CInStreamMemory::Release()
{
    return DropReference(this, &m_references, "CInStreamMemory");
}

uint32_t CInStreamMemory::Read(uint8_t* data, uint32_t size, uint32_t* processed)
{
    uint64_t left = m_size - m_position;
    uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
    if (n > 0)
        std::memcpy(data, m_data + m_position, n);
    m_position += n;
    if (processed != nullptr)
        *processed = n;
    return k_lzmaStreamOk;
}

COutStreamMemory* COutStreamMemory::Create(uint8_t* buffer, uint64_t capacity)
{
    void* memory = Tarvolin::Memory::Allocate(sizeof(COutStreamMemory), 0, __FILE__, __LINE__, "COutStreamMemory");
    auto* stream = new (memory) COutStreamMemory();
    stream->m_buffer = buffer;
    stream->m_capacity = capacity;
    return stream;
}

uint32_t COutStreamMemory::QueryInterface(LzmaStreamInterface id, void** object)
{
    return AnswerQuery(this, LzmaStreamInterface::SequentialOutStream, id, object);
}

uint32_t COutStreamMemory::AddRef()
{
    return ++m_references;
}

uint32_t COutStreamMemory::Release()
{
    return DropReference(this, &m_references, "COutStreamMemory");
}

uint32_t COutStreamMemory::Write(const uint8_t* data, uint32_t size, uint32_t* processed)
{
    if (processed != nullptr)
        *processed = 0;
    if (m_capacity - m_position < size) {
        m_overflow = 1;
        return k_lzmaStreamFail;
    }
    if (size > 0)
        std::memcpy(m_buffer + m_position, data, size);
    m_position += size;
    if (processed != nullptr)
        *processed = size;
    return k_lzmaStreamOk;
}

uint32_t COutStreamMemory::WriteByte(uint8_t value, uint32_t count, uint32_t* processed)
{
    if (processed != nullptr)
        *processed = 0;
    if (m_capacity - m_position < count) {
        m_overflow = 1;
        return k_lzmaStreamFail;
    }
    if (count > 0)
        std::memset(m_buffer + m_position, value, count);
    m_position += count;
    if (processed != nullptr)
        *processed = count;
    return k_lzmaStreamOk;
}

// ---------------------------------------------------------------------------
// Encoder and decoder

namespace {

// Encoder settings, kept here in one place: lc 3, lp 0, pb 2 (properties
// byte 0x5D), normal mode with the binary-tree match finder, 64 fast bytes.
constexpr uint32_t k_lzmaLc = 3;
constexpr uint32_t k_lzmaLp = 0;
constexpr uint32_t k_lzmaPb = 2;
constexpr uint32_t k_lzmaNiceLength = 64;
constexpr uint32_t k_lzmaMaxDictionary = 1u << 26;
// Size of the chunks the encoder moves between its streams and the coder.
constexpr uint32_t k_lzmaChunkSize = 8192;

void* HookTableAllocate(void*, size_t count, size_t size)
{
    const LzmaAllocateHook allocate = LoadHook(LzmaMemoryHooks.allocate);
    if (allocate == nullptr)
        return nullptr;
    if (size != 0 && count > UINT32_MAX / size)
        return nullptr;
    return allocate(static_cast<uint32_t>(count * size));
}

void HookTableFree(void*, void* pointer)
{
    if (const LzmaFreeHook release = LoadHook(LzmaMemoryHooks.free))
        release(pointer);
}

// The decoder allocates through the hooks its caller gave.
struct DecoderHooks {
    LzmaAllocateHook allocate;
    LzmaFreeHook free;
};

void* DecoderAllocate(void* opaque, size_t count, size_t size)
{
    auto* hooks = static_cast<DecoderHooks*>(opaque);
    if (hooks->allocate == nullptr || (size != 0 && count > UINT32_MAX / size))
        return nullptr;
    return hooks->allocate(static_cast<uint32_t>(count * size));
}

void DecoderFree(void* opaque, void* pointer)
{
    auto* hooks = static_cast<DecoderHooks*>(opaque);
    if (hooks->free != nullptr)
        hooks->free(pointer);
}

} // namespace

uint32_t LzmaDictionarySize(uint64_t sourceLength)
{
    if (sourceLength == 0)
        return 1;
    uint32_t size = 1;
    while (size <= sourceLength && size < k_lzmaMaxDictionary)
        size <<= 1;
    return size;
}

int LzmaCompressBuffer(const uint8_t* source, uint64_t sourceLength, uint8_t* destination,
                       uint64_t capacity, uint32_t* produced, LzmaAllocateHook allocate,
                       LzmaFreeHook free, LzmaMoveHook move)
{
    FillHook(LzmaMemoryHooks.allocate, allocate);
    FillHook(LzmaMemoryHooks.free, free);
    FillHook(LzmaMemoryHooks.move, move);
    *produced = 0;

    const uint32_t dictionarySize = LzmaDictionarySize(sourceLength);

    // The coder: raw LZMA1 without end marker (the block header carries the
    // length). liblzma's smallest dictionary is 4096 bytes; the header still
    // names the size chosen above, which readers ignore.
    int result = 0;
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = dictionarySize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dictionarySize;
    options.lc = k_lzmaLc;
    options.lp = k_lzmaLp;
    options.pb = k_lzmaPb;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = k_lzmaNiceLength;
    options.mf = LZMA_MF_BT4;
    options.depth = 0;
    options.ext_flags = 0;
    options.ext_size_low = UINT32_MAX;
    options.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_allocator allocator{HookTableAllocate, HookTableFree, nullptr};
    lzma_stream coder = LZMA_STREAM_INIT;
    coder.allocator = &allocator;
    const bool coderReady = lzma_raw_encoder(&coder, filters) == LZMA_OK;
    if (!coderReady)
        result = -1;

    CInStreamMemory* in = CInStreamMemory::Create(source, sourceLength);
    COutStreamMemory* out = COutStreamMemory::Create(destination, capacity);

    // Header: the filter byte, the coder properties (properties byte and
    // dictionary size) and the content length, low byte first.
    uint8_t header[k_lzmaHeaderSize - 1];
    header[0] = static_cast<uint8_t>((k_lzmaPb * 5 + k_lzmaLp) * 9 + k_lzmaLc);
    for (int i = 0; i < 4; ++i)
        header[1 + i] = static_cast<uint8_t>(dictionarySize >> (8 * i));
    for (int i = 0; i < 8; ++i)
        header[5 + i] = static_cast<uint8_t>(sourceLength >> (8 * i));
    bool headerWritten = out->WriteByte(0, 1, nullptr) == k_lzmaStreamOk &&
                         out->Write(header, sizeof header, nullptr) == k_lzmaStreamOk;
    if (!headerWritten) {
        result = 1;
    } else if (coderReady) {
        uint8_t inChunk[k_lzmaChunkSize];
        uint8_t outChunk[k_lzmaChunkSize];
        bool inputDone = false;
        bool encoderFailed = false;
        coder.next_out = outChunk;
        coder.avail_out = sizeof outChunk;
        for (;;) {
            if (coder.avail_in == 0 && !inputDone) {
                uint32_t got = 0;
                in->Read(inChunk, sizeof inChunk, &got);
                coder.next_in = inChunk;
                coder.avail_in = got;
                inputDone = got == 0;
            }
            lzma_ret ret = lzma_code(&coder, inputDone ? LZMA_FINISH : LZMA_RUN);
            if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
                encoderFailed = true;
                break;
            }
            if (coder.avail_out == 0 || ret == LZMA_STREAM_END) {
                uint32_t n = static_cast<uint32_t>(sizeof outChunk - coder.avail_out);
                if (out->Write(outChunk, n, nullptr) != k_lzmaStreamOk)
                    break; // overflow: the block does not fit
                coder.next_out = outChunk;
                coder.avail_out = sizeof outChunk;
            }
            if (ret == LZMA_STREAM_END)
                break;
        }
        *produced = out->Position() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out->Position());
        result = out->Overflowed() ? 1 : encoderFailed ? -1 : 0;
    }

    in->Release();
    out->Release();
    lzma_end(&coder);
    return result;
}

bool LzmaDecompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                          uint32_t capacity, uint32_t* produced, LzmaAllocateHook allocate,
                          LzmaFreeHook free)
{
    if (sourceLength < k_lzmaHeaderSize)
        return false;
    *produced = 0;
    const uint32_t properties = source[1];
    if (source[0] != 0 || properties > 224)
        return false;
    if (capacity == 0)
        return true;

    lzma_options_lzma options{};
    options.lc = properties % 9;
    options.lp = (properties / 9) % 5;
    options.pb = properties / 45;
    // No distance can reach past the start of the output, so a dictionary as
    // large as the output serves any stream, whatever its header says.
    options.dict_size = capacity < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : capacity;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    DecoderHooks hooks{allocate, free};
    lzma_allocator allocator{DecoderAllocate, DecoderFree, &hooks};
    lzma_stream coder = LZMA_STREAM_INIT;
    coder.allocator = &allocator;
    if (lzma_raw_decoder(&coder, filters) != LZMA_OK) {
        lzma_end(&coder);
        return false;
    }
    coder.next_in = source + k_lzmaHeaderSize;
    coder.avail_in = sourceLength - k_lzmaHeaderSize;
    coder.next_out = destination;
    coder.avail_out = capacity;
    bool ok = false;
    for (;;) {
        lzma_ret ret = lzma_code(&coder, LZMA_FINISH);
        if (ret == LZMA_STREAM_END || (ret == LZMA_OK && coder.avail_out == 0)) {
            ok = true; // an end marker, or the whole capacity decoded
            break;
        }
        if (ret != LZMA_OK)
            break; // data error, or input that ended too early
    }
    *produced = static_cast<uint32_t>(coder.total_out);
    lzma_end(&coder);
    return ok;
}
