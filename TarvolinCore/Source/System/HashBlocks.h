// Pieces shared by the hash implementations (MD5, SHA-1, lookup3): byte
// order of 32-bit words, and the 64-byte block buffer of the two digests,
// which take their input in any pieces but transform whole blocks only.
// Internal to the library; callers use MD5.h, SHA1.h and Lookup3.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Tarvolin::HashBlocks {

inline std::uint32_t LoadLittle32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline void StoreLittle32(std::uint8_t* p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline std::uint32_t LoadBig32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

inline void StoreBig32(std::uint8_t* p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

constexpr std::uint32_t kBlockSize = 64;

// Adds `length` bytes to a block buffer that holds `used` bytes already:
// tops the buffer up and transforms it once it is full, transforms the
// whole blocks of the rest straight from `data`, and keeps the tail in the
// buffer. transform(blocks, count) runs over `count` consecutive blocks.
template <typename Transform>
inline void Feed(std::uint8_t (&buffer)[kBlockSize], std::uint32_t used, const std::uint8_t* data,
                 std::uint32_t length, Transform&& transform)
{
    if (used != 0) {
        const std::uint32_t room = kBlockSize - used;
        if (length < room) {
            std::memcpy(buffer + used, data, length);
            return;
        }
        std::memcpy(buffer + used, data, room);
        transform(static_cast<const std::uint8_t*>(buffer), std::size_t(1));
        data += room;
        length -= room;
    }
    const std::uint32_t whole = length / kBlockSize;
    if (whole != 0) {
        transform(data, std::size_t(whole));
        data += std::size_t(whole) * kBlockSize;
        length -= whole * kBlockSize;
    }
    if (length != 0)
        std::memcpy(buffer, data, length);
}

// The padding of both digests: 0x80, then zeros up to 56 mod 64, leaving
// room for the 64-bit message length.
inline constexpr std::uint8_t kPadding[kBlockSize] = {0x80};

constexpr std::uint32_t PaddingLength(std::uint32_t used)
{
    return used < 56 ? 56 - used : 120 - used;
}

} // namespace Tarvolin::HashBlocks
