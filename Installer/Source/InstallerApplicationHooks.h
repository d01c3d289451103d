// Two answers of the installer application behind the condition set and the
// dataset filter. The application owns these functions; on this platform
// they are fixed.
#pragma once

#include <string>
#include <vector>

// Whether the datasets of these names are present: always false here, so
// the content of every named "dataset" element is skipped.
bool InstallerDatasetsEnabled(const std::vector<std::string>& names);

// Whether the user is an administrator: always true here.
bool InstallerUserIsAdmin();
