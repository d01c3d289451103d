// Opening, reading, loading and closing archive files.
#include "Packages/Kivra/KFileRead.h"

#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/ErrorState.h"
#include "System/File/Streaming.h"
#include "System/Log.h"
#include "System/Memory.h"
#include "System/String.h"

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

namespace {

// Open modes of a file found on disk: read, no lock, must exist; with
// KFILE_LOOKUP_DISK_READ_WRITE also write.
constexpr File::OpenMode k_diskReadMode = File::kOpenRead | File::kOpenNoLock | File::kOpenMustExist;
constexpr File::OpenMode k_diskReadWriteMode = k_diskReadMode | File::kOpenWrite;

const uint8_t k_noDigest[16] = {};

// KFileLoadFile reads members up to this size into one buffer of their size;
// larger ones into a buffer that grows with what was read.
constexpr uint64_t k_loadGrowthStart = 16u << 20;

// Names of read-error texts are cut to this size.
constexpr uint32_t k_errorNameSize = 1024;

} // namespace

uint32_t KFileOpenFileEx(ArchiveHandle archive, const char* name, const uint8_t digest[16], uint32_t flags,
                         IOUnit** file)
{
    if (file != nullptr)
        *file = nullptr;
    KArchive* record = nullptr;
    uint32_t blockIndex = 0;
    char diskPath[k_archivePathSize];
    diskPath[0] = '\0';
    const uint32_t found = FindFile(archive, name, digest != nullptr ? digest : k_noDigest, flags, nullptr,
                                    &record, &blockIndex, nullptr, diskPath);
    Log::Write(Log::kChannelProfiling, "Logs/Profiling_File_SFileOpenFileEx.log", "%s\n", name != nullptr ? name : "");

    uint32_t error = 0;
    uint32_t result = 0;
    IOUnit* unit = nullptr;
    switch (found) {
    case k_lookupNotFound:
    case k_lookupDeleted:
        error = KFILE_ERROR_FILE_NOT_FOUND;
        break;
    case k_lookupDamaged:
        // An archive searched could not load its tables: whether it holds
        // the file is unknown.
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileOpenFileEx", name);
        error = KFILE_ERROR_FILE_INVALID;
        break;
    case k_lookupInFolder:
    case k_lookupOnDisk: {
        IOUnitContainer container =
            IOUnitContainer::Create(IOFileUnit::ContainerSize(), IODiskFileUnit::ContainerSize());
        const File::OpenMode mode = (flags & KFILE_LOOKUP_DISK_READ_WRITE) != 0 ? k_diskReadWriteMode : k_diskReadMode;
        unit = IOFileUnit::Create(&container, diskPath, mode);
        unit = IODiskFileUnit::Create(&container, found == k_lookupInFolder ? record : nullptr, name, diskPath, unit);
        if (unit == nullptr) {
            IOUnitContainer::Discard(&container);
            error = KFILE_ERROR_OPERATION_FAILED;
        } else {
            result = 2;
        }
        break;
    }
    case k_lookupInArchive:
        error = OpenArchiveMember(record, name, blockIndex, &unit);
        if (error == 0)
            result = 1;
        break;
    default:
        error = KFILE_ERROR_OPERATION_FAILED;
        break;
    }
    if (record != nullptr && !ReleaseArchiveUse(record) && error == 0)
        error = KFILE_ERROR_OPERATION_FAILED;
    if (error != 0) {
        SetLastArchiveError(error);
        if (unit != nullptr)
            IOUnit::Release(unit);
        return 0;
    }
    if (file != nullptr)
        *file = unit;
    else
        IOUnit::Release(unit);
    return result;
}

uint32_t KFileOpenFile(ArchiveHandle archive, const char* name, uint32_t flags, IOUnit** file)
{
    return KFileOpenFileEx(archive, name, k_noDigest, flags, file);
}

bool KFileReadFile(IOUnit* file, uint8_t* buffer, uint32_t size, uint32_t* read)
{
    if (read != nullptr)
        *read = 0;
    IOKivraUnitInternal* unit = dynamic_cast<IOKivraUnitInternal*>(AsKivraUnit(file));
    if (unit == nullptr) {
        ReportArchiveError(KFILE_ERROR_INVALID_HANDLE, "KFileReadFile");
        return false;
    }
    // Nothing to read: a success that moves nothing and leaves the last
    // error alone, whatever the chain beneath would answer (a file unit at
    // its end refuses a read of 0 bytes, which would make an empty plain
    // member unreadable).
    if (size == 0)
        return true;
    const uint32_t position = unit->GetPosition();
    uint32_t count = 0;
    bool ok = file->Read(buffer, int64_t(position), size, &count);
    if (!ok) {
        count = 0;
        ok = file->Read(buffer, int64_t(position), size, &count);
    }
    if (count > size)
        count = size;
    unit->SetPosition(position + count);
    if (read != nullptr)
        *read = count;
    if (count != size)
        SetLastArchiveError(KFILE_ERROR_HANDLE_EOF);
    if (!ok) {
        char path[k_errorNameSize];
        String::Copy(path, unit->GetFilePath(), sizeof path);
        GetStreamedFilePartName(path, sizeof path);
        char text[2 * k_errorNameSize + 32];
        if (KArchive* archive = unit->GetArchive()) {
            char archiveName[k_errorNameSize];
            String::Copy(archiveName, archive->name, sizeof archiveName);
            GetStreamedFilePartName(archiveName, sizeof archiveName);
            String::Format(text, sizeof text, "KFileReadFile - %s - %s", path, archiveName);
        } else {
            String::Format(text, sizeof text, "KFileReadFile - %s", path);
        }
        ErrorState::AddText(0, text, ErrorState::k_categoryArchive);
    }
    return ok;
}

bool KFileLoadFile(ArchiveHandle archive, const char* name, uint8_t** data, uint32_t* size, uint32_t extra,
                   uint32_t flags)
{
    if (data != nullptr)
        *data = nullptr;
    if (size != nullptr)
        *size = 0;
    IOUnit* file = nullptr;
    if (KFileOpenFileEx(archive, name, k_noDigest, flags, &file) == 0)
        return false;
    uint64_t fullSize = 0;
    if (!file->GetSize(&fullSize)) {
        IOUnit::Release(file);
        return false;
    }
    const uint32_t fileSize = uint32_t(fullSize);
    // The size of a member comes from its archive's tables: a size that its
    // stored bytes cannot deliver is refused before a buffer of that size
    // is allocated (the read would fail anyway).
    if (!FileSizeIsDeliverable(file)) {
        IOUnit::Release(file);
        SetLastArchiveError(KFILE_ERROR_FILE_INVALID);
        return false;
    }
    // A large member is read into a buffer that grows as its content
    // arrives (to twice what has been read, at most): a size the tables
    // claim is never allocated ahead of content that backs it. In 64 bits,
    // so that a size near 4 GiB plus the extra bytes cannot wrap. Memory
    // that cannot be had fails the call rather than the process.
    const uint64_t bufferSize = uint64_t(fileSize) + extra;
    uint64_t capacity = fileSize <= k_loadGrowthStart ? bufferSize : k_loadGrowthStart;
    uint8_t* buffer = nullptr;
    if (bufferSize <= SIZE_MAX / 2)
        buffer = static_cast<uint8_t*>(Memory::AllocateSystem(size_t(capacity)));
    if (buffer == nullptr) {
        IOUnit::Release(file);
        ReportArchiveError(KFILE_ERROR_NOT_ENOUGH_MEMORY, "KFileLoadFile", name);
        return false;
    }
    bool read = true;
    uint32_t done = 0;
    while (read && done < fileSize) {
        if (done == capacity) {
            const uint64_t grown = std::min<uint64_t>(capacity * 2, fileSize) + (capacity * 2 >= fileSize ? extra : 0);
            auto* larger = static_cast<uint8_t*>(Memory::AllocateSystem(size_t(grown)));
            if (larger == nullptr) {
                Memory::Free(buffer);
                IOUnit::Release(file);
                ReportArchiveError(KFILE_ERROR_NOT_ENOUGH_MEMORY, "KFileLoadFile", name);
                return false;
            }
            std::memcpy(larger, buffer, done);
            Memory::Free(buffer);
            buffer = larger;
            capacity = grown;
        }
        const uint32_t piece = uint32_t(std::min<uint64_t>(fileSize, capacity) - done);
        read = KFileReadFile(file, buffer + done, piece, nullptr);
        done += piece;
    }
    bool stored = false;
    if (read) {
        if (extra != 0)
            std::memset(buffer + fileSize, 0, extra);
        if (data != nullptr) {
            *data = buffer;
            if (size != nullptr)
                *size = fileSize;
            stored = true;
        }
    }
    if (!stored)
        Memory::Free(buffer);
    IOUnit::Release(file);
    return stored;
}

bool KFileUnloadFile(uint8_t* data)
{
    if (data != nullptr)
        Memory::Free(data);
    return true;
}

uint32_t KFileFileExists(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* found)
{
    if (found != nullptr)
        *found = 0;
    const uint32_t result = FindFile(archive, name, k_noDigest, flags, found, nullptr, nullptr, nullptr, nullptr);
    if (result == k_lookupDeleted || result == k_lookupDamaged) {
        if (found != nullptr)
            *found = 0;
        if (result == k_lookupDamaged)
            SetLastArchiveError(KFILE_ERROR_FILE_INVALID);
        return 0;
    }
    return result;
}

bool KFileCloseFile(IOUnit* file)
{
    if (file == nullptr)
        return false;
    return IOUnit::Release(file);
}

uint32_t KFileGetFileCompressedSize(IOUnit* file)
{
    IOKivraUnit* unit = AsKivraUnit(file);
    uint64_t size = 0;
    if (unit == nullptr || !unit->GetFileCompressedSize(&size))
        return 0xFFFFFFFFu;
    return uint32_t(size);
}

uint64_t KFileGetFileArchiveOffset(IOUnit* file)
{
    IOKivraUnit* unit = AsKivraUnit(file);
    return unit != nullptr ? unit->GetFileArchiveOffset() : 0;
}
