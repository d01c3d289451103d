// Range unit ('rang'): shows the window [start, end) of the unit beneath as
// a unit of its own starting at offset 0. The window is fixed at creation.
#pragma once

#include "Packages/IOUnit/IOUnit.h"

namespace Tarvolin {

class IORangeUnit : public IOUnitWithIdentifier<IOUnitCode("rang")> {
public:
    // Null for a null inner unit. A start after the end, or a negative
    // start, releases the inner unit and gives null. start = end is allowed.
    static IOUnit* Create(IOUnitContainer* container, int64_t start, int64_t end, IOUnit* inner);
    // Bytes to list in IOUnitContainer::Create for one range unit.
    static uint32_t ContainerSize();
    // The window of a range unit; false for any other unit.
    static bool GetWindow(IOUnit* unit, int64_t* start, int64_t* end);

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
