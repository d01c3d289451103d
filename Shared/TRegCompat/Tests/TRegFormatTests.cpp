/*
 * Checks the text form of preference records both ways: bytes to escaped text and back, a buffer
 * parsed into visitor calls, and records written as lines. Two wrappers give the library's buffer
 * calls a std::string form, so a table of known pairs and a seeded random loop can compare results
 * directly. The parser test hands a literal file to a visitor that logs each call as text, then
 * compares the log in order.
 */
#include "Shared/TRegCompat/TRegFormat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Tarvolin::StdString;
namespace TReg = Tarvolin::TReg;

std::string Escape(const std::string& bytes)
{
    StdString out;
    TReg::WriteEscaped(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return std::string(out.data(), out.size());
}

std::string Unescape(const std::string& line, std::size_t* consumed = nullptr)
{
    StdString out;
    std::size_t used = TReg::ReadEscaped(line.data(), line.size(), out);
    if (consumed != nullptr)
        *consumed = used;
    return std::string(out.data(), out.size());
}

TEST(TRegFormatTest, EscapingTable)
{
    struct Case {
        std::string bytes;
        const char* escaped;
    };
    // In these rows a run takes in a plain byte only if the byte after it needs the run too: 01 61
    // 02 62 gives %016102%b, where 61 stays inside and 62 closes the run. Literals are split after
    // \x01 because a hex escape swallows the hex digits that follow, so "\x01A" would be the
    // single byte 1A.
    const Case cases[] = {
        {"plain text", "plain text"},
        {std::string("A\0BC", 4), "A%00%BC"},       // the run closes before B
        {"\x01" "A\x02", "%014102%"},               // a lone plain byte stays inside
        {"50%", "50%%"},
        {"a\nb", "a%0A%b"},
        {"\x01%", "%0125%"},                        // '%' inside a run is hexadecimal
        {"%%", "%%%%"},
        {"\r\n", "%0D0A%"},
        {"\xFF", "%FF%"},
        {"\x7F~ ", "\x7F~ "},                       // 0x20..0x7F are plain
        {"\x1F", "%1F%"},
        {"ab\x01", "ab%01%"},
        {"\x01" "ab", "%01%ab"},
        {"\x01" "a\x02" "b", "%016102%b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(Escape(c.bytes), c.escaped);
        EXPECT_EQ(Unescape(c.escaped), c.bytes);
    }
}

TEST(TRegFormatTest, ReadingStopsAtTheLineEnd)
{
    std::size_t consumed = 0;
    EXPECT_EQ(Unescape("a%0A%b\nnext", &consumed), "a\nb");
    // Six characters of text plus the newline itself, so a caller can go on at "next".
    EXPECT_EQ(consumed, 7u);
    EXPECT_EQ(Unescape("tail", &consumed), "tail");
    EXPECT_EQ(consumed, 4u);
    // Inside a run, characters that are not hexadecimal digits count as 0,
    // and lower-case digits are read too.
    EXPECT_EQ(Unescape("%zz0a%"), std::string("\x00\x0A", 2));
    // The lone digit is the high half of a byte and its missing partner counts as 0, so 4 gives
    // 0x40.
    EXPECT_EQ(Unescape("%4%"), "\x40");
}

TEST(TRegFormatTest, EveryByteSequenceRoundTrips)
{
    // The fixed seed gives the same sequences on each run, so a failing round can be repeated.
    std::mt19937 random(1234);
    // Bytes biased toward the interesting ones: '%', controls, plain.
    const std::uint8_t alphabet[] = {'%', 'a', 'Z', ' ', 0x00, 0x01, '\n', 0x7F, 0x80, 0xFF, '0'};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 24, '\0');
        for (char& c : bytes)
            c = static_cast<char>((random() % 3) == 0 ? random() % 256
                                                       : alphabet[random() % sizeof(alphabet)]);
        std::string escaped = Escape(bytes);
        // A newline ends the value on reading, so a raw one in the escaped text would cut it
        // short.
        ASSERT_EQ(escaped.find('\n'), std::string::npos);
        for (unsigned char c : escaped)
            ASSERT_TRUE(c >= 0x20 && c <= 0x7F) << "escaped text holds byte " << int(c);
        ASSERT_EQ(Unescape(escaped), bytes) << escaped;
    }
}

class CollectingVisitor : public TReg::RecordVisitor {
public:
    std::vector<std::string> events;
    bool acceptAll = true;

    bool Header(char type, const char* key, std::size_t keyLength) override
    {
        events.push_back(std::string(1, type) + "|" + std::string(key, keyLength));
        return acceptAll;
    }
    void Value(char type, bool ok, std::uint32_t integer, const StdString& bytes) override
    {
        // The cast brings back the sign of a number, so 0xFFFFFFF4 is logged as =-12.
        if (type == '#')
            events.push_back(ok ? "=" + std::to_string(static_cast<std::int32_t>(integer)) : "=?");
        else
            events.push_back("=" + std::string(bytes.data(), bytes.size()));
    }
};

TEST(TRegFormatTest, ParserWalksRecords)
{
    const std::string file =
        "#K\\a\n-12\n"
        "?K\\odd\n"
        "$K\\s\nx%0A%y\n"
        "#K\\bad\nnot a number\n"
        "@K\\b\n%00%";
    CollectingVisitor visitor;
    TReg::ParsePreferences(file.data(), file.size(), visitor);
    // A '?' header gets no Value call, and the line after it is taken as the next header. The last
    // value is complete without a closing newline.
    const std::vector<std::string> expected = {
        "#|K\\a", "=-12", "?|K\\odd", "$|K\\s", "=x\ny", "#|K\\bad", "=?",
        // The text that is not a number is read as the next header.
        "n|ot a number", "@|K\\b", std::string("=\0", 2),
    };
    EXPECT_EQ(visitor.events, expected);

    // Skipped records take their value line with them.
    CollectingVisitor skipping;
    skipping.acceptAll = false;
    TReg::ParsePreferences(file.data(), file.size(), skipping);
    // Here "not a number" goes as the value line of K\bad instead of turning into a header, while
    // '?' takes no line with it and the '$' header after it survives.
    const std::vector<std::string> headers = {"#|K\\a", "?|K\\odd", "$|K\\s", "#|K\\bad", "@|K\\b"};
    EXPECT_EQ(skipping.events, headers);
}

TEST(TRegFormatTest, RecordsAreTwoLines)
{
    StdString out;
    TReg::WriteRecord(out, '#', "Current User\\K\\N", 0x80000000u, nullptr, 0);
    const std::uint8_t bytes[] = {'a', '\n', 'b'};
    TReg::WriteRecord(out, '@', "Current User\\K\\B", 0, bytes, sizeof(bytes));
    EXPECT_EQ(std::string(out.data(), out.size()),
              "#Current User\\K\\N\n-2147483648\n@Current User\\K\\B\na%0A%b\n");
}

} // namespace
