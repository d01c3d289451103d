#include "Installer/Source/Repack/InstallerBSDiff.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Installer/Source/Engine/InstallerOgg.h"
#include "System/Checksum.h"
#include "System/Memory.h"

namespace {

constexpr uint32_t k_bsdiffHeaderEnd = 56;   // the control block starts here
constexpr uint32_t k_packedCodeStart = 28;   // after the raw length
constexpr uint32_t k_controlTripleSize = 12;
constexpr uint64_t k_largestRun = 128;       // bytes one code byte stands for
constexpr char k_bsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

uint16_t ReadU16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A 4-byte sign-magnitude integer: bit 31 the sign, bits 0-30 the magnitude.
int64_t ReadSignMagnitude(const uint8_t* p)
{
    const uint32_t v = ReadU32(p);
    const int64_t magnitude = int64_t(v & 0x7FFFFFFFu);
    return (v & 0x80000000u) ? -magnitude : magnitude;
}

// The block sizes of a BSDIFF40 payload, given its 32 header bytes (from
// offset 24 of the patch) and the number of payload bytes from there to the
// end of the patch. False when the magic is missing, a length is negative,
// the new size field is not newSize, or the control and diff blocks do not
// fit the payload.
struct BSDiffLayout {
    uint32_t controlLength = 0;
    uint32_t diffLength = 0;
    uint32_t extraLength = 0;
};

bool ReadBSDiffLayout(const uint8_t* header, uint64_t payloadLength, uint32_t newSize, BSDiffLayout* layout)
{
    if (payloadLength < k_bsdiffHeaderEnd - CMUpdate::k_patchHeaderSize)
        return false;
    if (std::memcmp(header, k_bsdiffMagic, sizeof k_bsdiffMagic) != 0)
        return false;
    // The 8-byte fields are read through their low 4 bytes.
    const int64_t control = ReadSignMagnitude(header + 8);
    const int64_t diff = ReadSignMagnitude(header + 16);
    const int64_t size = ReadSignMagnitude(header + 24);
    if (control < 0 || diff < 0 || size != int64_t(newSize))
        return false;
    const uint64_t blocks = payloadLength - (k_bsdiffHeaderEnd - CMUpdate::k_patchHeaderSize);
    if (uint64_t(control) + uint64_t(diff) > blocks)
        return false;
    layout->controlLength = uint32_t(control);
    layout->diffLength = uint32_t(diff);
    layout->extraLength = uint32_t(blocks - uint64_t(control) - uint64_t(diff));
    return true;
}

// Expands run-length code into out[0, capacity): each code byte gives a run
// cut to the room left. Stops at the end of the code, or as soon as out is
// full when stopWhenFull is set. False when a literal run reaches past the
// end of the code. *written is the number of bytes written.
bool ExpandRunLength(const uint8_t* code, uint64_t codeLength, uint8_t* out, uint64_t capacity, bool stopWhenFull,
                     uint64_t* written)
{
    uint64_t in = 0, at = 0;
    while (in < codeLength) {
        if (stopWhenFull && at == capacity)
            break;
        const uint8_t c = code[in++];
        const uint64_t n = std::min<uint64_t>(uint64_t(c & 0x7F) + 1, capacity - at);
        if (c & 0x80) {
            if (n > codeLength - in)
                return false;
            std::memcpy(out + at, code + in, n);
            in += n;
        } else {
            std::memset(out + at, 0, n);
        }
        at += n;
    }
    *written = at;
    return true;
}

Result PatchError(const char* name, const std::string& detail)
{
    return Result(Result::ERROR, FormatLocalized("{ErrorApplyingPatch%s} ", name) + detail);
}

Result BSDiffFlunked(const char* name)
{
    return PatchError(name, FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (CMUpdate::PTCApply)"));
}

} // namespace

namespace CMUpdate {

bool PTCDescribedTargetSize(const uint8_t* patch, uint32_t patchLength, uint32_t* targetSize)
{
    if (patch == nullptr || patchLength < k_patchHeaderSize)
        return false;
    const uint32_t newSize = ReadU32(patch + 12);
    BSDiffLayout layout;
    if (patch[3] == k_patchFlagBSDiff) {
        if (!ReadBSDiffLayout(patch + k_patchHeaderSize, patchLength - k_patchHeaderSize, newSize, &layout))
            return false;
    } else if (patch[3] == k_patchFlagPackedBSDiff) {
        if (patchLength < k_packedCodeStart)
            return false;
        const uint32_t raw = ReadU32(patch + k_patchHeaderSize);
        const uint64_t codeLength = patchLength - k_packedCodeStart;
        if (raw < k_bsdiffHeaderEnd || raw - k_patchHeaderSize > codeLength * k_largestRun)
            return false;
        // The BSDIFF40 header is the first 32 unpacked bytes.
        uint8_t header[k_bsdiffHeaderEnd - k_patchHeaderSize];
        uint64_t written = 0;
        if (!ExpandRunLength(patch + k_packedCodeStart, codeLength, header, sizeof header, true, &written) ||
            written != sizeof header)
            return false;
        if (!ReadBSDiffLayout(header, raw - k_patchHeaderSize, newSize, &layout))
            return false;
    } else {
        return false;
    }
    *targetSize = layout.diffLength + layout.extraLength;
    return true;
}

Result PTCApply(const char* name, const uint8_t* patch, uint32_t patchLength, StackBuffer<4194304>* out,
                const uint8_t* source, uint32_t sourceLength, uint32_t sourceCRC)
{
    if (name == nullptr)
        name = "";
    if (patch == nullptr)
        patchLength = 0;

    // A patch too short for its header shows what of the two fields it has.
    const int headerSize = patchLength >= 2 ? int(int16_t(ReadU16(patch))) : 0;
    const int version = patchLength >= 3 ? int(patch[2]) : 0;
    if (patchLength < k_patchHeaderSize || headerSize != int(k_patchHeaderSize) || version != k_patchVersion)
        return PatchError(name, FormatLocalized("(Invalid header: size %d, version %d.) {ContactTechSupport} "
                                                "(CMUpdate::PTCApply)",
                                                headerSize, version));

    const uint8_t flags = patch[3];
    const uint32_t headerCRC = ReadU32(patch + 4);
    const uint32_t headerSourceSize = ReadU32(patch + 8);
    const uint32_t targetSize = ReadU32(patch + 12);

    out->Resize(0);

    if (flags == k_patchFlagCopy) {
        const uint32_t payload = patchLength - k_patchHeaderSize;
        if (targetSize > payload)
            return PatchError(name, FormatLocalized("(Truncated copy payload: target size %d, payload size %d.) "
                                                    "{ContactTechSupport} (CMUpdate::PTCApply)",
                                                    int(targetSize), int(payload)));
        out->Resize(targetSize);
        if (targetSize > 0)
            std::memcpy(out->GetData(), patch + k_patchHeaderSize, targetSize);
        return Result();
    }

    if (flags == k_patchFlagOgg)
        return InstallerDecompressOgg(patch + k_patchHeaderSize, patchLength - k_patchHeaderSize, out);

    if (headerSourceSize != sourceLength)
        return PatchError(name, FormatLocalized("(Invalid source file size: expected %d, actual %d.) "
                                                "{ContactTechSupport} (CMUpdate::PTCApply)",
                                                int(headerSourceSize), int(sourceLength)));

    uint32_t crc = sourceCRC;
    if (crc == 0)
        crc = Tarvolin::Checksum::CRC32(source, headerSourceSize, 0);
    if (crc != headerCRC)
        return PatchError(name, FormatLocalized("(CRC mismatch: expected 0x%08x, actual 0x%08x.) "
                                                "{ContactTechSupport} (CMUpdate::PTCApply)",
                                                headerCRC, crc));

    // A header alone describes the empty file only: a target of some size
    // would hold bytes that nothing set.
    if (patchLength == k_patchHeaderSize && targetSize == 0)
        return Result();

    if (flags != k_patchFlagBSDiff && flags != k_patchFlagPackedBSDiff)
        return PatchError(name, FormatLocalized("(Unknown flags: %d.) {ContactTechSupport} (CMUpdate::PTCApply)",
                                                int(flags)));

    // The target is allocated only for a size the patch's blocks can fill.
    uint32_t described = 0;
    if (!PTCDescribedTargetSize(patch, patchLength, &described) || targetSize > described)
        return BSDiffFlunked(name);
    out->Resize(targetSize);
    if (!PTCApply_BSDiff(patch, patchLength, out->GetData(), targetSize, source, headerSourceSize))
        return BSDiffFlunked(name);
    return Result();
}

} // namespace CMUpdate

bool PTCApply_BSDiff(const uint8_t* patch, uint32_t patchLength, uint8_t* newData, uint32_t newSize,
                     const uint8_t* oldData, uint32_t oldSize)
{
    if (patch == nullptr || patchLength < 32)
        return false;
    if (patch[3] != CMUpdate::k_patchFlagPackedBSDiff)
        return PTCApplyBSDiff40(patch, patchLength, newData, newSize, oldData, oldSize);
    uint32_t length = patchLength;
    uint8_t* unpacked = PTCUnpackRLE(patch, &length);
    if (unpacked == nullptr)
        return false;
    const bool applied = PTCApplyBSDiff40(unpacked, length, newData, newSize, oldData, oldSize);
    Tarvolin::Memory::Free(unpacked);
    return applied;
}

uint8_t* PTCUnpackRLE(const uint8_t* patch, uint32_t* length)
{
    if (patch == nullptr || *length < k_packedCodeStart)
        return nullptr;
    const uint32_t raw = ReadU32(patch + CMUpdate::k_patchHeaderSize);
    const uint64_t codeLength = *length - k_packedCodeStart;
    // The raw length is checked against what the code can give before it is
    // allocated.
    if (raw < CMUpdate::k_patchHeaderSize || raw - CMUpdate::k_patchHeaderSize > codeLength * k_largestRun)
        return nullptr;
    uint8_t* unpacked = static_cast<uint8_t*>(Tarvolin::Memory::Allocate(raw, 0, __FILE__, __LINE__, "PTCUnpackRLE"));
    std::memcpy(unpacked, patch, CMUpdate::k_patchHeaderSize);
    uint64_t written = 0;
    const uint64_t room = raw - CMUpdate::k_patchHeaderSize;
    if (!ExpandRunLength(patch + k_packedCodeStart, codeLength, unpacked + CMUpdate::k_patchHeaderSize, room, false,
                         &written) ||
        written != room) {
        Tarvolin::Memory::Free(unpacked);
        return nullptr;
    }
    unpacked[3] = CMUpdate::k_patchFlagBSDiff;
    *length = raw;
    return unpacked;
}

bool PTCApplyBSDiff40(const uint8_t* patch, uint32_t patchLength, uint8_t* newData, uint32_t newSize,
                      const uint8_t* oldData, uint32_t oldSize)
{
    if (patch == nullptr || patchLength < k_bsdiffHeaderEnd || patch[3] != CMUpdate::k_patchFlagBSDiff)
        return false;
    BSDiffLayout layout;
    if (!ReadBSDiffLayout(patch + CMUpdate::k_patchHeaderSize, patchLength - CMUpdate::k_patchHeaderSize, newSize,
                          &layout))
        return false;

    const uint8_t* control = patch + k_bsdiffHeaderEnd;
    const uint8_t* const controlEnd = control + layout.controlLength;
    const uint8_t* diff = controlEnd;
    const uint8_t* const diffEnd = diff + layout.diffLength;
    const uint8_t* extra = diffEnd;
    const uint8_t* const extraEnd = extra + layout.extraLength;

    int64_t newPos = 0, oldPos = 0;
    while (newPos < int64_t(newSize)) {
        if (controlEnd - control < int64_t(k_controlTripleSize))
            return false;
        const int64_t x = ReadSignMagnitude(control);
        const int64_t y = ReadSignMagnitude(control + 4);
        const int64_t z = ReadSignMagnitude(control + 8);
        control += k_controlTripleSize;
        if (x < 0 || y < 0)
            return false;

        if (newPos + x > int64_t(newSize) || diffEnd - diff < x)
            return false;
        uint8_t* target = newData + newPos;
        std::memcpy(target, diff, size_t(x));
        // The diff bytes are added to the source where the source has bytes.
        const int64_t first = std::max<int64_t>(0, -oldPos);
        const int64_t last = std::min<int64_t>(x, int64_t(oldSize) - oldPos);
        if (first < last) {
            uint8_t* to = target + first;
            const uint8_t* from = oldData + (oldPos + first);
            const size_t count = size_t(last - first);
            for (size_t i = 0; i < count; ++i)
                to[i] = uint8_t(to[i] + from[i]);
        }
        diff += x;
        newPos += x;
        oldPos += x;

        if (newPos + y > int64_t(newSize) || extraEnd - extra < y)
            return false;
        std::memcpy(newData + newPos, extra, size_t(y));
        extra += y;
        newPos += y;
        oldPos += z;
    }
    return control == controlEnd && diff == diffEnd && extra == extraEnd;
}
