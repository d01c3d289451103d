// The version conditions of the patch command file against a fake install
// whose bundles carry information dictionaries written by Python's plistlib
// and converted by plistutil, XML and binary: masks, the three tests and
// their messages, quoted and unquoted paths, malformed lines; the component
// conditions against the blueprints of the game's family, with the
// component found through the registry emulation; the parts in C notation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/PatchScript/PatchCommand.h"
#include "Installer/Source/PatchScript/Tests/PatchGeneratorTestSupport.h"
#include "Installer/Source/PatchScript/VersionConditions.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "Shared/Version/Component.h"
#include "Shared/Version/ComponentFinder.h"

using PatchGeneratorTest::FakeInstall;

namespace {

// Severity name and message in one string, so that a single comparison checks both. A success
// without text reads "SUCCESS|"; the expected errors carry two blanks before ERROR, which belong
// to the severity name.
std::string Show(const Result& result)
{
    return std::string(Result::GetSeverityName(result.GetSeverity())) + "|" + result.GetMessage();
}

// Gives each test a fake install and short message texts. The registry emulation and the blueprint
// registry outlive a test object, so both are cleared on the way in and on the way out; otherwise
// a game registered by one test could be found by the next.
class VersionConditionTest : public PatcherTest::PatcherFixture {
protected:
    void SetUp() override
    {
        PatcherFixture::SetUp();
        SetMessageTexts();
        ForgetRegistry();
        Version::BlueprintRegistry::Destroy();
    }
    void TearDown() override
    {
        ForgetRegistry();
        Version::BlueprintRegistry::Destroy();
        PatcherFixture::TearDown();
    }

    // Deletes the game's key under both roots. A value left under either could let a case that
    // expects no registered game find one.
    static void ForgetRegistry()
    {
        TRegDeleteKey("Orvandel", 0);
        TRegDeleteKey("Orvandel", kTRegLocalMachine);
    }

    // Each key is the text between the braces in the strings the version tests hand to
    // FormatLocalized, so it has to change together with them. The wordings differ from one
    // another, and the expected parts come before the parts had, so a wrong branch or swapped
    // arguments show up in the compared text.
    static void SetMessageTexts()
    {
        InstallerLocalization.Set("ErrorReading%s", "Cannot read %s.");
        InstallerLocalization.Set("%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d",
                                  "%s: want below %d.%d.%d.%d, have %d.%d.%d.%d.");
        InstallerLocalization.Set("%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d",
                                  "%s: want %d.%d.%d.%d, have older %d.%d.%d.%d.");
        InstallerLocalization.Set("%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d",
                                  "%s: want %d.%d.%d.%d, have newer %d.%d.%d.%d.");
        InstallerLocalization.Set("%sNotExpectingVersion%d.%d.%d.%d", "%s: not %d.%d.%d.%d.");
    }

    // A bundle's Info.plist by plistlib (XML or binary), optionally run
    // through plistutil into the other form.
    void Bundle(const std::string& relative, const std::vector<std::pair<std::string, std::string>>& values,
                bool binary, bool throughPlistutil = false)
    {
        const std::string bundle = m_install.Path(relative);
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on and
        // fails at its own comparisons.
        ASSERT_TRUE(PatchGeneratorTest::WriteInfoPlist(bundle, values, binary));
        if (throughPlistutil) {
            const std::string plist = bundle + "/Contents/Info.plist";
            // The target is the opposite of the form just written: a binary dictionary becomes
            // XML, an XML one becomes binary. The output goes to a second file that then replaces
            // the first, so the tool never reads the file it is writing.
            ASSERT_TRUE(PatchGeneratorTest::ConvertPlist(plist, plist + ".converted", binary ? "xml" : "bin"));
            std::filesystem::rename(plist + ".converted", plist);
            // A binary property list starts with the six bytes "bplist". After the conversion they
            // must be there exactly when the source was XML, which proves that the case really
            // runs on the other form.
            const std::string head = Tarvolin::Test::ReadFile(plist).substr(0, 6);
            EXPECT_EQ(head == "bplist", !binary) << relative;
        }
    }

    FakeInstall m_install;
};

// Refuses every path and leaves the version alone. It reaches the read error for a bundle that
// does exist, so the message can come only from the reader's answer.
bool FailingReader(const char*, Version::VersionNumber*)
{
    return false;
}

} // namespace

TEST_F(VersionConditionTest, ConditionsAgainstTheInstalledBundles)
{
    // Two of the bundles below need the converter, and all cases share one table, so without the
    // tool the whole test is skipped.
    if (!Tarvolin::Test::HaveProgram("plistutil"))
        GTEST_SKIP() << "plistutil (libplist-utils) is not installed";
    // The game's version in both keys (TarvolinFileVersion wins), a launcher
    // with blanks in its name and CFBundleVersion only, a part above 16 bits,
    // in every form of the dictionary.
    Bundle("Orvandel.app", {{"TarvolinFileVersion", "3.0.9.1234"}, {"CFBundleVersion", "9.9.9.9"}}, false);
    Bundle("Orvandel Launcher.app", {{"CFBundleVersion", "2.1"}}, true);
    // Two parts do not fit 16 bits, and a mask of 0xFFFF cuts them: 65537 & 0xFFFF = 1 and 70000 &
    // 0xFFFF = 70000 - 65536 = 4464. These are the numbers in the 7.1.0.4464 case.
    Bundle("Tools/Wide.app", {{"TarvolinFileVersion", "7.65537.0.70000"}}, false, true);
    Bundle("Tools/Binary.app", {{"TarvolinFileVersion", "1.2.3.4"}}, true, true);
    const std::string install = m_install.InstallPath();
    // The read errors are expected with this folder and forward slashes, because CompareVersion
    // converts the full path for its message. The messages of the tests keep the path as the line
    // wrote it.
    const std::string folder = m_install.Folder();

    struct Case {
        const char* label;
        VersionReader reader;
        VersionTest test;
        std::string value;
        std::string result;
        std::string oldVersion; // "" when the condition failed before it
    };
    const auto file = &Version::FileVersionReader;
    const auto product = &Version::ProductVersionReader;
    const Case cases[] = {
        {"LessThan at equality shows the same version twice", file, &CompareVersionLessThan,
         "Orvandel.app 3.0.9.1234 255.255.255.0xFFFF",
         "  ERROR|Orvandel.app: want below 3.0.9.1234, have 3.0.9.1234.", "3.0.9.1234"},
        {"LessThan below the expected version", file, &CompareVersionLessThan,
         "Orvandel.app 3.0.10.0 255.255.255.65535", "SUCCESS|", "3.0.9.1234"},
        {"a mask of 255.255.255.0 compares three parts", file, &CompareVersionEqualTo,
         "$(InstallPath)\\Orvandel.app 3.0.9.0 255.255.255.0", "SUCCESS|", "3.0.9.0"},
        {"the expected version is not masked", file, &CompareVersionEqualTo,
         "Orvandel.app 3.0.9.1 255.255.255.0", "  ERROR|Orvandel.app: want 3.0.9.1, have older 3.0.9.0.",
         "3.0.9.0"},
        {"older than expected", product, &CompareVersionEqualTo, "Orvandel.app 3.1.0.0 255.255.255.0xffff",
         "  ERROR|Orvandel.app: want 3.1.0.0, have older 3.0.9.1234.", "3.0.9.1234"},
        {"newer than expected", product, &CompareVersionEqualTo, "Orvandel.app 3.0.8.9999 0377.0377.0377.0xFFFFFFFF",
         "  ERROR|Orvandel.app: want 3.0.8.9999, have newer 3.0.9.1234.", "3.0.9.1234"},
        {"a mask part of 0xFFFF keeps the low 16 bits", file, &CompareVersionEqualTo,
         "Tools\\Wide.app 7.1.0.4464 255.0xFFFF.0.0xFFFF", "SUCCESS|", "7.1.0.4464"},
        {"a mask of 0 makes every part 0", file, &CompareVersionNotEqualTo, "Tools\\Wide.app 0.0.0.0 0.0.0.0",
         "  ERROR|Tools\\Wide.app: not 0.0.0.0.", "0.0.0.0"},
        {"not equal", file, &CompareVersionNotEqualTo, "Tools/Binary.app 1.2.3.5 -1.-1.-1.-1", "SUCCESS|",
         "1.2.3.4"},
        {"a quoted path with blanks; CFBundleVersion fills from the first part", product,
         &CompareVersionEqualTo, "\"$(InstallPath)\\Orvandel Launcher.app\" 2.1.0.0 255.255.255.255", "SUCCESS|",
         "2.1.0.0"},
        {"an unquoted path ends at the first blank", file, &CompareVersionEqualTo,
         "Orvandel Launcher.app 2.1.0.0 255.255.255.255",
         "  ERROR|Cannot read " + folder + "/Orvandel. Contact support. (CompareVersion)", ""},
        {"a line with one version", file, &CompareVersionEqualTo, "Orvandel.app 3.0.9.0",
         "  ERROR|Unrecognized version parameters: \"Orvandel.app 3.0.9.0\". Contact support.", ""},
        {"a quoted path without its closing quote", file, &CompareVersionEqualTo,
         "\"Orvandel.app 3.0.9.0 255.255.255.0",
         "  ERROR|Unrecognized version parameters: \"\"Orvandel.app 3.0.9.0 255.255.255.0\". Contact support.",
         ""},
        {"a missing bundle, named in slash notation", file, &CompareVersionEqualTo,
         "Data\\Missing.app 1.0.0.0 255.255.255.255",
         "  ERROR|Cannot read " + folder + "/Data/Missing.app. Contact support. (CompareVersion)", ""},
        {"a reader that fails", &FailingReader, &CompareVersionEqualTo, "Orvandel.app 1.0.0.0 1.1.1.1",
         "  ERROR|Cannot read " + folder + "/Orvandel.app. Contact support. (CompareVersion)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The early error returns of CompareVersion do not touch this global. Without the
        // clearing, a failing case would show the version of the case before it.
        OldVersionText.clear();
        EXPECT_EQ(Show(CompareVersion(install, c.value, c.reader, c.test)), c.result);
        EXPECT_EQ(OldVersionText, c.oldVersion);
    }
}

// Runs a whole command file instead of single conditions, to see which of several passing lines
// leaves its version behind.
TEST_F(VersionConditionTest, TheLastConditionOfTheFileSetsTheOldVersion)
{
    Bundle("Orvandel.app", {{"TarvolinFileVersion", "3.0.9.1234"}}, true);
    Bundle("Orvandel Launcher.app", {{"CFBundleVersion", "2.1.7"}}, false);
    const std::string text = "ClosedBetaHack\r\n"
                             "ProductVersionLessThan Orvandel.app 4.0.0.0 255.255.255.255\r\n"
                             "FileVersionNotEqualTo \"Orvandel Launcher.app\" 2.0.0.0 255.255.255.255\r\n"
                             "ComponentVersionLessThan Xyz.Abc 5\r\n";
    PatchCommand command;
    EXPECT_EQ(Show(ApplyPatchCommands(m_install.InstallPath(), text.data(), static_cast<uint32_t>(text.size()),
                                      command)),
              "SUCCESS|");
    // A component condition does not set it.
    EXPECT_EQ(OldVersionText, "2.1.7.0");
}

TEST_F(VersionConditionTest, ComponentConditionsAgainstTheBlueprints)
{
    // The game found through its registry value: its bundle version's last
    // part is the component's version text.
    Bundle("Orvandel.app", {{"TarvolinFileVersion", "2.4.3.8640"}}, false);
    const std::string install = m_install.InstallPath();
    // For a component that is not found the message names the install path itself in slash
    // notation, which is the folder with a slash at its end.
    const std::string slashes = m_install.Folder() + "/";

    struct Case {
        const char* label;
        bool registered; // the registry emulation names the install folder
        VersionTest test;
        std::string value;
        std::string result;
    };
    const Case cases[] = {
        {"a component no blueprint describes has 0.0.0.0", false, &CompareVersionLessThan, "Xyz.Abc 5",
         "SUCCESS|"},
        {"without a second word 0.0.0.0 is expected", false, &CompareVersionEqualTo, "Xyz.Abc", "SUCCESS|"},
        {"LessThan 0.0.0.0 fails, naming the install path", false, &CompareVersionLessThan, "Xyz.Abc",
         "  ERROR|" + install + ": want below 0.0.0.0, have 0.0.0.0."},
        {"the found game's version, quoted codes, the last piece of the second word", true,
         &CompareVersionLessThan, "\"Ovn.Game\" 1.2.3.8700", "SUCCESS|"},
        {"the found game's version as the first part", true, &CompareVersionEqualTo, "Ovn.Game 8700",
         "  ERROR|" + install + ": want 8700.0.0.0, have older 8640.0.0.0."},
        {"equal to the found version", true, &CompareVersionNotEqualTo, "Ovn.Game.extra 8640",
         "  ERROR|" + install + ": not 8640.0.0.0."},
        {"a blueprint whose component is not found", false, &CompareVersionEqualTo, "Ovn.Game 8640",
         "  ERROR|Cannot read " + slashes + ". Contact support. (CompareVersion)"},
        {"{Platform} stands for Mac", true, &CompareVersionLessThan, "Cdmk.{Platform} 1",
         "  ERROR|Cannot read " + slashes + ". Contact support. (CompareVersion)"},
        {"Platform alone is no blueprint", true, &CompareVersionLessThan, "Cdmk.Platform 1", "SUCCESS|"},
        {"a first word of one piece names no component", true, &CompareVersionLessThan, "OvnGame 1", "SUCCESS|"},
        {"a first word of quotes only stays as it is", true, &CompareVersionLessThan, "\"\" 2", "SUCCESS|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp runs once for the whole table, so each case has to drop the registration of the
        // case before it, or the cases with registered = false would still find the game.
        ForgetRegistry();
        if (c.registered) {
            ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", 0, m_install.Folder().c_str()));
        }
        EXPECT_EQ(Show(CompareComponentVersion(install, c.value, c.test)), c.result);
        // The registry is built anew by the next use: the family asked for
        // then is the one it gets.
        EXPECT_EQ(Version::BlueprintRegistry::Get(Version::k_familyGravemoor).Family(), Version::k_familyGravemoor);
        // The check above has just built the registry for the family it asked for. It is thrown
        // away again so that the next case starts from none.
        Version::BlueprintRegistry::Destroy();
    }
}

TEST(VersionConditionParts, PartsAreUnsignedNumbersInCNotation)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    // -5 is 2^32 - 5 = 0xFFFFFFFB. "08" gives 0 because the leading 0 selects octal and 8 is no
    // octal digit, and "0x" gives the 0 before the x. "--1" and "- 1" have no digit right after
    // the first sign and count as no number.
    const Case cases[] = {
        {"255", 255},          {"0xFFFF", 0xFFFF},  {"0XfF", 255},       {"0377", 255},
        {"  12", 12},          {"+7", 7},           {"-1", 0xFFFFFFFFu}, {"-5", 0xFFFFFFFBu},
        {"4294967295", 0xFFFFFFFFu}, {"99999999999", 0xFFFFFFFFu}, {"0x100000000", 0xFFFFFFFFu},
        {"12abc", 12},         {"abc", 0},          {"", 0},             {"0x", 0},
        {"08", 0},             {"--1", 0},          {"- 1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadVersionPart(c.text), c.value) << c.text;
}

TEST(VersionConditionSplit, NonEmptyPiecesAreAppended)
{
    struct Case {
        std::string text;
        char separator;
        std::vector<std::string> pieces;
    };
    // Only the given character separates: the tab stays inside its piece when blanks are asked
    // for. Runs of separators and separators at either end add no empty pieces.
    const Case cases[] = {
        {"Ovn.Game 8700", ' ', {"Ovn.Game", "8700"}},
        {"  a  b ", ' ', {"a", "b"}},
        {"", ' ', {}},
        {"\"\"", '"', {}},
        {"\"Ovn.Game\"", '"', {"Ovn.Game"}},
        {"a..b.", '.', {"a", "b"}},
        {"a\tb", ' ', {"a\tb"}},
    };
    for (const Case& c : cases) {
        // The vector starts with one element to show that pieces are appended and nothing is
        // cleared. The returned size counts that element too, hence the + 1.
        std::vector<std::string> pieces = {"kept"};
        EXPECT_EQ(SplitString(c.text, c.separator, pieces), c.pieces.size() + 1) << c.text;
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected) << c.text;
    }
}
