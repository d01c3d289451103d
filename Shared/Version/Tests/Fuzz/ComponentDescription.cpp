// Component descriptions ("TarvolinComponent.xml") from outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Shared/Version/ComponentFinder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Version::ComponentList records;
    const bool parsed = Version::ParseComponentDescription(reinterpret_cast<const char*>(data), size,
                                                           "fuzz", records);
    // A refused description must leave the list empty, so records read before the error may not
    // leak out.
    if (!parsed && !records.empty())
        std::abort();
    for (const Version::Component& record : records) {
        // The path must be the one passed in, and both codes may print at most four characters.
        if (record.path != "fuzz" || record.product.ToString().size() > 4 || record.name.ToString().size() > 4)
            std::abort();
    }
    return 0;
}
