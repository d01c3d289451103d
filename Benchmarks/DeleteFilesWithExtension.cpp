// The engine's clean-up of leftovers, DeleteFilesWithExtension, over a tree
// of 50,000 files in six levels of folders (the tree's own folder and five
// below it, as deep as the engine's depth of 6 reaches; half the files
// "*.temp"),
// against `find <tree> -name '*.temp' -delete` on an identical copy. Each
// run works on a fresh copy of one master tree (made with `cp -a` outside
// the timing); only the deletion is timed. Both delete the same files and
// keep the same ones (checked after every run). Ours and find run in turn,
// best of several rounds; the ratio (time ours / time find) is printed and
// added to the summary table. Nothing here passes or fails.
//
// TARVOLIN_DELETE_BENCH_FILES sets the file count (default 50000),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include <cstdio>
#include <filesystem>
#include <string>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/Engine/FileUtilities.h"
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

// The files below `root` with the extension ".temp" and the others.
void CountFiles(const std::string& root, size_t* temp, size_t* other)
{
    *temp = *other = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            ++(entry.path().extension() == ".temp" ? *temp : *other);
}

// One timed deletion on a fresh copy of the master tree (the copy and its
// sync, the check and the removal afterwards outside the clock, so that no
// deletion meets the write-back of the copy): every "*.temp" file gone,
// every other file kept.
template <class Delete>
double TimeDeletion(Delete&& remove, const char* who)
{
    const std::string copy = s_work->folder + "/copy";
    Tarvolin::Test::RemoveTree(copy);
    if (Tarvolin::Test::RunToExit({"cp", "-a", s_work->master, copy}) != 0) {
        std::fprintf(stderr, "cp -a failed\n");
        return -1;
    }
    Tarvolin::Test::RunToExit({"sync", "-f", copy});
    const double seconds = Tarvolin::Bench::SecondsOf([&] { return remove(copy); });
    size_t temp = 0, other = 0;
    CountFiles(copy, &temp, &other);
    Tarvolin::Test::RemoveTree(copy);
    if (seconds < 0 || temp != 0 || other != s_work->files / 2) {
        std::fprintf(stderr, "%s: %zu *.temp files left, %zu of %u others kept\n", who, temp, other,
                     s_work->files / 2);
        return -1;
    }
    return seconds;
}

bool DeleteOurs(const std::string& tree) { return DeleteFilesWithExtension(tree, "temp", k_levels).IsSuccess(); }

bool DeleteWithFind(const std::string& tree)
{
    return Tarvolin::Test::RunToExit({"find", tree, "-name", "*.temp", "-delete"}) == 0;
}

} // namespace

int main()
{
    if (!Prepare()) {
        std::fprintf(stderr, "cannot make the tree\n");
        Tarvolin::Bench::RemoveWorkload(s_work);
        return 1;
    }
    Tarvolin::Bench::PrintLoad();
    Tarvolin::Bench::ReportComparison(
        "delete *.temp in a tree", "find -name *.temp -delete",
        Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(5), [] { return TimeDeletion(DeleteOurs, "ours"); },
                                   [] { return TimeDeletion(DeleteWithFind, "find"); }),
        0);
    Tarvolin::Bench::RemoveWorkload(s_work);
    return 0;
}
