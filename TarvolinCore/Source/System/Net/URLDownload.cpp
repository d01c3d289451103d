/*
 * Downloads HTTP and HTTPS resources with libcurl and reports the outcome through a
 * DownloadCallback. DownloadURL copies the callback's answers into a Request and builds a Transfer
 * from it. A synchronous transfer runs a poll loop on the calling thread and calls back from
 * inside libcurl. An asynchronous one goes to the URL thread, which queues Items that Drain runs
 * on the main thread, and pauses until they are taken. Both ways feed header lines to
 * ResponseParser and judge the final response with CheckURLResponse. Shutdown joins the URL
 * thread; a later asynchronous download starts a new one.
 */
#include "System/Net/URLDownload.h"

#include "System/Net/MainThread.h"
#include "System/SystemInfo.h"

#include <curl/curl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Tarvolin::URL {

// ---- the callback's defaults ----------------------------------------------

DownloadCallback::~DownloadCallback() = default;

// Null leaves the If-Modified-Since header out. A date goes into the header as it stands, and one
// with a line break makes DownloadURL fail.
const char* DownloadCallback::GetIfModifiedSince()
{
    return nullptr;
}

// False turns the request into a HEAD, but PrepareRequest asks this only when GetPostData gave
// null, so a POST is sent whatever the answer would be.
bool DownloadCallback::WantsBody()
{
    return true;
}

void DownloadCallback::OnLastModified(const char*) {}

void DownloadCallback::OnContentLength(std::int64_t) {}

void DownloadCallback::OnResponse() {}

void DownloadCallback::OnStatusCode(std::int32_t) {}

// Limits the time without activity, not the whole download: a slow transfer that keeps moving
// bytes goes on. An answer of 0 is replaced by kDefaultTimeoutMs.
std::uint32_t DownloadCallback::GetTimeoutMs()
{
    return 60000;
}

// PrepareRequest leaves the Range header out only when both ends are -1; a last of -1 alone asks
// for everything from first on.
ByteRange DownloadCallback::GetRange()
{
    return ByteRange{};
}

// Asked after OnData has been given received bytes, so a cancellation takes effect when more data
// arrives, not while the server is silent. It takes precedence over OnData's own answer.
bool DownloadCallback::IsCancelled()
{
    return false;
}

// False needs the main thread bridge; without one DownloadURL refuses the request.
bool DownloadCallback::IsSynchronous()
{
    return false;
}

// Non-null text makes the request a POST, even when it is empty: the body is then just the line
// break that PrepareRequest appends.
const char* DownloadCallback::GetPostData()
{
    return nullptr;
}

const char* DownloadCallback::GetContentType()
{
    return nullptr;
}

Cookie DownloadCallback::GetCookie()
{
    return Cookie{};
}

namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 60000;
// An eleventh redirect makes libcurl end the transfer with an error.
constexpr long kMaximumRedirects = 10;
// Applied to the first URL and to redirects alike, so a server cannot lead a download to another
// scheme such as ftp or file.
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kDefaultContentType = "text/html";
// Bytes libcurl reads at a time (and hands to OnData at most).
constexpr long kReceiveBufferSize = 256 * 1024;
// Longest wait of a transfer loop between looks at the idle time-outs.
constexpr std::uint64_t kLongestPollMs = 100;

// Read from the steady clock, so a change of the system time neither expires a transfer nor
// extends its time-out.
std::uint64_t NowMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Downloads may start on several threads at once; call_once makes the others wait until libcurl's
// global set-up has finished.
void InitializeCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Callback text goes straight into header lines, where a CR or LF would end the line and begin
// another header, so PrepareRequest refuses it. Null counts as having no break.
bool HasLineBreak(const char* text)
{
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

bool EqualNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads a decimal number without sign; false without digits or on overflow.
bool ReadNumber(const char*& p, std::int64_t* value)
{
    if (*p < '0' || *p > '9')
        return false;
    std::int64_t result = 0;
    while (*p >= '0' && *p <= '9') {
        const int digit = *p - '0';
        // Tests before multiplying, so result never overflows. With 922337203685477580 read so
        // far, a 7 still fits and gives INT64_MAX, while an 8 lowers the limit to
        // 922337203685477579 and is refused.
        if (result > (INT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
        ++p;
    }
    *value = result;
    return true;
}

// True when a 206 answer's Content-Range names the range that was asked.
bool AnswersRange(const URLResponse& response)
{
    // A 200 means the server ignored the range and sends the whole resource, whose bytes need not
    // begin at the offset that was asked for.
    if (response.statusCode != 206)
        return false;
    for (const auto& header : response.headers) {
        if (!EqualNoCase(header.first, "Content-Range"))
            continue;
        std::int64_t first, last, total;
        if (!ParseContentRange(header.second.c_str(), &first, &last, &total))
            return false;
        const ByteRange& asked = response.requestedRange;
        if (first != asked.first)
            return false;
        // An end that was asked for must match exactly. Asking for 0-99 of a 50-byte resource can
        // bring "bytes 0-49/50"; 49 is not 99, so that answer is refused.
        if (asked.last >= 0)
            return last == asked.last;
        // "bytes=first-": everything to the end.
        return total >= 0 ? last == total - 1 : last >= first;
    }
    return false;
}

// ---- the request --------------------------------------------------------------

// The callback's answers, read on the calling thread.
struct Request {
    enum class Method { Get, Head, Post };
    std::string url;
    Method method = Method::Get;
    std::string body;
    std::vector<std::string> headerLines;
    ByteRange range;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    bool synchronous = false;
};

bool IsWebURL(const std::string& url)
{
    // No scheme is guessed: with flags 0, curl_url_set rejects text such as "example.com/a".
    // libcurl allocates the scheme and host strings; they stay null when an earlier call fails,
    // which curl_free accepts.
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return false;
    char* scheme = nullptr;
    char* host = nullptr;
    const bool parsed = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    const bool web = parsed && scheme != nullptr && host != nullptr && host[0] != '\0' &&
                     (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return web;
}

// Reads the callback's answers into a request; false when no request can be
// made of them.
bool PrepareRequest(const char* url, DownloadCallback* callback, Request* request)
{
    // Each string the callback returns is copied into the request before the callback is asked its
    // next question, so the pointers need not last longer than that. On false no transfer exists
    // and OnFinished is not called.
    if (url == nullptr || callback == nullptr)
        return false;
    request->url = EscapeURL(url);
    if (!IsWebURL(request->url))
        return false;
    const std::uint32_t timeout = callback->GetTimeoutMs();
    request->timeoutMs = timeout != 0 ? timeout : kDefaultTimeoutMs;

    const char* post = callback->GetPostData();
    if (post != nullptr) {
        request->method = Request::Method::Post;
        request->body = post;
        // The line break counts as part of the body: "a=1" goes out as five bytes, and the size
        // set in Configure includes them.
        request->body += "\r\n";
        const char* type = callback->GetContentType();
        if (type == nullptr)
            type = kDefaultContentType;
        if (HasLineBreak(type))
            return false;
        request->headerLines.push_back(std::string("Content-type: ") + type);
        // The body goes out at once, without waiting for a 100 answer.
        request->headerLines.push_back("Expect:");
    } else if (!callback->WantsBody()) {
        request->method = Request::Method::Head;
    }

    const char* since = callback->GetIfModifiedSince();
    if (since != nullptr) {
        if (HasLineBreak(since))
            return false;
        request->headerLines.push_back(std::string("If-Modified-Since: ") + since);
    }

    const ByteRange range = callback->GetRange();
    // Both ends are inclusive and -1 stands for "not given". First 500 with last -1 gives "Range:
    // bytes=500-", and 0 with 0 asks for a single byte. A last without a first, or one before it,
    // fails the request.
    if (range.first != -1 || range.last != -1) {
        if (range.first < 0 || (range.last != -1 && range.last < range.first))
            return false;
        // The prefix takes 13 characters, two non-negative numbers at most 19 digits each, and the
        // dash and terminator one each: 53 in all, so the line is never cut.
        char text[80];
        if (range.last == -1)
            std::snprintf(text, sizeof text, "Range: bytes=%" PRId64 "-", range.first);
        else
            std::snprintf(text, sizeof text, "Range: bytes=%" PRId64 "-%" PRId64, range.first, range.last);
        request->headerLines.push_back(text);
        request->range = range;
    }

    const Cookie cookie = callback->GetCookie();
    // A cookie lacking a name or a value is left out without failing the request; a line break in
    // either one does fail it.
    if (cookie.name != nullptr && cookie.value != nullptr && cookie.name[0] != '\0' && cookie.value[0] != '\0') {
        if (HasLineBreak(cookie.name) || HasLineBreak(cookie.value))
            return false;
        request->headerLines.push_back(std::string("Cookie: ") + cookie.name + "=" + cookie.value);
    }

    request->synchronous = callback->IsSynchronous();
    return true;
}

// ---- one transfer -----------------------------------------------------------

class Transfer;
void PostResume(const std::shared_ptr<Transfer>& transfer);
void PostCancel(const std::shared_ptr<Transfer>& transfer);

// What an asynchronous transfer hands to the main thread, in order.
struct Item {
    // Response and Data pause the transfer when they are queued. NotHttp and Finish end it and are
    // queued once the easy handle is gone, so nothing follows them.
    enum class Kind { Response, Data, NotHttp, Finish };
    Kind kind = Kind::Finish;
    URLResponse response;
    std::string data;
    std::int32_t code = 0;
};

// Lives in one of two ways, chosen by m_request.synchronous. A synchronous one sits on
// DownloadURL's stack and must not reach Queue or Drain, whose shared_from_this needs a shared_ptr
// owner. An asynchronous one is kept alive by m_active while libcurl holds its raw pointer, and by
// waiting commands and drain holders otherwise.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(Request request, DownloadCallback* callback)
        : m_request(std::move(request)), m_callback(callback)
    {
        // Set once here because AddLine resets the status and headers at each status line but
        // leaves requestedRange alone. The range therefore survives redirects and is there when
        // CheckURLResponse compares it.
        m_parser.Response().requestedRange = m_request.range;
    }

    ~Transfer()
    {
        if (m_headers != nullptr)
            curl_slist_free_all(m_headers);
        if (m_ownedEasy != nullptr)
            curl_easy_cleanup(m_ownedEasy);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool Synchronous() const { return m_request.synchronous; }
    std::uint32_t TimeoutMs() const { return m_request.timeoutMs; }
    CURL* Easy() const { return m_easy; }

    // Sets every option of the request on the handle (already reset).
    bool Configure(CURL* easy)
    {
        m_easy = easy;
        for (const std::string& line : m_request.headerLines) {
            // On failure curl_slist_append returns null and leaves the old list intact, so
            // m_headers is replaced only on success and the destructor can still free what was
            // built.
            curl_slist* added = curl_slist_append(m_headers, line.c_str());
            if (added == nullptr)
                return false;
            m_headers = added;
        }
        bool ok = curl_easy_setopt(easy, CURLOPT_URL, m_request.url.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaximumRedirects) == CURLE_OK;
        // Keeps libcurl from using signals for its time-outs, which does not work with transfers
        // on several threads.
        ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                    static_cast<long>(m_request.timeoutMs)) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::WriteThunk) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
        // libcurl leaves progress calls off by default. ProgressThunk needs them to notice an
        // upload, which moves bytes without reaching the header or body callbacks.
        ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressThunk) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this) == CURLE_OK;
        // Lets URLThread::Run get from the easy handle in a finished message back to its Transfer.
        ok = ok && curl_easy_setopt(easy, CURLOPT_PRIVATE, this) == CURLE_OK;
        // libcurl keeps a pointer to the list and makes no copy, so the list must last as long as
        // the transfer runs; the destructor frees it.
        if (m_headers != nullptr)
            ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers) == CURLE_OK;
        switch (m_request.method) {
        case Request::Method::Get:
            break;
        case Request::Method::Head:
            ok = ok && curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
            break;
        case Request::Method::Post:
            ok = ok && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
            ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(m_request.body.size())) == CURLE_OK;
            // libcurl reads this buffer in place, so m_request.body must stay unchanged until the
            // handle is released.
            ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_request.body.data()) == CURLE_OK;
            break;
        }
        // Starts the idle clock. With m_lastActivityMs still 0, IdleLeft would take the whole
        // clock reading for idle time and could expire the transfer at once.
        Touch();
        return ok;
    }

    // An asynchronous transfer owns its handle.
    void OwnEasy(CURL* easy) { m_ownedEasy = easy; }
    // A handle that was added to a multi handle must be removed from it first. Clearing m_easy
    // also tells Queue and Unpause that there is nothing left to pause or continue.
    void ReleaseEasy()
    {
        if (m_ownedEasy != nullptr)
            curl_easy_cleanup(m_ownedEasy);
        m_ownedEasy = nullptr;
        m_easy = nullptr;
    }

    void Touch() { m_lastActivityMs = NowMs(); }

    // Milliseconds left of the idle time-out (0: expired). A transfer that
    // waits for the main thread is not idle.
    std::uint64_t IdleLeft(std::uint64_t now) const
    {
        // Any value but 0 keeps the transfer alive; this one leaves the loop's normal poll
        // interval unchanged.
        if (m_paused)
            return kLongestPollMs;
        // The subtraction is unsigned, so now must be read after the last Touch, as both callers
        // do on the transfer's own thread. With a time-out of 60000 and 59950 ms of silence, 50 is
        // left and the loop polls no longer than that.
        const std::uint64_t idle = now - m_lastActivityMs;
        return idle >= m_request.timeoutMs ? 0 : m_request.timeoutMs - idle;
    }

    // ---- synchronous ------------------------------------------------------

    // The end of a synchronous transfer with libcurl's result.
    bool FinishSynchronous(CURLcode result)
    {
        // The order of these tests decides which result is reported. A failed check has already
        // called OnFinished and must not cause a second call. An abort of our own reaches libcurl
        // as a write error, and a time-out found by the loop leaves result at CURLE_OK, so both
        // are looked at before result.
        if (m_finishedByCheck)
            return false;
        if (m_abortCode != 0) {
            m_callback->OnFinished(m_abortCode);
            return false;
        }
        if (m_timedOut || result == CURLE_OPERATION_TIMEDOUT) {
            m_callback->OnFinished(kResultTimedOut);
            return false;
        }
        if (result == CURLE_OK) {
            if (!CheckOnce())
                return false;
            std::int32_t code = kResultFinished;
            // A HEAD or an empty body still brings one OnData call with zero bytes, and a refusal
            // of that call counts like any other.
            if (!m_delivered)
                code = m_callback->OnData("", 0) ? kResultFinished : kResultDataRefused;
            m_callback->OnFinished(code);
            return code == kResultFinished;
        }
        // Without a status line these codes mean that the reply was not HTTP libcurl accepts, so a
        // default-constructed response goes through the same check that reports the other
        // responses.
        if (!m_parser.SawStatusLine() &&
            (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)) {
            CheckURLResponse(URLResponse{}, m_callback);
            return false;
        }
        // Once a status line was seen, CURLE_UNSUPPORTED_PROTOCOL comes from a redirect to a
        // scheme outside kAllowedProtocols.
        m_callback->OnFinished(result == CURLE_UNSUPPORTED_PROTOCOL ? kResultFailed : kResultRequestFailed);
        return false;
    }

    void SetTimedOut() { m_timedOut = true; }

    // ---- asynchronous (URL thread) ------------------------------------------

    // The items that libcurl's result leaves for the main thread.
    void FinishAsynchronous(CURLcode result)
    {
        // Runs after Remove has released the handle, so the items queued here cannot pause
        // anything. On success the response goes in ahead of Finish if no header or body callback
        // has queued it yet.
        if (m_timedOut || result == CURLE_OPERATION_TIMEDOUT) {
            Queue(Item{Item::Kind::Finish, {}, {}, kResultTimedOut});
        } else if (result == CURLE_OK) {
            QueueResponseOnce();
            Queue(Item{Item::Kind::Finish, {}, {}, kResultFinished});
        } else if (!m_parser.SawStatusLine() &&
                   (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)) {
            Queue(Item{Item::Kind::NotHttp, {}, {}, 0});
        } else {
            Queue(Item{Item::Kind::Finish, {}, {}, kResultFailed});
        }
    }

    void FailAsynchronous(std::int32_t code) { Queue(Item{Item::Kind::Finish, {}, {}, code}); }

    bool Paused() const { return m_paused; }

    // Lets the transfer go on after the main thread took its data.
    void Unpause()
    {
        if (!m_paused || m_easy == nullptr)
            return;
        // Cleared before curl_easy_pause because that call may deliver buffered data at once.
        // OnBody then queues it and sets m_paused again; clearing the flag afterwards would lose
        // that new pause.
        m_paused = false;
        Touch();
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }

    // ---- asynchronous (main thread) ------------------------------------------

    // Runs the callback operations of the queued items, in order.
    void Drain()
    {
        for (;;) {
            Item item;
            {
                std::lock_guard<std::mutex> lock(m_itemLock);
                // The empty test and the flag change share one lock with Queue's push. An item is
                // thus either seen by this loop or finds the flag down and posts another Drain.
                if (m_items.empty()) {
                    m_drainScheduled = false;
                    break;
                }
                item = std::move(m_items.front());
                m_items.pop_front();
            }
            // Items queued before the URL thread handled the cancel are discarded here, since
            // OnFinished has already been called.
            if (m_finishedOnMain)
                continue;
            RunItem(item);
        }
        // Sent when the queue is empty, so further bytes are read only after the callback has
        // taken the earlier ones. The URL thread ignores it for a transfer that has already ended.
        if (!m_finishedOnMain)
            PostResume(shared_from_this());
    }

private:
    static size_t HeaderThunk(char* line, size_t size, size_t count, void* user)
    {
        return static_cast<Transfer*>(user)->OnHeaderLine(line, size * count);
    }

    static size_t WriteThunk(char* data, size_t size, size_t count, void* user)
    {
        return static_cast<Transfer*>(user)->OnBody(data, size * count);
    }

    static int ProgressThunk(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
    {
        Transfer* transfer = static_cast<Transfer*>(user);
        // libcurl calls this regularly even when nothing moves, so only a changed count resets the
        // idle clock. Touching on each call would keep a dead connection from ever timing out.
        if (downloaded != transfer->m_downloaded || uploaded != transfer->m_uploaded) {
            transfer->m_downloaded = downloaded;
            transfer->m_uploaded = uploaded;
            transfer->Touch();
        }
        return 0;
    }

    size_t OnHeaderLine(const char* line, size_t length)
    {
        Touch();
        if (m_parser.AddLine(line, length) != ResponseParser::kFinalComplete)
            return length;
        // Returning fewer bytes than were passed makes libcurl abort. That stops the transfer
        // before any body is read when the check has refused the response.
        if (Synchronous())
            return CheckOnce() ? length : 0;
        QueueResponseOnce();
        return length;
    }

    size_t OnBody(const char* data, size_t length)
    {
        Touch();
        if (!Synchronous()) {
            QueueResponseOnce();
            // The bytes are copied because libcurl's buffer is valid only during this callback,
            // while the main thread reads them later.
            if (length > 0)
                Queue(Item{Item::Kind::Data, {}, std::string(data, length), 0});
            return length;
        }
        if (!CheckOnce())
            return 0;
        size_t done = 0;
        while (done < length) {
            // The size is passed on as 32 bits, so a longer block is split into pieces of at most
            // 0x40000000 bytes.
            const std::uint32_t piece =
                static_cast<std::uint32_t>(std::min<size_t>(length - done, 0x40000000u));
            m_delivered = true;
            std::int32_t code = m_callback->OnData(data + done, piece) ? kResultFinished : kResultDataRefused;
            if (m_callback->IsCancelled())
                code = kResultCancelled;
            if (code != kResultFinished) {
                // Returning 0 gives libcurl just a general write error; the actual reason is kept
                // here for FinishSynchronous.
                m_abortCode = code;
                return 0;
            }
            done += piece;
        }
        return length;
    }

    // Synchronous: the response check, made once, at the end of the final
    // response's header (or before its first body byte, or at the end).
    bool CheckOnce()
    {
        // The result is remembered because several places ask: the header's end, each body block
        // and the end of the transfer. Repeating the check would repeat its callback calls.
        if (!m_checked) {
            m_checked = true;
            m_checkPassed = CheckURLResponse(m_parser.Response(), m_callback);
            m_finishedByCheck = !m_checkPassed;
        }
        return m_checkPassed;
    }

    // Asynchronous: the final response goes to the main thread once, before
    // any of its body.
    void QueueResponseOnce()
    {
        if (m_responseQueued)
            return;
        m_responseQueued = true;
        Queue(Item{Item::Kind::Response, m_parser.Response(), {}, 0});
    }

    // Queues an item for the main thread; response and data items pause the
    // transfer until the main thread has taken them.
    void Queue(Item item)
    {
        const bool pause = item.kind == Item::Kind::Response || item.kind == Item::Kind::Data;
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(m_itemLock);
            m_items.push_back(std::move(item));
            // One Drain empties the whole queue, so another is posted only when none is pending.
            if (!m_drainScheduled) {
                m_drainScheduled = true;
                schedule = true;
            }
        }
        // Pausing after the push loses nothing, even if the main thread drains at once: its Resume
        // comes back as a command to this same thread and is handled only after the pause is set.
        if (pause && !m_paused && m_easy != nullptr) {
            m_paused = true;
            curl_easy_pause(m_easy, CURLPAUSE_RECV);
        }
        if (schedule) {
            // The main thread call carries a plain pointer, so a heap-allocated shared_ptr keeps
            // the transfer alive until then. DrainThunk frees it, or the branch below does when
            // posting fails.
            auto* holder = new std::shared_ptr<Transfer>(shared_from_this());
            if (!MainThread::Post(&Transfer::DrainThunk, holder)) {
                delete holder;
                std::lock_guard<std::mutex> lock(m_itemLock);
                m_drainScheduled = false;
            }
        }
    }

    static void DrainThunk(void* argument)
    {
        std::unique_ptr<std::shared_ptr<Transfer>> holder(static_cast<std::shared_ptr<Transfer>*>(argument));
        (*holder)->Drain();
    }

    void RunItem(const Item& item)
    {
        switch (item.kind) {
        case Item::Kind::Response:
            // A failed check has already called OnFinished, so what remains is to drop the later
            // items and stop the transfer.
            if (!CheckURLResponse(item.response, m_callback)) {
                m_finishedOnMain = true;
                PostCancel(shared_from_this());
            }
            break;
        case Item::Kind::Data: {
            std::int32_t code = m_callback->OnData(item.data.data(), static_cast<std::uint32_t>(item.data.size()))
                                    ? kResultFinished
                                    : kResultDataRefused;
            if (m_callback->IsCancelled())
                code = kResultCancelled;
            if (code != kResultFinished) {
                // The flag and the cancel come before OnFinished, so the transfer is already being
                // stopped when the callback hears of its end.
                m_finishedOnMain = true;
                PostCancel(shared_from_this());
                m_callback->OnFinished(code);
            }
            break;
        }
        case Item::Kind::NotHttp:
            m_finishedOnMain = true;
            CheckURLResponse(URLResponse{}, m_callback);
            break;
        case Item::Kind::Finish:
            m_finishedOnMain = true;
            m_callback->OnFinished(item.code);
            break;
        }
    }

    Request m_request;
    // Not owned. It must stay valid until OnFinished has been called; after that call the transfer
    // no longer uses it.
    DownloadCallback* m_callback;
    curl_slist* m_headers = nullptr;
    CURL* m_easy = nullptr;
    CURL* m_ownedEasy = nullptr;
    ResponseParser m_parser;

    // Thread of the transfer (the caller's, or the URL thread).
    std::uint64_t m_lastActivityMs = 0;
    curl_off_t m_downloaded = 0;
    curl_off_t m_uploaded = 0;
    bool m_timedOut = false;
    bool m_checked = false;
    bool m_checkPassed = false;
    // CheckURLResponse refused the response and so has already called OnFinished; keeps
    // FinishSynchronous from calling it again.
    bool m_finishedByCheck = false;
    bool m_delivered = false;
    // 0 while the callback has neither refused data nor cancelled.
    std::int32_t m_abortCode = 0;
    bool m_responseQueued = false;
    bool m_paused = false;

    // Shared between the URL thread and the main thread.
    std::mutex m_itemLock;
    std::deque<Item> m_items;
    // True from the posting of a Drain until that Drain finds the queue empty. Guarded by
    // m_itemLock.
    bool m_drainScheduled = false;

    // Main thread only.
    bool m_finishedOnMain = false;
};

// ---- synchronous requests -----------------------------------------------------

// The multi handle a thread keeps for its synchronous requests: its idle
// connections (and resolved names) stay in the handle's caches for the next
// request. Each request gets a fresh easy handle, so nothing of one request
// carries over into the next.
struct SyncHandles {
    CURLM* multi = nullptr;
    bool busy = false;

    // For the thread's own handles this runs at thread exit and closes the connections kept for
    // reuse.
    ~SyncHandles()
    {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }

    bool Ready()
    {
        if (multi == nullptr)
            multi = curl_multi_init();
        return multi != nullptr;
    }
};

thread_local SyncHandles t_syncHandles;

bool RunSynchronous(Transfer& transfer)
{
    // A request made from inside another one's callback gets handles of its
    // own.
    SyncHandles temporary;
    // libcurl does not allow curl_multi_perform on a multi handle from inside one of its own
    // callbacks, and synchronous callbacks run there. The temporary handle closes its connections
    // when this function returns.
    SyncHandles& handles = t_syncHandles.busy ? temporary : t_syncHandles;
    if (!handles.Ready())
        return false;
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return false;
    transfer.OwnEasy(easy);
    if (!transfer.Configure(easy) || curl_multi_add_handle(handles.multi, easy) != CURLM_OK)
        return false;
    handles.busy = true;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        curl_multi_perform(handles.multi, &running);
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(handles.multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        // Looked at after each round of work, so data that arrived in this round has already reset
        // the idle clock.
        const std::uint64_t idleLeft = transfer.IdleLeft(NowMs());
        if (idleLeft == 0) {
            transfer.SetTimedOut();
            break;
        }
        curl_multi_poll(handles.multi, nullptr, 0, static_cast<int>(std::min(idleLeft, kLongestPollMs)), nullptr);
    }
    // The handle leaves the multi handle before it is freed, and busy is cleared before
    // FinishSynchronous, so a request started from OnFinished can reuse this thread's connections.
    curl_multi_remove_handle(handles.multi, easy);
    transfer.ReleaseEasy();
    handles.busy = false;
    return transfer.FinishSynchronous(result);
}

// ---- asynchronous requests: the URL thread ------------------------------------

class URLThread {
public:
    enum class CommandKind { Add, Resume, Cancel };
    struct Command {
        CommandKind kind;
        // Owning the transfer keeps its address from being reused while the command waits, so the
        // lookup in m_active cannot hit a different transfer.
        std::shared_ptr<Transfer> transfer;
    };

    bool Start()
    {
        m_multi = curl_multi_init();
        if (m_multi == nullptr)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Run uses m_multi until it returns, so a started thread must be joined by Stop first.
    // Destroying a joinable std::thread would also terminate the program.
    ~URLThread()
    {
        if (m_multi != nullptr)
            curl_multi_cleanup(m_multi);
    }

    void Post(CommandKind kind, std::shared_ptr<Transfer> transfer)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_commands.push_back(Command{kind, std::move(transfer)});
        }
        // May be called from any thread, unlike the other multi functions. It ends a running poll,
        // or the next one if none is running, so a command does not wait for the poll to time out.
        curl_multi_wakeup(m_multi);
    }

    // Ends the thread; every transfer still running fails with result 1.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
        }
        curl_multi_wakeup(m_multi);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "URL Thread");
        for (;;) {
            std::vector<Command> commands;
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // The commands and the stop flag are taken under one lock, and the commands are
                // handled first. An Add posted before Stop therefore still enters m_active and
                // gets its failure below.
                commands.swap(m_commands);
                stopping = m_stopping;
            }
            for (Command& command : commands)
                Handle(command);
            if (stopping)
                break;
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                auto found = m_active.find(PrivateOf(message->easy_handle));
                if (found == m_active.end())
                    continue;
                // The message lives in the handle, which Remove frees.
                const CURLcode result = message->data.result;
                // Holds the transfer through Remove, which drops the reference in m_active.
                std::shared_ptr<Transfer> transfer = found->second;
                Remove(transfer);
                transfer->FinishAsynchronous(result);
            }
            const std::uint64_t wait = CheckTimeouts();
            curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(wait), nullptr);
        }
        // Copied first because Remove erases from m_active, which would invalidate the loop over
        // it. The failures are queued for the main thread, so OnFinished does not run on this
        // thread.
        std::vector<std::shared_ptr<Transfer>> remaining;
        for (auto& entry : m_active)
            remaining.push_back(entry.second);
        for (auto& transfer : remaining) {
            Remove(transfer);
            transfer->FailAsynchronous(kResultFailed);
        }
    }

    static Transfer* PrivateOf(CURL* easy)
    {
        char* value = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &value);
        return reinterpret_cast<Transfer*>(value);
    }

    void Handle(Command& command)
    {
        Transfer* key = command.transfer.get();
        switch (command.kind) {
        case CommandKind::Add: {
            CURL* easy = curl_easy_init();
            if (easy == nullptr) {
                command.transfer->FailAsynchronous(kResultFailed);
                return;
            }
            command.transfer->OwnEasy(easy);
            // An easy handle that never joined the multi handle is released directly, without
            // Remove.
            if (!command.transfer->Configure(easy) || curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
                command.transfer->ReleaseEasy();
                command.transfer->FailAsynchronous(kResultFailed);
                return;
            }
            m_active[key] = command.transfer;
            break;
        }
        case CommandKind::Resume:
            // The transfer may have ended while the command was waiting; its handle is gone then
            // and there is nothing to continue.
            if (m_active.count(key) != 0)
                command.transfer->Unpause();
            break;
        case CommandKind::Cancel:
            // Nothing is queued for the callback: the main thread posts a cancel only when it
            // reports the end itself.
            if (m_active.count(key) != 0)
                Remove(command.transfer);
            break;
        }
    }

    void Remove(const std::shared_ptr<Transfer>& transfer)
    {
        if (transfer->Easy() != nullptr)
            curl_multi_remove_handle(m_multi, transfer->Easy());
        transfer->ReleaseEasy();
        m_active.erase(transfer.get());
    }

    // Ends the transfers that stood idle for their time-out; answers how long
    // the loop may wait before the next look.
    std::uint64_t CheckTimeouts()
    {
        const std::uint64_t now = NowMs();
        // With no transfer active there is no time-out to watch, so the loop sleeps up to a
        // second; the wakeup in Post ends the sleep early.
        std::uint64_t wait = m_active.empty() ? 1000 : kLongestPollMs;
        // Collected first, since Remove changes m_active and cannot be called while looping over
        // it.
        std::vector<std::shared_ptr<Transfer>> expired;
        for (auto& entry : m_active) {
            const std::uint64_t left = entry.second->IdleLeft(now);
            if (left == 0)
                expired.push_back(entry.second);
            else
                wait = std::min(wait, left);
        }
        for (auto& transfer : expired) {
            transfer->SetTimedOut();
            Remove(transfer);
            transfer->FailAsynchronous(kResultTimedOut);
        }
        return wait == 0 ? 1 : wait;
    }

    CURLM* m_multi = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Command> m_commands;
    bool m_stopping = false;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> m_active;  // URL thread only
};

std::mutex s_urlThreadLock;
URLThread* s_urlThread = nullptr;

// Hands a command to the URL thread, starting it when needed (Add only).
bool PostCommand(URLThread::CommandKind kind, std::shared_ptr<Transfer> transfer)
{
    // Held through Post, so Shutdown cannot take and delete the thread between the null test and
    // its use.
    std::lock_guard<std::mutex> lock(s_urlThreadLock);
    if (s_urlThread == nullptr) {
        // A Resume or Cancel without a thread has no running transfer to act on, as after
        // Shutdown, so it must not start a new one.
        if (kind != URLThread::CommandKind::Add)
            return false;
        auto* thread = new URLThread;
        if (!thread->Start()) {
            delete thread;
            return false;
        }
        s_urlThread = thread;
    }
    s_urlThread->Post(kind, std::move(transfer));
    return true;
}

void PostResume(const std::shared_ptr<Transfer>& transfer)
{
    PostCommand(URLThread::CommandKind::Resume, transfer);
}

void PostCancel(const std::shared_ptr<Transfer>& transfer)
{
    PostCommand(URLThread::CommandKind::Cancel, transfer);
}

// Records just that InstallURLCache ran; the transfers above do not read it.
std::atomic<bool> s_urlCacheInstalled{false};

// A program in the folders of PATH, or "".
std::string FindInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= also covers an empty last entry, as in "/bin:", where start equals the size. After
    // the last folder start is size + 1, which ends the loop.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // Empty and relative entries are skipped, so the current directory is never searched,
        // though an empty PATH entry usually stands for it.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

// ---- public operations ----------------------------------------------------------

bool DownloadURL(const char* url, DownloadCallback* callback)
{
    AutoreleasePool pool;
    InitializeCurl();
    Request request;
    if (!PrepareRequest(url, callback, &request))
        return false;
    // The return value differs by mode. Here it is true only when the whole download succeeded;
    // below it means that the URL thread accepted the transfer, and the outcome arrives later
    // through OnFinished.
    if (request.synchronous) {
        Transfer transfer(std::move(request), callback);
        return RunSynchronous(transfer);
    }
    if (!MainThread::HasBridge())
        return false;
    auto transfer = std::make_shared<Transfer>(std::move(request), callback);
    return PostCommand(URLThread::CommandKind::Add, std::move(transfer));
}

bool CheckURLResponse(const URLResponse& response, DownloadCallback* callback)
{
    // AddLine leaves -1 for a status line without a proper three-digit code. The callback gets
    // that -1 and then the failure.
    if (response.statusCode < 0) {
        callback->OnStatusCode(-1);
        callback->OnFinished(kResultFailed);
        return false;
    }
    const std::int32_t status = response.statusCode;
    callback->OnStatusCode(status);
    if (status >= 200 && status <= 299) {
        // A successful status is not enough when a range was asked for: a whole resource taken for
        // a part would put bytes at the wrong offset.
        if (response.requestedRange.first >= 0 && !AnswersRange(response)) {
            callback->OnFinished(kResultFailed);
            return false;
        }
        // From here on the result is true and OnFinished has not been called; the caller owes that
        // call once the body is through. The false paths have already made it.
        callback->OnResponse();
        // Every occurrence, in the order the server sent them.
        for (const auto& header : response.headers) {
            if (EqualNoCase(header.first, "Last-Modified"))
                callback->OnLastModified(header.second.c_str());
            else if (EqualNoCase(header.first, "Content-Length"))
                callback->OnContentLength(std::strtoll(header.second.c_str(), nullptr, 10));
        }
        return true;
    }
    std::int32_t code = kResultFailed;
    switch (status) {
    case 400: code = kResultBadRequest; break;
    case 304: code = kResultNotModified; break;
    case 403: code = kResultForbidden; break;
    case 404: code = kResultNotFound; break;
    default: break;
    }
    callback->OnFinished(code);
    return false;
}

std::string EscapeURL(const char* text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string escaped;
    if (text == nullptr)
        return escaped;
    // Percent signs are left alone, so text that is already escaped passes unchanged: "a b"
    // becomes "a%20b", and escaping that again gives the same. Bytes from 0x7F up are escaped one
    // by one, so a UTF-8 "é" becomes "%C3%A9".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        const unsigned char c = *p;
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            escaped += '%';
            escaped += kDigits[c >> 4];
            escaped += kDigits[c & 15];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

bool ParseContentRange(const char* value, std::int64_t* first, std::int64_t* last, std::int64_t* total)
{
    if (value == nullptr)
        return false;
    const char* p = value;
    while (IsBlank(*p))
        ++p;
    if (strncasecmp(p, "bytes", 5) != 0)
        return false;
    p += 5;
    if (!IsBlank(*p))
        return false;
    while (IsBlank(*p))
        ++p;
    std::int64_t a, b, size = -1;
    // Evaluation stops at the first mismatch, so p never moves on from the terminating zero to
    // read beyond it.
    if (!ReadNumber(p, &a) || *p++ != '-' || !ReadNumber(p, &b) || *p++ != '/')
        return false;
    if (*p == '*')
        ++p;
    else if (!ReadNumber(p, &size))
        return false;
    while (IsBlank(*p))
        ++p;
    // The last position is inclusive and must lie below the size: "0-499/500" is accepted and
    // "0-500/500" is not.
    if (*p != '\0' || b < a || (size >= 0 && b >= size))
        return false;
    *first = a;
    *last = b;
    *total = size;
    return true;
}

ResponseParser::LineResult ResponseParser::AddLine(const char* line, std::size_t length)
{
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    if (length == 0) {
        // A blank line outside a header, such as the one after chunked trailers, must not complete
        // the response a second time.
        if (!m_inHeader)
            return kLineTaken;
        m_inHeader = false;
        const std::int32_t status = m_response.statusCode;
        if (status >= 100 && status <= 199)
            return kInterimComplete;
        // libcurl follows a redirect that has a Location, so another response will come and this
        // one must not reach the callback. 304 is an answer in itself, and a redirect without a
        // Location has nowhere to lead; both count as final.
        if (status >= 300 && status <= 399 && status != 304) {
            for (const auto& header : m_response.headers)
                if (EqualNoCase(header.first, "Location") && !header.second.empty())
                    return kInterimComplete;
        }
        return kFinalComplete;
    }
    if (length >= 5 && strncasecmp(line, "HTTP/", 5) == 0) {
        // Each status line starts a new response, so after redirects or a 100 answer only the last
        // response's headers remain.
        m_response.headers.clear();
        m_response.statusCode = -1;
        m_sawStatusLine = true;
        m_inHeader = true;
        std::size_t i = 5;
        while (i < length && line[i] != ' ')
            ++i;
        while (i < length && line[i] == ' ')
            ++i;
        std::int32_t status = 0;
        std::size_t digits = 0;
        while (i < length && digits < 3 && line[i] >= '0' && line[i] <= '9') {
            status = status * 10 + (line[i] - '0');
            ++i;
            ++digits;
        }
        // Exactly three digits must be followed by a space or the line's end. "HTTP/1.1 200 OK"
        // and "HTTP/2 200" give 200, while "HTTP/1.1 2000" stays at -1.
        if (digits == 3 && (i == length || line[i] == ' '))
            m_response.statusCode = status;
        return kLineTaken;
    }
    // Trailer fields that arrive after the body are ignored here and cannot change headers that
    // were already checked.
    if (!m_inHeader)
        return kLineTaken;
    if (IsBlank(line[0])) {
        // A folded continuation of the previous field.
        if (m_response.headers.empty())
            return kLineTaken;
        std::size_t start = 0;
        while (start < length && IsBlank(line[start]))
            ++start;
        std::string& value = m_response.headers.back().second;
        // The line break and leading blanks of the fold become one space: a value "a" continued by
        // "   b" reads "a b".
        if (!value.empty() && start < length)
            value += ' ';
        value.append(line + start, length - start);
        return kLineTaken;
    }
    // The line has a length but need not end in a zero byte, so the search is bounded instead of
    // using strchr.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (colon == nullptr)
        return kLineTaken;
    std::size_t nameEnd = static_cast<std::size_t>(colon - line);
    while (nameEnd > 0 && IsBlank(line[nameEnd - 1]))
        --nameEnd;
    std::size_t valueStart = static_cast<std::size_t>(colon - line) + 1;
    while (valueStart < length && IsBlank(line[valueStart]))
        ++valueStart;
    // Trimming stops at valueStart, so "Name:" or "Name:   " is stored with an empty value.
    std::size_t valueEnd = length;
    while (valueEnd > valueStart && IsBlank(line[valueEnd - 1]))
        --valueEnd;
    m_response.headers.emplace_back(std::string(line, nameEnd),
                                    std::string(line + valueStart, valueEnd - valueStart));
    return kLineTaken;
}

void InstallURLCache()
{
    // The cache stores nothing, so there is nothing to make beyond the flag.
    s_urlCacheInstalled.exchange(true);
}

bool IsURLCacheInstalled()
{
    return s_urlCacheInstalled.load();
}

bool OpenURLInBrowser(const char* url)
{
    if (url == nullptr)
        return false;
    const std::string escaped = EscapeURL(url);
    const char* text = escaped.c_str();
    // Only web and mail addresses are passed on, so a file path or another scheme does not reach
    // the opener.
    if (strncasecmp(text, "http://", 7) != 0 && strncasecmp(text, "https://", 8) != 0 &&
        strncasecmp(text, "mailto:", 7) != 0)
        return false;
    const std::string opener = FindInPath("xdg-open");
    if (opener.empty())
        return false;
    // The escaped URL holds no line feed, so it stays one argument.
    return Process::LaunchWithArguments(opener.c_str(), text, nullptr, nullptr, false);
}

void Shutdown()
{
    URLThread* thread;
    {
        // Clearing the pointer under the lock makes later Resume and Cancel commands return false.
        // The join happens outside the lock, so threads posting them are not held up until the URL
        // thread ends.
        std::lock_guard<std::mutex> lock(s_urlThreadLock);
        thread = s_urlThread;
        s_urlThread = nullptr;
    }
    if (thread == nullptr)
        return;
    // Transfers still running queue their failure for the main thread and stay alive through the
    // drain holders, so they can outlast the deleted thread object.
    thread->Stop();
    delete thread;
}

} // namespace Tarvolin::URL
