// The "base", "source" and "target" elements through the real parser and
// pass loop: the locations and this platform's folder getters, the passes in
// which each path is set, the attribute rules, and nested elements of one
// kind refused by their opening operation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Installer/Source/FileOperations/OpenSourceOrTargetPath.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"

namespace {

using namespace OperationTest;
using EngineTest::k_calculate;
using EngineTest::k_conflict;
using EngineTest::k_execute;
using EngineTest::k_passCount;
using EngineTest::k_postflight;
using EngineTest::k_preflight;
using EngineTest::k_preload;
using EngineTest::k_validate;

using Tarvolin::Test::ScopedEnvironment;

// These tests load short scripts, run single passes over them and compare what the probes noted. A
// probe notes the text made here, the base, source and target paths held by the engine state, at
// its own place in the script. A probe inside an element therefore shows the path the element set,
// and one after it shows that the path was taken back. The fixture points HOME and the XDG
// variables into its private folder and gives the install and uninstall paths fixed values, so
// that expected paths can be written out in full.
std::string Slots()
{
    return "b=" + ::InstallerState.GetString(InstallerState::k_basePath) +
           " s=" + ::InstallerState.GetString(InstallerState::k_sourcePath) +
           " t=" + ::InstallerState.GetString(InstallerState::k_targetPath);
}

class PathOperationTest : public OperationFixture {
protected:
    void SetUp() override
    {
        // Has to come first: the base SetUp resets the "log" factory and the snapshot, which would
        // undo UseProbes below.
        OperationFixture::SetUp();
        // A home of the test's own, with a desktop and a data folder.
        m_home = m_folder.Path("home");
        // Nothing has made m_home yet, so this call has to create the home as well as the desktop
        // in it.
        ASSERT_TRUE(Tarvolin::File::CreateDirectory((m_home + "/Desktop").c_str(), true));
        m_environment.Set("HOME", m_home);
        m_environment.Set("XDG_CONFIG_HOME", m_home + "/.config");
        // Only named, not created: TheDocumentsFolderIsTheDataFolder checks that asking for the
        // folder makes it.
        m_environment.Set("XDG_DATA_HOME", m_home + "/data");
        ::InstallerState.AssignString(InstallerState::k_installPath, "I:\\Games\\Saga\\");
        ::InstallerState.AssignString(InstallerState::k_uninstallPath, "U:\\Uninstall\\");
        // Becomes part of the error for a missing location, which AttributeRules compares as a
        // whole.
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
        UseProbes(Slots);
    }

    // The form in which the folder getters answer: backslashes and one at the end, so
    // "/a/home/Desktop" is expected as "\a\home\Desktop\".
    std::string Folder(const std::string& slashPath) const
    {
        return SlashesToBackslashes(slashPath) + "\\";
    }

    ScopedEnvironment m_environment;
    std::string m_home;
};

TEST_F(PathOperationTest, EachLocationSetsItsFolderForSourceAndTarget)
{
    const std::string install = "I:\\Games\\Saga\\";
    struct Row {
        const char* keyword;
        std::string path;
    };
    // Only "uninstall", "desktop" and "my_documents_user" have a folder of their own here. "root"
    // is the empty path, and the start menu and application data keywords all give the install
    // path.
    const Row rows[] = {
        {"root", ""},
        {"user", install},
        {"uninstall", "U:\\Uninstall\\"},
        {"desktop", Folder(m_home + "/Desktop")},
        {"start_menu", install},
        {"start_menu_user", install},
        {"my_documents_user", Folder(m_home + "/data")},
        {"appdata_user", install},
        {"appdata_common", install},
    };
    for (const Row& row : rows) {
        for (const char* element : {"source", "target"}) {
            SCOPED_TRACE(std::string(element) + " " + row.keyword);
            ASSERT_EQ(Load(std::string("<") + element + " location='" + row.keyword +
                           "'><log message='in'/></" + element + "><log message='after'/>"),
                      Result());
            ProbeNotes().clear();
            EXPECT_TRUE(Run(k_validate));
            EXPECT_TRUE(Run(k_execute));
            const std::string set = std::string(element) == "source" ? "b= s=" + row.path + " t="
                                                                    : "b= s= t=" + row.path;
            EXPECT_EQ(NotesOf(k_validate), (std::vector<std::string>{"in " + set, "after b= s= t="}));
            EXPECT_EQ(NotesOf(k_execute), (std::vector<std::string>{"in " + set, "after b= s= t="}));
        }
    }
}

TEST_F(PathOperationTest, FolderGettersAreAskedEachTimeThePathIsSet)
{
    ASSERT_EQ(Load("<target location='appdata_common'><log message='in'/></target>"), Result());
    EXPECT_TRUE(Run(k_validate));
    ::InstallerState.AssignString(InstallerState::k_installPath, "/chosen/later/");
    // The script is not loaded again, so the same operation object has to give the new install
    // path; a path remembered from validation would show up here as the old one.
    EXPECT_TRUE(Run(k_execute));
    EXPECT_EQ(NotesOf(k_validate), std::vector<std::string>{"in b= s= t=I:\\Games\\Saga\\"});
    EXPECT_EQ(NotesOf(k_execute), std::vector<std::string>{"in b= s= t=/chosen/later/"});
}

TEST_F(PathOperationTest, TheDesktopComesFromTheUserDirsFile)
{
    const std::string config = m_home + "/.config";
    ASSERT_TRUE(Tarvolin::File::CreateDirectory(config.c_str(), true));
    ASSERT_TRUE(Tarvolin::File::CreateDirectory((m_home + "/Bureau").c_str(), true));
    ASSERT_TRUE(Tarvolin::File::CreateDirectory(m_folder.Path("elsewhere desk").c_str(), true));
    struct Row {
        std::string file; // "" for no user-dirs file
        std::string desktop;
    };
    // Two outcomes must be kept apart. A file without a usable desktop line falls back to the
    // Desktop folder under HOME, while a well-formed line naming a missing folder gives the empty
    // path with no fallback. Spaces around the line and a carriage return are accepted, and of two
    // usable lines the last one counts.
    const Row rows[] = {
        {"", Folder(m_home + "/Desktop")},
        {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", Folder(m_home + "/Desktop")},
        {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", Folder(m_home + "/Bureau")},
        {"  XDG_DESKTOP_DIR=\"" + m_folder.Path("elsewhere desk") + "\"  \r\n",
         Folder(m_folder.Path("elsewhere desk"))},
        {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n",
         Folder(m_home + "/Desktop")},
        // A folder that is not there: no desktop.
        {"XDG_DESKTOP_DIR=\"$HOME/Missing\"\n", ""},
        // Not the file's forms: relative paths, no quotes, other variables.
        {"XDG_DESKTOP_DIR=\"Bureau\"\n", Folder(m_home + "/Desktop")},
        {"XDG_DESKTOP_DIR=$HOME/Bureau\n", Folder(m_home + "/Desktop")},
        {"XDG_DESKTOP_DIR=\"$HOMEX/Bureau\"\n", Folder(m_home + "/Desktop")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Removes what the row before wrote; otherwise a row with an empty text, which writes no
        // file, would read the old one.
        Tarvolin::Test::RemoveTree(config + "/user-dirs.dirs");
        if (!row.file.empty()) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(config + "/user-dirs.dirs", row.file));
        }
        EXPECT_EQ(InstallerDesktopFolder(), row.desktop);
    }

    // Neither the file nor a Desktop folder: empty, and a "desktop" target
    // sets the empty path without an error.
    Tarvolin::Test::RemoveTree(config + "/user-dirs.dirs");
    // Takes away the fallback as well, so no source for a desktop is left.
    Tarvolin::Test::RemoveTree(m_home + "/Desktop");
    EXPECT_EQ(InstallerDesktopFolder(), "");
    ASSERT_EQ(Load("<target location='desktop'><log message='in'/></target>"), Result());
    ResultList errors;
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(NotesOf(k_execute), std::vector<std::string>{"in b= s= t="});
}

TEST_F(PathOperationTest, TheDocumentsFolderIsTheDataFolder)
{
    EXPECT_EQ(InstallerUserDocumentsFolder(), Folder(m_home + "/data"));
    // Must follow the getter call above, since SetUp leaves this folder out and the getter is what
    // creates it.
    EXPECT_TRUE(Tarvolin::File::IsDirectory((m_home + "/data").c_str())) << "made when missing";
    // A relative XDG_DATA_HOME does not count; the default under HOME does.
    m_environment.Set("XDG_DATA_HOME", "relative/data");
    // XDG_CONFIG_HOME and HOME are unchanged, so the answer moves from "data" to ".local/share"
    // under the same home.
    EXPECT_EQ(InstallerUserDocumentsFolder(), Folder(m_home + "/.local/share"));
}

TEST_F(PathOperationTest, EachPathIsSetInItsOwnPasses)
{
    // The three elements are nested so that one probe sees all three slots at once, and the probe
    // after them shows that each was emptied again.
    ASSERT_EQ(Load("<base path='B\\'><source location='user'><target location='uninstall'>"
                   "<log message='in'/></target></source></base><log message='after'/>"),
              Result());
    const std::string all = "in b=B\\ s=I:\\Games\\Saga\\ t=U:\\Uninstall\\";
    const std::string noBase = "in b= s=I:\\Games\\Saga\\ t=U:\\Uninstall\\";
    const std::string none = "b= s= t=";
    // Indexed by pass number, so the rows must stay in the order of the pass constants. Source and
    // target are set in every pass except calculate, which sets nothing; the base path is set only
    // in preload and execute.
    const std::vector<std::string> expected[k_passCount] = {
        {noBase, "after " + none},     // validate
        {"in " + none, "after " + none}, // calculate
        {noBase, "after " + none},     // conflict
        {noBase, "after " + none},     // preflight
        {all, "after " + none},        // preload
        {all, "after " + none},        // execute
        {noBase, "after " + none},     // postflight
    };
    for (uint32_t pass = 0; pass < k_passCount; ++pass) {
        SCOPED_TRACE(EngineTest::PassName(Pass(pass)));
        EXPECT_TRUE(Run(Pass(pass)));
        EXPECT_EQ(NotesOf(Pass(pass)), expected[pass]);
    }
}

TEST_F(PathOperationTest, AttributeRules)
{
    // "location" and "destination" are one attribute: the later wins.
    ASSERT_EQ(Load("<target location='user' destination='uninstall'><log message='a'/></target>"
                   "<source destination='uninstall' location='root'><log message='b'/></source>"
                   "<base><log message='c'/></base>"),
              Result());
    // Shared by both runs, so the check that it is empty covers validation and execution together.
    ResultList errors;
    EXPECT_TRUE(Run(k_validate, &errors));
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    // In "a" the later destination "uninstall" replaces "user". In "b" the later location "root"
    // replaces "uninstall", which leaves the source empty. In "c" a base without a path is
    // accepted and sets the empty path.
    EXPECT_EQ(NotesOf(k_execute), (std::vector<std::string>{"a b= s= t=U:\\Uninstall\\",
                                                            "b b= s= t=", "c b= s= t="}));

    // Keywords are matched exactly and unsubstituted; the text is plain.
    ::Symbols.Set("Where", "user");
    // "User" differs from a keyword only in case, "{Where}" would turn into the valid "user" if
    // symbols were replaced, and the empty text is refused like any unknown word.
    for (const char* keyword : {"User", "{Where}", ""}) {
        // The refusal comes from loading, before any pass has run.
        const Result result = Load(std::string("<source location='") + keyword + "'></source>");
        EXPECT_EQ(result, Result(Result::ERROR, std::string("Unrecognized location \"") + keyword +
                                                    "\". (OpenSourceOrTargetPath::SetLocation)"));
    }
    EXPECT_EQ(Load("<target path='x'></target>"),
              Result(Result::ERROR, "Unrecognized attribute \"path\". (AttributeParser::Parse)"));
    EXPECT_EQ(Load("<base location='user'></base>"),
              Result(Result::ERROR, "Unrecognized attribute \"location\". (AttributeParser::Parse)"));

    // No location: validation fails, and so does every setting pass.
    ASSERT_EQ(Load("<target></target>"), Result());
    // Emptied before each run because only the last entry is compared; an error left from the run
    // before could otherwise stand in for a missing one.
    errors.clear();
    EXPECT_FALSE(Run(k_validate, &errors));
    EXPECT_EQ(errors.back(), Result(Result::ERROR, "Location not specified. Contact support. "
                                                   "(OpenSourceOrTargetPath::Validate)"));
    errors.clear();
    // Run takes one pass by itself, so execution is reached although validation has just failed;
    // this shows that the setting step has its own check.
    EXPECT_FALSE(Run(k_execute, &errors));
    EXPECT_EQ(errors.back(),
              Result("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)"));

    // A base path is kept as written, symbols replaced.
    ::Symbols.Set("Dir", "Data");
    // Unlike a location keyword, the path has its symbols replaced: "{Dir}/sub" becomes
    // "Data/sub". Its slash is not turned into a backslash and no separator is added at the end.
    ASSERT_EQ(Load("<base path='{Dir}/sub'><log message='d'/></base>"), Result());
    EXPECT_TRUE(Run(k_execute));
    EXPECT_EQ(NotesOf(k_execute).back(), "d b=Data/sub s= t=");
}

TEST_F(PathOperationTest, APathBlockInsideOneOfItsKindIsRefusedByItsOpeningOperation)
{
    struct Row {
        const char* script;
        Pass pass;         // the first pass that sets the path
        const char* inner; // what the probe inside the refused element sees
    };
    // Target and source are first set in validation, but a base path only in preload, so an
    // earlier pass would meet no conflict in the third row. The last column is always the outer
    // element's path.
    const Row rows[] = {
        {"<target location='user'><target location='uninstall'><log message='x'/></target></target>",
         k_validate, "x b= s= t=I:\\Games\\Saga\\"},
        {"<source location='uninstall'><source location='user'><log message='x'/></source></source>",
         k_validate, "x b= s=U:\\Uninstall\\ t="},
        {"<base path='Outer\\'><base path='Inner\\'><log message='x'/></base></base>", k_preload,
         "x b=Outer\\ s= t="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        ASSERT_EQ(Load(row.script), Result());
        ResultList errors;
        EXPECT_FALSE(Run(row.pass, &errors));
        // Exactly one error: the pass ends at the inner opening operation. The probe behind it is
        // never reached, which the empty notes below confirm.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
        // Only the origin of the message is checked: the refusal comes from the engine state, when
        // a path is set while another is held.
        EXPECT_NE(errors[0].GetMessage().find("(InstallerState::SetString)"), std::string::npos)
            << errors[0].GetMessage();
        EXPECT_TRUE(NotesOf(row.pass).empty());
        // Inside a nonfatal block the executing pass goes on: the refused
        // element did not replace the outer path.
        ASSERT_EQ(Load(std::string("<nonfatal>") + row.script + "</nonfatal>"), Result());
        errors.clear();
        // With the nonfatal block the same refusal neither fails the pass nor reaches the error
        // list, and the probe inside the refused element now runs.
        EXPECT_TRUE(Run(k_execute, &errors));
        EXPECT_TRUE(errors.empty());
        // In the first row the probe sees "I:\Games\Saga\" from the outer "user" target, not
        // "U:\Uninstall\" from the refused inner one.
        EXPECT_EQ(NotesOf(k_execute), std::vector<std::string>{row.inner});
    }
    // A root target holds the empty path: a block inside it loses nothing.
    ASSERT_EQ(Load("<target location='root'><target location='user'><log message='in'/></target>"
                   "<log message='out'/></target>"),
              Result());
    // Succeeds without a nonfatal block: what makes a nested element fail is a non-empty path
    // already held, not the nesting as such.
    EXPECT_TRUE(Run(k_execute));
    // "in" sees the inner target's install path, and "out", still inside the root target, sees the
    // empty path again after the inner element has closed.
    EXPECT_EQ(NotesOf(k_execute),
              (std::vector<std::string>{"in b= s= t=I:\\Games\\Saga\\", "out b= s= t="}));
}

} // namespace
