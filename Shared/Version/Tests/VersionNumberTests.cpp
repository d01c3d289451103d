// Version numbers and four-character codes.
#include <gtest/gtest.h>

#include <string>

#include "Shared/Version/VersionNumber.h"

using Version::FourCC;
using Version::VersionNumber;

namespace {

struct ParseCase {
    const char* text;
    VersionNumber expected;  // the invalid version where parsing must fail
};

// Shortens the tables; negative parts pass through unchecked, so V(1, -1, 0, 0) builds a partly
// unknown version.
VersionNumber V(int a, int b, int c, int d) { return VersionNumber(a, b, c, d); }

// Default construction sets all four parts to -1, which is also what a failed parse returns.
const VersionNumber kInvalid;

TEST(VersionNumberTest, FromStringTable)
{
    const ParseCase cases[] = {
        {"1.2.3.4", V(1, 2, 3, 4)},
        {"0.0.0.0", V(0, 0, 0, 0)},
        {"1.2.3.4beta", V(1, 2, 3, 4)},
        {"1.2.3.4.5", V(1, 2, 3, 4)},
        {" 1. 2.\t3.\n4", V(1, 2, 3, 4)},   // blanks before each number
        {"+1.+2.3.4", V(1, 2, 3, 4)},       // signs
        {"007.08.0009.1", V(7, 8, 9, 1)},
        {"-0.0.0.0", V(0, 0, 0, 0)},        // minus zero is not negative
        {"2147483647.0.0.2147483647", V(2147483647, 0, 0, 2147483647)},
        {"000000000000000000001.2.3.4", V(1, 2, 3, 4)},  // long run, small value
        {nullptr, kInvalid},
        {"", kInvalid},
        {"1.2.3", kInvalid},
        {"1.2.-3.4", kInvalid},
        {"-1.2.3.4", kInvalid},
        {"1.2.3.-2147483648", kInvalid},
        {"1 .2.3.4", kInvalid},             // no blank before a dot
        {"1.2..3.4", kInvalid},
        {"1.2.3.", kInvalid},
        {"- 1.2.3.4", kInvalid},
        {"a1.2.3.4", kInvalid},
        // Overlong digit runs: no wrap-around into a plausible version.
        {"1.2.3.2147483648", kInvalid},
        {"4294967297.2.3.4", kInvalid},
        {"1.2.3.99999999999999999999999999999999", kInvalid},
        {"1.-99999999999999999999.3.4", kInvalid},
    };
    for (const ParseCase& c : cases) {
        // Both sides are compared as text, so a mismatch shows two readable versions. A failed
        // parse must print "-1.-1.-1.-1": if "1.2.-3.4" kept its first two numbers, it would fail
        // here even though the result is still invalid.
        const VersionNumber parsed = VersionNumber::FromString(c.text);
        EXPECT_EQ(parsed.ToString(), c.expected.ToString()) << (c.text ? c.text : "(null)");
    }
}

TEST(VersionNumberTest, PrintsAndRoundTrips)
{
    EXPECT_EQ(VersionNumber().ToString(), "-1.-1.-1.-1");
    EXPECT_EQ(V(2147483647, 0, 10, 3).ToString(), "2147483647.0.10.3");
    // Wrapping the text in std::string goes through the overload for strings, while the table
    // above passes plain pointers.
    for (const char* text : {"1.2.3.4", "0.0.0.0", "10.200.3000.40000"})
        EXPECT_EQ(VersionNumber::FromString(std::string(text)).ToString(), text);
}

TEST(VersionNumberTest, CompareTable)
{
    struct Case {
        VersionNumber a, b;
        int expected;
    };
    // Each row is checked in both directions below, so an ordering needs to be listed only once.
    const Case cases[] = {
        {V(1, 2, 3, 4), V(1, 2, 4, 0), -1},
        {V(1, 2, 3, 4), V(1, 2, 3, 4), 0},
        {V(2, 0, 0, 0), V(1, 9, 9, 9), 1},
        {V(1, 2, 3, 5), V(1, 2, 3, 4), 1},
        {kInvalid, V(0, 0, 0, 0), -1},          // an unknown part is lower than any known one
        {V(1, -1, 0, 0), V(1, 0, 0, 0), -1},
        {kInvalid, kInvalid, 0},
        {V(0, 0, 0, 2147483647), V(0, 0, 1, 0), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToString() + " vs " + c.b.ToString());
        EXPECT_EQ(c.a.Compare(c.b), c.expected);
        // Negating the expected value works because Compare answers exactly -1, 0 or 1, not just
        // any negative or positive number.
        EXPECT_EQ(c.b.Compare(c.a), -c.expected);
        EXPECT_EQ(c.a <= c.b, c.expected != 1);
        EXPECT_EQ(c.a > c.b, c.expected == 1);
    }
}

TEST(VersionNumberTest, ValidityClearAndParts)
{
    EXPECT_TRUE(V(0, 0, 0, 0).IsValid());
    // One negative part is enough to make the whole version invalid, even between known ones.
    EXPECT_FALSE(V(1, 2, -1, 4).IsValid());
    EXPECT_FALSE(VersionNumber().IsValid());

    VersionNumber v = V(1, 2, 3, 4);
    VersionNumber copy(v);
    // Writes through the reference that the non-const index operator returns; the copy taken
    // before must keep its own 3.
    v[2] = 9;
    EXPECT_EQ(v.ToString(), "1.2.9.4");
    EXPECT_EQ(copy.ToString(), "1.2.3.4");
    copy = v;
    EXPECT_EQ(copy[2], 9);

    // Clearing to 0 gives a valid version, while clearing to k_invalidValue gives an unknown one.
    v.Clear(0);
    EXPECT_EQ(v.ToString(), "0.0.0.0");
    v.Clear(VersionNumber::k_invalidValue);
    EXPECT_FALSE(v.IsValid());
    EXPECT_EQ(VersionNumber::Size(), 4);
}

TEST(VersionNumberDeathTest, AssertionsStopBadUse)
{
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, which stays reliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VersionNumber v;
    // The patterns match the text of the asserted conditions, so rewording an assertion in
    // VersionNumber.cpp also means changing it here.
    EXPECT_DEATH(v[4], "index < Size\\(\\)");
    EXPECT_DEATH(v[-1], "index >= 0");
    // -2 is refused because k_invalidValue is the only negative value that Clear accepts.
    EXPECT_DEATH(v.Clear(-2), "clearTo >= 0");
    EXPECT_DEATH(FourCC("Ovn")[4], "Assertion failed");
}

TEST(VersionNumberTest, ScanStopsAtTheFirstBadNumber)
{
    // The sevens are markers that show which entries the scan has written.
    int32_t parts[4] = {7, 7, 7, 7};
    EXPECT_EQ(Version::ScanVersionParts("2.1", parts, 4), 2);
    EXPECT_EQ(parts[0], 2);
    EXPECT_EQ(parts[1], 1);
    EXPECT_EQ(parts[2], 7);  // untouched
    // The second number leaves the 32-bit range, so the scan stops after storing the 3 and answers
    // 1.
    EXPECT_EQ(Version::ScanVersionParts("3.99999999999.1.1", parts, 4), 1);
    EXPECT_EQ(Version::ScanVersionParts("x", parts, 4), 0);
    EXPECT_EQ(Version::ScanVersionParts(nullptr, parts, 4), 0);
}

TEST(FourCCTest, CodesFromTexts)
{
    struct Case {
        const char* text;
        const char* printed;
        uint32_t value;
    };
    // The first character lands in the highest byte, so "Ovn" gives 4F 76 6E and a zero byte at
    // the end. The "\xFF" literal is split from "abc" because a, b and c are hex digits and would
    // otherwise be read as part of the escape.
    const Case cases[] = {
        {"Ovn", "Ovn", 0x4F766E00u},
        {"GM2B", "GM2B", 0x474D3242u},
        {"Tools", "Tool", 0x546F6F6Cu},
        {"OvnBeta", "OvnB", 0x4F766E42u},
        {"", "", 0u},
        {nullptr, "", 0u},
        {"\xFF" "abc", "\xFF" "abc", 0xFF616263u},  // characters are unsigned bytes
    };
    for (const Case& c : cases) {
        const FourCC code(c.text);
        EXPECT_EQ(code.ToString(), c.printed);
        EXPECT_EQ(code.Value(), c.value);
        // Rebuilding from the number must give the same code, also for "Tools", whose fifth
        // character is already lost.
        EXPECT_EQ(FourCC::FromValue(c.value), code);
    }
}

TEST(FourCCTest, EqualityAndCharacters)
{
    EXPECT_EQ(FourCC("Tool"), FourCC("Tools"));
    // The unused fourth place counts in comparisons: a zero there differs from 'T'.
    EXPECT_NE(FourCC("Ovn"), FourCC("OvnT"));
    EXPECT_EQ(FourCC(std::string("enUS")), FourCC("enUS"));
    const FourCC code("Ovn");
    EXPECT_EQ(code[0], 'O');
    EXPECT_EQ(code[2], 'n');
    // Index 3 is within range for a three-character code and reads the zero padding.
    EXPECT_EQ(code[3], '\0');
    FourCC copy;
    EXPECT_EQ(copy.Value(), 0u);
    copy = code;
    EXPECT_EQ(copy, code);
}

} // namespace
