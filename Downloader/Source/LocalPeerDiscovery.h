// Local peer discovery over DNS-SD, and the machine's address.
//
// LocalPeerDiscovery registers the session's own service, browses for
// services of the same type, resolves each one found to a host and port
// (one resolve at a time, each service once) and reports peers that appear
// and disappear to one callback; its own service is never reported. On
// Linux the DNS-SD calls are those of avahi's compatibility library, which
// needs a running avahi daemon: without one every call fails, the object
// reports itself unregistered, and the session runs without local peers.
// The references' sockets are polled with a zero time-out.
//
// The object is used only by the session's thread; the replies and the
// callback run inside Poll.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tarvolin::Downloader {

struct LocalPeerEntry {
    std::string serviceName;
    std::string registrationType;
    std::string replyDomain;
    std::uint8_t resolveStarted = 0;
    std::uint8_t resolveFailed = 0;
    std::string hostTarget;
    std::uint16_t port = 0;   // host byte order
};

// (entry, host target, port, added, user value)
using LocalPeerCallback = void (*)(const LocalPeerEntry& entry, const std::string& host, std::uint16_t port,
                                   bool added, void* user);

// The full service name: the name with every blank as "\032", ".", the
// registration type, then the domain.
std::string FullServiceName(const std::string& name, const std::string& type, const std::string& domain);

class LocalPeerDiscovery {
public:
    LocalPeerDiscovery();
    ~LocalPeerDiscovery();
    LocalPeerDiscovery(const LocalPeerDiscovery&) = delete;
    LocalPeerDiscovery& operator=(const LocalPeerDiscovery&) = delete;

    bool Register(const std::string& serviceName, const std::string& registrationType, std::uint16_t port);
    bool Browse(const std::string& registrationType);
    // One non-blocking round; false on a socket or processing error.
    bool Poll();
    void SetPeerCallback(LocalPeerCallback callback, void* user)
    {
        m_callback = callback;
        m_user = user;
    }

    bool IsRegistered() const { return m_registered != 0; }
    bool IsResolving() const { return m_resolving != 0; }
    const std::string& GetOwnFullName() const { return m_ownFullName; }
    const std::map<std::string, LocalPeerEntry>& GetPeers() const { return m_peers; }

    // What the replies did so far (for the session's log and for tests).
    struct Counters {
        std::uint32_t browseAdds = 0;
        std::uint32_t browseRemoves = 0;
        std::uint32_t resolvesStarted = 0;
        std::uint32_t resolveStartsFailed = 0;
        std::uint32_t resolveReplies = 0;
        std::uint32_t resolveErrors = 0;
        std::uint32_t pollErrors = 0;
        std::int32_t lastError = 0;
    };
    const Counters& GetCounters() const { return m_counters; }

    // The reply handlers (public for the C callbacks and for tests).
    void OnRegistered(std::int32_t error, const char* name, const char* type, const char* domain);
    void OnBrowse(bool added, std::int32_t error, const char* name, const char* type, const char* domain);
    void OnResolved(std::int32_t error, const char* fullName, const char* host, std::uint16_t networkPort);
    // Starts the next resolve when none runs (step 4 of a poll).
    void StartNextResolve();

private:
    std::map<std::string, LocalPeerEntry> m_peers;
    void* m_registration = nullptr;
    void* m_browse = nullptr;
    void* m_resolve = nullptr;
    std::string m_ownFullName;
    // The peer table's key of the entry being resolved: the reply is
    // matched to it, since the daemon escapes more characters in the
    // reply's full name than blanks (such as "=", the Base64 padding).
    std::string m_resolvingKey;
    std::uint8_t m_registered = 0;
    std::uint8_t m_resolving = 0;
    LocalPeerCallback m_callback = nullptr;
    void* m_user = nullptr;
    Counters m_counters;

public:
    // The resolve call, replaced by tests that drive the replies by hand
    // (answers whether a resolve was started).
    using ResolveStarter = bool (*)(LocalPeerDiscovery* self, const LocalPeerEntry& entry, void** reference);
    static void SetResolveStarter(ResolveStarter starter);
};

// The hardware address of the machine's primary Ethernet interface: the
// first real interface under /sys/class/net (the one the machine identifier
// takes: names in sorted order, "lo" and interfaces without a device behind
// them skipped, an all-zero address skipped). False when there is none; the
// caller has its own fall-back.
bool GetPrimaryEthernetAddress(std::uint8_t out[6]);

} // namespace Tarvolin::Downloader
