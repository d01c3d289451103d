/*
 * Holds the values that start-up records and other parts of the installer read or clear later,
 * some from other threads. The path and the finished event each have a mutex, while the
 * descriptor, the session pointer and the flags are atomics, so each value is consistent by itself
 * but not with the others. Only the event is created and deleted here; the session is merely
 * remembered, and whoever destroys it must also record null.
 */
#include "Installer/Source/Application/InstallerStartup.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Application/InstallerSingleInstance.h"
#include "Installer/Source/Application/InstallerStartupDownloader.h"
#include "System/Event.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"

namespace {

std::mutex s_valuesLock;
std::string s_bootstrapPath;
std::atomic<int> s_instanceSocket{-1};
std::atomic<DownloadSessionHandle*> s_downloadSession{nullptr};
std::mutex s_finishedEventLock;
REvent* s_finishedEvent = nullptr;
std::atomic<bool> s_startupStreaming{false};
std::atomic<bool> s_readAheadCache{false};

} // namespace

std::string InstallerBootstrapPath()
{
    std::lock_guard<std::mutex> hold(s_valuesLock);
    return s_bootstrapPath;
}

void InstallerSetBootstrapPath(const std::string& path)
{
    std::lock_guard<std::mutex> hold(s_valuesLock);
    s_bootstrapPath = path;
}

void InstallerSetInstanceSocket(int descriptor) { s_instanceSocket.store(descriptor); }

int InstallerGetInstanceSocket() { return s_instanceSocket.load(); }

void InstallerReleaseSingleInstance()
{
    InstallerStopSingleInstance();
    // When the recorded socket was the listener, the stop above has closed it and left -1 here, so
    // the exchange closes only a descriptor recorded from elsewhere.
    const int descriptor = s_instanceSocket.exchange(-1);
    if (descriptor >= 0)
        close(descriptor);
}

DownloadSessionHandle* InstallerDownloadSession() { return s_downloadSession.load(); }

void InstallerSetDownloadSession(DownloadSessionHandle* handle)
{
    // A session appears only here: from now on the engine's resume and
    // pause reach it (they find no session once it was forgotten again).
    if (handle != nullptr)
        SetInstallerDownloadSteps(&InstallerStartupResumeDownload, &InstallerStartupPauseDownload);
    s_downloadSession.store(handle);
}

REvent* InstallerDownloaderFinishedEvent()
{
    std::lock_guard<std::mutex> hold(s_finishedEventLock);
    return s_finishedEvent;
}

// Makes the downloader finished event (start-up, with the session).
REvent* InstallerCreateDownloaderFinishedEvent()
{
    std::lock_guard<std::mutex> hold(s_finishedEventLock);
    if (s_finishedEvent == nullptr)
        s_finishedEvent = new REvent; // the constructor creates the semaphore
    return s_finishedEvent;
}

void InstallerDestroyDownloaderFinishedEvent()
{
    // The pointer is taken out under the lock, so of two calls only one destroys the event.
    // Pointers handed out earlier become invalid: nothing may still wait on the event or signal
    // it.
    REvent* event = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_finishedEventLock);
        std::swap(event, s_finishedEvent);
    }
    if (event == nullptr)
        return;
    Tarvolin::Event::Destroy(event);
    delete event;
}

bool InstallerStartupStartedStreaming() { return s_startupStreaming.load(); }

void InstallerSetStartupStartedStreaming(bool started) { s_startupStreaming.store(started); }

bool InstallerReadAheadCacheCreated() { return s_readAheadCache.load(); }

void InstallerSetReadAheadCacheCreated(bool created) { s_readAheadCache.store(created); }

bool InstallerInitializeStreaming(const std::string& manifest)
{
    const bool present = !manifest.empty() && Tarvolin::File::IsFile(manifest.c_str());
    // Set before the layer starts and not taken back if that fails, so a false answer with the
    // flag on means the manifest exists but streaming did not start.
    InstallerSetStreaming(present);
    if (!present)
        return false;
    return InitializeStreaming(manifest.c_str(), nullptr);
}
