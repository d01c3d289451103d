// Writes text files line by line through a 4096-byte buffer, each line
// ending in CR LF. Files are created with InstallerFile::Create (writing
// starts at 0) or opened with Open (writing appends at the file's size).
//
// The file is touched at most once per 4096 buffered bytes, plus once on
// close. What the writer reports:
//   - A write or flush that fails returns the error; the buffered bytes are
//     dropped and the write position still advances, so later lines land
//     after the gap. Close returns that error again, so a writer that lost
//     data never ends with SUCCESS.
//   - Bytes written while no file is open stay buffered until a file is
//     opened; Close (or destruction) of a writer that still holds such bytes
//     drops them and reports ERROR.
//   - The write position is 32 bits wide: a flush that would take the file
//     to 4 GiB or beyond writes nothing and gives ERROR (never wraps to 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/Result.h"

class LineWriter : public InstallerFile {
public:
    static constexpr size_t k_bufferSize = 4096;

    LineWriter();
    // Close, result dropped.
    ~LineWriter() override;

    // Opens an existing file (InstallerFile::Open); a result worse than
    // WARNING is returned at once. Otherwise the write position becomes the
    // file's size (GetFileSize's result merged in), so writing appends; when
    // the size cannot be read the file is closed again and the error
    // returned, rather than writing over the file from its start.
    Result Open(const char* path);

    // Appends the bytes to the buffer; when it then holds 4096 bytes or
    // more, flushes and returns the flush's result; else SUCCESS.
    Result Write(const char* text);
    Result Write(const std::string& text);
    Result Write(const void* bytes, size_t length);
    // Write of the text followed by CR LF.
    Result WriteLine(const char* text);
    Result WriteLine(const std::string& text);

    // With an open file and a non-empty buffer: writes the whole buffer at
    // the write position, advances the position and empties the buffer
    // (whatever the write's result) and returns that result. Otherwise
    // SUCCESS (a closed writer keeps its buffer).
    Result Flush();

    // Flush, then InstallerFile::Close; the worst of those two and of any
    // earlier failed flush since the file was opened. The write position
    // returns to 0.
    Result Close() override;

    uint32_t GetWritePosition() const { return m_writePosition; }
    size_t GetBufferedSize() const { return m_buffer.size(); }

private:
    uint32_t m_writePosition = 0;
    std::vector<uint8_t> m_buffer;
    // The worst failed flush since the file was opened or created.
    Result m_lostData;
};
