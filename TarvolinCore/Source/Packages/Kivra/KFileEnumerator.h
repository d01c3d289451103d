// Archive enumerators: list the files (on request also the folders and the
// deletion markers) of an open archive below a folder prefix, one name per
// call, relative to the prefix with '\' as separator. An archive read
// through an IO unit is listed from its name set (built from its
// listfile); a folder-backed archive from its folder on disk.
//
// Names come back as the archive stores them. They are names inside the
// archive, not safe disk paths: a caller that makes a disk path from one
// must refuse absolute names and names with ".." components
// (Tarvolin::Kivra::IsSafeRelativeName) before it joins it onto a folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Packages/Kivra/KFile.h"
#include "System/Memory.h"

// Enumeration flags.
constexpr uint32_t KFILE_ENUM_RECURSIVE = 0x1;       // also names in subfolders
constexpr uint32_t KFILE_ENUM_FILES = 0x2;
constexpr uint32_t KFILE_ENUM_FOLDERS = 0x4;
constexpr uint32_t KFILE_ENUM_DELETE_MARKERS = 0x8;  // archives only; also lets files through

// Results of KFileReadArchiveEnumerator.
constexpr uint32_t KFILE_ENUM_END = 0;
constexpr uint32_t KFILE_ENUM_END_INCOMPLETE = 1;    // end; the listfile misses files
constexpr uint32_t KFILE_ENUM_FILE = 2;
constexpr uint32_t KFILE_ENUM_FOLDER = 3;
constexpr uint32_t KFILE_ENUM_DELETE_MARKER = 4;
constexpr uint32_t KFILE_ENUM_BUFFER_TOO_SMALL = 6;  // the enumeration is over

namespace Tarvolin::Kivra {

struct KArchive;

// Base of the two enumerators: KVREnumerator (over an archive's name set)
// and OnDiskEnumerator (over a folder-backed archive's folder). It holds
// one use of the archive record for its whole life, so the record outlives
// a closed handle until the enumerator is destroyed.
class Enumerator {
public:
    virtual ~Enumerator();
    // Prepares the enumeration; false when it cannot run.
    virtual bool Start() = 0;
    // The next name (one of the KFILE_ENUM_* results).
    virtual uint32_t Next(char* buffer, uint32_t size) = 0;

    static void* operator new(size_t size);
    static void operator delete(void* memory);

protected:
    // path: the folder to enumerate ('/' or '\' separators).
    Enumerator(ArchiveHandle archive, const char* path, uint32_t flags);

    KArchive* m_archive;       // null for an unknown handle
    uint32_t m_flags;
    StdString m_prefix;        // '\' separators, trailing '\' when not empty
};

} // namespace Tarvolin::Kivra

// Opens an enumerator over folder (null or "" for the whole archive; '/'
// or '\' separators) of the archive. *enumerator is null first. False for
// an unknown handle, for flags without KFILE_ENUM_FILES and
// KFILE_ENUM_FOLDERS (last error KFILE_ERROR_INVALID_PARAMETER), and for a
// folder-backed archive whose folder is missing or cannot be listed.
bool KFileOpenArchiveEnumerator(ArchiveHandle archive, const char* folder, uint32_t flags,
                                Tarvolin::Kivra::Enumerator** enumerator);
// The next name into buffer (size bytes, NUL-terminated); one of the
// results above. Once it has returned 0, 1 or 6 it keeps returning the end.
uint32_t KFileReadArchiveEnumerator(Tarvolin::Kivra::Enumerator* enumerator, char* buffer, uint32_t size);
// Destroys the enumerator (null accepted); always true.
bool KFileCloseArchiveEnumerator(Tarvolin::Kivra::Enumerator* enumerator);
