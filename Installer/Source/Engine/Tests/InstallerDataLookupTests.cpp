// Finding the installer's data files inside a user-interface data archive.

#include "Installer/Source/Engine/InstallerDataLookup.h"

#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Tarvolin::Test::TempFolder;

// Checks which archive member is picked for a plain file name, that the XML parser loads its
// document through the same choice, and how two path parts are joined. The lookup depends on the
// product code, locale code and language, which are process-wide settings, so SetUp and TearDown
// both reset them. Open writes a small archive into the temporary folder and leaves its handle in
// m_archive, which the tests pass to the lookup or the parser.
class InstallerDataLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerProductDefs.Clear();
        InstallerSetLanguage("English");
    }
    void TearDown() override
    {
        // Zero means Open was not called or failed, so there is nothing to close.
        if (m_archive != 0)
            KFileCloseArchive(m_archive);
        InstallerProductDefs.Clear();
        InstallerSetLanguage(nullptr);
    }

    // An archive holding one small document under each of the names.
    void Open(const std::vector<std::string>& names)
    {
        std::vector<std::pair<std::string, std::string>> members;
        // The member's own path becomes its name attribute, so a parsed document tells which
        // member it came from.
        for (const std::string& name : names)
            members.emplace_back(name, "<doc name=\"" + name + "\"/>");
        const std::string path = m_folder.Path("Data.KVR");
        ASSERT_TRUE(XMLTest::WriteArchive(path, members, false));
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &m_archive));
    }

    TempFolder m_folder;
    ArchiveHandle m_archive = 0;
};

TEST_F(InstallerDataLookup, CandidatesAreTriedInOrder)
{
    // Each row: the members present and which one the lookup must pick.
    struct Case {
        std::vector<std::string> members;
        const char* expected;
    };
    // Each of the first four rows sets a winner against the next candidate in line, which together
    // fix the whole order. In the last row the French folder does not match the English setting,
    // so the answer is empty.
    const Case cases[] = {
        {{"InstallCD\\Unpack\\English\\EULA.html", "InstallCD\\Unpack\\EULA.html", "InstallCD\\EULA.html"},
         "InstallCD\\Unpack\\English\\EULA.html"},
        {{"InstallCD\\Unpack\\EULA.html", "InstallCD\\Global\\Unpack\\English\\EULA.html"},
         "InstallCD\\Unpack\\EULA.html"},
        {{"InstallCD\\Global\\Unpack\\English\\EULA.html", "InstallCD\\Global\\Unpack\\EULA.html"},
         "InstallCD\\Global\\Unpack\\English\\EULA.html"},
        {{"InstallCD\\Global\\Unpack\\EULA.html", "InstallCD\\EULA.html"}, "InstallCD\\Global\\Unpack\\EULA.html"},
        {{"InstallCD\\EULA.html"}, "InstallCD\\EULA.html"},
        {{"InstallCD\\Unpack\\French\\EULA.html", "Other\\EULA.html"}, ""},
    };
    for (const Case& c : cases) {
        TearDown();
        // TearDown closes the previous row's archive but leaves the old handle in place. Without
        // this zero, a failed Open would have that handle closed a second time.
        m_archive = 0;
        SetUp();
        Open(c.members);
        EXPECT_EQ(LocateInstallerDataFile(m_archive, "EULA.html"), c.expected) << c.members.front();
    }
}

TEST_F(InstallerDataLookup, ProductCodeLocaleAndLanguageShapeTheFolders)
{
    InstallerProductDefs.Set("ProductCode", "P");
    InstallerProductDefs.Set("LocCode", "frFR");
    InstallerSetLanguage("French");
    Open({"InstallCD\\P\\Global\\Unpack\\French\\Notes.xml", "InstallCD\\P\\frFR\\Unpack\\Notes.xml",
          "InstallCD\\P\\Pictures.xml", "InstallCD\\Unpack\\French\\Sounds.xml"});
    // The product code adds a folder below InstallCD, and the locale's Unpack folder is tried
    // before Global, even though the Global member is in the matching language folder.
    EXPECT_EQ(LocateInstallerDataFile(m_archive, "Notes.xml"), "InstallCD\\P\\frFR\\Unpack\\Notes.xml");
    EXPECT_EQ(LocateInstallerDataFile(m_archive, "Pictures.xml"), "InstallCD\\P\\Pictures.xml");
    // Without the product code in the path the member is not one of ours.
    EXPECT_EQ(LocateInstallerDataFile(m_archive, "Sounds.xml"), "");
}

TEST_F(InstallerDataLookup, ParserLoadsFromTheInstallerData)
{
    Open({"InstallCD\\Global\\Unpack\\Table.xml"});
    struct Recorder : XMLParser {
        Result BeginDocument() override { return Result(); }
        Result CharacterData(const char*, int32_t) override { return Result(); }
        Result EndElement(const char*) override { return Result(); }
        Result EndDocument() override { return Result(); }
        Result StartElement(const char* name, const char** attributes) override
        {
            // Attributes come as name and value pairs ended by null, so attributes[1] may be read
            // only when attributes[0] is set.
            seen = std::string(name) + ":" + (attributes[0] ? attributes[1] : "");
            return Result();
        }
        std::string seen;
    };
    Recorder found;
    EXPECT_TRUE(found.LoadXMLFromInstallerData(m_archive, "Table.xml", 0).IsSuccess());
    EXPECT_EQ(found.seen, "doc:InstallCD\\Global\\Unpack\\Table.xml");

    // A missing optional file is no error and nothing is parsed; a missing
    // required one is opened by its own name and fails.
    Recorder optional;
    EXPECT_TRUE(optional.LoadXMLFromInstallerData(m_archive, "Missing.xml", 1).IsSuccess());
    EXPECT_EQ(optional.seen, "");
    Recorder required;
    EXPECT_EQ(required.LoadXMLFromInstallerData(m_archive, "Missing.xml", 0).GetSeverity(), Result::ERROR);
}

TEST(InstallerMakePath, JoinsWithOneSeparator)
{
    // The rows cover a separator on both sides, on neither side, and several at the join, with
    // backslashes and with slashes.
    const struct {
        const char* first;
        const char* second;
        const char* expected;
    } cases[] = {
        {"C:\\Games\\", "\\Data\\x.kvr", "C:\\Games\\Data\\x.kvr"},
        {"/opt/game", "data/x.kvr", "/opt/game/data/x.kvr"},
        {"/opt/game/", "//data", "/opt/game/data"},
    };
    for (const auto& c : cases) {
        std::string out;
        MakePath(&out, c.first, c.second);
        EXPECT_EQ(out, c.expected) << c.first << " + " << c.second;
    }
    std::string longPath;
    // The joined text would have over 2000 characters; the result has to stay within 1024.
    MakePath(&longPath, std::string(2000, 'a').c_str(), "b");
    EXPECT_LE(longPath.size(), 1024u);
}

} // namespace
