// The name set of an archive, filled from its member "(listfile)".
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "System/ErrorState.h"

namespace Tarvolin::Kivra {

namespace {

struct PendingEntry {
    uint64_t pair;
    bool seen;
    bool operator<(const PendingEntry& other) const { return pair < other.pair; }
};

class PendingList {
public:
    explicit PendingList(KArchive* record)
    {
        Mutex::ScopedLock hold(GetRegistryMutex());
        for (const HashEntry& entry : record->hashTable)
            if (entry.blockIndex < k_hashSlotDeleted)
                m_entries.push_back(
                    PendingEntry{uint64_t(entry.nameHashA) | (uint64_t(entry.nameHashB) << 32), false});
        std::sort(m_entries.begin(), m_entries.end());
        m_pending = m_entries.size();
    }

    // Marks every element with the name's hashes seen; false when there is
    // none.
    bool Mark(const char* name)
    {
        const uint64_t pair = HashArchiveName(name);
        auto it = std::lower_bound(m_entries.begin(), m_entries.end(), PendingEntry{pair, false});
        if (it == m_entries.end() || it->pair != pair)
            return false;
        for (; it != m_entries.end() && it->pair == pair; ++it) {
            if (!it->seen) {
                it->seen = true;
                --m_pending;
            }
        }
        return true;
    }

    size_t Pending() const { return m_pending; }

private:
    StdVector<PendingEntry> m_entries;
    size_t m_pending = 0;
};

// Reads the listfile's lines into the set: a line that names a member
// (known(line) is true) is added, listed.
template <class Known>
void ReadListfile(KArchive* record, Known&& known)
{
    IOUnit* file = nullptr;
    if (OpenOwnMember(record, k_listfileName, &file) != 0)
        return;
    uint64_t size = 0;
    if (file->GetSize(&size)) {
        uint8_t piece[k_listfileReadSize];
        char line[k_listfileLineLimit + 1];
        uint32_t length = 0;
        bool stop = false;
        for (uint64_t offset = 0; offset < size && !stop;) {
            const uint32_t want = uint32_t(std::min<uint64_t>(size - offset, sizeof piece));
            uint32_t got = 0;
            if (!file->Read(piece, int64_t(offset), want, &got) || got == 0)
                break;
            offset += got;
            for (uint32_t i = 0; i < got; ++i) {
                const uint8_t byte = piece[i];
                if (byte != '\r' && byte != '\n') {
                    line[length++] = char(byte);
                    if (length >= k_listfileLineLimit) {
                        stop = true; // an overlong line ends the whole listfile
                        break;
                    }
                    continue;
                }
                if (length == 0)
                    continue;
                line[length] = '\0';
                length = 0;
                if (known(line))
                    AddArchiveName(record, line, true);
                else
                    Debug::Printf(&Debug::Output, "Listfile references unknown file \"%s\"!\n", line);
            }
        }
    }
    IOUnit::Release(file);
}

} // namespace

void AddArchiveName(KArchive* record, const char* name, bool listed)
{
    if (name == nullptr)
        return;
    record->nameSet.emplace(StdString(name), listed); // keeps an element that is there
}

void RemoveArchiveName(KArchive* record, const char* name)
{
    if (name == nullptr)
        return;
    record->nameSet.erase(StdString(name));
}

bool LoadArchiveNames(KArchive* record)
{
    InstallReadHooks();
    if (++record->nameSetHolds > 1)
        return record->listfileComplete != 0;
    if (!LoadArchiveTables(record)) {
        // Damaged tables: no names are known.
        record->listfileComplete = 0;
        return false;
    }
    if (record->hashTable.empty() && record->nameIndex != nullptr) {
        // Compact mode: the name index stands in for the hash table, which
        // is gone. The index was built only from a listfile whose every
        // line named a used hash entry, that named every used entry, and
        // whose lines all fit (BuildNameIndex): so every line read here is
        // a name of the archive - also one the index cannot answer for,
        // when two names share a block - and the set is complete, as it
        // would be outside compact mode.
        for (const char* special : {k_listfileName, k_attributesName, k_signatureName})
            if (FindOwnBlock(record, special, nullptr) >= 0)
                AddArchiveName(record, special, false);
        ReadListfile(record, [](const char*) { return true; });
        record->listfileComplete = 1;
        return true;
    }
    PendingList pending(record);
    for (const char* special : {k_listfileName, k_attributesName, k_signatureName})
        if (pending.Mark(special))
            AddArchiveName(record, special, false);
    ReadListfile(record, [&pending](const char* line) { return pending.Mark(line); });
    if (pending.Pending() == 0) {
        record->listfileComplete = 1;
    } else {
        Debug::Printf(&Debug::Output, "Archive \"%s\" has an incomplete listfile!\n", record->name);
        record->listfileComplete = 0;
    }
    return record->listfileComplete != 0;
}

void ReleaseArchiveNames(KArchive* record)
{
    if (record->nameSetHolds > 1) {
        --record->nameSetHolds;
        return;
    }
    record->nameSetHolds = 0;
    record->nameSet.clear();
    record->listfileComplete = 0;
}

} // namespace Tarvolin::Kivra
