// Ogg Vorbis data from an archive through the WAV decoder: whatever the
// bytes, it refuses them or gives a coherent image (a 44-byte header whose
// sizes and formats agree with the samples after it), and frees every chunk
// it kept on the way (the leak check sees any left). Decoding the same
// bytes in pieces fails the same way or gives the same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Installer/Source/Engine/InstallerOgg.h"

namespace {

uint32_t U32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint32_t U16(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

} // namespace

// libvorbisfile 1.3.7 itself loses memory (its own and libvorbis's header
// records) when the scan of a chained stream fails inside
// ov_open_callbacks: a plain ov_fopen of the same bytes loses it too. Only
// stacks through those libraries are let go; every allocation of ours is
// still checked.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbis.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An own copy, so that the sanitizer sees every read past its end.
    const std::vector<uint8_t> bytes(data, data + size);
    static StackBuffer<4194304>* out = new StackBuffer<4194304>();
    const Result result = InstallerDecompressOgg(bytes.data(), uint32_t(size), out);
    if (result.GetSeverity() != Result::SUCCESS && result.GetSeverity() != Result::ERROR)
        std::abort();
    OggImage image;
    Result pieces = InstallerMeasureOgg(bytes.data(), uint32_t(size), &image);
    uint64_t at = 0;
    if (pieces.IsSuccess()) {
        pieces = InstallerDecodeOggInPieces(bytes.data(), uint32_t(size), image, [&](const uint8_t* piece, uint32_t n) {
            if (!result.IsSuccess() || at + n > out->GetSize() || std::memcmp(out->GetData() + at, piece, n) != 0)
                std::abort();
            at += n;
            return Result();
        });
    }
    if (!(pieces == result) || (result.IsSuccess() && at != out->GetSize()))
        std::abort();
    if (!result.IsSuccess())
        return 0;
    const uint8_t* h = out->GetData();
    const uint32_t imageSize = out->GetSize();
    if (imageSize < 44 || std::memcmp(h, "RIFF", 4) != 0 || U32(h + 4) != imageSize - 8 ||
        U32(h + 40) != imageSize - 44)
        std::abort();
    const uint32_t channels = U16(h + 22);
    if ((channels != 1 && channels != 2) || U16(h + 32) != channels * 2 || (imageSize - 44) % (channels * 2) != 0)
        std::abort();
    return 0;
}
