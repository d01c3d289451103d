// Holding the reads of chosen files, by any process, with fanotify's
// permission events: a test lets a program it runs read freely, then holds
// its next read of one of the files (the program waits in that read) while
// it makes something happen at a known point, then lets it go on. No timing
// is involved: a held read waits until Release.
//
// fanotify needs CAP_SYS_ADMIN (root); without it Watch fails and the test
// decides what that means. The test itself must not read a watched file
// while reads are held.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvolin::Test {

class ReadHold {
public:
    ReadHold() = default;
    ~ReadHold()
    {
        Release();
        if (m_fd >= 0)
            close(m_fd);
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

    // Reads of this file (by any process) pass through the hold from now on.
    bool Watch(const std::string& path)
    {
        if (m_fd < 0)
            m_fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        return m_fd >= 0 && fanotify_mark(m_fd, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) == 0;
    }

    // The descriptor to wait on (with poll) beside others; Serve when it is
    // readable.
    int Descriptor() const { return m_fd; }

    // Answers the reads that wait: allowed, or kept waiting while holding.
    void Serve()
    {
        if (m_fd < 0)
            return;
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0)
                    continue;
                if ((event->mask & FAN_ACCESS_PERM) == 0) {
                    close(event->fd);
                    continue;
                }
                if (m_holding && m_passing == 0) {
                    m_held.push_back(event->fd);
                } else {
                    if (m_holding)
                        --m_passing;
                    Answer(event->fd);
                }
            }
        }
    }

    // From now on reads wait until Release; with a count, that many reads
    // still go on first (the reader moves on by a known number of reads).
    void Hold(uint64_t passing = 0)
    {
        m_holding = true;
        m_passing = passing;
    }
    // Whether a read waits in the hold now.
    bool Holding() const { return !m_held.empty(); }

    // Serves until a read waits in the hold, or until the time is over;
    // whether one does. Call after Hold.
    bool WaitUntilHolding(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!Holding()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_fd < 0)
                return false;
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left.count())) > 0)
                Serve();
        }
        return true;
    }

    // Lets every waiting read go on and stops holding.
    void Release()
    {
        m_holding = false;
        m_passing = 0;
        for (int fd : m_held)
            Answer(fd);
        m_held.clear();
    }

private:
    void Answer(int fd)
    {
        fanotify_response response{fd, FAN_ALLOW};
        while (write(m_fd, &response, sizeof response) < 0 && errno == EINTR) {
        }
        close(fd);
    }

    int m_fd = -1;
    bool m_holding = false;
    uint64_t m_passing = 0;
    std::vector<int> m_held;
};

} // namespace Tarvolin::Test
