// CRC-32 and Adler-32: zlib's, and on processors with AVX2 an Adler-32 of
// our own that gives the same values (the sector and block checks of
// stored data run at the speed of a copy).
//
// Both take the running value last. Continuing from a previous result gives
// the checksum of the concatenation.
//
// CRC-32 starts with 0. The system starts its Adler-32 values at 0 (verify
// unit block checks, archive sector checksums, the downloader) rather than
// at the standard 1; such values only ever meet values computed the same
// way. The running value is taken as zlib takes it (its two halves).
//
// A length of 0 returns the running value unchanged, also when data is
// null (zlib itself would hand back its initial value for a null buffer);
// a null buffer is treated as empty whatever the length.
#pragma once

#include <cstdint>

namespace Tarvolin::Checksum {

// zlib's crc32 (crc, data, length): the reflected ISO 3309 polynomial with
// the initial and final inversion.
std::uint32_t CRC32(const std::uint8_t* data, std::uint32_t length, std::uint32_t crc);

// zlib's adler32 (adler, data, length), continued from adler as given; the
// same value whichever form computes it.
std::uint32_t Adler32(const std::uint8_t* data, std::uint32_t length, std::uint32_t adler);

} // namespace Tarvolin::Checksum
