// Pieces shared by the benchmark programs: sizes from the environment,
// generated contents, a data file in a private temporary folder, and a
// console reporter that keeps each run's time for a table of ratios.
// A header, so not a benchmark program of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport/TestSupport.h"

namespace Tarvolin::Bench {

// The whole positive number in environment variable `name` when it is at
// most `most`; otherwise `fallback`.
inline uint32_t EnvironmentNumber(const char* name, uint32_t fallback, long most = 0xFFFFFFFFL)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return fallback;
    const long parsed = std::strtol(value, nullptr, 10);
    return parsed > 0 && parsed <= most ? uint32_t(parsed) : fallback;
}

// `size` bytes of words with a random byte now and then: text that
// compresses about as well as an installer's payload does.
inline std::vector<uint8_t> MakeWordContent(size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    std::mt19937 random(seed);
    static const char* words[] = {"archive ", "sector ", "installer ", "member ", "table ", "block "};
    size_t i = 0;
    while (i < size) {
        const char* w = words[random() % 6];
        for (const char* p = w; *p != '\0' && i < size; ++p)
            data[i++] = uint8_t(*p);
        if (random() % 8 == 0 && i < size)
            data[i++] = uint8_t(random());
    }
    return data;
}

// Writes `contents` to "data.bin" in a new private folder named from
// `prefix`; says why on standard error when it cannot.
inline bool MakeDataFile(const char* prefix, const std::vector<uint8_t>& contents, std::string* folder,
                         std::string* path)
{
    *folder = Tarvolin::Test::MakeTestFolder(prefix);
    if (folder->empty()) {
        std::perror("mkdtemp");
        return false;
    }
    *path = *folder + "/data.bin";
    if (!Tarvolin::Test::WriteFile(*path, contents)) {
        std::fprintf(stderr, "cannot write %s\n", path->c_str());
        return false;
    }
    return true;
}

// The best of `runs` timed calls of run(), in seconds; a negative value
// when a call returns false.
template <class F>
double BestOf(int runs, F&& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run())
            return -1;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// One timed run of a comparison: the seconds its timed part took, or a
// negative value when it failed. Work that must not count (a fresh copy to
// delete, a folder to remove) happens inside it, outside its clock.
using TimedRun = std::function<double()>;

// The seconds run() takes; negative when it answers false.
template <class F>
double SecondsOf(F&& run)
{
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1;
}

// The best times of our code and of its yardstick over `rounds` rounds in
// which the two run in turn: ours first in even rounds, the yardstick first
// in odd ones, so that neither always finds the page cache as the other
// left it. A side that fails once is out (its time stays negative).
struct Comparison {
    double ours = -1;
    double yardstick = -1;
};

inline Comparison Alternate(int rounds, const TimedRun& ours, const TimedRun& yardstick)
{
    Comparison best{1e30, 1e30};
    bool oursFailed = false;
    bool yardstickFailed = false;
    auto run = [](const TimedRun& side, double* keep, bool* failed) {
        if (*failed)
            return;
        const double seconds = side();
        if (seconds < 0)
            *failed = true;
        else
            *keep = std::min(*keep, seconds);
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            run(ours, &best.ours, &oursFailed);
            run(yardstick, &best.yardstick, &yardstickFailed);
        } else {
            run(yardstick, &best.yardstick, &yardstickFailed);
            run(ours, &best.ours, &oursFailed);
        }
    }
    if (oursFailed)
        best.ours = -1;
    if (yardstickFailed)
        best.yardstick = -1;
    return best;
}

// Adds one comparison as a row to the summary table that scripts/bench.sh
// prints at its end, when TARVOLIN_BENCH_SUMMARY names a file: one line
// appended to it, fields separated by tabs:
//   hot path, our seconds, yardstick, yardstick seconds, goal
// (seconds with six decimals, a failed side as -1, goal 0 for none). The
// format is bench.sh's; any benchmark may write such rows.
inline void AddSummaryRow(const std::string& hotPath, const std::string& yardstick, const Comparison& times,
                          double goal)
{
    const char* summary = std::getenv("TARVOLIN_BENCH_SUMMARY");
    if (summary == nullptr || *summary == '\0')
        return;
    if (std::FILE* file = std::fopen(summary, "a")) {
        std::fprintf(file, "%s\t%.6f\t%s\t%.6f\t%g\n", hotPath.c_str(), times.ours, yardstick.c_str(),
                     times.yardstick, goal);
        std::fclose(file);
    }
}

// Prints one comparison (best times, ratio ours / yardstick and the goal, a
// goal of 0 meaning none) and adds it as a row to the summary table
// (AddSummaryRow). A goal belongs only on a row whose yardstick does the
// same work (the same bytes written, the same durability); a row that
// compares with less names the difference in its label and has none.
inline void ReportComparison(const std::string& hotPath, const std::string& yardstick, const Comparison& times,
                             double goal)
{
    if (times.ours < 0 || times.yardstick <= 0) {
        std::printf("  %s: not measured (ours %s, %s %s)\n", hotPath.c_str(), times.ours < 0 ? "failed" : "ran",
                    yardstick.c_str(), times.yardstick <= 0 ? "failed" : "ran");
    } else {
        const double ratio = times.ours / times.yardstick;
        std::printf("  %s: ours %.3f s, %s %.3f s, ratio %.3f", hotPath.c_str(), times.ours, yardstick.c_str(),
                    times.yardstick, ratio);
        if (goal > 0)
            std::printf(" (goal <= %g)", goal);
        std::printf("\n");
    }
    std::fflush(stdout);
    AddSummaryRow(hotPath, yardstick, times, goal);
}

// Runs a program (no shell) with its standard output written to a new
// file at `path`, as a yardstick that writes its result where ours does;
// true when it exits with 0.
inline bool RunToFile(const std::vector<std::string>& arguments, const std::string& path)
{
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    const pid_t pid = Tarvolin::Test::StartProgram(arguments, out);
    close(out);
    return pid > 0 && Tarvolin::Test::WaitForExit(pid) == 0;
}

// The start of a command line that runs the installer with its per-user
// folders inside the workload's folder: home, settings, state (logs,
// commit journals) and the runtime folder of the single-instance mark, so
// that an install run elsewhere meanwhile never refuses the benchmark's.
inline std::vector<std::string> InstallerEnvironment(const std::string& folder)
{
    const std::string runtime = folder + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    return {"env", "HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/config", "XDG_STATE_HOME=" + folder + "/state",
            "XDG_RUNTIME_DIR=" + runtime};
}

// The number of rounds of an alternating comparison: TARVOLIN_BENCH_ROUNDS
// when set (1 to 50), else `fallback`.
inline int Rounds(int fallback) { return int(EnvironmentNumber("TARVOLIN_BENCH_ROUNDS", uint32_t(fallback), 50)); }

// How busy the machine is as the comparison starts (the one-minute load
// average and the processor count), printed beside its figures.
inline void PrintLoad()
{
    double load[1] = {0};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load[0]) != 1)
            load[0] = -1;
        std::fclose(file);
    }
    std::printf("machine load (1 min average): %.2f on %u processors\n", load[0],
                unsigned(std::filesystem::exists("/proc/cpuinfo") ? sysconf(_SC_NPROCESSORS_ONLN) : 0));
}

// The program's runs: the benchmarks named on the command line, then
// summary() (a table printed after them).
inline void RunBenchmarks(int* argc, char** argv, void (*summary)())
{
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
}

// Removes the workload's folder (its member `folder`) and the workload.
template <class Workload>
void RemoveWorkload(Workload*& work)
{
    if (work == nullptr)
        return;
    Tarvolin::Test::RemoveTree(work->folder);
    delete work;
    work = nullptr;
}

// A master tree of small files for the deletion benchmarks, in a private
// folder: `master` holds `depth` levels of folders below it, `fanOut`
// subfolders each, and the files spread over all of them in turn.
struct TreeWorkload {
    std::string folder;
    std::string master;
    uint32_t files = 0;
    uint32_t folders = 0;
};

// `folder` and every folder below it, `depth` levels deep.
inline void CollectTreeFolders(const std::string& folder, int depth, int fanOut, std::vector<std::string>* folders,
                               int level = 0)
{
    folders->push_back(folder);
    if (level == depth)
        return;
    for (int i = 0; i < fanOut; ++i)
        CollectTreeFolders(folder + "/level" + std::to_string(level + 1) + "_" + std::to_string(i), depth, fanOut,
                           folders, level + 1);
}

// Makes `*work` once (later calls keep it): `files` files, file i named
// name(i) in folder i % count. False when the tree cannot be made.
template <class Name>
bool MakeTreeWorkload(TreeWorkload*& work, const char* prefix, uint32_t files, int depth, int fanOut, Name&& name)
{
    if (work != nullptr)
        return true;
    const std::string folder = Tarvolin::Test::MakeTestFolder(prefix);
    if (folder.empty())
        return false;
    work = new TreeWorkload;
    work->folder = folder;
    work->master = folder + "/master";
    work->files = files;
    std::vector<std::string> folders;
    CollectTreeFolders(work->master, depth, fanOut, &folders);
    for (const std::string& each : folders)
        std::filesystem::create_directories(each);
    work->folders = static_cast<uint32_t>(folders.size());
    for (uint32_t i = 0; i < files; ++i)
        if (!Tarvolin::Test::WriteFile(folders[i % folders.size()] + "/" + name(i), "x"))
            return false;
    return true;
}

// Times remove(copy) on a fresh `cp -a` copy of the master tree per
// iteration (the copy is not timed); done(copy) says afterwards whether the
// deletion did its whole job, else the run stops with `leftMessage`.
template <class Remove, class Done>
void TimeOnFreshCopies(benchmark::State& state, const TreeWorkload& work, Remove&& remove, Done&& done,
                       const char* leftMessage)
{
    const std::string copy = work.folder + "/copy";
    for (auto _ : state) {
        Tarvolin::Test::RemoveTree(copy);
        if (Tarvolin::Test::RunToExit({"cp", "-a", work.master, copy}) != 0) {
            state.SkipWithError("cp -a failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = remove(copy);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (!ok || !done(copy)) {
            state.SkipWithError(leftMessage);
            return;
        }
    }
    Tarvolin::Test::RemoveTree(copy);
    state.counters["files"] = work.files;
}

// Keeps each benchmark's real time per iteration, by its name and
// arguments ("name" or "name/args"), for the ratio table printed after the
// runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_time[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
                    run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints time(ours) / time(theirs) under `label` (padded to `width`);
    // with a goal above 0, also whether the ratio is within it.
    void PrintRatio(const std::string& label, const std::string& ours, const std::string& theirs, int width,
                    double goal = 0) const
    {
        const auto a = m_time.find(ours);
        const auto b = m_time.find(theirs);
        if (a == m_time.end() || b == m_time.end() || b->second <= 0) {
            std::printf("  %-*s  (not measured)\n", width, label.c_str());
            return;
        }
        const double ratio = a->second / b->second;
        if (goal > 0)
            std::printf("  %-*s  %6.3f   (goal <= %g: %s)\n", width, label.c_str(), ratio, goal,
                        ratio <= goal ? "met" : "not met");
        else
            std::printf("  %-*s  %6.3f\n", width, label.c_str(), ratio);
    }

private:
    std::map<std::string, double> m_time;
};

} // namespace Tarvolin::Bench
