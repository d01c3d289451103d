// Locators, blueprints, the newest version folder and the blueprint registry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unistd.h>

#include "Shared/TRegCompat/TRegCompat.h"
#include "Shared/Version/Component.h"
#include "VersionTestSupport.h"

using namespace Version;
using VersionTest::FolderTest;
using VersionTest::MakeFolder;
using VersionTest::WriteFile;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. The namespace-scope
// initializer registers it before main runs, because an environment has to be added before
// RUN_ALL_TESTS to be set up ahead of the first test.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new VersionTest::HomeEnvironment);

std::unique_ptr<ComponentLocator> At(const std::string& path, uint32_t type)
{
    return std::make_unique<AbsolutePathLocator>(path, type);
}

// The path starts as "junk" so that a failed Locate also shows what it did to its output.
// "(none:)" means the locator failed and cleared the string, while "(none:junk)" would mean it
// failed and left the old text in place.
std::string LocatedPath(const ComponentLocator& locator)
{
    std::string path = "junk";
    return locator.Locate(path) ? path : "(none:" + path + ")";
}

// The fallback text turns a locator of another type into a readable mismatch in the caller's
// comparison instead of a null dereference.
std::string RelativeOf(const ComponentLocator& locator)
{
    const auto* registry = dynamic_cast<const RegistryPathLocator*>(&locator);
    return registry != nullptr ? registry->RelativePath() : "(not a registry locator)";
}

TEST(BlueprintTest, KeepsOnlyValidLocatorsInOrder)
{
    // Four locators go in and two stay: the one with decode type k_none and the null pointer are
    // dropped, and "/b" and "/c" keep their relative order.
    ComponentBlueprint blueprint("Ovn", "Game", At("/a", DecodeType::k_none), nullptr,
                                 At("/b", DecodeType::k_bundleDescription), At("/c", DecodeType::k_archiveDescription));
    ASSERT_EQ(blueprint.Locators().size(), 2u);
    EXPECT_EQ(LocatedPath(*blueprint.Locators()[0]), "/b");
    EXPECT_EQ(LocatedPath(*blueprint.Locators()[1]), "/c");

    // The next three calls must leave the list as it was, since null and k_none are refused at
    // either end. Only "/first" and "/last" are then added, around the existing "/b" and "/c".
    blueprint.AddLocator(nullptr);
    blueprint.AddLocator(At("/skipped", DecodeType::k_none));
    blueprint.AddLocatorFirst(At("/skipped", DecodeType::k_none));
    blueprint.AddLocatorFirst(At("/first", DecodeType::k_gameBundleVersion));
    blueprint.AddLocator(At("/last", DecodeType::k_serviceBundleVersion));
    std::vector<std::string> paths;
    for (const auto& locator : blueprint.Locators())
        paths.push_back(LocatedPath(*locator));
    EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/b", "/c", "/last"}));
    EXPECT_EQ(blueprint.Product(), FourCC("Ovn"));
    EXPECT_EQ(blueprint.Name(), FourCC("Game"));
}

TEST(BlueprintTest, CopyClonesEveryLocator)
{
    ComponentBlueprint original("Tool", "Mac", At("/x", DecodeType::k_archiveDescription),
                                std::make_unique<RegistryPathLocator>(RegistryKey(1, "K", "V"), 2, "rel",
                                                                      DecodeType::k_bundleDescription));
    ComponentBlueprint copy(original);
    // Starts with other codes and no locators, so the checks below pass only if assignment
    // replaces both codes and the whole list.
    ComponentBlueprint assigned("Ovn", "Game");
    assigned = original;
    for (const ComponentBlueprint* other : {&copy, &assigned}) {
        EXPECT_EQ(other->Product(), FourCC("Tool"));
        EXPECT_EQ(other->Name(), FourCC("Mac"));
        // Stops the test here on a wrong count, because the loop below indexes both entries.
        ASSERT_EQ(other->Locators().size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // The original is still alive, so different addresses prove that each copy owns its
            // own locator objects instead of sharing them.
            EXPECT_NE(other->Locators()[i].get(), original.Locators()[i].get());
            EXPECT_EQ(other->Locators()[i]->GetDecodeType(), original.Locators()[i]->GetDecodeType());
        }
        EXPECT_EQ(LocatedPath(*other->Locators()[0]), "/x");
        // The cast succeeds only if the clone kept its derived type. The alternate key and
        // relative path are then checked because they exist only on the registry locator.
        const auto* registry = dynamic_cast<const RegistryPathLocator*>(other->Locators()[1].get());
        ASSERT_NE(registry, nullptr);
        EXPECT_EQ(registry->AlternateKeyType(), 2u);
        EXPECT_EQ(registry->RelativePath(), "rel");
    }
}

using RegistryLocatorTest = FolderTest;

TEST_F(RegistryLocatorTest, KeyReadsTheAliasPathOfItsRoot)
{
    // The same key and value name are saved under both roots with different paths, so a read from
    // the wrong root gives a visibly wrong result.
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", 0, "/games/user"));
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", kTRegLocalMachine, "/games/machine"));
    // Types 3 and 0 name neither root, so the read fails although "InstallPath" is stored under
    // both. The last case has a valid root but a value name that was never saved.
    struct Case {
        uint32_t type;
        const char* value;
        bool found;
        const char* path;
    } cases[] = {
        {k_registryCurrentUser, "InstallPath", true, "/games/user"},
        {k_registryLocalMachine, "InstallPath", true, "/games/machine"},
        {3, "InstallPath", false, ""},
        {0, "InstallPath", false, ""},
        {k_registryCurrentUser, "Missing", false, ""},
    };
    for (const Case& c : cases) {
        // Every failing case expects an empty path, so Read has to clear the old "junk" and not
        // merely return false.
        std::string path = "junk";
        EXPECT_EQ(RegistryKey(c.type, "Orvandel", c.value).Read(path), c.found) << c.type << c.value;
        EXPECT_EQ(path, c.path);
    }
    // Forward slashes given to the constructor come back from KeyPath as backslashes, and the
    // space in the name is kept.
    EXPECT_EQ(RegistryKey(1, "Gravemoor II/Sub/Key", "V").KeyPath(), "Gravemoor II\\Sub\\Key");
}

TEST_F(RegistryLocatorTest, LocatesThroughTheKeyOrItsAlternate)
{
    // The two locators also differ in the leading slash of their relative path. Together with
    // install paths saved with and without a trailing slash, the expectations show that the join
    // yields exactly one slash: "/user/Orvandel/" with "/Orvandel.app" gives
    // "/user/Orvandel/Orvandel.app".
    const RegistryKey key(k_registryCurrentUser, "Orvandel", "InstallPath");
    const RegistryPathLocator withAlternate(key, k_registryLocalMachine, "Orvandel.app",
                                            DecodeType::k_bundleDescription);
    const RegistryPathLocator withoutAlternate(key, "/Orvandel.app", DecodeType::k_bundleDescription);

    // Only the local-machine root knows the install path: the alternate finds it.
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", kTRegLocalMachine, "/machine/Orvandel"));
    EXPECT_EQ(LocatedPath(withAlternate), "/machine/Orvandel/Orvandel.app");
    EXPECT_EQ(LocatedPath(withoutAlternate), "(none:)");

    // The key's own root wins when both have a value.
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", 0, "/user/Orvandel/"));
    EXPECT_EQ(LocatedPath(withAlternate), "/user/Orvandel/Orvandel.app");
    EXPECT_EQ(LocatedPath(withoutAlternate), "/user/Orvandel/Orvandel.app");
}

// An empty install path joined to "Orvandel.app" would be a relative path, which the system
// resolves against the working folder. The test makes such a match available and expects Locate,
// Decode and FindComponent all to refuse it.
TEST_F(RegistryLocatorTest, WithoutARegistryValueTheWorkingFolderIsNotTaken)
{
    // The working folder holds exactly what the locator looks for.
    MakeFolder(Path("Orvandel.app/Contents/Resources"));
    WriteFile(Path("Orvandel.app/Contents/Resources/TarvolinComponent.xml"),
              VersionTest::Description({{"Ovn", "Game", "1"}}));
    // The working folder belongs to the whole process, so it is saved here and restored at the end
    // for the tests that follow. The checks between the two chdir calls are EXPECT, not ASSERT,
    // because an early return would skip the restore.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(m_folder.c_str()), 0);

    const RegistryPathLocator locator(RegistryKey(k_registryCurrentUser, "Orvandel", "InstallPath"),
                                      k_registryLocalMachine, "Orvandel.app", DecodeType::k_bundleDescription);
    EXPECT_EQ(LocatedPath(locator), "(none:)");
    ComponentList records;
    EXPECT_FALSE(locator.Decode(records));
    EXPECT_TRUE(records.empty());
    // The blueprint takes ownership of its locators, so it gets a clone of the local one.
    ComponentBlueprint blueprint("Ovn", "Game", locator.Clone());
    std::unique_ptr<Component> found;
    EXPECT_FALSE(blueprint.FindComponent(found));
    EXPECT_EQ(found, nullptr);

    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(RegistryLocatorTest, AnOverlongJoinLocatesNothing)
{
    // The install path has 1001 characters with its slash. Adding a joining slash and 22
    // characters makes 1 + 1000 + 1 + 22 = 1024, which is accepted; 23 characters make 1025, and
    // the result is empty rather than cut short.
    const std::string install = "/" + std::string(1000, 'i');
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", 0, install.c_str()));
    const RegistryKey key(k_registryCurrentUser, "Orvandel", "InstallPath");
    EXPECT_EQ(LocatedPath(RegistryPathLocator(key, std::string(22, 'r'), DecodeType::k_bundleDescription)),
              install + "/" + std::string(22, 'r'));  // 1024 characters: still a path
    EXPECT_EQ(LocatedPath(RegistryPathLocator(key, std::string(23, 'r'), DecodeType::k_bundleDescription)),
              "(none:)");
}

// --- the newest version folder ------------------------------------------------

using VersionFolderTest = FolderTest;

TEST_F(VersionFolderTest, TakesTheLargestNumberAndKeepsTheFoldersOwnName)
{
    struct Entry {
        const char* name;
        int content;  // 0 nothing, 1 "GM2.app" folder, 2 "GM2.app" file, 3 the entry itself is a file
    };
    struct Case {
        const char* title;
        std::vector<Entry> entries;
        const char* expected;  // null: no folder counts
    };
    // Names are compared by number, not as text: "Base007" counts as 7 and beats "Base5". On a tie
    // of 7 and 007 the expected name is "Base007". "BASE12" shows that the prefix ignores case and
    // that "GM2.app" may be a file as well as a folder.
    const Case cases[] = {
        {"case of the prefix", {{"Base100", 1}, {"base250", 1}}, "Versions/base250"},
        {"leading zeros", {{"Base007", 1}, {"Base5", 1}}, "Versions/Base007"},
        {"tie of numbers", {{"Base7", 1}, {"Base007", 1}}, "Versions/Base007"},
        {"upper case", {{"BASE12", 2}, {"Base3", 1}}, "Versions/BASE12"},
        {"what does not count",
         {{"Base100", 1}, {"Base300", 0}, {"Base0", 1}, {"BaseX", 1}, {"Base", 1}, {"xBase900", 1},
          {"Base900x", 1}, {"Base 800", 1}, {"Base700", 3}, {"Base99999999999", 1}},
         "Versions/Base100"},
        {"nothing counts", {{"Base0", 1}, {"Base300", 0}}, nullptr},
        {"empty", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // All cases share one fixture folder, so each gets its own install folder, numbered by its
        // index in the table. The index comes from the address of c, which works only because the
        // loop variable is a reference into the array.
        const std::string install = Path(std::string("install-") + std::to_string(&c - cases));
        MakeFolder(install + "/Versions");
        for (const Entry& e : c.entries) {
            const std::string folder = install + "/Versions/" + e.name;
            // "Base700" would win by number, so it has to be a plain file for the case to show
            // that only folders are considered.
            if (e.content == 3) {
                WriteFile(folder, "not a folder");
                continue;
            }
            MakeFolder(folder);
            if (e.content == 1)
                MakeFolder(folder + "/GM2.app");
            else if (e.content == 2)
                WriteFile(folder + "/GM2.app", "x");
        }
        // The result is relative to the install folder, such as "Versions/base250", and is emptied
        // when no folder counts.
        std::string found = "junk";
        EXPECT_EQ(FindNewestVersionFolder(install, found), c.expected != nullptr);
        EXPECT_EQ(found, c.expected ? c.expected : "");
    }
    // A missing install folder gives the same answer as one without versions: false and an empty
    // string.
    std::string found = "junk";
    EXPECT_FALSE(FindNewestVersionFolder(Path("no-such-install"), found));
    EXPECT_EQ(found, "");
}

// A number of 200 digits fits no built-in integer type. The first folder is also ruled out by its
// trailing "x". The second has the right form and holds "GM2.app", so its number alone keeps it
// from counting.
TEST_F(VersionFolderTest, ALongRunOfDigitsIsNoBurden)
{
    const std::string install = Path("install");
    MakeFolder(install + "/Versions/Base" + std::string(200, '1') + "x");
    MakeFolder(install + "/Versions/Base" + std::string(200, '9') + "/GM2.app");
    std::string found;
    EXPECT_FALSE(FindNewestVersionFolder(install, found));
}

// --- the registry of blueprints -----------------------------------------------

class BlueprintRegistryTest : public VersionTest::RegistryTest {
protected:
    // Flattens the registry to "product/name" strings in registry order, so that a test can check
    // order and content together.
    static std::vector<std::string> Codes(const BlueprintRegistry& registry)
    {
        std::vector<std::string> codes;
        for (const ComponentBlueprint& b : registry.Blueprints())
            codes.push_back(b.Product().ToString() + "/" + b.Name().ToString());
        return codes;
    }
    // Joins each relative path with its decode type, as in "Data/tools.KVR:6", so one vector
    // comparison covers the order, path and type of a blueprint's locators.
    static std::vector<std::string> Relatives(const ComponentBlueprint& blueprint)
    {
        std::vector<std::string> relatives;
        for (const auto& locator : blueprint.Locators())
            relatives.push_back(RelativeOf(*locator) + ":" + std::to_string(locator->GetDecodeType()));
        return relatives;
    }
};

TEST_F(BlueprintRegistryTest, OrvandelFamily)
{
    // Get keeps whichever family was built first, so this test depends on no registry being left
    // over from an earlier one.
    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyOrvandel);
    EXPECT_EQ(registry.Family(), k_familyOrvandel);
    const std::vector<std::string> codes = Codes(registry);
    // Each of the three products has one "Game" and ten locales, which makes 33, and "Tool" and
    // "Cdmk" bring it to 35. The count is asserted first because the code below indexes up to the
    // last entry.
    ASSERT_EQ(codes.size(), 3u * 11u + 2u);
    const char* locales[] = {"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
    size_t i = 0;
    for (const char* product : {"Ovn", "OvnT", "OvnB"}) {
        EXPECT_EQ(codes[i++], std::string(product) + "/Game");
        for (const char* locale : locales)
            EXPECT_EQ(codes[i++], std::string(product) + "/" + locale);
    }
    EXPECT_EQ(codes[i++], "Tool/Mac");
    EXPECT_EQ(codes[i++], "Cdmk/Mac");

    EXPECT_EQ(Relatives(registry.Blueprints()[0]),
              (std::vector<std::string>{"Orvandel.app:4", "Orvandel.app:5"}));
    // A locale blueprint carries its own locale in both the folder and the file name, and lists
    // the two patch files ahead of the base file.
    const ComponentBlueprint* french = registry.Find("OvnT", "frFR");
    ASSERT_NE(french, nullptr);
    EXPECT_EQ(Relatives(*french),
              (std::vector<std::string>{"Data/frFR/patch-frFR-2.KVR:6", "Data/frFR/patch-frFR.KVR:6",
                                        "Data/frFR/locale-frFR.KVR:6"}));
    EXPECT_EQ(Relatives(*registry.Find("Tool", "Mac")),
              (std::vector<std::string>{"Data/tools.KVR:6", "Orvandel Launcher.app:4"}));
    EXPECT_EQ(Relatives(*registry.Find("Cdmk", "Mac")),
              (std::vector<std::string>{"Orvandel.app/Contents/Frameworks/Cindermark.bundle:8"}));
    // Whatever the blueprint, its locators read the same value: the current user's root first,
    // with the local machine as the alternate.
    for (const ComponentBlueprint& blueprint : registry.Blueprints()) {
        for (const auto& locator : blueprint.Locators()) {
            const auto* r = dynamic_cast<const RegistryPathLocator*>(locator.get());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->Key().Type(), k_registryCurrentUser);
            EXPECT_EQ(r->Key().KeyPath(), "Orvandel");
            EXPECT_EQ(r->Key().ValueName(), "InstallPath");
            EXPECT_EQ(r->AlternateKeyType(), k_registryLocalMachine);
        }
    }
    // "itIT" is a locale of the other family only, so Find returns null here.
    EXPECT_EQ(registry.Find("Ovn", "itIT"), nullptr);
}

// The family argument matters only when Get has to build the registry. While one exists, a
// different family is ignored and the same object is returned.
TEST_F(BlueprintRegistryTest, GetKeepsTheFirstFamilyUntilDestroyed)
{
    BlueprintRegistry& first = BlueprintRegistry::Get(k_familyOrvandel);
    BlueprintRegistry& second = BlueprintRegistry::Get(k_familyGravemoor);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.Family(), k_familyOrvandel);
    EXPECT_NE(second.Find("Ovn", "Game"), nullptr);
    // Both references above refer to the destroyed object from here on, so the test continues with
    // a new one from Get.
    BlueprintRegistry::Destroy();
    const BlueprintRegistry& rebuilt = BlueprintRegistry::Get(k_familyGravemoor);
    EXPECT_EQ(rebuilt.Family(), k_familyGravemoor);
    EXPECT_EQ(rebuilt.Find("Ovn", "Game"), nullptr);
    EXPECT_NE(rebuilt.Find("GM2", "1Plr"), nullptr);
}

TEST_F(BlueprintRegistryTest, GravemoorFamilyWithTheNewestVersionFolder)
{
    // The folders and the install path must be in place before Get, because the blueprints'
    // relative paths already contain the chosen version folder. 250 beats 100, so "base250"
    // appears in them with its own lower-case spelling.
    const std::string install = Path("Gravemoor II");
    MakeFolder(install + "/Versions/Base100/GM2.app");
    MakeFolder(install + "/Versions/base250/GM2.app");
    ASSERT_TRUE(TRegSaveAliasPath("Gravemoor II", "InstallPath", kTRegLocalMachine, install.c_str()));

    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyGravemoor);
    const std::vector<std::string> codes = Codes(registry);
    // Each of the two products has "1Plr", "Mac" and 14 locales, which makes 32, and three shared
    // blueprints bring it to 35.
    ASSERT_EQ(codes.size(), 2u * 16u + 3u);
    const char* locales[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                             "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
    size_t i = 0;
    for (const char* product : {"GM2", "GM2B"}) {
        EXPECT_EQ(codes[i++], std::string(product) + "/1Plr");
        EXPECT_EQ(codes[i++], std::string(product) + "/Mac");
        for (const char* locale : locales)
            EXPECT_EQ(codes[i++], std::string(product) + "/" + locale);
    }
    EXPECT_EQ(codes[i++], "Cdmk/base");
    EXPECT_EQ(codes[i++], "Cdmk/Mac");
    EXPECT_EQ(codes[i++], "Tool/Mac");

    // Four mods are looked up twice, giving eight locators: first in the patch archive of the
    // newest version folder, then under the install folder's own "Mods". "Core" comes last in each
    // group.
    EXPECT_EQ(Relatives(*registry.Find("GM2B", "1Plr")),
              (std::vector<std::string>{
                  "Versions/base250/patch.GM2Archive#Mods/Ombrel.GM2Mod/Base.GM2Data:6",
                  "Versions/base250/patch.GM2Archive#Mods/Kessith.GM2Mod/Base.GM2Data:6",
                  "Versions/base250/patch.GM2Archive#Mods/Valmere.GM2Mod/Base.GM2Data:6",
                  "Versions/base250/patch.GM2Archive#Mods/Core.GM2Mod/Base.GM2Data:6",
                  "Mods/Ombrel.GM2Mod/Base.GM2Data:6", "Mods/Kessith.GM2Mod/Base.GM2Data:6",
                  "Mods/Valmere.GM2Mod/Base.GM2Data:6", "Mods/Core.GM2Mod/Base.GM2Data:6"}));
    EXPECT_EQ(Relatives(*registry.Find("GM2", "Mac")),
              (std::vector<std::string>{"Versions/base250/GM2.app:4"}));
    EXPECT_EQ(Relatives(*registry.Find("GM2", "jaJP")),
              (std::vector<std::string>{"Versions/base250/patch-jaJP.GM2Archive#Mods/Core.GM2Mod/jaJP.GM2Data:6",
                                        "Mods/Core.GM2Mod/jaJP.GM2Data:6"}));
    EXPECT_EQ(Relatives(*registry.Find("Cdmk", "base")),
              (std::vector<std::string>{"Cindermark/Cindermark-patch.KVR:6", "Cindermark/Cindermark.KVR:6"}));
    // The same bundle is listed twice with different decode types, so the path alone does not tell
    // these two locators apart.
    EXPECT_EQ(Relatives(*registry.Find("Cdmk", "Mac")),
              (std::vector<std::string>{"Support/Cindermark.bundle:8", "Support/Cindermark.bundle:9"}));
    EXPECT_EQ(Relatives(*registry.Find("Tool", "Mac")),
              (std::vector<std::string>{"Support/tools.KVR:6", "Gravemoor II.app:4"}));
    std::string located;
    // Checks the whole chain once: the install path from the registry joined with the relative
    // path that holds the version folder.
    ASSERT_TRUE(registry.Find("GM2", "Mac")->Locators()[0]->Locate(located));
    EXPECT_EQ(located, install + "/Versions/base250/GM2.app");
    for (const ComponentBlueprint& blueprint : registry.Blueprints()) {
        for (const auto& locator : blueprint.Locators()) {
            const auto* r = dynamic_cast<const RegistryPathLocator*>(locator.get());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->Key().Type(), k_registryLocalMachine);
            EXPECT_EQ(r->Key().KeyPath(), "Gravemoor II");
            EXPECT_GE(r->AlternateKeyType(), RegistryPathLocator::k_noAlternateKey);
        }
    }
}

TEST_F(BlueprintRegistryTest, GravemoorFamilyWithoutAVersionFolder)
{
    const std::string install = Path("Gravemoor II");
    MakeFolder(install + "/Versions/Base300");  // no application inside
    ASSERT_TRUE(TRegSaveAliasPath("Gravemoor II", "InstallPath", kTRegLocalMachine, install.c_str()));
    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyGravemoor);
    // With an install path but no version folder that counts, "Mac" and all locales of both
    // products are absent. The two "1Plr" blueprints and the three shared ones remain.
    EXPECT_EQ(Codes(registry), (std::vector<std::string>{"GM2/1Plr", "GM2B/1Plr", "Cdmk/base", "Cdmk/Mac",
                                                         "Tool/Mac"}));
    // Only the four locators under the install folder's "Mods" are left, because the patch
    // locators need a version folder.
    EXPECT_EQ(registry.Find("GM2", "1Plr")->Locators().size(), 4u);
}

// Nothing is saved here, so the test depends on no install path being left over from another test.
TEST_F(BlueprintRegistryTest, GravemoorFamilyWithoutAnInstallPath)
{
    // The version folder is empty and counts as found; the locators then
    // locate nothing, since there is no install path.
    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyGravemoor);
    EXPECT_EQ(registry.Blueprints().size(), 2u * 16u + 3u);
    const ComponentBlueprint* single = registry.Find("GM2", "1Plr");
    ASSERT_NE(single, nullptr);
    // The leading slash comes from the empty version folder being put in front of
    // "/patch.GM2Archive".
    EXPECT_EQ(RelativeOf(*single->Locators()[0]), "/patch.GM2Archive#Mods/Ombrel.GM2Mod/Base.GM2Data");
    std::unique_ptr<Component> found;
    EXPECT_FALSE(single->FindComponent(found));
}

} // namespace
