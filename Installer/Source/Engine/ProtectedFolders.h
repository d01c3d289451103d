// The folders an install script may never remove: the user's home, desktop
// and data folders, the file system's root and the system's own folders.
// The folder and delete operations ask before they hand a folder to the
// conflict manager for removal or for emptying: an empty path below the
// "desktop" location names the desktop itself, and a script must not be able
// to erase it that way.
//
// A folder counts as protected when it is one of those folders or holds one
// of them (removing "/home" removes the user's home as well). Names are
// compared without regard to letter case, because the conflict manager acts
// on the spelling on disk of a name given in another case, and both as
// written and with the links of the folder's parent resolved, so a path that
// reaches the desktop through a link is refused as well. The folder's own
// last component is not resolved: a link is removed as the link, and what
// it points to stays.
//
// The user's folders are asked for every time (the engine's environment may
// change between runs); nothing is created by asking.
#pragma once

#include <string>
#include <vector>

// The protected folders in slash notation, without trailing slashes ("/"
// for the root): the fixed system folders of this platform
// (k_systemFolders in the source), the installer's system folder
// (InstallerSystemFolder), the home folder, the desktop folder and the
// user's data folder ($XDG_DATA_HOME, else "<home>/.local/share"). Folders
// that are not known (no home, no desktop) are left out.
std::vector<std::string> GetProtectedFolders();

// True when removing or emptying the folder (either notation, a trailing
// separator or not; an empty path names the root) would remove a protected
// folder: the folder is one of them or lies above one. A path with a "." or
// ".." component is protected as well (its meaning depends on what the disk
// holds; the conflict manager refuses such paths anyway).
bool IsProtectedFolder(const std::string& folder);

// The fixed system folders of this platform (k_systemFolders in the source),
// slash notation, without trailing slashes.
std::vector<std::string> GetSystemFolders();

// True when an install into the folder (either notation) would write into
// the system rather than into a folder of its own: the folder is the
// file-system root or one of the fixed system folders, or lies below one of
// the system's own trees ("/usr" (InstallerSystemFolder), "/etc", "/bin",
// "/sbin", "/lib" and its 32/64-bit forms, "/boot", "/dev", "/proc",
// "/sys", "/run"). Names compare without regard to letter case (the
// conflict manager acts on the spelling on disk), and the folder is checked
// both as written and with the links of its nearest existing part resolved,
// so a link to a system folder does not lead an install there. A path with
// a "." or ".." component counts as a system folder too; a relative path
// never does (the engine refuses it elsewhere).
bool IsSystemInstallFolder(const std::string& folder);
