// Arbitrary bytes as a user-dirs file: the desktop it names is empty or an
// absolute path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* home : {"", "/home/user"}) {
        const std::string desktop = ParseUserDirsDesktop(text, home);
        if (!desktop.empty() && desktop[0] != '/')
            std::abort();
    }
    return 0;
}
