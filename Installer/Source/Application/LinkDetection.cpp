#include "Installer/Source/Application/LinkDetection.h"

#include <glib.h>

#include <cstring>

namespace {

bool StartsWith(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && text.substr(0, start.size()) == start;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the text makes an address as the URL class reads one: only the
// characters an address may hold (letters, digits and "-._~:/?#[]@!$&'()*+,;=%"),
// every '%' followed by two hex digits, and at most one '#'.
bool IsValidURL(std::string_view url)
{
    if (url.empty())
        return false;
    static const char k_allowed[] = "-._~:/?#[]@!$&'()*+,;=%";
    size_t hashes = 0;
    for (size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (c == '\0' || std::strchr(k_allowed, c) == nullptr))
            return false;
        if (c == '%' && (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2])))
            return false;
        if (c == '#' && ++hashes > 1)
            return false;
    }
    return true;
}

// The address a word links to; "" when it is no link.
std::string LinkOfWord(std::string_view word)
{
    std::string url;
    if (word.find("://") != std::string_view::npos)
        url = word;
    else if (StartsWith(word, "www."))
        url = "http://" + std::string(word);
    else if (StartsWith(word, "ftp."))
        url = "ftp://" + std::string(word);
    else if (StartsWith(word, "mailto:"))
        url = word;
    return IsValidURL(url) ? url : std::string();
}

// The length of the white-space character at i (0 when it is none): ASCII
// white space, and the Unicode spaces and line breaks.
size_t SpaceAt(std::string_view text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    const size_t left = text.size() - i;
    const gunichar ch = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(left));
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2))
        return 0;
    if (!g_unichar_isspace(ch) && ch != 0x85 && ch != 0x2028 && ch != 0x2029)
        return 0;
    return static_cast<size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
}

} // namespace

std::vector<DetectedURL> DetectURLs(std::string_view text)
{
    std::vector<DetectedURL> links;
    size_t i = 0;
    while (i < text.size()) {
        const size_t space = SpaceAt(text, i);
        if (space != 0) {
            i += space;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && SpaceAt(text, i) == 0)
            ++i;
        std::string url = LinkOfWord(text.substr(start, i - start));
        if (!url.empty())
            links.push_back({start, i - start, std::move(url)});
    }
    return links;
}

