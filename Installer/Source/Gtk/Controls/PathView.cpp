#include "Installer/Source/Gtk/Controls/PathView.h"

#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "Installer/Source/Engine/InstallerPlatform.h"

namespace {

constexpr const char* k_selfKey = "tarvolin-path-view";
constexpr size_t k_maxFullPath = 1023;
constexpr const char* k_missingIcon = "folder-open";
constexpr const char* k_folderIcon = "folder";
constexpr const char* k_volumeIcon = "drive-harddisk";

// The icon theme's picture of that name at 20 points; none when the theme
// has none.
PictureRef ThemeIcon(const std::string& name)
{
    if (name.empty())
        return {};
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr)
        return {};
    GError* error = nullptr;
    GdkPixbuf* icon = gtk_icon_theme_load_icon(theme, name.c_str(), PathView::k_iconSize,
                                               GTK_ICON_LOOKUP_FORCE_SIZE, &error);
    g_clear_error(&error);
    return PictureRef::Adopt(icon);
}

// The first name of a themed icon that the theme has, passing over the
// content-type names ("inode-directory": a plain folder is "folder", the
// home folder "user-home"); "" when the theme has none of them.
std::string ThemedIconName(GIcon* icon)
{
    if (icon == nullptr || !G_IS_THEMED_ICON(icon))
        return {};
    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (names == nullptr || theme == nullptr)
        return {};
    for (const gchar* const* name = names; *name != nullptr; ++name) {
        if (!g_str_has_prefix(*name, "inode-") && gtk_icon_theme_has_icon(theme, *name))
            return *name;
    }
    return {};
}

// The mount point of the file system that holds the folder (an absolute,
// resolved path): the system's mount table as GIO reads it, else the
// highest folder above it on the same device.
std::string VolumeRoot(const std::string& folder)
{
    GUnixMountEntry* mount = g_unix_mount_for(folder.c_str(), nullptr);
    if (mount != nullptr) {
        std::string root = g_unix_mount_get_mount_path(mount);
        g_unix_mount_free(mount);
        if (!root.empty() && root[0] == '/')
            return root;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return "/";
    const dev_t device = info.st_dev;
    std::string root = folder;
    while (root != "/") {
        const size_t slash = root.rfind('/');
        const std::string parent = slash == 0 || slash == std::string::npos ? "/" : root.substr(0, slash);
        struct stat parentInfo {};
        if (::stat(parent.c_str(), &parentInfo) != 0 || parentInfo.st_dev != device)
            break;
        root = parent;
    }
    return root;
}

// The row of an existing folder: its display name and icon from GIO; false
// when its information cannot be read.
bool FolderItem(const std::string& folder, bool volume, PathItem* item)
{
    GFile* file = g_file_new_for_path(folder.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_ICON,
                                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    g_object_unref(file);
    if (info == nullptr)
        return false;
    item->name = g_file_info_get_display_name(info);
    item->iconName = ThemedIconName(g_file_info_get_icon(info));
    g_object_unref(info);
    if (volume) {
        // The volume's name as GIO names the mount ("Filesystem root" for
        // "/"), and the disk's icon.
        GUnixMountEntry* mount = g_unix_mount_at(folder.c_str(), nullptr);
        if (mount != nullptr) {
            gchar* name = g_unix_mount_guess_name(mount);
            if (name != nullptr && name[0] != '\0')
                item->name = name;
            g_free(name);
            g_unix_mount_free(mount);
        }
        item->iconName = k_volumeIcon;
    } else if (item->iconName.empty()) {
        item->iconName = k_folderIcon;
    }
    item->icon = ThemeIcon(item->iconName);
    return true;
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

PathView::RowPlace PathView::RowAt(int32_t k)
{
    return {k_iconLeft + k_rowIndent * k, k_iconTop + k_rowHeight * k, k_textLeft + k_rowIndent * k,
            k_textBottom + k_rowHeight * k};
}

PathView::PathView()
{
    m_widget = gtk_drawing_area_new();
    g_object_ref_sink(m_widget);
    g_object_set_data(G_OBJECT(m_widget), k_selfKey, this);
    g_signal_connect(m_widget, "draw", G_CALLBACK(OnDraw), this);
}

PathView::~PathView()
{
    if (m_window != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
    g_signal_handlers_disconnect_by_data(m_widget, this);
    g_object_set_data(G_OBJECT(m_widget), k_selfKey, nullptr);
    gtk_widget_destroy(m_widget);
    g_object_unref(m_widget);
}

PathView* PathView::FromWidget(GtkWidget* widget)
{
    return widget != nullptr ? static_cast<PathView*>(g_object_get_data(G_OBJECT(widget), k_selfKey)) : nullptr;
}

void PathView::AttachToWindow(GtkWindow* window)
{
    if (m_window != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
    m_window = window;
    if (m_window == nullptr)
        return;
    g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
    int32_t width = 0;
    int32_t height = 0;
    gtk_window_get_size(m_window, &width, &height);
    m_baseHeight = height;
}

void PathView::SetPath(const std::string& path, const std::string& newFolder)
{
    m_path = path;
    m_items.clear();

    std::string full = path + (newFolder.empty() ? "" : "/") + newFolder;
    if (full.size() > k_maxFullPath)
        full.resize(k_maxFullPath);

    // The folders that do not exist yet, deepest first.
    InstallerFileReference reference;
    bool reached = false;
    while (!full.empty()) {
        if (InstallerPathToFileReference(full.c_str(), &reference)) {
            reached = true;
            break;
        }
        const size_t slash = full.rfind('/');
        // No folder above (a relative path, or no root): no existing folder.
        if (slash == std::string::npos || full == "/")
            break;
        // A doubled or trailing slash gives no row of its own.
        if (slash + 1 < full.size()) {
            PathItem item;
            // The name as text to show (a name that is not UTF-8 keeps its
            // readable part).
            gchar* shown = g_filename_display_name(full.substr(slash + 1).c_str());
            item.name = shown;
            g_free(shown);
            item.iconName = k_missingIcon;
            item.missing = true;
            item.icon = ThemeIcon(item.iconName);
            m_items.push_back(std::move(item));
        }
        full = slash == 0 ? "/" : full.substr(0, slash);
    }

    // The existing folders up to the volume's root.
    if (reached) {
        const std::string root = VolumeRoot(reference.path);
        std::string folder = reference.path;
        // Each step goes one folder up: the climb ends at the root at the latest.
        for (;;) {
            const bool volume = folder == root || folder == "/";
            PathItem item;
            if (!FolderItem(folder, volume, &item))
                break;
            m_items.push_back(std::move(item));
            if (volume)
                break;
            folder = Parent(folder);
        }
    }
    Resize();
}

int32_t PathView::WindowHeight() const
{
    const int32_t rows = std::max<int32_t>(static_cast<int32_t>(m_items.size()), 1);
    return m_baseHeight + k_rowHeight * (rows - 1);
}

int32_t PathView::ContentHeight() const
{
    const int32_t rows = std::max<int32_t>(static_cast<int32_t>(m_items.size()), 1);
    return k_iconTop + k_iconSize + 4 + k_rowHeight * (rows - 1);
}

PangoLayout* PathView::NameLayout() const
{
    PangoLayout* layout = gtk_widget_create_pango_layout(m_widget, nullptr);
    PangoFontDescription* font =
        pango_font_description_copy(pango_context_get_font_description(pango_layout_get_context(layout)));
    pango_font_description_set_absolute_size(font, k_fontSize * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    return layout;
}

int32_t PathView::ContentWidth() const
{
    PangoLayout* layout = NameLayout();
    int32_t width = k_iconLeft + k_iconSize;
    const int32_t count = static_cast<int32_t>(m_items.size());
    for (int32_t k = 0; k < count; ++k) {
        pango_layout_set_text(layout, m_items[static_cast<size_t>(count - 1 - k)].name.c_str(), -1);
        int32_t textWidth = 0;
        pango_layout_get_pixel_size(layout, &textWidth, nullptr);
        width = std::max(width, RowAt(k).textX + textWidth + k_iconLeft);
    }
    g_object_unref(layout);
    return width;
}

void PathView::Resize()
{
    // A width the caller gave stays; without one the view is as wide as its
    // widest row.
    int32_t requestedWidth = -1;
    gtk_widget_get_size_request(m_widget, &requestedWidth, nullptr);
    if (!m_widthChecked) {
        m_widthChecked = true;
        m_autoWidth = requestedWidth < 0;
    }
    gtk_widget_set_size_request(m_widget, m_autoWidth ? ContentWidth() : requestedWidth, ContentHeight());
    const int32_t height = WindowHeight();
    if (m_window != nullptr) {
        int32_t width = 0;
        int32_t oldHeight = 0;
        gtk_window_get_size(m_window, &width, &oldHeight);
        if (!m_visible) {
            gtk_window_set_default_size(m_window, width, height);
            gtk_window_resize(m_window, width, height);
        } else {
            // The top edge stays where it is: the window grows downwards.
            int32_t x = 0;
            int32_t y = 0;
            gtk_window_get_position(m_window, &x, &y);
            gtk_window_resize(m_window, width, height);
            gtk_window_move(m_window, x, y);
            gtk_widget_queue_draw(GTK_WIDGET(m_window));
        }
    }
    gtk_widget_queue_draw(m_widget);
    if (m_resized)
        m_resized(height);
}

void PathView::Draw(cairo_t* cr, int32_t, int32_t) const
{
    PangoLayout* layout = NameLayout();
    const int32_t count = static_cast<int32_t>(m_items.size());
    for (int32_t k = 0; k < count; ++k) {
        const PathItem& item = m_items[static_cast<size_t>(count - 1 - k)];
        const RowPlace place = RowAt(k);
        if (item.icon) {
            const double x = place.iconX + (k_iconSize - item.icon.Width()) / 2.0;
            const double y = place.iconY + (k_iconSize - item.icon.Height()) / 2.0;
            gdk_cairo_set_source_pixbuf(cr, item.icon.Get(), x, y);
            cairo_paint(cr);
        }
        pango_layout_set_text(layout, item.name.c_str(), -1);
        int32_t textWidth = 0;
        int32_t textHeight = 0;
        pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, place.textX, place.textBottom - textHeight);
        pango_cairo_show_layout(cr, layout);
    }
    g_object_unref(layout);
}

gboolean PathView::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self)
{
    static_cast<PathView*>(self)->Draw(cr, gtk_widget_get_allocated_width(widget),
                                       gtk_widget_get_allocated_height(widget));
    return FALSE;
}
