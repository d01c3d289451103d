// Arbitrary bytes as the kernel's mount table: the reader must neither crash
// nor leak, every entry it gives must come from a line of the text, and the
// disc choice over it must answer a folder in the installer's notation or
// nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/InstallerDiscVolumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<MountEntry> table = ParseMountInfo(text);
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    if (table.size() > lines)
        std::abort();
    // Only names below /dev/null, where nothing can exist, are looked up.
    std::vector<MountEntry> confined;
    for (const MountEntry& entry : table)
        confined.push_back({"/dev/null/tarvolin-fuzz/" + entry.mountPoint, entry.fileSystemType, ""});
    for (const char* title : {"", "disc"}) {
        const std::string found = FindCDVolumeInTable(confined, title, "");
        if (!found.empty() && (found.back() != '\\' || found.find('/') != std::string::npos))
            std::abort();
    }
    return 0;
}
