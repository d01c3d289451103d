/*
 * Wraps the archive library's handles in objects that release them on destruction and turn failed
 * library calls into a Result with a localised message. An archive is opened first; its handle is
 * then passed to a file or an enumerator, which remember it to name the archive in messages and do
 * not close it. A file must be opened before its size or bytes can be read. LoadFromArchive runs
 * that whole sequence, open, size, read, into a buffer. Handle 0 means "not open" inside
 * KVRArchive but "no particular archive" when a file is opened.
 */
#include "Installer/Source/ScriptLanguage/KVRArchive.h"

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/ErrorState.h"

#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "Packages/Kivra/KFileRead.h"

namespace {

// Size of the name buffers handed to the library.
constexpr uint32_t k_nameBufferSize = 1024;
// Open mode of archives opened through a file unit: read, no write lock,
// must exist.
constexpr uint32_t k_archiveUnitOpenMode = 0x1005;

// The archive named in messages: the library's name for it (the path it was
// opened with) in slash notation, "<any>" for 0, "<unknown>" when the
// library cannot name it.
std::string ArchiveDisplayName(ArchiveHandle archive)
{
    // Tested before the library is asked, because 0 is a legal argument when a file is opened
    // without naming an archive.
    if (archive == 0)
        return "<any>";
    char name[k_nameBufferSize];
    if (!KFileGetArchiveName(archive, name, sizeof name))
        return "<unknown>";
    return BackslashesToSlashes(name);
}

} // namespace

// --- KVRArchive --------------------------------------------------------------

KVRArchive::~KVRArchive() { Close(); }

// Both open methods call this first, so a live m_handle is never overwritten and its archive left
// open with nobody to close it. A null path becomes "" because a std::string must not be built
// from a null pointer.
Result KVRArchive::CheckNotOpen(const char* path) const
{
    if (m_handle == 0)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KVRArchive::Open)",
                                  BackslashesToSlashes(path ? path : "").c_str(),
                                  ArchiveDisplayName(m_handle).c_str()));
}

Result KVRArchive::Open(const char* path, uint32_t priority, uint32_t flags)
{
    Result result = CheckNotOpen(path);
    if (!result.IsOK())
        return result;
    // The handle goes into a local and reaches m_handle only on success, so after a failed open
    // the object still counts as closed and can be opened again.
    ArchiveHandle handle = 0;
    if (!KFileOpenArchive(path, static_cast<int32_t>(priority), flags, &handle)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVRArchive::Open)",
                                      static_cast<int>(KFileGetLastError()),
                                      BackslashesToSlashes(path ? path : "").c_str()));
    }
    m_handle = handle;
    return Result();
}

Result KVRArchive::OpenThroughIOUnit(const char* path, uint32_t priority, uint32_t flags)
{
    Result result = CheckNotOpen(path);
    if (!result.IsOK())
        return result;
    // The slash form serves the file system and the messages; the library still receives the path
    // as the caller wrote it.
    const std::string slashPath = BackslashesToSlashes(path ? path : "");
    Tarvolin::IOUnit* unit = Tarvolin::IOFileUnit::CreateStandalone(slashPath.c_str(),
                                                                    k_archiveUnitOpenMode);
    ArchiveHandle handle = 0;
    // When the unit could not be created, the && skips the library call, and the null unit takes
    // the same error path as a refused archive.
    const bool opened =
        unit && KFileOpenArchiveFromIOUnit(unit, path, static_cast<int32_t>(priority), flags, &handle);
    // The archive holds its own reference to the unit.
    if (unit)
        Tarvolin::IOUnit::Release(unit);
    if (!opened) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVRArchive::Open)",
                                      static_cast<int>(KFileGetLastError()), slashPath.c_str()));
    }
    m_handle = handle;
    return Result();
}

// Closing an archive that is not open succeeds, so the destructor may run after an explicit Close.
// The destructor drops the Result; a caller that wants to know about a failed close has to call
// this itself.
Result KVRArchive::Close()
{
    if (m_handle == 0)
        return Result();
    const ArchiveHandle handle = m_handle;
    // Fetched while the handle is still valid: after KFileCloseArchive the library can no longer
    // be asked for the name that the error message needs.
    const std::string displayName = ArchiveDisplayName(handle);
    // Forgotten in every case: the caller never closes twice.
    m_handle = 0;
    if (!KFileCloseArchive(handle)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dClosing%s} {ContactTechSupport} "
                                      "(KVRArchive::Close/KFileCloseArchive)",
                                      static_cast<int>(KFileGetLastError()), displayName.c_str()));
    }
    return Result();
}

// --- KVRFile -----------------------------------------------------------------

KVRFile::~KVRFile() { Close(); }

// Gives back the unit's reference and forgets the archive handle without closing it, since the
// file does not own it. Repeated calls do nothing more.
Result KVRFile::Close()
{
    if (m_unit)
        Tarvolin::IOUnit::Release(m_unit);
    m_unit = nullptr;
    m_archive = 0;
    return Result();
}

// Returns the library's own spelling, without turning back slashes into slashes. A file opened
// with archive 0 yields "<unknown>" here, even though its unit is open.
std::string KVRFile::GetArchiveName() const
{
    if (m_archive == 0)
        return "<unknown>";
    char name[k_nameBufferSize];
    if (!KFileGetArchiveName(m_archive, name, sizeof name))
        return "<unknown>";
    return name;
}

// The previous unit is released before the new open is tried, so a failure leaves the file closed,
// not on its old content. The other two overloads end up here.
Result KVRFile::OpenFromArchive(const char* name, const MD5Digest& md5, ArchiveHandle archive)
{
    // One unit at a time: a unit still held is released, not lost.
    Close();
    Tarvolin::IOUnit* unit = nullptr;
    // Success needs both a non-zero answer and a unit, because the methods below take a non-null
    // m_unit as the sign of an open file.
    if (KFileOpenFileEx(archive, name, md5.data(), 0, &unit) == 0 || unit == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} "
                                      "(KVRFile::OpenFromArchive)",
                                      static_cast<int>(KFileGetLastError()),
                                      BackslashesToSlashes(name ? name : "").c_str(),
                                      ArchiveDisplayName(archive).c_str()));
    }
    m_unit = unit;
    m_archive = archive;
    return Result();
}

Result KVRFile::OpenFromArchive(const char* name, ArchiveHandle archive)
{
    return OpenFromArchive(name, MD5Digest{}, archive);
}

Result KVRFile::OpenFromArchive(const char* name, const MD5Digest& md5)
{
    return OpenFromArchive(name, md5, 0);
}

std::string KVRFile::GetFileName()
{
    if (m_unit == nullptr)
        return "<unknown>";
    // The cast is unchecked; it holds because m_unit comes from KFileOpenFileEx.
    const char* name = static_cast<Tarvolin::IOKivraUnit*>(m_unit)->GetFileName();
    return name ? name : "";
}

// Without an open unit the && goes straight to the error. For a file opened with archive 0 the
// message shows "<unknown>" as the archive and, since that counts as a relative path, as the
// volume too.
Result KVRFile::Read(uint32_t offset, uint32_t size, void* buffer)
{
    if (m_unit && m_unit->Read(static_cast<uint8_t*>(buffer), static_cast<int64_t>(offset), size,
                               nullptr))
        return Result();
    const std::string archiveName = GetArchiveName();
    return Result(Result::ERROR,
                  FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} "
                                  "(KVRFile::Read)",
                                  static_cast<int>(Tarvolin::ErrorState::GetCode()),
                                  BackslashesToSlashes(GetFileName()).c_str(),
                                  BackslashesToSlashes(archiveName).c_str(),
                                  GetVolumeOfPath(archiveName).c_str()));
}

Result KVRFile::GetFileSize(uint32_t* size)
{
    uint64_t size64 = 0;
    if (m_unit == nullptr || !m_unit->GetSize(&size64)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dGettingSizeOf%s} (KVRFile::GetFileSize)",
                                      static_cast<int>(KFileGetLastError()),
                                      BackslashesToSlashes(GetFileName()).c_str()));
    }
    // The result is 32 bits wide: 0xFFFFFFFF still passes, while 0x100000001 would be cut to 1
    // without this test. On either error *size is not written.
    if (size64 >= 0x100000000ull) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsOver4GB} (KVRFile::GetFileSize)",
                                      BackslashesToSlashes(GetFileName()).c_str()));
    }
    *size = static_cast<uint32_t>(size64);
    return Result();
}

Result KVRFile::GetCompressedFileSize(uint32_t* size)
{
    uint64_t size64 = 0;
    if (m_unit == nullptr ||
        !static_cast<Tarvolin::IOKivraUnit*>(m_unit)->GetFileCompressedSize(&size64)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dGettingSizeOf%s} (KVRFile::GetCompressedFileSize)",
                                      static_cast<int>(KFileGetLastError()),
                                      BackslashesToSlashes(GetFileName()).c_str()));
    }
    // Same limit as in GetFileSize, applied to the packed size.
    if (size64 >= 0x100000000ull) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsOver4GB} (KVRFile::GetCompressedFileSize)",
                                      BackslashesToSlashes(GetFileName()).c_str()));
    }
    *size = static_cast<uint32_t>(size64);
    return Result();
}

// With no open unit the offset is 0 and the Result is still OK.
Result KVRFile::GetArchiveOffset(uint64_t* offset)
{
    *offset = m_unit ? static_cast<Tarvolin::IOKivraUnit*>(m_unit)->GetFileArchiveOffset() : 0;
    return Result();
}

uint32_t KVRFile::GetCRC32()
{
    return m_unit ? static_cast<Tarvolin::IOKivraUnit*>(m_unit)->GetFileCRC() : 0;
}

// The local file releases its unit on every return. If opening or sizing fails, the buffer keeps
// its old content; if the read fails, it is emptied so that no partly filled data is left. An
// empty file gives an empty buffer without any read.
Result KVRFile::LoadFromArchive(const char* name, ArchiveHandle archive, Tarvolin::ByteBuffer* buffer)
{
    KVRFile file;
    Result result = file.OpenFromArchive(name, MD5Digest{}, archive);
    uint32_t size = 0;
    if (result.IsOK())
        result.Merge(file.GetFileSize(&size));
    if (result.IsOK()) {
        buffer->Resize(size);
        if (size > 0)
            result.Merge(file.Read(0, size, buffer->data));
        if (!result.IsOK())
            buffer->Resize(0);
    }
    return result;
}

Result KVRFile::Load(const char* name, Tarvolin::ByteBuffer* buffer)
{
    return LoadFromArchive(name, 0, buffer);
}

// --- KVREnumerator -----------------------------------------------------------

KVREnumerator::~KVREnumerator()
{
    if (m_enumerator)
        KFileCloseArchiveEnumerator(m_enumerator);
}

// An enumerator already held is refused, not replaced, so it cannot be lost before the destructor
// closes it.
Result KVREnumerator::Open(ArchiveHandle archive, const char* prefix, uint32_t flags)
{
    if (m_enumerator) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                      "(KVREnumerator::Open)",
                                      ArchiveDisplayName(archive).c_str(),
                                      ArchiveDisplayName(m_archive).c_str()));
    }
    Tarvolin::Kivra::Enumerator* enumerator = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, prefix, flags, &enumerator) || enumerator == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorReading%s} {ContactTechSupport} (KVREnumerator::Open)",
                                      ArchiveDisplayName(archive).c_str()));
    }
    m_enumerator = enumerator;
    m_archive = archive;
    return Result();
}

// Delivers one entry per call. Answers 2 and 4 are entries, 4 being a folder; answer 0 is OK with
// an empty name and leaves *isFolder untouched, so callers should look at the name first. Other
// answers become an error carrying the number.
Result KVREnumerator::Enumerate(std::string* name, bool* isFolder)
{
    char buffer[k_nameBufferSize];
    // Keeps the buffer a terminated string even if the library writes nothing into it.
    buffer[0] = '\0';
    // With no enumerator open, 6 matches none of the cases below and so lands in the error branch.
    const uint32_t answer =
        m_enumerator ? KFileReadArchiveEnumerator(m_enumerator, buffer, sizeof buffer) : 6;
    switch (answer) {
    case 0:
        name->clear();
        return Result();
    case 2:
    case 4:
        *name = buffer;
        if (isFolder)
            *isFolder = answer == 4;
        return Result();
    default:
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                      "(KVREnumerator::Enumerate)",
                                      static_cast<int>(answer),
                                      ArchiveDisplayName(m_archive).c_str()));
    }
}

Result KVREnumerator::Enumerate(std::string* name) { return Enumerate(name, nullptr); }
