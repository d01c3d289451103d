/*
 * Turns text into the forms the installer needs: path notations, escapes, separated fields, and
 * formatted messages. The plain helpers take a string by value, change or rebuild it and return
 * it. Localized messages follow one path: the text is looked up, the argument signatures of that
 * text and of the caller's format are compared, and only equal signatures let the arguments be
 * formatted. The random number generator is the one part here that remembers something between
 * calls.
 */
#include "Installer/Source/InstallerStringUtils.h"

#include <atomic>
#include <cstring>

#include "Installer/Source/Result.h"
#include "Installer/Source/SymbolTable.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// Messages are formatted into buffers of this size: at most 1023 bytes kept.
constexpr size_t k_messageBufferSize = 1024;

// Positional arguments beyond this number are refused by the signature check.
constexpr uint32_t k_maximumPositionalArguments = 64;

const char k_lowerHexDigits[] = "0123456789abcdef";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "<digits>$" at p; on success stores the number and moves p past the
// '$'. Leaves p unchanged and returns false when no such form stands there.
bool ReadPosition(const char*& p, uint32_t* position)
{
    const char* q = p;
    uint32_t value = 0;
    // A leading 0 is a flag and not a position, so "%08x" is left for the flag and width scan.
    if (!IsDigit(*q) || *q == '0')
        return false;
    while (IsDigit(*q)) {
        value = value * 10 + static_cast<uint32_t>(*q - '0');
        // Stopping above 64 also keeps value from overflowing on a long run of digits. "%100d"
        // ends here too, and its 100 is then read as a plain width.
        if (value > k_maximumPositionalArguments)
            return false;
        ++q;
    }
    if (*q != '$')
        return false;
    *position = value;
    p = q + 1;
    return true;
}

// Collects argument kinds either in order or by position; the two forms
// cannot be mixed in one format.
class SignatureBuilder {
public:
    // position 0: the next argument in order.
    bool Add(uint32_t position, char kind)
    {
        if (position == 0) {
            if (m_mode == Mode::positional)
                return false;
            m_mode = Mode::sequential;
            m_kinds.push_back(kind);
            return true;
        }
        if (m_mode == Mode::sequential)
            return false;
        m_mode = Mode::positional;
        // Positions may come in any order, so gaps are filled with '\0' until their argument turns
        // up: "%2$d %1$s" first gives '\0' and 'i', then "si".
        if (m_kinds.size() < position)
            m_kinds.resize(position, '\0');
        char& slot = m_kinds[position - 1];
        // One argument may be used several times, but only as the same kind, since it is fetched
        // with one type.
        if (slot != '\0' && slot != kind)
            return false;
        slot = kind;
        return true;
    }
    bool IsPositional() const { return m_mode == Mode::positional; }
    // Positional formats must use every argument from 1 to the highest.
    bool Finish(std::string* signature) const
    {
        // A gap left over is an argument of unknown type, so the ones after it could not be
        // fetched: "%2$s" alone is refused.
        if (m_kinds.find('\0') != std::string::npos)
            return false;
        *signature = m_kinds;
        return true;
    }

private:
    enum class Mode { none, sequential, positional };
    Mode m_mode = Mode::none;
    std::string m_kinds;
};

// '*' or '*m$' of a width or precision. In positional formats the star must
// name its argument too.
bool ReadStar(const char*& p, SignatureBuilder& builder, bool conversionPositional)
{
    ++p; // the '*'
    // The star takes an int that stands before the converted value in the argument list, so "%*d"
    // gives "ii" and "%.*f" gives "id".
    uint32_t position = 0;
    if (ReadPosition(p, &position))
        return conversionPositional && builder.Add(position, 'i');
    return !conversionPositional && builder.Add(0, 'i');
}

// The argument kind of one conversion, or '\0' for a refused one.
char KindOf(char conversion, const std::string& length)
{
    // Each kind stands for the type of the argument, so conversions that take the same type share
    // a letter and may replace each other in a translation: "%d" and "%x" are both 'i'.
    switch (conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (length.empty() || length == "h" || length == "hh")
            return 'i';
        if (length == "l")
            return 'l';
        if (length == "ll" || length == "q" || length == "L")
            return 'q';
        if (length == "j")
            return 'j';
        if (length == "z" || length == "Z")
            return 'z';
        if (length == "t")
            return 't';
        return '\0';
    case 'c':
        // A char is promoted to int when passed through an ellipsis, so "%c" counts as 'i'.
        if (length.empty())
            return 'i';
        return length == "l" ? 'C' : '\0';
    case 'C':
        return length.empty() ? 'C' : '\0';
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (length.empty() || length == "l")
            return 'd';
        return length == "L" ? 'D' : '\0';
    case 's':
        if (length.empty())
            return 's';
        return length == "l" ? 'S' : '\0';
    case 'S':
        return length.empty() ? 'S' : '\0';
    case 'p':
        return length.empty() ? 'p' : '\0';
    default:
        // %n writes through an argument; %m and anything unknown are refused.
        return '\0';
    }
}

// Formats the arguments into text only when text asks for exactly the
// arguments that checkedFormat (the caller's own, compiler-checked format)
// asks for; otherwise returns text unformatted. At most 1023 bytes.
std::string FormatChecked(const std::string& text, const char* checkedFormat, va_list arguments)
{
    std::string textSignature;
    std::string callerSignature;
    // Localization keys in the caller's format are ordinary characters to the scan, so
    // "{CouldntOpenFile%s}" has the signature "s", and the localized text must ask for one string
    // as well.
    const bool usable = GetFormatSignature(text.c_str(), &textSignature) &&
                        GetFormatSignature(checkedFormat, &callerSignature) &&
                        textSignature == callerSignature;
    // A stray percent sign ends up here: in "100% of %s" the "% o" reads as an integer conversion,
    // which gives "is" instead of "s", and the text is returned as it stands.
    if (!usable)
        return text.substr(0, k_messageBufferSize - 1);
    char buffer[k_messageBufferSize];
    Tarvolin::String::VFormat(buffer, sizeof buffer, text.c_str(), arguments);
    return buffer;
}

// Appends U+FFFD, the stand-in for bytes XML cannot hold.
void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Length of the valid UTF-8 sequence of an XML character starting at text[i]
// (a lead byte from 0x80 up), or 0 when the bytes there do not form one.
size_t ValidSequenceLength(const std::string& text, size_t i)
{
    // Reading past the end yields 0, which is no continuation byte, so a sequence cut off by the
    // end of the text is rejected without further bounds checks.
    const auto byte = [&](size_t k) -> uint8_t {
        return k < text.size() ? static_cast<uint8_t>(text[k]) : 0;
    };
    const auto isContinuation = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const uint8_t lead = byte(i);
    // Lead bytes 0xC0 and 0xC1 could only start over-long forms, so the two-byte range begins at
    // 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF)
        return isContinuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uint8_t second = byte(i + 1);
        if (!isContinuation(i + 1) || !isContinuation(i + 2))
            return 0;
        if (lead == 0xE0 && second < 0xA0)
            return 0; // over-long
        if (lead == 0xED && second > 0x9F)
            return 0; // surrogate
        if (lead == 0xEF && second == 0xBF && (byte(i + 2) == 0xBE || byte(i + 2) == 0xBF))
            return 0; // U+FFFE and U+FFFF are not XML characters
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uint8_t second = byte(i + 1);
        if (!isContinuation(i + 1) || !isContinuation(i + 2) || !isContinuation(i + 3))
            return 0;
        if (lead == 0xF0 && second < 0x90)
            return 0; // over-long
        if (lead == 0xF4 && second > 0x8F)
            return 0; // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// The generator's state: starts at 0, never seeded. Loads and stores are
// separate on purpose (no lock, as documented); the atomic only keeps
// concurrent calls from being undefined behaviour.
std::atomic<uint32_t> s_randomState{0};

} // namespace

std::string ReplaceChar(std::string text, char a, char b)
{
    for (char& c : text)
        if (c == a)
            c = b;
    return text;
}

std::string BackslashesToSlashes(std::string text) { return ReplaceChar(std::move(text), '\\', '/'); }

std::string SlashesToBackslashes(std::string text) { return ReplaceChar(std::move(text), '/', '\\'); }

std::string StripTrailingChar(std::string text, char c)
{
    while (!text.empty() && text.back() == c)
        text.pop_back();
    return text;
}

std::string StripTrailingSlashes(std::string text)
{
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

std::string EnsureTrailingChar(std::string text, char c)
{
    // An empty text gets the character too, so an empty folder name with '/' becomes the root;
    // callers that mind must test for empty first.
    if (text.empty() || text.back() != c)
        text.push_back(c);
    return text;
}

std::string ToUpper(std::string text)
{
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 sequences pass
    // unchanged.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The result can stand in an attribute as well as in content: tabs and line breaks become
// character references, because a parser would turn them into spaces inside an attribute value.
std::string XMLEscape(std::string text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                // Other control characters have no form in XML 1.0, not even as a reference, so
                // each becomes U+FFFD.
                if (c < 0x20)
                    AppendReplacement(out);
                else
                    out.push_back(static_cast<char>(c));
                break;
            }
            ++i;
            continue;
        }
        const size_t length = ValidSequenceLength(text, i);
        // Only one byte is skipped, so a valid character right behind a bad one survives: the
        // bytes E2 82 41 give two replacements and then "A".
        if (length == 0) {
            AppendReplacement(out);
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// Characters such as '/', '?', '&' and '=' stay, so a whole URL keeps its structure. The percent
// sign is escaped, so text must pass through once only: a space becomes "%20", and a second pass
// makes it "%2520".
std::string URLEscape(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const uint8_t c = static_cast<uint8_t>(ch);
        const bool escape = c < 0x21 || c >= 0x80 || c == '%' || c == '<' || c == '>' ||
                            c == '{' || c == '}' || c == '"';
        if (escape) {
            out.push_back('%');
            out.push_back(k_lowerHexDigits[c >> 4]);
            out.push_back(k_lowerHexDigits[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string HexEncode(std::string text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const uint8_t c = static_cast<uint8_t>(ch);
        out.push_back(k_lowerHexDigits[c >> 4]);
        out.push_back(k_lowerHexDigits[c & 0xF]);
    }
    return out;
}

// Fields count from 0, and a missing field looks the same as an empty one: in "a,b,,d" field 1 is
// "b", while fields 2 and 9 are both empty.
std::string GetField(const char* text, char separator, uint32_t n)
{
    if (text == nullptr)
        return std::string();
    const char* p = text;
    for (uint32_t passed = 0; passed < n; ++p) {
        if (*p == '\0')
            return std::string();
        if (*p == separator)
            ++passed;
    }
    const char* end = p;
    while (*end != '\0' && *end != separator)
        ++end;
    return std::string(p, end);
}

std::string GetVolumeOfPath(std::string path)
{
    path = BackslashesToSlashes(std::move(path));
    const uint32_t rootLength = Tarvolin::File::GetRootLength(path.c_str());
    if (rootLength == 0)
        return "<unknown>";
    return path.substr(0, rootLength);
}

std::string FormatByteSize(uint64_t bytes, bool dashesForZero)
{
    if (dashesForZero && bytes == 0)
        return "--";
    // Sizes below 1073741824 bytes go to the MB text: 1572864 bytes give 1.5 there, and 1610612736
    // bytes give 1.5 in the GB text.
    if (bytes <= 0x3FFFFFFFu)
        return LocalizedFormat("{%.1fMB}", static_cast<double>(bytes) / 1048576.0);
    return LocalizedFormat("{%.1fGB}", static_cast<double>(bytes) / 1073741824.0);
}

// Two steps of a linear congruential generator each give their upper 16 bits, which vary more than
// the lower ones. The sequence repeats in each process: the first call steps to 12345, whose upper
// half is 0, then to 3554416254, whose upper half is 0xD3DC, and returns 0x0000D3DC.
uint32_t RandomNumber()
{
    uint32_t state = s_randomState.load(std::memory_order_relaxed);
    state = state * 1103515245u + 12345u;
    const uint32_t high = state >> 16;
    state = state * 1103515245u + 12345u;
    const uint32_t low = state >> 16;
    s_randomState.store(state, std::memory_order_relaxed);
    return (high << 16) | low;
}

// Writes one letter per argument, in argument order, and refuses what it cannot account for: "%s:
// %5.1f" gives "sd", and a text without conversions gives an empty signature. The output is
// written only on success.
bool GetFormatSignature(const char* format, std::string* signature)
{
    if (format == nullptr || signature == nullptr)
        return false;
    SignatureBuilder builder;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            ++p;
            continue;
        }
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        std::string length;
        if (std::strncmp(p, "I64", 3) == 0) {
            // The core formatter reads "%I64" as "%ll" before anything else.
            p += 3;
            length = "ll";
        }
        uint32_t position = 0;
        const bool positional = length.empty() && ReadPosition(p, &position);
        // Behind "%I64" only the conversion letter may follow, so "%I64d" becomes 'q' while a
        // width in between is refused.
        if (length.empty()) {
            while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'' ||
                   *p == 'I')
                ++p;
            if (*p == '*') {
                if (!ReadStar(p, builder, positional))
                    return false;
            } else {
                while (IsDigit(*p))
                    ++p;
            }
            if (*p == '.') {
                ++p;
                if (*p == '*') {
                    if (!ReadStar(p, builder, positional))
                        return false;
                } else {
                    while (IsDigit(*p))
                        ++p;
                }
            }
            while (*p == 'h' || *p == 'l' || *p == 'q' || *p == 'L' || *p == 'j' || *p == 'z' ||
                   *p == 'Z' || *p == 't') {
                length.push_back(*p);
                ++p;
                if (length.size() > 2)
                    return false;
            }
        }
        if (*p == '\0')
            return false;
        const char kind = KindOf(*p, length);
        if (kind == '\0')
            return false;
        if (!builder.Add(position, kind))
            return false;
        ++p;
    }
    return builder.Finish(signature);
}

// Formats without the signature check, so the format must come from the code and match its
// arguments.
std::string FormatText(const char* format, ...)
{
    char buffer[k_messageBufferSize];
    va_list arguments;
    va_start(arguments, format);
    Tarvolin::String::VFormat(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// The localized text replaces the format, but the arguments were passed to suit the original one,
// so both go to FormatChecked. The caller starts and ends the argument list and must not read from
// it after this call.
std::string LocalizedFormatV(const char* format, va_list arguments)
{
    if (format == nullptr)
        return std::string();
    return FormatChecked(InstallerLocalization.Substitute(format), format, arguments);
}

std::string LocalizedFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = LocalizedFormatV(format, arguments);
    va_end(arguments);
    return text;
}

std::string FormatLocalized(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = LocalizedFormatV(format, arguments);
    va_end(arguments);
    return text;
}
