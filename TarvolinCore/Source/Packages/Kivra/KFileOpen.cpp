// Opening and closing archives: the three forms (an archive in a file or
// unit, a folder-backed archive, a view), the header search, loading the
// tables on first use, the compact block table, and closing.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileCipherTables.h"
#include "Packages/Kivra/KFileFormat.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/File/Streaming.h"
#include "System/String.h"

namespace Tarvolin::Kivra {

namespace {

// The header search reads the unit in windows of this size.
constexpr uint32_t k_searchWindowSize = 4096;

// Sector sizes above 512 << 22 (2 GiB) cannot be represented.
constexpr uint16_t k_maximumSectorShift = 22;

// Open mode of an archive file: read, no lock, must exist; with open flag
// 16 also write.
constexpr File::OpenMode k_archiveReadMode = File::kOpenRead | File::kOpenNoLock | File::kOpenMustExist;
// Must-exist stays in this mode as well, so opening an archive for changes does not create a file
// that is absent.
constexpr File::OpenMode k_archiveReadWriteMode = k_archiveReadMode | File::kOpenWrite;

// The POSIX file layer's category and its "open call failed" code.
constexpr uint32_t k_posixCategory = ErrorState::k_categoryCore;
constexpr uint32_t k_posixCannotOpen = ErrorState::k_cannotOpen;

// All three hooks are null until they are set. Their callers load the pointer into a local once
// and test and call that copy, so a change from another thread between the test and the call
// cannot make them call null.
std::atomic<NameIndexBuildHook> s_nameIndexBuild{nullptr};
std::atomic<NameIndexFreeHook> s_nameIndexFree{nullptr};
std::atomic<AttributesLoadHook> s_attributesLoad{nullptr};

// The number of bits needed to hold value: 0 gives 0, 255 gives 8, 256 gives 9. PackBlockTable
// sizes its fields with it, and a field of width 0 takes no room and reads back as 0.
uint32_t BitLength(uint64_t value)
{
    return value == 0 ? 0 : uint32_t(64 - std::countl_zero(value));
}

// The depth of the calling thread's newest error record, or -1.
int32_t ErrorDepth()
{
    // Callers note this depth before a call that may fail and hand it to HasNewErrorRecord
    // afterwards. With no record yet, -1 makes a record of depth 0 count as new.
    const ErrorState::TextRecord* head = ErrorState::GetTexts();
    return head != nullptr ? head->depth : -1;
}

// Whether a record newer than depth has the category (and, unless 0, the
// code).
bool HasNewErrorRecord(int32_t depth, uint32_t category, uint32_t code)
{
    // The walk starts at the newest record and stops at the first one that is not deeper than the
    // noted depth. With a noted depth of 3 and records 5, 4 and 3, it looks at 5 and 4 and leaves
    // 3 alone.
    for (const ErrorState::TextRecord* record = ErrorState::GetTexts();
         record != nullptr && record->depth > depth; record = record->next)
        if (record->category == category && (code == 0 || record->code == code))
            return true;
    return false;
}

// Copies text into a '\'-separated folder string with a trailing '\' when
// not empty, at most 259 characters.
void SetFolder(StdString* folder, const char* text)
{
    char buffer[k_archivePathSize];
    String::Copy(buffer, text != nullptr ? text : "", sizeof buffer);
    for (char* p = buffer; *p != '\0'; ++p)
        if (*p == '/')
            *p = '\\';
    size_t length = std::strlen(buffer);
    // An empty folder stays empty: adding a separator would turn "no folder" into a path that
    // starts with one.
    if (length != 0 && buffer[length - 1] != '\\') {
        // The separator needs one more character plus the terminator. A text of 258 characters
        // still gets it appended; at 259 the buffer is full, so the last character is overwritten
        // and the result still ends in a separator.
        if (length + 1 < sizeof buffer) {
            buffer[length] = '\\';
            buffer[length + 1] = '\0';
        } else {
            buffer[length - 1] = '\\';
        }
    }
    folder->assign(buffer);
}

// Reads exactly size bytes at offset, in pieces that fit the unit's
// 32-bit reads.
bool ReadExactly(IOUnit* unit, uint8_t* buffer, uint64_t offset, uint64_t size)
{
    while (size != 0) {
        // 0x40000000 is 1 GiB, so a table of 2.5 GiB is read as 1, 1 and 0.5 GiB. A size of 0
        // skips the loop and succeeds without touching the unit.
        const uint32_t piece = uint32_t(std::min<uint64_t>(size, 0x40000000u));
        // The unit takes a signed offset. One above INT64_MAX would turn negative in the cast, so
        // it is refused first.
        if (offset > uint64_t(INT64_MAX) || !unit->Read(buffer, int64_t(offset), piece, nullptr))
            return false;
        buffer += piece;
        offset += piece;
        size -= piece;
    }
    return true;
}

// How loading a table ended: read, the container could not be read (the
// next use tries again), or the table is not what the header says.
enum class TableStatus { loaded, unreadable, invalid };

// Reads one table of count 16-byte entries at absolute position, stored in
// storedSize bytes (plainly when that equals count * 16, else compressed),
// deciphered with key, into destination (count * 16 bytes). A plain table
// is bytes the container holds; a compressed one is expanded only when its
// stored bytes can give exactly count * 16 bytes under their codec, and
// only into memory that can be had.
TableStatus ReadTable(KArchive* record, uint64_t position, uint64_t storedSize, uint32_t count, uint32_t key,
                      StdVector<uint8_t>* destination)
{
    uint64_t unitSize = 0;
    if (!record->unit->GetSize(&unitSize))
        return TableStatus::unreadable;
    const uint64_t expected = uint64_t(count) * k_tableEntrySize;
    // The room is compared by subtraction, after position is known to lie inside the unit, so a
    // huge position or size from the header cannot wrap around and pass. A stored size of 0 is
    // refused too, since the callers ask for at least one entry.
    if (position > unitSize || storedSize > unitSize - position || storedSize == 0)
        return TableStatus::invalid;
    if (storedSize == expected) {
        // Lack of memory is reported as unreadable, not invalid: the table itself may be good, and
        // LoadArchiveTables tries an unreadable one again.
        if (!MemoryCanHold(expected))
            return TableStatus::unreadable;
        destination->resize(size_t(expected));
        if (!ReadExactly(record->unit, destination->data(), position, expected))
            return TableStatus::unreadable;
        DecipherBytes(destination->data(), destination->size(), key);
        return TableStatus::loaded;
    }
    // Compressed: the expanded size must fit the codecs' 32-bit lengths.
    if (expected > UINT32_MAX || storedSize > UINT32_MAX || !MemoryCanHold(storedSize))
        return TableStatus::invalid;
    StdVector<uint8_t> stored(size_t(storedSize), 0);
    if (!ReadExactly(record->unit, stored.data(), position, storedSize))
        return TableStatus::unreadable;
    // The stored bytes are deciphered before they are expanded, because the cipher lies over the
    // compressed form; MayExpandTo and Decompress both need the deciphered bytes.
    DecipherBytes(stored.data(), stored.size(), key);
    if (!System_KComp::MayExpandTo(stored.data(), uint32_t(storedSize), expected))
        return TableStatus::invalid;
    if (!MemoryCanHold(expected))
        return TableStatus::unreadable;
    destination->assign(size_t(expected), 0);
    // length goes in as the room in destination and comes back as the number of bytes produced.
    // Fewer than expected would leave zero-filled entries at the end, so that counts as invalid
    // even when the codec reports success.
    uint32_t length = uint32_t(expected);
    if (!System_KComp::Decompress(destination->data(), &length, stored.data(), uint32_t(storedSize)) ||
        length != expected)
        return TableStatus::invalid;
    // Set as soon as one table turns out to be compressed; a plain table read later leaves it as
    // it is.
    record->tablesCompressed = 1;
    return TableStatus::loaded;
}

TableStatus LoadHashTable(KArchive* record)
{
    const ArchiveHeader& header = record->header;
    const uint32_t count = header.hashTableCount;
    // An archive without hash slots cannot be searched for a file, so a count of 0 is invalid
    // here, while LoadBlockTable accepts 0 blocks.
    if (count == 0)
        return TableStatus::invalid;
    // The header holds no stored size, so it is the distance from the hash table to the block
    // table, cut to 32 bits. With 4096 slots a distance of 65536 means a plain table, since 4096 *
    // 16 = 65536; any other distance is treated as compressed.
    const uint32_t storedSize = header.blockTablePosition - header.hashTablePosition;
    StdVector<uint8_t> bytes;
    const TableStatus status = ReadTable(record, record->archiveStart + header.HashTablePosition64(), storedSize,
                                         count, k_hashTableKey, &bytes);
    if (status != TableStatus::loaded)
        return status;
    record->hashTable.resize(count);
    // The bytes are copied straight over the slots, so HashEntry must keep the size and field
    // order of the 16-byte entry in the container.
    std::memcpy(record->hashTable.data(), bytes.data(), bytes.size());
    for (HashEntry& entry : record->hashTable)
        entry.reserved = 0;
    return TableStatus::loaded;
}

// Fills blockEntries with positions that are absolute in the unit but built from 32 bits only.
// LoadExtendedBlockTable adds the upper bits, so it has to run after this.
TableStatus LoadBlockTable(KArchive* record)
{
    const ArchiveHeader& header = record->header;
    const uint32_t count = header.blockTableCount;
    // An archive with no files is valid: blockEntries stays empty and nothing is read.
    if (count == 0)
        return TableStatus::loaded;
    const uint64_t blockPosition = header.BlockTablePosition64();
    uint64_t storedSize;
    // The stored size is what lies between this table and the next thing behind it: the extended
    // block table if there is one, else the end of the archive that SearchHeader worked out.
    if (header.extendedBlockTablePosition != 0) {
        if (header.extendedBlockTablePosition < blockPosition)
            return TableStatus::invalid;
        storedSize = header.extendedBlockTablePosition - blockPosition;
    } else {
        const uint64_t room = record->archiveEnd - record->archiveStart;
        if (blockPosition > room)
            return TableStatus::invalid;
        // Example: 100 blocks at position 5000 as the last table need 1600 bytes. If the container
        // goes on to 6600 or beyond, the room is 6600 and the stored size 1600, a plain table. If
        // it ends at 6000, the stored size is 1000 and the table is read as compressed.
        storedSize = room - blockPosition;
    }
    StdVector<uint8_t> bytes;
    const TableStatus status =
        ReadTable(record, record->archiveStart + blockPosition, storedSize, count, k_blockTableKey, &bytes);
    if (status != TableStatus::loaded)
        return status;
    // ReadTable checked the memory for the 16-byte entries on disk. The entries in memory have a
    // size of their own, so the count is checked again before they are made.
    if (!MemoryCanHold(uint64_t(count) * sizeof(BlockEntry)))
        return TableStatus::unreadable;
    // The disk entry supplies four fields. The checksum, digest and file time keep the defaults of
    // BlockEntry{} until the attributes hook has values for them.
    record->blockEntries.assign(count, BlockEntry{});
    for (uint32_t i = 0; i < count; ++i) {
        DiskBlockEntry disk;
        std::memcpy(&disk, bytes.data() + size_t(i) * k_tableEntrySize, sizeof disk);
        BlockEntry& entry = record->blockEntries[i];
        entry.position = record->archiveStart + disk.positionLow;
        entry.storedSize = disk.storedSize;
        entry.fileSize = disk.fileSize;
        entry.flags = disk.flags;
    }
    return TableStatus::loaded;
}

TableStatus LoadExtendedBlockTable(KArchive* record)
{
    const ArchiveHeader& header = record->header;
    if (header.extendedBlockTablePosition == 0)
        return TableStatus::loaded;
    const uint32_t count = header.blockTableCount;
    uint64_t unitSize = 0;
    if (!record->unit->GetSize(&unitSize))
        return TableStatus::unreadable;
    const uint64_t position = record->archiveStart + header.extendedBlockTablePosition;
    // Each block has 2 bytes here: bits 32 to 47 of its position.
    const uint64_t size = uint64_t(count) * 2;
    // The first comparison catches a sum that wrapped around; the other two keep the whole table
    // inside the unit without adding, so they cannot wrap.
    if (position < record->archiveStart || position > unitSize || size > unitSize - position)
        return TableStatus::invalid;
    if (count == 0)
        return TableStatus::loaded;
    StdVector<uint8_t> bytes(size_t(size), 0);
    if (!ReadExactly(record->unit, bytes.data(), position, size))
        return TableStatus::unreadable;
    for (uint32_t i = 0; i < count && i < record->blockEntries.size(); ++i) {
        const uint64_t high = uint64_t(bytes[2 * i]) | (uint64_t(bytes[2 * i + 1]) << 8);
        BlockEntry& entry = record->blockEntries[i];
        // The archive start is taken off before the high half is put in and added again after,
        // because the disk halves form a position relative to the archive. With the archive at
        // 512, a low half of 0x1000 and a high half of 1, the entry goes from 512 + 0x1000 to 512
        // + 0x100001000.
        entry.position = record->archiveStart + ((high << 32) | (entry.position - record->archiveStart));
    }
    return TableStatus::loaded;
}

// Forgets whatever a failed load left and marks the record damaged. The
// header keeps its counts, so that a later load can try again.
void MarkTablesDamaged(KArchive* record, TableStatus status)
{
    record->blockEntries.clear();
    record->blockEntries.shrink_to_fit();
    // The hash table may have loaded well before a later table failed. It must go all the same:
    // LoadArchiveTables takes a filled hash table as a sign of success and would return true on
    // the next call.
    record->hashTable.clear();
    record->hashTable.shrink_to_fit();
    FreePackedBlockInfo(record);
    FreeNameIndex(record);
    record->digestIndex.clear();
    record->digestIndexBuilt = 1;
    record->tablesLoaded = 0;
    // The two values lead to different behaviour later: k_tablesInvalid makes LoadArchiveTables
    // refuse at once from then on, while k_tablesUnreadable lets the next call read the container
    // again.
    record->tablesDamaged = status == TableStatus::unreadable ? k_tablesUnreadable : k_tablesInvalid;
    record->dataEnd = ~uint64_t(0);
}

// --- the header search ---------------------------------------------------------

enum class SearchResult { found, notArchive, httpError, sizeFailed };

// Looks at one candidate position after another and fills the header, start and end of the record
// from a valid one. A user header redirects the search to the position it names; anything else
// moves it on by k_headerSearchStep. Normally the first valid header wins. With takeLast a first
// pass over the container only notes the last valid position, and a short second pass starts there
// and takes it.
SearchResult SearchHeader(KArchive* record)
{
    IOUnit* unit = record->unit;
    uint64_t size = 0;
    if (!unit->GetSize(&size))
        return SearchResult::sizeFailed;

    const bool onlyStart = (record->openFlags & KFILE_OPEN_NO_SEARCH) != 0;
    // With both flags the one candidate examined is taken when it is valid:
    // remembering it and then ending the search at once would refuse a
    // valid archive.
    const bool takeLast = (record->openFlags & KFILE_OPEN_LAST_HEADER) != 0 && !onlyStart;

    uint8_t window[k_searchWindowSize];
    uint64_t windowStart = 0;
    // A length of 0 means the window holds nothing yet, so the first candidate always causes a
    // read.
    uint32_t windowLength = 0;
    uint64_t candidate = 0;
    bool sawValid = false;
    uint64_t lastValid = 0;
    bool secondPass = false;

    for (;;) {
        bool ended = false;
        // candidate is compared with size first so that the subtraction cannot wrap. A candidate
        // needs more bytes behind it than a version 1 header takes, or the search ends.
        if (candidate >= size || size - candidate <= k_headerSizeVersion1) {
            ended = true;
        } else if (!(candidate >= windowStart && candidate - windowStart + k_headerSizeVersion1 <= windowLength)) {
            // The depth is noted before the read so that a failed range request, which leaves a
            // record of its category, can be told from an ordinary failed read.
            const int32_t depth = ErrorDepth();
            uint32_t got = 0;
            if (candidate > uint64_t(INT64_MAX) ||
                !unit->Read(window, int64_t(candidate), k_searchWindowSize, &got)) {
                if (HasNewErrorRecord(depth, kStreamingRangeErrorCategory, 0))
                    return SearchResult::httpError;
                // Any other failed read counts as zero bytes. That ends the search just as the end
                // of the container does, so a valid header noted earlier can still be taken.
                got = 0;
            }
            // The window starts at the candidate itself, so the following candidates are served
            // from memory until a header no longer fits in what was read.
            windowStart = candidate;
            windowLength = got;
            if (got < k_headerSizeVersion1)
                ended = true;
        }
        if (ended) {
            // Setting secondPass first makes this turn happen at most once. The header at
            // lastValid is decoded again and accepted, which spares keeping a copy of it from the
            // first pass.
            if (takeLast && sawValid && !secondPass) {
                secondPass = true;
                candidate = lastValid;
                continue;
            }
            return SearchResult::notArchive;
        }

        const uint8_t* bytes = window + (candidate - windowStart);
        uint32_t magic;
        std::memcpy(&magic, bytes, 4);
        if (magic == k_userHeaderMagic) {
            ArchiveUserHeader user;
            DecodeUserHeader(bytes, &user);
            // An offset of 0 would examine the same position forever: such
            // a user header is taken as no header at all.
            if (user.headerOffset != 0) {
                // The user data begins right behind the user header, while the next candidate is
                // headerOffset bytes from its start. For one at 0 with an offset of 1024, the
                // search goes on at 1024. The continue also passes over the onlyStart test below,
                // so KFILE_OPEN_NO_SEARCH still finds an archive behind a user header.
                record->userDataPosition = candidate + k_userHeaderSize;
                record->userDataSize = user.userDataSize;
                candidate += user.headerOffset;
                continue;
            }
        } else if (magic == k_archiveHeaderMagic) {
            ArchiveHeader header;
            DecodeArchiveHeader(bytes, &header);
            const uint64_t hashEnd = header.HashTablePosition64() + uint64_t(header.hashTableCount) * k_tableEntrySize;
            const uint64_t blockEnd = header.BlockTablePosition64() + uint64_t(header.blockTableCount) * k_tableEntrySize;
            // Without an extended table its position is 0 and this is just 2 bytes per block. That
            // is no more than blockEnd, which counts 16 per block, so it does not move the end.
            const uint64_t extendedEnd = header.extendedBlockTablePosition + uint64_t(header.blockTableCount) * 2;
            const uint64_t tablesEnd = std::max({hashEnd, blockEnd, extendedEnd});
            // The archive ends where its tables end, but never beyond the
            // container: what is left of the container behind the
            // candidate (not the whole container's size) bounds it. A
            // compressed last table ends the container before its entries'
            // plain size would, so this bound is what gives such a table
            // its stored size when the archive does not start at 0.
            const uint64_t archiveEnd = candidate + std::min(size - candidate, tablesEnd);
            // The shift limit protects the sector size OpenArchive computes, which reaches 2^31 at
            // most and so fits 32 bits. The extended table position must stay within 48 bits.
            const bool valid = header.HeaderSizeFitsVersion() &&
                               header.sectorShift <= k_maximumSectorShift &&
                               header.extendedBlockTablePosition < (uint64_t(1) << 48) &&
                               header.HashTablePosition64() < archiveEnd &&
                               header.BlockTablePosition64() < archiveEnd;
            if (valid) {
                // In the first pass of a takeLast search the record is left without a header; the
                // branch is entered once secondPass is set.
                if (!takeLast || secondPass) {
                    record->header = header;
                    record->archiveStart = candidate;
                    record->archiveEnd = archiveEnd;
                    return SearchResult::found;
                }
                sawValid = true;
                lastValid = candidate;
            }
        }
        // Reached when the one candidate was no usable header. A good header has returned above,
        // and a user header has already moved on.
        if (onlyStart)
            return SearchResult::notArchive;
        candidate += k_headerSearchStep;
    }
}

// "KFileOpenArchive - KFILE_ERROR_NOT_ARCHIVE - <path>: not a regular file".
void ReportNotRegular(const char* path)
{
    SetLastArchiveError(KFILE_ERROR_NOT_ARCHIVE);
    // The fixed words of the message take 65 characters, so the 96 extra leave room for them and
    // the terminator next to a path of full length.
    char text[k_archivePathSize + 96];
    String::Format(text, sizeof text, "KFileOpenArchive - KFILE_ERROR_NOT_ARCHIVE - %s: not a regular file", path);
    ErrorState::AddText(KFILE_ERROR_NOT_ARCHIVE, text, ErrorState::k_categoryArchive);
}

// Runs the search on a new record and registers it; on failure the record
// is released (and so destroyed).
bool OpenArchive(KArchive* record, ArchiveHandle* out)
{
    // The caller has already taken a reference on the record. Each failure path drops it once, so
    // the caller must not touch the record after a false result.
    switch (SearchHeader(record)) {
    case SearchResult::found:
        break;
    case SearchResult::sizeFailed:
        ReleaseArchive(record);
        return false;
    case SearchResult::httpError: {
        SetLastArchiveError(KFILE_ERROR_NOT_ARCHIVE);
        char text[k_archivePathSize + 64];
        String::Format(text, sizeof text, "OpenArchive - HTTP error - %s", record->name);
        ErrorState::AddText(KFILE_ERROR_NOT_ARCHIVE, text, ErrorState::k_categoryArchive);
        ReleaseArchive(record);
        return false;
    }
    case SearchResult::notArchive:
        // Reported before the release, because the message reads the name out of the record and
        // the release destroys it.
        ReportArchiveError(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive", record->name);
        ReleaseArchive(record);
        return false;
    }
    // A shift of 3 gives sectors of 4096 bytes.
    record->sectorSize = uint32_t(512) << record->header.sectorShift;
    record->checksumFlags = KFILE_CHECKSUM_CRC32;
    record->compressionSteps.assign(1, CompressionStep{k_compressionZlib, 0});
    // Registering comes last, so a handle leads to a record whose header, limits and defaults are
    // already in place. The tables are still missing; LoadArchiveTables reads them on first use.
    const ArchiveHandle handle = RegisterArchive(record);
    if (handle == 0) {
        ReportArchiveError(KFILE_ERROR_OPERATION_FAILED, "OpenArchive", record->name);
        ReleaseArchive(record);
        return false;
    }
    // Written on success only, and a caller that does not want the handle may pass null.
    if (out != nullptr)
        *out = handle;
    return true;
}

} // namespace

// --- folder-backed archives ---------------------------------------------------------

bool OpenFolderArchive(const char* folder, int32_t priority, uint32_t flags, ArchiveHandle* out)
{
    KArchive* record = AllocateArchiveRecord();
    record->priority = priority;
    record->sequence = NextArchiveSequence();
    record->openFlags = flags;
    // Taken before registering, so that the failure path below has a reference to drop.
    AddArchiveReference(record);
    SetFolder(&record->folder, folder);
    // A folder has no tables to read. The record gets no unit either, and that is how
    // LoadArchiveTables and KFileOpenArchiveView recognise this form.
    record->tablesLoaded = 1;
    const ArchiveHandle handle = RegisterArchive(record);
    if (handle == 0) {
        ReportArchiveError(KFILE_ERROR_OPERATION_FAILED, "OpenFolderArchive", folder);
        ReleaseArchive(record);
        return false;
    }
    if (out != nullptr)
        *out = handle;
    return true;
}

// --- bit arrays ------------------------------------------------------------------------

void BitArray::Create(uint64_t bits, uint8_t fill)
{
    // An array that is created again gives back its old memory first.
    Free();
    // Rounded up to whole bytes: 13 bits take 2 bytes. The fill value is a byte pattern, so 0xFF
    // sets every bit and 0 clears them.
    const uint64_t byteLength = (bits + 7) / 8;
    bytes = static_cast<uint8_t*>(Memory::Allocate(size_t(byteLength)));
    std::memset(bytes, fill, size_t(byteLength));
    bitLength = bits;
}

void BitArray::Clear()
{
    // Zeroes the bits but keeps the memory and the length, unlike Free.
    if (bytes != nullptr)
        std::memset(bytes, 0, size_t((bitLength + 7) / 8));
}

void BitArray::Free()
{
    Memory::Free(bytes);
    bytes = nullptr;
    // With the length at 0 as well, a later Read returns 0 and a later Write of one or more bits
    // is refused before either reaches the null pointer.
    bitLength = 0;
}

// Stores the low n bits of value from bit p on, lowest bit first, leaving the neighbouring bits as
// they were. A write that would pass the end is refused whole, with nothing changed.
bool BitArray::Write(uint64_t p, uint32_t n, uint64_t value)
{
    if (n > 64 || p > bitLength || n > bitLength - p)
        return false;
    while (n != 0) {
        const uint32_t offset = uint32_t(p & 7);
        // One turn handles the part of the field inside one byte. Writing 6 bits with the value 45
        // (binary 101101) at bit 5: the first turn puts the low 3 bits, 101, in bits 5 to 7
        // through mask 0xE0, and the second puts the remaining 101 in bits 0 to 2 of the next byte
        // through mask 0x07.
        const uint32_t take = std::min<uint32_t>(8 - offset, n);
        const uint32_t mask = ((1u << take) - 1) << offset;
        uint8_t& byte = bytes[p >> 3];
        byte = uint8_t((byte & ~mask) | ((uint32_t(value) << offset) & mask));
        value = take < 64 ? value >> take : 0;
        p += take;
        n -= take;
    }
    return true;
}

uint64_t BitArray::Read(uint64_t p, uint32_t n) const
{
    if (n > 64)
        n = 64;
    if (p >= bitLength)
        return 0;
    // Where Write refuses, Read shortens: 8 bits asked for at bit 10 of a 13-bit array become 3,
    // and the upper bits of the result are 0. A caller cannot tell such a result from a stored
    // small number.
    if (n > bitLength - p)
        n = uint32_t(bitLength - p);
    uint64_t value = 0;
    uint32_t shift = 0;
    while (n != 0) {
        const uint32_t offset = uint32_t(p & 7);
        const uint32_t take = std::min<uint32_t>(8 - offset, n);
        const uint64_t bits = (uint64_t(bytes[p >> 3]) >> offset) & ((1u << take) - 1);
        // The pieces come lowest first, so each is placed above the bits already gathered, which
        // undoes the order Write used.
        value |= bits << shift;
        shift += take;
        p += take;
        n -= take;
    }
    return value;
}

// --- hooks -------------------------------------------------------------------------------

void SetNameIndexHooks(NameIndexBuildHook build, NameIndexFreeHook free)
{
    // An index is given to the free hook that is set when it is dropped, not to the one that was
    // set when it was built, so the two functions must belong together.
    s_nameIndexBuild.store(build);
    s_nameIndexFree.store(free);
}

void SetAttributesLoadHook(AttributesLoadHook hook)
{
    s_attributesLoad.store(hook);
}

void FreeNameIndex(KArchive* record)
{
    if (record->nameIndex == nullptr)
        return;
    if (NameIndexFreeHook free = s_nameIndexFree.load())
        free(record->nameIndex);
    record->nameIndex = nullptr;
}

void FreePackedBlockInfo(KArchive* record)
{
    PackedBlockInfo* packed = record->packedBlockInfo;
    if (packed == nullptr)
        return;
    packed->entries.Free();
    packed->nameRemainders.Free();
    Memory::Free(packed->crc32);
    Memory::Free(packed->md5);
    Memory::Free(packed->fileTimes);
    // The object was made by placement new in memory from Memory::Allocate. So its destructor is
    // called by hand, which frees the list of flag values, and only then is the raw memory given
    // back.
    packed->~PackedBlockInfo();
    Memory::Free(packed);
    record->packedBlockInfo = nullptr;
}

// --- tables ------------------------------------------------------------------------------

void ResetArchiveTables(KArchive* record, uint32_t hashCount)
{
    record->blockEntries.clear();
    record->blockEntries.shrink_to_fit();
    FreePackedBlockInfo(record);
    FreeNameIndex(record);
    // Both name hashes and the block index are set to the empty mark, so every slot counts as
    // free.
    record->hashTable.assign(hashCount, HashEntry{k_hashSlotEmpty, k_hashSlotEmpty, 0xFFFF, 0xFF, 0xFF,
                                                  k_hashSlotEmpty});
    record->header.blockTableCount = 0;
    record->header.hashTableCount = hashCount;
    record->digestIndex.clear();
    record->digestIndexBuilt = 1;
    // Marks the new empty tables as the current ones, so LoadArchiveTables does not read the
    // container's tables over them.
    record->tablesLoaded = 1;
    record->dataEnd = ~uint64_t(0);
}

bool LoadArchiveTables(KArchive* record)
{
    // The registry lock is held for the whole load, hooks included, so two threads that use an
    // archive for the first time cannot both fill its tables.
    Mutex::ScopedLock hold(GetRegistryMutex());
    // A filled hash table or packed block info also counts as loaded. The packed info matters in
    // compact mode, where a built name index lets the hash table go.
    if (record->tablesLoaded || !record->hashTable.empty() || record->packedBlockInfo != nullptr)
        return true;
    // Tables that contradict the header are not tried again. After k_tablesUnreadable the code
    // goes on and makes a new attempt.
    if (record->tablesDamaged == k_tablesInvalid)
        return false;
    if (record->unit == nullptr || record->IsView()) {
        // Folder-backed archives and views have no tables of their own.
        record->tablesLoaded = 1;
        return true;
    }
    struct Step {
        TableStatus (*load)(KArchive*);
        const char* failure;
    };
    // The order matters: the extended table only completes positions that the block table has put
    // in place. The first step that fails ends the load, and MarkTablesDamaged drops what the
    // earlier ones filled.
    static const Step k_steps[] = {
        {&LoadHashTable, "Unable to read archive hash table: \"%s\"\n"},
        {&LoadBlockTable, "Unable to read archive block table: \"%s\"\n"},
        {&LoadExtendedBlockTable, "Unable to read extended block table: \"%s\"\n"},
    };
    for (const Step& step : k_steps) {
        const TableStatus status = step.load(record);
        if (status != TableStatus::loaded) {
            Debug::Printf(&Debug::Output, step.failure, record->name);
            MarkTablesDamaged(record, status);
            return false;
        }
    }
    // Clears the mark that an earlier unreadable attempt may have left.
    record->tablesDamaged = 0;
    // An archive opened for writing stays unpacked even when compact mode is asked for, because
    // SetBlockEntry cannot change packed entries.
    if ((record->openFlags & KFILE_OPEN_COMPACT) != 0 && (record->openFlags & KFILE_OPEN_READ_WRITE) == 0) {
        // Packing comes before the name index is built, since the index keeps its name remainders
        // in the packed block info.
        PackBlockTable(record);
        if (NameIndexBuildHook build = s_nameIndexBuild.load())
            build(record);
    }
    if (!(IsStreamingInitialized() && IsStreamingTrial())) {
        // Runs after packing, so the attributes go straight to where the entries now live. A
        // failure here is only printed: the archive stays usable without them, so the load still
        // succeeds.
        if (AttributesLoadHook load = s_attributesLoad.load()) {
            if (!load(record))
                Debug::Printf(&Debug::Output, "Unable to read extra attributes: \"%s\"\n", record->name);
        }
    }
    record->digestIndexBuilt = 0;
    record->tablesLoaded = 1;
    return true;
}

bool ArchiveTablesDamaged(KArchive* record)
{
    // Asking loads the tables if that has not happened yet. The answer is also true when the
    // container could not be read this time, so it can change on a later call.
    return !LoadArchiveTables(record);
}

uint32_t GetBlockCount(const KArchive* record)
{
    // Does not load anything: before LoadArchiveTables the count is 0. The entries live either in
    // the packed form or in blockEntries, because PackBlockTable empties the second when it makes
    // the first.
    if (record->packedBlockInfo != nullptr)
        return record->packedBlockInfo->blockCount;
    return uint32_t(record->blockEntries.size());
}

bool GetBlockEntry(BlockEntry* out, const KArchive* record, uint32_t blockIndex)
{
    *out = BlockEntry{};
    if (const PackedBlockInfo* packed = record->packedBlockInfo) {
        if (blockIndex >= packed->blockCount)
            return false;
        // Entries lie bit by bit without gaps, each in the order position, file size, stored size,
        // flags index. With widths of 30, 20, 18 and 2 an entry has 70 bits, and block 3 starts at
        // bit 210. PackBlockTable writes the same order, so the two must change together.
        uint64_t p = uint64_t(blockIndex) * packed->entryWidth;
        out->position = packed->entries.Read(p, packed->positionBits);
        p += packed->positionBits;
        out->fileSize = uint32_t(packed->entries.Read(p, packed->fileSizeBits));
        p += packed->fileSizeBits;
        out->storedSize = uint32_t(packed->entries.Read(p, packed->storedSizeBits));
        p += packed->storedSizeBits;
        const uint64_t flagsIndex = packed->entries.Read(p, packed->flagsIndexBits);
        out->flags = flagsIndex < packed->flagsValues.size() ? packed->flagsValues[size_t(flagsIndex)] : 0;
        // An attribute the open flags did not ask to keep has no array, and the field in out stays
        // at its default.
        if (packed->crc32 != nullptr)
            out->crc32 = packed->crc32[blockIndex];
        if (packed->md5 != nullptr)
            std::memcpy(out->md5, packed->md5[blockIndex], 16);
        if (packed->fileTimes != nullptr)
            out->fileTime = packed->fileTimes[blockIndex];
        return true;
    }
    if (blockIndex >= record->blockEntries.size())
        return false;
    *out = record->blockEntries[blockIndex];
    return true;
}

bool SetBlockEntry(KArchive* record, uint32_t blockIndex, const BlockEntry& entry)
{
    // Packed fields are just wide enough for the largest values found at packing time. A new value
    // might not fit, so changes are refused there.
    if (record->packedBlockInfo != nullptr || blockIndex >= record->blockEntries.size())
        return false;
    record->blockEntries[blockIndex] = entry;
    return true;
}

void SetBlockEntryDigest(KArchive* record, uint32_t blockIndex, const uint8_t* digest)
{
    SetBlockEntryAttributes(record, blockIndex, nullptr, nullptr, digest);
}

void SetBlockEntryAttributes(KArchive* record, uint32_t blockIndex, const int64_t* fileTime,
                             const uint32_t* crc32, const uint8_t* md5)
{
    // A null argument leaves that attribute as it is. In packed form an attribute without an array
    // is ignored without any notice, and so is a block index out of range in both forms.
    if (PackedBlockInfo* packed = record->packedBlockInfo) {
        if (blockIndex >= packed->blockCount)
            return;
        if (fileTime != nullptr && packed->fileTimes != nullptr)
            packed->fileTimes[blockIndex] = *fileTime;
        if (crc32 != nullptr && packed->crc32 != nullptr)
            packed->crc32[blockIndex] = *crc32;
        if (md5 != nullptr && packed->md5 != nullptr)
            std::memcpy(packed->md5[blockIndex], md5, 16);
        return;
    }
    if (blockIndex >= record->blockEntries.size())
        return;
    BlockEntry& entry = record->blockEntries[blockIndex];
    if (fileTime != nullptr)
        entry.fileTime = *fileTime;
    if (crc32 != nullptr)
        entry.crc32 = *crc32;
    if (md5 != nullptr)
        std::memcpy(entry.md5, md5, 16);
}

bool PackBlockTable(KArchive* record)
{
    // A second call changes nothing and succeeds.
    if (record->packedBlockInfo != nullptr)
        return true;
    const uint32_t count = uint32_t(record->blockEntries.size());
    void* memory = Memory::Allocate(sizeof(PackedBlockInfo), Memory::k_zeroFill);
    PackedBlockInfo* packed = new (memory) PackedBlockInfo();
    uint64_t maxPosition = 0;
    uint32_t maxStored = 0;
    uint32_t maxFile = 0;
    // First pass: finds the largest value of each field and collects the distinct flags, so that
    // an entry can hold a short index in place of the full flags.
    for (const BlockEntry& entry : record->blockEntries) {
        maxPosition = std::max(maxPosition, entry.position);
        maxStored = std::max(maxStored, entry.storedSize);
        maxFile = std::max(maxFile, entry.fileSize);
        if (std::find(packed->flagsValues.begin(), packed->flagsValues.end(), entry.flags) ==
            packed->flagsValues.end())
            packed->flagsValues.push_back(entry.flags);
    }
    packed->blockCount = count;
    // If the largest position is 1000000, every position takes 20 bits, as 2^20 is 1048576.
    packed->positionBits = uint8_t(BitLength(maxPosition));
    packed->fileSizeBits = uint8_t(BitLength(maxFile));
    packed->storedSizeBits = uint8_t(BitLength(maxStored));
    // With one flags value no bits are needed: the index reads back as 0, which is that value.
    // Five values give 3 bits, enough for the highest index, 4.
    packed->flagsIndexBits =
        packed->flagsValues.size() <= 1 ? 0 : uint8_t(BitLength(packed->flagsValues.size()));
    packed->entryWidth = uint32_t(packed->positionBits) + packed->fileSizeBits + packed->storedSizeBits +
                         packed->flagsIndexBits;
    packed->entries.Create(uint64_t(count) * packed->entryWidth, 0);
    // The extra byte keeps the request above 0 for an archive without blocks. A null pointer in
    // these three arrays means that the attribute is not kept.
    if ((record->openFlags & KFILE_OPEN_KEEP_CRC) != 0)
        packed->crc32 = static_cast<uint32_t*>(Memory::Allocate(size_t(count) * 4 + 1, Memory::k_zeroFill));
    if ((record->openFlags & KFILE_OPEN_KEEP_MD5) != 0)
        packed->md5 = static_cast<uint8_t(*)[16]>(Memory::Allocate(size_t(count) * 16 + 1, Memory::k_zeroFill));
    if ((record->openFlags & KFILE_OPEN_KEEP_FILE_TIME) != 0)
        packed->fileTimes = static_cast<int64_t*>(Memory::Allocate(size_t(count) * 8 + 1, Memory::k_zeroFill));
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry& entry = record->blockEntries[i];
        uint64_t p = uint64_t(i) * packed->entryWidth;
        packed->entries.Write(p, packed->positionBits, entry.position);
        p += packed->positionBits;
        packed->entries.Write(p, packed->fileSizeBits, entry.fileSize);
        p += packed->fileSizeBits;
        packed->entries.Write(p, packed->storedSizeBits, entry.storedSize);
        p += packed->storedSizeBits;
        const auto found = std::find(packed->flagsValues.begin(), packed->flagsValues.end(), entry.flags);
        // The first pass has put every entry's flags in the list, so the search succeeds, and the
        // distance from the start is the index that GetBlockEntry looks up.
        packed->entries.Write(p, packed->flagsIndexBits, uint64_t(found - packed->flagsValues.begin()));
        if (packed->crc32 != nullptr)
            packed->crc32[i] = entry.crc32;
        if (packed->md5 != nullptr)
            std::memcpy(packed->md5[i], entry.md5, 16);
        if (packed->fileTimes != nullptr)
            packed->fileTimes[i] = entry.fileTime;
    }
    record->packedBlockInfo = packed;
    // Released only after the last entry has been copied; from here on the packed form is the one
    // source for the entries.
    record->blockEntries.clear();
    record->blockEntries.shrink_to_fit();
    return true;
}

} // namespace Tarvolin::Kivra

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

bool KFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* out)
{
    static const char* const k_function = "KFileOpenArchive";
    if (out != nullptr)
        *out = 0;
    if (path == nullptr || path[0] == '\0') {
        ReportArchiveError(KFILE_ERROR_FILE_NOT_FOUND, k_function, path != nullptr ? path : "");
        return false;
    }
    // An absolute path is taken as given. A relative one is taken only
    // under the base path, never from the process's working folder.
    char used[k_archivePathSize];
    if (File::GetRootLength(path) != 0) {
        // A shorter copy means the path did not fit. It is refused, because a cut path could name
        // a different file.
        if (String::Copy(used, path, sizeof used) != String::Length(path)) {
            ReportArchiveError(KFILE_ERROR_FILE_NOT_FOUND, k_function, path);
            return false;
        }
    } else if (!MakeBasePathFile(path, used)) {
        ReportArchiveError(KFILE_ERROR_FILE_NOT_FOUND, k_function, used);
        return false;
    }
    const uint32_t kind = File::Exists(used);
    if (kind == File::folder)
        return OpenFolderArchive(used, priority, flags, out);
    if (kind != File::file) {
        ReportArchiveError(KFILE_ERROR_FILE_NOT_FOUND, k_function, used);
        return false;
    }
    // An archive is a regular file: a named pipe, a socket or a device in
    // its place is refused before it is opened (opening one for reading
    // can wait for ever), and once more by its handle after the open.
    if (!IsRegularFileOrUnknown(used)) {
        ReportNotRegular(used);
        return false;
    }
    // Noted just before the open, so that only records made by this open are examined if it fails.
    const int32_t depth = ErrorDepth();
    const File::OpenMode mode = (flags & KFILE_OPEN_READ_WRITE) != 0 ? k_archiveReadWriteMode : k_archiveReadMode;
    IOUnit* unit = IOFileUnit::CreateStandalone(used, mode);
    if (unit == nullptr) {
        // The file was found a moment ago, so a failed open call is reported as access denied. The
        // file layer has already left its text, so only the error number is set here.
        if (HasNewErrorRecord(depth, k_posixCategory, k_posixCannotOpen))
            SetLastArchiveError(KFILE_ERROR_ACCESS_DENIED);
        else
            ReportArchiveError(KFILE_ERROR_FILE_NOT_FOUND, k_function, used);
        return false;
    }
    if (!UnitIsRegularFileOrUnknown(unit)) {
        IOUnit::Release(unit);
        ReportNotRegular(used);
        return false;
    }
    const bool result = KFileOpenArchiveFromIOUnit(unit, used, priority, flags, out);
    // The record has taken its own reference to the unit, so the one from creating it is dropped
    // whether the open succeeded or not.
    IOUnit::Release(unit);
    return result;
}

bool KFileOpenArchiveFromIOUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t flags,
                                ArchiveHandle* out)
{
    if (unit == nullptr) {
        ReportArchiveError(KFILE_ERROR_INVALID_PARAMETER, "KFileOpenArchiveFromIOUnit");
        return false;
    }
    // This reference belongs to the record. The caller keeps its own and still has to release it.
    IOUnit::AddRef(unit);
    KArchive* record = AllocateArchiveRecord();
    record->priority = priority;
    record->sequence = NextArchiveSequence();
    record->openFlags = flags;
    String::Copy(record->name, name != nullptr ? name : "", sizeof record->name);
    record->unit = unit;
    // OpenArchive drops this reference on each of its failure paths, so it must be taken before
    // the call.
    AddArchiveReference(record);
    return OpenArchive(record, out);
}

bool KFileOpenArchiveView(ArchiveHandle handle, const char* folder, int32_t priority, ArchiveHandle* out)
{
    if (out != nullptr)
        *out = 0;
    // Takes a use of the record, which every path below gives back.
    KArchive* record = GetArchivePtr(handle, true);
    if (record == nullptr)
        return false;
    bool result;
    if (record->unit == nullptr) {
        // A folder-backed archive: the joined folder is opened on disk.
        char joined[k_archivePathSize];
        File::JoinPath(joined, sizeof joined, record->folder.c_str(), folder);
        // The flags are copied, and the joined path built, before the use is released: after that
        // another thread's close may free the record.
        const uint32_t flags = record->openFlags;
        ReleaseArchiveUse(record);
        return KFileOpenArchive(joined, priority, flags, out);
    }
    if (record->IsView()) {
        // A view of a view is a view of the innermost base.
        char joined[k_archivePathSize];
        // A view on "a\" opened with folder "b" becomes a view on "a\b" of the same base. A base
        // is itself never a view, so the second call goes no deeper.
        File::JoinPath(joined, sizeof joined, record->folder.c_str(), folder);
        const ArchiveHandle base = record->base;
        ReleaseArchiveUse(record);
        return KFileOpenArchiveView(base, joined, priority, out);
    }
    KArchive* view = AllocateArchiveRecord();
    view->priority = priority;
    view->sequence = NextArchiveSequence();
    view->openFlags = record->openFlags;
    String::Copy(view->name, record->name, sizeof view->name);
    IOUnit::AddRef(record->unit);
    view->unit = record->unit;
    view->base = handle;
    // The view gets its own copy of the header, limits and sector size and shares the unit through
    // its own reference. The tables are not copied; they stay with the base, so tablesLoaded is
    // set to keep the view from loading any.
    view->header = record->header;
    view->archiveStart = record->archiveStart;
    view->archiveEnd = record->archiveEnd;
    view->sectorSize = record->sectorSize;
    view->userDataPosition = record->userDataPosition;
    view->userDataSize = record->userDataSize;
    view->tablesLoaded = 1;
    SetFolder(&view->folder, folder);
    AddArchiveReference(view);
    // The view holds a use of its base until it is closed.
    AddArchiveUse(record);
    const ArchiveHandle viewHandle = RegisterArchive(view);
    if (viewHandle == 0) {
        ReportArchiveError(KFILE_ERROR_OPERATION_FAILED, "KFileOpenArchiveView", record->name);
        ReleaseArchive(view);
        // Gives back the use taken for the view that failed to register. The use of this call is
        // released separately below.
        ReleaseArchiveUse(record);
        result = false;
    } else {
        if (out != nullptr)
            *out = viewHandle;
        result = true;
    }
    ReleaseArchiveUse(record);
    return result;
}

bool KFileCloseArchive(ArchiveHandle handle)
{
    // Resolved with a use of our own, so a close on another thread cannot
    // free the record under us; and the open count goes from 1 to 0 only
    // once, so closing a handle twice cannot take away a use that some
    // member file or view still holds.
    KArchive* record = GetArchivePtr(handle, true);
    if (record == nullptr)
        return false;
    // The loop retries when another thread changed the count in between, with open refreshed to
    // the new value. Of two closes racing on a count of 1, one moves it to 0 and the other sees 0
    // and reports an invalid handle.
    int32_t open = record->openCount.load();
    do {
        if (open <= 0) {
            ReleaseArchiveUse(record);
            ReportArchiveError(KFILE_ERROR_INVALID_HANDLE, "KFileCloseArchive");
            return false;
        }
    } while (!record->openCount.compare_exchange_weak(open, open - 1));
    bool result = true;
    if (record->IsView()) {
        // Looked up without a new use, because the one to release is the use that
        // KFileOpenArchiveView took for the view. It is done while the view's record is still
        // held, since the base handle is read from it. If the base is gone the result is false,
        // but the view is still closed.
        KArchive* base = GetArchivePtr(record->base, false);
        if (base == nullptr)
            result = false;
        else if (!ReleaseArchiveUse(base))
            result = false;
    }
    // The open's own use, then the use of this call.
    if (!ReleaseArchiveUse(record))
        result = false;
    // The record may be freed by this release, so nothing below reads it.
    if (!ReleaseArchiveUse(record))
        result = false;
    return result;
}
