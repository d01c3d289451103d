// CommitDisk: every system call that the commit, its undo, the clean-up of
// its leftovers and the recovery at start-up make on an install's folders,
// in one place. Each either takes an open folder and one name in it, or a
// path (back-slash or slash notation) for the calls that still go through
// the file stack. Nothing else of the conflict manager or the journal
// changes the disk beneath an install folder (the registration's walks and
// probes only look), so that what a call may follow or cross is decided
// here.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"

namespace CommitDisk {

using CommitJournal::Identity;
using CommitJournal::Kind;

// --- looking ---------------------------------------------------------------------------

// The identity of the entry `name` of the open folder (AT_FDCWD: `name` is
// a path in slash notation), links not followed; false when nothing is
// there.
bool ProbeAt(int folder, const char* name, Identity* id, Kind* kind);
// The same for a path in either notation.
bool Probe(const std::string& path, Identity* id, Kind* kind);
// Probes as where statx is refused (fstatat, no birth time): for tests.
void RefuseStatx(bool refused);

// What lies at a path itself (a link is a link).
enum class Type { nothing, file, folder, link, other };
Type TypeOf(const std::string& path);
// Something lies at the path (also a dangling link).
inline bool IsOccupied(const std::string& path) { return !path.empty() && TypeOf(path) != Type::nothing; }
// The text of the link at the path; "" when it is none.
std::string LinkText(const std::string& path);
// The names in a folder ("." and ".." left out); false when it cannot be
// listed.
bool ListNames(const std::string& folder, std::vector<std::string>* names);

// --- folders ------------------------------------------------------------------------------

// A descriptor (O_PATH) of the folder `name` in the open folder `parent`
// (-1: `name` is a path in slash notation), never through a link unless
// followLink; -1 when it cannot be opened as a folder.
int OpenFolderAt(int parent, const char* name, bool followLink);
void CloseFolder(int folder);

// --- changing ---------------------------------------------------------------------------------

// Renames an object, never over anything at the target (the file stack's
// move).
bool Move(const std::string& from, const std::string& to);
// Deletes a file or a link (folder false), or removes an empty folder.
bool Remove(const std::string& path, bool folder);
// One attempt to remove the entry of the open folder as the kind in flags
// (AT_REMOVEDIR for a folder); what lies there decides (a folder refuses
// unlink with EISDIR, anything else rmdir with ENOTDIR), and flags is left
// as the kind tried last. errno tells why it failed.
bool RemoveOnceAt(int folder, const char* name, int& flags);
// One unlinkat with the flags as they are.
bool RemoveAt(int folder, const char* name, int flags);
// A new empty file, never over anything that is there.
bool CreateFile(const std::string& path);
// A new symbolic link holding text, never over anything that is there (a
// folder on the way below a root of File.h's AddNoFollowRoot is never a
// link followed).
bool CreateLink(const std::string& path, const std::string& text);
// A new folder (its parent must exist); an existing folder counts.
bool CreateFolder(const std::string& path);

// --- durability ----------------------------------------------------------------------------------

// Syncs the file systems that hold the folders (slash notation), once each
// (syncfs); folders that are not there are passed over. False when any
// sync reports an error.
bool SyncFileSystems(const std::set<std::string>& folders);

} // namespace CommitDisk
