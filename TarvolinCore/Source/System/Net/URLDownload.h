#pragma once
// URL download: every HTTP request of the system outside the downloader's
// own client goes through DownloadURL, which takes a URL and a callback
// object. The callback describes the request by answering questions
// (method, time-out, byte range, headers, body, synchronous or not) and
// receives the response (status, selected headers, body bytes, one final
// result code).
//
// Requests run over libcurl, for http and https URLs only (also when
// redirected; at most 10 redirects are followed):
// - Synchronous requests run on the calling thread, on a handle that each
//   thread keeps, so that connections to a server are reused. The body
//   reaches OnData in pieces as it arrives, all before DownloadURL returns.
// - Asynchronous requests share one URL thread; every callback operation of
//   theirs runs on the main thread, in order, through the main-thread bridge
//   (System/Net/MainThread.h), and the transfer waits while its data wait
//   there. Nothing reaches the callback after a refused OnData, a cancel or
//   OnFinished.
//
// The time-out is an idle time-out: the request fails with result 2 when no
// byte has moved for that long (connecting included); a slow transfer that
// keeps moving is not cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tarvolin::URL {

// The result codes given to OnFinished.
enum DownloadResult : std::int32_t {
    kResultFinished = 0,      // the whole body was delivered
    kResultFailed = 1,        // connection failed, not HTTP, another status, a wrong range answer
    kResultTimedOut = 2,      // nothing moved for the time-out
    kResultNotFound = 3,      // 404
    kResultNotModified = 4,   // 304
    kResultDataRefused = 5,   // OnData answered false
    kResultForbidden = 6,     // 403
    kResultRequestFailed = 8, // a synchronous request failed in the transport
    kResultCancelled = 9,     // IsCancelled answered true after data arrived
    kResultBadRequest = 10,   // 400
};

// A byte range, both ends inclusive. {-1, -1} asks for no range; a last of
// -1 asks for everything from first on.
struct ByteRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
};

// A cookie to send; given only when both texts are present and non-empty.
struct Cookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

// Describes one request and receives its response. It must stay alive until
// OnFinished has been called; OnFinished is called exactly once for every
// request that DownloadURL accepted, last, and the callback is not touched
// after it (it may delete itself there). A request that DownloadURL refuses
// (false without a request: no URL can be made, a header value holding a
// line break, no main-thread bridge for an asynchronous one) gets no
// OnFinished.
class DownloadCallback {
public:
    virtual ~DownloadCallback();

    // "If-Modified-Since" header; null sends none.
    virtual const char* GetIfModifiedSince();
    // False sends HEAD instead of GET (when there is no post data).
    virtual bool WantsBody();
    // The response's "Last-Modified" value.
    virtual void OnLastModified(const char* text);
    // The response's "Content-Length" value.
    virtual void OnContentLength(std::int64_t length);
    // A 2xx response arrived; its headers follow.
    virtual void OnResponse();
    // The response's status; -1 for a reply that is not HTTP.
    virtual void OnStatusCode(std::int32_t status);
    // The idle time-out in milliseconds (0: the default of 60000).
    virtual std::uint32_t GetTimeoutMs();
    // The byte range to ask for; {-1, -1} asks for none.
    virtual ByteRange GetRange();
    // Asked after every piece of data: true ends the request with result 9.
    virtual bool IsCancelled();
    // True runs the request on the calling thread.
    virtual bool IsSynchronous();
    // Non-null makes the request a POST of this text followed by CR LF.
    virtual const char* GetPostData();
    // "Content-type" of a POST; null sends "text/html".
    virtual const char* GetContentType();
    // "Cookie" header "name=value".
    virtual Cookie GetCookie();

    // One piece of the body; false ends the request with result 5.
    virtual bool OnData(const char* data, std::uint32_t length) = 0;
    // The end of the request, with its DownloadResult.
    virtual void OnFinished(std::int32_t result) = 0;
};

// Starts a request for the URL. Synchronous: true when it finished with
// result 0; false when it was refused or failed (OnFinished has then been
// called unless it was refused). Asynchronous: true when it was started.
// The callback's answers to the request questions are read on the calling
// thread before this returns.
bool DownloadURL(const char* url, DownloadCallback* callback);

// An HTTP response as CheckURLResponse sees it: its status (-1 for a reply
// that is not HTTP), its header fields in the order the server sent them,
// and the byte range the request asked for.
struct URLResponse {
    std::int32_t statusCode = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    ByteRange requestedRange;
};

// The response handling of both modes. Not HTTP: OnStatusCode(-1),
// OnFinished(1), false. Otherwise OnStatusCode(status); a 2xx answer to a
// request that asked a range must be a 206 whose "Content-Range" names
// exactly that range (a server that ignores the range, or answers another
// one, ends with OnFinished(1), false); then OnResponse, and for the
// headers in order OnLastModified for every "Last-Modified" and
// OnContentLength (64 bits) for every "Content-Length" (names without
// regard to case; a repeated header reaches the callback each time); true. Any other status: OnFinished with 10 for 400, 4 for 304, 6
// for 403, 3 for 404, 1 otherwise; false.
bool CheckURLResponse(const URLResponse& response, DownloadCallback* callback);

// The URL text with percent escapes added for what a URL cannot hold:
// blanks, control bytes, bytes above 0x7E (so UTF-8 text is escaped byte by
// byte) and the characters " < > \ ^ ` { | }. '%' stays as it is, so an
// escaped URL passes unchanged.
std::string EscapeURL(const char* text);

// Reads a "Content-Range" value "bytes first-last/total" (total may be "*",
// given as -1). False when the value has another form.
bool ParseContentRange(const char* value, std::int64_t* first, std::int64_t* last, std::int64_t* total);

// Collects the header lines of the responses of one request (redirects and
// interim responses included) and tells when the final response's header
// is complete.
class ResponseParser {
public:
    enum LineResult {
        kLineTaken,        // a line of a header still being read
        kInterimComplete,  // the header of a 1xx answer or of a redirect that is followed
        kFinalComplete,    // the header of the response that carries the body
    };

    // One header line as the transport hands it over (with or without its
    // CR LF).
    LineResult AddLine(const char* line, std::size_t length);

    // The last response seen (the final one once kFinalComplete came).
    URLResponse& Response() { return m_response; }
    bool SawStatusLine() const { return m_sawStatusLine; }

private:
    URLResponse m_response;
    bool m_sawStatusLine = false;
    bool m_inHeader = false;
};

// Makes the process's URL cache, which stores nothing: only the first call
// of the process does anything (it sets a flag; there is no cache folder).
void InstallURLCache();
bool IsURLCacheInstalled();

// Asks the desktop to open the URL (the default browser for web URLs)
// through "xdg-open", started directly (no shell). Only http, https and
// mailto URLs are opened. True when the opener was started.
bool OpenURLInBrowser(const char* url);

// Stops the URL thread of the asynchronous requests: each request still
// running gets OnFinished(1) through the main-thread bridge. A later
// asynchronous request starts the thread again.
void Shutdown();

} // namespace Tarvolin::URL
