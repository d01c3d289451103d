// Helpers shared by the tests and benchmarks of every library: starting an
// outside program with an argument vector (never through a shell) and
// collecting what it writes, private temporary folders, whole-file reads,
// writes and copies, incompressible test data, and hex text of bytes.
//
// Only the C++ library and POSIX are used here, so that benchmarks (which do
// not link GoogleTest) can share it; failures are answered, and the caller
// decides whether they fail a test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace Tarvolin::Test {

// Polls the condition every 5 ms until it holds or the time is over;
// whether it holds.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- outside programs -------------------------------------------------------

// Finds a program in the folders of PATH; its full path, or "" when it is not
// there.
inline std::string FindProgram(const std::string& name)
{
    const char* path = getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty())
            continue;
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

inline bool HaveProgram(const std::string& name)
{
    return !FindProgram(name).empty();
}

// Waits for a child; its exit code, or -1 when it cannot be waited for or
// did not exit normally. The raw wait status goes to `status` when given.
inline int WaitForExit(pid_t pid, int* status = nullptr)
{
    int raw = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (status != nullptr)
        *status = raw;
    if (waited != pid)
        return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

namespace Internal {

struct ArgumentVector {
    explicit ArgumentVector(const std::vector<std::string>& arguments)
    {
        for (const std::string& argument : arguments)
            pointers.push_back(const_cast<char*>(argument.c_str()));
        pointers.push_back(nullptr);
    }
    char** data() { return pointers.data(); }
    std::vector<char*> pointers;
};

inline void WriteAllTo(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

} // namespace Internal

// Starts arguments[0] (looked up in PATH unless it holds a '/') with the
// argument vector, its standard output on stdoutFd and its standard input on
// stdinFd when those are given (the rest inherited); the child's pid, or -1.
// The caller waits for it with WaitForExit. Descriptors the child should not
// keep are best made close-on-exec.
inline pid_t StartProgram(const std::vector<std::string>& arguments, int stdoutFd = -1, int stdinFd = -1)
{
    if (arguments.empty())
        return -1;
    Internal::ArgumentVector argv(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv.data()[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Starts a program and waits for it; its exit code, or -1 when it could not
// be started or did not exit normally.
inline int RunToExit(const std::vector<std::string>& arguments)
{
    const pid_t pid = StartProgram(arguments);
    return pid > 0 ? WaitForExit(pid) : -1;
}

struct ProgramOptions {
    std::string input;              // standard input; closed at once when empty
    bool withStandardError = false; // standard error joins the output
};

struct ProgramResult {
    bool started = false;
    int status = 0;      // the raw wait status, when started
    int exitCode = -1;   // -1: not started, or ended by a signal
    std::string output;  // standard output (and error, when asked)
};

// Runs a program (looked up in PATH unless arguments[0] holds a '/'), feeds
// it `options.input` on standard input from a second thread, so that a large
// input and a large output cannot block each other, and collects its output
// until it ends.
inline ProgramResult RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options = {})
{
    ProgramResult result;
    if (arguments.empty())
        return result;
    // A program that exits before reading all its input must not end the
    // caller with SIGPIPE.
    if (!options.input.empty())
        signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    Internal::ArgumentVector argv(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.withStandardError)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv.data()[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }
    result.started = true;
    std::thread writer;
    if (options.input.empty())
        close(in[1]);
    else
        writer = std::thread([fd = in[1], &options]() {
            Internal::WriteAllTo(fd, options.input);
            close(fd);
        });
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    if (writer.joinable())
        writer.join();
    result.exitCode = WaitForExit(pid, &result.status);
    return result;
}

// ---- private temporary folders ----------------------------------------------

// Makes a fresh private folder (mkdtemp, 0700) named prefix + six random
// characters in `base`, or in the system's temporary folder when base is
// empty; its path, or "" when it cannot be made.
inline std::string MakeTestFolder(const std::string& prefix, const std::string& base = {})
{
    std::string pattern;
    if (base.empty()) {
        std::error_code error;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
        pattern = ((error ? std::filesystem::path("/tmp") : temporary) / (prefix + "XXXXXX")).string();
    } else {
        pattern = base + "/" + prefix + "XXXXXX";
    }
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

namespace Internal {

// Opens up every folder below `path` (links are not followed) so that its
// entries can be removed even where a test took the write permission away.
inline void OpenUpFolders(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
        return;
    chmod(path.c_str(), 0700);
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        OpenUpFolders(it->path());
}

} // namespace Internal

// Removes a file or a folder with everything in it; links are removed, not
// followed. Nothing happens for "".
inline void RemoveTree(const std::string& path)
{
    if (path.empty())
        return;
    Internal::OpenUpFolders(path);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A private temporary folder for the holder's lifetime, removed with its
// contents at the end. Folder() is "" when it could not be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "tarvolin-test-", const std::string& base = {})
        : m_folder(MakeTestFolder(prefix, base))
    {
    }
    ~TempFolder() { RemoveTree(m_folder); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Folder() const { return m_folder; }
    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

private:
    std::string m_folder;
};

// ---- whole files ------------------------------------------------------------

// The path of the running executable, or "" when it cannot be told.
inline std::string SelfExecutable()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    buffer[n] = '\0';
    return buffer;
}

// Copies a file whole, replacing the target, and gives the copy `mode`;
// false when any of it fails.
inline bool CopyFile(const std::string& from, const std::string& to, mode_t mode)
{
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            return false;
        // Streaming an empty file would mark the copy as failed.
        if (in.peek() != std::ifstream::traits_type::eof())
            out << in.rdbuf();
        out.close();
        if (out.fail())
            return false;
    }
    return chmod(to.c_str(), mode) == 0;
}

// Reads a whole file; false, with `contents` left as it was, when it cannot
// be opened or a read fails. The reads are the system's own: a stream would
// throw from inside its buffer on a failed read (std::ios_base::failure,
// whatever its exception mask), and such reads are common here: a file of
// /proc/<pid> whose process ends between the open and the read answers
// ESRCH, a folder answers EISDIR.
inline bool ReadFile(const std::string& path, std::string* contents)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    *contents = std::move(data);
    return true;
}

// A whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::string contents;
    ReadFile(path, &contents);
    return contents;
}

// The bytes of a whole file; empty when it cannot be read.
inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::string contents;
    ReadFile(path, &contents);
    return std::vector<uint8_t>(contents.begin(), contents.end());
}

// Writes a whole file, replacing what was there; false when it cannot.
inline bool WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return !out.fail();
}

inline bool WriteFile(const std::string& path, std::string_view contents)
{
    return WriteFile(path, contents.data(), contents.size());
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    return WriteFile(path, bytes.data(), bytes.size());
}

// ---- data -------------------------------------------------------------------

// Fills every whole 8-byte word of `data` with xorshift64 output: bytes no
// codec can shrink, cheap to make, the same for the same seed. A tail of
// fewer than 8 bytes is left as it is.
inline void FillIncompressible(uint8_t* data, size_t size, uint64_t seed = 0x9e3779b97f4a7c15ull)
{
    uint64_t x = seed;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data + i, &x, 8);
    }
}

// ---- environment ------------------------------------------------------------

// Sets (or, with a null value, removes) environment variables for the
// holder's lifetime and puts back what was there before, last set first
// restored. Tests change the environment only while no thread of theirs
// reads it.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

    void Set(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.push_back({name, old != nullptr ? old : "", old != nullptr});
        if (value != nullptr)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }
    void Unset(const std::string& name) { Set(name, nullptr); }

private:
    struct Saved {
        std::string name;
        std::string value;
        bool had;
    };
    std::vector<Saved> m_saved;
};

// ---- text -------------------------------------------------------------------

// Lower-case hex of bytes, two digits a byte.
inline std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

} // namespace Tarvolin::Test
