// Sector read unit ('kvrR'): reads a compressed or enciphered member from
// its stored bytes (the range of the archive's unit beneath it). It loads
// and checks the member's sector offset table and checksum block once,
// deciphers sectors with the file key, checks each sector's Adler-32 and
// expands the compressed sectors. A large read is split into pieces read
// from the container in order on the calling thread and expanded in
// parallel on the archive library's IO worker pool.
//
// Reads must start at a multiple of the sector size (0 for a single unit)
// and cover whole sectors or reach the end of the file: the align unit
// above it in every member chain issues only such reads; any other read
// fails. Writing fails.
//
// Stored layout of a sectored member: a table of 32-bit offsets from the
// start of the member's data (one per sector, one for the end of the last
// sector, optionally one for the end of a checksum block), enciphered with
// the file key minus 1 when the member is enciphered; then the sectors
// (sector i enciphered with the file key plus i); then the checksum block
// (never enciphered; sparse-compressed or stored; one Adler-32 per sector,
// started from 0, 0 meaning unchecked and 0xFFFFFFFF standing for 0).
#pragma once

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"

namespace Tarvolin {

class IOKivraSectorReadUnit : public IOUnitWithIdentifier<IOUnitCode("kvrR")> {
public:
    // A unit for a sectored member. With a null inner unit or a file size of
    // 0 it returns inner unchanged and makes no unit.
    static IOUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                          uint32_t sectorSize, uint32_t flags, uint32_t fileKey, IOUnit* inner);
    // A unit for a single-unit member: one sector of file-size length held
    // in all of its stored bytes. The same two exceptions.
    static IOUnit* CreateSingleUnit(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                                    uint32_t flags, uint32_t fileKey, IOUnit* inner);
    // Bytes to list in IOUnitContainer::Create for one sector read unit.
    static uint32_t ContainerSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// Bytes of the staging buffer of one read (compressed runs are read there
// while room lasts, then into the tail of their own output region).
constexpr uint32_t k_sectorStagingSize = 131072;
// Reads of more sectors than this may use workers.
constexpr uint32_t k_sectorParallelThreshold = 7;
// At most this many pieces (workers plus the calling thread) per read.
constexpr uint32_t k_sectorMaximumPieces = 8;

} // namespace Tarvolin
