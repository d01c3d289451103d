// The path view: its rows from the volume down to the new folder (in a
// private mount namespace, on a tmpfs of the test's own, so that the volume
// is known), drawn at their offsets (read back by ImageMagick), the window
// growing by 24 points a row with its top edge kept (read back by xdotool
// from the X server), missing folders below the root, the volume found as
// findmnt finds it, an empty new folder name, and display names from GIO.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "Installer/Source/Gtk/Controls/PathView.h"
#include "Installer/Source/Gtk/Controls/Tests/ControlsTestSkin.h"
#include "Installer/Source/Gtk/Controls/WidgetSnapshot.h"

namespace {

using namespace GtkTest;

constexpr const char* k_childVariable = "TARVOLIN_PATH_VIEW_NAMESPACE_CHILD";
constexpr int k_windowWidth = 400;
constexpr int k_baseHeight = 100;

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

// The window's place and size as the X server has them (xdotool).
Geometry ServerGeometry(unsigned long xid)
{
    const auto run = Tarvolin::Test::RunProgram({"xdotool", "getwindowgeometry", std::to_string(xid)});
    Geometry g;
    std::smatch m;
    if (std::regex_search(run.output, m, std::regex("Position: (-?\\d+),(-?\\d+)"))) {
        g.x = std::stoi(m[1]);
        g.y = std::stoi(m[2]);
    }
    if (std::regex_search(run.output, m, std::regex("Geometry: (\\d+)x(\\d+)"))) {
        g.width = std::stoi(m[1]);
        g.height = std::stoi(m[2]);
    }
    return g;
}

// Waits until the window has that height on the server.
bool WaitForHeight(GtkWindow* window, int height)
{
    return WaitFor([&] {
        int w = 0;
        int h = 0;
        gtk_window_get_size(window, &w, &h);
        return h == height;
    });
}

std::vector<std::string> Names(const PathView& view)
{
    std::vector<std::string> names;
    for (const PathItem& item : view.Items())
        names.push_back(item.name);
    return names;
}

// A drawn row: its icon's square and the start of its name hold pixels.
void ExpectRowDrawn(const std::string& png, int k, bool drawn)
{
    SCOPED_TRACE("row " + std::to_string(k));
    const PathView::RowPlace place = PathView::RowAt(k);
    const double icon = MeanOpacity(png, place.iconX, place.iconY, PathView::k_iconSize, PathView::k_iconSize);
    const double name = MeanOpacity(png, place.textX, place.textBottom - 14, 30, 14);
    if (drawn) {
        EXPECT_GT(icon, 0.05);
        EXPECT_GT(name, 0.02);
    } else {
        EXPECT_EQ(icon, 0);
        EXPECT_EQ(name, 0);
    }
    // Nothing left of the row's icon, nor in the gap above it.
    EXPECT_EQ(MeanOpacity(png, 0, place.iconY, place.iconX, PathView::k_iconSize), 0);
    EXPECT_EQ(MeanOpacity(png, 0, place.iconY - 4, k_windowWidth, 4), 0);
}

class PathViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTK_TEST_REQUIRE_DISPLAY();
        m_view = std::make_unique<PathView>();
        gtk_widget_set_size_request(m_view->Widget(), k_windowWidth, -1);
        m_window = std::make_unique<TestWindow>(m_view->Widget());
        gtk_window_set_default_size(m_window->Window(), k_windowWidth, k_baseHeight);
        m_view->AttachToWindow(m_window->Window());
    }
    void TearDown() override
    {
        m_view.reset();
        m_window.reset();
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-pathview-"};
    std::unique_ptr<TestWindow> m_window;
    std::unique_ptr<PathView> m_view;
};

// Runs in the private mount namespace that PathView.ThreeRowsOnAVolumeOfItsOwn
// makes; skips anywhere else.
TEST_F(PathViewTest, NamespaceChildThreeRows)
{
    if (std::getenv(k_childVariable) == nullptr)
        GTEST_SKIP() << "runs inside the mount namespace of ThreeRowsOnAVolumeOfItsOwn";
    const std::string volume = m_folder.Path("Volume");
    ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir((volume + "/Games").c_str(), 0700), 0);
    ASSERT_EQ(m_view->BaseHeight(), k_baseHeight);

    ASSERT_TRUE(m_window->Show());
    m_view->SetVisible(true);
    const unsigned long xid = m_window->Xid();
    const Geometry before = ServerGeometry(xid);
    ASSERT_EQ(before.height, k_baseHeight);

    m_view->SetPath(volume + "/Games", "New");
    ASSERT_EQ(m_view->Items().size(), 3u);
    EXPECT_EQ(Names(*m_view), (std::vector<std::string>{"New", "Games", "Volume"}));
    const std::vector<PathItem>& items = m_view->Items();
    EXPECT_TRUE(items[0].missing);
    EXPECT_EQ(items[0].iconName, "folder-open");
    EXPECT_FALSE(items[1].missing);
    EXPECT_EQ(items[1].iconName, "folder");
    EXPECT_FALSE(items[2].missing);
    EXPECT_EQ(items[2].iconName, "drive-harddisk");
    for (const PathItem& item : items)
        EXPECT_TRUE(item.icon) << item.name << ": the icon theme has " << item.iconName;

    // The window is 48 points taller, its top edge where it was.
    EXPECT_EQ(m_view->WindowHeight(), k_baseHeight + 48);
    ASSERT_TRUE(WaitForHeight(m_window->Window(), k_baseHeight + 48));
    Settle();
    const Geometry after = ServerGeometry(xid);
    EXPECT_EQ(after.height, k_baseHeight + 48);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.y, before.y);
    EXPECT_EQ(after.x, before.x);

    // Three rows at their offsets, none below.
    ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_allocated_height(m_view->Widget()) >= 80; }));
    const std::string png = m_folder.Path("rows.png");
    ASSERT_TRUE(DrawWidgetToPng(m_view->Widget(), png));
    for (int k = 0; k < 3; ++k)
        ExpectRowDrawn(png, k, true);
    // Drawn into a taller picture: nothing below the third row.
    const std::string tall = m_folder.Path("tall.png");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, k_windowWidth, 200);
    cairo_t* cr = cairo_create(surface);
    m_view->Draw(cr, k_windowWidth, 200);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, tall.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    for (int k = 0; k < 5; ++k)
        ExpectRowDrawn(tall, k, k < 3);

    // Back to the volume alone: the window shrinks to its base height.
    m_view->SetPath(volume, "");
    EXPECT_EQ(Names(*m_view), (std::vector<std::string>{"Volume"}));
    ASSERT_TRUE(WaitForHeight(m_window->Window(), k_baseHeight));
    Settle();
    const Geometry back = ServerGeometry(xid);
    EXPECT_EQ(back.height, k_baseHeight);
    EXPECT_EQ(back.y, before.y);
    ::umount(volume.c_str());
}

TEST(PathView, ThreeRowsOnAVolumeOfItsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    if (!Tarvolin::Test::HaveProgram("unshare") || !Tarvolin::Test::HaveProgram("xdotool"))
        GTEST_SKIP() << "unshare (util-linux) and xdotool are needed";
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set(k_childVariable, "1");
    const auto run = Tarvolin::Test::RunProgram({"unshare", "--mount", "--propagation", "private",
                                                 Tarvolin::Test::SelfExecutable(),
                                                 "--gtest_filter=PathViewTest.NamespaceChildThreeRows"},
                                                {.input = "", .withStandardError = true});
    if (run.output.find("PathViewTest.NamespaceChildThreeRows") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << run.output;
    if (run.output.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST_F(PathViewTest, MissingFoldersBelowTheRootAndAHiddenWindow)
{
    const std::string top = "/tarvolin-no-such-folder-" + std::to_string(::getpid());
    ASSERT_FALSE(std::filesystem::exists(top));
    m_view->SetVisible(false);
    m_view->SetPath(top + "/Games", "New");
    const std::vector<PathItem>& items = m_view->Items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(Names(*m_view)[0], "New");
    EXPECT_EQ(Names(*m_view)[1], "Games");
    EXPECT_EQ(Names(*m_view)[2], top.substr(1));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(items[i].missing);
        EXPECT_EQ(items[i].iconName, "folder-open");
    }
    EXPECT_FALSE(items[3].missing);
    EXPECT_EQ(items[3].iconName, "drive-harddisk");
    EXPECT_FALSE(items[3].name.empty());
    // A window not on screen gets the new content size.
    EXPECT_EQ(m_view->WindowHeight(), k_baseHeight + 72);
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window->Window(), &width, &height);
    EXPECT_EQ(height, k_baseHeight + 72);
    EXPECT_EQ(width, k_windowWidth);

    // Doubled and trailing slashes give no empty rows.
    m_view->SetPath(top + "//Games/", "New");
    EXPECT_EQ(m_view->Items().size(), 4u);
    EXPECT_EQ(Names(*m_view)[1], "Games");
}

TEST_F(PathViewTest, TheClimbEndsAtTheVolumeFindmntNames)
{
    if (!Tarvolin::Test::HaveProgram("findmnt"))
        GTEST_SKIP() << "findmnt (util-linux) is needed";
    const std::string folder = m_folder.Path("Games");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The folder itself as the last row when no new folder is named.
    m_view->SetPath(folder, "");
    ASSERT_FALSE(m_view->Items().empty());
    EXPECT_EQ(m_view->Items().front().name, "Games");
    EXPECT_FALSE(m_view->Items().front().missing);

    char* resolved = ::realpath(folder.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string real = resolved;
    std::free(resolved);
    auto mount = Tarvolin::Test::RunProgram({"findmnt", "-n", "-o", "TARGET", "-T", real}).output;
    // A folder with mounts stacked on it is listed once per mount.
    mount = mount.substr(0, mount.find('\n'));
    ASSERT_FALSE(mount.empty());
    // One row per folder from the mount point down to the folder.
    size_t rows = 1;
    for (std::string at = real; at != mount && at != "/"; at = std::filesystem::path(at).parent_path().string())
        ++rows;
    EXPECT_EQ(m_view->Items().size(), rows) << "mount point " << mount;
    EXPECT_EQ(m_view->Items().back().iconName, "drive-harddisk");
    EXPECT_EQ(m_view->WindowHeight(), k_baseHeight + 24 * static_cast<int>(rows - 1));
}

TEST_F(PathViewTest, DisplayNamesComeFromGio)
{
    // A name whose bytes are not UTF-8 still shows as valid text.
    const std::string odd = m_folder.Path("caf\xe9");
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    m_view->SetPath(odd, "Neu \xc3\xa9");
    ASSERT_GE(m_view->Items().size(), 3u);
    const std::string& shown = m_view->Items()[1].name;
    EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr)) << shown;
    EXPECT_EQ(shown.rfind("caf", 0), 0u) << shown;
    if (Tarvolin::Test::HaveProgram("gio")) {
        const auto run = Tarvolin::Test::RunProgram({"gio", "info", "-a", "standard::display-name", odd});
        EXPECT_NE(run.output.find("display name: " + shown), std::string::npos) << run.output;
    }
    // The new folder's own name is shown as given, or as valid text.
    EXPECT_EQ(m_view->Items()[0].name, "Neu \xc3\xa9");
    m_view->SetPath(odd, "Neu\xff");
    ASSERT_GE(m_view->Items().size(), 3u);
    EXPECT_TRUE(g_utf8_validate(m_view->Items()[0].name.c_str(), -1, nullptr)) << m_view->Items()[0].name;
    EXPECT_EQ(m_view->Items()[0].name.rfind("Neu", 0), 0u);

    // The rows redraw with the window; the view is as tall as its rows.
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(m_view->Widget(), &width, &height);
    EXPECT_EQ(height, m_view->ContentHeight());
    EXPECT_GE(m_view->ContentHeight(),
              PathView::RowAt(static_cast<int>(m_view->Items().size()) - 1).iconY + PathView::k_iconSize);
}

} // namespace

namespace {

TEST(PathViewWidth, WithoutAWidthOfItsOwnTheViewIsAsWideAsItsWidestRow)
{
    GTK_TEST_REQUIRE_DISPLAY();
    Tarvolin::Test::TempFolder folder("tarvolin-pathview-");
    PathView view;
    TestWindow window(view.Widget());
    view.SetPath(folder.Folder(), "A folder with a rather long name");
    ASSERT_TRUE(window.Show());
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(view.Widget(), &width, &height);
    EXPECT_EQ(width, view.ContentWidth());
    const int deepest = static_cast<int>(view.Items().size()) - 1;
    EXPECT_GT(width, PathView::RowAt(deepest).textX + 100);
    EXPECT_EQ(gtk_widget_get_allocated_width(view.Widget()), width);
    // The deepest row's name is drawn, up to near its end.
    const std::string png = folder.Path("wide.png");
    ASSERT_TRUE(DrawWidgetToPng(view.Widget(), png));
    const PathView::RowPlace place = PathView::RowAt(deepest);
    EXPECT_GT(MeanOpacity(png, width - PathView::k_iconLeft - 30, place.textBottom - 14, 30, 14), 0.02);
    // A width the caller gave stays.
    PathView fixed;
    gtk_widget_set_size_request(fixed.Widget(), 250, -1);
    fixed.SetPath(folder.Folder(), "A folder with a rather long name");
    gtk_widget_get_size_request(fixed.Widget(), &width, &height);
    EXPECT_EQ(width, 250);
}

} // namespace
