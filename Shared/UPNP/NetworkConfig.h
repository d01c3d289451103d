#pragma once
// Port mapping of one download session on the home router, through the
// UPnP client. The session's UPnP worker calls StartPortMapping when the
// engine listens; the session calls UPnPShutdown at the end of its run. A
// router's mapping is left as it was found: one that already existed for
// this machine is put back with its enabled flag, one this session added is
// deleted. Only a mapping whose internal client is this machine's own
// address counts as ours; a mapping of the port for another machine is left
// untouched (not mapped, never rewritten).

#include <atomic>
#include <cstdint>

#include "Shared/UPNP/UPnPClient.h"

namespace Tarvolin::UPNP {

// Description given to the session's mappings.
inline constexpr const char* kMappingDescription = "Tarvolin Downloader";

struct UPnPPortState {
    char manufacturer[256] = {};
    char model[256] = {};        // the report's device text
    char modelNumber[256] = {};
    char deviceUrl[256] = {};
    char logLine[256] = {};      // "Add UPnP Device port forward: %d"
    bool mappingExisted = false; // the router already had our mapping of the port
    bool existingEnabled = false;
    bool gatewayFound = false;   // a connected gateway was found
    bool mapped = false;         // the port is mapped (by this session or before it)
    std::uint8_t result = 0;
    std::uint32_t port = 0;
    char localAddress[256] = {}; // the mapping's internal client
    bool otherClient = false;    // the port was mapped for another machine: left alone
};

using UPnPLogHook = void (*)(const char* text, void* user);

// The mapping sequence: discover, query, add. True when the port is mapped.
bool UPnP_Startup(UPnPPortState* state, UPnPLogHook hook, void* user, CancelFlag cancel);
// Restores (mappingExisted) or deletes the mapping with a fresh client and
// no cancel flag. True when the gateway accepted it. A mapping of the port
// that by now belongs to another machine is left alone (false).
bool UPnP_Shutdown(UPnPPortState* state, bool mappingExisted, bool existingEnabled);

class CNetworkConfig {
public:
    CNetworkConfig() = default;
    virtual ~CNetworkConfig() = default;
    CNetworkConfig(const CNetworkConfig&) = delete;
    CNetworkConfig& operator=(const CNetworkConfig&) = delete;

    // Keeps address (at most 255 bytes), port and setting; setting 1 maps
    // nothing. True on success, and on failure unless the cancel flag is set.
    bool StartPortMapping(const char* localAddress, std::uint32_t port, std::int32_t upnpSetting,
                          CancelFlag cancel);
    // Undoes what StartPortMapping did (nothing unless it mapped the port).
    void UPnPShutdown();
    // The engine's port notice; the answer is always false.
    bool OnPortNotice(std::uint32_t /*port*/, std::int32_t /*phase*/) { return false; }

    void SetLogHook(UPnPLogHook hook, void* user)
    {
        m_logHook = hook;
        m_logUser = user;
    }
    void Log(const char* text) const;

    const UPnPPortState& PortState() const { return m_portState; }
    bool IsMapped() const { return m_portState.mapped; }
    const char* Model() const { return m_portState.model; }
    std::int32_t State() const { return m_state; }
    std::int32_t UPnPSetting() const { return m_upnpSetting; }

    UPnPPortState m_portState;
    std::int32_t m_upnpSetting = 10;
    UPnPLogHook m_logHook = nullptr;
    void* m_logUser = nullptr;
    std::int32_t m_state = 0;  // 2 while this session holds a mapping to undo
};

} // namespace Tarvolin::UPNP
