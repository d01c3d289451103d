/*
 * Checks three memory holders: a byte buffer whose pointer is null when it is empty, an array
 * whose elements start zeroed, and a buffer that keeps small counts inside itself and larger ones
 * on the heap. The tests read the holders' public pointer and size fields directly and compare
 * addresses and contents across resizes and moves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "System/Buffers.h"

namespace {

using Tarvolin::ByteBuffer;
using Tarvolin::InlineBuffer;
using Tarvolin::ScopedArray;

TEST(ByteBuffer, DataIsNullExactlyWhenEmpty)
{
    ByteBuffer empty;
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(empty.data, nullptr);
    ByteBuffer zero(0);
    EXPECT_EQ(zero.data, nullptr);
    ByteBuffer some(10);
    EXPECT_EQ(some.size, 10u);
    EXPECT_NE(some.data, nullptr);
    some.Resize(0);
    EXPECT_EQ(some.size, 0u);
    EXPECT_EQ(some.data, nullptr);
    // Resizing a buffer that is already empty must leave the pointer null too.
    some.Resize(0);
    EXPECT_EQ(some.data, nullptr);
}

TEST(ByteBuffer, ResizeKeepsTheLeadingBytes)
{
    ByteBuffer buffer(10);
    for (uint8_t i = 0; i < 10; ++i)
        buffer.data[i] = static_cast<uint8_t>(i + 1);
    uint8_t* before = buffer.data;
    buffer.Resize(10); // same size: nothing changes
    EXPECT_EQ(buffer.data, before);

    buffer.Resize(4);
    ASSERT_EQ(buffer.size, 4u);
    const uint8_t four[] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(buffer.data, four, 4));

    // Growth promises the old bytes and nothing about the new ones, so the comparison still covers
    // four bytes out of 100.
    buffer.Resize(100);
    ASSERT_EQ(buffer.size, 100u);
    EXPECT_EQ(0, std::memcmp(buffer.data, four, 4));
    buffer.data[99] = 7; // the whole new size is usable

    ByteBuffer grown;
    grown.Resize(3); // from empty
    EXPECT_EQ(grown.size, 3u);
    ASSERT_NE(grown.data, nullptr);
}

TEST(ByteBuffer, MoveHandsOverTheBytes)
{
    ByteBuffer a(5);
    uint8_t* data = a.data;
    ByteBuffer b(std::move(a));
    // The same address shows that the allocation itself changed hands and was not copied. The
    // source must end up empty, or both destructors would free one block.
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
    // The target owns seven bytes of its own here, so the assignment has to replace an existing
    // allocation.
    ByteBuffer c(7);
    c = std::move(b);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.size, 5u);
}

TEST(ScopedArray, AllocatesZeroedElementsOrNothing)
{
    ScopedArray<uint16_t> array;
    EXPECT_EQ(array.Allocate(0), nullptr);
    EXPECT_EQ(array.count, 0u);
    uint16_t* data = array.Allocate(300);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(array.count, 300u);
    for (uint32_t i = 0; i < array.count; ++i)
        ASSERT_EQ(array[i], 0u);
    array.Allocate(5); // the earlier array is released, not leaked
    EXPECT_EQ(array.count, 5u);
}

// Element i holds i + 1, so an element that was zeroed instead of kept does not match.
template <class T, size_t N>
void FillSequence(InlineBuffer<T, N>& buffer)
{
    for (uint32_t i = 0; i < buffer.count; ++i)
        buffer.data[i] = static_cast<T>(i + 1);
}

// Takes n apart from the buffer's count, because after growth just the elements from before it
// have known values.
template <class T, size_t N>
void ExpectSequence(const InlineBuffer<T, N>& buffer, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(buffer.data[i], static_cast<T>(i + 1)) << "element " << i;
}

TEST(InlineBuffer, CountUpToNStaysInline)
{
    // The limit is inclusive: 20479 elements fit inside the holder and 20480 go to the heap.
    // Writing the last element of each checks that the full count is usable.
    InlineBuffer<uint8_t, 20479> verify;
    verify.Allocate(20479);
    EXPECT_TRUE(verify.IsInline());
    verify.data[20478] = 1;

    InlineBuffer<uint8_t, 20479> beyond;
    beyond.Allocate(20480);
    EXPECT_FALSE(beyond.IsInline());
    beyond.data[20479] = 1;

    InlineBuffer<char, 300> name;
    name.Allocate(300);
    EXPECT_TRUE(name.IsInline());
    name.Allocate(301); // reallocating a holder releases nothing it should keep
    EXPECT_FALSE(name.IsInline());
}

TEST(InlineBuffer, ResizeMovesBetweenInlineAndHeap)
{
    InlineBuffer<uint32_t, 8> table;
    table.Allocate(20);
    ASSERT_FALSE(table.IsInline());
    FillSequence(table);

    table.Resize(5); // back inline, heap array freed
    EXPECT_TRUE(table.IsInline());
    EXPECT_EQ(table.count, 5u);
    ExpectSequence(table, 5);

    table.Resize(9); // to a new heap array
    EXPECT_FALSE(table.IsInline());
    EXPECT_EQ(table.count, 9u);
    ExpectSequence(table, 5);
    // Elements 5 to 8 came with the growth and hold no known value. Filling all nine again is what
    // lets the check after the next growth cover nine.
    FillSequence(table);

    uint32_t* heap = table.data;
    table.Resize(9); // same count: nothing changes
    EXPECT_EQ(table.data, heap);

    table.Resize(30); // heap to a bigger heap
    EXPECT_EQ(table.count, 30u);
    ExpectSequence(table, 9);

    table.Resize(8); // exactly N: inline
    EXPECT_TRUE(table.IsInline());
    ExpectSequence(table, 8);

    table.Resize(0);
    EXPECT_EQ(table.count, 0u);
    EXPECT_TRUE(table.IsInline());
}

TEST(InlineBuffer, AssignStringSizesToTheText)
{
    InlineBuffer<char, 300> shortName;
    shortName.AssignString("layer");
    EXPECT_EQ(shortName.count, 6u);
    EXPECT_TRUE(shortName.IsInline());
    EXPECT_STREQ(shortName.data, "layer");

    const std::string longText(400, 'p');
    InlineBuffer<char, 300> longName;
    longName.AssignString(longText.c_str());
    // 400 characters and the NUL make 401, which is over the 300 held inline.
    EXPECT_EQ(longName.count, 401u);
    EXPECT_FALSE(longName.IsInline());
    EXPECT_EQ(std::string(longName.data), longText);

    InlineBuffer<char, 300> none;
    none.AssignString(nullptr);
    // A null text still takes one element, for the NUL, so data can be read as a C string.
    EXPECT_EQ(none.count, 1u);
    EXPECT_STREQ(none.data, "");
}

TEST(InlineBuffer, ElementsWithConstructorsAndDestructors)
{
    struct Block {
        std::string text = "fresh";
    };
    // With N = 1 the resize to 3 leaves the inline storage and the resize to 1 returns to it. The
    // long text has to survive both moves, and added elements must be constructed: data[2] reads
    // "fresh".
    InlineBuffer<Block, 1> blocks;
    blocks.Allocate(1);
    blocks.data[0].text = std::string(100, 'a');
    blocks.Resize(3);
    EXPECT_EQ(blocks.data[0].text, std::string(100, 'a'));
    EXPECT_EQ(blocks.data[2].text, "fresh");
    blocks.Resize(1);
    EXPECT_EQ(blocks.data[0].text, std::string(100, 'a'));
}

} // namespace
