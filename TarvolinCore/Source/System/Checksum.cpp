#include "System/Checksum.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#define TV_ADLER_HAVE_AVX2 1
#include <immintrin.h>
#else
#define TV_ADLER_HAVE_AVX2 0
#endif

namespace Tarvolin::Checksum {

namespace {

// Adler-32 sums are kept modulo this prime; zlib's NMAX is the most bytes
// after which the 32-bit sums of a block can still not overflow.
constexpr std::uint32_t k_adlerBase = 65521;
constexpr std::size_t k_adlerBlock = 5552;

#if TV_ADLER_HAVE_AVX2
// 32 bytes a step. For bytes x0..x31 met with sums (a, b):
//   a' = a + (x0 + ... + x31), b' = b + 32 a + (32 x0 + 31 x1 + ... + 1 x31),
// so every step adds the byte sum (sad against zero) to one vector and the
// weighted sum (maddubs with the weights, then madd with ones) to another,
// and the a of each step's start is counted 32 times into b at the end of
// the block. Sums are reduced modulo the base after each block of at most
// k_adlerBlock bytes, with the lanes added in 64 bits, as zlib does with its
// scalar sums; the last bytes go the scalar way.
__attribute__((target("avx2"))) std::uint32_t Adler32Avx2(std::uint32_t adler, const std::uint8_t* data,
                                                          std::size_t length)
{
    std::uint64_t a = adler & 0xFFFF;
    std::uint64_t b = adler >> 16;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    while (length >= 32) {
        const std::size_t block = std::min(length, k_adlerBlock) & ~std::size_t(31);
        __m256i byteSums = zero;
        __m256i weighted = zero;
        __m256i earlier = zero;
        for (std::size_t done = 0; done < block; done += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + done));
            earlier = _mm256_add_epi32(earlier, byteSums);
            byteSums = _mm256_add_epi32(byteSums, _mm256_sad_epu8(bytes, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        alignas(32) std::uint32_t lanes[3][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), byteSums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), weighted);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), earlier);
        std::uint64_t sumBytes = 0;
        std::uint64_t sumWeighted = 0;
        std::uint64_t sumEarlier = 0;
        for (int i = 0; i < 8; ++i) {
            sumBytes += lanes[0][i];
            sumWeighted += lanes[1][i];
            sumEarlier += lanes[2][i];
        }
        b = (b + a * block + sumWeighted + 32 * sumEarlier) % k_adlerBase;
        a = (a + sumBytes) % k_adlerBase;
        data += block;
        length -= block;
    }
    for (std::size_t i = 0; i < length; ++i) {
        a += data[i];
        b += a;
    }
    a %= k_adlerBase;
    b %= k_adlerBase;
    return static_cast<std::uint32_t>(b << 16 | a);
}

bool HaveAvx2()
{
    static const bool s_have = __builtin_cpu_supports("avx2");
    return s_have;
}
#endif

} // namespace

// zlib returns its own initial value (0 for crc32, 1 for adler32) when the
// buffer is null; an empty update must leave the running value alone, so
// both wrappers return early on an empty buffer.

std::uint32_t CRC32(const std::uint8_t* data, std::uint32_t length, std::uint32_t crc)
{
    if (length == 0 || data == nullptr)
        return crc;
    // crc32_z and adler32_z take a size_t length, so a u32 length needs no
    // splitting on any host.
    return static_cast<std::uint32_t>(::crc32_z(crc, data, length));
}

std::uint32_t Adler32(const std::uint8_t* data, std::uint32_t length, std::uint32_t adler)
{
    if (length == 0 || data == nullptr)
        return adler;
#if TV_ADLER_HAVE_AVX2
    if (HaveAvx2())
        return Adler32Avx2(adler, data, length);
#endif
    return static_cast<std::uint32_t>(::adler32_z(adler, data, length));
}

} // namespace Tarvolin::Checksum
