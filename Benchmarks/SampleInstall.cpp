// Installing the sample product scaled up with bulk data (zlib-compressed
// members in its data archive) with the console installer, against what the
// same bytes cost with the outside tools: gzip decompressing the same data
// compressed by gzip, then cp copying the result into place. The ratio (time
// ours / time gzip + cp) is printed, for the install as it is and for the
// install without its durability step (the sync of the working files and of
// the commit journal before the commit's first rename, turned into no-ops by
// the preloaded fault shim), so that the step's cost shows. Nothing here
// passes or fails.
//
// TARVOLIN_BENCH_INSTALL_MIB sets the bulk data (default 256 MiB; the
// sample itself adds about half a MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Workload {
    std::string folder;
    std::string tomes;
    std::string parts; // the bulk data as plain files
    std::string packed; // the same, gzip-compressed
    uint32_t mebibytes = 0;
    bool ready = false;
};

Workload* s_work = nullptr;

bool Prepare()
{
    if (s_work != nullptr)
        return s_work->ready;
    s_work = new Workload;
    s_work->mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_INSTALL_MIB", 256, 4096);
    s_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-installbench-");
    if (s_work->folder.empty())
        return false;
    s_work->tomes = s_work->folder + "/tomes";
    s_work->parts = s_work->folder + "/parts";
    s_work->packed = s_work->folder + "/packed";
    for (const std::string& folder : {s_work->tomes, s_work->parts, s_work->packed})
        fs::create_directories(folder);
    using Tarvolin::Test::RunToExit;
    if (RunToExit({TARVOLIN_PACK_SAMPLE, std::string(TARVOLIN_BENCH_SOURCE_DIR) + "/SampleProduct", s_work->tomes,
                   "--bulk-mib", std::to_string(s_work->mebibytes), "--bulk-out", s_work->parts}) != 0) {
        std::fprintf(stderr, "install benchmark: the sample cannot be packed\n");
        return false;
    }
    for (const auto& entry : fs::directory_iterator(s_work->parts)) {
        const std::string packed = s_work->packed + "/" + entry.path().filename().string();
        if (!Tarvolin::Test::CopyFile(entry.path().string(), packed, 0644) || RunToExit({"gzip", "-6", packed}) != 0) {
            std::fprintf(stderr, "install benchmark: gzip failed\n");
            return false;
        }
    }
    s_work->ready = true;
    return true;
}

// Runs once per iteration into a fresh folder; the time of `work` only.
template <class Work>
void Timed(benchmark::State& state, Work&& work)
{
    if (!Prepare()) {
        state.SkipWithError("no workload");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        const std::string target = s_work->folder + "/target" + std::to_string(round++);
        fs::create_directories(target);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work(target);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        Tarvolin::Test::RemoveTree(target);
        if (!ok) {
            state.SkipWithError("the run failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s_work->mebibytes) * 1048576);
}

// The console installer into the target; with noSync, fsync, fdatasync and
// syncfs do nothing (TestSupport/PreloadFaultShim.cpp).
bool ConsoleInstall(const std::string& target, bool noSync)
{
    std::vector<std::string> command = {"env", "HOME=" + s_work->folder, "XDG_CONFIG_HOME=" + s_work->folder + "/config",
                                        "XDG_STATE_HOME=" + s_work->folder + "/state"};
    if (noSync) {
        command.push_back("LD_PRELOAD=" TARVOLIN_FAULT_PRELOAD);
        command.push_back("TARVOLIN_FAULT_NOSYNC=1");
    }
    command.push_back(TARVOLIN_CONSOLE_INSTALLER);
    command.push_back("--tomes=" + s_work->tomes);
    command.push_back("--destination=" + target);
    return Tarvolin::Test::RunProgram(command).exitCode == 0;
}

void BM_ConsoleInstall(benchmark::State& state)
{
    Timed(state, [](const std::string& target) { return ConsoleInstall(target, false); });
}

void BM_ConsoleInstallWithoutSync(benchmark::State& state)
{
    Timed(state, [](const std::string& target) { return ConsoleInstall(target, true); });
}

// gzip -d -c of every part into a staging folder, then cp -r into place.
void BM_GzipAndCp(benchmark::State& state)
{
    Timed(state, [](const std::string& target) {
        const std::string staging = target + ".staging";
        fs::create_directories(staging);
        bool ok = true;
        for (const auto& entry : fs::directory_iterator(s_work->packed)) {
            const std::string name = entry.path().stem().string(); // "partK.bin"
            const int out = open((staging + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0)
                return false;
            const pid_t pid = Tarvolin::Test::StartProgram({"gzip", "-d", "-c", entry.path().string()}, out);
            close(out);
            ok = ok && pid > 0 && Tarvolin::Test::WaitForExit(pid) == 0;
        }
        ok = ok && Tarvolin::Test::RunToExit({"cp", "-r", staging + "/.", target}) == 0;
        Tarvolin::Test::RemoveTree(staging);
        return ok;
    });
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ConsoleInstall", BM_ConsoleInstall)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ConsoleInstallWithoutSync", BM_ConsoleInstallWithoutSync)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GzipAndCp", BM_GzipAndCp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("ratio install of the sample with %u MiB of bulk data / gzip -d + cp:\n",
                s_work != nullptr ? s_work->mebibytes : 0u);
    reporter.PrintRatio("time ours / time gzip + cp", "ConsoleInstall", "GzipAndCp", 44);
    reporter.PrintRatio("time ours without the sync / time gzip + cp", "ConsoleInstallWithoutSync", "GzipAndCp", 44);
    reporter.PrintRatio("time ours / time ours without the sync", "ConsoleInstall", "ConsoleInstallWithoutSync", 44);
    benchmark::Shutdown();
    if (s_work != nullptr && !s_work->folder.empty())
        Tarvolin::Test::RemoveTree(s_work->folder);
    return 0;
}
