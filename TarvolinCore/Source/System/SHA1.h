// SHA-1 (FIPS 180-1).
//
// Context is a plain record; it may be copied to fork a hash. A
// default-constructed Context is already in the initial state.
//
// The block transform is chosen once, at first use, from what the processor
// offers: the SHA instructions (with SSSE3 and SSE4.1) when present,
// otherwise portable code. Both give the same digests.
#pragma once

#include <cstdint>

namespace Tarvolin::SHA1 {

constexpr std::uint32_t kDigestSize = 20;
constexpr std::uint32_t kBlockSize = 64;

struct Context {
    // Message length in bits.
    std::uint64_t m_bitCount = 0;
    // The five chaining words.
    std::uint32_t m_state[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
    // Bytes of the block being filled (m_bitCount / 8 mod 64 of them).
    std::uint8_t m_buffer[kBlockSize] = {};
};

// Puts the context in the initial state.
void Init(Context* context);

// Adds length bytes to the message; runs the block transform on every full
// 64 bytes. data may be null when length is 0.
void Update(Context* context, const std::uint8_t* data, std::uint32_t length);

// Pads the message with its 64-bit big-endian bit length and writes the
// digest (the chaining words in big-endian byte order). The context is left
// in the initial state, ready for a new message.
void Final(Context* context, std::uint8_t digest[kDigestSize]);

// One-shot SHA-1 of data on a context of its own.
void Compute(std::uint8_t digest[kDigestSize], const std::uint8_t* data, std::uint32_t length);

// For tests and benchmarks: which block transform runs.
namespace Internal {

enum class Implementation {
    Portable,    // plain C++, every processor
    ShaExtension // x86 SHA instructions with SSSE3 and SSE4.1
};

// Whether this processor (and this build) can run the implementation.
bool IsAvailable(Implementation implementation);

// The implementation in use.
Implementation GetImplementation();

// Switches every later transform to the implementation; false, with no
// change, when it is not available here. Not meant to be called while
// other threads are hashing.
bool SetImplementation(Implementation implementation);

// Name for reports: "portable" or "sha-extension".
const char* ImplementationName(Implementation implementation);

} // namespace Internal

} // namespace Tarvolin::SHA1
