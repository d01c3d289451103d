// The installer's start-up sequence (InstallerStartup) and the start-up
// values that other parts read: the bootstrap path, the destination of an
// unattended run, the automatic-start flag, the single-instance socket, the
// streaming and downloader objects that start-up made and the shutdown
// stops. (The command line is read in InstallerOptions.h.)
#pragma once

#include <string>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"

// The downloader facade's session handle (CTQBitTorrent) and the core's event.
namespace Tarvolin::Downloader {
struct DownloadSessionHandle;
}
using Tarvolin::Downloader::DownloadSessionHandle;
struct REvent;

// The start-up sequence: reads the command line, fixes the application
// folder, the bootstrap path and the tomes folder, starts streaming and the
// downloader when "Installer.mfil" (and "Installer.tor") are in the tomes
// folder, connects to a parent process in hidden mode, opens the internal
// archive, loads the text tables, checks the space for the user interface,
// makes sure this is the only running installer of the product, hands over
// to a newer stored replacement, and runs the patch-script generator. True
// when the run goes on; false when the application must quit (the reason,
// where there is one, was shown). Main thread, once.
bool InstallerStartup();

// What start-up takes from the command line, before it records it: the
// bootstrap path (the "path" option, else the running application's
// bundle) and the tomes folder (the "tomes" option, else the bootstrap's
// folder; back-slash notation with a trailing back slash).
std::string InstallerBootstrapPathOfCommandLine();
std::string InstallerTomesFolderOfCommandLine();

// The single-instance check: true when another installer of the same
// product runs (it was asked to come to the front); false when this one now
// holds the product's name. See InstallerSingleInstance.h.
bool InstallerCheckSingleInstance();

// The bootstrap path recorded at start-up: the "path" option, else the
// running application's bundle; empty until recorded. Any thread may read it.
std::string InstallerBootstrapPath();
void InstallerSetBootstrapPath(const std::string& path);

// The socket whose bound name marks this installer as the running instance
// of its product (this platform's form of a registered connection name);
// start-up hands it over once it has made it. -1 when there is none.
void InstallerSetInstanceSocket(int descriptor);
int InstallerGetInstanceSocket();

// Gives up the single-instance name, so that another installer (a
// replacement about to be launched) can take it: the socket is closed and
// forgotten. Nothing happens when there is none. The name is not taken
// again.
void InstallerReleaseSingleInstance();

// The destination of an unattended run and the automatic-start flag are
// InstallerDestinationPath and InstallerAutostartInstall
// (InstallerApplicationHooks.h).

// --- streaming and the downloader, as start-up left them ------------------------

// The downloader session start-up made from "Installer.tor" (only when
// streaming started from "Installer.mfil" too); null when there is none or
// when it was forgotten (InstallerSetDownloadSession(nullptr) after the
// shutdown destroyed it, or after a failed start in InstallerResumeDownload).
// Recording a session installs start-up's resume and pause steps as the
// built-in download steps of the hooks (SetInstallerDownloadSteps).
DownloadSessionHandle* InstallerDownloadSession();
void InstallerSetDownloadSession(DownloadSessionHandle* handle);

// The downloader finished event, made together with the session; the
// download manager signals it when it has finished. Null when none was made
// or after InstallerDestroyDownloaderFinishedEvent.
REvent* InstallerDownloaderFinishedEvent();
// Makes the event when there is none (start-up, with the session) and
// answers it.
REvent* InstallerCreateDownloaderFinishedEvent();
// Destroys the event (Tarvolin::Event::Destroy) and forgets it; nothing
// when there is none.
void InstallerDestroyDownloaderFinishedEvent();

// True when start-up's own step started the streaming layer from
// "Installer.mfil" in the tomes folder. The shutdown stops what start-up
// started whatever InstallerIsStreaming says. Cleared with
// InstallerSetStartupStartedStreaming(false) once it was stopped.
bool InstallerStartupStartedStreaming();
void InstallerSetStartupStartedStreaming(bool started);

// True once start-up made the read-ahead cache (PrereadCache::Create).
bool InstallerReadAheadCacheCreated();
void InstallerSetReadAheadCacheCreated(bool created);

// The streaming flag is InstallerIsStreaming (InstallerApplicationHooks.h):
// set only here, by InstallerInitializeStreaming, which the patch-script
// generator calls with a game's manifest: the flag becomes whether the path
// names an existing plain file; when it does, the streaming layer is started
// from it (InitializeStreaming, no data path) and that answer returned;
// otherwise false.
bool InstallerInitializeStreaming(const std::string& manifest);
