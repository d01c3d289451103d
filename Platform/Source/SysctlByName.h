#pragma once
// System information by name, in place of the system call that answers
// "hw.*" names on the platform the core was first written for. Here the
// answers come from Linux sources: /proc/cpuinfo, sysconf and
// /sys/devices/system/cpu.
//
// Names and value types:
//   "hw.ncpu"            int32   online logical processors
//   "hw.logicalcpu"      int32   the same
//   "hw.physicalcpu"     int32   distinct (package, core) pairs of
//                                /proc/cpuinfo; 0 when it lists none
//   "hw.cpufrequency"    int64   Hz: cpufreq's highest rate of processor 0,
//                                else the "cpu MHz" of /proc/cpuinfo
//   "hw.memsize"         int64   bytes of physical memory
//   "hw.optional.mmx", "hw.optional.sse", "hw.optional.sse2",
//   "hw.optional.sse3", "hw.optional.sse4", "hw.optional.altivec"
//                        int32   1 when /proc/cpuinfo lists the feature
//                                (sse3 is "pni" there, sse4 "sse4_1"),
//                                else 0
// A name the platform cannot answer (or whose source is missing) fails
// with ENOENT.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tarvolin::Platform {

// Same contract as the original call: copies the value into value (whose
// size in bytes is *size) and stores its real size in *size; a null value
// asks only for the size. Returns 0, or -1 with errno set: ENOENT for an
// unknown name, ENOMEM when the buffer is too small, EPERM for any attempt
// to set a value (newValue non-null), EINVAL for a null name or size.
int SysctlByName(const char* name, void* value, std::size_t* size, const void* newValue,
                 std::size_t newSize);

// Convenience forms: the value as a 64-bit integer whatever its stored
// width; false when the name cannot be answered.
bool SysctlByNameInt64(const char* name, std::int64_t* value);

// What the core reads from a /proc/cpuinfo text.
struct CpuInfo {
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool sse4 = false;
    bool altivec = false;
    std::uint32_t logicalProcessors = 0;   // "processor" entries
    std::uint32_t physicalCores = 0;       // distinct (physical id, core id)
    std::uint64_t frequencyHz = 0;         // first "cpu MHz" (or "clock")
};

// Parses a /proc/cpuinfo text (any bytes; never reads past size).
CpuInfo ParseCpuInfo(const char* text, std::size_t size);

// Reads a whole small file of the system (/proc files report no size);
// false when it cannot be opened. At most maxBytes are read.
bool ReadSystemFile(const char* path, std::string* contents, std::size_t maxBytes = 1 << 20);

} // namespace Tarvolin::Platform
