/*
 * Maps one continuous run of torrent bytes onto the files that hold it, and reads, writes, flushes
 * and completes those files. Initialize lays out m_ranges and opens the handles in m_files; after
 * that ForEachPart splits a position and amount into per-file parts for Read, Write and the
 * queries. Streaming mode, meta path and piece count have to be set before Initialize, which acts
 * on them. Outside streaming mode, writes hand their ranges to a flush thread, and CloseHandle
 * waits for that thread before a handle goes. A meta trailer found at Initialize is cut from its
 * file, and the destructor appends the current one.
 */
#include "Downloader/Source/storage/TorrentStorage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/storagewrapper/ResumeRecord.h"
#include "System/Checksum.h"
#include "System/ErrorState.h"
#include "System/File/Filestack_Streaming/ManifestText.h"
#include "System/File/PosixLayer.h"
#include "System/File/Streaming.h"
#include "System/Thread.h"

namespace Tarvolin::Downloader {

namespace {

using Tarvolin::File::FileHandle;
using Tarvolin::File::FileInfo;

// A path with this text anywhere in it, folder part included, stands for data without a file on
// disk: its handle stays null, reads give zeros and writes are dropped.
constexpr const char* k_hiddenMark = ".hidden_file__";
constexpr const char* k_partSuffix = ".part";

constexpr Tarvolin::File::OpenMode k_openNew = Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite |
                                               Tarvolin::File::kOpenCreateTruncate | Tarvolin::File::kOpenExclusive;
constexpr Tarvolin::File::OpenMode k_openReadOnly =
    Tarvolin::File::kOpenRead | Tarvolin::File::kOpenMustExist | Tarvolin::File::kOpenNoLock;
constexpr Tarvolin::File::OpenMode k_openReadWrite =
    Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite | Tarvolin::File::kOpenMustExist;
constexpr Tarvolin::File::OpenMode k_openWipe =
    Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite | Tarvolin::File::kOpenCreateTruncate;

bool IsHidden(const std::string& path)
{
    return path.find(k_hiddenMark) != std::string::npos;
}

// The folder part of a path: everything before its last separator (either
// kind); "" when it has none. Not cut, whatever its length.
std::string FolderOf(const std::string& path)
{
    // For example "a/b\c.bin" gives "a/b", while "/c.bin" gives "" because the separator is the
    // first character.
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

// The size on disk, or 0 when the file information cannot be had.
std::int64_t SizeOnDisk(const std::string& path)
{
    FileInfo info{};
    if (!Tarvolin::File::GetFileInfo(path.c_str(), &info))
        return 0;
    return static_cast<std::int64_t>(info.size);
}

// Clamps the end of a range to INT64_MAX when the sum overflows. This holds for a positive amount
// only, which ForEachPart checks before it calls.
std::int64_t SaturatingEnd(std::int64_t position, std::int64_t amount)
{
    std::int64_t end = 0;
    return __builtin_add_overflow(position, amount, &end) ? INT64_MAX : end;
}

} // namespace

bool IsDiskFullError(std::uint32_t code)
{
    // System error numbers are stored as an offset from this base, so ENOSPC and EDQUOT are
    // shifted the same way before the comparison; an exhausted quota counts as a full disk.
    const std::uint32_t base = ErrorState::k_systemErrorBase;
    return code == base + static_cast<std::uint32_t>(ENOSPC) || code == base + static_cast<std::uint32_t>(EDQUOT);
}

// Checks the last eight bytes of a file: a little-endian tag, then a little-endian signed 32-bit
// number. The result is the payload size, or 0 when the tail is not a valid one. The bytes 9C FF
// FF FF read as -100 and so mean a payload of 100, if that lies within smallest and largest.
std::uint32_t CheckMetaTrailerTail(const std::uint8_t tail[8], std::uint64_t fileSize, std::uint32_t smallest,
                                   std::uint32_t largest)
{
    const std::uint32_t tag = static_cast<std::uint32_t>(tail[0]) | static_cast<std::uint32_t>(tail[1]) << 8 |
                              static_cast<std::uint32_t>(tail[2]) << 16 | static_cast<std::uint32_t>(tail[3]) << 24;
    const std::uint32_t raw = static_cast<std::uint32_t>(tail[4]) | static_cast<std::uint32_t>(tail[5]) << 8 |
                              static_cast<std::uint32_t>(tail[6]) << 16 | static_cast<std::uint32_t>(tail[7]) << 24;
    // The size test has to come before the subtraction below, which is unsigned and would wrap for
    // a file shorter than the tail.
    if (tag != k_metaTrailerTag || fileSize < k_metaTrailerTailSize)
        return 0;
    // The tail holds minus the payload size.
    const std::int64_t size = -static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
    // A positive stored number has turned negative here and fails the first test. The last test
    // makes sure the payload fits in front of the tail.
    if (size < smallest || size > largest || static_cast<std::uint64_t>(size) > fileSize - k_metaTrailerTailSize)
        return 0;
    return static_cast<std::uint32_t>(size);
}

// Sleeps in slices of at most 10 ms and looks at the flag before each, so a stop is noticed within
// about one slice. 25 ms become 10, 10 and 5; a null flag means the whole time is slept.
void SleepUnlessStopped(std::uint32_t milliseconds, const std::atomic<std::uint8_t>* stop)
{
    constexpr std::uint32_t k_slice = 10;
    while (milliseconds > 0) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0)
            return;
        const std::uint32_t step = std::min(milliseconds, k_slice);
        Tarvolin::Thread::Sleep(step);
        milliseconds -= step;
    }
}

namespace {

// Ranges whose writeback waits to be started, at most (each a piece or
// more, so a few hundred MiB).
constexpr std::size_t k_heldWritebacks = 1024;

int KernelWriteback(int fd, std::int64_t offset, std::int64_t length, unsigned int flags)
{
    return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags);
}

// Atomic because the flush thread loads it for each range while another thread may exchange it.
std::atomic<StorageWritebackCall> s_writeback{&KernelWriteback};

// The descriptor of a handle of the file stack: every layer's record begins
// with the POSIX layer's fields.
int DescriptorOf(FileHandle handle)
{
    return reinterpret_cast<const Tarvolin::File::PosixFileRecord*>(handle)->fd;
}

// Flushes a handle: 0, or the code of the failure (the POSIX layer's
// flush sets none of its own, so the system's error is taken then).
std::uint32_t FlushHandle(FileHandle handle)
{
    // Both error sources are cleared first, so that a code left by an earlier call is not taken
    // for this flush's failure.
    ErrorState::SetCode(0);
    errno = 0;
    if (Tarvolin::File::Flush(handle))
        return 0;
    // Taken before any other call can change errno.
    const int error = errno;
    const std::uint32_t code = ErrorState::GetCode();
    if (code != 0)
        return code;
    // EIO stands in when neither source names an error, so a failed flush can never come back as
    // 0.
    return ErrorState::k_systemErrorBase + static_cast<std::uint32_t>(error != 0 ? error : EIO);
}

} // namespace

// Gives back the call that was set before, so the caller can restore it; null puts the kernel's
// call in place again.
StorageWritebackCall SetStorageWritebackCall(StorageWritebackCall call)
{
    return s_writeback.exchange(call != nullptr ? call : &KernelWriteback);
}

// The flush thread: its jobs run in the order they were queued, one at a
// time. A job is the flush of a handle, or the start of the writeback of a
// range just written: the kernel begins to write those pages out and the
// call returns without waiting for them (no wait flag, so a write error
// the kernel meets stays for the handle's next flush to report). The flush
// of a file when it completes, and of every file at the end, then finds
// little left to write. At most k_heldWritebacks ranges wait at a time;
// past that a range is left to the flush. The thread starts with the first
// job and ends with the storage, after the jobs still queued.
class TorrentStorage::Flusher {
public:
    ~Flusher()
    {
        {
            // Set under the lock, so the thread cannot test its condition, miss the change and
            // then sleep through the notification.
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // `name`: the file's name on disk, which a failure names.
    void Queue(FileHandle handle, const std::string& name)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // A queued flush covers every write made before it runs; one
            // that runs now may have begun before the latest write.
            if (std::find_if(m_queue.begin(), m_queue.end(), [&](const Job& job) {
                    return job.flush && job.handle == handle;
                }) != m_queue.end())
                return;
            Push({handle, 0, 0, 0, true, name});
        }
        m_changed.notify_all();
    }

    // Queues the start of writeback for a range of the file, offset counted from the file's
    // beginning. The handle has to stay open until the job has run or been dropped, which
    // CloseHandle sees to.
    void Writeback(FileHandle handle, std::int64_t offset, std::int64_t length, const std::string& name)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // A range that goes on from the last one waiting for the same
            // file joins it.
            if (!m_queue.empty() && !m_queue.back().flush && m_queue.back().handle == handle &&
                m_queue.back().offset + m_queue.back().length == offset) {
                // With 0 to 16384 waiting, a range of 16384 bytes at 16384 makes one job of 32768.
                // No notification is needed, as the job was announced when it was pushed, and
                // joining works even when the limit is reached.
                m_queue.back().length += length;
                return;
            }
            // The range is dropped without an error: its bytes are already written to the file,
            // and only the early start of their way to the disk is given up.
            if (m_heldWritebacks >= k_heldWritebacks)
                return;
            ++m_heldWritebacks;
            Push({handle, DescriptorOf(handle), offset, length, false, name});
        }
        m_changed.notify_all();
    }

    // Drops the handle's ranges not started yet (its flush writes them).
    void Forget(FileHandle handle)
    {
        // Flush jobs of the handle stay queued, and a job already running is not touched; a caller
        // that needs the handle idle has to call Wait afterwards.
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (!it->flush && it->handle == handle) {
                --m_heldWritebacks;
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Waits until no job of the handle (of any handle, for null) is queued
    // or running.
    void Wait(FileHandle handle)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] {
            if (handle == nullptr)
                return m_queue.empty() && m_running == nullptr;
            return m_running != handle && std::none_of(m_queue.begin(), m_queue.end(),
                                                       [&](const Job& job) { return job.handle == handle; });
        });
    }

    // The core's code of the first flush or writeback start that failed, or 0,
    // and the name of the file it failed on.
    std::uint32_t Error() const { return m_error.load(); }
    // Takes the lock because NoteError sets the code and the name under it: a caller that has seen
    // a code through Error gets the matching name here, even if the name was still being stored.
    std::string ErrorName()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_errorName;
    }
    // Keeps the first failure only. The exchange succeeds while the code is still 0, so if "a"
    // fails with ENOSPC and "b" with EIO later, ENOSPC and "a" remain. A code of 0 is stored as
    // EIO, so that the failure still shows.
    void NoteError(std::uint32_t code, const std::string& name)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::uint32_t none = 0;
        if (m_error.compare_exchange_strong(none, code != 0 ? code : ErrorState::k_systemErrorBase + EIO))
            m_errorName = name;
    }

private:
    // A flush job uses the handle; a writeback job uses the descriptor, offset and length, and
    // keeps its handle so that Forget and Wait can find it.
    struct Job {
        FileHandle handle = nullptr;
        int fd = -1;
        std::int64_t offset = 0;
        std::int64_t length = 0;
        bool flush = false;
        std::string name;
    };

    // Lock held.
    void Push(const Job& job)
    {
        m_queue.push_back(job);
        // The new thread first waits for the lock the caller holds, so it cannot look at the queue
        // before the caller is done with it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }

    void Run()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_changed.wait(hold, [&] { return m_stop || !m_queue.empty(); });
            // An empty queue after the wait means that stopping was asked for. While jobs remain
            // they are run even then, which is how the destructor lets queued flushes finish.
            if (m_queue.empty())
                return;
            const Job job = std::move(m_queue.front());
            m_queue.pop_front();
            // The limit counts waiting ranges only, so a range leaves the count as soon as it is
            // taken.
            if (!job.flush)
                --m_heldWritebacks;
            // Set under the same lock as the removal from the queue, so Wait never finds a moment
            // when the job is neither queued nor running.
            m_running = job.handle;
            // Released for the disk call, so that Queue and Writeback do not hold up a writer
            // while the disk is busy.
            hold.unlock();
            if (job.flush) {
                if (const std::uint32_t code = FlushHandle(job.handle); code != 0)
                    NoteError(code, job.name);
            } else if (s_writeback.load()(job.fd, job.offset, job.length, SYNC_FILE_RANGE_WRITE) != 0) {
                NoteError(ErrorState::k_systemErrorBase + static_cast<std::uint32_t>(errno), job.name);
            }
            hold.lock();
            m_running = nullptr;
            // One condition variable serves this loop and the callers of Wait, so all are woken
            // and each tests its own condition.
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    // Equals the number of jobs in m_queue that are not flushes; Writeback, Run and Forget each
    // have to keep it so.
    std::size_t m_heldWritebacks = 0;
    // The handle of the job being run outside the lock, null between jobs.
    FileHandle m_running = nullptr;
    bool m_stop = false;
    // Atomic so that Error can read it without the lock; 0 means no failure so far, and nothing
    // sets it back to 0.
    std::atomic<std::uint32_t> m_error{0};
    std::string m_errorName;
    std::thread m_thread;
};

TorrentStorage::TorrentStorage() = default;

TorrentStorage::~TorrentStorage()
{
    // Flushes still queued end first; nothing is flushed behind the close.
    m_flusher.reset();
    if (!m_metaPath.empty() && !m_meta.empty()) {
        // Without a given path the trailer goes onto a torrent file, whose handle is in m_files; a
        // given path is opened separately below.
        if (m_givenPath == 0) {
            const auto found = m_files.find(m_metaPath);
            if (found != m_files.end() && found->second.hidden == 0) {
                OpenFile& file = found->second;
                // A file that was found or made complete is open for reading only, so it is closed
                // and opened again for writing before the trailer is appended.
                if (file.readOnly != 0) {
                    CloseHandle(file.handle);
                    const std::string actual = ActualName(m_metaPath, file);
                    UnlockFile(actual.c_str());
                    if (Tarvolin::File::Open(actual.c_str(), k_openReadWrite, &file.handle))
                        file.readOnly = 0;
                    else
                        file.handle = nullptr;
                }
                // The trailer goes behind whatever the file holds now, so the file is longer than
                // its data until LoadMetaTrailer cuts the trailer off at the next start.
                if (file.handle != nullptr && Tarvolin::File::Seek(file.handle, 0, Tarvolin::File::kSeekEnd)) {
                    Tarvolin::File::WriteBuffer(file.handle, m_meta.data(), static_cast<std::uint32_t>(m_meta.size()));
                    Tarvolin::File::Flush(file.handle);
                }
            }
        } else {
            FileHandle handle = nullptr;
            if (Tarvolin::File::Open(m_metaPath.c_str(), k_openReadWrite, &handle)) {
                if (Tarvolin::File::Seek(handle, 0, Tarvolin::File::kSeekEnd)) {
                    Tarvolin::File::WriteBuffer(handle, m_meta.data(), static_cast<std::uint32_t>(m_meta.size()));
                    Tarvolin::File::Flush(handle);
                }
                Tarvolin::File::Close(handle);
            }
        }
    }
    m_meta.clear();
    CloseAll();
}

// Turns streaming mode on when streaming is initialized, the alignment equals the streaming block
// and a piece is a whole number of such blocks. It never turns the mode off: a later call with
// unfit values leaves it on and still answers true.
bool TorrentStorage::SetStreamingMode(std::int64_t alignmentLength, std::int64_t pieceLength)
{
    const std::int64_t block = Tarvolin::File::Manifests::kStreamingBlockSize;
    if (IsStreamingInitialized() && alignmentLength == block && pieceLength >= block && pieceLength % block == 0)
        m_streamingMode = 1;
    return m_streamingMode != 0;
}

// Names a separate carrier for the trailer. Without this call, normal initialization takes the
// path of the first entry, and streaming initialization looks for no trailer at all.
void TorrentStorage::SetMetaPath(const char* path)
{
    m_metaPath = path != nullptr ? path : "";
    m_givenPath = 1;
}

void TorrentStorage::SetPieceCount(std::uint32_t pieceCount)
{
    m_pieceCount = pieceCount;
}

// The upper bound LoadMetaTrailer accepts for a payload: exact for a known piece count, the
// general maximum when the count is still 0.
std::uint32_t TorrentStorage::LargestTrailer() const
{
    return m_pieceCount != 0 ? LargestResumeRecordSize(m_pieceCount) : k_largestResumeRecord;
}

void TorrentStorage::Sleep(std::uint32_t milliseconds) const
{
    SleepUnlessStopped(milliseconds, m_stop);
}

std::string TorrentStorage::ActualName(const std::string& path, const OpenFile& file) const
{
    return file.partName != 0 ? path + k_partSuffix : path;
}

// Adds the streamed transfer flag only when the mode is on and the handle is a streamed one; other
// handles keep the caller's flags.
std::uint32_t TorrentStorage::TransferFlags(const OpenFile& file, std::uint32_t flags) const
{
    if (m_streamingMode != 0 && IsStreamedFileHandle(file.handle))
        flags |= k_streamedTransferFlag;
    return flags;
}

const TorrentStorage::OpenFile* TorrentStorage::FindFile(const std::string& path) const
{
    const auto found = m_files.find(path);
    return found != m_files.end() ? &found->second : nullptr;
}

bool TorrentStorage::Initialize(const std::vector<StorageFileEntry>& files, std::uint8_t preallocate,
                                std::uint8_t background)
{
    // Set before either initialization runs, because both the passes below and the later flushes
    // read it to decide whether to pause between files.
    m_background = background;
    SessionLogger log;
    log.Open(nullptr, k_storageInitLogName);
    if (m_streamingMode != 0)
        return InitializeForStreaming(files, log);
    return InitializeNormal(files, preallocate, log);
}

// Clears the final name for a file whose size is wrong. A missing file is fine, a lone file is
// renamed to its ".part" name, and a folder under either name is an error.
bool TorrentStorage::SetAsideIncomplete(const std::string& path, const std::string& partName, SessionLogger& log)
{
    const std::uint32_t pathKind = Tarvolin::File::Exists(path.c_str());
    const std::uint32_t partKind = Tarvolin::File::Exists(partName.c_str());
    if (pathKind == Tarvolin::File::folder || partKind == Tarvolin::File::folder) {
        log.Write("There is a directory where a file was expected: " +
                  (pathKind == Tarvolin::File::folder ? path : partName));
        return false;
    }
    if (pathKind == Tarvolin::File::missing)
        return true;
    if (partKind == Tarvolin::File::missing) {
        if (!Tarvolin::File::Move(path.c_str(), partName.c_str())) {
            log.Write("Error, could not rename: " + path);
            return false;
        }
        return true;
    }
    // Both names exist: the ".part" file is kept and the one under the final name is deleted.
    if (!Tarvolin::File::Delete(path.c_str())) {
        log.Write("Error, could not delete: " + path);
        return false;
    }
    return true;
}

// Creates the map entries for all files first, empty and hidden ones included, and then points
// each range at its entry. Read, Write and WasAllocated follow range.file without a test, so this
// has to run before any of them.
void TorrentStorage::LinkRanges(const std::vector<StorageFileEntry>& files)
{
    for (const StorageFileEntry& entry : files)
        m_files[entry.path];
    for (FileRange& range : m_ranges)
        range.file = &m_files[range.path];
}

// Keeps the start of every range in a separate array with the same indexes as m_ranges. The starts
// ascend because the total only grows, which the binary search in ForEachPart relies on.
void TorrentStorage::FillRangeStarts(std::int64_t total)
{
    m_rangeStarts.clear();
    m_rangeStarts.reserve(m_ranges.size());
    for (const FileRange& range : m_ranges)
        m_rangeStarts.push_back(range.begin);
    m_totalLength = total;
}

// Prepares files that may be missing, partial or complete. On failure it returns at once; handles
// opened until then stay in m_files and are closed by the destructor.
bool TorrentStorage::InitializeNormal(const std::vector<StorageFileEntry>& files, std::uint8_t preallocate,
                                      SessionLogger& log)
{
    // First pass: set aside what is incomplete, make the folders and the
    // empty files, lay out the ranges.
    std::int64_t total = 0;
    m_ranges.clear();
    for (const StorageFileEntry& entry : files) {
        if (m_background != 0)
            Sleep(20);
        const bool hidden = IsHidden(entry.path);
        if (entry.length < 0) {
            log.Write("Failed, could not create file:" + entry.path);
            return false;
        }
        // A hidden entry passes as complete. A missing file counts as 0 bytes, so a missing empty
        // file already matches its length and is created further down.
        const std::int64_t size = hidden ? entry.length : SizeOnDisk(entry.path);
        const std::string partName = entry.path + k_partSuffix;
        if (size != entry.length) {
            if (!SetAsideIncomplete(entry.path, partName, log))
                return false;
        } else if (!hidden) {
            // The file has its full size under its final name, so a leftover ".part" file is no
            // longer needed.
            Tarvolin::File::Delete(partName.c_str());
        }
        const std::string folder = FolderOf(entry.path);
        if (!folder.empty() && !Tarvolin::File::IsDirectory(folder.c_str()) &&
            !Tarvolin::File::CreateDirectory(folder.c_str(), true)) {
            log.Write("Failed, could not create directory:" + folder);
            return false;
        }
        // An empty file gets no range, since no position can fall into it, but it keeps its entry
        // in m_files.
        if (entry.length == 0) {
            if (!hidden && Tarvolin::File::Exists(entry.path.c_str()) == Tarvolin::File::missing &&
                !Tarvolin::File::Create(entry.path.c_str(), k_openNew)) {
                log.Write("Failed, could not create file:" + entry.path);
                return false;
            }
            continue;
        }
        FileRange range;
        // Lengths 100, 0 and 50 give the ranges 0 to 100 and 100 to 150; the end is exclusive.
        range.begin = total;
        range.end = total + entry.length;
        range.incomplete = size != entry.length ? 1 : 0;
        range.path = entry.path;
        m_ranges.push_back(std::move(range));
        total += entry.length;
    }
    FillRangeStarts(total);
    LinkRanges(files);

    // Third pass: open every file.
    std::set<std::string> seen;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const StorageFileEntry& entry = files[index];
        OpenFile& file = m_files[entry.path];
        if (!seen.insert(entry.path).second)
            continue;   // the same path twice: the first entry's file serves both
        file.hidden = IsHidden(entry.path) ? 1 : 0;
        file.length = entry.length;
        // The first pass moved wrong-sized files away from the final name, so a name that is
        // missing now means the data is, or will be, in the ".part" file.
        if (file.hidden == 0 && Tarvolin::File::Exists(entry.path.c_str()) == Tarvolin::File::missing)
            file.partName = 1;
        const std::string actual = ActualName(entry.path, file);

        if (index == 0) {
            if (m_metaPath.empty())
                m_metaPath = entry.path;
            // Has to happen before the size is measured below, because it cuts the trailer off.
            // Take a finished first file of 1000 bytes with a valid trailer behind it: its size is
            // wrong in the first pass, so it becomes ".part"; the trailer is removed here, the
            // size is 1000 again and the file is opened as complete.
            if (m_givenPath != 0)
                LoadMetaTrailer(m_metaPath);
            else if (file.partName != 0)
                LoadMetaTrailer(actual);
        }

        if (file.hidden == 0 && Tarvolin::File::Exists(actual.c_str()) == Tarvolin::File::missing) {
            if (!Tarvolin::File::Open(actual.c_str(), k_openNew, &file.handle)) {
                file.handle = nullptr;
                log.Write("Failed, could not open new file:" + actual);
                return false;
            }
            if (preallocate != 0 &&
                !Tarvolin::File::SetEndOfFile(file.handle, static_cast<std::uint64_t>(entry.length),
                                              Tarvolin::File::kSeekBegin)) {
                log.Write("Failed, could not make the preallocated file:" + actual);
                return false;
            }
            file.readOnly = 0;
            file.size = 0;
        } else {
            if (m_background != 0)
                Sleep(20);
            std::int64_t size = file.hidden != 0 ? entry.length : SizeOnDisk(actual);
            // A file of the right size is opened for reading only; Write opens it again for
            // writing when a part falls into it.
            if (size == entry.length) {
                if (file.hidden == 0 && !Tarvolin::File::Open(actual.c_str(), k_openReadOnly, &file.handle)) {
                    file.handle = nullptr;
                    log.Write("Failed, could not open completed file:" + entry.path);
                    return false;
                }
                file.readOnly = 1;
                // An empty file holds no data to find.
                if (file.hidden == 0 && entry.length > 0)
                    m_existingData = 1;
                file.size = size;
            } else {
                UnlockFile(actual.c_str());
                if (!Tarvolin::File::Open(actual.c_str(), k_openReadWrite, &file.handle)) {
                    file.handle = nullptr;
                    log.Write("Failed, could not open existing file:" + actual);
                    return false;
                }
                // A file longer than its entry is emptied and starts over from size 0.
                if (size > entry.length) {
                    CloseHandle(file.handle);
                    if (!Tarvolin::File::Open(actual.c_str(), k_openWipe, &file.handle)) {
                        file.handle = nullptr;
                        log.Write("Failed, could not wipe existing oversized file:" + actual);
                        return false;
                    }
                    size = 0;
                }
                if (preallocate != 0 &&
                    !Tarvolin::File::SetEndOfFile(file.handle, static_cast<std::uint64_t>(entry.length),
                                                  Tarvolin::File::kSeekBegin)) {
                    log.Write("Failed, could not make the preallocated file:" + actual);
                    return false;
                }
                m_existingData = 1;
                file.size = size;
            }
        }
        // With preallocation the whole length counts as allocated, whatever size was found.
        if (preallocate != 0)
            file.size = entry.length;
    }
    return true;
}

// Expects every file that is not hidden to exist already with exactly its length. No folder,
// ".part" name or preallocation is involved, and all files are opened for reading and writing.
bool TorrentStorage::InitializeForStreaming(const std::vector<StorageFileEntry>& files, SessionLogger& log)
{
    std::int64_t total = 0;
    m_ranges.clear();
    for (const StorageFileEntry& entry : files) {
        const bool hidden = IsHidden(entry.path);
        if (!hidden) {
            FileInfo info{};
            if (entry.length < 0 || !Tarvolin::File::GetFileInfo(entry.path.c_str(), &info) ||
                info.kind == Tarvolin::File::folder || static_cast<std::int64_t>(info.size) != entry.length) {
                log.Write("Failed, could not open streaming file:" + entry.path);
                return false;
            }
        }
        if (entry.length <= 0)
            continue;
        FileRange range;
        range.begin = total;
        range.end = total + entry.length;
        range.path = entry.path;
        m_ranges.push_back(std::move(range));
        total += entry.length;
    }
    FillRangeStarts(total);
    LinkRanges(files);
    std::set<std::string> seen;
    for (const StorageFileEntry& entry : files) {
        OpenFile& file = m_files[entry.path];
        if (!seen.insert(entry.path).second)
            continue;
        file.hidden = IsHidden(entry.path) ? 1 : 0;
        file.length = entry.length;
        file.size = entry.length;
        if (file.hidden == 0 && !Tarvolin::File::Open(entry.path.c_str(), k_openReadWrite, &file.handle)) {
            file.handle = nullptr;
            log.Write("Failed, could not open streaming file:" + entry.path);
            return false;
        }
    }
    if (!m_metaPath.empty())
        LoadMetaTrailer(m_metaPath);
    return true;
}

// Looks for a trailer at the end of the file, moves it into m_meta and shortens the file to its
// data. A file that cannot be opened, or that has no valid trailer, changes nothing and is not an
// error.
void TorrentStorage::LoadMetaTrailer(const std::string& path)
{
    FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(path.c_str(), k_openReadWrite, &handle))
        return;
    FileInfo info{};
    std::uint8_t tail[k_metaTrailerTailSize];
    std::uint32_t count = sizeof tail;
    std::uint32_t payload = 0;
    // The size is tested first because the read position is an unsigned difference.
    if (Tarvolin::File::GetFileInfoByHandle(handle, &info) && info.size >= k_metaTrailerTailSize &&
        Tarvolin::File::ReadAt(handle, tail, info.size - k_metaTrailerTailSize, &count) && count == sizeof tail)
        payload = CheckMetaTrailerTail(tail, info.size, k_smallestResumeRecord, LargestTrailer());
    if (payload != 0) {
        const std::uint32_t trailer = payload + k_metaTrailerTailSize;
        // The data ends where the trailer starts, so this is both the position to read from and
        // the new length of the file.
        const std::uint64_t start = info.size - trailer;
        std::vector<std::uint8_t> block(trailer);
        // ReadAt takes the wanted size in count and puts the size read there, so it is set again
        // before the second read. The cut comes last in the condition below: m_meta is filled only
        // once the file has been shortened.
        count = trailer;
        // Only a payload that begins with the record's tag text is ours to
        // take; anything else leaves the file exactly as it is.
        if (Tarvolin::File::ReadAt(handle, block.data(), start, &count) && count == trailer &&
            std::memcmp(block.data(), k_resumeTagText, k_resumeTagLength) == 0 &&
            Tarvolin::File::SetEndOfFile(handle, start, Tarvolin::File::kSeekBegin))
            m_meta = std::move(block);
    }
    // Closed on every path, since InitializeNormal opens the same file again right after when the
    // first entry is the carrier.
    Tarvolin::File::Close(handle);
}

// Calls part once for each range the request touches, with the begin and end inside that file and
// the offset inside the caller's buffer. For ranges 0 to 100 and 100 to 150, position 90 and
// amount 20 give (90, 100, 0) and then (0, 10, 10). Bytes beyond the last range get no call.
template <class Part>
void TorrentStorage::ForEachPart(std::int64_t position, std::int64_t amount, Part&& part) const
{
    if (amount <= 0 || m_ranges.empty())
        return;
    const std::int64_t end = SaturatingEnd(position, amount);
    // Finds the first range that starts after the position; the one before it is where the
    // position falls. With starts 0 and 100, position 100 gives index 1, and a position before the
    // first start gives index 0.
    const auto first = std::upper_bound(m_rangeStarts.begin(), m_rangeStarts.end(), position);
    std::size_t index = first == m_rangeStarts.begin() ? 0 : static_cast<std::size_t>(first - m_rangeStarts.begin()) - 1;
    for (; index < m_ranges.size() && m_ranges[index].begin < end; ++index) {
        const FileRange& range = m_ranges[index];
        const std::int64_t from = std::max(position, range.begin);
        const std::int64_t to = std::min(end, range.end);
        // Skips the last range when the position lies behind its end: position 200 against the
        // range 100 to 150 leaves nothing.
        if (to > from)
            part(range, from - range.begin, to - range.begin, from - position);
    }
}

// Gives the whole torrent range of each file touched, not just the part requested; GetIntervals
// gives the part, counted from the file's beginning.
std::vector<FileSpan> TorrentStorage::GetFileSpans(std::int64_t position, std::int64_t amount) const
{
    std::vector<FileSpan> spans;
    ForEachPart(position, amount, [&](const FileRange& range, std::int64_t, std::int64_t, std::int64_t) {
        spans.push_back({range.begin, range.end, range.path});
    });
    return spans;
}

std::vector<FileInterval> TorrentStorage::GetIntervals(std::int64_t position, std::int64_t amount) const
{
    std::vector<FileInterval> intervals;
    ForEachPart(position, amount, [&](const FileRange& range, std::int64_t begin, std::int64_t end, std::int64_t) {
        intervals.push_back({begin, end, range.incomplete, range.path});
    });
    return intervals;
}

// Compares against the size noted at Initialize, which Write does not raise. The answer is
// therefore about what was on disk or preallocated at the start, not about what has been written
// since.
bool TorrentStorage::WasAllocated(std::int64_t position, std::int64_t amount) const
{
    bool allocated = true;
    ForEachPart(position, amount, [&](const FileRange& range, std::int64_t, std::int64_t end, std::int64_t) {
        if (end > range.file->size)
            allocated = false;
    });
    return allocated;
}

// Gives the number of bytes placed, or -1 when a part could not be read. The number falls short of
// the amount when the request runs past the last range or a file ends early. After a failure the
// remaining parts are skipped, and the destination may be partly filled.
std::int64_t TorrentStorage::Read(std::int64_t position, void* destination, std::uint32_t amount, std::uint32_t flags)
{
    auto* bytes = static_cast<std::uint8_t*>(destination);
    std::int64_t placed = 0;
    bool failed = false;
    ForEachPart(position, amount, [&](const FileRange& range, std::int64_t begin, std::int64_t end, std::int64_t at) {
        if (failed)
            return;
        const OpenFile& file = *range.file;
        const std::uint32_t length = static_cast<std::uint32_t>(end - begin);
        if (file.hidden != 0) {
            std::memset(bytes + at, 0, length);
            placed += length;
            return;
        }
        std::uint32_t count = length;
        if (!Tarvolin::File::ReadAt(file.handle, bytes + at, static_cast<std::uint64_t>(begin), &count,
                                    TransferFlags(file, flags)))
            failed = true;
        else
            placed += count;
    });
    return failed ? -1 : placed;
}

std::string TorrentStorage::ReadString(std::int64_t position, std::uint32_t amount, std::uint32_t flags)
{
    std::string bytes;
    ReadInto(position, amount, flags, &bytes);
    return bytes;
}

// Unlike Read, this reports no failure: the string has exactly the requested length, and whatever
// could not be read is zero. A negative amount gives an empty string.
void TorrentStorage::ReadInto(std::int64_t position, std::int64_t amount, std::uint32_t flags, std::string* bytes)
{
    bytes->assign(static_cast<std::size_t>(std::max<std::int64_t>(amount, 0)), '\0');
    ForEachPart(position, amount, [&](const FileRange& range, std::int64_t begin, std::int64_t end, std::int64_t at) {
        const OpenFile& file = *range.file;
        if (file.hidden != 0)
            return;
        const std::uint32_t length = static_cast<std::uint32_t>(end - begin);
        std::uint32_t count = length;
        // A failed read may have left some bytes behind, so the part is zeroed again. A short read
        // needs nothing, as the rest is still zero from the assign.
        if (!Tarvolin::File::ReadAt(file.handle, bytes->data() + at, static_cast<std::uint64_t>(begin), &count,
                                    TransferFlags(file, flags)))
            std::memset(bytes->data() + at, 0, length);
    });
}

// Replaces a read-only handle by a writable one under the file's current name. On failure the
// handle is null and readOnly stays set, so the next Write into this file tries again.
bool TorrentStorage::ReopenForWriting(const std::string& path, OpenFile& file)
{
    CloseHandle(file.handle);
    const std::string actual = ActualName(path, file);
    UnlockFile(actual.c_str());
    if (!Tarvolin::File::Open(actual.c_str(), k_openReadWrite, &file.handle)) {
        file.handle = nullptr;
        m_lastError = ErrorState::GetCode();
        return false;
    }
    file.readOnly = 0;
    return true;
}

// Writes each touched file in turn and stops at the first failure, which m_lastError then
// describes. Parts written before it stay written. Parts in hidden files are skipped and count as
// success.
bool TorrentStorage::Write(std::int64_t position, const void* source, std::uint32_t amount)
{
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    bool failed = false;
    ForEachPart(position, amount, [&](const FileRange& range, std::int64_t begin, std::int64_t end, std::int64_t at) {
        OpenFile& file = *range.file;
        if (failed || file.hidden != 0)
            return;
        if (file.readOnly != 0 && !ReopenForWriting(range.path, file)) {
            failed = true;
            return;
        }
        if (!Tarvolin::File::WriteBufferAt(file.handle, bytes + at, static_cast<std::uint64_t>(begin),
                                           static_cast<std::uint32_t>(end - begin), TransferFlags(file, 0))) {
            m_lastError = ErrorState::GetCode();
            failed = true;
            return;
        }
        m_bytesWritten += static_cast<std::uint64_t>(end - begin);
        // Starts the range on its way to the disk early, so that the later flush has less to do.
        // In streaming mode nothing is handed to the flush thread, and FlushFile and FlushAll do
        // nothing either.
        if (m_streamingMode == 0)
            FlushQueue().Writeback(file.handle, begin, end - begin, ActualName(range.path, file));
    });
    return !failed;
}

bool TorrentStorage::GetPosition(Tarvolin::File::FileHandle handle, std::int64_t offset, std::int64_t* position) const
{
    // Hidden files have a null handle too, so a null argument would match one of them in the loop.
    if (handle == nullptr)
        return false;
    for (const FileRange& range : m_ranges) {
        // When a path was listed twice, two ranges share one handle and the first range is the one
        // used. The offset is added without being compared to the file's length.
        if (range.file != nullptr && range.file->handle == handle) {
            if (position != nullptr)
                *position = range.begin + offset;
            return true;
        }
    }
    return false;
}

// Only queues the flush and returns. A failure shows later through GetFlushError. The path is the
// torrent's name for the file, without ".part".
void TorrentStorage::FlushFile(const std::string& path)
{
    if (m_streamingMode != 0)
        return;
    const auto found = m_files.find(path);
    if (found == m_files.end() || found->second.handle == nullptr)
        return;
    if (m_background != 0)
        Sleep(50);
    FlushQueue().Queue(found->second.handle, ActualName(path, found->second));
}

TorrentStorage::Flusher& TorrentStorage::FlushQueue()
{
    if (!m_flusher)
        m_flusher = std::make_unique<Flusher>();
    return *m_flusher;
}

// No flush thread yet means nothing was queued or failed, so the answer is 0. A failure stays
// reported for the rest of the storage's life.
std::uint32_t TorrentStorage::GetFlushError() const
{
    return m_flusher ? m_flusher->Error() : 0;
}

std::string TorrentStorage::GetFlushErrorName() const
{
    return m_flusher ? m_flusher->ErrorName() : std::string();
}

void TorrentStorage::WaitForFlushes()
{
    if (m_flusher)
        m_flusher->Wait(nullptr);
}

void TorrentStorage::CloseHandle(FileHandle& handle)
{
    if (handle == nullptr)
        return;
    // The flush thread may still use the handle or its descriptor. Closing under a running job
    // would let the system give the same descriptor number to another file, so waiting ranges are
    // dropped and the rest is waited for.
    if (m_flusher) {
        m_flusher->Forget(handle);
        m_flusher->Wait(handle);
    }
    Tarvolin::File::Close(handle);
    handle = nullptr;
}

// Flushes every open file on the calling thread. The result is -1 if any flush or writeback start
// has ever failed, not just one of this round.
int TorrentStorage::FlushAll()
{
    if (m_streamingMode != 0)
        return 0;
    for (auto& [path, file] : m_files) {
        if (file.handle == nullptr)
            continue;
        if (m_background != 0)
            Sleep(50);
        // What the flush thread still holds of the file ends first, so that
        // its failures are known when the answer is given: the writeback
        // starts not begun yet are dropped (the flush writes their ranges),
        // the job that runs and the flushes queued are waited for.
        if (m_flusher) {
            m_flusher->Forget(file.handle);
            m_flusher->Wait(file.handle);
        }
        // The failure is recorded with the flush thread's own errors, and the loop goes on so the
        // other files are flushed as well.
        if (const std::uint32_t code = FlushHandle(file.handle); code != 0)
            FlushQueue().NoteError(code, ActualName(path, file));
    }
    return GetFlushError() == 0 ? 0 : -1;
}

int TorrentStorage::CloseAll()
{
    for (auto& [path, file] : m_files)
        CloseHandle(file.handle);
    return 0;
}

bool TorrentStorage::CompleteFiles()
{
    if (m_streamingMode != 0)
        return true;
    // The data is on the disk before any file takes its final name. When a
    // flush or a writeback start failed (now or at any time before), the
    // disk may not hold what was written: every file keeps its ".part"
    // name (and its handle), so that nothing looks complete that may not
    // be, and the next start checks the files again.
    if (FlushAll() != 0)
        return false;
    // Every handle is closed before the renames, so ReopenReadOnly can open each file under the
    // name it ends up with.
    CloseAll();
    for (auto& [path, file] : m_files) {
        if (file.hidden != 0)
            continue;
        const std::string partName = path + k_partSuffix;
        // When the move fails, partName stays set and ActualName still leads ReopenReadOnly to the
        // ".part" file.
        if (Tarvolin::File::Exists(partName.c_str()) == Tarvolin::File::file &&
            Tarvolin::File::Move(partName.c_str(), path.c_str()))
            file.partName = 0;
    }
    for (FileRange& range : m_ranges)
        range.incomplete = 0;
    ReopenReadOnly();
    return true;
}

// Brings each file to a read-only handle and leaves those that already have one alone. If opening
// fails the handle is null but readOnly is set, so a later Write goes through ReopenForWriting.
void TorrentStorage::ReopenReadOnly()
{
    for (auto& [path, file] : m_files) {
        if (file.readOnly != 0 && file.handle != nullptr)
            continue;
        if (m_background != 0)
            Sleep(20);
        CloseHandle(file.handle);
        file.readOnly = 1;
        if (file.hidden == 0 && !Tarvolin::File::Open(ActualName(path, file).c_str(), k_openReadOnly, &file.handle))
            file.handle = nullptr;
    }
}

// Replaces the block that the destructor appends; nothing is written here. The block goes to disk
// as it stands, so it has to include the tail that LoadMetaTrailer looks for. An empty block means
// no trailer is written.
void TorrentStorage::SetMetaData(std::vector<std::uint8_t> block)
{
    m_meta = std::move(block);
}

// Chains one CRC over a value of each open file, so the result depends on the order in which
// m_files is walked. Files without a handle, such as hidden ones, are left out.
std::uint32_t TorrentStorage::ComputeFilesFingerprint() const
{
    std::uint32_t crc = 0;
    for (const auto& [path, file] : m_files) {
        if (file.handle == nullptr)
            continue;
        FileInfo info{};
        if (!Tarvolin::File::GetFileInfoByHandle(file.handle, &info))
            continue;
        // Cutting off and appending the trailer changes the modification time of the torrent file
        // that carries it, so for that file the size is used instead.
        const bool carrier = m_givenPath == 0 && path == m_metaPath;
        const std::int64_t value = carrier ? static_cast<std::int64_t>(info.size) : info.modificationTime;
        std::uint8_t bytes[8];
        std::memcpy(bytes, &value, sizeof bytes);
        crc = Checksum::CRC32(bytes, sizeof bytes, crc);
    }
    return crc;
}

} // namespace Tarvolin::Downloader
