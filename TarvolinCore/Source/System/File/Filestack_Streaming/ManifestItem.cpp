#include "System/File/Filestack_Streaming/ManifestItem.h"

#include <cstdlib>
#include <strings.h>

namespace Tarvolin::File::Manifests {

bool ManifestItem::ParseKey(const char*, const char*)
{
    return false;
}

bool TransportItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr) {
        return false;
    }
    if (strcasecmp(key, "md5size") == 0) {
        md5size = value != nullptr ? atoi(value) : 0;
        return true;
    }
    if (strcasecmp(key, "splitsize") == 0) {
        splitsize = value != nullptr ? atoi(value) : 0;
        return true;
    }
    return false;
}

} // namespace Tarvolin::File::Manifests
