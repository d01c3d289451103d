// IO worker pool: lending within the limit, reuse, posting and waiting,
// stopping idle workers, and a stress run with many borrowing threads.

#include "Packages/IOUnit/IOWorkerPool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "System/SystemInfo.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::IOWorkerPool;
using Worker = Tarvolin::IOWorkerPool::Worker;

// Counts the threads of this process: the kernel lists one directory entry for each. Names
// starting with a dot are the "." and ".." entries. Gives 0 when the folder cannot be opened.
int CountTasks()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// The threads of this process once those of earlier tests have gone. A
// sanitizer may start a thread of its own with the first thread the program
// makes; one thread is made and joined first so that it is there already.
int CountThreads()
{
    // A function-local static, so the thread is made and joined on the first call only.
    static const bool s_settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)s_settled;
    int count = CountTasks();
    // Settled means two equal counts 5 ms apart. Gives up after 200 tries, about a second, and
    // returns the last count.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int again = CountTasks();
        if (again == count)
            break;
        count = again;
    }
    return count;
}

// Waits (a bounded time) for the thread count to become the expected one,
// as threads that were joined leave the task list a moment later.
int ThreadsBecome(int expected)
{
    int count = CountTasks();
    // At most 4000 waits of 5 ms, about 20 seconds. The last count is returned either way, so a
    // failing EXPECT_EQ shows the real number.
    for (int i = 0; i < 4000 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = CountTasks();
    }
    return count;
}

// The simplest job: argument must point to a std::atomic<int> that outlives the run.
void Increment(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }

TEST(IOWorkerPool, LendsAtMostTheLimit)
{
    IOWorkerPool pool(2);
    EXPECT_EQ(pool.GetLimit(), 2u);
    Worker* first[3] = {};
    // Asking for three from a pool of two is no error: two are lent, and the slot past the
    // returned count stays null.
    EXPECT_EQ(pool.AcquireWorkers(3, first), 2u);
    EXPECT_NE(first[0], nullptr);
    EXPECT_NE(first[1], nullptr);
    EXPECT_NE(first[0], first[1]);
    EXPECT_EQ(first[2], nullptr);
    EXPECT_EQ(pool.GetInUse(), 2u);

    Worker* second[1] = {};
    EXPECT_EQ(pool.AcquireWorkers(1, second), 0u);
    EXPECT_EQ(second[0], nullptr);
    // Asking for none is allowed, and lends none.
    EXPECT_EQ(pool.AcquireWorkers(0, second), 0u);

    // Returned in array order, so first[1] is the one released last.
    pool.ReleaseWorkers(2, first);
    EXPECT_EQ(pool.GetInUse(), 0u);
    EXPECT_EQ(pool.GetIdleCount(), 2u);

    // Last in, first out: the worker released last comes back first.
    EXPECT_EQ(pool.AcquireWorkers(1, second), 1u);
    EXPECT_EQ(second[0], first[1]);
    Worker* two[2] = {};
    // One of the two is already out, so a request for two gets only the remaining worker,
    // first[0].
    EXPECT_EQ(pool.AcquireWorkers(2, two), 1u);
    EXPECT_EQ(two[0], first[0]);
    EXPECT_EQ(pool.GetIdleCount(), 0u);
    pool.ReleaseWorkers(1, second);
    pool.ReleaseWorkers(1, two);
    pool.ReleaseWorkers(0, two);
    EXPECT_EQ(pool.GetInUse(), 0u);
}

TEST(IOWorkerPool, ReusesWorkersInsteadOfMakingNewOnes)
{
    IOWorkerPool pool(4);
    // Counted after the pool is made and before anything is borrowed; the expected before + 1
    // therefore stands for the one worker that serves all 20 rounds.
    const int before = CountThreads();
    for (int round = 0; round < 20; ++round) {
        Worker* workers[1];
        ASSERT_EQ(pool.AcquireWorkers(1, workers), 1u);
        pool.ReleaseWorkers(1, workers);
    }
    EXPECT_EQ(pool.GetIdleCount(), 1u);
    EXPECT_EQ(ThreadsBecome(before + 1), before + 1);
}

// The processors as an outside program counts them: distinct (core,
// socket) pairs of lscpu's listing. 0 when it cannot tell.
std::uint32_t ProcessorsByLscpu()
{
    // Hardware threads of one core print the same pair, such as "0,0" twice, and the set keeps it
    // once. Lines starting with # are lscpu's header.
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"lscpu", "-p=core,socket"});
    if (run.exitCode != 0)
        return 0;
    std::set<std::string> cores;
    std::size_t start = 0;
    while (start < run.output.size()) {
        std::size_t end = run.output.find('\n', start);
        // A last line without a newline runs to the end of the output; start then moves past the
        // end and the loop stops.
        if (end == std::string::npos)
            end = run.output.size();
        const std::string line = run.output.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            cores.insert(line);
        start = end + 1;
    }
    return static_cast<std::uint32_t>(cores.size());
}

// Shared by the jobs of one test. expected has to be set before the first job is posted, as the
// jobs read it without a lock.
struct Rendezvous {
    std::atomic<std::uint32_t> arrived{0};
    std::uint32_t expected = 0;
    std::atomic<std::uint32_t> metAll{0};
};

// Arrives, then waits (a bounded time) until every job has arrived.
void MeetTheOthers(void* argument)
{
    auto* rendezvous = static_cast<Rendezvous*>(argument);
    rendezvous->arrived.fetch_add(1);
    // Bounded to 10000 waits of 1 ms, so a pool that runs jobs one after another fails the test
    // instead of hanging it. With 4 such jobs the first three would time out and only the last
    // would see all 4 arrived, making metAll 1 instead of 4.
    for (int i = 0; i < 10000 && rendezvous->arrived.load() < rendezvous->expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (rendezvous->arrived.load() >= rendezvous->expected)
        rendezvous->metAll.fetch_add(1);
}

// A default pool lends one worker per processor and no more, and all of
// them run at the same time.
TEST(IOWorkerPool, DefaultPoolLendsOneRunningWorkerPerProcessor)
{
    const std::uint32_t processors = ProcessorsByLscpu();
    if (processors == 0)
        GTEST_SKIP() << "lscpu is needed to count the processors";
    IOWorkerPool pool;
    // Eight slots more than there are processors, so that the pool's limit and not the request
    // decides how many are lent.
    std::vector<Worker*> workers(processors + 8, nullptr);
    const std::uint32_t lent = pool.AcquireWorkers(static_cast<std::uint32_t>(workers.size()), workers.data());
    EXPECT_EQ(lent, processors);
    Worker* more = nullptr;
    EXPECT_EQ(pool.AcquireWorkers(1, &more), 0u);
    Rendezvous rendezvous;
    rendezvous.expected = lent;
    for (std::uint32_t i = 0; i < lent; ++i)
        ASSERT_TRUE(Worker::Post(workers[i], &MeetTheOthers, &rendezvous));
    // The jobs use rendezvous, which lives on this stack, so they must be waited for before the
    // test returns.
    for (std::uint32_t i = 0; i < lent; ++i)
        Worker::Wait(workers[i]);
    EXPECT_EQ(rendezvous.metAll.load(), lent) << "not every worker ran at once";
    pool.ReleaseWorkers(lent, workers.data());
}

TEST(IOWorkerPool, PostRunsTheJobAndWaitReturnsAfterIt)
{
    IOWorkerPool pool(1);
    Worker* worker = nullptr;
    ASSERT_EQ(pool.AcquireWorkers(1, &worker), 1u);
    std::atomic<int> runs{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Worker::Post(worker, &Increment, &runs));
        Worker::Wait(worker);
        // Checked in each round: a Wait that came back early would show a count too low, and a job
        // run twice one too high.
        EXPECT_EQ(runs, i + 1);
    }
    pool.ReleaseWorkers(1, &worker);
}

// Holds a worker busy until the test sets open, and brings back facts about the thread that ran
// the job.
struct Gate {
    std::atomic<bool> started{false};
    std::atomic<bool> open{false};
    pthread_t runner{};
    std::size_t stackSize = 0;
};

// Notes the running thread and its stack size, reports that it has started, then stays busy until
// the gate opens.
void WaitAtGate(void* argument)
{
    Gate* gate = static_cast<Gate*>(argument);
    gate->runner = pthread_self();
    pthread_attr_t attributes;
    // A GNU extension that reads the attributes of a live thread. The attributes it fills in must
    // be destroyed afterwards. If it fails, stackSize stays 0.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &gate->stackSize);
        pthread_attr_destroy(&attributes);
    }
    // Set after runner and stackSize are written, so whoever sees started as true can read both.
    gate->started = true;
    while (!gate->open)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(IOWorkerPool, BusyWorkerRefusesASecondJob)
{
    IOWorkerPool pool(1);
    Worker* worker = nullptr;
    ASSERT_EQ(pool.AcquireWorkers(1, &worker), 1u);
    Gate gate;
    std::atomic<int> runs{0};
    ASSERT_TRUE(Worker::Post(worker, &WaitAtGate, &gate));
    // Makes sure the first job is really running, not merely posted, when the second one is tried.
    while (!gate.started)
        std::this_thread::yield();
    EXPECT_FALSE(Worker::Post(worker, &Increment, &runs));
    EXPECT_FALSE(Worker::Post(worker, nullptr, nullptr));
    // Must come before Wait: the job ends only once the gate is open, so the other order would
    // never return.
    gate.open = true;
    Worker::Wait(worker);
    // The refused job was not queued to run later either.
    EXPECT_EQ(runs, 0);

    // The job ran on the worker's own thread, with the 256 KiB stack.
    EXPECT_FALSE(pthread_equal(gate.runner, pthread_self()));
    // Also fails when the stack size could not be read, since it is then 0.
    EXPECT_GE(gate.stackSize, static_cast<std::size_t>(IOWorkerPool::k_workerStackSize));
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer raises every stack to a minimum of its own.
    EXPECT_LT(gate.stackSize, static_cast<std::size_t>(2 * IOWorkerPool::k_workerStackSize));
#endif

    // Free again once waited for.
    ASSERT_TRUE(Worker::Post(worker, &Increment, &runs));
    Worker::Wait(worker);
    EXPECT_EQ(runs, 1);
    pool.ReleaseWorkers(1, &worker);
}

TEST(IOWorkerPool, NullJobIsRefusedAndTheWorkerLivesOn)
{
    IOWorkerPool pool(1);
    Worker* worker = nullptr;
    ASSERT_EQ(pool.AcquireWorkers(1, &worker), 1u);
    EXPECT_FALSE(Worker::Post(worker, nullptr, nullptr));
    // Post is called with the worker as an argument, so a null worker can be refused like a null
    // job.
    EXPECT_FALSE(Worker::Post(nullptr, &Increment, nullptr));
    std::atomic<int> runs{0};
    // A real job still runs, which shows that the refused null job did not end the worker's
    // thread.
    ASSERT_TRUE(Worker::Post(worker, &Increment, &runs));
    Worker::Wait(worker);
    EXPECT_EQ(runs, 1);
    pool.ReleaseWorkers(1, &worker);
}

TEST(IOWorkerPool, DestroyingThePoolEndsItsIdleWorkers)
{
    const int before = CountThreads();
    {
        IOWorkerPool pool(2);
        Worker* workers[2];
        ASSERT_EQ(pool.AcquireWorkers(2, workers), 2u);
        // Both threads exist while the workers are lent, so the drop checked after the scope comes
        // from the pool's destruction.
        EXPECT_EQ(ThreadsBecome(before + 2), before + 2);
        // The workers go back before the pool is destroyed at the end of this scope, so it finds
        // them idle.
        pool.ReleaseWorkers(2, workers);
    }
    EXPECT_EQ(ThreadsBecome(before), before);
}

// Many threads borrow at once: the pool never lends more than the processor
// count, never lends one worker to two callers, makes no more workers than
// it lent at once, and every posted job runs exactly once.
TEST(IOWorkerPool, StressNeverLendsMoreThanTheProcessorCount)
{
    IOWorkerPool pool;
    const std::uint32_t limit = pool.GetLimit();
    // The limit is at least 1, even if the processor count were reported as 0.
    ASSERT_EQ(limit, std::max<std::uint32_t>(1, Tarvolin::System::GetCpuCount()));

    constexpr int k_threads = 32;
    constexpr int k_rounds = 150;
    std::atomic<int> lent{0};
    std::atomic<int> mostLent{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<long> jobsRun{0};
    std::atomic<long> jobsPosted{0};
    std::atomic<int> faults{0};
    // Guards held and everSeen. The counters are atomics and need no lock.
    std::mutex heldLock;
    std::set<Worker*> held;
    std::set<Worker*> everSeen;

    // A job is a plain function with one pointer argument, so the counters it updates are reached
    // through this struct.
    struct Job {
        std::atomic<int>* running;
        std::atomic<int>* mostRunning;
        std::atomic<long>* jobsRun;
    };
    // Raises most to value unless it is already higher. A failed exchange reloads seen: with seen
    // 3 and value 5, if another thread stores 6 first, seen becomes 6 and the loop ends without
    // lowering it.
    auto raise = [](std::atomic<int>& most, int value) {
        int seen = most.load();
        while (value > seen && !most.compare_exchange_weak(seen, value)) {
        }
    };
    // Captures nothing, so that it converts to the function pointer Post takes. That is why the
    // loop of raise is written out again here.
    auto work = [](void* argument) {
        Job* job = static_cast<Job*>(argument);
        const int now = job->running->fetch_add(1) + 1;
        int seen = job->mostRunning->load();
        while (now > seen && !job->mostRunning->compare_exchange_weak(seen, now)) {
        }
        // volatile keeps the compiler from removing the loop, so the job takes some time and can
        // overlap with others.
        volatile unsigned sink = 0;
        for (unsigned i = 0; i < 2000; ++i)
            sink = sink + i;
        job->running->fetch_sub(1);
        job->jobsRun->fetch_add(1);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            // A fixed seed for each thread, so the sequence of requested counts is the same on
            // every run.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::vector<Worker*> workers(limit + 3);
            std::vector<Job> jobs(limit + 3, Job{&running, &mostRunning, &jobsRun});
            for (int round = 0; round < k_rounds; ++round) {
                // From 1 to limit + 2, so some requests exceed the limit. With a limit of 4 that
                // is 1 to 6, which fits the 7 slots.
                const std::uint32_t want = 1 + random() % (limit + 2);
                const std::uint32_t got = pool.AcquireWorkers(want, workers.data());
                if (got > want)
                    ++faults;
                // Raised after acquiring and lowered before releasing, so lent never exceeds what
                // the pool has really handed out and a value above the limit is a true fault.
                const int nowLent = lent.fetch_add(static_cast<int>(got)) + static_cast<int>(got);
                raise(mostLent, nowLent);
                {
                    std::lock_guard<std::mutex> guard(heldLock);
                    for (std::uint32_t i = 0; i < got; ++i) {
                        // insert reports false when another thread still holds this worker.
                        if (!held.insert(workers[i]).second)
                            ++faults;  // lent to two callers at once
                        everSeen.insert(workers[i]);
                    }
                }
                for (std::uint32_t i = 0; i < got; ++i) {
                    if (Worker::Post(workers[i], work, &jobs[i]))
                        ++jobsPosted;
                    else
                        ++faults;
                }
                // The worker must be finished before it goes back, and its entry in jobs is used
                // again in the next round.
                for (std::uint32_t i = 0; i < got; ++i)
                    Worker::Wait(workers[i]);
                {
                    // Erased before ReleaseWorkers: the other way round, another thread could
                    // borrow the worker and insert it while it is still listed, and a fault would
                    // be counted wrongly.
                    std::lock_guard<std::mutex> guard(heldLock);
                    for (std::uint32_t i = 0; i < got; ++i)
                        held.erase(workers[i]);
                }
                lent.fetch_sub(static_cast<int>(got));
                pool.ReleaseWorkers(got, workers.data());
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(faults, 0);
    EXPECT_LE(mostLent.load(), static_cast<int>(limit));
    EXPECT_GE(mostLent.load(), 1);
    EXPECT_LE(mostRunning.load(), static_cast<int>(limit));
    // Equal totals: no posted job was lost or run twice.
    EXPECT_EQ(jobsRun.load(), jobsPosted.load());
    EXPECT_GT(jobsPosted.load(), 0);
    EXPECT_EQ(pool.GetInUse(), 0u);
    EXPECT_LE(everSeen.size(), limit);
    // With everything returned, the idle workers are exactly those that were lent at some time;
    // the pool made no others.
    EXPECT_EQ(pool.GetIdleCount(), everSeen.size());
}

} // namespace
