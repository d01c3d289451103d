// SHA-1 (FIPS 180-1), written from the published description.
//
// Two block transforms: an unrolled portable one with a 16-word rolling
// message schedule, and one for x86 processors with the SHA instructions
// (sha1rnds4 / sha1nexte / sha1msg1 / sha1msg2). The second is compiled with
// a per-function target attribute, so the library needs no global -msha;
// it is chosen at run time from cpuid. Both process several consecutive
// blocks per call with the chaining words held in registers.
#include "System/SHA1.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include "System/HashBlocks.h"

#if defined(__x86_64__) || defined(__i386__)
#define TV_SHA1_HAVE_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define TV_SHA1_HAVE_X86 0
#endif

namespace Tarvolin::SHA1 {

namespace {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

using BlocksFunction = void (*)(uint32_t state[5], const uint8_t* data, std::size_t count);

using HashBlocks::LoadBig32;
using HashBlocks::StoreBig32;

// ---- portable transform ----------------------------------------------

// W[t] for t >= 16, kept in a ring of 16 words.
#define TV_SHA1_W0(i) (w[i] = LoadBig32(data + 4 * (i)))
#define TV_SHA1_W(i)                                                            \
    (w[(i) & 15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^          \
                             w[((i) + 2) & 15] ^ w[(i) & 15], 1))

// One round: e += f(b,c,d) + W + K + rotl(a,5); b = rotl(b,30). The caller
// rotates the roles of the five words instead of moving them.
#define TV_SHA1_R0(a, b, c, d, e, i)                                            \
    e += ((b & (c ^ d)) ^ d) + TV_SHA1_W0(i) + 0x5a827999u + std::rotl(a, 5);   \
    b = std::rotl(b, 30);
#define TV_SHA1_R1(a, b, c, d, e, i)                                            \
    e += ((b & (c ^ d)) ^ d) + TV_SHA1_W(i) + 0x5a827999u + std::rotl(a, 5);    \
    b = std::rotl(b, 30);
#define TV_SHA1_R2(a, b, c, d, e, i)                                            \
    e += (b ^ c ^ d) + TV_SHA1_W(i) + 0x6ed9eba1u + std::rotl(a, 5);            \
    b = std::rotl(b, 30);
// Majority as (b & c) + (d & (b ^ c)): the two terms share no bits.
#define TV_SHA1_R3(a, b, c, d, e, i)                                            \
    e += ((b & c) + (d & (b ^ c))) + TV_SHA1_W(i) + 0x8f1bbcdcu + std::rotl(a, 5); \
    b = std::rotl(b, 30);
#define TV_SHA1_R4(a, b, c, d, e, i)                                            \
    e += (b ^ c ^ d) + TV_SHA1_W(i) + 0xca62c1d6u + std::rotl(a, 5);            \
    b = std::rotl(b, 30);

// Five rounds of one kind; after five the roles are back where they began.
#define TV_SHA1_FIVE(R, i)                                                      \
    R(a, b, c, d, e, (i) + 0)                                                   \
    R(e, a, b, c, d, (i) + 1)                                                   \
    R(d, e, a, b, c, (i) + 2)                                                   \
    R(c, d, e, a, b, (i) + 3)                                                   \
    R(b, c, d, e, a, (i) + 4)

void PortableBlocks(uint32_t state[5], const uint8_t* data, std::size_t count)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    uint32_t w[16];
    for (; count != 0; --count, data += kBlockSize) {
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        TV_SHA1_FIVE(TV_SHA1_R0, 0)
        TV_SHA1_FIVE(TV_SHA1_R0, 5)
        TV_SHA1_FIVE(TV_SHA1_R0, 10)
        TV_SHA1_R0(a, b, c, d, e, 15)
        TV_SHA1_R1(e, a, b, c, d, 16)
        TV_SHA1_R1(d, e, a, b, c, 17)
        TV_SHA1_R1(c, d, e, a, b, 18)
        TV_SHA1_R1(b, c, d, e, a, 19)
        TV_SHA1_FIVE(TV_SHA1_R2, 20)
        TV_SHA1_FIVE(TV_SHA1_R2, 25)
        TV_SHA1_FIVE(TV_SHA1_R2, 30)
        TV_SHA1_FIVE(TV_SHA1_R2, 35)
        TV_SHA1_FIVE(TV_SHA1_R3, 40)
        TV_SHA1_FIVE(TV_SHA1_R3, 45)
        TV_SHA1_FIVE(TV_SHA1_R3, 50)
        TV_SHA1_FIVE(TV_SHA1_R3, 55)
        TV_SHA1_FIVE(TV_SHA1_R4, 60)
        TV_SHA1_FIVE(TV_SHA1_R4, 65)
        TV_SHA1_FIVE(TV_SHA1_R4, 70)
        TV_SHA1_FIVE(TV_SHA1_R4, 75)
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef TV_SHA1_FIVE
#undef TV_SHA1_R0
#undef TV_SHA1_R1
#undef TV_SHA1_R2
#undef TV_SHA1_R3
#undef TV_SHA1_R4
#undef TV_SHA1_W
#undef TV_SHA1_W0

// ---- SHA instruction transform ----------------------------------------

#if TV_SHA1_HAVE_X86

// Register layout: abcd holds A in its highest lane down to D in the lowest;
// the E operand of sha1rnds4 lives in the highest lane of e0 / e1, which
// alternate between "E plus the next four message words" and "the abcd of
// four rounds ago" (whose A, rotated by sha1nexte, is the next E).
// msg[0..3] is the ring of the last sixteen message words, four per
// register, the earliest word in the highest lane.
//
// Group g (rounds 4g to 4g+3) uses msg[g % 4] and advances the schedule:
//   sha1msg2 finishes the words of group g+1  (for g in 3..18),
//   sha1msg1 starts those of group g+3       (for g in 1..16),
//   the xor adds W[t-8] to those of group g+2 (for g in 2..17).
#define TV_SHA1_GROUP(g, eIn, eSave)                                            \
    do {                                                                        \
        if ((g) == 0)                                                           \
            eIn = _mm_add_epi32(eIn, msg[0]);                                   \
        else                                                                    \
            eIn = _mm_sha1nexte_epu32(eIn, msg[(g) % 4]);                       \
        eSave = abcd;                                                           \
        if ((g) >= 3 && (g) <= 18)                                              \
            msg[((g) + 1) % 4] = _mm_sha1msg2_epu32(msg[((g) + 1) % 4], msg[(g) % 4]); \
        abcd = _mm_sha1rnds4_epu32(abcd, eIn, (g) / 5);                         \
        if ((g) >= 1 && (g) <= 16)                                              \
            msg[((g) + 3) % 4] = _mm_sha1msg1_epu32(msg[((g) + 3) % 4], msg[(g) % 4]); \
        if ((g) >= 2 && (g) <= 17)                                              \
            msg[((g) + 2) % 4] = _mm_xor_si128(msg[((g) + 2) % 4], msg[(g) % 4]); \
    } while (false)

__attribute__((target("sha,sse4.1,ssse3")))
void ShaExtensionBlocks(uint32_t state[5], const uint8_t* data, std::size_t count)
{
    // Reverses the sixteen bytes: big-endian words, the first in the top lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);

    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;

    for (; count != 0; --count, data += kBlockSize) {
        const __m128i abcdStart = abcd;
        const __m128i eStart = e0;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);

        TV_SHA1_GROUP(0, e0, e1);
        TV_SHA1_GROUP(1, e1, e0);
        TV_SHA1_GROUP(2, e0, e1);
        TV_SHA1_GROUP(3, e1, e0);
        TV_SHA1_GROUP(4, e0, e1);
        TV_SHA1_GROUP(5, e1, e0);
        TV_SHA1_GROUP(6, e0, e1);
        TV_SHA1_GROUP(7, e1, e0);
        TV_SHA1_GROUP(8, e0, e1);
        TV_SHA1_GROUP(9, e1, e0);
        TV_SHA1_GROUP(10, e0, e1);
        TV_SHA1_GROUP(11, e1, e0);
        TV_SHA1_GROUP(12, e0, e1);
        TV_SHA1_GROUP(13, e1, e0);
        TV_SHA1_GROUP(14, e0, e1);
        TV_SHA1_GROUP(15, e1, e0);
        TV_SHA1_GROUP(16, e0, e1);
        TV_SHA1_GROUP(17, e1, e0);
        TV_SHA1_GROUP(18, e0, e1);
        TV_SHA1_GROUP(19, e1, e0);

        // e0 holds abcd from before the last group: its A rotated is the
        // final E, to which the starting E is added.
        e0 = _mm_sha1nexte_epu32(e0, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef TV_SHA1_GROUP

bool CpuHasShaExtension()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!ssse3 || !sse41)
        return false;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & (1u << 29)) != 0;
}

#else

bool CpuHasShaExtension()
{
    return false;
}

#endif

BlocksFunction FunctionFor(Internal::Implementation implementation)
{
#if TV_SHA1_HAVE_X86
    if (implementation == Internal::Implementation::ShaExtension)
        return ShaExtensionBlocks;
#else
    (void)implementation;
#endif
    return PortableBlocks;
}

BlocksFunction ChooseAtStart()
{
    return FunctionFor(CpuHasShaExtension() ? Internal::Implementation::ShaExtension
                                            : Internal::Implementation::Portable);
}

// The transform in use. Chosen once; tests and benchmarks may switch it.
std::atomic<BlocksFunction>& CurrentBlocks()
{
    static std::atomic<BlocksFunction> current{ChooseAtStart()};
    return current;
}

inline void TransformBlocks(uint32_t state[5], const uint8_t* data, std::size_t count)
{
    CurrentBlocks().load(std::memory_order_relaxed)(state, data, count);
}

inline uint32_t BufferedBytes(const Context* context)
{
    return static_cast<uint32_t>(context->m_bitCount >> 3) & (kBlockSize - 1);
}

} // namespace

void Init(Context* context)
{
    *context = Context{};
}

void Update(Context* context, const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return;
    const uint32_t used = BufferedBytes(context);
    context->m_bitCount += uint64_t(length) << 3;

    HashBlocks::Feed(context->m_buffer, used, data, length, [context](const uint8_t* blocks, std::size_t count) {
        TransformBlocks(context->m_state, blocks, count);
    });
}

void Final(Context* context, uint8_t digest[kDigestSize])
{
    uint8_t lengthBytes[8];
    StoreBig32(lengthBytes, static_cast<uint32_t>(context->m_bitCount >> 32));
    StoreBig32(lengthBytes + 4, static_cast<uint32_t>(context->m_bitCount));

    // 0x80, then zeros up to 56 mod 64, then the 64-bit length.
    Update(context, HashBlocks::kPadding, HashBlocks::PaddingLength(BufferedBytes(context)));
    Update(context, lengthBytes, 8);

    for (int i = 0; i < 5; ++i)
        StoreBig32(digest + 4 * i, context->m_state[i]);
    Init(context);
}

void Compute(uint8_t digest[kDigestSize], const uint8_t* data, uint32_t length)
{
    Context context;
    Update(&context, data, length);
    Final(&context, digest);
}

namespace Internal {

bool IsAvailable(Implementation implementation)
{
    switch (implementation) {
    case Implementation::Portable:
        return true;
    case Implementation::ShaExtension:
        return CpuHasShaExtension();
    }
    return false;
}

Implementation GetImplementation()
{
#if TV_SHA1_HAVE_X86
    if (CurrentBlocks().load(std::memory_order_relaxed) == ShaExtensionBlocks)
        return Implementation::ShaExtension;
#endif
    return Implementation::Portable;
}

bool SetImplementation(Implementation implementation)
{
    if (!IsAvailable(implementation))
        return false;
    CurrentBlocks().store(FunctionFor(implementation), std::memory_order_relaxed);
    return true;
}

const char* ImplementationName(Implementation implementation)
{
    switch (implementation) {
    case Implementation::Portable:
        return "portable";
    case Implementation::ShaExtension:
        return "sha-extension";
    }
    return "unknown";
}

} // namespace Internal

} // namespace Tarvolin::SHA1
