#include "Packages/Kivra/Compression.h"

#include "Packages/Kivra/Codecs.h"
#include "Packages/Kivra/SparseCodec.h"
#include "System/ErrorState.h"

#include "DclTestEncoder.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Text with long zero stretches: something every method shrinks.
Bytes Mixed(size_t n, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    Bytes b;
    const char* text = "compression dispatch sample ";
    while (b.size() < n) {
        if (rng() % 3 == 0)
            b.insert(b.end(), 20 + rng() % 200, 0);
        else
            b.insert(b.end(), text, text + std::strlen(text));
    }
    b.resize(n);
    return b;
}

struct Compressed {
    bool ok = false;
    uint8_t needsChecksum = 0xAA;
    Bytes block;
};

Compressed Compress(const Bytes& source, std::vector<CompressionStep> steps, uint32_t capacity = 0)
{
    Compressed c;
    if (capacity == 0)
        capacity = static_cast<uint32_t>(source.size());
    c.block.assign(capacity, 0xEE);
    uint32_t length = capacity;
    c.ok = System_KComp::Compress(c.block.data(), &length, &c.needsChecksum, source.data(),
                                  static_cast<uint32_t>(source.size()),
                                  static_cast<uint32_t>(steps.size()), steps.data());
    c.block.resize(c.ok ? length : 0);
    return c;
}

bool Decompress(const Bytes& block, uint32_t capacity, Bytes& out)
{
    out.assign(capacity, 0xCC);
    uint32_t length = capacity;
    if (!System_KComp::Decompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size())))
        return false;
    out.resize(length);
    return true;
}

// The newest text record of this thread.
const Tarvolin::ErrorState::TextRecord* LastText()
{
    return Tarvolin::ErrorState::GetTexts();
}

TEST(Decompress, StoredAndRefusedBlocks)
{
    Bytes block = Random(100, 1);
    for (uint8_t first : {0x00, 0x02, 0x31, 0xFF}) {
        block[0] = first;
        Bytes out;
        ASSERT_TRUE(Decompress(block, 100, out)) << int(first);
        EXPECT_EQ(out, block);
    }
    Bytes out;
    EXPECT_FALSE(Decompress(block, 99, out));
    EXPECT_FALSE(Decompress(Bytes{}, 10, out));
}

TEST(Decompress, UnknownMethodByteIsRecorded)
{
    for (uint8_t method : {0x00, 0x01, 0x31, 0x04, 0x40}) {
        Bytes block = {method, 1, 2, 3};
        Bytes out;
        EXPECT_FALSE(Decompress(block, 64, out)) << int(method);
        const auto* record = LastText();
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->text, "System_KComp::Decompress - Unrecognized Compression Type");
        EXPECT_EQ(record->code, method);
        EXPECT_EQ(record->category, 4u);
    }
}

TEST(Decompress, SparseThenZlibBlockInflatesFirst)
{
    const Bytes data = Mixed(3000);
    // Build 0x22 by hand: sparse stage, then plain zlib over its output.
    Bytes sparse(data.size());
    uint32_t sparseLength = static_cast<uint32_t>(sparse.size()), extra = 0;
    System_KComp::CompressSparse(sparse.data(), &sparseLength, data.data(),
                                 static_cast<uint32_t>(data.size()), &extra, 0);
    ASSERT_LT(sparseLength, data.size());
    uLongf zLength = compressBound(sparseLength);
    Bytes z(zLength);
    ASSERT_EQ(compress2(z.data(), &zLength, sparse.data(), sparseLength, 9), Z_OK);
    Bytes block = {k_compressionSparseZlib};
    block.insert(block.end(), z.begin(), z.begin() + zLength);
    Bytes out;
    ASSERT_TRUE(Decompress(block, static_cast<uint32_t>(data.size()), out));
    EXPECT_EQ(out, data);
}

TEST(Decompress, ImplodedBlock)
{
    const Bytes data = Mixed(2000, 4);
    Bytes block = {k_compressionImplode};
    Bytes stream = DclTest::Implode(data, 1, 5);
    block.insert(block.end(), stream.begin(), stream.end());
    ASSERT_LT(block.size(), data.size());
    Bytes out;
    ASSERT_TRUE(Decompress(block, static_cast<uint32_t>(data.size()), out));
    EXPECT_EQ(out, data);
}

TEST(Compress, ExampleLists)
{
    const Bytes zeros(1000, 0);
    Compressed z = Compress(zeros, {{k_compressionZlib, 0}});
    ASSERT_TRUE(z.ok);
    EXPECT_EQ(z.block[0], k_compressionZlib);
    EXPECT_EQ(z.needsChecksum, 0);
    Compressed s = Compress(zeros, {{k_compressionSparse, 0}});
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.block[0], k_compressionSparse);
    EXPECT_EQ(s.block.size(), 13u);
    EXPECT_EQ(s.needsChecksum, 1);

    struct StoredCase {
        const char* name;
        Bytes source;
        std::vector<CompressionStep> steps;
    };
    const StoredCase stored[] = {
        {"two bytes", {0, 0}, {{k_compressionZlib, 0}, {k_compressionSparse, 0}, {k_compressionLzma, 0}}},
        {"one byte", {7}, {{k_compressionSparseZlib, 0}}},
        {"implode only", Mixed(4096), {{k_compressionImplode, 0}}},
        {"no steps", Mixed(300), {}},
        {"noise", Random(4096, 8), {{k_compressionZlib, 0}, {k_compressionBzip2, 0}, {k_compressionLzma, 0}}},
        {"sparse example at the dispatch's room", {'A', 'B', 'C', 'D', 0, 0, 0, 0}, {{k_compressionSparse, 0}}},
    };
    for (const StoredCase& c : stored) {
        Compressed r = Compress(c.source, c.steps);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.block, c.source) << c.name;
        EXPECT_EQ(r.needsChecksum, 1) << c.name;
    }
}

TEST(Compress, NeedsChecksumFollowsTheWinningMethod)
{
    const Bytes data = Mixed(4096);
    struct Case {
        uint8_t method;
        uint8_t needsChecksum;
    };
    for (Case c : {Case{k_compressionZlib, 0}, {k_compressionBzip2, 0}, {k_compressionLzma, 0},
                   {k_compressionSparse, 1}, {k_compressionSparseZlib, 1}, {k_compressionSparseBzip2, 1}}) {
        Compressed r = Compress(data, {{c.method, 0}});
        ASSERT_TRUE(r.ok) << int(c.method);
        ASSERT_LT(r.block.size(), data.size()) << int(c.method);
        EXPECT_EQ(r.block[0], c.method);
        EXPECT_EQ(r.needsChecksum, c.needsChecksum) << int(c.method);
    }
}

TEST(Compress, KeepsTheSmallestCandidateLaterOnTies)
{
    for (size_t size : {600u, 4096u, 20000u}) {
        const Bytes data = Mixed(size, static_cast<uint32_t>(size));
        const size_t lzma = Compress(data, {{k_compressionLzma, 0}}).block.size();
        const size_t zlib = Compress(data, {{k_compressionZlib, 0}}).block.size();
        Compressed both = Compress(data, {{k_compressionLzma, 0}, {k_compressionZlib, 0}});
        ASSERT_TRUE(both.ok);
        EXPECT_EQ(both.block[0], lzma < zlib ? k_compressionLzma : k_compressionZlib) << size;
        EXPECT_EQ(both.block.size(), std::min(lzma, zlib));

        // Every method at once: the result is the shortest single result.
        std::vector<CompressionStep> all = {{k_compressionSparse, 0}, {k_compressionZlib, 1},
                                            {k_compressionBzip2, 0}, {k_compressionLzma, 0},
                                            {k_compressionSparseZlib, 0}, {k_compressionSparseBzip2, 0}};
        size_t shortest = data.size();
        for (CompressionStep step : all)
            shortest = std::min(shortest, Compress(data, {step}).block.size());
        Compressed best = Compress(data, all);
        ASSERT_TRUE(best.ok);
        EXPECT_EQ(best.block.size(), shortest) << size;
        Bytes out;
        ASSERT_TRUE(Decompress(best.block, static_cast<uint32_t>(size), out));
        EXPECT_EQ(out, data);
    }
    // Equal lengths: the later step's candidate is the one kept.
    const Bytes data = Mixed(4096, 3);
    Compressed a = Compress(data, {{k_compressionZlib, 2}, {k_compressionZlib, 2}});
    Compressed b = Compress(data, {{k_compressionZlib, 2}});
    EXPECT_EQ(a.block, b.block);
}

// Two different candidates of the same length: levels 9 and 1 shrink this
// short text equally, and the level field of the zlib header (bits 6-7 of
// its second byte, behind the method byte) tells which one was kept.
TEST(Compress, EqualLengthsKeepTheLaterCandidate)
{
    Bytes text(100);
    const char* sample = "tie breaking sample text ";
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(sample[i % std::strlen(sample)]);
    const CompressionStep level9 = {k_compressionZlib, 1}, level1 = {k_compressionZlib, 2};
    Compressed alone9 = Compress(text, {level9});
    Compressed alone1 = Compress(text, {level1});
    ASSERT_LT(alone9.block.size(), text.size());
    ASSERT_EQ(alone9.block.size(), alone1.block.size()) << "the sample no longer ties";
    ASSERT_NE(alone9.block, alone1.block);

    struct Case {
        CompressionStep first, second;
        Bytes expected;
    };
    for (const Case& c : {Case{level9, level1, alone1.block}, Case{level1, level9, alone9.block}}) {
        Compressed both = Compress(text, {c.first, c.second});
        ASSERT_TRUE(both.ok);
        EXPECT_EQ(both.block, c.expected) << "second step parameter " << int(c.second.parameter);
    }
}

TEST(Compress, UnknownMethodFailsWhenReached)
{
    const Bytes data = Mixed(2000);
    for (std::vector<CompressionStep> steps :
         {std::vector<CompressionStep>{{0x05, 0}},
          std::vector<CompressionStep>{{k_compressionZlib, 0}, {0x31, 0}, {k_compressionLzma, 0}}}) {
        Bytes out(data.size(), 0xEE);
        uint32_t length = 12345;
        uint8_t needsChecksum = 7;
        EXPECT_FALSE(System_KComp::Compress(out.data(), &length, &needsChecksum, data.data(),
                                            static_cast<uint32_t>(data.size()),
                                            static_cast<uint32_t>(steps.size()), steps.data()));
        EXPECT_EQ(length, 12345u);
        const auto* record = LastText();
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->text, "System_KComp::Compress - Unrecognized Compression Type");
        EXPECT_EQ(record->code, steps.size() == 1 ? 0x05u : 0x31u);
        EXPECT_EQ(record->category, 4u);
    }
}

// Every method over every kind of data and size (also beyond the inline
// scratch space), expanded again through the dispatch.
TEST(Dispatch, RoundTripsEveryMethod)
{
    const std::vector<CompressionStep> methods = {
        {k_compressionZlib, 0}, {k_compressionZlib, 1}, {k_compressionZlib, 2}, {k_compressionBzip2, 0},
        {k_compressionLzma, 0}, {k_compressionSparse, 0}, {k_compressionSparseZlib, 0},
        {k_compressionSparseBzip2, 0}};
    struct Data {
        const char* name;
        Bytes bytes;
    };
    const Data inputs[] = {
        {"zeros", Bytes(5000, 0)}, {"mixed", Mixed(4096)}, {"mixed large", Mixed(40000, 2)},
        {"noise", Random(3000, 4)}, {"tiny", {1, 0, 0, 0, 0, 0, 0, 2}}, {"three", {0, 0, 0}},
    };
    for (const Data& d : inputs) {
        for (CompressionStep step : methods) {
            Compressed c = Compress(d.bytes, {step});
            ASSERT_TRUE(c.ok) << d.name << " " << int(step.method);
            ASSERT_LE(c.block.size(), d.bytes.size());
            if (c.block.size() < d.bytes.size()) {
                EXPECT_EQ(c.block[0], step.method);
            }
            Bytes out;
            ASSERT_TRUE(Decompress(c.block, static_cast<uint32_t>(d.bytes.size()), out))
                << d.name << " " << int(step.method);
            EXPECT_EQ(out, d.bytes) << d.name << " " << int(step.method);
        }
    }
}

// Source and destination may be the same buffer or overlap, both ways.
TEST(Dispatch, InPlaceAndOverlappingBuffers)
{
    const Bytes data = Mixed(20000, 9);
    const uint32_t n = static_cast<uint32_t>(data.size());
    const std::vector<std::vector<CompressionStep>> lists = {
        {{k_compressionZlib, 0}},
        {{k_compressionSparseZlib, 0}},
        {{k_compressionSparse, 0}, {k_compressionLzma, 0}, {k_compressionZlib, 0}, {k_compressionSparseBzip2, 0}},
    };
    for (size_t l = 0; l < lists.size(); ++l) {
        const auto& steps = lists[l];
        Compressed reference = Compress(data, steps);
        ASSERT_TRUE(reference.ok);
        for (int shift : {0, 16, -16}) {
            // Compress: the source sits at offset 64, the destination at 64 + shift.
            Bytes buffer(n + 128, 0);
            std::memcpy(buffer.data() + 64, data.data(), n);
            uint32_t length = n;
            uint8_t needsChecksum = 0;
            ASSERT_TRUE(System_KComp::Compress(buffer.data() + 64 + shift, &length, &needsChecksum,
                                               buffer.data() + 64, n, static_cast<uint32_t>(steps.size()),
                                               steps.data()))
                << l << " " << shift;
            Bytes block(buffer.begin() + 64 + shift, buffer.begin() + 64 + shift + length);
            EXPECT_EQ(block, reference.block) << l << " " << shift;

            // Decompress: the block at offset 64, the destination at 64 + shift.
            Bytes room(n + 128, 0);
            std::memcpy(room.data() + 64, block.data(), block.size());
            uint32_t capacity = n;
            ASSERT_TRUE(System_KComp::Decompress(room.data() + 64 + shift, &capacity, room.data() + 64,
                                                 static_cast<uint32_t>(block.size())))
                << l << " " << shift;
            ASSERT_EQ(capacity, n);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), room.begin() + 64 + shift)) << l << " " << shift;
        }
    }
}

// Whatever a block claims, nothing is written past the capacity.
TEST(Dispatch, NeverWritesPastTheCapacity)
{
    const Bytes data = Mixed(6000, 5);
    for (CompressionStep step : {CompressionStep{k_compressionZlib, 0}, {k_compressionBzip2, 0},
                                 {k_compressionLzma, 0}, {k_compressionSparse, 0},
                                 {k_compressionSparseZlib, 0}, {k_compressionSparseBzip2, 0}}) {
        Compressed c = Compress(data, {step});
        ASSERT_TRUE(c.ok);
        for (uint32_t capacity : {static_cast<uint32_t>(c.block.size()) + 1, 3000u, 5999u}) {
            if (capacity < c.block.size())
                continue;
            Bytes out(capacity + 256, 0xEE);
            uint32_t length = capacity;
            bool ok = System_KComp::Decompress(out.data(), &length, c.block.data(),
                                               static_cast<uint32_t>(c.block.size()));
            if (ok) {
                EXPECT_LE(length, capacity);
            }
            for (size_t i = capacity; i < out.size(); ++i)
                ASSERT_EQ(out[i], 0xEE) << int(step.method) << " capacity " << capacity;
        }
    }
    // Compress into a room smaller than the source: fails when the result
    // does not fit, writing nothing past the room.
    const Bytes noise = Random(500, 6);
    Bytes out(600, 0xEE);
    uint32_t length = 400;
    uint8_t needsChecksum = 0;
    CompressionStep zlib = {k_compressionZlib, 0};
    EXPECT_FALSE(System_KComp::Compress(out.data(), &length, &needsChecksum, noise.data(), 500, 1, &zlib));
    for (size_t i = 400; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE);
    // The same in place: the stored source is already in the buffer, but a
    // length beyond the capacity is not handed back as a result.
    Bytes inPlace = noise;
    for (uint32_t steps : {0u, 1u}) {
        length = 400;
        EXPECT_FALSE(System_KComp::Compress(inPlace.data(), &length, &needsChecksum, inPlace.data(), 500, steps,
                                            &zlib))
            << steps << " steps";
        EXPECT_EQ(length, 400u) << steps << " steps";
    }
}

// The sector checksum block's use: sparse-only compression of a block of
// 32-bit values, expanded in place to an exact length.
TEST(Dispatch, ChecksumBlockInPlace)
{
    Bytes sums(40 * 4, 0);
    sums[5] = 0x12;
    sums[6] = 0x34;
    sums[100] = 0xFF;
    CompressionStep sparse = {k_compressionSparse, 0};
    Compressed c = Compress(sums, {sparse});
    ASSERT_TRUE(c.ok);
    ASSERT_LT(c.block.size(), sums.size());
    EXPECT_EQ(c.needsChecksum, 1);
    Bytes buffer(sums.size(), 0x77);
    std::memcpy(buffer.data(), c.block.data(), c.block.size());
    uint32_t length = static_cast<uint32_t>(sums.size());
    ASSERT_TRUE(System_KComp::Decompress(buffer.data(), &length, buffer.data(),
                                         static_cast<uint32_t>(c.block.size())));
    EXPECT_EQ(length, sums.size());
    EXPECT_EQ(buffer, sums);
}

} // namespace
