// Server-address lists of any shape, as torrents and trackers send them:
// the expansion stays within its bound (a range list can give nothing).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"

using namespace Tarvolin::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> addresses = ExpandServerAddresses(text);
    if (addresses.size() > k_maximumServerAddresses)
        std::abort();
    return 0;
}
