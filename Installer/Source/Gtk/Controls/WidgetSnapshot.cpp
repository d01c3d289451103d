/*
 * Has GTK draw a realised widget into an in-memory cairo image of its allocated size and saves
 * that as a PNG, so no screen capture is needed.
 */
#include "Installer/Source/Gtk/Controls/WidgetSnapshot.h"

bool DrawWidgetToPng(GtkWidget* widget, const std::string& path)
{
    if (widget == nullptr || !gtk_widget_get_realized(widget))
        return false;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width <= 0 || height <= 0)
        return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // A surface that could not be made carries an error status, and the write is then not tried.
    const bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                         cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}
