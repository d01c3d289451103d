// Arbitrary bytes as the answer of the replacement query, delivered to the
// text fetcher in pieces (their sizes taken from the first byte) and
// finished with a result code (from the second): the kept text is never
// longer than the cap, and the address taken from it is one line of it
// without a CR or LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Application/InstallerReplacer.h"
#include "Shared/Vrenn/Vrenn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 256 * 1024)
        return 0;
    const size_t piece = 1 + data[0] * 97;
    const int32_t result = data[1] % 11;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;

    Vrenn::TextFetcher fetcher("http://127.0.0.1/query", nullptr, 10000, k_replacementAnswerLimit);
    fetcher.OnStatusCode(data[1] & 1 ? 204 : 200);
    for (size_t at = 0; at < length; at += piece) {
        const size_t count = length - at < piece ? length - at : piece;
        if (!fetcher.OnData(body + at, static_cast<uint32_t>(count)))
            break;
    }
    fetcher.OnFinished(fetcher.WasCut() ? Tarvolin::URL::kResultDataRefused : result);
    const std::string& text = fetcher.GetText();
    if (text.size() > k_replacementAnswerLimit)
        std::abort();
    if (std::string(body, length).compare(0, text.size(), text) != 0)
        std::abort();
    const std::string address = ReplacementAddressFromAnswer(text);
    if (address.find_first_of("\r\n") != std::string::npos || text.compare(0, address.size(), address) != 0)
        std::abort();
    return 0;
}
