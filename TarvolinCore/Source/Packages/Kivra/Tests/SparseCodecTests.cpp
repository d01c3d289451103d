/*
 * Pins down the sparse block format in both directions and checks that encoded data decodes back
 * unchanged. A block is a four-byte content length, high byte first, followed by control bytes:
 * with the top bit set, the low seven bits plus 1 count the literal bytes that follow; otherwise
 * they plus 3 count zeros. The tests go through Encode and Decode, which turn the stage's in-out
 * length into a Result, and call the stage directly where bytes beyond the output must be
 * inspected.
 */
#include "Packages/Kivra/SparseCodec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// For Encode, gained means the block came out shorter than the capacity; for Decode it is the
// stage's own return value. In both cases data is empty when gained is false.
struct Result {
    bool gained = false;
    Bytes data;
};

// The stage with a given capacity; gained is false when it left the length
// at (or above) the capacity.
Result Encode(const Bytes& source, uint32_t capacity)
{
    Result r;
    r.data.assign(capacity, 0xEE);
    uint32_t length = capacity, extra = 0;
    System_KComp::CompressSparse(r.data.data(), &length, source.data(),
                                 static_cast<uint32_t>(source.size()), &extra, 0);
    r.gained = length < capacity;
    r.data.resize(r.gained ? length : 0);
    return r;
}

Result Decode(const Bytes& block, uint32_t capacity, uint8_t fill = 0xCC)
{
    Result r;
    // The nonzero fill exposes zeros the decoder failed to write: they would read back as 0xCC.
    r.data.assign(capacity, fill);
    uint32_t length = capacity;
    r.gained = System_KComp::DecompressSparse(r.data.data(), &length, block.data(),
                                              static_cast<uint32_t>(block.size()));
    r.data.resize(r.gained ? length : 0);
    return r;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Content length with the high byte first: 1000 becomes 0, 0, 3, 0xE8.
Bytes Header(uint32_t n)
{
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// With the default start the values run from 1 to 200 and repeat, so the encoder meets no zeros. A
// start above 56 would let long data wrap to 0.
Bytes Literal(size_t n, uint8_t start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i % 200);
    return b;
}

TEST(SparseDecode, SpecialCases)
{
    struct Case {
        const char* name;
        Bytes block;
        uint32_t capacity;
        bool ok;
        Bytes expected;
    };
    // In the first case 0x81 takes two literals and 0x00 gives three zeros, making 5. A run
    // announcing more than the content still lacks is cut to fit: 0x7F means 130 zeros but yields
    // 2. Decoding fails when literals are missing from the block or the runs end early, as when
    // 130 zeros stand against a claimed 200.
    const Case cases[] = {
        {"literal then zeros", {0, 0, 0, 5, 0x81, 'A', 'B', 0x00}, 5, true, {'A', 'B', 0, 0, 0}},
        {"zero run clamped", {0, 0, 0, 2, 0x7F}, 2, true, {0, 0}},
        {"literal run clamped", {0, 0, 0, 2, 0xFF, 'x', 'y'}, 2, true, {'x', 'y'}},
        {"trailing controls after the content", {0, 0, 0, 1, 0x80, 'q', 0x05, 0x90}, 1, true, {'q'}},
        {"content length zero", {0, 0, 0, 0, 0x00}, 0, true, {}},
        {"shorter than 5 bytes", {0, 0, 0, 0}, 16, false, {}},
        {"content longer than the capacity", {0, 0, 0, 9, 0x7F}, 8, false, {}},
        {"literal past the end of the block", {0, 0, 0, 4, 0x83, 'a', 'b'}, 4, false, {}},
        {"runs short of the content length", {0, 0, 0, 8, 0x81, 'A', 'B'}, 8, false, {}},
        {"only a header and a short zero run", {0, 0, 0, 200, 0x7F}, 200, false, {}},
    };
    for (const Case& c : cases) {
        Result r = Decode(c.block, c.capacity);
        EXPECT_EQ(r.gained, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.data, c.expected) << c.name;
        }
    }
}

TEST(SparseDecode, NeverWritesPastTheContentLength)
{
    // The block claims 3 bytes but its runs announce far more.
    Bytes block = {0, 0, 0, 3, 0x7F, 0x7F, 0xFF, 1, 2};
    Bytes out(64, 0xCC);
    // The capacity is far above the claimed 3 bytes, so only the content length can stop the first
    // run of 130 zeros.
    uint32_t length = 64;
    ASSERT_TRUE(System_KComp::DecompressSparse(out.data(), &length, block.data(), 9));
    EXPECT_EQ(length, 3u);
    for (size_t i = 3; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xCC) << i;
}

TEST(SparseEncode, ExactBlocks)
{
    struct Case {
        const char* name;
        Bytes source;
        Bytes expected;
    };
    const Bytes abcd = {'A', 'B', 'C', 'D'};
    const Bytes l129 = Literal(129);
    const Bytes l130 = Literal(130);
    // Zero runs hold 3 to 130 bytes, so 132 cannot be split as 130 + 2; it becomes 3 + 129 (0x00,
    // 0x7E), while 134 splits as 130 + 4. 1000 zeros are seven runs of 130 plus one of 90 (0x57).
    // Short tails may carry a full-length control, 0x7F or 0xFF, and rely on the decoder cutting
    // it to the content length.
    const Case cases[] = {
        {"literal and zero run", {'A', 'B', 'C', 'D', 0, 0, 0, 0},
         {0, 0, 0, 8, 0x83, 'A', 'B', 'C', 'D', 0x01}},
        {"1000 zeros", Bytes(1000, 0),
         Concat({Header(1000), Bytes(7, 0x7F), {0x57}})},
        {"literal part of 129", l129,
         Concat({Header(129), {0x80}, Bytes(l129.begin(), l129.begin() + 1), {0xFF},
                 Bytes(l129.begin() + 1, l129.end())})},
        {"literal part of 130", l130,
         Concat({Header(130), {0xFF}, Bytes(l130.begin(), l130.begin() + 128), {0x81},
                 Bytes(l130.begin() + 128, l130.end())})},
        {"zero run of 132", Concat({abcd, Bytes(132, 0), abcd}),
         Concat({Header(140), {0x83}, abcd, {0x00, 0x7E}, {0x83}, abcd})},
        {"zero run of 134", Concat({abcd, Bytes(134, 0), abcd}),
         Concat({Header(142), {0x83}, abcd, {0x7F, 0x01}, {0x83}, abcd})},
        {"zero run of 133", Concat({abcd, Bytes(133, 0), abcd}),
         Concat({Header(141), {0x83}, abcd, {0x00, 0x7F}, {0x83}, abcd})},
        {"short zero runs stay literal", {1, 0, 0, 2, 0, 3, 4, 5},
         {0, 0, 0, 8, 0x87, 1, 0, 0, 2, 0, 3, 4, 5}},
        {"one trailing zero", {'A', 'B', 'C', 'D', 'E', 0},
         {0, 0, 0, 6, 0x84, 'A', 'B', 'C', 'D', 'E', 0x7F}},
        {"two trailing zeros", {'A', 'B', 'C', 'D', 0, 0},
         {0, 0, 0, 6, 0x83, 'A', 'B', 'C', 'D', 0x7F}},
        {"tail of three literal bytes", {0, 0, 0, 0, 'x', 0, 'y'},
         {0, 0, 0, 7, 0x01, 0xFF, 'x', 0, 'y'}},
        {"source shorter than 4", {'a', 'b'}, {0, 0, 0, 2, 0xFF, 'a', 'b'}},
        {"three zeros only", {0, 0, 0}, {0, 0, 0, 3, 0x7F}},
        {"empty source", {}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Result r = Encode(c.source, 4096);
        ASSERT_TRUE(r.gained) << c.name;
        EXPECT_EQ(r.data, c.expected) << c.name;
        Result back = Decode(r.data, static_cast<uint32_t>(c.source.size()));
        // The empty source encodes to the bare four-byte header, which the decoder refuses as
        // shorter than 5 bytes, so it has no round trip.
        if (r.data.size() >= 5) {
            ASSERT_TRUE(back.gained) << c.name;
            EXPECT_EQ(back.data, c.source) << c.name;
        }
    }
}

TEST(SparseEncode, StopsWhenAnEmissionWouldReachTheCapacity)
{
    const Bytes source = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
    // The dispatch gives the input length minus one: 7 bytes. The block needs
    // 10, so the stage reports no gain.
    EXPECT_FALSE(Encode(source, 7).gained);
    EXPECT_FALSE(Encode(source, 10).gained); // one byte must stay unused
    // The block takes 4 header bytes, a control with 4 literals and one zero-run control: 10 in
    // all, which leaves one byte unused here.
    EXPECT_TRUE(Encode(source, 11).gained);
    EXPECT_FALSE(Encode(source, 4).gained);
    // Nothing is written at or beyond the capacity, whatever stops it.
    for (uint32_t capacity = 0; capacity < 12; ++capacity) {
        Bytes out(32, 0xEE);
        uint32_t length = capacity, extra = 0;
        System_KComp::CompressSparse(out.data(), &length, source.data(), 8, &extra, 0);
        for (size_t i = capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "capacity " << capacity;
    }
}

TEST(SparseEncode, RoundTripsMixedData)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        Bytes data(rng() % 3000);
        // The inner loop advances i, and a run is at least 1 long, so this ends. Nonzero runs get
        // scattered zeros too, which mixes short zero runs into literals.
        for (size_t i = 0; i < data.size();) {
            size_t run = 1 + rng() % 300;
            bool zeros = rng() % 2;
            for (size_t k = 0; k < run && i < data.size(); ++k, ++i)
                data[i] = zeros ? 0 : static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        }
        // The 64 spare bytes cover the overhead of plain literals: 2999 of them need 4 header
        // bytes and 24 controls.
        Result block = Encode(data, static_cast<uint32_t>(data.size()) + 64);
        if (!block.gained)
            continue; // incompressible at this room
        Result back = Decode(block.data, static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(back.gained) << "round " << round;
        ASSERT_EQ(back.data, data) << "round " << round;
    }
}

} // namespace
