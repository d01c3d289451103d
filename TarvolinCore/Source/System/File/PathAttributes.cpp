// Extended attributes and times by path (File.h), beneath the no-link roots
// through the primitives of Beneath.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "System/File/Beneath.h"
#include "System/File/File.h"
#include "System/File/NoFollowRoots.h"

namespace Tarvolin::File {

namespace {

// Each call turns '\' into '/' in its own copy of the path and asks NoFollow::Find about the
// result. A place found goes to the Beneath primitive as folder and relative path; otherwise the
// plain system call gets the converted path. A null path becomes empty text, and no state is kept
// between calls.
StdString Slashes(const char* path)
{
    StdString text(path != nullptr ? path : "");
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

} // namespace

bool SetExtendedAttribute(const char* path, const char* name, const void* value, size_t size)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::SetAttribute(place.Folder(), place.Relative(), name, value, size);
    // Flags of 0 let the call create the attribute or replace an existing one; a link at the end
    // of the path is followed.
    return setxattr(unix.c_str(), name, value, size, 0) == 0;
}

long GetExtendedAttribute(const char* path, const char* name, void* buffer, size_t size)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::GetAttribute(place.Folder(), place.Relative(), name, buffer, size);
    // A size of 0 returns the value's length without touching buffer, and -1 reports failure, so
    // the result is signed.
    return getxattr(unix.c_str(), name, buffer, size);
}

bool RemoveExtendedAttribute(const char* path, const char* name)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::RemoveAttribute(place.Folder(), place.Relative(), name);
    return removexattr(unix.c_str(), name) == 0;
}

bool SetTimes(const char* path, const struct timespec* times)
{
    const StdString unix = Slashes(path);
    NoFollow::Place place;
    if (NoFollow::Find(unix.c_str(), &place))
        return Beneath::SetTimes(place.Folder(), place.Relative(), times);
    // Unlike the attribute calls above, this changes a final link itself, not its target.
    return utimensat(AT_FDCWD, unix.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace Tarvolin::File
