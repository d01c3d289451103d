/*
 * Fetches a manifest into memory by repeating one synchronous download with a time-out that can
 * grow. DownloadManifest runs the installed download function, which answers through an
 * HttpCallback: announced length, data, then a result code and the event that WaitUntilDone
 * consumes. The download function and the starting time-out are shared atomics, so either may
 * change while other threads download; a callback copies the time-out at construction and keeps
 * its own from then on.
 */
#include "System/File/Filestack_Streaming/ManifestDownload.h"

#include <atomic>
#include <cstdint>

#include "System/File/Filestack_Streaming/ManifestText.h"

namespace System_Streaming {

namespace {

bool DownloadWithURL(const char* url, HttpCallback* callback)
{
    return Tarvolin::URL::DownloadURL(url, callback);
}

std::atomic<ManifestDownloadFunction> g_download{DownloadWithURL};
std::atomic<uint32_t> g_initialTimeoutMs{3000};

} // namespace

HttpCallback::HttpCallback() : m_timeoutMs(g_initialTimeoutMs.load(std::memory_order_relaxed))
{
    m_body.reserve(1024);
}

HttpCallback::~HttpCallback()
{
    Tarvolin::Event::Destroy(&m_done);
}

bool HttpCallback::WantsBody()
{
    return true;
}

uint32_t HttpCallback::GetTimeoutMs()
{
    return m_timeoutMs;
}

bool HttpCallback::IsSynchronous()
{
    return true;
}

void HttpCallback::OnContentLength(int64_t length)
{
    // Every Content-Length of the answer comes here: one too large is
    // enough, whatever the others say.
    if (length > int64_t(Tarvolin::File::Manifests::kMaximumManifestBytes))
        m_announcedTooLarge = true;
}

bool HttpCallback::OnData(const char* data, uint32_t length)
{
    // OnContentLength returns nothing and cannot stop the transfer, so its verdict takes effect
    // here, at the first data.
    if (m_announcedTooLarge) {
        m_tooLarge = true;
        return false;
    }
    if (length < 1)
        return true;
    // A body of exactly the maximum still passes. The sum is made in size_t because the 32-bit
    // types could wrap.
    if (size_t(m_received) + length > Tarvolin::File::Manifests::kMaximumManifestBytes) {
        // Refused before it is held whole.
        m_tooLarge = true;
        return false;
    }
    m_body.append(data, length);
    m_received += length;
    return true;
}

void HttpCallback::OnFinished(int32_t resultCode)
{
    // The code and the flag are stored before the event is set, so a woken waiter finds both in
    // place.
    m_resultCode = resultCode;
    m_finished = true;
    Tarvolin::Event::Set(&m_done);
}

void HttpCallback::SetTimeoutMs(uint32_t milliseconds)
{
    m_timeoutMs = milliseconds;
}

void HttpCallback::WaitUntilDone()
{
    // A synchronous download has finished before it returns; the event is
    // then already signalled and the wait only consumes it.
    if (!Tarvolin::Event::Wait(&m_done) && !m_finished)
        return;
    m_finished = false;
}

void HttpCallback::ClearBody()
{
    m_body.clear();
    m_received = 0;
    m_announcedTooLarge = false;
}

Tarvolin::StdString HttpCallback::TakeBody()
{
    Tarvolin::StdString body;
    body.swap(m_body);
    m_received = 0;
    return body;
}

void SetManifestDownloadFunction(ManifestDownloadFunction function)
{
    g_download.store(function != nullptr ? function : DownloadWithURL, std::memory_order_release);
}

ManifestDownloadFunction GetManifestDownloadFunction()
{
    return g_download.load(std::memory_order_acquire);
}

void SetManifestDownloadTimeoutMs(uint32_t milliseconds)
{
    g_initialTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

uint32_t GetManifestDownloadTimeoutMs()
{
    return g_initialTimeoutMs.load(std::memory_order_relaxed);
}

bool DownloadManifest(const char* url, HttpCallback& callback)
{
    // Loaded once, so a replacement installed meanwhile does not split the attempts between two
    // functions.
    const ManifestDownloadFunction download = GetManifestDownloadFunction();
    for (int attempt = 0; attempt < kManifestDownloadAttempts; ++attempt) {
        if (download(url, &callback)) {
            callback.WaitUntilDone();
            if (callback.ResultCode() == kDownloadFinished && !callback.TooLarge())
                return true;
        }
        callback.ClearBody();
        // ClearBody leaves m_tooLarge set, which lets this test and the caller still see it.
        if (callback.TooLarge())
            return false;
        if (callback.ResultCode() == kDownloadTimedOut) {
            const uint32_t timeout = callback.GetTimeoutMs();
            // From 3000 ms, repeated time-outs give 6000, 12000, 24000 and so on; past half the
            // range the value is pinned at UINT32_MAX instead of wrapping.
            callback.SetTimeoutMs(timeout > UINT32_MAX / 2 ? UINT32_MAX : timeout * 2);
        }
    }
    return false;
}

} // namespace System_Streaming
