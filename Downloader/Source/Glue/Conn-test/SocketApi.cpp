/*
 * Wraps the connection layer in flat calls that take plain addresses, ports and handles. Calls
 * that inspect or close a connection turn its handle into a record with AcquireConn, do one thing
 * and give it back with ReleaseConn; sending passes the handle straight on. Connecting first
 * builds an IPv4 socket address and then hands it to ConnOpen.
 */
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "System/Mutex.h"

namespace Tarvolin::Downloader {

bool NetStartup()
{
    ConnStartup();
    ConnEnableCallbacks(true);
    return true;
}

std::int32_t NetShutdown()
{
    // Callbacks stay on until ConnShutdown has returned; its result is kept across the switch-off.
    const std::int32_t result = ConnShutdown();
    ConnEnableCallbacks(false);
    return result;
}

std::uint32_t ResolveHostAddress(const char* hostName)
{
    if (hostName == nullptr || hostName[0] == '\0')
        return 0;
    SocketAddress address{};
    if (!Tarvolin::Net::ResolveAddress(hostName, &address))
        return 0;
    return SocketAddressIPv4(address);
}

void MakeSocketAddress(std::uint32_t address, std::uint16_t port, SocketAddress* out)
{
    // Clears the padding bytes too, so no stack contents remain in the structure.
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // The address is already in network order, so only the port is converted.
    SocketAddressIPv4(*out) = address;
}

ConnHandle ConnectTo(std::uint32_t address, std::uint16_t port, ConnCallback callback, std::uint32_t owner,
                     const void* initialData, std::uint32_t length)
{
    SocketAddress remote;
    MakeSocketAddress(address, port, &remote);
    return ConnOpen(&remote, callback, owner, initialData, length);
}

void SendConn(ConnHandle handle, const void* data, std::uint32_t length)
{
    ConnSend(handle, data, length);
}

void CloseConn(ConnHandle handle)
{
    ConnRecord* record = AcquireConn(handle);
    if (record == nullptr)
        return;
    // The record may be used only between AcquireConn and ReleaseConn.
    ConnRequestClose(record);
    ReleaseConn(record);
}

bool IsConnClosed(ConnHandle handle)
{
    ConnRecord* record = AcquireConn(handle);
    if (record == nullptr)
        return true;
    // Read into a local because the record must not be touched after its release.
    const bool closed = record->socket.load() == Tarvolin::Net::kNoSocket;
    ReleaseConn(record);
    return closed;
}

void GetConnAddresses(ConnHandle handle, ConnAddressPair* out)
{
    ConnRecord* record = AcquireConn(handle);
    if (record == nullptr)
        return;
    ConnCopyAddresses(*record, out);
    ReleaseConn(record);
}

std::int32_t ListenOn(std::uint16_t port, ConnCallback callback, std::uint32_t owner, bool reuseAddress)
{
    return ConnListen(port, callback, owner, true, reuseAddress);
}

std::int32_t SetListenerEnabled(std::uint16_t port, bool enable, bool reuseAddress)
{
    return ConnListen(port, nullptr, 0, enable, reuseAddress);
}

std::uint32_t AddressOfSocketAddress(const SocketAddress* address, std::uint16_t* port)
{
    if (port != nullptr)
        *port = ntohs(address->sin_port);
    return SocketAddressIPv4(*address);
}

char* FormatSocketAddress(const SocketAddress* address, char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    // Starts empty, so the port is still printed if inet_ntop writes nothing.
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
    // snprintf cuts the text to the buffer and still terminates it.
    std::snprintf(buffer, size, "%s:%u", dotted, static_cast<unsigned>(ntohs(address->sin_port)));
    return buffer;
}

} // namespace Tarvolin::Downloader
