/*
 * Pins down the results of the downloader's small helper functions: number and text conversion,
 * splitting and joining, override lookup, escaping, Base64, SHA-1 and random choice. The tests
 * share no state, so they can run in any order. Most compare fixed inputs with literal results,
 * with the weight on edges such as empty text, overflow and buffers that are just too small. Two
 * tests feed the same bytes to the base64 and sha1sum programs and compare the output, and they
 * skip themselves where the program is not installed.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using Tarvolin::Test::RunProgram;

TEST(Utilities, NumberConversions)
{
    // Parsing skips leading blanks, takes one sign and stops at the first character that is no
    // digit, so "  -12x" gives -12. Text without digits gives 0, and a value out of range sticks
    // at the nearest 64-bit limit instead of wrapping.
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"0", 0}, {"-", 0}, {"", 0}, {"007", 7}, {"  -12x", -12}, {"+5", 5}, {"abc", 0},
        {"9223372036854775807", INT64_MAX}, {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringToInt64(c.text), c.value) << c.text;
    EXPECT_EQ(StringToInt64(nullptr), 0);
    EXPECT_EQ(IntToString(INT32_MIN), "-2147483648");
    EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(UIntToString(4294967295u), "4294967295");
    EXPECT_EQ(UInt64ToString(UINT64_MAX), "18446744073709551615");
    // ToLower changes its argument in place as well as returning the result, hence the second
    // check on text. The byte 0xC4 lies outside ASCII and must come through unchanged.
    std::string text = "MiXeD 1\xC4";
    EXPECT_EQ(ToLower(text), "mixed 1\xC4");
    EXPECT_EQ(text, "mixed 1\xC4");
}

TEST(Utilities, SplitAndJoin)
{
    using Pieces = std::vector<std::string>;
    // Split returns one piece more than there are separators and keeps the empty ones: "a||b|" has
    // three separators and gives four pieces. Even empty text yields one empty piece.
    EXPECT_EQ(Split("", '|'), Pieces{""});
    EXPECT_EQ(Split("a||b|", '|'), (Pieces{"a", "", "b", ""}));
    EXPECT_EQ(Split("|", '|'), (Pieces{"", ""}));
    EXPECT_EQ(Split("abc", '|'), Pieces{"abc"});

    // Empty parts are dropped and a separator is never doubled where two parts meet, whichever
    // side brings it. A leading separator survives, so {"/", "x"} stays an absolute path.
    EXPECT_EQ(JoinPath({"a/", "b", ""}, '/'), "a/b");
    EXPECT_EQ(JoinPath({"a", "/b", "c"}, '/'), "a/b/c");
    EXPECT_EQ(JoinPath({"", "a", "", "b"}, '/'), "a/b");
    EXPECT_EQ(JoinPath({"/", "x"}, '/'), "/x");
    EXPECT_EQ(JoinPath({}, '/'), "");
    EXPECT_EQ(JoinPath({"a", "b"}, '\\'), "a\\b");
}

TEST(Utilities, SplitURLTable)
{
    const struct {
        std::string url;
        std::string scheme, host, path;
    } cases[] = {
        {"http://h:80/a/b", "http://", "h:80", "a/b"},
        {"http://h/", "http://", "h", ""},
        {"http://h", "http://", "old-host", "h"},
        {"h/p", "old-scheme", "h", "p"},
        {"hp", "old-scheme", "old-host", "hp"},
        {"http://", "http://", "old-host", ""},
        {"", "old-scheme", "old-host", ""},
    };
    for (const auto& c : cases) {
        // Recognisable old values show whether SplitURL wrote an output or left it untouched.
        std::string scheme = "old-scheme", host = "old-host", path = "old-path";
        SplitURL(c.url, &scheme, &host, &path);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(Utilities, IntOverrides)
{
    const OverrideMap overrides = {
        {"[Downloader]maxUploads", "12"},  {"Spaced", "  42 "}, {"Junk", "x1"},
        {"Huge", "99999999999"},           {"Small", "-99999999999"}, {"Minus", "-1"},
    };
    // Keys match without regard to case. A key that exists with unreadable text gives 0, while a
    // missing key gives -1, so a stored "-1" looks the same to the caller as no override.
    EXPECT_EQ(GetIntOverride(overrides, "[downloader]MAXUPLOADS"), 12);
    EXPECT_EQ(GetIntOverride(overrides, "spaced"), 42);
    EXPECT_EQ(GetIntOverride(overrides, "Junk"), 0);
    EXPECT_EQ(GetIntOverride(overrides, "Huge"), INT32_MAX);
    EXPECT_EQ(GetIntOverride(overrides, "Small"), INT32_MIN);
    EXPECT_EQ(GetIntOverride(overrides, "Minus"), -1);
    EXPECT_EQ(GetIntOverride(overrides, "missing"), -1);
    EXPECT_EQ(GetIntOverride(overrides, ""), -1);
}

TEST(Utilities, HexAndEscapes)
{
    EXPECT_EQ(ByteToHex(0x0F), "0F");
    EXPECT_EQ(ByteToHex(0xA0), "A0");
    EXPECT_EQ(ToHex(std::string("\x01\xAB\xff", 3)), "01ABFF");
    EXPECT_EQ(ToHex(nullptr, 0), "");
    EXPECT_EQ(PercentEncode(std::string("a/-_.Z9", 7)), "a/-_.Z9");
    // The explicit length keeps the leading zero byte in the string; a plain literal would end
    // there and test nothing.
    EXPECT_EQ(PercentEncode(std::string("\0 ~%\xff", 5)), "%00%20%7E%25%FF");
    EXPECT_EQ(Printable("a:b\\c", false), "a:b\\c");
    // The strict form replaces a separator by its two hex digits without any marker: ':' is 0x3A
    // and becomes "3A", '\\' is 0x5C and becomes "5C".
    EXPECT_EQ(Printable("a:b\\c", true), "a3Ab5Cc");
    EXPECT_EQ(Printable(std::string("\"*/:<>?\\|", 9), true), "222A2F3A3C3E3F5C7C");
    EXPECT_EQ(Printable(std::string("x\0\x7f\x80 ~", 6), false), "x007F80 ~");
    // A peer id with a separator names no path in the strict form.
    EXPECT_EQ(Printable("../../etc", true).find('/'), std::string::npos);
}

TEST(Utilities, Base64Rules)
{
    char out[64];
    EXPECT_EQ(Base64Encode("a", 1, out, sizeof out), 4u);
    EXPECT_STREQ(out, "YQ==");
    EXPECT_EQ(Base64Encode("ab", 2, out, sizeof out), 4u);
    EXPECT_STREQ(out, "YWI=");
    EXPECT_EQ(Base64EncodeText(out, "abc", sizeof out), 4u);
    EXPECT_STREQ(out, "YWJj");
    // A group is written only while what is written plus 4 stays below the
    // capacity.
    EXPECT_EQ(Base64Encode("abcdef", 6, out, 8), 4u);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(Base64Encode("abcdef", 6, out, 9), 8u);
    EXPECT_EQ(Base64Encode("abc", 3, out, 4), 0u);
    EXPECT_STREQ(out, "");
    // 16-bit counts.
    std::vector<char> large(40000, 'x');
    EXPECT_EQ(Base64Encode(large.data(), 32768, out, sizeof out), 0u);
    EXPECT_EQ(Base64Decode(large.data(), 32768, out, sizeof out), 0u);

    std::uint8_t bytes[16];
    // A padded group still writes three bytes.
    EXPECT_EQ(Base64Decode("YQ==", 4, bytes, sizeof bytes), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), std::string("a\0\0", 3));
    EXPECT_EQ(Base64Decode("YWJjZA", 6, bytes, sizeof bytes), 3u);   // incomplete group dropped
    EXPECT_EQ(Base64Decode("YWJjYWJj", 8, bytes, 6), 3u);            // written + 3 must stay below
    EXPECT_EQ(Base64Decode("YWJjYWJj", 8, bytes, 7), 6u);
    // Characters outside the alphabet count as zero bits rather than as an error, so four of them
    // still produce three zero bytes.
    EXPECT_EQ(Base64Decode("!!!!", 4, bytes, sizeof bytes), 3u);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
    char text[8];
    EXPECT_EQ(Base64DecodeText(text, "YWJj", sizeof text), 3u);
    EXPECT_STREQ(text, "abc");
}

TEST(Utilities, Base64AgreesWithCoreutils)
{
    if (!Tarvolin::Test::HaveProgram("base64"))
        GTEST_SKIP() << "base64 is not installed";
    std::vector<std::uint8_t> data(3000);
    Tarvolin::Test::FillIncompressible(data.data(), data.size(), 77);
    for (const std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 100u, 2999u}) {
        const std::string input(reinterpret_cast<const char*>(data.data()), length);
        const auto run = RunProgram({"base64", "-w", "0"}, {.input = input});
        ASSERT_EQ(run.exitCode, 0);
        std::vector<char> encoded(4100);
        const std::size_t written = Base64Encode(input.data(), input.size(), encoded.data(), encoded.size());
        EXPECT_EQ(std::string(encoded.data(), written), run.output) << length;
        // Back again: a padded last group leaves zeros past the input.
        std::vector<std::uint8_t> decoded(4100, 0xEE);
        const std::size_t bytes = Base64Decode(encoded.data(), written, decoded.data(), decoded.size());
        // Decoding yields whole groups of three, so the size is rounded up: 4 input bytes come
        // back as 6, of which the last two are zero.
        EXPECT_EQ(bytes, (length + 2) / 3 * 3);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data()), length), input);
        for (std::size_t i = length; i < bytes; ++i)
            EXPECT_EQ(decoded[i], 0);
    }
}

TEST(Utilities, Sha1AgreesWithSha1sum)
{
    if (!Tarvolin::Test::HaveProgram("sha1sum"))
        GTEST_SKIP() << "sha1sum is not installed";
    const std::string text = "The info dictionary of a torrent";
    const auto run = RunProgram({"sha1sum"}, {.input = text});
    const Sha1Digest digest = Sha1OfString(text);
    // sha1sum prints 40 hex digits followed by a file name, so just the digits are compared.
    EXPECT_EQ(Tarvolin::Test::Hex(digest.data(), digest.size()), run.output.substr(0, 40));
    std::uint8_t again[20];
    Sha1OfBuffer(again, text.data(), text.size());
    EXPECT_EQ(std::memcmp(again, digest.data(), 20), 0);
}

TEST(Utilities, RandomHelpersStayInRange)
{
    // Collects the elements drawn, to show that each of the three can come up; 2000 draws make a
    // miss practically impossible for an even choice.
    std::set<std::int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::int32_t below = RandomBelow(7);
        ASSERT_GE(below, 0);
        ASSERT_LT(below, 7);
        // The upper bound is exclusive, so 3 itself must not appear.
        const std::int32_t ranged = RandomInRange(-3, 3);
        ASSERT_GE(ranged, -3);
        ASSERT_LT(ranged, 3);
        seen.insert(RandomElement({10, 20, 30}));
    }
    EXPECT_EQ(seen, (std::set<std::int32_t>{10, 20, 30}));
    EXPECT_EQ(RandomBelow(0), 0);
    EXPECT_EQ(RandomInRange(5, 5), 5);
    EXPECT_EQ(RandomElement({}), 0);
    EXPECT_EQ(MakeSequence(4), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(MakeSequence(-1).empty());
}

} // namespace
} // namespace Tarvolin::Downloader
