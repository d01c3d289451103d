/*
 * Sets one slot of the shared engine state when the element opens and empties it when the element
 * closes, in each pass that runs the pair.
 */
#include "Installer/Source/FileOperations/OpenBasePath.h"

#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result OpenBasePath::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<OpenBasePath> s_attributes = {
        {"path", &OpenBasePath::SetPath},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result OpenBasePath::SetPath(const char* value)
{
    // Substituted here, as the attribute is read, so both passes use the same text even if a
    // symbol changes in between.
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result OpenBasePath::SetBasePath()
{
    return ::InstallerState.SetString(InstallerState::k_basePath, m_path);
}

Result CloseBasePath::Create(FileOperation** operation, const char** /*attributes*/)
{
    if (operation == nullptr)
        return Result("No place for the operation. (CloseBasePath::Create)");
    *operation = new CloseBasePath();
    return Result();
}

Result CloseBasePath::ClearBasePath()
{
    ::InstallerState.ClearString(InstallerState::k_basePath);
    return Result();
}
