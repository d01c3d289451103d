#pragma once

// A 16-byte identifier of the machine: the first 16 bytes of the SHA-1 digest
// over, in this order, the host name (its bytes without NUL; "<unknown>" when
// it cannot be read), the hardware address of the first real network
// interface (6 bytes), the processor summary (four 32-bit words, little-endian),
// the installed memory (8 bytes, little-endian) and the size of the volume
// holding the application (8 bytes, little-endian; 0 when unknown).
// It repeats from run to run while these stay the same.

#include <cstdint>

#include "System/MachineName.h"

// Fills out with the identifier; always true.
bool GetMachineIdentifier(std::uint8_t out[16]);

namespace Tarvolin::MachineIdentifier {

// The fields of the identifier, each with its fallback already applied.
struct Fields {
    char hostName[256];
    std::uint8_t networkAddress[6];
    std::uint32_t cpuSummary[4];
    std::uint64_t physicalMemory;
    std::uint64_t volumeSize;
};

void GatherFields(Fields* fields);

// The hash of the given fields, as GetMachineIdentifier computes it.
void ComputeIdentifier(const Fields& fields, std::uint8_t out[16]);

// The hardware address of the first real interface under netFolder (normally
// "/sys/class/net"): interface names are taken in sorted order, "lo" and
// virtual interfaces (those without a "device" link) are skipped, and so is an
// all-zero address. False when there is none.
bool FindNetworkAddress(const char* netFolder, std::uint8_t out[6]);

} // namespace Tarvolin::MachineIdentifier
