// InstallerEngine: the object that runs one install from start to end. It
// holds the parsed script (the operation list), the run's flags, the notes
// page of the progress sheet and the engine's side of the comm channel to a
// parent process (hidden processing).
//
// The flow of one run, all of it on the main thread except where noted:
//   Begin          reset, the user-interface data unpack (a worker thread,
//                  UnpackThread), the licence agreement;
//   Init           the install script into the operation list, the
//                  validating and calculating passes;
//   ChooseInstallLocation  the destination, a forced path, the registry, or
//                  the path sheet, whose callback is CheckConflictsAndSpace;
//   CheckConflictsAndSpace free space, the folder check, the conflict pass,
//                  the conflict manager's objects, warnings, the notes page,
//                  the HTML install log; then the install thread
//                  (InstallThread) runs the install body (Install);
//   InstallComplete the end of every run, successful or not.
// Every early end of a run goes through InstallComplete. Once the conflict
// manager has created its objects, whatever ends the run undoes them again
// (no working object is left), also in hidden processing.
//
// Threads: the main thread runs the first three passes and the completion;
// a worker thread unpacks the user-interface data (m_unpackState); the
// install thread runs the other passes (m_installThreadBusy, m_success).
// The cancel flag is set from the main thread (stop button, a refused disc,
// quitting, an interrupt signal) and read by the running pass at its next
// operation; from the commit's start on the run can no longer be cancelled.
// All flags are atomic. Only one thread at a time touches the operation list.
//
// One global instance (InstallerEngine), constructed at program start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerInterrupts.h"
#include "Installer/Source/ScriptLanguage/Result.h"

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
    // operation. Once the commit has begun (BeginCommit) nothing is
    // cancelled any more: the request is only recorded (WasStopAskedLate),
    // so that the commit and the last pass finish rather than leave a mix.
    // Any thread.
    void Cancel();
    // The cancel flag, or an interrupt signal (InterruptSignals) that came
    // before the commit began.
    bool IsCanceled() const
    {
        const uint32_t state = m_runState.load(std::memory_order_acquire);
        return state == k_canceled || (state == k_running && InterruptSignals::Pending() != 0);
    }
    // Clears the cancel flag (the engine reset at the start of a run).
    void ClearCancel();
    // The install thread, before the commit's first step: from here on the
    // run cannot be cancelled. False (and nothing changes) when it was
    // cancelled already, also by an interrupt signal.
    bool BeginCommit();
    // Whether the commit has begun in this run.
    bool IsCommitting() const { return m_runState.load(std::memory_order_acquire) == k_committing; }
    // A stop (Cancel, or an interrupt signal) came once the commit had
    // begun: the run finished its work and ends without waiting for anyone.
    bool WasStopAskedLate() const
    {
        return IsCommitting() && (m_lateCancel.load(std::memory_order_acquire) || InterruptSignals::Pending() != 0);
    }

    bool GetInstallThreadBusy() const { return m_installThreadBusy.load(std::memory_order_acquire); }
    // Marks the install thread as running: true when the flag was clear
    // (and is now set), false when another install thread is running.
    bool BeginInstallThreadBusy();
    // Clears the busy flag: true when it was set.
    bool EndInstallThreadBusy();

    // Outcome of the last install run.
    bool GetSuccess() const { return m_success.load(std::memory_order_acquire); }
    void SetSuccess(bool success) { m_success.store(success, std::memory_order_release); }
    // Something the script asked for was not done although the install
    // went through: a registry value not written or its preference file not
    // saved, the HTML install log not written, a shortcut not made (name:
    // the shortcut's path). Each comes with a WARNING or ERROR that is
    // shown; the program's exit status says so too, and the end of the run
    // names what was not done (GetIncompleteText). Cleared by the engine
    // reset; any thread.
    enum class Undone { shortcut, installLog, registryValues };
    void SetIncomplete(Undone part, const std::string& name = std::string());
    bool IsIncomplete() const { return m_incomplete.load(std::memory_order_acquire); }
    // What was not done, for a sentence: "the shortcut /a/Read Me", "the
    // install log", "the registry values", joined with commas and "and";
    // "" when everything was.
    std::string GetIncompleteText() const;

    // 0 not started, 1 unpacking, 2 done; moves forward only within a run.
    uint32_t GetUnpackState() const { return m_unpackState.load(std::memory_order_acquire); }
    void SetUnpackState(uint32_t state) { m_unpackState.store(state, std::memory_order_release); }

    // Page shown beside the progress bar; empty for none.
    const std::string& GetNotesPage() const { return m_notesPage; }
    void SetNotesPage(std::string page) { m_notesPage = std::move(page); }

    // At application shutdown: clears the operation list and resets the
    // engine state (InstallerState::Reset).
    void Clear();

    // --- the flow ----------------------------------------------------------------

    // The entry point, called by the application once at launch when a
    // destination is known or an automatic start is requested, with the
    // text of the "conditions" option. Refused (a diagnostic, nothing else)
    // while the install thread runs. Resets the engine, unpacks the "EULA"
    // and "Unpack" user-interface folders, starts UnpackThread, and shows
    // the licence agreement ("EULA.html") unless a destination is set or
    // there is none; an accepted (or absent) agreement sets the permanent
    // condition eulaAccepted and goes on with Init, a declined one ends
    // the run (InstallComplete).
    void Begin(const std::string& conditions);
    // Empties the temporary conditions, the progress bar, the conflict
    // manager, InstallerState, the HTML install log and the operation list;
    // clears the cancel and success flags; then sets the fields of the
    // comma-separated conditions text as temporary conditions, up to the
    // first empty field.
    void Reset(const std::string& conditions);
    // Loads the script (the one the patch-script generator wrote into the
    // temporary folder, else GetInstallerFileListPath from the main
    // user-interface data) and runs the validating and calculating passes;
    // warnings are offered under "{ConflictWarning}" (Install, Cancel).
    // Failures are shown under "{InstallerCouldntInitialize}" and end the
    // run. On success goes on with ChooseInstallLocation. The result is for
    // callers that want it; the flow does not look at it.
    Result Init();
    // The first of: the destination (InstallerDestinationPath), the
    // run-time symbol ForceInstallPath, a folder read from the registry at
    // the product data's BaseInstallRegistryKey, or the path sheet; each
    // leads to CheckConflictsAndSpace. Product data that sets both "must"
    // folder rules is refused before the path sheet is shown.
    void ChooseInstallLocation();
    // The folder rule of the product data, 0 to 4 (see the source's table):
    // from CantInstallUnderOvnFolder, MustInstallInExistingFolder and
    // MustInstallInNewFolder. Both "must" values set is a configuration
    // error: *problem (when given) gets ERROR "MustInstallInExistingFolder
    // and MustInstallInNewFolder cannot both be set." and the answer is the
    // rule without either "must" value; SUCCESS otherwise.
    int32_t GetFolderRule(Result* problem = nullptr) const;
    // The path sheet's callback (main thread): folder null when the user
    // cancelled; append may be null. Checks space and the folder, runs the
    // conflict pass, creates the conflict manager's objects, offers the
    // warnings, prepares the notes page, opens the HTML install log and
    // starts InstallThread.
    static void CheckConflictsAndSpace(const char* folder, const char* append);
    // The install body on the install thread: preflight, preload (only
    // while streaming), execute, (non-destructive stop), the staging of the
    // registry values, shortcuts and log (InstallOutputs), commit,
    // postflight, the log's final save and the clean-up of leftovers, whose
    // syncs come before the commit's journal goes, each in its range of the
    // progress bar. True only when everything up to the clean-up succeeded
    // and the journal is gone (the install is on the disk); the results are
    // appended to errors.
    bool Install(ResultList& errors);
    // Undoes the created objects and shows what that reported under
    // "{InstallFailed}".
    void InstallFailedCleanup();
    // The end of every run (main thread; posted there by the install
    // thread). The argument is ignored; answers 0.
    static int32_t InstallComplete(void* ignored);
    // Saves the HTML install log when it holds lines (InstallLog::Save to
    // GetLogFilePath, when that is not empty), then clears it. A log that
    // could not be written, or whose name the product data gives so that
    // it would leave the install folder, is a WARNING (the run counts as
    // incomplete when it installed); SUCCESS otherwise.
    Result SaveInstallLog();

    // Worker-thread bodies, started with BeginThread; the argument is the
    // engine.
    static int32_t UnpackThread(void* engine);
    static int32_t InstallThread(void* engine);

    // GetInstallerFileListPath's value for this run.
    const std::string& GetFileListPathOfRun();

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

    // The cancel flag and the commit's start in one word, so that a cancel
    // and the commit's start never both win.
    enum RunState : uint32_t { k_running = 0, k_canceled = 1, k_committing = 2 };
    std::atomic<uint32_t> m_runState{k_running};
    std::atomic<bool> m_lateCancel{false};
    std::atomic<bool> m_installThreadBusy{false};
    std::atomic<bool> m_success{false};
    std::atomic<bool> m_incomplete{false};
    mutable std::mutex m_undoneLock;
    std::vector<std::string> m_undoneShortcuts;
    bool m_undoneLog = false;
    bool m_undoneRegistry = false;
    std::atomic<uint32_t> m_unpackState{k_unpackNotStarted};
    std::string m_notesPage;
    // GetInstallerFileListPath, computed once per run.
    std::string m_fileListPath;
    bool m_fileListPathKnown = false;

    std::unique_ptr<InstallerCommClient> m_commClient;
    std::atomic<bool> m_commConnected{false};
};

extern class InstallerEngine InstallerEngine;

// The title of notifications and of the user interface: the product data's
// "{OverrideTitle}" when it defines OverrideTitle, else "{DisplayProductName}".
std::string GetProductTitle();

// The install script's member in the main user-interface data:
// "InstallCD\InstallerFileList\InstallerFileList.xml", or the run-time
// symbol InstallerFileListPath (substituted) when that is defined. Computed
// once per run.
std::string GetInstallerFileListPath();

// Main-thread step that plays the named sound (a C text) with flag 1.
int32_t PlaySoundThread(void* soundName);

// Removes the copies of the HTML install log (its path in either notation)
// that a save cut short left beside it: regular files named
// "<log name>.%08X.new" in the log's folder. Nothing else is touched.
void RemoveStaleInstallLogCopies(const std::string& logPath);

// Whether the text names an absolute folder that is no link: what the move
// out of "{OriginalInstallPath}" needs before it goes near it.
bool IsUsableLeftoverFolder(const std::string& folder);
