// The skinned picture button: borderless, drawn from four pictures (normal,
// rollover, clicked, disabled), with an optional title drawn centred over
// the picture. The pointer entering shows the rollover picture, leaving
// shows the normal one, a press shows the clicked one while the pointer is
// held inside, and a release inside sends the action; the picture is the
// normal one after a click. Rollover changes show only while the button is
// active. The button keeps an enabled state of its own: disabled it shows
// its disabled picture whatever the pointer does and ignores clicks (the
// widget itself stays sensitive, so that its pictures stay as they are).
//
// Picture names for a base name, looked up in the skin:
//   SetImagesWithFilename        "<base>_normal.png", "_over.png", "_down.png", "_disabled.png"
//   SetImagesWithBMPFilename     "<base>_off.bmp",    "_over.bmp", "_down.bmp", "_off.bmp"
//   SetImagesWithFilenameAndExt  "<base>_off.<ext>",  "_over.<ext>", "_down.<ext>", "_disabled.<ext>"
//
// The object owns its widget: place Widget() in a container; deleting the
// object destroys the widget. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Installer/Source/Gtk/Controls/SkinPicture.h"

// Four pictures that several buttons can share (SetImages).
struct ButtonImageGroup {
    bool loaded = false; // all four were found
    PictureRef normal;
    PictureRef rollover;
    PictureRef clicked;
    PictureRef disabled;
};
// The group of a base name by the first naming scheme ("<base>_normal.png"...).
ButtonImageGroup LoadButtonImageGroup(const std::string& base);

class RolloverImageButton {
public:
    enum class Shown : uint32_t { k_none = 0, k_normal, k_rollover, k_clicked, k_disabled };

    // A button without pictures, active, with that enabled state.
    explicit RolloverImageButton(bool enabled = true);
    ~RolloverImageButton();
    RolloverImageButton(const RolloverImageButton&) = delete;
    RolloverImageButton& operator=(const RolloverImageButton&) = delete;

    GtkWidget* Widget() const { return m_widget; }
    // The button whose widget this is; null for another widget.
    static RolloverImageButton* FromWidget(GtkWidget* widget);

    // Replaces the four pictures, shows the one of the enabled state, takes
    // the normal picture's size and forgets whether the pointer is inside.
    void SetNormalImage(PictureRef normal, PictureRef rollover, PictureRef clicked, PictureRef disabled);
    // Enabled: picture normal, alternate (pressed) picture clicked;
    // disabled: both the disabled picture.
    void SetEnabledImage(bool enabled);
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return m_enabled; }
    void SetActive(bool active) { m_active = active; }
    bool IsActive() const { return m_active; }
    // Kept for the callers that set it; the pictures are counted references
    // either way.
    void SetAutoRelease(bool autoRelease) { m_autoRelease = autoRelease; }
    bool AutoRelease() const { return m_autoRelease; }
    // The size request becomes the normal picture's size; the position in
    // the container stays.
    void FitToContent();
    // Whether the pointer counts as inside from now on.
    void ResetTrackingInside(bool inside);

    // The picture sets by name (the table above); false when one of the
    // pictures is missing (the others are set all the same).
    bool SetImagesWithFilename(const std::string& base);
    bool SetImagesWithBMPFilename(const std::string& base);
    bool SetImagesWithFilenameAndExt(const std::string& base, const std::string& ext);
    void SetImages(const ButtonImageGroup& group);

    // The title drawn over the picture ("" for none).
    void SetTitle(const std::string& title);
    const std::string& Title() const { return m_title; }

    // What a click sends.
    void SetAction(std::function<void()> action) { m_action = std::move(action); }
    // A click from the program (a key, a test): sends the action when the
    // button is enabled; false when it is not.
    bool PerformClick();

    // The pointer's events (the widget's handlers call these).
    void MouseEntered();
    void MouseExited();
    void MouseDown();
    void MouseUp(bool inside);

    // Which of the four pictures is drawn now.
    Shown ShownPicture() const;
    // The picture shown while not pressed, and the one shown while pressed.
    const PictureRef& Image() const { return PictureOf(m_image); }
    const PictureRef& AlternateImage() const { return PictureOf(m_alternate); }
    const PictureRef& NormalImage() const { return m_normalImage; }
    const PictureRef& RolloverImage() const { return m_rolloverImage; }
    const PictureRef& ClickedImage() const { return m_clickedImage; }
    const PictureRef& DisabledImage() const { return m_disabledImage; }
    bool IsPressed() const { return m_pressed && m_inside; }
    // Times the widget was drawn (tests wait on it).
    uint64_t DrawCount() const { return m_drawCount; }

    void Draw(cairo_t* cr, int32_t width, int32_t height);

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean OnCrossing(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
    static gboolean OnPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean OnRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
    const PictureRef& PictureOf(Shown which) const;
    void SetImage(Shown which);
    void Redraw();

    GtkWidget* m_widget = nullptr;
    PictureRef m_normalImage;
    PictureRef m_clickedImage;
    PictureRef m_rolloverImage;
    PictureRef m_disabledImage;
    bool m_enabled = true;
    bool m_active = true;
    bool m_autoRelease = false;
    bool m_inside = false;  // the pointer is over the button
    bool m_pressed = false; // the first button went down inside and is held
    Shown m_image = Shown::k_none;     // shown when not pressed
    Shown m_alternate = Shown::k_none; // shown while pressed inside
    std::string m_title;
    std::function<void()> m_action;
    uint64_t m_drawCount = 0;
};
