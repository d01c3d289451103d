// LineReader over arbitrary bytes: key-value splitting as the table reader
// does it, and line splitting alone. Every read stays inside the text, each
// key-value step moves on, and each line plus the line end passed is exactly
// the bytes consumed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/ScriptLanguage/LineReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFu)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    {
        LineReader reader;
        reader.SetBuffer(data, length);
        while (!reader.IsAtEnd()) {
            const uint32_t before = reader.GetCursor();
            const std::string key = reader.ReadToken();
            const std::string value = reader.ReadLine();
            if (reader.GetCursor() <= before || reader.GetCursor() > length)
                std::abort();
            if (key.find_first_of(std::string(" \t\r\n\v\f\0", 7)) != std::string::npos)
                std::abort();
            if (value.find_first_of("\r\n") != std::string::npos)
                std::abort();
        }
    }
    {
        LineReader reader;
        reader.SetBuffer(data, length);
        while (!reader.IsAtEnd()) {
            const uint32_t before = reader.GetCursor();
            const std::string line = reader.ReadLine();
            const uint32_t after = reader.GetCursor();
            if (after <= before || after > length)
                std::abort();
            const std::string consumed(reinterpret_cast<const char*>(data) + before, after - before);
            const std::string ending = consumed.substr(std::min(line.size(), consumed.size()));
            if (consumed.compare(0, line.size(), line) != 0)
                std::abort();
            const bool atEnd = after == length;
            if (!(ending == "\r\n" || ending == "\r" || ending == "\n" || (ending.empty() && atEnd)))
                std::abort();
            // A lone CR ends a line only when no LF follows it.
            if (ending == "\r" && after < length && data[after] == '\n')
                std::abort();
        }
    }
    return 0;
}
