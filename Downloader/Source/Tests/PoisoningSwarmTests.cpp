// A poisoned swarm on one address: honest real seeds (python3-libtorrent,
// transmission-daemon and aria2c) and a bad peer of this test's own all on
// 127.0.0.1. The bad peer serves like a seed, but spoils one block of each
// of six pieces, pieces whose other blocks the honest seeds send; right
// after the sixth it chokes us and sends nothing more. The engine
// downloads from all four: every file is right, no honest seed is charged
// anything, the bad peer is charged six bad pieces, banned and dropped
// though it is silent (the idle time-out is an hour), and afterwards it is
// refused by its peer id and from its address and port, while another peer
// at the same address is let in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/PeerTestSupport.h"
#include "Downloader/Source/Tests/SwarmTestSupport.h"
#include "System/Log.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::FreeLoopbackPort;
using Tarvolin::Test::ReadFile;

constexpr std::uint32_t k_loopback = 0x7F000001u;
constexpr std::size_t k_spoiltPieces = 6;
// Each honest seed uploads at most this many kilobytes per second, so that
// every one of them has a share of the download.
const std::string k_honestKbps = "1024";

// ---- a peer on a socket ------------------------------------------------------------------

// One TCP connection of the wire protocol, every wait bounded.
class WireSocket {
public:
    explicit WireSocket(int fd = -1) : m_fd(fd)
    {
        if (m_fd >= 0) {
            const timeval limit{5, 0};
            setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    ~WireSocket() { Close(); }
    WireSocket(const WireSocket&) = delete;
    WireSocket& operator=(const WireSocket&) = delete;

    // To 127.0.0.1:port, from 127.0.0.1:fromPort when that is not 0.
    static int Connect(std::uint16_t port, std::uint16_t fromPort)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(k_loopback);
        if (fromPort != 0) {
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            address.sin_port = htons(fromPort);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                return -1;
            }
        }
        address.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    bool Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads what comes within `ms`; false once the other side closed.
    bool Read(int ms)
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, ms) <= 0)
            return true;
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        m_input.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // The next whole message after the handshake: false when none is
    // buffered yet; id -1 for a keep-alive.
    bool Next(int* id, std::string* payload)
    {
        if (!m_handshakeSeen) {
            if (m_input.size() < 68)
                return false;
            m_input.erase(0, 68);
            m_handshakeSeen = true;
        }
        if (m_input.size() < 4)
            return false;
        const std::uint32_t n = ReadU32(m_input, 0);
        if (m_input.size() < 4 + std::size_t(n))
            return false;
        *id = n == 0 ? -1 : static_cast<std::uint8_t>(m_input[4]);
        *payload = n == 0 ? std::string() : m_input.substr(5, n - 1);
        m_input.erase(0, 4 + std::size_t(n));
        return true;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    std::string m_input;
    bool m_handshakeSeen = false;
};

// The bad peer: listens on 127.0.0.1 (a port of the kernel's choosing) for
// the engine's connection and serves the torrent's data, but the first
// block asked of each of six pieces goes out spoilt; right after the sixth
// it chokes and goes silent, reading only, until the other side closes.
class SpoilingPeer {
public:
    SpoilingPeer(std::string infoHash, std::string data, std::uint32_t pieceLength, std::uint32_t pieceCount)
        : m_infoHash(std::move(infoHash)), m_data(std::move(data)), m_pieceLength(pieceLength),
          m_pieceCount(pieceCount)
    {
    }
    ~SpoilingPeer() { Stop(); }
    SpoilingPeer(const SpoilingPeer&) = delete;
    SpoilingPeer& operator=(const SpoilingPeer&) = delete;

    bool Start()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(k_loopback);
        socklen_t size = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
        m_listener = -1;
    }
    std::uint16_t Port() const { return m_port; }
    bool IsSilent() const { return m_silent.load(); }
    bool WasDropped() const { return m_dropped.load(); }

    static const std::string& PeerId()
    {
        static const std::string id = "-XX0001-spoiler-0001";
        return id;
    }

private:
    void Run()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_swarmLimitMs);
        int fd = -1;
        while (fd < 0 && !m_stop.load() && std::chrono::steady_clock::now() < end) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, 100) > 0)
                fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0)
            return;
        WireSocket peer(fd);
        peer.Send(Handshake(m_infoHash, PeerId()) + BitfieldMessage(m_pieceCount, {}, true) +
                  Message(k_msgUnchoke));
        std::set<std::uint32_t> spoilt;
        while (!m_stop.load() && std::chrono::steady_clock::now() < end) {
            if (!peer.Read(100)) {
                m_dropped.store(true);
                return;
            }
            int id = 0;
            std::string payload;
            while (peer.Next(&id, &payload)) {
                if (id != k_msgRequest || payload.size() != 12 || m_silent.load())
                    continue;
                const std::uint32_t index = ReadU32(payload, 0);
                const std::uint32_t begin = ReadU32(payload, 4);
                const std::uint32_t length = ReadU32(payload, 8);
                const std::uint64_t at = std::uint64_t(index) * m_pieceLength + begin;
                if (at + length > m_data.size() || length == 0)
                    continue;
                std::string block = m_data.substr(static_cast<std::size_t>(at), length);
                const bool spoil = spoilt.insert(index).second;
                if (spoil)
                    block[length / 2] = static_cast<char>(block[length / 2] ^ 0x5A);
                std::string out = PieceMessage(index, begin, block);
                if (spoil && spoilt.size() == k_spoiltPieces) {
                    out += Message(k_msgChoke);
                    m_silent.store(true);
                }
                peer.Send(out);
            }
        }
    }

    std::string m_infoHash;
    std::string m_data;
    std::uint32_t m_pieceLength;
    std::uint32_t m_pieceCount;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_dropped{false};
    std::thread m_thread;
};

enum class Answer { Admitted, Refused, None };

// A handshake with the engine from 127.0.0.1 (from `fromPort` when not 0):
// admitted when the engine's bitfield follows its handshake, refused when
// it closes the connection first.
Answer TryHandshake(std::uint16_t port, const std::string& infoHash, const std::string& peerId, std::uint16_t fromPort)
{
    WireSocket peer(WireSocket::Connect(port, fromPort));
    if (!peer.Send(Handshake(infoHash, peerId)))
        return Answer::None;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (!peer.Read(100))
            return Answer::Refused;
        int id = 0;
        std::string payload;
        while (peer.Next(&id, &payload))
            if (id == k_msgBitfield)
                return Answer::Admitted;
    }
    return Answer::None;
}

// ---- the swarm ---------------------------------------------------------------------------

class PoisoningSwarm : public SwarmTest {
protected:
    void SetUp() override
    {
        // Pieces of eight blocks, 49 of them.
        SetUpSwarm(41, {3000000, 2000000, 1234567, 17});
        if (IsSkipped() || HasFatalFailure())
            return;
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is needed";
        for (const char* program : {"transmission-daemon", "aria2c"})
            if (!Tarvolin::Test::HaveProgram(program))
                GTEST_SKIP() << program << " is needed";
    }

    // The torrent's bytes, from the seeds' files in torrent order.
    std::string Data() const
    {
        std::string data;
        for (const TorrentFile& file : m_meta.files)
            data += ReadFile(m_folder.Path("src") + "/" + m_meta.name + "/" + file.path);
        return data;
    }
    std::uint16_t StartAria2Seed(BackgroundProgram& seed)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::uint16_t port = FreeLoopbackPort();
            std::vector<std::string> arguments = Aria2(m_folder.Path("src"), port);
            for (const char* argument : {"--check-integrity=true", "--seed-ratio=0.0",
                                         "--bt-tracker-connect-timeout=1", "--bt-tracker-timeout=1"})
                arguments.push_back(argument);
            arguments.push_back("--max-upload-limit=" + k_honestKbps + "K");
            arguments.push_back(m_torrent);
            if (seed.Start(arguments, m_folder.Path("aria2.out")) &&
                Tarvolin::Test::WaitUntilListening(seed, port, 20000))
                return port;
            seed.Stop();
        }
        return 0;
    }
    // The engine's connection log of a peer's address and port.
    std::string ConnectionLog(std::uint16_t port) const
    {
        Log::Flush(Log::kChannelDefault);
        const std::string name = "127.0.0.1-" + std::to_string(port) + ".log";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.Path("logs")))
            if (entry.is_regular_file() && entry.path().filename() == name)
                return ReadFile(entry.path().string());
        return "";
    }
};

TEST_F(PoisoningSwarm, OnlyTheBadPeerIsChargedAndBannedAndTheDownloadIsRight)
{
    const std::string infoHash(reinterpret_cast<const char*>(m_meta.infoHash.data()), 20);
    BackgroundProgram libtorrent;
    const std::uint16_t libtorrentPort = StartTool(
        libtorrent, {"seed", m_torrent, m_folder.Path("src"), "127.0.0.1", "up=" + k_honestKbps}, "libtorrent");
    ASSERT_NE(libtorrentPort, 0);
    BackgroundProgram transmission;
    const std::uint16_t transmissionPort = StartTool(
        transmission,
        {"transmission-seed", m_torrent, m_folder.Path("src"), m_folder.Path("transmission"), "up=" + k_honestKbps},
        "transmission");
    ASSERT_NE(transmissionPort, 0);
    BackgroundProgram aria2;
    const std::uint16_t aria2Port = StartAria2Seed(aria2);
    ASSERT_NE(aria2Port, 0) << ReadFile(m_folder.Path("aria2.out"));
    SpoilingPeer bad(infoHash, Data(), static_cast<std::uint32_t>(m_meta.pieceLength),
                     static_cast<std::uint32_t>(m_meta.pieceCount));
    ASSERT_TRUE(bad.Start());

    StandInDownloadSession session;
    const std::string destination = m_folder.Path("dl");
    CSessionConfig config = EngineTestConfig(destination, FreeLoopbackPort());
    // Nobody is closed for silence within the test.
    config.m_idleTimeout = 3600;
    ASSERT_EQ(session.Initialise(config, m_meta), 0);
    for (const std::uint16_t port : {libtorrentPort, transmissionPort, aria2Port, bad.Port()})
        session.engine.QueuePeer("127.0.0.1", port, false);
    session.StartRun();
    ASSERT_TRUE(session.WaitFor([&] { return session.engine.IsCompleted() || session.runDone.load(); }, k_swarmLimitMs))
        << session.LastStatus().percent;
    ASSERT_TRUE(session.engine.IsCompleted());
    ExpectSameFiles(destination);

    // The bad peer went silent, and was dropped for its bad pieces.
    ASSERT_TRUE(bad.IsSilent());
    ASSERT_TRUE(WaitUntil([&] { return bad.WasDropped(); }, 10000));
    EXPECT_NE(ConnectionLog(bad.Port()).find("Peer sent too many bad pieces"), std::string::npos);
    ConnectionManager* manager = session.engine.GetConnectionManager();
    ASSERT_NE(manager, nullptr);
    {
        Tarvolin::Mutex::ScopedLock hold(manager->GetLock());
        // Charged: the bad peer alone, once for each piece it spoilt.
        const auto charged = manager->GetBadPieceCounts();
        ASSERT_EQ(charged.size(), 1u);
        EXPECT_EQ(charged.begin()->first, std::make_pair(SpoilingPeer::PeerId(), k_loopback));
        EXPECT_EQ(charged.begin()->second, static_cast<std::int32_t>(k_spoiltPieces));
        EXPECT_EQ(manager->GetBannedPeers(),
                  (std::vector<std::pair<std::string, std::uint32_t>>{{SpoilingPeer::PeerId(), k_loopback}}));
        EXPECT_EQ(manager->GetDirtyPeers(), std::vector<std::string>{"127.0.0.1:" + std::to_string(bad.Port())});
    }

    // Afterwards: its peer id and its address and port are refused, another
    // peer at the address is let in.
    bad.Stop();
    const std::uint16_t enginePort = static_cast<std::uint16_t>(session.engine.GetListeningPort());
    EXPECT_EQ(TryHandshake(enginePort, infoHash, SpoilingPeer::PeerId(), 0), Answer::Refused);
    EXPECT_EQ(TryHandshake(enginePort, infoHash, "-XX0001-newcomer-001", bad.Port()), Answer::Refused);
    EXPECT_EQ(TryHandshake(enginePort, infoHash, "-XX0001-newcomer-002", 0), Answer::Admitted);
    session.Stop();
}

} // namespace
} // namespace Tarvolin::Downloader
