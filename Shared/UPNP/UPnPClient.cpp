// The client of one mapping job: discovery and gateway choice, then the
// port-mapping operations on the chosen gateway.

#include <cstdio>
#include <mutex>
#include <string>

#include "Shared/UPNP/UPnPInternal.h"

namespace Tarvolin::UPNP {

namespace {

// Guards the three defaults below. The setters and the UPnPClient constructor each take it for
// themselves, and it is not recursive.
std::mutex g_defaultsLock;
std::string g_defaultDaemonPath = kDefaultDaemonPath;
int g_defaultDiscoveryWaitMs = kDiscoveryWaitMs;
bool g_defaultMulticast = true;

void Complain(const char* text) { std::fprintf(stderr, "%s\n", text); }

} // namespace

void SetClientDefaults(const std::string& daemonPath, int discoveryWaitMs)
{
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    g_defaultDaemonPath = daemonPath;
    g_defaultDiscoveryWaitMs = discoveryWaitMs;
}

void SetMulticastDiscovery(bool allowed)
{
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    g_defaultMulticast = allowed;
}

void ResetClientDefaults()
{
    // Called without holding g_defaultsLock, because each setter locks it and a second lock by the
    // same thread would be undefined behaviour, typically a deadlock.
    SetClientDefaults(kDefaultDaemonPath, kDiscoveryWaitMs);
    SetMulticastDiscovery(true);
}

UPnPClient::UPnPClient()
{
    // The defaults are copied under the lock, so a later change to them reaches only clients
    // constructed afterwards.
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    m_daemonPath = g_defaultDaemonPath;
    m_discoveryWaitMs = g_defaultDiscoveryWaitMs;
    m_multicast = g_defaultMulticast;
}

UPnPClient::~UPnPClient() { Reset(); }

void UPnPClient::Reset()
{
    // The client owns this list. The pointer is nulled after the free so that a later Reset, at
    // the latest the one in the destructor, does not free the same entries again.
    FreeDeviceList(m_devices);
    m_devices = nullptr;
    m_urls.Clear();
    m_description = GatewayDescription();
}

bool UPnPClient::Discover(bool* connected, CancelFlag cancel)
{
    *connected = false;
    // Must come before m_devices is assigned, or the previous list would leak. It also empties the
    // URLs, so a failed search does not leave an old gateway looking usable.
    Reset();
    if (m_multicast) {
        m_devices = DiscoverDevices(m_discoveryWaitMs, nullptr, m_daemonPath.c_str(), false, cancel);
    } else {
        // Without multicast only the daemon is asked. The first target that yields a list wins,
        // and the remaining passes do nothing. The daemon request takes no cancel flag, so cancel
        // is checked between requests.
        for (const char* target : {kTargetGateway, kTargetWanIp, kTargetWanPpp, kTargetRoot})
            if (m_devices == nullptr && !Detail::IsCancelled(cancel))
                m_devices = AskDiscoveryDaemon(target, m_daemonPath.c_str());
    }
    if (m_devices == nullptr)
        return false;
    int found = SelectGateway(m_devices, &m_urls, &m_description, m_localAddress, sizeof m_localAddress, cancel);
    // A result of 2 or 3 with a control URL still counts as chosen: Discover then returns true
    // while *connected stays false.
    if (found == 0 || m_urls.Empty())
        return false;
    *connected = found == 1;
    return true;
}

bool UPnPClient::EnsureGateway(bool rediscover, CancelFlag cancel)
{
    // A control URL kept from an earlier discovery is reused without any network traffic unless
    // the caller asks for a new search.
    if (!m_urls.Empty() && !rediscover)
        return true;
    bool connected = false;
    // Stricter than Discover, as the gateway must also be connected. Discover has to be the left
    // operand because it writes the flag read on the right.
    return Discover(&connected, cancel) && connected;
}

bool UPnPClient::QueryMapping(const char* clientAddress, std::uint32_t port, const char* protocol, bool* exists,
                              bool* enabled, bool rediscover, CancelFlag cancel, char* internalClient)
{
    *exists = false;
    *enabled = false;
    // The outputs are cleared before the first possible failure, so an early return reports no
    // mapping and an empty client.
    if (internalClient != nullptr)
        internalClient[0] = '\0';
    if (!EnsureGateway(rediscover, cancel))
        return false;
    std::string portText = std::to_string(port);
    const char* name = NormaliseProtocol(protocol);
    if (name == nullptr) {
        Complain("invalid protocol");
        return false;
    }
    // The address is only checked for null, not compared with the entry. A mapping that points to
    // another host is reported as existing too, and internalClient tells the caller whose it is.
    if (clientAddress == nullptr) {
        Complain("invalid arguments");
        return false;
    }
    if (Detail::IsCancelled(cancel)) {
        Complain("user break");
        return false;
    }
    // Both pointers borrow from members that Reset clears, so they are taken after EnsureGateway,
    // which may run a new discovery.
    const char* control = m_urls.connectionControlUrl.c_str();
    const char* type = m_description.connection.serviceType;
    char external[16];
    RequestExternalAddress(control, type, external, cancel);
    if (Detail::IsCancelled(cancel))
        return false;
    char client[16];
    // Five digits and the terminating zero, enough for "65535".
    char internalPort[6];
    char enabledText[6];
    // A reply carrying an error code gives -1 here, so a refused lookup returns false with *exists
    // still false.
    if (RequestPortMappingEntry(control, type, portText.c_str(), name, client, internalPort, enabledText, cancel) !=
        0)
        return false;
    *exists = internalPort[0] != '\0';
    *enabled = enabledText[0] != '0';
    if (internalClient != nullptr)
        Detail::CopyCut(internalClient, 16, client);
    return true;
}

bool UPnPClient::AddMapping(const char* clientAddress, std::uint32_t port, const char* protocol,
                            const char* description, bool enabled, bool rediscover, CancelFlag cancel)
{
    if (!EnsureGateway(rediscover, cancel))
        return false;
    std::string portText = std::to_string(port);
    const char* name = NormaliseProtocol(protocol);
    if (name == nullptr) {
        Complain("invalid protocol");
        return false;
    }
    if (Detail::IsCancelled(cancel)) {
        Complain("user break");
        return false;
    }
    if (clientAddress == nullptr) {
        Complain("Wrong arguments");
        return false;
    }
    const char* control = m_urls.connectionControlUrl.c_str();
    const char* type = m_description.connection.serviceType;
    char external[16];
    RequestExternalAddress(control, type, external, cancel);
    // The same text serves as external and internal port: 8080 on the gateway leads to 8080 on
    // clientAddress.
    if (RequestAddPortMapping(control, type, portText.c_str(), portText.c_str(), clientAddress, description, name,
                              enabled ? "1" : "0", cancel) != 0)
        return false;
    char client[16];
    char internalPort[6];
    char enabledText[6];
    // The entry is read back, so success means the gateway also reports a mapping for this port
    // and protocol. Its contents are not compared with what was requested.
    return RequestPortMappingEntry(control, type, portText.c_str(), name, client, internalPort, enabledText,
                                   cancel) == 0;
}

bool UPnPClient::DeleteMapping(std::uint32_t port, const char* protocol, bool rediscover, CancelFlag cancel)
{
    if (!EnsureGateway(rediscover, cancel))
        return false;
    std::string portText = std::to_string(port);
    const char* name = NormaliseProtocol(protocol);
    if (name == nullptr) {
        Complain("invalid protocol");
        return false;
    }
    return RequestDeletePortMapping(m_urls.connectionControlUrl.c_str(), m_description.connection.serviceType,
                                    portText.c_str(), name, cancel) == 0;
}

} // namespace Tarvolin::UPNP
