// Finding member files in open archives: the hash-table walk, removing a
// name, the digest index, the lookup in one archive and over all archives.
#include "Packages/Kivra/KFileLookup.h"

#include <cstring>

#include "Packages/Kivra/KFileAttributes.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWritePipeline.h"
#include "System/File/File.h"
#include "System/String.h"
#include "System/Thread.h"

namespace Tarvolin::Kivra {

namespace {

Thread::OnceRecord s_hooksOnce;

void InstallHooks(void*)
{
    SetNameIndexHooks(&BuildNameIndex, &FreeNameIndexTable);
    SetAttributesLoadHook(&LoadArchiveAttributes);
}

bool IsAllZero(const uint8_t* digest)
{
    if (digest == nullptr)
        return true;
    for (int i = 0; i < 16; ++i)
        if (digest[i] != 0)
            return false;
    return true;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Copies an archive name into a disk path: '\' separators become '/', the
// separator of this platform's file system. False when it does not fit.
bool ToDiskName(const char* name, char* out)
{
    const size_t length = std::strlen(name);
    if (length >= k_archivePathSize)
        return false;
    for (size_t i = 0; i <= length; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

// The last component of a name (after the last '/' or '\').
const char* LastComponent(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (IsSeparator(*p))
            last = p + 1;
    return last;
}

// The disk checks of lookup flags 1 and 2, each only for a name that cannot
// leave the folder it is put under: flag 2 takes the last component under
// the base path (not "." or ".."), flag 1 an absolute name as it is or a
// safe relative one under the base path.
bool FindOnDiskChecked(const char* name, uint32_t flags, char* diskPath)
{
    char disk[k_archivePathSize];
    if (!ToDiskName(name, disk))
        return false;
    if ((flags & KFILE_LOOKUP_DISK_FILE_NAME) != 0) {
        const char* last = LastComponent(disk);
        if (last[0] != '\0' && std::strcmp(last, ".") != 0 && std::strcmp(last, "..") != 0 &&
            FindFileOnDisk(disk, KFILE_LOOKUP_DISK_FILE_NAME, diskPath))
            return true;
    }
    if ((flags & KFILE_LOOKUP_DISK_PATH) != 0) {
        if ((File::GetRootLength(disk) != 0 && std::strstr(disk, "/../") == nullptr) ||
            IsSafeRelativeName(disk)) {
            if (FindFileOnDisk(disk, KFILE_LOOKUP_DISK_PATH, diskPath))
                return true;
        }
    }
    return false;
}

// The block index of a slot, or -1 for a slot whose block index lies
// outside the block table (damaged tables).
int64_t SlotBlock(const KArchive* record, int32_t slot)
{
    const uint32_t block = record->hashTable[size_t(slot)].blockIndex;
    return block < GetBlockCount(record) ? int64_t(block) : -1;
}

bool IsDeletionMarker(const KArchive* record, uint32_t block)
{
    BlockEntry entry;
    return GetBlockEntry(&entry, record, block) && (entry.flags & k_blockDeletionMarker) != 0;
}

} // namespace

void InstallReadHooks()
{
    Thread::CallOnce(&s_hooksOnce, &InstallHooks, nullptr);
}

bool IsSafeRelativeName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || IsSeparator(name[0]) || File::GetRootLength(name) != 0)
        return false;
    const char* start = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            if (p - start == 2 && start[0] == '.' && start[1] == '.')
                return false;
            if (*p == '\0')
                return true;
            start = p + 1;
        }
    }
}

bool IsSafeMemberName(const char* name)
{
    if (name == nullptr)
        return false;
    const bool drive = ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
    if (drive)
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return IsSafeRelativeName(name);
}

int32_t FindHashEntry(KArchive* record, const char* name, bool* deleted)
{
    InstallReadHooks();
    if (deleted != nullptr)
        *deleted = false;
    if (!LoadArchiveTables(record))
        return -1;
    Mutex::ScopedLock hold(GetRegistryMutex());
    const int32_t slot = FindHashSlot(record->hashTable.data(), uint32_t(record->hashTable.size()), name);
    if (slot < 0)
        return -1;
    const int64_t block = SlotBlock(record, slot);
    if (block < 0)
        return -1;
    if (deleted != nullptr)
        *deleted = IsDeletionMarker(record, uint32_t(block));
    return slot;
}

int64_t FindOwnBlock(KArchive* record, const char* name, bool* deleted)
{
    if (deleted != nullptr)
        *deleted = false;
    if (!LoadArchiveTables(record))
        return -1;
    Mutex::ScopedLock hold(GetRegistryMutex());
    if (record->hashTable.empty()) {
        const int64_t block = NameIndexTable::Find(record->nameIndex, MakeNameIndexKey(name), record->packedBlockInfo);
        if (block >= 0 && deleted != nullptr)
            *deleted = IsDeletionMarker(record, uint32_t(block));
        return block;
    }
    const int32_t slot = FindHashEntry(record, name, deleted);
    return slot < 0 ? -1 : SlotBlock(record, slot);
}

bool RemoveHashEntry(KArchive* record, const char* name, int32_t slot)
{
    if (slot < 0) {
        slot = FindHashEntry(record, name, nullptr);
        if (slot < 0)
            return false;
    }
    Mutex::ScopedLock hold(GetRegistryMutex());
    const uint32_t count = uint32_t(record->hashTable.size());
    if (uint32_t(slot) >= count)
        return false;
    HashEntry& entry = record->hashTable[size_t(slot)];
    const uint64_t pair = HashArchiveName(name);
    if (entry.blockIndex >= k_hashSlotDeleted || entry.nameHashA != uint32_t(pair) ||
        entry.nameHashB != uint32_t(pair >> 32))
        return false; // the slot no longer holds the name
    RemoveArchiveName(record, name);
    BlockEntry block;
    if (GetBlockEntry(&block, record, entry.blockIndex)) {
        block.flags &= ~k_blockExists;
        SetBlockEntry(record, entry.blockIndex, block);
    }
    const uint32_t next = uint32_t(slot) + 1 == count ? 0 : uint32_t(slot) + 1;
    entry.blockIndex =
        record->hashTable[next].blockIndex != k_hashSlotEmpty ? k_hashSlotDeleted : k_hashSlotEmpty;
    record->dataEnd = ~uint64_t(0);
    // The freed block may have answered a digest: the index is built anew.
    record->digestIndex.clear();
    record->digestIndexBuilt = 0;
    return true;
}

void BuildDigestIndex(KArchive* record)
{
    InstallReadHooks();
    if (!LoadArchiveTables(record))
        return;
    Mutex::ScopedLock hold(GetRegistryMutex());
    if (record->digestIndexBuilt || !record->digestIndex.empty())
        return;
    const uint32_t count = GetBlockCount(record);
    for (uint32_t i = 0; i < count; ++i) {
        BlockEntry entry;
        // Free space left by removed members holds no file.
        if (!GetBlockEntry(&entry, record, i) || (entry.flags & k_blockExists) == 0)
            continue;
        MD5Digest digest;
        std::memcpy(digest.data(), entry.md5, 16);
        record->digestIndex.emplace(digest, i); // the lowest block index wins
    }
    record->digestIndexBuilt = 1;
}

int64_t FindBlockByDigest(KArchive* record, const uint8_t* digest, bool* deleted)
{
    if (deleted != nullptr)
        *deleted = false;
    BuildDigestIndex(record);
    Mutex::ScopedLock hold(GetRegistryMutex());
    MD5Digest key;
    std::memcpy(key.data(), digest, 16);
    const auto found = record->digestIndex.find(key);
    if (found == record->digestIndex.end())
        return -1;
    if (deleted != nullptr)
        *deleted = IsDeletionMarker(record, found->second);
    return found->second;
}

uint32_t FindFileInArchive(KArchive* record, const char* name, uint64_t key, const uint8_t* digest,
                           uint32_t flags, LookupRecord* lookup)
{
    if ((flags & KFILE_LOOKUP_CLOSED_ARCHIVES) == 0 && record->openCount.load() < 1)
        return k_lookupNotFound;
    int64_t block = -1;
    bool deleted = false;
    KArchive* searched = record;
    if (!IsAllZero(digest)) {
        // A view has no tables of its own: a digest is not found in it.
        if (record->unit != nullptr && !record->IsView() && !LoadArchiveTables(record))
            return k_lookupDamaged;
        block = FindBlockByDigest(record, digest, &deleted);
    } else if (name != nullptr) {
        // The name inside the record: a folder-backed archive's or a view's
        // folder followed by the name. A name longer than any member name
        // is not found (it is never cut, which could name another file).
        char path[k_memberNameSize];
        if (record->folder.size() + std::strlen(name) >= sizeof path)
            return k_lookupNotFound;
        String::Copy(path, record->folder.c_str(), sizeof path);
        String::Append(path, name, sizeof path);
        if (record->unit == nullptr) {
            // Folder-backed: a file on disk under the folder. Only names
            // that stay inside it are looked for.
            if (lookup->diskChecked && record->folder.empty())
                return k_lookupNotFound;
            char disk[k_archivePathSize];
            if (IsSafeRelativeName(name) && ToDiskName(path, disk) &&
                FindFileOnDisk(disk, KFILE_LOOKUP_DISK_PATH, lookup->diskPath)) {
                lookup->answering = record;
                return k_lookupInFolder;
            }
            if (record->folder.empty())
                lookup->diskChecked = true;
            return k_lookupNotFound;
        }
        if (record->IsView()) {
            searched = GetArchivePtr(record->base, false);
            if (searched == nullptr)
                return k_lookupNotFound;
            char disk[k_archivePathSize];
            if ((flags & KFILE_LOOKUP_DISK_PATH) != 0 && IsSafeRelativeName(path) &&
                ToDiskName(path, disk) && FindFileOnDisk(disk, KFILE_LOOKUP_DISK_PATH, lookup->diskPath))
                return k_lookupOnDisk;
        }
        if (!LoadArchiveTables(searched))
            return k_lookupDamaged;
        if (searched->hashTable.empty()) {
            // Compact mode: the name index stands in for the hash table.
            const uint64_t indexKey = record->folder.empty() ? key : MakeNameIndexKey(path);
            block = NameIndexTable::Find(searched->nameIndex, indexKey, searched->packedBlockInfo);
            if (block >= 0)
                deleted = IsDeletionMarker(searched, uint32_t(block));
        } else {
            const int32_t slot = FindHashEntry(searched, path, &deleted);
            if (slot >= 0) {
                block = searched->hashTable[size_t(slot)].blockIndex;
                lookup->slot = slot;
            }
        }
    }
    if (deleted)
        return k_lookupDeleted;
    if (block < 0)
        return k_lookupNotFound;
    lookup->answering = searched;
    lookup->blockIndex = block;
    return k_lookupInArchive;
}

uint32_t FindFile(ArchiveHandle handle, const char* name, const uint8_t* digest, uint32_t flags,
                  ArchiveHandle* handleOut, KArchive** recordOut, uint32_t* blockIndex, int32_t* slot,
                  char* diskPath)
{
    InstallReadHooks();
    if (handleOut != nullptr)
        *handleOut = 0;
    if (recordOut != nullptr)
        *recordOut = nullptr;
    if (blockIndex != nullptr)
        *blockIndex = 0;
    if (slot != nullptr)
        *slot = -1;
    char localPath[k_archivePathSize];
    if (diskPath == nullptr)
        diskPath = localPath;
    diskPath[0] = '\0';
    KArchive* asked = nullptr;
    if (handle != 0) {
        asked = GetArchivePtr(handle, true);
        if (asked == nullptr)
            return k_lookupNotFound;
    }
    // Members still in a write pipeline are stored before they are looked
    // for (their entries are complete only then).
    if ((flags & KFILE_LOOKUP_DISK_ONLY) == 0) {
        if (asked == nullptr) {
            DrainAllArchiveWrites();
        } else if (asked->IsView()) {
            if (KArchive* base = GetArchivePtr(asked->base, true)) {
                DrainArchiveWrites(base, false);
                ReleaseArchiveUse(base);
            }
        } else {
            DrainArchiveWrites(asked, false);
        }
    }
    LookupRecord lookup;
    lookup.diskPath = diskPath;
    uint32_t result = k_lookupNotFound;
    if ((flags & (KFILE_LOOKUP_DISK_PATH | KFILE_LOOKUP_DISK_FILE_NAME)) != 0) {
        lookup.diskChecked = true;
        if (name != nullptr && FindOnDiskChecked(name, flags, diskPath)) {
            result = k_lookupOnDisk;
            if (handleOut != nullptr)
                *handleOut = handle;
        }
    }
    if (result == k_lookupNotFound && (flags & KFILE_LOOKUP_DISK_ONLY) == 0) {
        Mutex::ScopedLock hold(GetRegistryMutex());
        const uint64_t key = MakeNameIndexKey(name);
        KArchive* answeredBy = nullptr;
        if (asked != nullptr) {
            result = FindFileInArchive(asked, name, key, digest, flags, &lookup);
            answeredBy = asked;
        } else {
            for (KArchive* record : GetRegistryLocked()) {
                result = FindFileInArchive(record, name, key, digest, flags, &lookup);
                if (result != k_lookupNotFound) {
                    answeredBy = record;
                    break;
                }
            }
        }
        if (result != k_lookupNotFound && result != k_lookupDeleted && result != k_lookupDamaged &&
            handleOut != nullptr)
            *handleOut = answeredBy->handle;
        if ((result == k_lookupInArchive || result == k_lookupInFolder) && recordOut != nullptr) {
            AddArchiveUse(lookup.answering);
            *recordOut = lookup.answering;
        }
        if (result == k_lookupInArchive) {
            if (blockIndex != nullptr)
                *blockIndex = uint32_t(lookup.blockIndex);
            if (slot != nullptr)
                *slot = lookup.slot;
        }
    }
    if (asked != nullptr)
        ReleaseArchiveUse(asked);
    return result;
}

bool IsFileDeleted(ArchiveHandle handle, const char* name)
{
    return FindFile(handle, name, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr) == k_lookupDeleted;
}

} // namespace Tarvolin::Kivra
