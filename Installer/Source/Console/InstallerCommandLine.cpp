/*
 * Stores the options from the arguments first, since each later question reads those stored values
 * and not argv. The questions then come in a fixed order, and the first one that settles the run
 * returns its exit status: help, version, then the folder options one by one. So --help given
 * together with --version or a relative folder prints only the usage and returns 0.
 */
#include "Installer/Source/Console/InstallerCommandLine.h"

#include <sys/stat.h>

#include <utility>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Shared/Version/ComponentFinder.h"
#include "System/File/Path.h"

namespace {

constexpr const char k_program[] = "tarvolin-installer";

std::string Usage()
{
    // The leading std::string makes the chain of + work, as two character pointers cannot be
    // added.
    return std::string("Usage: ") + k_program +
           " [--option=VALUE ...]\n"
           "Installs the product whose installer data is in the tomes folder: asks for the licence and the\n"
           "folder (in a window when a display opens, else on the terminal), or installs straight into the\n"
           "destination. Every option takes its value after '=' or as the next argument; the folders must be\n"
           "absolute paths.\n\n"
           "Options:\n" +
           InstallerOptionsUsage() +
           "\nTARVOLIN_FRONT_END=windowed, console or headless chooses the front end.\n"
           "Exit status: 0 installed, 1 the install failed or was stopped, 2 the run was refused at start-up,\n"
           "3 installed, but a shortcut, the install log or the registry values not done.\n";
}

} // namespace

std::string InstallerProgramVersion()
{
    char bundle[Tarvolin::File::kFolderPathSize];
    Version::VersionNumber version;
    // The && keeps the bundle buffer from being read unless the path was found, and the version
    // numbers are used only when both calls succeed.
    if (Tarvolin::File::GetApplicationBundlePath(bundle, sizeof bundle) && Version::GetFileVersion(bundle, &version))
        return FormatText("%d.%d.%d.%d", version[0], version[1], version[2], version[3]);
    return TARVOLIN_INSTALLER_VERSION;
}

int AnswerCommandLine(int argc, const char* const* argv, FILE* out, FILE* error)
{
    std::string warning;
    InstallerReadOptions(argc, argv, &warning);
    if (!warning.empty())
        std::fprintf(error, "%s: warning: %s\n", k_program, warning.c_str());
    if (InstallerHelpRequested()) {
        std::fputs(Usage().c_str(), out);
        return k_exitInstalled;
    }
    if (InstallerVersionRequested()) {
        std::fprintf(out, "%s %s\n", k_program, InstallerProgramVersion().c_str());
        return k_exitInstalled;
    }
    // Start-up works from the root folder: a relative folder would name
    // another one there.
    for (const auto& [option, name] : {std::make_pair(k_optionTomes, "--tomes"),
                                       std::make_pair(k_optionDestination, "--destination"),
                                       std::make_pair(k_optionPath, "--path")}) {
        // Only this local copy is converted, so "\data\tomes" passes the test for a leading slash,
        // while "C:\tomes" becomes "C:/tomes" and is refused.
        const std::string value = BackslashesToSlashes(InstallerOptionValue(option));
        // An option without a value has to be skipped here, or the next test would refuse it as a
        // relative path.
        if (value.empty())
            continue;
        if (value[0] != '/') {
            std::fprintf(error, "%s: %s needs an absolute path: %s\n", k_program, name, value.c_str());
            return k_exitRefused;
        }
        if (option == k_optionDestination)
            continue; // made by the install when missing
        struct stat info {};
        // stat follows symbolic links: a link to a folder passes as a folder, a dangling one is
        // refused.
        if (stat(value.c_str(), &info) != 0) {
            std::fprintf(error, "%s: %s names nothing that exists: %s\n", k_program, name, value.c_str());
            return k_exitRefused;
        }
        if (option == k_optionTomes && !S_ISDIR(info.st_mode)) {
            std::fprintf(error, "%s: %s names no folder: %s\n", k_program, name, value.c_str());
            return k_exitRefused;
        }
    }
    // Negative, so it cannot be mistaken for one of the exit statuses 0 to 3.
    return -1;
}
