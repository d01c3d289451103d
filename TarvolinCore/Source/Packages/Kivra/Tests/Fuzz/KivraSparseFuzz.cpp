// Fuzzes the sparse codec: decoding arbitrary blocks within a capacity, and
// encoding arbitrary data, which must decode back exactly whenever the
// encoder reports a gain.
#include "Packages/Kivra/SparseCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t capacity = data[0] * 16u;
    KivraFuzz::ExpandWithinCapacity(System_KComp::DecompressSparse, capacity, data + 1,
                                    static_cast<uint32_t>(size - 1));

    // Encode the input (zero-heavy when its first byte is odd) and expand it.
    std::vector<uint8_t> source(data + 1, data + size);
    if (data[0] & 1)
        for (size_t i = 0; i < source.size(); ++i)
            if (source[i] < 0xC0)
                source[i] = 0;
    const uint32_t n = static_cast<uint32_t>(source.size());
    const uint32_t room = n == 0 ? 0 : n - 1;
    std::vector<uint8_t> block(room + 16, 0xA5);
    uint32_t blockLength = room, extra = 0;
    System_KComp::CompressSparse(block.data(), &blockLength, source.data(), n, &extra, 0);
    for (size_t i = room; i < block.size(); ++i)
        if (block[i] != 0xA5)
            abort();
    if (blockLength < room) {
        std::vector<uint8_t> back(n);
        uint32_t backLength = n;
        if (!System_KComp::DecompressSparse(back.data(), &backLength, block.data(), blockLength) ||
            backLength != n || std::memcmp(back.data(), source.data(), n) != 0)
            abort();
    }
    return 0;
}
