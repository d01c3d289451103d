// Sequential read of one cached file through the align unit (the converter
// input's configuration: 128 KiB blocks, one slot, whole runs, exact size,
// 64 KiB buffer alignment, over a file unit) against a plain pread loop over
// the same file, for several read sizes. The first pass of each checks its
// bytes against the file's contents. The Google Benchmark runs show each
// reader's throughput per read size; then, per read size, the two read the
// whole file in turn, best of several rounds, and the ratio (time align
// unit / time pread) is printed and added to the summary table. Nothing
// here passes or fails.
//
// TARVOLIN_IOUNIT_BENCH_MIB sets the file size (default 128),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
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

// One pass over the whole file in reads of `chunk` bytes into `buffer`,
// each through read(buffer, position, chunk), which gives the byte count (0
// or less: the read failed). With `check`, the bytes are compared with the
// file's contents. Returns null when it went well, else what went wrong.
template <class Read>
const char* ReadPass(std::vector<uint8_t>& buffer, uint32_t chunk, bool check, const char* failure, Read&& read)
{
    const uint64_t total = g_work->contents.size();
    for (uint64_t at = 0; at < total;) {
        const int64_t got = read(buffer.data(), at, chunk);
        if (got <= 0)
            return failure;
        if (check && std::memcmp(buffer.data(), g_work->contents.data() + at, size_t(got)) != 0)
            return "bytes differ";
        benchmark::DoNotOptimize(buffer.data());
        at += uint64_t(got);
    }
    return nullptr;
}

// The benchmark loop: ReadPass per iteration, the first one checked.
template <class Read>
void ReadSequentially(benchmark::State& state, uint32_t chunk, const char* failure, Read&& read)
{
    std::vector<uint8_t> buffer(chunk);
    bool checked = false;
    for (auto _ : state) {
        if (const char* error = ReadPass(buffer, chunk, !checked, failure, read)) {
            state.SkipWithError(error);
            return;
        }
        checked = true;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_work->contents.size()));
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

// One timed pass of each reader (opening included), for the comparison in
// turns; the first pass of each is checked.
double TimePread(uint32_t chunk, bool* checked)
{
    std::vector<uint8_t> buffer(chunk);
    const bool check = !*checked;
    *checked = true;
    return Tarvolin::Bench::SecondsOf([&] {
        const int fd = open(g_work->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const char* error = ReadPass(buffer, chunk, check, "pread failed", [fd](uint8_t* to, uint64_t at, uint32_t n) {
            return int64_t(pread(fd, to, n, off_t(at)));
        });
        close(fd);
        if (error != nullptr)
            std::fprintf(stderr, "pread loop: %s\n", error);
        return error == nullptr;
    });
}

double TimeAlignUnit(uint32_t chunk, bool* checked)
{
    std::vector<uint8_t> buffer(chunk);
    const bool check = !*checked;
    *checked = true;
    return Tarvolin::Bench::SecondsOf([&] {
        Tarvolin::IOUnit* file = Tarvolin::IOFileUnit::CreateStandalone(
            g_work->path.c_str(), Tarvolin::File::kOpenRead | Tarvolin::File::kOpenMustExist);
        Tarvolin::IOUnit* unit = Tarvolin::IOAlignUnit::CreateStandalone(0, 0x20000, 1, 1, 1, 0x10000, file);
        if (unit == nullptr)
            return false;
        const char* error = ReadPass(buffer, chunk, check, "read failed", [unit](uint8_t* to, uint64_t at, uint32_t n) {
            uint32_t got = 0;
            return unit->Read(to, int64_t(at), n, &got) ? int64_t(got) : int64_t(0);
        });
        Tarvolin::IOUnit::Release(unit);
        if (error != nullptr)
            std::fprintf(stderr, "align unit: %s\n", error);
        return error == nullptr;
    });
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
    std::printf("File: %u MiB at %s (in the system's cache after the first pass)\n", mebibytes,
                g_work->path.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nThe whole file, align unit and pread loop in turn:\n");
    Tarvolin::Bench::PrintLoad();
    for (uint32_t size : k_readSizes) {
        auto align = [size, checked = false]() mutable { return TimeAlignUnit(size, &checked); };
        auto plain = [size, checked = false]() mutable { return TimePread(size, &checked); };
        Tarvolin::Bench::ReportComparison("align unit, reads of " + std::to_string(size) + " bytes",
                                          "pread loop", Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(5), align, plain),
                                          0);
    }
    Cleanup();
    return 0;
}
