#include "Installer/Source/Application/InstallerShutdown.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/TQBitTorrent.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Shared/ProgressBeacon/ProgressBeacon.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/Assert.h"
#include "System/ErrorState.h"
#include "System/Event.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/PrereadCache.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Streaming.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"

using Tarvolin::Downloader::CTQBitTorrent;

namespace {

struct DeleteOnExitList {
    std::mutex lock;
    std::vector<std::string> paths;
};

DeleteOnExitList& ExitList()
{
    static DeleteOnExitList s_list;
    return s_list;
}

std::atomic<uint32_t> s_downloaderStopWait{30000};

// The path as the system names it.
std::string SystemPath(const std::string& path) { return BackslashesToSlashes(path); }

bool IsSymbolicLink(const std::string& path)
{
    struct stat st;
    return lstat(SystemPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool QueueEntry(const Tarvolin::File::EnumerationEntry* entry)
{
    const std::string path = EnsureTrailingChar(entry->folder, '/') + entry->name;
    // Listed without following links: a folder here is a real one.
    if (entry->isFolder)
        InstallerDeleteTreeOnExit(path);
    else
        InstallerDeleteOnExit(path);
    return true;
}

// Stops the downloader session that start-up made. False when it still
// runs (the wait for its finished event ran out).
bool StopStartupDownloader()
{
    DownloadSessionHandle* handle = InstallerDownloadSession();
    if (handle == nullptr)
        return true;
    bool finished = true;
    // A session whose engine runs, or a manager whose worker runs: a session
    // that was started but has not made its engine yet counts as idle, and
    // the manager's threads would still reach it.
    if (!CTQBitTorrent::IsSessionIdle(handle) || CTQBitTorrent::GetManager().IsWorkerAlive()) {
        CTQBitTorrent::StopAllSessions();
        REvent* event = InstallerDownloaderFinishedEvent();
        finished = event != nullptr && Tarvolin::Event::TimedWait(InstallerGetDownloaderStopWait(), event);
        if (finished)
            InstallerDestroyDownloaderFinishedEvent();
        else
            TARVOLIN_DIAGNOSTIC("StopAllSessions", "InstallerShutdown - the downloader did not finish; it is left running");
    }
    // The downloader's remaining threads leave meanwhile.
    Tarvolin::Thread::Sleep(500);
    if (!finished)
        return false;
    CTQBitTorrent::DestroySession(handle);
    CTQBitTorrent::Shutdown();
    InstallerSetDownloadSession(nullptr);
    return true;
}

} // namespace

Result InstallerDeleteOnExit(const std::string& path)
{
    DeleteOnExitList& list = ExitList();
    std::lock_guard<std::mutex> hold(list.lock);
    list.paths.push_back(path);
    return Result();
}

void InstallerDeleteTreeOnExit(const std::string& folder)
{
    const std::string path = StripTrailingChar(SystemPath(folder), '/');
    if (path.empty() || IsSymbolicLink(path) || !Tarvolin::File::IsDirectory(path.c_str()))
        return;
    Tarvolin::File::Enumerate(path.c_str(), nullptr, &QueueEntry, true);
    InstallerDeleteOnExit(path);
}

std::vector<std::string> InstallerGetDeleteOnExitList()
{
    DeleteOnExitList& list = ExitList();
    std::lock_guard<std::mutex> hold(list.lock);
    return list.paths;
}

void InstallerDeleteAtExit()
{
    std::vector<std::string> paths;
    {
        DeleteOnExitList& list = ExitList();
        std::lock_guard<std::mutex> hold(list.lock);
        paths.swap(list.paths);
    }
    for (std::string& path : paths) {
        const std::string system = SystemPath(path);
        if (IsSymbolicLink(system) || Tarvolin::File::IsFile(system.c_str())) {
            Tarvolin::File::Delete(system.c_str());
            path.clear();
        }
    }
    for (std::string& path : paths) {
        if (path.empty())
            continue;
        const std::string system = SystemPath(path);
        if (Tarvolin::File::IsDirectory(system.c_str())) {
            Tarvolin::File::RemoveDirectory(system.c_str());
            path.clear();
        }
    }
}

void InstallerShutdown()
{
    PrereadCache::Destroy();
    InstallerSetReadAheadCacheCreated(false);
    Tarvolin::ErrorState::EnableTexts(false);

    const bool streamingGame = InstallerIsStreaming();
    if (streamingGame)
        ::InstallerEngine.Clear();
    // What start-up started is stopped whatever the flag says: the
    // downloader's resume record is written when its engine is torn down.
    StopStartupDownloader();
    if (IsStreamingInitialized())
        ShutdownStreaming();
    InstallerSetStartupStartedStreaming(false);
    if (streamingGame)
        DisableTrackerStats();

    const std::string launch = InstallerGetLaunchOnShutdown();
    if (!launch.empty()) {
        InstallerClearLaunchOnShutdown();
        if (!Tarvolin::Process::Launch(launch.c_str(), nullptr, nullptr, false))
            ShowSingleMessage(Result(Result::ERROR, FormatLocalized("{CouldntOpenFile%s}", launch.c_str())),
                              FormatLocalized("{UnableToLoadData}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
    }

    // Registry values that do not reach their file are lost with the
    // process: that is said, and the run counts as incomplete.
    std::vector<std::string> unsaved;
    if (!TRegSaveChanges(&unsaved)) {
        ResultList results;
        for (const std::string& file : unsaved)
            results.emplace_back(Result::ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (TRegSaveChanges)",
                                                                file.c_str()));
        ::InstallerEngine.SetIncomplete(InstallerEngine::Undone::registryValues);
        ShowMessage(results, FormatLocalized("{Installer}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
    }

    const std::string temporary = GetInstallerTempFolder();
    if (!temporary.empty())
        InstallerDeleteTreeOnExit(temporary);
    FreeInstallerDataIndex();
}

void InstallerWillTerminate()
{
    InstallerShutdown();
    InstallerDeleteAtExit();
}

uint32_t InstallerGetDownloaderStopWait() { return s_downloaderStopWait.load(); }

void InstallerSetDownloaderStopWait(uint32_t milliseconds) { s_downloaderStopWait.store(milliseconds); }
