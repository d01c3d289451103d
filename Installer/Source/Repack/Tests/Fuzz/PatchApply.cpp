// Patches from a patch archive through the applier: whatever the bytes, the
// applier refuses or builds a target of exactly the header's size, never
// reading or writing past a block and never allocating more than the patch
// can describe (the fuzzer's memory limit would stop a huge allocation).
//
// Input: byte 0 the source length n, byte 1 bit 0 whether the caller gives
// the header's CRC as the archive's (so that the source checks can pass),
// then the patch, then the n source bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Installer/Source/Repack/InstallerBSDiff.h"
#include "System/Memory.h"

namespace {

uint32_t U32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// Flags 16 reaches libvorbisfile, which loses memory of its own when the
// chain scan of a damaged stream fails inside ov_open_callbacks (see
// OggDecode.cpp); only stacks through those libraries are let go.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvorbisfile.so\nleak:libvorbis.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20))
        return 0;
    const size_t sourceLength = data[0];
    if (sourceLength > size - 2)
        return 0;
    const uint8_t* patch = data + 2;
    const uint32_t patchLength = uint32_t(size - 2 - sourceLength);
    // Own copies, so that the sanitizer sees every read past their ends.
    const std::vector<uint8_t> patchBytes(patch, patch + patchLength);
    const std::vector<uint8_t> source(patch + patchLength, patch + patchLength + sourceLength);
    const uint32_t givenCRC = (data[1] & 1) && patchLength >= 8 ? U32(patchBytes.data() + 4) : 0;

    static StackBuffer<4194304>* out = new StackBuffer<4194304>();
    const Result result = CMUpdate::PTCApply("fuzz.patch", patchBytes.data(), patchLength, out, source.data(),
                                             uint32_t(sourceLength), givenCRC);
    if (result.GetSeverity() != Result::SUCCESS && result.GetSeverity() != Result::ERROR)
        std::abort();
    if (!result.IsSuccess() || patchLength < 24)
        return 0;

    const uint8_t flags = patchBytes[3];
    const uint32_t target = U32(patchBytes.data() + 12);
    if (flags == CMUpdate::k_patchFlagCopy &&
        (out->GetSize() != target || std::memcmp(out->GetData(), patchBytes.data() + 24, target) != 0))
        std::abort();
    if ((flags == CMUpdate::k_patchFlagBSDiff || flags == CMUpdate::k_patchFlagPackedBSDiff) &&
        out->GetSize() != target)
        std::abort();
    if (flags == CMUpdate::k_patchFlagPackedBSDiff && patchLength > 24) {
        // The unpacked form applies on its own to the same target.
        uint32_t length = patchLength;
        uint8_t* unpacked = PTCUnpackRLE(patchBytes.data(), &length);
        if (unpacked == nullptr)
            std::abort();
        std::vector<uint8_t> again(target);
        if (!PTCApplyBSDiff40(unpacked, length, again.data(), target, source.data(), uint32_t(sourceLength)) ||
            std::memcmp(again.data(), out->GetData(), target) != 0)
            std::abort();
        Tarvolin::Memory::Free(unpacked);
    }
    return 0;
}
