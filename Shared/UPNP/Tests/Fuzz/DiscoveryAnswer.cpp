// SSDP answers as they come from the network (at most 1536 bytes each).
#include <cstddef>
#include <cstdint>

#include "Shared/UPNP/UPnPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Tarvolin::UPNP;
    if (size > kDiscoveryAnswerSize)
        size = kDiscoveryAnswerSize;
    UPnPDeviceEntry* list = nullptr;
    ParseDiscoveryAnswer(reinterpret_cast<const char*>(data), size, &list);
    FreeDeviceList(list);
    return 0;
}
