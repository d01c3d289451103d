/*
 * Turns registry values into the two-line records of a preference file and back. WriteRecord
 * appends a header and a value line, passing string and binary data through WriteEscaped.
 * ParsePreferences walks a whole file by position, asks the visitor at a header of a known type
 * whether the value is wanted, and reads it with ReadInteger or ReadEscaped. Those two return the
 * characters they consumed and the parser steps on by that count, so changing what they consume
 * moves the place where the next header is looked for.
 */
#include "Shared/TRegCompat/TRegFormat.h"

#include <cstdio>
#include <cstring>

#include "System/String.h"

namespace Tarvolin::TReg {
namespace {

bool IsPlain(std::uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7F && byte != '%';
}

void AppendHex(StdString& out, std::uint8_t byte)
{
    out.push_back(String::HexDigit(static_cast<std::uint8_t>(byte >> 4)));
    out.push_back(String::HexDigit(static_cast<std::uint8_t>(byte & 0x0F)));
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads what "%d\n" of the C library reads: white space, a signed decimal
// number, then the white space after it. Returns the characters consumed;
// ok tells whether a number was there.
std::size_t ReadInteger(const char* text, std::size_t length, bool& ok, std::uint32_t& value)
{
    std::size_t i = 0;
    while (i < length && IsSpace(text[i]))
        ++i;
    std::size_t start = i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint32_t magnitude = 0;
    std::size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        // Out-of-range numbers keep their low 32 bits; the writer never
        // makes one.
        magnitude = magnitude * 10u + static_cast<std::uint32_t>(text[i] - '0');
        ++digits;
        ++i;
    }
    // Without a digit the count stops after the white space and before any sign, so the parser
    // takes that text as the next header: in "#a\n$b\nx\n" the value of a fails and $b is still
    // read.
    if (digits == 0) {
        ok = false;
        return start;
    }
    ok = true;
    // The unsigned subtraction wraps, so "-1" gives 0xFFFFFFFF, which WriteRecord prints as -1
    // again.
    value = negative ? 0u - magnitude : magnitude;
    while (i < length && IsSpace(text[i]))
        ++i;
    return i;
}

std::size_t LineEnd(const char* text, std::size_t length)
{
    const void* end = std::memchr(text, '\n', length);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : length;
}

} // namespace

void WriteEscaped(StdString& out, const std::uint8_t* data, std::size_t size)
{
    bool inRun = false;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t byte = data[i];
        bool plain = IsPlain(byte);
        if (!inRun) {
            if (byte == '%') {
                out.append("%%");
            } else if (!plain) {
                out.push_back('%');
                AppendHex(out, byte);
                inRun = true;
            } else {
                out.push_back(static_cast<char>(byte));
            }
        } else if (!plain || (i + 1 < size && !IsPlain(data[i + 1]))) {
            // Two digits are shorter than closing and reopening the run around one plain byte. The
            // bytes 01 41 02 42 become %014102%B: 41 stays in the run because 02 follows it, and
            // 42, the last byte, closes it.
            AppendHex(out, byte);
        } else {
            out.push_back('%');
            out.push_back(static_cast<char>(byte));
            inRun = false;
        }
    }
    if (inRun)
        out.push_back('%');
}

std::size_t ReadEscaped(const char* text, std::size_t length, StdString& out)
{
    // Bounds the loop to this line, so a run left open cannot take in the next record.
    std::size_t end = LineEnd(text, length);
    bool inRun = false;
    std::size_t i = 0;
    while (i < end) {
        char c = text[i++];
        if (!inRun) {
            if (c != '%') {
                out.push_back(c);
            } else if (i < end && text[i] == '%') {
                out.push_back('%');
                ++i;
            } else {
                inRun = true;
            }
            continue;
        }
        if (c == '%') {
            inRun = false;
            continue;
        }
        std::uint8_t high = String::HexDigitValue(c);
        std::uint8_t low = 0;
        if (i < end) {
            char second = text[i++];
            if (second == '%')
                inRun = false;  // an odd run: its last digit is a high half
            else
                low = String::HexDigitValue(second);
        }
        // A single digit left at the end of a run becomes the upper half of a byte: "%4%" gives
        // 0x40.
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return end < length ? end + 1 : end;
}

void WriteRecord(StdString& out, char type, const char* key, std::uint32_t value,
                 const std::uint8_t* bytes, std::size_t size)
{
    out.push_back(type);
    // The key is written unescaped, so it must not hold '\n', which would split the header.
    out.append(key);
    out.push_back('\n');
    if (type == '#') {
        char number[16];
        std::snprintf(number, sizeof(number), "%d", static_cast<std::int32_t>(value));
        out.append(number);
    } else {
        WriteEscaped(out, bytes, size);
    }
    out.push_back('\n');
}

void ParsePreferences(const char* data, std::size_t size, RecordVisitor& visitor)
{
    std::size_t position = 0;
    // Cleared and reused between records, so a visitor that keeps the data has to copy it.
    StdString bytes;
    while (position < size) {
        const char* line = data + position;
        std::size_t remaining = size - position;
        std::size_t end = LineEnd(line, remaining);
        char type = line[0];
        // Points into the caller's data with no NUL after it; only keyLength bounds it.
        const char* key = end > 0 ? line + 1 : line;
        std::size_t keyLength = end > 0 ? end - 1 : 0;
        // An empty line still advances by one for its '\n', so the loop always ends.
        position += end < remaining ? end + 1 : end;
        bool known = type == '#' || type == '$' || type == '@';
        bool read = visitor.Header(type, key, keyLength);
        if (!known)
            continue;
        const char* value = data + position;
        remaining = size - position;
        if (!read) {
            std::size_t valueEnd = LineEnd(value, remaining);
            position += valueEnd < remaining ? valueEnd + 1 : valueEnd;
            continue;
        }
        bytes.clear();
        if (type == '#') {
            bool ok = false;
            std::uint32_t integer = 0;
            position += ReadInteger(value, remaining, ok, integer);
            visitor.Value(type, ok, integer, bytes);
        } else {
            // A header at the very end has no value line to read.
            const bool present = remaining > 0;
            position += ReadEscaped(value, remaining, bytes);
            visitor.Value(type, present, 0, bytes);
        }
    }
}

} // namespace Tarvolin::TReg
