#include "Packages/Kivra/KFileCipherTables.h"

#include <array>

namespace Tarvolin::Kivra {

namespace {

constexpr std::array<uint32_t, k_cipherTableSize> MakeCipherTable()
{
    std::array<uint32_t, k_cipherTableSize> table{};
    uint64_t state = k_cipherGeneratorSeed;
    for (uint32_t i = 0; i < k_cipherTableSize; ++i) {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z = z ^ (z >> 31);
        table[i] = static_cast<uint32_t>(z >> 32);
    }
    return table;
}

constinit const std::array<uint32_t, k_cipherTableSize> s_cipherTable = MakeCipherTable();

} // namespace

const uint32_t* GetCipherTable()
{
    return s_cipherTable.data();
}

} // namespace Tarvolin::Kivra
