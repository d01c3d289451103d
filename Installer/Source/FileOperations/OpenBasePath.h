// The "base" element: OpenBasePath sets the engine state's base path, the
// folder prefix that repack inputs put before an input path (on disk, after
// the source path, and inside an archive); CloseBasePath empties it again.
// Both act in the preloading and executing passes only.
//
// The path is the substituted attribute text, kept as it is (no separator
// is added; an empty path is allowed). A "base" inside another one finds
// the slot set: its opening operation answers the engine state's ERROR and
// leaves the outer path alone.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class OpenBasePath : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result Preload() override { return SetBasePath(); }
    Result Execute() override { return SetBasePath(); }

    // "path".
    Result SetPath(const char* value);
    const std::string& GetPath() const { return m_path; }

private:
    Result SetBasePath();

    std::string m_path;
};

class CloseBasePath : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result Preload() override { return ClearBasePath(); }
    Result Execute() override { return ClearBasePath(); }

private:
    static Result ClearBasePath();
};
