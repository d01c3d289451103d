// The languages a patch patches: the installed languages found in fake
// install folders, and the selection against the patch's records, with
// streaming on and off and the edition-check switch on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/PatchScript/LanguageSelection.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/Tests/PatcherTestSupport.h"

using PatcherTest::MakeFiles;
using Tarvolin::Test::TempFolder;

namespace {

// The order matters: Layouts() joins these codes after "base" to form the expected text, so they
// have to follow the language table, where base is slot 0 and esMX slot 12.
const std::vector<std::string> k_twelve = {"enUS", "koKR", "enGB", "frFR", "deDE", "esES",
                                           "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX"};

// Builds a path below the temp folder. Lexicon("enUS") gives "Game/Data/enUS/lexicon-enUS.KVR";
// with beside set, the leading "Game/" is dropped, which puts the archive in a Data folder next to
// the game folder.
std::string Lexicon(const std::string& code, bool beside = false)
{
    return (beside ? "Data/" : "Game/Data/") + code + "/lexicon-" + code + ".KVR";
}

// The used slots as "a,b,c"; "!" after the text when a slot past the first
// empty one is not all zero.
std::string Text(const LanguageSlots& slots)
{
    std::string out;
    const size_t used = slots.Count();
    // strnlen stops after five characters, so a slot that lost its terminating zero cannot make
    // the read run on.
    for (size_t i = 0; i < used; ++i)
        out += (i ? "," : "") + std::string(slots[i], strnlen(slots.codes[i], 5));
    // Every byte past the used slots is looked at, not just the first of each slot, so leftovers
    // of a removed or rejected code show up as "!" and fail the comparison.
    for (size_t i = used; i < k_languageSlotCount; ++i)
        for (char c : slots.codes[i])
            if (c != '\0')
                return out + "!";
    return out;
}

// Makes one record per code, with the code both in the file path and in the last argument: "enUS"
// gives "Interface\enUS.xml" and "enUS\Cache". An empty list gives an empty map, which the
// selection treats differently from a map with base alone.
PatchRecordMap RecordsOf(const std::vector<std::string>& codes)
{
    PatchRecordMap records;
    for (const std::string& code : codes)
        records.emplace("Interface\\" + code + ".xml",
                        PatchRecord("e", nullptr, false, false, 0, false, nullptr, code + "\\Cache"));
    return records;
}

// One fake install with the languages expected from it. An entry of files that ends in a slash
// names a folder instead of a file.
struct Layout {
    const char* label;
    std::vector<std::string> files; // below the folder; the game is in "Game/"
    bool streaming;
    // Expected result in the form of Text(). Layouts() replaces an empty string with the full list
    // of thirteen, so an empty value there never means "no languages".
    std::string installed;
};

std::vector<Layout> Layouts()
{
    std::vector<std::string> all;
    for (const std::string& code : k_twelve)
        all.push_back(Lexicon(code, code == "esMX"));
    all.push_back(Lexicon("base"));
    // Base is expected first in each layout, with or without a lexicon of its own, and only once.
    // In the first layout a koKR folder without an archive and a folder that merely bears the enGB
    // archive's name must not count as languages. With streaming on, the disk has no say: all
    // thirteen are expected even where only base and enUS are present.
    std::vector<Layout> layouts = {
        {"no locale archive", {"Game/Data/", "Game/Data/koKR/", "Game/Data/enGB/lexicon-enGB.KVR/"}, false,
         "base"},
        {"enUS here and deDE beside, made in reverse order",
         {Lexicon("deDE", true), "Game/Data/enUS/voice-enUS.KVR", Lexicon("enUS")}, false, "base,enUS,deDE"},
        {"a lexicon of base and frFR", {Lexicon("base"), Lexicon("frFR")}, false, "base,frFR"},
        {"all twelve languages and a lexicon of base", all, false, ""},
        {"streaming, nothing on the disk", {"Game/"}, true, ""},
        {"streaming with a lexicon of base", {Lexicon("base"), Lexicon("enUS")}, true, ""},
    };
    std::string every = "base";
    for (const std::string& code : k_twelve)
        every += "," + code;
    for (Layout& layout : layouts)
        if (layout.installed.empty())
            layout.installed = every;
    return layouts;
}

class LanguageSelectionTest : public PatcherTest::PatcherFixture {
protected:
    // A fresh install folder with the layout's files; streaming as it says.
    std::string MakeInstall(const Layout& layout)
    {
        // The folders are held until the fixture goes away, because a test may add files to the
        // newest one after this method has returned.
        m_folders.emplace_back(std::make_unique<TempFolder>());
        MakeFiles(m_folders.back()->Folder(), layout.files);
        // The streaming setting outlives a single layout, so it is set each time, also when it is
        // false; otherwise a streaming layout would affect the next one.
        InstallerSetStreaming(layout.streaming);
        return m_folders.back()->Folder() + "/Game/";
    }

    std::vector<std::unique_ptr<TempFolder>> m_folders;
};

} // namespace

TEST_F(LanguageSelectionTest, InstalledLanguagesInTableOrderEachOnce)
{
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.label);
        // Without this reset, the second layout would get the languages found for the first, as
        // the result is kept for the process.
        ResetPatcherOnceResults();
        const std::string install = MakeInstall(layout);
        LanguageSlots slots;
        EXPECT_EQ(FindInstalledLanguages(install, &slots), Result());
        EXPECT_EQ(Text(slots), layout.installed);

        // Decided once: what appears on the disk later, or another folder,
        // changes nothing.
        MakeFiles(m_folders.back()->Folder(), {Lexicon("ruRU")});
        // Together with the new ruRU archive and the unknown folder, the flipped setting makes a
        // fresh search give another answer. The first layout, for example, would go from base
        // alone to all thirteen, so equal slots prove that the kept result was used.
        InstallerSetStreaming(!layout.streaming);
        LanguageSlots again;
        EXPECT_EQ(FindInstalledLanguages("/nowhere/", &again), Result());
        EXPECT_EQ(again, slots);
    }
}

TEST_F(LanguageSelectionTest, SelectionCases)
{
    const Layout enUSfrFR = {"enUS and frFR", {Lexicon("enUS"), Lexicon("frFR")}, false, ""};
    const Layout streaming = {"streaming", {"Game/"}, true, ""};
    const Layout bare = {"no locale", {"Game/"}, false, ""};
    struct Case {
        const char* label;
        const Layout& layout;
        std::vector<std::string> codes; // one record per code
        bool skipEditionCheck;
        bool componentPatch;
        std::string slots;
        std::string error; // "" for SUCCESS
    };
    const std::string missing = " Contact support. (SetLanguage)";
    // With base, enUS and frFR installed and records for base and enUS, frFR is uncovered: the
    // call fails and leaves no slots, or with the switch on drops frFR and succeeds. The error
    // names the first uncovered language in table order, hence koKR in the streaming case, where
    // enUS is carried. Records of base alone are the exception that keeps every installed
    // language.
    const Case cases[] = {
        {"a language the patch lacks", enUSfrFR, {"base", "enUS"}, false, false, "",
         "The patch has no data for frFR." + missing},
        {"the same with the switch: dropped", enUSfrFR, {"base", "enUS"}, true, false, "base,enUS", ""},
        {"records of base alone keep every language", enUSfrFR, {"base", "base"}, false, false,
         "base,enUS,frFR", ""},
        {"every language carried", enUSfrFR, {"frFR", "base", "enUS", "deDE"}, false, false,
         "base,enUS,frFR", ""},
        {"no record fails for base", enUSfrFR, {}, false, false, "",
         "The patch has no data for base." + missing},
        {"no record with ComponentPatch keeps every language", enUSfrFR, {}, false, true,
         "base,enUS,frFR", ""},
        {"no record with the switch removes every slot", enUSfrFR, {}, true, false, "", ""},
        {"no base record with the switch: the first language moves up", enUSfrFR, {"frFR"}, true, false,
         "frFR", ""},
        {"codes compare exactly", enUSfrFR, {"base", "enus", "frFR"}, false, false, "",
         "The patch has no data for enUS." + missing},
        {"the service code is no language", bare, {"cdmk"}, false, false, "",
         "The patch has no data for base." + missing},
        {"no locale archive: base alone", bare, {"base", "enUS"}, false, false, "base", ""},
        {"streaming: every language must be carried", streaming, {"base", "enUS"}, false, false, "",
         "The patch has no data for koKR." + missing},
        {"streaming with the switch", streaming, {"base", "enUS", "ruRU"}, true, false, "base,enUS,ruRU",
         ""},
        {"streaming, records of base alone", streaming, {"base"}, false, false,
         "base,enUS,koKR,enGB,frFR,deDE,esES,zhCN,zhTW,enCN,enTW,ruRU,esMX", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own decision and default switches. This has to come before the two
        // assignments below, or it could undo them.
        Restore();
        SkipEditionCheck = c.skipEditionCheck;
        ComponentPatch = c.componentPatch;
        const std::string install = MakeInstall(c.layout);
        LanguageSlots slots;
        const Result result = GetLanguageSlots(install, RecordsOf(c.codes), &slots);
        EXPECT_EQ(result, c.error.empty() ? Result() : Result(Result::ERROR, c.error));
        EXPECT_EQ(Text(slots), c.slots);
    }
}

// Runs 6 layouts, 2 streaming settings, 6 record sets and 2 switch settings, 144 combinations in
// all, against an expectation worked out here from the installed languages and the codes.
TEST_F(LanguageSelectionTest, EveryLayoutRecordSetAndSwitchKeepsTheSlotsWhole)
{
    const std::vector<std::vector<std::string>> recordSets = {
        {}, {"base"}, {"base", "enUS"}, {"enUS", "deDE"}, {"cdmk", "base", "frFR"},
        {"base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU",
         "esMX"},
    };
    for (const Layout& base : Layouts()) {
        for (bool streaming : {false, true}) {
            for (const std::vector<std::string>& codes : recordSets) {
                for (bool skip : {false, true}) {
                    Layout layout = base;
                    layout.streaming = streaming;
                    SCOPED_TRACE(std::string(layout.label) + (streaming ? ", streaming" : "") +
                                 (skip ? ", switch on" : "") + ", " + std::to_string(codes.size()) +
                                 " codes");
                    Restore();
                    SkipEditionCheck = skip;
                    const std::string install = MakeInstall(layout);
                    LanguageSlots installed;
                    // An assertion that ends the test, since all expectations below are derived
                    // from these slots. The layout's own installed text cannot serve here, because
                    // the streaming setting has been overridden.
                    ASSERT_EQ(FindInstalledLanguages(install, &installed), Result());
                    LanguageSlots slots;
                    const Result result = GetLanguageSlots(install, RecordsOf(codes), &slots);
                    const std::set<std::string> carried(codes.begin(), codes.end());
                    // The set folds duplicate codes together, so base repeated still counts as
                    // base alone. An empty record set does not qualify: then every installed
                    // language is lacking.
                    const bool baseOnly = carried.size() == 1 && *carried.begin() == "base";

                    // The installed languages that the records do not carry.
                    std::vector<std::string> lacking;
                    std::string kept;
                    for (size_t i = 0; i < installed.Count(); ++i) {
                        // Walking the slots in order keeps both results in table order. With base,
                        // enUS and deDE installed and records for enUS and deDE, kept becomes
                        // "enUS,deDE" and lacking holds base.
                        if (carried.count(installed[i]) != 0 || baseOnly)
                            kept += (kept.empty() ? "" : ",") + std::string(installed[i]);
                        else
                            lacking.push_back(installed[i]);
                    }
                    EXPECT_EQ(installed[0], std::string("base"));
                    // With the switch on, the call succeeds even if kept is empty, as with no
                    // records at all.
                    if (lacking.empty() || skip) {
                        EXPECT_EQ(result, Result());
                        EXPECT_EQ(Text(slots), kept);
                    } else {
                        EXPECT_EQ(result, Result(Result::ERROR, "The patch has no data for " + lacking[0] +
                                                                    ". Contact support. (SetLanguage)"));
                        EXPECT_EQ(slots, LanguageSlots());
                    }
                    // Each code once.
                    std::set<std::string> seen;
                    for (size_t i = 0; i < slots.Count(); ++i)
                        EXPECT_TRUE(seen.insert(slots[i]).second) << slots[i];
                }
            }
        }
    }
}

TEST_F(LanguageSelectionTest, TheFirstSelectionIsKeptForTheProcess)
{
    const Layout layout = {"enUS", {Lexicon("enUS")}, false, ""};
    const std::string install = MakeInstall(layout);
    LanguageSlots first;
    EXPECT_EQ(GetLanguageSlots(install, RecordsOf({"base", "enUS"}), &first), Result());
    EXPECT_EQ(Text(first), "base,enUS");

    // Other records, the switch and another folder: the same answer, for the
    // archive model's call as for the driver's.
    SkipEditionCheck = true;
    LanguageSlots second;
    // A fresh selection with these records and the switch on would drop base and give "enUS"
    // alone, so equality with "base,enUS" shows that the arguments were ignored.
    EXPECT_EQ(GetLanguageSlots("/nowhere/", RecordsOf({"enUS"}), &second), Result());
    EXPECT_EQ(second, first);

    // A direct SetLanguage computes anew (from the kept installed languages).
    SetLanguage(install, RecordsOf({"enUS"}));
    LanguageSlots third;
    EXPECT_EQ(GetLanguageSlots(install, RecordsOf({}), &third), Result());
    EXPECT_EQ(Text(third), "enUS");

    // The tests' reset forgets both results.
    ResetPatcherOnceResults();
    SkipEditionCheck = false;
    LanguageSlots fourth;
    EXPECT_EQ(GetLanguageSlots(install, RecordsOf({"base"}), &fourth), Result());
    EXPECT_EQ(Text(fourth), "base,enUS");
}

TEST(LanguageSlotsModel, AddRemoveAndTheLastSlot)
{
    LanguageSlots slots;
    EXPECT_EQ(slots.Count(), 0u);
    EXPECT_FALSE(slots.Add(""));
    // Adding the whole table fills the slots exactly, which ties the number of slots to the number
    // of languages: a new language needs a new slot.
    for (uint32_t i = 0; i < GetLanguageCount(); ++i)
        EXPECT_TRUE(slots.Add(GetLanguageCodes()[i]));
    EXPECT_EQ(slots.Count(), k_languageSlotCount);
    EXPECT_FALSE(slots.Add("xxXX")); // full
    EXPECT_FALSE(slots.Add("enUS")); // held already
    EXPECT_EQ(slots.Find("esMX"), 12);
    // Find compares the whole text given, so a longer string that starts with a held code is not
    // found.
    EXPECT_EQ(slots.Find("esMXtra"), -1);
    // Index 13 is one past the last slot and must read as an empty string.
    EXPECT_STREQ(slots[13], "");

    // Removal closes the gap: enUS moves from 1 to 0, esMX from 12 to 11, and slot 12 becomes
    // empty.
    slots.Remove(0);
    EXPECT_STREQ(slots[0], "enUS");
    EXPECT_STREQ(slots[11], "esMX");
    EXPECT_TRUE(slots.IsEmpty(12));
    EXPECT_EQ(slots.Count(), 12u);
    // Add takes the first empty slot and does not sort, so base now lands at the end. Table order
    // therefore depends on the order in which a caller adds the codes.
    EXPECT_TRUE(slots.Add("base"));
    EXPECT_STREQ(slots[12], "base");
    slots.Clear();
    EXPECT_EQ(slots, LanguageSlots());
    EXPECT_TRUE(slots.Add("deDEx")); // four characters kept
    EXPECT_STREQ(slots[0], "deDE");
    // The shortened code is what was stored, so the plain "deDE" is refused as a duplicate.
    EXPECT_FALSE(slots.Add("deDE"));
}
