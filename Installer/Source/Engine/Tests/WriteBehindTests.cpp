// The write-behind worker: what an output hands over, in windows and at its
// close; the write errors the kernel reports for started ranges, which
// Finish must not lose; the bound on held ranges when the disk falls behind;
// and no descriptor left open afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/WriteBehind.h"
#include "TestSupport/TestSupport.h"

namespace {

size_t OpenDescriptors()
{
    size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder) != nullptr)
            ++count;
        ::closedir(folder);
    }
    return count;
}

struct Call {
    int64_t offset;
    int64_t length;
    unsigned int flags;
};

// What the replaced call saw and what it answers.
struct Disk {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    int startError = 0; // errno of every start, 0: the kernel's answer
    int waitError = 0;  // errno of every wait
    bool held = false;  // waits block until released
    size_t waiting = 0;
};
Disk* s_disk = nullptr;

bool IsWait(unsigned int flags) { return (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0; }

int PretendSyncRange(int fd, int64_t offset, int64_t length, unsigned int flags)
{
    std::unique_lock<std::mutex> lock(s_disk->mutex);
    s_disk->calls.push_back({offset, length, flags});
    if (IsWait(flags) && s_disk->held) {
        ++s_disk->waiting;
        s_disk->changed.notify_all();
        s_disk->changed.wait_for(lock, std::chrono::seconds(20), [] { return !s_disk->held; });
        --s_disk->waiting;
    }
    const int error = IsWait(flags) ? s_disk->waitError : s_disk->startError;
    lock.unlock();
    if (error == 0)
        return ::sync_file_range(fd, offset, length, flags);
    errno = error;
    return -1;
}

class WriteBehindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteBehind::Finish()) << "an earlier test left an error behind";
        s_disk = &m_disk;
        m_previous = WriteBehind::SetSyncRange(&PretendSyncRange);
        m_folder = Tarvolin::Test::MakeTestFolder("tarvolin-writebehind-");
        ASSERT_FALSE(m_folder.empty());
        m_fd = ::open((m_folder + "/output").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_fd, 0);
        m_before = WriteBehind::GetCounts();
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_disk.mutex);
            m_disk.held = false;
            m_disk.changed.notify_all();
        }
        WriteBehind::Finish();
        WriteBehind::SetSyncRange(m_previous);
        s_disk = nullptr;
        if (m_fd >= 0)
            ::close(m_fd);
        Tarvolin::Test::RemoveTree(m_folder);
    }

    // The counts since the test began.
    WriteBehind::Counts Since() const
    {
        const WriteBehind::Counts now = WriteBehind::GetCounts();
        return {now.handedOver - m_before.handedOver, now.bytes - m_before.bytes, now.started - m_before.started,
                now.refused - m_before.refused};
    }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_disk.mutex);
        return m_disk.calls;
    }

    Disk m_disk;
    WriteBehind::SyncRange m_previous = nullptr;
    std::string m_folder;
    int m_fd = -1;
    WriteBehind::Counts m_before;
};

constexpr uint64_t k_window = WriteBehind::k_window;

TEST_F(WriteBehindTest, AnOutputHandsOverWholeWindowsThenItsRestAtClose)
{
    const size_t descriptors = OpenDescriptors();
    // Two and a half windows, written a MiB at a time.
    const std::vector<char> piece(1 << 20, 'w');
    const uint64_t size = 2 * k_window + k_window / 2;
    {
        WriteBehind::Output output;
        for (uint64_t end = 0; end < size;) {
            ASSERT_EQ(::pwrite(m_fd, piece.data(), piece.size(), off_t(end)), ssize_t(piece.size()));
            end += piece.size();
            output.Wrote(m_fd, end);
        }
        // The worker starts each whole window when it gets to it; a finish
        // before it has (a busy machine) leaves the window to the commit's
        // sync, so wait for the two before the close and the finish.
        ASSERT_TRUE(Tarvolin::Test::WaitUntil([&] { return Since().started >= 2; }, 30000))
            << "the whole windows were not started";
        output.Closing(m_fd, size);
    }
    ASSERT_TRUE(WriteBehind::Finish());
    const WriteBehind::Counts counts = Since();
    EXPECT_EQ(counts.handedOver, 3u);
    EXPECT_EQ(counts.bytes, size);
    EXPECT_EQ(counts.refused, 0u);
    // The two full windows were started; the half window maybe not (the
    // commit's sync writes what was not).
    EXPECT_GE(counts.started, 2u);
    EXPECT_LE(counts.started, 3u);

    // Each started range is started, then waited for, in the output's order
    // without gaps or overlaps.
    std::vector<Call> starts, waits;
    for (const Call& call : Calls())
        (IsWait(call.flags) ? waits : starts).push_back(call);
    ASSERT_EQ(starts.size(), counts.started);
    ASSERT_EQ(waits.size(), counts.started);
    int64_t next = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].flags, unsigned(SYNC_FILE_RANGE_WRITE));
        EXPECT_EQ(starts[i].offset, next);
        EXPECT_EQ(waits[i].offset, starts[i].offset);
        EXPECT_EQ(waits[i].length, starts[i].length);
        EXPECT_EQ(waits[i].flags,
                  unsigned(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER));
        next += starts[i].length;
    }
    EXPECT_EQ(starts[0].length, int64_t(k_window));
    // The duplicate of the output's descriptor went with its last range.
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_folder + "/output"), std::string(size_t(size), 'w'));
}

TEST_F(WriteBehindTest, LessThanAWindowIsLeftToTheCommitsSync)
{
    {
        WriteBehind::Output output;
        output.Wrote(m_fd, k_window - 1);
        output.Closing(m_fd, k_window - 1);
        // An emptied output hands nothing more over.
        WriteBehind::Output dropped;
        dropped.Wrote(m_fd, k_window / 2);
        dropped.Forget();
        dropped.Closing(m_fd, 0);
    }
    ASSERT_TRUE(WriteBehind::Finish());
    EXPECT_EQ(Since().handedOver, 1u);
    EXPECT_EQ(Since().started, 0u);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WriteBehindTest, WriteErrorsOfStartedRangesReachFinishOnce)
{
    struct Case {
        const char* what;
        int startError;
        int waitError;
        bool finished;
    };
    const Case cases[] = {
        {"the disk fails the write", 0, EIO, false},
        {"the disk is full", 0, ENOSPC, false},
        {"the start fails", EIO, 0, false},
        {"the start finds the disk full", ENOSPC, 0, false},
        // This file system takes no writeback hints: nothing failed.
        {"no hints (start)", EINVAL, 0, true},
        {"no hints (wait)", 0, EINVAL, true},
        // Nothing was started: the commit's sync writes it.
        {"no memory to start", ENOMEM, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(m_disk.mutex);
            m_disk.startError = c.startError;
            m_disk.waitError = c.waitError;
            m_disk.calls.clear();
        }
        const uint64_t started = Since().started;
        {
            WriteBehind::Output output;
            output.Wrote(m_fd, k_window);
            output.Closing(m_fd, 2 * k_window);
        }
        // The worker takes each full window; wait until it has.
        for (int i = 0; i < 2000 && Since().started < started + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Since().started, started + 2);
        EXPECT_EQ(WriteBehind::Finish(), c.finished);
        // Reported once: the next install starts clean.
        EXPECT_TRUE(WriteBehind::Finish());
    }
}

TEST_F(WriteBehindTest, ADiskFallingBehindNeverHoldsTheWriterUp)
{
    {
        std::lock_guard<std::mutex> lock(m_disk.mutex);
        m_disk.held = true;
    }
    WriteBehind::Output output;
    uint64_t end = 0;
    // The worker starts windows until it waits for one two behind, and
    // blocks there.
    bool blocked = false;
    for (int i = 0; i < 100 && !blocked; ++i) {
        output.Wrote(m_fd, end += k_window);
        std::unique_lock<std::mutex> lock(m_disk.mutex);
        blocked = m_disk.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_disk.waiting > 0; });
    }
    ASSERT_TRUE(blocked);
    const uint64_t before = Since().handedOver;
    // Meanwhile the writer goes on: beyond the bound, ranges are refused,
    // not waited for.
    for (size_t i = 0; i < WriteBehind::k_heldRanges + 10; ++i)
        output.Wrote(m_fd, end += k_window);
    {
        // The held wait is still held: the writer did not wait for it.
        std::lock_guard<std::mutex> lock(m_disk.mutex);
        EXPECT_GT(m_disk.waiting, 0u) << "the writer waited for the held range";
    }
    EXPECT_GE(Since().refused, 10u);
    EXPECT_LE(Since().handedOver, WriteBehind::k_heldRanges);
    EXPECT_GT(Since().handedOver, before);
    output.Closing(m_fd, end);
    {
        std::lock_guard<std::mutex> lock(m_disk.mutex);
        m_disk.held = false;
        m_disk.changed.notify_all();
    }
    EXPECT_TRUE(WriteBehind::Finish());
}

} // namespace
