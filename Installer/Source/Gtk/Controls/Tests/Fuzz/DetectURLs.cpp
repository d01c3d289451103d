// Link detection and the label markup over arbitrary message bytes: every
// link lies inside the text over a whole word, and the markup is well-formed
// for GLib's markup parser.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Gtk/Controls/DetectURLs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t after = 0;
    for (const DetectedURL& link : DetectURLs(text)) {
        if (link.offset < after || link.length == 0 || link.offset + link.length > text.size() || link.url.empty())
            std::abort();
        after = link.offset + link.length;
    }
    const std::string markup = "<markup>" + URLMarkup(text) + "</markup>";
    GMarkupParser parser = {};
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, static_cast<GMarkupParseFlags>(0), nullptr, nullptr);
    GError* error = nullptr;
    const bool parsed = g_markup_parse_context_parse(context, markup.data(), static_cast<gssize>(markup.size()), &error) &&
                        g_markup_parse_context_end_parse(context, &error);
    g_markup_parse_context_free(context);
    if (!parsed)
        std::abort();
    return 0;
}
