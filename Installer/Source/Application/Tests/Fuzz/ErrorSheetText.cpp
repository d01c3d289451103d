// Arbitrary bytes as the messages of an error sheet (script texts and
// system messages): the sheet's contents must be made without a crash, every
// link must lie inside its line and be one word that names an address, and
// the list text must hold every line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Application/InstallerApp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ResultList results;
    size_t start = 0;
    for (uint32_t severity = 0; start <= text.size(); ++severity) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        results.push_back(Result(severity % 6, text.substr(start, end - start)));
        start = end + 1;
    }
    const ErrorSheetContents sheet = InstallerApp::MakeErrorSheet(results, "title", "&OK", "Cancel");
    for (const ErrorSheetLine& line : sheet.lines) {
        for (const auto& [offset, length] : line.links) {
            if (length == 0 || offset + length > line.text.size())
                std::abort();
            const std::string link = line.text.substr(offset, length);
            if (link.find("://") == std::string::npos && link.rfind("www.", 0) != 0 && link.rfind("ftp.", 0) != 0 &&
                link.rfind("mailto:", 0) != 0)
                std::abort();
            // A link is one whole word.
            if (link.find_first_of(" \t\r\n") != std::string::npos)
                std::abort();
        }
        if (sheet.listText.find(line.text) == std::string::npos)
            std::abort();
    }
    return 0;
}
