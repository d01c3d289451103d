// The IO unit base: identifiers, chain release, containers, KFileWriteFile.
#include <gtest/gtest.h>
#include <thread>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOLockUnit.h"
#include "Packages/IOUnit/IORangeUnit.h"
#include "Packages/IOUnit/IOSalsa20Unit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/IOVerifyUnit.h"
#include "System/Memory.h"
#include "TestUnits.h"

using namespace Tarvolin;
using namespace IOUnitTest;

namespace {

// A chain of three memory units, outer to middle to inner, that write to one log. The stores keep
// pointers to this object's log, so a Chain must not be copied. It has no destructor of its own,
// so each test has to release top.
struct Chain {
    std::string log;
    std::shared_ptr<Store> outer = MakeStore(), middle = MakeStore(), inner = MakeStore(10);
    // Owned through the middle unit; a test that wants to keep it past the release of top must
    // take its own reference.
    IOUnit* innerUnit = nullptr;
    IOUnit* top = nullptr;

    Chain()
    {
        outer->name = 'o';
        middle->name = 'm';
        inner->name = 'i';
        for (auto* s : {&outer, &middle, &inner})
            (*s)->releaseLog = &log;
        innerUnit = MemoryUnit::Make(inner);
        top = MemoryUnit::Make(outer, MemoryUnit::Make(middle, innerUnit));
    }
};

} // namespace

TEST(IOUnit, IdentifierIsFourCharactersMostSignificantFirst)
{
    // The characters fill the code from the top byte down: a, l, i, g are 0x61, 0x6C, 0x69, 0x67.
    // The code below needs its trailing space, 0x20, to make up four characters.
    static_assert(IOUnitCode("alig") == 0x616C6967u);
    static_assert(IOUnitCode("crc ") == 0x63726320u);
    auto store = MakeStore();
    IOUnit* unit = MemoryUnit::Make(store);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitCode("test"));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOUnit, ReleaseRunsEveryOnReleaseOutermostFirstThenDestroysInTheSameOrder)
{
    Chain chain;
    uint8_t byte = 0;
    // The base forwarders reach the innermost unit.
    EXPECT_TRUE(chain.top->Read(&byte, 3, 1, nullptr));
    EXPECT_EQ(byte, chain.inner->bytes[3]);
    EXPECT_TRUE(IOUnit::Release(chain.top));
    // The release takes two passes: OnRelease runs on o, m and i while the whole chain still
    // exists, and only then are the units destroyed.
    EXPECT_EQ(chain.log, "omi~o~m~i");
}

TEST(IOUnit, FailingOnReleaseStillReleasesTheWholeChain)
{
    Chain chain;
    // The failure is reported by Release but does not cut the pass short: i still gets its
    // OnRelease, and all three units are destroyed.
    chain.middle->failRelease = true;
    EXPECT_FALSE(IOUnit::Release(chain.top));
    EXPECT_EQ(chain.log, "omi~o~m~i");
}

TEST(IOUnit, SharedInnerUnitStaysAndItsOnReleaseDoesNotRun)
{
    Chain chain;
    // The count is now 2, one reference for the middle unit and one for the test. Releasing top
    // drops the first, so the walk stops before i; the second release brings it to 0 and adds
    // "i~i".
    IOUnit::AddRef(chain.innerUnit);
    EXPECT_EQ(chain.innerUnit->GetUseCount(), 2);
    EXPECT_TRUE(IOUnit::Release(chain.top));
    EXPECT_EQ(chain.log, "om~o~m");
    EXPECT_EQ(chain.innerUnit->GetUseCount(), 1);
    EXPECT_TRUE(IOUnit::Release(chain.innerUnit));
    EXPECT_EQ(chain.log, "om~o~mi~i");
}

TEST(IOUnit, ChainsSharingAnInnerUnitReleaseOnManyThreads)
{
    auto sharedStore = MakeStore(4);
    IOUnit* shared = MemoryUnit::Make(sharedStore);
    std::vector<IOUnit*> chains;
    for (int i = 0; i < 64; ++i) {
        // Each outer unit uses up one reference when it is released, so one is added before the
        // shared unit is handed over. That makes 1 + 64 references, and the test's own is the one
        // left after the threads finish.
        IOUnit::AddRef(shared);
        chains.push_back(MemoryUnit::Make(MakeStore(), shared));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes chains t, t + 8, t + 16 and so on, eight each, so no chain is
            // released twice.
            for (size_t i = size_t(t); i < chains.size(); i += 8)
                IOUnit::Release(chains[i]);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared->GetUseCount(), 1);
    EXPECT_TRUE(IOUnit::Release(shared));
}

TEST(IOUnitContainer, PiecesAreAlignedAndOnlyTheFirstOwnsTheBlock)
{
    // The list of sizes ends with 0. Pieces of 5 and 8 bytes are each rounded up to one alignment
    // step, which gives a block of two steps.
    IOUnitContainer container = IOUnitContainer::Create(5, 8, 0);
    ASSERT_NE(container.next, nullptr);
    EXPECT_EQ(size_t(container.end - container.next), 2 * IOUnitContainer::k_pieceAlignment);
    uint8_t* start = container.next;
    // 9 is neither of the expected values, so the 1 below must have been written by Allocate.
    uint8_t owns = 9;
    void* first = IOUnitContainer::Allocate(&container, 5, &owns);
    EXPECT_EQ(first, start);
    EXPECT_EQ(owns, 1);
    void* second = IOUnitContainer::Allocate(&container, 8, &owns);
    EXPECT_EQ(second, start + IOUnitContainer::k_pieceAlignment);
    EXPECT_EQ(owns, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % alignof(std::max_align_t), 0u);
    // A piece beyond what was listed gets a block of its own.
    void* extra = IOUnitContainer::Allocate(&container, 64, &owns);
    EXPECT_EQ(owns, 1);
    EXPECT_TRUE(extra < static_cast<void*>(start) || extra >= static_cast<void*>(container.end));
    Memory::Free(extra);
    // Freeing the first piece frees the whole block, including the second piece, which must not be
    // freed separately.
    Memory::Free(first);
}

TEST(IOUnitContainer, ChainInOneBlockIsReleasedWithTheInnermostPieceLast)
{
    std::string log;
    auto a = MakeStore(3), b = MakeStore();
    a->name = 'a';
    b->name = 'b';
    a->releaseLog = b->releaseLog = &log;
    IOUnitContainer container = IOUnitContainer::Create(sizeof(MemoryUnit), sizeof(MemoryUnit), 0);
    // The inner unit is built first so that it gets the piece owning the block. It is destroyed
    // last, so the memory under the outer unit stays valid until that unit is gone.
    IOUnit* inner = IOUnitContainer::Construct<MemoryUnit>(&container, a);
    IOUnit* outer = IOUnitContainer::Construct<MemoryUnit>(&container, b, inner);
    EXPECT_EQ(inner->OwnsMemory(), 1);
    EXPECT_EQ(outer->OwnsMemory(), 0);
    EXPECT_TRUE(IOUnit::Release(outer));  // under ASan, a wrong free order shows here
    EXPECT_EQ(log, "ba~b~a");
}

TEST(IOUnitContainer, MemberChainOfEveryKindInOneBlock)
{
    // Innermost first, as the archive library builds a member chain.
    auto store = MakeStore(5000);
    const uint8_t key[16] = {1, 2, 3};
    IOUnitContainer container = IOUnitContainer::Create(
        sizeof(MemoryUnit), IORangeUnit::ContainerSize(), IOSalsa20Unit::ContainerSize(),
        IOVerifyUnit::ContainerSize(), IOCRCChecksumUnit::ContainerSize(), IOAlignUnit::ContainerSize(),
        IOOwnedLockUnitInternal::ContainerSize(), 0);
    uint8_t* block = container.start;
    IOUnit* unit = IOUnitContainer::Construct<MemoryUnit>(&container, store);
    // The window of 5000 - 1000 = 4000 bytes matches the length given to the checksum unit and the
    // size of the transfer. Byte 0 of the member therefore lies at store offset 1000, where the
    // enciphered byte is checked.
    unit = IORangeUnit::Create(&container, 1000, 5000, unit);
    unit = IOSalsa20Unit::Create(&container, key, 16, unit);
    unit = IOVerifyUnit::Create(&container, 0, 512, unit);
    // The callback accepts any checksum, so this test exercises the chain and not the value.
    unit = IOCRCChecksumUnit::Create(&container, 4000, [](void*, uint32_t) { return true; }, nullptr, unit);
    unit = IOAlignUnit::Create(&container, 0, 512, 1, 1, 1, 1, 1, unit);
    unit = IOOwnedLockUnitInternal::Create(&container, 0, unit);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(container.next, container.end);  // every piece came from the block
    for (IOUnit* u = unit; u != nullptr; u = u->GetInner()) {
        EXPECT_GE(reinterpret_cast<uint8_t*>(u), block);
        EXPECT_LT(reinterpret_cast<uint8_t*>(u), container.end);
        // Only the innermost unit, which has no inner one, may own the block; a second owner would
        // free it twice.
        EXPECT_EQ(u->OwnsMemory(), u->GetInner() == nullptr ? 1 : 0);
    }
    std::vector<uint8_t> data(4000, 0x5A), back(4000);
    ASSERT_TRUE(unit->Write(data.data(), 0, 4000));
    ASSERT_TRUE(unit->Flush());
    ASSERT_TRUE(unit->Read(back.data(), 0, 4000, nullptr));
    EXPECT_EQ(back, data);
    EXPECT_NE(store->bytes[1000], 0x5A);  // enciphered on the way down
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOUnitContainer, GivingBackTheOwningPieceLeavesTheContainerSafeToUse)
{
    IOUnitContainer container = IOUnitContainer::Create(32, 32, 0);
    uint8_t owns = 0;
    void* first = IOUnitContainer::Allocate(&container, 32, &owns);
    ASSERT_EQ(owns, 1);
    // This piece owns the block, so giving it back ends the life of the whole block and the second
    // listed piece can no longer come from it.
    IOUnitContainer::GiveBack(&container, first, 32, owns);
    void* next = IOUnitContainer::Allocate(&container, 32, &owns);
    EXPECT_EQ(owns, 1);  // a block of its own, not the freed one
    Memory::Free(next);
}

namespace {

// A unit with a write position, standing in for the archive file unit.
class PositionedUnit : public MemoryUnit, public IOWritePosition {
public:
    using MemoryUnit::MemoryUnit;
};

} // namespace

TEST(KFileWriteFile, AdvancesThePositionOnlyOnSuccess)
{
    auto store = MakeStore();
    auto* unit = IOUnitContainer::Construct<PositionedUnit>(nullptr, store);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // Five bytes from position 7 end at 12, which is both the new position and the size of the
    // store.
    unit->m_writePosition = 7;
    EXPECT_TRUE(KFileWriteFile(unit, data, 5));
    EXPECT_EQ(unit->m_writePosition, 12u);
    ASSERT_EQ(store->bytes.size(), 12u);
    EXPECT_EQ(store->bytes[7], 1);
    store->failWrites = true;
    // The position stays at 12 after a failure, so a repeated call would write to the same place.
    EXPECT_FALSE(KFileWriteFile(unit, data, 5));
    EXPECT_EQ(unit->m_writePosition, 12u);
    // Writes are allowed again first, so the next refusal must come from the position: 0xFFFFFFFE
    // + 5 does not fit in 32 bits and would wrap to 3.
    store->failWrites = false;
    unit->m_writePosition = 0xFFFFFFFEu;  // would pass the 32-bit end
    EXPECT_FALSE(KFileWriteFile(unit, data, 5));
    EXPECT_EQ(unit->m_writePosition, 0xFFFFFFFEu);
    IOUnit::Release(unit);

    IOUnit* plain = MemoryUnit::Make(MakeStore());
    // A unit without an IOWritePosition has no place to write at, so the call fails instead of
    // assuming offset 0.
    EXPECT_FALSE(KFileWriteFile(plain, data, 5));
    IOUnit::Release(plain);
}
