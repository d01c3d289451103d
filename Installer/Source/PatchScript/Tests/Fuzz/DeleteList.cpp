// Arbitrary bytes as the patch's delete list. Whatever the text: the Result
// is SUCCESS or ERROR; every entry kept is longer than one byte, holds no
// line end, and names a path inside the install folder (no leading
// separator or drive letter, no ".." or empty component, no control byte,
// valid UTF-8); entries never differ only in case; a refusal keeps no entry
// of its own line or the lines after it; and the delete line made of each
// entry, escaped, holds no byte that would end or break its attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "System/String.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The structural rules, written apart from the list reader's own check.
bool StaysInside(const std::string& entry)
{
    std::string path = entry;
    while (path.size() > 1 && IsSeparator(path.back()))
        path.pop_back();
    if (path.empty() || IsSeparator(path[0]))
        return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    std::string component;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && (static_cast<unsigned char>(path[i]) < 0x20 || path[i] == 0x7F))
            return false;
        if (i == path.size() || IsSeparator(path[i])) {
            if (component.empty() || component == "..")
                return false;
            component.clear();
        } else {
            component += path[i];
        }
    }
    return true;
}

// Whether the text is valid UTF-8 (no over-long forms, surrogates or code
// points past U+10FFFF).
bool IsUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        uint32_t point = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (t & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[n] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeleteListEntries entries;
    const Result result = ParseDeleteList(data, static_cast<uint32_t>(size), &entries);
    if (result.GetSeverity() != Result::SUCCESS && result.GetSeverity() != Result::ERROR)
        std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string previous;
    for (const std::string& entry : entries) {
        if (entry.size() < 2 || entry.find_first_of("\r\n") != std::string::npos || !StaysInside(entry) ||
            !IsUtf8(entry))
            std::abort();
        if (!previous.empty() && Tarvolin::String::EqualNoCase(previous.c_str(), entry.c_str()))
            std::abort();
        previous = entry;
        const std::string value = XMLEscape(entry);
        if (value.find_first_of("\"<>") != std::string::npos)
            std::abort();
    }

    // The lines read apart (CR LF, CR or LF end one): the entries are those
    // of the lines before the first refused one, and a refusal names it.
    DeleteListEntries expected;
    bool refused = false;
    uint32_t lineNumber = 0;
    for (size_t start = 0; start < text.size() && !refused;) {
        size_t end = text.find_first_of("\r\n", start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size()
                                         : end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        ++lineNumber;
        if (line.size() < 2)
            continue;
        if (!StaysInside(line) || !IsUtf8(line)) {
            refused = true;
            const std::string where = " in line " + std::to_string(lineNumber) + " of delete.lst.";
            if (!result.IsFailure() || result.GetMessage().find(where) == std::string::npos)
                std::abort();
            break;
        }
        expected.insert(line);
    }
    if (refused != result.IsFailure() || entries != expected)
        std::abort();
    return 0;
}
