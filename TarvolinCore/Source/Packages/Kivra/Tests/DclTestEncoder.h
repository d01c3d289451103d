#pragma once
// A small DCL implode encoder for the tests, written from the format's
// description: literals and copies over the fixed canonical codes, bits from
// the low end of each byte first, code bits inverted.

#include "Packages/Kivra/DCLTables.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace DclTest {

struct Code {
    uint32_t bits = 0;
    uint32_t length = 0;
};

template <size_t N>
std::vector<Code> CanonicalCodes(const uint8_t (&lengths)[N])
{
    std::vector<Code> codes(N);
    uint32_t code = 0;
    uint32_t previousLength = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
        for (size_t s = 0; s < N; ++s) {
            if (lengths[s] != len)
                continue;
            if (previousLength != 0)
                code = (code + 1) << (len - previousLength);
            previousLength = len;
            codes[s] = {code, len};
        }
    }
    return codes;
}

class Encoder {
public:
    Encoder(uint8_t literalMode, uint8_t dictionaryBits)
        : m_literalMode(literalMode), m_dictionaryBits(dictionaryBits)
    {
        m_out.push_back(literalMode);
        m_out.push_back(dictionaryBits);
    }

    void Literal(uint8_t byte)
    {
        Bits(0, 1);
        if (m_literalMode == 0)
            Bits(byte, 8);
        else
            Huffman(Literals()[byte]);
    }

    // length 2 to 518; distance 1 to 256 for length 2, else up to
    // 64 << dictionary bits.
    void Copy(uint32_t length, uint32_t distance)
    {
        Bits(1, 1);
        Length(length);
        uint32_t k = length == 2 ? 2 : m_dictionaryBits;
        uint32_t d = distance - 1;
        if ((d >> k) >= 64)
            throw std::logic_error("distance out of range");
        Huffman(Distances()[d >> k]);
        Bits(d & ((1u << k) - 1), k);
    }

    // Appends the end code and returns the stream.
    std::vector<uint8_t> Finish()
    {
        Bits(1, 1);
        Length(519);
        if (m_bitCount > 0)
            m_out.push_back(static_cast<uint8_t>(m_bitBuffer));
        m_bitCount = 0;
        return m_out;
    }

    // Raw bits, low bit first (also for building broken streams).
    void Bits(uint32_t value, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            m_bitBuffer |= ((value >> i) & 1u) << m_bitCount;
            if (++m_bitCount == 8) {
                m_out.push_back(static_cast<uint8_t>(m_bitBuffer));
                m_bitBuffer = 0;
                m_bitCount = 0;
            }
        }
    }

private:
    static const std::vector<Code>& Literals()
    {
        static const std::vector<Code> codes = CanonicalCodes(Dcl::k_literalLengths);
        return codes;
    }
    static const std::vector<Code>& Lengths()
    {
        static const std::vector<Code> codes = CanonicalCodes(Dcl::k_lengthLengths);
        return codes;
    }
    static const std::vector<Code>& Distances()
    {
        static const std::vector<Code> codes = CanonicalCodes(Dcl::k_distanceLengths);
        return codes;
    }

    void Huffman(const Code& code)
    {
        for (uint32_t i = code.length; i-- > 0;)
            Bits(((code.bits >> i) & 1u) ^ 1u, 1);
    }

    void Length(uint32_t length)
    {
        for (int s = 15; s >= 0; --s) {
            uint32_t base = Dcl::k_lengthBase[s];
            uint32_t extra = Dcl::k_lengthExtraBits[s];
            if (length >= base && length < base + (1u << extra)) {
                Huffman(Lengths()[s]);
                Bits(length - base, extra);
                return;
            }
        }
        throw std::logic_error("length out of range");
    }

    uint8_t m_literalMode;
    uint8_t m_dictionaryBits;
    std::vector<uint8_t> m_out;
    uint32_t m_bitBuffer = 0;
    uint32_t m_bitCount = 0;
};

// Greedy implode of a whole buffer: at each position the longest earlier
// match within the window (at least 3 bytes, or 2 bytes within 256),
// else a literal.
inline std::vector<uint8_t> Implode(const std::vector<uint8_t>& data, uint8_t literalMode,
                                    uint8_t dictionaryBits)
{
    Encoder encoder(literalMode, dictionaryBits);
    const size_t window = size_t{64} << dictionaryBits;
    size_t i = 0;
    while (i < data.size()) {
        size_t bestLength = 0, bestDistance = 0;
        const size_t maxLength = std::min<size_t>(518, data.size() - i);
        for (size_t d = 1; d <= std::min(i, window); ++d) {
            size_t n = 0;
            while (n < maxLength && data[i + n] == data[i + n - d])
                ++n;
            if (n > bestLength && (n >= 3 || (n == 2 && d <= 256))) {
                bestLength = n;
                bestDistance = d;
            }
        }
        if (bestLength >= 2) {
            encoder.Copy(static_cast<uint32_t>(bestLength), static_cast<uint32_t>(bestDistance));
            i += bestLength;
        } else {
            encoder.Literal(data[i++]);
        }
    }
    return encoder.Finish();
}

} // namespace DclTest
