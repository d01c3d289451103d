// Response header lines as a server sends them: the line parser, the
// response check with a byte range asked, and Content-Range values. The
// first two bytes choose the asked range.

#include "System/Net/URLDownload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class CountingCallback : public Tarvolin::URL::DownloadCallback {
public:
    int finished = 0;
    int responses = 0;
    bool OnData(const char*, std::uint32_t) override { return true; }
    void OnFinished(std::int32_t) override { ++finished; }
    void OnResponse() override { ++responses; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Tarvolin::URL;
    if (size < 2)
        return 0;
    ResponseParser parser;
    parser.Response().requestedRange = ByteRange{data[0] == 0xFF ? -1 : data[0], data[1] == 0xFF ? -1 : data[1]};
    if (parser.Response().requestedRange.first < 0)
        parser.Response().requestedRange.last = -1;
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != '\n')
            continue;
        const ResponseParser::LineResult result = parser.AddLine(text + start, i - start);
        if (result == ResponseParser::kFinalComplete) {
            CountingCallback callback;
            const bool ok = CheckURLResponse(parser.Response(), &callback);
            // Exactly one of: accepted with its response call, or finished.
            if (ok != (callback.finished == 0) || ok != (callback.responses == 1))
                std::abort();
        }
        start = i + 1;
    }
    for (const auto& header : parser.Response().headers) {
        std::int64_t first, last, total;
        if (ParseContentRange(header.second.c_str(), &first, &last, &total) &&
            (first < 0 || last < first || (total >= 0 && last >= total)))
            std::abort();
    }
    const std::string escaped = EscapeURL(std::string(text, length).c_str());
    for (char c : escaped)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            std::abort();
    return 0;
}
