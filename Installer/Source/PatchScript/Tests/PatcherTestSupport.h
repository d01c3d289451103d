// Helpers of the patch-script generator's tests: a fixture that puts the
// generator's process-wide values back to their start, fake install folders,
// patch archives written by the archive writer or by the independent fixture
// writer, and a text form of the record maps to compare them whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/PatchLists.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/Tests/ArchiveFixtureArchives.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Packages/Kivra/KFile.h"
#include "TestSupport/TestSupport.h"

namespace PatcherTest {

using Members = std::vector<std::pair<std::string, std::string>>;

// Empty files (and folders, for names ending in '/') below the folder; names
// use '/'.
inline void MakeFiles(const std::string& folder, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const std::filesystem::path path = std::filesystem::path(folder) / name;
        if (!name.empty() && name.back() == '/') {
            std::filesystem::create_directories(path);
            continue;
        }
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(path.string(), std::string("x"))) << path;
    }
}

// The independent fixture writer of the archive tests: an archive with the
// members uncompressed, each byte of a member's text a byte of the file.
inline bool WriteFixtureArchive(const std::string& path, const Members& members)
{
    return ArchiveFixture::WriteArchive(path, members, false);
}

// Opens an archive file; 0 when it does not open.
inline ArchiveHandle OpenArchive(const std::string& path, int32_t priority = 1000)
{
    ArchiveHandle handle = 0;
    return KFileOpenArchive(path.c_str(), priority, 0, &handle) ? handle : 0;
}

// One line per record in map order:
//   key|entry|container|folder|flags|size|source|slot
// flags: R resolved, O optional, M migration, D deletion, V revert patch,
// H hard-disk file, U uninstaller file, 1 run-once ('-' for a clear flag).
inline std::string Describe(const PatchRecordMap& records, const ArchiveSlot* slot = nullptr)
{
    std::string out;
    for (const auto& [key, r] : records) {
        std::string flags;
        flags += r.isResolved ? 'R' : '-';
        flags += r.isOptional ? 'O' : '-';
        flags += r.isMigration ? 'M' : '-';
        flags += r.isDeletion ? 'D' : '-';
        flags += r.isRevertPatch ? 'V' : '-';
        flags += r.isHardDiskFile ? 'H' : '-';
        flags += r.isUninstallerFile ? 'U' : '-';
        flags += r.isRunOnce ? '1' : '-';
        out += key + "|" + r.entryName + "|" + r.container + "|" + r.folder + "|" + flags + "|" +
               std::to_string(r.size) + "|" + (r.sourceContainer ? r.sourceContainer : "(none)") + "|" +
               (r.patchArchive == nullptr ? "-" : (r.patchArchive == slot ? "slot" : "other")) + "\n";
    }
    return out;
}

// One line per hard-disk entry in map order: path|code|inBackup|backupSize.
inline std::string Describe(const HardDiskFileMap& entries)
{
    std::string out;
    for (const auto& [path, e] : entries)
        out += path + "|" + e.container + "|" + (e.inBackup ? "1" : "0") + "|" +
               std::to_string(e.backupSize) + "\n";
    return out;
}

// The generator's process-wide values as at start: once-per-process
// results, switches, version texts, streaming off, the temporary localised
// texts and product data gone.
inline void ResetPatcherState()
{
    ResetPatcherOnceResults();
    ComponentPatch = false;
    IgnoreBackupKvr = false;
    FixFonts = false;
    SkipEditionCheck = false;
    UninstallDataPath.clear();
    OldVersionText.clear();
    NewVersionText.clear();
    InstallerSetStreaming(false);
    InstallerLocalization.RevertToPermanent();
    InstallerProductData.RevertToPermanent();
}

// Puts the generator's process-wide values back to their start before and
// after each test (and whenever a test calls Restore): once-per-process
// results, switches, version texts, streaming off; localised texts for the
// messages under test while the test runs. The edition level (the
// shared-archive count) is forgotten before and after each test only, so
// that a test decides it once and keeps it across its Restore calls.
class PatcherFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ForgetSharedArchiveCount();
        Restore();
    }
    void TearDown() override
    {
        Restore();
        ForgetSharedArchiveCount();
        InstallerLocalization.RevertToPermanent();
    }

    static void SetTexts()
    {
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
        InstallerLocalization.Set("Error%dOpening%sInArchive%s", "Error %d opening %s in %s.");
        InstallerLocalization.Set("PatchMissingData%s", "The patch has no data for %s.");
        InstallerLocalization.Set("%sExpectedVersion%d.%d.%d.%d", "%s expects version %d.%d.%d.%d.");
    }

    static void Restore()
    {
        ResetPatcherState();
        SetTexts();
    }
};

} // namespace PatcherTest
