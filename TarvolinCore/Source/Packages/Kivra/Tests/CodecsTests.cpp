#include "Packages/Kivra/Codecs.h"

#include "ExternalTool.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using CompressStage = void (*)(uint8_t*, uint32_t*, const uint8_t*, uint32_t, uint32_t*, uint8_t);
using ExpandStage = bool (*)(uint8_t*, uint32_t*, const uint8_t*, uint32_t);

// Sector-like content: text with repeats and a little noise.
Bytes SampleData(size_t size, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    const std::string words[] = {"archive ", "sector ", "member ", "table ", "0123456789", "\n"};
    Bytes data;
    while (data.size() < size) {
        const std::string& w = words[rng() % 6];
        data.insert(data.end(), w.begin(), w.end());
        if (rng() % 5 == 0)
            data.push_back(static_cast<uint8_t>(rng()));
    }
    data.resize(size);
    return data;
}

// Runs a compression stage with a capacity of the source length minus one,
// as the dispatch does; empty when the stage reports no gain.
Bytes CompressWith(CompressStage stage, const Bytes& source, uint8_t parameter = 0)
{
    const uint32_t capacity = static_cast<uint32_t>(source.size()) - 1;
    Bytes out(capacity);
    uint32_t length = capacity, extra = 0;
    stage(out.data(), &length, source.data(), static_cast<uint32_t>(source.size()), &extra, parameter);
    if (length >= capacity)
        return {};
    out.resize(length);
    return out;
}

bool ExpandWith(ExpandStage stage, const Bytes& block, uint32_t capacity, Bytes& out)
{
    out.assign(capacity, 0xCC);
    uint32_t length = capacity;
    if (!stage(out.data(), &length, block.data(), static_cast<uint32_t>(block.size())))
        return false;
    out.resize(length);
    return true;
}

// The outside tools are part of the project's dependencies
// (scripts/install-deps.sh): a missing one fails the check, it is not skipped.
#define REQUIRE_TOOL(var, name)                                  \
    const std::string var = ToolTest::FindProgram(name);         \
    ASSERT_FALSE(var.empty()) << name << " is not installed (scripts/install-deps.sh)";

// ---------------------------------------------------------------------------
// Codec arena

TEST(CodecArena, BumpsInsideTheBlockAndOverflowsToTheCoreAllocator)
{
    CodecArena* arena = CodecArena::ResetForCurrentThread();
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(arena, CodecArena::GetForCurrentThread());
    const uint32_t room = arena->RoomLeft();
    EXPECT_EQ(room, CodecArena::k_blockSize);

    void* a = CodecArena::Allocate(arena, 3, 5); // 15 bytes, rounded up
    void* b = CodecArena::Allocate(arena, 1, 1);
    EXPECT_TRUE(arena->Contains(a));
    EXPECT_TRUE(arena->Contains(b));
    EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % CodecArena::k_alignment, 0u);

    // A request as large as the room left goes to the core allocator.
    void* big = CodecArena::Allocate(arena, 1, arena->RoomLeft());
    EXPECT_FALSE(arena->Contains(big));
    static_cast<uint8_t*>(big)[0] = 1; // usable
    CodecArena::Free(arena, big);       // given back (the sanitizer checks the pairing)
    CodecArena::Free(arena, a);         // inside the block: ignored
    CodecArena::Free(arena, nullptr);

    arena->Reset();
    EXPECT_EQ(arena->RoomLeft(), room);
    EXPECT_EQ(CodecArena::Allocate(arena, 1, 1), a);

    // Without an arena everything comes from the core allocator.
    void* loose = CodecArena::Allocate(nullptr, 4, 4);
    CodecArena::Free(nullptr, loose);
}

TEST(CodecArena, ZlibAndLzmaStagesWorkInTheArena)
{
    const Bytes data = SampleData(4096);
    struct Case {
        const char* name;
        CompressStage compress;
        ExpandStage expand;
    };
    for (Case c : {Case{"zlib", System_KComp::CompressZlib, System_KComp::DecompressZlib},
                   Case{"lzma", System_KComp::CompressLzma, System_KComp::DecompressLzma}}) {
        CodecArena* arena = CodecArena::ResetForCurrentThread();
        Bytes block = CompressWith(c.compress, data);
        ASSERT_FALSE(block.empty()) << c.name;
        EXPECT_LT(arena->RoomLeft(), CodecArena::k_blockSize) << c.name;
        arena->Reset();
        Bytes back;
        ASSERT_TRUE(ExpandWith(c.expand, block, 4096, back)) << c.name;
        EXPECT_EQ(back, data) << c.name;
        EXPECT_LT(arena->RoomLeft(), CodecArena::k_blockSize) << c.name;
    }
}

TEST(CodecArena, EachThreadHasItsOwnAndStagesRunConcurrently)
{
    const Bytes data = SampleData(20000);
    std::atomic<int> failures{0};
    std::vector<CodecArena*> arenas(4, nullptr);
    std::latch allDone(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t]() {
            arenas[t] = CodecArena::GetForCurrentThread();
            for (int round = 0; round < 5; ++round) {
                CompressStage c = t % 2 ? System_KComp::CompressLzma : System_KComp::CompressZlib;
                ExpandStage e = t % 2 ? System_KComp::DecompressLzma : System_KComp::DecompressZlib;
                Bytes block = CompressWith(c, data);
                Bytes back;
                if (block.empty() || !ExpandWith(e, block, static_cast<uint32_t>(data.size()), back) ||
                    back != data)
                    ++failures;
            }
            allDone.arrive_and_wait(); // keep every arena alive until all are compared
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            EXPECT_NE(arenas[i], arenas[j]);
}

// ---------------------------------------------------------------------------
// zlib

TEST(ZlibStage, ParametersPickLevelAndWindow)
{
    struct WindowCase {
        uint32_t length;
        int bits;
    };
    for (WindowCase c : {WindowCase{0, 8}, {256, 8}, {257, 9}, {300, 9}, {512, 9}, {513, 10},
                         {2048, 11}, {4096, 12}, {8192, 13}, {16384, 14}, {16385, 15}, {1u << 20, 15}})
        EXPECT_EQ(System_KComp::ZlibWindowBits(c.length), c.bits) << c.length;
    EXPECT_EQ(System_KComp::ZlibLevel(1), 9);
    EXPECT_EQ(System_KComp::ZlibLevel(2), 1);
    EXPECT_EQ(System_KComp::ZlibLevel(0), Z_DEFAULT_COMPRESSION);
    EXPECT_EQ(System_KComp::ZlibLevel(7), Z_DEFAULT_COMPRESSION);

    // The window shows in the stream header: CINFO = window bits - 8.
    Bytes small = CompressWith(System_KComp::CompressZlib, SampleData(300));
    ASSERT_FALSE(small.empty());
    EXPECT_EQ(small[0] >> 4, 9 - 8);
    Bytes large = CompressWith(System_KComp::CompressZlib, SampleData(16385));
    ASSERT_FALSE(large.empty());
    EXPECT_EQ(large[0] >> 4, 15 - 8);
    // Level 1 and level 9 differ in the header's level field.
    Bytes fast = CompressWith(System_KComp::CompressZlib, SampleData(4096), 2);
    Bytes best = CompressWith(System_KComp::CompressZlib, SampleData(4096), 1);
    ASSERT_FALSE(fast.empty());
    ASSERT_FALSE(best.empty());
    EXPECT_EQ(fast[1] >> 6, 0);
    EXPECT_EQ(best[1] >> 6, 3);
}

TEST(ZlibStage, InteroperatesWithPythonBothWays)
{
    REQUIRE_TOOL(python, "python3");
    for (size_t size : {100u, 4096u, 70000u}) {
        const Bytes data = SampleData(size, static_cast<uint32_t>(size));
        Bytes ours = CompressWith(System_KComp::CompressZlib, data);
        ASSERT_FALSE(ours.empty()) << size;
        ToolTest::ToolResult decoded = ToolTest::RunTool(
            {python, "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"},
            ours);
        EXPECT_EQ(decoded.exitCode, 0) << size;
        EXPECT_EQ(decoded.output, data) << size;

        for (int level : {1, 6, 9}) {
            ToolTest::ToolResult theirs = ToolTest::RunTool(
                {python, "-c",
                 "import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), " +
                     std::to_string(level) + "))"},
                data);
            ASSERT_EQ(theirs.exitCode, 0);
            Bytes back;
            ASSERT_TRUE(ExpandWith(System_KComp::DecompressZlib, theirs.output,
                                   static_cast<uint32_t>(data.size()), back))
                << size << " level " << level;
            EXPECT_EQ(back, data);
        }
    }
}

TEST(ZlibStage, ExpansionFailures)
{
    const Bytes data = SampleData(5000);
    Bytes block = CompressWith(System_KComp::CompressZlib, data);
    ASSERT_FALSE(block.empty());
    Bytes out;
    // Data that ends before the stream end fails even though output came out.
    Bytes cut(block.begin(), block.end() - 6);
    EXPECT_FALSE(ExpandWith(System_KComp::DecompressZlib, cut, 5000, out));
    // A capacity below the content fails and writes nothing past it.
    Bytes small(4000 + 32, 0xEE);
    uint32_t length = 4000;
    EXPECT_FALSE(System_KComp::DecompressZlib(small.data(), &length, block.data(),
                                              static_cast<uint32_t>(block.size())));
    for (size_t i = 4000; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xEE);
    // A damaged check value fails.
    Bytes damaged = block;
    damaged.back() ^= 0x55;
    EXPECT_FALSE(ExpandWith(System_KComp::DecompressZlib, damaged, 5000, out));
    // No gain: the length stays at the capacity.
    Bytes noise(64);
    std::mt19937 rng(3);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(rng());
    Bytes dst(63);
    uint32_t capacity = 63, extra = 9;
    System_KComp::CompressZlib(dst.data(), &capacity, noise.data(), 64, &extra, 0);
    EXPECT_EQ(capacity, 63u);
    EXPECT_EQ(extra, 0u);
}

// ---------------------------------------------------------------------------
// bzip2

TEST(Bzip2Stage, InteroperatesWithTheBzip2CommandBothWays)
{
    REQUIRE_TOOL(bzip2, "bzip2");
    for (size_t size : {200u, 4096u, 100000u}) {
        const Bytes data = SampleData(size, static_cast<uint32_t>(size) + 1);
        Bytes ours = CompressWith(System_KComp::CompressBzip2, data);
        ASSERT_FALSE(ours.empty()) << size;
        EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 4), (Bytes{'B', 'Z', 'h', '9'}));
        ToolTest::ToolResult decoded = ToolTest::RunTool({bzip2, "-dc"}, ours);
        EXPECT_EQ(decoded.exitCode, 0) << size;
        EXPECT_EQ(decoded.output, data) << size;

        ToolTest::ToolResult theirs = ToolTest::RunTool({bzip2, "-c", "-1"}, data);
        ASSERT_EQ(theirs.exitCode, 0);
        Bytes back;
        ASSERT_TRUE(ExpandWith(System_KComp::DecompressBzip2, theirs.output,
                               static_cast<uint32_t>(data.size()), back))
            << size;
        EXPECT_EQ(back, data);
    }
}

TEST(Bzip2Stage, ExpansionFailures)
{
    const Bytes data = SampleData(5000);
    Bytes block = CompressWith(System_KComp::CompressBzip2, data);
    ASSERT_FALSE(block.empty());
    Bytes out;
    EXPECT_FALSE(ExpandWith(System_KComp::DecompressBzip2, Bytes(block.begin(), block.end() - 4), 5000, out));
    EXPECT_FALSE(ExpandWith(System_KComp::DecompressBzip2, block, 4999, out));
    Bytes noise(100);
    std::mt19937 rng(5);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(rng());
    Bytes dst(99);
    uint32_t capacity = 99, extra = 9;
    System_KComp::CompressBzip2(dst.data(), &capacity, noise.data(), 100, &extra, 0);
    EXPECT_EQ(capacity, 100u); // no gain: the source length
    EXPECT_EQ(extra, 0u);
}

// ---------------------------------------------------------------------------
// LZMA

uint32_t ReadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(LzmaGlue, HeaderFieldsAndDictionarySizes)
{
    struct Case {
        uint64_t length;
        uint32_t dictionary;
    };
    for (Case c : {Case{0, 1}, {1, 2}, {2, 4}, {4095, 4096}, {4096, 8192}, {65535, 65536},
                   {1u << 25, 1u << 26}, {1u << 26, 1u << 26}, {uint64_t(1) << 33, 1u << 26}})
        EXPECT_EQ(LzmaDictionarySize(c.length), c.dictionary) << c.length;

    for (uint32_t size : {1u, 4095u, 4096u}) {
        const Bytes data = SampleData(size);
        Bytes out(size + 64);
        uint32_t produced = 0;
        ASSERT_EQ(LzmaCompressBuffer(data.data(), size, out.data(), out.size(), &produced,
                                     CodecArena::AllocateForLzma, CodecArena::FreeForLzma, nullptr),
                  0)
            << size;
        ASSERT_GE(produced, k_lzmaHeaderSize);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0x5D); // lc 3, lp 0, pb 2
        EXPECT_EQ(ReadLe32(&out[2]), LzmaDictionarySize(size));
        EXPECT_EQ(ReadLe32(&out[6]), size);
        EXPECT_EQ(ReadLe32(&out[10]), 0u);
        out.resize(produced);
        Bytes back;
        ASSERT_TRUE(ExpandWith(System_KComp::DecompressLzma, out, size, back));
        EXPECT_EQ(back, data);
    }
}

TEST(LzmaGlue, OutputThatDoesNotFitReportsOne)
{
    const Bytes data = SampleData(4096);
    Bytes out(64, 0xEE);
    uint32_t produced = 0;
    EXPECT_EQ(LzmaCompressBuffer(data.data(), data.size(), out.data(), 40, &produced,
                                 CodecArena::AllocateForLzma, CodecArena::FreeForLzma, nullptr),
              1);
    for (size_t i = 40; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE);
    // Not even room for the header.
    EXPECT_EQ(LzmaCompressBuffer(data.data(), data.size(), out.data(), 13, &produced,
                                 CodecArena::AllocateForLzma, CodecArena::FreeForLzma, nullptr),
              1);
    // The stage turns that into no gain.
    Bytes dst(40);
    uint32_t capacity = 40;
    System_KComp::CompressLzma(dst.data(), &capacity, data.data(), 4096, nullptr, 0);
    EXPECT_EQ(capacity, 4096u);
}

TEST(LzmaGlue, MalformedBlocksFail)
{
    const Bytes data = SampleData(3000);
    Bytes block = CompressWith(System_KComp::CompressLzma, data);
    ASSERT_FALSE(block.empty());
    struct Case {
        const char* name;
        Bytes block;
    };
    Bytes filter1 = block;
    filter1[0] = 1;
    Bytes props225 = block;
    props225[1] = 225;
    Bytes unsupported = block;
    unsupported[1] = 8; // lc 8: more literal context than the coder takes
    const Case cases[] = {
        {"13 bytes", Bytes(block.begin(), block.begin() + 13)},
        {"filter byte 1", filter1},
        {"properties byte 225", props225},
        {"lc + lp above 4", unsupported},
        {"stream cut short", Bytes(block.begin(), block.begin() + block.size() / 2)},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_FALSE(ExpandWith(System_KComp::DecompressLzma, c.block, 3000, out)) << c.name;
    }
    // A smaller capacity stops the decoder there; it writes nothing beyond.
    Bytes small(1000 + 32, 0xEE);
    uint32_t length = 1000;
    EXPECT_TRUE(System_KComp::DecompressLzma(small.data(), &length, block.data(),
                                             static_cast<uint32_t>(block.size())));
    EXPECT_EQ(length, 1000u);
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + 1000, data.begin()));
    for (size_t i = 1000; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xEE);
}

TEST(LzmaGlue, InteroperatesWithXzBothWays)
{
    REQUIRE_TOOL(xz, "xz");
    for (size_t size : {300u, 4096u, 100000u}) {
        const Bytes data = SampleData(size, static_cast<uint32_t>(size) + 2);
        Bytes ours = CompressWith(System_KComp::CompressLzma, data);
        ASSERT_FALSE(ours.empty()) << size;
        // Without the filter byte a block is a ".lzma" file.
        ToolTest::ToolResult decoded =
            ToolTest::RunTool({xz, "--format=lzma", "-dc"}, Bytes(ours.begin() + 1, ours.end()));
        EXPECT_EQ(decoded.exitCode, 0) << size;
        EXPECT_EQ(decoded.output, data) << size;

        ToolTest::ToolResult theirs = ToolTest::RunTool({xz, "--format=lzma", "-c"}, data);
        ASSERT_EQ(theirs.exitCode, 0);
        Bytes block = {0};
        block.insert(block.end(), theirs.output.begin(), theirs.output.end());
        Bytes back;
        ASSERT_TRUE(ExpandWith(System_KComp::DecompressLzma, block, static_cast<uint32_t>(size), back)) << size;
        EXPECT_EQ(back, data);
        // xz ends its streams with an end marker: a larger capacity stops there.
        ASSERT_TRUE(ExpandWith(System_KComp::DecompressLzma, block, static_cast<uint32_t>(size) + 100, back))
            << size;
        EXPECT_EQ(back, data);
    }
}

TEST(LzmaGlue, MemoryStreams)
{
    const uint8_t source[5] = {1, 2, 3, 4, 5};
    CInStreamMemory* in = CInStreamMemory::Create(source, 5);
    uint8_t buffer[8] = {};
    uint32_t processed = 99;
    EXPECT_EQ(in->Read(buffer, 3, &processed), k_lzmaStreamOk);
    EXPECT_EQ(processed, 3u);
    EXPECT_EQ(in->Read(buffer, 8, &processed), k_lzmaStreamOk);
    EXPECT_EQ(processed, 2u);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(in->Read(buffer, 8, &processed), k_lzmaStreamOk);
    EXPECT_EQ(processed, 0u);
    void* object = nullptr;
    EXPECT_EQ(in->QueryInterface(LzmaStreamInterface::SequentialOutStream, &object), k_lzmaStreamNoInterface);
    EXPECT_EQ(in->QueryInterface(LzmaStreamInterface::SequentialInStream, &object), k_lzmaStreamOk);
    EXPECT_EQ(object, in);
    EXPECT_EQ(in->Release(), 1u);
    EXPECT_EQ(in->Release(), 0u);

    uint8_t target[4] = {};
    COutStreamMemory* out = COutStreamMemory::Create(target, 4);
    EXPECT_EQ(out->Write(source, 3, &processed), k_lzmaStreamOk);
    EXPECT_EQ(out->Write(source, 2, &processed), k_lzmaStreamFail);
    EXPECT_TRUE(out->Overflowed());
    EXPECT_EQ(out->Position(), 3u);
    EXPECT_EQ(out->WriteByte(9, 1, &processed), k_lzmaStreamOk);
    EXPECT_EQ(target[3], 9);
    EXPECT_EQ(out->Release(), 0u);
}

} // namespace
