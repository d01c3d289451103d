// Shortcuts on this platform: a shortcut is a symbolic link whose text is
// the absolute path of what it leads to.
//
// The shortcut operation registers the shortcut's path with the conflict
// manager like any installed file, and has it made as that link
// (ConflictManager::MakeAsLink): the creation step makes the link itself
// at the shortcut's working name, and the commit renames it into place with
// the other files, or undoes it with them. The link is the working object
// the commit journal records, so a run cut short anywhere leaves either no
// link or the whole one, and nothing ever replaces it; it never replaces
// anything either (a file or a link at the shortcut's path is the conflict
// manager's to park or keep, as its conflict rule says).
#pragma once

#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

// The text of the link to sourcePath (either notation): the source as an
// absolute path in slash notation with one slash between components (a
// source that is not absolute is taken relative to the current folder);
// "" when none can be formed.
std::string InstallerShortcutLinkText(const std::string& sourcePath);

// What the install log and the person are told of a shortcut: made,
// MESSAGE "{CreatedShortcut%s}" (the shortcut path, slash notation); not
// made, WARNING "{CouldntCreateShortcut%s} (InstallerCreateShortcut)" (the
// source's file name).
Result InstallerShortcutMade(const std::string& shortcutPath);
Result InstallerShortcutNotMade(const std::string& sourcePath);

// The file name of a shortcut named name: the name unchanged.
std::string InstallerShortcutFileName(const std::string& name);
