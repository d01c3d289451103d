// The values of a patch run that the install engine reads: the uninstall
// data's folder of the patched game and the versions the patch goes from
// and to, and what the engine makes of them (its uninstall path, the title
// line of the install log).
//
// The patch-script generator (PatcherSpecific.h) fills them on the start-up
// thread, before the engine starts, and nothing resets them; an ordinary
// install (no patch generated) leaves them empty. They are read afterwards
// by the engine on the main thread and the install thread, with no lock:
// thread start-up orders the writes before those reads.
#pragma once

#include <string>

// The uninstall data's folder of the patched game ("" when no patch is
// generated).
extern std::string UninstallDataPath;
// The versions the patch goes from and to ("" until known).
extern std::string OldVersionText;
extern std::string NewVersionText;

// A copy of UninstallDataPath: the engine's uninstall path for the install.
std::string GetPatcherUninstallPath();

// The title line of the HTML install log:
//   <ProductName> (<span class="ver">OLD</span> - <span class="ver">NEW</span>)
// with the product name from the product data. The product name and the
// version texts are text, not markup: they are escaped for HTML, so a name
// holding '&' or '<' (or '%') shows as written and the log stays well formed.
std::string GetPatchLogTitle();
