// "create_shortcut": a shortcut in the current target folder to a file or
// folder that the install puts in place (or that is already there). On this
// platform a shortcut is a symbolic link to the source's absolute path
// (InstallerShortcut.h).
//
// The shortcut's path is registered with the conflict manager in the
// conflict pass like any installed file, so conflicts, rollback and the
// uninstall data treat it as one, and made as the link itself
// (ConflictManager::MakeAsLink): the creation step makes the link at its
// working name and the commit renames it with the install's files, so it is
// there exactly when they are. In an install the engine runs, its staging
// (InstallOutputs) checks it before the commit and tells what became of
// it; otherwise the postflighting pass tells it.
//
// Paths, computed afresh in each pass:
//   source path    the origin folder ("origin": "source" the source path,
//                  "user" the install path, "uninstall" the uninstall
//                  folder) followed by "path";
//   shortcut path  the target path followed by InstallerShortcutFileName
//                  of "shortcut_name" (a back slash in it is a folder
//                  separator).
// A desktop shortcut ("is_desktop_shortcut") is wanted only while the
// engine state allows desktop shortcuts; one that is not wanted is neither
// registered nor made. "optional" lowers every failure to a WARNING and
// makes nothing when the registration did not succeed.
//
// Attributes: "origin" (exactly, not substituted), "path", "shortcut_name",
// "tooltip" (passed on, unused here), "is_desktop_shortcut", "conflict",
// "uninstall", "optional"; the others substituted. Weight 32768, 2048 bytes
// on disk.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/UninstallType.h"

class CreateShortcut : public FileOperation {
public:
    enum Origin : uint32_t { k_originSource = 0, k_originUser = 1, k_originUninstall = 2 };

    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override;
    Result CalculateDiskSpaceAndInstallDuration() override;
    Result ConflictCheck() override;
    // Hands the shortcut to the install's staging (InstallOutputs), which
    // checks its link before the commit.
    Result Execute() override;
    // Outside an install that stages it: tells whether the link was made.
    Result Postflight() override;

    Result SetOrigin(const char* value);
    Result SetPath(const char* value);
    Result SetShortcutName(const char* value);
    Result SetTooltip(const char* value);
    Result SetDesktopShortcut(const char* value);
    Result SetConflict(const char* value);
    Result SetUninstall(const char* value);
    Result SetOptional(const char* value);

    uint32_t GetOrigin() const { return m_origin; }
    const std::string& GetPath() const { return m_path; }
    const std::string& GetShortcutName() const { return m_shortcutName; }
    const std::string& GetTooltip() const { return m_tooltip; }
    bool IsDesktopShortcut() const { return m_desktopShortcut; }
    bool IsOptional() const { return m_optional; }
    const UninstallInfo& GetUninstallInfo() const { return m_uninstall; }
    const ConflictResolution& GetConflictResolution() const { return m_conflict; }

    // The derived paths from the engine state as it is now.
    std::string GetSourcePath() const;
    std::string GetShortcutPath() const;
    bool IsWanted() const;

private:
    std::string m_path;
    std::string m_shortcutName;
    std::string m_tooltip;
    bool m_desktopShortcut = false;
    bool m_optional = false;
    uint32_t m_origin = k_originSource;
    // The conflict manager keeps a pointer to it: it lives as long as the
    // operation list.
    UninstallInfo m_uninstall;
    ConflictResolution m_conflict;
};
