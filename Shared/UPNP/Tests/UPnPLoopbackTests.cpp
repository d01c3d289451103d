// The UPnP client's exact requests and its bounds, and the port mapping's
// rarer paths (a disabled mapping, a gateway that is not connected, the
// setting that maps nothing), against a small gateway of the test's own on
// 127.0.0.1 and a discovery daemon of its own on a socket in a private
// folder. Discovery asks only the daemon here: no multicast is sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/UPNP/NetworkConfig.h"
#include "Shared/UPNP/UPnPClient.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::UPNP {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot stretch or shrink the limits
// tested here.
long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Takes the text after the first `open` up to the next `close`; with "#" and "\"\r\n" a header
// ending in `:1#AddPortMapping"` gives AddPortMapping. A missing marker and an empty value both
// give an empty string, so callers cannot tell the two apart.
std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    std::size_t start = text.find(open);
    if (start == std::string::npos)
        return {};
    start += open.size();
    std::size_t end = text.find(close, start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// A listening socket served by one thread, one connection at a time; the
// handler gets the whole request (header and announced body) and answers
// the bytes to send back.
class LoopbackServer {
public:
    using Handler = std::function<std::string(const std::string& request, bool* keepOpen)>;

    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. If a
    // step fails, the constructor returns early with Port() still 0 and no thread, which is what
    // the fixture's SetUp checks for.
    explicit LoopbackServer(Handler handler) : m_handler(std::move(handler))
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 8) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Started last, in the constructor's body, so every member the thread uses is already
        // built. The socket is listening by then, so a client that connects before the thread
        // first runs waits in the backlog.
        m_thread = std::thread([this] { Serve(); });
    }
    // The join comes before the close, so the thread never polls a descriptor that has been closed
    // and perhaps reused. Whatever the handler refers to must live until this join is done.
    ~LoopbackServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_listen);
    }
    std::uint16_t Port() const { return m_port; }
    // Hands out a copy taken under the lock, since the serving thread may be appending at the same
    // time.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 20 ms timeout bounds how long the loop takes to notice m_stop; a blocking accept
            // could hold up the destructor for good.
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request;
            const auto start = Clock::now();
            // Four things end the read: a complete request, 3 s gone by, the stop flag, or a peer
            // that closed or failed. In each case whatever has arrived is still recorded and
            // handed to the handler.
            while (MsSince(start) < 3000 && !m_stop) {
                std::size_t headerEnd = request.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    std::string length = Between(request, "Content-Length: ", "\r\n");
                    // The header ends 4 bytes past headerEnd, and the announced body follows. With
                    // headerEnd at 200 and a Content-Length of 50, the request is complete at 254
                    // bytes. A GET announces no length, counts as 0 and is complete at its blank
                    // line.
                    if (request.size() >= headerEnd + 4 + (length.empty() ? 0 : std::stoul(length)))
                        break;
                }
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0)
                    continue;
                char buffer[4096];
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the answer goes out, so a test whose client has its reply is
                // sure to find the request in Requests().
                std::lock_guard<std::mutex> guard(m_lock);
                m_requests.push_back(request);
            }
            bool keepOpen = false;
            // Called on the serving thread without m_lock held, so a handler may take locks of its
            // own, as FakeGateway does.
            const std::string answer = m_handler(request, &keepOpen);
            // A client may stop reading and close early, as in the endless reply test. Without
            // MSG_NOSIGNAL such a send could raise SIGPIPE and end the whole test program.
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            // A server that keeps the connection open: the client must stop
            // by itself; it is closed when the client has gone.
            if (keepOpen)
                for (int i = 0; i < 300 && !m_stop; ++i) {
                    // With an idle client the 300 rounds of 20 ms last about 6 s, longer than the
                    // client's 5 s wait, so the server's close cannot be what ended a quick read.
                    // Bytes that still arrive are dropped; a result of 0 or less means the client
                    // has gone.
                    pollfd q{fd, POLLIN, 0};
                    char buffer[64];
                    if (poll(&q, 1, 20) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0)
                        break;
                }
            close(fd);
        }
    }

    Handler m_handler;
    int m_listen = -1;
    // Stays 0 unless the socket was bound and is listening.
    std::uint16_t m_port = 0;
    std::thread m_thread;
    // Atomic because the destructor sets it on one thread while Serve() reads it on another.
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

// Content-Length is counted from the body, so a client that trusts it can finish without waiting
// for the connection to close. A body of "<a/>" announces 4.
std::string HttpAnswer(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The action names the response element: GetStatusInfo is answered inside GetStatusInfoResponse.
// `values` goes in as raw XML, so callers pass complete elements, or an empty string where the
// action returns nothing.
std::string SoapAnswer(const std::string& action, const std::string& values)
{
    return HttpAnswer("200 OK", "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                                "envelope/\"><s:Body><u:" + action + "Response xmlns:u=\"" + kTargetWanIp + "\">" +
                                    values + "</u:" + action + "Response></s:Body></s:Envelope>\r\n");
}

// The error travels as HTTP status 500 with the UPnP code in the body. The gateway answers 714
// when the port has no entry and 401 for an action it does not know.
std::string SoapFault(int code)
{
    return HttpAnswer("500 Internal Server Error",
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                          std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// A gateway with the three services of an IGD version 1, its mappings in a
// table, on 127.0.0.1.
class FakeGateway {
public:
    // The values are kept as the text that crossed the wire, so `enabled` is "1" or "0" and the
    // tests compare it as a string.
    struct Mapping {
        std::string client;
        std::string enabled;
        std::string description;
    };

    FakeGateway() : m_server([this](const std::string& request, bool*) { return Answer(request); }) {}

    std::uint16_t Port() const { return m_server.Port(); }
    std::string DescriptionUrl() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/rootDesc.xml"; }
    std::vector<std::string> Requests() { return m_server.Requests(); }
    // Lists the SOAP actions in order of arrival. The name is read from the SOAPAction header,
    // after its "#", and the GET for the description is left out.
    std::vector<std::string> Actions()
    {
        std::vector<std::string> actions;
        for (const std::string& request : Requests())
            if (request.rfind("POST ", 0) == 0)
                actions.push_back(Between(request, "#", "\"\r\n"));
        return actions;
    }
    void SetStatus(const std::string& status)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status = status;
    }
    void SetMapping(const std::string& port, const Mapping& mapping)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_mappings[port] = mapping;
    }
    // On a port without an entry it returns false and leaves *mapping as it was.
    bool GetMapping(const std::string& port, Mapping* mapping)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_mappings.find(port);
        if (it == m_mappings.end())
            return false;
        *mapping = it->second;
        return true;
    }

private:
    // Runs on the server's thread. The lock is the one SetStatus, SetMapping and GetMapping take,
    // so a test can change or read the table between requests.
    std::string Answer(const std::string& request)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The space after the path makes the match exact: "/rootDesc.xml2" would not pass.
        if (request.rfind("GET /rootDesc.xml ", 0) == 0)
            return HttpAnswer("200 OK", Description());
        // Either value is empty when the request does not carry it. GetStatusInfo has no port, and
        // a GET for some other path has no action and so ends at the 401 fault.
        const std::string action = Between(request, "#", "\"\r\n");
        const std::string port = Between(request, "<NewExternalPort>", "</NewExternalPort>");
        if (action == "GetStatusInfo")
            return SoapAnswer(action, "<NewConnectionStatus>" + m_status +
                                          "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                                          "</NewLastConnectionError><NewUptime>77</NewUptime>");
        if (action == "GetExternalIPAddress")
            return SoapAnswer(action, "<NewExternalIPAddress>100.128.9.1</NewExternalIPAddress>");
        // The table is keyed by the external port alone, and the same number is given back as the
        // internal port. One port therefore has one entry, whatever the protocol.
        if (action == "GetSpecificPortMappingEntry") {
            auto it = m_mappings.find(port);
            if (it == m_mappings.end())
                return SoapFault(714);
            return SoapAnswer(action, "<NewInternalPort>" + port + "</NewInternalPort><NewInternalClient>" +
                                          it->second.client + "</NewInternalClient><NewEnabled>" + it->second.enabled +
                                          "</NewEnabled><NewPortMappingDescription>" + it->second.description +
                                          "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
        }
        if (action == "AddPortMapping") {
            // Writes over an entry already on that port. The disabled mapping test depends on
            // this: adding 6881 again replaces its client, its enabled flag and its description.
            m_mappings[port] = {Between(request, "<NewInternalClient>", "</NewInternalClient>"),
                                Between(request, "<NewEnabled>", "</NewEnabled>"),
                                Between(request, "<NewPortMappingDescription>", "</NewPortMappingDescription>")};
            return SoapAnswer(action, "");
        }
        if (action == "DeletePortMapping") {
            // erase gives the number of entries removed, so 0 means there was nothing to delete
            // and the client is told so.
            if (m_mappings.erase(port) == 0)
                return SoapFault(714);
            return SoapAnswer(action, "");
        }
        return SoapFault(401);
    }

    // The WANIPConnection service sits two levels down, inside the WANDevice and then the
    // WANConnectionDevice, so a client has to walk nested device lists to find it. The control
    // URLs are bare paths, which it must join to the gateway's host and port before posting to
    // /ctl/IPConn.
    static std::string Description()
    {
        return std::string("<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                           "<deviceType>") +
               kTargetGateway +
               "</deviceType><friendlyName>Loopback gateway</friendlyName><manufacturer>Loop Works</manufacturer>"
               "<manufacturerURL>http://127.0.0.1/works</manufacturerURL><modelName>Loop 1</modelName>"
               "<modelNumber>1.0</modelNumber><deviceList><device><deviceType>"
               "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>" +
               kServiceCommonInterface +
               "</serviceType><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
               "<SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device><deviceType>"
               "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
               kTargetWanIp +
               "</serviceType><controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
               "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device></deviceList>"
               "</device></root>\n";
    }

    std::mutex m_lock;
    std::string m_status = "Connected";
    std::map<std::string, Mapping> m_mappings;
    // Declared last on purpose: the table, the status and the lock exist before the serving thread
    // can call Answer(), and on destruction the thread is joined before they go.
    LoopbackServer m_server;
};

// A discovery daemon of the test's own: answers every request with one
// device, the gateway's description URL; records the requests' bytes.
class FakeDaemon {
public:
    // The path must not exist yet, or bind fails. In that case no thread is started and no client
    // gets an answer.
    FakeDaemon(const std::string& path, const std::string& url) : m_path(path), m_url(url)
    {
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf always ends the path with a zero and cannot write past sun_path.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 4) != 0)
            return;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listen, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                char buffer[512];
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    // Built from the pointer and the count, because the request is binary and must
                    // be compared byte for byte.
                    m_requests.emplace_back(buffer, static_cast<std::size_t>(n));
                }
                // The first byte is the number of devices, 1. Each field follows as one length
                // byte and its text, so "uuid:loop" goes out as the byte 9 and nine characters.
                std::string answer(1, '\x01');
                for (const std::string& field : {m_url, std::string(kTargetGateway), std::string("uuid:loop")}) {
                    answer += static_cast<char>(field.size());
                    answer += field;
                }
                if (write(fd, answer.data(), answer.size()) < 0)
                    break;
                close(fd);
            }
        });
    }
    ~FakeDaemon()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_listen);
        // Closing a Unix socket leaves its file behind, so it is removed here, while the fixture's
        // folder still exists.
        unlink(m_path.c_str());
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    std::string m_path, m_url;
    int m_listen = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

// Gives each test a fresh gateway and daemon. The client defaults it sets belong to no client
// object, so they would carry over into later tests if TearDown did not reset them.
class LoopbackGatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test's body, so no test runs without a folder or with a
        // gateway on port 0.
        ASSERT_FALSE(m_folder.Folder().empty());
        ASSERT_NE(m_gateway.Port(), 0);
        // Made here and not as a plain member, because it needs the gateway's URL, which holds the
        // port picked at run time.
        m_daemon = std::make_unique<FakeDaemon>(m_folder.Path("daemon.sock"), m_gateway.DescriptionUrl());
        SetClientDefaults(m_folder.Path("daemon.sock"), 1000);
        SetMulticastDiscovery(false);
    }
    // GoogleTest calls this after a failed assertion too, so the defaults are put back either way.
    void TearDown() override { ResetClientDefaults(); }

    // `user` is the vector given to SetLogHook. The text is copied into it, and each test declares
    // the vector before the config so that it outlives the last call.
    static void Hook(const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); }
    // Matches whole lines, not parts of them.
    static bool Has(const std::vector<std::string>& lines, const std::string& line)
    {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }

    // Members are destroyed in reverse order: first the daemon, which unlinks its socket, then the
    // gateway, and this folder last.
    Tarvolin::Test::TempFolder m_folder{"tarvolin-upnp-"};
    FakeGateway m_gateway;
    std::unique_ptr<FakeDaemon> m_daemon;
};

TEST_F(LoopbackGatewayTest, ExactRequestsOnTheWire)
{
    UPnPClient client;
    bool connected = false;
    ASSERT_TRUE(client.Discover(&connected, nullptr));
    EXPECT_TRUE(connected);
    EXPECT_STREQ(client.LocalAddress(), "127.0.0.1");
    // The daemon was asked for the gateway's type: type 1, length, target.
    ASSERT_FALSE(m_daemon->Requests().empty());
    EXPECT_EQ(m_daemon->Requests().front(), std::string(1, '\x01') + static_cast<char>(std::strlen(kTargetGateway)) + kTargetGateway);

    ASSERT_TRUE(client.AddMapping("127.0.0.1", 6881, "TCP", kMappingDescription, true, false, nullptr));
    const auto requests = m_gateway.Requests();
    ASSERT_GE(requests.size(), 2u);
    const std::string port = std::to_string(m_gateway.Port());
    EXPECT_EQ(requests[0], "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: Close\r\n\r\n");
    // Stays empty if no such request was sent, and the comparison below then fails.
    std::string add;
    for (const auto& request : requests)
        if (request.find("#AddPortMapping\"") != std::string::npos)
            add = request;
    // Spelled out in full because the order and spacing of the elements are part of what is
    // checked. The expected Content-Length is counted from this string, so an edit here changes
    // the expected header with it.
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><m:AddPortMapping "
        "xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
        "<NewExternalPort>6881</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>6881</NewInternalPort>"
        "<NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>Tarvolin Downloader</NewPortMappingDescription>"
        "<NewLeaseDuration>0</NewLeaseDuration></m:AddPortMapping></s:Body></s:Envelope>";
    EXPECT_EQ(add, "POST /ctl/IPConn HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                       "\r\nUser-Agent: POSIX, UPnP/1.0, Tarvolin Downloader/1.0\r\nContent-Length: " +
                       std::to_string(body.size()) +
                       "\r\nContent-Type: text/xml\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1"
                       "#AddPortMapping\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" +
                       body);
    // Selection asked the status; the add asked the address first and
    // checked the entry after.
    EXPECT_EQ(m_gateway.Actions(), (std::vector<std::string>{"GetStatusInfo", "GetExternalIPAddress", "AddPortMapping",
                                                             "GetSpecificPortMappingEntry"}));
}

TEST_F(LoopbackGatewayTest, DisabledMappingIsEnabledAndPutBackDisabled)
{
    // The entry starts out switched off, with a description of its own, so the checks below can
    // tell an overwritten entry from an untouched one.
    m_gateway.SetMapping("6881", {"127.0.0.1", "0", "switched off"});
    std::vector<std::string> lines;
    CNetworkConfig config;
    config.SetLogHook(&Hook, &lines);
    ASSERT_TRUE(config.StartPortMapping("127.0.0.1", 6881, 10, nullptr));
    EXPECT_TRUE(config.IsMapped());
    EXPECT_TRUE(config.PortState().mappingExisted);
    EXPECT_FALSE(config.PortState().existingEnabled);
    EXPECT_STREQ(config.Model(), "Loop 1");
    EXPECT_TRUE(Has(lines, "Add UPnP Device port forward: 6881"));
    FakeGateway::Mapping mapping;
    ASSERT_TRUE(m_gateway.GetMapping("6881", &mapping));
    EXPECT_EQ(mapping.enabled, "1");
    EXPECT_EQ(mapping.description, kMappingDescription);

    config.UPnPShutdown();
    EXPECT_FALSE(Has(lines, "Removing port 6881 from UPnP device"));
    EXPECT_TRUE(Has(lines, "Success!"));
    // The entry is still in the table, which shows that shutdown wrote it back with enabled "0"
    // and did not delete it.
    ASSERT_TRUE(m_gateway.GetMapping("6881", &mapping));
    EXPECT_EQ(mapping.enabled, "0");
    EXPECT_EQ(mapping.client, "127.0.0.1");
}

TEST_F(LoopbackGatewayTest, GatewayNotConnected)
{
    m_gateway.SetStatus("Disconnected");
    UPnPClient client;
    // Starts as true, so the check for false proves that Discover wrote the value.
    bool connected = true;
    // Chosen in the second pass, reported as not connected.
    ASSERT_TRUE(client.Discover(&connected, nullptr));
    EXPECT_FALSE(connected);
    EXPECT_FALSE(client.Urls().Empty());

    std::vector<std::string> lines;
    CNetworkConfig config;
    config.SetLogHook(&Hook, &lines);
    // True although nothing gets mapped: the return value does not report a mapping, IsMapped()
    // does.
    EXPECT_TRUE(config.StartPortMapping("127.0.0.1", 6881, 10, nullptr));
    EXPECT_FALSE(config.IsMapped());
    EXPECT_FALSE(config.PortState().gatewayFound);
    EXPECT_TRUE(Has(lines, "No UPnP Device Found."));
    // Any other action would mean the config had tried to read or change mappings on a gateway
    // that is not connected.
    for (const auto& action : m_gateway.Actions())
        EXPECT_EQ(action, "GetStatusInfo");
    config.UPnPShutdown();
    EXPECT_EQ(lines.back(), "No UPnP Device Found.");
}

// With the setting at 1 the call still notes the setting and the local address, but contacts
// neither the daemon nor the gateway, and shutdown has nothing to undo or log.
TEST_F(LoopbackGatewayTest, SettingOneMapsNothing)
{
    std::vector<std::string> lines;
    CNetworkConfig config;
    config.SetLogHook(&Hook, &lines);
    std::atomic<std::uint32_t> cancel{0};
    EXPECT_TRUE(config.StartPortMapping("127.0.0.1", 6881, 1, &cancel));
    EXPECT_EQ(config.UPnPSetting(), 1);
    EXPECT_EQ(config.State(), 0);
    EXPECT_STREQ(config.PortState().localAddress, "127.0.0.1");
    config.UPnPShutdown();
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(m_gateway.Requests().empty());
    EXPECT_TRUE(m_daemon->Requests().empty());
    // Cancelled beforehand, the answer is false.
    cancel = 1;
    EXPECT_FALSE(config.StartPortMapping("127.0.0.1", 6881, 1, &cancel));
}

TEST_F(LoopbackGatewayTest, UserBreakBeforeTheActions)
{
    UPnPClient client;
    bool connected = false;
    ASSERT_TRUE(client.Discover(&connected, nullptr));
    // Discovery has already sent requests, so the count is taken after it. An equal count at the
    // end proves that none of the four refused calls reached the network.
    const std::size_t before = m_gateway.Requests().size();
    std::atomic<std::uint32_t> cancel{1};
    bool exists = false, enabled = false;
    EXPECT_FALSE(client.QueryMapping("127.0.0.1", 6881, "TCP", &exists, &enabled, false, &cancel));
    EXPECT_FALSE(client.AddMapping("127.0.0.1", 6881, "TCP", kMappingDescription, true, false, &cancel));
    // This call and the next pass no cancel flag, so it is the null address and the protocol "IP"
    // that get them refused.
    EXPECT_FALSE(client.QueryMapping(nullptr, 6881, "TCP", &exists, &enabled, false, nullptr));
    EXPECT_FALSE(client.QueryMapping("127.0.0.1", 6881, "IP", &exists, &enabled, false, nullptr));
    EXPECT_EQ(m_gateway.Requests().size(), before);
}

TEST_F(LoopbackGatewayTest, MulticastOffAsksOnlyTheDaemon)
{
    // A long discovery wait, so that waiting for a search would show.
    SetClientDefaults(m_folder.Path("daemon.sock"), 30000);
    UPnPClient client;
    // No socket exists at this path, so the daemon cannot answer, and with multicast off there is
    // no other source to ask.
    client.SetDaemonPath(m_folder.Path("nobody.sock"));
    bool connected = true;
    const auto start = Clock::now();
    EXPECT_FALSE(client.Discover(&connected, nullptr));
    EXPECT_FALSE(connected);
    EXPECT_LT(MsSince(start), 15000);  // no search was sent, so none was waited for
    EXPECT_TRUE(m_gateway.Requests().empty());
}

// Replies are read within their bounds: the announced length ends the read
// at once, and a reply that never ends fills 4096 bytes and no more.
TEST(UPnPSoapReply, BoundsOfTheRead)
{
    const std::string exact = SoapAnswer("GetExternalIPAddress", "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>");
    // keepOpen stops the server from closing, so only the announced length can end the client's
    // read early.
    LoopbackServer lengthServer([&](const std::string&, bool* keepOpen) {
        *keepOpen = true;
        return exact;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(lengthServer.Port()) + "/ctl";
    char reply[kSoapReplySize];
    // Goes in as the buffer's capacity and comes back as the number of bytes received, so it has
    // to be set again before each request.
    std::size_t size = sizeof reply;
    auto start = Clock::now();
    ASSERT_EQ(SoapRequest(url.c_str(), kTargetWanIp, "GetExternalIPAddress", nullptr, 0, reply, &size, nullptr), 0);
    EXPECT_LT(MsSince(start), 3500);  // well before the 5 s wait for more
    EXPECT_EQ(std::string(reply, size), exact);

    // Announces no length and is larger than the buffer, so the full buffer is the only thing that
    // can end this read quickly.
    const std::string endless = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + std::string(10000, 'x');
    LoopbackServer endlessServer([&](const std::string&, bool* keepOpen) {
        *keepOpen = true;
        return endless;
    });
    const std::string url2 = "http://127.0.0.1:" + std::to_string(endlessServer.Port()) + "/ctl";
    size = sizeof reply;
    start = Clock::now();
    ASSERT_EQ(SoapRequest(url2.c_str(), kTargetWanIp, "GetExternalIPAddress", nullptr, 0, reply, &size, nullptr), 0);
    EXPECT_EQ(size, kSoapReplySize);
    EXPECT_LT(MsSince(start), 3500);  // well before the 5 s wait for more

    // A cancel seen while waiting for the reply ends the wait within 200 ms.
    LoopbackServer silent([&](const std::string&, bool* keepOpen) {
        *keepOpen = true;
        return std::string();
    });
    const std::string url3 = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/ctl";
    std::atomic<std::uint32_t> cancel{0};
    std::thread canceller([&] {
        // Long enough for the request to be sent, so the cancel arrives while the client is
        // waiting for the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancel = 1;
    });
    size = sizeof reply;
    start = Clock::now();
    // A cancelled wait also returns 0; the size of 0 is what shows that no reply came.
    EXPECT_EQ(SoapRequest(url3.c_str(), kTargetWanIp, "GetStatusInfo", nullptr, 0, reply, &size, &cancel), 0);
    // Taken before the join, so the canceller's own ending is not counted.
    const long took = MsSince(start);
    // The checks before this are EXPECTs, so a failure cannot leave the test early: destroying a
    // thread that has not been joined would end the program.
    canceller.join();
    EXPECT_EQ(size, 0u);
    // A 200 ms slice with room for a loaded machine, well before the 5 s
    // wait for the reply.
    EXPECT_LT(took, 400 + 3000);
}

TEST(UPnPDescriptionFetch, HeaderSplitAndLocalAddress)
{
    // The header's end inside one block; the rest of it and later blocks
    // are the body.
    const std::string body = "<root>" + std::string(6000, 'b') + "</root>";
    // No length is announced and the server closes after sending, so the close marks the end of
    // the 6013 byte body.
    LoopbackServer server([&](const std::string&, bool*) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
    });
    // Uses a name instead of an address: the Host header must repeat it as written, while the
    // local address must come back in numbers.
    const std::string url = "http://localhost:" + std::to_string(server.Port()) + "/d.xml";
    std::string got;
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its closing zero.
    char local[16] = {};
    ASSERT_TRUE(HttpGetDescription(url.c_str(), &got, local, sizeof local, nullptr));
    EXPECT_EQ(got, body);
    EXPECT_STREQ(local, "127.0.0.1");
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().front(), "GET /d.xml HTTP/1.1\r\nHost: localhost:" + std::to_string(server.Port()) +
                                             "\r\nConnection: Close\r\n\r\n");
    // Nothing listening: no body.
    EXPECT_FALSE(HttpGetDescription("http://127.0.0.1:1/d.xml", &got, nullptr, 0, nullptr));
}

} // namespace
} // namespace Tarvolin::UPNP
