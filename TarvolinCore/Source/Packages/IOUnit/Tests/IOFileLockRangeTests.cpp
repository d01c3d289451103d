// The file, lock and range units.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOLockUnit.h"
#include "Packages/IOUnit/IORangeUnit.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "TestUnits.h"

using namespace Tarvolin;
using namespace IOUnitTest;

// ---------------------------------------------------------------------------
// Range unit

TEST(IORangeUnit, ReadsAreWindowedAndClippedOnlyWithACount)
{
    // Each row pairs one read request on the window with the single call the inner unit should
    // then see. An innerOffset of -1 marks a row where the read must be refused before the inner
    // unit is reached.
    struct Case {
        int64_t offset;
        uint32_t size;
        bool withCount;
        bool ok;
        int64_t innerOffset;  // what the inner unit is asked, when it is
        uint32_t innerSize;
    };
    // The window runs from 100 to 200, so offset 40 becomes 140 and only 60 of the 80 bytes asked
    // for remain. With a count the read is cut to 60; without one it fails. A zero-size read
    // exactly at the end still succeeds. The largest int64 offset must be refused before the
    // window start is added, as that sum would overflow.
    const Case cases[] = {
        {0, 100, false, true, 100, 100},
        {40, 80, true, true, 140, 60},
        {40, 80, false, false, -1, 0},
        {99, 1, false, true, 199, 1},
        {100, 1, true, false, -1, 0},
        {100, 0, true, true, 200, 0},
        {-1, 1, true, false, -1, 0},
        {std::numeric_limits<int64_t>::max(), 10, true, false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " at " << c.offset << (c.withCount ? " counted" : ""));
        // A fresh store for each row keeps the recorded calls separate, so the expected call count
        // of one belongs to this read alone.
        auto store = MakeStore(300);
        IOUnit* range = IORangeUnit::Create(nullptr, 100, 200, MemoryUnit::Make(store));
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(range->GetIdentifier(), IOUnitCode("rang"));
        std::vector<uint8_t> buffer(200);
        uint32_t count = 0;
        EXPECT_EQ(range->Read(buffer.data(), c.offset, c.size, c.withCount ? &count : nullptr), c.ok);
        if (c.innerOffset >= 0) {
            ASSERT_EQ(store->calls.size(), 1u);
            EXPECT_EQ(store->calls[0].offset, c.innerOffset);
            EXPECT_EQ(store->calls[0].size, c.innerSize);
            // The data must come from the shifted place in the store, which shows that the offset
            // was moved on the real transfer too.
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.innerSize,
                                   store->bytes.begin() + c.innerOffset));
            if (c.withCount) {
                EXPECT_EQ(count, c.innerSize);
            }
        } else {
            EXPECT_TRUE(store->calls.empty());
        }
        IOUnit::Release(range);
    }
}

TEST(IORangeUnit, SizesAndWrites)
{
    auto store = MakeStore(300);
    IOUnit* range = IORangeUnit::Create(nullptr, 100, 200, MemoryUnit::Make(store));
    uint64_t size = 0;
    ASSERT_TRUE(range->GetSize(&size));
    EXPECT_EQ(size, 100u);
    // The store is resized behind the unit's back, so the size has to be worked out on each call.
    // With 150 bytes below, 150 - 100 leaves 50; with 80 the window starts past the end and the
    // size is 0, not a wrapped unsigned difference.
    store->bytes.resize(150);
    ASSERT_TRUE(range->GetSize(&size));
    EXPECT_EQ(size, 50u);
    store->bytes.resize(80);
    ASSERT_TRUE(range->GetSize(&size));
    EXPECT_EQ(size, 0u);
    store->bytes.resize(300);

    const uint8_t data[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    // 95 + 10 is 105, past the window's 100 bytes. Unlike a counted read, a write is refused whole
    // instead of being cut to the 5 bytes that fit.
    EXPECT_FALSE(range->Write(data, 95, 10));
    EXPECT_FALSE(range->Write(data, -1, 1));
    EXPECT_TRUE(range->Write(data, 90, 10));
    // Window offset 90 is store offset 100 + 90 = 190, so the last ten bytes of the window are
    // filled exactly to its end.
    EXPECT_TRUE(std::equal(data, data + 10, store->bytes.begin() + 190));
    // Only the window's own length of 100 is accepted, and even then nothing is passed on to the
    // store.
    EXPECT_FALSE(range->SetSize(99));
    EXPECT_TRUE(range->SetSize(100));
    EXPECT_EQ(store->Count('s'), 0u);  // the window never moves
    IOUnit::Release(range);
}

TEST(IORangeUnit, EmptyWindow)
{
    auto store = MakeStore(300);
    // A start equal to the end is a valid window of no bytes; only a start beyond the end is
    // refused.
    IOUnit* range = IORangeUnit::Create(nullptr, 50, 50, MemoryUnit::Make(store));
    ASSERT_NE(range, nullptr);
    // Starting from 1 proves that GetSize wrote the 0 itself.
    uint64_t size = 1;
    ASSERT_TRUE(range->GetSize(&size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(range->SetSize(0));
    uint8_t byte = 0;
    uint32_t count = 0;
    // Offset 0 is already the end of this window, so one byte cannot be read even with a count to
    // report a short read.
    EXPECT_FALSE(range->Read(&byte, 0, 1, &count));
    EXPECT_FALSE(range->Write(&byte, 0, 1));
    IOUnit::Release(range);
}

TEST(IORangeUnit, RefusedWindowReleasesTheInnerUnit)
{
    EXPECT_EQ(IORangeUnit::Create(nullptr, 0, 10, nullptr), nullptr);
    // The first pair has its start after its end, the second a negative start.
    for (auto window : {std::pair<int64_t, int64_t>{20, 10}, {-5, 10}}) {
        std::string log;
        auto store = MakeStore(30);
        store->releaseLog = &log;
        store->name = 'i';
        // Create takes over the inner unit even when it fails, so the caller must not release it
        // again.
        EXPECT_EQ(IORangeUnit::Create(nullptr, window.first, window.second, MemoryUnit::Make(store)), nullptr);
        // The log shows the name when OnRelease runs and a tilde with the name when the unit is
        // destroyed, so the refused creation gave the inner unit its full release.
        EXPECT_EQ(log, "i~i");
    }
}

// ---------------------------------------------------------------------------
// File unit

namespace {

constexpr File::OpenMode k_createReadWrite = File::kOpenRead | File::kOpenWrite | File::kOpenCreateTruncate;
// Without kOpenCreateTruncate a missing path stays missing, which the failure tests depend on.
constexpr File::OpenMode k_readExisting = File::kOpenRead | File::kOpenMustExist;

// Reads the file through the standard library and not through a unit, so the check sees what
// really reached the disk. Binary mode keeps zero bytes and line ends as they are; a file that
// cannot be opened gives an empty string.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(IOFileUnit, MissingFileGivesNoUnitAndTheReason)
{
    TempFolder folder;
    // Cleared first, so that a code other than 0 afterwards must come from this failed open.
    ErrorState::SetCode(0);
    EXPECT_EQ(IOFileUnit::CreateStandalone(folder.Path("missing").c_str(), k_readExisting), nullptr);
    EXPECT_NE(ErrorState::GetCode(), 0u);  // the file stack's reason
    // With a container the piece goes back and the container stays usable.
    IOUnitContainer container = IOUnitContainer::Create(IOFileUnit::ContainerSize(), 0);
    // The container has room for a single file unit, and this failed call has already taken and
    // returned that piece before the next Create asks for one.
    EXPECT_EQ(IOFileUnit::Create(&container, folder.Path("missing").c_str(), k_readExisting), nullptr);
    IOUnit* unit = IOFileUnit::Create(&container, folder.Path("made").c_str(), k_createReadWrite);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(IOUnit::Release(unit));
    // The unit is released before the container is discarded, and Discard must cope with a
    // container whose piece has been handed out and given back.
    IOUnitContainer::Discard(&container);
}

TEST(IOFileUnit, ReadsWritesSizesAndClosesOnRelease)
{
    TempFolder folder;
    const std::string path = folder.Path("data.bin");
    IOUnit* unit = IOFileUnit::CreateStandalone(path.c_str(), k_createReadWrite);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitCode("file"));
    EXPECT_NE(unit->GetFileHandle(), nullptr);
    const std::string text = "0123456789abcdefghij";
    ASSERT_TRUE(unit->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, uint32_t(text.size())));
    EXPECT_FALSE(unit->Write(reinterpret_cast<const uint8_t*>(text.data()), -1, 1));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, text.size());

    char buffer[32] = {};
    uint32_t count = 0;
    // The file holds 20 bytes, so a read of 10 at 15 gets 5 and reports them through the count.
    // The same read without a count fails below, since the caller could not learn that it was
    // short.
    ASSERT_TRUE(unit->Read(reinterpret_cast<uint8_t*>(buffer), 15, 10, &count));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buffer, 5), "fghij");
    EXPECT_FALSE(unit->Read(reinterpret_cast<uint8_t*>(buffer), 15, 10, nullptr));
    EXPECT_TRUE(unit->Read(reinterpret_cast<uint8_t*>(buffer), 2, 3, nullptr));
    EXPECT_EQ(std::string(buffer, 3), "234");
    EXPECT_FALSE(unit->Read(reinterpret_cast<uint8_t*>(buffer), 20, 1, &count));  // at the end
    EXPECT_FALSE(unit->Read(reinterpret_cast<uint8_t*>(buffer), 0, 0, &count));   // nothing read
    EXPECT_FALSE(unit->Read(reinterpret_cast<uint8_t*>(buffer), -1, 1, &count));

    // Cutting to 8 drops the old tail and growing to 12 must bring back zeros, not the earlier
    // "89ab". The final comparison therefore expects "01234567" and four zero bytes.
    ASSERT_TRUE(unit->SetSize(8));
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 8u);
    ASSERT_TRUE(unit->SetSize(12));
    EXPECT_TRUE(unit->Flush());
    // The contents are read back only after the release, when the unit has closed its handle.
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(Slurp(path), std::string("01234567") + std::string(4, '\0'));

    // The handle was closed: the file opens again for reading.
    IOUnit* again = IOFileUnit::CreateStandalone(path.c_str(), k_readExisting);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(IOUnit::Release(again));
}

// ---------------------------------------------------------------------------
// Lock unit

namespace {

// Counts calls that overlap; throws from Read on demand.
class OverlapUnit : public IOUnitWithIdentifier<IOUnitCode("ovlp")> {
public:
    // The two atomics belong to the test and are held by plain pointer, so they must outlive the
    // unit. The null inner unit makes this the innermost end of the chain.
    OverlapUnit(uint8_t ownsMemory, std::atomic<int>* overlaps, std::atomic<bool>* throwOnRead)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_overlaps(overlaps), m_throw(throwOnRead)
    {
    }
    bool Read(uint8_t*, int64_t, uint32_t, uint32_t*) override
    {
        // The throw comes before Enter, so m_inside is not left raised and later calls are not
        // miscounted as overlaps.
        if (m_throw->load())
            throw std::runtime_error("inner failure");
        return Enter();
    }
    bool Write(const uint8_t*, int64_t, uint32_t) override { return Enter(); }
    bool Flush() override { return Enter(); }
    bool GetSize(uint64_t* size) override
    {
        *size = 0;
        return Enter();
    }
    bool SetSize(uint64_t) override { return Enter(); }
    File::FileHandle GetFileHandle() override { return nullptr; }

private:
    // fetch_add returns the value before the increment, so anything but 0 means that another call
    // is still inside. Two calls at once get 0 and 1, and the second adds one overlap.
    bool Enter()
    {
        if (m_inside.fetch_add(1) != 0)
            m_overlaps->fetch_add(1);
        // Yielding while inside gives other threads a chance to enter, so a missing lock is far
        // more likely to be noticed.
        std::this_thread::yield();
        m_inside.fetch_sub(1);
        return true;
    }
    std::atomic<int> m_inside{0};
    std::atomic<int>* m_overlaps;
    std::atomic<bool>* m_throw;
};

} // namespace

TEST(IOLockUnit, SerialisesEveryCallAndUnlocksOnAnException)
{
    EXPECT_EQ(IOOwnedLockUnitInternal::Create(nullptr, 0, nullptr), nullptr);
    std::atomic<int> overlaps{0};
    std::atomic<bool> throwOnRead{false};
    IOUnit* inner = IOUnitContainer::Construct<OverlapUnit>(nullptr, &overlaps, &throwOnRead);
    IOUnit* lock = IOOwnedLockUnitInternal::Create(nullptr, 0, inner);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->GetIdentifier(), IOUnitCode("lock"));
    std::vector<std::thread> threads;
    // Six threads make 2000 rounds of five different calls, 60000 in all, through the same lock
    // unit. An operation left unguarded could overlap with any of the others.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([lock] {
            uint8_t byte = 0;
            uint64_t size = 0;
            for (int i = 0; i < 2000; ++i) {
                lock->Read(&byte, 0, 1, nullptr);
                lock->Write(&byte, 0, 1);
                lock->GetSize(&size);
                lock->SetSize(0);
                lock->Flush();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);

    // Set only after the threads have joined, because an exception leaving a thread function would
    // end the program.
    throwOnRead = true;
    uint8_t byte = 0;
    EXPECT_THROW(lock->Read(&byte, 0, 1, nullptr), std::runtime_error);
    // Another thread gets the lock: it was let go while the exception passed.
    auto other = std::async(std::launch::async, [lock] { return lock->Flush(); });
    // The launch policy matters: a deferred task would run on this thread, where a lock that lets
    // its holder in again could hide a missed unlock.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(IOUnit::Release(lock));
}
