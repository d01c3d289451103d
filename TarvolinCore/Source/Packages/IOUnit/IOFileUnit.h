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

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
