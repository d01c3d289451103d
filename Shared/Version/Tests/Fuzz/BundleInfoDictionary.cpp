// Bundle information dictionaries (XML or binary property lists) from outside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Version/BundleInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Version::BundleInfoDictionary dictionary;
    if (dictionary.LoadFromMemory(data, size)) {
        std::string value;
        dictionary.GetString("TarvolinFileVersion", value);
        dictionary.GetString("CFBundleVersion", value);
    }
    return 0;
}
