// The self-update's small helpers: a download callback that collects a
// response body as text, one that streams a body into a file, and the
// prepatch step, which opens a downloaded archive, checks that the publisher
// of replacement installers signed it, and carries out the command list
// "prepatch.lst" stored in it.
//
// Both fetchers run synchronously: DownloadURL (System/Net/URLDownload.h)
// calls every callback operation on the calling thread and returns after
// OnFinished, which signals the fetcher's event. The caller's pattern:
// create an event, construct the fetcher with it, DownloadURL, wait for the
// event, read the results, destroy the fetcher and the event.
//
// "prepatch.lst": plain bytes; each command is one line ended by CR LF,
// beginning with "extract ", "execute " or "delete " (lower case, with the
// blank); the rest of the line, taken as it is, is the operand: a name
// relative to the folder that holds the archive (back slashes or slashes;
// for "extract " also the name of the archive entry). Other lines, and text
// after the last CR LF, are ignored. No operand may leave that folder: an
// absolute name, a ".." component, or a name reached through a symbolic
// link that leads out of the folder (or nowhere) fails its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Packages/Kivra/KFile.h"
#include "System/Event.h"
#include "System/File/File.h"
#include "System/Net/URLDownload.h"

namespace Vrenn {

// --- text fetcher ------------------------------------------------------------------

// Collects the body of a response as text.
class TextFetcher : public Tarvolin::URL::DownloadCallback {
public:
    // No limit on the text's length.
    static constexpr uint32_t k_noLimit = 0;

    // url is kept for the owner (the request is the caller's DownloadURL);
    // event (may be null) is signalled when the request ends. With a
    // maximum, the text keeps at most that many bytes: the transfer stops
    // once they have arrived, and the text keeps them.
    TextFetcher(const char* url, REvent* event, uint32_t timeoutMs, uint32_t maximumBytes = k_noLimit);
    ~TextFetcher() override;
    TextFetcher(const TextFetcher&) = delete;
    TextFetcher& operator=(const TextFetcher&) = delete;

    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeoutMs() override;
    bool IsSynchronous() override;
    // Appends the bytes (a null pointer or no bytes add nothing); answers
    // false only once the maximum is reached.
    bool OnData(const char* data, uint32_t length) override;
    // A finished 204 answer leaves the text empty; so does a failed request
    // (the body may have arrived in part before the failure), except a
    // transfer this fetcher stopped at its maximum. Then signals the event.
    void OnFinished(int32_t result) override;

    const std::string& GetURL() const { return m_url; }
    const std::string& GetText() const { return m_text; }
    // The status last reported (0 before any, -1 for a reply that is not
    // HTTP).
    int32_t GetStatus() const { return m_status; }
    // True when the body was longer than the maximum (the text holds the
    // first maximumBytes).
    bool WasCut() const { return m_cut; }
    // The result OnFinished got (-1 before it).
    int32_t GetResult() const { return m_result; }

private:
    std::string m_url;
    std::string m_text;
    REvent* m_event;
    int32_t m_status = 0;
    uint32_t m_timeoutMs;
    uint32_t m_maximumBytes;
    bool m_cut = false;
    int32_t m_result = -1;
};

// --- file fetcher ------------------------------------------------------------------

// Streams the body of a response into a file, created (or truncated) when
// the first data arrive. A failed request empties the file path, so an
// empty path means failure; the file may then hold part of the body.
class FileFetcher : public Tarvolin::URL::DownloadCallback {
public:
    FileFetcher(const char* url, const char* filePath, REvent* event, uint32_t timeoutMs);
    ~FileFetcher() override;
    FileFetcher(const FileFetcher&) = delete;
    FileFetcher& operator=(const FileFetcher&) = delete;

    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeoutMs() override;
    bool IsSynchronous() override;
    // Refuses the data when the path is empty or the file cannot be opened
    // (read, write, create and truncate) or written.
    bool OnData(const char* data, uint32_t length) override;
    // Closes the file; a result other than 0 empties the path; then signals
    // the event.
    void OnFinished(int32_t result) override;

    const std::string& GetURL() const { return m_url; }
    const std::string& GetFilePath() const { return m_filePath; }
    // The status last reported; 0 when no response arrived.
    int32_t GetStatus() const { return m_status; }
    int32_t GetResult() const { return m_result; }

private:
    std::string m_url;
    std::string m_filePath;
    Tarvolin::File::FileHandle m_file = nullptr;
    REvent* m_event;
    int32_t m_status = 0;
    uint32_t m_timeoutMs;
    int32_t m_result = -1;
};

// --- prepatch step -----------------------------------------------------------------

// Result codes of the prepatch step.
enum PrepatchCode : uint32_t {
    k_prepatchRunning = 0,         // not finished
    k_prepatchDone = 1,            // the list was carried out
    k_prepatchOpenFailed = 3,      // the archive cannot be opened
    k_prepatchNotSigned = 4,       // not signed with the self-update's key
    k_prepatchListMissing = 5,     // "prepatch.lst" cannot be loaded
    k_prepatchExecuteFailed = 7,   // an "execute " line failed
    k_prepatchExtractFailed = 8,   // an "extract " line failed
    k_prepatchDeleteFailed = 9,    // a "delete " line failed
};

// Permission flags: lines of a forbidden kind count as done without doing
// anything.
constexpr uint32_t k_prepatchForbidExtract = 1;
constexpr uint32_t k_prepatchForbidDelete = 2;
constexpr uint32_t k_prepatchForbidExecute = 4;

// The name of the command list inside the archive.
inline constexpr const char k_prepatchListName[] = "prepatch.lst";

struct PrepatchResult {
    uint32_t code = k_prepatchRunning;
    std::string archivePath;
    // The folder part of the archive path with its separator; empty until
    // the archive is open and its signature checked.
    std::string archiveFolder;
    // What failed: the archive path, a target path, a refused line, or empty.
    std::string failedItem;
    uint32_t flags = 0;
};

// Opens the archive (priority 0, flags 0), checks its strong signature with
// the self-update's key and text (VrennKeySettings.h; a build without a key
// trusts nothing and answers 4), loads "prepatch.lst" and carries it out in
// the archive's folder. The archive is closed and the list released before
// it returns; lines before a failing one have taken effect.
void ProcessPrepatch(PrepatchResult* result, const char* archivePath, uint32_t flags);

// The list walk of ProcessPrepatch over bytes already loaded, with entries
// extracted from the archive given; result's archive folder, archive path
// and flags must be set. Sets the code (1 when every line was carried out)
// and the failed item.
void CarryOutPrepatchList(PrepatchResult* result, ArchiveHandle archive, const uint8_t* bytes,
                          size_t size);

// The path a prepatch operand names inside folder (slash notation), or
// empty when it would leave the folder: an absolute name, a ".."
// component, a path that does not fit 1023 bytes, or (for a target that
// is followed) a symbolic link on the way, or at its end, that leads out of
// the folder or to nothing. With followEnd false a link at the very end is
// taken as the link itself (a delete removes the link, not what it names).
std::string PrepatchTarget(const std::string& folder, const std::string& operand, bool followEnd);

// Whether this build trusts a key for replacement installers.
bool HasSelfUpdateKey();

} // namespace Vrenn
