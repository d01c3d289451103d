/*
 * Draws a push button from four pictures on a GTK drawing area and runs an action when it is
 * clicked. The GTK handlers pass pointer events to MouseEntered, MouseExited, MouseDown and
 * MouseUp, which change the state flags and the picture choice and queue a redraw. Draw then
 * paints m_alternate while IsPressed() holds and m_image otherwise. The image setters go through
 * SetNormalImage, which puts the choice back to match m_enabled. A pointer click needs a recorded
 * press followed by a release inside, and its action comes last because it may delete the button.
 */
#include "Installer/Source/Gtk/Controls/RolloverImageButton.h"

#include <utility>

namespace {

constexpr const char* k_selfKey = "tarvolin-rollover-button";

} // namespace

// A group with a missing picture is still returned with the ones that were found; `loaded` is true
// only for a full set of four.
ButtonImageGroup LoadButtonImageGroup(const std::string& base)
{
    ButtonImageGroup group;
    group.normal = SkinPictureNamed(base + "_normal.png");
    group.rollover = SkinPictureNamed(base + "_over.png");
    group.clicked = SkinPictureNamed(base + "_down.png");
    group.disabled = SkinPictureNamed(base + "_disabled.png");
    group.loaded = group.normal && group.rollover && group.clicked && group.disabled;
    return group;
}

RolloverImageButton::RolloverImageButton(bool enabled) : m_enabled(enabled)
{
    m_widget = gtk_drawing_area_new();
    g_object_ref_sink(m_widget);
    // A drawing area gets no crossing or button events unless its mask asks for them.
    gtk_widget_add_events(m_widget, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                        GDK_BUTTON_RELEASE_MASK);
    g_object_set_data(G_OBJECT(m_widget), k_selfKey, this);
    g_signal_connect(m_widget, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(m_widget, "enter-notify-event", G_CALLBACK(OnCrossing), this);
    g_signal_connect(m_widget, "leave-notify-event", G_CALLBACK(OnCrossing), this);
    g_signal_connect(m_widget, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(m_widget, "button-release-event", G_CALLBACK(OnRelease), this);
}

RolloverImageButton::~RolloverImageButton()
{
    g_signal_handlers_disconnect_by_data(m_widget, this);
    g_object_set_data(G_OBJECT(m_widget), k_selfKey, nullptr);
    gtk_widget_destroy(m_widget);
    g_object_unref(m_widget);
}

RolloverImageButton* RolloverImageButton::FromWidget(GtkWidget* widget)
{
    return widget != nullptr ? static_cast<RolloverImageButton*>(g_object_get_data(G_OBJECT(widget), k_selfKey))
                             : nullptr;
}

// Resets the look and the tracking: a pointer already over the button counts as outside until it
// enters again or presses.
void RolloverImageButton::SetNormalImage(PictureRef normal, PictureRef rollover, PictureRef clicked,
                                         PictureRef disabled)
{
    m_normalImage = std::move(normal);
    m_rolloverImage = std::move(rollover);
    m_clickedImage = std::move(clicked);
    m_disabledImage = std::move(disabled);
    SetEnabledImage(m_enabled);
    FitToContent();
    ResetTrackingInside(false);
}

// Chooses which pictures stand for the resting and the pressed state, without touching m_enabled.
// Disabled uses one picture for both, so a press changes nothing on screen.
void RolloverImageButton::SetEnabledImage(bool enabled)
{
    if (enabled) {
        m_image = Shown::k_normal;
        m_alternate = Shown::k_clicked;
    } else {
        m_image = Shown::k_disabled;
        m_alternate = Shown::k_disabled;
    }
    Redraw();
}

// Enabling shows the normal picture even with the pointer over the button; the rollover picture
// waits for the next enter.
void RolloverImageButton::SetEnabled(bool enabled)
{
    SetEnabledImage(enabled);
    m_enabled = enabled;
    // A press held while the button is disabled sends nothing at its release.
    if (!enabled)
        m_pressed = false;
}

void RolloverImageButton::FitToContent()
{
    // Without a normal picture the earlier size request stays.
    if (m_normalImage)
        gtk_widget_set_size_request(m_widget, m_normalImage.Width(), m_normalImage.Height());
    ResetTrackingInside(false);
}

void RolloverImageButton::ResetTrackingInside(bool inside) { m_inside = inside; }

bool RolloverImageButton::SetImagesWithFilename(const std::string& base)
{
    PictureRef normal = SkinPictureNamed(base + "_normal.png");
    PictureRef rollover = SkinPictureNamed(base + "_over.png");
    PictureRef clicked = SkinPictureNamed(base + "_down.png");
    PictureRef disabled = SkinPictureNamed(base + "_disabled.png");
    // Worked out before the references are moved away below. Pictures that were found are
    // installed even when the result is false.
    const bool all = normal && rollover && clicked && disabled;
    SetNormalImage(std::move(normal), std::move(rollover), std::move(clicked), std::move(disabled));
    m_autoRelease = true;
    return all;
}

bool RolloverImageButton::SetImagesWithBMPFilename(const std::string& base)
{
    PictureRef normal = SkinPictureNamed(base + "_off.bmp");
    PictureRef rollover = SkinPictureNamed(base + "_over.bmp");
    PictureRef clicked = SkinPictureNamed(base + "_down.bmp");
    // The "off" picture serves as the disabled one too.
    PictureRef disabled = normal;
    const bool all = normal && rollover && clicked;
    SetNormalImage(std::move(normal), std::move(rollover), std::move(clicked), std::move(disabled));
    m_autoRelease = true;
    return all;
}

bool RolloverImageButton::SetImagesWithFilenameAndExt(const std::string& base, const std::string& ext)
{
    PictureRef normal = SkinPictureNamed(base + "_off." + ext);
    PictureRef rollover = SkinPictureNamed(base + "_over." + ext);
    PictureRef clicked = SkinPictureNamed(base + "_down." + ext);
    PictureRef disabled = SkinPictureNamed(base + "_disabled." + ext);
    const bool all = normal && rollover && clicked && disabled;
    SetNormalImage(std::move(normal), std::move(rollover), std::move(clicked), std::move(disabled));
    m_autoRelease = true;
    return all;
}

// Unlike the setters that load by name, this one clears m_autoRelease.
void RolloverImageButton::SetImages(const ButtonImageGroup& group)
{
    SetNormalImage(group.normal, group.rollover, group.clicked, group.disabled);
    m_autoRelease = false;
}

void RolloverImageButton::SetTitle(const std::string& title)
{
    m_title = title;
    Redraw();
}

// True means the button was enabled, even when no action is set. The action runs from a local
// copy, since deleting the button would destroy the member while it runs.
bool RolloverImageButton::PerformClick()
{
    if (!m_enabled)
        return false;
    // The action may delete the button: nothing of it is touched afterwards.
    std::function<void()> action = m_action;
    if (action)
        action();
    return true;
}

void RolloverImageButton::MouseEntered()
{
    m_inside = true;
    if (m_enabled && m_active)
        SetImage(Shown::k_rollover);
    else
        Redraw();
}

// A held press is kept: m_pressed stays set, so coming back and releasing inside still clicks.
void RolloverImageButton::MouseExited()
{
    ResetTrackingInside(false);
    if (m_enabled && m_active)
        SetImage(Shown::k_normal);
    else
        Redraw();
}

void RolloverImageButton::MouseDown()
{
    if (!m_enabled)
        return;
    m_pressed = true;
    m_inside = true;
    Redraw();
}

// Ignores a release with no recorded press, such as one begun outside or cancelled by
// SetEnabled(false). m_pressed is cleared before the action runs, so an action that comes back
// into the button finds the press finished.
void RolloverImageButton::MouseUp(bool inside)
{
    if (!m_pressed)
        return;
    m_pressed = false;
    m_inside = inside;
    if (!m_enabled) {
        Redraw();
        return;
    }
    // After a click the button shows its normal picture, also with the
    // pointer still over it, until the pointer enters again.
    SetImage(Shown::k_normal);
    if (inside)
        PerformClick();
}

// Makes the same choice as Draw, but gives k_none when that picture is absent, which is when Draw
// paints no picture.
RolloverImageButton::Shown RolloverImageButton::ShownPicture() const
{
    const Shown which = IsPressed() ? m_alternate : m_image;
    return PictureOf(which) ? which : Shown::k_none;
}

const PictureRef& RolloverImageButton::PictureOf(Shown which) const
{
    static const PictureRef k_noPicture;
    switch (which) {
    case Shown::k_normal:
        return m_normalImage;
    case Shown::k_rollover:
        return m_rolloverImage;
    case Shown::k_clicked:
        return m_clickedImage;
    case Shown::k_disabled:
        return m_disabledImage;
    case Shown::k_none:
        break;
    }
    return k_noPicture;
}

void RolloverImageButton::SetImage(Shown which)
{
    m_image = which;
    Redraw();
}

void RolloverImageButton::Redraw() { gtk_widget_queue_draw(m_widget); }

void RolloverImageButton::Draw(cairo_t* cr, int32_t width, int32_t height)
{
    ++m_drawCount;
    const PictureRef& picture = PictureOf(IsPressed() ? m_alternate : m_image);
    if (picture) {
        // The picture at its own size, centred in the button.
        const double x = (width - picture.Width()) / 2;
        const double y = (height - picture.Height()) / 2;
        gdk_cairo_set_source_pixbuf(cr, picture.Get(), x, y);
        cairo_paint(cr);
    }
    if (!m_title.empty()) {
        // Pango needs valid UTF-8; the layout keeps its own copy, so the string can be freed at
        // once.
        gchar* shown = g_utf8_make_valid(m_title.c_str(), static_cast<gssize>(m_title.size()));
        PangoLayout* layout = gtk_widget_create_pango_layout(m_widget, shown);
        g_free(shown);
        int32_t textWidth = 0;
        int32_t textHeight = 0;
        pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
        if (m_enabled)
            cairo_set_source_rgb(cr, 0, 0, 0);
        else
            cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        // Whole-number division keeps the title on full pixels: a text 40 wide in a button of 101
        // starts at 61 / 2 = 30.
        cairo_move_to(cr, (width - textWidth) / 2, (height - textHeight) / 2);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
}

gboolean RolloverImageButton::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self)
{
    static_cast<RolloverImageButton*>(self)->Draw(cr, gtk_widget_get_allocated_width(widget),
                                                  gtk_widget_get_allocated_height(widget));
    return FALSE;
}

gboolean RolloverImageButton::OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self)
{
    auto* button = static_cast<RolloverImageButton*>(self);
    if (event->type == GDK_ENTER_NOTIFY)
        button->MouseEntered();
    else
        button->MouseExited();
    return FALSE;
}

// A double click also sends GDK_2BUTTON_PRESS, which is passed over so that one physical press
// counts once. TRUE keeps the press from parent widgets, such as an undecorated CustomWindow that
// would start a move.
gboolean RolloverImageButton::OnPress(GtkWidget*, GdkEventButton* event, gpointer self)
{
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS)
        return FALSE;
    static_cast<RolloverImageButton*>(self)->MouseDown();
    return TRUE;
}

gboolean RolloverImageButton::OnRelease(GtkWidget* widget, GdkEventButton* event, gpointer self)
{
    if (event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    // GTK's implicit grab delivers the release here even when the pointer has left, so the
    // position has to be tested. The far edges are outside: at width 80, x = 79.5 is in and x = 80
    // is out.
    const bool inside = event->x >= 0 && event->y >= 0 && event->x < gtk_widget_get_allocated_width(widget) &&
                        event->y < gtk_widget_get_allocated_height(widget);
    // The click's action may delete the button: nothing after this call.
    static_cast<RolloverImageButton*>(self)->MouseUp(inside);
    return TRUE;
}
