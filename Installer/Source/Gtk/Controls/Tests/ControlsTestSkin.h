// The test skin of the control tests: pictures of flat colours made by
// ImageMagick in a folder that the skin archive opens as a folder-backed
// archive (no "DezoVuradaz.kvr" in the resources folder). The bar pictures
// sit at the top level, the buttons' under "enUS/".
#pragma once

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Installer/Source/Gtk/Controls/SkinPicture.h"
#include "Installer/Source/Gtk/Controls/Tests/GtkTestDisplay.h"
#include "Shared/SkinHandling/SkinArchive.h"

namespace GtkTest {

// The colours of the test skin (upper-case hex, as PixelAt answers).
inline constexpr const char* k_barFull = "00C000";
inline constexpr const char* k_barEmpty = "C00000";
inline constexpr const char* k_normal = "0000C0";
inline constexpr const char* k_over = "C0C000";
inline constexpr const char* k_down = "C000C0";
inline constexpr const char* k_disabled = "808080";
inline constexpr int k_barWidth = 200;
inline constexpr int k_barHeight = 20;
inline constexpr int k_buttonWidth = 80;
inline constexpr int k_buttonHeight = 24;

class TestSkin {
public:
    // Makes the pictures and opens the skin; false when ImageMagick is
    // missing or a picture could not be made.
    bool Open()
    {
        if (ConvertCommand().empty())
            return false;
        const std::string bundle = m_folder.Path("Installer.app");
        const std::string resources = m_folder.Path("Resources");
        std::filesystem::create_directories(bundle + "/enUS");
        std::filesystem::create_directories(resources);
        struct Picture {
            const char* name;
            int width, height;
            const char* colour;
            const char* format;
        };
        const Picture pictures[] = {
            {"progressbar.png", k_barWidth, k_barHeight, k_barFull, "PNG24"},
            {"progressbar_empty.png", k_barWidth, k_barHeight, k_barEmpty, "PNG24"},
            // "<base>_normal.png" ...
            {"enUS/btn_ok_normal.png", k_buttonWidth, k_buttonHeight, k_normal, "PNG24"},
            {"enUS/btn_ok_over.png", k_buttonWidth, k_buttonHeight, k_over, "PNG24"},
            {"enUS/btn_ok_down.png", k_buttonWidth, k_buttonHeight, k_down, "PNG24"},
            {"enUS/btn_ok_disabled.png", k_buttonWidth, k_buttonHeight, k_disabled, "PNG24"},
            // "<base>_off.<ext>" ... (a paletted PNG, another size)
            {"enUS/btn_ext_off.png", 60, 20, k_normal, "PNG8"},
            {"enUS/btn_ext_over.png", 60, 20, k_over, "PNG8"},
            {"enUS/btn_ext_down.png", 60, 20, k_down, "PNG8"},
            {"enUS/btn_ext_disabled.png", 60, 20, k_disabled, "PNG8"},
            // "<base>_off.bmp" ..., no disabled picture of its own
            {"btn_bmp_off.bmp", 50, 16, k_normal, "BMP3"},
            {"btn_bmp_over.bmp", 50, 16, k_over, "BMP3"},
            {"btn_bmp_down.bmp", 50, 16, k_down, "BMP3"},
        };
        for (const Picture& picture : pictures) {
            if (!MakeFlatPicture(bundle + "/" + picture.name, picture.width, picture.height,
                                 std::string("#") + picture.colour, picture.format))
                return false;
        }
        GetSkinArchive().Close();
        GetSkinArchive().SetName("DezoVuradaz.kvr");
        SetSkinLocale("enUS");
        return GetSkinArchive().Open(resources.c_str(), bundle.c_str());
    }
    ~TestSkin()
    {
        GetSkinArchive().Close();
        GetSkinArchive().SetName(nullptr);
        SetSkinLocale(nullptr);
    }
    std::string Path(const std::string& name) const { return m_folder.Path(name); }
    std::string Bundle(const std::string& name) const { return m_folder.Path("Installer.app/" + name); }

private:
    Tarvolin::Test::TempFolder m_folder{"tarvolin-gtkskin-"};
};

// "RRGGBB" of a picture's pixel, read from its pixel data.
inline std::string PictureColour(const PictureRef& picture, int x = 0, int y = 0)
{
    if (!picture || x >= picture.Width() || y >= picture.Height())
        return {};
    GdkPixbuf* pixbuf = picture.Get();
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", p[0], p[1], p[2]);
    return text;
}

// A top-level window at (0, 0) holding one widget at (x, y) in a GtkFixed.
class TestWindow {
public:
    explicit TestWindow(GtkWidget* child = nullptr, int x = 0, int y = 0)
    {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(m_window);
        m_fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(m_window), m_fixed);
        if (child != nullptr)
            Put(child, x, y);
        gtk_window_move(GTK_WINDOW(m_window), 0, 0);
    }
    ~TestWindow()
    {
        gtk_widget_destroy(m_window);
        g_object_unref(m_window);
    }
    void Put(GtkWidget* child, int x, int y) { gtk_fixed_put(GTK_FIXED(m_fixed), child, x, y); }
    // Shows the window and waits until it is on screen and drawn.
    bool Show()
    {
        gulong handler = g_signal_connect(m_window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer drawn) {
                                              *static_cast<bool*>(drawn) = true;
                                              return FALSE;
                                          }),
                                          &m_drawn);
        gtk_widget_show_all(m_window);
        const bool shown = WaitFor([this] { return m_drawn && gtk_widget_get_mapped(m_window); });
        g_signal_handler_disconnect(m_window, handler);
        Settle();
        return shown;
    }
    GtkWidget* Widget() const { return m_window; }
    GtkWindow* Window() const { return GTK_WINDOW(m_window); }
    unsigned long Xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(m_window)); }

private:
    GtkWidget* m_window = nullptr;
    GtkWidget* m_fixed = nullptr;
    bool m_drawn = false;
};

// What the X server shows of a window, captured by ImageMagick's import
// into a PNG file; false when it cannot be captured.
inline bool CaptureWindow(unsigned long xid, const std::string& path)
{
    if (!Tarvolin::Test::HaveProgram("import"))
        return false;
    return Tarvolin::Test::RunProgram({"import", "-window", std::to_string(xid), path}).exitCode == 0;
}

// Counts the draws of a widget (tests wait for the next one).
class DrawCounter {
public:
    explicit DrawCounter(GtkWidget* widget) : m_widget(widget)
    {
        m_handler = g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) {
                                               ++*static_cast<int*>(count);
                                               return FALSE;
                                           }),
                                           &m_count);
    }
    ~DrawCounter() { g_signal_handler_disconnect(m_widget, m_handler); }
    int Count() const { return m_count; }
    // Waits for a draw after the count `since`, then for the X server.
    bool WaitForDrawAfter(int since)
    {
        const bool drawn = WaitFor([&] { return m_count > since; });
        Settle();
        return drawn;
    }

private:
    GtkWidget* m_widget;
    gulong m_handler = 0;
    int m_count = 0;
};

} // namespace GtkTest
