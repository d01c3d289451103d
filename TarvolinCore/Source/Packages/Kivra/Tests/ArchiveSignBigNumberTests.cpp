// The big-number arithmetic behind the signature check, against python3's
// own integers: divmod and pow over random and edge values.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Packages/Kivra/KFileBigNumber.h"
#include "Packages/Kivra/Tests/ExternalTool.h"

using Tarvolin::BigNumber;

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes are read from the top down and leading zeros dropped, to match Python's %x. For example
// {0x05, 0x01} becomes "0105" and then "105". Empty and all-zero input both give "0".
std::string ToHex(const Bytes& littleEndian)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = littleEndian.size(); i-- > 0;) {
        hex += digits[littleEndian[i] >> 4];
        hex += digits[littleEndian[i] & 15];
    }
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

std::string ToHex(const BigNumber* number)
{
    // Four bytes per element hold the value, and four more keep the buffer from being empty when
    // the number has no digits. The written count then cuts the buffer to the real length.
    Bytes bytes(number->value.Size() * 4 + 4);
    uint32_t written = 0;
    BigNumber::ToBytes(number, bytes.data(), uint32_t(bytes.size()), &written);
    bytes.resize(written);
    return ToHex(bytes);
}

// The caller owns the number and must pass it to BigNumber::Delete.
BigNumber* Make(const Bytes& bytes)
{
    BigNumber* number = BigNumber::New();
    BigNumber::FromBytes(number, bytes.data(), uint32_t(bytes.size()));
    return number;
}

// Little-endian bytes of a value made of 32-bit digits (least significant
// first), with optional zero bytes on top that the code must trim.
Bytes FromDigits(const std::vector<uint32_t>& digits, uint32_t zeroBytesOnTop = 0)
{
    Bytes bytes;
    for (uint32_t d : digits)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(d >> (8 * i)));
    bytes.insert(bytes.end(), zeroBytesOnTop, 0);
    return bytes;
}

// Digits that stress carries, borrows and quotient estimates.
uint32_t InterestingDigit(std::mt19937_64& random)
{
    // Each fixed digit has a one in six chance; the remaining two outcomes fall to the default, so
    // about a third of the digits are random.
    switch (random() % 6) {
    case 0: return 0;
    case 1: return 0xFFFFFFFFu;
    case 2: return 0x80000000u;
    case 3: return 1;
    default: return uint32_t(random());
    }
}

Bytes RandomValue(std::mt19937_64& random, uint32_t maxBytes)
{
    const uint32_t length = uint32_t(random() % (maxBytes + 1));
    Bytes bytes(length);
    // The choice is made once per value, so edge digits appear side by side, where carries run
    // through several of them.
    const bool interesting = random() % 2 == 0;
    for (uint32_t i = 0; i < length; i += 4) {
        const uint32_t d = interesting ? InterestingDigit(random) : uint32_t(random());
        // The last digit may be cut: a length of 6 takes one full digit and the two low bytes of
        // the next. A length of 0 gives an empty value, which counts as zero.
        for (uint32_t j = 0; j < 4 && i + j < length; ++j)
            bytes[i + j] = uint8_t(d >> (8 * j));
    }
    return bytes;
}

bool IsZero(const Bytes& bytes)
{
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

// For 'd' the divisor is in y and m stays empty. For 'p' the three fields are base, exponent and
// modulus.
struct Case {
    char kind; // 'd' divmod a m, 'p' pow b e m
    Bytes x, y, m;
};

// Python's answers, one line per case: "q r" for divmod, "r" for pow.
std::vector<std::string> AskPython(const std::vector<Case>& cases)
{
    // The whole batch goes to one python3 process as text, one case per line: 5 divided by 3 is "d
    // 5 3".
    std::string input;
    for (const Case& c : cases) {
        input += c.kind;
        input += ' ' + ToHex(c.x) + ' ' + ToHex(c.y);
        if (c.kind == 'p')
            input += ' ' + ToHex(c.m);
        input += '\n';
    }
    const std::string script =
        "import sys\n"
        "for line in sys.stdin:\n"
        "    f = line.split()\n"
        "    v = [int(x, 16) for x in f[1:]]\n"
        "    if f[0] == 'd':\n"
        "        q, r = divmod(v[0], v[1])\n"
        "        print('%x %x' % (q, r))\n"
        "    else:\n"
        "        print('%x' % pow(v[0], v[1], v[2]))\n";
    const std::string python = ToolTest::FindProgram("python3");
    // A missing python3 or a failed script gives an empty list, which the caller notices because
    // the number of answers does not match.
    if (python.empty())
        return {};
    ToolTest::ToolResult result =
        ToolTest::RunTool({python, "-c", script}, Bytes(input.begin(), input.end()));
    if (result.exitCode != 0)
        return {};
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t b : result.output) {
        if (b == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += char(b);
        }
    }
    return lines;
}

std::vector<Case> EdgeCases()
{
    const std::vector<std::vector<uint32_t>> values = {
        {},
        {1},
        {2},
        {0xFFFFFFFFu},
        {0x80000000u},
        {0, 1},                                   // 2^32: the largest normalising shift
        {0xFFFFFFFFu, 0xFFFFFFFFu},
        {1, 0xFFFFFFFFu},                         // top digit + 1 overflows 32 bits
        {0xFFFFFFFFu, 0x80000000u},
        {0, 0, 1},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u, 0x00000001u},
        {0, 0, 0, 0x80000000u},
        {0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu},
    };
    std::vector<Case> cases;
    // Every value is divided by every non-zero one, 14 * 13 = 182 cases. Zero divisors stay out
    // because Python would raise an error and the answers to the whole batch would be lost.
    for (const auto& a : values)
        for (const auto& m : values)
            if (!m.empty())
                cases.push_back({'d', FromDigits(a, 3), FromDigits(m, 1), {}});
    // a = m * (2^32 - 1) + (m - 1): the largest quotient digit with the
    // largest remainder, where an estimate that is off shows.
    cases.push_back({'d', FromDigits({0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}),
                     FromDigits({0xFFFFFFFFu, 0xFFFFFFFFu}), {}});
    // The dividend is (2^31 - 1) * 2^128 and the divisor 2^95 + 1. Ignoring the divisor's lowest
    // digit would give the quotient 2^64 - 2^33; the true one is 1 less, so a missing correction
    // shows.
    cases.push_back({'d', FromDigits({0, 0, 0, 0, 0x7FFFFFFFu}), FromDigits({1, 0, 0x80000000u}), {}});
    const std::vector<std::vector<uint32_t>> exponents = {
        {}, {1}, {2}, {3}, {4}, {0x10001u}, {0xFFFFFFFFu}, {0, 1}, {0x80000000u, 0x40000000u},
    };
    // Modulus 1 makes every result 0, even for exponent 0. The even moduli 2 and 2^32 would expose
    // a method that works for odd ones alone.
    const std::vector<std::vector<uint32_t>> moduli = {
        {1}, {2}, {3}, {0xFFFFFFFBu}, {0, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {7, 0, 0, 0x80000000u},
    };
    const std::vector<std::vector<uint32_t>> bases = {
        {}, {1}, {2}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0x1234567u, 89},
    };
    for (const auto& e : exponents)
        for (const auto& m : moduli)
            for (const auto& b : bases)
                cases.push_back({'p', FromDigits(b), FromDigits(e, 2), FromDigits(m)});
    return cases;
}

std::vector<Case> RandomCases()
{
    // The fixed seed gives the same cases in every run, so a case number in a failure message can
    // be reproduced.
    std::mt19937_64 random(20261218);
    std::vector<Case> cases;
    for (int i = 0; i < 400; ++i) {
        Bytes m = RandomValue(random, 1 + uint32_t(random() % 96));
        // A random value can be empty or consist of zero digits. Setting the lowest bit of the
        // replacement byte makes sure that it is not zero.
        if (IsZero(m))
            m = {uint8_t(random() | 1)};
        cases.push_back({'d', RandomValue(random, 260), m, {}});
    }
    for (int i = 0; i < 60; ++i) {
        Bytes m = RandomValue(random, 1 + uint32_t(random() % 140));
        if (IsZero(m))
            m = {uint8_t(random() | 1)};
        cases.push_back({'p', RandomValue(random, 140), RandomValue(random, 1 + uint32_t(random() % 40)), m});
    }
    return cases;
}

// Runs every case through our code and compares with python. Each case is
// also run with the result in the place of an operand, which the RSA step
// and the exponentiation's inner loop rely on.
void CheckAgainstPython(const std::vector<Case>& cases)
{
    const std::vector<std::string> expected = AskPython(cases);
    // The loop below indexes the answers by case number, so the counts must agree before it
    // starts.
    ASSERT_EQ(expected.size(), cases.size()) << "python3 did not answer";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        BigNumber* x = Make(c.x);
        BigNumber* y = Make(c.y);
        std::string got;
        if (c.kind == 'd') {
            BigNumber* q = BigNumber::New();
            BigNumber* r = BigNumber::New();
            // The run with separate results comes first because the aliased run overwrites x and
            // y. Both must give the same text.
            ASSERT_TRUE(BigNumber::DivMod(q, r, x, y));
            got = ToHex(q) + " " + ToHex(r);
            // Remainder into the dividend, quotient into the divisor.
            ASSERT_TRUE(BigNumber::DivMod(y, x, x, y));
            EXPECT_EQ(ToHex(y) + " " + ToHex(x), expected[i]) << "aliased, case " << i;
            BigNumber::Delete(q);
            BigNumber::Delete(r);
        } else {
            BigNumber* m = Make(c.m);
            BigNumber* r = BigNumber::New();
            ASSERT_TRUE(BigNumber::PowMod(r, x, y, m));
            got = ToHex(r);
            // Here the base alone is overwritten; exponent and modulus are still only read.
            ASSERT_TRUE(BigNumber::PowMod(x, x, y, m));
            EXPECT_EQ(ToHex(x), expected[i]) << "aliased, case " << i;
            BigNumber::Delete(m);
            BigNumber::Delete(r);
        }
        EXPECT_EQ(got, expected[i]) << "case " << i << ": " << c.kind << " " << ToHex(c.x) << " "
                                    << ToHex(c.y) << " " << ToHex(c.m);
        BigNumber::Delete(x);
        BigNumber::Delete(y);
        // Stopping at the first failing case keeps one arithmetic error from filling the log with
        // hundreds of messages.
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace

TEST(ArchiveSignBigNumber, EdgeValuesMatchPython)
{
    CheckAgainstPython(EdgeCases());
}

TEST(ArchiveSignBigNumber, RandomValuesMatchPython)
{
    CheckAgainstPython(RandomCases());
}

TEST(ArchiveSignBigNumber, ZeroModulusIsRefusedAndLeavesResultAlone)
{
    BigNumber* a = Make({5});
    // Three zero bytes, not an empty array, so zero must be recognised by value and not by length.
    BigNumber* zero = Make({0, 0, 0});
    BigNumber* r = Make({7});
    BigNumber* q = Make({9});
    EXPECT_FALSE(BigNumber::DivMod(q, r, a, zero));
    EXPECT_FALSE(BigNumber::PowMod(r, a, a, zero));
    EXPECT_FALSE(BigNumber::MulMod(r, a, a, zero));
    // The 7 and 9 put in beforehand must survive the refused calls.
    EXPECT_EQ(ToHex(r), "7");
    EXPECT_EQ(ToHex(q), "9");
    for (BigNumber* n : {a, zero, r, q})
        BigNumber::Delete(n);
}

TEST(ArchiveSignBigNumber, BytesRoundTripWithoutTopZerosAndWithPadding)
{
    BigNumber* n = Make({0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00});
    uint8_t buffer[8];
    uint32_t written = 99;
    BigNumber::ToBytes(n, buffer, sizeof buffer, &written);
    EXPECT_EQ(written, 5u);
    // With room for 3 bytes the call writes 3 and reports 3, not the 5 that the value needs.
    BigNumber::ToBytes(n, buffer, 3, &written);
    EXPECT_EQ(written, 3u);
    // The 0xEE fill shows that the padding zeros are really written and were not there before.
    Bytes padded(8, 0xEE);
    BigNumber::ToBytesPadded(n, padded.data(), uint32_t(padded.size()));
    EXPECT_EQ(padded, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00}));
    BigNumber::Delete(n);
}
