/*
 * Scans the parent of the given folder once for names with the prefix, then walks each match with
 * CollectTree and appends its whole tree or none of it, depending on whether a running application
 * uses any path in it. The file system is only read here; the caller gets a list whose order
 * matters, since a folder can be removed only once it is empty. What cannot be opened or examined
 * is skipped without an error.
 */
#include "Installer/Source/Application/InstallerBootstrapSiblings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/SystemInfo.h"

namespace {

// Everything below the folder, children before their folder; links and
// other non-folders as entries.
void CollectTree(const std::string& folder, std::vector<std::string>* entries, int depth)
{
    if (depth > 64)
        return;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return;
    // Names are gathered and the listing closed before the recursion, so one directory handle is
    // open at a time however deep the tree goes.
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat info {};
        // lstat describes a link itself, so a link to a folder fails S_ISDIR and is not entered.
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            CollectTree(path, entries, depth + 1);
        entries->push_back(path);
    }
}

} // namespace

std::vector<std::string> CollectSiblingBootstrapEntries(const std::string& bootstrapFolder)
{
    std::vector<std::string> entries;
    std::string own = BackslashesToSlashes(bootstrapFolder);
    // Turns "/a/b//" into "/a/b", as a trailing slash would leave ownName empty; a lone "/" stays.
    while (own.size() > 1 && own.back() == '/')
        own.pop_back();
    const size_t cut = own.rfind('/');
    if (cut == std::string::npos)
        return entries;
    const std::string ownName = own.substr(cut + 1);
    const std::string prefix = k_bootstrapFolderPrefix;
    if (ownName.compare(0, prefix.size(), prefix) != 0)
        return entries;
    // Directly under the root the parent is empty, so parent + "/" + name gives "/name", not
    // "//name", and still matches own.
    const std::string parent = cut == 0 ? std::string() : own.substr(0, cut);

    DIR* listing = opendir(parent.empty() ? "/" : parent.c_str());
    if (listing == nullptr)
        return entries;
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    closedir(listing);

    for (const std::string& name : names) {
        const std::string path = parent + "/" + name;
        if (path == own)
            continue;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            entries.push_back(path);
            continue;
        }
        std::vector<std::string> tree;
        if (S_ISDIR(info.st_mode))
            CollectTree(path, &tree, 0);
        tree.push_back(path);
        // A program running from anywhere inside it keeps the whole folder.
        bool running = false;
        for (const std::string& entry : tree)
            if (Tarvolin::Process::IsPathInRunningApplication(entry.c_str())) {
                running = true;
                break;
            }
        if (!running)
            entries.insert(entries.end(), tree.begin(), tree.end());
    }
    return entries;
}
