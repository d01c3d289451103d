#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "System/Memory.h"

#include <cstdio>
#include <unistd.h>

// Whether the core's module objects exist now. Defined in UsingTests.cpp:
// this file itself includes only the allocator's header, as most users of
// the core do.
bool CoreStartedForTests();

namespace {

using namespace Tarvolin;

// A static object of a file that reaches the core only through its ordinary
// headers, linked before every file that names the registry: the core must
// be up when it is made and still up when it goes at exit.
struct EarlyStatic {
    bool coreStarted = CoreStartedForTests();

    ~EarlyStatic()
    {
        if (!CoreStartedForTests()) {
            std::fputs("MemoryTests: the core went down before a static object of a file that "
                       "includes only core headers\n",
                       stderr);
            _exit(3);
        }
    }
};

EarlyStatic s_earlyStatic;

TEST(MemoryStartup, CoreIsUpForStaticsOfFilesThatIncludeOnlyCoreHeaders)
{
    EXPECT_TRUE(s_earlyStatic.coreStarted);
}

TEST(Memory, ZeroFillFlagClearsARecycledBlock)
{
    // Dirty a block, give it back, then ask for one of the same size: the
    // heap is likely to hand back the same memory, which must now read zero.
    constexpr size_t k_size = 4096;
    for (int round = 0; round < 8; ++round) {
        void* dirty = Memory::Allocate(k_size);
        std::memset(dirty, 0xA5, k_size);
        Memory::Free(dirty);
        auto* clean = static_cast<uint8_t*>(Memory::Allocate(k_size, Memory::k_zeroFill));
        for (size_t i = 0; i < k_size; ++i)
            ASSERT_EQ(clean[i], 0u) << "byte " << i;
        Memory::Free(clean);
    }
}

TEST(Memory, ZeroSizedRequestsStillGiveDistinctBlocks)
{
    void* a = Memory::Allocate(0);
    void* b = Memory::AllocateUntagged(0);
    void* c = Memory::AllocateSystem(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    Memory::Free(a);
    Memory::FreeUntagged(b);
    Memory::Free(c);
    Memory::Free(nullptr);
    Memory::FreeUntagged(nullptr);
    Memory::CFree(nullptr, __FILE__, __LINE__);
}

TEST(Memory, ReallocateKeepsContentsAndNeverGivesNull)
{
    auto* p = static_cast<uint8_t*>(Memory::Reallocate(nullptr, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        p[i] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t*>(Memory::Reallocate(p, 1 << 20));
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(p[i], i);
    p[(1 << 20) - 1] = 1;
    p = static_cast<uint8_t*>(Memory::ReallocateInternal(p, 4));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(p[i], i);
    // Size 0 keeps a valid block instead of freeing and returning null.
    p = static_cast<uint8_t*>(Memory::Reallocate(p, 0));
    ASSERT_NE(p, nullptr);
    p = static_cast<uint8_t*>(Memory::CRealloc(p, 8, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    Memory::Free(p);
}

TEST(Memory, CCallocZeroFillsTheWholeProduct)
{
    auto* p = static_cast<uint8_t*>(Memory::CCalloc(3, 1000, __FILE__, __LINE__));
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(p[i], 0u);
    Memory::CFree(p, __FILE__, __LINE__);

    char* copy = Memory::CStrdup("text", __FILE__, __LINE__);
    EXPECT_STREQ(copy, "text");
    Memory::CFree(copy, __FILE__, __LINE__);
    EXPECT_EQ(Memory::CStrdup(nullptr, __FILE__, __LINE__), nullptr);
}

class MemoryDeathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The child is started afresh, so it reads the sanitizer's options
        // again: let a sanitizer's allocator report failure as null, the way the C
        // library does, so that our own handling is what is tested.
        m_savedStyle = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        for (Saved& saved : m_saved) {
            const char* old = std::getenv(saved.name);
            saved.value = old ? old : "";
            saved.had = old != nullptr;
            std::string options = saved.value;
            if (!options.empty())
                options += ':';
            options += "allocator_may_return_null=1";
            setenv(saved.name, options.c_str(), 1);
        }
    }
    void TearDown() override
    {
        GTEST_FLAG_SET(death_test_style, m_savedStyle);
        for (const Saved& saved : m_saved) {
            if (saved.had)
                setenv(saved.name, saved.value.c_str(), 1);
            else
                unsetenv(saved.name);
        }
    }

private:
    // The options of AddressSanitizer and of ThreadSanitizer, whichever
    // build this is.
    struct Saved {
        const char* name;
        std::string value;
        bool had = false;
    };
    Saved m_saved[2] = {{"ASAN_OPTIONS", {}, false}, {"TSAN_OPTIONS", {}, false}};
    std::string m_savedStyle;
};

TEST_F(MemoryDeathTest, ExhaustedMemoryStopsWithOutOfMemory)
{
    const size_t huge = std::numeric_limits<size_t>::max() / 2;
    EXPECT_EXIT(Memory::Allocate(huge), ::testing::KilledBySignal(SIGABRT), "Out of memory");
    EXPECT_EXIT(Memory::Allocate(huge, Memory::k_zeroFill), ::testing::KilledBySignal(SIGABRT),
                "Out of memory");
    EXPECT_EXIT(
        {
            void* p = Memory::Allocate(8);
            Memory::Reallocate(p, huge);
        },
        ::testing::KilledBySignal(SIGABRT), "Out of memory");
    EXPECT_EXIT(Memory::CMalloc(huge, __FILE__, __LINE__), ::testing::KilledBySignal(SIGABRT),
                "Out of memory");
}

TEST_F(MemoryDeathTest, CCallocProductThatOverflowsStopsInsteadOfAllocatingLess)
{
    const size_t half = (std::numeric_limits<size_t>::max() >> 1) + 1;
    EXPECT_EXIT(Memory::CCalloc(half, 2, __FILE__, __LINE__), ::testing::KilledBySignal(SIGABRT),
                "Out of memory");
    EXPECT_EXIT(Memory::CCalloc(std::numeric_limits<size_t>::max(), 3, __FILE__, __LINE__),
                ::testing::KilledBySignal(SIGABRT), "Out of memory");
}

TEST_F(MemoryDeathTest, FatalErrorWritesTheMessageAndAborts)
{
    EXPECT_EXIT(Debug::FatalError("Deadlocked in NewConn"), ::testing::KilledBySignal(SIGABRT),
                "^Deadlocked in NewConn\n$");
    EXPECT_EXIT(Debug::FatalError(nullptr), ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(MemoryDeathTest, AllocatorAdapterStopsOnAnImpossibleCount)
{
    Memory::Allocator<uint64_t> allocator;
    EXPECT_EXIT(allocator.allocate(std::numeric_limits<size_t>::max() / 4),
                ::testing::KilledBySignal(SIGABRT), "Out of memory");
}

// Copy must give memmove's result whenever the ranges overlap, in either
// direction, and memcpy's otherwise.
struct CopyCase {
    const char* name;
    size_t dst;
    size_t src;
    size_t count;
};

void PrintTo(const CopyCase& c, std::ostream* out)
{
    *out << c.name;
}

class MemoryCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(MemoryCopy, MatchesAnOverlapSafeMove)
{
    const CopyCase& c = GetParam();
    uint8_t actual[64];
    uint8_t expected[64];
    for (int i = 0; i < 64; ++i)
        actual[i] = expected[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memmove(expected + c.dst, expected + c.src, c.count);
    EXPECT_EQ(Memory::Copy(actual + c.dst, actual + c.src, c.count), actual + c.dst);
    EXPECT_EQ(0, std::memcmp(actual, expected, sizeof(actual)));
}

INSTANTIATE_TEST_SUITE_P(Ranges, MemoryCopy,
                         ::testing::Values(CopyCase{"Disjoint", 40, 0, 20},
                                           CopyCase{"DstAfterSrcOverlapping", 5, 0, 30},
                                           CopyCase{"DstBeforeSrcOverlapping", 0, 5, 30},
                                           CopyCase{"OneByteOverlap", 29, 0, 30},
                                           CopyCase{"Adjacent", 30, 0, 30},
                                           CopyCase{"SameRange", 10, 10, 20},
                                           CopyCase{"Nothing", 3, 9, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Memory, FillTakesCountBeforeValue)
{
    uint8_t bytes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(Memory::Fill(bytes + 2, 4, 0xEE), bytes + 2);
    const uint8_t expected[8] = {1, 1, 0xEE, 0xEE, 0xEE, 0xEE, 1, 1};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 8));
    Memory::Fill(nullptr, 0, 0); // nothing to do, nothing touched
}

TEST(Memory, StandardContainersOverTheCoreAllocator)
{
    StdVector<std::string> words;
    for (int i = 0; i < 1000; ++i)
        words.push_back(std::to_string(i));
    EXPECT_EQ(words[999], "999");

    StdString text(5000, 'x');
    text += "end";
    EXPECT_EQ(text.size(), 5003u);
    EXPECT_EQ(text.substr(5000), "end");

    std::map<int, int, std::less<int>, Memory::Allocator<std::pair<const int, int>>> squares;
    for (int i = 0; i < 100; ++i)
        squares[i] = i * i;
    EXPECT_EQ(squares.at(42), 1764);
}

} // namespace
