// The downloader's small HTTP/1.0 client (tracker announces): one GET with
// "Connection: Close" over the connection layer, the response parsed as it
// arrives (status line, headers, a body by Content-Length, by byte range or
// in chunks), redirects followed, and one callback that tells the caller
// "connected", "connect failed" and, when the server closes the connection,
// "finished" with the status and the whole body.
//
// Every request ends with exactly one of "connect failed" or "finished"
// (unless HttpGet answers 0 for a URL it refuses). A finished event whose
// size is k_httpFailedSize (-1 as a signed number) reports a response that
// could not be taken: a body larger than 4 MiB, a length or range that is
// not a number, a chunk size past the cap, or a body cut short by the close.
//
// HttpGet runs on the caller's thread; everything else, the caller's
// callbacks included, runs on the connection layer's I/O thread, except that
// events 1 and 3 can arrive on the caller's thread during HttpGet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"

namespace Tarvolin::Downloader {

// Events of a request.
enum HttpGetEventCode : std::int32_t {
    k_httpEventConnected = 1,
    k_httpEventConnectFailed = 3,
    k_httpEventFinished = 4,
};

inline constexpr std::uint32_t k_httpMaximumBody = 4u << 20;
inline constexpr std::uint32_t k_httpFailedSize = 0xFFFFFFFFu;
inline constexpr std::int32_t k_httpMaximumRedirects = 5;
inline constexpr std::size_t k_httpRequestRoom = 4096;
inline constexpr std::size_t k_httpURLPartRoom = 2049;
inline constexpr std::size_t k_httpLineRoom = 1460;
inline constexpr std::uint32_t k_httpNoChunk = 0xFFFFFFFFu;

// (event, status, user value, data, size). Data and size are the body of a
// 2xx response for event 4 (valid only during the call), else null and 0.
using HttpGetEvent = void (*)(std::int32_t event, std::int32_t status, std::uint32_t user,
                              const std::uint8_t* data, std::uint32_t size);
// May rewrite the request text in place (room bytes, NUL-terminated) before
// it is sent.
using HttpRequestEditor = void (*)(ConnHandle handle, char* request, std::uint32_t room);

// The names whose values a response keeps, in slot order.
inline constexpr std::size_t k_httpHeaderCount = 32;
extern const char* const HttpHeaderNames[k_httpHeaderCount];
enum HttpHeaderSlot : std::size_t {
    k_httpContentLength = 8,
    k_httpContentRange = 10,
    k_httpLocation = 23,
    k_httpTransferEncoding = 30,
};

// Starts a request: 0 when it cannot start (the layer is not running, the
// URL does not parse or its host or path does not fit 2048 characters;
// nothing is reported then). A host that does not resolve is reported as a
// failed connect (event 3, on the caller's thread) and answers 0 too.
ConnHandle HttpGet(const char* url, std::uint32_t user, HttpGetEvent callback, HttpRequestEditor editor);
// Asks the layer to close the request's connection (nothing for 0).
void HttpGetClose(ConnHandle handle);

// Splits an "http://host[:port]/path" URL (the scheme may be missing, or
// written "http:\\"; it is compared without regard to case). The port is 80
// unless one follows the host. False when the host is empty or does not fit
// its room, when a port is not in 1..65535 or no path follows it, or when the
// path does not fit; the outputs then hold what was parsed.
bool ParseHttpURL(const char* url, std::uint16_t* port, char* host, std::size_t hostRoom, char* path,
                  std::size_t pathRoom);

// ---- the response parser (also fed directly by tests and the fuzz target) ----

enum HttpParseState : std::int32_t {
    k_httpParseStatus = 0,
    k_httpParseChunkSize = 1,
    k_httpParseHeaders2xx = 2,
    k_httpParseHeaders3xx = 3,
    k_httpParseBody = 4,
};

struct HttpResponse {
    std::string headers[k_httpHeaderCount];
    bool hasBody = false;          // a 2xx response
    std::uint32_t capacity = 0;
    std::uint32_t expected = 0;
    std::uint32_t size = 0;
    std::uint32_t remainingChunk = k_httpNoChunk;
    bool lengthKnown = false;      // from Content-Length or Content-Range
    bool bodyStarted = false;      // the headers ended
    std::vector<std::uint8_t> body;
};

struct HttpRequestState {
    std::int32_t status = 0;
    std::uint32_t position = 0;    // scan position within the pending bytes
    bool pendingCR = false;
    std::int32_t parseState = k_httpParseStatus;
    std::unique_ptr<HttpResponse> response;
    std::uint32_t user = 0;
    HttpGetEvent callback = nullptr;
    std::int32_t redirects = 0;    // redirects followed to reach this request
    bool complete = false;         // one response was taken; the rest is ignored
    bool failed = false;
    bool redirected = false;       // a redirected request reports instead
};

// Reads one line from data[position...]: false when no complete line is
// there yet (consumed = line start; position then counts from the line
// start); otherwise copies it into `line` (without CR and LF, a backspace
// removing the byte before it, cut at room - 1 bytes) and moves line start,
// position and consumed behind it.
bool ReadHttpLine(const std::uint8_t* data, std::uint32_t length, std::uint32_t* lineStart,
                  std::uint32_t* position, bool* pendingCR, std::uint32_t* consumed, char* line,
                  std::size_t room);
void HandleHttpLine(HttpRequestState& request, const char* line);
void ParseHttpHeader(HttpResponse& response, HttpRequestState& request, const char* line);
// Parses what the layer delivered; `consumed` tells how many bytes it may
// drop (the rest comes again, in front of new bytes).
void HandleHttpData(HttpRequestState& request, const std::uint8_t* data, std::uint32_t length,
                    std::uint32_t* consumed);
// Reports the response at the close.
void FinishHttpRequest(HttpRequestState& request);

namespace Internal {
// Requests whose connection has not ended yet.
std::size_t HttpRequestsInFlight();
} // namespace Internal

} // namespace Tarvolin::Downloader
