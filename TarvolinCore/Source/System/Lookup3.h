// lookup3 (Bob Jenkins, 2006), function hashlittle2.
//
// The archive's name index hashes normalised names with it. The key is read
// as little-endian 32-bit words whatever its alignment and whatever the
// byte order of the host, so the values are the same everywhere; the key is
// never read beyond its length.
#pragma once

#include <cstdint>

// *pc and *pb are the two seeds on entry (*pc the primary, *pb the
// secondary) and the two 32-bit hash values on return (*pc the primary
// result, *pb the secondary). A null key is allowed when length is 0.
void Lookup3HashLittle2(const std::uint8_t* key, std::uint32_t length,
                        std::uint32_t* pc, std::uint32_t* pb);

// The one-result form: the primary value of Lookup3HashLittle2 with the
// primary seed `seed` and the secondary seed 0.
std::uint32_t Lookup3HashLittle(const std::uint8_t* key, std::uint32_t length,
                                std::uint32_t seed);
