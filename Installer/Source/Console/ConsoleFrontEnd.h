// ConsoleFrontEnd: the installer's sheets on a terminal, the console's
// front end of the application object (InstallerApp.h), which decides what
// each sheet holds and runs the main-thread queue. This front end shows the
// licence, the install folder, messages with their buttons, the disc
// request and the progress bar, and hands the person's answers back to the
// application. The interrupt key (and SIGTERM, SIGHUP: InterruptSignals)
// cancels the run, whatever is being asked.
//
// Questions read one line each from the input (a terminal, or an answer
// file given as standard input in tests):
//   licence       "agree" (or 1) accepts, "disagree" (or 2) declines; an
//                 empty line asks again: nobody accepts by pressing Enter;
//   install folder a folder (absolute, "~/..." or relative to the working
//                 folder), an empty line takes the proposed one, "cancel"
//                 stops;
//   two buttons   the button's number or its label (any letter case); an
//                 empty line takes the default button;
//   disc          the folder where the disc is mounted; empty cancels.
// A message with one button is shown and answered at once. When the input
// ends, or an interrupt signal came, every question takes its cancel
// answer: the licence is declined, the folder cancelled, a message with a
// "Cancel" button takes it (any other its first button), the disc is
// cancelled. Nobody installs by closing the input.
//
// The interrupt key while the install runs is the stop button (the
// application cancels the engine); once the commit has begun the install
// finishes first. Further signals change nothing.
//
// Output goes to the given stream: the progress bar is redrawn on one line
// ("\r") when the output is a terminal, and printed as a new line for every
// percent it moves otherwise (a log, or a program that watches the run).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "Installer/Source/Application/InstallerFrontEnd.h"

class ConsoleFrontEnd : public InstallerFrontEnd {
public:
    // input is read with read(2) (not buffered), so a prompt never takes
    // more than its line; output is written with the stream's lock.
    ConsoleFrontEnd(int input, FILE* output);

    // Progress sheet (main thread).
    void ShowProgressSheet(const ProgressSheetContents& contents) override;
    void SetProgressBar(float value) override;
    void SetProgressMessage(const std::string& text) override;
    void SetProgressButton(ProgressButton button, bool enabled) override;
    void HideProgressSheet() override;
    void SetProgressWindowVisible(bool visible) override { m_visible = visible; }
    bool IsProgressWindowVisible() override { return m_visible; }

    // Questions (main thread): each reads its answer at once and hands it
    // to the application.
    void ShowErrorSheet(const ErrorSheetContents& contents) override;
    void HideErrorSheet() override {}
    void ShowDiscRequest(const DiscRequestContents& contents) override;
    void HideDiscRequest() override {}
    void ShowAgreement(const AgreementContents& contents) override;
    void ShowPathSheet(const PathSheetContents& contents) override;

    // Says what an interrupt signal does to the run.
    void Interrupted(int signal, bool late) override;

    // The text of an HTML document for the terminal (ConsoleHtmlToText):
    // for the licence and the notes.
    static std::string HtmlToText(const std::string& html);
    // The folder a typed answer names, slash notation and absolute ("~"
    // is the home folder, a relative folder is taken from the working
    // folder); "" for an empty answer.
    static std::string FolderOfAnswer(const std::string& answer);

private:
    // Reads one line (without its end); false when the input ended or an
    // interrupt signal came (InterruptSignals), also before the call.
    bool ReadAnswer(std::string* line);
    void Print(const std::string& text);
    // Ends a progress line that is being redrawn.
    void EndBarLine();

    int m_input;
    FILE* m_output;
    bool m_terminal;
    bool m_inputEnded = false;
    bool m_visible = false;

    std::mutex m_barLock;
    int32_t m_shownPercent = -1;
    bool m_barOnLine = false;
    bool m_sheetShown = false;
    std::string m_status;
};
