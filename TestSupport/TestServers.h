// Servers that tests and benchmarks start for themselves: nginx with a
// private configuration, socat listeners, Python's http.server. Every one
// listens on 127.0.0.1 on a free port, runs in a process group of its own
// with its output in a file of its private folder, and is stopped (its
// group ended, its exit waited for) when its holder goes, or killed by the
// system when the thread that started it ends first (a crashed test).
//
// Only the C++ library and POSIX are used here, so that benchmarks can share
// it; failures are answered, and the caller decides what they mean.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test {

// A port on 127.0.0.1 that nothing listens on at the moment (the system
// picks it); 0 when none can be had.
inline std::uint16_t FreeLoopbackPort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

// A port on 127.0.0.1 that refuses every connection for the holder's life:
// a socket is bound to it (a port the system picks) and never listens, so
// connections to it are refused and no other program can take the port
// meanwhile (a port merely found free can be taken by anyone before it is
// used). Port() is 0 when none could be had.
class RefusingPort {
public:
    RefusingPort()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    int m_socket = -1;
    std::uint16_t m_port = 0;
};

// True when a socket listens on the local TCP port (seen in
// /proc/net/tcp, so no connection is made to find out); with a process id,
// only when that process holds the listening socket, so that a port another
// program took in the meantime does not count.
inline bool IsListeningOn(std::uint16_t port, pid_t owner = -1)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || local.size() <= 5 || local.compare(local.size() - 5, 5, wanted) != 0)
            continue;
        if (owner <= 0)
            return true;
        const std::string link = "socket:[" + inode + "]";
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(owner) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            char target[128];
            const ssize_t n = readlink(it->path().c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == link)
                return true;
        }
    }
    return false;
}

// Whether a process of the group other than a zombie is there (seen in
// /proc): the group's unreaped leader does not count.
inline bool GroupHasLiveMembers(pid_t group)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (command) state ppid pgrp ...": the command may hold blanks
        // and parentheses, so the fields are read after the last ')'. A
        // process that ends meanwhile (its file cannot be opened, or its read
        // fails with ESRCH) reads as "" and is passed over.
        const std::string stat = ReadFile(it->path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, processGroup = 0;
        fields >> state >> parent >> processGroup;
        if (fields && processGroup == group && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

// A program running in the background in a process group of its own, its
// standard output and error in a file. Stopping asks the whole group to end
// (SIGTERM), gives every member up to ten seconds to do so (a program that
// starts others, or one that tidies up at its end, such as a daemon removing
// its files in /tmp), then ends what is left (SIGKILL) and waits for the
// program.
class BackgroundProgram {
public:
    BackgroundProgram() = default;
    ~BackgroundProgram() { Stop(); }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Starts the program (looked up in PATH unless it holds a '/'). It ends
    // with the thread that started it, should the test die before stopping
    // it, so a crashed test leaves no server behind.
    bool Start(const std::vector<std::string>& arguments, const std::string& outputFile)
    {
        Stop();
        if (arguments.empty())
            return false;
        const std::string program =
            arguments[0].find('/') != std::string::npos ? arguments[0] : FindProgram(arguments[0]);
        if (program.empty())
            return false;
        const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output < 0)
            return false;
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        Internal::ArgumentVector argv(arguments);
        const pid_t parent = getpid();
        // Everything the child needs is made before the fork; between fork
        // and exec it makes only system calls.
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal = 1; signal < NSIG; ++signal)
                if (signal != SIGKILL && signal != SIGSTOP)
                    ::signal(signal, SIG_DFL);
            if (input >= 0)
                dup2(input, STDIN_FILENO);
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
            execve(program.c_str(), argv.data(), environ);
            _exit(127);
        }
        close(output);
        if (input >= 0)
            close(input);
        if (pid < 0)
            return false;
        // Also here, so that the group exists before anyone signals it.
        setpgid(pid, pid);
        m_pid = pid;
        return true;
    }

    // True while the program has not ended. An ended program is not reaped
    // until Stop, so its process group stays ours to end until then.
    bool Running()
    {
        if (m_pid <= 0)
            return false;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        return info.si_pid != m_pid;
    }

    // Waits up to timeoutMs for the program to end by itself; true when it
    // did.
    bool WaitForExit(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Running()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(-m_pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (GroupHasLiveMembers(m_pid) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Whatever is left of the group (a program that ignored the request)
        // ends now; the unreaped leader keeps the group's number from being
        // reused meanwhile.
        kill(-m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Waits until the program listens on the port; false when it ended or
// timeoutMs passed first.
inline bool WaitUntilListening(BackgroundProgram& program, std::uint16_t port, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (IsListeningOn(port, program.Pid()))
            return true;
        if (!program.Running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A listener on 127.0.0.1 started by the test: its arguments hold "{PORT}"
// where the port goes. A few ports are tried when the first is taken in the
// meantime.
class LoopbackServer {
public:
    explicit LoopbackServer(const std::string& name = "server") : m_folder("tarvolin-" + name + "-") {}
    ~LoopbackServer() { Stop(); }

    bool Start(const std::vector<std::string>& arguments)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreeLoopbackPort();
            if (m_port == 0)
                continue;
            std::vector<std::string> filled;
            for (std::string argument : arguments) {
                for (std::size_t at; (at = argument.find("{PORT}")) != std::string::npos;)
                    argument.replace(at, 6, std::to_string(m_port));
                filled.push_back(argument);
            }
            if (m_program.Start(filled, m_folder.Path("output.txt")) && WaitUntilListening(m_program, m_port))
                return true;
            m_program.Stop();
        }
        m_port = 0;
        return false;
    }

    void Stop() { m_program.Stop(); }
    bool WaitForExit(int timeoutMs) { return m_program.WaitForExit(timeoutMs); }

    std::uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    const TempFolder& Folder() const { return m_folder; }
    std::string Output() const { return ReadFile(m_folder.Path("output.txt")); }

protected:
    TempFolder m_folder;
    BackgroundProgram m_program;
    std::uint16_t m_port = 0;
};

// nginx (the Debian package's program, never its service) in the
// foreground, without a master process, with a prefix, configuration, logs
// and temporary paths in a private folder, serving `root` on 127.0.0.1.
// The access log has one line a request: connection number, method, URI,
// status, Range header. Paths under /access-log-marker- are the server's
// own (see Settle).
// `serverLines` go into the server block (locations and the like),
// `httpLines` into the http block (such as a log format of the test's own).
class NginxServer : public LoopbackServer {
public:
    NginxServer() : LoopbackServer("nginx") {}

    static std::string Program()
    {
        const std::string found = FindProgram("nginx");
        if (!found.empty())
            return found;
        return access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "";
    }

    bool Start(const std::string& root, const std::string& serverLines = {}, const std::string& httpLines = {})
    {
        const std::string program = Program();
        if (program.empty())
            return false;
        const std::string prefix = m_folder.Folder();
        const std::string config = prefix + "/nginx.conf";
        std::ostringstream text;
        text << "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid " << prefix << "/nginx.pid;\n"
                "error_log " << prefix << "/error.log;\n"
                "events { worker_connections 512; }\n"
                "http {\n"
                "  default_type application/octet-stream;\n"
                "  log_format tests '$connection $request_method $request_uri $status \"$http_range\"';\n"
                "  access_log " << prefix << "/access.log tests;\n"
                "  client_body_temp_path " << prefix << "/client_body;\n"
                "  proxy_temp_path " << prefix << "/proxy;\n"
                "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
                "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
                "  scgi_temp_path " << prefix << "/scgi;\n"
             << httpLines << "\n"
                "  server {\n"
                "    listen 127.0.0.1:{PORT};\n"
                "    root " << root << ";\n"
                "    location ^~ " << k_markerPath << " { return 204; }\n"
             << serverLines << "\n"
                "  }\n"
                "}\n";
        m_configTemplate = text.str();
        // The configuration names the port, so it is written per attempt.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreeLoopbackPort();
            if (m_port == 0)
                continue;
            std::string filled = m_configTemplate;
            for (std::size_t at; (at = filled.find("{PORT}")) != std::string::npos;)
                filled.replace(at, 6, std::to_string(m_port));
            if (!WriteFile(config, filled))
                return false;
            if (m_program.Start({program, "-p", prefix + "/", "-c", config, "-e", prefix + "/error.log"},
                                m_folder.Path("output.txt")) &&
                WaitUntilListening(m_program, m_port))
                return true;
            m_program.Stop();
        }
        m_port = 0;
        return false;
    }

    // Starts a stopped server again on the port and with the configuration
    // it had (clients that kept the old address reach it again); false when
    // it never started or the port was taken meanwhile.
    bool Restart()
    {
        if (m_port == 0 || m_configTemplate.empty())
            return false;
        Stop();
        const std::string program = Program();
        const std::string prefix = m_folder.Folder();
        const std::string config = prefix + "/nginx.conf";
        std::string filled = m_configTemplate;
        for (std::size_t at; (at = filled.find("{PORT}")) != std::string::npos;)
            filled.replace(at, 6, std::to_string(m_port));
        if (program.empty() || !WriteFile(config, filled))
            return false;
        if (m_program.Start({program, "-p", prefix + "/", "-c", config, "-e", prefix + "/error.log"},
                            m_folder.Path("output.txt")) &&
            WaitUntilListening(m_program, m_port))
            return true;
        m_program.Stop();
        return false;
    }

    // The access log as it is now (no waiting): its whole lines, the
    // markers of Settle left out.
    std::string AccessLogNow() const
    {
        const std::string text = ReadFile(m_folder.Path("access.log"));
        std::string log;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string_view line(text.data() + start, end + 1 - start);
            if (line.find(k_markerPath) == std::string_view::npos)
                log.append(line);
        }
        return log;
    }

    // The access log once it has at least `lines` lines. nginx writes a
    // request's line as it ends the request, which can be just after the
    // client has read the whole answer, so a caller that knows how many
    // requests were made waits for their lines. The limit is a hang guard:
    // when it passes, the log is answered as it is (and the caller's
    // assertions show what is missing).
    std::string AccessLog(std::size_t lines, int limitMs = k_logLimitMs) const
    {
        std::string log;
        WaitUntil([&] { return Lines(log = AccessLogNow()) >= lines; }, limitMs);
        return log;
    }

    // How many lines of the access log hold the text, now.
    std::size_t Logged(const std::string& text) const
    {
        std::size_t count = 0;
        std::istringstream log(AccessLogNow());
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos)
                ++count;
        return count;
    }

    // Waits until at least `count` lines hold the text; whether they came
    // within the limit (a hang guard).
    bool WaitForLogged(const std::string& text, std::size_t count, int limitMs = k_logLimitMs) const
    {
        return WaitUntil([&] { return Logged(text) >= count; }, limitMs);
    }

    // Brings every request that was answered before the call into the log,
    // so that the log may show that a request was not made, or that no
    // more were: waits for `lines` lines first, then asks for a marker of
    // its own on a new connection and waits for the marker's line. nginx
    // runs here as one process of one thread that handles one event at a
    // time, and it logs a request in the same handler that sends the end of
    // its answer (or, in a lingering close, in the handler of the client's
    // close). The marker's request is read by a handler that runs after
    // the client read those answers (or closed those connections), events
    // being handled in the order they come, so the lines of those requests
    // are in the log above the marker's. False when the lines or the marker
    // did not come within the limit (a hang guard).
    bool Settle(std::size_t lines = 0, int limitMs = k_logLimitMs) const
    {
        if (Lines(AccessLog(lines, limitMs)) < lines)
            return false;
        const std::string path = k_markerPath + std::to_string(++m_markers);
        if (!Fetch(path, limitMs))
            return false;
        const std::string logged = path + " ";
        return WaitUntil([&] { return ReadFile(m_folder.Path("access.log")).find(logged) != std::string::npos; },
                         limitMs);
    }

    std::string ErrorLog() const { return ReadFile(m_folder.Path("error.log")); }

private:
    static constexpr int k_logLimitMs = 30000;
    // The markers' location; its answers are short and need no file.
    static constexpr const char* k_markerPath = "/access-log-marker-";

    static std::size_t Lines(const std::string& log)
    {
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    // One GET of the path on a connection of its own, which nginx is asked
    // to close after the answer, read to its end; whether an answer came.
    bool Fetch(const std::string& path, int limitMs) const
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        // The limit holds for each connect, send and receive.
        timeval limit{};
        limit.tv_sec = limitMs / 1000;
        limit.tv_usec = (limitMs % 1000) * 1000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        for (std::size_t sent = 0; ok && sent < request.size();) {
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        while (ok) {
            char buffer[4096];
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        close(s);
        return ok && answer.rfind("HTTP/1.", 0) == 0;
    }

    std::string m_configTemplate;
    mutable std::atomic<unsigned> m_markers{0};
};

// Python's http.server serving a folder; it ignores Range headers.
class PythonHttpServer : public LoopbackServer {
public:
    PythonHttpServer() : LoopbackServer("python-http") {}

    bool Start(const std::string& root)
    {
        return LoopbackServer::Start(
            {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root, "{PORT}"});
    }
};

// socat listening on 127.0.0.1 for one connection.
class SocatServer : public LoopbackServer {
public:
    SocatServer() : LoopbackServer("socat") {}

    // Writes everything a client sends into the file and answers nothing:
    // a recorder, and a silent server.
    bool StartRecorder(const std::string& file)
    {
        return Start({"socat", "-u", "TCP-LISTEN:{PORT},bind=127.0.0.1,reuseaddr", "CREATE:" + file});
    }

    // Like StartRecorder, but for every connection (one process each), all
    // of them appending to the file: a silent listener that keeps accepting.
    bool StartAppendingRecorder(const std::string& file)
    {
        return Start({"socat", "-u", "TCP-LISTEN:{PORT},bind=127.0.0.1,reuseaddr,fork",
                      "OPEN:" + file + ",creat,append"});
    }

    // Answers one connection with the bytes of the file (what the client
    // sends is read and dropped), then closes. `listenOptions` are added to
    // the listening address (such as ",linger=0").
    bool StartReply(const std::string& file, const std::string& listenOptions = {})
    {
        return Start({"socat", "TCP-LISTEN:{PORT},bind=127.0.0.1,reuseaddr" + listenOptions,
                      "OPEN:" + file + ",rdonly!!OPEN:/dev/null,wronly"});
    }

    // An echo peer: every connection (one process each, up to `backlog`
    // waiting) gets back what it sends, until it closes.
    bool StartEcho(int backlog = 128)
    {
        return Start({"socat", "TCP-LISTEN:{PORT},bind=127.0.0.1,reuseaddr,fork,backlog=" + std::to_string(backlog),
                      "PIPE"});
    }

    // Answers one connection with the parts in turn, `gapMs` apart, then
    // closes (what the client sends is left unread): a reply that reaches the
    // client in pieces.
    bool StartPacedReply(const std::vector<std::string>& parts, int gapMs)
    {
        const std::string script = m_folder.Path("paced.py");
        if (!WriteFile(script,
                       "import sys, time\n"
                       "gap = float(sys.argv[1]) / 1000.0\n"
                       "for i, name in enumerate(sys.argv[2:]):\n"
                       "    if i:\n"
                       "        time.sleep(gap)\n"
                       "    with open(name, 'rb') as part:\n"
                       "        sys.stdout.buffer.write(part.read())\n"
                       "    sys.stdout.buffer.flush()\n"))
            return false;
        std::string command = "EXEC:python3 " + script + " " + std::to_string(gapMs);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string name = m_folder.Path("part" + std::to_string(i));
            if (!WriteFile(name, parts[i]))
                return false;
            command += " " + name;
        }
        return Start({"socat", "TCP-LISTEN:{PORT},bind=127.0.0.1,reuseaddr", command});
    }
};

} // namespace Tarvolin::Test
