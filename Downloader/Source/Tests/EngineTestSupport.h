// Helpers of the engine tests: a stand-in download session that gives the
// engine its callbacks, its switches and the manager's worker, runs the
// engine on a thread of its own and records what the engine reports
// (statuses, log lines, port notices, UPnP calls); a test configuration
// on free loopback ports; the engine clock moved by hand; torrents made by
// mktorrent with the installer's top-level keys put in by libtorrent's
// bencoder; and opentracker on the loopback.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/btsession/BTSession.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "System/Net/Tests/NetTestSupport.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader::TestHelp {

// The engine clock: the real one plus an offset the test moves.
class EngineTestClock {
public:
    EngineTestClock() { SetEngineClock(&Now); }
    ~EngineTestClock() { SetEngineClock(nullptr); Offset().store(0); }
    EngineTestClock(const EngineTestClock&) = delete;
    EngineTestClock& operator=(const EngineTestClock&) = delete;
    void AdvanceSeconds(std::uint64_t seconds) { Offset().fetch_add(seconds * 1000); }

private:
    static std::atomic<std::uint64_t>& Offset()
    {
        static std::atomic<std::uint64_t> offset{0};
        return offset;
    }
    static std::uint64_t Now()
    {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
               Offset().load();
    }
};

// What a test configuration starts from: the destination as given, one
// free loopback port (the range is that port too), no local discovery
// unless asked for (a daemon of the machine must never see a test's
// service), no adaptive threshold (it reads and writes the registry).
inline CSessionConfig EngineTestConfig(const std::string& destination, std::uint16_t port)
{
    CSessionConfig config;
    config.m_pathChoice = 0;
    config.m_destination = destination;
    config.m_listenPort = port;
    config.m_firstPort = port;
    config.m_lastPort = port;
    config.m_localDiscoveryOff = 1;
    config.m_adaptiveThreshold = 0;
    config.m_statusInterval = 200;
    return config;
}

// The download session as the engine sees it until the real one lands.
class StandInDownloadSession {
public:
    explicit StandInDownloadSession(CReportParameter* report = nullptr, std::int32_t pathMemoryMode = 0)
        : engine(&OnStatus, &OnLog, &OnChooseFolder, &OnChooseFile, pathMemoryMode, report, &OnPortNotice, &OnUpnp,
                 this)
    {
    }
    ~StandInDownloadSession() { Stop(); }
    StandInDownloadSession(const StandInDownloadSession&) = delete;
    StandInDownloadSession& operator=(const StandInDownloadSession&) = delete;

    std::int32_t Initialise(const CSessionConfig& config, const TorrentMetainfo& meta, std::int32_t mode = 0,
                            const std::string& torrentPath = "")
    {
        initResult = engine.Initialise(config, &stop, &downloadActive, &connected, meta, &overrides, mode,
                                       torrentPath.empty() ? nullptr : torrentPath.c_str());
        return initResult;
    }
    // Runs the engine and the manager's worker (a pass every 50 ms).
    void StartRun()
    {
        m_runner = std::thread([this] {
            const std::int32_t result = engine.Run();
            runResult.store(result);
            runDone.store(true);
        });
        m_worker = std::thread([this] {
            while (!runDone.load() && !stop.load()) {
                if (connectsQueuedPeers)
                    engine.ConnectQueuedPeers();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Stops the run, waits for both threads and tears the engine down.
    void Stop()
    {
        stop.store(1);
        if (m_runner.joinable())
            m_runner.join();
        if (m_worker.joinable())
            m_worker.join();
        if (!m_tornDown) {
            m_tornDown = true;
            engine.Teardown();
        }
    }
    // Waits, pumping the main-thread queue (the URL download of the HTTP
    // piece servers delivers through it) when the test thread is the main
    // thread of the queue.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return condition();
            if (Tarvolin::Test::MainQueue::Instance().OnMainThread())
                Tarvolin::Test::MainQueue::Instance().PumpFor(10);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool WaitForReason(std::int32_t reason, int timeoutMs)
    {
        return WaitFor([&] { return engine.HasReason(reason); }, timeoutMs);
    }

    // ---- what was recorded ----
    SessionStatus LastStatus()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_last;
    }
    std::set<std::int32_t> StatesSeen()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_states;
    }
    std::vector<std::string> Logs()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_logs;
    }
    bool Logged(const std::string& text)
    {
        for (const std::string& line : Logs())
            if (line == text)
                return true;
        return false;
    }
    std::vector<std::pair<std::string, std::uint32_t>> UpnpCalls()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_upnp;
    }
    std::vector<std::pair<std::uint32_t, std::int32_t>> PortNotices()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_ports;
    }
    std::uint32_t StatusCount()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_statusCount;
    }

    std::atomic<std::uint8_t> stop{0};
    std::atomic<std::uint8_t> downloadActive{1};
    std::atomic<std::uint8_t> connected{1};
    // Whether the worker connects the queued peers (a side that only
    // answers leaves them queued).
    bool connectsQueuedPeers = true;
    OverrideMap overrides;
    // The path the choose callbacks answer; empty declines.
    std::string chosenPath;
    std::int32_t chooseCalls = 0;
    std::int32_t initResult = -1;
    std::atomic<std::int32_t> runResult{-1};
    std::atomic<bool> runDone{false};
    BTSession engine;

private:
    static StandInDownloadSession& Self(void* user) { return *static_cast<StandInDownloadSession*>(user); }
    static void OnStatus(const SessionStatus& status, void* user)
    {
        StandInDownloadSession& self = Self(user);
        std::lock_guard<std::mutex> hold(self.m_lock);
        self.m_last = status;
        self.m_states.insert(status.state);
        ++self.m_statusCount;
    }
    static void OnLog(const char* text, void* user)
    {
        StandInDownloadSession& self = Self(user);
        std::lock_guard<std::mutex> hold(self.m_lock);
        self.m_logs.emplace_back(text);
    }
    static bool Choose(char* path, void* user)
    {
        StandInDownloadSession& self = Self(user);
        ++self.chooseCalls;
        if (self.chosenPath.empty())
            return false;
        std::snprintf(path, BTSession::k_pathBufferSize, "%s", self.chosenPath.c_str());
        return true;
    }
    static bool OnChooseFolder(char* path, void* user) { return Choose(path, user); }
    static bool OnChooseFile(char* path, void* user) { return Choose(path, user); }
    static void OnPortNotice(std::uint32_t port, std::int32_t phase, void* user)
    {
        StandInDownloadSession& self = Self(user);
        std::lock_guard<std::mutex> hold(self.m_lock);
        self.m_ports.emplace_back(port, phase);
    }
    static void OnUpnp(const char* address, std::uint32_t port, void* user)
    {
        StandInDownloadSession& self = Self(user);
        std::lock_guard<std::mutex> hold(self.m_lock);
        self.m_upnp.emplace_back(address, port);
    }

    std::mutex m_lock;
    SessionStatus m_last;
    std::set<std::int32_t> m_states;
    std::uint32_t m_statusCount = 0;
    std::vector<std::string> m_logs;
    std::vector<std::pair<std::string, std::uint32_t>> m_upnp;
    std::vector<std::pair<std::uint32_t, std::int32_t>> m_ports;
    std::thread m_runner;
    std::thread m_worker;
    bool m_tornDown = false;
};

// Rewrites a torrent's top-level keys with libtorrent's bencoder: the
// announce URL (when not empty) and the installer's integer and text keys.
// The info dictionary, and so the info hash, stays as it is.
inline bool SetTopLevelKeys(const std::string& python, const std::string& torrent, const std::string& announce,
                            const std::vector<std::pair<std::string, long long>>& integers,
                            const std::vector<std::pair<std::string, std::string>>& texts = {})
{
    std::string script =
        "import sys, libtorrent as lt\n"
        "p = sys.argv[1]\n"
        "d = lt.bdecode(open(p, 'rb').read())\n"
        "a = sys.argv[2]\n"
        "if a: d[b'announce'] = a.encode()\n"
        "rest = sys.argv[3:]\n"
        "for i in range(0, len(rest), 3):\n"
        "    k, t, v = rest[i], rest[i + 1], rest[i + 2]\n"
        "    d[k.encode()] = int(v) if t == 'i' else v.encode()\n"
        "open(p, 'wb').write(lt.bencode(d))\n";
    std::vector<std::string> arguments = {python, "-c", script, torrent, announce};
    for (const auto& [key, value] : integers) {
        arguments.push_back(key);
        arguments.push_back("i");
        arguments.push_back(std::to_string(value));
    }
    for (const auto& [key, value] : texts) {
        arguments.push_back(key);
        arguments.push_back("s");
        arguments.push_back(value);
    }
    const auto run = Tarvolin::Test::RunProgram(arguments, {.input = "", .withStandardError = true});
    return run.exitCode == 0;
}

// opentracker on a free loopback port, admitting the one info hash.
inline bool StartOpentracker(Tarvolin::Test::LoopbackServer& tracker, const std::string& infoHashHex)
{
    const std::string list = tracker.Folder().Path("whitelist.txt");
    if (!Tarvolin::Test::WriteFile(list, infoHashHex + "\n"))
        return false;
    // It drops its rights after start: its folder is opened for passing
    // through and the list for reading.
    chmod(tracker.Folder().Folder().c_str(), 0711);
    chmod(list.c_str(), 0644);
    return tracker.Start({"opentracker", "-i", "127.0.0.1", "-p", "{PORT}", "-P", "{PORT}", "-d",
                          tracker.Folder().Folder(), "-w", "whitelist.txt"});
}

// Waits (up to 30 s) until opentracker's scrape of the torrent counts at
// least one peer under the field ("complete": seeds, "incomplete":
// leechers).
inline bool WaitForScrape(const std::string& python, Tarvolin::Test::LoopbackServer& tracker,
                          const std::array<std::uint8_t, 20>& infoHash, const std::string& field)
{
    std::string url = tracker.Url("/scrape") + "?info_hash=";
    for (const std::uint8_t byte : infoHash) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
        url += escaped;
    }
    const char* script =
        "import sys, time, urllib.request\n"
        "key = ('%d:%si' % (len(sys.argv[2]), sys.argv[2])).encode()\n"
        "end = time.time() + 30\n"
        "while time.time() < end:\n"
        "    try:\n"
        "        body = urllib.request.urlopen(sys.argv[1], timeout=2).read()\n"
        "        at = body.find(key)\n"
        "        if at >= 0 and body[at + len(key):at + len(key) + 2] != b'0e':\n"
        "            sys.exit(0)\n"
        "    except Exception:\n"
        "        pass\n"
        "    time.sleep(0.2)\n"
        "sys.exit(1)\n";
    return Tarvolin::Test::RunProgram({python, "-c", script, url, field}, {.input = "", .withStandardError = true})
               .exitCode == 0;
}

} // namespace Tarvolin::Downloader::TestHelp
