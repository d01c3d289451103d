// Fuzzes the Bzip2 expansion stage on arbitrary data within a capacity
// taken from the input, and checks that what the compression stage makes of
// the input expands back exactly.
#include "Packages/Kivra/Codecs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t capacity = (uint32_t(data[0]) << 8 | data[1]) * 2;
    std::vector<uint8_t> out(capacity + 16, 0xA5);
    uint32_t length = capacity;
    if (System_KComp::DecompressBzip2(out.data(), &length, data + 2, static_cast<uint32_t>(size - 2)) &&
        length > capacity)
        abort();
    for (size_t i = capacity; i < out.size(); ++i)
        if (out[i] != 0xA5)
            abort();

    const uint32_t n = static_cast<uint32_t>(size - 2);
    if (n < 2 || (data[0] & 7) != 0) // compress now and then: it is the slow half
        return 0;
    std::vector<uint8_t> block(n - 1);
    uint32_t blockLength = n - 1, extra = 0;
    System_KComp::CompressBzip2(block.data(), &blockLength, data + 2, n, &extra, data[1] % 3);
    if (blockLength < n - 1) {
        std::vector<uint8_t> back(n);
        uint32_t backLength = n;
        if (!System_KComp::DecompressBzip2(back.data(), &backLength, block.data(), blockLength) ||
            backLength != n || std::memcmp(back.data(), data + 2, n) != 0)
            abort();
    }
    return 0;
}
