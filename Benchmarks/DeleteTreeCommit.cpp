// A "delete" of a whole folder tree as an install carries it out: a
// recursive DeleteFile read from a script, its conflict pass (which walks
// the tree into the conflict manager and marks every object), the creation
// step and the commit (which removes every file and folder, contents
// first), on a tree of 50,000 files in four levels of folders, against
// `rm -rf` of an identical copy. The commit makes its journal (what it is
// about to remove) durable before the first removal, so the yardstick
// writes a record as large first, with the same calls (write, fdatasync,
// rename into place, fsync of its folder, in the same folder as the
// journals), and removes it after rm is done, as the commit removes its
// journal. Each run works on a fresh copy of one master tree (made with
// `cp -a` and synced outside the timing); ours and rm run in turn, best of
// several rounds, and the ratio (time ours / time rm) is printed with its
// goal. Nothing here passes or fails.
//
// TARVOLIN_DELETE_TREE_BENCH_FILES sets the file count (default 50000),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5), TARVOLIN_DELETE_TREE_BENCH_WORKERS
// the threads the conflict manager's walks may use (default 0: its own
// choice from the processors; 1 keeps every walk on one thread).
//
// `bench_DeleteTreeCommit --once <tree>` deletes the given tree once through
// the commit and does nothing else, for a count of its system calls or a
// profile of it (e.g. `strace -c -f`, `perf record`) beside `rm -rf` of a
// copy of the same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/FileOperations/OperationTable.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "TestSupport/TestSupport.h"

namespace {

// Levels of folders below the tree's own folder, and subfolders per folder.
constexpr int k_levels = 4;
constexpr int k_fanOut = 6;

Tarvolin::Bench::TreeWorkload* s_work = nullptr;
// The size of the commit's journal, seen by each run of ours.
uint64_t s_journalBytes = 0;

bool Prepare()
{
    const bool made = s_work != nullptr;
    if (!Tarvolin::Bench::MakeTreeWorkload(
            s_work, "tarvolin-delete-tree-bench-",
            Tarvolin::Bench::EnvironmentNumber("TARVOLIN_DELETE_TREE_BENCH_FILES", 50000, 1000000), k_levels,
            k_fanOut, [](uint32_t i) { return "file" + std::to_string(i) + ".dat"; }))
        return false;
    if (!made)
        std::printf("tree: %u files in %u folders, %d levels below the tree's folder\n", s_work->files,
                    s_work->folders, k_levels);
    return true;
}

// The install of a script that only deletes the tree: read, conflict pass,
// creation, commit, and the clean-up after the commit that settles and
// removes the commit's journal (as the engine does).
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
    struct stat journal;
    if (stat(::ConflictManager.GetJournalPath().c_str(), &journal) == 0)
        s_journalBytes = static_cast<uint64_t>(journal.st_size);
    ::ConflictManager.RemoveLeftovers();
    return !ContainsFailure(errors) && ::ConflictManager.GetJournalPath().empty();
}

// The yardstick's record of what it removes: s_journalBytes bytes made
// durable under their name in the journals' folder, as the commit makes
// its journal.
bool WriteDurableRecord(const std::string& path)
{
    const std::string fresh = path + ".new";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(1 << 16, 'r');
    bool ok = true;
    for (uint64_t done = 0; ok && done < s_journalBytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), s_journalBytes - done));
        ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    ok = fdatasync(fd) == 0 && ok;
    close(fd);
    if (!ok || rename(fresh.c_str(), path.c_str()) != 0)
        return false;
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return false;
    ok = fsync(folderFd) == 0;
    close(folderFd);
    return ok;
}

bool RecordAndRemove(const std::string& tree)
{
    const std::string record = s_work->folder + "/journals/rm.record";
    return WriteDurableRecord(record) && Tarvolin::Test::RunToExit({"rm", "-rf", tree}) == 0 &&
           unlink(record.c_str()) == 0;
}

// One deletion of a fresh copy of the master tree; the time of the deletion
// alone, negative when it failed or left anything behind.
template <class Delete>
double OnFreshCopy(Delete&& remove)
{
    const std::string copy = s_work->folder + "/copy";
    Tarvolin::Test::RemoveTree(copy);
    if (Tarvolin::Test::RunToExit({"cp", "-a", s_work->master, copy}) != 0 ||
        Tarvolin::Test::RunToExit({"sync", "-f", copy}) != 0)
        return -1;
    const double seconds = Tarvolin::Bench::SecondsOf([&] { return remove(copy); });
    struct stat st;
    return lstat(copy.c_str(), &st) == 0 ? -1 : seconds;
}

} // namespace

int main(int argc, char** argv)
{
    // The script's "delete" is made by the real DeleteFile operation.
    RegisterFileOperations();
    ConflictManager::Parallelism parallelism;
    parallelism.workers =
        static_cast<unsigned>(Tarvolin::Bench::EnvironmentNumber("TARVOLIN_DELETE_TREE_BENCH_WORKERS", 0, 64));
    ConflictManager::SetParallelism(parallelism);
    if (argc == 3 && std::string(argv[1]) == "--once") {
        const bool deleted = DeleteThroughTheCommit(argv[2]);
        ::ConflictManager.Reset();
        struct stat st;
        if (!deleted || lstat(argv[2], &st) == 0) {
            std::fprintf(stderr, "tree delete benchmark: %s was not deleted\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (!Prepare()) {
        std::fprintf(stderr, "tree delete benchmark: cannot make the tree\n");
        Tarvolin::Bench::RemoveWorkload(s_work);
        return 1;
    }
    // The commit's journals go to the workload's folder, not the user's.
    CommitJournal::SetFolder(s_work->folder + "/journals");
    // One deletion first (not timed) gives the journal's size.
    if (OnFreshCopy(DeleteThroughTheCommit) < 0 || s_journalBytes == 0) {
        std::fprintf(stderr, "tree delete benchmark: the commit did not delete the tree\n");
        ::ConflictManager.Reset();
        CommitJournal::SetFolder("");
        Tarvolin::Bench::RemoveWorkload(s_work);
        return 1;
    }
    std::printf("the commit's journal: %llu bytes\n", static_cast<unsigned long long>(s_journalBytes));
    Tarvolin::Bench::PrintLoad();
    Tarvolin::Bench::ReportComparison(
        "tree delete through the commit", "synced record, rm -rf",
        Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(5), [] { return OnFreshCopy(DeleteThroughTheCommit); },
                                   [] { return OnFreshCopy(RecordAndRemove); }),
        1.3);
    ::ConflictManager.Reset();
    CommitJournal::SetFolder("");
    Tarvolin::Bench::RemoveWorkload(s_work);
    return 0;
}
