/*
 * Manages where a torrent's pieces lie on disk, which are had and which blocks still need a
 * request. Initialize fills these tables from a resume record or from a check of the files;
 * NewRequest then hands out blocks, and PieceCameIn gathers them in memory, checks the digest and
 * writes the whole piece. A piece may lie in another's slot, so places, slot owners and holes must
 * change together. When no bytes are left, pieces not yet verified are hashed before the session
 * is told of completion. Nothing here takes a lock.
 */
#include "Downloader/Source/storagewrapper/StorageWrapper.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/storage/TorrentStorage.h"
#include "Downloader/Source/storagewrapper/ResumeRecord.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOWorkerPool.h"
#include "System/Log.h"
#include "System/SHA1.h"
#include "System/String.h"
#include "System/Time.h"

namespace Tarvolin::Downloader {

namespace {

constexpr const char* k_startCheckLogName = "storageinit.log";
constexpr const char* k_testModeLogName = "Logs/downloader-testmode.log";

// One hour, and three more for a piece that keeps failing: BanFromHttp adds both then, 14400000 ms
// or four hours.
constexpr std::uint32_t k_banMilliseconds = 3600000;
constexpr std::uint32_t k_longBanExtraMilliseconds = 10800000;

// Read flags: 1 reads for the check of a piece the streaming layer stored;
// 2 fails at the first missing block; 0x8002 is an upload read.
constexpr std::uint32_t k_readStoredCheck = 1;
constexpr std::uint32_t k_readNoWait = 2;
constexpr std::uint32_t k_readUpload = 0x8002;

// Indexed by PieceSource and shared by all storages of the process, so the summary in the
// destructor is not about one torrent alone.
std::atomic<std::uint32_t> g_completedPieces[3];
std::atomic<BanClock> g_banClock{nullptr};

// Loads the pointer once, so the null test and the call see the same clock even if SetBanClock
// runs in between.
std::uint32_t Now()
{
    const BanClock clock = g_banClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Tarvolin::Time::GetMilliseconds();
}

Sha1Digest DigestOf(const void* data, std::size_t size)
{
    Sha1Digest digest;
    Sha1OfBuffer(digest.data(), data, size);
    return digest;
}

bool LogLevelOn()
{
    return DownloaderLogSettings::Get().GetLevel() != 0;
}

} // namespace

// Pieces are counted only while the log level is on, see PieceCameIn. A source outside the table
// answers 0.
std::uint32_t GetCompletedPieceCount(PieceSource source)
{
    const auto index = static_cast<std::size_t>(source);
    return index < 3 ? g_completedPieces[index].load(std::memory_order_relaxed) : 0;
}

// Null brings back the system's millisecond clock.
void SetBanClock(BanClock clock)
{
    g_banClock.store(clock, std::memory_order_release);
}

StorageWrapper::StorageWrapper() = default;

StorageWrapper::~StorageWrapper()
{
    m_partial.clear();
    if (m_session != nullptr && LogLevelOn())
        Log("\n<Summary about downloading>\nFrom Streaming: %u, From P2P: %u, From HttpDirect: %u\n",
            GetCompletedPieceCount(Streaming), GetCompletedPieceCount(BitTorrent), GetCompletedPieceCount(Http));
}

// Messages are dropped until Initialize has accepted a session.
void StorageWrapper::Log(const char* format, ...) const
{
    if (m_session == nullptr)
        return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    Tarvolin::String::VFormat(text, sizeof text, format, arguments);
    va_end(arguments);
    m_session->FileLog(text);
}

void StorageWrapper::Sleep(std::uint32_t milliseconds) const
{
    SleepUnlessStopped(milliseconds, m_stop);
}

// Keeps the pointers to session, storage, stop flag and report, so these must outlive this object;
// the digests are copied. Refused arguments change no member. True means only that the tables are
// set up: the check may have been stopped, or completion may have failed, and the answer is the
// same.
bool StorageWrapper::Initialize(PieceStorageSession* session, TorrentStorage* storage, std::uint32_t requestSize,
                                const std::vector<Sha1Digest>& digests, std::uint32_t pieceLength,
                                std::uint8_t check, const std::atomic<std::uint8_t>* stop, std::uint8_t background,
                                std::uint8_t resumeEnabled, StorageReportCounters* report)
{
    // Piece and slot numbers are kept as signed 32-bit values with -1 for none, which limits the
    // count.
    if (session == nullptr || storage == nullptr || requestSize == 0 || pieceLength == 0 ||
        digests.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    const std::uint32_t count = static_cast<std::uint32_t>(digests.size());
    // With pieces of 100 bytes and a total of 250, only a count of 3 passes: 200 < 250 <= 300.
    const std::int64_t total = storage->GetTotalLength();
    // The pieces must cover the flat space exactly, the last one with 1 to
    // piece-length bytes.
    if (count == 0 ? total != 0
                   : total <= std::int64_t(pieceLength) * (count - 1) || total > std::int64_t(pieceLength) * count)
        return false;

    m_session = session;
    m_storage = storage;
    m_requestSize = requestSize;
    m_digests = digests;
    m_pieceLength = pieceLength;
    m_check = check;
    m_stop = stop;
    m_moveBackground = background;
    m_checkBackground = background;
    m_resumeEnabled = resumeEnabled;
    m_report = report;
    m_pieceCount = count;
    m_totalLength = total;
    // m_amountLeft counts the bytes of pieces not had, m_amountInactive the bytes no request is
    // out for. Both start at the whole and must follow each change of the have bits and queues.
    m_amountLeft = total;
    m_amountInactive = total;
    m_activeRequests.assign(count, 0);
    m_hashFailures.assign(count, 0);
    m_verified.assign(count, check);
    m_badPieces.assign(count, BadPieceRecord{});
    m_inactive.assign(count, RequestQueue{});
    m_endgame = 0;
    m_have = Bitfield(count);
    // -1 stands for a piece without a place, a slot without an owner and, in m_holeAt, a slot that
    // is no hole.
    m_places.assign(count, -1);
    m_slotOwner.assign(count, -1);
    m_holes.clear();
    m_holesHead = 0;
    m_holeAt.assign(count, -1);
    m_partial.clear();
    m_spareBuffers.clear();
    m_recordUnverified = 0;
    m_flushFailed = 0;
    session->SetPieceCount(count);

    // Returning here also keeps StartCheck from computing the last piece's number from a count of
    // 0.
    if (count == 0) {
        session->Complete();
        return true;
    }
    session->SetState(k_stateChecking);
    // A refused record leaves places and holes untouched, so the check starts from the empty
    // tables set above.
    if (!LoadResumeData()) {
        StartCheck();
        UpdateProgress();
    }
    if (m_amountLeft == 0)
        CompleteAtStart();
    return true;
}

void StorageWrapper::CompleteAtStart()
{
    RefreshProgress();
    // Pieces a record vouched for are checked first; what fails is
    // downloaded again.
    if (NeedsCheckAtFinish() && !RecheckUnverified())
        return;
    if (!CompleteStorageFiles())
        return;
    m_session->Finished();
    m_session->Complete();
}

// Both callers stop on false before they tell the session of completion, so data that did not
// reach the disk is not reported as complete.
bool StorageWrapper::CompleteStorageFiles()
{
    if (m_storage->CompleteFiles())
        return true;
    NoteFlushFailure();
    return false;
}

// Answers true on each call while the storage holds a flush error, though the failure is counted
// and logged once only.
bool StorageWrapper::CheckFlushes()
{
    if (m_storage == nullptr || m_storage->GetFlushError() == 0)
        return false;
    NoteFlushFailure();
    return true;
}

// m_flushFailed is the latch that limits the report to one per Initialize, which resets it.
void StorageWrapper::NoteFlushFailure()
{
    if (m_flushFailed != 0)
        return;
    m_flushFailed = 1;
    if (m_report != nullptr)
        ++m_report->flushFailures;
    Log("Flushing the downloaded data failed(%u): %s\n", m_storage->GetFlushError(),
        m_storage->GetFlushErrorName().c_str());
}

namespace {

// The two digests of a slot read by the start check: of its first
// `shortLength` bytes (as long as the last piece) and of the whole slot, in
// one pass. Run on an IO worker while the check waits before the next piece
// and reads it.
struct SlotHash {
    // Not owned: the string must stay unchanged and alive until CheckHasher::Wait has returned.
    const std::string* bytes = nullptr;
    // Must not exceed the string's length, or the length of the second part in HashSlot wraps.
    std::size_t shortLength = 0;
    Sha1Digest shortDigest{};
    Sha1Digest fullDigest{};
};

// Copies the SHA-1 state after the short part and finishes the copy, then goes on with the first
// state. With a slot of 100 bytes and a last piece of 30, bytes 0 to 29 are hashed once for both
// digests and bytes 30 to 99 for the full one.
void HashSlot(void* argument)
{
    auto* hash = static_cast<SlotHash*>(argument);
    const auto* data = reinterpret_cast<const std::uint8_t*>(hash->bytes->data());
    SHA1::Context context;
    SHA1::Update(&context, data, static_cast<std::uint32_t>(hash->shortLength));
    SHA1::Context fork = context;
    SHA1::Final(&fork, hash->shortDigest.data());
    SHA1::Update(&context, data + hash->shortLength, static_cast<std::uint32_t>(hash->bytes->size() - hash->shortLength));
    SHA1::Final(&context, hash->fullDigest.data());
}

// One worker borrowed for the whole check; without one every hash runs on
// the checking thread when it is started.
class CheckHasher {
public:
    CheckHasher() : m_pool(Tarvolin::IOChecksumUnit::GetWorkerPool())
    {
        if (m_pool->AcquireWorkers(1, &m_worker) != 1)
            m_worker = nullptr;
    }
    // Waits first, because a worker given back to the pool must not still be hashing this check's
    // buffer.
    ~CheckHasher()
    {
        Wait();
        if (m_worker != nullptr)
            m_pool->ReleaseWorkers(1, &m_worker);
    }
    CheckHasher(const CheckHasher&) = delete;
    CheckHasher& operator=(const CheckHasher&) = delete;

    void Start(SlotHash* hash)
    {
        // When no worker was borrowed or the post is refused, the hash is done before Start
        // returns. Either way the digests are ready after Wait.
        m_posted = m_worker != nullptr && Tarvolin::IOWorkerPool::Worker::Post(m_worker, &HashSlot, hash);
        if (!m_posted)
            HashSlot(hash);
    }
    void Wait()
    {
        // Clearing m_posted makes a second Wait return at once, as happens when the destructor
        // follows the last decide().
        if (m_posted)
            Tarvolin::IOWorkerPool::Worker::Wait(m_worker);
        m_posted = false;
    }

private:
    Tarvolin::IOWorkerPool* m_pool;
    Tarvolin::IOWorkerPool::Worker* m_worker = nullptr;
    bool m_posted = false;
};

} // namespace

// Sorts each slot into one of four cases: never allocated, so a hole; allocated but not to be
// checked, so had and unverified; without earlier data, so reserved for its own piece; or read and
// hashed. Streaming mode hashes on this thread and looks for each piece only in its own slot. A
// set stop flag ends the loop after a hash already running has been decided.
void StorageWrapper::StartCheck()
{
    const bool streaming = m_storage->IsStreamingMode();
    // Pieces whose own slot was not allocated, by digest: if their data exists, it lies in another
    // slot. Equal pieces share a digest, hence a list for each.
    std::map<Sha1Digest, std::vector<std::uint32_t>> targets;
    for (std::uint32_t i = 0; i < m_pieceCount; ++i)
        if (!WasAllocated(i))
            targets[m_digests[i]].push_back(i);

    const std::uint32_t last = m_pieceCount - 1;
    // The last piece may be shorter than a slot. When it lies in a full slot, only the digest of
    // the slot's first lastSize bytes can match it.
    const std::int64_t lastSize = GetPieceSize(last);
    std::string buffer;
    SessionLogger log;
    log.Open(m_session->GetLogFolder().c_str(), k_startCheckLogName);

    // The pieces found on disk are read into two buffers in turn: piece i is
    // hashed on a worker while the check waits its pause before piece i + 1
    // and reads it. What piece i's digests decide is decided in piece order,
    // before anything about a later piece.
    std::string slots[2];
    SlotHash hashes[2];
    // Declared after the buffers and hashes, so it is destroyed before them and its destructor
    // waits while they still exist.
    CheckHasher hasher;
    std::int64_t pending = -1; // the piece whose hash runs
    // Tries the slot's own piece, then a missing piece with the same digest, then the last piece
    // by the short digest. Without a running hash it does nothing, so it can be called at any
    // step.
    auto decide = [&]() {
        if (pending < 0)
            return;
        hasher.Wait();
        const std::uint32_t i = static_cast<std::uint32_t>(pending);
        pending = -1;
        const SlotHash& hash = hashes[i % 2];
        const std::int32_t slot = static_cast<std::int32_t>(i);
        const std::int64_t size = GetPieceSize(i);
        log.Write(std::to_string(i) + "\t" + ToHex(m_digests[i].data(), 20) + " " + ToHex(hash.fullDigest.data(), 20) +
                  " " + ToHex(hash.shortDigest.data(), 20));
        bool placed = false;
        if (hash.fullDigest == m_digests[i]) {
            MarkGot(i, slot, m_check);
            placed = true;
        } else {
            const auto found = targets.find(hash.fullDigest);
            if (found != targets.end()) {
                std::vector<std::uint32_t>& pieces = found->second;
                // A piece found once already is not found twice.
                while (!pieces.empty() && HavePiece(pieces.back()))
                    pieces.pop_back();
                if (!pieces.empty() && GetPieceSize(pieces.back()) == size) {
                    const std::uint32_t p = pieces.back();
                    pieces.pop_back();
                    MarkGot(p, slot, m_check);
                    placed = true;
                }
            }
        }
        // If the last piece has an allocated slot of its own, a match elsewhere is not used; its
        // own slot is checked in its turn.
        if (!placed && !HavePiece(last) && hash.shortDigest == m_digests[last] && (i == last || !WasAllocated(last))) {
            MarkGot(last, slot, m_check);
            placed = true;
        }
        // The data matches nothing wanted, so the slot is kept for its own piece, not had.
        // PieceCameIn then finds a place ready and overwrites it without a move.
        if (!placed)
            SetPlace(i, slot);
        if (m_check != 0)
            UpdateProgress();
    };

    for (std::uint32_t i = 0; i < m_pieceCount; ++i) {
        if (m_stop != nullptr && m_stop->load(std::memory_order_relaxed) != 0)
            break;
        const std::int32_t slot = static_cast<std::int32_t>(i);
        // Every other kind of piece waits until the hash before it decided.
        if (!(WasAllocated(i) && m_check != 0 && !streaming && m_storage->HasExistingData()))
            decide();
        // A piece found elsewhere can have its own slot listed here. PlacePiece brings it home
        // when it takes that hole.
        if (!WasAllocated(i)) {
            AppendHole(slot);
            continue;
        }
        // Counted as had without a look at the data. Marked 0, so GetPiece hashes it at its first
        // read, or RecheckUnverified does.
        if (m_check == 0 && !streaming) {
            MarkGot(i, slot, 0);
            continue;
        }
        if (!m_storage->HasExistingData()) {
            SetPlace(i, slot);
            continue;
        }
        const std::int64_t size = GetPieceSize(i);
        if (streaming) {
            SetPlace(i, slot);
            if (m_check == 0)
                continue;
            buffer.resize(static_cast<std::size_t>(size));
            // A piece the streaming layer holds only in part fails the read or the digest and
            // stays not had, with its place already set.
            if (ReadSlot(slot, buffer.data(), 0, size, k_readNoWait) >= 1 &&
                DigestOf(buffer.data(), buffer.size()) == m_digests[i])
                MarkGot(i, slot, m_check);
            UpdateProgress();
            continue;
        }

        Sleep(m_checkBackground != 0 ? 250 : 1);
        // A pending hash can only be that of piece i - 1, since the other cases decided first, so
        // this fills the buffer no worker is reading.
        m_storage->ReadInto(SlotPosition(slot), size, 0, &slots[i % 2]);
        decide();
        hashes[i % 2] = SlotHash{&slots[i % 2], static_cast<std::size_t>(std::min(lastSize, size)), {}, {}};
        pending = i;
        hasher.Start(&hashes[i % 2]);
    }
    // The last hash is still open here, also after a stop.
    decide();
}

// Sets the session's numbers without pushing them; UpdateProgress pushes too. With 250 of 1000
// bytes left the percentage is 75, and an empty torrent counts as 100.
void StorageWrapper::RefreshProgress()
{
    m_session->SetAmountLeft(m_amountLeft);
    const float percent =
        m_totalLength > 0 ? static_cast<float>((1.0 - double(m_amountLeft) / double(m_totalLength)) * 100.0) : 100.0f;
    m_session->SetProgressPercent(percent);
}

void StorageWrapper::UpdateProgress()
{
    RefreshProgress();
    m_session->PushStatus();
}

// The last piece gets what the full ones leave: a total of 250 with pieces of 100 gives 250 - 200
// = 50. An unknown piece has size 0.
std::int64_t StorageWrapper::GetPieceSize(std::uint32_t piece) const
{
    if (piece >= m_pieceCount)
        return 0;
    if (piece + 1 < m_pieceCount)
        return m_pieceLength;
    return m_totalLength - std::int64_t(m_pieceLength) * (m_pieceCount - 1);
}

// Widened before the multiplication, as a position can pass 32 bits.
std::int64_t StorageWrapper::SlotPosition(std::int32_t slot) const
{
    return std::int64_t(slot) * m_pieceLength;
}

void StorageWrapper::FlushAll()
{
    if (m_storage != nullptr)
        m_storage->FlushAll();
}

// Flushes each file this piece touches once all pieces covering the file are had and lie in their
// own slots; before that, part of the file may hold another piece's data. The have bit of `piece`
// must already be set.
void StorageWrapper::FlushFilesCompletedBy(std::uint32_t piece)
{
    if (m_storage->IsStreamingMode())
        return;
    for (const FileSpan& span : m_storage->GetFileSpans(SlotPosition(static_cast<std::int32_t>(piece)),
                                                         GetPieceSize(piece))) {
        // The span's end is exclusive: with pieces of 100, a file from 150 to 350 covers pieces 1
        // to 3.
        const auto first = static_cast<std::uint32_t>(span.begin / m_pieceLength);
        const auto last = static_cast<std::uint32_t>((span.end - 1) / m_pieceLength);
        bool complete = true;
        for (std::uint32_t p = first; p <= last && complete; ++p)
            complete = HavePiece(p) && m_places[p] == static_cast<std::int32_t>(p);
        if (complete)
            m_storage->FlushFile(span.path);
    }
}

// ---- places and holes -------------------------------------------------------------

void StorageWrapper::SetPlace(std::uint32_t piece, std::int32_t slot)
{
    const std::int32_t old = m_places[piece];
    if (old >= 0 && m_slotOwner[old] == static_cast<std::int32_t>(piece))
        m_slotOwner[old] = -1;
    const std::int32_t previous = m_slotOwner[slot];
    if (previous >= 0 && previous != static_cast<std::int32_t>(piece))
        m_places[previous] = -1;
    m_places[piece] = slot;
    m_slotOwner[slot] = static_cast<std::int32_t>(piece);
}

std::int32_t StorageWrapper::GetPlace(std::uint32_t piece) const
{
    return piece < m_pieceCount ? m_places[piece] : -1;
}

// Answers in list order, without the entries already taken. The resume record stores this order.
std::vector<std::int32_t> StorageWrapper::GetHoles() const
{
    std::vector<std::int32_t> holes;
    for (std::size_t i = m_holesHead; i < m_holes.size(); ++i)
        if (m_holes[i] >= 0)
            holes.push_back(m_holes[i]);
    return holes;
}

// The slot must not be a hole already, since m_holeAt can point at one entry only.
void StorageWrapper::AppendHole(std::int32_t slot)
{
    m_holeAt[slot] = static_cast<std::int32_t>(m_holes.size());
    m_holes.push_back(slot);
}

// Moves the head to the next free hole, so TakeFirstHole never meets a taken entry. When none is
// left the list is emptied, which also drops the used entries before the head.
void StorageWrapper::SkipTakenHoles()
{
    while (m_holesHead < m_holes.size() && m_holes[m_holesHead] < 0)
        ++m_holesHead;
    if (m_holesHead == m_holes.size()) {
        m_holes.clear();
        m_holesHead = 0;
    }
}

// Answers -1 when there is no hole. After a full check the holes stand in slot order, so the first
// is the lowest.
std::int32_t StorageWrapper::TakeFirstHole()
{
    SkipTakenHoles();
    if (m_holesHead >= m_holes.size())
        return -1;
    const std::int32_t slot = m_holes[m_holesHead++];
    m_holeAt[slot] = -1;
    SkipTakenHoles();
    return slot;
}

void StorageWrapper::TakeHole(std::int32_t slot)
{
    const std::int32_t at = m_holeAt[slot];
    if (at < 0)
        return;
    // Marked taken where it stands: the holes around it keep their order
    // and their positions.
    m_holes[static_cast<std::size_t>(at)] = -1;
    m_holeAt[slot] = -1;
    SkipTakenHoles();
}

// Undoes TakeFirstHole after a failed or needless move. With holes 3 and 5, taking 3 moves the
// head to 1 and this puts 3 back at 0. Only when nothing stands before the head is the list
// shifted, and then each later position has to be written again.
void StorageWrapper::PutHoleFront(std::int32_t slot)
{
    if (m_holesHead > 0) {
        m_holes[--m_holesHead] = slot;
    } else {
        m_holes.insert(m_holes.begin(), slot);
        for (std::size_t i = 1; i < m_holes.size(); ++i)
            if (m_holes[i] >= 0)
                m_holeAt[m_holes[i]] = static_cast<std::int32_t>(i);
    }
    m_holeAt[slot] = static_cast<std::int32_t>(m_holesHead);
}

bool StorageWrapper::IsHole(std::int32_t slot) const
{
    return slot >= 0 && static_cast<std::uint32_t>(slot) < m_pieceCount && m_holeAt[slot] >= 0;
}

// Copies bytes only; the callers change the tables after it succeeded, so a failed move leaves
// them describing the disk as before. `length` must not be 0, which ReadSlotString takes as a
// whole slot.
bool StorageWrapper::MoveSlot(std::int32_t from, std::int32_t to, std::int64_t length)
{
    const std::string data = ReadSlotString(from, 0, length, 0);
    return m_storage->Write(SlotPosition(to), data.data(), static_cast<std::uint32_t>(data.size()));
}

// Gives a piece without a place a slot to be written to, and moves other data out of the way where
// needed. False means no hole was left or a move failed; a failed move also sets m_ioError and
// returns the free slot to the front of the holes.
bool StorageWrapper::PlacePiece(std::uint32_t piece)
{
    const std::int32_t own = static_cast<std::int32_t>(piece);
    if (m_storage->IsStreamingMode()) {
        // The streaming layer's files hold every piece at its own place.
        SetPlace(piece, own);
        return true;
    }
    if (IsHole(own)) {
        // Its own slot is free: the piece goes straight there, and nothing
        // is written now. The piece reaches the disk only whole and
        // checked, and then covers the slot; until then nothing reads the
        // slot (the piece is not had, and no other piece lives there). The
        // files take sparse regions, so a slot far into a file costs
        // nothing before its data comes.
        TakeHole(own);
        SetPlace(piece, own);
        return true;
    }
    // The own slot is no hole: another piece's data lives there (it moves
    // out to the lowest hole, or comes home first when that hole is its
    // own), or it holds data of no piece, which the piece overwrites.
    const std::int32_t n = TakeFirstHole();
    if (n < 0)
        return false;
    const auto un = static_cast<std::uint32_t>(n);
    // The hole's own piece lies nowhere, so the slot can take whatever occupies this piece's slot.
    if (m_places[un] < 0) {
        const std::int32_t p = m_slotOwner[piece];
        if (p < 0) {
            // Nothing lives in the piece's own slot: it goes there.
            PutHoleFront(n);
            SetPlace(piece, own);
            return true;
        }
        if (m_moveBackground != 0)
            Sleep(100);
        if (!MoveSlot(own, n, GetPieceSize(un))) {
            // The tables still show piece p in its old slot, so only the hole has to be returned.
            m_ioError = 1;
            PutHoleFront(n);
            return false;
        }
        SetPlace(piece, own);
        SetPlace(static_cast<std::uint32_t>(p), n);
        return true;
    }

    // Piece n's data sits elsewhere: bring it home first.
    const std::int32_t o = m_places[un];
    if (m_moveBackground != 0)
        Sleep(100);
    const std::string data = ReadSlotString(o, 0, GetPieceSize(un), 0);
    // A had piece is hashed before it is moved. If it fails it is no longer had, but it still
    // moves to slot n and keeps that place for its next copy.
    if (HavePiece(un) && DigestOf(data.data(), data.size()) != m_digests[un]) {
        m_session->AddReason(k_reasonBrokenPiece);
        PieceFailed(un, false);
    }
    if (m_moveBackground != 0)
        Sleep(100);
    if (!m_storage->Write(SlotPosition(n), data.data(), static_cast<std::uint32_t>(data.size()))) {
        m_ioError = 1;
        PutHoleFront(n);
        return false;
    }
    SetPlace(un, n);
    // Piece n has just left slot o. If o is the incoming piece's own slot, that piece is home too;
    // if no piece lives in its own slot, it takes o and nothing more is moved.
    const std::int32_t p = m_slotOwner[piece];
    if (o == own || p < 0) {
        SetPlace(piece, o);
        return true;
    }
    if (m_moveBackground != 0)
        Sleep(100);
    // Say piece 2 comes in, slot 2 holds piece 9, the first hole is 4 and piece 4 lies in slot 6.
    // Piece 4 has gone from slot 6 to 4; now piece 9 goes from slot 2 to 6, and piece 2 gets slot
    // 2.
    if (!MoveSlot(own, o, GetPieceSize(piece))) {
        // Piece n is home; the slot it left is free again.
        m_ioError = 1;
        PutHoleFront(o);
        return false;
    }
    SetPlace(piece, own);
    SetPlace(static_cast<std::uint32_t>(p), o);
    return true;
}

// ---- requests ---------------------------------------------------------------------------

std::int64_t StorageWrapper::Held(std::uint32_t piece) const
{
    const RequestQueue& queue = m_inactive[piece];
    if (queue.unsplit)
        return GetPieceSize(piece);
    std::int64_t held = 0;
    for (std::size_t i = queue.head; i < queue.items.size(); ++i)
        held += queue.items[i].second;
    return held;
}

// Callers subtract Held from m_amountInactive before this; afterwards it would be 0 and the sum
// would stay too high.
void StorageWrapper::EmptyQueue(std::uint32_t piece)
{
    RequestQueue& queue = m_inactive[piece];
    queue.unsplit = false;
    queue.items.clear();
    queue.head = 0;
}

// Makes the whole piece requestable again. The sum is raised first, while Held still sees the old
// queue: a piece of 100 bytes with 30 still queued adds 70. Requests that are still out stay
// counted in m_activeRequests.
void StorageWrapper::Unsplit(std::uint32_t piece)
{
    m_amountInactive += GetPieceSize(piece) - Held(piece);
    RequestQueue& queue = m_inactive[piece];
    queue.unsplit = true;
    queue.items.clear();
    queue.head = 0;
}

// The loop stops while 1 to `step` bytes remain, so the last block is never empty: 40 bytes in
// steps of 16 give 0/16, 16/16 and 32/8. The blocks add up to the piece, so m_amountInactive stays
// as it is.
void StorageWrapper::SplitPiece(std::uint32_t piece)
{
    RequestQueue& queue = m_inactive[piece];
    const std::int64_t size = GetPieceSize(piece);
    const std::int64_t step = m_requestSize;
    queue.items.clear();
    queue.head = 0;
    std::int64_t begin = 0;
    while (begin + step < size) {
        queue.items.emplace_back(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(step));
        begin += step;
    }
    queue.items.emplace_back(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(size - begin));
    queue.unsplit = false;
}

bool StorageWrapper::HasInactiveRequests(std::uint32_t piece) const
{
    if (piece >= m_pieceCount)
        return false;
    const RequestQueue& queue = m_inactive[piece];
    return queue.unsplit || queue.Size() > 0;
}

// 100 is a fixed answer for a piece not split yet, not the number of blocks it will have.
std::int32_t StorageWrapper::GetInactiveCount(std::uint32_t piece) const
{
    if (piece >= m_pieceCount)
        return 0;
    const RequestQueue& queue = m_inactive[piece];
    return queue.unsplit ? 100 : static_cast<std::int32_t>(queue.Size());
}

std::int32_t StorageWrapper::GetActiveRequests(std::uint32_t piece) const
{
    return piece < m_pieceCount ? m_activeRequests[piece] : 0;
}

// Hands out the next block as {begin, length}, or {0, 0} when there is nothing to ask for. A piece
// is split only at its first request.
StorageWrapper::Request StorageWrapper::NewRequest(std::uint32_t piece)
{
    if (piece >= m_pieceCount || HavePiece(piece))
        return {0, 0};
    RequestQueue& queue = m_inactive[piece];
    if (queue.unsplit)
        SplitPiece(piece);
    if (queue.Size() == 0)
        return {0, 0};
    ++m_activeRequests[piece];
    // Advances the head instead of erasing, so taking a block moves no others; the used entries go
    // when the queue runs empty.
    const Request request = queue.items[queue.head++];
    if (queue.head == queue.items.size()) {
        queue.items.clear();
        queue.head = 0;
    }
    m_amountInactive -= request.second;
    // Endgame begins when the last queued byte is handed out. Blocks that come back do not end it;
    // only a failed recheck or Initialize does.
    if (m_endgame == 0 && m_amountInactive == 0)
        m_endgame = 1;
    return request;
}

// The range must be that of a block NewRequest gave out, as it is queued again unchecked, behind
// the blocks still waiting.
void StorageWrapper::RequestLost(std::uint32_t piece, std::int32_t begin, std::int32_t length)
{
    if (piece >= m_pieceCount)
        return;
    if (m_activeRequests[piece] > 0)
        --m_activeRequests[piece];
    RequestQueue& queue = m_inactive[piece];
    // A had piece asks for nothing; an unsplit one is requested whole again.
    if (HavePiece(piece) || queue.unsplit)
        return;
    queue.items.emplace_back(begin, length);
    m_amountInactive += length;
}

// ---- pieces coming in -----------------------------------------------------------------------

void StorageWrapper::MarkGot(std::uint32_t piece, std::int32_t slot, std::uint8_t verified)
{
    if (HavePiece(piece))
        return;
    SetPlace(piece, slot);
    MarkHave(piece, verified);
}

// Sets no place, so that must be done before. `verified` 0 leaves the hashing to GetPiece or
// RecheckUnverified.
void StorageWrapper::MarkHave(std::uint32_t piece, std::uint8_t verified)
{
    if (HavePiece(piece))
        return;
    m_have.Set(piece, 1);
    m_session->AddPieceEvent(static_cast<std::int32_t>(piece));
    m_amountLeft -= GetPieceSize(piece);
    // Must stand before EmptyQueue, which makes Held 0.
    m_amountInactive -= Held(piece);
    EmptyQueue(piece);
    m_verified[piece] = verified;
    m_session->SetAmountLeft(m_amountLeft);
}

// `found` is filled on a mismatch too, because BadPiece compares it with the last bad digest.
bool StorageWrapper::CheckSlot(std::uint32_t piece, std::int32_t slot, std::uint32_t flags, Sha1Digest* found)
{
    const std::string data = ReadSlotString(slot, 0, GetPieceSize(piece), flags);
    *found = DigestOf(data.data(), data.size());
    return *found == m_digests[piece];
}

// Takes one block, or a whole piece, and finishes the piece once nothing of it is outstanding.
// With alreadyStored set the data is on disk already and only counted and checked. A block of a
// had piece is accepted and ignored. False can mean a refused block, a bad digest or a failed
// write, but also that the last piece is had and completion failed.
bool StorageWrapper::PieceCameIn(std::uint32_t piece, std::int32_t begin, const void* data, std::int32_t length,
                                 std::uint8_t alreadyStored, PieceCheckObserver* observer)
{
    if (piece >= m_pieceCount)
        return false;
    if (HavePiece(piece))
        return true;
    const std::int64_t size = GetPieceSize(piece);
    // No chunk reaches outside its piece.
    if (begin < 0 || length < 0 || std::int64_t(begin) + length > size ||
        (alreadyStored == 0 && length > 0 && data == nullptr))
        return false;
    // The slot is settled at the first block, so moves of other pieces happen now and not when the
    // piece is ready to be written.
    if (alreadyStored == 0 && m_places[piece] < 0 && !PlacePiece(piece))
        return false;
    if (alreadyStored != 0 && m_places[piece] < 0)
        return false;
    if (m_moveBackground != 0)
        Sleep(100);
    // Must come before the completeness test, or the last block would still count itself as
    // outstanding.
    if (m_source == BitTorrent && m_activeRequests[piece] > 0)
        --m_activeRequests[piece];

    const RequestQueue& queue = m_inactive[piece];
    const bool whole = length == size;
    // Derived from the requests, not from the bytes received: nothing queued and nothing out. The
    // unsplit test is needed because a piece not requested yet has an empty queue and no requests
    // as well.
    const bool complete = whole || (!queue.unsplit && queue.Size() == 0 && m_activeRequests[piece] == 0);
    Sha1Digest found;
    if (alreadyStored == 0) {
        const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
        // A whole piece replaces the blocks gathered so far and is hashed from the caller's memory
        // without a copy.
        if (whole) {
            DropPartial(piece);
        } else {
            auto& buffer = m_partial[piece];
            if (!buffer) {
                // Buffers are all a full piece length long, so a spare fits any piece, the last
                // one included.
                if (!m_spareBuffers.empty()) {
                    buffer = std::move(m_spareBuffers.back());
                    m_spareBuffers.pop_back();
                } else {
                    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(m_pieceLength);
                }
                // A reused buffer still holds another piece's bytes. Zeroing keeps them out of the
                // digest if part of this piece did not come.
                std::memset(buffer.get(), 0, static_cast<std::size_t>(size));
            }
            if (length > 0)
                std::memcpy(buffer.get() + begin, data, static_cast<std::size_t>(length));
            bytes = buffer.get();
        }
        if (!complete) {
            m_session->CheckDiskSpace();
            return true;
        }
        // Checked in memory: only a copy that matches reaches the disk.
        found = DigestOf(bytes, static_cast<std::size_t>(size));
        // Told before DropPartial, which may hand the buffer to the spares.
        if (observer != nullptr)
            observer->PieceChecked(piece, found == m_digests[piece], bytes, static_cast<std::size_t>(size));
        if (found != m_digests[piece]) {
            DropPartial(piece);
            BadPiece(piece, found);
            return false;
        }
        // `bytes` can point into the piece's buffer, so that is given up only after the write.
        const bool written = m_storage->Write(SlotPosition(m_places[piece]), bytes, static_cast<std::uint32_t>(size));
        DropPartial(piece);
        if (!written) {
            // Its requests come back, so the piece is fetched again once
            // the disk takes data again.
            m_ioError = 1;
            Unsplit(piece);
            return false;
        }
    } else {
        if (!complete) {
            m_session->CheckDiskSpace();
            return true;
        }
        // Blocks already on disk are read back from the piece's slot, since no full copy was
        // gathered in memory.
        if (!CheckSlot(piece, m_places[piece], k_readStoredCheck, &found)) {
            BadPiece(piece, found);
            return false;
        }
    }

    // Matters for stored pieces, for which peers may have sent some blocks before. On the other
    // path the buffer is gone already and nothing happens.
    DropPartial(piece);
    m_have.Set(piece, 1);
    m_session->AddPieceEvent(static_cast<std::int32_t>(piece));
    // A whole piece can arrive while its blocks are still queued, so what the queue holds leaves
    // the sum before it is emptied.
    m_amountInactive -= Held(piece);
    EmptyQueue(piece);
    m_verified[piece] = 1;
    m_amountLeft -= size;
    RefreshProgress();
    PieceRecovered(piece);
    // Stands after the have bit is set, since the piece counts among those its files need.
    FlushFilesCompletedBy(piece);
    if (LogLevelOn() && m_source >= BitTorrent && m_source <= Streaming)
        g_completedPieces[m_source].fetch_add(1, std::memory_order_relaxed);
    // On false either pieces failed the recheck and are wanted again, or the flush failed.
    if (m_amountLeft == 0 && !Finished())
        return false;
    m_session->CheckDiskSpace();
    return true;
}

void StorageWrapper::DropPartial(std::uint32_t piece)
{
    // About as many spares as pieces are in progress at once, and never
    // more than 8 MiB of them (one at least).
    constexpr std::size_t k_spareBytes = 8u << 20;
    // Pieces of 1 MiB allow 8 spares, 256 KiB would allow 32 but is cut to 16, and 16 MiB gives 0,
    // raised to 1.
    const std::size_t limit = std::clamp<std::size_t>(k_spareBytes / std::max<std::uint32_t>(m_pieceLength, 1), 1, 16);
    const auto it = m_partial.find(piece);
    if (it == m_partial.end())
        return;
    if (m_spareBuffers.size() < limit)
        m_spareBuffers.push_back(std::move(it->second));
    m_partial.erase(it);
}

// Copies part of a had piece to `destination`, which must have room for `length` bytes. The first
// read of an unverified piece hashes all of it; later ones read just the range. A mismatch makes
// the piece not had and queues it again.
bool StorageWrapper::GetPiece(std::uint32_t piece, std::int32_t begin, std::int32_t length, void* destination)
{
    if (piece >= m_pieceCount || !HavePiece(piece))
        return false;
    const std::int64_t size = GetPieceSize(piece);
    if (begin < 0 || length < 0 || std::int64_t(begin) + length > size || destination == nullptr)
        return false;
    const std::int32_t slot = m_places[piece];
    if (m_verified[piece] == 0) {
        const std::string data = slot >= 0 ? ReadSlotString(slot, 0, size, 0) : std::string();
        if (slot < 0 || DigestOf(data.data(), data.size()) != m_digests[piece]) {
            m_session->AddReason(k_reasonBrokenPiece);
            PieceFailed(piece, false);
            return false;
        }
        m_verified[piece] = 1;
        std::memcpy(destination, data.data() + begin, static_cast<std::size_t>(length));
        return true;
    }
    // A short read is as good as a failed one: the peer must not get bytes
    // that were never read.
    return ReadSlot(slot, destination, begin, length, k_readUpload) == length;
}

// `fresh` means that a new copy failed for a piece that was not had, so only its requests come
// back. Otherwise a had piece is lost: its bit, the bytes left and the progress go back too. The
// place is kept in both cases, and the next copy goes to the same slot.
void StorageWrapper::PieceFailed(std::uint32_t piece, bool fresh)
{
    Unsplit(piece);
    const std::int64_t size = GetPieceSize(piece);
    if (fresh) {
        m_session->DataLost(size);
        return;
    }
    // Losses are sent as the complement, so piece 0 can be told apart from its gain: 0 becomes -1
    // and 5 becomes -6.
    m_session->AddPieceEvent(~static_cast<std::int32_t>(piece));
    m_amountLeft += size;
    RefreshProgress();
    m_have.Set(piece, 0);
    if (m_session->RestartsOnBrokenPieces()) {
        m_restartNeeded = 1;
        Log("A broken piece is found. restarting(%d)...\n", static_cast<int>(piece));
    } else {
        Log("A broken piece is found(%d)...\n", static_cast<int>(piece));
    }
    m_session->PieceLost(piece);
    // No resume record is saved in the rest of this run, and the pieces not hashed yet are checked
    // before completion.
    m_resumeEnabled = 0;
    m_recheckAtFinish = 1;
    // Counts pieces, not events: a piece that breaks again before it is recovered is not added
    // twice.
    if (++m_badPieces[piece].brokenCount == 1)
        ++m_brokenPieces;
    if (m_report != nullptr)
        ++m_report->brokenHadPiece;
}

// Queues the piece again and charges the source the copy came from. The reason for bad data is
// raised at a piece's fourth failed hash.
void StorageWrapper::BadPiece(std::uint32_t piece, const Sha1Digest& found)
{
    if (++m_hashFailures[piece] > 3)
        m_session->AddReason(k_reasonBadData);
    PieceFailed(piece, true);
    if (m_session->IsTestMode())
        Tarvolin::Log::Write(Tarvolin::Log::kChannelDownloaderTestMode, k_testModeLogName, "Bad piece %d\n",
                             static_cast<int>(piece));
    switch (m_source) {
    case Http: {
        Log("Bad piece(%d) was found from HTTP.\n", static_cast<int>(piece));
        BadPieceRecord& record = m_badPieces[piece];
        // The same wrong bytes twice in a row ban this piece from HTTP at once. A different digest
        // is remembered and counted, and the third such count bans all pieces.
        if (found == record.lastBadDigest) {
            BanFromHttp(piece);
        } else {
            record.lastBadDigest = found;
            if (++m_badHttpPieces > 2) {
                Log("Found many of bad pieces through HttpDirect...\n");
                for (std::uint32_t i = 0; i < m_pieceCount; ++i) {
                    BanFromHttp(i);
                    // BanFromHttp has added one failure already, so each piece gains two here and
                    // reaches the long ban after fewer rounds.
                    ++m_badPieces[i].httpFailures;
                }
                m_badHttpPieces = 0;
            }
        }
        if (m_report != nullptr)
            ++m_report->badFromHttp;
        break;
    }
    case Streaming:
        if (m_report != nullptr)
            ++m_report->badFromStreaming;
        break;
    case BitTorrent:
        if (m_report != nullptr)
            ++m_report->badFromBitTorrent;
        break;
    }
}

// The failures are tested before this one is added. Called alone, it bans for one hour at 0, 1 and
// 2 failures and for four from the fourth call on.
void StorageWrapper::BanFromHttp(std::uint32_t piece)
{
    BadPieceRecord& record = m_badPieces[piece];
    record.httpBanUntil = Now() + k_banMilliseconds;
    if (record.httpFailures > 2) {
        record.httpBanUntil += k_longBanExtraMilliseconds;
        Log("The bad piece(%d) was found three times and more from the HTTP direct server...\n",
            static_cast<int>(piece));
    }
    ++record.httpFailures;
}

// A ban until 0x10 seen at 0xFFFFFFF0 gives a difference of 32, so it still holds across the wrap.
// This works for bans shorter than about 24 days. Without failures the stored time is not looked
// at.
bool StorageWrapper::IsHttpAllowed(std::uint32_t piece) const
{
    if (piece >= m_pieceCount)
        return false;
    const BadPieceRecord& record = m_badPieces[piece];
    // Milliseconds of a wrapping 32-bit clock: "before" by the signed difference.
    return !(record.httpFailures != 0 && static_cast<std::int32_t>(record.httpBanUntil - Now()) > 0);
}

// Stays true after the piece was recovered; only Initialize clears the count.
bool StorageWrapper::HasFailedHash(std::uint32_t piece) const
{
    return piece < m_pieceCount && m_hashFailures[piece] > 0;
}

std::int32_t StorageWrapper::GetHttpFailures(std::uint32_t piece) const
{
    return piece < m_pieceCount ? m_badPieces[piece].httpFailures : 0;
}

std::uint32_t StorageWrapper::GetHttpBanUntil(std::uint32_t piece) const
{
    return piece < m_pieceCount ? m_badPieces[piece].httpBanUntil : 0;
}

std::int32_t StorageWrapper::GetHashFailures(std::uint32_t piece) const
{
    return piece < m_pieceCount ? m_hashFailures[piece] : 0;
}

// Setting httpFailures to 0 lifts the piece's HTTP ban, because IsHttpAllowed tests that first.
// The session's reasons go only when the shared counts reach 0, so one recovered piece does not
// hide others that are still bad.
void StorageWrapper::PieceRecovered(std::uint32_t piece)
{
    BadPieceRecord& record = m_badPieces[piece];
    if (record.httpFailures != 0) {
        record.httpFailures = 0;
        m_badHttpPieces = std::max(0, m_badHttpPieces - 1);
        if (m_badHttpPieces == 0)
            m_session->RemoveReason(k_reasonBadData);
    }
    if (record.brokenCount != 0) {
        record.brokenCount = 0;
        m_brokenPieces = std::max(0, m_brokenPieces - 1);
        if (m_brokenPieces == 0)
            m_session->RemoveReason(k_reasonBrokenPiece);
    }
}

// Hashes each had piece not yet verified and returns to the queue what fails. True means that
// nothing is missing afterwards.
bool StorageWrapper::RecheckUnverified()
{
    std::string buffer(m_pieceLength, '\0');
    // A recheck after a had piece failed counts as one; the check of what
    // a record vouched for is part of every resumed download.
    if (m_report != nullptr && m_recheckAtFinish != 0)
        ++m_report->rechecks;
    m_session->SetState(k_stateRechecking);
    m_session->SetRecheckPercent(0);
    // Progress and the pause come about ten times, but at least once in 50 pieces: 5 pieces give a
    // step of 1, 200 give 20 and 1000 give 50.
    const std::uint32_t step = std::max<std::uint32_t>(1, std::min<std::uint32_t>(m_pieceCount / 10, 50));
    for (std::uint32_t i = 0; i < m_pieceCount; ++i) {
        if (i % step == 0) {
            // Multiplied in 64 bits, as a large piece number times 100 would wrap 32.
            m_session->SetRecheckPercent(static_cast<std::int32_t>(std::uint64_t(i) * 100 / m_pieceCount));
            m_session->PushStatus();
            Sleep(m_checkBackground != 0 ? 250 : 10);
        }
        if (m_verified[i] != 0 || !HavePiece(i))
            continue;
        const std::int64_t size = GetPieceSize(i);
        const std::int32_t slot = m_places[i] >= 0 ? m_places[i] : static_cast<std::int32_t>(i);
        if (ReadSlot(slot, buffer.data(), 0, size, 0) >= 1 &&
            DigestOf(buffer.data(), static_cast<std::size_t>(size)) == m_digests[i]) {
            m_verified[i] = 1;
            continue;
        }
        m_session->AddReason(k_reasonBrokenPiece);
        PieceFailed(i, false);
    }
    // PieceFailed may have set this flag again in the loop. It is cleared after it, since all
    // pieces still had are now verified and new copies are checked as they come in.
    m_recheckAtFinish = 0;
    m_recordUnverified = 0;
    if (m_amountLeft != 0) {
        // The failed pieces are queued again, so requests go back to the normal mode until
        // NewRequest hands out the last byte.
        m_endgame = 0;
        return false;
    }
    m_session->RemoveReason(k_reasonBrokenPiece);
    m_session->SetRecheckPercent(100);
    m_session->PushStatus();
    return true;
}

// Runs when the last missing piece came in. If the recheck finds bad pieces the bytes left rise
// again, and fetching those pieces leads back here.
bool StorageWrapper::Finished()
{
    // Nothing is called complete before every piece that was not checked
    // since it was marked had (a record's, or one after a had piece
    // failed) has passed its check.
    if (NeedsCheckAtFinish() && !RecheckUnverified())
        return false;
    if (!CompleteStorageFiles())
        return false;
    m_session->Complete();
    m_session->Finished();
    return true;
}

// ---- slots ------------------------------------------------------------------------------------

std::string StorageWrapper::ReadSlotString(std::int32_t slot, std::int64_t begin, std::int64_t length,
                                           std::uint32_t flags)
{
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= m_pieceCount || begin < 0)
        return std::string(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
    if (length == 0)
        length = GetPieceSize(static_cast<std::uint32_t>(slot));
    std::string bytes;
    m_storage->ReadInto(SlotPosition(slot) + begin, length, flags, &bytes);
    return bytes;
}

// Answers -1 for arguments out of range, otherwise what the storage returned; callers compare that
// with what they need. For a length of 0 `destination` needs room for the whole slot.
std::int64_t StorageWrapper::ReadSlot(std::int32_t slot, void* destination, std::int64_t begin, std::int64_t length,
                                      std::uint32_t flags)
{
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= m_pieceCount || begin < 0 || length < 0)
        return -1;
    if (length == 0)
        length = GetPieceSize(static_cast<std::uint32_t>(slot));
    return m_storage->Read(SlotPosition(slot) + begin, destination, static_cast<std::uint32_t>(length), flags);
}

// Asks about the piece's own slot, wherever its data lies now.
bool StorageWrapper::WasAllocated(std::uint32_t piece) const
{
    return m_storage->WasAllocated(SlotPosition(static_cast<std::int32_t>(piece)), GetPieceSize(piece));
}

// Turns an offset in a file into a position in the torrent and lists the pieces there. With pieces
// of 100, position 250 and 100 bytes, these are 2 and 3. The numbers follow the file layout, not
// the slots in which the pieces lie. An unknown handle gives an empty list.
std::vector<std::uint32_t> StorageWrapper::GetPiecesOfFileRange(Tarvolin::File::FileHandle handle,
                                                                std::int64_t offset, std::int64_t count) const
{
    std::vector<std::uint32_t> pieces;
    std::int64_t position = 0;
    if (m_storage == nullptr || m_pieceCount == 0 || count <= 0 || offset < 0 ||
        !m_storage->GetPosition(handle, offset, &position))
        return pieces;
    const std::int64_t first = position / m_pieceLength;
    const std::int64_t last = std::min<std::int64_t>((position + count - 1) / m_pieceLength, m_pieceCount - 1);
    for (std::int64_t piece = first; piece <= last; ++piece)
        pieces.push_back(static_cast<std::uint32_t>(piece));
    return pieces;
}

// ---- resume record -------------------------------------------------------------------------

bool StorageWrapper::SaveResumeData()
{
    if (m_storage == nullptr || m_session == nullptr)
        return false;
    // A had piece that broke, or a needed restart, makes the tables no basis for a later start, so
    // a stored record is removed as well.
    if (m_resumeEnabled == 0 || m_restartNeeded != 0) {
        m_storage->SetMetaData({});
        return false;
    }
    const std::int32_t state = m_session->GetState();
    if (state == k_stateComplete) {
        m_storage->SetMetaData({});
        return false;
    }
    // In other states, such as checking, the tables may be half filled. The stored data is left as
    // it is.
    if (state != k_stateRunning)
        return false;

    ResumeTables tables;
    tables.pieceCount = m_pieceCount;
    // Pieces not had are listed too when they have a place, so the next start knows that their
    // slots are taken.
    for (std::uint32_t piece = 0; piece < m_pieceCount; ++piece)
        if (m_places[piece] >= 0)
            tables.places.emplace_back(piece, static_cast<std::uint32_t>(m_places[piece]));
    for (const std::int32_t hole : GetHoles())
        tables.holes.push_back(static_cast<std::uint32_t>(hole));
    tables.haveBytes = m_have.ToBytes();
    // A record vouches only for what the disk holds: once a flush or a
    // writeback start failed, none is kept, and the next start checks the
    // files by hashing them.
    if (m_storage->FlushAll() != 0) {
        NoteFlushFailure();
        m_storage->SetMetaData({});
        return false;
    }
    // Computed after the flush, so that it describes the files with all writes in them;
    // LoadResumeData compares it with a new one.
    const std::uint32_t fingerprint = m_storage->ComputeFilesFingerprint();

    std::vector<std::uint8_t> record;
    if (!ComposeResumeRecord(m_session->GetInfoHash(), fingerprint, tables, &record) ||
        record.size() > LargestResumeRecordSize(m_pieceCount))
        return false;
    const std::uint32_t size = static_cast<std::uint32_t>(record.size());
    // The tail is the tag and the negated size, both low byte first. A record of 300 bytes stores
    // 0xFFFFFED4 as D4 FE FF FF.
    const std::uint32_t minus = static_cast<std::uint32_t>(-static_cast<std::int64_t>(size));
    for (const std::uint32_t word : {k_metaTrailerTag, minus})
        for (int shift = 0; shift < 32; shift += 8)
            record.push_back(static_cast<std::uint8_t>(word >> shift));
    Log("Saving meta data file...\n");
    m_storage->SetMetaData(std::move(record));
    return true;
}

// False sends Initialize to the full check; each such return comes before the first table changes.
bool StorageWrapper::LoadResumeData()
{
    if (m_storage == nullptr || m_session == nullptr || m_resumeEnabled == 0)
        return false;
    // Loading consumes the record: a run that ends without saving leaves
    // none behind.
    const std::vector<std::uint8_t> trailer = m_storage->GetMetaData();
    // The parser works on the copy made above, so clearing the stored data does not touch it.
    m_storage->SetMetaData({});
    // Nothing but a tail, or less, holds no record. The test also keeps the subtraction below from
    // wrapping.
    if (trailer.size() <= k_metaTrailerTailSize)
        return false;
    ResumeExpectations expected;
    expected.infoHash = m_session->GetInfoHash();
    expected.fingerprint = m_storage->ComputeFilesFingerprint();
    expected.pieceCount = m_pieceCount;
    expected.ownSlotsOnly = m_storage->IsStreamingMode();
    ResumeTables tables;
    const ResumeRecordError error =
        ParseResumeRecord(trailer.data(), trailer.size() - k_metaTrailerTailSize, expected, &tables);
    if (error != ResumeRecordError::none)
        return false;

    // The parser has proved the numbers in range and each slot used once, which SetPlace and
    // AppendHole do not test. Places come before the have bits, because MarkHave sets none.
    for (const auto& [piece, slot] : tables.places)
        SetPlace(piece, static_cast<std::int32_t>(slot));
    for (const std::uint32_t slot : tables.holes)
        AppendHole(static_cast<std::int32_t>(slot));
    const Bitfield have(m_pieceCount, tables.haveBytes.data(), tables.haveBytes.size());
    // Pushes the status about five times: after each 20 of 100 pieces, and after each piece when
    // there are fewer than ten.
    const std::uint32_t every = std::max<std::uint32_t>(1, m_pieceCount / 5);
    for (std::uint32_t piece = 0; piece < m_pieceCount; ++piece) {
        if (have.Test(piece) != 0) {
            // Marked unverified, since the record says the piece is had but its bytes were not
            // hashed in this run.
            MarkHave(piece, 0);
            RefreshProgress();
        }
        if ((piece + 1) % every == 0)
            m_session->PushStatus();
    }
    m_session->PushStatus();
    // The record is trusted for the download, not for its completion:
    // its pieces are checked before the download is called complete
    // (unless an upload read checked them before).
    m_recordUnverified = m_amountLeft < m_totalLength ? 1 : 0;
    Log("Loading meta data file...\n");
    return true;
}

} // namespace Tarvolin::Downloader
