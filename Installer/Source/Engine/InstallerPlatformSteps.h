// The installer application's steps that stand in for features of Windows
// (the list of installed programs, the DirectX runtime), the platform's step
// after a successful install, and the alias records that the registry's
// alias values hold.
//
// The steps pass the call to the installed application
// (InstallerApplicationHooks.h), whose built-in steps do nothing on this
// platform and answer SUCCESS.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

// The product's entry in the list of installed programs: the icon and the
// uninstaller as full paths (back-slash notation), the install folder, the
// version shown and the installed size in bytes.
Result InstallerCreateAddRemoveProgramsEntry(const std::string& product,
                                             const std::string& iconPath,
                                             const std::string& uninstallerPath,
                                             const std::string& installFolder,
                                             const std::string& displayedVersion,
                                             uint64_t installedSize);
// The version shown in that entry.
Result InstallerUpdateAddRemoveProgramsVersion(const std::string& product,
                                               const std::string& version);
// Installs the DirectX runtime of at least the version (two numbers and
// its text); *restart is set when the machine must restart afterwards and
// left as it was otherwise.
Result InstallerInstallDirectX(uint32_t firstVersion, uint32_t secondVersion,
                               const std::string& version, bool* restart);

// Called by the engine's completion step after a successful install, for
// the uninstall data of the platform; does nothing on this platform and
// answers SUCCESS.
Result UninstallHookAfterInstall();

// An alias record of an existing file or folder (the path in slash or
// back-slash notation): on this platform the absolute path of what is there,
// with links resolved, in slash notation and without a trailing slash, as
// the registry's alias values hold it (TRegSaveAliasPath and
// TRegLoadAliasPath). False, and *record emptied, when nothing is at the
// path.
bool InstallerMakeAliasRecord(const std::string& path, std::string* record);
