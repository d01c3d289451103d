/*
 * Does the platform side of an install with POSIX calls: choosing the default install folder,
 * making shortcuts as symbolic links, checking folder permissions and resolving paths. Path text
 * is turned to forward slashes before folders are probed or links are made, and a location derived
 * from the home folder is turned back to backslashes. The chosen location is cached behind a mutex
 * until it is reset.
 */
#include "Installer/Source/Mac/InstallerPlatform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Installer/Source/InstallerApplicationHooks.h"
#include "Installer/Source/InstallerState.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/SymbolTable.h"
#include "Shared/TRegCompat/FolderPermissions.h"
#include "System/File/File.h"

namespace {

std::mutex s_baseLock;
bool s_baseKnown = false;
std::string s_base;

// Whether a folder can be made in folder (any notation): a test folder is
// made there and removed again at once.
bool IsWritableFolder(const std::string& folder)
{
    // Without this test an empty folder would become "/" and the root would be probed.
    if (folder.empty())
        return false;
    const std::string parent = EnsureTrailingChar(BackslashesToSlashes(folder), '/');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string probe =
            parent + FormatText("Tarvolin Installer Temporary - %08x", RandomNumber());
        if (mkdir(probe.c_str(), 0700) == 0) {
            rmdir(probe.c_str());
            return true;
        }
        // RandomNumber starts from the same state in each process, so another process can hold the
        // same name; only that case is worth a new number.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool IsFolder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Tries the product's own location, then Games in the home folder, and falls back to the home
// folder: for the home "/h" the last two are "\h\Games\" and "\h".
std::string ComputeBaseInstallLocation()
{
    if (InstallerProductData.Contains("MacOS_BaseInstallLocation")) {
        const std::string wanted = InstallerProductData.Substitute("{MacOS_BaseInstallLocation}");
        if (IsWritableFolder(wanted))
            return wanted;
    }
    const std::string home = InstallerHomeFolder();
    if (home.empty() || home == "/")
        return std::string();
    const std::string games = home + "/Games";
    struct stat info;
    // lstat also sees a link whose target is missing. Such a Games entry counts as there, fails
    // IsFolder and leads to the home folder, while an absent Games needs a home folder in which it
    // can be made.
    const bool gamesThere = lstat(games.c_str(), &info) == 0;
    if (gamesThere ? IsFolder(games) && IsWritableFolder(games) : IsWritableFolder(home))
        return SlashesToBackslashes(games) + "\\";
    return SlashesToBackslashes(home);
}

// The part after the last separator, once trailing separators are gone.
std::string FileNameOf(const std::string& path)
{
    const std::string trimmed = StripTrailingSlashes(path);
    const size_t separator = trimmed.find_last_of("/\\");
    return separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
}

Result ShortcutFailed(const std::string& source)
{
    return Result(Result::WARNING,
                  FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)",
                                  FileNameOf(source).c_str()));
}

} // namespace

std::string InstallerShortcutFileName(const std::string& name) { return name; }

std::string InstallerBaseInstallLocation()
{
    std::lock_guard<std::mutex> hold(s_baseLock);
    // A separate flag is needed because an empty location is a valid result and is cached too. The
    // lock stays held during the computation, so threads that ask at the same time wait for one
    // probe.
    if (!s_baseKnown) {
        s_base = ComputeBaseInstallLocation();
        s_baseKnown = true;
    }
    return s_base;
}

void ResetBaseInstallLocation()
{
    std::lock_guard<std::mutex> hold(s_baseLock);
    s_baseKnown = false;
    s_base.clear();
}

Result InstallerCreateShortcut(const std::string& sourcePath, const std::string& shortcutPath,
                               const std::string& /*tooltip*/)
{
    const std::string source = BackslashesToSlashes(sourcePath);
    const std::string shortcut = BackslashesToSlashes(shortcutPath);
    struct stat info;
    if (lstat(shortcut.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return Result(Result::WARNING,
                      FormatLocalized("{CouldntCreateShortcut%s} ", FileNameOf(source).c_str()) +
                          FormatLocalized("{Folder%sAlreadyExists}", shortcut.c_str()));
    const std::string link = StripTrailingChar(shortcut, '/');
    if (source.empty() || link.empty())
        return ShortcutFailed(source);

    // The link names the source by its absolute path, so it works from
    // wherever it is.
    std::string target = source;
    if (source[0] != '/') {
        char absolute[4096];
        if (!Tarvolin::File::MakeAbsolutePath(source.c_str(), absolute, sizeof absolute))
            return ShortcutFailed(source);
        target = absolute;
    }
    const size_t separator = link.rfind('/');
    const std::string folder = separator == std::string::npos ? std::string() : link.substr(0, separator + 1);
    const std::string name = separator == std::string::npos ? link : link.substr(separator + 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // symlink does not replace an existing name, but rename does so in one step. The link is
        // therefore made under a hidden name in the same folder, which keeps the move on one
        // volume: "/d/Game" is prepared as "/d/.Game.tarvolin-shortcut-" plus eight digits.
        const std::string working =
            folder + "." + name + FormatText(".tarvolin-shortcut-%08x", RandomNumber());
        if (symlink(target.c_str(), working.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return ShortcutFailed(source);
        }
        if (rename(working.c_str(), link.c_str()) != 0) {
            // Removes the working link, which would otherwise stay behind in the folder.
            unlink(working.c_str());
            return ShortcutFailed(source);
        }
        return Result(Result::MESSAGE, FormatLocalized("{CreatedShortcut%s}", shortcut.c_str()));
    }
    return ShortcutFailed(source);
}

Result InstallerSetFolderPermissions()
{
    const std::string folder = ::InstallerState.GetString(InstallerState::k_installPath);
    const std::string path = BackslashesToSlashes(folder);
    // A folder that passes the check is not altered; only a failed repair gives the warning.
    if (CheckFolderPermissions(path.c_str()))
        return Result();
    if (FixFolderPermissions(path.c_str()))
        return Result();
    return Result(Result::WARNING, FormatText("Could not set permissions for folder %s", folder.c_str()));
}

void InstallerPromptForRestart(const std::string& /*message*/) {}

bool InstallerPathToFileReference(const char* path, InstallerFileReference* reference)
{
    if (path == nullptr || path[0] == '\0' || reference == nullptr)
        return false;
    // realpath allocates the result, hence the free below, and fails for a path that does not
    // exist; reference is then left untouched.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return false;
    reference->path = resolved;
    std::free(resolved);
    return true;
}
