/*
 * Shows the installer's interface in GTK windows: a main window and a fixed set of sheets, all
 * built in the constructor and later filled, shown and hidden on request. Each sheet lists its
 * controls by name, and both the Show methods and the control channel find widgets through these
 * lists. A click that concerns the application is posted to the main-thread queue by Deliver
 * instead of calling it directly. Idle keeps everything moving by running GTK's pending events and
 * then polling the channel, so it has to be called again and again.
 */
#include "Installer/Source/Gtk/GtkFrontEnd.h"

#include <webkit2/webkit2.h>

#include <cstdlib>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Gtk/Controls/CustomWindow.h"
#include "Installer/Source/Gtk/Controls/DetectURLs.h"
#include "Installer/Source/Gtk/Controls/PathView.h"
#include "Installer/Source/Gtk/Controls/RolloverImageButton.h"
#include "Installer/Source/Gtk/Controls/SkinPicture.h"
#include "Installer/Source/Gtk/Controls/TQProgress.h"
#include "Installer/Source/Gtk/GtkControlChannel.h"
#include "Installer/Source/Gtk/GtkWebPolicy.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"

namespace {

// Window sizes (the window description's part of the layout).
constexpr int32_t k_mainWidth = 600, k_mainHeight = 420;
constexpr int32_t k_errorWidth = 575, k_errorHeight = 260;
constexpr int32_t k_discWidth = 420, k_discHeight = 140;
constexpr int32_t k_progressWidth = 520, k_progressHeight = 150;
constexpr int32_t k_notesWidth = 600, k_notesHeight = 470;
constexpr int32_t k_agreementWidth = 600, k_agreementHeight = 480;
constexpr int32_t k_webWidth = 640, k_webHeight = 480;
constexpr int32_t k_pathWidth = 560, k_pathHeight = 250;
// A button without skin pictures.
constexpr int32_t k_plainButtonWidth = 110, k_plainButtonHeight = 32;
// The bar's pictures are 480 points wide in the stock skin.
constexpr int32_t k_barWidth = 480, k_barHeight = 24;

// Runs an action of the person's on the main-thread queue, as the other
// front ends deliver theirs.
void Deliver(std::function<void(InstallerApp&)> action)
{
    // The application is looked up when the action runs, not when it is posted, so an action still
    // queued after the application has gone does nothing.
    MainThreadQueue::Instance().Post(
        [action = std::move(action)] {
            if (InstallerApp* app = InstallerApp::Get())
                action(*app);
        },
        false);
}

// The text is taken literally, without markup or mnemonics, so characters such as & and < in a
// path appear as they are.
void SetLabel(GtkWidget* label, const std::string& text)
{
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// Gives the text that a person would read on the widget, and an empty string for types not listed.
// FindControl deals with buttons, bars and menu items before it comes here.
std::string WidgetTitle(GtkWidget* widget)
{
    if (GTK_IS_LABEL(widget))
        return gtk_label_get_text(GTK_LABEL(widget));
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(widget));
        return title != nullptr ? title : "";
    }
    if (GTK_IS_TEXT_VIEW(widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        // gtk_text_buffer_get_text leaves out embedded pictures, so the severity icons of the
        // error list do not appear in the string.
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string copy = text;
        g_free(text);
        return copy;
    }
    if (GTK_IS_WINDOW(widget)) {
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        return title != nullptr ? title : "";
    }
    return std::string();
}

// The icon of a severity picture ("Error", "Warning", "Message") from the
// icon theme.
GdkPixbuf* SeverityIcon(const std::string& picture)
{
    // Any picture name other than "Error" and "Warning" gets the information icon. The result may
    // be null when the theme cannot supply the icon; otherwise the caller owns a reference.
    const char* name = picture == "Error" ? "dialog-error" : picture == "Warning" ? "dialog-warning" : "dialog-information";
    return gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), name, 16, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
}

} // namespace

// --- display -------------------------------------------------------------------------------------

bool GtkFrontEnd::OpenDisplay()
{
    // Holds -1 until the first call, then 0 or 1. Later calls return the remembered answer, even
    // if the environment has changed since.
    static int s_opened = -1;
    if (s_opened < 0) {
        // Software drawing: the web engine's compositing needs a GPU that a
        // virtual display has not got.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        // The last argument, 0, leaves a value already in the environment alone, here and in the
        // line before. Both are set ahead of gtk_init_check so that they are in place before any
        // window or page exists.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        // Without a display named, GTK is not even started.
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool named = (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
        s_opened = named && gtk_init_check(nullptr, nullptr) ? 1 : 0;
    }
    return s_opened == 1;
}

// The main window comes first, because MakeSheet attaches each later window to m_main. The channel
// comes last, when all the controls that its commands can name exist.
GtkFrontEnd::GtkFrontEnd()
{
    BuildMainWindow();
    BuildErrorSheet();
    BuildDiscRequest();
    BuildProgressSheets();
    BuildAgreement();
    BuildWebSheet();
    BuildPathSheet();
    m_channel = GtkControlChannel::FromEnvironment(*this);
}

// The channel and the scroll timer go first, because both reach into the sheets. The control
// objects follow, and then the windows' owners from the newest to the oldest, so that the main
// window, which the others are attached to, goes last.
GtkFrontEnd::~GtkFrontEnd()
{
    m_channel.reset();
    StopScrollCheck();
    if (m_chooser != nullptr)
        gtk_widget_destroy(m_chooser);
    m_pathView.reset();
    m_plainBar.reset();
    m_notesBar.reset();
    m_buttons.clear();
    for (auto it = m_sheets.rbegin(); it != m_sheets.rend(); ++it)
        (*it)->custom.reset();
    // The windows' last events.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// --- building blocks -------------------------------------------------------------------------------

GtkFrontEnd::Sheet& GtkFrontEnd::MakeSheet(const std::string& name, int32_t width, int32_t height, bool closeable)
{
    // All windows share one structure: an overlay with the background picture below and a GtkFixed
    // above it, in which controls stand at fixed points.
    auto sheet = std::make_unique<Sheet>();
    sheet->name = name;
    sheet->width = width;
    sheet->height = height;
    sheet->custom = std::make_unique<CustomWindow>(true);
    sheet->window = sheet->custom->Widget();
    gtk_window_set_default_size(GTK_WINDOW(sheet->window), width, height);
    gtk_window_set_resizable(GTK_WINDOW(sheet->window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(sheet->window), closeable ? TRUE : FALSE);
    gtk_widget_set_name(sheet->window, name.c_str());
    GtkWidget* overlay = gtk_overlay_new();
    sheet->background = gtk_image_new();
    gtk_widget_set_halign(sheet->background, GTK_ALIGN_START);
    gtk_widget_set_valign(sheet->background, GTK_ALIGN_START);
    // The overlay, and so the window, is as large as its first child.
    gtk_widget_set_size_request(sheet->background, width, height);
    gtk_container_add(GTK_CONTAINER(overlay), sheet->background);
    sheet->layout = gtk_fixed_new();
    gtk_widget_set_size_request(sheet->layout, width, height);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), sheet->layout);
    gtk_container_add(GTK_CONTAINER(sheet->window), overlay);
    // Both handlers are shared by all windows; they get the front end as data and find the sheet
    // by comparing window pointers.
    g_signal_connect(sheet->window, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(sheet->window, "key-press-event", G_CALLBACK(OnKey), this);
    // Makes just the contents visible. The window itself is shown later by BeginSheet, or by
    // ShowMainWindow for the main one.
    gtk_widget_show_all(overlay);
    // m_main is still null while the main window itself is being made, so that one gets no parent.
    if (m_main != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(sheet->window), GTK_WINDOW(m_main->window));
        gtk_window_set_position(GTK_WINDOW(sheet->window), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    // Each sheet is allocated separately and the list holds pointers, so the returned reference
    // and m_main stay valid as more sheets are added.
    m_sheets.push_back(std::move(sheet));
    return *m_sheets.back();
}

void GtkFrontEnd::SetBackground(Sheet& sheet, const std::string& picture)
{
    // The picture fills the sheet (one background may serve sheets of
    // other sizes: the main window's is the plain progress sheet's too).
    PictureRef image = SkinPictureNamed(picture, 1);
    // Scales only when the sizes differ. An empty image skips this step, since it has no size to
    // compare.
    if (image && (image.Width() != sheet.width || image.Height() != sheet.height))
        image = PictureRef::Adopt(gdk_pixbuf_scale_simple(image.Get(), sheet.width, sheet.height, GDK_INTERP_BILINEAR));
    gtk_image_set_from_pixbuf(GTK_IMAGE(sheet.background), image.Get());
}

// The button object belongs to m_buttons, so the returned pointer and the one in the control list
// are good until the destructor clears that list. Title and pictures come later through SetButton.
RolloverImageButton* GtkFrontEnd::AddButton(Sheet& sheet, const std::string& name, int32_t x, int32_t y)
{
    m_buttons.push_back(std::make_unique<RolloverImageButton>(true));
    RolloverImageButton* button = m_buttons.back().get();
    gtk_widget_set_name(button->Widget(), name.c_str());
    gtk_widget_set_size_request(button->Widget(), k_plainButtonWidth, k_plainButtonHeight);
    gtk_fixed_put(GTK_FIXED(sheet.layout), button->Widget(), x, y);
    gtk_widget_show(button->Widget());
    sheet.controls.push_back(Control{name, button->Widget(), button, nullptr});
    return button;
}

GtkWidget* GtkFrontEnd::AddLabel(Sheet& sheet, const std::string& name, int32_t x, int32_t y, int32_t width,
                                 int32_t height)
{
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    // A limit of one character keeps the label's natural width small, so that the requested width
    // decides where the text wraps and a long text cannot widen the sheet.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_size_request(label, width, height);
    gtk_widget_set_name(label, name.c_str());
    gtk_fixed_put(GTK_FIXED(sheet.layout), label, x, y);
    gtk_widget_show(label);
    sheet.controls.push_back(Control{name, label, nullptr, nullptr});
    return label;
}

// The view is entered twice in its control, as the widget and as webView; the second entry is how
// WebViewNamed tells pages from other controls.
GtkWidget* GtkFrontEnd::AddWebView(Sheet& sheet, const std::string& name, int32_t x, int32_t y, int32_t width,
                                   int32_t height)
{
    GtkWidget* view = MakeInstallerWebView();
    gtk_widget_set_size_request(view, width, height);
    gtk_widget_set_name(view, name.c_str());
    gtk_fixed_put(GTK_FIXED(sheet.layout), view, x, y);
    gtk_widget_show(view);
    sheet.controls.push_back(Control{name, view, nullptr, view});
    return view;
}

// Replaces title and pictures together, because one button may change its role, as the progress
// sheet's does from Cancel to OK.
void GtkFrontEnd::SetButton(RolloverImageButton* button, const std::string& title, const std::string& images)
{
    button->SetTitle(title);
    if (button->SetImagesWithFilename(images)) {
        button->FitToContent();
    } else {
        // No skin pictures: the title alone, at the plain size.
        button->SetNormalImage(PictureRef(), PictureRef(), PictureRef(), PictureRef());
        // The size is requested again because FitToContent may have changed it for earlier
        // pictures.
        gtk_widget_set_size_request(button->Widget(), k_plainButtonWidth, k_plainButtonHeight);
    }
}

// m_shown lists the open sheets with the newest last and each at most once. A sheet shown again
// moves to the end: with progress and error open, showing progress again gives error, progress.
// Activate and CurrentSheet take the top sheet from the end.
void GtkFrontEnd::BeginSheet(Sheet& sheet)
{
    // Free-standing, centred on the main window, in front and focused.
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it)
        if (*it == &sheet) {
            m_shown.erase(it);
            break;
        }
    m_shown.push_back(&sheet);
    gtk_window_set_position(GTK_WINDOW(sheet.window), GTK_WIN_POS_CENTER_ON_PARENT);
    sheet.custom->Present();
}

// May be called for a sheet that is not open: the list has no entry to remove, and hiding a hidden
// window changes nothing. The widgets are kept for the next showing.
void GtkFrontEnd::EndSheet(Sheet& sheet)
{
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it)
        if (*it == &sheet) {
            m_shown.erase(it);
            break;
        }
    gtk_widget_hide(sheet.window);
}

// The methods that show or hide a sheet use the result without a null test, relying on the names
// given in the constructor, so a sheet renamed there must be renamed at each lookup. They also
// cast the const away, which the channel's const queries have no need to do.
const GtkFrontEnd::Sheet* GtkFrontEnd::SheetNamed(const std::string& name) const
{
    for (const auto& sheet : m_sheets)
        if (sheet->name == name)
            return sheet.get();
    return nullptr;
}

// Searches the sheets in the order they were built, so a name must be unique in the whole front
// end; the sheet's name in front, as in "error.button1", keeps it so. The pointer leads into a
// sheet's vector and would go stale if a control were added to that sheet later.
const GtkFrontEnd::Control* GtkFrontEnd::ControlNamed(const std::string& name) const
{
    for (const auto& sheet : m_sheets)
        for (const Control& control : sheet->controls)
            if (control.name == name)
                return &control;
    return nullptr;
}

// TRUE ends the handling of the key, so a focused button does not act on Return as well. Going
// through PressButton means that a hidden or disabled default button is not pressed; the reason in
// why is dropped. Sheets without a default button keep GTK's own handling.
gboolean GtkFrontEnd::OnKey(GtkWidget* window, GdkEventKey* event, gpointer data)
{
    // Return presses the sheet's default button, when it has one.
    GtkFrontEnd* self = static_cast<GtkFrontEnd*>(data);
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter)
        return FALSE;
    for (const auto& sheet : self->m_sheets)
        if (sheet->window == window && !sheet->defaultButton.empty()) {
            std::string why;
            self->PressButton(sheet->defaultButton, &why);
            return TRUE;
        }
    return FALSE;
}

// Turns a request to close a window into a call for the application, chosen by window. The web
// sheet, whose closing nobody is told about, is hidden here directly. For windows without a
// branch, such as the path sheet, the request has no effect.
gboolean GtkFrontEnd::OnDelete(GtkWidget* window, GdkEvent*, gpointer data)
{
    GtkFrontEnd* self = static_cast<GtkFrontEnd*>(data);
    if (self->m_main != nullptr && window == self->m_main->window) {
        Deliver([](InstallerApp& app) { app.ShouldTerminate(); });
    } else if (self->m_progress != nullptr && window == self->m_progress->window) {
        Deliver([](InstallerApp& app) { app.WindowWillClose(InstallerWindow::k_progressSheet); });
    } else if (const Sheet* error = self->SheetNamed("error"); error != nullptr && window == error->window) {
        Deliver([](InstallerApp& app) { app.WindowWillClose(InstallerWindow::k_errorSheet); });
    } else if (const Sheet* web = self->SheetNamed("web"); web != nullptr && window == web->window) {
        self->EndSheet(*const_cast<Sheet*>(web));
    }
    return TRUE; // the windows stay; the application decides
}

// --- main window and menu ------------------------------------------------------------------------

void GtkFrontEnd::BuildMainWindow()
{
    Sheet& main = MakeSheet("main", k_mainWidth, k_mainHeight, true);
    m_main = &main;
    gtk_window_set_position(GTK_WINDOW(main.window), GTK_WIN_POS_CENTER);
    // MakeSheet fixes the size of each window; the main window and the path sheet are the two that
    // undo it.
    gtk_window_set_resizable(GTK_WINDOW(main.window), TRUE);
    // The menu bar above the skinned background.
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(main.window));
    // The extra reference keeps the overlay alive between leaving the window and joining the box.
    // Without it, gtk_container_remove would drop the last reference and destroy the overlay with
    // everything in it.
    g_object_ref(overlay);
    gtk_container_remove(GTK_CONTAINER(main.window), overlay);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* menu = gtk_menu_new();
    // These labels are provisional: ShowMainWindow passes each through InstallerApp::MenuTitle
    // together with the bundle name.
    m_applicationMenuItem = gtk_menu_item_new_with_label("*");
    m_hideItem = gtk_menu_item_new_with_label("Hide *");
    m_quitItem = gtk_menu_item_new_with_label("Quit *");
    gtk_widget_set_name(m_quitItem, "main.quit");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), m_hideItem);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), m_quitItem);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(m_applicationMenuItem), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), m_applicationMenuItem);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    g_object_unref(overlay);
    gtk_container_add(GTK_CONTAINER(main.window), box);
    gtk_widget_show_all(box);
    // The item is activated when its menu opens, which is the moment to find out whether the two
    // commands may be used. The swapped form hands the front end to the lambda as its first
    // argument.
    g_signal_connect_swapped(m_applicationMenuItem, "activate", G_CALLBACK(+[](GtkFrontEnd* self) { self->RefreshMenu(); }),
                             this);
    g_signal_connect(m_quitItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                         Deliver([](InstallerApp& app) { app.ShouldTerminate(); });
                     }),
                     nullptr);
    g_signal_connect(m_hideItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                         Deliver([](InstallerApp& app) { app.MiniaturizeWindow(); });
                     }),
                     nullptr);
    // Lets the control channel find Quit by name. The entry has no button object, so FindControl
    // and PressButton treat menu items in branches of their own.
    main.controls.push_back(Control{"main.quit", m_quitItem, nullptr, nullptr});
}

// Without an application both items stay usable. PressButton calls this too, because a press from
// the channel does not open the menu and would otherwise meet the state of its last opening.
void GtkFrontEnd::RefreshMenu()
{
    InstallerApp* app = InstallerApp::Get();
    const bool usable = app == nullptr || app->ValidateMenuItem();
    gtk_widget_set_sensitive(m_quitItem, usable ? TRUE : FALSE);
    gtk_widget_set_sensitive(m_hideItem, usable ? TRUE : FALSE);
}

void GtkFrontEnd::ShowMainWindow(const std::string& title, const std::string& bundleName)
{
    m_bundleName = bundleName;
    gtk_window_set_title(GTK_WINDOW(m_main->window), title.c_str());
    for (GtkWidget* item : {m_applicationMenuItem, m_hideItem, m_quitItem}) {
        // Copied first, because the item owns the label's characters and replaces them when the
        // new label is set.
        const std::string before = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), InstallerApp::MenuTitle(before, bundleName).c_str());
    }
    SetBackground(*m_main, "main_backgnd.png");
    gtk_widget_show(m_main->window);
    gtk_window_present(GTK_WINDOW(m_main->window));
}

// --- error sheet ---------------------------------------------------------------------------------

void GtkFrontEnd::BuildErrorSheet()
{
    Sheet& sheet = MakeSheet("error", k_errorWidth, k_errorHeight, true);
    // This label must stay the first control added to the sheet: ShowErrorSheet reaches it as
    // controls[0].
    AddLabel(sheet, "error.message", 17, 12, 541, 37);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // There is no horizontal scroller: lines wrap between words, or inside a word that is too long
    // for the width, and a vertical scroller appears when the list needs it.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scroll, 535, 130);
    m_errorList = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(m_errorList), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(m_errorList), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(m_errorList), GTK_WRAP_WORD_CHAR);
    gtk_widget_set_name(m_errorList, "error.list");
    ConnectLinkClicks(GTK_TEXT_VIEW(m_errorList), [](const std::string& address) { FollowLink(address); });
    gtk_container_add(GTK_CONTAINER(scroll), m_errorList);
    gtk_fixed_put(GTK_FIXED(sheet.layout), scroll, 20, 56);
    gtk_widget_show_all(scroll);
    sheet.controls.push_back(Control{"error.list", m_errorList, nullptr, nullptr});
    RolloverImageButton* first = AddButton(sheet, "error.button1", 434, 205);
    RolloverImageButton* second = AddButton(sheet, "error.button2", 301, 205);
    // The id is read at the click and travels with the queued action. Another error may be on the
    // sheet by the time the action runs, and the id says which one the click was meant for.
    first->SetAction([this] {
        const uint64_t id = m_errorSheetId;
        Deliver([id](InstallerApp& app) { app.ClickErrorSheetButton(1, id); });
    });
    second->SetAction([this] {
        const uint64_t id = m_errorSheetId;
        Deliver([id](InstallerApp& app) { app.ClickErrorSheetButton(2, id); });
    });
}

// One window, one pair of buttons and one text buffer serve all errors, so each call sets
// everything anew. Called while the sheet is open, it replaces the contents and moves the sheet to
// the top.
void GtkFrontEnd::ShowErrorSheet(const ErrorSheetContents& contents)
{
    Sheet& sheet = *const_cast<Sheet*>(SheetNamed("error"));
    m_errorSheetId = contents.id;
    SetBackground(sheet, contents.background);
    gtk_window_set_title(GTK_WINDOW(sheet.window), contents.windowTitle.c_str());
    SetLabel(sheet.controls[0].widget, contents.message);
    // The second button becomes the default only if it is shown as well; otherwise Return would go
    // to a hidden button and do nothing.
    sheet.defaultButton = contents.defaultButton == 2 && contents.secondButtonShown ? "error.button2" : "error.button1";
    RolloverImageButton* first = RolloverImageButton::FromWidget(WidgetNamed("error.button1"));
    RolloverImageButton* second = RolloverImageButton::FromWidget(WidgetNamed("error.button2"));
    SetButton(first, contents.firstButton, contents.firstButtonImages);
    first->SetEnabled(true);
    if (contents.secondButtonShown) {
        SetButton(second, contents.secondButton, contents.secondButtonImages);
        second->SetEnabled(true);
        gtk_widget_show(second->Widget());
    } else {
        // Hidden: the button has no size and cannot be pressed.
        gtk_widget_hide(second->Widget());
    }
    // The list: picture, blank, message with its links, "\n\n"; grey text.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_errorList));
    gtk_text_buffer_set_text(buffer, "", 0);
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    // The links' tags of the last list go with it.
    std::vector<GtkTextTag*> old;
    // The tags are collected first and removed afterwards, because the table must not change while
    // it is being walked. Tags without a name are taken; "grey" and "small" have names and are
    // used again for the next list.
    gtk_text_tag_table_foreach(
        table,
        [](GtkTextTag* tag, gpointer data) {
            gchar* name = nullptr;
            g_object_get(tag, "name", &name, nullptr);
            if (name == nullptr)
                static_cast<std::vector<GtkTextTag*>*>(data)->push_back(tag);
            g_free(name);
        },
        &old);
    for (GtkTextTag* tag : old)
        gtk_text_tag_table_remove(table, tag);
    GtkTextTag* grey = gtk_text_tag_table_lookup(table, "grey");
    if (grey == nullptr)
        grey = gtk_text_buffer_create_tag(buffer, "grey", "foreground", "#808080", "size-points", 12.0, nullptr);
    GtkTextTag* small = gtk_text_tag_table_lookup(table, "small");
    if (small == nullptr)
        small = gtk_text_buffer_create_tag(buffer, "small", "size-points", 7.0, nullptr);
    GtkTextIter end;
    for (size_t i = 0; i < contents.lines.size(); ++i) {
        const ErrorSheetLine& line = contents.lines[i];
        // Fetched anew for each line. Within a line the code counts on each insertion,
        // InsertTextWithURLs included, to leave end behind the text it added.
        gtk_text_buffer_get_end_iter(buffer, &end);
        if (GdkPixbuf* icon = SeverityIcon(line.picture)) {
            gtk_text_buffer_insert_pixbuf(buffer, &end, icon);
            // The buffer holds its own reference to the picture, so the one from SeverityIcon is
            // given back.
            g_object_unref(icon);
        }
        gtk_text_buffer_insert_with_tags(buffer, &end, " ", 1, grey, nullptr);
        // The message with its web and mail addresses as links (their own
        // colour over the grey).
        GtkTextMark* from = gtk_text_buffer_create_mark(buffer, nullptr, &end, TRUE);
        // Inserting text makes other iterators invalid, so the start of the message is kept as a
        // mark. Its left gravity holds it in front of the text inserted at that place, and the
        // grey tag then covers exactly the message.
        InsertTextWithURLs(buffer, &end, line.text);
        GtkTextIter first;
        gtk_text_buffer_get_iter_at_mark(buffer, &first, from);
        gtk_text_buffer_apply_tag(buffer, grey, &first, &end);
        gtk_text_buffer_delete_mark(buffer, from);
        // The separator, its second line feed small; the last character of
        // the list is left out.
        gtk_text_buffer_insert_with_tags(buffer, &end, "\n", 1, grey, nullptr);
        // Two messages A and B give A, line feed, small line feed, B, line feed: the blank line
        // stands between entries and not after the last.
        if (i + 1 < contents.lines.size())
            gtk_text_buffer_insert_with_tags(buffer, &end, "\n", 1, small, nullptr);
    }
    GtkTextIter start;
    // Cursor and view return to the start, so that the list opens at its first entry after the
    // text was inserted at the end.
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_place_cursor(buffer, &start);
    gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(m_errorList), &start, 0.0, FALSE, 0.0, 0.0);
    BeginSheet(sheet);
    // The first button gets the focus even when the second is the default. Return still reaches
    // the right one, because OnKey goes by defaultButton and not by focus.
    gtk_widget_grab_focus(first->Widget());
}

void GtkFrontEnd::HideErrorSheet()
{
    EndSheet(*const_cast<Sheet*>(SheetNamed("error")));
}

// --- disc request --------------------------------------------------------------------------------

void GtkFrontEnd::BuildDiscRequest()
{
    // Not closeable, and OnDelete has no branch for it. Cancel merely reports the click; the sheet
    // stays until HideDiscRequest is called.
    Sheet& sheet = MakeSheet("disc", k_discWidth, k_discHeight, false);
    AddLabel(sheet, "disc.text", 20, 20, 380, 60);
    RolloverImageButton* cancel = AddButton(sheet, "disc.cancel", 290, 96);
    cancel->SetAction([] { Deliver([](InstallerApp& app) { app.ClickDiscRequestCancel(); }); });
}

void GtkFrontEnd::ShowDiscRequest(const DiscRequestContents& contents)
{
    Sheet& sheet = *const_cast<Sheet*>(SheetNamed("disc"));
    gtk_window_set_title(GTK_WINDOW(sheet.window), contents.windowTitle.c_str());
    SetLabel(WidgetNamed("disc.text"), contents.text);
    SetButton(RolloverImageButton::FromWidget(WidgetNamed("disc.cancel")), contents.cancelButton, "btn_cancel");
    BeginSheet(sheet);
}

void GtkFrontEnd::HideDiscRequest() { EndSheet(*const_cast<Sheet*>(SheetNamed("disc"))); }

// --- progress sheets -----------------------------------------------------------------------------

void GtkFrontEnd::BuildProgressSheets()
{
    // Builds the plain sheet and the one with release notes in two passes of the same code. The
    // sheet's name is the prefix of its controls, "progress.bar" and "notes.bar", so
    // ShowProgressSheet can find the whole set from the name alone.
    for (const bool notes : {false, true}) {
        const std::string name = notes ? "notes" : "progress";
        Sheet& sheet = MakeSheet(name, notes ? k_notesWidth : k_progressWidth, notes ? k_notesHeight : k_progressHeight, true);
        const int32_t top = notes ? 330 : 20;
        // Centres the bar: (600 - 480) / 2 = 60 on the notes sheet, (520 - 480) / 2 = 20 on the
        // plain one.
        const int32_t left = notes ? (k_notesWidth - k_barWidth) / 2 : (k_progressWidth - k_barWidth) / 2;
        if (notes)
            AddWebView(sheet, "notes.page", 10, 10, k_notesWidth - 20, 310);
        // A reference, so that the assignment below fills the member itself.
        std::unique_ptr<TQProgress>& bar = notes ? m_notesBar : m_plainBar;
        bar = std::make_unique<TQProgress>(k_barWidth, k_barHeight);
        gtk_widget_set_name(bar->Widget(), (name + ".bar").c_str());
        gtk_fixed_put(GTK_FIXED(sheet.layout), bar->Widget(), left, top);
        gtk_widget_show(bar->Widget());
        sheet.controls.push_back(Control{name + ".bar", bar->Widget(), nullptr, nullptr});
        // In the same place, the toolkit's own bar, shown instead when the
        // skin has no pictures for the bar.
        GtkWidget* plain = gtk_progress_bar_new();
        gtk_widget_set_size_request(plain, k_barWidth, k_barHeight);
        gtk_widget_set_valign(plain, GTK_ALIGN_CENTER);
        gtk_widget_set_name(plain, (name + ".plainBar").c_str());
        // Not made visible here; ShowProgressSheet decides which of the two bars appears.
        gtk_fixed_put(GTK_FIXED(sheet.layout), plain, left, top);
        sheet.controls.push_back(Control{name + ".plainBar", plain, nullptr, nullptr});
        AddLabel(sheet, name + ".text", left, top + k_barHeight + 8, k_barWidth, 20);
        // The finish names the folder, on the line below the message.
        GtkWidget* folder = AddLabel(sheet, name + ".folder", left, top + k_barHeight + 28, k_barWidth, 20);
        // One line shortened in the middle keeps both the start of the path and its last folder
        // readable. The -1 lifts the limit of one character that AddLabel sets.
        gtk_label_set_line_wrap(GTK_LABEL(folder), FALSE);
        gtk_label_set_ellipsize(GTK_LABEL(folder), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_max_width_chars(GTK_LABEL(folder), -1);
        // The right edges of button and bar meet: on the plain sheet 20 + 480 - 110 = 390, and the
        // button ends at 500 like the bar.
        RolloverImageButton* button = AddButton(sheet, name + ".button", left + k_barWidth - k_plainButtonWidth,
                                                top + k_barHeight + 52);
        // One button has both jobs, so its kind is read at the click and not when the sheet is
        // built.
        button->SetAction([this] {
            if (m_progressButtonKind == ProgressButton::k_ok)
                Deliver([](InstallerApp& app) { app.ClickProgressSheetOK(); });
            else
                Deliver([](InstallerApp& app) { app.ClickProgressSheetStop(); });
        });
    }
}

// Prepares the sheet without showing it, which is left to SetProgressWindowVisible. The members
// set here point at the current sheet's controls; the progress setters work through them and do
// nothing as long as they are null.
void GtkFrontEnd::ShowProgressSheet(const ProgressSheetContents& contents)
{
    // The plain or the notes sheet becomes the current one, each time.
    Sheet& sheet = *const_cast<Sheet*>(SheetNamed(contents.withNotes ? "notes" : "progress"));
    // When the other form was used before, it is closed; it would otherwise stay on the screen
    // with no member leading to it.
    if (m_progress != nullptr && m_progress != &sheet)
        EndSheet(*m_progress);
    m_progress = &sheet;
    const std::string name = sheet.name;
    m_bar = contents.withNotes ? m_notesBar.get() : m_plainBar.get();
    m_plainProgress = WidgetNamed(name + ".plainBar");
    m_progressButton = RolloverImageButton::FromWidget(WidgetNamed(name + ".button"));
    m_progressText = WidgetNamed(name + ".text");
    m_progressFolder = WidgetNamed(name + ".folder");
    // Made now, while product and folder are at hand, and kept until SetProgressButton turns the
    // button into OK. Until then the folder line is empty.
    m_finishText = InstallerApp::InstalledIntoText(contents.productName, contents.installFolder);
    SetLabel(m_progressFolder, std::string());
    SetBackground(sheet, contents.background);
    // The skinned bar when the skin has its pictures, else the plain one:
    // either way a bar follows the install.
    const bool skinned = m_bar->SetProgressImageNamed(contents.barFull, contents.barEmpty);
    // Just one bar is visible, but both are reset here and both are moved by SetProgressBar, which
    // therefore need not know which one the skin allowed.
    gtk_widget_set_visible(m_bar->Widget(), skinned ? TRUE : FALSE);
    gtk_widget_set_visible(m_plainProgress, skinned ? FALSE : TRUE);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_plainProgress), 0.0);
    m_bar->SetSpace(static_cast<float>(contents.barMarginLeft), static_cast<float>(contents.barMarginRight));
    m_bar->SetRange(0.0, 1.0);
    m_bar->SetProgress(0.0);
    gtk_window_set_title(GTK_WINDOW(sheet.window), contents.windowTitle.c_str());
    SetLabel(m_progressText, contents.message);
    // Kind and pictures are set here directly, because SetProgressButton loads pictures only when
    // the kind changes.
    m_progressButtonKind = ProgressButton::k_stop;
    SetProgressButtonPictures(contents.buttonImages);
    m_progressButton->SetEnabled(true);
    if (contents.withNotes)
        LoadOwnDocument(WidgetNamed("notes.page"), contents.notesAddress);
    m_progressWanted = true;
}

// The picture name also picks the title: "btn_ok" gives OK, any other name Cancel.
void GtkFrontEnd::SetProgressButtonPictures(const std::string& images)
{
    // The title is drawn over the pictures, as on every other button.
    const bool ok = images == "btn_ok";
    SetButton(m_progressButton, InstallerApp::RemoveMnemonic(FormatLocalized(ok ? "{OK}" : "{Cancel}")), images);
}

// Expects a share from 0 to 1. The toolkit's bar gets the value clamped, so 1.2 becomes 1.0; the
// skinned bar gets it as it comes, against the range set in ShowProgressSheet.
void GtkFrontEnd::SetProgressBar(float value)
{
    if (m_bar != nullptr)
        m_bar->SetProgress(value);
    if (m_plainProgress != nullptr)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_plainProgress), value < 0 ? 0.0 : value > 1 ? 1.0 : value);
}

void GtkFrontEnd::SetProgressMessage(const std::string& text)
{
    if (m_progressText != nullptr)
        SetLabel(m_progressText, text);
}

// Title and pictures are loaded only when the kind changes. The enabled state, the default button
// and the folder line are set on each call, so repeating a call leads to the same state.
void GtkFrontEnd::SetProgressButton(ProgressButton button, bool enabled)
{
    // ShowProgressSheet sets m_progress and m_progressButton together, so this test also covers
    // the uses of m_progress further down.
    if (m_progressButton == nullptr)
        return;
    if (button != m_progressButtonKind) {
        m_progressButtonKind = button;
        SetProgressButtonPictures(button == ProgressButton::k_ok ? "btn_ok" : "btn_cancel");
    }
    m_progressButton->SetEnabled(enabled);
    // OK answers the Return key; the stop button has no key. OK ends a
    // successful install: the sheet says where it went.
    m_progress->defaultButton = button == ProgressButton::k_ok ? m_progress->name + ".button" : std::string();
    const std::string finish = button == ProgressButton::k_ok ? m_finishText : std::string();
    SetLabel(m_progressFolder, finish);
    // A long path is shortened on the sheet; the whole of it on hovering.
    gtk_widget_set_tooltip_text(m_progressFolder, finish.empty() ? nullptr : finish.c_str());
}

// m_progress stays set after hiding, so progress calls that come late still find their widgets and
// the window can be shown again.
void GtkFrontEnd::HideProgressSheet()
{
    m_progressWanted = false;
    if (m_progress != nullptr)
        EndSheet(*m_progress);
}

void GtkFrontEnd::SetProgressWindowVisible(bool visible)
{
    if (m_progress == nullptr)
        return;
    if (visible)
        BeginSheet(*m_progress);
    else
        EndSheet(*m_progress);
}

bool GtkFrontEnd::IsProgressWindowVisible()
{
    return m_progress != nullptr && gtk_widget_get_visible(m_progress->window);
}

// --- agreement -----------------------------------------------------------------------------------

void GtkFrontEnd::BuildAgreement()
{
    // Not closeable: the person leaves this sheet through one of its two buttons, and both lead to
    // FinishAgreement.
    Sheet& sheet = MakeSheet("agreement", k_agreementWidth, k_agreementHeight, false);
    AddWebView(sheet, "agreement.document", 10, 10, k_agreementWidth - 20, 380);
    AddLabel(sheet, "agreement.hint", 14, 400, 330, 40);
    // The first button stands at 600 - 10 - 110 = 480 and the second at 600 - 20 - 220 = 360,
    // which leaves 10 between them.
    RolloverImageButton* first = AddButton(sheet, "agreement.button1", k_agreementWidth - 10 - k_plainButtonWidth, 436);
    RolloverImageButton* second =
        AddButton(sheet, "agreement.button2", k_agreementWidth - 20 - 2 * k_plainButtonWidth, 436);
    first->SetAction([this] { FinishAgreement(1); });
    second->SetAction([this] { FinishAgreement(2); });
}

// Clears the timer and the flags of an earlier showing before the document is loaded. If the text
// must be read to its end, the first button starts disabled and the scroll check enables it;
// refusing is possible from the start.
void GtkFrontEnd::ShowAgreement(const AgreementContents& contents)
{
    Sheet& sheet = *const_cast<Sheet*>(SheetNamed("agreement"));
    StopScrollCheck();
    m_agreementAtEnd = false;
    m_agreementUp = true;
    gtk_window_set_title(GTK_WINDOW(sheet.window), gtk_window_get_title(GTK_WINDOW(m_main->window)));
    LoadOwnDocument(WidgetNamed("agreement.document"), FileAddress(contents.documentPath));
    RolloverImageButton* first = RolloverImageButton::FromWidget(WidgetNamed("agreement.button1"));
    RolloverImageButton* second = RolloverImageButton::FromWidget(WidgetNamed("agreement.button2"));
    SetButton(first, contents.firstButton, "btn_ok");
    SetButton(second, contents.secondButton, "btn_cancel");
    second->SetEnabled(true);
    GtkWidget* hint = WidgetNamed("agreement.hint");
    if (contents.scrollToEnd) {
        first->SetEnabled(false);
        SetLabel(hint, FormatLocalized("{ScrollToEnd}"));
        StartScrollCheck();
    } else {
        first->SetEnabled(true);
        SetLabel(hint, std::string());
    }
    BeginSheet(sheet);
}

// Asks ten times a second. ShowAgreement has stopped an earlier timer before this call, so
// m_scrollTimer holds the only one; otherwise the old number would be lost and that timer could
// not be stopped.
void GtkFrontEnd::StartScrollCheck()
{
    m_scrollTimer = g_timeout_add(100, &GtkFrontEnd::OnScrollCheck, this);
}

// Zero stands for no timer, so a repeated call does nothing. The zero also tells a script still
// under way that its answer is no longer wanted.
void GtkFrontEnd::StopScrollCheck()
{
    if (m_scrollTimer != 0)
        g_source_remove(m_scrollTimer);
    m_scrollTimer = 0;
}

// Runs on each tick of the timer. It only puts the question to the page; the answer arrives later
// in the callback, which enables the button and stops the timer. Until then the ticks go on.
gboolean GtkFrontEnd::OnScrollCheck(gpointer data)
{
    GtkFrontEnd* self = static_cast<GtkFrontEnd*>(data);
    GtkWidget* view = self->WidgetNamed("agreement.document");
    // Only a loaded document has an end; one check in flight at a time.
    if (!OwnDocumentLoaded(view) || self->m_scrollCheckRunning)
        return G_SOURCE_CONTINUE;
    self->m_scrollCheckRunning = true;
    // The vertical scroller at its end: the view's bottom edge at the
    // document's (a document that fits has no scroller and is read whole).
    static const char k_atEnd[] =
        "(function(){var e=document.scrollingElement||document.documentElement;"
        "return Math.ceil(window.scrollY+window.innerHeight)>=e.scrollHeight-1;})()";
    // The page answers true when the bottom of the view, rounded up, is within one pixel of the
    // document's height. Scrolled by 599.4 in a view 400 high, the bottom is 1000, which is enough
    // for a height of 1001.
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view), k_atEnd, -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            GtkFrontEnd* self = static_cast<GtkFrontEnd*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            g_clear_error(&error);
            // Only a real boolean true counts. After an error or a value of another type the
            // button stays disabled, and the next tick asks again.
            const bool atEnd = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value != nullptr)
                g_object_unref(value);
            self->m_scrollCheckRunning = false;
            // The answer may come after the person has already left the sheet; the stopped timer
            // shows that, and the controls are then left alone.
            if (!atEnd || self->m_scrollTimer == 0 || self->m_agreementAtEnd)
                return;
            self->m_agreementAtEnd = true;
            SetLabel(self->WidgetNamed("agreement.hint"), FormatLocalized("{ConfirmAgreement}"));
            RolloverImageButton::FromWidget(self->WidgetNamed("agreement.button1"))->SetEnabled(true);
            // Reaching the end once is enough: with the timer stopped, scrolling back up does not
            // disable the button again.
            self->StopScrollCheck();
        },
        self);
    return G_SOURCE_CONTINUE;
}

// Lets one answer through per showing: the first click clears m_agreementUp, and a further one
// returns at the top. The sheet closes at once, while the answer, 1 or 2, waits in the queue.
void GtkFrontEnd::FinishAgreement(int32_t button)
{
    if (!m_agreementUp)
        return;
    m_agreementUp = false;
    StopScrollCheck();
    EndSheet(*const_cast<Sheet*>(SheetNamed("agreement")));
    Deliver([button](InstallerApp& app) { app.AnswerAgreement(button); });
}

// --- web sheet -----------------------------------------------------------------------------------

void GtkFrontEnd::BuildWebSheet()
{
    // The application expects no answer from this sheet, so the button here and the window's close
    // request both just hide it.
    Sheet& sheet = MakeSheet("web", k_webWidth, k_webHeight, true);
    AddWebView(sheet, "web.page", 10, 10, k_webWidth - 20, k_webHeight - 70);
    RolloverImageButton* close = AddButton(sheet, "web.close", k_webWidth - 10 - k_plainButtonWidth, k_webHeight - 48);
    close->SetAction([this] { EndSheet(*const_cast<Sheet*>(SheetNamed("web"))); });
}

void GtkFrontEnd::ShowWebSheet(const std::string& address)
{
    Sheet& sheet = *const_cast<Sheet*>(SheetNamed("web"));
    // Localized titles are looked up on showing and not while building, because the front end is
    // made before start-up has read the text tables.
    SetButton(RolloverImageButton::FromWidget(WidgetNamed("web.close")),
              InstallerApp::RemoveMnemonic(FormatLocalized("{OK}")), "btn_ok");
    LoadOwnDocument(WidgetNamed("web.page"), address);
    BeginSheet(sheet);
}

// --- install-path sheet --------------------------------------------------------------------------

void GtkFrontEnd::BuildPathSheet()
{
    Sheet& sheet = MakeSheet("path", k_pathWidth, k_pathHeight, false);
    // The path view sets the window's height row by row (GTK keeps a
    // window that may not be resized at the largest size it ever had).
    gtk_window_set_resizable(GTK_WINDOW(sheet.window), TRUE);
    m_pathView = std::make_unique<PathView>();
    gtk_widget_set_name(m_pathView->Widget(), "path.view");
    gtk_fixed_put(GTK_FIXED(sheet.layout), m_pathView->Widget(), 10, 10);
    gtk_widget_show(m_pathView->Widget());
    m_pathView->AttachToWindow(GTK_WINDOW(sheet.window));
    m_pathView->SetBaseHeight(k_pathHeight);
    sheet.controls.push_back(Control{"path.view", m_pathView->Widget(), nullptr, nullptr});
    // The texts and buttons keep their distance from the bottom edge: each
    // row of the path view moves them down with the window's growth.
    m_pathView->SetResizedCallback([this](int32_t height) {
        Sheet& path = *const_cast<Sheet*>(SheetNamed("path"));
        // The places were recorded at the base height of 250, so the shift is counted from there
        // each time and does not add up. At a height of 274 a button built at 200 moves to 224,
        // and at 250 it is back at 200.
        const int32_t shift = height - k_pathHeight;
        gtk_widget_set_size_request(path.layout, k_pathWidth, height);
        gtk_widget_set_size_request(path.background, k_pathWidth, height);
        for (const auto& place : m_pathPlaces)
            gtk_fixed_move(GTK_FIXED(path.layout), place.first, place.second.first, place.second.second + shift);
        // The window could not be smaller than the old layout: now it can.
        int width = 0, old = 0;
        gtk_window_get_size(GTK_WINDOW(path.window), &width, &old);
        // Resizes only when the height really differs, and keeps the width the window has.
        if (old != height)
            gtk_window_resize(GTK_WINDOW(path.window), width, height);
    });
    AddLabel(sheet, "path.willBeInstalled", 20, 60, k_pathWidth - 40, 36);
    AddLabel(sheet, "path.sizeText", 20, 100, 260, 20);
    AddLabel(sheet, "path.size", 290, 100, 200, 20);
    AddLabel(sheet, "path.freeText", 20, 124, 260, 20);
    AddLabel(sheet, "path.free", 290, 124, 200, 20);
    RolloverImageButton* select = AddButton(sheet, "path.select", 20, 200);
    // Cancel stands at 560 - 20 - 220 - 10 = 310 and ends at 420, 10 before Install at 430.
    RolloverImageButton* cancel = AddButton(sheet, "path.cancel", k_pathWidth - 20 - 2 * k_plainButtonWidth - 10, 200);
    RolloverImageButton* install = AddButton(sheet, "path.install", k_pathWidth - 20 - k_plainButtonWidth, 200);
    // Records where each control stands, for the callback above. The loop must come after the last
    // control is added: one added later would stay in place while the others move. The path view
    // is left out because it keeps its place at the top.
    for (const Control& control : sheet.controls)
        if (control.name != "path.view") {
            int x = 0, y = 0;
            gtk_container_child_get(GTK_CONTAINER(sheet.layout), control.widget, "x", &x, "y", &y, nullptr);
            m_pathPlaces.emplace_back(control.widget, std::make_pair(x, y));
        }
    select->SetAction([this] { OpenFolderChooser(); });
    cancel->SetAction([this] { FinishPathSheet(false); });
    install->SetAction([this] { FinishPathSheet(true); });
}

// Copies the request into m_folder, from which the folder check, the chooser and the final answer
// then work. While the sheet is open, only the chosen folder in it changes.
void GtkFrontEnd::ShowPathSheet(const PathSheetContents& contents)
{
    Sheet& sheet = *const_cast<Sheet*>(SheetNamed("path"));
    m_folder.chosen = contents.defaultFolder;
    // Slashes at the end are cut, but a lone "/" is kept: "/opt/app//" becomes "/opt/app".
    while (m_folder.chosen.size() > 1 && m_folder.chosen.back() == '/')
        m_folder.chosen.pop_back();
    m_folder.append = contents.append;
    m_folder.installSize = contents.installSize;
    m_folder.requirement = contents.folderRule;
    m_pathSheetUp = true;
    gtk_window_set_title(GTK_WINDOW(sheet.window), gtk_window_get_title(GTK_WINDOW(m_main->window)));
    m_pathView->SetVisible(false);
    ShowChosenFolder();
    SetLabel(WidgetNamed("path.size"), FormatByteSize(m_folder.installSize, true));
    SetLabel(WidgetNamed("path.sizeText"), FormatLocalized("{MacOS_InstallationSize}"));
    SetLabel(WidgetNamed("path.freeText"), FormatLocalized("{MacOS_AvailableDiskSpace}"));
    SetLabel(WidgetNamed("path.willBeInstalled"),
             FormatLocalized("{MacOS_%sWillBeInstalledInto}", contents.productName.c_str()));
    SetButton(RolloverImageButton::FromWidget(WidgetNamed("path.cancel")),
              InstallerApp::RemoveMnemonic(FormatLocalized("{Cancel}")), "btn_cancel");
    SetButton(RolloverImageButton::FromWidget(WidgetNamed("path.install")),
              InstallerApp::RemoveMnemonic(FormatLocalized("{Install}")), "btn_ok");
    SetButton(RolloverImageButton::FromWidget(WidgetNamed("path.select")),
              InstallerApp::RemoveMnemonic(FormatLocalized("{SelectFolder}")), "btn_ok");
    RolloverImageButton::FromWidget(WidgetNamed("path.cancel"))->SetEnabled(true);
    RolloverImageButton::FromWidget(WidgetNamed("path.select"))->SetEnabled(true);
    // Comes after the labels are filled, because it writes its message into "path.willBeInstalled"
    // as well. It also decides about the Install button, the one that is not enabled above.
    ValidateFolder();
    BeginSheet(sheet);
    m_pathView->SetVisible(true);
}

// Called on showing and after each accepted choice, so that the path and the free space are both
// taken from the same m_folder.chosen.
void GtkFrontEnd::ShowChosenFolder()
{
    m_pathView->SetPath(m_folder.chosen, m_folder.append);
    SetLabel(WidgetNamed("path.free"), FormatByteSize(FreeSpaceOfNearestFolder(m_folder.chosen), true));
}

// Message and Install button follow from the same result, so the text on the sheet fits the state
// of the button. It has to run again after each change of m_folder.
void GtkFrontEnd::ValidateFolder()
{
    const Result result = ValidFolder(m_folder);
    SetLabel(WidgetNamed("path.willBeInstalled"), result.GetMessage());
    RolloverImageButton::FromWidget(WidgetNamed("path.install"))->SetEnabled(InstallAllowed(result));
}

// Allows one chooser at a time, and only while the path sheet is up. It returns as soon as the
// dialog is shown; the choice comes later through the response signal.
void GtkFrontEnd::OpenFolderChooser()
{
    if (m_chooser != nullptr || !m_pathSheetUp)
        return;
    const Sheet* sheet = SheetNamed("path");
    const std::string choose = InstallerApp::RemoveMnemonic(FormatLocalized("{Choose}"));
    const std::string cancel = InstallerApp::RemoveMnemonic(FormatLocalized("{Cancel}"));
    m_chooser = gtk_file_chooser_dialog_new(gtk_window_get_title(GTK_WINDOW(sheet->window)), GTK_WINDOW(sheet->window),
                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, cancel.c_str(), GTK_RESPONSE_CANCEL,
                                            choose.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(m_chooser, "chooser");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(m_chooser);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // The chosen folder need not exist yet, so the search for a starting point goes through its
    // parents. If that gives nothing, the chooser starts where GTK puts it.
    const std::string start = BackslashesToSlashes(FindExistingParentFolder(m_folder.chosen));
    if (!start.empty())
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
    // GTK also sends a response when the dialog is closed by its frame. Anything but Choose counts
    // as cancelled, and so does Choose without a local file name.
    g_signal_connect(m_chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         GtkFrontEnd* self = static_cast<GtkFrontEnd*>(data);
                         std::string folder;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             if (name != nullptr)
                                 folder = name;
                             g_free(name);
                         }
                         self->CloseFolderChooser(response == GTK_RESPONSE_ACCEPT && !folder.empty(), folder);
                     }),
                     this);
    gtk_window_set_modal(GTK_WINDOW(m_chooser), TRUE);
    gtk_widget_show(m_chooser);
}

// The common end for the dialog's response and for ChooseFolder. Clearing m_chooser allows a new
// dialog and lets FinishPathSheet work again; a second call finds null and returns.
void GtkFrontEnd::CloseFolderChooser(bool accepted, const std::string& folder)
{
    if (m_chooser == nullptr)
        return;
    gtk_widget_destroy(m_chooser);
    m_chooser = nullptr;
    // A cancelled chooser leaves everything as it was.
    if (!accepted || !m_pathSheetUp)
        return;
    m_folder.chosen = folder;
    ShowChosenFolder();
    ValidateFolder();
}

// Gives one answer per showing, and none while the chooser is open. Install passes the chosen
// folder and Cancel a null pointer; the append text goes along in both cases.
void GtkFrontEnd::FinishPathSheet(bool install)
{
    if (!m_pathSheetUp || m_chooser != nullptr)
        return;
    m_pathSheetUp = false;
    EndSheet(*const_cast<Sheet*>(SheetNamed("path")));
    m_pathView->SetVisible(false);
    // The queued action gets its own copies, because m_folder may hold another request by the time
    // it runs. The copies also keep the c_str pointers valid during the call.
    const std::string folder = m_folder.chosen;
    const std::string append = m_folder.append;
    Deliver([install, folder, append](InstallerApp& app) {
        app.AnswerPathSheet(install ? folder.c_str() : nullptr, append.c_str());
    });
}

// --- the rest of the interface -------------------------------------------------------------------

void GtkFrontEnd::Idle()
{
    // The toolkit's pending events, a bounded number per call so that the
    // application's queue keeps its turn.
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // Polled after the events, so that a command sees the state they have left behind.
    if (m_channel)
        m_channel->Poll();
}

void GtkFrontEnd::Beep() { gdk_display_beep(gdk_display_get_default()); }

// Raises the newest open sheet, or the main window if no sheet is open, so that the window waiting
// for an answer comes to the front.
void GtkFrontEnd::Activate()
{
    if (!m_shown.empty())
        gtk_window_present(GTK_WINDOW(m_shown.back()->window));
    else
        gtk_window_present(GTK_WINDOW(m_main->window));
}

void GtkFrontEnd::Miniaturize() { gtk_window_iconify(GTK_WINDOW(m_main->window)); }

void GtkFrontEnd::RequestAttention() { gtk_window_set_urgency_hint(GTK_WINDOW(m_main->window), TRUE); }

// The main window counts too, since MakeSheet enters it in m_sheets like the others.
bool GtkFrontEnd::IsActive()
{
    for (const auto& sheet : m_sheets)
        if (gtk_widget_get_visible(sheet->window) && gtk_window_is_active(GTK_WINDOW(sheet->window)))
            return true;
    return false;
}

// --- the control channel's view ------------------------------------------------------------------

std::string GtkFrontEnd::CurrentSheet() const
{
    // The chooser is modal and lies over the path sheet, so it comes before anything in m_shown.
    if (m_chooser != nullptr)
        return "chooser";
    // Goes from the newest sheet back and passes over one whose window is not visible. The main
    // window is never entered in m_shown, so it is the answer when nothing else is found.
    for (auto it = m_shown.rbegin(); it != m_shown.rend(); ++it)
        if (gtk_widget_get_visible((*it)->window))
            return (*it)->name;
    return "main";
}

// The chooser is made and destroyed on demand and has no Sheet entry, so its name is handled
// separately, here and in WindowNamed.
bool GtkFrontEnd::IsSheetShown(const std::string& sheet) const
{
    if (sheet == "chooser")
        return m_chooser != nullptr && gtk_widget_get_visible(m_chooser);
    const Sheet* found = SheetNamed(sheet);
    return found != nullptr && gtk_widget_get_visible(found->window);
}

// Keeps the order in which the controls were added; an unknown sheet gives an empty list.
std::vector<GtkFrontEnd::ControlInfo> GtkFrontEnd::ListControls(const std::string& sheet) const
{
    std::vector<ControlInfo> list;
    const Sheet* found = SheetNamed(sheet);
    if (found == nullptr)
        return list;
    for (const Control& control : found->controls) {
        ControlInfo info;
        FindControl(control.name, &info);
        list.push_back(info);
    }
    return list;
}

// Buttons and skinned bars are recognised by their own classes first, then come the toolkit's
// types and at last plain text. A bar reports its value, with three decimals, as its title, so the
// channel can read the progress or wait for a certain value.
bool GtkFrontEnd::FindControl(const std::string& name, ControlInfo* info) const
{
    const Control* control = ControlNamed(name);
    if (control == nullptr)
        return false;
    info->name = name;
    // This asks the parents as well, so a control on a hidden sheet counts as hidden even though
    // its own flag is set.
    info->visible = gtk_widget_is_visible(control->widget);
    if (RolloverImageButton* button = RolloverImageButton::FromWidget(control->widget)) {
        info->title = button->Title();
        info->enabled = button->IsEnabled();
    } else if (TQProgress* bar = TQProgress::FromWidget(control->widget)) {
        char value[32];
        g_snprintf(value, sizeof value, "%.3f", bar->DoubleValue());
        info->title = value;
        info->enabled = true;
    } else if (GTK_IS_PROGRESS_BAR(control->widget)) {
        char value[32];
        g_snprintf(value, sizeof value, "%.3f", gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(control->widget)));
        info->title = value;
        info->enabled = true;
    } else if (GTK_IS_MENU_ITEM(control->widget)) {
        info->title = gtk_menu_item_get_label(GTK_MENU_ITEM(control->widget));
        info->enabled = gtk_widget_is_sensitive(control->widget);
        // A menu item is judged by its own flag, because its menu is hidden until opened and would
        // make it look hidden too.
        info->visible = gtk_widget_get_visible(control->widget);
    } else {
        info->title = WidgetTitle(control->widget);
        info->enabled = gtk_widget_is_sensitive(control->widget);
    }
    return true;
}

// On failure why says what stood in the way: unknown name, not a button, hidden or disabled. True
// means that the click was made; its effect may still be waiting in the main-thread queue.
bool GtkFrontEnd::PressButton(const std::string& name, std::string* why)
{
    const Control* control = ControlNamed(name);
    if (control == nullptr) {
        *why = "no such control";
        return false;
    }
    if (GTK_IS_MENU_ITEM(control->widget)) {
        RefreshMenu();
        if (!gtk_widget_is_sensitive(control->widget)) {
            *why = "disabled";
            return false;
        }
        gtk_menu_item_activate(GTK_MENU_ITEM(control->widget));
        return true;
    }
    RolloverImageButton* button = RolloverImageButton::FromWidget(control->widget);
    if (button == nullptr) {
        *why = "not a button";
        return false;
    }
    if (!gtk_widget_is_visible(control->widget)) {
        *why = "hidden";
        return false;
    }
    // With the other causes ruled out above, a refused click is reported as a disabled button.
    if (!button->PerformClick()) {
        *why = "disabled";
        return false;
    }
    return true;
}

// The dialog is asked to take the folder first, so that a refused one leaves it open and gives a
// reason. The given text itself is then passed on, not a name read back from the dialog.
bool GtkFrontEnd::ChooseFolder(const std::string& folder, std::string* why)
{
    if (m_chooser == nullptr) {
        *why = "no folder chooser";
        return false;
    }
    if (!gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(m_chooser), folder.c_str()) &&
        !gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(m_chooser), folder.c_str())) {
        *why = "the chooser does not take the folder";
        return false;
    }
    // The chooser's answer, as its Choose button gives it.
    CloseFolderChooser(true, folder);
    return true;
}

// Null for an unknown name and also for a control that is not a page.
GtkWidget* GtkFrontEnd::WebViewNamed(const std::string& name) const
{
    const Control* control = ControlNamed(name);
    return control != nullptr ? control->webView : nullptr;
}

// A window is returned even while it is hidden, so callers that need it on the screen must check
// that themselves.
GtkWidget* GtkFrontEnd::WindowNamed(const std::string& sheet) const
{
    if (sheet == "chooser")
        return m_chooser;
    const Sheet* found = SheetNamed(sheet);
    return found != nullptr ? found->window : nullptr;
}

// Null for an unknown name. The Show methods use the result untested, so the names they ask for
// must match those given when the sheets are built.
GtkWidget* GtkFrontEnd::WidgetNamed(const std::string& name) const
{
    const Control* control = ControlNamed(name);
    return control != nullptr ? control->widget : nullptr;
}
