/*
 * Checks the bencode decoder and encoder with a table of small cases, generated nesting and inputs
 * that python3-libtorrent judges as well. Text is decoded to a BencodeValue, encoded again and
 * compared with the expected form, so a fault on either side shows. The position argument is set
 * to 0 before each decode and comes back just past the element read. The libtorrent comparison is
 * skipped where that module is not installed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Downloader/Source/Bencode.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::FromHex;

// An empty expected also marks a refused input. That is unambiguous, since even the shortest
// encodings, such as 0: or le, have two characters. For refused inputs end is not looked at.
struct DecodeCase {
    std::string input;
    std::string expected;   // re-encoding of the result; "" for none
    std::size_t end;        // position after the element, when decoded
};

TEST(Bencode, DecodesTheRulesCases)
{
    // The number text is 62 zeros and a 5, 63 characters in all, and is still read; the extra zero
    // in big64 gets it refused, though the value would be the same.
    const std::string big63 = "i" + std::string(62, '0') + "5e";
    const std::string big64 = "i" + std::string(63, '0') + "5e";
    // The length 4294967300 is 2^32 + 4, so cut to 32 bits it would become 4 and wrongly fit abcd.
    // Keys are written back sorted and a repeated key keeps its last value. The last row splits
    // its literal so that the 0 after \x01 does not become part of the hex escape.
    const DecodeCase cases[] = {
        // integers: atoll's reading, so a lone '-' is 0 and zeros lead freely
        {"i-e", "i0e", 3},
        {"i007e", "i7e", 5},
        {"i-0e", "i0e", 4},
        {"ie", "", 0},
        {"i1-e", "", 0},
        {"i--1e", "", 0},
        {"i12", "", 0},
        {"i", "", 0},
        {"i9223372036854775807e", "i9223372036854775807e", 21},
        {"i-9223372036854775808e", "i-9223372036854775808e", 22},
        {"i9223372036854775808e", "", 0},
        {"i-9223372036854775809e", "", 0},
        {big63, "i5e", big63.size()},
        {big64, "", 0},
        // strings
        {"4:spam", "4:spam", 6},
        {"4:spamXYZ", "4:spam", 6},
        {"5:spam", "", 0},
        {"-1:x", "", 0},
        {"0:", "0:", 2},
        {"-:", "0:", 2},
        {"-0:", "0:", 3},
        {"03:abc", "3:abc", 6},
        {"4294967300:abcd", "", 0},
        {"2147483648:", "", 0},
        {"4", "", 0},
        {"4:", "", 0},
        {"x", "", 0},
        {"", "", 0},
        // containers
        {"le", "le", 2},
        {"de", "de", 2},
        {"l", "", 0},
        {"d1:ai1e", "", 0},
        {"di1ei2ee", "", 0},
        {"dl1:aei1ee", "", 0},
        {"d3:fooi1e3:fooi2ee", "d3:fooi2ee", 18},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee", 14},
        {"l4:spami3ee", "l4:spami3ee", 11},
        {"li1ei2e", "", 0},
        {"ld1:a5:spam", "", 0},
        {std::string("d2:\0\x01" "0:e", 8), std::string("d2:\0\x01" "0:e", 8), 8},
    };
    for (const DecodeCase& c : cases) {
        std::size_t position = 0;
        const BencodeValue value = DecodeElement(c.input, &position);
        EXPECT_EQ(EncodeValue(value), c.expected) << "input " << c.input;
        if (!c.expected.empty())
            EXPECT_EQ(position, c.end) << "input " << c.input;
        else
            EXPECT_EQ(value.GetKind(), BencodeValue::None) << "input " << c.input;
    }
}

TEST(Bencode, NestingStopsAtItsBound)
{
    for (const char open : {'l', 'd'}) {
        // Dictionaries nest through a one-letter key each.
        auto nested = [open](std::uint32_t levels) {
            std::string text;
            // Three levels give llleee or d1:kd1:kdeee. The innermost dictionary gets no key,
            // since a key without a value would be refused for that and not for the depth.
            for (std::uint32_t i = 0; i < levels; ++i)
                text += open == 'l' ? "l" : (i + 1 < levels ? "d1:k" : "d");
            return text + std::string(levels, 'e');
        };
        std::size_t position = 0;
        const std::string deepest = nested(k_bencodeMaximumDepth);
        EXPECT_FALSE(DecodeElement(deepest, &position).IsNone()) << open;
        EXPECT_EQ(position, deepest.size());
        position = 0;
        EXPECT_TRUE(DecodeElement(nested(k_bencodeMaximumDepth + 1), &position).IsNone()) << open;
    }
    // Far deeper input is refused without running out of stack.
    std::size_t position = 0;
    // These lists are never closed, so None is due in any case; the point is that the decoder
    // stops at its bound instead of going a million levels down.
    EXPECT_TRUE(DecodeElement(std::string(1000000, 'l'), &position).IsNone());
}

TEST(Bencode, DictionaryEntryPointSkipsItsFirstByteAndKeepsSpans)
{
    // The x stands where the d would be. The value of info runs from offset 15 up to 23, its own
    // closing e included and its key left out.
    const std::string input = "x3:fooi1e4:infod1:ai2eee";
    std::size_t position = 0;
    ValueSpans spans;
    const BencodeValue value = DecodeDictionaryWithSpans(reinterpret_cast<const std::uint8_t*>(input.data()),
                                                         input.size(), &position, &spans);
    ASSERT_EQ(value.GetKind(), BencodeValue::Dictionary);
    EXPECT_EQ(position, input.size());
    EXPECT_EQ(value["foo"].GetInteger(), 1);
    EXPECT_TRUE(value.HasKey("info"));
    EXPECT_FALSE(value.HasKey("bar"));
    EXPECT_TRUE(value["bar"].IsNone());
    EXPECT_TRUE(value["foo"]["x"].IsNone());
    ASSERT_EQ(spans.count("info"), 1u);
    EXPECT_EQ(input.substr(spans["info"].first, spans["info"].second - spans["info"].first), "d1:ai2ee");

    // The span of a repeated key is the kept one's.
    const std::string twice = "d1:ki1e1:ki22ee";
    position = 0;
    DecodeDictionaryWithSpans(reinterpret_cast<const std::uint8_t*>(twice.data()), twice.size(), &position, &spans);
    EXPECT_EQ(twice.substr(spans["k"].first, spans["k"].second - spans["k"].first), "i22e");

    // A failed dictionary leaves no spans behind.
    position = 0;
    // The text ends after the key. spans still holds k from the decode before, so finding it empty
    // shows that the failing call cleared it.
    EXPECT_TRUE(DecodeDictionaryWithSpans(reinterpret_cast<const std::uint8_t*>("d1:a"), 4, &position, &spans)
                    .IsNone());
    EXPECT_TRUE(spans.empty());
}

TEST(Bencode, CopiesAreDeep)
{
    std::size_t position = 0;
    const BencodeValue original = DecodeElement(std::string("d1:ali1ei2ee1:bd1:ci3eee"), &position);
    BencodeValue copy = original;
    // One edit goes into a list and one into a nested dictionary, so sharing at either place would
    // alter the original's encoding too.
    copy.MutableDictionary()["a"].MutableList().push_back(BencodeValue::MakeInteger(9));
    copy.MutableDictionary()["b"].MutableDictionary().erase("c");
    EXPECT_EQ(EncodeValue(original), "d1:ali1ei2ee1:bd1:ci3eee");
    EXPECT_EQ(EncodeValue(copy), "d1:ali1ei2ei9ee1:bdee");
    BencodeValue assigned;
    assigned = copy;
    copy = BencodeValue();
    EXPECT_EQ(EncodeValue(assigned), "d1:ali1ei2ei9ee1:bdee");
    EXPECT_TRUE(copy.IsNone());
}

TEST(Bencode, EncodersWriteTheirForms)
{
    EXPECT_EQ(EncodeInteger(0), "i0e");
    EXPECT_EQ(EncodeInteger(-42), "i-42e");
    EXPECT_EQ(EncodeInteger(INT64_MIN), "i-9223372036854775808e");
    EXPECT_EQ(EncodeString(""), "0:");
    // The explicit sizes keep the zero byte; from the bare literal the string would end after a.
    EXPECT_EQ(EncodeString(std::string("a\0b", 3)), std::string("3:a\0b", 5));
}

// Inputs where our reading deliberately differs from the outside decoder's.
// We accept: an integer "i-e", and a string length made of '-' and zeros.
bool WeAreLenient(const std::string& input)
{
    // Searched for anywhere, as the element may sit inside a container. A minus right after a
    // digit, as in 1-0:, does not match the second form.
    static const std::regex k_lenient("i-e|(^|[^0-9])-0*:");
    return std::regex_search(input, k_lenient);
}

// It accepts what we refuse or read otherwise: numbers beyond 64 bits
// (which it reads as 0) and number texts past our 63 characters; and it
// reads the smallest 64-bit integer as 0.
bool TheyAreLenient(const std::string& input)
{
    // Both limits of a signed 64-bit integer have 19 digits, so a shorter run cannot be out of
    // range.
    static const std::regex k_lenient("[0-9]{19,}");
    return std::regex_search(input, k_lenient);
}

TEST(Bencode, AgreesWithLibtorrentOnRandomAndMutatedInput)
{
    const std::string python = TestHelp::LibtorrentPython();
    if (python.empty())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const auto run = Tarvolin::Test::RunProgram({python, TestHelp::DataPath("bencode_cases.py"), "20240611", "400", "8"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::size_t clean = 0, agreed = 0, lenientUs = 0, lenientThem = 0;
    for (const std::string& line : TestHelp::SplitLines(run.output)) {
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = line.find('\t', tab1 + 1);
        // With no tab at all, tab1 is npos and npos + 1 wraps to 0, so the second search fails too
        // and this one check covers both tabs.
        ASSERT_NE(tab2, std::string::npos) << line;
        const std::string kind = line.substr(0, tab1);
        const std::string input = FromHex(line.substr(tab1 + 1, tab2 - tab1 - 1));
        const std::string verdict = line.substr(tab2 + 1);
        std::size_t position = 0;
        const BencodeValue value = DecodeElement(input, &position);
        // The pointer and the size come from two separate encodings; the temporaries live until
        // the full expression ends, so the pointer stays valid during the call.
        const std::string ours = value.IsNone() ? "ERR" : Tarvolin::Test::Hex(
            reinterpret_cast<const std::uint8_t*>(EncodeValue(value).data()), EncodeValue(value).size());
        if (kind == "clean") {
            // The library's own encoding comes back as the value it started from.
            ++clean;
            ASSERT_EQ(ours, verdict) << "clean input " << line;
            EXPECT_EQ(position, input.size());
            continue;
        }
        // Agreement is tested first, so the lenient patterns only have to explain real
        // differences.
        if (ours == verdict) {
            ++agreed;
        } else if (verdict == "ERR" && WeAreLenient(input)) {
            ++lenientUs;
        } else if (TheyAreLenient(input)) {
            ++lenientThem;
        } else {
            ADD_FAILURE() << "disagreement on " << line << ": ours " << ours;
        }
    }
    // Catches a script that printed too few lines, which the loop alone would let pass.
    EXPECT_EQ(clean, 400u);
    // Nearly every mutant is judged alike; the leniencies are the exception.
    EXPECT_GT(agreed, 30 * (lenientUs + lenientThem)) << lenientUs << " " << lenientThem;
}

} // namespace
} // namespace Tarvolin::Downloader
