// lookup3 hashlittle2 (Bob Jenkins, 2006, public domain), written from the
// published description. Keys are read byte-exactly as little-endian words,
// so there is one code path for every alignment and the key is never read
// beyond its end.
#include "System/Lookup3.h"

#include <bit>
#include <cstring>

#include "System/HashBlocks.h"

namespace {

using std::uint32_t;
using std::uint8_t;

inline uint32_t Rot(uint32_t x, int k)
{
    return std::rotl(x, k);
}

using Tarvolin::HashBlocks::LoadLittle32;

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

} // namespace

void Lookup3HashLittle2(const uint8_t* key, uint32_t length, uint32_t* pc, uint32_t* pb)
{
    uint32_t a = 0xdeadbeefu + length + *pc;
    uint32_t b = a;
    uint32_t c = a + *pb;

    const uint8_t* k = key;
    while (length > 12) {
        a += LoadLittle32(k);
        b += LoadLittle32(k + 4);
        c += LoadLittle32(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }

    // The last 1 to 12 bytes; an empty tail skips the final mix.
    switch (length) {
    case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
    case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 8;   [[fallthrough]];
    case 9:  c += k[8];                  [[fallthrough]];
    case 8:  b += uint32_t(k[7]) << 24;  [[fallthrough]];
    case 7:  b += uint32_t(k[6]) << 16;  [[fallthrough]];
    case 6:  b += uint32_t(k[5]) << 8;   [[fallthrough]];
    case 5:  b += k[4];                  [[fallthrough]];
    case 4:  a += uint32_t(k[3]) << 24;  [[fallthrough]];
    case 3:  a += uint32_t(k[2]) << 16;  [[fallthrough]];
    case 2:  a += uint32_t(k[1]) << 8;   [[fallthrough]];
    case 1:  a += k[0];
        Final(a, b, c);
        break;
    case 0:
        break;
    }
    *pc = c;
    *pb = b;
}

uint32_t Lookup3HashLittle(const uint8_t* key, uint32_t length, uint32_t seed)
{
    uint32_t c = seed;
    uint32_t b = 0;
    Lookup3HashLittle2(key, length, &c, &b);
    return c;
}
