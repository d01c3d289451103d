// URLs from discovery answers and descriptions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/UPNP/UPnPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Tarvolin::UPNP;
    // The fuzzer's bytes carry no terminator, so they are copied into a string; ParseHttpUrl sees
    // them up to the first zero byte.
    const std::string url(reinterpret_cast<const char*>(data), size);
    char host[257];
    std::uint16_t port = 0;
    std::string path;
    ParseHttpUrl(url.c_str(), host, &port, &path);
    return 0;
}
