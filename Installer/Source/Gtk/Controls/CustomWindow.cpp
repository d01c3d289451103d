/*
 * Wraps a GTK top-level window so that an undecorated one can still take the focus and be moved.
 * The constructor stores the object's address on the window, which lets FromWidget get back from
 * widget to object, and hooks OnPress to button presses. A primary press on a bare window is
 * recorded and handed to the window manager as a move.
 */
#include "Installer/Source/Gtk/Controls/CustomWindow.h"

namespace {

constexpr const char* k_selfKey = "tarvolin-custom-window";

} // namespace

CustomWindow::CustomWindow(bool decorated)
{
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(m_window);
    gtk_window_set_decorated(GTK_WINDOW(m_window), decorated);
    gtk_window_set_accept_focus(GTK_WINDOW(m_window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(m_window), TRUE);
    gtk_widget_add_events(m_window, GDK_BUTTON_PRESS_MASK);
    g_object_set_data(G_OBJECT(m_window), k_selfKey, this);
    g_signal_connect(m_window, "button-press-event", G_CALLBACK(OnPress), this);
}

CustomWindow::~CustomWindow()
{
    // Handler and back pointer go first, so nothing during the destruction can reach this object;
    // the final unref drops the reference the constructor took.
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_object_set_data(G_OBJECT(m_window), k_selfKey, nullptr);
    gtk_widget_destroy(m_window);
    g_object_unref(m_window);
}

CustomWindow* CustomWindow::FromWidget(GtkWidget* widget)
{
    return widget != nullptr ? static_cast<CustomWindow*>(g_object_get_data(G_OBJECT(widget), k_selfKey)) : nullptr;
}

void CustomWindow::Present()
{
    gtk_widget_show(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

// Present only asks for the focus; this can stay false until the window manager has granted it.
bool CustomWindow::HasFocus() const { return gtk_window_has_toplevel_focus(GTK_WINDOW(m_window)) != FALSE; }

gboolean CustomWindow::OnPress(GtkWidget* widget, GdkEventButton* event, gpointer self)
{
    auto* window = static_cast<CustomWindow*>(self);
    // Only a press on the window's own background (not one a child took)
    // reaches here; without a title bar it moves the window.
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS ||
        gtk_window_get_decorated(GTK_WINDOW(widget)))
        return FALSE;
    window->m_captionHit = true;
    window->m_initialX = static_cast<int32_t>(event->x_root);
    window->m_initialY = static_cast<int32_t>(event->y_root);
    gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(event->button), window->m_initialX,
                               window->m_initialY, event->time);
    return TRUE;
}
