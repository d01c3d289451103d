// Everything at once: both background threads, the storage thread, eight
// readers, prefetches and file states, background download switched on and
// off, requests cancelled, blocks lost and fetched again, hooks replaced
// and pacing, over a transport that
// is sometimes slow and sometimes fails. Every read that succeeds gives the
// source's bytes and every stored block holds them.
//
// It runs TARVOLIN_STRESS_SECONDS seconds (2 when unset, which is what the
// test suite runs); the ThreadSanitizer check runs it for 30:
//   cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVOLIN_TSAN=ON
//   cmake --build build/tsan --target TarvolinStreamingTests
//   TARVOLIN_STRESS_SECONDS=30 build/tsan/.../TarvolinStreamingTests --gtest_filter='StreamingStress.*'
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"

using namespace StorageTest;
using Tarvolin::File::FileHandle;
namespace Manifests = Tarvolin::File::Manifests;
namespace Transport = Tarvolin::File::Transport;

namespace {

constexpr uint64_t B = kStreamingBlockSize;
// 48 whole blocks and 4321 bytes more, so the file does not end on a block boundary and its last
// block needs a length of its own.
constexpr uint64_t kFileSize = 48 * B + 4321;
constexpr int kFiles = 4;

// The content of all the files. It is filled before any thread starts and only read afterwards, so
// it needs no lock.
std::string g_source;
std::atomic<uint64_t> g_calls{0};

// Serves each file from g_source without looking at the request, which works because the files
// hold the same bytes. The shared call number picks the faults: calls 5, 22 and 39 fail, while 10
// waits 1 ms and 20 waits 2 ms. Failure is tested first, so call 5 returns at once and leaves the
// buffer untouched.
bool StressRead(const Transport::TransportRequest&, void* buffer, int64_t, int64_t offset, int32_t count)
{
    const uint64_t call = g_calls.fetch_add(1);
    if (call % 17 == 5)
        return false;
    if (call % 5 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(call % 3));
    std::memcpy(buffer, g_source.data() + offset, size_t(count));
    return true;
}

std::atomic<uint64_t> g_hookCalls{0};
// Changed by one thread while transport threads may be asking AnswerBusy, hence atomic.
std::atomic<bool> g_busyAnswer{false};

void CountBlock(FileHandle, uint64_t, uint32_t)
{
    ++g_hookCalls;
}

bool AnswerBusy()
{
    return g_busyAnswer.load();
}

TEST(StreamingStress, EverythingAtOnce)
{
    const char* text = getenv("TARVOLIN_STRESS_SECONDS");
    // Unset, zero, negative or non-numeric text falls back to 2, since atoi gives 0 for text
    // without a number.
    const int seconds = text != nullptr && atoi(text) > 0 ? atoi(text) : 2;
    Tarvolin::Test::TempFolder folder("tarvolin-stress-");
    Tarvolin::File::FileStackLayer* posix = PosixLayer();
    g_source = SourceBytes(kFileSize, 77);
    ASSERT_TRUE(StartStreamingStorage());
    SetStreamingRangeReader(StressRead);
    SetStreamingReadLimitMs(5000);
    SetStreamingBackgroundThrottle(40, 8);
    Manifests::ServerItem server;
    server.location = "http://stress.test/";
    AddManifestServer("stress", server);
    SetManifestParameter("bgpreloadsleep", "1");
    // Filled completely before the threads start and not changed until they have ended, so they
    // can share it without a lock.
    std::vector<FileHandle> handles;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = folder.Path("file" + std::to_string(i));
        Manifests::FileItem item;
        item.fileName = ("file" + std::to_string(i)).c_str();
        item.size = int64_t(kFileSize);
        // File 1 is sequential, file 2 is fetched from the start and the others have no flags. The
        // same value goes to the manifest and to the open call, so both agree about each file.
        item.flags = i == 1 ? kStreamedFileSequential : i == 2 ? kStreamedFileFromStart : 0;
        AddManifestFile(path.c_str(), item);
        FileHandle handle = OpenStreamedFile(posix, path, kFileSize, "s", uint32_t(item.flags));
        ASSERT_NE(handle, nullptr);
        handles.push_back(handle);
    }
    ASSERT_TRUE(CreateStreamingQueues());
    ASSERT_TRUE(StartBackgroundDownloadThreads());

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> goodReads{0};
    std::atomic<uint64_t> failedReads{0};
    std::atomic<uint64_t> wrongReads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 8; ++r) {
        threads.emplace_back([&, r] {
            // Each reader has its own generator and seed, so the readers ask for different ranges
            // and share no generator state. The interleaving still differs from run to run.
            std::mt19937_64 random(uint64_t(r) * 1000003u + 1);
            std::string buffer;
            while (!stop) {
                FileHandle handle = handles[random() % kFiles];
                StreamedFile* file = GetHandleStreamedFile(handle);
                const uint64_t offset = random() % kFileSize;
                // Up to six blocks from any offset. Near the end of the file the range can run
                // past it, so the planning gets such ranges too.
                const uint64_t count = 1 + random() % (6 * B);
                const BlockRequestList plan = PlanBlockRequests(file, offset, count, true);
                // A failed fetch is expected here, because StressRead fails on purpose and another
                // thread cancels requests. It is counted and the reader goes on.
                if (!FetchMissingBlocks(handle, plan.data(), plan.size())) {
                    ++failedReads;
                    continue;
                }
                bool ok = true;
                for (const BlockRequest& entry : plan) {
                    if (entry.kind == kRequestLeading)
                        continue;
                    buffer.resize(entry.length);
                    // A block can be marked missing by another thread between the fetch and this
                    // read. That makes the read a failed one, not a wrong one; only bytes that
                    // differ from the source count as wrong.
                    if (!ReadLocalBlock(posix, handle, file, buffer.data(), entry.offset, entry.length)) {
                        ok = false;
                        break;
                    }
                    if (buffer != g_source.substr(entry.offset, entry.length))
                        ++wrongReads;
                }
                ++(ok ? goodReads : failedReads);
            }
        });
    }
    // The answers of these calls are dropped. They run to meet the readers on the same files,
    // queues and manifest entries.
    threads.emplace_back([&] {
        std::mt19937_64 random(99);
        while (!stop) {
            const int i = int(random() % kFiles);
            const uint64_t offset = random() % kFileSize;
            const std::string name = "file" + std::to_string(i);
            QueueStreamingPrefetch(handles[i], offset, uint32_t(1 + random() % (8 * B)), int32_t(2 + random() % 4),
                                   name.c_str());
            GetStreamingFileState(nullptr, 0, 0, name.c_str());
            GetStreamingRequestCount(int32_t(random() % 6));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        std::mt19937_64 random(7);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EnableStreamingBackgroundDownload(random() % 2 == 0, random() % 2 == 0);
            if (random() % 4 == 0)
                ClearStreamingFileStates();
            if (random() % 3 == 0)
                CancelStreamingRequests(handles[random() % kFiles], false);
        }
        // Whatever the last random choice was, background download ends switched on.
        EnableStreamingBackgroundDownload(true, false);
    });
    // Blocks lost now and then, so that downloads go on and stored blocks
    // are written again in place.
    threads.emplace_back([&] {
        std::mt19937_64 random(5);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            StreamedFile* file = GetHandleStreamedFile(handles[random() % kFiles]);
            // Index times B is the offset of the block's first byte. One random block is hit each
            // round, roughly every millisecond, so there is something left to download for the
            // whole run.
            ForceBlockStates(file, (random() % file->blocks.size()) * B, 1, kBlockMissing);
        }
    });
    threads.emplace_back([&] {
        std::mt19937_64 random(3);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            g_busyAnswer = random() % 2 == 0;
            // Hooks are swapped while transfers are under way, and half the time two of them are
            // null, so calls are made both with and without a hook.
            if (random() % 2 == 0)
                SetStreamingTransportCallbacks(CountBlock, CountBlock, AnswerBusy);
            else
                SetStreamingTransportCallbacks(nullptr, CountBlock, nullptr);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The test's own threads are joined before the background threads stop, so none of them is
    // still queueing or waiting for work at that point. The queues are destroyed later still.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    StopBackgroundDownloadThreads();
    SetStreamingTransportCallbacks(nullptr, nullptr, nullptr);

    EXPECT_EQ(wrongReads.load(), 0u);
    // Without this, a run in which every read failed would pass, as it would have no wrong bytes
    // to show. Failures are only recorded.
    EXPECT_GT(goodReads.load(), 0u);
    RecordProperty("good_reads", int(goodReads.load()));
    RecordProperty("failed_reads", int(failedReads.load()));
    RecordProperty("transfers", int(g_calls.load()));

    // What is stored is the source.
    for (FileHandle handle : handles) {
        StreamedFile* file = GetHandleStreamedFile(handle);
        // Writes still pending are flushed first, so the comparison below reads blocks that have
        // reached the file.
        FlushPendingWrites(posix, handle);
        for (uint64_t index = 0; index < file->blocks.size(); ++index) {
            if (GetBlockState(file, index) != kBlockStored)
                continue;
            const uint64_t offset = index * B;
            // A full block except for the last one: index 48 starts at 48 x B and has only 4321
            // bytes.
            const uint32_t length = uint32_t(std::min<uint64_t>(B, kFileSize - offset));
            std::string bytes(length, '\0');
            ASSERT_TRUE(ReadLocalBlock(posix, handle, file, bytes.data(), offset, length));
            EXPECT_EQ(bytes, g_source.substr(offset, length)) << index;
        }
    }
    // Taken down in the reverse order of the setup: queues, then files, then storage.
    DestroyStreamingQueues();
    for (FileHandle handle : handles)
        EXPECT_TRUE(CloseStreamedFile(handle));
    StopStreamingStorage();
    // These settings outlive the test, so they are put back for the tests that follow in the same
    // process.
    SetStreamingRangeReader(nullptr);
    SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
    SetStreamingBackgroundThrottle(0, 0);
    EnableStreamingBackgroundDownload(true, true);
    Manifests::DeleteManifestSet();
}

} // namespace
