// The game rules of the patch-script generator: everything it knows about the
// one game it patches, Orvandel. File and key names, the editions and their
// lists, the table of the game's data archives, the naming of patch,
// partial, backup and base archives, the expansion and edition levels, the
// base build of each edition and the language table. The rest of the
// generator calls these rules and holds no game file name of its own.
//
// Names are relative to the install folder and use back slashes. The
// expansion level and the installed languages are decided by the first call
// of the process and kept (ResetPatcherOnceResults forgets them, for tests).
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/PatchScript/LanguageSlots.h"
#include "Installer/Source/ScriptLanguage/Result.h"

namespace Version {
class BlueprintRegistry;
}

// One row of the data-archive table.
struct DataArchiveRow {
    const char* pattern;   // archive name; "****" stands for the language code
    uint32_t required;     // 1: an archive of a taken row that does not open is an error
    uint32_t firstEdition; // lowest edition level that has the archive
    uint32_t lastEdition;  // highest edition level that has the archive
    uint8_t perLocale;     // belongs to a language slot (not to "base")
    uint8_t hasFonts;      // holds the font files that FixFonts blanks
};

// One row of the patch-archive pattern table.
struct PatchArchivePattern {
    const char* single;    // the name without number
    const char* numbered;  // printf pattern of the numbered names (one %d)
    uint32_t firstEdition;
    uint32_t lastEdition;
    uint8_t perLocale;
};

// Priorities the archive model opens archives with: data archives at this
// base plus the row index, existing patch archives at the patch base plus
// the pattern row index.
inline constexpr uint32_t k_dataArchivePriorityBase = 10000;
inline constexpr uint32_t k_patchArchivePriorityBase = 20000;

// "Orvandel.app": the game's application, in the install folder.
const char* GetApplicationName();
// "Orvandel": the product name inserted into the edition messages.
const char* GetGameProductName();
// "Ovn.mfil": the streaming manifest in the install folder.
const char* GetManifestName();
// "Orvandel Trial": registry key of the streaming edition's install path.
const char* GetTrialRegistryKey();
// "Settings\\RunOnce.cfg": the target whose repack is not uninstalled
// (compare ignoring case).
const char* GetRunOnceFileName();

// 3 editions.
int32_t GetEditionCount();
// The list of files only edition i carries: "" for 0, "expansiononly.lst"
// for 1, "duskveilonly.lst" for 2, null for any other i. Null and "" both
// mean that no list is read.
const char* GetEditionListName(int32_t i);
// 9: the highest PatchIndex of the patch command file.
int32_t GetMaxPatchIndex();

// The 22 rows of the data-archive table; the row index sets the priority.
uint32_t GetDataArchiveCount();
const DataArchiveRow* GetDataArchives();
// The 2 rows of the patch-archive pattern table.
uint32_t GetPatchPatternCount();
const PatchArchivePattern* GetPatchPatterns();

// The 13 language codes in table order: "base", "enUS", "koKR", "enGB",
// "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX".
uint32_t GetLanguageCount();
const char* const* GetLanguageCodes();
// "base": the language-independent slot, always slot 0.
const char* GetBaseLanguageCode();

// The base build of an edition level: 0 for levels 0 and 1 (and any level
// the game does not have), 6112 for 2, 8910 for 3.
uint32_t GetBaseBuild(int32_t level);

// 1, 2 or 3: the number of shared archives installed (GetSharedArchiveCount,
// decided once per process by the file utilities).
int32_t GetEditionLevel(const std::string& installPath);
// 0, 1 or 2, decided by the first call of the process (the path of later
// calls is not looked at): 1 when "Data\\rift.KVR" is a file in the install
// folder or in the data folder beside it ("..\\Data\\"), 2 when
// "Data\\duskveil.KVR" is one there as well.
int32_t GetExpansionLevel(const std::string& installPath);

// "ovn-partial-<n>.KVR".
std::string GetPartialArchiveName(int32_t n);
// "Data\\<code>\\backup-<code>.KVR" and "Data\\<code>\\base-<code>.KVR".
std::string GetBackupArchiveName(const char* code);
std::string GetBaseArchiveName(const char* code);
// The patch archive of an index (the stored patch index: 0 names the
// unnumbered archive, k >= 1 the archive numbered k + 1), pooled
// (InternString), so equal names are the same pointer. shared: "Data\\patch.KVR"
// or "Data\\patch-<k+1>.KVR" whatever the code; otherwise
// "Data\\<code>\\patch-<code>.KVR" or "Data\\<code>\\patch-<code>-<k+1>.KVR".
const char* GetPatchArchiveName(bool shared, int32_t index, const char* code);
// The pattern with every "****" replaced by the code, scanning on after
// each replacement. The code must be four characters long (language slot
// codes are); any other code gives the empty text.
std::string ExpandLocaleName(const char* pattern, const char* code);
// ERROR "{%sExpectedVersion%d.%d.%d.%d}" (localised) with "Orvandel", the
// level, 0, 0 and the level's base build.
Result ExpectedEditionError(int32_t level);
// The component blueprints of the game's family (0).
Version::BlueprintRegistry& GetBlueprintRegistry();

// The languages installed in the install folder, into *out; the Result of
// the first call (SUCCESS). Decided by the first call of the process: slot 0
// is "base"; every other code of the language table follows, in table
// order, when streaming (InstallerIsStreaming), else when its lexicon
// archive "Data\\<code>\\lexicon-<code>.KVR" is a file in the install folder
// or in the data folder beside it. Each code enters once ("base" is not
// probed again), so the slots never overflow.
Result FindInstalledLanguages(const std::string& installPath, LanguageSlots* out);
