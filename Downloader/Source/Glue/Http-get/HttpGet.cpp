/*
 * Fetches a document with a plain GET over the connection layer and reports progress and result to
 * a callback. StartRequest files a request state under a fresh owner value, connects and sends the
 * text; the layer's events come back through HttpConnCallback, which finds the state by that
 * value. Received bytes go to HandleHttpData, which splits the head into lines for HandleHttpLine
 * and gathers the body itself. The outcome of an established connection is reported when it
 * closes, in FinishHttpRequest, and the state is then removed. A 3xx answer can start a follow-up
 * request that reports to the same callback.
 */
#include "Downloader/Source/Glue/Http-get/HttpGet.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "System/Mutex.h"
#include "System/String.h"

namespace Tarvolin::Downloader {

// The index of a name here is the slot of its value in HttpResponse::headers. The k_http constants
// that read those slots rely on this order, so a name may not be moved without them.
const char* const HttpHeaderNames[k_httpHeaderCount] = {
    "Accept",        "Accept-Charset",      "Accept-Encoding", "Accept-Language",   "Accept-Ranges",
    "Authorization", "Cache-Control",       "Connection",      "Content-Length",    "Content-Type",
    "Content-Range", "Date",                "ETag",            "Expect",            "Expires",
    "From",          "Host",                "If-Match",        "If-Modified-Since", "If-None-Match",
    "If-Range",      "If-Unmodified-Since", "Last-Modified",   "Location",          "Max-Forwards",
    "Proxy-Authorization", "Range",         "Referer",         "Server",            "TE",
    "Transfer-Encoding",   "User-Agent",
};

namespace {

using Lock = Tarvolin::Mutex::ScopedLock;

// Requests by their owner value: the layer hands the value back with every
// event, and values are never reused, so an event of a finished request
// finds nothing.
struct Requests {
    // Covers the map only; the request states themselves are worked on without it.
    Tarvolin::Mutex lock;
    std::unordered_map<std::uint32_t, std::unique_ptr<HttpRequestState>> byOwner;
};

Requests& R()
{
    // Allocated once and never deleted, so no destructor runs at process exit while the I/O thread
    // may still deliver events.
    static Requests* const s_requests = new Requests;
    return *s_requests;
}

// The returned pointer outlives the lock and stays valid until RemoveRequest is called for the
// same owner value.
HttpRequestState* FindRequest(std::uint32_t owner)
{
    Lock hold(R().lock);
    const auto found = R().byOwner.find(owner);
    return found != R().byOwner.end() ? found->second.get() : nullptr;
}

void RemoveRequest(std::uint32_t owner)
{
    // Declared outside the locked block so that the state, with its response body, is destroyed
    // after the lock is released.
    std::unique_ptr<HttpRequestState> gone;
    {
        Lock hold(R().lock);
        const auto found = R().byOwner.find(owner);
        if (found == R().byOwner.end())
            return;
        gone = std::move(found->second);
        R().byOwner.erase(found);
    }
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return Tarvolin::String::EqualNoCaseN(text, prefix, std::strlen(prefix));
}

void Report(const HttpRequestState& request, std::int32_t event, std::int32_t status, const std::uint8_t* data,
            std::uint32_t size)
{
    if (request.callback != nullptr)
        request.callback(event, status, request.user, data, size);
}

// A decimal number of a header value: blanks, digits, blanks and nothing
// else. False for a sign, other bytes, no digits, or a value above the
// limit.
bool ParseDecimal(const char*& p, std::uint64_t limit, std::uint64_t* value)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    std::uint64_t number = 0;
    while (*p >= '0' && *p <= '9') {
        // The limit is checked after each digit, so the number cannot overflow however many digits
        // come: with the limit of 2^60 - 1 that StartBody passes, ten times the number plus nine
        // still fits 64 bits.
        number = number * 10 + static_cast<std::uint64_t>(*p - '0');
        if (number > limit)
            return false;
        ++p;
    }
    *value = number;
    return true;
}

// Used after the last number of a value: "12 " passes, "12 x" does not.
bool AtEnd(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p == '\0';
}

// Ends the response as one that cannot be taken; nothing more is parsed.
void Fail(HttpRequestState& request)
{
    request.failed = true;
    request.complete = true;
    request.parseState = k_httpParseStatus;
    if (request.response) {
        // Gives the memory back now, as the connection may stay open for a while. The response
        // object itself stays, because the callers still hold references to it.
        request.response->body.clear();
        request.response->body.shrink_to_fit();
        request.response->size = 0;
    }
}

// Where the body starts: its expected size and capacity from the headers.
void StartBody(HttpRequestState& request)
{
    HttpResponse& response = *request.response;
    constexpr std::uint64_t k_anyNumber = ~0ull / 16;
    // A 206 answer takes its size from Content-Range and does not look at Content-Length.
    if (request.status != 206) {
        // An empty string stands for an absent header, so "Content-Length:" without a value counts
        // as no length. The body then runs until the connection closes, unless it is chunked, and
        // the capacity is only a first guess.
        const std::string& length = response.headers[k_httpContentLength];
        if (length.empty()) {
            response.capacity = 2048;
            response.expected = 0;
        } else {
            const char* p = length.c_str();
            std::uint64_t value = 0;
            if (!ParseDecimal(p, k_anyNumber, &value) || !AtEnd(p) || value > k_httpMaximumBody) {
                Fail(request);
                return;
            }
            response.capacity = response.expected = static_cast<std::uint32_t>(value);
            response.lengthKnown = true;
        }
    } else {
        const std::string& range = response.headers[k_httpContentRange];
        if (range.empty() || !StartsWithNoCase(range.c_str(), "bytes")) {
            request.parseState = k_httpParseStatus;
            request.complete = true;
            return;
        }
        // Skips "bytes" and the one character after it. For "bytes 0-499/1234" this leaves
        // "0-499/1234", giving first 0, last 499, total 1234 and a body of 500 bytes. A value that
        // ends there leaves an empty text, which fails at the first number.
        const char* p = range.size() > 6 ? range.c_str() + 6 : "";
        // The total starts at the largest value, so an unknown total, written as "*", passes the
        // check against the last byte below.
        std::uint64_t first = 0, last = 0, total = ~0ull;
        if (!ParseDecimal(p, k_anyNumber, &first) || *p++ != '-' || !ParseDecimal(p, k_anyNumber, &last) ||
            *p++ != '/') {
            Fail(request);
            return;
        }
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '*')
            ++p;
        else if (!ParseDecimal(p, k_anyNumber, &total)) {
            Fail(request);
            return;
        }
        if (!AtEnd(p)) {
            Fail(request);
            return;
        }
        if (first > last || total <= last) {
            // A range that cannot be: the response ends here, with no body.
            request.parseState = k_httpParseStatus;
            request.complete = true;
            return;
        }
        if (last - first + 1 > k_httpMaximumBody) {
            Fail(request);
            return;
        }
        // The cast loses nothing, since the size was just held to k_httpMaximumBody.
        response.capacity = response.expected = static_cast<std::uint32_t>(last - first + 1);
        response.lengthKnown = true;
    }
    response.remainingChunk = k_httpNoChunk;
    response.body.reserve(response.capacity);
    response.bodyStarted = true;
    request.parseState = k_httpParseBody;
    // An empty body is finished here because the body step takes zero bytes for it and would
    // return without ever marking the response complete. With a transfer encoding the chunks
    // decide instead.
    if (response.lengthKnown && response.expected == 0 && response.headers[k_httpTransferEncoding].empty()) {
        request.parseState = k_httpParseStatus;
        request.complete = true;
    }
}

// Declared ahead because Redirect calls it, while it registers HttpConnCallback, whose data
// handling leads back to Redirect.
ConnHandle StartRequest(const char* url, std::uint32_t user, HttpGetEvent callback, HttpRequestEditor editor,
                        std::int32_t redirects);

void Redirect(HttpRequestState& request)
{
    const std::string& location = request.response->headers[k_httpLocation];
    if (location.empty() || request.redirects >= k_httpMaximumRedirects ||
        !StartsWithNoCase(location.c_str(), "http://"))
        return;
    // The follow-up keeps the user value and callback but gets no editor, so its request text is
    // sent as built. The redirected flag keeps FinishHttpRequest from also reporting the answer
    // that led here.
    if (StartRequest(location.c_str(), request.user, request.callback, nullptr, request.redirects + 1) != 0)
        request.redirected = true;
}

std::uint8_t HttpConnCallback(ConnHandle, const ConnAddressPair*, std::int32_t event, std::uint32_t owner,
                              const std::uint8_t* data, std::uint32_t* length)
{
    // Runs for every event of a connection. After RemoveRequest the request pointer is dangling,
    // so the removal has to stay the last use in its case.
    HttpRequestState* request = FindRequest(owner);
    if (request == nullptr)
        return 0;
    switch (event) {
    case k_connEventConnected:
        Report(*request, k_httpEventConnected, 0, nullptr, 0);
        break;
    case k_connEventFailed:
        // No closed event follows a failed connect: the request ends here.
        Report(*request, k_httpEventConnectFailed, 0, nullptr, 0);
        RemoveRequest(owner);
        break;
    case k_connEventData:
        if (length != nullptr) {
            std::uint32_t consumed = 0;
            // The length goes in as the bytes on hand and comes back as the bytes used. What is
            // left over, such as half a header line, is offered again together with later data.
            HandleHttpData(*request, data, *length, &consumed);
            *length = consumed;
        }
        break;
    case k_connEventClosed:
        FinishHttpRequest(*request);
        RemoveRequest(owner);
        break;
    default:
        break;
    }
    return 0;
}

ConnHandle StartRequest(const char* url, std::uint32_t user, HttpGetEvent callback, HttpRequestEditor editor,
                        std::int32_t redirects)
{
    if (url == nullptr || !ConnIsRunning())
        return 0;
    std::uint16_t port = 80;
    char host[k_httpURLPartRoom];
    char path[k_httpURLPartRoom];
    if (!ParseHttpURL(url, &port, host, sizeof host, path, sizeof path))
        return 0;
    // HTTP/1.0 with "Connection: Close" makes the server end the connection after its answer, and
    // that close is what triggers the final report.
    char request[k_httpRequestRoom];
    const int written = std::snprintf(request, sizeof request,
                                      "GET %s HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Tarvolin Downloader 2.2\r\n"
                                      "Host: %s\r\nAccept: */*\r\n\r\n",
                                      path[0] != '\0' ? path : "/", host);
    // snprintf returns the length the full text needs, so a result at or above the room means the
    // text was cut. Such a request is refused, not sent in part.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof request)
        return 0;
    // The name is resolved before any state is filed, so this failure has nothing to clean up. The
    // callback runs on the caller's thread before the function returns; the zero returns above do
    // not call it.
    const std::uint32_t address = ResolveHostAddress(host);
    if (address == 0) {
        // Nowhere to connect to: the request fails as a connect does.
        if (callback != nullptr)
            callback(k_httpEventConnectFailed, 0, user, nullptr, 0);
        return 0;
    }
    auto state = std::make_unique<HttpRequestState>();
    state->user = user;
    state->callback = callback;
    state->redirects = redirects;
    const std::uint32_t owner = ConnNewOwnerValue();
    {
        Lock hold(R().lock);
        // Filed before connecting, because an event may arrive on the I/O thread before ConnectTo
        // returns and must already find its request.
        R().byOwner.emplace(owner, std::move(state));
    }
    ConnSetConnectTimeout(0);
    ConnAddConnectAllowance(1);
    const ConnHandle handle = ConnectTo(address, port, &HttpConnCallback, owner, nullptr, 0);
    // Taken back before the handle is examined, so that neither outcome leaves the allowance
    // raised.
    ConnAddConnectAllowance(-1);
    if (handle == 0) {
        RemoveRequest(owner);
        return 0;
    }
    // The connection is opened without initial data so that the editor can receive the handle and
    // change the text before it is sent. It may use the whole buffer; the terminator forced
    // afterwards bounds the strlen below.
    if (editor != nullptr) {
        editor(handle, request, static_cast<std::uint32_t>(sizeof request));
        request[sizeof request - 1] = '\0';
    }
    SendConn(handle, request, static_cast<std::uint32_t>(std::strlen(request)));
    return handle;
}

} // namespace

ConnHandle HttpGet(const char* url, std::uint32_t user, HttpGetEvent callback, HttpRequestEditor editor)
{
    return StartRequest(url, user, callback, editor, 0);
}

void HttpGetClose(ConnHandle handle)
{
    if (handle != 0)
        CloseConn(handle);
}

bool ParseHttpURL(const char* url, std::uint16_t* port, char* host, std::size_t hostRoom, char* path,
                  std::size_t pathRoom)
{
    *port = 80;
    if (hostRoom > 0)
        host[0] = '\0';
    if (pathRoom > 0)
        path[0] = '\0';
    if (url == nullptr)
        return false;
    const char* p = url;
    if (StartsWithNoCase(p, "http://") || StartsWithNoCase(p, "http:\\"))
        p += 7;
    const char* end = p;
    while (*end != '\0' && *end != '/' && *end != ':')
        ++end;
    const std::size_t hostLength = static_cast<std::size_t>(end - p);
    // Equality is refused too, as the terminator needs a byte; with no room at all this also stops
    // before the copy.
    if (hostLength >= hostRoom)
        return false;
    std::memcpy(host, p, hostLength);
    host[hostLength] = '\0';
    if (hostLength == 0)
        return false;
    const char* pathStart = end;
    if (*end == ':') {
        // atol stops at the first byte that is no digit, so the path after the number does no
        // harm. A URL with a port must also have a path, or it is refused.
        const long number = std::atol(end + 1);
        pathStart = std::strchr(end + 1, '/');
        if (number <= 0 || number > 65535)
            return false;
        *port = static_cast<std::uint16_t>(number);
        if (pathStart == nullptr)
            return false;
    }
    const std::size_t pathLength = std::strlen(pathStart);
    if (pathLength >= pathRoom)
        return false;
    std::memcpy(path, pathStart, pathLength);
    path[pathLength] = '\0';
    return true;
}

// Takes one line out of the data, without its line end, and moves all three offsets past it. The
// end may be CR LF, a lone LF or a CR followed by another byte.
bool ReadHttpLine(const std::uint8_t* data, std::uint32_t length, std::uint32_t* lineStart,
                  std::uint32_t* position, bool* pendingCR, std::uint32_t* consumed, char* line,
                  std::size_t room)
{
    std::uint32_t scan = *position;
    if (*pendingCR && scan == *lineStart && scan < length) {
        *pendingCR = false;
        if (data[scan] == '\n') {
            ++scan;
            *lineStart = *consumed = scan;
        }
    }
    while (scan < length && data[scan] != '\r' && data[scan] != '\n')
        ++scan;
    // A CR as the last byte does not end the line yet, since its LF may still be on the way. For
    // the 16 bytes "HTTP/1.0 200 OK\r" nothing is consumed and the position becomes 15, so the
    // next call resumes at the CR instead of scanning the line again.
    if (scan >= length || (data[scan] == '\r' && scan + 1 == length)) {
        // Not all of the line is here: its bytes stay with the layer and come
        // again; the scan goes on from where it stopped.
        *consumed = *lineStart;
        *position = scan - *lineStart;
        return false;
    }
    std::size_t used = 0;
    // A backspace in the line removes the character before it. Characters beyond the room are
    // dropped but still consumed, so an overlong line is shortened and does not spill into the
    // next one.
    for (std::uint32_t i = *lineStart; i < scan; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\b') {
            if (used > 0)
                --used;
        } else if (room > 0 && used + 1 < room) {
            line[used++] = c;
        }
    }
    if (room > 0)
        line[used] = '\0';
    if (data[scan] == '\r') {
        ++scan;
        if (data[scan] == '\n')
            ++scan;
        else
            *pendingCR = true;
    } else {
        ++scan;
    }
    *lineStart = *consumed = *position = scan;
    return true;
}

void ParseHttpHeader(HttpResponse& response, HttpRequestState&, const char* line)
{
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr)
        return;
    const std::size_t nameLength = static_cast<std::size_t>(colon - line);
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    // The length is compared first, so "Content" does not match "Content-Length". Names outside
    // the table are ignored, and a repeated header replaces the earlier value.
    for (std::size_t slot = 0; slot < k_httpHeaderCount; ++slot) {
        const char* name = HttpHeaderNames[slot];
        if (std::strlen(name) == nameLength && Tarvolin::String::EqualNoCaseN(line, name, nameLength)) {
            response.headers[slot] = value;
            return;
        }
    }
}

void HandleHttpLine(HttpRequestState& request, const char* line)
{
    switch (request.parseState) {
    case k_httpParseStatus: {
        if (request.complete)
            return;
        // A status line needs two blanks, as in "HTTP/1.0 200 OK"; other lines are skipped while
        // waiting for one.
        const char* firstBlank = std::strchr(line, ' ');
        if (firstBlank == nullptr || std::strchr(firstBlank + 1, ' ') == nullptr)
            return;
        if (std::strncmp(line, "HTTP/1.", 7) != 0)
            return;
        const char* code = firstBlank + 1;
        request.status = std::atoi(code);
        // Only 2xx and 3xx move on to the headers. After any other status the parser keeps looking
        // for a status line: a 100 can be followed by the real answer, and a 404 keeps its status
        // while its headers and body are passed over.
        if (code[0] == '2') {
            request.parseState = k_httpParseHeaders2xx;
            request.response = std::make_unique<HttpResponse>();
            request.response->hasBody = true;
        } else if (code[0] == '3') {
            request.parseState = k_httpParseHeaders3xx;
            request.response = std::make_unique<HttpResponse>();
        }
        return;
    }
    case k_httpParseHeaders2xx:
        if (line[0] != '\0')
            ParseHttpHeader(*request.response, request, line);
        else
            StartBody(request);
        return;
    case k_httpParseHeaders3xx:
        if (line[0] != '\0') {
            ParseHttpHeader(*request.response, request, line);
        } else {
            Redirect(request);
            request.parseState = k_httpParseStatus;
            request.complete = true;
        }
        return;
    case k_httpParseChunkSize: {
        // The line end that follows each chunk's data shows up here as an empty line, so the size
        // is on the next one.
        if (line[0] == '\0')
            return;
        HttpResponse& response = *request.response;
        std::uint64_t size = 0;
        // Reading stops at the first byte that is no hex digit, which drops chunk extensions:
        // "1a;x" gives 1 * 16 + 10 = 26. Checking the size after each digit keeps a long run of
        // digits from overflowing.
        for (const char* p = line; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
            const int digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
            size = size * 16 + static_cast<std::uint64_t>(digit);
            if (size > k_httpMaximumBody) {
                Fail(request);
                return;
            }
        }
        if (response.size + size > k_httpMaximumBody) {
            Fail(request);
            return;
        }
        response.remainingChunk = static_cast<std::uint32_t>(size);
        request.parseState = k_httpParseBody;
        return;
    }
    default:
        return;
    }
}

// Looks at the parse state afresh on each turn, because one block of data can hold the end of the
// head, the body and chunk size lines in between. It returns when the data is used up or a line is
// still incomplete.
void HandleHttpData(HttpRequestState& request, const std::uint8_t* data, std::uint32_t length,
                    std::uint32_t* consumed)
{
    // The stored position counts from the start of the unfinished line, which is the first byte of
    // this data as nothing before it was left unconsumed.
    std::uint32_t position = request.position;
    request.position = 0;
    std::uint32_t lineStart = 0;
    *consumed = 0;
    if (position > length)
        position = 0;
    char line[k_httpLineRoom];
    for (;;) {
        if (request.complete) {
            // One response per connection: what follows it is dropped.
            *consumed = length;
            return;
        }
        if (request.parseState != k_httpParseBody) {
            if (!ReadHttpLine(data, length, &lineStart, &position, &request.pendingCR, consumed, line, sizeof line)) {
                request.position = position;
                return;
            }
            HandleHttpLine(request, line);
            continue;
        }
        HttpResponse& response = *request.response;
        const bool chunked = !response.headers[k_httpTransferEncoding].empty();
        if (chunked) {
            // k_httpNoChunk means a size line must be read next, while 0 means the size line of
            // the last chunk has been read. The two must stay distinct, or the end of an ordinary
            // chunk would end the response.
            if (response.remainingChunk == k_httpNoChunk) {
                if (Tarvolin::String::EqualNoCase(response.headers[k_httpTransferEncoding].c_str(), "chunked")) {
                    request.parseState = k_httpParseChunkSize;
                } else {
                    // A coding this client cannot read: no body.
                    request.parseState = k_httpParseStatus;
                    request.complete = true;
                }
                continue;
            }
            if (response.remainingChunk == 0) {
                // The last chunk: the response is over.
                request.parseState = k_httpParseStatus;
                request.complete = true;
                continue;
            }
        }
        // Takes what is on hand, but not past the end of the chunk or of the announced length.
        // With a transfer encoding the announced length plays no part.
        std::uint32_t n = length - *consumed;
        if (chunked && response.remainingChunk < n)
            n = response.remainingChunk;
        if (response.lengthKnown && !chunked && response.expected - response.size < n)
            n = response.expected - response.size;
        if (n == 0)
            return;
        if (static_cast<std::uint64_t>(response.size) + n > k_httpMaximumBody) {
            Fail(request);
            continue;
        }
        if (response.size + n > response.capacity) {
            // Doubles until the bytes fit: with 2000 held, 3000 new and a capacity of 2048 it goes
            // to 4096 and then 8192. It starts from at least 1 because a zero capacity would never
            // grow.
            std::uint64_t capacity = response.capacity > 0 ? response.capacity : 1;
            while (capacity < static_cast<std::uint64_t>(response.size) + n)
                capacity *= 2;
            // The cut still leaves enough room, since the size with the new bytes was checked
            // against the same maximum above.
            if (capacity > k_httpMaximumBody)
                capacity = k_httpMaximumBody;
            response.capacity = static_cast<std::uint32_t>(capacity);
            response.body.reserve(response.capacity);
        }
        response.body.insert(response.body.end(), data + *consumed, data + *consumed + n);
        response.size += n;
        *consumed += n;
        // Line reading has to resume right after the body bytes, where the next chunk's size line
        // follows.
        lineStart = position = *consumed;
        if (chunked) {
            response.remainingChunk -= n;
            if (response.remainingChunk == 0)
                response.remainingChunk = k_httpNoChunk;
        } else if (response.lengthKnown && response.size == response.expected) {
            // Completes at the last expected byte, so the next turn drops whatever follows it.
            request.parseState = k_httpParseStatus;
            request.complete = true;
            continue;
        }
        if (*consumed == length)
            return;
    }
}

void FinishHttpRequest(HttpRequestState& request)
{
    // The failed flag is tested first because such a response usually carries a 2xx status and
    // would otherwise be reported as a success.
    const std::int32_t status = request.status;
    if (request.failed) {
        Report(request, k_httpEventFinished, status, nullptr, k_httpFailedSize);
    } else if (status >= 400) {
        Report(request, k_httpEventFinished, status, nullptr, 0);
    } else if (status >= 200 && status <= 299) {
        const HttpResponse* response = request.response.get();
        // A connection can close too early, so a 2xx answer counts as cut when its headers never
        // ended, its last chunk never came or fewer bytes than announced arrived. Without a length
        // or chunks the close itself is the end of the body, and what arrived is reported as
        // whole.
        bool cut = response == nullptr || request.parseState == k_httpParseHeaders2xx;
        if (!cut && response->bodyStarted) {
            const bool chunked = !response->headers[k_httpTransferEncoding].empty();
            cut = chunked ? !request.complete : (response->lengthKnown && response->size < response->expected);
        }
        if (cut)
            Report(request, k_httpEventFinished, status, nullptr, k_httpFailedSize);
        else
            Report(request, k_httpEventFinished, status, response->body.data(), response->size);
    } else if (status < 200) {
        // The connection closed without a final status; an interim one such as 100 is reported as
        // 0 and not passed on.
        Report(request, k_httpEventFinished, 0, nullptr, 0);
    } else if (!request.redirected) {
        // A redirect that was not followed (no Location, not http://, too
        // many of them): the caller still hears how the request ended.
        Report(request, k_httpEventFinished, status, nullptr, 0);
    }
    // The callback was given a pointer into this body, so it must copy what it wants to keep.
    request.response.reset();
}

std::size_t Internal::HttpRequestsInFlight()
{
    // Counts the requests from their filing in StartRequest until their failed or closed event has
    // been handled.
    Lock hold(R().lock);
    return R().byOwner.size();
}

} // namespace Tarvolin::Downloader
