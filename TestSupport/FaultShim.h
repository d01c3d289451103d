// Fault injection at the system-call boundary of the POSIX layer.
//
// FaultShim.cpp defines read, write, pread64, pwrite64, readdir64, rename,
// renameat2, unlink, unlinkat, rmdir, symlink, symlinkat, link, linkat, fsync, fdatasync and syncfs in the test executable that links
// the TarvolinFaultShim library, so they take the place of the C library's
// for the code under test (symbol interposition, as a preloaded library
// would do). Unarmed they pass every call through; armed for one descriptor
// they play a script of results for that descriptor's transfers, then pass
// through again. The hooks below let a test fail or watch renames and
// removals by path.
#pragma once

#include <cstddef>
#include <vector>

namespace FaultShim {

enum class Call { Read, Write, PRead, PWrite };

// One scripted result: a transfer capped at `bytes` (0 makes the call
// return 0), or, with error set, a failure (-1 and that errno).
struct Step {
    long bytes;
    int error;
};

inline Step Cap(long bytes) { return Step{bytes, 0}; }
inline Step Failure(int error) { return Step{-1, error}; }

// Arms the script for transfers of kind `call` on descriptor fd.
void Arm(int fd, Call call, const std::vector<Step>& steps);
void Disarm();
// Calls of the armed kind that reached the shim since Arm.
int CallsSeen();
// While on, every listing entry reports DT_UNKNOWN, as some file systems do.
void SetUnknownEntryTypes(bool on);
// While set, runs before every rename and renameat2 (plain says which) with
// the two paths (for renameat2 relative to an open folder, the folder's path
// joined with the name), so that a test can play another process acting
// between the layer's check and its rename. A non-zero answer is taken as the
// errno of a failure instead of the real call.
using RenameHook = int (*)(bool plain, const char* from, const char* to);
void SetRenameHook(RenameHook hook);
// While set, runs before every unlink (and unlinkat without AT_REMOVEDIR),
// or every rmdir (and unlinkat with AT_REMOVEDIR), with the path (for
// unlinkat relative to an open folder, the folder's path joined with the
// name); a non-zero answer is taken as the errno of a failure instead of the
// real call.
using PathHook = int (*)(const char* path);
void SetUnlinkHook(PathHook hook);
void SetRmdirHook(PathHook hook);
// The same before every symlink and symlinkat, with the new link's path.
void SetLinkHook(PathHook hook);
// The same before every hard link (link and linkat), with the new name's
// path: a test plays a file system without hard links.
void SetHardLinkHook(PathHook hook);
// While set, runs before every read and pread64 with the path of the
// descriptor (as /proc/self/fd names it), so that a test can fail the reads
// of one file whatever descriptor it is opened as; a non-zero answer is
// taken as the errno of a failure instead of the real call.
void SetReadHook(PathHook hook);
// The same before every write and pwrite64, on whichever thread writes.
void SetWriteHook(PathHook hook);
// The same before every fsync, fdatasync (of a file or of a folder) and
// syncfs (with the path of the descriptor it is given), so that a test can
// see which syncs are made in which order, or fail one (an unnamed file made
// with O_TMPFILE shows as its folder followed by "/#<inode> (deleted)").
void SetSyncPathHook(PathHook hook);

// ---- syncs and positional writes ----
// FaultShim.cpp also defines fsync, fdatasync, syncfs and sync_file_range.
// While the sync hook is set, it runs before each of them, on whichever
// thread syncs, with the call and the path of the descriptor (as
// /proc/self/fd names it); a non-zero answer is taken as the errno of a
// failure instead of the real call. The positional-write hook runs the same
// way before every pwrite64 with the path, the offset and the byte count
// (after the write hook), so that a test can tell which part of a file is
// written, and in which order against the syncs.
enum class Sync { Fsync, Fdatasync, Syncfs, SyncFileRange };
using SyncHook = int (*)(Sync call, const char* path);
void SetSyncHook(SyncHook hook);
using PositionalWriteHook = int (*)(const char* path, long long offset, size_t count);
void SetPositionalWriteHook(PositionalWriteHook hook);

} // namespace FaultShim
