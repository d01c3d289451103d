// The patch-script generation driver over fake installs of edition level 2
// (base and enUS) with patch archives written by the archive writer and
// signed with an openssl key made at run time, start-up's values coming from
// a fake host: the run that is no patch writes nothing; a patch run sets the
// destination and the game's manifest, writes a whole script that passes
// xmlwf, xmllint and the real parser; an archive whose signature fails is
// an ERROR naming it before any of its lists is read (a WARNING with
// "weaksignaturecheck"); the Result rule around the header sections; every
// archive the driver opened is closed on every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/PatchScript/PatchGenerator.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptParseSupport.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptTestSupport.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "TestSupport/ArchiveSigning.h"

namespace {

using namespace PatchScriptTest;
using PatchGeneratorTest::FakeInstall;

int OpenArchiveCount()
{
    int count = 0;
    for (ArchiveHandle a = KFileGetNextArchive(0); a != 0; a = KFileGetNextArchive(a))
        ++count;
    return count;
}

// What the fake start-up was told.
struct HostRecord {
    std::vector<std::string> destinations;
    std::vector<std::string> manifests;
};

struct PatchContents {
    std::string command = "TargetVersion 0.1.0.1\r\nSetLauncher \"Orvandel Launcher.app\"\r\n";
    std::string patchList = "Interface\\a.xml;p\\a.patch;base\r\nLex\\l.txt;p\\l.patch;enUS\r\n";
    bool hasDeleteList = true;
    bool notes = true;
};

class PatchGeneratorDriverTest : public PatchScriptFixture {
protected:
    static void SetUpTestSuite()
    {
        s_keys = std::make_unique<Tarvolin::Test::TempFolder>("tarvolin-patchkey-");
        s_haveKey = Tarvolin::Test::MakeSigningKey(s_keys->Folder(), "patch", &s_key);
    }
    static void TearDownTestSuite() { s_keys.reset(); }

    void SetUp() override
    {
        PatchScriptFixture::SetUp();
        if (!s_haveKey)
            GTEST_SKIP() << "openssl could not make the test key";
        SetPatchArchiveKeyForTests(s_key.modulus, s_key.exponent);
        SetDriverTexts();
        m_baseline = OpenArchiveCount();
        MakeGame();
        InstallHost({});
    }
    void TearDown() override
    {
        SetPatchGeneratorHost({});
        EXPECT_EQ(OpenArchiveCount(), m_baseline);
        PatchScriptFixture::TearDown();
    }

    static void SetDriverTexts()
    {
        InstallerLocalization.Set("File%sIsCorrupt", "File %s is corrupt.");
        InstallerLocalization.Set("TryDownloadingAgain", "Try downloading again.");
        InstallerLocalization.Set("CouldntOpenFile%s", "Could not open %s.");
    }

    void InstallHost(std::vector<std::string> patchList, std::string tomes = "")
    {
        PatchGeneratorHost host;
        const std::string folder = tomes.empty() ? m_install.InstallPath() : tomes;
        host.tomesFolder = [folder] { return folder; };
        host.patchList = [patchList] { return patchList; };
        host.setDestinationPath = [this](const std::string& path) { m_host.destinations.push_back(path); };
        host.initializeStreaming = [this](const std::string& manifest) { m_host.manifests.push_back(manifest); };
        SetPatchGeneratorHost(std::move(host));
    }

    // An installed game of edition level 2 with the languages base and enUS.
    void MakeGame()
    {
        m_install.File("Orvandel.app/Contents/Info.plist", "plist");
        m_install.Archive("Data\\shared.KVR", {{"Interface\\a.xml", "shared-a"}});
        m_install.Archive("Data\\enUS\\lexicon-enUS.KVR", {{"Lex\\l.txt", "lexicon"}});
        m_install.Archive("Data\\enUS\\voice-enUS.KVR", {{"Sound\\v.wav", "voice"}});
        m_install.File("Old.txt", "old");
    }

    // A signed patch archive under the install folder.
    std::string WritePatch(const std::string& name, const PatchContents& contents, bool sign = true)
    {
        Members members = {{"patch.cmd", contents.command},
                           {k_patchListName, contents.patchList},
                           {k_revertListName, ""},
                           {k_hardDiskListName, ""},
                           {"p\\a.patch", "patch of a"},
                           {"p\\l.patch", "patch of l"}};
        if (contents.hasDeleteList)
            members.emplace_back(k_deleteListName, "Old.txt\r\n");
        if (contents.notes)
            members.emplace_back("Patch.txt", "Notes of the patch.");
        const std::string path = m_install.Path(name);
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(path, members));
        if (sign) {
            EXPECT_TRUE(Tarvolin::Test::SignArchiveFile(path, s_key, k_patchArchiveSignatureText));
        }
        return path;
    }

    // Runs the generator with the archive at path open as the internal one.
    Result Generate(const std::string& internalPath)
    {
        const ArchiveHandle internal = internalPath.empty() ? 0 : PatcherTest::OpenArchive(internalPath, 100);
        if (!internalPath.empty()) {
            EXPECT_NE(internal, 0u);
        }
        const Result result = GeneratePatchFileList(internal);
        if (internal != 0) {
            EXPECT_TRUE(KFileCloseArchive(internal));
        }
        EXPECT_EQ(OpenArchiveCount(), m_baseline);
        return result;
    }

    std::string ScriptPath() const { return BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName; }
    bool ScriptExists() const { return std::filesystem::exists(ScriptPath()); }
    std::string Script() const { return Tarvolin::Test::ReadFile(ScriptPath()); }

    static std::unique_ptr<Tarvolin::Test::TempFolder> s_keys;
    static Tarvolin::Test::SigningKey s_key;
    static bool s_haveKey;

    FakeInstall m_install;
    HostRecord m_host;
    PatchGeneratorTest::OptionsApplication m_app;
    int m_baseline = 0;
};

std::unique_ptr<Tarvolin::Test::TempFolder> PatchGeneratorDriverTest::s_keys;
Tarvolin::Test::SigningKey PatchGeneratorDriverTest::s_key;
bool PatchGeneratorDriverTest::s_haveKey = false;

TEST_F(PatchGeneratorDriverTest, ARunThatIsNoPatchWritesNothing)
{
    const std::string plain = m_install.Path("Installer.KVR");
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(plain, {{"Readme.txt", "an ordinary install"}}));
    EXPECT_EQ(Generate(plain), Result());
    EXPECT_EQ(Generate(""), Result());
    EXPECT_FALSE(ScriptExists());
    EXPECT_TRUE(m_host.destinations.empty());
    EXPECT_TRUE(m_host.manifests.empty());
}

TEST_F(PatchGeneratorDriverTest, APatchRunWritesTheWholeScriptFromTheInternalArchive)
{
    const std::string patch = WritePatch("Patch.KVR", {});
    const Result result = Generate(patch);
    ASSERT_TRUE(result.IsSuccess()) << result.GetMessage();
    EXPECT_EQ(m_host.destinations, std::vector<std::string>{m_install.InstallPath()});
    EXPECT_EQ(m_host.manifests, std::vector<std::string>{m_install.InstallPath() + "Ovn.mfil"});

    const std::string text = Script();
    const std::string installPath = m_install.InstallPath();
    // The internal archive, relative to the tomes folder, is the patch archive.
    EXPECT_NE(text.find("  <archive origin=\"root\" channel=\"1\" path=\"" + XMLEscape(installPath) +
                        "Patch.KVR\" signature=\"{PublicKey}\">\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("   <delete type=\"file\" path=\"Old.txt\" />\r\n"), std::string::npos);
    // The notes were found while the patch archive was open.
    EXPECT_NE(text.find("<repack input0_channel1=\"Patch.txt\" to=\"" + XMLEscape(installPath) + "Patch.txt\""),
              std::string::npos);
    EXPECT_NE(text.find("container=\"Data\\patch.KVR\">"), std::string::npos);
    EXPECT_NE(text.find("container=\"Data\\enUS\\patch-enUS.KVR\">"), std::string::npos);
    EXPECT_NE(text.find("input0=\"Interface\\a.xml\" input1=\"p\\a.patch\" to=\"Interface\\a.xml\""),
              std::string::npos);
    EXPECT_NE(text.find("    <launch_on_shutdown path=\"Orvandel Launcher.app\" />\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("   </target>\r\n  </archive>\r\n\r\n</install>\r\n"));
    ExpectWellFormed(ScriptPath(), "patch run");
    PatchScriptParse::ExpectParsedInOrder(ScriptPath(), "patch run");
}

TEST_F(PatchGeneratorDriverTest, PatchListEntriesAreOpenedInOrderAndMissingOnesSkipped)
{
    WritePatch("Patches/first.KVR", {});
    PatchContents second;
    second.patchList = "Interface\\b.xml;p\\a.patch;base\r\n";
    second.notes = false;
    WritePatch("Patches/second.KVR", second);
    InstallHost({"Patches\\missing.KVR", "Patches\\first.KVR", "Patches\\second.KVR"});
    const std::string internal = WritePatch("Internal.KVR", {});
    const Result result = Generate(internal);
    ASSERT_TRUE(result.IsSuccess()) << result.GetMessage();
    const std::string text = Script();
    const size_t first = text.find("Patches\\first.KVR\" signature");
    const size_t second_ = text.find("Patches\\second.KVR\" signature");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second_, std::string::npos);
    EXPECT_LT(first, second_);
    EXPECT_EQ(text.find("missing.KVR"), std::string::npos);
    EXPECT_EQ(text.find("Internal.KVR"), std::string::npos);
    EXPECT_NE(text.find("to=\"Interface\\b.xml\""), std::string::npos);
    // One archive element per patch archive, closed by the footer.
    EXPECT_TRUE(text.ends_with("  </archive>\r\n  </archive>\r\n\r\n</install>\r\n"));
    ExpectWellFormed(ScriptPath(), "two patch archives");
}

TEST_F(PatchGeneratorDriverTest, AnArchiveWhoseSignatureFailsIsRefusedBeforeItsListsAreRead)
{
    struct Case {
        const char* label;
        bool sign;
        bool tamper;
        bool weak;
        uint32_t severity;
    };
    const Case cases[] = {
        {"unsigned", false, false, false, Result::ERROR},
        {"tampered", true, true, false, Result::ERROR},
        {"tampered, weak check", true, true, true, Result::WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RestoreAll();
        SetDriverTexts();
        std::filesystem::remove(ScriptPath());
        const std::string patch = WritePatch("Patch.KVR", {}, c.sign);
        if (c.tamper) {
            std::string bytes = Tarvolin::Test::ReadFile(patch);
            const size_t at = bytes.find("patch of a");
            ASSERT_NE(at, std::string::npos);
            bytes[at] = 'P';
            ASSERT_TRUE(Tarvolin::Test::WriteFile(patch, bytes));
        }
        if (c.weak)
            m_app.options[k_optionWeakSignatureCheck] = "1";
        else
            m_app.options.erase(k_optionWeakSignatureCheck);
        const Result result = Generate(patch);
        EXPECT_EQ(result.GetSeverity(), c.severity) << result.GetMessage();
        if (c.severity == Result::ERROR) {
            EXPECT_NE(result.GetMessage().find("File " + BackslashesToSlashes(m_install.InstallPath()) +
                                               "Patch.KVR is corrupt."),
                      std::string::npos)
                << result.GetMessage();
            EXPECT_FALSE(ScriptExists());
        } else {
            EXPECT_TRUE(ScriptExists());
            ExpectWellFormed(ScriptPath(), c.label);
        }
    }
    m_app.options.erase(k_optionWeakSignatureCheck);
}

TEST_F(PatchGeneratorDriverTest, TheOpeningSectionsAreWrittenAfterAFailedDeleteListAndTheRunStopsThere)
{
    PatchContents contents;
    contents.hasDeleteList = false;
    const Result result = Generate(WritePatch("Patch.KVR", contents));
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    const std::string text = Script();
    EXPECT_NE(text.find("<!-- cleaning up QDBs -->"), std::string::npos);
    EXPECT_NE(text.find("<!-- Open patch archives -->"), std::string::npos);
    EXPECT_NE(text.find("Patch.KVR\" signature=\"{PublicKey}\">"), std::string::npos);
    EXPECT_EQ(text.find("<!-- patch notes -->"), std::string::npos);
}

TEST_F(PatchGeneratorDriverTest, WithoutTheGameInTheTomesFolderOrTheRegistryTheGameIsNotFound)
{
    Tarvolin::Test::TempFolder elsewhere("tarvolin-tomes-");
    InstallHost({}, SlashesToBackslashes(elsewhere.Folder()) + "\\");
    InstallerLocalization.Set("File%sNotFound", "File %s not found.");
    const Result result = Generate(WritePatch("Patch.KVR", {}));
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("File Orvandel.app not found."), std::string::npos) << result.GetMessage();
    EXPECT_TRUE(m_host.destinations.empty());
    EXPECT_FALSE(ScriptExists());
}

} // namespace

namespace {

// A patch delivered as a program: an older archive, then the patch archive
// appended; opened with the last-header flag, the patch archive is read.
TEST_F(PatchGeneratorDriverTest, AProgramOnThePatchListIsOpenedAtItsLastArchive)
{
    PatchContents older;
    older.patchList = "Interface\\older.xml;p\\a.patch;base\r\n";
    const std::string olderPath = WritePatch("older.KVR", older, false);
    PatchContents newer;
    newer.patchList = "Interface\\newer.xml;p\\a.patch;base\r\n";
    // The signature covers the archive, from its header on.
    const std::string newerPath = WritePatch("newer.KVR", newer);
    std::string program(512, 'M');
    std::string first = Tarvolin::Test::ReadFile(olderPath);
    first.resize((first.size() + 511) / 512 * 512, '\0');
    program += first + Tarvolin::Test::ReadFile(newerPath);
    const std::string exe = m_install.Path("Patch.EXE");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(exe, program));
    std::filesystem::remove(olderPath);
    std::filesystem::remove(newerPath);
    InstallHost({"Patch.EXE"});
    const std::string internal = WritePatch("Internal.KVR", {});
    const Result result = Generate(internal);
    ASSERT_TRUE(result.IsSuccess()) << result.GetMessage();
    const std::string text = Script();
    EXPECT_NE(text.find("to=\"Interface\\newer.xml\""), std::string::npos);
    EXPECT_EQ(text.find("older.xml"), std::string::npos);
    EXPECT_NE(text.find("Patch.EXE\" signature=\"{PublicKey}\">"), std::string::npos);
}

} // namespace

namespace {

// The registry emulation of a test: its files in a private folder.
class PatchGeneratorRegistryTest : public PatchGeneratorDriverTest {
protected:
    void SetUp() override
    {
        PatchGeneratorDriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_environment.Set("XDG_CONFIG_HOME", m_registry.Path("config"));
        m_environment.Set("XDG_DATA_HOME", m_registry.Path("data"));
    }

    // The archive element of the script that opens the patch archive at
    // path (back slashes).
    static std::string ArchiveLine(const std::string& path)
    {
        return "  <archive origin=\"root\" channel=\"1\" path=\"" + XMLEscape(path) + "\" signature=\"{PublicKey}\">";
    }

    static constexpr const char* k_key = "Software\\Tarvolin Test\\Orvandel";
    Tarvolin::Test::TempFolder m_registry{"tarvolin-patchregistry-"};
};

// Without the game in the tomes folder, the install path is the folder of
// the application the registry's install path names; the tomes folder here
// is the install folder in other letters, so the internal archive's path
// does not begin with it and is opened whole (this file system takes its
// own spelling only).
TEST_F(PatchGeneratorRegistryTest, TheRegistryNamesTheGameWhenTheTomesFolderDoesNotHoldIt)
{
    ::InstallerProductData.Set("BaseInstallRegistryKey", (std::string(k_key) + "\\InstallPath").c_str());
    ASSERT_TRUE(TRegSaveAliasPath(k_key, "InstallPath", kTRegLocalMachine, m_install.Path("Orvandel.app").c_str()));
    const std::string installPath = m_install.InstallPath();
    std::string otherCase = installPath;
    for (char& c : otherCase)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(otherCase, installPath);
    InstallHost({}, otherCase);
    const Result result = Generate(WritePatch("Patch.KVR", {}));
    ASSERT_TRUE(result.IsSuccess()) << result.GetMessage();
    EXPECT_EQ(m_host.destinations, std::vector<std::string>{installPath});
    EXPECT_EQ(m_host.manifests, std::vector<std::string>{installPath + "Ovn.mfil"});
    const std::string text = Script();
    EXPECT_NE(text.find(ArchiveLine(installPath + "Patch.KVR")), std::string::npos) << text;
    EXPECT_NE(text.find("   <delete type=\"file\" path=\"Old.txt\" />"), std::string::npos);

    // With the flags product data gives, the registry is read with them: a
    // value stored for another root is not found, and the game is not.
    RestoreAll();
    SetDriverTexts();
    InstallerLocalization.Set("File%sNotFound", "File %s not found.");
    m_host = {};
    ::InstallerProductData.Set("BaseInstallRegistryKey", (std::string(k_key) + "\\InstallPath").c_str());
    ::InstallerProductData.Set("BaseInstallRegistryFlags", "2");
    const Result missing = Generate(WritePatch("Patch.KVR", {}));
    EXPECT_EQ(missing.GetSeverity(), Result::ERROR);
    EXPECT_NE(missing.GetMessage().find("File Orvandel.app not found."), std::string::npos) << missing.GetMessage();
    EXPECT_TRUE(m_host.destinations.empty());
}

// The uninstall path is the folder of what the uninstall registry value
// names; none when the product has no such value or it names nothing.
TEST_F(PatchGeneratorRegistryTest, TheUninstallPathIsTheFolderOfTheUninstallRegistryValue)
{
    m_install.File("Uninstall Data/Uninstall.xml", "<uninstall />");
    const struct {
        const char* label;
        bool productHasKey;
        std::string stored; // "" stores nothing
        std::string expected;
    } cases[] = {
        {"no registry key in the product data", false, m_install.Path("Uninstall Data/Uninstall.xml"), ""},
        {"the value names the uninstall data", true, m_install.Path("Uninstall Data/Uninstall.xml"),
         SlashesToBackslashes(m_install.Path("Uninstall Data")) + "\\"},
        {"the value names a file that is gone", true, m_install.Path("Uninstall Data/Gone.xml"), ""},
        {"no value stored", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RestoreAll();
        SetDriverTexts();
        TRegDeleteValue(k_key, "UninstallPath", kTRegLocalMachine);
        if (!c.stored.empty()) {
            ASSERT_TRUE(TRegSaveString(k_key, "UninstallPath", kTRegLocalMachine, c.stored.c_str()));
        }
        if (c.productHasKey)
            ::InstallerProductData.Set("BaseUninstallRegistryKey", (std::string(k_key) + "\\UninstallPath").c_str());
        const Result result = Generate(WritePatch("Patch.KVR", {}));
        ASSERT_TRUE(result.IsSuccess()) << result.GetMessage();
        EXPECT_EQ(GetPatcherUninstallPath(), c.expected);
    }
}

// The internal archive stands for an empty patch list: its path relative
// to the tomes folder when it begins with it; whole when the tomes folder
// only occurs further in, or when it lies elsewhere.
TEST_F(PatchGeneratorRegistryTest, TheInternalArchiveIsShortenedOnlyByATomesFolderThatBeginsItsPath)
{
    Tarvolin::Test::TempFolder other("tarvolin-patchother-");
    const std::string installPath = m_install.InstallPath();
    const struct {
        const char* label;
        std::string archive; // slashes
    } cases[] = {
        {"in a folder of the tomes folder", m_install.Path("Updates/Patch.KVR")},
        {"the tomes folder further in", other.Folder() + m_install.Folder() + "/Patch.KVR"},
        {"elsewhere", other.Path("Patch.KVR")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RestoreAll();
        SetDriverTexts();
        std::filesystem::remove(ScriptPath());
        const std::string written = WritePatch("Patch.KVR", {});
        std::filesystem::create_directories(std::filesystem::path(c.archive).parent_path());
        std::filesystem::copy_file(written, c.archive, std::filesystem::copy_options::overwrite_existing);
        const Result result = Generate(c.archive);
        ASSERT_TRUE(result.IsSuccess()) << result.GetMessage();
        const std::string text = Script();
        EXPECT_NE(text.find(ArchiveLine(SlashesToBackslashes(c.archive))), std::string::npos) << text;
        EXPECT_NE(text.find("to=\"Interface\\a.xml\""), std::string::npos);
    }
}

} // namespace
