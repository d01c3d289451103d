// Creating an archive of many zlib-compressed members: each member written
// in one call (the sector write unit spreads the compression of its
// sectors over the IO worker pool), and the same members written in pieces
// of 7 sectors (no workers: one thread compresses everything). As a
// yardstick, `pigz -p N` (parallel gzip, N = the processor count, and 1)
// compresses the same bytes from a file into a file, as the archive is
// written to one, and that file is synced, as closing the archive syncs the
// archive (its write-back ends with a flush of the file). After the runs
// the speed-ups are printed, and the
// comparisons with pigz run once more, ours and pigz in turn, best of
// several, for the summary table. Nothing here passes or fails.
//
// TARVOLIN_ARCHIVE_WRITE_BENCH_MEMBERS sets the member count (default 64)
// and TARVOLIN_ARCHIVE_WRITE_BENCH_KB the size of each in KiB (default 256).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "Benchmarks/BenchmarkSupport.h"
#include "System/SystemInfo.h"
#include "TestSupport/TestSupport.h"

namespace {

constexpr uint32_t k_sectorSize = 4096;
// A piece of this many sectors is compressed on the calling thread alone.
constexpr uint32_t k_serialPiece = 7 * k_sectorSize;

struct Workload {
    std::string folder;
    std::vector<std::vector<uint8_t>> members;
    size_t totalBytes = 0;
    std::string contentPath; // every member one after another, for pigz
    bool ready = false;
};

Workload& Work()
{
    static Workload work;
    return work;
}

bool Prepare()
{
    Workload& work = Work();
    if (work.ready)
        return true;
    work.folder = Tarvolin::Test::MakeTestFolder("kivra-write-bench-");
    if (work.folder.empty())
        return false;
    const uint32_t count = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_ARCHIVE_WRITE_BENCH_MEMBERS", 64);
    const uint32_t kib = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_ARCHIVE_WRITE_BENCH_KB", 256);
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < count; ++i) {
        work.members.push_back(Tarvolin::Bench::MakeWordContent(size_t(kib) * 1024 + i * 37, i + 1));
        all.insert(all.end(), work.members.back().begin(), work.members.back().end());
    }
    work.totalBytes = all.size();
    work.contentPath = work.folder + "/content.bin";
    Tarvolin::Test::WriteFile(work.contentPath, all);
    work.ready = true;
    return true;
}

// Creates the archive of every member, each written in pieces of `piece`
// bytes (0: in one call), and closes it; true when every step succeeded.
bool CreateArchive(uint32_t piece)
{
    Workload& work = Work();
    const std::string path = work.folder + "/bench.kvr";
    const ArchiveHandle archive = ArchiveWriteTest::CreateArchiveFile(path);
    if (archive == 0)
        return false;
    bool ok = true;
    for (size_t i = 0; ok && i < work.members.size(); ++i) {
        const std::vector<uint8_t>& content = work.members[i];
        Tarvolin::IOUnit* file = nullptr;
        const std::string name = "data\\member" + std::to_string(i) + ".txt";
        if (!KFileCreateFile(archive, name.c_str(), uint32_t(content.size()), KFILE_CREATE_COMPRESSED, &file)) {
            ok = false;
            break;
        }
        size_t done = 0;
        while (ok && done < content.size()) {
            const size_t count = piece == 0 ? content.size() : std::min<size_t>(piece, content.size() - done);
            ok = KFileWriteFile(file, content.data() + done, uint32_t(count));
            done += count;
        }
        ok = KFileCloseFile(file) && ok;
    }
    return KFileCloseArchive(archive) && ok;
}

bool RunPigz(uint32_t threads)
{
    const std::string packed = Work().folder + "/content.bin.gz";
    return Tarvolin::Bench::RunToFile({"pigz", "-p", std::to_string(threads), "-6", "-c", Work().contentPath},
                                      packed) &&
           Tarvolin::Test::RunToExit({"sync", packed}) == 0;
}

void BM_CreateArchiveParallelSectors(benchmark::State& state)
{
    if (!Prepare()) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state)
        if (!CreateArchive(0))
            state.SkipWithError("archive creation failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Work().totalBytes));
}

void BM_CreateArchiveOneThread(benchmark::State& state)
{
    if (!Prepare()) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state)
        if (!CreateArchive(k_serialPiece))
            state.SkipWithError("archive creation failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Work().totalBytes));
}

void BM_Pigz(benchmark::State& state)
{
    if (!Prepare() || !Tarvolin::Test::HaveProgram("pigz")) {
        state.SkipWithError("pigz is not installed");
        return;
    }
    for (auto _ : state)
        if (!RunPigz(uint32_t(state.range(0))))
            state.SkipWithError("pigz failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Work().totalBytes));
}

BENCHMARK(BM_CreateArchiveParallelSectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateArchiveOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pigz)
    ->Arg(1)
    ->Arg(int64_t(std::max<uint32_t>(1, Tarvolin::System::GetCpuCount())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void PrintSummary()
{
    if (!Prepare())
        return;
    const Workload& work = Work();
    const uint32_t cpus = std::max<uint32_t>(1, Tarvolin::System::GetCpuCount());
    const double mib = double(work.totalBytes) / double(1 << 20);
    const double parallel = Tarvolin::Bench::BestOf(3, [] { return CreateArchive(0); });
    const double serial = Tarvolin::Bench::BestOf(3, [] { return CreateArchive(k_serialPiece); });
    const bool pigz = Tarvolin::Test::HaveProgram("pigz");
    const double pigzOne = pigz ? Tarvolin::Bench::BestOf(3, [] { return RunPigz(1); }) : -1;
    const double pigzAll = pigz ? Tarvolin::Bench::BestOf(3, [cpus] { return RunPigz(cpus); }) : -1;
    std::printf("\nArchive creation: %zu zlib members, %.1f MiB in %u-byte sectors, %u processors:\n",
                work.members.size(), mib, k_sectorSize, cpus);
    auto line = [mib](const char* label, double seconds) {
        if (seconds < 0)
            std::printf("  %-40s  (not run)\n", label);
        else
            std::printf("  %-40s %8.1f ms  %7.1f MiB/s\n", label, seconds * 1e3, mib / seconds);
    };
    line("archive, 7-sector writes (one thread)", serial);
    line("archive, whole-member writes (parallel)", parallel);
    line("pigz -p 1, sync FILE", pigzOne);
    std::string label = "pigz -p " + std::to_string(cpus) + ", sync FILE";
    line(label.c_str(), pigzAll);
    if (serial > 0 && parallel > 0)
        std::printf("  speed-up of parallel sector compression: %.2fx\n", serial / parallel);
    if (pigzAll > 0 && parallel > 0)
        std::printf("  archive (parallel) takes %.2fx the time of pigz -p %u and sync\n", parallel / pigzAll, cpus);
    if (!pigz)
        return;
    using Tarvolin::Bench::SecondsOf;
    const int rounds = Tarvolin::Bench::Rounds(5);
    Tarvolin::Bench::PrintLoad();
    Tarvolin::Bench::ReportComparison(
        "archive write, zlib, parallel sectors", "pigz -p " + std::to_string(cpus) + ", sync FILE",
        Tarvolin::Bench::Alternate(rounds, [] { return SecondsOf([] { return CreateArchive(0); }); },
                                   [cpus] { return SecondsOf([cpus] { return RunPigz(cpus); }); }),
        0);
    Tarvolin::Bench::ReportComparison(
        "archive write, zlib, one thread", "pigz -p 1, sync FILE",
        Tarvolin::Bench::Alternate(rounds, [] { return SecondsOf([] { return CreateArchive(k_serialPiece); }); },
                                   [] { return SecondsOf([] { return RunPigz(1); }); }),
        0);
}

} // namespace

int main(int argc, char** argv)
{
    Tarvolin::Bench::RunBenchmarks(&argc, argv, PrintSummary);
    Workload& work = Work();
    if (!work.folder.empty())
        Tarvolin::Test::RemoveTree(work.folder);
    return 0;
}
