// FileUtilities: the engine's free functions over paths, folder trees and
// archive names. They work through the core file stack, so the paths they
// are given may use either separator; the paths they build use back
// slashes, and folders end with a back slash.
//
// Tree walks (ScanFolderTree, DeleteFilesWithExtension, MoveFolderTree)
// never follow symbolic links: a link inside the tree is listed with the
// files, deleted or moved as the link itself, and whatever it points to is
// never listed, entered, deleted or written to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"

// Per-platform correction of an install path read from the registry; this
// platform needs none, so the path stays as it is.
void FixUpPath(std::string* path);

// When the path's extension (the text after the last '.' of its last
// component) equals oldExtension ignoring case, it is replaced by
// newExtension; the '.' stays. "Audio\\Done.WAV" with "wav", "ogg" becomes
// "Audio\\Done.ogg"; "a.wave" is left alone.
void ReplaceExtension(std::string* path, const char* oldExtension, const char* newExtension);

// The path up to and including its last '/' or '\', with every '/' turned
// into '\'; "" when the path has no separator.
std::string GetParentFolderPath(const std::string& path);

// The longest leading part of the path that names an existing folder: the
// whole path first, then each prefix that ends in a separator (which it
// keeps), longest first; the volume root when none exists ("" for a
// relative path).
std::string FindExistingParentFolder(const std::string& path);

// True when the path begins, ignoring case, with the system folder
// (InstallerSystemFolder, with a trailing back slash ensured). Both are read
// with back slashes, so "/usr/lib" is under "\usr\". False when
// the system folder is empty.
bool IsUnderSystemFolder(const std::string& path);

// The name of an archive for messages: "<any>" for handle 0 (a search of
// every open archive), the name the archive library reports (the path the
// archive was opened with, at most 1023 characters), or "<unknown>" when the
// library cannot name the handle.
std::string GetArchiveDisplayName(ArchiveHandle archive);

// Compares the free space of the volume that holds the path (the free space
// of its nearest existing folder) with the bytes needed. Enough: SUCCESS.
// Too little, or a free-space query that fails (0 bytes free): ERROR with
// the localised format filled with the name text, the free bytes and the
// needed bytes as sizes (FormatByteSize, 0 shown as a size). The format
// must take strings only, at most three (the first ones of those three: a
// format with one "%s" names the product alone); one that asks for other
// arguments is used as it is, unformatted.
Result CheckFreeSpace(const std::string& path, const std::string& name, const char* format,
                      uint64_t needed);

// Game-folder probe (the folder given with a trailing separator): true
// exactly when "<folder>Data\<locale>" is a folder, "<folder>Data\rift.KVR"
// a file and "<folder>Data\<locale>\rift-lexicon-<locale>.KVR" not a file.
bool IsExpansionLocaleArchiveMissing(const std::string& gameFolder, const std::string& locale);

// Game-folder probe, decided once per process by its first call: 1; 2 when
// "<folder>Data\shared.KVR" or "<folder>..\Data\shared.KVR" is a file; 3
// when also "shared-2.KVR" is a file in one of those folders. Every later
// call, from any thread and with any folder, returns the same count; calls
// that arrive while the first one is still looking wait for its answer.
uint32_t GetSharedArchiveCount(const std::string& gameFolder);
// Tests only: forgets the count, so that the next call decides it again.
void ForgetSharedArchiveCount();

// Lists a tree: the folder's files are appended to files and its subfolders
// to folders (full paths: the folder with a back slash ensured, then the
// name), in the order the file system gives them; then each subfolder is
// listed the same way with depth - 1. A folder always comes before the
// folders inside it. Symbolic links are listed with the files and never
// entered. False for a depth of 0 or less, for a folder that cannot be
// listed, and when any subfolder's listing fails (the lists keep what was
// gathered until then): a depth of n lists n levels of folders.
bool ScanFolderTree(const std::string& folder, std::vector<std::string>* files,
                    std::vector<std::string>* folders, int32_t depth);

// Deletes every file of the tree (listed with ScanFolderTree to the depth,
// whatever its answer) whose extension equals the text exactly
// (case-sensitive), then removes the listed folders that are empty, deepest
// first. The folder itself stays. A link is deleted as the link. Each
// deletion is tried once and its failure ignored: always SUCCESS.
Result DeleteFilesWithExtension(const std::string& folder, const char* extension, int32_t depth);

// Moves a tree (listed to depth 15) into the destination folder: the
// folders are made below the destination (parents first), then each file is
// moved to the same place below it; with keepExisting a file that already
// exists there stays and the source file is deleted. Afterwards the listed
// source folders that are empty are removed, then the source folder itself.
// A source that cannot be listed is an ERROR "{CouldntCreateFolder%s}" (the
// destination) before anything moves. A folder that cannot be made gives
// WARNING "{CouldntCreateFolder%s}", a file that cannot be moved WARNING
// "{CouldntCreateFile%s}" (targets in slash notation), and the walk goes on;
// the last warning is returned. Links in the source are moved as links. A
// link in the destination tree is never entered: nothing is made or moved
// below it (a warning for each such target).
Result MoveFolderTree(const std::string& source, const std::string& destination, bool keepExisting);

// Splits at the last '/' or '\': key before it, value after it. A text
// whose only separator is its first or last character, or that has none,
// is all key, with an empty value.
void SplitRegistryPath(const std::string& text, std::string* key, std::string* value);

// Reads a folder path from the registry emulation under the root the flags
// choose (4: the machine-wide root). A binary value is an alias
// (TRegLoadAliasPath); otherwise a string value counts only when something
// exists at the path it names. The answer is in back-slash notation, with a
// trailing back slash when it names a folder; "" when nothing usable is
// stored. For the value "InstallPath" a path of an application bundle
// (extension "app") becomes the folder holding it, and the answer always
// ends in a back slash.
std::string ReadRegistryPath(const std::string& key, const std::string& value, uint32_t flags);
// SplitRegistryPath of the text, then the form above.
std::string ReadRegistryPath(const std::string& text, uint32_t flags);

// The first folder strictly between folder and path (either notation; the
// path lies inside the folder) that is a symbolic link, in slash notation;
// "" when there is none or the path is not inside the folder. The folder
// itself and the path's last component are not looked at.
std::string FindLinkBetween(const std::string& folder, const std::string& path);

// The ERROR of a write that would pass the link (slash notation) inside the
// install folder, with its target: nothing of an install is written through
// a link; the user removes it or chooses another folder.
Result LinkInInstallFolderError(const std::string& link, const char* method);
