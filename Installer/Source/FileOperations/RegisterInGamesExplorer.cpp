/*
 * Reads the game's identifier and executable from the script; the work is done in the setters,
 * during parsing.
 */
#include "Installer/Source/FileOperations/RegisterInGamesExplorer.h"

#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result RegisterInGamesExplorer::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<RegisterInGamesExplorer> s_attributes = {
        {"guid", &RegisterInGamesExplorer::SetGUID},
        {"executable", &RegisterInGamesExplorer::SetExecutable},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

// Writes shared engine state, not a member, so the order of elements in the script matters: with
// two of them, the later identifier replaces the earlier.
Result RegisterInGamesExplorer::SetGUID(const char* value)
{
    ::InstallerState.m_installerGUID = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}

Result RegisterInGamesExplorer::SetExecutable(const char* value)
{
    m_executable = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}
