// The piece storage wrapper: turns the flat byte space of a TorrentStorage
// into pieces. It knows which pieces are had, hands out the requests
// (chunks of a piece) the peer connections send, collects arriving chunks
// into whole pieces, checks each against its SHA-1 digest, writes it,
// answers upload reads, and decides what happens to a piece that fails its
// check. At start it learns which pieces are on disk, from the resume
// record or by hashing the files; at the end it gives the files their final
// names.
//
// The resume record is saved only while every flush of the storage has
// succeeded, so that it never vouches for bytes the disk may not hold; and
// the pieces it marks as had are checked before the download is called
// complete (a record cannot prove that the disk still holds them: a file
// changed in place keeps the size the fingerprint knows it by). When a
// flush fails, the files keep their ".part" names and the session stops
// on the failure.
//
// A piece reaches it from one of three sources: BitTorrent (a peer), Http
// (the HTTP direct download) and Streaming (the streaming layer stored the
// data itself).
//
// Without preallocation pieces need not sit at their own place while the
// download is incomplete: a slot is a piece-sized region of the flat space
// (slot s begins at s * piece length), and a slot that holds no data yet is
// a hole. An arriving piece whose own slot is a hole goes straight there,
// so a fresh download writes every piece once, at its own place. Only when
// the own slot holds data already (another piece's, found by the start
// check or left by an earlier run's layout) does the piece take the lowest
// hole, and pieces move to their own slots as those are needed. With
// preallocated files, and always in streaming mode, every piece lives at
// its own slot.
//
// Every piece is checked in memory before a byte of it is written: chunks
// from peers collect in a buffer of one piece, HTTP pieces arrive whole,
// and only a buffer that matches its digest reaches the storage. A bad copy
// thus leaves the slot as it was, and in streaming mode (where a write makes
// the streaming layer keep the bytes as delivered blocks) no unverified
// byte ever reaches the game. A piece the streaming layer stored itself is
// read back from its slot and checked there.
//
// No lock of its own: the session's thread calls it under the session's
// tick lock. The session's fields it writes go through PieceStorageSession.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Downloader/Source/Bitfield.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/storagewrapper/PieceCheckObserver.h"
#include "System/File/File.h"

namespace Tarvolin::Downloader {

class TorrentStorage;

// Where the piece being handed over comes from; also the words of the
// download summary.
enum PieceSource : std::int32_t {
    BitTorrent = 0,
    Http = 1,
    Streaming = 2,
};

// Reason codes the wrapper adds to and removes from its session's list.
inline constexpr std::int32_t k_reasonBadData = 5;       // bad data keeps coming, or from the HTTP server
inline constexpr std::int32_t k_reasonBrokenPiece = 10;  // a piece that was had failed its check

// Session states the wrapper sets and reads.
inline constexpr std::int32_t k_stateChecking = 2;
inline constexpr std::int32_t k_stateRunning = 3;
inline constexpr std::int32_t k_stateComplete = 4;
inline constexpr std::int32_t k_stateRechecking = 6;

// The bad-data counters of the session's statistics report, which the
// wrapper increments: the first four serve as flags, the fifth is a count,
// the sixth serves as a flag again.
struct StorageReportCounters {
    std::uint32_t brokenHadPiece = 0;
    std::uint32_t badFromHttp = 0;
    std::uint32_t badFromBitTorrent = 0;
    std::uint32_t badFromStreaming = 0;
    std::uint32_t rechecks = 0;
    // Runs in which a flush or writeback start of the storage failed (the
    // disk may not hold what was downloaded); a flag of the report too.
    std::uint32_t flushFailures = 0;
};

// What the wrapper needs of its session: the fields it writes and the calls
// it makes. The session implements it (or hands an adapter of its own).
class PieceStorageSession {
public:
    virtual ~PieceStorageSession() = default;

    virtual void SetPieceCount(std::uint32_t pieceCount) = 0;
    // The status state (2 while checking, 6 while checking again at the end).
    virtual void SetState(std::int32_t state) = 0;
    virtual std::int32_t GetState() const = 0;
    virtual void SetRecheckPercent(std::int32_t percent) = 0;
    // Both copies of the amount left.
    virtual void SetAmountLeft(std::int64_t amountLeft) = 0;
    virtual void SetProgressPercent(float percent) = 0;
    // A piece that became had (its index), or a had piece lost (~index).
    virtual void AddPieceEvent(std::int32_t event) = 0;
    virtual void AddReason(std::int32_t reason) = 0;
    virtual void RemoveReason(std::int32_t reason) = 0;
    virtual void PushStatus() = 0;
    virtual void Complete() = 0;
    virtual void Finished() = 0;
    // The disk-space watch.
    virtual void CheckDiskSpace() = 0;
    // A freshly received copy failed its check: the progress measure counts
    // the bytes as discarded.
    virtual void DataLost(std::int64_t bytes) = 0;
    // A had piece is bad: every connection is told it is lost.
    virtual void PieceLost(std::uint32_t piece) = 0;
    // One line (the wrapper's texts end in their own line ends) for
    // "Logs/Downloader.log", with the engine's name in front.
    virtual void FileLog(const char* text) = 0;
    virtual bool RestartsOnBrokenPieces() const = 0;
    virtual bool IsTestMode() const = 0;
    // The torrent's info hash, 20 bytes.
    virtual const std::uint8_t* GetInfoHash() const = 0;
    // The session's log folder, for "storageinit.log".
    virtual std::string GetLogFolder() const = 0;
};

// The process-wide counts of pieces completed by source, counted while the
// downloader's log level is not 0.
std::uint32_t GetCompletedPieceCount(PieceSource source);

// The millisecond clock of the HTTP bans (the core's monotonic clock);
// tests put their own in. Null puts the core's back.
using BanClock = std::uint32_t (*)();
void SetBanClock(BanClock clock);

class StorageWrapper {
public:
    // A request: {begin, length} inside a piece.
    using Request = std::pair<std::int32_t, std::int32_t>;

    StorageWrapper();
    // Frees the partial pieces and writes the download summary.
    ~StorageWrapper();
    StorageWrapper(const StorageWrapper&) = delete;
    StorageWrapper& operator=(const StorageWrapper&) = delete;

    // Builds the tables and finds the pieces already on disk (resume record
    // first, else the start check). False, with nothing done, when the
    // arguments do not describe a torrent: a piece length or request size
    // of 0, or a piece count that does not cover the storage's length.
    bool Initialize(PieceStorageSession* session, TorrentStorage* storage, std::uint32_t requestSize,
                    const std::vector<Sha1Digest>& digests, std::uint32_t pieceLength, std::uint8_t check,
                    const std::atomic<std::uint8_t>* stop, std::uint8_t background, std::uint8_t resumeEnabled,
                    StorageReportCounters* report);

    std::int64_t GetPieceSize(std::uint32_t piece) const;
    std::int64_t GetAmountLeft() const { return m_amountLeft; }
    std::int64_t GetAmountInactive() const { return m_amountInactive; }
    std::int64_t GetTotalLength() const { return m_totalLength; }
    std::uint32_t GetPieceCount() const { return m_pieceCount; }
    bool HavePiece(std::uint32_t piece) const { return m_have.Test(piece) != 0; }
    bool IsVerified(std::uint32_t piece) const { return piece < m_pieceCount && m_verified[piece] != 0; }
    bool HasAnyData() const { return m_amountLeft < m_totalLength; }
    // The have bitfield in byte form, for the peer wire's bitfield message.
    std::string GetHaveBytes() const { return m_have.ToBytes(); }
    const Bitfield& GetHave() const { return m_have; }
    bool IsEndgame() const { return m_endgame != 0; }
    bool HasIoError() const { return m_ioError != 0; }
    bool NeedsRestart() const { return m_restartNeeded != 0; }
    void ClearRestart() { m_restartNeeded = 0; }
    bool IsResumeEnabled() const { return m_resumeEnabled != 0; }
    bool IsRecheckAtFinish() const { return m_recheckAtFinish != 0; }
    // Pieces taken from the resume record that no check has passed yet.
    bool HasUnverifiedRecordPieces() const { return m_recordUnverified != 0; }
    // Whether a flush or writeback start of the storage failed; the first
    // time it is seen it is counted in the report and logged.
    bool CheckFlushes();
    bool HasFlushFailed() const { return m_flushFailed != 0; }
    void SetMoveBackground(std::uint8_t background) { m_moveBackground = background; }
    void SetCheckBackground(std::uint8_t background) { m_checkBackground = background; }
    // Every file to the disk. Otherwise a file is flushed once the pieces
    // covering it are all held in their own slots (and all files when the
    // download completes), not while its data keeps coming.
    void FlushAll();

    // The source of the piece being handed over (BitTorrent by default).
    void SetSource(PieceSource source) { m_source = source; }
    PieceSource GetSource() const { return m_source; }

    bool HasInactiveRequests(std::uint32_t piece) const;
    // Requests not yet handed out; 100 for a piece not split yet.
    std::int32_t GetInactiveCount(std::uint32_t piece) const;
    std::int32_t GetActiveRequests(std::uint32_t piece) const;
    // The next request of the piece; {0, 0} when it has none left.
    Request NewRequest(std::uint32_t piece);
    // A handed-out request will not be answered.
    void RequestLost(std::uint32_t piece, std::int32_t begin, std::int32_t length);

    // A chunk or a whole piece. False when the chunk does not fit its piece,
    // the data could not be stored, the completed piece failed its check or
    // finishing failed. The observer, when given, hears of the check of a
    // copy built in memory (not of a piece already stored).
    bool PieceCameIn(std::uint32_t piece, std::int32_t begin, const void* data, std::int32_t length,
                     std::uint8_t alreadyStored, PieceCheckObserver* observer = nullptr);
    // Part of a had piece for upload (checked first when not yet verified).
    bool GetPiece(std::uint32_t piece, std::int32_t begin, std::int32_t length, void* destination);

    bool HasFailedHash(std::uint32_t piece) const;
    bool IsHttpAllowed(std::uint32_t piece) const;
    // The pieces covering a byte range of one of the storage's open files.
    std::vector<std::uint32_t> GetPiecesOfFileRange(Tarvolin::File::FileHandle handle, std::int64_t offset,
                                                    std::int64_t count) const;

    // Slot reads; a length of 0 means the size of the piece numbered like
    // the slot.
    std::string ReadSlotString(std::int32_t slot, std::int64_t begin, std::int64_t length, std::uint32_t flags);
    std::int64_t ReadSlot(std::int32_t slot, void* destination, std::int64_t begin, std::int64_t length,
                          std::uint32_t flags);
    bool WasAllocated(std::uint32_t piece) const;

    // The resume record (ResumeRecord.h).
    bool SaveResumeData();
    bool LoadResumeData();

    // The slot that holds the piece's data, or -1.
    std::int32_t GetPlace(std::uint32_t piece) const;
    // The free slots, in order.
    std::vector<std::int32_t> GetHoles() const;
    // HTTP failures of the piece's bad-piece record and its ban's end.
    std::int32_t GetHttpFailures(std::uint32_t piece) const;
    std::uint32_t GetHttpBanUntil(std::uint32_t piece) const;
    std::int32_t GetHashFailures(std::uint32_t piece) const;
    std::int32_t GetBadHttpPieces() const { return m_badHttpPieces; }
    std::int32_t GetBrokenPieces() const { return m_brokenPieces; }

private:
    struct RequestQueue {
        bool unsplit = true;
        std::vector<Request> items;   // from `head` on
        std::size_t head = 0;
        std::size_t Size() const { return items.size() - head; }
    };
    struct BadPieceRecord {
        Sha1Digest lastBadDigest{};
        std::int32_t httpFailures = 0;
        std::int32_t brokenCount = 0;
        std::uint32_t httpBanUntil = 0;
    };

    void MarkGot(std::uint32_t piece, std::int32_t slot, std::uint8_t verified);
    void MarkHave(std::uint32_t piece, std::uint8_t verified);
    void StartCheck();
    void RefreshProgress();
    void UpdateProgress();
    std::int64_t Held(std::uint32_t piece) const;
    void EmptyQueue(std::uint32_t piece);
    void Unsplit(std::uint32_t piece);
    void SplitPiece(std::uint32_t piece);
    bool PlacePiece(std::uint32_t piece);
    void SetPlace(std::uint32_t piece, std::int32_t slot);
    void AppendHole(std::int32_t slot);
    std::int32_t TakeFirstHole();
    // Takes the given hole out of the holes, wherever it stands.
    void TakeHole(std::int32_t slot);
    void SkipTakenHoles();
    void PutHoleFront(std::int32_t slot);
    bool IsHole(std::int32_t slot) const;
    bool MoveSlot(std::int32_t from, std::int32_t to, std::int64_t length);
    bool CheckPiece(std::uint32_t piece, const std::uint8_t* data, Sha1Digest* found) const;
    bool CheckSlot(std::uint32_t piece, std::int32_t slot, std::uint32_t flags, Sha1Digest* found);
    bool StoreChunk(std::uint32_t piece, std::int32_t begin, const void* data, std::int32_t length,
                    bool* complete);
    void PieceFailed(std::uint32_t piece, bool fresh);
    void BadPiece(std::uint32_t piece, const Sha1Digest& found);
    void BanFromHttp(std::uint32_t piece);
    void PieceRecovered(std::uint32_t piece);
    bool Finished();
    void CompleteAtStart();
    bool NeedsCheckAtFinish() const { return m_recheckAtFinish != 0 || m_recordUnverified != 0; }
    // Reads and checks every had piece not verified yet; false (the
    // download goes on) when one failed.
    bool RecheckUnverified();
    // The storage's files to their final names; false, with the failure
    // noted, when its flushes failed.
    bool CompleteStorageFiles();
    void NoteFlushFailure();
    // Flushes the files of the piece's own range that it completed.
    void FlushFilesCompletedBy(std::uint32_t piece);
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Sleep(std::uint32_t milliseconds) const;
    std::int64_t SlotPosition(std::int32_t slot) const;

    TorrentStorage* m_storage = nullptr;
    PieceStorageSession* m_session = nullptr;
    std::uint32_t m_requestSize = 0;
    std::uint32_t m_pieceLength = 0;
    std::uint32_t m_pieceCount = 0;
    std::int64_t m_totalLength = 0;
    std::int64_t m_amountInactive = 0;
    std::int64_t m_amountLeft = 0;
    std::uint8_t m_endgame = 0;
    std::uint8_t m_ioError = 0;
    std::uint8_t m_restartNeeded = 0;
    std::vector<std::int32_t> m_activeRequests;
    Bitfield m_have;
    std::vector<Sha1Digest> m_digests;
    std::vector<std::uint8_t> m_verified;
    std::vector<RequestQueue> m_inactive;
    // piece -> slot and slot -> piece (-1: none); the one table of places
    // seen from both sides.
    std::vector<std::int32_t> m_places;
    std::vector<std::int32_t> m_slotOwner;
    std::vector<std::int32_t> m_hashFailures;
    // The holes, in order, from m_holesHead on; -1 marks one taken out of
    // the middle. m_holeAt has each hole's index in m_holes (-1: the slot
    // is no hole).
    std::vector<std::int32_t> m_holes;
    std::size_t m_holesHead = 0;
    std::vector<std::int32_t> m_holeAt;
    const std::atomic<std::uint8_t>* m_stop = nullptr;
    std::uint8_t m_moveBackground = 0;
    std::uint8_t m_checkBackground = 0;
    std::uint8_t m_resumeEnabled = 0;
    std::uint8_t m_check = 0;
    std::int32_t m_badHttpPieces = 0;
    std::int32_t m_brokenPieces = 0;
    std::uint8_t m_recheckAtFinish = 0;
    std::uint8_t m_recordUnverified = 0;
    std::uint8_t m_flushFailed = 0;
    std::vector<BadPieceRecord> m_badPieces;
    PieceSource m_source = BitTorrent;
    StorageReportCounters* m_report = nullptr;
    // The blocks of each piece in progress, in a buffer of one piece length
    // (also for a shorter last piece), until the piece is complete.
    std::map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> m_partial;
    // Buffers of pieces that ended, kept for the next pieces: a fresh one
    // each time would be memory of its own from the system, and every page
    // of it a fault to fill.
    std::vector<std::unique_ptr<std::uint8_t[]>> m_spareBuffers;
    void DropPartial(std::uint32_t piece);
};

} // namespace Tarvolin::Downloader
