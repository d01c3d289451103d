// Updating "Uninstall.xml": the updater over a table of old files and change
// sets, each against its golden result (every written result read again by
// the installer's own reader, accepted by xmllint and xmlwf and read by
// Python's expat); the operation skipped without an old
// file, the second install of a product rewriting the first one's file
// through the conflict manager (golden file), and the old bytes kept through
// the commit when the old file cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/FileOperations/CreateUninstallData.h"
#include "Installer/Source/FileOperations/UpdateUninstallData.h"
#include "Installer/Source/FileOperations/Tests/UninstallTestSupport.h"
#include "TestSupport/FaultShim.h"

namespace {

using namespace UninstallTest;
using S = ConflictManager::ObjectState;

// The updater writes this declaration whatever the old file had: the table expects it also where
// the old text has none or names ISO-8859-1, because the result is UTF-8 in each case. Its line
// break is CR LF, unlike the breaks copied from an old file.
const std::string k_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// An entity-expansion document: ten levels of ten references.
std::string EntityExpansionDocument()
{
    // The first entity holds 10 characters and each later level repeats the one before it ten
    // times, so e1 stands for 100 characters, e2 for 1,000 and e9 for 10,000,000,000, from a
    // document of about a kilobyte.
    std::string document = "<?xml version=\"1.0\"?>\n<!DOCTYPE uninstall [\n<!ENTITY e0 \"0123456789\">\n";
    for (int level = 1; level <= 9; ++level) {
        document += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            document += "&e" + std::to_string(level - 1) + ";";
        document += "\">\n";
    }
    // The last entity is used first in an attribute of the root and then in its text, so the limit
    // has to hold for attribute values as well, before any element has been handed to the updater.
    document += "]>\n<uninstall product=\"&e9;\"><uninstall_file path=\"/g/a\"/>&e9;</uninstall>\n";
    return document;
}

// A created path and its uninstall details. The pointer does not own its target and is passed on
// into the change set, so the target has to live until the updater has finished.
struct Entry {
    std::string path; // slash form
    const UninstallInfo* info;
};

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default value, or each row has to change with it.
struct UpdateCase {
    const char* name;
    std::string old;
    // Added before the root's end unless the old file already lists the path. Letter case does not
    // count: /G/A.TXT finds /g/a.txt and adds nothing. An entry that stood inside a removed
    // element does not count as listed, so /g/new is written again when /g/old, which enclosed it,
    // is dropped.
    std::vector<Entry> filesCreated;
    std::vector<Entry> foldersCreated;
    // Each element that names such a path goes with all it contains, at whatever depth it stands,
    // except the root. The text around it stays, so the "drop" case leaves an empty line where
    // /g/b.txt was.
    std::vector<std::string> filesRemoved;
    // Compared without regard to letter case, like the files: /G removes the entry for /g.
    std::vector<std::string> foldersRemoved;
    // Lines other operations leave for the uninstall file. A line is added only if no equal
    // element is there yet, and neither attribute order nor the kind of quotes matters: in "queued
    // lines" flags 1, value V, key K is already listed and stays single, the same key with flags 4
    // is added, and the product line queued twice is written once.
    std::vector<std::string> queued;
    // The written file; empty: the old bytes unchanged.
    std::string expected;
    // WARNING goes with two outcomes: the old bytes kept, when the old file cannot be parsed, or a
    // normal result that leaves out the one bad line or path.
    uint32_t severity = Result::SUCCESS;
    // A part of the result's message.
    std::string message;
};

// Builds the change set in the back-slash form the conflict manager uses for its keys, while the
// rows and the XML use slashes. The updater therefore has to convert between the two when it
// compares and writes paths.
ConflictManager::Changes MakeChanges(const UpdateCase& c)
{
    ConflictManager::Changes changes;
    for (const Entry& e : c.filesCreated)
        changes.filesCreated.emplace(SlashesToBackslashes(e.path), e.info);
    for (const Entry& e : c.foldersCreated)
        changes.foldersCreated.emplace(SlashesToBackslashes(e.path), e.info);
    for (const std::string& p : c.filesRemoved)
        changes.filesRemoved.insert(SlashesToBackslashes(p));
    for (const std::string& p : c.foldersRemoved)
        changes.foldersRemoved.insert(SlashesToBackslashes(p));
    return changes;
}

// Calls the updater directly, with no script, pass or conflict manager entry; the base fixture
// supplies the private folder and the emptied product data.
class UninstallXMLUpdaterTest : public UninstallFixture {};

// The installer's XML reader with nothing to do but read.
class PlainReader : public XMLParser {
public:
    // Each callback reports success, so a failure from loading a file with this class comes from
    // the reading itself and not from a rule about the content.
    Result BeginDocument() override { return Result(); }
    Result StartElement(const char*, const char**) override { return Result(); }
    Result CharacterData(const char*, int32_t) override { return Result(); }
    Result EndElement(const char*) override { return Result(); }
    Result EndDocument() override { return Result(); }
};

// An old file that one fuzzing run found: declared ISO-8859-1, with an
// attribute whose name holds the byte 0xAA, a letter there.
const char k_latin1AttributeName[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<!DOCTYPE uninstall [<!ATTLIST uninstall_file type CDATA \"normal\"><!ENTITY co \"Caf\xE9 &amp; Co\">]>\n"
    "<uninstall product=\"&co;\"><![CDATA[<x>]]>&co;&#13;<uninstall_file pa\xAAh=\"/g/b.txt\"/></uninstall>";

TEST_F(UninstallXMLUpdaterTest, UpdateCasesGiveTheirGoldenResults)
{
    ::InstallerProductData.Set("ProductName", "New & Shiny");
    // The rows below point at these three objects. The first gives an entry without a type
    // attribute, the others the types "defer" and "recursive".
    static const UninstallInfo normal;
    static const UninstallInfo defer(UninstallInfo::k_defer);
    static UninstallInfo recursive(UninstallInfo::k_recursive);
    // The ampersand shows that the message is escaped when it is written as option_message.
    recursive.m_message = "Ask & go";

    // An old file as the create operation writes it.
    const std::string created = k_declaration +
                                "<uninstall product=\"Old\">\r\n"
                                "<localization>\r\n"
                                "Key                                               value &amp; more\r\n"
                                "</localization>\r\n"
                                "<uninstall_file path=\"/g/a.txt\"  />\r\n"
                                "<uninstall_file path=\"/g/b.txt\" type=\"defer\" />\r\n"
                                "<uninstall_folder path=\"/g\"  />\r\n"
                                "</uninstall>\r\n";
    // Its copy: line breaks as the reader gives them, attributes as the
    // copy writes them, the product name of this install.
    const std::string head = k_declaration +
                             "<uninstall product=\"New &amp; Shiny\">\n"
                             "<localization>\n"
                             "Key                                               value &amp; more\n"
                             "</localization>\n"
                             "<uninstall_file path=\"/g/a.txt\" />\n";
    // Copied entries end in one space and a plain line feed, while newly written ones have two
    // spaces or a type before the slash and end in CR LF. The golden texts thus show which entries
    // were copied and which were added. The line break after the old root's end is not copied.
    const std::string unchanged =
        head + "<uninstall_file path=\"/g/b.txt\" type=\"defer\" />\n<uninstall_folder path=\"/g\" />\n</uninstall>";
    // A root element "uninstall" with one attribute, before its ">".
    const std::string newRoot = k_declaration + "<uninstall product=\"New &amp; Shiny\"";

    // In "malformed" the last 14 characters, the root's end tag (12) and its CR LF (2), are cut
    // off. An element that was empty in the old file comes out in the short form, but one emptied
    // by a removal keeps its end tag, like group in "nested removal". Where a name holds a
    // character that UTF-8 XML does not allow in names, an element gets a replacement such as
    // _xAA_ in its start and end tags, while an attribute is left out.
    const std::vector<UpdateCase> cases = {
        {"unchanged", created, {}, {}, {}, {}, {}, unchanged, Result::SUCCESS, ""},
        {"drop", created, {}, {}, {"/g/b.txt"}, {}, {},
         head + "\n<uninstall_folder path=\"/g\" />\n</uninstall>", Result::SUCCESS, ""},
        {"drop folder", created, {}, {}, {}, {"/G"}, {},
         head + "<uninstall_file path=\"/g/b.txt\" type=\"defer\" />\n\n</uninstall>", Result::SUCCESS, ""},
        {"add", created, {{"/g/c.txt", &normal}, {"/g/Sub/d.txt", &defer}}, {{"/g/Sub", &recursive}}, {}, {}, {},
         head +
             "<uninstall_file path=\"/g/b.txt\" type=\"defer\" />\n<uninstall_folder path=\"/g\" />\n"
             "<uninstall_file path=\"/g/c.txt\"  />\r\n"
             "<uninstall_file path=\"/g/Sub/d.txt\" type=\"defer\" />\r\n"
             "<uninstall_folder path=\"/g/Sub\" type=\"recursive\" option_message=\"Ask &amp; go\" />\r\n"
             "</uninstall>", Result::SUCCESS, ""},
        {"already listed in another letter case", created, {{"/G/A.TXT", &normal}}, {{"/G", &normal}}, {}, {}, {},
         unchanged, Result::SUCCESS, ""},
        {"short form", "<uninstall product=\"x\"><uninstall_file path=\"/g/a.txt\"></uninstall_file>"
                       "<other k=\"v&amp;w\">t</other><empty></empty></uninstall>",
         {}, {}, {}, {}, {},
         newRoot + "><uninstall_file path=\"/g/a.txt\" /><other k=\"v&amp;w\">t</other><empty /></uninstall>", Result::SUCCESS, ""},
        {"entries into an empty root", "<uninstall product=\"x\"/>", {{"/g/n", &normal}}, {}, {}, {}, {},
         newRoot + ">\r\n<uninstall_file path=\"/g/n\"  />\r\n</uninstall>", Result::SUCCESS, ""},
        {"product replaced", "<uninstall product=\"Old &amp; Gone\" version=\"1\">\n</uninstall>", {}, {}, {}, {},
         {}, k_declaration + "<uninstall product=\"New &amp; Shiny\" version=\"New &amp; Shiny\">\n</uninstall>", Result::SUCCESS, ""},
        {"malformed", created.substr(0, created.size() - 14), {{"/g/c.txt", &normal}}, {}, {}, {}, {}, "",
         Result::WARNING, "Expat: "},
        {"empty", "", {{"/g/c.txt", &normal}}, {}, {}, {}, {}, "", Result::WARNING, "Expat: "},
        {"nested removal",
         "<uninstall product=\"x\"><uninstall_folder path=\"/g/D\"><uninstall_file path=\"/g/D/x\"/>text &amp; more"
         "<uninstall_file path=\"/g/D/y\"><uninstall_folder path=\"/g/D/y/z\"/></uninstall_file></uninstall_folder>"
         "<uninstall_file path=\"/g/k\"/><group><uninstall_file path=\"/g/D/x\"/></group></uninstall>",
         {}, {}, {"/g/D/x", "/g/D/y"}, {"/g/D", "/g/D/y/z"}, {},
         newRoot + "><uninstall_file path=\"/g/k\" /><group></group></uninstall>", Result::SUCCESS, ""},
        {"listed only inside a dropped element",
         "<uninstall product=\"x\"><uninstall_file path=\"/g/old\"><uninstall_file path=\"/g/new\"/></uninstall_file></uninstall>",
         {{"/g/new", &normal}}, {}, {"/g/old"}, {}, {},
         newRoot + "><uninstall_file path=\"/g/new\"  />\r\n</uninstall>", Result::SUCCESS, ""},
        {"queued lines", "<uninstall product=\"x\">\n<remove_registry_key flags='1' value=\"V\" key=\"K\"/>\n</uninstall>", {}, {},
         {}, {}, {"<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />",
                  "<uninstall_add_remove_programs product=\"P\" />",
                  "<uninstall_add_remove_programs product=\"P\" />",
                  "<remove_registry_key key=\"K\" value=\"V\" flags=\"4\" />"},
         newRoot + ">\n<remove_registry_key flags=\"1\" value=\"V\" key=\"K\" />\n"
                   "<uninstall_add_remove_programs product=\"P\" />\r\n"
                   "<remove_registry_key key=\"K\" value=\"V\" flags=\"4\" />\r\n"
                   "</uninstall>", Result::SUCCESS, ""},
        {"a queued line that is not an element", "<uninstall product=\"x\"/>", {}, {}, {}, {},
         {"<remove_registry_key key=\"K\"", "<a/>"}, newRoot + ">\r\n<a/>\r\n</uninstall>", Result::WARNING,
         "The uninstall line \"<remove_registry_key key=\"K\"\" is not a well-formed element"},
        {"entity expansion", EntityExpansionDocument(), {{"/g/c.txt", &normal}}, {}, {}, {}, {}, "",
         Result::WARNING, "amplification"},
        {"text escaped again",
         "<uninstall product=\"x\"><localization>Tom &amp; Jerry &lt;3 &gt; \"q\" 'a'&#13;\tx\r\ny<![CDATA[<a&b>]]>"
         "</localization></uninstall>",
         {}, {}, {}, {}, {},
         newRoot + "><localization>Tom &amp; Jerry &lt;3 &gt; &quot;q&quot; 'a'&#13;\tx\ny&lt;a&amp;b&gt;"
                   "</localization></uninstall>", Result::SUCCESS, ""},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><uninstall product=\"x\"><uninstall_file path=\"/g/caf\xE9\"/>"
         "</uninstall>",
         {{"/g/caf\xC3\xA9", &normal}}, {}, {}, {}, {},
         newRoot + "><uninstall_file path=\"/g/caf\xC3\xA9\" /></uninstall>", Result::SUCCESS, ""},
        // The bytes 0xAA, 0xB5 and 0xBA are letters in ISO-8859-1 as expat
        // reads it, but U+00AA, U+00B5 and U+00BA are no name characters
        // in UTF-8; 0xB7 (a name character in both) and the letters from
        // 0xC0 on stay.
        {"names that are letters only in ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><uninstall product=\"x\">"
         "<uninstall_file pa\xAAh=\"/g/b.txt\" path=\"/g/k\"/>"
         "<\xAA" "b\xB5" "c\xBA d=\"1\"><uninstall_file path=\"/g/b.txt\"/>t</\xAA" "b\xB5" "c\xBA>"
         "<\xC9t\xB7\xE9 \xE9=\"2\" \xBA=\"3\" a\xB5=\"4\"/></uninstall>",
         {}, {}, {"/g/b.txt"}, {}, {},
         newRoot + "><uninstall_file path=\"/g/k\" /><_xAA_b_xB5_c_xBA_ d=\"1\">t</_xAA_b_xB5_c_xBA_>"
                   "<\xC3\x89t\xC2\xB7\xC3\xA9 \xC3\xA9=\"2\" /></uninstall>", Result::SUCCESS, ""},
        {"an attribute name found by fuzzing", k_latin1AttributeName, {}, {}, {}, {}, {},
         newRoot + ">&lt;x&gt;Caf\xC3\xA9 &amp; Co&#13;<uninstall_file type=\"normal\" /></uninstall>",
         Result::SUCCESS, ""},
        {"declaration, comments and document type",
         "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE uninstall [<!ATTLIST uninstall_file type CDATA \"normal\">\n"
         "<!ENTITY co \"Company &amp; Co\">]>\n<?pi x?>\n<uninstall product=\"x\"><!-- inner --><uninstall_file path=\"/g/a\"/>"
         "<?pi y?>&co;</uninstall>\n<!-- after -->\n",
         {}, {}, {}, {}, {},
         newRoot + "><uninstall_file path=\"/g/a\" type=\"normal\" />Company &amp; Co</uninstall>", Result::SUCCESS, ""},
        {"a root that names a removed file is kept", "<uninstall_file path=\"/g/b.txt\"/>", {}, {}, {"/g/b.txt"}, {},
         {}, k_declaration + "<uninstall_file path=\"/g/b.txt\">\r\n</uninstall_file>", Result::SUCCESS, ""},
        {"a created path that is not text", "<uninstall product=\"x\"/>", {{"/g/bad\xFF", &normal}, {"/g/good", &normal}}, {}, {},
         {}, {}, newRoot + ">\r\n<uninstall_file path=\"/g/good\"  />\r\n</uninstall>", Result::WARNING,
         "\"/g/bad\\xFF\" is not valid UTF-8 text"},
    };

    // Collects just the files with a golden result. Where the old bytes were kept the file may be
    // empty or cut short, and the outside readers would rightly refuse it.
    std::vector<std::string> written;
    for (size_t i = 0; i < cases.size(); ++i) {
        const UpdateCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // The index keeps the files of each case apart, so that all results still exist when the
        // outside readers run after the loop.
        const std::string oldPath = Disk("old" + std::to_string(i) + ".xml");
        const std::string newPath = Disk("new" + std::to_string(i) + ".xml");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(oldPath, c.old));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(newPath, "")); // as the creation step leaves it
        ::InstallerState.m_uninstallLines = c.queued;

        // The queued lines are not passed in here; the updater takes them from the global
        // installer state, so they have to be set before this point. Assigning the whole list also
        // clears what the previous case queued.
        UninstallXMLUpdater updater(MakeChanges(c));
        const Result result = updater.Update(oldPath, newPath);
        EXPECT_EQ(result.GetSeverity(), c.severity) << result.GetMessage();
        // An empty expected message is found in any text, so rows without one check the severity
        // alone.
        EXPECT_NE(result.GetMessage().find(c.message), std::string::npos) << result.GetMessage();
        const std::string bytes = Tarvolin::Test::ReadFile(newPath);
        if (c.expected.empty()) {
            EXPECT_EQ(bytes, c.old);
        } else {
            EXPECT_EQ(bytes, c.expected);
            written.push_back(newPath);
            // What is written can be read again.
            PlainReader reader;
            // The installer's own reader has to accept the result, because the next update of the
            // same product starts from this file.
            const Result read = reader.LoadXMLFromFile(newPath.c_str());
            EXPECT_FALSE(read.IsFailure()) << read.GetMessage();
        }
        // The old file is only read.
        EXPECT_EQ(Tarvolin::Test::ReadFile(oldPath), c.old);
    }

    // The golden comparisons have already run here, so a machine without these programs misses
    // only the check by outside readers.
    if (!Tarvolin::Test::HaveProgram("xmllint") || !Tarvolin::Test::HaveProgram("xmlwf") ||
        !Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "xmllint, xmlwf and python3 are needed (scripts/install-deps.sh)";
    for (const std::string& path : written) {
        EXPECT_EQ(XmllintComplaint(path), "") << path;
        EXPECT_EQ(XmlwfComplaint(path), "") << path;
    }
    const auto read = PythonRead(written);
    // PythonRead gives an empty list when python3 fails, and otherwise one entry per path in the
    // order given, so equal sizes make the shared index below valid.
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        ASSERT_FALSE(read[i].empty()) << written[i];
        // The script prints a file's elements only after the whole file has parsed, so a refusal
        // is the first and sole line of its entry.
        EXPECT_NE(read[i].front()[0], '!') << written[i] << ": " << read[i].front();
    }
}

// A document that would expand past memory is refused while its expansion
// is still small.
TEST_F(UninstallXMLUpdaterTest, EntityExpansionStopsEarly)
{
    // The text starts at 1,000 characters and doubles with each of twelve levels: 1,000 times
    // 4,096 is 4,096,000 characters, from a document of under 2 KB. The refusal expected below
    // therefore needs a lower limit than expat's default.
    std::string document = "<!DOCTYPE u [<!ENTITY x0 \"" + std::string(1000, 'x') + "\">";
    for (int level = 1; level <= 12; ++level)
        document += "<!ENTITY x" + std::to_string(level) + " \"&x" + std::to_string(level - 1) + ";&x" +
                    std::to_string(level - 1) + ";\">";
    document += "]><u>&x12;</u>"; // 4 MB of text, under expat's own threshold of 8 MB
    const std::string oldPath = Disk("old.xml");
    const std::string newPath = Disk("new.xml");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(oldPath, document));
    // The braces matter: with round brackets this line would declare a function instead of an
    // object.
    UninstallXMLUpdater updater{ConflictManager::Changes()};
    const Result result = updater.Update(oldPath, newPath);
    EXPECT_EQ(result.GetSeverity(), Result::WARNING);
    EXPECT_NE(result.GetMessage().find("amplification"), std::string::npos) << result.GetMessage();
    // The new file was not created beforehand here, so the updater has to create it itself before
    // it copies the old bytes.
    EXPECT_EQ(Tarvolin::Test::ReadFile(newPath), document);
}

TEST_F(UninstallXMLUpdaterTest, FailuresAreWarningsAndKeepWhatCanBeKept)
{
    const std::string oldPath = Disk("old.xml");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(oldPath, "<uninstall/>"));
    // The new file cannot be created: WARNING, nothing anywhere.
    {
        UninstallXMLUpdater updater{ConflictManager::Changes()};
        // The updater does not create missing parent folders, so opening the new file fails.
        const Result result = updater.Update(oldPath, Disk("missing/new.xml"));
        EXPECT_EQ(result.GetSeverity(), Result::WARNING) << result.GetMessage();
        EXPECT_FALSE(Exists("missing"));
    }
    // The old file is gone: WARNING, the new file stays as it was.
    {
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("new.xml"), ""));
        UninstallXMLUpdater updater{ConflictManager::Changes()};
        const Result result = updater.Update(Disk("gone.xml"), Disk("new.xml"));
        EXPECT_EQ(result.GetSeverity(), Result::WARNING) << result.GetMessage();
        EXPECT_EQ(Read("new.xml"), "");
    }
    // A large malformed file is copied whole (more than one chunk).
    {
        // The root is never closed, and a parser can notice that only at the end of the input. By
        // then nearly all entries have been handled, and the new file still has to end up with the
        // old bytes alone.
        std::string big = "<uninstall>";
        // The current size serves as the file name, which makes each path different. The loop
        // stops just past 3 MB.
        while (big.size() < 3 * 1024 * 1024)
            big += "<uninstall_file path=\"/g/" + std::to_string(big.size()) + "\"  />\r\n";
        ASSERT_TRUE(Tarvolin::Test::WriteFile(oldPath, big));
        UninstallXMLUpdater updater{ConflictManager::Changes()};
        const Result result = updater.Update(oldPath, Disk("new.xml"));
        EXPECT_EQ(result.GetSeverity(), Result::WARNING);
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MB.
        EXPECT_TRUE(Read("new.xml") == big);
    }
}

// --- the operation -----------------------------------------------------------------------

class UpdateUninstallDataTest : public UninstallFixture {
protected:
    // The operation at a place in the loaded list, or null when the list is shorter or another
    // kind of operation stands there. Enclosing elements count too: in a pass with a target the
    // first operation has index 2.
    UpdateUninstallData* Operation(size_t index)
    {
        return index < List().GetCount() ? dynamic_cast<UpdateUninstallData*>(List()[index]) : nullptr;
    }
    // Default details, which give an entry without a type attribute.
    UninstallInfo m_normal;
    ConflictResolution m_replace{ConflictResolution::k_replace};
};

TEST_F(UpdateUninstallDataTest, WithoutAnOldFileOrATargetPathNothingHappens)
{
    struct Case {
        const char* name;
        std::string script;
        bool folder;
    };
    const std::string update = "<update_uninstall_data path=\"Uninstall.xml\"/>";
    // A folder with the file's name counts as no old file, and it has to survive the install.
    // Without a target there is no folder to resolve the path against.
    const Case cases[] = {
        {"no old file", "<pass><target location=\"user\">" + update + "</target></pass>", false},
        {"a folder there", "<pass><target location=\"user\">" + update + "</target></pass>", true},
        {"no target path", "<pass>" + update + "</pass>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::ConflictManager.Reset();
        // The second case leaves a folder called Uninstall.xml behind, which would make the checks
        // of the third case fail.
        std::filesystem::remove_all(Disk("Game"));
        std::filesystem::create_directories(Disk("Game"));
        if (c.folder)
            std::filesystem::create_directories(Disk("Game/Uninstall.xml"));
        UseGameFolder();
        Prepare(c.script);
        // The operation is the one after "pass" (and "target").
        UpdateUninstallData* operation = Operation(c.script.find("target") != std::string::npos ? 2 : 1);
        ASSERT_NE(operation, nullptr);
        EXPECT_TRUE(operation->IsSkipped());
        // State gives -1 for a path without an entry, which passes as well. What matters is that
        // the skipped operation has not claimed the path for a new or replaced file.
        EXPECT_NE(State("Game/Uninstall.xml", 1), S::fileWillBeReplacedByFile);
        EXPECT_NE(State("Game/Uninstall.xml", 1), S::fileWillBeCreated);
        ResultList results;
        ExecuteAndCommit(&results);
        // A skipped operation is no fault: the execute pass reports nothing, not even a warning.
        EXPECT_TRUE(results.empty()) << MergeAll(results).GetMessage();
        EXPECT_EQ(std::filesystem::is_directory(Disk("Game/Uninstall.xml")), c.folder);
        EXPECT_EQ(Exists("Game/Uninstall.xml"), c.folder);
    }
}

// A first install writes the file, a second one changes the product and
// rewrites it: what it removes is gone, what it adds stands before the end,
// its queued lines are there once, and the file is committed in place of
// the old one.
TEST_F(UpdateUninstallDataTest, ASecondInstallRewritesTheFirstOnesFile)
{
    UseGameFolder();
    ::InstallerProductData.Set("ProductName", "Ember 1");
    ::InstallerLocalization.Set("UninstallTitle", "Remove Ember");
    // Both installs use this same element, so the second queues a removal line that the first
    // one's file already holds. It has to appear once in the result.
    const std::string registry =
        "<registry_key key_name=\"Software\\Ember\" value_name=\"Path\" where=\"user\" target_path=\"\"/>";
    // The global variable has the same name as its class and hides it, so the type needs the word
    // class in front.
    class ConflictManager& manager = ::ConflictManager;
    // Pass 1 is the one the script's single pass element runs in, so these entries belong to the
    // changes that the uninstall operation writes out.
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.KVR"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/b.txt"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/Docs/readme.txt"), m_normal, m_replace, false), Result());
    Prepare("<pass><target location=\"user\">" + registry +
            "<create_uninstall_data path=\"Uninstall.xml\"/></target></pass>");
    ExecuteAndCommit();
    ASSERT_TRUE(Exists("Game/Docs/readme.txt"));
    const std::string first = Read("Game/Uninstall.xml");
    // Makes sure the entry was there to begin with; otherwise its absence after the second install
    // would prove nothing.
    ASSERT_NE(first.find("Docs/readme.txt"), std::string::npos);

    // The second install.
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    // The installer state was reset, so the install folder has to be set again before the script's
    // "user" location is used. The files of the first install are still on disk.
    UseGameFolder();
    ::InstallerProductData.Set("ProductName", "Ember 2");
    ::InstallerLocalization.Set("UninstallTitle", "Remove Ember 2");
    UninstallInfo recursive(UninstallInfo::k_recursive);
    ASSERT_EQ(manager.DeleteFile(1, Key("Game/b.txt")), Result());
    // Only the folder is deleted by name, yet the entry for the readme.txt inside it has to
    // disappear from the list too.
    ASSERT_EQ(manager.DeleteFolder(1, Key("Game/Docs")), Result());
    // Already listed by the first install, so it keeps its place and is not added a second time.
    ASSERT_EQ(manager.AddFile(1, Key("Game/a.KVR"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/c.KVR"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFolder(1, Key("Game/Saves"), recursive, m_replace, false), Result());
    Prepare("<pass><target location=\"user\">" + registry +
            "<add_remove_programs product=\"Ember\" icon_path=\"Ember.icns\" uninstaller_path=\"Remove.app\"/>" +
            "<update_uninstall_data path=\"Uninstall.xml\"/></target></pass>");
    // The first install's file exists, so this is planned as a replacement: the updater reads the
    // old file while it writes to a working path, and the commit swaps them.
    EXPECT_EQ(State("Game/Uninstall.xml", 1), S::fileWillBeReplacedByFile);
    ResultList results;
    ExecuteAndCommit(&results);
    EXPECT_TRUE(results.empty()) << MergeAll(results).GetMessage();

    const std::string golden = Golden("UpdatedExample.xml");
    // An empty golden text would mean that the data file was not read, so the test stops here with
    // a clear cause.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Marked(Read("Game/Uninstall.xml")), golden);
    // Neither the old file set aside nor the working copy may remain after the commit.
    EXPECT_FALSE(Exists("Game/Uninstall.xml.Trash"));
    EXPECT_FALSE(Exists("Game/Uninstall.xml.temp"));
    EXPECT_FALSE(Exists("Game/Docs"));

    if (!Tarvolin::Test::HaveProgram("xmllint") || !Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "xmllint and python3 are needed (scripts/install-deps.sh)";
    EXPECT_EQ(XmllintComplaint(Disk("Game/Uninstall.xml")), "");
    const std::string root = Disk();
    const auto read = PythonRead({Disk("Game/Uninstall.xml")});
    ASSERT_EQ(read.size(), 1u);
    // Document order shows the rule: first the surviving old entries in their old places, among
    // them the file's own deferred entry and the registry line, then the new file, the new folder,
    // and last the queued line that was not there yet.
    EXPECT_EQ(read[0], (std::vector<std::string>{
                           "P\tEmber 2",
                           "F\t" + root + "/Game/a.KVR\t\t",
                           "F\t" + root + "/Game/Uninstall.xml\tdefer\t",
                           "D\t" + root + "/Game\t\t",
                           "L\tremove_registry_key\tflags=1 key=Software\\Ember value=Path",
                           "F\t" + root + "/Game/c.KVR\t\t",
                           "D\t" + root + "/Game/Saves\trecursive\t",
                           "L\tuninstall_add_remove_programs\tproduct=Ember",
                       }));
}

TEST_F(UpdateUninstallDataTest, AnOldFileThatCannotBeParsedIsCommittedUnchanged)
{
    UseGameFolder();
    // The root's end tag is missing, so parsing fails at the end of the file.
    const std::string old = "<uninstall product=\"x\">\r\n<uninstall_file path=\"/g/a\"  />\r\n";
    MakeFile("Game/Uninstall.xml", old);
    ASSERT_EQ(::ConflictManager.AddFile(1, Key("Game/new.KVR"), m_normal, m_replace, false), Result());
    Prepare("<pass><target location=\"user\"><update_uninstall_data path=\"Uninstall.xml\"/></target></pass>");
    ResultList results;
    ExecuteAndCommit(&results);
    // The problem is a single warning, so the install goes on and new.KVR is committed, although
    // the kept old list has no entry for it.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
    EXPECT_NE(results[0].GetMessage().find("Expat: "), std::string::npos) << results[0].GetMessage();
    EXPECT_EQ(Read("Game/Uninstall.xml"), old);
    EXPECT_TRUE(Exists("Game/new.KVR"));
}

// The old file can be neither read nor copied (every read of it fails):
// the new file, which could not be written whole, is not committed, and the
// old one stays as it is.
std::string g_unreadable;

// Gives the error number a read of this path should fail with, or 0 to let the read go ahead. The
// hook is a plain function without a context argument, so the path comes from the global string,
// in the slash form that Disk returns.
int FailReadsOfTheOldFile(const char* path) { return g_unreadable == path ? EIO : 0; }

TEST_F(UpdateUninstallDataTest, AnOldFileThatCanNeitherBeReadNorCopiedStaysInPlace)
{
    UseGameFolder();
    const std::string old = "<uninstall product=\"x\">\r\n<uninstall_file path=\"/g/a\"  />\r\n</uninstall>";
    MakeFile("Game/Uninstall.xml", old);
    ASSERT_EQ(::ConflictManager.AddFile(1, Key("Game/new.KVR"), m_normal, m_replace, false), Result());
    Prepare("<pass><target location=\"user\"><update_uninstall_data path=\"Uninstall.xml\"/></target></pass>");
    g_unreadable = Disk("Game/Uninstall.xml");
    ResultList results;
    // The hook is set after the objects have been created and just before the execute pass, so the
    // failing reads meet the updater and the commit, not the preparation.
    ExecuteAndCommit(&results, [] { FaultShim::SetReadHook(&FailReadsOfTheOldFile); });
    // Removed before the old file is read for the check below. This line runs even if an assertion
    // inside ExecuteAndCommit fails, since that only leaves the helper.
    FaultShim::SetReadHook(nullptr);
    ASSERT_FALSE(results.empty());
    for (const Result& result : results)
        EXPECT_EQ(result.GetSeverity(), Result::WARNING) << result.GetMessage();
    // Unlike an old file that cannot be parsed, there is no full copy to commit here. Replacing
    // the file would lose the list of the earlier install, so the replacement is dropped while the
    // other files go in.
    EXPECT_EQ(Read("Game/Uninstall.xml"), old);
    EXPECT_FALSE(Exists("Game/Uninstall.xml.temp"));
    EXPECT_TRUE(Exists("Game/new.KVR"));
}

TEST_F(UpdateUninstallDataTest, ThePathIsCheckedAndSubstituted)
{
    ::Symbols.Set("UninstallName", "Remove.xml");
    // The symbol is replaced while the script is read, so the operation holds the final name
    // before any pass runs. Without enclosing elements the operation has index 0.
    ASSERT_EQ(Load("<update_uninstall_data path=\"{UninstallName}\"/>"), Result());
    ASSERT_NE(Operation(0), nullptr);
    EXPECT_EQ(Operation(0)->GetPath(), "Remove.xml");
    ASSERT_TRUE(Run(EngineTest::k_calculate));
    // No old file exists here, so the space set aside is a fixed 65,536 bytes and does not depend
    // on a file's size.
    EXPECT_EQ(Operation(0)->m_diskSpace, 65536u);

    ::InstallerLocalization.Set("ContactTechSupport", "Contact support.");
    // A missing path is accepted on loading and refused by the validate pass, whose message
    // includes the localised support text set above.
    ASSERT_EQ(Load("<update_uninstall_data/>"), Result());
    ResultList errors;
    EXPECT_FALSE(Run(EngineTest::k_validate, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), Result(Result::ERROR, "Path not specified. Contact support. "
                                                   "(UpdateUninstallData::Validate)"));
    // An unknown attribute, by contrast, is refused on loading, even though the path is given.
    EXPECT_EQ(Load("<update_uninstall_data path=\"a\" kind=\"b\"/>").GetMessage(),
              "Unrecognized attribute \"kind\". (AttributeParser::Parse)");
}

} // namespace
