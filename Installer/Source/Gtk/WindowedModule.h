// The windowed front end lives in a module of its own,
// "tarvolin-installer-windowed.so" beside the program, so that the program
// starts without GTK 3 and WebKitGTK and needs them only when it opens a
// window. The program loads the module (WindowedModuleLoader.h) only when a
// display is named, and only from its own folder.
//
// What the two share:
// - the one symbol the module exports for the program, the C function
//   TarvolinWindowedModuleEntry, which answers the table below (null when the
//   module was built for another version of the table);
// - the front-end interface itself (InstallerFrontEnd.h): the program drives
//   the front end through its virtual functions and deletes it with delete;
// - everything the front end calls in the application (the application
//   object, the main-thread queue, the skin archive, the text tables, the
//   file layer): the program exports its symbols, and the module, which
//   carries only the windowed front end and its controls, binds to those.
//   The program is linked with every object of the libraries the front end
//   calls into, so that a function only the module calls is there too.
#pragma once

#include <cstdint>

class InstallerFrontEnd;

// Raised whenever the table or InstallerFrontEnd changes.
constexpr uint32_t k_windowedModuleVersion = 1;

extern "C" {

struct TarvolinWindowedModule {
    uint32_t version; // k_windowedModuleVersion of the module's build
    uint32_t size;    // sizeof(TarvolinWindowedModule) of the module's build
    // Opens the default display once per process; false when none opens.
    bool (*openDisplay)();
    // The windowed front end with its main window (not shown yet) and every
    // sheet, drawn from the skin archive; the display must be open. The
    // caller owns it (delete). Null when it could not be made.
    InstallerFrontEnd* (*create)();
    // Shows the main window of a front end made by create.
    void (*showMainWindow)(InstallerFrontEnd* frontEnd, const char* title, const char* bundleName);
};

// The module's entry: its table for the version the program was built for,
// or null when the module has another.
const TarvolinWindowedModule* TarvolinWindowedModuleEntry(uint32_t version);
}

// The entry's name, for dlsym.
constexpr const char* k_windowedModuleEntryName = "TarvolinWindowedModuleEntry";
