// The patch script's header, delete-list, clean-up, files-on-disk and
// backup-archive sections over a table of installed games and patches: each
// whole script equals its golden file byte for byte (CR LF lines, with the
// install folder, the uninstall folder and the key text named), passes
// xmlwf and xmllint, and is read by the real script parser with recording
// factories: every element and attribute is accepted (by the operation's
// own class where it exists, else by the element reference's attribute
// names and keywords) and the operations come out in the order of the
// elements as Python's XML reader lists them.
//
// TARVOLIN_UPDATE_GOLDEN=1 rewrites the golden files from the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptParseSupport.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptTestSupport.h"

namespace {

using namespace PatchScriptTest;
using namespace PatchScriptParse;

// --- the models -------------------------------------------------------------------------------

// A symbolic link at folder/name to target.
void Link(const std::string& folder, const std::string& name, const std::string& target)
{
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (folder + "/" + name).c_str()), 0) << name;
}

// name under folder, n folder levels deep ("L1/L2/.../Ln/name").
std::string Deep(int n, const std::string& name)
{
    std::string path;
    for (int i = 1; i <= n; ++i)
        path += "L" + std::to_string(i) + "/";
    return path + name;
}

// Four names of 200 bytes, the last with an ampersand.
std::string LongPath()
{
    return "Data\\enUS\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') + "\\" + std::string(200, 'c') +
           "\\" + std::string(190, 'd') + "&dd.txt";
}

const Members k_sharedBackup = {{"Shared.dll", std::string(120, 's')}, {"Other.txt", "other"}};

std::vector<ScriptModel> Models()
{
    return {
        {
            .name = "delete-all-absent",
            .files = {"Readme.txt"},
            .deleteList = "Gone.txt\r\nData\\Old\\\r\nMissing.app\r\n",
            .patchVersion = "1.4.2 \"Dusk\" & <Veil>",
        },
        {
            // Foo.app then foo.APP: one line for the first; one-byte lines
            // ignored; a link is removed as the link, a dangling one too.
            .name = "delete-mixed",
            .languages = {"enUS"},
            .files = {"Foo.app/Contents/Info.plist", "Readme.txt", "Old/", "Saved/Keep.txt", "Data & <More>/"},
            .prepare =
                [](const std::string& folder) {
                    Link(folder, "LinkedData", folder + "/Saved");
                    Link(folder, "Dangling", folder + "/nothing-here");
                },
            .deleteList = "Foo.app\r\nfoo.APP\r\n \r\nx\r\nReadme.txt\nOld\rLinkedData\\\r\nDangling\r\n"
                          "Data & <More>\r\n",
        },
        {
            // 15 folder levels below the install folder are examined, the
            // 16th is not.
            .name = "leftover-depth",
            .languages = {"enUS"},
            .files = {Deep(15, "Notes.TEMPORARY"), Deep(16, "Notes.TEMPORARY"), Deep(3, "Keep.txt")},
        },
        {
            .name = "leftover-sparse",
            .languages = {"enUS"},
            .prepare =
                [](const std::string& folder) {
                    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder + "/a.Trash", std::string()));
                    ASSERT_EQ(truncate((folder + "/a.Trash").c_str(), 5000000000LL), 0);
                },
        },
        {
            .name = "cache-slots",
            .languages = {"enUS", "frFR"},
        },
        {
            // A French backup holding a patched file: one patch line in the
            // backup block, no carry-over line for it; the other file of the
            // backup carries over.
            .name = "french-backup-patched",
            .languages = {"enUS", "frFR"},
            .files = {"Launcher.cfg"},
            .patchList = "Launcher.cfg;patches\\Launcher.cfg.patch;frFR\r\n",
            .hardDiskList = "Launcher.cfg;frFR\r\nOther.txt;frFR\r\n",
            .backups = {{"frFR", {{"Launcher.cfg", std::string(40, 'l')}, {"Other.txt", "other"}}}},
        },
        {
            // A "base" file with two backed-up languages: one on-disk line
            // (first language), a backup line per language.
            .name = "base-two-languages",
            .languages = {"enUS", "frFR"},
            .files = {"Shared.dll"},
            .patchList = "Shared.dll;patches\\Shared.dll.patch;base\r\n",
            .hardDiskList = "Shared.dll;base\r\n",
            .backups = {{"enUS", k_sharedBackup}, {"frFR", k_sharedBackup}},
        },
        {
            // The last language has no backup archive: the base file, patched
            // from the English backup, is not patched again from the disk,
            // and each rebuild names it once.
            .name = "base-last-language-without-backup",
            .languages = {"enUS", "frFR"},
            .files = {"Shared.dll"},
            .patchList = "Shared.dll;patches\\Shared.dll.patch;base\r\n",
            .hardDiskList = "Shared.dll;base\r\n",
            .backups = {{"enUS", k_sharedBackup}},
        },
        {
            .name = "universal",
            .languages = {"enUS"},
            .patchList = "Tools\\Helper.exe;patches\\Helper.exe;enUS\r\nSettings\\RunOnce.cfg;patches\\RunOnce.cfg;"
                         "enUS\r\n",
            .hardDiskList = "Tools\\Helper.exe;enUS\r\nSettings\\RunOnce.cfg;enUS\r\n",
            .universal = true,
        },
        {
            .name = "ignore-backup-kvr",
            .languages = {"enUS"},
            .files = {"Config.wtf"},
            .patchList = "Config.wtf;patches\\Config.wtf.patch;enUS\r\n",
            .hardDiskList = "Config.wtf;enUS\r\n",
            .backups = {{"enUS", {{"Config.wtf", "config"}}}},
            .ignoreBackupKvr = true,
        },
        {
            // Optional and run-once files patched on disk.
            .name = "disk-optional-run-once",
            .languages = {"enUS"},
            .files = {"Settings/RunOnce.cfg", "Data/enUS/Notes.txt"},
            .patchList = "Settings\\RunOnce.cfg;patches\\RunOnce.patch;enUS\r\n"
                         "Data\\enUS\\Notes.txt;patches\\Notes.patch;enUS\r\n",
            .hardDiskList = "Settings\\RunOnce.cfg;enUS\r\nData\\enUS\\Notes.txt;enUS\r\n",
            .optionalList = "Data\\enUS\\Notes.txt\r\n",
            .hasOptionalList = true,
        },
        {
            // Without an uninstall path the uninstaller's files get no line;
            // the backup's copy only carries over, and nothing is rebuilt.
            .name = "uninstaller-without-path",
            .languages = {"enUS"},
            .patchList = "Uninstall.exe;patches\\Uninstall.exe.patch;base\r\n",
            .hardDiskList = "Uninstall.exe;base\r\n",
            .backups = {{"enUS", {{"Uninstall.exe", std::string(64, 'u')}}}},
        },
        {
            .name = "uninstaller-with-path",
            .languages = {"enUS"},
            .patchList = "Uninstall.exe;patches\\Uninstall.exe.patch;base\r\n",
            .hardDiskList = "Uninstall.exe;base\r\n",
            .uninstallPath = true,
        },
        {
            .name = "revert-versions-path",
            .languages = {"enUS"},
            .patchList = "Versions\\Base100\\Game.app\\Info;patches\\Info.patch;enUS\r\n",
            .revertList = "Versions\\Base100\\Game.app\\Info;enUS\r\n",
            .hardDiskList = "Versions\\Base100\\Game.app\\Info;enUS\r\n",
            .baseArchives = {"enUS"},
            .installBuild = "ase200",
        },
        {
            // German-only base lines: the French rebuild still opens and
            // closes the French base archive.
            .name = "german-base-in-french",
            .languages = {"deDE", "frFR"},
            .patchList = "Data\\deDE\\Readme.txt;patches\\Readme.patch;deDE\r\n",
            .revertList = "Data\\deDE\\Readme.txt;deDE\r\n",
            .hardDiskList = "Data\\deDE\\Readme.txt;deDE\r\n",
            .baseArchives = {"deDE", "frFR"},
        },
        {
            // Lines far beyond 1023 characters are written whole.
            .name = "long-line",
            .languages = {"enUS"},
            .patchList = LongPath() + ";patches\\long.patch;enUS\r\n",
            .hardDiskList = LongPath() + ";enUS\r\n",
        },
    };
}

class PatchScriptGoldenTest : public PatchScriptFixture {};

TEST_F(PatchScriptGoldenTest, ScriptsEqualTheirGoldenFilesAndParse)
{
    const bool update = std::getenv("TARVOLIN_UPDATE_GOLDEN") != nullptr;
    for (const ScriptModel& model : Models()) {
        SCOPED_TRACE(model.name);
        RestoreAll();
        const std::unique_ptr<ScriptRun> run = RunModel(model);
        for (size_t i = 0; i < run->results.size(); ++i)
            EXPECT_TRUE(run->results[i].IsSuccess()) << model.name << " writer " << i << ": "
                                                     << run->results[i].GetMessage();
        for (const auto& [key, record] : run->records)
            EXPECT_FALSE(record.isHardDiskFile) << model.name << ": " << key << " left";

        const std::string normalized = Normalize(*run);
        if (update) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(GoldenPath(model.name), normalized));
        }
        EXPECT_EQ(normalized, Tarvolin::Test::ReadFile(GoldenPath(model.name))) << model.name;
        ExpectWellFormed(run->scriptPath, model.name);
        ExpectParsedInOrder(run->scriptPath, model.name);
    }
}

} // namespace
