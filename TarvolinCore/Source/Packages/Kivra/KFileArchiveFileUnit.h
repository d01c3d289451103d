// Archive file units ('kvr '): the outermost unit of every member chain.
// Besides the IO-unit operations they expose the member's block entry (file
// size, stored size, position, flags, file time, CRC-32, MD5) and give the
// checksum units of a chain callbacks to compare and record values.
//
//   IOKivraUnit              public class: the added operations
//   IOKivraUnitInternal      position, archive record, name
//   IOKVRFileUnit            a member of an archive (block index, entry)
//   IOReadOnlyKVRFileUnit    made by KFileOpenFileEx; Write fails
//   IOWriteOnlyKVRFileUnit   made by the archive writer; Read fails
//   IODiskFileUnit           a file found on disk
//
// A unit that holds an archive record holds one use of it, dropped in
// OnRelease.
#pragma once

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchive.h"

namespace Tarvolin {

class IOKivraUnit : public IOUnitWithIdentifier<IOUnitCode("kvr ")> {
public:
    virtual Kivra::KArchive* GetArchive() = 0;
    // The name the caller asked for.
    virtual const char* GetFileName() = 0;
    // The name (a member) or the path on disk (a disk file).
    virtual const char* GetFilePath() = 0;
    virtual bool GetFileCompressedSize(uint64_t* size) = 0;
    // The archive's own unit (a member) or the inner unit (a disk file).
    virtual IOUnit* GetOwnerIOUnit() = 0;
    virtual uint64_t GetFileArchiveOffset() = 0;
    virtual uint64_t GetFileTime() = 0;
    virtual uint32_t GetFileCRC() = 0;
    virtual const uint8_t* GetFileMD5() = 0;
    virtual uint8_t GetFileFlagByte() = 0;
    virtual void ClearFileFlagByte() = 0;
    virtual uint32_t GetFileFlags() = 0;
    virtual bool MarkDeleted() = 0;
    virtual bool IsEncrypted() = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// The archive file unit of a handle, or null when the unit is not one.
IOKivraUnit* AsKivraUnit(IOUnit* unit);

class IOKivraUnitInternal : public IOKivraUnit, public IOWritePosition {
public:
    // Takes a use of archive when it is not null; copies name.
    IOKivraUnitInternal(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive, const char* name) noexcept;
    ~IOKivraUnitInternal() override;

    bool OnRelease() override;
    Kivra::KArchive* GetArchive() override { return m_archive; }
    const char* GetFileName() override { return m_name; }

    // The sequential position of KFileReadFile and KFileWriteFile.
    uint32_t GetPosition() const { return m_writePosition; }
    void SetPosition(uint32_t position) { m_writePosition = position; }

protected:
    Kivra::KArchive* m_archive;
    char* m_name;
};

class IOKVRFileUnit : public IOKivraUnitInternal {
public:
    IOKVRFileUnit(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive, const char* name,
                  uint32_t blockIndex) noexcept;

    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    const char* GetFilePath() override { return GetFileName(); }
    bool GetFileCompressedSize(uint64_t* size) override;
    IOUnit* GetOwnerIOUnit() override;
    uint64_t GetFileArchiveOffset() override { return m_entry.position; }
    uint64_t GetFileTime() override { return uint64_t(m_entry.fileTime); }
    uint32_t GetFileCRC() override { return m_entry.crc32; }
    const uint8_t* GetFileMD5() override { return m_entry.md5; }
    uint8_t GetFileFlagByte() override { return m_entry.flagByte; }
    void ClearFileFlagByte() override;
    uint32_t GetFileFlags() override { return m_entry.flags; }
    bool MarkDeleted() override;
    bool IsEncrypted() override;

    uint32_t GetBlockIndex() const { return m_blockIndex; }
    const Kivra::BlockEntry& GetEntry() const { return m_entry; }

    // Callbacks of the checksum and sector units of a chain; context is the
    // file unit.
    static bool CheckCRC(void* unit, uint32_t crc);
    static void SetCompressedSize(void* unit, uint32_t size);
    static bool SetCRC(void* unit, uint32_t crc);
    static bool SetMD5(void* unit, const uint8_t digest[16]);
    // Copies file size, flags, file time, CRC-32, MD5 and flag byte (not
    // position, not stored size) and stores the destination's entry.
    static void CopyAttributes(IOKVRFileUnit* destination, IOKVRFileUnit* source);

protected:
    // Stores the unit's entry into the archive's block table (under the
    // registry mutex, so lookups never see it half written).
    void StoreEntry();

    uint32_t m_blockIndex;
    Kivra::BlockEntry m_entry;
    // Set for a member whose position and stored size another part stores
    // (the write pipeline): StoreEntry keeps those of the archive's entry.
    bool m_placedElsewhere = false;
    // Set once CheckCRC has seen a CRC-32 other than the entry's. The
    // checksum unit fails its own later transfers too, but reads that the
    // align unit above it serves from its cache never reach it, so the file
    // unit keeps the verdict itself.
    bool m_crcMismatch = false;
};

class IOReadOnlyKVRFileUnit : public IOKVRFileUnit {
public:
    // The unit over inner; null when inner is null. The entry is copied from
    // the archive and one use of the archive is taken.
    static IOUnit* Create(IOUnitContainer* container, Kivra::KArchive* archive, const char* name,
                          uint32_t blockIndex, IOUnit* inner);
    static uint32_t ContainerSize() { return sizeof(IOReadOnlyKVRFileUnit); }

    using IOKVRFileUnit::IOKVRFileUnit;
    // Forwards; once the whole-file CRC-32 has failed every read fails (a
    // retried read would otherwise pass the checksum unit, which has
    // already counted those bytes).
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
};

class IOWriteOnlyKVRFileUnit : public IOKVRFileUnit {
public:
    static IOUnit* Create(IOUnitContainer* container, Kivra::KArchive* archive, const char* name,
                          uint32_t blockIndex, IOUnit* inner);
    static uint32_t ContainerSize() { return sizeof(IOWriteOnlyKVRFileUnit); }

    using IOKVRFileUnit::IOKVRFileUnit;
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
};

class IODiskFileUnit : public IOKivraUnitInternal {
public:
    // The disk file unit over inner; null when inner is null. Takes a use of
    // archive when one is given.
    static IOUnit* Create(IOUnitContainer* container, Kivra::KArchive* archive, const char* name,
                          const char* diskPath, IOUnit* inner);
    static uint32_t ContainerSize() { return sizeof(IODiskFileUnit); }

    IODiskFileUnit(uint8_t ownsMemory, IOUnit* inner, Kivra::KArchive* archive, const char* name,
                   const char* diskPath) noexcept;
    ~IODiskFileUnit() override;

    const char* GetFilePath() override { return m_diskPath; }
    bool GetFileCompressedSize(uint64_t* size) override;
    IOUnit* GetOwnerIOUnit() override { return m_inner; }
    uint64_t GetFileArchiveOffset() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetFileCRC() override { return 0; }
    const uint8_t* GetFileMD5() override;
    uint8_t GetFileFlagByte() override { return 0; }
    void ClearFileFlagByte() override {}
    uint32_t GetFileFlags() override { return 0; }
    bool MarkDeleted() override { return false; }
    bool IsEncrypted() override { return false; }

private:
    char* m_diskPath;
};

} // namespace Tarvolin

namespace Tarvolin::Kivra {

// Builds the read chain of block blockIndex of record (file unit, range,
// sector read, CRC, align, lock, archive file unit as the entry needs).
// name is the name asked for: an enciphered member's key comes from its
// base name. 0 on success with *file set; otherwise a KFILE_ERROR code and
// *file null.
//
// The chain's cache block is never larger than the member (a sector, or
// the member when it is smaller than a sector; a single unit's whole
// content). Before a chain whose block is larger than what the codecs'
// ratio bounds let pass without a look (a compressed single unit, a first
// sector above k_expansionCheckThreshold) is built, the stored bytes of that
// block are judged under the member's codec (System_KComp::JudgeExpansion):
// a size they cannot expand to is refused with KFILE_ERROR_FILE_INVALID,
// a block memory cannot hold with KFILE_ERROR_NOT_ENOUGH_MEMORY. A plain
// member whose bytes do not lie in the container is refused as well.
uint32_t OpenArchiveMember(KArchive* record, const char* name, uint32_t blockIndex, IOUnit** file);
// The largest content the member of entry can deliver from the bytes that
// its archive's container really holds: 0 when its stored bytes do not all
// lie in the container (a container whose size cannot be had counts as
// holding them); the stored size for a plain member or a member stored as
// it is; for a compressed single unit any size (its codec is judged when it
// is opened, see OpenArchiveMember); for a sectored member what a sector
// table that fits the stored bytes can describe. Checked before a buffer of
// the member's file size is allocated.
uint64_t MemberContentLimit(KArchive* record, const BlockEntry& entry);
// For a member's chain: whether its file size is one MemberContentLimit
// allows (true for any other unit, such as a file on disk).
bool FileSizeIsDeliverable(IOUnit* file);
// Finds name in the record's own tables (not a deletion marker) and opens
// it: for the archive's special members, which are read while its tables
// load. 0 on success, else a KFILE_ERROR code.
uint32_t OpenOwnMember(KArchive* record, const char* name, IOUnit** file);

} // namespace Tarvolin::Kivra
