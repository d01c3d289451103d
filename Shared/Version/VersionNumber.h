// Version numbers of four parts and four-character codes: the two small
// value types of the version model, shared by the component search, the
// patch-script generator's version conditions and the self-update check.
#pragma once

#include <cstdint>
#include <string>

namespace Version {

// A version of four signed 32-bit parts, the most significant first. A part
// of k_invalidValue (-1) is unknown; a default version has all four unknown.
class VersionNumber {
public:
    static constexpr int32_t k_invalidValue = -1;
    static constexpr int32_t k_size = 4;

    VersionNumber();
    VersionNumber(int32_t a, int32_t b, int32_t c, int32_t d);
    VersionNumber(const VersionNumber&) = default;
    VersionNumber& operator=(const VersionNumber&) = default;

    static constexpr int32_t Size() { return k_size; }

    // Sets every part to clearTo, which must be 0 or more, or exactly -1
    // (a failed assertion otherwise).
    void Clear(int32_t clearTo);

    // The part at index 0 to 3; any other index fails an assertion.
    int32_t& operator[](int32_t index);
    int32_t operator[](int32_t index) const;

    // True when all four parts are 0 or more.
    bool IsValid() const;

    // -1, 0 or 1: the first part that differs decides by signed comparison,
    // so an unknown part counts as lower than any known one.
    int32_t Compare(const VersionNumber& other) const;
    bool operator<=(const VersionNumber& other) const { return Compare(other) != 1; }
    bool operator>(const VersionNumber& other) const { return Compare(other) == 1; }
    bool operator==(const VersionNumber& other) const { return Compare(other) == 0; }

    // "%d.%d.%d.%d" of the four parts ("-1.-1.-1.-1" for a default version).
    std::string ToString() const;

    // Reads "%d.%d.%d.%d" at the start of text: blanks before each number
    // and a sign are accepted, anything after the fourth number is ignored.
    // Null or empty text, fewer than four numbers, a number outside the
    // signed 32-bit range, or any negative part give the invalid version.
    static VersionNumber FromString(const char* text);
    static VersionNumber FromString(const std::string& text) { return FromString(text.c_str()); }

private:
    int32_t m_parts[k_size];
};

// Reads up to `count` (at most 4) numbers of the form "%d.%d.%d.%d" at the
// start of text into parts, the way a scanf of that pattern does, and
// answers how many were read. Reading stops at the first number that is
// missing, malformed, outside the signed 32-bit range, or not preceded by
// its ".". Parts past the answer are left untouched. Null text reads none.
int32_t ScanVersionParts(const char* text, int32_t* parts, int32_t count);

// A code of exactly four 8-bit characters; unused places hold 0. Its 32-bit
// form has the first character in the most significant byte.
class FourCC {
public:
    FourCC();
    // The first four characters of text, 0 where the text does not reach
    // (null counts as the empty text).
    FourCC(const char* text);
    FourCC(const std::string& text) : FourCC(text.c_str()) {}
    FourCC(const FourCC&) = default;
    FourCC& operator=(const FourCC&) = default;

    static FourCC FromValue(uint32_t value);

    // The character at index 0 to 3; any other index fails an assertion.
    char operator[](int32_t index) const;

    // The characters in order, each 0 left out.
    std::string ToString() const;

    uint32_t Value() const;
    bool operator==(const FourCC& other) const { return Value() == other.Value(); }
    bool operator!=(const FourCC& other) const { return Value() != other.Value(); }

private:
    char m_chars[4];
};

} // namespace Version
