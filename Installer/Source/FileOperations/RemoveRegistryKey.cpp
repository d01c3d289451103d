/*
 * Deletes one named registry value, either from the staged values or through TRegDeleteValue. The
 * setters store the substituted attributes, Validate insists on flags, key and value name, and
 * ConflictCheck announces the preference file concerned. Execute and Postflight both lead to
 * Remove, but InstallOutputs::IsStaging lets only one of them act: Execute when staging,
 * Postflight when not.
 */
#include "Installer/Source/FileOperations/RemoveRegistryKey.h"

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallOutputs.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/TRegCompat.h"

namespace {

// Reads a null attribute as empty text, so the setters need no check of their own.
std::string Substituted(const char* value) { return ::Symbols.Substitute(value != nullptr ? value : ""); }

} // namespace

Result RemoveRegistryKey::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<RemoveRegistryKey> s_attributes = {
        {"key", &RemoveRegistryKey::SetKeyName},
        {"value", &RemoveRegistryKey::SetValueName},
        {"flags", &RemoveRegistryKey::SetRegistryFlags},
        {"optional", &RemoveRegistryKey::SetOptional},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result RemoveRegistryKey::SetKeyName(const char* value)
{
    m_keyName = Substituted(value);
    return Result();
}

Result RemoveRegistryKey::SetValueName(const char* value)
{
    m_valueName = Substituted(value);
    return Result();
}

Result RemoveRegistryKey::SetRegistryFlags(const char* value)
{
    // A negative number keeps its 32 bits, as a C conversion would.
    m_registryFlags = static_cast<uint32_t>(ParseLeadingInteger(Substituted(value).c_str()));
    return Result();
}

Result RemoveRegistryKey::SetOptional(const char* value)
{
    // Any non-zero number counts as true, so "1" and "-1" both set it and "0" clears it.
    m_optional = ParseLeadingInteger(Substituted(value).c_str()) != 0;
    return Result();
}

Result RemoveRegistryKey::Validate()
{
    // 0 doubles as the unset mark, so a script that writes "0" is refused just like one that
    // leaves the flags out.
    if (m_registryFlags == 0)
        return Result(Result::ERROR,
                      FormatLocalized("Registry key flags left unspecified. {ContactTechSupport} "
                                      "(RemoveRegistryKey::Validate)"));
    if (m_keyName.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Registry key name left unspecified. {ContactTechSupport} "
                                      "(RemoveRegistryKey::Validate)"));
    // The test is made after substitution, so a name whose symbols came out empty counts as
    // missing too.
    if (m_valueName.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Registry value name left unspecified. {ContactTechSupport} "
                                      "(RemoveRegistryKey::Validate)"));
    return Result();
}

// Registers by key name and flags alone, under the current pass index; nothing is removed yet.
Result RemoveRegistryKey::ConflictCheck()
{
    ::InstallOutputs.AddPreferenceFile(::InstallerState.m_passIndex, m_keyName, m_registryFlags);
    return Result();
}

Result RemoveRegistryKey::Execute() { return ::InstallOutputs.IsStaging() ? Remove() : Result(); }

// The condition must stay the reverse of the one in Execute; otherwise the value would be removed
// twice or not at all.
Result RemoveRegistryKey::Postflight() { return ::InstallOutputs.IsStaging() ? Result() : Remove(); }

Result RemoveRegistryKey::Remove() const
{
    // The staging question is asked again to choose the store, so both passes can share this
    // method.
    const bool removed =
        ::InstallOutputs.IsStaging()
            ? ::InstallOutputs.Registry().DeleteValue(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags)
            : TRegDeleteValue(m_keyName.c_str(), m_valueName.c_str(), m_registryFlags);
    // An optional element hides every failed removal. A required one is recorded in the engine as
    // undone registry values before the warning is returned.
    if (removed || m_optional)
        return Result();
    ::InstallerEngine.SetIncomplete(InstallerEngine::Undone::registryValues);
    return Result(Result::WARNING, FormatLocalized("{ErrorRemovingRegistryKey%s%s}",
                                                   m_keyName.c_str(), m_valueName.c_str()));
}
