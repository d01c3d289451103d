// ConsoleMainLoop: the console installer's main thread. Calls posted from any
// thread (the engine's main-thread steps, progress posts, the URL
// download's callbacks) run on the thread that runs the loop, one at a
// time, in posting order. The loop also owns the worker threads it starts,
// so that the program never ends while one of them still runs, and the
// interrupt key (SIGINT), which the front end reads as the stop button.
//
// The loop runs until a quit was requested, no install thread is busy, no
// worker it started is still running and nothing is left to run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "System/Thread.h"

class ConsoleMainLoop {
public:
    // Makes the loop's wake-up and interrupt descriptors; the constructing
    // thread is the main thread.
    ConsoleMainLoop();
    // Joins every worker that was started and restores the interrupt
    // handler.
    ~ConsoleMainLoop();
    ConsoleMainLoop(const ConsoleMainLoop&) = delete;
    ConsoleMainLoop& operator=(const ConsoleMainLoop&) = delete;

    // True on the thread that made the loop.
    bool IsMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    // Runs call on the main thread. With wait the caller returns once it
    // ran; on the main thread itself a waiting call runs at once.
    void Post(std::function<void()> call, bool wait);

    // Starts a worker thread running function(argument); false when no
    // thread could be made.
    bool StartWorker(int32_t (*function)(void*), void* argument);
    // Workers whose function has not returned yet.
    int32_t GetRunningWorkers() const { return m_runningWorkers.load(); }

    // Asks the loop to end (it ends once the conditions above hold).
    void RequestQuit();
    bool IsQuitRequested() const { return m_quit.load(); }

    // Runs posted calls until the loop may end. busy() tells whether an
    // install thread is running; onInterrupt runs on the main thread for
    // every interrupt key that arrives while the loop waits.
    void Run(const std::function<bool()>& busy, const std::function<void()>& onInterrupt);

    // Runs whatever is posted now and returns (for waits on the main
    // thread that must keep the queue moving).
    void RunPending();

    // The descriptor that becomes readable when an interrupt key arrived
    // (read it with TakeInterrupt); for prompts that wait for input.
    int GetInterruptDescriptor() const { return m_interruptPipe[0]; }
    // True when an interrupt arrived since the last call (and clears it).
    bool TakeInterrupt();

private:
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool ran = false;
    };
    struct Item {
        std::function<void()> call;
        std::shared_ptr<Done> done;
    };
    struct Worker {
        int32_t (*function)(void*);
        void* argument;
        ConsoleMainLoop* loop;
    };
    static int32_t RunWorker(void* argument);
    void Wake();
    bool MayEnd(const std::function<bool()>& busy);

    std::thread::id m_mainThread;
    mutable std::mutex m_lock;
    std::deque<Item> m_queue;
    int m_wakePipe[2] = {-1, -1};
    int m_interruptPipe[2] = {-1, -1};
    std::atomic<bool> m_quit{false};
    std::atomic<int32_t> m_runningWorkers{0};
    std::mutex m_workerLock;
    std::vector<Tarvolin::Thread::Handle> m_workers;
};
