/*
 * Hands calls from any thread to the thread that drains the queue. Post appends an Item under
 * m_lock and signals m_changed; RunPending and RunUntil take items out through TakeNext and pass
 * them to RunItem, which marks the Done that a waiting Post sleeps on. A waiting Post from another
 * thread therefore returns only once the queue is drained as far as its item.
 */
#include "Installer/Source/Application/MainThreadQueue.h"

#include <chrono>
#include <utility>

MainThreadQueue& MainThreadQueue::Instance()
{
    static MainThreadQueue s_queue;
    return s_queue;
}

void MainThreadQueue::SetMainThread() { m_mainThread.store(std::this_thread::get_id()); }

bool MainThreadQueue::IsMainThread() const { return std::this_thread::get_id() == m_mainThread.load(); }

void MainThreadQueue::Post(std::function<void()> call, bool wait, Kind kind)
{
    if (!call)
        return;
    if (wait && IsMainThread()) {
        call();
        return;
    }
    Item item{std::move(call), kind, wait ? std::make_shared<Done>() : nullptr};
    // Copied before the item is moved away; shared ownership keeps Done alive until both poster
    // and runner let go.
    std::shared_ptr<Done> done = item.done;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(item));
    }
    m_changed.notify_all();
    if (done) {
        std::unique_lock<std::mutex> lock(done->lock);
        done->changed.wait(lock, [&] { return done->ran; });
    }
}

bool MainThreadQueue::TakeNext(bool allowSheets, Item* item)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Skipped sheets keep their places: from sheet A, call B, sheet C without allowSheets, B is
    // taken and A stays ahead of C.
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (it->kind == k_sheet && !allowSheets)
            continue;
        *item = std::move(*it);
        m_queue.erase(it);
        return true;
    }
    return false;
}

void MainThreadQueue::RunItem(Item& item)
{
    // m_lock is not held here, so the call may itself post or run a nested RunUntil.
    item.call();
    if (item.done) {
        {
            std::lock_guard<std::mutex> lock(item.done->lock);
            item.done->ran = true;
        }
        item.done->changed.notify_all();
    }
}

size_t MainThreadQueue::RunPending(bool allowSheets)
{
    // Only what is queued now: a call that posts again does not keep this
    // loop going for ever.
    size_t budget = Pending();
    size_t ran = 0;
    Item item;
    while (ran < budget && TakeNext(allowSheets, &item)) {
        RunItem(item);
        item = Item();
        ++ran;
    }
    return ran;
}

void MainThreadQueue::RunUntil(const std::function<bool()>& done, bool allowSheets, int sliceMs)
{
    for (;;) {
        if (done())
            return;
        Item item;
        if (TakeNext(allowSheets, &item)) {
            RunItem(item);
            continue;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        const uint64_t wakes = m_wakes;
        auto ready = [&] {
            if (m_wakes != wakes)
                return true;
            // Held-back sheets must not count as ready, or RunUntil would spin on items TakeNext
            // refuses.
            for (const Item& queued : m_queue)
                if (queued.kind != k_sheet || allowSheets)
                    return true;
            return false;
        };
        m_changed.wait_for(lock, std::chrono::milliseconds(sliceMs > 0 ? sliceMs : 1), ready);
    }
}

void MainThreadQueue::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_wakes;
    }
    m_changed.notify_all();
}

size_t MainThreadQueue::Pending() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size();
}

void MainThreadQueue::Bridge(void (*function)(void*), void* argument, bool wait)
{
    // Checked here because the lambda below is never empty, so Post's own check would let a null
    // function through.
    if (function == nullptr)
        return;
    Instance().Post([function, argument] { function(argument); }, wait);
}
