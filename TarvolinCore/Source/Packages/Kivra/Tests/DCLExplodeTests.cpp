#include "Packages/Kivra/DCLExplode.h"

#include "DclTestEncoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Expands through the dispatch's stage; on failure ok is false and data empty.
struct Expanded {
    bool ok = false;
    Bytes data;
};

Expanded Explode(const Bytes& stream, uint32_t capacity)
{
    Expanded e;
    e.data.assign(capacity, 0xCC);
    uint32_t length = capacity;
    e.ok = System_KComp::DecompressImplode(e.data.data(), &length, stream.data(),
                                           static_cast<uint32_t>(stream.size()));
    e.data.resize(e.ok ? length : 0);
    return e;
}

// Input callback context that hands out a buffer in pieces and counts the
// requests made after it reported the end.
struct PiecewiseInput {
    const Bytes* data;
    size_t piece;
    size_t position = 0;
    int requestsAfterEnd = 0;
    bool ended = false;
};

uint32_t ReadPiece(void* context, const uint8_t** buffer)
{
    auto* in = static_cast<PiecewiseInput*>(context);
    if (in->ended)
        ++in->requestsAfterEnd;
    size_t n = std::min(in->piece, in->data->size() - in->position);
    if (n == 0) {
        in->ended = true;
        return 0;
    }
    *buffer = in->data->data() + in->position;
    in->position += n;
    return static_cast<uint32_t>(n);
}

struct CollectingOutput {
    Bytes data;
    std::vector<uint32_t> calls;
    uint32_t stopAfterCalls = 0; // 0: never stop
};

uint32_t Collect(void* context, const uint8_t* data, uint32_t length)
{
    auto* out = static_cast<CollectingOutput*>(context);
    out->data.insert(out->data.end(), data, data + length);
    out->calls.push_back(length);
    return (out->stopAfterCalls != 0 && out->calls.size() >= out->stopAfterCalls) ? 1 : 0;
}

Bytes TextBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(DclExplode, PublishedExampleDecodes)
{
    const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    Expanded e = Explode(stream, 64);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.data, TextBytes("AIAIAIAIAIAIA"));
}

TEST(DclExplode, HeaderAndDistanceErrors)
{
    struct Case {
        const char* name;
        Bytes stream;
        int expected;
    };
    DclTest::Encoder badDistance(0, 4);
    badDistance.Literal('a');
    badDistance.Literal('b');
    badDistance.Copy(3, 5); // third item reaches 5 back with 2 bytes decoded
    DclTest::Encoder goodDistance(0, 4);
    goodDistance.Literal('a');
    goodDistance.Literal('b');
    goodDistance.Copy(3, 2);
    const Case cases[] = {
        {"literal mode 2", {2, 4, 0xFF, 0xFF}, k_dclResultBadLiteralMode},
        {"dictionary bits 7", {0, 7, 0xFF, 0xFF}, k_dclResultBadDictionary},
        {"dictionary bits 3", {1, 3, 0xFF, 0xFF}, k_dclResultBadDictionary},
        {"distance 5 as third item", badDistance.Finish(), k_dclResultBadDistance},
        {"distance 2 as third item", goodDistance.Finish(), k_dclResultOk},
        {"empty input", {}, k_dclResultInputEnded},
        {"header only", {0, 6}, k_dclResultInputEnded},
    };
    for (const Case& c : cases) {
        PiecewiseInput in{&c.stream, 1000};
        CollectingOutput out;
        EXPECT_EQ(DclExplode(ReadPiece, &in, Collect, &out), c.expected) << c.name;
    }
}

TEST(DclExplode, SingleLiteralInBothModes)
{
    for (uint8_t mode : {0, 1}) {
        DclTest::Encoder enc(mode, 6);
        enc.Literal(0xA7);
        Expanded e = Explode(enc.Finish(), 16);
        ASSERT_TRUE(e.ok) << int(mode);
        EXPECT_EQ(e.data, Bytes{0xA7}) << int(mode);
    }
    // Mode 0: the literal is simply the next 8 bits after the 0 flag bit.
    DclTest::Encoder enc(0, 4);
    enc.Literal('Z');
    Bytes stream = enc.Finish();
    EXPECT_EQ(stream[2] & 1, 0);
    EXPECT_EQ(((stream[2] >> 1) | (stream[3] << 7)) & 0xFF, 'Z');
}

// Streams from the test encoder, in both literal modes and every dictionary
// size, over data with short and long matches, far and near.
TEST(DclExplode, EncoderStreamsRoundTrip)
{
    std::mt19937 rng(1234);
    Bytes data;
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "\x01\x02\x03", "zz"};
    while (data.size() < 9000) {
        if (rng() % 7 == 0) {
            for (int i = 0; i < 20; ++i)
                data.push_back(static_cast<uint8_t>(rng()));
        } else {
            const std::string& w = words[rng() % 6];
            data.insert(data.end(), w.begin(), w.end());
        }
    }
    data.insert(data.end(), 600, 'x'); // copies up to 518 bytes long
    for (uint8_t mode : {0, 1}) {
        for (uint8_t bits : {4, 5, 6}) {
            Bytes stream = DclTest::Implode(data, mode, bits);
            Expanded e = Explode(stream, static_cast<uint32_t>(data.size()));
            ASSERT_TRUE(e.ok) << "mode " << int(mode) << " bits " << int(bits);
            EXPECT_EQ(e.data, data) << "mode " << int(mode) << " bits " << int(bits);
        }
    }
}

TEST(DclExplode, EveryLiteralAndEveryLengthCode)
{
    DclTest::Encoder enc(1, 6);
    Bytes expected;
    for (int b = 0; b < 256; ++b) {
        enc.Literal(static_cast<uint8_t>(b));
        expected.push_back(static_cast<uint8_t>(b));
    }
    // Every copy length from 2 to 518, at distances that use the whole range
    // of the distance code for this dictionary size.
    uint32_t distance = 1;
    for (uint32_t length = 2; length <= 518; ++length) {
        uint32_t limit = length == 2 ? 256 : 4096;
        uint32_t d = std::min<uint32_t>(1 + (distance * 37) % limit, static_cast<uint32_t>(expected.size()));
        ++distance;
        enc.Copy(length, d);
        for (uint32_t i = 0; i < length; ++i)
            expected.push_back(expected[expected.size() - d]);
    }
    Bytes stream = enc.Finish();
    Expanded e = Explode(stream, static_cast<uint32_t>(expected.size()));
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.data, expected);
}

// Output goes out in 4096-byte windows; a copy reaching back across a flush
// still finds its bytes, and the callbacks see every byte once.
TEST(DclExplode, WindowFlushesAndBackReferencesAcrossThem)
{
    DclTest::Encoder enc(0, 6);
    Bytes expected;
    for (int i = 0; i < 4000; ++i) {
        uint8_t b = static_cast<uint8_t>(i * 7 + (i >> 8));
        enc.Literal(b);
        expected.push_back(b);
    }
    for (int k = 0; k < 5; ++k) {
        enc.Copy(500, 4000); // reaches across the window's end
        for (int i = 0; i < 500; ++i)
            expected.push_back(expected[expected.size() - 4000]);
    }
    Bytes stream = enc.Finish();
    PiecewiseInput in{&stream, 3}; // the input arrives in small pieces
    CollectingOutput out;
    ASSERT_EQ(DclExplode(ReadPiece, &in, Collect, &out), k_dclResultOk);
    EXPECT_EQ(out.data, expected);
    ASSERT_EQ(out.calls.size(), 2u);
    EXPECT_EQ(out.calls[0], 4096u);
    EXPECT_EQ(in.requestsAfterEnd, 0);
}

TEST(DclExplode, OutputCallbackStops)
{
    DclTest::Encoder enc(0, 6);
    for (int i = 0; i < 9000; ++i)
        enc.Literal(static_cast<uint8_t>(i));
    Bytes stream = enc.Finish();
    PiecewiseInput in{&stream, 1000};
    CollectingOutput out;
    out.stopAfterCalls = 1;
    EXPECT_EQ(DclExplode(ReadPiece, &in, Collect, &out), k_dclResultOutputStopped);
    EXPECT_EQ(out.calls.size(), 1u);
}

// A stream without its end code: decoding stops when the input ends,
// hands over what it has, reports 2, and never asks the callback again.
TEST(DclExplode, TruncatedStreamEndsCleanly)
{
    DclTest::Encoder enc(1, 5);
    for (int i = 0; i < 300; ++i)
        enc.Literal(static_cast<uint8_t>('a' + i % 26));
    Bytes stream = enc.Finish();
    stream.resize(stream.size() - 3); // cut off the end code
    PiecewiseInput in{&stream, 7};
    CollectingOutput out;
    EXPECT_EQ(DclExplode(ReadPiece, &in, Collect, &out), k_dclResultInputEnded);
    EXPECT_GT(out.data.size(), 250u);
    EXPECT_EQ(in.requestsAfterEnd, 0);

    // Through the stage: the source is handed out once, so a stream that runs
    // past its end fails instead of decoding the source over again.
    EXPECT_FALSE(Explode(stream, 100000).ok);
}

TEST(DclExplode, StageNeverPassesTheCapacity)
{
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    Bytes stream = DclTest::Implode(data, 0, 6);
    for (uint32_t capacity : {0u, 1u, 4095u, 4096u, 4999u}) {
        Bytes out(capacity + 64, 0xEE);
        uint32_t length = capacity;
        EXPECT_FALSE(System_KComp::DecompressImplode(out.data(), &length, stream.data(),
                                                     static_cast<uint32_t>(stream.size())))
            << capacity;
        for (size_t i = capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "capacity " << capacity << " byte " << i;
    }
    Expanded exact = Explode(stream, 5000);
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(exact.data, data);
}

TEST(DclImplodeStage, NeverGains)
{
    Bytes data(1000, 0);
    Bytes out(1000);
    uint32_t length = 999, extra = 77;
    System_KComp::CompressImplode(out.data(), &length, data.data(), 1000, &extra, 0);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(extra, 0u);
}

} // namespace
