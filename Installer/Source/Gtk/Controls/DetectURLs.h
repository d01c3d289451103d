// Links in message texts drawn blue and underlined (the rule is
// DetectURLs of Application/LinkDetection.h): words (runs between white
// space and line breaks) that hold "://" anywhere, or begin with "www.",
// "ftp." or "mailto:", become links over their exact range:
//   "...://..."  -> the word itself
//   "www.<rest>" -> "http://www.<rest>"
//   "ftp.<rest>" -> "ftp://ftp.<rest>"
//   "mailto:..." -> the word itself
// A word that does not make a valid address stays plain text.
#pragma once

#include <gtk/gtk.h>

#include "Installer/Source/Application/LinkDetection.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The link colour and underline of the links.
inline constexpr const char* k_linkColour = "#0000FF";

// Inserts the text at the iterator (which ends after it) with its links
// tagged: each link gets a tag of its own, blue and single-underlined, with
// its address in the tag's data "url" (LinkAt reads it).
void InsertTextWithURLs(GtkTextBuffer* buffer, GtkTextIter* iter, std::string_view text);
// The address of the link at an iterator; "" when there is none.
std::string LinkAt(const GtkTextIter* iter);
// A click (press and release of the first button without a selection) on a
// link of the text view calls `open` with its address. The callback lives
// with the view.
void ConnectLinkClicks(GtkTextView* view, std::function<void(const std::string& url)> open);

// The text as Pango markup for a label: links as <a href="..."> with a blue
// single-underlined span (the label's "activate-link" gets the address);
// everything else escaped.
std::string URLMarkup(std::string_view text);
