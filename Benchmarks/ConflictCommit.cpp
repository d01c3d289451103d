// The conflict manager on 50,000 files in 100 existing folders, half of them
// replacing existing files: registering, creating and committing them (the
// commit renames each old file aside, renames each new one into place and
// deletes the old ones), against a python loop doing the same work on the
// same folders with os.rename and os.unlink (and, for the whole run, making
// the working files first). Both make the same things durable before the
// first rename, as the commit does: the working files (one syncfs of the
// file system that holds them) and then a record of the renames as large
// as the commit's journal (written, fdatasync'd, renamed into place, its
// folder fsync'd; the journals and the record lie in one folder of the
// workload). Ours and python run in turn, best of several rounds; the
// ratios (time ours / time python) are printed. Nothing here passes or
// fails.
//
// TARVOLIN_CONFLICT_BENCH_FILES sets the number of files (default 50000),
// TARVOLIN_BENCH_ROUNDS the rounds (default 3).
#include "Benchmarks/BenchmarkSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/UninstallType.h"

namespace {

constexpr uint32_t k_folders = 100;

// The python side, timed inside the interpreter: with "create", the empty
// working files first; then what the commit makes durable before its first
// rename (a syncfs of the targets' file system, through the C library, and
// a record of `record size` bytes: written, fdatasync'd, renamed into
// place, its folder fsync'd); then the renames (the old file aside, the new
// one into place) and the removal of every old file.
const char* const k_pythonLoop = R"(import ctypes, os, sys, time
pairs = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
create = sys.argv[2] == 'create'
record = sys.argv[3]
record_size = int(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
text = open(sys.argv[1], 'rb').read()
text = (text * (record_size // max(1, len(text)) + 1))[:record_size]
start = time.perf_counter()
if create:
    for source, target in pairs:
        if source.endswith('.temp'):
            os.close(os.open(source, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
folder = os.open(os.path.dirname(pairs[0][1]), os.O_RDONLY | os.O_DIRECTORY)
if libc.syncfs(folder) != 0:
    raise OSError(ctypes.get_errno(), 'syncfs')
os.close(folder)
fd = os.open(record + '.new', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
view = memoryview(text)
while view:
    view = view[os.write(fd, view):]
os.fdatasync(fd)
os.close(fd)
os.rename(record + '.new', record)
folder = os.open(os.path.dirname(record), os.O_RDONLY | os.O_DIRECTORY)
os.fsync(folder)
os.close(folder)
for source, target in pairs:
    os.rename(source, target)
for source, target in pairs:
    if target.endswith('.Trash'):
        os.unlink(target)
print(time.perf_counter() - start)
)";

struct Workload {
    std::string folder;
    std::vector<std::string> finals;  // slash form; the first half exist before the install
    std::string script;
    std::string pairs;
    std::string journals; // the commit's journals and python's record
    uint64_t journalBytes = 0; // the size of the commit's journal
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
    work->journals = work->folder + "/journals";
    if (mkdir(work->journals.c_str(), 0700) != 0) {
        Tarvolin::Bench::RemoveWorkload(work);
        return nullptr;
    }
    return Tarvolin::Test::WriteFile(work->script, k_pythonLoop) ? work : nullptr;
}

// The disk before an install: the first half of the files exist, no
// journal or record is left, and what the run before wrote is on the disk.
bool ResetDisk(const Workload& work)
{
    ::ConflictManager.Reset();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(work.journals, error))
        std::filesystem::remove(entry.path(), error);
    const size_t half = work.finals.size() / 2;
    for (size_t i = 0; i < work.finals.size(); ++i) {
        const std::string& path = work.finals[i];
        unlink((path + ".Trash").c_str());
        unlink((path + ".temp").c_str());
        if (i >= half)
            unlink(path.c_str());
        else if (!Touch(path))
            return false;
    }
    return Tarvolin::Test::RunToExit({"sync", "-f", work.folder}) == 0;
}

// The empty working files, as the conflict manager's creation makes them.
bool MakeWorkingFiles(const Workload& work)
{
    for (const std::string& path : work.finals) {
        const int fd = open((path + ".temp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        close(fd);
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

// Our whole run, or the commit alone (registration and creation outside
// the timing), on the disk as it was before the install.
double RunOurs(bool wholeRun)
{
    if (!ResetDisk(*g_work))
        return -1;
    if (wholeRun)
        return Tarvolin::Bench::SecondsOf([] { return RegisterAndCreate(*g_work) && Commit(); });
    if (!RegisterAndCreate(*g_work))
        return -1;
    return Tarvolin::Bench::SecondsOf(Commit);
}

// The size of the journal our commit writes, from one run (not timed).
bool MeasureJournal()
{
    if (RunOurs(false) < 0)
        return false;
    struct stat st;
    if (stat(::ConflictManager.GetJournalPath().c_str(), &st) != 0)
        return false;
    g_work->journalBytes = static_cast<uint64_t>(st.st_size);
    return g_work->journalBytes > 0;
}

double RunPython(bool wholeRun)
{
    if (!ResetDisk(*g_work) || (!wholeRun && !MakeWorkingFiles(*g_work)))
        return -1;
    const Tarvolin::Test::ProgramResult run =
        Tarvolin::Test::RunProgram({"python3", g_work->script, g_work->pairs, wholeRun ? "create" : "commit",
                                    g_work->journals + "/python.record", std::to_string(g_work->journalBytes)});
    return run.exitCode == 0 ? std::strtod(run.output.c_str(), nullptr) : -1;
}

bool WritePairs()
{
    // The same renames as the commit: the old file aside, the new one in.
    std::ofstream pairs(g_work->pairs);
    const size_t half = g_work->finals.size() / 2;
    for (size_t i = 0; i < g_work->finals.size(); ++i) {
        const std::string& path = g_work->finals[i];
        if (i < half)
            pairs << path << '\t' << path << ".Trash\n";
        pairs << path << ".temp\t" << path << '\n';
    }
    return bool(pairs);
}

} // namespace

int main()
{
    g_work = Prepare();
    if (g_work != nullptr)
        CommitJournal::SetFolder(g_work->journals);
    if (g_work == nullptr || !WritePairs() || !Tarvolin::Test::HaveProgram("python3") || !MeasureJournal()) {
        std::fprintf(stderr, "conflict commit benchmark: no workload, no python3 or no journal\n");
        ConflictManager.Reset();
        CommitJournal::SetFolder("");
        Tarvolin::Bench::RemoveWorkload(g_work);
        return 1;
    }
    std::printf("%u files, half replacing existing ones; the commit's journal: %llu bytes\n",
                static_cast<unsigned>(g_work->finals.size()), static_cast<unsigned long long>(g_work->journalBytes));
    Tarvolin::Bench::PrintLoad();
    const int rounds = Tarvolin::Bench::Rounds(3);
    Tarvolin::Bench::ReportComparison(
        "conflict commit (renames, unlinks)", "python syncs, rename, unlink",
        Tarvolin::Bench::Alternate(rounds, [] { return RunOurs(false); }, [] { return RunPython(false); }), 0);
    Tarvolin::Bench::ReportComparison(
        "conflict register + create + commit", "python create, syncs, rename...",
        Tarvolin::Bench::Alternate(rounds, [] { return RunOurs(true); }, [] { return RunPython(true); }), 0);
    ConflictManager.Reset();
    CommitJournal::SetFolder("");
    Tarvolin::Bench::RemoveWorkload(g_work);
    return 0;
}
