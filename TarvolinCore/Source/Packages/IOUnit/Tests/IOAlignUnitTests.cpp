// The align unit: its cache rules, and a randomized comparison of every
// configuration its users run with a plain byte-array model, over an inner
// unit that fails any request past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "System/ErrorState.h"
#include "TestUnits.h"

using namespace Tarvolin;
using namespace IOUnitTest;

namespace {

// The store is shared with the memory unit, so a test can still look at its bytes and recorded
// calls after the unit chain is released. Buffer alignment is fixed at 1 here.
IOUnit* Align(std::shared_ptr<Store> store, uint32_t blockSize, uint32_t slots, bool wholeRuns,
              bool exactSize, bool noWriteBack = true, int64_t base = 0)
{
    return IOAlignUnit::Create(nullptr, base, blockSize, slots, wholeRuns, exactSize, 1, noWriteBack,
                               MemoryUnit::Make(std::move(store)));
}

// The step of 13 is odd, so values repeat only after 256 bytes and data copied to a slightly wrong
// place shows up. Pattern(10, 3) starts 4, 17, 30.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 13 + 1);
    return v;
}

// Walks the linked list of error texts. Comparing the count before and after a call shows whether
// a failure added one.
size_t TextCount()
{
    size_t n = 0;
    for (auto* r = ErrorState::GetTexts(); r; r = r->next)
        ++n;
    return n;
}

} // namespace

TEST(IOAlignUnit, CreateNeedsAnInnerUnitWithASize)
{
    EXPECT_EQ(IOAlignUnit::CreateStandalone(0, 512, 1, 1, 1, 1, nullptr), nullptr);
    std::string log;
    auto store = MakeStore(10);
    // When the inner unit cannot tell its size, creation fails and still takes the inner unit with
    // it, so the caller must not release it again.
    store->failGetSize = true;
    store->releaseLog = &log;
    store->name = 'i';
    EXPECT_EQ(IOAlignUnit::CreateStandalone(0, 512, 1, 1, 1, 1, MemoryUnit::Make(store)), nullptr);
    EXPECT_EQ(log, "i~i");  // the inner unit was released
}

TEST(IOAlignUnit, ReadPastAnInnerEndThatIsNotOnABlockBoundary)
{
    auto store = MakeStore(1000);
    IOUnit* unit = Align(store, 512, 1, false, false);
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 1024u);
    // The fill of 0xEE proves that the zeros found below were written by the read and not left
    // over. The size is rounded from 1000 to 1024, so 24 bytes remain at offset 1000.
    std::vector<uint8_t> buffer(100, 0xEE);
    uint32_t count = 0;
    ASSERT_TRUE(unit->Read(buffer.data(), 1000, 100, &count));
    EXPECT_EQ(count, 24u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 24, [](uint8_t b) { return b == 0; }));
    const size_t texts = TextCount();
    // Without a count the caller could not learn of a short read, so the same request fails as a
    // whole.
    EXPECT_FALSE(unit->Read(buffer.data(), 1000, 100, nullptr));
    EXPECT_EQ(TextCount(), texts);  // quietly
    // A run of whole blocks straight from the inner unit stops at its end too.
    std::vector<uint8_t> all(1024);
    ASSERT_TRUE(unit->Read(all.data(), 0, 1024, nullptr));
    EXPECT_TRUE(std::equal(store->bytes.begin(), store->bytes.end(), all.begin()));
    EXPECT_TRUE(std::all_of(all.begin() + 1000, all.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(store->strictViolation);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, ReadsAtAndPastTheSize)
{
    IOUnit* unit = Align(MakeStore(600), 512, 1, true, true);
    uint8_t byte = 0;
    uint32_t count = 99;
    // An empty read with a count succeeds even far past the size. The count starts at 99 to show
    // that the call sets it to 0.
    EXPECT_TRUE(unit->Read(&byte, 5000, 0, &count));
    EXPECT_EQ(count, 0u);
    count = 99;
    // Exactly at the size is still a success with nothing read; one byte further, at 601, is a
    // range error. Loops that read until the count is 0 rely on this difference.
    EXPECT_TRUE(unit->Read(&byte, 600, 1, &count));
    EXPECT_EQ(count, 0u);
    // Cleared so that the code 10 found below must come from the read that follows.
    ErrorState::SetCode(0);
    EXPECT_FALSE(unit->Read(&byte, 601, 1, &count));
    EXPECT_EQ(ErrorState::GetCode(), 10u);
    ASSERT_NE(ErrorState::GetTexts(), nullptr);
    EXPECT_STREQ(ErrorState::GetTexts()->text, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(ErrorState::GetTexts()->category, 1u);
    EXPECT_FALSE(unit->Read(&byte, -1, 1, &count));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, SmallWriteReachesTheInnerUnitOnFlushOnly)
{
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact size" : "whole blocks");
        auto store = MakeStore(0);
        IOUnit* unit = Align(store, 512, 1, true, exact);
        const auto data = Pattern(10, 3);
        ASSERT_TRUE(unit->Write(data.data(), 5, 10));
        uint64_t size = 0;
        unit->GetSize(&size);
        // Both modes report 15 here. Rounding to whole blocks applies to the size found on opening
        // and to what is written back, not to the size that writes produce.
        EXPECT_EQ(size, 15u);
        EXPECT_EQ(store->Count('w'), 0u);
        ASSERT_TRUE(unit->Flush());
        ASSERT_EQ(store->Count('w'), 1u);
        EXPECT_EQ(store->calls.front().size, exact ? 15u : 512u);
        ASSERT_EQ(store->bytes.size(), exact ? 15u : 512u);
        // Bytes 0 to 4 were never written, so they must reach the inner unit as zeros, as must
        // everything from 15 on in whole-block mode.
        for (size_t i = 0; i < store->bytes.size(); ++i)
            EXPECT_EQ(store->bytes[i], i >= 5 && i < 15 ? data[i - 5] : 0) << i;
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

TEST(IOAlignUnit, WholeBlockWritesBypassTheCacheAndDropSupersededBlocks)
{
    for (bool wholeRuns : {true, false}) {
        SCOPED_TRACE(wholeRuns ? "whole runs" : "block by block");
        auto store = MakeStore(0);
        IOUnit* unit = Align(store, 512, 1, wholeRuns, true);
        const auto stale = Pattern(10, 50);
        // Bytes 600 to 609 lie in block 512, which the 1024-byte write below replaces in full. If
        // that cached copy stayed dirty, the later flush would put these old bytes over the new
        // ones.
        ASSERT_TRUE(unit->Write(stale.data(), 600, 10));  // block 512 cached, dirty
        const auto data = Pattern(1024, 7);
        ASSERT_TRUE(unit->Write(data.data(), 0, 1024));
        std::vector<uint64_t> writes;
        for (const Call& c : store->calls)
            if (c.op == 'w')
                writes.push_back(c.size);
        // With whole runs both blocks go down in one call of 1024 bytes; without them each block
        // is a call of its own.
        EXPECT_EQ(writes, (wholeRuns ? std::vector<uint64_t>{1024} : std::vector<uint64_t>{512, 512}));
        ASSERT_TRUE(unit->Flush());
        EXPECT_EQ(store->Count('w'), writes.size());  // the stale block was not written
        EXPECT_EQ(store->bytes, data);
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

TEST(IOAlignUnit, FlushWritesBlocksInAscendingOrder)
{
    auto store = MakeStore(0);
    // Two slots, so that the second write does not evict the first block and both are still dirty
    // at the flush.
    IOUnit* unit = Align(store, 512, 2, true, true);
    const auto data = Pattern(10, 1);
    ASSERT_TRUE(unit->Write(data.data(), 10, 10));
    ASSERT_TRUE(unit->Write(data.data(), 1030, 10));  // recency: 1024, then 0
    ASSERT_TRUE(unit->Flush());
    std::vector<int64_t> offsets;
    for (const Call& c : store->calls)
        if (c.op == 'w')
            offsets.push_back(c.offset);
    // Written by recency, block 1024 would go first. Ascending order matters to inner units that
    // depend on it: a checksum unit counts only bytes that arrive in order.
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 1024}));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, ReadToTheEndSeesBytesStillInTheCache)
{
    auto store = MakeStore(1500);
    IOUnit* unit = Align(store, 512, 1, true, true);
    const auto data = Pattern(20, 9);
    // Bytes 1480 to 1499 stay dirty in cached block 1024, while the inner unit still holds the old
    // ones.
    ASSERT_TRUE(unit->Write(data.data(), 1480, 20));
    std::vector<uint8_t> buffer(1000);
    // The range 500 to 1499 takes in the end of block 0, all of block 512 and the tail up to the
    // size. The tail must come from the cache, so the last 20 bytes of the buffer are the new
    // ones.
    ASSERT_TRUE(unit->Read(buffer.data(), 500, 1000, nullptr));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.end() - 20));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, SetSizeCutsCachedBlocks)
{
    auto store = MakeStore(1536);
    // Three slots keep all three dirty blocks cached until the size changes, so the cut has to
    // deal with a block before it, one across it and one after it.
    IOUnit* unit = Align(store, 512, 3, true, true);
    const auto data = Pattern(1, 1);
    for (int64_t block : {0, 512, 1024})
        ASSERT_TRUE(unit->Write(data.data(), block + 1, 1));  // three dirty blocks
    // The cut at 700 falls inside block 512: bytes 512 to 699 stay, with the changed byte 513
    // among them, and the rest of the block must be cleared in the cache as well.
    ASSERT_TRUE(unit->SetSize(700));
    uint64_t size = 0;
    unit->GetSize(&size);
    EXPECT_EQ(size, 700u);
    // Growing again shows zeros where block 512 was cut, and the dropped
    // block 1024 never reaches the inner unit.
    ASSERT_TRUE(unit->SetSize(1536));
    std::vector<uint8_t> buffer(1536);
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 1536, nullptr));
    EXPECT_EQ(buffer[1], data[0]);
    EXPECT_EQ(buffer[513], data[0]);
    // The last byte before the cut is unchanged, which catches a cut made one byte too early; the
    // zeros from 700 on catch one made too late.
    EXPECT_EQ(buffer[699], store->bytes[699]);
    EXPECT_TRUE(std::all_of(buffer.begin() + 700, buffer.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(unit->Flush());
    EXPECT_EQ(std::vector<uint8_t>(store->bytes.begin(), store->bytes.end()), buffer);
    EXPECT_FALSE(store->strictViolation);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, FailedWriteBackKeepsTheBlockDirtyForALaterFlush)
{
    auto store = MakeStore(0);
    IOUnit* unit = Align(store, 512, 1, true, true);
    const auto data = Pattern(30, 4);
    ASSERT_TRUE(unit->Write(data.data(), 0, 30));
    store->failWrites = true;
    EXPECT_FALSE(unit->Flush());
    // Offset 600 needs block 512, but the only slot holds dirty block 0. Its write-back fails, so
    // the write is refused instead of losing the 30 bytes.
    EXPECT_FALSE(unit->Write(data.data(), 600, 1));  // eviction fails: the block stays
    store->failWrites = false;
    ASSERT_TRUE(unit->Flush());
    // Still 30, so the refused write at 600 did not grow the size.
    ASSERT_EQ(store->bytes.size(), 30u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), store->bytes.begin()));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, ReleaseWritesBackThroughTheChain)
{
    auto store = MakeStore(0);
    IOUnit* unit = Align(store, 512, 1, true, true);
    const auto data = Pattern(100, 2);
    ASSERT_TRUE(unit->Write(data.data(), 0, 100));
    EXPECT_TRUE(IOUnit::Release(unit));
    // Nothing was flushed by hand, so these bytes got here through the release alone. The store
    // outlives the chain because the test shares it.
    EXPECT_EQ(store->bytes, data);
}

TEST(IOAlignUnit, BlockOriginFromTheBaseOffset)
{
    auto store = MakeStore(2000);
    // Only the remainder of the base counts: 1636 % 512 = 100, so blocks start at 100, 612 and so
    // on.
    IOUnit* unit = Align(store, 512, 1, true, true, true, 512 * 3 + 100);  // origin 100
    uint8_t buffer[600];
    EXPECT_FALSE(unit->Read(buffer, 99, 1, nullptr));
    EXPECT_FALSE(unit->Write(buffer, 99, 1));
    // Covers 100 to 699: the whole first block and 88 bytes of the block at 612.
    ASSERT_TRUE(unit->Read(buffer, 100, 600, nullptr));
    EXPECT_TRUE(std::equal(buffer, buffer + 600, store->bytes.begin() + 100));
    EXPECT_EQ(store->calls.front().offset, 100);  // block 100..611 filled whole
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, SurvivesAnInnerSizeOfAllOnes)
{
    for (bool exact : {false, true}) {
        auto store = MakeStore(4096);
        // An inner unit that does not know its size reports all ones. Rounding that up to a block
        // would wrap around to a small number, so it has to be kept as it is in both modes.
        store->reportAllOnes = true;
        IOUnit* unit = Align(store, 512, 2, true, exact);
        ASSERT_NE(unit, nullptr);
        uint64_t size = 0;
        unit->GetSize(&size);
        EXPECT_EQ(size, ~uint64_t(0));
        std::vector<uint8_t> buffer(2048);
        ASSERT_TRUE(unit->Read(buffer.data(), 100, 1000, nullptr));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1000, store->bytes.begin() + 100));
        // Past the real end the inner unit refuses; so does the unit.
        EXPECT_FALSE(unit->Read(buffer.data(), 8192, 2048, nullptr));
        const int64_t top = std::numeric_limits<int64_t>::max();
        uint32_t count = 0;
        // The range would end 90 past the largest signed offset. Sums of offset and size must be
        // checked before they overflow.
        EXPECT_FALSE(unit->Read(buffer.data(), top - 10, 100, &count));
        EXPECT_FALSE(unit->Write(buffer.data(), top - 10, 100));  // would pass the largest offset
        ASSERT_TRUE(unit->Write(buffer.data(), 10, 2000));
        EXPECT_TRUE(unit->Flush());
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

namespace {

// An inner unit of unknown size that serves zeros wherever it is asked, and
// remembers the furthest byte it was asked for.
class EndlessZeros : public IOUnitWithIdentifier<IOUnitCode("zero")> {
public:
    // The counter belongs to the test and must outlive the unit.
    EndlessZeros(uint8_t ownsMemory, uint64_t* furthest)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_furthest(furthest)
    {
    }
    // Records the end of the request, one past its last byte. A value equal to the largest offset
    // therefore means that the last byte asked for was the one before it.
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        *m_furthest = std::max(*m_furthest, uint64_t(offset) + size);
        std::memset(buffer, 0, size);
        if (bytesRead)
            *bytesRead = size;
        return true;
    }
    bool Write(const uint8_t*, int64_t offset, uint32_t size) override
    {
        *m_furthest = std::max(*m_furthest, uint64_t(offset) + size);
        return true;
    }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = ~uint64_t(0);
        return true;
    }
    bool SetSize(uint64_t) override { return true; }
    File::FileHandle GetFileHandle() override { return nullptr; }

private:
    uint64_t* m_furthest;
};

} // namespace

// Block 2^63 - 512 would end at 2^63, which a signed offset cannot hold. The unit has to cut this
// last block one byte short, though the inner unit claims an endless size.
TEST(IOAlignUnit, NoByteAtOrPastTheLargestOffset)
{
    const uint64_t top = uint64_t(std::numeric_limits<int64_t>::max());
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact size" : "whole blocks");
        uint64_t furthest = 0;
        IOUnit* unit = IOAlignUnit::Create(nullptr, 0, 512, 2, 1, exact, 1, 1,
                                           IOUnitContainer::Construct<EndlessZeros>(nullptr, &furthest));
        ASSERT_NE(unit, nullptr);
        std::vector<uint8_t> buffer(600, 0xEE);
        uint32_t count = 0;
        // The bytes from top - 10 to top - 1 are the last ones, so 10 of the 100 are delivered.
        ASSERT_TRUE(unit->Read(buffer.data(), int64_t(top - 10), 100, &count));
        EXPECT_EQ(count, 10u);
        EXPECT_FALSE(unit->Read(buffer.data(), int64_t(top - 10), 100, nullptr));
        count = 99;
        // The largest offset acts like the size of a unit: a read there succeeds with a count of
        // 0.
        EXPECT_TRUE(unit->Read(buffer.data(), int64_t(top), 1, &count));
        EXPECT_EQ(count, 0u);
        // Starts in the block before the last and ends in the last one, so the shortened block has
        // to be filled as part of a longer read.
        ASSERT_TRUE(unit->Read(buffer.data(), int64_t(top - 600), 590, nullptr));
        EXPECT_LE(furthest, top);
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

// ---------------------------------------------------------------------------
// Randomized comparison with a byte-array model.

namespace {

// The table below fills these fields by position, and numbers and flags convert into each other
// silently, so a changed field order must be followed there.
struct AlignConfig {
    const char* name;
    // Need not be a power of two: two configurations use 3000, so block starts must be found by
    // division and not by masking bits.
    uint32_t blockSize;
    uint32_t slots;
    bool wholeRuns;
    bool exactSize;
    uint32_t bufferAlignment;
    bool noWriteBackBeforeDirectWrite;
};

// The configurations the system runs, with block sizes scaled down so that
// short random runs cross many blocks.
const AlignConfig k_configs[] = {
    {"member read, compressed", 512, 1, true, true, 1, true},
    {"member read, single unit", 3000, 1, false, false, 1, true},
    {"member creation, compressed", 512, 1, true, true, 1, false},
    {"member creation, single unit", 3000, 1, false, false, 1, false},
    {"repack target", 4096, 4, true, true, 0x10000, true},
    {"converter input", 2048, 1, true, true, 0x10000, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AlignConfig. Without it, failures would show the parameter as raw bytes.
void PrintTo(const AlignConfig& config, std::ostream* os)
{
    *os << config.name;
}

// Runs random operations on the unit and on m_model side by side. m_store holds the inner bytes
// and lives on across reopenings, while m_unit is replaced each time.
class AlignModelTest : public ::testing::TestWithParam<AlignConfig> {
protected:
    void Open()
    {
        const AlignConfig& c = GetParam();
        m_unit = IOAlignUnit::Create(nullptr, 0, c.blockSize, c.slots, c.wholeRuns, c.exactSize,
                                     c.bufferAlignment, c.noWriteBackBeforeDirectWrite,
                                     MemoryUnit::Make(m_store));
        ASSERT_NE(m_unit, nullptr);
        // The model starts again from what the inner unit holds, so CheckInner has to run between
        // a release and this call.
        m_model = m_store->bytes;
        // Rounds up to whole blocks: with a block size of 3000, 1 to 3000 bytes become 3000, 3001
        // become 6000, and an empty store stays empty.
        if (!c.exactSize)
            m_model.resize((m_model.size() + c.blockSize - 1) / c.blockSize * c.blockSize, 0);
    }

    // After a flush or a release the inner unit holds the model (and zeros
    // past it where whole blocks were written).
    void CheckInner(const char* when)
    {
        const std::vector<uint8_t>& inner = m_store->bytes;
        // The two sizes may differ in whole-block mode. A store of 1000 bytes opened with blocks
        // of 3000 has a model of 3000, and if nothing was written the store may stay at 1000; the
        // other 2000 model bytes must then be zeros.
        const size_t common = std::min(inner.size(), m_model.size());
        ASSERT_TRUE(std::equal(inner.begin(), inner.begin() + common, m_model.begin())) << when;
        ASSERT_TRUE(std::all_of(m_model.begin() + common, m_model.end(), [](uint8_t b) { return b == 0; }))
            << when;
        ASSERT_TRUE(std::all_of(inner.begin() + common, inner.end(), [](uint8_t b) { return b == 0; }))
            << when;
        if (GetParam().exactSize) {
            ASSERT_EQ(inner.size(), m_model.size()) << when;
        }
    }

    // Half of the offsets are spread evenly from 0 to limit; the others fall within two bytes of a
    // block start, where mistakes by one show up. The result can pass limit: for 1000 and blocks
    // of 512 it reaches 2 * 512 + 2 = 1026.
    uint64_t PickOffset(uint64_t limit)
    {
        const uint32_t bs = GetParam().blockSize;
        if (m_random() % 2 == 0)
            return m_random() % (limit + 1);
        const uint64_t block = m_random() % (limit / bs + 2);
        // The cast comes before the subtraction, since the unsigned random value would wrap below
        // 2. The clamp to 0 below handles block 0 with a negative delta.
        const int64_t delta = int64_t(m_random() % 5) - 2;
        return uint64_t(std::max<int64_t>(0, int64_t(block * bs) + delta));
    }

    uint32_t PickSize()
    {
        const uint32_t bs = GetParam().blockSize;
        switch (m_random() % 5) {
        case 0: return uint32_t(m_random() % 4);
        case 1: return uint32_t(m_random() % bs);
        case 2: return bs * uint32_t(1 + m_random() % 3);
        // One to three blocks, up to three bytes more or less: 509 to 1539 bytes for blocks of
        // 512. Such a length leaves a small rest beside whole blocks.
        case 3: return uint32_t(std::max<int64_t>(0, int64_t(bs) * (1 + m_random() % 3) + int64_t(m_random() % 7) - 3));
        default: return uint32_t(m_random() % (4 * bs));
        }
    }

    void Run(uint32_t seed, int steps)
    {
        // Every later draw comes from this one generator, so a seed repeats its run exactly. An
        // added or removed draw changes everything after it for all seeds.
        m_random.seed(seed);
        const uint32_t bs = GetParam().blockSize;
        m_store = MakeStore(size_t(m_random() % (5 * bs)), uint8_t(seed));
        Open();
        std::vector<uint8_t> buffer, data;
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
            const uint64_t size = m_model.size();
            // Below 40 is a read, below 75 a write, below 82 a size change, below 95 a flush, and
            // the last five in a hundred release and reopen the unit.
            const unsigned what = m_random() % 100;
            if (what < 40) {
                const uint64_t offset = PickOffset(size + bs);
                const uint32_t length = PickSize();
                const bool withCount = m_random() % 2;
                // One byte more than asked for; it must still be 0xA5 afterwards.
                buffer.assign(length + 1, 0xA5);
                uint32_t count = 0xDEAD;
                const bool ok = m_unit->Read(buffer.data(), int64_t(offset), length, withCount ? &count : nullptr);
                bool expected;
                uint64_t n = 0;
                // Without a count the whole range must fit, which also refuses an empty read past
                // the size. At size 1000 with a count, 10 bytes at 1000 succeed with 0 read, and
                // at 1001 they fail.
                if (!withCount && offset + length > size)
                    expected = false;
                else if (length == 0)
                    expected = true;
                else if (offset > size)
                    expected = false;
                else {
                    expected = true;
                    n = std::min<uint64_t>(length, size - offset);
                }
                ASSERT_EQ(ok, expected) << "read " << length << " at " << offset << " of " << size;
                if (ok) {
                    if (withCount) {
                        ASSERT_EQ(count, n);
                    }
                    ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, m_model.begin() + offset))
                        << "read " << length << " at " << offset;
                    ASSERT_EQ(buffer[length], 0xA5) << "wrote past the buffer";
                }
            } else if (what < 75) {
                const uint64_t offset = PickOffset(size + bs);
                const uint32_t length = PickSize();
                data.resize(length);
                for (auto& b : data)
                    b = uint8_t(m_random());
                ASSERT_TRUE(m_unit->Write(data.data(), int64_t(offset), length))
                    << "write " << length << " at " << offset;
                // An empty write past the size must not grow the unit. A real one does, and the
                // gap before it reads as zeros.
                if (length != 0) {
                    if (offset + length > m_model.size())
                        m_model.resize(offset + length, 0);
                    std::copy(data.begin(), data.end(), m_model.begin() + offset);
                }
            } else if (what < 82) {
                const uint64_t newSize = PickOffset(size + 2 * bs);
                ASSERT_TRUE(m_unit->SetSize(newSize));
                m_model.resize(newSize, 0);
            } else if (what < 95) {
                ASSERT_TRUE(m_unit->Flush());
                CheckInner("after flush");
            } else {
                ASSERT_TRUE(IOUnit::Release(m_unit));
                m_unit = nullptr;
                CheckInner("after release");
                Open();
            }
            // Checked after each step, so a wrong size or a request past the inner end is reported
            // at the step that caused it.
            uint64_t reported = 0;
            ASSERT_TRUE(m_unit->GetSize(&reported));
            ASSERT_EQ(reported, m_model.size());
            ASSERT_FALSE(m_store->strictViolation) << "asked the inner unit past its end";
        }
        ASSERT_TRUE(IOUnit::Release(m_unit));
        // Cleared so that TearDown does not release the unit a second time.
        m_unit = nullptr;
        CheckInner("at the end");
    }

    // Releases the unit that is left over when a failed assertion ends Run early.
    void TearDown() override
    {
        if (m_unit)
            IOUnit::Release(m_unit);
    }

    std::mt19937_64 m_random;
    std::shared_ptr<Store> m_store;
    IOUnit* m_unit = nullptr;
    std::vector<uint8_t> m_model;
};

} // namespace

TEST_P(AlignModelTest, MatchesAByteArray)
{
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        Run(seed, 1500);
        // A fatal assertion only returns from Run, so without this test the next seed would start
        // on top of the failed state.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, AlignModelTest, ::testing::ValuesIn(k_configs),
                         [](const ::testing::TestParamInfo<AlignConfig>& info) {
                             // GoogleTest allows only letters, digits and underscores here and
                             // needs distinct names. "member read, compressed" becomes
                             // "member_read__compressed". The cast is needed because isalnum is
                             // undefined for negative characters.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });
