/*
 * Routes the engine's requests for dialogs, sheets, threads and options to the installed
 * InstallerApplication, or to a built-in one that answers without showing anything. The free
 * functions look the application up on each call, and the message and disc dialogs are moved to
 * its main thread and waited for. Progress and messages of the built-in sheet go back to
 * InstallerEngine, which sends them on when its comm channel is connected. With that channel
 * connected, ShowMessageDialog sends its text there and asks no application.
 */
#include "Installer/Source/InstallerApplicationHooks.h"

#include "Installer/Source/InstallerEngine.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "System/Thread.h"

namespace {

InstallerApplication& BuiltInApplication()
{
    // Built on first use, so it is ready even when a call comes during the start-up of other
    // global objects.
    static InstallerApplication s_application;
    return s_application;
}

// Null stands for the built-in application; GetInstallerApplication makes the choice.
std::atomic<InstallerApplication*> s_application{nullptr};

// Runs call() on the application's main thread and returns once it ran: at
// once when the caller is the main thread.
template <class Call>
void CallOnMainThread(InstallerApplication& application, Call& call)
{
    if (application.IsMainThread()) {
        call();
        return;
    }
    // The argument is the address of a callable on the caller's stack, which itself refers to the
    // caller's locals. The last argument must therefore stay true: without the wait, the call
    // could run after those are gone.
    application.RunOnMainThread(
        [](void* argument) -> int32_t {
            (*static_cast<Call*>(argument))();
            return 0;
        },
        &call, true);
}

} // namespace

// --- built-in answers ------------------------------------------------------------------

void InstallerApplication::ProgressSheetShow(const std::string& /*notesPage*/)
{
    // A new sheet starts again at zero. Without this the bar of a second run would stay silent
    // until it passed the highest position of the first.
    m_shownPosition.store(0.0f, std::memory_order_relaxed);
}

void InstallerApplication::ProgressSheetHide() {}

void InstallerApplication::ProgressSheetWaitForOK() {}

void InstallerApplication::ProgressSheetSetMessage(const std::string& text,
                                                   const std::string& /*second*/,
                                                   uint32_t /*flag*/)
{
    ReportShownMessage(text);
}

void InstallerApplication::ProgressSheetDisableStop() {}

void InstallerApplication::ProgressSheetUpdateBar(float position, float /*second*/,
                                                  const std::string& /*text*/)
{
    // A sheet's bar moves only forward, and not at all for 0 or below.
    if (!(position > 0.0f))
        return;
    // Relaxed order is enough, as the position is a value of its own and no other data is
    // published through it.
    float shown = m_shownPosition.load(std::memory_order_relaxed);
    // A failed exchange loads the current position into shown, and the loop tests again. With 0.4
    // shown and two threads bringing 0.5 and 0.6, if 0.6 is stored first, the thread with 0.5 sees
    // 0.6 and leaves without a report. The weak form may also fail for no reason, which the loop
    // simply repeats.
    while (position > shown) {
        if (m_shownPosition.compare_exchange_weak(shown, position, std::memory_order_relaxed)) {
            ReportShownProgress(position);
            return;
        }
    }
}

int32_t InstallerApplication::ShowMessageDialog(const ResultList& /*results*/,
                                                const std::string& /*title*/,
                                                const char* /*firstButton*/,
                                                const char* secondButton, int32_t defaultButton)
{
    // With nobody to ask, the default button is the answer, and 2 counts only when there is a
    // second button.
    if (defaultButton == 2 && secondButton != nullptr)
        return 2;
    return 1;
}

std::string InstallerApplication::RequestCDDialog(const std::string& /*volumeTitle*/,
                                                  const std::string& /*checkFile*/,
                                                  const std::string& /*name*/)
{
    return std::string();
}

void InstallerApplication::ShowRtfSheet(const std::string& /*documentPath*/,
                                        const std::string& /*title*/,
                                        const std::string& /*firstButton*/,
                                        const std::string& /*secondButton*/,
                                        InstallerRtfSheetCallback callback, bool /*scrollToEnd*/)
{
    // The answer 2 is given at once, before this method returns, so the caller must be ready for
    // its callback before it opens the sheet.
    if (callback != nullptr)
        callback(2);
}

void InstallerApplication::ShowPathSheet(const InstallerPathSheetRequest& request,
                                         InstallerPathSheetCallback callback)
{
    if (callback == nullptr)
        return;
    // Without a default folder the callback gets null as the folder, but still gets the text to
    // append.
    if (request.defaultFolder.empty()) {
        callback(nullptr, request.append.c_str());
        return;
    }
    const std::string folder = EnsureTrailingChar(SlashesToBackslashes(request.defaultFolder), '\\');
    // Both pointers belong to strings that may end after this call, so a callback that needs them
    // later must copy them.
    callback(folder.c_str(), request.append.c_str());
}

bool InstallerApplication::BeginThread(InstallerThreadFunction function, void* argument)
{
    if (function == nullptr)
        return false;
    return Tarvolin::Thread::CreateDetached(function, argument, "Installer Worker");
}

// The built-in application calls the function at once on the calling thread, so it has finished on
// return whether or not a wait was asked for.
void InstallerApplication::RunOnMainThread(InstallerThreadFunction function, void* argument,
                                           bool /*wait*/)
{
    if (function != nullptr)
        function(argument);
}

// Every thread counts as the main one here, which makes CallOnMainThread call directly.
bool InstallerApplication::IsMainThread() { return true; }

std::string InstallerApplication::GetOption(uint32_t /*n*/) { return std::string(); }

Result InstallerApplication::PlaySound(const std::string& /*name*/, uint32_t /*flag*/)
{
    return Result();
}

void InstallerApplication::ShowToggle() {}

void InstallerApplication::Terminate() {}

// With no client, ConnectCommChannel returns false when a channel is asked for.
InstallerCommClient* InstallerApplication::CreateCommClient(uint16_t /*port*/) { return nullptr; }

// --- installation ------------------------------------------------------------------------

InstallerApplication* SetInstallerApplication(InstallerApplication* application)
{
    // The former pointer is returned so that the caller can put it back later; null brings back
    // the built-in application. Nothing here deletes an application, so it must outlive its
    // installation and any call still using it. The release half of the exchange pairs with the
    // acquire load below, so a thread that sees the pointer also sees the object as it was set up
    // before.
    return s_application.exchange(application, std::memory_order_acq_rel);
}

InstallerApplication& GetInstallerApplication()
{
    InstallerApplication* application = s_application.load(std::memory_order_acquire);
    return application != nullptr ? *application : BuiltInApplication();
}

// --- reports of a progress sheet -----------------------------------------------------------

uint32_t ProgressToParentValue(float position)
{
    // Whole percent, as the sheet shows it; positions outside 0..1 are
    // held to its ends.
    float percent = position * 100.0f + 0.499999f;
    // Written as a negated test so that NaN becomes 0 too; converting NaN to an integer would be
    // undefined.
    if (!(percent > 0.0f))
        percent = 0.0f;
    if (percent > 100.0f)
        percent = 100.0f;
    // The cast drops the fraction, and the amount added above makes that a rounding to the nearest
    // percent: 0.426 gives about 43.1, then 43, then 430000. A full bar gives 1000000.
    return static_cast<uint32_t>(percent) * 10000u;
}

void ReportShownProgress(float position)
{
    ::InstallerEngine.ReportProgress(ProgressToParentValue(position), k_parentProgressTotal);
}

void ReportShownMessage(const std::string& text) { ::InstallerEngine.ReportMessage(text); }

// --- the engine's calls ----------------------------------------------------------------------

void PostProgressSheetShow(const std::string& notesPage)
{
    GetInstallerApplication().ProgressSheetShow(notesPage);
}

void PostProgressSheetHide() { GetInstallerApplication().ProgressSheetHide(); }

void PostProgressSheetWaitForOK() { GetInstallerApplication().ProgressSheetWaitForOK(); }

void PostProgressSheetSetMessage(const std::string& text, const std::string& second, uint32_t flag)
{
    GetInstallerApplication().ProgressSheetSetMessage(text, second, flag);
}

void PostProgressSheetDisableStop() { GetInstallerApplication().ProgressSheetDisableStop(); }

void PostProgressSheetUpdateBar(float position, float second, const std::string& text)
{
    GetInstallerApplication().ProgressSheetUpdateBar(position, second, text);
}

int32_t ShowMessageDialog(const ResultList& results, const std::string& title,
                          const char* firstButton, const char* secondButton, int32_t defaultButton)
{
    // Any default other than 2 with a second button becomes 1. This comes before the channel test
    // because the default is itself the answer when a channel is connected.
    if (defaultButton != 2 || secondButton == nullptr)
        defaultButton = 1;
    if (::InstallerEngine.IsCommConnected()) {
        // The title and the messages share one string: title "Setup" with the results "A" and "B"
        // gives "Setup||A\nB\n". Results without a message add no line.
        std::string text = title + "||";
        for (const Result& result : results)
            if (!result.GetMessage().empty())
                text += result.GetMessage() + "\n";
        // The kind is 3 once the run is cancelled and 1 before; ReportMessage uses 0 for progress
        // texts.
        const uint32_t kind = ::InstallerEngine.IsCanceled() ? 3 : 1;
        // The null test comes first, since comparing a string with a null pointer is undefined.
        // The flag is 1 only when the button's text equals the localised repair label, so callers
        // must pass that same text.
        const uint32_t repair =
            secondButton != nullptr && FormatLocalized("{RepairButton}") == secondButton ? 1 : 0;
        // Without a client the text is dropped, and the default is still the answer.
        if (InstallerCommClient* client = ::InstallerEngine.GetCommClient())
            client->SendText(text.c_str(), kind, repair);
        return defaultButton;
    }
    InstallerApplication& application = GetInstallerApplication();
    // The answer stays 1 if the application returns without running the call.
    int32_t answer = 1;
    auto show = [&] {
        answer = application.ShowMessageDialog(results, title, firstButton, secondButton,
                                               defaultButton);
    };
    CallOnMainThread(application, show);
    // The application's answer is held to 1 or 2, and 2 is accepted only when a second button was
    // offered.
    return (answer == 2 && secondButton != nullptr) ? 2 : 1;
}

std::string RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                            const std::string& name)
{
    InstallerApplication& application = GetInstallerApplication();
    std::string disc;
    auto ask = [&] { disc = application.RequestCDDialog(volumeTitle, checkFile, name); };
    // disc is filled through a reference, which works because CallOnMainThread asks for the call
    // to be finished before it returns. An empty string is also what the built-in application
    // answers.
    CallOnMainThread(application, ask);
    return disc;
}

void InstallerShowRtfSheet(const std::string& documentPath, const std::string& title,
                           const std::string& firstButton, const std::string& secondButton,
                           InstallerRtfSheetCallback callback, bool scrollToEnd)
{
    GetInstallerApplication().ShowRtfSheet(documentPath, title, firstButton, secondButton,
                                           callback, scrollToEnd);
}

void InstallerShowPathSheet(const InstallerPathSheetRequest& request,
                            InstallerPathSheetCallback callback)
{
    GetInstallerApplication().ShowPathSheet(request, callback);
}

bool BeginThread(InstallerThreadFunction function, void* argument)
{
    return GetInstallerApplication().BeginThread(function, argument);
}

void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait)
{
    InstallerApplication& application = GetInstallerApplication();
    // On the main thread a waited call runs directly: an application that queued it and then
    // waited would block the very thread that has to run it. A null function is left to the
    // application, as is a call without a wait, even from the main thread.
    if (wait && function != nullptr && application.IsMainThread()) {
        function(argument);
        return;
    }
    application.RunOnMainThread(function, argument, wait);
}

std::string InstallerGetOption(uint32_t n) { return GetInstallerApplication().GetOption(n); }

// An option set to an empty text cannot be told from one that is not set.
bool InstallerHasOption(uint32_t n) { return !InstallerGetOption(n).empty(); }

Result InstallerPlaySound(const std::string& name, uint32_t flag)
{
    return GetInstallerApplication().PlaySound(name, flag);
}

void InstallerShowToggle() { GetInstallerApplication().ShowToggle(); }

// The engine is cancelled first, so the cancel flag is already set when the application begins to
// end. Cancel also disables the sheet's stop control.
void InstallerTerminate()
{
    ::InstallerEngine.Cancel();
    GetInstallerApplication().Terminate();
}

// --- fixed answers ---------------------------------------------------------------------------

bool InstallerDatasetsEnabled(const std::vector<std::string>& /*names*/) { return false; }

bool InstallerUserIsAdmin() { return true; }
