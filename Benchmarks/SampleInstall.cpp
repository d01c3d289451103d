// Installing the sample product scaled up with bulk data (zlib-compressed
// members in its data archive) with the console installer, against what the
// same bytes cost with an outside tool: gzip decompressing the same data
// compressed by gzip, one gzip per file and as many at once as there are
// processors (the installer's IO workers spread a member's expansion over
// as many), each file written once under a working name and renamed into
// place after all were written, as the installer writes it.
// The install as it is syncs the file system that holds its working files
// (and the commit journal) before the commit's first rename, so its
// yardstick syncs the target's file system ("sync -f") before its renames;
// the install without that durability step (the syncs turned into no-ops
// by the preloaded fault shim) is compared with the gzips and renames
// alone, so that the step's cost shows. Every run writes into a fresh
// folder, what the run before wrote synced and removed outside the timing;
// ours and gzip run in turn, best of several rounds, and each ratio (time
// ours / time theirs) is printed and added to the summary table. Nothing
// here passes or fails.
//
// TARVOLIN_BENCH_INSTALL_MIB sets the bulk data (default 256 MiB; the
// sample itself adds about half a MiB), TARVOLIN_BENCH_ROUNDS the rounds
// (default 3).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "System/SystemInfo.h"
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

// One timed run of work(target) into a fresh folder; the folder is made
// before and removed after, outside the clock, and the file system is
// synced before, so that no run pays for the write-back of the one before.
template <class Work>
double Timed(Work&& work)
{
    static int round = 0;
    const std::string target = s_work->folder + "/target" + std::to_string(round++);
    fs::create_directories(target);
    Tarvolin::Test::RunToExit({"sync", "-f", target});
    const double seconds = Tarvolin::Bench::SecondsOf([&] { return work(target); });
    Tarvolin::Test::RemoveTree(target);
    return seconds;
}

// The console installer into the target; with noSync, fsync, fdatasync and
// syncfs do nothing (TestSupport/PreloadFaultShim.cpp).
bool ConsoleInstall(const std::string& target, bool noSync)
{
    std::vector<std::string> command = Tarvolin::Bench::InstallerEnvironment(s_work->folder);
    if (noSync) {
        command.push_back("LD_PRELOAD=" TARVOLIN_FAULT_PRELOAD);
        command.push_back("TARVOLIN_FAULT_NOSYNC=1");
    }
    command.push_back(TARVOLIN_CONSOLE_INSTALLER);
    command.push_back("--tomes=" + s_work->tomes);
    command.push_back("--destination=" + target);
    return Tarvolin::Test::RunProgram(command).exitCode == 0;
}

uint32_t Processors() { return std::max<uint32_t>(1, Tarvolin::System::GetCpuCount()); }

// gzip -d -c of every part into the target folder under a working name,
// as many gzips at once as there are processors; then, with `sync`, a sync
// of the file system that holds them; then each file renamed into place.
bool GzipIntoPlace(const std::string& target, bool sync)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s_work->packed))
        names.push_back(entry.path().filename().string()); // "partK.bin.gz"
    bool ok = true;
    std::vector<pid_t> running;
    auto waitForOne = [&] {
        ok = Tarvolin::Test::WaitForExit(running.front()) == 0 && ok;
        running.erase(running.begin());
    };
    for (const std::string& name : names) {
        if (running.size() == Processors())
            waitForOne();
        const std::string working = target + "/" + fs::path(name).stem().string() + ".working";
        const int out = open(working.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            return false;
        const pid_t pid = Tarvolin::Test::StartProgram({"gzip", "-d", "-c", s_work->packed + "/" + name}, out);
        close(out);
        if (pid <= 0) {
            ok = false;
            break;
        }
        running.push_back(pid);
    }
    while (!running.empty())
        waitForOne();
    if (!ok || (sync && Tarvolin::Test::RunToExit({"sync", "-f", target}) != 0))
        return false;
    for (const std::string& name : names) {
        const std::string final = target + "/" + fs::path(name).stem().string();
        if (std::rename((final + ".working").c_str(), final.c_str()) != 0)
            return false;
    }
    return true;
}

} // namespace

int main()
{
    if (!Prepare()) {
        std::fprintf(stderr, "install benchmark: no workload\n");
        if (s_work != nullptr && !s_work->folder.empty())
            Tarvolin::Test::RemoveTree(s_work->folder);
        return 1;
    }
    std::printf("install of the sample with %u MiB of bulk data, against gzip -d of the same data, %u at once:\n",
                s_work->mebibytes, Processors());
    Tarvolin::Bench::PrintLoad();
    const int rounds = Tarvolin::Bench::Rounds(3);
    const std::string gzips = "gzip -d x" + std::to_string(Processors());
    Tarvolin::Bench::ReportComparison(
        "sample install, zlib bulk data", gzips + ", sync -f, renames",
        Tarvolin::Bench::Alternate(
            rounds, [] { return Timed([](const std::string& target) { return ConsoleInstall(target, false); }); },
            [] { return Timed([](const std::string& target) { return GzipIntoPlace(target, true); }); }),
        0);
    Tarvolin::Bench::ReportComparison(
        "sample install, no sync", gzips + ", renames",
        Tarvolin::Bench::Alternate(
            rounds, [] { return Timed([](const std::string& target) { return ConsoleInstall(target, true); }); },
            [] { return Timed([](const std::string& target) { return GzipIntoPlace(target, false); }); }),
        0);
    if (s_work != nullptr && !s_work->folder.empty())
        Tarvolin::Test::RemoveTree(s_work->folder);
    return 0;
}
