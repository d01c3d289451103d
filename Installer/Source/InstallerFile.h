// The install engine's owning handle of one file on disk: a path in slash
// notation (non-empty exactly while the file is open) and the file IO unit
// it owns one reference of. Every call answers with a Result whose message
// is a localisation key followed by the reporting method.
//
// Offsets and sizes are unsigned 32-bit: files of 4 GiB or more are reported
// (GetFileSize gives WARNING and 0xFFFFFFFF), not handled.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Result.h"

namespace Tarvolin {
class IOUnit;
class ByteBuffer;
} // namespace Tarvolin

class InstallerFile {
public:
    // Open modes (bits of Tarvolin::File::OpenMode).
    static constexpr uint32_t k_openReadWriteMode = 0x1007; // read, write, no lock, must exist
    static constexpr uint32_t k_openReadOnlyMode = 0x1005;  // read, no lock, must exist
    static constexpr uint32_t k_createMode = 0x407;         // read, write, no lock, create+truncate

    InstallerFile() = default;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;
    // Closes an open file; the close result is dropped.
    virtual ~InstallerFile();

    // Opens an existing file (back slashes of path become slashes) for
    // reading and writing, else for reading only. Fails on an object that
    // is already open (which stays as it was); a failure leaves it closed.
    Result Open(const char* path);
    // Opens the resource fork of an existing file: Open of
    // "<path>/..namedfork/rsrc". Linux files have no resource fork, so this
    // fails with Open's message unless the file system serves that name.
    Result OpenRF(const char* path);
    // Creates the file, or truncates an existing one, open for reading and
    // writing. An object that is still open is closed first (a failing close
    // is returned and nothing is created).
    Result Create(const char* path);
    // Releases the unit and clears the path (also after a failing release).
    // Closing a closed file is SUCCESS. LineWriter flushes its buffer first.
    virtual Result Close();

    // Sets the file's length.
    Result Resize(uint32_t size);
    // The file's length; 4 GiB or more gives WARNING and 0xFFFFFFFF.
    Result GetFileSize(uint32_t* size);
    // Reads exactly size bytes at offset.
    Result Read(uint32_t offset, uint32_t size, void* buffer);
    // Writes size bytes at offset.
    Result Overwrite(uint32_t offset, uint32_t size, const void* buffer);

    // Finder metadata. typeAndCreator points to 8 bytes: the type code and
    // then the creator code, each a host-order 32-bit four-character code.
    // Linux files carry no Finder information: on an open file whose path
    // still exists both calls succeed without effect; a path that can no
    // longer be found gives the failure of the reference step.
    Result SetTypeAndCreator(const void* typeAndCreator);
    Result SetFinderFlags(uint16_t flags);

    // Reads a whole disk file into buffer. When the open or the size query
    // fails the buffer is left as it was; when the read fails it is emptied.
    // A file of 4 GiB or more is refused with an ERROR and not allocated.
    static Result Load(const char* path, Tarvolin::ByteBuffer* buffer);

    bool IsOpen() const { return !m_path.empty(); }
    // The path, or "<unknown>" when closed.
    const char* GetName() const { return m_path.empty() ? "<unknown>" : m_path.c_str(); }
    // The open file's unit (null when closed); the object keeps its reference.
    Tarvolin::IOUnit* GetIOUnit() const { return m_path.empty() ? nullptr : m_unit; }

protected:
    std::string m_path;
    Tarvolin::IOUnit* m_unit = nullptr;

private:
    Result OpenConverted(const std::string& path);
    Result CheckPathForFinderInfo(const char* method, uint32_t failureSeverity);
};
