// The piece storage wrapper: requests, pieces coming in and checked in
// memory, placement and moves without preallocation, the start check, bad
// pieces and bans, upload reads, the recheck at the end.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "System/File/FileStack.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::PatternBytes;
using TestHelp::PrivateLogFolder;
using TestHelp::RecordingSession;
using TestHelp::TestFile;
using TestHelp::TestTorrent;
using Tarvolin::File::FileHandle;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// A storage and its wrapper; the wrapper goes first.
struct Rig {
    TorrentStorage storage;
    StorageWrapper wrapper;
};

struct Options {
    bool preallocate = false;
    std::uint8_t check = 1;
    std::uint32_t requestSize = 16384;
    std::uint8_t resume = 1;
    std::uint8_t background = 0;
    const std::atomic<std::uint8_t>* stop = nullptr;
    StorageReportCounters* report = nullptr;
};

std::unique_ptr<Rig> OpenRig(const TestTorrent& torrent, RecordingSession& session, const Options& options = {})
{
    auto rig = std::make_unique<Rig>();
    rig->storage.SetStopFlag(options.stop);
    if (!rig->storage.Initialize(torrent.Entries(), options.preallocate ? 1 : 0, options.background))
        return nullptr;
    if (!rig->wrapper.Initialize(&session, &rig->storage, options.requestSize, torrent.Digests(),
                                 torrent.PieceLength(), options.check, options.stop, options.background,
                                 options.resume, options.report))
        return nullptr;
    return rig;
}

class StorageWrapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        std::filesystem::create_directories(m_data);
        std::filesystem::create_directories(m_logs);
    }
    std::string Data(const std::string& name) const { return m_data + "/" + name; }

    TempFolder m_folder{"tarvolin-wrapper-"};
    std::string m_data = m_folder.Path("data");
    std::string m_logs = m_folder.Path("logs");
    PrivateLogFolder m_log{m_logs};
    RecordingSession m_session;
};

TEST_F(StorageWrapperTest, PiecesSplitIntoRequestsOfTheRequestSize)
{
    struct Case {
        const char* name;
        std::uint32_t pieceLength;
        std::size_t total;
        std::uint32_t piece;
        std::vector<StorageWrapper::Request> expected;
    };
    const Case cases[] = {
        {"two request sizes", 32, 49, 0, {{0, 16}, {16, 16}}},
        {"last piece of R + 1", 32, 49, 1, {{0, 16}, {16, 1}}},
        {"one request size", 16, 40, 1, {{0, 16}}},
        {"short last piece", 16, 40, 2, {{0, 8}}},
        {"four request sizes", 64, 64, 0, {{0, 16}, {16, 16}, {32, 16}, {48, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        TestTorrent torrent(m_data, {{"f", PatternBytes(c.total, 1)}}, c.pieceLength);
        RecordingSession session;
        auto rig = OpenRig(torrent, session, {.requestSize = 16});
        ASSERT_TRUE(rig);
        StorageWrapper& w = rig->wrapper;
        EXPECT_EQ(w.GetInactiveCount(c.piece), 100);
        EXPECT_TRUE(w.HasInactiveRequests(c.piece));
        std::vector<StorageWrapper::Request> got;
        while (w.HasInactiveRequests(c.piece))
            got.push_back(w.NewRequest(c.piece));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(w.GetActiveRequests(c.piece), static_cast<std::int32_t>(c.expected.size()));
        EXPECT_EQ(w.GetAmountInactive(), static_cast<std::int64_t>(c.total) - w.GetPieceSize(c.piece));
        // A lost request goes to the back and is handed out again.
        w.RequestLost(c.piece, got.front().first, got.front().second);
        EXPECT_EQ(w.GetInactiveCount(c.piece), 1);
        EXPECT_EQ(w.NewRequest(c.piece), got.front());
        EXPECT_EQ(w.NewRequest(c.piece), (StorageWrapper::Request{0, 0}));
    }
}

TEST_F(StorageWrapperTest, EndgameStartsWhenTheLastRequestIsHandedOut)
{
    TestTorrent torrent(m_data, {{"f", PatternBytes(40, 1)}}, 16);
    auto rig = OpenRig(torrent, m_session, {.requestSize = 8});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    std::vector<std::pair<std::uint32_t, StorageWrapper::Request>> handed;
    for (std::uint32_t piece = 0; piece < 3; ++piece)
        while (w.HasInactiveRequests(piece)) {
            EXPECT_FALSE(w.IsEndgame());
            handed.push_back({piece, w.NewRequest(piece)});
        }
    EXPECT_TRUE(w.IsEndgame());
    EXPECT_EQ(w.GetAmountInactive(), 0);
    // Losing a request does not end the endgame.
    w.RequestLost(handed[0].first, handed[0].second.first, handed[0].second.second);
    EXPECT_TRUE(w.IsEndgame());
    EXPECT_EQ(w.GetAmountInactive(), 8);
}

TEST_F(StorageWrapperTest, ChunksReachTheDiskOnlyAsAWholeCheckedPiece)
{
    const std::string data = PatternBytes(100, 7);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 64);
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 16});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    EXPECT_EQ(m_session.pieceCount, 2u);
    EXPECT_EQ(m_session.states.front(), k_stateChecking);
    std::vector<StorageWrapper::Request> requests;
    while (w.HasInactiveRequests(0))
        requests.push_back(w.NewRequest(0));
    ASSERT_EQ(requests.size(), 4u);

    // Out of order; nothing is written before the last chunk.
    const std::string before = ReadFile(Data("f.bin.part"));
    for (std::size_t i : {2u, 0u, 3u}) {
        ASSERT_TRUE(w.PieceCameIn(0, requests[i].first, data.data() + requests[i].first, requests[i].second, 0));
        EXPECT_EQ(ReadFile(Data("f.bin.part")), before);
        EXPECT_FALSE(w.HavePiece(0));
    }
    ASSERT_TRUE(w.PieceCameIn(0, requests[1].first, data.data() + requests[1].first, requests[1].second, 0));
    EXPECT_TRUE(w.HavePiece(0));
    EXPECT_TRUE(w.IsVerified(0));
    EXPECT_EQ(ReadFile(Data("f.bin.part")).substr(0, 64), data.substr(0, 64));
    EXPECT_EQ(w.GetAmountLeft(), 36);
    EXPECT_EQ(m_session.amountLeft, 36);
    EXPECT_FLOAT_EQ(m_session.percent, 64.0f);
    EXPECT_EQ(m_session.events, std::vector<std::int32_t>{0});
    EXPECT_GE(m_session.diskChecks, 4);
    EXPECT_EQ(w.GetActiveRequests(0), 0);
    // A late duplicate of a had piece is ignored.
    EXPECT_TRUE(w.PieceCameIn(0, 0, "garbage", 7, 0));
    EXPECT_EQ(ReadFile(Data("f.bin.part")).substr(0, 64), data.substr(0, 64));
}

TEST_F(StorageWrapperTest, AWholePieceIsCompleteWhileItsRequestsAreStillOut)
{
    const std::string data = PatternBytes(64, 3);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 32);
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 8});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    const StorageWrapper::Request first = w.NewRequest(1);
    w.NewRequest(1);
    ASSERT_EQ(w.GetAmountInactive(), 64 - 16);
    w.SetSource(Http);
    ASSERT_TRUE(w.PieceCameIn(1, 0, data.data() + 32, 32, 0));
    w.SetSource(BitTorrent);
    EXPECT_TRUE(w.HavePiece(1));
    EXPECT_FALSE(w.HasInactiveRequests(1));
    // What piece 1 still held is no longer inactive; piece 0 is.
    EXPECT_EQ(w.GetAmountInactive(), 32);
    // The peer's answer comes late and is ignored; losing it adds nothing.
    EXPECT_TRUE(w.PieceCameIn(1, first.first, data.data() + 32, first.second, 0));
    w.RequestLost(1, 8, 8);
    EXPECT_FALSE(w.HasInactiveRequests(1));
    EXPECT_EQ(w.GetAmountInactive(), 32);
}

TEST_F(StorageWrapperTest, ChunksOutsideTheirPieceAreRefused)
{
    const std::string data = PatternBytes(100, 4);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 64);
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 16});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    const std::string big(80, 'x');
    struct Case {
        std::uint32_t piece;
        std::int32_t begin, length;
    };
    for (const Case& c : {Case{0, 60, 5}, Case{0, 0, 65}, Case{1, 30, 7}, Case{1, 0, 37}, Case{0, -1, 4},
                          Case{0, 4, -4}, Case{0, INT32_MAX, 10}, Case{2, 0, 4}, Case{0xFFFFFFFFu, 0, 4}}) {
        EXPECT_FALSE(w.PieceCameIn(c.piece, c.begin, big.data(), c.length, 0))
            << c.piece << " " << c.begin << " " << c.length;
    }
    EXPECT_EQ(w.GetAmountLeft(), 100);
    EXPECT_EQ(ReadFile(Data("f.bin.part")), std::string(100, '\0'));
    // The last piece's last byte fits.
    w.NewRequest(1);
    w.NewRequest(1);
    w.NewRequest(1);
    EXPECT_TRUE(w.PieceCameIn(1, 35, data.data() + 99, 1, 0));
}

TEST_F(StorageWrapperTest, ABadCopyLeavesTheSlotAsItWas)
{
    const std::string data = PatternBytes(96, 8);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 32);
    // Slot 1 holds old bytes that must survive every bad copy.
    const std::string old = PatternBytes(96, 99);
    ASSERT_TRUE(WriteFile(Data("f.bin.part"), old));
    StorageReportCounters report;
    auto rig = OpenRig(torrent, m_session, {.check = 1, .requestSize = 16, .report = &report});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    ASSERT_EQ(w.GetAmountLeft(), 96);
    std::string bad = data.substr(32, 32);
    bad[5] ^= 1;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt % 2 == 0) {
            // From a peer, in two chunks.
            w.NewRequest(1);
            w.NewRequest(1);
            ASSERT_TRUE(w.PieceCameIn(1, 16, bad.data() + 16, 16, 0));
            EXPECT_FALSE(w.PieceCameIn(1, 0, bad.data(), 16, 0));
        } else {
            w.SetSource(Http);
            EXPECT_FALSE(w.PieceCameIn(1, 0, bad.data(), 32, 0));
            w.SetSource(BitTorrent);
        }
        EXPECT_EQ(ReadFile(Data("f.bin.part")), old);
        EXPECT_FALSE(w.HavePiece(1));
        EXPECT_EQ(w.GetInactiveCount(1), 100);
        EXPECT_EQ(w.GetHashFailures(1), attempt);
        EXPECT_TRUE(w.HasFailedHash(1));
        EXPECT_EQ(m_session.dataLost, 32 * attempt);
        EXPECT_EQ(m_session.HasReason(k_reasonBadData), attempt > 3);
        EXPECT_EQ(w.GetAmountInactive(), 96);
    }
    EXPECT_EQ(report.badFromHttp, 2u);
    EXPECT_EQ(report.badFromBitTorrent, 2u);
    EXPECT_TRUE(m_session.Logged("Bad piece(1) was found from HTTP.\n"));
    ASSERT_TRUE(w.PieceCameIn(1, 0, data.data() + 32, 32, 0));
    EXPECT_EQ(ReadFile(Data("f.bin.part")).substr(32, 32), data.substr(32, 32));
}

std::uint32_t g_clock = 0;
std::uint32_t TestClock()
{
    return g_clock;
}

TEST_F(StorageWrapperTest, BadHttpPiecesBanByTheSchedule)
{
    // Ten pieces; every step delivers one bad HTTP copy (a piece and a
    // variant of its bad data) at a time, then the bans are read.
    constexpr std::uint32_t k_hour = 3600000;
    std::string data = PatternBytes(320, 12);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 32);
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 32});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    g_clock = 1000;
    SetBanClock(&TestClock);
    w.SetSource(Http);
    auto deliverBad = [&](std::uint32_t piece, char variant) {
        std::string bad = torrent.Piece(piece);
        bad[0] = static_cast<char>(bad[0] ^ variant);
        EXPECT_FALSE(w.PieceCameIn(piece, 0, bad.data(), 32, 0));
    };
    struct Step {
        const char* what;
        std::uint32_t piece;
        char variant;
        std::uint32_t at;                        // clock at delivery
        std::vector<std::uint32_t> banned;       // pieces banned right after
        std::int32_t failuresOfPiece;            // HTTP failures of the delivered piece
        std::uint32_t banOfPiece;                // its ban's end (0: not looked at)
    };
    const Step steps[] = {
        {"first bad piece", 3, 1, 1000, {}, 0, 0},
        {"same data again bans it", 3, 1, 2000, {3}, 1, 2000 + k_hour},
        {"second distinct bad piece", 5, 1, 3000, {3}, 0, 0},
        // The third distinct one bans all for an hour (and adds two failures each).
        {"third distinct bans all", 7, 1, 4000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 4000 + k_hour},
        {"same data again after", 7, 1, 5000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 5000 + k_hour},
        // The fourth ban of piece 7 lasts four hours.
        {"fourth ban", 7, 1, 6000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, 6000 + 4 * k_hour},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        g_clock = s.at;
        deliverBad(s.piece, s.variant);
        for (std::uint32_t piece = 0; piece < 10; ++piece)
            EXPECT_EQ(w.IsHttpAllowed(piece),
                      std::find(s.banned.begin(), s.banned.end(), piece) == s.banned.end())
                << "piece " << piece;
        EXPECT_EQ(w.GetHttpFailures(s.piece), s.failuresOfPiece);
        if (s.banOfPiece != 0) {
            EXPECT_EQ(w.GetHttpBanUntil(s.piece), s.banOfPiece);
        }
    }
    EXPECT_TRUE(m_session.Logged("Found many of bad pieces through HttpDirect...\n"));
    EXPECT_TRUE(m_session.Logged(
        "The bad piece(7) was found three times and more from the HTTP direct server...\n"));
    // Bans run out with the clock: an hour for most, four for piece 7.
    g_clock = 6000 + k_hour + 1;
    EXPECT_TRUE(w.IsHttpAllowed(0));
    EXPECT_FALSE(w.IsHttpAllowed(7));
    g_clock = 6000 + 4 * k_hour;
    EXPECT_TRUE(w.IsHttpAllowed(7));
    // Wrapping of the millisecond clock does not end a ban early.
    g_clock = 0xFFFFFF00u;
    deliverBad(2, 4);
    deliverBad(2, 4);
    g_clock = 0x100;
    EXPECT_FALSE(w.IsHttpAllowed(2));
    // A good copy clears the piece's failures.
    w.SetSource(BitTorrent);
    ASSERT_TRUE(w.PieceCameIn(2, 0, torrent.Piece(2).data(), 32, 0));
    EXPECT_EQ(w.GetHttpFailures(2), 0);
    SetBanClock(nullptr);
}

TEST_F(StorageWrapperTest, AHadPieceFailingItsUploadReadIsLostAndRecheckedAtTheEnd)
{
    const std::string data = PatternBytes(5 * 40, 21);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 40);
    ASSERT_TRUE(torrent.WriteAll());
    StorageReportCounters report;
    // Without the check every piece is had, not verified.
    auto rig = OpenRig(torrent, m_session, {.check = 0, .requestSize = 16, .report = &report});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    ASSERT_EQ(w.GetAmountLeft(), 0);
    EXPECT_EQ(m_session.completes, 1);
    EXPECT_EQ(m_session.finishes, 1);
    EXPECT_FALSE(w.IsVerified(2));
    m_session.state = k_stateRunning;

    // The lazy check passes for a good piece ...
    std::string out(10, '\0');
    ASSERT_TRUE(w.GetPiece(1, 5, 10, out.data()));
    EXPECT_EQ(out, data.substr(45, 10));
    EXPECT_TRUE(w.IsVerified(1));
    EXPECT_FALSE(w.GetPiece(1, 35, 6, out.data()));
    // ... and loses a bad one.
    {
        std::FILE* file = std::fopen(Data("f.bin").c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 2 * 40 + 3, SEEK_SET);
        std::fputc(data[83] ^ 0x20, file);
        std::fclose(file);
    }
    EXPECT_FALSE(w.GetPiece(2, 0, 10, out.data()));
    EXPECT_FALSE(w.HavePiece(2));
    EXPECT_EQ(w.GetInactiveCount(2), 100);
    EXPECT_EQ(w.GetAmountLeft(), 40);
    EXPECT_TRUE(m_session.HasReason(k_reasonBrokenPiece));
    EXPECT_EQ(m_session.lost, std::vector<std::uint32_t>{2});
    EXPECT_EQ(m_session.events.back(), ~2);
    EXPECT_TRUE(m_session.Logged("A broken piece is found(2)...\n"));
    EXPECT_EQ(report.brokenHadPiece, 1u);
    EXPECT_EQ(w.GetBrokenPieces(), 1);
    EXPECT_TRUE(w.IsRecheckAtFinish());
    // Resume saving stays off for the rest of the session.
    EXPECT_FALSE(w.IsResumeEnabled());
    rig->storage.SetMetaData({1, 2, 3});
    EXPECT_FALSE(w.SaveResumeData());
    EXPECT_TRUE(rig->storage.GetMetaData().empty());

    // The piece comes back; finishing now rechecks every unverified piece,
    // with progress at every piece (fewer than ten of them).
    m_session.recheckPercents.clear();
    ASSERT_TRUE(w.PieceCameIn(2, 0, data.data() + 80, 40, 0));
    EXPECT_FALSE(m_session.HasReason(k_reasonBrokenPiece));
    EXPECT_EQ(report.rechecks, 1u);
    EXPECT_EQ(m_session.recheckPercents, (std::vector<std::int32_t>{0, 0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(m_session.states.back(), k_stateRechecking);
    EXPECT_EQ(m_session.completes, 2);
    EXPECT_FALSE(w.IsRecheckAtFinish());
    EXPECT_EQ(ReadFile(Data("f.bin")), data);
}

TEST_F(StorageWrapperTest, TheRecheckAtTheEndFindsPiecesThatWentBad)
{
    const std::string data = PatternBytes(12 * 16, 5);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 16);
    ASSERT_TRUE(torrent.WriteAll());
    auto rig = OpenRig(torrent, m_session, {.check = 0, .requestSize = 16});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    m_session.restartOnBroken = true;
    // One had piece fails an upload check; piece 9 goes bad on disk too.
    std::string bytes = data;
    bytes[3 * 16] ^= 1;
    bytes[9 * 16 + 2] ^= 1;
    ASSERT_TRUE(WriteFile(Data("f.bin"), bytes));
    std::string out(4, '\0');
    EXPECT_FALSE(w.GetPiece(3, 0, 4, out.data()));
    EXPECT_TRUE(w.NeedsRestart());
    EXPECT_TRUE(m_session.Logged("A broken piece is found. restarting(3)...\n"));
    w.ClearRestart();
    m_session.recheckPercents.clear();
    ASSERT_TRUE(WriteFile(Data("f.bin"), data.substr(0, 9 * 16) + bytes.substr(9 * 16)));
    // The piece comes back, the recheck finds piece 9: the download goes on.
    EXPECT_FALSE(w.PieceCameIn(3, 0, data.data() + 48, 16, 0));
    EXPECT_FALSE(w.HavePiece(9));
    EXPECT_EQ(w.GetAmountLeft(), 16);
    EXPECT_FALSE(w.IsEndgame());
    // Twelve pieces report progress at every piece (the step is 1), after
    // the first 0 of the start.
    ASSERT_EQ(m_session.recheckPercents.size(), 13u);
    EXPECT_EQ(m_session.recheckPercents[2], 8);
    EXPECT_EQ(m_session.recheckPercents[12], 91);
    ASSERT_TRUE(w.PieceCameIn(9, 0, data.data() + 9 * 16, 16, 0));
    EXPECT_EQ(m_session.recheckPercents.back(), 91);   // no second recheck
    EXPECT_EQ(ReadFile(Data("f.bin")), data);
}

TEST_F(StorageWrapperTest, ARangeOfAnOpenFileMapsToThePiecesCoveringIt)
{
    // Files of 100 and 300 bytes, pieces of 64.
    TestTorrent torrent(m_data, {{"a", PatternBytes(100, 1)}, {"b", PatternBytes(300, 2)}}, 64);
    auto rig = OpenRig(torrent, m_session, {.requestSize = 16});
    ASSERT_TRUE(rig);
    const FileHandle a = rig->storage.FindFile(torrent.Path("a"))->handle;
    const FileHandle b = rig->storage.FindFile(torrent.Path("b"))->handle;
    struct Case {
        FileHandle handle;
        std::int64_t offset, count;
        std::vector<std::uint32_t> pieces;
    };
    const Case cases[] = {
        {a, 0, 1, {0}},      {a, 63, 2, {0, 1}},      {a, 0, 100, {0, 1}}, {b, 0, 1, {1}},
        {b, 28, 64, {2}}, {b, 28, 65, {2, 3}}, {b, 299, 1, {6}},       {b, 200, 500, {4, 5, 6}},
        {b, 10, 0, {}},      {nullptr, 0, 10, {}},     {a, -1, 10, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rig->wrapper.GetPiecesOfFileRange(c.handle, c.offset, c.count), c.pieces)
            << c.offset << "+" << c.count;
}

TEST_F(StorageWrapperTest, ATorrentWithoutPiecesIsCompleteAtOnce)
{
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize({{Data("empty"), 0}}, 0, 0));
    StorageWrapper w;
    ASSERT_TRUE(w.Initialize(&m_session, &storage, 16384, {}, 16384, 1, nullptr, 0, 1, nullptr));
    EXPECT_EQ(m_session.completes, 1);
    EXPECT_EQ(m_session.pieceCount, 0u);
    EXPECT_EQ(w.GetAmountLeft(), 0);
    EXPECT_TRUE(m_session.states.empty());
}

TEST_F(StorageWrapperTest, ArgumentsThatDoNotDescribeATorrentAreRefused)
{
    TestTorrent torrent(m_data, {{"f", PatternBytes(100, 1)}}, 32);
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize(torrent.Entries(), 0, 0));
    std::vector<Sha1Digest> digests = torrent.Digests();
    StorageWrapper w;
    EXPECT_FALSE(w.Initialize(&m_session, &storage, 0, digests, 32, 1, nullptr, 0, 1, nullptr));
    EXPECT_FALSE(w.Initialize(&m_session, &storage, 16, digests, 0, 1, nullptr, 0, 1, nullptr));
    EXPECT_FALSE(w.Initialize(&m_session, &storage, 16, digests, 16, 1, nullptr, 0, 1, nullptr));
    digests.push_back({});
    EXPECT_FALSE(w.Initialize(&m_session, &storage, 16, digests, 32, 1, nullptr, 0, 1, nullptr));
    EXPECT_EQ(m_session.pieceCount, 0u);
}

TEST_F(StorageWrapperTest, TheStartCheckFindsDisplacedPiecesAndTheShortLastPiece)
{
    // Five pieces of 64 bytes, the last of 20. The file holds three slots:
    // slot 0 the data of piece 3, slot 1 piece 1, slot 2 the last piece
    // followed by junk. Pieces 3 and 4 have no slot of their own on disk.
    constexpr std::uint32_t k_length = 64;
    const std::string data = PatternBytes(4 * k_length + 20, 31);
    TestTorrent torrent(m_data, {{"f.bin", data}}, k_length);
    const std::string onDisk = torrent.Piece(3) + torrent.Piece(1) + torrent.Piece(4) + PatternBytes(44, 2);
    ASSERT_TRUE(WriteFile(Data("f.bin.part"), onDisk));
    StorageReportCounters report;
    auto rig = OpenRig(torrent, m_session, {.requestSize = 16, .report = &report});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    EXPECT_EQ(w.GetHaveBytes(), std::string(1, '\x58'));   // pieces 1, 3, 4
    EXPECT_EQ(w.GetPlace(0), -1);
    EXPECT_EQ(w.GetPlace(1), 1);
    EXPECT_EQ(w.GetPlace(2), -1);
    EXPECT_EQ(w.GetPlace(3), 0);
    EXPECT_EQ(w.GetPlace(4), 2);
    EXPECT_EQ(w.GetHoles(), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(w.GetAmountLeft(), 2 * k_length);

    // One line per slot that was read: number, expected digest, full and
    // short digests.
    const std::vector<std::string> lines = m_log.Lines("session/storageinit.log");
    ASSERT_EQ(lines.size(), 3u);
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        const std::string bytes = onDisk.substr(slot * k_length, k_length);
        EXPECT_EQ(lines[slot], std::to_string(slot) + "\t" + ToHex(torrent.Digests()[slot].data(), 20) + " " +
                                   ToHex(Sha1OfString(bytes).data(), 20) + " " +
                                   ToHex(Sha1OfString(bytes.substr(0, 20)).data(), 20));
    }

    // The missing pieces arrive; the displaced ones move home on the way.
    ASSERT_TRUE(w.PieceCameIn(0, 0, data.data(), k_length, 0));
    EXPECT_EQ(w.GetPlace(3), 3);
    EXPECT_EQ(w.GetPlace(0), 0);
    w.SetSource(Http);
    ASSERT_TRUE(w.PieceCameIn(2, 0, data.data() + 2 * k_length, k_length, 0));
    EXPECT_EQ(w.GetPlace(4), 4);
    EXPECT_EQ(w.GetPlace(2), 2);
    EXPECT_EQ(m_session.completes, 1);
    EXPECT_EQ(ReadFile(Data("f.bin")), data);
    EXPECT_EQ(report.brokenHadPiece, 0u);
}

// Every piece read from the disk is preceded by the pause (1 ms outside
// background mode), also while the hash of the piece before it runs, and
// its line and outcome come in piece order.
TEST_F(StorageWrapperTest, TheStartCheckPausesBeforeEveryPieceAndDecidesInOrder)
{
    constexpr std::uint32_t k_pieces = 120;
    constexpr std::uint32_t k_length = 4096;
    const std::string data = PatternBytes(k_pieces * k_length - 100, 7);
    TestTorrent torrent(m_data, {{"f.bin", data}}, k_length);
    ASSERT_TRUE(torrent.WriteAll());
    const auto start = std::chrono::steady_clock::now();
    auto rig = OpenRig(torrent, m_session, {.requestSize = 1024});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(rig);
    EXPECT_GE(took, std::chrono::milliseconds(k_pieces));
    EXPECT_EQ(rig->wrapper.GetAmountLeft(), 0);
    EXPECT_EQ(m_session.completes, 1);
    const std::vector<std::string> lines = m_log.Lines("session/storageinit.log");
    ASSERT_EQ(lines.size(), k_pieces);
    for (std::uint32_t piece = 0; piece < k_pieces; ++piece) {
        const std::string expected = ToHex(torrent.Digests()[piece].data(), 20);
        EXPECT_EQ(lines[piece].substr(0, lines[piece].find(' ')), std::to_string(piece) + "\t" + expected);
        EXPECT_EQ(lines[piece].substr(lines[piece].find(' ') + 1, 40), expected) << piece;
    }
}

// Opens, reads and writes that reach the file stack while a test records
// them (a layer of the test's own on top of the stack, pushed once for the
// process). A write keeps the bytes it wrote; an open, the path and the
// handle it gave.
struct FileIo {
    std::uint32_t op = 0;
    Tarvolin::File::FileHandle handle = nullptr;
    std::uint64_t offset = 0;
    std::string bytes;   // a write's bytes, an open's path
};
std::mutex g_ioLock;
bool g_recordIo = false;
std::vector<FileIo> g_io;
// While set, every write fails (after it is recorded).
std::atomic<bool> g_failWrites{false};

bool RecordIo(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
{
    FileIo io;
    io.op = request->op;
    io.offset = request->offset;
    if (io.op == Tarvolin::File::FileStackOp::WriteAt && request->buffer != nullptr)
        io.bytes.assign(static_cast<const char*>(request->buffer), request->count);
    io.handle = request->handle;
    const bool passed = io.op == Tarvolin::File::FileStackOp::WriteAt && g_failWrites.load()
                            ? false
                            : Tarvolin::File::PassToNextLayer(layer, request);
    if (io.op == Tarvolin::File::FileStackOp::Open) {
        if (!passed || request->path == nullptr)
            return passed;
        io.handle = request->handle;
        io.bytes = request->path;
    }
    std::lock_guard<std::mutex> hold(g_ioLock);
    if (g_recordIo)
        g_io.push_back(std::move(io));
    return passed;
}

Tarvolin::File::FileStackLayer MakeIoTable()
{
    Tarvolin::File::FileStackLayer table{};
    for (const std::uint32_t op :
         {Tarvolin::File::FileStackOp::Open, Tarvolin::File::FileStackOp::WriteAt, Tarvolin::File::FileStackOp::ReadAt})
        table.slots[Tarvolin::File::FileStackSlotIndex(op)] = &RecordIo;
    return table;
}

const Tarvolin::File::FileStackLayer g_ioTable = MakeIoTable();

// The data reads and writes of a torrent's files, in torrent positions,
// while the object lives. Handles are told apart by the opens recorded
// (a handle that was closed may come back for another file), so the
// object must be made before the storage opens its files.
class StorageIo {
public:
    struct Write {
        std::int64_t position;
        std::string bytes;
    };
    StorageIo()
    {
        static const bool pushed = [] {
            Tarvolin::File::EnsureDefaultFileStack();
            return Tarvolin::File::PushFileStack(&g_ioTable) != nullptr;
        }();
        EXPECT_TRUE(pushed);
        std::lock_guard<std::mutex> hold(g_ioLock);
        g_io.clear();
        g_recordIo = true;
    }
    ~StorageIo()
    {
        g_failWrites = false;
        std::lock_guard<std::mutex> hold(g_ioLock);
        g_recordIo = false;
        g_io.clear();
    }
    StorageIo(const StorageIo&) = delete;
    StorageIo& operator=(const StorageIo&) = delete;

    // From here on only reads and writes count (the opens are kept).
    void Mark()
    {
        std::lock_guard<std::mutex> hold(g_ioLock);
        m_mark = g_io.size();
    }
    std::vector<Write> Writes(const TestTorrent& torrent) const
    {
        std::vector<Write> writes;
        Walk(torrent, [&](const FileIo& io, std::int64_t position) {
            if (io.op == Tarvolin::File::FileStackOp::WriteAt)
                writes.push_back({position, io.bytes});
        });
        return writes;
    }
    int Reads(const TestTorrent& torrent) const
    {
        int reads = 0;
        Walk(torrent, [&](const FileIo& io, std::int64_t) { reads += io.op == Tarvolin::File::FileStackOp::ReadAt; });
        return reads;
    }

private:
    template <class Visit>
    void Walk(const TestTorrent& torrent, Visit visit) const
    {
        std::map<std::string, std::int64_t> starts;
        std::int64_t start = 0;
        for (const TestFile& file : torrent.Files()) {
            starts[torrent.Path(file.path)] = start;
            starts[torrent.Path(file.path) + ".part"] = start;
            start += static_cast<std::int64_t>(file.content.size());
        }
        std::map<Tarvolin::File::FileHandle, std::int64_t> open;
        std::lock_guard<std::mutex> hold(g_ioLock);
        for (std::size_t i = 0; i < g_io.size(); ++i) {
            const FileIo& io = g_io[i];
            if (io.op == Tarvolin::File::FileStackOp::Open) {
                const auto found = starts.find(io.bytes);
                if (found != starts.end())
                    open[io.handle] = found->second;
                else
                    open.erase(io.handle);
                continue;
            }
            const auto found = open.find(io.handle);
            if (i >= m_mark && found != open.end())
                visit(io, found->second + static_cast<std::int64_t>(io.offset));
        }
    }
    std::size_t m_mark = 0;
};

// The writes put the torrent's own data at its own place, each byte once,
// and cover exactly the given pieces' slots: no fill, no moves, nothing
// written twice.
void ExpectEachPieceWrittenOnceAtHome(const std::vector<StorageIo::Write>& recorded, const TestTorrent& torrent,
                                      const std::vector<std::uint32_t>& pieces)
{
    const std::string& data = torrent.Data();
    std::vector<StorageIo::Write> writes = recorded;
    std::sort(writes.begin(), writes.end(),
              [](const StorageIo::Write& a, const StorageIo::Write& b) { return a.position < b.position; });
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    std::vector<std::uint32_t> sorted = pieces;
    std::sort(sorted.begin(), sorted.end());
    for (const std::uint32_t piece : sorted) {
        const std::int64_t begin = std::int64_t(piece) * torrent.PieceLength();
        const std::int64_t end = std::min<std::int64_t>(begin + torrent.PieceLength(), std::int64_t(data.size()));
        if (!expected.empty() && expected.back().second == begin)
            expected.back().second = end;
        else
            expected.emplace_back(begin, end);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> covered;
    for (const StorageIo::Write& write : writes) {
        const std::int64_t end = write.position + std::int64_t(write.bytes.size());
        ASSERT_LE(end, std::int64_t(data.size()));
        EXPECT_EQ(write.bytes, data.substr(static_cast<std::size_t>(write.position), write.bytes.size()))
            << "the write at " << write.position << " is not the data that belongs there";
        if (!covered.empty() && covered.back().second == write.position)
            covered.back().second = end;
        else
            covered.emplace_back(write.position, end);
    }
    EXPECT_EQ(covered, expected) << "slots written, in torrent positions (overlaps show as breaks)";
}

// sha256sum of files, in the order given.
std::vector<std::string> FileDigests(const std::vector<std::string>& paths)
{
    std::vector<std::string> arguments = {"sha256sum", "--"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const auto run = Tarvolin::Test::RunProgram(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> digests;
    for (const std::string& line : TestHelp::SplitLines(run.output))
        digests.push_back(line.substr(0, 64));
    return digests;
}

// The torrent's files after the download, against the same files written
// from the source in a folder beside it.
void ExpectFilesMatchTheSource(const TestTorrent& torrent, const std::string& sourceFolder)
{
    const TestTorrent source(sourceFolder, torrent.Files(), torrent.PieceLength());
    ASSERT_TRUE(source.WriteAll());
    std::vector<std::string> got, want;
    for (const TestFile& file : torrent.Files()) {
        got.push_back(torrent.Path(file.path));
        want.push_back(source.Path(file.path));
    }
    const std::vector<std::string> expected = FileDigests(want);
    ASSERT_EQ(expected.size(), want.size());
    EXPECT_EQ(FileDigests(got), expected);
}

// The holes that should be left: every slot not yet placed, in order.
std::vector<std::int32_t> UnplacedSlots(const StorageWrapper& w)
{
    std::vector<bool> used(w.GetPieceCount(), false);
    for (std::uint32_t piece = 0; piece < w.GetPieceCount(); ++piece)
        if (w.GetPlace(piece) >= 0)
            used[static_cast<std::size_t>(w.GetPlace(piece))] = true;
    std::vector<std::int32_t> holes;
    for (std::uint32_t slot = 0; slot < w.GetPieceCount(); ++slot)
        if (!used[slot])
            holes.push_back(static_cast<std::int32_t>(slot));
    return holes;
}

std::vector<std::uint32_t> Shuffled(std::uint32_t count, std::uint32_t seed)
{
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i)
        order[i] = i;
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    return order;
}

// Every chunk of a piece, in the order of its requests, as from a peer.
bool DeliverInChunks(StorageWrapper& w, const TestTorrent& torrent, std::uint32_t piece)
{
    const std::string data = torrent.Piece(piece);
    std::vector<StorageWrapper::Request> requests;
    while (w.HasInactiveRequests(piece))
        requests.push_back(w.NewRequest(piece));
    bool ok = true;
    for (const StorageWrapper::Request& r : requests)
        ok = w.PieceCameIn(piece, r.first, data.data() + r.first, r.second, 0) && ok;
    return ok;
}

// A fresh download writes every piece once, straight to its own slot, in
// any arrival order: nothing is read back, no slot is filled first, no
// piece moves, and the holes stay every slot not placed yet, in order.
TEST_F(StorageWrapperTest, PiecesArrivingWithoutPreallocationGoStraightToTheirOwnSlots)
{
    // Pieces of 64 bytes over three files, the last piece short; piece 1
    // is all zeros (what a sparse region reads as), pieces 15 and 28 span
    // two files.
    std::string flat = PatternBytes(37 * 64 - 20, 17);
    std::fill(flat.begin() + 64, flat.begin() + 128, '\0');
    const std::vector<TestFile> three = {
        {"a.bin", flat.substr(0, 1000)}, {"d/b.bin", flat.substr(1000, 800)}, {"c.bin", flat.substr(1800)}};
    const std::vector<TestFile> one = {{"f.bin", PatternBytes(3 * 32, 17)}};
    struct Case {
        const char* name;
        std::vector<TestFile> files;
        std::uint32_t pieceLength;
        std::uint32_t requestSize;
        std::vector<std::uint32_t> order;
    };
    const Case cases[] = {
        {"in order", one, 32, 32, {0, 1, 2}},
        {"backwards", one, 32, 32, {2, 1, 0}},
        {"last first", one, 32, 16, {1, 2, 0}},
        {"middle last", one, 32, 16, {2, 0, 1}},
        {"first in the middle", one, 32, 32, {1, 0, 2}},
        {"three files, shuffled", three, 64, 16, Shuffled(37, 5)},
        {"three files, shuffled again", three, 64, 64, Shuffled(37, 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::remove_all(m_folder.Path("src"));
        const TestTorrent torrent(m_data, c.files, c.pieceLength);
        RecordingSession session;
        StorageIo io;
        auto rig = OpenRig(torrent, session, {.requestSize = c.requestSize});
        ASSERT_TRUE(rig);
        StorageWrapper& w = rig->wrapper;
        EXPECT_EQ(w.GetHoles(), UnplacedSlots(w));
        ASSERT_EQ(w.GetHoles().size(), torrent.PieceCount());

        // A bad copy of the first piece places it at home and writes
        // nothing: no fill, and the bad bytes stay in memory.
        std::string bad = torrent.Piece(c.order[0]);
        bad[1] ^= 1;
        EXPECT_FALSE(w.PieceCameIn(c.order[0], 0, bad.data(), static_cast<std::int32_t>(bad.size()), 0));
        EXPECT_EQ(w.GetPlace(c.order[0]), static_cast<std::int32_t>(c.order[0]));
        EXPECT_TRUE(io.Writes(torrent).empty());
        for (const TestFile& file : c.files)
            EXPECT_EQ(std::filesystem::file_size(torrent.Path(file.path) + ".part"), 0u) << file.path;

        for (const std::uint32_t piece : c.order) {
            ASSERT_TRUE(DeliverInChunks(w, torrent, piece)) << "piece " << piece;
            EXPECT_EQ(w.GetPlace(piece), static_cast<std::int32_t>(piece));
            EXPECT_EQ(w.GetHoles(), UnplacedSlots(w)) << "after piece " << piece;
        }
        EXPECT_EQ(session.completes, 1);
        EXPECT_TRUE(w.GetHoles().empty());
        EXPECT_EQ(io.Reads(torrent), 0) << "nothing is read back or moved";
        ExpectEachPieceWrittenOnceAtHome(io.Writes(torrent), torrent, c.order);
        rig.reset();
        ExpectFilesMatchTheSource(torrent, m_folder.Path("src"));
    }
}

// A download that stops half-way, with one piece begun and not complete,
// goes on at the next start: from its resume record (whose holes are then
// not at the front), or without one from the start check over the
// half-written sparse files. Either way every piece still missing is
// written once at home and the files end right; the record's pieces are
// read back once, for their check before the completion.
TEST_F(StorageWrapperTest, AStopHalfWayGoesOnRightWithAndWithoutItsRecord)
{
    // Pieces of 64 bytes over three files; piece 1 is all zeros, so the
    // start check finds it in the never-written region that reads as
    // zeros (its data is right there, as the hash shows).
    std::string flat = PatternBytes(37 * 64 - 20, 23);
    std::fill(flat.begin() + 64, flat.begin() + 128, '\0');
    const std::vector<TestFile> files = {
        {"a.bin", flat.substr(0, 1000)}, {"d/b.bin", flat.substr(1000, 800)}, {"c.bin", flat.substr(1800)}};
    // Scattered over all three files: 15 spans a.bin and b.bin, 36 is the
    // short last piece, and c.bin gets all its bytes' length on disk.
    const std::vector<std::uint32_t> first = {30, 4, 12, 36, 0, 21, 9, 26, 15, 3, 33, 18};
    constexpr std::uint32_t k_begun = 7;
    struct Case {
        const char* name;
        std::uint8_t resume;
        bool zerosFound;   // the start check finds piece 1
    };
    for (const Case& c : {Case{"with its record", 1, false}, Case{"without a record", 0, true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::remove_all(m_folder.Path("src"));
        std::filesystem::remove_all(m_logs + "/session");
        const TestTorrent torrent(m_data, files, 64);
        std::vector<std::int32_t> savedHoles;
        {
            RecordingSession session;
            auto rig = OpenRig(torrent, session, {.requestSize = 16, .resume = c.resume});
            ASSERT_TRUE(rig);
            StorageWrapper& w = rig->wrapper;
            for (const std::uint32_t piece : first)
                ASSERT_TRUE(DeliverInChunks(w, torrent, piece)) << piece;
            // One chunk of piece 7 comes; the rest never does.
            const StorageWrapper::Request r = w.NewRequest(k_begun);
            ASSERT_TRUE(w.PieceCameIn(k_begun, r.first, torrent.Piece(k_begun).data() + r.first, r.second, 0));
            EXPECT_EQ(w.GetPlace(k_begun), static_cast<std::int32_t>(k_begun));
            savedHoles = w.GetHoles();
            EXPECT_EQ(savedHoles, UnplacedSlots(w));
            ASSERT_FALSE(savedHoles.empty());
            EXPECT_NE(savedHoles.front(), 0) << "the holes do not begin at the front";
            session.state = k_stateRunning;
            EXPECT_EQ(w.SaveResumeData(), c.resume != 0);
        }
        // Half-written: b.bin is shorter than its length (its last pieces
        // are missing), a.bin has its whole length (piece 15 ends it) and
        // reads as zeros where pieces are missing.
        EXPECT_LT(std::filesystem::file_size(torrent.Path("d/b.bin.part")), 800u);

        RecordingSession session;
        StorageIo io;
        auto rig = OpenRig(torrent, session, {.requestSize = 16, .resume = c.resume});
        ASSERT_TRUE(rig);
        StorageWrapper& w = rig->wrapper;
        EXPECT_EQ(session.Logged("Loading meta data file...\n"), c.resume != 0);
        EXPECT_EQ(m_log.Lines("session/storageinit.log").empty(), c.resume != 0) << "hashed only without a record";
        std::vector<std::uint32_t> had = first;
        if (c.zerosFound)
            had.push_back(1);
        for (std::uint32_t piece = 0; piece < torrent.PieceCount(); ++piece) {
            const bool expected = std::find(had.begin(), had.end(), piece) != had.end();
            EXPECT_EQ(w.HavePiece(piece), expected) << piece;
            if (expected) {
                EXPECT_EQ(w.GetPlace(piece), static_cast<std::int32_t>(piece));
            }
        }
        EXPECT_EQ(w.GetHoles(), UnplacedSlots(w));
        if (c.resume != 0) {
            EXPECT_EQ(w.GetHoles(), savedHoles);
            EXPECT_EQ(w.GetPlace(k_begun), static_cast<std::int32_t>(k_begun));
        }

        io.Mark();
        std::vector<std::uint32_t> rest;
        for (const std::uint32_t piece : Shuffled(torrent.PieceCount(), 9))
            if (!w.HavePiece(piece))
                rest.push_back(piece);
        for (const std::uint32_t piece : rest) {
            ASSERT_TRUE(DeliverInChunks(w, torrent, piece)) << piece;
            EXPECT_EQ(w.GetHoles(), UnplacedSlots(w)) << "after piece " << piece;
        }
        EXPECT_EQ(session.completes, 1);
        // Nothing moves; the pieces the record vouched for are read once
        // each (one read per file they touch), for their check before the
        // download is complete.
        int checkReads = 0;
        if (c.resume != 0)
            for (const std::uint32_t piece : first)
                checkReads += static_cast<int>(
                    rig->storage.GetIntervals(std::int64_t(piece) * 64, w.GetPieceSize(piece)).size());
        EXPECT_EQ(io.Reads(torrent), checkReads);
        ExpectEachPieceWrittenOnceAtHome(io.Writes(torrent), torrent, rest);
        rig.reset();
        ExpectFilesMatchTheSource(torrent, m_folder.Path("src"));
    }
}

// Where the own slot holds another piece's data (found there by the start
// check), that piece still moves out to the lowest hole left, also after
// pieces took holes from the middle of the list, and comes home in time.
// A move whose write fails leaves the places as they were and gives the
// hole back, in front.
TEST_F(StorageWrapperTest, ADisplacedPieceMovesToTheLowestHoleLeft)
{
    // Six pieces of 32 bytes; the file holds only slot 0, with the data of
    // piece 4.
    const std::string data = PatternBytes(6 * 32, 41);
    const TestTorrent torrent(m_data, {{"f.bin", data}}, 32);
    ASSERT_TRUE(WriteFile(Data("f.bin.part"), torrent.Piece(4)));
    StorageIo io;
    auto rig = OpenRig(torrent, m_session, {.requestSize = 32});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    ASSERT_TRUE(w.HavePiece(4));
    ASSERT_EQ(w.GetPlace(4), 0);
    ASSERT_EQ(w.GetHoles(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    io.Mark();
    struct Step {
        std::uint32_t piece;
        bool writeFails;
        std::vector<std::int32_t> holes;   // after it
        std::int32_t placeOf4;
        int reads;                         // reads so far
    };
    const Step steps[] = {
        {2, false, {1, 3, 4, 5}, 0, 0},
        {1, false, {3, 4, 5}, 0, 0},
        // Slot 0 holds piece 4: it is to move to slot 3, the lowest hole
        // left, but the write fails.
        {0, true, {3, 4, 5}, 0, 1},
        // Now it moves.
        {0, false, {4, 5}, 3, 2},
        // Slot 3 holds piece 4: the lowest hole is 4, its own; it goes
        // home (read, checked, written) and piece 3 takes slot 3.
        {3, false, {5}, 4, 3},
        {5, false, {}, 4, 3},
    };
    bool failed = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.piece << (s.writeFails ? ", write fails" : ""));
        g_failWrites = s.writeFails;
        EXPECT_EQ(w.PieceCameIn(s.piece, 0, torrent.Piece(s.piece).data(), 32, 0), !s.writeFails);
        g_failWrites = false;
        failed = failed || s.writeFails;
        EXPECT_EQ(w.HasIoError(), failed) << "the error stays for the session to see";
        EXPECT_EQ(w.HavePiece(s.piece), !s.writeFails);
        EXPECT_EQ(w.GetPlace(s.piece), s.writeFails ? -1 : static_cast<std::int32_t>(s.piece));
        EXPECT_EQ(w.GetHoles(), s.holes);
        EXPECT_EQ(w.GetPlace(4), s.placeOf4);
        EXPECT_TRUE(w.HavePiece(4));
        EXPECT_EQ(io.Reads(torrent), s.reads);
    }
    EXPECT_EQ(m_session.completes, 1);
    EXPECT_FALSE(m_session.HasReason(k_reasonBrokenPiece));
    rig.reset();
    EXPECT_EQ(ReadFile(Data("f.bin")), data);
}

// Flushes that reach the file stack, by handle (a layer of the test's own
// on top of the stack, pushed once for the process).
// While g_holdFlushes is set, a flush waits (after it is recorded) until
// it is cleared; g_flushResults has what each flush that went on answered.
std::mutex g_flushLock;
std::condition_variable g_flushChanged;
std::vector<Tarvolin::File::FileHandle> g_flushes;
std::vector<bool> g_flushResults;
bool g_holdFlushes = false;

bool RecordFlush(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request)
{
    {
        std::unique_lock<std::mutex> hold(g_flushLock);
        g_flushes.push_back(request->handle);
        g_flushChanged.notify_all();
        // Bounded: a flush made on the test's own thread must not hang it.
        g_flushChanged.wait_for(hold, std::chrono::seconds(30), [] { return !g_holdFlushes; });
    }
    const bool flushed = Tarvolin::File::PassToNextLayer(layer, request);
    std::lock_guard<std::mutex> hold(g_flushLock);
    g_flushResults.push_back(flushed);
    g_flushChanged.notify_all();
    return flushed;
}

Tarvolin::File::FileStackLayer MakeFlushTable()
{
    Tarvolin::File::FileStackLayer table{};
    table.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::Flush)] = &RecordFlush;
    return table;
}

const Tarvolin::File::FileStackLayer g_flushTable = MakeFlushTable();

bool PushFlushRecorderOnce()
{
    static const bool pushed = [] {
        Tarvolin::File::EnsureDefaultFileStack();
        return Tarvolin::File::PushFileStack(&g_flushTable) != nullptr;
    }();
    return pushed;
}

// Files reach the disk as they complete, not as their blocks come: a file
// is flushed once every piece covering it is in, and every file when the
// download completes (before the files take their final names).
TEST_F(StorageWrapperTest, AFileIsFlushedWhenItCompletes)
{
    ASSERT_TRUE(PushFlushRecorderOnce());
    // Pieces of 32 bytes: piece 1 ends the first file and begins the
    // second, piece 2 lies in the second, piece 3 is the third file.
    const std::string data = PatternBytes(4 * 32, 8);
    TestTorrent torrent(m_data, {{"a.bin", data.substr(0, 48)}, {"b.bin", data.substr(48, 48)},
                                 {"c.bin", data.substr(96)}},
                        32);
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 16});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    const auto flushesOf = [&](const std::string& name) {
        // Flushes run on the storage's own thread: those asked for so far
        // are over first.
        rig->storage.WaitForFlushes();
        const TorrentStorage::OpenFile* file = rig->storage.FindFile(Data(name));
        std::lock_guard<std::mutex> hold(g_flushLock);
        return file == nullptr ? -1 : static_cast<int>(std::count(g_flushes.begin(), g_flushes.end(), file->handle));
    };
    {
        std::lock_guard<std::mutex> hold(g_flushLock);
        g_flushes.clear();
    }
    const auto block = [&](std::uint32_t piece, std::int32_t begin) {
        w.NewRequest(piece);
        return w.PieceCameIn(piece, begin, data.data() + piece * 32 + begin, 16, 0);
    };
    ASSERT_TRUE(block(0, 0));
    ASSERT_TRUE(block(0, 16));
    EXPECT_EQ(flushesOf("a.bin"), 0) << "a.bin still lacks piece 1";
    ASSERT_TRUE(block(3, 0));
    ASSERT_TRUE(block(3, 16));
    EXPECT_EQ(flushesOf("c.bin"), 1) << "c.bin is all of piece 3";
    ASSERT_TRUE(block(1, 0));
    EXPECT_EQ(flushesOf("a.bin"), 0) << "not per block";
    ASSERT_TRUE(block(1, 16));
    EXPECT_EQ(flushesOf("a.bin"), 1);
    EXPECT_EQ(flushesOf("b.bin"), 0) << "b.bin still lacks piece 2";
    EXPECT_EQ(flushesOf("c.bin"), 1);
    {
        std::lock_guard<std::mutex> hold(g_flushLock);
        g_flushes.clear();
    }
    const std::vector<Tarvolin::File::FileHandle> before = {
        rig->storage.FindFile(Data("a.bin"))->handle, rig->storage.FindFile(Data("b.bin"))->handle,
        rig->storage.FindFile(Data("c.bin"))->handle};
    ASSERT_TRUE(block(2, 0));
    ASSERT_TRUE(block(2, 16));
    EXPECT_EQ(m_session.completes, 1);
    std::lock_guard<std::mutex> hold(g_flushLock);
    for (const Tarvolin::File::FileHandle handle : before)
        EXPECT_GE(std::count(g_flushes.begin(), g_flushes.end(), handle), 1) << "every file at the end";
    EXPECT_EQ(ReadFile(Data("b.bin")), data.substr(48, 48));
}

// The flush of a completed file goes on beside the caller: the piece that
// completed the file is in at once, and the file's handle stays open
// until its flush ends (closing waits for it).
TEST_F(StorageWrapperTest, AFlushRunsBesideTheCallerAndItsFileStaysOpenUntilItEnds)
{
    ASSERT_TRUE(PushFlushRecorderOnce());
    const std::string data = PatternBytes(2 * 32, 9);
    TestTorrent torrent(m_data, {{"a.bin", data.substr(0, 32)}, {"b.bin", data.substr(32)}}, 32);
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 16});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    {
        std::lock_guard<std::mutex> hold(g_flushLock);
        g_flushes.clear();
        g_flushResults.clear();
        g_holdFlushes = true;
    }
    // Whatever happens below, no flush stays held after the test.
    struct Release {
        ~Release()
        {
            std::lock_guard<std::mutex> hold(g_flushLock);
            g_holdFlushes = false;
            g_flushChanged.notify_all();
        }
    } release;
    for (const std::int32_t begin : {0, 16}) {
        w.NewRequest(0);
        ASSERT_TRUE(w.PieceCameIn(0, begin, data.data() + begin, 16, 0));
    }
    EXPECT_TRUE(w.HavePiece(0)) << "the piece is in while its file's flush is held";
    const Tarvolin::File::FileHandle handle = rig->storage.FindFile(Data("a.bin"))->handle;
    {
        std::unique_lock<std::mutex> hold(g_flushLock);
        ASSERT_TRUE(g_flushChanged.wait_for(hold, std::chrono::seconds(20), [&] {
            return std::count(g_flushes.begin(), g_flushes.end(), handle) == 1;
        })) << "a.bin's flush never began";
    }
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([&] {
        rig->storage.CloseAll();
        closed.set_value();
    });
    // A close that does not wait for the flush ends at once; one that
    // waits is still waiting when this short look ends.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the handle was closed under its flush";
    {
        std::lock_guard<std::mutex> hold(g_flushLock);
        g_holdFlushes = false;
        g_flushChanged.notify_all();
    }
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    closer.join();
    std::lock_guard<std::mutex> hold(g_flushLock);
    ASSERT_EQ(g_flushResults.size(), 1u);
    EXPECT_TRUE(g_flushResults[0]) << "the flush found its file open";
}

TEST_F(StorageWrapperTest, TheSummaryCountsPiecesBySourceWhileLoggingIsOn)
{
    DownloaderLogSettings::Get().SetLevel(1);
    const std::uint32_t before[3] = {GetCompletedPieceCount(BitTorrent), GetCompletedPieceCount(Http),
                                     GetCompletedPieceCount(Streaming)};
    const std::string data = PatternBytes(4 * 32, 2);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 32);
    {
        auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 32});
        ASSERT_TRUE(rig);
        StorageWrapper& w = rig->wrapper;
        ASSERT_TRUE(w.PieceCameIn(0, 0, data.data(), 32, 0));
        w.SetSource(Http);
        ASSERT_TRUE(w.PieceCameIn(1, 0, data.data() + 32, 32, 0));
        ASSERT_TRUE(w.PieceCameIn(2, 0, data.data() + 64, 32, 0));
        // The streaming layer stored piece 3 itself.
        ASSERT_TRUE(rig->storage.Write(96, data.data() + 96, 32));
        w.SetSource(Streaming);
        ASSERT_TRUE(w.PieceCameIn(3, 0, data.data() + 96, 32, 1));
    }
    DownloaderLogSettings::Get().SetLevel(0);
    const std::uint32_t after[3] = {GetCompletedPieceCount(BitTorrent), GetCompletedPieceCount(Http),
                                    GetCompletedPieceCount(Streaming)};
    EXPECT_EQ(after[0] - before[0], 1u);
    EXPECT_EQ(after[1] - before[1], 2u);
    EXPECT_EQ(after[2] - before[2], 1u);
    const std::string summary = "\n<Summary about downloading>\nFrom Streaming: " + std::to_string(after[2]) +
                                ", From P2P: " + std::to_string(after[0]) +
                                ", From HttpDirect: " + std::to_string(after[1]) + "\n";
    EXPECT_EQ(m_session.logLines.back(), summary);
}

TEST_F(StorageWrapperTest, AStoredPieceThatFailsItsCheckCountsAgainstTheStreamingLayer)
{
    const std::string data = PatternBytes(2 * 32, 6);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 32);
    StorageReportCounters report;
    m_session.testMode = true;
    auto rig = OpenRig(torrent, m_session, {.preallocate = true, .requestSize = 32, .report = &report});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    std::string bad = data.substr(32);
    bad[0] ^= 1;
    ASSERT_TRUE(rig->storage.Write(32, bad.data(), 32));
    w.SetSource(Streaming);
    EXPECT_FALSE(w.PieceCameIn(1, 0, bad.data(), 32, 1));
    EXPECT_EQ(report.badFromStreaming, 1u);
    EXPECT_FALSE(w.HavePiece(1));
    const std::vector<std::string> testLog = m_log.Lines("Logs/downloader-testmode.log");
    EXPECT_EQ(testLog, std::vector<std::string>{"Bad piece 1"});
}

TEST_F(StorageWrapperTest, BackgroundSleepsEndWhenTheSessionStops)
{
    const std::string data = PatternBytes(120 * 16, 2);
    TestTorrent torrent(m_data, {{"f.bin", data}}, 16);
    ASSERT_TRUE(torrent.WriteAll());
    std::atomic<std::uint8_t> stop{0};
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&stop, &stopped] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopped = std::chrono::steady_clock::now();
        stop.store(1);
    });
    // In background the check sleeps 250 ms before each of the 120 pieces.
    auto rig = OpenRig(torrent, m_session, {.requestSize = 16, .background = 1, .stop = &stop});
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_TRUE(rig);
    // At most the sleep under way when the stop came, with room for a loaded
    // machine: far below the half minute of all the sleeps.
    EXPECT_LT(ended - stopped, std::chrono::milliseconds(250 + 20000)) << "not the thirty seconds of all the sleeps";
    EXPECT_GT(rig->wrapper.GetAmountLeft(), 0);
    EXPECT_EQ(m_session.completes, 0);
}

// ---- a full disk ------------------------------------------------------------------------------

constexpr const char* k_fullDiskVariable = "TARVOLIN_STORAGE_FULL_DISK_FOLDER";

TEST(StorageFullDiskChild, InPrivateMountNamespace)
{
    const char* folder = std::getenv(k_fullDiskVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "runs in a private mount namespace, started by StorageFullDisk.PausesWithRequestsBack";
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string base = folder;
    PrivateLogFolder logs(base);
    // A file that fills the disk but for a few kilobytes.
    const std::string filler(200 * 1024, 'f');
    ASSERT_TRUE(WriteFile(base + "/filler", filler));
    const std::string data = PatternBytes(4 * 32768, 3);
    TestTorrent torrent(base + "/t", {{"f.bin", data}}, 32768);
    RecordingSession session;
    auto rig = OpenRig(torrent, session, {.preallocate = true});
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    bool full = false;
    for (std::uint32_t piece = 0; piece < 4 && !full; ++piece) {
        if (!w.PieceCameIn(piece, 0, data.data() + piece * 32768, 32768, 0)) {
            full = true;
            EXPECT_TRUE(w.HasIoError());
            EXPECT_TRUE(IsDiskFullError(rig->storage.GetLastError())) << rig->storage.GetLastError();
            EXPECT_EQ(rig->storage.GetLastError(), 100u + ENOSPC);
            // The piece's requests are back, so it is fetched again later.
            EXPECT_FALSE(w.HavePiece(piece));
            EXPECT_EQ(w.GetInactiveCount(piece), 100);
            EXPECT_EQ(w.GetAmountInactive(), w.GetAmountLeft());
            // Room again: it goes in.
            ::unlink((base + "/filler").c_str());
            EXPECT_TRUE(w.PieceCameIn(piece, 0, data.data() + piece * 32768, 32768, 0));
        }
    }
    EXPECT_TRUE(full);
    rig.reset();
    ::umount2(folder, MNT_DETACH);
}

TEST(StorageFullDisk, PausesWithRequestsBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    if (!Tarvolin::Test::HaveProgram("unshare"))
        GTEST_SKIP() << "unshare (util-linux) is needed";
    TempFolder folder("tarvolin-fulldisk-");
    ASSERT_FALSE(folder.Folder().empty());
    ::setenv(k_fullDiskVariable, folder.Folder().c_str(), 1);
    const auto run = Tarvolin::Test::RunProgram(
        {"unshare", "--mount", "--propagation", "private", Tarvolin::Test::SelfExecutable(),
         "--gtest_filter=StorageFullDiskChild.InPrivateMountNamespace"},
        {.input = "", .withStandardError = true});
    ::unsetenv(k_fullDiskVariable);
    if (run.output.find("StorageFullDiskChild") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << run.output;
    if (run.output.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

} // namespace
} // namespace Tarvolin::Downloader
