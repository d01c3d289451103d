/*
 * Answers questions about the processor and the installed memory by reading named values from the
 * system. The feature bits and the two processor counts are kept in atomics once known, while the
 * clock rate and the memory size are read again on each call. The reads go through ReadOrZero, so
 * a name that cannot be read looks the same as one that reports 0.
 */
#include "System/SystemInfo.h"

#include "Platform/Source/SysctlByName.h"

#include <atomic>

namespace Tarvolin::System {
namespace {

// Zero is a real result here (no feature reported), so "not computed yet" needs another value. The
// listed bits add up to 438 at most and cannot reach it.
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

// Cached figures. Computed on first use without a lock: two racing
// callers compute the same value.
std::atomic<std::uint32_t> s_features{kUnset};
// For the counts, 0 means not known yet: a failed read is not remembered and the next call asks
// again.
std::atomic<std::uint32_t> s_cpuCount{0};
std::atomic<std::uint32_t> s_logicalCount{0};

std::int64_t ReadOrZero(const char* name)
{
    std::int64_t value = 0;
    if (!Platform::SysctlByNameInt64(name, &value))
        return 0;
    return value;
}

std::uint32_t ReadCount(const char* name)
{
    const std::int64_t value = ReadOrZero(name);
    // Clamped, not truncated: 0x100000000 gives 0xFFFFFFFF, where a plain cast would give 0 and
    // read as unknown.
    if (value <= 0)
        return 0;
    return value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

std::uint32_t GetLogicalCount()
{
    std::uint32_t count = s_logicalCount.load(std::memory_order_relaxed);
    if (count == 0) {
        count = ReadCount("hw.ncpu");
        s_logicalCount.store(count, std::memory_order_relaxed);
    }
    return count;
}

} // namespace

std::uint32_t GetCpuFeatures()
{
    std::uint32_t features = s_features.load(std::memory_order_relaxed);
    if (features != kUnset)
        return features;
    struct Bit {
        const char* name;
        std::uint32_t bit;
    };
    static constexpr Bit bits[] = {
        {"hw.optional.mmx", kCpuFeatureMMX},         {"hw.optional.sse", kCpuFeatureSSE},
        {"hw.optional.sse2", kCpuFeatureSSE2},       {"hw.optional.sse3", kCpuFeatureSSE3},
        {"hw.optional.sse4", kCpuFeatureSSE4},       {"hw.optional.altivec", kCpuFeatureAltiVec},
    };
    features = 0;
    for (const Bit& b : bits)
        if (ReadOrZero(b.name) != 0)
            features |= b.bit;
    // Stored once, after the loop, so that a racing caller sees either kUnset or the complete set.
    s_features.store(features, std::memory_order_relaxed);
    return features;
}

std::uint32_t GetCpuCount()
{
    std::uint32_t count = s_cpuCount.load(std::memory_order_relaxed);
    if (count != 0)
        return count;
    count = ReadCount("hw.physicalcpu");
    if (count == 0)
        count = ReadCount("hw.ncpu");
    s_cpuCount.store(count, std::memory_order_relaxed);
    return count;
}

bool GetCpuSummary(CpuSummary* summary)
{
    if (summary == nullptr)
        return false;
    summary->one = 1;
    summary->features = GetCpuFeatures();
    summary->processorCount = GetCpuCount();
    summary->logicalProcessorCount = GetLogicalCount();
    return true;
}

std::uint64_t GetCpuFrequency()
{
    const std::int64_t hz = ReadOrZero("hw.cpufrequency");
    return hz > 0 ? static_cast<std::uint64_t>(hz) : 0;
}

std::uint64_t GetPhysicalMemory()
{
    const std::int64_t bytes = ReadOrZero("hw.memsize");
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

} // namespace Tarvolin::System
