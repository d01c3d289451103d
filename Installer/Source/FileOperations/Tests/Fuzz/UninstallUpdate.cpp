// Fuzzes the uninstall-data updater: the input is an old "Uninstall.xml",
// updated from disk into a new file with a fixed set of removed and created
// files and folders and queued lines. The new file must be either the old
// bytes unchanged (the old file could not be read) or well-formed XML as
// expat reads it, starting with our declaration, in which no element below
// the root names a removed item and every created item is named.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/FileOperations/UpdateUninstallData.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"

namespace {

const UninstallInfo k_normal;
const UninstallInfo k_defer(UninstallInfo::k_defer);
const UninstallInfo k_skip(UninstallInfo::k_skip);

const char* const k_filesRemoved[] = {"/g/a.txt", "/g/D/x"};
const char* const k_foldersRemoved[] = {"/g/D"};
// Created items; the skipped one is never written.
struct Created {
    const char* path;
    const UninstallInfo* info;
};
const Created k_filesCreated[] = {{"/g/new.txt", &k_normal}, {"/G/B.TXT", &k_defer}, {"/g/hidden", &k_skip}};
const Created k_foldersCreated[] = {{"/g/N", &k_normal}};

std::string Folded(std::string text, bool path = true)
{
    if (path)
        text = SlashesToBackslashes(std::move(text));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct Check {
    int depth = 0;
    bool bad = false;
    std::vector<std::string> files;   // folded values of uninstall_file elements
    std::vector<std::string> folders; // and of uninstall_folder elements
};

void XMLCALL Start(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    auto* check = static_cast<Check*>(userData);
    const bool file = std::strcmp(name, "uninstall_file") == 0;
    const bool folder = std::strcmp(name, "uninstall_folder") == 0;
    if (file || folder) {
        // The updater's rule: the first "path" or "product" attribute.
        std::string value;
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            const bool path = std::strcmp(a[0], "path") == 0;
            if (path || std::strcmp(a[0], "product") == 0) {
                value = Folded(a[1], path);
                break;
            }
        }
        if (check->depth > 0) {
            for (const char* removed : file ? std::vector<const char*>(std::begin(k_filesRemoved), std::end(k_filesRemoved))
                                            : std::vector<const char*>(std::begin(k_foldersRemoved), std::end(k_foldersRemoved)))
                if (value == Folded(removed))
                    check->bad = true;
        }
        (file ? check->files : check->folders).push_back(value);
    }
    ++check->depth;
}

void XMLCALL End(void* userData, const XML_Char*)
{
    --static_cast<Check*>(userData)->depth;
}

bool Contains(const std::vector<std::string>& values, const char* path)
{
    const std::string folded = Folded(path);
    for (const std::string& value : values)
        if (value == folded)
            return true;
    return false;
}

struct Files {
    std::string folder;
    std::string oldPath;
    std::string newPath;
};

// The private folder and its two files, made at the first input and
// removed at exit (kept on the heap, so they outlive every static).
const Files& GetFiles()
{
    static const Files* const s_files = [] {
        auto* files = new Files;
        files->folder = Tarvolin::Test::MakeTestFolder("tarvolin-fuzz-uninstall-");
        if (files->folder.empty())
            std::abort();
        files->oldPath = files->folder + "/Uninstall.xml";
        files->newPath = files->folder + "/Uninstall.xml.temp";
        std::atexit([] { Tarvolin::Test::RemoveTree(GetFiles().folder); });
        ::InstallerProductData.Set("ProductName", "Ember & \"Ash\" <2>");
        ::InstallerState.m_uninstallLines = {
            "<remove_registry_key key=\"Software\\Ember\" value=\"Path\" flags=\"1\" />",
            "<uninstall_add_remove_programs product=\"Ember\" />",
        };
        return files;
    }();
    return *s_files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const Files& files = GetFiles();
    const std::string old(reinterpret_cast<const char*>(data), size);
    if (!Tarvolin::Test::WriteFile(files.oldPath, old) || !Tarvolin::Test::WriteFile(files.newPath, ""))
        std::abort();

    ConflictManager::Changes changes;
    for (const char* path : k_filesRemoved)
        changes.filesRemoved.insert(SlashesToBackslashes(path));
    for (const char* path : k_foldersRemoved)
        changes.foldersRemoved.insert(SlashesToBackslashes(path));
    for (const Created& c : k_filesCreated)
        changes.filesCreated.emplace(SlashesToBackslashes(c.path), c.info);
    for (const Created& c : k_foldersCreated)
        changes.foldersCreated.emplace(SlashesToBackslashes(c.path), c.info);

    Result result;
    {
        UninstallXMLUpdater updater(std::move(changes));
        result = updater.Update(files.oldPath, files.newPath);
    }
    // Never worse than a WARNING.
    if (result.IsFailure())
        std::abort();

    std::string written;
    if (!Tarvolin::Test::ReadFile(files.newPath, &written))
        std::abort();
    if (written == old)
        return 0;
    // Anything else is a rewrite, made only from a parse that succeeded.
    const char declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    if (written.compare(0, sizeof declaration - 1, declaration) != 0)
        std::abort();

    Check check;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &check);
    XML_SetElementHandler(parser, Start, End);
    const XML_Status status =
        XML_Parse(parser, written.data(), static_cast<int>(written.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || check.bad)
        std::abort();
    for (const Created& c : k_filesCreated)
        if (UninstallInfo::IsRecorded(*c.info) && !Contains(check.files, c.path))
            std::abort();
    for (const Created& c : k_foldersCreated)
        if (!Contains(check.folders, c.path))
            std::abort();
    return 0;
}
