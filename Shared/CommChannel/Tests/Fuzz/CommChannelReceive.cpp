// The channel's receive path over arbitrary bytes: the bytes arrive through
// one end of a socket pair, the channel serves the other end until the bytes
// run out, and the handler reads every payload it is given.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Shared/CommChannel/TQcc.h"

namespace {

std::int32_t TouchEverything(CommChannel::CommBuf* header, void* context)
{
    std::uint32_t* sum = static_cast<std::uint32_t*>(context);
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(header->pData);
    for (std::uint32_t i = 0; i < header->nDataSize; ++i)
        *sum += bytes[i];
    *sum += header->type + header->param1 + header->requestId;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // What a socket pair's buffer takes at once, so that the writer never
    // waits for the reader.
    if (size > 65536)
        return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(ends[0], data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(ends[0]);

    std::uint32_t sum = 0;
    CommChannel::CCommChannel channel(0);
    channel.SetMessageHandler(&TouchEverything, &sum);
    // A peer that has gone fails the read at once (no second chances).
    channel.SetTimedReceive(false);
    channel.ServeConnection(ends[1]);  // closes its end
    return 0;
}
