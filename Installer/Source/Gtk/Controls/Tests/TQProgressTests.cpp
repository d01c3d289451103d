// The skinned progress bar over the flat-colour test skin: where the full
// picture ends for a table of ranges, positions, margins and step tables,
// read by ImageMagick from the bar drawn into a PNG on both sides of the
// edge (and once from the X server's own window contents), the height
// stretched to the view, the redraw of a bar changed while hidden, and the
// pictures decoded from the skin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Gtk/Controls/Tests/ControlsTestSkin.h"
#include "Installer/Source/Gtk/Controls/TQProgress.h"
#include "Installer/Source/Gtk/Controls/WidgetSnapshot.h"

namespace {

using namespace GtkTest;

// Each test gets a fixture object and an open skin of its own. The bar tests need the skin because
// a bar finds its full and empty pictures in it by name.
class ProgressBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTK_TEST_REQUIRE_DISPLAY();
        if (!m_skin.Open())
            GTEST_SKIP() << "ImageMagick is needed to make the test skin";
    }
    std::string Png(const std::string& name) const { return m_skin.Path(name + ".png"); }

    TestSkin m_skin;
};

TEST_F(ProgressBarTest, TheFullPictureEndsAtThePositionsOffset)
{
    // The view is 30 points high: the 20-point pictures are stretched.
    TQProgress bar(k_barWidth, 30);
    ASSERT_TRUE(bar.SetProgressImageNamed("progressbar.png", "progressbar_empty.png"));
    EXPECT_EQ(bar.FullImage().Width(), k_barWidth);
    TestWindow window(bar.Widget());
    ASSERT_TRUE(window.Show());

    // A range, a position, margins and an optional step table, with the column where the full
    // picture must end.
    struct Case {
        const char* what;
        double min, max, pos;
        float left, right;
        std::vector<int32_t> steps;
        int32_t edge; // the first column of the empty picture
    };
    // Entries are offsets added to the left margin. The entry is the position's share of the range
    // times 4, truncated: 24 of 100 gives 0.96 and entry 0, 25 gives entry 1, 99 gives 3.96 and
    // entry 3, so the edge is 10 + 120 = 130.
    const std::vector<int32_t> five = {0, 30, 70, 120, 160};
    // Without steps the edge is the left margin plus the position's share of the picture's width
    // less both margins: 10 + (200 - 20) * 50 / 100 = 100. A third of 200 is 66.67 and becomes 66.
    // The result is kept within the picture: position 500 would give 910 and is held at 200,
    // position -500 would give -890 and is held at 0.
    const Case cases[] = {
        {"half of 0..100 with margins 10 and 10", 0, 100, 50, 10, 10, {}, 100},
        {"at the start the left margin stays full", 0, 100, 0, 10, 10, {}, 10},
        {"at the end the right margin stays empty", 0, 100, 100, 10, 10, {}, 190},
        {"no margins, a quarter", 0, 100, 25, 0, 0, {}, 50},
        {"a range not starting at 0", 100, 300, 200, 10, 10, {}, 100},
        {"offsets are truncated", 0, 3, 1, 0, 0, {}, 66},
        {"five steps: 99 takes entry 3", 0, 100, 99, 10, 10, five, 130},
        {"five steps: 100 takes entry 4", 0, 100, 100, 10, 10, five, 170},
        {"five steps: 24 takes entry 0", 0, 100, 24, 10, 10, five, 10},
        {"five steps: 25 takes entry 1", 0, 100, 25, 10, 10, five, 40},
        {"five steps: the minimum takes no entry", 0, 100, 0, 10, 10, {99, 1, 2, 3, 4}, 10},
        {"past the maximum the table's last entry", 0, 100, 250, 10, 10, five, 170},
        {"below the minimum the table's first entry", 0, 100, -50, 10, 10, {5, 6, 7, 8, 9}, 15},
        {"past the maximum the bar stays inside its picture", 0, 100, 500, 10, 10, {}, 200},
        {"below the minimum nothing is full", 0, 100, -500, 10, 10, {}, 0},
        {"an empty range draws the left margin", 50, 50, 60, 10, 10, {}, 10},
    };
    int shot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One bar serves all the cases, so each sets the range, the margins and the steps anew; a
        // table left over from the case before would move the edge.
        bar.SetRange(c.min, c.max);
        bar.SetSpace(c.left, c.right);
        if (c.steps.empty())
            bar.ResetSteps();
        else
            bar.SetSteps(c.steps);
        bar.SetProgress(c.pos);
        EXPECT_EQ(bar.FullWidth(), c.edge);
        const std::string png = Png("bar" + std::to_string(shot++));
        ASSERT_TRUE(DrawWidgetToPng(bar.Widget(), png));
        // Top, middle and bottom row of the 30-point view: a picture left at its own 20 points
        // would not reach row 29.
        for (const int y : {0, 15, 29}) {
            // An edge at 0 has no full column to its left, and one at the bar's width has no empty
            // column, so those cases check one side only.
            if (c.edge > 0) {
                EXPECT_EQ(PixelAt(png, c.edge - 1, y), k_barFull) << "x " << c.edge - 1 << " y " << y;
            }
            if (c.edge < k_barWidth) {
                EXPECT_EQ(PixelAt(png, c.edge, y), k_barEmpty) << "x " << c.edge << " y " << y;
            }
        }
    }
}

TEST_F(ProgressBarTest, TheScaleIsThePicturesWidthNotTheViews)
{
    // A view half as wide again as its pictures: the edge stays where the
    // picture puts it, and the empty part stretches to the view's edge.
    TQProgress bar(300, k_barHeight);
    ASSERT_TRUE(bar.SetProgressImageNamed("progressbar.png", "progressbar_empty.png"));
    bar.SetSpace(10, 10);
    bar.SetProgress(50);
    TestWindow window(bar.Widget());
    ASSERT_TRUE(window.Show());
    // Makes sure the window really gave the bar its 300 points; at 200 the checks below would
    // prove nothing.
    EXPECT_EQ(gtk_widget_get_allocated_width(bar.Widget()), 300);
    // 10 + (200 - 20) / 2 = 100; scaled to the view it would be 10 + (300 - 20) / 2 = 150.
    EXPECT_EQ(bar.FullWidth(), 100);
    const std::string png = Png("wide");
    ASSERT_TRUE(DrawWidgetToPng(bar.Widget(), png));
    EXPECT_EQ(PixelAt(png, 99, 10), k_barFull);
    EXPECT_EQ(PixelAt(png, 100, 10), k_barEmpty);
    EXPECT_EQ(PixelAt(png, 299, 10), k_barEmpty);
}

TEST_F(ProgressBarTest, TheWindowOnScreenShowsTheBar)
{
    TQProgress bar(k_barWidth, k_barHeight);
    ASSERT_TRUE(bar.SetProgressImageNamed("progressbar.png", "progressbar_empty.png"));
    bar.SetSpace(10, 10);
    TestWindow window(bar.Widget());
    ASSERT_TRUE(window.Show());
    DrawCounter draws(bar.Widget());
    // Taken before the change, so that the redraw it causes cannot be missed by the wait.
    const int before = draws.Count();
    bar.SetProgress(50);
    // LastPosition holds the position before the change, DoubleValue the new one.
    EXPECT_EQ(bar.LastPosition(), 0);
    EXPECT_EQ(bar.DoubleValue(), 50);
    ASSERT_TRUE(draws.WaitForDrawAfter(before));
    const std::string png = Png("screen");
    if (!CaptureWindow(window.Xid(), png))
        GTEST_SKIP() << "ImageMagick's import cannot capture the window";
    EXPECT_EQ(PixelAt(png, 99, 10), k_barFull);
    EXPECT_EQ(PixelAt(png, 100, 10), k_barEmpty);
    EXPECT_EQ(PixelAt(png, 199, 19), k_barEmpty);
}

TEST_F(ProgressBarTest, AChangeWhileHiddenIsDrawnWhenTheBarIsShownAgain)
{
    TQProgress bar(k_barWidth, k_barHeight);
    ASSERT_TRUE(bar.SetProgressImageNamed("progressbar.png", "progressbar_empty.png"));
    TestWindow window(bar.Widget());
    ASSERT_TRUE(window.Show());
    // The first draw has cleared the mark, so a dirty bar further down can only come from the
    // changes made while hidden.
    EXPECT_FALSE(bar.IsDirty());
    DrawCounter draws(bar.Widget());

    gtk_widget_hide(bar.Widget());
    Settle();
    // Counted after the hiding has settled, so a draw still under way is not blamed on the changes
    // below.
    const int hidden = draws.Count();
    bar.SetProgress(75);
    EXPECT_TRUE(bar.IsDirty());
    // The range goes away and comes back to what it was. The bar must stay dirty all the same, as
    // the new position has not been drawn yet.
    bar.SetRange(0, 200);
    bar.SetRange(0, 100);
    EXPECT_TRUE(bar.IsDirty());
    Settle();
    EXPECT_EQ(draws.Count(), hidden) << "a hidden bar draws nothing";

    gtk_widget_show(bar.Widget());
    ASSERT_TRUE(draws.WaitForDrawAfter(hidden));
    EXPECT_FALSE(bar.IsDirty());
    const std::string png = Png("shown");
    // Prefers what the server shows; where the window cannot be captured, the bar is drawn
    // straight into the file instead.
    ASSERT_TRUE(CaptureWindow(window.Xid(), png) || DrawWidgetToPng(bar.Widget(), png));
    // With no margins set, 75 of 100 over 200 columns puts the edge at 150, so 149 is the last
    // full column.
    EXPECT_EQ(PixelAt(png, 149, 10), k_barFull);
    EXPECT_EQ(PixelAt(png, 150, 10), k_barEmpty);
}

TEST_F(ProgressBarTest, WithoutPicturesNothingIsDrawnAndTheFullPartAloneNeedsNoEmptyPicture)
{
    TQProgress bar(k_barWidth, k_barHeight);
    TestWindow window(bar.Widget());
    ASSERT_TRUE(window.Show());
    bar.SetProgress(50);
    // The width comes from the full picture, so without one it is 0 even at position 50.
    EXPECT_EQ(bar.FullWidth(), 0);
    const std::string none = Png("none");
    ASSERT_TRUE(DrawWidgetToPng(bar.Widget(), none));
    EXPECT_EQ(MeanOpacity(none, 0, 0, k_barWidth, k_barHeight), 0);

    // A missing empty picture: the full part only.
    EXPECT_TRUE(bar.SetProgressImageNamed("progressbar.png", "no_such_picture.png"));
    // The call above still returns true: its result tells only whether the full picture was found.
    EXPECT_FALSE(bar.EmptyImage());
    const std::string half = Png("half");
    ASSERT_TRUE(DrawWidgetToPng(bar.Widget(), half));
    EXPECT_EQ(PixelAt(half, 99, 5), k_barFull);
    // The right half, from the edge at 100 on, stays fully transparent.
    EXPECT_EQ(MeanOpacity(half, 100, 0, 100, k_barHeight), 0);

    // A missing full picture draws nothing at all.
    EXPECT_FALSE(bar.SetProgressImageNamed("no_such_picture.png", "progressbar_empty.png"));
    // The full picture loaded before does not linger after the failed call: the position is still
    // 50, but nothing counts as full.
    EXPECT_EQ(bar.FullWidth(), 0);
}

TEST_F(ProgressBarTest, SkinPicturesDecodeFromPngAndBmpAndRefuseWhatIsNoPicture)
{
    struct Case {
        const char* name;
        int width, height;
        const char* colour;
    };
    for (const Case& c : {Case{"progressbar.png", k_barWidth, k_barHeight, k_barFull},
                          Case{"btn_ok_over.png", k_buttonWidth, k_buttonHeight, k_over},
                          Case{"btn_ext_down.png", 60, 20, k_down}, Case{"btn_bmp_over.bmp", 50, 16, k_over}}) {
        SCOPED_TRACE(c.name);
        const PictureRef picture = SkinPictureNamed(c.name);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture.Width(), c.width);
        EXPECT_EQ(picture.Height(), c.height);
        // Looks at the last pixel of the last row, which a picture decoded only in part would not
        // have right.
        EXPECT_EQ(PictureColour(picture, c.width - 1, c.height - 1), c.colour);
    }

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(SkinPictureNamed("btn_missing.png", 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "FAILED TO LOAD:NSImage imageNamed:btn_missing.png fromKVR:1"),
              std::string::npos);

    const std::vector<uint8_t> png = Tarvolin::Test::ReadBytes(m_skin.Bundle("progressbar.png"));
    // The edits and the 40-byte cut below index straight into these bytes, so a short or unread
    // file has to stop the test here.
    ASSERT_GT(png.size(), 40u);
    // Truncated, not a picture at all, and headers whose size no window
    // could show (the decoder would allocate it before reading a row).
    std::vector<uint8_t> hugePng = png;
    // A PNG keeps its width in bytes 16 to 19, highest byte first: 00 01 00 00 is 65536. The
    // height stays 20, as the message checked below shows.
    hugePng[16] = 0x00, hugePng[17] = 0x01, hugePng[18] = 0x00, hugePng[19] = 0x00; // 65536 wide
    std::vector<uint8_t> hugeBmp = Tarvolin::Test::ReadBytes(m_skin.Bundle("btn_bmp_off.bmp"));
    ASSERT_GT(hugeBmp.size(), 30u);
    const uint8_t side[4] = {0x00, 0x20, 0x00, 0x00}; // 8192
    // A BMP keeps its width at byte 18 and its height at byte 22, lowest byte first, so 00 20 00
    // 00 is 0x2000 = 8192.
    std::copy(side, side + 4, hugeBmp.begin() + 18);
    const uint8_t topDown[4] = {0x00, 0xe0, 0xff, 0xff}; // -8192: 8192 rows, top-down
    // A negative height marks rows stored from the top; the size check has to use its absolute
    // value, hence "8192 x 8192" in the message.
    std::copy(topDown, topDown + 4, hugeBmp.begin() + 22);
    // The PNG signature and header chunk take 33 bytes, so the size is still readable and only the
    // picture data is missing.
    const std::vector<uint8_t> truncated(png.begin(), png.begin() + 40);
    const std::vector<uint8_t> text = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(PictureFromBytes(truncated.data(), truncated.size()));
    EXPECT_FALSE(PictureFromBytes(text.data(), text.size()));
    EXPECT_FALSE(PictureFromBytes(hugePng.data(), hugePng.size()));
    EXPECT_FALSE(PictureFromBytes(hugeBmp.data(), hugeBmp.size()));
    EXPECT_FALSE(PictureFromBytes(nullptr, 0));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("65536 x 20 pixels is too large"), std::string::npos) << errors;
    EXPECT_NE(errors.find("8192 x 8192 pixels is too large"), std::string::npos) << errors;
}

} // namespace
