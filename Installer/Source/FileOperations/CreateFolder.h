// "create_folder": a folder below the target path, made only through the
// conflict manager. The conflict pass registers it for the enclosing "pass"
// with the rule for what is already there ("conflict") and the way it is
// uninstalled ("uninstall", "option_message"); the manager creates it under
// a working name before the install thread runs, commits it at the end and
// undoes it on failure. The operation itself touches no file in any pass.
//
// The "replace" rule empties an existing folder: it is refused (ERROR) for
// the folders an install never removes (ProtectedFolders.h), so that an
// empty path below the "desktop" location cannot erase the desktop.
//
// Every attribute value is substituted when the script is read. No weight,
// no disk space.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/UninstallType.h"

class CreateFolder : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    // An option message needs the recursive uninstall type.
    Result Validate() override;
    Result ConflictCheck() override;
    Result Execute() override { return Result(); }

    Result SetPath(const char* value);
    Result SetConflict(const char* value);
    Result SetUninstall(const char* value);
    Result SetOptionMessage(const char* value);

    const std::string& GetPath() const { return m_path; }
    const ConflictResolution& GetConflictResolution() const { return m_conflict; }
    const UninstallInfo& GetUninstallInfo() const { return m_uninstall; }

private:
    ConflictResolution m_conflict;
    std::string m_path;
    // The conflict manager keeps a pointer to it: it lives as long as the
    // operation list.
    UninstallInfo m_uninstall;
};
