// StackBuffer: inline storage up to N bytes, a heap array above, and the
// bytes kept across every kind of resize.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "Installer/Source/Engine/StackBuffer.h"

namespace {

template <uint32_t N>
void Fill(StackBuffer<N>& buffer)
{
    for (uint32_t i = 0; i < buffer.GetSize(); ++i)
        buffer.GetData()[i] = uint8_t(i * 7 + 1);
}

template <uint32_t N>
void ExpectKept(const StackBuffer<N>& buffer, uint32_t count)
{
    uint32_t i = 0;
    while (i < count && buffer.GetData()[i] == uint8_t(i * 7 + 1))
        ++i;
    EXPECT_EQ(i, count) << "the first changed byte";
}

TEST(StackBuffer, ResizeMovesBetweenInlineAndHeapKeepingTheFirstBytes)
{
    StackBuffer<16> buffer;
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_TRUE(buffer.IsInline());

    buffer.Resize(16);
    EXPECT_TRUE(buffer.IsInline());
    Fill(buffer);

    // Above N: a heap array that receives what was there.
    buffer.Resize(17);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer.GetSize(), 17u);
    ExpectKept(buffer, 16);
    Fill(buffer);

    // The same size above N keeps the storage.
    const uint8_t* heap = buffer.GetData();
    buffer.Resize(17);
    EXPECT_EQ(buffer.GetData(), heap);
    ExpectKept(buffer, 17);

    // Another size above N: another heap array, the old bytes kept.
    buffer.Resize(40);
    EXPECT_FALSE(buffer.IsInline());
    ExpectKept(buffer, 17);
    Fill(buffer);
    buffer.Resize(20);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer.GetSize(), 20u);
    ExpectKept(buffer, 20);

    // Down to N or less: back inline with the first bytes (the heap array is
    // freed: the leak check would notice otherwise).
    buffer.Resize(5);
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.GetSize(), 5u);
    ExpectKept(buffer, 5);

    buffer.Resize(0);
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.GetSize(), 0u);

    // A buffer that ends on the heap frees its array.
    buffer.Resize(100);
    EXPECT_FALSE(buffer.IsInline());
}

TEST(StackBuffer, FourMegabytesStayInline)
{
    auto buffer = std::make_unique<StackBuffer<4194304>>();
    buffer->Resize(0x400000);
    EXPECT_TRUE(buffer->IsInline());
    Fill(*buffer);
    buffer->Resize(0x400001);
    EXPECT_FALSE(buffer->IsInline());
    ExpectKept(*buffer, 0x400000);
    buffer->Resize(0x3FFFFF);
    EXPECT_TRUE(buffer->IsInline());
    ExpectKept(*buffer, 0x3FFFFF);
}

} // namespace
