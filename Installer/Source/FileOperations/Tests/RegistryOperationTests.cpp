// The registry operations: their attributes, checks and messages, values
// written into the registry emulation and its preference files by scripts
// read with the real parser and run through the pass loop, the uninstall
// lines they queue (checked by xmllint and read back as removals), alias
// values, names the emulation refuses, and the removal of values that only
// a preference file held.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/FileOperations/CreateRegistryKey.h"
#include "Installer/Source/FileOperations/RemoveRegistryKey.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/FileOperations/Tests/WindowsFeatureTestSupport.h"

namespace {

using namespace WindowsFeatureTest;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;
namespace fs = std::filesystem;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// expat's form of an attribute list (pointers into the pairs).
std::vector<const char*> AttributeList(const Attributes& attributes)
{
    // One attribute pair gives two entries, so {{"where", "user"}} becomes "where", "user" and the
    // closing null. The entries borrow the strings, so the pairs must live at least as long as the
    // list is read.
    std::vector<const char*> list;
    for (const auto& [name, value] : attributes) {
        list.push_back(name.c_str());
        list.push_back(value.c_str());
    }
    // No count goes along with the list, so this null is what tells the reader where to stop. An
    // empty attribute set is just the null.
    list.push_back(nullptr);
    return list;
}

// Runs T's own Create on the pairs and takes ownership of what it hands out, while the outcome
// goes to *result separately, so an operation and an error can come back together. The pointer
// list dies on return, and with a braced argument the strings die soon after, so the tests count
// on the operation having its own copies.
template <class T>
std::unique_ptr<T> Make(const Attributes& attributes, Result* result)
{
    // Starting from null lets a Create that hands out nothing show up as an empty pointer, which
    // the ASSERT_NE checks in the attribute tests catch.
    FileOperation* operation = nullptr;
    std::vector<const char*> list = AttributeList(attributes);
    *result = T::Create(&operation, list.data());
    // The cast is unchecked and relies on T::Create making a T and no other kind of operation.
    return std::unique_ptr<T>(static_cast<T*>(operation));
}

// Adds nothing to the fixture; it gives the tests their suite name. They work on the global
// Symbols and InstallerState, and several compare the whole uninstall queue, so they need it empty
// when they begin.
class RegistryOperations : public WindowsFeatureFixture {};

// --- attributes -------------------------------------------------------------------------------

TEST_F(RegistryOperations, CreateRegistryKeyReadsItsAttributesInDocumentOrder)
{
    ::Symbols.Set("Product", "Game");
    ::Symbols.Set("Where", "user");
    ::Symbols.Set("Seven", "7");
    // The placeholder is filled with the keyword exactly as the attribute spells it. "{Where}"
    // stays in braces in the message although the symbol Where holds "user".
    const std::string unknownWhere =
        "Unknown registry key destination \"%s\"! Call us. (CreateRegistryKey::SetRegistryDestination)";
    // Attributes to read and the state expected afterwards. Text and number are expected
    // separately because the operation stores them apart: a dword after an alias changes the type
    // and the number but leaves the text.
    struct Case {
        const char* name;
        Attributes attributes;
        // One bit per root: 1 for user, 2 for cindermark, 4 for machine, and 0 while no
        // destination has been accepted.
        uint32_t flags;
        // 0 means no value attribute was read, then 1 for string, 2 for dword, 3 for target_path
        // and 4 for target_alias.
        uint32_t type;
        std::string data;
        int32_t number;
        Result result;
    };
    // Numbers are read as decimal text up to the first character that does not fit. "  +42abc"
    // skips the blanks, takes the sign and 42, and stops at the a; "0x10" stops at the x and
    // leaves 0. Values outside 32 bits are held at the limit, so 99999999999 becomes 2147483647.
    // Substitution comes before the number is read, so "{Seven}" turns into "7" and then 7.
    const Case cases[] = {
        {"user", {{"where", "user"}}, 1, 0, "", 0, Result()},
        {"cindermark", {{"where", "cindermark"}}, 2, 0, "", 0, Result()},
        {"machine", {{"where", "machine"}}, 4, 0, "", 0, Result()},
        {"a keyword in another case is refused and keeps the flags",
         {{"where", "user"}, {"where", "Machine"}}, 1, 0, "", 0,
         Result(Result::ERROR, FormatText(unknownWhere.c_str(), "Machine"))},
        {"a keyword in braces is not substituted", {{"where", "{Where}"}}, 0, 0, "", 0,
         Result(Result::ERROR, FormatText(unknownWhere.c_str(), "{Where}"))},
        {"names are substituted", {{"key_name", "{Product}\\Sub"}, {"value_name", "{Product}Path"}},
         0, 0, "", 0, Result()},
        {"string", {{"string", "{Product} text"}}, 0, 1, "Game text", 0, Result()},
        {"dword", {{"dword", "42"}}, 0, 2, "", 42, Result()},
        {"dword substituted", {{"dword", "{Seven}"}}, 0, 2, "", 7, Result()},
        {"dword in hexadecimal reads 0", {{"dword", "0x10"}}, 0, 2, "", 0, Result()},
        {"dword minus one", {{"dword", "-1"}}, 0, 2, "", -1, Result()},
        {"dword with blanks, sign and trailing text", {{"dword", "  +42abc"}}, 0, 2, "", 42, Result()},
        {"dword without digits", {{"dword", "abc"}}, 0, 2, "", 0, Result()},
        {"dword too large is held at the top", {{"dword", "99999999999"}}, 0, 2, "", INT32_MAX,
         Result()},
        {"dword too small is held at the bottom", {{"dword", "-99999999999999999999"}}, 0, 2, "",
         INT32_MIN, Result()},
        {"target_path", {{"target_path", "{Product}\\Bin"}}, 0, 3, "Game\\Bin", 0, Result()},
        {"target_alias", {{"target_alias", "Data\\"}}, 0, 4, "Data\\", 0, Result()},
        {"the last value attribute decides the type", {{"string", "a"}, {"target_path", "b"}}, 0, 3,
         "b", 0, Result()},
        {"a number after an alias keeps the alias text", {{"target_alias", "c"}, {"dword", "5"}}, 0,
         2, "c", 5, Result()},
        {"an unknown attribute", {{"where", "user"}, {"colour", "red"}}, 1, 0, "", 0,
         Result(Result::ERROR, "Unrecognized attribute \"colour\". (AttributeParser::Parse)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        const auto operation = Make<CreateRegistryKey>(c.attributes, &result);
        ASSERT_NE(operation, nullptr); // handed out even with an error
        EXPECT_EQ(result, c.result);
        // The state is compared for failing rows too, because attributes read before the bad one
        // stay in force: "where" followed by "colour" reports an error and still leaves flags 1.
        EXPECT_EQ(operation->GetRegistryFlags(), c.flags);
        EXPECT_EQ(operation->GetValueType(), c.type);
        EXPECT_EQ(operation->GetData(), c.data);
        EXPECT_EQ(operation->GetNumber(), c.number);
    }
    // The table does not look at the key and value names, so they get a run of their own. With
    // Product set to Game, "{Product}Path" becomes "GamePath".
    Result result;
    const auto named = Make<CreateRegistryKey>({{"key_name", "{Product}\\Sub"}, {"value_name", "{Product}Path"}}, &result);
    EXPECT_EQ(named->GetKeyName(), "Game\\Sub");
    EXPECT_EQ(named->GetValueName(), "GamePath");
}

// The removal takes key, value and flags, the names used in the queued uninstall lines, not the
// key_name, value_name and where of the creating operation. All three go through symbol
// substitution, so "{Flags}" reads as 4.
TEST_F(RegistryOperations, RemoveRegistryKeyReadsItsAttributes)
{
    ::Symbols.Set("Key", "Game");
    ::Symbols.Set("Flags", "4");
    struct Case {
        const char* name;
        Attributes attributes;
        uint32_t flags;
        bool optional;
    };
    // The flags text is read as a signed number and its bits are then kept unsigned. That is why
    // "-1" gives 0xFFFFFFFF while a number that is too large stops at 0x7FFFFFFF, the signed
    // maximum. The optional attribute is read as a number too: "yes" has no digits, counts as 0
    // and leaves it off.
    const Case cases[] = {
        {"substituted", {{"key", "{Key}\\Sub"}, {"value", "V"}, {"flags", "{Flags}"}}, 4, false},
        {"flags like atoi", {{"flags", " 6 and more"}}, 6, false},
        {"negative flags keep their bits", {{"flags", "-1"}}, 0xFFFFFFFFu, false},
        {"flags too large are held at the top", {{"flags", "99999999999"}}, 0x7FFFFFFFu, false},
        {"optional", {{"optional", "1"}}, 0, true},
        {"optional 0", {{"optional", "0"}}, 0, false},
        {"optional without digits", {{"optional", "yes"}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        const auto operation = Make<RemoveRegistryKey>(c.attributes, &result);
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(result, Result());
        EXPECT_EQ(operation->GetRegistryFlags(), c.flags);
        EXPECT_EQ(operation->IsOptional(), c.optional);
    }
    Result result;
    const auto named = Make<RemoveRegistryKey>(cases[0].attributes, &result);
    EXPECT_EQ(named->GetKeyName(), "Game\\Sub");
    EXPECT_EQ(named->GetValueName(), "V");
    // The operation is dropped at once; what matters is that "where", valid for the creating
    // operation, is refused here.
    Make<RemoveRegistryKey>({{"where", "user"}}, &result);
    EXPECT_EQ(result, Result(Result::ERROR, "Unrecognized attribute \"where\". (AttributeParser::Parse)"));
}

// --- checks ----------------------------------------------------------------------------------------

TEST_F(RegistryOperations, ValidationNamesTheFirstMissingPartAndQueuesNothingThen)
{
    // The smallest set that passes: a root, both names and one value attribute, which also sets
    // the type.
    const Attributes complete = {
        {"where", "user"}, {"key_name", "K"}, {"value_name", "V"}, {"string", "s"}};
    struct Case {
        const char* name;
        Attributes attributes;
        std::string message;
    };
    // With nothing set, the flags are the part reported. Each of the other rows leaves out a
    // single part, so its message can come from that check alone.
    const Case creates[] = {
        {"nothing", {}, "Registry key flags left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"no type even with every name",
         {{"where", "user"}, {"key_name", "K"}, {"value_name", "V"}},
         "Registry key type left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"no key name", {{"where", "user"}, {"value_name", "V"}, {"dword", "1"}},
         "Registry key name left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"no value name", {{"where", "machine"}, {"key_name", "K"}, {"target_path", "x"}},
         "Registry value name left unspecified. Call us. (CreateRegistryKey::Validate)"},
    };
    for (const Case& c : creates) {
        SCOPED_TRACE(c.name);
        Result result;
        const auto operation = Make<CreateRegistryKey>(c.attributes, &result);
        EXPECT_EQ(operation->Validate(), Result(Result::ERROR, c.message));
        // Validate is also the step that queues the uninstall line, so a failed check has to leave
        // the queue untouched. Otherwise the uninstaller would be told to remove a value that was
        // never described completely.
        EXPECT_TRUE(::InstallerState.m_uninstallLines.empty());
    }
    Result result;
    // One successful check queues exactly one line, whose flags="1" comes from where="user".
    // Validating the same operation in a further pass would therefore matter to the queue.
    EXPECT_EQ(Make<CreateRegistryKey>(complete, &result)->Validate(), Result());
    EXPECT_EQ(::InstallerState.m_uninstallLines,
              std::vector<std::string>{"<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />"});

    const Case removes[] = {
        {"nothing", {}, "Registry key flags left unspecified. Call us. (RemoveRegistryKey::Validate)"},
        {"no key", {{"flags", "1"}, {"value", "V"}},
         "Registry key name left unspecified. Call us. (RemoveRegistryKey::Validate)"},
        {"no value", {{"flags", "1"}, {"key", "K"}},
         "Registry value name left unspecified. Call us. (RemoveRegistryKey::Validate)"},
    };
    for (const Case& c : removes) {
        SCOPED_TRACE(c.name);
        // The operation is a temporary that lives until the end of this statement, long enough for
        // Validate to run and its result to be compared.
        EXPECT_EQ(Make<RemoveRegistryKey>(c.attributes, &result)->Validate(),
                  Result(Result::ERROR, c.message));
    }
    EXPECT_EQ(Make<RemoveRegistryKey>({{"flags", "1"}, {"key", "K"}, {"value", "V"}}, &result)->Validate(),
              Result());
}

// --- scripts through the parser and the passes -------------------------------------------------------

// A game folder with a bundle and a data folder, and its target path in the
// installer's notation.
struct GameFolder {
    // The three members build on each other in declaration order: the folder has to exist before
    // games takes its path, and target is made from games. Reordering them would read members that
    // are not constructed yet.
    TempFolder folder{"tarvolin-registry-game-"};
    std::string games = folder.Path("Games");
    // Backslashes with one at the end, so "/tmp/x/Games" becomes "\\tmp\\x\\Games\\" and relative
    // names from a script can follow directly.
    std::string target = SlashesToBackslashes(games) + "\\";

    GameFolder()
    {
        // Both folders must really exist, since an alias is made only for an existing item and
        // fs::canonical throws on a missing path.
        fs::create_directories(games + "/Game.app/Contents");
        fs::create_directories(games + "/Data");
    }
};

// Five values that use each value type and each root at least once. The entities decode to the
// name Name & "Title", and two different keys, GoldenGame and GoldenGame\\Settings, share one
// preference file.
const char* const k_installScript =
    "<registry_key where='user' key_name='GoldenGame' value_name='Name &amp; &quot;Title&quot;'"
    " string='The Game &amp; more'/>"
    "<registry_key where='user' key_name='GoldenGame\\Settings' value_name='Level' dword='-1'/>"
    "<registry_key where='machine' key_name='GoldenGame' value_name='InstallPath'"
    " target_path='Game.app'/>"
    "<registry_key where='machine' key_name='GoldenGame' value_name='Data' target_alias='Data\\'/>"
    "<registry_key where='cindermark' key_name='GoldenShared' value_name='Build' dword='1234'/>";

TEST_F(RegistryOperations, AScriptLeavesItsValuesInThePreferenceFilesAndTheirRemovalTakesThemAway)
{
    GameFolder game;
    // The file is chosen by the first part of the key and by the root flag, so the same key under
    // user and machine gives two separate files.
    const std::string userFile = PreferenceFile("GoldenGame", 1);
    const std::string machineFile = PreferenceFile("GoldenGame", 4);
    const std::string sharedFile = PreferenceFile("GoldenShared", 2);

    FileOperationList list;
    ASSERT_EQ(Parse(k_installScript, &list, game.target), Result());
    // The script holds five elements and the list six operations, so Parse brings in one of its
    // own. The removal list further down counts 7 for six elements in the same way.
    ASSERT_EQ(list.GetCount(), 6u);
    ResultList errors;
    // Nothing is written before the postflight pass.
    ASSERT_TRUE(list.Validate(errors) && list.CalculateDiskSpaceAndInstallDuration(errors) &&
                list.ConflictCheck(errors) && list.Preflight(errors) && list.Execute(errors));
    // Each of the five values counts as 256 bytes; the sixth operation adds nothing.
    EXPECT_EQ(list.GetTotalBytes(), 5u * 256u);
    EXPECT_EQ(LoadString("GoldenGame", "Name & \"Title\"", 1), "<missing>");
    ASSERT_TRUE(list.Postflight(errors));
    EXPECT_TRUE(errors.empty());
    // The values live in memory until the application's shutdown saves them.
    EXPECT_FALSE(fs::exists(userFile));
    // The preference file does not exist yet, so this answer can come only from memory.
    EXPECT_EQ(LoadString("GoldenGame", "Name & \"Title\"", 1), "The Game & more");
    // The file comparisons below depend on this save; without it the files would not be there.
    TRegSaveChanges();

    const std::string games = game.games;
    // The alias is stored as the resolved path, which differs from games if the temporary folder
    // lies behind a link. The target_path value keeps the path as composed, so it is compared with
    // games as it stands.
    const std::string data = fs::canonical(games + "/Data").string();
    // Each value takes two lines: a type mark with root, key and name, then the data. The mark is
    // $ for text, # for a number and @ for an alias.
    EXPECT_EQ(ReadFile(userFile), "$Current User\\GoldenGame\\Name & \"Title\"\nThe Game & more\n"
                                  "#Current User\\GoldenGame\\Settings\\Level\n-1\n");
    // Data stands before InstallPath although the script writes them the other way round, so file
    // order is not script order.
    EXPECT_EQ(ReadFile(machineFile), "@Local Machine\\GoldenGame\\Data\n" + data + "\n"
                                     "$Local Machine\\GoldenGame\\InstallPath\n" + games + "/Game.app\n");
    EXPECT_EQ(ReadFile(sharedFile), "#Cindermark\\GoldenShared\\Build\n1234\n");

    // Later runs find the install: the alias resolves to the folder, and an
    // install path that names a bundle gives the folder holding it.
    EXPECT_EQ(ReadRegistryPath("GoldenGame\\Data", 4), SlashesToBackslashes(data) + "\\");
    EXPECT_EQ(ReadRegistryPath("GoldenGame", "InstallPath", 4), SlashesToBackslashes(games) + "\\");

    // One removal line per value, in script order, well-formed however the
    // names are spelled.
    const std::vector<std::string> lines = ::InstallerState.m_uninstallLines;
    // A line carries only what a removal needs: key, value name and root flag. The type and the
    // data are left out.
    const std::vector<std::string> expectedLines = {
        "<remove_registry_key key=\"GoldenGame\" value=\"Name &amp; &quot;Title&quot;\" flags=\"1\" />",
        "<remove_registry_key key=\"GoldenGame\\Settings\" value=\"Level\" flags=\"1\" />",
        "<remove_registry_key key=\"GoldenGame\" value=\"InstallPath\" flags=\"4\" />",
        "<remove_registry_key key=\"GoldenGame\" value=\"Data\" flags=\"4\" />",
        "<remove_registry_key key=\"GoldenShared\" value=\"Build\" flags=\"2\" />",
    };
    EXPECT_EQ(lines, expectedLines);
    // The lines are wrapped first because an XML document may have just one root element. An empty
    // complaint means xmllint accepted the text.
    EXPECT_EQ(XmllintComplaint(WrapUninstallLines(lines)), "");

    // The next run: values that only the files hold now (the save emptied
    // the cache), one more that another writer put into a file, and one
    // that must stay.
    WriteFile(userFile, ReadFile(userFile) + "#Current User\\GoldenGame\\Planted\n9\n"
                                             "$Current User\\GoldenGame\\Kept\nstays\n");
    ::InstallerState.Reset();
    FileOperationList removal;
    std::string body;
    // The lines were copied out of InstallerState before the Reset, which is why they can still be
    // joined into a script here.
    for (const std::string& line : lines)
        body += line;
    // Planted was not written by the install and has no queued line, so it needs a removal of its
    // own. Kept gets none, which is what makes it stay.
    body += "<remove_registry_key key='GoldenGame' value='Planted' flags='1'/>";
    ASSERT_EQ(Parse(body, &removal, game.target), Result());
    ASSERT_EQ(removal.GetCount(), 7u);
    errors.clear();
    ASSERT_TRUE(RunAllPasses(removal, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(::InstallerState.m_uninstallLines.empty()); // removals queue nothing
    // Removals reach the files only with a save, just as the written values did.
    TRegSaveChanges();

    // The planted value is gone and its neighbour in the same file is kept, so a removal rewrites
    // the file and does not drop it whole.
    EXPECT_EQ(ReadFile(userFile), "$Current User\\GoldenGame\\Kept\nstays\n");
    // A file that loses its last value disappears instead of staying behind empty.
    EXPECT_FALSE(fs::exists(machineFile));
    EXPECT_FALSE(fs::exists(sharedFile));
    // The load needs somewhere to put a number, but only its true or false answer is of interest
    // here.
    uint32_t number = 0;
    EXPECT_FALSE(TRegLoadValue("GoldenGame\\Settings", "Level", 1, &number));
    EXPECT_FALSE(TRegLoadValue("GoldenGame", "Planted", 1, &number));
    EXPECT_EQ(LoadString("GoldenGame", "Name & \"Title\"", 1), "<missing>");
    EXPECT_EQ(ReadRegistryPath("GoldenGame\\Data", 4), "");
    EXPECT_EQ(LoadString("GoldenGame", "Kept", 1), "stays");

    // Kept survived on purpose, so it is deleted by hand and saved; otherwise the user file would
    // stay in the registry home after this test.
    TRegDeleteValue("GoldenGame", "Kept", 1);
    TRegSaveChanges();
}

TEST_F(RegistryOperations, UninstallLinesAreWholeAndWellFormedWhateverTheNamesHold)
{
    // 3005 characters, enough to show a line cut short by a buffer of modest size.
    const std::string longKey = "Long\\" + std::string(3000, 'k');
    struct Case {
        std::string key;
        std::string value;
        uint32_t flags;
        std::string line;
    };
    // Apostrophes may stay as they are because the attributes stand in double quotes. Tab and
    // newline become &#9; and &#10; because an XML parser turns the raw characters inside an
    // attribute into spaces, and the name read back would no longer match the stored value.
    const Case cases[] = {
        {"Odd & \"Key\" <x> 'q'", "V&\"", 1,
         "<remove_registry_key key=\"Odd &amp; &quot;Key&quot; &lt;x&gt; 'q'\" value=\"V&amp;&quot;\" "
         "flags=\"1\" />"},
        {"Tab\there", "Line\nend", 4,
         "<remove_registry_key key=\"Tab&#9;here\" value=\"Line&#10;end\" flags=\"4\" />"},
        {longKey, "V", 2, "<remove_registry_key key=\"" + longKey + "\" value=\"V\" flags=\"2\" />"},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(CreateRegistryKey::MakeUninstallLine(c.key, c.value, c.flags));
        EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(XmllintComplaint(WrapUninstallLines(lines)), "");
    // A broken line would be seen.
    EXPECT_NE(XmllintComplaint(WrapUninstallLines({"<remove_registry_key key=\"a\"b\" />"})), "");

    // Read back by the parser, each line names the value as it was given.
    for (const Case& c : cases) {
        // ParseScript takes the text without adding an operation, so one line gives a count of 1;
        // the enclosing element has to be supplied here.
        FileOperationList list;
        ASSERT_EQ(ParseScript("<then>" + CreateRegistryKey::MakeUninstallLine(c.key, c.value, c.flags) +
                                  "</then>",
                              &list),
                  Result());
        ASSERT_EQ(list.GetCount(), 1u);
        // The cast gives null for any other kind of operation, so the check after it has to come
        // before the getters are used.
        const auto* removal = dynamic_cast<const RemoveRegistryKey*>(list[0]);
        ASSERT_NE(removal, nullptr);
        EXPECT_EQ(removal->GetKeyName(), c.key);
        EXPECT_EQ(removal->GetValueName(), c.value);
        EXPECT_EQ(removal->GetRegistryFlags(), c.flags);
    }
}

// --- alias values ---------------------------------------------------------------------------------------

TEST_F(RegistryOperations, AnAliasIsMadeOnlyOfSomethingThatIsThere)
{
    GameFolder game;
    // Link leads to Data, so the test can tell whether an alias stores the link's own path or the
    // place it points to.
    fs::create_directory_symlink(game.games + "/Data", game.games + "/Link");
    FileOperationList list;
    ASSERT_EQ(Parse("<registry_key where='machine' key_name='AliasGame' value_name='InstallPath'"
                    " target_alias='Game.app\\'/>"
                    "<registry_key where='machine' key_name='AliasGame' value_name='Linked'"
                    " target_alias='Link'/>"
                    "<registry_key where='machine' key_name='AliasGame' value_name='Missing'"
                    " target_alias='Gone'/>"
                    "<registry_key where='machine' key_name='AliasGame' value_name='After' string='x'/>",
                    &list, game.target),
              Result());
    ResultList errors;
    ASSERT_TRUE(RunAllPasses(list, errors)); // a warning does not stop the pass
    ASSERT_EQ(errors.size(), 1u);
    // The message names the value as key | value. The part after the slash tells a failed alias
    // apart from a plain write that was refused, whose message ends at Postflight.
    EXPECT_EQ(errors[0], Result(Result::WARNING,
                                "Could not write AliasGame | Missing. "
                                "(CreateRegistryKey::Postflight/InstallerMakeAliasRecord)"));
    EXPECT_EQ(ReadRegistryPath("AliasGame", "Missing", 4), "");
    // The bundle's alias reads back as the folder holding it.
    EXPECT_EQ(ReadRegistryPath("AliasGame", "InstallPath", 4),
              SlashesToBackslashes(fs::canonical(game.games).string()) + "\\");
    // TRegLoadAliasPath gives the stored path itself, here the bundle, while ReadRegistryPath
    // above turns the same value into the folder around it.
    char path[1024];
    ASSERT_TRUE(TRegLoadAliasPath("AliasGame", "InstallPath", 4, path, sizeof path));
    EXPECT_EQ(std::string(path), fs::canonical(game.games + "/Game.app").string());
    EXPECT_EQ(LoadString("AliasGame", "After", 4), "x");
    // An alias names what a link leads to.
    ASSERT_TRUE(TRegLoadAliasPath("AliasGame", "Linked", 4, path, sizeof path));
    EXPECT_EQ(std::string(path), fs::canonical(game.games + "/Data").string());
    // The alias line is queued like every other.
    EXPECT_EQ(::InstallerState.m_uninstallLines.size(), 4u);
    // Missing was never written, so it is not deleted here. Its uninstall line still counts among
    // the four, because lines are queued by Validate, before postflight finds that the target is
    // not there.
    for (const char* value : {"InstallPath", "Linked", "After"})
        TRegDeleteValue("AliasGame", value, 4);
    TRegSaveChanges();
}

// --- failures -------------------------------------------------------------------------------------------

TEST_F(RegistryOperations, NamesTheEmulationRefusesAreWarningsAndNothingIsWrittenOutsideTheRoots)
{
    // Saving first puts pending changes on disk, so that the list taken next differs later only by
    // what this test causes.
    TRegSaveChanges();
    const std::vector<std::string> before = FilesBelowRegistryHome();
    ::Symbols.Set("Control", "Bad\x01Key");
    // The control character comes in through a symbol because XML 1.0 does not allow character 1
    // in a document, not even as a reference. The other names hold a slash or two dots in a row;
    // Some..Thing shows that the dots are refused even in the middle of a name.
    FileOperationList list;
    ASSERT_EQ(Parse("<registry_key where='user' key_name='../Escape' value_name='V' string='x'/>"
                    "<registry_key where='machine' key_name='a/b\\c' value_name='V' dword='1'/>"
                    "<registry_key where='cindermark' key_name='..\\x' value_name='V' dword='1'/>"
                    "<registry_key where='user' key_name='Some..Thing' value_name='V' target_path='t'/>"
                    "<registry_key where='user' key_name='{Control}' value_name='V' string='x'/>"
                    "<registry_key where='user' key_name='Fine' value_name='{Control}' string='x'/>"
                    "<remove_registry_key key='../Escape' value='V' flags='1'/>"
                    "<remove_registry_key key='../Escape' value='V' flags='1' optional='1'/>",
                    &list, "\\tmp\\"),
              Result());
    ResultList errors;
    ASSERT_TRUE(RunAllPasses(list, errors));
    // Eight elements give seven warnings, in script order: the last removal is optional and stays
    // silent about the refused name. The names appear after substitution, so the raw control
    // character is part of the message.
    const ResultList expected = {
        Result(Result::WARNING, "Could not write ../Escape | V. (CreateRegistryKey::Postflight)"),
        Result(Result::WARNING, "Could not write a/b\\c | V. (CreateRegistryKey::Postflight)"),
        Result(Result::WARNING, "Could not write ..\\x | V. (CreateRegistryKey::Postflight)"),
        Result(Result::WARNING, "Could not write Some..Thing | V. (CreateRegistryKey::Postflight)"),
        Result(Result::WARNING, "Could not write Bad\x01Key | V. (CreateRegistryKey::Postflight)"),
        Result(Result::WARNING, "Could not write Fine | Bad\x01Key. (CreateRegistryKey::Postflight)"),
        Result(Result::WARNING, "Could not remove ../Escape | V."),
    };
    EXPECT_EQ(errors, expected);
    // Without this save, a name wrongly accepted into memory would not show up in the file list
    // compared next.
    TRegSaveChanges();
    EXPECT_EQ(FilesBelowRegistryHome(), before);
    EXPECT_FALSE(fs::exists(RegistryHome::Folder() + "/Escape.prefs"));
}

TEST_F(RegistryOperations, TheFlagsOfARemovalChooseTheRoot)
{
    // The same key and value name exist under all three roots at once, so a removal from the wrong
    // root would be noticed.
    const char* const key = "RootChoice";
    const uint32_t roots[] = {1, 2, 4};
    struct Case {
        const char* flags;
        uint32_t root; // the root that loses its value
    };
    // The rows fit a fixed order of tests: bit 2 first, then bit 4, and user when neither is set.
    // So 3 and 6 both choose 2, 5 (4 + 1) chooses 4, -1 has all bits set and chooses 2, and 8 has
    // none of the three bits and falls to 1.
    const Case cases[] = {{"1", 1}, {"8", 1}, {"2", 2}, {"3", 2}, {"6", 2}, {"-1", 2}, {"4", 4}, {"5", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        for (uint32_t root : roots)
            ASSERT_TRUE(TRegSaveValue(key, "V", root, root));
        // After the save the values are held by the files alone, so the removal has to work on
        // stored values and not just on memory.
        TRegSaveChanges();
        FileOperationList list;
        ASSERT_EQ(Parse(std::string("<remove_registry_key key='RootChoice' value='V' flags='") + c.flags +
                            "'/><remove_registry_key key='RootChoice' value='NeverThere' flags='1'/>",
                        &list),
                  Result());
        ResultList errors;
        ASSERT_TRUE(RunAllPasses(list, errors));
        EXPECT_TRUE(errors.empty()); // a value that is not there is no failure
        TRegSaveChanges();
        for (uint32_t root : roots) {
            uint32_t value = 0;
            // Loading must succeed for the two roots left alone and fail for the chosen one. For
            // flags "6" that means true for 1 and 4, false for 2.
            EXPECT_EQ(TRegLoadValue(key, "V", root, &value), root != c.root) << "root " << root;
        }
        // Clears the two surviving values, and the save after it puts that on disk, so the next
        // row starts with nothing left over from this one.
        for (uint32_t root : roots)
            TRegDeleteValue(key, "V", root);
        TRegSaveChanges();
    }
}

} // namespace
