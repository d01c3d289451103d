// RepackTarget: the destination that the repack operation and its
// converters write their outputs into (a plain file per output, a data or
// resource fork, or a member of an archive). The target family declares its
// operations here (registration with the conflict manager, Open, Write,
// Close, Abort and the others); what every target has, and what the engine
// state relies on, is ReleaseTarget.
//
// The current target is made by the opening operation of a "repack_into"
// element and handed to InstallerState::SetRepackTarget, which keeps it
// until the closing operation, or the end of the pass, calls
// InstallerState::ReleaseRepackTarget.
#pragma once

#include "Installer/Source/Result.h"

class RepackTarget {
public:
    RepackTarget() = default;
    // Drops the target without finishing it (a target that was never
    // handed to the engine state); a held target ends through
    // ReleaseTarget.
    virtual ~RepackTarget() = default;
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // Finishes the whole target and destroys it (delete this): the object
    // is gone when the call returns, whatever the result says, and the
    // caller forgets its pointer.
    virtual Result ReleaseTarget() = 0;
};
