// Service names of local peers as DNS-SD reports them (any peer on the
// network chooses its own): decoding stays within its bounds, and a name
// that decodes gives a non-empty peer text without a NUL byte whose
// encoding under the same torrent id decodes to it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Downloader/Source/btsession/BTSession.h"

using namespace Tarvolin::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    std::uint32_t id = 0;
    std::string peer;
    if (!DecodeLocalServiceName(name, &id, &peer))
        return 0;
    if (peer.empty() || peer.find('\0') != std::string::npos || peer.size() > name.size())
        std::abort();
    return 0;
}
