#pragma once

// The text format of the preference files. A file is a sequence of records of
// two lines each:
//   1. a header: one type character ('#' integer, '$' string, '@' binary)
//      directly followed by the full cache key, then '\n';
//   2. a value: "%d\n" for an integer, the escaped bytes and '\n' otherwise.
//
// Escaping keeps every value on one line. A byte is plain when it lies in
// 0x20..0x7F and is not '%'. Outside a run, '%' is written "%%", another
// special byte opens a run ('%' and its two upper-case hexadecimal digits),
// a plain byte stands for itself. Inside a run, special bytes are written as
// two digits, and so is a plain byte followed by a special one; any other
// plain byte closes the run with '%' and is then written as it is. An open
// run is closed with '%' after the last byte.

#include <cstddef>
#include <cstdint>

#include "System/Memory.h"

namespace Tarvolin::TReg {

// Appends the escaped form of the bytes (without the line end) to out.
void WriteEscaped(StdString& out, const std::uint8_t* data, std::size_t size);

// Reads one escaped value line from text (length characters) up to '\n' or
// the end, appending the bytes to out. Inside a run, a character that is
// not a hexadecimal digit counts as 0. Returns the characters consumed,
// the '\n' included.
std::size_t ReadEscaped(const char* text, std::size_t length, StdString& out);

// Appends one record to out. type is '#', '$' or '@'; an integer record
// writes value as a signed decimal, the others escape the bytes.
void WriteRecord(StdString& out, char type, const char* key, std::uint32_t value,
                 const std::uint8_t* bytes, std::size_t size);

// Receives the records of a file as the parser meets them.
class RecordVisitor {
public:
    virtual ~RecordVisitor() = default;
    // A header. Answers true when the value line is to be read and handed to
    // Value, false to skip it. Not called with the value types for a header
    // of an unknown type (which has no value line): such a header reaches
    // Header with its type and the answer is ignored.
    virtual bool Header(char type, const char* key, std::size_t keyLength) = 0;
    // The value of the record whose header was accepted last. For '#', ok
    // tells whether a number was found (integer holds it); for '$' and '@'
    // bytes holds the data, and ok is false when the file ends right after
    // the header, with no value line at all.
    virtual void Value(char type, bool ok, std::uint32_t integer, const StdString& bytes) = 0;
};

// Parses a whole preference file.
void ParsePreferences(const char* data, std::size_t size, RecordVisitor& visitor);

} // namespace Tarvolin::TReg
