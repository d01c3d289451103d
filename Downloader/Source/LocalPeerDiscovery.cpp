/*
 * Keeps a table of peers found through DNS-SD and reports them to a callback. Register and Browse
 * each open a reference, and Poll then drives the rest: it lets the library process a readable
 * reference, whose C reply function passes the result to OnRegistered, OnBrowse or OnResolved
 * through the context pointer. Browse replies fill m_peers, and StartNextResolve takes entries
 * from it one at a time until each has been tried. Replies and callbacks therefore run on the
 * thread that calls Poll, and the table has no lock.
 */
#include "Downloader/Source/LocalPeerDiscovery.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <cerrno>

#include "Shared/TRegCompat/MachineIdentifier.h"

namespace Tarvolin::Downloader {

namespace {

// The class keeps its references as void*, so its header does not need dns_sd.h.
DNSServiceRef Ref(void* reference)
{
    return static_cast<DNSServiceRef>(reference);
}

// Takes the pointer by reference and clears it, so a second call does nothing and Poll passes over
// the slot.
void Deallocate(void*& reference)
{
    if (reference != nullptr)
        DNSServiceRefDeallocate(Ref(reference));
    reference = nullptr;
}

// The reply carries the name actually registered, which can differ from the one asked for when the
// daemon renames a service after a conflict.
void DNSSD_API RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                             const char* type, const char* domain, void* context)
{
    static_cast<LocalPeerDiscovery*>(context)->OnRegistered(error, name, type, domain);
}

void DNSSD_API BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                           const char* name, const char* type, const char* domain, void* context)
{
    static_cast<LocalPeerDiscovery*>(context)->OnBrowse((flags & kDNSServiceFlagsAdd) != 0, error, name, type,
                                                        domain);
}

void DNSSD_API ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                            const char* fullName, const char* host, uint16_t port, uint16_t, const unsigned char*,
                            void* context)
{
    // The port is handed on in network byte order; OnResolved converts it.
    static_cast<LocalPeerDiscovery*>(context)->OnResolved(error, fullName, host, port);
}

// Writes the reference only on success. The name, type and domain are the ones the browse reply
// gave, as DNS-SD expects for a resolve.
bool StartResolve(LocalPeerDiscovery* self, const LocalPeerEntry& entry, void** reference)
{
    DNSServiceRef made = nullptr;
    const DNSServiceErrorType error =
        DNSServiceResolve(&made, 0, kDNSServiceInterfaceIndexAny, entry.serviceName.c_str(),
                          entry.registrationType.c_str(), entry.replyDomain.c_str(), ResolveReply, self);
    if (error != kDNSServiceErr_NoError || made == nullptr)
        return false;
    *reference = made;
    return true;
}

// Shared by every LocalPeerDiscovery object in the process.
LocalPeerDiscovery::ResolveStarter g_resolveStarter = StartResolve;

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

void LocalPeerDiscovery::SetResolveStarter(ResolveStarter starter)
{
    // Null puts the real resolve call back.
    g_resolveStarter = starter != nullptr ? starter : StartResolve;
}

// No dot is added between type and domain, because the type in a reply already ends in one: "My
// PC", "_x._tcp." and "local." give "My\032PC._x._tcp.local.".
std::string FullServiceName(const std::string& name, const std::string& type, const std::string& domain)
{
    std::string full;
    for (char c : name) {
        if (c == ' ')
            full += "\\032";
        else
            full += c;
    }
    return full + "." + type + domain;
}

LocalPeerDiscovery::LocalPeerDiscovery() = default;

// Each reference was opened with this object as its context, so all must be released before the
// object goes.
LocalPeerDiscovery::~LocalPeerDiscovery()
{
    Deallocate(m_resolve);
    Deallocate(m_browse);
    Deallocate(m_registration);
}

bool LocalPeerDiscovery::Register(const std::string& serviceName, const std::string& registrationType,
                                  std::uint16_t port)
{
    // A second registration is refused while the first is held, and the first stays in force.
    if (m_registration != nullptr)
        return false;
    DNSServiceRef made = nullptr;
    // The null domain and host choose the daemon's defaults, and the port must be in network byte
    // order.
    const DNSServiceErrorType error =
        DNSServiceRegister(&made, 0, kDNSServiceInterfaceIndexAny, serviceName.c_str(), registrationType.c_str(),
                           nullptr, nullptr, htons(port), 0, nullptr, RegisterReply, this);
    if (error != kDNSServiceErr_NoError || made == nullptr)
        return false;
    m_registration = made;
    // Set as soon as the call is accepted; the service's own name arrives later, through
    // RegisterReply inside a Poll.
    m_registered = 1;
    return true;
}

bool LocalPeerDiscovery::Browse(const std::string& registrationType)
{
    // A new browse replaces the old one. If it fails, no browse is left, but the peers already in
    // the table stay.
    Deallocate(m_browse);
    DNSServiceRef made = nullptr;
    const DNSServiceErrorType error = DNSServiceBrowse(&made, 0, kDNSServiceInterfaceIndexAny,
                                                       registrationType.c_str(), nullptr, BrowseReply, this);
    if (error != kDNSServiceErr_NoError || made == nullptr)
        return false;
    m_browse = made;
    return true;
}

void LocalPeerDiscovery::OnRegistered(std::int32_t error, const char* name, const char* type, const char* domain)
{
    if (error == kDNSServiceErr_NoError)
        m_ownFullName = FullServiceName(OrEmpty(name), OrEmpty(type), OrEmpty(domain));
}

void LocalPeerDiscovery::OnBrowse(bool added, std::int32_t, const char* name, const char* type, const char* domain)
{
    const std::string full = FullServiceName(OrEmpty(name), OrEmpty(type), OrEmpty(domain));
    ++(added ? m_counters.browseAdds : m_counters.browseRemoves);
    if (added) {
        // An add for a name already in the table starts the entry afresh, with its flags cleared,
        // so it is resolved again.
        LocalPeerEntry& entry = m_peers[full];
        entry = LocalPeerEntry{};
        entry.serviceName = OrEmpty(name);
        entry.registrationType = OrEmpty(type);
        entry.replyDomain = OrEmpty(domain);
        return;
    }
    auto it = m_peers.find(full);
    if (it == m_peers.end())
        return;
    // Runs before the erase because the callback receives references into the entry. A peer that
    // was never resolved is reported with an empty host and port 0.
    if (m_callback != nullptr && full != m_ownFullName)
        m_callback(it->second, it->second.hostTarget, it->second.port, false, m_user);
    m_peers.erase(it);
}

void LocalPeerDiscovery::OnResolved(std::int32_t error, const char* fullName, const char* host,
                                    std::uint16_t networkPort)
{
    ++m_counters.resolveReplies;
    if (error != kDNSServiceErr_NoError) {
        ++m_counters.resolveErrors;
        m_counters.lastError = error;
    }
    if (error == kDNSServiceErr_NoError) {
        // Looks under the remembered key first and tries the reply's own name only when that key
        // is gone. When neither is found, as for a peer removed meanwhile, the reply is dropped.
        auto it = m_peers.find(m_resolvingKey);
        if (it == m_peers.end())
            it = m_peers.find(OrEmpty(fullName));
        if (it != m_peers.end()) {
            it->second.hostTarget = OrEmpty(host);
            it->second.port = ntohs(networkPort);
            // Set again because an add during the resolve may have cleared it; without this the
            // entry would be resolved twice.
            it->second.resolveStarted = 1;
            if (m_callback != nullptr && it->first != m_ownFullName)
                m_callback(it->second, it->second.hostTarget, it->second.port, true, m_user);
        }
    }
    // Cleared after an error too, so the next entry gets its turn. The failed one keeps
    // resolveStarted and is not retried.
    m_resolving = 0;
    m_resolvingKey.clear();
}

void LocalPeerDiscovery::StartNextResolve()
{
    if (m_resolving != 0)
        return;
    for (auto& [name, entry] : m_peers) {
        if (entry.resolveStarted != 0 || entry.resolveFailed != 0)
            continue;
        // The previous resolve's reference is released here rather than in OnResolved, which runs
        // while the library is still processing that reference.
        Deallocate(m_resolve);
        void* made = nullptr;
        if (g_resolveStarter(this, entry, &made)) {
            m_resolve = made;
            m_resolving = 1;
            m_resolvingKey = name;
            entry.resolveStarted = 1;
            ++m_counters.resolvesStarted;
            return;
        }
        // Marks the entry so later rounds pass over it, and the loop goes straight on to the next
        // one.
        entry.resolveFailed = 1;
        ++m_counters.resolveStartsFailed;
    }
}

bool LocalPeerDiscovery::Poll()
{
    void* references[3] = {m_registration, m_browse, m_resolve};
    pollfd fds[3];
    int which[3];
    nfds_t count = 0;
    for (int i = 0; i < 3; ++i) {
        // Absent references are left out, so which[] maps each polled slot back to its place in
        // references.
        if (references[i] == nullptr)
            continue;
        const int fd = DNSServiceRefSockFD(Ref(references[i]));
        if (fd < 0)
            continue;
        fds[count] = {fd, POLLIN, 0};
        which[count] = i;
        ++count;
    }
    if (count == 0)
        return true;
    const int ready = poll(fds, count, 0);
    // With nothing readable the round ends here, without starting a resolve.
    if (ready == 0)
        return true;
    if (ready < 0) {
        // An interrupted poll is not an error; the round goes on to StartNextResolve.
        if (errno != EINTR) {
            ++m_counters.pollErrors;
            return false;
        }
    } else {
        for (nfds_t i = 0; i < count; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const DNSServiceErrorType error = DNSServiceProcessResult(Ref(references[which[i]]));
            if (error != kDNSServiceErr_NoError) {
                ++m_counters.pollErrors;
                m_counters.lastError = error;
                return false;
            }
            // One reference is served per round. The others stay readable and are found by the
            // next Poll.
            break;
        }
    }
    StartNextResolve();
    return true;
}

bool GetPrimaryEthernetAddress(std::uint8_t out[6])
{
    return MachineIdentifier::FindNetworkAddress("/sys/class/net", out);
}

} // namespace Tarvolin::Downloader
