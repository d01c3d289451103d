// The section writers of the generated patch script "InstallerFileList.xml"
// that decide what happens to the files on the user's disk: the header with
// the Setup section, the removal of the files the patch's delete list names,
// the clean-up of left-over temporary files and cache folders, the patching
// of the game's plain files on disk, and the rebuild of the per-language
// backup archives. The generation driver calls them in the order of the
// script (header, delete list, clean-up, the patch archives' opening and
// notes, files on disk, then inside the user target the backup archives).
//
// Conventions every section writer keeps:
//   - every line goes through one LineWriter (WriteLine appends CR LF); the
//     indent is part of each line;
//   - a section heading is an empty line, a rule line (indent, "<!-- ",
//     seventy-two '=' and " -->"), a comment naming the section and a
//     second rule line;
//   - every text inserted into an attribute value passes through XMLEscape;
//     language codes are inserted as they are, and only fixed names, codes
//     and numbers go into comments, so nothing can put "--" into one;
//   - lines are built whole: a line is never cut at any length (a cut line
//     would leave an attribute open, or name a shorter path, another file);
//     a disk path too long for the file system is an ERROR instead;
//   - the Result of every line write is merged into the writer's Result (a
//     Result of equal or higher severity replaces the kept one); writers
//     stop early only where said below.
// Paths inside the script use back slashes; the install path ends with a
// back slash, so a path under the install folder is the install path
// followed by the relative path. No locks: the generation runs on one
// thread.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/PatchScript/LanguageSlots.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/PatchScript/PatchCommand.h"
#include "Installer/Source/PatchScript/PatchLists.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "System/String.h"

namespace Tarvolin::File {
struct EnumerationEntry;
}

// The script's file name inside the installer temporary folder.
inline constexpr const char* k_patchScriptName = "InstallerFileList.xml";
// The list of files the patch removes, inside the patch archives.
inline constexpr const char* k_deleteListName = "delete.lst";
// Megabytes the Setup section adds to the space the install needs.
inline constexpr uint32_t k_patchPadInstallMegabytes = 50;
// Folder levels below the install folder the left-over walk examines.
inline constexpr int32_t k_leftoverFolderDepth = 15;

// --- the model the writers share with the driver ---------------------------------

// One repack of a file into a plain file, queued before it is written.
struct QueuedFileRepack {
    std::string source;         // the input's name (in the archive on channel 0, or a patch archive)
    std::string patch;          // the patch entry's name ("" for none)
    std::string target;         // full path of the output file
    uint32_t size = 0;          // of the output
    bool isOptional = false;    // the line is wrapped in <nonfatal>
    bool skipUninstall = false; // the repack target gets uninstall="skip"
};
using RepackQueue = std::vector<QueuedFileRepack>;

// One line of a backup archive's rebuild with the code of the language it
// belongs to ("base" lines belong to every language) and the member of the
// rebuilt archive it writes (compared ignoring case), so that a rebuild
// writes each member once.
struct BackupLine {
    std::string container;
    std::string line;
    std::string member;
};

// Path -> the line copying the file unchanged from the language's existing
// backup archive into the rebuilt one.
using CarryOverLines = std::map<std::string, BackupLine, PathLess>;
using BackupLineList = std::vector<BackupLine>;

// The lines the files-on-disk writer collects for the backup rebuild: one
// carry-over map per language slot and three lists in the order written.
// The driver owns them; they start empty.
struct BackupRebuildLines {
    std::array<CarryOverLines, k_languageSlotCount> carryOverLines;
    BackupLineList backupPatchLines; // patches of copies kept in the backup archives
    BackupLineList basePatchLines;   // revert patches of copies in the base archives
    BackupLineList diskPatchLines;   // patches of the plain files on disk
};

// Per language slot: the slot's existing backup archive holds files.
using BackupFlags = std::array<bool, k_languageSlotCount>;

// --- conventions ------------------------------------------------------------------

// printf formatting into a string of whatever length the text takes.
std::string FormatScriptLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatScriptLineV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
// indent spaces, "<!-- ", seventy-two '=' and " -->".
std::string MakeRuleLine(size_t indent);
// An empty line, the rule line, indent spaces + "<!-- " + title + " -->",
// the rule line; the merged Result of the writes.
Result WriteSectionHeading(LineWriter& writer, size_t indent, const char* title);

// Why a disk path (either separator) cannot be used by the file system:
// null when it can; otherwise a short English reason (a path of PATH_MAX
// bytes or more, a name longer than NAME_MAX bytes).
const char* CheckFileSystemPath(std::string_view path);
// SUCCESS, or ERROR "Path \"%s\" is too long for the file system (reason).
// {ContactTechSupport} (method)" with the path in slash notation.
Result CheckScriptPath(std::string_view path, const char* method);
// Whether a language code can be inserted unescaped into attribute values
// and comments: one to four ASCII letters or digits.
bool IsScriptSafeCode(const char* code);
// SUCCESS, or ERROR "Invalid language code \"%s\". {ContactTechSupport}
// (method)" for the first used slot whose code is not script-safe.
Result CheckLanguageSlotCodes(const LanguageSlots& slots, const char* method);

// --- section 1: header and Setup ----------------------------------------------------

// Creates (or truncates) GetInstallerTempFolder() + "InstallerFileList.xml"
// through the writer; a failure (also: no temporary folder) is returned at
// once and nothing is written. Then writes the XML declaration,
// "<install>", the Setup heading, the install-size padding of 50 MB, the log
// line with the escaped PatchVersion, and the replace element setting the
// symbol PublicKey to GetPatchArchiveKeyText() (PatchArchiveKey.h).
Result WritePatchScriptHeader(LineWriter& writer, const PatchCommand& command);

// --- section 2: the delete list ----------------------------------------------------------

// Entries of a delete list, ordered ignoring case: of entries that differ
// only in case, the first read stays.
using DeleteListEntries = std::set<std::string, Tarvolin::String::LessNoCase>;

// The entries of a delete list's text: every line (CR LF, CR or LF end one)
// longer than one byte. An entry that is not a path inside the install
// folder (CheckListPath, after trailing separators, with which a folder may
// be named) gives ERROR "Refused path \"%s\" (reason) in line %u
// of delete.lst. {ContactTechSupport} (WritePatchDeleteList)" and the
// reading stops there.
Result ParseDeleteList(const void* text, uint32_t size, DeleteListEntries* entries);

// The heading, then "delete.lst" from the open archives (a missing or
// unreadable list, one larger than k_maximumListSize, or a refused entry:
// that ERROR is returned after the heading), then inside a user target one
// line per entry that exists under the install path: a symbolic link (also
// a dangling one) is removed as a file, a file gets a file line, a folder
// whose extension is "app" (ignoring case) a recursive-folder line, any
// other folder an optional folder line; nothing for an absent entry.
Result WritePatchDeleteList(LineWriter& writer, const std::string& installPath);

// --- section 3: left-over files and caches --------------------------------------------

// The context of the left-over walk, one per folder level.
struct LeftoverWalk {
    bool (*filter)(const char* path) = nullptr;
    LineWriter* writer = nullptr;
    std::string fullFolder;        // back slashes
    std::string relativeFolder;    // relative to the install folder, "" at the top
    const char* lineTemplate = nullptr; // printf: full path, relative path, size; null: list nothing
    int32_t remainingDepth = 0;
};

// When the install path is a folder: "deleting left-over temporary files"
// inside a root target, one delete line per left-over file of the install
// folder and the 15 levels below it (ListLeftoverFile); then the cache
// folder lines and, per language slot after "base", the QDB pair.
Result WritePatchCleanup(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots);

// The walk's callback (userData: a LeftoverWalk). A folder is walked with
// one level less while levels remain; a file that the filter accepts gets
// the template's line with the escaped full path, the escaped relative path
// and the low 32 bits of its size. The walk never follows a symbolic link
// and never lists one: what it lists lies inside the install folder. Names
// the script cannot name exactly (a back slash, which the script reads as a
// separator, a control byte, bytes that are not UTF-8) and paths too long
// for the file system are passed over, like files whose information cannot
// be read. Always true (go on).
bool ListLeftoverFile(const Tarvolin::File::EnumerationEntry* entry);

// The extension of the path is "Temporary" or "Trash", ignoring case.
bool IsLeftoverFile(const char* path);

// --- section 6: files on disk --------------------------------------------------------------

// Whether the container's first four characters equal a used slot's code.
bool ContainerInLanguageSlots(const char* container, const LanguageSlots& slots);
// The path with its part from "Versions\\B" up to the next back slash
// replaced by "Versions\\B" + installBuild; unchanged when the path has no
// such part or no back slash after it.
std::string GetRevertSourceName(const std::string& path, const std::string& installBuild);

// Inside a root target, the patches of the hard-disk records, each record
// consumed by the first rule that writes it:
//   1. unless IgnoreBackupKvr, per language with an existing backup
//      archive: carry-over lines of its files, and patches of the copies it
//      holds (one on-disk line per file, a backup line per language);
//   2. unless universal, per slot ("base" first): patches of the files on
//      disk, with a disk line for the backup rebuild;
//   3. copy patches of the records without a source;
//   4. revert patches from each language's base archive (the part from
//      "Versions\\B" takes the InstallBuild text); a missing base archive is
//      ERROR "{File%sNotFound} {ContactTechSupport}".
// No file is patched twice: a target that already got an on-disk line (in
// step 1 from a backup copy, or through a second record of the same path)
// gets no other one; the lines of the backup rebuild are still collected.
// A hard-disk record that reaches step 4 without being a revert patch is
// passed over. A record of an uninstaller file while UninstallDataPath is
// empty never gets an on-disk line (steps 2 and 3 remove it). Returns early
// after step 1 or step 2 when the Result is worse than WARNING, and at a
// missing base archive.
Result WritePatchDiskFiles(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots,
                           const BackupFlags& backupHasFiles, PatchRecordMap& records,
                           const HardDiskFileMap& hardDiskFiles, RepackQueue& queue,
                           BackupRebuildLines& lines, const PatchCommand& command);

// --- section 8: backup archives -----------------------------------------------------------

// The heading; then, unless IgnoreBackupKvr and only when some line list
// is not empty, per language slot after "base" the rebuild of its backup
// archive: the existing backup archive (when it holds files and there is a
// carry-over or backup line of the language) with its carry-over and backup
// lines, the base archive with the language's base lines (whenever that list
// is not empty), and the language's disk lines. A line belongs to a language
// when its code is the language's or "base". Each rebuild writes at most one
// line per member, the first in the order carry-over, backup, base, disk.
Result WriteBackupArchives(LineWriter& writer, const LanguageSlots& slots, const std::string& installPath,
                           const BackupFlags& backupHasFiles, const BackupRebuildLines& lines);

// --- sections 4 and 5: the patch archives and the patch notes ---------------------------

// The patch notes the notes section copies into the install folder, in order.
inline constexpr const char* k_patchNotesNames[] = {"Patch.html", "Patch.txt"};

// The "Patching" heading and "Open patch archives"; then, when there is a
// patch archive, one <archive> element on channel 1 with the signature
// "{PublicKey}" for each partial archive beside the first patch archive
// ("ovn-partial-N.KVR", consecutive from 1) and for each patch archive in
// list order. Every element written raises archiveCount; they stay open
// until the footer. With no patch archive no partial archive is looked for
// and no element is written.
Result WriteOpenPatchArchives(LineWriter& writer, const std::vector<ArchiveSlot>& patchArchives,
                              uint32_t& archiveCount);

// Queues each patch notes file that the open archives hold (and whose size
// can be read) as a repack into install path + name; a note that none
// holds is left out without a message. The driver calls it while its patch
// archives are still open.
void QueuePatchNotes(const std::string& installPath, RepackQueue& queue);

// The notes section: the comment, a plain-file repack target replacing
// what is there, one nonfatal repack from channel 1 per queued entry, the
// end of the target; the queue is emptied.
Result WritePatchNotes(LineWriter& writer, const std::string& installPath, RepackQueue& queue);

// --- section 9: the patch archives ----------------------------------------------------------

// Per language slot ("base" first) with records in archives, the rebuild of
// the slot's patch archive: the shared one for the slot "base" (by its code,
// whatever its position), the language's own for the others. Inside it, the
// previous-patch warning, delete markers, migrated files (one <archive>
// element per source container, in byte order), copy patches, and patches
// grouped by the archive that holds the current file, with progress lines
// per file type. The records written are removed from the map. Ends early
// when a line write fails after migration or copy patches.
Result WritePatchArchives(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots,
                          const PatchCommand& command, PatchRecordMap& records);

// Whether a record of the code (first four container characters) lives in
// an archive (isHardDiskFile clear).
bool HasArchiveRecords(const PatchRecordMap& records, const char* code);

// False when the extension equals the last one (ignoring case). Otherwise
// the last extension becomes it and the message the localised
// "{Migrating%sInto%s}" (migrating) or "{Installing%sInto%s}" with the
// meaning of the extension ("MeaningOfExtension" + upper-case extension,
// else "UnknownExtension") and the file name of the archive, XML-escaped.
bool UpdateProgressMessage(bool migrating, const char* extension, std::string& lastExtension,
                           const char* archiveName, std::string& message);

// --- sections 10 and 12: post-patch actions and the footer ------------------------------

// The "Post-patch actions" heading and, when the command names a launcher,
// the launch-on-shutdown line for it.
Result WritePostPatchActions(LineWriter& writer, const PatchCommand& command);

// One "  </archive>" per element the opening section left open, an empty
// line, "</install>", then the writer is closed.
Result WritePatchScriptFooter(LineWriter& writer, uint32_t archiveCount);
