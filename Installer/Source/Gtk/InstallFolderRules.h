// The install-path sheet's state and its rules, apart from any toolkit: the
// chosen folder, the folder to append, the installation size and the
// engine's folder requirement, and the check that decides whether the
// install button may be pressed (ValidFolder) and what the sheet says.
//
// Folder requirements (the engine's folder rule):
//   0  nothing more than the common checks
//   1  the chosen folder must exist
//   2  the chosen folder must not exist
//   3  the chosen folder must not lie inside the original install folder
//   4  the chosen folder joined with the folder to append must not exist,
//      and the chosen folder must not lie inside the original install folder
// The original install folder is the run-time symbol "OriginalInstallPath";
// without it requirements 3 and 4 accept every folder for that rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

struct InstallFolderState {
    std::string chosen;  // slash notation
    std::string append;  // the folder made inside the chosen one
    uint64_t installSize = 0;
    int32_t requirement = 0;
};

// Free bytes of the file system that holds a folder (the nearest existing
// part of it); tests put their own in.
using FreeSpaceFunction = std::function<uint64_t(const std::string& path)>;
// Tarvolin::File::GetFreeSpace of the nearest existing part of the path.
uint64_t FreeSpaceOfNearestFolder(const std::string& path);

// The checks in their order; the first that fails gives its ERROR:
//   1. the chosen path holds ';' or '#': "{Win32_InvalidDirectory}";
//   2. fewer free bytes than the installation size: "{Win32_NotEnoughSpace}";
//   3. the folder requirement (above): "{Win32_DirectoryDoesNotExist}",
//      "{Win32_DirectoryExists}" or "{CantInstallUnderOvnFolder}";
// otherwise MESSAGE "{Win32_PleaseChooseDirectory}". Texts are localised.
// A requirement above 4 is reported as a diagnostic and then treated as 0.
Result ValidFolder(const InstallFolderState& state, const FreeSpaceFunction& freeSpace = FreeSpaceOfNearestFolder);

// Whether the install button is usable for a check's result: WARNING or
// better.
inline bool InstallAllowed(const Result& result) { return result.GetSeverity() <= Result::WARNING; }

// The folder handed to the engine for a chosen one: back-slash notation,
// ending in a back slash.
std::string FinalInstallFolder(const std::string& chosen);
