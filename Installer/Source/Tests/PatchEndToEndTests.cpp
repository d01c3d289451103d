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
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/ConflictManager.h"
#include "Installer/Source/FileListParser.h"
#include "Installer/Source/PatchGenerator.h"
#include "Installer/Source/PatcherSpecific.h"
#include "Installer/Source/Tests/PatchScriptTestSupport.h"
#include "Installer/Source/Tests/PatcherTestSupport.h"
#include "Installer/Source/Tests/RepackTestSupport.h"
#include "TestSupport/ArchiveSigning.h"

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
        };
        host.initializeStreaming = [](const std::string&) {};
        SetPatchGeneratorHost(std::move(host));
    }
    void TearDown() override
    {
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
