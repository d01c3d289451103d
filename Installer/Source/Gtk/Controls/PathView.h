// The path view of the install-path sheet: the chosen install location as a
// staircase of folder icons and names, one row per folder from the volume
// (the top row) down to the new folder (the bottom row), each row 20 points
// further right and 24 points lower than the one above. Folders that do not
// exist yet show the "folder-open" icon; existing ones their own icon and
// display name from GIO, the volume (the mount point of the folder's file
// system) the mount's name and icon ("drive-harddisk" when it has none).
//
// Each row past the first makes the window 24 points taller than its base
// height (its height when the view was attached); a window on screen keeps
// its top edge.
//
// The object owns its widget: place Widget() in the sheet; deleting the
// object destroys the widget. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Gtk/Controls/SkinPicture.h"

struct PathItem {
    std::string name;     // display name (UTF-8)
    std::string iconName; // the icon theme's name of its icon ("" for none)
    bool missing = false; // a folder that does not exist yet
    PictureRef icon;      // 20 x 20 at most; none when the theme has no picture
};

class PathView {
public:
    // Row geometry, in points from the view's top left corner; row k = 0 is
    // the volume.
    static constexpr int32_t k_rowHeight = 24;
    static constexpr int32_t k_rowIndent = 20;
    static constexpr int32_t k_iconSize = 20;
    static constexpr int32_t k_iconLeft = 12;
    static constexpr int32_t k_iconTop = 8;
    static constexpr int32_t k_textLeft = 40;
    static constexpr int32_t k_textBottom = 26; // the bottom of the name's line box
    static constexpr double k_fontSize = 11;
    struct RowPlace {
        int32_t iconX, iconY; // the icon's 20 x 20 square
        int32_t textX, textBottom;
    };
    static RowPlace RowAt(int32_t k);

    PathView();
    ~PathView();
    PathView(const PathView&) = delete;
    PathView& operator=(const PathView&) = delete;

    GtkWidget* Widget() const { return m_widget; }
    static PathView* FromWidget(GtkWidget* widget);

    // The window the rows resize, and its base height: the window's height
    // now (its default height, or its size request, before it is shown).
    void AttachToWindow(GtkWindow* window);
    void SetBaseHeight(int32_t height) { m_baseHeight = height; }
    int32_t BaseHeight() const { return m_baseHeight; }
    // Whether the window is on screen (decides how it is resized).
    void SetVisible(bool visible) { m_visible = visible; }
    bool IsVisible() const { return m_visible; }

    // Rebuilds the rows for the folder (absolute, slashes) with the new
    // folder's name appended ("" for none) and resizes the window.
    void SetPath(const std::string& path, const std::string& newFolder);
    const std::string& Path() const { return m_path; }
    // From the deepest folder (first) to the volume (last); at least the
    // volume's row after a SetPath.
    const std::vector<PathItem>& Items() const { return m_items; }
    // The window height for the rows now: base + 24 x (rows - 1).
    int32_t WindowHeight() const;
    // The view's height for its rows (its size request).
    int32_t ContentHeight() const;
    // The width of its widest row; the view's width request unless the
    // caller gave it a width before the first SetPath.
    int32_t ContentWidth() const;

    // Called after each resize with the window's new height.
    void SetResizedCallback(std::function<void(int32_t height)> callback) { m_resized = std::move(callback); }

    void Draw(cairo_t* cr, int32_t width, int32_t height) const;

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    void Resize();
    PangoLayout* NameLayout() const;

    GtkWidget* m_widget = nullptr;
    GtkWindow* m_window = nullptr; // weak: cleared when the window goes
    std::vector<PathItem> m_items;
    std::string m_path;
    int32_t m_baseHeight = 0;
    bool m_visible = false;
    bool m_widthChecked = false;
    bool m_autoWidth = false;
    std::function<void(int32_t)> m_resized;
};
