// File unit ('file'): the bottom of every chain. It turns unit calls into
// file-stack calls on one open file handle, which it owns from Create to
// the chain's release (OnRelease closes it).
#pragma once

#include "Packages/IOUnit/IOUnit.h"

namespace Tarvolin {

class IOFileUnit : public IOUnitWithIdentifier<IOUnitCode("file")> {
public:
    // Opens path through the file stack with mode (as File::Open). Null when
    // the open fails: the file stack has recorded the reason in the calling
    // thread's error state, and the piece is handed back.
    static IOUnit* Create(IOUnitContainer* container, const char* path, File::OpenMode mode);
    static IOUnit* CreateStandalone(const char* path, File::OpenMode mode);
    // Bytes to list in IOUnitContainer::Create for one file unit.
    static uint32_t ContainerSize();

    // Where bytes of a chain lie in one plain file, for a copy the kernel
    // makes without the bytes passing through this process: true when every
    // unit from `unit` inward hands bytes on unchanged and unchecked (lock
    // units, range units, and the units whose identifiers `passThrough`
    // lists) down to a file unit over a file that the POSIX layer opened and
    // serves itself (no layer above it, such as streaming, stands between).
    // Then *descriptor is the file's descriptor and [*start, *end) the window
    // of the file that offsets 0 and up of the chain address. Anything that
    // transforms or checks bytes (sectors, checksums, ciphers, alignment
    // caches) answers false.
    static bool FindPlainBytes(IOUnit* unit, const uint32_t* passThrough, uint32_t passThroughCount,
                               int* descriptor, int64_t* start, int64_t* end);

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
