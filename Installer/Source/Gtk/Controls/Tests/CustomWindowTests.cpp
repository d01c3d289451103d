// The focus-taking window: shown on an Xvfb display without a window
// manager, it takes the keyboard focus (the X server's focus, as xdotool
// reads it, is the window) and the keys xdotool types reach its entry, also
// when it is undecorated; a press on its background starts a move.
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Gtk/Controls/CustomWindow.h"
#include "Installer/Source/Gtk/Controls/Tests/ControlsTestSkin.h"

namespace {

using namespace GtkTest;

class FocusWindowTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        GTK_TEST_REQUIRE_DISPLAY();
        if (!Tarvolin::Test::HaveProgram("xdotool"))
            GTEST_SKIP() << "xdotool is needed";
    }
};

TEST_P(FocusWindowTest, TakesTheKeyboardFocus)
{
    const bool decorated = GetParam();
    CustomWindow window(decorated);
    EXPECT_TRUE(window.CanBecomeKeyWindow());
    EXPECT_EQ(CustomWindow::FromWidget(window.Widget()), &window);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    GtkWidget* space = gtk_event_box_new();
    gtk_widget_set_size_request(space, 300, 100);
    gtk_box_pack_start(GTK_BOX(box), space, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window.Widget()), box);
    gtk_window_move(window.Window(), 40, 40);
    gtk_widget_show_all(box);
    window.Present();
    ASSERT_TRUE(WaitFor([&] { return window.HasFocus(); }));
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(window.Widget()));
    const auto focus = Tarvolin::Test::RunProgram({"xdotool", "getwindowfocus"});
    EXPECT_EQ(focus.output, std::to_string(xid) + "\n");

    gtk_widget_grab_focus(entry);
    ASSERT_EQ(Tarvolin::Test::RunProgram({"xdotool", "type", "--delay", "1", "abc"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "abc"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));

    // A press on the background: an undecorated window starts a move there.
    EXPECT_FALSE(window.CaptionHit());
    const std::string id = std::to_string(xid);
    ASSERT_EQ(Tarvolin::Test::RunProgram({"xdotool", "mousemove", "--window", id, "150", "80"}).exitCode, 0);
    ASSERT_EQ(Tarvolin::Test::RunProgram({"xdotool", "mousedown", "1"}).exitCode, 0);
    if (!decorated) {
        ASSERT_TRUE(WaitFor([&] { return window.CaptionHit(); }));
        EXPECT_EQ(window.InitialX(), 40 + 150);
        EXPECT_EQ(window.InitialY(), 40 + 80);
    } else {
        Settle();
        EXPECT_FALSE(window.CaptionHit());
    }
    ASSERT_EQ(Tarvolin::Test::RunProgram({"xdotool", "mouseup", "1"}).exitCode, 0);
    Settle();
}

INSTANTIATE_TEST_SUITE_P(DecoratedAndNot, FocusWindowTest, ::testing::Values(false, true));

} // namespace
