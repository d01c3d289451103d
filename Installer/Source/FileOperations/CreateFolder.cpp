/*
 * Describes a folder and registers it with the conflict manager, without creating it here. The
 * setters substitute the attributes and parse the conflict and uninstall rules, validation checks
 * the uninstall settings together, and the conflict check builds the full path and hands it over
 * for the current pass.
 */
#include "Installer/Source/FileOperations/CreateFolder.h"

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/ProtectedFolders.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result CreateFolder::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<CreateFolder> s_attributes = {
        {"path", &CreateFolder::SetPath},
        {"conflict", &CreateFolder::SetConflict},
        {"uninstall", &CreateFolder::SetUninstall},
        {"option_message", &CreateFolder::SetOptionMessage},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result CreateFolder::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result CreateFolder::SetConflict(const char* value)
{
    // The parser's own result is passed on, so a rule it rejects is reported while the script is
    // read.
    return ConflictResolution::Parse(m_conflict, ::Symbols.Substitute(value).c_str());
}

Result CreateFolder::SetUninstall(const char* value)
{
    return UninstallInfo::SetUninstallType(m_uninstall.m_type, ::Symbols.Substitute(value).c_str());
}

Result CreateFolder::SetOptionMessage(const char* value)
{
    m_uninstall.m_message = ::Symbols.Substitute(value);
    return Result();
}

Result CreateFolder::Validate() { return UninstallInfo::ValidateForFolder(m_uninstall); }

Result CreateFolder::ConflictCheck()
{
    const std::string folder = ::InstallerState.GetString(InstallerState::k_targetPath) + m_path;
    // Tested before registration, so a refused folder never reaches the manager. Other strategies
    // may still name a protected folder, since the refusal concerns replacement alone.
    if (m_conflict.m_strategy == ConflictResolution::k_replace && IsProtectedFolder(folder)) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (CreateFolder::ConflictCheck/protected)",
                                      BackslashesToSlashes(folder).c_str()));
    }
    // Registered under the current pass index; the manager's result, warnings included, becomes
    // the result of this check.
    return ::ConflictManager.AddFolderOrWarn(::InstallerState.m_passIndex, folder, m_uninstall, m_conflict, false);
}
