#include "Installer/Source/Repack/Converters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "Installer/Source/Repack/ConverterInput.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Repack/InstallerBSDiff.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerOgg.h"
#include "Installer/Source/Engine/InstallerProgressBar.h"
#include "Installer/Source/Engine/OutputWriters.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/IOWorkerPool.h"
#include "Packages/Kivra/KFile.h"
#include "System/ErrorState.h"
#include "System/File/Streaming.h"

namespace {

// Static storage: 12 MiB that exist for the whole run.
ConverterBuffer s_loadBuffer;
ConverterBuffer s_outputBuffer;
ConverterBuffer s_spareBuffer;

constexpr uint64_t k_largestInput = 0xFFFFFFFFull;

const ArchiveList& ListOf(uint32_t channel) { return ::InstallerState.GetArchiveList(channel); }

// The size of an opened input; 4 GiB or more is refused.
Result MeasureInput(Tarvolin::IOUnit* unit, const std::string& resolved, const char* method, uint64_t* size)
{
    *size = 0;
    if (unit == nullptr || !unit->GetSize(size)) {
        return Result(Result::ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (%s)",
                                                     static_cast<int>(Tarvolin::ErrorState::GetCode()),
                                                     BackslashesToSlashes(resolved).c_str(), method));
    }
    if (*size > k_largestInput) {
        return Result(Result::ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (%s)",
                                                     BackslashesToSlashes(resolved).c_str(), method));
    }
    return Result();
}

Result MakeCancel()
{
    if (IsStreamingInitialized())
        return Result(Result::CANCEL, FormatLocalized("{InstallationHalted}"));
    return Result(Result::CANCEL, FormatLocalized("{InstallCanceled}"));
}

// The attempts of a converter that loads an input whole: attempt() makes
// one attempt and answers its result; the loop stops at the first result
// better than ERROR or when the retry gives up. The list of the channel is
// fetched afresh for every reopen.
template <class Attempt>
Result RunAttempts(uint32_t channel, bool allowDisc, MediaErrorRetry& retry, Attempt attempt)
{
    Result result;
    bool reopenRequested = false;
    while (MediaErrorRetry::Next(retry, result, allowDisc, reopenRequested)) {
        if (reopenRequested) {
            ReopenChannelArchives(ListOf(channel));
            reopenRequested = false;
        }
        result = attempt();
        if (result.IsOK())
            break;
    }
    return result;
}

// Archives reopened uncached for a retry are reopened normally.
void FinishRetry(const MediaErrorRetry& retry)
{
    if (retry.reopenedUncached)
        ReopenAllArchives(0);
}

// --- the raw copy's reads ------------------------------------------------------------------------

// One read of an input, run on an IO worker while the install thread writes
// the piece before it.
struct PieceRead {
    Tarvolin::IOUnit* unit = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t offset = 0;
    uint32_t size = 0;
    bool ok = false;
    // In: the starting thread's error code, which the read starts from
    // wherever it runs (a worker's own code is left over from whatever job
    // it ran before). Out: the reading thread's error code after a failed
    // read.
    uint32_t errorCode = 0;
    // Set once everything above is written (null: nobody looks).
    std::atomic<bool>* done = nullptr;
};

void RunPieceRead(void* argument)
{
    auto* read = static_cast<PieceRead*>(argument);
    Tarvolin::ErrorState::SetCode(read->errorCode);
    read->ok = read->unit->Read(read->buffer, static_cast<int64_t>(read->offset), read->size, nullptr);
    read->errorCode = read->ok ? 0 : Tarvolin::ErrorState::GetCode();
    if (read->done != nullptr)
        read->done->store(true, std::memory_order_release);
}

// How long Finish looks at a read on the worker before it sleeps until the
// worker says it is done. A read that is behind its write is most often
// behind by a few microseconds, less than a sleep and the wake-up after it
// take (measured here: the install thread waited 0.06 s in 3,000 sleeps of
// a 1 GiB install on a quiet machine, 0.2 s on a busy one).
constexpr auto k_readSpin = std::chrono::microseconds(50);

void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The pieces of one input, read one ahead of the caller into two buffers in
// turn: Start hands the read of the next piece to an IO worker, Finish waits
// for it. Without a worker to be had (or asked for) a started read runs on
// the calling thread when Finish asks for it. A read still running when the
// object goes is waited for, so the input is never read after it.
class ReadAhead {
public:
    ReadAhead(Tarvolin::IOUnit* unit, uint8_t* first, uint8_t* second, bool useWorker)
        : m_unit(unit), m_buffers{first, second}
    {
        if (useWorker) {
            m_pool = Tarvolin::IOChecksumUnit::GetWorkerPool();
            if (m_pool->AcquireWorkers(1, &m_worker) != 1)
                m_worker = nullptr;
        }
    }
    ~ReadAhead()
    {
        if (m_posted)
            Tarvolin::IOWorkerPool::Worker::Wait(m_worker);
        if (m_worker != nullptr)
            m_pool->ReleaseWorkers(1, &m_worker);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts the read of [offset, offset + size) into the buffer that the
    // last Finish did not hand out; with onWorker false it is left to
    // Finish on the calling thread (for a read that nothing could overlap).
    // With into set, the read fills that buffer instead.
    void Start(uint64_t offset, uint32_t size, bool onWorker = true, uint8_t* into = nullptr)
    {
        m_done.store(false, std::memory_order_relaxed);
        m_read = PieceRead{m_unit,  into != nullptr ? into : m_buffers[m_next], offset, size, false,
                           Tarvolin::ErrorState::GetCode(), &m_done};
        if (into == nullptr)
            m_next ^= 1;
        m_started = true;
        m_posted = onWorker && m_worker != nullptr &&
                   Tarvolin::IOWorkerPool::Worker::Post(m_worker, &RunPieceRead, &m_read);
    }
    // The bytes of the started read; null when it failed, with the reading
    // thread's error code stored as the calling thread's.
    const uint8_t* Finish()
    {
        if (m_posted) {
            // The clock is read every 32 pauses (a microsecond or two): a
            // read of it costs more than a look at the flag.
            const auto until = std::chrono::steady_clock::now() + k_readSpin;
            for (uint32_t looks = 1; !m_done.load(std::memory_order_acquire); ++looks) {
                if (looks % 32 == 0 && std::chrono::steady_clock::now() >= until)
                    break;
                SpinPause();
            }
            Tarvolin::IOWorkerPool::Worker::Wait(m_worker);
        } else if (m_started) {
            RunPieceRead(&m_read);
        }
        m_posted = false;
        m_started = false;
        if (!m_read.ok) {
            Tarvolin::ErrorState::SetCode(m_read.errorCode);
            return nullptr;
        }
        return m_read.buffer;
    }

private:
    Tarvolin::IOUnit* m_unit;
    uint8_t* m_buffers[2];
    uint32_t m_next = 0;
    Tarvolin::IOWorkerPool* m_pool = nullptr;
    Tarvolin::IOWorkerPool::Worker* m_worker = nullptr;
    PieceRead m_read;
    bool m_started = false;
    bool m_posted = false;
    std::atomic<bool> m_done{false};
};

// Buffers that reads from the page cache fill: one that starts within the
// first bytes of a page makes the kernel's copy into it run at a third of
// its speed on some processors (measured here: 0.7 to 0.9 s per GiB read
// into a buffer 16 bytes into a page, 0.2 to 0.25 s at 64 bytes or more),
// so every piece starts k_pieceSkew bytes into a page, wherever the buffer
// itself lies.
constexpr uint32_t k_pageSize = 4096;
constexpr uint32_t k_pieceSkew = 256;

// `count` pieces of `size` bytes each (size a multiple of the page size
// when count is above 1) in the load buffer; the first one starts
// k_pieceSkew bytes into a page unless the room for that would pass 4 GiB
// (one whole input of nearly that size for a target that writes only once).
uint8_t* PlacePieces(ConverterBuffer& load, uint32_t count, uint32_t size)
{
    const uint64_t bytes = uint64_t(count) * size;
    load.Resize(0);
    if (bytes + k_pageSize > 0xFFFFFFFFull) {
        load.Resize(static_cast<uint32_t>(bytes));
        return load.GetData();
    }
    load.Resize(static_cast<uint32_t>(bytes + k_pageSize));
    const auto at = reinterpret_cast<uintptr_t>(load.GetData());
    return load.GetData() + (k_pieceSkew + k_pageSize - at % k_pageSize) % k_pageSize;
}

} // namespace

uint32_t PassthroughConverter::NextReadPiece(uint32_t piece)
{
    // Never past the last page below 4 GiB.
    const uint64_t grown = (uint64_t(piece) + piece / 2 + k_pageSize - 1) / k_pageSize * k_pageSize;
    return static_cast<uint32_t>(std::min<uint64_t>(grown, 0xFFFFF000ull));
}

namespace {

// Where the bytes of an input lie in a plain file when nothing checks or
// transforms them on the way (a plain member without a CRC-32, a file on
// disk): its descriptor and the offset of the input's first byte.
bool FindUncheckedBytes(Tarvolin::IOUnit* unit, uint64_t size, int* descriptor, uint64_t* offset)
{
    static const uint32_t k_passThrough[] = {Tarvolin::IOUnitCode("kvr ")};
    int64_t start = 0;
    int64_t end = 0;
    if (unit == nullptr || !Tarvolin::IOFileUnit::FindPlainBytes(unit, k_passThrough, 1, descriptor, &start, &end) ||
        end - start < 0 || uint64_t(end - start) < size)
        return false;
    *offset = uint64_t(start);
    return true;
}

} // namespace

ConverterBuffer& ConverterBuffers::Load() { return s_loadBuffer; }
ConverterBuffer& ConverterBuffers::Output() { return s_outputBuffer; }
ConverterBuffer& ConverterBuffers::Spare() { return s_spareBuffer; }

bool PatchNeedsSource(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < CMUpdate::k_patchHeaderSize)
        return true;
    const uint8_t flags = data[3];
    return flags != CMUpdate::k_patchFlagCopy && flags != CMUpdate::k_patchFlagOgg;
}

Result Converter::WriteOutput(RepackTarget* target, const ConverterBuffer& buffer, const std::string& to,
                              const std::string& sourceName, const std::string& options)
{
    Result result = target->Open(to, sourceName, buffer.GetSize(), options);
    if (result.IsFailure())
        return result;
    if (buffer.GetSize() > 0)
        result.Merge(target->Write(buffer.GetData(), buffer.GetSize()));
    if (result.GetSeverity() >= Result::WARNING)
        result.Merge(target->Abort());
    else
        result.Merge(target->Close());
    return result;
}

// --- raw copy ---------------------------------------------------------------------------------------------

namespace {

Result MakeWritersStopped()
{
    return Result(Result::ERROR,
                  "Writing stopped: an earlier output could not be written. (PassthroughConverter::Repack)");
}

// A buffer of the writers' pool while a read fills it; it goes back when
// this goes, unless it was handed over.
struct HeldBuffer {
    explicit HeldBuffer(OutputWriters::Output& to) : output(to) {}
    ~HeldBuffer() { output.Give(buffer); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    OutputWriters::Buffer* Release() { return std::exchange(buffer, nullptr); }
    OutputWriters::Output& output;
    OutputWriters::Buffer* buffer = nullptr;
};

} // namespace

void PassthroughConverter::CopyToWriter(OutputWriters::Output& output, Tarvolin::IOUnit* unit, KVRFile& kvrFile,
                                        InstallerFile& diskFile, uint64_t offset, uint64_t fileSize,
                                        Result* result, Result* failedRead)
{
    auto setProgress = [fileSize](uint64_t at) {
        ::InstallerProgressBar.SetProgress(static_cast<float>(at) / static_cast<float>(fileSize));
    };
    // The same reads as on this thread (CopyPieces), each into a buffer of
    // the pool, handed whole to the output's writer, which writes it in
    // writes of k_piece bytes at most. They are read on this thread: with
    // the writes elsewhere nothing here would overlap a read on a worker,
    // and the hand-over to it and back only adds two wake-ups to every piece
    // (measured here: the executing pass of a 1 GiB product of 2,708 files
    // took 0.41 to 0.52 s so, 0.51 to 0.68 s with the reads on a worker).
    const uint64_t left = fileSize - offset;
    uint32_t readPiece = static_cast<uint32_t>(left);
    if (left > 2 * uint64_t(k_firstReadPiece))
        readPiece = static_cast<uint32_t>(
            std::min<uint64_t>(k_readPiece, (left - k_firstReadPiece + k_pageSize - 1) / k_pageSize * k_pageSize));
    static_assert(k_readPiece <= OutputWriters::k_bufferSize, "a read piece fits a buffer");
    const bool ahead = readPiece < left;
    // Declared before the reads, so it goes after them.
    HeldBuffer reading(output);
    ReadAhead reads(unit, nullptr, nullptr, false);
    uint32_t next = ahead ? k_firstReadPiece : readPiece;
    reading.buffer = output.Take();
    if (reading.buffer == nullptr) {
        result->Merge(MakeWritersStopped());
        return;
    }
    reads.Start(offset, next, false, reading.buffer->data);
    while (offset < fileSize) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(next, fileSize - offset));
        const uint8_t* data = reads.Finish();
        if (data == nullptr) {
            failedRead->Merge(ReportMediaError(kvrFile, &diskFile));
            return;
        }
        OutputWriters::Buffer* filled = reading.Release();
        next = std::min(readPiece, NextReadPiece(next));
        setProgress(offset + n / 2);
        // A failed write of this output ends its handing over (its result
        // says why when it is settled).
        if (::InstallerEngine.IsCanceled() || output.HasFailed()) {
            output.Give(filled);
            if (::InstallerEngine.IsCanceled())
                result->Merge(MakeCancel());
            return;
        }
        output.Hand(filled, n, k_piece);
        offset += n;
        setProgress(offset);
        if (offset < fileSize) {
            reading.buffer = output.Take();
            if (reading.buffer == nullptr) {
                result->Merge(MakeWritersStopped());
                return;
            }
            reads.Start(offset, static_cast<uint32_t>(std::min<uint64_t>(next, fileSize - offset)), false,
                        reading.buffer->data);
        }
    }
}

void PassthroughConverter::CopyPieces(RepackTarget* target, Tarvolin::IOUnit* unit, KVRFile& kvrFile,
                                      InstallerFile& diskFile, uint64_t fileSize, Result* result,
                                      Result* failedRead)
{
    const bool incremental = target->SupportsIncrementalWrite();
    ConverterBuffer& load = ConverterBuffers::Load();
    uint64_t offset = 0;
    auto setProgress = [fileSize](uint64_t at) {
        ::InstallerProgressBar.SetProgress(static_cast<float>(at) / static_cast<float>(fileSize));
    };

    // An input that nothing checks goes by the kernel as far as the target
    // takes it.
    int descriptor = -1;
    uint64_t start = 0;
    if (incremental && FindUncheckedBytes(unit, fileSize, &descriptor, &start)) {
        while (offset < fileSize) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(k_kernelPiece, fileSize - offset));
            setProgress(offset + n / 2);
            if (::InstallerEngine.IsCanceled()) {
                result->Merge(MakeCancel());
                return;
            }
            const uint32_t copied = target->CopyFromFile(descriptor, start + offset, n);
            offset += copied;
            setProgress(offset);
            if (copied < n)
                break;
        }
    }
    if (offset >= fileSize)
        return;

    // Into a target that hands its outputs to the writers, the rest is
    // written there while this thread goes on to the next output.
    if (incremental) {
        if (std::shared_ptr<OutputWriters::Output> output = target->DeferOutput(!::InstallerState.IsNonfatal())) {
            CopyToWriter(*output, unit, kvrFile, diskFile, offset, fileSize, result, failedRead);
            return;
        }
    }

    // The rest in pieces, each read (and checked) while the one before it
    // is written. The first piece is read while nothing else goes on, so it
    // is small, and on this thread (a hand-over to the worker and back would
    // only add two wake-ups to every input); each next one is half as large
    // again as the one before (rounded up to a page), up to k_readPiece: a
    // read and check takes about half to two thirds of the time the write of
    // as many bytes takes, so a read of twice the bytes of the write beside
    // it (what doubling pieces asked) ended after it more often than not,
    // and the install thread waited. An input of up to twice the first piece
    // is read in one.
    const uint64_t left = fileSize - offset;
    uint32_t readPiece = static_cast<uint32_t>(left);
    if (incremental && left > 2 * uint64_t(k_firstReadPiece))
        readPiece = static_cast<uint32_t>(
            std::min<uint64_t>(k_readPiece, (left - k_firstReadPiece + k_pageSize - 1) / k_pageSize * k_pageSize));
    const bool ahead = readPiece < left;
    uint8_t* const buffer = PlacePieces(load, ahead ? 2 : 1, readPiece);
    ReadAhead reads(unit, buffer, buffer + (ahead ? readPiece : 0), ahead);
    uint32_t next = ahead ? k_firstReadPiece : readPiece;
    reads.Start(offset, next, false);
    while (offset < fileSize) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(next, fileSize - offset));
        const uint8_t* data = reads.Finish();
        if (data == nullptr) {
            failedRead->Merge(ReportMediaError(kvrFile, &diskFile));
            return;
        }
        next = std::min(readPiece, NextReadPiece(next));
        if (offset + n < fileSize)
            reads.Start(offset + n, static_cast<uint32_t>(std::min<uint64_t>(next, fileSize - offset - n)));
        // The piece goes out in writes of k_piece bytes at most (one write
        // of the whole piece for a target that cannot write incrementally).
        const uint32_t write = incremental ? k_piece : n;
        for (uint32_t done = 0; done < n;) {
            const uint32_t count = std::min(write, n - done);
            setProgress(offset + count / 2);
            if (::InstallerEngine.IsCanceled()) {
                result->Merge(MakeCancel());
                return;
            }
            result->Merge(target->Write(data + done, count));
            if (result->IsFailure())
                return;
            done += count;
            offset += count;
            setProgress(offset);
        }
    }
}

Result PassthroughConverter::Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                                    const RepackDigests& md5, const std::string& to, const std::string& options,
                                    uint32_t size, bool estimate)
{
    static constexpr const char* k_method = "PassthroughConverter::Repack";
    KVRFile kvrFile;
    InstallerFile diskFile;
    Tarvolin::IOUnit* unit = nullptr;
    std::string resolved;
    Result result = OpenInput(path[0], md5[0], ListOf(channel[0]), kvrFile, &diskFile, &unit, &resolved, nullptr);
    if (result.IsFailure())
        return result;
    uint64_t fileSize = 0;
    const Result measured = MeasureInput(unit, resolved, k_method, &fileSize);
    if (measured.IsFailure())
        return measured;

    Result failedRead;
    MediaErrorRetry retry;
    bool reopenRequested = false;
    while (MediaErrorRetry::Next(retry, failedRead, true, reopenRequested)) {
        failedRead = Result();
        if (retry.attempt > 1) {
            if (reopenRequested) {
                reopenRequested = false;
                ReopenChannelArchives(ListOf(channel[0]));
            }
            // A retry reads through the archives as they are now, never
            // through the chain of the failed attempt.
            unit = nullptr;
            kvrFile.Close();
            diskFile.Close();
            const Result reopened =
                OpenInput(path[0], md5[0], ListOf(channel[0]), kvrFile, &diskFile, &unit, &resolved, nullptr);
            if (reopened.IsFailure()) {
                failedRead = reopened;
                continue;
            }
            uint64_t newSize = 0;
            const Result remeasured = MeasureInput(unit, resolved, k_method, &newSize);
            if (remeasured.IsFailure()) {
                failedRead = remeasured;
                continue;
            }
            fileSize = newSize;
        }

        result.Merge(target->Open(to, path[0], static_cast<uint32_t>(fileSize), options));
        if (result.IsFailure()) {
            FinishRetry(retry);
            return result;
        }
        CopyPieces(target, unit, kvrFile, diskFile, fileSize, &result, &failedRead);
        if (failedRead.GetSeverity() >= Result::ERROR) {
            failedRead.Merge(target->Abort());
            continue;
        }
        // Also after a failed write or a cancel: the result says so, and
        // the output is not kept.
        result.Merge(target->Close());
        break;
    }
    result.Merge(failedRead);

    if (result.GetSeverity() <= Result::MESSAGE && !estimate &&
        (size == k_unknownRepackSize || static_cast<uint32_t>(fileSize) != size)) {
        result.Merge(Result(Result::WARNING,
                            FormatText("File size of \"%s\" (%u bytes) doesn't match installer file list size "
                                       "(%u bytes). (PassthroughConverter::Repack)",
                                       BackslashesToSlashes(path[0]).c_str(), static_cast<uint32_t>(fileSize),
                                       size)));
    }
    FinishRetry(retry);
    return result;
}

// --- empty file, archive copy, deletion marker ---------------------------------------------------------------

Result EmptyFileConverter::Repack(RepackTarget* target, const RepackPaths& /*path*/,
                                  const RepackChannels& /*channel*/, const RepackDigests& /*md5*/,
                                  const std::string& to, const std::string& options, uint32_t /*size*/,
                                  bool /*estimate*/)
{
    ConverterBuffer& load = ConverterBuffers::Load();
    load.Resize(0);
    return WriteOutput(target, load, to, std::string(), options);
}

Result KivraCopyConverter::Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                                  const RepackDigests& md5, const std::string& to, const std::string& /*options*/,
                                  uint32_t /*size*/, bool /*estimate*/)
{
    KVRFile kvrFile;
    std::string resolved;
    Result result = OpenInput(path[0], md5[0], ListOf(channel[0]), kvrFile, nullptr, nullptr, &resolved, nullptr);
    if (result.IsOK())
        result.Merge(target->DoKVRCopy(kvrFile, to));
    return result;
}

Result DeleteMarkerConverter::Repack(RepackTarget* target, const RepackPaths& /*path*/,
                                     const RepackChannels& /*channel*/, const RepackDigests& /*md5*/,
                                     const std::string& to, const std::string& /*options*/, uint32_t /*size*/,
                                     bool /*estimate*/)
{
    ArchiveHandle archive = 0;
    Result result = target->GetKVRArchive(&archive);
    if (result.IsFailure())
        return result;
    if (!KFileCreateDeleteMarker(archive, to.c_str())) {
        result.Merge(Result(Result::ERROR,
                            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                                            BackslashesToSlashes(GetArchiveDisplayName(archive)).c_str())));
    }
    return result;
}

// --- converters that load their inputs --------------------------------------------------------------------------

namespace {

// The measured image of the stream in the load buffer, decoded again and
// written in pieces through the output buffer: Open with the image's size,
// the pieces, then Close, or Abort once the result reached WARNING.
Result WriteOggInPieces(RepackTarget* target, const ConverterBuffer& load, const OggImage& image,
                        const std::string& to, const std::string& sourceName, const std::string& options)
{
    Result result = target->Open(to, sourceName, image.pcmSize + 44, options);
    if (result.IsFailure())
        return result;
    ConverterBuffer& staging = ConverterBuffers::Output();
    staging.Resize(0);
    staging.Resize(PassthroughConverter::k_piece);
    uint32_t held = 0;
    Result writes;
    const auto flush = [&]() {
        const Result written = held > 0 ? target->Write(staging.GetData(), held) : Result();
        held = 0;
        writes.Merge(written);
        return written;
    };
    result.Merge(InstallerDecodeOggInPieces(load.GetData(), load.GetSize(), image,
                                            [&](const uint8_t* bytes, uint32_t size) {
                                                while (size > 0) {
                                                    const uint32_t n = std::min(size, staging.GetSize() - held);
                                                    std::memcpy(staging.GetData() + held, bytes, n);
                                                    held += n;
                                                    bytes += n;
                                                    size -= n;
                                                    if (held == staging.GetSize() && flush().IsFailure())
                                                        return writes;
                                                }
                                                return Result();
                                            }));
    if (!result.IsFailure() && !writes.IsFailure())
        flush();
    result.Merge(writes);
    if (result.GetSeverity() >= Result::WARNING)
        result.Merge(target->Abort());
    else
        result.Merge(target->Close());
    return result;
}

} // namespace

Result OggConverter::Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                            const RepackDigests& md5, const std::string& to, const std::string& options,
                            uint32_t /*size*/, bool /*estimate*/)
{
    ConverterBuffer& load = ConverterBuffers::Load();
    ConverterBuffer& output = ConverterBuffers::Output();
    const bool inPieces = target->SupportsIncrementalWrite();
    bool large = false;
    OggImage image;
    MediaErrorRetry retry;
    Result result = RunAttempts(channel[0], true, retry, [&]() {
        large = false;
        Result attempt = Load(path[0], md5[0], ListOf(channel[0]), &load, nullptr);
        if (attempt.IsFailure())
            return attempt;
        const uint64_t held =
            inPieces ? uint64_t(load.GetSize()) * k_heldPCMPerStreamByte : uint64_t(k_oggLargestPCMSize);
        bool over = false;
        Result decoded = InstallerDecompressOggLimited(load.GetData(), load.GetSize(), &output,
                                                       uint32_t(std::min<uint64_t>(held, k_oggLargestPCMSize)),
                                                       &over);
        if (over && held < k_oggLargestPCMSize) {
            large = true;
            output.Resize(0);
            decoded = InstallerMeasureOgg(load.GetData(), load.GetSize(), &image);
        }
        attempt.Merge(decoded);
        return attempt;
    });
    if (result.IsOK())
        result.Merge(large ? WriteOggInPieces(target, load, image, to, path[0], options)
                           : WriteOutput(target, output, to, path[0], options));
    FinishRetry(retry);
    return result;
}

Result PatchConverter::Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                              const RepackDigests& md5, const std::string& to, const std::string& options,
                              uint32_t /*size*/, bool /*estimate*/)
{
    Result result;
    ConverterBuffer& patch = ConverterBuffers::Output();
    ConverterBuffer* out = &ConverterBuffers::Load();
    ConverterBuffer* src = &ConverterBuffers::Spare();
    out->Resize(0);
    src->Resize(0);
    bool first = true;
    for (uint32_t i = 1; i < k_repackInputCount; ++i) {
        if (path[i].empty())
            continue;
        MediaErrorRetry retry;
        result = RunAttempts(channel[i], true, retry, [&]() {
            Result attempt = Load(path[i], md5[i], ListOf(channel[i]), &patch, nullptr);
            if (attempt.IsFailure())
                return attempt;
            uint32_t storedCRC = 0;
            if (first && PatchNeedsSource(patch.GetData(), patch.GetSize())) {
                attempt.Merge(Load(path[0], md5[0], ListOf(channel[0]), src, &storedCRC));
                if (attempt.IsFailure())
                    return attempt;
            }
            attempt.Merge(CMUpdate::PTCApply(path[i].c_str(), patch.GetData(), patch.GetSize(), out, src->GetData(),
                                             src->GetSize(), storedCRC));
            return attempt;
        });
        FinishRetry(retry);
        if (result.IsFailure())
            return result;
        first = false;
        std::swap(out, src);
    }
    result.Merge(WriteOutput(target, *src, to, path[0], options));
    return result;
}

Result CopyPatchConverter::Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                                  const RepackDigests& md5, const std::string& to, const std::string& options,
                                  uint32_t /*size*/, bool /*estimate*/)
{
    ConverterBuffer& patch = ConverterBuffers::Load();
    ConverterBuffer& output = ConverterBuffers::Output();
    MediaErrorRetry retry;
    bool missingSource = false;
    Result result = RunAttempts(channel[0], false, retry, [&]() {
        Result attempt = Load(path[0], md5[0], ListOf(channel[0]), &patch, nullptr);
        if (attempt.IsFailure())
            return attempt;
        if (PatchNeedsSource(patch.GetData(), patch.GetSize())) {
            missingSource = true;
            return attempt;
        }
        attempt.Merge(CMUpdate::PTCApply(path[0].c_str(), patch.GetData(), patch.GetSize(), &output, nullptr, 0, 0));
        return attempt;
    });
    if (missingSource) {
        FinishRetry(retry);
        return Result(Result::ERROR,
                      FormatText("The source data for a patch file could not be located. (Patch: \"%s\". Output: "
                                 "\"%s\".) (CopyPatchConverter::Repack)",
                                 BackslashesToSlashes(path[0]).c_str(), BackslashesToSlashes(to).c_str()));
    }
    if (result.IsOK())
        result.Merge(WriteOutput(target, output, to, path[0], options));
    FinishRetry(retry);
    return result;
}
