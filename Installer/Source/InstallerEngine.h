// InstallerEngine: the object that runs one install from start to end. It
// holds the parsed script (the operation list), the run's flags, the notes
// page of the progress sheet and the engine's side of the comm channel to a
// parent process (hidden processing).
//
// The flow (begin, script load, install location, conflict and space
// check, install thread, install body, completion) is built on these
// members; every early end of a run goes through its completion step.
//
// Threads: the main thread runs the first three passes and the completion;
// a worker thread unpacks the user-interface data (m_unpackState); the
// install thread runs the other passes (m_installThreadBusy, m_success).
// The cancel flag is set from the main thread (stop button, a refused disc,
// quitting) and read by the running pass at its next operation. All flags
// are atomic. Only one thread at a time touches the operation list.
//
// One global instance (InstallerEngine), constructed at program start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Installer/Source/FileOperationList.h"
#include "Installer/Source/InstallerApplicationHooks.h"
#include "Installer/Source/Result.h"

class InstallerEngine {
public:
    // What the user-interface data unpack has reached.
    enum UnpackState : uint32_t {
        k_unpackNotStarted = 0,
        k_unpacking = 1,
        k_unpackDone = 2,
    };
    // Client id the engine introduces itself with to the parent process.
    static constexpr uint32_t k_commClientId = 1001;

    InstallerEngine() = default;
    // Disconnects the comm client (deleting it) and clears the operation
    // list.
    ~InstallerEngine();
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    // The parsed script.
    FileOperationList& GetOperationList() { return m_operations; }
    const FileOperationList& GetOperationList() const { return m_operations; }

    // --- flags --------------------------------------------------------------

    // Disables the progress sheet's stop button (not waiting) and sets the
    // cancel flag; the running pass then ends with CANCEL at its next
    // operation. Any thread.
    void Cancel();
    bool IsCanceled() const { return m_cancel.load(std::memory_order_acquire); }
    // Clears the cancel flag (the engine reset at the start of a run).
    void ClearCancel() { m_cancel.store(false, std::memory_order_release); }

    bool GetInstallThreadBusy() const { return m_installThreadBusy.load(std::memory_order_acquire); }
    // Marks the install thread as running: true when the flag was clear
    // (and is now set), false when another install thread is running.
    bool BeginInstallThreadBusy();
    // Clears the busy flag: true when it was set.
    bool EndInstallThreadBusy();

    // Outcome of the last install run.
    bool GetSuccess() const { return m_success.load(std::memory_order_acquire); }
    void SetSuccess(bool success) { m_success.store(success, std::memory_order_release); }

    // 0 not started, 1 unpacking, 2 done; moves forward only within a run.
    uint32_t GetUnpackState() const { return m_unpackState.load(std::memory_order_acquire); }
    void SetUnpackState(uint32_t state) { m_unpackState.store(state, std::memory_order_release); }

    // Page shown beside the progress bar; empty for none.
    const std::string& GetNotesPage() const { return m_notesPage; }
    void SetNotesPage(std::string page) { m_notesPage = std::move(page); }

    // At application shutdown: clears the operation list and resets the
    // engine state (InstallerState::Reset).
    void Clear();

    // --- comm channel to a parent process ---------------------------------------

    // Not enabled: true, nothing else. Enabled: makes the application's comm
    // client for the port (kept, owned by the engine) and connects it with
    // client id 1001 and this engine as owner; false when there is no
    // client or the parent does not accept (the client is kept and the
    // channel counts as not connected), else true and connected. The
    // tools-patching flag is accepted and not used.
    bool ConnectCommChannel(bool enabled, uint16_t port, bool toolsPatching);
    // Deletes the client, if any; the channel is no longer connected.
    // Connect and disconnect run while no other thread uses the channel
    // (start-up and the engine's end).
    void DisconnectCommChannel();
    bool IsCommConnected() const { return m_commConnected.load(std::memory_order_acquire); }
    InstallerCommClient* GetCommClient() const { return m_commClient.get(); }

    // Run by the comm client when the parent asks: show or hide the window
    // (InstallerShowToggle), and quit (InstallerTerminate, which cancels
    // the engine first).
    void ToggleInstallerWindow();
    void QuitInstaller();

    // Called by the user interface after it showed a bar position or a
    // progress text: while connected, sends the position (see
    // ProgressToParentValue) and total with SendProgress, or the text with
    // SendText kind 0, flag 0; otherwise nothing.
    void ReportProgress(uint32_t progress, uint32_t total);
    void ReportMessage(const std::string& text);

private:
    // First member: the parsed script.
    FileOperationList m_operations;

    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_installThreadBusy{false};
    std::atomic<bool> m_success{false};
    std::atomic<uint32_t> m_unpackState{k_unpackNotStarted};
    std::string m_notesPage;

    std::unique_ptr<InstallerCommClient> m_commClient;
    std::atomic<bool> m_commConnected{false};
};

extern class InstallerEngine InstallerEngine;
