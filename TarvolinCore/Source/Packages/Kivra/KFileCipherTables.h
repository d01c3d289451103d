// The archive cipher's constants: the 1280-word cipher table, the seeds of
// the name hashes and of the keystream, and the two fixed table keys. Every
// reader and writer of the library takes them from here and nowhere else.
//
// The table is made at compile time by a fixed generator (below), so it is
// the same in every build: a 64-bit generator state is advanced by the
// golden-ratio increment 0x9E3779B97F4A7C15 and each step's output is the
// state passed through the 64-bit finaliser
//     z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
//     z = (z ^ (z >> 27)) * 0x94D049BB133111EB
//     z =  z ^ (z >> 31)
// of which the high 32 bits become the next table word. The state starts at
// k_cipherGeneratorSeed; word i of the table is the output of step i + 1.
//
// Sections of 256 words:
//   0  index hash (start slot in the hash table)
//   1  name hash A
//   2  name hash B
//   3  file keys
//   4  keystream
#pragma once

#include <cstdint>

namespace Tarvolin::Kivra {

constexpr uint32_t k_cipherSectionSize = 256;
constexpr uint32_t k_cipherTableSize = 5 * k_cipherSectionSize;

constexpr uint64_t k_cipherGeneratorSeed = 0x4B6976726154626CULL;

// Start values of the name hashes (the pair of the per-byte mixing step).
constexpr uint32_t k_nameHashSeed1 = 0x2F6B3D19u;
constexpr uint32_t k_nameHashSeed2 = 0xC4A1E85Bu;

// Start value of the keystream's running seed.
constexpr uint32_t k_cipherSeed = 0x8E51D2A7u;

// The fixed keys of the hash table and of the block table.
constexpr uint32_t k_hashTableKey = 0x7C2B9E41u;
constexpr uint32_t k_blockTableKey = 0x1F5D83A6u;

// The table (k_cipherTableSize words).
const uint32_t* GetCipherTable();

} // namespace Tarvolin::Kivra
