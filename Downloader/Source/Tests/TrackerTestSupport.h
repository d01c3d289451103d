// Helpers of the tracker client and HTTP direct download tests: a stand-in
// engine that supplies the identity, counters, switches and peer queue and
// records reasons and log lines; connection counts set by hand; a rig of
// real storage, piece storage wrapper and piece picker under an HTTP direct
// download; and a tick loop that pumps the main-thread queue the URL
// download delivers through.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/HttpDirectDownloader.h"
#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/PiecePicker.h"
#include "Downloader/Source/RateMeasure.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "Downloader/Source/TrackerClient.h"
#include "System/Net/Tests/NetTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader::TestHelp {

// The engine as the tracker client and the HTTP direct download see it.
// Everything it is told is kept under one lock (the announce threads call
// it too).
class StandInEngine : public TrackerSession, public HttpDirectSession {
public:
    // No lock is taken here, as no other thread can know the object yet.
    StandInEngine()
    {
        // Gives twenty different, repeatable bytes from 0x10 up to 0x95 (16 + 19 * 7 = 149), so
        // the cast never cuts a value.
        for (std::size_t i = 0; i < infoHash.size(); ++i)
            infoHash[i] = static_cast<std::uint8_t>(0x10 + i * 7);
        MakePeerId(&peerId, &key, "/stand-in/engine");
    }

    // ---- TrackerSession ----
    const std::uint8_t* GetInfoHash() const override { return infoHash.data(); }
    // Returns a copy made under the lock, because RenewPeerId may rewrite the string while an
    // announce thread is asking for it.
    std::string GetPeerId() const override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return peerId;
    }
    std::string GetTrackerKey() const override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return key;
    }
    // Replaces id and key under one hold of the lock. Only these calls are counted; the identity
    // made in the constructor is not a renewal.
    void RenewPeerId() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        MakePeerId(&peerId, &key, "/stand-in/engine");
        ++renewals;
    }
    std::uint32_t GetListenPort() const override { return listenPort; }
    TrackerAnnounceFigures GetAnnounceFigures() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return figures;
    }
    // Only counts the call. The figures stay as SetFigures left them, so a test that wants lower
    // peaks afterwards has to set them itself.
    void ResetAnnouncePeaks() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ++peakResets;
    }
    bool IsStopRequested() const override { return stop.load(); }
    bool IsConnectedSwitchOn() const override { return connected.load(); }
    // Raises a flag for the test to read. It does not touch stop, so IsStopRequested keeps its
    // answer.
    void SetErrorStop() override { errorStop.store(true); }
    // Keeps the argument of each call in call order, which lets a test check both how often and
    // for which kind of announce the marks were reset.
    void ResetCompletionAnnounceMarks(bool completedAnnounce) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        markResets.push_back(completedAnnounce);
    }
    // Keeps each reason once, in the order of first arrival: adding 3, 5, 3 leaves 3, 5.
    void AddReason(std::int32_t reason) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
            reasons.push_back(reason);
    }
    // Removing a reason that is not there changes nothing.
    void RemoveReason(std::int32_t reason) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        reasons.erase(std::remove(reasons.begin(), reasons.end(), reason), reasons.end());
    }
    void SendLog(const std::string& text) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        logs.push_back(text);
    }
    void WriteSessionLog(const std::string& line) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        sessionLines.push_back(line);
    }
    // Appends the batch as it comes, with no filter and no check for duplicates, so a test sees
    // exactly what the client handed over.
    void QueuePeers(const std::vector<PeerAddress>& peers) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        queue.insert(queue.end(), peers.begin(), peers.end());
    }
    // Keeps just the latest address; an earlier one is overwritten.
    void SetTrackerReportedAddress(const std::string& address) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        reportedAddress = address;
    }
    // Answers from the field the test sets. SetDirectThreshold does not switch it on.
    bool IsThresholdLoaded() const override { return thresholdLoaded; }
    void SetDirectThreshold(std::uint32_t threshold) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        directThreshold = threshold;
    }
    // Null until a test or HttpDirectRig fills it in. The engine does not own the download, so the
    // pointer is good only while its owner lives.
    HttpDirectDownloader* GetHttpDirectDownloader() override { return direct; }

    // ---- HttpDirectSession ----
    std::uint32_t GetDownloadRate() override { return downloadRate.load(); }
    std::int32_t GetCurrentMode() const override { return mode; }
    // Hands out a reference to the member itself, so the config must not be changed while another
    // thread may be reading it.
    const CSessionConfig& GetSessionConfig() const override { return config; }

    // ---- reading what was recorded ----
    std::vector<std::int32_t> Reasons() const
    {
        // Like the other readers here, returns a copy, so the test can walk through it while
        // announce threads go on recording.
        std::lock_guard<std::mutex> hold(m_lock);
        return reasons;
    }
    bool HasReason(std::int32_t reason) const
    {
        // Reasons() takes the lock itself. Holding m_lock around this call would lock a std::mutex
        // twice on one thread, which is not allowed.
        const auto all = Reasons();
        return std::find(all.begin(), all.end(), reason) != all.end();
    }
    std::vector<std::string> Logs() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return logs;
    }
    std::vector<std::string> SessionLines() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return sessionLines;
    }
    std::vector<PeerAddress> Queue() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return queue;
    }
    std::string ReportedAddress() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return reportedAddress;
    }
    std::uint32_t DirectThreshold() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return directThreshold;
    }
    int PeakResets() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return peakResets;
    }
    int Renewals() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return renewals;
    }
    std::vector<bool> MarkResets() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return markResets;
    }
    bool Logged(const std::string& text) const
    {
        const auto all = Logs();
        // Matches a whole entry, not a part of one.
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    bool LoggedToSession(const std::string& line) const
    {
        const auto all = SessionLines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Forgets what was recorded (not the identity or the switches).
    void ClearRecords()
    {
        // One hold for all of it, so no recording lands between two of the clears. The renewal
        // count, the figures and the errorStop flag are kept, so Renewals() counts over the
        // engine's whole life.
        std::lock_guard<std::mutex> hold(m_lock);
        reasons.clear();
        logs.clear();
        sessionLines.clear();
        queue.clear();
        markResets.clear();
        reportedAddress.clear();
        directThreshold = 0;
        peakResets = 0;
    }
    void SetFigures(const TrackerAnnounceFigures& value)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        figures = value;
    }

    // Identity and switches (set before the client runs).
    std::array<std::uint8_t, 20> infoHash{};
    std::uint32_t listenPort = 6881;
    // Atomic, like the other switches a test may flip while client threads are running; the plain
    // fields around them have no such protection.
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{true};
    std::atomic<bool> errorStop{false};
    bool thresholdLoaded = false;
    HttpDirectDownloader* direct = nullptr;
    std::atomic<std::uint32_t> downloadRate{0};
    std::int32_t mode = k_modeNormal;
    CSessionConfig config;

private:
    // Guards the private fields below. Mutable because the const readers must lock it too.
    mutable std::mutex m_lock;
    std::string peerId;
    std::string key;
    TrackerAnnounceFigures figures;
    int peakResets = 0;
    int renewals = 0;
    std::vector<bool> markResets;
    std::vector<std::int32_t> reasons;
    std::vector<std::string> logs;
    std::vector<std::string> sessionLines;
    std::vector<PeerAddress> queue;
    std::string reportedAddress;
    std::uint32_t directThreshold = 0;
};

// Connection counts set by hand.
class FixedCounts : public TrackerConnectionCounts {
public:
    std::uint32_t CountConnections() override { return connections; }
    std::uint32_t CountInterested() override { return interested; }
    // Plain fields without a lock: change them only while no other thread is counting.
    std::uint32_t connections = 0;
    std::uint32_t interested = 0;
};

// The tracker client's clock, set by hand; installed for the holder's life.
class TrackerTestClock {
public:
    // The time is set before the clock is installed, so the first reading already gives start. The
    // time is static and shared, so keep one holder alive at a time: a second would overwrite the
    // first one's time, and whichever ends first uninstalls the clock for both.
    explicit TrackerTestClock(std::uint32_t start) { s_now = start; SetTrackerClock(&Now); }
    ~TrackerTestClock() { SetTrackerClock(nullptr); }
    TrackerTestClock(const TrackerTestClock&) = delete;
    TrackerTestClock& operator=(const TrackerTestClock&) = delete;
    void Set(std::uint32_t now) { s_now = now; }
    // Unsigned arithmetic wraps: from 0xFFFFFFF0 an advance of 0x20 gives 0x10, so a test can step
    // over the end of the 32-bit range.
    void Advance(std::uint32_t ms) { s_now += ms; }
    std::uint32_t Get() const { return s_now; }

private:
    static std::uint32_t Now() { return s_now.load(); }
    // Static because Now() has no object to read from, and atomic because the client's threads may
    // ask while the test moves the time.
    static inline std::atomic<std::uint32_t> s_now{0};
};

// Polls every 5 ms until the condition holds or the time is over.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    return Tarvolin::Test::WaitUntil(condition, timeoutMs);
}

// Real storage, wrapper and picker of a test torrent, with the session's
// measures and an HTTP direct download over them. Member order is
// destruction order in reverse: the download goes first.
class HttpDirectRig {
public:
    struct Options {
        std::uint32_t pieceLength = 16384;
        std::int64_t chunkLength = 0;        // 0: the piece length
        std::uint32_t threshold = 5000;
        std::vector<ServerEntry> servers;
        // Pieces already on disk before the wrapper looks.
        std::vector<std::uint32_t> present;
    };

    // Builds the parts from the bottom up: the file on disk, storage and wrapper, then picker and
    // progress, then the download. A failed step leaves ok false, so check ok before using the
    // pointers.
    HttpDirectRig(const std::string& folder, std::string data, const Options& options, StandInEngine& engine)
        : torrent(folder, {{"data.bin", std::move(data)}}, options.pieceLength)
    {
        // Starts as zeros of the full length and gets only the present pieces' real bytes, so the
        // other pieces do not hold the torrent's data. With 16384-byte pieces, piece 2 goes in at
        // 32768.
        std::string onDisk(torrent.Data().size(), '\0');
        for (const std::uint32_t piece : options.present) {
            const std::string bytes = torrent.Piece(piece);
            // Takes out as many bytes as it puts in, so the file keeps its length even when the
            // last piece is short.
            onDisk.replace(std::size_t(piece) * options.pieceLength, bytes.size(), bytes);
        }
        // With no piece present the rig writes no data file at all.
        if (!options.present.empty())
            ok = TestTorrent::WriteWithFolders(torrent.Path("data.bin"), onDisk);
        // The order matters: the wrapper is given the storage, which has to be initialized first.
        // The && chain stops at the first failure.
        ok = ok && storage.Initialize(torrent.Entries(), 0, 0) &&
             wrapper.Initialize(&storageSession, &storage, 16384, torrent.Digests(), options.pieceLength, 1,
                                nullptr, 0, 0, nullptr);
        // Leaves pieces, picker, progress and direct null, and engine.direct as it was.
        if (!ok)
            return;
        pieces = std::make_unique<StorageWrapperPieces>(wrapper);
        picker = std::make_unique<PiecePicker>(pieces.get(), static_cast<std::int32_t>(torrent.PieceCount()), 4);
        // Created only now because the amount left is known once the wrapper is initialized with
        // the pieces already on disk.
        progress = std::make_unique<ProgressMeasure>(wrapper.GetAmountLeft());
        // Carries the pieces the wrapper already has over to the picker, before the download
        // starts to use it.
        for (std::uint32_t piece = 0; piece < torrent.PieceCount(); ++piece)
            if (wrapper.HavePiece(piece))
                picker->Complete(piece);
        direct = std::make_unique<HttpDirectDownloader>(
            engine, wrapper, picker.get(), downloadRate, *progress, fastDownloadRate, 20.0, options.pieceLength,
            options.chunkLength > 0 ? options.chunkLength : options.pieceLength, torrent.PieceCount(),
            options.threshold, options.servers);
        // Lets the tracker client reach this download through GetHttpDirectDownloader.
        engine.direct = direct.get();
    }

    // Asks the wrapper rather than the picker, so the answer rests on what storage holds.
    bool HasAll() const
    {
        for (std::uint32_t piece = 0; piece < torrent.PieceCount(); ++piece)
            if (!wrapper.HavePiece(piece))
                return false;
        return true;
    }

    // Ticks the download (as the session's thread) and pumps the main-thread
    // queue until the condition holds or the time is over.
    bool TickUntil(const std::function<bool()>& done, int timeoutMs)
    {
        // A steady clock, so a change of the system time cannot shorten or stretch the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before the first tick; if it already holds, nothing is ticked.
        // The time limit is looked at once a round, so the call can overrun it by one tick and one
        // pump.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return done();
            // Tick and pump alternate on the calling thread. Without the pump, the URL download's
            // results would stay in the main-thread queue and the condition might never come true.
            direct->Tick();
            Tarvolin::Test::MainQueue::Instance().PumpFor(5);
        }
        return true;
    }

    TestTorrent torrent;
    // False once any setup step has failed; later steps do not set it back.
    bool ok = true;
    RecordingSession storageSession;
    TorrentStorage storage;
    StorageWrapper wrapper;
    // Held by pointer, like the picker, progress and download, because they can be built only
    // after the wrapper is initialized in the constructor's body.
    std::unique_ptr<StorageWrapperPieces> pieces;
    std::unique_ptr<PiecePicker> picker;
    RateMeasure downloadRate{20.0, 1.0};
    RateMeasure fastDownloadRate{20.0, 1.0};
    std::unique_ptr<ProgressMeasure> progress;
    std::unique_ptr<HttpDirectDownloader> direct;
};

// Builds a server entry by hand. The default range, 0 to 0xFFFFFFFF, is the one the reply tests
// expect for servers named without a range.
inline ServerEntry Server(const std::string& url, std::uint32_t begin = 0, std::uint32_t end = 0xFFFFFFFFu)
{
    ServerEntry entry;
    entry.url = url;
    entry.begin = begin;
    entry.end = end;
    return entry;
}

} // namespace Tarvolin::Downloader::TestHelp
