#pragma once
// The range transport of streamed files: the background download threads
// fetch missing byte ranges of streamed files through ReadStreamedRange. A
// request names one byte range of one file and the URL to fetch it from;
// the transport picks a handler by the URL's scheme ("file://" or
// "http://") and fills the caller's buffer with exactly the requested
// bytes, or fails.
//
// Over HTTP a file's transport item selects how the server stores it:
// - digest-interleaved (md5size c): every c bytes of data are followed by
//   the 32 hexadecimal digits of their MD5, so each chunk is checked on
//   arrival; chunk k starts at server offset k x (c + 32);
// - split (splitsize s, a multiple of c): the digest-interleaved server file
//   is cut into pieces of S = s + (s / c) x 32 server bytes, piece i fetched
//   from the file's URL followed by "." and i in decimal.
// Without a transport item the file is fetched as it is, by plain ranges.
//
// Failures are written to log channel 3 ("Logs/Streaming_Error.log") and
// recorded in the calling thread's error state under category 21.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Event.h"
#include "System/File/Filestack_Streaming/ManifestItem.h"
#include "System/Net/URLDownload.h"

namespace Tarvolin::File::Transport {

// Streaming block size: the background threads ask for runs of whole blocks
// (the last one ending at the file's end), so a transport item's md5size has
// to divide it.
inline constexpr std::int32_t kStreamingBlockSize = 16384;

// Length of a chunk's digest on the server.
inline constexpr std::int32_t kDigestTextLength = 32;

// One transfer: the file's transport item (or none), the URL (the chosen
// server's location, the file's server path and its name) and the number of
// download attempts per sub-request (the server's maxretry).
struct TransportRequest {
    const Manifests::TransportItem* transport = nullptr;
    std::string url;
    std::int32_t attempts = 5;
    // A "file://" URL is read only when this is set: the URL is a local
    // mirror that the machine's own manifest names
    // (IsLocalServerURLAllowed), never one a downloaded manifest made.
    bool allowFileURL = false;
    // Above 0: no attempt starts once the transfer has taken this many
    // milliseconds, and none waits longer than what is left of them, so
    // that a server that stopped answering holds a transfer for no longer
    // than this (the doubled time-outs of its attempts would add up to
    // minutes).
    std::uint32_t budgetMs = 0;
    // When given, the millisecond tick (Tarvolin::Time::GetMilliseconds) of
    // the transfer's last sign of life (a status line, header or data) is
    // stored here, so that the caller can tell a stalled transfer from a
    // slow one.
    std::atomic<std::uint32_t>* activity = nullptr;
};

// One HTTP sub-request: its URL, the server bytes first to last
// (inclusive), and what it gives the caller's buffer: `count` data bytes
// that begin `skip` data bytes into the sub-request's digest-stripped data.
struct RangeRequest {
    std::string url;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int32_t count = 0;
    std::int64_t skip = 0;
};

// The settings of every range transfer, made on first use and never
// changed: time-out 10000 ms, synchronous, no cookie.
struct StreamingTransportSettings {
    std::uint32_t timeoutMs = 10000;
    bool synchronous = true;
    std::string cookieName;
    std::string cookieValue;
};

const StreamingTransportSettings& GetStreamingTransportSettings();

// The download callback of one transfer; it serves all its sub-requests and
// attempts. It keeps at most last - first + 1 bytes of a body and asks to be
// cancelled once it has them and more arrive.
class TransportHttpCallback : public URL::DownloadCallback {
public:
    // The body's capacity is reserved to `capacity` bytes.
    explicit TransportHttpCallback(std::uint32_t capacity = 0);
    ~TransportHttpCallback() override;

    bool WantsBody() override;
    void OnResponse() override;
    void OnStatusCode(std::int32_t status) override;
    std::uint32_t GetTimeoutMs() override;
    URL::ByteRange GetRange() override;
    bool IsCancelled() override;
    bool IsSynchronous() override;
    URL::Cookie GetCookie() override;
    bool OnData(const char* data, std::uint32_t length) override;
    void OnFinished(std::int32_t result) override;

    virtual void SetRange(std::int64_t first, std::int64_t last);
    virtual void SetCookie(const char* name, const char* value);
    virtual void SetTimeoutMs(std::uint32_t ms);

    // Clears the body, the received count and the enough, success and
    // finished flags before an attempt.
    void Reset();

    std::string cookieName;
    std::string cookieValue;
    std::string body;
    std::uint32_t received = 0;
    std::int64_t rangeFirst = 0;
    std::int64_t rangeLast = -1;
    std::uint32_t timeoutMs;
    REvent done;
    bool enough = false;
    std::int32_t resultCode = 0;
    bool success = false;
    // OnFinished ran since the last Reset: the request was made and ended,
    // even when DownloadURL answered false.
    bool finished = false;
    // The last attempt's status (0: none came) and whether its answer was
    // taken (a 2xx answer that is not taken did not honour the range).
    std::int32_t statusCode = 0;
    bool responded = false;
    // Where signs of life are noted (TransportRequest::activity), or null.
    std::atomic<std::uint32_t>* activity = nullptr;

private:
    void NoteActivity();
};

// True when the transport can use the item: md5size above 0 and dividing
// 16384, splitsize a positive multiple of md5size.
bool IsUsableTransportItem(const Manifests::TransportItem& item);

// Reads count bytes of a streamed file of fileSize bytes at offset into the
// buffer: "file://" URLs (the scheme in any case) from the local path after
// the scheme when the request allows them, "http://" URLs over HTTP. False
// when the URL has neither scheme, is a "file://" URL the request does not
// allow, or the transfer failed.
bool ReadStreamedRange(const TransportRequest& request, void* buffer, std::int64_t fileSize,
                       std::int64_t offset, std::int32_t count);

// Opens the path after "file://" through the file stack and reads the bytes;
// true only when all count bytes were read.
bool ReadRangeFromFileURL(const TransportRequest& request, void* buffer, std::int64_t fileSize,
                          std::int64_t offset, std::int32_t count);

// Fetches the bytes with HTTP range requests (one per split piece touched),
// each retried up to the request's attempts; the time-out doubles after a
// timed-out attempt for the rest of the transfer. Each answer must be the
// exact server range asked for, and with a transport item every chunk's
// digest must match. A transport item the transport cannot use, or a range
// that does not lie inside the file, fails at once.
bool ReadRangeOverHttp(const TransportRequest& request, void* buffer, std::int64_t fileSize,
                       std::int64_t offset, std::int32_t count);

// Widens the data range first..last (inclusive) to whole chunks of c bytes
// and turns it into the server range of those chunks with their digests
// (the last chunk ending at the file's end). Answers how many data bytes
// the widened range begins before the asked one (first mod c).
std::int32_t AlignRangeToDigestChunks(std::int64_t* first, std::int64_t* last, std::int32_t c,
                                      std::int64_t fileSize);

// The sub-requests for the server range first..last (from
// AlignRangeToDigestChunks, `offset` being its answer) of a file split in
// pieces of s data bytes: one per piece touched, each with the exact data
// bytes it gives, so that they add up to count. Logs "Got split" to the
// profiling log when the range spans pieces. False (nothing appended) when
// s or c cannot be used.
bool BuildSplitRequests(const char* url, std::int64_t first, std::int64_t last, std::int64_t offset,
                        std::int32_t s, std::int32_t c, std::int32_t count,
                        std::vector<RangeRequest>* requests);

// Checks a digest-interleaved body (chunks of c bytes, each followed by its
// 32-digit MD5, the last chunk possibly shorter) and gives its data without
// the digests. False when a digest does not match, the body is empty or too
// short to hold a chunk with its digest.
bool VerifyDigestChunks(std::string* data, const std::string& body, std::int32_t c, std::int64_t first,
                        std::int64_t last);

} // namespace Tarvolin::File::Transport
