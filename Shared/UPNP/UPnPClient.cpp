#include "Shared/UPNP/UPnPClient.h"

namespace Tarvolin::UPNP {

void FreeDeviceList(UPnPDeviceEntry* list)
{
    while (list != nullptr) {
        UPnPDeviceEntry* next = list->next;
        delete list;
        list = next;
    }
}
void GatewayUrls::Clear() { *this = GatewayUrls(); }
UPnPClient::UPnPClient() : m_daemonPath(kDefaultDaemonPath), m_discoveryWaitMs(kDiscoveryWaitMs) {}
UPnPClient::~UPnPClient() { Reset(); }
void UPnPClient::Reset()
{
    FreeDeviceList(m_devices);
    m_devices = nullptr;
    m_urls.Clear();
    m_description = GatewayDescription();
}
bool UPnPClient::Discover(bool* connected, CancelFlag) { *connected = false; return false; }
bool UPnPClient::QueryMapping(const char*, std::uint32_t, const char*, bool*, bool*, bool, CancelFlag, char*) { return false; }
bool UPnPClient::AddMapping(const char*, std::uint32_t, const char*, const char*, bool, bool, CancelFlag) { return false; }
bool UPnPClient::DeleteMapping(std::uint32_t, const char*, bool, CancelFlag) { return false; }
void SetClientDefaults(const std::string&, int) {}
void ResetClientDefaults() {}

} // namespace Tarvolin::UPNP
