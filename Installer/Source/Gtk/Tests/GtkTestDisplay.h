// What the windowed front end's tests share: a virtual display of their own
// (Xvfb with -displayfd, its files in a private folder, stopped at the end),
// the environment the web engine needs (private runtime, home and cache
// folders, software drawing), and a client of the front end's test control
// channel.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TestSupport.h"
#include "TestSupport/VirtualDisplay.h"

namespace GtkTest {

// Whether the build runs under ThreadSanitizer: GTK and WebKit are not
// built for it, so the windowed tests skip there.
#if defined(__SANITIZE_THREAD__)
constexpr bool k_underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool k_underThreadSanitizer = true;
#else
constexpr bool k_underThreadSanitizer = false;
#endif
#else
constexpr bool k_underThreadSanitizer = false;
#endif

// A virtual display started for one test.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& folder) : m_folder(folder), m_server(folder, "1024x768x24") {}

    static bool Available() { return Tarvolin::Test::VirtualDisplay::Available(); }
    bool Started() const { return m_server.Started(); }
    const std::string& Name() const { return m_server.Name(); }

    // The environment of a program on this display: the display, private
    // runtime, home, cache and configuration folders, software drawing.
    std::vector<std::string> Environment() const
    {
        namespace fs = std::filesystem;
        for (const char* sub : {"runtime", "home", "cache", "config", "data"})
            fs::create_directories(m_folder + "/" + sub);
        fs::permissions(m_folder + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
        return {"DISPLAY=" + m_server.Name(),
                "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
                "HOME=" + m_folder + "/home",
                "XDG_CACHE_HOME=" + m_folder + "/cache",
                "XDG_CONFIG_HOME=" + m_folder + "/config",
                "XDG_DATA_HOME=" + m_folder + "/data",
                "XDG_STATE_HOME=" + m_folder + "/state",
                "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                "LIBGL_ALWAYS_SOFTWARE=1",
                "GDK_BACKEND=x11",
                "NO_AT_BRIDGE=1",
                "GTK_A11Y=none"};
    }

private:
    std::string m_folder;
    Tarvolin::Test::VirtualDisplay m_server;
};

// A client of the front end's control channel.
class ControlClient {
public:
    ~ControlClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    // Connects to the socket, trying until the program listens (at most
    // the time given).
    bool Connect(const std::string& path, int milliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return true;
            close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Sends one command and reads its answer up to the line "ok" or
    // "error ..."; the data lines before it go to lines. The answer's last
    // line ("ok", "error ...", or "error no answer").
    std::string Command(const std::string& command, std::vector<std::string>* lines = nullptr, int milliseconds = 60000)
    {
        if (m_fd < 0)
            return "error not connected";
        const std::string text = command + "\n";
        if (send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return "error send";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const size_t end = m_input.find('\n');
            if (end != std::string::npos) {
                const std::string line = m_input.substr(0, end);
                m_input.erase(0, end + 1);
                if (line == "ok" || line.rfind("error", 0) == 0)
                    return line;
                if (lines != nullptr)
                    lines->push_back(line);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "error no answer";
            pollfd wait = {m_fd, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return "error no answer";
            m_input.append(buffer, static_cast<size_t>(n));
        }
    }

    // The single data line of a command ("" when it failed).
    std::string Line(const std::string& command)
    {
        std::vector<std::string> lines;
        if (Command(command, &lines) != "ok" || lines.empty())
            return std::string();
        return lines.front();
    }

    struct Control {
        std::string title;
        bool enabled = false;
        bool visible = false;
        bool found = false;
    };
    Control Get(const std::string& name)
    {
        Control control;
        const std::string line = Line("get " + name);
        const std::string prefix = "control " + name + "\t";
        if (line.rfind(prefix, 0) != 0)
            return control;
        const std::string rest = line.substr(prefix.size());
        const size_t a = rest.rfind('\t');
        const size_t b = rest.rfind('\t', a - 1);
        control.title = rest.substr(0, b);
        control.enabled = rest.substr(b + 1, a - b - 1) == "1";
        control.visible = rest.substr(a + 1) == "1";
        control.found = true;
        return control;
    }

    // "x y w h" of a control on the screen.
    bool Geometry(const std::string& name, int* x, int* y, int* width, int* height)
    {
        const std::string line = Line("geometry " + name);
        return std::sscanf(line.c_str(), "geometry %d %d %d %d", x, y, width, height) == 4;
    }

private:
    int m_fd = -1;
    std::string m_input;
};

} // namespace GtkTest
