// The discovery daemon's answers (one read of at most 2048 bytes).
#include <cstddef>
#include <cstdint>

#include "Shared/UPNP/UPnPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Tarvolin::UPNP;
    if (size > kDaemonReadSize)
        size = kDaemonReadSize;
    UPnPDeviceEntry* list = nullptr;
    ParseDaemonAnswer(data, size, &list);
    FreeDeviceList(list);
    return 0;
}
