// Ogg Vorbis to WAV: decodes a stream held in memory (through vorbisfile
// with four memory callbacks) into one RIFF/WAVE image of 16-bit PCM:
//
//    0 "RIFF", data size + 36, "WAVE"
//   12 "fmt ", 16, format 1 (PCM), channels, rate, rate * channels * 2,
//      channels * 2, 16 bits
//   36 "data", data size
//   44 the samples, signed 16-bit little-endian, channels interleaved
//
// The stream is read 8192 bytes at a time; each read is kept as a chunk
// tagged with the rate and channel count of the stream's section at that
// moment, and the image is sized once, after the whole stream is decoded.
// Every chunk must have the same rate and channel count (the largest seen),
// so a chained stream whose sections differ is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/Engine/StackBuffer.h"

// The data source handed to vorbisfile: the caller's bytes and a cursor that
// never passes m_size.
struct OggMemorySource {
    const uint8_t* data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_cursor = 0;
};

// The callbacks, in the order vorbisfile takes them. source is an
// OggMemorySource.
//  - Read: copies min(bytes left, elementSize * elementCount), rounded down
//    to whole elements, and advances the cursor; returns the byte count
//    (vorbisfile reads one-byte elements, so also the element count).
//  - Seek: to the offset from the start (whence 0), from the cursor (1) or
//    from the end (2); any other whence keeps the cursor. A position before
//    the start or beyond m_size answers -1 and leaves the cursor; else 0.
//  - Close: 0 (the bytes belong to the caller).
//  - Tell: the cursor.
size_t OggMemoryRead(void* destination, size_t elementSize, size_t elementCount, void* source);
int OggMemorySeek(void* source, int64_t offset, int whence);
int OggMemoryClose(void* source);
long OggMemoryTell(void* source);

// Decodes size bytes at data into output (resized to the image). SUCCESS, or
// ERROR "Couldn't decompress Ogg data: <what>. {ContactTechSupport}
// (InstallerDecompressOgg)" where what is "ov_open_callbacks=%d",
// "ov_info=NULL", "channels=%d" (other than 1 or 2), "ov_read=%d" (a
// corrupt stream), "PCM data over %u bytes" (an image that would not fit
// 32-bit sizes), "sample rate not constant, %d:%d" or "channel count not
// constant, %d:%d" (the chunk's value and the largest). After an ERROR the
// output's content is undefined. The chunk copies are freed on every path.
Result InstallerDecompressOgg(const uint8_t* data, uint32_t size, StackBuffer<4194304>* output);

// The most PCM bytes an image can carry: its sizes are 32-bit, header
// included.
constexpr uint32_t k_oggLargestPCMSize = 0xFFFFFFFFu - 44;

// The same with a smaller ceiling on the PCM bytes (at most
// k_oggLargestPCMSize); *overLimit, when given, tells whether the decode
// stopped at the ceiling (its "PCM data over %u bytes" error).
Result InstallerDecompressOggLimited(const uint8_t* data, uint32_t size, StackBuffer<4194304>* output,
                                     uint32_t largestPCMSize, bool* overLimit = nullptr);

// Decoding in bounded pieces, for images too large to hold: the stream is
// decoded twice, first to measure it (every check of InstallerDecompressOgg
// and the same errors, nothing kept), then to hand the image over piece by
// piece - its 44-byte header, then the PCM of each read (at most 8192
// bytes) - to write, whose first failure ends the decode and is returned.
// The pieces are those of InstallerDecompressOgg's image, byte for byte.
struct OggImage {
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t pcmSize = 0; // the image is 44 bytes more
};
Result InstallerMeasureOgg(const uint8_t* data, uint32_t size, OggImage* image);
Result InstallerDecodeOggInPieces(const uint8_t* data, uint32_t size, const OggImage& image,
                                  const std::function<Result(const uint8_t*, uint32_t)>& write);
