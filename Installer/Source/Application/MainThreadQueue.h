// The installer's main loop: one queue of calls that the main thread runs,
// one at a time, in posting order. Every front end drains it: the console
// and headless ones by running it directly, a windowed one from its
// toolkit's loop. The engine's main-thread steps, the progress bridges, the
// blocking sheets and the URL download's asynchronous callbacks all arrive
// here.
//
// Sheet calls (the error sheet and the disc request of a worker) are tagged:
// while a blocking sheet is up, the main thread runs a nested loop for it
// that runs ordinary calls but holds back further sheet calls, so sheets
// asked for by several workers are shown one after another, never inside
// each other. A sheet asked for by the main thread itself (from inside a
// call it runs) is shown at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MainThreadQueue {
public:
    enum Kind : uint32_t {
        k_call = 0,  // runs whenever the main thread drains the queue
        k_sheet = 1, // held back while a blocking sheet is up
    };

    // The process-wide queue.
    static MainThreadQueue& Instance();

    // The calling thread becomes the main thread (the program's first
    // thread, or a test's).
    void SetMainThread();
    bool IsMainThread() const;

    // Runs call on the main thread. With wait the caller returns once it
    // ran; on the main thread a waiting call runs at once (waiting there
    // would wait for itself). Calls posted without waiting run in posting
    // order, after the caller went on.
    void Post(std::function<void()> call, bool wait, Kind kind = k_call);

    // Main thread: runs every call that is ready now (sheet calls only with
    // allowSheets; the others stay queued in their order) and answers how
    // many ran.
    size_t RunPending(bool allowSheets);
    // Main thread: runs calls until done() answers true, waiting at most
    // sliceMs between two looks at done() when nothing is posted (so a
    // caller that polls, like the disc request, gets its turn). done() is
    // asked before anything runs.
    void RunUntil(const std::function<bool()>& done, bool allowSheets, int sliceMs);

    // Wakes a RunUntil that waits, so it asks its done() again.
    void Wake();

    // Calls queued and not run yet.
    size_t Pending() const;

    // Bridge for code below the application (Tarvolin::MainThread): posts
    // function(argument), waiting or not.
    static void Bridge(void (*function)(void*), void* argument, bool wait);

private:
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool ran = false;
    };
    struct Item {
        std::function<void()> call;
        Kind kind;
        std::shared_ptr<Done> done;
    };
    // Takes the first runnable item; false when there is none.
    bool TakeNext(bool allowSheets, Item* item);
    static void RunItem(Item& item);

    std::atomic<std::thread::id> m_mainThread{std::this_thread::get_id()};
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    uint64_t m_wakes = 0;
};
