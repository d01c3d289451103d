#include "Installer/Source/ScriptLanguage/ConditionHooks.h"

bool InstallerDatasetsEnabled(const std::vector<std::string>& /*names*/) { return false; }

bool InstallerUserIsAdmin() { return true; }

void SetPatcherConditions(class Conditions& /*conditions*/) {}
