// The channel's receive path over arbitrary bytes, for fuzz targets: the
// bytes arrive through one end of a socket pair, and a channel serves the
// other end with the given handler until the bytes run out.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Shared/CommChannel/TQcc.h"

namespace CommFuzz {

// What a socket pair's buffer takes at once (so that the writer never waits
// for the reader); larger inputs are not served.
constexpr std::size_t k_maximumInput = 65536;

// False when the input was too large or no socket pair could be had.
inline bool ServeBytes(const std::uint8_t* data, std::size_t size, CommChannel::MessageHandler handler, void* context)
{
    if (size > k_maximumInput)
        return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(ends[0], data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(ends[0]);
    CommChannel::CCommChannel channel(0);
    channel.SetMessageHandler(handler, context);
    // A peer that has gone fails the read at once (no second chances).
    channel.SetTimedReceive(false);
    channel.ServeConnection(ends[1]);  // closes its end
    return true;
}

} // namespace CommFuzz
