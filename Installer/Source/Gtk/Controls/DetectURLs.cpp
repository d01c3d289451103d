#include "Installer/Source/Gtk/Controls/DetectURLs.h"

#include <cstring>

namespace {

bool StartsWith(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && text.substr(0, start.size()) == start;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the text makes an address as the URL class reads one: only the
// characters an address may hold (letters, digits and "-._~:/?#[]@!$&'()*+,;=%"),
// every '%' followed by two hex digits, and at most one '#'.
bool IsValidURL(std::string_view url)
{
    if (url.empty())
        return false;
    static const char k_allowed[] = "-._~:/?#[]@!$&'()*+,;=%";
    size_t hashes = 0;
    for (size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (c == '\0' || std::strchr(k_allowed, c) == nullptr))
            return false;
        if (c == '%' && (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2])))
            return false;
        if (c == '#' && ++hashes > 1)
            return false;
    }
    return true;
}

// The address a word links to; "" when it is no link.
std::string LinkOfWord(std::string_view word)
{
    std::string url;
    if (word.find("://") != std::string_view::npos)
        url = word;
    else if (StartsWith(word, "www."))
        url = "http://" + std::string(word);
    else if (StartsWith(word, "ftp."))
        url = "ftp://" + std::string(word);
    else if (StartsWith(word, "mailto:"))
        url = word;
    return IsValidURL(url) ? url : std::string();
}

// The length of the white-space character at i (0 when it is none): ASCII
// white space, and the Unicode spaces and line breaks.
size_t SpaceAt(std::string_view text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    const size_t left = text.size() - i;
    const gunichar ch = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(left));
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2))
        return 0;
    if (!g_unichar_isspace(ch) && ch != 0x85 && ch != 0x2028 && ch != 0x2029)
        return 0;
    return static_cast<size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
}

// The text as valid UTF-8 (invalid bytes become U+FFFD), for the toolkit.
std::string ValidText(std::string_view text)
{
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid != nullptr ? valid : "";
    g_free(valid);
    return out;
}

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

std::vector<DetectedURL> DetectURLs(std::string_view text)
{
    std::vector<DetectedURL> links;
    size_t i = 0;
    while (i < text.size()) {
        const size_t space = SpaceAt(text, i);
        if (space != 0) {
            i += space;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && SpaceAt(text, i) == 0)
            ++i;
        std::string url = LinkOfWord(text.substr(start, i - start));
        if (!url.empty())
            links.push_back({start, i - start, std::move(url)});
    }
    return links;
}

void InsertTextWithURLs(GtkTextBuffer* buffer, GtkTextIter* iter, std::string_view text)
{
    size_t done = 0;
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
