// HTTP responses of any shape, split between data events in any way: the
// parser takes what the connection layer hands it (unconsumed bytes come
// again in front of the next ones), never reports a body past the cap, and
// reaches the same result however the bytes were split.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Downloader/Source/Glue/Http-get/HttpGet.h"

using namespace Tarvolin::Downloader;

namespace {

struct Outcome {
    int events = 0;
    std::int32_t event = 0;
    std::int32_t status = 0;
    std::uint32_t size = 0;
    std::string body;
};

Outcome* s_outcome = nullptr;

void Capture(std::int32_t event, std::int32_t status, std::uint32_t, const std::uint8_t* data, std::uint32_t size)
{
    ++s_outcome->events;
    s_outcome->event = event;
    s_outcome->status = status;
    s_outcome->size = size;
    if (size != k_httpFailedSize) {
        if (size > k_httpMaximumBody || (size > 0 && data == nullptr))
            std::abort();
        if (data != nullptr)
            s_outcome->body.assign(reinterpret_cast<const char*>(data), size);
    }
}

// Feeds the stream in pieces whose sizes come from the generator (0: whole).
Outcome Feed(const std::uint8_t* data, std::size_t size, std::uint32_t seed)
{
    Outcome outcome;
    s_outcome = &outcome;
    HttpRequestState state;
    state.callback = &Capture;
    std::vector<std::uint8_t> pending;
    std::size_t at = 0;
    std::uint32_t random = seed;
    while (at < size) {
        std::size_t piece = size - at;
        if (seed != 0) {
            random = random * 1103515245u + 12345u;
            piece = 1 + (random >> 16) % 97;
            if (piece > size - at)
                piece = size - at;
        }
        pending.insert(pending.end(), data + at, data + at + piece);
        at += piece;
        std::uint32_t consumed = 0;
        HandleHttpData(state, pending.data(), static_cast<std::uint32_t>(pending.size()), &consumed);
        if (consumed > pending.size())
            std::abort();
        pending.erase(pending.begin(), pending.begin() + consumed);
    }
    FinishHttpRequest(state);
    s_outcome = nullptr;
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::uint32_t seed = (static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8) | 1u;
    const Outcome whole = Feed(data + 2, size - 2, 0);
    const Outcome split = Feed(data + 2, size - 2, seed);
    if (whole.events > 1 || split.events != whole.events || split.status != whole.status ||
        split.size != whole.size || split.body != whole.body)
        std::abort();
    return 0;
}
