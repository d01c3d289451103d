// The uninstall-data updater on an "Uninstall.xml" of 50,000 file entries
// (as the create operation writes it, with a localisation block), dropping
// 1% of the entries and adding as many new ones, from the file on disk into
// a new file, against xmllint --noout only reading the same file (process
// start included, as the outside tool is run). After the runs the ratio
// (time ours / time xmllint) is printed. Nothing here passes or fails.
//
// TARVOLIN_UNINSTALL_BENCH_ENTRIES sets the number of entries (default 50000).
#include "Benchmarks/BenchmarkSupport.h"

#include <cstdio>
#include <string>

#include "Installer/Source/FileOperations/UpdateUninstallData.h"
#include "Installer/Source/InstallerState.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/SymbolTable.h"
#include "Installer/Source/UninstallType.h"

namespace {

struct Workload {
    std::string folder;
    std::string oldPath;
    std::string newPath;
    ConflictManager::Changes changes;
    UninstallInfo info;
    size_t bytes = 0;
};

Workload* g_work = nullptr;

Workload* Prepare()
{
    auto* work = new Workload;
    work->folder = Tarvolin::Test::MakeTestFolder("tarvolin-uninstall-bench-");
    if (work->folder.empty()) {
        delete work;
        return nullptr;
    }
    work->oldPath = work->folder + "/Uninstall.xml";
    work->newPath = work->folder + "/Uninstall.xml.temp";
    const uint32_t entries = Tarvolin::Bench::EnvironmentNumber("TARVOLIN_UNINSTALL_BENCH_ENTRIES", 50000, 10000000);

    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Ember &amp; Ash\">\r\n"
                       "<localization>\r\n";
    for (int i = 0; i < 200; ++i) {
        std::string key = "Message" + std::to_string(i);
        key.resize(49, ' ');
        text += key + " The text of message " + std::to_string(i) + " &amp; its &lt;details&gt;\r\n";
    }
    text += "</localization>\r\n";
    for (uint32_t i = 0; i < entries; ++i) {
        char path[96];
        std::snprintf(path, sizeof path, "/Applications/Ember/Data/D%02u/file%06u.dat", i % 100, i);
        text += std::string("<uninstall_file path=\"") + path + "\"  />\r\n";
        if (i % 100 == 7) {
            work->changes.filesRemoved.insert(SlashesToBackslashes(path));
            std::snprintf(path, sizeof path, "/Applications/Ember/Data/New/file%06u.dat", i);
            work->changes.filesCreated.emplace(SlashesToBackslashes(path), &work->info);
        }
    }
    for (uint32_t d = 0; d < 100; ++d)
        text += "<uninstall_folder path=\"/Applications/Ember/Data/D" + std::to_string(d) + "\"  />\r\n";
    text += "<remove_registry_key key=\"Software\\Ember\" value=\"Path\" flags=\"1\" />\r\n</uninstall>\r\n";
    work->bytes = text.size();
    if (!Tarvolin::Test::WriteFile(work->oldPath, text)) {
        Tarvolin::Bench::RemoveWorkload(work);
        return nullptr;
    }
    std::printf("uninstall data: %u entries, %zu bytes; %zu dropped, %zu added\n", entries, text.size(),
                work->changes.filesRemoved.size(), work->changes.filesCreated.size());
    return work;
}

void BM_UpdateUninstallData(benchmark::State& state)
{
    if (g_work == nullptr) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ConflictManager::Changes changes = g_work->changes;
        state.ResumeTiming();
        UninstallXMLUpdater updater(std::move(changes));
        const Result result = updater.Update(g_work->oldPath, g_work->newPath);
        if (!result.IsSuccess()) {
            state.SkipWithError(result.GetText());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_work->bytes));
}

void BM_XmllintRead(benchmark::State& state)
{
    if (g_work == nullptr || !Tarvolin::Test::HaveProgram("xmllint")) {
        state.SkipWithError("no workload or no xmllint");
        return;
    }
    for (auto _ : state) {
        if (Tarvolin::Test::RunProgram({"xmllint", "--noout", g_work->oldPath}).exitCode != 0) {
            state.SkipWithError("xmllint refused the file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_work->bytes));
}

} // namespace

int main(int argc, char** argv)
{
    ::InstallerProductData.Set("ProductName", "Ember & Ash");
    ::InstallerState.m_uninstallLines = {"<remove_registry_key key=\"Software\\Ember\" value=\"Path\" flags=\"1\" />"};
    g_work = Prepare();
    benchmark::RegisterBenchmark("UpdateUninstallData", BM_UpdateUninstallData)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("XmllintRead", BM_XmllintRead)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    Tarvolin::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio (time ours / time theirs):\n");
    reporter.PrintRatio("update / xmllint --noout", "UpdateUninstallData", "XmllintRead", 42);
    benchmark::Shutdown();
    Tarvolin::Bench::RemoveWorkload(g_work);
    return 0;
}
