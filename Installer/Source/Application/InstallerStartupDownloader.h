// Start-up's part of the downloader: the session start-up makes from
// "Installer.tor" once streaming runs, and its start, pause and resume
// while the engine installs. Internal to the start-up sequence and the
// application hooks.
#pragma once

#include <string>

// Makes the downloader session for the torrent file in the tomes folder
// (slash notation, trailing slash): the downloader is initialised, the
// session made with the tomes folder as its destination, its report
// identity ("KEDA", the fourth part of the application bundle's version,
// the product definitions' "{LocCode}") and its options set (streaming
// mode, resume data, the torrent file's full path as the meta path), and the
// finished event made. The handle (null when none could be made) becomes
// InstallerDownloadSession.
void InstallerStartupMakeDownloadSession(const std::string& tomesFolder);

// The engine's calls before its preloading pass and when its work is done
// (InstallerResumeDownload, InstallerPauseDownload of the hooks).
void InstallerStartupResumeDownload();
void InstallerStartupPauseDownload();
