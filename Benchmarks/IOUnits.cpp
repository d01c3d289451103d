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
#include <map>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace {

struct Workload {
    std::vector<uint8_t> contents;
    std::string folder;
    std::string path;
};

Workload* g_work = nullptr;

const uint32_t k_readSizes[] = {4096, 65536, 1 << 20};

void BM_Pread(benchmark::State& state)
{
    const uint32_t chunk = uint32_t(state.range(0));
    const int fd = open(g_work->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::vector<uint8_t> buffer(chunk);
    const uint64_t total = g_work->contents.size();
    bool checked = false;
    for (auto _ : state) {
        for (uint64_t at = 0; at < total;) {
            const ssize_t got = pread(fd, buffer.data(), chunk, off_t(at));
            if (got <= 0) {
                state.SkipWithError("pread failed");
                close(fd);
                return;
            }
            if (!checked && std::memcmp(buffer.data(), g_work->contents.data() + at, size_t(got)) != 0) {
                state.SkipWithError("bytes differ");
                close(fd);
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
            at += uint64_t(got);
        }
        checked = true;
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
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
    std::vector<uint8_t> buffer(chunk);
    const uint64_t total = g_work->contents.size();
    bool checked = false;
    for (auto _ : state) {
        for (uint64_t at = 0; at < total;) {
            uint32_t got = 0;
            if (!unit->Read(buffer.data(), int64_t(at), chunk, &got) || got == 0) {
                state.SkipWithError("read failed");
                Tarvolin::IOUnit::Release(unit);
                return;
            }
            if (!checked && std::memcmp(buffer.data(), g_work->contents.data() + at, got) != 0) {
                state.SkipWithError("bytes differ");
                Tarvolin::IOUnit::Release(unit);
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
            at += got;
        }
        checked = true;
    }
    Tarvolin::IOUnit::Release(unit);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_time[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio(const std::string& label, const std::string& ours, const std::string& theirs) const
    {
        const auto a = m_time.find(ours);
        const auto b = m_time.find(theirs);
        if (a == m_time.end() || b == m_time.end() || b->second <= 0) {
            std::printf("  %-40s  (not measured)\n", label.c_str());
            return;
        }
        std::printf("  %-40s  %6.3f\n", label.c_str(), a->second / b->second);
    }

private:
    std::map<std::string, double> m_time;
};

bool Prepare(uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->contents.resize(size_t(mebibytes) << 20);
    Tarvolin::Test::FillIncompressible(g_work->contents.data(), g_work->contents.size());
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-iounits-");
    if (g_work->folder.empty()) {
        std::perror("mkdtemp");
        return false;
    }
    g_work->path = g_work->folder + "/data.bin";
    if (!Tarvolin::Test::WriteFile(g_work->path, g_work->contents)) {
        std::fprintf(stderr, "cannot write %s\n", g_work->path.c_str());
        return false;
    }
    return true;
}

void Cleanup()
{
    if (g_work == nullptr)
        return;
    Tarvolin::Test::RemoveTree(g_work->folder);
    delete g_work;
    g_work = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t mebibytes = 128;
    if (const char* text = std::getenv("TARVOLIN_IOUNIT_BENCH_MIB")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0 && value <= 4000)
            mebibytes = uint32_t(value);
    }
    if (!Prepare(mebibytes)) {
        Cleanup();
        return 1;
    }
    for (uint32_t size : k_readSizes) {
        benchmark::RegisterBenchmark("SequentialRead/pread", BM_Pread)->Arg(size)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SequentialRead/align", BM_AlignUnit)->Arg(size)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    std::printf("File: %u MiB at %s (in the system's cache after the first pass)\n", mebibytes,
                g_work->path.c_str());
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (time align unit / time pread loop, lower is faster):\n");
    for (uint32_t size : k_readSizes) {
        const std::string arg = std::to_string(size);
        reporter.PrintRatio("reads of " + arg + " bytes", "SequentialRead/align/" + arg,
                            "SequentialRead/pread/" + arg);
    }
    benchmark::Shutdown();
    Cleanup();
    return 0;
}
