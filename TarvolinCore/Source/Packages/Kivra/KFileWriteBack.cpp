// Writing a new or changed archive back at its final release: block
// compaction, the new "(listfile)" and "(attributes)", the final hash table
// size, the tables (compressed when the archive keeps them so), the header,
// and cutting and flushing the container.
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileAttributes.h"
#include "Packages/Kivra/KFileCipherTables.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/KFileWritePipeline.h"
#include "System/ErrorState.h"

namespace Tarvolin::Kivra {

namespace {

// Room reserved per listfile line up front.
constexpr size_t k_listfileBytesPerName = 260;
// The one step compressed tables are stored with.
const CompressionStep k_tableStep{k_compressionZlib, 0};
constexpr uint32_t k_attributesHeaderSize = 8;
constexpr uint32_t k_attributesBytesPerBlock = 4 + 8 + 16;

void Report(const char* what)
{
    Debug::Printf(&Debug::Output, "*** WriteArchiveChanges: %s\n", what);
}

// Compresses a table's bytes in place of the plain ones when that makes
// them strictly smaller.
void CompressTable(StdVector<uint8_t>* bytes)
{
    const uint32_t size = uint32_t(bytes->size());
    if (size == 0)
        return;
    StdVector<uint8_t> compressed(size);
    uint32_t length = size;
    uint8_t needsChecksum = 0;
    if (System_KComp::Compress(compressed.data(), &length, &needsChecksum, bytes->data(), size, 1, &k_tableStep) &&
        length < size) {
        compressed.resize(length);
        bytes->swap(compressed);
    }
}

bool WriteAt(IOUnit* unit, const uint8_t* data, uint64_t position, size_t size)
{
    if (size == 0)
        return true;
    if (position > uint64_t(INT64_MAX) || size > UINT32_MAX)
        return false;
    return unit->Write(data, int64_t(position), uint32_t(size));
}

// Drops the block entries of removed members and renumbers the hash slots.
void CompactBlocks(KArchive* record)
{
    Mutex::ScopedLock hold(GetRegistryMutex());
    const uint32_t count = uint32_t(record->blockEntries.size());
    StdVector<uint32_t> map(count, k_hashSlotEmpty);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if ((record->blockEntries[i].flags & k_blockExists) == 0)
            continue;
        if (kept != i)
            record->blockEntries[kept] = record->blockEntries[i];
        map[i] = kept++;
    }
    record->blockEntries.resize(kept);
    record->header.blockTableCount = kept;
    StdVector<uint64_t> dropped;
    for (HashEntry& slot : record->hashTable) {
        if (slot.blockIndex >= count)
            continue; // empty, deleted, or outside the table: as it is
        if (map[slot.blockIndex] != k_hashSlotEmpty) {
            slot.blockIndex = map[slot.blockIndex];
        } else {
            // A slot that named a freed block (an archive written
            // elsewhere may hold one) would name another member after the
            // renumbering: it becomes a deleted slot, and its name leaves
            // the listfile.
            slot.blockIndex = k_hashSlotDeleted;
            dropped.push_back(uint64_t(slot.nameHashA) | (uint64_t(slot.nameHashB) << 32));
        }
    }
    if (!dropped.empty()) {
        std::sort(dropped.begin(), dropped.end());
        for (auto element = record->nameSet.begin(); element != record->nameSet.end();) {
            if (std::binary_search(dropped.begin(), dropped.end(), HashArchiveName(element->first.c_str())))
                element = record->nameSet.erase(element);
            else
                ++element;
        }
    }
    record->dataEnd = ~uint64_t(0);
}

bool WriteListfile(KArchive* record)
{
    StdString text;
    text.reserve(record->nameSet.size() * k_listfileBytesPerName);
    for (const auto& element : record->nameSet) {
        if (!element.second)
            continue;
        text.append(element.first);
        text.append("\r\n");
    }
    IOUnit* file = nullptr;
    if (text.size() > UINT32_MAX ||
        !KFileCreateFile(record->handle, k_listfileName, uint32_t(text.size()), KFILE_CREATE_COMPRESSED, &file)) {
        Report("creating listfile failed");
        return false;
    }
    bool result = true;
    if (!text.empty() &&
        !file->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, uint32_t(text.size()))) {
        Report("writing listfile failed");
        result = false;
    }
    if (!KFileCloseFile(file)) {
        Report("closing listfile failed");
        result = false;
    }
    return result;
}

bool WriteAttributes(KArchive* record)
{
    uint32_t blocks;
    StdVector<uint32_t> crcs;
    StdVector<int64_t> times;
    StdVector<uint8_t> digests;
    {
        Mutex::ScopedLock hold(GetRegistryMutex());
        blocks = GetBlockCount(record) + 1;
        crcs.assign(blocks, 0);
        times.assign(blocks, 0);
        digests.assign(size_t(blocks) * 16, 0);
        for (uint32_t i = 0; i + 1 < blocks; ++i) {
            BlockEntry entry;
            if (!GetBlockEntry(&entry, record, i))
                continue;
            crcs[i] = entry.crc32;
            times[i] = entry.fileTime;
            std::memcpy(digests.data() + size_t(i) * 16, entry.md5, 16);
        }
    }
    const uint64_t size = k_attributesHeaderSize + uint64_t(k_attributesBytesPerBlock) * blocks;
    IOUnit* file = nullptr;
    if (size > UINT32_MAX ||
        !KFileCreateFile(record->handle, k_attributesName, uint32_t(size), KFILE_CREATE_COMPRESSED, &file)) {
        Report("creating attributes file failed");
        return false;
    }
    bool result = true;
    uint8_t header[k_attributesHeaderSize];
    const uint32_t version = k_attributesVersion;
    const uint32_t flags = k_attributesCRC32 | k_attributesFileTime | k_attributesMD5;
    std::memcpy(header, &version, 4);
    std::memcpy(header + 4, &flags, 4);
    struct Piece {
        const void* data;
        size_t size;
        const char* failure;
    };
    const Piece pieces[] = {
        {header, sizeof header, "writing attributes file header failed"},
        {crcs.data(), crcs.size() * 4, "writing attributes file CRC block failed"},
        {times.data(), times.size() * 8, "writing attributes file time block failed"},
        {digests.data(), digests.size(), "writing attributes file MD5 block failed"},
    };
    for (const Piece& piece : pieces) {
        if (!KFileWriteFile(file, static_cast<const uint8_t*>(piece.data), uint32_t(piece.size))) {
            Report(piece.failure);
            result = false;
        }
    }
    if (!KFileCloseFile(file)) {
        Report("closing attributes file failed");
        result = false;
    }
    return result;
}

} // namespace

uint32_t FinalHashTableSize(uint32_t blockCount)
{
    if (blockCount >= 32768 && blockCount <= 65535)
        return 65536;
    const uint64_t floor = uint64_t(blockCount) * 4 / 3;
    uint64_t size = 4;
    while (size < floor)
        size *= 2;
    return size > 0x80000000u ? 0x80000000u : uint32_t(size);
}

void InstallArchiveWriter()
{
    SetArchiveWriteBackFunction(&WriteArchiveChanges);
}

bool WriteArchiveChanges(KArchive* record)
{
    // Taken while the releasing thread holds the registry mutex: the one
    // intended inversion of the lock order (this lock, and the pipeline's
    // mutex in the drains below), safe because this is the record's last
    // use (see ReleaseArchiveUse).
    Mutex::ScopedLock archiveHold(record->lock);
    IOUnit* unit = record->unit;
    if (unit == nullptr)
        return true;
    // Every member the write pipeline still holds is stored first; one that
    // could not be makes the whole write-back fail.
    DrainArchiveWrites(record, true);
    const bool membersStored = record->pipelineFailed == 0;

    // 1. The special members get a CRC-32 and no MD5.
    record->checksumFlags = KFILE_CHECKSUM_CRC32;
    // 2, 3. Compaction.
    CompactBlocks(record);
    // 4-6. The special members.
    bool result = WriteListfile(record) && membersStored;
    if (!WriteAttributes(record))
        result = false;
    // The two special members are stored like any other: the tables go
    // behind them.
    if (!DrainArchiveWrites(record, true))
        result = false;

    // 7. The final hash table size; a table that cannot be resized (a used
    // slot without a name) keeps its size.
    const uint32_t blockCount = GetBlockCount(record);
    ResizeHashTable(record, FinalHashTableSize(blockCount));

    const bool version0 = record->header.formatVersion == 0;
    const bool compress = !version0 && record->tablesCompressed != 0;
    const uint64_t start = record->archiveStart;

    // 8, 9. The hash table at the end of the data.
    uint64_t hashPosition;
    StdVector<uint8_t> hashBytes;
    StdVector<uint8_t> blockBytes;
    StdVector<uint16_t> extended;
    bool needsExtended = false;
    uint32_t hashCount;
    {
        Mutex::ScopedLock hold(GetRegistryMutex());
        hashPosition = GetArchiveDataEnd(record);
        hashCount = uint32_t(record->hashTable.size());
        hashBytes.resize(size_t(hashCount) * k_tableEntrySize);
        if (!hashBytes.empty())
            std::memcpy(hashBytes.data(), record->hashTable.data(), hashBytes.size());
        // 10. The block table entries (positions relative to the start).
        blockBytes.resize(size_t(blockCount) * k_tableEntrySize);
        extended.resize(blockCount);
        for (uint32_t i = 0; i < blockCount; ++i) {
            BlockEntry entry;
            GetBlockEntry(&entry, record, i);
            const uint64_t relative = entry.position - start;
            if ((relative >> 32) != 0)
                needsExtended = true;
            extended[i] = uint16_t(relative >> 32);
            const DiskBlockEntry disk{uint32_t(relative), entry.storedSize, entry.fileSize, entry.flags};
            std::memcpy(blockBytes.data() + size_t(i) * k_tableEntrySize, &disk, sizeof disk);
        }
    }
    if (compress)
        CompressTable(&hashBytes);
    EncipherBytes(hashBytes.data(), hashBytes.size(), k_hashTableKey);
    if (!WriteAt(unit, hashBytes.data(), hashPosition, hashBytes.size())) {
        Report("writing hash table failed");
        result = false;
    }

    const uint64_t blockPosition = hashPosition + hashBytes.size();
    if (compress)
        CompressTable(&blockBytes);
    EncipherBytes(blockBytes.data(), blockBytes.size(), k_blockTableKey);
    if (!WriteAt(unit, blockBytes.data(), blockPosition, blockBytes.size()))
        result = false;
    const uint64_t blockEnd = blockPosition + blockBytes.size();

    // 11. The extended block table, only when a position needs it.
    uint64_t extendedPosition = 0;
    uint64_t end = blockEnd;
    if (!version0 && needsExtended) {
        extendedPosition = blockEnd;
        if (!WriteAt(unit, reinterpret_cast<const uint8_t*>(extended.data()), extendedPosition,
                     extended.size() * 2)) {
            Report("writing extended block table failed");
            result = false;
        }
        end = extendedPosition + extended.size() * 2;
    }

    // 12. The header.
    ArchiveHeader header;
    header.magic = k_archiveHeaderMagic;
    header.headerSize = version0 ? k_headerSizeVersion0 : k_headerSizeVersion1;
    header.archiveSize = uint32_t(end - start);
    header.formatVersion = record->header.formatVersion;
    uint16_t shift = 0;
    for (uint32_t size = record->sectorSize / 512; size > 1; size /= 2)
        ++shift;
    header.sectorShift = shift;
    const uint64_t hashRelative = hashPosition - start;
    const uint64_t blockRelative = blockPosition - start;
    header.hashTablePosition = uint32_t(hashRelative);
    header.blockTablePosition = uint32_t(blockRelative);
    header.hashTableCount = hashCount;
    header.blockTableCount = blockCount;
    if (!version0) {
        header.extendedBlockTablePosition = extendedPosition != 0 ? extendedPosition - start : 0;
        header.hashTablePositionHigh = uint16_t(hashRelative >> 32);
        header.blockTablePositionHigh = uint16_t(blockRelative >> 32);
    }
    uint8_t headerBytes[k_headerSizeVersion1];
    EncodeArchiveHeader(header, headerBytes);
    if (!WriteAt(unit, headerBytes, start, header.headerSize)) {
        Report("writing archive header failed");
        result = false;
    }

    // 13. Cut and flush.
    unit->SetSize(end);
    if (!unit->Flush()) {
        Report("flushing archive failed");
        result = false;
    }

    // 14. The hold taken when the archive became changed.
    ReleaseArchiveNames(record);
    if (record->nameSetHolds > 0)
        Report("listfile was Acquired more than Released");
    return result;
}

} // namespace Tarvolin::Kivra
