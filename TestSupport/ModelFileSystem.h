// A test's own model file system (TestSupport/ModelFileSystem.cpp, the
// program tarvolin-model-fs): mounted at a private folder of the test, it
// keeps only what fsync, fdatasync and syncfs made durable, and a cut drops
// everything else while the mount, its device and the inode numbers of what
// survived stay. The holder starts the server, cuts, and unmounts and stops
// it at the end.
//
// The server program's path comes from the macro TARVOLIN_MODEL_FS (set by
// the build where libfuse3 was found); without it, or without /dev/fuse or
// the right to mount, Start answers why, and the test skips.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test {

class ModelFileSystem {
public:
    struct Counts {
        long metadata = -1; // durability points of the metadata
        long data = -1;     // data syncs of single files (fsync, fdatasync)
        long syncfs = -1;   // syncfs calls the server was told of
        long cuts = -1;
    };

    ModelFileSystem() = default;
    ~ModelFileSystem() { Stop(); }
    ModelFileSystem(const ModelFileSystem&) = delete;
    ModelFileSystem& operator=(const ModelFileSystem&) = delete;

    // Mounts a model at `mountpoint` (an empty folder) with its data in
    // `backing` (made by the server; it must not exist). "" when mounted,
    // else why not.
    std::string Start(const std::string& mountpoint, const std::string& backing)
    {
#ifndef TARVOLIN_MODEL_FS
        (void)mountpoint;
        (void)backing;
        return "the model file system was not built (libfuse3 was not found)";
#else
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            return "/dev/fuse is not there or not usable: " + std::string(strerror(errno));
        if (!HaveProgram("fusermount3"))
            return "fusermount3 (package fuse3) is not installed";
        m_mountpoint = mountpoint;
        m_control = MakeTestFolder("tvfs-");
        if (m_control.empty())
            return "no private folder for the control socket";
        m_socket = m_control + "/control";
        if (m_socket.size() >= sizeof(sockaddr_un::sun_path)) {
            // The temporary folder's path is too long for a socket name.
            RemoveTree(m_control);
            m_control = MakeTestFolder("tvfs-", "/tmp");
            m_socket = m_control + "/control";
        }
        struct stat before;
        if (stat(mountpoint.c_str(), &before) != 0)
            return "no mount point " + mountpoint;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return "no pipe";
        m_pid = StartProgram({TARVOLIN_MODEL_FS, mountpoint, backing, m_socket}, out[1]);
        close(out[1]);
        if (m_pid <= 0) {
            close(out[0]);
            return "the server " + std::string(TARVOLIN_MODEL_FS) + " could not be started";
        }
        // "ready" once mounted; a server that cannot mount ends instead.
        std::string said;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd wait{out[0], POLLIN, 0};
            if (poll(&wait, 1, 1000) <= 0)
                continue;
            char chunk[64];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            said.append(chunk, size_t(n));
        }
        close(out[0]);
        struct stat after;
        if (said.compare(0, 5, "ready") != 0 || stat(mountpoint.c_str(), &after) != 0 || after.st_dev == before.st_dev) {
            Stop();
            return "the model file system could not be mounted at " + mountpoint +
                   " (mounting FUSE needs root or fusermount3; see the server's messages above)";
        }
        m_device = after.st_dev;
        return std::string();
#endif
    }

    // Everything becomes durable, as a syncfs makes it.
    bool Sync() { return Command("sync").compare(0, 2, "ok") == 0; }
    // The power cut: what was not durable is gone. No process may have a
    // file of it open (the program under test has ended).
    bool Cut() { return Command("cut").compare(0, 2, "ok") == 0; }
    Counts GetCounts()
    {
        Counts counts;
        const std::string answer = Command("counts");
        if (answer.compare(0, 2, "ok") == 0)
            std::sscanf(answer.c_str(), "ok metadata=%ld data=%ld syncfs=%ld cuts=%ld", &counts.metadata,
                        &counts.data, &counts.syncfs, &counts.cuts);
        return counts;
    }

    // Unmounts and stops the server (repeatable).
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // The server unmounts on SIGTERM; one that does not end in time
            // is killed (its helper then unmounts).
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            pid_t done = 0;
            while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done == 0) {
                kill(m_pid, SIGKILL);
                WaitForExit(m_pid);
            }
            m_pid = -1;
        }
        if (!m_mountpoint.empty()) {
            // The mount goes with the server; should it still be there (the
            // helper that removes it runs apart), it is detached here.
            const std::string parent = std::filesystem::path(m_mountpoint).parent_path().string();
            struct stat up, at;
            if (m_device != 0 && stat(parent.c_str(), &up) == 0 &&
                (stat(m_mountpoint.c_str(), &at) != 0 || at.st_dev != up.st_dev))
                umount2(m_mountpoint.c_str(), MNT_DETACH);
            m_mountpoint.clear();
        }
        RemoveTree(m_control);
        m_control.clear();
        m_device = 0;
    }

    const std::string& Mountpoint() const { return m_mountpoint; }
    dev_t Device() const { return m_device; }
    // The entry of TARVOLIN_FAULT_SYNCFS_NOTIFY for the preloaded fault
    // shim, so that a syncfs of the program reaches the server.
    std::string ShimEntry() const { return m_mountpoint + "=" + m_socket; }

private:
    std::string Command(const std::string& command)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (m_pid <= 0 || m_socket.size() >= sizeof address.sun_path)
            return "error not running";
        std::memcpy(address.sun_path, m_socket.c_str(), m_socket.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return "error no socket";
        timeval limit{120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        const std::string line = command + "\n";
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            char chunk[256];
            while (answer.find('\n') == std::string::npos) {
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                answer.append(chunk, size_t(n));
            }
        }
        close(fd);
        return answer.empty() ? "error no answer" : answer.substr(0, answer.find('\n'));
    }

    pid_t m_pid = -1;
    dev_t m_device = 0;
    std::string m_mountpoint;
    std::string m_control;
    std::string m_socket;
};

} // namespace Tarvolin::Test
