// FileUtilities: the engine's free functions over paths, folder trees and
// archive names. Paths these functions build use back slashes; folders end
// with a back slash.
#pragma once

#include <string>

#include "Packages/Kivra/KFile.h"

// The name of an archive for messages: "<any>" for handle 0 (a search of
// every open archive), the name the archive library reports (the path the
// archive was opened with, at most 1023 characters), or "<unknown>" when the
// library cannot name the handle.
std::string GetArchiveDisplayName(ArchiveHandle archive);

// The path up to and including its last '/' or '\', with every '/' turned
// into '\'; "" when the path has no separator.
std::string GetParentFolderPath(const std::string& path);
