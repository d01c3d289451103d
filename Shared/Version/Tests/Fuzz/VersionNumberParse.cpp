// Version texts from outside: parsing never overflows, and what parses
// prints back to a text that parses to the same version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Version/VersionNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Version::VersionNumber version = Version::VersionNumber::FromString(text.c_str());
    if (version.IsValid()) {
        const Version::VersionNumber again = Version::VersionNumber::FromString(version.ToString());
        if (again.Compare(version) != 0)
            std::abort();
    } else if (version.Compare(Version::VersionNumber()) != 0) {
        std::abort();  // a failed parse is the all-unknown version
    }
    int32_t parts[4];
    const int32_t read = Version::ScanVersionParts(text.c_str(), parts, 4);
    if (read < 0 || read > 4)
        std::abort();
    return 0;
}
