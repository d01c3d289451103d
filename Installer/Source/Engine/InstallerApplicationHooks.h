// What the install engine asks of the installer application: the progress
// sheet, the blocking message sheet, the disc request, the agreement and
// install-path sheets, worker threads and main-thread calls, command-line
// options, sounds, the window toggle and quit, and the comm client to a
// parent process.
//
// The engine calls the free functions below. Each passes the call to the
// installed InstallerApplication object; the application (the console front
// end, or a test) derives from InstallerApplication, overrides what it
// provides and installs itself with SetInstallerApplication. Whatever it
// does not override keeps the built-in answer, the one an unattended run
// would give: every sheet answers its default button at once (the message
// sheet the caller's default, the disc request its cancel button, the
// agreement "decline", the path sheet "Install" with the proposed folder),
// threads are real detached threads, main-thread calls run at once on the
// calling thread, options are those read from the command line
// (InstallerOptions.h) and there is no comm client.
//
// The free functions may be called from any thread; an application's
// overrides are called on the caller's thread and do their own hand-over to
// their main thread where they need one (the "waits" notes say whether the
// engine expects the call to return only after the step ran). The two
// blocking dialogs, ShowMessageDialog and RequestCDDialog, are the
// exception: the free functions call them on the main thread
// (RunOnMainThread, waiting), and at once when the caller is the main
// thread itself (the validating pass runs there), so a dialog never waits
// for the thread that asked for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/ConditionHooks.h"
#include "Installer/Source/ScriptLanguage/Result.h"

class InstallerEngine;

// --- command-line options read by the engine ----------------------------------

// The numbers of the command-line options (the slots of InstallerOptions.h).
enum InstallerOption : uint32_t {
    k_optionPath = 1,               // "path": the bootstrap path
    k_optionConditions = 5,         // "conditions": handed to the engine's begin step
    k_optionExternalLocalizationXml = 10, // "externallocalizationxml"
    k_optionExternalProductDataXml = 11,  // "externalproductdataxml"
    k_optionDestination = 13,       // "destination": an unattended run's destination
    k_optionPatchList = 16,         // "patchlist": its last value (InstallerGetPatchList: all)
    k_optionHiddenProcessing = 17,  // "hiddenProcessing"
    k_optionHiddenPort = 18,        // "hiddenPort"
    k_optionToolsPatching = 19,     // "toolsPatching"
    k_optionTomes = 21,             // "tomes": the folder of the installer's data
    k_optionErrors = 6,             // "errors": messages go to this log file
    k_optionNondestructive = 7,     // "nondestructive": stop after executing, undo all
    k_optionForceIncremental = 8,   // "forceincremental"
    k_optionExternalPatchCmd = 9,   // "externalpatchcmd"
    k_optionWeakSignatureCheck = 12, // "weaksignaturecheck"
    k_optionSkipPostLaunch = 14,    // "skippostlaunch"
    k_optionNoPatchNotes = 15,      // "nopatchnotes"
};

// --- comm client ----------------------------------------------------------------

// The installer's side of the loopback channel to a parent process (hidden
// processing). The application makes one for a port (CreateCommClient); the
// engine owns it from then on and deletes it when it disconnects.
class InstallerCommClient {
public:
    virtual ~InstallerCommClient() = default;

    // Connects and introduces this installer with the client id (the engine
    // passes 1001); owner is the engine, whose ToggleInstallerWindow and
    // QuitInstaller the client calls when the parent asks. True when the
    // parent accepted.
    virtual bool Connect(uint32_t clientId, InstallerEngine* owner) = 0;
    // Message 0x8003 (progress value, total), no reply wanted.
    virtual bool SendProgress(uint32_t progress, uint32_t total) = 0;
    // Message 0x8004: kind 0 progress text, 1 message, 3 message after a
    // cancel; flag 1 when the message offers the repair button. No reply.
    virtual bool SendText(const char* text, uint32_t kind, uint32_t flag) = 0;
    // Message 0x8002 with the value 1; waits for the parent's reply.
    virtual bool SendFinished() = 0;
};

// --- the application interface ----------------------------------------------------

// Thread and main-thread entry points (the argument as given; the result is
// not used).
using InstallerThreadFunction = int32_t (*)(void* argument);
// Callback of the agreement sheet: the button pressed (1 or 2).
using InstallerRtfSheetCallback = void (*)(int32_t button);
// Callback of the install-path sheet: the chosen folder (back-slash
// notation, ending in a back slash) and the folder to append, or a null
// folder when the user cancelled.
using InstallerPathSheetCallback = void (*)(const char* folder, const char* append);

// What the path sheet is asked to show.
struct InstallerPathSheetRequest {
    std::string defaultFolder; // proposed parent folder
    std::string productName;
    std::string append;        // folder to append to the chosen one
    uint64_t installSize = 0;  // bytes the install needs
    bool desktopShortcut = false; // passed on, not used by the sheet
    int32_t folderRule = 0;    // 0-4, InstallerEngine::GetFolderRule
};

class InstallerApplication {
public:
    virtual ~InstallerApplication() = default;

    // Progress sheet. Show and Hide wait until the sheet changed; the
    // others do not wait. UpdateBar gets the bar position (0 to 1; a value
    // of 0 or below moves nothing), a second value and a text that a sheet
    // may ignore; SetMessage shows the first text.
    //
    // The built-in sheet shows nothing but does what a sheet does for the
    // parent process: positions that move the bar forward go to
    // ReportShownProgress, texts to ReportShownMessage.
    virtual void ProgressSheetShow(const std::string& notesPage);
    virtual void ProgressSheetHide();
    // Blocks until the user pressed OK; built-in: returns at once.
    virtual void ProgressSheetWaitForOK();
    virtual void ProgressSheetSetMessage(const std::string& text, const std::string& second,
                                         uint32_t flag);
    virtual void ProgressSheetDisableStop();
    virtual void ProgressSheetUpdateBar(float position, float second, const std::string& text);

    // Blocking message sheet over the results with one button (second null)
    // or two; returns the button chosen (1 or 2). Built-in: defaultButton.
    // Not called in hidden processing (ShowMessageDialog forwards the texts
    // to the parent instead). Called on the main thread.
    virtual int32_t ShowMessageDialog(const ResultList& results, const std::string& title,
                                      const char* firstButton, const char* secondButton,
                                      int32_t defaultButton);
    // Asks for a disc and blocks until it is in (its path, back-slash
    // notation) or the user cancelled (empty). Built-in: the only button,
    // cancel: "". Called on the main thread.
    virtual std::string RequestCDDialog(const std::string& volumeTitle,
                                        const std::string& checkFile, const std::string& name);
    // Agreement sheet, modal: the callback runs before this returns.
    // Built-in: button 2, decline (a licence is never accepted on nobody's
    // behalf).
    virtual void ShowRtfSheet(const std::string& documentPath, const std::string& title,
                              const std::string& firstButton, const std::string& secondButton,
                              InstallerRtfSheetCallback callback, bool scrollToEnd);
    // Install-path sheet; returns at once and calls the callback later on
    // the main thread. Built-in: the default button, Install, with the
    // proposed folder (back slashes, trailing back slash), called at once.
    virtual void ShowPathSheet(const InstallerPathSheetRequest& request,
                               InstallerPathSheetCallback callback);

    // Runs the function on a new detached worker thread; false when no
    // thread could be started. Built-in: a core thread.
    virtual bool BeginThread(InstallerThreadFunction function, void* argument);
    // Runs the function on the main thread, waiting for it when wait is
    // set. Built-in (no main loop): at once on the calling thread. Not
    // called with wait from the main thread (the free function runs the
    // function at once there).
    virtual void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait);
    // Whether the calling thread is the one RunOnMainThread runs functions
    // on. Built-in: true (no main loop: every call runs at once anyway).
    virtual bool IsMainThread();
    // Runs a blocking dialog's main-thread step (ShowMessageDialog,
    // RequestCDDialog) from another thread and returns once it ran.
    // Built-in: RunOnMainThread, waiting. An application whose main loop
    // runs nested loops for its sheets holds these steps back while a sheet
    // is up, so that sheets asked for by several threads come one after
    // another.
    virtual void RunBlockingSheet(InstallerThreadFunction function, void* argument);

    // Text of command-line option number n, empty when not given.
    // Built-in: the value read from the command line (InstallerOptions.h).
    virtual std::string GetOption(uint32_t n);

    // Plays a named sound of the installer ("Audio\\InstallFailed.wav");
    // built-in: nothing, SUCCESS.
    virtual Result PlaySound(const std::string& name, uint32_t flag);

    // Shows or hides the installer window; built-in: nothing.
    virtual void ShowToggle();
    // Quits the application (after the engine was cancelled); built-in:
    // nothing.
    virtual void Terminate();

    // A new, unconnected comm client for the parent's port, owned by the
    // caller; null when the application has none (built-in).
    virtual InstallerCommClient* CreateCommClient(uint16_t port);

    // The steps that stand in for Windows features (InstallerPlatformSteps.h
    // calls them). This platform has none of those features: the built-in
    // steps do nothing and answer SUCCESS, InstallDirectX leaving *restart
    // as it was.
    virtual Result CreateAddRemoveProgramsEntry(const std::string& product,
                                                const std::string& iconPath,
                                                const std::string& uninstallerPath,
                                                const std::string& installFolder,
                                                const std::string& displayedVersion,
                                                uint64_t installedSize);
    virtual Result UpdateAddRemoveProgramsVersion(const std::string& product,
                                                  const std::string& version);
    virtual Result InstallDirectX(uint32_t firstVersion, uint32_t secondVersion,
                                  const std::string& version, bool* restart);

    // A desktop notification while the installer is not in front;
    // built-in: nothing.
    virtual void PostNotification(const std::string& title, const std::string& message);

    // The downloader session made at start-up, if any: start or resume it
    // (before the preloading pass), and pause it (when the install thread's
    // work is done). Built-in: the steps installed by SetInstallerDownloadSteps
    // (start-up's session, once start-up made one); without them nothing
    // happens.
    virtual void ResumeDownload();
    virtual void PauseDownload();

    // The progress beacon's statistics of a streamed install; built-in:
    // there is no beacon, nothing is sent.
    virtual void SetTrackerStatsApp(const std::string& application);
    virtual void SetTrackerStatsLanguage(const std::string& language);
    virtual void SetTrackerStatsVersion(const std::string& version);
    virtual void ReportTrackerStage(uint32_t stage, uint32_t status, uint32_t error);
    virtual void ReportTrackerMessage(const std::string& text);

protected:
    // Position last handed on by the built-in progress sheet.
    std::atomic<float> m_shownPosition{0.0f};
};

// Installs the application (not owned; null puts the built-in answers back)
// and returns the one it replaced (null for the built-in one).
InstallerApplication* SetInstallerApplication(InstallerApplication* application);
// The installed application, or the built-in one.
InstallerApplication& GetInstallerApplication();

// --- what a progress sheet reports back ------------------------------------------

// A bar position as the parent process receives it: whole percent
// (position * 100 + 0.499999, truncated) times 10000, of 1,000,000.
uint32_t ProgressToParentValue(float position);
inline constexpr uint32_t k_parentProgressTotal = 1000000;

// Called by a progress sheet after it showed a new bar position or text:
// forwards them to the parent process while the comm channel is connected
// (InstallerEngine::ReportProgress, ReportMessage).
void ReportShownProgress(float position);
void ReportShownMessage(const std::string& text);

// --- the engine's calls -------------------------------------------------------------

void PostProgressSheetShow(const std::string& notesPage);
void PostProgressSheetHide();
void PostProgressSheetWaitForOK();
void PostProgressSheetSetMessage(const std::string& text, const std::string& second,
                                 uint32_t flag);
void PostProgressSheetDisableStop();
void PostProgressSheetUpdateBar(float position, float second, const std::string& text);

// The message sheet. In hidden processing (the engine's comm channel
// connected) no sheet is shown: the title, "||" and every non-empty message
// followed by a line feed go to the parent as one text (kind 3 when the
// engine is cancelled, else 1; flag 1 when the second button is the
// localised "{RepairButton}"), and the default button is the answer.
int32_t ShowMessageDialog(const ResultList& results, const std::string& title,
                          const char* firstButton, const char* secondButton,
                          int32_t defaultButton = 1);
std::string RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                            const std::string& name);
void InstallerShowRtfSheet(const std::string& documentPath, const std::string& title,
                           const std::string& firstButton, const std::string& secondButton,
                           InstallerRtfSheetCallback callback, bool scrollToEnd);
void InstallerShowPathSheet(const InstallerPathSheetRequest& request,
                            InstallerPathSheetCallback callback);

bool BeginThread(InstallerThreadFunction function, void* argument);
// With wait on the main thread itself, the function runs at once (waiting
// for the main thread there would wait for itself).
void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait);

std::string InstallerGetOption(uint32_t n);
// True when option n was given with a non-empty text.
bool InstallerHasOption(uint32_t n);

Result InstallerPlaySound(const std::string& name, uint32_t flag);

void InstallerShowToggle();
// Cancels the engine, then asks the application to quit. The installer
// data index is not freed here: the engine's unpack and install threads may
// still use it until the application has ended them; the shutdown frees it
// (InstallerShutdown.h).
void InstallerTerminate();

void InstallerPostNotification(const std::string& title, const std::string& message);
void InstallerResumeDownload();
void InstallerPauseDownload();

// The steps the built-in ResumeDownload and PauseDownload take: start-up
// installs its own when it records a downloader session
// (InstallerSetDownloadSession, InstallerStartup.h). Null steps (the state
// until then) do nothing. Any thread may call it.
using InstallerDownloadStep = void (*)();
void SetInstallerDownloadSteps(InstallerDownloadStep resume, InstallerDownloadStep pause);

void SetTrackerStatsApp(const std::string& application);
void SetTrackerStatsLanguage(const std::string& language);
void SetTrackerStatsVersion(const std::string& version);
void ReportTrackerStage(uint32_t stage, uint32_t status, uint32_t error);
void ReportTrackerMessage(const std::string& text);

// --- runs that nobody answers ------------------------------------------------------------

// True in hidden processing (the engine's comm channel connected) and when
// the "errors" option is given: nobody may be there to answer a question.
// In such a run no question waits: the agreement, the path sheet, the disc
// request and the wait for OK take their default answer at once (decline;
// Install with the proposed folder; cancel, unless the disc is already
// mounted; OK), and the question with its answer is logged through the
// message display (the error log, or the parent process in hidden mode).
bool InstallerIsUnattendedRun();

// --- fixed answers of this platform -------------------------------------------------
// InstallerDatasetsEnabled and InstallerUserIsAdmin (ConditionHooks.h).

// --- folders of this platform ----------------------------------------------------------
// Back-slash notation, each ending in a back slash; asked every time they are
// needed, never kept.

// The user's home folder in slash notation without a trailing slash: $HOME
// when it is absolute, else the account's; empty when neither is known.
std::string InstallerHomeFolder();
// The user's desktop: XDG_DESKTOP_DIR of the XDG user-dirs file
// ("$XDG_CONFIG_HOME/user-dirs.dirs"), else "$HOME/Desktop"; empty when
// that folder does not exist.
std::string InstallerDesktopFolder();
// The desktop folder a user-dirs file's text names (its last
// XDG_DESKTOP_DIR="..." line, "$HOME" replaced by home), slash notation;
// empty when the text names none in the file's forms.
std::string ParseUserDirsDesktop(const std::string& text, const std::string& home);
// The user's data folder ($XDG_DATA_HOME, else "$HOME/.local/share", made
// when missing); the engine state's install path when there is none.
std::string InstallerUserDocumentsFolder();
// The engine state's install path (k_installPath): this platform has no
// start menu or application-data folders of its own.
std::string InstallerStartMenuFolder();
std::string InstallerUserStartMenuFolder();
std::string InstallerUserAppDataFolder();
std::string InstallerCommonAppDataFolder();

// The tomes folder: the one start-up recorded (the "tomes" option), else
// the folder of the running program.
std::string InstallerTomesFolder();
// Records the tomes folder (either notation; back slashes and a trailing
// back slash are added). An empty folder puts the program's folder back.
void InstallerSetTomesFolder(const std::string& folder);

// --- launch on shutdown ------------------------------------------------------------------

// Stores the path the shutdown sequence opens once the installer ends
// (back slashes become slashes; a later call replaces it). Only stored: the
// opener hands it on as one path argument, never through a shell.
void InstallerSetLaunchOnShutdown(const std::string& path);
// The stored path; empty when none was stored.
std::string InstallerGetLaunchOnShutdown();
// Forgets the stored path (once it was opened, and in tests).
void InstallerClearLaunchOnShutdown();

// --- destination and automatic start ------------------------------------------------

// The destination of an unattended run (back-slash notation, or as start-up
// recorded it); empty when none. A non-empty destination makes the
// application start the engine at launch without asking for a folder, and
// quit when the install ends. Start-up records the "destination" option;
// the patch-script generator records the install folder it found. Any
// thread may read it.
std::string InstallerDestinationPath();
void InstallerSetDestinationPath(const std::string& path);

// The automatic-start flag: the product data asks for the install to begin
// at launch (and the application quits when it ends).
bool InstallerAutostartInstall();
void InstallerSetAutostartInstall(bool autostart);

// --- streaming -------------------------------------------------------------------------

// The streaming flag: whether a game's data is streamed. Set only by
// InstallerInitializeStreaming (InstallerStartup.h), which the patch-script
// generator calls with the game's manifest; it gates the streaming part of
// the shutdown. (Start-up's own streaming from "Installer.mfil" does not set
// it: InstallerStartupStartedStreaming tells that.) False until then.
bool InstallerIsStreaming();
// Records the answer of InstallerIsStreaming (start-up, and tests).
void InstallerSetStreaming(bool streaming);
