// A process storing blocks is killed with SIGKILL at random points, again
// and again on the same ".part": every reopen parses it or rebuilds it, and
// every block it reports Stored holds the source's bytes.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"

using namespace StorageTest;

namespace {

// Comes to 607442 bytes, or 38 blocks: 37 whole ones of 16384 bytes and a last one of 1234, so the
// short block takes part in the kills too.
constexpr uint64_t kKillFileSize = 37 * kStreamingBlockSize + 1234;
// Does two jobs: it carries the folder to the child, and its absence makes the child test skip
// itself in an ordinary run of the suite.
constexpr const char* kChildVariable = "TARVOLIN_PART_KILL_CHILD";

// The child: stores random blocks of the source into "data.bin" of the
// folder named by the variable until it is killed (or 20 s pass). Some
// stored blocks are forgotten in memory first, so that they are written
// again in place.
TEST(PartKillChild, StoresUntilKilled)
{
    const char* folder = getenv(kChildVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "run by PartKill.EveryReopenParsesOrRebuilds";
    // The kernel kills this process when its parent dies, so an aborted run leaves no writer
    // behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ASSERT_TRUE(StartStreamingStorage());
    const std::string path = std::string(folder) + "/data.bin";
    // Size and seed must equal those in the parent test, which compares the stored blocks with its
    // own copy of these bytes.
    const std::string source = SourceBytes(kKillFileSize, 5);
    Tarvolin::File::FileHandle handle = OpenStreamedFile(PosixLayer(), path, kKillFileSize, "kill", 0);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    // Written only once the file is open, so the parent's random delay starts when storing is
    // about to begin.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(std::string(folder) + "/started", "1"));
    std::mt19937_64 random(uint64_t(getpid()) * 7919u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        const uint64_t index = random() % file->blocks.size();
        // About one visit in three to a stored block forgets it; otherwise the queue would drop
        // the data of a block already there. The length of 1 byte is enough to name the block that
        // holds the offset.
        if (GetBlockState(file, index) == kBlockStored && random() % 3 == 0)
            ForceBlockStates(file, index * kStreamingBlockSize, 1, kBlockMissing);
        const uint64_t offset = index * kStreamingBlockSize;
        // For index 37 the offset is 606208, which leaves 1234 bytes; a short length is taken only
        // for the block that ends the file.
        const uint32_t length = uint32_t(std::min<uint64_t>(kStreamingBlockSize, kKillFileSize - offset));
        QueueBlockWrite(PosixLayer(), handle, file, const_cast<char*>(source.data() + offset), offset, length, false);
        // Flushing now and then lets the kill hit writes made by this thread as well as those of
        // the storage thread.
        if (random() % 5 == 0)
            FlushPendingWrites(PosixLayer(), handle);
    }
}

TEST(PartKill, EveryReopenParsesOrRebuilds)
{
    Tarvolin::Test::TempFolder folder("tarvolin-kill-");
    const std::string path = folder.Path("data.bin");
    const std::string source = SourceBytes(kKillFileSize, 5);
    const std::string sourcePath = folder.Path("source.bin");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(sourcePath, source));
    const std::string self = Tarvolin::Test::SelfExecutable();
    ASSERT_FALSE(self.empty());
    setenv(kChildVariable, folder.Folder().c_str(), 1);
    std::mt19937 random(12345);
    const uint64_t dataStart = PartDataStart(StreamingBlockCount(kKillFileSize));
    int rebuilt = 0;
    int cut = 0;
    int withBlocks = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // A marker left from the round before would end the wait below at once, and the kill could
        // come before the child has opened the file.
        std::filesystem::remove(folder.Path("started"));
        const pid_t child = Tarvolin::Test::StartProgram(
            {self, "--gtest_filter=PartKillChild.StoresUntilKilled", "--gtest_brief=1"});
        ASSERT_GT(child, 0);
        for (int i = 0; i < 30000 && !std::filesystem::exists(folder.Path("started")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is gone its write lock on the ".part" is gone too, so the open below is
        // not refused.
        Tarvolin::Test::WaitForExit(child, &status);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";

        // A new run over what the killed one left.
        const uint64_t before = std::filesystem::file_size(path + ".part");
        ASSERT_TRUE(StartStreamingStorage());
        Tarvolin::File::FileHandle handle = OpenStreamedFile(PosixLayer(), path, kKillFileSize, "kill", 0);
        ASSERT_NE(handle, nullptr);
        StreamedFile* file = GetHandleStreamedFile(handle);
        uint64_t stored = 0;
        for (uint64_t index = 0; index < file->blocks.size(); ++index) {
            if (GetBlockState(file, index) != kBlockStored)
                continue;
            ++stored;
            const uint64_t offset = index * kStreamingBlockSize;
            const uint32_t length = uint32_t(std::min<uint64_t>(kStreamingBlockSize, kKillFileSize - offset));
            std::string bytes(length, '\0');
            ASSERT_TRUE(ReadLocalBlock(PosixLayer(), handle, file, bytes.data(), offset, length));
            ASSERT_EQ(bytes, source.substr(offset, length)) << "block " << index;
        }
        const uint64_t after = std::filesystem::file_size(path + ".part");
        // Every stored block takes a full slot, the padded last one included: three stored blocks
        // make dataStart + 49152, whichever they are.
        EXPECT_EQ(after, dataStart + stored * kStreamingBlockSize);
        // Judged by sizes alone: data were there before the open and no block survived it.
        if (stored == 0 && before > dataStart)
            ++rebuilt;
        else if (after < before)
            ++cut;
        if (stored > 0)
            ++withBlocks;
        // Now and then the independent reader looks too.
        if (round % 10 == 9) {
            const PartReport report = ReadPart(path + ".part", sourcePath);
            EXPECT_TRUE(report.bad.empty()) << report.output;
            EXPECT_EQ(report.good.size(), stored) << report.output;
        }
        ASSERT_TRUE(CloseStreamedFile(handle));
        // A record is parsed once per run, so without this stop the next round would not parse the
        // ".part" again.
        StopStreamingStorage();
    }
    unsetenv(kChildVariable);
    // Had no round kept a block, the byte comparisons above would never have run. The other counts
    // hang on where the kills fall, so they are only recorded.
    EXPECT_GT(withBlocks, 0);
    RecordProperty("rounds_with_blocks", withBlocks);
    RecordProperty("rounds_rebuilt", rebuilt);
    RecordProperty("rounds_cut", cut);
}

} // namespace
