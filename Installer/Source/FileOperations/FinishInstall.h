// The end tag of "multipass_install" (and of "install"): makes the HTML
// install log part of the install. Its conflict pass registers the log file
// ("<install path>/{LogFileName}.html") with the conflict manager for the
// first "pass", optional, replacing an older log and recorded for
// uninstalling like any installed file, so that it is staged and committed
// with the rest; its postflighting pass reports "{InstallSuccessful}" as a
// MESSAGE, which the install log shows as a plain line. Takes no
// attributes; no weight, no disk space.
#pragma once

#include "Installer/Source/Engine/FileOperation.h"

class FinishInstall : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    // Nothing to register without a LogFileName in the product data. Being
    // optional, the registration can fail at most with a WARNING, which is
    // not reported: only a result worse than WARNING is returned.
    Result ConflictCheck() override;
    Result Execute() override { return Result(); }
    Result Postflight() override;
};
