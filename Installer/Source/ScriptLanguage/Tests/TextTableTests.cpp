// Text-table readers: the five tables from disk, unknown and nested
// elements, text delivered in pieces, and tables written by WriteTable read
// back byte for byte (and accepted by xmllint).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Installer/Source/ScriptLanguage/TextTables.h"
#include "TestSupport/TestSupport.h"

using Tarvolin::Test::TempFolder;

namespace {

// Checks that text tables load the same from a file, from memory and from an archive member. Tests
// build a document as a string, load it through a LoadTextTable function or a SymbolTableParser,
// then compare the returned Result and the table's contents with a plain map. The text goes into
// the document unescaped, so callers write their own entities. Some tests fill the five shared
// tables, which outlive a test, and clear them afterwards; the others use tables of their own.
std::string Document(const char* element, const std::string& text)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<") + element + ">" + text +
           "</" + element + ">\r\n";
}

// Copies a table into a sorted map, so that comparisons do not depend on the order in which
// ForEach visits the keys. A mismatch then covers missing, extra and changed entries at once.
std::map<std::string, std::string> Entries(const SymbolTable& table)
{
    std::map<std::string, std::string> entries;
    table.ForEach([&](const char* key, const std::string& value) { entries[key] = value; });
    return entries;
}

// The five tables with their file and root element names.
struct TableCase {
    // Points at a shared table that the case does not own; what a test loads into it stays there
    // until it is cleared.
    SymbolTable* table;
    const char* file;
    const char* element;
};

// The two localization tables share one root element name and differ only in their file, so a test
// must take both names from the same row.
std::vector<TableCase> FiveTables()
{
    return {
        {&InstallerProductDefs, k_productDefsFileName, k_productDefsElement},
        {&InstallerLocalization, k_localizationFileName, k_localizationElement},
        {&InstallerProductData, k_productDataFileName, k_productDataElement},
        {&PageLocalization, k_pageLocalizationFileName, k_localizationElement},
        {&PageVisuals, k_pageVisualsFileName, k_metricsElement},
    };
}

} // namespace

TEST(TextTableTest, TheFiveTablesLoadFromDisk)
{
    const std::vector<TableCase> cases = FiveTables();
    TempFolder folder;
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = folder.Path(c.file);
        // The text covers the line rules: a blank first line and a # line give no entry, and
        // either a run of spaces or a tab ends the key. Entities are decoded, and the two spaces
        // before the line end stay part of the Greeting value.
        Tarvolin::Test::WriteFile(path, Document(c.element,
                                          "\r\n# comment line\r\n"
                                          "ProductCode      ABCD\r\n"
                                          "Greeting\tHello &amp; welcome, &lt;friend&gt;  \r\n"));
        // The entry must be gone after the load, which shows that passing true empties the table
        // first; the expected map below has no Stale.
        c.table->Set("Stale", "from before");
        EXPECT_EQ(LoadTextTableFromFile(c.table, path.c_str(), c.element, true), Result());
        EXPECT_EQ(Entries(*c.table), (std::map<std::string, std::string>{
                                         {"ProductCode", "ABCD"},
                                         {"Greeting", "Hello & welcome, <friend>  "}}));
        // The table is shared by the whole process, so entries left here would be seen by later
        // tests.
        c.table->Clear();
    }
}

TEST(TextTableTest, PageTextsAlsoHoldTheProductData)
{
    TempFolder folder;
    const std::string pages = folder.Path(k_pageLocalizationFileName);
    const std::string data = folder.Path(k_productDataFileName);
    // Shared stands in both files with different values, to show which one survives the second
    // load.
    Tarvolin::Test::WriteFile(pages, Document("localization", "Title Page title\nShared page\n"));
    Tarvolin::Test::WriteFile(data, Document("product_data", "Shared data\nProductName Name\n"));

    // The class keyword is needed because a variable of the same name hides the type.
    class PageLocalization table;
    EXPECT_EQ(LoadTextTableFromFile(&table, pages.c_str(), "localization", true), Result());
    // Passing false keeps the page texts and adds the product data to them. The duplicate key
    // gives a WARNING that quotes it, and does not stop ProductName on the next line from being
    // added.
    const Result second = LoadTextTableFromFile(&table, data.c_str(), "product_data", false);
    EXPECT_EQ(second.GetSeverity(), Result::WARNING);
    EXPECT_NE(second.GetMessage().find("\"Shared\""), std::string::npos);
    // Shared gives page, not data: the first value loaded wins. Title gives both words, since only
    // the first gap on a line separates key from value.
    EXPECT_EQ(table.Substitute("{Title}|{Shared}|{ProductName}"), "Page title|page|Name");
}

TEST(TextTableTest, UnknownAndNestedElementsAreErrorsAndTheParseGoesOn)
{
    struct Case {
        const char* label;
        std::string document;
        const char* message; // a part of the result's text
        // What the table must hold although the load returns an ERROR: entries read around the
        // offending element are kept, not rolled back.
        std::map<std::string, std::string> entries;
    };
    const Case cases[] = {
        {"another root", "<other>K v\n</other>",
         "Unknown element \"other\"! (SymbolTableParser::EndElement)", {}},
        {"a child element: its text joins the block",
         "<localization>A 1\n<b>B 2\n</b>C 3\n</localization>",
         "Unknown element \"b\"! (SymbolTableParser::EndElement)",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"the table element inside itself",
         "<localization>A 1\n<localization>B 2\n</localization>C 3\n</localization>",
         "Nested element \"localization\"! (SymbolTableParser::EndElement)",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"text outside the table element is dropped",
         "<root>X 0\n<localization>A 1\n</localization>Y 0\n</root>",
         "Unknown element \"root\"! (SymbolTableParser::EndElement)",
         {{"A", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LocalizationTable table;
        // An entry made with SetPermanent gets no exemption: no case expects Old after the load.
        table.SetPermanent("Old", "value");
        const Result result = LoadTextTableFromMemory(
            &table, c.document.data(), static_cast<int32_t>(c.document.size()), "localization", true);
        EXPECT_EQ(result, Result(Result::ERROR, c.message));
        // The table was cleared first whatever the document held.
        EXPECT_EQ(Entries(table), c.entries);
    }
}

TEST(TextTableTest, TextInPiecesGivesTheSameTable)
{
    // Entity and character references split the text into pieces, and a
    // text longer than a chunk is split where the chunk ends; the table is
    // what the text says.
    std::string text = "\n";
    std::map<std::string, std::string> expected;
    // Stops once the text reaches three chunks. For i = 2 the line is "Key2 value &amp; &#x263A;
    // 14", which must come back as "value & ", the three UTF-8 bytes of U+263A and " 14". The
    // number differs from line to line, so a piece lost or joined to the wrong line changes the
    // map.
    for (int i = 0; text.size() < 3 * XMLParser::k_chunkSize; ++i) {
        const std::string key = "Key" + std::to_string(i);
        text += key + " value &amp; &#x263A; " + std::to_string(i * 7) + "\r\n";
        expected[key] = "value & \xE2\x98\xBA " + std::to_string(i * 7);
    }
    TempFolder folder;
    const std::string path = folder.Path("Localization.xml");
    Tarvolin::Test::WriteFile(path, Document("localization", text));
    LocalizationTable table;
    EXPECT_EQ(LoadTextTableFromFile(&table, path.c_str(), "localization", true), Result());
    EXPECT_EQ(Entries(table), expected);
}

TEST(TextTableTest, ASecondLoadWithoutClearingKeepsEarlierKeys)
{
    const std::string first = Document("product_defs", "A 1\nB 2\n");
    const std::string second = Document("product_defs", "C 3\nA 9\n");
    class InstallerProductDefs table;
    // With false the parser never empties the table, so both documents loaded through it add to
    // the same entries.
    SymbolTableParser parser(&table, "product_defs", false);
    EXPECT_EQ(parser.LoadXMLFromMemory(first.data(), static_cast<int32_t>(first.size())), Result());
    // C is new and is added; A already holds 1, so the 9 is refused with a WARNING.
    const Result result = parser.LoadXMLFromMemory(second.data(), static_cast<int32_t>(second.size()));
    EXPECT_EQ(result.GetSeverity(), Result::WARNING);
    EXPECT_EQ(Entries(table), (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
}

TEST(TextTableTest, AParserReusedAfterABrokenDocumentStartsAfresh)
{
    // The broken document ends inside the table element; the next load must
    // not find the block still open.
    LocalizationTable table;
    SymbolTableParser parser(&table, "localization", true);
    // The lone < at the end is a syntax error, and the closing tag that would end the block never
    // arrives.
    const std::string broken = "<localization>A 1\n<";
    EXPECT_EQ(parser.LoadXMLFromMemory(broken.data(), static_cast<int32_t>(broken.size())).GetSeverity(),
              Result::ERROR);
    const std::string good = Document("localization", "B 2\n");
    parser.LoadXMLFromMemory(good.data(), static_cast<int32_t>(good.size()));
    // Only B may be present; an A here would mean that text from the broken document had leaked
    // into the next load.
    EXPECT_EQ(Entries(table), (std::map<std::string, std::string>{{"B", "2"}}));
}

TEST(TextTableTest, WrittenTablesReadBackByteForByteAndAreWellFormed)
{
    // Values with every byte WriteTable must escape, tabs, non-ASCII text,
    // a value far longer than any line buffer, and control bytes XML cannot
    // hold (which the escape turns into U+FFFD: the file stays well-formed).
    LocalizationTable table;
    table.Set("Quotes", "\"double\" and 'single'");
    // The literal &amp; must come back as those five characters, so its ampersand has to be
    // escaped again on writing. The sequence ]]> may not stand unescaped in XML text.
    table.Set("Markup", "<b>bold</b> & <i>more</i> ]]> &amp;");
    // The trailing tab belongs to the value and must not be trimmed as a separator.
    table.Set("Tabs", "a\tb\t");
    // Holds UTF-8 sequences of two, three and four bytes.
    table.Set("Unicode", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    table.Set("Long", std::string(10000, 'x').c_str());
    // A key with nothing after it must read back as an entry with an empty value, not vanish.
    table.Set("Empty", "");
    table.Set("K<&>", "key needs escaping");
    table.Set("Control", "bell\x07 end");

    TempFolder folder;
    const std::string path = folder.Path("Table.xml");
    {
        // The writer is closed before xmllint and the reader open the same path, so both see the
        // complete file.
        LineWriter writer;
        ASSERT_EQ(writer.Create(path.c_str()), Result());
        EXPECT_EQ(writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), Result());
        EXPECT_EQ(writer.WriteLine("<localization>"), Result());
        EXPECT_EQ(table.WriteTable(writer), Result());
        EXPECT_EQ(writer.WriteLine("</localization>"), Result());
        EXPECT_EQ(writer.Close(), Result());
    }

    // An outside check: a mistake shared by WriteTable and the reader could still round-trip, but
    // would not pass as well-formed XML.
    const Tarvolin::Test::ProgramResult lint = Tarvolin::Test::RunProgram({"xmllint", "--noout", path});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;

    LocalizationTable readBack;
    EXPECT_EQ(LoadTextTableFromFile(&readBack, path.c_str(), "localization", true), Result());
    // The source table supplies the expected values, and only Control is replaced: its byte 07
    // comes back as EF BF BD, the UTF-8 form of U+FFFD.
    std::map<std::string, std::string> expected = Entries(table);
    expected["Control"] = "bell\xEF\xBF\xBD end";
    EXPECT_EQ(Entries(readBack), expected);
}

TEST(TextTableTest, TheFiveTablesLoadFromAnArchiveMember)
{
    const std::vector<TableCase> cases = FiveTables();
    // The members are larger than one chunk, so the member's unit is read
    // in several pieces.
    std::string text = "\n";
    std::map<std::string, std::string> expected;
    // For i = 3 the line is "Entry3 text &lt;3&gt;" and the expected value is "text <3>".
    for (int i = 0; text.size() < XMLParser::k_chunkSize + 1000; ++i) {
        const std::string key = "Entry" + std::to_string(i);
        text += key + " text &lt;" + std::to_string(i) + "&gt;\n";
        expected[key] = "text <" + std::to_string(i) + ">";
    }
    // Once from an archive made with the archive writer (compressed
    // members), once from a folder-backed archive.
    TempFolder folder;
    std::vector<std::pair<std::string, std::string>> members;
    for (const TableCase& c : cases) {
        members.emplace_back(c.file, Document(c.element, text));
        // The same documents also lie as loose files in the folder, so the folder can be opened as
        // an archive and must give equal tables.
        Tarvolin::Test::WriteFile(folder.Path(c.file), Document(c.element, text));
    }
    const std::string written = folder.Path("Tables.KVR");
    ASSERT_TRUE(XMLTest::WriteArchive(written, members, true));

    // The second path is the folder itself; both go through the same Open call and the same
    // checks.
    for (const std::string& path : {written, folder.Folder()}) {
        SCOPED_TRACE(path);
        KVRArchive archive;
        ASSERT_EQ(archive.Open(path.c_str(), 0, 0), Result());
        for (const TableCase& c : cases) {
            SCOPED_TRACE(c.file);
            EXPECT_EQ(LoadTextTableFromArchive(c.table, archive.GetHandle(), c.file, c.element, true),
                      Result());
            EXPECT_EQ(Entries(*c.table), expected);
            c.table->Clear();
        }
        // A missing member: the open's error, no callback, the table
        // untouched.
        LocalizationTable table;
        table.Set("Kept", "yes");
        const Result missing =
            LoadTextTableFromArchive(&table, archive.GetHandle(), "Nope.xml", "localization", true);
        EXPECT_EQ(missing.GetSeverity(), Result::ERROR);
        EXPECT_NE(missing.GetMessage().find("(KVRFile::OpenFromArchive)"), std::string::npos);
        // The load was asked to clear the table, yet Kept is still there: a failed open must
        // return before anything is emptied.
        EXPECT_TRUE(table.Contains("Kept"));
    }
}
