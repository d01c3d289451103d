// The tracker's reply parser over a table of bodies, and which peers of a
// reply may be queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Downloader/Source/Bencode.h"
#include "Downloader/Source/TrackerClient.h"

namespace Tarvolin::Downloader {
namespace {

// Puts the length prefix on a string, so the bodies below can embed raw bytes and addresses
// without a hand-counted length.
std::string Str(const std::string& bytes)
{
    return EncodeString(bytes);
}

// Packs peers in the compact form of six bytes each: four address octets, then the port. Every
// inner vector must hold five numbers, since p[0] to p[4] are read without a size check.
std::string Compact(const std::vector<std::vector<int>>& peers)
{
    std::string bytes;
    for (const auto& p : peers) {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(p[i]);
        // The port goes high byte first: 6881 is 0x1AE1, so 0x1A is appended and then 0xE1.
        bytes += static_cast<char>(p[4] >> 8);
        bytes += static_cast<char>(p[4] & 0xFF);
    }
    return bytes;
}

TEST(TrackerReply, BodiesFromATable)
{
    const std::string twelve = Compact({{10, 1, 2, 3, 6881}, {192, 168, 0, 254, 51413}});
    // One body and everything the parser should report for it. The rows are filled by position, so
    // a new field here means a new value at the same place in every row.
    struct Case {
        const char* name;
        std::string body;
        bool bad;
        bool failed;
        std::string failureText;
        std::int32_t failureCode;
        bool warned;
        std::string warningText;
        std::int32_t warningCode;
        std::vector<PeerAddress> peers;
    };
    // A body counts as bad when it does not parse to a dictionary, or when it has neither peers
    // nor a failure reason. A failure reason alone is a good reply, and peers beside it are
    // dropped, while a warning keeps them. Thirteen compact bytes are no multiple of six and give
    // no peers, yet the reply is not bad. In the list form a missing ip or port becomes "" or 0,
    // and the entries that are not dictionaries (i5e and 3:abc) are skipped.
    const std::vector<Case> cases = {
        {"compact 12 bytes", "d8:intervali1800e5:peers" + Str(twelve) + "e", false, false, "", 0, false, "", 0,
         {{"10.1.2.3", 6881, ""}, {"192.168.0.254", 51413, ""}}},
        {"compact 13 bytes", "d5:peers" + Str(twelve + "x") + "e", false, false, "", 0, false, "", 0, {}},
        {"compact empty", "d5:peers0:e", false, false, "", 0, false, "", 0, {}},
        {"list of dictionaries",
         "d5:peersld2:ip8:10.0.0.17:peer id20:ABCDEFGHIJKLMNOPQRST4:porti7000eed4:porti1eed2:ip3:x.ye"
         "i5e3:abcee",
         false, false, "", 0, false, "", 0,
         {{"10.0.0.1", 7000, "ABCDEFGHIJKLMNOPQRST"}, {"", 1, ""}, {"x.y", 0, ""}}},
        {"failure text", "d14:failure reason6:no way5:peers0:e", false, true, "no way", 0, false, "", 0, {}},
        {"failure code", "d14:failure reasoni104ee", false, true, "", 104, false, "", 0, {}},
        {"failure with peers", "d14:failure reason4:gone5:peers" + Str(twelve) + "e", false, true, "gone", 0,
         false, "", 0, {}},
        {"warning text", "d7:warning4:slow5:peers" + Str(twelve) + "e", false, false, "", 0, true, "slow", 0,
         {{"10.1.2.3", 6881, ""}, {"192.168.0.254", 51413, ""}}},
        {"warning code", "d7:warningi7e5:peers0:e", false, false, "", 0, true, "", 7, {}},
        {"no peers", "d8:intervali1800ee", true, false, "", 0, false, "", 0, {}},
        {"not a dictionary", "l5:peers0:e", true, false, "", 0, false, "", 0, {}},
        {"empty body", "", true, false, "", 0, false, "", 0, {}},
        {"html", "<html>busy</html>", true, false, "", 0, false, "", 0, {}},
        {"truncated", "d5:peers12:abc", true, false, "", 0, false, "", 0, {}},
    };
    for (const Case& c : cases) {
        // A fresh reply for each row, so a value left by the row before cannot make a check pass.
        TrackerReply reply;
        ParseTrackerReply(c.body, &reply);
        // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch; the
        // row's name tells which body it was.
        EXPECT_EQ(reply.bad, c.bad) << c.name;
        EXPECT_EQ(reply.failed, c.failed) << c.name;
        EXPECT_EQ(reply.failureText, c.failureText) << c.name;
        EXPECT_EQ(reply.failureCode, c.failureCode) << c.name;
        EXPECT_EQ(reply.warned, c.warned) << c.name;
        EXPECT_EQ(reply.warningText, c.warningText) << c.name;
        EXPECT_EQ(reply.warningCode, c.warningCode) << c.name;
        EXPECT_EQ(reply.peers, c.peers) << c.name;
    }
}

TEST(TrackerReply, DirectServersThresholdAndAddress)
{
    // The url value holds two alternatives split by a bar, the first with a host range. The server
    // list mixes two complete entries with three that must be dropped: one without begin, one
    // whose url is an integer, and a bare integer in place of a dictionary.
    const std::string body =
        "d6:directd9:thresholdi250000e3:url" + Str("http://10.0.0.[1-2]/d/|https://cdn.example/x/") +
        "11:server listld5:begini0e3:endi9e3:url" + Str("http://a.example/") +
        "ed3:endi5e3:url" + Str("http://no-begin.example/") +
        "ed5:begini10e3:endi19e3:urli7eed5:begini10e3:endi4294967295e3:url" + Str("http://b.example/") +
        "ei3eee2:ip" + Str("198.51.100.7") + "5:peers0:e";
    TrackerReply reply;
    ParseTrackerReply(body, &reply);
    EXPECT_FALSE(reply.bad);
    EXPECT_EQ(reply.directThreshold, 250000);
    EXPECT_EQ(reply.externalAddress, "198.51.100.7");
    struct Expected {
        std::string url;
        std::uint32_t begin;
        std::uint32_t end;
    };
    // Servers from url come first and cover the whole range; [1-2] yields two of them. Those from
    // the list follow with their own begin and end. The end 4294967295 is the largest 32-bit
    // unsigned value and must survive without being cut or turned negative.
    const std::vector<Expected> expected = {
        {"http://10.0.0.1/d/", 0, 0xFFFFFFFFu},
        {"http://10.0.0.2/d/", 0, 0xFFFFFFFFu},
        {"https://cdn.example/x/", 0, 0xFFFFFFFFu},
        {"http://a.example/", 0, 9},
        {"http://b.example/", 10, 0xFFFFFFFFu},
    };
    // The sizes must match before the loop, which indexes both vectors by the same i; ASSERT ends
    // the test here otherwise.
    ASSERT_EQ(reply.directServers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reply.directServers[i].url, expected[i].url) << i;
        EXPECT_EQ(reply.directServers[i].begin, expected[i].begin) << i;
        EXPECT_EQ(reply.directServers[i].end, expected[i].end) << i;
    }

    // "direct" that is not a dictionary, and values of other kinds, give nothing.
    ParseTrackerReply("d6:direct3:abc2:ipi5e5:peers0:e", &reply);
    // The same reply object is used again, still holding five servers, a threshold and an address,
    // so these checks also prove that parsing clears old values.
    EXPECT_FALSE(reply.bad);
    EXPECT_TRUE(reply.directServers.empty());
    EXPECT_EQ(reply.directThreshold, 0);
    EXPECT_EQ(reply.externalAddress, "");
}

TEST(TrackerReply, UsablePeers)
{
    struct Case {
        PeerAddress peer;
        bool usable;
    };
    // The rows sit on the edges: ports 1 and 65535 pass while 0 and 65536 fail, and a first octet
    // of 223 passes while 224, where multicast begins, fails. Only complete dotted addresses
    // count, so a host name, an empty string and "1.2.3" are refused.
    const std::vector<Case> cases = {
        {{"10.1.2.3", 6881, ""}, true},
        {{"127.0.0.1", 1, ""}, true},
        {{"223.255.255.255", 65535, ""}, true},
        {{"10.1.2.3", 0, ""}, false},
        {{"10.1.2.3", 65536, ""}, false},
        {{"0.0.0.0", 6881, ""}, false},
        {{"255.255.255.255", 6881, ""}, false},
        {{"224.0.0.1", 6881, ""}, false},
        {{"239.255.255.250", 1900, ""}, false},
        {{"", 6881, ""}, false},
        {{"tracker.example", 6881, ""}, false},
        {{"1.2.3", 6881, ""}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUsablePeer(c.peer), c.usable) << c.peer.address << ":" << c.peer.port;
}

} // namespace
} // namespace Tarvolin::Downloader
