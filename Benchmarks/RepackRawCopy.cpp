// The raw copy of a repack as an install runs it: one stored member of
// 1 GiB, read from its archive on channel 0 in 512 KiB pieces and written
// through the file target under its working name (registered with the
// conflict manager and committed into place), against cp copying the same
// bytes as an extracted file followed by "sync -f" of the copy: the commit
// syncs the file system that holds the working files before its first
// rename, so both sides write the same bytes and sync the same file system.
// Each run writes into a fresh folder (the last run's output removed
// outside the timing); ours and cp run in turn, best of several rounds, and
// the ratio is printed and added to the summary table. Nothing here passes
// or fails.
//
// TARVOLIN_RAW_COPY_BENCH_MB sets the member's size (default 1024, at most
// 4095), TARVOLIN_BENCH_ROUNDS the rounds (default 3).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

constexpr uint32_t k_chunk = 4u << 20;
const char* const k_member = "Data\\movie.bik";

struct Workload {
    std::string folder;
    std::string archivePath;
    std::string extractedPath; // the member's bytes as a plain file, for cp
    uint64_t totalBytes = 0;
    bool ready = false;
};

Workload& Work()
{
    static Workload work;
    return work;
}

bool Prepare()
{
    Workload& work = Work();
    if (work.ready)
        return !work.folder.empty();
    work.ready = true;
    work.folder = Tarvolin::Test::MakeTestFolder("repack-raw-copy-bench-");
    if (work.folder.empty())
        return false;
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_RAW_COPY_BENCH_MB", 1024, 4095);
    work.totalBytes = uint64_t(mebibytes) << 20;
    work.archivePath = work.folder + "/Movies.KVR";
    work.extractedPath = work.folder + "/movie.bik";

    const std::vector<uint8_t> chunk = Tarvolin::Bench::MakeWordContent(k_chunk, 7);
    FILE* extracted = std::fopen(work.extractedPath.c_str(), "wb");
    const ArchiveHandle archive = ArchiveWriteTest::CreateArchiveFile(work.archivePath);
    bool ok = extracted != nullptr && archive != 0 && KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32);
    Tarvolin::IOUnit* file = nullptr;
    ok = ok && KFileCreateFile(archive, k_member, uint32_t(work.totalBytes), 0, &file);
    for (uint64_t done = 0; ok && done < work.totalBytes; done += k_chunk) {
        const uint32_t n = uint32_t(std::min<uint64_t>(k_chunk, work.totalBytes - done));
        ok = KFileWriteFile(file, chunk.data(), n) && std::fwrite(chunk.data(), 1, n, extracted) == n;
    }
    if (file != nullptr)
        ok = KFileCloseFile(file) && ok;
    if (archive != 0)
        ok = KFileCloseArchive(archive) && ok;
    if (extracted != nullptr)
        ok = std::fclose(extracted) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "the workload could not be written in %s\n", work.folder.c_str());
        Tarvolin::Test::RemoveTree(work.folder);
        work.folder.clear();
    }
    return ok;
}

bool Report(const Result& result)
{
    if (result.IsFailure())
        std::fprintf(stderr, "%s\n", result.GetText());
    return result.IsOK();
}

// One repack of the member into the empty install folder: registration,
// the copy under the working name, the commit.
bool RunRawCopy()
{
    const std::string run = Work().folder + "/install";
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    ::InstallerState.SetString(InstallerState::k_targetPath, SlashesToBackslashes(run) + "\\");
    ::InstallerState.m_passIndex = 1;

    ArchiveHandle archive = 0;
    ++::InstallerState.m_priorityCounter;
    if (!KFileOpenArchive(Work().archivePath.c_str(), int32_t(::InstallerState.m_priorityCounter), 0, &archive))
        return false;
    bool ok = Report(::InstallerState.PushArchive(0, archive));

    UninstallInfo info;
    FileTarget* target = FileTarget::Create(ConflictResolution(ConflictResolution::k_replace), &info);
    const std::string to = "Movies\\movie.bik";
    ok = ok && Report(target->ConflictCheck(to));
    ResultList errors;
    ok = ok && ::ConflictManager.CreateAllObjects(errors);
    if (ok) {
        RepackPaths paths;
        paths[0] = k_member;
        const RepackChannels channels{};
        const RepackDigests digests{};
        PassthroughConverter converter;
        ok = Report(converter.Repack(target, paths, channels, digests, to, "", uint32_t(Work().totalBytes), false));
    }
    ok = Report(target->ReleaseTarget()) && ok;
    ::InstallerState.EndPass();
    ok = ok && ::ConflictManager.ResolveConflicts(errors);
    for (const Result& error : errors)
        Report(Result(Result::ERROR, error.GetMessage()));
    struct stat info2;
    ok = ok && ::stat((run + "/Movies/movie.bik").c_str(), &info2) == 0 && uint64_t(info2.st_size) == Work().totalBytes;
    ::ConflictManager.Reset();
    return ok;
}

// cp of the extracted file into the empty copy folder, then a sync of the
// file system that holds it.
bool RunCp()
{
    const std::string copy = Work().folder + "/copy/movie.bik";
    return Tarvolin::Test::RunToExit({"cp", Work().extractedPath, copy}) == 0 &&
           Tarvolin::Test::RunToExit({"sync", "-f", copy}) == 0;
}

// A timed run of `run` into its folder made empty first, outside the clock
// (what the run before wrote is synced and removed).
double TimeInFreshFolder(bool (*run)(), const char* folderName)
{
    const std::string folder = Work().folder + "/" + folderName;
    Tarvolin::Test::RemoveTree(folder);
    Tarvolin::Test::RunToExit({"sync", "-f", Work().folder});
    if (::mkdir(folder.c_str(), 0700) != 0)
        return -1;
    return Tarvolin::Bench::SecondsOf(run);
}

void PrintSummary()
{
    if (!Prepare())
        return;
    const double mib = double(Work().totalBytes) / double(1 << 20);
    std::printf("Raw copy of one stored member of %.0f MiB:\n", mib);
    Tarvolin::Bench::PrintLoad();
    const Tarvolin::Bench::Comparison times =
        Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(3), [] { return TimeInFreshFolder(RunRawCopy, "install"); },
                                   [] { return TimeInFreshFolder(RunCp, "copy"); });
    auto line = [mib](const char* label, double seconds) {
        if (seconds < 0)
            std::printf("  %-40s  (failed)\n", label);
        else
            std::printf("  %-40s %8.1f ms  %7.1f MiB/s\n", label, seconds * 1e3, mib / seconds);
    };
    line("repack raw copy into the file target", times.ours);
    line("cp of the extracted file, sync -f", times.yardstick);
    Tarvolin::Bench::ReportComparison("repack raw copy, 1 stored member", "cp, then sync -f", times, 0);
}

} // namespace

int main()
{
    PrintSummary();
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    Workload& work = Work();
    if (!work.folder.empty())
        Tarvolin::Test::RemoveTree(work.folder);
    return 0;
}
