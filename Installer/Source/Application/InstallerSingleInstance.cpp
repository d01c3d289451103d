/*
 * Keeps one running installer per name and user by holding a Unix-domain stream socket at a path
 * derived from the name. A check first connects to that path: a peer of this user that answers
 * ends it with true, one that stays silent keeps the name, and with no such peer the path is
 * cleared and bound here. A listener thread then serves wake-up requests until a byte on the stop
 * pipe ends it. The mutex guards the handler and the listener's state.
 */
#include "Installer/Source/Application/InstallerSingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "System/SHA1.h"

namespace {

// The running installer answers after its wake-up handler has returned, so a handler slower than
// this makes the second launch count it as silent.
constexpr int k_answerWaitMs = 2000;
constexpr int k_requestWaitMs = 2000;

std::mutex s_lock;
std::function<void()> s_wakeUpHandler;
int s_listener = -1;
int s_stopPipe[2] = {-1, -1};
std::thread s_thread;
std::string s_socketPath;

// A folder of this user, not a link, reachable by nobody else.
bool IsPrivateFolder(const std::string& folder)
{
    struct stat info {};
    if (folder.empty() || folder[0] != '/' || lstat(folder.c_str(), &info) != 0)
        return false;
    // The mode must equal 0700 exactly: 0750 fails because the group gets in, and 0500 fails
    // because this user could not create the socket there.
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0777) == 0700;
}

// The kernel supplies the peer's credentials, so both ends can use this: the listener on whoever
// connected, a second launch on whoever listens.
bool SameUser(int socket)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    return credentials.uid == geteuid();
}

// The size test keeps at least one zero byte of the memset behind the path: with a 108-byte
// sun_path the longest path accepted is 107 bytes. An empty path is refused.
bool MakeAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// Reads up to the first line feed within the time; the text read.
std::string ReadLine(int socket, int waitMs)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The size is tested before each read of up to 64 bytes, so the text can reach 63 + 64 = 127
    // bytes. Bytes read after the line feed stay in it and make the callers' exact comparison
    // fail.
    while (line.size() < 64 && line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd wait = {socket, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[64];
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        line.append(buffer, static_cast<size_t>(got));
    }
    return line;
}

bool SendAll(int socket, const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t sent = send(socket, text, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        text += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

void DefaultWakeUp()
{
    InstallerApp* app = InstallerApp::Get();
    if (app == nullptr)
        return;
    // This runs on the listener's thread, so the call is posted; the application is looked up
    // again when it runs, because it may be gone by then.
    app->Queue().Post(
        [] {
            if (InstallerApp* running = InstallerApp::Get())
                running->WakeUp();
        },
        false);
}

void Listen(int listener, int stop)
{
    for (;;) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (waits[1].revents != 0))
            return;
        if ((waits[0].revents & POLLIN) == 0)
            continue;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Only a launch of this user may ask anything of this installer.
        if (SameUser(client) && ReadLine(client, k_requestWaitMs) == k_wakeUpRequest) {
            // The handler is copied and then called without the lock, so it may itself call
            // InstallerSetWakeUpHandler, which would otherwise deadlock on the non-recursive
            // mutex.
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> hold(s_lock);
                handler = s_wakeUpHandler;
            }
            if (handler)
                handler();
            else
                DefaultWakeUp();
            SendAll(client, k_wakeUpAnswer);
        }
        close(client);
    }
}

// Asks the installer listening at the path to come forward. 1: it did; 0:
// nobody of this user listens there; -1: something of this user listens
// but gave no answer.
int AskRunningInstance(const std::string& path)
{
    sockaddr_un address;
    if (!MakeAddress(path, &address))
        return 0;
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return 0;
    int answer = 0;
    // The answer turns to -1 once a listener of this user is reached, so a failed send, a timeout
    // or a wrong reply all count as silent rather than absent.
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && SameUser(client)) {
        answer = -1;
        if (SendAll(client, k_wakeUpRequest) && ReadLine(client, k_answerWaitMs) == k_wakeUpAnswer)
            answer = 1;
    }
    close(client);
    return answer;
}

bool TakeName(const std::string& path)
{
    sockaddr_un address;
    if (!MakeAddress(path, &address))
        return false;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    // Whatever is at the path now is no running instance of this user (a
    // socket left by a crashed run, or one somebody else listens on): the
    // folder is private, so it goes. A folder there is left alone.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        unlink(path.c_str());
    // The umask belongs to the whole process, so it is narrowed for the bind alone; the socket
    // file gets no group or other permissions.
    const mode_t previous = umask(0077);
    const bool bound = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(previous);
    int stop[2] = {-1, -1};
    // pipe2 comes last, so a failure here leaves no pipe to close; the path is removed only when
    // this call's own bind made it.
    if (!bound || listen(listener, 8) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
        if (bound)
            unlink(path.c_str());
        close(listener);
        return false;
    }
    std::lock_guard<std::mutex> hold(s_lock);
    s_listener = listener;
    s_stopPipe[0] = stop[0];
    s_stopPipe[1] = stop[1];
    s_socketPath = path;
    s_thread = std::thread(Listen, listener, stop[0]);
    InstallerSetInstanceSocket(listener);
    return true;
}

} // namespace

std::string InstallerRuntimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && IsPrivateFolder(runtime)) {
        std::string folder = runtime;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    }
    std::string temporary = "/tmp";
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/')
        temporary = tmpdir;
    while (temporary.size() > 1 && temporary.back() == '/')
        temporary.pop_back();
    const std::string folder = temporary + "/tarvolin-runtime-" + std::to_string(geteuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    return IsPrivateFolder(folder) ? folder : std::string();
}

std::string InstallerInstanceSocketPath(const std::string& instanceName)
{
    const std::string folder = InstallerRuntimeFolder();
    if (folder.empty())
        return std::string();
    uint8_t digest[Tarvolin::SHA1::kDigestSize];
    Tarvolin::SHA1::Compute(digest, reinterpret_cast<const uint8_t*>(instanceName.data()),
                            static_cast<uint32_t>(instanceName.size()));
    // 128 bits of the digest: the whole path must fit a socket address.
    std::string path = folder + "/tarvolin-";
    char hex[3];
    // Sixteen bytes give 32 digits: under /run/user/1000 the path is 14 + 10 + 32 = 56 characters.
    for (size_t i = 0; i < 16; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        path += hex;
    }
    return path;
}

bool InstallerCheckSingleInstanceNamed(const std::string& instanceName)
{
    {
        // The lock ends with this block because TakeName takes it again, and because the question
        // to a running installer can wait for two seconds.
        std::lock_guard<std::mutex> hold(s_lock);
        if (s_listener >= 0)
            return false; // this process holds a name already
    }
    const std::string path = InstallerInstanceSocketPath(instanceName);
    if (path.empty())
        return false;
    const int asked = AskRunningInstance(path);
    if (asked == 1)
        return true;
    // A running installer of this user that does not answer still holds
    // the name: this one goes on without it rather than take it away.
    if (asked == -1)
        return false;
    TakeName(path);
    return false;
}

void InstallerSetWakeUpHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> hold(s_lock);
    s_wakeUpHandler = std::move(handler);
}

// The state is taken out under the lock and the thread joined without it, since the listener may
// need the lock to fetch its handler before it can end. A second call finds -1 and returns. The
// wake-up handler must not call this: the thread would join itself.
void InstallerStopSingleInstance()
{
    std::thread thread;
    int listener = -1;
    int stop[2] = {-1, -1};
    std::string path;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (s_listener < 0)
            return;
        listener = s_listener;
        stop[0] = s_stopPipe[0];
        stop[1] = s_stopPipe[1];
        path = s_socketPath;
        thread = std::move(s_thread);
        s_listener = -1;
        s_stopPipe[0] = s_stopPipe[1] = -1;
        s_socketPath.clear();
    }
    const char byte = 1;
    while (write(stop[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (thread.joinable())
        thread.join();
    // The folder is private: the socket at the path is this process's.
    struct stat onDisk {};
    // Removed while the listener is still open: once it is closed, another launch could bind its
    // own socket at this path and lose it to this unlink.
    if (lstat(path.c_str(), &onDisk) == 0 && S_ISSOCK(onDisk.st_mode))
        unlink(path.c_str());
    // Forgotten before the close, so that InstallerReleaseSingleInstance does not close the same
    // number again.
    if (InstallerGetInstanceSocket() == listener)
        InstallerSetInstanceSocket(-1);
    close(listener);
    close(stop[0]);
    close(stop[1]);
}
