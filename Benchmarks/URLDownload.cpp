// URL download and the range transport against nginx on loopback, with
// curl fetching the same bytes from the same server in the same run:
// - a synchronous GET of a 256 MiB file (TARVOLIN_URL_BENCH_MIB) through
//   DownloadURL versus curl -o /dev/null;
// - 1 MiB range transfers of a digest-interleaved, split file (each range
//   straddling two pieces, digests checked) versus one curl fetching the
//   same server ranges.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "System/File/Filestack_Streaming/StreamingTransport.h"
#include "System/Net/URLDownload.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace Tarvolin::File::Transport;

constexpr std::int32_t kMd5Size = 16384;
constexpr std::int32_t kSplitSize = 1048576;
constexpr std::int32_t kRangeBytes = 1048576;
constexpr int kRanges = 24;

struct Workload {
    std::string folder;
    Tarvolin::Test::NginxServer nginx;
    std::uint64_t plainBytes = 0;
    std::int64_t streamedBytes = 0;
    Tarvolin::File::Manifests::TransportItem item;
};

Workload* g_work = nullptr;

bool Prepare(std::uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-url-bench-");
    if (g_work->folder.empty())
        return false;
    g_work->plainBytes = std::uint64_t(mebibytes) << 20;
    std::vector<std::uint8_t> data(g_work->plainBytes);
    Tarvolin::Test::FillIncompressible(data.data(), data.size(), 99);
    if (!Tarvolin::Test::WriteFile(g_work->folder + "/plain.bin", data))
        return false;
    // The streamed file: its first 32 MiB and a bit, in the server layout.
    g_work->streamedBytes = (32 << 20) + 12345;
    data.resize(std::size_t(g_work->streamedBytes));
    if (!Tarvolin::Test::WriteFile(g_work->folder + "/streamed.data", data))
        return false;
    const auto made = Tarvolin::Test::RunProgram(
        {"python3", std::string(TARVOLIN_BENCH_SOURCE_DIR) +
                        "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/TransportServerFiles.py",
         g_work->folder + "/streamed.data", g_work->folder + "/streamed.bin", std::to_string(kMd5Size),
         std::to_string(kSplitSize)});
    if (made.exitCode != 0) {
        std::fprintf(stderr, "cannot write the server files\n");
        return false;
    }
    g_work->item.md5size = kMd5Size;
    g_work->item.splitsize = kSplitSize;
    if (!g_work->nginx.Start(g_work->folder)) {
        std::fprintf(stderr, "nginx did not start: %s\n", g_work->nginx.ErrorLog().c_str());
        return false;
    }
    return true;
}

void Cleanup()
{
    if (g_work == nullptr)
        return;
    g_work->nginx.Stop();
    Tarvolin::Test::RemoveTree(g_work->folder);
    delete g_work;
    g_work = nullptr;
}

// Counts what arrives; the bytes are touched as a consumer would.
class CountingCallback : public Tarvolin::URL::DownloadCallback {
public:
    std::uint64_t bytes = 0;
    std::uint64_t sum = 0;
    std::int32_t result = -1;
    bool IsSynchronous() override { return true; }
    bool OnData(const char* data, std::uint32_t length) override
    {
        bytes += length;
        sum += length > 0 ? static_cast<unsigned char>(data[length - 1]) : 0;
        return true;
    }
    void OnFinished(std::int32_t code) override { result = code; }
};

void BM_PlainGetOurs(benchmark::State& state)
{
    for (auto _ : state) {
        CountingCallback callback;
        if (!Tarvolin::URL::DownloadURL(g_work->nginx.Url("/plain.bin").c_str(), &callback) ||
            callback.bytes != g_work->plainBytes)
            state.SkipWithError("download failed");
        benchmark::DoNotOptimize(callback.sum);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(g_work->plainBytes));
}

void BM_PlainGetCurl(benchmark::State& state)
{
    for (auto _ : state) {
        const auto run =
            Tarvolin::Test::RunProgram({"curl", "-s", "-f", "-o", "/dev/null", g_work->nginx.Url("/plain.bin")});
        if (run.exitCode != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(g_work->plainBytes));
}

// The data offsets of the ranges: each 1 MiB, straddling two pieces.
std::int64_t RangeOffset(int i)
{
    return std::int64_t(i) * kRangeBytes + kRangeBytes / 2;
}

void BM_RangesOurs(benchmark::State& state)
{
    TransportRequest request{&g_work->item, g_work->nginx.Url("/streamed.bin"), 5};
    std::vector<char> buffer(kRangeBytes);
    for (auto _ : state)
        for (int i = 0; i < kRanges; ++i)
            if (!ReadStreamedRange(request, buffer.data(), g_work->streamedBytes, RangeOffset(i), kRangeBytes))
                state.SkipWithError("range transfer failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kRanges * kRangeBytes);
}

// One curl for all the server ranges that the transfers above ask.
void BM_RangesCurl(benchmark::State& state)
{
    std::vector<std::string> arguments{"curl"};
    for (int i = 0; i < kRanges; ++i) {
        std::int64_t first = RangeOffset(i), last = first + kRangeBytes - 1;
        const std::int32_t offset = AlignRangeToDigestChunks(&first, &last, kMd5Size, g_work->streamedBytes);
        std::vector<RangeRequest> requests;
        BuildSplitRequests(g_work->nginx.Url("/streamed.bin").c_str(), first, last, offset, kSplitSize, kMd5Size,
                           kRangeBytes, &requests);
        for (const RangeRequest& r : requests) {
            if (arguments.size() > 1)
                arguments.push_back("--next");
            for (const std::string& a : {std::string("-s"), std::string("-f"), std::string("-o"),
                                         std::string("/dev/null"), std::string("-r"),
                                         std::to_string(r.first) + "-" + std::to_string(r.last), r.url})
                arguments.push_back(a);
        }
    }
    for (auto _ : state) {
        const auto run = Tarvolin::Test::RunProgram(arguments);
        if (run.exitCode != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kRanges * kRangeBytes);
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_URL_BENCH_MIB", 256, 4096);
    if (!Tarvolin::Test::HaveProgram("curl") || !Prepare(mebibytes)) {
        std::fprintf(stderr, "URL benchmark: no workload (curl, nginx and python3 are needed)\n");
        Cleanup();
        return 1;
    }
    const int kIterations = 5;
    benchmark::RegisterBenchmark("PlainGet/ours", BM_PlainGetOurs)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime();
    benchmark::RegisterBenchmark("PlainGet/curl", BM_PlainGetCurl)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime();
    benchmark::RegisterBenchmark("Ranges/ours", BM_RangesOurs)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime();
    benchmark::RegisterBenchmark("Ranges/curl", BM_RangesCurl)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    std::printf("nginx on 127.0.0.1; plain file %u MiB; %d ranges of 1 MiB of a digest-interleaved split file\n",
                mebibytes, kRanges);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (time ours / time curl, lower is faster):\n");
    reporter.PrintRatio("GET through DownloadURL / curl", "PlainGet/ours", "PlainGet/curl", 40, 1.2);
    reporter.PrintRatio("range transfers (digests checked) / curl", "Ranges/ours", "Ranges/curl", 40, 0);
    benchmark::Shutdown();
    Cleanup();
    return 0;
}
