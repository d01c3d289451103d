/*
 * Reads, orders and prints four-part versions, and packs short texts into four-character codes.
 * Version text goes through a scanner that stores numbers until the first bad one; the full parse
 * accepts its result only when all four are there and none is negative, and otherwise returns the
 * all-unknown version. Unknown parts are negative, so they sort below known ones without special
 * handling.
 */
#include "Shared/Version/VersionNumber.h"

#include <cstdio>

#include "System/Assert.h"

namespace Version {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One "%d" at text: blanks, an optional sign, at least one digit. Answers
// the position after it, or null when no number in the signed 32-bit range
// is there. Digits are accumulated in 64 bits and the run is refused as
// soon as its value leaves the 32-bit range, so no run is too long to read.
const char* ScanNumber(const char* text, int32_t& value)
{
    while (IsBlank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (!IsDigit(*text))
        return nullptr;
    // The negative side reaches one further: 2147483648 is allowed after a minus sign but refused
    // without one.
    const int64_t limit = negative ? int64_t(INT32_MAX) + 1 : int64_t(INT32_MAX);
    int64_t magnitude = 0;
    while (IsDigit(*text)) {
        // The magnitude is at most 2147483648 before this step, so ten times that plus 9 fits
        // easily in 64 bits.
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit)
            return nullptr;
        ++text;
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return text;
}

} // namespace

int32_t ScanVersionParts(const char* text, int32_t* parts, int32_t count)
{
    if (text == nullptr || parts == nullptr)
        return 0;
    if (count > VersionNumber::k_size)
        count = VersionNumber::k_size;
    int32_t read = 0;
    while (read < count) {
        if (read > 0) {
            // A dot must follow the previous number directly, so "1 .2" stops after one number.
            // After "1.2." the count stays 2, because no digit follows the last dot.
            if (*text != '.')
                break;
            ++text;
        }
        int32_t value = 0;
        const char* next = ScanNumber(text, value);
        if (next == nullptr)
            break;
        // Stored only after a successful scan, so entries past the returned count keep their old
        // contents.
        parts[read++] = value;
        text = next;
    }
    return read;
}

VersionNumber::VersionNumber() : m_parts{k_invalidValue, k_invalidValue, k_invalidValue, k_invalidValue} {}

VersionNumber::VersionNumber(int32_t a, int32_t b, int32_t c, int32_t d) : m_parts{a, b, c, d} {}

void VersionNumber::Clear(int32_t clearTo)
{
    TARVOLIN_ASSERT(clearTo >= 0 || clearTo == k_invalidValue);
    for (int32_t& part : m_parts)
        part = clearTo;
}

int32_t& VersionNumber::operator[](int32_t index)
{
    TARVOLIN_ASSERT(index >= 0);
    TARVOLIN_ASSERT(index < Size());
    return m_parts[index];
}

int32_t VersionNumber::operator[](int32_t index) const
{
    TARVOLIN_ASSERT(index >= 0);
    TARVOLIN_ASSERT(index < Size());
    return m_parts[index];
}

bool VersionNumber::IsValid() const
{
    for (int32_t part : m_parts) {
        if (part < 0)
            return false;
    }
    return true;
}

int32_t VersionNumber::Compare(const VersionNumber& other) const
{
    for (int32_t i = 0; i < k_size; ++i) {
        if (m_parts[i] != other.m_parts[i])
            return m_parts[i] < other.m_parts[i] ? -1 : 1;
    }
    return 0;
}

std::string VersionNumber::ToString() const
{
    // Exactly fits the longest text: four times "-2147483648" is 44 characters, plus three dots
    // and the closing zero.
    char text[48];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
    return text;
}

VersionNumber VersionNumber::FromString(const char* text)
{
    VersionNumber result;
    if (text == nullptr || *text == '\0')
        return result;
    int32_t parts[k_size];
    if (ScanVersionParts(text, parts, k_size) != k_size)
        return result;
    // The scanner lets negative numbers through, so they are refused here; "-0" has become 0 and
    // passes.
    for (int32_t part : parts) {
        if (part < 0)
            return result;
    }
    for (int32_t i = 0; i < k_size; ++i)
        result.m_parts[i] = parts[i];
    return result;
}

FourCC::FourCC() : m_chars{0, 0, 0, 0} {}

FourCC::FourCC(const char* text) : m_chars{0, 0, 0, 0}
{
    if (text == nullptr)
        return;
    // Longer texts are cut after four characters; shorter ones keep zeros in the remaining places.
    for (int i = 0; i < 4 && text[i] != '\0'; ++i)
        m_chars[i] = text[i];
}

FourCC FourCC::FromValue(uint32_t value)
{
    FourCC code;
    for (int i = 0; i < 4; ++i)
        code.m_chars[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return code;
}

char FourCC::operator[](int32_t index) const
{
    TARVOLIN_ASSERT(index >= 0 && index < 4);
    return m_chars[index];
}

std::string FourCC::ToString() const
{
    std::string text;
    for (char c : m_chars) {
        // Zeros are skipped wherever they stand, so a code with a zero in the middle prints
        // without a gap.
        if (c != '\0')
            text.push_back(c);
    }
    return text;
}

uint32_t FourCC::Value() const
{
    uint32_t value = 0;
    for (char c : m_chars)
        value = (value << 8) | static_cast<uint8_t>(c);
    return value;
}

} // namespace Version
