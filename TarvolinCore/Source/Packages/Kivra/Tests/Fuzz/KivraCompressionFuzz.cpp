// Fuzzes the compression dispatch: arbitrary blocks expanded into separate
// and overlapping buffers within a capacity taken from the input, and
// arbitrary data compressed with a step list taken from the input, which
// must expand back exactly.
#include "Packages/Kivra/Compression.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const CompressionStep k_steps[] = {
    {k_compressionSparse, 0}, {k_compressionZlib, 0},       {k_compressionZlib, 2},
    {k_compressionImplode, 0}, {k_compressionSparseZlib, 0}, {k_compressionLzma, 0},
    {k_compressionSparseBzip2, 0}, {k_compressionBzip2, 0},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t* block = data + 3;
    const uint32_t blockLength = static_cast<uint32_t>(size - 3);
    const uint32_t capacity = blockLength + (uint32_t(data[0]) << 8 | data[1]);

    // Separate buffers.
    std::vector<uint8_t> out(capacity + 16, 0xA5);
    uint32_t length = capacity;
    if (System_KComp::Decompress(out.data(), &length, block, blockLength) && length > capacity)
        abort();
    for (size_t i = capacity; i < out.size(); ++i)
        if (out[i] != 0xA5)
            abort();

    // In place: the block at the start of the destination.
    std::vector<uint8_t> room(capacity + 16, 0xA5);
    std::memcpy(room.data(), block, blockLength);
    length = capacity;
    if (System_KComp::Decompress(room.data(), &length, room.data(), blockLength) && length > capacity)
        abort();
    for (size_t i = capacity; i < room.size(); ++i)
        if (room[i] != 0xA5)
            abort();

    // Compress with up to three steps chosen by data[2] (bzip2 only rarely:
    // it is slow), then expand.
    if (blockLength == 0 || blockLength > 8192)
        return 0;
    CompressionStep steps[3];
    uint32_t count = 1 + data[2] % 3;
    for (uint32_t i = 0; i < count; ++i)
        steps[i] = k_steps[(data[2] >> (2 * i)) % (data[0] % 16 == 0 ? 8 : 6)];
    std::vector<uint8_t> packed(blockLength);
    uint32_t packedLength = blockLength;
    uint8_t needsChecksum = 0;
    if (!System_KComp::Compress(packed.data(), &packedLength, &needsChecksum, block, blockLength, count, steps))
        abort();
    if (packedLength > blockLength)
        abort();
    std::vector<uint8_t> back(blockLength);
    uint32_t backLength = blockLength;
    if (!System_KComp::Decompress(back.data(), &backLength, packed.data(), packedLength) ||
        backLength != blockLength || std::memcmp(back.data(), block, blockLength) != 0)
        abort();
    return 0;
}
