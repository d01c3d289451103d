// The patch-script generator's values and entry points that the install
// engine reads. The generator fills the values on the start-up thread, before
// the engine starts, and nothing resets them; an ordinary install (no patch
// generated) leaves them empty. No lock: they are only read afterwards.
#pragma once

#include <string>

class Conditions;

// The uninstall data's folder of the patched game ("" when no patch is
// generated).
extern std::string UninstallDataPath;
// The versions the patch goes from and to ("" until known).
extern std::string OldVersionText;
extern std::string NewVersionText;

// Called at the end of Conditions::SetPlatformConditions with the set, and
// again when an install completes. It does nothing.
void SetPatcherConditions(class Conditions& conditions);

// A copy of UninstallDataPath: the engine's uninstall path for the install.
std::string GetPatcherUninstallPath();

// The title line of the HTML install log:
//   <ProductName> (<span class="ver">OLD</span> - <span class="ver">NEW</span>)
// with the product name from the product data. The product name and the
// version texts are text, not markup: they are escaped for HTML, so a name
// holding '&' or '<' (or '%') shows as written and the log stays well formed.
std::string GetPatchLogTitle();
