// The IO worker pool.

#include "Packages/IOUnit/IOWorkerPool.h"

#include <new>

#include "System/SystemInfo.h"

namespace Tarvolin {

namespace {

// Lends parked threads for one job at a time. Post fills a worker's job slot and sets m_start;
// WorkerLoop runs the job, empties the slot and sets m_done, which Wait waits for. StopWorker
// wakes the same loop with an empty slot to end it. m_mutex guards the idle list and the in-use
// count, not the job slots.
std::uint32_t AtLeastOne(std::uint32_t value) { return value == 0 ? 1 : value; }

} // namespace

bool IOWorkerPool::Worker::Post(Worker* worker, JobFunction job, void* argument)
{
    // A null job is what tells a worker to stop; posting one would end the
    // thread and leave the caller waiting for a done event that never comes.
    if (worker == nullptr || job == nullptr)
        return false;
    if (worker->m_job.load(std::memory_order_acquire) != nullptr)
        return false;
    // The argument is stored first: the release store of the job publishes it to the acquire load
    // in WorkerLoop.
    worker->m_argument = argument;
    worker->m_job.store(job, std::memory_order_release);
    Event::Set(&worker->m_start);
    return true;
}

void IOWorkerPool::Worker::Wait(Worker* worker)
{
    // Call this only after a Post that returned true, since m_done is set only once a job has run.
    if (worker != nullptr)
        Event::Wait(&worker->m_done);
}

IOWorkerPool::IOWorkerPool() : m_limit(AtLeastOne(System::GetCpuCount())) {}

IOWorkerPool::IOWorkerPool(std::uint32_t limit) : m_limit(AtLeastOne(limit)) {}

IOWorkerPool::~IOWorkerPool()
{
    m_mutex.Lock();
    for (Worker* worker : m_idle)
        StopWorker(worker);
    m_idle.clear();
    m_idle.shrink_to_fit();
    m_mutex.Unlock();
    m_mutex.Destroy();
}

std::int32_t IOWorkerPool::WorkerLoop(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    for (;;) {
        Event::Wait(&worker->m_start);
        const JobFunction job = worker->m_job.load(std::memory_order_acquire);
        if (job == nullptr)
            break;
        job(worker->m_argument);
        worker->m_argument = nullptr;
        // The slot is emptied before m_done is set. Once signalled, the borrower may post again,
        // and a later clear would wipe out the new job.
        worker->m_job.store(nullptr, std::memory_order_release);
        Event::Set(&worker->m_done);
    }
    return 0;
}

IOWorkerPool::Worker* IOWorkerPool::MakeWorker()
{
    void* memory = Memory::Allocate(sizeof(Worker), Memory::k_zeroFill, __FILE__, __LINE__, "IOWorker");
    Worker* worker = new (memory) Worker;  // creates both events
    // A worker whose events or thread did not come up would never signal
    // its done event: it is not lent out, and the caller does the work.
    bool ok = worker->m_start.semaphore != nullptr && worker->m_done.semaphore != nullptr;
    if (ok)
        ok = Thread::Create(&WorkerLoop, worker, &worker->m_thread, nullptr, false, k_workerStackSize);
    if (!ok) {
        // No thread is running here, so the events can go without a join.
        Event::Destroy(&worker->m_done);
        Event::Destroy(&worker->m_start);
        worker->~Worker();
        Memory::Free(worker, 0, __FILE__, __LINE__, "IOWorker");
        return nullptr;
    }
    return worker;
}

void IOWorkerPool::StopWorker(Worker* worker)
{
    worker->m_job.store(nullptr, std::memory_order_release);
    Event::Set(&worker->m_start);
    // The thread reads the worker until its loop ends, so the join must come before the events and
    // memory are freed.
    Thread::Join(worker->m_thread);
    Thread::Release(worker->m_thread);
    worker->m_thread = nullptr;
    Event::Destroy(&worker->m_done);
    Event::Destroy(&worker->m_start);
    worker->~Worker();
    Memory::Free(worker, 0, __FILE__, __LINE__, "IOWorker");
}

std::uint32_t IOWorkerPool::AcquireWorkers(std::uint32_t count, Worker** out)
{
    if (count == 0)
        return 0;
    Mutex::ScopedLock lock(m_mutex);
    // With limit 4, 3 in use and a request for 3, one worker is free and one is lent. The
    // comparison keeps the unsigned subtraction from wrapping.
    const std::uint32_t free = m_inUse < m_limit ? m_limit - m_inUse : 0;
    const std::uint32_t wanted = count < free ? count : free;
    std::uint32_t n = 0;
    while (n < wanted && !m_idle.empty()) {
        out[n++] = m_idle.back();
        m_idle.pop_back();
    }
    while (n < wanted) {
        Worker* worker = MakeWorker();
        if (worker == nullptr)
            break;
        out[n++] = worker;
    }
    // Adds n rather than wanted, so a worker that could not be made uses up no place under the
    // limit.
    m_inUse += n;
    return n;
}

void IOWorkerPool::ReleaseWorkers(std::uint32_t count, Worker** workers)
{
    if (count == 0)
        return;
    Mutex::ScopedLock lock(m_mutex);
    // AcquireWorkers takes from the back, so the last worker in the array is lent first next time.
    // Nothing here waits for jobs; the borrower must have done so.
    for (std::uint32_t i = 0; i < count; ++i)
        m_idle.push_back(workers[i]);
    m_inUse -= count;
}

std::uint32_t IOWorkerPool::GetInUse()
{
    Mutex::ScopedLock lock(m_mutex);
    return m_inUse;
}

std::uint32_t IOWorkerPool::GetIdleCount()
{
    Mutex::ScopedLock lock(m_mutex);
    return static_cast<std::uint32_t>(m_idle.size());
}

} // namespace Tarvolin
