// Downloading a manifest named by an "http://" URL: the callback that
// collects the body, and the five attempts every manifest reader makes.
//
// The callback is a Tarvolin::URL download callback: it asks for the body,
// synchronously, with its own time-out, and collects the body and the
// result code. Downloads go through Tarvolin::URL::DownloadURL. Tests and
// fuzz targets can put a download function of their own in its place (one
// shaped as DownloadURL, answering through the same callback); it is never
// a second way onto the network.
#pragma once

#include <cstdint>

#include "System/Event.h"
#include "System/Memory.h"
#include "System/Net/URLDownload.h"

namespace System_Streaming {

class HttpCallback : public Tarvolin::URL::DownloadCallback {
public:
    HttpCallback();
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    // The answers of a URL download's callback.
    bool WantsBody() override;
    std::uint32_t GetTimeoutMs() override;
    bool IsSynchronous() override;
    // A body whose announced length passes the largest manifest held whole
    // (64 MiB) is refused at its first byte.
    void OnContentLength(std::int64_t length) override;
    // Appends the bytes (length 1 or more) and counts them; false once the
    // body would pass 64 MiB.
    bool OnData(const char* data, std::uint32_t length) override;
    // Stores the result code and signals the done event.
    void OnFinished(std::int32_t resultCode) override;

    void SetTimeoutMs(std::uint32_t milliseconds);

    // Waits until OnFinished has been called (at once for a synchronous
    // download, which finishes before it returns).
    void WaitUntilDone();
    // Forgets the body and the received count before another attempt (the
    // result code and the time-out stay).
    void ClearBody();

    const Tarvolin::StdString& Body() const { return m_body; }
    // Hands the body over (the callback keeps an empty one).
    Tarvolin::StdString TakeBody();
    std::uint32_t Received() const { return m_received; }
    std::int32_t ResultCode() const { return m_resultCode; }
    bool TooLarge() const { return m_tooLarge; }

private:
    Tarvolin::StdString m_body;
    std::uint32_t m_received = 0;
    std::int32_t m_resultCode = 0;
    std::uint32_t m_timeoutMs;
    REvent m_done;
    bool m_finished = false;
    bool m_tooLarge = false;
    bool m_announcedTooLarge = false;
};

// A download shaped as Tarvolin::URL::DownloadURL: true when the request
// finished successfully (synchronous) or was started; the callback's
// OnFinished gets the result code.
using ManifestDownloadFunction = bool (*)(const char* url, HttpCallback* callback);

// Puts a download function of the caller's in the place of DownloadURL
// (tests and fuzz targets); null puts DownloadURL back.
void SetManifestDownloadFunction(ManifestDownloadFunction function);
// The function downloads go through (DownloadURL's unless replaced).
ManifestDownloadFunction GetManifestDownloadFunction();

// The time-out a new callback starts with (3000 ms unless changed).
void SetManifestDownloadTimeoutMs(std::uint32_t milliseconds);
std::uint32_t GetManifestDownloadTimeoutMs();

// DownloadURL's result codes the readers look at.
constexpr std::int32_t kDownloadFinished = Tarvolin::URL::kResultFinished;
constexpr std::int32_t kDownloadTimedOut = Tarvolin::URL::kResultTimedOut;

// The number of attempts a manifest download makes.
constexpr int kManifestDownloadAttempts = 5;

// Up to five attempts of the URL into the callback: an attempt succeeds
// when the download returns true and finishes with result 0; after a failed
// one the body is cleared, and after result 2 (timed out) the time-out
// doubles. The result code is kept from one attempt to the next. A body
// that would pass 64 MiB ends the attempts at once (TooLarge). True on
// success, the body in the callback.
bool DownloadManifest(const char* url, HttpCallback& callback);

} // namespace System_Streaming
