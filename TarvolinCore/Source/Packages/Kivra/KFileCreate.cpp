// Creating archives, adding member files (or files on disk) and setting the
// file times of members being written.
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IORangeUnit.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "Packages/Kivra/KFileSectorWriteUnit.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/KFileWritePipeline.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String.h"

namespace Tarvolin {

namespace {

// The archive file unit of a member being written. Besides what every
// write-only archive file unit does, it
//  - counts the bytes written to it in order, and learns from the sector
//    write unit when a compressed member's stored form is complete;
//  - keeps its use of the archive until it is destroyed, after every unit
//    of its chain has written back what it buffered (the align unit writes
//    the last sector during the release, and the reports of that write
//    still have to reach the archive's tables);
//  - removes the member again when it was not completely written, so no
//    live entry with broken data is left behind, and keeps a block that was
//    freed while it was written (its member replaced or removed) free;
//  - ends the archive's "compressed member open" state and its hold on
//    the region of the archive it writes.
class IOKivraMemberWriteUnit final : public IOWriteOnlyKVRFileUnit {
public:
    IOKivraMemberWriteUnit(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive, const char* name,
                           uint32_t blockIndex, uint32_t expectedBytes, bool compressed, bool pipelined) noexcept
        : IOWriteOnlyKVRFileUnit(ownsMemory, inner, archive, name, blockIndex), m_expectedBytes(expectedBytes),
          m_compressed(compressed)
    {
        // The write pipeline stores the position and the stored size.
        m_placedElsewhere = pipelined;
    }

    ~IOKivraMemberWriteUnit() override { Finish(); }

    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        if (!m_inner->Write(buffer, offset, size))
            return false;
        if (offset >= 0 && uint64_t(offset) <= m_writtenEnd)
            m_writtenEnd = std::max<uint64_t>(m_writtenEnd, uint64_t(offset) + size);
        return true;
    }

    // The archive use is kept until the destructor (see above). Bytes the
    // caller never wrote stay missing: the release fails. (Whether a
    // compressed member's last sector gets stored is for its sector write
    // unit's release to tell.)
    bool OnRelease() override { return m_writtenEnd >= m_expectedBytes; }

    void SetFileTime(uint64_t time) { m_entry.fileTime = int64_t(time); }

    // The pipelined sector write unit's report: every sector was handed
    // over; the pipeline stores them and the member's stored size.
    static void ReportSubmitted(void* unit)
    {
        auto* base = static_cast<IOKVRFileUnit*>(unit);
        static_cast<IOKivraMemberWriteUnit*>(base)->m_storedSizeReported = true;
    }

    // The sector write unit's report: the stored size is known.
    static void ReportStoredSize(void* unit, uint32_t storedSize)
    {
        auto* base = static_cast<IOKVRFileUnit*>(unit);
        auto* self = static_cast<IOKivraMemberWriteUnit*>(base);
        IOKVRFileUnit::SetCompressedSize(base, storedSize);
        self->m_storedSizeReported = true;
    }

private:
    bool IsComplete() const
    {
        return m_writtenEnd >= m_expectedBytes && (!m_compressed || m_storedSizeReported);
    }

    void Finish()
    {
        Kivra::KArchive* record = m_archive;
        if (record == nullptr)
            return;
        record->lock.Lock();
        // Whether the member's name still leads to this block: a member
        // replaced or removed while it was being written does not.
        const int32_t slot = Kivra::FindHashEntry(record, m_name, nullptr);
        bool owned;
        {
            Mutex::ScopedLock hold(Kivra::GetRegistryMutex());
            owned = slot >= 0 && size_t(slot) < record->hashTable.size() &&
                    record->hashTable[size_t(slot)].blockIndex == m_blockIndex;
        }
        const bool complete = IsComplete();
        if (owned && complete) {
            // The entry once more, so that a file time set after the last
            // checksum or size report is not lost.
            StoreEntry();
        } else if (!owned) {
            // The reports of the chain may have stored the entry of a block
            // that was freed meanwhile: it stays free.
            FreeBlock(record);
        }
        m_archive = nullptr;
        if (m_compressed)
            record->compressedMemberOpen = 0;
        if (record->membersBeingWritten > 0 && --record->membersBeingWritten == 0)
            record->writtenRegionEnd = 0;
        if (!complete) {
            if (owned)
                Kivra::RemoveHashEntry(record, m_name, slot);
            Debug::Printf(&Debug::Output, "KFileCreateFile: \"%s\" was not completely written and is removed\n",
                          m_name);
            Kivra::ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCloseFile", m_name);
        }
        record->lock.Unlock();
        Kivra::ReleaseArchiveUse(record);
    }

    void FreeBlock(Kivra::KArchive* record)
    {
        Mutex::ScopedLock hold(Kivra::GetRegistryMutex());
        Kivra::BlockEntry entry;
        if (Kivra::GetBlockEntry(&entry, record, m_blockIndex) && (entry.flags & Kivra::k_blockExists) != 0) {
            entry.flags &= ~Kivra::k_blockExists;
            Kivra::SetBlockEntry(record, m_blockIndex, entry);
            record->dataEnd = ~uint64_t(0);
        }
    }

    uint64_t m_writtenEnd = 0;
    uint32_t m_expectedBytes;
    bool m_compressed;
    bool m_storedSizeReported = false;
};

} // namespace

} // namespace Tarvolin

namespace Tarvolin::Kivra {

namespace {

// A new archive's hash table.
constexpr uint32_t k_newArchiveHashCount = 65536;
// The smallest size a full hash table grows to.
constexpr uint32_t k_minimumGrownHashCount = 65536;
// Hash tables above this size draw a warning when they grow.
constexpr uint32_t k_hashWarningCount = 0xFFFFF;
constexpr uint32_t k_defaultSectorSize = 4096;

// Open modes of a file created on disk: read, write, no write lock, create
// and truncate; without the replace flag an existing file is refused.
constexpr File::OpenMode k_diskCreateReplaceMode = 0x407;
constexpr File::OpenMode k_diskCreateMode = 0xC07;

// Copies an archive name into a disk path with '/' separators. False when
// it does not fit.
bool ToDiskPath(const char* name, char* out, size_t size)
{
    const size_t length = std::strlen(name);
    if (length >= size)
        return false;
    for (size_t i = 0; i <= length; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

// The disk path of a file created under folder (a folder-backed archive's,
// or empty for the base path). Names must stay inside: relative, without
// "..". False when the name is refused or the path does not fit.
bool MakeDiskCreatePath(const char* folder, const char* name, char* out)
{
    if (!IsSafeRelativeName(name))
        return false;
    char joined[k_archivePathSize];
    if (std::strlen(folder) + std::strlen(name) >= sizeof joined)
        return false;
    String::Copy(joined, folder, sizeof joined);
    String::Append(joined, name, sizeof joined);
    char disk[k_archivePathSize];
    if (!ToDiskPath(joined, disk, sizeof disk))
        return false;
    if (File::GetRootLength(disk) != 0) {
        String::Copy(out, disk, k_archivePathSize);
        return true;
    }
    return MakeBasePathFile(disk, out);
}

void PrintHashInsertFailure()
{
    Debug::Printf(&Debug::Output, "KFileCreateFile: unable to insert an entry into the hash table!\n");
}

// A free slot (empty or deleted) for a name in the table, walking from its
// start slot; -1 when the table is full.
int32_t FindFreeSlot(const StdVector<HashEntry>& table, uint32_t indexHash)
{
    const uint32_t count = uint32_t(table.size());
    if (count == 0)
        return -1;
    const uint32_t start = StartSlot(indexHash, count);
    uint32_t slot = start;
    do {
        if (table[slot].blockIndex >= k_hashSlotDeleted)
            return int32_t(slot);
        slot = slot + 1 == count ? 0 : slot + 1;
    } while (slot != start);
    return -1;
}

} // namespace

uint64_t ArchiveStartForUserData(uint32_t userDataSize)
{
    if (userDataSize == 0)
        return 0;
    const uint64_t needed = uint64_t(userDataSize) + k_userHeaderSize;
    return (needed + k_headerSearchStep - 1) / k_headerSearchStep * k_headerSearchStep;
}

bool CreateDiskFileUnit(const char* diskPath, const char* name, KArchive* record, uint32_t flags, IOUnit** out)
{
    *out = nullptr;
    char folder[k_archivePathSize];
    char leaf[k_archivePathSize];
    File::SplitPath(diskPath, folder, int32_t(sizeof folder), leaf, sizeof leaf);
    if (folder[0] != '\0')
        File::CreateDirectoryEx(folder, true, false); // a failure shows in the open below
    // Something other than a regular file at the path (a named pipe, a
    // device) is not written into: opening it could wait for ever.
    if (!IsRegularFileOrUnknown(diskPath)) {
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile", diskPath);
        return false;
    }
    IOUnitContainer container = IOUnitContainer::Create(IOFileUnit::ContainerSize(), IODiskFileUnit::ContainerSize());
    const File::OpenMode mode = (flags & KFILE_CREATE_REPLACE) != 0 ? k_diskCreateReplaceMode : k_diskCreateMode;
    IOUnit* unit = IOFileUnit::Create(&container, diskPath, mode);
    unit = IODiskFileUnit::Create(&container, record, name, diskPath, unit);
    if (unit == nullptr) {
        IOUnitContainer::Discard(&container);
        SetLastArchiveError(KFILE_ERROR_FILE_INVALID);
        return false;
    }
    *out = unit;
    return true;
}

} // namespace Tarvolin::Kivra

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

bool KFileCreateArchive(IOUnit* unit, const char* name, uint32_t priority, uint32_t userDataSize,
                        ArchiveHandle* out, const ArchiveCreateSettings* settings)
{
    if (unit == nullptr || out == nullptr)
        return false;
    uint32_t sectorSize = k_defaultSectorSize;
    uint8_t compressTables = 0;
    if (settings != nullptr) {
        // A sector size must be a power of two of at least 512 (the header
        // stores it as a shift of 512).
        if (settings->sectorSize < 512 || (settings->sectorSize & (settings->sectorSize - 1)) != 0) {
            ReportArchiveError(KFILE_ERROR_INVALID_PARAMETER, "KFileCreateArchive");
            return false;
        }
        sectorSize = settings->sectorSize;
        compressTables = settings->compressTables != 0 ? 1 : 0;
    }
    IOUnit::AddRef(unit);
    KArchive* record = AllocateArchiveRecord();
    record->priority = int32_t(priority);
    record->sequence = NextArchiveSequence();
    record->openFlags = KFILE_OPEN_READ_WRITE;
    AddArchiveReference(record);
    String::Copy(record->name, name != nullptr ? name : "", sizeof record->name);
    record->unit = unit;
    record->header.formatVersion = 1;
    record->sectorSize = sectorSize;
    record->tablesCompressed = compressTables;
    record->checksumFlags = KFILE_CHECKSUM_CRC32;
    record->compressionSteps.assign(1, CompressionStep{k_compressionZlib, 0});
    record->writeBack = &WriteArchiveChanges;
    record->nameSet.clear();
    record->listfileComplete = 1;
    record->nameSetHolds = 1;
    record->dataEnd = ~uint64_t(0);

    if (userDataSize > 0) {
        const uint64_t start = ArchiveStartForUserData(userDataSize);
        ArchiveUserHeader user;
        user.magic = k_userHeaderMagic;
        user.userDataSize = userDataSize;
        user.headerOffset = uint32_t(start);
        uint8_t bytes[k_userHeaderSize];
        EncodeUserHeader(user, bytes);
        if (start > UINT32_MAX || !unit->Write(bytes, 0, sizeof bytes)) {
            // Nothing was registered: drop the record (and its unit use)
            // without writing anything back.
            record->writeBack = nullptr;
            ReleaseArchive(record);
            return false;
        }
        record->archiveStart = start;
        record->userDataPosition = k_userHeaderSize;
        record->userDataSize = userDataSize;
    }
    ResetArchiveTables(record, k_newArchiveHashCount);
    const ArchiveHandle handle = RegisterArchive(record);
    if (handle == 0) {
        record->writeBack = nullptr;
        ReleaseArchive(record);
        return false;
    }
    *out = handle;
    return true;
}

bool KFileCreateFile(ArchiveHandle archive, const char* name, uint32_t fileSize, uint32_t flags, IOUnit** out)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    if (name == nullptr)
        return false;
    if (name[0] == '\0') {
        // The listfile names every member on a line of its own, and an
        // empty line names nothing: an empty name would leave the member
        // out of the listfile when the archive is opened again (which then
        // counts as incomplete and can no longer grow its hash table).
        ReportArchiveError(KFILE_ERROR_INVALID_PARAMETER, "KFileCreateFile");
        return false;
    }
    // A name is never cut: cut, it would name another member, and the one
    // asked for could never be found. Line ends and other control bytes, a
    // root or drive, and ".." parts make no member name (a reader could
    // not list it, or would unpack it outside its folder).
    if (std::strlen(name) >= k_memberNameSize || !IsSafeMemberName(name)) {
        ReportArchiveError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile", name);
        return false;
    }
    ArchiveLock lock(archive);

    if ((flags & KFILE_CREATE_ON_DISK) != 0) {
        char path[k_archivePathSize];
        if (!MakeDiskCreatePath("", name, path)) {
            ReportArchiveError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile", name);
            return false;
        }
        return CreateDiskFileUnit(path, name, lock.Get(), flags, out);
    }
    if (!lock)
        return false;
    KArchive* record = lock.Get();

    // The member name inside the record: a view's folder and the name,
    // under the same rules as the name alone.
    char joined[k_memberNameSize + 1];
    const char* memberName = name;
    if (!record->folder.empty() && record->unit != nullptr) {
        File::JoinPath(joined, sizeof joined, record->folder.c_str(), name);
        if (std::strlen(joined) >= k_memberNameSize || !IsSafeMemberName(joined)) {
            ReportArchiveError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile", name);
            return false;
        }
        memberName = joined;
    }
    if (record->unit == nullptr) {
        // Folder-backed: a file on disk under its folder.
        char path[k_archivePathSize];
        if (!MakeDiskCreatePath(record->folder.c_str(), name, path)) {
            ReportArchiveError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile", name);
            return false;
        }
        return CreateDiskFileUnit(path, name, record, flags, out);
    }
    if (record->IsView()) {
        lock.Reset(record->base);
        if (!lock)
            return false;
        record = lock.Get();
    }
    // Only members that read back as they were written: the writer never
    // enciphers, and its compressed sectors carry a method byte, which only
    // flag 0x200 (alone among the compression bits) tells readers to expect.
    if ((flags & k_blockEncipheredMask) != 0 ||
        ((flags & KFILE_CREATE_COMPRESS_MASK) != 0 && (flags & KFILE_CREATE_COMPRESS_MASK) != KFILE_CREATE_COMPRESSED)) {
        ReportArchiveError(KFILE_ERROR_INVALID_PARAMETER, "KFileCreateFile", name);
        return false;
    }
    // Damaged tables (KFILE_ERROR_FILE_INVALID) are never changed; a
    // compact-mode archive is only read (KFILE_ERROR_OPERATION_FAILED).
    if (const uint32_t refusal = ArchiveChangeRefusal(record)) {
        ReportArchiveError(refusal, "KFileCreateFile", name);
        return false;
    }
    if (record->compressedMemberOpen != 0) {
        // A compressed member is being written at the data end: nothing
        // may be placed before its stored size is known.
        ReportArchiveError(KFILE_ERROR_OPERATION_FAILED, "KFileCreateFile", name);
        return false;
    }

    if (!BeginArchiveChanges(record)) {
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile", name);
        return false;
    }

    char member[k_memberNameSize];
    String::Copy(member, memberName, sizeof member);
    for (char* p = member; *p != '\0'; ++p)
        if (*p == '/')
            *p = '\\';

    if ((flags & KFILE_CREATE_REPLACE) != 0) {
        RemoveHashEntry(record, member, -1);
        flags &= ~KFILE_CREATE_REPLACE;
    } else if (FindHashEntry(record, member, nullptr) >= 0) {
        ReportArchiveError(KFILE_ERROR_ALREADY_EXISTS, "KFileCreateFile", name);
        return false;
    }

    const bool compressed = fileSize != 0 && (flags & KFILE_CREATE_COMPRESS_MASK) != 0;
    bool singleUnit = compressed && (flags & KFILE_CREATE_SINGLE_UNIT) != 0;
    // A single-unit member without compression steps is stored plainly (its
    // stored size then equals its file size, which readers take as stored).
    const bool plain = !compressed || (singleUnit && record->compressionSteps.empty());
    // Sectored compressed members go through the archive's write pipeline;
    // any other member is placed after everything the pipeline holds.
    const bool pipelined = !plain && MemberGoesThroughPipeline(record, fileSize, flags);
    PipelinedMember* pipedMember = nullptr;

    uint64_t dataEnd;
    if (pipelined) {
        pipedMember = BeginPipelinedMember(record, fileSize, member, &dataEnd);
    } else {
        DrainArchiveWrites(record, true);
        Mutex::ScopedLock hold(GetRegistryMutex());
        dataEnd = GetArchiveDataEnd(record);
        // Regions of chains still being written stay theirs, even when
        // their members were replaced or removed meanwhile.
        if (record->membersBeingWritten > 0 && record->writtenRegionEnd > dataEnd) {
            dataEnd = record->writtenRegionEnd;
            record->dataEnd = dataEnd;
        }
    }
    // A member that gets no chain leaves the pipeline again.
    auto abandon = [&] {
        if (pipedMember != nullptr)
            AbandonPipelinedMember(record, pipedMember);
    };
    if (record->header.formatVersion == 0) {
        // A version 0 archive keeps every position below 4 GiB.
        const uint64_t needed = dataEnd + fileSize + fileSize / (record->sectorSize / 4) + 8 +
                                49ull * GetBlockCount(record) + 16ull * record->hashTable.size() +
                                262ull * record->nameSet.size() + 65536;
        if (needed >= (uint64_t(1) << 32))
            return false;
    }

    BlockEntry entry{};
    entry.position = dataEnd;
    entry.storedSize = 0;
    entry.fileSize = fileSize;
    entry.flags = flags | k_blockExists;
    if ((flags & k_blockCompressed) != 0 && (flags & k_blockSingleUnit) == 0)
        entry.flags |= k_blockSectorChecksums;

    const uint32_t indexHash = HashName(member, NameHash::index);
    int32_t slot = -1;
    bool grown = false;
    for (;;) {
        {
            Mutex::ScopedLock hold(GetRegistryMutex());
            slot = FindFreeSlot(record->hashTable, indexHash);
        }
        if (slot >= 0)
            break;
        if (grown) {
            PrintHashInsertFailure();
            abandon();
            return false;
        }
        const uint32_t count = uint32_t(record->hashTable.size());
        const uint32_t newCount = std::max<uint32_t>(count * 2, k_minimumGrownHashCount);
        if (newCount > k_hashWarningCount)
            Debug::Printf(&Debug::Output, "KFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (count >= 0x80000000u || !ResizeHashTable(record, newCount)) {
            PrintHashInsertFailure();
            abandon();
            return false;
        }
        grown = true;
    }

    uint32_t blockIndex;
    {
        Mutex::ScopedLock hold(GetRegistryMutex());
        blockIndex = uint32_t(record->blockEntries.size());
        const uint64_t pair = HashArchiveName(member);
        HashEntry& hash = record->hashTable[size_t(slot)];
        hash.nameHashA = uint32_t(pair);
        hash.nameHashB = uint32_t(pair >> 32);
        hash.locale = 0;
        hash.platform = 0;
        hash.reserved = 0;
        hash.blockIndex = blockIndex;
        record->blockEntries.push_back(entry);
        record->header.blockTableCount = uint32_t(record->blockEntries.size());
        record->digestIndex.clear();
        record->digestIndexBuilt = 0;
    }
    if (pipedMember != nullptr)
        SetPipelinedMemberBlock(record, pipedMember, blockIndex);

    const bool wantCRC = (record->checksumFlags & KFILE_CHECKSUM_CRC32) != 0;
    const bool wantMD5 = (record->checksumFlags & KFILE_CHECKSUM_MD5) != 0;
    const int64_t start = int64_t(dataEnd);
    IOUnitContainer container;
    IOUnit* unit = nullptr;
    IOUnit* sectorUnit = nullptr;
    IOUnit* crcUnit = nullptr;
    IOUnit* md5Unit = nullptr;
    IOUnit::AddRef(record->unit);
    if (plain) {
        container = IOUnitContainer::Create(IORangeUnit::ContainerSize(), IOMD5ChecksumUnit::ContainerSize(),
                                            IOCRCChecksumUnit::ContainerSize(), sizeof(IOKivraMemberWriteUnit));
        unit = IORangeUnit::Create(&container, start, start + int64_t(fileSize), record->unit);
    } else if (pipelined) {
        // The pipeline writes through the archive's own unit: the member's
        // position is final only when what is ahead of it is stored.
        container = IOUnitContainer::Create(IOKivraPipelinedSectorWriteUnit::ContainerSize(),
                                            IOMD5ChecksumUnit::ContainerSize(), IOCRCChecksumUnit::ContainerSize(),
                                            IOAlignUnit::ContainerSize(), sizeof(IOKivraMemberWriteUnit));
        unit = IOKivraPipelinedSectorWriteUnit::Create(&container, record, pipedMember,
                                                       &IOKivraMemberWriteUnit::ReportSubmitted, &sectorUnit,
                                                       record->unit);
    } else {
        container = IOUnitContainer::Create(IORangeUnit::ContainerSize(), IOKivraSectorWriteUnit::ContainerSize(),
                                            IOMD5ChecksumUnit::ContainerSize(), IOCRCChecksumUnit::ContainerSize(),
                                            IOAlignUnit::ContainerSize(), sizeof(IOKivraMemberWriteUnit));
        const int64_t end = start + (singleUnit ? int64_t(fileSize) : int64_t(0xFFFFFFFFu));
        unit = IORangeUnit::Create(&container, start, end, record->unit);
        if (singleUnit)
            unit = IOKivraSectorWriteUnit::CreateSingleUnit(&container, &record->compressionSteps, fileSize,
                                                            &IOKivraMemberWriteUnit::ReportStoredSize, &sectorUnit,
                                                            unit);
        else
            unit = IOKivraSectorWriteUnit::Create(&container, &record->compressionSteps, fileSize,
                                                  record->sectorSize, &IOKivraMemberWriteUnit::ReportStoredSize,
                                                  &sectorUnit, unit);
    }
    unit = IOMD5ChecksumUnit::Create(&container, fileSize, wantMD5 ? &IOKVRFileUnit::SetMD5 : nullptr, &md5Unit,
                                     unit);
    unit = IOCRCChecksumUnit::Create(&container, fileSize, wantCRC ? &IOKVRFileUnit::SetCRC : nullptr, &crcUnit,
                                     unit);
    if (!plain) {
        if (singleUnit)
            unit = IOAlignUnit::Create(&container, 0, fileSize, 1, 0, 0, 1, 0, unit);
        else
            unit = IOAlignUnit::Create(&container, 0, record->sectorSize, 1, 1, 1, 1, 0, unit);
    }
    IOKivraMemberWriteUnit* file = nullptr;
    if (unit != nullptr)
        file = IOUnitContainer::Construct<IOKivraMemberWriteUnit>(&container, unit, record, member, blockIndex,
                                                                  fileSize, !plain, pipelined);
    if (file == nullptr) {
        IOUnitContainer::Discard(&container);
        abandon();
        // No chain: the entry just added would be a live member without
        // data, so it goes again.
        RemoveHashEntry(record, member, slot);
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile");
        return false;
    }
    if (plain) {
        // The stored size is known: the data end moves past the member now.
        IOKVRFileUnit::SetCompressedSize(static_cast<IOKVRFileUnit*>(file), fileSize);
        record->writtenRegionEnd = std::max(record->writtenRegionEnd, dataEnd + fileSize);
    } else {
        record->compressedMemberOpen = 1;
    }
    ++record->membersBeingWritten;
    if (sectorUnit != nullptr)
        static_cast<IOKivraSectorWriteUnit*>(sectorUnit)->SetContext(static_cast<IOKVRFileUnit*>(file));
    if (crcUnit != nullptr)
        static_cast<IOChecksumUnit*>(crcUnit)->SetContext(static_cast<IOKVRFileUnit*>(file));
    if (md5Unit != nullptr)
        static_cast<IOChecksumUnit*>(md5Unit)->SetContext(static_cast<IOKVRFileUnit*>(file));
    AddArchiveName(record, member, true);
    *out = file;
    return true;
}

bool KFileSetFileTime(IOUnit* file, uint64_t time)
{
    auto* member = dynamic_cast<IOKivraMemberWriteUnit*>(AsKivraUnit(file));
    if (member == nullptr)
        return false;
    KArchive* record = member->GetArchive();
    if (record == nullptr || record->handle == 0)
        return false;
    ArchiveLock lock(record->handle);
    if (!lock || lock->unit == nullptr || !BeginArchiveChanges(lock.Get()))
        return false;
    member->SetFileTime(time);
    return true;
}
