// The region address table: the maker's own server networks by region and
// category, so that a session's peer filter can tell whether a peer's IPv4
// address is one of them. At the downloader's start the table is filled
// from each region's version host, resolved by name, with fixed address
// blocks in place of a region whose host does not resolve; further fixed
// blocks are added on the first lookup.
//
// Which hosts and blocks these are is configuration data
// (RegionAddressData.cpp holds the system's own); tests put in their own.
// The table takes its own lock, so lookups from several session threads are
// safe also while the first one adds the extra blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "System/Mutex.h"

namespace Tarvolin::Downloader {

// The addresses whose last byte runs from `first` for `count` values after
// three leading bytes.
struct RegionAddressBlock {
    const char* region;
    const char* category;
    std::uint8_t leading[3];
    std::uint8_t first;
    std::uint16_t count;
};

// A region's version host and the key its addresses are stored under (the
// fallback categories it stands for, run together).
struct RegionHost {
    const char* region;
    const char* key;
    const char* hostName;
};

struct RegionAddressConfig {
    std::vector<RegionHost> hosts;              // in the order they are resolved
    std::vector<RegionAddressBlock> fallback;   // for a region whose host does not resolve
    std::vector<RegionAddressBlock> extra;      // added on the first lookup
};

// The system's configuration: regions "NA", "EU", "KR", "CN", "TW", "DR".
const RegionAddressConfig& DefaultRegionAddressConfig();

class RegionAddressTable {
public:
    explicit RegionAddressTable(const RegionAddressConfig& config = DefaultRegionAddressConfig());
    RegionAddressTable(const RegionAddressTable&) = delete;
    RegionAddressTable& operator=(const RegionAddressTable&) = delete;

    using Addresses = std::vector<std::uint32_t>;  // network byte order
    using Categories = std::map<std::string, Addresses>;
    using Regions = std::map<std::string, Categories>;

    // A copy of what the table holds now.
    Regions Contents();
    bool IsResolved();
    bool HasExtras();

private:
    friend void InitRegionAddressTable(RegionAddressTable& table);
    friend bool RegionAddressTableContains(RegionAddressTable& table, std::uint32_t address);
    friend void AddAddressBlock(RegionAddressTable& table, const char* region, const char* category,
                                const std::uint8_t leading[3], std::uint8_t first, std::uint16_t count);
    friend bool AddResolvedHost(RegionAddressTable& table, const char* region, const char* category,
                                const char* hostName);
    friend void SetRegionAddressConfig(RegionAddressTable& table, const RegionAddressConfig& config);

    Tarvolin::Mutex m_lock;
    RegionAddressConfig m_config;
    Regions m_regions;
    bool m_resolved = false;
    bool m_extras = false;
};

// The process's table (the system's configuration).
RegionAddressTable& GetRegionAddressTable();

// Fills the table once: each region host resolved in order, the region's
// fallback blocks when it does not resolve. Later calls do nothing.
void InitRegionAddressTable(RegionAddressTable& table);
// Adds the extra blocks on the first call, then answers whether any list of
// any region holds the address (network order).
bool RegionAddressTableContains(RegionAddressTable& table, std::uint32_t address);
// Replaces table[region][category] with the block's addresses, ascending
// (a block never runs past a last byte of 255).
void AddAddressBlock(RegionAddressTable& table, const char* region, const char* category,
                     const std::uint8_t leading[3], std::uint8_t first, std::uint16_t count);
// Resolves the name (room for 30 addresses); on success replaces
// table[region][category] with them, in the order the resolver's shuffle
// gives. False when the name does not resolve.
bool AddResolvedHost(RegionAddressTable& table, const char* region, const char* category, const char* hostName);
// Empties the table and gives it another configuration (for tests, and for
// a build that serves other networks).
void SetRegionAddressConfig(RegionAddressTable& table, const RegionAddressConfig& config);

} // namespace Tarvolin::Downloader
