// Arbitrary text read by the FileManifest reader, then resolved.
#include "ManifestFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return ManifestFuzz::Run(data, size, [](const char* text, size_t length) {
        Tarvolin::File::Manifests::FileManifest::ReadDirectFileFromBuffer(text, length);
    });
}
