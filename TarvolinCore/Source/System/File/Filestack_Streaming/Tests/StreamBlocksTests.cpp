// Blocks, planning, states, queueing, dropping, prefetch priorities and
// file states, from tables of cases; no background thread runs here (the
// tests take the requests off the queues themselves).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamingQueueState.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"
#include "System/MD5.h"

using namespace StorageTest;
using Tarvolin::File::FileHandle;
namespace Q = StreamingQueueState;

namespace {

// The block size is 16384 bytes. The plan table below writes its expected offsets in bytes, so
// those texts hold for this size only; the other tables count in blocks or multiply by B.
constexpr uint64_t B = kStreamingBlockSize;

// A plan written as entries "kind:offset+length@blockStart/blockLength",
// with kinds L Local, I InFlight, M Missing, Q Queued, D Leading.
std::string Describe(const BlockRequestList& plan)
{
    // The kind of an entry is used as the index, so the letters must stand in the numeric order of
    // the request kinds. A new kind placed between two others would shift the letters after it.
    static const char kKinds[] = "LIMQD";
    std::string text;
    for (const BlockRequest& entry : plan) {
        if (!text.empty())
            text += ' ';
        text += kKinds[entry.kind];
        text += ':' + std::to_string(entry.offset) + '+' + std::to_string(entry.length) + '@' +
                std::to_string(entry.blockStart) + '/' + std::to_string(entry.blockLength);
    }
    return text;
}

// Requests in queue p as "start/length" (cancelled ones with a '!').
std::vector<std::string> Queued(int32_t priority)
{
    // Reader threads of the fetch tests queue requests while this runs, so the walk over the list
    // needs the queue lock.
    Tarvolin::Mutex::ScopedLock lock(Q::Lock());
    std::vector<std::string> requests;
    // Starts and lengths are given in blocks, the length rounded up, so that a short last block
    // still counts as one.
    for (const StreamingRequest* request : Q::Get().queues[priority])
        requests.push_back(std::to_string(request->request.blockStart / B) + "/" +
                           std::to_string((request->request.blockLength + B - 1) / B) + (request->kind == 0 ? "!" : ""));
    return requests;
}

// Empties queue p in order, as a download thread would, until PopFront gives null. The requests
// then belong to the caller, who completes their waiters if a reader is there and gives each to
// Q::FreeRequest.
std::vector<StreamingRequest*> TakeAll(int32_t priority)
{
    Tarvolin::Mutex::ScopedLock lock(Q::Lock());
    std::vector<StreamingRequest*> taken;
    while (StreamingRequest* request = Q::PopFront(priority))
        taken.push_back(request);
    return taken;
}

// Guards g_queuedNotices, because the block-queued hook runs on the reader thread while the test
// thread compares the list.
std::mutex g_hookLock;
std::vector<std::string> g_queuedNotices;

// Writes a notice in the same "start/length" form as Queued(), so that one expected list serves
// for both the queue and the hook.
void RecordQueued(FileHandle, uint64_t start, uint32_t length)
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_queuedNotices.push_back(std::to_string(start / B) + "/" + std::to_string((length + B - 1) / B));
}

class StreamBlocks : public StorageFixture {
protected:
    // The storage of the base fixture is set up before the queues, and TearDown takes them down in
    // the opposite order.
    void SetUp() override
    {
        StorageFixture::SetUp();
        ASSERT_TRUE(CreateStreamingQueues());
        g_queuedNotices.clear();
    }
    // Callbacks, the background switch, the cancel hook and the read limit outlive a test, so each
    // is put back here. Otherwise a cancel hook that returns true or a limit of 100 ms would make
    // later tests fail.
    void TearDown() override
    {
        SetStreamingTransportCallbacks(nullptr, nullptr, nullptr);
        EnableStreamingBackgroundDownload(true, true);
        DestroyStreamingQueues();
        SetStreamingReadCancelHook(nullptr);
        SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
        DeleteManifestNameKeyCache();
        StorageFixture::TearDown();
    }

    // Makes a file with one state letter per block: M Missing, Q Queued, D Downloading, L
    // Downloaded, S Stored. These are not the letters of Describe(), where L is Local and D is
    // Leading. The result may be null, and then no states are set.
    StreamedFile* MakeFile(const std::string& name, uint64_t size, uint32_t flags, const std::string& states)
    {
        StreamedFile* file = CreateStreamedFile(Path(name).c_str(), Path(name).c_str(), size, "v", flags);
        if (file != nullptr)
            SetStates(file, states);
        return file;
    }
};

TEST_F(StreamBlocks, PlansFromATableOfCases)
{
    const uint64_t size5 = 5 * B;
    // Stored and Downloaded blocks plan as Local, Downloading ones as InFlight; both carry 0/0
    // since there is no block to request. Leading entries have length 0 because the caller gets no
    // bytes from them. They cover every block from the starting gap up to the range, even one
    // already stored: "MSMSM" read at block 3 gives blocks 0, 1 and 2.
    const struct {
        const char* what;
        uint64_t size;
        uint32_t flags;
        const char* states;
        uint64_t offset;
        uint64_t count;
        // For the short last block, a file of 50000 bytes has its fourth block at 49152. Asking
        // 5000 bytes from 49000 is cut to 1000: 152 from the stored block, then 848, which is also
        // the length of that block's request.
        std::string plan;
    } cases[] = {
        {"100 bytes across a block edge", size5, 0, "MMMMM", B - 50, 100,
         "M:16334+50@0/16384 M:16384+50@16384/16384"},
        {"every kind of block", size5, 0, "SMDLQ", 0, size5,
         "L:0+16384@0/0 M:16384+16384@16384/16384 I:32768+16384@0/0 L:49152+16384@0/0 Q:65536+16384@65536/16384"},
        {"inside one block", size5, 0, "MSMMM", B + 10, 20, "L:16394+20@0/0"},
        {"the short last block", 50000, 0, "SSSM", 49000, 5000, "L:49000+152@0/0 M:49152+848@49152/848"},
        {"clamped at the end", size5, 0, "SSSSM", 4 * B + 100, 1 << 30, "M:65636+16284@65536/16384"},
        {"past the end", size5, 0, "MMMMM", size5, 10, ""},
        {"nothing asked", size5, 0, "MMMMM", 10, 0, ""},
        {"from the start, block 0 missing", size5, kStreamedFileFromStart, "MSMSM", 3 * B + 1, 10,
         "D:0+0@0/16384 D:0+0@16384/16384 D:0+0@32768/16384 L:49153+10@0/0"},
        {"from the start, block 0 there", size5, kStreamedFileFromStart, "SMMMM", 3 * B, 10,
         "M:49152+10@49152/16384"},
        {"from the start and sequential", size5, kStreamedFileFromStart | kStreamedFileSequential, "LMMMM", 2 * B, 10,
         "M:32768+10@32768/16384"},
        {"sequential from the first block not there", size5, kStreamedFileSequential, "SSMSM", 4 * B, 10,
         "D:0+0@32768/16384 D:0+0@49152/16384 M:65536+10@65536/16384"},
        {"sequential with everything before there", size5, kStreamedFileSequential, "SLSMM", 3 * B, 10,
         "M:49152+10@49152/16384"},
        {"sequential, the range holds the first gap", size5, kStreamedFileSequential, "SMMMM", B, B + 5,
         "M:16384+16384@16384/16384 M:32768+5@32768/16384"},
    };
    // Gives each case a file name of its own, so that no case meets the states left by an earlier
    // one.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamedFile* file = MakeFile("plan" + std::to_string(number++), c.size, c.flags, c.states);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(Describe(PlanBlockRequests(file, c.offset, c.count, true)), c.plan);
        // Planning again (the sequential hint in place) gives the same.
        EXPECT_EQ(Describe(PlanBlockRequests(file, c.offset, c.count, false)), c.plan);
    }
    // The count leaves room beyond the blocks touched: two bytes from B - 1 reach from block 0
    // into block 1, a difference of 1, plus 4. An empty range still gives the 4, and no file is
    // needed.
    EXPECT_EQ(CountStreamingBlocks(nullptr, B - 1, 2), 1 + 4);
    EXPECT_EQ(CountStreamingBlocks(nullptr, 0, 0), 4);
}

// The sequential start follows blocks that go missing again.
TEST_F(StreamBlocks, SequentialStartMovesBackWhenABlockIsLost)
{
    StreamedFile* file = MakeFile("seq", 6 * B, kStreamedFileSequential, "SSSSMM");
    // Blocks 0 to 3 are stored, so the first gap is block 4 at 65536. It leads, and block 5 holds
    // the byte asked for.
    EXPECT_EQ(Describe(PlanBlockRequests(file, 5 * B, 1, true)), "D:0+0@65536/16384 M:81920+1@81920/16384");
    ForceBlockStates(file, B, 1, kBlockMissing);
    // Block 1 is now the first gap although blocks 2 and 3 are still stored. Only the first 16
    // characters are compared, enough to show where the plan begins.
    EXPECT_EQ(Describe(PlanBlockRequests(file, 5 * B, 1, true)).substr(0, 16), "D:0+0@16384/1638");
    SetBlockStates(file, B, 1, kBlockQueued, true);
    // A Queued block is not there yet either, so the plan still starts at block 1: four leading
    // entries for blocks 1 to 4 and one for block 5.
    EXPECT_EQ(PlanBlockRequests(file, 5 * B, 1, true).size(), 5u);
}

// Runs each way of changing block states over the same kinds of blocks and compares the whole row,
// so that a change outside the range shows too. The ways differ in what they spare: a conditional
// change to Queued leaves Downloaded and Stored alone, an unconditional change to Missing leaves
// only Stored, and a forced one spares nothing.
TEST_F(StreamBlocks, StateChangesFromATable)
{
    const struct {
        const char* what;
        const char* before;
        uint64_t offset;
        // Each block the range touches changes whole: offset B - 1 with length 2 covers one byte
        // of block 0 and one of block 1. Length 0 means the block at the offset when forced, and
        // nothing otherwise.
        uint32_t length;
        int32_t state;
        int mode;  // 0 conditional, 1 not conditional, 2 forced, 3 Queued -> Missing only
        const char* after;
    } cases[] = {
        {"Queued skips Downloaded and Stored", "MLSDQ", 0, 5 * B, kBlockQueued, 0, "QLSQQ"},
        {"conditional Missing takes all", "MLSDQ", 0, 5 * B, kBlockMissing, 0, "MMMMM"},
        {"not conditional keeps Stored", "MLSDQ", 0, 5 * B, kBlockMissing, 1, "MMSMM"},
        {"forced takes Stored too", "MLSDQ", 0, 5 * B, kBlockMissing, 2, "MMMMM"},
        {"forced with length 0: the first block", "SSSSS", B + 5, 0, kBlockMissing, 2, "SMSSS"},
        {"a range across two blocks", "MMMMM", B - 1, 2, kBlockDownloading, 0, "DDMMM"},
        {"length 0 changes nothing", "MMMMM", B, 0, kBlockQueued, 0, "MMMMM"},
        {"only Queued go back", "QLSDQ", 0, 5 * B, kBlockMissing, 3, "MLSDM"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamedFile* file = MakeFile("state" + std::to_string(number++), 5 * B, 0, c.before);
        switch (c.mode) {
        case 0: EXPECT_TRUE(SetBlockStates(file, c.offset, c.length, c.state, true)); break;
        case 1: EXPECT_TRUE(SetBlockStates(file, c.offset, c.length, c.state, false)); break;
        case 2: ForceBlockStates(file, c.offset, c.length, c.state); break;
        // This call names the state to change from, so Downloading and Downloaded blocks in the
        // range stay as they are.
        default: ChangeBlockStates(file, c.offset, c.length, kBlockQueued, c.state); break;
        }
        EXPECT_EQ(States(file), c.after);
    }
    StreamedFile* whole = MakeFile("whole", 2 * B, 0, "SS");
    EXPECT_TRUE(IsStreamedFileComplete(whole));
    // With the flag set the file refuses changes. The false result is what shows it: an
    // unconditional change to Missing would keep Stored blocks anyway, but return true.
    whole->complete = 1;
    EXPECT_FALSE(SetBlockStates(whole, 0, 1, kBlockMissing, false));
    EXPECT_EQ(States(whole), "SS");
    // Downloaded is not enough for a complete file; every block must be Stored. A file of size 0
    // has no blocks and so is complete.
    EXPECT_FALSE(IsStreamedFileComplete(MakeFile("part", 2 * B, 0, "SL")));
    EXPECT_TRUE(IsStreamedFileComplete(MakeFile("empty", 0, 0, "")));
}

// Reading a block: from the ".part", from the write queue, not at all, and
// after waiting for a block another request is transferring.
TEST_F(StreamBlocks, ReadingBlocks)
{
    const std::string source = SourceBytes(3 * B);
    FileHandle handle = Open("r.bin", 3 * B);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    // Only block 0 is stored; blocks 1 and 2 stay missing for the cases below.
    ASSERT_TRUE(StoreBlock(handle, source, 0));
    char bytes[300];
    ASSERT_TRUE(ReadLocalBlock(m_posix, handle, file, bytes, 1000, sizeof bytes));
    EXPECT_EQ(std::string(bytes, sizeof bytes), source.substr(1000, sizeof bytes));
    // The range runs from B - 10 to B + 10, and one call serves bytes of a single block only.
    EXPECT_FALSE(ReadLocalBlock(m_posix, handle, file, bytes, B - 10, 20)) << "two blocks";
    EXPECT_FALSE(ReadLocalBlock(m_posix, handle, file, bytes, B, 10)) << "missing";
    // A Queued block is refused at once. Only a Downloading one is waited for, as the next step
    // shows.
    SetBlockStates(file, B, 1, kBlockQueued, true);
    EXPECT_FALSE(ReadLocalBlock(m_posix, handle, file, bytes, B, 10)) << "queued";

    // Downloading: another thread delivers it a little later.
    ForceBlockStates(file, 2 * B, 1, kBlockDownloading);
    // The thread uses the handle, file and source by reference, so it is joined before the test
    // goes on to change states. The checks in between are EXPECTs: an ASSERT would leave the
    // function with the thread still joinable, which ends the program.
    std::thread deliverer([&] {
        Tarvolin::Thread::Sleep(50);
        QueueBlockWrite(m_posix, handle, file, const_cast<char*>(source.data() + 2 * B), 2 * B, B, false);
    });
    EXPECT_TRUE(ReadLocalBlock(m_posix, handle, file, bytes, 2 * B + 7, 100));
    EXPECT_EQ(std::string(bytes, 100), source.substr(2 * B + 7, 100));
    deliverer.join();
    // Downloading and never arriving: the read limit ends the wait.
    ForceBlockStates(file, B, 1, kBlockDownloading);
    // Nobody delivers block 1, so only the limit can end this read. The short value keeps the test
    // from waiting out the default.
    SetStreamingReadLimitMs(100);
    EXPECT_FALSE(ReadLocalBlock(m_posix, handle, file, bytes, B, 10));

    // A file without storage has nowhere to read from, so even a block marked Stored is refused.
    StreamedFile* unstored = CreateStreamedFile("/nostore", "/nostore", B, "v", kStreamedFileNoStorage);
    SetStates(unstored, "S");
    EXPECT_FALSE(ReadLocalBlock(m_posix, handle, unstored, bytes, 0, 10));
}

// The demand fetch's requests: runs of contiguous blocks to fetch, a
// single run of 4 blocks or more in two halves, none larger than 64
// blocks; the blocks become Queued and the block-queued hook hears of each.
TEST_F(StreamBlocks, DemandFetchQueuesRuns)
{
    SetStreamingTransportCallbacks(nullptr, RecordQueued, nullptr);
    const struct {
        const char* what;
        std::string states;
        uint32_t flags;
        uint64_t offset;
        uint64_t count;
        // In blocks, as "start/length". Five blocks split as 3 and 2, the odd one going to the
        // first half. 200 blocks split into halves of 100, and each half is then cut at 64, giving
        // 64 and 36 twice. The run of 5 in "MSMMMMM" stays whole because it is not the only run.
        std::vector<std::string> requests;
    } cases[] = {
        {"5 missing blocks", "MMMMM", 0, 0, 5 * B, {"0/3", "3/2"}},
        {"3 missing blocks", "MMM", 0, 0, 3 * B, {"0/3"}},
        {"4 missing blocks", "MMMM", 0, 0, 4 * B, {"0/2", "2/2"}},
        {"runs split by a stored block", "MMSMM", 0, 0, 5 * B, {"0/2", "3/2"}},
        {"the last run after another is whole", "MSMMMMM", 0, 0, 7 * B, {"0/1", "2/5"}},
        {"queued and missing together", "QMQSD", 0, 0, 5 * B, {"0/3"}},
        {"leading blocks join the range", "MMMMS", kStreamedFileFromStart, 3 * B, 10, {"0/2", "2/2"}},
        {"nothing to fetch", "SLDS", 0, 0, 4 * B, {}},
        {"a long run", std::string(200, 'M'), 0, 0, 200 * B, {"0/64", "64/36", "100/64", "164/36"}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string states = c.states;
        const std::string name = "fetch" + std::to_string(number++);
        FileHandle handle = Open(name, states.size() * B, "v", c.flags);
        ASSERT_NE(handle, nullptr);
        StreamedFile* file = GetHandleStreamedFile(handle);
        SetStates(file, states);
        // No lock is needed here: the reader of the previous case has been joined, so nothing else
        // touches the list.
        g_queuedNotices.clear();
        const BlockRequestList plan = PlanBlockRequests(file, c.offset, c.count, true);
        std::atomic<int> result{-1};
        // FetchMissingBlocks blocks until its requests are answered, so it runs on its own thread
        // while the test plays the part of the download thread. The result stays -1 until it
        // returns.
        std::thread reader([&] { result = FetchMissingBlocks(handle, plan.data(), plan.size()) ? 1 : 0; });
        // Polls for up to about 20 seconds until the expected number of requests is there. With
        // none expected the loop ends at once, and the reader must return true by itself.
        for (int i = 0; i < 20000 && GetStreamingRequestCount(0) < c.requests.size(); ++i)
            Tarvolin::Thread::Sleep(1);
        EXPECT_EQ(Queued(0), c.requests);
        {
            std::lock_guard<std::mutex> lock(g_hookLock);
            EXPECT_EQ(g_queuedNotices, c.requests);
        }
        for (const std::string& request : c.requests) {
            // The parse stops at the '/', so "100/64" gives 100, the first block of the request.
            const uint64_t first = std::stoull(request);
            EXPECT_EQ(GetBlockState(file, first), kBlockQueued);
        }
        // Served: the reader goes on.
        for (StreamingRequest* request : TakeAll(0)) {
            // The waiter is reached through the request, so it is completed before the request is
            // freed. The reader goes on only when all its requests have been answered.
            CompleteRequestWaiter(request->waiter, true);
            Q::FreeRequest(request);
        }
        reader.join();
        EXPECT_EQ(result.load(), 1);
    }
}

// A reader whose request failed, or whose wait is cancelled, or that waited
// its limit, gets false; the queued requests it leaves are marked given up.
TEST_F(StreamBlocks, DemandFetchFailsInsteadOfWaitingForever)
{
    FileHandle handle = Open("f.bin", 4 * B);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    const BlockRequestList plan = PlanBlockRequests(file, 0, 4 * B, true);

    // A failed request.
    std::atomic<int> result{-1};
    std::thread reader([&] { result = FetchMissingBlocks(handle, plan.data(), plan.size()) ? 1 : 0; });
    // Four missing blocks are one run, cut into "0/2" and "2/2", so two requests are awaited.
    for (int i = 0; i < 20000 && GetStreamingRequestCount(0) < 2; ++i)
        Tarvolin::Thread::Sleep(1);
    std::vector<StreamingRequest*> taken = TakeAll(0);
    ASSERT_EQ(taken.size(), 2u);
    // One failure is enough to end the read; the second request is never answered. Both requests
    // are kept until the mark on the second one's waiter has been checked.
    CompleteRequestWaiter(taken[0]->waiter, false);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(taken[1]->waiter->abandoned.load());
    for (StreamingRequest* request : taken)
        Q::FreeRequest(request);

    // The limit without progress.
    SetStreamingReadLimitMs(150);
    const auto start = std::chrono::steady_clock::now();
    // Runs on the test's own thread, as the limit brings it back without anybody serving the
    // requests.
    EXPECT_FALSE(FetchMissingBlocks(handle, plan.data(), plan.size()));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound lies 10 ms under the limit, which leaves room for small differences in
    // timing.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    // The limit with room for a loaded machine, far below the default
    // limit of a minute.
    EXPECT_LT(waited, std::chrono::milliseconds(150 + 10000));
    // A reader that gives up leaves its requests in the queue, so they are taken out here before
    // the next part.
    for (StreamingRequest* request : TakeAll(0))
        Q::FreeRequest(request);

    // A cancel.
    SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
    SetStreamingReadCancelHook([] { return true; });
    EXPECT_FALSE(FetchMissingBlocks(handle, plan.data(), plan.size()));
    for (StreamingRequest* request : TakeAll(0))
        Q::FreeRequest(request);
}

// Background off empties queues 2 to 5, puts their Queued blocks back to
// Missing and keeps queues 0 and 1; a block being transferred or waiting to
// be written keeps its state.
TEST_F(StreamBlocks, BackgroundOffDropsQueuesTwoToFive)
{
    FileHandle handle = Open("d.bin", 8 * B);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    // Queues one whole block with no waiter, as a request that no reader waits for.
    auto queue = [&](uint64_t block, int32_t priority) {
        BlockRequest request;
        request.blockStart = block * B;
        request.blockLength = B;
        request.kind = kRequestMissing;
        EXPECT_TRUE(QueueBlockRequest(handle, priority, request, nullptr));
    };
    // Block n goes to priority n, so the state of a block tells later what became of its queue.
    // Priorities 6 and 7 land in queue 5.
    for (int32_t priority = 0; priority < 8; ++priority)
        queue(uint64_t(priority), priority);
    EXPECT_EQ(States(file), "QQQQQQQQ");
    EXPECT_EQ(Queued(5), (std::vector<std::string>{"5/1", "6/1", "7/1"})) << "priorities above 5 go to 5";
    ForceBlockStates(file, 3 * B, 1, kBlockDownloading);
    ForceBlockStates(file, 4 * B, 1, kBlockStored);
    // Block 5's data wait in the write queue meanwhile.
    HoldStreamingStorageWrites(true);
    const std::string block = SourceBytes(B);
    ForceBlockStates(file, 5 * B, 1, kBlockMissing);
    QueueBlockWrite(m_posix, handle, file, const_cast<char*>(block.data()), 5 * B, B, false);
    EnableStreamingBackgroundDownload(false, true);
    // Blocks 0 and 1 keep their requests. Blocks 2, 6 and 7 were still Queued and go back to
    // Missing, while 3, 4 and 5 had moved on and keep Downloading, Stored and Downloaded, although
    // their requests are dropped as well.
    EXPECT_EQ(States(file), "QQMDSLMM");
    HoldStreamingStorageWrites(false);
    for (int32_t priority = 2; priority < 6; ++priority)
        EXPECT_EQ(GetStreamingRequestCount(priority), 0u) << priority;
    EXPECT_EQ(Queued(0), std::vector<std::string>{"0/1"});
    EXPECT_EQ(Queued(1), std::vector<std::string>{"1/1"});
    EXPECT_FALSE(IsStreamingBackgroundDownloadEnabled());
    // Only queues 2 to 5 can be dropped; 0 and 1 are refused, and so is 6, which is past the last
    // queue.
    EXPECT_FALSE(DropQueuedRequests(0, true));
    EXPECT_FALSE(DropQueuedRequests(1, true));
    EXPECT_FALSE(DropQueuedRequests(6, true));
}

// Prefetch: one request per missing block at the priority; again at a more
// urgent priority queues them again, at a less urgent one not; a file all
// there queues nothing, counts as complete and adds its size as completed.
TEST_F(StreamBlocks, PrefetchPriorities)
{
    FileHandle handle = Open("p.bin", 4 * B);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    SetStates(file, "MSMM");
    EXPECT_FALSE(QueueStreamingPrefetch(handle, 0, 4 * B, 1, "p.bin")) << "priority below 2";
    EXPECT_FALSE(QueueStreamingPrefetch(nullptr, 0, 4 * B, 3, "p.bin"));
    EXPECT_FALSE(QueueStreamingPrefetch(handle, 4 * B, 10, 3, "p.bin")) << "nothing to plan";
    EXPECT_TRUE(QueueStreamingPrefetch(handle, 0, 4 * B, 5, "P.BIN"));
    // Block 1 is stored and gets no request. Blocks 2 and 3 stay separate, where a demand fetch
    // would join them into one run.
    EXPECT_EQ(Queued(5), (std::vector<std::string>{"0/1", "2/1", "3/1"}));
    // A lower number is more urgent. The blocks are already Queued but are requested again in
    // queue 3, and the three older requests stay in queue 5.
    EXPECT_TRUE(QueueStreamingPrefetch(handle, 0, 4 * B, 3, "p.bin"));
    EXPECT_EQ(Queued(3), (std::vector<std::string>{"0/1", "2/1", "3/1"}));
    // Priorities 5 and 4 are less urgent than the 3 already given, so both calls succeed without
    // adding a request.
    EXPECT_TRUE(QueueStreamingPrefetch(handle, 0, 4 * B, 5, "p.bin"));
    EXPECT_TRUE(QueueStreamingPrefetch(handle, 0, 4 * B, 4, "p.bin"));
    EXPECT_EQ(GetStreamingRequestCount(5), 3u);
    EXPECT_EQ(GetStreamingRequestCount(4), 0u);
    EXPECT_EQ(GetStreamingRequestCount(7), 0u);
    EXPECT_EQ(GetStreamingRequestCount(-1), 0u);

    ResetStreamingStatistics();
    FileHandle whole = Open("w.bin", 3 * B);
    SetStates(GetHandleStreamedFile(whole), "SSS");
    EXPECT_TRUE(QueueStreamingPrefetch(whole, 0, 3 * B, 5, "w.bin"));
    EXPECT_EQ(GetStreamingCompletedBytes(), 3 * B);
    // The blocks are set back by hand, yet the file is remembered as complete: nothing is queued
    // and its 3 * B bytes are not counted a second time.
    SetStates(GetHandleStreamedFile(whole), "MMM");
    EXPECT_TRUE(QueueStreamingPrefetch(whole, 0, 3 * B, 2, "w.bin")) << "remembered as complete";
    EXPECT_EQ(GetStreamingRequestCount(2), 0u);
    EXPECT_EQ(GetStreamingCompletedBytes(), 3 * B);
    // Dropping queue 3 forgets that the first file was queued there.
    DropQueuedRequests(3, false);
    EXPECT_TRUE(QueueStreamingPrefetch(handle, 0, 4 * B, 5, "p.bin"));
    // Queue 5 still held the first three requests, and three more are added now that priority 3 is
    // forgotten.
    EXPECT_EQ(GetStreamingRequestCount(5), 6u);
    // This forgets that the second file was complete, so its three missing blocks are queued at
    // last.
    ClearStreamingFileStates();
    EXPECT_TRUE(QueueStreamingPrefetch(whole, 0, 3 * B, 2, "w.bin"));
    EXPECT_EQ(GetStreamingRequestCount(2), 3u);
}

// Cancelling a handle's requests: prefetches only, or those with readers
// too.
TEST_F(StreamBlocks, CancellingRequestsOfAHandle)
{
    FileHandle handle = Open("c.bin", 4 * B);
    FileHandle other = Open("o.bin", 4 * B);
    ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, 2 * B, 4, "c.bin"));
    ASSERT_TRUE(QueueStreamingPrefetch(other, 0, B, 4, "o.bin"));
    BlockRequest request;
    request.blockStart = 3 * B;
    request.blockLength = B;
    RequestWaiter* waiter = CreateRequestWaiter();
    ASSERT_TRUE(QueueBlockRequest(handle, 0, request, waiter));
    EXPECT_EQ(CancelStreamingRequests(handle, false), 2u);
    // Cancelled requests stay in the queue and are only marked. The last "0/1" belongs to the
    // other handle and is untouched.
    EXPECT_EQ(Queued(4), (std::vector<std::string>{"0/1!", "1/1!", "0/1"}));
    EXPECT_EQ(Queued(0), std::vector<std::string>{"3/1"});
    // Counts only the request with a waiter; the two prefetches cancelled before are not counted
    // again.
    EXPECT_EQ(CancelStreamingRequests(handle, true), 1u);
    EXPECT_EQ(Queued(0), std::vector<std::string>{"3/1!"});
    ReleaseRequestWaiter(waiter);
}

// The file state of a range, and the table by name.
TEST_F(StreamBlocks, FileStates)
{
    CreateManifestNameKeyCache();
    const std::string path = Path("State.Bin");
    // The file is registered under the key made from its path, which is how the lookups by path
    // below find it.
    const Tarvolin::StdString key = ManifestNameKey(path.c_str());
    StreamedFile* file = CreateStreamedFile(key.c_str(), path.c_str(), 4 * B, "v", 0);
    ASSERT_NE(file, nullptr);
    // 1 means every block of the range is stored, 2 that none is missing but some are still on
    // their way, 0 that at least one is missing, and -1 that the range or file is unknown. In
    // "SDMS" the missing block outweighs the Downloading one. "MSSS" from block 1 gives 1, since
    // block 0 lies outside the range.
    const struct {
        const char* states;
        uint64_t offset;
        uint32_t size;
        int32_t expected;
    } cases[] = {
        {"SSSS", 0, 4 * B, 1}, {"SDSS", 0, 4 * B, 2}, {"SQSL", 0, 4 * B, 2},
        {"SDMS", 0, 4 * B, 0}, {"MSSS", B, 3 * B, 1}, {"SSSS", 4 * B, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.states);
        SetStates(file, c.states);
        EXPECT_EQ(GetStreamingFileState(path.c_str(), c.offset, c.size, "other name"), c.expected);
        // A result of 1 is remembered under the name, so without this the first case would answer
        // for the second, which expects 2.
        ClearStreamingFileStates();
    }
    SetStates(file, "SSSS");
    EXPECT_EQ(GetStreamingFileState(path.c_str(), 0, 4 * B, "state.bin"), 1);
    SetStates(file, "MMMM");
    EXPECT_EQ(GetStreamingFileState(path.c_str(), 0, 4 * B, "STATE.BIN"), 1) << "remembered by name";
    // A remembered name answers without a path. A name not seen before needs the path to find the
    // file, and gives -1 without one.
    EXPECT_EQ(GetStreamingFileState(nullptr, 0, 4 * B, "STATE.BIN"), 1);
    EXPECT_EQ(GetStreamingFileState(path.c_str(), 0, 4 * B, "fresh"), 0);
    EXPECT_EQ(GetStreamingFileState(nullptr, 0, 4 * B, "fresh"), -1);
    EXPECT_EQ(GetStreamingFileState(Path("unknown").c_str(), 0, 10, "unknown"), -1);
}

// The table's key, against Python's MD5 of the same 1024 bytes.
TEST_F(StreamBlocks, FileNameDigestsMatchAnOutsideMD5)
{
    // The third name has 1504 characters, more than the 1023 that count, so its tail must not
    // change the digest.
    const std::vector<std::string> names = {"", "Data/Common.KVR", std::string(1500, 'Z') + "tail"};
    // Lowercases the name, cuts it to 1023 bytes and fills up to 1024 with zeros before hashing.
    // Each name ends with a newline, so [:-1] drops only the piece after the last one and the
    // empty name still gets its line.
    std::string program = "import hashlib,sys\nfor n in sys.stdin.read().split('\\n')[:-1]:\n"
                          "    b=n.lower().encode()[:1023]\n    print(hashlib.md5(b+bytes(1024-len(b))).hexdigest())\n";
    std::string input;
    for (const std::string& name : names)
        input += name + "\n";
    const auto run = Tarvolin::Test::RunProgram({"python3", "-c", program}, {.input = input});
    ASSERT_EQ(run.exitCode, 0);
    std::istringstream lines(run.output);
    for (const std::string& name : names) {
        std::string expected;
        std::getline(lines, expected);
        uint8_t digest[16];
        FileNameDigest(name.c_str(), digest);
        EXPECT_EQ(Tarvolin::Test::Hex(digest, 16), expected) << name.substr(0, 20);
    }
    uint8_t a[16], b[16];
    // A null name must give the same digest as the empty one.
    FileNameDigest(nullptr, a);
    FileNameDigest("", b);
    EXPECT_EQ(Tarvolin::Test::Hex(a, 16), Tarvolin::Test::Hex(b, 16));
}

// Without queues, or once they stop, nothing is queued and a waiter fails
// at once.
TEST_F(StreamBlocks, NothingIsQueuedWithoutQueues)
{
    FileHandle handle = Open("n.bin", 2 * B);
    // The file is opened first, so only the queues are missing in the calls that follow.
    DestroyStreamingQueues();
    BlockRequest request;
    request.blockLength = B;
    RequestWaiter* waiter = CreateRequestWaiter();
    EXPECT_FALSE(QueueBlockRequest(handle, 0, request, waiter));
    // The waiter is failed by the refused call itself, so a reader holding it would not wait for a
    // request that was never queued.
    EXPECT_EQ(waiter->outcome.load(), kWaiterFailed);
    ReleaseRequestWaiter(waiter);
    EXPECT_EQ(States(GetHandleStreamedFile(handle)), "MM");
    EXPECT_FALSE(QueueStreamingPrefetch(handle, 0, 2 * B, 3, "n.bin"));
    // Planning needs no queues and still gives the missing blocks; it is the fetch that fails, and
    // it does so without blocking this thread.
    const BlockRequestList plan = PlanBlockRequests(GetHandleStreamedFile(handle), 0, 2 * B, true);
    EXPECT_FALSE(FetchMissingBlocks(handle, plan.data(), plan.size()));
    // Puts the queues back, so that TearDown finds them as it does after the other tests.
    ASSERT_TRUE(CreateStreamingQueues());
}

} // namespace
