// The files of one torrent on disk, seen as one flat byte space: byte 0 is
// the first byte of the first file and every file follows the one before it
// without a gap. The piece storage wrapper reads and writes pieces through
// it by global position; each request is split into per-file intervals and
// carried out through the core file stack (whose top layer is the streaming
// layer while streaming runs).
//
// While a download is incomplete a file lives under its name followed by
// ".part" and gets its final name once the whole torrent is complete. A path
// holding ".hidden_file__" names a hidden file: it is never created, opened,
// moved or deleted, reads as zeros, drops writes and counts as complete. A
// file larger than its length is wiped; files can be preallocated.
//
// The resume record travels as a trailer at the very end of one file (the
// meta path given by the session, else the first file): payload, the tag
// 0x4D455441 and minus the payload's size, little-endian. It is cut off into
// memory at opening and appended again at destruction. A trailer is taken
// off only when everything about its tail says it is one of ours (see
// CheckMetaTrailerTail): otherwise the file stays exactly as it was, so
// opening never cuts a data file.
//
// Streaming mode serves the streaming layer's own files: they must exist at
// their full length and are never moved, wiped or preallocated here; reads
// and writes on handles the streaming layer serves carry the flag 0x80, so
// that it keeps the bytes as delivered blocks. In that mode the tables and
// handles never change after opening, which lets the streaming bridge read
// without the session's lock.
//
// Positions and sizes are signed 64-bit throughout. No lock of its own: the
// session's thread uses it under the session's tick lock. The one exception
// is the flush of a file that completed: it runs on a thread of the
// storage's own (the disk's write-back of a whole file can take long, and
// the peers must not wait for their next requests meanwhile), and so does
// the start of the writeback of every range written, so that little is
// left for those flushes to write; a handle is never closed while a job of
// it is running on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "System/File/File.h"

namespace Tarvolin::Downloader {

class SessionLogger;

// One entry of the file list the session hands over, in torrent order.
struct StorageFileEntry {
    std::string path;
    std::int64_t length = 0;
};

// A part of a request inside one file (begin and end in that file, end
// exclusive).
struct FileInterval {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::uint8_t incomplete = 0;
    std::string path;
};

// A file of the flat space: its range there (end exclusive) and its path.
struct FileSpan {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::string path;
};

// The flag the storage adds to reads and writes on handles the streaming
// layer serves.
inline constexpr std::uint32_t k_streamedTransferFlag = 0x80;

// The tail of the resume trailer: this tag, then minus the payload size.
inline constexpr std::uint32_t k_metaTrailerTag = 0x4D455441;
inline constexpr std::uint32_t k_metaTrailerTailSize = 8;

// Text of the storage's opening log.
inline constexpr const char* k_storageInitLogName = "storageinitlog.log";

// Whether a core error code says the disk (or the user's quota) is full:
// the POSIX layer's system base plus ENOSPC or EDQUOT. The session's run
// loop asks it of GetLastError to pause instead of stopping.
bool IsDiskFullError(std::uint32_t code);

// Whether the last 8 bytes of a file of `fileSize` bytes are the tail of one
// of our trailers whose payload size lies in [smallest, largest]: the tag,
// and a payload size not above fileSize - 8. The payload size, or 0 when
// the tail is foreign.
std::uint32_t CheckMetaTrailerTail(const std::uint8_t tail[8], std::uint64_t fileSize,
                                   std::uint32_t smallest, std::uint32_t largest);

// Sleeps `milliseconds`, in slices, ending early once the stop flag (when
// given) is not zero.
void SleepUnlessStopped(std::uint32_t milliseconds, const std::atomic<std::uint8_t>* stop);

class TorrentStorage {
public:
    // An empty storage: no files, total 0, no trailer, empty meta path.
    TorrentStorage();
    // Appends the trailer (when a meta path and a trailer are set), closes
    // everything. Failures here are silent.
    ~TorrentStorage();
    TorrentStorage(const TorrentStorage&) = delete;
    TorrentStorage& operator=(const TorrentStorage&) = delete;

    void SetBackgroundMode(std::uint8_t background) { m_background = background; }
    // Background sleeps end early once this flag is set (the session's stop
    // byte); null: they always run out.
    void SetStopFlag(const std::atomic<std::uint8_t>* stop) { m_stop = stop; }

    // Streaming mode, when the streaming layer runs, the alignment length is
    // its block size and the piece length a non-zero multiple of it. Once
    // set it stays set. Answers the mode.
    bool SetStreamingMode(std::int64_t alignmentLength, std::int64_t pieceLength);
    bool IsStreamingMode() const { return m_streamingMode != 0; }

    // The file that carries the trailer (the torrent file); set before
    // Initialize.
    void SetMetaPath(const char* path);
    const std::string& GetMetaPath() const { return m_metaPath; }

    // The torrent's piece count, which bounds the size of a trailer that
    // opening accepts (set before Initialize; without it the bound is the
    // largest record of any torrent, 64 MiB).
    void SetPieceCount(std::uint32_t pieceCount);

    // Opens or creates every file of the list (in streaming mode: opens the
    // streaming layer's files); false after the first failure, which writes
    // one line to "storageinitlog.log".
    bool Initialize(const std::vector<StorageFileEntry>& files, std::uint8_t preallocate, std::uint8_t background);

    std::int64_t GetTotalLength() const { return m_totalLength; }
    // The core error code of the last failed write or reopen (0 until then).
    std::uint32_t GetLastError() const { return m_lastError; }
    // Whether opening found data of at least one file on disk (empty files
    // hold none).
    bool HasExistingData() const { return m_existingData != 0; }

    std::vector<FileInterval> GetIntervals(std::int64_t position, std::int64_t amount) const;
    // The files the range touches, in order, with their whole ranges.
    std::vector<FileSpan> GetFileSpans(std::int64_t position, std::int64_t amount) const;
    // Whether every interval of the range lies within the size its file had
    // when opened (its length when preallocated, complete or hidden).
    bool WasAllocated(std::int64_t position, std::int64_t amount) const;

    // Reads into the buffer, each file's interval at its own place in it;
    // the bytes delivered, or -1 when a read fails. Hidden files give zeros.
    std::int64_t Read(std::int64_t position, void* destination, std::uint32_t amount, std::uint32_t flags);
    // Exactly `amount` bytes; what could not be read stays zero.
    std::string ReadString(std::int64_t position, std::uint32_t amount, std::uint32_t flags);
    // ReadString into a string the caller keeps (its memory is reused).
    void ReadInto(std::int64_t position, std::int64_t amount, std::uint32_t flags, std::string* bytes);
    // True when every interval was written (a read-only handle is reopened
    // read-write first); on failure the core's code is the last error.
    bool Write(std::int64_t position, const void* source, std::uint32_t amount);
    // Bytes written so far (what the free-space watch counts against the
    // space it last found).
    std::uint64_t GetBytesWritten() const { return m_bytesWritten; }

    // The global position of an offset in an open file of the storage.
    bool GetPosition(Tarvolin::File::FileHandle handle, std::int64_t offset, std::int64_t* position) const;

    // Flushes every open handle (not in streaming mode); 50 ms before each
    // file in background. What the flush thread holds of a file ends
    // first. 0, or -1 once any flush (or writeback start) of the storage
    // has failed: the disk may then not hold what was written, and a later
    // flush that succeeds does not prove otherwise.
    int FlushAll();
    // The core's code of the first flush or writeback start that failed
    // (here or on the flush thread), or 0; and the name on disk of the file
    // it failed on ("" when none failed).
    std::uint32_t GetFlushError() const;
    std::string GetFlushErrorName() const;
    // The same for one file of the list, on the storage's flush thread:
    // the call returns at once (after the background sleep).
    void FlushFile(const std::string& path);
    // Returns once every flush FlushFile asked for, and every writeback
    // start of a range written, has ended.
    void WaitForFlushes();
    // Closes every handle. 0.
    int CloseAll();
    // Normal mode: every file is flushed, every ".part" file gets its final
    // name, every file is reopened read-only. False, with every file left
    // under its name and open as it was, when a flush or writeback start of
    // the storage failed (GetFlushError); true in streaming mode.
    bool CompleteFiles();
    void ReopenReadOnly();

    // The trailer to append at close (payload and tail); an empty block
    // removes it.
    void SetMetaData(std::vector<std::uint8_t> block);
    const std::vector<std::uint8_t>& GetMetaData() const { return m_meta; }

    // CRC-32 chain over the open files in path order: the carrier's size
    // (when the trailer rides on the first file), every other file's
    // modification time.
    std::uint32_t ComputeFilesFingerprint() const;

    // For tests and the engine's diagnostics: the record of a file of the
    // list (null when the path is not one).
    struct OpenFile {
        Tarvolin::File::FileHandle handle = nullptr;
        std::uint8_t partName = 0;
        std::uint8_t readOnly = 0;
        std::uint8_t hidden = 0;
        std::int64_t size = 0;
        std::int64_t length = 0;
    };
    const OpenFile* FindFile(const std::string& path) const;

private:
    struct FileRange {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        std::uint8_t incomplete = 0;
        std::string path;
        OpenFile* file = nullptr;
    };

    bool InitializeNormal(const std::vector<StorageFileEntry>& files, std::uint8_t preallocate, SessionLogger& log);
    bool InitializeForStreaming(const std::vector<StorageFileEntry>& files, SessionLogger& log);
    bool SetAsideIncomplete(const std::string& path, const std::string& partName, SessionLogger& log);
    void LoadMetaTrailer(const std::string& path);
    void FillRangeStarts(std::int64_t total);
    void LinkRanges(const std::vector<StorageFileEntry>& files);
    // Calls part(range, begin, end, at) for every file range the request
    // touches, in order: begin and end inside the file, at the part's place
    // in the caller's buffer.
    template <class Part>
    void ForEachPart(std::int64_t position, std::int64_t amount, Part&& part) const;
    std::string ActualName(const std::string& path, const OpenFile& file) const;
    bool ReopenForWriting(const std::string& path, OpenFile& file);
    std::uint32_t TransferFlags(const OpenFile& file, std::uint32_t flags) const;
    void Sleep(std::uint32_t milliseconds) const;
    std::uint32_t LargestTrailer() const;
    // Closes the handle (its ranges not started yet are dropped, and a
    // flush of it queued or running ends first) and clears it.
    void CloseHandle(Tarvolin::File::FileHandle& handle);
    class Flusher;
    // The flush thread's queue, made on first use.
    Flusher& FlushQueue();

    std::int64_t m_totalLength = 0;
    std::uint8_t m_background = 0;
    std::vector<FileRange> m_ranges;
    std::vector<std::int64_t> m_rangeStarts;
    std::map<std::string, OpenFile> m_files;
    std::vector<std::uint8_t> m_meta;
    std::string m_metaPath;
    std::uint32_t m_lastError = 0;
    std::uint8_t m_streamingMode = 0;
    std::uint8_t m_givenPath = 0;
    std::uint8_t m_existingData = 0;
    std::uint32_t m_pieceCount = 0;
    std::uint64_t m_bytesWritten = 0;
    const std::atomic<std::uint8_t>* m_stop = nullptr;
    std::unique_ptr<Flusher> m_flusher;
};

// The call that starts the writeback of a range written (sync_file_range
// unless replaced, e.g. by a test that makes the disk fail or holds the
// call); answers the one replaced, null puts the kernel's back. Replace it
// only while no storage has a range waiting.
using StorageWritebackCall = int (*)(int fd, std::int64_t offset, std::int64_t length, unsigned int flags);
StorageWritebackCall SetStorageWritebackCall(StorageWritebackCall call);

} // namespace Tarvolin::Downloader
