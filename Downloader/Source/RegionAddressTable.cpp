/*
 * Keeps IPv4 addresses under region and category names and answers whether a given address is
 * among them. InitRegionAddressTable copies the configuration, then stores for each host either
 * what the resolver found or the region's fallback blocks; RegionAddressTableContains adds the
 * extra blocks before its first search. The functions share one map and two flags behind the
 * table's lock, and each takes that lock itself, so the fill lets go of it before calling the
 * functions that add.
 */
#include "Downloader/Source/RegionAddressTable.h"

#include <arpa/inet.h>

#include <cstring>

#include "System/Net/Socket.h"

namespace Tarvolin::Downloader {

namespace {

using Lock = Tarvolin::Mutex::ScopedLock;

constexpr std::int32_t k_resolveRoom = 30;

RegionAddressTable::Addresses BlockAddresses(const std::uint8_t leading[3], std::uint8_t first, std::uint16_t count)
{
    RegionAddressTable::Addresses addresses;
    // The 32-bit counter can pass 255 and end the loop, where a uint8_t would wrap to 0. With
    // first 250 and count 10 the result is 250 to 255, six addresses; count 0 gives an empty list.
    for (std::uint32_t last = first; last < static_cast<std::uint32_t>(first) + count && last <= 255; ++last) {
        const std::uint8_t bytes[4] = {leading[0], leading[1], leading[2], static_cast<std::uint8_t>(last)};
        std::uint32_t address;
        // Copying the bytes in memory order gives network order on any host, the same form as
        // s_addr, so both kinds of entry compare alike.
        std::memcpy(&address, bytes, sizeof address);
        addresses.push_back(address);
    }
    return addresses;
}

} // namespace

RegionAddressTable::RegionAddressTable(const RegionAddressConfig& config) : m_config(config) {}

RegionAddressTable::Regions RegionAddressTable::Contents()
{
    Lock hold(m_lock);
    return m_regions;
}

bool RegionAddressTable::IsResolved()
{
    Lock hold(m_lock);
    return m_resolved;
}

bool RegionAddressTable::HasExtras()
{
    Lock hold(m_lock);
    return m_extras;
}

RegionAddressTable& GetRegionAddressTable()
{
    // Never deleted, so code that still runs while the process's statics are destroyed can use the
    // table.
    static RegionAddressTable* const s_table = new RegionAddressTable;
    return *s_table;
}

void AddAddressBlock(RegionAddressTable& table, const char* region, const char* category,
                     const std::uint8_t leading[3], std::uint8_t first, std::uint16_t count)
{
    Lock hold(table.m_lock);
    table.m_regions[region][category] = BlockAddresses(leading, first, count);
}

bool AddResolvedHost(RegionAddressTable& table, const char* region, const char* category, const char* hostName)
{
    if (hostName == nullptr || hostName[0] == '\0')
        return false;
    Tarvolin::Net::SocketAddress found[k_resolveRoom];
    // Goes in as the room in the array and is read afterwards as the number of entries to copy.
    std::int32_t count = k_resolveRoom;
    if (!Tarvolin::Net::ResolveHost(hostName, found, &count))
        return false;
    RegionAddressTable::Addresses addresses;
    for (std::int32_t i = 0; i < count; ++i)
        addresses.push_back(found[i].sin_addr.s_addr);
    // Until here nothing has changed, so a failed resolution leaves any earlier list in place.
    Lock hold(table.m_lock);
    table.m_regions[region][category] = std::move(addresses);
    return true;
}

void InitRegionAddressTable(RegionAddressTable& table)
{
    RegionAddressConfig config;
    {
        Lock hold(table.m_lock);
        if (table.m_resolved)
            return;
        config = table.m_config;
    }
    // Names are resolved without the lock held: a resolver may take its time.
    for (const RegionHost& host : config.hosts) {
        if (AddResolvedHost(table, host.region, host.key, host.hostName))
            continue;
        // All blocks of the region go in, each under its own category: a failed EU host gives "1"
        // and "3" with 8 addresses each, where success would fill the single key "13".
        for (const RegionAddressBlock& block : config.fallback)
            if (std::strcmp(block.region, host.region) == 0)
                AddAddressBlock(table, block.region, block.category, block.leading, block.first, block.count);
    }
    Lock hold(table.m_lock);
    table.m_resolved = true;
}

bool RegionAddressTableContains(RegionAddressTable& table, std::uint32_t address)
{
    Lock hold(table.m_lock);
    // Check, fill and flag share one hold of the lock, so simultaneous first lookups add the
    // blocks once. This doesn't depend on m_resolved: a lookup before the fill searches the extras
    // alone.
    if (!table.m_extras) {
        for (const RegionAddressBlock& block : table.m_config.extra)
            table.m_regions[block.region][block.category] =
                BlockAddresses(block.leading, block.first, block.count);
        table.m_extras = true;
    }
    for (const auto& [region, categories] : table.m_regions)
        for (const auto& [category, addresses] : categories)
            for (std::uint32_t held : addresses)
                if (held == address)
                    return true;
    return false;
}

void SetRegionAddressConfig(RegionAddressTable& table, const RegionAddressConfig& config)
{
    Lock hold(table.m_lock);
    table.m_config = config;
    // Map and flags are cleared together; a flag left set would keep the new configuration's hosts
    // or extra blocks from being added.
    table.m_regions.clear();
    table.m_resolved = false;
    table.m_extras = false;
}

} // namespace Tarvolin::Downloader
