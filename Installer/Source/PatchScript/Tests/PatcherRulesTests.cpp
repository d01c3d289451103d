// The patch-script generator's process-wide values and game rules: the
// string pool and the archives' pooled names, the log title, the game's
// names and tables, and the expansion and edition levels of install folders.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/PatchScript/Tests/PatcherTestSupport.h"
#include "Shared/Version/Component.h"

using PatcherTest::MakeFiles;
using Tarvolin::Test::TempFolder;

namespace {

// Checks the patch-script generator's process-wide values by exact comparison: addresses for
// pooled strings, whole texts for titles, names and tables, numbers for the levels of install
// folders. The string-pool tests run without the fixture, so they compare pointers and indexes
// with one another and count on no empty pool. Tests on the fixture derived here start with
// cleared switches and version texts and with the localised messages that the error checks
// compare. The level tests depend on call order, because the first call decides the answer that
// later calls return.
class PatcherRulesTest : public PatcherTest::PatcherFixture {};

} // namespace

// --- the string pool ----------------------------------------------------------------------

TEST(PatcherStringPool, EqualTextsShareOnePointerAndNoTextIsCutOrOverwritten)
{
    // Kept until the end of the test, where it is read again after thousands of later texts have
    // gone in.
    const char* first = InternString("Data\\enUS\\patch-enUS.KVR");
    EXPECT_STREQ(first, "Data\\enUS\\patch-enUS.KVR");
    // The temporary string holds the same characters at another address, so only a comparison by
    // content can return the first pointer.
    EXPECT_EQ(InternString(std::string("Data\\enUS\\patch-enUS.KVR").c_str()), first);
    // Case counts: a text that differs only in case is an entry of its own and keeps its own
    // spelling.
    const char* otherCase = InternString("data\\enus\\patch-enus.kvr");
    EXPECT_NE(otherCase, first);
    EXPECT_STREQ(otherCase, "data\\enus\\patch-enus.kvr");

    // The empty text is a fixed one: the next interned text does not land on it.
    const char* empty = InternString("");
    // A null pointer is taken as the empty text, so it gives the same pooled pointer and not null.
    EXPECT_EQ(InternString(nullptr), empty);
    const char* next = InternString("a text interned after the empty one");
    EXPECT_STREQ(empty, "");
    EXPECT_NE(next, empty);
    // Index 0 belongs to the empty text, so it is a valid index and cannot stand for "not pooled";
    // k_noPooledString does that.
    EXPECT_EQ(GetPooledStringIndex(empty), 0u);
    EXPECT_EQ(GetPooledString(0), empty);

    // Far more than one block of texts, and one longer than a block: every
    // text stays whole where it was first put.
    const std::string longText(3 * k_stringPoolBlockSize, 'L');
    // Goes in before the short texts, so that a short text put in the wrong place could damage it
    // and be noticed.
    const char* pooledLong = InternString(longText.c_str());
    std::vector<std::pair<std::string, const char*>> texts;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = "Data\\name-" + std::to_string(i) + ".KVR";
        texts.push_back({text, InternString(text.c_str())});
    }
    EXPECT_EQ(std::string(pooledLong), longText);
    EXPECT_EQ(InternString(longText.c_str()), pooledLong);
    // Runs only after all the texts are in, since damage done by a later text would not show right
    // after each call. The ASSERT forms stop at the first bad text rather than report thousands.
    for (const auto& [text, pooled] : texts) {
        ASSERT_EQ(std::string(pooled), text);
        ASSERT_EQ(InternString(text.c_str()), pooled);
        const uint32_t index = GetPooledStringIndex(pooled);
        ASSERT_NE(index, k_noPooledString);
        ASSERT_EQ(GetPooledString(index), pooled);
    }
    EXPECT_STREQ(first, "Data\\enUS\\patch-enUS.KVR");

    // Pointers the pool did not give have no index.
    const std::string copy = "Data\\enUS\\patch-enUS.KVR";
    // The lookup goes by address and not by content: this copy equals a pooled text but lies
    // outside the pool.
    EXPECT_EQ(GetPooledStringIndex(copy.c_str()), k_noPooledString);
    EXPECT_EQ(GetPooledStringIndex(nullptr), k_noPooledString);
    EXPECT_EQ(GetPooledString(k_noPooledString), nullptr);
    EXPECT_EQ(GetPooledString(0x7FFFFFFF), nullptr);
}

TEST(PatcherStringPool, ThreadsInterningTheSameTextsGetTheSamePointers)
{
    constexpr int k_threads = 4;
    constexpr int k_texts = 200;
    std::vector<std::vector<const char*>> answers(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // The thread number is captured by value because the loop changes it. Each thread appends
        // only to its own inner vector, and the outer one has its full size from the start, so the
        // answers need no lock.
        threads.emplace_back([t, &answers]() {
            for (int i = 0; i < k_texts; ++i)
                answers[t].push_back(InternString(("shared-" + std::to_string(i)).c_str()));
        });
    }
    // All threads must end before the answers are read, and a std::thread destroyed while still
    // joinable ends the process.
    for (std::thread& thread : threads)
        thread.join();
    // The vectors hold const char*, so this compares addresses: equal texts at different places
    // would fail.
    for (int t = 1; t < k_threads; ++t)
        EXPECT_EQ(answers[t], answers[0]);
}

TEST(PatcherStringPool, ArchivesCarryTheirPooledNameAsIndexPlusOne)
{
    TempFolder folder;
    const std::string path = folder.Path("patch-enUS.KVR");
    ASSERT_TRUE(XMLTest::WriteArchive(path, {{"a.txt", "a"}}, false));
    const ArchiveHandle archive = PatcherTest::OpenArchive(path, 20001);
    ASSERT_NE(archive, 0u);

    EXPECT_EQ(GetArchivePooledName(archive), nullptr); // no user value yet
    const char* name = SetArchivePooledName(archive, "Data\\enUS\\patch-enUS.KVR");
    EXPECT_EQ(name, InternString("Data\\enUS\\patch-enUS.KVR"));
    // The user value is the index plus one, which leaves 0 to mean that no name is set; even the
    // empty text at index 0 would be stored as 1.
    EXPECT_EQ(KFileGetArchiveUserData(archive), GetPooledStringIndex(name) + 1);
    EXPECT_EQ(GetArchivePooledName(archive), name);
    // A value the pool never gave names nothing.
    ASSERT_TRUE(KFileSetArchiveUserData(archive, 0x7FFFFFF0));
    EXPECT_EQ(GetArchivePooledName(archive), nullptr);

    ASSERT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(SetArchivePooledName(archive, "Data\\x.KVR"), nullptr); // the handle is gone
    EXPECT_EQ(GetArchivePooledName(archive), nullptr);
}

// --- engine entry points ------------------------------------------------------------------

TEST_F(PatcherRulesTest, TheLogTitleShowsNameAndVersionsAsText)
{
    // The fixture has cleared both version texts, yet the brackets, the dash and both spans stay
    // in the title.
    const std::string empty = " (<span class=\"ver\"></span> - <span class=\"ver\"></span>)";
    InstallerProductData.Set("ProductName", "Game");
    EXPECT_EQ(GetPatchLogTitle(), "Game" + empty);

    // Percent signs must come through untouched, which fails if the name is ever used as a format
    // string, while the tags must be escaped.
    InstallerProductData.Set("ProductName", "Rift %s <b>Keep</b> %d");
    OldVersionText = "1.2 & beta";
    // Text that already looks escaped is escaped again, "&amp;" to "&amp;amp;", so that the reader
    // sees exactly the characters that were set.
    NewVersionText = "1.3 &amp; final %n";
    EXPECT_EQ(GetPatchLogTitle(), "Rift %s &lt;b&gt;Keep&lt;/b&gt; %d (<span class=\"ver\">1.2 &amp; beta</span> - "
                                  "<span class=\"ver\">1.3 &amp;amp; final %n</span>)");
    EXPECT_EQ(GetPatcherUninstallPath(), "");
    UninstallDataPath = "\\Library\\Game\\";
    EXPECT_EQ(GetPatcherUninstallPath(), "\\Library\\Game\\");
}

// --- game rules ---------------------------------------------------------------------------

TEST_F(PatcherRulesTest, NamesOfTheGamesFiles)
{
    EXPECT_STREQ(GetApplicationName(), "Orvandel.app");
    EXPECT_STREQ(GetManifestName(), "Ovn.mfil");
    EXPECT_STREQ(GetTrialRegistryKey(), "Orvandel Trial");
    EXPECT_EQ(GetEditionCount(), 3);
    EXPECT_EQ(GetMaxPatchIndex(), 9);
    EXPECT_EQ(GetEditionListName(-1), nullptr);
    // Edition 0 is valid but has an empty list name, unlike -1 and 3, which are out of range and
    // give null.
    EXPECT_STREQ(GetEditionListName(0), "");
    EXPECT_STREQ(GetEditionListName(1), "expansiononly.lst");
    EXPECT_STREQ(GetEditionListName(2), "duskveilonly.lst");
    EXPECT_EQ(GetEditionListName(3), nullptr);

    EXPECT_EQ(GetPartialArchiveName(3), "ovn-partial-3.KVR");
    EXPECT_EQ(GetBackupArchiveName("deDE"), "Data\\deDE\\backup-deDE.KVR");
    EXPECT_EQ(GetBaseArchiveName("frFR"), "Data\\frFR\\base-frFR.KVR");

    struct PatchNameCase {
        bool shared;
        int32_t index;
        const char* code;
        const char* name;
    };
    // The number in a name is the index plus one, and index 0 has none: 1 gives "patch-2", 8 gives
    // "patch-9". For shared archives the language code does not matter.
    const PatchNameCase patchNames[] = {
        {true, 0, "enUS", "Data\\patch.KVR"},
        {true, 0, "zhTW", "Data\\patch.KVR"},
        {true, 1, "enUS", "Data\\patch-2.KVR"},
        {true, 8, "base", "Data\\patch-9.KVR"},
        {false, 0, "deDE", "Data\\deDE\\patch-deDE.KVR"},
        {false, 2, "enUS", "Data\\enUS\\patch-enUS-3.KVR"},
    };
    for (const PatchNameCase& c : patchNames) {
        const char* name = GetPatchArchiveName(c.shared, c.index, c.code);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(name, InternString(c.name)); // pooled
    }

    struct ExpandCase {
        const char* pattern;
        const char* code;
        const char* name;
    };
    // Each group of four stars, taken from the left, becomes the code, so a fifth star is left
    // over. The scan goes on behind the inserted text, or the code "****" would be replaced for
    // ever. A "%d" stays for later formatting.
    const ExpandCase expansions[] = {
        {"Data\\****\\patch-****.KVR", "deDE", "Data\\deDE\\patch-deDE.KVR"},
        {"Data\\****\\patch-****-%d.KVR", "enUS", "Data\\enUS\\patch-enUS-%d.KVR"},
        {"Data\\tarn.KVR", "enUS", "Data\\tarn.KVR"},
        {"Data\\*****.KVR", "enUS", "Data\\enUS*.KVR"},
        {"Data\\****\\x-****.KVR", "****", "Data\\****\\x-****.KVR"}, // ends, scanning on
        {"Data\\****\\x.KVR", "abc", ""},                            // not four characters
        {"Data\\****\\x.KVR", "abcde", ""},
        {"Data\\****\\x.KVR", "", ""},
    };
    for (const ExpandCase& c : expansions)
        EXPECT_EQ(ExpandLocaleName(c.pattern, c.code), c.name) << c.pattern << " " << c.code;
}

TEST_F(PatcherRulesTest, TablesOfArchivesLanguagesAndBuilds)
{
    // The data-archive table row by row: pattern required first-last locale fonts.
    std::string table;
    for (uint32_t r = 0; r < GetDataArchiveCount(); ++r) {
        const DataArchiveRow& row = GetDataArchives()[r];
        table += FormatText("%s %u %u-%u %u %u\n", row.pattern, row.required, row.firstEdition,
                            row.lastEdition, row.perLocale, row.hasFonts);
    }
    // A row such as "Data\\rift.KVR 0 2-3 0 0" reads: not required, editions 2 to 3, not per
    // locale, no fonts. One text for the whole table also pins the order of the rows.
    EXPECT_EQ(table,
              "Data\\tarn.KVR 0 3-3 1 0\n"
              "Data\\keep.KVR 1 1-1 0 0\n"
              "Data\\weave.KVR 1 1-1 0 0\n"
              "Data\\loam.KVR 1 1-1 0 0\n"
              "Data\\chime.KVR 1 1-1 0 0\n"
              "Data\\form.KVR 1 1-1 0 0\n"
              "Data\\sundry.KVR 1 1-1 0 0\n"
              "Data\\glyph.KVR 1 1-1 0 1\n"
              "Data\\panel.KVR 1 1-1 0 0\n"
              "Data\\voice.KVR 1 1-1 0 0\n"
              "Data\\ledger.KVR 1 1-1 0 0\n"
              "Data\\riftloc.KVR 0 1-1 0 0\n"
              "Data\\rift.KVR 0 2-3 0 0\n"
              "Data\\duskveil.KVR 0 3-3 0 0\n"
              "Data\\shared.KVR 1 2-3 0 0\n"
              "Data\\shared-2.KVR 1 3-3 0 0\n"
              "Data\\****\\lexicon-****.KVR 1 2-3 1 1\n"
              "Data\\****\\voice-****.KVR 1 2-3 1 0\n"
              "Data\\****\\rift-lexicon-****.KVR 0 2-3 1 0\n"
              "Data\\****\\duskveil-lexicon-****.KVR 0 3-3 1 0\n"
              "Data\\****\\rift-voice-****.KVR 0 2-3 1 0\n"
              "Data\\****\\duskveil-voice-****.KVR 0 3-3 1 0\n");

    ASSERT_EQ(GetPatchPatternCount(), 2u);
    const PatchArchivePattern* patterns = GetPatchPatterns();
    EXPECT_STREQ(patterns[0].single, "Data\\patch.KVR");
    EXPECT_STREQ(patterns[0].numbered, "Data\\patch-%d.KVR");
    EXPECT_EQ(patterns[0].firstEdition, 1u);
    EXPECT_EQ(patterns[0].lastEdition, 3u);
    EXPECT_EQ(patterns[0].perLocale, 0);
    EXPECT_STREQ(patterns[1].single, "Data\\****\\patch-****.KVR");
    EXPECT_STREQ(patterns[1].numbered, "Data\\****\\patch-****-%d.KVR");
    EXPECT_EQ(patterns[1].firstEdition, 2u);
    EXPECT_EQ(patterns[1].lastEdition, 3u);
    EXPECT_EQ(patterns[1].perLocale, 1);

    std::string codes;
    for (uint32_t i = 0; i < GetLanguageCount(); ++i)
        codes += std::string(GetLanguageCodes()[i]) + " ";
    EXPECT_EQ(codes, "base enUS koKR enGB frFR deDE esES zhCN zhTW enCN enTW ruRU esMX ");
    EXPECT_STREQ(GetBaseLanguageCode(), "base");

    // Editions count from 1 here, and 0 and 4 lie outside. Their result 0 is no sign of a bad
    // number, since edition 1 has build 0 too.
    const uint32_t builds[] = {GetBaseBuild(0), GetBaseBuild(1), GetBaseBuild(2), GetBaseBuild(3),
                               GetBaseBuild(4)};
    EXPECT_EQ(std::vector<uint32_t>(std::begin(builds), std::end(builds)),
              (std::vector<uint32_t>{0, 0, 6112, 8910, 0}));

    // The version is the edition, two zeros and the base build, put into the message text that the
    // fixture sets.
    EXPECT_EQ(ExpectedEditionError(2),
              Result(Result::ERROR, "Orvandel expects version 2.0.0.6112."));
    EXPECT_EQ(ExpectedEditionError(1), Result(Result::ERROR, "Orvandel expects version 1.0.0.0."));
    EXPECT_EQ(ExpectedEditionError(3), Result(Result::ERROR, "Orvandel expects version 3.0.0.8910."));

    Version::BlueprintRegistry& registry = GetBlueprintRegistry();
    EXPECT_EQ(registry.Family(), Version::k_familyOrvandel);
    EXPECT_EQ(&GetBlueprintRegistry(), &registry);
    // Stays last, because the reference taken above must not be used after it.
    Version::BlueprintRegistry::Destroy();
}

TEST_F(PatcherRulesTest, ExpansionLevelFromTheInstallFolderDecidedOnce)
{
    struct Case {
        const char* label;
        std::vector<std::string> files; // below a folder that holds the game in "Game/"
        int32_t level;
    };
    // The archives count in the game's own Data folder and in the one beside the game folder. The
    // second expansion adds a level only on top of the first, and a folder with an archive's name
    // does not count.
    const Case cases[] = {
        {"nothing", {"Game/Data/"}, 0},
        {"the expansion", {"Game/Data/rift.KVR"}, 1},
        {"the expansion in the data folder beside", {"Game/", "Data/rift.KVR"}, 1},
        {"the second expansion without the first", {"Game/Data/duskveil.KVR"}, 0},
        {"both", {"Game/Data/rift.KVR", "Game/Data/duskveil.KVR"}, 2},
        {"both, one beside", {"Game/Data/rift.KVR", "Data/duskveil.KVR"}, 2},
        {"a folder of the expansion's name", {"Game/Data/rift.KVR/"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, the level 0 of the first case would be the answer for every later one.
        ResetPatcherOnceResults();
        TempFolder folder;
        MakeFiles(folder.Folder(), c.files);
        const std::string game = folder.Folder() + "/Game/";
        EXPECT_EQ(GetExpansionLevel(game), c.level);
        // Later calls keep the first answer, whatever the folder holds now
        // and whichever folder they name.
        MakeFiles(folder.Folder(), {"Data/rift.KVR", "Data/duskveil.KVR"});
        // Both archives now lie beside the game, so a fresh look would give 2 even in the case
        // "nothing", which must stay at 0.
        EXPECT_EQ(GetExpansionLevel(game), c.level);
        TempFolder other;
        // This folder is empty and would give 0 by itself, so the cases at levels 1 and 2 show
        // that the path is ignored.
        EXPECT_EQ(GetExpansionLevel(other.Folder() + "/"), c.level);
    }
}

TEST_F(PatcherRulesTest, EditionLevelIsTheSharedArchiveCount)
{
    // The shared-archive count is decided by its first call after the
    // fixture forgot it (the file utilities' rule), and kept.
    TempFolder folder;
    MakeFiles(folder.Folder(), {"Game/", "Data/shared.KVR"});
    // One shared archive, found beside the game folder, already gives 2, which agrees with the
    // table above, where shared.KVR starts at edition 2.
    EXPECT_EQ(GetEditionLevel(folder.Folder() + "/Game/"), 2);
    TempFolder other;
    // The empty folder does not change the answer; only the fixture's set-up and tear-down forget
    // it, not its Restore.
    EXPECT_EQ(GetEditionLevel(other.Folder() + "/"), 2);
}
