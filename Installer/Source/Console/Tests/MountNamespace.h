// Runs a program in a mount namespace of its own (root only), with mounts
// that nobody outside sees: a tmpfs of a given size over a folder, or a
// folder bound onto itself read-only. The program's input is the given
// text, its output and error output are collected together.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace ConsoleTest {

struct Mount {
    enum Kind { k_tmpfs, k_readOnly } kind;
    std::string folder;
    uint64_t size = 0; // the tmpfs's
};

// The exit code 120 means a mount could not be made.
inline Tarvolin::Test::ProgramResult RunInMountNamespace(const std::vector<std::string>& command,
                                                         const std::vector<Mount>& mounts,
                                                         const std::string& input = std::string())
{
    Tarvolin::Test::ProgramResult result;
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // Everything the child needs is made before the fork.
    Tarvolin::Test::Internal::ArgumentVector argv(command);
    const std::string program = Tarvolin::Test::FindProgram(command[0]);
    std::vector<std::string> options;
    for (const Mount& mount : mounts)
        options.push_back("size=" + std::to_string(mount.size) + ",mode=0700");
    // A program that ends before it reads its input must not end this one.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(120);
        for (size_t i = 0; i < mounts.size(); ++i) {
            const char* folder = mounts[i].folder.c_str();
            const bool made = mounts[i].kind == Mount::k_tmpfs
                                  ? mount("tmpfs", folder, "tmpfs", 0, options[i].c_str()) == 0
                                  : mount(folder, folder, nullptr, MS_BIND, nullptr) == 0 &&
                                        mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
            if (!made)
                _exit(120);
        }
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return result;
    }
    result.started = true;
    // The answers are short: they fit the pipe at once.
    Tarvolin::Test::Internal::WriteAllTo(in[1], input);
    close(in[1]);
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(chunk, size_t(got));
    }
    close(out[0]);
    result.exitCode = Tarvolin::Test::WaitForExit(pid, &result.status);
    return result;
}

} // namespace ConsoleTest
