/*
 * Works out, for each language slot, which archives of an installed copy hold the files that patch
 * records need. For one slot the data archives are opened and revert records resolved against
 * them; then the existing patch archives are opened, the other records are resolved, and files of
 * replaced patch archives become migration or deletion records. The slot's archives are closed
 * before the next slot starts. Separate functions read backup archives into the shared
 * BackupContents map and overwrite font files inside an archive with zeros.
 */
#include "Installer/Source/PatchScript/InstalledArchiveModel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/PatchScript/LanguageSelection.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "System/File/File.h"

// Holds file sizes by language code and then by file name. ReadBackupContents fills it and the
// registered reset empties it.
BackupContentsMap BackupContents;

namespace {

// Enumeration flags: every file and delete marker, or every file, of the
// whole archive.
constexpr uint32_t k_filesAndMarkers = KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES | KFILE_ENUM_DELETE_MARKERS;
constexpr uint32_t k_filesOnly = KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES;

// A backup archive is read at this priority.
constexpr uint32_t k_backupArchivePriority = 10000;

// Blanking writes zeros in pieces of at most this many bytes.
constexpr uint32_t k_zeroPieceSize = 32768;

// The font files FixFonts blanks, in order.
constexpr const char* k_fontFiles[] = {
    "Fonts\\ZHBWJ.TTF", "Fonts\\ZHJZJ.TTF", "Fonts\\ZHLBJ.TTF", "Fonts\\ZHXHJ.TTF", "Fonts\\ZHXHLJ.ttf",
};

void ResetBackupContents()
{
    BackupContents.clear();
}

// The constructor of this static object registers the reset during static initialization, so no
// start-up code has to call it. Nothing is cleared at that point.
const struct RegisterBackupContentsReset {
    RegisterBackupContentsReset() { RegisterPatcherOnceReset(&ResetBackupContents); }
} s_registerBackupContentsReset;

// The text after the last separator.
std::string FileNameOf(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    return name;
}

// Whether a row of the tables is taken for the slot.
bool IsRowTaken(uint32_t firstEdition, uint32_t lastEdition, bool perLocale, int32_t level, bool isBaseSlot,
                bool streaming)
{
    // The sign is tested before the casts, since -1 would become 4294967295. Both bounds are
    // included: a row for 1 to 3 takes level 3 but not 4. The base slot then takes the rows that
    // are not per-locale and the other slots the per-locale ones; streaming lifts that split but
    // not the edition range.
    if (level < 0 || static_cast<uint32_t>(level) < firstEdition || static_cast<uint32_t>(level) > lastEdition)
        return false;
    // Streaming serves every archive the manifest lists, whatever its slot.
    return streaming || perLocale != isBaseSlot;
}

// The archives one language slot opened; all of them are closed when the
// slot is done (or when the object goes, on every other path).
class SlotArchives {
public:
    struct PatchArchive {
        std::unique_ptr<KVRArchive> archive;
        bool migrate = false;
    };

    SlotArchives() = default;
    SlotArchives(const SlotArchives&) = delete;
    SlotArchives& operator=(const SlotArchives&) = delete;
    ~SlotArchives() { CloseAll(); }

    // Opens the archive at path with its pooled name as user value; null
    // (nothing kept) when it does not open.
    static std::unique_ptr<KVRArchive> Open(const std::string& installPath, const std::string& name,
                                            uint32_t priority)
    {
        auto archive = std::make_unique<KVRArchive>();
        // The name is joined on directly, so installPath must end with a separator.
        const std::string path = installPath + name;
        if (!archive->Open(path.c_str(), priority, 0).IsOK())
            return nullptr;
        // ResolveRecordSources and MigrateArchive read this name back as the source of a record,
        // so it is the name below the install folder and not the full path.
        SetArchivePooledName(archive->GetHandle(), name.c_str());
        return archive;
    }

    // Closes patch archives before data archives, each group in reverse order of opening, and goes
    // on after a failed close while merging the results. Clearing the lists leaves nothing for a
    // second call, such as the destructor's.
    Result CloseAll()
    {
        Result result;
        for (auto it = m_patchArchives.rbegin(); it != m_patchArchives.rend(); ++it)
            result.Merge(it->archive->Close());
        for (auto it = m_dataArchives.rbegin(); it != m_dataArchives.rend(); ++it)
            result.Merge((*it)->Close());
        m_patchArchives.clear();
        m_dataArchives.clear();
        return result;
    }

    void AddData(std::unique_ptr<KVRArchive> archive) { m_dataArchives.push_back(std::move(archive)); }
    void AddPatch(std::unique_ptr<KVRArchive> archive, bool migrate)
    {
        m_patchArchives.push_back({std::move(archive), migrate});
    }
    const std::vector<PatchArchive>& PatchArchives() const { return m_patchArchives; }

private:
    std::vector<std::unique_ptr<KVRArchive>> m_dataArchives;
    std::vector<PatchArchive> m_patchArchives;
};

// Turns the contents of one flagged existing patch archive into migration
// and deletion records of the slot; the wrappers' ERROR stops the walk.
Result MigrateArchive(ArchiveHandle archive, const char* code, PatchRecordMap& records)
{
    const char* source = GetArchivePooledName(archive);
    KVREnumerator walk;
    Result result = walk.Open(archive, "", k_filesAndMarkers);
    if (result.IsFailure())
        return result;
    while (true) {
        std::string name;
        bool isMarker = false;
        result.Merge(walk.Enumerate(&name, &isMarker));
        if (result.IsFailure() || name.empty())
            return result;
        // The new patch, or a newer archive, already covers the file.
        if (FindRecord(records, name, code) != records.end())
            continue;
        // A marker is recorded before the open below, because it stands for a deletion and has no
        // contents whose size could be read.
        if (isMarker) {
            records.emplace(name, PatchRecord::MakeDeletion(code));
            continue;
        }
        KVRFile file;
        result.Merge(file.OpenFromArchive(name.c_str(), archive));
        if (result.IsFailure())
            return result;
        uint32_t size = 0;
        // An unreadable size does not stop the migration; the record is made with size 0.
        if (!file.GetFileSize(&size).IsOK())
            size = 0;
        records.emplace(name, PatchRecord::MakeMigration(source, size, code));
    }
}

// One language slot of the model.
Result ModelSlot(const std::string& installPath, const char* code, PatchRecordMap& records,
                 const PatchCommand& command)
{
    Result result;
    SlotArchives archives;
    const int32_t level = GetEditionLevel(installPath);
    const bool streaming = InstallerIsStreaming();
    const bool isBaseSlot = std::strcmp(code, GetBaseLanguageCode()) == 0;

    // The data archives of the installed edition.
    const DataArchiveRow* rows = GetDataArchives();
    for (uint32_t r = 0; r < GetDataArchiveCount(); ++r) {
        const DataArchiveRow& row = rows[r];
        if (!IsRowTaken(row.firstEdition, row.lastEdition, row.perLocale != 0, level, isBaseSlot, streaming))
            continue;
        const std::string name = ExpandLocaleName(row.pattern, code);
        // Blanking writes to the archive file itself, so it comes before the archive is opened for
        // the search. Its warnings are merged, but a font left unchanged does not stop the slot.
        if (FixFonts && row.hasFonts) {
            Result refusal;
            BlankFontFiles((installPath + name).c_str(), &refusal);
            if (refusal.GetSeverity() != Result::SUCCESS)
                result.Merge(refusal);
        }
        // The row's index is added to the base, so its priority is fixed by its place in the table
        // even when rows before it are skipped.
        std::unique_ptr<KVRArchive> archive = SlotArchives::Open(installPath, name, k_dataArchivePriorityBase + r);
        if (archive != nullptr) {
            archives.AddData(std::move(archive));
            continue;
        }
        if (row.required) {
            result.Merge(Result(Result::ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport}",
                                                               FileNameOf(row.pattern).c_str())));
            result.Merge(archives.CloseAll());
            return result;
        }
    }

    // Revert patches apply to the pristine copy: sources from the data
    // archives only, before the existing patch archives are open.
    result.Merge(ResolveRecordSources(records, code, installPath, true));

    // A universal patch skips this whole block: only its revert records are resolved, and nothing
    // migrates.
    if (!command.universal) {
        // The patch archives that earlier patches left, and whether the new
        // patch archive replaces them (their files migrate into it).
        const PatchArchivePattern* patterns = GetPatchPatterns();
        const int32_t patchIndex = command.patchIndex;
        for (uint32_t p = 0; p < GetPatchPatternCount(); ++p) {
            const PatchArchivePattern& pattern = patterns[p];
            if (!IsRowTaken(pattern.firstEdition, pattern.lastEdition, pattern.perLocale != 0, level, isBaseSlot,
                            streaming))
                continue;
            const uint32_t priority = k_patchArchivePriorityBase + p;
            // The unnumbered archive counts as the first, so only a new patch with index 0
            // replaces it.
            if (auto archive = SlotArchives::Open(installPath, ExpandLocaleName(pattern.single, code), priority))
                archives.AddPatch(std::move(archive), patchIndex == 0);
            for (int32_t n = 2; n <= static_cast<int32_t>(GetPatchPatternCount()); ++n) {
                const std::string numbered = FormatText(pattern.numbered, static_cast<int>(n));
                // Archive 2 and the archives above 2 form two groups, and a numbered archive is
                // replaced only by a lower index of its own group, where indexes up to 2 belong to
                // the first. Index 1 replaces archive 2, index 2 replaces no numbered one, and
                // index 3 replaces 4 and up.
                if (auto archive = SlotArchives::Open(installPath, ExpandLocaleName(numbered.c_str(), code),
                                                      priority))
                    archives.AddPatch(std::move(archive), ((n > 2) == (patchIndex > 2)) && n >= patchIndex + 1);
            }
        }

        // Every other record: the existing patch archives now come first.
        result.Merge(ResolveRecordSources(records, code, installPath, false));

        // Migration, the newest archive first, up to the first one the new
        // patch does not replace.
        const auto& patchArchives = archives.PatchArchives();
        // MigrateArchive passes over names that already have a record for the language, so going
        // backwards through the opening order lets the newest copy of a file win. With index 3 and
        // archives 2 to 5 of the last pattern, 5 and 4 migrate and 3 ends the loop.
        for (auto it = patchArchives.rbegin(); it != patchArchives.rend() && it->migrate; ++it) {
            result.Merge(MigrateArchive(it->archive->GetHandle(), code, records));
            // Leaves only the loop, so the archives are still closed below.
            if (result.IsFailure())
                break;
        }
    }

    const Result closed = archives.CloseAll();
    if (closed.GetSeverity() != Result::SUCCESS)
        result.Merge(closed);
    return result;
}

// Why a member found by ZeroArchivedFile may not be blanked in place; null
// when it may.
const char* BlankingRefusal(Tarvolin::IOUnit* file, uint32_t storedSize)
{
    // Zeros may replace the stored bytes only if those bytes are the plain file: not compressed,
    // enciphered, kept as a single unit or paired with sector checksums. A recorded CRC-32 or MD5
    // would no longer match the new contents, so either one refuses the file too.
    Tarvolin::IOKivraUnit* unit = Tarvolin::AsKivraUnit(file);
    if (unit == nullptr)
        return "it is not a member of the archive";
    const uint32_t flags = unit->GetFileFlags();
    if ((flags & Tarvolin::Kivra::k_blockStoredMask) != 0)
        return "it is stored compressed or enciphered";
    if ((flags & (Tarvolin::Kivra::k_blockSingleUnit | Tarvolin::Kivra::k_blockSectorChecksums |
                  Tarvolin::Kivra::k_blockDeletionMarker)) != 0)
        return "it is not stored plainly";
    uint64_t size = 0;
    if (!file->GetSize(&size) || size != storedSize)
        return "its stored size is not its size";
    if (unit->GetFileCRC() != 0)
        return "the archive records its CRC-32";
    const uint8_t* md5 = unit->GetFileMD5();
    if (md5 != nullptr && std::any_of(md5, md5 + 16, [](uint8_t b) { return b != 0; }))
        return "the archive records its MD5";
    return nullptr;
}

Result BlankingWarning(const char* archivePath, const char* fileName, const char* reason)
{
    return Result(Result::WARNING,
                  FormatText("The font file %s in %s was left unchanged: %s. (ZeroArchivedFile)",
                             BackslashesToSlashes(fileName).c_str(), BackslashesToSlashes(archivePath).c_str(),
                             reason));
}

} // namespace

Result BuildArchiveModel(const std::string& installPath, PatchRecordMap& records, const PatchCommand& command)
{
    LanguageSlots slots;
    Result result = GetLanguageSlots(installPath, records, &slots);
    if (result.IsFailure())
        return result;
    // The slots run one after another on the same records, so a record added by one slot is seen
    // by the next. The first failure ends the run and leaves the records as changed so far.
    const size_t used = slots.Count();
    for (size_t i = 0; i < used; ++i) {
        result.Merge(ModelSlot(installPath, slots[i], records, command));
        if (result.IsFailure())
            return result;
    }
    return result;
}

Result ResolveRecordSources(PatchRecordMap& records, const char* code, const std::string& installPath,
                            bool revertPass)
{
    // A null or empty code selects the records of all languages.
    const bool everyCode = code == nullptr || code[0] == '\0';
    for (auto& [key, record] : records) {
        // Each pass takes one kind of record, and a resolved one is not looked up again, so a
        // source found earlier stays.
        if (record.isResolved || record.isHardDiskFile || record.isRevertPatch != revertPass)
            continue;
        if (!everyCode && std::strcmp(record.container, code) != 0)
            continue;
        ArchiveHandle searched = 0;
        if (!record.folder.empty()) {
            // Open archives are looked up by full path in backslash notation without a trailing
            // separator: "/g/" and "Data/" give "\g\Data".
            const std::string name = SlashesToBackslashes(StripTrailingSlashes(installPath + record.folder));
            searched = KFileFindOpenArchive(name.c_str());
        }
        // The archive that holds the file, in search order.
        ArchiveHandle holder = 0;
        // A file found nowhere is no error here; its record stays unresolved.
        if (KFileFileExists(searched, key.c_str(), 0, &holder) == KFILE_FOUND_NOWHERE || holder == 0)
            continue;
        Tarvolin::IOUnit* file = nullptr;
        if (KFileOpenFile(holder, key.c_str(), 0, &file) == 0 || file == nullptr)
            continue;
        uint64_t size = 0;
        if (!file->GetSize(&size))
            size = 0;
        KFileCloseFile(file);
        const char* source = GetArchivePooledName(holder);
        if (source == nullptr)
            continue;
        record.sourceContainer = source;
        record.isResolved = true;
        // The larger size is kept, capped at 32 bits: a record of 100 with a file of 80 stays 100,
        // and a file of 5000000000 bytes counts as 4294967295.
        record.size = std::max<uint32_t>(record.size, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
    }
    return Result();
}

Result ScanBackupArchive(const std::string& backupPath, const char* code, bool& hasFiles,
                         HardDiskFileMap& hardDiskFiles)
{
    const std::string language = code != nullptr ? code : "";
    // The scan works from the map and not from this call's result: an archive that does not open
    // adds no entry, and without an earlier entry for the language the scan ends with success and
    // changes nothing.
    ReadBackupContents(backupPath, language);
    const auto found = BackupContents.find(language);
    if (found == BackupContents.end())
        return Result();
    for (const auto& [name, size] : found->second) {
        // This function sets the flag but does not clear it, so the caller must give it a starting
        // value and can collect over several languages.
        hasFiles = true;
        auto entry = FindHardDiskFileEntry(hardDiskFiles, name, language);
        if (entry == hardDiskFiles.end())
            entry = hardDiskFiles.emplace(name, HardDiskFileEntry(language));
        entry->second.inBackup = true;
        entry->second.backupSize = size;
    }
    return Result();
}

Result ReadBackupContents(const std::string& backupPath, const std::string& code)
{
    KVRArchive archive;
    Result result = archive.Open(backupPath.c_str(), k_backupArchivePriority, 0);
    if (result.IsFailure())
        return result;
    {
        // The inner block destroys the walk before the archive is closed below.
        KVREnumerator walk;
        result = walk.Open(archive.GetHandle(), "", k_filesOnly);
        if (result.IsFailure()) {
            archive.Close();
            return result;
        }
        // This makes the language's entry even when the archive has no files, so a later lookup
        // finds an empty map. A name that is already there keeps its first size.
        std::map<std::string, uint32_t>& files = BackupContents[code];
        while (true) {
            std::string name;
            const Result step = walk.Enumerate(&name);
            if (step.IsFailure()) {
                result = step;
                break;
            }
            if (name.empty())
                break;
            KVRFile file;
            uint32_t size = 0;
            // A file whose size cannot be read is left out of the map.
            if (file.OpenFromArchive(name.c_str(), archive.GetHandle()).IsOK() && file.GetFileSize(&size).IsOK())
                files.emplace(name, size);
        }
    }
    const Result closed = archive.Close();
    if (closed.GetSeverity() != Result::SUCCESS)
        result.Merge(closed);
    return result;
}

// Works in two phases: the archive library supplies the place and length of the member, then the
// archive is closed and that range is overwritten through plain file access. The result is true
// only when the whole range was written.
bool ZeroArchivedFile(const char* archivePath, const char* fileName, Result* refusal)
{
    if (archivePath == nullptr || fileName == nullptr)
        return false;
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath, 0, 0, &archive))
        return false;
    uint64_t position = 0;
    uint32_t storedSize = 0;
    const char* reason = nullptr;
    bool found = false;
    Tarvolin::IOUnit* file = nullptr;
    // 1: a member of the archive's own tables (a file on disk beside a
    // folder-backed archive is never written here).
    if (KFileOpenFile(archive, fileName, 0, &file) == KFILE_FOUND_IN_ARCHIVE && file != nullptr) {
        found = true;
        position = KFileGetFileArchiveOffset(file);
        storedSize = KFileGetFileCompressedSize(file);
        reason = BlankingRefusal(file, storedSize);
    }
    if (file != nullptr)
        KFileCloseFile(file);
    KFileCloseArchive(archive);
    // These cases return false without a warning, unlike the refusals below.
    if (!found || storedSize == 0 || storedSize == 0xFFFFFFFFu || position == 0)
        return false;

    // The stored range must lie in the archive file itself.
    Tarvolin::File::FileInfo info{};
    // Checking position first keeps the subtraction from wrapping. In a file of 1000 bytes with
    // position 900 and 200 stored bytes, 200 exceeds the 100 left and the member is refused.
    if (reason == nullptr &&
        (!Tarvolin::File::GetFileInfo(archivePath, &info) || position > info.size ||
         storedSize > info.size - position))
        reason = "its stored bytes do not lie inside the archive file";
    if (reason != nullptr) {
        if (refusal != nullptr)
            refusal->Merge(BlankingWarning(archivePath, fileName, reason));
        return false;
    }

    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(archivePath, Tarvolin::File::kOpenWrite | Tarvolin::File::kOpenMustExist, &handle))
        return false;
    static const uint8_t zeros[k_zeroPieceSize] = {};
    bool written = true;
    for (uint32_t done = 0; done < storedSize && written;) {
        // The last piece covers what is left: 70000 bytes are written as 32768, 32768 and 4464. A
        // failed write ends the loop, with the pieces before it already zeroed.
        const uint32_t piece = std::min(k_zeroPieceSize, storedSize - done);
        written = Tarvolin::File::WriteBufferAt(handle, zeros, position + done, piece);
        done += piece;
    }
    Tarvolin::File::Close(handle);
    return written;
}

bool BlankFontFiles(const char* archivePath, Result* refusal)
{
    // The first font that is not blanked ends the run, so the order of k_fontFiles decides which
    // ones are still tried.
    for (const char* font : k_fontFiles)
        if (!ZeroArchivedFile(archivePath, font, refusal))
            return false;
    return true;
}
