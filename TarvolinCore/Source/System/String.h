// Null-safe C-string routines, bounded copy, append and formatting, searching,
// path-string helpers and the FNV-1a string hash.
//
// Every routine accepts null pointers and answers them in a fixed way: null
// equals nothing (Equal(null, null) is false), sorts before every text, and
// has length 0. Bounded copies always terminate and report the length.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Memory.h"

namespace Tarvolin {

class SharedString;

} // namespace Tarvolin

namespace Tarvolin::String {

// --- comparisons -------------------------------------------------------------

// True when both are non-null and equal (over the first n bytes for the N
// forms); false when either is null.
bool Equal(const char* a, const char* b);
bool EqualN(const char* a, const char* b, uint32_t n);
bool EqualNoCase(const char* a, const char* b);      // ASCII case ignored
bool EqualNoCaseN(const char* a, const char* b, uint32_t n);

// 0 for the same pointer (both null included); -1 when only a is null, 1 when
// only b is null; else the sign of the byte comparison (as unsigned bytes).
int Compare(const char* a, const char* b);
int CompareN(const char* a, const char* b, uint32_t n);
int CompareNoCase(const char* a, const char* b);     // ASCII case ignored
// CompareNoCase of two texts whose lengths are known: each holds its length
// in bytes and a NUL after them (as a standard string's c_str() does), so
// that the bytes both have can be compared a word at a time while they
// agree. The answer is CompareNoCase's, also for a text with a NUL inside.
int CompareNoCaseKnownLength(const char* a, size_t aLength, const char* b, size_t bLength);

// strlen; 0 for null.
size_t Length(const char* text);

// --- bounded copying and formatting -----------------------------------------

// Copies at most capacity - 1 bytes and always terminates. Returns the bytes
// copied (less than strlen(src) when cut). Null dst or capacity 0: nothing
// written, 0. Null src: dst emptied, 0.
uint32_t Copy(char* dst, const char* src, uint32_t capacity);

// Appends src to the text in dst within capacity bytes and always terminates.
// Returns the resulting length. Null dst or capacity 0: 0. When dst holds no
// NUL within capacity, or src is null, nothing is written and the length
// found is returned (capacity when there was no NUL).
uint32_t Append(char* dst, const char* src, uint32_t capacity);

// A copy of text in core-allocator memory (release with Memory::Free); null
// for null.
char* Duplicate(const char* text, const char* file = __builtin_FILE(),
                int32_t line = __builtin_LINE());

// When text holds needle: dest receives text with every occurrence (left to
// right, without overlap) replaced, bounded by size bytes with its NUL, and
// dest is returned. Otherwise dest is untouched and text is returned. Null
// text or dest: text, nothing written. Null needle or replacement count as
// empty; an empty needle is never found.
const char* ReplaceAll(const char* text, char* dest, uint32_t size, const char* needle,
                       const char* replacement);

// Bounded printf. Every "%I64" of the format is read as "%ll" first. Stores at
// most size - 1 characters and a NUL (nothing when size is 0) and returns the
// length of the whole formatted text, which can exceed what was stored.
// A null format empties dest (when size >= 1) and returns 0.
int32_t VFormat(char* dest, uint32_t size, const char* format, va_list arguments);
// As VFormat; a null dest or size 0 returns 0 and writes nothing.
uint32_t Format(char* dest, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// VFormat over a whole char array.
template <size_t N>
int32_t FormatFixed(char (&buffer)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));

template <size_t N>
int32_t FormatFixed(char (&buffer)[N], const char* format, ...)
{
    static_assert(N > 0 && N <= 0xFFFFFFFFu);
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = VFormat(buffer, static_cast<uint32_t>(N), format, arguments);
    va_end(arguments);
    return result;
}

// The upper-case hex digit of the low 4 bits of value.
char HexDigit(uint8_t value);
// 0-15 for '0'-'9', 'A'-'F', 'a'-'f'; 0 for every other character.
uint8_t HexDigitValue(char c);

// --- searching (all stop at the text's NUL) -----------------------------------

// Pass this as n to search a whole text.
constexpr uint32_t k_wholeText = 0x7FFFFFFFu;

// First / last occurrence of byte within the first n bytes, or null; null for
// a null text or a NUL byte.
const char* FindChar(const char* text, uint8_t byte, uint32_t n);
const char* FindLastChar(const char* text, uint8_t byte, uint32_t n);
char* FindChar(char* text, uint8_t byte, uint32_t n);
char* FindLastChar(char* text, uint8_t byte, uint32_t n);
// The same searches for callers that guarantee a non-null text and a non-NUL
// byte.
const char* FindCharInline(const char* text, uint8_t byte, uint32_t n);
const char* FindLastCharInline(const char* text, uint8_t byte, uint32_t n);

// First position where sub occurs wholly within the first min(strlen(text), n)
// characters, or null; null when either is null; an empty sub is found at the
// start.
const char* Find(const char* text, const char* sub, uint32_t n);
const char* FindNoCase(const char* text, const char* sub, uint32_t n);
char* Find(char* text, const char* sub, uint32_t n);
char* FindNoCase(char* text, const char* sub, uint32_t n);

// --- path strings ('/' and '\' both separate) ---------------------------------

// The text after the last separator; the whole path when there is none; an
// empty text for null.
const char* FindFileName(const char* path);
char* FindFileName(char* path);
// The text after the last '.' of the final component; the terminating NUL
// when the final component has none; an empty text for null.
const char* FindExtension(const char* path);
char* FindExtension(char* path);
// The last separator within the first n bytes, or null (also for null).
const char* FindLastSeparator(const char* path, uint32_t n);
char* FindLastSeparator(char* path, uint32_t n);

// Copy a path turning every '\' into '/' (Unix) or every '/' into '\'
// (Windows), at most size - 1 bytes, always terminated. A null source gives
// an empty dest; a null dest or a size below 1 does nothing. Return dest.
char* MakeUnixPath(const char* source, char* dest, int32_t size);
char* MakeWindowsPath(const char* source, char* dest, int32_t size);

// --- hashing and container functors -----------------------------------------

// FNV-1a (offset basis 0x811C9DC5, prime 16777619), case-sensitive; null and
// the empty text give 0x811C9DC5.
uint32_t Hash(const char* text);

// The text a key stands for: C strings, standard strings and SharedString
// (declared beside SharedString) all work as keys of the functors below.
inline const char* KeyText(const char* text) { return text; }
template <class Traits, class Alloc>
inline const char* KeyText(const std::basic_string<char, Traits, Alloc>& text)
{
    return text.c_str();
}

// Hash functor of the string-keyed hash maps: Hash of the key's text.
struct Hasher {
    using is_transparent = void;
    template <class Key>
    size_t operator()(const Key& key) const
    {
        return Hash(KeyText(key));
    }
};

// Equality functor of the string-keyed hash maps: both texts non-null and
// equal, case-sensitive.
struct EqualTo {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        return Equal(KeyText(a), KeyText(b));
    }
};

// Ordering functor of maps and sets keyed by texts: false for the same
// pointer, null before everything, else case-insensitive comparison < 0.
struct LessNoCase {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        return CompareNoCase(KeyText(a), KeyText(b)) < 0;
    }
    // Standard strings know their lengths (the common case of path maps,
    // whose keys share long beginnings).
    template <class Traits, class Alloc>
    bool operator()(const std::basic_string<char, Traits, Alloc>& a,
                    const std::basic_string<char, Traits, Alloc>& b) const
    {
        return CompareNoCaseKnownLength(a.c_str(), a.size(), b.c_str(), b.size()) < 0;
    }
};

} // namespace Tarvolin::String

namespace Tarvolin::File {

// Records a pointer to the repair-list path named by a patch command (the
// caller keeps the text alive). Nothing reads it back but GetRepairList.
void SetRepairList(const char* path);
const char* GetRepairList();

} // namespace Tarvolin::File
