// Self-update: the installer keeps itself current.
//
// The product data may name a query ("ReplacementInstallerURL", a format
// taking the product code, the build number and the platform word "OSX")
// that answers, on its first line, the address of a newer installer for the
// product. A self-update thread, started once by start-up, asks it,
// downloads the replacement as a Kivra archive, has the prepatch step
// authenticate and unpack it ("execute " lines forbidden), reads the
// version of the unpacked "Installer.app" and stores it under the shared
// data folder:
//
//   <shared data>/Tarvolin/InstallerReplacements/InstallerReplacement.log
//   <shared data>/Tarvolin/InstallerReplacements/<product code>/<version>/Installer.app
//
// Whenever a replacement is stored, and at every launch before the thread
// starts, the newest stored replacement of the product is launched, with
// the running installer's arguments, when its version is higher than the
// running installer's; the running installer then ends.
//
// Only what the publisher signed is ever stored or run (the prepatch
// step's signature check). The store's folders are made private (0700),
// and a stored replacement is launched only when its product and version
// folders belong to the user, are not writable by group or others, and its
// "Installer.app" is not a symbolic link. An application bundle is a folder
// "<name>.app/Contents/" holding "MacOS/<executable>", "Resources/" and
// "Info.plist"; launching one runs its program directly with the argument
// vector, never through a shell or the desktop's opener.
//
// Nothing is shown to the user: every step writes a line to the replacement
// log (log channel 4; a launch also to the HTML install log), and a failure
// ends the update quietly. With no shared data folder nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Version/VersionNumber.h"

// The query's time-out, the download's, and the most of the query's answer
// that is kept.
constexpr uint32_t k_replacementQueryTimeoutMs = 10000;
constexpr uint32_t k_replacementDownloadTimeoutMs = 300000;
constexpr uint32_t k_replacementAnswerLimit = 64 * 1024;
// The platform word the query is asked with.
inline constexpr const char k_replacementPlatformWord[] = "OSX";
// The condition that tells scripts whether a replacement was offered.
inline constexpr const char k_replacementAvailableCondition[] = "ReplacementInstallerAvailable";

// Starts InstallerReplacerThread on a detached thread of its own; whether
// the thread was created. Start-up calls it once, after the single-instance
// check and after LaunchNewerReplacementInstaller answered false.
bool InstallerReplacerStartThread();
// True while a thread started by InstallerReplacerStartThread has not
// finished.
bool InstallerReplacerThreadRunning();

// The thread body: one update attempt. 1 when a replacement was stored, 0
// otherwise. The core log's files are closed at its end.
int32_t InstallerReplacerThread();

// The replacement's address: the first line of the query's answer, or
// empty. The query is made once per process; later calls answer the same
// text. Sets the condition ReplacementInstallerAvailable when a query was
// made. A query format whose conversions are not exactly a text, a signed
// integer and a text is not used: nothing is fetched.
std::string QueryReplacementInstaller();

// Launches the newest stored replacement when it is newer than the running
// installer; true when it was launched (the caller must then end the
// running installer). Main thread.
bool LaunchNewerReplacementInstaller();
// LaunchNewerReplacementInstaller, then InstallerTerminate when it launched
// one: the main-thread step at the end of a successful update.
void LaunchNewerReplacementAndQuit();

// The running installer's version: the bundle version of the running
// application (invalid when it cannot be read).
Version::VersionNumber GetRunningInstallerVersion();
// The replacements folder, joined with the product code when one is given;
// empty when there is no shared data folder, or when the code is not a
// plain folder name.
std::string GetReplacementFolder(const char* productCode);
// The replacement log's path (made once; empty without a shared data
// folder). The replacements folder is made, private, before it is answered.
std::string GetReplacementLogPath();
// The newest stored replacement's "Installer.app" for the product, or
// empty: the highest version among the product folder's subfolders whose
// names begin with four dot-separated non-negative numbers, counting only
// private version folders, and only when something that is not a link is
// at "<version>/Installer.app".
std::string FindNewestLocalReplacement(const char* productCode);
// This process's arguments for the replacement, one a line (see below).
std::string BuildReplacementArguments();
// The arguments after the program itself, each without its double quotes;
// when none begins with "--path=" (any case), "--path=" and the bootstrap
// path are added (when that is not empty); joined by line feeds.
std::string BuildReplacementArgumentsFrom(const std::vector<std::string>& arguments,
                                          const std::string& bootstrapPath);

// The first line of a query's answer (cut before its first CR or LF).
std::string ReplacementAddressFromAnswer(const std::string& answer);
// Whether a query format takes exactly a text, a signed integer and a
// text, in that order.
bool IsReplacementQueryFormat(const std::string& format);

// The bundle whose version counts as the running installer's; empty (the
// default) for the running application's bundle. For tests.
void SetRunningInstallerBundlePath(const std::string& bundlePath);
// Forgets the query's answer and the log path. For tests.
void ResetInstallerReplacer();
