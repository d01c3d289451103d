// Bodies of digest-interleaved server files as a server may send them, and
// the layout arithmetic for ranges the input chooses. The first byte picks
// the chunk size, the next eight the file size and range.

#include "System/File/Filestack_Streaming/StreamingTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Tarvolin::File::Transport;
    if (size < 9)
        return 0;
    const std::int32_t c = 16 << (data[0] % 8);
    const std::string body(reinterpret_cast<const char*>(data + 9), size - 9);
    std::string stripped;
    if (VerifyDigestChunks(&stripped, body, c, 0, static_cast<std::int64_t>(body.size()) - 1)) {
        const std::size_t chunks = (body.size() + c + 31) / (c + 32);
        if (stripped.size() + 32 * chunks != body.size())
            std::abort();
    }

    // A file of up to 64 KiB, a range inside it, a split of 1 to 8 chunks.
    const std::int64_t fileSize = 1 + (data[1] | data[2] << 8);
    const std::int64_t first = (data[3] | data[4] << 8) % fileSize;
    const std::int64_t count = 1 + (data[5] | data[6] << 8) % (fileSize - first);
    const std::int32_t s = c * (1 + data[7] % 8);
    std::int64_t serverFirst = first, serverLast = first + count - 1;
    const std::int32_t offset = AlignRangeToDigestChunks(&serverFirst, &serverLast, c, fileSize);
    std::vector<RangeRequest> requests;
    if (!BuildSplitRequests("http://h/f", serverFirst, serverLast, offset, s, c, static_cast<std::int32_t>(count),
                            &requests))
        std::abort();
    std::int64_t total = 0;
    for (const RangeRequest& r : requests) {
        if (r.first < 0 || r.last < r.first || r.count < 0 || r.skip < 0)
            std::abort();
        total += r.count;
    }
    if (total != count)
        std::abort();
    return 0;
}
