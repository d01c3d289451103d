// The BitTorrent engine against aria2c: a 64 MiB torrent of eight files
// (made by mktorrent) is downloaded on the loopback from the same four
// seeds (transmission-daemon, two python3-libtorrent sessions and an aria2c
// seed), found through the same opentracker, by our engine and by aria2c,
// each into a fresh folder. With every seed held to 2 MiB/s upload both are
// bound by what the seeds give; the ratio of the two times is printed. The
// same downloads from unthrottled seeds are timed too, with the ceiling
// that the engine's pacing (a 10 ms tick, 5 requests of 16 KiB in flight)
// puts on one peer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/SessionConfig.h"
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

constexpr std::uint32_t k_seedRate = 2 * 1024 * 1024;
constexpr int k_limitSeconds = 300;

std::string Python()
{
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const auto run = RunProgram({candidate, "-c", "import libtorrent"}, {.input = "", .withStandardError = true});
        if (run.exitCode == 0)
            return candidate;
    }
    return "";
}

bool WaitForText(const std::string& path, const std::string& text, BackgroundProgram& program)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(k_limitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(path).find(text) != std::string::npos)
            return true;
        if (!program.Running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Swarm {
    std::string folder;
    std::string torrent;
    TorrentMetainfo meta;
    std::unique_ptr<Tarvolin::Test::LoopbackServer> tracker;
    std::vector<std::unique_ptr<BackgroundProgram>> seeds;
    std::uint32_t rate = 0;
    int runs = 0;
    bool ok = false;

    bool StartSeeds(std::uint32_t seedRate)
    {
        seeds.clear();
        rate = seedRate;
        const std::string python = Python();
        const std::string script = std::string(TARVOLIN_BENCH_SOURCE_DIR) + "/Benchmarks/Data/torrent_seeds.py";
        const std::string src = folder + "/src";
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
        if (!start({python, script, "lt", torrent, src, std::to_string(seedRate)}, "lt1", "ready") ||
            !start({python, script, "lt", torrent, src, std::to_string(seedRate)}, "lt2", "ready") ||
            !start({python, script, "transmission", torrent, src, folder + "/tr-" + tag, std::to_string(seedRate)},
                   "transmission", "ready"))
            return false;
        std::vector<std::string> aria = {"aria2c", "--no-conf=true", "--dir=" + src,
                                         "--listen-port=" + std::to_string(FreeLoopbackPort()),
                                         "--interface=127.0.0.1", "--disable-ipv6=true", "--enable-dht=false",
                                         "--enable-dht6=false", "--bt-enable-lpd=false",
                                         "--enable-peer-exchange=false", "--summary-interval=0",
                                         "--console-log-level=notice", "--file-allocation=none",
                                         "--check-integrity=true", "--seed-ratio=0.0",
                                         "--stop=" + std::to_string(k_limitSeconds * 2)};
        if (seedRate != 0)
            aria.push_back("--max-upload-limit=" + std::to_string(seedRate));
        aria.push_back(torrent);
        if (!start(aria, "aria2-seed", "SEED"))
            return false;
        // Let every seed announce itself.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return true;
    }
};

Swarm* g_swarm = nullptr;

Swarm* MakeSwarm()
{
    if (g_swarm != nullptr)
        return g_swarm;
    g_swarm = new Swarm;
    Swarm& s = *g_swarm;
    for (const char* program : {"mktorrent", "opentracker", "aria2c", "transmission-daemon"})
        if (!Tarvolin::Test::HaveProgram(program)) {
            std::fprintf(stderr, "bench_Torrent: %s is needed\n", program);
            return g_swarm;
        }
    if (Python().empty()) {
        std::fprintf(stderr, "bench_Torrent: python3-libtorrent is needed\n");
        return g_swarm;
    }
    s.folder = Tarvolin::Test::MakeTestFolder("tarvolin-bench-torrent-");
    chmod(s.folder.c_str(), 0755);
    std::filesystem::create_directories(s.folder + "/src/content");
    for (int i = 0; i < 8; ++i) {
        std::vector<std::uint8_t> data(8u << 20);
        Tarvolin::Test::FillIncompressible(data.data(), data.size(), 0x5EED0000u + i);
        if (!Tarvolin::Test::WriteFile(s.folder + "/src/content/part" + std::to_string(i) + ".bin", data))
            return g_swarm;
    }
    // opentracker admits the hashes of its list only: the torrent is made
    // once for its info hash, the tracker started, and the torrent made
    // again with the tracker's address (the info dictionary is the same).
    s.torrent = s.folder + "/t.torrent";
    auto make = [&](const std::string& announce) {
        std::filesystem::remove(s.torrent);
        const auto made = RunProgram({"mktorrent", "-l", "18", "-a", announce, "-o", s.torrent,
                                      s.folder + "/src/content"},
                                     {.input = "", .withStandardError = true});
        if (made.exitCode != 0 || !LoadResponse(s.torrent.c_str(), &s.meta)) {
            std::fprintf(stderr, "bench_Torrent: mktorrent: %s\n", made.output.c_str());
            return false;
        }
        return true;
    };
    if (!make("http://127.0.0.1:1/announce"))
        return g_swarm;
    s.tracker = std::make_unique<Tarvolin::Test::LoopbackServer>("opentracker");
    const std::string list = s.tracker->Folder().Path("whitelist.txt");
    Tarvolin::Test::WriteFile(list, s.meta.GetInfoHashText() + "\n");
    chmod(s.tracker->Folder().Folder().c_str(), 0711);
    chmod(list.c_str(), 0644);
    if (!s.tracker->Start({"opentracker", "-i", "127.0.0.1", "-p", "{PORT}", "-P", "{PORT}", "-d",
                           s.tracker->Folder().Folder(), "-w", "whitelist.txt"})) {
        std::fprintf(stderr, "bench_Torrent: opentracker did not start: %s\n", s.tracker->Output().c_str());
        return g_swarm;
    }
    const std::string hash = s.meta.GetInfoHashText();
    if (!make(s.tracker->Url("/announce")) || s.meta.GetInfoHashText() != hash)
        return g_swarm;
    Tarvolin::Log::SetOption(0, Tarvolin::Log::kOptionFolder, (s.folder + "/logs/").c_str());
    s.ok = true;
    return g_swarm;
}

// Our engine, run the way a download session runs it: initialise, the run
// loop on a thread, the manager's worker connecting queued peers every
// 50 ms. True when the download completed.
bool DownloadWithEngine(Swarm& s, const std::string& destination)
{
    std::atomic<std::uint8_t> stop{0}, active{1}, connected{1};
    BTSession engine(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    CSessionConfig config;
    config.m_pathChoice = 0;
    config.m_destination = destination;
    const std::uint16_t port = FreeLoopbackPort();
    config.m_listenPort = port;
    config.m_firstPort = port;
    config.m_lastPort = port;
    config.m_localDiscoveryOff = 1;
    config.m_adaptiveThreshold = 0;
    if (engine.Initialise(config, &stop, &active, &connected, s.meta, nullptr, k_modeNormal, nullptr) != 0)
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(k_limitSeconds);
    while (!engine.IsCompleted() && !done.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool completed = engine.IsCompleted();
    stop = 1;
    runner.join();
    worker.join();
    engine.Teardown();
    return completed;
}

bool DownloadWithAria2(Swarm& s, const std::string& destination)
{
    const auto run = RunProgram({"aria2c", "--no-conf=true", "--dir=" + destination,
                                 "--listen-port=" + std::to_string(FreeLoopbackPort()), "--interface=127.0.0.1",
                                 "--disable-ipv6=true", "--enable-dht=false", "--enable-dht6=false",
                                 "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--summary-interval=0",
                                 "--console-log-level=warn", "--file-allocation=none", "--seed-time=0",
                                 "--stop=" + std::to_string(k_limitSeconds), s.torrent},
                                {.input = "", .withStandardError = true});
    return run.exitCode == 0;
}

template <bool Ours>
void BM_Download(benchmark::State& state)
{
    Swarm* s = MakeSwarm();
    if (!s->ok) {
        state.SkipWithError("the swarm could not be set up");
        return;
    }
    const std::uint32_t rate = state.range(0) != 0 ? k_seedRate : 0;
    if (s->seeds.empty() || s->rate != rate) {
        if (!s->StartSeeds(rate)) {
            state.SkipWithError("the seeds did not start");
            return;
        }
    }
    for (auto _ : state) {
        const std::string destination = s->folder + "/dl" + std::to_string(++s->runs);
        std::filesystem::create_directories(destination);
        const bool ok = Ours ? DownloadWithEngine(*s, destination) : DownloadWithAria2(*s, destination);
        state.PauseTiming();
        Tarvolin::Test::RemoveTree(destination);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the download did not complete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}

void Summary(Tarvolin::Bench::RatioReporter& reporter)
{
    std::printf("\nengine time / aria2c time, 64 MiB from four seeds on the loopback:\n");
    reporter.PrintRatio("seeds held to 2 MiB/s each", "BM_Download<true>/1", "BM_Download<false>/1", 28, 1.25);
    reporter.PrintRatio("unthrottled seeds", "BM_Download<true>/0", "BM_Download<false>/0", 28);
    // Five requests of 16 KiB refilled once per 10 ms tick.
    std::printf("  pacing ceiling per peer: %.1f MiB/s\n", 5.0 * 16384 / 0.010 / (1 << 20));
}

} // namespace

// Throttled seeds for both, then unthrottled seeds for both (the seeds are
// started once per setting).
BENCHMARK_TEMPLATE(BM_Download, true)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Download, false)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Download, true)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Download, false)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    NetStartup();
    Internal::SetListenAddress(htonl(INADDR_LOOPBACK));
    ConnAddConnectAllowance(1);
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Summary(reporter);
    if (g_swarm != nullptr) {
        g_swarm->seeds.clear();
        g_swarm->tracker.reset();
        if (!g_swarm->folder.empty())
            Tarvolin::Test::RemoveTree(g_swarm->folder);
    }
    NetShutdown();
    benchmark::Shutdown();
    return 0;
}
