/*
 * Writes one registry value, either into the staged changes of the install or directly into the
 * registry. The setters record the destination, the type and the data; validation rejects missing
 * parts and queues the matching uninstall line. Execute writes while outputs are staged and
 * Postflight writes otherwise, both through the same routine, so staging must not change between
 * the two passes. Alias values take an extra step, because their record has to describe a file
 * that may not be in its final place yet. A failed write gives a warning and marks the install as
 * incomplete.
 */
#include "Installer/Source/FileOperations/CreateRegistryKey.h"

#include <cstring>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallOutputs.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/File/File.h"

namespace {

const char* Text(const char* value) { return value != nullptr ? value : ""; }

struct Destination {
    const char* keyword;
    // Never zero in a row, because Validate takes zero to mean that no destination was given.
    uint32_t flags;
};

constexpr Destination k_destinations[] = {
    {"cindermark", 2},
    {"machine", 4},
    {"user", 1},
};

} // namespace

Result CreateRegistryKey::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<CreateRegistryKey> s_attributes = {
        {"key_name", &CreateRegistryKey::SetKeyName},
        {"value_name", &CreateRegistryKey::SetValueName},
        {"where", &CreateRegistryKey::SetRegistryDestination},
        {"string", &CreateRegistryKey::SetString},
        {"dword", &CreateRegistryKey::SetDword},
        {"target_path", &CreateRegistryKey::SetTargetPath},
        {"target_alias", &CreateRegistryKey::SetTargetAlias},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result CreateRegistryKey::SetKeyName(const char* value)
{
    m_keyName = ::Symbols.Substitute(Text(value));
    return Result();
}

Result CreateRegistryKey::SetValueName(const char* value)
{
    m_valueName = ::Symbols.Substitute(Text(value));
    return Result();
}

// Matches the keyword exactly, case included, and on the raw text: unlike the other attributes,
// this one is not substituted through Symbols. An unknown word leaves the flags as they were.
Result CreateRegistryKey::SetRegistryDestination(const char* value)
{
    for (const Destination& destination : k_destinations) {
        if (std::strcmp(Text(value), destination.keyword) == 0) {
            m_registryFlags = destination.flags;
            return Result();
        }
    }
    return Result(Result::ERROR,
                  FormatLocalized("Unknown registry key destination \"%s\"! {ContactTechSupport} "
                                  "(CreateRegistryKey::SetRegistryDestination)",
                                  Text(value)));
}

// The data attributes share one type field, so the last one read decides. With "string" followed
// by "dword" the value is written as a number and the stored text is ignored.
Result CreateRegistryKey::SetString(const char* value)
{
    m_valueType = k_typeString;
    m_data = ::Symbols.Substitute(Text(value));
    return Result();
}

Result CreateRegistryKey::SetDword(const char* value)
{
    m_valueType = k_typeDword;
    m_number = ParseLeadingInteger(::Symbols.Substitute(Text(value)).c_str());
    return Result();
}

Result CreateRegistryKey::SetTargetPath(const char* value)
{
    m_valueType = k_typeTargetPath;
    m_data = ::Symbols.Substitute(Text(value));
    return Result();
}

Result CreateRegistryKey::SetTargetAlias(const char* value)
{
    m_valueType = k_typeTargetAlias;
    m_data = ::Symbols.Substitute(Text(value));
    return Result();
}

// Key and value names are escaped because they stand inside quoted XML attributes, where a quote
// or an ampersand would break the uninstall data. The flags are written as a decimal number, so
// "machine" gives flags="4".
std::string CreateRegistryKey::MakeUninstallLine(const std::string& keyName,
                                                 const std::string& valueName, uint32_t flags)
{
    // Built by joining rather than through the 1023-byte message formatter,
    // so that a long name never cuts the element short.
    return "<remove_registry_key key=\"" + XMLEscape(keyName) + "\" value=\"" +
           XMLEscape(valueName) + "\" flags=\"" + std::to_string(flags) + "\" />";
}

Result CreateRegistryKey::Validate()
{
    // The uninstall line is queued after the last check, so a rejected element leaves no
    // instruction to remove a value that was never described fully.
    if (m_registryFlags == 0)
        return Result(Result::ERROR,
                      FormatLocalized("Registry key flags left unspecified. {ContactTechSupport} "
                                      "(CreateRegistryKey::Validate)"));
    if (m_valueType == k_typeNone)
        return Result(Result::ERROR,
                      FormatLocalized("Registry key type left unspecified. {ContactTechSupport} "
                                      "(CreateRegistryKey::Validate)"));
    if (m_keyName.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Registry key name left unspecified. {ContactTechSupport} "
                                      "(CreateRegistryKey::Validate)"));
    if (m_valueName.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Registry value name left unspecified. {ContactTechSupport} "
                                      "(CreateRegistryKey::Validate)"));
    ::InstallerState.m_uninstallLines.push_back(
        MakeUninstallLine(m_keyName, m_valueName, m_registryFlags));
    return Result();
}

Result CreateRegistryKey::CalculateDiskSpaceAndInstallDuration()
{
    // Fixed figures, independent of the value's type and length.
    m_diskSpace = 256;
    m_duration = 1024.0f;
    return Result();
}

// Joins the target path and the attribute without adding a separator, then turns the slashes:
// "/opt/app/" and "bin\run" give "/opt/app/bin/run".
std::string CreateRegistryKey::MakeTargetPath() const
{
    return BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_targetPath) + m_data);
}

// Answers a WARNING rather than an ERROR and notes in the engine that registry values are missing.
// The tag tells which step failed and becomes the bracketed end of the message.
Result CreateRegistryKey::MakeWarning(const char* tag) const
{
    // A value the script asked for and that is not written.
    ::InstallerEngine.SetIncomplete(InstallerEngine::Undone::registryValues);
    const std::string format = std::string("{CouldntCreateRegistryKey%s%s} (") + tag + ")";
    // The format is ours: only the table's text for the key can differ.
    return Result(Result::WARNING,
                  FormatLocalized(format.c_str(), m_keyName.c_str(), m_valueName.c_str()));
}

namespace {

// The alias record of a path that the install's commit puts in place (it
// lies under a working name until then): what the record of the path will
// be once it is there, the resolved folder that holds it followed by the
// rest of the path. False when nothing will be there after the pass.
bool MakePlannedAliasRecord(const std::string& path, std::string* record)
{
    // The conflict manager is asked with backslashes and without a trailing slash, while the file
    // checks further down use forward slashes.
    std::string key = SlashesToBackslashes(StripTrailingSlashes(path));
    if (::ConflictManager.GetObjectTypeAfterPass(::InstallerState.m_passIndex, key) == ConflictManager::k_nothing)
        return false;
    // Something there already and staying: its record is made as always.
    std::string existing;
    // An object found on disk counts as staying only if the manager also knew one there before
    // this pass; otherwise the record is built from the parent folder below.
    if (InstallerMakeAliasRecord(path, &existing) &&
        ::ConflictManager.GetObjectTypeBeforePass(::InstallerState.m_passIndex, key) != ConflictManager::k_nothing) {
        *record = existing;
        return true;
    }
    // Walks up from the path to the nearest folder that exists, moving each part passed into rest.
    // For "/opt/game/bin/run" with only "/opt/game" present, rest grows from "/run" to "/bin/run";
    // if that folder resolves to "/data/game", the record is "/data/game/bin/run".
    std::string rest;
    std::string folder = BackslashesToSlashes(key);
    while (!folder.empty() && folder != "/") {
        const size_t slash = folder.find_last_of('/');
        rest = folder.substr(slash == std::string::npos ? 0 : slash) + rest;
        // A slash at position 0 means the parent is the root, which a plain cut would turn into an
        // empty string.
        folder = slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
        std::string resolved;
        // A folder that exists but gives no record is passed over and its parent tried. A result
        // of "/" is dropped before joining, because rest already starts with a slash.
        if (Tarvolin::File::IsDirectory(folder.c_str()) && InstallerMakeAliasRecord(folder, &resolved)) {
            *record = (resolved == "/" ? std::string() : resolved) + rest;
            return true;
        }
    }
    // Reached when not even the root gave a record, or when there was no path to walk.
    return false;
}

} // namespace

// Makes the alias record first and saves it second, each failure with its own tag in the warning.
// While staging, the record describes the path as it will be after the commit; otherwise the
// object has to exist now.
Result CreateRegistryKey::WriteAlias(const std::string& path) const
{
    const bool staging = ::InstallOutputs.IsStaging();
    std::string record;
    // An alias is made only of something that is there (or that the
    // install's commit puts there).
    if (!(staging ? MakePlannedAliasRecord(path, &record) : InstallerMakeAliasRecord(path, &record)))
        return MakeWarning("CreateRegistryKey::Postflight/InstallerMakeAliasRecord");
    // An empty record is treated as a failure even though making it succeeded, so no alias without
    // a target is saved.
    if (record.empty())
        return MakeWarning("CreateRegistryKey::Postflight/alias data");
    const bool saved =
        staging ? ::InstallOutputs.Registry().SaveAliasPath(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags,
                                                            record.c_str())
                : TRegSaveAliasPath(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags, record.c_str(), false);
    if (!saved)
        return MakeWarning("CreateRegistryKey::Postflight/TRegSaveData");
    return Result();
}

Result CreateRegistryKey::ConflictCheck()
{
    // The value's preference file changes with the install's files.
    ::InstallOutputs.AddPreferenceFile(::InstallerState.m_passIndex, m_keyName, m_registryFlags);
    return Result();
}

// Does the writing when outputs are staged, so that the value joins the changes held back for the
// commit. Postflight tests the opposite condition, and the value is written once.
Result CreateRegistryKey::Execute()
{
    return ::InstallOutputs.IsStaging() ? Write() : Result();
}

Result CreateRegistryKey::Postflight()
{
    return ::InstallOutputs.IsStaging() ? Result() : Write();
}

Result CreateRegistryKey::Write() const
{
    const bool staging = ::InstallOutputs.IsStaging();
    TRegStagedChanges& staged = ::InstallOutputs.Registry();
    const char* key = m_keyName.c_str();
    const char* value = m_valueName.c_str();
    // Stays true unless a save reports failure; the alias and default cases return on their own
    // and do not use it.
    bool written = true;
    switch (m_valueType) {
    case k_typeString:
        written = staging ? staged.SaveString(key, value, m_registryFlags, m_data.c_str())
                          : TRegSaveString(key, value, m_registryFlags, m_data.c_str(), true);
        break;
    case k_typeDword:
        // The number is stored as unsigned 32 bits, so -1 would be written as 4294967295.
        written = staging ? staged.SaveValue(key, value, m_registryFlags, static_cast<uint32_t>(m_number))
                          : TRegSaveValue(key, value, m_registryFlags, static_cast<uint32_t>(m_number), true);
        break;
    // The full path is built at this point rather than when the script is read, so it uses the
    // target path in force during the pass.
    case k_typeTargetPath: {
        const std::string path = MakeTargetPath();
        written = staging ? staged.SaveString(key, value, m_registryFlags, path.c_str())
                          : TRegSaveString(key, value, m_registryFlags, path.c_str(), true);
        break;
    }
    case k_typeTargetAlias:
        return WriteAlias(MakeTargetPath());
    // Validate rejects an element without a type, so this case writes nothing and reports success.
    default:
        return Result();
    }
    return written ? Result() : MakeWarning("CreateRegistryKey::Postflight");
}
