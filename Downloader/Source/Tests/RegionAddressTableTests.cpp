// The region address table from configurations of the test's own: region
// hosts that resolve ("localhost") and that never do (names under
// ".invalid"), fixed blocks as fallback and extra.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/RegionAddressTable.h"

namespace {

using namespace Tarvolin::Downloader;

// Checks the table that maps a region and category to IPv4 addresses, first through the built-in
// configuration and then through tables built on chosen host names. A test copies the default
// configuration, swaps its hosts, runs InitRegionAddressTable and compares the region/category
// pairs with the expected set. A host that resolves is filed under its combined key, one that
// fails leaves its region to the fallback blocks, and the first lookup adds the extra blocks.
// Tests that look at the table before a lookup must therefore do so before calling
// RegionAddressTableContains.
std::uint32_t Address(const char* dotted)
{
    return inet_addr(dotted);
}

// The system's shape with hosts of the test's choosing.
RegionAddressConfig WithHosts(const char* na, const char* eu, const char* kr, const char* cn, const char* tw)
{
    // A copy, so the default configuration keeps its own hosts. The loop runs to the
    // configuration's host count, so the names must match it in number and order: NA, EU, KR, CN,
    // TW.
    RegionAddressConfig config = DefaultRegionAddressConfig();
    const char* names[] = {na, eu, kr, cn, tw};
    for (std::size_t i = 0; i < config.hosts.size(); ++i)
        config.hosts[i].hostName = names[i];
    return config;
}

std::set<std::string> Keys(const RegionAddressTable::Regions& regions)
{
    std::set<std::string> keys;
    for (const auto& [region, categories] : regions)
        for (const auto& [category, addresses] : categories)
            keys.insert(region + "/" + category);
    return keys;
}

TEST(RegionAddressTable, TheSystemsConfiguration)
{
    const RegionAddressConfig& config = DefaultRegionAddressConfig();
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"NA", "123"}, {"EU", "13"}, {"KR", "12"}, {"CN", "123"}, {"TW", "2"}};
    ASSERT_EQ(config.hosts.size(), hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(config.hosts[i].region, hosts[i].first);
        EXPECT_EQ(config.hosts[i].key, hosts[i].second);
        // The key is the fallback categories the host stands for.
        std::string categories;
        // Joins the region's fallback categories in list order: EU has blocks 1 and 3, which gives
        // "13". The order of the blocks therefore matters as well as their presence.
        for (const RegionAddressBlock& block : config.fallback)
            if (hosts[i].first == block.region)
                categories += block.category;
        EXPECT_EQ(categories, hosts[i].second) << hosts[i].first;
    }
    std::set<std::string> extra;
    for (const RegionAddressBlock& block : config.extra) {
        extra.insert(std::string(block.region) + "/" + block.category);
        EXPECT_EQ(block.count, std::string(block.region) == "DR" ? 72 : 8);
        // 256 is allowed because the end is exclusive: a block of 8 from 248 ends with the byte
        // 255.
        EXPECT_LE(block.first + block.count, 256);
    }
    EXPECT_EQ(extra, (std::set<std::string>{"NA/4", "NA/5", "NA/6", "NA/7", "EU/2", "EU/4", "EU/5", "EU/6", "EU/7",
                                            "CN/4", "CN/5", "CN/6", "CN/7", "CN/8", "CN/9", "CN/A", "DR/1", "DR/2"}));
    // No two blocks share an address.
    std::set<std::uint32_t> seen;
    std::size_t total = 0;
    for (const auto* list : {&config.fallback, &config.extra})
        for (const RegionAddressBlock& block : *list)
            for (std::uint32_t last = block.first; last < block.first + block.count; ++last) {
                // The packed number serves only as a unique key and is not in the byte order
                // inet_addr returns. The first byte is widened before its shift because 198 << 24
                // does not fit a signed int.
                seen.insert((static_cast<std::uint32_t>(block.leading[0]) << 24) | (block.leading[1] << 16) |
                            (block.leading[2] << 8) | last);
                ++total;
            }
    // A set drops duplicates, so the sizes differ as soon as two blocks overlap in one address.
    EXPECT_EQ(seen.size(), total);
}

TEST(RegionAddressTable, EveryHostResolves)
{
    RegionAddressTable table(WithHosts("localhost", "localhost", "localhost", "localhost", "localhost"));
    InitRegionAddressTable(table);
    EXPECT_TRUE(table.IsResolved());
    EXPECT_EQ(Keys(table.Contents()), (std::set<std::string>{"NA/123", "EU/13", "KR/12", "CN/123", "TW/2"}));
    EXPECT_EQ(table.Contents()["NA"]["123"], std::vector<std::uint32_t>{Address("127.0.0.1")});
    // This address is already there from the hosts, yet the lookup still brings in the extras, as
    // the next check shows.
    EXPECT_TRUE(RegionAddressTableContains(table, Address("127.0.0.1")));
    EXPECT_TRUE(table.HasExtras());
    const std::set<std::string> keys = Keys(table.Contents());
    EXPECT_EQ(keys.size(), 5u + 18u) << "the extra blocks after the first lookup";
    EXPECT_EQ(keys.count("NA/1"), 0u) << "a region whose host resolves has no fallback blocks";
    EXPECT_TRUE(RegionAddressTableContains(table, Address("198.18.1.31")));  // NA/4
    EXPECT_FALSE(RegionAddressTableContains(table, Address("198.18.1.7")));  // NA/1, not there
}

TEST(RegionAddressTable, NoHostResolves)
{
    RegionAddressTable table(WithHosts("na.version.tarvolin.invalid", "eu.version.tarvolin.invalid",
                                       "kr.version.tarvolin.invalid", "cn.version.tarvolin.invalid",
                                       "tw.version.tarvolin.invalid"));
    InitRegionAddressTable(table);
    // Each failed host is replaced by one entry per digit of its key: NA's "123" becomes NA/1,
    // NA/2 and NA/3.
    EXPECT_EQ(Keys(table.Contents()), (std::set<std::string>{"NA/1", "NA/2", "NA/3", "EU/1", "EU/3", "KR/1", "KR/2",
                                                             "CN/1", "CN/2", "CN/3", "TW/2"}));
    const std::vector<std::uint32_t> na1 = table.Contents()["NA"]["1"];
    ASSERT_EQ(na1.size(), 8u);
    for (std::size_t i = 0; i < na1.size(); ++i)
        EXPECT_EQ(na1[i], Address(("198.18.1." + std::to_string(i)).c_str())) << "ascending";
    // DR's blocks appear with the first lookup, which finds one of them.
    EXPECT_EQ(table.Contents().count("DR"), 0u);
    EXPECT_FALSE(table.HasExtras());
    // The first lookup asks for an address of an extra block, so it succeeds only if the extras
    // are added before the search. 71 is the last byte of a block of 72 that starts at 0, and 72
    // below is the first one outside it.
    EXPECT_TRUE(RegionAddressTableContains(table, Address("198.18.6.71")));
    EXPECT_EQ(table.Contents()["DR"]["1"].size(), 72u);
    EXPECT_TRUE(RegionAddressTableContains(table, Address("198.18.6.128")));
    EXPECT_FALSE(RegionAddressTableContains(table, Address("198.18.6.72")));
    EXPECT_TRUE(RegionAddressTableContains(table, Address("198.18.1.0")));
    EXPECT_FALSE(RegionAddressTableContains(table, Address("127.0.0.1")));
    EXPECT_FALSE(RegionAddressTableContains(table, 0));
}

TEST(RegionAddressTable, SomeHostsResolveAndInitRunsOnce)
{
    RegionAddressTable table(WithHosts("localhost", "eu.version.tarvolin.invalid", "localhost",
                                       "cn.version.tarvolin.invalid", "localhost"));
    InitRegionAddressTable(table);
    EXPECT_EQ(Keys(table.Contents()),
              (std::set<std::string>{"NA/123", "EU/1", "EU/3", "KR/12", "CN/1", "CN/2", "CN/3", "TW/2"}));
    // Later calls change nothing.
    AddAddressBlock(table, "NA", "123", std::vector<std::uint8_t>{10, 0, 0}.data(), 1, 2);
    InitRegionAddressTable(table);
    EXPECT_EQ(table.Contents()["NA"]["123"], (std::vector<std::uint32_t>{Address("10.0.0.1"), Address("10.0.0.2")}));
    // A block never runs past a last byte of 255.
    AddAddressBlock(table, "XX", "1", std::vector<std::uint8_t>{10, 0, 1}.data(), 250, 72);
    // From 250 only 250 to 255 fit, so 6 of the 72 addresses asked for are added.
    EXPECT_EQ(table.Contents()["XX"]["1"].size(), 6u);
    EXPECT_FALSE(AddResolvedHost(table, "XX", "2", "nothing.tarvolin.invalid"));
    EXPECT_FALSE(AddResolvedHost(table, "XX", "2", ""));
    // A failed or empty host name must not leave an empty category behind.
    EXPECT_EQ(table.Contents()["XX"].count("2"), 0u);
}

TEST(RegionAddressTable, FirstLookupsFromSeveralThreads)
{
    RegionAddressTable table(WithHosts("localhost", "localhost", "localhost", "localhost", "localhost"));
    InitRegionAddressTable(table);
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it through the lambda's reference capture.
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The address lies in an extra block, so a thread that searched while another was
            // still adding the extras would miss it. One miss makes the total fall short of 1600.
            for (int j = 0; j < 200; ++j)
                found += RegionAddressTableContains(table, Address("198.18.4.79")) ? 1 : 0;  // CN/A
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(found.load(), 8 * 200);
}

} // namespace
