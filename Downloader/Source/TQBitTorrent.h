// The downloader's one door for the installer: flat operations on the
// process-wide download manager and on the session handles it hands out.
//
// The installer's order: Initialize; CreateSession ("Installer.tor", the
// data folder); SetReportInfo; SetOption 0 and 4 (byte 1) and 5 (the full
// path of the torrent file); when the install begins, while IsSessionIdle:
// SetSessionCallbacks, SetManagerCallbacks (the finished event only) and
// Start, otherwise Resume; Pause (flag 1) while it works; at shutdown, when
// the session is not idle, StopAllSessions and a wait on the finished
// event; then DestroySession and Shutdown.
//
// Unless stated, a null handle or a handle without a session makes an
// operation do nothing and answer false. Refusals log nothing.
#pragma once

#include <cstdint>

#include "Downloader/Source/SessionConfig.h"
#include "System/Event.h"

namespace Tarvolin::Downloader {

class CTQDownloadManager;
class CTQDownloadSession;

// The record the facade hands its caller. It owns its configuration; the
// session belongs to the manager and goes through it.
struct DownloadSessionHandle {
    CSessionConfig config;
    CTQDownloadSession* session = nullptr;
};

// The size of the buffer a path hook receives, prefilled with the
// torrent's name.
inline constexpr std::size_t k_pathHookBufferSize = 1025;

// A path hook rewrites the buffer and answers 1 when a path was chosen.
using ChoosePathHook = std::uint8_t (*)(char* path);
// The manager's all-complete and finished callbacks.
using ManagerCallback = void (*)(void* user);
// A session's completed callback and its result callback (the run's result:
// 1 failed, 2 complete or stopped before it ran, 3 stopped on request).
using SessionCompletedCallback = void (*)(DownloadSessionHandle* handle, void* user);
using SessionResultCallback = void (*)(DownloadSessionHandle* handle, std::int32_t result, void* user);

// The options of SetOption.
enum DownloaderOption : std::int32_t {
    k_optionStreamingMode = 0,   // byte
    k_optionConnected = 1,       // byte
    k_optionDownloading = 2,     // byte: 1 on, 0 off
    k_optionReserved3 = 3,       // byte
    k_optionResumeData = 4,      // byte
    k_optionTorrentPath = 5,     // C string
};

class CTQBitTorrent {
public:
    virtual ~CTQBitTorrent();

    // Starts the network layer, reads "Logging" under "Tarvolin Downloader"
    // (0 when absent: a value not 0 switches the downloader's log on at that
    // level), fills the region address table; the network layer's answer.
    static bool Initialize();
    // Stops the network layer and clears the initialised mark; the layer's
    // answer.
    static std::int32_t Shutdown();
    static bool IsInitialized();

    // Null before Initialize, for a null path or one that is not a plain
    // file, and when the torrent cannot be loaded (nothing is left behind).
    static DownloadSessionHandle* CreateSession(const char* torrentPath, const char* destination);
    // Always true; a null handle is ignored. Deletes the session (and its
    // engine) through the manager, which forgets it first, then the handle.
    static bool DestroySession(DownloadSessionHandle* handle);

    // The statistics report's identity: empty texts become "RAKEN", "-1"
    // and "Unknown".
    static void SetReportInfo(DownloadSessionHandle* handle, const char* productCode, const char* version,
                              const char* locale);
    // Options 0 to 5 (a byte for 0 to 4, a C string for 5), only until the
    // engine first reports its status; above 5 accepted, nothing changed.
    static bool SetOption(DownloadSessionHandle* handle, std::int32_t option, const void* value);

    // False before Initialize; any value may be null.
    static bool SetManagerCallbacks(ChoosePathHook chooseFolder, ChoosePathHook chooseFile,
                                    std::uint8_t stopWhenComplete, REvent* allCompleteEvent, REvent* finishedEvent,
                                    ManagerCallback allComplete, ManagerCallback finished, void* user);
    // False before Initialize; stores the callbacks in the session and
    // registers it with the manager.
    static bool SetSessionCallbacks(DownloadSessionHandle* handle, REvent* completedEvent,
                                    SessionCompletedCallback completed, REvent* resultEvent,
                                    SessionResultCallback result, void* user);

    // False before Initialize; true when the manager had a registered
    // session and was not running yet.
    static bool Start();
    // Asks every session to stop; does not wait (the finished event tells).
    static void StopAllSessions();
    // True when the session has no engine (false for a null handle).
    static bool IsSessionIdle(DownloadSessionHandle* handle);

    // Only while connected: downloading paused, the connected switch set to
    // the flag and, with the flag, the reduced mode on. True when it acted.
    static bool Pause(DownloadSessionHandle* handle, std::uint8_t keepConnected);
    // Whenever downloading is paused or the session is disconnected:
    // downloading on, connected, reduced mode off. True when it acted.
    static bool Resume(DownloadSessionHandle* handle);

    // The process's manager, made once.
    static CTQDownloadManager& GetManager();

private:
    CTQBitTorrent() = default;
    static CTQBitTorrent& Instance();
};

} // namespace Tarvolin::Downloader
