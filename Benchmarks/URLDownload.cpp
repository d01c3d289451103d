// URL download and the range transport against nginx on loopback, with
// curl fetching the same bytes from the same server in the same run:
// - a synchronous GET of a 256 MiB file (TARVOLIN_URL_BENCH_MIB) through
//   DownloadURL versus curl -o /dev/null;
// - 1 MiB range transfers of a digest-interleaved, split file (each range
//   straddling two pieces, digests checked) versus one curl fetching the
//   same server ranges.
// Neither side stores what it fetches (ours hands every byte to a
// consumer in memory, curl writes to /dev/null). Ours and curl run in turn,
// best of several rounds, and each ratio (time ours / time curl) is printed
// with its goal and added to the summary table. Nothing here passes or
// fails.
//
// TARVOLIN_BENCH_ROUNDS sets the rounds (default 5).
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

bool PlainGetOurs()
{
    CountingCallback callback;
    const bool ok = Tarvolin::URL::DownloadURL(g_work->nginx.Url("/plain.bin").c_str(), &callback) &&
                    callback.bytes == g_work->plainBytes;
    benchmark::DoNotOptimize(callback.sum);
    if (!ok)
        std::fprintf(stderr, "URL benchmark: our download failed\n");
    return ok;
}

bool PlainGetCurl()
{
    return Tarvolin::Test::RunProgram({"curl", "-s", "-f", "-o", "/dev/null", g_work->nginx.Url("/plain.bin")})
               .exitCode == 0;
}

// The data offsets of the ranges: each 1 MiB, straddling two pieces.
std::int64_t RangeOffset(int i)
{
    return std::int64_t(i) * kRangeBytes + kRangeBytes / 2;
}

bool RangesOurs()
{
    TransportRequest request{&g_work->item, g_work->nginx.Url("/streamed.bin"), 5};
    std::vector<char> buffer(kRangeBytes);
    for (int i = 0; i < kRanges; ++i)
        if (!ReadStreamedRange(request, buffer.data(), g_work->streamedBytes, RangeOffset(i), kRangeBytes)) {
            std::fprintf(stderr, "URL benchmark: range transfer %d failed\n", i);
            return false;
        }
    return true;
}

// One curl for all the server ranges that the transfers above ask.
std::vector<std::string> RangesCurlArguments()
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
    return arguments;
}

} // namespace

int main()
{
    const std::uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_URL_BENCH_MIB", 256, 4096);
    if (!Tarvolin::Test::HaveProgram("curl") || !Prepare(mebibytes)) {
        std::fprintf(stderr, "URL benchmark: no workload (curl, nginx and python3 are needed)\n");
        Cleanup();
        return 1;
    }
    std::printf("nginx on 127.0.0.1; plain file %u MiB; %d ranges of 1 MiB of a digest-interleaved split file\n",
                mebibytes, kRanges);
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::SecondsOf;
    const int rounds = Tarvolin::Bench::Rounds(5);
    Tarvolin::Bench::ReportComparison(
        "URL download, plain GET", "curl -o /dev/null",
        Tarvolin::Bench::Alternate(rounds, [] { return SecondsOf(PlainGetOurs); }, [] { return SecondsOf(PlainGetCurl); }),
        1.2);
    const std::vector<std::string> rangesCurl = RangesCurlArguments();
    Tarvolin::Bench::ReportComparison(
        "URL download, 1 MiB ranges, digests", "curl of the same ranges",
        Tarvolin::Bench::Alternate(
            rounds, [] { return SecondsOf(RangesOurs); },
            [&rangesCurl] { return SecondsOf([&rangesCurl] { return Tarvolin::Test::RunProgram(rangesCurl).exitCode == 0; }); }),
        0);
    Cleanup();
    return 0;
}
