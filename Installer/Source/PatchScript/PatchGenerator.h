// The patch-script generator: when the run is a patch, it finds the
// installed game, reads the patch command file and the lists of the patch
// archives, models the game's archives and writes the install script
// "InstallerFileList.xml" into the installer temporary folder, which the
// engine then runs like any install script. Start-up calls it once, on its
// own thread, before the engine starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"

// What the generator asks of start-up, and tells it. Start-up installs its
// own (SetPatchGeneratorHost); tests install a fake. A member left empty
// falls back to the application's hooks where one exists (tomes folder,
// patch list, the destination); the streaming hook does nothing when empty.
struct PatchGeneratorHost {
    // The tomes folder, back slashes, trailing back slash.
    std::function<std::string()> tomesFolder;
    // Every --patchlist value in order.
    std::function<std::vector<std::string>()> patchList;
    // The install folder found: the run installs there without asking.
    std::function<void(const std::string& path)> setDestinationPath;
    // Turns streaming of the game's data on when the manifest exists (a
    // path in back slashes).
    std::function<void(const std::string& manifest)> initializeStreaming;
};

// Installs the host (members left empty use the fall-backs); returns the
// previous one.
PatchGeneratorHost SetPatchGeneratorHost(PatchGeneratorHost host);

// The name of the command file inside the internal archive that makes a
// run a patch.
inline constexpr const char* k_patchCommandName = "patch.cmd";

// Whether the run is a patch: the "externalpatchcmd" option is given, or
// the internal archive (0: none) holds "patch.cmd".
bool IsPatchRun(ArchiveHandle internalArchive);

// The generation. Not a patch run: SUCCESS, nothing written. Otherwise the
// steps below, keeping one Result (a step's Result of equal or higher
// severity replaces it) and stopping as soon as it is worse than WARNING,
// except that the header, delete-list, clean-up and archive-opening
// sections are written in any case once the model is built:
//   install path (tomes folder when "Orvandel.app" is there, else the
//   registry emulation), destination, uninstall path, streaming, command
//   file, expansion level, patch list (the internal archive's path in
//   place of an empty one), the patch archives (opened with flag 32 for
//   ".exe"; one that does not open is skipped), each authenticated against
//   the patch-archive key before its lists are read (a failure is an ERROR
//   naming it, a WARNING with "weaksignaturecheck"), languages, installed
//   archives, backup archives, then the section writers in the order of
//   the script. The patch archives the generator opened are closed on
//   every path.
Result GeneratePatchFileList(ArchiveHandle internalArchive);
