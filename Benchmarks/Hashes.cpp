// Throughput of our MD5, SHA-1 and CRC-32 against outside implementations in
// the same run: md5sum and "openssl dgst -sha1" on a temporary file (started
// with an argument vector, no shell) against ours reading the same file in
// pieces and hashing it, and zlib's crc32 against ours on the same buffer in
// memory. Each outside digest is checked against ours. The Google Benchmark
// runs show our hashes' own throughput from memory; then ours and each
// outside implementation run in turn, best of several rounds, and each
// ratio (time ours / time theirs) is printed with its goal and added to the
// summary table. Nothing here passes or fails.
//
// TARVOLIN_HASH_BENCH_MIB sets the buffer size (default 256),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include "System/Checksum.h"
#include "System/MD5.h"
#include "System/SHA1.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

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

// Runs the outside program and checks that its output names the expected
// digest.
bool RunTool(const std::vector<std::string>& arguments, const std::string& expected)
{
    std::string output;
    if (!Run(arguments, &output)) {
        std::fprintf(stderr, "cannot run %s\n", arguments[0].c_str());
        return false;
    }
    if (output.find(expected) == std::string::npos) {
        std::fprintf(stderr, "%s: digest differs from ours: %s\n", arguments[0].c_str(), output.c_str());
        return false;
    }
    return true;
}

// The data file read in pieces of this size, each added to the digest as
// it arrives, as the outside programs do.
constexpr std::size_t kFilePiece = 256u << 10;

// Reads the data file in pieces, hands each to update(bytes, count), and
// returns whether every byte was read.
template <class Update>
bool ReadFileInPieces(Update&& update)
{
    const int fd = open(g_work->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    static std::vector<std::uint8_t> piece(kFilePiece);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, piece.data(), piece.size());
        if (got <= 0) {
            close(fd);
            return got == 0 && total == g_work->buffer.size();
        }
        update(piece.data(), std::uint32_t(got));
        total += std::uint64_t(got);
    }
}

bool MD5OfFile()
{
    Tarvolin::MD5::Context context;
    Tarvolin::MD5::Init(&context);
    if (!ReadFileInPieces([&](const std::uint8_t* data, std::uint32_t n) { Tarvolin::MD5::Update(&context, data, n); }))
        return false;
    std::uint8_t digest[Tarvolin::MD5::kDigestSize];
    Tarvolin::MD5::Final(&context, digest);
    return Hex(digest, sizeof digest) == g_work->md5Hex;
}

// SHA-1 of the data file with the given transform (the default one
// restored afterwards).
bool SHA1OfFile(Implementation implementation)
{
    const Implementation previous = Tarvolin::SHA1::Internal::GetImplementation();
    if (!Tarvolin::SHA1::Internal::SetImplementation(implementation))
        return false;
    Tarvolin::SHA1::Context context;
    Tarvolin::SHA1::Init(&context);
    const bool read =
        ReadFileInPieces([&](const std::uint8_t* data, std::uint32_t n) { Tarvolin::SHA1::Update(&context, data, n); });
    std::uint8_t digest[Tarvolin::SHA1::kDigestSize];
    Tarvolin::SHA1::Final(&context, digest);
    Tarvolin::SHA1::Internal::SetImplementation(previous);
    return read && Hex(digest, sizeof digest) == g_work->sha1Hex;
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
    benchmark::RegisterBenchmark("SHA1/ours-sha-extension", BM_SHA1_Ours, Implementation::ShaExtension)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    benchmark::RegisterBenchmark("SHA1/ours-portable", BM_SHA1_Ours, Implementation::Portable)
        ->Unit(benchmark::kMillisecond)->Iterations(kIterations);

    benchmark::Initialize(&argc, argv);
    std::printf("Buffer: %u MiB in memory, the same bytes in %s\n",
                mebibytes, g_work->path.c_str());
    std::printf("SHA-1 in use by default: %s\n",
                Tarvolin::SHA1::Internal::ImplementationName(Tarvolin::SHA1::Internal::GetImplementation()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nIn turns, best of several (the outside programs and ours reading the file in %zu KiB pieces):\n",
                kFilePiece >> 10);
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::Alternate;
    using Tarvolin::Bench::ReportComparison;
    using Tarvolin::Bench::SecondsOf;
    const int rounds = Tarvolin::Bench::Rounds(5);
    ReportComparison("MD5 of a file", "md5sum",
                     Alternate(rounds, [] { return SecondsOf(MD5OfFile); },
                               [] { return SecondsOf([] { return RunTool({"md5sum", g_work->path}, g_work->md5Hex); }); }),
                     1.2);
    auto openssl = [] {
        return SecondsOf([] { return RunTool({"openssl", "dgst", "-sha1", g_work->path}, g_work->sha1Hex); });
    };
    if (Tarvolin::SHA1::Internal::IsAvailable(Implementation::ShaExtension))
        ReportComparison("SHA-1 of a file (sha-extension)", "openssl dgst -sha1",
                         Alternate(rounds, [] { return SecondsOf([] { return SHA1OfFile(Implementation::ShaExtension); }); },
                                   openssl),
                         1.5);
    else
        std::printf("  SHA-1 (sha-extension): this processor lacks it\n");
    ReportComparison("SHA-1 of a file (portable)", "openssl dgst -sha1",
                     Alternate(rounds, [] { return SecondsOf([] { return SHA1OfFile(Implementation::Portable); }); },
                               openssl),
                     0);
    std::uint32_t crcOurs = 0;
    uLong crcZlib = 0;
    ReportComparison("CRC-32 of a buffer", "zlib crc32_z",
                     Alternate(
                         rounds,
                         [&crcOurs] {
                             return SecondsOf([&crcOurs] {
                                 crcOurs = Tarvolin::Checksum::CRC32(g_work->buffer.data(), BufferSize(), 0);
                                 return true;
                             });
                         },
                         [&crcZlib] {
                             return SecondsOf([&crcZlib] {
                                 crcZlib = ::crc32_z(0, g_work->buffer.data(), g_work->buffer.size());
                                 return true;
                             });
                         }),
                     0);
    if (crcOurs != std::uint32_t(crcZlib))
        std::printf("  CRC-32 differs from zlib's: %08x, %08lx\n", crcOurs, crcZlib);

    Cleanup();
    return 0;
}
