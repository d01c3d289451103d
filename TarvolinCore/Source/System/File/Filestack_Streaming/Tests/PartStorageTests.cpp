// ".part" storage: files written by an independent writer (PartFiles.py,
// from the format table) parse with their states or are rebuilt or cut as
// they must be; our own files read back right in that reader; block and
// entry writes that fail; the data synced before the entries that name it,
// and a failed sync; the write queue's bound; the last close; handle
// references.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"
#include "System/Thread.h"
#include "TestSupport/FaultShim.h"

using namespace StorageTest;
using Tarvolin::File::FileHandle;

namespace {

constexpr uint64_t kSize = 50000;  // four blocks, the last of 848 bytes
constexpr uint64_t kDataStart = kPartHeaderSize + 4 * kPartEntrySize;

std::string SizeOnDisk(const std::string& path)
{
    return std::to_string(std::filesystem::file_size(path));
}

class PartStorage : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        m_source = SourceBytes(kSize);
        m_sourcePath = Path("source.bin");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_sourcePath, m_source));
    }

    std::string Entry(const std::string& fields) const
    {
        return "{\"source\": \"" + m_sourcePath + "\", \"fileversion\": \"v1\"" +
               (fields.empty() ? "" : ", " + fields) + "}";
    }

    std::string m_source;
    std::string m_sourcePath;
    ProfilingLog m_log;
};

// Crafted files: what parses keeps its stored blocks, what does not (any
// header field that differs from the manifest's, a table that does not
// hold) is rebuilt empty, bytes the table does not count are cut off.
TEST_F(PartStorage, CraftedFilesParseRebuildOrTruncate)
{
    const std::string slot0 = std::to_string(kDataStart);
    const std::string slot1 = std::to_string(kDataStart + kStreamingBlockSize);
    const std::string slot2 = std::to_string(kDataStart + 2 * kStreamingBlockSize);
    struct Case {
        const char* what;
        std::string fields;
        std::string manifestVersion;
        bool rebuilt;
        std::vector<uint64_t> stored;  // when not rebuilt
        uint64_t length;               // of the ".part" after the open
    } cases[] = {
        {"two blocks out of order", "\"stored\": [2, 0]", "v1", false, {0, 2}, kDataStart + 2 * kStreamingBlockSize},
        {"the short last block", "\"stored\": [3]", "v1", false, {3}, kDataStart + kStreamingBlockSize},
        {"no block yet", "\"stored\": []", "v1", false, {}, kDataStart},
        {"trailing bytes", "\"stored\": [1], \"trailing\": 100", "v1", false, {1}, kDataStart + kStreamingBlockSize},
        {"a block whose entry was never written", "\"stored\": [0], \"trailing\": 16384", "v1", false, {0},
         kDataStart + kStreamingBlockSize},
        {"a stale position in an entry not stored", "\"stored\": [0], \"entries\": {\"2\": [0, " + slot0 + ", 9]}",
         "v1", false, {0}, kDataStart + kStreamingBlockSize},
        {"two entries at one position", "\"stored\": [0, 1], \"positions\": {\"1\": " + slot0 + "}", "v1", true, {},
         kDataStart},
        {"a position inside another block", "\"stored\": [0, 1], \"positions\": {\"1\": " +
                                                std::to_string(kDataStart + 100) + "}",
         "v1", true, {}, kDataStart},
        {"a position inside the table", "\"stored\": [0], \"positions\": {\"0\": 52}", "v1", true, {}, kDataStart},
        {"a position at the header", "\"stored\": [0], \"positions\": {\"0\": 0}", "v1", true, {}, kDataStart},
        {"a position past the end", "\"stored\": [0], \"positions\": {\"0\": " + slot2 + "}", "v1", true, {},
         kDataStart},
        {"a gap before a block", "\"stored\": [0, 1], \"positions\": {\"1\": " + slot2 + "}, \"trailing\": 16384",
         "v1", true, {}, kDataStart},
        {"a block cut short", "\"stored\": [0, 1], \"cut\": 1", "v1", true, {}, kDataStart},
        {"a table past the end", "\"stored\": [], \"cut\": 30", "v1", true, {}, kDataStart},
        {"a header cut short", "\"stored\": [], \"cut\": 90", "v1", true, {}, kDataStart},
        {"another version", "\"stored\": [0], \"version\": 3", "v1", true, {}, kDataStart},
        {"another fileversion", "\"stored\": [0]", "v2", true, {}, kDataStart},
        {"another file size", "\"stored\": [0], \"size\": 49999", "v1", true, {}, kDataStart},
        {"other flags", "\"stored\": [0], \"flags\": 2", "v1", true, {}, kDataStart},
        {"the flag that stores nothing", "\"stored\": [0, 1], \"flags\": 4", "v1", true, {}, kDataStart},
        {"another block size", "\"stored\": [0], \"blocksize\": 8192", "v1", true, {}, kDataStart},
        {"a fileversion without NUL", "\"stored\": [0], \"fileversion\": \"abcdefghijklmnopqrstuvwxyz012345\", "
                                      "\"nul\": false",
         "abcdefghijklmnopqrstuvwxyz012345", true, {}, kDataStart},
    };
    auto name = [](size_t number) { return "case" + std::to_string(number) + ".bin"; };
    const size_t count = sizeof cases / sizeof cases[0];
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
        std::string entry = Entry(cases[i].fields);
        entry.insert(1, "\"out\": \"" + PartPath(name(i)) + "\", ");
        list += (i > 0 ? ", " : "") + entry;
    }
    list += "]";
    std::string output;
    ASSERT_TRUE(WriteParts(list, &output)) << output;
    std::vector<std::string> parts;
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        FileHandle handle = Open(name(i), kSize, c.manifestVersion);
        ASSERT_NE(handle, nullptr);
        StreamedFile* file = GetHandleStreamedFile(handle);
        const std::string started = "Reinitialized Part file '" + Path(name(i)) + "' started.\n";
        const std::string log = m_log.Read("Logs/Profiling_Storage_Initialization.log");
        EXPECT_EQ(log.find(started) != std::string::npos, c.rebuilt) << log;
        if (c.rebuilt) {
            EXPECT_NE(log.find("Reinitialized Part file '" + Path(name(i)) + "' succeeded.\n"), std::string::npos);
        }
        EXPECT_EQ(BlocksIn(file, kBlockStored), c.stored);
        EXPECT_EQ(SizeOnDisk(PartPath(name(i))), std::to_string(c.length));
        EXPECT_EQ(file->storageEnd, c.length);
        // The stored blocks read back as the source; the others are not there.
        const std::string back = ReadBack(handle);
        for (uint64_t index = 0; index < 4; ++index) {
            const bool stored = std::find(c.stored.begin(), c.stored.end(), index) != c.stored.end();
            const std::string block = Block(m_source, index);
            EXPECT_EQ(back.substr(index * kStreamingBlockSize, kStreamingBlockSize),
                      stored ? block : std::string(block.size(), '?'))
                << index;
        }
        ASSERT_TRUE(Close(handle));
        parts.push_back(PartPath(name(i)));
    }
    // What is on disk afterwards, as the independent reader sees it.
    const std::vector<PartReport> reports = ReadParts(parts, m_sourcePath);
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        const PartReport& report = reports[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(report.ran) << report.output;
        EXPECT_TRUE(report.bad.empty()) << report.output;
        EXPECT_EQ(report.good, c.stored) << report.output;
        EXPECT_EQ(report.length, c.length);
        EXPECT_EQ(report.version, 2u);
        EXPECT_EQ(report.size, kSize);
        EXPECT_EQ(report.blockSize, kStreamingBlockSize);
        EXPECT_TRUE(report.nul);
        if (c.rebuilt) {
            EXPECT_EQ(report.fileversion, std::string(c.manifestVersion).substr(0, 31));
            for (const auto& [index, entry] : report.entries)
                EXPECT_EQ(entry, (std::vector<uint64_t>{0, 0, 0})) << index;
        }
    }
}

// A stale position in an entry that is not stored is never written over
// another block.
TEST_F(PartStorage, StalePositionsAreDropped)
{
    ASSERT_TRUE(WritePart(PartPath("f.bin"), Entry("\"stored\": [0], \"flags\": 2, \"entries\": {\"2\": [0, " +
                                                   std::to_string(kDataStart) + ", 0]}")));
    FileHandle handle = Open("f.bin", kSize, "v1", 2);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    EXPECT_EQ(file->flags, 2u);
    EXPECT_EQ(BlocksIn(file, kBlockStored), (std::vector<uint64_t>{0}));
    ASSERT_TRUE(StoreBlock(handle, m_source, 2));
    const PartReport report = ReadPart(PartPath("f.bin"), m_sourcePath);
    EXPECT_EQ(report.good, (std::vector<uint64_t>{0, 2})) << report.output;
    EXPECT_EQ(report.entries.at(2)[1], kDataStart + kStreamingBlockSize);
    EXPECT_EQ(ReadBack(handle).substr(0, kStreamingBlockSize), Block(m_source, 0));
}

// Blocks we store are read right by the independent reader: appended in
// arrival order, the 20000-byte file's second block padded to 16384 bytes
// with zeros, a block stored again rewritten in place.
TEST_F(PartStorage, OurFilesReadBackInThePythonReader)
{
    const std::string source = SourceBytes(20000, 11);
    const std::string sourcePath = Path("small.src");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(sourcePath, source));
    FileHandle handle = Open("small.bin", 20000, "release-7", 1);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    const uint64_t dataStart = kPartHeaderSize + 2 * kPartEntrySize;
    EXPECT_EQ(SizeOnDisk(PartPath("small.bin")), std::to_string(dataStart));
    ASSERT_TRUE(StoreBlock(handle, source, 1));
    ASSERT_TRUE(StoreBlock(handle, source, 0));
    EXPECT_EQ(file->blocks[1].storagePosition, dataStart);
    EXPECT_EQ(file->blocks[0].storagePosition, dataStart + kStreamingBlockSize);
    // Stored again after it was lost in memory: the same place.
    ForceBlockStates(file, 0, 1, kBlockMissing);
    ASSERT_TRUE(StoreBlock(handle, source, 0));
    EXPECT_EQ(file->blocks[0].storagePosition, dataStart + kStreamingBlockSize);
    ASSERT_TRUE(Close(handle));

    const PartReport report = ReadPart(PartPath("small.bin"), sourcePath);
    ASSERT_TRUE(report.ran) << report.output;
    EXPECT_EQ(report.length, dataStart + 2 * kStreamingBlockSize);
    EXPECT_EQ(report.version, 2u);
    EXPECT_EQ(report.fileversion, "release-7");
    EXPECT_EQ(report.flags, 1u);
    EXPECT_EQ(report.size, 20000u);
    EXPECT_EQ(report.blockSize, kStreamingBlockSize);
    EXPECT_EQ(report.entries.at(0), (std::vector<uint64_t>{3, dataStart + kStreamingBlockSize, 0}));
    EXPECT_EQ(report.entries.at(1), (std::vector<uint64_t>{3, dataStart, 0}));
    EXPECT_EQ(report.good, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(report.bad.empty());
    const std::string image = Tarvolin::Test::ReadFile(PartPath("small.bin"));
    EXPECT_EQ(image.substr(dataStart + 20000 - kStreamingBlockSize, 12768), std::string(12768, '\0'));
}

// A record is parsed once per run; the next run parses its ".part" again.
// A fileversion longer than 31 characters never matches its cut copy, so
// its file is rebuilt at every first open of a run.
TEST_F(PartStorage, ParsedOncePerRunAndLongVersionsRebuildEachRun)
{
    const std::string longVersion(40, 'q');
    for (const std::string& version : {std::string("v1"), longVersion}) {
        SCOPED_TRACE(version);
        const std::string name = "run" + std::to_string(version.size()) + ".bin";
        FileHandle handle = Open(name, kSize, version);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(StoreBlock(handle, m_source, 1));
        ASSERT_TRUE(Close(handle));
        // Damaged on disk meanwhile: this run does not look again.
        ASSERT_TRUE(Tarvolin::Test::WriteFile(PartPath(name) + ".keep", Tarvolin::Test::ReadFile(PartPath(name))));
        {
            std::string image = Tarvolin::Test::ReadFile(PartPath(name));
            image[0] = 9;
            ASSERT_TRUE(Tarvolin::Test::WriteFile(PartPath(name), image));
        }
        handle = Open(name, kSize, version);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(BlocksIn(GetHandleStreamedFile(handle), kBlockStored), std::vector<uint64_t>{1});
        ASSERT_TRUE(Close(handle));
        std::filesystem::rename(PartPath(name) + ".keep", PartPath(name));

        // A new run.
        StopStreamingStorage();
        ASSERT_TRUE(StartStreamingStorage());
        handle = Open(name, kSize, version);
        ASSERT_NE(handle, nullptr);
        const bool rebuilt = version.size() > 31;
        EXPECT_EQ(BlocksIn(GetHandleStreamedFile(handle), kBlockStored),
                  rebuilt ? std::vector<uint64_t>{} : std::vector<uint64_t>{1});
        ASSERT_TRUE(Close(handle));
        EXPECT_EQ(ReadPart(PartPath(name), m_sourcePath).fileversion, version.substr(0, 31));
    }
}

// A layer below whose writes can be made to fail or to wait.
struct TroubleLayer {
    static Tarvolin::File::FileStackLayer table;
    static std::atomic<int> failData;     // data-area writes fail
    static std::atomic<int> failTable;    // writes at 52 and after, before the data area, fail
    static std::atomic<int> failHeader;   // writes at 0 fail
    static std::atomic<uint64_t> dataStart;
    // Every write that reached the layer: {offset, count}.
    static std::mutex writesLock;
    static std::vector<std::pair<uint64_t, uint32_t>> writes;

    static bool PassOn(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        return Tarvolin::File::PassToNextLayer(layer, request);
    }
    static bool WriteAt(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
    {
        const uint64_t at = request->offset;
        {
            std::lock_guard<std::mutex> lock(writesLock);
            writes.emplace_back(at, request->count);
        }
        if ((at == 0 && failHeader) || (at >= kPartHeaderSize && at < dataStart && failTable) ||
            (at >= dataStart && failData)) {
            request->count = 0;
            return false;
        }
        return Tarvolin::File::PassToNextLayer(layer, request);
    }
    static Tarvolin::File::FileStackLayer* Make()
    {
        table.identity = &table;
        table.next = PosixLayer();
        for (auto& slot : table.slots)
            slot = PassOn;
        table.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::WriteAt)] = WriteAt;
        failData = failTable = failHeader = 0;
        std::lock_guard<std::mutex> lock(writesLock);
        writes.clear();
        return &table;
    }
};
Tarvolin::File::FileStackLayer TroubleLayer::table{};
std::atomic<int> TroubleLayer::failData{0};
std::atomic<int> TroubleLayer::failTable{0};
std::atomic<int> TroubleLayer::failHeader{0};
std::atomic<uint64_t> TroubleLayer::dataStart{kDataStart};
std::mutex TroubleLayer::writesLock;
std::vector<std::pair<uint64_t, uint32_t>> TroubleLayer::writes;

// Blocks waiting in the queue are written together: the new ones in the
// order of their numbers, whatever order they came in, into the next slots
// with one data write (the file's short last block zero-padded in it), and
// their entries after it with one write for the run; every byte is where
// the independent reader looks for it.
TEST_F(PartStorage, WaitingBlocksAreWrittenTogetherDataFirst)
{
    Tarvolin::File::FileStackLayer* trouble = TroubleLayer::Make();
    FileHandle handle = Open("t.bin", kSize, "v1", 0, nullptr, trouble);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    HoldStreamingStorageWrites(true);
    {
        std::lock_guard<std::mutex> lock(TroubleLayer::writesLock);
        TroubleLayer::writes.clear();
    }
    for (uint64_t index : {3, 1, 0, 2}) {
        const std::string block = Block(m_source, index);
        ASSERT_TRUE(QueueBlockWrite(trouble, handle, file, const_cast<char*>(block.data()),
                                    index * kStreamingBlockSize, uint32_t(block.size()), false));
    }
    FlushPendingWrites(trouble, handle);
    HoldStreamingStorageWrites(false);
    EXPECT_EQ(BlocksIn(file, kBlockStored), (std::vector<uint64_t>{0, 1, 2, 3}));
    for (uint64_t index = 0; index < 4; ++index)
        EXPECT_EQ(file->blocks[index].storagePosition, kDataStart + index * kStreamingBlockSize) << index;
    {
        std::lock_guard<std::mutex> lock(TroubleLayer::writesLock);
        const std::vector<std::pair<uint64_t, uint32_t>> expected = {
            {kDataStart, uint32_t(4 * kStreamingBlockSize)},
            {kPartHeaderSize, uint32_t(4 * kPartEntrySize)},
        };
        EXPECT_EQ(TroubleLayer::writes, expected);
    }
    EXPECT_EQ(ReadBack(handle), m_source);
    ASSERT_TRUE(Close(handle));
    const PartReport report = ReadPart(PartPath("t.bin"), m_sourcePath);
    EXPECT_EQ(report.good, (std::vector<uint64_t>{0, 1, 2, 3})) << report.output;
    EXPECT_TRUE(report.bad.empty()) << report.output;
    EXPECT_EQ(report.length, kDataStart + 4 * kStreamingBlockSize);
}

// A failed block write leaves the block Missing; a failed entry write gives
// a new position back, so the next block goes to the same place; failed
// header and table writes fail the rebuild with their texts.
TEST_F(PartStorage, FailedWritesLeaveBlocksMissing)
{
    Tarvolin::File::FileStackLayer* trouble = TroubleLayer::Make();
    FileHandle handle = Open("w.bin", kSize, "v1", 0, nullptr, trouble);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    // The writes happen in the flush on this thread, so their texts land in
    // this thread's error state: the storage thread takes nothing meanwhile.
    HoldStreamingStorageWrites(true);
    auto store = [&](uint64_t index) {
        const std::string block = Block(m_source, index);
        EXPECT_TRUE(QueueBlockWrite(trouble, handle, file, const_cast<char*>(block.data()),
                                    index * kStreamingBlockSize, uint32_t(block.size()), false));
        FlushPendingWrites(trouble, handle);
        return GetBlockState(file, index);
    };
    TroubleLayer::failData = 1;
    EXPECT_EQ(store(0), kBlockMissing);
    EXPECT_EQ(file->storageEnd, kDataStart);
    TroubleLayer::failData = 0;
    TroubleLayer::failTable = 1;
    EXPECT_EQ(store(1), kBlockMissing);
    EXPECT_EQ(file->blocks[1].storagePosition, 0u);
    EXPECT_EQ(file->storageEnd, kDataStart);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Failed to write storage information chunk"});
    TroubleLayer::failTable = 0;
    EXPECT_EQ(store(2), kBlockStored);
    EXPECT_EQ(file->blocks[2].storagePosition, kDataStart);
    HoldStreamingStorageWrites(false);
    ASSERT_TRUE(Close(handle));
    const PartReport report = ReadPart(PartPath("w.bin"), m_sourcePath);
    EXPECT_EQ(report.good, std::vector<uint64_t>{2}) << report.output;

    // Rebuilding a damaged file: the header's write fails, then the table's.
    Tarvolin::ErrorState::SetTexts(nullptr);
    for (int round = 0; round < 2; ++round) {
        const std::string name = "r" + std::to_string(round) + ".bin";
        ASSERT_TRUE(WritePart(PartPath(name), Entry("\"stored\": [0], \"version\": 1")));
        (round == 0 ? TroubleLayer::failHeader : TroubleLayer::failTable) = 1;
        bool parsed = true;
        EXPECT_EQ(Open(name, kSize, "v1", 0, &parsed, trouble), nullptr);
        EXPECT_FALSE(parsed);
        TroubleLayer::failHeader = TroubleLayer::failTable = 0;
    }
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "FileStack_Streaming::StreamingOpen - Failed to write .part header section",
                           "FileStack_Streaming::StreamingOpen - Failed to write .part storage section"}));
}

// Only whole blocks are taken; a block already there drops the new data.
TEST_F(PartStorage, QueueTakesWholeBlocksOnly)
{
    FileHandle handle = Open("q.bin", kSize);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    std::string block = Block(m_source, 0);
    char* data = block.data();
    EXPECT_FALSE(QueueBlockWrite(m_posix, handle, file, data, 100, kStreamingBlockSize, false));
    EXPECT_FALSE(QueueBlockWrite(m_posix, handle, file, data, 0, 1000, false));
    EXPECT_FALSE(QueueBlockWrite(m_posix, handle, file, data, 3 * kStreamingBlockSize, kStreamingBlockSize, false));
    EXPECT_FALSE(QueueBlockWrite(m_posix, handle, file, data, 4 * kStreamingBlockSize, 848, false));
    EXPECT_EQ(BlocksIn(file, kBlockMissing).size(), 4u);
    ASSERT_TRUE(StoreBlock(handle, m_source, 0));
    block.assign(kStreamingBlockSize, 'x');
    EXPECT_TRUE(QueueBlockWrite(m_posix, handle, file, block.data(), 0, kStreamingBlockSize, false));
    FlushPendingWrites(m_posix, handle);
    EXPECT_EQ(ReadBack(handle).substr(0, kStreamingBlockSize), Block(m_source, 0));
    EXPECT_EQ(GetStreamingPendingWriteBytes(), 0u);
}

// A block claimed by a new download while its earlier data wait in the

// A run of blocks goes to the queue in one piece, under the same rules:
// whole blocks from a block boundary, the last one may end the file; a
// block already there keeps its bytes and the rest of the run is stored.
TEST_F(PartStorage, RunsOfBlocksAreQueuedWhole)
{
    FileHandle handle = Open("r.bin", kSize);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    const uint64_t B = kStreamingBlockSize;
    const struct {
        uint64_t offset;
        uint32_t length;
    } refused[] = {
        {100, uint32_t(2 * B)}, {0, uint32_t(B + 1)}, {0, uint32_t(2 * B - 1)}, {B, uint32_t(3 * B)},
        {3 * B, uint32_t(B)},   {4 * B, 848},          {0, 0},
    };
    const std::string any(4 * B, 'r');
    for (const auto& c : refused)
        EXPECT_FALSE(QueueBlockWrites(m_posix, handle, file, any.data(), c.offset, c.length))
            << c.offset << "+" << c.length;
    EXPECT_EQ(BlocksIn(file, kBlockMissing).size(), 4u);
    EXPECT_EQ(GetStreamingPendingWriteBytes(), 0u);

    ASSERT_TRUE(StoreBlock(handle, m_source, 2));
    std::string run = m_source;
    std::fill(run.begin() + 2 * B, run.begin() + 3 * B, 'x');
    EXPECT_TRUE(QueueBlockWrites(m_posix, handle, file, run.data() + B, B, uint32_t(kSize - B)));
    EXPECT_TRUE(QueueBlockWrites(m_posix, handle, file, m_source.data(), 0, uint32_t(B)));
    FlushPendingWrites(m_posix, handle);
    WaitForWriteQueue();
    EXPECT_EQ(BlocksIn(file, kBlockStored).size(), 4u);
    EXPECT_TRUE(ReadBack(handle) == m_source);
    EXPECT_EQ(GetStreamingPendingWriteBytes(), 0u);
}
// queue is not written by that element.
TEST_F(PartStorage, ABlockDownloadingAgainIsNotWrittenFromTheQueue)
{
    FileHandle handle = Open("d.bin", kSize);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    const std::string block = Block(m_source, 1);
    {
        Tarvolin::Mutex::ScopedLock lock(GetStreamingStorageLock());
        ASSERT_TRUE(QueueBlockWrite(m_posix, handle, file, const_cast<char*>(block.data()), kStreamingBlockSize,
                                    kStreamingBlockSize, false));
        EXPECT_EQ(GetBlockState(file, 1), kBlockDownloaded);
        // Readable from memory while it waits.
        char copy[100];
        EXPECT_TRUE(ReadLocalBlock(m_posix, handle, file, copy, kStreamingBlockSize + 50, sizeof copy));
        EXPECT_EQ(std::string(copy, sizeof copy), block.substr(50, 100));
        ForceBlockStates(file, kStreamingBlockSize, 1, kBlockDownloading);
    }
    for (int i = 0; i < 5000 && GetStreamingPendingWriteBytes() != 0; ++i)
        Tarvolin::Thread::Sleep(2);
    EXPECT_EQ(GetStreamingPendingWriteBytes(), 0u);
    EXPECT_EQ(GetBlockState(file, 1), kBlockDownloading);
    EXPECT_EQ(SizeOnDisk(PartPath("d.bin")), std::to_string(kDataStart));
}

// Producers wait while the queue holds its limit: a disk that does not
// keep up cannot grow memory without bound.
TEST_F(PartStorage, TheWriteQueueIsBounded)
{
    const uint64_t blocks = 40;
    const uint64_t size = blocks * kStreamingBlockSize;
    const std::string source = SourceBytes(size, 3);
    FileHandle handle = Open("b.bin", size);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    SetStreamingWriteQueueLimit(4 * kStreamingBlockSize);
    HoldStreamingStorageWrites(true);
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> most{0};
    std::thread producer([&] {
        for (uint64_t index = 0; index < blocks; ++index) {
            QueueBlockWrite(m_posix, handle, file, const_cast<char*>(source.data() + index * kStreamingBlockSize),
                            index * kStreamingBlockSize, kStreamingBlockSize, false);
            queued = index + 1;
            most = std::max<uint64_t>(most, GetStreamingPendingWriteBytes());
        }
    });
    for (int i = 0; i < 5000 && queued < 4; ++i)
        Tarvolin::Thread::Sleep(2);
    Tarvolin::Thread::Sleep(100);
    EXPECT_EQ(queued.load(), 4u);
    EXPECT_EQ(GetStreamingPendingWriteBytes(), 4 * kStreamingBlockSize);
    HoldStreamingStorageWrites(false);
    producer.join();
    EXPECT_LE(most.load(), 4 * kStreamingBlockSize);
    ASSERT_TRUE(Close(handle));
    WaitForWriteQueue();
    const std::string sourcePath = Path("b.src");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(sourcePath, source));
    EXPECT_EQ(ReadPart(PartPath("b.bin"), sourcePath).good.size(), blocks);
}

// The last close: a sequential file found complete is marked so (its
// states no longer change); otherwise what is queued or in flight is
// forgotten, and blocks that arrived are written after the close (which
// does not wait for them), from their element, which keeps the handle.
TEST_F(PartStorage, LastCloseFinishesTheFile)
{
    FileHandle handle = Open("c.bin", kSize);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    ASSERT_TRUE(StoreBlock(handle, m_source, 0));
    {
        Tarvolin::Mutex::ScopedLock lock(GetStreamingStorageLock());
        const std::string block = Block(m_source, 1);
        QueueBlockWrite(m_posix, handle, file, const_cast<char*>(block.data()), kStreamingBlockSize,
                        kStreamingBlockSize, false);
        SetBlockStates(file, 2 * kStreamingBlockSize, 1, kBlockQueued, true);
        SetBlockStates(file, 3 * kStreamingBlockSize, 1, kBlockDownloading, true);
        EXPECT_TRUE(FinishStreamedFileOnClose(m_posix, handle, file));
        EXPECT_EQ(BlocksIn(file, kBlockDownloaded), (std::vector<uint64_t>{1}));
    }
    EXPECT_EQ(BlocksIn(file, kBlockMissing), (std::vector<uint64_t>{2, 3}));
    WaitForWriteQueue();
    EXPECT_EQ(BlocksIn(file, kBlockStored), (std::vector<uint64_t>{0, 1}));

    FileHandle sequential = Open("s.bin", kSize, "v1", kStreamedFileSequential);
    ASSERT_NE(sequential, nullptr);
    StreamedFile* whole = GetHandleStreamedFile(sequential);
    for (uint64_t index = 0; index < 4; ++index)
        ASSERT_TRUE(StoreBlock(sequential, m_source, index));
    ASSERT_TRUE(Close(sequential));
    EXPECT_TRUE(whole->complete);
    EXPECT_FALSE(SetBlockStates(whole, 0, kStreamingBlockSize, kBlockMissing, false));
    EXPECT_EQ(GetBlockState(whole, 0), kBlockStored);
}

TEST_F(PartStorage, PartNamesCarryTheInstanceNumber)
{
    const struct {
        int32_t raises;
        const char* path;
        const char* extension;
        const char* expected;
    } cases[] = {
        {0, "/d/a.kvr", "part", "/d/a.kvr.part"},
        {0, "/d/a.kvr", "", "/d/a.kvr"},
        {1, "/d/a.kvr", "part", "/d/a.kvr.1.part"},
        {2, "/d/a", "part", "/d/a.3.part"},
        {0, "/d/b", nullptr, "/d/b.3"},
    };
    for (const auto& c : cases) {
        for (int32_t i = 0; i < c.raises; ++i)
            RaisePartFileInstance();
        char out[1024];
        MakePartFileName(out, sizeof out, c.path, c.extension);
        EXPECT_STREQ(out, c.expected);
    }
    char small[8];
    MakePartFileName(small, sizeof small, "/folder/file", "part");
    EXPECT_STREQ(small, "/folder");
    EXPECT_EQ(GetPartFileInstance(), 3);
}

// A request's reference keeps the ".part" open after its openers closed;
// another open meanwhile shares that handle instead of opening a second
// descriptor (which the first one's write lock would refuse).
TEST_F(PartStorage, ReferencesKeepTheHandleUntilTheLast)
{
    FileHandle handle = Open("h.bin", kSize);
    ASSERT_NE(handle, nullptr);
    StreamedFile* file = GetHandleStreamedFile(handle);
    RetainStreamedHandle(handle);
    ASSERT_TRUE(Close(handle));
    ASSERT_EQ(GetStreamingHandleData(handle)->references.load(), 1);
    // Still usable by what holds it.
    ASSERT_TRUE(StoreBlock(handle, m_source, 2));
    FileHandle again = Open("h.bin", kSize);
    EXPECT_EQ(again, handle);
    ASSERT_TRUE(Close(again));
    EXPECT_EQ(AcquireLingeringStreamedHandle(file), handle);
    ReleaseStreamedHandle(handle);
    EXPECT_TRUE(ReleaseStreamedHandle(handle));
    EXPECT_EQ(file->handle.load(), nullptr);
    EXPECT_EQ(AcquireLingeringStreamedHandle(file), nullptr);
    EXPECT_EQ(ReadPart(PartPath("h.bin"), m_sourcePath).good, std::vector<uint64_t>{2});
}

TEST_F(PartStorage, RecordsAreMadeOncePerKey)
{
    StreamedFile* a = GetStreamedFile(m_posix, "/k/a", "/K/A", kSize, "v", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetStreamedFile(m_posix, "/k/a", "/k/a", 1, "w", 0), a);
    EXPECT_EQ(GetStreamedFile(m_posix, "/k/a", nullptr, 0, nullptr, 0), a);
    EXPECT_EQ(GetStreamedFile(m_posix, "/k/b", nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(a->name, "/K/A");
    EXPECT_EQ(a->blocks.size(), 4u);
    EXPECT_EQ(a->blocks[3].offset, 3 * kStreamingBlockSize);
    EXPECT_EQ(a->blocks[3].length, 848u);
    // A size no manifest should ask for is not kept.
    EXPECT_EQ(GetStreamedFile(m_posix, "/k/huge", "/k/huge", uint64_t(1) << 62, "v", 0), nullptr);
    StopStreamingStorage();
    EXPECT_EQ(GetStreamedFile(m_posix, "/k/a", "/k/a", kSize, "v", 1), nullptr);
    ASSERT_TRUE(StartStreamingStorage());
}


// ---- durability: the blocks' bytes reach the disk before the entries that name them ----

// What the fault shim saw of one ".part": its positional writes (offset,
// count) and its syncs, in order; and whether its data syncs fail.
struct PartWatch {
    struct Event {
        char kind;  // 'W' a write, 'S' a sync that succeeded, 'F' one that failed
        uint64_t offset;
        size_t count;
    };
    static std::mutex lock;
    static std::string name;  // the ".part"'s file name
    static std::vector<Event> events;
    static std::atomic<int> failSyncs;

    static bool Watched(const char* path)
    {
        const std::string text = path;
        return text.size() > name.size() && text.compare(text.size() - name.size(), name.size(), name) == 0 &&
               text[text.size() - name.size() - 1] == '/';
    }
    static int OnWrite(const char* path, long long offset, size_t count)
    {
        if (Watched(path)) {
            std::lock_guard<std::mutex> hold(lock);
            events.push_back({'W', uint64_t(offset), count});
        }
        return 0;
    }
    static int OnSync(FaultShim::Sync call, const char* path)
    {
        if (!Watched(path) || call == FaultShim::Sync::SyncFileRange)
            return 0;
        const bool fail = failSyncs.load() != 0;
        std::lock_guard<std::mutex> hold(lock);
        events.push_back({fail ? 'F' : 'S', 0, 0});
        return fail ? EIO : 0;
    }
    static void Start(const std::string& partName)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            name = partName;
            events.clear();
        }
        failSyncs = 0;
        FaultShim::SetPositionalWriteHook(OnWrite);
        FaultShim::SetSyncHook(OnSync);
    }
    static void Stop()
    {
        FaultShim::SetPositionalWriteHook(nullptr);
        FaultShim::SetSyncHook(nullptr);
    }
    static std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
};
std::mutex PartWatch::lock;
std::string PartWatch::name;
std::vector<PartWatch::Event> PartWatch::events;
std::atomic<int> PartWatch::failSyncs{0};

class PartDurability : public PartStorage {
protected:
    void TearDown() override
    {
        PartWatch::Stop();
        PartStorage::TearDown();
    }
    // Every entry write of the table comes after a successful sync that
    // followed the last write of the data of each block it names (where
    // the block's data lie by the end); the number of entry writes.
    static size_t CheckOrder(const std::vector<PartWatch::Event>& events, uint64_t dataStart, StreamedFile* file)
    {
        size_t entries = 0;
        for (size_t e = 0; e < events.size(); ++e) {
            const PartWatch::Event& entry = events[e];
            if (entry.kind != 'W' || entry.offset < kPartHeaderSize || entry.offset >= dataStart)
                continue;
            ++entries;
            const uint64_t first = (entry.offset - kPartHeaderSize) / kPartEntrySize;
            const uint64_t last = (entry.offset + entry.count - 1 - kPartHeaderSize) / kPartEntrySize;
            for (uint64_t index = first; index <= last; ++index) {
                const uint64_t position = file->blocks[index].storagePosition;
                bool synced = false;  // a good sync since the last write of the block's data
                bool written = false;
                for (size_t w = e; w-- > 0 && !written;) {
                    const PartWatch::Event& event = events[w];
                    if (event.kind == 'S')
                        synced = true;
                    written = event.kind == 'W' && event.offset >= dataStart && event.offset <= position &&
                              position < event.offset + event.count;
                }
                EXPECT_TRUE(written) << "the entry of block " << index << " names bytes never written";
                EXPECT_TRUE(synced) << "the entry of block " << index << " written before its data sync";
            }
        }
        return entries;
    }
};

// Whoever writes the blocks, the storage thread or a flush of the handle,
// and whether they are new or written again in their places: their bytes
// are synced before any entry names them, and every entry is written.
TEST_F(PartDurability, EntriesFollowASuccessfulDataSync)
{
    struct Case {
        const char* what;
        bool byFlush;
        bool again;
    } cases[] = {
        {"the storage thread, new blocks", false, false},
        {"a flush, new blocks", true, false},
        {"the storage thread, blocks written again in place", false, true},
        {"a flush, blocks written again in place", true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "o" + std::to_string(round++) + ".bin";
        FileHandle handle = Open(name, kSize);
        ASSERT_NE(handle, nullptr);
        StreamedFile* file = GetHandleStreamedFile(handle);
        if (c.again) {
            for (uint64_t index = 0; index < 4; ++index)
                ASSERT_TRUE(StoreBlock(handle, m_source, index));
            ForceBlockStates(file, 0, uint32_t(kSize), kBlockMissing);
        }
        PartWatch::Start(name + ".part");
        if (c.byFlush)
            HoldStreamingStorageWrites(true);
        for (uint64_t index : {2, 0, 3, 1}) {
            const std::string block = Block(m_source, index);
            ASSERT_TRUE(QueueBlockWrite(m_posix, handle, file, const_cast<char*>(block.data()),
                                        index * kStreamingBlockSize, uint32_t(block.size()), false));
        }
        if (c.byFlush) {
            EXPECT_TRUE(FlushPendingWrites(m_posix, handle));
        }
        HoldStreamingStorageWrites(false);
        WaitForWriteQueue();
        EXPECT_EQ(BlocksIn(file, kBlockStored).size(), 4u);
        const std::vector<PartWatch::Event> events = PartWatch::Events();
        EXPECT_GE(CheckOrder(events, kDataStart, file), 1u);
        PartWatch::Stop();
        ASSERT_TRUE(Close(handle));
        WaitForWriteQueue();
        const PartReport report = ReadPart(PartPath(name), m_sourcePath);
        EXPECT_EQ(report.good, (std::vector<uint64_t>{0, 1, 2, 3})) << report.output;
        EXPECT_TRUE(report.bad.empty()) << report.output;
    }
}

// A data sync that fails leaves its blocks unclaimed: no entry is written
// for them, they are Missing with their new places given back (they were
// the last of the data area: the next blocks go to the same places), the
// flush answers false with the text that names the file, and the ".part"
// names none of them. Once the disk syncs again they are stored as ever.
TEST_F(PartDurability, AFailedSyncLeavesTheBlocksUnclaimed)
{
    for (const bool byFlush : {true, false}) {
        SCOPED_TRACE(byFlush ? "a flush" : "the storage thread");
        const std::string name = byFlush ? "f.bin" : "t.bin";
        FileHandle handle = Open(name, kSize);
        ASSERT_NE(handle, nullptr);
        StreamedFile* file = GetHandleStreamedFile(handle);
        ASSERT_TRUE(StoreBlock(handle, m_source, 3));
        PartWatch::Start(name + ".part");
        PartWatch::failSyncs = 1;
        Tarvolin::ErrorState::SetTexts(nullptr);
        // Both blocks wait together: one batch, one sync.
        HoldStreamingStorageWrites(true);
        for (uint64_t index : {1, 0}) {
            const std::string block = Block(m_source, index);
            ASSERT_TRUE(QueueBlockWrite(m_posix, handle, file, const_cast<char*>(block.data()),
                                        index * kStreamingBlockSize, uint32_t(block.size()), false));
        }
        if (byFlush) {
            EXPECT_FALSE(FlushPendingWrites(m_posix, handle));
            const std::vector<std::string> texts = Texts();
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].rfind("FileStack_Streaming::StorageThread - Failed to sync .part data - ", 0), 0u)
                << texts[0];
            EXPECT_NE(texts[0].find(Path(name)), std::string::npos) << texts[0];
        }
        HoldStreamingStorageWrites(false);
        WaitForWriteQueue();
        EXPECT_EQ(BlocksIn(file, kBlockStored), std::vector<uint64_t>{3});
        EXPECT_EQ(file->blocks[0].storagePosition, 0u);
        EXPECT_EQ(file->blocks[1].storagePosition, 0u);
        EXPECT_EQ(file->storageEnd, kDataStart + kStreamingBlockSize);
        const std::vector<PartWatch::Event> events = PartWatch::Events();
        EXPECT_EQ(CheckOrder(events, kDataStart, file), 0u) << "no entry for blocks whose sync failed";
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == 'F'; }));
        // On the disk: only block 3, whatever the data area holds beyond it.
        const PartReport unclaimed = ReadPart(PartPath(name), m_sourcePath);
        EXPECT_EQ(unclaimed.good, std::vector<uint64_t>{3}) << unclaimed.output;

        PartWatch::failSyncs = 0;
        ASSERT_TRUE(StoreBlock(handle, m_source, 0));
        EXPECT_EQ(file->blocks[0].storagePosition, kDataStart + kStreamingBlockSize);
        PartWatch::Stop();
        ASSERT_TRUE(Close(handle));
        WaitForWriteQueue();
        const PartReport report = ReadPart(PartPath(name), m_sourcePath);
        EXPECT_EQ(report.good, (std::vector<uint64_t>{0, 3})) << report.output;
        EXPECT_TRUE(report.bad.empty()) << report.output;
    }
}

} // namespace
