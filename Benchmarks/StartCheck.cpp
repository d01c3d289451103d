// The downloader's start check (opening a torrent's files and hashing every
// piece found on disk, the 1 ms pause between pieces included) over 1 GiB
// of existing data in 1 MiB pieces, against "sha1sum" over the same files:
// both read every byte once and hash it. The files (four of 256 MiB, of
// incompressible bytes) are written once; the page cache serves both sides
// alike. Ours and sha1sum run in turn, best of several rounds, and the ratio
// (time ours / time theirs) is printed with its goal. Nothing here passes or
// fails.
//
// TARVOLIN_STARTCHECK_BENCH_MIB sets the data's size in MiB (default 1024),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/storage/TorrentStorage.h"
#include "Downloader/Source/storagewrapper/StorageWrapper.h"
#include "System/File/Path.h"
#include "System/Log.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace Tarvolin::Downloader;

constexpr std::uint32_t k_pieceLength = 1u << 20;
constexpr std::uint32_t k_files = 4;

struct Workload {
    std::string folder;
    std::vector<StorageFileEntry> files;
    std::vector<Sha1Digest> digests;
    std::uint64_t bytes = 0;
};

Workload* g_work = nullptr;

class QuietSession : public PieceStorageSession {
public:
    void SetPieceCount(std::uint32_t) override {}
    void SetState(std::int32_t state) override { m_state = state; }
    std::int32_t GetState() const override { return m_state; }
    void SetRecheckPercent(std::int32_t) override {}
    void SetAmountLeft(std::int64_t) override {}
    void SetProgressPercent(float) override {}
    void AddPieceEvent(std::int32_t) override {}
    void AddReason(std::int32_t) override {}
    void RemoveReason(std::int32_t) override {}
    void PushStatus() override {}
    void Complete() override { ++completes; }
    void Finished() override {}
    void CheckDiskSpace() override {}
    void DataLost(std::int64_t) override {}
    void PieceLost(std::uint32_t) override {}
    void FileLog(const char*) override {}
    bool RestartsOnBrokenPieces() const override { return false; }
    bool IsTestMode() const override { return false; }
    const std::uint8_t* GetInfoHash() const override { return m_hash; }
    std::string GetLogFolder() const override { return "session"; }

    int completes = 0;

private:
    std::uint8_t m_hash[20] = {};
    std::int32_t m_state = 0;
};

bool Fail(const char* what)
{
    std::fprintf(stderr, "start check benchmark: %s\n", what);
    return false;
}

bool Prepare(std::uint32_t mebibytes)
{
    g_work = new Workload;
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-startcheck-");
    if (g_work->folder.empty())
        return Fail("no private folder");
    // The start check's log goes into the private folder too.
    Tarvolin::Log::SetOption(Tarvolin::Log::kChannelDefault, Tarvolin::Log::kOptionFolder,
                             (g_work->folder + "/").c_str());
    const std::uint64_t total = std::uint64_t(mebibytes) << 20;
    std::vector<std::uint8_t> piece(k_pieceLength);
    std::uint64_t seed = 1;
    std::uint64_t left = total;
    for (std::uint32_t index = 0; index < k_files && left > 0; ++index) {
        const std::uint64_t size = index + 1 == k_files ? left : total / k_files;
        const std::string path = g_work->folder + "/data/part" + std::to_string(index) + ".bin";
        std::filesystem::create_directories(g_work->folder + "/data");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return Fail("cannot write the data");
        for (std::uint64_t written = 0; written < size;) {
            const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - written, k_pieceLength));
            Tarvolin::Test::FillIncompressible(piece.data(), count, seed++);
            if (std::fwrite(piece.data(), 1, count, file) != count) {
                std::fclose(file);
                return Fail("cannot write the data");
            }
            written += count;
        }
        if (std::fclose(file) != 0)
            return Fail("cannot write the data");
        g_work->files.push_back({path, static_cast<std::int64_t>(size)});
        left -= size;
    }
    // The digests, as a torrent would carry them (the sizes are whole
    // pieces per file, so a piece never spans two files here).
    for (const StorageFileEntry& entry : g_work->files) {
        std::FILE* file = std::fopen(entry.path.c_str(), "rb");
        if (file == nullptr)
            return Fail("cannot read the data");
        std::size_t n;
        while ((n = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
            Sha1Digest digest;
            Sha1OfBuffer(digest.data(), piece.data(), n);
            g_work->digests.push_back(digest);
        }
        std::fclose(file);
    }
    g_work->bytes = total;
    return true;
}

// One start check over the files; false when it did not find every piece.
bool RunStartCheck()
{
    QuietSession session;
    TorrentStorage storage;
    StorageWrapper wrapper;
    if (!storage.Initialize(g_work->files, 0, 0) ||
        !wrapper.Initialize(&session, &storage, 16384, g_work->digests, k_pieceLength, 1, nullptr, 0, 0, nullptr))
        return Fail("the storage does not open");
    return (wrapper.GetAmountLeft() == 0 && session.completes == 1) || Fail("the start check missed pieces");
}

bool RunSha1sum()
{
    std::vector<std::string> arguments = {"sha1sum", "--"};
    for (const StorageFileEntry& entry : g_work->files)
        arguments.push_back(entry.path);
    return Tarvolin::Test::RunProgram(arguments).exitCode == 0 || Fail("cannot run sha1sum");
}

void Cleanup()
{
    Tarvolin::Log::Flush(Tarvolin::Log::kChannelDefault);
    Tarvolin::Bench::RemoveWorkload(g_work);
}

} // namespace

int main()
{
    const std::uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_STARTCHECK_BENCH_MIB", 1024, 8192);
    if (!Prepare(mebibytes)) {
        Cleanup();
        return 1;
    }
    std::printf("Data: %u MiB in %u files, %u pieces of 1 MiB, at %s\n", mebibytes, k_files,
                static_cast<unsigned>(g_work->digests.size()), g_work->folder.c_str());
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::SecondsOf;
    Tarvolin::Bench::ReportComparison(
        "start check, 1 MiB pieces", "sha1sum",
        Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(5), [] { return SecondsOf(RunStartCheck); },
                                   [] { return SecondsOf(RunSha1sum); }),
        1.1);
    Cleanup();
    return 0;
}
