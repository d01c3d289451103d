// The installer's string helpers, with XMLEscape checked against expat (via
// python3) and xmllint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace std::string_literals;
using Tarvolin::Test::RunProgram;
using Tarvolin::Test::TempFolder;

// EnsureTrailingChar looks at the last character alone, so "a/" becomes "a/\" and an empty text
// becomes a single backslash. WithOneTrailingBackslash first drops the whole run of trailing
// slashes of both kinds: "/x/dest\/\" ends as "/x/dest\", yet an empty path stays empty. In the
// ToUpper row, "{" is the byte right after "z" and marks the upper end of the range that may
// change; bytes from 0x80 up must pass through.
TEST(StringUtils, PathAndCaseHelpers)
{
    using Fn = std::function<std::string(std::string)>;
    const struct {
        const char* name;
        // One signature fits all rows: plain helpers go in directly, and those that need a further
        // character are wrapped in a lambda that supplies it.
        Fn fn;
        // A std::string rather than a char pointer, because one HexEncode row starts with a NUL
        // byte that a C string would end at.
        std::string input;
        std::string expected;
    } cases[] = {
        {"ReplaceChar", [](std::string s) { return ReplaceChar(s, 'a', 'o'); }, "banana", "bonono"},
        {"ReplaceChar high byte", [](std::string s) { return ReplaceChar(s, '\xE9', 'e'); }, "caf\xE9", "cafe"},
        {"BackslashesToSlashes", BackslashesToSlashes, "a\\b\\\\c/d", "a/b//c/d"},
        {"SlashesToBackslashes", SlashesToBackslashes, "/a/b\\c", "\\a\\b\\c"},
        {"StripTrailingChar", [](std::string s) { return StripTrailingChar(s, 'x'); }, "axbxxx", "axb"},
        {"StripTrailingChar all", [](std::string s) { return StripTrailingChar(s, 'x'); }, "xxx", ""},
        {"StripTrailingSlashes mixed", StripTrailingSlashes, "a\\b\\/\\", "a\\b"},
        {"StripTrailingSlashes only", StripTrailingSlashes, "//\\/", ""},
        {"StripTrailingSlashes none", StripTrailingSlashes, "a/b", "a/b"},
        {"EnsureTrailingChar empty", [](std::string s) { return EnsureTrailingChar(s, '\\'); }, "", "\\"},
        {"EnsureTrailingChar present", [](std::string s) { return EnsureTrailingChar(s, '\\'); }, "a\\", "a\\"},
        {"EnsureTrailingChar added", [](std::string s) { return EnsureTrailingChar(s, '\\'); }, "a", "a\\"},
        {"EnsureTrailingChar other", [](std::string s) { return EnsureTrailingChar(s, '\\'); }, "a/", "a/\\"},
        {"WithOneTrailingBackslash none", WithOneTrailingBackslash, "/x/dest", "/x/dest\\"},
        {"WithOneTrailingBackslash slash", WithOneTrailingBackslash, "/x/dest/", "/x/dest\\"},
        {"WithOneTrailingBackslash doubled", WithOneTrailingBackslash, "/x/dest//", "/x/dest\\"},
        {"WithOneTrailingBackslash mixed", WithOneTrailingBackslash, "/x/dest\\/\\", "/x/dest\\"},
        {"WithOneTrailingBackslash back slash", WithOneTrailingBackslash, "\\x\\dest\\", "\\x\\dest\\"},
        {"WithOneTrailingBackslash root", WithOneTrailingBackslash, "//", "\\"},
        {"WithOneTrailingBackslash empty", WithOneTrailingBackslash, "", ""},
        {"ToUpper", ToUpper, "abz AZ 09 \xE9\xFF{}", "ABZ AZ 09 \xE9\xFF{}"},
        {"HexEncode", HexEncode, "abc", "616263"},
        {"HexEncode bytes", HexEncode, "\x00\x0F\xF0\xFF"s, "000ff0ff"},
        {"HexEncode empty", HexEncode, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(c.input), c.expected);
    }
}

// Controls, the space, the percent sign, double quotes, angle brackets, braces and bytes from 0x80
// up turn into "%" and two lowercase hex digits. 0x7F, the backslash, "^", the backquote and "|"
// stay. Since "%" itself becomes "%25", escaping a text twice changes it again.
TEST(StringUtils, URLEscapeEscapesWhatFileURLsCannotHold)
{
    const struct {
        // The last row holds a NUL in the middle. Its literal is split after \x00 because the "e"
        // of "end" is a hex digit and would otherwise join the escape.
        std::string input;
        std::string expected;
    } cases[] = {
        {"/Games/My Game/100%", "/Games/My%20Game/100%25"},
        {"a\tb", "a%09b"},
        {"caf\xE9", "caf%e9"},
        {"<>{}\"", "%3c%3e%7b%7d%22"},
        {"\x7F~!#&'()*+,-./:;=?@[\\]^_`|", "\x7F~!#&'()*+,-./:;=?@[\\]^_`|"},
        {"\x01\x1F\x80\xFF", "%01%1f%80%ff"},
        {"nul\x00" "end"s, "nul%00end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(URLEscape(c.input), c.expected);
    }
}

// Fields count from zero and empty ones count too: in "a,b,,c" field 2 is empty and field 3 is
// "c". A number past the last field also gives an empty text, so a caller can't tell the two apart
// by the result.
TEST(StringUtils, GetFieldPicksSeparatedFields)
{
    const struct {
        const char* text;
        uint32_t n;
        const char* expected;
    } cases[] = {
        {"a,b,,c", 0, "a"}, {"a,b,,c", 1, "b"}, {"a,b,,c", 2, ""}, {"a,b,,c", 3, "c"},
        {"a,b,,c", 4, ""},  {"a,b,", 2, ""},    {"abc", 0, "abc"}, {"abc", 1, ""},
        {"", 0, ""},        {",x", 0, ""},      {",x", 1, "x"},     {"a,b", 0xFFFFFFFFu, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.n));
        EXPECT_EQ(GetField(c.text, ',', c.n), c.expected);
    }
    EXPECT_EQ(GetField(nullptr, ',', 0), "");
}

// Below /Volumes the answer is the first two path parts with a closing slash; other absolute paths
// give "/" and relative or empty ones "<unknown>". The folder name is matched in either case but
// returned as it was written, while backslashes come back as slashes.
TEST(StringUtils, GetVolumeOfPathNamesTheDisk)
{
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/Volumes/Disc 1/Data/x.kvr", "/Volumes/Disc 1/"},
        {"\\Volumes\\Disc\\Data", "/Volumes/Disc/"},
        {"/volumes/Disc/a", "/volumes/Disc/"},
        {"/usr/share/x", "/"},
        {"relative/path", "<unknown>"},
        {"", "<unknown>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(GetVolumeOfPath(c.path), c.expected);
    }
}

// InstallerLocalization is shared by the whole test program, so entries left by another test could
// change the texts expected here, and entries left by these tests could do the same elsewhere.
class LocalizedStringTest : public ::testing::Test {
protected:
    void SetUp() override { InstallerLocalization.Clear(); }
    void TearDown() override { InstallerLocalization.Clear(); }
};

// The unit changes at exactly 2^30 bytes. One byte less is still shown in MB, and rounding to one
// decimal makes that 1024.0 MB; 1572864 / 1048576 gives 1.5 MB.
TEST_F(LocalizedStringTest, FormatByteSizeUsesTheUnitKeys)
{
    // The keys are themselves printf formats. That is why a missing key still shows the number: it
    // turns into "<%.1fMB>", which then takes the value.
    InstallerLocalization.SetPermanent("%.1fMB", "%.1f MB");
    InstallerLocalization.SetPermanent("%.1fGB", "%.1f GB");
    const struct {
        uint64_t bytes;
        // Matters for a size of zero, which then shows as "--". A single byte is not zero and
        // shows as "0.0 MB" even with the flag set.
        bool dashes;
        const char* expected;
    } cases[] = {
        {0, true, "--"},
        {0, false, "0.0 MB"},
        {1, true, "0.0 MB"},
        {1572864, false, "1.5 MB"},
        {0x3FFFFFFFu, false, "1024.0 MB"},
        {0x40000000u, false, "1.0 GB"},
        {5ull << 30, true, "5.0 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatByteSize(c.bytes, c.dashes), c.expected);
    }
    // A translation that does not take one double is shown as it is.
    InstallerLocalization.Set("%.1fMB", "%s MB");
    EXPECT_EQ(FormatByteSize(1048576, false), "%s MB");
    InstallerLocalization.Clear();
    // Missing keys print the number between angle brackets.
    EXPECT_EQ(FormatByteSize(0, false), "<0.0MB>");
    EXPECT_EQ(FormatByteSize(3ull << 30, false), "<3.0GB>");
}

TEST(StringUtils, RandomNumberFromAFreshStart)
{
    // The generator's state is process-wide, so its first values are checked
    // in a fresh run of this test program (started by the test below).
    if (std::getenv("TARVOLIN_FRESH_RANDOM_CHECK") == nullptr)
        GTEST_SKIP() << "checked in a fresh process by RandomNumberStartsAtZero";
    // These two values pin the generator's exact sequence. A call to RandomNumber before this
    // point in the same process would shift it and fail the test.
    EXPECT_EQ(RandomNumber(), 0x0000D3DCu);
    EXPECT_EQ(RandomNumber(), 0xA704D665u);
}

// Runs this same program again with a filter for the test above. The filter leaves this test out,
// so the child does not start another child.
TEST(StringUtils, RandomNumberStartsAtZero)
{
    ::setenv("TARVOLIN_FRESH_RANDOM_CHECK", "1", 1);
    // The environment variable is set only around this run. In the parent the test above therefore
    // skips itself, as earlier tests may already have drawn numbers there.
    const auto run = RunProgram({"/proc/self/exe", "--gtest_filter=StringUtils.RandomNumberFromAFreshStart"});
    ::unsetenv("TARVOLIN_FRESH_RANDOM_CHECK");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The exit code alone is not enough: a skipped test also ends with 0. The line counting one
    // passed test shows that the values were really compared.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    // Values differ from call to call.
    const uint32_t a = RandomNumber();
    const uint32_t b = RandomNumber();
    EXPECT_NE(a, b);
}

// The apostrophe is left alone, so an escaped text fits an attribute only between double quotes.
// Tab, LF and CR become character references because an XML reader would otherwise turn them into
// spaces in attributes and fold CR LF into LF. An existing "&amp;" is escaped again, so the call
// must be made once per text.
TEST(StringUtils, XMLEscapeReplacesMarkupCharacters)
{
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a\"b&c<d>e'f", "a&quot;b&amp;c&lt;d&gt;e'f"},
        {"&amp;", "&amp;amp;"},
        {"]]>", "]]&gt;"},
        {"tab\tlf\ncr\r", "tab&#9;lf&#10;cr&#13;"},
        {"\x7F", "\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // Bytes XML cannot hold become U+FFFD, one per byte.
        {"a\x01" "b\x00" "c\x1F"s, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
        {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // Traced as hex because several inputs hold control bytes or broken UTF-8 that would not
        // print readably.
        SCOPED_TRACE(HexEncode(c.input));
        EXPECT_EQ(XMLEscape(c.input), c.expected);
    }
}

// Each case: the text given to XMLEscape and the text an XML reader must give
// back from the escaped form, in an attribute value and in character data.
struct EscapeCase {
    std::string input;
    // A lone "?" marks a case whose text is not compared. The single-byte cases are wrapped in
    // angle brackets, so the one for the question mark reads "<?>" and is still compared.
    std::string readBack;
};

std::vector<EscapeCase> MakeEscapeCases()
{
    const std::string replacement = "\xEF\xBF\xBD";
    std::vector<EscapeCase> cases;
    for (int b = 0; b < 256; ++b) {
        // Built by count and character so that byte 0 gives a string of length one, not an empty
        // one.
        const std::string byte(1, static_cast<char>(b));
        std::string expected;
        if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b < 0x80))
            expected = byte;
        else
            expected = replacement; // other controls and lone bytes from 0x80 up
        // The neighbours show that a lone lead byte such as 0xC3 is replaced by itself and does
        // not swallow the ">" after it.
        cases.push_back({"<" + byte + ">", "<" + expected + ">"});
    }
    // Mostly the first and last code points of each UTF-8 length and both edges of the surrogate
    // gap, where a wrong range check would show.
    const std::vector<std::string> valid = {
        "\xC2\x80\xC2\x9F",             // C1 controls are XML characters
        "\xDF\xBF",                     // U+07FF
        "\xE0\xA0\x80",                 // U+0800
        "\xED\x9F\xBF",                 // U+D7FF
        "\xEE\x80\x80",                 // U+E000
        "\xEF\xB7\x90",                 // U+FDD0
        "\xEF\xBF\xBD",                 // U+FFFD
        "\xF0\x90\x80\x80",             // U+10000
        "\xF4\x8F\xBF\xBF",             // U+10FFFF
        "line one\r\nline two\n\tend",  // line ends and tabs survive
        "  leading and trailing  ",
        "q\"uote&amp;<tag attr='v'>]]>",
    };
    for (const std::string& v : valid)
        cases.push_back({v, v});
    const struct {
        std::string input;
        // Equals the number of input bytes in each row, since a bad sequence is replaced byte by
        // byte: the cut-off E2 82 gives two replacement characters, not one.
        int replacements;
    } invalid[] = {
        {"\xC0\xAF", 2}, {"\xC1\xBF", 2}, {"\xE0\x80\x80", 3}, {"\xE0\x9F\xBF", 3},
        {"\xED\xA0\x80", 3}, {"\xED\xBF\xBF", 3}, {"\xEF\xBF\xBE", 3}, {"\xEF\xBF\xBF", 3},
        {"\xF0\x80\x80\x80", 4}, {"\xF4\x90\x80\x80", 4}, {"\xF5\x80\x80\x80", 4},
        {"\xE2\x82", 2}, {"\xF0\x9F\x98", 3}, {"\x80\xBF", 2}, {"\xFE\xFF", 2},
    };
    for (const auto& c : invalid) {
        std::string expected;
        for (int i = 0; i < c.replacements; ++i)
            expected += replacement;
        cases.push_back({"[" + c.input + "]", "[" + expected + "]"});
    }
    // Random bytes: only well-formedness is checked for these (readBack "?").
    std::mt19937 random(12345);
    // The fixed seed yields the same bytes on every run, so a failure can be repeated. Lengths run
    // from 0 to 39.
    for (int i = 0; i < 64; ++i) {
        std::string bytes(static_cast<size_t>(random() % 40), '\0');
        for (char& ch : bytes)
            ch = static_cast<char>(random() & 0xFF);
        cases.push_back({bytes, "?"});
    }
    return cases;
}

// Prints, per <c> element, the hex of its attribute "a" and of its text.
const char k_expatDumpScript[] = R"PY(
import sys, xml.parsers.expat
rows, text = [], []
def start(name, attrs):
    if name == 'c':
        text.clear()
        rows.append([attrs['a']])
def chars(data):
    text.append(data)
def end(name):
    if name == 'c':
        rows[-1].append(''.join(text))
p = xml.parsers.expat.ParserCreate()
p.StartElementHandler, p.CharacterDataHandler, p.EndElementHandler = start, chars, end
with open(sys.argv[1], 'rb') as f:
    p.ParseFile(f)
for a, t in rows:
    print(a.encode('utf-8').hex(), t.encode('utf-8').hex())
)PY";

// Writes all cases into one document, lets two independent parsers accept it, then compares what
// expat read with the expected texts by position.
TEST(StringUtils, XMLEscapeOutputIsWellFormedAndReadsBack)
{
    if (!Tarvolin::Test::HaveProgram("python3") || !Tarvolin::Test::HaveProgram("xmllint"))
        GTEST_SKIP() << "python3 and xmllint are needed";
    TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    const std::vector<EscapeCase> cases = MakeEscapeCases();

    const std::string documentPath = folder.Path("escaped.xml");
    {
        LineWriter writer;
        ASSERT_TRUE(writer.Create(documentPath.c_str()).IsSuccess());
        ASSERT_TRUE(writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>").IsOK());
        ASSERT_TRUE(writer.WriteLine("<cases>").IsOK());
        for (const EscapeCase& c : cases) {
            const std::string escaped = XMLEscape(c.input);
            // The same escaped text goes into both places, so one pass covers the rules for quotes
            // in attributes and for "]]>" in character data.
            ASSERT_TRUE(writer.WriteLine("<c a=\"" + escaped + "\">" + escaped + "</c>").IsOK());
        }
        ASSERT_TRUE(writer.WriteLine("</cases>").IsOK());
        // The document must be complete on disk before the other programs open it.
        ASSERT_TRUE(writer.Close().IsSuccess());
    }
    const auto lint = RunProgram({"xmllint", "--noout", documentPath});
    EXPECT_EQ(lint.exitCode, 0) << "xmllint refused the escaped text";

    const std::string scriptPath = folder.Path("dump.py");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(scriptPath, k_expatDumpScript));
    const auto dump = RunProgram({"python3", scriptPath, documentPath});
    ASSERT_EQ(dump.exitCode, 0) << "expat refused the escaped text";
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = dump.output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(dump.output.substr(start, end - start));
    // Must stop the test on a mismatch, as the loop below indexes lines by case number.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The random cases still take up a line each, so they are skipped here and not left out of
        // the count.
        if (cases[i].readBack == "?")
            continue;
        SCOPED_TRACE(HexEncode(cases[i].input));
        // Attribute and text must both read back the same: for "<a>" the line is "3c613e 3c613e".
        const std::string expected = HexEncode(cases[i].readBack);
        EXPECT_EQ(lines[i], expected + " " + expected);
    }
}

} // namespace
