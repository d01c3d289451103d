// Align unit ('alig'): turns reads and writes of any size at any offset
// into transfers of whole, aligned blocks on the unit beneath, through a
// small write-back cache of blocks.
//
// Parameters:
//  - block size: blocks start at (base offset mod block size) + k x block
//    size; 0 is taken as 1.
//  - slot count: cache slots (at least 1), most recently used first.
//  - whole runs: a run of whole blocks that bypasses the cache goes to the
//    inner unit in one call (else one call per block), and a read that
//    reaches exactly the end goes to the inner unit directly.
//  - exact size: the size starts as the inner unit's size and a partial last
//    block is written back with only its bytes inside the size; without it
//    the size starts rounded up to whole blocks and every write-back writes
//    a whole block, zero-padded.
//  - buffer alignment: memory alignment of the block buffers (power of two).
//  - no write-back before direct writes: 0 writes every dirty block back
//    before a run of whole blocks is written past the cache (for inner
//    units that accept blocks only in ascending order).
//
// The unit never asks its inner unit for bytes past the inner unit's end
// as far as it knows it (the inner size at creation, raised by what it
// writes, lowered by SetSize); bytes past it read as zeros. An inner size of
// all ones (unknown) is kept as the unit's size, and no offset past the
// largest signed 64-bit value is ever used.
#pragma once

#include "Packages/IOUnit/IOUnit.h"

namespace Tarvolin {

class IOAlignUnit : public IOUnitWithIdentifier<IOUnitCode("alig")> {
public:
    // Null for a null inner unit; when the inner unit's GetSize fails the
    // inner unit is released and the result is null.
    static IOUnit* Create(IOUnitContainer* container, int64_t baseOffset, uint32_t blockSize,
                          uint32_t slotCount, uint8_t wholeRuns, uint8_t exactSize,
                          uint32_t bufferAlignment, uint8_t noWriteBackBeforeDirectWrite,
                          IOUnit* inner);
    // Create without a container, with no write-back before direct writes.
    static IOUnit* CreateStandalone(int64_t baseOffset, uint32_t blockSize, uint32_t slotCount,
                                    uint8_t wholeRuns, uint8_t exactSize, uint32_t bufferAlignment,
                                    IOUnit* inner);
    // Bytes to list in IOUnitContainer::Create for one align unit.
    static uint32_t ContainerSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
