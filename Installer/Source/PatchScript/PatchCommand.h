// The patch command file "patch.cmd": which patch this is (its index among
// the patch archives, its version texts), which conditions the installed
// game must meet before it may be patched, and a few switches that change
// how the patch script is generated.
//
// A line is a keyword, the first run of non-white-space bytes (a line that
// starts with a blank or a tab has the empty keyword), and a value, the rest
// of the line after the blanks and tabs that follow the keyword, up to CR
// LF, a lone CR or a lone LF (trailing blanks belong to the value). A line
// whose keyword is not in the table, the empty line included, is ignored;
// keywords are compared exactly. Version conditions are evaluated as they
// are read (VersionConditions.h); the first ERROR ends the reading, and what
// was read before it stays in the command and the switches.
//
// The switches and the version texts are the generator's process-wide
// values (PatcherSpecific.h). No locks: the generation runs on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

// The keyword ids of the command file.
enum class PatchKeyword : int32_t {
    PatchIndex = 1,
    FileVersionLessThan = 2,
    FileVersionEqualTo = 3,
    FileVersionNotEqualTo = 4,
    ProductVersionLessThan = 5,
    ProductVersionEqualTo = 6,
    ProductVersionNotEqualTo = 7,
    SetLauncher = 8,
    Language = 9,
    Test = 10,
    ComponentPatch = 11,
    Universal = 12,
    TargetVersion = 13,
    PatchVersion = 14,
    ClosedBetaHack = 15,
    IgnoreBackupKvr = 16,
    FixFonts = 17,
    Component = 18,
    ComponentVersionLessThan = 19,
    ComponentVersionEqualTo = 20,
    ComponentVersionNotEqualTo = 21,
    ToolsPatch = 22,
    Repairlist = 23,
    ProductCode = 24,
    BaseBuild = 25,
    OvnPatchIndex = 26,
    InstallBuild = 27,
};

// The 27 keywords (exact, case-sensitive) and their ids; built by the first
// call of the process and kept.
const std::map<std::string, PatchKeyword>& GetPatchKeywordTable();

// The values of one command file, owned by the generation.
struct PatchCommand {
    // 0 names the unnumbered patch archive, k >= 1 the archive numbered
    // k + 1 (PatchIndex n stores n - 1).
    int32_t patchIndex = 0;
    // "Universal": a patch for every version.
    bool universal = false;
    // "SetLauncher": the program opened after the installer quits, relative
    // to the install folder ("" for none).
    std::string launcherPath;
    // "PatchVersion": the log line's text.
    std::string patchVersion;
    // "InstallBuild": the build of the installed game's version folder.
    std::string installBuild;

    void Reset() { *this = PatchCommand(); }
    bool operator==(const PatchCommand& other) const = default;
};

// A patch.cmd larger than this is refused before it is read (the file is a
// few hundred bytes; its size comes from an archive or a disk file).
inline constexpr uint32_t k_maximumPatchCommandSize = 16u * 1024 * 1024;

// Reads the command file into command (reset first) and the switches:
//   1. the source: the disk file of the "externalpatchcmd" option when it
//      is given, else "patch.cmd" from the open archives; a source that
//      cannot be read gives the loader's ERROR;
//   2. the lines, as ApplyPatchCommands below.
Result ReadPatchCommandFile(const std::string& installPath, PatchCommand& command);

// The lines of a command file held in memory (size bytes), applied to
// command (not reset) and the switches, then:
//   - with "Universal" set, OldVersionText becomes "Universal";
//   - with the "forceincremental" option given, a patchIndex of at most 1
//     becomes 2;
//   - unless streaming or the edition-check switch is on, the installed
//     edition level (1 to 3) must be the first part of TargetVersion, or
//     that part must be 0: otherwise ExpectedEditionError(level). A missing
//     or malformed TargetVersion fails this check.
// installPath (back slashes, trailing back slash) is where the version
// conditions and the edition look.
//
// Values are checked as they are read:
//   PatchIndex / OvnPatchIndex  2 to 9, else ERROR "Invalid PatchIndex
//                               \"%d\". {ContactTechSupport}"
//   SetLauncher   a path in double quotes or one word (at most 255
//                 characters), "$(InstallPath)\\" removed; the program is
//                 opened when the installer quits, so it must stay inside
//                 the install folder: a leading separator or drive letter,
//                 a ".." component or a control byte gives ERROR "Invalid
//                 launcher path \"%s\" (reason). {ContactTechSupport}
//                 (SetLauncher)" with the value
//   Language      four characters, else ERROR "Locale code not recognized:
//                 \"%s\". {ContactTechSupport} (SetLanguage)"
//   ProductCode   at most four characters (trailing blanks count), else
//                 ERROR "{InvalidProductCode} {ContactTechSupport}"; then
//                 the installed application's components must carry it
//                 ("{ProductCodesMismatch}"), which on this platform report
//                 none
//   Repairlist    at most 1023 characters kept for Tarvolin::File::SetRepairList
Result ApplyPatchCommands(const std::string& installPath, const void* text, uint32_t size,
                          PatchCommand& command);

// Why a launcher path may not be used: null when it may; otherwise a short
// English reason ("absolute path", "drive letter", "\"..\" component",
// "control byte").
const char* CheckLauncherPath(const std::string& path);
