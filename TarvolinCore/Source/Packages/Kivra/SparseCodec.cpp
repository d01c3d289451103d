/*
 * Shrinks stretches of zero bytes to single control bytes, copies everything else literally, and
 * turns such blocks back into content. The expander walks the control bytes while counting down
 * the content still owed, and that countdown bounds each write. The compressor alternates a
 * literal part with a zero run, and two helpers cut these into lengths a control byte can hold.
 * Its output advances one shared cursor, and a failed capacity check travels back through the
 * helpers as false.
 */
#include "Packages/Kivra/SparseCodec.h"

#include <cstring>

namespace System_KComp {

bool DecompressSparse(uint8_t* destination, uint32_t* length, const uint8_t* source,
                      uint32_t sourceLength)
{
    if (sourceLength < 5)
        return false;
    const uint32_t contentLength = (uint32_t(source[0]) << 24) | (uint32_t(source[1]) << 16) |
                                   (uint32_t(source[2]) << 8) | uint32_t(source[3]);
    if (contentLength > *length)
        return false;

    uint32_t remaining = contentLength;
    uint8_t* out = destination;
    const uint8_t* in = source + 4;
    const uint8_t* const end = source + sourceLength;
    while (in < end) {
        const uint8_t control = *in++;
        if (control & 0x80) {
            uint32_t n = (control & 0x7Fu) + 1;
            // The clamp comes before the source check because the last control byte may overstate
            // its run: 0xFF with 2 bytes owed gives 128, clamped to 2, and only those 2 must be
            // present.
            if (n > remaining)
                n = remaining;
            if (n > static_cast<uint32_t>(end - in))
                return false;
            if (n > 0)
                std::memcpy(out, in, n);
            in += n;
            out += n;
            remaining -= n;
        } else {
            uint32_t n = (control & 0x7Fu) + 3;
            if (n > remaining)
                n = remaining;
            if (n > 0)
                std::memset(out, 0, n);
            out += n;
            remaining -= n;
        }
    }
    // Runs that end short of the content length would leave whatever the
    // destination held reported as data: refuse the block instead.
    if (remaining != 0)
        return false;
    *length = contentLength;
    return true;
}

namespace {

// Output cursor of the encoder: every emission must end before the capacity.
struct Emitter {
    uint8_t* destination;
    uint32_t capacity;
    uint32_t position = 0;

    // The subtraction cannot wrap: position starts at 4 under a capacity above 4, and each passed
    // check keeps it below capacity. With capacity 10 and position 4, 5 bytes fit and 6 do not.
    bool Fits(uint32_t n) const { return n < capacity - position; }

    bool Literal(const uint8_t* bytes, uint32_t n) // 1 to 128 bytes
    {
        if (!Fits(n + 1))
            return false;
        destination[position++] = static_cast<uint8_t>(0x80 + n - 1);
        std::memcpy(destination + position, bytes, n);
        position += n;
        return true;
    }

    bool Zeros(uint32_t n) // 3 to 130 zeros
    {
        if (!Fits(1))
            return false;
        destination[position++] = static_cast<uint8_t>(n - 3);
        return true;
    }
};

bool EmitLiteralPart(Emitter& e, const uint8_t* bytes, uint32_t n)
{
    // At 129 the loop stops, and the rest is written as 1 and 128 bytes: 257 becomes 128, 1, 128.
    while (n > 129) {
        if (!e.Literal(bytes, 128))
            return false;
        bytes += 128;
        n -= 128;
    }
    if (n == 129) {
        if (!e.Literal(bytes, 1) || !e.Literal(bytes + 1, 128))
            return false;
        return true;
    }
    return n == 0 || e.Literal(bytes, n);
}

// On success z holds the zeros that were too few to encode, 0 to 2 of them, for the caller to step
// back over.
bool EmitZeroRun(Emitter& e, uint32_t& z)
{
    // Taking 130 only above 133 leaves at least 4, so no remainder too short for a control byte
    // arises; 131 to 133 give up 3 first. 263 zeros become 130, 3, 130.
    while (z > 133) {
        if (!e.Zeros(130))
            return false;
        z -= 130;
    }
    if (z >= 131) {
        if (!e.Zeros(3))
            return false;
        z -= 3;
    }
    if (z >= 3) {
        if (!e.Zeros(z))
            return false;
        z = 0;
    }
    return true;
}

} // namespace

void CompressSparse(uint8_t* destination, uint32_t* length, const uint8_t* source,
                    uint32_t sourceLength, uint32_t*, uint8_t)
{
    const uint32_t capacity = *length;
    if (capacity <= 4)
        return;
    Emitter e{destination, capacity};
    destination[0] = static_cast<uint8_t>(sourceLength >> 24);
    destination[1] = static_cast<uint8_t>(sourceLength >> 16);
    destination[2] = static_cast<uint8_t>(sourceLength >> 8);
    destination[3] = static_cast<uint8_t>(sourceLength);
    e.position = 4;

    uint32_t i = 0;
    while (sourceLength - i >= 4) {
        // Scan for the first non-zero byte after three or more zeros (or the
        // end); the literal part ends after the last non-zero byte before
        // that run of zeros.
        uint32_t j = i;
        uint32_t zeros = 0;
        uint32_t literalEnd = i;
        for (; j < sourceLength; ++j) {
            if (source[j] == 0) {
                ++zeros;
                continue;
            }
            if (zeros >= 3)
                break;
            zeros = 0;
            literalEnd = j + 1;
        }
        if (!EmitLiteralPart(e, source + i, literalEnd - i))
            return;
        uint32_t z = j - literalEnd;
        if (!EmitZeroRun(e, z))
            return;
        i = j - z; // a zero run of 1 or 2 at the end stays unconsumed
    }

    const uint32_t tail = sourceLength - i;
    if (tail > 0) {
        bool allZero = true;
        for (uint32_t k = i; k < sourceLength; ++k)
            allZero = allZero && source[k] == 0;
        if (allZero) {
            // A tail of zeros costs one byte, 0x7F: it announces 130 zeros, and the decoder clamps
            // them to the 1 to 3 still owed.
            if (!e.Zeros(130))
                return;
        } else {
            // 0xFF announces 128 bytes; the decoder clamps it to what remains.
            if (!e.Fits(tail + 1))
                return;
            destination[e.position++] = 0xFF;
            std::memcpy(destination + e.position, source + i, tail);
            e.position += tail;
        }
    }
    *length = e.position;
}

} // namespace System_KComp
