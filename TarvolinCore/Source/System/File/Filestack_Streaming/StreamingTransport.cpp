/*
 * Fills a caller's buffer with one byte range of a streamed file, from a local path or over HTTP.
 * ReadStreamedRange picks the handler by scheme. The HTTP path turns the data range into server
 * ranges, downloads each through one shared TransportHttpCallback, strips and checks digests, then
 * copies the pieces out in file order. Control passes between the download and the reading thread
 * through the callback's fields and its done event, so the fields may be read only after the wait.
 * A piece that fails all its attempts ends the transfer, which reports one failure.
 */
#include "System/File/Filestack_Streaming/StreamingTransport.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cinttypes>
#include <cstring>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/Log.h"
#include "System/MD5.h"
#include "System/String.h"
#include "System/Thread.h"
#include "System/Time.h"

namespace Tarvolin::File::Transport {
namespace {

constexpr const char* kErrorLogName = "Logs/Streaming_Error.log";
constexpr const char* kSplitLogName = "Logs/Profiling_KVRSplit.log";
// Pause after an attempt that did not start or did not end successfully. A short body or a digest
// mismatch is retried without it.
constexpr std::uint32_t kRetrySleepMs = 10;

// Why a transfer failed (the last reason noted).
enum Reason : std::int32_t {
    // Stays in place when no attempt was made, for example with attempts at 0, and then reads as
    // "Unknown error".
    kReasonNone = 0,
    kReasonNotStarted = 1,
    kReasonShortBody = 2,
    kReasonFailed = 3,
    kReasonDigest = 4,
    kReasonShortCopy = 5,
    kReasonBadRequest = 6,
    kReasonLocalRefused = 7,
    kReasonRangeRefused = 8,
};

// The result code refines only kReasonFailed; the other reasons have one fixed text each.
const char* ReasonText(std::int32_t reason, std::int32_t resultCode)
{
    switch (reason) {
    case kReasonNotStarted:
        return "DownloadURL failed with no error";
    case kReasonShortBody:
        return "Downloaded smaller than expected";
    case kReasonFailed:
        if (resultCode == URL::kResultTimedOut)
            return "DownloadURL failed - Timed out";
        if (resultCode == URL::kResultNotFound)
            return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case kReasonDigest:
        return "MD5 check failed";
    case kReasonShortCopy:
        return "Copied smaller than expected";
    case kReasonBadRequest:
        return "Transport item or range not usable";
    case kReasonLocalRefused:
        return "Local file not allowed for this server";
    case kReasonRangeRefused:
        return "DownloadURL failed - Range refused by the server";
    default:
        return "Unknown error";
    }
}

// Writes the failure twice, to the log and to the calling thread's error state. The HTTP status
// appears only for a refused range, where it tells a 200 with the whole file from other 2xx
// answers.
void ReportFailure(std::int32_t reason, std::int32_t resultCode, std::int32_t status, const std::string& url)
{
    char text[128];
    if (reason == kReasonRangeRefused)
        String::Format(text, sizeof text, "%s (status %d)", ReasonText(reason, resultCode), int(status));
    else
        String::Copy(text, ReasonText(reason, resultCode), sizeof text);
    Log::Write(Log::kChannelProfiling, kErrorLogName, "%d - %s - %s\n", resultCode, text, url.c_str());
    char record[1024];
    String::Format(record, sizeof record, "%s - %s", text, url.c_str());
    ErrorState::AddText(static_cast<std::uint32_t>(resultCode), record,
                        ErrorState::k_categoryStreamingDownload);
}

std::int64_t CeilDivide(std::int64_t a, std::int64_t b)
{
    // Rounds up for a of 0 or more and b above 0: 4128 / 4128 gives 1, 4129 / 4128 gives 2.
    return (a + b - 1) / b;
}

} // namespace

const StreamingTransportSettings& GetStreamingTransportSettings()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // being const it can then be read without a lock.
    static const StreamingTransportSettings settings;
    return settings;
}

// ---- the callback -----------------------------------------------------------

TransportHttpCallback::TransportHttpCallback(std::uint32_t capacity)
    : timeoutMs(GetStreamingTransportSettings().timeoutMs)
{
    body.reserve(capacity);
}

TransportHttpCallback::~TransportHttpCallback()
{
    // The event must outlive any download that may still signal it, so a started download has to
    // be waited for before the callback goes away.
    Event::Destroy(&done);
}

bool TransportHttpCallback::WantsBody()
{
    return true;
}

void TransportHttpCallback::NoteActivity()
{
    // Relaxed order is enough because the tick stands alone: no other data is published through
    // it.
    if (activity != nullptr)
        activity->store(Time::GetMilliseconds(), std::memory_order_relaxed);
}

void TransportHttpCallback::OnResponse()
{
    responded = true;
    NoteActivity();
}

void TransportHttpCallback::OnStatusCode(std::int32_t status)
{
    statusCode = status;
    NoteActivity();
}

std::uint32_t TransportHttpCallback::GetTimeoutMs()
{
    return timeoutMs;
}

URL::ByteRange TransportHttpCallback::GetRange()
{
    return URL::ByteRange{rangeFirst, rangeLast};
}

// Becomes true once OnData has had more than the range holds. The cancelled result that follows
// counts as success in OnFinished.
bool TransportHttpCallback::IsCancelled()
{
    return enough;
}

bool TransportHttpCallback::IsSynchronous()
{
    return GetStreamingTransportSettings().synchronous;
}

URL::Cookie TransportHttpCallback::GetCookie()
{
    return URL::Cookie{cookieName.c_str(), cookieValue.c_str()};
}

// Takes only what still fits in the range. With 100 bytes wanted and 90 received, a block of 30
// adds 10 and sets enough; a block of exactly 10 fills the range and leaves enough false until the
// next call. The answer is true even then, as the stop is asked for through IsCancelled.
bool TransportHttpCallback::OnData(const char* data, std::uint32_t length)
{
    NoteActivity();
    const std::int64_t wanted = rangeLast - rangeFirst + 1;
    if (static_cast<std::int64_t>(received) >= wanted)
        enough = true;
    if (length >= 1) {
        // The clamp to 0 keeps a negative room from turning into a huge unsigned length below.
        const std::int64_t room = std::max<std::int64_t>(0, wanted - static_cast<std::int64_t>(received));
        const std::uint32_t taken = static_cast<std::uint32_t>(std::min<std::int64_t>(length, room));
        body.append(data, taken);
        received += taken;
        if (taken < length)
            enough = true;
    }
    return true;
}

void TransportHttpCallback::OnFinished(std::int32_t result)
{
    resultCode = result;
    // A cancelled download is accepted because the callback itself asks for the cancel when it has
    // enough. Whether the body is complete is left to the caller's length check.
    success = result == URL::kResultFinished || result == URL::kResultCancelled;
    finished = true;
    // Signalled last: the waiting thread reads the result, the flags and the body as soon as it
    // wakes.
    Event::Set(&done);
}

void TransportHttpCallback::SetRange(std::int64_t first, std::int64_t last)
{
    rangeFirst = first;
    rangeLast = last;
    // An empty range such as 0 to -1 reserves nothing; a negative length converted to size_t would
    // ask for an enormous block.
    if (last >= first)
        body.reserve(static_cast<std::size_t>(last - first + 1));
}

void TransportHttpCallback::SetCookie(const char* name, const char* value)
{
    // A std::string must not be assigned from a null pointer, so null becomes the empty string.
    cookieName = name != nullptr ? name : "";
    cookieValue = value != nullptr ? value : "";
}

void TransportHttpCallback::SetTimeoutMs(std::uint32_t ms)
{
    timeoutMs = ms;
}

// Leaves resultCode, the range, the cookie and the time-out as they are. ReadRangeOverHttp depends
// on this: it looks at resultCode for a time-out after calling Reset.
void TransportHttpCallback::Reset()
{
    body.clear();
    received = 0;
    enough = false;
    success = false;
    finished = false;
    statusCode = 0;
    responded = false;
}

// ---- layouts ----------------------------------------------------------------

bool IsUsableTransportItem(const Manifests::TransportItem& item)
{
    // The test for md5size above 0 must come first, since it guards both remainders against
    // division by zero. 4096 passes the block size test; 5000 fails it, as 16384 leaves 1384.
    return item.md5size > 0 && kStreamingBlockSize % item.md5size == 0 && item.splitsize > 0 &&
           item.splitsize % item.md5size == 0;
}

// Example with c = 4096, a file of 10000 bytes and data 5000 to 9999: the range widens to chunks 1
// and 2, the end is cut from 12287 to 9999, and one digest before the start and three up to the
// end are added. The result is 4128 to 10095, with 904 returned.
std::int32_t AlignRangeToDigestChunks(std::int64_t* first, std::int64_t* last, std::int32_t c,
                                      std::int64_t fileSize)
{
    const std::int64_t offset = *first % c;
    const std::int64_t alignedFirst = *first - offset;
    const std::int64_t firstChunk = alignedFirst / c;
    // Rounds the inclusive last byte up to an exclusive chunk end: 4095 gives 4096, while 4096
    // gives 8192.
    const std::int64_t alignedEnd = (*last + c) / c * c;
    const std::int64_t endChunk = alignedEnd / c;
    std::int64_t lastDataByte = alignedEnd - 1;
    if (lastDataByte > fileSize - 1)
        lastDataByte = fileSize - 1;
    *first = alignedFirst + kDigestTextLength * firstChunk;
    *last = lastDataByte + kDigestTextLength * endChunk;
    return static_cast<std::int32_t>(offset);
}

// Continuing that example with s = 8192, a piece holds 8256 server bytes. Piece 0 is asked for
// 4128 to 8255, skips 904 and gives 3192 data bytes; piece 1 is asked for 0 to 1839 and gives
// 1808. Together they make the 5000 requested.
bool BuildSplitRequests(const char* url, std::int64_t first, std::int64_t last, std::int64_t offset,
                        std::int32_t s, std::int32_t c, std::int32_t count,
                        std::vector<RangeRequest>* requests)
{
    // Runs before any division, and before anything is appended. Pieces must hold whole chunks, or
    // a chunk and its digest could be cut across two requests.
    if (c <= 0 || s <= 0 || s % c != 0 || first < 0 || last < first || offset < 0 || count < 0)
        return false;
    const std::int64_t chunkOnServer = static_cast<std::int64_t>(c) + kDigestTextLength;
    const std::int64_t pieceOnServer = static_cast<std::int64_t>(s) + (s / c) * kDigestTextLength;
    const std::int64_t firstPiece = first / pieceOnServer;
    const std::int64_t lastPiece = last / pieceOnServer;
    if (firstPiece != lastPiece)
        Log::Write(Log::kChannelProfiling, kSplitLogName, "Got split %s, %" PRId64 "-d\n", url, first);
    std::int64_t remaining = count;
    for (std::int64_t piece = firstPiece; piece <= lastPiece; ++piece) {
        RangeRequest request;
        request.url = std::string(url) + "." + std::to_string(piece);
        request.first = piece == firstPiece ? first % pieceOnServer : 0;
        request.last = piece == lastPiece ? last % pieceOnServer : pieceOnServer - 1;
        // Only the first piece begins before the wanted data; later ones start at their first
        // byte.
        request.skip = piece == firstPiece ? offset : 0;
        const std::int64_t length = request.last - request.first + 1;
        // Rounding up counts the digest of a short last chunk too: 1840 server bytes hold one
        // digest, leaving 1808 data bytes.
        const std::int64_t data = length - kDigestTextLength * CeilDivide(length, chunkOnServer);
        const std::int64_t given = std::max<std::int64_t>(0, std::min(remaining, data - request.skip));
        request.count = static_cast<std::int32_t>(given);
        remaining -= given;
        requests->push_back(std::move(request));
    }
    return true;
}

// Chunks are counted from the start of the body, so the body must begin on a chunk boundary, as
// AlignRangeToDigestChunks arranges. On failure data may still hold the chunks that matched before
// the bad one, so it may be used only when the answer is true.
bool VerifyDigestChunks(std::string* data, const std::string& body, std::int32_t c, std::int64_t,
                        std::int64_t)
{
    data->clear();
    if (c <= 0 || body.empty())
        return false;
    const std::size_t chunk = static_cast<std::size_t>(c);
    const std::size_t stride = chunk + kDigestTextLength;
    std::size_t position = 0;
    bool compared = false;
    while (position < body.size()) {
        const std::size_t left = body.size() - position;
        std::size_t dataLength = chunk;
        if (left < stride) {
            // The last chunk: everything but the digest at the body's end.
            if (left <= static_cast<std::size_t>(kDigestTextLength))
                return false;
            // With c = 4096 and 1840 bytes left, the data is 1808 bytes and the digest the 32
            // after them.
            dataLength = left - kDigestTextLength;
        }
        const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(body.data() + position);
        char digestText[kDigestTextLength + 1];
        // The digest is followed directly by the next chunk in the body, so it is copied out to
        // get a terminating zero.
        std::memcpy(digestText, body.data() + position + dataLength, kDigestTextLength);
        digestText[kDigestTextLength] = '\0';
        std::uint8_t expected[MD5::kDigestSize] = {};
        ParseMD5Digest(expected, digestText);
        std::uint8_t actual[MD5::kDigestSize];
        MD5::Compute(actual, bytes, static_cast<std::uint32_t>(dataLength));
        if (std::memcmp(expected, actual, sizeof actual) != 0)
            return false;
        data->append(body, position, dataLength);
        compared = true;
        position += dataLength + kDigestTextLength;
    }
    return compared;
}

// ---- handlers -----------------------------------------------------------------

bool ReadStreamedRange(const TransportRequest& request, void* buffer, std::int64_t fileSize,
                       std::int64_t offset, std::int32_t count)
{
    const char* url = request.url.c_str();
    if (request.url.empty())
        return false;
    if (strncasecmp(url, "file://", 7) == 0) {
        if (!request.allowFileURL) {
            ReportFailure(kReasonLocalRefused, 0, 0, request.url);
            return false;
        }
        return ReadRangeFromFileURL(request, buffer, fileSize, offset, count);
    }
    if (strncasecmp(url, "http://", 7) == 0)
        return ReadRangeOverHttp(request, buffer, fileSize, offset, count);
    return false;
}

bool ReadRangeFromFileURL(const TransportRequest& request, void* buffer, std::int64_t,
                          std::int64_t offset, std::int32_t count)
{
    // The length test protects the step past the seven characters of the scheme when this is
    // called directly.
    if (request.url.size() < 7 || offset < 0 || count < 0)
        return false;
    FileHandle handle = nullptr;
    if (!Open(request.url.c_str() + 7, kOpenRead | kOpenNoLock | kOpenMustExist, &handle))
        return false;
    // Goes in as the size wanted and comes back as the size read, so a read cut short by the
    // file's end counts as failure.
    std::uint32_t read = static_cast<std::uint32_t>(count);
    const bool ok = ReadAt(handle, buffer, static_cast<std::uint64_t>(offset), &read) &&
                    read == static_cast<std::uint32_t>(count);
    Close(handle);
    return ok;
}

// Pieces are copied as they arrive, so after a failure the buffer may hold the first ones; its
// content counts only when the answer is true.
bool ReadRangeOverHttp(const TransportRequest& request, void* buffer, std::int64_t fileSize,
                       std::int64_t offset, std::int32_t count)
{
    const Manifests::TransportItem* transport = request.transport;
    TransportHttpCallback callback(count > 0 ? static_cast<std::uint32_t>(count) : 0);
    std::vector<RangeRequest> requests;
    std::int32_t reason = kReasonNone;

    // A count of 0 is refused here. The file's size is checked only with a transport item; a plain
    // range past the end shows up as a body of the wrong length.
    bool usable = offset >= 0 && count > 0;
    if (usable && transport != nullptr)
        usable = IsUsableTransportItem(*transport) && offset + count <= fileSize;
    if (!usable) {
        reason = kReasonBadRequest;
    } else if (transport == nullptr) {
        requests.push_back(RangeRequest{request.url, offset, offset + count - 1, count, 0});
    } else {
        std::int64_t first = offset;
        std::int64_t last = offset + count - 1;
        const std::int32_t skip = AlignRangeToDigestChunks(&first, &last, transport->md5size, fileSize);
        BuildSplitRequests(request.url.c_str(), first, last, skip, transport->splitsize, transport->md5size,
                           count, &requests);
    }

    const StreamingTransportSettings& settings = GetStreamingTransportSettings();
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t copied = 0;
    bool lastSucceeded = false;
    std::string data;
    callback.activity = request.activity;
    const std::uint32_t beganAt = Time::GetMilliseconds();
    // The time-out the attempts have (doubled after each that timed out);
    // the callback's is that, or what is left of the budget when less.
    std::uint32_t nominalTimeout = callback.GetTimeoutMs();
    auto budgetLeft = [&]() -> std::int64_t {
        if (request.budgetMs == 0)
            return INT64_MAX;
        // Unsigned subtraction survives the tick's wrap: begun at 4294967290 and now 10 gives 16
        // ms.
        return std::int64_t(request.budgetMs) - std::int64_t(std::uint32_t(Time::GetMilliseconds() - beganAt));
    };
    // If no requests were built, the loop does not run, lastSucceeded stays false and the transfer
    // fails.
    for (const RangeRequest& sub : requests) {
        callback.Reset();
        callback.SetRange(sub.first, sub.last);
        if (!settings.cookieName.empty() && !settings.cookieValue.empty())
            callback.SetCookie(settings.cookieName.c_str(), settings.cookieValue.c_str());
        // Cleared for each piece, so that an earlier piece's success cannot stand in for one that
        // got no attempt.
        lastSucceeded = false;
        for (std::int32_t attempt = 0; attempt < request.attempts; ++attempt) {
            const std::int64_t left = budgetLeft();
            if (left <= 0)
                break;
            // With a budget of 25000 and a first attempt timing out after 10000, the second would
            // have 20000 but gets the roughly 14990 left after the pause.
            callback.SetTimeoutMs(std::uint32_t(std::min<std::int64_t>(nominalTimeout, left)));
            const bool started = URL::DownloadURL(sub.url.c_str(), &callback);
            // If OnFinished never ran, nothing will signal the event and waiting would hang. If it
            // ran although the start answered false, its result is handled like any other.
            if (!started && !callback.finished) {
                Thread::Sleep(kRetrySleepMs);
                reason = kReasonNotStarted;
            } else {
                Event::Wait(&callback.done);
                if (!callback.success) {
                    Thread::Sleep(kRetrySleepMs);
                    // A 2xx answer that was not taken did not honour the
                    // range (a whole file, or another range).
                    reason = callback.statusCode >= 200 && callback.statusCode <= 299 && !callback.responded
                                 ? kReasonRangeRefused
                                 : kReasonFailed;
                } else if (static_cast<std::int64_t>(callback.body.size()) != sub.last - sub.first + 1) {
                    // OnData cuts the body at the range's length, so a different size here means
                    // too few bytes.
                    reason = kReasonShortBody;
                } else if (transport != nullptr &&
                           !VerifyDigestChunks(&data, callback.body, transport->md5size, sub.first, sub.last)) {
                    reason = kReasonDigest;
                } else {
                    lastSucceeded = true;
                    break;
                }
            }
            const std::int32_t status = callback.statusCode;
            callback.Reset();
            // The last attempt's status stays for the failure's text.
            callback.statusCode = status;
            // Doubles 10000 to 20000, then 40000, and stops at the largest value instead of
            // wrapping to a small one.
            if (callback.resultCode == URL::kResultTimedOut)
                nominalTimeout = nominalTimeout > UINT32_MAX / 2 ? UINT32_MAX : nominalTimeout * 2;
        }
        if (!lastSucceeded)
            break;  // a later piece cannot make the transfer whole
        // With a transport item the digests are already stripped into data; otherwise the body is
        // the data.
        const std::string& source = transport != nullptr ? data : callback.body;
        // Guards both sides of the copy: the source must reach past the skipped bytes, and the
        // caller's buffer must have room.
        if (sub.skip < 0 || static_cast<std::int64_t>(source.size()) < sub.skip + sub.count ||
            copied + sub.count > count) {
            lastSucceeded = false;
            reason = kReasonShortCopy;
            break;
        }
        std::memcpy(out + copied, source.data() + sub.skip, static_cast<std::size_t>(sub.count));
        copied += sub.count;
    }

    const bool ok = lastSucceeded && copied == count;
    if (lastSucceeded && copied != count)
        reason = kReasonShortCopy;
    // Reports once per transfer, with the last reason noted and the file's own URL, without the
    // piece number.
    if (!ok)
        ReportFailure(reason, callback.resultCode, callback.statusCode, request.url);
    return ok;
}

} // namespace Tarvolin::File::Transport
