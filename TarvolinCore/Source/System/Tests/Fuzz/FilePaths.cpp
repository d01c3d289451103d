// Path helpers and path normalisation over arbitrary texts: results stay
// inside their buffers and are always terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "System/File/File.h"
#include "System/File/Path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t bufferSize = 1 + data[0] % 64;
    const char separator = "\0/\\x"[data[1] % 4];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    text = text.c_str();   // up to the first NUL, as C strings are
    const size_t half = text.size() / 2;
    const std::string first = text.substr(0, half);
    const std::string second = text.substr(half);

    // Each buffer is exactly bufferSize bytes, so the sanitizer sees any
    // write past it.
    char* buffer = static_cast<char*>(std::malloc(bufferSize));
    std::strncpy(buffer, first.c_str(), bufferSize - 1);
    buffer[bufferSize - 1] = '\0';
    Tarvolin::File::AddTrailingSeparator(buffer, bufferSize, separator);
    if (std::memchr(buffer, '\0', bufferSize) == nullptr)
        std::abort();

    Tarvolin::File::JoinPath(buffer, bufferSize, first.c_str(), second.c_str());
    if (std::memchr(buffer, '\0', bufferSize) == nullptr)
        std::abort();

    char* name = static_cast<char*>(std::malloc(bufferSize));
    Tarvolin::File::SplitPath(text.c_str(), buffer, static_cast<int32_t>(bufferSize), name, bufferSize);
    if (std::strlen(buffer) + std::strlen(name) > text.size())
        std::abort();
    std::free(name);
    std::free(buffer);

    // Normalisation of an absolute path (no disk access but the check that
    // the path is absolute).
    const std::string absolute = "/" + text;
    const int32_t outSize = static_cast<int32_t>(absolute.size() + 1);
    char* out = static_cast<char*>(std::malloc(static_cast<size_t>(outSize)));
    if (Tarvolin::File::MakeAbsolutePath(absolute.c_str(), out, outSize)) {
        if (std::strlen(out) > absolute.size() || out[0] != '/')
            std::abort();
    }
    std::free(out);
    return 0;
}
