// Streaming mode: the storage writes pieces into files the streaming layer
// serves, with the flag 0x80 that makes the layer keep the bytes as
// delivered blocks. A recording layer pushed on the file stack claims the
// handles of the test's files (as the streaming layer claims its own) and
// keeps every transfer, so the test can prove that no unverified byte ever
// went out with the flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/storagewrapper/ResumeRecord.h"
#include "System/File/FileStack.h"
#include "System/File/Streaming.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::PatternBytes;
using TestHelp::PrivateLogFolder;
using TestHelp::RecordingSession;
using TestHelp::TestTorrent;
using Tarvolin::File::FileHandle;
using Tarvolin::File::FileStackLayer;
using Tarvolin::File::FileStackRequest;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;

// Runs a TorrentStorage and a StorageWrapper over real files and checks what reaches those files
// in streaming mode. The callbacks on the file stack note opens, closes, reads and writes in one
// shared Recorder, and the same Recorder answers, through ClaimedHandle, whether a handle counts
// as streamed. The fixture must therefore set the path prefix before a storage opens its files,
// because a handle is claimed at open. The tests then feed pieces in, take a copy of the recorded
// transfers and compare them with the torrent's data. Block and chunk size are both 16384 bytes,
// and a piece is two blocks.
constexpr std::uint32_t k_block = 16384;

// One read or write on a claimed handle. The count is the one requested, and bytes is filled for
// writes and stays empty for reads.
struct Transfer {
    bool write = false;
    FileHandle handle = nullptr;
    std::string path;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    std::uint32_t flags = 0;
    std::string bytes;
};

// The recording layer's state. The layer stays on the stack for the rest
// of the process; with no prefix set it only passes requests on.
struct Recorder {
    // Guards the three members below. It is not recursive, so code that holds it must not open,
    // read, write or close a file through the stack, nor ask ClaimedHandle.
    std::mutex lock;
    std::string prefix;
    // Handles opened under the prefix and not yet closed, with the path each was opened by.
    std::map<FileHandle, std::string> claimed;
    std::vector<Transfer> transfers;
};

Recorder& TheRecorder()
{
    static Recorder recorder;
    return recorder;
}

// The request goes down first, since there is no handle to claim until the open has succeeded. The
// path must begin with the prefix, and an empty prefix claims nothing. The lock is taken after the
// call, so it is not held during the open itself.
bool RecordOpen(FileStackLayer* layer, FileStackRequest* request)
{
    const bool opened = Tarvolin::File::PassToNextLayer(layer, request);
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> hold(r.lock);
    const std::string path = request->path != nullptr ? request->path : "";
    if (opened && !r.prefix.empty() && path.rfind(r.prefix, 0) == 0)
        r.claimed[request->handle] = path;
    return opened;
}

bool RecordClose(FileStackLayer* layer, FileStackRequest* request)
{
    {
        Recorder& r = TheRecorder();
        std::lock_guard<std::mutex> hold(r.lock);
        // Forget the handle before it is really closed: once closed, its value may be given to
        // another file, which would then pass for a claimed one. The inner scope releases the lock
        // before the request goes down.
        r.claimed.erase(request->handle);
    }
    return Tarvolin::File::PassToNextLayer(layer, request);
}

// Shared by both transfer callbacks. A handle that was not claimed at open is dropped here, so the
// list holds nothing but transfers of the test's own files.
void Record(bool write, FileStackRequest* request, std::uint32_t count)
{
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.claimed.find(request->handle);
    if (found == r.claimed.end())
        return;
    Transfer transfer;
    transfer.write = write;
    transfer.handle = request->handle;
    transfer.path = found->second;
    transfer.offset = request->offset;
    transfer.count = count;
    transfer.flags = request->ioFlags;
    // The buffer belongs to the caller and may change after the call, so the written bytes are
    // copied now for the later comparison.
    if (write)
        transfer.bytes.assign(static_cast<const char*>(request->buffer), count);
    r.transfers.push_back(std::move(transfer));
}

bool RecordReadAt(FileStackLayer* layer, FileStackRequest* request)
{
    const bool read = Tarvolin::File::PassToNextLayer(layer, request);
    // Recorded whether or not the read succeeded.
    Record(false, request, request->count);
    return read;
}

bool RecordWriteAt(FileStackLayer* layer, FileStackRequest* request)
{
    // Recorded before the write is passed on, so an attempt counts even if a lower layer fails it.
    Record(true, request, request->count);
    return Tarvolin::File::PassToNextLayer(layer, request);
}

// The answer the storage gets when it asks whether a handle is streamed. It looks at the claims
// RecordOpen made, so the answer stays true from open to close.
bool ClaimedHandle(Tarvolin::File::OpaqueFileHandle* handle)
{
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.claimed.count(handle) != 0;
}

FileStackLayer MakeRecordingTable()
{
    // Value-initialized, so the slots of operations not set below stay empty.
    FileStackLayer table{};
    const auto slot = [&table](std::uint32_t op) -> Tarvolin::File::FileStackSlot& {
        return table.slots[Tarvolin::File::FileStackSlotIndex(op)];
    };
    slot(Tarvolin::File::FileStackOp::Open) = &RecordOpen;
    slot(Tarvolin::File::FileStackOp::Close) = &RecordClose;
    slot(Tarvolin::File::FileStackOp::ReadAt) = &RecordReadAt;
    slot(Tarvolin::File::FileStackOp::WriteAt) = &RecordWriteAt;
    return table;
}

// The stack is given this table's address and keeps the layer to the end of the process, so the
// table needs static lifetime.
const FileStackLayer g_recordingTable = MakeRecordingTable();

void PushRecorderOnce()
{
    // A static initializer runs once per process, so a second test does not push a second recorder
    // that would note each transfer twice. The default stack comes first, to give the recorder a
    // layer to pass requests to.
    static const bool pushed = [] {
        Tarvolin::File::EnsureDefaultFileStack();
        return Tarvolin::File::PushFileStack(&g_recordingTable) != nullptr;
    }();
    ASSERT_TRUE(pushed);
}

class StreamingStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        std::filesystem::create_directories(m_data);
        std::filesystem::create_directories(m_logs);
        PushRecorderOnce();
        Recorder& r = TheRecorder();
        std::lock_guard<std::mutex> hold(r.lock);
        // The trailing slash keeps a sibling such as "data2" from matching the prefix "data".
        r.prefix = m_data + "/";
        r.transfers.clear();
        // The query is in place before streaming is reported as running; TearDown undoes the two
        // in the opposite order.
        SetStreamedFileHandleQuery(&ClaimedHandle);
        SetStreamingInitialized(true);
    }
    void TearDown() override
    {
        SetStreamingInitialized(false);
        SetStreamedFileHandleQuery(nullptr);
        Recorder& r = TheRecorder();
        std::lock_guard<std::mutex> hold(r.lock);
        r.prefix.clear();
        r.claimed.clear();
    }
    std::vector<Transfer> Transfers()
    {
        Recorder& r = TheRecorder();
        std::lock_guard<std::mutex> hold(r.lock);
        // Returns a copy made under the lock, so a test can walk it while further transfers are
        // recorded.
        return r.transfers;
    }

    // Declared first because the paths and the log folder below are initialized from it, in order
    // of declaration. Destruction runs the other way, so the folder goes last.
    TempFolder m_folder{"tarvolin-streamstore-"};
    std::string m_data = m_folder.Path("data");
    std::string m_logs = m_folder.Path("logs");
    PrivateLogFolder m_log{m_logs};
};

TEST_F(StreamingStorageTest, NoUnverifiedByteIsEverWrittenWithTheStreamingFlag)
{
    // Files aligned to whole blocks by a hidden padding file, as a torrent
    // for streaming lays them out: A (40000 bytes), padding to 49152, B.
    const std::string a = PatternBytes(40000, 1);
    const std::string b = PatternBytes(30000, 2);
    // The layout is 40000 + 9152 + 30000 = 79152 bytes, so pieces of 32768 give two full ones and
    // a last one of 13616 bytes. B starts at 49152, exactly three blocks in.
    const TestTorrent torrent(m_data, {{"A.kvr", a}, {"pad.hidden_file__0", std::string(9152, '\0')}, {"B.kvr", b}},
                              2 * k_block);
    // The streaming layer's files exist at their full length.
    ASSERT_TRUE(TestTorrent::WriteWithFolders(torrent.Path("A.kvr"), std::string(a.size(), '\0')));
    ASSERT_TRUE(TestTorrent::WriteWithFolders(torrent.Path("B.kvr"), std::string(b.size(), '\0')));

    RecordingSession session;
    StorageReportCounters report;
    TorrentStorage storage;
    ASSERT_TRUE(storage.SetStreamingMode(k_block, 2 * k_block));
    ASSERT_TRUE(storage.Initialize(torrent.Entries(), 1, 0));
    StorageWrapper w;
    // The session clears the check switch for streaming.
    ASSERT_TRUE(w.Initialize(&session, &storage, k_block, torrent.Digests(), 2 * k_block, 0, nullptr, 0, 1, &report));
    ASSERT_EQ(torrent.PieceCount(), 3u);
    // The zero-filled files already have their full length, yet nothing in them counts as
    // downloaded.
    EXPECT_EQ(w.GetAmountLeft(), static_cast<std::int64_t>(torrent.Data().size()));
    EXPECT_TRUE(w.GetHoles().empty());

    // Piece 0 from a peer: a bad copy first (one chunk wrong), then a good one.
    auto fromPeer = [&](std::uint32_t piece, const std::string& data) {
        std::vector<StorageWrapper::Request> requests;
        // Take all the piece's requests first, then deliver them in reverse order. The result kept
        // is that of the last delivery, the one that completes the piece and has it checked.
        while (w.HasInactiveRequests(piece))
            requests.push_back(w.NewRequest(piece));
        bool result = true;
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            result = w.PieceCameIn(piece, it->first, data.data() + it->first, it->second, 0);
        return result;
    };
    std::string bad0 = torrent.Piece(0);
    // Byte 20000 lies in the second chunk (16384 to 32767), so the first chunk is good and the
    // piece as a whole must still be refused.
    bad0[20000] ^= 0x10;
    EXPECT_FALSE(fromPeer(0, bad0));
    // Neither a write nor a read has touched the files: the chunks are held back until the piece's
    // hash is known.
    EXPECT_TRUE(Transfers().empty());
    EXPECT_TRUE(fromPeer(0, torrent.Piece(0)));

    // Piece 1 (it spans A's end, the padding and B's start) from HTTP: bad, then good.
    w.SetSource(Http);
    std::string bad1 = torrent.Piece(1);
    bad1[0] ^= 1;
    // HTTP hands over the whole piece in one call, without requests. The flipped byte is the first
    // of A's tail, at offset 32768 of that file.
    EXPECT_FALSE(w.PieceCameIn(1, 0, bad1.data(), static_cast<std::int32_t>(bad1.size()), 0));
    EXPECT_TRUE(w.PieceCameIn(1, 0, torrent.Piece(1).data(), static_cast<std::int32_t>(bad1.size()), 0));

    // Piece 2: the streaming layer stored it itself; first a bad copy,
    // which is read back, checked and refused.
    w.SetSource(Streaming);
    const std::string piece2 = torrent.Piece(2);
    // Piece 2 starts at 65536, which is 65536 - 49152 = 16384 in B, and runs to the end of the
    // file.
    std::string stored = b.substr(16384);
    stored[5] ^= 1;
    {
        // Plain stdio does not go through the file stack, so these writes stand for the streaming
        // layer's own and do not show up among the transfers.
        std::FILE* file = std::fopen(torrent.Path("B.kvr").c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 16384, SEEK_SET);
        std::fwrite(stored.data(), 1, stored.size(), file);
        // Without the flush the bad bytes could still sit in the stdio buffer, and the read-back
        // through the storage's handle would not see them. The second seek returns to the piece's
        // start, so the good copy later overwrites the bad one.
        std::fflush(file);
        std::fseek(file, 16384, SEEK_SET);
        EXPECT_FALSE(w.PieceCameIn(2, 0, nullptr, static_cast<std::int32_t>(piece2.size()), 1));
        EXPECT_EQ(report.badFromStreaming, 1u);
        std::fwrite(b.data() + 16384, 1, b.size() - 16384, file);
        std::fclose(file);
    }
    // There is no data pointer because the bytes are already in the file. The fclose above has
    // flushed the good copy, so this read-back passes the check.
    EXPECT_TRUE(w.PieceCameIn(2, 0, nullptr, static_cast<std::int32_t>(piece2.size()), 1));
    w.SetSource(BitTorrent);
    EXPECT_EQ(w.GetAmountLeft(), 0);
    EXPECT_EQ(session.completes, 1);

    // Upload reads of every piece.
    std::string out(100, '\0');
    for (std::uint32_t piece = 0; piece < 3; ++piece)
        EXPECT_TRUE(w.GetPiece(piece, 10, 100, out.data())) << piece;

    // Every write to a streamed handle carried the flag, covered whole
    // blocks, and held exactly the verified bytes of its place.
    const std::vector<Transfer> transfers = Transfers();
    std::size_t writes = 0;
    std::set<std::string> written;
    for (const Transfer& t : transfers) {
        // Reads are held to the same rule as writes, including the read-back of piece 2 and the
        // upload reads above.
        EXPECT_NE(t.flags & k_streamedTransferFlag, 0u) << (t.write ? "write " : "read ") << t.path << " " << t.offset;
        if (!t.write)
            continue;
        ++writes;
        std::int64_t position = -1;
        // Turns a handle and file offset into a position in the torrent's data; offset 0 of B, for
        // example, is 49152. The storage must still be alive and hold the file under this handle.
        ASSERT_TRUE(storage.GetPosition(t.handle, static_cast<std::int64_t>(t.offset), &position));
        EXPECT_EQ(t.bytes, torrent.Data().substr(static_cast<std::size_t>(position), t.count))
            << t.path << " " << t.offset;
        const std::uint64_t size = t.path == torrent.Path("A.kvr") ? a.size() : b.size();
        EXPECT_EQ(t.offset % k_block, 0u) << t.path << " " << t.offset;
        // A short write is allowed where it ends the file: A's tail is 40000 - 32768 = 7232 bytes,
        // less than a block.
        EXPECT_TRUE(t.count % k_block == 0 || t.offset + t.count == size) << t.path << " " << t.offset;
        written.insert(t.path + ":" + std::to_string(t.offset));
    }
    // Piece 0 once, piece 1 in two files once; piece 2 was never written here.
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(written, (std::set<std::string>{torrent.Path("A.kvr") + ":0", torrent.Path("A.kvr") + ":32768",
                                              torrent.Path("B.kvr") + ":0"}));
    // Streamed files stay where they are, under their own names.
    EXPECT_EQ(ReadFile(torrent.Path("A.kvr")), a);
    EXPECT_EQ(ReadFile(torrent.Path("B.kvr")), b);
    EXPECT_FALSE(std::filesystem::exists(torrent.Path("A.kvr.part")));
    // The padding takes part in piece 1's hash but never becomes a file on disk.
    EXPECT_FALSE(std::filesystem::exists(torrent.Path("pad.hidden_file__0")));
}

TEST_F(StreamingStorageTest, HandlesTheStreamingLayerDoesNotServeGetNoFlag)
{
    // Streaming mode on, but the files are not the streaming layer's: the
    // storage passes the caller's flags unchanged.
    const std::string a = PatternBytes(2 * k_block, 3);
    const TestTorrent torrent(m_folder.Path("plain"), {{"A.kvr", a}}, 2 * k_block);
    ASSERT_TRUE(TestTorrent::WriteWithFolders(torrent.Path("A.kvr"), a));
    {
        Recorder& r = TheRecorder();
        std::lock_guard<std::mutex> hold(r.lock);
        // No file lies under this prefix, so nothing opened below is claimed. The scope ends
        // before the storage opens its file, because RecordOpen and ClaimedHandle take the same
        // lock.
        r.prefix = m_folder.Path("nothing-here") + "/";
    }
    TorrentStorage storage;
    ASSERT_TRUE(storage.SetStreamingMode(k_block, 2 * k_block));
    ASSERT_TRUE(storage.Initialize(torrent.Entries(), 1, 0));
    EXPECT_FALSE(IsStreamedFileHandle(storage.FindFile(torrent.Path("A.kvr"))->handle));
    EXPECT_EQ(storage.ReadString(0, 10, 2), a.substr(0, 10));
    // Transfers of unclaimed handles are dropped, so the empty list confirms that the read above
    // went through a handle nobody had claimed.
    EXPECT_TRUE(Transfers().empty());
    EXPECT_FALSE(IsStreamedFileHandle(nullptr));
}

TEST_F(StreamingStorageTest, ARecordPlacingAPieceAwayFromItsOwnSlotIsRefusedInStreamingMode)
{
    const std::string a = PatternBytes(4 * k_block, 4);
    const TestTorrent torrent(m_data, {{"A.kvr", a}}, 2 * k_block);
    // The file is complete and correct in both rounds, so the places in the record alone decide
    // whether it is accepted.
    ASSERT_TRUE(TestTorrent::WriteWithFolders(torrent.Path("A.kvr"), a));
    const std::string torrentFile = m_folder.Path("Installer.tor");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(torrentFile, "d4:infod4:name1:aee"));
    RecordingSession session;
    for (const bool ownSlots : {false, true}) {
        SCOPED_TRACE(ownSlots ? "own slots" : "swapped slots");
        std::uint32_t fingerprint = 0;
        {
            // A short-lived storage over the same files computes the fingerprint the record must
            // carry; it is gone before the real storage opens them. With a matching fingerprint
            // and info hash, a refusal can't come from either.
            TorrentStorage probe;
            ASSERT_TRUE(probe.SetStreamingMode(k_block, 2 * k_block));
            probe.SetMetaPath(torrentFile.c_str());
            ASSERT_TRUE(probe.Initialize(torrent.Entries(), 1, 0));
            fingerprint = probe.ComputeFilesFingerprint();
        }
        ResumeTables tables;
        tables.pieceCount = 2;
        tables.places = ownSlots ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 1}}
                                 : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {1, 0}};
        // One bit per piece from the highest down: 0xC0 is 11000000, so pieces 0 and 1 are both
        // marked as present.
        tables.haveBytes = std::string(1, '\xC0');
        std::vector<std::uint8_t> record;
        ASSERT_TRUE(ComposeResumeRecord(session.infoHash, fingerprint, tables, &record));
        std::string trailer(record.begin(), record.end());
        // The record's size, negated modulo 2 to the 32nd. A record of 100 bytes gives 0xFFFFFF9C,
        // which the loop below writes low byte first as 9C FF FF FF, after the tag.
        const std::uint32_t minus = static_cast<std::uint32_t>(-static_cast<std::int64_t>(record.size()));
        for (const std::uint32_t word : {k_metaTrailerTag, minus})
            for (int shift = 0; shift < 32; shift += 8)
                trailer.push_back(static_cast<char>(word >> shift));
        // Writes the file anew from the bare torrent, so the second round does not keep the first
        // round's trailer.
        ASSERT_TRUE(Tarvolin::Test::WriteFile(torrentFile, "d4:infod4:name1:aee" + trailer));

        TorrentStorage storage;
        ASSERT_TRUE(storage.SetStreamingMode(k_block, 2 * k_block));
        storage.SetMetaPath(torrentFile.c_str());
        ASSERT_TRUE(storage.Initialize(torrent.Entries(), 1, 0));
        StorageWrapper w;
        ASSERT_TRUE(w.Initialize(&session, &storage, k_block, torrent.Digests(), 2 * k_block, 0, nullptr, 0, 1,
                                 nullptr));
        // With swapped places the record is refused and piece 0 is not held, though its bytes are
        // on disk. Piece 1 is at slot 1 either way, since streamed files must keep their bytes at
        // their true offsets.
        EXPECT_EQ(w.HavePiece(0), ownSlots);
        EXPECT_EQ(w.GetPlace(1), 1);
    }
}

} // namespace
} // namespace Tarvolin::Downloader
