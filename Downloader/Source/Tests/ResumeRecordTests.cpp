// The resume record: saved into the trailer, carried at the end of a file
// between runs, taken over without hashing (its pieces are checked before
// the download is called complete); not saved once a flush failed; and
// every way a trailer or a record can fail its checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/storagewrapper/ResumeRecord.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::PatternBytes;
using TestHelp::PrivateLogFolder;
using TestHelp::RecordingSession;
using TestHelp::TestTorrent;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// Drives the resume record through its life: saved by the wrapper, appended to a carrier file when
// the storage is destroyed, cut off again when the storage opens, then parsed and either taken
// over or ignored in favour of hashing. The fixture lays a small torrent over two files, and a
// test ends one run by destroying its storage before it opens the next on the same folder. Two
// layers can refuse: the storage checks the trailer's tail and tag text, the wrapper the record's
// contents. Further tests call the parser directly, make flushes fail and zero a piece on disk.
constexpr std::uint32_t k_pieceLength = 64;

// The wrapper works on a pointer to the storage. The storage is declared first, so it is destroyed
// last, and it is its destruction that writes the trailer to disk.
struct Rig {
    TorrentStorage storage;
    StorageWrapper wrapper;
};

// Least significant byte first, whatever the machine's own order: 300 becomes 2C 01 00 00.
std::string Word(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Payload and tail of a trailer.
std::string Trailer(const std::string& payload)
{
    // The tail is 8 bytes: the tag, then the payload's size as a negative number, so a reader at
    // the end of the file knows how far to step back. A payload of 300 bytes ends in D4 FE FF FF,
    // which is -300.
    return payload + Word(k_metaTrailerTag) + Word(static_cast<std::uint32_t>(-static_cast<std::int64_t>(payload.size())));
}

std::string Bytes(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class ResumeRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        std::filesystem::create_directories(m_data);
        std::filesystem::create_directories(m_logs);
    }

    // 41 pieces over two files: 40 * 64 + 30 bytes. The first file is long
    // enough to carry a trailer behind six slots without being oversized.
    TestTorrent Torrent() const
    {
        // The cut at 2000 falls inside piece 31, which covers bytes 1984 to 2047: 16 of them are
        // in a.bin and 48 in b.bin. So one piece has to be written across both files.
        return TestTorrent(m_data, {{"a.bin", m_content.substr(0, k_firstLength)}, {"b.bin", m_content.substr(k_firstLength)}},
                           k_pieceLength);
    }

    std::unique_ptr<Rig> Open(RecordingSession& session, const char* metaPath = nullptr, std::uint8_t resume = 1)
    {
        // The wrapper holds a pointer to the session, so callers declare the session before the
        // rig and it outlives it.
        const TestTorrent torrent = Torrent();
        auto rig = std::make_unique<Rig>();
        rig->storage.SetPieceCount(torrent.PieceCount());
        if (metaPath != nullptr)
            rig->storage.SetMetaPath(metaPath);
        // The storage looks for a trailer and takes it off in here, so the piece count and the
        // meta path have to be set before.
        if (!rig->storage.Initialize(torrent.Entries(), 0, 0))
            return nullptr;
        if (!rig->wrapper.Initialize(&session, &rig->storage, 16, torrent.Digests(), k_pieceLength, 1, nullptr, 0,
                                     resume, nullptr))
            return nullptr;
        return rig;
    }

    // Pieces 5, 2 and 40 (the last) arrive, each into its own slot; every
    // other slot stays a hole, so the holes begin in front of the pieces
    // and go on between them.
    void Deliver(StorageWrapper& wrapper, const std::vector<std::uint32_t>& pieces)
    {
        const TestTorrent torrent = Torrent();
        // A failed assertion in the loop ends only this helper and not the test that called it.
        // The test still counts as failed.
        for (const std::uint32_t piece : pieces) {
            const std::string data = torrent.Piece(piece);
            ASSERT_TRUE(wrapper.PieceCameIn(piece, 0, data.data(), static_cast<std::int32_t>(data.size()), 0));
        }
    }

    // A run that stops after the three pieces and saves its record.
    std::vector<std::uint8_t> RunAndSave(const char* metaPath = nullptr)
    {
        RecordingSession session;
        auto rig = Open(session, metaPath);
        EXPECT_TRUE(rig);
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded above and an empty trailer returned. Callers check for that.
        if (!rig)
            return {};
        Deliver(rig->wrapper, {5, 2, 40});
        // Saving needs the running state. In the complete state the wrapper would drop the trailer
        // instead of making one.
        session.state = k_stateRunning;
        EXPECT_TRUE(rig->wrapper.SaveResumeData());
        EXPECT_TRUE(session.Logged("Saving meta data file...\n"));
        // The result is copied before the locals are destroyed. Destroying the rig then appends
        // the same trailer to the carrier, so the files are in their saved state when the caller
        // goes on.
        return rig->storage.GetMetaData();
    }

    // Slots 0 to 39 without 2 and 5 are 38 holes. Slot 40 is left out because the last piece is in
    // it.
    static std::vector<std::int32_t> Holes()
    {
        std::vector<std::int32_t> holes;
        for (std::int32_t slot = 0; slot < 40; ++slot)
            if (slot != 2 && slot != 5)
                holes.push_back(slot);
        return holes;
    }

    // What the first file holds on disk after the three pieces: up to the
    // end of slot 5 (zeros where no piece was written).
    static constexpr std::size_t k_carrierData = 6 * k_pieceLength;

    // Hashing at the start writes this log, so a log without lines means the record was accepted.
    // The log outlives a single open, so tests that open more than once remove it or compare line
    // counts.
    bool Hashed() const { return !m_log.Lines("session/storageinit.log").empty(); }
    std::string Data(const std::string& name) const { return m_data + "/" + name; }

    // The order of these members matters: the two paths are made from the folder, and the log
    // redirection from the second path.
    TempFolder m_folder{"tarvolin-resume-"};
    std::string m_data = m_folder.Path("data");
    std::string m_logs = m_folder.Path("logs");
    PrivateLogFolder m_log{m_logs};
    static constexpr std::size_t k_firstLength = 2000;
    static constexpr std::uint32_t k_pieces = 41;
    // 2590 bytes, so the last of the 41 pieces is only 30 bytes long.
    std::string m_content = PatternBytes(40 * k_pieceLength + 30, 41);
};

TEST_F(ResumeRecordTest, ASavedRecordIsTakenOverAtTheNextStartWithoutHashing)
{
    const std::vector<std::uint8_t> trailer = RunAndSave();
    ASSERT_FALSE(trailer.empty());
    // Destroying the storage appended the trailer to the first file's .part.
    const std::string carrier = ReadFile(Data("a.bin.part"));
    // The trailer starts directly after slot 5, at byte 384. Nothing of the later slots was
    // written to the first file, so it had not grown further.
    ASSERT_EQ(carrier.size(), k_carrierData + trailer.size());
    EXPECT_EQ(carrier.substr(k_carrierData), Bytes(trailer));

    RecordingSession session;
    auto rig = Open(session);
    ASSERT_TRUE(rig);
    StorageWrapper& w = rig->wrapper;
    // Opening cuts the trailer off, so the download can go on writing there without record bytes
    // left in the file.
    EXPECT_EQ(std::filesystem::file_size(Data("a.bin.part")), k_carrierData);
    EXPECT_TRUE(session.Logged("Loading meta data file...\n"));
    EXPECT_FALSE(Hashed());
    for (std::uint32_t piece = 0; piece < k_pieces; ++piece) {
        const bool had = piece == 2 || piece == 5 || piece == 40;
        EXPECT_EQ(w.HavePiece(piece), had) << piece;
        // Trusted, not verified.
        if (had) {
            EXPECT_FALSE(w.IsVerified(piece)) << piece;
        }
    }
    EXPECT_EQ(w.GetPlace(5), 5);
    EXPECT_EQ(w.GetPlace(2), 2);
    EXPECT_EQ(w.GetPlace(40), 40);
    EXPECT_EQ(w.GetHoles(), Holes());
    // 2590 - 158 = 2432 bytes, which is the 38 missing pieces of 64 bytes.
    EXPECT_EQ(w.GetAmountLeft(), 40 * 64 + 30 - 64 - 64 - 30);
    EXPECT_EQ(session.amountLeft, w.GetAmountLeft());
    // Loading consumed the record.
    EXPECT_TRUE(rig->storage.GetMetaData().empty());

    // The download goes on from there to the original files.
    std::vector<std::uint32_t> rest;
    // The counter is unsigned, so piece >= 0 would never end the loop. After piece 0 it wraps to
    // the largest value, and adding 1 gives 0.
    for (std::uint32_t piece = 39; piece + 1 > 0; --piece)
        if (piece != 2 && piece != 5)
            rest.push_back(piece);
    Deliver(w, rest);
    // The last delivery checks the pieces taken from the record before it completes the download.
    // The files then carry their final names without .part.
    EXPECT_EQ(session.completes, 1);
    EXPECT_EQ(ReadFile(Data("a.bin")), m_content.substr(0, k_firstLength));
    EXPECT_EQ(ReadFile(Data("b.bin")), m_content.substr(k_firstLength));
}

TEST_F(ResumeRecordTest, AGivenMetaPathCarriesTheTrailer)
{
    const std::string torrentFile = Data("Installer.tor");
    const std::string torrentBytes = "d8:announce3:url4:infod4:name1:aee";
    ASSERT_TRUE(WriteFile(torrentFile, torrentBytes));
    const std::vector<std::uint8_t> trailer = RunAndSave(torrentFile.c_str());
    // The trailer goes behind the given file's own bytes, and the first data file stays at its six
    // slots.
    EXPECT_EQ(ReadFile(torrentFile), torrentBytes + Bytes(trailer));
    EXPECT_EQ(std::filesystem::file_size(Data("a.bin.part")), k_carrierData);

    RecordingSession session;
    auto rig = Open(session, torrentFile.c_str());
    ASSERT_TRUE(rig);
    // The file has to come back byte for byte, because it has contents of its own that the record
    // was only attached to.
    EXPECT_EQ(ReadFile(torrentFile), torrentBytes);
    EXPECT_TRUE(rig->wrapper.HavePiece(40));
    EXPECT_FALSE(Hashed());
}

TEST_F(ResumeRecordTest, TrailersFailingTheTagOrSizeChecksLeaveTheCarrierUntouched)
{
    const std::vector<std::uint8_t> good = RunAndSave();
    ASSERT_FALSE(good.empty());
    // Drops the 8 bytes of tag and size, so that a case can put its own tail behind the payload.
    const std::string payload = Bytes(good).substr(0, good.size() - 8);
    const std::string data = ReadFile(Data("a.bin.part")).substr(0, k_carrierData);
    struct Case {
        const char* name;
        std::string tail;
    };
    const std::string minus = Word(static_cast<std::uint32_t>(-std::int64_t(payload.size())));
    // The largest record the storage accepts for 41 pieces. One case claims one byte more and puts
    // that much filler in front, so the file really is long enough and the bound itself is what
    // gets tested.
    const std::uint32_t bound = LargestResumeRecordSize(k_pieces);
    // Each case breaks one property of the tail or of the tag text and keeps the rest valid where
    // it can. The size has to be negative, reach back no further than the file's start and lie
    // between the smallest record and the bound.
    const Case cases[] = {
        {"foreign tail", payload + Word(0x4D455442) + minus},
        {"size before the file's start", payload + Word(k_metaTrailerTag) + Word(static_cast<std::uint32_t>(-1000))},
        {"size past its end", payload + Word(k_metaTrailerTag) + Word(16)},
        {"size below the smallest record", payload + Word(k_metaTrailerTag) + Word(static_cast<std::uint32_t>(-200))},
        {"size above the piece count's bound", std::string(bound, 'z') + payload + Word(k_metaTrailerTag) +
                                                   Word(static_cast<std::uint32_t>(-std::int64_t(bound + 1)))},
        {"payload without the tag text", "X" + payload.substr(1) + Word(k_metaTrailerTag) + minus},
        {"no trailer", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The carrier: the six slots, then the crafted tail, shorter than
        // the file's length (so it is neither complete nor oversized).
        const std::string carrier = data + c.tail;
        ASSERT_LT(carrier.size(), k_firstLength);
        ASSERT_TRUE(WriteFile(Data("a.bin.part"), carrier));
        // A log left by the case before would make Hashed() true whatever this case does.
        std::filesystem::remove_all(m_logs + "/session");
        RecordingSession session;
        TorrentStorage storage;
        storage.SetPieceCount(k_pieces);
        ASSERT_TRUE(storage.Initialize(Torrent().Entries(), 0, 0));
        EXPECT_TRUE(storage.GetMetaData().empty());
        // Bytes that are not recognised as a trailer could be the user's data, so a refused tail
        // must not shorten the file.
        EXPECT_EQ(ReadFile(Data("a.bin.part")), carrier);
        StorageWrapper w;
        ASSERT_TRUE(w.Initialize(&session, &storage, 16, Torrent().Digests(), k_pieceLength, 1, nullptr, 0, 1,
                                 nullptr));
        EXPECT_TRUE(Hashed());
        EXPECT_FALSE(session.Logged("Loading meta data file...\n"));
    }
}

TEST_F(ResumeRecordTest, TheTagAndSizeChecksOfATail)
{
    // The tail as read from a file: the tag in bytes 0 to 3 and the negative size in bytes 4 to 7,
    // both least significant byte first.
    std::uint8_t tail[8];
    auto set = [&tail](std::uint32_t tag, std::int32_t minus) {
        for (int i = 0; i < 4; ++i) {
            tail[i] = static_cast<std::uint8_t>(tag >> (8 * i));
            tail[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(minus) >> (8 * i));
        }
    };
    struct Case {
        std::uint32_t tag;
        std::int32_t minus;
        std::uint64_t fileSize;
        // The payload size that was accepted, or 0 when the tail is refused.
        std::uint32_t expected;
    };
    // The limits are tried on both sides. In a file of 507 bytes a payload of 499 fits exactly
    // with its 8-byte tail and 500 does not. 257 is the smallest size accepted and 800, passed in
    // below, the largest. INT32_MIN has no positive counterpart in 32 bits, and a file of 4 bytes
    // is shorter than the tail itself.
    const Case cases[] = {
        {k_metaTrailerTag, -300, 1000, 300}, {k_metaTrailerTag, -499, 507, 499}, {k_metaTrailerTag, -500, 507, 0},
        {k_metaTrailerTag, -256, 1000, 0},   {k_metaTrailerTag, -257, 1000, 257}, {k_metaTrailerTag, -801, 2000, 0},
        {k_metaTrailerTag, -800, 2000, 800}, {k_metaTrailerTag, 300, 1000, 0},    {k_metaTrailerTag, 0, 1000, 0},
        {k_metaTrailerTag, INT32_MIN, UINT64_MAX, 0}, {0x41544D45, -300, 1000, 0}, {k_metaTrailerTag, -300, 4, 0},
    };
    for (const Case& c : cases) {
        set(c.tag, c.minus);
        EXPECT_EQ(CheckMetaTrailerTail(tail, c.fileSize, k_smallestResumeRecord, 800), c.expected)
            << c.minus << " " << c.fileSize;
    }
}

// A record with the right guards over the given tables.
std::vector<std::uint8_t> Compose(const RecordingSession& session, std::uint32_t fingerprint,
                                  const ResumeTables& tables)
{
    std::vector<std::uint8_t> record;
    // The composer computes the checksum over whatever tables it gets, so a record with unsound
    // tables reaches the table checks and is not stopped at the checksum.
    EXPECT_TRUE(ComposeResumeRecord(session.infoHash, fingerprint, tables, &record));
    return record;
}

TEST_F(ResumeRecordTest, RecordsFailingTheirChecksAreTakenOffAndIgnored)
{
    const std::vector<std::uint8_t> good = RunAndSave();
    ASSERT_FALSE(good.empty());
    const std::string goodPayload = Bytes(good).substr(0, good.size() - 8);
    const std::string data = ReadFile(Data("a.bin.part")).substr(0, k_carrierData);
    std::uint32_t fingerprint = 0;
    {
        // The fingerprint must describe the files as they are once the trailer is off, so it is
        // computed over the bare six slots. The inner scope closes this storage before the cases
        // rewrite the file.
        ASSERT_TRUE(WriteFile(Data("a.bin.part"), data));
        TorrentStorage storage;
        ASSERT_TRUE(storage.Initialize(Torrent().Entries(), 0, 0));
        fingerprint = storage.ComputeFilesFingerprint();
    }
    // The header keeps the stored size of the places section at byte 172 and that of the holes
    // section at byte 176. The low two bytes are enough for records this small. The sections
    // follow the 256-byte header in the order places, holes, have bytes.
    const std::uint32_t placesSize = static_cast<std::uint8_t>(goodPayload[172]) |
                                     static_cast<std::uint8_t>(goodPayload[173]) << 8;
    const std::uint32_t holesSize = static_cast<std::uint8_t>(goodPayload[176]) |
                                    static_cast<std::uint8_t>(goodPayload[177]) << 8;
    auto flip = [&](std::size_t at) {
        std::string bytes = goodPayload;
        bytes[at] ^= 0x01;
        return bytes;
    };
    // Needed only for its info hash, which is the same in each default RecordingSession and so
    // matches the session that later reads the record.
    RecordingSession guards;
    ResumeTables base;
    base.pieceCount = k_pieces;
    base.places = {{2, 2}, {5, 5}, {40, 40}};
    for (std::int32_t slot : Holes())
        base.holes.push_back(static_cast<std::uint32_t>(slot));
    // One bit per piece, the highest bit first: pieces 2 and 5 are 0x20 + 0x04 = 0x24 in the first
    // byte, and piece 40 is 0x80 in the sixth. The length is given because the text contains zero
    // bytes.
    base.haveBytes = std::string("\x24\0\0\0\0\x80", 6);
    // The holes but one, for a variant that places a piece there.
    auto without = [&](std::uint32_t taken) {
        // Without this, slot 3 would be both a hole and a place, and the record would be refused
        // for that and not for the fault under test.
        std::vector<std::uint32_t> holes = base.holes;
        holes.erase(std::remove(holes.begin(), holes.end(), taken), holes.end());
        return holes;
    };
    auto variant = [&](auto change) {
        // Each variant starts from a copy of the sound tables, so changes do not add up from case
        // to case.
        ResumeTables tables = base;
        change(tables);
        return Bytes(Compose(guards, fingerprint, tables));
    };
    struct Case {
        const char* name;
        std::string payload;
    };
    // The flips damage finished bytes under the old checksum, while the variants are composed anew
    // with a matching one and fail only by their contents. A place is a pair of piece and slot,
    // and with 41 pieces both run from 0 to 40, so 41 is the first value out of range.
    const Case cases[] = {
        // (A flipped byte of the tag text fails the storage's own check,
        // which leaves the carrier as it is: see above.)
        {"flipped count", flip(156)},
        {"flipped places byte", flip(256 + placesSize / 2)},
        {"flipped holes byte", flip(256 + placesSize + holesSize / 2)},
        {"flipped have byte", flip(256 + placesSize + holesSize)},
        {"flipped checksum", flip(149)},
        {"another torrent", [&] { std::string b = goodPayload; b[130] ^= 1; return b; }()},
        {"files changed since", Bytes(Compose(guards, fingerprint + 1, base))},
        {"piece out of range", variant([&](ResumeTables& t) { t.places[0] = {41, 3}; t.holes = without(3); })},
        {"slot out of range", variant([](ResumeTables& t) { t.places[0] = {2, 41}; })},
        {"hole out of range", variant([](ResumeTables& t) { t.holes.back() = 41; })},
        {"slot used twice", variant([](ResumeTables& t) { t.places[1] = {5, 2}; })},
        {"hole used twice", variant([](ResumeTables& t) { t.holes[1] = 3; })},
        {"hole also a place", variant([](ResumeTables& t) { t.holes[0] = 2; })},
        {"piece placed twice", variant([&](ResumeTables& t) { t.places.push_back({2, 3}); t.holes = without(3); })},
        {"other piece count", variant([](ResumeTables& t) { t.pieceCount = 42; })},
        {"too many holes", variant([](ResumeTables& t) { t.holes.assign(42, 0); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(Data("a.bin.part"), data + Trailer(c.payload)));
        ASSERT_TRUE(TestHelp::ShiftModificationTime(Data("a.bin.part"), 0));
        std::filesystem::remove_all(m_logs + "/session");
        RecordingSession session;
        TorrentStorage storage;
        storage.SetPieceCount(k_pieces);
        ASSERT_TRUE(storage.Initialize(Torrent().Entries(), 0, 0));
        // Taken off ...
        EXPECT_EQ(ReadFile(Data("a.bin.part")), data);
        // The storage accepts the trailer by its tail and tag text alone and hands it on. The
        // contents are judged later, in the wrapper's Initialize.
        EXPECT_FALSE(storage.GetMetaData().empty());
        StorageWrapper w;
        ASSERT_TRUE(w.Initialize(&session, &storage, 16, Torrent().Digests(), k_pieceLength, 1, nullptr, 0, 1,
                                 nullptr));
        // ... and ignored: the files are hashed, and nothing of the record
        // is taken over. Hashing finds the three pieces again; its holes
        // are the slots past the first file's end on disk (b.bin has its
        // whole length there), not the record's.
        EXPECT_TRUE(Hashed());
        EXPECT_FALSE(session.Logged("Loading meta data file...\n"));
        for (const std::uint32_t piece : {2u, 5u, 40u}) {
            EXPECT_TRUE(w.HavePiece(piece)) << piece;
            EXPECT_TRUE(w.IsVerified(piece)) << piece;
            EXPECT_EQ(w.GetPlace(piece), static_cast<std::int32_t>(piece));
        }
        std::vector<std::int32_t> hashedHoles;
        // The first file ends after slot 5 on disk, so slots 6 to 31 reach into its missing part.
        // Slot 31 counts because its first 16 bytes belong there. Slots 0, 1, 3 and 4 are zeros on
        // disk but exist, so they are no holes.
        for (std::int32_t slot = 6; slot <= 31; ++slot)
            hashedHoles.push_back(slot);
        EXPECT_EQ(w.GetHoles(), hashedHoles);
    }
    // The untouched record passes the same way.
    ASSERT_TRUE(WriteFile(Data("a.bin.part"), data + Trailer(Bytes(Compose(guards, fingerprint, base)))));
    // The counterpart to the cases: the same route with unchanged tables is accepted, so the
    // refusals above come from the changes and not from the way the records are composed.
    std::filesystem::remove_all(m_logs + "/session");
    RecordingSession session;
    TorrentStorage storage;
    ASSERT_TRUE(storage.Initialize(Torrent().Entries(), 0, 0));
    StorageWrapper w;
    ASSERT_TRUE(w.Initialize(&session, &storage, 16, Torrent().Digests(), k_pieceLength, 1, nullptr, 0, 1, nullptr));
    EXPECT_FALSE(Hashed());
    // A piece from the record is had but not verified, unlike the pieces found by hashing in the
    // cases above.
    EXPECT_FALSE(w.IsVerified(5));
}

TEST(ResumeRecordParse, RefusesEveryUnsoundValue)
{
    std::uint8_t hash[20];
    std::memset(hash, 0x11, sizeof hash);
    ResumeTables base;
    base.pieceCount = 20;
    // Pairs of piece and slot. Pieces 1 and 4 sit in each other's slots, which is sound in general
    // but not when pieces may only be in their own slots.
    base.places = {{0, 0}, {1, 4}, {4, 1}, {19, 19}};
    base.holes = {2, 3, 5};
    base.haveBytes = std::string("\x80\x01\x20", 3);
    ResumeExpectations expected;
    expected.infoHash = hash;
    expected.fingerprint = 77;
    expected.pieceCount = 20;

    std::vector<std::uint8_t> record;
    ASSERT_TRUE(ComposeResumeRecord(hash, 77, base, &record));
    ResumeTables got;
    ASSERT_EQ(ParseResumeRecord(record.data(), record.size(), expected, &got), ResumeRecordError::none);
    EXPECT_EQ(got.places, base.places);
    EXPECT_EQ(got.holes, base.holes);
    EXPECT_EQ(got.haveBytes, base.haveBytes);
    EXPECT_EQ(record[40], 0);
    // The tag text is compared with its length given, because its last byte, at 39, is a zero that
    // a plain C string would stop at.
    EXPECT_EQ(std::string(record.begin(), record.begin() + 40), std::string(k_resumeTagText, 40));

    // Composes anew, so the checksum matches the changed tables and the table checks have to find
    // the fault.
    auto withTables = [&](auto change) {
        ResumeTables tables = base;
        change(tables);
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(ComposeResumeRecord(hash, 77, tables, &bytes));
        return bytes;
    };
    // Changes a finished record and leaves the old checksum in place. The cases still expect tag,
    // count or section errors, so those checks have to come before the checksum.
    auto patched = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bytes = record;
        bytes[at] = value;
        return bytes;
    };
    auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(record.begin(), record.begin() + size); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ResumeRecordError error;
        bool streaming = false;
    };
    // The order of the checks decides which error a damaged record gives. Counts of 21 exceed the
    // 20 pieces and fail at once. Counts of 3 places or 2 holes are possible values, so they fail
    // only when their sections turn out to hold 4 and 3 entries. The have length is 4, for 3 bytes
    // and a closing zero, so 5 is refused. Both the last have byte and that zero are covered by
    // the checksum.
    const Case cases[] = {
        {"header cut", cut(255), ResumeRecordError::tooShort},
        {"tag text", patched(33, '1'), ResumeRecordError::tag},
        {"tag marker byte", patched(36, 0x1B), ResumeRecordError::tag},
        {"tag's zero byte", patched(39, 'x'), ResumeRecordError::tag},
        {"info hash", patched(147, 0x12), ResumeRecordError::infoHash},
        {"fingerprint", patched(152, 78), ResumeRecordError::fingerprint},
        {"piece count", patched(168, 21), ResumeRecordError::counts},
        {"places above the piece count", patched(156, 21), ResumeRecordError::counts},
        {"holes above the piece count", patched(160, 21), ResumeRecordError::counts},
        {"have length", patched(164, 5), ResumeRecordError::counts},
        {"places size 0 with places", patched(172, 0), ResumeRecordError::sections},
        {"holes past the end", patched(177, 0x7F), ResumeRecordError::sections},
        {"have cut off", cut(record.size() - 1), ResumeRecordError::sections},
        {"places decompress short", patched(156, 3), ResumeRecordError::places},
        {"holes decompress long", patched(160, 2), ResumeRecordError::holes},
        {"piece out of range", withTables([](ResumeTables& t) { t.places[3] = {20, 18}; }), ResumeRecordError::places},
        {"slot out of range", withTables([](ResumeTables& t) { t.places[3] = {19, 20}; }), ResumeRecordError::places},
        {"slot twice", withTables([](ResumeTables& t) { t.places[2] = {4, 4}; }), ResumeRecordError::places},
        {"piece twice", withTables([](ResumeTables& t) { t.places[2] = {1, 6}; }), ResumeRecordError::places},
        {"hole twice", withTables([](ResumeTables& t) { t.holes = {2, 2}; }), ResumeRecordError::holes},
        {"hole on a place", withTables([](ResumeTables& t) { t.holes = {19}; }), ResumeRecordError::holes},
        {"hole out of range", withTables([](ResumeTables& t) { t.holes = {20}; }), ResumeRecordError::holes},
        {"checksum", patched(150, record[150] ^ 0x40), ResumeRecordError::checksum},
        {"have byte", patched(record.size() - 2, 0x21), ResumeRecordError::checksum},
        {"have's zero byte", patched(record.size() - 1, 0x01), ResumeRecordError::checksum},
        {"streaming: a piece away from home", record, ResumeRecordError::streaming, true},
        {"streaming: a hole", withTables([](ResumeTables& t) { t.places = {{3, 3}}; }), ResumeRecordError::streaming,
         true},
        {"streaming: own slots", withTables([](ResumeTables& t) { t.places = {{3, 3}, {7, 7}}; t.holes = {}; }),
         ResumeRecordError::none, true},
    };
    for (const Case& c : cases) {
        ResumeExpectations e = expected;
        // Streaming allows only pieces in their own slots and no holes. The unchanged record,
        // accepted otherwise, is refused here because piece 1 is in slot 4.
        e.ownSlotsOnly = c.streaming;
        ResumeTables out;
        // A marker no record here contains. If it is still there after an error, the parser did
        // not touch the caller's tables.
        out.pieceCount = 1234;
        const ResumeRecordError error = ParseResumeRecord(c.bytes.data(), c.bytes.size(), e, &out);
        EXPECT_EQ(error, c.error) << c.name << ": " << ResumeRecordErrorName(error);
        if (error != ResumeRecordError::none) {
            EXPECT_EQ(out.pieceCount, 1234u) << c.name;
        }
    }
}

TEST(ResumeRecordParse, WithoutPlacesOrHolesTheHaveBytesFollowTheHeader)
{
    std::uint8_t hash[20] = {};
    ResumeTables tables;
    tables.pieceCount = 9;
    // Nine pieces take two bytes: eight bits in the first and the highest bit of the second.
    tables.haveBytes = std::string("\xFF\x80", 2);
    std::vector<std::uint8_t> record;
    ASSERT_TRUE(ComposeResumeRecord(hash, 5, tables, &record));
    // 256 bytes of header, two have bytes and the closing zero. Empty tables take no room at all,
    // and their section sizes are 0.
    ASSERT_EQ(record.size(), 256u + 3);
    EXPECT_EQ(record[172], 0);
    EXPECT_EQ(record[176], 0);
    EXPECT_EQ(record[256], 0xFF);
    EXPECT_EQ(record[257], 0x80);
    EXPECT_EQ(record[258], 0);
    EXPECT_EQ(record[164], 3);   // have length B + 1
    EXPECT_EQ(record[168], 9);
    for (std::size_t i = 180; i < 256; ++i)
        EXPECT_EQ(record[i], 0) << i;
    ResumeExpectations expected{hash, 5, 9, false};
    // The tables are optional: with a null pointer the record is only checked.
    EXPECT_EQ(ParseResumeRecord(record.data(), record.size(), expected, nullptr), ResumeRecordError::none);
    // A damaged have section with neither section is refused as well.
    record[257] = 0x81;
    EXPECT_EQ(ParseResumeRecord(record.data(), record.size(), expected, nullptr), ResumeRecordError::checksum);
    EXPECT_LE(record.size(), LargestResumeRecordSize(9));
    // The bound grows with the piece count but stops at a fixed maximum, so a huge count cannot
    // make the storage accept a trailer of any size.
    EXPECT_EQ(LargestResumeRecordSize(100000000), k_largestResumeRecord);
}

TEST_F(ResumeRecordTest, SavingDependsOnTheSessionsState)
{
    // A restart is only ever needed after a had piece failed its check,
    // which also turns resume off: the "resume off" case stands for both.
    struct Case {
        const char* name;
        std::int32_t state;
        std::uint8_t resume;
        // What SaveResumeData returns. When it is false, trailerKept tells a refusal that leaves
        // the old trailer alone from one that removes it.
        bool saved;
        bool trailerKept;   // the trailer that was there before
    };
    const Case cases[] = {
        {"running", k_stateRunning, 1, true, false},
        {"complete removes it", k_stateComplete, 1, false, false},
        {"stopped on an error keeps it", 5, 1, false, true},
        {"checking keeps it", k_stateChecking, 1, false, true},
        {"resume off removes it", k_stateRunning, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing the rig of the case before wrote its trailer and data to the folder, and the
        // next case must not start from them.
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        RecordingSession session;
        auto rig = Open(session, nullptr, c.resume);
        ASSERT_TRUE(rig);
        Deliver(rig->wrapper, {1});
        // Three bytes are too short for a record, so afterwards the old trailer, a new one of more
        // than 256 bytes and none at all can be told apart.
        rig->storage.SetMetaData({9, 9, 9});
        session.state = c.state;
        EXPECT_EQ(rig->wrapper.SaveResumeData(), c.saved);
        const std::vector<std::uint8_t>& meta = rig->storage.GetMetaData();
        if (c.saved) {
            EXPECT_GT(meta.size(), 256u);
        } else if (c.trailerKept) {
            EXPECT_EQ(meta, (std::vector<std::uint8_t>{9, 9, 9}));
        } else {
            EXPECT_TRUE(meta.empty());
        }
    }
}

// A flush that failed while the run went on (the flush of a file, or the
// start of a writeback while it was written) or at the save: no record is
// kept (a trailer there before goes too), and the next start checks the
// files by hashing them, finding the pieces that are there.
TEST_F(ResumeRecordTest, AFailedFlushSavesNoRecordAndTheNextStartHashes)
{
    struct Case {
        const char* name;
        FaultShim::Sync call;
        // The failure is limited to one file, which shows that a failure in either data file stops
        // the record and not just one in the file that carries it.
        const char* file;
    };
    const Case cases[] = {
        {"the carrier's flush fails", FaultShim::Sync::Fsync, "a.bin.part"},
        {"another file's flush fails", FaultShim::Sync::Fsync, "b.bin.part"},
        {"a writeback start fails", FaultShim::Sync::SyncFileRange, "b.bin.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        {
            RecordingSession session;
            // Declared before the rig, because the wrapper gets a pointer to it.
            StorageReportCounters report;
            const TestTorrent torrent = Torrent();
            Rig rig;
            rig.storage.SetPieceCount(torrent.PieceCount());
            ASSERT_TRUE(rig.storage.Initialize(torrent.Entries(), 0, 0));
            ASSERT_TRUE(rig.wrapper.Initialize(&session, &rig.storage, 16, torrent.Digests(), k_pieceLength, 1,
                                               nullptr, 0, 1, &report));
            // Set up after the storage and wrapper are initialized and before the first piece
            // arrives, so the failures hit the flushes of the download itself. It is declared
            // after the rig and so ends before the rig is destroyed.
            TestHelp::FailingSyncs failing(c.call, c.file);
            Deliver(rig.wrapper, {5, 2, 40});
            // The failure has to be known before the save. Without this wait the save could come
            // before the flush that is meant to fail.
            rig.storage.WaitForFlushes();
            rig.storage.SetMetaData({9, 9, 9});
            session.state = k_stateRunning;
            EXPECT_FALSE(rig.wrapper.SaveResumeData());
            EXPECT_TRUE(rig.storage.GetMetaData().empty());
            EXPECT_FALSE(session.Logged("Saving meta data file...\n"));
            EXPECT_EQ(report.flushFailures, 1u);
            EXPECT_TRUE(rig.wrapper.HasFlushFailed());
        }
        EXPECT_EQ(std::filesystem::file_size(Data("a.bin.part")), k_carrierData) << "no trailer behind the data";
        // The log is not removed between the cases, so a growing number of lines is the sign of
        // hashing here, not its mere presence.
        const std::size_t hashedBefore = m_log.Lines("session/storageinit.log").size();
        RecordingSession session;
        auto rig = Open(session);
        ASSERT_TRUE(rig);
        EXPECT_FALSE(session.Logged("Loading meta data file...\n"));
        EXPECT_GT(m_log.Lines("session/storageinit.log").size(), hashedBefore) << "the start check hashed the files";
        // Only the syncs failed and the writes went through, so hashing finds the three pieces and
        // marks them verified.
        for (const std::uint32_t piece : {2u, 5u, 40u}) {
            EXPECT_TRUE(rig->wrapper.HavePiece(piece)) << piece;
            EXPECT_TRUE(rig->wrapper.IsVerified(piece)) << piece;
        }
    }
}

// A record that vouches for a piece the disk does not hold (here zeroed in
// the carrier, which keeps the size the fingerprint knows it by; a power
// cut can lose a piece the same way) is taken over without hashing, but
// the download is never called complete with it: the last piece that
// arrives starts the check of what the record vouched for, the lost piece
// is found and fetched again, and only then are the files complete, with
// the right bytes. (1023 of 1024 pieces right used to be reported
// complete.)
TEST_F(ResumeRecordTest, ARecordVouchingForAPieceTheDiskLostNeverEndsComplete)
{
    constexpr std::uint32_t k_count = 1024;
    constexpr std::uint32_t k_lost = 100;
    const std::string content = PatternBytes(std::size_t(k_count) * k_pieceLength, 99);
    const TestTorrent torrent(m_data, {{"big.bin", content}}, k_pieceLength);
    auto open = [&](RecordingSession& session) {
        auto rig = std::make_unique<Rig>();
        rig->storage.SetPieceCount(k_count);
        EXPECT_TRUE(rig->storage.Initialize(torrent.Entries(), 0, 0));
        EXPECT_TRUE(rig->wrapper.Initialize(&session, &rig->storage, 16, torrent.Digests(), k_pieceLength, 1,
                                            nullptr, 0, 1, nullptr));
        return rig;
    };
    auto deliver = [&](StorageWrapper& wrapper, std::uint32_t piece) {
        // The result is returned and not asserted, because one delivery below is expected to give
        // false.
        const std::string data = torrent.Piece(piece);
        return wrapper.PieceCameIn(piece, 0, data.data(), static_cast<std::int32_t>(data.size()), 0);
    };
    {
        RecordingSession session;
        auto rig = open(session);
        // Leaves out the last piece, so the run stops with 1023 of 1024 pieces and there is
        // something to resume.
        for (std::uint32_t piece = 0; piece + 1 < k_count; ++piece)
            ASSERT_TRUE(deliver(rig->wrapper, piece)) << piece;
        session.state = k_stateRunning;
        ASSERT_TRUE(rig->wrapper.SaveResumeData());
    }
    const std::string part = Data("big.bin.part");
    const std::uint64_t size = std::filesystem::file_size(part);
    {
        const int fd = ::open(part.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string zeros(k_pieceLength, '\0');
        // Written in place at 100 * 64 = 6400. The file is not truncated and the trailer at its
        // end stays where it is, so the record is still found at the next start.
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), off_t(k_lost) * k_pieceLength), ssize_t(zeros.size()));
        ::close(fd);
    }
    ASSERT_EQ(std::filesystem::file_size(part), size);

    RecordingSession session;
    auto rig = open(session);
    StorageWrapper& w = rig->wrapper;
    ASSERT_TRUE(session.Logged("Loading meta data file...\n"));
    EXPECT_FALSE(Hashed());
    EXPECT_TRUE(w.HavePiece(k_lost));
    EXPECT_TRUE(w.HasUnverifiedRecordPieces());

    // The piece delivered here is good itself. The call gives false because the check it starts
    // finds piece 100 broken, and so the download is not finished.
    EXPECT_FALSE(deliver(w, k_count - 1)) << "finishing found the lost piece";
    EXPECT_EQ(session.completes, 0);
    EXPECT_FALSE(w.HavePiece(k_lost));
    // Only the lost piece is open again. The last piece, which set off the check, is kept.
    EXPECT_EQ(w.GetAmountLeft(), k_pieceLength);
    EXPECT_FALSE(std::filesystem::exists(Data("big.bin")));
    EXPECT_TRUE(session.HasReason(k_reasonBrokenPiece));
    EXPECT_EQ(session.lost, std::vector<std::uint32_t>{k_lost});

    EXPECT_TRUE(deliver(w, k_lost));
    EXPECT_EQ(session.completes, 1);
    // The reason is withdrawn once the piece has been fetched again, so it does not outlast the
    // damage.
    EXPECT_FALSE(session.HasReason(k_reasonBrokenPiece));
    // Compared inside EXPECT_TRUE, so a mismatch does not print 64 KiB of content twice.
    EXPECT_TRUE(ReadFile(Data("big.bin")) == content) << "the file holds the torrent's bytes";
}

} // namespace
} // namespace Tarvolin::Downloader
