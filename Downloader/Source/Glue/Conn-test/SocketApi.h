// The downloader's flat socket API: starting and stopping the connection
// layer, opening, listening, sending and closing by ConnHandle, a
// connection's addresses, name resolution, and building and printing IPv4
// socket addresses. Each operation is one or two calls into the connection
// layer or the socket helpers; every one may be called from any thread.
//
// IPv4 addresses cross this API in network byte order, ports in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Downloader/Source/Glue/Conn-test/Conn.h"

namespace Tarvolin::Downloader {

// ConnStartup, then callbacks on. True.
bool NetStartup();
// ConnShutdown, then callbacks off; ConnShutdown's answer.
std::int32_t NetShutdown();

// One address of the name (chosen at random among up to 64); 0 when the name
// does not resolve.
std::uint32_t ResolveHostAddress(const char* hostName);

// Family 2, the port in network order, the address, 8 zero bytes.
void MakeSocketAddress(std::uint32_t address, std::uint16_t port, SocketAddress* out);

// ConnOpen to the address and port; 0 when the layer is not running.
ConnHandle ConnectTo(std::uint32_t address, std::uint16_t port, ConnCallback callback, std::uint32_t owner,
                     const void* initialData, std::uint32_t length);
// ConnSend.
void SendConn(ConnHandle handle, const void* data, std::uint32_t length);
// Raises the close request of a valid handle; the I/O thread then closes the
// connection and reports it. Invalid handles are ignored.
void CloseConn(ConnHandle handle);
// True when the handle is not valid or its record has no socket.
bool IsConnClosed(ConnHandle handle);
// Copies the address pair when the handle is valid and its record has a
// socket; otherwise leaves `out` as it is.
void GetConnAddresses(ConnHandle handle, ConnAddressPair* out);

// ConnListen with enable set: 1 when listening.
std::int32_t ListenOn(std::uint16_t port, ConnCallback callback, std::uint32_t owner, bool reuseAddress);
// Pauses (closing the socket) or resumes the listener of the port.
std::int32_t SetListenerEnabled(std::uint16_t port, bool enable, bool reuseAddress);

// The address field; the port (host order) when asked for.
std::uint32_t AddressOfSocketAddress(const SocketAddress* address, std::uint16_t* port);
// "%s:%u": the dotted address and the port in host order, bounded by size.
char* FormatSocketAddress(const SocketAddress* address, char* buffer, std::size_t size);

} // namespace Tarvolin::Downloader
