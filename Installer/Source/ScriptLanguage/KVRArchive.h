// The installer's Result-returning wrappers of the archive library:
// KVRArchive owns one open archive, KVRFile one file opened inside the open
// archives, KVREnumerator one walk over an archive's entries. They turn the
// library's boolean answers and last-error codes into localised messages
// (a key in braces, the names involved in slash notation, the reporting
// method) and close what they hold when they are destroyed. No locks: one
// thread at a time per object.
//
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"
#include "System/Buffers.h"

namespace Tarvolin {
class IOUnit;
namespace Kivra {
class Enumerator;
}
} // namespace Tarvolin

// 16 bytes; all zero asks for no content check.
using MD5Digest = std::array<uint8_t, 16>;

class KVRArchive {
public:
    KVRArchive() = default;
    ~KVRArchive();
    KVRArchive(const KVRArchive&) = delete;
    KVRArchive& operator=(const KVRArchive&) = delete;

    // KFileOpenArchive with the three values. An archive already open gives
    // ERROR "{File%sAlreadyOpenedAs%s} ..." and keeps it; a refusal gives
    // ERROR "{Error%dOpening%s} {ContactTechSupport} (KVRArchive::Open)".
    Result Open(const char* path, uint32_t priority, uint32_t flags);
    // The same through a file unit made on the path (read, no write lock,
    // must exist) and KFileOpenArchiveFromIOUnit; the archive keeps its own
    // reference to the unit.
    Result OpenThroughIOUnit(const char* path, uint32_t priority, uint32_t flags);
    // KFileCloseArchive; the handle is 0 afterwards in every case. A closed
    // object closes with SUCCESS.
    Result Close();
    bool IsOpen() const { return m_handle != 0; }
    ArchiveHandle GetHandle() const { return m_handle; }

private:
    Result CheckNotOpen(const char* path) const;

    ArchiveHandle m_handle = 0;
};

class KVRFile {
public:
    KVRFile() = default;
    ~KVRFile();
    KVRFile(const KVRFile&) = delete;
    KVRFile& operator=(const KVRFile&) = delete;

    // KFileOpenFileEx(archive, name, md5, 0); archive 0 searches every open
    // archive. A unit still held is released first. Failure: ERROR
    // "{Error%dOpening%sInArchive%s} {ContactTechSupport}
    // (KVRFile::OpenFromArchive)"; the object stays closed.
    Result OpenFromArchive(const char* name, const MD5Digest& md5, ArchiveHandle archive);
    Result OpenFromArchive(const char* name, ArchiveHandle archive);
    Result OpenFromArchive(const char* name, const MD5Digest& md5);

    // Bytes the file occupies in the archive; 4 GiB or more is an ERROR.
    Result GetCompressedFileSize(uint32_t* size);
    // Where the file's stored bytes begin inside the archive; SUCCESS.
    Result GetArchiveOffset(uint64_t* offset);
    // The CRC-32 the archive records for the file.
    uint32_t GetCRC32();
    // The file name as the archive file unit reports it.
    std::string GetFileName();

    // Reads a whole member into buffer; on a failed read the buffer is
    // emptied, on a failed open or size query it is left as it was.
    static Result LoadFromArchive(const char* name, ArchiveHandle archive,
                                  Tarvolin::ByteBuffer* buffer);
    static Result Load(const char* name, Tarvolin::ByteBuffer* buffer);

    // Reads size bytes at offset; ERROR "{MediaError%dReading%sin%sonDisk%s}
    // {ContactTechSupport} (KVRFile::Read)" on failure.
    Result Read(uint32_t offset, uint32_t size, void* buffer);
    // The unit's size; 4 GiB or more is an ERROR. *size is written only on
    // success.
    Result GetFileSize(uint32_t* size);

    // Releases the unit; SUCCESS.
    Result Close();
    bool IsOpen() const { return m_unit != nullptr; }
    // The open member's unit (null when closed), read through directly.
    Tarvolin::IOUnit* GetIOUnit() const { return m_unit; }
    // The name of the archive given at the open; "<unknown>" for 0 or when
    // the library cannot name it.
    std::string GetArchiveName() const;

private:
    ArchiveHandle m_archive = 0;
    Tarvolin::IOUnit* m_unit = nullptr;
};

class KVREnumerator {
public:
    KVREnumerator() = default;
    ~KVREnumerator();
    KVREnumerator(const KVREnumerator&) = delete;
    KVREnumerator& operator=(const KVREnumerator&) = delete;

    // Starts a walk below prefix; flags go to the library unchanged.
    Result Open(ArchiveHandle archive, const char* prefix, uint32_t flags);
    // The next entry: a name, or an empty name at the end (SUCCESS). The
    // flag is set for the library's answer 4 (with the deletion-marker
    // enumeration flag: an entry that marks a deletion) and cleared for a
    // file (2). Any other answer (a folder, 3, included) is an ERROR.
    Result Enumerate(std::string* name, bool* isFolder);
    Result Enumerate(std::string* name);

private:
    Tarvolin::Kivra::Enumerator* m_enumerator = nullptr;
    ArchiveHandle m_archive = 0;
};
