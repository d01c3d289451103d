/*
 * Starts and tracks pthreads through reference-counted records. Create builds a record, starts the
 * system thread on EntryRoutine and, unless asked to suspend, opens a gate in the record's state
 * once the handle is stored. EntryRoutine puts the record in a thread-local slot, waits at that
 * gate, runs the entry, stores the result and drops the thread's own reference. Whichever Release
 * drops the last reference detaches an unjoined thread and frees the record. Create and GetCurrent
 * first go through CallOnce, which sets up the slot and the main thread's record.
 */
#include "System/Thread.h"

#include "System/Memory.h"
#include "System/Mutex.h"
#include "System/ThreadLocalStorage.h"
#include "System/Using.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <new>
#include <unistd.h>

namespace Tarvolin::Thread {
namespace {

// Module state. All of it is constant-initialised, so the functions work
// from any static constructor, before this file's own static objects exist.
OnceRecord s_moduleOnce;
// The calling thread's record; set by the entry routine and, for the main
// thread, by the module start-up. Threads the core did not start have none.
ThreadLocalStorage::Slot s_currentSlot;
// Written only in StartModule, before CallOnce marks the start-up done. It stays false when the
// key cannot be made, and GetCurrent then returns null.
bool s_currentSlotReady = false;
std::atomic<Record*> s_mainRecord{nullptr};

Record* NewRecord(const char* name)
{
    if (name == nullptr)
        name = "";
    const std::size_t length = std::strlen(name);
    void* memory = Memory::AllocateSystem(sizeof(Record) + length + 1);
    if (memory == nullptr)
        return nullptr;
    Record* record = new (memory) Record{};
    // Name() reads from this same address, just past the fixed part. Copying length + 1 bytes
    // brings the terminator along, so "io" takes sizeof(Record) + 3 bytes in all.
    std::memcpy(reinterpret_cast<char*>(record + 1), name, length + 1);
    return record;
}

void DeleteRecord(Record* record)
{
    record->~Record();
    Memory::FreeUntagged(record);
}

void SetCurrent(Record* record)
{
    if (s_currentSlotReady)
        pthread_setspecific(s_currentSlot.key, record);
}

void ShutdownThreadModule()
{
    // The exchange hands the pointer to one caller only; a second shutdown finds null and frees
    // nothing.
    Record* main = s_mainRecord.exchange(nullptr);
    if (main == nullptr)
        return;
    // pthread_setspecific reaches only the calling thread's value, so there is something to clear
    // only if this thread holds the main record.
    if (s_currentSlotReady && pthread_getspecific(s_currentSlot.key) == main)
        pthread_setspecific(s_currentSlot.key, nullptr);
    DeleteRecord(main);
}

void StartModule(void*)
{
    // The current-thread slot is made directly (not through
    // ThreadLocalStorage::Get, which starts this module itself).
    if (pthread_key_create(&s_currentSlot.key, nullptr) == 0) {
        s_currentSlot.created.store(1, std::memory_order_release);
        s_currentSlotReady = true;
    }
    Record* main = NewRecord(nullptr);
    if (main != nullptr) {
        main->system = pthread_self();
        main->state.store(kStateRunning);
        main->references.store(1);
        main->hasSystemThread = false;  // never detached or joined by us
        s_mainRecord.store(main);
        SetCurrent(main);
    }
    Using::SetShutdownFunction(Using::k_threadModule, ShutdownThreadModule);
    Using::SetShutdownFunction(Using::k_threadLocalStorageModule, ThreadLocalStorage::Shutdown);
}

void* EntryRoutine(void* argument)
{
    Record* record = static_cast<Record*>(argument);
    SetCurrent(record);
    // Hold back until Create has filled the caller's handle.
    while (record->state.load(std::memory_order_acquire) == kStateWaiting)
        Sleep(1);
    const std::int32_t result = record->entry(record->argument);
    // The result goes in before the state, so whoever sees the thread
    // finished also sees its result.
    record->result.store(result, std::memory_order_relaxed);
    record->state.store(kStateFinished, std::memory_order_release);
    // Cleared before Release, which may free the record; nothing here may touch the record after
    // that call.
    SetCurrent(nullptr);
    Release(record);
    return nullptr;
}

void SleepMicroseconds(std::uint32_t microseconds)
{
    timespec request;
    // 2500000 microseconds become 2 seconds and 500000000 nanoseconds, which keeps tv_nsec below
    // one second as nanosleep requires.
    request.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    request.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000L;
    timespec remaining;
    // A signal handler can cut the sleep short; only the time still left is then slept.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

} // namespace

void InitializeModule()
{
    CallOnce(&s_moduleOnce, StartModule, nullptr);
}

void ShutdownModule()
{
    // The run-once guard stays done, so a later InitializeModule does not build the main record
    // again.
    ShutdownThreadModule();
}

bool Create(Function entry, void* argument, Handle* outHandle, const char* name,
            bool startSuspended, std::int32_t stackSize)
{
    InitializeModule();
    if (outHandle != nullptr)
        *outHandle = nullptr;
    if (entry == nullptr)
        return false;
    Record* record = NewRecord(name);
    if (record == nullptr)
        return false;
    record->argument = argument;
    record->entry = entry;
    record->state.store(kStateWaiting);
    record->references.store(2);
    record->result.store(0);
    record->hasSystemThread = true;

    pthread_attr_t attributes;
    pthread_attr_t* used = nullptr;
    if (stackSize > 0) {
        pthread_attr_init(&attributes);
        // The system refuses stacks below its minimum; such a request gets
        // the minimum.
        std::size_t size = static_cast<std::size_t>(stackSize);
        if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN))
            size = PTHREAD_STACK_MIN;
        const long page = sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 5 pages, or 20480 bytes.
        if (page > 0)
            size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                   static_cast<std::size_t>(page);
        pthread_attr_setstacksize(&attributes, size);
        used = &attributes;
    }
    // The new thread may run before this call has stored record->system. It waits while the state
    // is kStateWaiting, and the release store below makes the handle and the system field visible
    // to it.
    const int started = pthread_create(&record->system, used, EntryRoutine, record);
    if (used != nullptr)
        pthread_attr_destroy(&attributes);
    if (started != 0) {
        // No thread exists to hold the second reference or to be detached, so the record is
        // deleted directly instead of through Release.
        DeleteRecord(record);
        return false;
    }
    if (outHandle != nullptr)
        *outHandle = record;
    if (!startSuspended)
        record->state.store(kStateRunning, std::memory_order_release);
    if (outHandle == nullptr)
        Release(record);  // nobody holds the caller's reference
    return true;
}

bool CreateDetached(Function entry, void* argument, const char* name)
{
    Handle handle = nullptr;
    if (!Create(entry, argument, &handle, name, false, 0))
        return false;
    Release(handle);
    return true;
}

bool Release(Handle handle)
{
    if (handle == nullptr)
        return true;
    // fetch_sub returns the count before the drop, so 1 means this was the last reference.
    if (handle->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return true;
    if (handle->hasSystemThread && !handle->joinedOrDetached.exchange(true))
        pthread_detach(handle->system);
    DeleteRecord(handle);
    return true;
}

bool Join(Handle handle)
{
    if (handle == nullptr)
        return false;
    // This early return leaves joinedOrDetached false, so the last Release still detaches the
    // system thread.
    if (handle->state.load(std::memory_order_acquire) == kStateFinished)
        return true;
    if (!handle->hasSystemThread || handle->joinedOrDetached.load())
        return false;
    if (pthread_join(handle->system, nullptr) != 0)
        return false;
    // Keeps the last Release from detaching a thread id that the join has already used up.
    handle->joinedOrDetached.store(true);
    return true;
}

Handle GetCurrent()
{
    InitializeModule();
    if (!s_currentSlotReady)
        return nullptr;
    return static_cast<Record*>(pthread_getspecific(s_currentSlot.key));
}

bool Sleep(std::uint32_t ms)
{
    // Every step's microsecond count fits 32 bits.
    while (ms >= 4000000u) {
        // 9000000 ms sleeps two steps of 4000000 and then 1000000. A remainder below 4000000 can
        // be multiplied by 1000 without overflowing.
        SleepMicroseconds(4000000000u);
        ms -= 4000000u;
    }
    if (ms > 0)
        SleepMicroseconds(ms * 1000u);
    return true;
}

void CallOnce(OnceRecord* once, OnceFunction function, void* argument)
{
    if (once->done.load(std::memory_order_acquire) != 0)
        return;
    // Only the caller that moves the count from 0 runs the function; the others poll until it is
    // done. The function must not come back here with the same record, or it would wait for itself
    // forever.
    if (once->callers.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(argument);
        once->done.store(1, std::memory_order_release);
        return;
    }
    while (once->done.load(std::memory_order_acquire) == 0)
        Sleep(1);
}

const char* GetName(Handle handle)
{
    // The returned text lies inside the record, so it is valid only while the caller's reference
    // is held.
    return handle == nullptr ? "" : handle->Name();
}

std::int32_t GetState(Handle handle)
{
    return handle == nullptr ? kStateFinished : handle->state.load(std::memory_order_acquire);
}

std::int32_t GetResult(Handle handle)
{
    return handle == nullptr ? 0 : handle->result.load(std::memory_order_acquire);
}

} // namespace Tarvolin::Thread
