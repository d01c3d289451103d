// Checks the bounded string routines against straightforward models on
// arbitrary texts: ReplaceAll, Copy, Append, Find, the path helpers.
// Input: one byte of size, then NUL-separated text, needle and replacement.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "System/String.h"

namespace {

using namespace Tarvolin;

void Check(bool condition)
{
    if (!condition)
        abort();
}

// ReplaceAll written the plain way: build the full result, then apply the
// bounds as described (whole steps while they fit, then the cut step).
std::string ModelReplaceAll(const std::string& text, const std::string& needle,
                            const std::string& replacement, size_t size)
{
    std::string out;
    size_t room = size;
    size_t position = 0;
    for (;;) {
        const size_t at = text.find(needle, position);
        if (at == std::string::npos) {
            out += text.substr(position, room - 1);
            return out;
        }
        const std::string before = text.substr(position, at - position);
        if (before.size() + replacement.size() + 1 > room) {
            const size_t takeBefore = std::min(before.size(), room - 1);
            out += before.substr(0, takeBefore);
            room -= takeBefore;
            out += replacement.substr(0, std::min(replacement.size(), room - 1));
            return out;
        }
        out += before;
        out += replacement;
        room -= before.size() + replacement.size();
        position = at + needle.size();
    }
}

std::string Piece(const uint8_t*& data, size_t& size)
{
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t length = end ? static_cast<size_t>(end - data) : size;
    std::string piece(reinterpret_cast<const char*>(data), length);
    const size_t used = end ? length + 1 : length;
    data += used;
    size -= used;
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t bound = data[0];
    ++data;
    --size;
    const std::string text = Piece(data, size);
    const std::string needle = Piece(data, size);
    const std::string replacement = Piece(data, size);

    // ReplaceAll, into an exactly sized heap buffer so that any write past
    // the bound is caught.
    {
        std::vector<char> dest(bound ? bound : 1, '#');
        const char* result = String::ReplaceAll(text.c_str(), dest.data(), bound, needle.c_str(),
                                                replacement.c_str());
        const bool found = !needle.empty() && bound > 0 && text.find(needle) != std::string::npos;
        if (!found) {
            Check(result == text.c_str());
        } else {
            Check(result == dest.data());
            Check(std::string(dest.data()) == ModelReplaceAll(text, needle, replacement, bound));
        }
    }

    // Copy and Append against the plain definitions.
    {
        std::vector<char> dest(bound ? bound : 1, '#');
        const uint32_t copied = String::Copy(dest.data(), text.c_str(), bound);
        if (bound) {
            const size_t expected = std::min<size_t>(text.size(), bound - 1);
            Check(copied == expected);
            Check(std::string(dest.data()) == text.substr(0, expected));
            const uint32_t length = String::Append(dest.data(), needle.c_str(), bound);
            const std::string joined = (text.substr(0, expected) + needle).substr(0, bound - 1);
            Check(length == joined.size());
            Check(std::string(dest.data()) == joined);
        } else {
            Check(copied == 0 && dest[0] == '#');
        }
    }

    // Find within a window of `bound` bytes.
    {
        const char* found = String::Find(text.c_str(), needle.c_str(), bound);
        const std::string window = text.substr(0, std::min<size_t>(text.size(), bound));
        const size_t at = window.find(needle);
        Check(found == (at == std::string::npos ? nullptr : text.c_str() + at));
        const char* foundNoCase = String::FindNoCase(text.c_str(), needle.c_str(), bound);
        if (found)
            Check(foundNoCase && foundNoCase <= found);
    }

    // Path helpers stay inside the path and agree with each other.
    {
        const char* path = text.c_str();
        const char* name = String::FindFileName(path);
        const char* extension = String::FindExtension(path);
        Check(name >= path && name <= path + text.size());
        Check(extension >= name && extension <= path + text.size());
        Check(!String::FindChar(name, '/', String::k_wholeText) &&
              !String::FindChar(name, '\\', String::k_wholeText));
        const char* separator = String::FindLastSeparator(path, String::k_wholeText);
        Check(separator ? name == separator + 1 : name == path);

        std::vector<char> unixPath(bound ? bound : 1, '#');
        String::MakeUnixPath(path, unixPath.data(), static_cast<int32_t>(bound));
        if (bound) {
            const std::string converted(unixPath.data());
            Check(converted.size() == std::min<size_t>(text.size(), bound - 1));
            Check(converted.find('\\') == std::string::npos);
        }
    }
    return 0;
}
