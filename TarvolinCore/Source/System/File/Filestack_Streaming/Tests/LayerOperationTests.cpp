// The operations of the streaming layer on the file stack, case by case:
// shared handles and what closing one opener does, sequential reads,
// blocking and non-blocking reads, 0x80 writes, information, listings, the
// caller's open modes, and counts of 2^31 bytes and more.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "System/File/Filestack_Streaming/Tests/LayerTestSupport.h"

using namespace LayerTest;
using Tarvolin::File::FileHandle;
namespace File = Tarvolin::File;

namespace {

// A server address nothing listens on: reads that need the network fail.
std::string DeadServer()
{
    // Held for the whole run, so that no other program can take the port.
    static const Tarvolin::Test::RefusingPort s_dead;
    return s_dead.Url();
}

class LayerOperations : public LayerFixture {
protected:
    // A tree on a dead server; nothing comes over the network.
    void StartOffline(const std::vector<GameFile>& files, const std::string& extra = {})
    {
        ASSERT_TRUE(m_tree.Write(files, {{"dead", DeadServer(), 0, 1, 100}}, extra));
        ASSERT_TRUE(Start(m_tree));
    }

    FileHandle OpenData(const std::string& name, File::OpenMode mode = 0x1001)
    {
        FileHandle handle = nullptr;
        EXPECT_TRUE(File::Open(m_tree.Data(name).c_str(), mode, &handle))
            << name << " " << ::testing::PrintToString(Texts()) << ::testing::PrintToString(Texts(1));
        return handle;
    }

    // Stores blocks of a file's source through 0x80 writes.
    bool StoreBlocks(FileHandle handle, const std::string& name, std::initializer_list<uint64_t> blocks)
    {
        const std::string source = m_tree.Bytes(name);
        for (uint64_t index : blocks) {
            const uint64_t offset = index * B;
            const uint32_t length = uint32_t(std::min<uint64_t>(B, source.size() - offset));
            if (!File::WriteBufferAt(handle, source.data() + offset, offset, length, kStreamingWriteToStorage))
                return false;
        }
        return true;
    }

    GameTree m_tree;
};

// Two opens share one handle; the ".part" stays open until the second
// close; the handle is a streamed one for the downloader's question.
TEST_F(LayerOperations, OpenersShareOneHandle)
{
    StartOffline({{"Data/S.bin", 3 * B, 0, 0, 0, false, 1}});
    FileHandle first = OpenData("Data/S.bin");
    FileHandle second = OpenData("Data/S.bin");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(IsStreamedFileHandle(first));
    EXPECT_TRUE(IsStreamedFile(m_tree.Data("Data/S.bin").c_str()));
    const std::string part = m_tree.Data("Data/S.bin.part");
    ASSERT_TRUE(StoreBlocks(first, "Data/S.bin", {0, 1, 2}));
    EXPECT_TRUE(File::Close(first));
    EXPECT_TRUE(HoldsDescriptorOn(part));
    std::string bytes(3 * B, '\0');
    uint32_t count = uint32_t(bytes.size());
    EXPECT_TRUE(File::ReadAt(second, bytes.data(), 0, &count, 2));
    EXPECT_EQ(bytes, m_tree.Bytes("Data/S.bin"));
    EXPECT_TRUE(File::Close(second));
    // The blocks handed to the storage hold the handle until the storage
    // thread is done with them; then the ".part" is closed.
    for (int i = 0; i < 20000 && HoldsDescriptorOn(part); ++i)
        Tarvolin::Thread::Sleep(1);
    EXPECT_FALSE(HoldsDescriptorOn(part));
    // The next open parses the ".part" again: everything is there.
    FileHandle again = OpenData("Data/S.bin");
    count = uint32_t(bytes.size());
    std::string reread(3 * B, '\0');
    EXPECT_TRUE(File::ReadAt(again, reread.data(), 0, &count, 2));
    EXPECT_EQ(reread, bytes);
    EXPECT_TRUE(File::Close(again));
}

// Closing one opener flushes the shared handle, which cancels its queued
// prefetches but leaves every request a blocking reader of another opener
// waits for: that read completes with the right bytes.
TEST_F(LayerOperations, ClosingOneOpenerKeepsTheOthersWaitingRead)
{
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(m_tree.WwwRoot(), "limit_rate 2m;")) << nginx.Output();
    ASSERT_TRUE(m_tree.Write({{"Data/W.bin", 256 * B, 0, 0, 0, false, 3}}, {{"slow", nginx.Url("/")}}));
    ASSERT_TRUE(Start(m_tree));
    FileHandle closing = OpenData("Data/W.bin");
    FileHandle reading = OpenData("Data/W.bin");
    ASSERT_EQ(closing, reading);
    std::string bytes(192 * B, '\0');
    std::atomic<int> result{-1};
    std::thread reader([&] {
        uint32_t count = uint32_t(bytes.size());
        result = File::ReadAt(reading, bytes.data(), 0, &count) && count == bytes.size() ? 1 : 0;
    });
    // Both threads transfer a piece of the read, two more pieces wait.
    for (int i = 0; i < 5000 && (GetStreamingInFlightCount() < 2 || GetStreamingRequestCount(0) < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(GetStreamingRequestCount(0), 2u);
    ASSERT_TRUE(QueueStreamingPrefetch(closing, 250 * B, uint32_t(B), 3, "prefetch"));
    EXPECT_EQ(GetStreamingRequestCount(3), 1u);
    EXPECT_TRUE(File::Close(closing));
    reader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(bytes == m_tree.Bytes("Data/W.bin").substr(0, bytes.size()));
    for (int i = 0; i < 2000 && GetStreamingRequestCount(3) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(GetBlockState(GetHandleStreamedFile(reading), 250), kBlockMissing);
    EXPECT_TRUE(nginx.Settle()) << nginx.AccessLogNow();
    EXPECT_EQ(nginx.AccessLogNow().find("bytes=" + std::to_string(250 * B) + "-"), std::string::npos);
    EXPECT_TRUE(File::Close(reading));
}

// Sequential reads are refused for streamed handles; ReadAt serves them,
// and every block read from storage is noted in the profiling log.
TEST_F(LayerOperations, OnlyReadAtServesAStreamedHandle)
{
    StorageTest::ProfilingLog log;
    StartOffline({{"Data/Q.bin", 2 * B, 0, 0, 0, false, 4}});
    FileHandle handle = OpenData("Data/Q.bin");
    ASSERT_TRUE(StoreBlocks(handle, "Data/Q.bin", {0, 1}));
    char buffer[64];
    uint32_t count = sizeof buffer;
    EXPECT_FALSE(File::Read(handle, buffer, &count));
    count = sizeof buffer;
    EXPECT_TRUE(File::ReadAt(handle, buffer, B + 10, &count));
    EXPECT_EQ(count, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), m_tree.Bytes("Data/Q.bin").substr(B + 10, sizeof buffer));
    const std::string local = log.Read("Logs/Profiling_File_Local.log");
    EXPECT_NE(local.find("     16394,         64 - " + m_tree.Data("Data/Q.bin")), std::string::npos) << local;
    EXPECT_TRUE(File::Close(handle));
}

// Blocking and non-blocking reads of a file with blocks 0 and 2 of four
// stored and no server: flags 0 and odd flags block (and fail here),
// nonzero even flags do not; without bit 0x2 the missing blocks read as
// zeros, with it the read fails.
TEST_F(LayerOperations, NonBlockingReadsZeroFillOrFail)
{
    StartOffline({{"Data/H.bin", 4 * B, 0, 0, 0, false, 5}});
    SetStreamingReadLimitMs(200);
    FileHandle handle = OpenData("Data/H.bin");
    ASSERT_TRUE(StoreBlocks(handle, "Data/H.bin", {0, 2}));
    const std::string source = m_tree.Bytes("Data/H.bin");
    std::string expected = source;
    std::fill(expected.begin() + B, expected.begin() + 2 * B, '\0');
    std::fill(expected.begin() + 3 * B, expected.end(), '\0');
    const struct {
        uint32_t flags;
        bool succeeds;
        bool zeroFilled;
    } cases[] = {
        {0, false, false}, {1, false, false}, {3, false, false},
        {4, true, true}, {8, true, true}, {2, false, false}, {6, false, false},
    };
    for (const auto& c : cases) {
        // A blocking read fails at the limit; for a non-blocking one the
        // limit is long, so that a read that waited shows.
        const bool nonBlocking = c.flags != 0 && (c.flags & 1) == 0;
        SetStreamingReadLimitMs(nonBlocking ? 60000 : 200);
        std::string bytes(4 * B, 'x');
        uint32_t count = uint32_t(bytes.size());
        const auto start = Clock::now();
        EXPECT_EQ(File::ReadAt(handle, bytes.data(), 0, &count, c.flags), c.succeeds) << c.flags;
        if (c.zeroFilled) {
            EXPECT_EQ(count, 4 * B) << c.flags;
            EXPECT_TRUE(bytes == expected) << c.flags;
        }
        if (nonBlocking) {
            EXPECT_LT(Since(start), 30000) << "a non-blocking read waited, flags " << c.flags;
        }
    }
    // The stored blocks themselves read with any flags.
    std::string block(B, '\0');
    for (uint32_t flags : {0u, 2u, 4u}) {
        uint32_t count = uint32_t(B);
        EXPECT_TRUE(File::ReadAt(handle, block.data(), 2 * B, &count, flags)) << flags;
        EXPECT_EQ(block, source.substr(2 * B, B)) << flags;
    }
    // A read that touches no byte of the file fails with count 0.
    uint32_t count = 10;
    EXPECT_FALSE(File::ReadAt(handle, block.data(), 4 * B, &count, 2));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(File::Close(handle));
}

// 0x80 writes store whole blocks only: a block-aligned start and whole
// blocks, or a run up to the file's end; anything else is refused and
// stores nothing. Writes without the flag, sequential writes and cutting
// are refused for a streamed handle.
TEST_F(LayerOperations, StorageWritesTakeWholeBlocksOnly)
{
    const uint64_t size = 3 * B + 100;
    StartOffline({{"Data/D.bin", size, 0, 0, 0, false, 6}});
    const std::string source = m_tree.Bytes("Data/D.bin");
    const struct {
        uint64_t offset;
        uint64_t count;
        bool accepted;
    } cases[] = {
        {1, B, false},           {0, B - 1, false},      {B, B + 5, false},       {3 * B, 200, false},
        {4 * B, B, false},       {0, 0, false},          {3 * B, 99, false},      {0, B, true},
        {B, 2 * B, true},        {3 * B, 100, true},     {0, size, true},
    };
    FileHandle handle = OpenData("Data/D.bin");
    StreamedFile* file = GetHandleStreamedFile(handle);
    ASSERT_NE(file, nullptr);
    for (const auto& c : cases) {
        const std::string before = StorageTest::States(file);
        std::string data = c.offset < source.size() ? source.substr(c.offset, c.count) : std::string();
        data.resize(c.count, 'z');
        uint32_t count = uint32_t(c.count);
        EXPECT_EQ(File::WriteAt(handle, data.data(), c.offset, &count, kStreamingWriteToStorage), c.accepted)
            << c.offset << "+" << c.count;
        if (!c.accepted) {
            EXPECT_EQ(StorageTest::States(file), before) << c.offset << "+" << c.count;
        }
    }
    EXPECT_TRUE(File::Flush(handle));
    for (int i = 0; i < 20000 && GetStreamingWriteQueueLength() != 0; ++i)
        Tarvolin::Thread::Sleep(1);
    EXPECT_EQ(StorageTest::States(file), "SSSS");
    std::string bytes(size, '\0');
    uint32_t count = uint32_t(size);
    EXPECT_TRUE(File::ReadAt(handle, bytes.data(), 0, &count, 2));
    EXPECT_TRUE(bytes == source);

    const std::string part = Tarvolin::Test::ReadFile(m_tree.Data("Data/D.bin.part"));
    count = 16;
    EXPECT_FALSE(File::WriteAt(handle, "0123456789abcdef", 0, &count));
    count = 16;
    EXPECT_FALSE(File::Write(handle, "0123456789abcdef", &count));
    EXPECT_FALSE(File::SetEndOfFile(handle, 10, File::kSeekBegin));
    EXPECT_TRUE(Tarvolin::Test::ReadFile(m_tree.Data("Data/D.bin.part")) == part);
    EXPECT_TRUE(File::Close(handle));
}

// What the layer says of listed paths: a file of the manifest size
// whether or not it is on disk, a folder for a size-0 entry, the manifest
// size by handle; unlisted paths and null paths go on as before.
TEST_F(LayerOperations, InformationComesFromTheManifest)
{
    StartOffline({{"Data/I.bin", 5 * B + 1, 0, 0, 0, false, 7}, {"Maps", 0}});
    std::filesystem::remove(m_tree.Data("Maps"));
    struct {
        std::string name;
        uint32_t kind;
        uint64_t size;
    } cases[] = {
        {"Data/I.bin", File::file, 5 * B + 1},
        {"data/i.BIN", File::file, 5 * B + 1},
        {"Maps", File::folder, 0},
        {"Installer.mfil", File::file, uint64_t(std::filesystem::file_size(m_tree.ManifestPath()))},
        {"Nothing.bin", File::missing, 0},
    };
    for (const auto& c : cases) {
        const std::string path = m_tree.Data(c.name);
        EXPECT_EQ(File::Exists(path.c_str()), c.kind) << c.name;
        File::FileInfo info{};
        const bool found = File::GetFileInfo(path.c_str(), &info);
        EXPECT_EQ(found, c.kind != File::missing) << c.name;
        if (found) {
            EXPECT_EQ(info.kind, c.kind) << c.name;
            EXPECT_EQ(info.size, c.size) << c.name;
        }
    }
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(m_tree.Data("Data/I.bin").c_str(), &info));
    EXPECT_EQ(info.attributes, File::kAttributeFile);
    EXPECT_EQ(info.modificationTime, 0);
    EXPECT_EQ(info.regular, 1);
    EXPECT_EQ(File::Exists(nullptr), File::missing);
    FileHandle handle = OpenData("Data/I.bin");
    ASSERT_TRUE(File::GetFileInfoByHandle(handle, &info));
    EXPECT_EQ(info.size, 5 * B + 1);
    EXPECT_GT(std::filesystem::file_size(m_tree.Data("Data/I.bin.part")), 0u);
    EXPECT_TRUE(File::Close(handle));
}

struct Entry {
    std::string name;
    bool isFolder;
    bool operator==(const Entry& other) const { return name == other.name && isFolder == other.isFolder; }
};

bool CollectEntries(const File::EnumerationEntry* entry)
{
    static_cast<std::vector<Entry>*>(entry->userData)->push_back({entry->name, entry->isFolder});
    return true;
}

std::vector<Entry> List(const std::string& folder, bool* ok)
{
    std::vector<Entry> entries;
    *ok = File::Enumerate(folder.c_str(), &entries, CollectEntries, true);
    return entries;
}

// A listing merges the real entries with the manifest's files of the
// folder: a listed file that is not on disk appears under the manifest's
// spelling, a real file that the manifest lists in another case appears
// once, size-0 entries add nothing; a folder only the manifest knows
// cannot be listed.
TEST_F(LayerOperations, ListingsMergeTheManifest)
{
    StartOffline({{"Data/Listed.Bin", 2 * B, 0, 0, 0, false, 8},
                  {"Data/REAL.bin", 100, 0, 0, 0, false, 9},
                  {"Data/Gone", 0},
                  {"Ghost/Only.bin", B, 0, 0, 0, false, 10}});
    ASSERT_TRUE(GameTree::WriteTo(m_tree.Data("Data/Real.bin"), "not the streamed bytes"));
    std::filesystem::create_directories(m_tree.Data("Data/Sub"));
    std::filesystem::remove(m_tree.Data("Data/Gone"));
    bool ok = false;
    const std::vector<Entry> entries = List(m_tree.Data("Data"), &ok);
    EXPECT_TRUE(ok);
    const std::vector<Entry> expected = {{"Listed.Bin", false}, {"Real.bin", false}, {"Sub", true}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(File::Exists(m_tree.Data("Data/Gone").c_str()), File::folder);
    // The same through the other separator and a relative-looking form.
    EXPECT_EQ(List(m_tree.Data("Data/"), &ok), expected);
    List(m_tree.Data("Ghost"), &ok);
    EXPECT_FALSE(ok);
}

// The caller's open mode concerns the streamed file, never its storage:
// opening with truncate, exclusive create or delete-on-open keeps the
// ".part" and its blocks, and never moves to another instance.
TEST_F(LayerOperations, OpenModesDoNotReachTheStorage)
{
    StartOffline({{"Data/M.bin", 2 * B, 0, 0, 0, false, 11}});
    FileHandle handle = OpenData("Data/M.bin");
    ASSERT_TRUE(StoreBlocks(handle, "Data/M.bin", {0, 1}));
    ASSERT_TRUE(File::Close(handle));
    for (File::OpenMode mode : {File::OpenMode(0xC03), File::OpenMode(0x403), File::OpenMode(0x1101),
                                File::OpenMode(0x1081), File::OpenMode(0x1005)}) {
        handle = OpenData("Data/M.bin", mode);
        ASSERT_NE(handle, nullptr) << mode;
        EXPECT_TRUE(IsStreamedFileHandle(handle)) << mode;
        std::string bytes(2 * B, '\0');
        uint32_t count = uint32_t(bytes.size());
        EXPECT_TRUE(File::ReadAt(handle, bytes.data(), 0, &count, 2)) << mode;
        EXPECT_TRUE(bytes == m_tree.Bytes("Data/M.bin")) << mode;
        EXPECT_TRUE(File::Close(handle)) << mode;
        EXPECT_TRUE(std::filesystem::exists(m_tree.Data("Data/M.bin.part"))) << mode;
    }
    EXPECT_EQ(GetPartFileInstance(), 0);
}

// A read count of 2^31 bytes and more is planned as it is: near the end of
// a 5 GiB file it gives the file's last bytes; 0x80 writes past 4 GiB are
// stored where they belong.
TEST_F(LayerOperations, CountsOf2GiBAndMore)
{
    const uint64_t size = 5ull << 30;
    const std::string tail = StorageTest::SourceBytes(50000, 12);
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(m_tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(m_tree.Write({}, {{"nginx", nginx.Url("/")}},
                             "file=Huge.bin\nsize=" + std::to_string(size) + "\nname=Huge.bin\npath=game\n"));
    {
        std::ofstream out(m_tree.Www("Huge.bin"), std::ios::binary);
        out.seekp(std::streamoff(size - tail.size()));
        out.write(tail.data(), std::streamsize(tail.size()));
    }
    ASSERT_EQ(std::filesystem::file_size(m_tree.Www("Huge.bin")), size);
    ASSERT_TRUE(Start(m_tree));
    FileHandle handle = OpenData("Huge.bin");
    ASSERT_NE(handle, nullptr);
    std::string bytes(tail.size(), '\0');
    for (uint32_t asked : {0x80000000u, 0xFFFFFFF0u}) {
        uint32_t count = asked;
        EXPECT_TRUE(File::ReadAt(handle, bytes.data(), size - tail.size(), &count)) << asked;
        EXPECT_EQ(count, tail.size()) << asked;
        EXPECT_TRUE(bytes == tail) << asked;
    }
    // Non-blocking, missing from the start: the read fails at once.
    uint32_t count = 0x80000000u;
    EXPECT_FALSE(File::ReadAt(handle, bytes.data(), 0, &count, 2));

    const uint64_t far = (4ull << 30) + 7 * B;
    const std::string block = StorageTest::SourceBytes(B, 13);
    ASSERT_TRUE(File::WriteBufferAt(handle, block.data(), far, uint32_t(B), kStreamingWriteToStorage));
    std::string back(B, '\0');
    count = uint32_t(B);
    EXPECT_TRUE(File::ReadAt(handle, back.data(), far, &count, 2));
    EXPECT_TRUE(back == block);
    EXPECT_EQ(GetBlockState(GetHandleStreamedFile(handle), far / B) == kBlockDownloaded ||
                  GetBlockState(GetHandleStreamedFile(handle), far / B) == kBlockStored,
              true);
    EXPECT_TRUE(File::Close(handle));
}

// The layer's Shutdown operation is the full stop: streaming, storage and
// manifest go, and the request goes on to the layer below. From then on
// the layer passes everything on: a listed file that is not on disk cannot
// be opened, and nothing is listed any more.
TEST_F(LayerOperations, AStoppedLayerPassesEverythingOn)
{
    StartOffline({{"Data/X.bin", B, 0, 0, 0, false, 14}});
    EXPECT_EQ(File::Exists(m_tree.Data("Data/X.bin").c_str()), File::file);
    File::FileStackRequest shutdown;
    shutdown.op = File::FileStackOp::Shutdown;
    EXPECT_TRUE(File::CallLayer(File::FindFileStackLayer(&FileStack_Streaming::Table()), &shutdown));
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(IsStreamingStorageReady());
    EXPECT_FALSE(HaveStreamingQueues());
    EXPECT_TRUE(Tarvolin::File::Manifests::GetManifestSet().files.empty());
    EXPECT_EQ(File::Exists(m_tree.Data("Data/X.bin").c_str()), File::missing);
    FileHandle handle = nullptr;
    EXPECT_FALSE(File::Open(m_tree.Data("Data/X.bin").c_str(), 0x1001, &handle));
    EXPECT_NE(File::FindFileStackLayer(&FileStack_Streaming::Table()), nullptr);
}

} // namespace
