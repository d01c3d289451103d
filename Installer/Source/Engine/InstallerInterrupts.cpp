/*
 * Turns signals that ask the process to end into something its threads can poll or wait on. The
 * constructor opens a pipe, publishes its ends in file-level atomics and only then installs
 * OnSignal, which sets the flag and writes a byte. The static methods read the same atomics, so
 * they need no object. The destructor puts the old handlers back and closes the pipe, but leaves
 * the flag set.
 */
#include "Installer/Source/Engine/InstallerInterrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int k_signalCount = sizeof k_signals / sizeof k_signals[0];

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

std::atomic<int> s_pending{0};
// The pipe's ends while an object lives; -1 otherwise.
std::atomic<int> s_readEnd{-1};
std::atomic<int> s_writeEnd{-1};
struct sigaction s_previous[k_signalCount];
struct sigaction s_previousPipe;

void OnSignal(int signal)
{
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    int none = 0;
    // Stores only while the flag is 0: SIGINT followed by SIGTERM leaves SIGINT.
    s_pending.compare_exchange_strong(none, signal);
    const int descriptor = s_writeEnd.load();
    if (descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(descriptor, &byte, 1);
    }
    errno = saved;
}

} // namespace

InterruptSignals::InterruptSignals()
{
    int ends[2] = {-1, -1};
    // Without O_NONBLOCK a full pipe would block the handler, and Drain would wait in read once
    // the pipe is empty.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        ends[0] = ends[1] = -1;
    s_readEnd.store(ends[0]);
    s_writeEnd.store(ends[1]);
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : k_signals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < k_signalCount; ++i)
        sigaction(k_signals[i], &action, &s_previous[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &s_previousPipe);
    // A signal that came before the handlers (while the program started)
    // ended the process; one that came in between is in the flag already.
    if (s_pending.load() != 0 && ends[1] >= 0) {
        // The flag outlives the object, so one set earlier needs a byte in this new pipe to make
        // it readable.
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(ends[1], &byte, 1);
    }
}

InterruptSignals::~InterruptSignals()
{
    // The handlers go back before the pipe closes, so that a later signal is not written to a
    // descriptor number already closed or reused.
    for (int i = 0; i < k_signalCount; ++i)
        sigaction(k_signals[i], &s_previous[i], nullptr);
    sigaction(SIGPIPE, &s_previousPipe, nullptr);
    const int readEnd = s_readEnd.exchange(-1);
    const int writeEnd = s_writeEnd.exchange(-1);
    if (readEnd >= 0)
        close(readEnd);
    if (writeEnd >= 0)
        close(writeEnd);
}

int InterruptSignals::Pending() { return s_pending.load(); }

int InterruptSignals::Descriptor() { return s_readEnd.load(); }

void InterruptSignals::Drain()
{
    const int descriptor = s_readEnd.load();
    if (descriptor < 0)
        return;
    char buffer[64];
    while (read(descriptor, buffer, sizeof buffer) > 0) {
    }
}

void InterruptSignals::Forget()
{
    s_pending.store(0);
    Drain();
}

const char* InterruptSignals::Name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}
