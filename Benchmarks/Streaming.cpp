// The streaming layer on the file stack against nginx on loopback, with the
// outside yardsticks in the same run, each pair timed in turns (ours, then
// theirs, round after round) and the best run of each kept, so that the
// state of the page cache and the load of the machine weigh on both alike:
// - a 256 MiB file (TARVOLIN_STREAMING_BENCH_MIB) read whole through the
//   file stack in 1 MiB reads from an empty ".part" (every block fetched
//   and stored), its handle flushed before the close (every byte written
//   and the file synced) versus "curl -o FILE" of the same URL followed by
//   a sync of that file (both store every byte on the disk), and the read
//   without the flush, until the layer's storage thread has written every
//   block it was handed (the layer's close waits neither for the writes
//   nor for the disk), versus "curl -o FILE" without the sync (both write
//   every byte, neither syncs);
// - the same file read again once stored versus pread of a plain copy of
//   the same bytes, the page cache warm for both;
// - a digest-interleaved file in 1 MiB pieces (a quarter of the size), cold
//   and flushed versus one curl of all its pieces into files with their
//   sync, cold without the flush (its writes waited for) versus the same
//   curl without the sync, and stored versus pread.
// Between runs (outside the timing) whatever a run wrote is synced, so
// that no run pays for the write-back of the one before. The order of the
// contestants turns round every other round, so that none always runs
// first. Each ratio (time ours / time theirs) is printed with its goal and
// added to the summary table; nothing here passes or fails.
//
// TARVOLIN_BENCH_ROUNDS sets the rounds (default 5).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/PartStorage.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Streaming.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

constexpr uint32_t kReadBytes = 1u << 20;
constexpr int32_t kMd5Size = 16384;
constexpr int32_t kSplitSize = 1048576;

struct Workload {
    std::string folder;
    Tarvolin::Test::NginxServer nginx;
    uint64_t plainBytes = 0;
    uint64_t digestBytes = 0;
    std::string Data(const std::string& name) const { return folder + "/data/" + name; }
    std::string Source(const std::string& name) const { return folder + "/source/" + name; }
    std::string Download(const std::string& name) const { return folder + "/download/" + name; }
};

Workload* g_work = nullptr;

bool Prepare(uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-streaming-bench-");
    if (g_work->folder.empty())
        return false;
    for (const char* sub : {"/data", "/source", "/download", "/www/game"})
        std::filesystem::create_directories(g_work->folder + sub);
    g_work->plainBytes = uint64_t(mebibytes) << 20;
    g_work->digestBytes = g_work->plainBytes / 4 + 12345;
    std::vector<uint8_t> data(g_work->plainBytes);
    Tarvolin::Test::FillIncompressible(data.data(), data.size(), 77);
    if (!Tarvolin::Test::WriteFile(g_work->Source("Big.bin"), data) ||
        !Tarvolin::Test::WriteFile(g_work->folder + "/www/game/Big.bin", data))
        return false;
    data.resize(size_t(g_work->digestBytes));
    if (!Tarvolin::Test::WriteFile(g_work->Source("Digest.bin"), data))
        return false;
    data = {};
    const auto made = Tarvolin::Test::RunProgram(
        {"python3",
         std::string(TARVOLIN_BENCH_SOURCE_DIR) +
             "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/TransportServerFiles.py",
         g_work->Source("Digest.bin"), g_work->folder + "/www/game/Digest.bin", std::to_string(kMd5Size),
         std::to_string(kSplitSize)});
    if (made.exitCode != 0) {
        std::fprintf(stderr, "cannot write the server files\n");
        return false;
    }
    if (!g_work->nginx.Start(g_work->folder + "/www")) {
        std::fprintf(stderr, "nginx did not start: %s\n", g_work->nginx.ErrorLog().c_str());
        return false;
    }
    const std::string manifest =
        "version=2\nserver=nginx\nlocation=" + g_work->nginx.Url("/") +
        "\nserverpath=game\npath=game/\ntransport=digest\nmd5size=" + std::to_string(kMd5Size) +
        "\nsplitsize=" + std::to_string(kSplitSize) + "\nparameter=bgpreloadsleep\nvalue=0\n" +
        "file=Big.bin\nsize=" + std::to_string(g_work->plainBytes) + "\nname=Big.bin\npath=game\n" +
        "file=Digest.bin\nsize=" + std::to_string(g_work->digestBytes) +
        "\nname=Digest.bin\npath=game\ntransportitem=digest\n";
    return Tarvolin::Test::WriteFile(g_work->Data("Installer.mfil"), manifest);
}

void Cleanup()
{
    if (g_work == nullptr)
        return;
    StopStreamingCompletely();
    g_work->nginx.Stop();
    Tarvolin::Test::RemoveTree(g_work->folder);
    delete g_work;
    g_work = nullptr;
}

// Writes what is still dirty of the file to disk (not timed).
void SyncFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Streaming on an empty ".part" of the file (or on what is stored).
bool Restart(const std::string& name, bool empty)
{
    StopStreamingCompletely();
    SyncFile(g_work->Data(name + ".part"));
    if (empty)
        std::filesystem::remove(g_work->Data(name + ".part"));
    return InitializeStreaming(g_work->Data("Installer.mfil").c_str(), nullptr);
}

// Waits until the storage thread has written every block it was handed
// (none waits in its queue any more).
bool WaitForStoredBlocks()
{
    while (GetStreamingWriteQueueLength() != 0)
        usleep(200);
    return true;
}

// Reads the file whole through the file stack in 1 MiB reads, then closes
// it; with `flush`, flushes the handle before the close (what arrived is
// written to the ".part" and the file is synced).
bool ReadThroughLayer(const std::string& name, uint64_t size, char* buffer, uint64_t* sum, bool flush = false)
{
    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(g_work->Data(name).c_str(), 0x1001, &handle))
        return false;
    bool ok = true;
    for (uint64_t offset = 0; offset < size && ok; offset += kReadBytes) {
        uint32_t count = uint32_t(std::min<uint64_t>(kReadBytes, size - offset));
        const uint32_t asked = count;
        ok = Tarvolin::File::ReadAt(handle, buffer, offset, &count) && count == asked;
        *sum += uint8_t(buffer[0]) + uint8_t(buffer[count - 1]);
    }
    if (ok && flush)
        ok = Tarvolin::File::Flush(handle);
    return Tarvolin::File::Close(handle) && ok;
}

bool ReadWithPread(const std::string& path, uint64_t size, char* buffer, uint64_t* sum)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (uint64_t offset = 0; offset < size && ok; offset += kReadBytes) {
        const size_t count = size_t(std::min<uint64_t>(kReadBytes, size - offset));
        ok = pread(fd, buffer, count, off_t(offset)) == ssize_t(count);
        *sum += uint8_t(buffer[0]) + uint8_t(buffer[count - 1]);
    }
    close(fd);
    return ok;
}

// One contestant of a pair: `prepare` runs untimed before each run, `run`
// is timed.
struct Contestant {
    const char* name;
    std::function<bool()> prepare;
    std::function<bool()> run;
    double best = -1;  // seconds; negative: failed or not run
};

// Runs the contestants in turns, `rounds` times, keeping each one's best;
// in odd rounds in the reverse order.
void RunInTurns(std::vector<Contestant*> contestants, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        std::vector<Contestant*> order = contestants;
        if (round % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (Contestant* contestant : order) {
            if (round > 0 && contestant->best < 0)
                continue;
            if (contestant->prepare && !contestant->prepare()) {
                std::fprintf(stderr, "%s: preparation failed\n", contestant->name);
                contestant->best = -1;
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            const bool ok = contestant->run();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!ok) {
                std::fprintf(stderr, "%s: run failed\n", contestant->name);
                contestant->best = -1;
                contestant->prepare = nullptr;
                contestant->run = [] { return false; };
                continue;
            }
            if (std::getenv("TARVOLIN_BENCH_VERBOSE") != nullptr)
                std::fprintf(stderr, "  %s: %.1f ms\n", contestant->name, took.count() * 1e3);
            if (contestant->best < 0 || took.count() < contestant->best)
                contestant->best = took.count();
        }
    }
}

void PrintTime(const Contestant& contestant, uint64_t bytes)
{
    if (contestant.best < 0) {
        std::printf("  %-44s  (failed)\n", contestant.name);
        return;
    }
    std::printf("  %-44s %9.1f ms  %8.1f MiB/s\n", contestant.name, contestant.best * 1e3,
                double(bytes) / double(1 << 20) / contestant.best);
}

// ours / theirs with the goal (none when 0), printed and added to the
// summary table.
void Report(const char* hotPath, const Contestant& ours, const char* yardstick, const Contestant& theirs, double goal)
{
    Tarvolin::Bench::ReportComparison(hotPath, yardstick, Tarvolin::Bench::Comparison{ours.best, theirs.best}, goal);
}

// curl of every URL into its file, then, with `sync`, a sync of those
// files (one program run each, both timed).
bool CurlToFiles(const std::vector<std::string>& urls, const std::vector<std::string>& files, bool sync)
{
    std::vector<std::string> arguments = {"curl", "-s", "-f"};
    for (size_t i = 0; i < urls.size(); ++i) {
        arguments.push_back("-o");
        arguments.push_back(files[i]);
        arguments.push_back(urls[i]);
    }
    if (Tarvolin::Test::RunProgram(arguments).exitCode != 0)
        return false;
    if (!sync)
        return true;
    std::vector<std::string> command = {"sync"};
    command.insert(command.end(), files.begin(), files.end());
    return Tarvolin::Test::RunProgram(command).exitCode == 0;
}

bool RemoveFiles(const std::vector<std::string>& files)
{
    for (const std::string& file : files)
        std::filesystem::remove(file);
    return true;
}

} // namespace

int main()
{
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_STREAMING_BENCH_MIB", 256, 4096);
    if (!Tarvolin::Test::HaveProgram("curl") || !Tarvolin::Test::HaveProgram("sync") || !Prepare(mebibytes)) {
        std::fprintf(stderr, "streaming benchmark: no workload (curl, sync, nginx and python3 are needed)\n");
        Cleanup();
        return 1;
    }
    const uint64_t plain = g_work->plainBytes;
    const uint64_t digest = g_work->digestBytes;
    const std::string bigUrl = g_work->nginx.Url("/game/Big.bin");
    std::vector<std::string> digestUrls;
    std::vector<std::string> digestFiles;
    const uint64_t pieceBytes = uint64_t(kSplitSize) + uint64_t(kSplitSize / kMd5Size) * 32;
    const uint64_t serverBytes = digest + (digest + kMd5Size - 1) / kMd5Size * 32;
    for (uint64_t piece = 0; piece * pieceBytes < serverBytes; ++piece) {
        digestUrls.push_back(g_work->nginx.Url("/game/Digest.bin." + std::to_string(piece)));
        digestFiles.push_back(g_work->Download("Digest.bin." + std::to_string(piece)));
    }
    const std::vector<std::string> bigFile = {g_work->Download("Big.bin")};

    // One page-aligned buffer for every reader: how the kernel's copy
    // performs depends on where the buffer lies against the file offset,
    // and no contestant should win or lose by that.
    char* buffer = static_cast<char*>(std::aligned_alloc(4096, kReadBytes));
    uint64_t sum = 0;
    // Without the flush the run lasts until every block is written to the
    // ".part" (not synced), as curl's run lasts until its file is written.
    auto cold = [&](const std::string& name, uint64_t size, bool flush) {
        return Contestant{"", [name] { return Restart(name, true); }, [buffer, &sum, name, size, flush] {
                              return ReadThroughLayer(name, size, buffer, &sum, flush) && (flush || WaitForStoredBlocks());
                          }};
    };
    // The stored and plain reads are each preceded by an untimed read of
    // the same bytes, so that the page cache holds them for both.
    auto stored = [&](const std::string& name, uint64_t size) {
        return Contestant{"",
                          [buffer, &sum, name, size, whole = std::make_shared<bool>(false)] {
                              // Stored whole once, by a first read.
                              if (!*whole)
                                  *whole = Restart(name, false) && ReadThroughLayer(name, size, buffer, &sum);
                              return *whole && ReadThroughLayer(name, size, buffer, &sum);
                          },
                          [buffer, &sum, name, size] { return ReadThroughLayer(name, size, buffer, &sum); }};
    };
    auto pread = [&](const std::string& name, uint64_t size) {
        const std::string path = g_work->Source(name);
        return Contestant{"", [buffer, &sum, path, size] { return ReadWithPread(path, size, buffer, &sum); },
                          [buffer, &sum, path, size] { return ReadWithPread(path, size, buffer, &sum); }};
    };
    auto curlFiles = [](std::vector<std::string> urls, std::vector<std::string> files, bool sync) {
        return Contestant{"",
                          [files] {
                              // What the run before wrote is on the disk first.
                              for (const std::string& file : files)
                                  SyncFile(file);
                              return RemoveFiles(files);
                          },
                          [urls, files, sync] { return CurlToFiles(urls, files, sync); }};
    };

    Contestant coldOurs = cold("Big.bin", plain, false);
    coldOurs.name = "cold: streaming, whole file, stored";
    Contestant coldFlushed = cold("Big.bin", plain, true);
    coldFlushed.name = "cold: streaming, whole file, flushed";
    Contestant coldCurl = curlFiles({bigUrl}, bigFile, true);
    coldCurl.name = "cold: curl -o FILE, then sync FILE";
    Contestant coldNull = curlFiles({bigUrl}, bigFile, false);
    coldNull.name = "cold: curl -o FILE, no sync";
    Contestant storedOurs = stored("Big.bin", plain);
    storedOurs.name = "stored: streaming, whole file";
    Contestant storedPlain = pread("Big.bin", plain);
    storedPlain.name = "stored: pread of a plain copy";
    Contestant digestOurs = cold("Digest.bin", digest, false);
    digestOurs.name = "digest cold: streaming, stored";
    Contestant digestFlushed = cold("Digest.bin", digest, true);
    digestFlushed.name = "digest cold: streaming, flushed";
    Contestant digestCurl = curlFiles(digestUrls, digestFiles, true);
    digestCurl.name = "digest cold: curl of its pieces to files, sync";
    Contestant digestNull = curlFiles(digestUrls, digestFiles, false);
    digestNull.name = "digest cold: curl of its pieces, no sync";
    Contestant digestStored = stored("Digest.bin", digest);
    digestStored.name = "digest stored: streaming, whole file";
    Contestant digestPlain = pread("Digest.bin", digest);
    digestPlain.name = "digest stored: pread of a plain copy";

    const int rounds = Tarvolin::Bench::Rounds(5);
    std::printf("nginx on 127.0.0.1; a %u MiB file in 1 MiB reads; a digest-interleaved file of %llu bytes in "
                "1 MiB pieces; %d rounds in turns, best of each\n",
                mebibytes, (unsigned long long)digest, rounds);
    Tarvolin::Bench::PrintLoad();
    RunInTurns({&coldFlushed, &coldCurl, &coldOurs, &coldNull}, rounds);
    RunInTurns({&storedOurs, &storedPlain}, rounds);
    RunInTurns({&digestFlushed, &digestCurl, &digestOurs, &digestNull}, rounds);
    RunInTurns({&digestStored, &digestPlain}, rounds);
    StopStreamingCompletely();

    std::printf("\nBest times:\n");
    for (const Contestant* c : {&coldFlushed, &coldCurl, &coldOurs, &coldNull, &storedOurs, &storedPlain})
        PrintTime(*c, plain);
    for (const Contestant* c : {&digestFlushed, &digestCurl, &digestOurs, &digestNull, &digestStored, &digestPlain})
        PrintTime(*c, digest);
    std::printf("\nRatios (time ours / time theirs, lower is faster):\n");
    Report("streaming cold read, flushed", coldFlushed, "curl -o FILE, sync FILE", coldCurl, 1.1);
    Report("streaming cold, no flush (ours syncs)", coldOurs, "curl -o FILE, no sync", coldNull, 0);
    Report("streaming stored read, whole file", storedOurs, "pread of a plain copy", storedPlain, 1.2);
    Report("streaming cold read, digest, flushed", digestFlushed, "curl of its pieces, sync", digestCurl, 0);
    Report("streaming cold, digest, no flush (ours syncs)", digestOurs, "curl of its pieces, no sync", digestNull, 0);
    Report("streaming stored read, digest file", digestStored, "pread of a plain copy", digestPlain, 0);
    if (sum == 42)
        std::printf(" ");
    std::free(buffer);
    Cleanup();
    return 0;
}
