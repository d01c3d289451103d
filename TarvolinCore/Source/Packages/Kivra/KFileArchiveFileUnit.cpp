// Archive file units and the member chains built over them.
#include "Packages/Kivra/KFileArchiveFileUnit.h"

#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOLockUnit.h"
#include "Packages/IOUnit/IORangeUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFileAttributes.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileSectorReadUnit.h"
#include "System/Memory.h"
#include "System/String.h"

namespace Tarvolin {

namespace {

// Stands for "no MD5 known", the same all-zero value a block entry holds when no attributes file
// gave it one.
const uint8_t k_zeroDigest[16] = {};

} // namespace

// Null and units of another kind both give null. The identifier is compared first, so the dynamic
// cast runs just for units that claim to be of this family.
IOKivraUnit* AsKivraUnit(IOUnit* unit)
{
    if (unit == nullptr || unit->GetIdentifier() != IOKivraUnit::k_identifier)
        return nullptr;
    return dynamic_cast<IOKivraUnit*>(unit);
}

// --- IOKivraUnitInternal -----------------------------------------------------------

IOKivraUnitInternal::IOKivraUnitInternal(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive,
                                         const char* name) noexcept
    : IOKivraUnit(ownsMemory, inner), m_archive(archive), m_name(String::Duplicate(name != nullptr ? name : ""))
{
    // The unit holds its own use of the record, so the record outlives the caller's handle for as
    // long as the unit is open. OnRelease gives this use back.
    if (m_archive != nullptr)
        Kivra::AddArchiveUse(m_archive);
}

IOKivraUnitInternal::~IOKivraUnitInternal()
{
    // Frees just the duplicated name; the archive use is ended in OnRelease, not here.
    Memory::Free(m_name);
}

bool IOKivraUnitInternal::OnRelease()
{
    if (m_archive != nullptr) {
        // The member is cleared before the use is ended, so a second call finds null and cannot
        // release twice. Ending the last use runs the write-back and destroys the record, so
        // nothing may touch the archive after it.
        Kivra::KArchive* archive = m_archive;
        m_archive = nullptr;
        Kivra::ReleaseArchiveUse(archive);
    }
    return true;
}

// --- IOKVRFileUnit -------------------------------------------------------------------

IOKVRFileUnit::IOKVRFileUnit(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive, const char* name,
                             uint32_t blockIndex) noexcept
    : IOKivraUnitInternal(ownsMemory, inner, archive, name), m_blockIndex(blockIndex), m_entry{}
{
    // The entry is copied under the registry mutex, which also guards the first table load. The
    // unit then answers from this copy, and StoreEntry carries changes back to the table. Without
    // an archive the entry stays all zero.
    if (archive != nullptr) {
        Mutex::ScopedLock hold(Kivra::GetRegistryMutex());
        Kivra::GetBlockEntry(&m_entry, archive, blockIndex);
    }
}

// Gives the expanded size from the copied entry, not the size of the chain below.
bool IOKVRFileUnit::GetSize(uint64_t* size)
{
    *size = m_entry.fileSize;
    return true;
}

bool IOKVRFileUnit::SetSize(uint64_t)
{
    return false;
}

bool IOKVRFileUnit::GetFileCompressedSize(uint64_t* size)
{
    *size = m_entry.storedSize;
    return true;
}

IOUnit* IOKVRFileUnit::GetOwnerIOUnit()
{
    return m_archive != nullptr ? m_archive->unit : nullptr;
}

// Writes the unit's whole copy over the table entry, so every field of the copy must be current at
// this point. The setters below change one field of the copy and then call this. It takes the
// registry mutex itself.
void IOKVRFileUnit::StoreEntry()
{
    if (m_archive == nullptr)
        return;
    Mutex::ScopedLock hold(Kivra::GetRegistryMutex());
    // When the member's data was placed by something other than this unit, the table knows
    // position and stored size better than the copy. Both are fetched first, or the store below
    // would put the stale placement back.
    if (m_placedElsewhere) {
        Kivra::BlockEntry stored;
        if (Kivra::GetBlockEntry(&stored, m_archive, m_blockIndex)) {
            m_entry.position = stored.position;
            m_entry.storedSize = stored.storedSize;
        }
    }
    Kivra::SetBlockEntry(m_archive, m_blockIndex, m_entry);
}

// Changes the flag alone in the table instead of storing the whole copy, and clears it in the copy
// too, so a later StoreEntry does not bring the old value back.
void IOKVRFileUnit::ClearFileFlagByte()
{
    if (m_archive != nullptr) {
        Mutex::ScopedLock hold(Kivra::GetRegistryMutex());
        Kivra::SetBlockEntryFlag(m_archive, m_blockIndex, 0);
    }
    m_entry.flagByte = 0;
}

// Only the marker bit is added and stored; the entry keeps its position and sizes, and the
// member's data is not touched.
bool IOKVRFileUnit::MarkDeleted()
{
    m_entry.flags |= Kivra::k_blockDeletionMarker;
    StoreEntry();
    return true;
}

bool IOKVRFileUnit::IsEncrypted()
{
    return (m_entry.flags & Kivra::k_blockEncipheredMask) != 0;
}

// Callback of the checksum unit in a read chain; the untyped argument must be the IOKVRFileUnit
// pointer that OpenArchiveMember sets as context.
bool IOKVRFileUnit::CheckCRC(void* unit, uint32_t crc)
{
    if (unit == nullptr)
        return false;
    auto* self = static_cast<IOKVRFileUnit*>(unit);
    // A mismatch is sticky: once one was seen, this answers false even for a later matching value,
    // and the read-only unit's Read fails from then on.
    if (self->m_entry.crc32 != crc)
        self->m_crcMismatch = true;
    return !self->m_crcMismatch;
}

void IOKVRFileUnit::SetCompressedSize(void* unit, uint32_t size)
{
    auto* self = static_cast<IOKVRFileUnit*>(unit);
    self->m_entry.storedSize = size;
    self->StoreEntry();
    if (self->m_archive != nullptr) {
        // StoreEntry has already let go of the registry mutex here; this is a second, separate
        // hold.
        Mutex::ScopedLock hold(Kivra::GetRegistryMutex());
        // All bits set means the data end has not been worked out yet, and adding to it would
        // wrap: plus 300 gives 299. A cached end of 1000 moves to 1300.
        if (self->m_archive->dataEnd != ~uint64_t(0))
            self->m_archive->dataEnd += size;
    }
}

bool IOKVRFileUnit::SetCRC(void* unit, uint32_t crc)
{
    auto* self = static_cast<IOKVRFileUnit*>(unit);
    self->m_entry.crc32 = crc;
    self->StoreEntry();
    return true;
}

bool IOKVRFileUnit::SetMD5(void* unit, const uint8_t digest[16])
{
    auto* self = static_cast<IOKVRFileUnit*>(unit);
    std::memcpy(self->m_entry.md5, digest, 16);
    self->StoreEntry();
    return true;
}

// Position and stored size are left out on purpose: they describe where the destination's own
// bytes lie. The other fields are copied and stored in one go.
void IOKVRFileUnit::CopyAttributes(IOKVRFileUnit* destination, IOKVRFileUnit* source)
{
    destination->m_entry.fileSize = source->m_entry.fileSize;
    destination->m_entry.flags = source->m_entry.flags;
    destination->m_entry.fileTime = source->m_entry.fileTime;
    destination->m_entry.crc32 = source->m_entry.crc32;
    std::memcpy(destination->m_entry.md5, source->m_entry.md5, 16);
    destination->m_entry.flagByte = source->m_entry.flagByte;
    destination->StoreEntry();
}

IOUnit* IOReadOnlyKVRFileUnit::Create(IOUnitContainer* container, Kivra::KArchive* archive, const char* name,
                                      uint32_t blockIndex, IOUnit* inner)
{
    // A null inner unit means an earlier step of the chain failed; passing null on lets a caller
    // build the whole chain and test just the last result.
    if (inner == nullptr)
        return nullptr;
    return IOUnitContainer::Construct<IOReadOnlyKVRFileUnit>(container, inner, archive, name, blockIndex);
}

bool IOReadOnlyKVRFileUnit::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    // The read must come before the test of the flag, because the checksum unit below may report
    // the mismatch during this very read. The buffer may then be filled although the answer is
    // false.
    const bool result = m_inner->Read(buffer, offset, size, bytesRead);
    return result && !m_crcMismatch;
}

bool IOReadOnlyKVRFileUnit::Write(const uint8_t*, int64_t, uint32_t)
{
    return false;
}

IOUnit* IOWriteOnlyKVRFileUnit::Create(IOUnitContainer* container, Kivra::KArchive* archive, const char* name,
                                       uint32_t blockIndex, IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    return IOUnitContainer::Construct<IOWriteOnlyKVRFileUnit>(container, inner, archive, name, blockIndex);
}

bool IOWriteOnlyKVRFileUnit::Read(uint8_t*, int64_t, uint32_t, uint32_t*)
{
    return false;
}

// --- IODiskFileUnit -------------------------------------------------------------------

IODiskFileUnit::IODiskFileUnit(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive, const char* name,
                               const char* diskPath) noexcept
    : IOKivraUnitInternal(ownsMemory, inner, archive, name),
      m_diskPath(String::Duplicate(diskPath != nullptr ? diskPath : ""))
{
}

IODiskFileUnit::~IODiskFileUnit()
{
    Memory::Free(m_diskPath);
}

IOUnit* IODiskFileUnit::Create(IOUnitContainer* container, Kivra::KArchive* archive, const char* name,
                               const char* diskPath, IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    return IOUnitContainer::Construct<IODiskFileUnit>(container, inner, archive, name, diskPath);
}

// A file on disk is not compressed by the archive, so its stored size is the plain size of the
// unit below.
bool IODiskFileUnit::GetFileCompressedSize(uint64_t* size)
{
    return m_inner != nullptr && m_inner->GetSize(size);
}

const uint8_t* IODiskFileUnit::GetFileMD5()
{
    return k_zeroDigest;
}

} // namespace Tarvolin

namespace Tarvolin::Kivra {

// Upper bound on the content the stored bytes could give, used to refuse file sizes before memory
// is spent on them. It is a limit, not proof that the data expands; 0 means nothing can be
// delivered.
uint64_t MemberContentLimit(KArchive* record, const BlockEntry& entry)
{
    if (record == nullptr || record->unit == nullptr)
        return 0;
    uint64_t containerSize = 0;
    // Position is compared first so that the subtraction cannot wrap. With a container of 1000
    // bytes and a position of 900, a stored size of 100 passes and 101 gives 0. When the size
    // cannot be had, this test is skipped.
    if (record->unit->GetSize(&containerSize) &&
        (entry.position > containerSize || entry.storedSize > containerSize - entry.position))
        return 0;
    const uint64_t stored = entry.storedSize;
    if ((entry.flags & k_blockStoredMask) == 0)
        return stored;
    // A single unit has no sector table to count, so when it is stored shorter than its file size
    // the limit is left open here; CheckCompressedBlock judges it when the member is opened.
    if ((entry.flags & k_blockSingleUnit) != 0)
        return stored >= entry.fileSize ? stored : UINT32_MAX;
    // Sectored: a table of sectors + 1 entries (4 bytes each) lies in the
    // stored bytes, and every sector needs at least one stored byte.
    const uint64_t sectorSize = record->sectorSize == 0 ? 1 : record->sectorSize;
    if (stored < 8)
        return 0;
    // Stored 4100 bytes hold at most 1025 table entries, so 1024 sectors; with 4096-byte sectors
    // the limit is 4 MiB. The test for 8 bytes above keeps the count of sectors from falling below
    // one.
    return (stored / 4 - 1) * sectorSize;
}

// Units that are not archive members, such as files on disk, have no table sizes to doubt and
// pass.
bool FileSizeIsDeliverable(IOUnit* file)
{
    auto* member = dynamic_cast<IOKVRFileUnit*>(file);
    if (member == nullptr)
        return true;
    return member->GetEntry().fileSize <= MemberContentLimit(member->GetArchive(), member->GetEntry());
}

namespace {

// Bytes of a stored block looked at before deciding whether all of it is
// needed.
constexpr uint32_t k_headBytes = 16;

// Reads length bytes of the container at position.
bool ReadContainer(KArchive* record, uint64_t position, uint8_t* buffer, uint32_t length)
{
    return position <= uint64_t(INT64_MAX) && record->unit->Read(buffer, int64_t(position), length, nullptr);
}

// Whether the storedLength bytes at position (one sector, or a single
// unit's whole data, enciphered with key when the flags say so) can expand
// to contentLength bytes under the member's codec: 0, or the error the open
// fails with.
uint32_t CheckCompressedBlock(KArchive* record, uint64_t position, uint32_t storedLength, uint32_t contentLength,
                              uint32_t flags, uint32_t key)
{
    if (storedLength == contentLength)
        return 0; // stored as it is
    // Compression that does not shrink a block is not a valid form: equal length was accepted
    // above as stored data, so longer or empty blocks are refused.
    if (storedLength > contentLength || storedLength == 0)
        return KFILE_ERROR_FILE_INVALID;
    const bool enciphered = (flags & k_blockEncipheredMask) != 0;
    switch (flags & k_blockCompressedMask) {
    case k_blockImploded:
        return System_KComp::MayExplodeTo(storedLength, contentLength) ? 0 : KFILE_ERROR_FILE_INVALID;
    case k_blockCompressed:
        break;
    default:
        return KFILE_ERROR_FILE_INVALID; // a compressed block no reader can expand
    }
    // Most of the cost is saved by judging from the first bytes; a third verdict, neither possible
    // nor impossible, leads to reading the whole block.
    uint8_t head[k_headBytes];
    const uint32_t headLength = std::min(storedLength, k_headBytes);
    if (!ReadContainer(record, position, head, headLength))
        return KFILE_ERROR_OPERATION_FAILED;
    if (enciphered)
        DecipherBytes(head, headLength, key);
    const System_KComp::ExpansionVerdict verdict =
        System_KComp::JudgeExpansion(head, headLength, storedLength, contentLength);
    if (verdict == System_KComp::ExpansionVerdict::possible)
        return 0;
    if (verdict == System_KComp::ExpansionVerdict::impossible)
        return KFILE_ERROR_FILE_INVALID;
    // The whole block decides (it is bytes the container holds).
    if (!MemoryCanHold(storedLength))
        return KFILE_ERROR_NOT_ENOUGH_MEMORY;
    // The vector's allocator stops the process on failure, which is why MemoryCanHold is asked
    // first.
    StdVector<uint8_t> block(storedLength);
    if (!ReadContainer(record, position, block.data(), storedLength))
        return KFILE_ERROR_OPERATION_FAILED;
    if (enciphered)
        DecipherBytes(block.data(), block.size(), key);
    return System_KComp::MayExpandTo(block.data(), storedLength, contentLength) ? 0 : KFILE_ERROR_FILE_INVALID;
}

// The first sector of a sectored member whose sectors are larger than a
// look-free allocation: its stored bytes must be able to give it.
uint32_t CheckFirstSector(KArchive* record, const BlockEntry& entry, uint32_t sectorLength, uint32_t key)
{
    // The first two table entries are the start and end of sector 0, counted from the member's
    // position. With 12 and 512, the sector is the 500 bytes at position + 12.
    uint32_t table[2];
    if (entry.storedSize < sizeof table)
        return KFILE_ERROR_FILE_INVALID;
    if (!ReadContainer(record, entry.position, reinterpret_cast<uint8_t*>(table), sizeof table))
        return KFILE_ERROR_OPERATION_FAILED;
    // The table is enciphered with the key one below that of the first sector, so the key itself
    // goes on unchanged to the block check.
    if ((entry.flags & k_blockEncipheredMask) != 0)
        DecipherWords(table, 2, key - 1);
    // The subtraction below relies on this: an end at or before the start would wrap or give an
    // empty sector, and an end past the stored size would reach into other data.
    if (table[1] <= table[0] || table[1] > entry.storedSize)
        return KFILE_ERROR_FILE_INVALID;
    return CheckCompressedBlock(record, entry.position + table[0], table[1] - table[0], sectorLength, entry.flags,
                                key);
}

} // namespace

// Opens in three stages: copy the entry, refuse sizes the bytes cannot back, then build a chain
// from the container upward: range, sector reader, checksum, align, lock, member unit. Plain
// members skip the sector reader and the align unit. Returns 0 or an error code, and the output
// stays null on error.
uint32_t OpenArchiveMember(KArchive* record, const char* name, uint32_t blockIndex, IOUnit** file)
{
    *file = nullptr;
    BlockEntry entry;
    {
        // The mutex covers just the copy, so the container reads below do not hold up the other
        // users of the registry.
        Mutex::ScopedLock hold(GetRegistryMutex());
        if (!GetBlockEntry(&entry, record, blockIndex))
            return KFILE_ERROR_FILE_INVALID;
    }
    if ((entry.flags & k_blockExists) == 0)
        return KFILE_ERROR_FILE_INVALID;
    // Written as a subtraction so it cannot overflow; it also guarantees that the signed end
    // position computed further down fits.
    if (record->unit == nullptr || entry.position > uint64_t(INT64_MAX) - entry.storedSize)
        return KFILE_ERROR_FILE_INVALID;
    // Sizes from the tables that the container's bytes cannot back.
    if (entry.fileSize > MemberContentLimit(record, entry))
        return KFILE_ERROR_FILE_INVALID;
    const bool plain = (entry.flags & k_blockStoredMask) == 0;
    const bool single = !plain && (entry.flags & k_blockSingleUnit) != 0;
    uint32_t key = 0;
    // The key depends on the position within the archive, not within the container, so bytes in
    // front of the archive's start do not change it.
    if (!plain && (entry.flags & k_blockEncipheredMask) != 0)
        key = ComputeFileKey(name, entry.flags, entry.position - record->archiveStart, entry.fileSize);
    // The cache block of the chain: a single unit's whole content, else one
    // sector, or the member when it is shorter than a sector.
    const uint32_t sectorSize = record->sectorSize == 0 ? 1 : record->sectorSize;
    // With 4096-byte sectors, a file of 1000 bytes gets a block of 1000 and one of 10000 a block
    // of 4096, but a single unit of 10000 bytes gets all 10000.
    const uint32_t blockSize = single ? entry.fileSize : std::min(sectorSize, entry.fileSize);
    // Sizes come from the archive, so a block is checked against its stored bytes and the free
    // memory before the chain is built. Sectored members are checked just when their block is
    // above the threshold.
    if (!plain && entry.fileSize != 0) {
        uint32_t refusal = 0;
        if (single)
            refusal = CheckCompressedBlock(record, entry.position, entry.storedSize, entry.fileSize, entry.flags, key);
        else if (blockSize > System_KComp::k_expansionCheckThreshold)
            refusal = CheckFirstSector(record, entry, blockSize, key);
        if (refusal == 0 && !MemoryCanHold(blockSize))
            refusal = KFILE_ERROR_NOT_ENOUGH_MEMORY;
        if (refusal != 0)
            return refusal;
    }
    const int64_t start = int64_t(entry.position);
    // A member of file size 0 has no content, whatever bytes the tables
    // give it: it gets no sector read unit, so its window is left empty
    // rather than letting the align unit serve its stored bytes (a table,
    // compressed data) as content.
    const int64_t end = start + int64_t(entry.fileSize == 0 ? 0 : entry.storedSize);
    IOUnit* unit = nullptr;
    IOUnit* crcUnit = nullptr;
    IOUnitContainer container;
    if (plain) {
        // Plain: the stored bytes are the content.
        if (entry.storedSize != entry.fileSize)
            return KFILE_ERROR_FILE_INVALID;
        // The container is sized before any unit is made, so each unit the chain may use must be
        // counted here, the optional checksum unit included.
        container = IOUnitContainer::Create(IORangeUnit::ContainerSize(), IOCRCChecksumUnit::ContainerSize(),
                                            IOOwnedLockUnitInternal::ContainerSize(),
                                            IOReadOnlyKVRFileUnit::ContainerSize());
        // The chain needs a reference of its own, since the units release what lies beneath them;
        // without this, closing the member would take the record's reference.
        IOUnit::AddRef(record->unit);
        unit = IORangeUnit::Create(&container, start, end, record->unit);
        // A CRC of 0 means none is known, so no checksum unit is put in.
        if (entry.crc32 != 0)
            unit = IOCRCChecksumUnit::Create(&container, entry.fileSize, &IOKVRFileUnit::CheckCRC, &crcUnit, unit);
    } else {
        container = IOUnitContainer::Create(
            IORangeUnit::ContainerSize(), IOKivraSectorReadUnit::ContainerSize(),
            IOCRCChecksumUnit::ContainerSize(), IOAlignUnit::ContainerSize(),
            IOOwnedLockUnitInternal::ContainerSize(), IOReadOnlyKVRFileUnit::ContainerSize());
        IOUnit::AddRef(record->unit);
        unit = IORangeUnit::Create(&container, start, end, record->unit);
        if (single) {
            unit = IOKivraSectorReadUnit::CreateSingleUnit(&container, entry.fileSize, entry.storedSize,
                                                           entry.flags, key, unit);
            // Placed above the sector reader, so the checksum runs over the expanded content and
            // not over the stored bytes.
            if (entry.crc32 != 0)
                unit = IOCRCChecksumUnit::Create(&container, entry.fileSize, &IOKVRFileUnit::CheckCRC, &crcUnit,
                                                 unit);
            unit = IOAlignUnit::Create(&container, 0, blockSize, 1, 0, 0, 1, 1, unit);
        } else {
            unit = IOKivraSectorReadUnit::Create(&container, entry.fileSize, entry.storedSize, sectorSize,
                                                 entry.flags, key, unit);
            // Members whose sectors carry their own checksums get no whole-file checksum unit.
            if (entry.crc32 != 0 && (entry.flags & k_blockSectorChecksums) == 0)
                unit = IOCRCChecksumUnit::Create(&container, entry.fileSize, &IOKVRFileUnit::CheckCRC, &crcUnit,
                                                 unit);
            unit = IOAlignUnit::Create(&container, 0, blockSize, 1, 1, 1, 1, 1, unit);
        }
    }
    unit = IOOwnedLockUnitInternal::Create(&container, 0, unit);
    unit = IOReadOnlyKVRFileUnit::Create(&container, record, name, blockIndex, unit);
    if (unit == nullptr) {
        // Every Create that failed released what lay beneath it.
        IOUnitContainer::Discard(&container);
        return KFILE_ERROR_OPERATION_FAILED;
    }
    // The context can be set only now, as the outer unit did not exist when the checksum unit was
    // made. The cast to IOKVRFileUnit matters: CheckCRC casts the untyped pointer back to exactly
    // that type.
    if (crcUnit != nullptr)
        static_cast<IOChecksumUnit*>(crcUnit)->SetContext(static_cast<IOKVRFileUnit*>(unit));
    *file = unit;
    return 0;
}

uint32_t OpenOwnMember(KArchive* record, const char* name, IOUnit** file)
{
    *file = nullptr;
    bool deleted = false;
    const int64_t block = FindOwnBlock(record, name, &deleted);
    // A negative block means no entry was found; a deletion marker is reported in the same way, as
    // a missing file.
    if (block < 0 || deleted)
        return KFILE_ERROR_FILE_NOT_FOUND;
    return OpenArchiveMember(record, name, uint32_t(block), file);
}

} // namespace Tarvolin::Kivra
