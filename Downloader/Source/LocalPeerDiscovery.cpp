#include "Downloader/Source/LocalPeerDiscovery.h"

#include "Shared/TRegCompat/MachineIdentifier.h"

namespace Tarvolin::Downloader {

bool GetPrimaryEthernetAddress(std::uint8_t out[6])
{
    return MachineIdentifier::FindNetworkAddress("/sys/class/net", out);
}

} // namespace Tarvolin::Downloader
