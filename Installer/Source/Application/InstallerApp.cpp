/*
 * Runs the installer on its main thread: it launches, keeps the event loop going until a quit is
 * requested and the work is done, and carries questions and progress between worker threads and
 * the front end. Workers reach the front end through MainThreadQueue. A question registers a
 * record or callback, is shown, and then runs a nested queue loop or waits for a callback until a
 * click method stores the answer. Those loops call IdleStep, so an interrupt signal can cancel
 * whatever is open. The progress sheet's methods post to the queue, and the OK wait shares its
 * event with the main thread.
 */
#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/LinkDetection.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Installer/Source/Application/CompletionNotification.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Application/InstallerCommClient.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerInterrupts.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerPlatform.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "System/Event.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Net/MainThread.h"
#include "System/Thread.h"

namespace {

// Atomic because Get() may be called from threads other than the one that creates and destroys the
// application.
std::atomic<InstallerApp*> s_app{nullptr};

using Clock = std::chrono::steady_clock;

} // namespace

// One open error sheet. The record lives on the stack of ShowMessageDialog, and m_errorSheets
// holds a pointer to it only while DoErrorSheet runs. The results and button texts are borrowed
// from the caller and must outlive the sheet.
struct InstallerApp::ErrorRecord {
    const ResultList* results = nullptr;
    std::string title;
    const char* firstButton = nullptr;
    const char* secondButton = nullptr;
    int32_t defaultButton = 1;
    uint64_t id = 0;
    int32_t answer = 0;
    bool answered = false;
};

// One open disc request, on the stack of RequestCDDialog. An empty found together with done means
// that it was cancelled or that no disc turned up.
struct InstallerApp::DiscRecord {
    std::string volumeName;
    std::string fileName;
    std::string discTitle;
    std::string found;
    bool done = false;
};

// --- life cycle -----------------------------------------------------------------------------

InstallerApp::InstallerApp(InstallerFrontEnd* frontEnd, LaunchSteps steps)
    : m_frontEnd(frontEnd), m_steps(std::move(steps))
{
    // The constructing thread is declared the main thread here, so the object must be created on
    // the thread that will call Run.
    s_app.store(this);
    MainThreadQueue::Instance().SetMainThread();
    Tarvolin::MainThread::SetBridge(&MainThreadQueue::Bridge);
    m_previousApplication = SetInstallerApplication(this);
    RaiseOpenFileLimit();
}

InstallerApp::InstallerApp(InstallerFrontEnd* frontEnd) : InstallerApp(frontEnd, LaunchSteps()) {}

InstallerApp::~InstallerApp()
{
    // Threads are joined first, so that none of them can post another call after the pending ones
    // have been run below.
    JoinThreads();
    // Calls posted to this object and not run yet (a stop button disabled,
    // a bar moved after the loop ended) run now, while the object and its
    // front end are still there, not later against an object that is gone.
    MainThreadQueue& queue = MainThreadQueue::Instance();
    if (queue.IsMainThread())
        queue.RunPending(false);
    SetInstallerApplication(m_previousApplication);
    Tarvolin::MainThread::SetBridge(nullptr);
    InstallerApp* self = this;
    // Clears the pointer only if it still names this object; an application registered later stays
    // in place.
    s_app.compare_exchange_strong(self, nullptr);
}

InstallerApp* InstallerApp::Get() { return s_app.load(); }

std::string InstallerApp::ProductTitle() const
{
    if (m_steps.productTitle)
        return m_steps.productTitle();
    return GetProductTitle();
}

// Gives the folder pair for the skin. An existing program bundle yields its Contents/Resources
// folder and the bundle itself; otherwise the tomes folder serves as both. Trailing slashes are
// cut, so "data\tomes\" becomes "data/tomes", while a lone "/" is kept.
InstallerApp::SkinPlace InstallerApp::SkinPlaceFor(const std::string& programBundle, const std::string& tomesFolder)
{
    if (!programBundle.empty() && Tarvolin::File::IsDirectory(programBundle.c_str()))
        return {programBundle + "/Contents/Resources", programBundle};
    std::string tomes = BackslashesToSlashes(tomesFolder);
    while (tomes.size() > 1 && tomes.back() == '/')
        tomes.pop_back();
    return {tomes, tomes};
}

// --- interrupt signals ---------------------------------------------------------------------

void InstallerApp::IdleStep()
{
    m_frontEnd->Idle();
    PollInterrupt();
}

// Picks the answer that means cancel: button 2 when its label is the localized Cancel text,
// otherwise 1. A sheet with a single OK button is thus closed by 1.
int32_t InstallerApp::CancelAnswer(const ErrorRecord& record)
{
    return record.secondButton != nullptr && ButtonImages(record.secondButton) == "btn_cancel" ? 2 : 1;
}

// Called on each pass of the loops through IdleStep. While a signal is pending it answers whatever
// question is open, so that no nested loop or waiting worker holds up the quit.
void InstallerApp::PollInterrupt()
{
    const int signal = InterruptSignals::Pending();
    if (signal == 0)
        return;
    InterruptSignals::Drain();
    MainThreadQueue& queue = MainThreadQueue::Instance();
    // The front end is told, the engine cancelled and the quit requested only once. The questions
    // below are looked at on every pass, since new ones may open while the engine winds down.
    if (!m_interrupted) {
        m_interrupted = true;
        m_frontEnd->Interrupted(signal, ::InstallerEngine.IsCommitting());
        ::InstallerEngine.Cancel();
        RequestQuit();
    }
    // The questions that are up now; those that come later meet the flag
    // in their own loops the same way.
    for (ErrorRecord* record : m_errorSheets) {
        // An answer the person gave before the signal was seen is kept.
        if (record->answered)
            continue;
        record->answer = CancelAnswer(*record);
        record->answered = true;
        m_errorAnswer.store(record->answer);
        queue.Wake();
    }
    for (DiscRecord* record : m_discRequests) {
        if (record->done)
            continue;
        record->found.clear();
        record->done = true;
        queue.Wake();
    }
    // The answers that run engine steps go through the queue, not from
    // inside the loop's look at its end.
    if (!m_agreementAnswered && !m_interruptAnswerPosted) {
        // The flag keeps each further pass from posting the same answer again. It is cleared
        // before the answer is given, because the callback may open another question that needs
        // its own.
        m_interruptAnswerPosted = true;
        queue.Post([this] { m_interruptAnswerPosted = false; AnswerAgreement(2); }, false);
    }
    if (m_pathCallback != nullptr && !m_interruptAnswerPosted) {
        m_interruptAnswerPosted = true;
        queue.Post([this] { m_interruptAnswerPosted = false; AnswerPathSheet(nullptr, nullptr); }, false);
    }
    // A worker waiting in ProgressSheetWaitForOK would keep the worker count above zero, and Run
    // would not end.
    if (m_okWait)
        ClickProgressSheetOK();
}

// Opens the skin before launching, unless the skin step is off. An empty bundle falls back to this
// program's own, and an empty resources folder to the bundle's Contents/Resources. If the skin
// cannot be opened, the quit is requested and the startup step is not run.
bool InstallerApp::DidFinishLaunching(const std::string& resourcesFolder, const std::string& bundle)
{
    if (!m_steps.skin)
        return Launch();
    std::string bundlePath = bundle;
    if (bundlePath.empty()) {
        char path[Tarvolin::File::kFolderPathSize];
        if (Tarvolin::File::GetApplicationBundlePath(path, sizeof path))
            bundlePath = path;
    }
    std::string resources = resourcesFolder;
    if (resources.empty())
        resources = bundlePath + "/Contents/Resources";
    SkinArchive& skin = GetSkinArchive();
    skin.SetName("DezoVuradaz.kvr");
    if (!skin.Open(resources.c_str(), bundlePath.c_str())) {
        std::fprintf(stderr, "The installer's skin could not be opened: neither %s/%s nor the folder %s.\n",
                     resources.c_str(), skin.GetName(), bundlePath.c_str());
        RequestQuit();
        return false;
    }
    return Launch();
}

bool InstallerApp::Launch()
{
    // A startup step that returns false ends the run before any install begins. Without such a
    // step the launch goes straight on.
    if (m_steps.startup && !m_steps.startup()) {
        InstallerTerminate();
        RequestQuit();
        return false;
    }
    BeginIfRequested();
    return true;
}

// Starts the install without asking when a destination is given or autostart is set, and returns
// whether it did. Launch succeeds either way. Each value comes from its launch step if there is
// one, otherwise from the installer's options.
bool InstallerApp::BeginIfRequested()
{
    const std::string destination = m_steps.destination ? m_steps.destination() : InstallerDestinationPath();
    const bool autostart = m_steps.autostart ? m_steps.autostart() : InstallerAutostartInstall();
    if (destination.empty() && !autostart)
        return false;
    const std::string conditions = InstallerGetOption(k_optionConditions);
    if (m_steps.begin)
        m_steps.begin(conditions);
    else
        ::InstallerEngine.Begin(conditions);
    return true;
}

// The quit request alone does not end the loop: the engine's install thread must be idle and the
// worker count zero as well. Calls still queued are then run, the threads joined, and the shutdown
// step comes last.
int InstallerApp::Run()
{
    MainThreadQueue& queue = MainThreadQueue::Instance();
    queue.RunUntil(
        [&] {
            IdleStep();
            return m_quit.load() && !::InstallerEngine.GetInstallThreadBusy() && m_workers.load() == 0;
        },
        true, 20);
    queue.RunPending(true);
    JoinThreads();
    WillTerminate();
    return 0;
}

void InstallerApp::JoinThreads()
{
    std::vector<Tarvolin::Thread::Handle> threads;
    {
        std::lock_guard<std::mutex> lock(m_threadsLock);
        // The list is taken under the lock but joined outside it, so a thread that calls
        // BeginThread before it ends is not blocked by its own join. A second call finds the list
        // empty and does nothing.
        threads.swap(m_threads);
    }
    for (Tarvolin::Thread::Handle thread : threads) {
        Tarvolin::Thread::Join(thread);
        Tarvolin::Thread::Release(thread);
    }
}

void InstallerApp::RequestQuit()
{
    // Only sets the flag; Run decides when it can end. The wake makes a sleeping loop check its
    // condition without waiting for the next pass.
    m_quit.store(true);
    MainThreadQueue::Instance().Wake();
}

// Refuses with a beep while the install thread is busy; otherwise it requests the quit and agrees.
bool InstallerApp::ShouldTerminate()
{
    if (::InstallerEngine.GetInstallThreadBusy()) {
        m_frontEnd->Beep();
        return false;
    }
    RequestQuit();
    return true;
}

void InstallerApp::WillTerminate()
{
    if (m_steps.shutdown)
        m_steps.shutdown();
}

bool InstallerApp::ValidateMenuItem() const { return !::InstallerEngine.GetInstallThreadBusy(); }

void InstallerApp::WakeUp() { m_frontEnd->Activate(); }

// Touches the front end directly, so it must run on the main thread; ShowToggle is the way in from
// other threads.
void InstallerApp::ShowToggleNow()
{
    if (m_frontEnd->IsProgressWindowVisible()) {
        m_frontEnd->SetProgressWindowVisible(false);
    } else {
        m_frontEnd->SetProgressWindowVisible(true);
        m_frontEnd->Activate();
    }
}

void InstallerApp::MiniaturizeWindow() { m_frontEnd->Miniaturize(); }

void InstallerApp::WindowWillClose(InstallerWindow window)
{
    switch (window) {
    case InstallerWindow::k_progressSheet:
        // A window that is already hidden or has no sheet is ignored, so hiding the window does
        // not count as a press of Stop.
        if (!m_progressShown || !m_frontEnd->IsProgressWindowVisible())
            return;
        // With the channel connected, closing the window only hides it and the install goes on.
        // Without it, closing means Stop and cancels the engine.
        if (::InstallerEngine.IsCommConnected())
            ShowToggleNow();
        else
            ClickProgressSheetStop();
        return;
    case InstallerWindow::k_errorSheet:
        if (!m_errorSheets.empty())
            ClickErrorSheetButton(1);
        return;
    case InstallerWindow::k_other:
        return;
    }
}

bool InstallerApp::IsHiddenMode() const
{
    return ::InstallerEngine.IsCommConnected() || InstallerHiddenProcessingRequested();
}

// Puts the bundle name in place of the first star and keeps the text up to a second star, if there
// is one. With the name "Setup", "About *" becomes "About Setup" and "Hide * now" becomes "Hide
// Setup now". A title without a star is returned unchanged.
std::string InstallerApp::MenuTitle(const std::string& title, const std::string& bundleName)
{
    const size_t first = title.find('*');
    if (first == std::string::npos)
        return title;
    const size_t second = title.find('*', first + 1);
    const std::string between =
        second == std::string::npos ? title.substr(first + 1) : title.substr(first + 1, second - first - 1);
    return title.substr(0, first) + bundleName + between;
}

bool InstallerApp::RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    // Raising the soft limit as far as the hard one needs no privileges. The constructor ignores a
    // failure, and the old limit then stays in force.
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Removes only the first ampersand: "&Cancel" becomes "Cancel", and "Save && Exit" becomes "Save &
// Exit".
std::string InstallerApp::RemoveMnemonic(const std::string& text)
{
    const size_t mark = text.find('&');
    if (mark == std::string::npos)
        return text;
    return text.substr(0, mark) + text.substr(mark + 1);
}

// Compares with the localized label as it stands, mnemonic included, so callers must pass the text
// before RemoveMnemonic has changed it. Any label other than Cancel and Repair gets the OK images.
std::string InstallerApp::ButtonImages(const std::string& text)
{
    if (text == FormatLocalized("{Cancel}"))
        return "btn_cancel";
    if (text == FormatLocalized("{RepairButton}"))
        return "btn_repair";
    return "btn_ok";
}

std::vector<std::pair<size_t, size_t>> InstallerApp::DetectURLs(const std::string& text)
{
    std::vector<std::pair<size_t, size_t>> links;
    for (const DetectedURL& link : ::DetectURLs(text))
        links.emplace_back(link.offset, link.length);
    return links;
}

ErrorSheetContents InstallerApp::MakeErrorSheet(const ResultList& results, const std::string& title,
                                                const char* firstButton, const char* secondButton)
{
    ErrorSheetContents sheet;
    sheet.background = "pref_backgnd.png";
    const std::string first = firstButton != nullptr ? firstButton : "";
    sheet.firstButton = RemoveMnemonic(first);
    sheet.firstButtonImages = ButtonImages(first);
    if (secondButton != nullptr) {
        sheet.secondButtonShown = true;
        sheet.secondButton = RemoveMnemonic(secondButton);
        sheet.secondButtonImages = ButtonImages(secondButton);
    }
    sheet.message = title;
    std::string list;
    // Results without a text get no line and do not appear in the list text either.
    for (const Result& result : results) {
        if (result.GetMessage().empty())
            continue;
        ErrorSheetLine line;
        const uint32_t severity = result.GetSeverity();
        // Severities above CANCEL are shown as errors too, so an unknown high value is not passed
        // off as a plain message.
        line.picture = severity == Result::WARNING ? "Warning"
                       : (severity == Result::ERROR || severity > Result::CANCEL) ? "Error"
                                                                                   : "Message";
        line.text = result.GetMessage();
        line.links = DetectURLs(line.text);
        // Each entry ends in two newlines and the last one loses one of them after the loop. A
        // single error "Disk full" gives "[Error] Disk full" and one newline.
        list += "[" + line.picture + "] " + line.text + "\n\n";
        sheet.lines.push_back(std::move(line));
    }
    if (!list.empty())
        list.pop_back();
    sheet.listText = std::move(list);
    return sheet;
}

// --- the person's actions -----------------------------------------------------------------

uint64_t InstallerApp::TopErrorSheet() const
{
    return m_errorSheets.empty() ? 0 : m_errorSheets.back()->id;
}

// Searches from the newest sheet down. An id of 0 takes the top sheet, any other id only the sheet
// that bears it. The click just stores the answer and wakes the queue; the loop in DoErrorSheet
// then closes the sheet.
void InstallerApp::ClickErrorSheetButton(int32_t button, uint64_t sheetId)
{
    if (button != 1 && button != 2)
        return;
    for (auto it = m_errorSheets.rbegin(); it != m_errorSheets.rend(); ++it) {
        ErrorRecord& record = **it;
        if (sheetId != 0 && record.id != sheetId)
            continue;
        // A second click on an answered sheet ends here and does not fall through to the sheet
        // beneath it.
        if (record.answered)
            return;
        if (button == 2 && record.secondButton == nullptr)
            return; // a hidden button cannot be pressed
        record.answer = button;
        record.answered = true;
        m_errorAnswer.store(button);
        MainThreadQueue::Instance().Wake();
        return;
    }
}

void InstallerApp::ClickDiscRequestCancel()
{
    if (m_discRequests.empty())
        return;
    DiscRecord& record = *m_discRequests.back();
    // The empty folder is what tells the caller of RequestCDDialog that the request was cancelled.
    record.found.clear();
    record.done = true;
    MainThreadQueue::Instance().Wake();
}

void InstallerApp::AnswerDiscRequest(const std::string& folder)
{
    if (m_discRequests.empty())
        return;
    DiscRecord& record = *m_discRequests.back();
    record.found = folder;
    record.done = true;
    MainThreadQueue::Instance().Wake();
}

void InstallerApp::ClickProgressSheetStop() { ::InstallerEngine.Cancel(); }

void InstallerApp::ClickProgressSheetOK()
{
    if (!m_okWait)
        return;
    // The record is taken out of the member first, so a second press finds nothing to do. The
    // local pointer keeps the event alive during Set, even if the waiting worker wakes and drops
    // its share at once.
    std::shared_ptr<OKWait> wait = std::move(m_okWait);
    m_okWait.reset();
    // Set before the event, because the main thread's own wait and the worker's fallback loop look
    // only at this flag.
    wait->pressed.store(true);
    Tarvolin::Event::Set(&wait->event);
    MainThreadQueue::Instance().Wake();
}

void InstallerApp::AnswerAgreement(int32_t button)
{
    if (m_agreementAnswered || (button != 1 && button != 2))
        return;
    // The flag is set and the callback cleared before it is called. A repeated click is thus
    // ignored, and a callback that shows another agreement does not have its new state
    // overwritten.
    m_agreementAnswered = true;
    InstallerRtfSheetCallback callback = m_rtfCallback;
    m_rtfCallback = nullptr;
    MainThreadQueue::Instance().Wake();
    if (callback != nullptr)
        callback(button);
}

// Handles one answer to the path sheet. A null folder cancels; a folder with refusals shows them
// and offers the sheet again; an accepted one goes to the engine's callback with backslashes and a
// trailing one. The callback stays registered through a refusal, so the next answer still finds
// it.
void InstallerApp::AnswerPathSheet(const char* folder, const char* append)
{
    InstallerPathSheetCallback callback = m_pathCallback;
    if (callback == nullptr)
        return;
    if (folder == nullptr) {
        m_pathCallback = nullptr;
        callback(nullptr, append);
        return;
    }
    const std::string chosen = EnsureTrailingChar(SlashesToBackslashes(folder), '\\');
    const ResultList refusals =
        RefusalsOfFolder(chosen, append != nullptr ? append : "", m_pathSheet.installSize, m_pathSheet.productName);
    if (!refusals.empty()) {
        // The person chooses again; the engine is not told.
        const std::string ok = RemoveMnemonic(FormatLocalized("{OK}"));
        ShowMessage(refusals, FormatLocalized("{Installer}"), ok.c_str(), nullptr, 1);
        MainThreadQueue::Instance().Post(
            [this, callback] {
                // The message above may run a loop in which an interrupt cancels the path sheet.
                // The callback is then cleared or replaced, and the old sheet must not come back.
                if (m_pathCallback == callback)
                    m_frontEnd->ShowPathSheet(m_pathSheet);
            },
            false);
        return;
    }
    // Cleared before the call, so that a path sheet requested from inside the callback is not
    // wiped out afterwards.
    m_pathCallback = nullptr;
    callback(chosen.c_str(), append);
}

ResultList InstallerApp::RefusalsOfFolder(const std::string& folder, const std::string& append, uint64_t installSize,
                                          const std::string& productName)
{
    ResultList refusals;
    // A folder name of the product's own that climbs out of the chosen one
    // fails whatever the person chooses: the engine refuses it and ends the
    // run, so the folder is not asked for again.
    if (!append.empty() && !Tarvolin::Kivra::IsSafeRelativeName(append.c_str()))
        return refusals;
    // The folder is brought to backslash form with a trailing backslash before anything is
    // appended: "/opt/games" with "Foo" is checked as "\opt\games\Foo\". An empty list at the end
    // means that the folder is accepted.
    const std::string chosen = EnsureTrailingChar(SlashesToBackslashes(folder), '\\');
    const Result space = CheckFreeSpace(chosen, productName, "{CertainDiskHas%sButNeeds%sToInstall%s}", installSize);
    if (space.IsFailure())
        refusals.push_back(space);
    const std::string full =
        append.empty() ? chosen : EnsureTrailingChar(SlashesToBackslashes(chosen + append), '\\');
    const Result allowed = InstallerCanInstallToPath(full);
    if (allowed.IsFailure())
        refusals.push_back(allowed);
    // The folders the install makes go into the nearest one that exists.
    std::string existing = BackslashesToSlashes(FindExistingParentFolder(full));
    while (existing.size() > 1 && existing.back() == '/')
        existing.pop_back();
    // Creating an entry in a folder needs both write and search permission. The test is skipped
    // when the path was already refused, so the person doesn't get two messages about the same
    // folder.
    if (!allowed.IsFailure() && !existing.empty() && access(existing.c_str(), W_OK | X_OK) != 0)
        refusals.emplace_back(Result::ERROR, FormatLocalized("{FolderNotWritable%s}", existing.c_str()));
    return refusals;
}

// --- error sheet ---------------------------------------------------------------------------

void InstallerApp::WriteHiddenMessage(const std::string& text)
{
    // Goes to stderr with a newline added only if the text lacks one, and is flushed at once so
    // that it is not held back in a buffer.
    std::fprintf(stderr, "%s", text.c_str());
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
    const std::string errors = InstallerOptionValue(k_optionErrors);
    if (errors.empty())
        return;
    // Appends, so earlier messages in the errors file are kept. Binary mode writes the line end
    // exactly as given.
    std::ofstream log(errors, std::ios::binary | std::ios::app);
    if (log)
        log << text << "\r\n";
}

int32_t InstallerApp::ShowMessageDialog(const ResultList& results, const std::string& title,
                                        const char* firstButton, const char* secondButton,
                                        int32_t defaultButton)
{
    // Only 1 or 2 can be the default, and 2 only when there is a second button. This is also the
    // value that hidden mode returns as the answer.
    if (defaultButton != 2 || secondButton == nullptr)
        defaultButton = 1;
    if (IsHiddenMode()) {
        // The channel is not connected yet (the connected case never comes
        // here): nobody may see a sheet.
        std::string text = title + "||";
        for (const Result& result : results)
            if (!result.GetMessage().empty())
                text += result.GetMessage() + "\n";
        // Title and messages travel as one text: title "Setup" and result "Disk full" give
        // "Setup||Disk full" and a newline.
        WriteHiddenMessage(text);
        return defaultButton;
    }
    ErrorRecord record;
    record.results = &results;
    record.title = title;
    record.firstButton = firstButton;
    record.secondButton = secondButton;
    record.defaultButton = defaultButton;
    DoErrorSheet(record);
    // blockUntilErrorSheetCompletes: the sheet's lock is free again once
    // every sheet this thread's answer depends on has closed.
    { std::lock_guard<std::recursive_mutex> lock(m_errorSheetLock); }
    return record.answer == 2 ? 2 : 1;
}

// Shows one sheet and runs the queue until its record is answered. The mutex is recursive because
// a call run by that loop may open another sheet on the same thread. The inner sheet then has to
// close before the outer loop can return.
void InstallerApp::DoErrorSheet(ErrorRecord& record)
{
    std::lock_guard<std::recursive_mutex> lock(m_errorSheetLock);
    if (!m_secondButtonSizeKnown) {
        m_secondButtonSize = SheetSize{127, 32};
        m_secondButtonSizeKnown = true;
    }
    ErrorSheetContents sheet =
        MakeErrorSheet(*record.results, record.title, record.firstButton, record.secondButton);
    sheet.windowTitle = ProductTitle();
    sheet.secondButtonSize = sheet.secondButtonShown ? m_secondButtonSize : SheetSize{};
    sheet.defaultButton = record.defaultButton;
    record.id = m_nextSheetId++;
    sheet.id = record.id;
    // Registered with its id before it is shown, so an answer given from within ShowErrorSheet
    // already finds the record.
    m_errorSheets.push_back(&record);
    m_frontEnd->ShowErrorSheet(sheet);
    MainThreadQueue::Instance().RunUntil(
        [&] {
            IdleStep();
            return record.answered;
        },
        false, 20);
    // Nested sheets have removed themselves by now, so the last entry is this record.
    m_errorSheets.pop_back();
    m_frontEnd->HideErrorSheet();
}

// --- disc request ------------------------------------------------------------------------------

std::string InstallerApp::RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                                          const std::string& name)
{
    DiscRecord record;
    record.volumeName = volumeTitle;
    record.fileName = checkFile;
    record.discTitle = name;
    DoDiscRequest(record);
    { std::lock_guard<std::recursive_mutex> lock(m_discRequestLock); }
    return record.found;
}

// Waits for a disc by polling. A visible request has no time limit and ends when the disc is
// found, an answer arrives or it is cancelled. In hidden mode nothing is shown and the wait ends
// at a deadline.
void InstallerApp::DoDiscRequest(DiscRecord& record)
{
    std::lock_guard<std::recursive_mutex> lock(m_discRequestLock);
    record.found.clear();
    const bool hidden = IsHiddenMode();
    // Registered before it is shown: a front end may answer at once (the
    // console reads the answer while it shows the request).
    m_discRequests.push_back(&record);
    if (!hidden) {
        DiscRequestContents dialog;
        dialog.windowTitle = FormatLocalized("{Installer}");
        dialog.text = LocalizedFormat("{PleaseInsertCD%s}", record.discTitle.c_str());
        dialog.cancelButton = RemoveMnemonic(FormatLocalized("{Cancel}"));
        dialog.volumeName = record.volumeName;
        dialog.fileName = record.fileName;
        dialog.discTitle = record.discTitle;
        m_frontEnd->ShowDiscRequest(dialog);
    }
    // A poll time of zero or less becomes 1 ms. The loop's slice is the smaller of that and 20 ms:
    // 500 ms polls with slices of 20, 5 ms with slices of 5.
    const int interval = m_discPollMs.load() > 0 ? m_discPollMs.load() : 1;
    const int slice = interval < 20 ? interval : 20;
    const auto start = Clock::now();
    auto next = start + std::chrono::milliseconds(interval);
    const auto deadline = start + std::chrono::milliseconds(m_hiddenDiscWaitMs.load());
    MainThreadQueue::Instance().RunUntil(
        [&] {
            IdleStep();
            if (record.done)
                return true;
            const auto now = Clock::now();
            if (now >= next) {
                // Counted from now and not from the missed time, so a slow wait doesn't lead to a
                // burst of searches.
                next = now + std::chrono::milliseconds(interval);
                record.found = InstallerFindCDVolume(record.volumeName, record.fileName);
                if (!record.found.empty()) {
                    record.done = true;
                    return true;
                }
                // A wrong disc leaves the drive.
                EjectOpticalVolumes();
            }
            if (hidden && !record.done && now >= deadline) {
                // Nobody is there to put the disc in: one look, then empty.
                record.found = InstallerFindCDVolume(record.volumeName, record.fileName);
                // Done whatever the last look found; the caller tells the outcome from the folder
                // being empty or not.
                record.done = true;
                return true;
            }
            return false;
        },
        false, slice);
    m_discRequests.pop_back();
    if (!hidden)
        m_frontEnd->HideDiscRequest();
}

// --- agreement and path sheets -----------------------------------------------------------------

void InstallerApp::ShowRtfSheet(const std::string& documentPath, const std::string& title,
                                const std::string& firstButton, const std::string& secondButton,
                                InstallerRtfSheetCallback callback, bool scrollToEnd)
{
    // Hidden mode leaves the answer to the base class; the front end is not involved.
    if (IsHiddenMode()) {
        InstallerApplication::ShowRtfSheet(documentPath, title, firstButton, secondButton, callback,
                                           scrollToEnd);
        return;
    }
    // Captures by reference, which holds because the function either runs it directly or posts it
    // and waits for the end.
    auto show = [&] {
        m_rtfCallback = callback;
        // Callback and flag are set before the sheet is shown, so an answer that comes during
        // ShowAgreement is accepted and the loop ends on its first look.
        m_agreementAnswered = false;
        AgreementContents sheet{documentPath, title, RemoveMnemonic(firstButton), RemoveMnemonic(secondButton),
                                scrollToEnd};
        m_frontEnd->ShowAgreement(sheet);
        MainThreadQueue::Instance().RunUntil(
            [&] {
                IdleStep();
                return m_agreementAnswered;
            },
            false, 20);
    };
    if (MainThreadQueue::Instance().IsMainThread())
        show();
    else
        MainThreadQueue::Instance().Post(show, true, MainThreadQueue::k_sheet);
}

void InstallerApp::ShowPathSheet(const InstallerPathSheetRequest& request, InstallerPathSheetCallback callback)
{
    if (IsHiddenMode()) {
        InstallerApplication::ShowPathSheet(request, callback);
        return;
    }
    // Copied by value into the posted call, because this function returns without waiting and the
    // request may be gone by then. The answer comes later, through AnswerPathSheet.
    PathSheetContents sheet{BackslashesToSlashes(request.defaultFolder), request.productName, request.append,
                            request.installSize, request.folderRule};
    MainThreadQueue::Instance().Post(
        [this, sheet, callback] {
            m_pathCallback = callback;
            m_pathSheet = sheet;
            m_frontEnd->ShowPathSheet(sheet);
            // After an interrupt it is cancelled at once.
            PollInterrupt();
        },
        false);
}

// --- threads -------------------------------------------------------------------------------------

namespace {

// Carries a thread's function and argument across the create call. It is allocated by BeginThread
// and deleted by ThreadEntry, or by BeginThread when no thread could be made.
struct ThreadRecord {
    InstallerThreadFunction function;
    void* argument;
    std::atomic<int32_t>* running;
};

int32_t ThreadEntry(void* argument)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    const int32_t result = record->function(record->argument);
    // Read out before the record is deleted. The count drops only after the function has returned,
    // since Run takes zero to mean that no worker has anything left to do.
    std::atomic<int32_t>* running = record->running;
    delete record;
    running->fetch_sub(1);
    return result;
}

} // namespace

bool InstallerApp::BeginThread(InstallerThreadFunction function, void* argument)
{
    if (function == nullptr)
        return false;
    auto* record = new ThreadRecord{function, argument, &m_workers};
    // Counted before the thread exists. A quick thread could otherwise finish and subtract first,
    // and Run could see zero while a worker is still starting. A failed create takes the count
    // back.
    m_workers.fetch_add(1);
    Tarvolin::Thread::Handle handle = nullptr;
    if (!Tarvolin::Thread::Create(&ThreadEntry, record, &handle, "Installer Worker", false, 0)) {
        m_workers.fetch_sub(1);
        delete record;
        return false;
    }
    // The caller gets no handle; the application keeps one, so that it
    // never ends while one of its threads still runs.
    std::lock_guard<std::mutex> lock(m_threadsLock);
    m_threads.push_back(handle);
    return true;
}

void InstallerApp::RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait)
{
    if (function == nullptr)
        return;
    // Without wait this returns at once, so the argument must stay valid until the main thread has
    // run the function.
    MainThreadQueue::Instance().Post([function, argument] { function(argument); }, wait);
}

bool InstallerApp::IsMainThread() { return MainThreadQueue::Instance().IsMainThread(); }

// Always waits for the function to return, and posts it as a sheet call, which sets it apart from
// RunOnMainThread.
void InstallerApp::RunBlockingSheet(InstallerThreadFunction function, void* argument)
{
    if (function == nullptr)
        return;
    MainThreadQueue::Instance().Post([function, argument] { function(argument); }, true,
                                     MainThreadQueue::k_sheet);
}

void InstallerApp::ShowToggle()
{
    MainThreadQueue::Instance().Post([this] { ShowToggleNow(); }, false);
}

void InstallerApp::Terminate() { RequestQuit(); }

InstallerCommClient* InstallerApp::CreateCommClient(uint16_t port) { return new InstallerCommChannelClient(port); }

void InstallerApp::PostNotification(const std::string& title, const std::string& message)
{
    // No bundle is passed, so the icon is looked for in this program's own bundle.
    PostCompletionNotification(title, message);
}

// --- progress sheet and its bridges ------------------------------------------------------------

std::string InstallerApp::InstalledFolder() const
{
    // The folder is written by DoProgressSheetShow and may be read from another thread, so a copy
    // is returned under the lock.
    std::lock_guard<std::mutex> hold(m_installFolderLock);
    return m_installFolder;
}

std::string InstallerApp::InstalledIntoText(const std::string& product, const std::string& folder)
{
    return product + " was installed into: " + folder;
}

std::string InstallerApp::NotesPageAddress(const std::string& path, const std::string& localeCode)
{
    // The path as the engine's escape has it, and the two characters that
    // would end a file address's path.
    std::string address = "file://";
    for (const char c : URLEscape(BackslashesToSlashes(path)))
        address += c == '?' ? std::string("%3f") : c == '#' ? std::string("%23") : std::string(1, c);
    address += "?";
    static const char k_hex[] = "0123456789abcdef";
    for (const char c : localeCode) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Letters, digits and four marks pass as they are. Other bytes become a percent sign and
        // two hex digits, so a space (0x20) gives "%20". The unsigned byte is needed because
        // isalnum is undefined for negative values.
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            address += c;
        } else {
            address += '%';
            address += k_hex[byte >> 4];
            address += k_hex[byte & 0xF];
        }
    }
    return address;
}

// Must run on the main thread; ProgressSheetShow posts it there. Notes are shown only when a page
// is given, and that also decides the background.
void InstallerApp::DoProgressSheetShow(const std::string& notesPage)
{
    ProgressSheetContents sheet;
    sheet.withNotes = !notesPage.empty();
    if (sheet.withNotes) {
        sheet.background = "main_backgnd_patchnote.png";
        sheet.notesPath = BackslashesToSlashes(notesPage);
        sheet.notesAddress =
            NotesPageAddress(notesPage, ::InstallerProductData.Substitute("{ProductLocaleCode}"));
    } else {
        sheet.background = "main_backgnd.png";
    }
    // The install thread shows the sheet once the folder is settled.
    sheet.installFolder = BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_installPath));
    // The folder loses its trailing slashes, but a lone "/" stays.
    while (sheet.installFolder.size() > 1 && sheet.installFolder.back() == '/')
        sheet.installFolder.pop_back();
    sheet.productName = ::InstallerProductData.Substitute("{DisplayProductName}");
    {
        std::lock_guard<std::mutex> hold(m_installFolderLock);
        m_installFolder = sheet.installFolder;
    }
    sheet.windowTitle = ProductTitle();
    sheet.message = FormatLocalized("{PreparingToInstall}");
    // The stored value has to go back to zero with each new sheet, because
    // DoProgressSheetUpdateBar only accepts larger ones.
    m_barValue = 0.0f;
    m_progressShown = true;
    m_frontEnd->ShowProgressSheet(sheet);
    m_frontEnd->SetProgressBar(0.0f);
    m_frontEnd->SetProgressButton(ProgressButton::k_stop, true);
    m_frontEnd->SetProgressWindowVisible(true);
    // The window was made visible just above, so with the channel connected this toggle hides it
    // again.
    if (::InstallerEngine.IsCommConnected() && ::InstallerEngine.GetCommClient() != nullptr)
        ShowToggleNow();
}

void InstallerApp::DoProgressSheetUpdateBar(float value)
{
    // The bar only moves forward: after 0.4, a 0.3 that arrives late is dropped. Written as a
    // negated comparison, the test also rejects a NaN.
    if (!(value > m_barValue))
        return;
    m_barValue = value;
    m_frontEnd->SetProgressBar(value);
    ReportShownProgress(value);
}

void InstallerApp::DoProgressSheetWaitForOK(const std::shared_ptr<OKWait>& wait)
{
    m_okWait = wait;
    m_frontEnd->SetProgressButton(ProgressButton::k_ok, true);
    // With the channel connected, the other end is told that the install has finished and OK is
    // pressed from here, so the waiting worker is released without a person.
    if (::InstallerEngine.IsCommConnected()) {
        if (InstallerCommClient* client = ::InstallerEngine.GetCommClient())
            client->SendFinished();
        ClickProgressSheetOK();
    }
}

void InstallerApp::ProgressSheetShow(const std::string& notesPage)
{
    // The record is the copied text; waits until the sheet is shown.
    auto* path = new std::string(notesPage);
    MainThreadQueue::Instance().Post(
        [this, path] {
            DoProgressSheetShow(*path);
            delete path;
        },
        true);
}

void InstallerApp::ProgressSheetHide()
{
    MainThreadQueue::Instance().Post(
        [this] {
            // The post waits, so the sheet is gone when the caller goes on. Clearing the flag
            // first keeps a close event from the window from being taken as Stop.
            m_progressShown = false;
            m_frontEnd->HideProgressSheet();
        },
        true);
}

void InstallerApp::ProgressSheetDisableStop()
{
    MainThreadQueue::Instance().Post([this] { m_frontEnd->SetProgressButton(ProgressButton::k_stop, false); },
                                     false);
}

// Returns once OK has been pressed, by the person, the connected channel or an interrupt. A worker
// sleeps on the event; the main thread must not, since the press is handled on that same thread.
void InstallerApp::ProgressSheetWaitForOK()
{
    // The wait's record is shared by the worker and the main thread: the
    // last one to let go of it destroys the event, so the OK button never
    // signals an event that is gone.
    auto wait = std::make_shared<OKWait>();
    MainThreadQueue& queue = MainThreadQueue::Instance();
    if (queue.IsMainThread()) {
        // The main thread itself waits: its queue keeps running meanwhile.
        DoProgressSheetWaitForOK(wait);
        queue.RunUntil(
            [&] {
                IdleStep();
                return wait->pressed.load();
            },
            true, 20);
        return;
    }
    queue.Post([this, wait] { DoProgressSheetWaitForOK(wait); }, false);
    // If the event cannot be waited on, the worker checks the flag every 10 ms, so it still does
    // not return before the press.
    if (!Tarvolin::Event::Wait(&wait->event))
        while (!wait->pressed.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

InstallerApp::OKWait::~OKWait() { Tarvolin::Event::Destroy(&event); }

void InstallerApp::ProgressSheetSetMessage(const std::string& text, const std::string& /*second*/,
                                           uint32_t /*flag*/)
{
    // The copy belongs to the posted call, which deletes it after use; the caller's text may be
    // gone by then. The second text and the flag are not used.
    auto* copy = new std::string(text);
    MainThreadQueue::Instance().Post(
        [this, copy] {
            m_frontEnd->SetProgressMessage(*copy);
            ReportShownMessage(*copy);
            delete copy;
        },
        false);
}

// Zero, negative and NaN positions are dropped before they reach the queue. The others go to the
// main thread, where only a step forward moves the bar.
void InstallerApp::ProgressSheetUpdateBar(float position, float /*second*/, const std::string& /*text*/)
{
    if (!(position > 0.0f))
        return;
    MainThreadQueue::Instance().Post([this, position] { DoProgressSheetUpdateBar(position); }, false);
}

// --- free functions --------------------------------------------------------------------------------

void InstallerStreamingProgress(uint64_t /*first*/, uint64_t /*completed*/, uint64_t /*transferred*/,
                                uint32_t /*rate*/)
{
    // A position of -1 is one that ProgressSheetUpdateBar ignores, so streaming progress does not
    // move the bar; all four arguments are unused.
    PostProgressSheetUpdateBar(-1.0f, 0.0f, std::string());
}

uint32_t InstallerGetProcessId() { return static_cast<uint32_t>(getpid()); }
