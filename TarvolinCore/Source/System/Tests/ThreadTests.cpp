// Threads, the run-once guard, recursive mutexes and thread-local slots.

#include "System/Mutex.h"
#include "System/Thread.h"
#include "System/ThreadLocalStorage.h"
#include "System/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace Tarvolin;

namespace {

// Waits (polling) until done() holds or 10 s have passed.
template <typename Done>
bool WaitUntil(Done done)
{
    // Each sleep lasts at least a millisecond, so 10 s is the shortest time before giving up and a
    // busy machine takes longer.
    for (int i = 0; i < 10000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Looks once more after the last sleep, so a condition met during it still counts.
    return done();
}

// Carries what the new thread sees back to the test. The fields are plain, so the test may read
// them only after Join.
struct Handshake {
    Thread::Handle handle = nullptr;  // filled by Create
    // What the entry function found in handle. It equals the final handle only if Create stored it
    // before letting the thread run.
    Thread::Handle handleAtEntry = nullptr;
    Thread::Handle current = nullptr;
    std::string nameSeen;
};

std::int32_t HandshakeEntry(void* argument)
{
    auto* h = static_cast<Handshake*>(argument);
    h->handleAtEntry = h->handle;
    h->current = Thread::GetCurrent();
    h->nameSeen = Thread::GetName(h->current);
    // An arbitrary value that has to come back through GetResult.
    return 42;
}

TEST(Thread, HandleIsCompleteBeforeEntryRunsAndRecordKeepsNameAndResult)
{
    // Repeated because the order of Create's store and the thread's start is a race, which a
    // single round could win by luck.
    for (int round = 0; round < 20; ++round) {
        Handshake h;
        ASSERT_TRUE(Thread::Create(HandshakeEntry, &h, &h.handle, "Stream BG DL 1", false, 0));
        ASSERT_NE(h.handle, nullptr);
        // Join only waits; it does not give up the record. Name, state and result are still read
        // below, and the handle is good until Release.
        ASSERT_TRUE(Thread::Join(h.handle));
        EXPECT_EQ(h.handleAtEntry, h.handle);
        EXPECT_EQ(h.current, h.handle);
        EXPECT_EQ(h.nameSeen, "Stream BG DL 1");
        EXPECT_STREQ(Thread::GetName(h.handle), "Stream BG DL 1");
        EXPECT_EQ(Thread::GetState(h.handle), Thread::kStateFinished);
        EXPECT_EQ(Thread::GetResult(h.handle), 42);
        EXPECT_TRUE(Thread::Release(h.handle));
    }
}

std::int32_t SetFlag(void* argument)
{
    static_cast<std::atomic<bool>*>(argument)->store(true);
    return 0;
}

TEST(Thread, SuspendedThreadDoesNotRunUntilItsStateIsRunning)
{
    std::atomic<bool> ran{false};
    Thread::Handle handle = nullptr;
    // The fifth argument asks for a suspended start. The null name is stored as an empty text, as
    // checked below.
    ASSERT_TRUE(Thread::Create(SetFlag, &ran, &handle, nullptr, true, 0));
    Thread::Sleep(30);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(Thread::GetState(handle), Thread::kStateWaiting);
    EXPECT_STREQ(Thread::GetName(handle), "");
    // Nothing in the system starts a suspended thread; here the record is
    // released by hand so the thread can end.
    handle->state.store(Thread::kStateRunning);
    // SetFlag writes to ran on this stack frame, so the thread has to be finished before the test
    // returns.
    EXPECT_TRUE(Thread::Join(handle));
    EXPECT_TRUE(ran.load());
    Thread::Release(handle);
}

std::int32_t ReportStackSize(void* argument)
{
    pthread_attr_t attributes;
    // Stays 0 if the attributes cannot be read, which then fails the lower bound in the test
    // instead of passing unnoticed.
    std::size_t size = 0;
    // Asks the system about the running thread, so the figure is the stack it really has and not
    // the one requested. A successful call fills attributes, which must then be destroyed.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    *static_cast<std::size_t*>(argument) = size;
    return 0;
}

TEST(Thread, StackSizeIsHonoured)
{
    struct Case {
        std::int32_t requested;
        std::size_t atLeast;
        // The upper bound catches a request that was ignored, since a system default stack is
        // usually far larger.
        std::size_t below;
    };
    const Case cases[] = {
        {0x10000, 0x10000, 0x20000},   // the log flusher's 64 KiB
        {0x40000, 0x40000, 0x80000},   // an IO worker's 256 KiB
        {1, static_cast<std::size_t>(PTHREAD_STACK_MIN), 0x20000}, // below the system minimum
    };
    for (const Case& c : cases) {
        std::size_t size = 0;
        Thread::Handle handle = nullptr;
        ASSERT_TRUE(Thread::Create(ReportStackSize, &size, &handle, "stack", false, c.requested));
        ASSERT_TRUE(Thread::Join(handle));
        Thread::Release(handle);
        EXPECT_GE(size, c.atLeast) << c.requested;
#ifndef __SANITIZE_THREAD__
        // ThreadSanitizer raises every stack to a minimum of its own.
        EXPECT_LT(size, c.below) << c.requested;
#endif
    }
}

// A thread-local value whose destructor tells when a thread has ended
// (after its entry returned and the core dropped its reference).
ThreadLocalStorage::Slot s_endSlot;
// Counts over the whole program run and is never reset, so each test compares against the value it
// read before starting its threads.
std::atomic<int> s_ended{0};
void MarkEnded(void* value)
{
    s_ended.fetch_add(1);
    delete static_cast<int*>(value);
}
// The number is never read. A value only has to exist in the slot for MarkEnded to run when the
// thread ends.
void* NewMarker(void*)
{
    return new int(0);
}

std::int32_t ReturnAtOnce(void*)
{
    ThreadLocalStorage::Get(&s_endSlot, NewMarker, nullptr, MarkEnded);
    return 0;
}

TEST(Thread, DetachedThreadsFreeTheirRecords)
{
    // The leak check at exit catches a record that is not freed.
    const int before = s_ended.load();
    constexpr int kThreads = 16;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(Thread::CreateDetached(ReturnAtOnce, nullptr, "detached"));
    // Detached threads leave no handle to join, so the count of ended threads is the only sign
    // that they are done.
    EXPECT_TRUE(WaitUntil([&] { return s_ended.load() == before + kThreads; }));
}

TEST(Thread, CallerReleasingFirstLeavesTheRecordToTheThread)
{
    const int before = s_ended.load();
    std::atomic<bool> go{false};
    // Lives on the test's stack while the thread reads it. The thread leaves it alone once go is
    // true, and the wait at the end keeps the test from returning too early.
    struct Context {
        std::atomic<bool>* go;
    } context{&go};
    Thread::Handle handle = nullptr;
    ASSERT_TRUE(Thread::Create(
        [](void* argument) -> std::int32_t {
            auto* c = static_cast<Context*>(argument);
            // Holds the thread in its entry function until the test has released its handle, which
            // fixes the order that is under test.
            while (!c->go->load())
                Thread::Sleep(1);
            ThreadLocalStorage::Get(&s_endSlot, NewMarker, nullptr, MarkEnded);
            return 0;
        },
        &context, &handle, "late", false, 0));
    // From here on handle must not be used: the thread frees the record when it ends.
    Thread::Release(handle);  // the thread now holds the last reference
    go.store(true);
    EXPECT_TRUE(WaitUntil([&] { return s_ended.load() == before + 1; }));
}

std::int32_t SleepThenReturn(void* argument)
{
    Thread::Sleep(*static_cast<std::uint32_t*>(argument));
    return 7;
}

TEST(Thread, JoinWaitsForARunningThreadAndReturnsAtOnceForAFinishedOne)
{
    std::uint32_t ms = 60;
    Thread::Handle handle = nullptr;
    const std::uint32_t start = Time::GetMilliseconds();
    ASSERT_TRUE(Thread::Create(SleepThenReturn, &ms, &handle, "sleeper", false, 0));
    EXPECT_TRUE(Thread::Join(handle));
    // Unsigned subtraction gives the right span even if the millisecond counter wraps between the
    // two reads.
    EXPECT_GE(Time::GetMilliseconds() - start, 60u);
    EXPECT_EQ(Thread::GetState(handle), Thread::kStateFinished);
    EXPECT_EQ(Thread::GetResult(handle), 7);
    Thread::Release(handle);

    // Reusing ms is fine because the first thread, which read it through a pointer, has been
    // joined.
    ms = 0;
    ASSERT_TRUE(Thread::Create(SleepThenReturn, &ms, &handle, "quick", false, 0));
    // Waits by polling the state, so that the Join below is certain to meet a thread that has
    // already finished.
    ASSERT_TRUE(WaitUntil([&] { return Thread::GetState(handle) == Thread::kStateFinished; }));
    EXPECT_TRUE(Thread::Join(handle));
    EXPECT_TRUE(Thread::Join(handle));  // again: still finished, no second system join
    Thread::Release(handle);
}

TEST(Thread, GetCurrentOnMainThreadAndOnForeignThreads)
{
    Thread::Handle main = Thread::GetCurrent();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(Thread::GetState(main), Thread::kStateRunning);
    EXPECT_STREQ(Thread::GetName(main), "");
    EXPECT_FALSE(Thread::Join(main));  // a running thread that is not ours to join

    // Starts as a non-null handle, so that the null expected below must have been written by the
    // foreign thread.
    Thread::Handle foreign = main;
    std::thread([&] { foreign = Thread::GetCurrent(); }).join();
    EXPECT_EQ(foreign, nullptr);
}

TEST(Thread, SleepDurations)
{
    std::uint32_t start = Time::GetMilliseconds();
    EXPECT_TRUE(Thread::Sleep(0));
    // No sleep at all, with room for a loaded machine's scheduling.
    EXPECT_LT(Time::GetMilliseconds() - start, 2000u);
    start = Time::GetMilliseconds();
    EXPECT_TRUE(Thread::Sleep(25));
    EXPECT_GE(Time::GetMilliseconds() - start, 25u);
}

TEST(Thread, CreateWithoutEntryFailsWithNullHandle)
{
    // A made-up non-null value, never followed, shows that a failing Create clears the handle
    // instead of leaving it as it was.
    Thread::Handle handle = reinterpret_cast<Thread::Handle>(1);
    EXPECT_FALSE(Thread::Create(nullptr, nullptr, &handle, "none", false, 0));
    EXPECT_EQ(handle, nullptr);
    // Releasing null succeeds as a no-op, while joining null fails, since there is no thread to
    // wait for.
    EXPECT_TRUE(Thread::Release(nullptr));
    EXPECT_FALSE(Thread::Join(nullptr));
}

TEST(CallOnce, RunsOnceAndOtherCallersWaitForTheFirst)
{
    // These are static because the callback is a lambda without captures, which it must be to
    // convert to a plain function pointer; it can reach only static variables.
    static Thread::OnceRecord once;
    static std::atomic<int> runs{0};
    static std::atomic<bool> finished{false};
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            // A spinning gate: nobody goes on until all eight threads are here, so that they reach
            // CallOnce at nearly the same time.
            while (ready.load() < kThreads) {
            }
            Thread::CallOnce(
                &once,
                [](void*) {
                    runs.fetch_add(1);
                    // Keeps the first caller inside the callback long enough for the others to
                    // arrive and have to wait.
                    Thread::Sleep(50);
                    finished.store(true);
                },
                nullptr);
            // Read after CallOnce has returned. A caller let through while the callback was still
            // running would find false here.
            if (!finished.load())
                sawUnfinished.fetch_add(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);
    // A call long after the first must skip its callback as well, even though it passes a
    // different one.
    Thread::CallOnce(&once, [](void*) { runs.fetch_add(1); }, nullptr);
    EXPECT_EQ(runs.load(), 1);
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads)
{
    Mutex mutex;
    mutex.Lock();
    mutex.Lock();
    EXPECT_EQ(mutex.Unlock(), 0);
    // Still held once: another thread cannot take it.
    int other = -1;
    // The attempt has to come from another thread, because the owner of a recursive mutex would
    // simply get it again.
    std::thread([&] { other = pthread_mutex_trylock(mutex.Native()); }).join();
    EXPECT_NE(other, 0);
    EXPECT_EQ(mutex.Unlock(), 0);
    std::thread([&] {
        other = pthread_mutex_trylock(mutex.Native());
        // A mutex belongs to the thread that locked it, so the same thread must unlock it before
        // it ends.
        if (other == 0)
            mutex.Unlock();
    }).join();
    EXPECT_EQ(other, 0);
#ifndef __SANITIZE_THREAD__
    // Unlocking a mutex the thread does not hold reports the system's error
    // (ThreadSanitizer reports the misuse itself, as it should).
    EXPECT_NE(mutex.Unlock(), 0);
#endif
    mutex.Destroy();
}

TEST(Mutex, GuardsASharedCounter)
{
    Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                // The second guard locks again on the same thread, which would hang if the mutex
                // were not recursive. Both are undone at the end of each pass, in reverse order.
                Mutex::ScopedLock outer(mutex);
                Mutex::ScopedLock inner(mutex);
                // A plain long with no protection of its own: any lost update leaves the total
                // below 4 * 20000.
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    mutex.Destroy();
}

struct SlotCounts {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};
// Shared by the tests below, so each sets both counts to zero before it starts.
SlotCounts s_counts;
void* CountCreate(void* argument)
{
    s_counts.created.fetch_add(1);
    // Stores the argument as a number, so a test can tell whose value it got. Even for argument 0
    // the returned pointer is not null.
    return new long(reinterpret_cast<long>(argument));
}
void CountDestroy(void* value)
{
    s_counts.destroyed.fetch_add(1);
    delete static_cast<long*>(value);
}

TEST(ThreadLocalStorage, RacingFirstUseMakesOneKeyAndEachThreadItsOwnValue)
{
    static ThreadLocalStorage::Slot slot;
    s_counts.created = 0;
    s_counts.destroyed = 0;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            void* first = ThreadLocalStorage::Get(&slot, CountCreate,
                                                  reinterpret_cast<void*>(static_cast<long>(i)),
                                                  CountDestroy);
            // Must find the value made by the first call. If CountCreate ran again, both the
            // pointer and the created count would give it away.
            void* second = ThreadLocalStorage::Get(&slot, CountCreate, nullptr, CountDestroy);
            if (first == nullptr || first != second || *static_cast<long*>(first) != i)
                mismatches.fetch_add(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // One value per thread, each destroyed when its thread ended.
    EXPECT_EQ(s_counts.created.load(), kThreads);
    // The destructors run as each thread ends, before join returns, so the count is final here
    // without waiting.
    EXPECT_EQ(s_counts.destroyed.load(), kThreads);
}

TEST(ThreadLocalStorage, WithoutCreateFunctionGivesNullAndShutdownDestroysCallersValue)
{
    static ThreadLocalStorage::Slot slot;
    s_counts.created = 0;
    s_counts.destroyed = 0;
    // With no create function, Get only looks and leaves the slot empty, so the next call can
    // still make a value.
    EXPECT_EQ(ThreadLocalStorage::Get(&slot, nullptr, nullptr, CountDestroy), nullptr);
    void* mine = ThreadLocalStorage::Get(&slot, CountCreate, reinterpret_cast<void*>(5L), CountDestroy);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(*static_cast<long*>(mine), 5);
    EXPECT_EQ(ThreadLocalStorage::Get(&slot, nullptr, nullptr, CountDestroy), mine);

    // The module's shutdown runs the destructor on this thread's value and
    // empties the slot; a later Get makes a fresh value.
    ThreadLocalStorage::Shutdown();
    // From this point mine points to a deleted value and must not be read.
    EXPECT_EQ(s_counts.destroyed.load(), 1);
    EXPECT_EQ(ThreadLocalStorage::Get(&slot, nullptr, nullptr, CountDestroy), nullptr);
    void* fresh = ThreadLocalStorage::Get(&slot, CountCreate, reinterpret_cast<void*>(6L), CountDestroy);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(*static_cast<long*>(fresh), 6);
    // Emptying the slot first hands the value back to the test, which then destroys it itself. In
    // the other order the slot would still hold a deleted pointer.
    EXPECT_TRUE(ThreadLocalStorage::Set(&slot, nullptr, CountDestroy));
    CountDestroy(fresh);
}

} // namespace
