// The windowed front end's rules that need no window: the install-path
// sheet's folder checks (on a tmpfs of known size in a private mount
// namespace), the engine's final install-folder check, which front end the
// program runs, and where a followed link may go.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Installer/Source/Gtk/FrontEndChoice.h"
#include "Installer/Source/Gtk/InstallFolderRules.h"
#include "Installer/Source/Engine/InstallerPlatform.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
#include "Installer/Source/Gtk/GtkWebPolicy.h"
#endif

namespace fs = std::filesystem;

namespace {

// The size of the test's tmpfs.
constexpr uint64_t k_tmpfsBytes = 4 * 1024 * 1024;
// Tells the two tests apart: the outer one sets it to the mount folder for the process it starts,
// and the inner one runs only when it is present.
const char* const k_innerVariable = "TARVOLIN_GTK_TMPFS_FOLDER";

// The rules on a file system whose free space is known: run inside the
// private mount namespace that the outer test makes (skipped otherwise).
TEST(InstallFolderRulesOnTmpfs, Inner)
{
    const char* folder = std::getenv(k_innerVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "runs inside the mount namespace of OnATmpfsOfKnownSize";
    // The folder already exists, made by the outer test; the tmpfs is mounted over it.
    const std::string root = folder;
    // The size must agree with k_tmpfsBytes, which bounds the free space checked below.
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0) << strerror(errno);
    // The three trees serve the table: "games" already holds the folder to append, "empty" does
    // not, and "old/install" lies inside the original install folder.
    fs::create_directories(root + "/games/Sample Quest");
    fs::create_directories(root + "/empty");
    fs::create_directories(root + "/old/install");

    // This value is also the base for the size cases, so they sit exactly on the limit whatever
    // the tmpfs uses for itself.
    const uint64_t free = FreeSpaceOfNearestFolder(root + "/games");
    struct statvfs volume;
    ASSERT_EQ(statvfs(root.c_str(), &volume), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
    EXPECT_EQ(free, uint64_t(volume.f_bavail) * volume.f_frsize);
    // Leaves 64 KiB for the folders made above: 4194304 - 65536 = 4128768 bytes must be exceeded.
    EXPECT_GT(free, k_tmpfsBytes - 64 * 1024); // nearly all of it is free
    EXPECT_LE(free, k_tmpfsBytes);
    // A missing folder is measured by its nearest existing parent.
    EXPECT_EQ(FreeSpaceOfNearestFolder(root + "/new/deeper"), free);

    // The expected texts go through the same localisation as the rules, so the comparison holds in
    // whatever language is loaded.
    const std::string invalid = FormatLocalized("{Win32_InvalidDirectory}");
    const std::string space = FormatLocalized("{Win32_NotEnoughSpace}");
    const std::string missing = FormatLocalized("{Win32_DirectoryDoesNotExist}");
    const std::string exists = FormatLocalized("{Win32_DirectoryExists}");
    const std::string under = FormatLocalized("{CantInstallUnderOvnFolder}");
    const std::string fine = FormatLocalized("{Win32_PleaseChooseDirectory}");
    // The rows pin the limits and the order of the checks. A size of free passes and free + 1
    // fails; the ';' row also uses free + 1, so it would report the space error if that check came
    // first. Rows with size 0 take the space check out of play and leave the folder requirement to
    // decide.
    struct Case {
        const char* what;
        std::string chosen;
        uint64_t size;
        int32_t requirement;
        bool original; // "OriginalInstallPath" names root/old
        uint32_t severity;
        std::string message;
    } cases[] = {
        {"free space equal to the size passes", root + "/games", free, 0, false, Result::MESSAGE, fine},
        {"one byte more does not", root + "/games", free + 1, 0, false, Result::ERROR, space},
        {"';' is refused before the space is looked at", root + "/a;b", free + 1, 0, false, Result::ERROR, invalid},
        {"'#' as well", root + "/a#b", 0, 0, false, Result::ERROR, invalid},
        {"requirement 1, an existing folder", root + "/games", 0, 1, false, Result::MESSAGE, fine},
        {"requirement 1, a missing one", root + "/new", 0, 1, false, Result::ERROR, missing},
        {"requirement 2, a missing folder", root + "/new", 0, 2, false, Result::MESSAGE, fine},
        {"requirement 2, an existing one", root + "/games", 0, 2, false, Result::ERROR, exists},
        {"requirement 4, the new folder already inside", root + "/games", 0, 4, false, Result::ERROR, exists},
        {"requirement 4, an existing folder without it", root + "/empty", 0, 4, false, Result::MESSAGE, fine},
        {"requirement 3, inside the original install", root + "/old/install", 0, 3, true, Result::ERROR, under},
        {"requirement 3, the original itself in other letters", root + "/OLD", 0, 3, true, Result::ERROR, under},
        {"requirement 3, beside it", root + "/older", 0, 3, true, Result::MESSAGE, fine},
        {"requirement 3 without an original install", root + "/old/install", 0, 3, false, Result::MESSAGE, fine},
        {"requirement 4, inside the original install", root + "/old", 0, 4, true, Result::ERROR, under},
        {"requirement 4 without an original install", root + "/old", 0, 4, false, Result::MESSAGE, fine},
        {"requirement 0 asks nothing of the folder", root + "/games", 0, 0, true, Result::MESSAGE, fine},
    };
    for (const Case& c : cases) {
        if (c.original)
            ::Symbols.Set("OriginalInstallPath", (root + "/old\\").c_str());
        else
            ::Symbols.RevertToPermanent();
        // Every row carries the same folder to append, but only requirement 4 reads it. For
        // root/old the joined root/old/Sample Quest does not exist, so that row gets past the
        // first half of the requirement and is refused by the original-install rule.
        InstallFolderState state{c.chosen, "Sample Quest", c.size, c.requirement};
        // No function is passed, so the default, FreeSpaceOfNearestFolder, measures the real
        // tmpfs.
        const Result result = ValidFolder(state);
        EXPECT_EQ(result.GetSeverity(), c.severity) << c.what;
        EXPECT_EQ(result.GetMessage(), c.message) << c.what;
        // Ties the button rule to the severity: MESSAGE allows the install, ERROR does not.
        EXPECT_EQ(InstallAllowed(result), c.severity <= Result::WARNING) << c.what;
    }
    ::Symbols.RevertToPermanent();

    // The engine's final check: the folder's file system answers.
    EXPECT_EQ(InstallerCanInstallToPath(root + "/new/deeper").GetSeverity(), Result::SUCCESS);
    // Checks that nothing still holds the tmpfs. If an earlier ASSERT leaves the test before this
    // line, the mount goes away with the namespace when the process ends.
    ASSERT_EQ(umount(root.c_str()), 0);
}

TEST(InstallFolderRulesOnTmpfs, OnATmpfsOfKnownSize)
{
    // Without this check a run with the variable set, and no filter, would start the program again
    // from inside itself.
    if (std::getenv(k_innerVariable) != nullptr)
        GTEST_SKIP() << "the inner run";
    if (!Tarvolin::Test::HaveProgram("unshare"))
        GTEST_SKIP() << "unshare is not installed";
    // Its "mount" subfolder is the mount point, and is looked at again from outside at the end.
    Tarvolin::Test::TempFolder folder("tarvolin-gtk-tmpfs-");
    ASSERT_FALSE(folder.Folder().empty());
    fs::create_directories(folder.Path("mount"));
    // A private mount namespace: nothing mounted there is seen outside.
    const Tarvolin::Test::ProgramResult probe = Tarvolin::Test::RunProgram({"unshare", "-m", "true"});
    // Having the program is not enough, since making a namespace needs rights that a container or
    // an ordinary user may lack. A trial with "true" turns that into a skip instead of a failure.
    if (probe.exitCode != 0)
        GTEST_SKIP() << "no private mount namespace here";
    Tarvolin::Test::ProgramOptions options;
    // Error output is captured too, so that a failure below can print it.
    options.withStandardError = true;
    // unshare makes the namespace, env sets the variable inside it, and this same test program
    // then runs only the inner test. Private propagation keeps the tmpfs from appearing in the
    // outer namespace.
    const Tarvolin::Test::ProgramResult inner = Tarvolin::Test::RunProgram(
        {"unshare", "-m", "--propagation", "private", "env", std::string(k_innerVariable) + "=" + folder.Path("mount"),
         Tarvolin::Test::SelfExecutable(), "--gtest_filter=InstallFolderRulesOnTmpfs.Inner"},
        options);
    EXPECT_EQ(inner.exitCode, 0) << inner.output;
    // The exit code alone proves too little: it is also 0 when the inner test is skipped or the
    // filter matches nothing. Only a test that really ran and passed gives this line.
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    // Nothing of the inner mount is left outside.
    EXPECT_TRUE(fs::is_empty(folder.Path("mount")));
}

TEST(InstallFolderRules, TheFinalFolderIsInBackSlashesWithOneAtTheEnd)
{
    // The two inputs differ only in the trailing slash and must give the same folder, with a
    // single back slash at the end.
    EXPECT_EQ(FinalInstallFolder("/home/player/Games"), "\\home\\player\\Games\\");
    EXPECT_EQ(FinalInstallFolder("/home/player/Games/"), "\\home\\player\\Games\\");
}

TEST(InstallerCanInstallToPath, SystemFoldersAreRefusedAndOtherFoldersAskTheirFileSystem)
{
    Tarvolin::Test::TempFolder folder("tarvolin-gtk-can-install-");
    const std::string refused = FormatLocalized("{CannotInstallInSystemDirectory}");
    // The list mixes system folders, folders below them and the root; the last entry shows that
    // back-slash notation is refused as well.
    for (const char* system : {"/usr", "/usr/local/games", "/etc", "/bin", "/sbin", "/lib", "/lib64", "/boot", "/dev",
                               "/proc", "/sys", "/run/user", "/", "\\usr\\share\\"}) {
        const Result result = InstallerCanInstallToPath(system);
        EXPECT_EQ(result.GetSeverity(), Result::ERROR) << system;
        // The text is compared too, so a refusal for some other reason, such as a missing folder,
        // does not pass.
        EXPECT_EQ(result.GetMessage(), refused) << system;
    }
    // An empty path is not taken for the root, which is refused above.
    EXPECT_EQ(InstallerCanInstallToPath("").GetSeverity(), Result::SUCCESS);
    // A missing folder below a private one: its nearest existing parent
    // answers; no warning about letter case.
    EXPECT_EQ(InstallerCanInstallToPath(folder.Path("not/yet/there")).GetSeverity(), Result::SUCCESS);
    // The form FinalInstallFolder hands over, with back slashes and one at the end, must be
    // accepted too.
    EXPECT_EQ(InstallerCanInstallToPath(SlashesToBackslashes(folder.Path("Games")) + "\\").GetSeverity(),
              Result::SUCCESS);
}

TEST(FrontEndChoice, ADisplayMeansWindowsHiddenModeWithoutOneNobodyAndTheVariableDecidesFirst)
{
    // The columns are the two facts about the run, the value of the override, and the expected
    // kind. An empty override leaves the choice to the display and the hidden mode; "windowed"
    // without a display and an unknown word fall back to that same rule.
    struct Case {
        bool display;
        bool hidden;
        const char* override;
        FrontEndKind kind;
    } cases[] = {
        {true, false, "", FrontEndKind::k_windowed},
        {false, false, "", FrontEndKind::k_console},
        {false, true, "", FrontEndKind::k_headless},
        {true, true, "", FrontEndKind::k_windowed},
        {true, false, "console", FrontEndKind::k_console},
        {true, false, "headless", FrontEndKind::k_headless},
        {false, false, "headless", FrontEndKind::k_headless},
        {false, false, "windowed", FrontEndKind::k_console}, // no display: the rule again
        {false, true, "windowed", FrontEndKind::k_headless},
        {true, false, "anything", FrontEndKind::k_windowed},
    };
    // Names are compared instead of the enum values, so a failure prints something readable.
    for (const Case& c : cases)
        EXPECT_EQ(FrontEndKindName(ChooseFrontEndKind(c.display, c.hidden, c.override)), FrontEndKindName(c.kind))
            << c.display << " " << c.hidden << " " << c.override;
}

#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
TEST(WebPolicy, OnlyWebAndMailAddressesAreHandedOn)
{
    // Covers upper-case schemes, local files, scripts, inline data, a custom handler and addresses
    // without a scheme.
    struct Case {
        const char* address;
        bool opened;
    } cases[] = {
        {"http://example.test/", true},
        {"HTTPS://example.test/a?b#c", true},
        {"mailto:someone@example.test", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.test/file", false},
        {"gamelauncher://run/1", false},
        {"data:text/html,<b>x</b>", false},
        {"www.example.test", false}, // no scheme: nothing to open
        {"", false},
    };
    // Stands in for the desktop's opener, so the test starts no browser and can see exactly what
    // would have been opened.
    std::vector<std::string> opened;
    SetLinkOpener([&opened](const std::string& address) {
        opened.push_back(address);
        // FollowLink passes the opener's answer on, so true here makes its result show only
        // whether the address was allowed.
        return true;
    });
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // The decision and the action are checked separately: DecideLink opens nothing, while
        // FollowLink calls the recorder for an allowed address.
        EXPECT_EQ(DecideLink(c.address) == LinkDecision::k_open, c.opened) << c.address;
        EXPECT_EQ(FollowLink(c.address), c.opened) << c.address;
        if (c.opened)
            expected.push_back(c.address);
    }
    // The recorder holds a reference to the local vector, so it must be removed before the test
    // returns. An empty opener brings back the default one.
    SetLinkOpener(nullptr);
    // Shows that refused addresses never reached the opener, and that allowed ones arrived once,
    // unchanged and in order.
    EXPECT_EQ(opened, expected);
    // The '#' has to be escaped as %23; left as it is, it would begin a fragment and the address
    // would name "Licence " instead.
    EXPECT_EQ(FileAddress("/tmp/a b/Licence #1.html"), "file:///tmp/a%20b/Licence%20%231.html");
}

TEST(WebPolicy, AnAddressTheWebEngineReencodedIsStillTheViewsOwnDocument)
{
    // Traced through the normal form: "%3C" and "<" both give "<", "%7e" gives "~", "FILE" becomes
    // "file" and "#news" is dropped. The last row differs in more than the scheme: "tmp" is part
    // of the path in the file address but the host in the web address.
    struct Case {
        const char* given;
        const char* navigated;
        bool same;
    } cases[] = {
        // What the view was given, as the engine asks about it again.
        {"file:///tmp/a b/Notes.html?<ProductLocaleCode>", "file:///tmp/a%20b/Notes.html?%3CProductLocaleCode%3E", true},
        {"file:///tmp/notes/Notes.html?de%20DE", "file:///tmp/notes/Notes.html?de DE", true},
        {"file:///tmp/a%7eb/Notes.html", "file:///tmp/a~b/Notes.html", true},
        {"FILE:///tmp/Notes.html", "file:///tmp/Notes.html#news", true},
        // Other documents.
        {"file:///tmp/Notes.html?enUS", "file:///tmp/Notes.html?deDE", false},
        {"file:///tmp/Notes.html?enUS", "file:///tmp/Notes.html", false},
        {"file:///tmp/a/Notes.html", "file:///tmp/b/Notes.html", false},
        {"file:///tmp/Notes.html", "http://tmp/Notes.html", false},
    };
    // A wrong "different" would make the view refuse its own document; a wrong "same" would let
    // another document through while the own one loads.
    for (const Case& c : cases)
        EXPECT_EQ(SameAddress(c.given, c.navigated), c.same) << c.given << " / " << c.navigated;
}
#endif

} // namespace
