// SOAP replies (at most 4096 bytes): their name and value pairs.
#include <cstddef>
#include <cstdint>

#include "Shared/UPNP/UPnPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Tarvolin::UPNP;
    if (size > kSoapReplySize)
        size = kSoapReplySize;
    SoapReplyValues values(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"errorCode", "NewInternalClient", "NewInternalPort", "NewEnabled", "NewConnectionStatus"})
        values.Find(name);
    return 0;
}
