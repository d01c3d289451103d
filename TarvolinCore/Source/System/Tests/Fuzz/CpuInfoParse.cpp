// /proc/cpuinfo text of any shape.

#include "Platform/Source/SysctlByName.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Tarvolin::Platform::CpuInfo info =
        Tarvolin::Platform::ParseCpuInfo(reinterpret_cast<const char*>(data), size);
    // A core needs a processor entry: never more cores than entries.
    if (info.physicalCores > info.logicalProcessors)
        std::abort();
    return 0;
}
