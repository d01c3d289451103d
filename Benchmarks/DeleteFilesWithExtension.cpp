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
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/FileUtilities.h"
#include "TestSupport/TestSupport.h"

namespace {

// Levels of folders, the tree's own folder being the first.
constexpr int k_levels = 6;
constexpr int k_fanOut = 4;

struct Workload {
    std::string folder;
    std::string master;
    uint32_t files = 0;
    uint32_t folders = 0;
};

Workload* s_work = nullptr;

// Every folder of a tree of k_levels levels with k_fanOut subfolders each.
void CollectFolders(const std::string& folder, int level, std::vector<std::string>* folders)
{
    folders->push_back(folder);
    if (level == k_levels)
        return;
    for (int i = 0; i < k_fanOut; ++i)
        CollectFolders(folder + "/level" + std::to_string(level + 1) + "_" + std::to_string(i), level + 1,
                       folders);
}

bool Prepare()
{
    if (s_work != nullptr)
        return true;
    auto* work = new Workload;
    work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-delete-bench-");
    if (work->folder.empty()) {
        delete work;
        return false;
    }
    s_work = work;
    work->master = work->folder + "/master";
    work->files = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_DELETE_BENCH_FILES", 50000, 1000000);
    std::vector<std::string> folders;
    CollectFolders(work->master, 1, &folders);
    for (const std::string& folder : folders)
        std::filesystem::create_directories(folder);
    work->folders = static_cast<uint32_t>(folders.size());
    for (uint32_t i = 0; i < work->files; ++i) {
        const std::string& folder = folders[i % folders.size()];
        const std::string name = folder + "/file" + std::to_string(i) + (i % 2 == 0 ? ".temp" : ".dat");
        if (!Tarvolin::Test::WriteFile(name, "x"))
            return false;
    }
    std::printf("tree: %u files (half *.temp) in %u folders, %d levels\n", work->files, work->folders,
                k_levels);
    return true;
}

// A fresh copy of the master tree.
bool Copy(const std::string& copy)
{
    Tarvolin::Test::RemoveTree(copy);
    return Tarvolin::Test::RunToExit({"cp", "-a", s_work->master, copy}) == 0;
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
    const std::string copy = s_work->folder + "/copy";
    for (auto _ : state) {
        if (!Copy(copy)) {
            state.SkipWithError("cp -a failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = remove(copy);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (!ok || CountTemp(copy) != 0) {
            state.SkipWithError("*.temp files are left");
            return;
        }
    }
    Tarvolin::Test::RemoveTree(copy);
    state.counters["files"] = s_work->files;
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
