// Arbitrary text read by the Transport reader, then resolved.
#include "ManifestFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return ManifestFuzz::Run(data, size, [](const char* text, size_t length) {
        Tarvolin::File::Manifests::Transport::ReadDirectFileFromBuffer(text, length);
    });
}
