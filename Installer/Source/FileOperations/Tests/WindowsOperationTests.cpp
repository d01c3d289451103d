// The six operations that serve Windows features: their attributes and the
// tables they are substituted through, their checks, the uninstall line of
// the installed-programs entry, the game identifier taken while the script
// is read, the platform steps with what they are given, and that none of
// them changes anything on disk or in the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/FileOperations/CreateAddRemoveProgramsEntry.h"
#include "Installer/Source/FileOperations/GamesExplorerPlayTask.h"
#include "Installer/Source/FileOperations/GamesExplorerSupportTask.h"
#include "Installer/Source/FileOperations/RegisterInGamesExplorer.h"
#include "Installer/Source/FileOperations/UpdateAddRemoveProgramsVersion.h"
#include "Installer/Source/FileOperations/WindowsFirewallAddApp.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/FileOperations/Tests/WindowsFeatureTestSupport.h"

namespace {

using namespace WindowsFeatureTest;
using Tarvolin::Test::TempFolder;
namespace fs = std::filesystem;

// Feeds small XML scripts to the real parser and checks the operations that come out, first on
// their own and at the end through the passes. The product data and the symbols hold different
// values under the same names, so a substituted attribute shows which table it went through.
// ParseOne reuses one list for each element, so a pointer it returned should be used before the
// next call. Tests that need several operations together fill a list of their own.
class WindowsOperations : public WindowsFeatureFixture {
protected:
    void SetUp() override
    {
        // The base must run first: its reset clears both the symbols and the product data, and
        // would wipe the values set below if they came earlier.
        WindowsFeatureFixture::SetUp();
        // The same keys in both tables, so a test sees which one was used.
        ::InstallerProductData.Set("ProductName", "Game & \"Co\"");
        ::InstallerProductData.Set("TaskFile", "Game.app");
        ::Symbols.Set("ProductName", "from Symbols");
        ::Symbols.Set("TaskFile", "from Symbols");
        ::Symbols.Set("Bin", "Bin");
    }

    // Parses one element and hands out the operation it made.
    template <class T>
    const T* ParseOne(const std::string& element, Result* result)
    {
        // Operations of an earlier call would otherwise still be in the list and break the count
        // check below.
        m_list.Clear();
        *result = ParseScript("<then>" + element + "</then>", &m_list);
        // The root "then" makes no operation, so one element must leave exactly one entry. Another
        // count gives null, as does an operation of another type at the cast, and callers assert
        // on that before they use the pointer.
        if (m_list.GetCount() != 1)
            return nullptr;
        return dynamic_cast<const T*>(m_list[0]);
    }

    FileOperationList m_list;
};

// Every path, file and registry value below a folder and the registry's
// own folder, with the file contents.
std::vector<std::string> Snapshot(const std::string& folder)
{
    // The snapshot reads the registry from its files, so changes still held in memory have to be
    // written out first or they would go unnoticed.
    TRegSaveChanges();
    std::vector<std::string> entries;
    for (const std::string& root : {folder, RegistryHome::Folder()}) {
        // This form of the iterator throws when the root does not exist, so the folder passed in
        // must have been created beforehand.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            std::string line = entry.path().string();
            // A folder is recorded by its path alone and a file as path=contents, so a new empty
            // folder shows up as well as a rewritten file.
            if (entry.is_regular_file())
                line += "=" + Tarvolin::Test::ReadFile(entry.path().string());
            entries.push_back(line);
        }
    }
    // Directory iteration has no defined order; without sorting, two snapshots of the same state
    // could compare unequal.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// --- attributes -----------------------------------------------------------------------------

TEST_F(WindowsOperations, EachAttributeIsSubstitutedThroughItsTable)
{
    Result result;
    // One element uses both tables: product is looked up in the product data, while the two paths
    // go through the symbols. The same {ProductName} therefore gives Game & "Co" in product but
    // "from Symbols" in uninstaller_path.
    const auto* entry = ParseOne<CreateAddRemoveProgramsEntry>(
        "<add_remove_programs product='{ProductName}' icon_path='{Bin}\\Icon.icns'"
        " uninstaller_path='{ProductName}\\Uninstall'/>",
        &result);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(result, Result());
    EXPECT_EQ(entry->GetProduct(), "Game & \"Co\"");
    EXPECT_EQ(entry->GetIconPath(), "Bin\\Icon.icns");
    EXPECT_EQ(entry->GetUninstallerPath(), "from Symbols\\Uninstall");

    // Here product goes through the symbols, unlike the product of add_remove_programs above.
    const auto* update = ParseOne<UpdateAddRemoveProgramsVersion>(
        "<update_add_remove_programs_version product='{ProductName}' version='{Bin} 2'/>", &result);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->GetProduct(), "from Symbols");
    EXPECT_EQ(update->GetVersion(), "Bin 2");

    const auto* firewall = ParseOne<WindowsFirewallAddApp>(
        "<windows_firewall_add_app display_name='{ProductName}' executable='{Bin}\\game'/>", &result);
    ASSERT_NE(firewall, nullptr);
    EXPECT_EQ(firewall->GetDisplayName(), "from Symbols");
    EXPECT_EQ(firewall->GetExecutable(), "Bin\\game");

    const auto* registration = ParseOne<RegisterInGamesExplorer>(
        "<register_games_explorer guid='{Bin}-guid' executable='{Bin}\\game'/>", &result);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->GetExecutable(), "Bin\\game");
    // The guid is checked in the installer state, where it already stands after parsing alone; no
    // pass has run at this point.
    EXPECT_EQ(::InstallerState.m_installerGUID, "Bin-guid");

    // The task mixes the tables too: name and file come from the product data, args and
    // working_dir from the symbols, where {Bin} is defined, so '-{Bin}' becomes "-Bin".
    const auto* play = ParseOne<GamesExplorerPlayTask>(
        "<play_task name='{ProductName}' file='{TaskFile}' args='-{Bin}' working_dir='{Bin}\\'/>",
        &result);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->GetName(), "Game & \"Co\"");
    EXPECT_EQ(play->GetFile(), "Game.app");
    EXPECT_EQ(play->GetArguments(), "-Bin");
    EXPECT_EQ(play->GetWorkingFolder(), "Bin\\");

    const auto* support =
        ParseOne<GamesExplorerSupportTask>("<support_task name='{ProductName}' file='{TaskFile}'/>", &result);
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->GetName(), "Game & \"Co\"");
    EXPECT_EQ(support->GetFile(), "Game.app");
}

TEST_F(WindowsOperations, AllUsersIsTrueUnlessItReadsAsZero)
{
    ::Symbols.Set("Zero", "0");
    struct Case {
        // Text pasted straight after the element name, hence the leading space in the cases; the
        // empty string leaves the attribute out.
        const char* attribute;
        bool allUsers;
    };
    // The value is read as a leading number after substitution. ' 2x' reads as 2 and '-1' is not
    // zero, so both are true; 'no' has no digits and reads as 0, and '{Zero}' becomes "0" first,
    // so both are false. A missing attribute means true.
    const Case cases[] = {{"", true},          {" all_users='1'", true},   {" all_users='0'", false},
                          {" all_users=' 2x'", true}, {" all_users='no'", false}, {" all_users='{Zero}'", false},
                          {" all_users='-1'", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        Result result;
        const auto* play = ParseOne<GamesExplorerPlayTask>(std::string("<play_task") + c.attribute + "/>", &result);
        ASSERT_NE(play, nullptr);
        EXPECT_EQ(play->IsForAllUsers(), c.allUsers);
        const auto* support =
            ParseOne<GamesExplorerSupportTask>(std::string("<support_task") + c.attribute + "/>", &result);
        ASSERT_NE(support, nullptr);
        EXPECT_EQ(support->IsForAllUsers(), c.allUsers);
    }
}

TEST_F(WindowsOperations, AnUnknownAttributeIsAnErrorOfEveryMember)
{
    const char* const elements[] = {"add_remove_programs", "update_add_remove_programs_version",
                                    "windows_firewall_add_app", "register_games_explorer",
                                    "play_task", "support_task"};
    for (const char* element : elements) {
        SCOPED_TRACE(element);
        m_list.Clear();
        const Result result = ParseScript(std::string("<then><") + element + " shape='round'/></then>", &m_list);
        // The message names only the attribute and the parser, so it is the same text for each of
        // the six elements.
        EXPECT_EQ(result, Result(Result::ERROR, "Unrecognized attribute \"shape\". (AttributeParser::Parse)"));
        EXPECT_EQ(m_list.GetCount(), 1u); // the operation is made all the same
    }
    // The support task has no arguments of its own.
    m_list.Clear();
    EXPECT_EQ(ParseScript("<then><support_task args='x'/></then>", &m_list),
              Result(Result::ERROR, "Unrecognized attribute \"args\". (AttributeParser::Parse)"));
}

// --- checks ------------------------------------------------------------------------------------

TEST_F(WindowsOperations, ValidationNamesTheFirstMissingAttribute)
{
    struct Case {
        const char* element;
        Result result;
    };
    // With several attributes missing, the order of the checks decides the message: product, then
    // icon path, then uninstaller path; for the firewall, executable before display name. So
    // product='p' alone complains about the icon. "Call us." is the support text the fixture sets.
    // The last four elements pass with no attributes at all.
    const Case cases[] = {
        {"<add_remove_programs icon_path='i' uninstaller_path='u'/>",
         Result(Result::ERROR, "Product name left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)")},
        {"<add_remove_programs product='{Missing}' icon_path='i' uninstaller_path='u'/>", // empty in the product data
         Result(Result::ERROR, "Product name left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)")},
        {"<add_remove_programs product='p'/>",
         Result(Result::ERROR, "Path to icon file left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)")},
        {"<add_remove_programs product='p' icon_path='i'/>",
         Result(Result::ERROR, "Path to uninstaller left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)")},
        {"<windows_firewall_add_app/>",
         Result(Result::ERROR, "Executable left unspecified. Call us. (WindowsFirewallAddApp::Validate)")},
        {"<windows_firewall_add_app display_name='d'/>",
         Result(Result::ERROR, "Executable left unspecified. Call us. (WindowsFirewallAddApp::Validate)")},
        {"<windows_firewall_add_app executable='e'/>",
         Result(Result::ERROR, "Display name left unspecified. Call us. (WindowsFirewallAddApp::Validate)")},
        {"<windows_firewall_add_app executable='e' display_name='d'/>", Result()},
        {"<update_add_remove_programs_version/>", Result()},
        {"<register_games_explorer/>", Result()},
        {"<play_task/>", Result()},
        {"<support_task/>", Result()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        m_list.Clear();
        // Parsing has to succeed even for the incomplete elements; a missing attribute is reported
        // by Validate and not by the parser.
        ASSERT_EQ(ParseScript(std::string("<then>") + c.element + "</then>", &m_list), Result());
        ASSERT_EQ(m_list.GetCount(), 1u);
        EXPECT_EQ(m_list[0]->Validate(), c.result);
        // The queue is not reset between cases, so a line queued by one element would also fail
        // the cases after it.
        EXPECT_TRUE(::InstallerState.m_uninstallLines.empty());
    }
}

// --- the game identifier ---------------------------------------------------------------------------

TEST_F(WindowsOperations, TasksTakeTheIdentifierOfTheLastRegistrationReadBeforeThem)
{
    ::InstallerState.m_installerGUID = "held before";
    ::Symbols.Set("Guid", "1234-abcd");
    // Each task keeps the identifier that was current when its element was read. The first sees
    // the value set above, the next two share 1234-abcd, and the last gets "other", without the
    // later registration altering the earlier tasks.
    FileOperationList list;
    ASSERT_EQ(ParseScript("<then>"
                          "<play_task name='first'/>"
                          "<register_games_explorer guid='{Guid}' executable='game'/>"
                          "<support_task name='second'/>"
                          "<play_task name='third'/>"
                          "<register_games_explorer guid='other'/>"
                          "<support_task name='fourth'/>"
                          "</then>",
                          &list),
              Result());
    ASSERT_EQ(list.GetCount(), 6u);
    // The cast to a reference throws if the operation is not a task, so only the task positions 0,
    // 2, 3 and 5 may be asked; 1 and 4 are the registrations.
    const auto identifier = [&](size_t index) {
        return dynamic_cast<const GamesExplorerTask&>(*list[index]).GetGameIdentifier();
    };
    EXPECT_EQ(identifier(0), "held before");
    EXPECT_EQ(identifier(2), "1234-abcd");
    EXPECT_EQ(identifier(3), "1234-abcd");
    EXPECT_EQ(identifier(5), "other");
    EXPECT_EQ(::InstallerState.m_installerGUID, "other");
    // Running the passes changes none of it.
    ResultList errors;
    ASSERT_TRUE(RunAllPasses(list, errors));
    EXPECT_EQ(::InstallerState.m_installerGUID, "other");
}

// --- a script through every pass -----------------------------------------------------------------

TEST_F(WindowsOperations, AScriptQueuesOneLinePerEntryCallsThePlatformStepsAndChangesNothing)
{
    TempFolder folder("tarvolin-windows-ops-");
    // The trailing backslash matters because the expected paths further down are plain
    // concatenations, such as target + "Icon.icns".
    const std::string target = SlashesToBackslashes(folder.Path("Game")) + "\\";
    const std::string uninstall = SlashesToBackslashes(folder.Path("Uninstall")) + "\\";
    fs::create_directories(folder.Path("Game"));
    ::PageLocalization.Set("DisplayedInstallerVersion", "2.5 (build 7)");

    FileOperationList list;
    ASSERT_EQ(Parse("<add_remove_programs product='{ProductName}' icon_path='Icon.icns'"
                    " uninstaller_path='Uninstaller.app'/>"
                    "<update_add_remove_programs_version product='Game' version='2.5'/>"
                    "<windows_firewall_add_app display_name='Game' executable='Game.app'/>"
                    "<register_games_explorer guid='g-1' executable='Game.app'/>"
                    "<play_task name='Play' file='Game.app' args='-x' working_dir='.'/>"
                    "<support_task name='Help' file='Help.html'/>"
                    "<add_remove_programs product='Second &lt;Edition&gt;' icon_path='i' uninstaller_path='u'/>",
                    &list, target, uninstall),
              Result());
    // Seven elements plus the operation that Parse puts in front to set the paths.
    ASSERT_EQ(list.GetCount(), 8u);
    // Taken after parsing and before the first pass, so the later comparison covers what the
    // passes do.
    const std::vector<std::string> before = Snapshot(folder.Folder());

    // The passes are called one group at a time, in the order RunAllPasses uses, so that the
    // queue, the byte total and the recorded calls can be checked in between.
    ResultList errors;
    ASSERT_TRUE(list.Validate(errors) && list.CalculateDiskSpaceAndInstallDuration(errors));
    EXPECT_EQ(list.GetTotalBytes(), 2u * 1024u);
    // Product names are escaped again for the uninstall file: the parser turned &lt;Edition&gt;
    // into <Edition>, and the queued line must hold the entities once more. Both lines are there
    // before Execute has run, in script order.
    const std::vector<std::string> lines = {
        "<uninstall_add_remove_programs product=\"Game &amp; &quot;Co&quot;\" />",
        "<uninstall_add_remove_programs product=\"Second &lt;Edition&gt;\" />",
    };
    EXPECT_EQ(::InstallerState.m_uninstallLines, lines);
    // Needs xmllint on the machine; without it the helper returns a message instead of an empty
    // string and this check fails.
    EXPECT_EQ(XmllintComplaint(WrapUninstallLines(lines)), "");

    // The installed size is what the targets wrote by the postflight pass,
    // in 64 bits.
    ASSERT_TRUE(list.ConflictCheck(errors) && list.Preflight(errors) && list.Execute(errors));
    ::InstallerState.m_bytesWritten = 5ull << 30;
    // No entry has been requested up to here, so a size set after Execute can still reach the
    // calls. 5 << 30 is 5368709120, above the 32-bit limit of 4294967296; cut to 32 bits it would
    // arrive as 1073741824.
    EXPECT_TRUE(m_application.addRemoveEntries.empty());
    ASSERT_TRUE(list.Postflight(errors));
    EXPECT_TRUE(errors.empty());
    // The platform step gets the unescaped product name, the icon path below the target and the
    // uninstaller path below the uninstall folder. The version is the DisplayedInstallerVersion
    // text of the page localisation, not an attribute of the element.
    const std::vector<AddRemoveProgramsCall> entries = {
        {"Game & \"Co\"", target + "Icon.icns", uninstall + "Uninstaller.app", target, "2.5 (build 7)",
         5ull << 30},
        {"Second <Edition>", target + "i", uninstall + "u", target, "2.5 (build 7)", 5ull << 30},
    };
    EXPECT_EQ(m_application.addRemoveEntries, entries);
    EXPECT_EQ(m_application.versionUpdates, std::vector<std::string>{"Game|2.5"});

    // No file, folder or registry value was made or changed.
    EXPECT_EQ(Snapshot(folder.Folder()), before);
    EXPECT_FALSE(fs::exists(folder.Path("Uninstall")));

    // The built-in steps of this platform answer SUCCESS.
    SetInstallerApplication(nullptr);
    // The same list goes through the passes a second time, now without the recording application,
    // so errors must start empty for the check after it to speak for this run alone.
    errors.clear();
    EXPECT_TRUE(RunAllPasses(list, errors));
    EXPECT_TRUE(errors.empty());
    SetInstallerApplication(&m_application);
}

} // namespace
