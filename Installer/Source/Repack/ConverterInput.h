// Converter inputs: where a converter finds an input, how it waits for a
// streamed one, and how it retries after a media error.
//
// Finding an input (Converter::OpenInput, Converter::Preload): the input's
// channel list (InstallerState::GetArchiveList) is searched from its end:
// the reused archives first, newest first, but only for an input with an
// MD5 digest, then the channel's own stack from the top; entries without an
// archive are skipped. The name inside the archives is the engine state's
// base path + the input path. An input no archive holds (or any input of a
// channel without archives) is read from disk at the working path that the
// conflict manager gives source path + base path + input path for the
// current pass, so a file an earlier pass of the same install wrote is read
// where it was written.
//
// Streaming: an input from an archive that the streaming layer serves
// waits (in 100 ms steps) until the layer knows the archive's path and no
// block of the input's stored bytes is still coming. A cancel ends every
// wait with CANCEL; in an unattended run (hidden processing or the "errors"
// option) so does the end of k_unattendedWaitLimit.
//
// The media-error retry (MediaErrorRetry::Next), per input:
//   attempt 1        always;
//   attempt 2        not when cancelled or streaming; the installer disc is
//                    asked for when it is missing, else every archive of the
//                    eight channels is reopened without the system cache;
//                    one line "Error encountered. Retrying: <failure>" goes
//                    to the HTML install log;
//   attempts 3-49    only while the user supplies the disc, and at most 60
//                    seconds after the second attempt began;
//   attempt 50       only when the user supplies the disc.
// Every retry adds its line to the HTML install log. Archives reopened
// without the cache are reopened normally once the input is done. Every
// retry reads through freshly opened archives and a freshly opened input.
//
// Reopening archives: each entry of a channel (not the reused archives) is
// opened again by its name and priority; a view is made again over the
// reopened archive with the same folder; an archive whose signature an
// archive operation of this run checked is checked again when its file is
// no longer the file that was checked (RecheckReopenedArchive). The old
// archive is closed only once the new one stands, so an entry that cannot
// be reopened keeps the archive it had.
//
// Disc requests: only while "{MacOS_InstallerData}" of the product data
// names the disc ("<shown name>:<volume title>:<check file>") and it is not
// mounted; never in an unattended run (nobody could answer: counted as a
// refusal) or after a cancel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"
#include "System/Buffers.h"

namespace Tarvolin::File {
struct OpaqueFileHandle;
}

// ReopenAllArchives flag: open the files without the system cache, read
// through an align unit.
constexpr uint32_t k_reopenUncached = 0x40;

// Attempt numbers and limits of the retry, and the streaming waits.
constexpr uint32_t k_discOnlyAttempt = 50;
constexpr uint32_t k_retryWindowSeconds = 60;
constexpr uint32_t k_streamingPollPause = 100;
constexpr uint32_t k_unattendedWaitLimit = 10 * 60 * 1000;
// The streaming layer's background priority, used for prefetches.
constexpr int32_t k_prefetchPriority = 5;

// Open modes of a reopened archive's file: read, no write lock, at the end,
// must exist; the uncached form also without the system cache.
constexpr uint32_t k_reopenMode = 0x1205;
constexpr uint32_t k_reopenUncachedMode = 0x1245;

struct MediaErrorRetry {
    // Attempts started so far.
    uint32_t attempt = 0;
    // Clock seconds when the second attempt began.
    uint32_t startSeconds = 0;
    // The archives were reopened uncached: reopen them normally when done.
    bool reopenedUncached = false;

    // Whether to make another attempt after lastResult; counts the attempt.
    // reopenRequested is set when the user supplied the disc (the caller
    // then reopens its channel's archives).
    static bool Next(MediaErrorRetry& retry, const Result& lastResult, bool allowDisc, bool& reopenRequested);
    // Asks for the installer disc when the installer's data is taken from a
    // disc (IsTakenFromDisc) and that disc is missing; true (and
    // reopenRequested set) when the user supplied it. An installer whose
    // data lies in the tomes folder asks for nothing.
    static bool RequestInstallerDisc(bool allowDisc, bool& reopenRequested);
};

// Reopens the archives of one search list (normally cached); true when
// every one was reopened.
bool ReopenChannelArchives(const ArchiveList& list);
// The same for channels 0 to 7 in turn, uncached with k_reopenUncached.
bool ReopenAllArchives(uint32_t flags);

// The clock and pause of the retry and the waits (the core's clocks and
// sleep unless replaced; a null member keeps the core's).
struct ConverterClock {
    uint32_t (*seconds)();
    uint32_t (*milliseconds)();
    bool (*sleep)(uint32_t milliseconds);
};
// Replaces the clock; answers the one replaced.
ConverterClock SetConverterClock(const ConverterClock& clock);

// The streaming layer's answers the inputs ask for (System/File/Streaming.h
// unless replaced; a null member keeps that one).
struct ConverterStreaming {
    bool (*isStreamedFile)(const char* path);
    bool (*isStreamedFileHandle)(Tarvolin::File::OpaqueFileHandle* handle);
    bool (*downloadWholeFile)(const char* path);
    bool (*queuePrefetch)(Tarvolin::File::OpaqueFileHandle* handle, uint64_t offset, uint32_t size,
                          int32_t priority, const char* name);
    int32_t (*getFileState)(const char* path, uint64_t offset, uint32_t size, const char* name);
};
// Replaces the streaming answers; answers the ones replaced.
ConverterStreaming SetConverterStreaming(const ConverterStreaming& streaming);

// Whether nobody can answer a question or end a wait: hidden processing
// (the comm channel connected) or the "errors" option.
bool IsUnattendedRun();

// --- checked archives ------------------------------------------------------------------
//
// The strong-signature checks an archive operation (OpenArchive) of this
// run passed, by archive name, with the identity of the file each read.

namespace Tarvolin {
class IOUnit;
}

// The identity of an open file: what tells a file from one that replaced
// it, or from itself after it was rewritten.
struct ArchiveFileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modificationSeconds = 0;
    int64_t modificationNanoseconds = 0;

    bool operator==(const ArchiveFileIdentity&) const = default;
};

// The identity of the file at the bottom of a unit chain (fstat of its
// descriptor); nothing when the chain has no file or it cannot be asked.
std::optional<ArchiveFileIdentity> GetUnitFileIdentity(Tarvolin::IOUnit* unit);
// The same for the file an open archive reads.
std::optional<ArchiveFileIdentity> GetArchiveFileIdentity(ArchiveHandle archive);

// For code that closes an archive and opens it again by its name (the
// media-error retry): when an OpenArchive of this run checked the signature
// of the archive of that name, and the reopened archive's file is not the
// file that was checked, checks it again with the same key. SUCCESS when no
// check was asked for that name, when the file is the one checked, or when
// the new check passes; otherwise the failed check's ERROR (WARNING with
// "weaksignaturecheck").
Result RecheckReopenedArchive(ArchiveHandle archive, const std::string& name);
// Forgets every remembered check (engine reset, tests).
void ForgetCheckedArchives();

// For the archive operation (OpenArchive), which makes the checks:
// remembers a passed check of the archive of that name (working path), on
// the file of that identity, with its key and extra text.
void RememberArchiveCheck(const std::string& name, const ArchiveFileIdentity& identity,
                          const Tarvolin::ByteBuffer& keyPart1, const Tarvolin::ByteBuffer& keyPart2,
                          const std::string& text);
// The failed check's result: WARNING with "weaksignaturecheck", else ERROR.
Result MakeArchiveSignatureFailure(const std::string& workingPath);
// Checks the archive's strong signature with the key (the archive
// library's built-in key when the second part is empty) and the extra text
// ("" for none).
bool AuthenticateArchive(ArchiveHandle archive, const uint8_t* keyPart1, uint32_t keyPart1Size,
                         const uint8_t* keyPart2, uint32_t keyPart2Size, const std::string& text);
