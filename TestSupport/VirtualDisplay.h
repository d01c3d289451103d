// A virtual X display of a test's own: an Xvfb server on a display number it
// picks itself (-displayfd), listening on no TCP port, its log in a folder
// the caller gives, killed when the test program dies and stopped when the
// object goes. Tests that need it skip when Started() is false (Reason()
// says why).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test {

class VirtualDisplay {
public:
    static bool Available() { return HaveProgram("Xvfb"); }

    // Starts the server with one screen of the given size ("1280x1024x24");
    // its log is "<folder>/Xvfb.log" (the folder is made when missing).
    explicit VirtualDisplay(const std::string& folder, const std::string& screen = "1280x1024x24")
    {
        const std::string xvfb = FindProgram("Xvfb");
        if (xvfb.empty()) {
            m_reason = "Xvfb is not installed";
            return;
        }
        ::mkdir(folder.c_str(), 0700);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            m_reason = "no pipe";
            return;
        }
        const std::string log = folder + "/Xvfb.log";
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The server writes the display number on the pipe once it accepts
        // clients; only its copy of the write end survives the exec.
        std::vector<std::string> arguments = {xvfb,  "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp",
                                              "-screen", "0",      screen,                   "-noreset"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::fcntl(ready[1], F_SETFD, 0);
            if (::chdir(folder.c_str()) != 0)
                ::_exit(126);
            if (logFd >= 0) {
                ::dup2(logFd, STDOUT_FILENO);
                ::dup2(logFd, STDERR_FILENO);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        if (logFd >= 0)
            ::close(logFd);
        if (m_pid < 0) {
            ::close(ready[0]);
            m_reason = "fork failed";
            return;
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{ready[0], POLLIN, 0};
            if (::poll(&wait, 1, 500) <= 0)
                continue;
            char chunk[32];
            const ssize_t n = ::read(ready[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            number.append(chunk, static_cast<size_t>(n));
        }
        ::close(ready[0]);
        if (number.find('\n') == std::string::npos) {
            m_reason = "Xvfb did not start: " + ReadFile(log);
            Stop();
            return;
        }
        number.resize(number.find('\n'));
        m_display = ":" + number;
    }
    ~VirtualDisplay() { Stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool Started() const { return !m_display.empty(); }
    // ":N", empty when the server did not start.
    const std::string& Name() const { return m_display; }
    const std::string& Reason() const { return m_reason; }

    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            WaitForExit(m_pid);
            m_pid = -1;
        }
        m_display.clear();
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_reason;
};

} // namespace Tarvolin::Test
