// The patch script's opening of the patch archives, the patch notes, the
// rebuild of the patch archives, the post-patch actions and the footer over
// a table of models: each whole script (header, these sections, the
// driver's own lines, footer) equals its golden file byte for byte, passes
// xmlwf and xmllint, and is read by the real script parser with recording
// factories. TARVOLIN_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptParseSupport.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptTestSupport.h"

namespace {

using namespace PatchScriptTest;

// One record of a model.
struct RecordRow {
    std::string key;
    std::string container; // container text ("enUS", "enUS/Interface/Cache")
    std::string entry = "";
    const char* source = nullptr; // source container
    uint32_t size = 0;
    bool migration = false;
    bool deletion = false;
    bool hardDisk = false;
};

struct SectionModel {
    const char* name = "";
    std::vector<const char*> slots = {"base", "enUS"};
    // Patch archives written into the archive folder (name, members), and
    // other files there.
    std::vector<std::pair<std::string, Members>> patchArchives = {{"patch.KVR", {}}};
    std::vector<std::string> besideFiles = {};
    std::vector<std::string> installFiles = {};
    std::vector<RecordRow> records = {};
    int32_t patchIndex = 0;
    std::string launcher = "";
    uint32_t expectedArchiveCount = 1;
};

PatchRecordMap MakeRecords(const std::vector<RecordRow>& rows)
{
    PatchRecordMap records;
    for (const RecordRow& s : rows) {
        const char* source = s.source != nullptr ? InternString(s.source) : nullptr;
        PatchRecord record = s.deletion    ? PatchRecord::MakeDeletion(s.container)
                             : s.migration ? PatchRecord::MakeMigration(source, s.size, s.container)
                                           : PatchRecord(s.entry, source, false, false, s.size, false, nullptr,
                                                         s.container);
        record.isHardDiskFile = s.hardDisk;
        records.emplace(s.key, record);
    }
    return records;
}

class PatchArchiveSectionsTest : public PatchScriptFixture {
protected:
    void SetUp() override
    {
        PatchScriptFixture::SetUp();
        SetProgressTexts();
    }

    static void SetProgressTexts()
    {
        InstallerLocalization.Set("MeaningOfExtensionBTX", "textures");
        InstallerLocalization.Set("MeaningOfExtensionDDS", "surfaces \"dds\" & more");
        InstallerLocalization.Set("MeaningOfExtensionXML", "interface files");
        InstallerLocalization.Set("UnknownExtension", "other files");
        InstallerLocalization.Set("Installing%sInto%s", "Installing %s into %s");
        InstallerLocalization.Set("Migrating%sInto%s", "Migrating %s into %s");
    }
};

struct SectionRun {
    std::string text;
    std::string path;
    std::vector<Result> results;
    uint32_t archiveCount = 0;
    PatchRecordMap left;
};

// Writes the header, the sections under test in the driver's order with the
// driver's lines, and the footer.
SectionRun RunSections(const SectionModel& model, PatchGeneratorTest::FakeInstall& install,
                       const std::string& archiveFolder)
{
    SectionRun run;
    for (const std::string& file : model.installFiles)
        install.File(file);
    std::vector<ArchiveSlot> archives;
    for (const auto& [name, members] : model.patchArchives) {
        const std::string path = archiveFolder + "/" + name;
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(path, members)) << name;
        archives.push_back(ArchiveSlot{PatcherTest::OpenArchive(SlashesToBackslashes(path))});
        EXPECT_NE(archives.back().handle, 0u) << name;
    }
    for (const std::string& file : model.besideFiles)
        EXPECT_TRUE(Tarvolin::Test::WriteFile(archiveFolder + "/" + file, "partial"));

    LanguageSlots slots;
    for (const char* code : model.slots)
        slots.Add(code);
    PatchCommand command;
    command.patchIndex = model.patchIndex;
    command.launcherPath = model.launcher;
    command.patchVersion = "1.5.0";
    run.left = MakeRecords(model.records);

    LineWriter writer;
    RepackQueue notes;
    run.results.push_back(WritePatchScriptHeader(writer, command));
    run.results.push_back(WriteOpenPatchArchives(writer, archives, run.archiveCount));
    QueuePatchNotes(install.InstallPath(), notes);
    for (const ArchiveSlot& slot : archives)
        KFileCloseArchive(slot.handle);
    run.results.push_back(WritePatchNotes(writer, install.InstallPath(), notes));
    EXPECT_TRUE(notes.empty());
    writer.WriteLine("");
    writer.WriteLine(MakeRuleLine(3));
    writer.WriteLine("   <!-- Patching to files in archives -->");
    writer.WriteLine(MakeRuleLine(3));
    writer.WriteLine("   <target location=\"user\">");
    run.results.push_back(WritePatchArchives(writer, install.InstallPath(), slots, command, run.left));
    run.results.push_back(WritePostPatchActions(writer, command));
    writer.WriteLine("   </target>");
    run.results.push_back(WritePatchScriptFooter(writer, run.archiveCount));
    run.path = BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName;
    run.text = Tarvolin::Test::ReadFile(run.path);
    return run;
}

// Records of a base and an English slot exercising every step.
std::vector<RecordRow> EveryStep()
{
    return {
        {.key = "Interface\\Gone.xml", .container = "base", .deletion = true},
        {.key = "Sound\\Old.wav", .container = "enUS", .deletion = true},
        // Migration from two containers of one slot.
        {.key = "Interface\\Kept.xml", .container = "base", .source = "Data\\patch.KVR", .size = 11, .migration = true},
        {.key = "Interface\\Kept2.xml", .container = "base", .source = "Data\\patch-2.KVR", .size = 12, .migration = true},
        {.key = "Models\\Kept.btx", .container = "base", .source = "Data\\patch-2.KVR", .size = 13, .migration = true},
        // Copy patches (no source).
        {.key = "Interface\\New.xml", .container = "base", .entry = "new\\New.xml", .size = 20},
        {.key = "Art\\New.zzz", .container = "base", .entry = "new\\New.zzz", .size = 21},
        // Patches from two source archives, btx/dds/DDS.
        {.key = "Art\\a.btx", .container = "base", .entry = "p\\a.btx.patch", .source = "Data\\shared.KVR", .size = 30},
        {.key = "Art\\b.dds", .container = "base", .entry = "p\\b.dds.patch", .source = "Data\\shared.KVR", .size = 31},
        {.key = "Art\\C.DDS", .container = "base", .entry = "p\\C.DDS.patch", .source = "Data\\shared.KVR", .size = 32},
        {.key = "Art\\d.btx", .container = "base", .entry = "p\\d.btx.patch", .source = "Data\\patch.KVR", .size = 33},
        // English files, one in a folder (a view when PatchIndex is above 0).
        {.key = "Lex\\l.txt", .container = "enUS/Interface/Cache", .entry = "p\\l.patch", .source = "Data\\enUS\\lexicon-enUS.KVR",
         .size = 40},
        {.key = "Lex\\m.txt", .container = "enUS", .entry = "p\\m.patch", .source = "Data\\enUS\\lexicon-enUS.KVR", .size = 41},
        // A hard-disk file is not touched here.
        {.key = "Launcher.cfg", .container = "enUS", .entry = "p\\Launcher.patch", .hardDisk = true},
    };
}

std::vector<SectionModel> Models()
{
    return {
        {
            // Partial archives 1, 2 and 4: two are opened; two patch
            // archives; the notes in the second patch archive; a launcher.
            .name = "open-partials-notes",
            .patchArchives = {{"patch.KVR", {}}, {"second.KVR", {{"Patch.txt", "notes"}}}},
            .besideFiles = {"ovn-partial-1.KVR", "ovn-partial-2.KVR", "ovn-partial-4.KVR"},
            .launcher = "Orvandel Launcher & Co.app",
            .expectedArchiveCount = 4,
        },
        {
            // Both notes, no partial archive, an empty map, no launcher.
            .name = "notes-empty-map",
            .patchArchives = {{"patch.KVR", {{"Patch.html", "<p>notes</p>"}, {"Patch.txt", "notes"}}}},
            .records = {},
        },
        {
            .name = "every-step-index-0",
            .records = EveryStep(),
        },
        {
            // PatchIndex 2: the archives numbered 3, the previous-patch warn
            // for the missing English archive numbered 2 only; the view.
            .name = "every-step-index-2",
            .installFiles = {"Data/patch-2.KVR"},
            .records = EveryStep(),
            .patchIndex = 2,
        },
        {
            // "base" removed: the language in slot 0 gets its own archive,
            // not the shared one; a slot of hard-disk records only is
            // passed over.
            .name = "no-base-slot",
            .slots = {"enUS", "deDE"},
            .records = {{.key = "Lex\\m.txt", .container = "enUS", .entry = "p\\m.patch", .source = "Data\\enUS\\lexicon-enUS.KVR",
                         .size = 41},
                        {.key = "Launcher.cfg", .container = "deDE", .entry = "p\\Launcher.patch", .hardDisk = true}},
        },
        {
            // A folder with markup characters goes into the view escaped.
            .name = "view-escaped",
            .records = {{.key = "Lex\\l.txt", .container = "enUS/Inter\"face\"/<x>&y", .entry = "p\\l.patch",
                         .source = "Data\\enUS\\lexicon-enUS.KVR", .size = 40}},
            .patchIndex = 1,
        },
    };
}

TEST_F(PatchArchiveSectionsTest, ScriptsEqualTheirGoldenFilesAndParse)
{
    const bool update = std::getenv("TARVOLIN_UPDATE_GOLDEN") != nullptr;
    for (const SectionModel& model : Models()) {
        SCOPED_TRACE(model.name);
        RestoreAll();
        SetProgressTexts();
        PatchGeneratorTest::FakeInstall install;
        Tarvolin::Test::TempFolder outside("tarvolin-patch-");
        const std::string archiveFolder = outside.Path("Patches & <More>");
        std::filesystem::create_directories(archiveFolder);
        const SectionRun run = RunSections(model, install, archiveFolder);
        for (size_t i = 0; i < run.results.size(); ++i)
            EXPECT_TRUE(run.results[i].IsSuccess()) << "writer " << i << ": " << run.results[i].GetMessage();
        EXPECT_EQ(run.archiveCount, model.expectedArchiveCount);
        for (const auto& [key, record] : run.left)
            EXPECT_TRUE(record.isHardDiskFile) << key << " left";

        std::string text = ReplaceAll(run.text, install.InstallPath(), "{InstallPath}\\");
        text = ReplaceAll(text, XMLEscape(SlashesToBackslashes(archiveFolder)), "{PatchFolder}");
        text = ReplaceAll(text, GetPatchArchiveKeyText(), "{PublicKeyText}");
        if (update) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(GoldenPath(model.name), text));
        }
        EXPECT_EQ(text, Tarvolin::Test::ReadFile(GoldenPath(model.name)));
        ASSERT_GE(run.text.size(), 12u);
        EXPECT_EQ(run.text.substr(run.text.size() - 12), "</install>\r\n");
        ExpectWellFormed(run.path, model.name);
        PatchScriptParse::ExpectParsedInOrder(run.path, model.name);
    }
}

TEST_F(PatchArchiveSectionsTest, ProgressLinesFollowTheFileTypeIgnoringCase)
{
    std::string last = "<none>";
    std::string message;
    EXPECT_TRUE(UpdateProgressMessage(false, "btx", last, "Data\\enUS\\patch-enUS.KVR", message));
    EXPECT_EQ(message, "Installing textures into patch-enUS.KVR");
    EXPECT_TRUE(UpdateProgressMessage(true, "dds", last, "Data\\patch.KVR", message));
    EXPECT_EQ(message, "Migrating surfaces &quot;dds&quot; &amp; more into patch.KVR");
    EXPECT_FALSE(UpdateProgressMessage(false, "DDS", last, "Data\\patch.KVR", message));
    EXPECT_EQ(last, "dds");
    EXPECT_TRUE(UpdateProgressMessage(false, "q%sz", last, "patch.KVR", message));
    EXPECT_EQ(message, "Installing other files into patch.KVR");
}

TEST_F(PatchArchiveSectionsTest, ArchiveRecordsAreThoseOfTheCodeOutsideTheDisk)
{
    const PatchRecordMap records = MakeRecords({{.key = "a.txt", .container = "enUS", .entry = "a", .hardDisk = true},
                                                {.key = "b.txt", .container = "deDE", .entry = "b"}});
    EXPECT_FALSE(HasArchiveRecords(records, "enUS"));
    EXPECT_TRUE(HasArchiveRecords(records, "deDE"));
    EXPECT_FALSE(HasArchiveRecords(records, "base"));
    EXPECT_FALSE(HasArchiveRecords({}, "base"));
}

} // namespace
