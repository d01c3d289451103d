// Arbitrary bytes as a disc's volume descriptor and as a name in udev's
// by-label folder: neither reader may crash or read outside its input; an
// identifier is at most 32 characters and ends in no blank, and a decoded
// name is never longer than the name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/InstallerDiscVolumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    const std::string identifier = ParseISO9660VolumeId(data, size);
    if (identifier.size() > 32 || (!identifier.empty() && identifier.back() == ' '))
        std::abort();
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (DecodeUdevLabel(name).size() > name.size())
        std::abort();
    return 0;
}
