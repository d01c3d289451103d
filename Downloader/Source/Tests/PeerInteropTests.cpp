// The peer side against real BitTorrent programs on the loopback: a
// torrent made by mktorrent is seeded by python3-libtorrent, by
// transmission-daemon and by aria2c, and downloaded by us through the
// storage wrapper (the files must equal the originals by sha256sum); then
// we seed and aria2c and libtorrent download from us, which they finish
// only when every piece we upload is right; and a libtorrent peer that
// uploads altered pieces is banned (its peer id at its address, and its
// address and port) while the download completes from an honest seed.
//
// A small driver stands in for the engine: it listens, connects to the
// seeds' ports directly, processes every connection every 10 ms and runs
// the round robin every 10 s.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/PeerTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/Tests/SwarmTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RunProgram;

constexpr int k_limitMs = k_swarmLimitMs;

// The storage and the piece storage wrapper of a torrent under `root`,
// with the peer side on top.
class RealRig {
public:
    RealRig(const TorrentMetainfo& meta, const std::string& root) : m_meta(meta)
    {
        std::vector<StorageFileEntry> entries;
        for (const TorrentFile& file : meta.files)
            entries.push_back({root + "/" + meta.name + "/" + file.path, file.length});
        if (meta.files.empty())
            entries.push_back({root + "/" + meta.name, meta.totalLength});
        std::vector<Sha1Digest> digests(static_cast<std::size_t>(meta.pieceCount));
        for (std::int32_t i = 0; i < meta.pieceCount; ++i)
            std::memcpy(digests[i].data(), meta.pieces.data() + 20 * i, 20);
        m_ok = storage.Initialize(entries, 0, 0) &&
               wrapper.Initialize(&storageSession, &storage, 16384, digests,
                                  static_cast<std::uint32_t>(meta.pieceLength), 1, nullptr, 0, 0, nullptr);
        pieces = std::make_unique<StorageWrapperPieces>(wrapper);
        const std::string hash(reinterpret_cast<const char*>(meta.infoHash.data()), 20);
        live = std::make_unique<LiveRig>(pieces.get(), hash, ConnectionManagerSettings{}, [this] { wrapper.FlushAll(); });
    }
    ~RealRig() { live.reset(); }

    bool Start() { return m_ok && live->Start(); }
    bool Complete()
    {
        return live->WaitFor([this] { return wrapper.GetAmountLeft() == 0; }, k_limitMs);
    }

    RecordingSession storageSession;
    TorrentStorage storage;
    StorageWrapper wrapper;
    std::unique_ptr<StorageWrapperPieces> pieces;
    std::unique_ptr<LiveRig> live;

private:
    TorrentMetainfo m_meta;
    bool m_ok = false;
};

class PeerInterop : public SwarmTest {
protected:
    void SetUp() override { SetUpSwarm(21); }

    // aria2c as a seed (it checks what it has) or as a downloader (it
    // starts from nothing); the tracker is never there.
    std::vector<std::string> Aria2(const std::string& dir, std::uint16_t port, bool seed) const
    {
        std::vector<std::string> arguments = SwarmTest::Aria2(dir, port);
        for (const char* argument : {"--bt-tracker-connect-timeout=1", "--bt-tracker-timeout=1"})
            arguments.push_back(argument);
        if (seed) {
            arguments.push_back("--check-integrity=true");
            arguments.push_back("--seed-ratio=0.0");
        } else {
            arguments.push_back("--seed-time=0");
        }
        arguments.push_back(m_torrent);
        return arguments;
    }
};

TEST_F(PeerInterop, DownloadFromLibtorrent)
{
    if (m_python.empty())
        GTEST_SKIP() << "python3-libtorrent is needed";
    BackgroundProgram seed;
    const std::uint16_t port = StartTool(seed, {"seed", m_torrent, m_folder.Path("src"), "127.0.0.1"}, "libtorrent");
    ASSERT_NE(port, 0);
    RealRig rig(m_meta, m_folder.Path("dl"));
    ASSERT_TRUE(rig.Start());
    rig.live->manager.Connect("127.0.0.1", port);
    ASSERT_TRUE(rig.Complete());
    rig.live->Stop();
    EXPECT_EQ(rig.storageSession.completes, 1);
    ExpectSameFiles(m_folder.Path("dl"));
}

TEST_F(PeerInterop, DownloadFromTransmission)
{
    if (m_python.empty() || !Tarvolin::Test::HaveProgram("transmission-daemon"))
        GTEST_SKIP() << "transmission-daemon and python3 are needed";
    BackgroundProgram seed;
    const std::uint16_t port = StartTool(
        seed, {"transmission-seed", m_torrent, m_folder.Path("src"), m_folder.Path("transmission")}, "transmission");
    ASSERT_NE(port, 0);
    RealRig rig(m_meta, m_folder.Path("dl"));
    ASSERT_TRUE(rig.Start());
    rig.live->manager.Connect("127.0.0.1", port);
    ASSERT_TRUE(rig.Complete());
    rig.live->Stop();
    ExpectSameFiles(m_folder.Path("dl"));
}

TEST_F(PeerInterop, DownloadFromAria2)
{
    if (!Tarvolin::Test::HaveProgram("aria2c"))
        GTEST_SKIP() << "aria2c is needed";
    BackgroundProgram seed;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const std::uint16_t candidate = Tarvolin::Test::FreeLoopbackPort();
        if (seed.Start(Aria2(m_folder.Path("src"), candidate, true), m_folder.Path("aria2-seed.out")) &&
            Tarvolin::Test::WaitUntilListening(seed, candidate, 20000))
            port = candidate;
        else
            seed.Stop();
    }
    ASSERT_NE(port, 0) << ReadFile(m_folder.Path("aria2-seed.out"));
    RealRig rig(m_meta, m_folder.Path("dl"));
    ASSERT_TRUE(rig.Start());
    rig.live->manager.Connect("127.0.0.1", port);
    ASSERT_TRUE(rig.Complete()) << ReadFile(m_folder.Path("aria2-seed.out"));
    rig.live->Stop();
    ExpectSameFiles(m_folder.Path("dl"));
}

TEST_F(PeerInterop, Aria2DownloadsFromUs)
{
    if (!Tarvolin::Test::HaveProgram("aria2c"))
        GTEST_SKIP() << "aria2c is needed";
    RealRig rig(m_meta, m_folder.Path("src"));
    ASSERT_EQ(rig.wrapper.GetAmountLeft(), 0);
    ASSERT_TRUE(rig.Start());
    BackgroundProgram leech;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const std::uint16_t candidate = Tarvolin::Test::FreeLoopbackPort();
        if (leech.Start(Aria2(m_folder.Path("dl"), candidate, false), m_folder.Path("aria2-leech.out")) &&
            Tarvolin::Test::WaitUntilListening(leech, candidate, 20000))
            port = candidate;
        else
            leech.Stop();
    }
    ASSERT_NE(port, 0) << ReadFile(m_folder.Path("aria2-leech.out"));
    rig.live->manager.Connect("127.0.0.1", port);
    // aria2c ends once it has checked every piece (no seeding afterwards).
    ASSERT_TRUE(leech.WaitForExit(k_limitMs)) << ReadFile(m_folder.Path("aria2-leech.out"));
    leech.Stop();
    rig.live->Stop();
    ExpectSameFiles(m_folder.Path("dl"));
    EXPECT_GE(rig.live->uploadMeasure.GetTotal(), static_cast<std::uint64_t>(m_meta.GetDataLength()));
}

TEST_F(PeerInterop, LibtorrentDownloadsFromUs)
{
    if (m_python.empty())
        GTEST_SKIP() << "python3-libtorrent is needed";
    RealRig rig(m_meta, m_folder.Path("src"));
    ASSERT_TRUE(rig.Start());
    const auto run = RunProgram({m_python, m_tool, "download", m_torrent, m_folder.Path("dl"), "127.0.0.1",
                                 std::to_string(rig.live->Port())},
                                {.input = "", .withStandardError = true});
    rig.live->Stop();
    EXPECT_EQ(OutputValue(run.output, "complete"), "1") << run.output;
    ExpectSameFiles(m_folder.Path("dl"));
}

TEST_F(PeerInterop, AnUploaderOfBadPiecesIsBanned)
{
    if (m_python.empty())
        GTEST_SKIP() << "python3-libtorrent is needed";
    RealRig rig(m_meta, m_folder.Path("dl"));
    ASSERT_TRUE(rig.Start());
    ConnectionManager& manager = rig.live->manager;

    // A copy of the files with ten pieces changed, seeded from 127.0.0.2;
    // it connects to us again and again, from a new port and with a new
    // peer id each time (libtorrent makes one per connection).
    const TestTorrent copy(m_folder.Path("bad/content"),
                           {{"a.bin", PatternBytes(400000, 21)},
                            {"sub/b.bin", PatternBytes(300000, 22)},
                            {"c.bin", PatternBytes(123457, 23)}},
                           32768);
    ASSERT_TRUE(copy.WriteAll());
    BackgroundProgram bad;
    const std::uint16_t badPort =
        StartTool(bad,
                  {"seed", m_torrent, m_folder.Path("bad"), "127.0.0.2", "alter=0,2,4,6,8,10,12,14,16,18",
                   "connect=127.0.0.1:" + std::to_string(rig.live->Port())},
                  "bad");
    ASSERT_NE(badPort, 0);

    // Each of its connections is let in (another peer id from another
    // port) and banned after its own sixth bad piece; the statistics keep
    // the record.
    std::vector<PeerInfo> closed;
    ASSERT_TRUE(rig.live->WaitFor(
        [&] {
            for (const PeerInfo& info : manager.GetStatistics(false, nullptr))
                if (info.address.rfind("127.0.0.2:", 0) == 0 && info.badPieces > 0)
                    closed.push_back(info);
            return manager.GetBannedPeers().size() >= 2;
        },
        k_limitMs));
    {
        Tarvolin::Mutex::ScopedLock hold(manager.GetLock());
        for (const auto& [peerId, address] : manager.GetBannedPeers()) {
            EXPECT_EQ(address, 0x7F000002u);
            EXPECT_EQ(manager.GetBadPieceCount(peerId, address), 6);
        }
        for (const std::string& dirty : manager.GetDirtyPeers())
            EXPECT_EQ(dirty.rfind("127.0.0.2:", 0), 0u) << dirty;
        EXPECT_GE(rig.storageSession.dataLost, 12 * 32768);
    }
    ASSERT_FALSE(closed.empty());
    std::uint32_t most = 0;
    for (const PeerInfo& info : closed)
        most = std::max(most, info.badPieces);
    EXPECT_EQ(most, 6u);
    Log::Flush(Log::kChannelDefault);
    bool banLogged = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.Path("logs")))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("127.0.0.2-", 0) == 0 &&
            ReadFile(entry.path().string()).find("Peer sent too many bad pieces") != std::string::npos)
            banLogged = true;
    EXPECT_TRUE(banLogged);

    // The honest seed completes the download; it had no bad piece.
    BackgroundProgram honest;
    const std::uint16_t port = StartTool(honest, {"seed", m_torrent, m_folder.Path("src"), "127.0.0.1"}, "honest");
    ASSERT_NE(port, 0);
    manager.Connect("127.0.0.1", port);
    ASSERT_TRUE(rig.Complete());
    for (const PeerInfo& info : manager.GetStatistics(false, nullptr)) {
        if (info.address == "127.0.0.1:" + std::to_string(port)) {
            EXPECT_EQ(info.badPieces, 0u);
        }
    }
    rig.live->Stop();
    bad.Stop();
    ExpectSameFiles(m_folder.Path("dl"));
}

} // namespace
} // namespace Tarvolin::Downloader
