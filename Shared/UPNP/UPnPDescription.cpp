// The gateway's device description: fetched over HTTP, parsed, turned into
// the URLs of its services; and the choice of a gateway among the devices
// discovery found.

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Shared/UPNP/UPnPInternal.h"

namespace Tarvolin::UPNP {

// Fetches a device's XML description over HTTP, reads its services out of it and picks the device
// to use as gateway. SelectGateway drives the rest: for a device of the discovered list it calls
// HttpGetDescription, hands the body to ParseGatewayDescription and has BuildGatewayUrls join the
// service paths to a host. The parser keeps its position (level, current element, half-read
// service and device) in the GatewayDescription itself, so that object must be reset before it is
// filled again.
void GatewayUrls::Clear() { *this = GatewayUrls(); }

// host must have room for 257 bytes: up to 256 characters and the ending zero. The outputs count
// only on true, since host is already written when a bad port is met. After the scheme,
// gw:5000/desc.xml gives host gw, port 5000 and path /desc.xml; a URL with no slash after the host
// is refused.
bool ParseHttpUrl(const char* url, char* host, std::uint16_t* port, std::string* path)
{
    if (url == nullptr || std::strncmp(url, "http", 4) != 0)
        return false;
    const char* hostStart = std::strstr(url, "://");
    if (hostStart == nullptr)
        return false;
    hostStart += 3;
    const char* slash = std::strchr(hostStart, '/');
    if (slash == nullptr)
        return false;
    const char* colon = std::strchr(hostStart, ':');
    // A colon starts a port only when it comes before the first slash; in gw/a:b it belongs to the
    // path and the port stays 80.
    const char* hostEnd = colon != nullptr && colon < slash ? colon : slash;
    std::size_t hostLength = static_cast<std::size_t>(hostEnd - hostStart);
    if (hostLength == 0 || hostLength > 256)
        return false;
    std::memcpy(host, hostStart, hostLength);
    host[hostLength] = '\0';
    unsigned value = 80;
    if (hostEnd == colon) {
        value = 0;
        for (const char* p = colon + 1; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Checked after each digit, so the next multiplication by ten cannot wrap, however
            // long the number is.
            if (value > 65535)
                return false;
        }
        if (value == 0)
            return false;
    }
    *port = static_cast<std::uint16_t>(value);
    path->assign(slash);
    return true;
}

bool HttpGetDescription(const char* url, std::string* body, char* localAddress, std::size_t capacity,
                        CancelFlag cancel)
{
    body->clear();
    char host[257];
    std::uint16_t port = 0;
    std::string path;
    if (!ParseHttpUrl(url, host, &port, &path))
        return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return false;
    }
    sockaddr_in address{};
    // AF_INET was asked for, so the result is a sockaddr_in. It is copied out before the list is
    // freed, and the port is set by hand because getaddrinfo was given no service name.
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(port);

    int fd = Detail::ConnectTcp(address, kHttpWaitMs, cancel);
    if (fd < 0)
        return false;
    // The socket's own end tells which local address the system uses to reach this device. A
    // failure is only reported; the download goes on.
    if (localAddress != nullptr && capacity > 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            Detail::CopyCut(localAddress, capacity, text);
        else
            std::perror("getsockname");
    }

    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: Close\r\n\r\n";
    if (!Detail::SendAll(fd, request.data(), request.size())) {
        close(fd);
        return false;
    }
    char block[kDescriptionBlockSize];
    bool inBody = false;
    for (;;) {
        int n = ReceiveSliced(fd, block, sizeof block, kHttpWaitMs, cancel);
        if (n <= 0)
            break;
        std::string_view received(block, static_cast<std::size_t>(n));
        if (!inBody) {
            std::size_t headerEnd = received.find("\r\n\r\n");
            if (headerEnd == std::string_view::npos)
                continue;
            inBody = true;
            received.remove_prefix(headerEnd + 4);
        }
        // This cannot wrap below zero, because the loop stops as soon as the body reaches
        // kMaxDescriptionSize.
        std::size_t room = kMaxDescriptionSize - body->size();
        body->append(received.substr(0, room));
        if (body->size() >= kMaxDescriptionSize)
            break;
    }
    close(fd);
    // True once the header's end was seen, even if a timeout, a cancel or the size limit then cut
    // the body.
    return inBody;
}

// Start tags prepare working or workingDevice, text fills their fields, and end tags copy the
// finished record to its place. A service or device whose end tag is never reached is therefore
// not taken over. When several services match, the last one in the document wins.
void ParseGatewayDescription(const char* body, std::size_t size, GatewayDescription* d)
{
    using Detail::CopyCut;
    Detail::XmlHandler handler;
    handler.start = [d](std::string_view name) {
        CopyCut(d->currentElement, sizeof d->currentElement, name);
        // Counted from zero, the root element is level 1, its device level 2 and that device's own
        // fields level 3.
        ++d->level;
        // A fresh record keeps a service that lacks a field from inheriting it from the service
        // before.
        if (name == "service")
            d->working = GatewayService();
        else if (name == "device" && d->level == 2)
            d->workingDevice = GatewayDeviceInfo();
    };
    handler.text = [d](std::string_view text) {
        std::string_view element = d->currentElement;
        if (element == "URLBase")
            CopyCut(d->urlBase, sizeof d->urlBase, text);
        else if (element == "serviceType")
            CopyCut(d->working.serviceType, sizeof d->working.serviceType, text);
        else if (element == "controlURL")
            CopyCut(d->working.controlUrl, sizeof d->working.controlUrl, text);
        else if (element == "eventSubURL")
            CopyCut(d->working.eventSubUrl, sizeof d->working.eventSubUrl, text);
        else if (element == "SCPDURL")
            CopyCut(d->working.scpdUrl, sizeof d->working.scpdUrl, text);
        else if (d->level == 3) {
            // Embedded devices repeat these names deeper down: the friendlyName of a device inside
            // deviceList is at level 5 and is passed over. The service fields above are taken at
            // every depth, because the WAN services sit in embedded devices.
            GatewayDeviceInfo& info = d->workingDevice;
            if (element == "deviceType")
                CopyCut(info.deviceType, sizeof info.deviceType, text);
            else if (element == "friendlyName")
                CopyCut(info.friendlyName, sizeof info.friendlyName, text);
            else if (element == "manufacturer")
                CopyCut(info.manufacturer, sizeof info.manufacturer, text);
            else if (element == "manufacturerURL")
                CopyCut(info.manufacturerUrl, sizeof info.manufacturerUrl, text);
            else if (element == "modelName")
                CopyCut(info.modelName, sizeof info.modelName, text);
            else if (element == "modelNumber")
                CopyCut(info.modelNumber, sizeof info.modelNumber, text);
        }
    };
    handler.end = [d](std::string_view name) {
        if (name == "service") {
            std::string_view type = d->working.serviceType;
            if (type == kServiceCommonInterface)
                d->commonInterface = d->working;
            else if (type == kTargetWanIp || type == kTargetWanPpp)
                d->connection = d->working;
        } else if (name == "device" && d->level == 2) {
            if (std::string_view(d->workingDevice.deviceType) == kTargetGateway)
                d->gateway = d->workingDevice;
        }
        // Lowered last, so the device test above sees the same level 2 as the start tag did.
        --d->level;
    };
    Detail::ParseXml(body, size, handler);
}

namespace {

// base comes without a path. A serviceUrl of ctl or /ctl both give base/ctl; an empty one gives
// base and a slash, so a service the description lacks still gets a URL.
std::string JoinUrl(const std::string& base, const char* serviceUrl)
{
    if (std::strncmp(serviceUrl, "http://", 7) == 0)
        return serviceUrl;
    std::string url = base;
    if (serviceUrl[0] != '/')
        url += '/';
    url += serviceUrl;
    return url;
}

} // namespace

void BuildGatewayUrls(GatewayUrls* urls, const GatewayDescription& description, const char* descriptionUrl)
{
    std::string base = description.urlBase[0] != '\0' ? description.urlBase : (descriptionUrl ? descriptionUrl : "");
    if (base.size() > 7) {
        // Starting behind the 7 characters of the scheme, the slash found is the one after host
        // and port: gw:5000/root/desc.xml is cut to gw:5000.
        std::size_t slash = base.find('/', 7);
        if (slash != std::string::npos)
            base.resize(slash);
    }
    urls->connectionScpdUrl = JoinUrl(base, description.connection.scpdUrl);
    urls->connectionControlUrl = JoinUrl(base, description.connection.controlUrl);
    urls->commonInterfaceControlUrl = JoinUrl(base, description.commonInterface.controlUrl);
}

// Returns the pass that succeeded: 1 for a connected gateway, 2 for one that offers the common
// interface service, 3 for the first device whose description could be fetched, 0 for none or a
// cancel. Each pass fetches the descriptions again, and localAddress belongs to the chosen device
// because the function returns right after handling it.
int SelectGateway(const UPnPDeviceEntry* devices, GatewayUrls* urls, GatewayDescription* description,
                  char* localAddress, std::size_t capacity, CancelFlag cancel)
{
    for (int pass = 1; pass <= 3; ++pass) {
        for (const UPnPDeviceEntry* device = devices; device != nullptr; device = device->next) {
            if (Detail::IsCancelled(cancel))
                return 0;
            std::string body;
            if (!HttpGetDescription(device->descriptionUrl.c_str(), &body, localAddress, capacity, cancel))
                continue;
            *description = GatewayDescription();
            ParseGatewayDescription(body.data(), body.size(), description);
            // The parser copies this service only when its type matched, so an empty type means
            // the device does not offer it.
            bool hasCommonInterface = description->commonInterface.serviceType[0] != '\0';
            if (pass == 1) {
                if (!hasCommonInterface)
                    continue;
                BuildGatewayUrls(urls, *description, device->descriptionUrl.c_str());
                if (IsGatewayConnected(*urls, *description, cancel))
                    return 1;
                // A refused device must not leave its URLs behind in case no later one is chosen.
                urls->Clear();
            } else if (pass == 2) {
                if (!hasCommonInterface)
                    continue;
                BuildGatewayUrls(urls, *description, device->descriptionUrl.c_str());
                return 2;
            } else {
                BuildGatewayUrls(urls, *description, device->descriptionUrl.c_str());
                return 3;
            }
        }
    }
    return 0;
}

} // namespace Tarvolin::UPNP
