// tarvolin-installer: the installer program. Installs the product whose
// installer data lies in the tomes folder ("--tomes", else the program's
// folder), asking its questions in a window when a display opens, else on
// the terminal (FrontEndChoice.h, ConsoleFrontEnd.h).
//
//   tarvolin-installer --tomes=<folder> [--destination=<folder>] [--errors=<log>]
//                      [--nondestructive=1] [--conditions=a,b] [--nopatchnotes=1] ...
//   tarvolin-installer --help | -h | --version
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
// status (InstallerCommandLine.h): 0 only after a successful install (or
// for "--help" and "--version"), 1 when the install failed, was stopped or
// was cancelled by a signal, 2 when the command line or start-up refused
// the run, 3 when the product was installed but something the script asked
// for was not done (a registry value not saved, the install log not
// written, a shortcut not made: each was shown as a warning or error). Exit
// status 0 comes only once everything the install renamed is on the disk. A
// run ends with one line that tells its outcome: for an install, the folder
// it went into, and for status 3 also what was not done.
//
// The windowed front end draws from the skin archive (InstallerApp's
// SkinPlaceFor: the bundle's resources, or the tomes folder for a program
// without a bundle), opened before start-up; the others open none.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Console/ConsoleFrontEnd.h"
#include "Installer/Source/Console/InstallerCommandLine.h"
#include "Installer/Source/Gtk/FrontEndChoice.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerInterrupts.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/Application/InstallerReplacer.h"
#include "Installer/Source/Application/InstallerShutdown.h"
#include "Installer/Source/Application/InstallerSingleInstance.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Path.h"
#include "System/Net/MainThread.h"

int main(int argc, char** argv)
{
    // A first look at the line, for what it decides alone and for the front
    // end; start-up reads it again.
    if (const int answered = AnswerCommandLine(argc, argv, stdout, stderr); answered >= 0)
        return answered;
    const bool hidden = InstallerHiddenProcessingRequested();
    char working[4096];
    const bool haveWorking = getcwd(working, sizeof working) != nullptr;

    // The console starts the install at launch and ends with it (start-up
    // only ever turns the flag on).
    InstallerSetAutostartInstall(true);

    int status = k_exitNotInstalled;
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
        steps.startup = [&] {
            started = InstallerStartup();
            if (started) {
                ShowChosenFrontEnd(frontEnd, hidden);
                // Folders a person types are taken from where the program
                // was started, not from start-up's root folder.
                if (haveWorking && chdir(working) != 0)
                    std::perror("tarvolin-installer: working folder");
            }
            return started;
        };
        steps.shutdown = InstallerWillTerminate;
        steps.skin = FrontEndDrawsSkin(frontEnd);
        InstallerApp app(frontEnd, steps);
        // Said at once (a question may hold the main thread), then the
        // window comes forward on the main thread.
        InstallerSetWakeUpHandler([&app] {
            std::printf("Another launch asked for this installer.\n");
            std::fflush(stdout);
            app.Queue().Post([&app] { app.WakeUp(); }, false);
        });
        app.Queue().Post(
            [&app] {
                char bundle[Tarvolin::File::kFolderPathSize] = {};
                Tarvolin::File::GetApplicationBundlePath(bundle, sizeof bundle);
                const InstallerApp::SkinPlace skin = InstallerApp::SkinPlaceFor(bundle, InstallerTomesFolderOfCommandLine());
                app.DidFinishLaunching(skin.resources, skin.bundle);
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

        status = !started                           ? k_exitRefused
                 : !::InstallerEngine.GetSuccess()  ? k_exitNotInstalled
                 : ::InstallerEngine.IsIncomplete() ? k_exitIncomplete
                                                    : k_exitInstalled;
        const int signal = InterruptSignals::Pending();
        // One sentence tells the outcome.
        const std::string installed = InstallerApp::InstalledIntoText(
            ::InstallerProductData.Substitute("{DisplayProductName}"), app.InstalledFolder());
        if (status == k_exitInstalled)
            std::printf("\n%s\n", installed.c_str());
        else if (status == k_exitIncomplete)
            std::printf("\n%s\nNot everything the installation should do could be done: %s could not be made "
                        "(see the messages above).\n",
                        installed.c_str(), ::InstallerEngine.GetIncompleteText().c_str());
        else if (signal != 0)
            std::printf("\nThe installation was cancelled (%s).\n", InterruptSignals::Name(signal));
        else if (status == k_exitNotInstalled)
            std::printf("\nThe installation did not complete.\n");
    }
    std::fflush(stdout);
    return status;
}
