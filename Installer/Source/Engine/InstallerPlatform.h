// The platform answers the engine and the user interface ask the
// application for, in this platform's forms. The folder getters, the fixed
// answers and the steps that stand in for Windows features live with the
// application hooks (InstallerApplicationHooks.h, InstallerPlatformSteps.h)
// and the system folder with the unpack (InstallerUnpack.h); this file holds
// the rest: the default install location, the install folder's
// permissions, the restart prompt and file references.
//
// Paths handed back are in the installer's back-slash notation unless said
// otherwise.
#pragma once

#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"
// Shortcuts are made as links by the conflict manager (InstallerShortcut.h).
#include "Installer/Source/Engine/InstallerShortcut.h"

// The default parent folder of the install path, computed on the first
// call and kept until exit (a folder that becomes writable later changes
// nothing):
//   1. the product data's "MacOS_BaseInstallLocation" (substituted), as the
//      product data writes it, when that folder is writable;
//   2. else the user's home folder (back-slash notation, without a trailing
//      back slash).
// Never the file-system root: with no home folder the answer is empty.
// A folder counts as writable when a folder named "Tarvolin Installer
// Temporary - %08x" (a pseudo-random number, RandomNumber) can be made in
// it; that folder is removed again at once.
std::string InstallerBaseInstallLocation();
// Forgets the kept answer, so the next call computes it again. For tests.
void ResetBaseInstallLocation();

// After an install: when the user install folder (the engine state's
// install path) does not already give the group what the install needs
// (CheckFolderPermissions), widens the permissions over its tree
// (FixFolderPermissions); when that fails, WARNING "Could not set
// permissions for folder %s" with the folder. SUCCESS otherwise.
Result InstallerSetFolderPermissions();

// The engine's final check of an install folder (either notation): an empty
// path is SUCCESS; a folder in the system (the file-system root, a fixed
// system folder, or below the system's own trees; IsSystemInstallFolder of
// ProtectedFolders.h) is ERROR "{CannotInstallInSystemDirectory}"
// (localised). Otherwise the file system of the nearest existing folder of
// the path is asked for (statvfs); when it cannot be, ERROR
// "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/statvfs)"
// (localised, with the error number and that folder). A folder is never
// refused or warned about for being on a case-sensitive file system: the
// installer acts on the spelling on disk.
Result InstallerCanInstallToPath(const std::string& path);

// Asks the user to restart the machine: nothing to ask on this platform.
void InstallerPromptForRestart(const std::string& message);

// What the path view keeps of a file: its resolved absolute path (slash
// notation, links resolved).
struct InstallerFileReference {
    std::string path;
};
// Resolves a path (slash notation, UTF-8) into a file reference; false, and
// the reference left unchanged, when nothing exists there.
bool InstallerPathToFileReference(const char* path, InstallerFileReference* reference);
