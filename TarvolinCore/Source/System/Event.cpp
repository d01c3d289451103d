/*
 * Builds an auto-reset signal on a counting POSIX semaphore whose count normally stays at 0 or 1.
 * Creation tries a named semaphore first and falls back to one in this process's own memory. From
 * then on signalling and waiting treat both kinds alike, and only destruction asks which one it
 * has. No lock guards the semaphore pointer, so a Destroy must not overlap other calls on the same
 * event.
 */
#include "System/Event.h"

#include "System/Memory.h"
#include "System/String.h"
#include "System/Thread.h"
#include "System/Time.h"

#include <cerrno>
#include <fcntl.h>

REvent::REvent()
{
    Tarvolin::Event::Create(this);
}

namespace Tarvolin::Event {
namespace {

// One non-blocking try; an interrupted try is repeated.
bool TryTake(sem_t* semaphore)
{
    for (;;) {
        if (sem_trywait(semaphore) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The event is written only after sem_init has succeeded, so a failure leaves the null semaphore
// that CreateWithFormat stored.
bool CreateUnnamed(REvent* event)
{
    void* memory = Memory::AllocateSystem(sizeof(sem_t));
    if (memory == nullptr)
        return false;
    sem_t* semaphore = static_cast<sem_t*>(memory);
    if (sem_init(semaphore, 0, 0) != 0) {
        Memory::FreeUntagged(memory);
        return false;
    }
    event->semaphore = semaphore;
    event->named = false;
    return true;
}

} // namespace

bool Create(REvent* event)
{
    return CreateWithFormat(event, kDefaultNameFormat);
}

bool CreateWithFormat(REvent* event, const char* nameFormat)
{
    if (event == nullptr)
        return false;
    if (nameFormat == nullptr)
        nameFormat = kDefaultNameFormat;
    event->semaphore = nullptr;
    event->named = false;
    std::uint32_t id = static_cast<std::uint32_t>(Time::GetNanoseconds());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        event->id = id;
        char name[1024];
        String::FormatFixed(name, nameFormat, id);
        sem_t* semaphore = sem_open(name, O_CREAT | O_EXCL, 0600, 0u);
        if (semaphore != SEM_FAILED) {
            // Nobody else is meant to open it: remove the name now, so that
            // nothing is left behind whatever becomes of this process.
            sem_unlink(name);
            event->semaphore = semaphore;
            event->named = true;
            return true;
        }
        if (errno != EEXIST)
            break;  // a new id cannot help
        std::uint32_t next = static_cast<std::uint32_t>(Time::GetNanoseconds());
        // If the clock still gives the same low 32 bits, the id is stepped by one, so an id just
        // found taken is not tried twice in a row.
        id = next == id ? id + 1 : next;
    }
    return CreateUnnamed(event);
}

bool Set(REvent* event)
{
    if (event == nullptr || event->semaphore == nullptr)
        return false;
    // Draining first keeps signals from adding up: two Sets in a row take the count 0, 1, 0, 1,
    // and a single Wait consumes both.
    TryTake(event->semaphore);
    return sem_post(event->semaphore) == 0;
}

bool Wait(REvent* event)
{
    if (event == nullptr || event->semaphore == nullptr)
        return false;
    for (;;) {
        if (sem_wait(event->semaphore) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool TimedWait(std::uint32_t timeoutMs, REvent* event)
{
    if (event == nullptr || event->semaphore == nullptr)
        return false;
    if (timeoutMs == 0)
        return TryTake(event->semaphore);
    const std::uint32_t start = Time::GetMilliseconds();
    for (;;) {
        // The try comes before the clock check, so a signal that arrived during the last sleep is
        // still taken.
        if (TryTake(event->semaphore))
            return true;
        if (Time::GetMilliseconds() - start >= timeoutMs)
            return false;
        Thread::Sleep(1);
    }
}

std::int32_t Destroy(REvent* event)
{
    if (event == nullptr || event->semaphore == nullptr)
        return -1;
    sem_t* semaphore = event->semaphore;
    event->semaphore = nullptr;
    // A handle from sem_open goes to sem_close; one from sem_init needs sem_destroy and its memory
    // freed, which happens even when sem_destroy fails.
    if (event->named)
        return sem_close(semaphore) == 0 ? 0 : -1;
    const int destroyed = sem_destroy(semaphore);
    Memory::FreeUntagged(semaphore);
    return destroyed == 0 ? 0 : -1;
}

} // namespace Tarvolin::Event
