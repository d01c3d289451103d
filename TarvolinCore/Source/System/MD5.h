// MD5 (RFC 1321).
//
// Context is a plain record (the MD5 checksum unit embeds it); it may be
// copied to fork a hash. A default-constructed Context is already in the
// initial state.
#pragma once

#include <cstdint>

namespace Tarvolin::MD5 {

constexpr std::uint32_t kDigestSize = 16;
constexpr std::uint32_t kBlockSize = 64;

struct Context {
    // Message length in bits, low word first.
    std::uint32_t m_bitCount[2] = {0, 0};
    // Chaining words A, B, C, D.
    std::uint32_t m_state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    // Bytes of the block being filled (m_bitCount / 8 mod 64 of them).
    std::uint8_t m_buffer[kBlockSize] = {};
};

// Puts the context in the initial state.
void Init(Context* context);

// Adds length bytes to the message. data may be null when length is 0.
void Update(Context* context, const std::uint8_t* data, std::uint32_t length);

// Pads the message, appends its length and writes the digest (the chaining
// words in little-endian byte order). The context is left in the initial
// state, ready for a new message.
void Final(Context* context, std::uint8_t digest[kDigestSize]);

// One-shot MD5 of data on a context of its own.
void Compute(std::uint8_t digest[kDigestSize], const std::uint8_t* data, std::uint32_t length);

} // namespace Tarvolin::MD5

namespace Tarvolin {

// Reads a digest written as 32 hexadecimal digits (either case), the first
// pair giving the first byte, high digit first; a character that is not a
// hexadecimal digit counts as 0. A null text or one of another length
// leaves the digest unchanged. Returns the digest.
std::uint8_t* ParseMD5Digest(std::uint8_t digest[MD5::kDigestSize], const char* text);

} // namespace Tarvolin
