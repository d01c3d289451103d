// Symbol tables: substitution and the rule of every class for unknown keys,
// the current and permanent maps, reading and writing key-value lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"

namespace {

const char* const k_missingB = "Missing symbol {B}! (SymbolTable::UnmappedSymbolSubstitution)\n";

struct UnknownKeyCase {
    const char* label;
    std::unique_ptr<SymbolTable> (*make)();
    const char* expected;
    const char* printed;
};

template <class T>
std::unique_ptr<SymbolTable> Make()
{
    return std::make_unique<T>();
}

Result ReadText(SymbolTable& table, const std::string& text)
{
    LineReader reader;
    reader.SetBuffer(text.data(), static_cast<uint32_t>(text.size()));
    return table.ReadTable(reader);
}

} // namespace

TEST(SymbolTableTest, EveryClassHasItsOwnRuleForUnknownKeys)
{
    const UnknownKeyCase cases[] = {
        {"SymbolTable", &Make<SymbolTable>, "x and {B}", k_missingB},
        {"Symbols", &Make<class Symbols>, "x and {B}", k_missingB},
        {"InstallerProductDefs", &Make<class InstallerProductDefs>, "x and {B}", k_missingB},
        {"InstallerProductData", &Make<class InstallerProductData>, "x and ", ""},
        {"LocalizationTable", &Make<LocalizationTable>, "x and <B>", ""},
        {"InstallerLocalization", &Make<class InstallerLocalization>, "x and <B>", ""},
        {"PageLocalization", &Make<class PageLocalization>, "x and <B>", ""},
        {"PageVisuals", &Make<class PageVisuals>, "x and <B>", ""},
        {"InstallerTomeSymbolTable", &Make<InstallerTomeSymbolTable>, "x and ?", ""},
    };
    for (const UnknownKeyCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<SymbolTable> table = c.make();
        table->Set("A", "x");
        testing::internal::CaptureStdout();
        const std::string text = table->Substitute("{A} and {B}");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(text, c.expected);
    }

    class InstallerProductData data;
    EXPECT_EQ(data.Substitute("{DisplayProductName}"), "Tarvolin Updater");
    data.Set("DisplayProductName", "Game");
    EXPECT_EQ(data.Substitute("{DisplayProductName}"), "Game");
}

TEST(SymbolTableTest, SubstitutionRules)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // Table: A = "{A}", empty key = "E", "a{b" = "Y", "sp ace" = "S",
    // long = 3000 bytes of 'L'; unknown keys become "<key>".
    const Case cases[] = {
        {"{A}{A}", "{A}{A}"},                 // inserted text is never scanned
        {"{}", "E"},                          // the empty key
        {"{a{b}c}", "Yc}"},                   // the key runs to the first '}'
        {"pre {A and no close", "pre {A and no close"},
        {"{A} then { unclosed", "{A} then { unclosed"},
        {"lone } brace {A}", "lone } brace {A}"},
        {"{sp ace}!", "S!"},
        {"{unknown}", "<unknown>"},
        {"", ""},
        {"no keys at all", "no keys at all"},
    };
    LocalizationTable table;
    table.Set("A", "{A}");
    table.Set("", "E");
    table.Set("a{b", "Y");
    table.Set("sp ace", "S");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(table.Substitute(c.text), c.expected);
    }
    // Values are inserted whole, however long.
    table.Set("long", std::string(3000, 'L').c_str());
    EXPECT_EQ(table.Substitute("[{long}]"), "[" + std::string(3000, 'L') + "]");
    // The searches stop at a NUL; what follows it is kept as it is.
    EXPECT_EQ(table.Substitute(std::string("{sp ace}\0{sp ace}", 17)),
              std::string("S\0{sp ace}", 10));
    EXPECT_EQ(table.Substitute(static_cast<const char*>(nullptr)), "");
}

TEST(SymbolTableTest, SubstitutionIsLinearInTheTextLength)
{
    // 150000 keys whose value is itself a key (the result stays within the
    // substitution limit): a scan that rebuilt or rescanned the text at
    // every key would take minutes.
    LocalizationTable table;
    table.Set("K", "{K}{K}");
    std::string text;
    for (int i = 0; i < 150000; ++i)
        text += "{K}";
    const auto start = std::chrono::steady_clock::now();
    const std::string result = table.Substitute(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.size(), 2 * text.size());
    EXPECT_EQ(result.substr(0, 12), "{K}{K}{K}{K}");
    // A fraction of a second, even under the sanitizers on a loaded
    // machine; the rescanning walk would take minutes.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 30);
}

TEST(SymbolTableTest, CurrentAndPermanentValues)
{
    class Symbols table;
    table.SetPermanent("K", "p");
    EXPECT_TRUE(table.Contains("K"));
    table.Set("K", "v");
    table.Set("T", "");
    EXPECT_TRUE(table.Contains("T")); // an empty value counts
    EXPECT_FALSE(table.Contains("k")); // case-sensitive
    EXPECT_FALSE(table.Contains(" K"));
    EXPECT_EQ(table.Substitute("{K}"), "v");

    table.RevertToPermanent();
    EXPECT_EQ(table.Substitute("{K}"), "p");
    EXPECT_FALSE(table.Contains("T"));

    std::string value;
    EXPECT_TRUE(table.Get("K", &value));
    EXPECT_EQ(value, "p");
    table.Clear();
    EXPECT_FALSE(table.Contains("K"));
    table.RevertToPermanent();
    EXPECT_FALSE(table.Contains("K"));
    EXPECT_FALSE(table.Get("K", &value));
}

TEST(SymbolTableTest, ReadTableTakesTheFirstOfDuplicatesAndWarns)
{
    LocalizationTable table;
    Result result = ReadText(table, "#x 1\r\n indented 2\r\nKEY 3\r\nKEY 4\r\n");
    EXPECT_EQ(result, Result(Result::WARNING,
                             "A symbol table contains multiple entries with the key \"KEY\". "
                             "(SymbolTable::ReadTable)"));
    EXPECT_EQ(table.GetCount(), 1u);
    EXPECT_EQ(table.Substitute("{KEY}"), "3");

    // A value that code set before the read is kept and reported.
    LocalizationTable preset;
    preset.Set("A", "code");
    result = ReadText(preset, "A file\nB two\nC three\nB again\nA again");
    EXPECT_EQ(result.GetSeverity(), Result::WARNING);
    EXPECT_NE(result.GetMessage().find("\"A\""), std::string::npos); // the last duplicate
    EXPECT_EQ(preset.Substitute("{A} {B} {C}"), "code two three");
    // Read values are permanent.
    preset.RevertToPermanent();
    EXPECT_EQ(preset.Substitute("{A} {B}"), "<A> two");
}

TEST(SymbolTableTest, ReadTableLineRules)
{
    struct Case {
        const char* label;
        std::string text;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"key only", "Alone\r\n", "Alone", ""},
        {"trailing blanks kept", "K  \t word  \r\n", "K", "word  "},
        {"lone CR line ends", "K one\rL two\r", "L", "two"},
        {"last line without an end", "X\tlast", "X", "last"},
        {"inner blanks kept", "P a  b\tc\n", "P", "a  b\tc"},
        {"UTF-8 bytes are not white space", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n", "\xC3\xA9t\xC3\xA9",
         "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LocalizationTable table;
        EXPECT_EQ(ReadText(table, c.text), Result());
        std::string value;
        ASSERT_TRUE(table.Get(c.key, &value));
        EXPECT_EQ(value, c.value);
    }
    // Blank lines and lines starting with white space or '#' store nothing.
    LocalizationTable table;
    EXPECT_EQ(ReadText(table, "\r\n\n \tK v\n#K v\n\r"), Result());
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST(SymbolTableTest, WriteTableEscapesAndPadsEachLine)
{
    Tarvolin::Test::TempFolder folder;
    const std::string path = folder.Path("table.txt");
    {
        LineWriter writer;
        ASSERT_EQ(writer.Create(path.c_str()), Result());
        LocalizationTable table;
        table.Set("a<b", "1 & 2");
        EXPECT_EQ(table.WriteTable(writer), Result());
        EXPECT_EQ(writer.Close(), Result());
    }
    EXPECT_EQ(Tarvolin::Test::ReadFile(path), "a&lt;b" + std::string(43, ' ') + " 1 &amp; 2\r\n");

    // A key longer than the field is not cut, nor is a value of any length.
    const std::string longKey(60, 'k');
    const std::string longValue(5000, 'v');
    {
        LineWriter writer;
        ASSERT_EQ(writer.Create(path.c_str()), Result());
        LocalizationTable table;
        table.Set(longKey.c_str(), longValue.c_str());
        EXPECT_EQ(table.WriteTable(writer), Result());
        EXPECT_EQ(writer.Close(), Result());
    }
    EXPECT_EQ(Tarvolin::Test::ReadFile(path), longKey + " " + longValue + "\r\n");
}
