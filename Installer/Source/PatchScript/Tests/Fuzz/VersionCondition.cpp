// Arbitrary bytes as a version condition line: the first 16 bytes are the
// installed version a stand-in reader gives, the rest is the line's value.
// Whatever the line: it is refused exactly when its nine fields cannot be
// read; the reader is asked for the install path followed by the line's path
// without its prefix; each part is read as a 32-bit strtoul in C notation
// (checked against a reader of the notation written here); the old version
// is the installed version ANDed with the mask; and the three tests agree
// with each other and with the comparison of the masked version.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/PatchScript/VersionConditions.h"

namespace {

const std::string k_installPath = "\\Games\\Orvandel\\";

Version::VersionNumber s_installed;
std::string s_askedPath;

bool StandInReader(const char* path, Version::VersionNumber* version)
{
    s_askedPath = path;
    *version = s_installed;
    return true;
}

// An unsigned number in C notation as a 32-bit strtoul reads it.
uint32_t ReferencePart(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint32_t base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        // "0x" counts only with a hexadecimal digit after it; else the 0 is
        // the number.
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            base = 16;
            i += 2;
        }
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        if (digit >= base)
            break;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    if (overflow)
        return 0xFFFFFFFFu;
    const uint32_t magnitude = static_cast<uint32_t>(value);
    return negative ? 0u - magnitude : magnitude;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 16 || size > 4096)
        return 0;
    int32_t parts[4];
    std::memcpy(parts, data, sizeof parts);
    s_installed = Version::VersionNumber(parts[0], parts[1], parts[2], parts[3]);
    const std::string value(reinterpret_cast<const char*>(data) + 16, size - 16);

    VersionConditionFields fields;
    const bool parsed = ParseVersionCondition(value, &fields);
    Version::VersionNumber masked(0, 0, 0, 0), expected(0, 0, 0, 0);
    if (parsed) {
        if (fields.path.empty() || fields.path.size() > 255)
            std::abort();
        for (int32_t i = 0; i < 4; ++i) {
            if (fields.expected[i].size() > 31 || fields.mask[i].size() > 31)
                std::abort();
            const uint32_t e = ReadVersionPart(fields.expected[i]);
            const uint32_t m = ReadVersionPart(fields.mask[i]);
            if (e != ReferencePart(fields.expected[i]) || m != ReferencePart(fields.mask[i]))
                std::abort();
            expected[i] = static_cast<int32_t>(e);
            masked[i] = static_cast<int32_t>(static_cast<uint32_t>(parts[i]) & m);
        }
    }

    const VersionTest tests[] = {&CompareVersionLessThan, &CompareVersionEqualTo, &CompareVersionNotEqualTo};
    bool succeeded[3] = {};
    for (int t = 0; t < 3; ++t) {
        OldVersionText.clear();
        s_askedPath.clear();
        const Result result = CompareVersion(k_installPath, value, &StandInReader, tests[t]);
        const bool refused = result.GetMessage().rfind("Unrecognized version parameters: \"", 0) == 0;
        if (refused != !parsed || (refused && !result.IsFailure()))
            std::abort();
        if (!parsed)
            continue;
        std::string name = fields.path;
        if (name.rfind("$(InstallPath)\\", 0) == 0)
            name.erase(0, 15);
        if (s_askedPath != k_installPath + name)
            std::abort();
        if (OldVersionText != masked.ToString())
            std::abort();
        if (!result.IsSuccess() && result.GetSeverity() != Result::ERROR)
            std::abort();
        succeeded[t] = result.IsSuccess();
    }
    if (parsed) {
        const int32_t order = masked.Compare(expected);
        if (succeeded[0] != (order < 0) || succeeded[1] != (order == 0) || succeeded[2] != (order != 0))
            std::abort();
    }

    std::vector<std::string> pieces;
    const size_t count = SplitString(value, ' ', pieces);
    if (count != pieces.size())
        std::abort();
    for (const std::string& piece : pieces)
        if (piece.empty() || piece.find(' ') != std::string::npos)
            std::abort();
    return 0;
}
