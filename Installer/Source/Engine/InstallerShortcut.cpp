/*
 * Forms the link text, the file name and the log results for shortcuts; it makes no link itself.
 * Link texts are turned into absolute slash paths by text work alone, so the source need not
 * exist.
 */
#include "Installer/Source/Engine/InstallerShortcut.h"

#include <unistd.h>

#include <string>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/String.h"

namespace {

// One slash between components, no trailing slash (the root stays "/").
std::string CollapseSlashes(const std::string& path)
{
    // Runs of slashes shrink to one and slashes at the end go: "//Games//x/" becomes "/Games/x".
    // Components "." and ".." are left in place.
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

} // namespace

std::string InstallerShortcutLinkText(const std::string& sourcePath)
{
    const std::string source = BackslashesToSlashes(sourcePath);
    if (source.empty())
        return std::string();
    if (source[0] == '/')
        return CollapseSlashes(source);
    char folder[4096];
    // Fails when the current folder is gone or its path does not fit the buffer; the empty answer
    // then tells the caller that there is no link text.
    if (::getcwd(folder, sizeof folder) == nullptr)
        return std::string();
    // A current folder of "/" gives a doubled slash here, which CollapseSlashes removes.
    return CollapseSlashes(std::string(folder) + "/" + source);
}

Result InstallerShortcutMade(const std::string& shortcutPath)
{
    return Result(Result::MESSAGE, FormatLocalized("{CreatedShortcut%s}", BackslashesToSlashes(shortcutPath).c_str()));
}

Result InstallerShortcutNotMade(const std::string& sourcePath)
{
    const std::string source = BackslashesToSlashes(sourcePath);
    // Trailing slashes go first, so that a source folder written as "/Games/x/" is still named "x"
    // in the warning.
    const std::string sourceName = Tarvolin::String::FindFileName(StripTrailingSlashes(source).c_str());
    return Result(Result::WARNING,
                  FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", sourceName.c_str()));
}

std::string InstallerShortcutFileName(const std::string& name) { return name; }
