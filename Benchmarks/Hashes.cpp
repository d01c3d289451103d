// Throughput of our MD5, SHA-1 and CRC-32 against outside implementations in
// the same run: md5sum, "openssl dgst -sha1" (both on a temporary file that
// holds the same bytes, started with an argument vector, no shell) and
// zlib's crc32 on the same buffer. Each outside digest is checked against
// ours. After the runs the ratios (time ours / time theirs) are printed.
// Nothing here passes or fails.
//
// TARVOLIN_HASH_BENCH_MIB sets the buffer size (default 256).
#include "System/Checksum.h"
#include "System/MD5.h"
#include "System/SHA1.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::SHA1::Internal::Implementation;

struct Workload {
    std::vector<std::uint8_t> buffer;
    std::string folder;
    std::string path;
    std::string md5Hex;
    std::string sha1Hex;
};

Workload* g_work = nullptr;

using Tarvolin::Test::Hex;

std::uint32_t BufferSize()
{
    return static_cast<std::uint32_t>(g_work->buffer.size());
}

// Runs the program with its standard output in a pipe; returns false when
// it cannot be started or does not exit with 0.
bool Run(const std::vector<std::string>& arguments, std::string* output)
{
    Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(arguments);
    *output = std::move(run.output);
    return run.exitCode == 0;
}

// Times an outside program per iteration (wall clock, start to exit) and
// checks that its output names the expected digest.
void RunTool(benchmark::State& state, const std::vector<std::string>& arguments, const std::string& expected)
{
    std::string output;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = Run(arguments, &output);
        const auto stop = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError(("cannot run " + arguments[0]).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    if (output.find(expected) == std::string::npos)
        state.SkipWithError(("digest differs from ours: " + output).c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BufferSize());
}

void BM_MD5_Ours(benchmark::State& state)
{
    std::uint8_t digest[Tarvolin::MD5::kDigestSize];
    for (auto _ : state) {
        Tarvolin::MD5::Compute(digest, g_work->buffer.data(), BufferSize());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BufferSize());
}

void BM_MD5_md5sum(benchmark::State& state)
{
    RunTool(state, {"md5sum", g_work->path}, g_work->md5Hex);
}

void BM_SHA1_Ours(benchmark::State& state, Implementation implementation)
{
    const Implementation previous = Tarvolin::SHA1::Internal::GetImplementation();
    if (!Tarvolin::SHA1::Internal::SetImplementation(implementation)) {
        state.SkipWithError("this processor lacks it");
        for (auto _ : state) {
        }
        return;
    }
    std::uint8_t digest[Tarvolin::SHA1::kDigestSize];
    for (auto _ : state) {
        Tarvolin::SHA1::Compute(digest, g_work->buffer.data(), BufferSize());
        benchmark::DoNotOptimize(digest);
    }
    Tarvolin::SHA1::Internal::SetImplementation(previous);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BufferSize());
}

void BM_SHA1_openssl(benchmark::State& state)
{
    RunTool(state, {"openssl", "dgst", "-sha1", g_work->path}, g_work->sha1Hex);
}

void BM_CRC32_Ours(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Tarvolin::Checksum::CRC32(g_work->buffer.data(), BufferSize(), 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BufferSize());
}

void BM_CRC32_zlib(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32_z(0, g_work->buffer.data(), g_work->buffer.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BufferSize());
}

bool Prepare(std::uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->buffer.resize(std::size_t(mebibytes) << 20);
    Tarvolin::Test::FillIncompressible(g_work->buffer.data(), g_work->buffer.size());

    if (!Tarvolin::Bench::MakeDataFile("tarvolin-bench-", g_work->buffer, &g_work->folder, &g_work->path))
        return false;

    std::uint8_t md5[Tarvolin::MD5::kDigestSize];
    std::uint8_t sha1[Tarvolin::SHA1::kDigestSize];
    Tarvolin::MD5::Compute(md5, g_work->buffer.data(), BufferSize());
    Tarvolin::SHA1::Compute(sha1, g_work->buffer.data(), BufferSize());
    g_work->md5Hex = Hex(md5, sizeof md5);
    g_work->sha1Hex = Hex(sha1, sizeof sha1);
    return true;
}

void Cleanup()
{
    Tarvolin::Bench::RemoveWorkload(g_work);
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_HASH_BENCH_MIB", 256, 4000);
    if (!Prepare(mebibytes)) {
        Cleanup();
        return 1;
    }

    const int kIterations = 4;
    benchmark::RegisterBenchmark("MD5/ours", BM_MD5_Ours)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    benchmark::RegisterBenchmark("MD5/md5sum", BM_MD5_md5sum)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseManualTime();
    benchmark::RegisterBenchmark("SHA1/ours-sha-extension", BM_SHA1_Ours, Implementation::ShaExtension)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    benchmark::RegisterBenchmark("SHA1/ours-portable", BM_SHA1_Ours, Implementation::Portable)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    benchmark::RegisterBenchmark("SHA1/openssl", BM_SHA1_openssl)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseManualTime();
    benchmark::RegisterBenchmark("CRC32/ours", BM_CRC32_Ours)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    benchmark::RegisterBenchmark("CRC32/zlib", BM_CRC32_zlib)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    std::printf("Buffer: %u MiB in memory; the outside programs read the same bytes from %s\n",
                mebibytes, g_work->path.c_str());
    std::printf("SHA-1 in use by default: %s\n",
                Tarvolin::SHA1::Internal::ImplementationName(Tarvolin::SHA1::Internal::GetImplementation()));
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (time ours / time theirs, lower is faster):\n");
    reporter.PrintRatio("MD5 ours / md5sum", "MD5/ours", "MD5/md5sum", 36, 1.2);
    reporter.PrintRatio("SHA-1 ours (sha-extension) / openssl", "SHA1/ours-sha-extension", "SHA1/openssl", 36, 1.5);
    reporter.PrintRatio("SHA-1 ours (portable) / openssl", "SHA1/ours-portable", "SHA1/openssl", 36, 0);
    reporter.PrintRatio("CRC-32 ours / zlib crc32", "CRC32/ours", "CRC32/zlib", 36, 0);

    benchmark::Shutdown();
    Cleanup();
    return 0;
}
