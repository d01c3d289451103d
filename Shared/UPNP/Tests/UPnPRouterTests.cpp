// The UPnP client and the session's port mapping against a real router:
// miniupnpd and minissdpd in a router namespace, our side in a LAN
// namespace, upnpc as the outside checker (see RouterNamespaceSupport.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/UPNP/NetworkConfig.h"
#include "Shared/UPNP/Tests/RouterNamespaceSupport.h"
#include "Shared/UPNP/UPnPClient.h"

namespace Tarvolin::UPNP {
namespace {

using namespace Tarvolin::Test::Upnp;
using Clock = std::chrono::steady_clock;

// The expected log lines below spell this port out as "6881", so a new value has to be changed
// there too.
constexpr std::uint32_t kPort = 6881;

// Whole milliseconds, rounded down. The steady clock keeps the measured times right when the
// system time is set during a test.
long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body, not
// in a helper. It expands to an `if` without braces and evaluates its argument twice.
#define SKIP_UNLESS_READY(router)                                                                                     \
    if (!(router).Ready())                                                                                            \
    GTEST_SKIP() << (router).Error()

// Points new clients at the router's daemon socket with short waits, and
// back at the defaults at the end.
class ClientDefaults {
public:
    // The defaults are picked up by clients made afterwards, so this object has to be declared
    // before the UPnPClient or CNetworkConfig it is meant for. It is then also destroyed after
    // them.
    ClientDefaults(const std::string& daemonPath, int waitMs) { SetClientDefaults(daemonPath, waitMs); }
    ~ClientDefaults() { ResetClientDefaults(); }
};

// Copies the texts out, so the list can be freed right after the call and before the checks, which
// may leave the test early.
std::vector<std::string> Urls(const UPnPDeviceEntry* list)
{
    std::vector<std::string> urls;
    for (; list != nullptr; list = list->next)
        urls.push_back(list->descriptionUrl + " " + list->searchTarget);
    return urls;
}

// Collects what CNetworkConfig logs. The config keeps a plain pointer to this object, so the tests
// declare it before the config, which makes it outlive the config. The lock allows the hook to be
// called from another thread while a test reads.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    // The hook is a plain function pointer, so the object comes in through `user`. The text is
    // copied at once and need not stay valid after the call.
    static void Hook(const char* text, void* user)
    {
        auto* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.emplace_back(text);
    }
    // Compares whole lines, so "Error." does not match a longer line that merely contains it.
    bool Has(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        return text;
    }
};

// --- discovery ----------------------------------------------------------------

TEST(UPnPRouterDiscovery, ThroughTheDaemonSocket)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    // miniupnpd registers with the daemon when it starts; give it a moment.
    UPnPDeviceEntry* list = nullptr;
    // Up to 300 tries with 100 ms between them, so about 30 seconds before the test gives up.
    for (int i = 0; i < 300 && list == nullptr; ++i) {
        list = AskDiscoveryDaemon(kTargetGateway, router.DaemonSocket().c_str());
        if (list == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(list, nullptr) << router.Logs();
    FreeDeviceList(list);

    // The daemon's answer for the gateway target is the result: no
    // multicast wait (a long one here, so that it would show) follows.
    const auto start = Clock::now();
    list = DiscoverDevices(20000, nullptr, router.DaemonSocket().c_str(), false, nullptr);
    const long took = MsSince(start);
    const auto urls = Urls(list);
    FreeDeviceList(list);
    ASSERT_FALSE(urls.empty());
    // The daemon answers with the type the router announces (its version
    // may be higher than the one asked for).
    EXPECT_EQ(urls.front().rfind(router.DescriptionUrl() + " urn:schemas-upnp-org:device:InternetGatewayDevice:", 0),
              0u)
        << urls.front();
    // A single multicast wait would last 20 seconds, so a result within 10 proves that none was
    // waited out, even on a slow machine.
    EXPECT_LT(took, 10000);

    // The whole job through the daemon: the gateway is chosen without any
    // multicast wait.
    ClientDefaults defaults(router.DaemonSocket(), 20000);
    UPnPClient client;
    bool connected = false;
    const auto jobStart = Clock::now();
    ASSERT_TRUE(client.Discover(&connected, nullptr));
    EXPECT_TRUE(connected);
    EXPECT_LT(MsSince(jobStart), 10000);
}

// Listens for M-SEARCH requests in the router namespace without answering.
class SearchListener {
public:
    // Starts the thread and returns only when its socket is set up or has failed, so Ok() is final
    // from then on and no search sent later is missed. The thread uses `router` by reference at
    // its start, and the namespace must exist as long as the listener runs.
    explicit SearchListener(const RouterNamespace& router)
    {
        // The thread is started in the constructor's body, not in the initialiser list: m_thread
        // is declared before the flags, the lock and the vectors, and the thread must not touch
        // them before they are constructed.
        m_thread = std::thread([this, &router] {
            // A network namespace belongs to a thread. Entering it here puts only this thread on
            // the router's side, while the test's own thread can enter the LAN.
            NetnsScope inside(router.RouterNamespaceName());
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            // Has to be set before bind(): the router's daemon may already hold the SSDP port in
            // this namespace, and both sockets must receive the multicast searches.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(kSsdpPort);
            ip_mreq group{};
            inet_pton(AF_INET, kSsdpGroup, &group.imr_multiaddr);
            // Joins the group on the interface with the router's LAN address, where the searches
            // arrive, and does not leave the choice to the routing table.
            inet_pton(AF_INET, kRouterLanAddress, &group.imr_interface);
            m_ok = inside.Entered() && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                   setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
            // Set after m_ok, because the constructor stops waiting on this flag and the test then
            // reads m_ok straight away.
            m_started = true;
            while (m_ok && !m_stop) {
                pollfd p{fd, POLLIN, 0};
                // The short time-out lets the loop see m_stop within about 50 ms when no datagram
                // comes; a blocking recv() would keep the destructor waiting in join().
                if (poll(&p, 1, 50) <= 0)
                    continue;
                char buffer[2048];
                ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
                if (n <= 0)
                    continue;
                std::string text(buffer, static_cast<std::size_t>(n));
                // The mark is six characters long, line break included, so the value starts at st
                // + 6 and has end - st - 6 characters. With the mark at 10 and the next line break
                // at 19 that is substr(16, 3). Messages without an ST line, such as a router's own
                // announcements, are passed over.
                std::size_t st = text.find("\r\nST: ");
                if (st == std::string::npos)
                    continue;
                std::size_t end = text.find("\r\n", st + 6);
                // Both vectors grow under one lock, so a target and its request have the same
                // index.
                std::lock_guard<std::mutex> guard(m_lock);
                m_targets.push_back(text.substr(st + 6, end - st - 6));
                m_requests.push_back(text);
            }
            close(fd);
        });
        while (!m_started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~SearchListener()
    {
        // The stop flag comes first, then join(): the thread uses the members, so it must have
        // ended before they are destroyed.
        m_stop = true;
        m_thread.join();
    }
    bool Ok() const { return m_ok; }
    std::vector<std::string> Targets()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_targets;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_started{false}, m_stop{false}, m_ok{false};
    std::mutex m_lock;
    std::vector<std::string> m_targets, m_requests;
};

TEST(UPnPRouterDiscovery, ByMulticast)
{
    RouterNamespace router(RouterNamespace::Options{.router = true, .daemon = false});
    SKIP_UNLESS_READY(router);
    // No daemon listens on this path, so the question to the daemon fails at once and discovery
    // goes on to multicast.
    const std::string noDaemon = router.Folder() + "/none.sock";
    {
        // The router answers searches once its SSDP socket is up, which on
        // a loaded machine can come well after it serves its description:
        // searches go out until one is answered, before the one measured.
        auto lan = router.EnterLan();
        ASSERT_TRUE(lan.Entered());
        bool answered = false;
        // A search that nobody answers goes through four targets with one second each, so 30
        // attempts can take about two minutes before the test gives up on the router.
        for (int attempt = 0; attempt < 30 && !answered; ++attempt) {
            UPnPDeviceEntry* found = DiscoverDevices(1000, nullptr, noDaemon.c_str(), false, nullptr);
            answered = found != nullptr;
            FreeDeviceList(found);
        }
        ASSERT_TRUE(answered) << router.Logs();
    }
    // Created only after the warm-up searches, which it would otherwise record; the check for
    // exactly one target at the end depends on that.
    SearchListener listener(router);
    ASSERT_TRUE(listener.Ok());
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    const auto start = Clock::now();
    // (The wait is also the search's MX: the router answers within it, at
    // a moment of its choosing.)
    UPnPDeviceEntry* list = DiscoverDevices(1000, nullptr, noDaemon.c_str(), false, nullptr);
    const long took = MsSince(start);
    const auto urls = Urls(list);
    FreeDeviceList(list);
    ASSERT_FALSE(urls.empty()) << router.Logs();
    for (const auto& url : urls)
        EXPECT_EQ(url, router.DescriptionUrl() + " " + kTargetGateway);
    // The gateway answered the first search: discovery ends after one
    // more wait without an answer, and sends no other target (the list of
    // targets below). The answer within the first second and that wait,
    // with room for a loaded machine.
    EXPECT_GE(took, 1000);
    // The limit is 4500 ms, while going through all four targets would take about 4000. The time
    // alone therefore does not prove that the search stopped after the first target; the recorded
    // list does.
    EXPECT_LT(took, 2 * 1000 + 2500);
    // The listener runs on its own thread and may store the search a little after the discovery
    // has returned, so the test waits for it before comparing.
    EXPECT_TRUE(Tarvolin::Test::WaitUntil([&] { return !listener.Targets().empty(); }, 30000));
    EXPECT_EQ(listener.Targets(), std::vector<std::string>{kTargetGateway});
}

TEST(UPnPRouterDiscovery, NoGatewayTriesTheFourTargets)
{
    // Only the namespaces are there, with neither a router nor a daemon in them, so nothing
    // answers the searches.
    RouterNamespace router(RouterNamespace::Options{.router = false, .daemon = false});
    SKIP_UNLESS_READY(router);
    SearchListener listener(router);
    ASSERT_TRUE(listener.Ok());
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    const std::string noDaemon = router.Folder() + "/none.sock";
    const auto start = Clock::now();
    UPnPDeviceEntry* list = DiscoverDevices(600, nullptr, noDaemon.c_str(), false, nullptr);
    const long took = MsSince(start);
    EXPECT_EQ(list, nullptr);
    FreeDeviceList(list);
    // Every search went out before the discovery returned; the listener
    // records them when its thread gets to them.
    EXPECT_TRUE(Tarvolin::Test::WaitUntil([&] { return listener.Targets().size() >= 4; }, 30000));
    // The order counts as well: the gateway device first, then the two connection services, and
    // the root device last, as the widest question.
    EXPECT_EQ(listener.Targets(),
              (std::vector<std::string>{kTargetGateway, kTargetWanIp, kTargetWanPpp, kTargetRoot}));
    // Four waits of 600 ms are 2400; the 50 taken off allow for waits that end slightly early.
    EXPECT_GE(took, 4 * 600 - 50);
    // Four waits of their given length, with room for a loaded machine.
    EXPECT_LT(took, 4 * 600 + 5000);
    const auto requests = listener.Requests();
    ASSERT_FALSE(requests.empty());
    // The whole request is compared byte for byte, including the blank line at its end. With a
    // wait of 600 ms it carries an MX of 3.
    EXPECT_EQ(requests.front(), std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ") +
                                    kTargetGateway + "\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n\r\n");
}

// The cancel flag is looked at every 200 ms; the bound below leaves a busy
// machine room and still tells that from waiting out the 5 s time-out (of
// which more than 4 s are left when the cancel comes).
constexpr long k_cancelBoundMs = 3500;

TEST(UPnPRouterDiscovery, CancelEndsTheWaitLongBeforeItsTimeOut)
{
    RouterNamespace router(RouterNamespace::Options{.router = false, .daemon = false});
    SKIP_UNLESS_READY(router);
    const std::string noDaemon = router.Folder() + "/none.sock";
    std::atomic<std::uint32_t> cancel{0};
    std::atomic<long> endedAt{-1};
    const auto start = Clock::now();
    std::thread worker([&] {
        // The new thread enters the LAN itself, because the test's thread stays outside in this
        // test.
        NetnsScope lan(router.LanNamespace());
        UPnPDeviceEntry* list = DiscoverDevices(5000, nullptr, noDaemon.c_str(), false, &cancel);
        endedAt = MsSince(start);
        FreeDeviceList(list);
    });
    // Long enough for the first search to be out and its wait running: about 4300 ms of the 5000
    // are left, which is more than the bound allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const long setAt = MsSince(start);
    cancel = 1;
    worker.join();
    // The discovery must still have been running when the flag was set. Had it ended early, for
    // example because no search could be sent, the difference below would be negative and pass the
    // bound without proving anything.
    ASSERT_GE(endedAt.load(), setAt);
    EXPECT_LE(endedAt.load() - setAt, k_cancelBoundMs);

    // The session's mapping gives up the same way, and answers false.
    cancel = 0;
    // CNetworkConfig takes no daemon path or wait from its caller, so both reach its client
    // through these defaults. The same cancel flag is used again, which is why it was set back to
    // 0.
    ClientDefaults defaults(noDaemon, 5000);
    CNetworkConfig config;
    // Starts as true, so the false expected below can only come from StartPortMapping.
    std::atomic<bool> answer{true};
    std::atomic<long> mapEnded{-1};
    const auto mapStart = Clock::now();
    std::thread mapper([&] {
        NetnsScope lan(router.LanNamespace());
        answer = config.StartPortMapping(kLanAddress, kPort, 10, &cancel);
        mapEnded = MsSince(mapStart);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long mapSetAt = MsSince(mapStart);
    cancel = 1;
    mapper.join();
    EXPECT_FALSE(answer.load());
    EXPECT_LE(mapEnded.load() - mapSetAt, k_cancelBoundMs);
    EXPECT_FALSE(config.IsMapped());
    EXPECT_EQ(config.State(), 0);
}

// --- the client's actions -----------------------------------------------------

TEST(UPnPRouterClient, DiscoverQueryAddDelete)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    ClientDefaults defaults(router.DaemonSocket(), 1000);
    UPnPClient client;
    bool connected = false;
    ASSERT_TRUE(client.Discover(&connected, nullptr)) << router.Logs();
    EXPECT_TRUE(connected);
    EXPECT_STREQ(client.LocalAddress(), kLanAddress);
    EXPECT_STREQ(client.Description().gateway.modelName, kRouterModel);
    EXPECT_STREQ(client.Description().gateway.manufacturer, kRouterManufacturer);
    EXPECT_STREQ(client.Description().gateway.modelNumber, kRouterModelNumber);
    EXPECT_STREQ(client.Description().gateway.manufacturerUrl, kRouterManufacturerUrl);
    EXPECT_STREQ(client.Description().connection.serviceType, kTargetWanIp);
    // rfind() with position 0 can match only at the start, so this checks that the URL begins with
    // the router's address and port.
    EXPECT_EQ(client.Urls().connectionControlUrl.rfind("http://10.77.1.1:49152/", 0), 0u)
        << client.Urls().connectionControlUrl;

    // Both pointers lead into the client's own data. They are good only as long as the client
    // lives and is not sent to discover again.
    const char* control = client.Urls().connectionControlUrl.c_str();
    const char* type = client.Description().connection.serviceType;
    char external[16];
    ASSERT_EQ(RequestExternalAddress(control, type, external, nullptr), 0);
    EXPECT_STREQ(external, kRouterWanAddress);
    char status[64], lastError[64];
    std::uint32_t uptime = 0;
    ASSERT_EQ(RequestStatusInfo(control, type, status, &uptime, lastError, nullptr), 0);
    EXPECT_STREQ(status, "Connected");

    // Both start as true, so that `exists` can become false after the failed query only if the
    // query writes it.
    bool exists = true, enabled = true;
    char internalClient[16];
    // No entry: the gateway answers with a fault, the query fails.
    EXPECT_FALSE(client.QueryMapping(kLanAddress, kPort, "TCP", &exists, &enabled, false, nullptr, internalClient));
    EXPECT_FALSE(exists);

    // The protocol is given in small letters here and in capitals in the query that follows: the
    // client has to bring it to one form before it reaches the router. The listing then checks the
    // entry without going through our client.
    ASSERT_TRUE(client.AddMapping(kLanAddress, kPort, "tcp", kMappingDescription, true, false, nullptr));
    ListedMapping listed;
    std::string listing;
    ASSERT_TRUE(router.FindMapping(kPort, &listed, &listing)) << listing;
    EXPECT_EQ(listed.internalClient, kLanAddress);
    EXPECT_EQ(listed.internalPort, kPort);
    EXPECT_EQ(listed.description, kMappingDescription);

    ASSERT_TRUE(client.QueryMapping(kLanAddress, kPort, "TCP", &exists, &enabled, false, nullptr, internalClient));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(enabled);
    EXPECT_STREQ(internalClient, kLanAddress);

    EXPECT_FALSE(client.AddMapping(kLanAddress, kPort, "TCPX", kMappingDescription, true, false, nullptr));
    ASSERT_TRUE(client.DeleteMapping(kPort, "TCP", false, nullptr));
    // The check asks the router through the outside tool, so a client that merely reported success
    // would be caught.
    EXPECT_FALSE(router.FindMapping(kPort, nullptr, &listing)) << listing;
}

// --- the session's port mapping ---------------------------------------------

TEST(UPnPRouterMapping, OursDuringTheRunAndGoneAfter)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    ClientDefaults defaults(router.DaemonSocket(), 1000);
    LogLines log;
    CNetworkConfig config;
    config.SetLogHook(&LogLines::Hook, &log);
    std::atomic<std::uint32_t> cancel{0};
    ASSERT_TRUE(config.StartPortMapping(kLanAddress, kPort, 10, &cancel)) << log.All() << router.Logs();
    EXPECT_TRUE(config.IsMapped()) << log.All();
    // State 2 goes with a port that is mapped; the tests in which the mapping does not come about
    // expect 0.
    EXPECT_EQ(config.State(), 2);
    EXPECT_STREQ(config.Model(), kRouterModel);
    // This finding decides what the end does: the port was free before, so UPnPShutdown() deletes
    // the entry.
    EXPECT_FALSE(config.PortState().mappingExisted);
    EXPECT_TRUE(config.PortState().gatewayFound);
    EXPECT_STREQ(config.PortState().logLine, "Add UPnP Device port forward: 6881");
    ListedMapping listed;
    std::string listing;
    ASSERT_TRUE(router.FindMapping(kPort, &listed, &listing)) << listing;
    EXPECT_EQ(listed.internalClient, kLanAddress);
    EXPECT_EQ(listed.description, kMappingDescription);

    config.UPnPShutdown();
    EXPECT_FALSE(router.FindMapping(kPort, nullptr, &listing)) << listing;
    // The complete log in order, from the start of the mapping to its end. The line about removing
    // the port comes before "begin - UPnP_Shutdown", so the deletion is announced ahead of the
    // shutdown proper. A line added, dropped or moved in CNetworkConfig makes this test fail.
    const std::vector<std::string> expected = {"Creating UPnP interface",
                                               "Getting UPnPDevice Information",
                                               "UPnP device Found:",
                                               std::string("Manufacturer: ") + kRouterManufacturer,
                                               std::string("Model: ") + kRouterModel,
                                               std::string("Model Number: ") + kRouterModelNumber,
                                               std::string("Device URL: ") + kRouterManufacturerUrl,
                                               "Could not find port mappings on UPnP Device.",
                                               "Add UPnP Device port forward: 6881",
                                               "External port has been successfully mapped.",
                                               "Removing port 6881 from UPnP device",
                                               "begin - UPnP_Shutdown",
                                               "end - UPnP_Shutdown",
                                               "Success!"};
    // Read without the lock, which requires that the hook is no longer called once UPnPShutdown()
    // has returned.
    EXPECT_EQ(log.lines, expected);
}

TEST(UPnPRouterMapping, OwnMappingMadeBeforeIsRestored)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    // Same LAN address and port as the session will use, but with another description, by which an
    // entry left alone can be told from one written again.
    ASSERT_TRUE(router.AddMapping(kLanAddress, kPort, "made before")) << router.Logs();
    ClientDefaults defaults(router.DaemonSocket(), 1000);
    LogLines log;
    CNetworkConfig config;
    config.SetLogHook(&LogLines::Hook, &log);
    // The cancel flag may be null, for a mapping that is not meant to be interrupted.
    ASSERT_TRUE(config.StartPortMapping(kLanAddress, kPort, 10, nullptr));
    EXPECT_TRUE(config.IsMapped());
    EXPECT_TRUE(config.PortState().mappingExisted);
    EXPECT_TRUE(config.PortState().existingEnabled);
    EXPECT_TRUE(log.Has("Port-mapping already exists.")) << log.All();
    EXPECT_FALSE(log.Has("Add UPnP Device port forward: 6881"));
    ListedMapping listed;
    ASSERT_TRUE(router.FindMapping(kPort, &listed));
    EXPECT_EQ(listed.description, "made before");  // untouched while running

    config.UPnPShutdown();
    // An entry that was there before the session must outlast it, so the removal is neither logged
    // nor carried out.
    EXPECT_FALSE(log.Has("Removing port 6881 from UPnP device"));
    EXPECT_TRUE(log.Has("Success!")) << log.All();
    std::string listing;
    ASSERT_TRUE(router.FindMapping(kPort, &listed, &listing)) << listing;
    // After the end the address and the port are compared, but not the description.
    EXPECT_EQ(listed.internalClient, kLanAddress);
    EXPECT_EQ(listed.internalPort, kPort);
}

TEST(UPnPRouterMapping, AnotherMachinesMappingIsLeftAsItWas)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    ASSERT_TRUE(router.AddMapping(kOtherLanAddress, kPort, "the other machine")) << router.Logs();
    // A snapshot of the router's whole table. Comparing it at the end also catches an extra entry,
    // which a look at this one port would not show.
    const std::vector<ListedMapping> before = router.ListMappings();
    ASSERT_EQ(before.size(), 1u);
    ClientDefaults defaults(router.DaemonSocket(), 1000);
    LogLines log;
    CNetworkConfig config;
    config.SetLogHook(&LogLines::Hook, &log);
    std::atomic<std::uint32_t> cancel{0};
    // Not mapped, but the session goes on: the answer is true.
    EXPECT_TRUE(config.StartPortMapping(kLanAddress, kPort, 10, &cancel));
    EXPECT_FALSE(config.IsMapped()) << log.All();
    EXPECT_EQ(config.State(), 0);
    EXPECT_FALSE(log.Has("Add UPnP Device port forward: 6881")) << log.All();
    // Nothing was mapped, yet the end is called as in a normal session: it must not delete the
    // port just because the number matches.
    config.UPnPShutdown();
    ListedMapping listed;
    ASSERT_TRUE(router.FindMapping(kPort, &listed));
    EXPECT_EQ(listed.internalClient, kOtherLanAddress);
    EXPECT_EQ(listed.description, "the other machine");
    EXPECT_EQ(router.ListMappings(), before);
}

TEST(UPnPRouterMapping, PortTakenByAnotherMachineMeanwhileIsNotRemoved)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    ClientDefaults defaults(router.DaemonSocket(), 1000);
    LogLines log;
    CNetworkConfig config;
    config.SetLogHook(&LogLines::Hook, &log);
    ASSERT_TRUE(config.StartPortMapping(kLanAddress, kPort, 10, nullptr));
    ASSERT_TRUE(config.IsMapped());
    // While the session runs, someone removes our mapping and another
    // machine maps the port.
    ASSERT_TRUE(router.DeleteMapping(kPort));
    ASSERT_TRUE(router.AddMapping(kOtherLanAddress, kPort, "the other machine"));
    config.UPnPShutdown();
    // The end has to ask the router who holds the port now, not rely on having mapped it earlier.
    // It finds another machine's address, leaves the entry and logs an error in place of
    // "Success!".
    EXPECT_TRUE(log.Has("Error.")) << log.All();
    ListedMapping listed;
    ASSERT_TRUE(router.FindMapping(kPort, &listed));
    EXPECT_EQ(listed.internalClient, kOtherLanAddress);
    EXPECT_EQ(listed.description, "the other machine");
}

TEST(UPnPRouterMapping, RebuiltEngineKeepsWhatTheRouterHadBefore)
{
    RouterNamespace router;
    SKIP_UNLESS_READY(router);
    auto lan = router.EnterLan();
    ASSERT_TRUE(lan.Entered());
    ClientDefaults defaults(router.DaemonSocket(), 1000);
    CNetworkConfig config;
    ASSERT_TRUE(config.StartPortMapping(kLanAddress, kPort, 10, nullptr));
    ASSERT_TRUE(config.IsMapped());
    // The engine after a rebuild maps the same port again: it finds our
    // own mapping, and the end still deletes it.
    ASSERT_TRUE(config.StartPortMapping(kLanAddress, kPort, 10, nullptr));
    EXPECT_TRUE(config.IsMapped());
    // The second start does find an entry for our address, but it is the session's own. The
    // finding of the first start has to stand: if this turned true, as in
    // OwnMappingMadeBeforeIsRestored, the end would keep the entry and leave the port open on the
    // router.
    EXPECT_FALSE(config.PortState().mappingExisted);
    config.UPnPShutdown();
    std::string listing;
    EXPECT_FALSE(router.FindMapping(kPort, nullptr, &listing)) << listing;
}

} // namespace
} // namespace Tarvolin::UPNP
