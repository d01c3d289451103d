// Reading a large compressed member: through KFileReadFile (the whole member
// in one read, so the sector read unit spreads the expansion over the IO
// worker pool), through KFileReadFile in pieces of 7 sectors (no workers:
// one thread through the whole chain), and the same sectors expanded in a
// plain loop on one thread straight from memory. The archive is written
// once by the tests' independent fixture writer (python3). All three expand
// the member into the same buffer in memory. After the Google Benchmark
// runs, each way through the chain and the plain loop run in turn, best of
// several rounds; the speed-ups are printed and each comparison is added to
// the summary table. Nothing here passes or fails.
//
// TARVOLIN_ARCHIVE_BENCH_MB sets the member's size in MiB (default 16),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"
#include "Benchmarks/BenchmarkSupport.h"
#include "System/SystemInfo.h"

extern char** environ;

namespace {

constexpr uint32_t k_sectorSize = 4096; // sector shift 3

// One shared state for the whole program: Prepare fills it, both reading ways and the summary use
// it, and main closes the archive and removes the folder.
struct Workload {
    std::string folder;
    std::string archivePath;
    ArchiveHandle archive = 0;
    std::vector<uint8_t> content;
    // Starts with a table of 32-bit offsets, one per sector plus a final end offset, each counted
    // from the first byte of this buffer. PlainLoop relies on that layout.
    std::vector<uint8_t> stored; // the member's stored bytes
    // Set as the last step of Prepare, so a true value means the archive is open and both buffers
    // are filled.
    bool ready = false;
};

Workload& Work()
{
    static Workload work;
    return work;
}

bool RunWriter(const std::string& output, const std::string& json)
{
    std::string python = "python3";
    // The writer lies beside the archive tests: found from this file's path.
    std::string here = __FILE__;
    // Without a slash in the path, find_last_of gives npos, and adding 1 wraps to 0. The prefix is
    // then empty and the script is looked up relative to the working directory.
    here = here.substr(0, here.find_last_of('/') + 1);
    std::string script = here + "../TarvolinCore/Source/Packages/Kivra/Tests/ArchiveReadFixtureWriter.py";
    // The spawn call wants a null-terminated array of non-const pointers. They point into the
    // strings above, which have to outlive the call.
    std::vector<char*> argv = {python.data(), script.data(), const_cast<char*>(output.c_str()),
                               const_cast<char*>(json.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // The exit code has a meaning only after a normal exit, so WIFEXITED comes first; a writer
    // killed by a signal counts as failed.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Prepare()
{
    Workload& work = Work();
    if (work.ready)
        return true;
    const char* mb = std::getenv("TARVOLIN_ARCHIVE_BENCH_MB");
    // atoi gives 0 for text that is no number, and max lifts that to 1 MiB. The default is 16 <<
    // 20 = 16777216 bytes.
    const size_t size = size_t(mb != nullptr ? std::max(1, std::atoi(mb)) : 16) << 20;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kivra-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    work.folder = pattern;
    work.content = Tarvolin::Bench::MakeWordContent(size, 11);
    const std::string data = work.folder + "/content.bin";
    {
        // The block closes the stream, which flushes it, before the writer process reads the file.
        std::ofstream out(data, std::ios::binary);
        out.write(reinterpret_cast<const char*>(work.content.data()), std::streamsize(size));
    }
    work.archivePath = work.folder + "/bench.kvr";
    // The sector shift here and k_sectorSize must change together, since PlainLoop cuts the member
    // by its own constant.
    const std::string json = R"({"sector_shift": 3, "files": [{"name": "big.bin", "layout": "sectored", "method": 2, "data_file": ")" +
                             data + R"("}]})";
    if (!RunWriter(work.archivePath, json) || !KFileOpenArchive(work.archivePath.c_str(), 0, 0, &work.archive))
        return false;
    Tarvolin::IOUnit* file = nullptr;
    if (KFileOpenFile(work.archive, "big.bin", 0, &file) != 1)
        return false;
    // The member is opened only to learn where its stored bytes lie; both values are taken before
    // the close ends the use of the handle.
    const uint64_t offset = KFileGetFileArchiveOffset(file);
    const uint32_t storedSize = KFileGetFileCompressedSize(file);
    KFileCloseFile(file);
    std::ifstream in(work.archivePath, std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from parsing this line as
    // a function declaration.
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    work.stored.assign(all.begin() + std::streamoff(offset), all.begin() + std::streamoff(offset + storedSize));
    work.ready = true;
    return true;
}

// The plain loop: every sector of the stored bytes expanded on this thread.
bool PlainLoop(std::vector<uint8_t>* out)
{
    const Workload& work = Work();
    const uint32_t fileSize = uint32_t(work.content.size());
    // Rounds up so that a short last sector counts: 10000 bytes give 14095 / 4096 = 3 sectors.
    const uint32_t sectors = (fileSize + k_sectorSize - 1) / k_sectorSize;
    const uint8_t* table = work.stored.data();
    auto entry = [&](uint32_t i) {
        uint32_t v;
        // memcpy reads the entry without assuming alignment, in the machine's own byte order.
        std::memcpy(&v, table + 4 * size_t(i), 4);
        return v;
    };
    for (uint32_t i = 0; i < sectors; ++i) {
        const uint32_t start = entry(i);
        // The entry after the last sector marks the end of the data, so this works for the last
        // sector too.
        const uint32_t length = entry(i + 1) - start;
        // The last sector holds only what remains: for 10000 bytes, 10000 - 2 * 4096 = 1808.
        uint32_t full = i + 1 == sectors ? fileSize - i * k_sectorSize : k_sectorSize;
        uint8_t* target = out->data() + size_t(i) * k_sectorSize;
        // A stored length equal to the expanded length marks a sector kept uncompressed, so it is
        // copied and not handed to Decompress.
        if (length == full) {
            std::memcpy(target, table + start, length);
        } else if (!System_KComp::Decompress(target, &full, table + start, length)) {
            return false;
        }
    }
    return true;
}

// The member through KFileReadFile, in reads of `piece` bytes.
bool ThroughChain(std::vector<uint8_t>* out, uint32_t piece)
{
    // Each call opens and closes the member again, so that cost is part of every timed pass.
    Tarvolin::IOUnit* file = nullptr;
    if (KFileOpenFile(Work().archive, "big.bin", 0, &file) != 1)
        return false;
    bool ok = true;
    // `piece` must not be 0, or the loop would not advance. A failed read ends the loop, and the
    // member is still closed below.
    for (size_t done = 0; ok && done < out->size(); done += piece) {
        // The last read is cut to what is left: 16 MiB in pieces of 28672 bytes takes 585 full
        // reads and one of 4096.
        const uint32_t n = uint32_t(std::min<size_t>(piece, out->size() - done));
        ok = KFileReadFile(file, out->data() + done, n, nullptr);
    }
    KFileCloseFile(file);
    return ok;
}

// A whole number of sectors, so each read starts on a sector boundary and no sector is split
// between two reads.
constexpr uint32_t k_noWorkerPiece = 7 * k_sectorSize;

void BM_KFileReadFileWhole(benchmark::State& state)
{
    // Outside the timed loop: the first benchmark to run pays for the setup, and later calls
    // return at once.
    if (!Prepare()) {
        state.SkipWithError("could not write the archive");
        return;
    }
    std::vector<uint8_t> out(Work().content.size());
    for (auto _ : state)
        if (!ThroughChain(&out, uint32_t(out.size())))
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void BM_KFileReadFileSevenSectorPieces(benchmark::State& state)
{
    if (!Prepare()) {
        state.SkipWithError("could not write the archive");
        return;
    }
    std::vector<uint8_t> out(Work().content.size());
    for (auto _ : state)
        if (!ThroughChain(&out, k_noWorkerPiece))
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void BM_PlainLoopOneThread(benchmark::State& state)
{
    if (!Prepare()) {
        state.SkipWithError("could not write the archive");
        return;
    }
    std::vector<uint8_t> out(Work().content.size());
    for (auto _ : state)
        if (!PlainLoop(&out))
            state.SkipWithError("expansion failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// Wall-clock time is needed because the main thread's CPU time would leave out the work done by
// the pool's threads.
BENCHMARK(BM_KFileReadFileWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KFileReadFileSevenSectorPieces)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoopOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintSummary()
{
    // Needed here as well, since a filter on the command line may have kept every benchmark from
    // running.
    if (!Prepare())
        return;
    const std::vector<uint8_t>& content = Work().content;
    std::vector<uint8_t> out(content.size());
    const bool chainOk = ThroughChain(&out, uint32_t(out.size())) && out == content;
    // Clears the bytes the chain left, so that PlainLoop cannot pass the comparison on them.
    std::fill(out.begin(), out.end(), 0);
    const bool plainOk = PlainLoop(&out) && out == content;
    using Tarvolin::Bench::SecondsOf;
    const int rounds = Tarvolin::Bench::Rounds(5);
    auto plainRun = [&] { return SecondsOf([&] { return PlainLoop(&out); }); };
    Tarvolin::Bench::PrintLoad();
    // Each comparison times the plain loop afresh beside its own side, so both sides of a ratio
    // meet similar machine load.
    const Tarvolin::Bench::Comparison wholeVsPlain = Tarvolin::Bench::Alternate(
        rounds, [&] { return SecondsOf([&] { return ThroughChain(&out, uint32_t(out.size())); }); }, plainRun);
    const Tarvolin::Bench::Comparison piecesVsPlain = Tarvolin::Bench::Alternate(
        rounds, [&] { return SecondsOf([&] { return ThroughChain(&out, k_noWorkerPiece); }); }, plainRun);
    const double whole = wholeVsPlain.ours;
    const double pieces = piecesVsPlain.ours;
    // The printed lines share the faster of the two plain times, while the summary rows keep their
    // own, so the ratios can differ slightly.
    const double plain = std::min(wholeVsPlain.yardstick, piecesVsPlain.yardstick);
    const double mib = double(content.size()) / double(1 << 20);
    std::printf("\nArchive read of a %.0f MiB zlib member in %u-byte sectors (%u processors; content %s):\n", mib,
                k_sectorSize, Tarvolin::System::GetCpuCount(), chainOk && plainOk ? "checked" : "MISMATCH");
    std::printf("  plain loop, one thread          %8.1f ms  %7.1f MiB/s\n", plain * 1e3, mib / plain);
    // This ratio is above 1 when the pieces are slower, while the speed-ups below are above 1 when
    // the whole read is faster. With plain 80 ms, pieces 88 and whole 20: 1.10x, then 4.00x and
    // 4.40x.
    std::printf("  KFileReadFile, 7-sector pieces  %8.1f ms  %7.1f MiB/s  (%.2fx the plain loop's time)\n",
                pieces * 1e3, mib / pieces, pieces / plain);
    std::printf("  KFileReadFile, one whole read   %8.1f ms  %7.1f MiB/s  (speed-up %.2fx over the plain loop, "
                "%.2fx over the pieces)\n",
                whole * 1e3, mib / whole, plain / whole, pieces / whole);
    Tarvolin::Bench::ReportComparison("archive read, zlib member, one read", "plain loop, one thread", wholeVsPlain,
                                      0);
    Tarvolin::Bench::ReportComparison("archive read, zlib, 7-sector pieces", "plain loop, one thread", piecesVsPlain,
                                      0);
}

} // namespace

int main(int argc, char** argv)
{
    Tarvolin::Bench::RunBenchmarks(&argc, argv, PrintSummary);
    Workload& work = Work();
    // Closed only after RunBenchmarks has returned, because the summary still reads through this
    // handle; 0 means none was opened.
    if (work.archive != 0)
        KFileCloseArchive(work.archive);
    if (!work.folder.empty()) {
        // rmdir removes only an empty folder, so both files go first. A file that a failed setup
        // never wrote just makes its remove fail, which is ignored.
        std::remove((work.folder + "/content.bin").c_str());
        std::remove(work.archivePath.c_str());
        rmdir(work.folder.c_str());
    }
    return 0;
}
