// Components, locators and blueprints: how the installer finds out which of
// the maker's products are installed and in which version.
//
// A blueprint names a component by two codes (product and component name)
// and lists locators, the places where it may be found, in order of
// preference. A locator turns into a path; decoding what lies at that path
// (ComponentFinder.h) yields component records with their own codes and a
// version text, and the blueprint's answer is the first record whose codes
// match its own. The blueprints of each game family are built once, in the
// process-wide BlueprintRegistry.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Version/VersionNumber.h"
#include "System/Mutex.h"

namespace Version {

// One decoded component record.
struct Component {
    FourCC product;
    FourCC name;
    std::string path;     // where it was found (what exactly depends on the decoder)
    std::string version;  // as the component describes itself
};

using ComponentList = std::vector<Component>;

// Registry roots of a RegistryKey.
constexpr uint32_t k_registryCurrentUser = 1;
constexpr uint32_t k_registryLocalMachine = 2;

// A place in the registry emulation.
class RegistryKey {
public:
    // The key path is kept in back-slash notation ('/' become '\').
    RegistryKey(uint32_t type, const std::string& keyPath, const std::string& valueName);

    // The value as an alias path (TRegLoadAliasPath under the current-user
    // root for type 1, the local-machine root for type 2). Any other type,
    // or a missing value, gives the empty path and false.
    bool Read(std::string& path) const;

    uint32_t Type() const { return m_type; }
    const std::string& KeyPath() const { return m_keyPath; }
    const std::string& ValueName() const { return m_valueName; }

private:
    uint32_t m_type;
    std::string m_keyPath;
    std::string m_valueName;
};

// How ComponentLocator::Decode reads what lies at a located path.
namespace DecodeType {
enum : uint32_t {
    k_invalid = 0,            // decoding asserts
    k_none = 1,               // nothing to decode; such locators are never kept
    k_bundleDescription = 4,  // <bundle>/Contents/Resources/TarvolinComponent.xml
    k_gameBundleVersion = 5,  // the bundle's version as the game component
    k_archiveDescription = 6, // TarvolinComponent.xml in an archive ("path#inner folder")
    k_serviceDescription = 8, // as 4
    k_serviceBundleVersion = 9, // the bundle's version as the service component
    k_unused = 10,            // nothing: false
    k_firstUnknown = 11,      // this and above: asserts
};
} // namespace DecodeType

// Where a component may be found.
class ComponentLocator {
public:
    explicit ComponentLocator(uint32_t decodeType) : m_decodeType(decodeType) {}
    virtual ~ComponentLocator();

    // The path of the place, in slash notation. The base version fails an
    // assertion.
    virtual bool Locate(std::string& path) const;
    virtual std::unique_ptr<ComponentLocator> Clone() const = 0;
    // The decode type is not DecodeType::k_none.
    virtual bool IsValid() const;
    // Empties records, locates the path and decodes what lies there by the
    // decode type (ComponentFinder.cpp). Records are meaningful only when
    // the answer is true.
    virtual bool Decode(ComponentList& records) const;

    uint32_t GetDecodeType() const { return m_decodeType; }

protected:
    ComponentLocator(const ComponentLocator&) = default;
    ComponentLocator& operator=(const ComponentLocator&) = default;

private:
    uint32_t m_decodeType;
};

// A fixed path.
class AbsolutePathLocator : public ComponentLocator {
public:
    AbsolutePathLocator(const std::string& path, uint32_t decodeType);
    bool Locate(std::string& path) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A path read from the registry emulation, joined with a relative path.
class RegistryPathLocator : public ComponentLocator {
public:
    // Alternate key types of this value or above mean "none".
    static constexpr uint32_t k_noAlternateKey = 6;

    RegistryPathLocator(const RegistryKey& key, const std::string& relativePath, uint32_t decodeType);
    RegistryPathLocator(const RegistryKey& key, uint32_t alternateKeyType,
                        const std::string& relativePath, uint32_t decodeType);

    // The key's path (else, with an alternate key type, the same key path
    // and value name under that root) joined with the relative path by the
    // core path joiner. With no registry value at all the place is unknown
    // and the answer is false; a join longer than 1024 characters is false
    // as well (never a cut path).
    bool Locate(std::string& path) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

    const RegistryKey& Key() const { return m_key; }
    uint32_t AlternateKeyType() const { return m_alternateKeyType; }
    const std::string& RelativePath() const { return m_relativePath; }

private:
    RegistryKey m_key;
    uint32_t m_alternateKeyType;
    std::string m_relativePath;
};

// A component by its two codes, with its locators in order of preference.
class ComponentBlueprint {
public:
    // Keeps each given locator that is not null and IsValid, in the order
    // given; the others are dropped.
    ComponentBlueprint(FourCC product, FourCC name, std::unique_ptr<ComponentLocator> l1 = nullptr,
                       std::unique_ptr<ComponentLocator> l2 = nullptr,
                       std::unique_ptr<ComponentLocator> l3 = nullptr,
                       std::unique_ptr<ComponentLocator> l4 = nullptr,
                       std::unique_ptr<ComponentLocator> l5 = nullptr,
                       std::unique_ptr<ComponentLocator> l6 = nullptr);
    // Copies both codes and clones every locator.
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    ComponentBlueprint(ComponentBlueprint&&) = default;
    ComponentBlueprint& operator=(ComponentBlueprint&&) = default;
    virtual ~ComponentBlueprint();

    // Append, or put in front; a null or invalid locator is dropped.
    void AddLocator(std::unique_ptr<ComponentLocator> locator);
    void AddLocatorFirst(std::unique_ptr<ComponentLocator> locator);

    // Decodes the locators in order; the first record whose product and
    // name codes both equal the blueprint's becomes a new Component in
    // found. False (and found empty) when no locator yields one.
    bool FindComponent(std::unique_ptr<Component>& found) const;

    FourCC Product() const { return m_product; }
    FourCC Name() const { return m_name; }
    const std::deque<std::unique_ptr<ComponentLocator>>& Locators() const { return m_locators; }

private:
    FourCC m_product;
    FourCC m_name;
    std::deque<std::unique_ptr<ComponentLocator>> m_locators;
};

// Game families of the registry.
constexpr uint32_t k_familyOrvandel = 0;
constexpr uint32_t k_familyGravemoor = 1;
constexpr uint32_t k_familyCount = 2;

// A growable array of owned blueprints with one builder per game family.
class ComponentBlueprints {
public:
    ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
    virtual ~ComponentBlueprints();

    virtual void BuildOrvandel();
    virtual void BuildGravemoor();
    // The builder of the family (0 Orvandel, 1 Gravemoor); any other family
    // fails an assertion.
    void Build(uint32_t family);

    void Add(std::unique_ptr<ComponentBlueprint> blueprint);
    size_t Size() const { return m_blueprints.size(); }
    const ComponentBlueprint& operator[](size_t index) const { return *m_blueprints[index]; }

private:
    std::vector<std::unique_ptr<ComponentBlueprint>> m_blueprints;
};

// The newest version folder of a Gravemoor install under installPath: among
// the sub-folders of "Versions" named "Base" and a number above 0 (letter
// case ignored) that hold an object named "GM2.app", the one of the largest
// number. folder receives "Versions/<that folder's own name>", relative to
// the install path (a tie between names of the same number goes to the
// name that sorts first byte-wise). False, and folder empty, when no folder
// counts.
bool FindNewestVersionFolder(const std::string& installPath, std::string& folder);

// The process-wide registry of blueprints.
class BlueprintRegistry {
public:
    // The first call creates the registry for family and builds its
    // blueprints; later calls return it and ignore the argument. Not to be
    // called from two threads at once, nor together with Destroy.
    static BlueprintRegistry& Get(uint32_t family);
    // Deletes the registry so that the next Get builds it again.
    static void Destroy();

    uint32_t Family() const { return m_family; }
    // In building order.
    const std::vector<ComponentBlueprint>& Blueprints() const { return m_blueprints; }
    // The first blueprint with both codes, or null.
    const ComponentBlueprint* Find(FourCC product, FourCC name) const;

    BlueprintRegistry(const BlueprintRegistry&) = delete;
    BlueprintRegistry& operator=(const BlueprintRegistry&) = delete;
    ~BlueprintRegistry();

private:
    explicit BlueprintRegistry(uint32_t family);
    void Rebuild();

    Tarvolin::Mutex m_mutex;
    uint32_t m_family;
    std::vector<ComponentBlueprint> m_blueprints;
};

} // namespace Version
