// The prepatch list walk over any bytes: the first byte gives the
// permission flags ("execute " lines are always forbidden here, so nothing
// is ever started), the rest is the list. Entries come from a folder-backed
// archive; the lines run in a fresh work folder that holds a link to an
// outside folder. Whatever the list says, nothing may appear outside the
// work folder: the outside folder stays empty and the entries unchanged.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Shared/Vrenn/Vrenn.h"

namespace {

std::string g_root;
std::string g_work;
std::string g_outside;
std::string g_entries;
ArchiveHandle g_archive = 0;

void RemoveTree(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            std::set<std::string> names;
            while (const dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.insert(entry->d_name);
            closedir(dir);
            for (const std::string& name : names)
                RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

void WriteFile(const std::string& path, const char* text)
{
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

void Clean()
{
    if (!g_root.empty())
        RemoveTree(g_root);
}

bool SetUp()
{
    char pattern[] = "/tmp/tarvolin-fuzz-prepatch-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    g_root = pattern;
    std::atexit(Clean);
    g_work = g_root + "/work";
    g_outside = g_root + "/outside";
    g_entries = g_root + "/entries";
    mkdir(g_outside.c_str(), 0700);
    mkdir(g_entries.c_str(), 0700);
    mkdir((g_entries + "/sub").c_str(), 0700);
    WriteFile(g_entries + "/a.txt", "A");
    WriteFile(g_entries + "/sub/b.txt", "B");
    return KFileOpenArchive(g_entries.c_str(), 0, 0, &g_archive);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = SetUp();
    if (!ready || size == 0)
        return 0;
    RemoveTree(g_work);
    mkdir(g_work.c_str(), 0700);
    symlink(g_outside.c_str(), (g_work + "/out").c_str());
    symlink((g_outside + "/file").c_str(), (g_work + "/to-outside").c_str());

    Vrenn::PrepatchResult result;
    result.archivePath = g_entries;
    result.archiveFolder = g_work + "/";
    result.flags = data[0] | Vrenn::k_prepatchForbidExecute;
    Vrenn::CarryOutPrepatchList(&result, g_archive, data + 1, size - 1);

    if (result.code != Vrenn::k_prepatchDone && result.code != Vrenn::k_prepatchExtractFailed &&
        result.code != Vrenn::k_prepatchDeleteFailed)
        std::abort();
    if (result.code == Vrenn::k_prepatchDone && !result.failedItem.empty())
        std::abort();
    if (!Names(g_outside).empty())
        std::abort();
    if (Names(g_root) != std::set<std::string>{"entries", "outside", "work"})
        std::abort();
    if (Names(g_entries) != std::set<std::string>{"a.txt", "sub"} ||
        Names(g_entries + "/sub") != std::set<std::string>{"b.txt"})
        std::abort();
    return 0;
}
