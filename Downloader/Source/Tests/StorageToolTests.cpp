// The storage against real tools: torrents made by mktorrent, finished
// trees compared with sha256sum and checked by libtorrent, and the start
// check over what a transmission-daemon leaves behind when it is stopped
// half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::PatternBytes;
using TestHelp::PrivateLogFolder;
using TestHelp::RecordingSession;
using TestHelp::TestFile;
using TestHelp::TestTorrent;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RunProgram;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// Runs the piece storage against torrents made from a small source tree and lets outside programs
// judge the result. MakeTorrent writes the tree under "src" and fills m_metainfo, from which the
// helpers for file lists, digests and flat data work, so it comes first in each test. A test then
// opens a Rig over another root, checks what the start check found there, feeds the missing pieces
// from the source data and destroys the Rig. Only after that are the files compared with the
// source and handed to libtorrent. The source tree stays untouched as the reference.
constexpr std::uint32_t k_pieceLength = 32768;

// The wrapper is given a pointer to the storage, so the storage is declared first and is destroyed
// last.
struct Rig {
    TorrentStorage storage;
    StorageWrapper wrapper;
};

// The fixture tree: empty files, one file exactly one piece long, one
// spanning three pieces, a hidden (zero) file, and a tail.
const std::vector<TestFile>& FixtureFiles()
{
    // The sizes add up to 32768 + 70000 + 6000 + 20000 = 128768 bytes: three full pieces and a
    // last one of 30464. b_three.bin runs from 32768 to 102768, so its last 4464 bytes share piece
    // 3 with the zero file and the tail.
    static const std::vector<TestFile> files = {
        {"a/empty", ""},
        {"a_one.bin", PatternBytes(k_pieceLength, 1)},
        {"b_three.bin", PatternBytes(70000, 2)},
        {"c/pad.hidden_file__1", std::string(6000, '\0')},
        {"d_tail.bin", PatternBytes(20000, 4)},
        {"z_empty", ""},
    };
    return files;
}

// Finds the first line that starts with "key=" and returns the rest, so "seeder=1010" gives "1010"
// for "seeder". A missing key and an empty value both give "".
std::string Value(const std::string& output, const std::string& key)
{
    for (const std::string& line : TestHelp::SplitLines(output))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// Piece 0 is the leftmost character, the same order as the piece strings the Python tool prints:
// "1010" means pieces 0 and 2 are there.
std::string HaveString(const StorageWrapper& wrapper)
{
    std::string bits;
    for (std::uint32_t piece = 0; piece < wrapper.GetPieceCount(); ++piece)
        bits += wrapper.HavePiece(piece) ? '1' : '0';
    return bits;
}

// Holds the state the helpers share: the temporary folder, the private logs and the metainfo of
// the torrent made last. A skip or a failed assertion in SetUp keeps the test body from running.
class StorageToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Tarvolin::Test::HaveProgram("mktorrent") || !Tarvolin::Test::HaveProgram("sha256sum"))
            GTEST_SKIP() << "mktorrent and sha256sum are needed";
        m_python = TestHelp::LibtorrentPython();
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is needed";
        ASSERT_FALSE(m_folder.Folder().empty());
        // The log holder only sets the folder option, so the folder itself is made here.
        std::filesystem::create_directories(m_logs);
        m_tool = std::string(TARVOLIN_SOURCE_DIR) + "/Downloader/Source/Tests/Data/storage_tool.py";
    }

    // Writes a tree of files under `root`/content and makes its torrent.
    bool MakeTorrent(const std::vector<TestFile>& files, std::string* torrentPath)
    {
        const TestTorrent source(m_folder.Path("src/content"), files, k_pieceLength);
        // The hidden file has to be on disk too: mktorrent hashes its zeros into the pieces, and
        // FlatData reads them back later.
        if (!source.WriteAll(true))
            return false;
        *torrentPath = m_folder.Path("t.torrent");
        // mktorrent takes the piece length as a power of two: 2^15 = 32768, which must stay equal
        // to k_pieceLength.
        const auto run = RunProgram({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o",
                                     *torrentPath, m_folder.Path("src/content")},
                                    {.input = "", .withStandardError = true});
        if (run.exitCode != 0) {
            ADD_FAILURE() << run.output;
            return false;
        }
        return LoadResponse(torrentPath->c_str(), &m_metainfo);
    }

    // Lists the files in metainfo order, which is the order of the flat data. The torrent's name
    // is a folder below `root`, so the same list serves for the source and for any download
    // folder.
    std::vector<StorageFileEntry> Entries(const std::string& root) const
    {
        std::vector<StorageFileEntry> entries;
        for (const TorrentFile& file : m_metainfo.files)
            entries.push_back({root + "/" + m_metainfo.name + "/" + file.path, file.length});
        // Without a file list the torrent is a single file, and its name is the file itself.
        if (m_metainfo.files.empty())
            entries.push_back({root + "/" + m_metainfo.name, m_metainfo.totalLength});
        return entries;
    }

    // The metainfo keeps the SHA-1 digests as one string of 20 bytes per piece; piece 2's digest
    // starts at byte 40.
    std::vector<Sha1Digest> Digests() const
    {
        std::vector<Sha1Digest> digests(m_metainfo.pieceCount);
        for (std::int32_t i = 0; i < m_metainfo.pieceCount; ++i)
            std::memcpy(digests[i].data(), m_metainfo.pieces.data() + 20 * i, 20);
        return digests;
    }

    // Returns null if either step refuses. The session is kept by pointer, so the caller must
    // declare it before the rig that it receives.
    std::unique_ptr<Rig> Open(const std::string& root, bool preallocate, RecordingSession& session)
    {
        auto rig = std::make_unique<Rig>();
        if (!rig->storage.Initialize(Entries(root), preallocate ? 1 : 0, 0))
            return nullptr;
        // Requests are 16384 bytes, so a full piece takes two. The later arguments turn the start
        // check on, give no stop flag, stay out of background mode, allow resume and pass no
        // report counters.
        if (!rig->wrapper.Initialize(&session, &rig->storage, 16384, Digests(), k_pieceLength, 1, nullptr, 0, 1,
                                     nullptr))
            return nullptr;
        return rig;
    }

    // The flat data of the torrent, from the source tree.
    std::string FlatData() const
    {
        std::string data;
        for (const StorageFileEntry& entry : Entries(m_folder.Path("src")))
            data += ReadFile(entry.path);
        return data;
    }

    // Hands every missing piece over in a random order, each from a random
    // source (the streaming layer only with preallocation, as only then
    // does every piece live at its own slot), a bad copy first now and then.
    void FeedMissingPieces(Rig& rig, bool streaming, std::uint32_t seed)
    {
        // In the fixture the last piece is 30464 bytes, which substr cuts short by itself; its
        // requests are 16384 and 14080 bytes.
        StorageWrapper& w = rig.wrapper;
        const std::string data = FlatData();
        std::vector<std::uint32_t> order;
        for (std::uint32_t piece = 0; piece < w.GetPieceCount(); ++piece)
            if (!w.HavePiece(piece))
                order.push_back(piece);
        // A fixed seed repeats the same order, sources and damage on a given standard library, so
        // a failure can be run again.
        std::mt19937 random(seed);
        std::shuffle(order.begin(), order.end(), random);
        for (const std::uint32_t piece : order) {
            SCOPED_TRACE(piece);
            std::string bytes = data.substr(std::size_t(piece) * k_pieceLength, k_pieceLength);
            const auto size = static_cast<std::int32_t>(bytes.size());
            const int source = static_cast<int>(random() % (streaming ? 3 : 2));
            // The list is built once per piece, so about one piece in three gets a bad copy and
            // then a good one. If the first entry is already false, the break below keeps the good
            // copy from being delivered twice.
            for (const bool bad : {random() % 3 == 0, false}) {
                std::string copy = bytes;
                // Flipping one bit always changes the byte, so a bad copy can never match the
                // digest by chance of the random choice.
                if (bad)
                    copy[random() % copy.size()] ^= 0x40;
                bool accepted = false;
                if (source == 0) {
                    w.SetSource(BitTorrent);
                    std::vector<StorageWrapper::Request> requests;
                    // A refused copy gives all of the piece's requests back, so this loop collects
                    // the full set again for the good copy.
                    while (w.HasInactiveRequests(piece))
                        requests.push_back(w.NewRequest(piece));
                    std::shuffle(requests.begin(), requests.end(), random);
                    // Only the chunk that completes the piece triggers the hash check, so the
                    // answer to the last one is the verdict on the whole piece.
                    for (const StorageWrapper::Request& r : requests)
                        accepted = w.PieceCameIn(piece, r.first, copy.data() + r.first, r.second, 0);
                } else if (source == 1) {
                    w.SetSource(Http);
                    accepted = w.PieceCameIn(piece, 0, copy.data(), size, 0);
                } else {
                    // The streaming layer stores the bytes, then says so.
                    ASSERT_TRUE(rig.storage.Write(std::int64_t(piece) * k_pieceLength, copy.data(),
                                                  static_cast<std::uint32_t>(size)));
                    w.SetSource(Streaming);
                    accepted = w.PieceCameIn(piece, 0, copy.data(), size, 1);
                }
                w.SetSource(BitTorrent);
                EXPECT_EQ(accepted, !bad);
                EXPECT_EQ(w.HavePiece(piece), !bad);
                if (!bad)
                    break;
            }
        }
    }

    // sha256sum's digests of the tree's files (hidden ones left out), in
    // torrent order.
    std::vector<std::string> TreeDigests(const std::string& root) const
    {
        // The "--" ends the options, so no path can be taken for one.
        std::vector<std::string> arguments = {"sha256sum", "--"};
        for (const StorageFileEntry& entry : Entries(root))
            if (entry.path.find(".hidden_file__") == std::string::npos)
                arguments.push_back(entry.path);
        const auto run = RunProgram(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::vector<std::string> digests;
        for (const std::string& line : TestHelp::SplitLines(run.output))
            digests.push_back(line.substr(0, 64));
        return digests;
    }

    // libtorrent's verdict over a finished tree. The hidden file is never on
    // disk; libtorrent needs the zeros it stands for, so they are put there
    // for its check only.
    void ExpectLibtorrentSeeds(const std::string& root, const std::string& torrent)
    {
        // This adds files to the tree, so it must come after the checks of what the storage itself
        // left. An assertion that fails here leaves only this helper, not the calling test.
        for (const StorageFileEntry& entry : Entries(root)) {
            if (entry.path.find(".hidden_file__") != std::string::npos) {
                EXPECT_FALSE(std::filesystem::exists(entry.path));
                ASSERT_TRUE(TestTorrent::WriteWithFolders(entry.path, std::string(entry.length, '\0')));
            }
        }
        const auto run = RunProgram({m_python, m_tool, "seed-check", torrent, root}, {.input = "", .withStandardError = true});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(Value(run.output, "seeding"), "1") << run.output;
    }

    std::string m_python;
    std::string m_tool;
    // The order of the next three members matters: each is built from the one before. Destruction
    // runs backwards, so the log is flushed and pointed elsewhere before the temporary folder
    // goes.
    TempFolder m_folder{"tarvolin-storagetool-"};
    std::string m_logs = m_folder.Path("logs");
    PrivateLogFolder m_log{m_logs};
    TorrentMetainfo m_metainfo;
};

TEST_F(StorageToolTest, PiecesFromEverySourceInAnyOrderMakeTheOriginalTree)
{
    std::string torrent;
    ASSERT_TRUE(MakeTorrent(FixtureFiles(), &torrent));
    ASSERT_EQ(m_metainfo.pieceCount, 4);
    ASSERT_EQ(m_metainfo.files.size(), 6u);
    const std::vector<std::string> original = TreeDigests(m_folder.Path("src"));
    // Preallocation also decides whether the streaming source takes part. Each of the six runs has
    // a root of its own, from "dest01" to "dest13", so no run finds pieces of another.
    for (const bool preallocate : {false, true}) {
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE((preallocate ? "preallocated, seed " : "seed ") + std::to_string(seed));
            const std::string root = m_folder.Path("dest" + std::to_string(preallocate) + std::to_string(seed));
            RecordingSession session;
            auto rig = Open(root, preallocate, session);
            ASSERT_TRUE(rig);
            FeedMissingPieces(*rig, preallocate, seed);
            EXPECT_EQ(session.completes, 1);
            EXPECT_EQ(rig->wrapper.GetAmountLeft(), 0);
            // The storage and wrapper must be gone before the names and contents on disk are
            // judged.
            rig.reset();
            for (const StorageFileEntry& entry : Entries(root))
                EXPECT_FALSE(std::filesystem::exists(entry.path + ".part")) << entry.path;
            EXPECT_EQ(TreeDigests(root), original);
            ExpectLibtorrentSeeds(root, torrent);
        }
    }
}

TEST_F(StorageToolTest, TheStartCheckFindsWhatATransmissionDaemonStoppedHalfWayLeft)
{
    if (!Tarvolin::Test::HaveProgram("transmission-daemon"))
        GTEST_SKIP() << "transmission-daemon is needed";
    std::string torrent;
    ASSERT_TRUE(MakeTorrent(FixtureFiles(), &torrent));
    // The seeder's copy has pieces 1 and 3 damaged (both inside b_three.bin).
    const std::string seed = m_folder.Path("seed");
    std::filesystem::copy(m_folder.Path("src"), seed, std::filesystem::copy_options::recursive);
    {
        std::string three = ReadFile(seed + "/content/b_three.bin");
        // Byte 100 is at 32768 + 100 in the flat data, inside piece 1; byte 68000 is at 100768,
        // past the start of piece 3 at 98304.
        three[100] ^= 1;
        three[68000] ^= 1;
        ASSERT_TRUE(WriteFile(seed + "/content/b_three.bin", three));
    }
    const std::string work = m_folder.Path("work");
    std::filesystem::create_directories(work);
    const auto run = RunProgram({m_python, m_tool, "transmission-half", torrent, seed, work},
                                {.input = "", .withStandardError = true});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The seeder can offer only pieces 0 and 2, so the download stops at a known point instead of
    // depending on when the daemon is stopped.
    ASSERT_EQ(Value(run.output, "seeder"), "1010") << run.output;
    const std::string transmissionHas = Value(run.output, "pieces");
    ASSERT_EQ(transmissionHas, "1010") << run.output;

    // What the daemon left: the file it finished under its name, the one
    // it did not under a ".part" name.
    const std::string root = work + "/download";
    ASSERT_TRUE(std::filesystem::exists(root + "/content/a_one.bin"));
    ASSERT_TRUE(std::filesystem::exists(root + "/content/b_three.bin.part"));
    ASSERT_FALSE(std::filesystem::exists(root + "/content/b_three.bin"));

    RecordingSession session;
    auto rig = Open(root, false, session);
    ASSERT_TRUE(rig);
    // The start check must come to the same pieces as the daemon, by hashing the files it left.
    EXPECT_EQ(HaveString(rig->wrapper), transmissionHas);
    // Files are looked up by their final names, even while the one on disk still has the ".part"
    // name.
    const TorrentStorage::OpenFile* one = rig->storage.FindFile(root + "/content/a_one.bin");
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(one->readOnly != 0 && one->partName == 0);
    const TorrentStorage::OpenFile* three = rig->storage.FindFile(root + "/content/b_three.bin");
    ASSERT_NE(three, nullptr);
    EXPECT_TRUE(three->readOnly == 0 && three->partName != 0);
    // The hashed slots were logged, one line each.
    EXPECT_FALSE(m_log.Lines("session/storageinit.log").empty());

    // The bytes come from the source tree, not from the seeder's damaged copy, so pieces 1 and 3
    // can now pass.
    FeedMissingPieces(*rig, false, 7);
    EXPECT_EQ(session.completes, 1);
    rig.reset();
    EXPECT_FALSE(std::filesystem::exists(root + "/content/b_three.bin.part"));
    EXPECT_EQ(TreeDigests(root), TreeDigests(m_folder.Path("src")));
    ExpectLibtorrentSeeds(root, torrent);
}

TEST_F(StorageToolTest, TheStartCheckOverDisplacedPiecesAnOversizedFileAndAFolder)
{
    // One file of six pieces, the last of 12345 bytes.
    const std::string big = PatternBytes(5 * k_pieceLength + 12345, 9);
    std::string torrent;
    ASSERT_TRUE(MakeTorrent({{"big.bin", big}, {"small.bin", PatternBytes(1000, 10)}}, &torrent));
    // 5 * 32768 + 12345 + 1000 = 177185 bytes, so piece 5 has 13345: the end of big.bin and the
    // whole of small.bin.
    ASSERT_EQ(m_metainfo.pieceCount, 6);
    // Reads the source tree on each call, so it works only once MakeTorrent has filled the
    // metainfo.
    auto piece = [&](std::uint32_t index) { return FlatData().substr(std::size_t(index) * k_pieceLength, k_pieceLength); };
    const std::string slotJunk = PatternBytes(k_pieceLength, 77);

    struct Case {
        const char* name;
        std::string big;          // on disk under big.bin.part ("" none)
        std::string small;        // on disk under small.bin ("" none; "/" a folder)
        std::string have;
        // Pairs of piece and the slot it should be placed in. A placed piece need not be had: in
        // the first case piece 3 is given its own slot 3, though only junk lies there.
        std::vector<std::pair<std::uint32_t, std::int32_t>> places;
        // Slots that no piece is placed in. In the first case slots 0 to 3 are taken, which leaves
        // 4 and 5.
        std::vector<std::int32_t> holes;
        bool opens = true;
    };
    // The last piece covers the end of big.bin and all of small.bin.
    const std::string lastPiece = piece(5);
    const Case cases[] = {
        // Four slots on disk: slot 0 holds piece 4, slot 1 piece 1, slot 2
        // the last piece and junk, slot 3 junk; pieces 4 and 5 have no slot
        // of their own on disk.
        {"displaced pieces", piece(4) + piece(1) + lastPiece + slotJunk.substr(lastPiece.size()) + slotJunk, "",
         "010011", {{1, 1}, {4, 0}, {5, 2}, {3, 3}}, {4, 5}},
        // small.bin larger than its length is wiped; big.bin is whole.
        {"oversized file", piece(0) + piece(1) + piece(2) + piece(3) + piece(4) + lastPiece.substr(0, 12345),
         std::string(5000, 's'), "111110", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, {5}},
        {"a folder where a file belongs", piece(0), "/", "", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = m_folder.Path(std::string("case-") + c.name);
        const std::string folder = root + "/" + m_metainfo.name;
        std::filesystem::create_directories(folder);
        // The folder case compares the whole log with one line, so lines of earlier cases must not
        // be left in it.
        std::filesystem::remove(m_logs + "/" + k_storageInitLogName);
        if (!c.big.empty()) {
            ASSERT_TRUE(WriteFile(folder + "/big.bin.part", c.big));
        }
        if (c.small == "/") {
            std::filesystem::create_directories(folder + "/small.bin");
        } else if (!c.small.empty()) {
            ASSERT_TRUE(WriteFile(folder + "/small.bin", c.small));
        }
        RecordingSession session;
        // Open would hide which step refused; here the storage's own answer is what the case
        // expects.
        auto rig = std::make_unique<Rig>();
        const bool opened = rig->storage.Initialize(Entries(root), 0, 0);
        ASSERT_EQ(opened, c.opens);
        // A refused storage has nothing to give a wrapper, so the case ends with the logged
        // reason.
        if (!c.opens) {
            EXPECT_EQ(m_log.Lines(k_storageInitLogName),
                      std::vector<std::string>{"There is a directory where a file was expected: " + folder +
                                               "/small.bin"});
            continue;
        }
        ASSERT_TRUE(rig->wrapper.Initialize(&session, &rig->storage, 16384, Digests(), k_pieceLength, 1, nullptr, 0,
                                            1, nullptr));
        EXPECT_EQ(HaveString(rig->wrapper), c.have);
        for (const auto& [p, slot] : c.places)
            EXPECT_EQ(rig->wrapper.GetPlace(p), slot) << "piece " << p;
        EXPECT_EQ(rig->wrapper.GetHoles(), c.holes);
        // Without preallocation a slot may hold another piece's data, so the streaming source
        // stays out: its direct write could overwrite a displaced piece.
        FeedMissingPieces(*rig, false, 5);
        EXPECT_EQ(session.completes, 1);
        rig.reset();
        // Matching digests also show that displaced pieces were moved to their own slots and that
        // the junk and the oversized content are gone.
        EXPECT_EQ(TreeDigests(root), TreeDigests(m_folder.Path("src")));
        ExpectLibtorrentSeeds(root, torrent);
    }
}

} // namespace
} // namespace Tarvolin::Downloader
