// The "nonfatal" element: while the executing pass is inside one, the pass
// loop turns an ERROR into a MESSAGE with the same text and goes on.
// BeginNonfatal (start tag) raises the engine state's nonfatal depth and
// EndNonfatal (end tag) lowers it, in the executing pass only; blocks nest.
// Errors of every other pass still stop it, and WARNING and CANCEL keep
// their severity.
#pragma once

#include "Installer/Source/Engine/FileOperation.h"

class BeginNonfatal : public FileOperation {
public:
    // Refuses any attribute (and then makes nothing).
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result Execute() override;
};

class EndNonfatal : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    // The engine state's ERROR at depth 0.
    Result Execute() override;
};
