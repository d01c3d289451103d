/*
 * Checks the packed byte form of a Bitfield and its count of missing pieces. Sets are built from
 * bytes or from a bare length, changed through Set, and read back through Test, GetMissing and
 * ToBytes. Expected bytes that contain a zero carry an explicit size, because a bare literal would
 * end there.
 */
#include <gtest/gtest.h>

#include <string>

#include "Downloader/Source/Bitfield.h"

namespace Tarvolin::Downloader {
namespace {

TEST(Bitfield, UnpacksAndPacksTheWireForm)
{
    const Bitfield full(10, "\xFF\xC0", 2);
    EXPECT_EQ(full.GetLength(), 10u);
    EXPECT_EQ(full.GetMissing(), 0u);
    for (std::uint32_t i = 0; i < 10; ++i)
        EXPECT_NE(full.Test(i), 0) << i;
    EXPECT_EQ(full.ToBytes(), "\xFF\xC0");

    // Piece 0 is the most significant bit of the first byte.
    const Bitfield some(12, "\x81\x20", 2);
    // 0x81 sets positions 0 and 7, and 0x20 in the second byte sets 8 + 2 = 10, which leaves 12 -
    // 3 = 9 missing.
    EXPECT_NE(some.Test(0), 0);
    EXPECT_EQ(some.Test(1), 0);
    EXPECT_NE(some.Test(7), 0);
    EXPECT_NE(some.Test(10), 0);
    EXPECT_EQ(some.GetMissing(), 9u);
    EXPECT_EQ(some.ToBytes(), "\x81\x20");
}

TEST(Bitfield, SpareBitsComeBackButDoNotCount)
{
    const Bitfield spare(10, "\x00\x3F", 2);
    // 0x3F fills only positions 10 to 15, so none of the ten that count is present.
    EXPECT_EQ(spare.GetMissing(), 10u);
    EXPECT_EQ(spare.ToBytes(), std::string("\x00\x3F", 2));
    EXPECT_EQ(spare.Test(10), 0);   // past the length: absent
    // Bytes past the set's last byte are ignored.
    const Bitfield longer(8, "\xF0\xFF\xFF", 3);
    EXPECT_EQ(longer.ToBytes(), "\xF0");
    EXPECT_EQ(longer.GetMissing(), 4u);
}

TEST(Bitfield, ShortAndEmptySources)
{
    // Twenty bits take three bytes; the two not supplied count as zero, so 20 - 8 = 12 are
    // missing.
    const Bitfield shortSource(20, "\xFF", 1);
    EXPECT_EQ(shortSource.GetMissing(), 12u);
    EXPECT_EQ(shortSource.ToBytes(), std::string("\xFF\x00\x00", 3));
    const Bitfield none(5, nullptr, 0);
    EXPECT_EQ(none.GetMissing(), 5u);
    EXPECT_EQ(none.ToBytes(), std::string("\x00", 1));
    const Bitfield empty;
    EXPECT_EQ(empty.GetLength(), 0u);
    EXPECT_EQ(empty.ToBytes(), "");
}

TEST(Bitfield, SetKeepsTheMissingCount)
{
    Bitfield bits(9);
    EXPECT_EQ(bits.GetMissing(), 9u);
    bits.Set(3, 1);
    EXPECT_EQ(bits.GetMissing(), 8u);
    bits.Set(3, 7);   // present again: unchanged
    EXPECT_EQ(bits.GetMissing(), 8u);
    bits.Set(8, 1);
    EXPECT_EQ(bits.ToBytes(), std::string("\x10\x80", 2));
    bits.Set(3, 0);
    bits.Set(3, 0);
    EXPECT_EQ(bits.GetMissing(), 8u);
    // Indices past the length change nothing.
    bits.Set(9, 1);
    bits.Set(100000, 1);
    EXPECT_EQ(bits.GetMissing(), 8u);
    // Index 9 is a spare bit of the second byte; had it been set, that byte would be 0xC0.
    EXPECT_EQ(bits.ToBytes(), std::string("\x00\x80", 2));
}

TEST(Bitfield, CopiesAreIndependent)
{
    Bitfield original(16, "\xAA\x55", 2);
    Bitfield copy = original;
    copy.Set(0, 0);
    EXPECT_NE(original.Test(0), 0);
    EXPECT_EQ(copy.GetMissing(), original.GetMissing() + 1);
    Bitfield assigned;
    assigned = copy;
    EXPECT_EQ(assigned.ToBytes(), copy.ToBytes());
    Bitfield moved = std::move(assigned);
    EXPECT_EQ(moved.ToBytes(), std::string("\x2A\x55", 2));
    // A moved-from set must read as an empty one, its length included.
    EXPECT_EQ(assigned.GetLength(), 0u);
    EXPECT_EQ(assigned.ToBytes(), "");
}

} // namespace
} // namespace Tarvolin::Downloader
