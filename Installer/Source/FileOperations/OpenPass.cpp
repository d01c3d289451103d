/*
 * Raises the shared pass index, which OpenArchive hands to the conflict manager when it resolves a
 * path.
 */
#include "Installer/Source/FileOperations/OpenPass.h"

#include "Installer/Source/Engine/InstallerState.h"

Result OpenPass::Create(FileOperation** operation, const char** attributes)
{
    return CreateWithoutAttributes<OpenPass>(operation, attributes, "OpenPass");
}

Result OpenPass::Next()
{
    ++::InstallerState.m_passIndex;
    return Result();
}
