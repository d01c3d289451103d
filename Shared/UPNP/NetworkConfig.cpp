// A download session's port mapping on the home router.

#include "Shared/UPNP/NetworkConfig.h"

#include <cstdio>
#include <cstring>

#include "Shared/UPNP/UPnPInternal.h"

namespace Tarvolin::UPNP {

namespace {

void Say(UPnPLogHook hook, void* user, const char* text)
{
    if (hook != nullptr)
        hook(text, user);
}

void SayWith(UPnPLogHook hook, void* user, const char* prefix, const char* value)
{
    // `line` ends with this call, so a hook that wants the text later must copy it.
    std::string line = prefix;
    line += value;
    Say(hook, user, line.c_str());
}

} // namespace

// Works with a client of its own and leaves its findings in `state`; the session's m_state is left
// to the caller. A failed query and a mapping that exists but is disabled both go on to
// AddMapping.
bool UPnP_Startup(UPnPPortState* state, UPnPLogHook hook, void* user, CancelFlag cancel)
{
    using Detail::CopyCut;
    Say(hook, user, "Creating UPnP interface");
    UPnPClient client;
    Say(hook, user, "Getting UPnPDevice Information");
    // Cleared before the first step that can fail, so each failing return leaves the port reported
    // as unmapped.
    state->mapped = false;

    bool connected = false;
    if (!client.Discover(&connected, cancel) || !connected) {
        Say(hook, user, "No UPnP Device Found.");
        state->gatewayFound = false;
        return false;
    }
    const GatewayDeviceInfo& gateway = client.Description().gateway;
    CopyCut(state->manufacturer, sizeof state->manufacturer, gateway.manufacturer);
    CopyCut(state->model, sizeof state->model, gateway.modelName);
    CopyCut(state->modelNumber, sizeof state->modelNumber, gateway.modelNumber);
    CopyCut(state->deviceUrl, sizeof state->deviceUrl, gateway.manufacturerUrl);
    Say(hook, user, "UPnP device Found:");
    SayWith(hook, user, "Manufacturer: ", state->manufacturer);
    SayWith(hook, user, "Model: ", state->model);
    SayWith(hook, user, "Model Number: ", state->modelNumber);
    SayWith(hook, user, "Device URL: ", state->deviceUrl);
    state->gatewayFound = true;
    // The state is reused when a session maps again, so what an earlier pass found is cleared
    // here; StartPortMapping saves the flags it still needs beforehand.
    state->mappingExisted = false;
    state->existingEnabled = false;
    state->otherClient = false;

    bool exists = false;
    bool enabled = false;
    char internalClient[16] = {};
    if (client.QueryMapping(state->localAddress, state->port, "TCP", &exists, &enabled, false, cancel,
                            internalClient)) {
        // A mapping of the port for another machine is not ours: it is
        // neither counted as mapped nor ever rewritten.
        if (exists && std::strcmp(internalClient, state->localAddress) != 0) {
            state->otherClient = true;
            SayWith(hook, user, "Port-mapping belongs to another machine: ", internalClient);
            return false;
        }
        state->mappingExisted = exists;
        state->existingEnabled = enabled;
    } else {
        Say(hook, user, "Could not find port mappings on UPnP Device.");
    }
    // Nothing is written to the router in this case, yet `mapped` is set; with mappingExisted
    // true, the shutdown puts the mapping back instead of deleting it.
    if (state->mappingExisted && state->existingEnabled) {
        Say(hook, user, "Port-mapping already exists.");
        state->mapped = true;
        return true;
    }

    std::snprintf(state->logLine, sizeof state->logLine, "Add UPnP Device port forward: %d",
                  static_cast<int>(state->port));
    Say(hook, user, state->logLine);
    if (!client.AddMapping(state->localAddress, state->port, "TCP", kMappingDescription, true, false, cancel)) {
        Say(hook, user, "Unable to successfully forward port.");
        return false;
    }
    state->mapped = true;
    Say(hook, user, "External port has been successfully mapped.");
    return true;
}

bool UPnP_Shutdown(UPnPPortState* state, bool mappingExisted, bool existingEnabled)
{
    UPnPClient client;
    bool connected = false;
    if (!client.Discover(&connected, nullptr) || !connected)
        return false;
    bool exists = false;
    bool enabled = false;
    char internalClient[16] = {};
    // Another machine may have taken the port during the session. Only a mapping found with a
    // different client address stops the undo; when the query fails or finds nothing, the restore
    // or delete below is still tried.
    if (client.QueryMapping(state->localAddress, state->port, "TCP", &exists, &enabled, false, nullptr,
                            internalClient) &&
        exists && std::strcmp(internalClient, state->localAddress) != 0) {
        state->otherClient = true;
        return false;
    }
    // A mapping found disabled was rewritten as enabled by UPnP_Startup; existingEnabled false now
    // writes it back disabled.
    if (mappingExisted)
        return client.AddMapping(state->localAddress, state->port, "TCP", kMappingDescription, existingEnabled,
                                 false, nullptr);
    return client.DeleteMapping(state->port, "TCP", false, nullptr);
}

bool CNetworkConfig::StartPortMapping(const char* localAddress, std::uint32_t port, std::int32_t upnpSetting,
                                      CancelFlag cancel)
{
    // A rebuilt engine maps again while this session still holds the
    // mapping of the engine before it: the same port keeps what the router
    // had before the session (so the end puts that back, not our own
    // mapping); another port gives the old mapping back first.
    bool holding = m_state == 2;
    // UPnP_Startup overwrites both flags. If the router had no mapping at first, mappingExisted is
    // false; a second pass on the same port finds the session's own mapping and sets it true, and
    // without the saved false the end would restore that mapping instead of deleting it.
    bool keptExisted = m_portState.mappingExisted;
    bool keptEnabled = m_portState.existingEnabled;
    if (holding && port != m_portState.port) {
        // This has to come before the new address and port are stored, since the shutdown reads
        // the old ones from m_portState.
        UPnPShutdown();
        holding = false;
    }

    Detail::CopyCut(m_portState.localAddress, sizeof m_portState.localAddress, localAddress ? localAddress : "");
    m_upnpSetting = upnpSetting;
    m_portState.port = port;
    if (upnpSetting != 1 && UPnP_Startup(&m_portState, m_logHook, m_logUser, cancel)) {
        if (holding) {
            m_portState.mappingExisted = keptExisted;
            m_portState.existingEnabled = keptEnabled;
        }
        m_portState.result = 0;
        // Also set when an existing mapping was adopted without a write, so the shutdown handles
        // both cases.
        m_state = 2;
        return true;
    }
    if (holding && m_portState.otherClient) {
        // Another machine holds the port by now: nothing is ours to undo.
        m_state = 0;
        m_portState.mapped = false;
    } else if (holding) {
        // The earlier engine's mapping is still on the router: it stays
        // ours to undo at the end.
        m_portState.mapped = true;
        // The failed pass may have replaced these flags before it gave up, so the earlier findings
        // go back in.
        m_portState.mappingExisted = keptExisted;
        m_portState.existingEnabled = keptEnabled;
    }
    return !Detail::IsCancelled(cancel);
}

void CNetworkConfig::UPnPShutdown()
{
    if (!m_portState.mapped)
        return;
    if (!m_portState.mappingExisted) {
        char line[64];
        std::snprintf(line, sizeof line, "Removing port %d from UPnP device", static_cast<int>(m_portState.port));
        Log(line);
    }
    if (m_state == 2) {
        Log("begin - UPnP_Shutdown");
        bool ok = UPnP_Shutdown(&m_portState, m_portState.mappingExisted, m_portState.existingEnabled);
        Log("end - UPnP_Shutdown");
        Log(ok ? "Success!" : "Error.");
        // Cleared after one attempt whatever its result, so a second call returns at the `mapped`
        // check and does not contact the router again.
        m_state = 0;
        m_portState.mapped = false;
    }
}

void CNetworkConfig::Log(const char* text) const
{
    if (m_logHook != nullptr)
        m_logHook(text, m_logUser);
}

} // namespace Tarvolin::UPNP
