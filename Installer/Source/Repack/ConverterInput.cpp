/*
 * Finds a converter's input in a list of archives or on disk, loads it into memory and supports
 * further attempts after a read error. Converter::OpenInput searches the archives first and turns
 * to the disk when none delivers and the caller gave a disk file; Load reads what it opened, while
 * Preload only asks the streaming layer for the data ahead of time. MediaErrorRetry::Next decides
 * on each further attempt, by way of the installer disc or by reopening the archives uncached. A
 * reopened archive has to pass RecheckReopenedArchive before it replaces the old handle. The hooks
 * and the remembered checks are process-wide and have a mutex each, while the archive entries are
 * changed in place without a lock here.
 */
#include "Installer/Source/Repack/ConverterInput.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "System/File/PosixLayer.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Streaming.h"
#include "System/Thread.h"
#include "System/Time.h"

namespace {

// The largest size that fits the 32-bit length passed to the read, one byte short of 4 GiB.
constexpr uint64_t k_largestInput = 0xFFFFFFFFull;
constexpr uint32_t k_nameSize = 1024;

// Align unit of an uncached reopen: 128 KiB blocks, one slot, whole runs,
// exact size, 64 KiB buffer alignment.
constexpr uint32_t k_uncachedBlockSize = 0x20000;
constexpr uint32_t k_uncachedSlots = 1;
constexpr uint32_t k_uncachedAlignment = 0x10000;

// Guards both hook tables below, which the two setters may replace while another thread takes a
// copy.
std::mutex s_hooksMutex;
ConverterClock s_clock = {&Tarvolin::Time::GetSeconds, &Tarvolin::Time::GetMilliseconds, &Tarvolin::Thread::Sleep};
ConverterStreaming s_streaming = {&IsStreamedFile, &IsStreamedFileHandle, &StreamingDownloadWholeFile,
                                  &QueueStreamingPrefetch, &GetStreamingFileState};

// Returns a copy, so the mutex is not held while a hook runs, which may be a sleep. A caller goes
// on with the functions it got even when the table is replaced meanwhile.
ConverterClock Clock()
{
    std::lock_guard<std::mutex> lock(s_hooksMutex);
    return s_clock;
}

ConverterStreaming Streaming()
{
    std::lock_guard<std::mutex> lock(s_hooksMutex);
    return s_streaming;
}

bool IsCanceled() { return ::InstallerEngine.IsCanceled(); }

// CANCEL of a wait: "{InstallationHalted}" while streaming runs, else
// "{InstallCanceled}" (always the latter when byStreamingState is false).
Result MakeCancel(bool byStreamingState)
{
    if (byStreamingState && IsStreamingInitialized())
        return Result(Result::CANCEL, FormatLocalized("{InstallationHalted}"));
    return Result(Result::CANCEL, FormatLocalized("{InstallCanceled}"));
}

// A poll loop's end: a cancel, or the limit of an unattended run.
class Wait {
public:
    // Time counts from construction, so each wait needs its own object. The limit applies to
    // unattended runs only; with a user present, a wait lasts until its condition is met or the
    // install is canceled.
    Wait() : m_clock(Clock()), m_limited(IsUnattendedRun()), m_start(m_clock.milliseconds()) {}

    // Whether the wait must end now.
    bool MustEnd() const
    {
        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x00000010 it gives 0x20, that is 32 ms.
        return IsCanceled() ||
               (m_limited && static_cast<uint32_t>(m_clock.milliseconds() - m_start) >= k_unattendedWaitLimit);
    }
    void Pause() const { m_clock.sleep(k_streamingPollPause); }

private:
    // Has to stay the first member: members are initialized in the order of their declaration, and
    // m_start already calls this clock.
    ConverterClock m_clock;
    bool m_limited;
    uint32_t m_start;
};

// The archive search of one input: the list from its end; reused archives
// only with a digest; entries without an archive skipped. result takes each
// open's answer; *tried tells whether any archive was asked.
Result SearchArchives(const std::string& name, const MD5Digest& md5, const ArchiveList& list, KVRFile& file,
                      bool* tried)
{
    // Stays a success when no archive is asked, so callers look at file.IsOpen() and not at the
    // result alone.
    Result result;
    const bool digest = !IsEmptyDigest(md5);
    // The test compares before it decrements, so the body sees size - 1 down to 0 and an empty
    // list is left at once, without the unsigned index wrapping.
    for (size_t i = list.size(); i-- > 0;) {
        const ArchiveEntry* entry = list[i];
        if (entry == nullptr || entry->archive == 0 || (entry->priority == -1 && !digest))
            continue;
        *tried = true;
        result = file.OpenFromArchive(name.c_str(), md5, entry->archive);
        // A warning counts as opened and ends the search. After anything worse the next archive is
        // asked, and if none opens, the caller gets the answer of the last one.
        if (result.GetSeverity() <= Result::WARNING)
            break;
    }
    return result;
}

// The disk path of an input: the working path of source + base + path.
std::string DiskPathOf(const std::string& path)
{
    const std::string full = ::InstallerState.GetString(InstallerState::k_sourcePath) +
                             ::InstallerState.GetString(InstallerState::k_basePath) + path;
    std::string working;
    ::ConflictManager.GetWorkingPath(working, ::InstallerState.m_passIndex, full);
    return working;
}

// The file handle of the archive that holds an opened member; null when it
// reads through none.
Tarvolin::File::FileHandle GetArchiveFileHandle(KVRFile& file)
{
    // Each step may come back null. Callers take a null handle to mean that there is nothing to
    // wait for.
    Tarvolin::IOKivraUnit* member = Tarvolin::AsKivraUnit(file.GetIOUnit());
    Tarvolin::IOUnit* own = member != nullptr ? member->GetOwnerIOUnit() : nullptr;
    return own != nullptr ? own->GetFileHandle() : nullptr;
}

// Waits until the streaming layer names the handle's file; its path, or
// the CANCEL that ended the wait.
Result WaitForFilePath(Tarvolin::File::FileHandle handle, bool byStreamingState, std::string* path)
{
    const Wait wait;
    for (;;) {
        // Looked up again in each round, since the name may appear later. The look comes before
        // the check for an end, so a file that already has its name succeeds even in a canceled
        // run.
        const Tarvolin::File::FileInfo* info = Tarvolin::File::PeekFileInfo(handle);
        if (info->name != nullptr) {
            *path = info->name;
            return Result();
        }
        if (wait.MustEnd())
            return MakeCancel(byStreamingState);
        wait.Pause();
    }
}

// Position and stored size of an opened member, merged into result.
void GetStoredRange(KVRFile& file, Result* result, uint64_t* position, uint32_t* stored)
{
    *position = 0;
    *stored = 0;
    // Both answers are merged, so a failure of either call shows in result, together with any
    // warning the open left there.
    result->Merge(file.GetArchiveOffset(position));
    result->Merge(file.GetCompressedFileSize(stored));
}

// --- reopening -----------------------------------------------------------------------------------------

// The folder of a view (false for an archive that is not one).
bool GetViewFolder(ArchiveHandle archive, std::string* folder)
{
    // A record obtained here must be given back with ReleaseArchiveUse. The folder is copied
    // before that, because the record is not to be touched afterwards.
    Tarvolin::Kivra::KArchive* record = Tarvolin::Kivra::GetArchivePtr(archive, true);
    if (record == nullptr)
        return false;
    const bool view = record->IsView();
    if (view)
        folder->assign(record->folder.c_str());
    Tarvolin::Kivra::ReleaseArchiveUse(record);
    return view;
}

// Opens the entry's archive again by its name and priority and puts the
// new handle in its place; false when it could not (the entry keeps its
// archive then).
bool ReopenEntry(ArchiveEntry* entry, uint32_t flags)
{
    int32_t priority = 0;
    char name[k_nameSize];
    if (!KFileGetArchivePriority(entry->archive, &priority) || !KFileGetArchiveName(entry->archive, name, sizeof name))
        return true;
    std::string viewFolder;
    // Asked while the old archive is still open, because the replacement has to be narrowed to the
    // same folder.
    const bool view = GetViewFolder(entry->archive, &viewFolder);

    const bool uncached = (flags & k_reopenUncached) != 0;
    Tarvolin::IOUnit* unit =
        Tarvolin::IOFileUnit::CreateStandalone(name, uncached ? k_reopenUncachedMode : k_reopenMode);
    // From here on, unit is the outermost layer: the align unit around the file unit when
    // uncached, else the file unit alone. That layer is the one opened as an archive and released
    // below.
    if (unit != nullptr && uncached)
        unit = Tarvolin::IOAlignUnit::CreateStandalone(0, k_uncachedBlockSize, k_uncachedSlots, 1, 1,
                                                       k_uncachedAlignment, unit);
    if (unit == nullptr)
        return false;
    ArchiveHandle fresh = 0;
    const bool opened = KFileOpenArchiveFromIOUnit(unit, name, priority, 0, &fresh);
    // Gives up the reference held here whether the open worked or not; the new archive is still
    // used after this point.
    Tarvolin::IOUnit::Release(unit);
    if (!opened)
        return false;
    // The signature rule of the archive's first open.
    if (RecheckReopenedArchive(fresh, name).IsFailure()) {
        // The entry has not been changed yet, so closing the new archive is all the cleaning up
        // there is.
        KFileCloseArchive(fresh);
        return false;
    }
    if (view) {
        ArchiveHandle narrowed = 0;
        const bool made = KFileOpenArchiveView(fresh, viewFolder.c_str(), priority, &narrowed);
        // Closed whether or not the view was made: on success the view takes its place, on failure
        // nothing of the new archive is kept.
        KFileCloseArchive(fresh);
        if (!made)
            return false;
        fresh = narrowed;
    }
    // The old archive goes last, once its replacement is complete. All the failing returns above
    // therefore leave the entry with an archive it can still use.
    KFileCloseArchive(entry->archive);
    entry->archive = fresh;
    return true;
}

bool ReopenList(const ArchiveList& list, uint32_t flags)
{
    // A copy: reopening changes entries in place, never the list.
    const std::vector<ArchiveEntry*> entries(list.begin(), list.end());
    bool all = true;
    for (ArchiveEntry* entry : entries) {
        if (entry == nullptr || entry->priority == -1 || entry->archive == 0)
            continue;
        // A failure does not stop the loop, so the remaining entries still get their new handles;
        // only the final answer turns false.
        if (!ReopenEntry(entry, flags))
            all = false;
    }
    return all;
}

} // namespace

bool IsEmptyDigest(const MD5Digest& md5)
{
    for (uint8_t byte : md5)
        if (byte != 0)
            return false;
    return true;
}

// Nobody is expected to answer a dialog in such a run, so polling waits get a time limit and the
// installer disc is not asked for.
bool IsUnattendedRun()
{
    return ::InstallerEngine.IsCommConnected() || InstallerHasOption(k_optionErrors);
}

// A null member selects the built-in function, so a table of nulls restores the defaults. The
// previous table is returned so that a caller can put it back. Waits already running keep the copy
// they took.
ConverterClock SetConverterClock(const ConverterClock& clock)
{
    std::lock_guard<std::mutex> lock(s_hooksMutex);
    const ConverterClock previous = s_clock;
    s_clock.seconds = clock.seconds != nullptr ? clock.seconds : &Tarvolin::Time::GetSeconds;
    s_clock.milliseconds = clock.milliseconds != nullptr ? clock.milliseconds : &Tarvolin::Time::GetMilliseconds;
    s_clock.sleep = clock.sleep != nullptr ? clock.sleep : &Tarvolin::Thread::Sleep;
    return previous;
}

// Follows the rules of SetConverterClock: null members mean the defaults, and the return value is
// what was set before.
ConverterStreaming SetConverterStreaming(const ConverterStreaming& streaming)
{
    std::lock_guard<std::mutex> lock(s_hooksMutex);
    const ConverterStreaming previous = s_streaming;
    s_streaming.isStreamedFile = streaming.isStreamedFile != nullptr ? streaming.isStreamedFile : &IsStreamedFile;
    s_streaming.isStreamedFileHandle =
        streaming.isStreamedFileHandle != nullptr ? streaming.isStreamedFileHandle : &IsStreamedFileHandle;
    s_streaming.downloadWholeFile =
        streaming.downloadWholeFile != nullptr ? streaming.downloadWholeFile : &StreamingDownloadWholeFile;
    s_streaming.queuePrefetch = streaming.queuePrefetch != nullptr ? streaming.queuePrefetch : &QueueStreamingPrefetch;
    s_streaming.getFileState = streaming.getFileState != nullptr ? streaming.getFileState : &GetStreamingFileState;
    return previous;
}

// --- opening and loading ----------------------------------------------------------------------------------

Result Converter::OpenInput(const std::string& path, const MD5Digest& md5, const ArchiveList& list, KVRFile& kvrFile,
                            InstallerFile* diskFile, Tarvolin::IOUnit** unit, std::string* resolvedPath,
                            uint32_t* storedCRC)
{
    // The outputs are cleared before anything can fail, so a caller never sees values from an
    // earlier input.
    if (unit != nullptr)
        *unit = nullptr;
    if (storedCRC != nullptr)
        *storedCRC = 0;
    Result result;
    std::string resolved;
    bool tried = false;
    if (!list.empty()) {
        // Archive members are named by base path and path alone. The disk step builds its own
        // name, which also has the source path in front and goes through the conflict manager.
        resolved = ::InstallerState.GetString(InstallerState::k_basePath) + path;
        result = SearchArchives(resolved, md5, list, kvrFile, &tried);
        if (kvrFile.IsOpen()) {
            if (unit != nullptr)
                *unit = kvrFile.GetIOUnit();
            if (storedCRC != nullptr)
                *storedCRC = kvrFile.GetCRC32();
        }
    }

    if (!kvrFile.IsOpen()) {
        // A caller without a disk file gets the last archive's answer if an archive was asked, and
        // a "not found" error if there was none to ask.
        if (diskFile == nullptr) {
            if (resolvedPath != nullptr)
                *resolvedPath = resolved.empty() ? ::InstallerState.GetString(InstallerState::k_basePath) + path
                                                 : resolved;
            if (tried)
                return result;
            // No archive to ask, and no disk step for this caller.
            return Result(Result::ERROR,
                          FormatLocalized("{File%sNotFound} {ContactTechSupport} (Converter::OpenInput)",
                                          BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_basePath) +
                                                               path)
                                              .c_str()));
        }
        resolved = DiskPathOf(path);
        if (resolvedPath != nullptr)
            *resolvedPath = resolved;
        // A file from disk brings no stored checksum, so storedCRC keeps its 0.
        result = diskFile->Open(resolved.c_str());
        if (result.GetSeverity() <= Result::WARNING && unit != nullptr)
            *unit = diskFile->GetIOUnit();
        return result;
    }
    if (resolvedPath != nullptr)
        *resolvedPath = resolved;

    // A streamed archive: wait until the member's stored bytes are there.
    const ConverterStreaming streaming = Streaming();
    if (!streaming.isStreamedFile(kvrFile.GetArchiveName().c_str()))
        return result;
    // The range is the one inside the archive file, with the compressed size, because that is what
    // has to arrive before the member can be unpacked.
    uint64_t position = 0;
    uint32_t stored = 0;
    GetStoredRange(kvrFile, &result, &position, &stored);
    if (result.IsFailure())
        return result;
    const Tarvolin::File::FileHandle handle = GetArchiveFileHandle(kvrFile);
    if (handle == nullptr)
        return result;
    std::string filePath;
    const Result named = WaitForFilePath(handle, true, &filePath);
    if (named.IsFailure())
        return named;
    // A new object, so the time limit starts again: an unattended run may spend it once on the
    // name and once more on the data.
    const Wait wait;
    // Only the answer 2 keeps the loop going; any other state ends the wait and returns the member
    // as opened.
    while (streaming.getFileState(filePath.c_str(), position, stored, resolved.c_str()) == 2) {
        if (wait.MustEnd())
            return MakeCancel(true);
        wait.Pause();
    }
    return result;
}

Result Converter::Load(const std::string& path, const MD5Digest& md5, const ArchiveList& list, ConverterBuffer* buffer,
                       uint32_t* storedCRC)
{
    KVRFile kvrFile;
    InstallerFile diskFile;
    Tarvolin::IOUnit* unit = nullptr;
    std::string resolved;
    const Result opened = OpenInput(path, md5, list, kvrFile, &diskFile, &unit, &resolved, storedCRC);
    if (opened.IsFailure())
        return opened;
    uint64_t size = 0;
    if (unit == nullptr || !unit->GetSize(&size)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (Converter::Load)",
                                      static_cast<int>(Tarvolin::ErrorState::GetCode()),
                                      BackslashesToSlashes(resolved).c_str()));
    }
    // Never read as its low 32 bits.
    if (size > k_largestInput) {
        return Result(Result::ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (Converter::Load)",
                                                     BackslashesToSlashes(resolved).c_str()));
    }
    const uint32_t length = static_cast<uint32_t>(size);
    // The buffer is touched only after the size checks, so the earlier errors leave the caller's
    // content as it was.
    buffer->Resize(0);
    buffer->Resize(length);
    // An empty input needs no read and succeeds with an empty buffer. The result of the open is
    // what goes back, so a warning from it is not lost.
    if (length > 0 && !unit->Read(buffer->GetData(), 0, length, nullptr))
        return ReportMediaError(kvrFile, &diskFile);
    return opened;
}

Result Converter::ReportMediaError(KVRFile& kvrFile, const InstallerFile* diskFile)
{
    // Fetched first, because the calls that build the message could replace the current error
    // code.
    const int code = static_cast<int>(Tarvolin::ErrorState::GetCode());
    // OpenInput opens the disk file only when no archive delivered the input, so an open disk file
    // is the one that was being read.
    if (diskFile != nullptr && diskFile->IsOpen()) {
        const std::string name = diskFile->GetName();
        return Result(Result::ERROR,
                      FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)", code,
                                      BackslashesToSlashes(name).c_str(), GetVolumeOfPath(name).c_str()));
    }
    if (!kvrFile.IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)", code,
                                      "<unknown>", "<unknown>"));
    }
    const std::string archive = kvrFile.GetArchiveName();
    return Result(Result::ERROR,
                  FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (Converter::Load)", code,
                                  BackslashesToSlashes(kvrFile.GetFileName()).c_str(),
                                  BackslashesToSlashes(archive).c_str(), GetVolumeOfPath(archive).c_str()));
}

Result Converter::Preload(const std::string& path, const MD5Digest& md5, const ArchiveList& list)
{
    Result result;
    if (path.empty())
        return result;
    const ConverterStreaming streaming = Streaming();
    // Without archives the input is a plain file, which is requested as a whole. A refused request
    // is merged as a MESSAGE, since the later load reads the file itself.
    if (list.empty()) {
        const std::string name = BackslashesToSlashes(DiskPathOf(path));
        if (streaming.isStreamedFile(name.c_str()) && !streaming.downloadWholeFile(name.c_str()))
            result.Merge(Result(Result::MESSAGE, FormatLocalized("{ErrorReading%s} (Converter::Preload)", name.c_str())));
        return result;
    }

    const std::string name = ::InstallerState.GetString(InstallerState::k_basePath) + path;
    KVRFile file;
    bool tried = false;
    result = SearchArchives(name, md5, list, file, &tried);
    if (!file.IsOpen())
        return result;
    uint64_t position = 0;
    uint32_t stored = 0;
    GetStoredRange(file, &result, &position, &stored);
    if (result.IsFailure())
        return result;
    const Tarvolin::File::FileHandle handle = GetArchiveFileHandle(file);
    if (handle == nullptr)
        return result;
    std::string filePath;
    // With false, a canceled wait reports "{InstallCanceled}" even while streaming runs, unlike
    // the waits of OpenInput.
    const Result named = WaitForFilePath(handle, false, &filePath);
    if (named.IsFailure())
        return named;
    if (!streaming.isStreamedFileHandle(handle))
        return result;
    // Only the member's stored range is queued and nothing waits for it here. A refusal becomes a
    // MESSAGE and not an error.
    if (!streaming.queuePrefetch(handle, position, stored, k_prefetchPriority, name.c_str())) {
        result.Merge(Result(Result::MESSAGE,
                            FormatLocalized("{ErrorReading%s} (Converter::Preload)",
                                            FormatText("%s : %s", filePath.c_str(), name.c_str()).c_str())));
    }
    return result;
}

// --- the retry ------------------------------------------------------------------------------------------------

bool MediaErrorRetry::RequestInstallerDisc(bool allowDisc, bool& reopenRequested)
{
    if (!allowDisc || !::InstallerProductData.Contains("MacOS_InstallerData") || IsCanceled())
        return false;
    const std::string disc = ::InstallerProductData.Substitute("{MacOS_InstallerData}");
    // The product data holds three fields with colons between them: for "A:B:C" the dialog shows
    // A, the volume title is B, and C is the file that identifies the disc.
    const std::string shownName = GetField(disc.c_str(), ':', 0);
    const std::string title = GetField(disc.c_str(), ':', 1);
    const std::string checkFile = GetField(disc.c_str(), ':', 2);
    // The installer's data is not on a disc (it lies in the tomes folder):
    // no disc to put in, a media error stands as it is. The disc is in: no
    // retry through it either.
    if (!IsTakenFromDisc(checkFile) || !InstallerFindCDVolume(title, checkFile).empty())
        return false;
    // Nobody to put the disc in: counted as refused.
    if (IsUnattendedRun())
        return false;
    const std::string supplied = RequestCDDialog(title, checkFile, shownName);
    // Cancel is asked again because the install may have been canceled while the dialog was up.
    if (supplied.empty() || IsCanceled())
        return false;
    // Set only when a disc was supplied and never cleared here, so resetting it is up to the
    // caller.
    reopenRequested = true;
    return true;
}

bool MediaErrorRetry::Next(MediaErrorRetry& retry, const Result& lastResult, bool allowDisc, bool& reopenRequested)
{
    // Counted before the decision, so with a counter starting at 0 the first call lets the first
    // attempt through without any check. The second attempt may reopen uncached if no disc comes;
    // each later one goes ahead only when a disc was supplied.
    ++retry.attempt;
    if (retry.attempt == 1)
        return true;
    const ConverterClock clock = Clock();
    bool again = false;
    if (retry.attempt == 2) {
        if (IsCanceled() || InstallerIsStreaming())
            return false;
        if (!RequestInstallerDisc(allowDisc, reopenRequested)) {
            // Also after a partial failure, so that what was reopened
            // uncached is reopened normally when the input is done.
            retry.reopenedUncached = true;
            if (!ReopenAllArchives(k_reopenUncached))
                return false;
        }
        // Taken after the dialog or the reopening, so the time these took does not use up the
        // window for later attempts.
        retry.startSeconds = clock.seconds();
        again = true;
    } else if (retry.attempt == k_discOnlyAttempt) {
        again = RequestInstallerDisc(allowDisc, reopenRequested);
    } else {
        // A difference equal to the window still allows an attempt. The attempt handled above
        // skips this time check, but RequestInstallerDisc still refuses it after a cancel.
        if (IsCanceled() || static_cast<uint32_t>(clock.seconds() - retry.startSeconds) > k_retryWindowSeconds)
            return false;
        again = RequestInstallerDisc(allowDisc, reopenRequested);
    }
    if (again)
        ::InstallLog.AddLine(FormatText("Error encountered. Retrying: %s", lastResult.GetText()));
    return again;
}

// Flags of 0 open the archives in the normal mode again, which also undoes an uncached reopening
// for this list.
bool ReopenChannelArchives(const ArchiveList& list) { return ReopenList(list, 0); }

bool ReopenAllArchives(uint32_t flags)
{
    bool all = true;
    for (uint32_t channel = 0; channel < InstallerState::k_channelCount; ++channel) {
        // A list that failed does not keep the other channels from being reopened.
        if (!ReopenList(::InstallerState.GetArchiveList(channel), flags))
            all = false;
    }
    return all;
}

// --- checked archives: file identity --------------------------------------------------------------------

std::optional<ArchiveFileIdentity> GetUnitFileIdentity(Tarvolin::IOUnit* unit)
{
    if (unit == nullptr)
        return std::nullopt;
    Tarvolin::File::FileHandle handle = unit->GetFileHandle();
    if (handle == nullptr)
        return std::nullopt;
    // Every layer's handle record begins with the POSIX layer's fields, the
    // descriptor first (PosixLayer.h).
    const int fd = reinterpret_cast<const Tarvolin::File::PosixFileRecord*>(handle)->fd;
    struct stat st;
    // Asks the open descriptor and not the path, so the identity is that of the file actually
    // being read, even if another file has taken its name since. Anything but a regular file has
    // no identity.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    ArchiveFileIdentity identity;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.size = static_cast<uint64_t>(st.st_size);
    identity.modificationSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    // Together with the seconds, this tells apart two writes of equal size within one second, as
    // far as the file system records it.
    identity.modificationNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return identity;
}

std::optional<ArchiveFileIdentity> GetArchiveFileIdentity(ArchiveHandle archive)
{
    Tarvolin::IOUnit* unit = nullptr;
    if (archive == 0 || !KFileGetArchiveIOUnit(archive, &unit))
        return std::nullopt;
    return GetUnitFileIdentity(unit);
}

// --- checks remembered by archive name --------------------------------------------------

namespace {

// Holds what a repeated authentication needs, in copies of its own, so the buffers passed to
// RememberArchiveCheck need not outlive that call.
struct CheckedArchive {
    ArchiveFileIdentity identity;
    std::vector<uint8_t> keyPart1;
    std::vector<uint8_t> keyPart2;
    std::string text;
};

std::mutex s_checkedMutex;
// The key is the archive's name, matched byte for byte with the name that ReopenEntry gets from
// the open archive.
std::map<std::string, CheckedArchive> s_checkedArchives;

} // namespace

void RememberArchiveCheck(const std::string& name, const ArchiveFileIdentity& identity,
                          const Tarvolin::ByteBuffer& keyPart1, const Tarvolin::ByteBuffer& keyPart2,
                          const std::string& text)
{
    CheckedArchive record;
    record.identity = identity;
    record.keyPart1.assign(keyPart1.data, keyPart1.data + keyPart1.size);
    record.keyPart2.assign(keyPart2.data, keyPart2.data + keyPart2.size);
    record.text = text;
    // The record is complete by now, so the lock covers only the move into the map. An earlier
    // record of the same name is replaced.
    std::lock_guard<std::mutex> lock(s_checkedMutex);
    s_checkedArchives[name] = std::move(record);
}

Result MakeArchiveSignatureFailure(const std::string& workingPath)
{
    // The option changes only the severity; the text is the same either way.
    const uint32_t severity =
        InstallerHasOption(k_optionWeakSignatureCheck) ? Result::WARNING : Result::ERROR;
    return Result(severity, FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}",
                                            BackslashesToSlashes(workingPath).c_str()));
}

bool AuthenticateArchive(ArchiveHandle archive, const uint8_t* keyPart1, uint32_t keyPart1Size,
                         const uint8_t* keyPart2, uint32_t keyPart2Size, const std::string& text)
{
    // The call writes its detailed outcome here, but only its yes or no is passed on.
    uint32_t outcome = 0;
    return KFileAuthenticateArchiveEx(archive, &outcome, keyPart1, keyPart1Size, keyPart2,
                                      keyPart2Size, text.empty() ? nullptr : text.c_str());
}

// Repeats the authentication of a reopened archive only if its file differs from the one checked
// before. A name without a record has no check to repeat and gives success.
Result RecheckReopenedArchive(ArchiveHandle archive, const std::string& name)
{
    CheckedArchive record;
    {
        std::lock_guard<std::mutex> lock(s_checkedMutex);
        const auto found = s_checkedArchives.find(name);
        if (found == s_checkedArchives.end())
            return Result();
        // Copied so that the lock is free during the authentication, which may have to read the
        // whole archive.
        record = found->second;
    }
    const std::optional<ArchiveFileIdentity> before = GetArchiveFileIdentity(archive);
    // Same device, inode, size and modification time: the earlier check still stands for this
    // file.
    if (before && *before == record.identity)
        return Result();
    const bool passed = AuthenticateArchive(
        archive, record.keyPart1.data(), static_cast<uint32_t>(record.keyPart1.size()),
        record.keyPart2.data(), static_cast<uint32_t>(record.keyPart2.size()), record.text);
    const std::optional<ArchiveFileIdentity> after = GetArchiveFileIdentity(archive);
    if (!passed)
        return MakeArchiveSignatureFailure(name);
    // The new identity is recorded only if the file was the same before and after the
    // authentication. If it changed in between, or one identity could not be read, the old record
    // stays and the next reopening authenticates again.
    if (before && after && *before == *after) {
        std::lock_guard<std::mutex> lock(s_checkedMutex);
        s_checkedArchives[name].identity = *after;
    }
    return Result();
}

// Until a check is remembered again, RecheckReopenedArchive finds no record and repeats nothing.
void ForgetCheckedArchives()
{
    std::lock_guard<std::mutex> lock(s_checkedMutex);
    s_checkedArchives.clear();
}
