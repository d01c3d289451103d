// Finding and loading the windowed module (WindowedModule.h). The module is
// code that the program runs, so it is taken only from a place fixed by the
// program's own path, never from the working folder or a search path, and
// only where nobody but root or the user running the program can put it.
#pragma once

#include <string>

#include "Installer/Source/Gtk/WindowedModule.h"

// The module beside the program: the folder of the program's real path
// (/proc/self/exe, links resolved) joined with the module's name; empty
// when the program's path cannot be read.
std::string WindowedModulePath();

// Why the file may not be loaded as code; empty when it may. It must be a
// regular file (not a symbolic link), and it and its folder must belong to
// root or to the process's user and be writable by nobody else (neither
// group nor others).
std::string UnsafeModuleReason(const std::string& path);

// Loads the module at the path (it stays loaded until the process ends) and
// answers its table; null, with the reason in *why, when the place is not
// safe, the module or a library it needs does not load, or it has no entry
// for this program's version.
const TarvolinWindowedModule* LoadWindowedModule(const std::string& path, std::string* why);
