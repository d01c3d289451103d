// The answers of this platform that the condition set asks for while it is
// filled: whether named datasets are present, whether the user is an
// administrator, and the patch-script generator's own conditions. They are
// fixed on this platform; the installer's other parts reach them through
// InstallerApplicationHooks.h and PatcherSpecific.h.
#pragma once

#include <string>
#include <vector>

class Conditions;

// Whether the datasets of these names are present: always false here, so
// the content of every named "dataset" element is skipped.
bool InstallerDatasetsEnabled(const std::vector<std::string>& names);

// Whether the user is an administrator: always true here.
bool InstallerUserIsAdmin();

// Called at the end of Conditions::SetPlatformConditions with the set, and
// again when an install completes. It does nothing.
void SetPatcherConditions(class Conditions& conditions);
