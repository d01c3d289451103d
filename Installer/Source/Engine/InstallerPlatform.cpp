/*
 * Answers the platform questions of an install: its default parent folder, whether a folder may
 * take it, and whether the folder's permissions are wide enough. The default location is found by
 * testing the disk once and is then kept for all callers behind one mutex; the other answers are
 * worked out anew at each call. The folder checks turn their path into slash notation before the
 * system sees it.
 */
#include "Installer/Source/Engine/InstallerPlatform.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/ProtectedFolders.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/FolderPermissions.h"
#include "System/File/File.h"

namespace {

// Guards s_baseKnown and s_base. The flag is separate because an empty s_base is a valid answer
// too (no usable home folder) and must be kept like any other.
std::mutex s_baseLock;
bool s_baseKnown = false;
std::string s_base;

// Whether a folder can be made in folder (any notation): a test folder is
// made there and removed again at once.
bool IsWritableFolder(const std::string& folder)
{
    if (folder.empty())
        return false;
    const std::string parent = EnsureTrailingChar(BackslashesToSlashes(folder), '/');
    // Only a name that is already taken is worth another try with a new number. Any other error,
    // such as a missing folder or a lack of permission, answers false at once, and so do three
    // taken names in a row.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string probe =
            parent + FormatText("Tarvolin Installer Temporary - %08x", RandomNumber());
        if (mkdir(probe.c_str(), 0700) == 0) {
            rmdir(probe.c_str());
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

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
    return SlashesToBackslashes(home);
}

} // namespace

std::string InstallerBaseInstallLocation()
{
    // The lock is held while the answer is computed, so callers that arrive meanwhile wait for it
    // instead of testing the folder a second time.
    std::lock_guard<std::mutex> hold(s_baseLock);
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

Result InstallerSetFolderPermissions()
{
    // The global object has the same name as its class. In front of "::" only the class is found,
    // while "::InstallerState." reaches the object.
    const std::string folder = ::InstallerState.GetString(InstallerState::k_installPath);
    const std::string path = BackslashesToSlashes(folder);
    if (CheckFolderPermissions(path.c_str()))
        return Result();
    if (FixFolderPermissions(path.c_str()))
        return Result();
    return Result(Result::WARNING, FormatText("Could not set permissions for folder %s", folder.c_str()));
}

Result InstallerCanInstallToPath(const std::string& path)
{
    if (path.empty())
        return Result();
    if (IsSystemInstallFolder(path))
        return Result(Result::ERROR, FormatLocalized("{CannotInstallInSystemDirectory}"));
    // The file system of the nearest existing folder must answer; every
    // native file system here is case-sensitive, which the conflict manager
    // handles, so that is no reason to warn.
    std::string existing = BackslashesToSlashes(FindExistingParentFolder(BackslashesToSlashes(path)));
    if (existing.empty())
        existing.assign(1, '/');
    struct statvfs volume;
    if (statvfs(existing.c_str(), &volume) != 0) {
        // Copied before the text is formatted, since the calls made for that may change errno.
        const int error = errno;
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/statvfs)",
                                      error, existing.c_str()));
    }
    return Result();
}

void InstallerPromptForRestart(const std::string& /*message*/) {}

bool InstallerPathToFileReference(const char* path, InstallerFileReference* reference)
{
    if (path == nullptr || path[0] == '\0' || reference == nullptr)
        return false;
    // Given a null buffer, realpath allocates the result itself, so it must be freed here once the
    // text is copied. The reference is written only after this call succeeded.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return false;
    reference->path = resolved;
    std::free(resolved);
    return true;
}
