// The "source" and "target" elements: OpenSourcePath and OpenTargetPath set
// the engine state's source or target path from a location keyword,
// CloseSourcePath and CloseTargetPath empty it again. They act in every
// pass but the calculating one (the validating pass checks the location
// first), so conflict registration, preflighting and postflighting see the
// paths too.
//
// Locations ("location" or "destination"; the later one wins):
//   "root" 1             the empty path: paths inside are used as written
//   "user" 2             the install path the user chose
//   "uninstall" 3        the uninstall data's folder
//   "desktop" 4          InstallerDesktopFolder (empty when there is none)
//   "start_menu" 5, "start_menu_user" 6, "my_documents_user" 7,
//   "appdata_user" 8, "appdata_common" 9: the folder getters of
//   InstallerApplicationHooks.h, asked each time the path is set.
//
// A "source" or "target" inside another of its kind finds the slot set: its
// opening operation answers the engine state's ERROR and leaves the outer
// path alone. (A "root" path is empty, so nothing is lost when a block
// nests inside one.)
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class OpenSourceOrTargetPath : public FileOperation {
public:
    // No location given yet.
    static constexpr int32_t k_locationUnset = 0;

    // Location 0: ERROR; otherwise InternalExecute (the path is set in the
    // validating pass too).
    Result Validate() override;
    Result ConflictCheck() override { return InternalExecute(); }
    Result Preflight() override { return InternalExecute(); }
    Result Preload() override { return InternalExecute(); }
    Result Execute() override { return InternalExecute(); }
    Result Postflight() override { return InternalExecute(); }

    // Stores the path in the class's slot; the slot's result.
    virtual Result SetPath(const std::string& path) = 0;

    // "location" and "destination".
    Result SetLocation(const char* value);
    int32_t GetLocation() const { return m_location; }

    // The location's path, then SetPath.
    Result InternalExecute();

protected:
    int32_t m_location = k_locationUnset;
};

class OpenSourcePath : public OpenSourceOrTargetPath {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    Result SetPath(const std::string& path) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    Result SetPath(const std::string& path) override;
};

class CloseSourceOrTargetPath : public FileOperation {
public:
    Result Validate() override { return Clear(); }
    Result ConflictCheck() override { return Clear(); }
    Result Preflight() override { return Clear(); }
    Result Preload() override { return Clear(); }
    Result Execute() override { return Clear(); }
    Result Postflight() override { return Clear(); }

    // Empties the class's slot.
    virtual void ClearPath() = 0;

private:
    Result Clear()
    {
        ClearPath();
        return Result();
    }
};

class CloseSourcePath : public CloseSourceOrTargetPath {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    void ClearPath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    void ClearPath() override;
};
