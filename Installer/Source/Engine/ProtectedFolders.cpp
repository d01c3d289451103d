/*
 * Decides whether a folder may be removed and whether an install may go into it. Paths are first
 * brought to one notation, then compared with fixed and user-specific folders, both as written and
 * with links resolved. The two questions run in opposite directions through Covers: removal looks
 * for protected folders at or below the given one, an install for system trees at or above it.
 */
#include "Installer/Source/Engine/ProtectedFolders.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <iterator>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "System/String.h"

namespace {

// The system's own folders on this platform: the root's standard folders and
// the standard folders inside /usr, /usr/local and /var. A folder below one
// of them (an install in "/opt/Game") is not protected; the folder itself
// and everything above it are.
const char* const k_systemFolders[] = {
    "/bin",           "/boot",           "/dev",          "/etc",          "/home",
    "/lib",           "/lib32",          "/lib64",        "/libx32",       "/lost+found",
    "/media",         "/mnt",            "/opt",          "/proc",         "/root",
    "/run",           "/sbin",           "/snap",         "/srv",          "/sys",
    "/tmp",           "/usr",            "/var",          "/usr/bin",      "/usr/games",
    "/usr/include",   "/usr/lib",        "/usr/lib32",    "/usr/lib64",    "/usr/libexec",
    "/usr/libx32",    "/usr/local",      "/usr/sbin",     "/usr/share",    "/usr/src",
    "/usr/local/bin", "/usr/local/etc",  "/usr/local/games", "/usr/local/include",
    "/usr/local/lib", "/usr/local/sbin", "/usr/local/share", "/usr/local/src",
    "/var/backups",   "/var/cache",      "/var/games",    "/var/lib",      "/var/local",
    "/var/lock",      "/var/log",        "/var/mail",     "/var/opt",      "/var/run",
    "/var/spool",     "/var/tmp",
};

// Slash notation, one slash between components, no trailing slash; "/" for
// the root and for an empty path.
std::string Normalize(const std::string& path)
{
    // For example "\opt\\Game/" becomes "/opt/Game". Reading ends at a NUL because the system
    // calls, given a C string, would see no more than that.
    std::string out;
    out.reserve(path.size() + 1);
    for (char c : path) {
        if (c == '\0')
            break;
        if (c == '\\')
            c = '/';
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    // The result is never empty, so callers may look at its first character.
    if (out.empty() || out == "/")
        return "/";
    return out;
}

// Compares whole components: "/a/../b" has one, "/a/..b" has none.
bool HasDotComponent(const std::string& normalized)
{
    size_t start = 0;
    while (start <= normalized.size()) {
        size_t end = normalized.find('/', start);
        if (end == std::string::npos)
            end = normalized.size();
        const std::string component = normalized.substr(start, end - start);
        if (component == "." || component == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// The path with its links resolved; empty when it cannot be resolved.
std::string Resolve(const std::string& path)
{
    // With a null buffer realpath allocates the result itself, hence the free. It fails for a path
    // that does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// The folder with its parent's links resolved and its own name kept; empty
// when the parent cannot be resolved.
std::string ResolveParent(const std::string& normalized)
{
    if (normalized == "/")
        return normalized;
    const size_t slash = normalized.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    // For "/home" the slash is at 0 and the parent is the root, not an empty string.
    const std::string parent = slash == 0 ? std::string("/") : normalized.substr(0, slash);
    const std::string resolved = Resolve(parent);
    if (resolved.empty())
        return std::string();
    // Normalized again because a parent of "/" gives "//home". If "/link" leads to "/home/user",
    // "/link/Desktop" becomes "/home/user/Desktop".
    return Normalize(resolved + "/" + normalized.substr(slash + 1));
}

// Removing folder removes protected: the same folder, or one above it.
bool Covers(const std::string& folder, const std::string& protectedFolder)
{
    // The prefix test below cannot handle the root, whose own slash is already the separator.
    if (folder == "/")
        return true;
    if (Tarvolin::String::EqualNoCase(folder.c_str(), protectedFolder.c_str()))
        return true;
    // The separator check keeps to whole components: "/home" covers "/home/user", but "/hom" does
    // not cover "/home".
    return protectedFolder.size() > folder.size() && protectedFolder[folder.size()] == '/' &&
           Tarvolin::String::EqualNoCaseN(protectedFolder.c_str(), folder.c_str(),
                                          static_cast<uint32_t>(folder.size()));
}

void AddFolder(std::vector<std::string>& folders, const std::string& folder)
{
    // Must come before Normalize, which would turn an unknown folder into the root.
    if (folder.empty())
        return;
    const std::string normalized = Normalize(folder);
    // A relative folder names nothing we know of.
    if (normalized[0] != '/')
        return;
    folders.push_back(normalized);
}

} // namespace

std::vector<std::string> GetProtectedFolders()
{
    std::vector<std::string> folders;
    folders.emplace_back("/");
    for (const char* folder : k_systemFolders)
        folders.emplace_back(folder);
    AddFolder(folders, InstallerSystemFolder());
    const std::string home = InstallerHomeFolder();
    AddFolder(folders, home);
    AddFolder(folders, InstallerDesktopFolder());
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored and the default below the home folder is used instead.
    if (data != nullptr && data[0] == '/')
        AddFolder(folders, data);
    else if (!home.empty())
        AddFolder(folders, BackslashesToSlashes(home) + "/.local/share");
    return folders;
}

bool IsProtectedFolder(const std::string& folder)
{
    const std::string written = Normalize(folder);
    // Tested before the relative-path check, so "../x" counts as protected although other relative
    // paths do not.
    if (HasDotComponent(written))
        return true;
    if (written[0] != '/')
        return false;
    // Empty when the parent does not exist; then only the written form is compared.
    const std::string resolved = ResolveParent(written);
    for (const std::string& protectedFolder : GetProtectedFolders()) {
        // The protected folder may itself be reached through a link: if "/home" leads to
        // "/data/home", removing "/data" must be refused too.
        const std::string real = Resolve(protectedFolder);
        for (const std::string* candidate : {&written, &resolved}) {
            if (candidate->empty())
                continue;
            if (Covers(*candidate, protectedFolder) || (!real.empty() && Covers(*candidate, real)))
                return true;
        }
    }
    return false;
}

std::vector<std::string> GetSystemFolders()
{
    return std::vector<std::string>(std::begin(k_systemFolders), std::end(k_systemFolders));
}

namespace {

// The trees below which nothing is ever installed.
const char* const k_systemTrees[] = {
    "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot", "/dev", "/proc", "/sys", "/run",
};

// Covers with its arguments swapped; the tree itself counts as below it.
bool IsBelow(const std::string& folder, const std::string& tree)
{
    return Covers(tree, folder);
}

bool IsSystemPath(const std::string& normalized)
{
    if (normalized == "/")
        return true;
    // These match only as a whole, so "/opt" is a system path and "/opt/Game" is not. The trees
    // that follow also match everything inside them, such as "/etc/Game".
    for (const char* folder : k_systemFolders)
        if (Tarvolin::String::EqualNoCase(normalized.c_str(), folder))
            return true;
    for (const char* tree : k_systemTrees)
        if (IsBelow(normalized, tree))
            return true;
    const std::string system = Normalize(InstallerSystemFolder());
    // An unknown system folder normalizes to "/", and every absolute path lies below that; without
    // this guard no install folder would be accepted.
    return system != "/" && IsBelow(normalized, system);
}

} // namespace

bool IsSystemInstallFolder(const std::string& folder)
{
    const std::string normalized = Normalize(folder);
    if (normalized[0] != '/')
        return false;
    if (HasDotComponent(normalized) || IsSystemPath(normalized))
        return true;
    // The nearest part that exists, with its links resolved, and the rest
    // as written.
    std::string existing = normalized;
    std::string rest;
    struct stat info;
    // Walks up until something exists, collecting the missing tail in rest. lstat lets a link
    // count as existing, so it is resolved below instead of skipped. If "/games" is a link to
    // "/etc", "/games/New/App" leaves rest as "/New/App" and is checked as "/etc/New/App". The
    // root ends the walk at the latest.
    while (existing != "/" && lstat(existing.c_str(), &info) != 0) {
        const size_t slash = existing.find_last_of('/');
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    const std::string resolved = Resolve(existing);
    if (resolved.empty())
        return false;
    return IsSystemPath(Normalize(resolved + rest));
}
