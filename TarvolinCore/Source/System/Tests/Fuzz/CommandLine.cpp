// Command lines in the kernel's NUL-separated form.

#include "System/SystemInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Runs arbitrary bytes through AssignCommandLine and aborts unless each listed argument is
// non-null and lacks the -psn_ prefix, the arguments with their terminators fit in size + 1 bytes,
// and the vector ends in null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Tarvolin::Process::ArgumentList list;
    list.AssignCommandLine(reinterpret_cast<const char*>(data), size);
    std::size_t total = 0;
    for (std::size_t i = 0; i < list.Count(); ++i) {
        const char* argument = list[i];
        if (argument == nullptr || std::strncmp(argument, "-psn_", 5) == 0)
            std::abort();
        total += std::strlen(argument) + 1;
    }
    if (total > size + 1 || list.Vector()[list.Count()] != nullptr)
        std::abort();
    return 0;
}
