// The folders beneath which the POSIX layer follows no link (File.h's
// AddNoFollowRoot), and the lookup that tells the layer whether a path lies
// beneath one of them.
//
// A root is opened once when it is added. A folder that does not exist yet
// (an install into a new folder) is held as its nearest existing ancestor
// together with the name of the first missing folder: what lies beneath
// the ancestor under that name, or under that name followed by '.' and
// more (the names the install gives such a folder while it works on it,
// "Game.temp", "Game.0a1b2c3d.temp", "Game.Trash"), counts as beneath the
// root; the rest of the ancestor does not.
#pragma once

#include <memory>

#include "System/File/Beneath.h"
#include "System/Memory.h"

namespace Tarvolin::File::NoFollow {

// One root as the layer holds it; shared so that a lookup keeps its
// descriptor open while a root is removed.
struct RootRecord {
    StdString given;     // the folder as added (slash form, no trailing '/')
    Beneath::Root open;  // the folder, or its nearest existing ancestor
    StdString firstName; // the first missing folder's name ("" when the folder exists)
};

// Where a path lies beneath a root.
struct Place {
    std::shared_ptr<const RootRecord> root;
    StdString relative;  // below the opened folder, '/'-separated
    Beneath::Folder Folder() const { return root->open.AsFolder(); }
    const char* Relative() const { return relative.c_str(); }
};

// True with the place when the slash path lies beneath a root (the root's
// folder itself is not beneath it).
bool Find(const char* unixPath, Place* out);

bool Add(const char* path);
bool Remove(const char* path);

} // namespace Tarvolin::File::NoFollow
