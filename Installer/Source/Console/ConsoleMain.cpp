// tarvolin-installer: the console installer. Installs the product whose
// installer data lies in the tomes folder ("--tomes", else the program's
// folder), asking its questions on the terminal (ConsoleFrontEnd.h).
//
//   tarvolin-installer --tomes=<folder> [--destination=<folder>] [--errors=<log>]
//                      [--nondestructive=1] [--conditions=a,b] [--nopatchnotes=1] ...
//
// The run is the application's: its start-up sequence (InstallerStartup:
// the command line, streaming and the downloader when the tomes folder has
// their files, the internal archive with the text tables, the single
// instance, the self-update, the patch script, the destination), the
// engine's install, and the shutdown. The folders given on the command line
// must be absolute (start-up works from the root folder). In hidden mode
// ("--hiddenProcessing=1") nothing is drawn: the parent process on the comm
// channel shows the run. SIGINT (the interrupt key), SIGTERM and SIGHUP
// cancel the run in every front end, at any question and during the install
// (InterruptSignals): what the run prepared is removed and the product stays
// as it was; once the commit has begun the install finishes first. Exit
// status: 0 only after a successful install, 1 when the install failed, was
// stopped or was cancelled by a signal, 2 when start-up refused the run, 3
// when the product was installed but something the script asked for was
// not done (a registry value not saved, the install log not written, a
// shortcut not made: each was shown as a warning or error).
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Console/ConsoleFrontEnd.h"
#include "Installer/Source/Gtk/FrontEndChoice.h"
#include "Installer/Source/InstallerApplicationHooks.h"
#include "Installer/Source/InstallerEngine.h"
#include "Installer/Source/InstallerInterrupts.h"
#include "Installer/Source/InstallerOptions.h"
#include "Installer/Source/InstallerReplacer.h"
#include "Installer/Source/InstallerShutdown.h"
#include "Installer/Source/InstallerState.h"
#include "Installer/Source/InstallerSingleInstance.h"
#include "Installer/Source/InstallerStartup.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/SymbolTable.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/Net/MainThread.h"

namespace {

// A folder option the start-up would read from the root folder.
bool IsRelativeOption(uint32_t option)
{
    const std::string value = BackslashesToSlashes(InstallerOptionValue(option));
    return !value.empty() && value[0] != '/';
}

} // namespace

int main(int argc, char** argv)
{
    // A first look at the line for the front end; start-up reads it again.
    InstallerReadOptions(argc, argv);
    for (const auto& folder : {std::make_pair(k_optionTomes, "--tomes"), std::make_pair(k_optionDestination, "--destination"),
                               std::make_pair(k_optionPath, "--path")})
        if (IsRelativeOption(folder.first)) {
            std::fprintf(stderr, "tarvolin-installer: %s needs an absolute path\n", folder.second);
            return 2;
        }
    const bool hidden = InstallerHiddenProcessingRequested();
    char working[4096];
    const bool haveWorking = getcwd(working, sizeof working) != nullptr;

    // The console starts the install at launch and ends with it (start-up
    // only ever turns the flag on).
    InstallerSetAutostartInstall(true);

    int status = 1;
    bool started = false;
    {
        // The main loop is the application's queue, which the application
        // object installs as the main-thread bridge too; the interrupt
        // signals cancel the run.
        InterruptSignals interrupts;
        ConsoleFrontEnd console(STDIN_FILENO, stdout);
        // The windowed front end when a display opens, the headless one in
        // hidden mode without one, else the console (FrontEndChoice.h).
        const std::unique_ptr<InstallerFrontEnd> chosen = ChooseFrontEnd(hidden);
        InstallerFrontEnd* frontEnd = chosen ? chosen.get() : &console;

        InstallerApp::LaunchSteps steps;
        steps.startup = [&started] { return started = InstallerStartup(); };
        steps.shutdown = InstallerWillTerminate;
        InstallerApp app(frontEnd, steps);
        // Said at once (a question may hold the main thread), then the
        // window comes forward on the main thread.
        InstallerSetWakeUpHandler([&app] {
            std::printf("Another launch asked for this installer.\n");
            std::fflush(stdout);
            app.Queue().Post([&app] { app.WakeUp(); }, false);
        });
        app.Queue().Post(
            [&] {
                if (!steps.startup()) {
                    InstallerTerminate();
                    app.RequestQuit();
                    return;
                }
                ShowChosenFrontEnd(frontEnd, hidden);
                // Folders a person types are taken from where the program
                // was started, not from start-up's root folder.
                if (haveWorking && chdir(working) != 0)
                    std::perror("tarvolin-installer: working folder");
                app.BeginIfRequested();
            },
            false);
        app.Run();
        InstallerSetWakeUpHandler(nullptr);
        InstallerStopSingleInstance();
        // The streaming layer's full stop while the process's objects still
        // live (left to the end of the process, its storage would be torn
        // down after some of its own static objects).
        StopStreamingCompletely();
        // The self-update thread reads the text tables; it is given a moment
        // to end before they go with the process (a download still running
        // after that is abandoned with the process).
        for (int i = 0; i < 200 && InstallerReplacerThreadRunning(); ++i)
            usleep(10000);

        status = !started                             ? 2
                 : !::InstallerEngine.GetSuccess()    ? 1
                 : ::InstallerEngine.IsIncomplete()   ? 3
                                                      : 0;
        // The console front end keeps the folder it showed; another front
        // end's is the engine's install folder.
        const std::string installed =
            chosen ? BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_installPath))
                   : console.GetInstallFolder();
        const int signal = InterruptSignals::Pending();
        if (status == 3)
            std::printf("\nNot everything the installation should do could be done (see the messages above).\n");
        if (status == 0 || status == 3)
            std::printf("\n%s was installed into: %s\n",
                        ::InstallerProductData.Substitute("{DisplayProductName}").c_str(), installed.c_str());
        else if (signal != 0)
            std::printf("\nThe installation was cancelled (%s).\n", InterruptSignals::Name(signal));
        else if (status == 1)
            std::printf("\nThe installation did not complete.\n");
    }
    std::fflush(stdout);
    return status;
}
