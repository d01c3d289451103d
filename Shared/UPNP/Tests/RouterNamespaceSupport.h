// A home router made of network namespaces, for tests of UPnP port mapping.
//
//   LAN namespace  --veth--  router namespace  --veth--  WAN namespace
//   10.77.1.2                10.77.1.1 | 100.128.7.1      100.128.7.2
//
// The router namespace runs miniupnpd (nftables backend, the device
// described as IGD version 1, its own table and chains, a lease file and a
// pid file in the private folder). minissdpd, the discovery daemon, runs in
// the LAN namespace as it would on the machine itself (its socket in the
// private folder): it learns the router from the announcements miniupnpd
// makes when it starts (miniupnpd registers with a daemon only where it
// cannot listen for SSDP itself), and the fixture waits until it knows it. The outside address is
// one of the public range, because miniupnpd refuses to forward behind a
// reserved or private one; nothing routes out of the namespaces, so it is
// never a target. The LAN namespace has its default route through the
// router, so SSDP multicast from the LAN reaches the router's daemons and
// never leaves the namespaces.
//
// A test enters the LAN namespace on its own thread with LanScope (every
// socket made and thread started inside it lives in the LAN); upnpc (Debian's
// UPnP command-line client) runs in the LAN namespace as a third process to list,
// add and delete the router's mappings. Everything is stopped and removed
// when the holder goes. Where the machine does not allow namespaces (not
// root, no veth) or a program is missing, Ready() is false and Error() says
// why: the test skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test::Upnp {

inline constexpr const char* kLanAddress = "10.77.1.2";        // the machine under test
inline constexpr const char* kOtherLanAddress = "10.77.1.3";   // another machine of the LAN (not present)
inline constexpr const char* kRouterLanAddress = "10.77.1.1";
inline constexpr const char* kRouterWanAddress = "100.128.7.1";
inline constexpr const char* kWanPeerAddress = "100.128.7.2";
inline constexpr std::uint16_t kRouterHttpPort = 49152;
// What the router's description says of itself.
inline constexpr const char* kRouterManufacturer = "Tarvolin Test Works";
inline constexpr const char* kRouterModel = "TQ Router 1";
inline constexpr const char* kRouterModelNumber = "42";
inline constexpr const char* kRouterManufacturerUrl = "http://10.77.1.1/maker";

inline std::string SystemProgram(const std::string& name)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((folder + name).c_str(), X_OK) == 0)
            return folder + name;
    return FindProgram(name);
}

// One mapping as upnpc lists it.
struct ListedMapping {
    std::string protocol;
    std::uint32_t externalPort = 0;
    std::string internalClient;
    std::uint32_t internalPort = 0;
    std::string description;
    bool operator==(const ListedMapping&) const = default;
};

// Moves the calling thread into a network namespace (by name, under
// /var/run/netns) and back to where it was when the holder goes. Threads
// started inside inherit the namespace.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& name)
    {
        m_previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_previous >= 0 && target >= 0)
            m_entered = setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~NetnsScope()
    {
        if (m_entered)
            setns(m_previous, CLONE_NEWNET);
        if (m_previous >= 0)
            close(m_previous);
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    bool Entered() const { return m_entered; }

private:
    int m_previous = -1;
    bool m_entered = false;
};

class RouterNamespace {
public:
    struct Options {
        bool router = true;  // start miniupnpd
        bool daemon = true;  // start minissdpd (and have miniupnpd register with it)
    };

    RouterNamespace() : RouterNamespace(Options{}) {}
    explicit RouterNamespace(const Options& options) : m_folder("tarvolin-router-")
    {
        if (geteuid() != 0) {
            m_error = "network namespaces need root";
            return;
        }
        if (m_folder.Folder().empty()) {
            m_error = "no private folder";
            return;
        }
        std::vector<std::string> needed = {"ip", "nft", "upnpc"};
        if (options.router)
            needed.push_back("miniupnpd");
        if (options.daemon)
            needed.push_back("minissdpd");
        for (const auto& name : needed)
            if (SystemProgram(name).empty()) {
                m_error = name + " is needed";
                return;
            }
        m_ip = SystemProgram("ip");
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
        m_lan = "tqul-" + tag;
        m_router = "tqur-" + tag;
        m_wan = "tquw-" + tag;
        m_lanIf = "tqul" + tag;
        m_routerLanIf = "tqurl" + tag;
        m_routerWanIf = "tqurw" + tag;
        m_wanIf = "tquw" + tag;
        for (auto* name : {&m_lanIf, &m_routerLanIf, &m_routerWanIf, &m_wanIf})
            if (name->size() > 15)
                name->erase(0, name->size() - 15);
        const bool linked =
            Ip({"netns", "add", m_lan}) && Ip({"netns", "add", m_router}) && Ip({"netns", "add", m_wan}) &&
            Ip({"link", "add", m_lanIf, "type", "veth", "peer", "name", m_routerLanIf}) &&
            Ip({"link", "set", m_lanIf, "netns", m_lan}) && Ip({"link", "set", m_routerLanIf, "netns", m_router}) &&
            Ip({"link", "add", m_routerWanIf, "type", "veth", "peer", "name", m_wanIf}) &&
            Ip({"link", "set", m_routerWanIf, "netns", m_router}) && Ip({"link", "set", m_wanIf, "netns", m_wan}) &&
            Ip({"-n", m_lan, "addr", "add", std::string(kLanAddress) + "/24", "dev", m_lanIf}) &&
            Ip({"-n", m_router, "addr", "add", std::string(kRouterLanAddress) + "/24", "dev", m_routerLanIf}) &&
            Ip({"-n", m_router, "addr", "add", std::string(kRouterWanAddress) + "/24", "dev", m_routerWanIf}) &&
            Ip({"-n", m_wan, "addr", "add", std::string(kWanPeerAddress) + "/24", "dev", m_wanIf}) &&
            Ip({"-n", m_lan, "link", "set", "lo", "up"}) && Ip({"-n", m_router, "link", "set", "lo", "up"}) &&
            Ip({"-n", m_wan, "link", "set", "lo", "up"}) && Ip({"-n", m_lan, "link", "set", m_lanIf, "up"}) &&
            Ip({"-n", m_router, "link", "set", m_routerLanIf, "up"}) &&
            Ip({"-n", m_router, "link", "set", m_routerWanIf, "up"}) &&
            Ip({"-n", m_wan, "link", "set", m_wanIf, "up"}) &&
            Ip({"-n", m_lan, "route", "add", "default", "via", kRouterLanAddress}) &&
            Ip({"-n", m_router, "route", "add", "default", "via", kWanPeerAddress});
        if (!linked) {
            m_error = "no network namespaces with veth pairs here: " + m_error;
            return;
        }
        if (options.router && !StartRouter(options.daemon))
            return;
        if (!options.router && options.daemon && !StartDaemon())
            return;
        m_ready = true;
    }

    ~RouterNamespace()
    {
        m_miniupnpd.Stop();
        m_minissdpd.Stop();
        // Deleting a namespace deletes its ends of the pairs, and the pairs.
        for (const std::string* name : {&m_lan, &m_router, &m_wan})
            if (!name->empty())
                Ip({"netns", "del", *name});
    }
    RouterNamespace(const RouterNamespace&) = delete;
    RouterNamespace& operator=(const RouterNamespace&) = delete;

    bool Ready() const { return m_ready; }
    const std::string& Error() const { return m_error; }

    const std::string& Folder() const { return m_folder.Folder(); }
    const std::string& LanNamespace() const { return m_lan; }
    const std::string& RouterNamespaceName() const { return m_router; }
    const std::string& RouterLanInterface() const { return m_routerLanIf; }
    // The discovery daemon's socket (in the private folder).
    std::string DaemonSocket() const { return m_folder.Path("minissdpd.sock"); }
    std::string DescriptionUrl() const
    {
        return "http://" + std::string(kRouterLanAddress) + ":" + std::to_string(kRouterHttpPort) + "/rootDesc.xml";
    }
    // What the daemons wrote (for failure messages).
    std::string Logs() const
    {
        return "miniupnpd:\n" + ReadFile(m_folder.Path("miniupnpd.out")) + "\nminissdpd:\n" +
               ReadFile(m_folder.Path("minissdpd.out"));
    }

    // A thread's way into the LAN namespace (or the router's).
    NetnsScope EnterLan() const { return NetnsScope(m_lan); }

    // Runs upnpc in the LAN namespace against the router's description
    // (no discovery); its output and standard error.
    ProgramResult Upnpc(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = {m_ip, "netns", "exec", m_lan, SystemProgram("upnpc"), "-u",
                                            DescriptionUrl()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProgram(command, {.input = "", .withStandardError = true});
    }

    // The router's mappings as upnpc lists them.
    std::vector<ListedMapping> ListMappings(std::string* output = nullptr) const
    {
        const ProgramResult run = Upnpc({"-l"});
        if (output != nullptr)
            *output = run.output;
        std::vector<ListedMapping> mappings;
        // " 0 TCP  5000->10.77.1.2:5000  'x' '' 604798"
        static const std::regex line(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([0-9.]+):(\d+)\s+'([^']*)')");
        std::size_t start = 0;
        while (start < run.output.size()) {
            std::size_t end = run.output.find('\n', start);
            if (end == std::string::npos)
                end = run.output.size();
            const std::string text = run.output.substr(start, end - start);
            start = end + 1;
            std::smatch match;
            if (!std::regex_search(text, match, line))
                continue;
            ListedMapping mapping;
            mapping.protocol = match[1];
            mapping.externalPort = static_cast<std::uint32_t>(std::stoul(match[2]));
            mapping.internalClient = match[3];
            mapping.internalPort = static_cast<std::uint32_t>(std::stoul(match[4]));
            mapping.description = match[5];
            mappings.push_back(mapping);
        }
        return mappings;
    }

    // The mapping of an external TCP port, when listed.
    bool FindMapping(std::uint32_t port, ListedMapping* found, std::string* output = nullptr) const
    {
        for (const ListedMapping& mapping : ListMappings(output))
            if (mapping.protocol == "TCP" && mapping.externalPort == port) {
                if (found != nullptr)
                    *found = mapping;
                return true;
            }
        return false;
    }

    // A permanent TCP mapping made by upnpc (any internal client: the
    // router is not in secure mode).
    bool AddMapping(const std::string& internalClient, std::uint32_t port, const std::string& description) const
    {
        const std::string text = std::to_string(port);
        const ProgramResult run = Upnpc({"-e", description, "-a", internalClient, text, text, "TCP", "0"});
        return run.exitCode == 0 && FindMapping(port, nullptr);
    }

    bool DeleteMapping(std::uint32_t port) const
    {
        return Upnpc({"-d", std::to_string(port), "TCP"}).exitCode == 0;
    }

private:
    bool Ip(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = {m_ip};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ProgramResult run = RunProgram(command, {.input = "", .withStandardError = true});
        if (run.exitCode != 0)
            m_error += run.output;
        return run.exitCode == 0;
    }

    bool Fail(const std::string& text)
    {
        m_error = text + "\n" + Logs();
        return false;
    }

    bool StartDaemon()
    {
        if (!m_minissdpd.Start({m_ip, "netns", "exec", m_lan, SystemProgram("minissdpd"), "-d", "-s",
                                DaemonSocket(), "-p", m_folder.Path("minissdpd.pid"), "-i", m_lanIf},
                               m_folder.Path("minissdpd.out")))
            return Fail("minissdpd did not start");
        for (int i = 0; i < 1500 && !std::filesystem::exists(DaemonSocket()); ++i) {
            if (!m_minissdpd.Running())
                return Fail("minissdpd ended");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!std::filesystem::exists(DaemonSocket()))
            return Fail("minissdpd made no socket");
        return true;
    }

    bool StartRouter(bool daemon)
    {
        const std::string rules = "table inet tqupnp {\n"
                                  "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
                                  "    jump miniupnpd\n  }\n"
                                  "  chain miniupnpd {\n  }\n"
                                  "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
                                  "    jump prerouting_miniupnpd\n  }\n"
                                  "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
                                  "    jump postrouting_miniupnpd\n  }\n"
                                  "  chain prerouting_miniupnpd {\n  }\n"
                                  "  chain postrouting_miniupnpd {\n  }\n"
                                  "}\n";
        if (!WriteFile(m_folder.Path("rules.nft"), rules) ||
            !Ip({"netns", "exec", m_router, SystemProgram("nft"), "-f", m_folder.Path("rules.nft")}))
            return Fail("the router's nftables table could not be made: " + m_error);
        if (daemon && !StartDaemon())
            return false;
        // Without a daemon, miniupnpd is pointed at a socket nobody serves.
        const std::string socket = daemon ? DaemonSocket() : m_folder.Path("no-daemon.sock");
        const std::string config =
            "ext_ifname=" + m_routerWanIf + "\nlistening_ip=" + m_routerLanIf +
            "\nhttp_port=" + std::to_string(kRouterHttpPort) +
            "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
            "force_igd_desc_v1=yes\nnotify_interval=60\n"
            "uuid=3f1c4b2a-77aa-4c1e-9d0b-5e6f70818293\n"
            "minissdpdsocket=" + socket + "\nlease_file=" + m_folder.Path("leases") +
            "\nupnp_table_name=tqupnp\nupnp_nat_table_name=tqupnp\nupnp_forward_chain=miniupnpd\n"
            "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
            "friendly_name=Test router\nmanufacturer_name=" + kRouterManufacturer +
            "\nmanufacturer_url=" + kRouterManufacturerUrl + "\nmodel_name=" + kRouterModel +
            "\nmodel_number=" + kRouterModelNumber + "\nmodel_url=http://10.77.1.1/model\nserial=1\n"
            "allow 1024-65535 10.77.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        if (!WriteFile(m_folder.Path("miniupnpd.conf"), config))
            return Fail("no configuration");
        // The daemon hears the router's first announcements only when it
        // is up before the router starts.
        if (!m_miniupnpd.Start({m_ip, "netns", "exec", m_router, SystemProgram("miniupnpd"), "-f",
                                m_folder.Path("miniupnpd.conf"), "-d", "-P", m_folder.Path("miniupnpd.pid")},
                               m_folder.Path("miniupnpd.out")))
            return Fail("miniupnpd did not start");
        // Ready once it serves its description (asked from the LAN).
        for (int i = 0; i < 600; ++i) {
            if (!m_miniupnpd.Running())
                return Fail("miniupnpd ended");
            if (ReadFile(m_folder.Path("miniupnpd.out")).find("HTTP listening on port") != std::string::npos)
                return !daemon || WaitForDaemonDevices();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Fail("miniupnpd does not listen");
    }

    // Asks the daemon for the gateway's device type (its own protocol: the
    // request type 1, the target's length and the target; the answer
    // begins with a count) until it knows the router.
    bool WaitForDaemonDevices()
    {
        const std::string target = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        for (int i = 0; i < 600; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", DaemonSocket().c_str());
            unsigned char count = 0;
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                std::string request = std::string(1, '\x01') + static_cast<char>(target.size()) + target;
                if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
                    read(fd, &count, 1) != 1)
                    count = 0;
            }
            if (fd >= 0)
                close(fd);
            if (count > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Fail("the discovery daemon does not know the router");
    }

    TempFolder m_folder;
    std::string m_ip, m_lan, m_router, m_wan, m_lanIf, m_routerLanIf, m_routerWanIf, m_wanIf;
    std::string m_error;
    bool m_ready = false;
    BackgroundProgram m_minissdpd;
    BackgroundProgram m_miniupnpd;
};

} // namespace Tarvolin::Test::Upnp
