// Splits a text held in memory into tokens and lines.
//
// White space is the C library's space class over ASCII (blank, tab, LF, VT,
// FF, CR); bytes from 0x80 up never are. A line ends at CR LF, a lone CR or a
// lone LF (so LF CR ends two lines, the second empty). Reading a token and
// then a line splits a key-value line: the token is the key and the line the
// value. The reader never fails: reading at the end gives empty strings.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

class LineReader {
public:
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Attaches the text (not owned, not NUL-terminated; the caller keeps it
    // alive) and puts the cursor at its start; SUCCESS. A reader takes one
    // text in its life: attaching a second one is an assertion failure.
    Result SetBuffer(const void* text, uint32_t size);

    // The cursor has reached the end of the text.
    bool IsAtEnd() const { return m_cursor >= m_size; }

    // The bytes from the cursor up to the first NUL or white space (possibly
    // none); the cursor then moves past them and past every following blank,
    // tab or NUL. Line ends are not skipped.
    std::string ReadToken();

    // The bytes from the cursor up to the first CR or LF or the end (NUL
    // bytes included); the cursor then moves past one line end.
    std::string ReadLine();

    uint32_t GetCursor() const { return m_cursor; }
    uint32_t GetSize() const { return m_size; }

private:
    const uint8_t* m_buffer = nullptr;
    uint32_t m_size = 0;
    uint32_t m_cursor = 0;
};
