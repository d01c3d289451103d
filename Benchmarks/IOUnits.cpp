// Sequential read of one cached file through the align unit (the converter
// input's configuration: 128 KiB blocks, one slot, whole runs, exact size,
// 64 KiB buffer alignment, over a file unit) against a plain pread loop over
// the same file, for several read sizes. The first pass of each checks its
// bytes against the file's contents. After the runs the ratios (time align
// unit / time pread) are printed. Nothing here passes or fails.
//
// TARVOLIN_IOUNIT_BENCH_MIB sets the file size (default 128).
#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "System/File/File.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

struct Workload {
    std::vector<uint8_t> contents;
    std::string folder;
    std::string path;
};

Workload* g_work = nullptr;

const uint32_t k_readSizes[] = {4096, 65536, 1 << 20};

// The benchmark loop: the whole file in reads of `chunk` bytes, each through
// read(buffer, position, chunk), which gives the byte count (0 or less: the
// read failed, `failure` says so). The first pass checks the bytes against
// the file's contents.
template <class Read>
void ReadSequentially(benchmark::State& state, uint32_t chunk, const char* failure, Read&& read)
{
    std::vector<uint8_t> buffer(chunk);
    const uint64_t total = g_work->contents.size();
    bool checked = false;
    for (auto _ : state) {
        for (uint64_t at = 0; at < total;) {
            const int64_t got = read(buffer.data(), at, chunk);
            if (got <= 0) {
                state.SkipWithError(failure);
                return;
            }
            if (!checked && std::memcmp(buffer.data(), g_work->contents.data() + at, size_t(got)) != 0) {
                state.SkipWithError("bytes differ");
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
            at += uint64_t(got);
        }
        checked = true;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_Pread(benchmark::State& state)
{
    const uint32_t chunk = uint32_t(state.range(0));
    const int fd = open(g_work->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    ReadSequentially(state, chunk, "pread failed", [fd](uint8_t* buffer, uint64_t at, uint32_t size) {
        return int64_t(pread(fd, buffer, size, off_t(at)));
    });
    close(fd);
}

void BM_AlignUnit(benchmark::State& state)
{
    const uint32_t chunk = uint32_t(state.range(0));
    Tarvolin::IOUnit* file = Tarvolin::IOFileUnit::CreateStandalone(
        g_work->path.c_str(), Tarvolin::File::kOpenRead | Tarvolin::File::kOpenMustExist);
    Tarvolin::IOUnit* unit = Tarvolin::IOAlignUnit::CreateStandalone(0, 0x20000, 1, 1, 1, 0x10000, file);
    if (unit == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    ReadSequentially(state, chunk, "read failed", [unit](uint8_t* buffer, uint64_t at, uint32_t size) {
        uint32_t got = 0;
        return unit->Read(buffer, int64_t(at), size, &got) ? int64_t(got) : int64_t(0);
    });
    Tarvolin::IOUnit::Release(unit);
}

bool Prepare(uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->contents.resize(size_t(mebibytes) << 20);
    Tarvolin::Test::FillIncompressible(g_work->contents.data(), g_work->contents.size());
    return Tarvolin::Bench::MakeDataFile("tarvolin-iounits-", g_work->contents, &g_work->folder, &g_work->path);
}

void Cleanup()
{
    Tarvolin::Bench::RemoveWorkload(g_work);
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_IOUNIT_BENCH_MIB", 128, 4000);
    if (!Prepare(mebibytes)) {
        Cleanup();
        return 1;
    }
    for (uint32_t size : k_readSizes) {
        benchmark::RegisterBenchmark("SequentialRead/pread", BM_Pread)->Arg(size)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SequentialRead/align", BM_AlignUnit)->Arg(size)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    std::printf("File: %u MiB at %s (in the system's cache after the first pass)\n", mebibytes,
                g_work->path.c_str());
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (time align unit / time pread loop, lower is faster):\n");
    for (uint32_t size : k_readSizes) {
        const std::string arg = std::to_string(size);
        reporter.PrintRatio("reads of " + arg + " bytes", "SequentialRead/align/" + arg,
                            "SequentialRead/pread/" + arg, 40);
    }
    benchmark::Shutdown();
    Cleanup();
    return 0;
}
