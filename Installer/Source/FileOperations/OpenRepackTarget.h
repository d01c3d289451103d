// The "repack_into" element: OpenRepackTarget (its start tag) makes the
// repack target that the "repack" elements inside write into and hands it
// to the engine state as the current target; CloseRepackTarget (its end
// tag) releases it again (InstallerState::ReleaseRepackTarget, whose result
// is the operation's: a flush or close failure of an archive target fails
// the pass that closes it). Both act in every pass from the calculating
// pass to the postflighting pass, so each pass has a fresh target (the
// calculating pass needs it for the repacks' disk-space and duration
// factors); the validating pass makes none. A pass that stops between the
// two leaves the release to InstallerState::EndPass.
//
// Attributes: "type" ("kvr", "file" or "fork", exact and not substituted;
// anything else is an ERROR at parse, and a missing type an ERROR in the
// validating pass), "container" (kvr: the archive, relative to the target
// path), "conflict", "uninstall" and "options" (kvr: the container
// options), all substituted through Symbols.
//
// Both operations weigh 0 and add no disk bytes. Targets do not nest: an
// OpenRepackTarget while a target is current answers the engine state's
// ERROR "A repack target is already open." and drops the new target.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/UninstallType.h"

class OpenRepackTarget : public FileOperation {
public:
    enum Type : uint32_t { k_typeUnset = 0, k_typeKVR = 1, k_typeFile = 2, k_typeFork = 3 };

    static Result Create(FileOperation** operation, const char** attributes);

    // Type unset: ERROR; else the uninstall value's check for a file.
    Result Validate() override;
    Result CalculateDiskSpaceAndInstallDuration() override;
    // Makes the target, then registers its container.
    Result ConflictCheck() override;
    Result Preflight() override { return InternalExecute(); }
    Result Preload() override { return InternalExecute(); }
    Result Execute() override { return InternalExecute(); }
    Result Postflight() override { return InternalExecute(); }

    // Makes the target of the type and makes it current.
    Result InternalExecute();

    // Attribute setters.
    Result SetRepackType(const char* value);
    Result SetContainer(const char* value);
    Result SetConflict(const char* value);
    Result SetUninstall(const char* value);
    Result SetOptions(const char* value);

    uint32_t GetType() const { return m_type; }
    const std::string& GetContainer() const { return m_container; }
    const std::string& GetOptions() const { return m_options; }
    const ConflictResolution& GetConflictResolution() const { return m_conflict; }
    const UninstallInfo& GetUninstallInfo() const { return m_uninstall; }

private:
    uint32_t m_type = k_typeUnset;
    ConflictResolution m_conflict;
    // The targets and the conflict manager point to it: it lives as long
    // as the operation list.
    UninstallInfo m_uninstall;
    std::string m_container;
    std::string m_options;
};

class CloseRepackTarget : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result CalculateDiskSpaceAndInstallDuration() override;
    Result ConflictCheck() override { return Release(); }
    Result Preflight() override { return Release(); }
    Result Preload() override { return Release(); }
    Result Execute() override { return Release(); }
    Result Postflight() override { return Release(); }

private:
    static Result Release();
};
