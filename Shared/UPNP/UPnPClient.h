#pragma once
// The UPnP Internet Gateway Device client: SSDP discovery (the local
// discovery daemon asked first, then multicast M-SEARCH), the gateway's
// device description fetched over HTTP and parsed, the choice of a usable
// gateway, and the SOAP actions on its WAN connection service.
//
// Plain code over POSIX sockets in the style of a small C library. Every
// blocking step takes a cancel flag (may be null) that another thread sets
// to make the step give up; every receive waits in slices of 200 ms, so a
// cancel is seen within 200 ms. Failures are reported on standard error in
// the perror form ("bind: ...") and answered with no devices, no body or -1.
//
// Everything read from the network is read into bounded buffers: 1536 bytes
// per discovery answer, one 2048-byte read from the daemon, 2048-byte blocks
// of a description, 4096 bytes of a SOAP reply; texts kept from them go into
// fixed-size fields and are cut.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvolin::UPNP {

using CancelFlag = const std::atomic<std::uint32_t>*;

// Search targets, in the order discovery tries them.
inline constexpr const char* kTargetGateway = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* kTargetWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kTargetWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr const char* kTargetRoot = "upnp:rootdevice";
inline constexpr const char* kServiceCommonInterface = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// The discovery daemon's socket (a link to /run on Debian).
inline constexpr const char* kDefaultDaemonPath = "/var/run/minissdpd.sock";
// The SSDP multicast group and port.
inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;

inline constexpr std::size_t kDiscoveryAnswerSize = 1536;
inline constexpr std::size_t kDaemonReadSize = 2048;
inline constexpr std::size_t kDescriptionBlockSize = 2048;
inline constexpr std::size_t kSoapReplySize = 4096;
inline constexpr std::size_t kSoapBodySize = 2048;
// Discovery stops listening after this many device answers.
inline constexpr std::size_t kMaxDiscoveryAnswers = 64;
// A description body is read up to this size.
inline constexpr std::size_t kMaxDescriptionSize = 1024 * 1024;
inline constexpr int kSliceMs = 200;
inline constexpr int kDiscoveryWaitMs = 5000;
inline constexpr int kHttpWaitMs = 5000;

inline constexpr const char* kUserAgent = "POSIX, UPnP/1.0, miniUPnPc/1.0";

// One discovered device; a singly linked list, newest first.
struct UPnPDeviceEntry {
    UPnPDeviceEntry* next = nullptr;
    std::string descriptionUrl;
    std::string searchTarget;
};
void FreeDeviceList(UPnPDeviceEntry* list);

// One service of a description: control URL, event URL, description (SCPD)
// URL and type, 128 bytes each.
struct GatewayService {
    char controlUrl[128] = {};
    char eventSubUrl[128] = {};
    char scpdUrl[128] = {};
    char serviceType[128] = {};
};

// Device information of the root device, 256 bytes each.
struct GatewayDeviceInfo {
    char deviceType[256] = {};
    char friendlyName[256] = {};
    char modelName[256] = {};
    char modelNumber[256] = {};
    char manufacturer[256] = {};
    char manufacturerUrl[256] = {};
};

// What is kept of a device description. Every text is zero-terminated;
// longer values are cut.
struct GatewayDescription {
    char currentElement[256] = {};
    std::int32_t level = 0;
    char urlBase[128] = {};
    GatewayService commonInterface;  // WANCommonInterfaceConfig:1
    GatewayService connection;       // WANIPConnection:1 or WANPPPConnection:1 (the last one)
    GatewayService working;          // the service being read
    GatewayDeviceInfo gateway;       // the root device when it is an InternetGatewayDevice:1
    GatewayDeviceInfo workingDevice; // the root device being read
};

struct GatewayUrls {
    std::string connectionScpdUrl;
    std::string connectionControlUrl;
    std::string commonInterfaceControlUrl;
    bool Empty() const { return connectionControlUrl.empty(); }
    void Clear();
};

// --- Low level --------------------------------------------------------------

// Receive once into buffer, waiting in 200 ms slices up to timeLimitMs:
// the count received (0 at the end of a stream), 0 when the time ran out,
// -1 on cancel or error.
int ReceiveSliced(int socket, char* buffer, std::size_t capacity, int timeLimitMs, CancelFlag cancel);

// SSDP discovery. The daemon is asked for each target in turn: an answer
// for any but "upnp:rootdevice" is the result, one for "upnp:rootdevice"
// starts the list. Then an M-SEARCH for the first target goes to the
// multicast group; answers are read (timeLimitMs per receive) until a wait
// runs out: with devices found that ends discovery, else the next target is
// searched. At most kMaxDiscoveryAnswers answers are taken. Null
// multicastInterface: the system's choice; null daemonPath: the default.
UPnPDeviceEntry* DiscoverDevices(int timeLimitMs, const char* multicastInterface, const char* daemonPath,
                                 bool samePort, CancelFlag cancel);

// One request to the discovery daemon for a target.
UPnPDeviceEntry* AskDiscoveryDaemon(const char* searchTarget, const char* daemonPath);

// Parse one SSDP answer; on a location and a search target, a device entry
// is put at the front of *list. True when one was added.
bool ParseDiscoveryAnswer(const char* data, std::size_t size, UPnPDeviceEntry** list);

// Parse a daemon answer (count byte, then per device three length-prefixed
// strings) onto *list; stops where a string would pass the end.
void ParseDaemonAnswer(const unsigned char* data, std::size_t size, UPnPDeviceEntry** list);

// GET a description (the host looked up with getaddrinfo). True with the
// body (what follows the header, up to kMaxDescriptionSize bytes); false
// when nothing with a header came. When localAddress is given, the
// socket's local IPv4 address goes there (cut to capacity - 1 bytes).
bool HttpGetDescription(const char* url, std::string* body, char* localAddress, std::size_t capacity,
                        CancelFlag cancel);

// ParseHttpUrl: true for "http" URLs with a host (at most 256 bytes) and a
// path. host must hold 257 bytes.
bool ParseHttpUrl(const char* url, char* host, std::uint16_t* port, std::string* path);

void ParseGatewayDescription(const char* body, std::size_t size, GatewayDescription* description);

void BuildGatewayUrls(GatewayUrls* urls, const GatewayDescription& description, const char* descriptionUrl);

// 0 none, 1 a connected IGD, 2 an IGD not connected, 3 some other UPnP device.
int SelectGateway(const UPnPDeviceEntry* devices, GatewayUrls* urls, GatewayDescription* description,
                  char* localAddress, std::size_t capacity, CancelFlag cancel);

// One SOAP argument; a null value gives an empty element.
struct SoapArgument {
    const char* name;
    const char* value;
};

// Build the request body of an action (false when it does not fit in
// kSoapBodySize bytes with 100 bytes of room per argument).
bool BuildSoapBody(const char* serviceType, const char* action, const SoapArgument* arguments,
                   std::size_t argumentCount, std::string* body);

// 0 when the request was sent (the reply, up to *replySize bytes, is in
// reply and *replySize holds its length), -1 otherwise.
int SoapRequest(const char* controlUrl, const char* serviceType, const char* action,
                const SoapArgument* arguments, std::size_t argumentCount, char* reply, std::size_t* replySize,
                CancelFlag cancel);

// The name and value pairs of a SOAP reply: every element's text, names and
// values cut to 63 bytes; the last occurrence of a name wins.
class SoapReplyValues {
public:
    SoapReplyValues(const char* data, std::size_t size);
    // The value of a name, or null when the reply does not carry it.
    const char* Find(const char* name) const;

private:
    struct Pair {
        char name[64];
        char value[64];
    };
    std::vector<Pair> m_pairs;
};

// The actions: 0 success, -1 failure (no reply, a reply carrying
// "errorCode", or one without the values the action needs), -2 missing
// arguments.
int RequestStatusInfo(const char* controlUrl, const char* serviceType, char* status /*64*/,
                      std::uint32_t* uptime, char* lastError /*64*/, CancelFlag cancel);
int RequestExternalAddress(const char* controlUrl, const char* serviceType, char* address /*16*/,
                           CancelFlag cancel);
int RequestPortMappingEntry(const char* controlUrl, const char* serviceType, const char* externalPort,
                            const char* protocol, char* internalClient /*16*/, char* internalPort /*6*/,
                            char* enabled /*6*/, CancelFlag cancel);
int RequestAddPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                          const char* internalPort, const char* internalClient, const char* description,
                          const char* protocol, const char* enabled, CancelFlag cancel);
int RequestDeletePortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                             const char* protocol, CancelFlag cancel);

bool IsGatewayConnected(const GatewayUrls& urls, const GatewayDescription& description, CancelFlag cancel);

// "TCP", "UDP" or null.
const char* NormaliseProtocol(const char* text);

// --- The client of one mapping job --------------------------------------------

class UPnPClient {
public:
    UPnPClient();
    ~UPnPClient();
    UPnPClient(const UPnPClient&) = delete;
    UPnPClient& operator=(const UPnPClient&) = delete;

    // Frees the device list and URLs and clears the description.
    void Reset();

    // Discovery (5000 ms per wait, the default daemon path, a random source
    // port) and the choice of a gateway. True when one was chosen.
    bool Discover(bool* connected, CancelFlag cancel);

    // Whether a mapping exists for the port. The internal client of the
    // entry found goes to *internalClient when given (16 bytes).
    bool QueryMapping(const char* clientAddress, std::uint32_t port, const char* protocol, bool* exists,
                      bool* enabled, bool rediscover, CancelFlag cancel, char* internalClient = nullptr);
    bool AddMapping(const char* clientAddress, std::uint32_t port, const char* protocol, const char* description,
                    bool enabled, bool rediscover, CancelFlag cancel);
    bool DeleteMapping(std::uint32_t port, const char* protocol, bool rediscover, CancelFlag cancel);

    // Where this client's discovery looks and how long it waits per
    // receive; made from the process-wide defaults below.
    void SetDaemonPath(std::string path) { m_daemonPath = std::move(path); }
    void SetDiscoveryWaitMs(int ms) { m_discoveryWaitMs = ms; }
    void SetMulticast(bool allowed) { m_multicast = allowed; }

    const UPnPDeviceEntry* Devices() const { return m_devices; }
    const GatewayUrls& Urls() const { return m_urls; }
    const GatewayDescription& Description() const { return m_description; }
    const char* LocalAddress() const { return m_localAddress; }

private:
    bool EnsureGateway(bool rediscover, CancelFlag cancel);

    UPnPDeviceEntry* m_devices = nullptr;
    GatewayUrls m_urls;
    GatewayDescription m_description;
    char m_localAddress[16] = {};
    std::string m_daemonPath;
    int m_discoveryWaitMs;
    bool m_multicast;
};

// Process-wide defaults every new UPnPClient starts from: the daemon path
// (kDefaultDaemonPath), the wait per discovery receive (5000 ms) and
// whether discovery may search by multicast (yes). Tests that run their own
// daemon and router set them before making sessions; tests outside a
// network namespace of their own switch multicast off, so that no search
// leaves the machine (discovery then asks only the daemon).
void SetClientDefaults(const std::string& daemonPath, int discoveryWaitMs);
void SetMulticastDiscovery(bool allowed);
void ResetClientDefaults();

} // namespace Tarvolin::UPNP
