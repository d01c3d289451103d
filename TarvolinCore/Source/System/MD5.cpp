// MD5 (RFC 1321), written from the published description.
//
// The block transform is fully unrolled and keeps A-D in registers across
// the blocks of one Update call. Two classic rewrites of the round
// functions shorten the dependency chain on the newest chaining word:
//   F(b,c,d) = d ^ (b & (c ^ d))
//   G(b,c,d) = (b & d) + (c & ~d)   (the two terms share no bits, so the
//                                    c/d half can be added before b exists)
#include "System/MD5.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "System/HashBlocks.h"

namespace Tarvolin::MD5 {

namespace {

using std::uint32_t;
using std::uint8_t;

using HashBlocks::LoadLittle32;
using HashBlocks::StoreLittle32;

// Each step macro replaces its first argument and reads the other three. The arguments are
// expanded more than once, so they must be plain variables, and the expansion ends in its own
// semicolon, so the calls carry none.
#define TV_MD5_F(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((d) ^ ((b) & ((c) ^ (d))));           \
    a = std::rotl(a, s) + (b);

// A set bit of d picks b's bit and a clear one picks c's, so the sum never carries. With b=1100,
// c=1010 and d=0110 the terms are 1000 and 0100, giving 1100.
#define TV_MD5_G(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((c) & ~(d));                          \
    a += (b) & (d);                                         \
    a = std::rotl(a, s) + (b);

// The inner c ^ d uses only older words, so it can be computed before b, the result of the step
// before, is ready.
#define TV_MD5_H(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((b) ^ ((c) ^ (d)));                   \
    a = std::rotl(a, s) + (b);

#define TV_MD5_I(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((c) ^ ((b) | ~(d)));                  \
    a = std::rotl(a, s) + (b);

// Runs the transform over count consecutive 64-byte blocks.
void TransformBlocks(uint32_t state[4], const uint8_t* data, std::size_t count)
{
    // The state is written back only after the last block, so a count of 0 leaves it unchanged.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count != 0; --count, data += kBlockSize) {
        // MD5 takes its message words low byte first: the bytes 01 02 03 04 load as 0x04030201 on
        // any host.
        const uint32_t x0 = LoadLittle32(data + 0),  x1 = LoadLittle32(data + 4);
        const uint32_t x2 = LoadLittle32(data + 8),  x3 = LoadLittle32(data + 12);
        const uint32_t x4 = LoadLittle32(data + 16), x5 = LoadLittle32(data + 20);
        const uint32_t x6 = LoadLittle32(data + 24), x7 = LoadLittle32(data + 28);
        const uint32_t x8 = LoadLittle32(data + 32), x9 = LoadLittle32(data + 36);
        const uint32_t x10 = LoadLittle32(data + 40), x11 = LoadLittle32(data + 44);
        const uint32_t x12 = LoadLittle32(data + 48), x13 = LoadLittle32(data + 52);
        const uint32_t x14 = LoadLittle32(data + 56), x15 = LoadLittle32(data + 60);
        // The words from before the block are added back after the 64 steps; without that sum the
        // steps could be run backwards.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // The arguments shift one place per step, so a, d, c and b are replaced in turn and no
        // values need moving. Counting steps i from 0 in each round, the message word is i in the
        // first round, then 1 + 5i, 5 + 3i and 7i, all mod 16. The second round thus starts x1,
        // x6, x11, x0.
        TV_MD5_F(a, b, c, d, x0, 7, 0xd76aa478u)
        TV_MD5_F(d, a, b, c, x1, 12, 0xe8c7b756u)
        TV_MD5_F(c, d, a, b, x2, 17, 0x242070dbu)
        TV_MD5_F(b, c, d, a, x3, 22, 0xc1bdceeeu)
        TV_MD5_F(a, b, c, d, x4, 7, 0xf57c0fafu)
        TV_MD5_F(d, a, b, c, x5, 12, 0x4787c62au)
        TV_MD5_F(c, d, a, b, x6, 17, 0xa8304613u)
        TV_MD5_F(b, c, d, a, x7, 22, 0xfd469501u)
        TV_MD5_F(a, b, c, d, x8, 7, 0x698098d8u)
        TV_MD5_F(d, a, b, c, x9, 12, 0x8b44f7afu)
        TV_MD5_F(c, d, a, b, x10, 17, 0xffff5bb1u)
        TV_MD5_F(b, c, d, a, x11, 22, 0x895cd7beu)
        TV_MD5_F(a, b, c, d, x12, 7, 0x6b901122u)
        TV_MD5_F(d, a, b, c, x13, 12, 0xfd987193u)
        TV_MD5_F(c, d, a, b, x14, 17, 0xa679438eu)
        TV_MD5_F(b, c, d, a, x15, 22, 0x49b40821u)

        TV_MD5_G(a, b, c, d, x1, 5, 0xf61e2562u)
        TV_MD5_G(d, a, b, c, x6, 9, 0xc040b340u)
        TV_MD5_G(c, d, a, b, x11, 14, 0x265e5a51u)
        TV_MD5_G(b, c, d, a, x0, 20, 0xe9b6c7aau)
        TV_MD5_G(a, b, c, d, x5, 5, 0xd62f105du)
        TV_MD5_G(d, a, b, c, x10, 9, 0x02441453u)
        TV_MD5_G(c, d, a, b, x15, 14, 0xd8a1e681u)
        TV_MD5_G(b, c, d, a, x4, 20, 0xe7d3fbc8u)
        TV_MD5_G(a, b, c, d, x9, 5, 0x21e1cde6u)
        TV_MD5_G(d, a, b, c, x14, 9, 0xc33707d6u)
        TV_MD5_G(c, d, a, b, x3, 14, 0xf4d50d87u)
        TV_MD5_G(b, c, d, a, x8, 20, 0x455a14edu)
        TV_MD5_G(a, b, c, d, x13, 5, 0xa9e3e905u)
        TV_MD5_G(d, a, b, c, x2, 9, 0xfcefa3f8u)
        TV_MD5_G(c, d, a, b, x7, 14, 0x676f02d9u)
        TV_MD5_G(b, c, d, a, x12, 20, 0x8d2a4c8au)

        TV_MD5_H(a, b, c, d, x5, 4, 0xfffa3942u)
        TV_MD5_H(d, a, b, c, x8, 11, 0x8771f681u)
        TV_MD5_H(c, d, a, b, x11, 16, 0x6d9d6122u)
        TV_MD5_H(b, c, d, a, x14, 23, 0xfde5380cu)
        TV_MD5_H(a, b, c, d, x1, 4, 0xa4beea44u)
        TV_MD5_H(d, a, b, c, x4, 11, 0x4bdecfa9u)
        TV_MD5_H(c, d, a, b, x7, 16, 0xf6bb4b60u)
        TV_MD5_H(b, c, d, a, x10, 23, 0xbebfbc70u)
        TV_MD5_H(a, b, c, d, x13, 4, 0x289b7ec6u)
        TV_MD5_H(d, a, b, c, x0, 11, 0xeaa127fau)
        TV_MD5_H(c, d, a, b, x3, 16, 0xd4ef3085u)
        TV_MD5_H(b, c, d, a, x6, 23, 0x04881d05u)
        TV_MD5_H(a, b, c, d, x9, 4, 0xd9d4d039u)
        TV_MD5_H(d, a, b, c, x12, 11, 0xe6db99e5u)
        TV_MD5_H(c, d, a, b, x15, 16, 0x1fa27cf8u)
        TV_MD5_H(b, c, d, a, x2, 23, 0xc4ac5665u)

        TV_MD5_I(a, b, c, d, x0, 6, 0xf4292244u)
        TV_MD5_I(d, a, b, c, x7, 10, 0x432aff97u)
        TV_MD5_I(c, d, a, b, x14, 15, 0xab9423a7u)
        TV_MD5_I(b, c, d, a, x5, 21, 0xfc93a039u)
        TV_MD5_I(a, b, c, d, x12, 6, 0x655b59c3u)
        TV_MD5_I(d, a, b, c, x3, 10, 0x8f0ccc92u)
        TV_MD5_I(c, d, a, b, x10, 15, 0xffeff47du)
        TV_MD5_I(b, c, d, a, x1, 21, 0x85845dd1u)
        TV_MD5_I(a, b, c, d, x8, 6, 0x6fa87e4fu)
        TV_MD5_I(d, a, b, c, x15, 10, 0xfe2ce6e0u)
        TV_MD5_I(c, d, a, b, x6, 15, 0xa3014314u)
        TV_MD5_I(b, c, d, a, x13, 21, 0x4e0811a1u)
        TV_MD5_I(a, b, c, d, x4, 6, 0xf7537e82u)
        TV_MD5_I(d, a, b, c, x11, 10, 0xbd3af235u)
        TV_MD5_I(c, d, a, b, x2, 15, 0x2ad7d2bbu)
        TV_MD5_I(b, c, d, a, x9, 21, 0xeb86d391u)

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef TV_MD5_F
#undef TV_MD5_G
#undef TV_MD5_H
#undef TV_MD5_I

// The buffer's fill is derived from the bit count, not stored. The low word is enough, because
// 2^32 bits is a whole number of blocks. A count of 808 bits is 101 bytes, and 101 & 63 gives 37.
inline uint32_t BufferedBytes(const Context* context)
{
    return (context->m_bitCount[0] >> 3) & (kBlockSize - 1);
}

// The byte count is widened before the shift: 0x20000000 bytes are 2^32 bits, which must carry
// into the high word.
void AddBits(Context* context, uint32_t byteCount)
{
    // The bit count is 64 bits kept as two words; it wraps modulo 2^64 as
    // the algorithm says.
    const std::uint64_t bits = (std::uint64_t(context->m_bitCount[1]) << 32 | context->m_bitCount[0])
                               + (std::uint64_t(byteCount) << 3);
    context->m_bitCount[0] = uint32_t(bits);
    context->m_bitCount[1] = uint32_t(bits >> 32);
}

} // namespace

// The starting values come from the member defaults in Context, and the assignment also zeroes the
// buffer.
void Init(Context* context)
{
    *context = Context{};
}

void Update(Context* context, const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return;
    // Must be read before AddBits moves the count. With 60 bytes held and 10 arriving, a later
    // read would give 70 mod 64 = 6.
    uint32_t used = BufferedBytes(context);
    AddBits(context, length);

    HashBlocks::Feed(context->m_buffer, used, data, length, [context](const uint8_t* blocks, std::size_t count) {
        TransformBlocks(context->m_state, blocks, count);
    });
}

void Final(Context* context, uint8_t digest[kDigestSize])
{
    // The length is saved before padding, because Update counts the padding bytes too. A 55-byte
    // message must record 440 bits, stored as B8 01 and six zero bytes.
    uint8_t lengthBytes[8];
    StoreLittle32(lengthBytes, context->m_bitCount[0]);
    StoreLittle32(lengthBytes + 4, context->m_bitCount[1]);

    // 0x80, then zeros up to 56 mod 64, then the 64-bit length.
    Update(context, HashBlocks::kPadding, HashBlocks::PaddingLength(BufferedBytes(context)));
    // The padding leaves 56 bytes in the block, so these 8 complete it and the last transform has
    // run before the state is read.
    Update(context, lengthBytes, 8);

    for (int i = 0; i < 4; ++i)
        StoreLittle32(digest + 4 * i, context->m_state[i]);
    // Comes after the digest is written, since it overwrites the chaining words.
    Init(context);
}

void Compute(uint8_t digest[kDigestSize], const uint8_t* data, uint32_t length)
{
    // Needs no Init call, as the defaults are the initial state.
    Context context;
    Update(&context, data, length);
    Final(&context, digest);
}

} // namespace Tarvolin::MD5

namespace Tarvolin {

namespace {

std::uint8_t HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

} // namespace

std::uint8_t* ParseMD5Digest(std::uint8_t digest[MD5::kDigestSize], const char* text)
{
    // The exact length keeps the highest index read below, 2 * 15 + 1 = 31, inside the text.
    if (text == nullptr || std::strlen(text) != 2 * MD5::kDigestSize)
        return digest;
    // The shift is done in int, so the high digit loses no bits: "d4" gives 13 << 4 | 4 = 212, or
    // 0xd4.
    for (std::uint32_t i = 0; i < MD5::kDigestSize; ++i)
        digest[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    return digest;
}

} // namespace Tarvolin
