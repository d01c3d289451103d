/*
 * Brackets a stretch of the operation list by raising a depth in the shared engine state and
 * lowering it again, so the two operations must run as a pair, start before end.
 */
#include "Installer/Source/FileOperations/Nonfatal.h"

#include "Installer/Source/Engine/InstallerState.h"

Result BeginNonfatal::Create(FileOperation** operation, const char** attributes)
{
    return CreateWithoutAttributes<BeginNonfatal>(operation, attributes, "BeginNonfatal");
}

Result BeginNonfatal::Execute()
{
    ::InstallerState.BeginNonfatal();
    return Result();
}

Result EndNonfatal::Create(FileOperation** operation, const char** /*attributes*/)
{
    if (operation == nullptr)
        return Result("No place for the operation. (EndNonfatal::Create)");
    *operation = new EndNonfatal();
    return Result();
}

Result EndNonfatal::Execute() { return ::InstallerState.EndNonfatal(); }
