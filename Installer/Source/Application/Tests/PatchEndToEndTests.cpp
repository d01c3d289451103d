// A patch end to end on the real engine: an installed game of edition level
// 2 (base and enUS) in a private folder, a patch archive signed with an
// openssl key made at run time that holds bsdiff's patch of a data file on
// disk (turned into the installer's header form by the independent
// converter), a delete.lst entry and the patch notes. The generator writes
// the script as start-up does before the engine starts; the script then goes
// through the real parser, the passes, the conflict manager's creation and
// its commit, the install body being the engine's own. The patched file,
// and its copy in the rebuilt backup archive (read with our reader and the
// independent one), must equal what bspatch makes from the old bytes and
// the original bsdiff patch, the deleted file must be gone, the notes
// installed, and nothing else of the tree changed; a patch archive
// tampered with after the script was written fails the install and, once
// the engine cleaned up, leaves the tree (sha256sum of every file) as it
// was.
//
// Then the run as a launch makes it, through the engine's Begin with the
// headless front end (and once through the console program with an answer
// file): members of the data archives patched into the rebuilt patch
// archives numbered by PatchIndex (each member read with our reader and the
// independent one equals what bspatch makes), a revert patch, a copy patch,
// members carried over from an earlier patch archive, the launcher named
// for shutdown, the uninstall data updated and accepted by xmllint; runs
// stopped at several points and a tampered archive leaving the install as
// it was; two PatchIndex 2 patches in a row; PatchIndex 3 without its
// previous archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/PatchScript/PatchGenerator.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptTestSupport.h"
#include "Installer/Source/PatchScript/Tests/PatcherTestSupport.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"
#include "Installer/Source/FileOperations/Tests/UninstallTestSupport.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/FaultShim.h"

namespace {

namespace fs = std::filesystem;
using PatchGeneratorTest::FakeInstall;

// Relative path ('/' separated) to "d" for a folder or the file's sha256sum.
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root)
{
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        tree[relative] = it->is_directory() ? "d" : PatchGeneratorTest::Sha256(it->path().string());
    }
    return tree;
}

class PatchEndToEndTest : public RepackTest::RepackFixture {
protected:
    static void SetUpTestSuite()
    {
        s_keys = std::make_unique<Tarvolin::Test::TempFolder>("tarvolin-patchkey-");
        s_haveKey = Tarvolin::Test::MakeSigningKey(s_keys->Folder(), "patch", &s_key);
    }
    static void TearDownTestSuite() { s_keys.reset(); }

    void SetUp() override
    {
        RepackFixture::SetUp();
        // The script's "log" elements are the real operation here, not the
        // repack fixture's stand-in.
        SetOperationFactory(OperationKind::Log, nullptr);
        ASSERT_TRUE(Tarvolin::Test::HaveProgram("bsdiff") && Tarvolin::Test::HaveProgram("bspatch"))
            << "bsdiff and bspatch are needed (scripts/install-deps.sh)";
        if (!s_haveKey)
            GTEST_SKIP() << "openssl could not make the test key";
        ASSERT_FALSE(m_temporary.Folder().empty());
        m_environment.Set("TMPDIR", m_temporary.Folder());
        // The registry emulation keeps its files in the test's folder.
        m_environment.Set("XDG_CONFIG_HOME", m_work.Path("config"));
        m_environment.Set("XDG_DATA_HOME", m_work.Path("data"));
        ForgetInstallerTempFolder();
        RestorePatcher();
        SetPatchArchiveKeyForTests(s_key.modulus, s_key.exponent);
        MakeGame();

        PatchGeneratorHost host;
        const std::string folder = m_install.InstallPath();
        host.tomesFolder = [folder] { return folder; };
        host.patchList = [] { return std::vector<std::string>(); };
        // Start-up's destination becomes the run's install folder, as the
        // engine's choice of the install location does with it.
        host.setDestinationPath = [this](const std::string& path) {
            m_destinations.push_back(path);
            ::InstallerState.AssignString(InstallerState::k_installPath, path);
            InstallerSetDestinationPath(path);
        };
        host.initializeStreaming = [](const std::string&) {};
        SetPatchGeneratorHost(std::move(host));
    }
    void TearDown() override
    {
        FaultShim::SetReadHook(nullptr);
        s_cancelOnRead = nullptr;
        InstallerSetDestinationPath("");
        InstallerClearLaunchOnShutdown();
        ::Conditions.Set("Win32", false);
        ::InstallerEngine.GetOperationList().Clear();
        ::InstallerEngine.ClearCancel();
        ::InstallerEngine.SetSuccess(false);
        ::InstallerEngine.SetUnpackState(InstallerEngine::k_unpackNotStarted);
        ::ConflictManager.Reset();
        UninstallDataPath.clear();
        SetPatchGeneratorHost({});
        SetPatchArchiveKeyForTests({}, {});
        RestorePatcher();
        ForgetInstallerTempFolder();
        RepackFixture::TearDown();
    }

    static void RestorePatcher()
    {
        PatcherTest::ResetPatcherState();
        for (const auto& [key, text] : std::vector<std::pair<const char*, const char*>>{
                 {"ContactTechSupport", "Contact support."},
                 {"Error%dOpening%sInArchive%s", "Error %d opening %s in %s."},
                 {"PatchMissingData%s", "The patch has no data for %s."},
                 {"%sExpectedVersion%d.%d.%d.%d", "%s expects version %d.%d.%d.%d."},
                 {"File%sNotFound", "File %s not found."},
                 {"CouldntCreateFile%s", "Couldn't create %s."},
                 {"File%sIsCorrupt", "File %s is corrupt."},
                 {"TryDownloadingAgain", "Try downloading again."},
                 {"CouldntOpenFile%s", "Could not open %s."}})
            InstallerLocalization.Set(key, text);
    }

    // The game: edition level 2 with base and enUS, a data file on disk
    // that the patch changes, one the delete list names, and others the
    // patch leaves alone.
    void MakeGame()
    {
        m_old = RepackTest::RandomBytes(6000, 42);
        m_new = m_old;
        for (size_t i = 1000; i < 1400; ++i)
            m_new[i] = static_cast<uint8_t>(m_new[i] ^ 0x5a);
        m_new.insert(m_new.begin() + 3000, 700, 0x11);
        m_install.File("Orvandel.app/Contents/Info.plist", "plist");
        m_install.Archive("Data\\shared.KVR", {{"Interface\\a.xml", "shared-a"}});
        m_install.Archive("Data\\enUS\\lexicon-enUS.KVR", {{"Lex\\l.txt", "lexicon"}});
        m_install.Archive("Data\\enUS\\voice-enUS.KVR", {{"Sound\\v.wav", "voice"}});
        m_install.File("Data/Engine.dat", RepackTest::ToText(m_old));
        m_install.File("Old.txt", "old");
        m_install.File("Keep.txt", "kept as it is");
    }

    // The signed patch archive, outside the game; the bsdiff patch of the
    // data file is left at m_bsdiff.
    std::string WritePatch()
    {
        const RepackTest::Bytes patch =
            RepackTest::MakeInstallerPatch(m_work, "Engine", m_old, m_new, false, &m_bsdiff);
        const PatcherTest::Members members = {
            {"patch.cmd", "TargetVersion 0.1.0.1\r\n"},
            {k_patchListName, "Data\\Engine.dat;p\\Engine.patch;base\r\n"},
            {k_revertListName, ""},
            {k_hardDiskListName, "Data\\Engine.dat;base\r\n"},
            {k_deleteListName, "Old.txt\r\n"},
            {"p\\Engine.patch", RepackTest::ToText(patch)},
            {"Patch.txt", "Notes of the patch."},
        };
        const std::string path = m_work.Path("Patch.KVR");
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(path, members));
        EXPECT_TRUE(Tarvolin::Test::SignArchiveFile(path, s_key, k_patchArchiveSignatureText));
        return path;
    }

    // Start-up's step: the generator with the patch archive open as the
    // internal one, then the written script's path.
    std::string Generate(const std::string& internalPath)
    {
        const ArchiveHandle internal = PatcherTest::OpenArchive(internalPath, 100);
        EXPECT_NE(internal, 0u);
        const Result result = GeneratePatchFileList(internal);
        if (internal != 0) {
            EXPECT_TRUE(KFileCloseArchive(internal));
        }
        EXPECT_TRUE(result.IsSuccess()) << result.GetMessage();
        EXPECT_EQ(m_destinations, std::vector<std::string>{m_install.InstallPath()});
        return BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName;
    }

    // The engine over the script: the parser, the validating, calculating
    // and conflict passes and the conflict manager's creation as the
    // engine's start does them, then the engine's own install body
    // (preflight, execute, commit, postflight); a failed body is cleaned
    // up as the engine does it. m_failedAt names the step that failed.
    bool RunEngine(const std::string& script)
    {
        m_errors.clear();
        List().Clear();
        const Result parsed = FileListParser::LoadFromFile(script.c_str(), &List());
        if (parsed.GetSeverity() > Result::WARNING) {
            m_failedAt = "parse";
            m_errors.push_back(parsed);
            return false;
        }
        for (EngineTest::Pass pass : {EngineTest::k_validate, EngineTest::k_calculate, EngineTest::k_conflict}) {
            if (!Run(pass, &m_errors)) {
                m_failedAt = EngineTest::PassName(pass);
                return false;
            }
        }
        if (!::ConflictManager.CreateAllObjects(m_errors)) {
            m_failedAt = "creation";
            ::InstallerEngine.InstallFailedCleanup();
            return false;
        }
        if (!::InstallerEngine.Install(m_errors)) {
            m_failedAt = "install";
            ::InstallerEngine.InstallFailedCleanup();
            return false;
        }
        return true;
    }

    std::string BspatchResult()
    {
        const std::string oldPath = m_work.Path("bspatch.old");
        const std::string newPath = m_work.Path("bspatch.new");
        EXPECT_TRUE(Tarvolin::Test::WriteFile(oldPath, m_old));
        EXPECT_EQ(Tarvolin::Test::RunToExit({"bspatch", oldPath, newPath, m_bsdiff}), 0);
        return PatchGeneratorTest::Sha256(newPath);
    }

    // --- patches of several kinds, and the run through Begin ----------------------

    // What a patch archive holds besides its lists' fixed members.
    struct PatchContents {
        std::string command = "TargetVersion 0.1.0.1\r\n";
        std::string patchList;
        std::string revertList;
        std::string hardDiskList;
        std::string deleteList;
        PatcherTest::Members entries;
    };

    // A signed patch archive at path (outside the game unless the path is
    // under it).
    std::string WritePatchArchive(const std::string& path, const PatchContents& contents)
    {
        PatcherTest::Members members = {
            {"patch.cmd", contents.command},           {k_patchListName, contents.patchList},
            {k_revertListName, contents.revertList},   {k_hardDiskListName, contents.hardDiskList},
            {k_deleteListName, contents.deleteList},
        };
        members.insert(members.end(), contents.entries.begin(), contents.entries.end());
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(path, members));
        EXPECT_TRUE(Tarvolin::Test::SignArchiveFile(path, s_key, k_patchArchiveSignatureText));
        return path;
    }

    // One file's change: the old and new bytes, the installer's patch and
    // the original bsdiff patch.
    struct Change {
        RepackTest::Bytes before;
        RepackTest::Bytes after;
        RepackTest::Bytes patch;
        std::string bsdiff;
    };
    Change MakeChange(const std::string& label, const RepackTest::Bytes& before, uint32_t seed)
    {
        Change change;
        change.before = before;
        change.after = before;
        for (size_t i = 100; i < change.after.size() && i < 400; ++i)
            change.after[i] = static_cast<uint8_t>(change.after[i] ^ (seed & 0xff) ^ 0x33);
        const RepackTest::Bytes tail = RepackTest::RandomBytes(500, seed);
        change.after.insert(change.after.begin() + static_cast<long>(change.after.size() / 2), tail.begin(),
                            tail.end());
        change.patch = RepackTest::MakeInstallerPatch(m_work, label, change.before, change.after, false, &change.bsdiff);
        return change;
    }

    // sha256sum of what bspatch makes of the old bytes with the bsdiff patch.
    std::string Bspatched(const std::string& label, const Change& change)
    {
        const std::string oldPath = m_work.Path(label + ".bspatch-old");
        const std::string newPath = m_work.Path(label + ".bspatch-new");
        EXPECT_TRUE(Tarvolin::Test::WriteFile(oldPath, change.before));
        EXPECT_EQ(Tarvolin::Test::RunToExit({"bspatch", oldPath, newPath, change.bsdiff}), 0) << label;
        return PatchGeneratorTest::Sha256(newPath);
    }

    // sha256sum of bytes, by the outside program.
    std::string Sha256Of(const RepackTest::Bytes& bytes)
    {
        const std::string path = m_work.Path("sha-input");
        EXPECT_TRUE(Tarvolin::Test::WriteFile(path, bytes));
        return PatchGeneratorTest::Sha256(path);
    }

    // The members of a rebuilt archive as both readers see them: name to
    // sha256sum, or a note of what went wrong.
    struct Members {
        std::map<std::string, std::string> ours;
        std::map<std::string, std::string> independent;
        bool opened = false;
        bool independentOk = false;
        std::string error;
    };
    Members ReadMembers(const std::string& relative, const std::vector<std::string>& names)
    {
        Members members;
        const RepackTargetTest::ReadBack back = RepackTargetTest::ReadArchive(m_install.Path(relative), names);
        members.opened = back.libraryOpened;
        members.independentOk = back.independentOk;
        members.error = back.dump.error;
        for (const auto& [name, bytes] : back.contents)
            members.ours[name] = Sha256Of(bytes);
        // The archive's own bookkeeping members ("(listfile)", "(attributes)")
        // are left out.
        for (const auto& [name, member] : back.dump.members)
            if (!name.starts_with("("))
                members.independent[name] = Sha256Of(member.data);
        return members;
    }
    void ExpectMembers(const std::string& relative, const std::map<std::string, std::string>& expected)
    {
        SCOPED_TRACE(relative);
        std::vector<std::string> names;
        for (const auto& [name, hash] : expected)
            names.push_back(name);
        const Members members = ReadMembers(relative, names);
        EXPECT_TRUE(members.opened);
        EXPECT_TRUE(members.independentOk) << members.error;
        EXPECT_EQ(members.ours, expected);
        // The independent reader sees every member: exactly these, and no
        // member left over from the archive the rebuild replaced.
        EXPECT_EQ(members.independent, expected);
    }

    // A front end that presses stop as soon as the progress sheet is up (its
    // show waits for the main thread: the install thread has not begun).
    class StoppingFrontEnd : public HeadlessFrontEnd {
    public:
        bool stopAtProgressSheet = false;
        void ShowProgressSheet(const ProgressSheetContents& contents) override
        {
            HeadlessFrontEnd::ShowProgressSheet(contents);
            if (stopAtProgressSheet && InstallerApp::Get() != nullptr)
                InstallerApp::Get()->ClickProgressSheetStop();
        }
    };

    // While set: the install thread's first read of a file whose path ends
    // so cancels the run, as the stop button would at that moment.
    static std::atomic<const char*> s_cancelOnRead;
    static int CancelOnRead(const char* path)
    {
        const char* suffix = s_cancelOnRead.load();
        if (suffix == nullptr || path == nullptr || !::InstallerEngine.GetInstallThreadBusy())
            return 0;
        if (std::string_view(path).ends_with(suffix))
            ::InstallerEngine.Cancel();
        return 0;
    }

    // The application as a launch starts it: the engine's Begin at the
    // destination the generator set, with the headless front end; the main
    // loop runs until the run completed and asked to quit.
    bool RunBegin(HeadlessFrontEnd& frontEnd)
    {
        {
            InstallerApp app(&frontEnd);
            app.Queue().Post([&app] { EXPECT_TRUE(app.BeginIfRequested()); }, false);
            app.Run();
        }
        return ::InstallerEngine.GetSuccess();
    }
    static std::string Sheets(const HeadlessFrontEnd& frontEnd)
    {
        std::string text;
        for (const ErrorSheetContents& sheet : frontEnd.ErrorSheets())
            text += sheet.message + ": " + sheet.listText + "\n";
        return text;
    }

    static std::unique_ptr<Tarvolin::Test::TempFolder> s_keys;
    static Tarvolin::Test::SigningKey s_key;
    static bool s_haveKey;

    Tarvolin::Test::TempFolder m_temporary{"tarvolin-patchtemp-"};
    Tarvolin::Test::TempFolder m_work{"tarvolin-patchwork-"};
    Tarvolin::Test::ScopedEnvironment m_environment;
    FakeInstall m_install;
    std::vector<std::string> m_destinations;
    RepackTest::Bytes m_old;
    RepackTest::Bytes m_new;
    std::string m_bsdiff;
    std::string m_failedAt;
};

std::unique_ptr<Tarvolin::Test::TempFolder> PatchEndToEndTest::s_keys;
Tarvolin::Test::SigningKey PatchEndToEndTest::s_key;
bool PatchEndToEndTest::s_haveKey = false;
std::atomic<const char*> PatchEndToEndTest::s_cancelOnRead{nullptr};

TEST_F(PatchEndToEndTest, TheGeneratedScriptPatchesDeletesAndInstallsTheNotesAndTouchesNothingElse)
{
    const std::string patch = WritePatch();
    const Tree before = Snapshot(m_install.Folder());
    const std::string script = Generate(patch);
    ASSERT_TRUE(RunEngine(script)) << m_failedAt << ": " << Messages() << Tarvolin::Test::ReadFile(script);
    const Tree after = Snapshot(m_install.Folder());

    EXPECT_EQ(after.at("Data/Engine.dat"), BspatchResult());
    EXPECT_EQ(Tarvolin::Test::ReadBytes(m_install.Path("Data/Engine.dat")), m_new);
    EXPECT_FALSE(fs::exists(m_install.Path("Old.txt")));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_install.Path("Patch.txt")), "Notes of the patch.");

    // The backup archive the generator rebuilds holds the patched copy too,
    // read with our reader and with the independent one.
    const RepackTargetTest::ReadBack backup =
        RepackTargetTest::ReadArchive(m_install.Path("Data/enUS/backup-enUS.KVR"), {"Data\\Engine.dat"});
    EXPECT_TRUE(backup.libraryOpened);
    EXPECT_EQ(backup.contents.count("Data\\Engine.dat") != 0 ? backup.contents.at("Data\\Engine.dat")
                                                               : RepackTest::Bytes(),
              m_new);
    EXPECT_TRUE(backup.independentOk) << backup.dump.error;
    const auto member = backup.dump.members.find("Data\\Engine.dat");
    ASSERT_NE(member, backup.dump.members.end());
    EXPECT_EQ(member->second.data, m_new);

    // Everything else that was there is as it was.
    for (const auto& [path, hash] : before) {
        if (path == "Data/Engine.dat" || path == "Old.txt")
            continue;
        const auto found = after.find(path);
        ASSERT_NE(found, after.end()) << path << " is gone";
        EXPECT_EQ(found->second, hash) << path << " changed";
    }
    // What is new: the notes, the backup archive and the folders the script
    // makes.
    std::set<std::string> added;
    for (const auto& [path, hash] : after)
        if (before.count(path) == 0)
            added.insert(path + (hash == "d" ? "/" : ""));
    EXPECT_EQ(added, (std::set<std::string>{"Patch.txt", "Data/enUS/backup-enUS.KVR", "Cache/", "Cache/QDB/",
                                              "Cache/QDB/enUS/"}));
}

TEST_F(PatchEndToEndTest, APatchArchiveTamperedWithAfterTheScriptWasWrittenLeavesTheTreeAsItWas)
{
    const std::string patch = WritePatch();
    const std::string script = Generate(patch);
    std::string bytes = Tarvolin::Test::ReadFile(patch);
    const size_t at = bytes.find("Notes of the patch.");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'n';
    ASSERT_TRUE(Tarvolin::Test::WriteFile(patch, bytes));

    const Tree before = Snapshot(m_install.Folder());
    EXPECT_FALSE(RunEngine(script)) << "the tampered archive was accepted";
    EXPECT_EQ(m_failedAt, "install");
    EXPECT_NE(Messages().find("File " + m_work.Path("Patch.KVR") + " is corrupt."), std::string::npos) << Messages();
    EXPECT_EQ(Snapshot(m_install.Folder()), before);
}

} // namespace

namespace {

// The run as a launch makes it: the generator at start-up, then the
// engine's Begin at the destination it set, with the headless front end.
// The game has members of its data archives patched (base and enUS), a
// revert patch of a member an earlier patch archive holds, a file the
// patch delivers whole (a copy patch), a member of the earlier patch
// archive the patch leaves alone (migrated), a data file on disk, a
// SetLauncher line, and the uninstall data an earlier install wrote.
class PatchBeginTest : public PatchEndToEndTest {
protected:
    void SetUp() override
    {
        PatchEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SetProductData();
        // The uninstall data belongs to the platform's install scripts.
        ::Conditions.Set("Win32", true);
        MakeRichGame();
    }

    void SetProductData()
    {
        ::InstallerProductData.Set("DisplayProductName", "Orvandel");
        // The uninstall registry value names the uninstall data; its folder
        // is the uninstall path.
        ::InstallerProductData.Set("BaseUninstallRegistryKey", "Software\\Tarvolin Test\\Orvandel\\UninstallPath");
    }

    // Between two runs of one test: the generator's values as at start-up.
    void Restart()
    {
        RestorePatcher();
        SetProductData();
        m_destinations.clear();
    }

    void MakeRichGame()
    {
        m_a = MakeChange("a", RepackTest::RandomBytes(4000, 1), 11);
        m_r = MakeChange("r", RepackTest::RandomBytes(3000, 2), 12);
        m_l = MakeChange("l", RepackTest::RandomBytes(2500, 3), 13);
        m_e = MakeChange("e", m_old, 14);
        m_whole = RepackTest::RandomBytes(1500, 4);
        RepackTest::Bytes earlier = m_r.before;
        earlier[10] = static_cast<uint8_t>(earlier[10] ^ 0xff);
        m_install.Archive("Data\\shared.KVR", {{"Interface\\a.xml", RepackTest::ToText(m_a.before)},
                                               {"Interface\\r.xml", RepackTest::ToText(m_r.before)},
                                               {"Interface\\keep.xml", "kept"}});
        m_install.Archive("Data\\enUS\\lexicon-enUS.KVR", {{"Lex\\l.txt", RepackTest::ToText(m_l.before)}});
        // What an earlier patch left: its copy of r.xml, and a file of its own.
        m_install.Archive("Data\\patch.KVR", {{"Interface\\r.xml", RepackTest::ToText(earlier)},
                                              {"Interface\\earlier.xml", "from an earlier patch"}});
        const std::string root = m_install.Folder();
        m_install.File("Uninstall.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<uninstall product=\"Orvandel\">\n"
                                        "<uninstall_file path=\"" + root + "/Old.txt\" />\n"
                                        "<uninstall_file path=\"" + root + "/Keep.txt\" />\n"
                                        "<uninstall_file path=\"" + root + "/Data/Engine.dat\" />\n"
                                        "<uninstall_file path=\"" + root + "/Data/shared.KVR\" />\n"
                                        "<uninstall_file path=\"" + root + "/Uninstall.xml\" type=\"defer\" />\n"
                                        "<uninstall_folder path=\"" + root + "\" />\n"
                                        "</uninstall>\n");
        ASSERT_TRUE(TRegSaveString("Software\\Tarvolin Test\\Orvandel", "UninstallPath", kTRegLocalMachine,
                                   m_install.Path("Uninstall.xml").c_str()));
    }

    std::string WriteRichPatch(const std::string& path)
    {
        PatchContents contents;
        contents.command = "TargetVersion 0.1.0.1\r\nSetLauncher \"Orvandel Launcher.app\"\r\n";
        contents.patchList = "Data\\Engine.dat;p\\Engine.patch;base\r\n"
                         "Interface\\a.xml;p\\a.patch;base\r\n"
                         "Interface\\r.xml;p\\r.patch;base\r\n"
                         "Interface\\whole.xml;p\\whole.patch;base\r\n"
                         "Lex\\l.txt;p\\l.patch;enUS\r\n";
        contents.revertList = "Interface\\r.xml;base\r\n";
        contents.hardDiskList = "Data\\Engine.dat;base\r\n";
        contents.deleteList = "Old.txt\r\n";
        contents.entries = {{"p\\Engine.patch", RepackTest::ToText(m_e.patch)},
                        {"p\\a.patch", RepackTest::ToText(m_a.patch)},
                        {"p\\r.patch", RepackTest::ToText(m_r.patch)},
                        {"p\\whole.patch", RepackTest::ToText(RepackTest::MakeCarryingPatch(m_whole))},
                        {"p\\l.patch", RepackTest::ToText(m_l.patch)},
                        {"Patch.txt", "Notes of the patch."}};
        return WritePatchArchive(path, contents);
    }

    // The uninstall data's entries ("file <path>", "folder <path>").
    std::set<std::string> UninstallEntries()
    {
        std::set<std::string> listed;
        const std::string text = Tarvolin::Test::ReadFile(m_install.Path("Uninstall.xml"));
        for (const auto& [kind, mark] : {std::pair<std::string, std::string>{"file ", "<uninstall_file path=\""},
                                         {"folder ", "<uninstall_folder path=\""}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
                const size_t start = at + mark.size();
                listed.insert(kind + text.substr(start, text.find('"', start) - start));
            }
        return listed;
    }

    Change m_a;
    Change m_r;
    Change m_l;
    Change m_e;
    RepackTest::Bytes m_whole;
};

TEST_F(PatchBeginTest, BeginInstallsEveryKindOfPatchIntoTheRebuiltArchivesAndRecordsTheUninstallData)
{
    const std::string patch = WriteRichPatch(m_work.Path("Patch.KVR"));
    const Tree before = Snapshot(m_install.Folder());
    const std::string script = Generate(patch);
    HeadlessFrontEnd frontEnd;
    ASSERT_TRUE(RunBegin(frontEnd)) << Sheets(frontEnd) << Tarvolin::Test::ReadFile(script);
    EXPECT_TRUE(frontEnd.ErrorSheets().empty()) << Sheets(frontEnd);
    const Tree after = Snapshot(m_install.Folder());

    // The data file on disk, and the members of the rebuilt archives: what
    // bspatch makes from the old bytes with the original bsdiff patch. The
    // revert patch applied to the pristine copy of the data archive, not to
    // the earlier patch's; the copy patch's member is the file it carried;
    // the earlier patch's own file was carried over.
    EXPECT_EQ(after.at("Data/Engine.dat"), Bspatched("e", m_e));
    ExpectMembers("Data/patch.KVR", {{"Interface\\a.xml", Bspatched("a", m_a)},
                                     {"Interface\\r.xml", Bspatched("r", m_r)},
                                     {"Interface\\whole.xml", Sha256Of(m_whole)},
                                     {"Interface\\earlier.xml", Sha256Of(RepackTest::ToBytes("from an earlier patch"))}});
    ExpectMembers("Data/enUS/patch-enUS.KVR", {{"Lex\\l.txt", Bspatched("l", m_l)}});
    EXPECT_FALSE(fs::exists(m_install.Path("Old.txt")));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_install.Path("Patch.txt")), "Notes of the patch.");

    // The data archives themselves are untouched, as is everything else.
    for (const auto& [path, hash] : before) {
        if (path == "Data/Engine.dat" || path == "Old.txt" || path == "Data/patch.KVR" || path == "Uninstall.xml")
            continue;
        const auto found = after.find(path);
        ASSERT_NE(found, after.end()) << path << " is gone";
        EXPECT_EQ(found->second, hash) << path << " changed";
    }

    // The launcher starts when the installer ends.
    EXPECT_EQ(InstallerGetLaunchOnShutdown(), m_install.Folder() + "/Orvandel Launcher.app");

    // The uninstall data: well formed, the deleted file dropped, what the
    // patch made added, the rest kept.
    EXPECT_EQ(UninstallTest::XmllintComplaint(m_install.Path("Uninstall.xml")), "");
    const std::set<std::string> listed = UninstallEntries();
    const std::string root = m_install.Folder();
    for (const char* kept : {"/Keep.txt", "/Data/Engine.dat", "/Data/shared.KVR", "/Uninstall.xml"})
        EXPECT_EQ(listed.count("file " + root + kept), 1u) << kept << "\n" << Tarvolin::Test::ReadFile(root + "/Uninstall.xml");
    for (const char* added : {"/Patch.txt", "/Data/enUS/patch-enUS.KVR", "/Data/enUS/backup-enUS.KVR"})
        EXPECT_EQ(listed.count("file " + root + added), 1u) << added << "\n" << Tarvolin::Test::ReadFile(root + "/Uninstall.xml");
    EXPECT_EQ(listed.count("file " + root + "/Old.txt"), 0u);
}

// A run stopped at several points, and one whose patch archive was
// tampered with after the script was written, leave every file of the
// install as it was (the uninstall data too).
TEST_F(PatchBeginTest, AStoppedRunOrATamperedPatchArchiveLeavesTheInstallAsItWas)
{
    struct Case {
        const char* label;
        bool stopAtProgressSheet;
        const char* cancelOnRead; // the install thread's read that stops it
        bool tamper;
    };
    const Case cases[] = {
        {"stopped as the progress sheet comes up", true, nullptr, false},
        {"stopped at the patch of the data file on disk", false, "/Data/Engine.dat", false},
        {"stopped while the language's archive is rebuilt", false, "/Data/enUS/lexicon-enUS.KVR", false},
        {"a tampered patch archive", false, nullptr, true},
    };
    const Tree before = Snapshot(m_install.Folder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Restart();
        const std::string patch = WriteRichPatch(m_work.Path(std::string("Patch-") + c.label[0] + ".KVR"));
        Generate(patch);
        if (c.tamper) {
            std::string bytes = Tarvolin::Test::ReadFile(patch);
            const size_t at = bytes.find("Notes of the patch.");
            ASSERT_NE(at, std::string::npos);
            bytes[at] = 'n';
            ASSERT_TRUE(Tarvolin::Test::WriteFile(patch, bytes));
        }
        s_cancelOnRead = c.cancelOnRead;
        FaultShim::SetReadHook(c.cancelOnRead != nullptr ? &CancelOnRead : nullptr);
        StoppingFrontEnd frontEnd;
        frontEnd.stopAtProgressSheet = c.stopAtProgressSheet;
        EXPECT_FALSE(RunBegin(frontEnd)) << "the run went through";
        FaultShim::SetReadHook(nullptr);
        s_cancelOnRead = nullptr;
        if (!c.tamper) {
            EXPECT_TRUE(::InstallerEngine.IsCanceled());
        } else {
            EXPECT_NE(Sheets(frontEnd).find("File " + patch + " is corrupt."), std::string::npos) << Sheets(frontEnd);
        }
        EXPECT_EQ(Snapshot(m_install.Folder()), before);
        EXPECT_EQ(InstallerGetLaunchOnShutdown(), "");
    }
}

// Two patches with PatchIndex 2 in a row: each rebuilds "Data\patch-2.KVR"
// and "Data\enUS\patch-enUS-2.KVR"; the second carries over the members of
// the first that it does not list (for enUS all of them: the language's
// archive is rebuilt from carried members alone).
TEST_F(PatchBeginTest, ASecondPatchOfTheSameIndexCarriesTheFirstOnesMembersOver)
{
    const Change b = MakeChange("b", RepackTest::RandomBytes(2000, 5), 15);
    m_install.Archive("Data\\shared.KVR", {{"Interface\\a.xml", RepackTest::ToText(m_a.before)},
                                           {"Interface\\b.xml", RepackTest::ToText(b.before)}});
    // The first patch of the language, which the numbered one follows.
    m_install.Archive("Data\\enUS\\patch-enUS.KVR", {{"Lex\\first.txt", "the language's first patch"}});
    PatchContents first;
    first.command = "TargetVersion 0.1.0.1\r\nPatchIndex 2\r\n";
    first.patchList = "Interface\\a.xml;p\\a.patch;base\r\nLex\\l.txt;p\\l.patch;enUS\r\n";
    first.entries = {{"p\\a.patch", RepackTest::ToText(m_a.patch)}, {"p\\l.patch", RepackTest::ToText(m_l.patch)}};
    Generate(WritePatchArchive(m_work.Path("First.KVR"), first));
    EXPECT_EQ(Tarvolin::Test::ReadFile(BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName)
                  .find("<warn "),
              std::string::npos);
    HeadlessFrontEnd firstRun;
    ASSERT_TRUE(RunBegin(firstRun)) << Sheets(firstRun);
    ExpectMembers("Data/patch-2.KVR", {{"Interface\\a.xml", Bspatched("a", m_a)}});
    ExpectMembers("Data/enUS/patch-enUS-2.KVR", {{"Lex\\l.txt", Bspatched("l", m_l)}});
    const Tree between = Snapshot(m_install.Folder());

    Restart();
    PatchContents second;
    second.command = first.command;
    second.patchList = "Interface\\b.xml;p\\b.patch;base\r\n";
    second.entries = {{"p\\b.patch", RepackTest::ToText(b.patch)}};
    const std::string script = Generate(WritePatchArchive(m_work.Path("Second.KVR"), second));
    EXPECT_NE(Tarvolin::Test::ReadFile(script).find("<repack type=\"kvrcopy\" input0=\"Interface\\a.xml\""),
              std::string::npos);
    HeadlessFrontEnd secondRun;
    ASSERT_TRUE(RunBegin(secondRun)) << Sheets(secondRun);
    ExpectMembers("Data/patch-2.KVR",
                  {{"Interface\\a.xml", Bspatched("a", m_a)}, {"Interface\\b.xml", Bspatched("b", b)}});
    ExpectMembers("Data/enUS/patch-enUS-2.KVR", {{"Lex\\l.txt", Bspatched("l", m_l)}});
    // The earlier patch archives and the data archives are as they were.
    const Tree after = Snapshot(m_install.Folder());
    for (const char* same :
         {"Data/patch.KVR", "Data/shared.KVR", "Data/enUS/lexicon-enUS.KVR", "Data/enUS/patch-enUS.KVR"})
        EXPECT_EQ(after.at(same), between.at(same)) << same;
}

// PatchIndex 3 on an install without "Data\patch-2.KVR": the script warns
// that the game will ignore the new archive; the warning is offered before
// anything is touched. Answered with Install the run goes on and builds
// "Data\patch-3.KVR"; answered with Cancel nothing changes.
TEST_F(PatchBeginTest, APatchWhosePreviousArchiveIsMissingWarnsAndGoesOnOrStopsAsAnswered)
{
    PatchContents contents;
    contents.command = "TargetVersion 0.1.0.1\r\nPatchIndex 3\r\n";
    contents.patchList = "Interface\\a.xml;p\\a.patch;base\r\n";
    contents.entries = {{"p\\a.patch", RepackTest::ToText(m_a.patch)}};
    const std::string patch = WritePatchArchive(m_work.Path("Third.KVR"), contents);
    const std::string warning =
        "The patch file being installed, \"patch-3.KVR,\" will be ignored by the game because \"patch-2.KVR\" "
        "does not exist.";
    const Tree before = Snapshot(m_install.Folder());
    for (const int32_t answer : {2, 1}) {
        SCOPED_TRACE(answer == 1 ? "Install" : "Cancel");
        Restart();
        Generate(patch);
        HeadlessFrontEnd frontEnd;
        frontEnd.SetErrorAnswer([answer](const ErrorSheetContents&) { return answer; });
        const bool installed = RunBegin(frontEnd);
        ASSERT_FALSE(frontEnd.ErrorSheets().empty());
        EXPECT_NE(frontEnd.ErrorSheets().front().listText.find(warning), std::string::npos) << Sheets(frontEnd);
        if (answer == 2) {
            EXPECT_FALSE(installed);
            EXPECT_EQ(Snapshot(m_install.Folder()), before);
            EXPECT_FALSE(fs::exists(m_install.Path("Data/patch-3.KVR")));
        } else {
            EXPECT_TRUE(installed) << Sheets(frontEnd);
            EXPECT_EQ(frontEnd.ErrorSheets().size(), 1u) << Sheets(frontEnd);
            ExpectMembers("Data/patch-3.KVR", {{"Interface\\a.xml", Bspatched("a", m_a)}});
            EXPECT_FALSE(fs::exists(m_install.Path("Data/patch-2.KVR")));
        }
    }
}

} // namespace

#if defined(TARVOLIN_CONSOLE_INSTALLER)
namespace {

// The console program over the generated script, the person's answers in
// an answer file on standard input. The program's start-up runs the
// generator too, but its internal archive holds no "patch.cmd", so it finds
// no patch; the script reaches it as its installer data's install script,
// in a tomes folder of its own. The program's built-in key is
// not the test's, so the key symbol is expanded to the test's key in the
// copy handed to it. PatchIndex 3 without "Data\patch-2.KVR": the warning
// is a question; "2" (Cancel) leaves the install as it was, "1" (Install)
// builds "Data\patch-3.KVR".
TEST_F(PatchBeginTest, TheConsoleProgramRunsTheGeneratedScriptAnsweredByAnAnswerFile)
{
    PatchContents contents;
    contents.command = "TargetVersion 0.1.0.1\r\nPatchIndex 3\r\n";
    contents.patchList = "Interface\\a.xml;p\\a.patch;base\r\n";
    contents.entries = {{"p\\a.patch", RepackTest::ToText(m_a.patch)}};
    std::string script = Tarvolin::Test::ReadFile(Generate(WritePatchArchive(m_work.Path("Third.KVR"), contents)));
    const std::string symbol = "{PublicKey}";
    const size_t at = script.find(symbol);
    ASSERT_NE(at, std::string::npos);
    script.replace(at, symbol.size(), GetPatchArchiveKeyText());

    const std::string tomes = m_work.Path("tomes");
    fs::create_directories(tomes);
    const std::string productDefs = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_defs>\n"
                                    "ProductName\tOrvandel\n</product_defs>\n";
    const std::string productData = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\n"
                                    "ProductName\tOrvandel\nDisplayProductName\tOrvandel\n"
                                    "MacOS_InstallerData\t::Orvandel Installer.KVR\n</product_data>\n";
    const std::string localization =
        Tarvolin::Test::ReadFile(std::string(TARVOLIN_SOURCE_DIR) + "/SampleProduct/Tomes/Localization.xml");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(tomes + "/ProductDefs.xml", productDefs));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(tomes + "/ProductData.xml", productData));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(tomes + "/Localization.xml", localization));
    // The internal archive start-up opens from the tomes folder, with the
    // text tables.
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(tomes + "/ovn-final.KVR",
                                                 {{"InstallCD\\ProductDefs.xml", productDefs},
                                                  {"InstallCD\\ProductData.xml", productData},
                                                  {"InstallCD\\Localization.xml", localization}}));
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(tomes + "/Orvandel Installer.KVR",
                                                 {{"InstallCD\\InstallerFileList\\InstallerFileList.xml", script}}));
    for (const char* folder : {"home/.config", "home/.local/share", "tmp"})
        fs::create_directories(m_work.Path(std::string("child/") + folder));

    const Tree before = Snapshot(m_install.Folder());
    for (const char* answers : {"2\n", "1\n"}) {
        SCOPED_TRACE(answers);
        Tarvolin::Test::ProgramOptions options;
        options.input = answers;
        options.withStandardError = true;
        const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
            {"env", "HOME=" + m_work.Path("child/home"), "XDG_CONFIG_HOME=" + m_work.Path("child/home/.config"),
             "XDG_DATA_HOME=" + m_work.Path("child/home/.local/share"),
             "XDG_STATE_HOME=" + m_work.Path("child/home/.local/state"), "TMPDIR=" + m_work.Path("child/tmp"),
             TARVOLIN_CONSOLE_INSTALLER, "--tomes=" + tomes, "--destination=" + m_install.Folder()},
            options);
        EXPECT_NE(run.output.find("will be ignored by the game because"), std::string::npos) << run.output;
        if (answers[0] == '2') {
            EXPECT_EQ(run.exitCode, 1) << run.output;
            EXPECT_EQ(Snapshot(m_install.Folder()), before);
        } else {
            ASSERT_EQ(run.exitCode, 0) << run.output;
            ExpectMembers("Data/patch-3.KVR", {{"Interface\\a.xml", Bspatched("a", m_a)}});
            const Tree after = Snapshot(m_install.Folder());
            for (const auto& [path, hash] : before) {
                const auto found = after.find(path);
                ASSERT_NE(found, after.end()) << path << " is gone";
                EXPECT_EQ(found->second, hash) << path << " changed";
            }
        }
    }
}

} // namespace
#endif

namespace {

// The runs above make one application object after another in one
// process. A call posted to an object and not run by its loop (a cancel
// after the loop ended, as a refused start-up's terminate makes) runs
// while the object is still there: the next object's loop never runs it
// against an object that is gone.
TEST(ApplicationLifetime, CallsQueuedForTheApplicationRunBeforeItGoes)
{
    HeadlessFrontEnd frontEnd;
    {
        InstallerApp app(&frontEnd);
        // The stop button's call, posted without waiting.
        ::InstallerEngine.Cancel();
    }
    EXPECT_EQ(MainThreadQueue::Instance().Pending(), 0u);
    const std::vector<std::string> events = frontEnd.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "button stop off"), events.end());
    ::InstallerEngine.ClearCancel();
}

} // namespace
