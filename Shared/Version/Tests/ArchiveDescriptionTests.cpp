// Component descriptions inside archives ("archive#inner folder"), and the
// archive locators of both families in a fake install tree.
#include <gtest/gtest.h>

#include <string>

#include "Shared/TRegCompat/TRegCompat.h"
#include "Shared/Version/Component.h"
#include "Shared/Version/ComponentFinder.h"
#include "System/ErrorState.h"
#include "VersionTestSupport.h"

using namespace Version;
using VersionTest::Description;
using VersionTest::FolderTest;
using VersionTest::MakeFolder;
using VersionTest::Show;
using VersionTest::WriteArchive;
using VersionTest::WriteFile;

namespace {

// Decodes through a locator instead of calling DecodeArchiveDescription directly, so the dispatch
// on the decode type is exercised as well.
class ArchiveDescriptionTest : public FolderTest {
protected:
    // The records of an archive locator at path, or "false".
    static std::string Decode(const std::string& path)
    {
        ComponentList records;
        // A failure that leaves records behind gets its own string, so an expected "false" also
        // checks that the list came back empty.
        if (!AbsolutePathLocator(path, DecodeType::k_archiveDescription).Decode(records))
            return records.empty() ? "false" : "false with records";
        return Show(records);
    }
};

TEST_F(ArchiveDescriptionTest, ReadsTheDescriptionOfTheInnerFolderOrTheRoot)
{
    const std::string archive = Path("Data/tools.KVR");
    // Member names are stored with backslashes, while the lookups below use both kinds of slash.
    // "Other" is cut by its zero byte to "<component><version>cut", which is not well-formed. In
    // "Zero" the byte comes after a complete document, so the junk behind it never reaches the
    // parser.
    ASSERT_TRUE(WriteArchive(archive,
                             {{"TarvolinComponent.xml", Description({{"Tool", "Mac", "root"}})},
                              {"Mods\\Core.GM2Mod\\Base.GM2Data\\TarvolinComponent.xml",
                               Description({{"GM2", "1Plr", "inner"}, {"GM2B", "1Plr", "second"}})},
                              {"Other\\TarvolinComponent.xml", std::string("<component><version>cut") +
                                                                   '\0' + "</version></component>"},
                              {"Zero\\TarvolinComponent.xml",
                               Description({{"Ovn", "enUS", "7"}}) + '\0' + "<<< not XML"},
                              {"Empty\\TarvolinComponent.xml", ""}}));
    struct Case {
        std::string located;
        std::string expected;
    };
    const std::string inner = archive + "#Mods/Core.GM2Mod/Base.GM2Data";
    // The record path repeats the located path exactly as asked for, slashes included, and does
    // not name the description file. A missing member, an empty member and a missing archive all
    // end in the same plain false.
    const Case cases[] = {
        {archive, "[Tool|Mac|root|" + archive + "]"},
        {inner, "[GM2|1Plr|inner|" + inner + "][GM2B|1Plr|second|" + inner + "]"},
        {archive + "#Mods\\Core.GM2Mod\\Base.GM2Data", "[GM2|1Plr|inner|" + archive + "#Mods\\Core.GM2Mod\\Base.GM2Data][GM2B|1Plr|second|" + archive + "#Mods\\Core.GM2Mod\\Base.GM2Data]"},
        {archive + "#Zero", "[Ovn|enUS|7|" + archive + "#Zero]"},  // the text ends at the zero byte
        {archive + "#Other", "false"},                              // ... even inside an element
        {archive + "#Empty", "false"},
        {archive + "#Missing", "false"},
        {Path("Data/missing.KVR"), "false"},
        {Path("Data/missing.KVR#Mods"), "false"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(c.located), c.expected) << c.located;
}

TEST_F(ArchiveDescriptionTest, FilesThatAreNoArchivesAreAbsent)
{
    // The content is a valid description, so a reader that took the file itself for the
    // description would wrongly succeed here.
    WriteFile(Path("notes.KVR"), Description({{"Tool", "Mac", "1"}}));
    // Just four bytes, with nothing behind them for an archive to be read from.
    WriteFile(Path("short.KVR"), "KVR\x1a");
    for (const char* name : {"notes.KVR", "short.KVR", "short.KVR#Mods"})
        EXPECT_EQ(Decode(Path(name)), "false") << name;
    // Failed attempts to open these files may not leave error texts, because
    // DecodeArchiveDescription clears them on its way out.
    EXPECT_EQ(Tarvolin::ErrorState::GetTexts(), nullptr);
}

TEST_F(ArchiveDescriptionTest, AFolderServesAsAnArchive)
{
    // The located path has no "#", so the description is looked up directly in the folder. The
    // record path is the folder, unlike a bundle description, whose record names the XML file.
    const std::string data = Path("Mods/Kessith.GM2Mod/Base.GM2Data");
    WriteFile(data + "/TarvolinComponent.xml", Description({{"GM2B", "1Plr", "folder"}}));
    EXPECT_EQ(Decode(data), "[GM2B|1Plr|folder|" + data + "]");
}

TEST_F(ArchiveDescriptionTest, AHashMarkInTheInstallFolder)
{
    // The "#" in the folder name comes before the one that separates archive and inner folder, so
    // the first split is the wrong one.
    const std::string install = Path("My Games #1/Gravemoor II");
    const std::string archive = install + "/patch.GM2Archive";
    ASSERT_TRUE(WriteArchive(archive, {{"TarvolinComponent.xml", Description({{"GM2", "Mac", "root"}})},
                                       {"Mods\\Core.GM2Mod\\enUS.GM2Data\\TarvolinComponent.xml",
                                        Description({{"GM2", "enUS", "inner"}})}}));
    // The first try takes ".../My Games " as the archive and finds nothing. No other "#" follows,
    // so the whole path is tried next and its root description is read.
    EXPECT_EQ(Decode(archive), "[GM2|Mac|root|" + archive + "]");
    // Here the second "#" is the real separator: the first split fails as above, the second gives
    // patch.GM2Archive and the inner folder.
    const std::string inner = archive + "#Mods/Core.GM2Mod/enUS.GM2Data";
    EXPECT_EQ(Decode(inner), "[GM2|enUS|inner|" + inner + "]");
}

using ArchiveInstallTreeTest = VersionTest::RegistryTest;

TEST_F(ArchiveInstallTreeTest, GravemoorPatchArchivesWinOverTheBaseData)
{
    const std::string install = Path("Gravemoor II");
    ASSERT_TRUE(TRegSaveAliasPath("Gravemoor II", "InstallPath", kTRegLocalMachine, install.c_str()));
    // The two version folders differ in the case of "Base" as well as in number; 250 has to win
    // all the same.
    MakeFolder(install + "/Versions/Base100/GM2.app");
    MakeFolder(install + "/Versions/base250/GM2.app");
    // The newest version's patch archive: the game and its English data.
    ASSERT_TRUE(WriteArchive(install + "/Versions/base250/patch.GM2Archive",
                             {{"Mods\\Core.GM2Mod\\Base.GM2Data\\TarvolinComponent.xml",
                               Description({{"GM2", "1Plr", "1.0.0.250"}})}}));
    ASSERT_TRUE(WriteArchive(install + "/Versions/base250/patch-enUS.GM2Archive",
                             {{"Mods\\Core.GM2Mod\\enUS.GM2Data\\TarvolinComponent.xml",
                               Description({{"GM2", "enUS", "1.0.0.251"}})}}));
    // An older version's patch is not looked at.
    ASSERT_TRUE(WriteArchive(install + "/Versions/Base100/patch.GM2Archive",
                             {{"Mods\\Core.GM2Mod\\Base.GM2Data\\TarvolinComponent.xml",
                               Description({{"GM2B", "1Plr", "1.0.0.100"}})}}));
    // Base data in folders.
    WriteFile(install + "/Mods/Core.GM2Mod/Base.GM2Data/TarvolinComponent.xml",
              Description({{"GM2", "1Plr", "1.0.0.1"}, {"GM2B", "1Plr", "1.0.0.2"}}));
    WriteFile(install + "/Mods/Core.GM2Mod/frFR.GM2Data/TarvolinComponent.xml",
              Description({{"GM2", "frFR", "1.0.0.3"}}));
    // The service's archives.
    ASSERT_TRUE(WriteArchive(install + "/Cindermark/Cindermark.KVR",
                             {{"TarvolinComponent.xml", Description({{"Cdmk", "base", "5.0.0.9"}})}}));

    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyGravemoor);
    // The base data also holds this pair, as 1.0.0.1. The patch archive wins because its locator
    // comes earlier.
    EXPECT_EQ(Found(registry, "GM2", "1Plr"),
              "1.0.0.250|" + install + "/Versions/base250/patch.GM2Archive#Mods/Core.GM2Mod/Base.GM2Data");
    EXPECT_EQ(Found(registry, "GM2B", "1Plr"), "1.0.0.2|" + install + "/Mods/Core.GM2Mod/Base.GM2Data");
    EXPECT_EQ(Found(registry, "GM2", "enUS"),
              "1.0.0.251|" + install + "/Versions/base250/patch-enUS.GM2Archive#Mods/Core.GM2Mod/enUS.GM2Data");
    // There is no French patch, so the folder with the base data answers.
    EXPECT_EQ(Found(registry, "GM2", "frFR"), "1.0.0.3|" + install + "/Mods/Core.GM2Mod/frFR.GM2Data");
    EXPECT_EQ(Found(registry, "GM2", "deDE"), "none");
    // The description lies at the archive's root, so the path carries no "#".
    EXPECT_EQ(Found(registry, "Cdmk", "base"), "5.0.0.9|" + install + "/Cindermark/Cindermark.KVR");
    // The probes of missing archives leave no error text behind.
    EXPECT_EQ(Tarvolin::ErrorState::GetTexts(), nullptr);
}

TEST_F(ArchiveInstallTreeTest, OrvandelLocaleArchivesInOrderOfPreference)
{
    const std::string install = Path("Orvandel");
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", 0, install.c_str()));
    // The locale archive and the patch archive below hold the same pair with different versions,
    // so the version found tells which of them was asked first.
    ASSERT_TRUE(WriteArchive(install + "/Data/frFR/locale-frFR.KVR",
                             {{"TarvolinComponent.xml", Description({{"Ovn", "frFR", "3.0.0.1"}})}}));
    ASSERT_TRUE(WriteArchive(install + "/Data/frFR/patch-frFR.KVR",
                             {{"TarvolinComponent.xml", Description({{"Ovn", "frFR", "3.0.0.5"}})}}));
    ASSERT_TRUE(WriteArchive(install + "/Data/deDE/locale-deDE.KVR",
                             {{"TarvolinComponent.xml", Description({{"OvnT", "deDE", "0.3.0.2"}})}}));
    ASSERT_TRUE(WriteArchive(install + "/Data/tools.KVR",
                             {{"TarvolinComponent.xml", Description({{"Tool", "Mac", "1.1.0.4"}})}}));
    // A rival for the ("Tool", "Mac") record of tools.KVR; its version 0.9 must not come back.
    WriteFile(install + "/Orvandel Launcher.app/Contents/Resources/TarvolinComponent.xml",
              Description({{"Tool", "Mac", "0.9"}}));

    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyOrvandel);
    EXPECT_EQ(Found(registry, "Ovn", "frFR"), "3.0.0.5|" + install + "/Data/frFR/patch-frFR.KVR");
    EXPECT_EQ(Found(registry, "OvnT", "deDE"), "0.3.0.2|" + install + "/Data/deDE/locale-deDE.KVR");
    // The German archive is there, but its record has the product OvnT. Both codes must match, so
    // it does not answer for Ovn.
    EXPECT_EQ(Found(registry, "Ovn", "deDE"), "none");
    // The archive is preferred to the launcher's own description.
    EXPECT_EQ(Found(registry, "Tool", "Mac"), "1.1.0.4|" + install + "/Data/tools.KVR");
}

} // namespace
