// The clean-up of other bootstrap folders beside the running one.
//
// A launcher unpacks the bootstrap installer into a folder named
// "Tarvolin Installer Bootstrap - <something>"; folders of earlier runs stay
// behind. When the running bootstrap's folder has that form, start-up
// queues the other such folders of its parent for deletion at exit:
//   - only entries whose names begin with the prefix;
//   - never the running bootstrap's own folder (compared as a whole path);
//   - never a folder that holds a running program anywhere inside it
//     (another launch still using it: an entry of its tree lies in a
//     running application, Tarvolin::Process::IsPathInRunningApplication);
//   - never through a symbolic link: a link is queued as itself, and links
//     inside a folder are queued as entries, never entered.
// A folder's content is queued before the folder, deepest first.
#pragma once

#include <string>
#include <vector>

// The bootstrap folder prefix.
inline constexpr const char k_bootstrapFolderPrefix[] = "Tarvolin Installer Bootstrap - ";

// What to delete at exit for the tomes folder of the bootstrap (the
// bootstrap path's folder, either notation, a trailing separator allowed),
// in deletion order, slash notation. Empty when the folder's own name does
// not begin with the prefix.
std::vector<std::string> CollectSiblingBootstrapEntries(const std::string& bootstrapFolder);
