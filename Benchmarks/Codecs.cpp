// Sector decompression through the compression dispatch against the plain
// library call on the same 4 KiB sectors: zlib (uncompress), bzip2
// (BZ2_bzBuffToBuffDecompress) and LZMA (liblzma's raw LZMA1 buffer decoder).
// Every sector is checked once against its content before timing. The
// Google Benchmark runs show each way's throughput per sector; then, per
// codec, the dispatch and the plain call decode every sector (several
// passes, into the same buffer) in turn, best of several rounds, and the
// ratio (time dispatch / time plain; goal: within 1.1x) is printed and
// added to the summary table. Nothing here passes or fails.
//
// TARVOLIN_CODEC_BENCH_SECTORS sets the number of sectors (default 256),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include "Packages/Kivra/Compression.h"

#include "Benchmarks/BenchmarkSupport.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_sectorSize = 4096;

struct Codec {
    const char* name;
    uint8_t method;
};
const Codec k_codecs[] = {{"zlib", k_compressionZlib}, {"bzip2", k_compressionBzip2}, {"lzma", k_compressionLzma}};

struct Workload {
    std::vector<std::vector<uint8_t>> content;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> blocks; // per method, method byte first
};

// Sector-like content: words, numbers and some noise, compressible by every codec.
std::vector<uint8_t> MakeSector(std::mt19937& rng)
{
    static const char* words[] = {"vertex ", "texture ", "archive ", "0.5 ", "1024 ", "name=", "\n", "{}", "sound "};
    std::vector<uint8_t> s;
    while (s.size() < k_sectorSize) {
        const char* w = words[rng() % 9];
        s.insert(s.end(), w, w + std::strlen(w));
        if (rng() % 4 == 0)
            s.push_back(static_cast<uint8_t>(rng()));
    }
    s.resize(k_sectorSize);
    return s;
}

Workload& GetWorkload()
{
    static Workload w = [] {
        Workload w;
        size_t sectors = 256;
        if (const char* env = std::getenv("TARVOLIN_CODEC_BENCH_SECTORS"))
            sectors = std::max<size_t>(1, std::strtoul(env, nullptr, 10));
        std::mt19937 rng(2024);
        for (size_t i = 0; i < sectors; ++i)
            w.content.push_back(MakeSector(rng));
        for (const Codec& c : k_codecs) {
            CompressionStep step{c.method, 0};
            for (const auto& sector : w.content) {
                std::vector<uint8_t> block(k_sectorSize);
                uint32_t length = k_sectorSize;
                uint8_t needsChecksum = 0;
                if (!System_KComp::Compress(block.data(), &length, &needsChecksum, sector.data(), k_sectorSize, 1, &step) ||
                    length >= k_sectorSize || block[0] != c.method) {
                    std::fprintf(stderr, "%s: a sector did not compress\n", c.name);
                    std::exit(1);
                }
                block.resize(length);
                w.blocks[c.method].push_back(std::move(block));
            }
        }
        return w;
    }();
    return w;
}

bool DecodeDispatch(const std::vector<uint8_t>& block, uint8_t* out)
{
    uint32_t length = k_sectorSize;
    return System_KComp::Decompress(out, &length, block.data(), static_cast<uint32_t>(block.size())) &&
           length == k_sectorSize;
}

bool DecodePlain(uint8_t method, const std::vector<uint8_t>& block, uint8_t* out)
{
    const uint8_t* data = block.data() + 1;
    const size_t size = block.size() - 1;
    switch (method) {
    case k_compressionZlib: {
        uLongf length = k_sectorSize;
        return uncompress(out, &length, data, size) == Z_OK && length == k_sectorSize;
    }
    case k_compressionBzip2: {
        unsigned int length = k_sectorSize;
        return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &length,
                                          const_cast<char*>(reinterpret_cast<const char*>(data)),
                                          static_cast<unsigned int>(size), 0, 0) == BZ_OK &&
               length == k_sectorSize;
    }
    case k_compressionLzma: {
        // The same 14-byte header: filter byte, properties, dictionary, length.
        lzma_options_lzma options{};
        const uint32_t p = data[1];
        options.lc = p % 9;
        options.lp = (p / 9) % 5;
        options.pb = p / 45;
        options.dict_size = k_sectorSize;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        options.ext_size_low = k_sectorSize;
        options.ext_size_high = 0;
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        size_t inPos = 0, outPos = 0;
        lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, data + 14, &inPos, size - 14, out, &outPos, k_sectorSize);
        return (ret == LZMA_OK || ret == LZMA_STREAM_END) && outPos == k_sectorSize;
    }
    }
    return false;
}

void Verify()
{
    Workload& w = GetWorkload();
    std::vector<uint8_t> out(k_sectorSize);
    for (const Codec& c : k_codecs) {
        const auto& blocks = w.blocks[c.method];
        for (size_t i = 0; i < blocks.size(); ++i) {
            for (int plain = 0; plain < 2; ++plain) {
                std::memset(out.data(), 0, k_sectorSize);
                bool ok = plain ? DecodePlain(c.method, blocks[i], out.data()) : DecodeDispatch(blocks[i], out.data());
                if (!ok || out != w.content[i]) {
                    std::fprintf(stderr, "%s: sector %zu does not decode %s\n", c.name, i,
                                 plain ? "with the plain call" : "through the dispatch");
                    std::exit(1);
                }
            }
        }
    }
}

void BM_Decode(benchmark::State& state, uint8_t method, bool plain)
{
    Workload& w = GetWorkload();
    const auto& blocks = w.blocks[method];
    std::vector<uint8_t> out(k_sectorSize);
    size_t i = 0;
    for (auto _ : state) {
        bool ok = plain ? DecodePlain(method, blocks[i], out.data()) : DecodeDispatch(blocks[i], out.data());
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
        if (++i == blocks.size())
            i = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_sectorSize);
}

// Every sector decoded `passes` times, one way; false when one fails.
bool DecodeAll(uint8_t method, bool plain, int passes)
{
    const auto& blocks = GetWorkload().blocks[method];
    static std::vector<uint8_t> out(k_sectorSize);
    for (int pass = 0; pass < passes; ++pass)
        for (const auto& block : blocks)
            if (!(plain ? DecodePlain(method, block, out.data()) : DecodeDispatch(block, out.data())))
                return false;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Verify();
    for (const Codec& c : k_codecs) {
        benchmark::RegisterBenchmark((std::string("Dispatch/") + c.name).c_str(), BM_Decode, c.method, false);
        benchmark::RegisterBenchmark((std::string("Plain/") + c.name).c_str(), BM_Decode, c.method, true);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // About 16 MiB of sectors per timed run.
    const size_t sectors = GetWorkload().content.size();
    const int passes = int(std::max<size_t>(1, 4096 / sectors));
    std::printf("\nDecompression of %zu sectors of %u bytes, %d passes per run, dispatch and plain call in turn:\n",
                sectors, k_sectorSize, passes);
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::SecondsOf;
    for (const Codec& c : k_codecs) {
        const uint8_t method = c.method;
        Tarvolin::Bench::ReportComparison(
            std::string("sector decode, ") + c.name + ", dispatch", std::string("plain ") + c.name + " call",
            Tarvolin::Bench::Alternate(
                Tarvolin::Bench::Rounds(5),
                [method, passes] { return SecondsOf([method, passes] { return DecodeAll(method, false, passes); }); },
                [method, passes] { return SecondsOf([method, passes] { return DecodeAll(method, true, passes); }); }),
            1.1);
    }
    return 0;
}
