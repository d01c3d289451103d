// The name-index key, resizing the hash table by the archive's names, and
// preparing an archive for changes.
#include "Packages/Kivra/KFileNameIndex.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/Lookup3.h"
#include "System/Memory.h"

namespace Tarvolin::Kivra {

namespace {

std::atomic<WriteBackFunction> s_writeBack{nullptr};

// Names of the key are cut to this many characters: no longer member name
// is ever looked up.
constexpr uint32_t k_nameIndexKeyLength = k_memberNameSize - 1;

// Bits of a block's stored remainder: the key bits below the tag.
constexpr uint32_t k_remainderBits = 56;

uint32_t BitLength(uint64_t value)
{
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

struct KeyParts {
    uint64_t home;
    uint8_t tag;
    uint64_t remainder;
};

KeyParts SplitKey(const NameIndexTable* table, uint64_t key)
{
    const uint64_t k = (key & table->keyMask) | table->topBit;
    KeyParts parts;
    parts.home = k % table->slotCount;
    parts.tag = uint8_t(k >> (table->keyBits - 8));
    parts.remainder = k & (table->keyMask >> 8);
    return parts;
}

uint64_t StoredRemainder(const PackedBlockInfo* packed, uint64_t block)
{
    if (block >= packed->blockCount)
        return ~uint64_t(0); // matches no remainder (they have 56 bits)
    return packed->nameRemainders.Read(block * k_remainderBits, k_remainderBits);
}

} // namespace

bool NameIndexTable::Init(NameIndexTable* table, uint32_t expectedCount, uint32_t keyBits)
{
    if (keyBits != 64)
        return false;
    table->blockIndexWidth = std::max<uint32_t>(1, BitLength(expectedCount));
    table->slotCount = uint32_t(uint64_t(expectedCount) * 100 / 75);
    table->keyBits = keyBits;
    table->keyMask = ~uint64_t(0);
    table->topBit = uint64_t(1) << (keyBits - 1);
    if (table->slotCount == 0)
        return false;
    table->tags = static_cast<uint8_t*>(Memory::Allocate(table->slotCount, Memory::k_zeroFill));
    return true;
}

bool NameIndexTable::Insert(NameIndexTable* table, const char* name, uint32_t blockIndex, PackedBlockInfo* packed)
{
    if (table->slotCount == 0 || blockIndex >= packed->blockCount)
        return false;
    const KeyParts parts = SplitKey(table, MakeNameIndexKey(name));
    if (table->slotBlocks.bytes == nullptr)
        table->slotBlocks.Create(uint64_t(table->slotCount) * table->blockIndexWidth, 0xFF);
    uint64_t slot = parts.home;
    while (table->tags[slot] != 0) {
        if (table->tags[slot] == parts.tag) {
            const uint64_t block = table->slotBlocks.Read(slot * table->blockIndexWidth, table->blockIndexWidth);
            if (StoredRemainder(packed, block) == parts.remainder)
                return false; // the key is there already
        }
        slot = slot + 1 == table->slotCount ? 0 : slot + 1;
        if (slot == parts.home)
            return false; // full
    }
    table->slotBlocks.Write(slot * table->blockIndexWidth, table->blockIndexWidth, blockIndex);
    table->tags[slot] = parts.tag;
    packed->nameRemainders.Write(uint64_t(blockIndex) * k_remainderBits, k_remainderBits, parts.remainder);
    return true;
}

int64_t NameIndexTable::Find(const NameIndexTable* table, uint64_t key, const PackedBlockInfo* packed)
{
    if (table == nullptr || packed == nullptr || table->slotCount == 0 || table->tags == nullptr)
        return -1;
    const KeyParts parts = SplitKey(table, key);
    uint64_t slot = parts.home;
    while (table->tags[slot] != 0) {
        if (table->tags[slot] == parts.tag) {
            const uint64_t block = table->slotBlocks.Read(slot * table->blockIndexWidth, table->blockIndexWidth);
            if (block < packed->blockCount && StoredRemainder(packed, block) == parts.remainder)
                return int64_t(block);
        }
        slot = slot + 1 == table->slotCount ? 0 : slot + 1;
        if (slot == parts.home)
            return -1;
    }
    return -1;
}

void NameIndexTable::Free(NameIndexTable* table)
{
    if (table == nullptr)
        return;
    Memory::Free(table->tags);
    table->slotBlocks.Free();
    table->~NameIndexTable();
    Memory::Free(table);
}

void FreeNameIndexTable(NameIndexTable* table)
{
    NameIndexTable::Free(table);
}

void BuildNameIndex(KArchive* record)
{
    PackedBlockInfo* packed = record->packedBlockInfo;
    if (packed == nullptr || record->nameIndex != nullptr)
        return;
    packed->nameRemainders.Free();
    packed->nameRemainders.Create(uint64_t(packed->blockCount) * k_remainderBits, 0);
    auto* table = new (Memory::Allocate(sizeof(NameIndexTable), Memory::k_zeroFill)) NameIndexTable();
    bool ok = NameIndexTable::Init(table, packed->blockCount, 64);

    // The listfile, whole; a missing one counts as empty. One that is there
    // but cannot be opened or read fails the build: taken as empty it would
    // leave an index of the special names alone, and every other member of
    // the archive could no longer be found. A size its stored bytes cannot
    // deliver is such a failure, found before anything of that size is
    // allocated.
    StdVector<uint8_t> listfile;
    IOUnit* file = nullptr;
    const uint32_t opened = ok ? OpenOwnMember(record, k_listfileName, &file) : 0;
    if (ok && opened == 0) {
        uint64_t size = 0;
        if (!file->GetSize(&size) || !FileSizeIsDeliverable(file)) {
            ok = false;
        } else if (size != 0) {
            listfile.resize(size_t(size));
            ok = file->Read(listfile.data(), 0, uint32_t(size), nullptr);
        }
        IOUnit::Release(file);
    } else if (ok && opened != KFILE_ERROR_FILE_NOT_FOUND) {
        ok = false;
    }
    // The used entries of the hash table, to tell whether the listfile
    // names them all.
    struct Used {
        uint64_t pair;
        bool seen;
        bool operator<(const Used& other) const { return pair < other.pair; }
    };
    StdVector<Used> used;
    for (const HashEntry& entry : record->hashTable)
        if (entry.blockIndex < k_hashSlotDeleted)
            used.push_back(Used{uint64_t(entry.nameHashA) | (uint64_t(entry.nameHashB) << 32), false});
    std::sort(used.begin(), used.end());
    auto markSeen = [&](const char* name) {
        const uint64_t pair = HashArchiveName(name);
        for (auto it = std::lower_bound(used.begin(), used.end(), Used{pair, false});
             it != used.end() && it->pair == pair; ++it)
            it->seen = true;
    };
    auto add = [&](const char* name) {
        bool deleted = false;
        const int32_t slot = FindHashEntry(record, name, &deleted);
        if (slot < 0)
            return false;
        markSeen(name);
        return NameIndexTable::Insert(table, name, record->hashTable[size_t(slot)].blockIndex, packed);
    };
    // A CR or an LF ends a line (an LF right after a CR belongs to that
    // line end); lines may be empty; bytes after the last line end are no
    // line. A line as long as the listfile line limit names no member a
    // lookup takes, and it ends the reading of the name set: such a
    // listfile cannot stand in for the hash table either.
    StdString line;
    for (size_t i = 0; ok && i < listfile.size(); ++i) {
        const uint8_t byte = listfile[i];
        if (byte != '\r' && byte != '\n') {
            line.push_back(char(byte));
            ok = line.size() < k_listfileLineLimit;
            continue;
        }
        if (byte == '\r' && i + 1 < listfile.size() && listfile[i + 1] == '\n')
            ++i;
        ok = add(line.c_str());
        line.clear();
    }
    ok = ok && add(k_listfileName) && add(k_attributesName);
    // A listfile that misses a used entry cannot stand in for the hash
    // table: the member it misses could no longer be found.
    markSeen(k_signatureName);
    for (const Used& entry : used)
        if (!entry.seen)
            ok = false;
    if (!ok) {
        NameIndexTable::Free(table);
        packed->nameRemainders.Free();
        return;
    }
    record->nameIndex = table;
    record->hashTable.clear();
    record->hashTable.shrink_to_fit();
}

uint64_t MakeNameIndexKey(const char* name)
{
    char folded[k_nameIndexKeyLength + 1];
    uint32_t length = 0;
    if (name != nullptr) {
        for (; name[length] != '\0' && length < k_nameIndexKeyLength; ++length) {
            char c = name[length];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            else if (c == '/')
                c = '\\';
            folded[length] = c;
        }
    }
    folded[length] = '\0';
    uint32_t pc = 2;
    uint32_t pb = 1;
    Lookup3HashLittle2(reinterpret_cast<const uint8_t*>(folded), length, &pc, &pb);
    return (uint64_t(pb) << 32) | pc;
}

bool ResizeHashTable(KArchive* record, uint32_t newCount)
{
    if (newCount == 0 || (newCount & (newCount - 1)) != 0)
        return false;
    if (!LoadArchiveNames(record)) {
        ReleaseArchiveNames(record);
        return false;
    }
    struct Named {
        uint64_t pair;
        const char* name;
        bool operator<(const Named& other) const { return pair < other.pair; }
    };
    StdVector<Named> names;
    names.reserve(record->nameSet.size());
    for (const auto& element : record->nameSet)
        names.push_back(Named{HashArchiveName(element.first.c_str()), element.first.c_str()});
    std::stable_sort(names.begin(), names.end());

    bool ok = true;
    StdVector<HashEntry> table;
    {
        Mutex::ScopedLock hold(GetRegistryMutex());
        table.resize(newCount);
        std::memset(table.data(), 0xFF, size_t(newCount) * sizeof(HashEntry));
        for (const HashEntry& entry : record->hashTable) {
            if (entry.blockIndex >= k_hashSlotDeleted)
                continue;
            const uint64_t pair = uint64_t(entry.nameHashA) | (uint64_t(entry.nameHashB) << 32);
            const auto found = std::lower_bound(names.begin(), names.end(), Named{pair, nullptr});
            if (found == names.end() || found->pair != pair) {
                ok = false;
                break;
            }
            const uint32_t start = StartSlot(HashName(found->name, NameHash::index), newCount);
            uint32_t slot = start;
            while (table[slot].blockIndex < k_hashSlotDeleted) {
                slot = slot + 1 == newCount ? 0 : slot + 1;
                if (slot == start) {
                    ok = false;
                    break;
                }
            }
            if (!ok)
                break;
            table[slot] = entry;
        }
        if (ok) {
            record->hashTable.swap(table);
            record->header.hashTableCount = newCount;
        }
    }
    ReleaseArchiveNames(record);
    return ok;
}

void SetArchiveWriteBackFunction(WriteBackFunction function)
{
    s_writeBack.store(function);
}

uint32_t ArchiveChangeRefusal(KArchive* record)
{
    if (record->unit == nullptr)
        return 0;
    if (!LoadArchiveTables(record))
        return KFILE_ERROR_FILE_INVALID;
    if (record->packedBlockInfo != nullptr || record->nameIndex != nullptr)
        return KFILE_ERROR_OPERATION_FAILED;
    return 0;
}

bool BeginArchiveChanges(KArchive* record)
{
    if (record->unit == nullptr || record->writeBack != nullptr)
        return true;
    // Tables that could not be loaded are never written back: the empty
    // tables in their place would replace the real ones on disk.
    if (ArchiveChangeRefusal(record) != 0)
        return false;
    record->dataEnd = ~uint64_t(0);
    LoadArchiveNames(record); // this hold lasts until the write-back
    RemoveHashEntry(record, k_listfileName, -1);
    RemoveHashEntry(record, k_signatureName, -1);
    RemoveHashEntry(record, k_attributesName, -1);
    const uint8_t zeros[4] = {0, 0, 0, 0};
    if (record->archiveStart <= uint64_t(INT64_MAX))
        record->unit->Write(zeros, int64_t(record->archiveStart), sizeof zeros);
    record->writeBack = s_writeBack.load();
    return true;
}

} // namespace Tarvolin::Kivra
