#include "Shared/UPNP/NetworkConfig.h"

namespace Tarvolin::UPNP {

bool UPnP_Startup(UPnPPortState*, UPnPLogHook, void*, CancelFlag) { return false; }
bool UPnP_Shutdown(UPnPPortState*, bool, bool) { return false; }

bool CNetworkConfig::StartPortMapping(const char*, std::uint32_t, std::int32_t, CancelFlag) { return true; }
void CNetworkConfig::UPnPShutdown() {}
void CNetworkConfig::Log(const char* text) const
{
    if (m_logHook != nullptr)
        m_logHook(text, m_logUser);
}

} // namespace Tarvolin::UPNP
