// Drawing a widget (a control or a whole window) into a PNG file, as it
// draws itself on screen, for checks of its pixels.
#pragma once

#include <gtk/gtk.h>

#include <string>

// Draws the realised widget at its allocated size into a new PNG file at
// path; false (and nothing written) when it has no size or the file cannot
// be written.
bool DrawWidgetToPng(GtkWidget* widget, const std::string& path);
