// Local peer discovery and the machine's address.
#pragma once

#include <cstdint>

namespace Tarvolin::Downloader {

// The hardware address of the machine's primary Ethernet interface: the
// first real interface under /sys/class/net (the one the machine identifier
// takes: names in sorted order, "lo" and interfaces without a device behind
// them skipped, an all-zero address skipped). False when there is none; the
// caller has its own fall-back.
bool GetPrimaryEthernetAddress(std::uint8_t out[6]);

} // namespace Tarvolin::Downloader
