/*
 * Carries the installer's sheets and questions over a text stream: contents come in as structures,
 * are printed as plain text, and the choice goes back through the App() calls. Questions share one
 * path: Print shows the prompt, ReadAnswer collects a line, Trim and SameWord or FolderOfAnswer
 * interpret it, and an unusable reply usually asks again. Output and the progress bar's state are
 * guarded by m_barLock, which Print takes itself, so it must be called without that lock held.
 * When input has ended or an interrupt is pending, ReadAnswer fails and each question falls back
 * to its own cancelling or declining result.
 */
#include "Installer/Source/Console/ConsoleFrontEnd.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Console/ConsoleText.h"
#include "Installer/Source/Engine/InstallerInterrupts.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

namespace {

constexpr int k_barWidth = 40;

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// ASCII case is ignored, so "ok" matches a button labelled "OK". Bytes are compared one by one,
// which leaves multi-byte letters matching only in the case they were written. The casts to
// unsigned char are required, as tolower is undefined for negative values.
bool SameWord(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The word before a line, by its severity picture.
const char* SeverityWord(const std::string& picture)
{
    if (picture == "Warning")
        return "Warning: ";
    if (picture == "Error")
        return "Error: ";
    return "";
}

// Dereferences the application object without a check, so it must exist before any sheet is shown.
InstallerApp& App() { return *InstallerApp::Get(); }

} // namespace

// Whether the output is a terminal is decided once here, and SetProgressBar picks its drawing
// style from it.
ConsoleFrontEnd::ConsoleFrontEnd(int input, FILE* output)
    : m_input(input), m_output(output), m_terminal(isatty(fileno(output)) != 0)
{
}

// --- output -----------------------------------------------------------------------------

void ConsoleFrontEnd::Print(const std::string& text)
{
    std::lock_guard<std::mutex> hold(m_barLock);
    EndBarLine();
    std::fputs(text.c_str(), m_output);
    std::fflush(m_output);
}

// The caller must hold m_barLock. A bar drawn on a terminal leaves the cursor on its line, so
// other text would be written behind it without this line end.
void ConsoleFrontEnd::EndBarLine()
{
    if (m_barOnLine) {
        std::fputc('\n', m_output);
        m_barOnLine = false;
    }
}

// --- progress sheet ---------------------------------------------------------------------

void ConsoleFrontEnd::ShowProgressSheet(const ProgressSheetContents& contents)
{
    const std::string notesPage = contents.notesPath;
    {
        std::lock_guard<std::mutex> hold(m_barLock);
        // No real percentage equals -1, so the first SetProgressBar call of a new sheet draws even
        // at 0%.
        m_shownPercent = -1;
        m_sheetShown = true;
    }
    // The lock's scope has closed by now, because Print locks the same non-recursive mutex and
    // would deadlock inside it.
    if (!notesPage.empty()) {
        std::ifstream page(notesPage, std::ios::binary);
        std::stringstream text;
        text << page.rdbuf();
        const std::string notes = Trim(HtmlToText(text.str()));
        if (!notes.empty())
            Print(notes + "\n\n");
    }
}

void ConsoleFrontEnd::HideProgressSheet()
{
    std::lock_guard<std::mutex> hold(m_barLock);
    EndBarLine();
    m_sheetShown = false;
    std::fflush(m_output);
}

void ConsoleFrontEnd::SetProgressMessage(const std::string& text)
{
    if (text.empty())
        return;
    std::lock_guard<std::mutex> hold(m_barLock);
    // Repeated status texts print once; otherwise each repetition would add a line and break up
    // the bar.
    if (text == m_status)
        return;
    m_status = text;
    EndBarLine();
    std::fprintf(m_output, "%s\n", text.c_str());
    std::fflush(m_output);
}

void ConsoleFrontEnd::SetProgressButton(ProgressButton button, bool enabled)
{
    // Nothing to wait for on a terminal: the run goes on at once. The stop
    // button is the interrupt key, which the application handles.
    if (button == ProgressButton::k_ok && enabled)
        App().ClickProgressSheetOK();
}

void ConsoleFrontEnd::SetProgressBar(float value)
{
    const float shown = value;
    // The value is clamped to 0..1 and rounded down, so 0.999 still shows 99%. The argument order
    // of max also turns a NaN into 0, which keeps the integer conversion defined.
    const int32_t percent = static_cast<int32_t>(std::floor(std::min(1.0f, std::max(0.0f, shown)) * 100.0f));
    std::lock_guard<std::mutex> hold(m_barLock);
    // Frequent small steps cost nothing: output happens only when the whole percentage changes,
    // which also limits a log file to one line per percent.
    if (percent == m_shownPercent)
        return;
    m_shownPercent = percent;
    // At 37% this is 37 * 40 / 100 = 14 filled cells and 26 dots. The clamp above keeps the count
    // within 0..40, so the subtraction below cannot go negative.
    const int filled = percent * k_barWidth / 100;
    std::string bar(1, '[');
    bar.append(filled, '#').append(k_barWidth - filled, '.').append(1, ']');
    if (m_terminal) {
        // The carriage return redraws over the previous bar. Every bar has the same length, so
        // nothing of the old one remains.
        std::fprintf(m_output, "\r%s %3d%%", bar.c_str(), percent);
        m_barOnLine = true;
    } else {
        std::fprintf(m_output, "%s %3d%%\n", bar.c_str(), percent);
    }
    std::fflush(m_output);
}

// --- questions -------------------------------------------------------------------------------

bool ConsoleFrontEnd::ReadAnswer(std::string* line)
{
    // Returns true with a line, possibly empty, and false when there is no answer. After an
    // interrupt the line may hold a partly typed text, which callers must ignore.
    line->clear();
    if (m_inputEnded || InterruptSignals::Pending() != 0)
        return false;
    for (;;) {
        // Waiting on both descriptors lets an interrupt end the wait even when nothing is typed.
        pollfd descriptors[2] = {{m_input, POLLIN, 0}, {InterruptSignals::Descriptor(), POLLIN, 0}};
        const int ready = poll(descriptors, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            m_inputEnded = true;
            return false;
        }
        // Checked before the input is read, so an interrupt wins over an answer arriving at the
        // same moment. The line end closes the unanswered prompt.
        if (InterruptSignals::Pending() != 0) {
            Print("\n");
            return false;
        }
        // Any event counts, not just POLLIN: a hang-up or error goes on to read, which reports the
        // end.
        if (descriptors[0].revents == 0)
            continue;
        char byte = 0;
        // One byte at a time, so input behind the line end stays in the descriptor for the next
        // question.
        const ssize_t got = read(m_input, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Remembered for later questions, which then fail at once instead of polling a
            // finished input.
            m_inputEnded = true;
            // A last line without its end still counts.
            return !line->empty();
        }
        if (byte == '\n') {
            // Accepts lines ending in CR LF as well.
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return true;
        }
        line->push_back(byte);
    }
}

void ConsoleFrontEnd::ShowErrorSheet(const ErrorSheetContents& contents)
{
    // Handed back with the click, so that the answer names the sheet it belongs to.
    const uint64_t sheet = contents.id;
    const int32_t answer = [&]() -> int32_t {
    std::string text = "\n== " + contents.message + "\n";
    for (const ErrorSheetLine& line : contents.lines)
        text += SeverityWord(line.picture) + line.text + "\n";
    const std::string first = contents.firstButton.empty() ? "OK" : contents.firstButton;
    // With a single button there is nothing to choose, so the run does not wait for a key.
    if (!contents.secondButtonShown) {
        Print(text + "[" + first + "]\n");
        return 1;
    }
    const std::string second = contents.secondButton;
    // Taken on an empty line, and separate from the result without any answer: with default 1 and
    // a second button showing "btn_cancel", Enter gives 1 but the end of input gives 2.
    const int32_t fallback = contents.defaultButton == 2 ? 2 : 1;
    // Without an answer: the "Cancel" button, else the first.
    const int32_t cancel = contents.secondButtonImages == "btn_cancel" ? 2 : 1;
    text += "  1) " + first + (fallback == 1 ? " (default)" : "") + "\n  2) " + second +
            (fallback == 2 ? " (default)" : "") + "\n";
    Print(text);
    for (;;) {
        Print("Choose 1 or 2: ");
        std::string answer;
        if (!ReadAnswer(&answer)) {
            Print("(no answer: " + (cancel == 1 ? first : second) + ")\n");
            return cancel;
        }
        answer = Trim(answer);
        if (answer.empty())
            return fallback;
        if (answer == "1" || SameWord(answer, first))
            return 1;
        if (answer == "2" || SameWord(answer, second))
            return 2;
    }
    }();
    App().ClickErrorSheetButton(answer, sheet);
}

// Asks until the named folder holds a readable check file. An empty line, a missing answer or a
// folder that cannot be resolved cancels the request.
void ConsoleFrontEnd::ShowDiscRequest(const DiscRequestContents& contents)
{
    const std::string& checkFile = contents.fileName;
    Print("\n== Disc needed: " + contents.discTitle + " (volume \"" + contents.volumeName + "\", holding \"" +
          checkFile + "\")\n");
    for (;;) {
        Print("Folder where the disc is mounted (empty cancels): ");
        std::string answer;
        if (!ReadAnswer(&answer))
            break;
        const std::string folder = FolderOfAnswer(Trim(answer));
        if (folder.empty())
            break;
        const std::string file = folder + "/" + BackslashesToSlashes(checkFile);
        if (access(file.c_str(), R_OK) == 0) {
            App().AnswerDiscRequest(EnsureTrailingChar(SlashesToBackslashes(folder), '\\'));
            return;
        }
        Print("That folder does not hold \"" + checkFile + "\".\n");
    }
    App().ClickDiscRequestCancel();
}

void ConsoleFrontEnd::ShowAgreement(const AgreementContents& contents)
{
    const std::string& documentPath = contents.documentPath;
    const std::string& title = contents.title;
    const std::string& firstButton = contents.firstButton;
    const std::string& secondButton = contents.secondButton;
    std::ifstream document(BackslashesToSlashes(documentPath), std::ios::binary);
    std::stringstream html;
    html << document.rdbuf();
    Print("\n== " + title + "\n\n" + Trim(HtmlToText(html.str())) + "\n\n");
    // Declining is the starting value, so only an explicit acceptance changes it; the end of input
    // or an interrupt leaves 2.
    int32_t button = 2;
    for (;;) {
        Print("Type \"" + firstButton + "\" to accept or \"" + secondButton + "\" to decline: ");
        std::string answer;
        if (!ReadAnswer(&answer)) {
            Print("(no answer: " + secondButton + ")\n");
            break;
        }
        answer = Trim(answer);
        if (answer == "1" || SameWord(answer, firstButton)) {
            button = 1;
            break;
        }
        if (answer == "2" || SameWord(answer, secondButton))
            break;
    }
    App().AnswerAgreement(button);
}

void ConsoleFrontEnd::ShowPathSheet(const PathSheetContents& request)
{
    const std::string proposed = request.defaultFolder;
    std::string text = "\n== " + request.productName + "\n";
    // A size of 0 prints no size line; 1572864 bytes would print as 1.5 MiB.
    if (request.installSize != 0)
        text += FormatText("It needs %.1f MiB of disk space.\n", static_cast<double>(request.installSize) / 1048576.0);
    if (!request.append.empty())
        text += "The folder \"" + BackslashesToSlashes(request.append) + "\" is made inside the folder you choose.\n";
    Print(text);
    std::string chosen;
    for (;;) {
        Print("Install into folder [" + proposed + "] (\"cancel\" stops): ");
        std::string answer;
        if (!ReadAnswer(&answer)) {
            Print("(no answer: cancelled)\n");
            break;
        }
        answer = Trim(answer);
        // Tested before the text is taken as a path, in any case. A folder really named "cancel"
        // can be given as "./cancel".
        if (SameWord(answer, "cancel"))
            break;
        const std::string folder = answer.empty() ? BackslashesToSlashes(proposed) : FolderOfAnswer(answer);
        // Reached with an empty proposal or when the home or working folder is unavailable; the
        // question is asked again.
        if (folder.empty())
            continue;
        const bool exists = access(folder.c_str(), F_OK) == 0;
        // Rules 1 and 2 (and 4): an existing folder, or a new one.
        if (request.folderRule == 1 && !exists) {
            Print("Choose a folder that exists.\n");
            continue;
        }
        // An existing folder is acceptable when a subfolder will be appended, since the product
        // then goes into that subfolder and not into the chosen folder itself.
        if ((request.folderRule == 2 || request.folderRule == 4) && exists && request.append.empty()) {
            Print("Choose a new folder.\n");
            continue;
        }
        chosen = EnsureTrailingChar(SlashesToBackslashes(folder), '\\');
        break;
    }
    // A null folder tells the application that the user cancelled.
    App().AnswerPathSheet(chosen.empty() ? nullptr : chosen.c_str(), request.append.c_str());
}

// --- the main loop ------------------------------------------------------------------------------

void ConsoleFrontEnd::Interrupted(int signal, bool late)
{
    bool running = false;
    {
        // Only the flag is copied under the lock, which must be released before the Print calls
        // below. A late interrupt takes precedence over the running state in the choice of
        // message.
        std::lock_guard<std::mutex> hold(m_barLock);
        running = m_sheetShown;
    }
    const std::string name = InterruptSignals::Name(signal);
    if (late)
        Print("The changes are being put in place: the installation finishes first (" + name + ").\n");
    else if (running)
        Print("Stopping the installation... (" + name + ")\n");
    else
        Print("Cancelling the installation (" + name + ").\n");
}

// --- text helpers -------------------------------------------------------------------------------

std::string ConsoleFrontEnd::HtmlToText(const std::string& html) { return ConsoleHtmlToText(html); }

// Makes an absolute path without checking that it exists. With home "/home/u", "~/games/" becomes
// "/home/u/games"; "~other" is not expanded and counts as relative to the working folder. An empty
// result means no folder could be formed.
std::string ConsoleFrontEnd::FolderOfAnswer(const std::string& answer)
{
    if (answer.empty())
        return std::string();
    std::string folder = answer;
    if (folder == "~" || folder.rfind("~/", 0) == 0) {
        const std::string home = InstallerHomeFolder();
        if (home.empty())
            return std::string();
        folder = home + folder.substr(1);
    } else if (folder[0] != '/') {
        char working[4096];
        if (getcwd(working, sizeof working) == nullptr)
            return std::string();
        folder = std::string(working) + "/" + folder;
    }
    // Trailing slashes go, but the root folder "/" keeps its only character.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}
