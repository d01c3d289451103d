// Helpers of the socket and URL download tests: the main-thread queue that
// stands in for the application's bridge (pumped by the test on its main
// thread), and a download callback that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "System/Net/MainThread.h"
#include "System/Net/URLDownload.h"

namespace Tarvolin::Test {

// The tests' main-thread queue: calls posted from any thread wait here until
// the test pumps the queue on its main thread.
class MainQueue {
public:
    static MainQueue& Instance()
    {
        static MainQueue queue;
        return queue;
    }

    // The bridge installed for the tests.
    static void Bridge(MainThread::Function function, void* argument, bool wait)
    {
        Instance().Push(function, argument, wait);
    }

    void SetMainThread() { m_main = std::this_thread::get_id(); }
    bool OnMainThread() const { return std::this_thread::get_id() == m_main; }

    // Runs queued calls until the predicate holds or the time is over;
    // answers the predicate.
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (done())
                return true;
            Entry entry;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                if (!m_changed.wait_until(lock, end, [this] { return !m_entries.empty(); }))
                    return done();
                entry = m_entries.front();
                m_entries.pop_front();
            }
            entry.function(entry.argument);
            if (entry.ran != nullptr) {
                std::lock_guard<std::mutex> lock(m_lock);
                *entry.ran = true;
                m_changed.notify_all();
            }
        }
    }

    // Runs whatever is queued now (and what those calls queue) for up to
    // timeoutMs.
    void PumpFor(int timeoutMs)
    {
        PumpUntil([] { return false; }, timeoutMs);
    }

    std::size_t Pending()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries.size();
    }

private:
    struct Entry {
        MainThread::Function function = nullptr;
        void* argument = nullptr;
        bool* ran = nullptr;
    };

    void Push(MainThread::Function function, void* argument, bool wait)
    {
        if (wait && OnMainThread()) {
            function(argument);
            return;
        }
        bool ran = false;
        std::unique_lock<std::mutex> lock(m_lock);
        m_entries.push_back(Entry{function, argument, wait ? &ran : nullptr});
        m_changed.notify_all();
        if (wait)
            m_changed.wait(lock, [&] { return ran; });
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Entry> m_entries;
    std::thread::id m_main;
};

// Installs the queue as the bridge for the whole test program and stops the
// URL thread at its end.
class MainQueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        MainQueue::Instance().SetMainThread();
        MainThread::SetBridge(&MainQueue::Bridge);
    }
    void TearDown() override
    {
        URL::Shutdown();
        MainQueue::Instance().PumpFor(100);
        MainThread::SetBridge(nullptr);
    }
};

// A callback with settable answers that records every call it gets, in
// order, with the thread each came on.
class RecordingCallback : public URL::DownloadCallback {
public:
    // Answers.
    const char* ifModifiedSince = nullptr;
    bool wantsBody = true;
    std::uint32_t timeoutMs = 10000;
    URL::ByteRange range;
    bool synchronous = true;
    const char* postData = nullptr;
    const char* contentType = nullptr;
    URL::Cookie cookie;
    // OnData answers false once this many calls have come (0: never).
    int refuseDataAt = 0;
    // IsCancelled answers true once data has come.
    bool cancelAfterData = false;

    // Records.
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::string body;
    int dataCalls = 0;
    int isCancelledCalls = 0;
    std::int32_t status = 0;
    std::string lastModified;
    std::int64_t contentLength = -1;
    std::atomic<int> finishedCount{0};
    std::atomic<std::int32_t> result{-100};
    std::chrono::steady_clock::time_point finishedAt;

    bool Finished() const { return finishedCount.load() > 0; }

    // The events without the data calls.
    std::vector<std::string> EventsWithoutData() const
    {
        std::vector<std::string> kept;
        for (const std::string& e : events)
            if (e.rfind("data", 0) != 0)
                kept.push_back(e);
        return kept;
    }

    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantsBody() override { return wantsBody; }
    void OnLastModified(const char* text) override
    {
        Note(std::string("last-modified ") + text);
        lastModified = text;
    }
    void OnContentLength(std::int64_t length) override
    {
        Note("content-length " + std::to_string(length));
        contentLength = length;
    }
    void OnResponse() override { Note("response"); }
    void OnStatusCode(std::int32_t code) override
    {
        Note("status " + std::to_string(code));
        status = code;
    }
    std::uint32_t GetTimeoutMs() override { return timeoutMs; }
    URL::ByteRange GetRange() override { return range; }
    bool IsCancelled() override
    {
        ++isCancelledCalls;
        return cancelAfterData && dataCalls > 0;
    }
    bool IsSynchronous() override { return synchronous; }
    const char* GetPostData() override { return postData; }
    const char* GetContentType() override { return contentType; }
    URL::Cookie GetCookie() override { return cookie; }
    bool OnData(const char* data, std::uint32_t length) override
    {
        Note("data");
        ++dataCalls;
        body.append(data, length);
        return refuseDataAt == 0 || dataCalls < refuseDataAt;
    }
    void OnFinished(std::int32_t code) override
    {
        Note("finished " + std::to_string(code));
        finishedAt = std::chrono::steady_clock::now();
        result.store(code);
        finishedCount.fetch_add(1);
    }

private:
    void Note(const std::string& event)
    {
        EXPECT_EQ(finishedCount.load(), 0) << "call after OnFinished: " << event;
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
};

} // namespace Tarvolin::Test
