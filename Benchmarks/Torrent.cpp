// The BitTorrent engine against aria2c: torrents of 64 MiB and 256 MiB,
// eight files each in 256 KiB pieces (made by mktorrent), are downloaded on
// the loopback from the same four seeds (transmission-daemon, two
// python3-libtorrent sessions and an aria2c seed), found through the same
// opentracker, by our engine and by aria2c, each into a fresh folder that
// is removed afterwards. The two downloaders take turns, and the best of
// several runs of each counts, so that neither always meets a warmer page
// cache or a quieter machine. The ratio of the two times is printed with
// its goal, and the ratio's growth from 64 MiB to 256 MiB.
//
// Then the same for the 64 MiB torrent with every seed held to an upload
// rate far below what aria2c reaches from unthrottled seeds; aria2c's time
// is compared with the least time the cap allows, to show that the cap
// binds.
//
// Then each kind of seed alone, unthrottled: the 256 MiB data under a
// torrent of its own per kind (another name, so another info hash: the
// tracker names that seed only), downloaded from a lone
// transmission-daemon (20 upload slots), a lone python3-libtorrent session
// and a lone aria2c seed. These runs are timed from the first piece on disk
// to the end, for both downloaders alike: a seed's first unchoke may wait for its periodic
// rechoke (transmission's comes up to 10 s after the connection, for any
// client), which says nothing of the downloader. From transmission ours
// runs twice per round, at the default maxRequests (200) and with
// "[Downloader]maxRequests" at 500: transmission answers in bursts every
// 500 ms the requests it holds at that moment, so the requests kept in
// flight set the rate.
//
// TARVOLIN_BENCH_TORRENT_RUNS sets the runs of each downloader per setting
// (3 at first; the capped setting has at most 2), and the load of the
// machine is printed before and after and with every figure, since the
// machine may be shared.
// TARVOLIN_BENCH_TORRENT_LARGE_MIB adds a third, larger torrent of that
// many MiB (at most 4096; its data is made in the benchmark's folder); the
// rate of each downloader at the margin, over the bytes past the smaller
// sizes, is printed beside the ratios.
//
// TARVOLIN_BENCH_TORRENT_TIMELINE names a file to which every timed run
// appends its timeline: every 100 ms the bytes on disk in the destination
// (allocated blocks, so pieces written), and for our runs the bytes this
// process read and wrote and each of its threads' processor time, the
// peers' status and the engine's log lines; then when our run saw the
// download complete, joined its threads and tore the engine down. It costs
// a little processor time; take figures without it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/btsession/BTSession.h"
#include "System/Log.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace Tarvolin::Downloader;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::FreeLoopbackPort;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RunProgram;

constexpr int k_limitSeconds = 600;
// How long a seed stays at most: longer than any setting runs (the seeds'
// script has the same limit), so that none leaves in the middle of one.
constexpr int k_seedSeconds = 3600;
constexpr int k_seedCount = 4;
// The held seeds' upload rate, each: 4 MiB/s for the four, a quarter of
// what aria2c gets from them unthrottled here.
constexpr std::uint32_t k_heldRate = 1024 * 1024;
constexpr double k_goal = 1.25;

// The larger torrent's size in MiB, or 0 when it is not asked for.
int LargeMib()
{
    static const int mib = int(Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_TORRENT_LARGE_MIB", 0, 4096));
    return mib > 256 ? mib : 0;
}

std::string Python()
{
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const auto run = RunProgram({candidate, "-c", "import libtorrent"}, {.input = "", .withStandardError = true});
        if (run.exitCode == 0)
            return candidate;
    }
    return "";
}

std::string LoadAverage()
{
    std::string text = ReadFile("/proc/loadavg");
    const std::size_t cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return cut == std::string::npos ? text : text.substr(0, cut);
}

bool WaitForText(const std::string& path, const std::string& text, BackgroundProgram& program)
{
    return Tarvolin::Test::WaitUntil(
        [&] { return ReadFile(path).find(text) != std::string::npos || !program.Running(); },
        k_limitSeconds * 1000) &&
           ReadFile(path).find(text) != std::string::npos;
}

// The bytes allocated to the files under `folder` (sparse files count only
// what was written), but those whose names end in `except` (when given).
std::uint64_t AllocatedBytes(const std::string& folder, const std::string& except = {})
{
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!except.empty() && name.size() >= except.size() &&
            name.compare(name.size() - except.size(), except.size(), except) == 0)
            continue;
        struct stat info{};
        if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            total += std::uint64_t(info.st_blocks) * 512;
    }
    return total;
}

// This process's threads that have used processor time, each
// "thread id:name=cpu seconds" (user and system), from /proc.
std::string ThreadTimes()
{
    std::string text;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return text;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string stat = ReadFile(std::string("/proc/self/task/") + entry->d_name + "/stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        for (char& c : name)
            if (c == ' ')
                c = '_';
        // After the name: the state (field 3), then fields 4 on; utime and
        // stime are fields 14 and 15.
        const char* p = stat.c_str() + close + 2;
        for (int field = 3; field < 14 && *p != 0; ++field) {
            const char* space = std::strchr(p, ' ');
            p = space != nullptr ? space + 1 : "";
        }
        char* end = nullptr;
        const double user = std::strtod(p, &end);
        const double seconds = (user + std::strtod(end, nullptr)) / tick;
        if (seconds < 0.005)
            continue;
        char field[320];
        std::snprintf(field, sizeof field, " %s:%s=%.2f", entry->d_name, name.c_str(), seconds);
        text += field;
    }
    closedir(tasks);
    return text;
}

// The timeline of one run, when asked for: sampled on a thread of its own.
class Timeline {
public:
    Timeline(const std::string& label, const std::string& destination, bool ours)
        : m_destination(destination), m_ours(ours)
    {
        const char* path = std::getenv("TARVOLIN_BENCH_TORRENT_TIMELINE");
        if (path == nullptr || *path == 0)
            return;
        m_out = std::fopen(path, "a");
        if (m_out == nullptr)
            return;
        std::fprintf(m_out, "== %s\n", label.c_str());
        m_start = std::chrono::steady_clock::now();
        m_thread = std::thread([this] { Sample(); });
    }
    ~Timeline()
    {
        if (m_out == nullptr)
            return;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        Line("end");
        std::fclose(m_out);
    }
    void Mark(const char* what)
    {
        if (m_out != nullptr)
            Line(what);
    }
    bool On() const { return m_out != nullptr; }
    // A line the engine logs.
    void EngineLog(const char* text)
    {
        std::lock_guard<std::mutex> hold(m_print);
        const std::chrono::duration<double> at = std::chrono::steady_clock::now() - m_start;
        std::fprintf(m_out, "%7.3f log        %s\n", at.count(), text);
    }
    // Each peer: MiB received, requests out, whether it chokes us.
    void Peers(const SessionStatus& status)
    {
        std::string text;
        for (const PeerInfo& peer : status.peers) {
            char field[160];
            std::snprintf(field, sizeof field, " %s=%lluM/%u%s", peer.address.c_str(),
                          (unsigned long long)(peer.downloaded >> 20), peer.activeDownloadRequests,
                          peer.downloadChoked ? "/choked" : "");
            text += field;
        }
        std::lock_guard<std::mutex> hold(m_print);
        const std::chrono::duration<double> at = std::chrono::steady_clock::now() - m_start;
        std::fprintf(m_out, "%7.3f peers     %s\n", at.count(), text.c_str());
    }

private:
    void Line(const char* what)
    {
        std::lock_guard<std::mutex> hold(m_print);
        const std::chrono::duration<double> at = std::chrono::steady_clock::now() - m_start;
        std::string io;
        if (m_ours) {
            const std::string text = ReadFile("/proc/self/io");
            const std::size_t r = text.find("rchar: "), w = text.find("wchar: ");
            if (r != std::string::npos && w != std::string::npos)
                io = " read=" + std::to_string(std::strtoull(text.c_str() + r + 7, nullptr, 10) >> 20) +
                     "M written=" + std::to_string(std::strtoull(text.c_str() + w + 7, nullptr, 10) >> 20) + "M";
        }
        std::fprintf(m_out, "%7.3f %-10s disk=%lluM%s%s\n", at.count(), what,
                     (unsigned long long)(AllocatedBytes(m_destination) >> 20), io.c_str(),
                     m_ours ? ThreadTimes().c_str() : "");
    }
    void Sample()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        while (!m_wake.wait_for(hold, std::chrono::milliseconds(100), [&] { return m_stop; })) {
            hold.unlock();
            Line("");
            hold.lock();
        }
    }

    std::string m_destination;
    bool m_ours = false;
    std::FILE* m_out = nullptr;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_lock, m_print;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

Timeline* g_timeline = nullptr;

void Mark(const char* what)
{
    if (g_timeline != nullptr)
        g_timeline->Mark(what);
}

// The seeds of a setting: all four kinds together, or one kind alone.
enum class Seeds { k_all, k_transmission, k_libtorrent, k_aria2c };

const char* SeedName(Seeds seeds)
{
    switch (seeds) {
    case Seeds::k_transmission:
        return "transmission";
    case Seeds::k_libtorrent:
        return "libtorrent";
    case Seeds::k_aria2c:
        return "aria2c";
    default:
        return "all";
    }
}

// One torrent with its data, and the seeds serving it while a setting runs.
struct Torrent {
    std::string folder;
    // The folder of the data the seeds serve, and the torrent's name: the
    // folder in it that holds the files. The lone-seed torrents share the
    // 256 MiB torrent's data under names of their own (links to its
    // folder), so that their info hashes differ.
    std::string src;
    std::string name = "content";
    std::string torrent;
    TorrentMetainfo meta;
    std::uint64_t bytes = 0;
    std::vector<std::unique_ptr<BackgroundProgram>> seeds;
    int runs = 0;

    bool StartSeeds(std::uint32_t seedRate, Seeds which = Seeds::k_all)
    {
        seeds.clear();
        const std::string python = Python();
        const std::string script = std::string(TARVOLIN_BENCH_SOURCE_DIR) + "/Benchmarks/Data/torrent_seeds.py";
        const std::string tag = std::to_string(seedRate);
        auto start = [&](const std::vector<std::string>& command, const std::string& name, const std::string& ready) {
            auto program = std::make_unique<BackgroundProgram>();
            const std::string out = folder + "/" + name + "-" + tag + ".out";
            if (!program->Start(command, out) || !WaitForText(out, ready, *program)) {
                std::fprintf(stderr, "bench_Torrent: %s did not start: %s\n", name.c_str(), ReadFile(out).c_str());
                return false;
            }
            seeds.push_back(std::move(program));
            return true;
        };
        const bool all = which == Seeds::k_all;
        if (all || which == Seeds::k_libtorrent)
            if (!start({python, script, "lt", torrent, src, std::to_string(seedRate)}, "lt1", "ready"))
                return false;
        if (all && !start({python, script, "lt", torrent, src, std::to_string(seedRate)}, "lt2", "ready"))
            return false;
        if (all || which == Seeds::k_transmission)
            if (!start({python, script, "transmission", torrent, src, folder + "/tr-" + tag, std::to_string(seedRate)},
                       "transmission", "ready"))
                return false;
        if (!all && which != Seeds::k_aria2c)
            return true;
        std::vector<std::string> aria = {"aria2c", "--no-conf=true", "--dir=" + src,
                                         "--listen-port=" + std::to_string(FreeLoopbackPort()),
                                         "--interface=127.0.0.1", "--disable-ipv6=true", "--enable-dht=false",
                                         "--enable-dht6=false", "--bt-enable-lpd=false",
                                         "--enable-peer-exchange=false", "--summary-interval=0",
                                         "--console-log-level=notice", "--file-allocation=none",
                                         "--check-integrity=true", "--seed-ratio=0.0",
                                         "--stop=" + std::to_string(k_seedSeconds)};
        if (seedRate != 0)
            aria.push_back("--max-upload-limit=" + std::to_string(seedRate));
        aria.push_back(torrent);
        if (!start(aria, "aria2-seed", "SEED"))
            return false;
        return true;
    }
};

// Waits until the tracker counts `seeders` complete peers of the torrent
// (its scrape answer), so that no timed download meets fewer seeds.
bool WaitForSeeders(const std::string& trackerUrl, const Torrent& t, int seeders)
{
    const std::string hex = t.meta.GetInfoHashText();
    std::string escaped;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        escaped += "%" + hex.substr(i, 2);
    const std::string url = trackerUrl + "/scrape?info_hash=" + escaped;
    return Tarvolin::Test::WaitUntil(
        [&] {
            const auto run = RunProgram({"curl", "-s", "--max-time", "5", url}, {.input = ""});
            const std::size_t at = run.output.find("8:completei");
            return at != std::string::npos && std::atoi(run.output.c_str() + at + 11) >= seeders;
        },
        60000);
}

struct Bench {
    bool ok = false;
    std::string folder;
    std::unique_ptr<Tarvolin::Test::LoopbackServer> tracker;
    std::map<int, std::unique_ptr<Torrent>> torrents;  // by size in MiB
    // The 256 MiB data under a torrent of its own for each lone seed.
    std::map<Seeds, std::unique_ptr<Torrent>> lone;
};

Bench* g_bench = nullptr;

// mktorrent over the torrent's content, announcing to `announce`.
bool MakeTorrentFile(Torrent& t, const std::string& announce)
{
    std::filesystem::remove(t.torrent);
    const auto made = RunProgram({"mktorrent", "-l", "18", "-a", announce, "-o", t.torrent, t.src + "/" + t.name},
                                 {.input = "", .withStandardError = true});
    if (made.exitCode != 0 || !LoadResponse(t.torrent.c_str(), &t.meta)) {
        std::fprintf(stderr, "bench_Torrent: mktorrent: %s\n", made.output.c_str());
        return false;
    }
    return true;
}

// The data of both torrents, the lone seeds' torrents of the larger data,
// their info hashes in the tracker's list, the tracker, and the torrents
// announcing to it.
Bench* MakeBench()
{
    if (g_bench != nullptr)
        return g_bench;
    g_bench = new Bench;
    Bench& b = *g_bench;
    for (const char* program : {"mktorrent", "opentracker", "aria2c", "transmission-daemon"})
        if (!Tarvolin::Test::HaveProgram(program)) {
            std::fprintf(stderr, "bench_Torrent: %s is needed\n", program);
            return g_bench;
        }
    if (Python().empty()) {
        std::fprintf(stderr, "bench_Torrent: python3-libtorrent is needed\n");
        return g_bench;
    }
    b.folder = Tarvolin::Test::MakeTestFolder("tarvolin-bench-torrent-");
    chmod(b.folder.c_str(), 0755);
    std::string whitelist;
    std::vector<int> sizes = {64, 256};
    if (LargeMib() != 0)
        sizes.push_back(LargeMib());
    for (const int mib : sizes) {
        auto t = std::make_unique<Torrent>();
        t->folder = b.folder + "/t" + std::to_string(mib);
        t->src = t->folder + "/src";
        t->torrent = t->folder + "/t.torrent";
        t->bytes = std::uint64_t(mib) << 20;
        const std::string content = t->src + "/content";
        std::filesystem::create_directories(content);
        std::vector<std::uint8_t> data(t->bytes / 8);
        for (int i = 0; i < 8; ++i) {
            Tarvolin::Test::FillIncompressible(data.data(), data.size(), 0x5EED0000u + mib * 16 + i);
            if (!Tarvolin::Test::WriteFile(content + "/part" + std::to_string(i) + ".bin", data))
                return g_bench;
        }
        // opentracker admits the hashes of its list only: the torrent is
        // made once for its info hash, and again with the tracker's address
        // once the tracker runs (the info dictionary stays the same).
        if (!MakeTorrentFile(*t, "http://127.0.0.1:1/announce"))
            return g_bench;
        whitelist += t->meta.GetInfoHashText() + "\n";
        b.torrents[mib] = std::move(t);
    }
    for (const Seeds seeds : {Seeds::k_transmission, Seeds::k_libtorrent, Seeds::k_aria2c}) {
        auto t = std::make_unique<Torrent>();
        t->folder = b.folder + "/lone-" + SeedName(seeds);
        std::filesystem::create_directories(t->folder);
        t->src = b.torrents[256]->src;
        t->name = std::string("lone-") + SeedName(seeds);
        t->torrent = t->folder + "/t.torrent";
        t->bytes = b.torrents[256]->bytes;
        std::error_code error;
        std::filesystem::create_directory_symlink("content", t->src + "/" + t->name, error);
        if (error || !MakeTorrentFile(*t, "http://127.0.0.1:1/announce"))
            return g_bench;
        whitelist += t->meta.GetInfoHashText() + "\n";
        b.lone[seeds] = std::move(t);
    }
    b.tracker = std::make_unique<Tarvolin::Test::LoopbackServer>("opentracker");
    const std::string list = b.tracker->Folder().Path("whitelist.txt");
    Tarvolin::Test::WriteFile(list, whitelist);
    chmod(b.tracker->Folder().Folder().c_str(), 0711);
    chmod(list.c_str(), 0644);
    if (!b.tracker->Start({"opentracker", "-i", "127.0.0.1", "-p", "{PORT}", "-P", "{PORT}", "-d",
                           b.tracker->Folder().Folder(), "-w", "whitelist.txt"})) {
        std::fprintf(stderr, "bench_Torrent: opentracker did not start: %s\n", b.tracker->Output().c_str());
        return g_bench;
    }
    std::vector<Torrent*> every;
    for (auto& [mib, t] : b.torrents)
        every.push_back(t.get());
    for (auto& [seeds, t] : b.lone)
        every.push_back(t.get());
    for (Torrent* t : every) {
        const std::string hash = t->meta.GetInfoHashText();
        if (!MakeTorrentFile(*t, b.tracker->Url("/announce")) || t->meta.GetInfoHashText() != hash)
            return g_bench;
    }
    Tarvolin::Log::SetOption(0, Tarvolin::Log::kOptionFolder, (b.folder + "/logs/").c_str());
    b.ok = true;
    return g_bench;
}

// Our engine, run the way a download session runs it: initialise, the run
// loop on a thread, the manager's worker connecting queued peers every
// 50 ms, with the session's overrides (none when null). True when the
// download completed.
bool DownloadWithEngine(Torrent& t, const std::string& destination, const OverrideMap* overrides = nullptr)
{
    std::atomic<std::uint8_t> stop{0}, active{1}, connected{1};
    const bool timeline = g_timeline != nullptr && g_timeline->On();
    BTSession::StatusCallback status = nullptr;
    BTSession::LogCallback log = nullptr;
    if (timeline) {
        status = [](const SessionStatus& s, void* user) { static_cast<Timeline*>(user)->Peers(s); };
        log = [](const char* text, void* user) { static_cast<Timeline*>(user)->EngineLog(text); };
    }
    BTSession engine(status, log, nullptr, nullptr, 0, nullptr, nullptr, nullptr, g_timeline);
    CSessionConfig config;
    if (timeline)
        config.m_statusInterval = 250;
    config.m_pathChoice = 0;
    config.m_destination = destination;
    const std::uint16_t port = FreeLoopbackPort();
    config.m_listenPort = port;
    config.m_firstPort = port;
    config.m_lastPort = port;
    config.m_localDiscoveryOff = 1;
    config.m_adaptiveThreshold = 0;
    if (engine.Initialise(config, &stop, &active, &connected, t.meta, overrides, k_modeNormal, nullptr) != 0)
        return false;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        engine.Run();
        done = true;
    });
    std::thread worker([&] {
        while (!done.load()) {
            engine.ConnectQueuedPeers();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Tarvolin::Test::WaitUntil([&] { return engine.IsCompleted() || done.load(); }, k_limitSeconds * 1000);
    const bool completed = engine.IsCompleted();
    Mark("completed");
    stop = 1;
    runner.join();
    Mark("run-ended");
    worker.join();
    engine.Teardown();
    Mark("torn-down");
    return completed;
}

// aria2c's leecher, each run from a loopback address of its own (127.0.0.2
// on): a transmission seed refuses every later connection from the
// address of an aria2c leecher that completed from it (as seen here; our
// engine's completed runs leave no such mark), which would leave the next
// runs on that address without the seed.
bool DownloadWithAria2(Torrent& t, const std::string& destination)
{
    static int s_runs = 0;
    const std::string address = "127.0.0." + std::to_string(2 + s_runs++ % 250);
    const auto run = RunProgram({"aria2c", "--no-conf=true", "--dir=" + destination,
                                 "--listen-port=" + std::to_string(FreeLoopbackPort()), "--interface=" + address,
                                 "--disable-ipv6=true", "--enable-dht=false", "--enable-dht6=false",
                                 "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--summary-interval=0",
                                 "--console-log-level=warn", "--file-allocation=none", "--seed-time=0",
                                 "--stop=" + std::to_string(k_limitSeconds), t.torrent},
                                {.input = "", .withStandardError = true});
    return run.exitCode == 0;
}

// Watches a destination on a thread of its own for the first piece's worth
// of bytes on disk (allocated blocks of the data files; aria2c's control
// file is not data), every 10 ms, from its creation to its end.
class FirstPieceWatch {
public:
    FirstPieceWatch(const std::string& folder, std::uint64_t bytes)
        : m_thread([this, folder, bytes] {
              std::unique_lock<std::mutex> hold(m_lock);
              while (!m_stop) {
                  hold.unlock();
                  const bool seen = AllocatedBytes(folder, ".aria2") >= bytes;
                  const auto now = std::chrono::steady_clock::now();
                  hold.lock();
                  if (seen) {
                      m_seen = now;
                      m_found = true;
                      return;
                  }
                  m_wake.wait_for(hold, std::chrono::milliseconds(10), [&] { return m_stop; });
              }
          })
    {
    }
    ~FirstPieceWatch() { Stop(); }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether the piece was seen, and when.
    bool Seen(std::chrono::steady_clock::time_point* at)
    {
        Stop();
        *at = m_seen;
        return m_found;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_found = false;
    std::chrono::steady_clock::time_point m_seen;
    std::thread m_thread;
};

// The seconds of one download: the whole run, and from the first piece on
// disk to the end (both negative when it did not complete).
struct RunTimes {
    double whole = -1;
    double fromFirstPiece = -1;
};

// One download into a fresh folder (removed afterwards, not timed).
template <class Download>
RunTimes TimeRun(Torrent& t, Download&& download, const char* who)
{
    const std::string destination = t.folder + "/dl" + std::to_string(++t.runs);
    std::filesystem::create_directories(destination);
    bool ok = false;
    bool pieceSeen = false;
    std::chrono::steady_clock::time_point start, firstPiece, end;
    {
        Timeline timeline(std::string(who) + " " + std::to_string(t.bytes >> 20) + " MiB run " +
                              std::to_string(t.runs) + ", load " + LoadAverage(),
                          destination, std::string(who) == "ours");
        g_timeline = &timeline;
        FirstPieceWatch watch(destination, std::uint64_t(std::max<std::int64_t>(t.meta.pieceLength, 1)));
        start = std::chrono::steady_clock::now();
        ok = download(t, destination);
        end = std::chrono::steady_clock::now();
        pieceSeen = watch.Seen(&firstPiece);
        g_timeline = nullptr;
    }
    Tarvolin::Test::RemoveTree(destination);
    RunTimes times;
    if (ok) {
        times.whole = std::chrono::duration<double>(end - start).count();
        times.fromFirstPiece = pieceSeen ? std::chrono::duration<double>(end - firstPiece).count() : times.whole;
    }
    return times;
}

// Seconds of one whole download; negative when it did not complete.
template <class Download>
double TimeOne(Torrent& t, Download&& download, const char* who)
{
    return TimeRun(t, download, who).whole;
}

struct Result {
    double ours = 0;
    double aria2c = 0;
    std::uint32_t seedRate = 0;
    std::uint64_t bytes = 0;
    std::string load;  // as the setting ended
};
std::map<std::string, Result> g_results;

// A lone seed's setting: ours at each maxRequests it runs with, against
// aria2c, from the first piece on disk (best of each).
struct LoneResult {
    std::vector<std::pair<std::string, double>> ours;  // (maxRequests, seconds)
    double aria2c = 0;
    double oursWhole = 0, aria2cWhole = 0;             // the best whole runs, for reference
    std::string load;
};
std::map<Seeds, LoneResult> g_lone;

// Both downloaders in turn, `runs` times each; the best of each.
void BM_Download(benchmark::State& state)
{
    const int mib = static_cast<int>(state.range(0));
    const std::uint32_t rate = state.range(1) != 0 ? k_heldRate : 0;
    Bench* b = MakeBench();
    if (!b->ok || b->torrents.count(mib) == 0) {
        state.SkipWithError("the swarm could not be set up");
        return;
    }
    Torrent& t = *b->torrents[mib];
    int runs = static_cast<int>(Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_TORRENT_RUNS", 3, 20));
    if (rate != 0)
        runs = std::min(runs, 2);
    for (auto _ : state) {
        if (!t.StartSeeds(rate) || !WaitForSeeders(b->tracker->Url(), t, k_seedCount)) {
            state.SkipWithError("the seeds did not start");
            t.seeds.clear();
            return;
        }
        Result result{1e30, 1e30, rate, t.bytes, ""};
        for (int i = 0; i < runs; ++i) {
            // The order changes every run, so that neither always goes first.
            for (int turn = 0; turn < 2; ++turn) {
                const bool oursNow = (turn == 0) == (i % 2 == 0);
                const auto engine = [](Torrent& tt, const std::string& d) { return DownloadWithEngine(tt, d); };
                const double took =
                    oursNow ? TimeOne(t, engine, "ours") : TimeOne(t, DownloadWithAria2, "aria2c");
                if (took < 0) {
                    state.SkipWithError(oursNow ? "our download did not complete" : "aria2c did not complete");
                    t.seeds.clear();
                    return;
                }
                double& best = oursNow ? result.ours : result.aria2c;
                best = std::min(best, took);
            }
        }
        t.seeds.clear();
        state.SetIterationTime(result.ours);
        state.counters["ours_s"] = result.ours;
        state.counters["aria2c_s"] = result.aria2c;
        state.counters["ratio"] = result.ours / result.aria2c;
        result.load = LoadAverage();
        g_results[std::to_string(mib) + "/" + std::to_string(rate)] = result;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(t.bytes));
}

// One kind of seed alone: every contender in turn, `runs` times each, the
// order turning by one every run; the best of each from the first piece.
void BM_LoneSeed(benchmark::State& state)
{
    const auto seeds = static_cast<Seeds>(state.range(0));
    Bench* b = MakeBench();
    if (!b->ok || b->lone.count(seeds) == 0) {
        state.SkipWithError("the swarm could not be set up");
        return;
    }
    Torrent& t = *b->lone[seeds];
    const int runs = static_cast<int>(Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_TORRENT_RUNS", 3, 20));
    static const OverrideMap k_raised = {{"[Downloader]maxRequests", "500"}};
    struct Contender {
        bool ours;
        std::string maxRequests;  // ours only
        const OverrideMap* overrides;
    };
    // aria2c last.
    std::vector<Contender> contenders = {{true, "200", nullptr}};
    if (seeds == Seeds::k_transmission)
        contenders.push_back({true, "500", &k_raised});
    contenders.push_back({false, "", nullptr});
    for (auto _ : state) {
        if (!t.StartSeeds(0, seeds) || !WaitForSeeders(b->tracker->Url(), t, 1)) {
            state.SkipWithError("the seed did not start");
            t.seeds.clear();
            return;
        }
        std::vector<RunTimes> best(contenders.size(), RunTimes{1e30, 1e30});
        for (int i = 0; i < runs; ++i) {
            for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
                const std::size_t index = (turn + std::size_t(i)) % contenders.size();
                const Contender& c = contenders[index];
                const auto engine = [&c](Torrent& tt, const std::string& d) {
                    return DownloadWithEngine(tt, d, c.overrides);
                };
                const RunTimes took = c.ours ? TimeRun(t, engine, "ours") : TimeRun(t, DownloadWithAria2, "aria2c");
                if (took.whole < 0) {
                    state.SkipWithError(c.ours ? "our download did not complete" : "aria2c did not complete");
                    t.seeds.clear();
                    return;
                }
                best[index].whole = std::min(best[index].whole, took.whole);
                best[index].fromFirstPiece = std::min(best[index].fromFirstPiece, took.fromFirstPiece);
            }
        }
        t.seeds.clear();
        LoneResult result;
        for (std::size_t i = 0; i + 1 < contenders.size(); ++i)
            result.ours.emplace_back(contenders[i].maxRequests, best[i].fromFirstPiece);
        result.aria2c = best.back().fromFirstPiece;
        result.oursWhole = best.front().whole;
        result.aria2cWhole = best.back().whole;
        result.load = LoadAverage();
        state.SetIterationTime(result.ours.front().second);
        state.counters["ours_s"] = result.ours.front().second;
        state.counters["aria2c_s"] = result.aria2c;
        state.counters["ratio"] = result.ours.front().second / result.aria2c;
        g_lone[seeds] = result;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(t.bytes));
}

void PrintRatio(const char* label, const Result& r)
{
    const double ratio = r.ours / r.aria2c;
    std::printf("  %-34s ours %7.2f s  aria2c %7.2f s  ratio %6.3f  (goal <= %g: %s; load %s)\n", label, r.ours,
                r.aria2c, ratio, k_goal, ratio <= k_goal ? "met" : "not met", r.load.c_str());
    Tarvolin::Bench::AddSummaryRow(std::string("torrent download, ") + label, "aria2c, same seeds", {r.ours, r.aria2c}, k_goal);
}

void Summary(const std::string& loadBefore)
{
    std::printf("\nour engine / aria2c, downloading from the same %d seeds on the loopback (best of each, "
                "alternating):\n",
                k_seedCount);
    const auto small = g_results.find("64/0");
    const auto large = g_results.find("256/0");
    const auto held = g_results.find("64/" + std::to_string(k_heldRate));
    if (small != g_results.end())
        PrintRatio("64 MiB, unthrottled seeds", small->second);
    if (large != g_results.end())
        PrintRatio("256 MiB, unthrottled seeds", large->second);
    if (small != g_results.end() && large != g_results.end())
        std::printf("  ratio at 256 MiB / ratio at 64 MiB: %.3f  (goal: not above 1, within noise)\n",
                    (large->second.ours / large->second.aria2c) / (small->second.ours / small->second.aria2c));
    // The rate at the margin: the extra bytes over the extra time.
    auto margin = [](const char* label, const Result& from, const Result& to) {
        const double bytes = double(to.bytes - from.bytes);
        std::printf("  at the margin %-22s ours %6.1f MB/s  aria2c %6.1f MB/s\n", label,
                    bytes / (to.ours - from.ours) / 1e6, bytes / (to.aria2c - from.aria2c) / 1e6);
    };
    if (small != g_results.end() && large != g_results.end())
        margin("(64 to 256 MiB):", small->second, large->second);
    const auto larger = g_results.find(std::to_string(LargeMib()) + "/0");
    if (LargeMib() != 0 && larger != g_results.end()) {
        const std::string label = std::to_string(LargeMib()) + " MiB, unthrottled seeds";
        PrintRatio(label.c_str(), larger->second);
        if (small != g_results.end())
            std::printf("  ratio at %d MiB / ratio at 64 MiB: %.3f  (goal: not above 1, within noise)\n", LargeMib(),
                        (larger->second.ours / larger->second.aria2c) / (small->second.ours / small->second.aria2c));
        if (large != g_results.end()) {
            const std::string span = "(256 to " + std::to_string(LargeMib()) + " MiB):";
            margin(span.c_str(), large->second, larger->second);
        }
    }
    if (held != g_results.end()) {
        const Result& r = held->second;
        const double least = static_cast<double>(r.bytes) / (double(k_seedCount) * r.seedRate);
        PrintRatio("64 MiB, seeds held to 1 MiB/s each", r);
        std::printf("  held seeds: aria2c took %.2f s, the cap allows no less than %.2f s: %s\n", r.aria2c, least,
                    r.aria2c >= 0.9 * least ? "the cap binds" : "the cap does NOT bind");
        if (small != g_results.end())
            std::printf("  (aria2c unthrottled: %.1f MB/s; held: %.1f MB/s)\n",
                        double(small->second.bytes) / small->second.aria2c / 1e6, double(r.bytes) / r.aria2c / 1e6);
    }
    if (!g_lone.empty())
        std::printf("\nour engine / aria2c, each alone with one seed of 256 MiB on the loopback, timed from the first "
                    "piece on disk (best of each, in turn):\n");
    for (const auto& [seeds, r] : g_lone) {
        for (const auto& [maxRequests, ours] : r.ours) {
            // From transmission the default request limit cannot reach
            // aria2c's 256 in flight: its goal allows for that.
            const bool heldBack = seeds == Seeds::k_transmission && maxRequests == "200";
            const double goal = heldBack ? 1.3 : 1.0;
            const std::string label = std::string("lone ") + SeedName(seeds) + " seed" +
                                      (seeds == Seeds::k_transmission ? ", maxRequests " + maxRequests : "");
            const double ratio = ours / r.aria2c;
            std::printf("  %-42s ours %7.2f s  aria2c %7.2f s  ratio %6.3f  (goal <= %g: %s; load %s)\n",
                        label.c_str(), ours, r.aria2c, ratio, goal, ratio <= goal ? "met" : "not met",
                        r.load.c_str());
            Tarvolin::Bench::AddSummaryRow("torrent, " + label, "aria2c, same seed, from 1st piece", {ours, r.aria2c},
                                           goal);
        }
        std::printf("  %-42s (whole runs: ours %.2f s, aria2c %.2f s)\n", "", r.oursWhole, r.aria2cWhole);
    }
    std::printf("  load average (1, 5, 15 min) before: %s, after: %s, on %u processors\n", loadBefore.c_str(),
                LoadAverage().c_str(), std::thread::hardware_concurrency());
}

} // namespace

BENCHMARK(BM_Download)
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({64, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LoneSeed)
    ->ArgName("seed")
    ->Arg(int(Seeds::k_transmission))
    ->Arg(int(Seeds::k_libtorrent))
    ->Arg(int(Seeds::k_aria2c))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    const std::string loadBefore = LoadAverage();
    // As the downloader's facade leaves it without a "Logging" value in the
    // registry: no diagnostic files per peer.
    DownloaderLogSettings::Get().SetEnabled(0);
    NetStartup();
    Internal::SetListenAddress(htonl(INADDR_LOOPBACK));
    ConnAddConnectAllowance(1);
    if (LargeMib() != 0)
        benchmark::RegisterBenchmark("BM_Download", BM_Download)
            ->Args({LargeMib(), 0})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Summary(loadBefore);
    if (g_bench != nullptr) {
        for (auto& [mib, t] : g_bench->torrents)
            t->seeds.clear();
        for (auto& [seeds, t] : g_bench->lone)
            t->seeds.clear();
        g_bench->tracker.reset();
        if (!g_bench->folder.empty())
            Tarvolin::Test::RemoveTree(g_bench->folder);
    }
    NetShutdown();
    benchmark::Shutdown();
    return 0;
}
