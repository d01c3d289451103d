// Shortcuts on this platform: a shortcut is a symbolic link whose text is
// the absolute path of what it leads to.
//
// The shortcut operation registers the shortcut's path with the conflict
// manager like any installed file. In an install the engine runs, the link
// is made at the shortcut's working name before the commit
// (InstallerStageShortcut), and the commit renames it into place with the
// other files. Outside one, the commit puts an empty placeholder file there
// and InstallerCreateShortcut, after it, makes the link under a temporary
// name in the same folder and renames it over that placeholder in one
// step. Either way the link appears whole or not at all, and it never
// replaces anything but the empty file: a file with content, another link,
// or anything else at the path is left as it is and reported.
#pragma once

#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

// Makes a shortcut at shortcutPath to sourcePath (either notation; a source
// that is not absolute is taken relative to the current folder). Results,
// texts localised:
//   a folder at the shortcut path: WARNING "{CouldntCreateShortcut%s} "
//       (the source's file name) followed by "{Folder%sAlreadyExists}"
//       (the shortcut path, slash notation);
//   made: MESSAGE "{CreatedShortcut%s}" (the shortcut path);
//   anything at the path but an empty placeholder file, or a link that
//       cannot be made or moved into place: WARNING
//       "{CouldntCreateShortcut%s} (InstallerCreateShortcut)" (the source's
//       file name), with nothing at the path changed.
// The tooltip is not used on this platform.
Result InstallerCreateShortcut(const std::string& sourcePath, const std::string& shortcutPath,
                               const std::string& tooltip);

// The shortcut of an install that stages it: makes the link to sourcePath
// in place of the empty working file at workingPath, which the commit then
// renames to shortcutPath with the install's other files. MESSAGE
// "{CreatedShortcut%s}" (the shortcut path, slash notation), or WARNING
// "{CouldntCreateShortcut%s} (InstallerCreateShortcut)" (the source's file
// name) when the working path holds anything but that empty file or the
// link cannot be made.
Result InstallerStageShortcut(const std::string& sourcePath, const std::string& shortcutPath,
                              const std::string& workingPath);

// The file name of a shortcut named name: the name unchanged.
std::string InstallerShortcutFileName(const std::string& name);
