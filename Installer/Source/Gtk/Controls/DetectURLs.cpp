/*
 * Turns the links DetectURLs finds in a message into clickable text, either as tags in a text
 * buffer or as Pango markup for a label. Both ways walk the found links with a byte position
 * `done`, emitting the plain gap, then the link, and at the end the tail. In a buffer the address
 * travels as tag data: InsertTextWithURLs stores it, LinkAt reads it back, and the release handler
 * passes it to the callback that ConnectLinkClicks hung on the view.
 */
#include "Installer/Source/Gtk/Controls/DetectURLs.h"

#include <cstring>

namespace {

// The text as valid UTF-8 (invalid bytes become U+FFFD), for the toolkit.
std::string ValidText(std::string_view text)
{
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid != nullptr ? valid : "";
    g_free(valid);
    return out;
}

// Makes the text valid first, since g_markup_escape_text expects UTF-8. Quotes are escaped too, so
// the result fits inside a quoted attribute as well as between tags.
std::string Escaped(std::string_view text)
{
    const std::string valid = ValidText(text);
    gchar* escaped = g_markup_escape_text(valid.c_str(), static_cast<gssize>(valid.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

constexpr const char* k_urlKey = "url";
constexpr const char* k_clickKey = "tarvolin-link-clicks";

// Every path returns FALSE, so the text view still handles the release itself and can end its own
// selection drag.
gboolean OnLinkRelease(GtkWidget* widget, GdkEventButton* event, gpointer data)
{
    if (event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    GtkTextView* view = GTK_TEXT_VIEW(widget);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    // Selecting text over a link opens nothing.
    if (gtk_text_buffer_get_has_selection(buffer))
        return FALSE;
    gint x = 0;
    gint y = 0;
    // Buffer coordinates count in the scroll offset; without the conversion a click in a scrolled
    // view would find the wrong text.
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_WIDGET, static_cast<gint>(event->x),
                                          static_cast<gint>(event->y), &x, &y);
    GtkTextIter iter;
    if (!gtk_text_view_get_iter_at_location(view, &iter, x, y))
        return FALSE;
    const std::string url = LinkAt(&iter);
    if (url.empty())
        return FALSE;
    // A copy: the callback may replace the view's callbacks.
    std::function<void(const std::string&)> open = *static_cast<std::function<void(const std::string&)>*>(data);
    if (open)
        open(url);
    return FALSE;
}

} // namespace

void InsertTextWithURLs(GtkTextBuffer* buffer, GtkTextIter* iter, std::string_view text)
{
    size_t done = 0;
    // Offsets count bytes of the original text, so pieces are cut first and made valid afterwards:
    // a replaced byte grows to three and would shift later offsets. With 17 bytes and one link at
    // 4 of length 9, bytes 0 to 3 go in plain, 4 to 12 tagged, and the rest from 13.
    for (const DetectedURL& link : DetectURLs(text)) {
        if (link.offset > done) {
            const std::string plain = ValidText(text.substr(done, link.offset - done));
            gtk_text_buffer_insert(buffer, iter, plain.c_str(), static_cast<gint>(plain.size()));
        }
        GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, nullptr, "foreground", k_linkColour, "underline",
                                                     PANGO_UNDERLINE_SINGLE, nullptr);
        g_object_set_data_full(G_OBJECT(tag), k_urlKey, g_strdup(link.url.c_str()), g_free);
        const std::string word = ValidText(text.substr(link.offset, link.length));
        gtk_text_buffer_insert_with_tags(buffer, iter, word.c_str(), static_cast<gint>(word.size()), tag, nullptr);
        done = link.offset + link.length;
    }
    if (done < text.size()) {
        const std::string plain = ValidText(text.substr(done));
        gtk_text_buffer_insert(buffer, iter, plain.c_str(), static_cast<gint>(plain.size()));
    }
}

std::string LinkAt(const GtkTextIter* iter)
{
    std::string url;
    // The list is the caller's to free, the tags in it are not.
    GSList* tags = gtk_text_iter_get_tags(iter);
    for (GSList* entry = tags; entry != nullptr; entry = entry->next) {
        const auto* value = static_cast<const char*>(g_object_get_data(G_OBJECT(entry->data), k_urlKey));
        if (value != nullptr) {
            url = value;
            break;
        }
    }
    g_slist_free(tags);
    return url;
}

void ConnectLinkClicks(GtkTextView* view, std::function<void(const std::string& url)> open)
{
    auto* held = new std::function<void(const std::string&)>(std::move(open));
    // One callback per view: a second call replaces the first.
    if (g_object_get_data(G_OBJECT(view), k_clickKey) != nullptr)
        g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(OnLinkRelease), nullptr);
    // Setting the key frees the callback held before, so the old handler, which points at it, has
    // to be disconnected first.
    g_object_set_data_full(G_OBJECT(view), k_clickKey, held, [](gpointer data) {
        delete static_cast<std::function<void(const std::string&)>*>(data);
    });
    g_signal_connect(view, "button-release-event", G_CALLBACK(OnLinkRelease), held);
}

std::string URLMarkup(std::string_view text)
{
    std::string markup;
    size_t done = 0;
    for (const DetectedURL& link : DetectURLs(text)) {
        markup += Escaped(text.substr(done, link.offset - done));
        markup += "<a href=\"" + Escaped(link.url) + "\"><span foreground=\"" + k_linkColour +
                  "\" underline=\"single\">" + Escaped(text.substr(link.offset, link.length)) + "</span></a>";
        done = link.offset + link.length;
    }
    markup += Escaped(text.substr(done));
    return markup;
}
