// The end of the installer's run: the shutdown sequence that stops what
// start-up started, opens the program an install script asked for and saves
// the registry emulation, and the clean-up of the delete-at-exit list that
// follows it. The application runs both once, on the main thread, when it
// terminates (InstallerWillTerminate).
//
// The delete-at-exit list fills during the whole run, in the order in which
// its paths must go: a folder's content before the folder. At exit its
// plain files (and symbolic links, each removed as itself: nothing is ever
// deleted through a link) go first, then its folders, each in list order; a
// folder that is not empty when its turn comes stays, and so does anything
// that no longer exists or is neither.
//
// The launch-on-shutdown path is kept with the application hooks
// (InstallerSetLaunchOnShutdown, InstallerGetLaunchOnShutdown).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"

// Appends a copy of the path (either notation) to the delete-at-exit list;
// always SUCCESS. Any thread.
Result InstallerDeleteOnExit(const std::string& path);

// Queues a folder's whole content for deletion at exit, each folder's
// entries before the folder, then the folder itself. The listing never
// follows a symbolic link: a link is queued as an entry of its own (and
// removed as itself). Nothing is queued for a path that is not a folder.
void InstallerDeleteTreeOnExit(const std::string& folder);

// The list as it stands (for tests and reports).
std::vector<std::string> InstallerGetDeleteOnExitList();

// The clean-up: the list's files and links are deleted, then its folders
// removed, each in list order; the list is left empty.
void InstallerDeleteAtExit();

// The shutdown sequence, in this order:
//  1. the read-ahead cache is destroyed;
//  2. the recording of error texts is switched off for every thread;
//  3. while a game's data is streamed (InstallerIsStreaming) the engine's
//     operation list and state are emptied;
//  4. the downloader session of start-up is stopped: when it runs (its
//     engine made, or the manager's worker alive) every session is asked to
//     stop and the manager's finished event is waited for, at most
//     InstallerGetDownloaderStopWait milliseconds; then, after 500 ms, the
//     session is destroyed and the downloader shut down. When the wait runs
//     out the handle is neither destroyed nor the downloader shut down (its
//     threads still use them) and the shutdown goes on;
//  5. the streaming layer is stopped when it runs, whoever started it
//     (start-up's own step or the patch-script generator);
//  6. while a game's data is streamed, the progress beacon is switched off;
//  7. the launch-on-shutdown target is opened (never through a shell); when
//     it cannot be, the localised "{CouldntOpenFile%s}" is shown under
//     "{UnableToLoadData}" with the one button "{OK}";
//  8. the registry emulation's changes are saved; a preference file that
//     could not be written is shown as an ERROR "{ErrorWriting%s}" (the
//     file) under "{Installer}" with the one button "{OK}", and the run
//     counts as incomplete (InstallerEngine::SetIncomplete);
//  9. the temporary data folder is queued for deletion at exit
//     (InstallerDeleteTreeOnExit);
// 10. the installer data index is freed (no worker uses it any more: the
//     application ends its workers before it terminates).
// Main thread, once.
void InstallerShutdown();

// What the application runs when it terminates: InstallerShutdown, then
// InstallerDeleteAtExit.
void InstallerWillTerminate();

// The bound of the wait for the downloader's finished event (30000 ms).
// Tests set a shorter one.
uint32_t InstallerGetDownloaderStopWait();
void InstallerSetDownloaderStopWait(uint32_t milliseconds);
