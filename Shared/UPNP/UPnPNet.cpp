// Socket helpers and the XML reading (over expat) of the UPnP client.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <expat.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Shared/UPNP/UPnPInternal.h"

namespace Tarvolin::UPNP {

int ReceiveSliced(int socket, char* buffer, std::size_t capacity, int timeLimitMs, CancelFlag cancel)
{
    for (int remaining = timeLimitMs; remaining > 0; remaining -= kSliceMs) {
        if (Detail::IsCancelled(cancel))
            return -1;
        pollfd fds{socket, POLLIN, 0};
        int ready = poll(&fds, 1, kSliceMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return -1;
        }
        if (ready > 0) {
            ssize_t n = recv(socket, buffer, capacity, 0);
            if (n < 0)
                std::perror("recv");
            return static_cast<int>(n);
        }
    }
    return 0;
}

namespace Detail {

int ConnectTcp(const sockaddr_in& address, int timeLimitMs, CancelFlag cancel)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) {
        std::perror("connect");
        close(fd);
        return -1;
    }
    if (rc != 0) {
        bool connected = false;
        for (int remaining = timeLimitMs; remaining > 0 && !connected; remaining -= kSliceMs) {
            if (IsCancelled(cancel))
                break;
            pollfd fds{fd, POLLOUT, 0};
            int ready = poll(&fds, 1, kSliceMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                std::perror("select");
                break;
            }
            if (ready == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                errno = error;
                std::perror("connect");
                close(fd);
                return -1;
            }
            connected = true;
        }
        if (!connected) {
            if (!IsCancelled(cancel)) {
                errno = ETIMEDOUT;
                std::perror("connect");
            }
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return fd;
}

bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::perror("send");
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What the expat handlers share: the caller's handler, the parser (to stop
// it), and the text gathered since the last start tag.
struct XmlReading {
    const XmlHandler* handler = nullptr;
    XML_Parser parser = nullptr;
    bool afterStart = false;
    std::string text;
};

// Reports the text that followed the last start tag, leading blanks
// skipped, when there is any; text after an end tag is never reported.
void FlushText(XmlReading& reading)
{
    if (reading.afterStart && reading.handler->text) {
        std::string_view text = reading.text;
        while (!text.empty() && IsBlank(text.front()))
            text.remove_prefix(1);
        if (!text.empty())
            reading.handler->text(text);
    }
    reading.afterStart = false;
    reading.text.clear();
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** /*attributes*/)
{
    auto& reading = *static_cast<XmlReading*>(user);
    FlushText(reading);
    std::string_view local = name;
    const std::size_t colon = local.rfind(':');
    if (colon != std::string_view::npos)
        local.remove_prefix(colon + 1);
    if (local.empty())
        return;
    if (reading.handler->start)
        reading.handler->start(local);
    reading.afterStart = true;
}

void XMLCALL OnEnd(void* user, const XML_Char* name)
{
    auto& reading = *static_cast<XmlReading*>(user);
    FlushText(reading);
    if (reading.handler->end)
        reading.handler->end(name);
}

void XMLCALL OnText(void* user, const XML_Char* text, int length)
{
    auto& reading = *static_cast<XmlReading*>(user);
    if (reading.afterStart && length > 0)
        reading.text.append(text, static_cast<std::size_t>(length));
}

// A comment or processing instruction ends the text of the element it is in.
void XMLCALL OnComment(void* user, const XML_Char* /*text*/) { FlushText(*static_cast<XmlReading*>(user)); }

void XMLCALL OnInstruction(void* user, const XML_Char* /*target*/, const XML_Char* /*data*/)
{
    FlushText(*static_cast<XmlReading*>(user));
}

// Entities are off: a document that declares any is read no further.
void XMLCALL OnEntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*)
{
    XML_StopParser(static_cast<XmlReading*>(user)->parser, XML_FALSE);
}

} // namespace

void ParseXml(const char* data, std::size_t size, const XmlHandler& handler)
{
    // Whatever comes before the first tag (an HTTP header, blanks before the
    // declaration) is not part of the document.
    const void* first = size > 0 ? std::memchr(data, '<', size) : nullptr;
    if (first == nullptr)
        return;
    size -= static_cast<std::size_t>(static_cast<const char*>(first) - data);
    data = static_cast<const char*>(first);
    if (size > kMaxDescriptionSize)
        size = kMaxDescriptionSize;

    XmlReading reading;
    reading.handler = &handler;
    reading.parser = XML_ParserCreate(nullptr);
    if (reading.parser == nullptr)
        return;
    XML_SetUserData(reading.parser, &reading);
    XML_SetElementHandler(reading.parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(reading.parser, OnText);
    XML_SetCommentHandler(reading.parser, OnComment);
    XML_SetProcessingInstructionHandler(reading.parser, OnInstruction);
    XML_SetEntityDeclHandler(reading.parser, OnEntityDeclaration);
    XML_SetParamEntityParsing(reading.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // What was read before an error (a cut reply, a broken document) stays
    // reported; the rest is not read.
    XML_Parse(reading.parser, data, static_cast<int>(size), XML_TRUE);
    XML_ParserFree(reading.parser);
}

} // namespace Detail
} // namespace Tarvolin::UPNP
