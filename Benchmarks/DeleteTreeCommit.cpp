// A "delete" of a whole folder tree as an install carries it out: a
// recursive DeleteFile read from a script, its conflict pass (which walks
// the tree into the conflict manager and marks every object), the creation
// step and the commit (which removes every file and folder, contents
// first), on a tree of 50,000 files in four levels of folders, against
// `rm -rf` of an identical copy. Each run works on a fresh copy of one
// master tree (made with `cp -a` outside the timing). After the runs the
// ratio (time ours / time rm) is printed. Nothing here passes or fails.
//
// TARVOLIN_DELETE_TREE_BENCH_FILES sets the file count (default 50000).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/ConflictManager.h"
#include "Installer/Source/FileListParser.h"
#include "Installer/Source/FileOperationList.h"
#include "Installer/Source/InstallLog.h"
#include "Installer/Source/InstallerState.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "TestSupport/TestSupport.h"

namespace {

// Levels of folders below the tree's own folder, and subfolders per folder.
constexpr int k_levels = 4;
constexpr int k_fanOut = 6;

struct Workload {
    std::string folder;
    std::string master;
    uint32_t files = 0;
    uint32_t folders = 0;
};

Workload* s_work = nullptr;

void CollectFolders(const std::string& folder, int level, std::vector<std::string>* folders)
{
    folders->push_back(folder);
    if (level == k_levels)
        return;
    for (int i = 0; i < k_fanOut; ++i)
        CollectFolders(folder + "/level" + std::to_string(level + 1) + "_" + std::to_string(i), level + 1, folders);
}

bool Prepare()
{
    if (s_work != nullptr)
        return true;
    auto* work = new Workload;
    work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-delete-tree-bench-");
    if (work->folder.empty()) {
        delete work;
        return false;
    }
    s_work = work;
    work->master = work->folder + "/master";
    work->files = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_DELETE_TREE_BENCH_FILES", 50000, 1000000);
    std::vector<std::string> folders;
    CollectFolders(work->master, 0, &folders);
    for (const std::string& folder : folders)
        std::filesystem::create_directories(folder);
    work->folders = static_cast<uint32_t>(folders.size());
    for (uint32_t i = 0; i < work->files; ++i) {
        const std::string name = folders[i % folders.size()] + "/file" + std::to_string(i) + ".dat";
        if (!Tarvolin::Test::WriteFile(name, "x"))
            return false;
    }
    std::printf("tree: %u files in %u folders, %d levels below the tree's folder\n", work->files, work->folders,
                k_levels);
    return true;
}

bool Copy(const std::string& copy)
{
    Tarvolin::Test::RemoveTree(copy);
    return Tarvolin::Test::RunToExit({"cp", "-a", s_work->master, copy}) == 0;
}

// The install of a script that only deletes the tree: read, conflict pass,
// creation, commit.
bool DeleteThroughTheCommit(const std::string& tree)
{
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    ::InstallLog.Clear();
    FileOperationList list;
    const std::string script = "<pass><target location='root'><delete type='recursive_folder' path='" +
                               SlashesToBackslashes(tree) + "'/></target></pass>";
    {
        FileListParser parser(&list);
        if (parser.LoadXMLFromMemory(script.data(), static_cast<int32_t>(script.size())).IsFailure())
            return false;
    }
    ResultList errors;
    if (!list.Validate(errors) || !list.CalculateDiskSpaceAndInstallDuration(errors) || !list.ConflictCheck(errors))
        return false;
    if (!::ConflictManager.CreateAllObjects(errors) || !::ConflictManager.ResolveConflicts(errors))
        return false;
    return !ContainsFailure(errors);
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
        struct stat st;
        if (!ok || lstat(copy.c_str(), &st) == 0) {
            state.SkipWithError("the tree is still there");
            return;
        }
    }
    state.counters["files"] = s_work->files;
}

void BM_DeleteFileAndCommit(benchmark::State& state) { RunDeletion(state, DeleteThroughTheCommit); }

void BM_RmRf(benchmark::State& state)
{
    RunDeletion(state, [](const std::string& tree) { return Tarvolin::Test::RunToExit({"rm", "-rf", tree}) == 0; });
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("DeleteFileAndCommit", BM_DeleteFileAndCommit)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RmRf", BM_RmRf)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("ratio DeleteFile and commit / rm -rf:\n");
    reporter.PrintRatio("time ours / time rm", "DeleteFileAndCommit", "RmRf", 20);
    ::ConflictManager.Reset();
    benchmark::Shutdown();
    Tarvolin::Bench::RemoveWorkload(s_work);
    return 0;
}
