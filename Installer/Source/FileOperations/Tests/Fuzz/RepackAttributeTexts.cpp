// The repack element's digest and size texts, and its converter keyword,
// through the attribute table as the script parser hands them over: the
// input is "<md5>\n<size>\n<type>". A digest text of 32 characters gives
// its bytes (a character that is no hex digit counts as 0), any other
// length no digest; a size reads like atoll, one that is no 32-bit size
// counts as unknown, a trailing '?' marks an estimate; a bad keyword is an
// error result, never a crash.

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/FileOperations/Repack.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

std::string NextField(const std::string& text, size_t* start)
{
    if (*start > text.size())
        return std::string();
    const size_t end = text.find('\n', *start);
    const std::string field = text.substr(*start, end == std::string::npos ? std::string::npos : end - *start);
    *start = end == std::string::npos ? text.size() + 1 : end + 1;
    return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    size_t start = 0;
    const std::string md5 = NextField(text, &start);
    const std::string sizeText = NextField(text, &start);
    const std::string type = NextField(text, &start);

    const char* attributes[] = {"md5_input3", md5.c_str(), "size", sizeText.c_str(), nullptr, nullptr, nullptr};
    if (!type.empty()) {
        attributes[4] = "type";
        attributes[5] = type.c_str();
    }
    FileOperation* made = nullptr;
    const Result created = Repack::Create(&made, attributes);
    auto* repack = dynamic_cast<Repack*>(made);
    if (repack == nullptr) {
        delete made;
        if (created.GetSeverity() < Result::ERROR)
            __builtin_trap();
        return 0;
    }

    const MD5Digest& digest = repack->GetDigests()[3];
    for (uint32_t i = 0; i < digest.size(); ++i) {
        const uint8_t expected =
            md5.size() == 32 ? static_cast<uint8_t>(HexValue(md5[2 * i]) * 16 + HexValue(md5[2 * i + 1])) : 0;
        if (digest[i] != expected)
            __builtin_trap();
    }
    for (uint32_t input = 0; input < k_repackInputCount; ++input)
        if (input != 3 && !IsEmptyDigest(repack->GetDigests()[input]))
            __builtin_trap();

    // Texts without placeholders pass the run-time symbols unchanged.
    if (sizeText.find('{') == std::string::npos) {
        if (repack->IsEstimate() != (!sizeText.empty() && sizeText.back() == '?'))
            __builtin_trap();
        // A number of 0 to 2^32 - 1 ("-1" the unknown size) is taken as it
        // is, any other text counts as unknown.
        errno = 0;
        char* end = nullptr;
        const long long number = std::strtoll(sizeText.c_str(), &end, 10);
        const bool none = sizeText.empty() || sizeText == "?";
        const bool fits = end != sizeText.c_str() && errno == 0 && number >= -1 && number <= 0xFFFFFFFFLL;
        const uint32_t expected = none ? 0 : fits && number >= 0 ? static_cast<uint32_t>(number) : k_unknownRepackSize;
        if (repack->GetSize() != expected)
            __builtin_trap();
        bool digits = !sizeText.empty() && sizeText.size() <= 9;
        for (const char c : sizeText)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits && repack->GetSize() != std::stoul(sizeText))
            __builtin_trap();
    }
    const Result validated = repack->Validate();
    if (repack->GetSize() == k_unknownRepackSize && validated.IsOK())
        __builtin_trap();
    delete repack;
    return 0;
}
