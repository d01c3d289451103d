// This platform's answers to the engine, from tables under a test HOME and
// test XDG variables: folders, the default install location, shortcuts,
// folder permissions, file references and the fixed answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/Engine/InstallerPlatform.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// Runs the engine's platform functions against a throwaway home folder: each test prepares files,
// environment variables and the shared symbol tables, then compares the answers with paths below
// that folder. Disk calls such as mkdir take slashes, while the install path, the product data and
// most answers use backslashes, so expected values pass through this helper, which turns "/tmp/x/"
// into "\tmp\x\". The symbol tables and the kept install location outlive a test, so the fixture
// resets them on both sides of it.
std::string Installer(const std::string& folder) { return SlashesToBackslashes(folder); }

class PlatformAnswersTest : public ::testing::Test {
protected:
    // A fatal assertion in here keeps the test body from running, so no test works with a home
    // folder that could not be made.
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        m_home = m_folder.Path("home");
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        m_environment.Set("HOME", m_home);
        // Both XDG folders are only named here, not created; a test that needs one on disk makes
        // it itself.
        m_environment.Set("XDG_CONFIG_HOME", m_home + "/config");
        m_environment.Set("XDG_DATA_HOME", m_home + "/data");
        ::InstallerProductData.Clear();
        ::InstallerLocalization.Clear();
        ::InstallerLocalization.Set("CouldntCreateShortcut%s", "Could not make the shortcut %s.");
        ::InstallerLocalization.Set("Folder%sAlreadyExists", "The folder %s is in the way.");
        ::InstallerLocalization.Set("CreatedShortcut%s", "Made the shortcut %s.");
        // Read before a test assigns its own install path, so that TearDown can put the earlier
        // value back.
        m_installPath = ::InstallerState.GetString(InstallerState::k_installPath);
        // The location is computed once and then kept, so without this reset an answer from an
        // earlier test would be returned here.
        ResetBaseInstallLocation();
    }
    void TearDown() override
    {
        ::InstallerState.AssignString(InstallerState::k_installPath, m_installPath);
        ::InstallerProductData.Clear();
        ::InstallerLocalization.Clear();
        // Drops a location that may point into this test's folder before another test asks for it.
        ResetBaseInstallLocation();
    }

    // Declared before the environment object, so it is destroyed after it.
    TempFolder m_folder{"tarvolin-platform-"};
    Tarvolin::Test::ScopedEnvironment m_environment;
    std::string m_home;
    std::string m_installPath;
};

TEST_F(PlatformAnswersTest, FoldersFromATable)
{
    ::InstallerState.AssignString(InstallerState::k_installPath, "\\opt\\Games\\Saga\\");
    ASSERT_EQ(mkdir((m_home + "/config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_home + "/Bureau").c_str(), 0700), 0);
    // The folder name differs from the fallback "Desktop", so the expected answer can only come
    // from this file.
    ASSERT_TRUE(WriteFile(m_home + "/config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"));
    // The answers are computed while this table is initialised, so the folders and the file above
    // must be in place first, and the changes further down do not reach these rows.
    const struct {
        const char* what;
        std::string answer;
        std::string expected;
    } rows[] = {
        {"desktop from the user-dirs file", InstallerDesktopFolder(), Installer(m_home + "/Bureau/")},
        {"Application Support is the XDG data folder", InstallerUserDocumentsFolder(),
         Installer(m_home + "/data/")},
        {"start menu", InstallerStartMenuFolder(), "\\opt\\Games\\Saga\\"},
        {"user start menu", InstallerUserStartMenuFolder(), "\\opt\\Games\\Saga\\"},
        {"user application data", InstallerUserAppDataFolder(), "\\opt\\Games\\Saga\\"},
        {"common application data", InstallerCommonAppDataFolder(), "\\opt\\Games\\Saga\\"},
        {"system folder", InstallerSystemFolder(), "\\usr\\"},
        {"shortcut names", InstallerShortcutFileName("Saga.lnk"), "Saga.lnk"},
        {"home", InstallerHomeFolder(), m_home},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.answer, row.expected) << row.what;

    // Without the file and without XDG_DATA_HOME: the folders under HOME.
    Tarvolin::Test::RemoveTree(m_home + "/config/user-dirs.dirs");
    ASSERT_EQ(mkdir((m_home + "/Desktop").c_str(), 0700), 0);
    m_environment.Unset("XDG_DATA_HOME");
    // "Bureau" still exists at this point, so this also shows that the desktop is looked up afresh
    // and not kept from the first call.
    EXPECT_EQ(InstallerDesktopFolder(), Installer(m_home + "/Desktop/"));
    // The folder ".local/share" was never made: the answer is given whether or not it exists.
    EXPECT_EQ(InstallerUserDocumentsFolder(), Installer(m_home + "/.local/share/"));
    // A home given with a trailing slash is the same home.
    m_environment.Set("HOME", m_home + "//");
    EXPECT_EQ(InstallerHomeFolder(), m_home);

    // From here on the answers are fixed: the first one is expected to be true whichever user runs
    // the tests.
    EXPECT_TRUE(InstallerUserIsAdmin());
    EXPECT_FALSE(InstallerDatasetsEnabled({"Expansion"}));
    // There is no result to compare; the test only needs the call to return without waiting for a
    // reply.
    InstallerPromptForRestart("Restart now?");
    // Starts as false, so a call that asked for a restart would show in the check below.
    bool restart = false;
    EXPECT_EQ(InstallerInstallDirectX(9, 0, "9.0c", &restart), Result());
    EXPECT_FALSE(restart);
    EXPECT_EQ(InstallerCreateAddRemoveProgramsEntry("Saga", "i", "u", "f", "1.0", 5), Result());
    EXPECT_EQ(InstallerUpdateAddRemoveProgramsVersion("Saga", "1.1"), Result());
}

TEST_F(PlatformAnswersTest, BaseInstallLocationFromATable)
{
    const std::string wanted = m_folder.Path("wanted");
    ASSERT_EQ(mkdir(wanted.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(m_folder.Path("a file"), "x"));
    const std::string home = Installer(m_home);
    // A usable product folder is returned exactly as written: "wanted\" keeps its trailing
    // backslash and "wanted" gets none. In the other rows the answer is the home folder, without a
    // trailing backslash.
    const struct {
        const char* what;
        const char* productValue; // below the test folder; null: no key
        std::string expected;
    } rows[] = {
        {"the product's folder when writable", "wanted\\", Installer(wanted + "/")},
        {"taken as the product data writes it", "wanted", Installer(wanted)},
        {"a product folder that is not there", "missing\\", home},
        {"a product folder below a file", "a file\\x\\", home},
        {"an empty product value", "", home},
        {"no product value", nullptr, home},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Needed for each row, because the kept answer of the first row would otherwise be
        // returned for all the others.
        ResetBaseInstallLocation();
        ::InstallerProductData.Clear();
        if (row.productValue != nullptr) {
            // The empty row stays empty: with the prefix it would name the test folder itself,
            // which exists.
            const std::string value =
                row.productValue[0] != '\0' ? Installer(m_folder.Folder() + "/") + row.productValue : "";
            ::InstallerProductData.Set("MacOS_BaseInstallLocation", value.c_str());
        }
        EXPECT_EQ(InstallerBaseInstallLocation(), row.expected);
        // No test folder is left behind.
        EXPECT_EQ(Tarvolin::Test::RunProgram({"find", m_folder.Folder(), "-name", "Tarvolin Installer*"}).output,
                  "");
    }

    // Computed once: what changes later changes nothing.
    ResetBaseInstallLocation();
    ::InstallerProductData.Set("MacOS_BaseInstallLocation", (Installer(m_folder.Path("later")) + "\\").c_str());
    // "later" does not exist yet, so home is chosen; creating the folder afterwards must not
    // change the answer until the next reset.
    const std::string first = InstallerBaseInstallLocation();
    EXPECT_EQ(first, Installer(m_home));
    ASSERT_EQ(mkdir(m_folder.Path("later").c_str(), 0700), 0);
    EXPECT_EQ(InstallerBaseInstallLocation(), first);

    // Never the root folder: without a home there is no proposal.
    ResetBaseInstallLocation();
    ::InstallerProductData.Clear();
    m_environment.Set("HOME", "/");
    EXPECT_EQ(InstallerBaseInstallLocation(), "");
}

TEST_F(PlatformAnswersTest, FolderPermissionsOfTheInstallFolder)
{
    const std::string install = m_folder.Path("install");
    ASSERT_EQ(mkdir(install.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((install + "/Data").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(install + "/Data/file", "x"));
    // Starts with no rights for group and others, so the bits checked below must come from the
    // call.
    ASSERT_EQ(chmod((install + "/Data/file").c_str(), 0600), 0);
    ::InstallerState.AssignString(InstallerState::k_installPath, Installer(install + "/"));
    EXPECT_EQ(InstallerSetFolderPermissions(), Result());
    struct stat info;
    ASSERT_EQ(stat((install + "/Data/file").c_str(), &info), 0);
    // 0x3C is octal 074: read, write and execute for the group and read for others. The mask
    // leaves out the owner's bits and the write and execute bits of others.
    EXPECT_EQ(info.st_mode & 0x3C, 0x3Cu) << "the group may read and write, others read";
    // Already enough: nothing changes.
    ASSERT_EQ(chmod((install + "/Data/file").c_str(), 0600), 0);
    EXPECT_EQ(InstallerSetFolderPermissions(), Result());
    ASSERT_EQ(stat((install + "/Data/file").c_str(), &info), 0);
    // The file is back at 0600 and stays so, which shows that the decision to change anything does
    // not rest on this file's own bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ::InstallerState.AssignString(InstallerState::k_installPath, Installer(m_folder.Path("none") + "/"));
    // A missing folder gives a warning and not an error, and the text names the path with its
    // trailing backslash.
    EXPECT_EQ(InstallerSetFolderPermissions(),
              Result(Result::WARNING, "Could not set permissions for folder " + Installer(m_folder.Path("none")) +
                                          "\\"));
}

TEST_F(PlatformAnswersTest, FileReferencesNameWhatIsThere)
{
    ASSERT_TRUE(WriteFile(m_folder.Path("file"), "x"));
    // The target is relative to the link's own folder, so the link works whatever the current
    // directory is.
    ASSERT_EQ(symlink("file", m_folder.Path("link").c_str()), 0);
    char real[PATH_MAX];
    // The expected path is resolved too, because the temporary folder may itself be reached
    // through a symbolic link. The reference must name the link's target, not the link.
    ASSERT_NE(realpath(m_folder.Path("file").c_str(), real), nullptr);
    InstallerFileReference reference;
    EXPECT_TRUE(InstallerPathToFileReference(m_folder.Path("link").c_str(), &reference));
    EXPECT_EQ(reference.path, real);
    // A marker value: the three failing calls below, for a missing, an empty and a null path, must
    // leave the reference as it was.
    reference.path = "unchanged";
    EXPECT_FALSE(InstallerPathToFileReference(m_folder.Path("missing").c_str(), &reference));
    EXPECT_FALSE(InstallerPathToFileReference("", &reference));
    EXPECT_FALSE(InstallerPathToFileReference(nullptr, &reference));
    EXPECT_EQ(reference.path, "unchanged");
}

} // namespace
