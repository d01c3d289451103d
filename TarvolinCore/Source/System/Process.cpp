// Launching programs, this process's arguments and the running programs,
// over Linux: posix_spawn with an argument vector and /proc.

#include "System/SystemInfo.h"

#include "Platform/Source/SysctlByName.h"
#include "System/BundleInfo.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/Thread.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tarvolin::Process {
namespace {

// The desktop's opener of documents and folders, looked up in PATH.
constexpr const char* kOpener = "xdg-open";

std::string ToSlashes(const char* path)
{
    std::string result(path);
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result;
}

// Calls visit(pid, executable path) for every process whose executable can
// be read; stops when visit returns true. Processes of other users (no
// access) and kernel threads (no executable) are skipped.
template <typename Visit>
bool ForEachExecutable(Visit visit)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string link = std::string("/proc/") + name + "/exe";
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (visit(static_cast<pid_t>(pid), link.c_str(), target)) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

// The application a running executable belongs to: the innermost folder
// named "*.app" (any case) on its path, or the executable itself.
std::string ApplicationOf(const char* executable)
{
    return std::string(executable, File::ApplicationPathLength(executable));
}

// Whether a path names an application folder: a folder called "*.app"
// (any case).
bool IsApplicationFolder(const std::string& path, const struct stat& info)
{
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    name = name.substr(name.rfind('/') + 1);
    return S_ISDIR(info.st_mode) && name.size() > 4 &&
           strncasecmp(name.c_str() + name.size() - 4, ".app", 4) == 0;
}

// The program of an application folder: "Contents/MacOS/" and the
// CFBundleExecutable of its information dictionary, else the folder's base
// name without ".app". Empty when the dictionary names something that is
// not a plain file name (it must not lead out of "Contents/MacOS").
std::string ApplicationFolderProgram(const std::string& folder)
{
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string bundle = base;
    base = base.substr(base.rfind('/') + 1);
    base.resize(base.size() - 4);
    std::string name;
    BundleInfoDictionary dictionary;
    if (!dictionary.LoadFromBundle(bundle.c_str()) || !dictionary.GetString("CFBundleExecutable", name))
        name = base;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::string();
    return bundle + "/Contents/MacOS/" + name;
}

bool LiesIn(const std::string& path, const std::string& application)
{
    if (application.empty() || path.size() < application.size())
        return false;
    if (strncasecmp(path.c_str(), application.c_str(), application.size()) != 0)
        return false;
    const char next = path[application.size()];
    return next == '\0' || next == '/';
}

constexpr const char kDeletedSuffix[] = " (deleted)";

bool IsDeleted(const char* target)
{
    const std::size_t length = std::strlen(target);
    const std::size_t suffix = sizeof kDeletedSuffix - 1;
    return length >= suffix && std::strcmp(target + length - suffix, kDeletedSuffix) == 0;
}

// A running process whose executable is the file at path (same device and
// inode, so links and other spellings of the path count), or 0.
pid_t FindRunningInstance(const char* path)
{
    struct stat wanted;
    if (stat(path, &wanted) != 0)
        return 0;
    pid_t found = 0;
    ForEachExecutable([&](pid_t pid, const char* link, const char*) {
        struct stat running;
        if (stat(link, &running) != 0)
            return false;
        if (running.st_dev != wanted.st_dev || running.st_ino != wanted.st_ino)
            return false;
        found = pid;
        return true;
    });
    return found;
}

// What a watcher thread waits for: a child of ours to reap, or a process
// that is not ours to end.
struct Watch {
    pid_t pid;
    bool child;
    LaunchCallback callback;
    void* context;
};

void WaitForStranger(pid_t pid)
{
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    const int fd = -1;
#endif
    if (fd >= 0) {
        pollfd entry{fd, POLLIN, 0};
        while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return;
    }
    while (kill(pid, 0) == 0 || errno == EPERM)
        Thread::Sleep(100);
}

std::int32_t WatchRoutine(void* argument)
{
    Watch* watch = static_cast<Watch*>(argument);
    if (watch->child) {
        int status = 0;
        while (waitpid(watch->pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        WaitForStranger(watch->pid);
    }
    if (watch->callback != nullptr)
        watch->callback(watch->context);
    watch->~Watch();
    Memory::FreeUntagged(watch);
    return 0;
}

// Starts a thread that waits for the process to end, reaps it when it is
// ours, and then calls the callback. False when the thread cannot start.
bool StartWatch(pid_t pid, bool child, LaunchCallback callback, void* context)
{
    void* memory = Memory::AllocateSystem(sizeof(Watch));
    if (memory == nullptr)
        return false;
    Watch* watch = new (memory) Watch{pid, child, callback, context};
    if (Thread::CreateDetached(WatchRoutine, watch, "Launch Watch"))
        return true;
    watch->~Watch();
    Memory::FreeUntagged(memory);
    return false;
}

pid_t Spawn(const char* program, bool searchPath, const std::vector<const char*>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The program starts as if the desktop had started it: its own session,
    // default signal handling, nothing blocked, and none of our descriptors
    // beyond standard input, output and error.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    char* const* vector = const_cast<char* const*>(argv.data());
    const int result = searchPath
                           ? posix_spawnp(&pid, program, &actions, &attributes, vector, environ)
                           : posix_spawn(&pid, program, &actions, &attributes, vector, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

} // namespace

std::vector<std::string> SplitArgumentText(const char* text)
{
    std::vector<std::string> pieces;
    if (text == nullptr)
        return pieces;
    const char* p = text;
    while (*p != '\0') {
        const char* end = std::strchr(p, '\n');
        if (end == nullptr)
            end = p + std::strlen(p);
        if (end > p)
            pieces.emplace_back(p, end);
        p = *end == '\0' ? end : end + 1;
    }
    return pieces;
}

std::string GetApplicationFolderProgram(const char* folder)
{
    if (folder == nullptr)
        return std::string();
    std::string path = ToSlashes(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() <= 4 || strncasecmp(name.c_str() + name.size() - 4, ".app", 4) != 0)
        return std::string();
    return ApplicationFolderProgram(path);
}

bool Launch(const char* applicationPath, LaunchCallback callback, void* context, bool reuse)
{
    return LaunchWithArguments(applicationPath, nullptr, callback, context, reuse);
}

bool LaunchWithArguments(const char* applicationPath, const char* argumentText,
                         LaunchCallback callback, void* context, bool reuse)
{
    AutoreleasePool pool;
    if (applicationPath == nullptr || applicationPath[0] == '\0')
        return false;
    std::string path = ToSlashes(applicationPath);
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    // An application folder runs its own program with the arguments, never
    // through the opener (which would drop them, or open the folder).
    const bool applicationFolder = IsApplicationFolder(path, info);
    if (applicationFolder) {
        path = ApplicationFolderProgram(path);
        if (path.empty() || stat(path.c_str(), &info) != 0)
            return false;
    }
    const std::vector<std::string> pieces = SplitArgumentText(argumentText);
    const bool executable = S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
    if (applicationFolder && !executable)
        return false;

    if (reuse && executable) {
        const pid_t running = FindRunningInstance(path.c_str());
        if (running > 0) {
            if (callback != nullptr && !StartWatch(running, false, callback, context))
                callback(context);
            return true;
        }
    }

    std::vector<const char*> argv;
    pid_t pid = -1;
    if (executable) {
        argv.push_back(path.c_str());
        for (const std::string& piece : pieces)
            argv.push_back(piece.c_str());
        argv.push_back(nullptr);
        pid = Spawn(path.c_str(), false, argv);
    } else {
        // A document or a folder: the opener takes exactly one path, so
        // arguments cannot be passed on.
        if (!pieces.empty())
            return false;
        // Keep a path that begins with '-' from being read as an option.
        const std::string operand = path[0] == '-' ? "./" + path : path;
        argv = {kOpener, operand.c_str(), nullptr};
        pid = Spawn(kOpener, true, argv);
    }
    if (pid <= 0)
        return false;
    // Also without a callback the child must be reaped when it ends.
    StartWatch(pid, true, callback, context);
    return true;
}

const char* const* ArgumentList::Vector() const
{
    static const char* const empty[1] = {nullptr};
    return m_pointers.empty() ? empty : m_pointers.data();
}

void ArgumentList::Clear()
{
    m_buffer.clear();
    m_pointers.clear();
}

void ArgumentList::AssignCommandLine(const char* bytes, std::size_t size)
{
    Clear();
    if (bytes == nullptr)
        size = 0;
    std::vector<std::size_t> offsets;
    std::size_t position = 0;
    while (position < size) {
        const void* nul = std::memchr(bytes + position, '\0', size - position);
        const std::size_t end =
            nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
        const std::size_t length = end - position;
        if (!(length >= 5 && std::memcmp(bytes + position, "-psn_", 5) == 0)) {
            offsets.push_back(m_buffer.size());
            m_buffer.insert(m_buffer.end(), bytes + position, bytes + end);
            m_buffer.push_back('\0');
        }
        position = end + 1;
    }
    // Pointers are taken once the buffer is complete (it no longer moves).
    m_pointers.reserve(offsets.size() + 1);
    for (std::size_t offset : offsets)
        m_pointers.push_back(m_buffer.data() + offset);
    m_pointers.push_back(nullptr);
}

void GetArguments(ArgumentList* list)
{
    if (list == nullptr)
        return;
    std::string commandLine;
    if (!Platform::ReadSystemFile("/proc/self/cmdline", &commandLine, 16u << 20)) {
        list->AssignCommandLine(nullptr, 0);
        return;
    }
    list->AssignCommandLine(commandLine.data(), commandLine.size());
}

bool IsPathInRunningApplication(const char* path)
{
    AutoreleasePool pool;
    if (path == nullptr)
        return false;
    std::string given = ToSlashes(path);
    // Running executables are known by their resolved paths; a path given
    // through a link to a folder is tested in its resolved form too.
    std::string resolved;
    if (char* real = realpath(given.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
        if (!given.empty() && given.back() == '/' && resolved != "/")
            resolved += '/';
    }
    return ForEachExecutable([&](pid_t, const char*, const char* executable) {
        if (IsDeleted(executable))
            return false;  // what lies at that path now is not what runs
        const std::string application = ApplicationOf(executable);
        return LiesIn(given, application) || (!resolved.empty() && LiesIn(resolved, application));
    });
}

} // namespace Tarvolin::Process
