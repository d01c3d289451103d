// System information by name over /proc and sysconf.

#include "Platform/Source/SysctlByName.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unistd.h>

using namespace Tarvolin::Platform;

namespace {

// Two packages of two cores with two threads each.
const char kTwoPackages[] =
    "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 2400.125\n"
    "flags\t\t: fpu mmx sse sse2 pni ssse3 sse4_1 sse4_2\n\n"
    "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 1200.000\n\n"
    "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 4\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 5\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 6\nphysical id\t: 1\ncore id\t\t: 1\n\n"
    "processor\t: 7\nphysical id\t: 1\ncore id\t\t: 1\n";

// Each row pairs a whole text with the complete CpuInfo it must give, so a key that wrongly sets
// some other field fails as well.
TEST(ParseCpuInfo, TableOfSystems)
{
    struct Case {
        const char* what;
        std::string text;
        CpuInfo expected;
    };
    // Builds an expected result in the field order of CpuInfo; the rows pass 1 and 0 for the flags
    // to keep the table narrow.
    auto info = [](bool mmx, bool sse, bool sse2, bool sse3, bool sse4, bool altivec,
                   std::uint32_t logical, std::uint32_t physical, std::uint64_t hz) {
        CpuInfo i;
        i.mmx = mmx;
        i.sse = sse;
        i.sse2 = sse2;
        i.sse3 = sse3;
        i.sse4 = sse4;
        i.altivec = altivec;
        i.logicalProcessors = logical;
        i.physicalCores = physical;
        i.frequencyHz = hz;
        return i;
    };
    // In the first row eight processors share the pairs (0,0), (0,1), (1,0) and (1,1), hence 4
    // cores, and the first clock wins: 2400.125 MHz gives 2400125000 Hz, while the later 1200.000
    // is ignored. Feature words must match whole, so sse4a, pni_x and ssse3 set nothing. Without
    // core ids the core count stays 0. A last "processor" with no colon is not counted, and a
    // clock too large to hold gives 0.
    const Case cases[] = {
        {"two packages", kTwoPackages, info(1, 1, 1, 1, 1, 0, 8, 4, 2400125000ull)},
        {"older processor: no sse3/sse4, words are not prefixes",
         "processor : 0\ncore id : 0\nflags : mmx sse sse2 sse4a pni_x ssse3\ncpu MHz : 800\n",
         info(1, 1, 1, 0, 0, 0, 1, 1, 800000000ull)},
        {"arm: no core ids, no clock",
         "processor\t: 0\nFeatures\t: fp asimd evtstrm\n\nprocessor\t: 1\nFeatures\t: fp asimd\n",
         info(0, 0, 0, 0, 0, 0, 2, 0, 0)},
        {"powerpc",
         "processor\t: 0\ncpu\t\t: 7447A, altivec supported\nclock\t\t: 1666.666000MHz\n",
         info(0, 0, 0, 0, 0, 1, 1, 0, 1666666000ull)},
        {"empty", "", info(0, 0, 0, 0, 0, 0, 0, 0, 0)},
        {"garbage and an overflowing clock",
         "no colon here\n:\n : \ncpu MHz : 99999999999999999999999\nflags:sse2\nprocessor",
         info(0, 0, 1, 0, 0, 0, 0, 0, 0)},
        {"truncated after a key", "processor : 0\ncore id : 3\ncpu MHz :", info(0, 0, 0, 0, 0, 0, 1, 1, 0)},
    };
    for (const Case& c : cases) {
        const CpuInfo got = ParseCpuInfo(c.text.data(), c.text.size());
        EXPECT_EQ(got.mmx, c.expected.mmx) << c.what;
        EXPECT_EQ(got.sse, c.expected.sse) << c.what;
        EXPECT_EQ(got.sse2, c.expected.sse2) << c.what;
        EXPECT_EQ(got.sse3, c.expected.sse3) << c.what;
        EXPECT_EQ(got.sse4, c.expected.sse4) << c.what;
        EXPECT_EQ(got.altivec, c.expected.altivec) << c.what;
        EXPECT_EQ(got.logicalProcessors, c.expected.logicalProcessors) << c.what;
        EXPECT_EQ(got.physicalCores, c.expected.physicalCores) << c.what;
        EXPECT_EQ(got.frequencyHz, c.expected.frequencyHz) << c.what;
    }
    // A text is read only up to its size.
    const std::string cut = "flags : sse2 mmx";
    // Taking 4 bytes off removes " mmx" and leaves "flags : sse2". The string still holds the
    // dropped word right behind, so a parser running past size would find it.
    EXPECT_FALSE(ParseCpuInfo(cut.data(), cut.size() - 4).mmx);
    EXPECT_TRUE(ParseCpuInfo(cut.data(), cut.size() - 4).sse2);
}

TEST(SysctlByName, CallingConventionAndErrors)
{
    std::int32_t count = 0;
    std::size_t size = sizeof count;
    // Ends the test on failure, because count is compared again further down.
    ASSERT_EQ(SysctlByName("hw.ncpu", &count, &size, nullptr, 0), 0);
    EXPECT_EQ(size, sizeof count);
    EXPECT_EQ(count, sysconf(_SC_NPROCESSORS_ONLN));

    // A null buffer asks for the size only.
    size = 0;
    // The size starts at 0, so the 8 expected below can only come from the call; with no buffer a
    // size of 0 is no error.
    ASSERT_EQ(SysctlByName("hw.memsize", nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, sizeof(std::int64_t));

    // size is what the caller claims for its buffer, and setting chooses whether a new value is
    // passed.
    struct Case {
        const char* what;
        const char* name;
        std::size_t size;
        bool setting;
        int error;
    };
    const Case cases[] = {
        {"unknown name", "hw.nothing", 8, false, ENOENT},
        {"null name", nullptr, 8, false, EINVAL},
        {"buffer too small", "hw.memsize", 4, false, ENOMEM},
        {"setting a value", "hw.ncpu", 4, true, EPERM},
    };
    for (const Case& c : cases) {
        unsigned char buffer[8] = {};
        std::size_t bufferSize = c.size;
        std::int32_t newValue = 1;
        // Cleared for each row, so that an error left by the previous one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(SysctlByName(c.name, buffer, &bufferSize, c.setting ? &newValue : nullptr,
                               c.setting ? sizeof newValue : 0),
                  -1)
            << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    // Only the size pointer is null here, which must fail even though the name and the buffer are
    // good.
    EXPECT_EQ(SysctlByName("hw.ncpu", &count, nullptr, nullptr, 0), -1);

    std::int64_t value = -1;
    EXPECT_FALSE(SysctlByNameInt64("hw.nothing", &value));
    ASSERT_TRUE(SysctlByNameInt64("hw.ncpu", &value));
    // The stored value has 32 bits; comparing it with the earlier count checks the widening to 64.
    EXPECT_EQ(value, count);
    ASSERT_TRUE(SysctlByNameInt64("hw.memsize", &value));
    // The page count is widened before the multiplication, so the product is formed in 64 bits.
    EXPECT_EQ(value, static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE));
    for (const char* feature : {"hw.optional.mmx", "hw.optional.sse", "hw.optional.sse2",
                                "hw.optional.sse3", "hw.optional.sse4", "hw.optional.altivec"}) {
        ASSERT_TRUE(SysctlByNameInt64(feature, &value)) << feature;
        // The answer depends on the machine running the test, so only its form is checked:
        // answered, and 0 or 1.
        EXPECT_TRUE(value == 0 || value == 1) << feature;
    }
}

} // namespace
