/*
 * Holds the game's own rules for the patch-script generator: archive tables, language codes,
 * archive names, edition and expansion levels, and which languages are installed. The expansion
 * level and the installed languages come from probing the disk; each is kept after its first call
 * behind its own mutex, and one registered reset clears both. The tables are read by position, so
 * the order of their rows carries meaning.
 */
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"

#include <cstring>
#include <mutex>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Shared/Version/Component.h"
#include "System/File/File.h"

namespace {

// A row's position sets the priority its archive opens at (10000 + row), so moving a row changes
// which archive wins when two hold the same file: shared-2.KVR, one row below shared.KVR, opens
// one higher.
const DataArchiveRow k_dataArchives[] = {
    {"Data\\tarn.KVR", 0, 3, 3, 1, 0},
    {"Data\\keep.KVR", 1, 1, 1, 0, 0},
    {"Data\\weave.KVR", 1, 1, 1, 0, 0},
    {"Data\\loam.KVR", 1, 1, 1, 0, 0},
    {"Data\\chime.KVR", 1, 1, 1, 0, 0},
    {"Data\\form.KVR", 1, 1, 1, 0, 0},
    {"Data\\sundry.KVR", 1, 1, 1, 0, 0},
    {"Data\\glyph.KVR", 1, 1, 1, 0, 1},
    {"Data\\panel.KVR", 1, 1, 1, 0, 0},
    {"Data\\voice.KVR", 1, 1, 1, 0, 0},
    {"Data\\ledger.KVR", 1, 1, 1, 0, 0},
    {"Data\\riftloc.KVR", 0, 1, 1, 0, 0},
    {"Data\\rift.KVR", 0, 2, 3, 0, 0},
    {"Data\\duskveil.KVR", 0, 3, 3, 0, 0},
    {"Data\\shared.KVR", 1, 2, 3, 0, 0},
    {"Data\\shared-2.KVR", 1, 3, 3, 0, 0},
    {"Data\\****\\lexicon-****.KVR", 1, 2, 3, 1, 1},
    {"Data\\****\\voice-****.KVR", 1, 2, 3, 1, 0},
    {"Data\\****\\rift-lexicon-****.KVR", 0, 2, 3, 1, 0},
    {"Data\\****\\duskveil-lexicon-****.KVR", 0, 3, 3, 1, 0},
    {"Data\\****\\rift-voice-****.KVR", 0, 2, 3, 1, 0},
    {"Data\\****\\duskveil-voice-****.KVR", 0, 3, 3, 1, 0},
};
static_assert(sizeof k_dataArchives / sizeof k_dataArchives[0] == 22);

// These archives open at 20000 + row, above every data archive, so a file changed by an earlier
// patch is found there before its older copy.
const PatchArchivePattern k_patchPatterns[] = {
    {"Data\\patch.KVR", "Data\\patch-%d.KVR", 1, 3, 0},
    {"Data\\****\\patch-****.KVR", "Data\\****\\patch-****-%d.KVR", 2, 3, 1},
};
static_assert(sizeof k_patchPatterns / sizeof k_patchPatterns[0] == 2);

// The base code must stay first: GetBaseLanguageCode returns element 0, and FindInstalledLanguages
// starts probing at element 1.
const char* const k_languageCodes[] = {
    "base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES",
    "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX",
};
// With one slot for each code, LanguageSlots::Add cannot run out of room even when all 13 are
// taken.
static_assert(sizeof k_languageCodes / sizeof k_languageCodes[0] == k_languageSlotCount);

// The placeholder of the per-language patterns, as long as a language code.
constexpr const char* k_localePlaceholder = "****";
constexpr size_t k_localeCodeLength = 4;

// Relies on installPath ending with a back slash, since the name is simply appended. For
// "C:\Game\" the second probe is "C:\Game\..\Data\rift.KVR", which is the Data folder next to the
// install folder.
bool IsFileHereOrBeside(const std::string& installPath, const std::string& name)
{
    const std::string here = installPath + name;
    const std::string beside = installPath + "..\\" + name;
    return Tarvolin::File::IsFile(here.c_str()) || Tarvolin::File::IsFile(beside.c_str());
}

// --- once-per-process results -----------------------------------------------------------

struct ExpansionLevelState {
    std::mutex mutex;
    bool decided = false;
    int32_t level = 0;
};

ExpansionLevelState& ExpansionLevel()
{
    static ExpansionLevelState state;
    return state;
}

struct InstalledLanguagesState {
    std::mutex mutex;
    bool decided = false;
    LanguageSlots slots;
    Result result;
};

InstalledLanguagesState& InstalledLanguages()
{
    static InstalledLanguagesState state;
    return state;
}

// The inner block releases the first mutex before the second is taken, so the two are never held
// together and no lock order arises between them.
void ResetGameRuleResults()
{
    {
        ExpansionLevelState& state = ExpansionLevel();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.decided = false;
        state.level = 0;
    }
    InstalledLanguagesState& state = InstalledLanguages();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.decided = false;
    state.slots.Clear();
    state.result = Result();
}

const struct RegisterGameRuleResets {
    RegisterGameRuleResets() { RegisterPatcherOnceReset(&ResetGameRuleResults); }
} s_registerGameRuleResets;

} // namespace

const char* GetApplicationName() { return "Orvandel.app"; }
const char* GetGameProductName() { return "Orvandel"; }
const char* GetManifestName() { return "Ovn.mfil"; }
const char* GetTrialRegistryKey() { return "Orvandel Trial"; }
const char* GetRunOnceFileName() { return "Settings\\RunOnce.cfg"; }

int32_t GetEditionCount() { return 3; }

// Valid indexes are 0 to GetEditionCount() - 1; any other gives a null pointer, which a caller
// must not treat as a name.
const char* GetEditionListName(int32_t i)
{
    switch (i) {
    case 0:
        return "";
    case 1:
        return "expansiononly.lst";
    case 2:
        return "duskveilonly.lst";
    default:
        return nullptr;
    }
}

int32_t GetMaxPatchIndex() { return 9; }

uint32_t GetDataArchiveCount() { return sizeof k_dataArchives / sizeof k_dataArchives[0]; }
const DataArchiveRow* GetDataArchives() { return k_dataArchives; }
uint32_t GetPatchPatternCount() { return sizeof k_patchPatterns / sizeof k_patchPatterns[0]; }
const PatchArchivePattern* GetPatchPatterns() { return k_patchPatterns; }

uint32_t GetLanguageCount() { return sizeof k_languageCodes / sizeof k_languageCodes[0]; }
const char* const* GetLanguageCodes() { return k_languageCodes; }
const char* GetBaseLanguageCode() { return k_languageCodes[0]; }

uint32_t GetBaseBuild(int32_t level)
{
    switch (level) {
    case 2:
        return 6112;
    case 3:
        return 8910;
    default:
        return 0;
    }
}

int32_t GetEditionLevel(const std::string& installPath)
{
    return static_cast<int32_t>(GetSharedArchiveCount(installPath));
}

// The first call's installPath decides the answer for the whole process; later paths are ignored
// until the reset. The result is 0, 1 or 2, and duskveil.KVR is looked for only once rift.KVR is
// found, so duskveil.KVR alone still gives 0.
int32_t GetExpansionLevel(const std::string& installPath)
{
    ExpansionLevelState& state = ExpansionLevel();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.decided) {
        int32_t level = 0;
        if (IsFileHereOrBeside(installPath, "Data\\rift.KVR")) {
            level = 1;
            if (IsFileHereOrBeside(installPath, "Data\\duskveil.KVR"))
                level = 2;
        }
        state.level = level;
        state.decided = true;
    }
    return state.level;
}

std::string GetPartialArchiveName(int32_t n)
{
    return FormatText("ovn-partial-%d.KVR", n);
}

std::string GetBackupArchiveName(const char* code)
{
    return FormatText("Data\\%s\\backup-%s.KVR", code, code);
}

std::string GetBaseArchiveName(const char* code)
{
    return FormatText("Data\\%s\\base-%s.KVR", code, code);
}

// The index counts from zero but the file numbers start at 2: index 0 or below gives
// "Data\patch.KVR", index 1 gives "Data\patch-2.KVR", and no name carries the number 1. The code
// is not read when shared is true. The local string dies on return, so the pointer handed out is
// the one from InternString.
const char* GetPatchArchiveName(bool shared, int32_t index, const char* code)
{
    std::string name;
    if (shared)
        name = index <= 0 ? std::string("Data\\patch.KVR") : FormatText("Data\\patch-%d.KVR", index + 1);
    else if (index <= 0)
        name = FormatText("Data\\%s\\patch-%s.KVR", code, code);
    else
        name = FormatText("Data\\%s\\patch-%s-%d.KVR", code, code, index + 1);
    return InternString(name.c_str());
}

// Replaces each placeholder with the code: "Data\****\voice-****.KVR" with deDE becomes
// "Data\deDE\voice-deDE.KVR". A pattern without a placeholder comes back unchanged. A null
// argument or a code that is not exactly four characters long gives an empty string, so callers
// must be ready for that.
std::string ExpandLocaleName(const char* pattern, const char* code)
{
    if (pattern == nullptr || code == nullptr || std::strlen(code) != k_localeCodeLength)
        return std::string();
    std::string name(pattern);
    // Scans on after each inserted code, so a code is never read as part of
    // a placeholder.
    for (size_t at = name.find(k_localePlaceholder); at != std::string::npos;
         at = name.find(k_localePlaceholder, at + k_localeCodeLength))
        name.replace(at, k_localeCodeLength, code);
    return name;
}

// The version is the level, two zeros and the level's base build: level 2 fills in 2, 0, 0 and
// 6112. A level without a base build ends in 0.
Result ExpectedEditionError(int32_t level)
{
    return Result(Result::ERROR,
                  FormatLocalized("{%sExpectedVersion%d.%d.%d.%d}", GetGameProductName(), level, 0, 0,
                                  static_cast<int>(GetBaseBuild(level))));
}

Version::BlueprintRegistry& GetBlueprintRegistry()
{
    return Version::BlueprintRegistry::Get(Version::k_familyOrvandel);
}

// The mutex is held through the disk probes, so concurrent first calls probe once.
// GetLanguageSlots gets here with the selection lock already held; calling back into the selection
// from inside would reverse that lock order.
Result FindInstalledLanguages(const std::string& installPath, LanguageSlots* out)
{
    InstalledLanguagesState& state = InstalledLanguages();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.decided) {
        LanguageSlots slots;
        slots.Add(GetBaseLanguageCode());
        const bool streaming = InstallerIsStreaming();
        // "base" is slot 0 already; the other codes are probed (or, when
        // streaming, all taken) in table order, each once.
        for (uint32_t i = 1; i < GetLanguageCount(); ++i) {
            const char* code = k_languageCodes[i];
            // A language counts as installed when its lexicon archive exists, whatever other
            // archives it has. The positional %1$s uses the single argument twice.
            const std::string lexicon = FormatText("Data\\%1$s\\lexicon-%1$s.KVR", code);
            if (streaming || IsFileHereOrBeside(installPath, lexicon))
                slots.Add(code);
        }
        state.slots = slots;
        state.result = Result();
        state.decided = true;
    }
    if (out != nullptr)
        *out = state.slots;
    return state.result;
}
