// Socket helpers and the minimal XML reader of the UPnP client.

#include <cerrno>
#include <cstdio>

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

} // namespace

void ParseXml(const char* data, std::size_t size, const XmlHandler& handler)
{
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        if (*p != '<') {
            ++p;
            continue;
        }
        ++p;
        if (p >= end)
            return;
        if (*p == '?' || *p == '!') {
            // Declarations, comments, doctype: skipped to their '>'.
            while (p < end && *p != '>')
                ++p;
            continue;
        }
        if (*p == '/') {
            ++p;
            const char* name = p;
            while (p < end && *p != '>')
                ++p;
            if (p >= end)
                return;
            std::string_view written(name, static_cast<std::size_t>(p - name));
            while (!written.empty() && IsBlank(written.back()))
                written.remove_suffix(1);
            if (!written.empty() && handler.end)
                handler.end(written);
            ++p;
            continue;
        }
        // A start tag: the name, without any prefix up to a ':'.
        const char* tagName = p;
        const char* name = p;
        while (p < end && !IsBlank(*p) && *p != '>' && *p != '/') {
            if (*p == ':')
                name = p + 1;
            ++p;
        }
        if (p >= end)
            return;
        std::string_view startName(name, static_cast<std::size_t>(p - name));
        std::string_view writtenName(tagName, static_cast<std::size_t>(p - tagName));
        // Attributes, with quoted values that may hold '>' or '/'.
        char quote = 0;
        while (p < end) {
            if (quote != 0) {
                if (*p == quote)
                    quote = 0;
            } else if (*p == '"' || *p == '\'') {
                quote = *p;
            } else if (*p == '>' || *p == '/') {
                break;
            }
            ++p;
        }
        if (p >= end)
            return;
        if (startName.empty())
            continue;
        if (handler.start)
            handler.start(startName);
        if (*p == '/') {
            // An empty-element tag: its end follows at once.
            while (p < end && *p != '>')
                ++p;
            if (handler.end)
                handler.end(writtenName);
            continue;
        }
        ++p;
        while (p < end && IsBlank(*p))
            ++p;
        const char* text = p;
        while (p < end && *p != '<')
            ++p;
        if (p >= end)
            return;
        if (p > text && handler.text)
            handler.text(std::string_view(text, static_cast<std::size_t>(p - text)));
    }
}

} // namespace Detail
} // namespace Tarvolin::UPNP
