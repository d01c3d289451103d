// Shared checks of the codec stage fuzz targets: an expansion stage must
// keep within the capacity it is given, and what a compression stage makes
// of an input must expand back to it exactly whenever it reports a gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KivraFuzz {

using ExpandStage = bool (*)(uint8_t* destination, uint32_t* length, const uint8_t* source,
                             uint32_t sourceLength);
using CompressStage = void (*)(uint8_t* destination, uint32_t* length, const uint8_t* source,
                               uint32_t sourceLength, uint32_t* extra, uint8_t parameter);

// Expands `source` into room for `capacity` bytes followed by a guard;
// aborts when the stage claims more than the capacity or touches the guard.
inline void ExpandWithinCapacity(ExpandStage expand, uint32_t capacity, const uint8_t* source,
                                 uint32_t sourceLength)
{
    std::vector<uint8_t> out(size_t(capacity) + 16, 0xA5);
    uint32_t length = capacity;
    if (expand(out.data(), &length, source, sourceLength) && length > capacity)
        abort();
    for (size_t i = capacity; i < out.size(); ++i)
        if (out[i] != 0xA5)
            abort();
}

// One input of a compression stage's target: the first two bytes choose
// the expansion capacity (and how often and with which parameter the
// compression half runs), the rest is the stage's input.
inline int FuzzCompressionStage(ExpandStage expand, CompressStage compress, const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t capacity = (uint32_t(data[0]) << 8 | data[1]) * 2;
    ExpandWithinCapacity(expand, capacity, data + 2, static_cast<uint32_t>(size - 2));

    const uint32_t n = static_cast<uint32_t>(size - 2);
    if (n < 2 || (data[0] & 7) != 0) // compress now and then: it is the slow half
        return 0;
    std::vector<uint8_t> block(n - 1);
    uint32_t blockLength = n - 1, extra = 0;
    compress(block.data(), &blockLength, data + 2, n, &extra, data[1] % 3);
    if (blockLength < n - 1) {
        std::vector<uint8_t> back(n);
        uint32_t backLength = n;
        if (!expand(back.data(), &backLength, block.data(), blockLength) || backLength != n ||
            std::memcmp(back.data(), data + 2, n) != 0)
            abort();
    }
    return 0;
}

} // namespace KivraFuzz
