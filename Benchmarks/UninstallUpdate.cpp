// The uninstall-data updater on an "Uninstall.xml" of 50,000 file entries
// (as the create operation writes it, with a localisation block), dropping
// 1% of the entries and adding as many new ones, from the file on disk into
// a new file, against xmllint reading the same file and writing the document
// it parsed into a new file (--output; process start included, as the
// outside tool is run): both read and parse every byte and write the whole
// document again. Ours and xmllint run in turn, best of several rounds; the
// ratio (time ours / time xmllint) is printed and added to the summary
// table. Nothing here passes or fails.
//
// TARVOLIN_UNINSTALL_BENCH_ENTRIES sets the number of entries (default
// 50000), TARVOLIN_BENCH_ROUNDS the rounds (default 5).
#include "Benchmarks/BenchmarkSupport.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "Installer/Source/FileOperations/UpdateUninstallData.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/Engine/UninstallType.h"

namespace {

struct Workload {
    std::string folder;
    std::string oldPath;
    std::string newPath;
    std::string xmllintPath; // what xmllint writes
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
    work->xmllintPath = work->folder + "/Uninstall.xmllint.xml";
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

// One update from the old file into the new one with the given changes.
bool RunUpdate(ConflictManager::Changes changes)
{
    UninstallXMLUpdater updater(std::move(changes));
    const Result result = updater.Update(g_work->oldPath, g_work->newPath);
    if (!result.IsSuccess())
        std::fprintf(stderr, "uninstall benchmark: %s\n", result.GetText());
    return result.IsSuccess();
}

// xmllint reads the old file and writes what it parsed to a file of its own.
bool RunXmllint()
{
    return Tarvolin::Test::RunProgram({"xmllint", "--output", g_work->xmllintPath, g_work->oldPath}).exitCode == 0;
}

// The size of the file at `path` (0 when it is not there).
uint64_t SizeOf(const std::string& path)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : uint64_t(size);
}

} // namespace

int main()
{
    ::InstallerProductData.Set("ProductName", "Ember & Ash");
    ::InstallerState.m_uninstallLines = {"<remove_registry_key key=\"Software\\Ember\" value=\"Path\" flags=\"1\" />"};
    g_work = Prepare();
    if (g_work == nullptr)
        return 1;
    if (!Tarvolin::Test::HaveProgram("xmllint")) {
        std::fprintf(stderr, "uninstall benchmark: xmllint is not installed\n");
        Tarvolin::Bench::RemoveWorkload(g_work);
        return 1;
    }
    // Both sides once, untimed: xmllint accepts the file, and both write a
    // document of about the same size.
    if (!RunUpdate(g_work->changes) || !RunXmllint()) {
        std::fprintf(stderr, "uninstall benchmark: a side failed on the workload (xmllint refused the file?)\n");
        Tarvolin::Bench::RemoveWorkload(g_work);
        return 1;
    }
    std::printf("written: ours %llu bytes, xmllint %llu bytes\n", (unsigned long long)SizeOf(g_work->newPath),
                (unsigned long long)SizeOf(g_work->xmllintPath));
    Tarvolin::Bench::PrintLoad();
    using Tarvolin::Bench::SecondsOf;
    Tarvolin::Bench::ReportComparison(
        "uninstall data update", "xmllint --output",
        Tarvolin::Bench::Alternate(Tarvolin::Bench::Rounds(5), [] {
                                       // The changes are copied outside the clock.
                                       ConflictManager::Changes changes = g_work->changes;
                                       return SecondsOf([&changes] { return RunUpdate(std::move(changes)); });
                                   },
                                   [] { return SecondsOf(RunXmllint); }),
        0);
    Tarvolin::Bench::RemoveWorkload(g_work);
    return 0;
}
