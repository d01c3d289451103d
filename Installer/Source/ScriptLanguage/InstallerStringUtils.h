// Free string helpers of the installer. Paths inside install scripts,
// archives and the engine use back slashes; the file system takes slashes.
// Bytes are compared as unsigned 8-bit values; nothing here knows about
// multi-byte characters except XMLEscape, which keeps its output valid
// UTF-8. None of these functions fails.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// The text with every byte a replaced by b.
std::string ReplaceChar(std::string text, char a, char b);
std::string BackslashesToSlashes(std::string text);
std::string SlashesToBackslashes(std::string text);
// Without all trailing bytes c (an all-c text becomes empty).
std::string StripTrailingChar(std::string text, char c);
// Without all trailing back slashes and slashes, in any mix.
std::string StripTrailingSlashes(std::string text);
// Unchanged when its last byte is c, else with c appended ("" gives c).
std::string EnsureTrailingChar(std::string text, char c);
// A folder with exactly one separator at its end, a back slash: its
// trailing slashes and back slashes, in any mix, become one ("/x/dest//"
// gives "/x/dest\", the root "/" gives "\"); "" stays "".
std::string WithOneTrailingBackslash(std::string folder);
// Upper case in the C locale: only a to z change.
std::string ToUpper(std::string text);

// Escapes a text for XML character data and attribute values in double
// quotes: '"' '&' '<' '>' become "&quot;", "&amp;", "&lt;", "&gt;";
// apostrophes stay. So that the reader gives back exactly what was written,
// tab, line feed and carriage return become "&#9;", "&#10;", "&#13;" (the
// reader would otherwise turn them into blanks in attribute values and a CR
// into LF). Bytes XML cannot hold at all (the other control bytes below
// 0x20) and bytes that do not form valid UTF-8 of an XML character (over-long
// forms, surrogates, U+FFFE, U+FFFF, beyond U+10FFFF) are each replaced by
// U+FFFD, so the output is always well-formed UTF-8 XML text.
std::string XMLEscape(std::string text);

// Escapes path text for "file://" URLs: bytes outside 0x21-0x7F and each of
// % < > { } " become '%' and two lower-case hex digits; 0x7F stays.
std::string URLEscape(std::string text);

// A text from outside (a list, the disk, a script) as a message shows it:
// control bytes and DEL as "\xNN", and a long text shortened to its first
// 200 bytes (never inside a UTF-8 sequence) and "...", so the message keeps
// what follows it.
std::string ShowText(std::string_view text);

// Two lower-case hex digits per byte, high nibble first.
std::string HexEncode(std::string text);

// Field n (from 0) of text split at separator; empty when the text has fewer
// fields (also for an empty field and for a null text).
std::string GetField(const char* text, char separator, uint32_t n);

// The volume prefix of a path (after BackslashesToSlashes): "/Volumes/name/"
// for a path on a mounted volume, "/" for other absolute paths, "<unknown>"
// for a relative one.
std::string GetVolumeOfPath(std::string path);

// Replaces the {Key}s of format through InstallerLocalization, then formats
// the arguments into it (at most 1023 bytes). Same rules as FormatLocalized
// (Result.h): the replaced text serves as the printf format when each of
// its conversions takes one of the arguments that format supplies, of the
// kind format gives it (a translation may use fewer of them, in order or by
// position, as "%2$s"); a conversion that format does not supply, or %n,
// makes it returned unformatted. "%%" is a literal percent.
std::string LocalizedFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string LocalizedFormatV(const char* format, va_list arguments)
    __attribute__((format(printf, 1, 0)));

// The byte count as localised text: "--" for 0 when dashesForZero is set;
// "{%.1fMB}" of the count in MiB up to 0x3FFFFFFF bytes, else "{%.1fGB}" of
// the count in GiB, through LocalizedFormat.
std::string FormatByteSize(uint64_t bytes, bool dashesForZero);

// 32-bit pseudo-random numbers for working names: a linear congruential
// generator over a 32-bit state that starts at 0 and is never seeded; each
// call steps it twice and returns the upper halves of the two new states.
// No lock: calls from several threads may repeat a value.
uint32_t RandomNumber();

// --- format conversion signatures -------------------------------------------

// The argument kinds a printf format consumes, one character per argument in
// order: 'i' int (also '*' widths and %c), 'l' long, 'q' long long, 'z'
// size_t, 't' ptrdiff_t, 'j' intmax_t, 'd' double, 'D' long double, 's'
// char string, 'S' wide string, 'C' wide char, 'p' pointer. "%%" takes none.
// Positional formats ("%2$s %1$d") give the kinds by position, so a text
// that reorders the arguments has the signature of the plain format.
// Returns false for a format that cannot be used safely with a checked
// argument list: %n, %m, an unknown conversion, a format ending inside a
// conversion, positional and plain conversions mixed, a position used with
// two kinds, a gap in the positions or a position above 64. "%I64" counts
// as "%ll".
bool GetFormatSignature(const char* format, std::string* signature);

// Whether a text can serve as the format of a caller whose own format has
// the signature: every conversion of the text takes one of those arguments
// (by order or by position), of the kind the signature gives it. A text
// that uses fewer of them fits; one with a gap in its positions fits too.
bool IsFormatUsableWith(const char* format, const std::string& signature);
