// The installed archive model of the patch-script generator: what is
// installed, language slot by language slot. For each slot it opens the
// game's data archives that the installed edition has, finds for each patch
// record the archive that holds the file's current data, opens the patch
// archives that earlier patches left, decides which of them the new patch
// archive replaces, and turns their contents into migration and deletion
// records. For the hard-disk files it reads what each language's existing
// backup archive holds. It also carries out the FixFonts switch.
//
// Every archive opened here is closed before the next slot opens its own,
// on every path (early stops included). Each one gets, as its archive user
// value, its name relative to the install folder ("****" replaced) from the
// string pool (SetArchivePooledName: the pool index, not a pointer); that
// pooled name is what a record's sourceContainer receives. Paths are in
// back-slash notation; the install path ends with a back slash. No locks:
// the generation runs on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Installer/Source/PatchScript/PatchCommand.h"
#include "Installer/Source/PatchScript/PatchLists.h"
#include "Installer/Source/ScriptLanguage/Result.h"

// Language code -> (file name -> size) of the files that the language's
// existing backup archive holds. Filled by ReadBackupContents and kept for
// the whole process (ResetPatcherOnceResults empties it, for tests).
using BackupContentsMap = std::map<std::string, std::map<std::string, uint32_t>>;
extern BackupContentsMap BackupContents;

// The model, for every language slot (GetLanguageSlots) up to the first
// empty one:
//   1. rows of the data-archive table are taken when the edition level lies
//      in their range and (unless streaming) their per-locale flag fits the
//      slot ("base": rows without it; a language: rows with it);
//   2. the data archives of the taken rows open at 10000 + row (FixFonts:
//      the font rows' fonts are blanked first); a required one that does
//      not open gives ERROR "{CouldntOpenFile%s} {ContactTechSupport}" with
//      the pattern's file name ("****" kept) and stops the model;
//   3. revert-patch records get their sources (the data archives only);
//   4. unless the patch is universal: the existing patch archives of the
//      taken pattern rows open at 20000 + row, flagged for migration by
//      patchIndex (0: the unnumbered one and the one numbered 2; 1: the one
//      numbered 2 only; 2 and more: none); the other records get their
//      sources (existing patch archives first); the flagged archives, the
//      newest first until the first one not flagged, turn each file that no
//      record of the slot covers into a migration record and each delete
//      marker into a deletion record;
//   5. the slot's archives are closed.
// Stops at the first slot whose Result is worse than WARNING. A font that
// FixFonts refused to blank is a WARNING in the Result.
Result BuildArchiveModel(const std::string& installPath, PatchRecordMap& records, const PatchCommand& command);

// For each record in map order that is not resolved, not a hard-disk file,
// whose revert-patch flag equals revertPass and whose container equals code
// exactly (every record for ""): the record's key is looked up in the open
// archives (in the open archive named installPath + the record's folder
// when there is one), and when the archive holding it has a pooled name,
// the record takes it as its source, is resolved, and its size becomes the
// larger of its own and the file's. Always SUCCESS.
Result ResolveRecordSources(PatchRecordMap& records, const char* code, const std::string& installPath,
                            bool revertPass);

// Reads the backup archive of a language (ReadBackupContents; its Result is
// ignored: a language without a backup archive is normal); for each file it
// holds, hasFiles is set and the hard-disk entry of that path for the code
// or "base" (FindHardDiskFileEntry; a new entry of the code when there is
// none) is marked as in the backup with its size there. SUCCESS.
Result ScanBackupArchive(const std::string& backupPath, const char* code, bool& hasFiles,
                         HardDiskFileMap& hardDiskFiles);

// Opens the backup archive (priority 10000) and records the name and size
// of every file in it under the code in BackupContents (a name already
// there keeps its first size). The archive's open or walk ERROR is
// returned; a file that cannot be opened is left out.
Result ReadBackupContents(const std::string& backupPath, const std::string& code);

// Writes zero bytes over one member's stored bytes inside an archive file on
// disk. True when they were written. Only a member whose stored bytes are
// its whole content and that nothing checks is blanked: stored plainly (no
// compression, no cipher, no sector table or sector checksums, stored size
// equal to its size) and with no CRC-32 or MD5 recorded for it, its stored
// range inside the archive file. A member found in any other form is left
// byte for byte untouched, false, and *refusal (when given) receives a
// WARNING naming the member, the archive and why. A missing archive or
// member, or a member of size 0, is false without a WARNING.
bool ZeroArchivedFile(const char* archivePath, const char* fileName, Result* refusal = nullptr);

// ZeroArchivedFile for the five font files "Fonts\\ZHBWJ.TTF",
// "Fonts\\ZHJZJ.TTF", "Fonts\\ZHLBJ.TTF", "Fonts\\ZHXHJ.TTF" and
// "Fonts\\ZHXHLJ.ttf", in this order, stopping at the first false; whether
// all five were blanked.
bool BlankFontFiles(const char* archivePath, Result* refusal = nullptr);
