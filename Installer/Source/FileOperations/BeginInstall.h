// The start tag of "multipass_install" (and of "install", which the parser
// expands into it and a first "pass"): brackets a whole install. It does no
// file work: its preflighting pass writes the heading of the run's entry in
// the HTML install log, "{Installing%sTo%sOn%s}" with the product's display
// name (followed by the suffix of the installer kind the conditions name),
// the install path and the local time. No weight, no disk space.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class BeginInstall : public FileOperation {
public:
    // Refuses any attribute (and then makes nothing).
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result Preflight() override;
    Result Execute() override { return Result(); }

    // The suffix of the product name by the conditions, first match:
    // "MigrationInstallDV" " - 2.x.x Migration Installer",
    // "24xMigrationInstallDV" " - 2.4.x Migration Installer",
    // "FullInstallDV" " - Full Installer"; otherwise "".
    static std::string GetInstallerKindSuffix();
    // The local time in the C library's ctime form without its line end.
    static std::string GetTimeText();
};
