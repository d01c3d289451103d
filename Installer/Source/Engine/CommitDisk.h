// CommitDisk: every system call that the commit, its undo, the clean-up of
// its leftovers and the recovery at start-up make on an install's folders,
// in one place. Each either takes an open folder and one name in it, or a
// path (back-slash or slash notation). Nothing else of the conflict manager
// or the journal changes the disk beneath an install folder (the
// registration's walks and probes only look), so that what a call may
// follow or cross is decided here.
//
// A path beneath a no-link root of the file layer (File.h's AddNoFollowRoot:
// the install folder, held by the engine while an install runs and by a
// RootScope below for the commit's own steps and the recovery) is resolved
// relative to the root's open folder, with no link followed at any
// component (System/File/Beneath.h); the renames, removals and creations by
// path go through the file layer, which acts beneath the same roots. A link
// met on the way is refused: the call fails, and the link is noted for the
// messages (RefusedLinksSince). A rename is only a rename: across file
// systems it fails, nothing is copied. Paths outside every root go by path,
// as they always have.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"

namespace CommitDisk {

using CommitJournal::Identity;
using CommitJournal::Kind;
using CommitJournal::Volume;

// --- where names are resolved ----------------------------------------------------------------

// Holds a folder (the install folder) as a no-link root while it lives,
// unless a root already holds it; removes only the root it added. An empty
// folder holds nothing.
class RootScope {
public:
    explicit RootScope(const std::string& folder);
    ~RootScope();
    RootScope(const RootScope&) = delete;
    RootScope& operator=(const RootScope&) = delete;

private:
    std::string m_added;
};

// The links that the calling thread's calls here refused, counted: the count
// so far, and the links refused since an earlier count (each once, in the
// order met; the most recent few only).
uint64_t Refusals();
std::vector<std::string> RefusedLinksSince(uint64_t count);
// What messages add for a refused link:
// " \"<link>\" is a symbolic link: nothing is installed through it."
std::string RefusedLinkNote(const std::string& link);
// Whether the calling thread's last failed change here can never succeed by
// trying again: a link refused, or a rename across file systems.
bool LastFailureIsFinal();
// The links at folders on the way to the paths, below a no-link root (each
// path's last component is not looked at: an object may be a link itself);
// each one refused and noted. Folders that are not there are passed over.
std::vector<std::string> LinksOnTheWay(const std::set<std::string>& paths);

// --- looking ---------------------------------------------------------------------------

// The identity of the entry `name` of the open folder (AT_FDCWD: `name` is
// a path in slash notation), links not followed; false when nothing is
// there.
bool ProbeAt(int folder, const char* name, Identity* id, Kind* kind);
// The same for a path in either notation (false also when a link on the
// way is refused).
bool Probe(const std::string& path, Identity* id, Kind* kind);
// Probes as where statx is refused (fstatat, no birth time): for tests.
void RefuseStatx(bool refused);

// The file system that holds the folder at the path (slash or back-slash
// notation; links followed, as the person named it), or the first folder on
// the way to it that is there; *existing: the path itself was. Its name:
// "uuid:<hex>" (FS_IOC_GETFSUUID, or the ext2/3/4 superblock of a FUSE
// mount's source), "exfat:<serial>" (the boot sector of a FUSE mount's
// source), "fsid:<hex>" (statfs, where not made from the device number),
// "mount:<type> <source>" (a FUSE server of ext2/3/4 whose source cannot be
// read), or "" (none: objects there go by their device number). With the
// name of exFAT (whose FUSE server numbers its inodes as it looks them up),
// the unique id of the mount.
bool VolumeAt(const std::string& path, Volume* volume, bool* existing);

// What lies at a path itself (a link is a link); refused: a link on the way
// below a no-link root, so nothing can be told (it counts as occupied).
enum class Type { nothing, file, folder, link, other, refused };
Type TypeOf(const std::string& path);
// Something lies at the path (also a dangling link), or cannot be looked at.
inline bool IsOccupied(const std::string& path) { return !path.empty() && TypeOf(path) != Type::nothing; }
// The text of the link at the path; "" when it is none.
std::string LinkText(const std::string& path);
// The names in a folder ("." and ".." left out); false when it cannot be
// listed.
bool ListNames(const std::string& folder, std::vector<std::string>* names);

// --- folders ------------------------------------------------------------------------------

// A descriptor (O_PATH) of the folder `name` in the open folder `parent`,
// whose path (slash notation) is `parentPath`, or with parent -1 of the
// folder at the path `name`. Below a no-link root no link is ever followed
// (one met is refused); elsewhere never through a link unless followLink.
// -1 when it cannot be opened as a folder.
int OpenFolderAt(int parent, const std::string& parentPath, const char* name, bool followLink);
void CloseFolder(int folder);

// --- changing ---------------------------------------------------------------------------------

// Renames an object, never over anything at the target, and never by a
// copy (the file layer's Rename: across file systems it fails).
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
// (syncfs); folders that are not there are passed over (below a no-link
// root, one that cannot be opened has its root's file system synced).
// False when any sync reports an error.
bool SyncFileSystems(const std::set<std::string>& folders);
// Syncs each object at the paths (fsync of a file or a folder, never
// through a link: a link itself lies in its folder's sync); an object that
// is not there is passed over. False when a sync reports an error or an
// object cannot be opened. A fresh descriptor's fsync reports a write-back
// error of the file that nobody has seen yet, where a second syncfs may not.
bool SyncObjects(const std::set<std::string>& paths);

} // namespace CommitDisk
