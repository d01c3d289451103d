// Device descriptions, and the URLs built from what was kept of them.
#include <cstddef>
#include <cstdint>

#include "Shared/UPNP/UPnPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Tarvolin::UPNP;
    GatewayDescription description;
    ParseGatewayDescription(reinterpret_cast<const char*>(data), size, &description);
    GatewayUrls urls;
    BuildGatewayUrls(&urls, description, "http://10.0.0.1:5000/rootDesc.xml");
    return 0;
}
