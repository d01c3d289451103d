// Fault injection at the system-call boundary of the POSIX layer.
//
// FaultShim.cpp defines read, write, pread64, pwrite64, readdir64, rename,
// renameat2, unlink, unlinkat, rmdir, fsync, fdatasync and syncfs in the
// test executable that links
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
// the two paths, so that a test can play another process acting between the
// layer's check and its rename. A non-zero answer is taken as the errno of a
// failure instead of the real call.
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
// While set, runs before every read and pread64 with the path of the
// descriptor (as /proc/self/fd names it), so that a test can fail the reads
// of one file whatever descriptor it is opened as; a non-zero answer is
// taken as the errno of a failure instead of the real call.
void SetReadHook(PathHook hook);
// The same before every write and pwrite64, on whichever thread writes.
void SetWriteHook(PathHook hook);
// The same before every fsync, fdatasync and syncfs (an unnamed file made
// with O_TMPFILE shows as its folder followed by "/#<inode> (deleted)").
void SetSyncHook(PathHook hook);

} // namespace FaultShim
