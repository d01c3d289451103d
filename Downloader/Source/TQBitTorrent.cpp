/*
 * Turns flat calls on a session handle into calls on one lazily made manager and on the session
 * inside the handle. An initialised mark, set from the network layer's answer, gates creating
 * sessions, handing over callbacks and starting; the other operations check only the handle, or
 * nothing. A session is made and loaded first, takes its options while its engine state is still
 * new, and joins the manager's run when its callbacks are set. Pausing and resuming then work
 * through three switches of the session: download paused, connected and reduced mode.
 */
#include "Downloader/Source/TQBitTorrent.h"

#include <atomic>
#include <cstring>

#include "Downloader/Source/DownloadManager.h"
#include "Downloader/Source/DownloadSession.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/RegionAddressTable.h"
#include "Downloader/Source/SessionLogger.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/File/File.h"
#include "System/Thread.h"

namespace Tarvolin::Downloader {

namespace {

// The downloader's initialised mark.
std::atomic<std::uint8_t> g_initialised{0};

// The registry value that switches the downloader's log on, and its level.
constexpr const char* k_loggingKey = "Tarvolin Downloader";
constexpr const char* k_loggingValue = "Logging";

// One record for each object, so that racing first callers still make a single facade and a single
// manager.
Tarvolin::Thread::OnceRecord g_facadeOnce;
Tarvolin::Thread::OnceRecord g_managerOnce;
// Made once and kept until the process ends: detached session and worker
// threads may still be leaving while static objects are destroyed.
CTQBitTorrent* g_facade = nullptr;
CTQDownloadManager* g_manager = nullptr;

// Folds a null handle and a handle without a session into one null result, so callers need a
// single test.
CTQDownloadSession* SessionOf(DownloadSessionHandle* handle)
{
    return handle != nullptr ? handle->session : nullptr;
}

} // namespace

CTQBitTorrent::~CTQBitTorrent() = default;

CTQBitTorrent& CTQBitTorrent::Instance()
{
    Tarvolin::Thread::CallOnce(
        &g_facadeOnce, [](void*) { g_facade = new CTQBitTorrent(); }, nullptr);
    return *g_facade;
}

CTQDownloadManager& CTQBitTorrent::GetManager()
{
    Instance();
    Tarvolin::Thread::CallOnce(
        &g_managerOnce, [](void*) { g_manager = new CTQDownloadManager(); }, nullptr);
    return *g_manager;
}

bool CTQBitTorrent::Initialize()
{
    // Nothing here depends on the network layer's answer: the log settings and the region table
    // are set up even when it fails, and only the mark stays 0.
    Instance();
    const bool started = NetStartup();
    std::uint32_t logging = 0;
    if (!TRegLoadValue(k_loggingKey, k_loggingValue, 0, &logging))
        logging = 0;
    // Without the value the diagnostic files stay off: they log every
    // message of every peer, each line flushed.
    DownloaderLogSettings& log = DownloaderLogSettings::Get();
    // Compared with 0 before narrowing to a byte: a value of 256 would otherwise become 0 and
    // switch the log off. A value of 3 enables the log and lets through lines tagged 0 to 3. This
    // has to precede any logger's opening, since one opened while logging is off stays silent.
    log.SetEnabled(logging != 0 ? 1 : 0);
    log.SetLevel(logging);
    InitRegionAddressTable(GetRegionAddressTable());
    g_initialised.store(started ? 1 : 0);
    return started;
}

std::int32_t CTQBitTorrent::Shutdown()
{
    const std::int32_t result = NetShutdown();
    g_initialised.store(0);
    return result;
}

bool CTQBitTorrent::IsInitialized()
{
    return g_initialised.load() != 0;
}

DownloadSessionHandle* CTQBitTorrent::CreateSession(const char* torrentPath, const char* destination)
{
    if (!IsInitialized() || torrentPath == nullptr)
        return nullptr;
    if (Tarvolin::File::Exists(torrentPath) != 1)
        return nullptr;
    auto* handle = new DownloadSessionHandle();
    CDownloadSession* made = GetManager().CreateSession();
    // The cast is unchecked, so it holds only while the manager makes sessions of this derived
    // type; null stays null and is caught below.
    handle->session = static_cast<CTQDownloadSession*>(made);
    // Must be set before Load, which receives the handle with this configuration; a null
    // destination leaves the default empty text.
    if (destination != nullptr)
        handle->config.m_destination = destination;
    if (handle->session == nullptr || !handle->session->Load(torrentPath, *handle)) {
        // Also copes with a handle whose session was never made, so both failures share this
        // clean-up.
        DestroySession(handle);
        return nullptr;
    }
    return handle;
}

bool CTQBitTorrent::DestroySession(DownloadSessionHandle* handle)
{
    if (handle == nullptr)
        return true;
    if (handle->session != nullptr) {
        CTQDownloadManager& manager = GetManager();
        // Forgotten by the manager first, so that no walk reaches it freed.
        manager.RemoveSession(handle->session);
        manager.DestroySession(handle->session);
        handle->session = nullptr;
    }
    delete handle;
    return true;
}

void CTQBitTorrent::SetReportInfo(DownloadSessionHandle* handle, const char* productCode, const char* version,
                                  const char* locale)
{
    if (CTQDownloadSession* session = SessionOf(handle))
        session->SetReportInfo(productCode, version, locale);
}

bool CTQBitTorrent::SetOption(DownloadSessionHandle* handle, std::int32_t option, const void* value)
{
    CTQDownloadSession* session = SessionOf(handle);
    if (session == nullptr)
        return false;
    // Only until the engine first reports.
    if (session->GetStatusState() != k_engineNew)
        return false;
    // Tested before the value, so option 6 with a null value still answers true, while option 5
    // with null answers false.
    if (option > k_optionTorrentPath)
        return true;
    if (option < 0 || value == nullptr)
        return false;
    // Read for the text option too, which is harmless: even an empty C string has its terminator
    // to read.
    const std::uint8_t byte = *static_cast<const std::uint8_t*>(value);
    switch (option) {
    case k_optionStreamingMode:
        session->EditConfig([byte](CSessionConfig& config) { config.m_streamingMode = byte; });
        break;
    case k_optionConnected:
        // Switching the connection on also ends reduced mode; switching it off leaves that mode as
        // it was.
        session->SetConnected(byte);
        if (byte != 0)
            session->SetReducedMode(0);
        break;
    case k_optionDownloading:
        // The option says "downloading" but the session stores "paused", so the byte is inverted:
        // 1 clears the pause, 0 sets it.
        session->SetDownloadPaused(byte == 0 ? 1 : 0);
        break;
    case k_optionReserved3:
        session->EditConfig([byte](CSessionConfig& config) { config.m_option3 = byte; });
        break;
    case k_optionResumeData:
        session->EditConfig([byte](CSessionConfig& config) { config.m_resumeData = byte; });
        break;
    case k_optionTorrentPath:
        session->SetTorrentPath(static_cast<const char*>(value));
        break;
    default:
        break;
    }
    return true;
}

bool CTQBitTorrent::SetManagerCallbacks(ChoosePathHook chooseFolder, ChoosePathHook chooseFile,
                                        std::uint8_t stopWhenComplete, REvent* allCompleteEvent,
                                        REvent* finishedEvent, ManagerCallback allComplete,
                                        ManagerCallback finished, void* user)
{
    if (!IsInitialized())
        return false;
    GetManager().SetCallbacks(chooseFolder, chooseFile, stopWhenComplete, allCompleteEvent, finishedEvent,
                              allComplete, finished, user);
    return true;
}

bool CTQBitTorrent::SetSessionCallbacks(DownloadSessionHandle* handle, REvent* completedEvent,
                                        SessionCompletedCallback completed, REvent* resultEvent,
                                        SessionResultCallback result, void* user)
{
    if (!IsInitialized())
        return false;
    CTQDownloadSession* session = SessionOf(handle);
    if (session == nullptr)
        return false;
    // Callbacks go in before the manager learns of the session, so it never finds a registered
    // session still lacking them.
    session->SetCallbacks(handle, completedEvent, completed, resultEvent, result, user);
    GetManager().AddSession(session);
    return true;
}

bool CTQBitTorrent::Start()
{
    if (!IsInitialized())
        return false;
    return GetManager().Start() != 0;
}

void CTQBitTorrent::StopAllSessions()
{
    GetManager().Stop();
}

bool CTQBitTorrent::IsSessionIdle(DownloadSessionHandle* handle)
{
    CTQDownloadSession* session = SessionOf(handle);
    // A missing session answers false, so false alone does not prove that an engine exists.
    return session != nullptr && !session->HasEngine();
}

bool CTQBitTorrent::Pause(DownloadSessionHandle* handle, std::uint8_t keepConnected)
{
    CTQDownloadSession* session = SessionOf(handle);
    // After a pause with flag 0 the session is disconnected, so a second pause answers false;
    // after flag 1 it acts again.
    if (session == nullptr || session->GetConnected() == 0)
        return false;
    session->SetDownloadPaused(1);
    session->SetConnected(keepConnected);
    if (keepConnected != 0)
        session->SetReducedMode(1);
    return true;
}

bool CTQBitTorrent::Resume(DownloadSessionHandle* handle)
{
    CTQDownloadSession* session = SessionOf(handle);
    if (session == nullptr)
        return false;
    // Resumes a paused download too, not only a disconnected one: after the
    // installer's own pause (which stays connected) a later install must
    // download again.
    const bool paused = session->GetDownloadPaused() != 0;
    // Connected and not paused leaves nothing to do. Disconnected but not paused goes on and
    // reconnects, without the extra announce below. The pause state was read beforehand because
    // the next step clears it.
    if (session->GetConnected() != 0 && !paused)
        return false;
    session->SetDownloadPaused(0);
    session->SetConnected(1);
    session->SetReducedMode(0);
    // The pause let the seeds go: the tracker is asked for them again now
    // rather than at its next interval (up to ten minutes away).
    if (paused)
        session->RequestAnnounce();
    return true;
}

} // namespace Tarvolin::Downloader
