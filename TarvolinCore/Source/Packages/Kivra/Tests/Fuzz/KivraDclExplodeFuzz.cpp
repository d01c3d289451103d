// Fuzzes the DCL implode decoder: through the dispatch's stage with a
// capacity taken from the input, and directly with the input handed out in
// small pieces. Checks that the capacity holds and that the input callback
// is never asked again after it reported the end.
#include "Packages/Kivra/DCLExplode.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "StageFuzz.h"

namespace {

struct Pieces {
    const uint8_t* data;
    size_t size;
    size_t position = 0;
    size_t piece;
    bool ended = false;
};

uint32_t ReadPiece(void* context, const uint8_t** buffer)
{
    auto* p = static_cast<Pieces*>(context);
    if (p->ended)
        abort(); // asked again after the end
    size_t n = p->size - p->position < p->piece ? p->size - p->position : p->piece;
    if (n == 0) {
        p->ended = true;
        return 0;
    }
    *buffer = p->data + p->position;
    p->position += n;
    return static_cast<uint32_t>(n);
}

uint32_t Count(void* context, const uint8_t*, uint32_t length)
{
    auto* total = static_cast<size_t*>(context);
    *total += length;
    return *total > (1u << 22) ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t capacity = (uint32_t(data[0]) << 8 | data[1]) * 4;
    KivraFuzz::ExpandWithinCapacity(System_KComp::DecompressImplode, capacity, data + 2,
                                    static_cast<uint32_t>(size - 2));

    Pieces pieces{data + 2, size - 2, 0, 1u + data[0] % 17u};
    size_t total = 0;
    int result = DclExplode(ReadPiece, &pieces, Count, &total);
    if (result < -3 || result > 2)
        abort();
    return 0;
}
