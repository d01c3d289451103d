// Machine figures by name.

#include "System/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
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

// The processor's clock as the system states it, read here on its own: the
// highest rate of processor 0 in kHz from cpufreq (exact), else the first
// "cpu MHz" of /proc/cpuinfo (the current rate, which may move between two
// reads). 0 when the system states neither.
struct StatedFrequency {
    double hz = 0;
    bool exact = false;
};

StatedFrequency ReadStatedFrequency()
{
    StatedFrequency stated;
    std::ifstream maxFrequency("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    double khz = 0;
    if (maxFrequency >> khz && khz > 0) {
        stated.hz = khz * 1000;
        stated.exact = true;
        return stated;
    }
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    const std::regex mhz("^cpu MHz\\s*:\\s*([0-9.]+)");
    std::smatch match;
    while (std::getline(cpuinfo, line)) {
        if (std::regex_search(line, match, mhz)) {
            stated.hz = std::stod(match[1].str()) * 1e6;
            break;
        }
    }
    return stated;
}

TEST(SystemInfo, CpuFrequencyIsWhatTheSystemStates)
{
    const StatedFrequency stated = ReadStatedFrequency();
    const double hz = static_cast<double>(System::GetCpuFrequency());
    if (stated.hz == 0) {
        EXPECT_EQ(hz, 0) << "the system states no clock rate";
    } else if (stated.exact) {
        EXPECT_EQ(hz, stated.hz);
    } else {
        // The current rate moves with the load; the figure stays within the
        // range a processor's rates span, and in Hz.
        EXPECT_GT(hz, stated.hz / 4) << "stated " << stated.hz;
        EXPECT_LT(hz, stated.hz * 4) << "stated " << stated.hz;
    }
}

} // namespace
