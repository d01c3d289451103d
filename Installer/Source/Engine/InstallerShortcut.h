// Shortcuts on this platform: a shortcut is a symbolic link whose text is
// the absolute path of what it leads to.
//
// The shortcut operation registers the shortcut's path with the conflict
// manager like any installed file, so the commit puts an empty placeholder
// file there; after the commit it calls InstallerCreateShortcut, which
// makes the link under a temporary name in the same folder and renames it
// over that placeholder in one step. The link therefore appears whole or
// not at all, and it never replaces anything but the placeholder: a file
// with content, another link, or anything else at the path is left as it
// is and reported.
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

// The file name of a shortcut named name: the name unchanged.
std::string InstallerShortcutFileName(const std::string& name);
