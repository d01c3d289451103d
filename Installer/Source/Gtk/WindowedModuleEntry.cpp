// The entry of the windowed module (WindowedModule.h): the table through
// which the program reaches GtkFrontEnd.
#include <cstdio>
#include <exception>
#include <new>

#include "Installer/Source/Gtk/GtkFrontEnd.h"
#include "Installer/Source/Gtk/WindowedModule.h"

namespace {

// The table holds plain functions, so this wraps the static method of the same name.
bool OpenDisplay() { return GtkFrontEnd::OpenDisplay(); }

InstallerFrontEnd* Create()
{
    // An exception ends here: its text goes to stderr and the caller gets null, so a failed window
    // has to be handled as a null front end.
    try {
        return new GtkFrontEnd();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvolin-installer: the window could not be made: %s\n", error.what());
    }
    return nullptr;
}

void ShowMainWindow(InstallerFrontEnd* frontEnd, const char* title, const char* bundleName)
{
    // A null front end, or one of another type, fails the cast and the call does nothing. Null
    // texts are passed on as empty strings.
    if (auto* windowed = dynamic_cast<GtkFrontEnd*>(frontEnd); windowed != nullptr)
        windowed->ShowMainWindow(title != nullptr ? title : "", bundleName != nullptr ? bundleName : "");
}

const TarvolinWindowedModule k_table = {
    k_windowedModuleVersion, sizeof(TarvolinWindowedModule), OpenDisplay, Create, ShowMainWindow,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const TarvolinWindowedModule* TarvolinWindowedModuleEntry(uint32_t version)
{
    // The loader takes null as a version mismatch and unloads the module.
    return version == k_windowedModuleVersion ? &k_table : nullptr;
}
