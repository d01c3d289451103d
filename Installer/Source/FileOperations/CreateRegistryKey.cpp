#include "Installer/Source/FileOperations/CreateRegistryKey.h"

#include <cstring>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/TRegCompat.h"

namespace {

const char* Text(const char* value) { return value != nullptr ? value : ""; }

struct Destination {
    const char* keyword;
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
    m_diskSpace = 256;
    m_duration = 1024.0f;
    return Result();
}

std::string CreateRegistryKey::MakeTargetPath() const
{
    return BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_targetPath) + m_data);
}

Result CreateRegistryKey::MakeWarning(const char* tag) const
{
    // A value the script asked for and that is not written.
    ::InstallerEngine.SetIncomplete();
    const std::string format = std::string("{CouldntCreateRegistryKey%s%s} (") + tag + ")";
    // The format is ours: only the table's text for the key can differ.
    return Result(Result::WARNING,
                  FormatLocalized(format.c_str(), m_keyName.c_str(), m_valueName.c_str()));
}

Result CreateRegistryKey::WriteAlias(const std::string& path) const
{
    std::string record;
    // An alias is made only of something that is there.
    if (!InstallerMakeAliasRecord(path, &record))
        return MakeWarning("CreateRegistryKey::Postflight/InstallerMakeAliasRecord");
    if (record.empty())
        return MakeWarning("CreateRegistryKey::Postflight/alias data");
    if (!TRegSaveAliasPath(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags, record.c_str(),
                           false))
        return MakeWarning("CreateRegistryKey::Postflight/TRegSaveData");
    return Result();
}

Result CreateRegistryKey::Postflight()
{
    bool written = true;
    switch (m_valueType) {
    case k_typeString:
        written = TRegSaveString(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags,
                                 m_data.c_str(), true);
        break;
    case k_typeDword:
        written = TRegSaveValue(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags,
                                static_cast<uint32_t>(m_number), true);
        break;
    case k_typeTargetPath:
        written = TRegSaveString(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags,
                                 MakeTargetPath().c_str(), true);
        break;
    case k_typeTargetAlias:
        return WriteAlias(MakeTargetPath());
    default:
        return Result();
    }
    return written ? Result() : MakeWarning("CreateRegistryKey::Postflight");
}
