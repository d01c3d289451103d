/*
 * Each output gets a place in the pool's path table and one of its writer threads; buffers, then a
 * close or abort, travel to that writer as tasks in one queue. Because the queue is first in,
 * first out, the close runs after the writes posted before it. Handle and tasks share the output's
 * state, so the writer can finish with it whatever the handle does. Free buffers, busy paths and
 * the stop count sit under one pool mutex, while each writer has its own mutex for its queue.
 */
#include "Installer/Source/Engine/OutputWriters.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OutputWriters {

struct Output::State {
    std::string path;
    std::unique_ptr<Sink> sink;
    bool stopsRun = false;
    size_t writer = 0;
    // Written on the writer only, until done.
    Result result;
    // Kept apart from result, so an abort's outcome does not mix with that of the writes.
    Result aborted;
    std::atomic<bool> failed{false};
    // A plain bool: the writer sets it before done, and the handle reads it only after Wait has
    // seen done under the mutex.
    bool stopped = false;
    // Install thread only.
    bool ended = false;
    // Guards done, and through it publishes what the writer left in result, aborted and stopped.
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
};

namespace {

// Buffers start this many bytes into a page: a read from the page cache
// into a buffer that starts within the first bytes of a page runs at a
// third of its speed on some processors.
constexpr uint32_t k_pageSize = 4096;
constexpr uint32_t k_skew = 256;

enum class Kind { k_write, k_close, k_abort };

struct Task {
    // Holds the state alive while the task is queued or running.
    std::shared_ptr<Output::State> state;
    Kind kind = Kind::k_write;
    Buffer* buffer = nullptr;
    uint32_t size = 0;
    uint32_t piece = 0;
};

class Pool {
public:
    Pool()
    {
        // Sized once and never grown, since m_free holds pointers to its elements.
        m_storage.resize(k_buffers);
        for (uint32_t i = 0; i < k_buffers; ++i) {
            // The extra page makes room for the skew and keeps the size a multiple of the
            // alignment, as aligned_alloc expects.
            void* block = std::aligned_alloc(k_pageSize, k_bufferSize + k_pageSize);
            if (block == nullptr)
                std::abort();
            m_blocks.push_back(block);
            m_storage[i].data = static_cast<uint8_t*>(block) + k_skew;
            m_free.push_back(&m_storage[i]);
        }
        for (size_t i = 0; i < k_writers; ++i)
            m_writers.emplace_back(std::make_unique<Writer>());
        // Threads start only after the vector is complete: each one reads m_writers, which must
        // not reallocate under it.
        for (size_t i = 0; i < k_writers; ++i)
            m_writers[i]->thread = std::thread([this, i] { Run(*m_writers[i]); });
    }
    ~Pool()
    {
        // Quit does not drop work: a writer leaves only once its queue is empty, so the blocks are
        // freed after the last write that uses them.
        for (auto& writer : m_writers) {
            std::lock_guard<std::mutex> lock(writer->mutex);
            writer->quit = true;
            writer->wake.notify_one();
        }
        for (auto& writer : m_writers)
            writer->thread.join();
        for (void* block : m_blocks)
            std::free(block);
    }

    Buffer* Take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_free.empty() || m_stopping > 0; });
        // A stop wins even when a buffer is free.
        if (m_stopping > 0)
            return nullptr;
        Buffer* buffer = m_free.back();
        m_free.pop_back();
        return buffer;
    }
    void Give(Buffer* buffer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(buffer);
        // Waiters for a buffer and for a path share this condition, so waking just one could wake
        // the wrong kind and leave the other asleep.
        m_changed.notify_all();
    }

    // Registers an output of path and picks its writer: the one with the
    // fewest bytes queued.
    size_t Begin(const std::string& path)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A count, so a path registered twice stays busy until both outputs have ended.
            ++m_busy[path];
        }
        // Among equals, the next one in turn: outputs that the writers keep
        // up with are spread over all of them as well.
        const size_t first = m_turn.fetch_add(1, std::memory_order_relaxed) % m_writers.size();
        size_t best = first;
        uint64_t least = UINT64_MAX;
        for (size_t k = 0; k < m_writers.size(); ++k) {
            const size_t i = (first + k) % m_writers.size();
            std::lock_guard<std::mutex> lock(m_writers[i]->mutex);
            // Strictly less keeps the earliest in turn among equals: with 3 MB, 0 and 0 queued and
            // first = 2, the order is 2, 0, 1 and writer 2 is picked.
            if (m_writers[i]->queued < least) {
                least = m_writers[i]->queued;
                best = i;
            }
        }
        return best;
    }
    void End(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_busy.find(path);
        if (found != m_busy.end() && --found->second == 0)
            m_busy.erase(found);
        m_changed.notify_all();
    }
    void WaitForPath(const std::string& path)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_busy.find(path) == m_busy.end(); });
    }

    void Stop(int change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A count, because several outputs can stop the run; it goes on when the last of their
        // handles is gone.
        m_stopping += change;
        m_changed.notify_all();
    }
    bool IsStopped()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping > 0;
    }

    void Post(Task task)
    {
        Writer& writer = *m_writers[task.state->writer];
        std::lock_guard<std::mutex> lock(writer.mutex);
        // Added under the lock that makes the task visible, so the writer's later subtraction
        // cannot take the sum below zero. Close and abort tasks have size 0.
        writer.queued += task.size;
        writer.tasks.push_back(std::move(task));
        writer.wake.notify_one();
    }

private:
    struct Writer {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        uint64_t queued = 0;
        bool quit = false;
        std::thread thread;
    };

    void Run(Writer& writer)
    {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(writer.mutex);
                writer.wake.wait(lock, [&] { return !writer.tasks.empty() || writer.quit; });
                if (writer.tasks.empty())
                    return;
                task = std::move(writer.tasks.front());
                writer.tasks.pop_front();
            }
            Output::State& state = *task.state;
            if (task.kind == Kind::k_write) {
                Write(state, task);
                // The buffer goes back even when the write was skipped after a failure; otherwise
                // the pool would run dry.
                Give(task.buffer);
                std::lock_guard<std::mutex> lock(writer.mutex);
                // Lowered only after the write, so the piece being written still counts as load in
                // Begin.
                writer.queued -= task.size;
                continue;
            }
            if (task.kind == Kind::k_close)
                state.result.Merge(state.sink->Close());
            else
                state.aborted = state.sink->Abort();
            // The sink is destroyed before End frees the path, so a following output of that path
            // cannot overlap with it. End comes before done, so whoever returns from Wait finds
            // this output's registration gone.
            state.sink.reset();
            End(state.path);
            std::lock_guard<std::mutex> lock(state.mutex);
            state.done = true;
            state.doneChanged.notify_all();
        }
    }

    void Write(Output::State& state, const Task& task)
    {
        // With size 0x2800 and piece 0x1000 the writes are 0x1000, 0x1000 and 0x800 bytes. After a
        // failure, later tasks of the output do not enter the loop.
        for (uint32_t done = 0; done < task.size && !state.failed;) {
            const uint32_t count = std::min(task.piece, task.size - done);
            Result written = state.sink->Write(task.buffer->data + done, count);
            done += count;
            if (written.IsFailure()) {
                state.failed.store(true, std::memory_order_release);
                // Reached at most once per output, since failed ends all further writing; the
                // destructor's single Stop(-1) balances it.
                if (state.stopsRun && written.GetSeverity() >= Result::ERROR) {
                    state.stopped = true;
                    Stop(1);
                }
            }
            state.result.Merge(std::move(written));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Buffer> m_storage;
    std::vector<void*> m_blocks;
    std::vector<Buffer*> m_free;
    std::unordered_map<std::string, int> m_busy;
    int m_stopping = 0;
    std::atomic<size_t> m_turn{0};
    std::vector<std::unique_ptr<Writer>> m_writers;
};

std::atomic<bool> s_made{false};

Pool& GetPool()
{
    static Pool s_pool;
    // Set after construction, so a thread that sees it true finds a finished pool.
    s_made.store(true, std::memory_order_release);
    return s_pool;
}

} // namespace

Output::Output(const std::string& path, std::unique_ptr<Sink> sink, bool stopsRun)
    : m_state(std::make_shared<State>())
{
    m_state->path = path;
    m_state->sink = std::move(sink);
    m_state->stopsRun = stopsRun;
    m_state->writer = GetPool().Begin(path);
}

Output::~Output()
{
    // An output that was never closed is dropped, not finished.
    if (!m_state->ended)
        Abort();
    Wait();
    // The failure that stopped the run has been seen by now.
    if (m_state->stopped)
        GetPool().Stop(-1);
}

Buffer* Output::Take() { return GetPool().Take(); }

bool Output::HasFailed() const { return m_state->failed.load(std::memory_order_acquire); }

void Output::Give(Buffer* buffer)
{
    if (buffer != nullptr)
        GetPool().Give(buffer);
}

void Output::Hand(Buffer* buffer, uint32_t size, uint32_t piece)
{
    m_handed += size;
    Task task;
    task.state = m_state;
    task.buffer = buffer;
    task.size = size;
    // A piece of 0 would keep the loop in Write from advancing.
    task.piece = std::max<uint32_t>(piece, 1);
    GetPool().Post(std::move(task));
}

void Output::Close()
{
    if (m_state->ended)
        return;
    m_state->ended = true;
    Task task;
    task.state = m_state;
    task.kind = Kind::k_close;
    GetPool().Post(std::move(task));
}

Result Output::Abort()
{
    // After Close this posts nothing: the output is closed as usual and the answer is an untouched
    // Result.
    if (!m_state->ended) {
        m_state->ended = true;
        Task task;
        task.state = m_state;
        task.kind = Kind::k_abort;
        GetPool().Post(std::move(task));
    }
    Wait();
    return m_state->aborted;
}

// Close or Abort must have been called before, or done is never set. It may be called repeatedly,
// as it answers a copy.
Result Output::Wait()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->doneChanged.wait(lock, [&] { return m_state->done; });
    return m_state->result;
}

// Before the first output nothing is in flight: the threads and buffers are
// made with it.
void WaitForPath(const std::string& path)
{
    if (s_made.load(std::memory_order_acquire))
        GetPool().WaitForPath(path);
}

bool IsStopped() { return s_made.load(std::memory_order_acquire) && GetPool().IsStopped(); }

} // namespace OutputWriters
