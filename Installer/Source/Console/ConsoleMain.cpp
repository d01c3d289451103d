// tarvolin-installer: the console installer. Installs the product whose
// installer data lies in the tomes folder ("--tomes", else the program's
// folder), asking its questions on the terminal (ConsoleFrontEnd.h).
//
//   tarvolin-installer --tomes=<folder> [--destination=<folder>] [--errors=<log>]
//                      [--nondestructive=1] [--conditions=a,b] [--nopatchnotes=1] ...
//
// The start-up here is the least a console run needs: the command line, the
// three text tables of the tomes folder ("ProductDefs.xml", "ProductData.xml",
// "Localization.xml"; the "externalproductdataxml" and
// "externallocalizationxml" options name other files), the destination, and
// the main loop. Exit status: 0 only after a successful install, 1 when the
// install failed or was stopped, 2 when the installer data cannot be read.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Console/ConsoleFrontEnd.h"
#include "Installer/Source/Console/ConsoleInterruptKey.h"
#include "Installer/Source/Gtk/FrontEndChoice.h"
#include "Installer/Source/InstallerApplicationHooks.h"
#include "Installer/Source/InstallerEngine.h"
#include "Installer/Source/InstallerOptions.h"
#include "Installer/Source/InstallerStartup.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/SymbolTable.h"
#include "Installer/Source/TextTables.h"
#include "System/Net/MainThread.h"
#include "Shared/TRegCompat/TRegCompat.h"

namespace {

bool LoadTable(SymbolTable* table, const std::string& path, const char* element, bool required)
{
    if (access(path.c_str(), R_OK) != 0) {
        if (required)
            std::fprintf(stderr, "tarvolin-installer: cannot read %s\n", path.c_str());
        return !required;
    }
    const Result loaded = LoadTextTableFromFile(table, path.c_str(), element, true);
    if (loaded.GetSeverity() > Result::WARNING) {
        std::fprintf(stderr, "tarvolin-installer: %s: %s\n", path.c_str(), loaded.GetMessage().c_str());
        return false;
    }
    return true;
}

std::string AbsoluteFolder(const std::string& folder)
{
    std::string path = BackslashesToSlashes(folder);
    if (!path.empty() && path[0] != '/') {
        char working[4096];
        if (getcwd(working, sizeof working) != nullptr)
            path = std::string(working) + "/" + path;
    }
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    InstallerReadOptions(argc, argv);

    const std::string tomesOption = InstallerOptionValue(k_optionTomes);
    if (!tomesOption.empty())
        InstallerSetTomesFolder(AbsoluteFolder(tomesOption));
    const std::string tomes = BackslashesToSlashes(InstallerTomesFolder());

    const std::string productData = InstallerOptionValue(k_optionExternalProductDataXml);
    const std::string localization = InstallerOptionValue(k_optionExternalLocalizationXml);
    if (!LoadTable(&::InstallerProductDefs, tomes + k_productDefsFileName, k_productDefsElement, false) ||
        !LoadTable(&::InstallerProductData, productData.empty() ? tomes + k_productDataFileName : productData,
                   k_productDataElement, true) ||
        !LoadTable(&::InstallerLocalization, localization.empty() ? tomes + k_localizationFileName : localization,
                   k_localizationElement, true))
        return 2;

    const std::string destination = InstallerOptionValue(k_optionDestination);
    if (!destination.empty())
        InstallerSetDestinationPath(EnsureTrailingChar(SlashesToBackslashes(AbsoluteFolder(destination)), '\\'));
    // The console starts the install at launch and ends with it.
    InstallerSetAutostartInstall(true);

    int status = 1;
    {
        // The main loop is the application's queue, which the application
        // object installs as the main-thread bridge too; the interrupt key
        // is the stop button.
        ConsoleInterruptKey interruptKey;
        ConsoleFrontEnd frontEnd(interruptKey, STDIN_FILENO, stdout);
        // The windowed front end when a display opens (FrontEndChoice.h).
        const std::unique_ptr<InstallerFrontEnd> chosen = ChooseFrontEnd(InstallerHiddenProcessingRequested());
        InstallerApp app(chosen ? chosen.get() : &frontEnd);
        app.Queue().Post([&app] { app.BeginIfRequested(); }, false);
        app.Run();

        status = ::InstallerEngine.GetSuccess() ? 0 : 1;
        if (status == 0)
            std::printf("\n%s was installed into: %s\n",
                        ::InstallerProductData.Substitute("{DisplayProductName}").c_str(),
                        frontEnd.GetInstallFolder().c_str());
        else
            std::printf("\nThe installation did not complete.\n");
    }
    ::InstallerEngine.Clear();
    // The registry values the install wrote reach their preference files.
    TRegSaveChanges();
    std::fflush(stdout);
    return status;
}
