/*
 * Creates the downloader session at start-up and starts, resumes or pauses it around the engine's
 * work. The session is prepared first but not started; the first resume finds it idle, registers
 * the callbacks and starts the downloader, and later ones merely resume it. The handle travels
 * through InstallerDownloadSession, where null means that there is nothing to act on.
 */
#include "Installer/Source/Application/InstallerStartupDownloader.h"

#include <cstdio>

#include "Downloader/Source/TQBitTorrent.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/Version/ComponentFinder.h"
#include "System/File/Path.h"

using Tarvolin::Downloader::CTQBitTorrent;

void InstallerStartupMakeDownloadSession(const std::string& tomesFolder)
{
    const std::string torrent = tomesFolder + "Installer.tor";
    CTQBitTorrent::Initialize();
    // A torrent that cannot be loaded gives no handle; the calls below
    // ignore a null one, as the engine's later calls do.
    DownloadSessionHandle* handle = CTQBitTorrent::CreateSession(torrent.c_str(), tomesFolder.c_str());
    InstallerSetDownloadSession(handle);

    Version::VersionNumber version;
    char bundle[Tarvolin::File::kFolderPathSize];
    if (Tarvolin::File::GetApplicationBundlePath(bundle, sizeof bundle))
        Version::GetFileVersion(bundle, &version);
    char build[16];
    std::snprintf(build, sizeof build, "%d", version[3]);
    const std::string locale = ::InstallerProductDefs.Substitute("{LocCode}");
    CTQBitTorrent::SetReportInfo(handle, "KEDA", build, locale.c_str());

    const uint8_t on = 1;
    CTQBitTorrent::SetOption(handle, Tarvolin::Downloader::k_optionStreamingMode, &on);
    CTQBitTorrent::SetOption(handle, Tarvolin::Downloader::k_optionResumeData, &on);
    // The meta path of the resume data: the torrent file itself.
    const std::string metaPath = torrent.substr(0, 1023);
    CTQBitTorrent::SetOption(handle, Tarvolin::Downloader::k_optionTorrentPath, metaPath.c_str());
    // The event must exist before the first resume, which hands it to the manager; it is made even
    // when the session handle is null.
    InstallerCreateDownloaderFinishedEvent();
}

void InstallerStartupResumeDownload()
{
    DownloadSessionHandle* handle = InstallerDownloadSession();
    if (handle == nullptr)
        return;
    if (!CTQBitTorrent::IsSessionIdle(handle)) {
        CTQBitTorrent::Resume(handle);
        return;
    }
    // The calls run in this order and the first failure skips the rest. The session is then
    // destroyed and forgotten, so later resume and pause calls find null and do nothing instead of
    // using a dead handle.
    if (!CTQBitTorrent::SetSessionCallbacks(handle, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        !CTQBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, InstallerDownloaderFinishedEvent(), nullptr,
                                            nullptr, nullptr) ||
        !CTQBitTorrent::Start()) {
        CTQBitTorrent::DestroySession(handle);
        InstallerSetDownloadSession(nullptr);
    }
}

void InstallerStartupPauseDownload()
{
    if (DownloadSessionHandle* handle = InstallerDownloadSession())
        CTQBitTorrent::Pause(handle, 1);
}
