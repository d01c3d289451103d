// Bencode of any shape: the decoder never reads past its input, the
// canonical re-encoding of what it accepts is never longer than what it
// consumed, and decodes to the same value again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Downloader/Source/Bencode.h"

using namespace Tarvolin::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::size_t position = 0;
    const BencodeValue value = DecodeElement(data, size, &position);
    if (!value.IsNone()) {
        if (position == 0 || position > size)
            std::abort();
        const std::string encoded = EncodeValue(value);
        if (encoded.size() > position)
            std::abort();
        std::size_t again = 0;
        if (EncodeValue(DecodeElement(encoded, &again)) != encoded || again != encoded.size())
            std::abort();
    }

    position = 0;
    ValueSpans spans;
    const BencodeValue dictionary = DecodeDictionaryWithSpans(data, size, &position, &spans);
    for (const auto& [key, span] : spans) {
        if (span.first >= span.second || span.second > position || position > size)
            std::abort();
        std::size_t at = span.first;
        const BencodeValue inner = DecodeElement(data, span.second, &at);
        if (at != span.second || EncodeValue(inner) != EncodeValue(dictionary[key]))
            std::abort();
    }
    return 0;
}
