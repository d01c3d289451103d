// The application object: one per process, made before anything else and
// independent of any toolkit. It is the engine's InstallerApplication (the
// hooks of InstallerApplicationHooks.h), the owner of every sheet's logic
// and the target of the bridges through which the engine's worker threads
// reach the main thread. A front end (InstallerFrontEnd.h) draws what it
// decides and hands the person's actions back to it.
//
// Threads. The main loop is the main-thread queue (MainThreadQueue.h): the
// thread that made the object runs it (Run), modal sheets run it nested, a
// windowed front end drains it from its toolkit's loop. Workers reach the
// object only through RunOnMainThread, the blocking sheets and the progress
// bridges; ShowToggle may come from the comm channel's receive thread.
//
// Blocking sheets (the error sheet and the disc request). A worker that
// needs an answer packs its request into a record of its own and has the
// sheet's step run on the main thread, waiting (as a sheet call of the
// queue). The step takes the sheet's recursive lock, fills and shows the
// sheet and runs a nested loop until the record is answered; the person's
// action records the answer in that record and ends the loop; the step
// hides the sheet and releases the lock. Back on its own thread the worker
// takes and releases the same lock, then reads its record's answer. While
// a sheet is up the nested loop runs ordinary calls but holds further
// sheet calls back, so requests of several workers are shown one after
// another, each with its own answer; a request of the main thread itself
// is shown at once (the locks are recursive).
//
// Hidden mode (the "hiddenProcessing" option, or a connected comm channel)
// never shows a sheet: until the channel connects, message texts go to
// standard error and to the "errors" file when one is set; the disc request
// looks for its disc once (nobody is there to put it in) and answers empty
// when it is not there.
//
// Interrupt signals (InterruptSignals): every loop of the object looks at
// the flag between two calls it runs. Once a signal came the engine is
// cancelled (before the commit; after its start the run finishes first),
// the quit is requested, and every question that is up, or comes later, is
// answered as its cancel button would be: an error sheet with its "Cancel"
// button (else its first), the disc request empty, the agreement declined,
// the path sheet cancelled, the final OK pressed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Application/InstallerFrontEnd.h"
#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "System/Event.h"
#include "System/Thread.h"

class InstallerApp : public InstallerApplication {
public:
    // What the launch and the end of the application call (start-up and
    // shutdown belong to their own sequence; until it is present the
    // defaults stand in): startup answers whether the application may go
    // on (default: a stand-in that answers true); destination and
    // autostart decide whether the engine starts at launch (default:
    // InstallerDestinationPath, InstallerAutostartInstall); begin is the
    // engine's begin step with the "conditions" option (default:
    // InstallerEngine::Begin); shutdown runs when the application ends
    // (default: nothing).
    struct LaunchSteps {
        std::function<bool()> startup;
        std::function<std::string()> destination;
        std::function<bool()> autostart;
        std::function<void(const std::string& conditions)> begin;
        std::function<void()> shutdown;
        std::function<std::string()> productTitle; // default: GetProductTitle
        // Whether the front end draws from the skin; one that draws no
        // pictures (console, headless) launches without opening it.
        bool skin = true;
    };

    // Where the launch looks for the skin archive "DezoVuradaz.kvr": the
    // resources folder, and the folder that serves as a folder-backed
    // skin when the archive is not there or does not open.
    struct SkinPlace {
        std::string resources;
        std::string bundle;
        bool operator==(const SkinPlace&) const = default;
    };
    // The rule: a program that runs inside a bundle (its bundle path names
    // a folder, "<name>.app") has its skin in "<bundle>/Contents/Resources",
    // else the bundle folder itself; a plain program (no bundle) has its
    // skin with the product's data: "DezoVuradaz.kvr" in the tomes folder,
    // else the tomes folder itself.
    static SkinPlace SkinPlaceFor(const std::string& programBundle, const std::string& tomesFolder);

    // Becomes the process-wide object and the installed InstallerApplication
    // (SetInstallerApplication), makes the calling thread the main thread,
    // installs the main-thread bridge of the code below (Tarvolin::MainThread)
    // and raises the soft open-file limit to the hard one. The front end is
    // not owned and must outlive the object.
    InstallerApp(InstallerFrontEnd* frontEnd, LaunchSteps steps);
    explicit InstallerApp(InstallerFrontEnd* frontEnd);
    // Runs the ordinary calls still queued (on the main thread), then puts
    // the previous application and bridge back.
    ~InstallerApp() override;
    InstallerApp(const InstallerApp&) = delete;
    InstallerApp& operator=(const InstallerApp&) = delete;

    // The process-wide object; null when there is none.
    static InstallerApp* Get();

    InstallerFrontEnd& FrontEnd() { return *m_frontEnd; }
    MainThreadQueue& Queue() { return MainThreadQueue::Instance(); }

    // --- life cycle (main thread) ----------------------------------------------------

    // The skin archive "DezoVuradaz.kvr" opened in the bundle's
    // "Contents/Resources" (resources folder: empty for the bundle's own;
    // bundle: empty for this program's; nothing is opened when the steps
    // need no skin), then start-up, then the engine's begin step when a
    // destination or the autostart flag is set. False when the application
    // must end (no skin, which is reported on standard error, or start-up
    // refused; the quit is then already requested).
    bool DidFinishLaunching(const std::string& resourcesFolder = std::string(),
                            const std::string& bundle = std::string());
    // The third launch step alone (for front ends without a skin): the
    // engine's begin step when a destination or the autostart flag is set.
    // True when it was called.
    bool BeginIfRequested();
    // Runs the main loop until a quit was requested, no install thread is
    // busy and no thread started by BeginThread is still running; then the
    // terminate step. Answers 0.
    int Run();
    // Asks the main loop to end (quit: answered yes). Any thread.
    void RequestQuit();
    bool IsQuitRequested() const { return m_quit.load(); }
    // The person asks to quit: refused with a beep while the install
    // thread is busy (false); otherwise the quit is requested (true).
    bool ShouldTerminate();
    // The terminate step: the application-event hook and the shutdown.
    void WillTerminate();
    // Whether the menu's items are usable: exactly while no install thread
    // is busy.
    bool ValidateMenuItem() const;
    // A second instance asks this one to come to the front.
    void WakeUp();
    // Shows the progress window when hidden, hides it when shown. Main
    // thread; ShowToggle (any thread) posts it there.
    void ShowToggleNow();
    void MiniaturizeWindow();
    // The person closes a window: the progress window only hides in hidden
    // mode, else it presses stop; the error sheet presses its first button.
    void WindowWillClose(InstallerWindow window);
    // The application-event hooks: nothing happens.
    void DidBecomeActive() {}
    void DidResignActive() {}

    // Hidden mode: the "hiddenProcessing" option, or a connected comm
    // channel.
    bool IsHiddenMode() const;

    // A menu item's title with '*': the text before the first '*', the
    // bundle name, and the text between the first and the second '*'.
    // Titles without '*' stay as they are.
    static std::string MenuTitle(const std::string& title, const std::string& bundleName);
    // Raises the soft open-file limit to the hard one; false when the
    // limit cannot be read or set.
    static bool RaiseOpenFileLimit();
    // "&OK" -> "OK": the text before the first '&' joined to the text after
    // it.
    static std::string RemoveMnemonic(const std::string& text);
    // The picture set of an error-sheet button: "btn_cancel" for the
    // localised "{Cancel}", "btn_repair" for the localised
    // "{RepairButton}", else "btn_ok".
    static std::string ButtonImages(const std::string& text);
    // "<product> was installed into: <folder>": the last line of a
    // successful run and the finish sheet's.
    static std::string InstalledIntoText(const std::string& product, const std::string& folder);
    // The notes page's address: "file://" with the path escaped, "?" and
    // the locale code escaped (every byte but letters, digits and "-._~").
    static std::string NotesPageAddress(const std::string& path, const std::string& localeCode);
    // The checks a folder chosen on the path sheet must pass before the
    // install goes on (the engine's own, made while the person can still
    // choose again): enough free space for the installation size, not a
    // system folder (InstallerCanInstallToPath), and the nearest existing
    // folder of the install folder (folder and folder to append) writable
    // ("{FolderNotWritable%s}"). The failures, in that order; empty when
    // it may be used. The folder in either notation.
    static ResultList RefusalsOfFolder(const std::string& folder, const std::string& append, uint64_t installSize,
                                       const std::string& productName);
    // What the error sheet shows for a result list (its window title and
    // button sizes filled in by the caller).
    static ErrorSheetContents MakeErrorSheet(const ResultList& results, const std::string& title,
                                             const char* firstButton, const char* secondButton);
    // The web and mail addresses of a text (the words LinkDetection.h
    // makes links), as byte offset and length.
    static std::vector<std::pair<size_t, size_t>> DetectURLs(const std::string& text);

    // --- the person's actions (main thread) --------------------------------------------

    // Answers the error sheet on top (sheetId 0) or the one with that id.
    void ClickErrorSheetButton(int32_t button, uint64_t sheetId = 0);
    void ClickDiscRequestCancel();
    // The person named the folder of the disc (back-slash notation, ending
    // in a back slash): that is the answer.
    void AnswerDiscRequest(const std::string& folder);
    void ClickProgressSheetStop();
    void ClickProgressSheetOK();
    void AnswerAgreement(int32_t button);
    // A null folder: cancelled. A folder that RefusalsOfFolder refuses is
    // not handed on: the refusals are shown (titled with the localised
    // "{Installer}") and the path sheet comes back as it was first shown.
    void AnswerPathSheet(const char* folder, const char* append);

    // The id of the error sheet on top; 0 when none is up.
    uint64_t TopErrorSheet() const;
    // The last error-sheet answer (0 before the first).
    int32_t GetErrorResult() const { return m_errorAnswer.load(); }

    // --- settings of the blocking sheets -------------------------------------------------

    // How often the disc request looks for its disc (500 ms).
    void SetDiscPollInterval(int milliseconds) { m_discPollMs.store(milliseconds); }
    // How long the disc request of hidden mode looks for its disc (0: one
    // look).
    void SetHiddenDiscWait(int milliseconds) { m_hiddenDiscWaitMs.store(milliseconds); }
    // Threads started by BeginThread that have not ended yet. They run
    // detached from their callers; the application joins them when its
    // main loop ends and when it is destroyed.
    int32_t RunningWorkers() const { return m_workers.load(); }

    // --- InstallerApplication ------------------------------------------------------------

    void ProgressSheetShow(const std::string& notesPage) override;
    void ProgressSheetHide() override;
    void ProgressSheetWaitForOK() override;
    void ProgressSheetSetMessage(const std::string& text, const std::string& second,
                                 uint32_t flag) override;
    void ProgressSheetDisableStop() override;
    void ProgressSheetUpdateBar(float position, float second, const std::string& text) override;
    int32_t ShowMessageDialog(const ResultList& results, const std::string& title,
                              const char* firstButton, const char* secondButton,
                              int32_t defaultButton) override;
    std::string RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                                const std::string& name) override;
    void ShowRtfSheet(const std::string& documentPath, const std::string& title,
                      const std::string& firstButton, const std::string& secondButton,
                      InstallerRtfSheetCallback callback, bool scrollToEnd) override;
    void ShowPathSheet(const InstallerPathSheetRequest& request,
                       InstallerPathSheetCallback callback) override;
    bool BeginThread(InstallerThreadFunction function, void* argument) override;
    void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) override;
    bool IsMainThread() override;
    void RunBlockingSheet(InstallerThreadFunction function, void* argument) override;
    void ShowToggle() override;
    void Terminate() override;
    InstallerCommClient* CreateCommClient(uint16_t port) override;
    // The completion notification (CompletionNotification.h).
    void PostNotification(const std::string& title, const std::string& message) override;

    // --- progress sheet state (main thread) ----------------------------------------------

    float GetProgressBarValue() const { return m_barValue; }
    // The folder of the install the progress sheet was last shown for
    // (slash notation, no trailing slash); "" before that. It stays when
    // the engine's completion resets its state.
    std::string InstalledFolder() const;
    bool IsProgressSheetShown() const { return m_progressShown; }
    bool IsWaitingForOK() const { return m_okWait != nullptr; }

private:
    struct ErrorRecord;
    struct DiscRecord;

    // Start-up, then the begin step when asked for (the launch after the
    // skin).
    bool Launch();

    std::string ProductTitle() const;
    // What every loop of the object does between two calls: the front end's
    // own input, then the interrupt signals.
    void IdleStep();
    void PollInterrupt();
    // The answer of a sheet's cancel button: 2 when the second button is
    // "Cancel", else 1.
    static int32_t CancelAnswer(const ErrorRecord& record);
    // The main-thread steps of the sheets.
    void DoErrorSheet(ErrorRecord& record);
    void DoDiscRequest(DiscRecord& record);
    void DoProgressSheetShow(const std::string& notesPage);
    void DoProgressSheetUpdateBar(float value);
    struct OKWait {
        REvent event;
        std::atomic<bool> pressed{false};
        ~OKWait();
    };
    void DoProgressSheetWaitForOK(const std::shared_ptr<OKWait>& wait);
    // Hidden mode before the channel connects: the text to standard error
    // and the "errors" file.
    void WriteHiddenMessage(const std::string& text);

    InstallerFrontEnd* m_frontEnd;
    LaunchSteps m_steps;
    InstallerApplication* m_previousApplication = nullptr;
    std::atomic<bool> m_quit{false};
    std::atomic<int32_t> m_workers{0};
    std::mutex m_threadsLock;
    std::vector<Tarvolin::Thread::Handle> m_threads;
    void JoinThreads();

    // Error sheet.
    std::recursive_mutex m_errorSheetLock;
    std::vector<ErrorRecord*> m_errorSheets; // shown, innermost last (main thread)
    uint64_t m_nextSheetId = 1;
    bool m_secondButtonSizeKnown = false;
    SheetSize m_secondButtonSize;
    std::atomic<int32_t> m_errorAnswer{0};

    // Disc request.
    std::recursive_mutex m_discRequestLock;
    std::vector<DiscRecord*> m_discRequests; // main thread
    std::atomic<int> m_discPollMs{500};
    std::atomic<int> m_hiddenDiscWaitMs{0};
    // An interrupt signal was acted on (main thread).
    bool m_interrupted = false;
    // A cancel answer for the agreement or the path sheet is queued.
    bool m_interruptAnswerPosted = false;

    // Progress sheet (main thread).
    bool m_progressShown = false;
    float m_barValue = 0.0f;
    std::shared_ptr<OKWait> m_okWait;

    // Agreement and path sheet callbacks (main thread).
    InstallerRtfSheetCallback m_rtfCallback = nullptr;
    bool m_agreementAnswered = true;
    InstallerPathSheetCallback m_pathCallback = nullptr;
    PathSheetContents m_pathSheet;

    mutable std::mutex m_installFolderLock;
    std::string m_installFolder;
};

// The streaming layer's progress callback: posts a bar update of -1 (the
// bar stays; the download figures are not shown on this platform).
void InstallerStreamingProgress(uint64_t first, uint64_t completed, uint64_t transferred,
                                uint32_t rate);

// The process id sent to the parent in the comm channel's greeting.
uint32_t InstallerGetProcessId();
