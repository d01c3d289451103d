// What a front end draws and what the person does there. The application
// object (InstallerApp.h) decides every sheet's contents and reads every
// answer; a front end only shows what it is given and reports the person's
// actions back through the application's Click... and Answer... methods.
// Every call in both directions runs on the main thread (the front end
// posts its actions to the main-thread queue when its input arrives on
// another thread).
//
// Front ends: the console one (the terminal), the headless one (hidden
// mode and tests without a terminal, answering from a script) and, later,
// a windowed one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One line of the error sheet's list: a severity picture, a blank, the
// message (whose web addresses are links), then "\n\n".
struct ErrorSheetLine {
    std::string picture; // bundle resource "Error", "Warning" or "Message" (type "png")
    std::string text;
    std::vector<std::pair<size_t, size_t>> links; // byte offset and length in text
};

struct SheetSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const SheetSize&) const = default;
};

struct ErrorSheetContents {
    uint64_t id = 0;           // answers name it (ClickErrorSheetButton)
    std::string windowTitle;   // the installer's title
    std::string message;       // the title text the caller gave
    std::string background;    // skin resource "pref_backgnd.png"
    std::string firstButton;   // without its first '&'
    std::string firstButtonImages;  // "btn_cancel", "btn_repair" or "btn_ok"
    bool secondButtonShown = false;
    std::string secondButton;
    std::string secondButtonImages;
    SheetSize secondButtonSize; // its first size when shown, 0 x 0 when hidden
    int32_t defaultButton = 1; // the caller's default (1, or 2 with a second button)
    std::vector<ErrorSheetLine> lines;
    // The list as text: each line's picture name in brackets, a blank, the
    // message and "\n\n", without the last character.
    std::string listText;
};

struct DiscRequestContents {
    std::string windowTitle;  // localised "{Installer}"
    std::string text;         // localised "{PleaseInsertCD%s}" with the disc title
    std::string cancelButton; // localised "{Cancel}" without its '&'
    std::string volumeName;   // what the request looks for
    std::string fileName;
    std::string discTitle;
};

struct ProgressSheetContents {
    bool withNotes = false;   // the sheet with the notes page beside the bar
    std::string notesAddress; // "file://<escaped path>?<escaped locale code>"
    std::string notesPath;    // the page itself (slash notation)
    std::string windowTitle;
    // Where the install goes (slash notation, no trailing slash): the
    // finish (the OK button) names it, as InstallerApp::InstalledIntoText.
    std::string installFolder;
    std::string productName;
    std::string background;   // "main_backgnd_patchnote.png" or "main_backgnd.png"
    std::string barFull = "progressbar.png";
    std::string barEmpty = "progressbar_empty.png";
    int32_t barMarginLeft = 13;
    int32_t barMarginRight = 13;
    std::string message;      // localised "{PreparingToInstall}"
    std::string buttonImages = "btn_cancel";
};

enum class ProgressButton : uint32_t {
    k_stop = 0, // presses ClickProgressSheetStop
    k_ok = 1,   // presses ClickProgressSheetOK, answers the Return key
};

struct AgreementContents {
    std::string documentPath;
    std::string title;
    std::string firstButton;  // accept
    std::string secondButton; // decline
    bool scrollToEnd = false; // accepting needs the text read to its end
};

struct PathSheetContents {
    std::string defaultFolder; // slash notation
    std::string productName;
    std::string append;
    uint64_t installSize = 0;
    int32_t folderRule = 0;
};

// The windows the person can close.
enum class InstallerWindow : uint32_t {
    k_progressSheet = 0,
    k_errorSheet = 1,
    k_other = 2,
};

class InstallerFrontEnd {
public:
    virtual ~InstallerFrontEnd() = default;

    // The error sheet: answered with ClickErrorSheetButton(1 or 2).
    virtual void ShowErrorSheet(const ErrorSheetContents& contents) = 0;
    virtual void HideErrorSheet() = 0;

    // The disc request: closed by the application when the disc is found,
    // by AnswerDiscRequest (a front end where the person names the folder)
    // or by ClickDiscRequestCancel.
    virtual void ShowDiscRequest(const DiscRequestContents& contents) = 0;
    virtual void HideDiscRequest() = 0;

    // The progress sheet: ClickProgressSheetStop / ClickProgressSheetOK.
    virtual void ShowProgressSheet(const ProgressSheetContents& contents) = 0;
    virtual void SetProgressBar(float value) = 0;
    virtual void SetProgressMessage(const std::string& text) = 0;
    virtual void SetProgressButton(ProgressButton button, bool enabled) = 0;
    virtual void HideProgressSheet() = 0;
    // Shows the progress sheet's window, or orders it out (showToggle).
    virtual void SetProgressWindowVisible(bool visible) = 0;
    virtual bool IsProgressWindowVisible() = 0;

    // The agreement (AnswerAgreement(1 accept or 2 decline)) and the
    // install-path sheet (AnswerPathSheet).
    virtual void ShowAgreement(const AgreementContents& contents) = 0;
    virtual void ShowPathSheet(const PathSheetContents& contents) = 0;

    // Called by the main loop on the main thread between two calls it runs,
    // and at least every 20 ms while nothing is posted, also inside the
    // nested loops of the blocking sheets: a front end looks at its own
    // input here (cheaply: it is called often). A windowed front end runs
    // its toolkit's pending events here.
    virtual void Idle() {}

    // An interrupt signal (InterruptSignals) reached the application: the
    // run is being cancelled, or, when late (the commit had begun), it
    // finishes its work first and then ends. The application itself answers
    // every question that is up or comes later with its cancel answer; a
    // front end may say what happens. Main thread, once.
    virtual void Interrupted(int /*signal*/, bool /*late*/) {}

    // The beep of a refused quit; bringing the application in front;
    // miniaturising the main window; the attention request of a finished
    // install (the urgency hint of a window).
    virtual void Beep() {}
    virtual void Activate() {}
    virtual void Miniaturize() {}
    virtual void RequestAttention() {}
    // Whether the installer's own window is the active one: a finished
    // install then needs no notification. The console and headless front
    // ends have no window of their own: false.
    virtual bool IsActive() { return false; }
};
