// The torrent's files as one flat byte space: intervals, names on disk,
// what opening does to the files it finds, the trailer, streaming mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "System/ErrorState.h"
#include "System/File/FileStack.h"
#include "System/File/Streaming.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::PrivateLogFolder;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

bool Exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::int64_t SizeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

class TorrentStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        std::filesystem::create_directories(m_data);
        std::filesystem::create_directories(m_logs);
    }
    std::string Data(const std::string& name) const { return m_data + "/" + name; }
    std::vector<std::string> InitLog() const { return m_log.Lines(k_storageInitLogName); }

    TempFolder m_folder{"tarvolin-storage-"};
    std::string m_data = m_folder.Path("data");
    std::string m_logs = m_folder.Path("logs");
    PrivateLogFolder m_log{m_logs};
};

TEST_F(TorrentStorageTest, RequestsSplitIntoIntervalsOfTheFilesTheyTouch)
{
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize({{Data("a"), 10}, {Data("empty"), 0}, {Data("b"), 30}, {Data("c"), 5}}, 0, 0));
    EXPECT_EQ(storage.GetTotalLength(), 45);

    struct Case {
        std::int64_t position, amount;
        std::vector<FileInterval> expected;
    };
    const Case cases[] = {
        // Three files: the middle one whole; the empty file never appears.
        {5, 40, {{5, 10, 1, Data("a")}, {0, 30, 1, Data("b")}, {0, 5, 1, Data("c")}}},
        {10, 1, {{0, 1, 1, Data("b")}}},
        {0, 10, {{0, 10, 1, Data("a")}}},
        {44, 100, {{4, 5, 1, Data("c")}}},
        {45, 1, {}},
        {3, 0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<FileInterval> got = storage.GetIntervals(c.position, c.amount);
        ASSERT_EQ(got.size(), c.expected.size()) << c.position << "+" << c.amount;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].begin, c.expected[i].begin) << c.position << "+" << c.amount;
            EXPECT_EQ(got[i].end, c.expected[i].end) << c.position << "+" << c.amount;
            EXPECT_EQ(got[i].path, c.expected[i].path);
            EXPECT_EQ(got[i].incomplete, c.expected[i].incomplete);
        }
    }

    // Writes and reads across the three files land at their own places.
    const std::string bytes = TestHelp::PatternBytes(40, 3);
    ASSERT_TRUE(storage.Write(5, bytes.data(), 40));
    std::string back(40, '\0');
    EXPECT_EQ(storage.Read(5, back.data(), 40, 0), 40);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(storage.ReadString(5, 40, 0), bytes);
    storage.CloseAll();
    EXPECT_EQ(ReadFile(Data("b.part")), bytes.substr(5, 30));
    EXPECT_EQ(ReadFile(Data("c.part")), bytes.substr(35, 5));
    EXPECT_EQ(SizeOf(Data("a.part")), 10);
}

TEST_F(TorrentStorageTest, OpeningANewTorrentMakesPartFilesFoldersAndEmptyFiles)
{
    for (const bool preallocate : {false, true}) {
        SCOPED_TRACE(preallocate ? "preallocated" : "not preallocated");
        std::filesystem::remove_all(m_data);
        const std::vector<StorageFileEntry> files = {{Data("game/one.bin"), 100},
                                                     {Data("game/empty/zero.bin"), 0},
                                                     {Data("game/pad.hidden_file__1"), 50},
                                                     {Data("game/deep/two.bin"), 20}};
        {
            TorrentStorage storage;
            ASSERT_TRUE(storage.Initialize(files, preallocate ? 1 : 0, 0));
            EXPECT_FALSE(storage.HasExistingData());
            EXPECT_TRUE(Exists(Data("game/one.bin.part")));
            EXPECT_FALSE(Exists(Data("game/one.bin")));
            EXPECT_EQ(SizeOf(Data("game/one.bin.part")), preallocate ? 100 : 0);
            EXPECT_EQ(SizeOf(Data("game/deep/two.bin.part")), preallocate ? 20 : 0);
            // An empty file is made at its own name, a hidden one never.
            EXPECT_EQ(SizeOf(Data("game/empty/zero.bin")), 0);
            EXPECT_FALSE(Exists(Data("game/pad.hidden_file__1")));
            EXPECT_FALSE(Exists(Data("game/pad.hidden_file__1.part")));
            // Allocated: the hidden file always, the rest when preallocated.
            EXPECT_TRUE(storage.WasAllocated(100, 50));
            EXPECT_EQ(storage.WasAllocated(0, 10), preallocate);
            EXPECT_EQ(storage.WasAllocated(140, 20), preallocate);

            const std::string data = TestHelp::PatternBytes(170, 9);
            ASSERT_TRUE(storage.Write(0, data.data(), 170));
            // The hidden file drops what is written to it and reads as zeros.
            const std::string back = storage.ReadString(0, 170, 0);
            EXPECT_EQ(back.substr(0, 100), data.substr(0, 100));
            EXPECT_EQ(back.substr(100, 50), std::string(50, '\0'));
            EXPECT_EQ(back.substr(150), data.substr(150));

            storage.CompleteFiles();
            EXPECT_EQ(ReadFile(Data("game/one.bin")), data.substr(0, 100));
            EXPECT_EQ(ReadFile(Data("game/deep/two.bin")), data.substr(150));
            EXPECT_FALSE(Exists(Data("game/one.bin.part")));
            EXPECT_FALSE(Exists(Data("game/deep/two.bin.part")));
            EXPECT_FALSE(Exists(Data("game/pad.hidden_file__1")));
            for (const char* name : {"game/one.bin", "game/deep/two.bin", "game/empty/zero.bin"}) {
                const TorrentStorage::OpenFile* file = storage.FindFile(Data(name));
                ASSERT_NE(file, nullptr);
                EXPECT_TRUE(file->readOnly != 0 && file->handle != nullptr) << name;
            }
            // A write to a read-only file reopens it for writing.
            const std::string patch = "PATCH";
            ASSERT_TRUE(storage.Write(150, patch.data(), 5));
            EXPECT_EQ(storage.FindFile(Data("game/deep/two.bin"))->readOnly, 0);
            EXPECT_EQ(storage.ReadString(150, 5, 0), patch);
        }
        EXPECT_TRUE(InitLog().empty());
    }
}

TEST_F(TorrentStorageTest, OpeningSetsAsideIncompleteFilesAndWipesOversizedOnes)
{
    struct Case {
        const char* name;
        std::int64_t finalSize;   // -1: absent
        std::int64_t partSize;
        bool preallocate;
        // Afterwards:
        std::int64_t finalAfter, partAfter;
        bool complete;
        std::int64_t recordedSize;
    };
    const Case cases[] = {
        // Complete under its final name: opened read-only; a leftover .part goes.
        {"complete with leftover part", 64, 10, false, 64, -1, true, 64},
        // Incomplete under its final name: moved to its .part name.
        {"incomplete final", 40, -1, false, -1, 40, false, 40},
        // Both names: the final one goes, the .part stays.
        {"both names", 40, 30, false, -1, 30, false, 30},
        // Larger than its length: wiped, preallocated again when asked.
        {"oversized", 100, -1, false, -1, 0, false, 0},
        {"oversized preallocated", 100, -1, true, -1, 64, false, 64},
        {"oversized part", -1, 80, false, -1, 0, false, 0},
        {"short part preallocated", -1, 16, true, -1, 64, false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        const std::string path = Data("f.bin");
        if (c.finalSize >= 0) {
            ASSERT_TRUE(WriteFile(path, TestHelp::PatternBytes(c.finalSize, 1)));
        }
        if (c.partSize >= 0) {
            ASSERT_TRUE(WriteFile(path + ".part", TestHelp::PatternBytes(c.partSize, 2)));
        }
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize({{path, 64}}, c.preallocate ? 1 : 0, 0));
        EXPECT_EQ(SizeOf(path), c.finalAfter);
        EXPECT_EQ(SizeOf(path + ".part"), c.partAfter);
        const TorrentStorage::OpenFile* file = storage.FindFile(path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->readOnly != 0, c.complete);
        EXPECT_EQ(file->partName != 0, !c.complete);
        EXPECT_EQ(file->size, c.recordedSize);
        EXPECT_TRUE(storage.HasExistingData());
        EXPECT_EQ(storage.GetIntervals(0, 1).at(0).incomplete != 0, !c.complete);
    }
}

TEST_F(TorrentStorageTest, OpeningFailsWithOneLineWhereAFolderStandsInTheWay)
{
    struct Case {
        const char* name;
        const char* folder;           // made under the data folder
        const char* file;             // made under the data folder
        std::vector<StorageFileEntry> entries;
        std::string line;
    };
    const Case cases[] = {
        {"folder at the file's name", "a.bin", nullptr, {{Data("a.bin"), 10}},
         "There is a directory where a file was expected: " + Data("a.bin")},
        {"folder at the .part name", "a.bin.part", nullptr, {{Data("a.bin"), 10}},
         "There is a directory where a file was expected: " + Data("a.bin.part")},
        {"folder at an empty file's name", "e", nullptr, {{Data("e"), 0}},
         "There is a directory where a file was expected: " + Data("e")},
        {"file where a folder belongs", nullptr, "sub", {{Data("sub/a.bin"), 10}},
         "Failed, could not create directory:" + Data("sub")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        std::filesystem::remove(m_logs + "/" + k_storageInitLogName);
        if (c.folder != nullptr)
            std::filesystem::create_directories(Data(c.folder));
        if (c.file != nullptr) {
            ASSERT_TRUE(WriteFile(Data(c.file), "x"));
        }
        TorrentStorage storage;
        EXPECT_FALSE(storage.Initialize(c.entries, 0, 0));
        EXPECT_EQ(InitLog(), std::vector<std::string>{c.line});
    }
}

// Objects that name a file but cannot be opened or made as one: a
// dangling link (every check sees nothing there, yet nothing can be made
// in its place) and a local socket (it exists, yet opens as no file).
void MakeSocketAt(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

TEST_F(TorrentStorageTest, EveryOpeningFailureWritesItsLine)
{
    // The data folder's name is kept short for the socket's address.
    struct Case {
        const char* name;
        const char* link;     // a dangling link made at this name
        const char* socket;   // a socket made at this name
        StorageFileEntry entry;
        std::string line;
    };
    const Case cases[] = {
        {"empty file cannot be made", "e", nullptr, {Data("e"), 0}, "Failed, could not create file:" + Data("e")},
        {"new file cannot be made", "n.bin.part", nullptr, {Data("n.bin"), 10},
         "Failed, could not open new file:" + Data("n.bin.part")},
        {"incomplete file cannot be set aside", "r.bin.part", "r.bin", {Data("r.bin"), 10},
         "Error, could not rename: " + Data("r.bin")},
        {"existing file cannot be opened", nullptr, "x.bin.part", {Data("x.bin"), 10},
         "Failed, could not open existing file:" + Data("x.bin.part")},
        {"complete file cannot be opened", nullptr, "c", {Data("c"), 0}, "Failed, could not open completed file:" + Data("c")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        std::filesystem::remove(m_logs + "/" + k_storageInitLogName);
        if (c.link != nullptr) {
            ASSERT_EQ(::symlink(m_folder.Path("nowhere/at-all").c_str(), Data(c.link).c_str()), 0);
        }
        if (c.socket != nullptr) {
            MakeSocketAt(Data(c.socket));
        }
        TorrentStorage storage;
        EXPECT_FALSE(storage.Initialize({c.entry}, 0, 0));
        EXPECT_EQ(InitLog(), std::vector<std::string>{c.line});
    }
}

TEST_F(TorrentStorageTest, FailedReadsGiveMinusOneOrZerosInPlace)
{
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize({{Data("a"), 8}, {Data("b"), 8}, {Data("c"), 8}}, 1, 0));
    const std::string data = TestHelp::PatternBytes(24, 5);
    ASSERT_TRUE(storage.Write(0, data.data(), 24));
    // The middle file's handle goes away: its part reads as zeros, the
    // others keep their places.
    storage.CloseAll();
    TorrentStorage reopened;
    ASSERT_TRUE(reopened.Initialize({{Data("a"), 8}, {Data("b"), 8}, {Data("c"), 8}}, 0, 0));
    ASSERT_EQ(reopened.ReadString(0, 24, 0), data);
    reopened.CloseAll();
    EXPECT_EQ(reopened.ReadString(0, 24, 0), std::string(24, '\0'));
    std::string buffer(24, 'x');
    EXPECT_EQ(reopened.Read(0, buffer.data(), 24, 0), -1);
    // A read-only file is reopened for writing; one that is gone cannot be.
    ASSERT_TRUE(reopened.Write(0, data.data(), 8));
    std::filesystem::remove(Data("b.part"));
    EXPECT_FALSE(reopened.Write(0, data.data(), 24));
    EXPECT_NE(reopened.GetLastError(), 0u);
}

TEST_F(TorrentStorageTest, PositionsOfOpenFilesMapBackToTheFlatSpace)
{
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize({{Data("a"), 10}, {Data("z"), 0}, {Data("b"), 30}}, 0, 0));
    std::int64_t position = -1;
    ASSERT_TRUE(storage.GetPosition(storage.FindFile(Data("b"))->handle, 7, &position));
    EXPECT_EQ(position, 17);
    ASSERT_TRUE(storage.GetPosition(storage.FindFile(Data("a"))->handle, 0, &position));
    EXPECT_EQ(position, 0);
    // The empty file has a handle but no range.
    EXPECT_FALSE(storage.GetPosition(storage.FindFile(Data("z"))->handle, 0, &position));
    EXPECT_FALSE(storage.GetPosition(nullptr, 0, &position));
}

TEST_F(TorrentStorageTest, FingerprintFollowsTheCarriersSizeAndTheOtherFilesTimes)
{
    const std::vector<StorageFileEntry> files = {{Data("first"), 16}, {Data("second"), 16}};
    ASSERT_TRUE(WriteFile(Data("first"), TestHelp::PatternBytes(16, 1)));
    ASSERT_TRUE(WriteFile(Data("second"), TestHelp::PatternBytes(16, 2)));
    std::uint32_t original = 0;
    {
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize(files, 0, 0));
        original = storage.ComputeFilesFingerprint();
        EXPECT_EQ(original, storage.ComputeFilesFingerprint());
    }
    // The carrier's time does not count, the other file's does.
    ASSERT_TRUE(TestHelp::ShiftModificationTime(Data("first"), -100));
    {
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize(files, 0, 0));
        EXPECT_EQ(storage.ComputeFilesFingerprint(), original);
    }
    ASSERT_TRUE(TestHelp::ShiftModificationTime(Data("second"), -100));
    {
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize(files, 0, 0));
        EXPECT_NE(storage.ComputeFilesFingerprint(), original);
    }
    // With a meta path given, every data file's time counts.
    std::uint32_t given = 0;
    {
        TorrentStorage storage;
        storage.SetMetaPath(Data("torrent.tor").c_str());
        ASSERT_TRUE(storage.Initialize(files, 0, 0));
        given = storage.ComputeFilesFingerprint();
    }
    ASSERT_TRUE(TestHelp::ShiftModificationTime(Data("first"), -50));
    TorrentStorage storage;
    storage.SetMetaPath(Data("torrent.tor").c_str());
    ASSERT_TRUE(storage.Initialize(files, 0, 0));
    EXPECT_NE(storage.ComputeFilesFingerprint(), given);
}

TEST_F(TorrentStorageTest, StreamingModeNeedsTheStreamingLayerAndWholeBlocks)
{
    struct Case {
        bool running;
        std::int64_t alignment, pieceLength;
        bool accepted;
    };
    const Case cases[] = {
        {false, 16384, 65536, false}, {true, 16384, 65536, true},  {true, 16384, 16384, true},
        {true, 8192, 65536, false},   {true, 16384, 8192, false},  {true, 16384, 16384 * 3 + 1, false},
        {true, 0, 65536, false},
    };
    for (const Case& c : cases) {
        SetStreamingInitialized(c.running);
        TorrentStorage storage;
        EXPECT_EQ(storage.SetStreamingMode(c.alignment, c.pieceLength), c.accepted)
            << c.running << " " << c.alignment << " " << c.pieceLength;
        EXPECT_EQ(storage.IsStreamingMode(), c.accepted);
        // Once set it stays set.
        if (c.accepted) {
            EXPECT_TRUE(storage.SetStreamingMode(0, 0));
        }
    }
    SetStreamingInitialized(false);
}

TEST_F(TorrentStorageTest, StreamingFilesMustBeThereAtTheirFullLength)
{
    SetStreamingInitialized(true);
    struct Case {
        const char* name;
        std::int64_t size;   // -1: missing
        bool accepted;
    };
    for (const Case& c : {Case{"exact", 32768, true}, Case{"short", 32767, false}, Case{"long", 32769, false},
                          Case{"missing", -1, false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        std::filesystem::remove(m_logs + "/" + k_storageInitLogName);
        const std::string path = Data("stream.kvr");
        if (c.size >= 0) {
            ASSERT_TRUE(WriteFile(path, std::string(static_cast<std::size_t>(c.size), 'a')));
        }
        TorrentStorage storage;
        ASSERT_TRUE(storage.SetStreamingMode(16384, 16384));
        EXPECT_EQ(storage.Initialize({{path, 32768}, {Data("gap.hidden_file__"), 100}}, 0, 0), c.accepted);
        if (c.accepted) {
            // Never set aside, never moved: the file keeps its name.
            EXPECT_TRUE(Exists(path));
            EXPECT_FALSE(Exists(path + ".part"));
            EXPECT_FALSE(storage.HasExistingData());
            EXPECT_TRUE(storage.WasAllocated(0, 32868));
            storage.CompleteFiles();
            EXPECT_EQ(storage.FindFile(path)->readOnly, 0);
            EXPECT_TRUE(InitLog().empty());
        } else {
            EXPECT_EQ(InitLog(), std::vector<std::string>{"Failed, could not open streaming file:" + path});
            EXPECT_EQ(SizeOf(path), c.size);
        }
    }
    SetStreamingInitialized(false);
}

// ---- writeback of written ranges and flush errors ----

// The writeback starts the storage asks for, in place of the kernel's
// (installed while the object lives). A start can be held: it then waits,
// bounded, until released. It can be made to fail with an errno.
class WritebackRecorder {
public:
    struct Start {
        dev_t device;
        ino_t inode;
        std::int64_t offset, length;
        unsigned int flags;
        bool descriptorOpen;   // still open when the start ended
    };
    WritebackRecorder()
    {
        s_current = this;
        m_previous = SetStorageWritebackCall(&Call);
    }
    ~WritebackRecorder()
    {
        Release();
        SetStorageWritebackCall(m_previous);
        s_current = nullptr;
    }
    WritebackRecorder(const WritebackRecorder&) = delete;
    WritebackRecorder& operator=(const WritebackRecorder&) = delete;

    void Hold()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_held = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_held = false;
        }
        m_changed.notify_all();
    }
    void FailWith(int error) { m_error = error; }
    // True once `count` starts have begun (held or not).
    bool WaitForEntered(std::size_t count)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_entered >= count; });
    }
    std::size_t Entered()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_entered;
    }
    std::vector<Start> Starts()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_starts;
    }
    // The bytes of the file at `path` whose writeback was started, as a set
    // of offsets.
    std::set<std::int64_t> StartedBytesOf(const std::string& path)
    {
        struct stat info{};
        std::set<std::int64_t> bytes;
        if (::stat(path.c_str(), &info) != 0)
            return bytes;
        for (const Start& start : Starts())
            if (start.device == info.st_dev && start.inode == info.st_ino)
                for (std::int64_t at = start.offset; at < start.offset + start.length; ++at)
                    bytes.insert(at);
        return bytes;
    }

private:
    static int Call(int fd, std::int64_t offset, std::int64_t length, unsigned int flags)
    {
        WritebackRecorder& self = *s_current;
        struct stat info{};
        const bool statted = ::fstat(fd, &info) == 0;
        std::unique_lock<std::mutex> hold(self.m_lock);
        ++self.m_entered;
        self.m_changed.notify_all();
        self.m_changed.wait_for(hold, std::chrono::seconds(30), [&] { return !self.m_held; });
        self.m_starts.push_back(
            {info.st_dev, info.st_ino, offset, length, flags, statted && ::fcntl(fd, F_GETFD) != -1});
        if (self.m_error != 0) {
            errno = self.m_error;
            return -1;
        }
        return 0;
    }

    static inline WritebackRecorder* s_current = nullptr;
    StorageWritebackCall m_previous = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    std::atomic<int> m_error{0};
    std::size_t m_entered = 0;
    std::vector<Start> m_starts;
};

std::set<std::int64_t> Span(std::int64_t begin, std::int64_t end)
{
    std::set<std::int64_t> bytes;
    for (std::int64_t at = begin; at < end; ++at)
        bytes.insert(at);
    return bytes;
}

// Every range written has its writeback started, on the file it went to
// and at its place there, with no wait flag (a wait would block the flush
// thread and would take a write error from the file's later flush).
TEST_F(TorrentStorageTest, EveryRangeWrittenHasItsWritebackStartedWithoutWaiting)
{
    WritebackRecorder recorder;
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize({{Data("a"), 10}, {Data("b"), 30}, {Data("c"), 5}}, 0, 0));
    const std::string bytes = TestHelp::PatternBytes(45, 4);
    // Out of order, one write across all three files, two that meet.
    ASSERT_TRUE(storage.Write(20, bytes.data() + 20, 4));
    ASSERT_TRUE(storage.Write(5, bytes.data() + 5, 40));
    ASSERT_TRUE(storage.Write(0, bytes.data(), 2));
    ASSERT_TRUE(storage.Write(2, bytes.data() + 2, 3));
    storage.WaitForFlushes();
    EXPECT_EQ(recorder.StartedBytesOf(Data("a.part")), Span(0, 10));
    EXPECT_EQ(recorder.StartedBytesOf(Data("b.part")), Span(0, 30));
    EXPECT_EQ(recorder.StartedBytesOf(Data("c.part")), Span(0, 5));
    for (const WritebackRecorder::Start& start : recorder.Starts()) {
        EXPECT_EQ(start.flags, unsigned(SYNC_FILE_RANGE_WRITE));
        EXPECT_TRUE(start.descriptorOpen);
    }
    EXPECT_EQ(storage.GetFlushError(), 0u);
    EXPECT_EQ(storage.FlushAll(), 0);
    storage.CloseAll();
    EXPECT_EQ(ReadFile(Data("b.part")), bytes.substr(10, 30));
}

// The writer never waits for the disk: with the first start held, later
// writes return, more than the storage keeps waiting among them (those
// past the bound are left to the flush). A close waits for the start that
// runs (its descriptor stays open under it) and drops those not started.
TEST_F(TorrentStorageTest, WritesDoNotWaitForWritebackAndAClosingWaitsOnlyForTheOneRunning)
{
    WritebackRecorder recorder;
    recorder.Hold();
    TorrentStorage storage;
    constexpr std::int64_t k_length = 4 * 4096;
    ASSERT_TRUE(storage.Initialize({{Data("f"), k_length}}, 0, 0));
    const std::string bytes = TestHelp::PatternBytes(k_length, 5);
    ASSERT_TRUE(storage.Write(0, bytes.data(), 2));
    ASSERT_TRUE(recorder.WaitForEntered(1)) << "the first start never began";
    // Every other byte: no two ranges meet, so none joins another.
    for (std::int64_t at = 4; at < k_length; at += 2)
        ASSERT_TRUE(storage.Write(at, bytes.data() + at, 1));
    // A start is recorded only once it leaves its hold: the writes returned
    // while the first one was still held.
    EXPECT_TRUE(recorder.Starts().empty()) << "the writes waited for the held writeback";
    EXPECT_EQ(recorder.Entered(), 1u) << "a start ran beside the held one";

    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([&] {
        storage.CloseAll();
        closed.set_value();
    });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the file was closed under its running writeback";
    recorder.Release();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    closer.join();
    const auto starts = recorder.Starts();
    ASSERT_EQ(starts.size(), 1u) << "ranges not started outlived their file's close";
    EXPECT_TRUE(starts[0].descriptorOpen);
    const std::string written = ReadFile(Data("f.part"));
    ASSERT_EQ(written.size(), std::size_t(k_length - 1)) << "the file ends with the last byte written";
    std::int64_t wrong = 0;
    for (std::int64_t at = 4; at < k_length; at += 2)
        wrong += written[at] != bytes[at] ? 1 : 0;
    EXPECT_EQ(wrong, 0) << "bytes written while the writeback was held";
}

// A flush layer of the test's own on top of the stack (pushed once for
// the process): while g_failFlushes is set every flush fails with code 5.
std::atomic<bool> g_failFlushes{false};

bool FailingFlush(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
{
    if (g_failFlushes.load()) {
        ErrorState::SetCode(5);
        return false;
    }
    return Tarvolin::File::PassToNextLayer(layer, request);
}

bool PushFailingFlushOnce()
{
    static const Tarvolin::File::FileStackLayer table = [] {
        Tarvolin::File::FileStackLayer layer{};
        layer.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::Flush)] = &FailingFlush;
        return layer;
    }();
    static const bool pushed = [] {
        Tarvolin::File::EnsureDefaultFileStack();
        return Tarvolin::File::PushFileStack(&table) != nullptr;
    }();
    return pushed;
}

// A failure of a writeback start or of a flush, on the flush thread or in
// FlushAll, is kept and answered (the first one's code), not lost.
TEST_F(TorrentStorageTest, AFailedWritebackOrFlushIsReported)
{
    ASSERT_TRUE(PushFailingFlushOnce());
    struct Case {
        const char* name;
        int writebackError;
        bool failFlushes;
        bool flushOnItsThread;   // else FlushAll
        std::uint32_t code;
    };
    const Case cases[] = {
        {"writeback start fails", EIO, false, true, 100u + EIO},
        {"flush of a completed file fails", 0, true, true, 5},
        {"flush at the end fails", 0, true, false, 5},
        {"nothing fails", 0, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritebackRecorder recorder;
        recorder.FailWith(c.writebackError);
        TorrentStorage storage;
        const std::string name = std::string("f") + std::to_string(&c - cases);
        ASSERT_TRUE(storage.Initialize({{Data(name), 8}}, 0, 0));
        ASSERT_TRUE(storage.Write(0, "12345678", 8));
        storage.WaitForFlushes();
        g_failFlushes = c.failFlushes;
        if (c.flushOnItsThread) {
            storage.FlushFile(Data(name));
            storage.WaitForFlushes();
            EXPECT_EQ(storage.GetFlushError(), c.code);
        }
        EXPECT_EQ(storage.FlushAll(), c.code == 0 ? 0 : -1);
        g_failFlushes = false;
        EXPECT_EQ(storage.GetFlushError(), c.code) << "the first failure's code";
        EXPECT_EQ(storage.FlushAll(), c.code == 0 ? 0 : -1) << "a later good flush does not clear it";
    }
}

// The disk failing one file, through the fault shim: its flush (fsync) at
// the completion, or the start of a writeback while it was written. The
// completion then renames nothing: every file keeps its ".part" name and
// its handle (its bytes still read), the failure's code and the failing
// file's name are kept, and a later flush that succeeds does not make the
// files complete.
TEST_F(TorrentStorageTest, AFailedFlushOfOneFileKeepsEveryPartNameAndNamesTheFile)
{
    struct Case {
        const char* name;
        FaultShim::Sync call;
    };
    const Case cases[] = {
        {"the flush at the completion fails", FaultShim::Sync::Fsync},
        {"a writeback start fails", FaultShim::Sync::SyncFileRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Data(std::to_string(&c - cases));
        std::filesystem::create_directories(folder);
        const std::vector<StorageFileEntry> files = {{folder + "/a", 10}, {folder + "/b", 30}, {folder + "/c", 5}};
        const std::string bytes = TestHelp::PatternBytes(45, 7);
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize(files, 0, 0));
        {
            TestHelp::FailingSyncs failing(c.call, "b.part");
            ASSERT_TRUE(storage.Write(0, bytes.data(), 45));
            storage.WaitForFlushes();
            EXPECT_FALSE(storage.CompleteFiles());
            EXPECT_GE(failing.Failed(), 1);
        }
        EXPECT_EQ(storage.GetFlushError(), 100u + EIO);
        EXPECT_EQ(storage.GetFlushErrorName(), folder + "/b.part");
        for (const StorageFileEntry& file : files) {
            EXPECT_TRUE(Exists(file.path + ".part")) << file.path;
            EXPECT_FALSE(Exists(file.path)) << file.path;
        }
        char back[45] = {};
        EXPECT_EQ(storage.Read(0, back, 45, 0), 45);
        EXPECT_EQ(std::string(back, 45), bytes);
        EXPECT_FALSE(storage.CompleteFiles()) << "a later good flush does not make the files complete";
        EXPECT_FALSE(Exists(folder + "/a"));
    }
}

TEST(DiskFullCode, TellsTheFullDiskAndQuotaApartFromOtherFailures)
{
    EXPECT_TRUE(IsDiskFullError(100 + ENOSPC));
    EXPECT_TRUE(IsDiskFullError(100 + EDQUOT));
    for (const std::uint32_t code : {0u, 6u, 8u, 100u + EIO, 100u + EFBIG, 100u + EACCES, std::uint32_t(ENOSPC)})
        EXPECT_FALSE(IsDiskFullError(code)) << code;
}

} // namespace
} // namespace Tarvolin::Downloader
