/*
 * Decides whether a chosen folder may take the installation and turns it into the form the engine
 * gets. ValidFolder runs its checks from a state the caller fills in, takes free space from a
 * function that can be replaced, and returns at the first refusal with a localised text. The only
 * outside state it reads for the folder rules is the symbol table and the file system, so the same
 * state can give another answer later.
 */
#include "Installer/Source/Gtk/InstallFolderRules.h"

#include <sys/stat.h>

#include <strings.h>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/Assert.h"
#include "System/File/File.h"

namespace {

// stat follows symbolic links, so a link to a folder counts as one; a plain file or an empty path
// does not.
bool IsFolder(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result Refused(std::string text) { return Result(Result::ERROR, std::move(text)); }

// Whether the chosen folder lies in the original install folder (compared
// without regard to case, both with a trailing slash).
bool InsideOriginalInstallFolder(const std::string& chosen)
{
    if (!::Symbols.Contains("OriginalInstallPath"))
        return false;
    // Slashes are converted before the trailing one is ensured, so "/old\" becomes "/old/". The
    // final slash keeps the prefix comparison to whole folder names: "/older/" does not begin with
    // "/old/", while "/OLD/" matches without regard to case.
    const std::string original =
        EnsureTrailingChar(BackslashesToSlashes(::Symbols.Substitute("{OriginalInstallPath}")), '/');
    const std::string folder = EnsureTrailingChar(chosen, '/');
    return folder.size() >= original.size() && strncasecmp(folder.c_str(), original.c_str(), original.size()) == 0;
}

} // namespace

uint64_t FreeSpaceOfNearestFolder(const std::string& path)
{
    // Measuring an existing parent lets a folder that is still to be created be checked; with no
    // parent found, the root answers.
    std::string existing = BackslashesToSlashes(FindExistingParentFolder(path));
    if (existing.empty())
        existing.assign(1, '/');
    return Tarvolin::File::GetFreeSpace(existing.c_str());
}

Result ValidFolder(const InstallFolderState& state, const FreeSpaceFunction& freeSpace)
{
    if (state.chosen.find_first_of(";#") != std::string::npos)
        return Refused(FormatLocalized("{Win32_InvalidDirectory}"));
    // An empty function counts as no free space, so only an installation size of 0 passes then. A
    // size equal to the free space is accepted.
    const uint64_t available = freeSpace ? freeSpace(state.chosen) : 0;
    if (available < state.installSize)
        return Refused(FormatLocalized("{Win32_NotEnoughSpace}"));

    int32_t requirement = state.requirement;
    if (requirement < 0 || requirement > 4) {
        TARVOLIN_DIAGNOSTIC("!\"Invalid folder requirement setting\"", "");
        requirement = 0;
    }
    switch (requirement) {
    case 1:
        if (!IsFolder(state.chosen))
            return Refused(FormatLocalized("{Win32_DirectoryDoesNotExist}"));
        break;
    case 2:
        if (IsFolder(state.chosen))
            return Refused(FormatLocalized("{Win32_DirectoryExists}"));
        break;
    case 4: {
        // With "/games" chosen and "Sample Quest" to append, the folder looked for is
        // "/games/Sample Quest"; "/games" itself may exist.
        std::string joined = EnsureTrailingChar(state.chosen, '/') + state.append;
        if (joined.size() > 1023)
            joined.resize(1023); // the joined path is kept in 1024 bytes
        if (IsFolder(joined))
            return Refused(FormatLocalized("{Win32_DirectoryExists}"));
        [[fallthrough]];
    }
    case 3:
        if (InsideOriginalInstallFolder(state.chosen))
            return Refused(FormatLocalized("{CantInstallUnderOvnFolder}"));
        break;
    default:
        break;
    }
    return Result(Result::MESSAGE, FormatLocalized("{Win32_PleaseChooseDirectory}"));
}

std::string FinalInstallFolder(const std::string& chosen)
{
    // Converting first means a path that already ends in a slash gets no second back slash.
    return EnsureTrailingChar(SlashesToBackslashes(chosen), '\\');
}
