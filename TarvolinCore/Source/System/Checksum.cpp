#include "System/Checksum.h"

#include <zlib.h>

namespace Tarvolin::Checksum {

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
    return static_cast<std::uint32_t>(::adler32_z(adler, data, length));
}

} // namespace Tarvolin::Checksum
