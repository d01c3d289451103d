#pragma once
// Helpers shared by the UPnP client's sources; not part of its interface.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include <netinet/in.h>

#include "Shared/UPNP/UPnPClient.h"

namespace Tarvolin::UPNP::Detail {

// Copies text into a field of capacity bytes, cut to capacity - 1 and
// always zero-terminated.
inline void CopyCut(char* field, std::size_t capacity, std::string_view text)
{
    if (capacity == 0)
        return;
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

inline bool IsCancelled(CancelFlag cancel) { return cancel != nullptr && cancel->load() != 0; }

// Connects a new TCP socket to an IPv4 address, waiting in 200 ms slices
// (the cancel flag read before each) up to timeLimitMs. The connected
// (blocking) socket, or -1 with "socket" or "connect" on standard error.
int ConnectTcp(const sockaddr_in& address, int timeLimitMs, CancelFlag cancel);

// Sends all of data; false with "send" on standard error.
bool SendAll(int socket, const char* data, std::size_t size);

// The XML reading of descriptions and SOAP replies, over expat: start tags
// give their name without namespace prefix, the text right after a start
// tag (leading blanks skipped, up to the next tag, comment or instruction)
// is reported when not empty, end tags give their name as written, an
// empty-element tag gives its start and its end (no text). XML's own
// entities and character references are decoded; a document that declares
// entities is read no further than the declaration, and nothing is ever
// fetched. What comes before the first '<' is skipped, at most
// kMaxDescriptionSize bytes are read, and an error ends the reading (what
// came before it stays reported).
struct XmlHandler {
    std::function<void(std::string_view name)> start;
    std::function<void(std::string_view text)> text;
    std::function<void(std::string_view name)> end;
};
void ParseXml(const char* data, std::size_t size, const XmlHandler& handler);

} // namespace Tarvolin::UPNP::Detail
