/*
 * Converts numbers, texts and bytes between the forms the downloader needs, hashes buffers and
 * draws random numbers. The functions keep no state of their own; the random ones share
 * std::rand's sequence with the whole process. Input such as a null text, a missing key or an
 * empty range gives a fixed result and no error, so a caller that must tell these cases apart has
 * to test for them first. Both base64 directions share one bound: a group is written only if at
 * least one byte of the capacity stays free behind it, which is where the closing zero byte goes.
 */
#include "Downloader/Source/DownloaderUtilities.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/SHA1.h"

namespace Tarvolin::Downloader {

namespace {

constexpr char k_hexDigits[] = "0123456789ABCDEF";

} // namespace

// ---- text and numbers ---------------------------------------------------------

std::int64_t StringToInt64(const char* text)
{
    if (text == nullptr)
        return 0;
    // strtoll reads as atoll does and saturates where atoll is undefined.
    const int saved = errno;
    const long long value = std::strtoll(text, nullptr, 10);
    // strtoll sets errno to ERANGE when it saturates; putting the old value back keeps that from a
    // caller that is in the middle of its own errno check.
    errno = saved;
    return value;
}

std::string IntToString(std::int32_t value)
{
    // The longest value, "-2147483648", takes 11 characters and a zero byte, so nothing is cut.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

std::string Int64ToString(std::int64_t value)
{
    // Room for "-9223372036854775808", 20 characters and a zero byte. The cast below makes the
    // argument fit %lld also where int64_t is a plain long.
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return text;
}

std::string UIntToString(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return text;
}

std::string UInt64ToString(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

std::string ToLower(std::string& text)
{
    // tolower is defined only for EOF and the values of unsigned char, so a byte above 0x7F,
    // negative where char is signed, has to pass through unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    // With ',' the text "a,,b" gives "a", "" and "b"; an empty text gives one empty piece.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = text.find(separator, start);
        if (next == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, next - start));
        start = next + 1;
    }
}

std::string JoinPath(const std::vector<std::string>& parts, char separator)
{
    std::string result;
    for (const std::string& part : parts) {
        // With '/' the parts "a", "" and "b" give "a/b": the empty part adds neither text nor
        // separator. Separators already in the parts are kept, so "a/" and "/b" give "a//b".
        if (!part.empty() && !result.empty() && result.back() != separator && part.front() != separator)
            result += separator;
        result += part;
    }
    return result;
}

void SplitURL(const std::string& url, std::string* scheme, std::string* host, std::string* path)
{
    static const std::string k_http = "http://";
    std::size_t hostStart = 0;
    if (url.find(k_http) != std::string::npos) {
        if (scheme != nullptr)
            *scheme = url.substr(0, k_http.size());
        hostStart = k_http.size();
    }
    const std::size_t slash = url.find('/', hostStart);
    if (slash == std::string::npos) {
        if (path != nullptr)
            *path = hostStart < url.size() ? url.substr(hostStart) : std::string();
        return;
    }
    if (host != nullptr)
        *host = url.substr(hostStart, slash - hostStart);
    if (path != nullptr)
        *path = url.substr(slash + 1);
}

std::int32_t GetIntOverride(const OverrideMap& overrides, const std::string& key)
{
    if (key.empty())
        return -1;
    const auto found = overrides.find(key);
    if (found == overrides.end())
        return -1;
    // A text without a number reads as 0, and a stored "-1" looks like a missing key to the
    // caller. "3000000000" is clamped to 2147483647 where a bare cast would turn it negative.
    const std::int64_t value = StringToInt64(found->second.c_str());
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// ---- hexadecimal and escaping -------------------------------------------------

std::string ByteToHex(std::uint8_t byte)
{
    return std::string{k_hexDigits[byte >> 4], k_hexDigits[byte & 15]};
}

std::string ToHex(const void* bytes, std::size_t count)
{
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += k_hexDigits[data[i] >> 4];
        text += k_hexDigits[data[i] & 15];
    }
    return text;
}

std::string PercentEncode(const void* bytes, std::size_t count)
{
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = data[i];
        // ASCII ranges are spelled out because isalnum depends on the locale. A space becomes
        // "%20" and '%' itself "%25", so an encoded text can be decoded without doubt.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '.' || c == '-' || c == '/';
        if (plain) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += k_hexDigits[c >> 4];
            text += k_hexDigits[c & 15];
        }
    }
    return text;
}

std::string Printable(const std::string& text, bool strict)
{
    std::string result;
    result.reserve(text.size());
    for (const char raw : text) {
        const auto c = static_cast<std::uint8_t>(raw);
        bool plain = c >= 0x20 && c <= 0x7E;
        // strchr also finds the terminating zero, so it must not be asked about a zero byte; plain
        // being true already means c is at least 0x20. With strict, "a:b" becomes "a3Ab".
        if (plain && strict && std::strchr("\"*/:<>?\\|", c) != nullptr)
            plain = false;
        if (plain) {
            result += static_cast<char>(c);
        } else {
            result += k_hexDigits[c >> 4];
            result += k_hexDigits[c & 15];
        }
    }
    return result;
}

// ---- base64 -------------------------------------------------------------------

std::size_t Base64Encode(const void* bytes, std::size_t count, char* output, std::size_t capacity)
{
    if (output == nullptr || capacity == 0)
        return 0;
    capacity = std::min(capacity, k_base64MaximumCount);
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::size_t written = 0;
    if (data != nullptr && count <= k_base64MaximumCount) {
        // The strict comparison keeps a place for the zero byte: capacity 5 takes one group (0 + 4
        // < 5), capacity 8 still one, capacity 9 two.
        for (std::size_t i = 0; i < count && written + 4 < capacity; i += 3) {
            const std::size_t left = count - i;
            // Three bytes form 24 bits that are cut into four sixes. A lone 'M' (0x4D) makes
            // 0x4D0000, whose first two sixes are 19 and 16, so the text is "TQ==".
            const std::uint32_t group = (std::uint32_t(data[i]) << 16) |
                                        (left > 1 ? std::uint32_t(data[i + 1]) << 8 : 0) |
                                        (left > 2 ? std::uint32_t(data[i + 2]) : 0);
            output[written++] = k_base64Alphabet[(group >> 18) & 63];
            output[written++] = k_base64Alphabet[(group >> 12) & 63];
            output[written++] = left > 1 ? k_base64Alphabet[(group >> 6) & 63] : k_base64Alphabet[64];
            output[written++] = left > 2 ? k_base64Alphabet[group & 63] : k_base64Alphabet[64];
        }
    }
    output[written] = '\0';
    return written;
}

std::size_t Base64EncodeText(char* output, const char* input, std::size_t capacity)
{
    return Base64Encode(input, input != nullptr ? std::strlen(input) : 0, output, capacity);
}

namespace {

std::uint32_t Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<std::uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // The pad shares the value 0 with 'A', so Base64Decode cannot tell padding from data.
    return 0;
}

} // namespace

std::size_t Base64Decode(const char* characters, std::size_t count, void* output, std::size_t capacity)
{
    if (characters == nullptr || output == nullptr || count > k_base64MaximumCount)
        return 0;
    capacity = std::min(capacity, k_base64MaximumCount);
    auto* out = static_cast<std::uint8_t*>(output);
    std::size_t written = 0;
    // Padding is not taken off the count: "TQ==" writes 0x4D, 0, 0 and answers 3. The bound always
    // leaves one byte of the capacity unused, and Base64DecodeText relies on that for its zero
    // byte.
    for (std::size_t i = 0; i + 4 <= count && written + 3 < capacity; i += 4) {
        const std::uint32_t group = (Base64Value(characters[i]) << 18) | (Base64Value(characters[i + 1]) << 12) |
                                    (Base64Value(characters[i + 2]) << 6) | Base64Value(characters[i + 3]);
        out[written++] = static_cast<std::uint8_t>(group >> 16);
        out[written++] = static_cast<std::uint8_t>(group >> 8);
        out[written++] = static_cast<std::uint8_t>(group);
    }
    return written;
}

std::size_t Base64DecodeText(void* output, const char* input, std::size_t capacity)
{
    if (output == nullptr || capacity == 0)
        return 0;
    const std::size_t written =
        input != nullptr ? Base64Decode(input, std::strlen(input), output, capacity) : 0;
    static_cast<std::uint8_t*>(output)[written] = 0;
    return written;
}

// ---- hashes and random numbers --------------------------------------------------

void Sha1OfBuffer(std::uint8_t digest[20], const void* bytes, std::size_t count)
{
    SHA1::Context context;
    SHA1::Init(&context);
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    // The core's update takes 32-bit lengths.
    while (count > 0) {
        // At most 1 GiB at a time, so 5 GiB go in as five updates; a bare cast would turn a length
        // of 4 GiB into 0. An empty buffer makes no update and gives the digest of no bytes.
        const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(count, 0x40000000u));
        SHA1::Update(&context, data, piece);
        data += piece;
        count -= piece;
    }
    SHA1::Final(&context, digest);
}

Sha1Digest Sha1OfString(const std::string& text)
{
    Sha1Digest digest;
    Sha1OfBuffer(digest.data(), text.data(), text.size());
    return digest;
}

std::int32_t RandomBelow(std::int32_t n)
{
    // The test also keeps the modulus from being zero.
    return n > 0 ? std::rand() % n : 0;
}

std::int32_t RandomInRange(std::int32_t low, std::int32_t high)
{
    if (high <= low)
        return low;
    // Taken in 64 bits because the full range from -2147483648 to 2147483647 spans 4294967295,
    // which overflows an int. The upper end is left out: 3 and 7 give 3 to 6.
    const std::int64_t span = std::int64_t(high) - low;
    return static_cast<std::int32_t>(low + std::rand() % span);
}

std::int32_t RandomElement(const std::vector<std::int32_t>& values)
{
    // Without this an empty vector would make the modulus zero.
    if (values.empty())
        return 0;
    return values[static_cast<std::size_t>(std::rand()) % values.size()];
}

std::vector<std::int32_t> MakeSequence(std::int32_t n)
{
    std::vector<std::int32_t> sequence;
    for (std::int32_t i = 0; i < n; ++i)
        sequence.push_back(i);
    return sequence;
}

} // namespace Tarvolin::Downloader
