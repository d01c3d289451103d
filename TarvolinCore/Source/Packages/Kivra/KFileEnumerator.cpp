#include "Packages/Kivra/KFileEnumerator.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileNameIndex.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/Path.h"
#include "System/Mutex.h"
#include "System/String.h"

namespace Tarvolin::Kivra {

namespace {

// Paths of an enumeration: 1023 characters and a NUL.
constexpr uint32_t k_enumeratorPathSize = 1024;

using StringSet = std::set<StdString, std::less<StdString>, Memory::Allocator<StdString>>;
using StringQueue = std::deque<StdString, Memory::Allocator<StdString>>;

// Copies text into the caller's buffer (when there is one), at most size - 1
// characters and a NUL. Disk paths show '/' as '\'; member names are
// copied as the archive stores them.
void CopyName(char* buffer, uint32_t size, const char* text, size_t length, bool diskPath)
{
    if (buffer == nullptr || size == 0)
        return;
    const size_t count = std::min<size_t>(length, size - 1);
    for (size_t i = 0; i < count; ++i)
        buffer[i] = diskPath && text[i] == '/' ? '\\' : text[i];
    buffer[count] = '\0';
}

bool HasSeparator(const StdString& text, size_t from)
{
    return text.find('\\', from) != StdString::npos;
}

// --- KVREnumerator ------------------------------------------------------------

class KVREnumerator final : public Enumerator {
public:
    KVREnumerator(ArchiveHandle archive, const char* path, uint32_t flags)
        : Enumerator(archive, path, flags)
    {
        // The prefix folder counts as reported.
        m_reported.insert(m_prefix.empty() ? StdString() : StdString(m_prefix, 0, m_prefix.size() - 1));
    }

    ~KVREnumerator() override
    {
        if (m_archive != nullptr && m_holdsNames) {
            Mutex::ScopedLock hold(m_archive->lock);
            ReleaseArchiveNames(m_archive);
        }
    }

    bool Start() override
    {
        if (m_archive == nullptr)
            return false;
        Mutex::ScopedLock hold(m_archive->lock);
        // An archive whose tables cannot be loaded has no names to list.
        if (m_archive->unit != nullptr && ArchiveTablesDamaged(m_archive)) {
            ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileOpenArchiveEnumerator", m_archive->name);
            return false;
        }
        m_complete = LoadArchiveNames(m_archive) ? 1 : 0;
        m_holdsNames = true;
        return true;
    }

    uint32_t Next(char* buffer, uint32_t size) override
    {
        const uint32_t endValue = m_complete ? KFILE_ENUM_END : KFILE_ENUM_END_INCOMPLETE;
        if (m_over || m_archive == nullptr)
            return endValue;
        // The name set is shared with the archive's writers: it is read under
        // the archive's lock. The position is kept as a name rather than an
        // iterator, so that a name removed meanwhile cannot leave it dangling.
        Mutex::ScopedLock hold(m_archive->lock);
        const ArchiveNameSet& names = m_archive->nameSet;
        auto it = m_after ? names.upper_bound(m_position) : names.lower_bound(m_position);
        for (; it != names.end(); ++it) {
            const StdString& name = it->first;
            m_position = name;
            m_after = true;
            // Special names are held unlisted and never returned.
            if (!it->second || name.size() < m_prefix.size() ||
                name.compare(0, m_prefix.size(), m_prefix) != 0)
                continue;
            const size_t restLength = name.size() - m_prefix.size();
            if ((m_flags & KFILE_ENUM_FOLDERS) != 0) {
                const StdString folder = FindUnreportedFolder(name);
                if (!folder.empty()) {
                    const size_t folderLength = folder.size() - m_prefix.size();
                    if (size <= folderLength)
                        return Over(KFILE_ENUM_BUFFER_TOO_SMALL);
                    // Without recursion a folder below the first level hides
                    // the whole name.
                    if ((m_flags & KFILE_ENUM_RECURSIVE) == 0 && HasSeparator(folder, m_prefix.size()))
                        continue;
                    CopyName(buffer, size, folder.c_str() + m_prefix.size(), folderLength, false);
                    // The same name is looked at again by the next call.
                    m_after = false;
                    return KFILE_ENUM_FOLDER;
                }
            }
            if ((m_flags & (KFILE_ENUM_FILES | KFILE_ENUM_DELETE_MARKERS)) == 0)
                continue;
            if ((m_flags & KFILE_ENUM_RECURSIVE) == 0 && HasSeparator(name, m_prefix.size()))
                continue;
            uint32_t result = KFILE_ENUM_FILE;
            if (IsDeletionMarker(name)) {
                if ((m_flags & KFILE_ENUM_DELETE_MARKERS) == 0)
                    continue;
                result = KFILE_ENUM_DELETE_MARKER;
            }
            if (size <= restLength)
                return Over(KFILE_ENUM_BUFFER_TOO_SMALL);
            CopyName(buffer, size, name.c_str() + m_prefix.size(), restLength, false);
            return result;
        }
        return Over(endValue);
    }

private:
    uint32_t Over(uint32_t result)
    {
        m_over = true;
        return result;
    }

    // The highest folder of the name below the prefix that has not been
    // reported yet, now recorded as reported; empty when the name's own
    // folder was already reported or the name has no folder.
    StdString FindUnreportedFolder(const StdString& name)
    {
        size_t cut = name.rfind('\\');
        StdString found;
        while (cut != StdString::npos) {
            StdString folder(name, 0, cut);
            if (m_reported.count(folder) != 0)
                break;
            found = std::move(folder);
            cut = cut == 0 ? StdString::npos : name.rfind('\\', cut - 1);
        }
        if (!found.empty())
            m_reported.insert(found);
        return found;
    }

    // Whether the name's first match in this archive is a deletion marker.
    bool IsDeletionMarker(const StdString& name)
    {
        char diskPath[k_archivePathSize];
        LookupRecord lookup;
        lookup.diskPath = diskPath;
        Mutex::ScopedLock hold(GetRegistryMutex());
        return FindFileInArchive(m_archive, name.c_str(), MakeNameIndexKey(name.c_str()), nullptr, 0,
                                 &lookup) == k_lookupDeleted;
    }

    uint8_t m_complete = 0;
    bool m_holdsNames = false;
    bool m_over = false;
    StdString m_position; // the name the walk stands at
    bool m_after = false; // the walk goes on after m_position (else at it)
    StringSet m_reported;
};

// --- OnDiskEnumerator -----------------------------------------------------------

class OnDiskEnumerator final : public Enumerator {
public:
    OnDiskEnumerator(ArchiveHandle archive, const char* path, uint32_t flags)
        : Enumerator(archive, path, flags), m_diskPrefix(m_prefix)
    {
        // Linux paths: the prefix on disk uses '/'; names beyond it are the
        // same length in both forms.
        std::replace(m_diskPrefix.begin(), m_diskPrefix.end(), '\\', '/');
    }

    bool Start() override
    {
        if (File::GetFileStackTop() == nullptr || m_diskPrefix.empty() ||
            !File::IsDirectory(m_diskPrefix.c_str()))
            return false;
        return ListFolder(m_diskPrefix, nullptr);
    }

    uint32_t Next(char* buffer, uint32_t size) override
    {
        for (;;) {
            while (!m_files.empty()) {
                if ((m_flags & KFILE_ENUM_FILES) == 0) {
                    m_files.pop_front();
                    continue;
                }
                const StdString& file = m_files.front();
                const size_t length = file.size() - m_prefix.size();
                if (size <= length)
                    return Over();
                CopyName(buffer, size, file.c_str() + m_prefix.size(), length, true);
                m_files.pop_front();
                return KFILE_ENUM_FILE;
            }
            if (m_folders.empty())
                return KFILE_ENUM_END;
            const StdString folder = m_folders.front();
            bool grew = false;
            if ((m_flags & KFILE_ENUM_RECURSIVE) != 0) {
                // A subfolder that cannot be listed simply adds nothing.
                ListFolder(folder + "/", &grew);
            }
            const size_t length = folder.size() - m_prefix.size();
            if ((m_flags & KFILE_ENUM_FOLDERS) != 0) {
                if (length >= size)
                    return Over();
                CopyName(buffer, size, folder.c_str() + m_prefix.size(), length, true);
            }
            m_folders.pop_front();
            if (grew)
                std::sort(m_folders.begin(), m_folders.end());
            if ((m_flags & KFILE_ENUM_FOLDERS) != 0)
                return KFILE_ENUM_FOLDER;
        }
    }

private:
    uint32_t Over()
    {
        m_files.clear();
        m_folders.clear();
        return KFILE_ENUM_BUFFER_TOO_SMALL;
    }

    struct Listing {
        OnDiskEnumerator* self;
        const StdString* folder;
    };

    static bool AddEntry(const File::EnumerationEntry* entry)
    {
        const Listing* listing = static_cast<const Listing*>(entry->userData);
        StdString path = *listing->folder;
        path += entry->name;
        // Names longer than an enumeration path cannot be returned whole.
        if (path.size() >= k_enumeratorPathSize)
            return true;
        (entry->isFolder ? listing->self->m_folders : listing->self->m_files).push_back(std::move(path));
        return true;
    }

    // Lists folder (ending in '/') into the queues. *grew (when given) tells
    // whether the listing added subfolders to a non-empty folder queue.
    bool ListFolder(const StdString& folder, bool* grew)
    {
        const size_t before = m_folders.size();
        Listing listing{this, &folder};
        const bool listed = File::Enumerate(folder.c_str(), &listing, &AddEntry, true);
        if (grew != nullptr)
            *grew = before != 0 && m_folders.size() > before;
        return listed;
    }

    StdString m_diskPrefix;
    StringQueue m_files;   // full disk paths
    StringQueue m_folders; // full disk paths, without a trailing '/'
};

} // namespace

// --- Enumerator -------------------------------------------------------------------

Enumerator::Enumerator(ArchiveHandle archive, const char* path, uint32_t flags)
    : m_archive(GetArchivePtr(archive, true)), m_flags(flags)
{
    char prefix[k_enumeratorPathSize];
    String::Copy(prefix, path != nullptr ? path : "", sizeof prefix);
    for (char* p = prefix; *p != '\0'; ++p)
        if (*p == '/')
            *p = '\\';
    if (prefix[0] != '\0')
        File::AddTrailingSeparator(prefix, sizeof prefix, '\\');
    m_prefix = prefix;
}

Enumerator::~Enumerator()
{
    if (m_archive != nullptr)
        ReleaseArchiveUse(m_archive);
}

void* Enumerator::operator new(size_t size)
{
    return Memory::Allocate(size);
}

void Enumerator::operator delete(void* memory)
{
    Memory::Free(memory);
}

} // namespace Tarvolin::Kivra

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

bool KFileOpenArchiveEnumerator(ArchiveHandle archive, const char* folder, uint32_t flags, Enumerator** enumerator)
{
    if (enumerator == nullptr)
        return false;
    *enumerator = nullptr;
    KArchive* record = GetArchivePtr(archive, true);
    if (record == nullptr)
        return false;
    char path[1024];
    File::JoinPath(path, sizeof path, record->folder.c_str(), folder != nullptr ? folder : "");
    if (record->IsView()) {
        const ArchiveHandle base = record->base;
        ReleaseArchiveUse(record);
        return KFileOpenArchiveEnumerator(base, path, flags, enumerator);
    }
    if ((flags & (KFILE_ENUM_FILES | KFILE_ENUM_FOLDERS)) == 0) {
        ReleaseArchiveUse(record);
        SetLastArchiveError(KFILE_ERROR_INVALID_PARAMETER);
        ErrorState::AddText(KFILE_ERROR_INVALID_PARAMETER, "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER",
                            ErrorState::k_categoryArchive);
        return false;
    }
    Enumerator* created = record->unit != nullptr
                              ? static_cast<Enumerator*>(new KVREnumerator(archive, path, flags))
                              : static_cast<Enumerator*>(new OnDiskEnumerator(archive, path, flags));
    // The enumerator holds a use of its own.
    ReleaseArchiveUse(record);
    if (!created->Start()) {
        delete created;
        return false;
    }
    *enumerator = created;
    return true;
}

uint32_t KFileReadArchiveEnumerator(Enumerator* enumerator, char* buffer, uint32_t size)
{
    if (enumerator == nullptr)
        return KFILE_ENUM_END;
    return enumerator->Next(buffer, size);
}

bool KFileCloseArchiveEnumerator(Enumerator* enumerator)
{
    delete enumerator;
    return true;
}
