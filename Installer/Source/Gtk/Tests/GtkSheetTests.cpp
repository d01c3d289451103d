// The windowed front end's sheets in this process, on a virtual display of
// the suite's own, behind the real application object: the error sheet
// with one and two buttons, the disc request cancelled, the plain progress
// sheet drawn from a flat-colour skin and waiting for OK, the toolkit's own
// bar in its place without the skin's bar pictures, and the web sheet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Installer/Source/Gtk/Tests/GtkTestDisplay.h"
#include "TestSupport/TestSupport.h"

#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
#include <webkit2/webkit2.h>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/Gtk/GtkFrontEnd.h"
#include "Installer/Source/Gtk/GtkWebPolicy.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Shared/SkinHandling/SkinArchive.h"

// GTK, WebKitGTK and the libraries below them keep what they allocate
// until the process ends; this program shows windows, so those are not
// counted as leaks here (the program's own allocations still are).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
           "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgdk_pixbuf-2.0.so\n"
           "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangocairo-1.0.so\nleak:libpangoft2-1.0.so\n"
           "leak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\n"
           "leak:libX11.so\nleak:libxkbcommon.so\nleak:libepoxy.so\nleak:libsoup-3.0.so\nleak:librsvg-2.so\n";
}

// Modules that GTK and the drawing libraries load for a moment stay loaded,
// so that what they keep is told by their names above (a module that is
// gone leaves an anonymous frame nothing can be matched against).
extern "C" int dlclose(void*) { return 0; }

namespace fs = std::filesystem;

namespace {

class GtkSheets : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (GtkTest::k_underThreadSanitizer || !GtkTest::VirtualDisplay::Available())
            return;
        s_folder = new Tarvolin::Test::TempFolder("tarvolin-gtk-sheets-");
        s_display = new GtkTest::VirtualDisplay(s_folder->Path("display"));
        if (!s_display->Started())
            return;
        for (const std::string& variable : s_display->Environment()) {
            const size_t equals = variable.find('=');
            setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
        s_open = GtkFrontEnd::OpenDisplay();
        // A skin of flat colours, as a folder of pictures.
        const std::string skin = s_folder->Path("skin");
        fs::create_directories(skin);
        const std::string convert = Tarvolin::Test::HaveProgram("convert") ? "convert" : "magick";
        for (const auto& picture : {std::make_pair("progressbar.png", "#00ff00"), std::make_pair("progressbar_empty.png", "#ff0000")})
            Tarvolin::Test::RunProgram({convert, "-size", "480x24", std::string("xc:") + picture.second, skin + "/" + picture.first});
        Tarvolin::Test::RunProgram({convert, "-size", "520x150", "xc:#336699", skin + "/main_backgnd.png"});
        GetSkinArchive().Open(skin.c_str(), skin.c_str());
    }
    static void TearDownTestSuite()
    {
        // The display stays open to the end: GTK holds it for the process.
        if (s_open)
            gdk_display_flush(gdk_display_get_default());
        delete s_display;
        delete s_folder;
        s_display = nullptr;
        s_folder = nullptr;
    }

    void SetUp() override
    {
        if (GtkTest::k_underThreadSanitizer) {
            GTEST_SKIP() << "WebKitGTK and JavaScriptCore are not built for ThreadSanitizer: it reports races inside their own locks (WTF::ParkingLot)";
        }
        if (!GtkTest::VirtualDisplay::Available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        ASSERT_TRUE(s_open) << "the virtual display did not open";
        m_frontEnd = std::make_unique<GtkFrontEnd>();
        m_app = std::make_unique<InstallerApp>(m_frontEnd.get());
        m_frontEnd->ShowMainWindow("Sample Quest", "Sample Quest");
    }
    void TearDown() override
    {
        m_app.reset();
        m_frontEnd.reset();
    }

    // Runs the loop until done answers true; false after the time given.
    bool RunUntil(const std::function<bool()>& done, int milliseconds = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        bool met = false;
        MainThreadQueue::Instance().RunUntil(
            [&] {
                m_frontEnd->Idle();
                met = done();
                return met || std::chrono::steady_clock::now() > deadline;
            },
            true, 20);
        return met;
    }

    // Posts an action that runs once the sheet is up (pressing a button as
    // a person would, through the queue).
    void WhenShown(const std::string& sheet, std::function<void()> action)
    {
        auto poll = std::make_shared<std::function<void()>>();
        auto started = std::chrono::steady_clock::now();
        *poll = [this, sheet, action, poll, started] {
            if (m_frontEnd->IsSheetShown(sheet) ||
                std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
                action();
                *poll = nullptr; // breaks the cycle
                return;
            }
            std::function<void()> again = *poll;
            g_timeout_add(20, [](gpointer data) {
                auto* call = static_cast<std::function<void()>*>(data);
                (*call)();
                delete call;
                return G_SOURCE_REMOVE;
            }, new std::function<void()>(again));
        };
        MainThreadQueue::Instance().Post(*poll, false);
    }

    GtkFrontEnd::ControlInfo Control(const std::string& name)
    {
        GtkFrontEnd::ControlInfo info;
        EXPECT_TRUE(m_frontEnd->FindControl(name, &info)) << name;
        return info;
    }

    void Press(const std::string& name)
    {
        std::string why;
        EXPECT_TRUE(m_frontEnd->PressButton(name, &why)) << name << ": " << why;
    }

    static Tarvolin::Test::TempFolder* s_folder;
    static GtkTest::VirtualDisplay* s_display;
    static bool s_open;
    std::unique_ptr<GtkFrontEnd> m_frontEnd;
    std::unique_ptr<InstallerApp> m_app;
};

Tarvolin::Test::TempFolder* GtkSheets::s_folder = nullptr;
GtkTest::VirtualDisplay* GtkSheets::s_display = nullptr;
bool GtkSheets::s_open = false;

TEST_F(GtkSheets, TheErrorSheetsSecondButtonGoesAndComesBackAndEachButtonAnswers)
{
    const ResultList results{Result(Result::ERROR, "The disc is full. See www.example.test for help."),
                             Result(Result::SUCCESS, ""), Result(Result::WARNING, "Second line")};
    GtkFrontEnd::ControlInfo second;
    std::string list;
    WhenShown("error", [&] {
        second = Control("error.button2");
        list = Control("error.list").title;
        EXPECT_EQ(Control("error.button1").title, "OK");
        EXPECT_EQ(Control("error.message").title, "Something went wrong");
        EXPECT_EQ(m_frontEnd->CurrentSheet(), "error");
        Press("error.button2");
    });
    EXPECT_EQ(m_app->ShowMessageDialog(results, "Something went wrong", "&OK", "Re&try", 1), 2);
    EXPECT_TRUE(second.visible);
    EXPECT_EQ(second.title, "Retry");
    // Two messages (the empty one is left out), the separator between them.
    EXPECT_NE(list.find("The disc is full. See www.example.test for help.\n\n"), std::string::npos) << list;
    EXPECT_NE(list.find("Second line"), std::string::npos) << list;
    EXPECT_FALSE(m_frontEnd->IsSheetShown("error"));

    // One button: the second is gone and cannot be pressed.
    std::string why;
    WhenShown("error", [&] {
        second = Control("error.button2");
        EXPECT_FALSE(m_frontEnd->PressButton("error.button2", &why));
        Press("error.button1");
    });
    EXPECT_EQ(m_app->ShowMessageDialog(results, "Once more", "OK", nullptr, 1), 1);
    EXPECT_FALSE(second.visible);
    EXPECT_EQ(why, "hidden");

    // Two again: it is back.
    WhenShown("error", [&] {
        second = Control("error.button2");
        Press("error.button1");
    });
    EXPECT_EQ(m_app->ShowMessageDialog(results, "And again", "OK", "Cancel", 1), 1);
    EXPECT_TRUE(second.visible);
}

TEST_F(GtkSheets, TheDiscRequestWaitsUntilItIsCancelled)
{
    m_app->SetDiscPollInterval(50);
    std::string text;
    WhenShown("disc", [&] {
        text = Control("disc.text").title;
        EXPECT_EQ(Control("disc.cancel").title, InstallerApp::RemoveMnemonic(FormatLocalized("{Cancel}")));
        Press("disc.cancel");
    });
    EXPECT_EQ(m_app->RequestCDDialog("NO SUCH DISC", "Setup.dat", "Disc 2"), "");
    EXPECT_EQ(text, LocalizedFormat("{PleaseInsertCD%s}", "Disc 2"));
    EXPECT_FALSE(m_frontEnd->IsSheetShown("disc"));
}

TEST_F(GtkSheets, ThePlainProgressSheetDrawsItsBarFromTheSkinAndWaitsForOK)
{
    m_app->ProgressSheetShow("");
    ASSERT_TRUE(RunUntil([&] { return m_frontEnd->IsSheetShown("progress"); }));
    EXPECT_FALSE(m_frontEnd->IsSheetShown("notes"));
    m_app->ProgressSheetUpdateBar(0.5f, 0.0f, std::string());
    m_app->ProgressSheetUpdateBar(0.4f, 0.0f, std::string()); // never backwards
    m_app->ProgressSheetSetMessage("Copying files", std::string(), 0);
    ASSERT_TRUE(RunUntil([&] { return Control("progress.text").title == "Copying files"; }));
    EXPECT_EQ(Control("progress.bar").title, "0.500");
    EXPECT_TRUE(Control("progress.button").enabled);

    // The bar: 480-point pictures, margins of 13: the full colour up to
    // 13 + 454 / 2 = 240 points from the bar's left edge, the empty one
    // from there.
    GtkWidget* window = m_frontEnd->WindowNamed("progress");
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(window); }));
    RunUntil([] { return false; }, 200);
    GtkWidget* bar = m_frontEnd->WidgetNamed("progress.bar");
    int barX = 0, barY = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(bar, window, 0, 0, &barX, &barY));
    const std::string png = s_folder->Path("progress.png");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(window),
                                                          gtk_widget_get_allocated_height(window));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    auto pixel = [&](int x) {
        const Tarvolin::Test::ProgramResult result = Tarvolin::Test::RunProgram(
            {"convert", png, "-format", "%[hex:p{" + std::to_string(barX + x) + "," + std::to_string(barY + 12) + "}]", "info:"});
        return result.output.substr(0, 6);
    };
    EXPECT_EQ(pixel(239), "00FF00");
    EXPECT_EQ(pixel(240), "FF0000");

    // The end: the button becomes OK and the wait ends when it is pressed.
    std::string title;
    WhenShown("progress", [&] {
        MainThreadQueue::Instance().Post(
            [&] {
                title = Control("progress.button").title;
                Press("progress.button");
            },
            false);
    });
    m_app->ProgressSheetWaitForOK();
    EXPECT_EQ(title, InstallerApp::RemoveMnemonic(FormatLocalized("{OK}")));
    m_app->ProgressSheetHide();
    EXPECT_FALSE(m_frontEnd->IsSheetShown("progress"));
}

TEST_F(GtkSheets, WithoutTheBarsPicturesTheToolkitsOwnBarFollowsTheInstall)
{
    // A skin without the bar's pictures.
    const std::string bare = s_folder->Path("bare-skin");
    fs::create_directories(bare);
    GetSkinArchive().Close();
    ASSERT_TRUE(GetSkinArchive().Open(bare.c_str(), bare.c_str()));
    m_app->ProgressSheetShow("");
    ASSERT_TRUE(RunUntil([&] { return m_frontEnd->IsSheetShown("progress"); }));
    EXPECT_FALSE(Control("progress.bar").visible);
    EXPECT_TRUE(Control("progress.plainBar").visible);
    for (const float value : {0.25f, 0.75f}) {
        m_app->ProgressSheetUpdateBar(value, 0.0f, std::string());
        char shown[16];
        std::snprintf(shown, sizeof shown, "%.3f", value);
        EXPECT_TRUE(RunUntil([&] { return Control("progress.plainBar").title == shown; })) << shown;
    }
    m_app->ProgressSheetHide();
    // With the pictures back, the skinned bar is the one shown again.
    GetSkinArchive().Close();
    ASSERT_TRUE(GetSkinArchive().Open(s_folder->Path("skin").c_str(), s_folder->Path("skin").c_str()));
    m_app->ProgressSheetShow("");
    ASSERT_TRUE(RunUntil([&] { return m_frontEnd->IsSheetShown("progress"); }));
    EXPECT_TRUE(Control("progress.bar").visible);
    EXPECT_FALSE(Control("progress.plainBar").visible);
    m_app->ProgressSheetHide();
}

TEST_F(GtkSheets, TheWebSheetShowsItsPageUntilItsCloseButton)
{
    const std::string page = s_folder->Path("page.html");
    Tarvolin::Test::WriteFile(page, std::string("<html><head><title>Offer</title></head><body>"
                                                "<a id=\"web\" href=\"http://example.test/offer\">offer</a>"
                                                "<a id=\"file\" href=\"file:///etc/hostname\">file</a></body></html>"));
    std::vector<std::string> opened;
    SetLinkOpener([&opened](const std::string& address) {
        opened.push_back(address);
        return true;
    });
    m_frontEnd->ShowWebSheet(FileAddress(page));
    GtkWidget* view = m_frontEnd->WebViewNamed("web.page");
    ASSERT_TRUE(RunUntil([&] { return OwnDocumentLoaded(view) && Control("web.page").title == "Offer"; }));
    EXPECT_EQ(m_frontEnd->CurrentSheet(), "web");
    for (const char* id : {"web", "file"})
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view),
                                            (std::string("document.getElementById('") + id + "').click()").c_str(), -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(RunUntil([&] { return !opened.empty(); }));
    RunUntil([] { return false; }, 300);
    SetLinkOpener(nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{"http://example.test/offer"});
    EXPECT_EQ(Control("web.page").title, "Offer"); // the page stayed
    EXPECT_EQ(Control("web.close").title, InstallerApp::RemoveMnemonic(FormatLocalized("{OK}")));
    Press("web.close");
    EXPECT_FALSE(m_frontEnd->IsSheetShown("web"));
}

} // namespace

#endif
