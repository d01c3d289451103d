#pragma once
// The text of the HTML documents the console shows (the licence and the
// notes), for a terminal.

#include <string>

// The document's text as libxml2's HTML parser reads it (every named entity
// and character reference decoded, the document's own character set turned
// into UTF-8; comments, the head, scripts and styles left out). Block
// elements (paragraphs, headings, list items, table rows and the like) and
// <br> start new lines; line breaks within the text are kept; every line is
// trimmed, runs of blank lines are cut to one, and a no-break space is a
// space. "" for a document without text.
std::string ConsoleHtmlToText(const std::string& html);
