// SOAP control requests on the gateway's WAN connection service and the
// five actions the port mapping needs.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "Shared/UPNP/UPnPInternal.h"

namespace Tarvolin::UPNP {

namespace {

// Runs control actions on a gateway's service by posting a SOAP envelope and reading the values
// out of the XML that comes back. A Request function checks its pointers, clears its outputs and
// calls RunAction, which sends through SoapRequest and turns the reply into SoapReplyValues. An
// ActionReply on the stack owns both the reply bytes and the values, so results are copied to the
// caller's buffers before it goes out of scope. These functions return 0 on success, -1 when the
// exchange or the reply fails and -2 for a null argument.
constexpr std::size_t kArgumentRoom = 100;

// The length of the header and the body's announced length, once the
// header's end is in what was received.
bool ReplyComplete(const char* data, std::size_t size)
{
    // False means only that reading should go on. Without a Content-Length line it stays false,
    // and SoapRequest reads until the connection closes, a wait runs out or the buffer is full.
    std::string_view reply(data, size);
    std::size_t headerEnd = reply.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos)
        return false;
    std::string_view header = reply.substr(0, headerEnd);
    std::size_t lineStart = 0;
    while (lineStart < header.size()) {
        std::size_t lineEnd = header.find("\r\n", lineStart);
        // The last header line has no line break of its own here, since the header was cut before
        // the empty line.
        if (lineEnd == std::string_view::npos)
            lineEnd = header.size();
        std::string_view line = header.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        constexpr std::string_view kName = "content-length";
        if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0 &&
            line[kName.size()] == ':') {
            std::size_t length = 0;
            std::size_t i = kName.size() + 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                length = length * 10 + static_cast<std::size_t>(line[i] - '0');
                // Stops long before the multiplication could overflow; such a length is treated as
                // not yet complete.
                if (length > kSoapReplySize * 16)
                    return false;
            }
            // The 4 is the empty line's CR LF CR LF. With headerEnd at 120 and a length of 300,
            // the reply is complete at 424 bytes.
            return size >= headerEnd + 4 + length;
        }
    }
    return false;
}

} // namespace

// Writes the arguments in the order given. On false the body may be half built and must not be
// sent.
bool BuildSoapBody(const char* serviceType, const char* action, const SoapArgument* arguments,
                   std::size_t argumentCount, std::string* body)
{
    *body = "<?xml version=\"1.0\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<s:Body><m:";
    *body += action;
    *body += " xmlns:m=\"";
    *body += serviceType;
    *body += "\">";
    for (std::size_t i = 0; i < argumentCount; ++i) {
        // Stops early when fewer than kArgumentRoom bytes are left for the next argument. This is
        // an estimate, as a long value can take more; the test at the end decides on the real
        // size.
        if (body->size() + kArgumentRoom > kSoapBodySize)
            return false;
        const SoapArgument& argument = arguments[i];
        *body += '<';
        *body += argument.name;
        *body += '>';
        // A null value gives an empty element, which is how NewRemoteHost is sent.
        if (argument.value != nullptr)
            *body += argument.value;
        *body += "</";
        *body += argument.name;
        *body += '>';
    }
    *body += "</m:";
    *body += action;
    *body += "></s:Body></s:Envelope>";
    return body->size() < kSoapBodySize;
}

// On entry replySize holds the capacity of reply, on return the bytes received, HTTP header
// included and without an ending zero. A result of 0 says that the request was sent, not that a
// reply came or that the action succeeded; callers must look at the size and the content.
int SoapRequest(const char* controlUrl, const char* serviceType, const char* action,
                const SoapArgument* arguments, std::size_t argumentCount, char* reply, std::size_t* replySize,
                CancelFlag cancel)
{
    std::size_t capacity = *replySize;
    *replySize = 0;
    if (controlUrl == nullptr || serviceType == nullptr || action == nullptr)
        return -1;
    std::string body;
    if (!BuildSoapBody(serviceType, action, arguments, argumentCount, &body))
        return -1;
    char host[257];
    std::uint16_t port = 0;
    std::string path;
    if (!ParseHttpUrl(controlUrl, host, &port, &path))
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // No name lookup takes place here: the control URL must carry a numeric IPv4 address.
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return -1;
    int fd = Detail::ConnectTcp(address, kHttpWaitMs, cancel);
    if (fd < 0)
        return -1;

    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host;
    if (port != 80)
        request.append(1, ':').append(std::to_string(port));
    request += "\r\nUser-Agent: ";
    request += kUserAgent;
    request += "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: text/xml\r\nSOAPAction: \"" + serviceType + "#" + action +
               "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" + body;
    if (!Detail::SendAll(fd, request.data(), request.size())) {
        close(fd);
        return -1;
    }
    std::size_t received = 0;
    while (received < capacity) {
        int n = ReceiveSliced(fd, reply + received, capacity - received, kHttpWaitMs, cancel);
        // A closed connection, a timeout, a cancel and a receive error all end the loop, and what
        // arrived so far is kept.
        if (n <= 0)
            break;
        received += static_cast<std::size_t>(n);
        // Without this test, a gateway that leaves the connection open would cost a full
        // kHttpWaitMs after its reply.
        if (ReplyComplete(reply, received))
            break;
    }
    close(fd);
    *replySize = received;
    return 0;
}

// Stores a pair for each element that has text of its own, under the name of the latest start tag.
// An empty element gives no pair, so Find cannot tell it from a missing one. The HTTP header
// before the XML does no harm, as ParseXml skips to the first tag.
SoapReplyValues::SoapReplyValues(const char* data, std::size_t size)
{
    std::string_view current;
    Detail::XmlHandler handler;
    handler.start = [&current](std::string_view name) { current = name; };
    handler.text = [this, &current](std::string_view text) {
        Pair pair;
        Detail::CopyCut(pair.name, sizeof pair.name, current);
        Detail::CopyCut(pair.value, sizeof pair.value, text);
        m_pairs.push_back(pair);
    };
    Detail::ParseXml(data, size, handler);
}

// Searches from the back, so the last of several equal names wins. The comparison is
// case-sensitive, and the pointer is valid only while this object lives.
const char* SoapReplyValues::Find(const char* name) const
{
    for (auto it = m_pairs.rbegin(); it != m_pairs.rend(); ++it)
        if (std::strcmp(it->name, name) == 0)
            return it->value;
    return nullptr;
}

namespace {

// One action: the request, then its reply's values. -1 when nothing came
// back or the reply carries "errorCode".
int RunAction(const char* controlUrl, const char* serviceType, const char* action, const SoapArgument* arguments,
              std::size_t argumentCount, CancelFlag cancel, SoapReplyValues** values, char* buffer)
{
    std::size_t size = kSoapReplySize;
    // SoapRequest also returns 0 when no byte came back, so the size is tested too.
    if (SoapRequest(controlUrl, serviceType, action, arguments, argumentCount, buffer, &size, cancel) != 0 ||
        size == 0)
        return -1;
    *values = new SoapReplyValues(buffer, size);
    // The values are handed over before this test, so the caller owns them even when -1 is
    // returned.
    if ((*values)->Find("errorCode") != nullptr)
        return -1;
    return 0;
}

// Holds the reply of a single action: a second RunAction on the same object would overwrite values
// without deleting the first set.
struct ActionReply {
    char buffer[kSoapReplySize];
    SoapReplyValues* values = nullptr;
    ~ActionReply() { delete values; }
};

} // namespace

// status and lastError must each hold 64 bytes. Success needs both the connection status and the
// uptime in the reply; the last error is optional. What was found is copied even when the result
// is -1.
int RequestStatusInfo(const char* controlUrl, const char* serviceType, char* status, std::uint32_t* uptime,
                      char* lastError, CancelFlag cancel)
{
    if (controlUrl == nullptr || serviceType == nullptr || status == nullptr || uptime == nullptr ||
        lastError == nullptr)
        return -2;
    status[0] = '\0';
    lastError[0] = '\0';
    *uptime = 0;
    ActionReply reply;
    if (RunAction(controlUrl, serviceType, "GetStatusInfo", nullptr, 0, cancel, &reply.values, reply.buffer) != 0)
        return -1;
    const char* connection = reply.values->Find("NewConnectionStatus");
    const char* up = reply.values->Find("NewUptime");
    const char* error = reply.values->Find("NewLastConnectionError");
    if (connection != nullptr)
        Detail::CopyCut(status, 64, connection);
    if (up != nullptr) {
        unsigned value = 0;
        // An uptime that is not a number stays 0 and does not make the call fail.
        if (std::sscanf(up, "%u", &value) == 1)
            *uptime = value;
    }
    if (error != nullptr)
        Detail::CopyCut(lastError, 64, error);
    return connection != nullptr && up != nullptr ? 0 : -1;
}

int RequestExternalAddress(const char* controlUrl, const char* serviceType, char* address, CancelFlag cancel)
{
    if (controlUrl == nullptr || serviceType == nullptr || address == nullptr)
        return -2;
    address[0] = '\0';
    ActionReply reply;
    if (RunAction(controlUrl, serviceType, "GetExternalIPAddress", nullptr, 0, cancel, &reply.values,
                  reply.buffer) != 0)
        return -1;
    const char* value = reply.values->Find("NewExternalIPAddress");
    if (value == nullptr)
        return -1;
    // 16 bytes hold the longest dotted IPv4 address, 15 characters, and the ending zero.
    Detail::CopyCut(address, 16, value);
    return 0;
}

// Looks up one mapping by external port and protocol. internalClient must hold 16 bytes,
// internalPort and enabled 6 each, enough for 65535 or false with the ending zero. Only a missing
// client makes the result -1 once a reply was read; a missing port or enabled flag is left as an
// empty string.
int RequestPortMappingEntry(const char* controlUrl, const char* serviceType, const char* externalPort,
                            const char* protocol, char* internalClient, char* internalPort, char* enabled,
                            CancelFlag cancel)
{
    if (controlUrl == nullptr || serviceType == nullptr || externalPort == nullptr || protocol == nullptr ||
        internalClient == nullptr || internalPort == nullptr || enabled == nullptr)
        return -2;
    internalClient[0] = internalPort[0] = enabled[0] = '\0';
    const SoapArgument arguments[] = {
        {"NewRemoteHost", nullptr}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}};
    ActionReply reply;
    if (RunAction(controlUrl, serviceType, "GetSpecificPortMappingEntry", arguments, 3, cancel, &reply.values,
                  reply.buffer) != 0)
        return -1;
    const char* client = reply.values->Find("NewInternalClient");
    const char* port = reply.values->Find("NewInternalPort");
    const char* on = reply.values->Find("NewEnabled");
    if (port != nullptr)
        Detail::CopyCut(internalPort, 6, port);
    if (on != nullptr)
        Detail::CopyCut(enabled, 6, on);
    if (client == nullptr)
        return -1;
    Detail::CopyCut(internalClient, 16, client);
    return 0;
}

// description may be null, unlike the other pointers, and is then sent as an empty element. The
// result is 0 when a reply came back without an errorCode; no value of the reply is looked at.
int RequestAddPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                          const char* internalPort, const char* internalClient, const char* description,
                          const char* protocol, const char* enabled, CancelFlag cancel)
{
    if (controlUrl == nullptr || serviceType == nullptr || externalPort == nullptr || internalPort == nullptr ||
        internalClient == nullptr || protocol == nullptr || enabled == nullptr)
        return -2;
    const SoapArgument arguments[] = {{"NewRemoteHost", nullptr},
                                      {"NewExternalPort", externalPort},
                                      {"NewProtocol", protocol},
                                      {"NewInternalPort", internalPort},
                                      {"NewInternalClient", internalClient},
                                      {"NewEnabled", enabled},
                                      {"NewPortMappingDescription", description},
                                      {"NewLeaseDuration", "0"}};
    ActionReply reply;
    // The count must match the array above, because RunAction gets only a pointer to it.
    return RunAction(controlUrl, serviceType, "AddPortMapping", arguments, 8, cancel, &reply.values, reply.buffer);
}

// Remote host, external port and protocol together name the mapping, so they must be the ones it
// was added with.
int RequestDeletePortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                             const char* protocol, CancelFlag cancel)
{
    if (controlUrl == nullptr || serviceType == nullptr || externalPort == nullptr || protocol == nullptr)
        return -2;
    const SoapArgument arguments[] = {
        {"NewRemoteHost", nullptr}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}};
    ActionReply reply;
    return RunAction(controlUrl, serviceType, "DeletePortMapping", arguments, 3, cancel, &reply.values,
                     reply.buffer);
}

// Used by SelectGateway in its first pass. A failed request counts as not connected, and only the
// exact word passes: Connecting or connected in small letters gives false.
bool IsGatewayConnected(const GatewayUrls& urls, const GatewayDescription& description, CancelFlag cancel)
{
    char status[64];
    char lastError[64];
    std::uint32_t uptime = 0;
    if (RequestStatusInfo(urls.connectionControlUrl.c_str(), description.connection.serviceType, status, &uptime,
                          lastError, cancel) != 0)
        return false;
    return std::strcmp(status, "Connected") == 0;
}

// Returns one of two constant strings, so there is nothing to free, or null for unknown text. The
// protocol may be followed by a space and more text: tcp gives TCP, udp followed by a space gives
// UDP, tcpx gives null.
const char* NormaliseProtocol(const char* text)
{
    if (text == nullptr)
        return nullptr;
    for (const char* name : {"TCP", "UDP"}) {
        bool same = true;
        // Stopping at the first difference keeps a short text from being read past its ending
        // zero; text[3] is looked at only after three letters matched.
        for (int i = 0; i < 3 && same; ++i)
            same = std::toupper(static_cast<unsigned char>(text[i])) == name[i];
        if (same && (text[3] == '\0' || text[3] == ' '))
            return name;
    }
    return nullptr;
}

} // namespace Tarvolin::UPNP
