#pragma once
// Threads of the core: started with a name and a record that the core
// keeps, the calling thread's record, sleeping, joining, and the run-once
// guard.
//
// Module names in the registry: "Tarvolin::Thread" (its shutdown frees the
// main thread's record).

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Tarvolin::Thread {

// Entry function of a thread: takes the argument, returns a 32-bit result.
using Function = std::int32_t (*)(void* argument);

// Thread states.
enum : std::int32_t {
    kStateWaiting = 0,
    kStateRunning = 1,
    kStateFinished = -1,
};

// The thread record: the handle that callers hold. One allocation of the
// fixed part plus the name (NUL-terminated) directly behind it. The state
// is written by one thread and polled by another; the reference count is
// changed from both, so both are atomic.
struct Record {
    pthread_t system;
    void* argument;
    Function entry;
    std::atomic<std::int32_t> state;
    std::atomic<std::int32_t> references;
    std::atomic<std::int32_t> result;
    // Set once the system thread has been joined or detached; Release then
    // leaves it alone. Guarded by the reference count (only the last
    // holder looks at it) and by the joining caller.
    std::atomic<bool> joinedOrDetached;
    bool hasSystemThread;

    // The name given at creation ("" for none).
    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
};

using Handle = Record*;

// Makes a record with two references (the caller's handle and the
// thread's own), starts the system thread (stackSize 0: the system's
// default; above 0: that many bytes) and then sets the state to running
// (or leaves it waiting when startSuspended; nothing sets a suspended
// thread running). The handle is complete before the entry runs. On
// failure the record is freed, a null handle stored and false returned.
// A null name counts as empty.
bool Create(Function entry, void* argument, Handle* outHandle, const char* name,
            bool startSuspended, std::int32_t stackSize);

// Create, not suspended, with the default stack; then releases the
// caller's reference, so the record goes away when the thread ends.
bool CreateDetached(Function entry, void* argument, const char* name);

// Drops one reference; at the last one detaches the system thread when it
// was neither joined nor detached, and frees the record. Always true (a
// null handle is ignored).
bool Release(Handle handle);

// True at once when the thread has finished; otherwise waits for the
// system thread to end and returns whether that wait succeeded.
bool Join(Handle handle);

// The calling thread's record: the main thread has one, threads the core
// did not start have none (null).
Handle GetCurrent();

// Sleeps the calling thread for ms milliseconds. Always true.
bool Sleep(std::uint32_t ms);

// Run-once record: zero at start, kept in static storage.
struct OnceRecord {
    std::atomic<std::uint8_t> done{0};
    std::atomic<std::int32_t> callers{0};
};

using OnceFunction = void (*)(void* argument);

// Runs function(argument) exactly once per record. Callers other than the
// first return only after it has finished.
void CallOnce(OnceRecord* once, OnceFunction function, void* argument);

// Accessors of a record (null handle: "", finished, 0).
const char* GetName(Handle handle);
std::int32_t GetState(Handle handle);
std::int32_t GetResult(Handle handle);

// Module start-up: the current-thread slot, the main thread's record (for
// the calling thread) and the shutdown functions of "Tarvolin::Thread" and
// "Tarvolin::ThreadLocalStorage" in the module registry. Run once, by the
// first call into the thread or thread-local functions or by the core's
// start-up sequence; later calls do nothing.
void InitializeModule();

// The thread module's shutdown: frees the main thread's record (GetCurrent
// on that thread gives null afterwards).
void ShutdownModule();

} // namespace Tarvolin::Thread
