// The calls by path beside the stack's operations (File.h): extended
// attributes, times, links and the exchange of two names, beneath the
// no-link roots through the primitives of Beneath.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include "System/File/Beneath.h"
#include "System/File/File.h"
#include "System/File/NoFollowRoots.h"

namespace Tarvolin::File {

namespace {

// Turns '\' into '/' in a copy of each path, then picks a route by what NoFollow::Find answers: a
// Beneath primitive for a path under a root, the plain system call for the rest. Exchange is the
// exception, since its two names may lie on different sides; there Locate brings both into one
// form, a Where, so a single Beneath::Rename can take them. Failures come back as false, or as a
// negative length from the attribute read.
StdString Slashes(const char* path)
{
    StdString text(path != nullptr ? path : "");
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

// A path as the primitives take it: beneath a root, the root's folder and
// the path below it; elsewhere its folder opened by path (links followed,
// as a call by path does) and its name.
struct Where {
    Beneath::Folder folder;
    StdString relative;
    NoFollow::Place place;
    // Opened only for a path outside the roots; it sits in the struct so that the opened folder
    // outlasts Locate and is still there for the rename.
    Beneath::Root parent;
};

// Fills *where for either kind of path; false means the containing folder could not be opened, and
// folder is then not set.
bool Locate(const StdString& path, Where* where)
{
    if (NoFollow::Find(path.c_str(), &where->place)) {
        where->folder = where->place.Folder();
        where->relative = where->place.relative;
        return true;
    }
    StdString trimmed = path;
    // Without this "/a/b/" would split into "/a/b" and an empty name; trimmed, it gives "/a" and
    // "b". The size test keeps a lone "/" from becoming empty.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    // "name" gives "." and "name", "/name" gives "/" and "name", "/a/b" gives "/a" and "b".
    const StdString folder = slash == StdString::npos ? StdString(".")
                           : slash == 0               ? StdString("/")
                                                      : trimmed.substr(0, slash);
    where->relative = slash == StdString::npos ? trimmed : trimmed.substr(slash + 1);
    if (!where->parent.Open(folder.c_str()))
        return false;
    where->folder = where->parent.AsFolder();
    return true;
}

} // namespace

bool MakeSymbolicLink(const char* target, const char* path)
{
    if (target == nullptr) {
        errno = EINVAL;
        return false;
    }
    // Only the link's own path is converted; target is stored as given, backslashes included.
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::MakeLink(place.Folder(), place.Relative(), target);
    return symlink(target, unix.c_str()) == 0;
}

bool Exchange(const char* first, const char* second)
{
    const StdString one = Slashes(first), two = Slashes(second);
    NoFollow::Place unused;
    // One path beneath a root is enough to send both through Locate. The direct call swaps the
    // names in one step and fails unless both exist.
    if (!NoFollow::Find(one.c_str(), &unused) && !NoFollow::Find(two.c_str(), &unused))
        return renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, two.c_str(), RENAME_EXCHANGE) == 0;
    Where a, b;
    // Both sides are located before the rename starts, so a failure in either leaves the two names
    // as they were.
    return Locate(one, &a) && Locate(two, &b) &&
           Beneath::Rename(a.folder, a.relative.c_str(), b.folder, b.relative.c_str(), Beneath::RenameMode::Exchange);
}

bool SetExtendedAttribute(const char* path, const char* name, const void* value, size_t size)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::SetAttribute(place.Folder(), place.Relative(), name, value, size);
    return setxattr(unix.c_str(), name, value, size, 0) == 0;
}

long GetExtendedAttribute(const char* path, const char* name, void* buffer, size_t size)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::GetAttribute(place.Folder(), place.Relative(), name, buffer, size);
    // To size a buffer, call with size 0 first; a value larger than a nonzero size fails with
    // ERANGE rather than being cut.
    return getxattr(unix.c_str(), name, buffer, size);
}

bool RemoveExtendedAttribute(const char* path, const char* name)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::RemoveAttribute(place.Folder(), place.Relative(), name);
    // Removing an attribute that is not there counts as failure here.
    return removexattr(unix.c_str(), name) == 0;
}

bool SetTimes(const char* path, const struct timespec* times)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::SetTimes(place.Folder(), place.Relative(), times);
    // times holds access time, then modification time; null sets both to the current time.
    return utimensat(AT_FDCWD, unix.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace Tarvolin::File
