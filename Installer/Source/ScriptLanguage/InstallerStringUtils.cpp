#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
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
    if (!IsDigit(*q) || *q == '0')
        return false;
    while (IsDigit(*q)) {
        value = value * 10 + static_cast<uint32_t>(*q - '0');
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

// The argument kind of one conversion, or '\0' for a refused one.
char KindOf(char conversion, const std::string& length)
{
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

// One piece of a parsed format: literal text (in which "%%" already stands
// as '%'), or one conversion.
struct FormatPiece {
    bool conversion = false;
    // Literal text, or the conversion as the C library takes it for one
    // value: '%', flags, width and precision ('*' kept), the length in its
    // plain form and the conversion character, without any position.
    std::string text;
    uint32_t argument = 0;          // index of the value (from 0)
    uint32_t starCount = 0;         // widths and precisions taken from arguments
    uint32_t starArguments[2] = {};
    char kind = '\0';
};

// A parsed format: its pieces and the argument kinds by index ('\0' for an
// index no conversion names, possible only with positions).
struct ParsedFormat {
    std::vector<FormatPiece> pieces;
    std::string kinds;
};

// Copies the digits of a width or precision at p into text. False for one
// above the message buffer: no message can show it, and the C library sizes
// a work buffer by it (a precision of 2^31 asks it for gigabytes).
bool CopyBoundedNumber(const char*& p, std::string* text)
{
    uint32_t value = 0;
    while (IsDigit(*p)) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value >= k_messageBufferSize)
            return false;
        text->push_back(*p++);
    }
    return true;
}

// A width or precision taken from an argument, bounded the same way.
int BoundedStar(int value)
{
    const int limit = static_cast<int>(k_messageBufferSize) - 1;
    return value > limit ? limit : (value < -limit ? -limit : value);
}

// Parses a format into pieces, numbering the arguments in order or by
// position (the two forms cannot be mixed). False for what cannot be used
// safely: %n, %m, an unknown conversion, a format ending inside a
// conversion, mixed forms, a position used with two kinds or above 64.
bool ParseFormat(const char* format, ParsedFormat* parsed)
{
    enum class Mode { none, sequential, positional } mode = Mode::none;
    uint32_t next = 0;
    // The index of an argument of the kind: the next one, or at position.
    const auto add = [&](uint32_t position, char kind, uint32_t* index) {
        if (position == 0) {
            if (mode == Mode::positional)
                return false;
            mode = Mode::sequential;
            *index = next++;
        } else {
            if (mode == Mode::sequential)
                return false;
            mode = Mode::positional;
            *index = position - 1;
        }
        if (parsed->kinds.size() <= *index)
            parsed->kinds.resize(*index + 1, '\0');
        char& slot = parsed->kinds[*index];
        if (slot != '\0' && slot != kind)
            return false;
        slot = kind;
        return true;
    };

    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) {
            FormatPiece piece;
            piece.text = std::move(literal);
            parsed->pieces.push_back(std::move(piece));
            literal.clear();
        }
    };
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            literal.push_back(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            literal.push_back('%');
            ++p;
            continue;
        }
        flush();
        FormatPiece piece;
        piece.conversion = true;
        piece.text = "%";
        std::string length;
        if (std::strncmp(p, "I64", 3) == 0) {
            // The core formatter reads "%I64" as "%ll" before anything else.
            p += 3;
            length = "ll";
        }
        uint32_t position = 0;
        const bool positional = length.empty() && ReadPosition(p, &position);
        // A '*' or '*m$' of a width or precision; in positional formats the
        // star must name its argument too.
        const auto readStar = [&]() {
            ++p;
            uint32_t starPosition = 0;
            const bool starPositional = ReadPosition(p, &starPosition);
            if (starPositional != positional || piece.starCount >= 2)
                return false;
            if (!add(starPositional ? starPosition : 0, 'i', &piece.starArguments[piece.starCount]))
                return false;
            ++piece.starCount;
            piece.text.push_back('*');
            return true;
        };
        if (length.empty()) {
            while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'' ||
                   *p == 'I')
                piece.text.push_back(*p++);
            if (*p == '*') {
                if (!readStar())
                    return false;
            } else if (!CopyBoundedNumber(p, &piece.text)) {
                return false;
            }
            if (*p == '.') {
                piece.text.push_back(*p++);
                if (*p == '*') {
                    if (!readStar())
                        return false;
                } else if (!CopyBoundedNumber(p, &piece.text)) {
                    return false;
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
        // The length in the form every C library reads.
        if (kind == 'q')
            length = "ll";
        else if (kind == 'z')
            length = "z";
        piece.text += length;
        piece.text.push_back(*p++);
        piece.kind = kind;
        if (!add(position, kind, &piece.argument))
            return false;
        parsed->pieces.push_back(std::move(piece));
    }
    flush();
    return true;
}

// The values of the caller's arguments, read once by their kinds.
union FormatValue {
    int i;
    long l;
    long long q;
    intmax_t j;
    size_t z;
    ptrdiff_t t;
    wint_t C;
    double d;
    long double D;
    const char* s;
    const wchar_t* S;
    void* p;
};

std::vector<FormatValue> ReadArguments(const std::string& kinds, va_list arguments)
{
    std::vector<FormatValue> values(kinds.size());
    va_list copy;
    va_copy(copy, arguments);
    for (size_t i = 0; i < kinds.size(); ++i) {
        FormatValue& v = values[i];
        switch (kinds[i]) {
        case 'i': v.i = va_arg(copy, int); break;
        case 'l': v.l = va_arg(copy, long); break;
        case 'q': v.q = va_arg(copy, long long); break;
        case 'j': v.j = va_arg(copy, intmax_t); break;
        case 'z': v.z = va_arg(copy, size_t); break;
        case 't': v.t = va_arg(copy, ptrdiff_t); break;
        case 'C': v.C = va_arg(copy, wint_t); break;
        case 'd': v.d = va_arg(copy, double); break;
        case 'D': v.D = va_arg(copy, long double); break;
        case 's': v.s = va_arg(copy, const char*); break;
        case 'S': v.S = va_arg(copy, const wchar_t*); break;
        default: v.p = va_arg(copy, void*); break;
        }
    }
    va_end(copy);
    return values;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
int FormatValueWith(char* out, size_t size, const FormatPiece& piece, const std::vector<FormatValue>& values,
                    T value)
{
    const char* format = piece.text.c_str();
    switch (piece.starCount) {
    case 0:
        return std::snprintf(out, size, format, value);
    case 1:
        return std::snprintf(out, size, format, BoundedStar(values[piece.starArguments[0]].i), value);
    default:
        return std::snprintf(out, size, format, BoundedStar(values[piece.starArguments[0]].i),
                             BoundedStar(values[piece.starArguments[1]].i), value);
    }
}
#pragma GCC diagnostic pop

// One conversion with its value, at most k_messageBufferSize - 1 bytes.
std::string FormatPieceWith(const FormatPiece& piece, const std::vector<FormatValue>& values)
{
    char buffer[k_messageBufferSize];
    buffer[0] = '\0';
    const FormatValue& v = values[piece.argument];
    int written = 0;
    switch (piece.kind) {
    case 'i': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.i); break;
    case 'l': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.l); break;
    case 'q': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.q); break;
    case 'j': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.j); break;
    case 'z': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.z); break;
    case 't': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.t); break;
    case 'C': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.C); break;
    case 'd': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.d); break;
    case 'D': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.D); break;
    case 's': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.s); break;
    case 'S': written = FormatValueWith(buffer, sizeof buffer, piece, values, v.S); break;
    default: written = FormatValueWith(buffer, sizeof buffer, piece, values, v.p); break;
    }
    // An encoding failure (an unconvertible wide string) gives nothing.
    return written < 0 ? std::string() : std::string(buffer);
}

// Whether every conversion of the parsed text takes an argument the caller
// passes (by its caller's signature), of the kind the caller passes.
bool FitsSignature(const ParsedFormat& text, const std::string& callerSignature)
{
    for (size_t i = 0; i < text.kinds.size(); ++i)
        if (text.kinds[i] != '\0' && (i >= callerSignature.size() || text.kinds[i] != callerSignature[i]))
            return false;
    return true;
}

// Formats the arguments into text when every conversion of text takes one
// of the arguments that checkedFormat (the caller's own, compiler-checked
// format) supplies, of the same kind: a translation may use fewer of them,
// in order or by position. Otherwise returns text unformatted. At most
// 1023 bytes.
std::string FormatChecked(const std::string& text, const char* checkedFormat, va_list arguments)
{
    std::string callerSignature;
    ParsedFormat parsed;
    const bool usable = GetFormatSignature(checkedFormat, &callerSignature) &&
                        ParseFormat(text.c_str(), &parsed) && FitsSignature(parsed, callerSignature);
    if (!usable)
        return text.substr(0, k_messageBufferSize - 1);
    const std::vector<FormatValue> values = ReadArguments(callerSignature, arguments);
    std::string out;
    for (const FormatPiece& piece : parsed.pieces) {
        out += piece.conversion ? FormatPieceWith(piece, values) : piece.text;
        if (out.size() >= k_messageBufferSize - 1)
            break;
    }
    if (out.size() > k_messageBufferSize - 1)
        out.resize(k_messageBufferSize - 1);
    return out;
}

// Appends U+FFFD, the stand-in for bytes XML cannot hold.
void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Length of the valid UTF-8 sequence of an XML character starting at text[i]
// (a lead byte from 0x80 up), or 0 when the bytes there do not form one.
size_t ValidSequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) -> uint8_t {
        return k < text.size() ? static_cast<uint8_t>(text[k]) : 0;
    };
    const auto isContinuation = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const uint8_t lead = byte(i);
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
    if (text.empty() || text.back() != c)
        text.push_back(c);
    return text;
}

std::string WithOneTrailingBackslash(std::string folder)
{
    if (folder.empty())
        return folder;
    return StripTrailingSlashes(std::move(folder)) + '\\';
}

std::string ToUpper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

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

std::string ShowText(std::string_view text)
{
    constexpr size_t k_shownBytes = 200;
    size_t count = std::min(text.size(), k_shownBytes);
    // Not inside a UTF-8 sequence.
    while (count > 0 && count < text.size() && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80)
        --count;
    std::string shown;
    for (const char c : text.substr(0, count)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            shown += FormatText("\\x%02X", byte);
        else
            shown += c;
    }
    if (count < text.size())
        shown += "...";
    return shown;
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
    if (bytes <= 0x3FFFFFFFu)
        return LocalizedFormat("{%.1fMB}", static_cast<double>(bytes) / 1048576.0);
    return LocalizedFormat("{%.1fGB}", static_cast<double>(bytes) / 1073741824.0);
}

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

bool GetFormatSignature(const char* format, std::string* signature)
{
    if (format == nullptr || signature == nullptr)
        return false;
    ParsedFormat parsed;
    // Positional formats must use every argument from 1 to the highest.
    if (!ParseFormat(format, &parsed) || parsed.kinds.find('\0') != std::string::npos)
        return false;
    *signature = parsed.kinds;
    return true;
}

bool IsFormatUsableWith(const char* format, const std::string& signature)
{
    ParsedFormat parsed;
    return format != nullptr && ParseFormat(format, &parsed) && FitsSignature(parsed, signature);
}

std::string FormatText(const char* format, ...)
{
    char buffer[k_messageBufferSize];
    va_list arguments;
    va_start(arguments, format);
    Tarvolin::String::VFormat(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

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
