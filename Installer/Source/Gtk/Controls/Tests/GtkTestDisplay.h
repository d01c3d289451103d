// The display of the GTK tests: an Xvfb server of the test program's own,
// started once per test program on a display number it picks itself
// (-displayfd), with GTK's folders, settings and caches in a private folder;
// stopped when the program's environments end. Tests wait on events through the GLib main
// loop (WaitFor), never on sleeps, and look at pixels through ImageMagick.
//
// Without Xvfb (or when GTK cannot open the display) every test that needs
// the display skips.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"
#include "TestSupport/VirtualDisplay.h"

namespace GtkTest {

class Display {
public:
    static Display& Get()
    {
        static Display display;
        return display;
    }

    // Starts the server and GTK on the first call; false (with the reason
    // in Reason()) when there is no display to be had.
    bool Open()
    {
        if (m_tried)
            return m_open;
        m_tried = true;
        if (!Tarvolin::Test::VirtualDisplay::Available()) {
            m_reason = "Xvfb is not installed";
            return false;
        }
        m_folder = Tarvolin::Test::MakeTestFolder("tarvolin-gtk-");
        if (m_folder.empty()) {
            m_reason = "no private folder";
            return false;
        }
        m_server = std::make_unique<Tarvolin::Test::VirtualDisplay>(m_folder);
        if (!m_server->Started()) {
            m_reason = m_server->Reason();
            Stop();
            return false;
        }
        m_display = m_server->Name();
        ::setenv("DISPLAY", m_display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_A11Y", "none", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("GTK_THEME", "Adwaita", 1);
        ::setenv("GDK_SCALE", "1", 1);
        ::setenv("GDK_DPI_SCALE", "1", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const std::string folder = m_folder + "/" + name;
            ::mkdir(folder.c_str(), 0700);
            ::setenv(name, folder.c_str(), 1);
        }
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!gtk_init_check(nullptr, nullptr)) {
            m_reason = "GTK cannot open display " + m_display;
            Stop();
            return false;
        }
        m_open = true;
        return true;
    }

    const std::string& Reason() const { return m_reason; }
    const std::string& Name() const { return m_display; }
    // A private folder of the program's own (removed at the end).
    const std::string& Folder() const { return m_folder; }

    ~Display() { Stop(); }

    // Stops the server and removes the folder (DisplayEnvironment).
    void Close()
    {
        Stop();
        m_open = false;
    }

private:
    Display() = default;
    void Stop()
    {
        m_server.reset();
        if (!m_folder.empty())
            Tarvolin::Test::RemoveTree(m_folder);
        m_folder.clear();
    }

    bool m_tried = false;
    bool m_open = false;
    std::unique_ptr<Tarvolin::Test::VirtualDisplay> m_server;
    std::string m_display;
    std::string m_folder;
    std::string m_reason;
};

// The display goes with the test program's environments, not at the
// program's exit: before the program's temporary folder, which holds the
// display's folder, is looked at and removed
// (TestSupport/TestTemporaryFolder.cpp).
class DisplayEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Display::Get().Close(); }
};

inline ::testing::Environment* const g_displayEnvironment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Skips the test when there is no display.
#define GTK_TEST_REQUIRE_DISPLAY()                                                                                    \
    do {                                                                                                              \
        if (!::GtkTest::Display::Get().Open())                                                                        \
            GTEST_SKIP() << ::GtkTest::Display::Get().Reason();                                                       \
    } while (0)

// Runs the main loop until the condition holds or the time is up (a timer
// wakes the loop at least every 50 ms); whether it holds.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    g_source_remove(tick);
    return held;
}

// Runs whatever the main loop has pending now, and waits until the X
// server has handled every request sent so far.
inline void Settle()
{
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
}

// ImageMagick: "magick" (version 7) or "convert" (version 6).
inline std::vector<std::string> ConvertCommand()
{
    if (Tarvolin::Test::HaveProgram("magick"))
        return {"magick"};
    if (Tarvolin::Test::HaveProgram("convert"))
        return {"convert"};
    return {};
}

// The colour of a pixel of a picture file as ImageMagick reads it:
// "RRGGBB" (upper-case hex), or "" when it cannot be read.
inline std::string PixelAt(const std::string& file, int x, int y)
{
    std::vector<std::string> command = ConvertCommand();
    if (command.empty())
        return {};
    command.insert(command.end(), {file, "-alpha", "off", "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "+repage", "-depth", "8",
                                   "txt:-"});
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(command);
    const size_t hash = run.output.find('#', run.output.find('\n'));
    if (run.exitCode != 0 || hash == std::string::npos || hash + 7 > run.output.size())
        return {};
    return run.output.substr(hash + 1, 6);
}

// The mean opacity (0 to 1) of a rectangle of a picture file, read by
// ImageMagick; negative when it cannot be read.
inline double MeanOpacity(const std::string& file, int x, int y, int width, int height)
{
    std::vector<std::string> command = ConvertCommand();
    if (command.empty())
        return -1;
    command.insert(command.end(), {file, "-crop",
                                   std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
                                       "+" + std::to_string(y),
                                   "+repage", "-alpha", "extract", "-format", "%[fx:mean]", "info:"});
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(command);
    if (run.exitCode != 0 || run.output.empty())
        return -1;
    return std::strtod(run.output.c_str(), nullptr);
}

// Makes a picture file of one flat colour ("#RRGGBB") with ImageMagick;
// `format` "PNG24" or "BMP3".
inline bool MakeFlatPicture(const std::string& path, int width, int height, const std::string& colour,
                            const std::string& format = "PNG24")
{
    std::vector<std::string> command = ConvertCommand();
    if (command.empty())
        return false;
    command.insert(command.end(), {"-size", std::to_string(width) + "x" + std::to_string(height), "xc:" + colour,
                                   format + ":" + path});
    return Tarvolin::Test::RunProgram(command).exitCode == 0;
}

} // namespace GtkTest
