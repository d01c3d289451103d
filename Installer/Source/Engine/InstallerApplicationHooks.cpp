/*
 * Passes what the engine asks of its surroundings (progress sheets, dialogs, threads, options,
 * downloads, statistics) to one replaceable InstallerApplication object, with a built-in one that
 * answers while none is set. The free functions fetch the current application at each call; the
 * two modal requests, for a message and for a disc, are carried to its main thread and wait there
 * for their answer. In an unattended run the disc, document and path requests are settled without
 * their sheets. Progress and messages of the built-in sheet go back to the engine. The rest
 * answers for this platform's folders and holds a few process-wide settings behind mutexes and
 * atomics.
 */
#include "Installer/Source/Engine/InstallerApplicationHooks.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Thread.h"

namespace {

// Made on the first call, which the language guards against two threads arriving at once, and so
// usable whatever the order in which other files' globals are set up. The static inside is an
// object of its own, distinct from the atomic pointer of the same name below.
InstallerApplication& BuiltInApplication()
{
    static InstallerApplication s_application;
    return s_application;
}

// Null stands for the built-in application. The pointer is borrowed: nothing here deletes what it
// leads to.
std::atomic<InstallerApplication*> s_application{nullptr};

// The built-in download steps (SetInstallerDownloadSteps); null: nothing.
std::atomic<InstallerDownloadStep> s_resumeDownload{nullptr};
std::atomic<InstallerDownloadStep> s_pauseDownload{nullptr};

// Runs call() on the application's main thread and returns once it ran: at
// once when the caller is the main thread.
template <class Call>
void CallOnMainThread(InstallerApplication& application, Call& call)
{
    // Without this test the main thread would hand the call over and then wait for itself to run
    // it.
    if (application.IsMainThread()) {
        call();
        return;
    }
    // A lambda without captures converts to the plain function pointer wanted here, so the call
    // itself travels as the argument. It lives on the caller's stack: RunBlockingSheet must not
    // return before the function has run.
    application.RunBlockingSheet(
        [](void* argument) -> int32_t {
            (*static_cast<Call*>(argument))();
            return 0;
        },
        &call);
}

} // namespace

// --- built-in answers ------------------------------------------------------------------

void InstallerApplication::ProgressSheetShow(const std::string& /*notesPage*/)
{
    // Each sheet starts again from 0. Left at the 1.0 of an earlier sheet, the position would hold
    // back every report of the new one.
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
    float shown = m_shownPosition.load(std::memory_order_relaxed);
    // A failed exchange puts the value now stored into shown, so the loop ends by storing or by
    // finding that another thread got as far. With 0.4 shown and 0.5 wanted, a 0.6 stored in
    // between makes the exchange fail, 0.5 > 0.6 is false, and nothing is reported.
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
    // Answers with the default button, and with 2 only when there is a second button to press.
    if (defaultButton == 2 && secondButton != nullptr)
        return 2;
    return 1;
}

std::string InstallerApplication::RequestCDDialog(const std::string& /*volumeTitle*/,
                                                  const std::string& /*checkFile*/,
                                                  const std::string& /*name*/)
{
    // Empty means that no disc was found.
    return std::string();
}

void InstallerApplication::ShowRtfSheet(const std::string& /*documentPath*/,
                                        const std::string& /*title*/,
                                        const std::string& /*firstButton*/,
                                        const std::string& /*secondButton*/,
                                        InstallerRtfSheetCallback callback, bool /*scrollToEnd*/)
{
    // 2 is the second button, numbered as in ShowMessageDialog. The callback has run by the time
    // this returns.
    if (callback != nullptr)
        callback(2);
}

void InstallerApplication::ShowPathSheet(const InstallerPathSheetRequest& request,
                                         InstallerPathSheetCallback callback)
{
    if (callback == nullptr)
        return;
    // A null folder tells the callback that none was chosen; the part to append is handed over all
    // the same.
    if (request.defaultFolder.empty()) {
        callback(nullptr, request.append.c_str());
        return;
    }
    const std::string folder = EnsureTrailingChar(SlashesToBackslashes(request.defaultFolder), '\\');
    // Both pointers belong to strings that may be gone after the call, so a callback that needs
    // them later has to copy them.
    callback(folder.c_str(), request.append.c_str());
}

bool InstallerApplication::BeginThread(InstallerThreadFunction function, void* argument)
{
    if (function == nullptr)
        return false;
    // Nobody joins a detached thread: the argument has to stay valid until the function is done
    // with it, not just until this returns.
    return Tarvolin::Thread::CreateDetached(function, argument, "Installer Worker");
}

void InstallerApplication::RunOnMainThread(InstallerThreadFunction function, void* argument,
                                           bool /*wait*/)
{
    if (function != nullptr)
        function(argument);
}

// Every thread counts as the main one here, which fits RunOnMainThread above: it runs the function
// where it is called, whether or not it was asked to wait.
bool InstallerApplication::IsMainThread() { return true; }

void InstallerApplication::RunBlockingSheet(InstallerThreadFunction function, void* argument)
{
    RunOnMainThread(function, argument, true);
}

std::string InstallerApplication::GetOption(uint32_t n) { return InstallerOptionValue(n); }

Result InstallerApplication::PlaySound(const std::string& /*name*/, uint32_t /*flag*/)
{
    return Result();
}

void InstallerApplication::ShowToggle() {}

void InstallerApplication::Terminate() {}

InstallerCommClient* InstallerApplication::CreateCommClient(uint16_t /*port*/) { return nullptr; }

void InstallerApplication::PostNotification(const std::string& /*title*/, const std::string& /*message*/) {}

void InstallerApplication::ResumeDownload()
{
    // Loaded once into a local, so that a step set to null by another thread cannot slip in
    // between the test and the call.
    if (const InstallerDownloadStep resume = s_resumeDownload.load(std::memory_order_acquire))
        resume();
}

void InstallerApplication::PauseDownload()
{
    if (const InstallerDownloadStep pause = s_pauseDownload.load(std::memory_order_acquire))
        pause();
}

void InstallerApplication::SetTrackerStatsApp(const std::string& /*application*/) {}

void InstallerApplication::SetTrackerStatsLanguage(const std::string& /*language*/) {}

void InstallerApplication::SetTrackerStatsVersion(const std::string& /*version*/) {}

void InstallerApplication::ReportTrackerStage(uint32_t /*stage*/, uint32_t /*status*/, uint32_t /*error*/) {}

void InstallerApplication::ReportTrackerMessage(const std::string& /*text*/) {}

// --- installation ------------------------------------------------------------------------

InstallerApplication* SetInstallerApplication(InstallerApplication* application)
{
    // Hands back the application set before (null for the built-in one), so that a caller can
    // restore it. The release half of the exchange makes the new object's contents visible to the
    // acquiring load in GetInstallerApplication.
    return s_application.exchange(application, std::memory_order_acq_rel);
}

InstallerApplication& GetInstallerApplication()
{
    // The reference returned is not counted or locked: an application that is replaced must
    // outlive the calls still running on it.
    InstallerApplication* application = s_application.load(std::memory_order_acquire);
    return application != nullptr ? *application : BuiltInApplication();
}

// --- reports of a progress sheet -----------------------------------------------------------

uint32_t ProgressToParentValue(float position)
{
    // Whole percent, as the sheet shows it; positions outside 0..1 are
    // held to its ends.
    float percent = position * 100.0f + 0.499999f;
    // Written as a negation so that a position that is not a number also ends as 0; converting one
    // to an integer would be undefined.
    if (!(percent > 0.0f))
        percent = 0.0f;
    if (percent > 100.0f)
        percent = 100.0f;
    // The cast cuts off the fraction, which the 0.499999 added above turns into rounding: 0.126
    // gives 13.099999, then 13, then 130000. A position of 1 gives 100.499999, is held to 100 and
    // returns 1000000.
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

void PostProgressSheetWaitForOK()
{
    // In hidden mode the application's sheet tells the parent and presses
    // OK itself.
    if (InstallerIsUnattendedRun() && !::InstallerEngine.IsCommConnected())
        return;
    GetInstallerApplication().ProgressSheetWaitForOK();
}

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
    // From here on the default is 1 or 2, and 2 only with a second button; a 3, or a 2 without
    // that button, becomes 1.
    if (defaultButton != 2 || secondButton == nullptr)
        defaultButton = 1;
    // With a parent connected, the text is sent to it and the default button is the answer at
    // once; no reply is waited for. A run that is unattended by its option alone goes on to the
    // application below.
    if (::InstallerEngine.IsCommConnected()) {
        // Title and messages travel as one string, such as "Title||First\nSecond\n"; results
        // without a message add no line.
        std::string text = title + "||";
        for (const Result& result : results)
            if (!result.GetMessage().empty())
                text += result.GetMessage() + "\n";
        const uint32_t kind = ::InstallerEngine.IsCanceled() ? 3 : 1;
        // The button is recognised by its localized label, so a caller has to pass the same
        // localized text for the repair flag to be set.
        const uint32_t repair =
            secondButton != nullptr && FormatLocalized("{RepairButton}") == secondButton ? 1 : 0;
        if (InstallerCommClient* client = ::InstallerEngine.GetCommClient())
            client->SendText(text.c_str(), kind, repair);
        return defaultButton;
    }
    InstallerApplication& application = GetInstallerApplication();
    int32_t answer = 1;
    // Captures by reference: answer is written on the main thread and read here after
    // CallOnMainThread has returned, which keeps the two apart.
    auto show = [&] {
        answer = application.ShowMessageDialog(results, title, firstButton, secondButton,
                                               defaultButton);
    };
    CallOnMainThread(application, show);
    // Any answer other than a 2 with a second button counts as the first, so callers need to
    // handle just 1 and 2.
    return (answer == 2 && secondButton != nullptr) ? 2 : 1;
}

std::string RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                            const std::string& name)
{
    if (InstallerIsUnattendedRun()) {
        // A disc that is in already is taken; nobody is there to insert one
        // (in hidden mode the application's request shows nothing and
        // looks once more).
        std::string disc = InstallerFindCDVolume(volumeTitle, checkFile);
        // The application is asked only if the search found nothing and a parent is connected.
        // Unattended by its option alone, the run goes on with an empty path.
        if (disc.empty() && ::InstallerEngine.IsCommConnected()) {
            InstallerApplication& application = GetInstallerApplication();
            auto ask = [&] { disc = application.RequestCDDialog(volumeTitle, checkFile, name); };
            CallOnMainThread(application, ask);
        }
        const std::string cancel = FormatLocalized("{Cancel}");
        // Said whether or not a disc turned up; the button tells which, "OK" for a disc and the
        // cancel label for none. The answer is not used.
        ShowMessage(ResultList{Result(Result::MESSAGE, FormatLocalized("{PleaseInsertCD%s}", name.c_str()))},
                    FormatLocalized("{Installer}"), disc.empty() ? cancel.c_str() : "OK", nullptr, 1);
        return disc;
    }
    InstallerApplication& application = GetInstallerApplication();
    std::string disc;
    auto ask = [&] { disc = application.RequestCDDialog(volumeTitle, checkFile, name); };
    CallOnMainThread(application, ask);
    return disc;
}

void InstallerShowRtfSheet(const std::string& documentPath, const std::string& title,
                           const std::string& firstButton, const std::string& secondButton,
                           InstallerRtfSheetCallback callback, bool scrollToEnd)
{
    // The message carries the path of the document, not its text.
    if (InstallerIsUnattendedRun()) {
        // Nobody accepts a licence on the user's behalf: the default,
        // the second button, declines it.
        const int32_t answer =
            ShowMessage(ResultList{Result(Result::MESSAGE, BackslashesToSlashes(documentPath))}, title,
                        firstButton.c_str(), secondButton.c_str(), 2);
        if (callback != nullptr)
            callback(answer);
        return;
    }
    GetInstallerApplication().ShowRtfSheet(documentPath, title, firstButton, secondButton,
                                           callback, scrollToEnd);
}

void InstallerShowPathSheet(const InstallerPathSheetRequest& request,
                            InstallerPathSheetCallback callback)
{
    if (InstallerIsUnattendedRun()) {
        if (callback == nullptr)
            return;
        // The same rule as in the built-in sheet: without a default folder there is nothing to
        // propose, and null says so.
        if (request.defaultFolder.empty()) {
            callback(nullptr, request.append.c_str());
            return;
        }
        const std::string folder = EnsureTrailingChar(SlashesToBackslashes(request.defaultFolder), '\\');
        const std::string install = FormatLocalized("{Install}");
        const std::string cancel = FormatLocalized("{Cancel}");
        // The message shows the whole destination, while the callback gets its two parts
        // separately: the folder "/opt/games" with "Demo" to append is shown as "/opt/games/Demo".
        const int32_t answer = ShowMessage(
            ResultList{Result(Result::MESSAGE,
                              FormatLocalized("{MacOS_%sWillBeInstalledInto}", request.productName.c_str()) +
                                  " " + BackslashesToSlashes(folder + request.append))},
            FormatLocalized("{SelectFolder}"), install.c_str(), cancel.c_str(), 1);
        // Any answer but the first button is a refusal and reaches the callback as a null folder.
        callback(answer == 1 ? folder.c_str() : nullptr, request.append.c_str());
        return;
    }
    GetInstallerApplication().ShowPathSheet(request, callback);
}

bool BeginThread(InstallerThreadFunction function, void* argument)
{
    return GetInstallerApplication().BeginThread(function, argument);
}

void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait)
{
    InstallerApplication& application = GetInstallerApplication();
    // A main thread that waited for its own queue would not get to the function, so it runs it in
    // place. Without wait the call is passed on even from the main thread, which leaves its timing
    // to the application.
    if (wait && function != nullptr && application.IsMainThread()) {
        function(argument);
        return;
    }
    application.RunOnMainThread(function, argument, wait);
}

std::string InstallerGetOption(uint32_t n) { return GetInstallerApplication().GetOption(n); }

// An option whose value is empty counts as not given.
bool InstallerHasOption(uint32_t n) { return !InstallerGetOption(n).empty(); }

Result InstallerPlaySound(const std::string& name, uint32_t flag)
{
    return GetInstallerApplication().PlaySound(name, flag);
}

void InstallerShowToggle() { GetInstallerApplication().ShowToggle(); }

void InstallerPostNotification(const std::string& title, const std::string& message)
{
    GetInstallerApplication().PostNotification(title, message);
}

void InstallerResumeDownload() { GetInstallerApplication().ResumeDownload(); }

void InstallerPauseDownload() { GetInstallerApplication().PauseDownload(); }

void SetInstallerDownloadSteps(InstallerDownloadStep resume, InstallerDownloadStep pause)
{
    // The steps are stored one after the other, not as a pair: a thread that calls in between can
    // meet the new resume step with the old pause step. Null turns a step off.
    s_resumeDownload.store(resume, std::memory_order_release);
    s_pauseDownload.store(pause, std::memory_order_release);
}

void SetTrackerStatsApp(const std::string& application)
{
    GetInstallerApplication().SetTrackerStatsApp(application);
}

void SetTrackerStatsLanguage(const std::string& language)
{
    GetInstallerApplication().SetTrackerStatsLanguage(language);
}

void SetTrackerStatsVersion(const std::string& version)
{
    GetInstallerApplication().SetTrackerStatsVersion(version);
}

void ReportTrackerStage(uint32_t stage, uint32_t status, uint32_t error)
{
    GetInstallerApplication().ReportTrackerStage(stage, status, error);
}

void ReportTrackerMessage(const std::string& text) { GetInstallerApplication().ReportTrackerMessage(text); }

bool InstallerIsUnattendedRun()
{
    // Worked out anew at each call, so the answer can change when a parent connects or goes. The
    // option is looked up only when none is connected.
    return ::InstallerEngine.IsCommConnected() || InstallerHasOption(k_optionErrors);
}

void InstallerTerminate()
{
    ::InstallerEngine.Cancel();
    // Comes after the cancel, so that the engine is already told to stop when the application
    // begins to close. With the built-in application, the cancel is all that happens.
    GetInstallerApplication().Terminate();
}

// --- folders of this platform ------------------------------------------------------------

namespace {

// A folder in the installer's notation: back slashes, one trailing back
// slash.
std::string ToInstallerFolder(const std::string& folder)
{
    return EnsureTrailingChar(SlashesToBackslashes(folder), '\\');
}

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    // A relative value is passed over, since it would mean another folder after each change of the
    // working directory.
    if (home != nullptr && home[0] == '/')
        return home;
    // The account's home folder (getpwuid_r: the engine asks from its
    // threads).
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A zero return with found still null means that the account has no entry. The entry's strings
    // lie in buffer, so the path is copied into the returned string before the buffer goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        entry.pw_dir != nullptr && entry.pw_dir[0] == '/')
        return entry.pw_dir;
    return std::string();
}

// The user-dirs file of the user's configuration folder; empty when there
// is none. The file is a few lines long: a larger one is not read.
std::string ReadUserDirsFile(const std::string& home)
{
    std::string configFolder;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        configFolder = config;
    else if (!home.empty())
        configFolder = home + "/.config";
    else
        return std::string();
    std::ifstream file(configFolder + "/user-dirs.dirs", std::ios::binary);
    std::string text;
    char piece[4096];
    // A file that could not be opened leaves the stream failed, so the loop is not entered and the
    // text stays empty.
    while (file) {
        file.read(piece, sizeof piece);
        // The last, short read marks the stream as failed but still delivers bytes, hence the
        // count: a file of 5000 bytes comes as 4096 and then 904, and the loop ends after that.
        const std::streamsize got = file.gcount();
        if (got <= 0)
            break;
        // Over 1 MiB the answer is empty rather than the part read so far, which could end in the
        // middle of a line.
        if (text.size() + static_cast<size_t>(got) > (1u << 20))
            return std::string();
        text.append(piece, static_cast<size_t>(got));
    }
    return text;
}

// Guards the two strings below; they are handed out as copies made while it is held.
std::mutex s_applicationPathsMutex;
std::string s_tomesFolder;
std::string s_launchOnShutdown;

} // namespace

std::string InstallerHomeFolder()
{
    std::string home = HomeFolder();
    // Stops at one character so that the root folder stays "/"; "/home/user//" becomes
    // "/home/user".
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// Works on the text alone and touches neither disk nor environment. A line it cannot use is
// skipped and leaves an earlier valid assignment standing; empty means that there was none.
std::string ParseUserDirsDesktop(const std::string& text, const std::string& home)
{
    const std::string key = "XDG_DESKTOP_DIR=";
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(" \t");
        // The key includes its equals sign and must be the first thing after blanks, so a line
        // commented out with # does not match.
        if (first == std::string::npos || line.compare(first, key.size(), key) != 0)
            continue;
        std::string value = line.substr(first + key.size());
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // The length is tested first so that a lone quote is not taken for both the opening and
        // the closing one.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            continue;
        value = value.substr(1, value.size() - 2);
        // $HOME has to end there or be followed by a slash. With the home "/home/user",
        // "$HOME/Desk" gives "/home/user/Desk", while "$HOMEWORK/Desk" falls to the next test and
        // is dropped as not absolute.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty())
                continue;
            value = home + value.substr(5);
        } else if (value.empty() || value[0] != '/') {
            continue;
        }
        // The last assignment counts, as when a shell reads the file.
        found = value;
    }
    return found;
}

std::string InstallerDesktopFolder()
{
    const std::string home = HomeFolder();
    std::string desktop = ParseUserDirsDesktop(ReadUserDirsFile(home), home);
    if (desktop.empty()) {
        if (home.empty())
            return std::string();
        desktop = home + "/Desktop";
    }
    // The folder is not created here: one that is named but does not exist gives an empty answer,
    // which callers must expect.
    if (!Tarvolin::File::IsDirectory(desktop.c_str()))
        return std::string();
    return ToInstallerFolder(desktop);
}

std::string InstallerUserDocumentsFolder()
{
    char folder[4096];
    if (Tarvolin::File::GetSharedDataPath(folder, sizeof folder))
        return ToInstallerFolder(folder);
    // Without a shared data folder the install folder stands in.
    return ::InstallerState.GetString(InstallerState::k_installPath);
}

std::string InstallerStartMenuFolder()
{
    // No separate folder is looked up for this platform: this and the next three functions answer
    // with the install path, as it is stored in the state.
    return ::InstallerState.GetString(InstallerState::k_installPath);
}

std::string InstallerUserStartMenuFolder()
{
    return ::InstallerState.GetString(InstallerState::k_installPath);
}

std::string InstallerUserAppDataFolder()
{
    return ::InstallerState.GetString(InstallerState::k_installPath);
}

std::string InstallerCommonAppDataFolder()
{
    return ::InstallerState.GetString(InstallerState::k_installPath);
}

std::string InstallerTomesFolder()
{
    {
        // The inner block lets go of the lock before the system is asked. A folder set by
        // InstallerSetTomesFolder goes before the system's answer, which is not stored and so is
        // asked for each time.
        std::lock_guard<std::mutex> lock(s_applicationPathsMutex);
        if (!s_tomesFolder.empty())
            return s_tomesFolder;
    }
    char folder[4096];
    if (!Tarvolin::File::GetApplicationFolderPath(folder, sizeof folder))
        return std::string();
    return ToInstallerFolder(folder);
}

void InstallerSetTomesFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(s_applicationPathsMutex);
    // An empty folder takes the setting back, and the next request asks the system again.
    s_tomesFolder = folder.empty() ? std::string() : ToInstallerFolder(folder);
}

// --- launch on shutdown ------------------------------------------------------------------------

void InstallerSetLaunchOnShutdown(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_applicationPathsMutex);
    // Kept with forward slashes, unlike the tomes folder, which is kept in the installer's
    // notation.
    s_launchOnShutdown = BackslashesToSlashes(path);
}

std::string InstallerGetLaunchOnShutdown()
{
    std::lock_guard<std::mutex> lock(s_applicationPathsMutex);
    return s_launchOnShutdown;
}

void InstallerClearLaunchOnShutdown()
{
    std::lock_guard<std::mutex> lock(s_applicationPathsMutex);
    s_launchOnShutdown.clear();
}

// --- destination and automatic start ------------------------------------------------------------

namespace {
// Separate from the mutex of the application paths; no function here takes both, so there is no
// locking order to keep.
std::mutex s_destinationMutex;
std::string s_destinationPath;
std::atomic<bool> s_autostart{false};
} // namespace

std::string InstallerDestinationPath()
{
    std::lock_guard<std::mutex> hold(s_destinationMutex);
    return s_destinationPath;
}

void InstallerSetDestinationPath(const std::string& path)
{
    std::lock_guard<std::mutex> hold(s_destinationMutex);
    // Stored exactly as given: slashes and a trailing separator are the caller's concern.
    s_destinationPath = path;
}

bool InstallerAutostartInstall() { return s_autostart.load(); }

void InstallerSetAutostartInstall(bool autostart) { s_autostart.store(autostart); }

// --- streaming ---------------------------------------------------------------------------------

namespace {
// Stands alone, with no other value that must change along with it, so an atomic is enough and no
// mutex is taken.
std::atomic<bool> s_streaming{false};
} // namespace

bool InstallerIsStreaming()
{
    return s_streaming.load();
}

void InstallerSetStreaming(bool streaming)
{
    s_streaming.store(streaming);
}
