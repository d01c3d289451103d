// The two background download threads over a transport of the tests' own
// (serving from memory, failing, slow, holding, counting), some of it under
// a clock the tests drive: demand reads served and preempting prefetch, the
// partner woken, pacing of priority 5, retries with their pauses and
// server failover, readers failing within their limit, stops that end at
// once, hooks replaced while they run, and the whole-file fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamingQueueState.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"

using namespace StorageTest;
using Tarvolin::File::FileHandle;
using Clock = std::chrono::steady_clock;
namespace Manifests = Tarvolin::File::Manifests;
namespace Transport = Tarvolin::File::Transport;

namespace {

constexpr uint64_t B = kStreamingBlockSize;

long long Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- the transport of the tests ----------------------------------------------

struct Call {
    std::string url;
    int64_t offset = 0;
    int32_t count = 0;
    int32_t attempts = 0;
    uint32_t virtualTime = 0;
    Clock::time_point start;
    Clock::time_point end;
};

struct TestTransport {
    std::mutex lock;
    std::condition_variable changed;
    std::string source;
    std::vector<Call> calls;
    int failFirst = 0;         // the first calls that fail
    bool failAlways = false;
    std::string failPrefix;    // URLs beginning so fail
    uint32_t delayMs = 0;      // each call takes this long
    bool hold = false;         // calls wait while set (a silent server)
    bool holdIgnoresStop = false;
    bool failAfterHold = false;
    int active = 0;

    void Reset(const std::string& bytes)
    {
        std::lock_guard<std::mutex> guard(lock);
        source = bytes;
        calls.clear();
        failFirst = 0;
        failAlways = false;
        failPrefix.clear();
        delayMs = 0;
        hold = false;
        holdIgnoresStop = false;
        failAfterHold = false;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            hold = false;
        }
        changed.notify_all();
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    size_t CallCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size();
    }
    bool WaitForCalls(size_t count, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return calls.size() >= count; });
    }
    bool WaitIdle(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return active == 0; });
    }
};

TestTransport g_transport;

bool TestRead(const Transport::TransportRequest& request, void* buffer, int64_t, int64_t offset, int32_t count)
{
    std::unique_lock<std::mutex> guard(g_transport.lock);
    ++g_transport.active;
    const size_t index = g_transport.calls.size();
    Call call;
    call.url = request.url;
    call.offset = offset;
    call.count = count;
    call.attempts = request.attempts;
    call.virtualTime = StreamingNow();
    call.start = Clock::now();
    g_transport.calls.push_back(call);
    g_transport.changed.notify_all();
    g_transport.changed.wait(guard, [] {
        return !g_transport.hold || (!g_transport.holdIgnoresStop && IsStreamingBackgroundStopping());
    });
    bool ok = !g_transport.failAlways && int(index) >= g_transport.failFirst && !g_transport.failAfterHold &&
              (g_transport.failPrefix.empty() || request.url.rfind(g_transport.failPrefix, 0) != 0) &&
              !(g_transport.hold && IsStreamingBackgroundStopping());
    if (g_transport.delayMs > 0) {
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_transport.delayMs));
        guard.lock();
    }
    if (ok && size_t(offset) + size_t(count) <= g_transport.source.size())
        std::memcpy(buffer, g_transport.source.data() + offset, size_t(count));
    else
        ok = false;
    g_transport.calls[index].end = Clock::now();
    --g_transport.active;
    g_transport.changed.notify_all();
    return ok;
}

// ---- the clock the tests drive ------------------------------------------------
//
// Time stands still while any background thread works; the driver moves it
// one millisecond on whenever both threads wait.

std::atomic<uint32_t> g_virtual{1000000};
std::mutex g_waitLock;
std::multiset<uint32_t> g_deadlines;  // of the waits in progress

uint32_t VirtualNow()
{
    return g_virtual.load();
}

bool VirtualWait(REvent* event, uint32_t ms)
{
    if (ms == 0)
        return Tarvolin::Event::TimedWait(0, event);
    const uint32_t start = g_virtual.load();
    std::multiset<uint32_t>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(g_waitLock);
        entry = g_deadlines.insert(start + ms);
    }
    bool signalled = false;
    for (int i = 0; i < 5 && !signalled && g_virtual.load() - start < ms; ++i)
        signalled = Tarvolin::Event::TimedWait(1, event);
    std::lock_guard<std::mutex> lock(g_waitLock);
    g_deadlines.erase(entry);
    return signalled;
}

// Moves the clock one millisecond on whenever both threads (and the
// `others` that wait on the clock too, such as a reader) wait and none of
// their waits has ended yet, until `done` says so or the real limit passes.
template <class Done>
bool DriveClock(Done done, int realLimitMs = 20000, size_t others = 0)
{
    const auto end = Clock::now() + std::chrono::milliseconds(realLimitMs);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        {
            std::lock_guard<std::mutex> lock(g_waitLock);
            if (g_deadlines.size() == 2 + others && *g_deadlines.begin() > g_virtual.load()) {
                ++g_virtual;
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- hooks of the tests ----------------------------------------------------------

std::mutex g_noticeLock;
std::vector<std::string> g_notices;
std::atomic<bool> g_busy{false};

void NoteRead(FileHandle, uint64_t start, uint32_t length)
{
    std::lock_guard<std::mutex> lock(g_noticeLock);
    g_notices.push_back("read " + std::to_string(start / B) + "/" + std::to_string((length + B - 1) / B));
}

void NoteQueued(FileHandle, uint64_t start, uint32_t length)
{
    std::lock_guard<std::mutex> lock(g_noticeLock);
    g_notices.push_back("queued " + std::to_string(start / B) + "/" + std::to_string((length + B - 1) / B));
}

bool Busy()
{
    return g_busy.load();
}

class BackgroundThreads : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        g_transport.Reset(SourceBytes(64 * B + 777, 21));
        g_notices.clear();
        g_busy = false;
        SetStreamingRangeReader(TestRead);
        AddServer("main", "http://main.test/", 0, 5, 100);
        SetManifestParameter("bgpreloadsleep", "0");
        ASSERT_TRUE(CreateStreamingQueues());
        ASSERT_TRUE(StartBackgroundDownloadThreads());
    }

    void TearDown() override
    {
        g_transport.Release();
        StopBackgroundDownloadThreads();
        EXPECT_TRUE(g_transport.WaitIdle());
        DestroyStreamingQueues();
        SetStreamingRangeReader(nullptr);
        SetStreamingTransportCallbacks(nullptr, nullptr, nullptr);
        SetStreamingClock(nullptr, nullptr);
        SetStreamingBackgroundThrottle(0, 0);
        SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
        EnableStreamingBackgroundDownload(true, true);
        SetStreamingLayerIdentity(nullptr);
        Manifests::DeleteManifestSet();
        DeleteManifestNameKeyCache();
        StorageFixture::TearDown();
    }

    static void AddServer(const char* name, const char* location, int32_t candeactivate, int32_t maxretry,
                          int32_t usage)
    {
        Manifests::ServerItem server;
        server.name = name;
        server.location = location;
        server.candeactivate = candeactivate;
        server.maxretry = maxretry;
        server.usage = {{0, usage}};
        AddManifestServer(name, server);
    }

    // A streamed file of the manifest, opened; its bytes are the
    // transport's source.
    FileHandle OpenListed(const std::string& name, uint64_t size, uint32_t flags = 0)
    {
        Manifests::FileItem item;
        item.name = Path(name).c_str();
        item.fileName = name.c_str();
        item.key = Path(name).c_str();
        item.size = int64_t(size);
        item.flags = flags;
        AddManifestFile(Path(name).c_str(), item);
        return Open(name, size, "v1", flags);
    }

    bool Read(FileHandle handle, uint64_t offset, uint64_t count)
    {
        const BlockRequestList plan = PlanBlockRequests(GetHandleStreamedFile(handle), offset, count, true);
        return FetchMissingBlocks(handle, plan.data(), plan.size());
    }

    std::string Bytes(FileHandle handle)
    {
        WaitForWriteQueue();
        return ReadBack(handle);
    }

    ProfilingLog m_log;
};

// A demand read is fetched in two halves, stored and heard of by the
// hooks; the transfers are logged, and a request whose blocks all arrived
// meanwhile completes without a transfer.
TEST_F(BackgroundThreads, DemandReadsAreFetchedAndStored)
{
    SetStreamingTransportCallbacks(NoteRead, NoteQueued, nullptr);
    const uint64_t size = 10 * B + 500;
    FileHandle handle = OpenListed("t.bin", size);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(Read(handle, 0, size));
    EXPECT_EQ(Bytes(handle), g_transport.source.substr(0, size));
    std::vector<Call> calls = g_transport.Calls();
    ASSERT_EQ(calls.size(), 2u);
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.offset < b.offset; });
    EXPECT_EQ(calls[0].url, "http://main.test/t.bin");
    EXPECT_EQ(calls[0].offset, 0);
    EXPECT_EQ(calls[0].count, int32_t(6 * B));
    EXPECT_EQ(calls[1].offset, int64_t(6 * B));
    EXPECT_EQ(calls[1].count, int32_t(4 * B + 500));
    EXPECT_EQ(calls[0].attempts, 5);
    {
        std::lock_guard<std::mutex> lock(g_noticeLock);
        std::vector<std::string> notices = g_notices;
        std::sort(notices.begin(), notices.end());
        EXPECT_EQ(notices, (std::vector<std::string>{"queued 0/6", "queued 6/5", "read 0/6", "read 6/5"}));
        EXPECT_TRUE(g_notices[0].rfind("queued", 0) == 0);
    }
    char line[1100];
    snprintf(line, sizeof line, "%10lld, %10d - %s\n", 0LL, int(6 * B), Path("t.bin").c_str());
    EXPECT_NE(m_log.Read("Logs/Profiling_File_Defer.log").find(line), std::string::npos);

    // Everything there already: nothing is transferred, the reader goes on.
    BlockRequest stale;
    stale.blockStart = B;
    stale.blockLength = B;
    stale.kind = kRequestMissing;
    EXPECT_TRUE(FetchMissingBlocks(handle, &stale, 1));
    EXPECT_EQ(g_transport.CallCount(), 2u);
    snprintf(line, sizeof line, "%10lld, %10d - %s\n", (long long)B, int(B), Path("t.bin").c_str());
    EXPECT_NE(m_log.Read("Logs/Profiling_File_Defer_Cancelled.log").find(line), std::string::npos);
    // The thread counts the request done just after it woke the reader.
    for (int i = 0; i < 20000 && GetStreamingInFlightCount() > 0; ++i)
        Tarvolin::Thread::Sleep(1);
    EXPECT_EQ(GetStreamingInFlightCount(), 0);
}

// A demand read arriving while both threads sleep their pause after a
// prefetch is served at once: the pause waits on the demand event. The pause
// is long, so that a loaded machine's delays stay far below it.
TEST_F(BackgroundThreads, DemandPreemptsPrefetch)
{
    SetManifestParameter("bgpreloadsleep", "60000");
    FileHandle prefetched = OpenListed("p.bin", 8 * B);
    FileHandle demanded = OpenListed("d.bin", 2 * B);
    ASSERT_TRUE(QueueStreamingPrefetch(prefetched, 0, 8 * B, 3, "p.bin"));
    ASSERT_TRUE(g_transport.WaitForCalls(2));
    Tarvolin::Thread::Sleep(50);  // both threads now pause after their prefetch
    const size_t before = g_transport.CallCount();
    const auto start = Clock::now();
    ASSERT_TRUE(Read(demanded, 0, B));
    EXPECT_LT(Since(start), 30000) << "the read waited for the pause";
    const std::vector<Call> calls = g_transport.Calls();
    EXPECT_EQ(calls[before].url, "http://main.test/d.bin");
    EXPECT_EQ(before, 2u);
}

// While queues 3, 4 and 5 all hold requests, queue 3 gets half of the
// turns, 4 a third and 5 a sixth ({3, 4, 3, 5, 3, 4}); queues 0 to 2 go
// before them.
TEST_F(BackgroundThreads, BackgroundQueuesShareTurnsByTheOrderTable)
{
    g_transport.hold = true;
    FileHandle blocker = OpenListed("blocker.bin", 2 * B);
    ASSERT_TRUE(QueueStreamingPrefetch(blocker, 0, 2 * B, 2, "blocker.bin"));
    ASSERT_TRUE(g_transport.WaitForCalls(2));
    std::map<std::string, int> priorityOf;
    for (int32_t priority = 3; priority <= 5; ++priority) {
        const std::string name = "q" + std::to_string(priority) + ".bin";
        FileHandle handle = OpenListed(name, 30 * B);
        ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, 30 * B, priority, name.c_str()));
        priorityOf["http://main.test/" + name] = priority;
    }
    FileHandle urgent = OpenListed("urgent.bin", B);
    ASSERT_TRUE(QueueStreamingPrefetch(urgent, 0, B, 2, "urgent.bin"));
    g_transport.Release();
    // Every request is served: the blocker's two, the urgent one and the
    // three queues' thirty blocks each.
    const size_t total = 2 + 1 + 3 * 30;
    ASSERT_TRUE(g_transport.WaitForCalls(total));
    const std::vector<Call> calls = g_transport.Calls();
    // Both threads choose again at the release and the urgent request is
    // one of those two choices. The thread that took it records its call
    // only when it runs again, which on a busy machine may be after many of
    // the other thread's calls; it must still come before the background
    // queues have run dry (served in the order of queueing it would come
    // last).
    const std::string urgentUrl = "http://main.test/urgent.bin";
    size_t urgentAt = 2;
    while (urgentAt < calls.size() && calls[urgentAt].url != urgentUrl)
        ++urgentAt;
    ASSERT_LT(urgentAt, total - 1);
    // The first 24 background turns after the release.
    std::map<int, int> turns;
    int counted = 0;
    for (size_t i = 2; i < calls.size() && counted < 24; ++i) {
        if (i != urgentAt && priorityOf.count(calls[i].url) != 0) {
            ++turns[priorityOf.at(calls[i].url)];
            ++counted;
        }
    }
    ASSERT_EQ(counted, 24);
    EXPECT_NEAR(turns[3], 12, 1);
    EXPECT_NEAR(turns[4], 8, 1);
    EXPECT_NEAR(turns[5], 4, 1);
}

// A thread that takes a request while more wait wakes its idle partner, so
// two prefetches run at the same time although one wake was signalled: the
// second transfer starts while the first is held by the transport, where
// one thread alone would start it only after the first had ended.
TEST_F(BackgroundThreads, APartnerIsWokenWhileWorkRemains)
{
    g_transport.hold = true;
    FileHandle handle = OpenListed("w.bin", 2 * B);
    ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, 2 * B, 4, "w.bin"));
    ASSERT_TRUE(g_transport.WaitForCalls(2)) << "the second transfer waited for the first";
    {
        std::lock_guard<std::mutex> guard(g_transport.lock);
        EXPECT_EQ(g_transport.active, 2) << "both transfers are inside the transport at once";
    }
    g_transport.Release();
    ASSERT_TRUE(g_transport.WaitIdle());
    const std::vector<Call> calls = g_transport.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].offset, calls[1].offset);
}

// The pacing delay's arithmetic: 5 ms steps far from the maximum, 10, 15,
// 20 and 25 ms steps as it nears 5000, ending at most four steps past it.
TEST(StreamingPacing, DelaysGrowByTheRule)
{
    std::vector<uint32_t> delays;
    uint32_t delay = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t next = NextPacingDelay(delay, 5000, 5);
        if (next == delay)
            break;
        delays.push_back(next);
        delay = next;
    }
    ASSERT_GE(delays.size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(delays.begin(), delays.begin() + 5), (std::vector<uint32_t>{5, 10, 15, 20, 25}));
    std::map<uint32_t, uint32_t> stepAt;  // step -> the delay it was taken from
    uint32_t previous = 0;
    for (uint32_t d : delays) {
        stepAt.emplace(d - previous, previous);
        previous = d;
    }
    EXPECT_EQ(stepAt.size(), 5u);
    EXPECT_EQ(stepAt.at(10), 5000u - 350u + 5u);  // the first delay less than 70 steps short
    EXPECT_GT(delay, 5000u);
    EXPECT_LE(delay, 5000u + 20u);
    EXPECT_EQ(NextPacingDelay(5000, 5000, 5), 5000u);
    EXPECT_EQ(NextPacingDelay(6000, 5000, 5), 6000u);
}

// With the busy hook saying yes and throttle (5000, 1000), successive
// priority-5 requests start 5, 10, 15 ... ms apart on the driven clock; a
// demand request puts the delay back to 0; with the hook saying no they
// start at once.
TEST_F(BackgroundThreads, PriorityFiveIsPacedWhileTheDownloaderIsBusy)
{
    SetStreamingClock(VirtualNow, VirtualWait);
    SetStreamingTransportCallbacks(nullptr, nullptr, Busy);
    SetStreamingBackgroundThrottle(5000, 1000);
    g_busy = true;
    FileHandle handle = OpenListed("pace.bin", 7 * B);
    ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, 7 * B, 5, "pace.bin"));
    ASSERT_TRUE(DriveClock([] { return g_transport.CallCount() >= 7; }));
    std::vector<Call> calls = g_transport.Calls();
    std::vector<uint32_t> gaps;
    for (size_t i = 1; i < calls.size(); ++i)
        gaps.push_back(calls[i].virtualTime - calls[i - 1].virtualTime);
    EXPECT_EQ(gaps, (std::vector<uint32_t>{5, 10, 15, 20, 25, 30}));
    EXPECT_EQ(GetStreamingPacingDelay(), 35u);

    FileHandle other = OpenListed("demand.bin", B);
    ASSERT_TRUE(Read(other, 0, B));
    EXPECT_EQ(GetStreamingPacingDelay(), 0u);

    g_busy = false;
    FileHandle free = OpenListed("free.bin", 4 * B);
    const uint32_t now = VirtualNow();
    ASSERT_TRUE(QueueStreamingPrefetch(free, 0, 4 * B, 5, "free.bin"));
    ASSERT_TRUE(g_transport.WaitForCalls(12, 5000));
    calls = g_transport.Calls();
    for (size_t i = 8; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].virtualTime, now);
}

// A failed transfer is retried after pauses of 10, 20, 40, 80 ms (the
// request is held meanwhile), not at once and not in a loop. On the driven
// clock (the reader waits on it too) the pauses are measured exactly,
// whatever the machine's load.
TEST_F(BackgroundThreads, FailedTransfersAreRetriedAfterGrowingPauses)
{
    SetStreamingClock(VirtualNow, VirtualWait);
    g_transport.failFirst = 4;
    FileHandle handle = OpenListed("r.bin", B);
    std::atomic<int> result{-1};
    std::thread reader([&] { result = Read(handle, 0, B) ? 1 : 0; });
    const bool driven = DriveClock([&] { return result.load() != -1; }, 20000, 1);
    if (!driven)
        SetStreamingClock(nullptr, nullptr);  // the reader's limit then passes at once
    reader.join();
    ASSERT_TRUE(driven);
    EXPECT_EQ(result.load(), 1);
    const std::vector<Call> calls = g_transport.Calls();
    ASSERT_EQ(calls.size(), 5u);
    // The pause, and at most the 5 ms a thread then looks for its own wake.
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].virtualTime - calls[i - 1].virtualTime, 10u << (i - 1)) << i;
        EXPECT_LE(calls[i].virtualTime - calls[i - 1].virtualTime, (10u << (i - 1)) + 5u) << i;
    }
    EXPECT_EQ(Bytes(handle).substr(0, B), g_transport.source.substr(0, B));
}

// The server that failed is deactivated when the manifest allows it and
// the read goes on from the other one; each server's maxretry is the
// attempt count of its transfers.
TEST_F(BackgroundThreads, AFailingServerIsDeactivatedAndTheOtherServes)
{
    Manifests::DeleteManifestSet();
    AddServer("alpha", "http://alpha.test/", 1, 2, 1000);
    AddServer("beta", "http://beta.test/", 0, 7, 1);
    SetManifestParameter("bgpreloadsleep", "0");
    Manifests::GetManifestSet().SeedServerChoice(99);
    g_transport.failPrefix = "http://alpha.test/";
    FileHandle handle = OpenListed("f.bin", 2 * B);
    ASSERT_TRUE(Read(handle, 0, B));
    ASSERT_TRUE(Read(handle, B, B));
    const std::vector<Call> calls = g_transport.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].url, "http://alpha.test/f.bin");
    EXPECT_EQ(calls[0].attempts, 2);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].url, "http://beta.test/f.bin") << i;
        EXPECT_EQ(calls[i].attempts, 7);
    }
    const auto& servers = Manifests::GetManifestSet().servers;
    EXPECT_EQ(servers.at("alpha").active.load(), 0);
    EXPECT_EQ(servers.at("beta").active.load(), 1);
    Tarvolin::StdString stats;
    GetStreamingStatsText(stats);
    EXPECT_NE(std::string(stats.c_str()).find(",alpha,1,0"), std::string::npos) << stats;
    EXPECT_EQ(Bytes(handle), g_transport.source.substr(0, 2 * B));
}

// With every server down the blocking read fails within its limit, after a
// bounded number of attempts; a cancel ends the wait at once.
TEST_F(BackgroundThreads, ReadsFailWithinTheirLimitWhenEveryServerIsDown)
{
    g_transport.failAlways = true;
    SetStreamingReadLimitMs(400);
    FileHandle handle = OpenListed("down.bin", 3 * B);
    const auto start = Clock::now();
    EXPECT_FALSE(Read(handle, 0, 3 * B));
    EXPECT_GE(Since(start), 390);
    // Its own limit with room for a loaded machine, far below the default
    // limit of a minute.
    EXPECT_LT(Since(start), 400 + 10000);
    EXPECT_LT(g_transport.CallCount(), 20u);
    // The request it gave up on is dropped at its next failure.
    for (int i = 0; i < 3000 && (GetStreamingRequestCount(0) > 0 || GetStreamingInFlightCount() > 0); ++i)
        Tarvolin::Thread::Sleep(10);
    EXPECT_EQ(GetStreamingRequestCount(0), 0u);
    EXPECT_EQ(GetStreamingInFlightCount(), 0);
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "MMM");

    SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
    SetStreamingReadCancelHook([] { return true; });
    const auto cancelled = Clock::now();
    EXPECT_FALSE(Read(handle, 0, B));
    EXPECT_LT(Since(cancelled), 10000) << "the cancel did not end the minute's wait";
    SetStreamingReadCancelHook(nullptr);
}

// Stopping while a transfer hangs (a server that never answers) ends at
// once and wakes the reader with a failure: both come before the test lets
// the transfer go (the bounds only keep a failure from hanging the test).
TEST_F(BackgroundThreads, StoppingDuringATransferEndsAtOnce)
{
    g_transport.hold = true;
    g_transport.holdIgnoresStop = true;
    FileHandle handle = OpenListed("s.bin", 4 * B);
    std::atomic<int> result{-1};
    std::atomic<Clock::rep> woken{0};
    std::thread reader([&] {
        result = Read(handle, 0, 4 * B) ? 1 : 0;
        woken = Clock::now().time_since_epoch().count();
    });
    ASSERT_TRUE(g_transport.WaitForCalls(2));
    const auto stopped = Clock::now();
    StopBackgroundDownloadThreads();
    EXPECT_LT(Since(stopped), 20000);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(Clock::time_point(Clock::duration(woken.load())) - stopped, std::chrono::milliseconds(20000));
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "MMMM");
    g_transport.Release();
    EXPECT_TRUE(g_transport.WaitIdle());
    // Nothing the abandoned transfers brought is stored.
    Tarvolin::Thread::Sleep(50);
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "MMMM");
}

// Background off while a background transfer fails: that request is
// dropped, not retried, and its block is Missing.
TEST_F(BackgroundThreads, BackgroundOffDropsAFailingPrefetch)
{
    g_transport.hold = true;
    g_transport.failAfterHold = true;
    FileHandle handle = OpenListed("o.bin", B);
    ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, B, 3, "o.bin"));
    ASSERT_TRUE(g_transport.WaitForCalls(1));
    EnableStreamingBackgroundDownload(false, true);
    g_transport.Release();
    for (int i = 0; i < 4000 && GetStreamingInFlightCount() > 0; ++i)
        Tarvolin::Thread::Sleep(5);
    Tarvolin::Thread::Sleep(100);
    EXPECT_EQ(g_transport.CallCount(), 1u);
    EXPECT_EQ(GetStreamingRequestCount(3), 0u);
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "M");
}

// A request cancelled while it waits completes without a transfer; its
// reader fails.
TEST_F(BackgroundThreads, CancelledRequestsCompleteWithoutATransfer)
{
    g_transport.hold = true;
    FileHandle busy = OpenListed("busy.bin", 2 * B);
    FileHandle handle = OpenListed("c.bin", B);
    ASSERT_TRUE(QueueStreamingPrefetch(busy, 0, 2 * B, 2, "busy.bin"));
    ASSERT_TRUE(g_transport.WaitForCalls(2));
    std::atomic<int> result{-1};
    std::thread reader([&] { result = Read(handle, 0, B) ? 1 : 0; });
    for (int i = 0; i < 5000 && GetStreamingRequestCount(0) == 0; ++i)
        Tarvolin::Thread::Sleep(2);
    EXPECT_EQ(CancelStreamingRequests(handle, true), 1u);
    g_transport.Release();
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(g_transport.CallCount(), 2u);
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "M");
}

// Replacing the hooks returns only once the calls of the old ones ended,
// also while new calls keep coming. The running call is held on a latch:
// the replacement must not return while it is closed.
std::mutex g_latchLock;
std::condition_variable g_latchChanged;
bool g_latchOpen = false;
std::atomic<int> g_inside{0};
std::atomic<bool> g_afterRemoval{false};
std::atomic<bool> g_removed{false};

void SlowRead(FileHandle, uint64_t, uint32_t)
{
    ++g_inside;
    {
        std::unique_lock<std::mutex> lock(g_latchLock);
        g_latchChanged.wait(lock, [] { return g_latchOpen; });
    }
    if (g_removed)
        g_afterRemoval = true;
    --g_inside;
}

void QuickQueued(FileHandle, uint64_t, uint32_t) {}

TEST(StreamingHooks, RemovalWaitsForRunningCalls)
{
    SetStreamingTransportCallbacks(SlowRead, QuickQueued, nullptr);
    std::thread slow([] { CallStreamingBlockRead(nullptr, 0, 1); });
    auto openLatch = [] {
        {
            std::lock_guard<std::mutex> lock(g_latchLock);
            g_latchOpen = true;
        }
        g_latchChanged.notify_all();
    };
    if (!Tarvolin::Test::WaitUntil([] { return g_inside != 0; }, 20000)) {
        openLatch();
        slow.join();
        FAIL() << "the old hook was never called";
    }
    std::atomic<bool> stop{false};
    std::thread steady([&] {
        while (!stop)
            CallStreamingBlockQueued(nullptr, 0, 1);
    });
    std::mutex removeLock;
    std::condition_variable removeChanged;
    bool returned = false;
    int insideAtReturn = -1;
    std::thread remover([&] {
        SetStreamingTransportCallbacks(nullptr, QuickQueued, nullptr);
        g_removed = true;
        std::lock_guard<std::mutex> lock(removeLock);
        insideAtReturn = g_inside.load();
        returned = true;
        removeChanged.notify_all();
    });
    // While the old call is held the replacement stays inside. The wait
    // gives a replacement that does not wait for the call the time to
    // return; a correct one never does, however long this takes.
    {
        std::unique_lock<std::mutex> lock(removeLock);
        EXPECT_FALSE(removeChanged.wait_for(lock, std::chrono::milliseconds(300), [&] { return returned; }))
            << "the hooks were replaced while an old call still ran";
    }
    openLatch();
    remover.join();
    EXPECT_EQ(insideAtReturn, 0);
    CallStreamingBlockRead(nullptr, 0, 1);
    stop = true;
    steady.join();
    slow.join();
    EXPECT_FALSE(g_afterRemoval.load());
    SetStreamingTransportCallbacks(nullptr, nullptr, nullptr);
    bool installed = true;
    EXPECT_FALSE(CallStreamingBusy(&installed));
    EXPECT_FALSE(installed);
}

TEST(StreamingServers, MaxRetryAndDeactivationByLocation)
{
    Manifests::DeleteManifestSet();
    auto add = [](const char* name, const char* location, int32_t candeactivate, int32_t maxretry) {
        Manifests::ServerItem server;
        server.location = location;
        server.candeactivate = candeactivate;
        server.maxretry = maxretry;
        AddManifestServer(name, server);
    };
    add("a", "http://one.test/data/", 1, 3);
    add("b", "HTTP://ONE.test/", 0, 8);
    add("c", "http://two.test/", 2, 4);
    Manifests::FileItem item;
    AddManifestFile("/k", item);
    EXPECT_EQ(GetServerMaxRetry("http://one.test/data/x", "/k"), 3);
    EXPECT_EQ(GetServerMaxRetry("http://one.test/other/x", "/k"), 8);
    EXPECT_EQ(GetServerMaxRetry("http://two.test/x", "/k"), 4);
    EXPECT_EQ(GetServerMaxRetry("http://three.test/x", "/k"), 5);
    EXPECT_EQ(GetServerMaxRetry("http://one.test/data/x", "/unlisted"), 5);
    DeactivateFailedServer("http://one.test/data/x", "/k");
    const auto& servers = Manifests::GetManifestSet().servers;
    EXPECT_EQ(servers.at("a").active.load(), 0);
    EXPECT_EQ(servers.at("b").active.load(), 1) << "candeactivate 0";
    EXPECT_EQ(servers.at("c").active.load(), 1);
    DeactivateFailedServer("http://two.test/y", "/k");
    EXPECT_EQ(servers.at("c").active.load(), 0);
    Manifests::DeleteManifestSet();
}

// ---- the whole-file fetch ------------------------------------------------------------
//
// A layer pushed on the stack for these tests stands where the streaming
// layer stands: it answers the reads of the file it serves with zeros and
// records where they were; everything else passes through.

struct RecordingLayer {
    static Tarvolin::File::FileStackLayer table;
    static std::string served;
    static std::vector<std::pair<uint64_t, uint32_t>> reads;
    static int handleToken;

    static bool Pass(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        return Tarvolin::File::PassToNextLayer(layer, request);
    }
    static bool Open(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        if (request->path == nullptr || served != request->path)
            return Pass(layer, request);
        request->handle = reinterpret_cast<FileHandle>(&handleToken);
        return true;
    }
    static bool Close(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        return request->handle == reinterpret_cast<FileHandle>(&handleToken) ? true : Pass(layer, request);
    }
    static bool ReadAt(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        if (request->handle != reinterpret_cast<FileHandle>(&handleToken))
            return Pass(layer, request);
        reads.emplace_back(request->offset, request->count);
        return true;
    }
    static void Install()
    {
        static bool pushed = false;
        if (pushed)
            return;
        pushed = true;
        table.identity = &table;
        for (auto& slot : table.slots)
            slot = Pass;
        table.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::Open)] = Open;
        table.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::Close)] = Close;
        table.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::ReadAt)] = ReadAt;
        Tarvolin::File::EnsureDefaultFileStack();
        Tarvolin::File::PushFileStack(&table);
    }
};
Tarvolin::File::FileStackLayer RecordingLayer::table{};
std::string RecordingLayer::served;
std::vector<std::pair<uint64_t, uint32_t>> RecordingLayer::reads;
int RecordingLayer::handleToken = 0;

TEST(StreamingWholeFile, ReadsInPiecesWithLargeOffsets)
{
    RecordingLayer::Install();
    SetStreamingLayerIdentity(&RecordingLayer::table);
    CreateManifestNameKeyCache();
    Tarvolin::Test::TempFolder folder("tarvolin-whole-");
    const uint64_t size = (5ull << 30) + 123;
    auto list = [&](const std::string& name, uint64_t bytes, int32_t flags) {
        Manifests::FileItem item;
        item.size = int64_t(bytes);
        item.flags = flags;
        const std::string path = folder.Path(name);
        AddManifestFile(ManifestNameKey(path.c_str()).c_str(), item);
        return path;
    };
    const std::string big = list("Big.kvr", size, 2);
    const std::string plain = list("plain.kvr", 1000, 1);
    const std::string present = list("present.kvr", 1000, 2);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(present, std::string(1000, 'p')));

    RecordingLayer::served = big;
    RecordingLayer::reads.clear();
    EXPECT_TRUE(StreamingDownloadWholeFile(big.c_str()));
    ASSERT_EQ(RecordingLayer::reads.size(), (size + (1u << 20) - 1) >> 20);
    uint64_t next = 0;
    for (const auto& [offset, count] : RecordingLayer::reads) {
        EXPECT_EQ(offset, next);
        next += count;
    }
    EXPECT_EQ(next, size);
    EXPECT_GT(RecordingLayer::reads.back().first, 4ull << 30);

    RecordingLayer::served = plain;
    RecordingLayer::reads.clear();
    EXPECT_FALSE(StreamingDownloadWholeFile(plain.c_str())) << "no flag 2";
    EXPECT_TRUE(StreamingDownloadWholeFile(present.c_str())) << "already complete on disk";
    EXPECT_FALSE(StreamingDownloadWholeFile(folder.Path("unlisted").c_str()));
    EXPECT_FALSE(StreamingDownloadWholeFile(nullptr));
    EXPECT_TRUE(RecordingLayer::reads.empty());

    SetStreamingLayerIdentity(nullptr);
    RecordingLayer::served = big;
    EXPECT_FALSE(StreamingDownloadWholeFile(big.c_str())) << "no streaming layer";
    RecordingLayer::served.clear();
    Manifests::DeleteManifestSet();
    DeleteManifestNameKeyCache();
}

} // namespace
