// Verify unit ('veri'): checks that what was written really reached the
// file. Every block written through it is remembered with an Adler-32 check
// value (started from 0); Flush flushes the unit beneath, then reads every
// remembered block back and compares. Writes must start on a block boundary
// and cover whole blocks, except a write that reaches the end of the unit.
// Reads pass unchecked; releasing the chain verifies nothing.
#pragma once

#include "Packages/IOUnit/IOUnit.h"

namespace Tarvolin {

class IOVerifyUnit : public IOUnitWithIdentifier<IOUnitCode("veri")> {
public:
    // Null for a null inner unit (or a block size of 0 or above 4 GiB - 4 KiB,
    // or a negative base, which release the inner unit); when the inner unit's GetSize fails the inner unit is
    // released and the result is null.
    static IOUnit* Create(IOUnitContainer* container, int64_t base, uint32_t blockSize, IOUnit* inner);
    static IOUnit* CreateStandalone(int64_t base, uint32_t blockSize, IOUnit* inner);
    // Bytes to list in IOUnitContainer::Create for one verify unit.
    static uint32_t ContainerSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
