// The engine flow's own decisions: the folder rule, the reset of a run, the
// refusal of a rule that cannot hold before the path sheet, the product
// title, the install log's unfinished copies, and the folders the move out
// of the original install folder accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Checks decisions the engine takes around an install run: which folder rule applies, when the
// path sheet may appear, what a reset clears, which title is shown, and which leftover files and
// folders are accepted for cleaning up. The Flow tests write to the global product data and
// conditions and then ask the global engine, so TearDown has to undo both before the base fixture
// ends. The Leftovers tests need no engine state and work on real files in a temporary folder.
class Flow : public EngineTest::EngineFixture {
protected:
    void TearDown() override
    {
        InstallerProductData.RevertToPermanent();
        ::Conditions.ClearTemporary();
        EngineTest::EngineFixture::TearDown();
    }
};

TEST_F(Flow, TheFolderRuleComesFromTheThreeValuesAndBothMustsAreAConfigurationError)
{
    // The columns combine to one number: existing alone gives 1, fresh alone 2, cant alone 3, and
    // cant with fresh 4. Cant with existing stays 3. When both musts are set they are dropped and
    // a problem is reported, so 0,1,1 gives 0 and 1,1,1 gives 3. Empty values count as 0.
    const struct {
        const char* cant;
        const char* existing;
        const char* fresh;
        int32_t rule;
        bool problem;
    } rows[] = {
        {"0", "0", "0", 0, false}, {"0", "1", "0", 1, false}, {"0", "0", "1", 2, false},
        {"1", "0", "0", 3, false}, {"1", "0", "1", 4, false}, {"1", "1", "0", 3, false},
        {"0", "1", "1", 0, true},  {"1", "1", "1", 3, true},  {"", "", "", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.cant) + row.existing + row.fresh);
        InstallerProductData.Set("CantInstallUnderOvnFolder", row.cant);
        InstallerProductData.Set("MustInstallInExistingFolder", row.existing);
        InstallerProductData.Set("MustInstallInNewFolder", row.fresh);
        // Starts with a text that no row expects, so the message check below passes only if
        // GetFolderRule has written to it.
        Result problem(Result::WARNING, "not set");
        EXPECT_EQ(::InstallerEngine.GetFolderRule(&problem), row.rule);
        EXPECT_EQ(problem.IsFailure(), row.problem);
        if (row.problem) {
            EXPECT_EQ(problem.GetMessage(), "MustInstallInExistingFolder and MustInstallInNewFolder cannot both be set.");
        }
        // The problem argument is optional, and leaving it out must not change the rule, even in
        // the rows with a conflict.
        EXPECT_EQ(::InstallerEngine.GetFolderRule(), row.rule);
    }
}

// An application that records whether the path sheet was asked for.
class PathSheetApplication : public EngineTest::RecordingApplication {
public:
    // The callback is not called, so no folder is ever chosen and the flow goes no further than
    // the request recorded here.
    void ShowPathSheet(const InstallerPathSheetRequest& request, InstallerPathSheetCallback /*callback*/) override
    {
        ++pathSheets;
        lastRequest = request;
    }
    int pathSheets = 0;
    InstallerPathSheetRequest lastRequest;
};

TEST_F(Flow, ARuleThatCannotHoldIsRefusedBeforeThePathSheet)
{
    PathSheetApplication application;
    InstallerApplication* previous = SetInstallerApplication(&application);
    InstallerProductData.Set("DisplayProductName", "Saga");
    InstallerProductData.Set("AppendToInstallLocation", "Saga Folder");

    InstallerProductData.Set("MustInstallInExistingFolder", "1");
    InstallerProductData.Set("MustInstallInNewFolder", "1");
    ::InstallerEngine.ChooseInstallLocation();
    // With both musts set the user gets a message sheet holding the error in place of the path
    // sheet.
    EXPECT_EQ(application.pathSheets, 0);
    ASSERT_EQ(application.sheets, 1);
    EXPECT_EQ(application.lastSheetResults.at(0).GetSeverity(), Result::ERROR);

    // Clearing one of the two musts removes the conflict. Only the existing-folder value is left,
    // which is rule 1 in the request below.
    InstallerProductData.Set("MustInstallInNewFolder", "0");
    ::InstallerEngine.ChooseInstallLocation();
    EXPECT_EQ(application.pathSheets, 1);
    EXPECT_EQ(application.lastRequest.folderRule, 1);
    EXPECT_EQ(application.lastRequest.productName, "Saga");
    EXPECT_EQ(application.lastRequest.append, "Saga Folder");
    // The global setting must not go on pointing at the local application once this test returns.
    SetInstallerApplication(previous);
}

TEST_F(Flow, AResetEmptiesTheRunAndSetsTheConditionsUpToTheFirstEmptyField)
{
    ::InstallerEngine.Cancel();
    ::InstallerEngine.SetSuccess(true);
    ::Conditions.SetTemporary("LeftOver", true);
    ::InstallerEngine.Reset("Alpha,Beta,,Gamma");
    // Cancel, success and the LeftOver condition were all set before the reset, so these checks
    // show that Reset clears them before it applies its own list.
    EXPECT_FALSE(::InstallerEngine.IsCanceled());
    EXPECT_FALSE(::InstallerEngine.GetSuccess());
    EXPECT_FALSE(::Conditions.IsSet("LeftOver"));
    EXPECT_TRUE(::Conditions.IsSet("Alpha"));
    EXPECT_TRUE(::Conditions.IsSet("Beta"));
    // The list is split at commas and reading ends at the empty field after Beta, so Gamma is
    // never reached.
    EXPECT_FALSE(::Conditions.IsSet("Gamma"));
}

TEST_F(Flow, TheProductTitleIsTheOverrideWhenThereIsOne)
{
    InstallerProductData.Set("DisplayProductName", "Saga");
    // Without an override the display name is the title.
    EXPECT_EQ(GetProductTitle(), "Saga");
    InstallerProductData.Set("OverrideTitle", "Saga Deluxe");
    EXPECT_EQ(GetProductTitle(), "Saga Deluxe");
}

// --- leftovers -------------------------------------------------------------------------------

class Leftovers : public ::testing::Test {
protected:
    std::string P(const std::string& relative) const { return m_folder.Path(relative); }
    void File(const std::string& relative, const std::string& text = "x")
    {
        fs::create_directories(fs::path(P(relative)).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(P(relative), text));
    }
    bool Exists(const std::string& relative) const
    {
        struct stat info;
        // lstat looks at the entry itself, so a symbolic link counts as existing without its
        // target being followed.
        return lstat(P(relative).c_str(), &info) == 0;
    }
    Tarvolin::Test::TempFolder m_folder{"tarvolin-leftovers-"};
};

TEST_F(Leftovers, OnlyTheLogsOwnUnfinishedCopiesGo)
{
    File("game/Saga Log.html", "log");
    // The one name that qualifies: the log's full name, a dot, eight upper-case hexadecimal digits
    // and .new.
    File("game/Saga Log.html.7DEEB4A7.new", "cut short");
    File("game/Saga Log.html.7deeb4a7.new");  // not the writer's digits
    File("game/Saga Log.html.7DEEB4A.new");   // seven digits
    File("game/Other.html.7DEEB4A7.new");     // another file's
    // This folder and the link after it have matching names but are not regular files, so both
    // must stay.
    fs::create_directories(P("game/Saga Log.html.0000000A.new"));
    fs::create_symlink(P("game/Saga Log.html"), P("game/Saga Log.html.0000000B.new"));
    RemoveStaleInstallLogCopies(SlashesToBackslashes(P("game/Saga Log.html")));
    EXPECT_FALSE(Exists("game/Saga Log.html.7DEEB4A7.new"));
    // The log itself must be untouched, also by way of the link that points to it.
    EXPECT_EQ(Tarvolin::Test::ReadFile(P("game/Saga Log.html")), "log");
    for (const char* kept : {"game/Saga Log.html.7deeb4a7.new", "game/Saga Log.html.7DEEB4A.new",
                             "game/Other.html.7DEEB4A7.new", "game/Saga Log.html.0000000A.new",
                             "game/Saga Log.html.0000000B.new"})
        EXPECT_TRUE(Exists(kept)) << kept;
    // An empty or relative path names no folder to search; the calls just have to return.
    RemoveStaleInstallLogCopies("");
    RemoveStaleInstallLogCopies("relative.html");
}

TEST_F(Leftovers, OnlyAnAbsoluteFolderThatIsNoLinkIsUsable)
{
    File("game/a.temp");
    fs::create_directory_symlink(P("game"), P("link"));
    EXPECT_TRUE(IsUsableLeftoverFolder(P("game")));
    // Backslashes and a trailing separator are accepted as another spelling of the same folder.
    EXPECT_TRUE(IsUsableLeftoverFolder(SlashesToBackslashes(P("game")) + "\\"));
    EXPECT_FALSE(IsUsableLeftoverFolder(P("link")));
    // This path leads back to the usable folder, yet the parent step in it is enough for a
    // refusal.
    EXPECT_FALSE(IsUsableLeftoverFolder(P("game") + "/../game"));
    EXPECT_FALSE(IsUsableLeftoverFolder(P("missing")));
    EXPECT_FALSE(IsUsableLeftoverFolder(P("game/a.temp")));
    EXPECT_FALSE(IsUsableLeftoverFolder("game"));
    EXPECT_FALSE(IsUsableLeftoverFolder(""));
}

} // namespace
