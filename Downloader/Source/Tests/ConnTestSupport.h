// Helpers of the connection layer and HTTP client tests: the layer started
// for a test's scope (listeners bound to the loopback only), owners that
// record what the layer tells them, and waiting with a bound.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader::TestHelp {

inline std::uint32_t Loopback()
{
    return htonl(INADDR_LOOPBACK);
}

using Tarvolin::Test::WaitUntil;

// Listens (through the socket API) on a port the kernel chose free,
// trying another when a parallel test took it first; the port, or 0.
inline std::uint16_t ListenOnFreePort(ConnCallback callback, std::uint32_t owner)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = Tarvolin::Test::FreeLoopbackPort();
        if (port != 0 && ListenOn(port, callback, owner, true) == 1)
            return port;
    }
    return 0;
}

// A loopback port where nothing listens, held for the holder's life (the
// shared test servers' RefusingPort: a bound socket that never listens, so
// no parallel test can take the port meanwhile).
using ReservedPort = Tarvolin::Test::RefusingPort;

// The layer running for the holder's life; listeners bind to 127.0.0.1.
class LayerScope {
public:
    LayerScope()
    {
        Internal::SetListenAddress(htonl(INADDR_LOOPBACK));
        started = NetStartup() && ConnIsRunning();
    }
    ~LayerScope()
    {
        NetShutdown();
        Internal::SetReleaseDelay(5000);
        ConnSetConnectTimeout(0);
    }
    LayerScope(const LayerScope&) = delete;
    LayerScope& operator=(const LayerScope&) = delete;
    bool started = false;
};

// Holds the connect allowance above 0 for its life, so that connects start
// at once.
class DirectConnects {
public:
    DirectConnects() { ConnAddConnectAllowance(1); }
    ~DirectConnects() { ConnAddConnectAllowance(-1); }
    DirectConnects(const DirectConnects&) = delete;
    DirectConnects& operator=(const DirectConnects&) = delete;
};

struct RecordedEvent {
    ConnHandle handle = 0;
    std::int32_t event = 0;
    std::string data;       // what was delivered (event 4), at most keepBytes of it
    std::uint32_t length = 0;  // how much was delivered
    std::uint32_t taken = 0;
    ConnAddressPair addresses{};
    std::chrono::steady_clock::time_point when;
};

// An owner that records every event of its connections. Its owner value is
// a fresh one; the layer's callback finds the recorder by it.
class ConnRecorder {
public:
    ConnRecorder() : m_owner(ConnNewOwnerValue())
    {
        std::lock_guard<std::recursive_mutex> hold(Registry().lock);
        Registry().byOwner[m_owner] = this;
    }
    ~ConnRecorder()
    {
        std::lock_guard<std::recursive_mutex> hold(Registry().lock);
        Registry().byOwner.erase(m_owner);
    }
    ConnRecorder(const ConnRecorder&) = delete;
    ConnRecorder& operator=(const ConnRecorder&) = delete;

    std::uint32_t Owner() const { return m_owner; }
    static ConnCallback Callback() { return &Deliver; }

    // How many bytes of a data event to take (by default all of them).
    std::function<std::uint32_t(ConnHandle, const std::string&)> take;
    // How much of each delivery is kept in the record.
    std::size_t keepBytes = static_cast<std::size_t>(-1);
    // Called on every event, after it is recorded, on the layer's thread.
    std::function<void(const RecordedEvent&)> onEvent;

    std::vector<RecordedEvent> Events()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }
    std::vector<std::int32_t> EventsOf(ConnHandle handle)
    {
        std::vector<std::int32_t> events;
        for (const RecordedEvent& event : Events())
            if (event.handle == handle)
                events.push_back(event.event);
        return events;
    }
    bool Has(ConnHandle handle, std::int32_t event)
    {
        for (const RecordedEvent& recorded : Events())
            if (recorded.handle == handle && recorded.event == event)
                return true;
        return false;
    }
    // The bytes the owner took, in order.
    std::string Received(ConnHandle handle)
    {
        std::string received;
        for (const RecordedEvent& event : Events())
            if (event.handle == handle && event.event == k_connEventData)
                received += event.data.substr(0, event.taken);
        return received;
    }
    bool WaitFor(ConnHandle handle, std::int32_t event, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return Has(handle, event); }, timeoutMs);
    }
    bool WaitForReceived(ConnHandle handle, const std::string& bytes, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return Received(handle).size() >= bytes.size(); }, timeoutMs) &&
               Received(handle) == bytes;
    }
    // The handles that had an event, in the order of their first event.
    std::vector<ConnHandle> Handles()
    {
        std::vector<ConnHandle> handles;
        for (const RecordedEvent& event : Events()) {
            bool seen = false;
            for (ConnHandle handle : handles)
                seen = seen || handle == event.handle;
            if (!seen)
                handles.push_back(event.handle);
        }
        return handles;
    }

private:
    struct RegistryData {
        std::recursive_mutex lock;
        std::map<std::uint32_t, ConnRecorder*> byOwner;
    };
    static RegistryData& Registry()
    {
        static RegistryData s_registry;
        return s_registry;
    }

    static std::uint8_t Deliver(ConnHandle handle, const ConnAddressPair* addresses, std::int32_t event,
                                std::uint32_t owner, const std::uint8_t* data, std::uint32_t* length)
    {
        std::lock_guard<std::recursive_mutex> hold(Registry().lock);
        const auto found = Registry().byOwner.find(owner);
        if (found != Registry().byOwner.end())
            found->second->Record(handle, addresses, event, data, length);
        return 0;
    }

    void Record(ConnHandle handle, const ConnAddressPair* addresses, std::int32_t event, const std::uint8_t* data,
                std::uint32_t* length)
    {
        RecordedEvent recorded;
        recorded.handle = handle;
        recorded.event = event;
        recorded.when = std::chrono::steady_clock::now();
        if (addresses != nullptr)
            recorded.addresses = *addresses;
        if (event == k_connEventData && data != nullptr && length != nullptr) {
            recorded.length = *length;
            recorded.data.assign(reinterpret_cast<const char*>(data), std::min<std::size_t>(*length, keepBytes));
            std::uint32_t taken = take ? take(handle, recorded.data) : *length;
            if (taken > *length)
                taken = *length;
            recorded.taken = taken;
            *length = taken;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_events.push_back(recorded);
        }
        if (onEvent)
            onEvent(recorded);
    }

    const std::uint32_t m_owner;
    std::mutex m_lock;
    std::vector<RecordedEvent> m_events;
};

} // namespace Tarvolin::Downloader::TestHelp
