#pragma once
// The IO worker pool: worker threads onto which IO units push CPU work so
// that it overlaps with their own IO.
//
// A caller borrows workers, gives each at most one job, does its own share
// of the work, waits for each posted worker's done event and gives the
// workers back:
//
//     IOWorkerPool::Worker* workers[4];
//     std::uint32_t n = pool.AcquireWorkers(4, workers);
//     for (std::uint32_t i = 0; i < n; ++i)
//         IOWorkerPool::Worker::Post(workers[i], Job, &jobs[i]);
//     ... the jobs no worker took ...
//     for (std::uint32_t i = 0; i < n; ++i)
//         IOWorkerPool::Worker::Wait(workers[i]);
//     pool.ReleaseWorkers(n, workers);
//
// At most one worker per processor is lent out at a time; a caller that gets
// fewer than it asked for (possibly none) does the rest itself. Workers are
// made on demand with 256 KiB stacks and live until the pool is destroyed.

#include <atomic>
#include <cstdint>

#include "System/Event.h"
#include "System/Memory.h"
#include "System/Mutex.h"
#include "System/Thread.h"

namespace Tarvolin {

class IOWorkerPool {
public:
    // A job: a function taking one pointer argument.
    using JobFunction = void (*)(void* argument);

    // Stack size of every worker thread.
    static constexpr std::int32_t k_workerStackSize = 0x40000;

    struct Worker {
        Thread::Handle m_thread = nullptr;
        REvent m_start;  // signalled when a job is posted or the worker is to stop
        REvent m_done;   // signalled when a job has run
        // Written by the posting thread before m_start is signalled, cleared
        // by the worker before m_done is signalled.
        std::atomic<JobFunction> m_job{nullptr};
        void* m_argument = nullptr;

        // False when the worker holds a job already (nothing changes); else
        // stores the job and its argument, wakes the worker and returns true.
        static bool Post(Worker* worker, JobFunction job, void* argument);
        // Waits until the posted job has run (on m_done).
        static void Wait(Worker* worker);
    };

    // Lends out at most Tarvolin::System::GetCpuCount() workers at a time
    // (at least one).
    IOWorkerPool();
    // Lends out at most `limit` workers at a time (at least one).
    explicit IOWorkerPool(std::uint32_t limit);
    // Stops and frees every idle worker. Workers still lent out are not
    // touched.
    ~IOWorkerPool();
    IOWorkerPool(const IOWorkerPool&) = delete;
    IOWorkerPool& operator=(const IOWorkerPool&) = delete;

    // Lends n = min(count, limit - in use) workers, the most recently
    // returned first, making new ones for the rest, and writes them to out;
    // returns n (0 at once for count 0). A worker whose thread cannot be
    // started is not lent out, so n may be smaller still.
    std::uint32_t AcquireWorkers(std::uint32_t count, Worker** out);
    // Takes back `count` workers, in array order, onto the idle list.
    void ReleaseWorkers(std::uint32_t count, Worker** workers);

    std::uint32_t GetLimit() const { return m_limit; }
    // Snapshots, for diagnostics and tests.
    std::uint32_t GetInUse();
    std::uint32_t GetIdleCount();

private:
    static std::int32_t WorkerLoop(void* argument);
    static Worker* MakeWorker();
    static void StopWorker(Worker* worker);

    Mutex m_mutex;
    StdVector<Worker*> m_idle;
    std::uint32_t m_inUse = 0;
    std::uint32_t m_limit = 1;
};

} // namespace Tarvolin
