// Installing a generated product with the console installer, against the
// outside tools writing the same tree: the product's files (2,708 files,
// 1 GiB in all, sizes spread from 1 KiB to a few MiB over 72 folders) are
// packed once into a stored archive (sectors kept as they are, each with its
// checksum) and once into a zlib archive. Our install of the stored product
// is compared with `cp -r` of the same tree, the zlib product with
// `tar -I pigz -xf` of the same tree packed by tar and pigz. Every run
// writes into a fresh folder (removed afterwards, outside the timing); ours
// and the yardstick run in turn, best of several rounds. The first install
// of each product is compared byte for byte with the tree. Nothing here
// passes or fails.
//
// Our install makes its files durable before it renames them into place
// (one syncfs of the target's file system, then the commit journal), which
// the outside tools never do. So each product is compared three ways: as
// shipped against the plain tool, which does less (the row says so and
// has no goal); without the durability step (the preload shim turns the
// syncs into no-ops) against the plain tool, the copy alone on both sides;
// and as shipped against the tool followed by `sync -f` on the target, the
// same durable result on both sides. Only the two equal rows carry the
// goal. On a file system that others write to as well, a syncfs also waits
// for their data; both sides of the last comparison pay that alike.
//
// Every run starts a settling pause after the removal of the run before it
// (TARVOLIN_BENCH_SETTLE_MS, default 3000): on a virtual machine that hands
// freed memory back to its host, a run that starts at once reuses the
// pages just freed and one that starts later gets them anew, at up to 1.6
// times the cost for the same copy (measured for cp -r of this tree). With
// the pause both sides start alike.
//
// TARVOLIN_BENCH_PRODUCT_MIB sets the product's size in MiB (default 1024),
// TARVOLIN_BENCH_PRODUCT_FILES its file count (default 2708),
// TARVOLIN_BENCH_ROUNDS the rounds (default 5); with
// TARVOLIN_BENCH_PRODUCT_KEEP=1 the generated products stay (for profiling:
// the folder is printed).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Benchmarks/BenchmarkSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int k_topFolders = 8;
constexpr int k_subFolders = 8;

struct ProductFile {
    std::string name; // relative, slash form
    uint64_t size = 0;
};

struct Workload {
    std::string folder;
    std::string files; // the product's tree as plain files
    std::string tarball;
    std::vector<ProductFile> tree;
    uint64_t bytes = 0;
    int round = 0;
    uint32_t settle = 3000; // milliseconds before each run
};

bool Fail(const std::string& what)
{
    std::fprintf(stderr, "product install benchmark: %s\n", what.c_str());
    return false;
}

// Sizes spread evenly over the logarithm from 1 KiB up, so that most files
// are small and most bytes lie in files of a few hundred KiB to a few MiB,
// scaled to add up to `total` exactly.
std::vector<uint64_t> SpreadSizes(uint32_t count, uint64_t total)
{
    std::mt19937_64 random(56);
    std::uniform_real_distribution<double> exponent(std::log(1024.0), std::log(3.4 * 1048576.0));
    std::vector<double> raw(count);
    double sum = 0;
    for (double& each : raw) {
        each = std::exp(exponent(random));
        sum += each;
    }
    std::vector<uint64_t> sizes(count);
    uint64_t given = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sizes[i] = std::max<uint64_t>(1, uint64_t(raw[i] / sum * double(total)));
        given += sizes[i];
    }
    // The rounding goes to (or comes from) the largest file.
    auto largest = std::max_element(sizes.begin(), sizes.end());
    *largest = *largest + total - given;
    return sizes;
}

// Content that compresses to about half: incompressible 4 KiB stretches
// between stretches of text.
void FillContent(std::vector<uint8_t>* data, uint64_t seed)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    static const char k_text[] = "the product's data, ";
    for (size_t i = 0; i < data->size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        (*data)[i] = (i / 4096) % 2 == 0 ? uint8_t(state) : uint8_t(k_text[i % (sizeof k_text - 1)]);
    }
}

std::string Backslashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// A sample folder for tarvolin-pack-sample: the sample's text tables, an
// install script that repacks every file of the tree into the destination,
// and a Pack.txt whose data archive uses `method`.
bool WritePackFolder(const Workload& work, const std::string& folder, const std::string& method)
{
    fs::create_directories(folder + "/Installer");
    std::error_code error;
    fs::copy(std::string(TARVOLIN_BENCH_SOURCE_DIR) + "/SampleProduct/Tomes", folder + "/Tomes",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    if (error)
        return Fail("cannot copy the sample's text tables");
    std::string script = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install>\n\t<target location='user'>\n"
                         "\t\t<archive origin='installer' path='Product Data.KVR' channel='0'>\n"
                         "\t\t\t<repack_into type='file'>\n";
    for (const ProductFile& file : work.tree)
        script += "\t\t\t\t<repack from='" + Backslashes(file.name) + "' size='" + std::to_string(file.size) + "'/>\n";
    script += "\t\t\t</repack_into>\n\t\t</archive>\n\t</target>\n</install>\n";
    std::string pack = "copy\tTomes/ProductDefs.xml\ncopy\tTomes/ProductData.xml\ncopy\tTomes/Localization.xml\n"
                       "archive\tovn-final.KVR\tzlib\n"
                       "file\tInstallCD\\ProductDefs.xml\tTomes/ProductDefs.xml\n"
                       "file\tInstallCD\\ProductData.xml\tTomes/ProductData.xml\n"
                       "file\tInstallCD\\Localization.xml\tTomes/Localization.xml\n"
                       "archive\tSample Installer.KVR\tzlib\n"
                       "script\tInstallCD\\InstallerFileList\\InstallerFileList.xml\tInstaller/InstallerFileList.xml\n"
                       "archive\tProduct Data.KVR\t" +
                       method + "\n";
    const std::string files = fs::relative(work.files, folder).string();
    for (const ProductFile& file : work.tree)
        pack += "file\t" + Backslashes(file.name) + "\t" + files + "/" + file.name + "\n";
    return (Tarvolin::Test::WriteFile(folder + "/Installer/InstallerFileList.xml", script) &&
            Tarvolin::Test::WriteFile(folder + "/Pack.txt", pack)) ||
           Fail("cannot write the pack folder");
}

bool Prepare(Workload* work)
{
    const uint32_t mebibytes = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_PRODUCT_MIB", 1024, 3500);
    const uint32_t count = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_PRODUCT_FILES", 2708, 200000);
    work->settle = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_SETTLE_MS", 3000, 60000);
    work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-productbench-");
    if (work->folder.empty())
        return Fail("no private folder");
    work->files = work->folder + "/tree";
    const std::vector<uint64_t> sizes = SpreadSizes(count, uint64_t(mebibytes) << 20);
    std::vector<uint8_t> content;
    for (uint32_t i = 0; i < count; ++i) {
        const int top = int(i % (k_topFolders * (k_subFolders + 1))) / (k_subFolders + 1);
        const int sub = int(i % (k_topFolders * (k_subFolders + 1))) % (k_subFolders + 1);
        std::string folder = "Data" + std::to_string(top);
        if (sub != 0)
            folder += "/Part" + std::to_string(sub);
        ProductFile file{folder + "/file" + std::to_string(i) + ".bin", sizes[i]};
        fs::create_directories(work->files + "/" + folder);
        content.resize(size_t(file.size));
        FillContent(&content, i + 1);
        if (!Tarvolin::Test::WriteFile(work->files + "/" + file.name, content))
            return Fail("cannot write the tree");
        work->bytes += file.size;
        work->tree.push_back(std::move(file));
    }
    using Tarvolin::Test::RunToExit;
    for (const char* method : {"none", "zlib"}) {
        const std::string pack = work->folder + "/pack-" + method;
        const std::string tomes = work->folder + "/tomes-" + method;
        fs::create_directories(tomes);
        if (!WritePackFolder(*work, pack, method))
            return false;
        if (RunToExit({TARVOLIN_PACK_SAMPLE, pack, tomes}) != 0)
            return Fail(std::string("the ") + method + " product cannot be packed");
    }
    work->tarball = work->folder + "/tree.tar.gz";
    if (RunToExit({"tar", "-I", "pigz", "-cf", work->tarball, "-C", work->files, "."}) != 0)
        return Fail("tar -I pigz cannot pack the tree");
    std::printf("product: %u files, %u MiB, in %s\n", count, mebibytes, work->folder.c_str());
    return true;
}

// Whether `target` holds every file of the tree with the same bytes.
bool SameTree(const Workload& work, const std::string& target)
{
    std::vector<char> a(1 << 20), b(1 << 20);
    for (const ProductFile& file : work.tree) {
        std::ifstream left(work.files + "/" + file.name, std::ios::binary);
        std::ifstream right(target + "/" + file.name, std::ios::binary);
        if (!left || !right)
            return Fail("missing: " + target + "/" + file.name);
        for (;;) {
            left.read(a.data(), std::streamsize(a.size()));
            right.read(b.data(), std::streamsize(b.size()));
            if (left.gcount() != right.gcount() || !std::equal(a.begin(), a.begin() + left.gcount(), b.begin()))
                return Fail("differs: " + target + "/" + file.name);
            if (left.gcount() == 0)
                break;
        }
    }
    return true;
}

// One run of `run` into a fresh folder, which goes afterwards; the time of
// the run alone. With `check`, the result is compared with the tree.
template <class Run>
double IntoFreshFolder(Workload& work, Run&& run, bool check)
{
    const std::string target = work.folder + "/out" + std::to_string(work.round++);
    fs::create_directories(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(work.settle));
    double seconds = Tarvolin::Bench::SecondsOf([&] { return run(target); });
    if (seconds >= 0 && check && !SameTree(work, target))
        seconds = -1;
    Tarvolin::Test::RemoveTree(target);
    return seconds;
}

// One install into target; with noSync, the preload shim turns the
// commit's syncs into no-ops (the install without its durability step).
bool Install(const Workload& work, const std::string& method, const std::string& target, bool noSync)
{
    std::vector<std::string> command = Tarvolin::Bench::InstallerEnvironment(work.folder);
    if (noSync) {
        command.push_back("LD_PRELOAD=" TARVOLIN_FAULT_PRELOAD);
        command.push_back("TARVOLIN_FAULT_NOSYNC=1");
    }
    command.push_back(TARVOLIN_CONSOLE_INSTALLER);
    command.push_back("--tomes=" + work.folder + "/tomes-" + method);
    command.push_back("--destination=" + target);
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(command);
    if (run.exitCode != 0)
        Fail("the install failed: " + run.output.substr(run.output.size() > 2000 ? run.output.size() - 2000 : 0));
    return run.exitCode == 0;
}

// How a comparison runs: ours with or without the durability step, the
// yardstick with or without a sync of its file system afterwards (coreutils
// `sync -f`, one syncfs, what our commit does before its renames).
enum class Durability { asShipped, noneOnEitherSide, onBothSides };

void Compare(Workload& work, const std::string& method, const std::string& hotPath, const std::string& yardstick,
             const std::vector<std::string>& command, Durability durability, double goal)
{
    const bool noSync = durability == Durability::noneOnEitherSide;
    const bool syncAfter = durability == Durability::onBothSides;
    bool checked = false;
    const Tarvolin::Bench::Comparison times = Tarvolin::Bench::Alternate(
        Tarvolin::Bench::Rounds(5),
        [&] {
            const bool check = !checked;
            checked = true;
            return IntoFreshFolder(
                work, [&](const std::string& target) { return Install(work, method, target, noSync); }, check);
        },
        [&] {
            return IntoFreshFolder(work,
                                   [&](const std::string& target) {
                                       std::vector<std::string> arguments = command;
                                       for (std::string& argument : arguments)
                                           if (argument == "@target")
                                               argument = target;
                                       return Tarvolin::Test::RunToExit(arguments) == 0 &&
                                              (!syncAfter || Tarvolin::Test::RunToExit({"sync", "-f", target}) == 0);
                                   },
                                   false);
        });
    Tarvolin::Bench::ReportComparison(hotPath, yardstick, times, goal);
}

} // namespace

int main()
{
    Workload work;
    const bool ready = Prepare(&work);
    if (ready) {
        Tarvolin::Bench::PrintLoad();
        const std::vector<std::string> copy = {"cp", "-r", work.files + "/.", "@target"};
        const std::vector<std::string> unpack = {"tar", "-I", "pigz", "-xf", work.tarball, "-C", "@target"};
        // As shipped against the plain tool: ours syncs, the tool does not.
        Compare(work, "none", "install, stored (only ours syncs)", "cp -r", copy, Durability::asShipped, 0);
        Compare(work, "none", "install, stored, no syncs", "cp -r", copy, Durability::noneOnEitherSide, 1.3);
        Compare(work, "none", "install, stored product", "cp -r, sync -f", copy, Durability::onBothSides, 1.3);
        Compare(work, "zlib", "install, zlib (only ours syncs)", "tar -I pigz -xf", unpack, Durability::asShipped, 0);
        Compare(work, "zlib", "install, zlib, no syncs", "tar -I pigz -xf", unpack, Durability::noneOnEitherSide,
                0.8);
        Compare(work, "zlib", "install, zlib product", "tar -I pigz -xf, sync -f", unpack, Durability::onBothSides,
                0.8);
    }
    if (Tarvolin::Bench::EnvironmentNumber("TARVOLIN_BENCH_PRODUCT_KEEP", 0, 1) == 0)
        Tarvolin::Test::RemoveTree(work.folder);
    return ready ? 0 : 1;
}
