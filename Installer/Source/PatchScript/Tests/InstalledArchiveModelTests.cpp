// The installed archive model over fake installs of edition levels 1, 2 and
// 3 written by the archive writer: records, sources, sizes, migration and
// deletion records against a table of expected results; the archives all
// closed afterwards; the backup archives' contents; FixFonts checked through
// our reader and the independent fixture reader, with the refused forms
// (compressed, CRC-32, MD5) left byte for byte as they were.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/PatchScript/InstalledArchiveModel.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/Tests/PatchGeneratorTestSupport.h"
#include "System/Buffers.h"

using PatcherTest::Describe;
using PatcherTest::Members;
using PatchGeneratorTest::ArchiveForm;
using PatchGeneratorTest::FakeInstall;

namespace {

// Puts severity and message in one string, so that a single comparison checks both. The severity
// name is taken as the library gives it: ERROR comes with two leading spaces, which the expected
// texts repeat.
std::string Show(const Result& result)
{
    return std::string(Result::GetSeverityName(result.GetSeverity())) + "|" + result.GetMessage();
}

// The number of archives open in the library.
int OpenArchiveCount()
{
    // Passing 0 asks for the first open archive and passing a handle asks for the one after it,
    // until 0 comes back. The list covers the whole library, so an archive left open by any code
    // in the process is counted.
    int count = 0;
    for (ArchiveHandle a = KFileGetNextArchive(0); a != 0; a = KFileGetNextArchive(a))
        ++count;
    return count;
}

// One archive to write into a fake install. The markers are names the archive marks as deleted;
// the model turns them into deletion records when it migrates that archive.
struct ArchiveRow {
    std::string path; // relative to the install folder
    Members members;
    std::vector<std::string> markers = {};
};

// The parts of a patch record that the tests vary. The container begins with the slot, "base" or a
// language code, and may go on with a folder after a separator, as in
// "enUS\\Data\\enUS\\lexicon-enUS.KVR".
struct RecordRow {
    std::string key;
    std::string entry;
    std::string container;
    uint32_t size = 0;
    bool revert = false;
    bool hardDisk = false;
};

void AddRecords(PatchRecordMap& records, const std::vector<RecordRow>& rows)
{
    for (const RecordRow& s : rows) {
        // Each record starts without an archive and unresolved, with the size the row gives; a
        // source found by the model raises that size if the source is larger.
        PatchRecord record(s.entry, nullptr, false, false, s.size, false, nullptr, s.container);
        record.isRevertPatch = s.revert;
        record.isHardDiskFile = s.hardDisk;
        // The map takes several records under one key: the three rows for Lex\\dup.txt all stay,
        // and the expected texts list them in the order they were added.
        records.emplace(s.key, record);
    }
}

// Sets only the two fields that decide which existing patch archives the model uses and leaves the
// rest of the command at its defaults.
PatchCommand CommandWith(int32_t patchIndex, bool universal = false)
{
    PatchCommand command;
    command.patchIndex = patchIndex;
    command.universal = universal;
    return command;
}

// Base of the tests that run the model. The edition level, the localization and ComponentPatch are
// process-wide, so the order is fixed: decide the level, call Restore, set the globals, then build
// the model.
class ArchiveModelFixture : public PatcherTest::PatcherFixture {
protected:
    void SetUp() override
    {
        PatcherFixture::SetUp();
        InstallerLocalization.Set("CouldntOpenFile%s", "Could not open %s.");
        // An archive left open by an earlier test would upset the counts made after each model
        // run, so it is caught before this test begins.
        ASSERT_EQ(OpenArchiveCount(), 0);
    }

    // The edition level: decided by the first call after it was forgotten,
    // and kept by Restore.
    static void DecideLevel(int32_t level)
    {
        // The level is kept after the first question, so it must be forgotten before the throwaway
        // install is asked about. shared.KVR alone makes level 2 and shared-2.KVR on top of it
        // makes level 3. Later installs no longer change the answer, which lets a level 2 row
        // leave shared.KVR out and still be treated as level 2.
        ForgetSharedArchiveCount();
        FakeInstall install;
        if (level >= 2)
            install.File("Data/shared.KVR");
        if (level >= 3)
            install.File("Data/shared-2.KVR");
        ASSERT_EQ(GetEditionLevel(install.InstallPath()), level);
    }

    // Builds the install, opens the new patch archive (priority 1000, no
    // user value, as the driver opens it) and runs the model.
    std::pair<std::string, std::string> Run(const std::vector<ArchiveRow>& archives,
                                            const std::vector<RecordRow>& rows, const PatchCommand& command,
                                            bool componentPatch = false)
    {
        // Restore comes before the localization text and ComponentPatch are set, so that neither
        // is lost to it and no value from an earlier row reaches this one.
        Restore();
        InstallerLocalization.Set("CouldntOpenFile%s", "Could not open %s.");
        FakeInstall install;
        for (const ArchiveRow& a : archives)
            install.Archive(a.path, a.members, ArchiveForm{false, 0, a.markers});
        // The counter gives each run its own file name, as one test goes through several rows with
        // the same scratch folder.
        const std::string newPatch = m_scratch.Path("new-" + std::to_string(m_runs++) + ".KVR");
        // Interface\\new.xml is in no installed archive, so its record must stay without a source
        // although this open archive has the file. Interface\\a.xml is in shared.KVR too, and the
        // model must name that one, not the new patch.
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(
            newPatch, {{"Interface\\new.xml", "new file"}, {"Interface\\a.xml", "patched a"}}));
        const ArchiveHandle patch = PatcherTest::OpenArchive(newPatch, 1000);
        EXPECT_NE(patch, 0u);

        PatchRecordMap records;
        AddRecords(records, rows);
        ComponentPatch = componentPatch;
        const Result result = BuildArchiveModel(install.InstallPath(), records, command);
        // Every archive the model opened is closed again.
        EXPECT_EQ(OpenArchiveCount(), 1);
        // The new patch archive belongs to the caller and not to the model: it is the one archive
        // still counted above, and it is closed here so that the next run starts from none.
        EXPECT_TRUE(KFileCloseArchive(patch));
        return {Show(result), Describe(records)};
    }

    Tarvolin::Test::TempFolder m_scratch;
    int m_runs = 0;
};

// --- installs of the three levels ------------------------------------------------------------

const Members k_shared = {{"Interface\\a.xml", "shared-a"},
                          {"Interface\\rev.xml", "shared-rev"},
                          {"Interface\\both.xml", "shared-both"}};
const Members k_lexicon = {{"Lex\\l.txt", "lexicon"}, {"Lex\\dup.txt", "lex-dup"}};
// Lex\\dup.txt is in both language archives with different lengths, 7 bytes in the lexicon and 14
// here, so the size in a result tells which archive was chosen.
const Members k_voice = {{"Sound\\v.wav", "voice!"}, {"Lex\\dup.txt", "voice-dup-long"}};

// Level 2, languages base and enUS, with the existing patch archives.
std::vector<ArchiveRow> LevelTwoInstall()
{
    // Contents differ in length wherever a file is in two archives, so a wrong source also shows
    // as a wrong size. Old\\one.xml has 10 bytes in patch.KVR and 11 in patch-2.KVR, and a
    // migration record of 11 proves that the newer archive won.
    return {
        {"Data\\shared.KVR", k_shared},
        {"Data\\enUS\\lexicon-enUS.KVR", k_lexicon},
        {"Data\\enUS\\voice-enUS.KVR", k_voice},
        {"Data\\patch.KVR",
         {{"Interface\\both.xml", "patch0-both-longer"},
          {"Interface\\rev.xml", "p0rev"},
          {"Old\\one.xml", "one-from-0"},
          {"Old\\zero.xml", "zero"}},
         {"Gone\\zero.xml"}},
        {"Data\\patch-2.KVR", {{"Old\\one.xml", "one-from-2!"}, {"Old\\two.xml", "two"}}, {"Gone\\two.xml"}},
        {"Data\\enUS\\patch-enUS.KVR", {{"Lex\\old.txt", "lexold"}}},
        {"Data\\enUS\\patch-enUS-2.KVR", {{"Lex\\old2.txt", "lexold2"}}, {"Lex\\gone.txt"}},
    };
}

// Each row stands for one rule: a plain record, a revert record, a size larger than the source's,
// a file only in the new patch, a file that an existing patch archive added, a hard-disk file, and
// a file held by two archives with and without a named container.
const std::vector<RecordRow> k_levelTwoRecords = {
    {"Interface\\a.xml", "a.patch", "base", 3},
    {"Interface\\rev.xml", "rev.patch", "base", 2, true},
    {"Interface\\both.xml", "both.patch", "base", 50},
    {"Interface\\new.xml", "new.xml", "base", 0},
    {"Old\\two.xml", "two.patch", "base", 1},
    {"Bin\\tool.exe", "tool.exe", "base", 0, false, true},
    {"Lex\\l.txt", "l.patch", "enUS", 1},
    {"Lex\\dup.txt", "dup.patch", "enUS", 0},
    {"Lex\\dup.txt", "dup2.patch", "enUS\\Data\\enUS\\lexicon-enUS.KVR", 0},
    {"Lex\\dup.txt", "dup3.patch", "enUS/Data/enUS/missing.KVR", 0},
};

// Works on its own copy of the list. A path that matches no row removes nothing, so it has to be
// spelled exactly as in LevelTwoInstall.
std::vector<ArchiveRow> Without(std::vector<ArchiveRow> archives, const std::string& path)
{
    std::erase_if(archives, [&](const ArchiveRow& a) { return a.path == path; });
    return archives;
}

// Lines of the level-two records that the passes with the existing patch
// archives resolve alike, in map order (by extension, then path).
const std::string k_toolLine = "Bin\\tool.exe|tool.exe|base||-----H--|0|(none)|-\n";
// The first record names no archive and gets the voice archive's 14 bytes, which win over the
// lexicon. The second names the lexicon and gets its 7 bytes. The third names an archive that does
// not exist and falls back to the voice archive. The fourth column is the named folder, its
// separators kept as written and a backslash added at the end.
const std::string k_dupLines =
    "Lex\\dup.txt|dup.patch|enUS||R-------|14|Data\\enUS\\voice-enUS.KVR|-\n"
    "Lex\\dup.txt|dup2.patch|enUS|Data\\enUS\\lexicon-enUS.KVR\\|R-------|7|Data\\enUS\\lexicon-enUS.KVR|-\n"
    "Lex\\dup.txt|dup3.patch|enUS|Data/enUS/missing.KVR\\|R-------|14|Data\\enUS\\voice-enUS.KVR|-\n";
const std::string k_lexiconLine = "Lex\\l.txt|l.patch|enUS||R-------|7|Data\\enUS\\lexicon-enUS.KVR|-\n";
const std::string k_interfaceLines =
    "Interface\\a.xml|a.patch|base||R-------|8|Data\\shared.KVR|-\n"
    "Interface\\both.xml|both.patch|base||R-------|50|Data\\patch.KVR|-\n"
    "Interface\\new.xml|new.xml|base||--------|0|(none)|-\n"
    "Interface\\rev.xml|rev.patch|base||R---V---|10|Data\\shared.KVR|-\n";
const std::string k_twoLine = "Old\\two.xml|two.patch|base||R-------|3|Data\\patch-2.KVR|-\n";

// Runs the table once for each edition level, since the level decides which archive rows the model
// knows and is settled once per process until it is forgotten.
class ArchiveModelTable : public ArchiveModelFixture, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override
    {
        ArchiveModelFixture::SetUp();
        // A fatal failure in here also keeps the test body from running, so no row is tried at the
        // wrong level.
        DecideLevel(GetParam());
    }
};

TEST_P(ArchiveModelTable, RecordsSourcesMigrationsAndDeletions)
{
    // A row gives the level, the install, the records of the patch and the command; the outcome is
    // the result as Show writes it and the full list of records as Describe writes it. A record
    // that is added without need fails the row just as a missing one does.
    struct Case {
        const char* label;
        int32_t level;
        std::vector<ArchiveRow> archives;
        std::vector<RecordRow> records;
        PatchCommand command;
        std::string result;
        // The lines follow the map's order, so a migrated or deleted file appears between the
        // patch's own records. Lex\\gone.txt stands among the other .txt files and Gone\\two.xml
        // before the Interface files.
        std::string expected;
        bool componentPatch = false;
    };
    // In the level 2 rows patch.KVR counts as number 1 and patch-2.KVR as number 2, and an archive
    // migrates if its number is above patchIndex: both for 0, one for 1, none for 2. An archive
    // that does not migrate is still a source, so both.xml keeps coming from patch.KVR with
    // patchIndex 2. A file that already has a record, such as Old\\two.xml, gets no migration
    // record.
    const Case cases[] = {
        {"no PatchIndex: both existing patch archives of a slot migrate, the newer one first; a revert record "
         "resolves to the data archive, any other to the existing patch archive; a file only in the new patch "
         "archive stays unresolved",
         2, LevelTwoInstall(), k_levelTwoRecords, CommandWith(0), "SUCCESS|",
         k_toolLine + k_dupLines +
             "Lex\\gone.txt||enUS||R--D----|0|(none)|-\n" + k_lexiconLine +
             "Lex\\old.txt||enUS||R-M-----|6|Data\\enUS\\patch-enUS.KVR|-\n"
             "Lex\\old2.txt||enUS||R-M-----|7|Data\\enUS\\patch-enUS-2.KVR|-\n"
             "Gone\\two.xml||base||R--D----|0|(none)|-\n"
             "Gone\\zero.xml||base||R--D----|0|(none)|-\n" +
             k_interfaceLines +
             "Old\\one.xml||base||R-M-----|11|Data\\patch-2.KVR|-\n" + k_twoLine +
             "Old\\zero.xml||base||R-M-----|4|Data\\patch.KVR|-\n"},
        {"patchIndex 1: only the archive numbered 2 migrates", 2, LevelTwoInstall(), k_levelTwoRecords,
         CommandWith(1), "SUCCESS|",
         k_toolLine + k_dupLines +
             "Lex\\gone.txt||enUS||R--D----|0|(none)|-\n" + k_lexiconLine +
             "Lex\\old2.txt||enUS||R-M-----|7|Data\\enUS\\patch-enUS-2.KVR|-\n"
             "Gone\\two.xml||base||R--D----|0|(none)|-\n" +
             k_interfaceLines + "Old\\one.xml||base||R-M-----|11|Data\\patch-2.KVR|-\n" + k_twoLine},
        {"patchIndex 2: nothing migrates", 2, LevelTwoInstall(), k_levelTwoRecords, CommandWith(2), "SUCCESS|",
         k_toolLine + k_dupLines + k_lexiconLine + k_interfaceLines + k_twoLine},
        {"Universal: no existing patch archive opens and only the revert record gets a source", 2,
         LevelTwoInstall(), k_levelTwoRecords, CommandWith(0, true), "SUCCESS|",
         "Bin\\tool.exe|tool.exe|base||-----H--|0|(none)|-\n"
         "Lex\\dup.txt|dup.patch|enUS||--------|0|(none)|-\n"
         "Lex\\dup.txt|dup2.patch|enUS|Data\\enUS\\lexicon-enUS.KVR\\|--------|0|(none)|-\n"
         "Lex\\dup.txt|dup3.patch|enUS|Data/enUS/missing.KVR\\|--------|0|(none)|-\n"
         "Lex\\l.txt|l.patch|enUS||--------|1|(none)|-\n"
         "Interface\\a.xml|a.patch|base||--------|3|(none)|-\n"
         "Interface\\both.xml|both.patch|base||--------|50|(none)|-\n"
         "Interface\\new.xml|new.xml|base||--------|0|(none)|-\n"
         "Interface\\rev.xml|rev.patch|base||R---V---|10|Data\\shared.KVR|-\n"
         "Old\\two.xml|two.patch|base||--------|1|(none)|-\n"},
        {"a missing required per-locale archive fails with \"****\" in its name; the base slot's records stay",
         2, Without(LevelTwoInstall(), "Data\\enUS\\voice-enUS.KVR"), k_levelTwoRecords, CommandWith(2),
         "  ERROR|Could not open voice-****.KVR. Contact support.",
         "Bin\\tool.exe|tool.exe|base||-----H--|0|(none)|-\n"
         "Lex\\dup.txt|dup.patch|enUS||--------|0|(none)|-\n"
         "Lex\\dup.txt|dup2.patch|enUS|Data\\enUS\\lexicon-enUS.KVR\\|--------|0|(none)|-\n"
         "Lex\\dup.txt|dup3.patch|enUS|Data/enUS/missing.KVR\\|--------|0|(none)|-\n"
         "Lex\\l.txt|l.patch|enUS||--------|1|(none)|-\n"
         "Interface\\a.xml|a.patch|base||R-------|8|Data\\shared.KVR|-\n"
         "Interface\\both.xml|both.patch|base||R-------|50|Data\\patch.KVR|-\n"
         "Interface\\new.xml|new.xml|base||--------|0|(none)|-\n"
         "Interface\\rev.xml|rev.patch|base||R---V---|10|Data\\shared.KVR|-\n"
         "Old\\two.xml|two.patch|base||R-------|3|Data\\patch-2.KVR|-\n"},
        {"a missing required base archive stops the model at the first slot", 2,
         Without(LevelTwoInstall(), "Data\\shared.KVR"), {{"Interface\\rev.xml", "rev.patch", "base", 2, true},
                                                          {"Lex\\l.txt", "l.patch", "enUS", 1}},
         CommandWith(0), "  ERROR|Could not open shared.KVR. Contact support.",
         "Lex\\l.txt|l.patch|enUS||--------|1|(none)|-\n"
         "Interface\\rev.xml|rev.patch|base||----V---|2|(none)|-\n"},
        {"an installed language that the patch does not carry stops the model before anything opens", 2,
         [] {
             auto archives = LevelTwoInstall();
             // A lexicon archive in its own folder is enough to make deDE an installed language.
             // The records name only base and enUS, and the model must stop before it gives any of
             // them a source.
             archives.push_back({"Data\\deDE\\lexicon-deDE.KVR", k_lexicon});
             return archives;
         }(),
         {{"Interface\\a.xml", "a.patch", "base", 3}, {"Lex\\l.txt", "l.patch", "enUS", 1}}, CommandWith(0),
         "  ERROR|The patch has no data for deDE. Contact support. (SetLanguage)",
         "Lex\\l.txt|l.patch|enUS||--------|1|(none)|-\n"
         "Interface\\a.xml|a.patch|base||--------|3|(none)|-\n"},

        {"level 1: the rows of level 1 only (an archive of a later level is not opened); a missing optional "
         "archive is skipped",
         1,
         {{"Data\\keep.KVR", {{"Keep\\k.xml", "keep"}}},
          {"Data\\weave.KVR", {}},
          {"Data\\loam.KVR", {}},
          {"Data\\chime.KVR", {}},
          {"Data\\form.KVR", {}},
          {"Data\\sundry.KVR", {}},
          {"Data\\glyph.KVR", {{"Fonts\\G.TTF", "glyph"}}},
          {"Data\\panel.KVR", {}},
          {"Data\\voice.KVR", {}},
          {"Data\\ledger.KVR", {{"Keep\\k.xml", "ledger-wins"}}},
          {"Data\\rift.KVR", {{"Rift\\r.xml", "rift"}}},
          {"Data\\patch-2.KVR", {{"Old\\p.xml", "p2"}}}},
         {{"Keep\\k.xml", "k.patch", "base", 1}, {"Fonts\\G.TTF", "g.patch", "base", 1},
          {"Rift\\r.xml", "r.patch", "base", 1}},
         CommandWith(0), "SUCCESS|",
         "Fonts\\G.TTF|g.patch|base||R-------|5|Data\\glyph.KVR|-\n"
         "Keep\\k.xml|k.patch|base||R-------|11|Data\\ledger.KVR|-\n"
         "Old\\p.xml||base||R-M-----|2|Data\\patch-2.KVR|-\n"
         "Rift\\r.xml|r.patch|base||--------|1|(none)|-\n"},
        {"level 1: a missing required archive", 1,
         {{"Data\\keep.KVR", {}}, {"Data\\weave.KVR", {}}, {"Data\\loam.KVR", {}}, {"Data\\chime.KVR", {}},
          {"Data\\form.KVR", {}}, {"Data\\sundry.KVR", {}}, {"Data\\glyph.KVR", {}}, {"Data\\panel.KVR", {}},
          {"Data\\voice.KVR", {}}},
         {{"Keep\\k.xml", "k.patch", "base", 1}}, CommandWith(0),
         "  ERROR|Could not open ledger.KVR. Contact support.", "Keep\\k.xml|k.patch|base||--------|1|(none)|-\n"},

        {"level 3: a per-locale row without \"****\" opens for the language slot only; no row of level 1", 3,
         {{"Data\\keep.KVR", {{"Keep\\k.xml", "keep"}}},
          {"Data\\shared.KVR", {{"Common\\c.xml", "c"}}},
          {"Data\\shared-2.KVR", {{"Common\\c.xml", "c-2"}}},
          {"Data\\duskveil.KVR", {{"Dusk\\d.xml", "dusk"}}},
          {"Data\\tarn.KVR", {{"Tarn\\t.xml", "tarn"}}},
          {"Data\\enUS\\lexicon-enUS.KVR", {}},
          {"Data\\enUS\\voice-enUS.KVR", {}},
          {"Data\\enUS\\duskveil-voice-enUS.KVR", {{"Dusk\\dv.wav", "dusk voice"}}},
          {"Data\\enUS\\patch-enUS-2.KVR", {{"Tarn\\t.xml", "patched tarn"}}}},
         {{"Keep\\k.xml", "k.patch", "base", 1},
          {"Common\\c.xml", "c.patch", "base", 1},
          {"Dusk\\d.xml", "d.patch", "base", 1},
          {"Tarn\\t.xml", "t.patch", "base", 1},
          {"Tarn\\t.xml", "t.patch", "enUS", 1, true},
          {"Dusk\\dv.wav", "dv.patch", "enUS", 1}},
         CommandWith(1), "SUCCESS|",
         "Dusk\\dv.wav|dv.patch|enUS||R-------|10|Data\\enUS\\duskveil-voice-enUS.KVR|-\n"
         "Common\\c.xml|c.patch|base||R-------|3|Data\\shared-2.KVR|-\n"
         "Dusk\\d.xml|d.patch|base||R-------|4|Data\\duskveil.KVR|-\n"
         "Keep\\k.xml|k.patch|base||--------|1|(none)|-\n"
         "Tarn\\t.xml|t.patch|base||--------|1|(none)|-\n"
         "Tarn\\t.xml|t.patch|enUS||R---V---|4|Data\\tarn.KVR|-\n"},
    };

    // Counts the rows that match the level, so that a level without rows fails at the end instead
    // of passing with nothing checked.
    int ran = 0;
    for (const Case& c : cases) {
        if (c.level != GetParam())
            continue;
        ++ran;
        SCOPED_TRACE(c.label);
        // Each row gets a fresh install and a fresh set of records from Run, so the rows do not
        // depend on their order.
        const auto [result, records] = Run(c.archives, c.records, c.command, c.componentPatch);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(records, c.expected);
    }
    EXPECT_GT(ran, 0);
}

// Level 1 opens its own set of archives and leaves rift.KVR closed although it is there. Level 3
// leaves keep.KVR closed in turn and prefers shared-2.KVR to shared.KVR, which shows as 3 bytes
// for Common\\c.xml and not 1.
INSTANTIATE_TEST_SUITE_P(EditionLevels, ArchiveModelTable, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             // The suffix makes the test names end in Level1, Level2 and Level3; a
                             // suffix may hold only letters, digits and underscores.
                             return "Level" + std::to_string(info.param);
                         });

// --- streaming ------------------------------------------------------------------------------

TEST_F(ArchiveModelFixture, StreamingLiftsThePerLocaleFilter)
{
    DecideLevel(2);
    // Streaming: every language of the table is a slot, and every slot
    // takes the rows of both kinds, so the base slot opens the per-locale
    // names made with "base" too.
    std::vector<ArchiveRow> archives = {{"Data\\shared.KVR", {{"Common\\c.xml", "shared"}}}};
    for (uint32_t i = 0; i < GetLanguageCount(); ++i) {
        const std::string code = GetLanguageCodes()[i];
        // The single file in each lexicon is named after its language, so a record finds a source
        // only if the lexicon of its own slot was opened. The voice archive below stays empty but
        // must exist, because it is required for each slot.
        archives.push_back({"Data\\" + code + "\\lexicon-" + code + ".KVR", {{"Lex\\" + code + ".txt", code}}});
        archives.push_back({"Data\\" + code + "\\voice-" + code + ".KVR", {}});
    }
    Restore();
    // The test repeats the steps of Run by hand, because the streaming switch has to be set after
    // Restore and before the model runs, and Run calls Restore itself.
    InstallerSetStreaming(true);
    FakeInstall install;
    for (const ArchiveRow& a : archives)
        install.Archive(a.path, a.members);
    PatchRecordMap records;
    // The last record asks for enUS.txt in the deDE slot. Only the enUS lexicon has that file, so
    // the record must stay unresolved: lifting the filter on rows does not let one slot take files
    // from another.
    AddRecords(records, {{"Lex\\base.txt", "b.patch", "base", 0},
                         {"Lex\\koKR.txt", "k.patch", "koKR", 0},
                         {"Lex\\enUS.txt", "e.patch", "deDE", 0}});
    // Only base, koKR and deDE have records here. Without this setting, a language that is
    // installed but has no records stops the model, as the deDE row of the table shows.
    ComponentPatch = true;
    InstallerLocalization.Set("CouldntOpenFile%s", "Could not open %s.");
    EXPECT_EQ(Show(BuildArchiveModel(install.InstallPath(), records, CommandWith(2))), "SUCCESS|");
    EXPECT_EQ(Describe(records),
              "Lex\\base.txt|b.patch|base||R-------|4|Data\\base\\lexicon-base.KVR|-\n"
              "Lex\\enUS.txt|e.patch|deDE||--------|0|(none)|-\n"
              "Lex\\koKR.txt|k.patch|koKR||R-------|4|Data\\koKR\\lexicon-koKR.KVR|-\n");
    // No new patch archive is opened in this test, so the count must be 0 and not 1 as in Run.
    EXPECT_EQ(OpenArchiveCount(), 0);
}

// --- backup archives -------------------------------------------------------------------------

TEST_F(ArchiveModelFixture, BackupContentsMarkTheHardDiskEntries)
{
    FakeInstall install;
    install.Archive("Data\\enUS\\backup-enUS.KVR",
                    {{"Bin\\tool.exe", "tool-body"}, {"Bin\\extra.dll", "dll!"}, {"Docs\\readme.txt", "read me"}});
    // Holds Bin\\tool.exe with 16 bytes against 9 in the first archive, so the second read shows
    // whether an earlier size is replaced.
    install.Archive("Data\\enUS\\other-backup.KVR", {{"Bin\\tool.exe", "a different size"}, {"New\\n.txt", "n"}});

    // One entry for each way of matching: the same code, "base" with the path in another letter
    // case, and a foreign code. The deDE entry must stay unmarked with size 0, while an enUS entry
    // for the same path is added beside it.
    HardDiskFileMap entries;
    entries.emplace("Bin\\tool.exe", HardDiskFileEntry("enUS"));
    entries.emplace("bin\\EXTRA.dll", HardDiskFileEntry("base"));
    entries.emplace("Docs\\readme.txt", HardDiskFileEntry("deDE"));
    bool hasFiles = false;
    EXPECT_EQ(Show(ScanBackupArchive(install.InstallPath() + "Data\\enUS\\backup-enUS.KVR", "enUS", hasFiles,
                                     entries)),
              "SUCCESS|");
    EXPECT_TRUE(hasFiles);
    // The entry of the code or of "base" (either case), else a new one of
    // the code.
    EXPECT_EQ(PatcherTest::Describe(entries), "bin\\EXTRA.dll|base|1|4\n"
                                              "Bin\\tool.exe|enUS|1|9\n"
                                              "Docs\\readme.txt|deDE|0|0\n"
                                              "Docs\\readme.txt|enUS|1|7\n");
    EXPECT_EQ(OpenArchiveCount(), 0);

    // A second read under the same code keeps the first sizes and adds the
    // new names.
    EXPECT_EQ(Show(ReadBackupContents(install.InstallPath() + "Data\\enUS\\other-backup.KVR", "enUS")), "SUCCESS|");
    // Bin\\tool.exe keeps the 9 bytes of the first scan, and New\\n.txt is the only name added.
    // The names are spelled as in the archive, not as in the hard-disk entries.
    const std::map<std::string, uint32_t> expected = {
        {"Bin\\extra.dll", 4}, {"Bin\\tool.exe", 9}, {"Docs\\readme.txt", 7}, {"New\\n.txt", 1}};
    EXPECT_EQ(BackupContents["enUS"], expected);

    // A language without a backup archive: nothing changes.
    bool deHasFiles = false;
    const std::string before = PatcherTest::Describe(entries);
    EXPECT_EQ(Show(ScanBackupArchive(install.InstallPath() + "Data\\deDE\\backup-deDE.KVR", "deDE", deHasFiles,
                                     entries)),
              "SUCCESS|");
    EXPECT_FALSE(deHasFiles);
    EXPECT_EQ(PatcherTest::Describe(entries), before);
    // Asked with count, because the index operator would create the very deDE entry that must not
    // be there.
    EXPECT_EQ(BackupContents.count("deDE"), 0u);
    // The two functions differ on an archive that does not exist: the scan above succeeds and
    // changes nothing, while the plain read reports a failure. Neither leaves an entry for the
    // language.
    EXPECT_TRUE(ReadBackupContents(install.InstallPath() + "Data\\deDE\\backup-deDE.KVR", "deDE").IsFailure());
    EXPECT_EQ(BackupContents.count("deDE"), 0u);
    EXPECT_EQ(OpenArchiveCount(), 0);
}

// --- FixFonts --------------------------------------------------------------------------------

const char* const k_fonts[] = {"Fonts\\ZHBWJ.TTF", "Fonts\\ZHJZJ.TTF", "Fonts\\ZHLBJ.TTF", "Fonts\\ZHXHJ.TTF",
                               "Fonts\\ZHXHLJ.ttf"};

Members FontMembers()
{
    Members members;
    size_t i = 0;
    for (const char* font : k_fonts) {
        // The fonts get 100, 137, 174, 211 and 248 bytes of the letters A to E, so a font that is
        // blanked with another's length, or mixed up with another, is noticed.
        members.push_back({font, std::string(100 + 37 * i, static_cast<char>('A' + i))});
        ++i;
    }
    // A member that is no font; it has to come through each blanking unchanged.
    members.push_back({"Lex\\l.txt", "lexicon text"});
    return members;
}

// An archive of the independent fixture writer (plain members, no
// attributes) with its listfile, so that the fixture reader lists them.
bool WriteFixtureArchiveWithListfile(const std::string& path, const Members& members)
{
    // The fixture writer is given a path whose folder may not exist yet, such as Data/enUS in a
    // fake install, so the folders are made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return ArchiveFixture::WriteArchive(path, members, true);
}

// name -> content of every member, as our reader gives them.
std::map<std::string, std::string> ReadWithLibrary(const std::string& path, const Members& members)
{
    std::map<std::string, std::string> contents;
    KVRArchive archive;
    // Checked with EXPECT because ASSERT can only leave functions that return nothing. The archive
    // object is local, so the callers can go on to check that no archive is left open.
    EXPECT_EQ(Show(archive.Open(path.c_str(), 5, 0)), "SUCCESS|") << path;
    for (const auto& [name, data] : members) {
        Tarvolin::ByteBuffer buffer;
        const Result loaded = KVRFile::LoadFromArchive(name.c_str(), archive.GetHandle(), &buffer);
        EXPECT_TRUE(loaded.IsOK()) << name << ": " << loaded.GetMessage();
        // The length is passed along because a blanked font is all zero bytes; without it the
        // string would end at the first one and come out empty.
        contents[name] = std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
    }
    return contents;
}

// name -> content of every listed member, as the fixture reader dumps them.
std::map<std::string, std::string> ReadWithFixtureReader(const std::string& path)
{
    // The reader is a Python script in the source tree that shares no code with the library, so an
    // error common to our writer and our reader cannot hide in the comparison.
    const std::string script =
        std::string(TARVOLIN_SOURCE_DIR) + "/TarvolinCore/Source/Packages/Kivra/Tests/ArchiveFixtureReader.py";
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"python3", script, path});
    EXPECT_EQ(run.exitCode, 0) << path;
    std::map<std::string, std::string> contents;
    std::istringstream lines(run.output);
    std::string line;
    // Names and data arrive as pairs of hexadecimal digits, "41" for the letter A, and a lone "-"
    // stands for empty data. That keeps each field free of blanks and zero bytes, so the line can
    // be split at blanks.
    const auto unhex = [](const std::string& hex) {
        std::string out;
        if (hex == "-")
            return out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    };
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, name, block, flags, data;
        fields >> kind >> name >> block >> flags >> data;
        // Lines of another kind are passed over; block and flags are read only to reach the data
        // field behind them.
        if (kind == "member")
            contents[unhex(name)] = unhex(data);
    }
    return contents;
}

class FixFontsTest : public ArchiveModelFixture {};

TEST_F(FixFontsTest, PlainFontsReadBackAsZerosThroughBothReaders)
{
    Tarvolin::Test::TempFolder folder;
    const Members members = FontMembers();
    // One archive of each writer, both plain without checksums.
    const std::string fixture = folder.Path("fixture.KVR");
    const std::string library = folder.Path("library.KVR");
    ASSERT_TRUE(WriteFixtureArchiveWithListfile(fixture, members));
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(library, members, ArchiveForm{false, 0}));
    // The same checks run on both archives, so blanking does not rely on how our own writer lays
    // out a file.
    for (const std::string& path : {fixture, library}) {
        SCOPED_TRACE(path);
        const auto size = std::filesystem::file_size(path);
        Result refusal;
        EXPECT_TRUE(BlankFontFiles(path.c_str(), &refusal));
        EXPECT_EQ(Show(refusal), "SUCCESS|");
        // The zeros are written over the font's own bytes, so the archive must neither grow nor
        // shrink.
        EXPECT_EQ(std::filesystem::file_size(path), size);
        for (const auto& contents : {ReadWithLibrary(path, members), ReadWithFixtureReader(path)}) {
            for (const auto& [name, data] : members) {
                // True only if the name begins with the Fonts folder, since rfind with position 0
                // looks nowhere further along.
                const bool isFont = name.rfind("Fonts\\", 0) == 0;
                EXPECT_EQ(contents.at(name), isFont ? std::string(data.size(), '\0') : data) << name;
            }
        }
        EXPECT_EQ(OpenArchiveCount(), 0);
    }
}

TEST_F(FixFontsTest, CompressedAndCheckedFontsStayAsTheyWereWithAWarning)
{
    if (!Tarvolin::Test::HaveProgram("sha256sum"))
        GTEST_SKIP() << "sha256sum (coreutils) is not installed";
    Tarvolin::Test::TempFolder folder;
    const Members members = FontMembers();
    struct Case {
        const char* name;
        ArchiveForm form;
        const char* reason;
    };
    const Case cases[] = {
        {"compressed.KVR", ArchiveForm{true, 0}, "it is stored compressed or enciphered"},
        {"crc.KVR", ArchiveForm{false, KFILE_CHECKSUM_CRC32}, "the archive records its CRC-32"},
        {"md5.KVR", ArchiveForm{false, KFILE_CHECKSUM_MD5}, "the archive records its MD5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Path(c.name);
        ASSERT_TRUE(PatchGeneratorTest::WriteArchive(path, members, c.form));
        const std::string before = PatchGeneratorTest::Sha256(path);
        // A hash that could not be made would be the same before and after and would pass the
        // comparison below, so its length of 64 digits is checked first.
        ASSERT_EQ(before.size(), 64u);
        Result refusal;
        EXPECT_FALSE(BlankFontFiles(path.c_str(), &refusal));
        // The message names the first of the five fonts, with slashes where the archive's name has
        // a backslash, and gives the reason for this form of storage.
        EXPECT_EQ(Show(refusal), std::string("WARNING|The font file Fonts/ZHBWJ.TTF in ") + path +
                                     " was left unchanged: " + c.reason + ". (ZeroArchivedFile)");
        EXPECT_EQ(PatchGeneratorTest::Sha256(path), before);
        // Still readable, with its checks, as before.
        const auto contents = ReadWithLibrary(path, members);
        for (const auto& [name, data] : members)
            EXPECT_EQ(contents.at(name), data) << name;
    }
    EXPECT_EQ(OpenArchiveCount(), 0);
}

TEST_F(FixFontsTest, BlankingStopsAtTheFirstFontThatIsNotThere)
{
    Tarvolin::Test::TempFolder folder;
    const std::string none = folder.Path("none.KVR");
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(none, {{"Lex\\l.txt", "text"}}));
    const std::string noneBefore = PatchGeneratorTest::Sha256(none);
    Result refusal;
    EXPECT_FALSE(BlankFontFiles(none.c_str(), &refusal));
    // A font that is not there makes the call return false, but it is no refusal: the result stays
    // at its initial success and gives no warning. The same holds below for an archive that does
    // not exist.
    EXPECT_EQ(Show(refusal), "SUCCESS|");
    EXPECT_EQ(PatchGeneratorTest::Sha256(none), noneBefore);
    EXPECT_FALSE(BlankFontFiles(folder.Path("missing.KVR").c_str(), &refusal));
    EXPECT_EQ(Show(refusal), "SUCCESS|");

    // The third font is missing: the first two are blanked, the last two
    // are not.
    Members members = FontMembers();
    // Removing the third font moves the later ones down by one, so from here on members[2] is the
    // content of k_fonts[3] and members[3] that of k_fonts[4].
    members.erase(members.begin() + 2);
    const std::string partial = folder.Path("partial.KVR");
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(partial, members));
    EXPECT_FALSE(BlankFontFiles(partial.c_str(), &refusal));
    EXPECT_EQ(Show(refusal), "SUCCESS|");
    const auto contents = ReadWithLibrary(partial, members);
    EXPECT_EQ(contents.at(k_fonts[0]), std::string(members[0].second.size(), '\0'));
    EXPECT_EQ(contents.at(k_fonts[1]), std::string(members[1].second.size(), '\0'));
    EXPECT_EQ(contents.at(k_fonts[3]), members[2].second);
    EXPECT_EQ(contents.at(k_fonts[4]), members[3].second);

    // A member of size 0 has nothing to blank.
    const std::string empty = folder.Path("empty.KVR");
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(empty, {{"Fonts\\ZHBWJ.TTF", ""}}));
    // Calls the step for a single file directly. An empty member returns false without a refusal,
    // just like one that is not in the archive.
    EXPECT_FALSE(ZeroArchivedFile(empty.c_str(), "Fonts\\ZHBWJ.TTF", &refusal));
    EXPECT_EQ(Show(refusal), "SUCCESS|");
    EXPECT_EQ(OpenArchiveCount(), 0);
}

TEST_F(FixFontsTest, TheModelBlanksTheFontRowsBeforeItOpensThem)
{
    DecideLevel(2);
    Restore();
    InstallerLocalization.Set("CouldntOpenFile%s", "Could not open %s.");
    FakeInstall install;
    const Members members = FontMembers();
    install.Archive("Data\\shared.KVR", {});
    // The lexicon row holds the fonts; the voice row, not a font row, holds
    // one of them too.
    ASSERT_TRUE(WriteFixtureArchiveWithListfile(install.Path("Data/enUS/lexicon-enUS.KVR"), members));
    // The same font as in the lexicon, in an archive whose row is not one for fonts; its hash is
    // compared at the end to show that blanking keeps to the font rows.
    install.Archive("Data\\enUS\\voice-enUS.KVR", {members[0]});
    // The compressed lexicon of a second language gives the WARNING and
    // stays as it was.
    install.Archive("Data\\deDE\\lexicon-deDE.KVR", members, ArchiveForm{true, 0});
    install.Archive("Data\\deDE\\voice-deDE.KVR", {});
    // Both hashes are taken before the model runs, as it writes into the install's archives while
    // FixFonts is set.
    const std::string voiceBefore = PatchGeneratorTest::Sha256(install.Path("Data/enUS/voice-enUS.KVR"));
    const std::string germanBefore = PatchGeneratorTest::Sha256(install.Path("Data/deDE/lexicon-deDE.KVR"));

    FixFonts = true;
    // deDE is installed but has no record here, which would stop the model without this setting.
    ComponentPatch = true;
    PatchRecordMap records;
    AddRecords(records, {{"Fonts\\ZHJZJ.TTF", "font.patch", "enUS", 0}});
    const Result result = BuildArchiveModel(install.InstallPath(), records, CommandWith(2));
    // The refused German lexicon does not stop the model: its warning becomes the overall result,
    // and the enUS record still gets its source.
    EXPECT_EQ(Show(result), "WARNING|The font file Fonts/ZHBWJ.TTF in " + install.Folder() +
                                "/Data/deDE/lexicon-deDE.KVR was left unchanged: it is stored compressed or "
                                "enciphered. (ZeroArchivedFile)");
    // The record's source holds the blanked font, of its old length.
    EXPECT_EQ(Describe(records), "Fonts\\ZHJZJ.TTF|font.patch|enUS||R-------|137|Data\\enUS\\lexicon-enUS.KVR|-\n");
    // The independent reader confirms that the zeros are in the file itself and that the text
    // member beside the fonts kept its content.
    const auto contents = ReadWithFixtureReader(install.Path("Data/enUS/lexicon-enUS.KVR"));
    for (const auto& [name, data] : members)
        EXPECT_EQ(contents.at(name), name.rfind("Fonts\\", 0) == 0 ? std::string(data.size(), '\0') : data);
    EXPECT_EQ(PatchGeneratorTest::Sha256(install.Path("Data/enUS/voice-enUS.KVR")), voiceBefore);
    EXPECT_EQ(PatchGeneratorTest::Sha256(install.Path("Data/deDE/lexicon-deDE.KVR")), germanBefore);
    EXPECT_EQ(OpenArchiveCount(), 0);
}

} // namespace

TEST(HardDiskFileEntries, TheEntryOfTheCodeOrOfBaseIsFound)
{
    // Bin\\a.exe has three entries, in the order deDE, BASE, enUS. Asking for enUS must give BASE,
    // which fits and comes before the exact code. Paths and codes are compared without regard to
    // letter case, so "enus" finds ENUS, while a code that fits neither the entry nor base finds
    // nothing.
    HardDiskFileMap entries;
    entries.emplace("Bin\\a.exe", HardDiskFileEntry("deDE"));
    entries.emplace("Bin\\a.exe", HardDiskFileEntry("BASE"));
    entries.emplace("Bin\\a.exe", HardDiskFileEntry("enUS"));
    entries.emplace("Bin\\b.exe", HardDiskFileEntry("ENUS"));
    struct Case {
        const char* path;
        const char* code;
        const char* found; // container of the entry found, null for none
    };
    const Case cases[] = {
        {"Bin\\a.exe", "enUS", "BASE"}, // the first in map order that fits
        {"bin\\A.EXE", "deDE", "deDE"}, {"Bin\\b.exe", "enus", "ENUS"},
        {"Bin\\b.exe", "deDE", nullptr}, {"Bin\\c.exe", "enUS", nullptr},
    };
    for (const Case& c : cases) {
        const auto it = FindHardDiskFileEntry(entries, c.path, c.code);
        // The end of the map is ruled out before the container is read, so a lookup that finds
        // nothing is reported as a failure and does not read past the map.
        if (c.found == nullptr)
            EXPECT_EQ(it, entries.end()) << c.path << " " << c.code;
        else if (it == entries.end())
            ADD_FAILURE() << c.path << " " << c.code << ": none found";
        else
            EXPECT_STREQ(it->second.container, c.found) << c.path << " " << c.code;
    }
}
