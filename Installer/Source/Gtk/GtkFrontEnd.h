// The windowed front end on GTK 3 and WebKitGTK: the main window with its
// skinned background and menu, and every sheet as a free-standing window
// centred on the main window (error sheet, disc request, the plain and the
// notes progress sheet, the agreement, the web sheet and the install-path
// sheet with its folder chooser). The progress sheets always show a bar
// that follows the install: the skinned one (TQProgress) when the skin has
// the bar's pictures, the toolkit's own otherwise; at the finish (the OK
// button) the sheet names the folder the product went into. Backgrounds
// are fitted to their sheet's size.
//
// Everything runs on the main thread. The application's main loop (and the
// nested loops of its modal sheets) call Idle at least every 20 ms; Idle
// runs GTK's pending events, so the toolkit's timers (the agreement's
// 0.1-second scroll check) also fire while the person drags a scroller. The
// person's actions reach the application through the main-thread queue, as
// the other front ends' do, never from inside a toolkit handler.
//
// Web views (GtkWebPolicy.h) load their own document and nothing else: a
// link the person follows goes to the desktop's opener when it is "http",
// "https" or "mailto", and nowhere otherwise.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Application/InstallerFrontEnd.h"
#include "Installer/Source/Gtk/InstallFolderRules.h"

class CustomWindow;
class GtkControlChannel;
class RolloverImageButton;
class TQProgress;
class PathView;

class GtkFrontEnd : public InstallerFrontEnd {
public:
    // Opens the default display (gtk_init_check) once per process; false
    // when there is none. The web engine is told to draw in software.
    static bool OpenDisplay();

    // Builds the main window (not shown yet) and every sheet. The display
    // must be open.
    GtkFrontEnd();
    ~GtkFrontEnd() override;
    GtkFrontEnd(const GtkFrontEnd&) = delete;
    GtkFrontEnd& operator=(const GtkFrontEnd&) = delete;

    // The main window: title, skinned background ("main_backgnd.png") and
    // the menu whose titles follow the '*' rule with the bundle name.
    void ShowMainWindow(const std::string& title, const std::string& bundleName);

    // --- InstallerFrontEnd -------------------------------------------------------------
    void ShowErrorSheet(const ErrorSheetContents& contents) override;
    void HideErrorSheet() override;
    void ShowDiscRequest(const DiscRequestContents& contents) override;
    void HideDiscRequest() override;
    void ShowProgressSheet(const ProgressSheetContents& contents) override;
    void SetProgressBar(float value) override;
    void SetProgressMessage(const std::string& text) override;
    void SetProgressButton(ProgressButton button, bool enabled) override;
    void HideProgressSheet() override;
    void SetProgressWindowVisible(bool visible) override;
    bool IsProgressWindowVisible() override;
    void ShowAgreement(const AgreementContents& contents) override;
    void ShowPathSheet(const PathSheetContents& contents) override;
    void Idle() override;
    void Beep() override;
    void Activate() override;
    void Miniaturize() override;
    void RequestAttention() override;
    bool IsActive() override;

    // The web sheet: the page at the address with one closing button.
    void ShowWebSheet(const std::string& address);

    // --- what the test control channel reads and does ---------------------------------

    struct ControlInfo {
        std::string name;
        std::string title;
        bool enabled = false;
        bool visible = false;
    };
    // The sheet on top ("main" when none is up; "chooser" while the folder
    // chooser is open).
    std::string CurrentSheet() const;
    bool IsSheetShown(const std::string& sheet) const;
    // The named controls of a sheet, in their order.
    std::vector<ControlInfo> ListControls(const std::string& sheet) const;
    bool FindControl(const std::string& name, ControlInfo* info) const;
    // Presses a button as a click would; false (and why) when there is no
    // such button or it is disabled or hidden.
    bool PressButton(const std::string& name, std::string* why);
    // The open folder chooser takes the folder and is confirmed.
    bool ChooseFolder(const std::string& folder, std::string* why);
    // The web view of that name, or null.
    GtkWidget* WebViewNamed(const std::string& name) const;
    // The window of a sheet ("main", "error", ...), or null.
    GtkWidget* WindowNamed(const std::string& sheet) const;
    // A control's widget, or null.
    GtkWidget* WidgetNamed(const std::string& name) const;

    // The agreement's scroll check ran and found the end (tests).
    bool AgreementReachedEnd() const { return m_agreementAtEnd; }

private:
    struct Control {
        std::string name;
        GtkWidget* widget = nullptr;
        RolloverImageButton* button = nullptr; // for buttons
        GtkWidget* webView = nullptr;          // for web views
    };
    struct Sheet {
        std::string name;
        int32_t width = 0; // the layout's size
        int32_t height = 0;
        std::unique_ptr<CustomWindow> custom; // owns the window
        GtkWidget* window = nullptr;
        GtkWidget* layout = nullptr;     // GtkFixed over the background
        GtkWidget* background = nullptr; // GtkImage
        std::vector<Control> controls;
        std::string defaultButton; // pressed by the Return key
    };

    Sheet& MakeSheet(const std::string& name, int32_t width, int32_t height, bool closeable);
    void SetBackground(Sheet& sheet, const std::string& picture);
    RolloverImageButton* AddButton(Sheet& sheet, const std::string& name, int32_t x, int32_t y);
    GtkWidget* AddLabel(Sheet& sheet, const std::string& name, int32_t x, int32_t y, int32_t width, int32_t height);
    GtkWidget* AddWebView(Sheet& sheet, const std::string& name, int32_t x, int32_t y, int32_t width, int32_t height);
    void SetButton(RolloverImageButton* button, const std::string& title, const std::string& images);
    void SetProgressButtonPictures(const std::string& images);
    void BeginSheet(Sheet& sheet);
    void EndSheet(Sheet& sheet);
    const Sheet* SheetNamed(const std::string& name) const;
    const Control* ControlNamed(const std::string& name) const;

    void BuildMainWindow();
    void BuildErrorSheet();
    void BuildDiscRequest();
    void BuildProgressSheets();
    void BuildAgreement();
    void BuildWebSheet();
    void BuildPathSheet();

    // Agreement.
    void StartScrollCheck();
    void StopScrollCheck();
    static gboolean OnScrollCheck(gpointer self);
    void FinishAgreement(int32_t button);
    // Path sheet.
    void ValidateFolder();
    void ShowChosenFolder();
    void OpenFolderChooser();
    void CloseFolderChooser(bool accepted, const std::string& folder);
    void FinishPathSheet(bool install);
    // Window closing.
    static gboolean OnDelete(GtkWidget* window, GdkEvent* event, gpointer self);
    static gboolean OnKey(GtkWidget* window, GdkEventKey* event, gpointer self);
    void RefreshMenu();

    std::vector<std::unique_ptr<Sheet>> m_sheets;
    std::vector<Sheet*> m_shown; // shown sheets, innermost last
    std::vector<std::unique_ptr<RolloverImageButton>> m_buttons;
    Sheet* m_main = nullptr;
    GtkWidget* m_quitItem = nullptr;
    GtkWidget* m_hideItem = nullptr;
    GtkWidget* m_applicationMenuItem = nullptr;
    std::string m_bundleName;

    // Error sheet.
    uint64_t m_errorSheetId = 0;
    GtkWidget* m_errorList = nullptr; // GtkTextView

    // Progress sheets: the current one is plain or with notes.
    Sheet* m_progress = nullptr;
    std::unique_ptr<TQProgress> m_plainBar;
    std::unique_ptr<TQProgress> m_notesBar;
    TQProgress* m_bar = nullptr;
    GtkWidget* m_plainProgress = nullptr; // GtkProgressBar: the bar without skin pictures
    RolloverImageButton* m_progressButton = nullptr;
    GtkWidget* m_progressText = nullptr;
    GtkWidget* m_progressFolder = nullptr; // names the install folder at the finish
    std::string m_finishText;
    ProgressButton m_progressButtonKind = ProgressButton::k_stop;
    bool m_progressWanted = false; // the sheet is up (shown or ordered out)

    // Agreement.
    guint m_scrollTimer = 0;
    bool m_scrollCheckRunning = false;
    bool m_agreementAtEnd = false;
    bool m_agreementUp = false;

    // Path sheet.
    InstallFolderState m_folder;
    std::unique_ptr<PathView> m_pathView;
    std::vector<std::pair<GtkWidget*, std::pair<int, int>>> m_pathPlaces; // below the rows, at one row
    GtkWidget* m_chooser = nullptr;
    bool m_pathSheetUp = false;

    std::unique_ptr<GtkControlChannel> m_channel;
};
