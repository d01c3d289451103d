// Copying members between archives, deletion markers and removing files.
#include "Packages/Kivra/KFileCopy.h"

#include <cstring>

#include "Packages/IOUnit/IORangeUnit.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/Mutex.h"

namespace Tarvolin::Kivra {

namespace {

constexpr uint32_t k_blockFlagLive = 0x80000000u;
constexpr uint32_t k_blockFlagEnciphered = 0x000F0000u;
constexpr uint32_t k_blockFlagStoredMask = 0x000FFF00u;   // any bit: not stored plainly
constexpr uint32_t k_blockFlagCompressionMask = 0x0000FF00u;
constexpr uint32_t k_blockFlagMethodByte = 0x00000200u;
constexpr uint32_t k_blockFlagImplode = 0x00000100u;
constexpr uint32_t k_blockFlagDeletionMarker = 0x02000000u;

// Flags KFileCopyFile never passes to KFileCreateFile for the plain member
// of a fast copy: its stored form comes from the source as it is.
constexpr uint32_t k_fastCopyStrippedFlags =
    KFILE_CREATE_COMPRESS_MASK | KFILE_CREATE_SINGLE_UNIT | k_blockFlagEnciphered;

// Bytes of the slow copy's buffer kept inline.
constexpr uint32_t k_inlineCopyBuffer = 4096;

void Line(const char* text)
{
    Debug::Printf(&Debug::Output, "%s\n", text);
}

// The archive record that holds the members of a handle (a view's base),
// with one use; null for an unknown handle.
KArchive* HoldingRecord(ArchiveHandle handle)
{
    KArchive* record = GetArchivePtr(handle, true);
    if (record != nullptr && record->IsView()) {
        KArchive* base = GetArchivePtr(record->base, true);
        ReleaseArchiveUse(record);
        record = base;
    }
    return record;
}

// Whether the member's stored bytes can serve as they are in the target:
// both are real archives with the same sector size (the sector offset
// table and the sectors depend on it), the member is live, not a deletion
// marker, not enciphered (its key depends on its name and position), and
// stored in a form this library reads (plain with equal sizes, or
// compressed with one of the two sector formats).
bool FastCopyAllowed(IOKVRFileUnit* member, ArchiveHandle target)
{
    KArchive* source = member->GetArchive();
    if (source == nullptr || source->unit == nullptr)
        return false;
    KArchive* destination = HoldingRecord(target);
    if (destination == nullptr)
        return false;
    const bool sameSectors = destination->unit != nullptr && destination->sectorSize == source->sectorSize;
    ReleaseArchiveUse(destination);
    if (!sameSectors)
        return false;
    const BlockEntry& entry = member->GetEntry();
    const uint32_t flags = entry.flags;
    if ((flags & k_blockFlagLive) == 0 || (flags & (k_blockFlagDeletionMarker | k_blockFlagEnciphered)) != 0)
        return false;
    if ((flags & k_blockFlagStoredMask) == 0)
        return entry.storedSize == entry.fileSize;
    if ((flags & k_blockFlagCompressionMask) != 0 &&
        (flags & (k_blockFlagMethodByte | k_blockFlagImplode)) == 0)
        return false;
    return true;
}

// Removes a copy that failed, but only while the name still leads to the
// member the copy made (the writer may have removed it already; an older
// member of the same name is never touched).
void RemoveFailedCopy(ArchiveHandle target, const char* name, int64_t blockIndex, uint32_t flags)
{
    if (blockIndex < 0) {
        KFileDeleteFile(target, name, (flags & KFILE_COPY_SLOW) != 0 ? 9 : 0);
        return;
    }
    KArchive* view = GetArchivePtr(target, true);
    if (view == nullptr)
        return;
    char joined[k_memberNameSize];
    const char* memberName = name;
    if (!view->folder.empty() && view->unit != nullptr) {
        File::JoinPath(joined, sizeof joined, view->folder.c_str(), name);
        memberName = joined;
    }
    const ArchiveHandle holder = view->IsView() ? view->base : target;
    ReleaseArchiveUse(view);
    ArchiveLock lock(holder);
    if (!lock)
        return;
    KArchive* record = lock.Get();
    int32_t slot = -1;
    {
        Mutex::ScopedLock hold(GetRegistryMutex());
        slot = FindHashEntry(record, memberName, nullptr);
        if (slot >= 0 && record->hashTable[size_t(slot)].blockIndex != uint32_t(blockIndex))
            slot = -1;
    }
    if (slot >= 0) {
        BeginArchiveChanges(record);
        RemoveHashEntry(record, memberName, slot);
    }
}

// The block index of a member unit made by KFileCreateFile, or -1 (a file
// on disk).
int64_t CreatedBlock(IOUnit* unit)
{
    auto* member = dynamic_cast<IOKVRFileUnit*>(AsKivraUnit(unit));
    return member != nullptr ? int64_t(member->GetBlockIndex()) : -1;
}

} // namespace

bool InternalCopyFileFast(IOUnit* source, ArchiveHandle target, const char* name, uint32_t flags)
{
    auto* member = dynamic_cast<IOKVRFileUnit*>(AsKivraUnit(source));
    IOUnit* owner = member != nullptr ? member->GetOwnerIOUnit() : nullptr;
    if (owner == nullptr) {
        Line("InternalCopyFileFast: sourceFile->GetOwnerIOUnit() returned NULL");
        ReportArchiveError(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast");
        return false;
    }
    uint64_t storedSize = 0;
    if (!member->GetFileCompressedSize(&storedSize) || storedSize > 0xFFFFFFFFu) {
        Line("InternalCopyFileFast: sourceFile->GetFileCompressedSize() failed");
        ReportArchiveError(KFILE_ERROR_INVALID_HANDLE, "InternalCopyFileFast");
        return false;
    }
    const uint32_t size = uint32_t(storedSize);
    const uint64_t position = member->GetFileArchiveOffset();
    IOUnit::AddRef(owner);
    IOUnit* range = position > uint64_t(INT64_MAX) - size
                        ? nullptr
                        : IORangeUnit::Create(nullptr, int64_t(position), int64_t(position + size), owner);
    if (range == nullptr) {
        if (position > uint64_t(INT64_MAX) - size)
            IOUnit::Release(owner);
        Debug::Printf(&Debug::Output, "InternalCopyFileFast: IORangeUnit::Create(%lld, %lld) failed\n",
                      static_cast<long long>(position), static_cast<long long>(position + size));
        ReportArchiveError(KFILE_ERROR_BAD_COPY_RANGE, "InternalCopyFileFast");
        return false;
    }
    uint32_t savedChecksums = 0;
    if (!KFileGetChecksumFlags(target, &savedChecksums)) {
        Line("InternalCopyFileFast: KFileGetChecksumFlags() failed");
        ReportArchiveError(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast");
        IOUnit::Release(range);
        return false;
    }
    if (!KFileSetChecksumFlags(target, 0)) {
        Line("InternalCopyFileFast: KFileSetChecksumFlags() failed");
        ReportArchiveError(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast");
        IOUnit::Release(range);
        return false;
    }

    bool copied = false;
    uint32_t error = 0;
    const char* errorLine = nullptr;
    IOUnit* copy = nullptr;
    if (!KFileCreateFile(target, name, size, flags & ~k_fastCopyStrippedFlags, &copy)) {
        Line("InternalCopyFileFast: KFileCreateFile() failed");
        error = KFILE_ERROR_CANNOT_CREATE_COPY_FILE;
    } else {
        auto* created = dynamic_cast<IOKVRFileUnit*>(AsKivraUnit(copy));
        const int64_t block = created != nullptr ? int64_t(created->GetBlockIndex()) : -1;
        if (created != nullptr)
            IOKVRFileUnit::CopyAttributes(created, member);
        const uint32_t chunk = size < k_copyChunkSize ? size : k_copyChunkSize;
        uint8_t* buffer = static_cast<uint8_t*>(Memory::Allocate(chunk));
        bool moved = created != nullptr;
        if (!moved) {
            // Only a member of a real archive can take the stored form.
            errorLine = "InternalCopyFileFast: KFileCreateFile() failed";
            error = KFILE_ERROR_CANNOT_CREATE_COPY_FILE;
        }
        for (uint32_t offset = 0; moved && offset < size; offset += chunk) {
            const uint32_t count = size - offset < chunk ? size - offset : chunk;
            if (!range->Read(buffer, offset, count, nullptr)) {
                errorLine = "InternalCopyFileFast: Read() failed";
                error = KFILE_ERROR_COPY_READ_FAILED;
                moved = false;
            } else if (!copy->Write(buffer, offset, count)) {
                errorLine = "InternalCopyFileFast: Write() failed";
                error = KFILE_ERROR_COPY_WRITE_FAILED;
                moved = false;
            }
        }
        Memory::Free(buffer);
        const bool released = IOUnit::Release(copy);
        if (moved && !released) {
            errorLine = "InternalCopyFileFast: Release() failed";
            error = KFILE_ERROR_COPY_CLOSE_FAILED;
        }
        copied = moved && released;
        if (!copied) {
            Line(errorLine);
            RemoveFailedCopy(target, name, block, flags);
        }
    }
    KFileSetChecksumFlags(target, savedChecksums);
    IOUnit::Release(range);
    // Reported after the clean-up, so that the copy's own error is the last.
    if (!copied)
        ReportArchiveError(error, "InternalCopyFileFast");
    return copied;
}

bool InternalCopyFileSlow(IOUnit* source, ArchiveHandle target, const char* name, uint32_t flags, bool copyTime)
{
    uint64_t sourceSize = 0;
    if (source == nullptr || !source->GetSize(&sourceSize))
        return false;
    if (sourceSize > 0xFFFFFFFFu) {
        Line("InternalCopyFileSlow: source file is too large");
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow");
        return false;
    }
    const uint32_t size = uint32_t(sourceSize);
    IOUnit* copy = nullptr;
    if (!KFileCreateFile(target, name, size, flags, &copy)) {
        Line("InternalCopyFileSlow: KFileCreateFile() failed");
        ReportArchiveError(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow");
        return false;
    }
    const int64_t block = CreatedBlock(copy);
    if (copyTime) {
        IOKivraUnit* kivra = AsKivraUnit(source);
        if (kivra == nullptr || !KFileSetFileTime(copy, kivra->GetFileTime()))
            Line("InternalCopyFileSlow: KFileSetFileTime() failed");
    }
    const uint32_t chunk = size < k_copyChunkSize ? size : k_copyChunkSize;
    uint8_t inlineBuffer[k_inlineCopyBuffer];
    uint8_t* buffer = chunk <= k_inlineCopyBuffer ? inlineBuffer : static_cast<uint8_t*>(Memory::Allocate(chunk));
    uint32_t error = 0;
    const char* errorLine = nullptr;
    bool moved = true;
    for (uint32_t offset = 0; moved && offset < size; offset += chunk) {
        const uint32_t count = size - offset < chunk ? size - offset : chunk;
        if (!source->Read(buffer, offset, count, nullptr)) {
            errorLine = "InternalCopyFileSlow: Read() failed";
            error = KFILE_ERROR_COPY_READ_FAILED;
            moved = false;
        } else if (!copy->Write(buffer, offset, count)) {
            errorLine = "InternalCopyFileSlow: Write() failed";
            error = KFILE_ERROR_COPY_WRITE_FAILED;
            moved = false;
        }
    }
    if (buffer != inlineBuffer)
        Memory::Free(buffer);
    const bool released = IOUnit::Release(copy);
    if (moved && !released) {
        errorLine = "InternalCopyFileSlow: Release() failed";
        error = KFILE_ERROR_COPY_CLOSE_FAILED;
    }
    if (moved && released)
        return true;
    Line(errorLine);
    RemoveFailedCopy(target, name, block, flags);
    ReportArchiveError(error, "InternalCopyFileSlow");
    return false;
}

} // namespace Tarvolin::Kivra

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

bool KFileCopyFile(IOUnit* source, ArchiveHandle target, const char* name, uint32_t flags)
{
    if (source == nullptr || name == nullptr)
        return false;
    // A target whose tables are damaged takes no copy.
    if (KArchive* holder = HoldingRecord(target)) {
        const bool damaged = holder->unit != nullptr && ArchiveTablesDamaged(holder);
        ReleaseArchiveUse(holder);
        if (damaged) {
            ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCopyFile", name);
            return false;
        }
    }
    if ((flags & KFILE_COPY_SLOW) == 0) {
        auto* member = dynamic_cast<IOKVRFileUnit*>(AsKivraUnit(source));
        if (member != nullptr && FastCopyAllowed(member, target))
            return InternalCopyFileFast(source, target, name, flags);
    }
    return InternalCopyFileSlow(source, target, name, flags, true);
}

bool KFileCreateDeleteMarker(ArchiveHandle archive, const char* name)
{
    bool hasUnit = false;
    KFileArchiveHasIOUnit(archive, &hasUnit);
    if (!hasUnit)
        return false;
    IOUnit* unit = nullptr;
    if (!KFileCreateFile(archive, name, 0, 0, &unit))
        return false;
    IOKivraUnit* kivra = AsKivraUnit(unit);
    const bool marked = kivra != nullptr && kivra->MarkDeleted();
    const bool released = IOUnit::Release(unit);
    return marked && released;
}

uint32_t KFileDeleteFile(ArchiveHandle archive, const char* name, uint32_t flags)
{
    if ((archive == 0 && (flags & KFILE_LOOKUP_DISK_ONLY) == 0) || (flags & KFILE_LOOKUP_DISK_FILE_NAME) != 0 ||
        name == nullptr) {
        SetLastArchiveError(KFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    ArchiveHandle answered = 0;
    KArchive* record = nullptr;
    uint32_t blockIndex = 0;
    int32_t slot = -1;
    char diskPath[k_archivePathSize];
    const uint32_t found = FindFile(archive, name, nullptr, flags, &answered, &record, &blockIndex, &slot, diskPath);
    uint32_t result = 0;
    if (found == k_lookupNotFound || found == k_lookupDeleted) {
        SetLastArchiveError(KFILE_ERROR_FILE_NOT_FOUND);
    } else if (found == k_lookupDamaged) {
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileDeleteFile", name);
    } else if (found == k_lookupInArchive && record != nullptr) {
        // A view's member is named inside its base.
        char joined[k_memberNameSize];
        const char* memberName = name;
        if (KArchive* view = GetArchivePtr(answered, true)) {
            if (view->IsView() && !view->folder.empty()) {
                File::JoinPath(joined, sizeof joined, view->folder.c_str(), name);
                memberName = joined;
            }
            ReleaseArchiveUse(view);
        }
        uint32_t error = 0;
        {
            Mutex::ScopedLock hold(record->lock);
            // Damaged tables are never changed; a compact-mode archive is
            // only read.
            error = ArchiveChangeRefusal(record);
            if (error == 0 && !BeginArchiveChanges(record))
                error = KFILE_ERROR_OPERATION_FAILED;
            if (error == 0) {
                // The slot the lookup gave was found without this lock: the
                // name is looked up again under it (another thread may have
                // changed the table in between, or the changes just begun
                // removed the special members).
                const int32_t current = FindHashEntry(record, memberName, nullptr);
                if (current < 0)
                    error = KFILE_ERROR_FILE_NOT_FOUND;
                else if (!RemoveHashEntry(record, memberName, current))
                    error = KFILE_ERROR_OPERATION_FAILED;
            }
        }
        if (error == 0)
            result = 1;
        else if (error == KFILE_ERROR_FILE_INVALID)
            ReportArchiveError(error, "KFileDeleteFile", name);
        else
            SetLastArchiveError(error);
    } else if (found == k_lookupInFolder || found == k_lookupOnDisk) {
        if (diskPath[0] != '\0' && File::Delete(diskPath))
            result = 2;
        else
            SetLastArchiveError(KFILE_ERROR_OPERATION_FAILED);
    } else {
        SetLastArchiveError(KFILE_ERROR_OPERATION_FAILED);
    }
    if (record != nullptr)
        ReleaseArchiveUse(record);
    return result;
}
