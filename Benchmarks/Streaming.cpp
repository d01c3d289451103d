// The streaming layer on the file stack against nginx on loopback, with the
// outside yardsticks in the same run:
// - a 256 MiB file (TARVOLIN_STREAMING_BENCH_MIB) read whole through the
//   file stack in 1 MiB reads from an empty ".part" (every block fetched
//   and stored, the close included) versus curl -o /dev/null of the same
//   file from the same server;
// - the same file read again once stored versus pread of the same bytes
//   from a plain file;
// - a digest-interleaved file in 1 MiB pieces (a quarter of the size), cold
//   versus one curl of all its pieces, and stored versus pread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Streaming.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

constexpr uint32_t kReadBytes = 1u << 20;
constexpr int32_t kMd5Size = 16384;
constexpr int32_t kSplitSize = 1048576;

struct Workload {
    std::string folder;
    Tarvolin::Test::NginxServer nginx;
    uint64_t plainBytes = 0;
    uint64_t digestBytes = 0;
    std::string Data(const std::string& name) const { return folder + "/data/" + name; }
    std::string Source(const std::string& name) const { return folder + "/source/" + name; }
};

Workload* g_work = nullptr;

bool Prepare(uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-streaming-bench-");
    if (g_work->folder.empty())
        return false;
    for (const char* sub : {"/data", "/source", "/www/game"})
        std::filesystem::create_directories(g_work->folder + sub);
    g_work->plainBytes = uint64_t(mebibytes) << 20;
    g_work->digestBytes = g_work->plainBytes / 4 + 12345;
    std::vector<uint8_t> data(g_work->plainBytes);
    Tarvolin::Test::FillIncompressible(data.data(), data.size(), 77);
    if (!Tarvolin::Test::WriteFile(g_work->Source("Big.bin"), data) ||
        !Tarvolin::Test::WriteFile(g_work->folder + "/www/game/Big.bin", data))
        return false;
    data.resize(size_t(g_work->digestBytes));
    if (!Tarvolin::Test::WriteFile(g_work->Source("Digest.bin"), data))
        return false;
    data = {};
    const auto made = Tarvolin::Test::RunProgram(
        {"python3",
         std::string(TARVOLIN_BENCH_SOURCE_DIR) +
             "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/TransportServerFiles.py",
         g_work->Source("Digest.bin"), g_work->folder + "/www/game/Digest.bin", std::to_string(kMd5Size),
         std::to_string(kSplitSize)});
    if (made.exitCode != 0) {
        std::fprintf(stderr, "cannot write the server files\n");
        return false;
    }
    if (!g_work->nginx.Start(g_work->folder + "/www")) {
        std::fprintf(stderr, "nginx did not start: %s\n", g_work->nginx.ErrorLog().c_str());
        return false;
    }
    const std::string manifest =
        "version=2\nserver=nginx\nlocation=" + g_work->nginx.Url("/") +
        "\nserverpath=game\npath=game/\ntransport=digest\nmd5size=" + std::to_string(kMd5Size) +
        "\nsplitsize=" + std::to_string(kSplitSize) + "\nparameter=bgpreloadsleep\nvalue=0\n" +
        "file=Big.bin\nsize=" + std::to_string(g_work->plainBytes) + "\nname=Big.bin\npath=game\n" +
        "file=Digest.bin\nsize=" + std::to_string(g_work->digestBytes) +
        "\nname=Digest.bin\npath=game\ntransportitem=digest\n";
    return Tarvolin::Test::WriteFile(g_work->Data("Installer.mfil"), manifest);
}

void Cleanup()
{
    if (g_work == nullptr)
        return;
    StopStreamingCompletely();
    g_work->nginx.Stop();
    Tarvolin::Test::RemoveTree(g_work->folder);
    delete g_work;
    g_work = nullptr;
}

// Streaming on an empty ".part" of the file (or on what is stored).
bool Restart(const std::string& name, bool empty)
{
    StopStreamingCompletely();
    if (empty)
        std::filesystem::remove(g_work->Data(name + ".part"));
    return InitializeStreaming(g_work->Data("Installer.mfil").c_str(), nullptr);
}

// Reads the file whole through the file stack in 1 MiB reads, then closes
// it (which writes what is still queued for the ".part").
bool ReadThroughLayer(const std::string& name, uint64_t size, std::vector<char>& buffer, uint64_t* sum)
{
    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(g_work->Data(name).c_str(), 0x1001, &handle))
        return false;
    bool ok = true;
    for (uint64_t offset = 0; offset < size && ok; offset += kReadBytes) {
        uint32_t count = uint32_t(std::min<uint64_t>(kReadBytes, size - offset));
        const uint32_t asked = count;
        ok = Tarvolin::File::ReadAt(handle, buffer.data(), offset, &count) && count == asked;
        *sum += uint8_t(buffer[0]) + uint8_t(buffer[count - 1]);
    }
    return Tarvolin::File::Close(handle) && ok;
}

bool ReadWithPread(const std::string& path, uint64_t size, std::vector<char>& buffer, uint64_t* sum)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (uint64_t offset = 0; offset < size && ok; offset += kReadBytes) {
        const size_t count = size_t(std::min<uint64_t>(kReadBytes, size - offset));
        ok = pread(fd, buffer.data(), count, off_t(offset)) == ssize_t(count);
        *sum += uint8_t(buffer[0]) + uint8_t(buffer[count - 1]);
    }
    close(fd);
    return ok;
}

void ColdRead(benchmark::State& state, const std::string& name, uint64_t size)
{
    std::vector<char> buffer(kReadBytes);
    uint64_t sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!Restart(name, true))
            state.SkipWithError("streaming did not start");
        state.ResumeTiming();
        if (!ReadThroughLayer(name, size, buffer, &sum))
            state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void StoredRead(benchmark::State& state, const std::string& name, uint64_t size)
{
    std::vector<char> buffer(kReadBytes);
    uint64_t sum = 0;
    // Once whole, from then on stored.
    if (!Restart(name, false) || !ReadThroughLayer(name, size, buffer, &sum))
        state.SkipWithError("the file could not be stored");
    for (auto _ : state)
        if (!ReadThroughLayer(name, size, buffer, &sum))
            state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void Pread(benchmark::State& state, const std::string& name, uint64_t size)
{
    std::vector<char> buffer(kReadBytes);
    uint64_t sum = 0;
    for (auto _ : state)
        if (!ReadWithPread(g_work->Source(name), size, buffer, &sum))
            state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void Curl(benchmark::State& state, const std::vector<std::string>& arguments, uint64_t size)
{
    for (auto _ : state) {
        const auto run = Tarvolin::Test::RunProgram(arguments);
        if (run.exitCode != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_STREAMING_BENCH_MIB", 256, 4096);
    if (!Tarvolin::Test::HaveProgram("curl") || !Prepare(mebibytes)) {
        std::fprintf(stderr, "streaming benchmark: no workload (curl, nginx and python3 are needed)\n");
        Cleanup();
        return 1;
    }
    const uint64_t plain = g_work->plainBytes;
    const uint64_t digest = g_work->digestBytes;
    const std::vector<std::string> curlPlain = {"curl", "-s", "-f", "-o", "/dev/null", g_work->nginx.Url("/game/Big.bin")};
    std::vector<std::string> curlDigest = {"curl", "-s", "-f"};
    const uint64_t pieceBytes = uint64_t(kSplitSize) + uint64_t(kSplitSize / kMd5Size) * 32;
    const uint64_t serverBytes = digest + (digest + kMd5Size - 1) / kMd5Size * 32;
    for (uint64_t piece = 0; piece * pieceBytes < serverBytes; ++piece) {
        curlDigest.push_back("-o");
        curlDigest.push_back("/dev/null");
        curlDigest.push_back(g_work->nginx.Url("/game/Digest.bin." + std::to_string(piece)));
    }

    const int kIterations = 3;
    auto add = [&](const char* name, auto function) {
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime();
    };
    add("Cold/streaming", [&](benchmark::State& s) { ColdRead(s, "Big.bin", plain); });
    add("Cold/curl", [&](benchmark::State& s) { Curl(s, curlPlain, plain); });
    add("Stored/streaming", [&](benchmark::State& s) { StoredRead(s, "Big.bin", plain); });
    add("Stored/pread", [&](benchmark::State& s) { Pread(s, "Big.bin", plain); });
    add("DigestCold/streaming", [&](benchmark::State& s) { ColdRead(s, "Digest.bin", digest); });
    add("DigestCold/curl", [&](benchmark::State& s) { Curl(s, curlDigest, serverBytes); });
    add("DigestStored/streaming", [&](benchmark::State& s) { StoredRead(s, "Digest.bin", digest); });
    add("DigestStored/pread", [&](benchmark::State& s) { Pread(s, "Digest.bin", digest); });

    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    std::printf("nginx on 127.0.0.1; a %u MiB file in 1 MiB reads; a digest-interleaved file of %llu bytes in "
                "1 MiB pieces\n",
                mebibytes, (unsigned long long)digest);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (time ours / time theirs, lower is faster):\n");
    reporter.PrintRatio("empty .part, whole file / curl -o /dev/null", "Cold/streaming", "Cold/curl", 48, 1.25);
    reporter.PrintRatio("stored .part, whole file / pread", "Stored/streaming", "Stored/pread", 48, 1.5);
    reporter.PrintRatio("digest file, empty .part / curl of its pieces", "DigestCold/streaming", "DigestCold/curl",
                        48, 0);
    reporter.PrintRatio("digest file, stored .part / pread", "DigestStored/streaming", "DigestStored/pread", 48, 0);
    benchmark::Shutdown();
    Cleanup();
    return 0;
}
