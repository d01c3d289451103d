#include "Installer/Source/Engine/InstallerOgg.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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
        for (const OggChunk& chunk : m_chunks)
            Tarvolin::Memory::Free(chunk.bytes, 0, __FILE__, __LINE__, "OggChunk");
    }

    void Append(uint32_t rate, uint32_t channels, const uint8_t* bytes, uint32_t size)
    {
        // The core allocator stops the process rather than fail, so the copy
        // cannot be lost between the two steps.
        uint8_t* copy = static_cast<uint8_t*>(Tarvolin::Memory::Allocate(size, 0, __FILE__, __LINE__, "OggChunk"));
        std::memcpy(copy, bytes, size);
        m_chunks.push_back(OggChunk{rate, channels, copy, size});
    }

    const Tarvolin::StdVector<OggChunk>& Chunks() const { return m_chunks; }

private:
    Tarvolin::StdVector<OggChunk> m_chunks;
};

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
    WriteU32(p + 4, dataSize + 36);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    WriteU32(p + 16, 16);
    WriteU16(p + 20, 1);
    WriteU16(p + 22, channels);
    WriteU32(p + 24, rate);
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
    memory->m_cursor = uint32_t(base + offset);
    return 0;
}

int OggMemoryClose(void*)
{
    return 0;
}

long OggMemoryTell(void* source)
{
    return long(static_cast<OggMemorySource*>(source)->m_cursor);
}

namespace {

// Decodes a stream held in memory read by read: each Next gives the PCM of
// one read (at most k_readSize bytes; 0 at the end of the stream) with the
// rate and channel count of the stream's section at that moment.
class OggReader {
public:
    OggReader(const uint8_t* data, uint32_t size)
    {
        m_source.data = data;
        m_source.m_size = data != nullptr ? size : 0;
    }
    ~OggReader()
    {
        if (m_open)
            ov_clear(&m_file);
    }
    OggReader(const OggReader&) = delete;
    OggReader& operator=(const OggReader&) = delete;

    Result Open()
    {
        const ov_callbacks callbacks = {OggMemoryRead, OggMemorySeek, OggMemoryClose, OggMemoryTell};
        const int opened = ov_open_callbacks(&m_source, &m_file, nullptr, 0, callbacks);
        if (opened != 0)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: ov_open_callbacks=%d. "
                                            "{ContactTechSupport} (InstallerDecompressOgg)",
                                            opened));
        m_open = true;
        return Result();
    }

    Result Next(uint32_t* rate, uint32_t* channels, uint32_t* size)
    {
        *size = 0;
        const vorbis_info* info = ov_info(&m_file, -1);
        if (info == nullptr)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} "
                                            "(InstallerDecompressOgg)"));
        if (info->channels != 1 && info->channels != 2)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} "
                                            "(InstallerDecompressOgg)",
                                            info->channels));
        *rate = uint32_t(info->rate);
        *channels = uint32_t(info->channels);
        int section = 0;
        const long n = ov_read(&m_file, reinterpret_cast<char*>(m_buffer), k_readSize, 0, 2, 1, &section);
        if (n < 0)
            return OggError(FormatLocalized("Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} "
                                            "(InstallerDecompressOgg)",
                                            int(n)));
        *size = uint32_t(n);
        return Result();
    }

    const uint8_t* Bytes() const { return m_buffer; }

private:
    OggMemorySource m_source;
    OggVorbis_File m_file;
    bool m_open = false;
    uint8_t m_buffer[k_readSize];
};

Result PCMOverError(uint32_t largestPCMSize)
{
    return OggError(FormatLocalized("Couldn't decompress Ogg data: PCM data over %u bytes. {ContactTechSupport} "
                                    "(InstallerDecompressOgg)",
                                    largestPCMSize));
}

// The first piece of PCM whose rate or channel count is not the largest
// seen (rate first): the image has one of each.
Result CheckConstant(uint32_t rate, uint32_t channels, uint32_t maxRate, uint32_t maxChannels)
{
    if (rate != maxRate)
        return OggError(FormatLocalized("Couldn't decompress Ogg data: sample rate not constant, %d:%d. "
                                        "{ContactTechSupport} (InstallerDecompressOgg)",
                                        int(rate), int(maxRate)));
    if (channels != maxChannels)
        return OggError(FormatLocalized("Couldn't decompress Ogg data: channel count not constant, %d:%d. "
                                        "{ContactTechSupport} (InstallerDecompressOgg)",
                                        int(channels), int(maxChannels)));
    return Result();
}

// What a whole read of a stream saw: the largest rate and channel count
// and the PCM bytes.
struct OggTotals {
    uint32_t maxRate = 0;
    uint32_t maxChannels = 0;
    uint32_t total = 0;
};

// Reads a stream to its end, handing the PCM of each read to take (rate,
// channels, bytes, size), whose failure ends the reading. Passing
// largestPCMSize bytes of PCM is the "PCM data over" error (*overLimit set).
template <class Take>
Result ReadStream(const uint8_t* data, uint32_t size, uint32_t largestPCMSize, bool* overLimit, OggTotals* totals,
                  Take&& take)
{
    if (overLimit != nullptr)
        *overLimit = false;
    OggReader reader(data, size);
    Result result = reader.Open();
    while (result.IsOK()) {
        uint32_t rate = 0, channels = 0, n = 0;
        result = reader.Next(&rate, &channels, &n);
        if (result.IsFailure())
            break;
        totals->maxRate = std::max(totals->maxRate, rate);
        totals->maxChannels = std::max(totals->maxChannels, channels);
        if (n == 0)
            break;
        if (n > largestPCMSize - totals->total) {
            if (overLimit != nullptr)
                *overLimit = true;
            return PCMOverError(largestPCMSize);
        }
        totals->total += n;
        result = take(rate, channels, reader.Bytes(), n);
    }
    return result;
}

} // namespace

Result InstallerDecompressOggLimited(const uint8_t* data, uint32_t size, StackBuffer<4194304>* output,
                                     uint32_t largestPCMSize, bool* overLimit)
{
    OggChunkList chunks;
    OggTotals totals;
    Result result = ReadStream(data, size, std::min(largestPCMSize, k_oggLargestPCMSize), overLimit, &totals,
                               [&](uint32_t rate, uint32_t channels, const uint8_t* bytes, uint32_t n) {
                                   chunks.Append(rate, channels, bytes, n);
                                   return Result();
                               });
    if (result.IsFailure())
        return result;

    output->Resize(totals.total + k_wavHeaderSize);
    uint8_t* image = output->GetData();
    WriteWAVHeader(image, totals.maxChannels, totals.maxRate, totals.total);
    uint8_t* at = image + k_wavHeaderSize;
    for (const OggChunk& chunk : chunks.Chunks()) {
        result = CheckConstant(chunk.rate, chunk.channels, totals.maxRate, totals.maxChannels);
        if (result.IsFailure())
            return result;
        std::memcpy(at, chunk.bytes, chunk.size);
        at += chunk.size;
    }
    return Result();
}

Result InstallerDecompressOgg(const uint8_t* data, uint32_t size, StackBuffer<4194304>* output)
{
    return InstallerDecompressOggLimited(data, size, output, k_oggLargestPCMSize);
}

Result InstallerMeasureOgg(const uint8_t* data, uint32_t size, OggImage* image)
{
    *image = OggImage{};
    // The sections in order (a run of reads of one rate and channel count
    // each), to find the one the image could not hold.
    struct Section {
        uint32_t rate, channels;
    };
    Tarvolin::StdVector<Section> sections;
    OggTotals totals;
    Result result = ReadStream(data, size, k_oggLargestPCMSize, nullptr, &totals,
                               [&](uint32_t rate, uint32_t channels, const uint8_t*, uint32_t) {
                                   if (sections.empty() || sections.back().rate != rate ||
                                       sections.back().channels != channels)
                                       sections.push_back(Section{rate, channels});
                                   return Result();
                               });
    for (const Section& section : sections) {
        if (result.IsFailure())
            break;
        result = CheckConstant(section.rate, section.channels, totals.maxRate, totals.maxChannels);
    }
    if (result.IsFailure())
        return result;
    image->channels = totals.maxChannels;
    image->rate = totals.maxRate;
    image->pcmSize = totals.total;
    return Result();
}

Result InstallerDecodeOggInPieces(const uint8_t* data, uint32_t size, const OggImage& image,
                                  const std::function<Result(const uint8_t*, uint32_t)>& write)
{
    uint8_t header[k_wavHeaderSize];
    WriteWAVHeader(header, image.channels, image.rate, image.pcmSize);
    Result result = write(header, k_wavHeaderSize);
    if (result.IsFailure())
        return result;
    // The same bytes decode the same way: anything else is no image of the
    // measured one.
    OggTotals totals;
    result = ReadStream(data, size, image.pcmSize, nullptr, &totals,
                        [&](uint32_t rate, uint32_t channels, const uint8_t* bytes, uint32_t n) {
                            if (rate != image.rate || channels != image.channels)
                                return PCMOverError(image.pcmSize);
                            return write(bytes, n);
                        });
    if (result.IsOK() && totals.total != image.pcmSize)
        return PCMOverError(image.pcmSize);
    return result;
}
