// The patch applier and the Ogg decoder against the outside tools in one run:
//  - a difference patch between two 64 MiB files: ours from memory (the
//    installer's case: patch and source already loaded, the archive's CRC
//    known), the packed form the same way, and ours reading both files,
//    computing the source CRC and writing the target, against `bspatch` on the same edit in bsdiff's own form
//    (its time includes the bzip2 decoding of its blocks and its file I/O);
//  - a 5-minute stereo Ogg Vorbis stream decoded to a WAV image: ours from
//    memory and ours writing the WAV file, against `oggdec -o`.
// The patch is made here from a known edit (copied stretches with scattered
// changes, inserted bytes, skips forward and back), written in both forms;
// bspatch's and our results are checked against the new file once before
// timing, and our PCM against oggdec's. The Google Benchmark runs time our
// in-memory forms; then the equal work, ours with file I/O against bspatch
// and ours writing the WAV file against oggdec (each side reading its input
// files and writing its output file), runs in turn, best of several rounds,
// and each ratio (time ours / time theirs) is printed and added to the
// summary table. Nothing here passes or fails.
//
// TARVOLIN_PATCH_BENCH_MIB sets the file size (default 64),
// TARVOLIN_OGG_BENCH_SECONDS the sound length (default 300) and
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "Installer/Source/Repack/InstallerBSDiff.h"
#include "Installer/Source/Engine/InstallerOgg.h"
#include "TestSupport/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Workload {
    std::string folder;
    // patch
    Bytes oldFile, newFile, patch, packed;
    uint32_t oldCRC = 0;
    std::string oldPath, bsdiffPath, patchPath, bspatchOut, oursOut;
    // sound
    Bytes ogg;
    std::string oggPath, oggdecOut, oursWav;
    uint32_t seconds = 0;
};

Workload* g_work = nullptr;
StackBuffer<4194304>* g_out = nullptr;

void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void PutU64(Bytes& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t SignMagnitude32(int64_t v)
{
    return v < 0 ? 0x80000000u | uint32_t(-v) : uint32_t(v);
}

// bsdiff's integers: 64-bit sign-magnitude.
uint64_t SignMagnitude64(int64_t v)
{
    return v < 0 ? (uint64_t(1) << 63) | uint64_t(-v) : uint64_t(v);
}

bool Bzip2(const Bytes& in, Bytes* out)
{
    out->resize(in.size() + in.size() / 100 + 600);
    unsigned int length = unsigned(out->size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out->data()), &length,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())), unsigned(in.size()), 9,
                                 0, 0) != BZ_OK)
        return false;
    out->resize(length);
    return true;
}

Bytes RunLength(const Bytes& in, size_t from)
{
    Bytes out;
    size_t at = from;
    while (at < in.size()) {
        size_t zeros = 0;
        while (at + zeros < in.size() && in[at + zeros] == 0 && zeros < 128)
            ++zeros;
        if (zeros >= 2) {
            out.push_back(uint8_t(zeros - 1));
            at += zeros;
            continue;
        }
        size_t n = 0;
        while (at + n < in.size() && n < 128 && !(in[at + n] == 0 && at + n + 1 < in.size() && in[at + n + 1] == 0))
            ++n;
        n = std::max<size_t>(n, 1);
        out.push_back(uint8_t(0x80 | (n - 1)));
        out.insert(out.end(), in.begin() + long(at), in.begin() + long(at + n));
        at += n;
    }
    return out;
}

// The new file from the old by an edit like a rebuilt game file's: stretches
// copied with a changed byte now and then, new bytes between them, and moves
// in the old file forward and back. The edit's control triples, diff and
// extra blocks come out with it.
bool PreparePatch(uint32_t mebibytes)
{
    Workload& w = *g_work;
    const size_t size = size_t(mebibytes) << 20;
    w.oldFile = Tarvolin::Bench::MakeWordContent(size, 1);
    w.oldCRC = uint32_t(crc32(0, w.oldFile.data(), uInt(w.oldFile.size())));
    std::mt19937 random(2);
    std::vector<int64_t> control;
    Bytes diff, extra;
    int64_t oldPos = 0;
    while (w.newFile.size() < size) {
        const int64_t x = std::min<int64_t>(int64_t(16384 + random() % 200000), int64_t(w.oldFile.size()) - oldPos);
        for (int64_t i = 0; i < x; ++i) {
            uint8_t v = w.oldFile[size_t(oldPos + i)];
            if (random() % 512 == 0)
                v = uint8_t(v + 1 + random() % 200);
            w.newFile.push_back(v);
            diff.push_back(uint8_t(v - w.oldFile[size_t(oldPos + i)]));
        }
        const int64_t y = random() % 4096;
        for (int64_t i = 0; i < y; ++i) {
            const uint8_t v = uint8_t(random());
            w.newFile.push_back(v);
            extra.push_back(v);
        }
        oldPos += x;
        // Forward or back; wrap to the start near the end.
        int64_t z = int64_t(random() % 8192) - 3000;
        if (oldPos + z < 0 || oldPos + z + 300000 > int64_t(w.oldFile.size()))
            z = -oldPos;
        oldPos += z;
        control.insert(control.end(), {x, y, z});
    }

    // bsdiff's own form.
    Bytes controlBlock, controlBz, diffBz, extraBz;
    for (int64_t v : control)
        PutU64(controlBlock, SignMagnitude64(v));
    if (!Bzip2(controlBlock, &controlBz) || !Bzip2(diff, &diffBz) || !Bzip2(extra, &extraBz))
        return false;
    Bytes standard = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutU64(standard, controlBz.size());
    PutU64(standard, diffBz.size());
    PutU64(standard, w.newFile.size());
    for (const Bytes* b : {&controlBz, &diffBz, &extraBz})
        standard.insert(standard.end(), b->begin(), b->end());

    // Ours: the header, uncompressed blocks, 32-bit fields; and packed.
    Bytes header = {24, 0, 4, 2};
    PutU32(header, w.oldCRC);
    PutU32(header, uint32_t(w.oldFile.size()));
    PutU32(header, uint32_t(w.newFile.size()));
    header.insert(header.end(), 8, 0);
    w.patch = header;
    w.patch.insert(w.patch.end(), {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'});
    PutU64(w.patch, SignMagnitude32(int64_t(control.size() * 4)));
    PutU64(w.patch, SignMagnitude32(int64_t(diff.size())));
    PutU64(w.patch, SignMagnitude32(int64_t(w.newFile.size())));
    for (int64_t v : control)
        PutU32(w.patch, SignMagnitude32(v));
    w.patch.insert(w.patch.end(), diff.begin(), diff.end());
    w.patch.insert(w.patch.end(), extra.begin(), extra.end());
    w.packed = header;
    w.packed[3] = 4;
    PutU32(w.packed, uint32_t(w.patch.size()));
    const Bytes code = RunLength(w.patch, 24);
    w.packed.insert(w.packed.end(), code.begin(), code.end());

    w.oldPath = w.folder + "/old.bin";
    w.bsdiffPath = w.folder + "/patch.bsdiff";
    w.patchPath = w.folder + "/patch.bin";
    w.bspatchOut = w.folder + "/bspatched.bin";
    w.oursOut = w.folder + "/ours.bin";
    if (!Tarvolin::Test::WriteFile(w.oldPath, w.oldFile) || !Tarvolin::Test::WriteFile(w.bsdiffPath, standard) ||
        !Tarvolin::Test::WriteFile(w.patchPath, w.patch))
        return false;
    std::printf("Patch: %u MiB files, %zu control triples; bsdiff form %.1f MiB, ours %.1f MiB, packed %.1f MiB\n",
                mebibytes, control.size() / 3, standard.size() / 1048576.0, w.patch.size() / 1048576.0,
                w.packed.size() / 1048576.0);
    return true;
}

bool ApplyFromMemory(const Bytes& patch)
{
    return CMUpdate::PTCApply("bench", patch.data(), uint32_t(patch.size()), g_out, g_work->oldFile.data(),
                              uint32_t(g_work->oldFile.size()), g_work->oldCRC)
        .IsSuccess();
}

// A whole file in one read (the stream iterator reads byte by byte).
Bytes ReadWhole(const std::string& path)
{
    Bytes bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            bytes.resize(size_t(size));
            bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        }
    }
    std::fclose(file);
    return bytes;
}

bool ApplyWithFiles()
{
    const Bytes old = ReadWhole(g_work->oldPath);
    const Bytes patch = ReadWhole(g_work->patchPath);
    return CMUpdate::PTCApply("bench", patch.data(), uint32_t(patch.size()), g_out, old.data(), uint32_t(old.size()),
                              0)
               .IsSuccess() &&
           Tarvolin::Test::WriteFile(g_work->oursOut, g_out->GetData(), g_out->GetSize());
}

bool RunBspatch()
{
    return Tarvolin::Test::RunToExit({"bspatch", g_work->oldPath, g_work->bspatchOut, g_work->bsdiffPath}) == 0;
}

bool SameAsNew()
{
    return g_out->GetSize() == g_work->newFile.size() &&
           std::memcmp(g_out->GetData(), g_work->newFile.data(), g_work->newFile.size()) == 0;
}

Bytes MakeWav(uint32_t seconds)
{
    const uint32_t rate = 44100, frames = rate * seconds, dataSize = frames * 4;
    Bytes out = {'R', 'I', 'F', 'F'};
    PutU32(out, dataSize + 36);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0});
    PutU32(out, rate);
    PutU32(out, rate * 4);
    out.insert(out.end(), {4, 0, 16, 0, 'd', 'a', 't', 'a'});
    PutU32(out, dataSize);
    out.reserve(out.size() + dataSize);
    // A few notes that change every quarter second, with a little noise.
    std::mt19937 random(3);
    double notes[3] = {220, 277, 330};
    for (uint32_t i = 0; i < frames; ++i) {
        if (i % (rate / 4) == 0)
            for (double& n : notes)
                n = 110.0 * std::pow(2.0, double(random() % 36) / 12.0);
        const double t = double(i) / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 0.5 * t);
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            for (int k = 0; k < 3; ++k)
                v += std::sin(2 * M_PI * notes[k] * (1 + 0.002 * c) * t) / 3;
            v = v * envelope * 16000 + double(int(random() % 200) - 100);
            const int16_t s = int16_t(v);
            out.push_back(uint8_t(s));
            out.push_back(uint8_t(uint16_t(s) >> 8));
        }
    }
    return out;
}

bool PrepareOgg(uint32_t seconds)
{
    Workload& w = *g_work;
    w.seconds = seconds;
    const std::string wavPath = w.folder + "/sound.wav";
    w.oggPath = w.folder + "/sound.ogg";
    w.oggdecOut = w.folder + "/oggdec.wav";
    w.oursWav = w.folder + "/ours.wav";
    if (!Tarvolin::Test::WriteFile(wavPath, MakeWav(seconds)) ||
        Tarvolin::Test::RunToExit({"oggenc", "-Q", "-o", w.oggPath, wavPath}) != 0)
        return false;
    std::remove(wavPath.c_str());
    w.ogg = ReadWhole(w.oggPath);
    std::printf("Sound: %u s of stereo 44100 Hz, Ogg stream %.1f MiB\n", seconds, w.ogg.size() / 1048576.0);
    return !w.ogg.empty();
}

bool DecodeFromMemory()
{
    return InstallerDecompressOgg(g_work->ogg.data(), uint32_t(g_work->ogg.size()), g_out).IsSuccess();
}

bool DecodeWithFiles()
{
    const Bytes ogg = ReadWhole(g_work->oggPath);
    return InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), g_out).IsSuccess() &&
           Tarvolin::Test::WriteFile(g_work->oursWav, g_out->GetData(), g_out->GetSize());
}

bool RunOggdec()
{
    return Tarvolin::Test::RunToExit({"oggdec", "-Q", "-o", g_work->oggdecOut, g_work->oggPath}) == 0;
}

template <bool (*Run)()>
void BM_Step(benchmark::State& state)
{
    for (auto _ : state)
        if (!Run()) {
            state.SkipWithError("the step failed");
            return;
        }
}

void BM_PatchFromMemory(benchmark::State& state, bool packed)
{
    for (auto _ : state)
        if (!ApplyFromMemory(packed ? g_work->packed : g_work->patch)) {
            state.SkipWithError("the patch did not apply");
            return;
        }
}

bool Prepare()
{
    g_work = new Workload;
    g_out = new StackBuffer<4194304>();
    g_work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-patch-bench-");
    if (g_work->folder.empty())
        return false;
    for (const char* tool : {"bspatch", "oggenc", "oggdec"})
        if (!Tarvolin::Test::HaveProgram(tool)) {
            std::fprintf(stderr, "%s is not installed (scripts/install-deps.sh)\n", tool);
            return false;
        }
    if (!PreparePatch(Tarvolin::Bench::EnvironmentNumber("TARVOLIN_PATCH_BENCH_MIB", 64, 2000)) ||
        !PrepareOgg(Tarvolin::Bench::EnvironmentNumber("TARVOLIN_OGG_BENCH_SECONDS", 300, 3000)))
        return false;

    // Every way gives the same result before anything is timed.
    if (!RunBspatch() || ReadWhole(g_work->bspatchOut) != g_work->newFile) {
        std::fprintf(stderr, "bspatch does not rebuild the new file\n");
        return false;
    }
    for (const Bytes* patch : {&g_work->patch, &g_work->packed})
        if (!ApplyFromMemory(*patch) || !SameAsNew()) {
            std::fprintf(stderr, "our applier does not rebuild the new file\n");
            return false;
        }
    if (!RunOggdec() || !DecodeFromMemory()) {
        std::fprintf(stderr, "the sound does not decode\n");
        return false;
    }
    const Bytes theirs = ReadWhole(g_work->oggdecOut);
    if (theirs.size() < 44 || theirs.size() != g_out->GetSize() ||
        std::memcmp(theirs.data() + 44, g_out->GetData() + 44, theirs.size() - 44) != 0) {
        std::fprintf(stderr, "our PCM differs from oggdec's\n");
        return false;
    }
    // The forms with files write what the outside tools write.
    if (!ApplyWithFiles() || ReadWhole(g_work->oursOut) != g_work->newFile) {
        std::fprintf(stderr, "our applier with files does not write the new file\n");
        return false;
    }
    const Bytes ours = DecodeWithFiles() ? ReadWhole(g_work->oursWav) : Bytes();
    if (ours.size() != theirs.size() || std::memcmp(ours.data() + 44, theirs.data() + 44, theirs.size() - 44) != 0) {
        std::fprintf(stderr, "our WAV file differs from oggdec's\n");
        return false;
    }
    return true;
}

void Cleanup()
{
    Tarvolin::Bench::RemoveWorkload(g_work);
    delete g_out;
    g_out = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (!Prepare()) {
        Cleanup();
        return 1;
    }
    const int iterations = 5;
    benchmark::RegisterBenchmark("Patch/ours-memory", BM_PatchFromMemory, false)
        ->Unit(benchmark::kMillisecond)->Iterations(iterations)->UseRealTime();
    benchmark::RegisterBenchmark("Patch/ours-packed-memory", BM_PatchFromMemory, true)
        ->Unit(benchmark::kMillisecond)->Iterations(iterations)->UseRealTime();
    benchmark::RegisterBenchmark("Ogg/ours-memory", BM_Step<DecodeFromMemory>)
        ->Unit(benchmark::kMillisecond)->Iterations(iterations)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nEqual work in turns, best of several:\n");
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::SecondsOf;
    const int rounds = Tarvolin::Bench::Rounds(5);
    Tarvolin::Bench::ReportComparison("patch apply, files in and out", "bspatch",
                                      Tarvolin::Bench::Alternate(rounds, [] { return SecondsOf(ApplyWithFiles); },
                                                                 [] { return SecondsOf(RunBspatch); }),
                                      0);
    Tarvolin::Bench::ReportComparison("Ogg decode to a WAV file", "oggdec -o",
                                      Tarvolin::Bench::Alternate(rounds, [] { return SecondsOf(DecodeWithFiles); },
                                                                 [] { return SecondsOf(RunOggdec); }),
                                      0);
    Cleanup();
    return 0;
}
