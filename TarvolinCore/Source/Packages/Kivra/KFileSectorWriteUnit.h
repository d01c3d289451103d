// Sector write unit ('kvrW'): turns the plain bytes of a compressed
// archive member into its stored form. It splits what it is given into
// sectors, compresses them with the archive's compression list (runs of
// more than 7 sectors spread over IO workers), gives each sector whose
// stored form carries no check of its own an Adler-32 checksum, writes the
// stored sectors in file order to the unit beneath (a range unit over the
// archive), and after the last sector writes the checksum block and the
// sector offset table and reports the member's stored size.
//
// Writes come in order, each starting at the next unwritten sector; every
// one but the last covers whole sectors (the align unit above the unit
// delivers them so). A single-unit member is one sector as long as the
// file, without offset table or checksums.
#pragma once

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Compression.h"
#include "System/Memory.h"

namespace Tarvolin {

class IOKivraSectorWriteUnit : public IOUnitWithIdentifier<IOUnitCode("kvrW")> {
public:
    // Told the member's stored size when its last sector is written.
    using Callback = void (*)(void* context, uint32_t storedSize);
    using StepList = StdVector<CompressionStep>;

    // A sectored unit over inner. Returns inner itself and makes nothing
    // when inner is null or fileSize is 0; else the new unit, also stored
    // in *created (when given). The step list is copied.
    static IOUnit* Create(IOUnitContainer* container, const StepList* steps, uint32_t fileSize,
                          uint32_t sectorSize, Callback callback, IOUnit** created, IOUnit* inner);
    // A single-unit unit over inner; as Create, and it makes nothing either
    // when the step list is empty.
    static IOUnit* CreateSingleUnit(IOUnitContainer* container, const StepList* steps, uint32_t fileSize,
                                    Callback callback, IOUnit** created, IOUnit* inner);
    static uint32_t ContainerSize();

    // Stores the word handed to the callback (null until set).
    virtual void SetContext(void* context) = 0;
    // Whether the last sector has been written and the stored size reported.
    virtual bool IsComplete() const = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
