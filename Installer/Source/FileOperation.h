// FileOperation: the base of every install-script operation. The install
// engine owns this class and grows it; what is here is what the script
// parser and the operation list rely on today: the two figures every
// operation carries, and the seven pass operations after the destructor.
//
// Every operation class has a static factory of the form
//
//   static Result Create(FileOperation** operation, const char** attributes);
//
// attributes is expat's list (name, value, ..., null name). Create stores
// the new operation through operation before it applies the attributes, so
// an operation may come back together with an ERROR about its attributes;
// ownership passes to the caller. Classes made by an opening tag that take
// no attributes refuse any attribute and then make nothing.
#pragma once

#include <cstdint>

#include "Installer/Source/Result.h"

class FileOperation {
public:
    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    // What is missing or wrong; every operation defines it.
    virtual Result Validate() = 0;
    virtual Result CalculateDiskSpaceAndInstallDuration() { return Result(); }
    virtual Result ConflictCheck() { return Result(); }
    virtual Result Preflight() { return Result(); }
    virtual Result Preload() { return Result(); }
    // The operation's work; every operation defines it.
    virtual Result Execute() = 0;
    virtual Result Postflight() { return Result(); }

    // Duration weight, later rescaled to this operation's share of the whole.
    float m_duration = 0.0f;
    // Bytes this operation adds on disk.
    uint32_t m_diskSpace = 0;
};
