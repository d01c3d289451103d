/*
 * Turns registry values and relative names into paths where components may lie, and builds the
 * blueprints that list those places for each game family. BlueprintRegistry::Get creates the
 * registry on first use; its Rebuild runs the family's builder on a temporary ComponentBlueprints
 * and copies the result into the registry, where Find searches it. Registry locators keep the key
 * rather than a path, so the install path is read anew on each Locate, while the Gravemoor version
 * folder is chosen once, during building.
 */
#include "Shared/Version/Component.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Must come before the include: pcre2.h maps its generic names to the functions of this code unit
// width, and 8 fits the char names matched here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "Shared/TRegCompat/TRegCompat.h"
#include "System/Assert.h"
#include "System/File/File.h"
#include "System/File/Path.h"

namespace Version {

namespace {

// Paths handed out by the locators are at most this long.
constexpr size_t k_maximumPathLength = 1024;

// The core path joiner into a buffer one byte larger than a full path, so
// that a join too long to be a path is seen instead of being cut.
bool JoinPieces(const std::string& first, const std::string& second, std::string& out)
{
    // Holds 1025 characters and the terminator. A join of exactly 1024 passes, while a longer one
    // shows up as 1025 and is refused; out is then left as it was.
    char joined[k_maximumPathLength + 2];
    Tarvolin::File::JoinPath(joined, sizeof(joined), first.c_str(), second.c_str());
    if (std::strlen(joined) > k_maximumPathLength)
        return false;
    out = joined;
    return true;
}

// Fills up to three %s places; arguments the format does not use are ignored. Unlike JoinPieces it
// gives no sign of a long result: snprintf cuts the text at 1024 characters.
std::string Formatted(const char* format, const char* a, const char* b = "", const char* c = "")
{
    char text[k_maximumPathLength + 1];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

} // namespace

// --- RegistryKey -------------------------------------------------------------

RegistryKey::RegistryKey(uint32_t type, const std::string& keyPath, const std::string& valueName)
    : m_type(type), m_keyPath(keyPath), m_valueName(valueName)
{
    std::replace(m_keyPath.begin(), m_keyPath.end(), '/', '\\');
}

bool RegistryKey::Read(std::string& path) const
{
    // Cleared first so that every failure below leaves an empty path, which
    // RegistryPathLocator::Locate relies on instead of the returned value.
    path.clear();
    TRegFlags flags = 0;
    if (m_type == k_registryCurrentUser)
        flags = 0;
    else if (m_type == k_registryLocalMachine)
        flags = kTRegLocalMachine;
    else
        return false;
    char buffer[k_maximumPathLength + 2] = {};
    if (!TRegLoadAliasPath(m_keyPath.c_str(), m_valueName.c_str(), flags, buffer, sizeof(buffer)))
        return false;
    // A path that filled the buffer may have been cut: it names nothing.
    if (std::strlen(buffer) > k_maximumPathLength || buffer[0] == '\0')
        return false;
    path = buffer;
    return true;
}

// --- locators ----------------------------------------------------------------

ComponentLocator::~ComponentLocator() = default;

bool ComponentLocator::Locate(std::string& path) const
{
    path.clear();
    Tarvolin::Debug::Assert("false", "ComponentLocator::Locate is not implemented by this locator",
                            __FILE__, __LINE__);
}

bool ComponentLocator::IsValid() const { return m_decodeType != DecodeType::k_none; }

AbsolutePathLocator::AbsolutePathLocator(const std::string& path, uint32_t decodeType)
    : ComponentLocator(decodeType), m_path(path)
{
}

// Reports the stored path as it is; whether anything exists there is left to whoever uses the
// path.
bool AbsolutePathLocator::Locate(std::string& path) const
{
    path = m_path;
    return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const
{
    return std::make_unique<AbsolutePathLocator>(*this);
}

RegistryPathLocator::RegistryPathLocator(const RegistryKey& key, const std::string& relativePath,
                                         uint32_t decodeType)
    : RegistryPathLocator(key, k_noAlternateKey, relativePath, decodeType)
{
}

RegistryPathLocator::RegistryPathLocator(const RegistryKey& key, uint32_t alternateKeyType,
                                         const std::string& relativePath, uint32_t decodeType)
    : ComponentLocator(decodeType), m_key(key), m_alternateKeyType(alternateKeyType),
      m_relativePath(relativePath)
{
}

bool RegistryPathLocator::Locate(std::string& path) const
{
    path.clear();
    std::string installPath;
    // The alternate root is tried only when the main key gives nothing. With k_noAlternateKey (6)
    // the test fails and the step is skipped; a value below 6 that is neither root type makes Read
    // fail, so the path stays empty.
    if (!m_key.Read(installPath) && m_alternateKeyType < k_noAlternateKey) {
        RegistryKey alternate(m_alternateKeyType, m_key.KeyPath(), m_key.ValueName());
        alternate.Read(installPath);
    }
    // Without a registry value the install folder is unknown. The process's
    // working folder is no stand-in for it: whatever lies there would be
    // taken for the installed product.
    if (installPath.empty())
        return false;
    if (!JoinPieces(installPath, m_relativePath, path)) {
        path.clear();
        return false;
    }
    return !path.empty();
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const
{
    return std::make_unique<RegistryPathLocator>(*this);
}

// --- ComponentBlueprint ------------------------------------------------------

ComponentBlueprint::ComponentBlueprint(FourCC product, FourCC name, std::unique_ptr<ComponentLocator> l1,
                                       std::unique_ptr<ComponentLocator> l2,
                                       std::unique_ptr<ComponentLocator> l3,
                                       std::unique_ptr<ComponentLocator> l4,
                                       std::unique_ptr<ComponentLocator> l5,
                                       std::unique_ptr<ComponentLocator> l6)
    : m_product(product), m_name(name)
{
    // The order of the arguments is the order of preference. Omitted ones arrive as null and are
    // dropped by AddLocator, so the list has no gaps.
    AddLocator(std::move(l1));
    AddLocator(std::move(l2));
    AddLocator(std::move(l3));
    AddLocator(std::move(l4));
    AddLocator(std::move(l5));
    AddLocator(std::move(l6));
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : m_product(other.m_product), m_name(other.m_name)
{
    // Locators are owned through unique_ptr and known only by their base class, so Clone is needed
    // to copy each one with its real type.
    for (const auto& locator : other.m_locators)
        m_locators.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other)
{
    if (this != &other) {
        // All cloning happens in the copy, so an exception there leaves this object unchanged. The
        // rvalue then selects the defaulted move assignment, not this operator again.
        ComponentBlueprint copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ComponentBlueprint::~ComponentBlueprint() = default;

void ComponentBlueprint::AddLocator(std::unique_ptr<ComponentLocator> locator)
{
    // Keeps the list free of null and k_none locators, which lets the copy constructor call Clone
    // without a check.
    if (locator != nullptr && locator->IsValid())
        m_locators.push_back(std::move(locator));
}

void ComponentBlueprint::AddLocatorFirst(std::unique_ptr<ComponentLocator> locator)
{
    // Gives the locator the highest preference, ahead of those the constructor stored.
    if (locator != nullptr && locator->IsValid())
        m_locators.push_front(std::move(locator));
}

// --- version folders ---------------------------------------------------------

bool FindNewestVersionFolder(const std::string& installPath, std::string& folder)
{
    folder.clear();
    std::string versions;
    if (!JoinPieces(installPath, "Versions", versions))
        return false;

    // Names of the form "Base" and digits, letter case ignored. Written
    // without a repeated group so that a long run of digits cannot make the
    // match backtrack without end; the match limit guards the rest.
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Anchored at both ends, so "Base250" matches and "Base250old" does not. Without the Unicode
    // options \d stands for ASCII digits only, which the subtraction of '0' below depends on.
    pcre2_code* pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^Base(\\d+)$"),
                                        PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &errorCode,
                                        &errorOffset, nullptr);
    if (pattern == nullptr)
        return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (match == nullptr || context == nullptr) {
        // Either pointer may be null here; the PCRE2 free functions accept that.
        pcre2_match_context_free(context);
        pcre2_match_data_free(match);
        pcre2_code_free(pattern);
        return false;
    }
    pcre2_set_match_limit(context, 100000);

    struct Candidate {
        int32_t number;
        std::string name;
    };
    // The callback captures nothing, so the match objects and the result list reach it through the
    // user data pointer. The listing lives on this stack frame, and the match data is reused for
    // each entry.
    struct Listing {
        pcre2_code* pattern;
        pcre2_match_data* match;
        pcre2_match_context* context;
        std::vector<Candidate> candidates;
    } listing{pattern, match, context, {}};

    Tarvolin::File::Enumerate(
        versions.c_str(), &listing,
        [](const Tarvolin::File::EnumerationEntry* entry) -> bool {
            auto* state = static_cast<Listing*>(entry->userData);
            if (!entry->isFolder || entry->name == nullptr)
                return true;
            const auto* subject = reinterpret_cast<PCRE2_SPTR>(entry->name);
            // A match returns 2, for the whole text and one group. No match, and an error such as
            // the match limit being reached, are negative, so the entry is skipped in both cases.
            if (pcre2_match(state->pattern, subject, std::strlen(entry->name), 0, 0, state->match,
                            state->context) < 2)
                return true;
            const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(state->match);
            // The number, refused when it does not fit in 32 bits.
            int64_t number = 0;
            // Offsets 2 and 3 bound the digits. The check after each digit keeps the number at or
            // below INT32_MAX before the next multiplication, so the 64-bit value cannot overflow:
            // "Base2147483648" is refused at its last digit, while leading zeros are harmless and
            // "Base007" gives 7.
            for (PCRE2_SIZE i = offsets[2]; i < offsets[3]; ++i) {
                number = number * 10 + (entry->name[i] - '0');
                if (number > INT32_MAX)
                    return true;
            }
            // "Base0" does not count as a version.
            if (number <= 0)
                return true;
            std::string application = std::string(entry->folder) + "/" + entry->name + "/GM2.app";
            // A version folder without the application is passed over even when its number is the
            // largest. Only the result missing excludes it, so the kind of object is not examined.
            if (Tarvolin::File::Exists(application.c_str()) == Tarvolin::File::missing)
                return true;
            state->candidates.push_back({static_cast<int32_t>(number), entry->name});
            return true;
        },
        false);

    // The listing still holds these pointers, but from here on only its candidates are used.
    pcre2_match_context_free(context);
    pcre2_match_data_free(match);
    pcre2_code_free(pattern);

    if (listing.candidates.empty())
        return false;
    const Candidate& newest = *std::max_element(
        listing.candidates.begin(), listing.candidates.end(),
        [](const Candidate& a, const Candidate& b) {
            if (a.number != b.number)
                return a.number < b.number;
            // Reversed on purpose: max_element then picks the name that sorts first. With "Base7"
            // and "Base007" both giving 7, '0' sorts before '7' and "Base007" wins.
            return a.name > b.name;
        });
    // The folder's own name: on a case-sensitive file system "base250" is
    // not "Base250", and "Base007" is not "Base7".
    return JoinPieces("Versions", newest.name, folder);
}

// --- builders ----------------------------------------------------------------

namespace {

// The paths built below do not depend on the product code. The products share the same places, and
// the codes in the decoded records tell them apart.
const char* const k_orvandelProducts[] = {"Ovn", "OvnT", "OvnB"};
const char* const k_orvandelLocales[] = {"enUS", "enGB", "esMX", "esES", "frFR",
                                         "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
const char* const k_gravemoorProducts[] = {"GM2", "GM2B"};
const char* const k_gravemoorLocales[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                          "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
const char* const k_gravemoorModData[] = {
    "Mods/Ombrel.GM2Mod/Base.GM2Data", "Mods/Kessith.GM2Mod/Base.GM2Data",
    "Mods/Valmere.GM2Mod/Base.GM2Data", "Mods/Core.GM2Mod/Base.GM2Data"};

} // namespace

ComponentBlueprints::~ComponentBlueprints() = default;

void ComponentBlueprints::Add(std::unique_ptr<ComponentBlueprint> blueprint)
{
    if (blueprint != nullptr)
        m_blueprints.push_back(std::move(blueprint));
}

void ComponentBlueprints::Build(uint32_t family)
{
    TARVOLIN_ASSERT(family < k_familyCount);
    if (family == k_familyOrvandel)
        BuildOrvandel();
    else
        BuildGravemoor();
}

void ComponentBlueprints::BuildOrvandel()
{
    const RegistryKey key(k_registryCurrentUser, "Orvandel", "InstallPath");
    // Tries the current user's install path first and the local machine's second. The key is
    // captured by reference, but each locator stores its own copy and so outlives this function.
    auto at = [&key](const std::string& relative, uint32_t type) {
        return std::make_unique<RegistryPathLocator>(key, k_registryLocalMachine, relative, type);
    };
    for (const char* product : k_orvandelProducts) {
        Add(std::make_unique<ComponentBlueprint>(product, "Game",
                                                 at("Orvandel.app", DecodeType::k_bundleDescription),
                                                 at("Orvandel.app", DecodeType::k_gameBundleVersion)));
        for (const char* locale : k_orvandelLocales) {
            // Patches come before the base archive, so the newest description wins. For enUS the
            // order is Data/enUS/patch-enUS-2.KVR, Data/enUS/patch-enUS.KVR,
            // Data/enUS/locale-enUS.KVR.
            Add(std::make_unique<ComponentBlueprint>(
                product, locale,
                at(Formatted("Data/%s/patch-%s-2.KVR", locale, locale), DecodeType::k_archiveDescription),
                at(Formatted("Data/%s/patch-%s.KVR", locale, locale), DecodeType::k_archiveDescription),
                at(Formatted("Data/%s/locale-%s.KVR", locale, locale), DecodeType::k_archiveDescription)));
        }
    }
    // Two places of different kinds for one component: the bundle is consulted only if the archive
    // yields no matching record.
    Add(std::make_unique<ComponentBlueprint>("Tool", "Mac",
                                             at("Data/tools.KVR", DecodeType::k_archiveDescription),
                                             at("Orvandel Launcher.app", DecodeType::k_bundleDescription)));
    Add(std::make_unique<ComponentBlueprint>(
        "Cdmk", "Mac",
        at("Orvandel.app/Contents/Frameworks/Cindermark.bundle", DecodeType::k_serviceDescription)));
}

void ComponentBlueprints::BuildGravemoor()
{
    // Looked up under the local machine root alone; the locators made here have no alternate key.
    const RegistryKey key(k_registryLocalMachine, "Gravemoor II", "InstallPath");
    auto at = [&key](const std::string& relative, uint32_t type) {
        return std::make_unique<RegistryPathLocator>(key, relative, type);
    };

    // The newest version folder; with no install path at all it is empty
    // and counts as found.
    std::string versionFolder;
    bool found = true;
    std::string installPath;
    if (key.Read(installPath))
        found = FindNewestVersionFolder(installPath, versionFolder);
    // Points into versionFolder, which must not be changed while the loop below still uses it.
    const char* v = versionFolder.c_str();

    for (const char* product : k_gravemoorProducts) {
        // Starts without locators because it may receive eight, four patched and four plain, and
        // the constructor takes at most six.
        auto single = std::make_unique<ComponentBlueprint>(product, "1Plr");
        if (found) {
            // For Base250 the first locator is
            // Versions/Base250/patch.GM2Archive#Mods/Ombrel.GM2Mod/Base.GM2Data; the part after
            // '#' is the folder inside the archive.
            const std::string archive = Formatted("%s/patch.GM2Archive", v);
            for (const char* data : k_gravemoorModData)
                single->AddLocator(at(Formatted("%s#%s", archive.c_str(), data),
                                      DecodeType::k_archiveDescription));
        }
        // The unpatched data comes after the patched data as a fallback, and is all that remains
        // when no version folder was found.
        for (const char* data : k_gravemoorModData)
            single->AddLocator(at(data, DecodeType::k_archiveDescription));
        Add(std::move(single));

        // An install path without a usable version folder gets no application or locale
        // blueprints. The three shared ones after the loop are still added.
        if (!found)
            continue;
        std::string application;
        if (JoinPieces(versionFolder, "GM2.app", application))
            Add(std::make_unique<ComponentBlueprint>(
                product, "Mac", at(application, DecodeType::k_bundleDescription)));
        // The same inner path serves twice: inside the locale's patch archive first, then directly
        // under the install path.
        for (const char* locale : k_gravemoorLocales) {
            const std::string data = Formatted("Mods/Core.GM2Mod/%s.GM2Data", locale);
            Add(std::make_unique<ComponentBlueprint>(
                product, locale,
                at(Formatted("%s/patch-%s.GM2Archive#%s", v, locale, data.c_str()),
                   DecodeType::k_archiveDescription),
                at(data, DecodeType::k_archiveDescription)));
        }
    }
    Add(std::make_unique<ComponentBlueprint>(
        "Cdmk", "base", at("Cindermark/Cindermark-patch.KVR", DecodeType::k_archiveDescription),
        at("Cindermark/Cindermark.KVR", DecodeType::k_archiveDescription)));
    // Both locators name the same bundle. Its component description is preferred, and its bundle
    // version is the fallback when the description gives no matching record.
    Add(std::make_unique<ComponentBlueprint>(
        "Cdmk", "Mac", at("Support/Cindermark.bundle", DecodeType::k_serviceDescription),
        at("Support/Cindermark.bundle", DecodeType::k_serviceBundleVersion)));
    Add(std::make_unique<ComponentBlueprint>("Tool", "Mac",
                                             at("Support/tools.KVR", DecodeType::k_archiveDescription),
                                             at("Gravemoor II.app", DecodeType::k_bundleDescription)));
}

// --- BlueprintRegistry -------------------------------------------------------

namespace {
// Owns the single registry; null means that the next Get must build it.
std::unique_ptr<BlueprintRegistry> s_registry;
}

BlueprintRegistry::BlueprintRegistry(uint32_t family) : m_family(family) {}

BlueprintRegistry::~BlueprintRegistry() { m_mutex.Destroy(); }

BlueprintRegistry& BlueprintRegistry::Get(uint32_t family)
{
    if (s_registry == nullptr) {
        TARVOLIN_ASSERT(family < k_familyCount);
        // The constructor is private, so make_unique could not call it. The registry is stored
        // before Rebuild fills it.
        s_registry.reset(new BlueprintRegistry(family));
        s_registry->Rebuild();
    }
    return *s_registry;
}

// References from Get and pointers from Find become invalid here.
void BlueprintRegistry::Destroy() { s_registry.reset(); }

void BlueprintRegistry::Rebuild()
{
    Tarvolin::Mutex::ScopedLock lock(m_mutex);
    m_blueprints.clear();
    // A temporary owner. Copying a blueprint clones its locators, so the registry's entries share
    // nothing with it and remain valid when it goes out of scope.
    ComponentBlueprints built;
    built.Build(m_family);
    for (size_t i = 0; i < built.Size(); ++i) {
        Tarvolin::Mutex::ScopedLock again(m_mutex);
        m_blueprints.push_back(built[i]);
    }
}

// Both codes must match, since a product code alone is ambiguous: "Cdmk" occurs with "base" and
// with "Mac" in the Gravemoor family. The returned pointer refers to an element of the registry's
// own vector, so the caller must not delete it.
const ComponentBlueprint* BlueprintRegistry::Find(FourCC product, FourCC name) const
{
    for (const ComponentBlueprint& blueprint : m_blueprints) {
        if (blueprint.Product() == product && blueprint.Name() == name)
            return &blueprint;
    }
    return nullptr;
}

} // namespace Version
