// The start of a "pass" element: numbers the stages of an install for the
// conflict manager. Every pass loop counts the "pass" start tags it walks
// over in the engine state's pass index (set back to 0 at the end of every
// pass): inside the first "pass" element the index is 1, inside the second
// 2, in each of the seven passes alike. The end tag makes no operation.
#pragma once

#include "Installer/Source/Engine/FileOperation.h"

class OpenPass : public FileOperation {
public:
    // Refuses any attribute (and then makes nothing).
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Next(); }
    Result CalculateDiskSpaceAndInstallDuration() override { return Next(); }
    Result ConflictCheck() override { return Next(); }
    Result Preflight() override { return Next(); }
    Result Preload() override { return Next(); }
    Result Execute() override { return Next(); }
    Result Postflight() override { return Next(); }

private:
    static Result Next();
};
