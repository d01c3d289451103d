// Downloading a manifest named by an "http://" URL: the callback that
// collects the body, and the five attempts every manifest reader makes.
//
// The callback answers the questions of a URL download (Tarvolin::URL's
// DownloadCallback: body wanted, time-out, synchronous) and receives the
// body and the result code. The download itself goes through one function
// pointer, the manifest download function; until one is installed every
// download fails at once, as a DownloadURL that cannot make a request does
// (false, no result). The URL download installs DownloadURL there.
#pragma once

#include <cstdint>

#include "System/Event.h"
#include "System/Memory.h"

namespace System_Streaming {

class HttpCallback {
public:
    HttpCallback();
    virtual ~HttpCallback();
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    // The answers of a URL download's callback.
    virtual bool WantsBody();
    virtual uint32_t GetTimeoutMs();
    virtual bool IsSynchronous();
    // Appends the bytes (length 1 or more) and counts them; false once the
    // body would pass the largest manifest held whole (64 MiB).
    virtual bool OnData(const char* data, uint32_t length);
    // Stores the result code and signals the done event.
    virtual void OnFinished(int32_t resultCode);

    void SetTimeoutMs(uint32_t milliseconds);

    // Waits until OnFinished has been called (at once for a synchronous
    // download, which finishes before it returns).
    void WaitUntilDone();
    // Forgets the body and the received count before another attempt (the
    // result code and the time-out stay).
    void ClearBody();

    const Tarvolin::StdString& Body() const { return m_body; }
    uint32_t Received() const { return m_received; }
    int32_t ResultCode() const { return m_resultCode; }
    bool TooLarge() const { return m_tooLarge; }

private:
    Tarvolin::StdString m_body;
    uint32_t m_received = 0;
    int32_t m_resultCode = 0;
    uint32_t m_timeoutMs;
    REvent m_done;
    bool m_finished = false;
    bool m_tooLarge = false;
};

// The download: true when the request finished successfully (synchronous)
// or was started; the callback's OnFinished gets the result code. Shaped
// as Tarvolin::URL::DownloadURL.
using ManifestDownloadFunction = bool (*)(const char* url, HttpCallback* callback);

// Installs the download function (null: every download fails at once).
void SetManifestDownloadFunction(ManifestDownloadFunction function);
ManifestDownloadFunction GetManifestDownloadFunction();

// The time-out a new callback starts with (3000 ms unless changed).
void SetManifestDownloadTimeoutMs(uint32_t milliseconds);
uint32_t GetManifestDownloadTimeoutMs();

// DownloadURL's result codes the readers look at.
constexpr int32_t kDownloadFinished = 0;
constexpr int32_t kDownloadTimedOut = 2;

// The number of attempts a manifest download makes.
constexpr int kManifestDownloadAttempts = 5;

// Up to five attempts of the URL into the callback: an attempt succeeds
// when the download returns true and finishes with result 0; after a failed
// one the body is cleared, and after result 2 (timed out) the time-out
// doubles. The result code is kept from one attempt to the next. A body
// that grows past 64 MiB ends the attempts at once (TooLarge). True on
// success, the body in the callback.
bool DownloadManifest(const char* url, HttpCallback& callback);

} // namespace System_Streaming
