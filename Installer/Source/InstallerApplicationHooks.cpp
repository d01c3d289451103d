#include "Installer/Source/InstallerApplicationHooks.h"

bool InstallerDatasetsEnabled(const std::vector<std::string>& /*names*/) { return false; }

bool InstallerUserIsAdmin() { return true; }
