// Writing "Uninstall.xml": scripts read by the real parser, registered,
// created, executed and committed through the conflict manager. The conflict
// manager's worked example gives a golden file byte for byte, which xmllint
// accepts and Python's expat reads back as the recorded paths and types;
// uninstall types and escaping, lines never cut, paths that are not text,
// empty tables, queued lines that are not elements, and the operation's
// checks and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/FileOperations/CreateUninstallData.h"
#include "Installer/Source/FileOperations/UpdateUninstallData.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/FileOperations/Tests/UninstallTestSupport.h"

namespace {

using namespace UninstallTest;
using S = ConflictManager::ObjectState;

// Holds the CR LF that ends the first line, so a whole-file comparison and a check that the file
// begins with it both cover the line end too.
constexpr const char* k_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// The script of one pass that writes the uninstall data into the install
// folder, after the given elements.
std::string UninstallScript(const std::string& before = {})
{
    // The extra elements land ahead of the create element inside the same target block of the same
    // pass, so they share its target location and come earlier in script order.
    return "<pass><target location=\"user\">" + before +
           "<create_uninstall_data path=\"Uninstall.xml\"/></target></pass>";
}

// The lines of a text split at CR LF.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Each round stops at the next CR LF and continues two characters after it. "a\r\nb\r\n" is
    // cut at 1 and 4, which leaves start at 6, the size of the text, and gives just "a" and "b". A
    // lone line feed does not split a line and stays in the text.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // Text after the last CR LF is kept as a line of its own. A text with and one without a final
    // line end therefore give the same list; a test that cares about the final CR LF has to
    // compare the whole text.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// GoogleTest builds a new fixture object for each test, so these two values start out as declared
// here. The conflict manager, the localization table and the installer state that the tests fill
// are globals outside the fixture.
class CreateUninstallDataTest : public UninstallFixture {
protected:
    // Entries registered with this default value are written without a type attribute.
    UninstallInfo m_normal;
    ConflictResolution m_replace{ConflictResolution::k_replace};
};

// The table is compared by function address, so no operation has to be built to show that each
// kind leads to its own class. The class names are checked beside it because they are looked up by
// the same kind.
TEST_F(CreateUninstallDataTest, TheFactoryTableMakesBothUninstallDataOperations)
{
    EXPECT_EQ(GetDefaultOperationFactory(OperationKind::CreateUninstallData), &CreateUninstallData::Create);
    EXPECT_EQ(GetDefaultOperationFactory(OperationKind::UpdateUninstallData), &UpdateUninstallData::Create);
    EXPECT_STREQ(GetOperationClassName(OperationKind::CreateUninstallData), "CreateUninstallData");
    EXPECT_STREQ(GetOperationClassName(OperationKind::UpdateUninstallData), "UpdateUninstallData");
}

// The conflict manager's worked example: an existing folder Game with
// Readme.txt and Old.txt; pass 1 creates Data/a.KVR and replaces Readme.txt,
// pass 2 replaces a.KVR again, deletes Old.txt and writes the uninstall
// data, after a registry value and an entry in the list of programs queued
// their lines.
TEST_F(CreateUninstallDataTest, TheWorkedExampleGivesTheGoldenFile)
{
    MakeFile("Game/Readme.txt", "old readme");
    MakeFile("Game/Old.txt", "old");
    UseGameFolder();
    ::InstallerProductData.Set("ProductName", "Ember & \"Ash\"");
    ::InstallerLocalization.Set("UninstallTitle", "Remove <Ember> & data");

    // The global object has the same name as its class and hides it, so the keyword "class" is
    // needed here to name the type. Without it the declaration does not compile.
    class ConflictManager& manager = ::ConflictManager;
    // These registrations bypass the script and name their pass directly. The numbers must agree
    // with the pass blocks of the script below, which has two.
    ASSERT_EQ(manager.AddFile(1, Key("Game/Data/a.KVR"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/Readme.txt"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(2, Key("Game/Data/a.KVR"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.DeleteFile(2, Key("Game/Old.txt")), Result());
    // The empty first block is there for counting: it makes the block with the elements pass 2,
    // where the registrations above expect it and where the state is asked for below.
    Prepare("<pass/>"
            "<pass><target location=\"user\">"
            "<registry_key key_name=\"Software\\Ember\" value_name=\"Install Path\" where=\"user\" "
            "target_path=\"\"/>"
            "<add_remove_programs product=\"Ember\" icon_path=\"Ember.icns\" uninstaller_path=\"Remove.app\"/>"
            "<create_uninstall_data path=\"Uninstall.xml\"/>"
            "</target></pass>");
    EXPECT_EQ(State("Game/Uninstall.xml", 2), S::fileWillBeCreated);

    ResultList results;
    // The callback supplies the contents that no script element writes. The file a.KVR has a
    // working file in each pass with a different text, so the check after the commit can tell that
    // the text of the later pass is the one that stays.
    ExecuteAndCommit(&results, [&] {
        WriteWorking(1, "Game/Data/a.KVR", "a version 1");
        WriteWorking(1, "Game/Readme.txt", "new readme");
        WriteWorking(2, "Game/Data/a.KVR", "a version 2");
    });
    EXPECT_TRUE(results.empty()) << MergeAll(results).GetMessage();

    const std::string written = Read("Game/Uninstall.xml");
    const std::string golden = Golden("WorkedExample.xml");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Marked(written), golden);
    EXPECT_EQ(Read("Game/Data/a.KVR"), "a version 2");
    EXPECT_FALSE(Exists("Game/Old.txt"));

    // The skip ends the test here, but the golden comparison and the checks of the installed files
    // have run by then, and a failure among them still counts. Only the checks with outside
    // programs depend on what the machine has.
    if (!Tarvolin::Test::HaveProgram("xmllint") || !Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "xmllint and python3 are needed (scripts/install-deps.sh)";
    EXPECT_EQ(XmllintComplaint(Disk("Game/Uninstall.xml")), "");

    // What Python's expat reads are exactly the paths and types of the
    // plan's recorded items, then the queued lines.
    ConflictManager::Changes changes;
    manager.CollectChanges(changes);
    std::vector<std::string> expected = {"P\tEmber & \"Ash\""};
    // Created and replaced files are merged into one map because the written file lists them in
    // one run ordered by path, not in two groups.
    ConflictManager::ChangeMap files = changes.filesCreated;
    files.insert(changes.filesReplaced.begin(), changes.filesReplaced.end());
    // Only the defer type needs a word here: the example registers no recursive entry, and
    // Uninstall.xml is the one file that is deferred.
    for (const auto& [path, info] : files)
        expected.push_back("F\t" + BackslashesToSlashes(path) + "\t" +
                           (info->m_type == UninstallInfo::k_defer ? "defer" : "") + "\t");
    for (const auto& [path, info] : changes.foldersCreated)
        expected.push_back("D\t" + BackslashesToSlashes(path) + "\t\t");
    expected.push_back("L\tremove_registry_key\tflags=1 key=Software\\Ember value=Install Path");
    expected.push_back("L\tuninstall_add_remove_programs\tproduct=Ember");
    // One product line, three files (a.KVR, Readme.txt, Uninstall.xml), the folder Data and two
    // queued lines make 7. The file a.KVR counts once although two passes write it, and Game is
    // absent because it existed before. The fixed number keeps the comparison from passing on an
    // empty plan.
    EXPECT_EQ(expected.size(), 7u);
    const auto read = PythonRead({Disk("Game/Uninstall.xml")});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], expected);
}

TEST_F(CreateUninstallDataTest, TypesChooseTheAttributesAndTextIsEscaped)
{
    UseGameFolder();
    const UninstallInfo skip(UninstallInfo::k_skip);
    const UninstallInfo defer(UninstallInfo::k_defer);
    UninstallInfo recursive(UninstallInfo::k_recursive);
    // The message is what leads to the option_message attribute. The second recursive value below
    // has none, and its folder is written with the type alone.
    recursive.m_message = "Remove \"saves\" & <all>?";
    const UninstallInfo plainRecursive(UninstallInfo::k_recursive);
    class ConflictManager& manager = ::ConflictManager;
    // The file is on disk before it is registered, so this is a replacement among creations. It
    // also means the folder Game exists already and is not expected among the folders below.
    MakeFile("Game/Existing.txt", "old");
    ASSERT_EQ(manager.AddFile(1, Key("Game/Existing.txt"), m_normal, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/Skipped.txt"), skip, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/Late.bin"), defer, m_replace, false), Result());
    ASSERT_EQ(manager.AddFolder(1, Key("Game/Saves"), recursive, m_replace, false), Result());
    ASSERT_EQ(manager.AddFolder(1, Key("Game/Cache"), plainRecursive, m_replace, false), Result());
    // The path carries the characters that matter in an XML attribute. The apostrophe is expected
    // unchanged, since the attribute values stand in double quotes. The folder is never registered
    // itself, yet it is expected in the list because it has to be made for the file.
    ASSERT_EQ(manager.AddFile(1, Key("Game/A&B \"q\" <x>/f'1.txt"), m_normal, m_replace, false), Result());
    // A file inside the recursive folder keeps its own type.
    ASSERT_EQ(manager.AddFile(1, Key("Game/Saves/Slot.sav"), m_normal, m_replace, false), Result());
    Prepare(UninstallScript());
    ExecuteAndCommit();

    const std::string root = Disk();
    // Files come first and folders after them, each group ordered by path. Where an entry has no
    // type, two blanks remain before the closing slash, and they are part of the expected text.
    // Skipped.txt has no line at all.
    const std::vector<std::string> expected = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<uninstall product=\"\">",
        "<localization>",
        "</localization>",
        "<uninstall_file path=\"" + root + "/Game/A&amp;B &quot;q&quot; &lt;x&gt;/f'1.txt\"  />",
        "<uninstall_file path=\"" + root + "/Game/Existing.txt\"  />",
        "<uninstall_file path=\"" + root + "/Game/Late.bin\" type=\"defer\" />",
        "<uninstall_file path=\"" + root + "/Game/Saves/Slot.sav\"  />",
        "<uninstall_file path=\"" + root + "/Game/Uninstall.xml\" type=\"defer\" />",
        "<uninstall_folder path=\"" + root + "/Game/A&amp;B &quot;q&quot; &lt;x&gt;\"  />",
        "<uninstall_folder path=\"" + root + "/Game/Cache\" type=\"recursive\" />",
        "<uninstall_folder path=\"" + root +
            "/Game/Saves\" type=\"recursive\" option_message=\"Remove &quot;saves&quot; &amp; &lt;all&gt;?\" />",
        "</uninstall>",
    };
    EXPECT_EQ(Lines(Read("Game/Uninstall.xml")), expected);
    // The skipped file is made all the same.
    EXPECT_TRUE(Exists("Game/Skipped.txt"));
}

TEST_F(CreateUninstallDataTest, WithoutTablesAndQueuedLinesTheBlocksCloseAtOnce)
{
    UseGameFolder();
    Prepare(UninstallScript());
    ExecuteAndCommit();
    // The whole text is compared here, so the line ends are checked as well, including the last
    // one, which Lines would not show.
    EXPECT_EQ(Read("Game/Uninstall.xml"),
              std::string(k_declaration) +
                  "<uninstall product=\"\">\r\n"
                  "<localization>\r\n"
                  "</localization>\r\n"
                  "<uninstall_file path=\"" + Disk() + "/Game/Uninstall.xml\" type=\"defer\" />\r\n"
                  // The folder made for the file alone takes its type.
                  "<uninstall_folder path=\"" + Disk() + "/Game\" type=\"defer\" />\r\n"
                  "</uninstall>\r\n");
}

TEST_F(CreateUninstallDataTest, EveryLocalisationEntryIsWrittenOnceEscapedAndPadded)
{
    UseGameFolder();
    ::InstallerLocalization.Set("Short", "a & b");
    ::InstallerLocalization.Set("Tabbed\tKey", "line\nbreak");
    // With 60 characters the key is longer than the 49 to which shorter keys are padded, so it is
    // expected in full and followed by a single blank.
    const std::string longKey(60, 'K');
    ::InstallerLocalization.Set(longKey.c_str(), "<long>");
    Prepare(UninstallScript());
    ExecuteAndCommit();
    const std::vector<std::string> lines = Lines(Read("Game/Uninstall.xml"));
    const auto begin = std::find(lines.begin(), lines.end(), "<localization>");
    const auto end = std::find(lines.begin(), lines.end(), "</localization>");
    ASSERT_NE(begin, lines.end());
    ASSERT_NE(end, lines.end());
    // The entries are sorted before the comparison, so the order in which the table is written is
    // left open. The two assertions above must come first: without them, begin + 1 could step past
    // the end of the list.
    std::vector<std::string> table(begin + 1, end);
    std::sort(table.begin(), table.end());
    // The padding counts the escaped key. "Short" has 5 characters and gets 44 blanks,
    // "Tabbed&#9;Key" has 13 and gets 36; both reach 49, and one more blank separates the value.
    EXPECT_EQ(table, (std::vector<std::string>{
                         longKey + " &lt;long&gt;",
                         "Short" + std::string(44, ' ') + " a &amp; b",
                         "Tabbed&#9;Key" + std::string(36, ' ') + " line&#10;break",
                     }));
}

// An entry is joined whole: a path that is long once escaped is never cut,
// so the element stays whole.
TEST_F(CreateUninstallDataTest, ALongEscapedPathIsWrittenWhole)
{
    UseGameFolder();
    std::string relative = "Game";
    // The length is built from folder names of 40 characters each, which stay well below the usual
    // limit for a single name, while the whole key grows by 41 per round until it has 800.
    while (Key(relative).size() < 800)
        relative += "/" + std::string(40, '&');
    relative += "/f.txt";
    ASSERT_EQ(::ConflictManager.AddFile(1, Key(relative), m_normal, m_replace, false), Result());
    Prepare(UninstallScript());
    ExecuteAndCommit();
    const std::string expected =
        "<uninstall_file path=\"" + ReplaceAll(Disk(relative), "&", "&amp;") + "\"  />";
    // Each ampersand becomes five characters, so a folder name of 40 turns into 200. The check
    // makes sure that the line is really long, whatever the length of the test folder's own path.
    ASSERT_GT(expected.size(), 3000u);
    const std::vector<std::string> lines = Lines(Read("Game/Uninstall.xml"));
    // The search compares complete lines, so an element that was cut short or split over two lines
    // would not be found.
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    if (Tarvolin::Test::HaveProgram("xmllint")) {
        EXPECT_EQ(XmllintComplaint(Disk("Game/Uninstall.xml")), "");
    }
}

// A name on disk that is not UTF-8 text cannot be recorded as it is: it is
// named in a WARNING and left out, never written as another name.
TEST_F(CreateUninstallDataTest, APathThatIsNotTextIsNamedInAWarningAndLeftOut)
{
    UseGameFolder();
    // The byte FF occurs nowhere in valid UTF-8. The hexadecimal escape ends before the N only
    // because N is not a hexadecimal digit; a name going on with a letter from A to F would be
    // read as part of the escape.
    const std::string badFolder = "Game/Bad\xFFName";
    // A name with a control character is never made; one already on disk
    // is replaced.
    std::filesystem::create_directories(Disk("Game"));
    // XML 1.0 does not allow the character 01, not even as a character reference, so this name is
    // valid UTF-8 and still cannot be written to the file.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/Ctl\x01.dat"), "old"));
    ASSERT_EQ(::ConflictManager.AddFile(1, Key(badFolder + "/x.dat"), m_normal, m_replace, false), Result());
    ASSERT_EQ(::ConflictManager.AddFile(1, Key("Game/Ctl\x01.dat"), m_normal, m_replace, false), Result());
    ASSERT_EQ(::ConflictManager.AddFile(1, Key("Game/Good\xC3\xA9.dat"), m_normal, m_replace, false), Result());
    Prepare(UninstallScript());
    ResultList results;
    ExecuteAndCommit(&results);
    // Three names are left out, the file in the bad folder, the file with the control character
    // and the bad folder itself, but a single result comes back.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
    // The last of the three names (files before folders, by path).
    EXPECT_NE(results[0].GetMessage().find(Disk() + "/Game/Bad\\xFFName\""), std::string::npos)
        << results[0].GetMessage();
    EXPECT_NE(results[0].GetMessage().find("(WriteUninstallEntries)"), std::string::npos);

    const std::string written = Read("Game/Uninstall.xml");
    EXPECT_EQ(written.find("Bad"), std::string::npos);
    EXPECT_EQ(written.find("Ctl"), std::string::npos);
    // These three bytes are U+FFFD, the character commonly put in place of bytes that cannot be
    // decoded. Finding it would mean that a changed name had been recorded.
    EXPECT_EQ(written.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(written.find("/Game/Good\xC3\xA9.dat\"  />"), std::string::npos);
    // The files themselves are installed.
    EXPECT_TRUE(Exists(badFolder + "/x.dat"));
    if (Tarvolin::Test::HaveProgram("xmllint")) {
        EXPECT_EQ(XmllintComplaint(Disk("Game/Uninstall.xml")), "");
    }
}

TEST_F(CreateUninstallDataTest, AQueuedLineThatIsNotOneElementIsLeftOutWithAWarning)
{
    UseGameFolder();
    // The registry element queues a good line of its own. Of the four lines pushed by hand, the
    // first has no closing bracket, the second brings its own XML declaration, the third holds two
    // elements, and only the fourth is one complete element.
    Prepare(UninstallScript("<registry_key key_name=\"K\" value_name=\"V\" where=\"machine\" dword=\"1\"/>"));
    ::InstallerState.m_uninstallLines.push_back("<broken key=\"a\"");
    ::InstallerState.m_uninstallLines.push_back("<?xml version=\"1.0\"?><a/>");
    ::InstallerState.m_uninstallLines.push_back("<a/><b/>");
    ::InstallerState.m_uninstallLines.push_back("<uninstall_add_remove_programs product=\"P\" />");
    ResultList results;
    ExecuteAndCommit(&results);
    // Three lines are refused, yet one WARNING comes back, and it names the last of them.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
    EXPECT_NE(results[0].GetMessage().find("<a/><b/>"), std::string::npos) << results[0].GetMessage();
    const std::vector<std::string> lines = Lines(Read("Game/Uninstall.xml"));
    // The next check steps back three lines from the end, which is only valid if there are that
    // many.
    ASSERT_GE(lines.size(), 3u);
    // The two good lines stand next to each other right before the closing tag, so nothing of the
    // refused lines is left between them.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"<remove_registry_key key=\"K\" value=\"V\" flags=\"4\" />",
                                        "<uninstall_add_remove_programs product=\"P\" />", "</uninstall>"}));
}

TEST_F(CreateUninstallDataTest, ThePathIsCheckedAndSubstituted)
{
    ::Symbols.Set("UninstallName", "Remove.xml");
    // No pass is run before the path is read below, so the symbol has to be replaced while the
    // script is loaded.
    ASSERT_EQ(Load("<create_uninstall_data path=\"{UninstallName}\"/>"), Result());
    ASSERT_EQ(List().GetCount(), 1u);
    const auto* operation = dynamic_cast<const CreateUninstallData*>(List()[0]);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->GetPath(), "Remove.xml");

    ::InstallerLocalization.Set("ContactTechSupport", "Contact support.");
    // A missing path gets through loading and is refused only by the validation run. An unknown
    // attribute, tried further down, already fails in Load.
    ASSERT_EQ(Load("<create_uninstall_data/>"), Result());
    ResultList errors;
    EXPECT_FALSE(Run(EngineTest::k_validate, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), Result(Result::ERROR, "Path not specified. Contact support. "
                                                   "(CreateUninstallData::Validate)"));

    EXPECT_EQ(Load("<create_uninstall_data path=\"a\" where=\"b\"/>").GetMessage(),
              "Unrecognized attribute \"where\". (AttributeParser::Parse)");

    ASSERT_EQ(Load("<create_uninstall_data path=\"a\"/>"), Result());
    ASSERT_TRUE(Run(EngineTest::k_calculate));
    EXPECT_FLOAT_EQ(List()[0]->m_duration, 1.0f);
    EXPECT_EQ(List()[0]->m_diskSpace, 65536u);
    CreateUninstallData alone;
    ASSERT_EQ(alone.CalculateDiskSpaceAndInstallDuration(), Result());
    // Called on its own, the method gives 262144, which is 4 times 65536. After the calculate run
    // above, the only operation of its script has a duration of 1 instead.
    EXPECT_EQ(alone.m_duration, 262144.0f);
}

// The file replaces an older one without a warning, outside a pass it is
// refused, and a working file that cannot be opened stops the pass with
// nothing written.
TEST_F(CreateUninstallDataTest, RegistrationAndFailuresToOpen)
{
    UseGameFolder();
    MakeFile("Game/Uninstall.xml", "older data");
    Prepare(UninstallScript());
    EXPECT_EQ(State("Game/Uninstall.xml", 1), S::fileWillBeReplacedByFile);
    ExecuteAndCommit();
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the file begins with the declaration.
    EXPECT_EQ(Read("Game/Uninstall.xml").rfind(k_declaration, 0), 0u);
    EXPECT_FALSE(Exists("Game/Uninstall.xml.Trash"));

    ::ConflictManager.Reset();
    // The element loads without a pass block; it is the conflict run, where the file is
    // registered, that refuses it.
    ASSERT_EQ(Load("<target location=\"user\"><create_uninstall_data path=\"Uninstall.xml\"/></target>"),
              Result());
    ResultList errors;
    EXPECT_FALSE(Run(EngineTest::k_conflict, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().GetMessage(),
              "File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)");

    ::ConflictManager.Reset();
    Prepare(UninstallScript());
    ResultList creation;
    ASSERT_TRUE(::ConflictManager.CreateAllObjects(creation));
    std::string working;
    ::ConflictManager.GetWorkingPathInPass(working, 1, Key("Game/Uninstall.xml"));
    // The removal has to succeed, which proves that creating the objects had already made the
    // working file. Execution is then expected to fail and not to make a new one, as the check
    // after it shows.
    ASSERT_TRUE(std::filesystem::remove(BackslashesToSlashes(working)));
    // The list still holds the refusal from the case before, and errors.back() must come from this
    // run.
    errors.clear();
    EXPECT_FALSE(Run(EngineTest::k_execute, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().GetSeverity(), Result::ERROR);
    EXPECT_FALSE(std::filesystem::exists(BackslashesToSlashes(working)));
    // This pass is never committed, so what CreateAllObjects made is taken back here.
    ResultList undo;
    ::ConflictManager.UncreateAllObjects(undo);
}

TEST_F(CreateUninstallDataTest, TheHooksDoNothing)
{
    EXPECT_EQ(UninstallHookAfterInstall(), Result());
    EXPECT_EQ(UninstallHookBeforeUpdate(), Result());
}

} // namespace
