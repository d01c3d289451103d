// The console's text of the licence and notes pages, read as HTML.
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Console/ConsoleText.h"

namespace {

// Expected text is UTF-8 whatever the page declares: byte E9 in an iso-8859-1 page must come out
// as C3 A9. Text that isn't empty ends in exactly one newline, while a page with no text gives an
// empty string.
TEST(ConsoleHtmlText, MarkupIsReadAsABrowserReadsIt)
{
    // A hex escape takes in every hex digit after it, so split the literal if a letter from a to f
    // or a digit must follow one.
    const struct {
        const char* label;
        std::string html;
        std::string text;
    } rows[] = {
        {"named entities and character references", "<p>Caf&eacute; &#233;l&#xE8;ve &copy; &hellip;</p>",
         "Caf\xC3\xA9 \xC3\xA9l\xC3\xA8ve \xC2\xA9 \xE2\x80\xA6\n"},
        {"a no-break space is a space", "<p>a&nbsp;b</p>", "a b\n"},
        {"a comment holding '>' shows nothing", "<p>a<!-- not > shown --></p><p>b</p>", "a\n\nb\n"},
        {"an attribute value holding '>'", "<p><a href=\"x\" title=\"1 > 0\">link</a></p>", "link\n"},
        {"the head, scripts and styles are not text",
         "<html><head><title>Title</title><style>p { color: red }</style></head><body>"
         "<script>if (a < b) run();</script><p>Body</p></body></html>",
         "Body\n"},
        {"a page's own character set", "<meta charset=\"iso-8859-1\"><p>caf\xE9</p>", "caf\xC3\xA9\n"},
        {"lists and tables", "<ul><li>one<li>two</ul><table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
         "one\ntwo\n\na b\nc\n"},
        {"line breaks of the text are kept, its lines trimmed", "<p>first line\n   second line  \n\n\n\nthird</p>",
         "first line\nsecond line\n\nthird\n"},
        {"no text at all", "<html><head><title>x</title></head><body> <!-- --> </body></html>", ""},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the label tells which row
    // failed, since they share one source line.
    for (const auto& row : rows)
        EXPECT_EQ(ConsoleHtmlToText(row.html), row.text) << row.label;
}

} // namespace
