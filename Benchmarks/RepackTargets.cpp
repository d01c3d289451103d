// The repack targets as an install drives them (outputs registered with the
// conflict manager, written under their working names): 256 MiB of members
// through the archive target (zlib level 2, CRC-32 and MD5, the verified
// flush every 64 MiB and at the end: each one an fsync of the archive),
// against pigz -2 with as many threads as there are processors compressing
// the same bytes into a file, followed by a sync of that file (the same
// durable result); and 256 MiB through the file target in 1 MiB writes
// (nothing made durable: the commit does that), against cp copying a file
// of that size.
// After the runs the ratios are printed, from runs of ours and the
// yardstick in turn, best of several. Nothing here passes or fails.
//
// TARVOLIN_REPACK_BENCH_MB sets the total (default 256, in 4 MiB members).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"
#include "System/SystemInfo.h"
#include "TestSupport/TestSupport.h"

namespace {

// Prepare divides the requested MiB by 4 to get the member count, so this size and that divisor
// have to change together. With k_piece at 1 MiB, WriteOutput hands each member over in four
// writes.
constexpr uint32_t k_memberSize = 4u << 20;
constexpr uint32_t k_piece = 1u << 20;

// The input shared by both targets and both yardsticks. The targets read the members from memory,
// while pigz and cp read the same bytes, in the same order, from the file at contentPath.
struct Workload {
    std::string folder;
    std::vector<std::vector<uint8_t>> members;
    uint64_t totalBytes = 0;
    std::string contentPath; // every member one after another, for pigz and cp
    // Set as soon as Prepare has been tried, whatever came of it, so the workload is built at most
    // once per process.
    bool ready = false;
};

// The one instance, made on first use. The benchmark functions and the summary take no workload
// argument, so they all reach it through here.
Workload& Work()
{
    static Workload work;
    return work;
}

// Called by each benchmark and again by the summary. The first call builds the workload, and later
// calls return at once, answering by whether a folder was made.
bool Prepare()
{
    Workload& work = Work();
    if (work.ready)
        return !work.folder.empty();
    work.ready = true;
    work.folder = Tarvolin::Test::MakeTestFolder("repack-target-bench-");
    if (work.folder.empty())
        return false;
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_REPACK_BENCH_MB", 256, 4096);
    // Rounds down to whole members, with at least one: 256 gives 64 members, 10 gives 2 (8 MiB),
    // and 3 gives 1 (4 MiB). The rates stay right because totalBytes is taken from the bytes
    // built, not from the number asked for.
    const uint32_t count = std::max<uint32_t>(1, mebibytes / 4);
    // A second copy of all members, needed only to write the content file. Until Prepare returns,
    // memory holds the workload twice.
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < count; ++i) {
        work.members.push_back(Tarvolin::Bench::MakeWordContent(k_memberSize, i + 1));
        all.insert(all.end(), work.members.back().begin(), work.members.back().end());
    }
    work.totalBytes = all.size();
    work.contentPath = work.folder + "/content.bin";
    return Tarvolin::Test::WriteFile(work.contentPath, all);
}

// A fresh install folder as the target path, pass 1, an empty conflict
// manager.
std::string BeginRun(const char* name)
{
    const std::string run = Work().folder + "/" + name;
    // The folder of the previous run has to go first, since mkdir fails on a folder that exists.
    // The callers run inside the clock, so this removal counts towards their time.
    Tarvolin::Test::RemoveTree(run);
    if (::mkdir(run.c_str(), 0700) != 0)
        return std::string();
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    ::InstallerState.SetString(InstallerState::k_targetPath, SlashesToBackslashes(run) + "\\");
    ::InstallerState.m_passIndex = 1;
    return run;
}

// Says on standard error why a step failed.
bool Report(const Result& result)
{
    if (result.IsFailure())
        std::fprintf(stderr, "%s\n", result.GetText());
    return result.IsOK();
}

// Makes the working objects for the outputs registered so far, so the conflict checks have to come
// before it and the writes after it. Errors are printed even when the call succeeds; only the
// returned flag decides whether the run goes on.
bool CreateObjects()
{
    ResultList errors;
    const bool created = ::ConflictManager.CreateAllObjects(errors);
    for (const Result& error : errors)
        Report(Result(Result::ERROR, error.GetMessage()));
    return created;
}

// Writes one output from start to end through the open, write and close calls that both targets
// share.
bool WriteOutput(RepackTarget* target, const std::string& name, const std::vector<uint8_t>& data)
{
    Result result = target->Open(name, "", uint32_t(data.size()), "");
    // Stops at the first failed write. The last piece is cut to what is left, and empty data makes
    // no Write call at all.
    for (size_t done = 0; result.IsOK() && done < data.size(); done += k_piece)
        result.Merge(target->Write(data.data() + done, uint32_t(std::min<size_t>(k_piece, data.size() - done))));
    // Close is called after a failed Open or Write too, and its result is merged into the one
    // reported.
    result.Merge(target->Close());
    return Report(result);
}

// Only the container is registered with the conflict manager; the members are then written into it
// one after another. The run ends without ResolveConflicts, so no commit is part of the time.
bool RunArchiveTarget()
{
    const std::string run = BeginRun("archive");
    if (run.empty())
        return false;
    UninstallInfo info;
    KVRTarget* target = KVRTarget::Create(SlashesToBackslashes(run) + "\\pack.KVR",
                                          ConflictResolution(ConflictResolution::k_replace), &info, "");
    bool ok = Report(target->ConflictCheckContainer()) && CreateObjects();
    for (size_t i = 0; ok && i < Work().members.size(); ++i)
        ok = WriteOutput(target, "Data\\member" + std::to_string(i) + ".txt", Work().members[i]);
    // ReleaseTarget stands on the left of && so that it runs even after an earlier step failed.
    ok = Report(target->ReleaseTarget()) && ok;
    ::ConflictManager.Reset();
    return ok;
}

// Unlike the archive run, every output is registered by itself, and all of them before
// CreateObjects. The second loop has to build exactly the same names as the first.
bool RunFileTarget()
{
    const std::string run = BeginRun("files");
    if (run.empty())
        return false;
    UninstallInfo info;
    FileTarget* target = FileTarget::Create(ConflictResolution(ConflictResolution::k_replace), &info);
    bool ok = true;
    for (size_t i = 0; ok && i < Work().members.size(); ++i)
        ok = Report(target->ConflictCheck("file" + std::to_string(i) + ".bin"));
    ok = ok && CreateObjects();
    for (size_t i = 0; ok && i < Work().members.size(); ++i)
        ok = WriteOutput(target, "file" + std::to_string(i) + ".bin", Work().members[i]);
    ok = Report(target->ReleaseTarget()) && ok;
    ::ConflictManager.Reset();
    return ok;
}

// At least 1, so that pigz never gets a thread count of 0.
uint32_t Processors() { return std::max<uint32_t>(1, Tarvolin::System::GetCpuCount()); }

bool RunPigz()
{
    const std::string packed = Work().folder + "/content.bin.gz";
    // With -c pigz writes to standard output, which goes into the packed file. Plain sync with a
    // file name syncs that file alone, matching the archive target's fsync of its archive.
    return Tarvolin::Bench::RunToFile({"pigz", "-p", std::to_string(Processors()), "-2", "-c", Work().contentPath},
                                      packed) &&
           Tarvolin::Test::RunToExit({"sync", packed}) == 0;
}

bool RunCp()
{
    const std::string copy = Work().folder + "/copy.bin";
    // Removing the old copy makes cp create a new file each time, as the file target does in its
    // fresh folder. No sync follows, because the file target makes nothing durable either.
    std::remove(copy.c_str());
    return Tarvolin::Test::RunToExit({"cp", Work().contentPath, copy}) == 0;
}

// The run is a template argument, so one body serves all four benchmarks. Prepare is called before
// the loop and stays out of the measured time.
template <bool (*Run)()>
void BM_Run(benchmark::State& state)
{
    if (!Prepare()) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state)
        if (!Run())
            state.SkipWithError("the run failed");
    // Counts uncompressed bytes for every run, so the archive target and pigz are rated by their
    // input and not by what they wrote.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Work().totalBytes));
}

void BM_ArchiveTarget(benchmark::State& state) { BM_Run<RunArchiveTarget>(state); }
void BM_PigzAllThreads(benchmark::State& state)
{
    if (!Tarvolin::Test::HaveProgram("pigz")) {
        state.SkipWithError("pigz is not installed");
        return;
    }
    BM_Run<RunPigz>(state);
}
void BM_FileTarget(benchmark::State& state) { BM_Run<RunFileTarget>(state); }
void BM_Cp(benchmark::State& state) { BM_Run<RunCp>(state); }

// Real time is needed because pigz and cp work in child processes, whose processor time the
// benchmark's own clock would miss. Two iterations are fixed, so the library does not pick a count
// itself.
BENCHMARK(BM_ArchiveTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PigzAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FileTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void PrintSummary()
{
    if (!Prepare())
        return;
    const double mib = double(Work().totalBytes) / double(1 << 20);
    using Tarvolin::Bench::SecondsOf;
    const int rounds = Tarvolin::Bench::Rounds(3);
    Tarvolin::Bench::PrintLoad();
    // Without pigz the archive target is timed once instead of in rounds, and the yardstick is -1.
    // A negative time prints as "(not run)" below and keeps the ratio line out.
    const Tarvolin::Bench::Comparison archiveTimes =
        Tarvolin::Test::HaveProgram("pigz")
            ? Tarvolin::Bench::Alternate(rounds, [] { return SecondsOf(RunArchiveTarget); },
                                         [] { return SecondsOf(RunPigz); })
            : Tarvolin::Bench::Comparison{SecondsOf(RunArchiveTarget), -1};
    const Tarvolin::Bench::Comparison fileTimes = Tarvolin::Bench::Alternate(
        rounds, [] { return SecondsOf(RunFileTarget); }, [] { return SecondsOf(RunCp); });
    const double archive = archiveTimes.ours;
    const double pigz = archiveTimes.yardstick;
    const double files = fileTimes.ours;
    const double cp = fileTimes.yardstick;
    std::printf("\nRepack targets: %zu members of %u KiB, %.1f MiB, %u processors:\n", Work().members.size(),
                k_memberSize / 1024, mib, Processors());
    // For example, 256 MiB in 0.5 seconds prints as 500.0 ms and 512.0 MiB/s.
    auto line = [mib](const std::string& label, double seconds) {
        if (seconds < 0)
            std::printf("  %-36s  (not run)\n", label.c_str());
        else
            std::printf("  %-36s %8.1f ms  %7.1f MiB/s\n", label.c_str(), seconds * 1e3, mib / seconds);
    };
    line("archive target (zlib 2, CRC, MD5)", archive);
    line("pigz -2 -p " + std::to_string(Processors()) + ", sync FILE", pigz);
    line("file target", files);
    line("cp", cp);
    if (archive > 0 && pigz > 0)
        std::printf("  archive target takes %.2fx the time of pigz -p %u and sync\n", archive / pigz, Processors());
    if (files > 0 && cp > 0)
        std::printf("  file target takes %.2fx the time of cp\n", files / cp);
    Tarvolin::Bench::ReportComparison("archive target, zlib 2",
                                      "pigz -2 -p " + std::to_string(Processors()) + ", sync FILE", archiveTimes, 0);
    Tarvolin::Bench::ReportComparison("file target, 1 MiB writes", "cp", fileTimes, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // The summary is handed over as a function and uses the same workload folder, so the folder
    // may be removed only after this returns.
    Tarvolin::Bench::RunBenchmarks(&argc, argv, PrintSummary);
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    Workload& work = Work();
    // Empty when Prepare never ran or could not make a folder; then there is nothing to remove.
    if (!work.folder.empty())
        Tarvolin::Test::RemoveTree(work.folder);
    return 0;
}
