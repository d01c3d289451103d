#include "Installer/Source/InstallerStartupDownloader.h"

#include "Installer/Source/InstallerStartup.h"

// The downloader facade is not part of this build yet: no session is made,
// and without one the engine's calls do nothing.
void InstallerStartupMakeDownloadSession(const std::string&) { InstallerSetDownloadSession(nullptr); }

void InstallerStartupResumeDownload() {}

void InstallerStartupPauseDownload() {}
