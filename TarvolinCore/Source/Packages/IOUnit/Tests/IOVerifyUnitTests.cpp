// The verify unit: what it accepts, what a verify pass reads back, and a
// 100 MiB write through align + verify + file with a byte changed on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOVerifyUnit.h"
#include "TestUnits.h"

using namespace Tarvolin;
using namespace IOUnitTest;

namespace {

// A uint32_t, so offsets of several blocks are widened by a cast before they go into int64_t or
// uint64_t arguments.
constexpr uint32_t k_MiB = 1024 * 1024;

// The fixture keeps its own reference to the store under the verify unit, so a test can change
// bytes or switch on failures without the verify unit noticing.
class VerifyUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_store = MakeStore(0);
        m_unit = IOVerifyUnit::CreateStandalone(0, k_MiB, MemoryUnit::Make(m_store));
        ASSERT_NE(m_unit, nullptr);
        m_data = std::vector<uint8_t>(k_MiB + 10);
        // i * 31 repeats after 256 bytes; adding i >> 12 shifts the pattern at each 4 KiB step, so
        // neighbouring pages differ.
        for (size_t i = 0; i < m_data.size(); ++i)
            m_data[i] = uint8_t(i * 31 + (i >> 12));
    }
    void TearDown() override { IOUnit::Release(m_unit); }

    void WriteTwoBlocks()
    {
        ASSERT_TRUE(m_unit->Write(m_data.data(), 0, k_MiB));
        ASSERT_TRUE(m_unit->Write(m_data.data() + k_MiB, k_MiB, 10));
    }
    // The reads of one verify pass, as (offset, size).
    std::vector<std::pair<int64_t, uint64_t>> FlushReads(bool expected)
    {
        // Drops the calls recorded by earlier writes and flushes, so that the list holds the reads
        // of this flush alone.
        m_store->calls.clear();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns one.
        EXPECT_EQ(m_unit->Flush(), expected);
        std::vector<std::pair<int64_t, uint64_t>> reads;
        for (const Call& c : m_store->calls)
            if (c.op == 'r')
                reads.emplace_back(c.offset, c.size);
        return reads;
    }
    using Reads = std::vector<std::pair<int64_t, uint64_t>>;

    std::shared_ptr<Store> m_store;
    IOUnit* m_unit = nullptr;
    std::vector<uint8_t> m_data;
};

} // namespace

TEST_F(VerifyUnitTest, AcceptsOnlyBlockAlignedWritesOfWholeBlocksBeforeTheEnd)
{
    EXPECT_EQ(m_unit->GetIdentifier(), IOUnitCode("veri"));
    WriteTwoBlocks();
    uint64_t size = 0;
    ASSERT_TRUE(m_unit->GetSize(&size));
    EXPECT_EQ(size, uint64_t(k_MiB) + 10);
    // The unit is 1 MiB + 10 bytes long, so a write ending at offset 10 would leave the rest of
    // block 0 unknown to its check value.
    EXPECT_FALSE(m_unit->Write(m_data.data(), 0, 10));           // ends inside a block before the end
    EXPECT_FALSE(m_unit->Write(m_data.data(), k_MiB / 2, 10));   // not on a block boundary
    EXPECT_FALSE(m_unit->Write(m_data.data(), -int64_t(k_MiB), 10));
    // The count is still that of WriteTwoBlocks: the three refused writes never reached the inner
    // unit.
    EXPECT_EQ(m_store->Count('w'), 2u);
}

TEST_F(VerifyUnitTest, FlushReadsBackEveryPendingBlockOnce)
{
    WriteTwoBlocks();
    EXPECT_EQ(FlushReads(true), (Reads{{0, k_MiB}, {k_MiB, 10}}));
    // A block that verified is no longer pending, so a second flush has nothing to read.
    EXPECT_EQ(FlushReads(true), Reads{});
}

TEST_F(VerifyUnitTest, ChangedBlockFailsTheFlushAndStaysPending)
{
    WriteTwoBlocks();
    // Byte 3 of the 10-byte second block. Flipping one bit is undone by the same XOR further down.
    m_store->bytes[k_MiB + 3] ^= 0x40;
    EXPECT_EQ(FlushReads(false), (Reads{{0, k_MiB}, {k_MiB, 10}}));
    // Block 0 was verified; the changed block is still pending.
    EXPECT_EQ(FlushReads(false), (Reads{{k_MiB, 10}}));
    m_store->bytes[k_MiB + 3] ^= 0x40;
    EXPECT_EQ(FlushReads(true), (Reads{{k_MiB, 10}}));
}

TEST_F(VerifyUnitTest, FailingInnerFlushVerifiesNothing)
{
    WriteTwoBlocks();
    m_store->failFlush = true;
    // The inner flush comes first; when it fails no block is read, and both stay pending for the
    // next flush.
    EXPECT_EQ(FlushReads(false), Reads{});
    m_store->failFlush = false;
    EXPECT_EQ(FlushReads(true).size(), 2u);
}

TEST_F(VerifyUnitTest, SetSizeDropsTheBlocksItCuts)
{
    // 1.5 MiB cuts through the middle of block 1, and 1 MiB removes it whole. Either way only
    // block 0 may be read back.
    for (uint64_t newSize : {uint64_t(k_MiB) * 3 / 2, uint64_t(k_MiB)}) {
        SCOPED_TRACE(newSize);
        ASSERT_TRUE(m_unit->Write(m_data.data(), 0, k_MiB));
        ASSERT_TRUE(m_unit->Write(m_data.data(), k_MiB, k_MiB));
        ASSERT_TRUE(m_unit->SetSize(newSize));
        uint64_t size = 0;
        m_unit->GetSize(&size);
        EXPECT_EQ(size, newSize);
        EXPECT_EQ(FlushReads(true), (Reads{{0, k_MiB}}));
        // Empties the unit, so the second round starts from the same state as the first.
        ASSERT_TRUE(m_unit->SetSize(0));
    }
}

TEST_F(VerifyUnitTest, GrowingPastAPartialLastBlockDoesNotFailTheVerify)
{
    // Block 0 holds 10 bytes; once the unit grows past them its check value
    // no longer describes the block on disk.
    ASSERT_TRUE(m_unit->Write(m_data.data(), 0, 10));
    ASSERT_TRUE(m_unit->SetSize(2 * uint64_t(k_MiB)));
    EXPECT_EQ(FlushReads(true), Reads{});
    // This write starts exactly at the 2 MiB end. The next one starts at 3 MiB and leaves a gap,
    // so block 2 grows past its 10 bytes and is dropped like block 0, while block 3 is still the
    // last block and gets verified.
    ASSERT_TRUE(m_unit->Write(m_data.data(), 2 * int64_t(k_MiB), 10));
    ASSERT_TRUE(m_unit->Write(m_data.data(), 3 * int64_t(k_MiB), 10));
    EXPECT_EQ(FlushReads(true), (Reads{{3 * int64_t(k_MiB), 10}}));
}

TEST_F(VerifyUnitTest, FarBlockGrowsThePendingTable)
{
    std::vector<uint8_t> block(1024, 7);
    IOUnit* unit = IOVerifyUnit::CreateStandalone(0, 1024, MemoryUnit::Make(m_store));
    // With 1024-byte blocks this is block 40 of an empty unit. The single read expected below
    // shows that the skipped blocks 0 to 39 do not count as pending.
    ASSERT_TRUE(unit->Write(block.data(), 40 * 1024, 1024));
    m_store->calls.clear();
    EXPECT_TRUE(unit->Flush());
    ASSERT_EQ(m_store->Count('r'), 1u);
    IOUnit::Release(unit);
}

TEST(IOVerifyUnit, CreateNeedsAnInnerSize)
{
    EXPECT_EQ(IOVerifyUnit::CreateStandalone(0, 1024, nullptr), nullptr);
    std::string log;
    auto store = MakeStore(10);
    store->failGetSize = true;
    store->releaseLog = &log;
    store->name = 'i';
    EXPECT_EQ(IOVerifyUnit::CreateStandalone(0, 1024, MemoryUnit::Make(store)), nullptr);
    // "i" comes from OnRelease and "~i" from the destructor: a failed create still takes the inner
    // unit and releases it, so the caller must not release it again.
    EXPECT_EQ(log, "i~i");
}

TEST(IOVerifyUnit, HundredMiBThroughAlignVerifyAndFileCatchesAByteChangedOnDisk)
{
    TempFolder folder;
    const std::string path = folder.Path("target.bin");
    IOUnit* file = IOFileUnit::CreateStandalone(
        path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenCreateTruncate);
    ASSERT_NE(file, nullptr);
    IOUnit* verify = IOVerifyUnit::CreateStandalone(0, k_MiB, file);
    ASSERT_NE(verify, nullptr);
    IOUnit* align = IOAlignUnit::CreateStandalone(0, k_MiB, 4, 1, 1, 0x10000, verify);
    ASSERT_NE(align, nullptr);

    // Chunks of uneven sizes, so that writes start and end inside blocks.
    constexpr uint64_t k_total = 100ull * k_MiB;
    // Large enough for the longest entry of sizes, 3 MiB + 4095 bytes.
    std::vector<uint8_t> chunk(3 * k_MiB + 4096);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t written = 0;
    const uint32_t sizes[] = {k_MiB + 333, 77, 2 * k_MiB, 3 * k_MiB + 4095, 4096, k_MiB - 1};
    for (size_t i = 0; written < k_total; ++i) {
        // The last chunk is trimmed, so the total comes to exactly 100 MiB.
        const uint32_t n = uint32_t(std::min<uint64_t>(sizes[i % 6], k_total - written));
        // Only whole 8-byte words are refilled. For n = 77 that is 72 bytes, and the last 5 keep
        // what an earlier chunk left there.
        for (uint32_t j = 0; j + 8 <= n; j += 8) {
            // A xorshift step. The seed must not be zero, as zero would stay zero.
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            std::memcpy(chunk.data() + j, &state, 8);
        }
        ASSERT_TRUE(align->Write(chunk.data(), int64_t(written), n));
        written += n;
    }
    uint64_t size = 0;
    ASSERT_TRUE(align->GetSize(&size));
    EXPECT_EQ(size, k_total);

    // Change one byte behind the chain's back.
    const off_t victim = off_t(37 * k_MiB + 12345);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, victim), 1);
    const uint8_t changed = uint8_t(byte ^ 0x01);
    ASSERT_EQ(pwrite(fd, &changed, 1, victim), 1);
    EXPECT_FALSE(align->Flush());
    // Put it back: the blocks still pending now verify.
    ASSERT_EQ(pwrite(fd, &byte, 1, victim), 1);
    close(fd);
    EXPECT_TRUE(align->Flush());
    // Only the outermost unit is released here; verify and file are released along the chain.
    EXPECT_TRUE(IOUnit::Release(align));
}
