// Primitives that act on names beneath an open folder without ever
// following a symbolic link on the way.
//
// A caller opens a root once (Root::Open; the links on the way to the root
// are the person's own and are followed there) and then names objects
// beneath it by relative paths: components separated by '/', resolved one
// folder descriptor after the other. No link is followed at any component,
// the last one included: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS, or, where openat2 is missing (ENOSYS) or refused,
// O_NOFOLLOW | O_DIRECTORY per component. A link met is refused: the call
// fails with errno ELOOP and records, in the calling thread's error state
// (code kCodeLinkRefused, category 1), a text that names the link:
// "Posix <step> - Link refused - <path of the link>" (LastRefusedLink gives
// the path alone). The last component of Rename and Remove may itself be a
// link: the link is the object moved or removed, never what it leads to.
//
// A relative path holds no ".." (refused with EINVAL and the text
// "Posix <step> - Path leaves its folder - <path>"); empty components and
// "." are skipped; "" names the base folder itself. Every other failure
// answers false (or -1) with errno set and records nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "System/ErrorState.h"
#include "System/Memory.h"

namespace Tarvolin::File::Beneath {

// The error code of a refused link: 100 plus the system's ELOOP.
constexpr uint32_t kCodeLinkRefused = ErrorState::k_systemErrorBase + 40;

// An open folder and the path that messages show for it (slash form,
// without a trailing '/'; "/" for the file system's root).
struct Folder {
    int fd = -1;             // any descriptor of the folder (O_PATH is enough)
    const char* shown = "";
};

// A folder opened once, by path, to resolve names beneath it.
class Root {
public:
    Root() = default;
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    Root(Root&& other) noexcept;
    Root& operator=(Root&& other) noexcept;

    // Opens the folder at path (either separator; links on the way are
    // followed). False with errno when it is not an openable folder.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    const char* Path() const { return m_shown.c_str(); }
    Folder AsFolder() const { return Folder{m_fd, m_shown.c_str()}; }

private:
    int m_fd = -1;
    StdString m_shown;
};

// Opens the object with open(2)'s flags; O_CLOEXEC and O_NOFOLLOW are
// always added, mode applies with O_CREAT. Answers the new descriptor, or
// -1 with errno. O_CREAT | O_EXCL creates exclusively.
int Open(Folder base, const char* relative, int flags, mode_t mode = 0666);

// A descriptor (O_PATH | O_DIRECTORY) of the folder at relative ("" the base
// itself, duplicated), or -1 with errno (ENOTDIR when something else is
// there).
int OpenFolder(Folder base, const char* relative);

// Makes a folder (mkdir's mode, less the umask). EEXIST when anything, a
// link included, already has the name.
bool MakeFolder(Folder base, const char* relative, mode_t mode = 0777);

enum class RenameMode {
    NoReplace, // fails with EEXIST when the target name is taken
    Exchange,  // both names must exist; they swap atomically
    Replace,   // takes the target name in one step, replacing what is there
};

// Renames from (beneath fromBase) to (beneath toBase). A rename, never a
// copy: across file systems it fails with EXDEV. Where the file system
// cannot refuse to replace, NoReplace claims the target first (a hard link
// for a file, an empty folder for a folder), so nothing made by another in
// the meantime is replaced. Where it has no hard links either (renameat2
// answered EINVAL, ENOSYS or EOPNOTSUPP and linkat EPERM, EOPNOTSUPP or
// ENOSYS: exFAT, FAT), a file is renamed plainly once the target name is
// found free (looked at from its folder's descriptor, no link followed),
// while an exclusive flock of the target folder is held: every run that
// renames into the folder this way waits for the others. Exchange has no
// stand-in (EINVAL).
bool Rename(Folder fromBase, const char* from, Folder toBase, const char* to,
            RenameMode mode = RenameMode::NoReplace);

// Makes a symbolic link named relative that holds target (which is only
// text: it is never resolved here). EEXIST when the name is taken.
bool MakeLink(Folder base, const char* relative, const char* target);

// The text of the link at relative, NUL-terminated: its length, or -1 with
// errno (EINVAL when the object is not a link, ERANGE when the text does
// not fit).
ssize_t ReadLink(Folder base, const char* relative, char* buffer, size_t size);

// Removes a file (or a link) or, with folder set, an empty folder.
bool Remove(Folder base, const char* relative, bool folder);

// Sets the permission bits of the object (a link at the last component is
// refused, not changed).
bool SetPermissions(Folder base, const char* relative, mode_t permissions);

// Sets the access and modification times (utimensat's times; null for
// now) of the object itself.
bool SetTimes(Folder base, const char* relative, const struct timespec* times);

// Extended attributes of the object (a link at the last component is
// refused). GetAttribute answers the value's size (0 for an empty one, and
// only the size when buffer is null), or -1 with errno (ENODATA when the
// object has no such attribute).
bool SetAttribute(Folder base, const char* relative, const char* name, const void* value, size_t size);
ssize_t GetAttribute(Folder base, const char* relative, const char* name, void* buffer, size_t size);
bool RemoveAttribute(Folder base, const char* relative, const char* name);

// What is at a name, the object itself (a link is reported as a link).
enum class Kind : uint32_t { Missing, File, Folder, Link, Other };

struct Probe {
    Kind kind = Kind::Missing;
    uint32_t mode = 0;          // st_mode
    uint64_t size = 0;
    uint64_t device = 0;        // makedev(major, minor)
    uint64_t inode = 0;
    uint64_t linkCount = 0;
    int64_t accessSeconds = 0;
    uint32_t accessNanoseconds = 0;
    int64_t modificationSeconds = 0;
    uint32_t modificationNanoseconds = 0;
    bool hasBirthTime = false;  // false where the file system or the fallback gives none
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
};

// Probes the name with statx (birth time included where the file system
// keeps one), or fstatat where statx is missing or refused. True with kind
// Missing when the name or a folder on the way does not exist; false with
// errno when it cannot be looked at (a link on the way among them).
bool ProbeName(Folder base, const char* relative, Probe* out);
// The same for an open descriptor.
bool ProbeDescriptor(int fd, Probe* out);

// Refuses a link that the caller met itself (a probe that found one where
// none may be): the primitives' code and text for it, errno ELOOP.
void RefuseLink(const char* step, const char* path);

// The path of the link that the calling thread's last refusal named ("" when
// none was refused yet); valid until the thread's next refusal.
const char* LastRefusedLink();

// How names are resolved. Automatic uses openat2 where the system has it;
// PerComponent always walks O_NOFOLLOW | O_DIRECTORY per component, as where
// openat2 is missing. StatxAllowed false probes with fstatat, as where statx
// is missing. For the tests, which run every primitive both ways.
enum class Resolution { Automatic, PerComponent };
void SetResolution(Resolution resolution);
void SetStatxAllowed(bool allowed);

} // namespace Tarvolin::File::Beneath
