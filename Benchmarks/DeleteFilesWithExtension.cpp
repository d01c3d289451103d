// The engine's clean-up of leftovers, DeleteFilesWithExtension, over a tree
// of 50,000 files in six levels of folders (the tree's own folder and five
// below it, as deep as the engine's depth of 6 reaches; half the files
// "*.temp"),
// against `find <tree> -name '*.temp' -delete` on an identical copy. Each
// run works on a fresh copy of one master tree (made with `cp -a` outside
// the timing); only the deletion is timed. After the runs the ratio (time
// ours / time find) is printed. Nothing here passes or fails.
//
// TARVOLIN_DELETE_BENCH_FILES sets the file count (default 50000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/FileUtilities.h"
#include "TestSupport/TestSupport.h"

namespace {

// Levels of folders, the tree's own folder being the first.
constexpr int k_levels = 6;
constexpr int k_fanOut = 4;

Tarvolin::Bench::TreeWorkload* s_work = nullptr;

bool Prepare()
{
    const bool made = s_work != nullptr;
    if (!Tarvolin::Bench::MakeTreeWorkload(
            s_work, "tarvolin-delete-bench-",
            Tarvolin::Bench::EnvironmentNumber("TARVOLIN_DELETE_BENCH_FILES", 50000, 1000000), k_levels - 1,
            k_fanOut, [](uint32_t i) { return "file" + std::to_string(i) + (i % 2 == 0 ? ".temp" : ".dat"); }))
        return false;
    if (!made)
        std::printf("tree: %u files (half *.temp) in %u folders, %d levels\n", s_work->files, s_work->folders,
                    k_levels);
    return true;
}

size_t CountTemp(const std::string& root)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().extension() == ".temp")
            ++count;
    return count;
}

template <class Delete>
void RunDeletion(benchmark::State& state, Delete&& remove)
{
    if (!Prepare()) {
        state.SkipWithError("cannot make the tree");
        return;
    }
    Tarvolin::Bench::TimeOnFreshCopies(
        state, *s_work, remove, [](const std::string& copy) { return CountTemp(copy) == 0; },
        "*.temp files are left");
}

void BM_DeleteFilesWithExtension(benchmark::State& state)
{
    RunDeletion(state, [](const std::string& tree) {
        return DeleteFilesWithExtension(tree, "temp", k_levels).IsSuccess();
    });
}

void BM_FindDelete(benchmark::State& state)
{
    RunDeletion(state, [](const std::string& tree) {
        return Tarvolin::Test::RunToExit({"find", tree, "-name", "*.temp", "-delete"}) == 0;
    });
}


} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("DeleteFilesWithExtension", BM_DeleteFilesWithExtension)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FindDelete", BM_FindDelete)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("ratio DeleteFilesWithExtension / find -delete:\n");
    reporter.PrintRatio("time ours / time find", "DeleteFilesWithExtension", "FindDelete", 24);
    benchmark::Shutdown();
    Tarvolin::Bench::RemoveWorkload(s_work);
    return 0;
}
