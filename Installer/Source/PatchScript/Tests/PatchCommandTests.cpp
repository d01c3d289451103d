// The patch command file: a table of patch.cmd files read from the open
// archives in their LF, CR LF and CR forms (made by unix2dos and unix2mac),
// each with its exact Result, command and switches, for installs of edition
// levels 1, 2 and 3; the externalpatchcmd disk file; the refused sources; the
// launcher paths kept inside the install folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchCommand.h"
#include "Installer/Source/PatchScript/Tests/PatchGeneratorTestSupport.h"
#include "System/String.h"

using PatchGeneratorTest::FakeInstall;
using PatchGeneratorTest::OptionsApplication;

namespace {

// Joins severity name and message into one text, so a single comparison checks both. The severity
// name comes with its padding: an error shows as "  ERROR|..." with two leading blanks, and the
// expected texts have to carry them.
std::string Show(const Result& result)
{
    return std::string(Result::GetSeverityName(result.GetSeverity())) + "|" + result.GetMessage();
}

// Puts five fields into one text, so one comparison covers them and a failure prints both commands
// whole. The brackets make empty values and trailing blanks visible, as in version=[1.2.0 (beta)
// ]. A field that is not printed here is not compared by the tests that go through this function.
std::string Show(const PatchCommand& c)
{
    return "index=" + std::to_string(c.patchIndex) + " universal=" + (c.universal ? "1" : "0") +
           " launcher=[" + c.launcherPath + "] version=[" + c.patchVersion + "] build=[" + c.installBuild + "]";
}

// The switches as four letters: ComponentPatch, IgnoreBackupKvr, FixFonts
// and the edition-check switch ('-' when off).
std::string Switches()
{
    // Reads global switches, not the command, so it has to run after the reading and before the
    // next Restore. The position tells the switch: "-I--" means that only IgnoreBackupKvr is on.
    std::string s;
    s += ComponentPatch ? 'C' : '-';
    s += IgnoreBackupKvr ? 'I' : '-';
    s += FixFonts ? 'F' : '-';
    s += SkipEditionCheck ? 'S' : '-';
    return s;
}

// Builds an expected command. The index is the stored one, which is one less than the number in
// the file: "PatchIndex 5" is expected as Command(4). With the defaults, Command(0) is the state
// of a command that no line has changed.
PatchCommand Command(int32_t index, bool universal = false, std::string launcher = "", std::string version = "",
                     std::string build = "")
{
    PatchCommand c;
    c.patchIndex = index;
    c.universal = universal;
    c.launcherPath = std::move(launcher);
    c.patchVersion = std::move(version);
    c.installBuild = std::move(build);
    return c;
}

// Everything one reading leaves behind, copied as text. The copies are needed because the switches
// and both version texts are globals that the next reading changes.
struct Outcome {
    std::string result;
    std::string command;
    std::string switches;
    std::string newVersion;
    // Set by the Universal keyword, to the word "Universal", or by a version condition, to the
    // file's version after masking.
    std::string oldVersion;
};

// Shared base of the archive, external file and launcher tests. It keeps the global state apart
// between tests and offers one complete reading from an archive, with fixed message texts so that
// errors can be compared word for word.
class PatchCommandFixture : public PatcherTest::PatcherFixture {
protected:
    void SetUp() override
    {
        PatcherFixture::SetUp();
        SetMessageTexts();
        // The repair list is held by Tarvolin::File, not by the fixture, so it would outlive the
        // test. It is cleared here and again in TearDown, so that no test sees a path read by
        // another.
        Tarvolin::File::SetRepairList(nullptr);
    }
    void TearDown() override
    {
        Tarvolin::File::SetRepairList(nullptr);
        PatcherFixture::TearDown();
    }

    static void SetMessageTexts()
    {
        // The expected errors are built from these texts. "Contact support." is not part of them:
        // the code under test adds it to the product code and open errors, but not to the version
        // condition error.
        InstallerLocalization.Set("InvalidProductCode", "The product code is not valid.");
        InstallerLocalization.Set("CouldntOpenFile%s", "Could not open %s.");
        // The key and the text take the same arguments in the same order: the file name, four
        // numbers of the limit, then four of the file found. Changing the order in the text would
        // swap the two versions in the message.
        InstallerLocalization.Set("%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d",
                                  "%s must be older than %d.%d.%d.%d; it is %d.%d.%d.%d.");
    }

    // Reads the command file from an archive holding it as "patch.cmd".
    Outcome ReadFromArchive(const std::string& text, bool forceIncremental, bool streaming)
    {
        // The counter gives each call its own file, patch-0.KVR, patch-1.KVR and so on, so no
        // reading can meet an archive written for an earlier form or case.
        const std::string archive = m_scratch.Path("patch-" + std::to_string(m_archives++) + ".KVR");
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(archive, {{"patch.cmd", text}}));
        // ReadPatchCommandFile is not given this handle; it looks for patch.cmd in the archives
        // that are open. The archive therefore has to stay open until the reading is over, and is
        // closed afterwards so that the next call finds only its own.
        const ArchiveHandle handle = PatcherTest::OpenArchive(archive);
        EXPECT_NE(handle, 0u);
        // Restore comes first, because the texts, the streaming flag and the options set below
        // must hold during the reading. The message texts are set again here so that the expected
        // errors do not depend on what Restore leaves.
        Restore();
        SetMessageTexts();
        InstallerSetStreaming(streaming);
        // Carries the options the reading asks for, so it has to live until ReadPatchCommandFile
        // has returned.
        OptionsApplication application;
        if (forceIncremental)
            application.options[k_optionForceIncremental] = "1";
        // Values left from before are reset by the reading.
        PatchCommand command = Command(7, true, "old", "old", "old");
        const Result result = ReadPatchCommandFile(m_install.InstallPath(), command);
        EXPECT_TRUE(KFileCloseArchive(handle));
        return {Show(result), Show(command), Switches(), NewVersionText, OldVersionText};
    }

    // The install folder and the scratch folder are kept apart. Archives and converted texts go to
    // the scratch folder, so they cannot add to the files under Data that decide the edition
    // level.
    FakeInstall m_install;
    Tarvolin::Test::TempFolder m_scratch;
    int m_archives = 0;
};

// --- the table, for each edition level ------------------------------------------------------

class PatchCommandTable : public PatchCommandFixture, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override
    {
        PatchCommandFixture::SetUp();
        // The edition level is the shared-archive count, decided by the
        // first call after the fixture forgot it.
        const int32_t level = GetParam();
        // The files add up: level 1 has neither, level 2 has shared.KVR, level 3 has both. They
        // must exist before the level is first asked for below.
        if (level >= 2)
            m_install.File("Data/shared.KVR");
        if (level >= 3)
            m_install.File("Data/shared-2.KVR");
        // An ASSERT, because the table works out its expected results from GetParam; with another
        // level in force the edition results would be compared against the wrong expectation.
        ASSERT_EQ(GetEditionLevel(m_install.InstallPath()), level);
        // The game's bundle, for the version condition lines.
        ASSERT_TRUE(PatchGeneratorTest::WriteInfoPlist(m_install.Path("Orvandel.app"),
                                                {{"TarvolinFileVersion", "3.0.9.1234"}}, false));
    }
};

TEST_P(PatchCommandTable, EveryFormOfEachFileGivesItsResultAndCommand)
{
    // The CR LF and CR forms come from these external programs. Without them the whole table is
    // skipped, the LF form included.
    if (!Tarvolin::Test::HaveProgram("unix2dos") || !Tarvolin::Test::HaveProgram("unix2mac"))
        GTEST_SKIP() << "unix2dos and unix2mac (dos2unix) are not installed";
    const int32_t level = GetParam();
    // Expected in place of a case's own result at the levels where its edition check fails. Only
    // the result changes: the command, the switches and the versions are still compared with the
    // case's values, since the lines have been applied by then.
    const std::string editionError = Show(ExpectedEditionError(level));
    const std::string ok = "SUCCESS|";

    // The cases fill these members by position and leave out trailing ones, so the order is part
    // of the table. A new member belongs at the end with a default; elsewhere it would shift the
    // values of the existing cases.
    struct Case {
        const char* label;
        std::string text; // LF form
        std::string result;
        // Levels whose edition check passes ("123": any); null when the
        // check does not run (an earlier ERROR, the switch, streaming).
        const char* passesAt;
        PatchCommand command;
        std::string switches = "----";
        std::string newVersion = "";
        std::string oldVersion = "";
        bool forceIncremental = false;
        bool streaming = false;
    };
    const Case cases[] = {
        {"only unknown keywords: start values, and no TargetVersion fails the edition check",
         "Hello there\nFooBar 3\n\nPatchIndexes 4\n", ok, "", Command(0)},
        {"PatchIndex 1 is refused, and the reading stops there", "PatchIndex 1\nFixFonts\n",
         "  ERROR|Invalid PatchIndex \"1\". Contact support.", nullptr, Command(0)},
        {"PatchIndex 10 is refused", "TargetVersion 0.1.0.1\nPatchIndex 10\n",
         "  ERROR|Invalid PatchIndex \"10\". Contact support.", nullptr, Command(0), "----", "0.1.0.1"},
        {"PatchIndex 2 stores 1", "PatchIndex 2\nTargetVersion 0.1.0.1\n", ok, "123", Command(1), "----",
         "0.1.0.1"},
        {"PatchIndex 9 stores 8, on a last line without line end", "TargetVersion 0.1.0.1\nPatchIndex 9", ok,
         "123", Command(8), "----", "0.1.0.1"},
        {"OvnPatchIndex is PatchIndex", "OvnPatchIndex 4\nTargetVersion 0.1.0.1\n", ok, "123", Command(3), "----",
         "0.1.0.1"},
        {"Universal after PatchIndex 5", "PatchIndex 5\nUniversal\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(0, true), "----", "0.1.0.1", "Universal"},
        {"PatchIndex 5 after Universal", "Universal\nPatchIndex 5\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(4, true), "----", "0.1.0.1", "Universal"},
        {"forceincremental without PatchIndex", "TargetVersion 0.1.0.1\n", ok, "123", Command(2), "----",
         "0.1.0.1", "", true},
        {"forceincremental with Universal", "Universal\nTargetVersion 0.1.0.1\n", ok, "123", Command(2, true),
         "----", "0.1.0.1", "Universal", true},
        {"forceincremental with PatchIndex 2", "PatchIndex 2\nTargetVersion 0.1.0.1\n", ok, "123", Command(2),
         "----", "0.1.0.1", "", true},
        {"forceincremental leaves PatchIndex 4", "PatchIndex 4\nTargetVersion 0.1.0.1\n", ok, "123", Command(3),
         "----", "0.1.0.1", "", true},
        {"a quoted launcher keeps its blanks and loses the install-folder prefix",
         "SetLauncher \"$(InstallPath)\\Orvandel Launcher.app\" -quiet\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(0, false, "Orvandel Launcher.app"), "----", "0.1.0.1"},
        {"an unquoted launcher is its first word",
         "SetLauncher $(InstallPath)\\Tools\\Run.app later words\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(0, false, "Tools\\Run.app"), "----", "0.1.0.1"},
        {"the prefix is removed only in its exact case",
         "SetLauncher $(installpath)\\Run.app\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(0, false, "$(installpath)\\Run.app"), "----", "0.1.0.1"},
        {"a launcher that leaves the install folder is refused",
         "SetLauncher \"$(InstallPath)\\..\\..\\bin\\sh\"\nTargetVersion 0.1.0.1\n",
         "  ERROR|Invalid launcher path \"\"$(InstallPath)\\..\\..\\bin\\sh\"\" (\"..\" component). "
         "Contact support. (SetLauncher)",
         nullptr, Command(0)},
        {"an absolute launcher is refused", "SetLauncher /usr/bin/xterm -e sh\n",
         "  ERROR|Invalid launcher path \"/usr/bin/xterm -e sh\" (absolute path). Contact support. (SetLauncher)",
         nullptr, Command(0)},
        {"a launcher on a drive is refused", "SetLauncher C:\\Windows\\run.exe\n",
         "  ERROR|Invalid launcher path \"C:\\Windows\\run.exe\" (drive letter). Contact support. (SetLauncher)",
         nullptr, Command(0)},
        {"a four-letter language passes; a longer word is read to four",
         "Language enUS\nLanguage english\nTargetVersion 0.1.0.1\n", ok, "123", Command(0), "----", "0.1.0.1"},
        {"a three-letter language fails with the whole value", "Language enU x\nPatchIndex 3\n",
         "  ERROR|Locale code not recognized: \"enU x\". Contact support. (SetLanguage)", nullptr, Command(0)},
        {"keywords are case-sensitive", "patchindex 3\nTargetVersion 0.1.0.1\n", ok, "123", Command(0), "----",
         "0.1.0.1"},
        {"a line starting with a tab or a blank has the empty keyword",
         "\tPatchIndex 3\n PatchIndex 4\nTargetVersion 0.1.0.1\n", ok, "123", Command(0), "----", "0.1.0.1"},
        {"the edition of 2.4.3.8640 is 2", "TargetVersion 2.4.3.8640\n", ok, "2", Command(0), "----",
         "2.4.3.8640"},
        {"the edition of 3.1.0.9000 is 3; trailing blanks stay in the value", "TargetVersion 3.1.0.9000  \n", ok,
         "3", Command(0), "----", "3.1.0.9000  "},
        {"the edition of 1.12.3.0 is 1", "TargetVersion 1.12.3.0\n", ok, "1", Command(0), "----", "1.12.3.0"},
        {"a malformed TargetVersion fails at every level", "TargetVersion 2.4.3\n", ok, "", Command(0), "----",
         "2.4.3"},
        {"the switches", "ComponentPatch\nIgnoreBackupKvr\nFixFonts\nTest\nComponent Orvandel\nBaseBuild 8606\n"
                         "TargetVersion 0.1.0.1\n",
         ok, "123", Command(0), "CIF-", "0.1.0.1"},
        {"ClosedBetaHack skips the edition check", "ClosedBetaHack\n", ok, nullptr, Command(0), "---S"},
        {"ToolsPatch is the same switch", "ToolsPatch\nTargetVersion 7.0.0.0\n", ok, nullptr, Command(0), "---S",
         "7.0.0.0"},
        {"streaming skips the edition check; the patch version keeps its trailing blank",
         "PatchVersion 1.2.0 (beta) \n", ok, nullptr, Command(0, false, "", "1.2.0 (beta) "), "----", "", "",
         false, true},
        {"the install build and the patch version",
         "InstallBuild ase200\nPatchVersion Patch 3.1\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(0, false, "", "Patch 3.1", "ase200"), "----", "0.1.0.1"},
        {"product codes of four characters pass, trailing blanks counted",
         "ProductCode Ovn\nProductCode OvnT\nProductCode Ovn \nTargetVersion 0.1.0.1\n", ok, "123", Command(0),
         "----", "0.1.0.1"},
        {"a product code of five characters fails", "ProductCode OvnT \nPatchIndex 3\n",
         "  ERROR|The product code is not valid. Contact support.", nullptr, Command(0)},
        {"a version condition that holds sets the old version",
         "FileVersionLessThan Orvandel.app 3.1.0.0 255.255.255.0xFFFF\nTargetVersion 0.1.0.1\n", ok, "123",
         Command(0), "----", "0.1.0.1", "3.0.9.1234"},
        {"a version condition that fails stops the reading; the last one read set the old version",
         "FileVersionEqualTo $(InstallPath)\\Orvandel.app 3.0.9.0 255.255.255.0\n"
         "FileVersionLessThan Orvandel.app 3.0.0.0 255.255.0.0\nFixFonts\n",
         "  ERROR|Orvandel.app must be older than 3.0.0.0; it is 3.0.0.0.", nullptr, Command(0), "----", "",
         "3.0.0.0"},
        {"values read before the first ERROR stay", "PatchIndex 3\nIgnoreBackupKvr\nLanguage en\nPatchIndex 5\n",
         "  ERROR|Locale code not recognized: \"en\". Contact support. (SetLanguage)", nullptr, Command(2),
         "-I--"},
    };

    for (const Case& c : cases) {
        const std::string lf = c.text;
        const std::string crlf = PatchGeneratorTest::ConvertLineEnds(m_scratch.Folder(), lf, "unix2dos");
        const std::string cr = PatchGeneratorTest::ConvertLineEnds(m_scratch.Folder(), lf, "unix2mac");
        // Makes sure the converters did their work; otherwise the same LF text would be read three
        // times and the other forms would go untested. A text without any line end has nothing to
        // convert and is left out.
        if (lf.find('\n') != std::string::npos) {
            EXPECT_NE(crlf.find("\r\n"), std::string::npos) << c.label;
            EXPECT_EQ(cr.find('\n'), std::string::npos) << c.label;
        }
        // Turns the level into its digit and looks for it in passesAt: level 2 gives '2', found in
        // "123" and "2" but not in "3" or "". This holds for levels of one digit only.
        const bool passes = c.passesAt == nullptr || std::string(c.passesAt).find(char('0' + level)) != std::string::npos;
        const std::string expected = passes ? c.result : editionError;
        // All three forms must give the same outcome. This also shows that no carriage return ends
        // up in a value that runs to the end of its line, such as a version with trailing blanks.
        for (const auto& [form, text] : {std::pair{"LF", lf}, std::pair{"CR LF", crlf}, std::pair{"CR", cr}}) {
            SCOPED_TRACE(std::string(c.label) + " (" + form + ")");
            const Outcome outcome = ReadFromArchive(text, c.forceIncremental, c.streaming);
            EXPECT_EQ(outcome.result, expected);
            EXPECT_EQ(outcome.command, Show(c.command));
            EXPECT_EQ(outcome.switches, c.switches);
            EXPECT_EQ(outcome.newVersion, c.newVersion);
            EXPECT_EQ(outcome.oldVersion, c.oldVersion);
        }
    }
}

TEST_P(PatchCommandTable, RepairListIsKeptWhereTheCoreReadsIt)
{
    // The path contains a blank and is given without quotes: the value is the rest of the line,
    // not its first word.
    const Outcome outcome = ReadFromArchive("Repairlist Data\\repair list.lst\nTargetVersion 0.1.0.1\n", false, false);
    EXPECT_EQ(outcome.result, "SUCCESS|");
    // An ASSERT, because the comparison below needs a real string and must not run on null.
    ASSERT_NE(Tarvolin::File::GetRepairList(), nullptr);
    EXPECT_STREQ(Tarvolin::File::GetRepairList(), "Data\\repair list.lst");
    // A value is cut at 1023 characters.
    const std::string longPath(1500, 'r');
    // The second reading replaces the path kept by the first: of 1500 letters, 1023 remain. The
    // edition line after it still stands on its own line and is not part of the cut value.
    ReadFromArchive("Repairlist " + longPath + "\nTargetVersion 0.1.0.1\n", false, false);
    EXPECT_EQ(std::string(Tarvolin::File::GetRepairList()), longPath.substr(0, 1023));
}

INSTANTIATE_TEST_SUITE_P(EditionLevels, PatchCommandTable, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             // Names the runs Level1, Level2 and Level3, so a failure shows the
                             // edition level instead of the position in the list.
                             return "Level" + std::to_string(info.param);
                         });

// --- sources -------------------------------------------------------------------------------------

TEST_F(PatchCommandFixture, ExternalCommandFileTakesThePlaceOfTheArchives)
{
    // An archive's patch.cmd that must not be read.
    const std::string archive = m_scratch.Path("patch.KVR");
    // The two sources give different indexes, 8 from this archive and 2 from the disk file, so the
    // command shows which one was read.
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(archive, {{"patch.cmd", "PatchIndex 9\r\n"}}));
    const ArchiveHandle handle = PatcherTest::OpenArchive(archive);
    ASSERT_NE(handle, 0u);

    const std::string external = m_scratch.Path("my patch.cmd");
    // ClosedBetaHack is there because the file has no TargetVersion, which would otherwise fail
    // the edition check.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(external, "PatchIndex 3\r\nSetLauncher Run.app\r\nClosedBetaHack\r\n"));
    {
        OptionsApplication application;
        application.options[k_optionExternalPatchCmd] = external;
        PatchCommand command;
        EXPECT_EQ(Show(ReadPatchCommandFile(m_install.InstallPath(), command)), "SUCCESS|");
        EXPECT_EQ(Show(command), Show(Command(2, false, "Run.app")));
    }
    {
        // A disk file that is not there: the disk loader's ERROR.
        OptionsApplication application;
        // The archive with a valid patch.cmd is still open here. The error shows that a missing
        // external file does not make the reading fall back to the archives.
        application.options[k_optionExternalPatchCmd] = m_scratch.Path("missing.cmd");
        PatchCommand command;
        EXPECT_EQ(Show(ReadPatchCommandFile(m_install.InstallPath(), command)),
                  "  ERROR|Could not open " + m_scratch.Path("missing.cmd") +
                      ". Contact support. (InstallerFile::Open)");
    }
    // Closed only after both blocks, so that the archive was within reach during both readings.
    EXPECT_TRUE(KFileCloseArchive(handle));
}

TEST_F(PatchCommandFixture, MissingAndOversizedSourcesAreErrors)
{
    PatchCommand command;
    // No patch.cmd in the open archives: the archive loader's ERROR.
    EXPECT_EQ(Show(ReadPatchCommandFile(m_install.InstallPath(), command)),
              "  ERROR|Error 2 opening patch.cmd in <any>. Contact support. (KVRFile::OpenFromArchive)");

    // A disk file larger than any command file is refused before it is
    // read (a sparse file: nothing of it is allocated).
    const std::string huge = m_scratch.Path("huge.cmd");
    // The file starts with a valid line, so reading it would leave index 2. The command compared
    // at the end shows that the line was not applied.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(huge, "PatchIndex 3\n"));
    // One byte above the limit is the smallest size that is refused, which pins the limit itself:
    // 16777217 bytes fail, so the maximum is 16777216.
    std::filesystem::resize_file(huge, k_maximumPatchCommandSize + 1);
    OptionsApplication application;
    application.options[k_optionExternalPatchCmd] = huge;
    // A start value other than 0 shows that the command is reset even when its source is refused;
    // without the reset, index 5 would remain.
    command = Command(5);
    EXPECT_EQ(Show(ReadPatchCommandFile(m_install.InstallPath(), command)),
              "  ERROR|" + huge + " is too large (16777217 bytes). Contact support. (ReadPatchCommandFile)");
    EXPECT_EQ(Show(command), Show(Command(0)));
}

// --- launcher paths ---------------------------------------------------------------------------

TEST(PatchCommandLauncher, OnlyPathsInsideTheInstallFolderPass)
{
    struct Case {
        std::string path;
        const char* reason;
    };
    // ".." counts only as a whole component between separators, of either kind, so "a..b\..c\d.."
    // passes while "Tools\.." does not. A letter and a colon at the start are enough for a drive,
    // as in "C:Run.exe", with no separator after them.
    const Case cases[] = {
        {"", nullptr},
        {"Orvandel Launcher.app", nullptr},
        {"Tools\\Run.app", nullptr},
        {"Tools/Run.app", nullptr},
        {"a..b\\..c\\d..", nullptr},
        {".\\Run.app", nullptr},
        {"\\Run.app", "absolute path"},
        {"/Applications/Run.app", "absolute path"},
        {"C:Run.exe", "drive letter"},
        {"z:\\Run.exe", "drive letter"},
        {"..", "\"..\" component"},
        {"Tools\\..", "\"..\" component"},
        {"Tools/../../Run.app", "\"..\" component"},
        {"Run\x01.app", "control byte"},
        {"Run\t.app", "control byte"},
        {"Run\x7f", "control byte"},
    };
    for (const Case& c : cases) {
        const char* reason = CheckLauncherPath(c.path);
        // Both sides become std::string so that the characters are compared and not the pointers.
        // Null, which means the path passes, cannot be made into a std::string and is shown as
        // "-".
        EXPECT_EQ(reason == nullptr ? std::string("-") : std::string(reason),
                  c.reason == nullptr ? std::string("-") : std::string(c.reason))
            << c.path;
    }
}

TEST_F(PatchCommandFixture, LauncherWithAControlByteIsRefused)
{
    // Bytes the line-end converters would take for a binary file, given
    // straight to the line reader.
    const std::string text = "SetLauncher \"Run\x01.app\"\r\nPatchIndex 3\r\n";
    PatchCommand command;
    // The message repeats the value as it stands in the file, with its own quotes, hence the
    // doubled quotes in the expected text.
    EXPECT_EQ(Show(ApplyPatchCommands(m_install.InstallPath(), text.data(), static_cast<uint32_t>(text.size()),
                                      command)),
              "  ERROR|Invalid launcher path \"\"Run\x01.app\"\" (control byte). Contact support. (SetLauncher)");
    // The reading stopped at the refused launcher: neither the path was stored nor the PatchIndex
    // line after it applied, which would have given index 2.
    EXPECT_EQ(Show(command), Show(Command(0)));
}

TEST(PatchCommandKeywords, TheTableHoldsTwentySevenKeywordsWithTheirIds)
{
    const auto& table = GetPatchKeywordTable();
    EXPECT_EQ(table.size(), 27u);
    std::vector<int32_t> ids;
    for (const auto& [keyword, id] : table)
        ids.push_back(static_cast<int32_t>(id));
    // Sorting makes the check independent of the table's order. The ids must then be 1 to 27
    // without gap or repeat: if 4 occurred twice and 5 were missing, ids[4] would be 4 instead of
    // 5.
    std::sort(ids.begin(), ids.end());
    for (int32_t i = 0; i < 27; ++i)
        EXPECT_EQ(ids[static_cast<size_t>(i)], i + 1);
    // Two calls must return the same object, not equal copies, so a reference to the table stays
    // good from one call to the next.
    EXPECT_EQ(&table, &GetPatchKeywordTable());
    // The keyword is spelled with a small l, and the lookup minds the case: "RepairList" is an
    // unknown keyword.
    EXPECT_EQ(table.count("Repairlist"), 1u);
    EXPECT_EQ(table.count("RepairList"), 0u);
}

} // namespace
