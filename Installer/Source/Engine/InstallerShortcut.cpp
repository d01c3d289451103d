#include "Installer/Source/Engine/InstallerShortcut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// Attempts at a free temporary name before giving up.
constexpr int k_nameAttempts = 64;

// One slash between components, no trailing slash (the root stays "/").
std::string CollapseSlashes(const std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// The text of the link: the source as an absolute path.
std::string LinkText(const std::string& source)
{
    if (source.empty())
        return std::string();
    if (source[0] == '/')
        return CollapseSlashes(source);
    char folder[4096];
    if (::getcwd(folder, sizeof folder) == nullptr)
        return std::string();
    return CollapseSlashes(std::string(folder) + "/" + source);
}

// What the commit leaves at a shortcut's path: an empty regular file with
// one name.
bool IsPlaceholder(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink == 1;
}

bool RenameWithFlags(const std::string& from, const std::string& to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

bool FlagsUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Moves the finished link at temporary over the placeholder at path. The
// two are exchanged in one step and what came out is checked: anything but
// a placeholder (something put there since it was looked at) goes back.
// The temporary link is gone afterwards, whatever the answer.
bool ReplacePlaceholder(const std::string& temporary, const std::string& path)
{
    if (RenameWithFlags(temporary, path, RENAME_EXCHANGE)) {
        struct stat st;
        if (::lstat(temporary.c_str(), &st) == 0 && IsPlaceholder(st)) {
            ::unlink(temporary.c_str());
            return true;
        }
        // Put it back and drop the link. Should that fail, what came out
        // stays under the temporary name: it is never deleted.
        if (RenameWithFlags(temporary, path, RENAME_EXCHANGE))
            ::unlink(temporary.c_str());
        return false;
    }
    const int error = errno;
    bool placed = false;
    if (FlagsUnsupported(error)) {
        // A file system without the exchange: look once more, then rename.
        struct stat st;
        placed = ::lstat(path.c_str(), &st) == 0 && IsPlaceholder(st) &&
                 ::rename(temporary.c_str(), path.c_str()) == 0;
    }
    if (!placed)
        ::unlink(temporary.c_str());
    return placed;
}

// Moves the finished link at temporary to path, where nothing is. The
// temporary link is gone afterwards, whatever the answer.
bool PlaceWithoutReplacing(const std::string& temporary, const std::string& path)
{
    if (RenameWithFlags(temporary, path, RENAME_NOREPLACE))
        return true;
    // A file system without the flag: a second name for the link itself
    // (never followed), which refuses an existing name as well.
    const bool placed = FlagsUnsupported(errno) &&
                        ::linkat(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), 0) == 0;
    ::unlink(temporary.c_str());
    return placed;
}

} // namespace

Result InstallerCreateShortcut(const std::string& sourcePath, const std::string& shortcutPath,
                               const std::string& /*tooltip*/)
{
    const std::string source = BackslashesToSlashes(sourcePath);
    const std::string shortcut = BackslashesToSlashes(shortcutPath);
    const std::string sourceName = Tarvolin::String::FindFileName(StripTrailingSlashes(source).c_str());

    if (Tarvolin::File::IsDirectory(shortcut.c_str())) {
        return Result(Result::WARNING, FormatLocalized("{CouldntCreateShortcut%s} ", sourceName.c_str()) +
                                           FormatLocalized("{Folder%sAlreadyExists}", shortcut.c_str()));
    }
    const Result failed(Result::WARNING,
                        FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", sourceName.c_str()));

    const std::string path = CollapseSlashes(shortcut);
    const std::string text = LinkText(source);
    const size_t slash = path.find_last_of('/');
    if (text.empty() || path.empty() || path == "/" || slash == std::string::npos || slash + 1 == path.size())
        return failed;

    bool placeholder = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!IsPlaceholder(st))
            return failed;
        placeholder = true;
    } else if (errno != ENOENT) {
        return failed;
    }
    // A shortcut that cannot be made leaves no empty file in its place: the
    // commit's placeholder goes again (only the very file looked at above,
    // still empty).
    const auto failedAndCleared = [&]() -> Result {
        struct stat now;
        if (placeholder && ::lstat(path.c_str(), &now) == 0 && IsPlaceholder(now) && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            ::unlink(path.c_str());
        return failed;
    };

    // The link is made whole under a name of its own beside the shortcut.
    std::string temporary;
    for (int attempt = 0; attempt < k_nameAttempts && temporary.empty(); ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.link", RandomNumber());
        const std::string candidate = path + suffix;
        if (::symlink(text.c_str(), candidate.c_str()) == 0)
            temporary = candidate;
        else if (errno != EEXIST)
            return failedAndCleared();
    }
    if (temporary.empty())
        return failedAndCleared();

    const bool placed = placeholder ? ReplacePlaceholder(temporary, path) : PlaceWithoutReplacing(temporary, path);
    if (!placed)
        return failedAndCleared();
    return Result(Result::MESSAGE, FormatLocalized("{CreatedShortcut%s}", shortcut.c_str()));
}

Result InstallerStageShortcut(const std::string& sourcePath, const std::string& shortcutPath,
                              const std::string& workingPath)
{
    const std::string source = BackslashesToSlashes(sourcePath);
    const std::string sourceName = Tarvolin::String::FindFileName(StripTrailingSlashes(source).c_str());
    const Result failed(Result::WARNING,
                        FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", sourceName.c_str()));
    const std::string working = CollapseSlashes(BackslashesToSlashes(workingPath));
    const std::string text = LinkText(source);
    if (text.empty() || working.empty() || working == "/")
        return failed;
    // The working file is the commit's own empty file; the link takes its
    // name. symlink never replaces or follows what may have been put there
    // in between.
    struct stat st;
    if (::lstat(working.c_str(), &st) != 0 || !IsPlaceholder(st) || ::unlink(working.c_str()) != 0 ||
        ::symlink(text.c_str(), working.c_str()) != 0)
        return failed;
    return Result(Result::MESSAGE,
                  FormatLocalized("{CreatedShortcut%s}", BackslashesToSlashes(shortcutPath).c_str()));
}

std::string InstallerShortcutFileName(const std::string& name) { return name; }
