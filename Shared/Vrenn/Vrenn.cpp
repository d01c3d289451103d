// The text and file fetchers.
#include "Shared/Vrenn/Vrenn.h"

namespace Vrenn {

// --- text fetcher ------------------------------------------------------------------

TextFetcher::TextFetcher(const char* url, REvent* event, uint32_t timeoutMs, uint32_t maximumBytes)
    : m_url(url != nullptr ? url : ""), m_event(event), m_timeoutMs(timeoutMs),
      m_maximumBytes(maximumBytes)
{
}

TextFetcher::~TextFetcher() = default;

void TextFetcher::OnStatusCode(int32_t status) { m_status = status; }

uint32_t TextFetcher::GetTimeoutMs() { return m_timeoutMs; }

bool TextFetcher::IsSynchronous() { return true; }

bool TextFetcher::OnData(const char* data, uint32_t length)
{
    if (data == nullptr || length < 1)
        return true;
    if (m_maximumBytes != k_noLimit) {
        // With a maximum of 10 and 8 bytes held, a piece of 5 finds room for 2: those are kept and
        // the rest is refused. A body of exactly 10 bytes passes uncut, since only a piece longer
        // than the room sets the flag.
        const size_t room = m_text.size() < m_maximumBytes ? m_maximumBytes - m_text.size() : 0;
        if (length > room) {
            m_text.append(data, room);
            // OnFinished needs this flag to tell a stop made here, whose text is kept, from any
            // other unfinished transfer, whose text is dropped.
            m_cut = true;
            return false;
        }
    }
    m_text.append(data, length);
    return true;
}

void TextFetcher::OnFinished(int32_t result)
{
    m_result = result;
    if (result == Tarvolin::URL::kResultFinished) {
        if (m_status == 204)
            m_text.clear();
    } else if (!(result == Tarvolin::URL::kResultDataRefused && m_cut)) {
        // Pieces of a body that did not arrive whole are no answer.
        m_text.clear();
    }
    // Signalled last, because the waiting owner may read the text and the result as soon as the
    // event is set.
    if (m_event != nullptr)
        Tarvolin::Event::Set(m_event);
}

// --- file fetcher ------------------------------------------------------------------

FileFetcher::FileFetcher(const char* url, const char* filePath, REvent* event, uint32_t timeoutMs)
    : m_url(url != nullptr ? url : ""), m_filePath(filePath != nullptr ? filePath : ""),
      m_event(event), m_timeoutMs(timeoutMs)
{
}

FileFetcher::~FileFetcher()
{
    // Still open only when OnFinished has not run since the file was opened, as OnFinished clears
    // the handle.
    if (m_file != nullptr)
        Tarvolin::File::Close(m_file);
}

void FileFetcher::OnStatusCode(int32_t status) { m_status = status; }

uint32_t FileFetcher::GetTimeoutMs() { return m_timeoutMs; }

bool FileFetcher::IsSynchronous() { return true; }

bool FileFetcher::OnData(const char* data, uint32_t length)
{
    if (m_filePath.empty())
        return false;
    // Opening comes before the length test, so an empty first piece still creates or truncates the
    // file.
    if (m_file == nullptr) {
        constexpr Tarvolin::File::OpenMode mode =
            Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite | Tarvolin::File::kOpenCreateTruncate;
        if (!Tarvolin::File::Open(m_filePath.c_str(), mode, &m_file)) {
            // Keeps OnFinished and the destructor from closing a handle that was never opened.
            m_file = nullptr;
            return false;
        }
    }
    if (length == 0)
        return true;
    return data != nullptr && Tarvolin::File::WriteBuffer(m_file, data, length);
}

void FileFetcher::OnFinished(int32_t result)
{
    // A failed close changes only a finished result; an earlier error code is kept as it was.
    if (m_file != nullptr) {
        // A body that does not reach the disk whole is a failed download.
        if (!Tarvolin::File::Close(m_file) && result == Tarvolin::URL::kResultFinished)
            result = Tarvolin::URL::kResultFailed;
        m_file = nullptr;
    }
    m_result = result;
    if (result != Tarvolin::URL::kResultFinished)
        m_filePath.clear();
    if (m_event != nullptr)
        Tarvolin::Event::Set(m_event);
}

} // namespace Vrenn
