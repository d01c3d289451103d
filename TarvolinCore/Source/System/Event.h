#pragma once
// Auto-reset events on named POSIX semaphores.
//
// The semaphore is named "com.tarvolin.event-%08x" (the id in eight
// lower-case hexadecimal digits) unless a format is given, is created
// exclusively with mode 0600 and count 0, and its name is removed right
// after it has been opened: the event stays usable through its handle, no
// other process can open it, and a process that crashes leaves nothing
// behind in /dev/shm.
//
// At most one signal is pending at a time (but two concurrent Set calls may
// leave two). Each Wait or successful TimedWait consumes it.

#include <cstdint>
#include <semaphore.h>

// An event. The constructor creates it (Tarvolin::Event::Create); there is
// no destructor of its own: callers destroy it explicitly.
struct REvent {
    REvent();
    REvent(const REvent&) = delete;
    REvent& operator=(const REvent&) = delete;

    sem_t* semaphore = nullptr;  // null when creation failed or after Destroy
    std::uint32_t id = 0;
    // False when the semaphore is an unnamed one of this process (see
    // Tarvolin::Event::CreateWithFormat).
    bool named = false;
};

namespace Tarvolin::Event {

// The default name format.
inline constexpr const char* kDefaultNameFormat = "com.tarvolin.event-%08x";

// Retries of the creation with a new id when the semaphore cannot be made.
inline constexpr int kCreateAttempts = 64;

// CreateWithFormat with the default format.
bool Create(REvent* event);

// id = low 32 bits of the nanosecond clock; name = format with the id
// (null: the default format); the semaphore is opened exclusively (mode
// 0600, count 0) and its name removed at once. While the name is taken a new
// id is tried, up to kCreateAttempts times in all. When named semaphores
// cannot be made for another reason (no /dev/shm, a format that gives no
// valid name) the event gets an unnamed semaphore of this process instead:
// it behaves the same, since the name is gone right after creation anyway.
// Only when that fails too is the event left without a semaphore (Set,
// Wait and TimedWait on it then fail) and false returned.
bool CreateWithFormat(REvent* event, const char* nameFormat);

// Takes a pending signal if there is one, then posts. False when the event
// has no semaphore or the post fails.
bool Set(REvent* event);

// Waits without limit for the signal and consumes it; an interrupted wait
// is resumed. False only when the event has no semaphore or the system
// refuses the wait.
bool Wait(REvent* event);

// Time-out 0: one non-blocking try. Otherwise tries, sleeping 1 ms between
// tries, until the signal is taken (true) or timeoutMs have passed on the
// millisecond clock since the start (false).
bool TimedWait(std::uint32_t timeoutMs, REvent* event);

// Closes the semaphore. Its name was removed when the event was made, so
// there is no name left to remove here (removing it again could only hit a
// newer event that happens to reuse the id). Returns 0 when the event had a
// semaphore and closing it succeeded, -1 otherwise (an event without a
// semaphore, or a close that fails). The event has no semaphore afterwards;
// destroying it again gives -1 and does nothing.
std::int32_t Destroy(REvent* event);

} // namespace Tarvolin::Event
