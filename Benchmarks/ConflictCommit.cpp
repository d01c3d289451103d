// The conflict manager on 50,000 files in 100 existing folders, half of them
// replacing existing files: registering, creating and committing them (the
// commit renames each old file aside, renames each new one into place and
// deletes the old ones), against a python os.rename loop doing the same
// renames on the same folders. The commit alone is timed as well. After the
// runs the ratios (time ours / time python) are printed. Nothing here passes
// or fails.
//
// TARVOLIN_CONFLICT_BENCH_FILES sets the number of files (default 50000).
#include "Benchmarks/BenchmarkSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Installer/Source/ConflictManager.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/UninstallType.h"

namespace {

constexpr uint32_t k_folders = 100;

// The renames of the python side, timed inside the interpreter.
const char* const k_pythonLoop = R"(import os, sys, time
pairs = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
start = time.perf_counter()
for source, target in pairs:
    os.rename(source, target)
print(time.perf_counter() - start)
)";

struct Workload {
    std::string folder;
    std::vector<std::string> finals;  // slash form; the first half exist before the install
    std::string script;
    std::string pairs;
    UninstallInfo info;
};

Workload* g_work = nullptr;

uint32_t FileCount()
{
    return Tarvolin::Bench::EnvironmentNumber("TARVOLIN_CONFLICT_BENCH_FILES", 50000, 10000000) / 2 * 2;
}

bool Touch(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = write(fd, "old", 3) == 3;
    close(fd);
    return written;
}

Workload* Prepare()
{
    auto* work = new Workload;
    work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-conflict-bench-");
    if (work->folder.empty()) {
        delete work;
        return nullptr;
    }
    const uint32_t count = FileCount();
    for (uint32_t d = 0; d < k_folders; ++d) {
        const std::string folder = work->folder + "/D" + std::to_string(d);
        if (mkdir(folder.c_str(), 0755) != 0) {
            Tarvolin::Bench::RemoveWorkload(work);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/D%u/file%06u.dat", i % k_folders, i);
        work->finals.push_back(work->folder + name);
    }
    work->script = work->folder + "/renames.py";
    work->pairs = work->folder + "/pairs.txt";
    return Tarvolin::Test::WriteFile(work->script, k_pythonLoop) ? work : nullptr;
}

// The disk before an install: the first half of the files exist.
bool ResetDisk(const Workload& work, bool withWorkingFiles)
{
    const size_t half = work.finals.size() / 2;
    for (size_t i = 0; i < work.finals.size(); ++i) {
        const std::string& path = work.finals[i];
        unlink((path + ".Trash").c_str());
        unlink((path + ".temp").c_str());
        if (i >= half)
            unlink(path.c_str());
        else if (!Touch(path))
            return false;
        if (withWorkingFiles && !Touch(path + ".temp"))
            return false;
    }
    return true;
}

bool RegisterAndCreate(const Workload& work)
{
    ConflictManager.Reset();
    const ConflictResolution& replace = ConflictResolution::Replace();
    for (const std::string& path : work.finals) {
        if (ConflictManager.AddFile(1, SlashesToBackslashes(path), work.info, replace, false).IsFailure())
            return false;
    }
    ResultList errors;
    return ConflictManager.CreateAllObjects(errors);
}

bool Commit()
{
    ResultList errors;
    return ConflictManager.ResolveConflicts(errors) && !ContainsFailure(errors);
}

void BM_RegisterCreateCommit(benchmark::State& state)
{
    if (g_work == nullptr) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!ResetDisk(*g_work, false)) {
            state.SkipWithError("cannot reset the folders");
            break;
        }
        state.ResumeTiming();
        if (!RegisterAndCreate(*g_work) || !Commit()) {
            state.SkipWithError("the install failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_work->finals.size()));
}

void BM_CommitOnly(benchmark::State& state)
{
    if (g_work == nullptr) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!ResetDisk(*g_work, false) || !RegisterAndCreate(*g_work)) {
            state.SkipWithError("cannot prepare the install");
            break;
        }
        state.ResumeTiming();
        if (!Commit()) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_work->finals.size()));
}

void BM_PythonRenames(benchmark::State& state)
{
    if (g_work == nullptr || !Tarvolin::Test::HaveProgram("python3")) {
        state.SkipWithError("no workload or no python3");
        return;
    }
    // The same renames as the commit: the old file aside, the new one in.
    {
        std::ofstream pairs(g_work->pairs);
        const size_t half = g_work->finals.size() / 2;
        for (size_t i = 0; i < g_work->finals.size(); ++i) {
            const std::string& path = g_work->finals[i];
            if (i < half)
                pairs << path << '\t' << path << ".Trash\n";
            pairs << path << ".temp\t" << path << '\n';
        }
    }
    for (auto _ : state) {
        if (!ResetDisk(*g_work, true)) {
            state.SkipWithError("cannot reset the folders");
            break;
        }
        const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"python3", g_work->script, g_work->pairs});
        if (run.exitCode != 0) {
            state.SkipWithError("python failed");
            break;
        }
        state.SetIterationTime(std::strtod(run.output.c_str(), nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_work->finals.size()));
}

Tarvolin::Bench::RatioReporter* g_reporter = nullptr;

void Summary()
{
    std::printf("\n%u files, half replacing existing ones; time ours / time python os.rename loop:\n",
                static_cast<unsigned>(g_work != nullptr ? g_work->finals.size() : 0));
    g_reporter->PrintRatio("register + create + commit", "RegisterCreateCommit", "PythonRenames", 28);
    g_reporter->PrintRatio("commit alone", "CommitOnly", "PythonRenames", 28);
}

} // namespace

int main(int argc, char** argv)
{
    g_work = Prepare();
    benchmark::RegisterBenchmark("RegisterCreateCommit", BM_RegisterCreateCommit)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("CommitOnly", BM_CommitOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("PythonRenames", BM_PythonRenames)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    g_reporter = &reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Summary();
    benchmark::Shutdown();
    ConflictManager.Reset();
    Tarvolin::Bench::RemoveWorkload(g_work);
    return 0;
}
