/*
 * Turns SIGINT into bytes on a non-blocking pipe: the handler writes one per signal, and
 * TakeInterrupt empties the pipe outside signal context.
 */
#include "Installer/Source/Console/ConsoleInterruptKey.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The write end of the interrupt pipe of the object that owns the handler.
std::atomic<int> s_interruptWrite{-1};
struct sigaction s_previousInterrupt;

void OnInterrupt(int)
{
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const int descriptor = s_interruptWrite.load();
    if (descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(descriptor, &byte, 1);
    }
    errno = saved;
}

} // namespace

ConsoleInterruptKey::ConsoleInterruptKey()
{
    if (pipe2(m_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_interruptPipe[0] = m_interruptPipe[1] = -1;
    s_interruptWrite.store(m_interruptPipe[1]);
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &s_previousInterrupt);
}

ConsoleInterruptKey::~ConsoleInterruptKey()
{
    // The old handler returns before the pipe closes, so no later SIGINT writes to a closed or
    // reused descriptor.
    sigaction(SIGINT, &s_previousInterrupt, nullptr);
    s_interruptWrite.store(-1);
    for (int descriptor : m_interruptPipe)
        if (descriptor >= 0)
            close(descriptor);
}

bool ConsoleInterruptKey::TakeInterrupt()
{
    if (m_interruptPipe[0] < 0)
        return false;
    char buffer[64];
    bool any = false;
    // Three presses before a call leave three bytes, which give one true; the next call returns
    // false.
    while (read(m_interruptPipe[0], buffer, sizeof buffer) > 0)
        any = true;
    return any;
}
