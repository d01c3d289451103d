/*
 * Stands in for a user interface by recording what it is told to show and answering from a script.
 * Each call adds a line to m_events under m_lock, and some also keep the full contents. Calls that
 * ask a question choose the scripted answer, then post it to the MainThreadQueue, where it reaches
 * InstallerApp like a click. The caller has therefore returned from the show call before the
 * answer arrives, and must keep its queue running to receive it.
 */
#include "Installer/Source/Application/HeadlessFrontEnd.h"

#include <cstdio>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/MainThreadQueue.h"

void HeadlessFrontEnd::SetErrorAnswer(ErrorAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_errorAnswer = std::move(answer);
}

void HeadlessFrontEnd::SetDiscAnswer(DiscAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_discAnswer = std::move(answer);
}

std::vector<std::string> HeadlessFrontEnd::Events() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

std::vector<ErrorSheetContents> HeadlessFrontEnd::ErrorSheets() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errorSheets;
}

std::vector<ProgressSheetContents> HeadlessFrontEnd::ProgressSheets() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_progressSheets;
}

float HeadlessFrontEnd::Bar() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bar;
}

std::string HeadlessFrontEnd::Message() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_message;
}

// Takes m_lock itself, and the mutex is not recursive, so a method that already holds the lock
// must push to m_events directly.
void HeadlessFrontEnd::Record(std::string event)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::move(event));
}

void HeadlessFrontEnd::ShowErrorSheet(const ErrorSheetContents& contents)
{
    ErrorAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back("error " + std::to_string(contents.id) + " " + contents.message);
        m_errorSheets.push_back(contents);
        answer = m_errorAnswer;
    }
    // The script runs on a copy and outside the lock, so it may call Events() or the setters
    // without a deadlock. Without a script the answer is 1.
    const int32_t button = answer ? answer(contents) : 1;
    if (button != 1 && button != 2)
        return;
    // The click carries the sheet's id, so it cannot answer another sheet that has opened on top
    // in the meantime.
    const uint64_t id = contents.id;
    // The click arrives later, through the queue, as a person's would.
    MainThreadQueue::Instance().Post(
        [id, button] {
            if (InstallerApp* app = InstallerApp::Get())
                app->ClickErrorSheetButton(button, id);
        },
        false);
}

void HeadlessFrontEnd::HideErrorSheet() { Record("error-hidden"); }

// Only a script that returns true posts a cancel. Otherwise nothing is answered here, and the
// request goes on until the application ends it.
void HeadlessFrontEnd::ShowDiscRequest(const DiscRequestContents& contents)
{
    DiscAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back("disc " + contents.text);
        answer = m_discAnswer;
    }
    if (answer && answer(contents))
        MainThreadQueue::Instance().Post(
            [] {
                if (InstallerApp* app = InstallerApp::Get())
                    app->ClickDiscRequestCancel();
            },
            false);
}

void HeadlessFrontEnd::HideDiscRequest() { Record("disc-hidden"); }

void HeadlessFrontEnd::ShowProgressSheet(const ProgressSheetContents& contents)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The inner scope gives the lock back before Record takes it again.
        m_progressSheets.push_back(contents);
    }
    Record("progress " + contents.background);
}

void HeadlessFrontEnd::SetProgressBar(float value)
{
    char text[32];
    // Three decimals keep the event text predictable: 0.5 is recorded as "bar 0.500", while m_bar
    // keeps the exact value.
    std::snprintf(text, sizeof text, "bar %.3f", value);
    std::lock_guard<std::mutex> lock(m_lock);
    m_bar = value;
    m_events.push_back(text);
}

void HeadlessFrontEnd::SetProgressMessage(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_message = text;
    m_events.push_back("message " + text);
}

void HeadlessFrontEnd::SetProgressButton(ProgressButton button, bool enabled)
{
    Record(std::string("button ") + (button == ProgressButton::k_ok ? "ok" : "stop") + (enabled ? " on" : " off"));
}

void HeadlessFrontEnd::HideProgressSheet() { Record("progress-hidden"); }

void HeadlessFrontEnd::SetProgressWindowVisible(bool visible)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_windowVisible = visible;
    m_events.push_back(visible ? "window shown" : "window hidden");
}

bool HeadlessFrontEnd::IsProgressWindowVisible()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_windowVisible;
}

void HeadlessFrontEnd::ShowAgreement(const AgreementContents& contents)
{
    Record("agreement " + contents.title);
    const int32_t button = m_agreementAnswer;
    MainThreadQueue::Instance().Post(
        [button] {
            if (InstallerApp* app = InstallerApp::Get())
                app->AnswerAgreement(button);
        },
        false);
}

void HeadlessFrontEnd::SetPathAnswers(std::vector<std::string> folders)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_pathAnswers = std::move(folders);
    // New answers start again from the first one, however often the sheet was shown before.
    m_pathShown = 0;
}

void HeadlessFrontEnd::ShowPathSheet(const PathSheetContents& contents)
{
    Record("path " + contents.defaultFolder);
    // Cancel is the starting value, so it stands once the answers are used up. With the initial
    // list of one empty string, the first showing takes the default folder and the second one
    // cancels.
    std::string folder = "-";
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_pathShown < m_pathAnswers.size())
            folder = m_pathAnswers[m_pathShown];
        ++m_pathShown;
    }
    if (folder.empty())
        folder = contents.defaultFolder;
    const std::string append = contents.append;
    MainThreadQueue::Instance().Post(
        [folder, append] {
            // The folder and append texts are captured by value because contents may be gone when
            // the queue runs this. A null folder is how AnswerPathSheet is told of a cancel.
            if (InstallerApp* app = InstallerApp::Get())
                app->AnswerPathSheet(folder == "-" ? nullptr : folder.c_str(), append.c_str());
        },
        false);
}

void HeadlessFrontEnd::Beep() { Record("beep"); }
void HeadlessFrontEnd::Activate() { Record("activate"); }
void HeadlessFrontEnd::Miniaturize() { Record("miniaturize"); }
void HeadlessFrontEnd::RequestAttention() { Record("attention"); }
