/*
 * Calls from other threads enter a locked queue, and a byte on the wake pipe gets the main thread
 * out of poll to run them. SIGINT takes a second pipe, so its handler touches neither the locks
 * nor the queue. Workers are counted while they run, and their handles are kept until the
 * destructor joins them. Run repeats the same round: drain, run the queue, check for an interrupt,
 * check for the end, wait.
 */
#include "Installer/Source/Console/ConsoleMainLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The write end of the interrupt pipe of the loop that owns the handler.
std::atomic<int> s_interruptWrite{-1};
struct sigaction s_previousInterrupt;

void OnInterrupt(int)
{
    const int saved = errno;
    const int descriptor = s_interruptWrite.load();
    if (descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(descriptor, &byte, 1);
    }
    errno = saved;
}

void Drain(int descriptor)
{
    char buffer[64];
    while (read(descriptor, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

ConsoleMainLoop::ConsoleMainLoop() : m_mainThread(std::this_thread::get_id())
{
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wakePipe[0] = m_wakePipe[1] = -1;
    if (pipe2(m_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_interruptPipe[0] = m_interruptPipe[1] = -1;
    s_interruptWrite.store(m_interruptPipe[1]);
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &s_previousInterrupt);
}

ConsoleMainLoop::~ConsoleMainLoop()
{
    std::vector<Tarvolin::Thread::Handle> workers;
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        // Swapping the list out lets the joins go on without holding m_workerLock.
        workers.swap(m_workers);
    }
    // Ending workers still use the count and the wake pipe, so they are joined before the pipes
    // close.
    for (Tarvolin::Thread::Handle worker : workers) {
        Tarvolin::Thread::Join(worker);
        Tarvolin::Thread::Release(worker);
    }
    sigaction(SIGINT, &s_previousInterrupt, nullptr);
    s_interruptWrite.store(-1);
    for (int descriptor : {m_wakePipe[0], m_wakePipe[1], m_interruptPipe[0], m_interruptPipe[1]})
        if (descriptor >= 0)
            close(descriptor);
}

void ConsoleMainLoop::Wake()
{
    if (m_wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(m_wakePipe[1], &byte, 1);
    }
}

void ConsoleMainLoop::Post(std::function<void()> call, bool wait)
{
    if (!call)
        return;
    // Queuing here would block the one thread that empties the queue.
    if (wait && IsMainThread()) {
        call();
        return;
    }
    // Shared by the caller and the queue item, so the lock outlives whichever side lets go first.
    std::shared_ptr<Done> done = wait ? std::make_shared<Done>() : nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queue.push_back(Item{std::move(call), done});
    }
    Wake();
    if (done) {
        std::unique_lock<std::mutex> hold(done->lock);
        done->changed.wait(hold, [&] { return done->ran; });
    }
}

int32_t ConsoleMainLoop::RunWorker(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    ConsoleMainLoop* loop = worker->loop;
    const int32_t answer = worker->function(worker->argument);
    delete worker;
    // The count falls before the wake, so the woken loop's end check sees the new value.
    loop->m_runningWorkers.fetch_sub(1);
    loop->Wake();
    return answer;
}

bool ConsoleMainLoop::StartWorker(int32_t (*function)(void*), void* argument)
{
    if (function == nullptr)
        return false;
    Worker* worker = new Worker{function, argument, this};
    // Counted before the thread exists, since a quick worker could otherwise lower the count
    // first, from 0 to -1.
    m_runningWorkers.fetch_add(1);
    Tarvolin::Thread::Handle handle = nullptr;
    if (!Tarvolin::Thread::Create(&ConsoleMainLoop::RunWorker, worker, &handle, "Installer Worker", false, 0)) {
        m_runningWorkers.fetch_sub(1);
        delete worker;
        return false;
    }
    std::lock_guard<std::mutex> hold(m_workerLock);
    m_workers.push_back(handle);
    return true;
}

void ConsoleMainLoop::RequestQuit()
{
    m_quit.store(true);
    Wake();
}

bool ConsoleMainLoop::TakeInterrupt()
{
    if (m_interruptPipe[0] < 0)
        return false;
    char buffer[64];
    bool any = false;
    while (read(m_interruptPipe[0], buffer, sizeof buffer) > 0)
        any = true;
    return any;
}

void ConsoleMainLoop::RunPending()
{
    for (;;) {
        Item item;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_queue.empty())
                return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs without m_lock, so the call may post again; what it posts is run in this same pass.
        item.call();
        if (item.done) {
            std::lock_guard<std::mutex> hold(item.done->lock);
            item.done->ran = true;
            item.done->changed.notify_all();
        }
    }
}

bool ConsoleMainLoop::MayEnd(const std::function<bool()>& busy)
{
    // The queue is looked at last: a worker's own posts come before its count falls, so a count of
    // 0 means they are already queued or run.
    if (!m_quit.load() || (busy && busy()) || m_runningWorkers.load() != 0)
        return false;
    std::lock_guard<std::mutex> hold(m_lock);
    return m_queue.empty();
}

void ConsoleMainLoop::Run(const std::function<bool()>& busy, const std::function<void()>& onInterrupt)
{
    for (;;) {
        // Draining comes before running: a call posted after the drain leaves a byte that makes
        // poll return at once.
        if (m_wakePipe[0] >= 0)
            Drain(m_wakePipe[0]);
        RunPending();
        if (TakeInterrupt() && onInterrupt)
            onInterrupt();
        if (MayEnd(busy))
            return;
        // poll skips a negative descriptor, so without pipes the loop still turns every 200 ms.
        pollfd descriptors[2] = {{m_wakePipe[0], POLLIN, 0}, {m_interruptPipe[0], POLLIN, 0}};
        // The busy flag and the worker count change without a post; the
        // wake-up pipe covers the workers, the time-out the rest.
        poll(descriptors, 2, 200);
    }
}
