// The console's text of a licence or notes page: any bytes give a text
// without a blank line first or last, none in pairs, and no line with
// blanks at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Console/ConsoleText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = ConsoleHtmlToText(std::string(reinterpret_cast<const char*>(data), size));
    if (text.empty())
        return 0;
    if (text.front() == '\n' || text.back() != '\n' || text.find("\n\n\n") != std::string::npos)
        std::abort();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end > at && (text[at] == ' ' || text[at] == '\t' || text[end - 1] == ' ' || text[end - 1] == '\t'))
            std::abort();
        at = end + 1;
    }
    return 0;
}
