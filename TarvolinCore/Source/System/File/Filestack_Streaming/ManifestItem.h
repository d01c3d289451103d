// Items of the streaming manifests. Every item has a name and answers the
// keys of its own kind; the manifest readers hand each key and value of an
// entry to the item being read.
#pragma once

#include <cstdint>

#include "System/Memory.h"

namespace Tarvolin::File::Manifests {

class ManifestItem {
public:
    virtual ~ManifestItem() = default;

    // Takes one key of an entry; false for a null key or a key this kind of
    // item does not know. Keys are compared without regard to case.
    virtual bool ParseKey(const char* key, const char* value);

    StdString name;
};

// How a server stores a streamed file: with md5size above 0 every md5size
// bytes of data are followed by their MD5 digest in hexadecimal; with
// splitsize above 0 the file is cut into numbered pieces of splitsize data
// bytes each.
class TransportItem : public ManifestItem {
public:
    bool ParseKey(const char* key, const char* value) override;

    int32_t md5size = 0;
    int32_t splitsize = 0;
};

} // namespace Tarvolin::File::Manifests
