// "launch_on_shutdown": names a file below the target path that the
// installer application opens after it quits. The postflighting pass (so
// only a successful install) hands the target path followed by the path to
// InstallerSetLaunchOnShutdown, which only stores it; the application's
// shutdown opens it as one path argument, never through a shell. The
// "skippostlaunch" option suppresses it; of several such elements the last
// one in script order wins.
//
// The path must stay below the target path: a path with a ".." component
// is refused when the script is validated.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class LaunchOnShutdown : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    // The path (given, without ".."); notes "skippostlaunch".
    Result Validate() override;
    Result Execute() override { return Result(); }
    // Stores target path + path unless skipped.
    Result Postflight() override;

    // "path", substituted.
    Result SetPath(const char* value);
    const std::string& GetPath() const { return m_path; }
    bool IsSkipped() const { return m_skip; }

private:
    std::string m_path;
    bool m_skip = false;
};

// True when a component of the path (between '/' or '\' separators) is "..".
bool PathHasParentComponent(const std::string& path);
