// The channel's receive path over arbitrary bytes: the bytes arrive through
// one end of a socket pair, the channel serves the other end until the bytes
// run out, and the handler reads every payload it is given.
#include <cstddef>
#include <cstdint>

#include "Shared/CommChannel/TQcc.h"
#include "Shared/CommChannel/Tests/Fuzz/ServeBytes.h"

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
    std::uint32_t sum = 0;
    CommFuzz::ServeBytes(data, size, &TouchEverything, &sum);
    return 0;
}
