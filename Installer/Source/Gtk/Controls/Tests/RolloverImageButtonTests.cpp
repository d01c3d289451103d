// The skinned picture button: the three naming schemes and the shared
// group over the test skin, the pictures it shows as the pointer enters,
// presses, releases and leaves (driven by its event methods, and by xdotool
// moving and pressing the real pointer on an Xvfb display, with the pixels
// read back from the server by ImageMagick), its own enabled state, and
// rollover only while active.
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Gtk/Controls/RolloverImageButton.h"
#include "Installer/Source/Gtk/Controls/Tests/ControlsTestSkin.h"
#include "Installer/Source/Gtk/Controls/WidgetSnapshot.h"

namespace {

using namespace GtkTest;
using Shown = RolloverImageButton::Shown;

// gtest makes a new fixture object for each test, so every test opens its own skin and no picture
// files pass from one test to the next. The skin is opened before the test body builds a button,
// because the buttons find their pictures by name in it.
class PictureButtonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTK_TEST_REQUIRE_DISPLAY();
        // A skip inside SetUp also keeps gtest from running the test body, so the tests below may
        // take an open skin for granted.
        if (!m_skin.Open())
            GTEST_SKIP() << "ImageMagick is needed to make the test skin";
    }
    std::string Png(const std::string& name) const { return m_skin.Path(name + ".png"); }

    TestSkin m_skin;
};

TEST_F(PictureButtonTest, TheNamingSchemesFindTheirFourPictures)
{
    // One way of giving a button its pictures, with the size, the auto-release setting and the
    // disabled picture's colour expected afterwards.
    struct Case {
        const char* what;
        std::function<bool(RolloverImageButton&)> set;
        int width, height;
        bool autoRelease;
        const char* disabledColour;
    };
    // Loaded once and captured by reference in the last case, so it has to outlive the table.
    const ButtonImageGroup group = LoadButtonImageGroup("btn_ok");
    EXPECT_TRUE(group.loaded);
    const Case cases[] = {
        {"_normal.png", [](RolloverImageButton& b) { return b.SetImagesWithFilename("btn_ok"); }, k_buttonWidth,
         k_buttonHeight, true, k_disabled},
        {"_off.<ext>", [](RolloverImageButton& b) { return b.SetImagesWithFilenameAndExt("btn_ext", "png"); }, 60,
         20, true, k_disabled},
        // The BMP scheme has no disabled picture: the "off" one serves.
        {"_off.bmp", [](RolloverImageButton& b) { return b.SetImagesWithBMPFilename("btn_bmp"); }, 50, 16, true,
         k_normal},
        {"a shared group", [&](RolloverImageButton& b) {
             b.SetImages(group);
             return true;
         },
         k_buttonWidth, k_buttonHeight, false, k_disabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RolloverImageButton button;
        // Starts from the opposite of the expected setting, so the check below passes only if the
        // setter itself changes it: the shared group has to turn true into false, the three naming
        // schemes false into true.
        button.SetAutoRelease(!c.autoRelease);
        ASSERT_TRUE(c.set(button));
        EXPECT_EQ(button.AutoRelease(), c.autoRelease);
        EXPECT_EQ(PictureColour(button.NormalImage()), k_normal);
        EXPECT_EQ(PictureColour(button.RolloverImage()), k_over);
        EXPECT_EQ(PictureColour(button.ClickedImage()), k_down);
        EXPECT_EQ(PictureColour(button.DisabledImage()), c.disabledColour);
        EXPECT_EQ(button.ShownPicture(), Shown::k_normal);
        // The button takes its normal picture's size.
        int width = 0;
        int height = 0;
        // Reads the size the button asked for, not one a layout gave it, so no window is needed
        // here.
        gtk_widget_get_size_request(button.Widget(), &width, &height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
    // The group's pictures are shared, not copied.
    RolloverImageButton shared;
    shared.SetImages(group);
    // Compares addresses rather than colours, since a copy would have the same colour and go
    // unnoticed.
    EXPECT_EQ(shared.RolloverImage().Get(), group.rollover.Get());

    // A missing picture is reported; the others are set all the same.
    RolloverImageButton partial;
    ::testing::internal::CaptureStderr();
    // This scheme wants "_off" where the btn_ok pictures have "_normal", so the normal picture is
    // not found, while the "_over" name is the same in both schemes and still loads.
    EXPECT_FALSE(partial.SetImagesWithFilenameAndExt("btn_ok", "png")); // no "btn_ok_off.png"
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("FAILED TO LOAD:NSImage imageNamed:btn_ok_off.png"),
              std::string::npos);
    EXPECT_FALSE(partial.NormalImage());
    EXPECT_EQ(PictureColour(partial.RolloverImage()), k_over);
    // Nothing stands in for the missing normal picture: the button at rest shows none, although
    // its rollover picture is there.
    EXPECT_EQ(partial.ShownPicture(), Shown::k_none);
}

TEST_F(PictureButtonTest, PointerEventsChangeThePictureAndAReleaseInsideClicks)
{
    RolloverImageButton button;
    ASSERT_TRUE(button.SetImagesWithFilename("btn_ok"));
    int clicks = 0;
    button.SetAction([&] { ++clicks; });

    // Each step: an event, then the picture shown and the clicks so far.
    struct Step {
        const char* what;
        std::function<void()> event;
        Shown shown;
        int clicks;
    };
    // The steps run in order on one button and each starts from the state the last one left, so
    // they cannot be reordered or dropped singly; the click counts are running totals. A release
    // inside goes back to the normal picture, not to rollover, although the pointer is still
    // there. A press survives a drag out: coming back in shows the clicked picture at once.
    const Step steps[] = {
        {"enter", [&] { button.MouseEntered(); }, Shown::k_rollover, 0},
        {"press", [&] { button.MouseDown(); }, Shown::k_clicked, 0},
        {"release inside", [&] { button.MouseUp(true); }, Shown::k_normal, 1},
        {"enter again", [&] { button.MouseEntered(); }, Shown::k_rollover, 1},
        {"press again", [&] { button.MouseDown(); }, Shown::k_clicked, 1},
        {"drag out", [&] { button.MouseExited(); }, Shown::k_normal, 1},
        {"drag back in", [&] { button.MouseEntered(); }, Shown::k_clicked, 1},
        {"drag out and release outside", [&] {
             // Leaving first and then releasing outside ends the press without a click, so the
             // count stays at 1.
             button.MouseExited();
             button.MouseUp(false);
         },
         Shown::k_normal, 1},
        {"inactive: no rollover", [&] {
             button.SetActive(false);
             button.MouseEntered();
         },
         Shown::k_normal, 1},
        {"inactive: still clicks", [&] {
             button.MouseDown();
             button.MouseUp(true);
         },
         Shown::k_normal, 2},
        {"active again", [&] {
             // The pointer came in while the button was inactive, so it leaves and enters again to
             // give the now active button a fresh enter event.
             button.SetActive(true);
             button.MouseExited();
             button.MouseEntered();
         },
         Shown::k_rollover, 2},
        {"disabled under the pointer", [&] { button.SetEnabled(false); }, Shown::k_disabled, 2},
        {"disabled: leave and enter", [&] {
             // The last event leaves the pointer inside, yet the later "enabled again" step
             // expects the normal picture: enabling does not bring rollover back without a new
             // enter.
             button.MouseExited();
             button.MouseEntered();
         },
         Shown::k_disabled, 2},
        {"disabled: a click is ignored", [&] {
             // Both ways to click are tried, by pointer and from the program; PerformClick also
             // tells its caller that nothing was sent.
             button.MouseDown();
             button.MouseUp(true);
             EXPECT_FALSE(button.PerformClick());
         },
         Shown::k_disabled, 2},
        {"enabled again", [&] { button.SetEnabled(true); }, Shown::k_normal, 2},
        {"a click from the program", [&] { EXPECT_TRUE(button.PerformClick()); }, Shown::k_normal, 3},
        {"disabled while held down: the release sends nothing", [&] {
             // Enabled again before the release, so it is not the disabled state that stops the
             // click: disabling has to drop the press itself, and the count stays at 3.
             button.MouseDown();
             button.SetEnabled(false);
             button.SetEnabled(true);
             button.MouseUp(true);
         },
         Shown::k_normal, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.event();
        EXPECT_EQ(button.ShownPicture(), step.shown);
        EXPECT_EQ(clicks, step.clicks);
    }
    EXPECT_TRUE(button.IsEnabled());
    // Its own enabled state: the widget stays sensitive throughout.
    EXPECT_TRUE(gtk_widget_get_sensitive(button.Widget()));
}

TEST_F(PictureButtonTest, TheRealPointerRollsOverPressesAndClicks)
{
    if (!Tarvolin::Test::HaveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is needed";
    RolloverImageButton button;
    ASSERT_TRUE(button.SetImagesWithFilename("btn_ok"));
    button.SetTitle("OK");
    RolloverImageButton disabled(false);
    ASSERT_TRUE(disabled.SetImagesWithFilename("btn_ok"));
    disabled.SetEnabled(false);
    RolloverImageButton inactive;
    inactive.SetImages(LoadButtonImageGroup("btn_ok"));
    inactive.SetActive(false);
    int clicks = 0;
    int disabledClicks = 0;
    button.SetAction([&] { ++clicks; });
    disabled.SetAction([&] { ++disabledClicks; });

    // The three buttons stand 100 pixels apart in one window, so a point 2 pixels in from a
    // button's corner, such as 22, 22 for the first, shows its picture clear of the title in the
    // middle.
    TestWindow window(button.Widget(), 20, 20);
    window.Put(disabled.Widget(), 120, 20);
    window.Put(inactive.Widget(), 220, 20);
    gtk_window_set_default_size(window.Window(), 320, 64);
    ASSERT_TRUE(window.Show());
    // Read after Show, since a widget has no X window before it is realised.
    const std::string xid = std::to_string(window.Xid());
    DrawCounter draws(button.Widget());

    // Each xdotool run has been handled by the X server when it ends; the
    // button's picture changes with the events it then gets.
    auto xdotool = [&](std::vector<std::string> arguments) {
        // An ASSERT in a lambda returns from the lambda only: a failed run is recorded as a
        // failure, but the test goes on to its next line.
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(Tarvolin::Test::RunProgram(arguments).exitCode, 0);
    };
    // What the server shows at a point of the window.
    auto screen = [&](int x, int y) {
        // Lets pending events and draws finish before the capture. Each call overwrites the same
        // PNG, and a failed capture returns a text that equals no colour, so the comparison fails
        // with its reason.
        Settle();
        const std::string png = Png("screen");
        return CaptureWindow(window.Xid(), png) ? PixelAt(png, x, y) : std::string("no capture");
    };

    // The pointer may be anywhere when the test starts, so it is first parked inside the window
    // but off the buttons; the next move is then a real enter.
    xdotool({"mousemove", "--window", xid, "300", "60"});
    Settle();
    EXPECT_EQ(screen(22, 22), k_normal);

    // The count is taken before the event. Taken after it, a quick redraw could already be
    // included and the wait below would look for a second one. The same order is kept for the
    // press and the release.
    int drawn = draws.Count();
    xdotool({"mousemove", "--window", xid, "30", "30"});
    ASSERT_TRUE(WaitFor([&] { return button.ShownPicture() == Shown::k_rollover; }));
    ASSERT_TRUE(draws.WaitForDrawAfter(drawn));
    EXPECT_EQ(screen(22, 22), k_over);

    drawn = draws.Count();
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(WaitFor([&] { return button.ShownPicture() == Shown::k_clicked; }));
    ASSERT_TRUE(draws.WaitForDrawAfter(drawn));
    EXPECT_EQ(screen(22, 22), k_down);
    // The press alone sends nothing; the action waits for the release.
    EXPECT_EQ(clicks, 0);

    drawn = draws.Count();
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(WaitFor([&] { return clicks == 1; }));
    EXPECT_EQ(button.ShownPicture(), Shown::k_normal);
    ASSERT_TRUE(draws.WaitForDrawAfter(drawn));
    EXPECT_EQ(screen(22, 22), k_normal);

    // The disabled button keeps its disabled picture and sends nothing.
    xdotool({"mousemove", "--window", xid, "130", "30"});
    ASSERT_TRUE(WaitFor([&] { return button.ShownPicture() == Shown::k_normal; }));
    xdotool({"click", "1"});
    // No change is expected that could be waited for, so the events are left to settle before
    // checking that nothing happened.
    Settle();
    EXPECT_EQ(disabled.ShownPicture(), Shown::k_disabled);
    EXPECT_EQ(screen(122, 22), k_disabled);
    EXPECT_EQ(disabledClicks, 0);

    // The inactive one shows no rollover, but clicks.
    int inactiveClicks = 0;
    inactive.SetAction([&] { ++inactiveClicks; });
    xdotool({"mousemove", "--window", xid, "230", "30"});
    xdotool({"click", "1"});
    // The click's arrival proves that the pointer's events reached this button, which gives the
    // unchanged picture below its meaning.
    ASSERT_TRUE(WaitFor([&] { return inactiveClicks == 1; }));
    EXPECT_EQ(inactive.ShownPicture(), Shown::k_normal);
    EXPECT_EQ(screen(222, 22), k_normal);

    // Leaving the first button after a click: its normal picture.
    xdotool({"mousemove", "--window", xid, "30", "30"});
    ASSERT_TRUE(WaitFor([&] { return button.ShownPicture() == Shown::k_rollover; }));
    xdotool({"mousemove", "--window", xid, "300", "60"});
    ASSERT_TRUE(WaitFor([&] { return button.ShownPicture() == Shown::k_normal; }));
    // Still the one click from before: neither the clicks on the other two buttons nor this last
    // pass of the pointer added to it.
    EXPECT_EQ(clicks, 1);
}

TEST_F(PictureButtonTest, TheTitleIsDrawnOverThePicture)
{
    RolloverImageButton button;
    ASSERT_TRUE(button.SetImagesWithFilename("btn_ok"));
    // DrawWidgetToPng refuses a widget that is not realised or has no size, so the button needs a
    // shown window.
    TestWindow window(button.Widget());
    ASSERT_TRUE(window.Show());
    const std::string plain = Png("plain");
    ASSERT_TRUE(DrawWidgetToPng(button.Widget(), plain));
    button.SetTitle("Install");
    EXPECT_EQ(button.Title(), "Install");
    const std::string titled = Png("titled");
    ASSERT_TRUE(DrawWidgetToPng(button.Widget(), titled));
    // The corners keep the picture; the middle holds dark text pixels.
    EXPECT_EQ(PixelAt(titled, 1, 1), k_normal);
    EXPECT_EQ(PixelAt(titled, k_buttonWidth - 2, k_buttonHeight - 2), k_normal);
    // ImageMagick subtracts the two pictures and prints the largest difference in any channel,
    // from 0 for identical pictures to 1. Alpha is switched off so that only colours count.
    std::vector<std::string> command = ConvertCommand();
    command.insert(command.end(), {plain, titled, "-alpha", "off", "-compose", "difference", "-composite",
                                   "-format", "%[fx:maxima]", "info:"});
    const auto run = Tarvolin::Test::RunProgram(command);
    // If the output is not a number strtod gives 0, so a failed command fails this check too.
    EXPECT_GT(std::strtod(run.output.c_str(), nullptr), 0.2) << run.output;
}

} // namespace
