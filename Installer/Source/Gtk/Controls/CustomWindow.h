// The installer's own top-level window class for windows that must take
// keyboard focus (also when undecorated): it accepts focus, takes it when
// shown, and can be dragged by a press anywhere on its background when it
// has no title bar of its own.
//
// The object owns its window: deleting it destroys the window.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

class CustomWindow {
public:
    // A top-level window; undecorated when `decorated` is false.
    explicit CustomWindow(bool decorated = true);
    ~CustomWindow();
    CustomWindow(const CustomWindow&) = delete;
    CustomWindow& operator=(const CustomWindow&) = delete;

    GtkWindow* Window() const { return GTK_WINDOW(m_window); }
    GtkWidget* Widget() const { return m_window; }
    static CustomWindow* FromWidget(GtkWidget* widget);

    // Always true: the window can become the key window.
    bool CanBecomeKeyWindow() const { return true; }
    // Shows the window and gives it the keyboard focus.
    void Present();
    // Whether the window has the keyboard focus now.
    bool HasFocus() const;

    // Where the last drag by the background started (root coordinates), and
    // whether a press on the background started one.
    int32_t InitialX() const { return m_initialX; }
    int32_t InitialY() const { return m_initialY; }
    bool CaptionHit() const { return m_captionHit; }

private:
    static gboolean OnPress(GtkWidget* widget, GdkEventButton* event, gpointer self);

    GtkWidget* m_window = nullptr;
    int32_t m_initialX = 0;
    int32_t m_initialY = 0;
    bool m_captionHit = false;
};
