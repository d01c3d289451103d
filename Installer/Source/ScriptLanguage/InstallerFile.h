// The install engine's owning handle of one file on disk: a path in slash
// notation (non-empty exactly while the file is open) and the file IO unit
// it owns one reference of. Every call answers with a Result whose message
// is a localisation key followed by the reporting method.
//
// Offsets and sizes are unsigned 32-bit: files of 4 GiB or more are reported
// (GetFileSize gives WARNING and 0xFFFFFFFF), not handled.
//
// Finder information and resource forks: Linux files have neither, so they
// live in extended attributes of the file in the user namespace (the names
// below). They belong to the file itself, so they travel with it when the
// conflict manager renames a working file into place. A file system that
// keeps no user attributes (ENOTSUP), or refuses a value for its size
// (E2BIG, ENOSPC, ERANGE: ext4 holds about one block of them), keeps none:
// the call answers MESSAGE "{FinderInfoOf%sNotKept}" or
// "{ResourceForkOf%sNotKept}" with the file's path, since the file's
// content is whole - except for a resource fork refused for its size (or
// larger than any attribute, k_maximumAttributeSize): that file's fork is
// lost, a WARNING the person installing is shown. Any other refusal (no
// write permission, say) is the failure of the call's table row.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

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

    // The extended attributes of the Linux form. Type and creator hold the
    // code's four characters in order ('O!kv' as the bytes O ! k v), the
    // flags two bytes, most significant first; the resource fork holds the
    // fork's bytes.
    static constexpr const char* k_typeAttribute = "user.tarvolin.type";
    static constexpr const char* k_creatorAttribute = "user.tarvolin.creator";
    static constexpr const char* k_finderFlagsAttribute = "user.tarvolin.finderflags";
    static constexpr const char* k_resourceForkAttribute = "user.tarvolin.rsrc";
    // The most a user attribute can hold on Linux (XATTR_SIZE_MAX): a fork
    // that grows past it is no longer held in memory and can never be kept.
    static constexpr uint32_t k_maximumAttributeSize = 65536;

    InstallerFile() = default;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;
    // Closes an open file; the close result is dropped.
    virtual ~InstallerFile();

    // Opens an existing file (back slashes of path become slashes) for
    // reading and writing, else for reading only. Fails on an object that
    // is already open (which stays as it was); a failure leaves it closed.
    Result Open(const char* path);
    // Opens the resource fork of an existing file (either notation). The
    // name of the open fork, which GetName answers and messages show, is
    // "<path>/..namedfork/rsrc" in slash notation. The fork's bytes are the
    // file's k_resourceForkAttribute (empty when it has none), read at the
    // open and held in memory; Close stores them back when they changed
    // (an empty fork removes the attribute). A path that is not an existing
    // regular file fails with Open's "{CouldntOpenFile%s}" message naming
    // the fork.
    Result OpenRF(const char* path);
    // Creates the file, or truncates an existing one, open for reading and
    // writing. An object that is still open is closed first (a failing close
    // is returned and nothing is created).
    Result Create(const char* path);
    // Releases the unit and clears the path (also after a failing release).
    // Closing a closed file is SUCCESS. LineWriter flushes its buffer first.
    // A resource fork that changed is stored first: MESSAGE when the file
    // system keeps no such attribute, WARNING when it keeps none of that
    // size, ERROR "{ErrorWriting%s}
    // {ContactTechSupport} (InstallerFile::Close)" for any other refusal.
    virtual Result Close();

    // Sets the file's length.
    Result Resize(uint32_t size);
    // The file's length; 4 GiB or more gives WARNING and 0xFFFFFFFF.
    Result GetFileSize(uint32_t* size);
    // Reads exactly size bytes at offset.
    Result Read(uint32_t offset, uint32_t size, void* buffer);
    // Writes size bytes at offset.
    Result Overwrite(uint32_t offset, uint32_t size, const void* buffer);

    // Finder metadata of the open file (of the file whose fork is open).
    // typeAndCreator points to 8 bytes: the type code and then the creator
    // code, each a host-order 32-bit four-character code (TypeAndCreator).
    // They are stored in the attributes above. A path that can no longer be
    // found gives the failure of the reference step (".../FSPathMakeRef");
    // a refused attribute the failure of the write step; a file system
    // that keeps none of them MESSAGE (see above).
    Result SetTypeAndCreator(const void* typeAndCreator);
    Result SetFinderFlags(uint16_t flags);

    // Reads a whole disk file into buffer. When the open or the size query
    // fails the buffer is left as it was; when the read fails it is emptied.
    // A file of 4 GiB or more is refused with an ERROR and not allocated.
    static Result Load(const char* path, Tarvolin::ByteBuffer* buffer);

    // After a failed open or create: when the file layer refused a
    // symbolic link on the way (an install folder's paths never go through
    // one), a sentence naming the link, for the end of the message; "" for
    // any other failure.
    static std::string RefusedLinkNote();

    bool IsOpen() const { return !m_path.empty(); }
    // The path, or "<unknown>" when closed.
    const char* GetName() const { return m_path.empty() ? "<unknown>" : m_path.c_str(); }
    // The open file's unit (null when closed); the object keeps its reference.
    Tarvolin::IOUnit* GetIOUnit() const { return m_path.empty() ? nullptr : m_unit; }

    // Whether the open object is a resource fork.
    bool IsResourceFork() const { return IsOpen() && !m_forkOwner.empty(); }

protected:
    std::string m_path;
    Tarvolin::IOUnit* m_unit = nullptr;

private:
    Result OpenConverted(const std::string& path);
    // The file the Finder information belongs to: the open file, or the
    // file whose fork is open.
    const std::string& GetFinderInfoPath() const { return m_forkOwner.empty() ? m_path : m_forkOwner; }
    Result CheckPathForFinderInfo(const char* method, uint32_t failureSeverity);
    // Stores a changed resource fork in its attribute.
    Result StoreResourceFork();

    // The data file of an open resource fork (slash notation); empty
    // otherwise.
    std::string m_forkOwner;
};
