// The streaming request bridge between the streaming layer's transport
// hooks and an engine in streaming mode: the hooks the bridge installs are
// called the way the streaming layer's background threads call them (a
// block queued for a reader, a block fetched over HTTP), with the handles of
// the engine's own storage. Queued notices make their pieces the picker's
// first choice once drained; a piece the streaming layer stored itself is
// read back, checked and taken over as a streaming piece; a later engine is
// served after an earlier one stopped the bridge; notices for handles that
// are not the storage's own, and block ranges beyond the torrent, touch
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/Source/PiecePicker.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/btsession/StreamingRequestBridge.h"
#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Streaming.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;
using Tarvolin::Test::FreeLoopbackPort;
using Tarvolin::Test::RunProgram;

constexpr std::uint32_t k_block = 16384;
constexpr std::uint32_t k_piece = 32768;

class StreamingBridgeTest : public ::testing::Test {
protected:
    StreamingBridgeTest() : m_logs(m_folder.Folder() + "/logs") {}

    void SetUp() override
    {
        if (!Tarvolin::Test::HaveProgram("mktorrent"))
            GTEST_SKIP() << "mktorrent is needed";
        m_python = LibtorrentPython();
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is needed";
        ASSERT_TRUE(m_layer.started);
        std::filesystem::create_directories(m_folder.Path("logs"));
        // Files of whole pieces but the last, so that each begins on a piece.
        const TestTorrent source(m_folder.Path("src/content"),
                                 {{"a.bin", PatternBytes(4 * k_piece, 41)},
                                  {"b.bin", PatternBytes(3 * k_piece, 42)},
                                  {"c.bin", PatternBytes(50000, 43)}},
                                 k_piece);
        ASSERT_TRUE(source.WriteAll());
        m_torrent = m_folder.Path("t.torrent");
        const auto run = RunProgram({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", m_torrent,
                                     m_folder.Path("src/content")},
                                    {.input = "", .withStandardError = true});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        ASSERT_TRUE(SetTopLevelKeys(m_python, m_torrent, "", {{"alignment length", k_block}}));
        ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
        ASSERT_EQ(m_meta.files.size(), 3u);
        SetStreamingInitialized(true);
    }
    void TearDown() override { SetStreamingInitialized(false); }

    // The streamed files as the streaming layer keeps them before any block
    // arrived: their full size, zeros.
    void MakeEmptyStreamedFiles(const std::string& root)
    {
        for (const TorrentFile& file : m_meta.files) {
            const std::string path = root + "/" + m_meta.name + "/" + file.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(Tarvolin::Test::WriteFile(path, std::string(static_cast<std::size_t>(file.length), '\0')));
        }
    }
    CSessionConfig StreamingConfig(const std::string& destination)
    {
        CSessionConfig config = EngineTestConfig(destination, FreeLoopbackPort());
        config.m_streamingMode = 1;
        return config;
    }
    // The storage's handle of a file and the file's first piece.
    Tarvolin::File::FileHandle HandleOf(BTSession& engine, const std::string& root, std::size_t file)
    {
        const auto* open = engine.GetStorage()->FindFile(root + "/" + m_meta.name + "/" + m_meta.files[file].path);
        return open != nullptr ? open->handle : nullptr;
    }
    std::uint32_t FirstPieceOf(std::size_t file) const
    {
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < file; ++i)
            offset += m_meta.files[i].length;
        return static_cast<std::uint32_t>(offset / k_piece);
    }

    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    LayerScope m_layer;
    std::string m_python;
    std::string m_torrent;
    TorrentMetainfo m_meta;
};

std::vector<std::int32_t> PriorityOf(BTSession& engine)
{
    Tarvolin::Mutex::ScopedLock hold(engine.GetTickLock());
    Tarvolin::Mutex::ScopedLock managerHold(engine.GetConnectionManager()->GetLock());
    return engine.GetPicker()->GetPriority();
}

TEST_F(StreamingBridgeTest, QueuedBlocksArePickedFirstAndReadBlocksAreTakenOver)
{
    const std::string root = m_folder.Path("game");
    MakeEmptyStreamedFiles(root);
    StandInDownloadSession session;
    ASSERT_EQ(session.Initialise(StreamingConfig(root), m_meta), 0);
    ASSERT_TRUE(IsStreamingBridgeActive());
    ASSERT_TRUE(session.WaitFor([] { return GetStreamingTransportCallbacks().blockQueued != nullptr; }, 5000));
    // The busy hook: the engine is not downloading.
    bool installed = false;
    EXPECT_FALSE(CallStreamingBusy(&installed));
    EXPECT_TRUE(installed);

    // A reader waits for the second piece of b.bin: its two blocks are
    // queued, then a block of the next piece moves the requests past it.
    const Tarvolin::File::FileHandle b = HandleOf(session.engine, root, 1);
    ASSERT_NE(b, nullptr);
    const std::uint32_t wanted = FirstPieceOf(1) + 1;
    CallStreamingBlockQueued(b, k_piece, k_block);
    CallStreamingBlockQueued(b, k_piece + k_block, k_block);
    CallStreamingBlockQueued(b, 2 * k_piece, k_block);
    ASSERT_TRUE(session.WaitFor([&] { return !PriorityOf(session.engine).empty(); }, 5000));
    EXPECT_EQ(PriorityOf(session.engine), std::vector<std::int32_t>{static_cast<std::int32_t>(wanted)});

    // The streaming layer fetched the first piece of c.bin over HTTP and
    // stored it: read notices for its blocks, then one past it.
    const std::string cPath = root + "/" + m_meta.name + "/" + m_meta.files[2].path;
    const std::string cData =
        Tarvolin::Test::ReadFile(m_folder.Path("src/content/" + m_meta.files[2].path)).substr(0, k_piece);
    {
        std::string whole = Tarvolin::Test::ReadFile(cPath);
        whole.replace(0, k_piece, cData);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(cPath, whole));
    }
    const Tarvolin::File::FileHandle c = HandleOf(session.engine, root, 2);
    ASSERT_NE(c, nullptr);
    const std::uint32_t taken = FirstPieceOf(2);
    CallStreamingBlockRead(c, 0, k_block);
    CallStreamingBlockRead(c, k_block, k_block);
    CallStreamingBlockRead(c, k_piece, k_block);
    ASSERT_TRUE(session.WaitFor([&] { return session.engine.GetStreamedBytes() == k_piece; }, 5000));
    {
        Tarvolin::Mutex::ScopedLock hold(session.engine.GetTickLock());
        Tarvolin::Mutex::ScopedLock managerHold(session.engine.GetConnectionManager()->GetLock());
        EXPECT_TRUE(session.engine.GetWrapper()->HavePiece(taken));
        EXPECT_FALSE(session.engine.GetWrapper()->HavePiece(taken + 1));
    }
    EXPECT_EQ(StreamingRequestBridge::Get().FedCount(1), 3u);

    // Not the storage's handle, and a range beyond the file: nothing.
    int other = 0;
    CallStreamingBlockQueued(reinterpret_cast<Tarvolin::File::FileHandle>(&other), 0, k_block);
    CallStreamingBlockQueued(b, 1u << 30, k_block);
    session.WaitFor([] { return false; }, 300);
    EXPECT_EQ(PriorityOf(session.engine), std::vector<std::int32_t>{static_cast<std::int32_t>(wanted)});

    // The engine stops: the hooks append nothing; the bridge's stop
    // removes them.
    session.stop.store(1);
    const std::uint64_t before = StreamingRequestBridge::Get().FedCount(0);
    CallStreamingBlockQueued(b, 2 * k_piece + k_block, k_block);
    session.WaitFor([] { return false; }, 200);
    EXPECT_EQ(StreamingRequestBridge::Get().FedCount(0), before);
    session.Stop();
    EXPECT_FALSE(IsStreamingBridgeActive());
    EXPECT_EQ(GetStreamingTransportCallbacks().blockQueued, nullptr);
}

// After an engine stopped the bridge (a rebuild), the next engine is served.
TEST_F(StreamingBridgeTest, ANewEngineIsServedAfterTheBridgeStopped)
{
    const std::string root = m_folder.Path("game");
    MakeEmptyStreamedFiles(root);
    for (int round = 0; round < 2; ++round) {
        StandInDownloadSession session;
        ASSERT_EQ(session.Initialise(StreamingConfig(root), m_meta), 0) << round;
        ASSERT_TRUE(session.WaitFor([] { return GetStreamingTransportCallbacks().blockQueued != nullptr; }, 5000))
            << round;
        const Tarvolin::File::FileHandle a = HandleOf(session.engine, root, 0);
        CallStreamingBlockQueued(a, 0, k_block);
        CallStreamingBlockQueued(a, k_piece, k_block);
        EXPECT_TRUE(session.WaitFor([&] { return !PriorityOf(session.engine).empty(); }, 5000)) << round;
        session.Stop();
        EXPECT_FALSE(IsStreamingBridgeActive());
    }
}

// A second streaming engine while the bridge serves the first is refused.
TEST_F(StreamingBridgeTest, OneStreamingEngineAtATime)
{
    const std::string root = m_folder.Path("game");
    MakeEmptyStreamedFiles(root);
    StandInDownloadSession first;
    ASSERT_EQ(first.Initialise(StreamingConfig(root), m_meta), 0);
    MakeEmptyStreamedFiles(m_folder.Path("other"));
    StandInDownloadSession second;
    EXPECT_EQ(second.Initialise(StreamingConfig(m_folder.Path("other")), m_meta), 1);
    EXPECT_EQ(second.engine.GetErrorCode(), k_errorStorage);
    first.Stop();
}

} // namespace
} // namespace Tarvolin::Downloader
