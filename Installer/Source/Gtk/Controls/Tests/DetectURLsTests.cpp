// Link detection: a table of message texts and the links found in them, the
// links in a text buffer (tags blue and underlined over their exact range,
// the address behind each), a click on a link in a text view with the real
// pointer (xdotool), and the label markup (checked by Pango's parser).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Installer/Source/Gtk/Controls/DetectURLs.h"
#include "Installer/Source/Gtk/Controls/Tests/ControlsTestSkin.h"

namespace {

using namespace GtkTest;

// Runs each text through DetectURLs and compares the whole result, so a missing, extra or
// reordered link fails as much as a wrong range. It needs no display, unlike the LinkTextTest
// cases below.
TEST(DetectURLs, WordsBecomeLinksByTheirForm)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<DetectedURL> links;
    };
    const Case cases[] = {
        {"www. gets http://", "Visit www.example.com today", {{6, 15, "http://www.example.com"}}},
        {"ftp. gets ftp://", "ftp.example.org/pub", {{0, 19, "ftp://ftp.example.org/pub"}}},
        {"mailto: as it is", "Write to mailto:help@example.com.", {{9, 24, "mailto:help@example.com."}}},
        {"an address with ://", "see http://example.com/a?b=c#d", {{4, 26, "http://example.com/a?b=c#d"}}},
        {"https too", "https://example.com", {{0, 19, "https://example.com"}}},
        {":// in the middle of a word", "link:xhttp://x", {{0, 14, "link:xhttp://x"}}},
        {"the same letters inside a word", "awww.example.com and xftp.example.org and nomailto:x", {}},
        {"case matters for the starts", "WWW.EXAMPLE.COM Ftp.example.org MAILTO:x", {}},
        {"words end at white space", "http://exa mple", {{0, 10, "http://exa"}}},
        {"tabs and line breaks", "a\nwww.x.org\tb\r\nftp.y.org", {{2, 9, "http://www.x.org"}, {15, 9, "ftp://ftp.y.org"}}},
        {"a no-break space ends a word", "go\xc2\xa0www.x.org", {{4, 9, "http://www.x.org"}}},
        {"a line separator ends a word", "www.a.org\xe2\x80\xa8www.b.org", {{0, 9, "http://www.a.org"}, {12, 9, "http://www.b.org"}}},
        {"several links", "www.a.org, www.b.org", {{0, 10, "http://www.a.org,"}, {11, 9, "http://www.b.org"}}},
        {"no valid address: a quote", "http://bad\"quote", {}},
        {"no valid address: a broken escape", "http://x/%zz www.y.org/%41", {{13, 13, "http://www.y.org/%41"}}},
        {"no valid address: two fragments", "http://a#b#c", {}},
        {"no valid address: letters outside ASCII", "http://\xc3\xbcml.de", {}},
        {"no valid address: braces and angles", "www.<a>.org http://{x}", {}},
        {"bytes that are not UTF-8 are word characters", "\xff\xfe www.x.org\xff", {}},
        {"only white space", " \t\n ", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        // Adds the row's description to a failure, since all rows share one EXPECT_EQ.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DetectURLs(c.text), c.links);
    }
    // "\xff\xfe www.x.org\xff": the invalid byte belongs to the word, which
    // then is no valid address; without it the word is a link.
    EXPECT_EQ(DetectURLs("\xff\xfe www.x.org"), (std::vector<DetectedURL>{{3, 9, "http://www.x.org"}}));
}

TEST(DetectURLs, MarkupEscapesTheTextAndLinksTheWords)
{
    const std::string markup = URLMarkup("a<b & www.x.org/?q=1&r=2 \"end\"");
    EXPECT_EQ(markup, "a&lt;b &amp; <a href=\"http://www.x.org/?q=1&amp;r=2\"><span foreground=\"#0000FF\" "
                      "underline=\"single\">www.x.org/?q=1&amp;r=2</span></a> &quot;end&quot;");
    // Pango reads it (the label's "<a>" aside, which only labels know).
    const std::string forPango = std::regex_replace(markup, std::regex("</?a[^>]*>"), "");
    // Both start as null and the checks below don't end the test on failure, so the two cleanup
    // calls at the end run either way; both accept null.
    GError* error = nullptr;
    gchar* text = nullptr;
    EXPECT_TRUE(pango_parse_markup(forPango.c_str(), -1, 0, nullptr, &text, nullptr, &error))
        << (error != nullptr ? error->message : "");
    // Parsing undoes the escapes, so getting the input back shows that no character was lost or
    // escaped twice.
    EXPECT_STREQ(text, "a<b & www.x.org/?q=1&r=2 \"end\"");
    g_free(text);
    g_clear_error(&error);
    // Bytes that are not UTF-8 become replacement characters.
    EXPECT_EQ(URLMarkup("x\xff"), "x\xef\xbf\xbd");
}

class LinkTextTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no GTK object is made before GTK has
    // been initialised.
    void SetUp() override { GTK_TEST_REQUIRE_DISPLAY(); }
};

TEST_F(LinkTextTest, ABufferTagsEachLinkBlueAndUnderlined)
{
    // With no tag table passed in, the buffer creates its own. The test owns this reference and
    // drops it at the end.
    GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    InsertTextWithURLs(buffer, &end, "Error \xff: see www.example.com or mailto:a@b.c now");
    GtkTextIter start;
    // Changing a buffer invalidates its iterators, so both bounds are fetched again after the
    // insertion.
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* all = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(all, "Error \xef\xbf\xbd: see www.example.com or mailto:a@b.c now");
    g_free(all);

    // Character offset -> the link there ("" for none).
    struct Probe {
        int offset;
        const char* url;
    };
    // The probes sit on both sides of each edge: 12 and 28 are the spaces around the first link,
    // 32 and 43 are the first and last characters of the second, and 44 is the space after it.
    for (const Probe& p : {Probe{0, ""}, Probe{12, ""}, Probe{13, "http://www.example.com"},
                           Probe{27, "http://www.example.com"}, Probe{28, ""}, Probe{32, "mailto:a@b.c"},
                           Probe{43, "mailto:a@b.c"}, Probe{44, ""}}) {
        SCOPED_TRACE(p.offset);
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, p.offset);
        EXPECT_EQ(LinkAt(&at), p.url);
    }
    GtkTextIter inside;
    gtk_text_buffer_get_iter_at_offset(buffer, &inside, 15);
    // The caller owns the list but not the tags in it, so only the list is freed below. Exactly
    // one tag is expected, which makes tags->data the link's own tag.
    GSList* tags = gtk_text_iter_get_tags(&inside);
    ASSERT_EQ(g_slist_length(tags), 1u);
    GdkRGBA* colour = nullptr;
    PangoUnderline underline = PANGO_UNDERLINE_NONE;
    // Reading a boxed property returns a newly allocated copy, which is why the colour is freed at
    // the end.
    g_object_get(tags->data, "foreground-rgba", &colour, "underline", &underline, nullptr);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->red, 0);
    EXPECT_EQ(colour->green, 0);
    EXPECT_EQ(colour->blue, 1);
    EXPECT_EQ(underline, PANGO_UNDERLINE_SINGLE);
    // The tag covers the word exactly.
    GtkTextIter from = inside;
    GtkTextIter to = inside;
    // The search has to start inside the link, because from a toggle it would move on to the next
    // one. Going back stops at 13, the first character; going forward stops at 28, just past the
    // last, which gives the word's 15 characters.
    gtk_text_iter_backward_to_tag_toggle(&from, GTK_TEXT_TAG(tags->data));
    gtk_text_iter_forward_to_tag_toggle(&to, GTK_TEXT_TAG(tags->data));
    EXPECT_EQ(gtk_text_iter_get_offset(&from), 13);
    EXPECT_EQ(gtk_text_iter_get_offset(&to), 28);
    gdk_rgba_free(colour);
    g_slist_free(tags);
    g_object_unref(buffer);
}

TEST_F(LinkTextTest, AClickOnALinkOpensItsAddress)
{
    if (!Tarvolin::Test::HaveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is needed";
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_widget_set_size_request(view, 400, 60);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    InsertTextWithURLs(buffer, &end, "Plain words first, then www.example.com/help and more");
    // Declared before the window so that it outlives it; the click handler keeps a reference to
    // it.
    std::vector<std::string> opened;
    ConnectLinkClicks(GTK_TEXT_VIEW(view), [&](const std::string& url) { opened.push_back(url); });
    TestWindow window(view, 10, 10);
    ASSERT_TRUE(window.Show());

    // The middle of a character of the link, and of one of the plain text.
    auto pointAt = [&](int offset) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
        GdkRectangle place;
        gtk_text_view_get_iter_location(GTK_TEXT_VIEW(view), &at, &place);
        int x = 0;
        int y = 0;
        gtk_text_view_buffer_to_window_coords(GTK_TEXT_VIEW(view), GTK_TEXT_WINDOW_WIDGET, place.x + place.width / 2,
                                              place.y + place.height / 2, &x, &y);
        return std::make_pair(std::to_string(10 + x), std::to_string(10 + y));
    };
    const std::string xid = std::to_string(window.Xid());
    // ASSERT_EQ needs a function returning void, and a failure leaves this lambda, not the test.
    auto click = [&](int offset) {
        const auto [x, y] = pointAt(offset);
        ASSERT_EQ(Tarvolin::Test::RunProgram({"xdotool", "mousemove", "--window", xid, x, y}).exitCode, 0);
        ASSERT_EQ(Tarvolin::Test::RunProgram({"xdotool", "click", "1"}).exitCode, 0);
    };
    // The plain text is clicked first on purpose. The clicks arrive in order, so an address
    // wrongly reported for this one would stand in the list by the time the link's click is seen,
    // and the final comparison would fail without a timed wait for nothing to happen.
    click(3); // "Plain"
    // The link covers characters 24 to 43, so 30 lies well inside it.
    click(30); // inside "www.example.com/help"
    ASSERT_TRUE(WaitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, (std::vector<std::string>{"http://www.example.com/help"}));
}

} // namespace
