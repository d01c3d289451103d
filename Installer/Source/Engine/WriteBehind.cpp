#include "Installer/Source/Engine/WriteBehind.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace WriteBehind {

// A duplicate of an output's descriptor, closed with the last range of it.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd); }
    int fd;
};

namespace {

int KernelSyncRange(int fd, int64_t offset, int64_t length, unsigned int flags)
{
    return ::sync_file_range(fd, off64_t(offset), off64_t(length), flags);
}

std::atomic<SyncRange> s_syncRange{&KernelSyncRange};

struct Range {
    std::shared_ptr<Descriptor> descriptor;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t window = 0;
};

// Whether the error only says that this file takes no writeback hints.
bool Unsupported(int error) { return error == EINVAL || error == ESPIPE || error == ENOSYS; }

// Starts the writeback of a range; false for a write error.
bool Start(const Range& range)
{
    if (s_syncRange.load()(range.descriptor->fd, int64_t(range.offset), int64_t(range.length),
                           SYNC_FILE_RANGE_WRITE) == 0)
        return true;
    // Out of memory or interrupted: nothing was started, the commit's sync
    // writes the range.
    return Unsupported(errno) || errno == ENOMEM || errno == EINTR;
}

// Waits until a started range is on its way to the disk and done; false for a
// write error.
bool Wait(const Range& range)
{
    for (;;) {
        if (s_syncRange.load()(range.descriptor->fd, int64_t(range.offset), int64_t(range.length),
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
            return true;
        if (errno != EINTR)
            return Unsupported(errno);
    }
}

class State {
public:
    void Add(Range range)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_joining || m_queued.size() + m_inFlight >= k_heldRanges) {
            ++m_counts.refused;
            return;
        }
        ++m_counts.handedOver;
        m_counts.bytes += range.length;
        m_queuedBytes += range.length;
        m_queued.push_back(std::move(range));
        if (!m_worker.joinable()) {
            m_finishing = false;
            m_worker = std::thread([this] { Work(); });
        } else if (m_queuedBytes >= k_window) {
            m_wake.notify_one();
        }
    }

    bool Finish()
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing = true;
            m_joining = true;
            m_wake.notify_one();
            worker = std::move(m_worker);
        }
        if (worker.joinable())
            worker.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_joining = false;
        const bool ok = !m_failed;
        m_failed = false;
        return ok;
    }

    Counts GetCounts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    void Work()
    {
        std::deque<Range> started;
        uint64_t windows = 0;
        bool ok = true;
        for (;;) {
            std::vector<Range> batch;
            bool finishing;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_finishing || m_queuedBytes >= k_window; });
                finishing = m_finishing;
                if (!finishing) {
                    batch.assign(std::make_move_iterator(m_queued.begin()), std::make_move_iterator(m_queued.end()));
                    m_inFlight += batch.size();
                    m_counts.started += batch.size();
                }
                // Ranges not started by the end are the commit's sync's.
                m_queued.clear();
                m_queuedBytes = 0;
            }
            ++windows;
            for (Range& range : batch) {
                ok = Start(range) && ok;
                range.window = windows;
                started.push_back(std::move(range));
            }
            // The windows well behind the newest, or all at the end.
            size_t done = 0;
            while (!started.empty() && (finishing || started.front().window + 2 <= windows)) {
                ok = Wait(started.front()) && ok;
                started.pop_front();
                ++done;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inFlight -= done;
            if (!ok)
                m_failed = true;
            ok = true;
            if (finishing)
                return;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_worker;
    std::deque<Range> m_queued;
    uint64_t m_queuedBytes = 0;
    size_t m_inFlight = 0;
    bool m_finishing = false;
    // A finish waits for the worker: nothing is taken meanwhile.
    bool m_joining = false;
    bool m_failed = false;
    Counts m_counts;
};

// Never destroyed: an install thread may still hand ranges over while the
// process ends.
State& TheState()
{
    static State* const state = new State;
    return *state;
}

} // namespace

Output::~Output() = default;

void Output::Wrote(int fd, uint64_t end)
{
    if (end >= m_handedOver + k_window)
        HandOver(fd, end);
}

void Output::Closing(int fd, uint64_t end)
{
    if (end > m_handedOver)
        HandOver(fd, end);
    Forget();
}

void Output::Forget()
{
    m_descriptor.reset();
    m_handedOver = 0;
}

void Output::HandOver(int fd, uint64_t end)
{
    if (fd < 0)
        return;
    if (m_descriptor == nullptr) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
            return;
        m_descriptor = std::make_shared<Descriptor>(copy);
    }
    TheState().Add(Range{m_descriptor, m_handedOver, end - m_handedOver, 0});
    m_handedOver = end;
}

bool Finish() { return TheState().Finish(); }

Counts GetCounts() { return TheState().GetCounts(); }

SyncRange SetSyncRange(SyncRange call) { return s_syncRange.exchange(call != nullptr ? call : &KernelSyncRange); }

} // namespace WriteBehind
