// The patch records: which files of the installed game a patch changes, as
// the small text lists stored in each patch archive say.
//
// For each patch archive the generator reads "patch.lst", the lists of the
// editions the user does not own, "revert.lst", "hdfiles.lst" and
// "optional.lst" into one multimap of patch records keyed by target path and
// one multimap of hard-disk file entries; every later step (language
// selection, the installed archive model, the section writers) works on
// these maps. All patch archives add to the same maps, so a later list also
// sees the records of the archives read before.
//
// The lists come from an archive and their paths end up in a script that
// replaces and deletes files, so every path that makes a record or an entry
// is checked when it is read: each target path and deletion key of
// patch.lst, the folder part of each of its container texts, and each path
// of hdfiles.lst. A path that is absolute (a leading separator or a drive
// letter), that has an empty or ".." component, a control byte, or that is
// not valid UTF-8 fails the list with an ERROR naming the text, the line,
// the list and its archive; the reading stops there. The other lists only
// look records up and are not checked.
//
// Lines end at CR LF, a lone CR or a lone LF; fields are separated by ';'
// (field n from 0, "" when the line has fewer); a line of fewer than two
// bytes is skipped in every list. No locks: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"
#include "System/String.h"

// One entry of the driver's list of opened patch archives. Records point at
// the entry whose patch.lst listed them, so the list must keep its entries in
// place while records exist.
struct ArchiveSlot {
    ArchiveHandle handle = 0;
};

// The list files inside a patch archive.
inline constexpr const char* k_patchListName = "patch.lst";
inline constexpr const char* k_revertListName = "revert.lst";
inline constexpr const char* k_hardDiskListName = "hdfiles.lst";
inline constexpr const char* k_optionalListName = "optional.lst";
// The hard-disk files that belong to the uninstaller.
inline constexpr const char* k_uninstallerProgramName = "Uninstall.exe";
inline constexpr const char* k_uninstallerLocalizationName = "UninstallLocalization.xml";

// A list larger than this is refused before it is read (lists are a few
// kilobytes; the size comes from the archive).
inline constexpr uint32_t k_maximumListSize = 64u * 1024 * 1024;

// One file of the patch.
struct PatchRecord {
    // The patch entry (patch data, or the whole new file) inside the patch
    // archives; "" for migration and deletion records.
    std::string entryName;
    // The pooled name (InternString) of the archive, relative to the install
    // folder, that holds the file's current data; null when none.
    const char* sourceContainer = nullptr;
    // The container code: at most the first four characters of the
    // container text ("base", a language code, or "cdmk").
    char container[5] = {};
    // When the container text's fifth character is a back or forward slash:
    // the text after it followed by a back slash; otherwise "".
    std::string folder;
    bool isResolved = false;        // needs no further source search
    bool isOptional = false;        // its script lines go in a nonfatal block
    bool isMigration = false;       // carried over from an existing patch archive
    bool isDeletion = false;        // deleted (delete marker)
    bool isRevertPatch = false;     // the patch applies to the pristine copy
    bool isHardDiskFile = false;    // lives as a plain file on the disk
    bool isUninstallerFile = false; // a hard-disk file of the uninstaller
    bool isRunOnce = false;         // the target is the game's run-once file
    uint32_t size = 0;              // of the entry; later at least the current copy's
    // The patch archive whose patch.lst listed the record; null for others.
    const ArchiveSlot* patchArchive = nullptr;

    // isResolved = isMigration or isDeletion; the other flags clear.
    PatchRecord(std::string entryName, const char* sourceContainer, bool isMigration, bool isDeletion,
                uint32_t size, bool isRunOnce, const ArchiveSlot* patchArchive,
                std::string_view containerText);
    // A deletion: no entry, no source, size 0.
    static PatchRecord MakeDeletion(std::string_view containerText);
    // A file carried over from the source container.
    static PatchRecord MakeMigration(const char* sourceContainer, uint32_t size,
                                     std::string_view containerText);
};

// The text after the last '.' of the last path component (after the last
// '/' or '\'); "" when there is none.
std::string_view PathExtension(std::string_view path);

// The order of target paths: by extension, then by the whole path, both
// compared ignoring ASCII case. Paths that differ only in case are equal
// keys; records of one file type are adjacent.
struct PathLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Target path -> records; records with equal keys keep their insertion order.
using PatchRecordMap = std::multimap<std::string, PatchRecord, PathLess>;

// One line of hdfiles.lst.
struct HardDiskFileEntry {
    bool inBackup = false;   // the language's existing backup archive holds the file
    char container[5] = {};  // at most four characters of the code
    uint32_t backupSize = 0; // its size there

    HardDiskFileEntry() = default;
    explicit HardDiskFileEntry(std::string_view code);
};

// Path -> entries, ordered ignoring case.
using HardDiskFileMap = std::multimap<std::string, HardDiskFileEntry, Tarvolin::String::LessNoCase>;

// The first entry of the path (in map order) whose container equals the
// code or "base", ignoring case; the end when there is none.
HardDiskFileMap::iterator FindHardDiskFileEntry(HardDiskFileMap& entries, const std::string& path,
                                                std::string_view code);
HardDiskFileMap::const_iterator FindHardDiskFileEntry(const HardDiskFileMap& entries,
                                                      const std::string& path, std::string_view code);

// Key paths whose hard-disk records belong to the uninstaller.
using UninstallerFiles = std::set<std::string>;

// The first record of the key (in map order) whose container matches the
// container text: its container equals the text's first four characters
// ignoring case, and its folder is empty or the text equals, ignoring case,
// those four characters, "/" and the folder with slashes for back slashes
// and no trailing separators ("enUS/Interface/Cache" matches container enUS
// with folder "Interface\\Cache\\"). The end when none matches.
PatchRecordMap::iterator FindRecord(PatchRecordMap& records, std::string_view key,
                                    std::string_view containerText);
PatchRecordMap::const_iterator FindRecord(const PatchRecordMap& records, std::string_view key,
                                          std::string_view containerText);

// Why a path from a list may not be used: null when it may; otherwise a
// short English reason ("absolute path", "drive letter", "empty component",
// "\"..\" component", "control byte", "not UTF-8").
const char* CheckListPath(std::string_view path);

// Reads the lists of one patch archive, in order: patch.lst (required), the
// lists of the editions above the installed expansion level (optional),
// revert.lst (required), hdfiles.lst (required), optional.lst (optional).
// Stops at the first Result worse than WARNING: a required list that is
// missing or unreadable gives the archive loader's ERROR, a refused path the
// ERROR described above. Lists are read from the slot's archive only (a
// null slot: from every open archive).
Result ReadPatchLists(PatchRecordMap& records, HardDiskFileMap& hardDiskFiles,
                      UninstallerFiles& uninstallerFiles, const ArchiveSlot* patchArchive,
                      int32_t expansionLevel);
// hdfiles.lst alone (the fourth step above).
Result ReadHardDiskFileList(PatchRecordMap& records, HardDiskFileMap& hardDiskFiles,
                            UninstallerFiles& uninstallerFiles, const ArchiveSlot* patchArchive);

// --- the lists' texts ---------------------------------------------------------------
//
// What the readers above do with a list once loaded: text is the list's
// bytes (size of them), archiveName names the list's archive in messages.

// patch.lst: "target;entry;container" lines make records (the entry's size
// is read from the open archives, 0 when it is not there); "D:target;container"
// lines make deletion records; other lines whose second character is ':'
// are ignored.
Result ParsePatchList(const void* text, uint32_t size, const char* archiveName,
                      PatchRecordMap& records, const ArchiveSlot* patchArchive);
// An edition list: every record of each listed target is removed.
Result ParseEditionList(const void* text, uint32_t size, PatchRecordMap& records);
// revert.lst: "target;container" marks the found record (FindRecord) as a
// revert patch.
Result ParseRevertList(const void* text, uint32_t size, PatchRecordMap& records);
// hdfiles.lst: "path;code" adds an entry and marks the first record of the
// path whose container is the code exactly; then the uninstaller's files
// join uninstallerFiles and their hard-disk records are marked.
Result ParseHardDiskFileList(const void* text, uint32_t size, const char* archiveName,
                             PatchRecordMap& records, HardDiskFileMap& hardDiskFiles,
                             UninstallerFiles& uninstallerFiles);
// optional.lst: every hard-disk record of each listed key becomes optional.
Result ParseOptionalList(const void* text, uint32_t size, PatchRecordMap& records);
