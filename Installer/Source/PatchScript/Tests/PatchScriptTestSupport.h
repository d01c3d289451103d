// Helpers of the patch-script writer tests: a fixture with a private
// temporary folder for the installer (the script is written there), models
// of an installed game with a patch archive whose lists the real list
// readers turn into records, the whole script written in the driver's
// order, and its checks by outside XML tools and by the real script parser
// with recording factories.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/PatchScript/InstalledArchiveModel.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchArchiveKey.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "Installer/Source/PatchScript/Tests/PatchGeneratorTestSupport.h"

namespace PatchScriptTest {

using PatcherTest::Members;

// The installer's temporary folder inside a private folder of the test, the
// texts of the writers' messages, the build's key; all put back afterwards.
class PatchScriptFixture : public PatcherTest::PatcherFixture {
protected:
    void SetUp() override
    {
        PatcherFixture::SetUp();
        ASSERT_FALSE(m_temporary.Folder().empty());
        m_environment.Set("TMPDIR", m_temporary.Folder());
        ForgetInstallerTempFolder();
        SetWriterTexts();
        SetPatchArchiveKeyForTests({}, {});
    }
    void TearDown() override
    {
        SetPatchArchiveKeyForTests({}, {});
        ForgetInstallerTempFolder();
        PatcherFixture::TearDown();
    }

    // Puts the generator's values back between the models of one test.
    static void RestoreAll()
    {
        Restore();
        SetWriterTexts();
    }

    static void SetWriterTexts()
    {
        InstallerLocalization.Set("File%sNotFound", "File %s not found.");
        InstallerLocalization.Set("CouldntCreateFile%s", "Couldn't create %s.");
    }

    Tarvolin::Test::TempFolder m_temporary{"tarvolin-patchscript-"};
    Tarvolin::Test::ScopedEnvironment m_environment;
};

// One model of an installed game and a patch.
struct ScriptModel {
    const char* name = "";
    std::vector<const char*> languages = {}; // the slots after "base"
    // Files below the install folder ('/' separated; a name ending in '/'
    // is a folder), and anything else the model needs there.
    std::vector<std::string> files = {};
    std::function<void(const std::string& folder)> prepare = {};
    // The patch archive's lists; delete.lst and optional.lst are left out
    // when their flag is clear.
    std::string deleteList = "";
    bool hasDeleteList = true;
    std::string patchList = "";
    std::string revertList = "";
    std::string hardDiskList = "";
    std::string optionalList = "";
    bool hasOptionalList = false;
    // Existing backup archives (code, members) and base archives (codes).
    std::vector<std::pair<std::string, Members>> backups = {};
    std::vector<const char*> baseArchives = {};
    bool universal = false;
    bool ignoreBackupKvr = false;
    bool uninstallPath = false;
    std::string installBuild = "";
    std::string patchVersion = "1.4.2";
};

// What one model's run gave.
struct ScriptRun {
    std::unique_ptr<PatchGeneratorTest::FakeInstall> install;
    std::unique_ptr<Tarvolin::Test::TempFolder> outside; // the patch archive and the uninstall folder
    std::string installPath;
    std::string uninstallPath;
    std::string scriptPath;
    std::string text; // the whole script as written
    // The Results of header, delete list, clean-up, files on disk, backup
    // archives and of the close, in this order.
    std::vector<Result> results;
    PatchRecordMap records; // what the writers left
    BackupRebuildLines lines;
};

// The entries of a patch.lst text (field 1 of its "target;entry;container"
// lines), each with a content of its own length.
inline Members PatchEntries(const std::string& patchList)
{
    Members members;
    size_t start = 0;
    while (start < patchList.size()) {
        size_t end = patchList.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = patchList.size();
        const std::string line = patchList.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2 || line[1] == ':')
            continue;
        const std::string entry = GetField(line.c_str(), ';', 1);
        if (!entry.empty())
            members.emplace_back(entry, "patch data of " + entry);
    }
    return members;
}

// Runs the writers over the model in the driver's order, with the lines the
// driver writes itself between them, and closes the script.
inline std::unique_ptr<ScriptRun> RunModel(const ScriptModel& model)
{
    auto run = std::make_unique<ScriptRun>();
    run->install = std::make_unique<PatchGeneratorTest::FakeInstall>();
    run->outside = std::make_unique<Tarvolin::Test::TempFolder>("tarvolin-patch-");
    PatchGeneratorTest::FakeInstall& install = *run->install;
    run->installPath = install.InstallPath();
    PatcherTest::MakeFiles(install.Folder(), model.files);
    if (model.prepare)
        model.prepare(install.Folder());

    Members patch = PatchEntries(model.patchList);
    patch.emplace_back(k_patchListName, model.patchList);
    patch.emplace_back(k_revertListName, model.revertList);
    patch.emplace_back(k_hardDiskListName, model.hardDiskList);
    if (model.hasOptionalList)
        patch.emplace_back(k_optionalListName, model.optionalList);
    if (model.hasDeleteList)
        patch.emplace_back(k_deleteListName, model.deleteList);
    const std::string patchPath = run->outside->Path("patch.KVR");
    EXPECT_TRUE(PatchGeneratorTest::WriteArchive(patchPath, patch)) << model.name;
    ArchiveSlot slot{PatcherTest::OpenArchive(patchPath)};
    EXPECT_NE(slot.handle, 0u) << model.name;

    HardDiskFileMap hardDiskFiles;
    UninstallerFiles uninstallerFiles;
    EXPECT_TRUE(ReadPatchLists(run->records, hardDiskFiles, uninstallerFiles, &slot, 0).IsSuccess()) << model.name;

    LanguageSlots slots;
    slots.Add("base");
    for (const char* code : model.languages)
        slots.Add(code);
    for (const auto& [code, members] : model.backups)
        install.Archive(GetBackupArchiveName(code.c_str()), members);
    for (const char* code : model.baseArchives)
        install.Archive(GetBaseArchiveName(code), {{"Readme.txt", "base copy"}});

    PatchCommand command;
    command.universal = model.universal;
    command.installBuild = model.installBuild;
    command.patchVersion = model.patchVersion;
    IgnoreBackupKvr = model.ignoreBackupKvr;
    if (model.uninstallPath) {
        std::filesystem::create_directories(run->outside->Path("Uninstall Data"));
        run->uninstallPath = SlashesToBackslashes(run->outside->Path("Uninstall Data")) + "\\";
        UninstallDataPath = run->uninstallPath;
    }
    BackupFlags backupHasFiles{};
    if (!IgnoreBackupKvr) {
        for (size_t i = 1; i < slots.Count(); ++i)
            ScanBackupArchive(run->installPath + GetBackupArchiveName(slots[i]), slots[i], backupHasFiles[i],
                              hardDiskFiles);
    }

    LineWriter writer;
    RepackQueue queue;
    run->results.push_back(WritePatchScriptHeader(writer, command));
    run->results.push_back(WritePatchDeleteList(writer, run->installPath));
    run->results.push_back(WritePatchCleanup(writer, run->installPath, slots));
    run->results.push_back(WritePatchDiskFiles(writer, run->installPath, slots, backupHasFiles, run->records,
                                               hardDiskFiles, queue, run->lines, command));
    EXPECT_TRUE(queue.empty()) << model.name;
    writer.WriteLine("");
    writer.WriteLine(MakeRuleLine(3));
    writer.WriteLine("   <!-- Patching to files in archives -->");
    writer.WriteLine(MakeRuleLine(3));
    writer.WriteLine("   <target location=\"user\">");
    run->results.push_back(WriteBackupArchives(writer, slots, run->installPath, backupHasFiles, run->lines));
    writer.WriteLine("   </target>");
    writer.WriteLine("");
    writer.WriteLine("</install>");
    run->results.push_back(writer.Close());
    KFileCloseArchive(slot.handle);

    run->scriptPath = BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName;
    run->text = Tarvolin::Test::ReadFile(run->scriptPath);
    return run;
}

// Replaces every occurrence of a text.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The script with the parts that differ between runs named: the install
// and uninstall folders and the key text.
inline std::string Normalize(const ScriptRun& run)
{
    std::string text = ReplaceAll(run.text, run.installPath, "{InstallPath}\\");
    text = ReplaceAll(text, run.uninstallPath, "{UninstallPath}\\");
    return ReplaceAll(text, GetPatchArchiveKeyText(), "{PublicKeyText}");
}

inline std::string GoldenPath(const std::string& name)
{
    return std::string(TARVOLIN_SOURCE_DIR) + "/Installer/Source/PatchScript/Tests/Data/PatchScripts/" + name + ".xml";
}

// The outside checks of well-formedness: xmlwf (expat) prints nothing and
// exits with 0, xmllint exits with 0.
inline void ExpectWellFormed(const std::string& path, const std::string& what)
{
    Tarvolin::Test::ProgramOptions joined;
    joined.withStandardError = true;
    const Tarvolin::Test::ProgramResult expat = Tarvolin::Test::RunProgram({"xmlwf", path}, joined);
    EXPECT_EQ(expat.exitCode, 0) << what << ": " << expat.output;
    EXPECT_EQ(expat.output, "") << what;
    const Tarvolin::Test::ProgramResult libxml = Tarvolin::Test::RunProgram({"xmllint", "--noout", path}, joined);
    EXPECT_EQ(libxml.exitCode, 0) << what << ": " << libxml.output;
}

} // namespace PatchScriptTest
