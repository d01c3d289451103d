// The sector write unit on its own, over an in-memory unit: the stored
// layout (offset table, checksum block), the order rules of its writes,
// single units, the parallel path, and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ArchiveWriteTestSupport.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFileSectorWriteUnit.h"
#include "zlib.h"

using namespace ArchiveWriteTest;
using Tarvolin::IOKivraSectorWriteUnit;
using Tarvolin::IOUnit;

namespace {

// A unit that keeps what is written to it in memory.
class MemoryUnit final : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("memT")> {
public:
    // The vector is borrowed and has to outlive the unit; the tests look at it directly to see
    // what was stored.
    MemoryUnit(uint8_t ownsMemory, std::vector<uint8_t>* bytes)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(bytes)
    {
    }

    // Always refuses, so the sector unit has to finish a member without reading back what it
    // wrote.
    bool Read(uint8_t*, int64_t, uint32_t, uint32_t*) override { return false; }
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        // Counted before the failure switch is looked at, so refused writes count as well.
        ++writes;
        if (failWrites)
            return false;
        // A write beyond the end fills the gap with zeros. This lets sectors land behind the space
        // of an offset table that is written last.
        if (m_bytes->size() < size_t(offset) + size)
            m_bytes->resize(size_t(offset) + size);
        std::memcpy(m_bytes->data() + offset, buffer, size);
        return true;
    }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_bytes->size();
        return true;
    }
    bool SetSize(uint64_t) override { return false; }
    Tarvolin::File::FileHandle GetFileHandle() override { return {}; }

    // Can be switched in the middle of a member to make a chosen write fail.
    bool failWrites = false;
    int writes = 0;

private:
    std::vector<uint8_t>* m_bytes;
};

// Filled by OnStored. The tests expect calls to stay 0 while a member is incomplete and to be 1
// once it is done.
struct Report {
    int calls = 0;
    uint32_t storedSize = 0;
};

// The context is whatever SetContext was given, so it must point to a Report.
void OnStored(void* context, uint32_t storedSize)
{
    auto* report = static_cast<Report*>(context);
    ++report->calls;
    report->storedSize = storedSize;
}

// A unit under test with its memory, its inner unit and its report.
struct Fixture {
    // Outlives the units that write to it, since the destructor's body releases them before the
    // members are destroyed.
    std::vector<uint8_t> stored;
    // Kept for switching failures on and counting writes. The destructor releases only unit.
    MemoryUnit* inner = nullptr;
    IOUnit* unit = nullptr;
    Report report;

    Fixture(const std::vector<CompressionStep>& steps, uint32_t fileSize, uint32_t sectorSize, bool single)
    {
        inner = Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, &stored);
        IOKivraSectorWriteUnit::StepList list(steps.begin(), steps.end());
        IOUnit* created = nullptr;
        // The return value is the unit to write to, while created receives the new sector unit.
        // When none is made, inner itself comes back and created stays null.
        unit = single ? IOKivraSectorWriteUnit::CreateSingleUnit(nullptr, &list, fileSize, &OnStored, &created, inner)
                      : IOKivraSectorWriteUnit::Create(nullptr, &list, fileSize, sectorSize, &OnStored, &created,
                                                       inner);
        // The context has to be in place before the last sector is written, because that write
        // triggers the report.
        if (created != nullptr)
            static_cast<IOKivraSectorWriteUnit*>(created)->SetContext(&report);
    }
    ~Fixture()
    {
        // A test that releases the unit itself must set this pointer to null, or it would be
        // released twice.
        if (unit != nullptr)
            IOUnit::Release(unit);
    }

    // Reads entry i of the offset table at the start of the stored bytes. Valid once the member is
    // complete, as the table is written last; before that the bytes may be absent or zero.
    uint32_t Offset(uint32_t i) const
    {
        uint32_t value;
        std::memcpy(&value, stored.data() + 4 * size_t(i), 4);
        return value;
    }
};

} // namespace

TEST(ArchiveWriteSectorUnit, CompressibleSectorsHaveNoChecksumBlock)
{
    const uint32_t sector = 4096;
    // 12188 bytes make two full sectors and a last one of 3996.
    const std::vector<uint8_t> content = TextContent(3 * sector - 100, 11);
    Fixture f({{k_compressionZlib, 0}}, uint32_t(content.size()), sector, false);
    ASSERT_TRUE(f.unit->Write(content.data(), 0, uint32_t(content.size())));
    ASSERT_EQ(f.report.calls, 1);
    // Table of 3 + 2 entries; the last two are equal without checksums.
    EXPECT_EQ(f.Offset(0), 5u * 4);
    // Entries 0 to 2 are the sector starts, entry 3 is the end of the data and entry 4 the end of
    // the checksum block, which is empty here.
    EXPECT_EQ(f.Offset(3), f.Offset(4));
    EXPECT_EQ(f.report.storedSize, f.Offset(4));
    EXPECT_EQ(f.stored.size(), f.report.storedSize);
    // Every sector is zlib data behind its method byte, and expands back.
    std::vector<uint8_t> expanded;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_LT(f.Offset(i), f.Offset(i + 1));
        EXPECT_EQ(f.stored[f.Offset(i)], k_compressionZlib);
        std::vector<uint8_t> out(sector);
        uLongf length = sector;
        // The zlib stream starts one byte after the sector's offset and is one byte shorter than
        // the gap between offsets, because of the method byte.
        ASSERT_EQ(uncompress(out.data(), &length, f.stored.data() + f.Offset(i) + 1, f.Offset(i + 1) - f.Offset(i) - 1),
                  Z_OK);
        // uncompress has replaced the capacity in length by the real size, so the last sector adds
        // 3996 bytes and not 4096.
        expanded.insert(expanded.end(), out.begin(), out.begin() + long(length));
    }
    EXPECT_EQ(expanded, content);
}

TEST(ArchiveWriteSectorUnit, StoredSectorsGetAdlerChecksums)
{
    const uint32_t sector = 512;
    const std::vector<uint8_t> content = NoiseContent(10 * sector, 12);
    Fixture f({{k_compressionZlib, 0}}, uint32_t(content.size()), sector, false);
    // Sector by sector, as an align unit above would hand them over.
    for (uint32_t i = 0; i < 10; ++i) {
        // The report must come with the tenth sector and not sooner.
        EXPECT_EQ(f.report.calls, 0);
        ASSERT_TRUE(f.unit->Write(content.data() + i * sector, int64_t(i) * sector, sector));
        uint64_t size = 0;
        ASSERT_TRUE(f.unit->GetSize(&size));
        // The unit's size counts content accepted so far, not bytes stored: 1536 after three
        // sectors, without the table.
        EXPECT_EQ(size, uint64_t(i + 1) * sector);
    }
    ASSERT_EQ(f.report.calls, 1);
    const uint32_t dataEnd = f.Offset(10);
    // The table takes 48 bytes and the sectors 5120, so the data ends at 5168. Sectors that do not
    // shrink carry no method byte, or this sum would be larger.
    EXPECT_EQ(dataEnd, 12u * 4 + 10 * sector); // noise stays stored
    ASSERT_GT(f.Offset(11), dataEnd);
    // The checksum block: at most 40 bytes; stored as it is or sparse.
    std::vector<uint8_t> block(f.stored.begin() + dataEnd, f.stored.begin() + f.Offset(11));
    ASSERT_LE(block.size(), 40u);
    std::vector<uint8_t> plain(40);
    uint32_t length = 40;
    // length goes in as the room in plain and comes out as the expanded size: ten checksums of 4
    // bytes.
    ASSERT_TRUE(System_KComp::Decompress(plain.data(), &length, block.data(), uint32_t(block.size())));
    ASSERT_EQ(length, 40u);
    for (uint32_t i = 0; i < 10; ++i) {
        uint32_t value;
        std::memcpy(&value, plain.data() + 4 * i, 4);
        // The sum starts from 0 and not from Adler-32's usual 1, so a different start value would
        // break every comparison.
        uint32_t expected = uint32_t(adler32(0, content.data() + i * sector, sector));
        // A sum of 0, which a sector of zeros would give, is expected as 0xFFFFFFFF, so a zero
        // entry never stands for a computed checksum.
        if (expected == 0)
            expected = 0xFFFFFFFFu;
        EXPECT_EQ(value, expected) << i;
    }
}

TEST(ArchiveWriteSectorUnit, RefusesWritesOutOfOrderOrPastTheEnd)
{
    const uint32_t sector = 512;
    const std::vector<uint8_t> content = TextContent(4 * sector, 13);
    Fixture f({{k_compressionZlib, 0}}, uint32_t(content.size()), sector, false);
    struct Case {
        const char* label;
        uint32_t offset, size;
    };
    // With four sectors of 512 bytes, these start at sector 1 while sector 0 is due, ask for 2560
    // of 2048 bytes, start at byte 100, and bring 256 bytes of a sector that is not the last.
    const Case refused[] = {
        {"later sector", sector, sector},
        {"past the end", 0, 5 * sector},
        {"inside a sector", 100, sector},
        {"part of a sector", 0, sector / 2},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(f.unit->Write(content.data(), c.offset, c.size)) << c.label;
        // A refusal must come before anything reaches the inner unit.
        EXPECT_TRUE(f.stored.empty()) << c.label;
    }
    // An empty write is accepted and moves nothing forward: the next write still starts at sector
    // 0.
    EXPECT_TRUE(f.unit->Write(content.data(), 0, 0));
    // The refusals above must not have disturbed the unit, which still takes all four sectors in
    // order.
    ASSERT_TRUE(f.unit->Write(content.data(), 0, 2 * sector));
    EXPECT_FALSE(f.unit->Write(content.data(), 0, sector)) << "a sector already written";
    ASSERT_TRUE(f.unit->Write(content.data() + 2 * sector, 2 * sector, 2 * sector));
    EXPECT_EQ(f.report.calls, 1);
    EXPECT_FALSE(f.unit->Write(content.data(), 4 * sector, 1)) << "after the last sector";
    uint8_t byte;
    EXPECT_FALSE(f.unit->Read(&byte, 0, 1, nullptr));
    EXPECT_FALSE(f.unit->SetSize(10));
}

TEST(ArchiveWriteSectorUnit, SingleUnitIsOnePieceWithoutTable)
{
    struct Case {
        const char* label;
        std::vector<uint8_t> content;
        bool shrinks;
    };
    const Case cases[] = {
        {"text", TextContent(10000, 14), true},
        {"noise", NoiseContent(10000, 15), false},
    };
    for (const Case& c : cases) {
        // The fixture does not pass the sector size on for a single unit, so 0 does here.
        Fixture f({{k_compressionZlib, 0}}, 10000, 0, true);
        ASSERT_TRUE(f.unit->Write(c.content.data(), 0, 10000)) << c.label;
        ASSERT_EQ(f.report.calls, 1) << c.label;
        EXPECT_EQ(f.stored.size(), f.report.storedSize) << c.label;
        // One inner write for the whole member, as there is no offset table to follow the data.
        EXPECT_EQ(f.inner->writes, 1) << c.label;
        if (c.shrinks) {
            EXPECT_LT(f.report.storedSize, 10000u) << c.label;
            // Without a table the method byte is the very first stored byte.
            EXPECT_EQ(f.stored[0], k_compressionZlib);
        } else {
            EXPECT_EQ(f.report.storedSize, 10000u) << c.label;
            // Content that does not shrink is stored as it is, without a method byte.
            EXPECT_EQ(f.stored, c.content) << c.label;
        }
    }
}

TEST(ArchiveWriteSectorUnit, MakesNoUnitWithoutInnerSizeOrSteps)
{
    std::vector<uint8_t> stored;
    IOUnit* inner = Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, &stored);
    const IOKivraSectorWriteUnit::StepList steps{{k_compressionZlib, 0}};
    const IOKivraSectorWriteUnit::StepList none;
    IOUnit* created = nullptr;
    // With nothing to compress, the caller gets the inner unit back and writes straight to it. A
    // null inner unit gives null.
    EXPECT_EQ(IOKivraSectorWriteUnit::Create(nullptr, &steps, 0, 4096, &OnStored, &created, inner), inner);
    EXPECT_EQ(IOKivraSectorWriteUnit::CreateSingleUnit(nullptr, &none, 100, &OnStored, &created, inner), inner);
    EXPECT_EQ(IOKivraSectorWriteUnit::Create(nullptr, &steps, 100, 4096, &OnStored, &created, nullptr), nullptr);
    EXPECT_EQ(created, nullptr);
    // No sector unit took the inner one over, so the test still has to release it.
    IOUnit::Release(inner);
}

// A write of many sectors runs on several threads; its stored bytes are
// those of the same sectors written one at a time.
TEST(ArchiveWriteSectorUnit, ParallelWriteStoresWhatSerialWritesStore)
{
    const uint32_t sector = 4096;
    // 263143 bytes: 64 full sectors and a last one of 999 bytes. Entry 65 of the table is
    // therefore the end of the data and entry 66 the end of the checksums.
    std::vector<uint8_t> content = TextContent(64 * sector + 999, 16);
    // Some sectors of noise, so checksums and stored sectors mix in.
    for (uint32_t i = 5; i < 64; i += 9) {
        // Sectors 5, 14, 23, 32, 41, 50 and 59 become noise, each seeded by its own index so that
        // no two are alike.
        const std::vector<uint8_t> noise = NoiseContent(sector, i);
        std::copy(noise.begin(), noise.end(), content.begin() + long(i) * sector);
    }
    // With two candidate steps, the method picked for a sector must not depend on which thread
    // handles it.
    const std::vector<CompressionStep> steps{{k_compressionZlib, 0}, {k_compressionBzip2, 0}};
    Fixture parallel(steps, uint32_t(content.size()), sector, false);
    ASSERT_TRUE(parallel.unit->Write(content.data(), 0, uint32_t(content.size())));
    Fixture serial(steps, uint32_t(content.size()), sector, false);
    for (uint32_t offset = 0; offset < content.size(); offset += sector) {
        // Cuts the last write to 999 bytes; a full sector there would run past the end and be
        // refused.
        const uint32_t size = std::min<uint32_t>(sector, uint32_t(content.size()) - offset);
        ASSERT_TRUE(serial.unit->Write(content.data() + offset, offset, size));
    }
    ASSERT_EQ(parallel.report.calls, 1);
    ASSERT_EQ(serial.report.calls, 1);
    EXPECT_EQ(parallel.report.storedSize, serial.report.storedSize);
    EXPECT_TRUE(parallel.stored == serial.stored);
    EXPECT_GT(parallel.Offset(66), parallel.Offset(65)) << "the noise sectors carry checksums";
}

TEST(ArchiveWriteSectorUnit, FailuresLeaveTheMemberIncomplete)
{
    const uint32_t sector = 512;
    const std::vector<uint8_t> content = TextContent(20 * sector, 17);
    {
        // An unknown method in the list: every job fails.
        Fixture f({{0x77, 0}}, uint32_t(content.size()), sector, false);
        EXPECT_FALSE(f.unit->Write(content.data(), 0, uint32_t(content.size())));
        EXPECT_EQ(f.report.calls, 0);
        // Starts at 1 so that a GetSize that leaves the value untouched cannot pass for a size of
        // 0.
        uint64_t size = 1;
        ASSERT_TRUE(f.unit->GetSize(&size));
        // A failed write counts none of its sectors, not even those before the failing one.
        EXPECT_EQ(size, 0u);
        EXPECT_FALSE(IOUnit::Release(f.unit)) << "an incomplete member's release fails";
        f.unit = nullptr;
    }
    {
        // The inner unit refuses the last write (the offset table).
        Fixture f({{k_compressionZlib, 0}}, uint32_t(content.size()), sector, false);
        // Leaves just the last sector, at offset 9728, so the next write is the one that completes
        // the member.
        ASSERT_TRUE(f.unit->Write(content.data(), 0, 19 * sector));
        f.inner->failWrites = true;
        EXPECT_FALSE(f.unit->Write(content.data() + 19 * sector, 19 * sector, sector));
        // The owner must not be told a stored size for a member whose table was not written.
        EXPECT_EQ(f.report.calls, 0);
        f.inner->failWrites = false;
        // The failed write did not move the unit forward, so the same sector at the same offset is
        // still the one it expects.
        EXPECT_TRUE(f.unit->Write(content.data() + 19 * sector, 19 * sector, sector)) << "a retry completes it";
        EXPECT_EQ(f.report.calls, 1);
        // Unlike the incomplete member above, a completed one is released with success, even after
        // an earlier failure.
        EXPECT_TRUE(IOUnit::Release(f.unit));
        f.unit = nullptr;
    }
}
