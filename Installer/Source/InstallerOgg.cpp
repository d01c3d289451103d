/*
 * Decodes an Ogg Vorbis stream held in memory into a complete 16-bit PCM WAV image. The four
 * OggMemory callbacks let vorbisfile treat the input as a file, sharing one cursor in the source
 * object. Decoded pieces are copied into a chunk list first, since the total size and the highest
 * rate and channel count are known only at the end. The output is then sized once, the header
 * written and the chunks joined behind it. Decode errors return before the output is touched.
 */
#include "Installer/Source/InstallerOgg.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "System/Memory.h"

namespace {

constexpr uint32_t k_wavHeaderSize = 44;
constexpr int k_readSize = 8192;

// One read of decoded PCM, tagged with the section's rate and channels.
struct OggChunk {
    uint32_t rate;
    uint32_t channels;
    uint8_t* bytes;
    uint32_t size;
};

// The chunks of one decode, freed with it whatever the outcome.
class OggChunkList {
public:
    OggChunkList() = default;
    OggChunkList(const OggChunkList&) = delete;
    OggChunkList& operator=(const OggChunkList&) = delete;
    ~OggChunkList()
    {
        // The list owns the copies made in Append; copying the list is disabled because two lists
        // would free the same bytes.
        for (const OggChunk& chunk : m_chunks)
            Tarvolin::Memory::Free(chunk.bytes, 0, __FILE__, __LINE__, "OggChunk");
    }

    void Append(uint32_t rate, uint32_t channels, const uint8_t* bytes, uint32_t size)
    {
        // The core allocator stops the process rather than fail, so the copy
        // cannot be lost between the two steps.
        uint8_t* copy = static_cast<uint8_t*>(Tarvolin::Memory::Allocate(size, 0, __FILE__, __LINE__, "OggChunk"));
        // A copy is needed because the decode loop reuses its one read buffer for the next piece.
        std::memcpy(copy, bytes, size);
        m_chunks.push_back(OggChunk{rate, channels, copy, size});
    }

    const Tarvolin::StdVector<OggChunk>& Chunks() const { return m_chunks; }

private:
    Tarvolin::StdVector<OggChunk> m_chunks;
};

// Clears an opened vorbisfile handle when the decode ends.
class OggFileCloser {
public:
    explicit OggFileCloser(OggVorbis_File* file) : m_file(file) {}
    ~OggFileCloser() { ov_clear(m_file); }
    OggFileCloser(const OggFileCloser&) = delete;
    OggFileCloser& operator=(const OggFileCloser&) = delete;

private:
    OggVorbis_File* m_file;
};

// Stores the low 16 bits, lowest byte first, as WAV requires whatever the host's byte order;
// 0x1234 becomes 34 12.
void WriteU16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void WriteU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void WriteWAVHeader(uint8_t* p, uint32_t channels, uint32_t rate, uint32_t dataSize)
{
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36 header bytes plus the
    // data, so 1000 bytes of PCM give 1036.
    WriteU32(p + 4, dataSize + 36);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    WriteU32(p + 16, 16);
    WriteU16(p + 20, 1);
    WriteU16(p + 22, channels);
    WriteU32(p + 24, rate);
    // Bytes per second at two bytes a sample: 44100 Hz stereo gives 44100 * 2 * 2 = 176400. The
    // block size below is the same product without the rate, here 4.
    WriteU32(p + 28, rate * channels * 2);
    WriteU16(p + 32, channels * 2);
    WriteU16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    WriteU32(p + 40, dataSize);
}

Result OggError(const std::string& detail)
{
    return Result(Result::ERROR, detail);
}

} // namespace

size_t OggMemoryRead(void* destination, size_t elementSize, size_t elementCount, void* source)
{
    OggMemorySource* memory = static_cast<OggMemorySource*>(source);
    if (elementSize == 0)
        return 0;
    const size_t left = memory->m_size - memory->m_cursor;
    // elementSize * elementCount, without overflow: more than is left
    // counts as what is left.
    size_t n = elementCount > left / elementSize ? left : elementSize * elementCount;
    // Only whole elements are delivered. With 30 bytes left, a request for 10 elements of 4 is
    // first cut to 30 and then to 28. The return value counts bytes, not elements.
    n -= n % elementSize;
    if (n > 0)
        std::memcpy(destination, memory->data + memory->m_cursor, n);
    memory->m_cursor += uint32_t(n);
    return n;
}

int OggMemorySeek(void* source, int64_t offset, int whence)
{
    OggMemorySource* memory = static_cast<OggMemorySource*>(source);
    int64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = memory->m_cursor;
        break;
    case SEEK_END:
        base = memory->m_size;
        break;
    default:
        return 0;
    }
    // Whole 64-bit positions: an offset can never wrap onto a position
    // inside the data.
    if (offset < -base || offset > int64_t(memory->m_size) - base)
        return -1;
    // The range test keeps the cursor between 0 and m_size, which the subtraction in OggMemoryRead
    // relies on. From cursor 100 in 1000 bytes, offsets -100 to 900 pass; 900 lands exactly on the
    // end, where reads return 0.
    memory->m_cursor = uint32_t(base + offset);
    return 0;
}

// Nothing to release: the bytes belong to the caller of the decode.
int OggMemoryClose(void*)
{
    return 0;
}

long OggMemoryTell(void* source)
{
    return long(static_cast<OggMemorySource*>(source)->m_cursor);
}

Result InstallerDecompressOggLimited(const uint8_t* data, uint32_t size, StackBuffer<4194304>* output,
                                     uint32_t largestPCMSize)
{
    // A caller can lower the limit but not raise it above the constant.
    largestPCMSize = std::min(largestPCMSize, k_oggLargestPCMSize);
    OggMemorySource source;
    source.data = data;
    source.m_size = data != nullptr ? size : 0;
    const ov_callbacks callbacks = {OggMemoryRead, OggMemorySeek, OggMemoryClose, OggMemoryTell};

    OggVorbis_File file;
    const int opened = ov_open_callbacks(&source, &file, nullptr, 0, callbacks);
    if (opened != 0)
        return OggError(FormatLocalized("Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} "
                                        "(InstallerDecompressOgg)",
                                        opened));
    // Made only after a successful open, since vorbisfile clears the handle itself when the open
    // fails. Being declared after source and file, it is destroyed before them, so ov_clear still
    // finds both alive when it calls the close callback.
    OggFileCloser closer(&file);
    OggChunkList chunks;

    uint32_t maxRate = 0, maxChannels = 0, total = 0;
    uint8_t buffer[k_readSize];
    int section = 0;
    for (;;) {
        const vorbis_info* info = ov_info(&file, -1);
        if (info == nullptr)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} "
                                            "(InstallerDecompressOgg)"));
        if (info->channels != 1 && info->channels != 2)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} "
                                            "(InstallerDecompressOgg)",
                                            info->channels));
        const uint32_t rate = uint32_t(info->rate);
        const uint32_t channels = uint32_t(info->channels);
        maxRate = std::max(maxRate, rate);
        maxChannels = std::max(maxChannels, channels);

        // The arguments ask for little-endian, two-byte, signed samples, matching the header
        // written below. One call may return far less than the buffer holds; 0 is the end of the
        // stream, and a negative value ends the decode with an error.
        const long n = ov_read(&file, reinterpret_cast<char*>(buffer), k_readSize, 0, 2, 1, &section);
        if (n < 0)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} "
                                            "(InstallerDecompressOgg)",
                                            int(n)));
        if (n == 0)
            break;
        // Comparing with the room left avoids overflow in the sum, and total never exceeds the
        // limit, so the subtraction cannot wrap. With a limit of 10000 and 8192 bytes kept, 1808
        // remain and a read of 4096 is refused.
        if (uint32_t(n) > largestPCMSize - total)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: PCM data over %u bytes. "
                                            "{ContactTechSupport} (InstallerDecompressOgg)",
                                            largestPCMSize));
        total += uint32_t(n);
        chunks.Append(rate, channels, buffer, uint32_t(n));
    }

    // A stream without samples still yields a valid 44-byte image, with the rate and channels of
    // the last ov_info.
    output->Resize(total + k_wavHeaderSize);
    uint8_t* image = output->GetData();
    WriteWAVHeader(image, maxChannels, maxRate, total);
    uint8_t* at = image + k_wavHeaderSize;
    for (const OggChunk& chunk : chunks.Chunks()) {
        // Comparing with the maximum is enough to find a mix: of chunks at 22050 and 44100 the
        // lower one fails. The output is already sized and partly filled by then, so its contents
        // count only on success.
        if (chunk.rate != maxRate)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: sample rate not constant, %d:%d. "
                                            "{ContactTechSupport} (InstallerDecompressOgg)",
                                            int(chunk.rate), int(maxRate)));
        if (chunk.channels != maxChannels)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: channel count not constant, %d:%d. "
                                            "{ContactTechSupport} (InstallerDecompressOgg)",
                                            int(chunk.channels), int(maxChannels)));
        std::memcpy(at, chunk.bytes, chunk.size);
        at += chunk.size;
    }
    return Result();
}

Result InstallerDecompressOgg(const uint8_t* data, uint32_t size, StackBuffer<4194304>* output)
{
    return InstallerDecompressOggLimited(data, size, output, k_oggLargestPCMSize);
}
