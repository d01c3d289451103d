// Fuzzes the Lzma expansion stage on arbitrary data within a capacity
// taken from the input, and checks that what the compression stage makes of
// the input expands back exactly.
#include "Packages/Kivra/Codecs.h"

#include <cstddef>
#include <cstdint>

#include "StageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return KivraFuzz::FuzzCompressionStage(System_KComp::DecompressLzma, System_KComp::CompressLzma, data, size);
}
