/*
 * Holds the setters that the play and support tasks share, and captures the game identifier on
 * construction.
 */
#include "Installer/Source/FileOperations/GamesExplorerTask.h"

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

// The identifier is copied into the task, so a later change of the engine state does not reach
// tasks already made.
GamesExplorerTask::GamesExplorerTask() : m_gameIdentifier(::InstallerState.m_installerGUID) {}

Result GamesExplorerTask::SetName(const char* value)
{
    m_name = ::InstallerProductData.Substitute(value != nullptr ? value : "");
    return Result();
}

Result GamesExplorerTask::SetFile(const char* value)
{
    m_file = ::InstallerProductData.Substitute(value != nullptr ? value : "");
    return Result();
}

Result GamesExplorerTask::SetAllUsers(const char* value)
{
    m_allUsers = ParseLeadingInteger(::Symbols.Substitute(value != nullptr ? value : "").c_str()) != 0;
    return Result();
}
