// Machine figures by name.

#include "System/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace Tarvolin;

namespace {

TEST(SystemInfo, CpuFeaturesUseOnlyTheDefinedBitsAndMatchTheProcessor)
{
    const std::uint32_t features = System::GetCpuFeatures();
    const std::uint32_t defined = System::kCpuFeatureMMX | System::kCpuFeatureSSE |
                                  System::kCpuFeatureSSE2 | System::kCpuFeatureAltiVec |
                                  System::kCpuFeatureSSE3 | System::kCpuFeatureSSE4;
    EXPECT_NE(features, 0xFFFFFFFFu);
    EXPECT_EQ(features & ~defined, 0u);  // never 1, 8, 64 or higher bits
    EXPECT_EQ(System::GetCpuFeatures(), features);
#if defined(__x86_64__) || defined(__i386__)
    // The processor's own answer (cpuid), independent of /proc.
    __builtin_cpu_init();
    struct Case {
        const char* name;
        bool has;
        std::uint32_t bit;
    };
    const Case cases[] = {
        {"mmx", __builtin_cpu_supports("mmx") != 0, System::kCpuFeatureMMX},
        {"sse", __builtin_cpu_supports("sse") != 0, System::kCpuFeatureSSE},
        {"sse2", __builtin_cpu_supports("sse2") != 0, System::kCpuFeatureSSE2},
        {"sse3", __builtin_cpu_supports("sse3") != 0, System::kCpuFeatureSSE3},
        {"sse4.1", __builtin_cpu_supports("sse4.1") != 0, System::kCpuFeatureSSE4},
    };
    for (const Case& c : cases)
        EXPECT_EQ((features & c.bit) != 0, c.has) << c.name;
    EXPECT_EQ(features & System::kCpuFeatureAltiVec, 0u);
#endif
}

TEST(SystemInfo, ProcessorCountsAndSummary)
{
    const std::uint32_t count = System::GetCpuCount();
    const unsigned logical = std::thread::hardware_concurrency();
    EXPECT_GE(count, 1u);
    if (logical != 0) {
        EXPECT_LE(count, logical);
    }
    System::CpuSummary summary{};
    ASSERT_TRUE(System::GetCpuSummary(&summary));
    EXPECT_EQ(summary.one, 1u);
    EXPECT_EQ(summary.features, System::GetCpuFeatures());
    EXPECT_EQ(summary.processorCount, count);
    if (logical != 0) {
        EXPECT_EQ(summary.logicalProcessorCount, logical);
    }
    EXPECT_FALSE(System::GetCpuSummary(nullptr));
}

TEST(SystemInfo, PhysicalMemoryMatchesMemTotal)
{
    unsigned long long kib = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemTotal: %llu kB", &kib) == 1)
                break;
        std::fclose(f);
    }
    ASSERT_GT(kib, 0u);
    const std::uint64_t bytes = System::GetPhysicalMemory();
    const double ratio = static_cast<double>(bytes) / (static_cast<double>(kib) * 1024.0);
    EXPECT_GT(ratio, 0.99);
    EXPECT_LT(ratio, 1.01);
}

TEST(SystemInfo, CpuFrequencyIsZeroOrPlausible)
{
    const std::uint64_t hz = System::GetCpuFrequency();
    if (hz != 0) {
        EXPECT_GE(hz, 50000000u);
        EXPECT_LE(hz, 20000000000u);
    }
}

} // namespace
