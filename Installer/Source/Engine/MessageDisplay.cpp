#include "Installer/Source/Engine/MessageDisplay.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "System/File/File.h"

namespace {

std::recursive_mutex& MessageLock()
{
    static std::recursive_mutex s_lock;
    return s_lock;
}

// The local time as ctime writes it, without the newline at its end.
std::string CurrentTimeText()
{
    char text[256];
    text[0] = '\0';
    const time_t now = time(nullptr);
    if (ctime_r(&now, text) == nullptr)
        text[0] = '\0';
    text[sizeof text - 1] = '\0';
    if (char* newline = std::strrchr(text, '\n'))
        *newline = '\0';
    return text;
}

void AppendToErrorLog(const std::string& path, const ResultList& results, const char* clicked)
{
    LineWriter log;
    if (!log.Open(path.c_str()).IsOK()) {
        // Only a log that is not there yet is created: one that is there but
        // could not be opened for appending is never truncated.
        if (Tarvolin::File::Exists(path.c_str()) != Tarvolin::File::missing ||
            !log.Create(path.c_str()).IsOK())
            return;
    }
    log.WriteLine("");
    log.WriteLine(FormatText("====  Message Log %s  ====", CurrentTimeText().c_str()));
    for (const Result& result : results)
        log.WriteLine(FormatText("%s: %s", result.GetSeverityName(), result.GetText()));
    log.WriteLine(FormatText("CLICKED: %s", clicked != nullptr ? clicked : ""));
    log.Close();
}

} // namespace

int32_t ShowMessage(const ResultList& results, const std::string& title, const char* firstButton,
                    const char* secondButton, int32_t defaultButton)
{
    if (defaultButton != 2 || secondButton == nullptr)
        defaultButton = 1;
    // An application with a main loop shows its sheets there, one at a
    // time: a worker hands the whole call over and waits, holding nothing,
    // so the main thread (which may itself be about to show a message) is
    // never left waiting for a lock that a waiting worker holds.
    InstallerApplication& application = GetInstallerApplication();
    if (!application.IsMainThread()) {
        struct Call {
            const ResultList* results;
            const std::string* title;
            const char* firstButton;
            const char* secondButton;
            int32_t defaultButton;
            int32_t answer;
        } call{&results, &title, firstButton, secondButton, defaultButton, defaultButton};
        RunOnMainThread(
            [](void* argument) -> int32_t {
                Call& c = *static_cast<Call*>(argument);
                c.answer = ShowMessage(*c.results, *c.title, c.firstButton, c.secondButton, c.defaultButton);
                return 0;
            },
            &call, true);
        return call.answer;
    }
    std::lock_guard<std::recursive_mutex> hold(MessageLock());

    const std::string errorLog = InstallerGetOption(k_optionErrors);
    if (errorLog.empty()) {
        if (results.size() == 1 && results.front().GetSeverity() == Result::CANCEL &&
            results.front().GetMessage().empty() && secondButton == nullptr)
            return 1;
        return ShowMessageDialog(results, title, firstButton, secondButton, defaultButton);
    }
    AppendToErrorLog(errorLog, results, defaultButton == 1 ? firstButton : secondButton);
    return defaultButton;
}

int32_t ShowSingleMessage(const Result& result, const std::string& title, const char* firstButton,
                          const char* secondButton, int32_t defaultButton)
{
    return ShowMessage(ResultList{result}, title, firstButton, secondButton, defaultButton);
}
